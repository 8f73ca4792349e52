/*
 * Simulates the card's register window in a shared memory block, with a process-shared lock around
 * bus accesses. An access through the backend is checked against the mapped size, then goes to
 * read() or write(), which count it, reject bad offsets, apply faults and then use a hook or the
 * stored value. Hooks live in each process's own object, so a process that attaches has to install
 * them again, whereas values, faults, counters and trace are common to all of them.
 */
#include "platform/fpga/fpga_model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/common/clock.h"

namespace r582::plat {
namespace {

constexpr std::uint32_t kMagic = 0x52354650;  // set last, once the block is usable
constexpr std::uint32_t kRegVersion = 0x000;
constexpr std::uint32_t kRegReset = 0x002;
constexpr std::uint32_t kRegMemError = 0x01A;
constexpr std::uint32_t kRegReady = 0x01C;
constexpr std::uint32_t kRegLiveness = 0x060;
constexpr int kModelFd = 0x7F00;  // what "opening" the model yields

// The last register starts at 4094. Offset 4095 therefore counts as outside the window, not as
// odd.
bool in_window(std::uint32_t off) { return off <= kFpgaWindowBytes - 2; }

}  // namespace

FpgaModel::Lock::Lock(pthread_mutex_t* m) : m_(m) {
    // The mutex is robust: if a process dies holding it, the next locker gets EOWNERDEAD and owns
    // the lock. Without the consistent call, the mutex would become unusable for everyone after
    // the next unlock.
    if (pthread_mutex_lock(m_) == EOWNERDEAD) pthread_mutex_consistent(m_);
}
FpgaModel::Lock::~Lock() { pthread_mutex_unlock(m_); }

std::unique_ptr<FpgaModel> FpgaModel::create() {
    std::size_t sz = sizeof(FpgaModelState);
    void* p = mmap(nullptr, sz, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return std::unique_ptr<FpgaModel>(new FpgaModel(static_cast<FpgaModelState*>(p), sz, true));
}

// A creator truncates and sizes the file, then initialises the block. An attaching process changes
// nothing and gets nullptr if the file is too short or its magic is not set.
std::unique_ptr<FpgaModel> FpgaModel::open_shared(const std::string& file, bool create) {
    std::size_t sz = sizeof(FpgaModelState);
    int fd = ::open(file.c_str(), create ? (O_RDWR | O_CREAT | O_TRUNC) : O_RDWR, 0600);
    if (fd < 0) return nullptr;
    if (create && ftruncate(fd, off_t(sz)) != 0) {
        ::close(fd);
        return nullptr;
    }
    if (!create) {
        off_t end = lseek(fd, 0, SEEK_END);
        // Touching mapped pages beyond the end of a short file would raise SIGBUS, so the size is
        // checked before mapping.
        if (end < off_t(sz)) {
            ::close(fd);
            return nullptr;
        }
    }
    void* p = mmap(nullptr, sz, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    auto* st = static_cast<FpgaModelState*>(p);
    // This acquire load pairs with the release store in init_state(): whoever sees the magic also
    // sees the initialised mutex and registers.
    if (!create && __atomic_load_n(&st->magic, __ATOMIC_ACQUIRE) != kMagic) {
        munmap(p, sz);
        return nullptr;
    }
    return std::unique_ptr<FpgaModel>(new FpgaModel(st, sz, create));
}

FpgaModel::FpgaModel(FpgaModelState* st, std::size_t map_size, bool init) : st_(st), map_size_(map_size) {
    if (init) init_state();
}

FpgaModel::~FpgaModel() { munmap(st_, map_size_); }

void FpgaModel::init_state() {
    std::memset(static_cast<void*>(st_), 0, sizeof(FpgaModelState));
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    // Recursive because hooks run with the lock held and may call methods that take it again.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&st_->mu, &a);
    pthread_mutexattr_destroy(&a);
    st_->fail_value = 0xFFFF;
    st_->card.ready_after_polls = 0;
    // Has to stay the last step, since an attaching process takes the magic as proof that the
    // mutex can be used.
    __atomic_store_n(&st_->magic, kMagic, __ATOMIC_RELEASE);
}

void FpgaModel::trace_add(FpgaAccess kind, std::uint32_t off, std::uint16_t value) {
    std::uint64_t n = st_->trace_total++;
    // The total also picks the ring slot. With 131072 entries, access 131072 lands in slot 0 and
    // overwrites the oldest entry.
    st_->trace[n % kFpgaTraceEntries] = {std::uint32_t(n), std::uint16_t(off), value, kind, now_ns()};
}

std::uint16_t FpgaModel::read(std::uint32_t off) {
    Lock lk(&st_->mu);
    ++st_->reads;
    if (!in_window(off)) {
        ++st_->out_of_window;
        return 0xFFFF;
    }
    if (off & 1) {
        ++st_->odd_offset;
        return 0xFFFF;
    }
    FpgaRegState& r = st_->regs[off / 2];
    std::uint16_t v;
    // Order of precedence: a pending read failure, then a stuck value, then the hook, then
    // storage. A failed or stuck read doesn't run the hook, so counts kept by hooks, such as the
    // ready polls, don't advance.
    if (r.fail_reads) {
        --r.fail_reads;
        ++st_->failed_reads;
        v = st_->fail_value;
    } else if (r.flags & kRegStuck) {
        v = r.stuck_value;
    } else if (read_hooks_[off / 2]) {
        v = read_hooks_[off / 2](*this, off);
    } else {
        v = r.value;
    }
    if (st_->trace_reads) trace_add(FpgaAccess::read, off, v);
    return v;
}

void FpgaModel::write(std::uint32_t off, std::uint16_t value) {
    Lock lk(&st_->mu);
    ++st_->writes;
    if (!in_window(off)) {
        ++st_->out_of_window;
        return;
    }
    if (off & 1) {
        ++st_->odd_offset;
        return;
    }
    // Traced before the flags are checked, so writes to read-only or stuck registers still show
    // up. Writes at bad offsets have already returned and are only counted.
    trace_add(FpgaAccess::write, off, value);
    FpgaRegState& r = st_->regs[off / 2];
    if (r.flags & (kRegReadOnly | kRegStuck)) return;
    if (write_hooks_[off / 2]) {
        write_hooks_[off / 2](*this, off, value);
    } else {
        r.value = value;
    }
}

// An odd offset reaches the register that contains it: 0x003 gives the value of 0x002.
std::uint16_t FpgaModel::peek(std::uint32_t off) const {
    return in_window(off) ? st_->regs[off / 2].value : 0xFFFF;
}

void FpgaModel::poke(std::uint32_t off, std::uint16_t value) {
    if (in_window(off)) st_->regs[off / 2].value = value;
}

void FpgaModel::define(std::uint32_t off, std::uint16_t reset, std::uint8_t flags) {
    if (!in_window(off)) return;
    Lock lk(&st_->mu);
    FpgaRegState& r = st_->regs[off / 2];
    r.reset = reset;
    r.value = reset;
    // The stuck flag is kept from before and ignored in the argument, so defining a register
    // neither sets nor clears that fault. Old flags 2 with a new read-only 1 give 3.
    r.flags = std::uint8_t((r.flags & kRegStuck) | (flags & ~kRegStuck));
}

// Passing an empty function removes the hook, and reads return the stored value again.
void FpgaModel::set_read_hook(std::uint32_t off, ReadHook fn) {
    if (!in_window(off)) return;
    Lock lk(&st_->mu);
    read_hooks_[off / 2] = std::move(fn);
}

void FpgaModel::set_write_hook(std::uint32_t off, WriteHook fn) {
    if (!in_window(off)) return;
    Lock lk(&st_->mu);
    write_hooks_[off / 2] = std::move(fn);
}

// Writes the values directly, without hooks or trace; the card settings and poll counts are
// untouched.
void FpgaModel::reset_registers() {
    Lock lk(&st_->mu);
    for (auto& r : st_->regs) r.value = r.reset;
}

void FpgaModel::set_stuck(std::uint32_t off, std::uint16_t value) {
    if (!in_window(off)) return;
    Lock lk(&st_->mu);
    st_->regs[off / 2].flags |= kRegStuck;
    st_->regs[off / 2].stuck_value = value;
}

// The stored value was kept while the register was stuck, so reads without a hook return it again.
void FpgaModel::clear_stuck(std::uint32_t off) {
    if (!in_window(off)) return;
    Lock lk(&st_->mu);
    st_->regs[off / 2].flags &= std::uint8_t(~kRegStuck);
}

void FpgaModel::fail_reads(std::uint32_t off, std::uint32_t count, std::uint16_t value) {
    if (!in_window(off)) return;
    Lock lk(&st_->mu);
    st_->regs[off / 2].fail_reads = count;
    // One value serves all registers, so the latest call also decides what failures still pending
    // elsewhere return.
    st_->fail_value = value;
}

void FpgaModel::set_fail_open(bool on) {
    Lock lk(&st_->mu);
    st_->fail_open = on;
}

void FpgaModel::set_fail_map(bool on) {
    Lock lk(&st_->mu);
    st_->fail_map = on;
}

void FpgaModel::set_trace_reads(bool on) {
    Lock lk(&st_->mu);
    st_->trace_reads = on;
}

void FpgaModel::clear_trace() {
    Lock lk(&st_->mu);
    st_->trace_total = 0;
}

std::vector<FpgaTraceEntry> FpgaModel::trace() {
    Lock lk(&st_->mu);
    std::uint64_t n = st_->trace_total;
    // After 131075 accesses the oldest one left is number 3; starting there and wrapping by the
    // ring size gives oldest first.
    std::uint64_t first = n > kFpgaTraceEntries ? n - kFpgaTraceEntries : 0;
    std::vector<FpgaTraceEntry> out;
    out.reserve(std::size_t(n - first));
    for (std::uint64_t i = first; i < n; ++i) out.push_back(st_->trace[i % kFpgaTraceEntries]);
    return out;
}

std::uint64_t FpgaModel::trace_total() {
    Lock lk(&st_->mu);
    return st_->trace_total;
}
std::uint64_t FpgaModel::reads() {
    Lock lk(&st_->mu);
    return st_->reads;
}
std::uint64_t FpgaModel::writes() {
    Lock lk(&st_->mu);
    return st_->writes;
}
std::uint64_t FpgaModel::out_of_window() {
    Lock lk(&st_->mu);
    return st_->out_of_window;
}
std::uint64_t FpgaModel::odd_offset() {
    Lock lk(&st_->mu);
    return st_->odd_offset;
}

// --- card start-up registers ---------------------------------------------------

void FpgaModel::install_card_behaviour() {
    {
        Lock lk(&st_->mu);
        // Read-only stops bus writes to these three; their read hooks answer from the card
        // settings, not from the stored value.
        st_->regs[kRegVersion / 2].flags |= kRegReadOnly;
        st_->regs[kRegMemError / 2].flags |= kRegReadOnly;
        st_->regs[kRegReady / 2].flags |= kRegReadOnly;
    }
    set_read_hook(kRegVersion, [](FpgaModel& m, std::uint32_t) { return m.st_->card.version; });
    set_read_hook(kRegMemError, [](FpgaModel& m, std::uint32_t) { return m.st_->card.mem_error; });
    set_write_hook(kRegReset, [](FpgaModel& m, std::uint32_t off, std::uint16_t v) {
        m.poke(off, v);
        // Writing 0 asserts reset and restarts the ready count; writing 1 only stores the value.
        if (v != 1) {
            ++m.st_->card.reset_asserts;
            m.st_->card.ready_polls = 0;
        }
    });
    set_read_hook(kRegReady, [](FpgaModel& m, std::uint32_t) -> std::uint16_t {
        FpgaCardConfig& c = m.st_->card;
        // Counts this poll first. With ready_after_polls at 2, polls 1 and 2 read 0 and poll 3
        // reads 1; with 0, the first poll already reads 1.
        std::uint32_t poll = ++c.ready_polls;
        if (c.ready_after_polls < 0) return 0;
        return poll > std::uint32_t(c.ready_after_polls) ? 1 : 0;
    });
    set_read_hook(kRegLiveness, [](FpgaModel& m, std::uint32_t off) -> std::uint16_t {
        FpgaCardConfig& c = m.st_->card;
        // Stuck wins over bad reads and doesn't use them up.
        if (c.liveness_stuck) return c.liveness_stuck_value;
        std::uint16_t v = m.peek(off);
        if (c.liveness_bad) {
            --c.liveness_bad;
            // A wrong read is the complement of the last write, so it always differs from it:
            // 0x00FF reads as 0xFF00.
            return std::uint16_t(~v);
        }
        return v;
    });
}

void FpgaModel::set_version(std::uint16_t v) {
    Lock lk(&st_->mu);
    st_->card.version = v;
}
void FpgaModel::set_ready_after(std::int32_t polls) {
    Lock lk(&st_->mu);
    st_->card.ready_after_polls = polls;
}
void FpgaModel::set_mem_error(std::uint16_t v) {
    Lock lk(&st_->mu);
    st_->card.mem_error = v;
}
void FpgaModel::set_liveness_bad(std::uint32_t reads) {
    Lock lk(&st_->mu);
    st_->card.liveness_bad = reads;
}
void FpgaModel::set_liveness_stuck(bool on, std::uint16_t value) {
    Lock lk(&st_->mu);
    st_->card.liveness_stuck = on;
    st_->card.liveness_stuck_value = value;
}
FpgaCardConfig FpgaModel::card() {
    Lock lk(&st_->mu);
    return st_->card;
}

// --- backend -------------------------------------------------------------------

int FpgaModel::Backend::open_device(const char*) {
    Lock lk(&m_.st_->mu);
    // Any non-negative number would do, as the model never uses it as a real descriptor;
    // close_device() therefore does nothing.
    return m_.st_->fail_open ? -1 : kModelFd;
}

void* FpgaModel::Backend::map_window(int, std::size_t size) {
    Lock lk(&m_.st_->mu);
    // A window smaller than the model's is accepted; read16() and write16() then enforce its size.
    if (m_.st_->fail_map || size > kFpgaWindowBytes) return nullptr;
    return &m_;  // a token; every access comes back here
}

void FpgaModel::Backend::unmap_window(void*, std::size_t) {}
void FpgaModel::Backend::close_device(int) {}

std::uint16_t FpgaModel::Backend::read16(void*, std::size_t size, std::uint32_t off) {
    // Checks the caller's window, which may be smaller than the model's. A rejected access is
    // counted here because it never reaches read().
    if (std::size_t(off) + 2 > size) {
        Lock lk(&m_.st_->mu);
        ++m_.st_->reads;
        ++m_.st_->out_of_window;
        return 0xFFFF;
    }
    return m_.read(off);
}

void FpgaModel::Backend::write16(void*, std::size_t size, std::uint32_t off, std::uint16_t value) {
    if (std::size_t(off) + 2 > size) {
        Lock lk(&m_.st_->mu);
        ++m_.st_->writes;
        ++m_.st_->out_of_window;
        return;
    }
    m_.write(off, value);
}

}  // namespace r582::plat
