/*
 * Serves device-file calls in process: a descriptor selects a node, and a request is answered from
 * that node's tables or passed to its chip. Register and chip-memory traffic goes to the chip,
 * while DMA buffers, driver locks, the alarm flag and config space live here. One mutex, mu_,
 * guards the tables of all nodes. The chip's DMA resolver takes mu_ while the chip's own lock is
 * held, so code here must let go of mu_ before it calls into a chip, or the two locks could
 * deadlock.
 */
#include "platform/chip/sim/sim_dud.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/r582_wire.h"

namespace r582::plat::sim {

using namespace r582::dud;

namespace {
// Low byte first, so 0x1B03 is stored as 03 1B.
void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
void put_le32(std::uint8_t* p, std::uint32_t v) { r582::store_u32(p, r582::WordOrder::little, v); }
// DMA_LOCK accepts exactly one of these two values; their sum, 96, is refused like any other
// number.
constexpr std::uint32_t kDmaOptToHost = 32, kDmaOptToChip = 64;
}  // namespace

// All nodes share one set of settings and differ in their BAR bases: node 2 has its memory BAR at
// 0x90000000 and its register BAR at 0xA4000000.
SimDud::SimDud(int nodes, const SimNodeSettings& s) {
    for (int i = 0; i < nodes; ++i) {
        auto n = std::make_unique<Node>();
        n->set = s;
        n->bar_base[0] = 0x80000000u + std::uint32_t(i) * 0x08000000u;
        n->bar_base[1] = 0xA0000000u + std::uint32_t(i) * 0x02000000u;
        put_le16(n->cfg + 0, s.vendor);
        put_le16(n->cfg + 2, s.device);
        put_le16(n->cfg + 4, 0x0006);   // command: memory, bus master
        put_le16(n->cfg + 6, 0x0010);   // status: capability list
        // Stored little-endian, this puts revision 01 in byte 8 and the class bytes 00, 80, 04 in
        // bytes 9 to 11.
        put_le32(n->cfg + 8, 0x04800001);  // class (multimedia) and revision 1
        put_le32(n->cfg + 0x10, n->bar_base[0]);
        put_le32(n->cfg + 0x14, n->bar_base[1]);
        put_le16(n->cfg + 0x2C, s.subsystem_vendor);
        put_le16(n->cfg + 0x2E, s.subsystem_device);
        // The resolver may keep this pointer: the node sits on the heap, so growth of nodes_ moves
        // only the owning pointer, and no node is removed before the SimDud itself goes.
        Node* raw = n.get();
        n->chip.set_dma_resolver([this, raw](std::uint32_t pa, std::uint32_t len) -> std::uint8_t* {
            // Called with the chip's lock held; the buffer table has its own.
            std::lock_guard lk(mu_);
            // A transfer must lie wholly inside one buffer. With base 0x10000000 and size 4096, pa
            // 0x10000F00 takes 0x100 bytes but not 0x101. The 64-bit sums keep a large len from
            // wrapping past the test.
            for (auto& [base, b] : raw->dma)
                if (pa >= base && std::uint64_t(pa) + len <= std::uint64_t(base) + b.size)
                    return b.mem.get() + (pa - base);
            return nullptr;
        });
        nodes_.push_back(std::move(n));
    }
}

// Only anonymous mappings came from the system. The others point into DmaBuf memory, which is
// freed with its node.
SimDud::~SimDud() {
    for (auto& [addr, m] : maps_)
        if (m.anonymous) ::munmap(addr, m.len);
}

// The trailing %c catches leftovers: "/dev/dud1" converts one item and passes, "/dev/dud1x"
// converts two and gets ENOENT.
int SimDud::open(const char* path, int) {
    int n = -1;
    char tail = 0;
    if (!path || std::sscanf(path, "/dev/dud%d%c", &n, &tail) != 1 || n < 0 ||
        n >= int(nodes_.size())) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard lk(mu_);
    Node& node = *nodes_[std::size_t(n)];
    // Counted down only after the path has been accepted, so a bad path does not use up an
    // injected failure.
    if (node.open_failures > 0) {
        --node.open_failures;
        errno = EIO;
        return -1;
    }
    // The lowest free slot is taken first, as POSIX does with descriptors; slot 0 is descriptor
    // 1000.
    for (std::size_t i = 0; i < fd_node_.size(); ++i)
        if (fd_node_[i] < 0) {
            fd_node_[i] = n;
            return kFdBase + int(i);
        }
    fd_node_.push_back(n);
    return kFdBase + int(fd_node_.size() - 1);
}

// The caller must hold mu_. A descriptor below kFdBase gives a huge index, so the range test has
// to come before the table is read.
int SimDud::node_of(int fd) const {
    std::size_t i = std::size_t(fd - kFdBase);
    if (fd < kFdBase || i >= fd_node_.size()) return -1;
    return fd_node_[i];
}

int SimDud::close(int fd) {
    std::lock_guard lk(mu_);
    if (node_of(fd) < 0) {
        errno = EBADF;
        return -1;
    }
    // The slot is emptied, not erased, because erasing would renumber the descriptors after it.
    // Buffers, mappings and held driver locks of the node outlive the close.
    fd_node_[std::size_t(fd - kFdBase)] = -1;
    return 0;
}

int SimDud::ioctl(int fd, unsigned long request, void* arg) {
    Node* n = node_for(fd);
    return n ? do_ioctl(*n, request, arg) : -1;
}

// Blocks until the chosen flag is free. No owner is recorded: a second take by the holder waits
// too, and another thread may do the release.
void SimDud::take_lock(bool Node::*held, Node& n) {
    std::unique_lock lk(mu_);
    lock_cv_.wait(lk, [&] { return !(n.*held); });
    n.*held = true;
}

int SimDud::give_lock(bool Node::*held, Node& n) {
    std::lock_guard lk(mu_);
    if (!(n.*held)) {
        // A release without a matching take changes no lock; it is counted for the tests and
        // refused.
        ++n.lock_errors;
        errno = EPERM;
        return -1;
    }
    n.*held = false;
    // One condition variable serves both locks of all nodes, so waking a single waiter could pick
    // one whose flag is still held and leave the right one asleep.
    lock_cv_.notify_all();
    return 0;
}

// Shared by the short and long buffer requests. The injected faults are decided first, so a
// refused request never reaches the chip.
int SimDud::buffer_request(Node& n, bool write, std::uint32_t off, std::uint32_t len,
                           std::uint32_t* words) {
    {
        std::lock_guard lk(mu_);
        // A budget of 2 lets two requests through and fails all later ones; a negative budget is
        // never used up.
        if (n.buffer_budget == 0) {
            errno = EIO;
            return -1;
        }
        if (n.buffer_budget > 0) --n.buffer_budget;
        // The range is half open: a write of 8 bytes at 0x100 meets a failing address 0x107 but
        // not 0x108. A write refused here has already used one unit of the budget.
        if (write)
            for (std::uint32_t a : n.failing_writes)
                if (a >= (off & 0x3FFFFFFF) && a < (off & 0x3FFFFFFF) + len) {
                    errno = EIO;
                    return -1;
                }
    }
    // Words are values; chip memory holds them little-endian.
    std::uint32_t a = off & 0x3FFFFFFF;
    // A partial last word counts as a whole one: len 5 converts 2 words, yet only 5 bytes go to or
    // come from the chip.
    std::uint32_t nw = (len + 3) / 4;
    std::uint8_t bytes[256];
    if (write) {
        for (std::uint32_t i = 0; i < nw; ++i) put_le32(bytes + 4 * i, words[i]);
        n.chip.host_write(a, bytes, len);
    } else {
        // Zeroed so that bytes past len read as 0 in the last word: with len 5, words[1] carries
        // just its lowest byte.
        std::memset(bytes, 0, sizeof bytes);
        n.chip.host_read(a, bytes, len);
        for (std::uint32_t i = 0; i < nw; ++i)
            words[i] = r582::load_u32(bytes + 4 * i, r582::WordOrder::little);
    }
    return 0;
}

int SimDud::do_ioctl(Node& n, unsigned long request, void* arg) {
    // Takes mu_ itself, so branches that already hold it call push_recent directly.
    auto event = [&](DudEvent::Kind k, std::uint32_t v) {
        std::lock_guard lk(mu_);
        push_recent(n.events, DudEvent{k, v});
    };
    // Three views of the same argument. A branch uses the view that fits its request, and only
    // after need() has ruled out null.
    auto* acc = static_cast<dx83xx_access*>(arg);
    auto* bacc = static_cast<dx83xx_buf_access*>(arg);
    auto* dma = static_cast<dx83xx_dma_buf*>(arg);
    auto need = [&]() {
        if (!arg) errno = EFAULT;
        return arg != nullptr;
    };

    if (request == DUD_IOC_DEV_INFO) {
        if (!need()) return -1;
        if (n.dev_info_fails) {
            errno = EIO;
            return -1;
        }
        dx83xx_dev d{};
        // Bus numbers start at 1: node 0 reports bus 1, node 2 bus 3.
        for (std::size_t i = 0; i < nodes_.size(); ++i)
            if (nodes_[i].get() == &n) d.bus = std::uint32_t(i) + 1;
        d.devfn = 0;
        d.vendor = n.set.vendor;
        d.device = n.set.device;
        d.subsystem_vendor = n.set.subsystem_vendor;
        d.subsystem_device = n.set.subsystem_device;
        d.is_memory[0] = d.is_memory[1] = 1;
        d.base_addr[0] = n.bar_base[0];
        d.base_addr[1] = n.bar_base[1];
        d.size[0] = n.set.mem_bar_size;
        d.size[1] = n.set.reg_bar_size;
        d.kernel_addr[0] = 0xD0000000;
        d.kernel_addr[1] = 0xD8000000;
        std::memcpy(arg, &d, sizeof d);
        return 0;
    }
    if (request == DUD_IOC_PCI_CFG_READ || request == DUD_IOC_PCI_CFG_WRITE) {
        if (!need()) return -1;
        // An access may end exactly at 256: offset 252 with length 4 passes, with length 5 it is
        // refused.
        if (acc->offset >= 256 || acc->length > 32 || acc->offset + acc->length > 256) {
            errno = EINVAL;
            return -1;
        }
        std::lock_guard lk(mu_);
        if (request == DUD_IOC_PCI_CFG_READ) std::memcpy(acc->data, n.cfg + acc->offset, acc->length);
        else std::memcpy(n.cfg + acc->offset, acc->data, acc->length);
        return 0;
    }
    if (request == DUD_IOC_BAR32_READ || request == DUD_IOC_BAR32_WRITE) {
        if (!need()) return -1;
        // Registers answer only in address space 1 and only at offsets that are multiples of 4.
        if (acc->dwAddrSpace != 1 || acc->offset >= n.set.reg_bar_size || (acc->offset & 3)) {
            errno = EINVAL;
            return -1;
        }
        {
            std::lock_guard lk(mu_);
            // Checked before the chip is touched, so a refused access leaves the register as it
            // was.
            if (n.registers_fail || std::find(n.failing_registers.begin(), n.failing_registers.end(),
                                              acc->offset) != n.failing_registers.end()) {
                errno = EIO;
                return -1;
            }
        }
        if (request == DUD_IOC_BAR32_READ) acc->wdata[0] = n.chip.reg_read(acc->offset);
        else {
            std::uint32_t ctl = acc->wdata[0];
            // Logged before the write, so the start stands in the log ahead of events that follow
            // from the transfer.
            if (acc->offset == kRegDmaCtl && (ctl & 0x02000000)) event(DudEvent::dma_start, ctl);
            n.chip.reg_write(acc->offset, ctl);
        }
        return 0;
    }
    if (request == DUD_IOC_BUF_READ || request == DUD_IOC_BUF_WRITE) {
        if (!need()) return -1;
        // Chip memory is reached through the memory BAR only.
        if (acc->length > 32 || acc->dwAddrSpace != 0) {
            errno = EINVAL;
            return -1;
        }
        return buffer_request(n, request == DUD_IOC_BUF_WRITE, acc->offset, acc->length, acc->wdata);
    }
    if (request == DUD_IOC_BUF_READ_LONG || request == DUD_IOC_BUF_WRITE_LONG) {
        if (!need()) return -1;
        // 256 is the size of the byte array in buffer_request; raising this limit alone would
        // overrun it.
        if (bacc->length > 256 || bacc->dwAddrSpace != 0) {
            errno = EINVAL;
            return -1;
        }
        return buffer_request(n, request == DUD_IOC_BUF_WRITE_LONG, bacc->offset, bacc->length,
                              bacc->wdata);
    }
    if (request == DUD_IOC_DMA_LOCK) {
        if (!need()) return -1;
        std::lock_guard lk(mu_);
        // A zero size or an unknown option gives the same ENOMEM as the injected failure.
        if (n.dma_alloc_fails || dma->size == 0 ||
            (dma->options != kDmaOptToHost && dma->options != kDmaOptToChip)) {
            errno = ENOMEM;
            return -1;
        }
        DmaBuf b;
        // Rounded up to whole 4096-byte pages: 5000 becomes 8192. The rounded size also bounds
        // later mappings and chip transfers.
        b.size = (dma->size + 4095) & ~4095u;
        if (!free_dma_range_locked(b.size, &b.pa)) {
            errno = ENOMEM;
            return -1;
        }
        // make_unique clears the array, so a new buffer reads as zeros.
        b.mem = std::make_unique<std::uint8_t[]>(b.size);
        dma->pa = b.pa;
        // Derived from the low 28 bits of pa: 0x10010000 gives 0xE0010000. Later requests find the
        // buffer by pa, not by this value.
        dma->va = 0xE0000000u + (b.pa & 0x0FFFFFFF);
        push_recent(n.events, DudEvent{DudEvent::dma_alloc, b.pa});
        n.dma.emplace(b.pa, std::move(b));
        return 0;
    }
    if (request == DUD_IOC_DMA_UNLOCK || request == DUD_IOC_DMA_SYNC_CPU ||
        request == DUD_IOC_DMA_SYNC_IO) {
        if (!need()) return -1;
        std::lock_guard lk(mu_);
        // Only the start address of a buffer matches; an address inside it gives EINVAL.
        auto it = n.dma.find(dma->pa);
        if (it == n.dma.end()) {
            errno = EINVAL;
            return -1;
        }
        if (request == DUD_IOC_DMA_UNLOCK) {
            if (it->second.mapped) {  // the library unmaps before it unlocks
                errno = EBUSY;
                return -1;
            }
            // Erasing frees the memory behind the pointer mmap_at handed out, which is why a
            // mapped buffer was turned away above.
            push_recent(n.events, DudEvent{DudEvent::dma_free, dma->pa});
            n.dma.erase(it);
            return 0;
        }
        if (n.sync_fails) {
            errno = EIO;
            return -1;
        }
        // Host and chip work on the same bytes, so a sync has nothing to copy and only leaves its
        // trace in the log.
        push_recent(n.events,
                    DudEvent{request == DUD_IOC_DMA_SYNC_CPU ? DudEvent::sync_cpu : DudEvent::sync_io, dma->pa});
        return 0;
    }
    // Called without mu_, so a thread blocked here does not hold up requests of others.
    if (request == DUD_IOC_INT_WAIT) return n.chip.wait_interrupt();
    if (request == DUD_IOC_INT_DISABLE) {
        event(DudEvent::int_disable, 0);
        n.chip.end_waits();
        return 0;
    }
    if (request == DUD_IOC_DMA_ACCESS_LOCK) {
        // The lock event is logged after the lock is won, and the unlock event below before it is
        // given up. The log therefore shows one holder's unlock ahead of the next holder's lock.
        take_lock(&Node::access_held, n);
        event(DudEvent::access_lock, 0);
        return 0;
    }
    if (request == DUD_IOC_DMA_ACCESS_UNLOCK) {
        // An unmatched unlock is logged as well, before give_lock refuses it.
        event(DudEvent::access_unlock, 0);
        return give_lock(&Node::access_held, n);
    }
    if (request == DUD_IOC_RAM_LOCK) {
        {
            std::lock_guard lk(mu_);
            // Tested once, before the wait: turning the switch on does not disturb a caller
            // already waiting.
            if (n.ram_lock_fails) {
                errno = EBUSY;
                return -1;
            }
        }
        take_lock(&Node::ram_held, n);
        event(DudEvent::ram_lock, 0);
        return 0;
    }
    if (request == DUD_IOC_RAM_UNLOCK) {
        event(DudEvent::ram_unlock, 0);
        return give_lock(&Node::ram_held, n);
    }
    if (request == DUD_IOC_TEST) return need() ? 0 : -1;
    if (request == DUD_IOC_ALARM_SET || request == DUD_IOC_ALARM_CLEAR) {
        std::lock_guard lk(mu_);
        n.alarm = request == DUD_IOC_ALARM_SET;
        return 0;
    }
    if (request == DUD_IOC_ALARM_CHECK) {
        if (!need()) return -1;
        std::lock_guard lk(mu_);
        acc->data[0] = n.alarm ? 1 : 0;
        return 0;
    }
    if (request == DUD_IOC_SET_VERBOSE || request == DUD_IOC_GET_VERBOSE) {
        if (!need()) return -1;
        std::lock_guard lk(mu_);
        if (request == DUD_IOC_SET_VERBOSE) std::memcpy(&n.vctl, arg, sizeof n.vctl);
        else std::memcpy(arg, &n.vctl, sizeof n.vctl);
        return 0;
    }
    if (request == DUD_IOC_CHIP_RESET) {
        // Only the chip is reset. The node's DMA buffers, mappings, driver locks and config bytes
        // stay as they are.
        event(DudEvent::chip_reset, 0);
        n.chip.reset();
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

// Buffers get the lowest free place of their own window below the BARs, so
// that the addresses of a long run neither wrap nor meet a BAR's base.
bool SimDud::free_dma_range_locked(std::uint32_t size, std::uint32_t* pa) const {
    // Places are handed out in 64 KiB steps: a buffer of 8192 bytes takes up 0x10000. The 64-bit
    // result cannot wrap for sizes near 4 GiB.
    auto span = [](std::uint32_t bytes) { return (std::uint64_t(bytes) + 0xFFFF) & ~std::uint64_t(0xFFFF); };
    std::uint64_t at = kDmaBase;
    // A jump past one buffer can land on another that this pass has already checked, so passes
    // repeat until one moves nothing. The address only grows, so the loop ends. With buffers at
    // 0x10000000 and 0x10010000, the result is 0x10020000.
    for (bool moved = true; moved;) {
        moved = false;
        // Buffers of all nodes count, because the nodes share one address window.
        for (auto& node : nodes_)
            for (auto& [base, b] : node->dma)
                if (at < base + span(b.size) && base < at + span(size)) {
                    at = base + span(b.size);
                    moved = true;
                }
    }
    // kDmaEnd is exclusive, so a buffer may end right at it.
    if (at + span(size) > kDmaEnd) return false;
    *pa = std::uint32_t(at);
    return true;
}

// The offset tells what is mapped: the base of one of the node's BARs, or the pa of one of its DMA
// buffers.
void* SimDud::mmap_at(std::size_t len, int prot, int flags, int fd, std::uint64_t offset) {
    std::lock_guard lk(mu_);
    int ni = node_of(fd);
    if (ni < 0) {
        errno = EBADF;
        return MAP_FAILED;
    }
    Node& n = *nodes_[std::size_t(ni)];
    std::uint32_t bar_size[2] = {n.set.mem_bar_size, n.set.reg_bar_size};
    // A BAR can be mapped from its start only, for any length up to its size.
    for (int b = 0; b < 2; ++b)
        if (offset == n.bar_base[b] && len > 0 && len <= bar_size[b]) {
            // Nothing reaches the chip through this mapping; it only has to exist.
            void* p = ::mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) return p;
            maps_[p] = {len, true};
            return p;
        }
    // The key is cut to 32 bits, so 0x110000000 would find the buffer at 0x10000000; the test of
    // the full offset in the next condition turns it down.
    auto it = n.dma.find(std::uint32_t(offset));
    if (offset <= 0xFFFFFFFFu && it != n.dma.end() && len <= it->second.size && !it->second.mapped &&
        (flags & MAP_SHARED)) {
        it->second.mapped = true;
        // The caller gets the buffer's own memory, the same bytes the chip's resolver returns. One
        // mapping at a time is allowed, and it may be shorter than the buffer.
        void* p = it->second.mem.get();
        maps_[p] = {len, false};
        return p;
    }
    errno = EINVAL;
    return MAP_FAILED;
}

int SimDud::munmap(void* addr, std::size_t len) {
    std::lock_guard lk(mu_);
    auto it = maps_.find(addr);
    // A mapping is released whole: the address must be its start and the length the one it was
    // made with.
    if (it == maps_.end() || it->second.len != len) {
        errno = EINVAL;
        return -1;
    }
    // Shared DMA memory stays with its buffer, which is only marked unmapped so that it can be
    // unlocked or mapped again. A Mapping does not name its node, hence the search through all of
    // them.
    if (it->second.anonymous) ::munmap(addr, len);
    else
        for (auto& node : nodes_)
            for (auto& [pa, b] : node->dma)
                if (b.mem.get() == addr) b.mapped = false;
    maps_.erase(it);
    return 0;
}

SimDud::Node* SimDud::node_for(int fd) {
    std::lock_guard lk(mu_);
    int n = node_of(fd);
    if (n < 0) {
        errno = EBADF;
        return nullptr;
    }
    return nodes_[std::size_t(n)].get();
}

// This and write_at bypass buffer_request, so the buffer budget and the failing write addresses do
// not apply to them.
long SimDud::read_at(int fd, std::uint64_t offset, void* buf, std::size_t len) {
    Node* n = node_for(fd);
    if (!n) return -1;
    n->chip.host_read(std::uint32_t(offset), buf, len);
    return long(len);
}

long SimDud::write_at(int fd, std::uint64_t offset, const void* buf, std::size_t len) {
    Node* n = node_for(fd);
    if (!n) return -1;
    n->chip.mem_write(std::uint32_t(offset), buf, len);
    return long(len);
}

int SimDud::open_descriptors() const {
    std::lock_guard lk(mu_);
    int c = 0;
    for (int n : fd_node_) c += n >= 0;
    return c;
}

// Needs no mu_, as nodes_ does not change after construction. An unknown node number makes at()
// throw.
int SimDud::reset_count(int node) const { return nodes_.at(std::size_t(node))->chip.resets(); }

int SimDud::live_mappings() const {
    std::lock_guard lk(mu_);
    return int(maps_.size());
}

int SimDud::live_dma_buffers(int node) const {
    std::lock_guard lk(mu_);
    return int(nodes_.at(std::size_t(node))->dma.size());
}

// Returns a copy, so the caller can examine it while requests go on adding events.
std::vector<DudEvent> SimDud::events(int node) const {
    std::lock_guard lk(mu_);
    return nodes_.at(std::size_t(node))->events;
}

void SimDud::clear_events(int node) {
    std::lock_guard lk(mu_);
    nodes_.at(std::size_t(node))->events.clear();
}

int SimDud::lock_errors(int node) const {
    std::lock_guard lk(mu_);
    return nodes_.at(std::size_t(node))->lock_errors;
}

bool SimDud::alarm_flag(int node) const {
    std::lock_guard lk(mu_);
    return nodes_.at(std::size_t(node))->alarm;
}

void SimDud::set_verbose_enable(int node, std::uint32_t enable) {
    std::lock_guard lk(mu_);
    nodes_.at(std::size_t(node))->vctl.enable = enable;
}

// The offset wraps at 256: 0x100 reads byte 0.
std::uint8_t SimDud::config_byte(int node, std::uint32_t offset) const {
    std::lock_guard lk(mu_);
    return nodes_.at(std::size_t(node))->cfg[offset & 0xFF];
}

void SimDud::fail_opens(int node, int count) {
    std::lock_guard lk(mu_);
    nodes_.at(std::size_t(node))->open_failures = count;
}

bool SimDud::ram_lock_held(int node) const {
    std::lock_guard lk(mu_);
    return nodes_.at(std::size_t(node))->ram_held;
}

void SimDud::fail_dev_info(int node, bool on) { set_switch(node, &Node::dev_info_fails, on); }
void SimDud::fail_ram_lock(int node, bool on) { set_switch(node, &Node::ram_lock_fails, on); }
void SimDud::fail_registers(int node, bool on) { set_switch(node, &Node::registers_fail, on); }

// The old entry is erased first, so switching on twice leaves one entry and switching off once is
// enough.
void SimDud::fail_buffer_write_at(int node, std::uint32_t addr, bool on) {
    std::lock_guard lk(mu_);
    auto& v = nodes_.at(std::size_t(node))->failing_writes;
    std::erase(v, addr & 0x3FFFFFFF);
    if (on) v.push_back(addr & 0x3FFFFFFF);
}

void SimDud::fail_register(int node, std::uint32_t offset, bool on) {
    std::lock_guard lk(mu_);
    auto& v = nodes_.at(std::size_t(node))->failing_registers;
    std::erase(v, offset);
    if (on) v.push_back(offset);
}
void SimDud::fail_dma_alloc(int node, bool on) { set_switch(node, &Node::dma_alloc_fails, on); }
void SimDud::fail_sync(int node, bool on) { set_switch(node, &Node::sync_fails, on); }

// The member pointer selects the flag, so one locked setter serves all boolean fault switches.
void SimDud::set_switch(int node, bool Node::*sw, bool on) {
    std::lock_guard lk(mu_);
    nodes_.at(std::size_t(node)).get()->*sw = on;
}

// A count of 0 fails the very next buffer request.
void SimDud::fail_buffer_after(int node, int count) {
    std::lock_guard lk(mu_);
    nodes_.at(std::size_t(node))->buffer_budget = count;
}

}  // namespace r582::plat::sim
