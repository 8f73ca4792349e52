// The pattern every module follows: an object head, a parameter block
// described by a params_def table, one generic set_params/get_params/app, and
// a thread of three nested loops driven by the head's reset flags.
//
// A module object is a struct whose first member is `module_head head`, and
// which has members `params` (a struct of int32_t, first member `ctl`),
// `const params_def* tab` and `int params_nums`. The templates below take
// the registry's void* handle and cast it to that struct.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "app_r582/core/pthread_link.h"
#include "platform/common/log.h"

// Row of a parameter table; the parameter id is the row index.
struct params_def {
    int offset;  // byte offset inside the parameter block
    int type;    // PARAM_INT / PARAM_STR / PARAM_RO | change level
    int size;    // bytes (4 for integers)
    int min;
    int max;     // upper bound; maximum length for strings
};

enum : int {
    PARAM_LEVEL_START_STOP = 1,
    PARAM_LEVEL_MALLOC_FREE = 2,
    PARAM_LEVEL_REAL_TIME = 4,
    PARAM_LEVEL_MASK = 7,
    PARAM_INT = 0x10,
    PARAM_STR = 0x20,
    PARAM_RO = 0x80,
};

struct module_head {
    sem_t sem;           // start semaphore, count 0
    std::mutex mux;      // guards params, change_flg and the reset flags' writers
    // Read by the module thread without the lock.
    std::atomic<int> real_time_rst{1};
    std::atomic<int> malloc_free_rst{1};
    std::atomic<int> start_stop_rst{1};
    int change_flg = 0;  // OR of pending change levels (under mux)
    // Host addition: asks the thread to leave for good (tests, process end).
    std::atomic<bool> quit{false};
    // Notified (with mux) whenever a reset flag or quit is raised, for a
    // thread that has nothing to do until then.
    std::condition_variable changed;

    module_head() { sem_init(&sem, 0, 0); }
    ~module_head() { sem_destroy(&sem); }
    module_head(const module_head&) = delete;
    module_head& operator=(const module_head&) = delete;
};

namespace r582::core {

// What a module's generic functions log. The default logs nothing.
struct module_log_opts {
    const char* file = "module";  // shown in the log prefix
    int level = 0;                // report level of the module's source file
    // set_params / get_params
    bool log_null = false;        // "NULL POINTER\n"
    plat::LogKind null_kind = plat::LogKind::err;
    bool log_range = false;       // "param_id %d outof range,max %d\n"
    plat::LogKind range_kind = plat::LogKind::err;
    bool log_read_only = false;   // "read only"
    plat::LogKind read_only_kind = plat::LogKind::wrn;
    bool log_too_long = false;    // "input str too long(%s)"
    plat::LogKind too_long_kind = plat::LogKind::wrn;
    // Integer change text; null = integer changes are not logged.
    const char* change_int_fmt = nullptr;  // e.g. "params changed id %d value now %d old %d\n"
    bool log_str_change = false;  // "params changed id %d value now %s old %s\n"
    plat::LogKind change_kind = plat::LogKind::dbg;
    // app
    bool log_app_null = false;    // "NULL POINTER"
    const char* post_text = nullptr;  // e.g. "post start sem\n"; null = silent
    plat::LogKind post_kind = plat::LogKind::dbg;
    // "start-stop level", "malloc-free level", "real-time level "; null = silent
    const char* level_text[3] = {nullptr, nullptr, nullptr};
    plat::LogKind level_kind = plat::LogKind::dbg;
    // Called after the start semaphore is posted (modules that log with
    // their own fields).
    void (*on_post)(void* module) = nullptr;
};

inline constexpr module_log_opts kSilentModule{};

// The generic functions over an explicit parameter block.
void module_set_params(module_head* m, void* params, const params_def* tab, int params_nums,
                       int id, param_value value, const module_log_opts& o);
void module_get_params(module_head* m, const void* params, const params_def* tab,
                       int params_nums, int id, void* dst, const module_log_opts& o);
// ctl is read from offset 0 of the parameter block.
void module_app(module_head* m, const void* params, const module_log_opts& o);

// Registry-shaped adaptors: `void X_set_params(void* h, int id, param_value v)
// { r582::core::set_params<X_obj>(h, id, v, kXLog); }`.
template <class Obj>
void set_params(void* handle, int id, param_value value, const module_log_opts& o = kSilentModule) {
    auto* m = static_cast<Obj*>(handle);
    if (!m) return module_set_params(nullptr, nullptr, nullptr, 0, id, value, o);
    module_set_params(&m->head, &m->params, m->tab, m->params_nums, id, value, o);
}
template <class Obj>
void get_params(void* handle, int id, void* dst, const module_log_opts& o = kSilentModule) {
    auto* m = static_cast<Obj*>(handle);
    if (!m) return module_get_params(nullptr, nullptr, nullptr, 0, id, dst, o);
    module_get_params(&m->head, &m->params, m->tab, m->params_nums, id, dst, o);
}
template <class Obj>
void app(void* handle, const module_log_opts& o = kSilentModule) {
    auto* m = static_cast<Obj*>(handle);
    if (!m) return module_app(nullptr, nullptr, o);
    module_app(&m->head, &m->params, o);
}

// Copy of the parameter block taken under the module's mutex, for the thread.
template <class Obj>
auto params_snapshot(Obj* m) {
    std::lock_guard lk(m->head.mux);
    return m->params;
}

// --- The module thread -------------------------------------------------------

// The work of each level; any may be empty. `on_start` runs once a start;
// `start_stop` each turn of the start-stop level, `allocation` each turn of
// the allocation level, `real_time` each turn of the real-time level,
// followed by a sleep of period_ms.
struct module_steps {
    std::function<void()> on_start;
    std::function<void()> start_stop;
    std::function<void()> allocation;
    std::function<void()> real_time;
    std::function<void()> real_time_end;  // each time the real-time level ends
    int period_ms = 10;
    std::function<void()> stopped;    // after each start's levels end (quit included)
    const char* wait_text = nullptr;  // logged (wrn) before each wait; "***start***" after it
};

// Blocks on the start semaphore; false when the thread was asked to quit.
bool module_wait_start(module_head* m);
// One start of the module: the three levels until start_stop_rst is set
// again (or quit). Returns false on quit.
bool module_run_once(module_head* m, const module_steps& s);
// The whole thread body: wait, run, back to waiting, until quit; the wait
// texts go out with the module's file and level.
void module_thread_loop(module_head* m, const module_steps& s, const module_log_opts& o = kSilentModule);
// Makes the thread leave its loops and return (host only: tests, shutdown).
void module_request_quit(module_head* m);
// Sleeps until real_time_rst (which every change level raises) or quit is
// set, at most `timeout_ms` of scaled time; true when one of them is.
bool module_wait_change(module_head* m, std::int64_t timeout_ms);

// Starts a module thread with first-in-first-out scheduling at `priority`
// (falling back to the default policy) and the given stack; the thread id,
// or an empty id when the thread could not be created.
pthread_t module_thread_start(const char* name, int priority, std::size_t stack_size,
                              void* (*body)(void*), void* arg);

}  // namespace r582::core
