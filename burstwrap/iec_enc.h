// The pass-through plug-in: finds IEC 61937 / SMPTE 337 data bursts in the
// 32-bit sample words the framework hands it and emits their payloads,
// Dolby E re-wrapped as AES3 pairs, and repeated, silent or dropped frames
// while the input is lost.
#pragma once

#include <cstdint>

#include "burstwrap/bw_record.h"
#include "burstwrap/codec_units.h"

extern "C" {
int IECEnc_GetInfo(void* info);
int extraCodec_GetASSize(void* info);
int IECEnc_Init(void* inst);
int IECEnc_CheckEncode(void* inst);
int IECEnc_Encode(void* inst);
}

namespace bw {

inline constexpr std::uint32_t kWorkAreaSize = 50736;
inline constexpr std::uint32_t kSavedFrameSize = 49152;
inline constexpr std::uint32_t kUnknownPeriod = 16384;
// Largest period of the tables (6144 sample frames); null bursts are held to it.
inline constexpr std::uint32_t kMaxPeriod = 49152;

// Result codes of IECEnc_Encode.
inline constexpr std::uint32_t kFrameOut = 0;       // a frame, or in sync
inline constexpr std::uint32_t kNoFrameYet = 3;     // also: burst length unknown
inline constexpr std::uint32_t kPeriodUnknown = 4;  // table has no period
inline constexpr std::uint32_t kShortNull = 5;      // null burst shorter than a byte
inline constexpr std::uint32_t kDropped = 7;
inline constexpr std::uint32_t kNeedMore = 0x7FFFFFFF;

enum class Found : std::uint32_t { kNone, kShort, kSkip, kInSync, kError };

struct SyncState {
    std::uint32_t period;  // bytes of the current burst period
    std::uint32_t data_type;
    std::uint32_t subtype;
    std::uint32_t word_width;  // 16, 20, 24
    std::uint32_t smpte;       // burst format
    std::uint32_t payload_bits;
    std::uint32_t window;
    std::uint32_t consumed;
    std::uint32_t produced;
    std::uint32_t stage;  // 0 searching, 2 in sync
    Found found;
    std::uint32_t found_period;  // period of a burst whose successor is not in the input yet
    std::uint32_t passed;        // the burst the input starts on lacked its successor: never delivered
    std::uint32_t pa, pb, pc, pd;
};

struct SavedFrame {
    std::uint32_t bytes;     // output bytes
    std::uint32_t capacity;  // of the buffer
    std::uint32_t period;    // input bytes it stands for
    std::uint32_t data_type;
};

struct LossAccumulators {
    std::uint32_t fill;   // input since the loss, for repeat or mute
    std::uint32_t drop;   // input not yet counted as dropped frames
    std::uint32_t total;  // input since the loss began
};

struct WorkArea {
    SyncState sync;
    SavedFrame saved;
    LossAccumulators acc;
    BoundUnit parser;
    BoundUnit mute;
    std::uint32_t bound_type;    // data type the units were bound for
    std::uint32_t dolbye_ready;  // wrapper state valid (it shares the mute encoders' area)
    std::uint8_t saved_frame[kSavedFrameSize];
};
static_assert(sizeof(WorkArea) <= kWorkAreaSize);

// One Encode call.
struct Call {
    void* rec;
    WorkArea* w;
    const std::uint8_t* in;
    std::uint8_t* out;
    std::uint32_t avail;
    std::uint32_t room;
    std::uint32_t consumed;
    std::uint32_t produced;
};

std::uint32_t IECEnc_check_sync(Call& c);
bool IECEnc_NormalFrame_Encode(Call& c);
std::uint32_t IECEnc_Mute_RepeatNFrame(Call& c, std::uint32_t consumed);
std::uint32_t IECEnc_Mute_GetOneFrame(Call& c, std::uint8_t* out, std::uint32_t room);
std::uint32_t IECEnc_Mute_Encode(Call& c, std::uint32_t consumed);
std::uint32_t IECEnc_DropData(Call& c, std::uint32_t consumed);

// Burst period in bytes from the tables (0 when unknown).
std::uint32_t table_period(bool smpte, std::uint32_t data_type, std::uint32_t subtype);
// Bit rate of the stream information: the first list entry e with e + e/32 >= r.
std::uint32_t round_bit_rate(std::uint32_t r);
// Channel mode of the stream information from a parser's code (-1 unknown).
std::int32_t channel_mode_code(std::uint32_t parser_code);

}  // namespace bw
