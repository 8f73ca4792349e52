/*
 * Finds the chip maker's codec libraries by symbol name at run time and calls them through plain
 * pointers. A data type is first mapped to a unit, unit_bind then looks up the entry points listed
 * in that unit's table row, and thin wrappers call an entry by its fixed position. The work-size
 * functions look their symbol up on each call, so they work before anything is bound. The bound
 * pointers live in the caller's BoundUnit, not here.
 */
#include "burstwrap/codec_units.h"

#include "burstwrap/bw_framework.h"

namespace bw {
namespace {

// Rows stand in the order of UnitId, because the id itself is the index. Names beyond count are
// null and must not be looked up.
struct UnitDesc {
    const char* names[kMaxEntries];  // init first, then header / check / encode
    int count;
    int size_entry;       // index of the work-size entry
    const char* library;  // as the download request names it
    const char* info;     // settings print of a mute encoder
};

// Parsers: [0] init, [1] header. Mute encoders: [0] init, [1] check, [2] encode.
constexpr UnitDesc kUnits[kUnitCount] = {
    {{"AACD_AAC_Init", "AACD_AAC_DecodeHead", "AACD_AAC_Parser", "AACD_GetInfo", "AACD_GetAsSize",
      "AACD_SBR_Init", "AACD_SBR_Parser", "AACD_SBR_GetAsSize"},
     8, 4, "AAC Decoder", nullptr},
    {{"mips_sai_ddplus_init", "mips_sai_ddplus_decodeheader", "mips_sai_ddplus_parser",
      "mips_sai_ddplus_getInfo", "mips_sai_ddplus_process", "mips_sai_ddplus_bypass_update",
      "mips_sai_ddplus_close", "mips_sai_ddplus_getAsSize"},
     8, 7, "AC3 Decoder", nullptr},
    {{"mips_sai_mpeg2l2_init", "mips_sai_mpeg2l2_decoderheader", "mips_sai_mpeg2l2_Parser",
      "mips_sai_mpeg2l2_GetInfo", "mips_sai_mpeg2l2_Decode", "mips_sai_mpeg2l2_UpdateInputParams",
      "mips_sai_mpeg2l2_UpdateOutputParams", "mips_sai_mpeg2l2_close", "mips_sai_mpeg2l2_GetASSize"},
     9, 8, "MPEG Decoder", nullptr},
    {{"AACE_Init", "AACE_CheckEncode", "AACE_Encode", "AACE_GetInfo", "AACE_UpdateOutputParams",
      "AACE_Close", "AACE_GetAsSize"},
     7, 6, "AAC Encoder", "AAC encoder info for mute insertion. "},
    {{"DDPE_Init", "DDPE_CheckEncode", "DDPE_Encode", "DDPE_GetInfo", "DDPE_UpdateOutputParams",
      "DDPE_Close", "DDPE_GetAsSize"},
     7, 6, "DDP Encoder", "DDP encoder info for mute insertion. "},
    {{"MPG2_Enc_Init", "MPG2_Enc_CheckEncode", "MPG2_Enc_Encode", "MPG2_Enc_GetInfo",
      "MPG2_Enc_UpdateOutputParams", "MPG2_Enc_Close", "MPG2_Enc_GetASSize"},
     7, 6, "MPEG Encoder", "MPEG encoder info for mute insertion. "},
};

// Any non-zero lookup result becomes null, the failure sign that size_of and unit_bind test for.
void* find(const char* name) {
    char* value = nullptr;
    unsigned char type = 0;
    if (symFindByName(sysSymTbl, name, &value, &type) != 0) return nullptr;
    return value;
}

// The cast is unchecked, so index and type must agree with the name order in kUnits. The unit must
// be bound, as an unbound slot is null.
template <typename Fn>
Fn entry(const BoundUnit& u, int i) {
    return reinterpret_cast<Fn>(u.entry[i]);
}

std::uint32_t size_of(const char* name) {
    auto fn = reinterpret_cast<GetSizeFn>(find(name));
    return fn ? fn() : 0;
}

}  // namespace

// An unlisted type gives kNoUnit (0xFF), which is no index into kUnits and must be filtered out
// before unit_size or unit_bind.
UnitId parser_for(std::uint32_t t) {
    switch (t) {
        case 7: case 10: case 11: case 23: return kAacParser;
        case 1: case 16: case 21: return kAc3Parser;
        case 4: case 5: case 6: return kMpegParser;
        default: return kNoUnit;
    }
}

// Types 16 and 21 end in kNoUnit although parser_for accepts them, so a stream can have a parser
// and no mute encoder.
UnitId mute_for(std::uint32_t t) {
    switch (t) {
        case 7: case 10: case 11: case 23: return kAacMute;
        case 1: return kAc3Mute;  // no mute frames for E-AC-3
        case 4: case 5: case 6: return kMpegMute;
        default: return kNoUnit;
    }
}

std::uint32_t unit_size(UnitId id) {
    const UnitDesc& d = kUnits[id];
    return size_of(d.names[d.size_entry]);
}

// Needs its own lookup because a row has one size_entry, and the AAC row's is AACD_GetAsSize.
std::uint32_t sbr_size() { return size_of("AACD_SBR_GetAsSize"); }

bool unit_bind(UnitId id, BoundUnit* out) {
    const UnitDesc& d = kUnits[id];
    *out = BoundUnit{};
    out->unit = id;
    // The size entry stands for the whole library: if it is missing, one message is printed
    // instead of one per symbol.
    if (!find(d.names[d.size_entry])) {
        cwPrintf("Please confirm %s DLL library has been downloaded to memory successfully\n",
                 d.library);
        return false;
    }
    bool all = true;
    for (int i = 0; i < d.count; ++i) {
        out->entry[i] = find(d.names[i]);
        if (!out->entry[i]) {
            cwPrintf("find symbol fail  ---  %s\n", d.names[i]);
            all = false;
        }
    }
    // A partial set is wiped so that no half-bound unit can be called. The wipe also zeroes unit,
    // which would read as kAacParser, hence the second assignment below.
    if (!all) *out = BoundUnit{};
    out->unit = id;
    out->bound = all ? 1 : 0;
    return all;
}

int parser_init(const BoundUnit& u, void* work) { return entry<InitFn>(u, 0)(work); }

int parser_check_header(const BoundUnit& u, void* work, const std::uint8_t* frame,
                        std::uint32_t bytes, FrameInfo* info) {
    return entry<HeaderFn>(u, 1)(work, frame, bytes, info);
}

int mute_init(const BoundUnit& u, void* work, const MuteParams& p) {
    return entry<EncInitFn>(u, 0)(work, &p);
}

int mute_check(const BoundUnit& u, void* work, const std::uint8_t* pcm, std::uint32_t bytes) {
    return entry<EncCheckFn>(u, 1)(work, pcm, bytes);
}

int mute_encode(const BoundUnit& u, void* work, const std::uint8_t* pcm, std::uint8_t* out,
                std::uint32_t room, std::uint32_t* produced) {
    return entry<EncEncodeFn>(u, 2)(work, pcm, out, room, produced);
}

// For mute units only: the parser rows have a null info, which must not reach %s.
void mute_print(const BoundUnit& u, const MuteParams& p) {
    cwPrintf("%s\n", kUnits[u.unit].info);
    cwPrintf("  sample rate: %u\n", static_cast<unsigned>(p.sample_rate));
    cwPrintf("  channels:    %u\n", static_cast<unsigned>(p.channels));
    cwPrintf("  bit rate:    %u\n", static_cast<unsigned>(p.bit_rate));
}

}  // namespace bw
