// Codec units: the frame-header parsers and mute encoders of the plug-in,
// each a set of entry points of a chip maker's library found by name.
#pragma once

#include <cstdint>

#include "burstwrap/codec_abi.h"

namespace bw {

enum UnitId : std::uint32_t {
    kAacParser,  // AACDParser: AAC-LC with the SBR entries for HE-AAC
    kAc3Parser,  // AC3DParser: AC-3 and E-AC-3
    kMpegParser, // MPGDParser
    kAacMute,    // AACEncMuteFrame
    kAc3Mute,    // DDPEncMuteFrame
    kMpegMute,   // MPGEncMuteFrame
    kUnitCount,
    kNoUnit = 0xFF,
};

inline constexpr int kMaxEntries = 9;

// A unit's entry points once bound; null entries mean unbound.
struct BoundUnit {
    void* entry[kMaxEntries];
    std::uint32_t unit;   // UnitId
    std::uint32_t bound;  // 1 when every entry was found
};

// Codec family of a data type, so a change of family rebinds.
UnitId parser_for(std::uint32_t data_type);
UnitId mute_for(std::uint32_t data_type);
}  // namespace bw

namespace bw {

// Work size the unit's library reports (0 when the library is absent). The
// AAC parser's size is the AAC-LC part; sbr_size the HE-AAC part.
std::uint32_t unit_size(UnitId id);
std::uint32_t sbr_size();

// Looks up every entry point; prints each one missing, or a request to check
// the download when the library is absent. False leaves the unit unbound.
bool unit_bind(UnitId id, BoundUnit* out);

// Parser operations on a bound parser unit.
int parser_init(const BoundUnit& u, void* work);
int parser_check_header(const BoundUnit& u, void* work, const std::uint8_t* frame,
                        std::uint32_t bytes, FrameInfo* info);

// Mute encoder operations on a bound mute unit.
int mute_init(const BoundUnit& u, void* work, const MuteParams& p);
int mute_check(const BoundUnit& u, void* work, const std::uint8_t* pcm, std::uint32_t bytes);
int mute_encode(const BoundUnit& u, void* work, const std::uint8_t* pcm, std::uint8_t* out,
                std::uint32_t room, std::uint32_t* produced);
void mute_print(const BoundUnit& u, const MuteParams& p);

}  // namespace bw
