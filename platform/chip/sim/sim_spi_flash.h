// The simulated chip's SPI controller and the 512-KiB SPI NOR boot flash on
// its chip select 0, hooked onto a SimChip's register writes.
//
// Controller (register BAR, base 0x328000): writing 1 to +0x04 clears the
// done bit (bit 0); writing +0x0C starts a transfer, which ends a few
// status polls later or once a while has passed (well under the 2 ms a
// paced reader waits), whichever comes first, and then sets done. Until it
// ends, +0x18 keeps the bytes of the transfer before and done keeps what it
// was (set, unless cleared): a caller that does not clear done before a
// word reads old data. The transfer shifts what +0x10 and +0x14 hold when
// it ends, and a control word written while one is under way is ignored.
// A control word with nothing to shift releases the chip select at once
// and leaves done and +0x18 alone.
// Control word: bits 8-15 the bits to shift (whole bytes), bits 4-5 the
// chip select, bit 0 keeps the chip select asserted after the transfer,
// bit 1 releases it; a word without bits to shift releases it. The bytes
// shifted out are those of +0x10, most significant first, then those of
// +0x14, least significant first. The bytes the flash sends back land in
// +0x18, the first in bits 0-7. With a byte count in bits 16 and up the
// transfer goes on with that many data bytes to (bit 0) or from (bit 1)
// chip memory at the 24-bit address in +0x20, flash byte k at address + k,
// and releases the chip select.
//
// Flash: standard SPI NOR commands (0x06, 0x04, 0x05, 0xC7, 0xD8, 0x02,
// 0x03), run when the chip select is released. Erase sets bytes to 0xFF,
// program ANDs them (wrapping within its 256-byte page); both need the
// write-enable latch, which clears when they finish. They keep the flash
// busy for a number of status reads, during which every other command is
// ignored. With the write-protect switch on, erase and program are
// ignored and the latch stays set, as on a protected part.
//
// The read window at 0x320000 (32 KiB, up to the controller) shows the
// flash's first 32 KiB, each word most significant byte first. The flash
// keeps its contents across chip resets.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/chip/sim/sim_chip.h"

namespace r582::plat::sim {

struct SimFlashSettings {
    int program_busy_reads = 1;  // status reads showing write-in-progress after a program
    int erase_busy_reads = 3;
    bool write_protect = false;
    bool stuck_busy = false;             // write-in-progress never clears
    bool controller_never_done = false;  // the done bit never sets
    int done_polls = 3;                  // status polls a transfer takes
    std::int64_t done_ns = 500000;       // or this much time (scaled clock)
};

// One flash command as the flash ran it.
struct SimFlashOp {
    std::uint8_t cmd;
    std::uint32_t addr;   // for commands with an address
    std::uint32_t bytes;  // data bytes read or programmed
    bool done;            // false: ignored (busy, no write enable, protected)
};

class SimSpiFlash {
public:
    static constexpr std::uint32_t kSize = 0x80000;
    static constexpr std::uint32_t kBase = 0x328000;
    static constexpr std::uint32_t kWindow = 0x320000;
    static constexpr std::uint32_t kWindowBytes = 0x8000;

    explicit SimSpiFlash(SimChip& chip, const SimFlashSettings& s = {});
    ~SimSpiFlash();
    SimSpiFlash(const SimSpiFlash&) = delete;
    SimSpiFlash& operator=(const SimSpiFlash&) = delete;

    SimFlashSettings settings() const;
    void set_settings(const SimFlashSettings& s);

    // The array as a programmer at the bench would set and read it.
    void load(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> contents(std::uint32_t offset, std::uint32_t n) const;

    // Commands run (status reads are only counted).
    std::vector<SimFlashOp> ops() const;
    void clear_ops();
    int status_reads() const;
    int transfers() const;

private:
    void on_write(std::uint32_t offset, std::uint32_t value);
    void on_read(std::uint32_t offset);
    // Ends the transfer under way when it is due (`poll`: a status poll).
    void settle_locked(bool poll);
    void on_reset();
    void transfer_locked(std::uint32_t ctl);
    // One byte on the bus while the chip select is asserted; true when the
    // flash drove a byte back.
    bool shift_locked(std::uint8_t out, std::uint8_t* in);
    void release_locked();
    void finish_busy_locked();
    void window_locked(std::uint32_t offset, std::uint32_t n);

    SimChip& chip_;
    int hooks_[3] = {};
    mutable std::mutex mu_;
    SimFlashSettings set_;
    std::vector<std::uint8_t> array_;
    bool wel_ = false;
    int busy_left_ = 0;  // status reads until the running erase or program ends
    bool selected_ = false;
    std::uint32_t pos_ = 0;  // bytes of the current command so far
    std::uint8_t cmd_ = 0;
    std::uint32_t addr_ = 0;
    std::vector<std::uint8_t> page_;  // bytes of a page program
    std::uint32_t read_bytes_ = 0;
    std::vector<SimFlashOp> ops_;
    int status_reads_ = 0;
    int transfers_ = 0;
    bool pending_ = false;  // a transfer under way
    std::uint32_t pending_ctl_ = 0;
    int polls_left_ = 0;
    std::int64_t started_ns_ = 0;
};

}  // namespace r582::plat::sim
