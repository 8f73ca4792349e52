// Module registry: every module is registered once at start-up under a
// unique name and from then on reached only through it.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

// The value handed to a module's set_params: a 32-bit integer, or a string
// for string rows. Holds both, so a pointer never squeezes through an int.
struct param_value {
    std::int32_t i = 0;
    const char* s = nullptr;

    constexpr param_value(std::int32_t v) : i(v) {}  // NOLINT: implicit by design
    constexpr param_value(const char* str) : s(str) {}  // NOLINT
};

using task_set_params_fn = void (*)(void* handle, int id, param_value value);
// dst is an int32_t for integer rows, a character buffer for string rows.
using task_get_params_fn = void (*)(void* handle, int id, void* dst);
using task_app_fn = void (*)(void* handle);
using task_del_fn = void (*)(void* handle);
using task_start_fn = pthread_t (*)(void* handle, int priority);

inline constexpr int kRegisterNameLen = 32;
inline constexpr int kRegisterMax = 128;

struct register_task_obj {
    char name[kRegisterNameLen];
    void* handle;
    task_set_params_fn set_params;
    task_get_params_fn get_params;
    task_app_fn app;
    task_del_fn del;
    task_start_fn start;
    pthread_t id;
    int priority;
    // Set and cleared from several threads once modules run; the registry
    // only ever touches it atomically.
    int change_flg;
};

struct pthread_link_obj {
    std::mutex mux;  // created with the registry; no operation takes it
    register_task_obj register_table[kRegisterMax];
    int nums;
};
using pthread_link_handle = pthread_link_obj*;

pthread_link_handle pthread_link_create();
int pthread_link_register(pthread_link_handle link, const register_task_obj* entry);
// Note the orders: value before id; destination before id.
int set2register_task(pthread_link_handle link, const char* name, param_value value, int id);
int get_from_register_task(pthread_link_handle link, const char* name, void* dst, int id);
int pthread_link_app(pthread_link_handle link);

// The entry registered under `name`, or null. The registry does not change
// once start-up has registered every module, so a module that reaches
// another many times a second finds the entry once and keeps it, instead of
// a name search per access. The two calls below are set2register_task and
// get_from_register_task on such an entry (-1 for none).
register_task_obj* pthread_link_find(pthread_link_handle link, const char* name);
int set2register_entry(register_task_obj* entry, param_value value, int id);
int get_from_register_entry(register_task_obj* entry, void* dst, int id);
int pthread_link_start_task(pthread_link_handle link);
int pthread_link_unregister(pthread_link_handle link, const char* name);
int pthread_link_delete(pthread_link_handle link);

// Reads an entry's pending mark (tests and diagnostics).
int pthread_link_change_flg(pthread_link_handle link, int position);
