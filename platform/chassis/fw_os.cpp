// Operating-system services of the stand-in: tasks as named threads, ticks
// on the shared scaled clock, recursive mutex semaphores and the console.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/fw_state.h"
#include "platform/common/clock.h"
#include "platform/common/thread.h"

namespace r582::chassis {
namespace {

constexpr int kTicksPerSecond = 100;

struct Task {
    TaskRecord rec;
    FUNCPTR entry;
    pthread_t thread{};
    std::atomic<bool> done{false};
    bool joined = false;  // under g_task_mu
};

// A task is owned by the list and by its own thread, so the stand-in can
// forget a task that is still running.
std::mutex g_task_mu;
std::vector<std::shared_ptr<Task>> g_tasks;

void* task_main(void* p) {
    std::unique_ptr<std::shared_ptr<Task>> own(static_cast<std::shared_ptr<Task>*>(p));
    Task& t = **own;
    const long* a = t.rec.args;
    t.entry(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    t.done = true;
    return nullptr;
}

std::mutex g_con_mu;
std::string g_console;
bool g_echo = false;

}  // namespace

std::vector<TaskRecord> task_records() {
    std::lock_guard lk(g_task_mu);
    std::vector<TaskRecord> out;
    for (auto& t : g_tasks) out.push_back(t->rec);
    return out;
}

void join_finished_tasks(int ms) {
    std::int64_t end = plat::now_ms() + ms;
    std::vector<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lk(g_task_mu);
        tasks = g_tasks;
    }
    // Waits without the lock: a task may spawn others meanwhile.
    for (auto& t : tasks) {
        while (!t->done && plat::now_ms() < end) plat::sleep_ms(1);
        std::lock_guard lk(g_task_mu);
        if (t->done && !t->joined) {
            pthread_join(t->thread, nullptr);
            t->joined = true;
        }
    }
}

void forget_tasks() {
    join_finished_tasks(0);
    std::lock_guard lk(g_task_mu);
    for (auto& t : g_tasks)
        if (!t->joined) pthread_detach(t->thread);  // still running: it ends on its own
    g_tasks.clear();
}

std::string console_text() {
    std::lock_guard lk(g_con_mu);
    return g_console;
}

std::string console_take() {
    std::lock_guard lk(g_con_mu);
    std::string s;
    s.swap(g_console);
    return s;
}

void set_console_echo(bool on) {
    std::lock_guard lk(g_con_mu);
    g_echo = on;
}

void console_write(const char* data, std::size_t n) {
    std::lock_guard lk(g_con_mu);
    g_console.append(data, n);
    if (g_echo) std::fwrite(data, 1, n, stdout);
}

void forget_console() { console_take(); }

}  // namespace r582::chassis

using namespace r582;

struct fw_semaphore {
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id owner;
    int depth = 0;
};

extern "C" {

int taskSpawn(const char* name, int priority, int options, int stack_size, FUNCPTR entry, long a1,
              long a2, long a3, long a4, long a5, long a6, long a7, long a8, long a9, long a10) {
    if (!entry) return ERROR;
    auto t = std::make_shared<chassis::Task>();
    t->rec = {name ? name : "", priority, options, stack_size, {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10}};
    t->entry = entry;
    std::lock_guard lk(chassis::g_task_mu);
    // The firmware's priorities are its own; threads run at the default policy.
    plat::ThreadSpec spec{t->rec.name.c_str(), -1, std::size_t(stack_size) < 65536 ? 65536 : std::size_t(stack_size)};
    auto* arg = new std::shared_ptr<chassis::Task>(t);
    if (plat::thread_create(&t->thread, spec, chassis::task_main, arg) != 0) {
        delete arg;
        return ERROR;
    }
    chassis::g_tasks.push_back(std::move(t));
    return int(chassis::g_tasks.size());
}

STATUS taskDelay(int ticks) {
    if (ticks > 0) plat::sleep_ms(std::int64_t(ticks) * 1000 / chassis::kTicksPerSecond);
    else std::this_thread::yield();
    return OK;
}

int sysClkRateGet() { return chassis::kTicksPerSecond; }

SEM_ID semMCreate(int) { return new (std::nothrow) fw_semaphore; }

STATUS semTake(SEM_ID s, int timeout) {
    if (!s) return ERROR;
    auto me = std::this_thread::get_id();
    std::unique_lock lk(s->mu);
    if (s->depth > 0 && s->owner == me) {
        ++s->depth;
        return OK;
    }
    auto free_now = [&] { return s->depth == 0; };
    if (timeout == WAIT_FOREVER) {
        s->cv.wait(lk, free_now);
    } else {
        timespec d = plat::real_deadline_after(std::int64_t(timeout) * 1000000000 / chassis::kTicksPerSecond);
        auto tp = std::chrono::steady_clock::time_point(std::chrono::seconds(d.tv_sec) +
                                                        std::chrono::nanoseconds(d.tv_nsec));
        if (!s->cv.wait_until(lk, tp, free_now)) return ERROR;
    }
    s->owner = me;
    s->depth = 1;
    return OK;
}

STATUS semGive(SEM_ID s) {
    if (!s) return ERROR;
    std::lock_guard lk(s->mu);
    if (s->depth == 0 || s->owner != std::this_thread::get_id()) return ERROR;
    if (--s->depth == 0) {
        s->owner = {};
        s->cv.notify_one();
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
    return std::uint32_t(plat::now_ms() * chassis::kTicksPerSecond / 1000);
}

std::uint32_t get_inc_of_time(std::uint32_t since) { return OSTimeGet() - since; }

}  // extern "C"
