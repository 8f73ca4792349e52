/*
 * Simulates a serial flash and the controller in front of it by hooking the chip's register
 * accesses. A control word starts a transfer, which stays pending until enough status polls or
 * enough time have passed; it then shifts bytes through the flash, and releasing the chip select
 * carries out the collected command. Erases and programs change the array and mirror its start
 * into a register window. Both the hooks and the public methods take mu_, and the methods ending
 * in _locked expect it to be held.
 */
#include "platform/chip/sim/sim_spi_flash.h"

#include <algorithm>

#include "platform/common/clock.h"

namespace r582::plat::sim {
namespace {

constexpr std::uint32_t kStatusReg = SimSpiFlash::kBase + 0x04;
constexpr std::uint32_t kControlReg = SimSpiFlash::kBase + 0x0C;
constexpr std::uint32_t kTransmitReg = SimSpiFlash::kBase + 0x10;
constexpr std::uint32_t kDataReg = SimSpiFlash::kBase + 0x14;
constexpr std::uint32_t kReceiveReg = SimSpiFlash::kBase + 0x18;
constexpr std::uint32_t kDmaAddrReg = SimSpiFlash::kBase + 0x20;

enum : std::uint8_t { kWren = 0x06, kWrdi = 0x04, kRdsr = 0x05, kChipErase = 0xC7, kSectorErase = 0xD8, kProgram = 0x02, kRead = 0x03 };

bool has_address(std::uint8_t cmd) { return cmd == kRead || cmd == kProgram || cmd == kSectorErase; }

}  // namespace

// The array starts erased, all 0xFF. The inner block gives up mu_ before the hooks are registered,
// as each hook takes it itself.
SimSpiFlash::SimSpiFlash(SimChip& chip, const SimFlashSettings& s) : chip_(chip), set_(s), array_(kSize, 0xFF) {
    {
        std::lock_guard lk(mu_);
        window_locked(0, kWindowBytes);
    }
    hooks_[0] = chip_.add_write_hook([this](std::uint32_t off, std::uint32_t v) { on_write(off, v); });
    hooks_[1] = chip_.add_reset_hook([this] { on_reset(); });
    hooks_[2] = chip_.add_read_hook([this](std::uint32_t off) { on_read(off); });
}

// The hooks capture `this`, so they must be gone before the members are destroyed.
SimSpiFlash::~SimSpiFlash() {
    chip_.remove_hook(hooks_[0]);
    chip_.remove_hook(hooks_[1]);
    chip_.remove_hook(hooks_[2]);
}

SimFlashSettings SimSpiFlash::settings() const {
    std::lock_guard lk(mu_);
    return set_;
}

// A pending transfer keeps the poll count it started with, but done_ns is read again at each
// check, so a new value applies to it at once.
void SimSpiFlash::set_settings(const SimFlashSettings& s) {
    std::lock_guard lk(mu_);
    set_ = s;
}

// Stores bytes directly, without write enable or the AND of a program command, and drops those
// beyond the end of the array.
void SimSpiFlash::load(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < bytes.size() && offset + i < kSize; ++i) array_[offset + i] = bytes[i];
    window_locked(offset, std::uint32_t(bytes.size()));
}

std::vector<std::uint8_t> SimSpiFlash::contents(std::uint32_t offset, std::uint32_t n) const {
    std::lock_guard lk(mu_);
    std::vector<std::uint8_t> out;
    for (std::uint32_t i = 0; i < n && offset + i < kSize; ++i) out.push_back(array_[offset + i]);
    return out;
}

std::vector<SimFlashOp> SimSpiFlash::ops() const {
    std::lock_guard lk(mu_);
    return ops_;
}

void SimSpiFlash::clear_ops() {
    std::lock_guard lk(mu_);
    ops_.clear();
}

int SimSpiFlash::status_reads() const {
    std::lock_guard lk(mu_);
    return status_reads_;
}

int SimSpiFlash::transfers() const {
    std::lock_guard lk(mu_);
    return transfers_;
}

void SimSpiFlash::on_write(std::uint32_t offset, std::uint32_t value) {
    if (offset != kStatusReg && offset != kControlReg) return;
    std::lock_guard lk(mu_);
    // A transfer whose time is up is finished first. Otherwise its done bit would appear after the
    // clear below, or a new control word would be refused as busy.
    settle_locked(false);
    if (offset == kStatusReg) {
        if (value & 1) chip_.reg_poke(kStatusReg, 0);
        return;
    }
    if (pending_) return;  // busy: the controller takes no new word
    if ((value & 0xFFFFFF00u) == 0) {
        // Nothing to shift: the chip select is released at once, and as no
        // transfer ran, done and the received bytes stay as they are.
        ++transfers_;
        // Chip select 0 is the flash; a word for another select leaves a command in progress open.
        if ((value & 0x30) == 0) release_locked();
        return;
    }
    pending_ = true;
    pending_ctl_ = value;
    polls_left_ = set_.done_polls;
    started_ns_ = r582::plat::now_ns();
    // With done_polls or done_ns at zero the transfer completes within this register write.
    settle_locked(false);
}

void SimSpiFlash::on_read(std::uint32_t offset) {
    if (offset != kStatusReg && offset != kReceiveReg) return;
    std::lock_guard lk(mu_);
    // Only status reads count as polls; a read of the receive register completes a transfer only
    // if its time is up.
    settle_locked(offset == kStatusReg);
}

// Whichever limit is reached first ends the wait. With done_polls at 3, two status reads leave the
// transfer pending and the third runs it, unless done_ns has passed before.
void SimSpiFlash::settle_locked(bool poll) {
    if (!pending_) return;
    if (poll) --polls_left_;
    if (polls_left_ > 0 && r582::plat::now_ns() - started_ns_ < set_.done_ns) return;
    pending_ = false;
    transfer_locked(pending_ctl_);
}

// Drops a pending transfer and a half-shifted command without carrying them out. The array, the
// write-enable latch and a running busy period survive.
void SimSpiFlash::on_reset() {
    std::lock_guard lk(mu_);
    pending_ = false;
    selected_ = false;
    pos_ = 0;
    window_locked(0, kWindowBytes);
}

void SimSpiFlash::transfer_locked(std::uint32_t ctl) {
    ++transfers_;
    // Bits 8 to 15 give the length in bits, the upper half the number of bytes moved to or from
    // chip memory. For example 0x01002001 shifts 32 / 8 = 4 register bytes, then stores 256 flash
    // bytes in memory.
    const std::uint32_t cs = (ctl >> 4) & 3, bytes = ((ctl >> 8) & 0xFF) / 8, count = ctl >> 16;
    std::uint32_t rx = 0;
    // Reached with a length of 1 to 7 bits, which rounds down to no bytes. Unlike an empty control
    // word, this sets the done bit.
    if (cs == 0 && bytes == 0 && count == 0) {
        release_locked();
    } else if (cs == 0) {
        const std::uint32_t tx = chip_.reg_peek(kTransmitReg), data = chip_.reg_peek(kDataReg);
        // A command may span several transfers: while the chip select is held, pos_ goes on
        // counting from the previous one.
        if (!selected_) {
            selected_ = true;
            pos_ = 0;
        }
        int got = 0;
        for (std::uint32_t i = 0; i < bytes; ++i) {
            // The transmit register goes out highest byte first, the data register lowest byte
            // first: 0x03012345 and 0x44332211 give 03 01 23 45 11 22 33 44.
            std::uint8_t out = i < 4 ? std::uint8_t(tx >> (24 - 8 * i)) : i < 8 ? std::uint8_t(data >> (8 * (i - 4))) : 0xFF;
            std::uint8_t in = 0;
            // Only bytes the flash answers are packed, the first in the lowest place. The shift is
            // evaluated first, so the flash advances even when four answers are already held.
            if (shift_locked(out, &in) && got < 4) rx |= std::uint32_t(in) << (8 * got++);
        }
        if (count) {
            const std::uint32_t at = chip_.reg_peek(kDmaAddrReg) & 0xFFFFFF;
            std::vector<std::uint8_t> buf(count, 0xFF);
            // Bit 1 sends chip memory to the flash, bit 0 stores the answers in chip memory. A
            // transfer with a memory part ends the command; one without it does so only if bit 1
            // is set.
            if (ctl & 2) chip_.mem_read(at, buf.data(), count);
            for (std::uint8_t& b : buf) {
                std::uint8_t in = 0xFF;
                if (shift_locked(ctl & 2 ? b : 0xFF, &in)) b = in;
            }
            if (ctl & 1) chip_.mem_write(at, buf.data(), count);
            release_locked();
        } else if (ctl & 2) {
            release_locked();
        }
    }
    chip_.reg_poke(kReceiveReg, rx);
    // With controller_never_done the transfer still has its full effect on the flash; just the
    // done bit stays away.
    if (!set_.controller_never_done) chip_.reg_poke(kStatusReg, 1);
}

// Passes one byte each way and returns true if the flash drove an answer. The first byte after
// selection is the command; reads, programs and sector erases take the next three as the address,
// highest byte first.
bool SimSpiFlash::shift_locked(std::uint8_t out, std::uint8_t* in) {
    const std::uint32_t k = pos_++;
    if (k == 0) {
        cmd_ = out;
        addr_ = 0;
        page_.clear();
        read_bytes_ = 0;
        return false;
    }
    const bool busy = busy_left_ > 0 || set_.stuck_busy;
    if (cmd_ == kRdsr) {
        *in = std::uint8_t((busy ? 1 : 0) | (wel_ ? 2 : 0));
        ++status_reads_;
        // Busy time is counted in status bytes read, not in time. With 3 left, three reads report
        // busy and the fourth reports ready with write enable cleared.
        if (busy_left_ > 0 && !set_.stuck_busy && --busy_left_ == 0) finish_busy_locked();
        return true;
    }
    if (busy) return false;  // a busy flash does not listen
    if (has_address(cmd_) && k <= 3) {
        addr_ = addr_ << 8 | out;
        return false;
    }
    if (cmd_ == kRead) {
        *in = array_[(addr_ + read_bytes_++) % kSize];
        return true;
    }
    if (cmd_ == kProgram) page_.push_back(out);
    return false;
}

void SimSpiFlash::finish_busy_locked() { wel_ = false; }

// Commands other than status and data reads take effect here, not while their bytes arrive, so an
// erase or program without its full address changes nothing.
void SimSpiFlash::release_locked() {
    if (!selected_) return;
    selected_ = false;
    if (pos_ == 0 || cmd_ == kRdsr) return;
    const bool listening = busy_left_ == 0 && !set_.stuck_busy;
    const bool complete = !has_address(cmd_) || pos_ >= 4;
    SimFlashOp op{cmd_, addr_ % kSize, 0, false};
    // Write enable drops when the busy period ends, at once if it is zero, so each erase or
    // program needs a fresh enable command.
    auto start_busy = [&](int reads) {
        busy_left_ = reads;
        if (busy_left_ == 0) finish_busy_locked();
    };
    const bool may_write = listening && complete && wel_ && !set_.write_protect;
    switch (cmd_) {
    case kWren:
        if ((op.done = listening)) wel_ = true;
        break;
    case kWrdi:
        if ((op.done = listening)) wel_ = false;
        break;
    case kRead:
        op.done = listening && complete;
        op.bytes = read_bytes_;
        break;
    case kSectorErase:
    case kChipErase: {
        if (!(op.done = may_write)) break;
        // A sector is 64 KiB: address 0x012345 erases 0x010000 to 0x01FFFF.
        const std::uint32_t from = cmd_ == kChipErase ? 0 : op.addr & ~0xFFFFu;
        const std::uint32_t n = cmd_ == kChipErase ? kSize : 0x10000;
        std::fill(array_.begin() + from, array_.begin() + from + n, 0xFF);
        window_locked(from, n);
        start_busy(set_.erase_busy_reads);
        break;
    }
    case kProgram: {
        op.bytes = std::uint32_t(page_.size());
        if (!(op.done = may_write)) break;
        // Only the last 256 bytes count; addresses wrap within the page.
        const std::size_t skip = page_.size() > 256 ? page_.size() - 256 : 0;
        const std::uint32_t page = op.addr & ~0xFFu;
        for (std::size_t j = skip; j < page_.size(); ++j) {
            // Four bytes programmed at 0x1FE go to 0x1FE, 0x1FF, 0x100 and 0x101.
            const std::uint32_t a = page | ((op.addr + std::uint32_t(j)) & 0xFF);
            // Programming can only clear bits: 0x3C over 0xF0 leaves 0x30, and only an erase
            // brings ones back.
            array_[a] &= page_[j];
            window_locked(a, 1);
        }
        start_busy(set_.program_busy_reads);
        break;
    }
    default: break;
    }
    // A whole flash written word by word is about 10^6 commands.
    if (ops_.size() >= (1u << 21)) ops_.erase(ops_.begin(), ops_.begin() + (1 << 20));
    // Refused commands are logged too, with `done` false; status reads are left out and only
    // counted.
    ops_.push_back(op);
}

// Mirrors whole big-endian words, so a change at offset 5 rewrites the word at 4. Changes beyond
// the window are ignored.
void SimSpiFlash::window_locked(std::uint32_t offset, std::uint32_t n) {
    if (offset >= kWindowBytes || n == 0) return;
    const std::uint32_t end = std::min<std::uint32_t>(kWindowBytes, offset + n);
    for (std::uint32_t w = offset & ~3u; w < end; w += 4)
        chip_.reg_poke(kWindow + w, std::uint32_t(array_[w]) << 24 | std::uint32_t(array_[w + 1]) << 16 |
                                        std::uint32_t(array_[w + 2]) << 8 | array_[w + 3]);
}

}  // namespace r582::plat::sim
