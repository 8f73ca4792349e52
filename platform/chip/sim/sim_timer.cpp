/*
 * Keeps timed actions in one list under a mutex and runs each when the virtual clock reaches its
 * due time, either on the timer's own thread or on a thread that calls run_due. Both take an
 * action out of the list under the lock and call it after letting go, so an action runs at most
 * once and may itself schedule others. Adding an action wakes the thread, which then looks for the
 * earliest one again.
 */
#include "platform/chip/sim/sim_timer.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "platform/common/clock.h"

namespace r582::plat::sim {

SimTimer::SimTimer()
    : thread_([this] {
          pthread_setname_np(pthread_self(), "simchip timer");  // apart from the card's threads in /proc
          run();
      }) {}

SimTimer::~SimTimer() {
    {
        std::lock_guard lk(mu_);
        // Set under the lock, so the thread cannot miss it between testing stop_ and starting to
        // wait. An action already running is finished before join returns.
        stop_ = true;
        items_.clear();
    }
    cv_.notify_all();
    thread_.join();
}

void SimTimer::at(std::int64_t due_ns, std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        items_.push_back({due_ns, std::move(fn)});
    }
    cv_.notify_all();
}

void SimTimer::after(std::int64_t delay_ns, std::function<void()> fn) { at(now_ns() + delay_ns, std::move(fn)); }

void SimTimer::clear() {
    std::lock_guard lk(mu_);
    items_.clear();
}

void SimTimer::run_due() {
    std::vector<Item> due;
    {
        std::lock_guard lk(mu_);
        const std::int64_t now = now_ns();
        for (auto it = items_.begin(); it != items_.end();) {
            if (it->due <= now) {
                due.push_back(std::move(*it));
                it = items_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Stable, so actions due at the same time run in the order they were added.
    std::stable_sort(due.begin(), due.end(), [](const Item& a, const Item& b) { return a.due < b.due; });
    for (Item& i : due) i.fn();
}

std::size_t SimTimer::pending() const {
    std::lock_guard lk(mu_);
    return items_.size();
}

void SimTimer::run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
        if (items_.empty()) {
            cv_.wait(lk);
            continue;
        }
        auto first = std::min_element(items_.begin(), items_.end(),
                                      [](const Item& a, const Item& b) { return a.due < b.due; });
        std::int64_t left = first->due - now_ns();
        if (left <= 0) {
            // Moved out and erased before the unlock, because items_ may change while fn runs and
            // first would then be invalid.
            std::function<void()> fn = std::move(first->fn);
            items_.erase(first);
            lk.unlock();
            fn();
            lk.lock();
            continue;
        }
        // Short real slices, so a change of the time scale is followed.
        std::int64_t real = std::min<std::int64_t>(real_span_ns(left), 10000000);
        // At least 1000 ns, so that a remainder that scales down to 0 does not make the loop spin:
        // 30 ns left at factor 100 is 0 real ns.
        cv_.wait_for(lk, std::chrono::nanoseconds(std::max<std::int64_t>(real, 1000)));
    }
}

}  // namespace r582::plat::sim
