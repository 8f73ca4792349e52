// Thread creation seam: first-in-first-out priorities where the process may
// use them, the default policy (with one warning per process) where not.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace r582::plat {

struct ThreadSpec {
    const char* name = "";   // shown by the OS (first 15 characters)
    int fifo_priority = -1;  // < 0: default policy and priority
    std::size_t stack_size = 0;  // 0: platform default
};

// Creates a joinable thread. Returns 0 or the pthread error.
int thread_create(pthread_t* out, const ThreadSpec& spec, void* (*fn)(void*), void* arg);

// Every thread under the default policy, whatever priority it asks for: a
// host run as root would otherwise give 66 threads real-time priority, and
// one busy thread could starve the machine. Set by the programs' switch or
// by kDefaultPolicyEnv=1 in the environment (tests, scripts/run).
inline constexpr const char* kDefaultPolicyEnv = "R582_DEFAULT_SCHED";
void set_default_policy_forced(bool on);
bool default_policy_forced();

// Fault injection: creating a thread for which `fail` answers true fails
// with EAGAIN, as when the system is out of threads. Empty: no faults.
void set_thread_create_fault(std::function<bool(const ThreadSpec&)> fail);

// What was asked and what was granted, for tests of start-up.
struct ThreadRecord {
    std::string name;
    int fifo_priority;
    std::size_t stack_size;
    bool fifo_granted;
};
std::vector<ThreadRecord> thread_records();
void clear_thread_records();

}  // namespace r582::plat
