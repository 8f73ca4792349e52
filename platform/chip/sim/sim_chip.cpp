/*
 * Keeps a chip's memory, registers, DMA engine and interrupt line behind one mutex. reg_read,
 * reg_write and host_read take the host's path and run hooks, while reg_peek, reg_poke and
 * mem_read only touch stored state. Methods ending in _locked need the mutex held by the caller;
 * it is not recursive, so hooks, which may call back into the chip, are copied under it and run
 * after its release. A DMA start copies its data at once, and later reads of the control register
 * play out the busy time.
 */
#include "platform/chip/sim/sim_chip.h"

#include <cstring>

#include "platform/common/clock.h"
#include "protocol/r582_wire.h"

namespace r582::plat::sim {
namespace {
// Drops the top two address bits, so 0x80001000 and 0x00001000 name the same byte.
constexpr std::uint32_t kAddrMask = 0x3FFFFFFF;
constexpr std::uint32_t kDmaBusy = 0x02000000;
constexpr std::uint32_t kDmaToHost = 0x01000000;
// Bit of the status register at +0xC; it has the same value as kDmaToHost, which belongs to the
// control register.
constexpr std::uint32_t kDmaStatusBusy = 0x01000000;
}  // namespace

SimChip::SimChip() = default;
SimChip::~SimChip() = default;

SimChipSettings SimChip::settings() const {
    std::lock_guard lk(mu_);
    return set_;
}

void SimChip::set_settings(const SimChipSettings& s) {
    std::lock_guard lk(mu_);
    set_ = s;
}

void SimChip::set_dma_resolver(DmaResolver r) {
    std::lock_guard lk(mu_);
    resolve_ = std::move(r);
}

int SimChip::add_write_hook(WriteHook h) {
    std::lock_guard lk(mu_);
    // The entry takes the id that the return below hands out before advancing it. Each add
    // function fills just its own slot of Hook, and callers skip the empty ones.
    hooks_.push_back({next_hook_, std::move(h), nullptr, nullptr});
    return next_hook_++;
}

int SimChip::add_read_hook(ReadHook h) {
    std::lock_guard lk(mu_);
    hooks_.push_back({next_hook_, nullptr, nullptr, std::move(h)});
    return next_hook_++;
}

int SimChip::add_host_read_hook(HostReadHook h) {
    std::lock_guard lk(mu_);
    hooks_.push_back({next_hook_, nullptr, nullptr, nullptr, std::move(h)});
    return next_hook_++;
}

int SimChip::add_reset_hook(ResetHook h) {
    std::lock_guard lk(mu_);
    hooks_.push_back({next_hook_, nullptr, std::move(h), nullptr});
    return next_hook_++;
}

// Applies to calls that start later; a call that has already copied its hooks still runs them. An
// unknown id changes nothing.
void SimChip::remove_hook(int id) {
    std::lock_guard lk(mu_);
    std::erase_if(hooks_, [id](const Hook& h) { return h.id == id; });
}

// Splits the write at 64 KiB page borders and creates pages as needed, zero-filled: 32 bytes at
// 0xFFF0 put 16 into page 0 and 16 into page 1.
void SimChip::mem_write_locked(std::uint32_t addr, const std::uint8_t* src, std::size_t n) {
    const bool boot_words = n > 0 && (addr & kAddrMask) < 16;
    while (n > 0) {
        std::uint32_t a = addr & kAddrMask;
        std::uint32_t page = a >> 16, off = a & 0xFFFF;
        std::size_t take = std::min<std::size_t>(n, 0x10000 - off);
        auto& p = pages_[page];
        if (!p) p = std::make_unique<Page>(Page{});
        std::memcpy(p->data() + off, src, take);
        src += take;
        n -= take;
        addr = a + std::uint32_t(take);
    }
    if (boot_words) {
        constexpr std::size_t kKeep = 64;
        if (boot_words_.size() >= kKeep) boot_words_.erase(boot_words_.begin());
        BootWords w{now_ns(), {}};
        // Reads back all 16 bytes after the write, so an entry is complete even when only one word
        // changed. The oldest entry goes once 64 are kept.
        mem_read_locked(0, w.bytes.data(), w.bytes.size());
        boot_words_.push_back(w);
    }
}

std::array<std::uint8_t, 16> SimChip::boot_words_at(std::int64_t t_ns) const {
    std::lock_guard lk(mu_);
    std::array<std::uint8_t, 16> b{};
    if (boot_words_.empty()) {
        mem_read_locked(0, b.data(), b.size());
        return b;
    }
    b = boot_words_.front().bytes;
    // Entries are in time order, so the last one not later than t_ns wins. With entries at 100 and
    // 200, time 150 gives the first; time 50 gives it too, as the oldest stands for everything
    // before it.
    for (const BootWords& w : boot_words_)
        if (w.t_ns <= t_ns) b = w.bytes;
    return b;
}

void SimChip::mem_read_locked(std::uint32_t addr, std::uint8_t* dst, std::size_t n) const {
    while (n > 0) {
        std::uint32_t a = addr & kAddrMask;
        std::uint32_t page = a >> 16, off = a & 0xFFFF;
        std::size_t take = std::min<std::size_t>(n, 0x10000 - off);
        auto it = pages_.find(page);
        // A page never written reads as 0 and is not created by reading.
        if (it == pages_.end()) std::memset(dst, 0, take);
        else std::memcpy(dst, it->second->data() + off, take);
        dst += take;
        n -= take;
        addr = a + std::uint32_t(take);
    }
}

void SimChip::mem_write(std::uint32_t addr, const void* src, std::size_t n) {
    std::lock_guard lk(mu_);
    mem_write_locked(addr, static_cast<const std::uint8_t*>(src), n);
}

void SimChip::host_write(std::uint32_t addr, const void* src, std::size_t n) {
    std::lock_guard lk(mu_);
    mem_write_locked(addr, static_cast<const std::uint8_t*>(src), n);
    corrupt_locked(addr, n);
}

void SimChip::corrupt_locked(std::uint32_t addr, std::size_t n) {
    const std::uint32_t c = set_.corrupt_addr & kAddrMask & ~3u, a = addr & kAddrMask;
    // 0xFFFFFFFF switches corruption off. The whole word must lie within the write: 8 bytes at
    // 0x1000 reach the word at 0x1004 but not the one at 0x1008. The sums are 64-bit so that they
    // cannot wrap.
    if (set_.corrupt_addr == 0xFFFFFFFF || c < a || std::uint64_t(c) + 4 > std::uint64_t(a) + n) return;
    std::uint8_t b[4];
    mem_read_locked(c, b, 4);
    for (int k = 0; k < 4; ++k) b[k] ^= std::uint8_t(set_.corrupt_xor >> (8 * k));
    // Uses the plain write, which does not corrupt again but still records a change to the boot
    // words.
    mem_write_locked(c, b, 4);
}

void SimChip::host_read(std::uint32_t addr, void* dst, std::size_t n) {
    std::vector<HostReadHook> hooks;
    {
        std::lock_guard lk(mu_);
        for (const Hook& h : hooks_)
            if (h.host_read) hooks.push_back(h.host_read);
    }
    // Hooks run before the read, so memory they bring up to date is what the host gets.
    for (const HostReadHook& h : hooks) h();
    mem_read(addr, dst, n);
}

void SimChip::mem_read(std::uint32_t addr, void* dst, std::size_t n) const {
    std::lock_guard lk(mu_);
    mem_read_locked(addr, static_cast<std::uint8_t*>(dst), n);
}

std::uint32_t SimChip::mem_le32(std::uint32_t addr) const {
    std::uint8_t b[4];
    mem_read(addr, b, 4);
    return r582::load_u32(b, r582::WordOrder::little);
}

std::uint32_t SimChip::mem_be32(std::uint32_t addr) const {
    std::uint8_t b[4];
    mem_read(addr, b, 4);
    return r582::load_u32(b, r582::WordOrder::big);
}

void SimChip::mem_set_be32(std::uint32_t addr, std::uint32_t v) {
    std::uint8_t b[4];
    r582::store_u32(b, r582::WordOrder::big, v);
    mem_write(addr, b, 4);
}

void SimChip::mem_set_le32(std::uint32_t addr, std::uint32_t v) {
    std::uint8_t b[4];
    r582::store_u32(b, r582::WordOrder::little, v);
    mem_write(addr, b, 4);
}

std::size_t SimChip::mem_pages() const {
    std::lock_guard lk(mu_);
    return pages_.size();
}

std::uint32_t SimChip::reg_read(std::uint32_t offset) {
    std::vector<ReadHook> hooks;
    {
        std::lock_guard lk(mu_);
        for (const Hook& h : hooks_)
            if (h.read) hooks.push_back(h.read);
    }
    for (const ReadHook& h : hooks) h(offset);
    std::lock_guard lk(mu_);
    switch (offset) {
    case kRegCnsErr0: return cns_err0_;
    case kRegCnsErr1: return cns_err1_;
    case kRegDmaCtl: {
        std::uint32_t v = regs_[offset];
        // With no transfer running, the busy bit follows the setting and not the stored word. A
        // refused start therefore shows idle at the next read, although its control word was
        // stored with the bit set.
        if (!dma_running_) return set_.dma_busy_at_start ? v | kDmaBusy : v & ~kDmaBusy;
        // With dma_busy_reads at 2, the first two reads show busy and the third ends the transfer,
        // clearing the busy bits of both control and status.
        if (set_.dma_never_finishes || dma_reads_left_-- > 0) return v | kDmaBusy;
        dma_running_ = false;
        regs_[kRegDmaCtl + 0xC] &= ~kDmaStatusBusy;
        return regs_[offset] = v & ~kDmaBusy;
    }
    default: {
        auto it = regs_.find(offset);
        return it == regs_.end() ? 0 : it->second;
    }
    }
}

std::uint32_t SimChip::reg_peek(std::uint32_t offset) const {
    std::lock_guard lk(mu_);
    auto it = regs_.find(offset);
    return it == regs_.end() ? 0 : it->second;
}

void SimChip::reg_poke(std::uint32_t offset, std::uint32_t value) {
    std::lock_guard lk(mu_);
    regs_[offset] = value;
}

// Source and destination must be in their registers before the control word is written. The
// resolver is called with the mutex held, so it must not call back into the chip.
void SimChip::start_dma_locked(std::uint32_t ctl) {
    std::uint32_t size = ctl & 0xFFFFFF;
    bool to_host = ctl & kDmaToHost;
    std::uint32_t src = regs_[kRegDmaCtl + 4], dst = regs_[kRegDmaCtl + 8];
    std::uint32_t pa = to_host ? dst : src, chip = to_host ? src : dst;
    // Bits above the busy bit can only come from a size that did not fit.
    bool overflow = (ctl & ~(kDmaBusy | kDmaToHost | 0xFFFFFFu)) != 0;
    // A size of 0x1000000 lands on the direction bit and leaves the 24-bit field 0, so the size
    // test refuses it; 0x4000000 sets bit 26 and counts as overflow.
    std::uint8_t* host = size && !overflow && resolve_ ? resolve_(pa, size) : nullptr;
    if (host) {
        if (to_host) {
            mem_read_locked(chip, host, size);
        } else {
            mem_write_locked(chip, host, size);
            // Only transfers into chip memory are host writes, so only they can be corrupted.
            corrupt_locked(chip, size);
        }
        ++dma_runs_;
    } else {
        ++dma_refused_;
        return;
    }
    dma_running_ = true;
    dma_reads_left_ = set_.dma_busy_reads;
    regs_[kRegDmaCtl + 0xC] |= kDmaStatusBusy;
}

void SimChip::reg_write(std::uint32_t offset, std::uint32_t value) {
    std::vector<WriteHook> hooks;
    {
        std::lock_guard lk(mu_);
        push_recent(log_, RegWrite{offset, value});
        regs_[offset] = value;
        // A start while a transfer is running is ignored: nothing is copied and neither DMA
        // counter moves. The control word is stored all the same.
        if (offset == kRegDmaCtl && (value & kDmaBusy) && !dma_running_) start_dma_locked(value);
        // The error registers live in their own fields, so writing anything but 0 leaves the error
        // standing.
        if (offset == kRegCnsErr0 && value == 0) cns_err0_ = 0;
        if (offset == kRegCnsErr1 && value == 0) cns_err1_ = 0;
        for (const Hook& h : hooks_)
            if (h.write) hooks.push_back(h.write);
    }
    for (const WriteHook& h : hooks) h(offset, value);
}

std::vector<RegWrite> SimChip::write_log() const {
    std::lock_guard lk(mu_);
    return log_;
}

void SimChip::clear_write_log() {
    std::lock_guard lk(mu_);
    log_.clear();
}

void SimChip::set_cns_errors(std::uint32_t err0, std::uint32_t err1) {
    std::lock_guard lk(mu_);
    cns_err0_ = err0;
    cns_err1_ = err1;
}

int SimChip::dma_runs() const {
    std::lock_guard lk(mu_);
    return dma_runs_;
}

int SimChip::dma_refused() const {
    std::lock_guard lk(mu_);
    return dma_refused_;
}

void SimChip::raise_interrupt() {
    std::lock_guard lk(mu_);
    // A dropped interrupt is not counted as raised either.
    if (set_.drop_interrupts) return;
    ++int_raised_;
    // A single flag, not a count: two interrupts before a wait satisfy only one wait.
    int_pending_ = true;
    int_cv_.notify_all();
}

// Remembers the end generation on entry, so end_waits releases only waits already begun; one that
// starts later sees the new generation and blocks as usual. If several waits wake for one
// interrupt, the first takes it and the rest sleep on.
int SimChip::wait_interrupt() {
    std::unique_lock lk(mu_);
    std::uint64_t gen = int_end_gen_;
    ++int_waiters_;
    int_cv_.wait(lk, [&] { return int_pending_ || int_end_gen_ != gen; });
    --int_waiters_;
    // Checked before the flag is taken, so an ended wait leaves a pending interrupt for the next
    // one.
    if (int_end_gen_ != gen) return -1;
    int_pending_ = false;
    return 0;
}

int SimChip::end_waits() {
    std::lock_guard lk(mu_);
    if (int_waiters_ == 0) return 0;
    ++int_end_gen_;
    int_cv_.notify_all();
    return int_waiters_;
}

int SimChip::interrupts_raised() const {
    std::lock_guard lk(mu_);
    return int_raised_;
}

// Hooks, the DMA resolver and the DMA and interrupt counters survive, and pending waits keep
// waiting. Reset hooks run after the clearing and outside the mutex, so what they store stays.
void SimChip::reset() {
    std::vector<ResetHook> hooks;
    {
        std::lock_guard lk(mu_);
        pages_.clear();
        boot_words_.clear();
        regs_.clear();
        log_.clear();
        cns_err0_ = cns_err1_ = 0;
        dma_running_ = false;
        int_pending_ = false;
        ++resets_;
        for (const Hook& h : hooks_)
            if (h.reset) hooks.push_back(h.reset);
    }
    for (const ResetHook& h : hooks) h();
}

int SimChip::resets() const {
    std::lock_guard lk(mu_);
    return resets_;
}

}  // namespace r582::plat::sim
