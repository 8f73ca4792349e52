// PCR re-stamping RAMs of the card FPGA on the FPGA model:
//  - PID RAM (base 0x602): 256 entries of 32 bits naming the PCR PIDs to
//    watch; strobe 0 -> 1 at the base stores the latched address (0x604)
//    and halves (0x606, 0x608).
//  - offset data RAM (base 0x620): 256 entries of 64 bits (0x622 address,
//    0x624-0x62A halves from low to high), stored the same way.
//  - PCR value RAM: a rising latch strobe at 0x600 takes, for every enabled
//    PID RAM entry, the local system time clock and that PID's PCR (33 bits
//    each); 0x610 selects the entry read at 0x612-0x61C (255 deselects).
// The clock runs at 90 kHz from the scaled monotonic clock; each PCR PID is
// a stream whose PCR stands `offset` ticks behind the clock, and a jump
// moves that offset at once. A PID without a stream latches 0 and 0.
//
// All state sits in the model's extension area.
#pragma once

#include <cstdint>

#include "platform/fpga/fpga_model.h"

namespace r582::plat {

inline constexpr std::uint32_t kPcrValueRam = 0x600;
inline constexpr std::uint32_t kPcrPidRam = 0x602;
inline constexpr std::uint32_t kPcrDataRam = 0x620;
inline constexpr int kPcrRamEntries = 256;
inline constexpr int kPcrStreams = 32;
inline constexpr std::uint64_t kPcrWrap = std::uint64_t(1) << 33;

struct PcrRamWriter {
    std::uint16_t strobe;
    std::uint16_t addr;
    std::uint16_t half[4];
};

struct PcrStream {
    std::uint16_t pid;
    std::uint8_t used;
    std::int64_t offset;  // clock minus PCR, in 90 kHz ticks
};

struct PcrCounters {
    std::uint64_t pid_stores;
    std::uint64_t data_stores;
    std::uint64_t latches;
    std::uint64_t bad_addr;  // stores or selects past the 256 entries (255 excepted)
};

struct PcrModelState {
    std::uint32_t magic;
    std::uint32_t pid_ram[kPcrRamEntries];
    std::uint64_t data_ram[kPcrRamEntries];
    PcrRamWriter pid_w, data_w;
    std::uint16_t latch_strobe;
    std::uint16_t select;
    std::uint64_t latched_stc[kPcrRamEntries];
    std::uint64_t latched_pcr[kPcrRamEntries];
    std::uint64_t stc_base;
    PcrStream streams[kPcrStreams];
    PcrCounters counters;
};
// Its room: the second half of the pictures-and-PCR region.
inline constexpr ext::Region kPcrRegion{ext::kPicturesAndPcr.offset + ext::kPicturesAndPcr.bytes / 2,
                                        ext::kPicturesAndPcr.bytes / 2};
static_assert(sizeof(PcrModelState) <= kPcrRegion.bytes);

// Installs the three RAMs at their direct registers.
void install_pcr_rams(FpgaModel& m);

// The clock (33 bits) now: base + 90 kHz ticks of the scaled clock.
std::uint64_t pcr_stc_now(FpgaModel& m);
void pcr_set_stc_base(FpgaModel& m, std::uint64_t base);
// The PCR of `pid` runs `offset` ticks behind the clock (a new stream, or a
// jump of an existing one to that offset).
void pcr_set_stream(FpgaModel& m, std::uint16_t pid, std::int64_t offset);
void pcr_jump(FpgaModel& m, std::uint16_t pid, std::int64_t delta);
void pcr_remove_stream(FpgaModel& m, std::uint16_t pid);

std::uint32_t pcr_pid_ram(FpgaModel& m, int addr);
std::uint64_t pcr_data_ram(FpgaModel& m, int addr);
PcrCounters pcr_counters(FpgaModel& m);

}  // namespace r582::plat
