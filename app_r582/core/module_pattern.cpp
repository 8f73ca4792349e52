/*
 * Carries parameter changes from callers to a module's thread. A set stores the value under the
 * head's mutex and collects its change level in change_flg; module_app takes the collected levels,
 * raises the matching reset flags and posts the start semaphore when ctl asks for a run. The
 * thread waits on that semaphore, then runs three nested loops, each left when its reset flag goes
 * up. A set without a following module_app therefore leaves the loops undisturbed.
 */
#include "app_r582/core/module_pattern.h"

#include <chrono>
#include <cstring>

#include "platform/common/clock.h"
#include "platform/common/thread.h"

R582_REPORT_LEVEL(2);

namespace r582::core {
namespace {

// The message arguments are evaluated only when this kind is enabled at the module's own level.
#define MLOG(o, kind, ...)                                                   \
    do {                                                                     \
        if (plat::log_on((o).level, (kind)))                                 \
            plat::log_write((kind), (o).file, __LINE__, __VA_ARGS__);        \
    } while (0)

bool id_ok(const module_head* m, int id, int params_nums, const module_log_opts& o) {
    if (!m) {
        if (o.log_null) MLOG(o, o.null_kind, "NULL POINTER\n");
        return false;
    }
    // Ids index the table directly: with 5 rows, 0 to 4 pass and 5 is refused.
    if (id < 0 || id >= params_nums) {
        if (o.log_range) MLOG(o, o.range_kind, "param_id %d outof range,max %d\n", id, params_nums);
        return false;
    }
    return true;
}

std::int32_t* int_at(void* params, const params_def& d) {
    return reinterpret_cast<std::int32_t*>(static_cast<char*>(params) + d.offset);
}
char* str_at(void* params, const params_def& d) { return static_cast<char*>(params) + d.offset; }

}  // namespace

void module_set_params(module_head* m, void* params, const params_def* tab, int params_nums, int id,
                       param_value value, const module_log_opts& o) {
    if (!id_ok(m, id, params_nums, o)) return;
    const params_def& d = tab[id];
    if (d.type & PARAM_RO) {
        if (o.log_read_only) MLOG(o, o.read_only_kind, "read only");
        return;
    }
    int level = d.type & PARAM_LEVEL_MASK;
    if (d.type & PARAM_INT) {
        std::int32_t v = value.i;
        // min is tested first, so a row with min > max yields min or max.
        if (v < d.min) v = d.min;
        else if (v > d.max) v = d.max;
        std::int32_t old;
        {
            std::lock_guard lk(m->mux);
            std::int32_t* p = int_at(params, d);
            old = *p;
            // The clamped value is compared, so with max 10 and 10 stored, setting 50 marks no
            // change.
            if (old == v) return;
            *p = v;
            m->change_flg |= level;
        }
        if (o.change_int_fmt) MLOG(o, o.change_kind, o.change_int_fmt, id, v, old);
    } else if (d.type & PARAM_STR) {
        const char* s = value.s;
        if (!s) return;
        // The copy below also writes the NUL, so a row's size must be greater than its max.
        if (std::strlen(s) > std::size_t(d.max)) {
            if (o.log_too_long) MLOG(o, o.too_long_kind, "input str too long(%s)", s);
            return;
        }
        std::string old;
        {
            std::lock_guard lk(m->mux);
            char* p = str_at(params, d);
            if (std::strncmp(p, s, std::size_t(d.size)) == 0) return;
            // Copied under the lock, because the field is overwritten next and the log line is
            // written after unlocking.
            if (o.log_str_change) old.assign(p, strnlen(p, std::size_t(d.size)));
            std::memcpy(p, s, std::strlen(s) + 1);
            m->change_flg |= level;
        }
        if (o.log_str_change)
            MLOG(o, o.change_kind, "params changed id %d value now %s old %s\n", id, s, old.c_str());
    }
}

void module_get_params(module_head* m, const void* params, const params_def* tab, int params_nums,
                       int id, void* dst, const module_log_opts& o) {
    if (!dst) return;
    if (!id_ok(m, id, params_nums, o)) return;
    const params_def& d = tab[id];
    auto* base = const_cast<void*>(params);
    std::lock_guard lk(m->mux);
    if (d.type & PARAM_INT) {
        std::memcpy(dst, int_at(base, d), 4);
    } else if (d.type & PARAM_STR) {
        const char* p = str_at(base, d);
        // A field with no NUL stops at d.size, so dst may need d.size + 1 bytes.
        std::size_t n = strnlen(p, std::size_t(d.size));
        std::memcpy(dst, p, n);
        static_cast<char*>(dst)[n] = '\0';
    }
}

void module_app(module_head* m, const void* params, const module_log_opts& o) {
    if (!m) {
        if (o.log_app_null) MLOG(o, o.null_kind, "NULL POINTER");
        return;
    }
    int flags;
    {
        std::lock_guard lk(m->mux);
        // Taking and clearing the flags under one lock keeps a set that arrives later for the next
        // module_app.
        flags = m->change_flg;
        m->change_flg = 0;
    }
    // The strongest level wins: flags 1 and 4 together (5) come here, and this branch raises the
    // real-time flag too.
    if (flags & PARAM_LEVEL_START_STOP) {
        if (o.level_text[0]) MLOG(o, o.level_kind, "%s", o.level_text[0]);
        std::int32_t ctl;
        {
            std::lock_guard lk(m->mux);
            // The inner flags must go up as well, or the thread would stay in its innermost loop
            // and never test this one.
            m->start_stop_rst = 1;
            m->malloc_free_rst = 1;
            m->real_time_rst = 1;
            std::memcpy(&ctl, params, 4);
        }
        if (ctl == 1 || ctl == 2) {
            // Posted after the flags are raised, because the woken thread clears them as it
            // starts; raised later, they would end the new run. With ctl 0 there is no post, so a
            // running thread leaves its loops and waits.
            sem_post(&m->sem);
            if (o.post_text) MLOG(o, o.post_kind, "%s", o.post_text);
            if (o.on_post) o.on_post(m);
        }
    } else if (flags & PARAM_LEVEL_MALLOC_FREE) {
        if (o.level_text[1]) MLOG(o, o.level_kind, "%s", o.level_text[1]);
        std::lock_guard lk(m->mux);
        m->malloc_free_rst = 1;
        m->real_time_rst = 1;
    } else if (flags & PARAM_LEVEL_REAL_TIME) {
        if (o.level_text[2]) MLOG(o, o.level_kind, "%s", o.level_text[2]);
        std::lock_guard lk(m->mux);
        m->real_time_rst = 1;
    }
    // The flags were raised under mux, so a waiter cannot miss this.
    if (flags & PARAM_LEVEL_MASK) m->changed.notify_all();
}

bool module_wait_start(module_head* m) {
    // sem_wait can return early when a signal interrupts it, so it is retried.
    while (sem_wait(&m->sem) != 0) {
    }
    return !m->quit.load();
}

bool module_run_once(module_head* m, const module_steps& s) {
    m->start_stop_rst = 0;
    if (s.on_start) s.on_start();
    while (!m->start_stop_rst.load() && !m->quit.load()) {
        // Cleared before the step runs, so a change raised during the step is still seen by the
        // loop test.
        m->malloc_free_rst = 0;
        if (s.start_stop) s.start_stop();
        // A level 2 change leaves both inner loops, so start_stop and allocation run again; a
        // level 4 change repeats only allocation.
        while (!m->malloc_free_rst.load() && !m->quit.load()) {
            m->real_time_rst = 0;
            if (s.allocation) s.allocation();
            while (!m->real_time_rst.load() && !m->quit.load()) {
                if (s.real_time) s.real_time();
                // A raised flag is noticed only after this sleep, up to period_ms late.
                plat::sleep_ms(s.period_ms);
            }
            if (s.real_time_end) s.real_time_end();
        }
    }
    return !m->quit.load();
}

void module_thread_loop(module_head* m, const module_steps& s, const module_log_opts& o) {
    for (;;) {
        if (s.wait_text) MLOG(o, plat::LogKind::wrn, "%s", s.wait_text);
        if (!module_wait_start(m)) break;
        if (s.wait_text) MLOG(o, plat::LogKind::wrn, "***start***");
        bool go_on = module_run_once(m, s);
        // Runs before the quit test, so a run ended by quit is also cleaned up; a quit during the
        // wait skips it.
        if (s.stopped) s.stopped();
        if (!go_on) break;
    }
}

void module_request_quit(module_head* m) {
    {
        std::lock_guard lk(m->mux);
        m->quit = true;
        m->start_stop_rst = 1;
        m->malloc_free_rst = 1;
        m->real_time_rst = 1;
    }
    m->changed.notify_all();
    // The notify reaches a thread in module_wait_change, this post one blocked in
    // module_wait_start, which then sees quit.
    sem_post(&m->sem);
}

bool module_wait_change(module_head* m, std::int64_t timeout_ms) {
    // A fixed deadline, so spurious wake-ups do not lengthen the wait.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::nanoseconds(plat::real_span_ns(timeout_ms * 1000000));
    std::unique_lock lk(m->mux);
    // The condition is tested before sleeping, so a flag already up returns true at once. The flag
    // is left set for module_run_once to clear.
    return m->changed.wait_until(lk, until, [m] { return m->real_time_rst.load() || m->quit.load(); });
}

pthread_t module_thread_start(const char* name, int priority, std::size_t stack_size,
                              void* (*body)(void*), void* arg) {
    pthread_t id{};
    plat::ThreadSpec spec;
    spec.name = name;
    spec.fifo_priority = priority;
    spec.stack_size = stack_size;
    int rc = plat::thread_create(&id, spec, body, arg);
    if (rc != 0) {
        LOG_ERR("thread %s not created (%d)", name ? name : "", rc);
        return pthread_t{};
    }
    return id;
}

}  // namespace r582::core
