// Checks every module shell goes through: a registry holding the module,
// defaults read back, clamping, read-only rows, and the thread's levels
// after a start-stop change.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <thread>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/pthread_link.h"

namespace shell_test {

struct Row {
    int id;
    std::int32_t value;   // written (or, for defaults, expected)
    std::int32_t expect;  // read back after the write
};

// One module in a registry of its own, reached only by name.
template <class Obj>
class Harness {
public:
    Harness(const char* name, Obj* obj, task_set_params_fn set, task_get_params_fn get, task_app_fn app,
            task_start_fn start)
        : name_(name), obj_(obj), start_(start) {
        link_ = pthread_link_create();
        register_task_obj e{};
        std::snprintf(e.name, sizeof e.name, "%s", name);
        e.handle = obj;
        e.set_params = set;
        e.get_params = get;
        e.app = app;
        e.start = start;
        e.priority = 15;
        EXPECT_EQ(pthread_link_register(link_, &e), 0);
    }
    ~Harness() {
        if (thread_started_) {
            r582::core::module_request_quit(&obj_->head);
            pthread_join(thread_, nullptr);
        }
        pthread_link_delete(link_);
        delete obj_;
    }

    Obj* obj() { return obj_; }
    pthread_link_handle link() { return link_; }

    std::int32_t get(int id, std::int32_t sentinel = 0x7EADBEEF) {
        std::int32_t v = sentinel;
        get_from_register_task(link_, name_, &v, id);
        return v;
    }
    void set(int id, std::int32_t v) { set2register_task(link_, name_, v, id); }
    int module_change_flg() {
        std::lock_guard lk(obj_->head.mux);
        return obj_->head.change_flg;
    }

    void expect_defaults(std::initializer_list<std::pair<int, std::int32_t>> rows) {
        for (auto [id, def] : rows) EXPECT_EQ(get(id), def) << "default of id " << id;
    }

    // Each write is read back; a write that leaves the value as it was must
    // not mark the module.
    void expect_writes(std::initializer_list<Row> rows) {
        for (const Row& r : rows) {
            std::int32_t before = get(r.id);
            pthread_link_app(link_);  // clears earlier marks
            set(r.id, r.value);
            EXPECT_EQ(get(r.id), r.expect) << "id " << r.id << " written " << r.value;
            if (r.expect == before) EXPECT_EQ(module_change_flg(), 0) << "id " << r.id;
            else EXPECT_NE(module_change_flg(), 0) << "id " << r.id;
            pthread_link_app(link_);
        }
    }

    // Ids at or past the end leave the destination untouched.
    void expect_out_of_range(int params_nums) {
        EXPECT_EQ(get(params_nums, 1234), 1234);
        EXPECT_EQ(get(-1, 1234), 1234);
        set(params_nums, 5);
        EXPECT_EQ(module_change_flg(), 0);
        pthread_link_app(link_);
    }

    // The id's row is read-only: a write changes nothing in the module,
    // though the registry entry is marked.
    void expect_read_only(int id, std::int32_t value) {
        std::int32_t before = get(id);
        set(id, value);
        EXPECT_EQ(get(id), before) << "read-only id " << id;
        EXPECT_EQ(module_change_flg(), 0);
        EXPECT_EQ(pthread_link_change_flg(link_, 0), 1);
        pthread_link_app(link_);
    }

    // Taking up a level is the thread's turn on the host, at any scale: a
    // real-time bound, long enough that only a hang runs out of it.
    static bool wait_for(const std::function<bool()>& cond) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return cond();
    }

    bool levels_running() {
        auto& h = obj_->head;
        return h.start_stop_rst == 0 && h.malloc_free_rst == 0 && h.real_time_rst == 0;
    }

    // Thread started, then: ctl 1 wakes it into all three levels; a change of
    // level `alloc_id` is taken up again; ctl 0 sends it back to the semaphore.
    void expect_thread_levels(int alloc_id, std::int32_t alloc_value) {
        thread_ = start_(obj_, 15);
        thread_started_ = true;
        ASSERT_NE(thread_, pthread_t{});
        auto& h = obj_->head;
        // created waiting: flags set, nothing posted
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(h.start_stop_rst, 1);
        set(0, 1);
        pthread_link_app(link_);
        EXPECT_TRUE(wait_for([&] { return levels_running(); })) << "thread did not run its levels";

        set(alloc_id, alloc_value);
        pthread_link_app(link_);
        EXPECT_TRUE(wait_for([&] { return levels_running(); })) << "level change not taken up";

        set(0, 0);
        pthread_link_app(link_);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(h.start_stop_rst, 1) << "ctl 0 must leave the thread waiting";
        int sval = -1;
        sem_getvalue(&h.sem, &sval);
        EXPECT_EQ(sval, 0);
    }

private:
    const char* name_;
    Obj* obj_;
    task_start_fn start_;
    pthread_link_handle link_;
    pthread_t thread_{};
    bool thread_started_ = false;
};

// One start of a module's levels in which `change` lands as the first
// allocation step begins, after the level cleared its real-time flag. The
// real-time turns that ran before the allocation level ran again: 0 when the
// change was taken up at once; gives up after three.
inline int turns_before_change_taken(module_head& h, const std::function<void()>& change,
                                     const std::function<void()>& allocation) {
    int allocations = 0, turns = 0;
    r582::core::module_steps s;
    s.allocation = [&] {
        if (++allocations == 1) change();
        allocation();
    };
    s.real_time = [&] {
        if (allocations > 1 || ++turns == 3) r582::core::module_request_quit(&h);
    };
    s.period_ms = 0;
    r582::core::module_run_once(&h, s);
    return turns;
}

}  // namespace shell_test
