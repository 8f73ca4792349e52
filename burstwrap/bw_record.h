// The framework's instance record as the plug-in sees it: 32-bit fields at
// fixed byte offsets, in the audio processor's own byte order (framework and
// plug-in share the processor). Fields are read and written by value, never
// through a host structure laid over the record.
#pragma once

#include <cstdint>
#include <cstring>

namespace bw {

// Offsets of the fields the plug-in uses.
namespace rec {
inline constexpr std::uint32_t kCap0 = 0;           // out of GetInfo: capability word 1
inline constexpr std::uint32_t kCap1 = 4;           // out of GetInfo: capability word 7
inline constexpr std::uint32_t kMemNeed = 8;        // out of GetInfo: total memory need
inline constexpr std::uint32_t kConsumed = 36;      // out: input bytes consumed
inline constexpr std::uint32_t kProduced = 40;      // out: output bytes produced
inline constexpr std::uint32_t kOutCapacity = 44;   // in: room of the output buffer
inline constexpr std::uint32_t kFrames = 60;        // good, repeated, muted, dropped
inline constexpr std::uint32_t kDolbyEOffset = 80;  // work-area bytes before the Dolby E state
inline constexpr std::uint32_t kSmpte = 96;         // non-zero: SMPTE 337 bursts
inline constexpr std::uint32_t kInBytes = 104;      // in: input bytes; out: next period
inline constexpr std::uint32_t kSampleRate = 108;
inline constexpr std::uint32_t kInAddr = 116;
inline constexpr std::uint32_t kOutAddr = 120;
inline constexpr std::uint32_t kWordWidth = 125;   // byte
inline constexpr std::uint32_t kDataType = 126;    // byte
inline constexpr std::uint32_t kPayloadBits = 128;  // 16-bit
inline constexpr std::uint32_t kLossInput = 132;
inline constexpr std::uint32_t kRepeatN = 136;
inline constexpr std::uint32_t kRepeatOn = 140;
inline constexpr std::uint32_t kMuteMode = 144;
inline constexpr std::uint32_t kWorkSize = 148;
inline constexpr std::uint32_t kCodecBase = 152;
inline constexpr std::uint32_t kParserNeed = 156;
inline constexpr std::uint32_t kHasAc3Parser = 160;
inline constexpr std::uint32_t kHasAacParser = 164;
inline constexpr std::uint32_t kHasHeAacParser = 168;
inline constexpr std::uint32_t kHasMpegParser = 172;
inline constexpr std::uint32_t kMuteBase = 176;
inline constexpr std::uint32_t kMuteNeed = 180;
inline constexpr std::uint32_t kHasAc3Mute = 184;
inline constexpr std::uint32_t kHasAacMute = 188;
inline constexpr std::uint32_t kHasMpegMute = 192;
inline constexpr std::uint32_t kMuteBound = 196;
inline constexpr std::uint32_t kParseOn = 200;
inline constexpr std::uint32_t kDolbyEAddr = 204;
inline constexpr std::uint32_t kFirstPa = 212;  // Pa, Pb, Pc, Pd of the first sync
inline constexpr std::uint32_t kLossState = 228;
inline constexpr std::uint32_t kLossEvents = 232;
inline constexpr std::uint32_t kRepeatsTotal = 236;
inline constexpr std::uint32_t kRepeatsLoss = 240;
inline constexpr std::uint32_t kMutesTotal = 244;
inline constexpr std::uint32_t kMutesLoss = 248;
inline constexpr std::uint32_t kDropsTotal = 252;
inline constexpr std::uint32_t kDropsLoss = 256;
inline constexpr std::uint32_t kParsed = 260;
inline constexpr std::uint32_t kParseFails = 264;
inline constexpr std::uint32_t kBound = 268;
inline constexpr std::uint32_t kSaved = 272;
inline constexpr std::uint32_t kLossAux = 276;
inline constexpr std::uint32_t kInfoRate = 280;
inline constexpr std::uint32_t kInfoMode = 284;
inline constexpr std::uint32_t kInfoBitRate = 288;
inline constexpr std::uint32_t kInfoRateCode = 292;
inline constexpr std::uint32_t kWorkAddr = 296;
inline constexpr std::uint32_t kSize = 300;  // bytes a framework sets aside for the record
}  // namespace rec

// Mute encoder bound at offset 196.
enum MuteKind : std::uint32_t { kMuteNone = 0, kMuteAc3 = 1, kMuteAac = 2, kMuteMpeg = 3 };

inline std::uint32_t get32(const void* record, std::uint32_t off) {
    std::uint32_t v;
    std::memcpy(&v, static_cast<const unsigned char*>(record) + off, 4);
    return v;
}
inline void put32(void* record, std::uint32_t off, std::uint32_t v) {
    std::memcpy(static_cast<unsigned char*>(record) + off, &v, 4);
}
inline std::uint16_t get16(const void* record, std::uint32_t off) {
    std::uint16_t v;
    std::memcpy(&v, static_cast<const unsigned char*>(record) + off, 2);
    return v;
}
inline void put16(void* record, std::uint32_t off, std::uint16_t v) {
    std::memcpy(static_cast<unsigned char*>(record) + off, &v, 2);
}
inline std::uint8_t get8(const void* record, std::uint32_t off) {
    return static_cast<const unsigned char*>(record)[off];
}
inline void put8(void* record, std::uint32_t off, std::uint8_t v) {
    static_cast<unsigned char*>(record)[off] = v;
}
inline void add32(void* record, std::uint32_t off, std::uint32_t n = 1) {
    put32(record, off, get32(record, off) + n);
}

}  // namespace bw
