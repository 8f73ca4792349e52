// In-process stand-in for the transcoder chips' driver: nodes "/dev/dud0" to
// "/dev/dud<N-1>", each backed by a SimChip, answering the driver's requests
// with the records of platform/chip/dud_abi.h. Fault switches let tests make
// the driver fail the way a real one can.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/chip/chip_device.h"
#include "platform/chip/dud_abi.h"
#include "platform/chip/sim/sim_chip.h"
#include "platform/chip/sim/sim_cpus.h"

namespace r582::plat::sim {

struct SimNodeSettings {
    std::uint16_t vendor = 0x1B03;
    std::uint16_t device = 0x7000;
    std::uint16_t subsystem_vendor = 0x1B03;
    std::uint16_t subsystem_device = 0x0001;
    std::uint32_t mem_bar_size = 16u << 20;  // BAR0: chip memory window
    std::uint32_t reg_bar_size = 16u << 20;  // BAR1: registers
};

// Driver events whose order tests check.
struct DudEvent {
    enum Kind { dma_alloc, dma_free, sync_cpu, sync_io, dma_start, access_lock, access_unlock,
                ram_lock, ram_unlock, int_disable, chip_reset } kind;
    std::uint32_t value;  // buffer pa, DMA control word, ...
};

class SimDud : public ChipDevice {
public:
    explicit SimDud(int nodes = 3, const SimNodeSettings& s = {});
    ~SimDud() override;

    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap_at(std::size_t len, int prot, int flags, int fd, std::uint64_t offset) override;
    int munmap(void* addr, std::size_t len) override;
    long read_at(int fd, std::uint64_t offset, void* buf, std::size_t len) override;
    long write_at(int fd, std::uint64_t offset, const void* buf, std::size_t len) override;

    int node_count() const { return int(nodes_.size()); }
    SimChip& chip(int node) { return nodes_.at(std::size_t(node))->chip; }
    SimCpus& cpus(int node) { return nodes_.at(std::size_t(node))->cpus; }
    int open_descriptors() const;
    int reset_count(int node) const;
    int live_mappings() const;
    int live_dma_buffers(int node) const;
    std::vector<DudEvent> events(int node) const;
    void clear_events(int node);
    // Unlocks without a matching lock, per node (both lock pairs).
    int lock_errors(int node) const;
    bool alarm_flag(int node) const;
    // The chip-RAM access lock (requests 23/24) is held now.
    bool ram_lock_held(int node) const;
    void set_verbose_enable(int node, std::uint32_t enable);
    std::uint8_t config_byte(int node, std::uint32_t offset) const;

    // Fault switches.
    void fail_opens(int node, int count);         // the next `count` opens fail
    void fail_dev_info(int node, bool on);        // request 1 refused
    void fail_buffer_after(int node, int count);  // buffer requests fail after `count` (-1: never)
    void fail_dma_alloc(int node, bool on);
    void fail_sync(int node, bool on);
    void fail_ram_lock(int node, bool on);        // request 23 refused
    // Buffer writes (requests 20 and 22) that cover the chip address fail.
    void fail_buffer_write_at(int node, std::uint32_t addr, bool on);
    // Register requests (3 and 4) refused: all of them, or those of one
    // register-window offset.
    void fail_registers(int node, bool on);
    void fail_register(int node, std::uint32_t offset, bool on);

private:
    struct DmaBuf {
        std::uint32_t pa, size;
        std::unique_ptr<std::uint8_t[]> mem;
        bool mapped = false;
    };
    struct Node {
        SimChip chip;
        SimCpus cpus{chip};
        SimNodeSettings set;
        std::uint8_t cfg[256] = {};
        std::uint32_t bar_base[2] = {};
        bool alarm = false;
        dud::dx83xx_dbgctl vctl{};
        std::map<std::uint32_t, DmaBuf> dma;  // by pa
        std::vector<DudEvent> events;
        int lock_errors = 0;
        int open_failures = 0;
        bool dev_info_fails = false;
        int buffer_budget = -1;
        bool dma_alloc_fails = false;
        bool sync_fails = false;
        bool ram_lock_fails = false;
        bool registers_fail = false;
        std::vector<std::uint32_t> failing_registers;
        std::vector<std::uint32_t> failing_writes;
        // Driver locks of requests 10/11 and 23/24.
        bool access_held = false, ram_held = false;
    };
    struct Mapping {
        std::size_t len;
        bool anonymous;
    };
    int node_of(int fd) const;  // -1 when fd is not open
    Node* node_for(int fd);     // null (errno EBADF) when fd is not open
    void set_switch(int node, bool Node::*sw, bool on);
    int do_ioctl(Node& n, unsigned long request, void* arg);
    int buffer_request(Node& n, bool write, std::uint32_t off, std::uint32_t len,
                       std::uint32_t* words);
    bool free_dma_range_locked(std::uint32_t size, std::uint32_t* pa) const;
    void take_lock(bool Node::*held, Node& n);
    int give_lock(bool Node::*held, Node& n);

    mutable std::mutex mu_;
    std::condition_variable lock_cv_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<int> fd_node_;
    std::map<void*, Mapping> maps_;
    static constexpr std::uint32_t kDmaBase = 0x10000000, kDmaEnd = 0x80000000;  // below the BARs
    static constexpr int kFdBase = 1000;
};

}  // namespace r582::plat::sim
