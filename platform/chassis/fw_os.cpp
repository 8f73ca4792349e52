// Operating-system services of the stand-in: tasks as named threads, ticks
// on the shared scaled clock, recursive mutex semaphores and the console.
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/fw_state.h"
#include "platform/common/clock.h"

namespace r582::chassis {

// Seconds added to the clock's wall time (locked: the chassis has no
// 64-bit atomics).
std::mutex g_utc_mu;
std::int64_t g_utc_offset = 0;

std::int64_t utc_offset() {
    std::lock_guard lk(g_utc_mu);
    return g_utc_offset;
}
void set_utc_time(std::int64_t seconds) {
    std::lock_guard lk(g_utc_mu);
    g_utc_offset = seconds - plat::wall_time_s();
}
void forget_utc() {
    std::lock_guard lk(g_utc_mu);
    g_utc_offset = 0;
}

namespace {

constexpr int kTicksPerSecond = 100;
constexpr std::size_t kMinStack = 64 * 1024;
constexpr unsigned char kStackPaint = 0x5A;

// A task's stack is ours: painted before the task starts, so the deepest
// point it reached can be read back. It is never unmapped: a forgotten task
// may still run on it, and a thread's stack outlives its last statement.
struct Stack {
    unsigned char* base = nullptr;  // lowest address
    std::size_t size = 0;
};

struct Task {
    TaskRecord rec;
    FUNCPTR entry;
    pthread_t thread{};
    Stack stack;
    std::atomic<std::uintptr_t> entry_frame{0};  // frame address of the entry call
    std::atomic<bool> done{false};
    // What a watchdog reads of a running task: since when it waits for a
    // semaphore with no time-out (-1: it does not) and how long its ended
    // waits took, when a service last returned to it, and its
    // parameter-file saves (locked: the chassis has no 64-bit atomics).
    std::mutex progress_mu;
    std::int64_t blocked_since_ms = -1;
    std::int64_t blocked_ms = 0;
    std::int64_t last_return_ms = 0;
    std::uint64_t saves = 0;
    std::int64_t last_save_ms = -1;
    void set_blocked(std::int64_t since) {
        std::lock_guard lk(progress_mu);
        if (since < 0 && blocked_since_ms >= 0) blocked_ms += plat::now_ms() - blocked_since_ms;
        blocked_since_ms = since;
    }
    void returned() {
        std::lock_guard lk(progress_mu);
        last_return_ms = plat::now_ms();
    }
    std::atomic<bool> overuse_noted{false};
    std::atomic<bool> resting{false};  // in a delay or a semaphore wait
};

// The task the calling thread runs (null for threads of the stand-in's user).
thread_local Task* tl_task = nullptr;

// Reads a stack another thread may be using: only paint bytes are looked
// for, and the answer is a bound, so the unsynchronised read is harmless.
__attribute__((no_sanitize("address", "thread"))) std::size_t deepest_use(const Task& t) {
    std::uintptr_t top = t.entry_frame.load();
    if (!top) return 0;
    const volatile unsigned char* p = t.stack.base;
    std::size_t i = 0;
    while (i < t.stack.size && p[i] == kStackPaint) ++i;
    std::uintptr_t low = std::uintptr_t(t.stack.base) + i;
    return top > low ? top - low : 0;
}

// A task is owned by the list and by its own thread, so the stand-in can
// forget a task that is still running.
std::mutex g_task_mu;
std::vector<std::shared_ptr<Task>> g_tasks;

// Tasks that used more stack than they asked for, by name (never destroyed:
// tasks still run while the process ends).
struct Overuse {
    std::mutex mu;
    std::vector<std::string> lines;
};
Overuse& overuse() {
    static Overuse* o = new Overuse;
    return *o;
}

// Notes and prints a task's overuse once.
void check_stack(Task& t) {
    std::size_t used = deepest_use(t);
    if (used <= std::size_t(t.rec.stack_size) || t.overuse_noted.exchange(true)) return;
    char line[160];
    std::snprintf(line, sizeof line, "stand-in: task %s used %zu bytes of stack, it asked for %d", t.rec.name.c_str(),
                  used, t.rec.stack_size);
    Overuse& o = overuse();
    std::lock_guard lk(o.mu);
    o.lines.emplace_back(line);
    std::fprintf(stderr, "%s\n", line);
}

// With R582_STACK_LIMITS set (the chassis's own build under its emulator),
// a process whose tasks overran the stacks they asked for fails: on the
// controller that overwrites memory.
void stack_limits_at_exit() {
    if (!std::getenv("R582_STACK_LIMITS")) return;
    {
        std::unique_lock lk(g_task_mu, std::try_to_lock);
        if (lk.owns_lock())
            for (auto& t : g_tasks) check_stack(*t);
    }
    Overuse& o = overuse();
    std::unique_lock lk(o.mu, std::try_to_lock);
    if (!lk.owns_lock() || o.lines.empty()) return;
    std::fprintf(stderr, "stand-in: %zu task(s) overran their stacks\n", o.lines.size());
    std::fflush(stderr);
    std::_Exit(1);
}

// Tasks never end, as on the controller, so they still run while the
// process ends and its statics go. At exit each task parks at its next delay
// or semaphore take, and the exit waits a moment until every task is parked
// or resting, so no task runs in a service whose state is being destroyed.
std::atomic<bool> g_ending{false};

void park_if_ending() {
    if (!tl_task || !g_ending.load()) return;
    tl_task->resting = true;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A task that rests while it waits; parked if the process ends meanwhile.
struct Rest {
    Rest() {
        park_if_ending();
        if (tl_task) tl_task->resting = true;
    }
    ~Rest() {
        if (tl_task) tl_task->resting = false;
        park_if_ending();
    }
    Rest(const Rest&) = delete;
    Rest& operator=(const Rest&) = delete;
};

void park_tasks_at_exit() {
    g_ending = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        bool busy = false;
        {
            std::unique_lock lk(g_task_mu, std::try_to_lock);
            if (!lk.owns_lock()) return;
            for (auto& t : g_tasks) busy |= t.get() != tl_task && !t->done && !t->resting;
        }
        if (!busy || std::chrono::steady_clock::now() >= end) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void* task_main(void* p) {
    std::unique_ptr<std::shared_ptr<Task>> own(static_cast<std::shared_ptr<Task>*>(p));
    Task& t = **own;
    const long* a = t.rec.args;
    t.entry_frame = std::uintptr_t(__builtin_frame_address(0));
    t.returned();
    tl_task = &t;
    t.entry(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    check_stack(t);
    t.done = true;
    return nullptr;
}

// The firmware clock: ticks of the scaled clock from a settable origin, so
// a test can start it just below its 32-bit wrap; held, it moves only when
// a test advances it.
std::mutex g_time_mu;
std::uint32_t g_time_base = 0;      // ticks at g_time_origin_ms
std::int64_t g_time_origin_ms = 0;  // virtual ms
bool g_time_held = false;

std::int64_t ticks_of(std::int64_t ms) { return ms * kTicksPerSecond / 1000; }

// The real time a wait of `ticks` of the scaled clock ends at.
std::chrono::steady_clock::time_point deadline_in(int ticks) {
    timespec d = plat::real_deadline_after(std::int64_t(ticks) * 1000000000 / kTicksPerSecond);
    return std::chrono::steady_clock::time_point(std::chrono::seconds(d.tv_sec) + std::chrono::nanoseconds(d.tv_nsec));
}

std::uint32_t os_time_locked() {
    if (g_time_held) return g_time_base;
    return g_time_base + std::uint32_t(ticks_of(plat::now_ms()) - ticks_of(g_time_origin_ms));
}

// Detached tasks may still print while the process exits, so the console
// is never destroyed.
struct Console {
    std::mutex mu;
    std::string text;
    bool echo = false;
    std::mutex obs_mu;
    ConsoleObserver observer;
};
Console& con() {
    static Console* c = new Console;
    return *c;
}

// Every task delays, often: the lock is taken only while a test observes.
std::mutex g_delay_obs_mu;
std::function<void(int)> g_delay_obs;
std::atomic<bool> g_delay_observed{false};

}  // namespace

std::vector<TaskRecord> task_records() {
    std::lock_guard lk(g_task_mu);
    std::vector<TaskRecord> out;
    for (auto& t : g_tasks) out.push_back(t->rec);
    return out;
}

std::vector<TaskStack> task_stacks() {
    std::lock_guard lk(g_task_mu);
    std::vector<TaskStack> out;
    for (auto& t : g_tasks) out.push_back({t->rec.name, t->rec.stack_size, deepest_use(*t), !t->done});
    return out;
}

std::vector<std::string> take_stack_overuse() {
    Overuse& o = overuse();
    std::lock_guard lk(o.mu);
    return std::exchange(o.lines, {});
}

int report_task_stacks() {
    int over = 0;
    for (const TaskStack& s : task_stacks()) {
        if (s.used <= std::size_t(s.asked)) continue;
        ++over;
        std::fprintf(stderr, "stand-in: task %s used %zu bytes of stack, it asked for %d\n", s.name.c_str(), s.used,
                     s.asked);
    }
    return over;
}

std::vector<TaskProgress> task_progress() {
    std::lock_guard lk(g_task_mu);
    std::vector<TaskProgress> out;
    for (auto& t : g_tasks) {
        std::lock_guard pk(t->progress_mu);
        out.push_back({t->rec.name, !t->done, t->blocked_since_ms, t->last_return_ms, t->saves, t->last_save_ms,
                       t->blocked_ms + (t->blocked_since_ms >= 0 ? plat::now_ms() - t->blocked_since_ms : 0)});
    }
    return out;
}

void note_task_save() {
    if (!tl_task) return;
    std::lock_guard lk(tl_task->progress_mu);
    ++tl_task->saves;
    tl_task->last_save_ms = plat::now_ms();
}

void note_task_return() {
    if (tl_task) tl_task->returned();
}

void task_wait(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& ready, int ticks) {
    {
        // The lock is given back before a park: nobody else waits behind it.
        Rest rest;
        std::unique_lock lk(mu);
        cv.wait_until(lk, deadline_in(ticks), ready);
    }
    note_task_return();
}

void join_finished_tasks(int ms) {
    std::int64_t end = plat::now_ms() + ms;
    std::vector<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lk(g_task_mu);
        tasks = g_tasks;
    }
    // Waits without the lock: a task may spawn others meanwhile.
    for (auto& t : tasks)
        while (!t->done && plat::now_ms() < end) plat::sleep_ms(1);
}

void forget_tasks() {
    std::lock_guard lk(g_task_mu);
    for (auto& t : g_tasks) check_stack(*t);
    g_tasks.clear();  // a task still running ends on its own
}

void set_os_time(std::uint32_t ticks) {
    std::lock_guard lk(g_time_mu);
    g_time_base = ticks;
    g_time_origin_ms = plat::now_ms();
}

void hold_os_time(bool held) {
    std::lock_guard lk(g_time_mu);
    g_time_base = os_time_locked();
    g_time_origin_ms = plat::now_ms();
    g_time_held = held;
}

void advance_os_time(std::uint32_t ticks) {
    std::lock_guard lk(g_time_mu);
    g_time_base = os_time_locked() + ticks;
    g_time_origin_ms = plat::now_ms();
}

std::string console_text() {
    std::lock_guard lk(con().mu);
    return con().text;
}

std::string console_take() {
    std::lock_guard lk(con().mu);
    std::string s;
    s.swap(con().text);
    return s;
}

void set_console_echo(bool on) {
    std::lock_guard lk(con().mu);
    con().echo = on;
}

void set_console_observer(ConsoleObserver fn) {
    std::lock_guard lk(con().obs_mu);
    con().observer = std::move(fn);
}

void console_write(const char* data, std::size_t n) {
    {
        std::lock_guard lk(con().mu);
        con().text.append(data, n);
        if (con().echo) std::fwrite(data, 1, n, stdout);
    }
    std::lock_guard lk(con().obs_mu);
    if (con().observer) con().observer(tl_task ? tl_task->rec.name : std::string(), std::string_view(data, n));
}

void forget_console() {
    set_console_observer(nullptr);
    console_take();
}

void set_delay_observer(std::function<void(int)> fn) {
    std::lock_guard lk(g_delay_obs_mu);
    g_delay_obs = std::move(fn);
    g_delay_observed = bool(g_delay_obs);
}

void forget_time() {
    hold_os_time(false);
    set_delay_observer(nullptr);
}

}  // namespace r582::chassis

using namespace r582;

// A mutual-exclusion semaphore as the controller's: taken again by its owner
// without blocking, and handed to its waiters in the order they came, so a
// task that takes it in a loop cannot starve the others.
struct fw_semaphore {
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id owner;
    pthread_t owner_thread{};  // for its name in a stall report
    int depth = 0;
    std::uint64_t next_ticket = 0;
    std::deque<std::uint64_t> waiting;
};

namespace r582::chassis {

std::string semaphore_owner(SEM_ID s) {
    if (!s) return "";
    pthread_t t;
    {
        std::lock_guard lk(s->mu);
        if (s->depth == 0) return "";
        t = s->owner_thread;
    }
    char name[32] = "?";
    pthread_getname_np(t, name, sizeof name);
    return name;
}

}  // namespace r582::chassis

extern "C" {

int taskSpawn(const char* name, int priority, int options, int stack_size, FUNCPTR entry, long a1,
              long a2, long a3, long a4, long a5, long a6, long a7, long a8, long a9, long a10) {
    if (!entry) return ERROR;
    // Registered after the stand-in's statics exist, so these run before
    // they are destroyed: first the tasks park, then the stacks are checked.
    static const bool at_exit =
        std::atexit(chassis::stack_limits_at_exit) == 0 && std::atexit(chassis::park_tasks_at_exit) == 0;
    (void)at_exit;
    auto t = std::make_shared<chassis::Task>();
    t->rec = {name ? name : "", priority, options, stack_size, {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10}};
    t->entry = entry;
    // The firmware's priorities are its own; threads run at the default
    // policy, on a painted stack of at least kMinStack. A runtime that keeps
    // more thread-local state in the stack (the thread sanitizer) refuses a
    // small one: then the stack grows and the spawn is tried once more.
    std::size_t size = std::size_t(stack_size) < chassis::kMinStack ? chassis::kMinStack : std::size_t(stack_size);
    size = (size + 4095) & ~std::size_t(4095);
    std::lock_guard lk(chassis::g_task_mu);
    auto* arg = new std::shared_ptr<chassis::Task>(t);
    int rc = EINVAL;
    for (int attempt = 0; attempt < 2 && rc == EINVAL; ++attempt, size = std::max<std::size_t>(size, 1u << 21)) {
        void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mem == MAP_FAILED) break;
        std::memset(mem, chassis::kStackPaint, size);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, mem, size);
        // Tasks are never joined, as on the controller.
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        t->stack.base = static_cast<unsigned char*>(mem);
        t->stack.size = size;
        rc = pthread_create(&t->thread, &attr, chassis::task_main, arg);
        pthread_attr_destroy(&attr);
        if (rc != 0) munmap(mem, size);  // never ran on it
    }
    if (rc != 0) {
        delete arg;
        return ERROR;
    }
    pthread_setname_np(t->thread, t->rec.name.substr(0, 15).c_str());
    chassis::g_tasks.push_back(std::move(t));
    return int(chassis::g_tasks.size());
}

STATUS taskDelay(int ticks) {
    if (chassis::g_delay_observed.load()) {
        std::lock_guard lk(chassis::g_delay_obs_mu);
        if (chassis::g_delay_obs) chassis::g_delay_obs(ticks);
    }
    {
        chassis::Rest rest;
        if (ticks > 0) plat::sleep_ms(std::int64_t(ticks) * 1000 / chassis::kTicksPerSecond);
        else std::this_thread::yield();
    }
    chassis::note_task_return();
    return OK;
}

int sysClkRateGet() { return chassis::kTicksPerSecond; }

SEM_ID semMCreate(int) { return new (std::nothrow) fw_semaphore; }

STATUS semTake(SEM_ID s, int timeout) {
    if (!s) return ERROR;
    chassis::Rest rest;
    auto me = std::this_thread::get_id();
    std::unique_lock lk(s->mu);
    if (s->depth > 0 && s->owner == me) {
        ++s->depth;
        return OK;
    }
    std::uint64_t ticket = s->next_ticket++;
    s->waiting.push_back(ticket);
    auto my_turn = [&] { return s->depth == 0 && s->waiting.front() == ticket; };
    if (timeout == WAIT_FOREVER) {
        if (chassis::tl_task && !my_turn()) chassis::tl_task->set_blocked(plat::now_ms());
        s->cv.wait(lk, my_turn);
        if (chassis::tl_task) chassis::tl_task->set_blocked(-1);
    } else {
        if (!s->cv.wait_until(lk, chassis::deadline_in(timeout), my_turn)) {
            s->waiting.erase(std::find(s->waiting.begin(), s->waiting.end(), ticket));
            s->cv.notify_all();
            return ERROR;
        }
    }
    s->waiting.pop_front();
    s->owner = me;
    s->owner_thread = pthread_self();
    s->depth = 1;
    chassis::note_task_return();
    return OK;
}

STATUS semGive(SEM_ID s) {
    if (!s) return ERROR;
    std::lock_guard lk(s->mu);
    if (s->depth == 0 || s->owner != std::this_thread::get_id()) return ERROR;
    if (--s->depth == 0) {
        s->owner = {};
        s->cv.notify_all();
    }
    return OK;
}

STATUS semDelete(SEM_ID s) {
    if (!s) return ERROR;
    delete s;
    return OK;
}

int bbPrintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[512];
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return n;
    }
    if (std::size_t(n) < sizeof small) {
        chassis::console_write(small, std::size_t(n));
    } else {
        std::string big(std::size_t(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, ap2);
        chassis::console_write(big.data(), std::size_t(n));
    }
    va_end(ap2);
    return n;
}

void fwAssertFail(const char* expr, const char* file, int line) {
    bbPrintf("Assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::abort();
}

std::uint32_t OSTimeGet() {
    std::lock_guard lk(chassis::g_time_mu);
    return chassis::os_time_locked();
}

std::uint32_t get_inc_of_time(std::uint32_t since) { return OSTimeGet() - since; }

std::int64_t fwUtcTime() { return plat::wall_time_s() + chassis::utc_offset(); }

}  // extern "C"
