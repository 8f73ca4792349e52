// Where the behaviours added to the FPGA model keep their state inside the
// model's extension area (shared between processes like the registers).
// Each region belongs to one behaviour; a new behaviour takes a region of
// its own here instead of bytes another one uses.
#pragma once

#include <cstddef>

namespace r582::plat::ext {

struct Region {
    std::size_t offset;
    std::size_t bytes;
    constexpr std::size_t end() const { return offset + bytes; }
};

inline constexpr std::size_t KiB = 1024;

// Extended registers reached through an address and a data register.
inline constexpr Region kExtRegs{0, 48 * KiB};
// Mailbox RAMs and the chassis window.
inline constexpr Region kMailbox{48 * KiB, 16 * KiB};
// Stream tables: PID and PCR maps, chip input filters, bit-rate tables and
// their count sources, input header capture.
inline constexpr Region kStreams{64 * KiB, 448 * KiB};
// Output picture capture and PCR re-stamping RAMs.
inline constexpr Region kPicturesAndPcr{512 * KiB, 512 * KiB};
// PSI capture units of the pass-through ports.
inline constexpr Region kPsiCapture{1024 * KiB, 64 * KiB};

inline constexpr std::size_t kTotal = 1088 * KiB;

constexpr bool regions_ok() {
    const Region r[] = {kExtRegs, kMailbox, kStreams, kPicturesAndPcr, kPsiCapture};
    for (std::size_t i = 1; i < sizeof r / sizeof r[0]; ++i)
        if (r[i].offset < r[i - 1].end()) return false;
    return r[sizeof r / sizeof r[0] - 1].end() <= kTotal;
}
static_assert(regions_ok(), "extension regions overlap or overflow");

}  // namespace r582::plat::ext
