// Runs actions at points of the scaled (virtual) clock, on one thread of its
// own, so that simulated chip parts can act some time after a register write
// without blocking the writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace r582::plat::sim {

class SimTimer {
public:
    SimTimer();
    ~SimTimer();  // pending actions are dropped
    SimTimer(const SimTimer&) = delete;
    SimTimer& operator=(const SimTimer&) = delete;

    // Runs `fn` on the timer's thread once the scaled clock has passed
    // `due_ns` (plat::now_ns). Actions never run under the caller's locks.
    void at(std::int64_t due_ns, std::function<void()> fn);
    void after(std::int64_t delay_ns, std::function<void()> fn);
    // Runs on the caller's thread, in the order they fall due, the actions
    // whose time has come: a part whose state a host reads is brought to
    // the scaled clock's point first, however late a loaded host runs the
    // timer's own thread. Call it under none of the actions' locks.
    void run_due();
    // Drops every pending action.
    void clear();
    // Pending actions.
    std::size_t pending() const;

private:
    void run();
    struct Item {
        std::int64_t due;
        std::function<void()> fn;
    };
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Item> items_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace r582::plat::sim
