/*
 * Creates threads with the scheduling they ask for and falls back to the default policy when that
 * is switched off or fails. thread_create first asks the injected fault, then tries
 * first-in-first-out, then the default, and appends a record of the outcome. The mutex guards the
 * records and the fault; the switches are atomics.
 */
#include "platform/common/thread.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace r582::plat {
namespace {
std::mutex g_mu;
std::vector<ThreadRecord> g_records;
std::atomic<bool> g_warned{false};
std::atomic<int> g_forced{-1};  // -1: not decided yet, taken from the environment
std::function<bool(const ThreadSpec&)> g_fault;  // under g_mu

int create_with(pthread_t* out, const ThreadSpec& spec, bool fifo, void* (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (spec.stack_size) pthread_attr_setstacksize(&attr, spec.stack_size);
    if (fifo) {
        // Without explicit scheduling the new thread inherits its creator's policy, and the policy
        // and priority set below are ignored.
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        sched_param sp{};
        sp.sched_priority = spec.fifo_priority;
        pthread_attr_setschedparam(&attr, &sp);
    }
    int rc = pthread_create(out, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return rc;
}
}  // namespace

void set_default_policy_forced(bool on) { g_forced = on ? 1 : 0; }

bool default_policy_forced() {
    int f = g_forced.load();
    if (f < 0) {
        const char* e = std::getenv(kDefaultPolicyEnv);
        int v = e && *e && std::strcmp(e, "0") != 0 ? 1 : 0;
        // Replaces only the undecided -1, so a set_default_policy_forced call that got in between
        // wins over the environment.
        g_forced.compare_exchange_strong(f, v);
        f = g_forced.load();
    }
    return f == 1;
}

void set_thread_create_fault(std::function<bool(const ThreadSpec&)> fail) {
    std::lock_guard lk(g_mu);
    g_fault = std::move(fail);
}

int thread_create(pthread_t* out, const ThreadSpec& spec, void* (*fn)(void*), void* arg) {
    bool injected;
    {
        std::lock_guard lk(g_mu);
        // The callback runs under g_mu and must not call back into thread_create or the record
        // functions.
        injected = g_fault && g_fault(spec);
    }
    if (injected) {
        std::lock_guard lk(g_mu);
        g_records.push_back({spec.name ? spec.name : "", spec.fifo_priority, spec.stack_size, false});
        return EAGAIN;
    }
    bool fifo = spec.fifo_priority >= 0 && !default_policy_forced();
    // EPERM here only marks that no attempt was made; with fifo false it leads to the default
    // attempt without a warning.
    int rc = fifo ? create_with(out, spec, true, fn, arg) : EPERM;
    bool granted = fifo && rc == 0;
    if (!granted) {
        if (fifo && (rc == EPERM || rc == EINVAL) && !g_warned.exchange(true)) {
            LOG_WRN("first-in-first-out scheduling refused (%d); threads run with the default policy", rc);
        }
        rc = create_with(out, spec, false, fn, arg);
    }
    if (rc == 0 && spec.name && *spec.name) {
        // Linux takes at most 15 characters plus the terminator and rejects longer names, so
        // "capture-worker-12" is cut to "capture-worker-".
        char n[16] = {};
        for (int i = 0; i < 15 && spec.name[i]; ++i) n[i] = spec.name[i];
        pthread_setname_np(*out, n);
    }
    std::lock_guard lk(g_mu);
    // The thread may already be running, or even finished, before its record appears.
    g_records.push_back({spec.name ? spec.name : "", spec.fifo_priority, spec.stack_size, granted});
    return rc;
}

std::vector<ThreadRecord> thread_records() {
    std::lock_guard lk(g_mu);
    return g_records;
}

void clear_thread_records() {
    std::lock_guard lk(g_mu);
    g_records.clear();
}

}  // namespace r582::plat
