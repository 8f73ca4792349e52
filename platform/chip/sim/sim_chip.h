// Model of one transcoder chip as its driver sees it: sparse chip memory,
// 32-bit registers with the behaviour the host library relies on, the DMA
// engine of channel 0 and the interrupt line.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace r582::plat::sim {

// Register offsets in the register BAR.
inline constexpr std::uint32_t kRegDdrStatus = 0x400000;  // bit 5: DDR ready
inline constexpr std::uint32_t kRegCnsCtl = 0x488000;
inline constexpr std::uint32_t kRegCnsErr0 = 0x488004;
inline constexpr std::uint32_t kRegCnsErr1 = 0x488008;
inline constexpr std::uint32_t kRegDmaCtl = 0x330010;  // +4 source, +8 destination, +0xC status
inline constexpr std::uint32_t kRegDoorbell = 0x080204;

struct SimChipSettings {
    // Control reads that still show busy after a start.
    int dma_busy_reads = 2;
    bool dma_busy_at_start = false;   // engine busy before anybody starts it
    bool dma_never_finishes = false;  // busy stays set for ever
    bool drop_interrupts = false;     // interrupts are never delivered
    // Host writes to chip memory that cover the word at corrupt_addr leave
    // it XORed with corrupt_xor (as a chip word: little-endian), like a bad
    // memory cell.
    std::uint32_t corrupt_addr = 0xFFFFFFFF;
    std::uint32_t corrupt_xor = 0;
};

struct RegWrite {
    std::uint32_t offset;
    std::uint32_t value;
};

// Appends to a log that tests read; a long simulated run keeps only the
// most recent entries instead of growing without end.
template <class T>
void push_recent(std::vector<T>& log, const T& entry) {
    constexpr std::size_t kKeep = 1u << 16;
    if (log.size() >= kKeep) log.erase(log.begin(), log.begin() + kKeep / 2);
    log.push_back(entry);
}

class SimChip {
public:
    // Resolves a DMA buffer's physical address to host bytes (null: none).
    using DmaResolver = std::function<std::uint8_t*(std::uint32_t pa, std::uint32_t len)>;
    // Called after each register write, outside the chip's lock.
    using WriteHook = std::function<void(std::uint32_t offset, std::uint32_t value)>;
    using ResetHook = std::function<void()>;
    // Called before each register read, outside the chip's lock: a part
    // whose state moves on as it is polled updates its registers here.
    using ReadHook = std::function<void(std::uint32_t offset)>;
    // Called before each read of chip memory by the host, outside the
    // chip's lock: a part whose state is due by the scaled clock (a stub's
    // end, a ready bit) brings it there first, so a host that polls memory
    // sees what the clock says, however late a loaded host runs the part's
    // own thread.
    using HostReadHook = std::function<void()>;

    SimChip();
    ~SimChip();

    SimChipSettings settings() const;
    void set_settings(const SimChipSettings& s);
    void set_dma_resolver(DmaResolver r);
    // Several models share one chip (processors, firmware, the bring-up's
    // answering registers): each adds its hooks and removes them by the id
    // returned. Hooks run in the order added.
    int add_write_hook(WriteHook h);
    // Called after a chip reset, outside the chip's lock.
    int add_reset_hook(ResetHook h);
    int add_read_hook(ReadHook h);
    int add_host_read_hook(HostReadHook h);
    void remove_hook(int id);

    // Chip memory, by masked address (top two bits ignored). Unwritten
    // memory reads as 0. host_write is a write of the host (buffer request
    // or DMA), which the corruption setting applies to.
    void mem_write(std::uint32_t addr, const void* src, std::size_t n);
    void host_write(std::uint32_t addr, const void* src, std::size_t n);
    void mem_read(std::uint32_t addr, void* dst, std::size_t n) const;
    // A read of the host (buffer request or the device's read): the host
    // read hooks run first.
    void host_read(std::uint32_t addr, void* dst, std::size_t n);
    std::uint32_t mem_le32(std::uint32_t addr) const;
    std::uint32_t mem_be32(std::uint32_t addr) const;
    void mem_set_be32(std::uint32_t addr, std::uint32_t v);
    void mem_set_le32(std::uint32_t addr, std::uint32_t v);
    std::size_t mem_pages() const;
    // The first 16 bytes of chip memory (where the SPARCs read their jump
    // stub) as they stood at a point of the scaled clock: a processor's
    // read that falls due at that point sees them so, however late a loaded
    // host lets its model act on it.
    std::array<std::uint8_t, 16> boot_words_at(std::int64_t t_ns) const;

    std::uint32_t reg_read(std::uint32_t offset);
    void reg_write(std::uint32_t offset, std::uint32_t value);
    // Value as stored, without read side effects.
    std::uint32_t reg_peek(std::uint32_t offset) const;
    // Stores a register as the chip itself would: no hooks, no log.
    void reg_poke(std::uint32_t offset, std::uint32_t value);
    std::vector<RegWrite> write_log() const;
    void clear_write_log();
    // Interconnect error registers; each clears when 0 is written to it.
    void set_cns_errors(std::uint32_t err0, std::uint32_t err1);
    int dma_runs() const;
    // Starts the engine refused: size 0, a size that ran over its 24-bit
    // field into the control bits, or a host address no buffer holds. A
    // refused start copies nothing and ends at once, as an engine would.
    int dma_refused() const;

    // Interrupt line: raised interrupts are latched until a wait takes one.
    void raise_interrupt();
    // 0 after an interrupt, -1 when the wait was ended.
    int wait_interrupt();
    // Ends the waits pending now; 0 when there was none.
    int end_waits();
    int interrupts_raised() const;

    // Chip reset: memory, registers and logs cleared; settings kept.
    void reset();
    int resets() const;

private:
    using Page = std::array<std::uint8_t, 65536>;
    void mem_write_locked(std::uint32_t addr, const std::uint8_t* src, std::size_t n);
    void corrupt_locked(std::uint32_t addr, std::size_t n);
    void mem_read_locked(std::uint32_t addr, std::uint8_t* dst, std::size_t n) const;
    void start_dma_locked(std::uint32_t ctl);

    mutable std::mutex mu_;
    SimChipSettings set_;
    DmaResolver resolve_;
    struct Hook {
        int id;
        WriteHook write;
        ResetHook reset;
        ReadHook read;
        HostReadHook host_read = nullptr;
    };
    std::vector<Hook> hooks_;
    int next_hook_ = 1;
    std::unordered_map<std::uint32_t, std::unique_ptr<Page>> pages_;
    // What each write to the first 16 bytes left there, with its time; the
    // oldest kept entry stands for all before it.
    struct BootWords {
        std::int64_t t_ns;
        std::array<std::uint8_t, 16> bytes;
    };
    std::vector<BootWords> boot_words_;
    std::unordered_map<std::uint32_t, std::uint32_t> regs_;
    std::vector<RegWrite> log_;
    std::uint32_t cns_err0_ = 0, cns_err1_ = 0;
    bool dma_running_ = false;
    int dma_reads_left_ = 0;
    int dma_runs_ = 0;
    int dma_refused_ = 0;
    int resets_ = 0;

    std::condition_variable int_cv_;
    bool int_pending_ = false;
    int int_waiters_ = 0;
    std::uint64_t int_end_gen_ = 0;
    int int_raised_ = 0;
};

}  // namespace r582::plat::sim
