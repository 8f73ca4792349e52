// Thread creation seam: first-in-first-out priorities where the process may
// use them, the default policy (with one warning per process) where not.
#pragma once

#include <pthread.h>

#include <cstddef>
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
