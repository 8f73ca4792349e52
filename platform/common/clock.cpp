/*
 * Derives virtual time from the system's monotonic clock as virt0 + (real - real0) * factor. The
 * three values live in one Base behind its mutex, and set_time_scale replaces them together. Waits
 * go the other way: a virtual span is divided by the factor and added to a real clock to give a
 * deadline.
 */
#include "platform/common/clock.h"

#include <cerrno>
#include <cmath>
#include <mutex>

namespace r582::plat {
namespace {

std::int64_t real_mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t real_wall_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// real0 and virt0 name the same instant on the two clocks. wall0 is the wall time at virtual time
// 0 and does not change afterwards, so wall_time_s reads it outside the lock.
struct Base {
    std::mutex mu;
    double factor = 1.0;
    std::int64_t real0 = real_mono_ns();
    std::int64_t virt0 = 0;
    std::int64_t wall0 = real_wall_ns();
};

Base& base() {
    static Base b;
    return b;
}

std::int64_t virt_at(const Base& b, std::int64_t real) {
    return b.virt0 + std::int64_t(double(real - b.real0) * b.factor);
}

timespec to_ts(std::int64_t ns) {
    timespec ts{};
    ts.tv_sec = time_t(ns / 1000000000);
    ts.tv_nsec = long(ns % 1000000000);
    return ts;
}

}  // namespace

std::int64_t real_span_ns(std::int64_t virtual_ns) {
    Base& b = base();
    std::lock_guard lk(b.mu);
    return std::int64_t(double(virtual_ns) / b.factor);
}

std::int64_t now_ns() {
    Base& b = base();
    std::lock_guard lk(b.mu);
    return virt_at(b, real_mono_ns());
}

std::int64_t wall_time_s() {
    Base& b = base();
    std::int64_t v;
    {
        std::lock_guard lk(b.mu);
        v = virt_at(b, real_mono_ns());
    }
    return (b.wall0 + v) / 1000000000;
}

void set_time_scale(double factor) {
    // Written as a negation so that NaN is turned away too. A factor of 0 would make real_span_ns
    // divide by zero.
    if (!(factor > 0) || !std::isfinite(factor)) return;
    Base& b = base();
    std::lock_guard lk(b.mu);
    std::int64_t r = real_mono_ns();
    // Must come before real0 and factor are overwritten, since it needs the old ones. After 5 s at
    // factor 1, a change to 10 sets virt0 to 5 s, and one real second later the clock shows 15 s.
    b.virt0 = virt_at(b, r);
    b.real0 = r;
    b.factor = factor;
}

double time_scale() {
    Base& b = base();
    std::lock_guard lk(b.mu);
    return b.factor;
}

void sleep_ns(std::int64_t ns) {
    if (ns <= 0) return;
    // Sleep to an absolute real deadline so that interruptions resume the rest.
    timespec dl = real_deadline_after(ns);
    // clock_nanosleep returns the error number instead of setting errno. The deadline keeps the
    // factor in force when the sleep began.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &dl, nullptr) == EINTR) {
    }
}

timespec real_deadline_after(std::int64_t virtual_ns) {
    return to_ts(real_mono_ns() + real_span_ns(virtual_ns));
}

timespec realtime_deadline_after(std::int64_t virtual_ns) {
    return to_ts(real_wall_ns() + real_span_ns(virtual_ns));
}

}  // namespace r582::plat
