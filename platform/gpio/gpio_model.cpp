/*
 * Emulates the GPIO driver in memory behind open, request and close calls, and times the edges on
 * one pin as a watchdog would. A request needs a descriptor that open_device handed out and that
 * is still open. Level changes from requests and from set_input_level meet in set_level_locked,
 * which logs the edge and updates the watchdog figures. Public methods take the mutex themselves,
 * while the _locked helpers expect it held.
 */
#include "platform/gpio/gpio_model.h"

#include <algorithm>
#include <cstring>

#include "platform/common/clock.h"

namespace r582::plat {
namespace {
constexpr const char* kDevice = "/dev/linegate";
}  // namespace

// wd_last_ is read through clock_, so clock_ must stay declared before it in the class. Pin 58
// becomes an output but keeps level 0.
GpioModel::GpioModel(Clock clock) : clock_(clock ? clock : now_ns), wd_last_(clock_()) {
    for (int p : {57, 58, 78, 79}) pins_[std::size_t(p)].output = true;
    for (int p : {57, 78, 79}) pins_[std::size_t(p)].latch = pins_[std::size_t(p)].level = 1;
}

int GpioModel::open_device(const char* path) {
    std::lock_guard lk(mu_);
    if (fail_open_ || !path || std::strcmp(path, kDevice) != 0) return -1;
    open_fds_.push_back(next_fd_);
    return next_fd_++;
}

void GpioModel::close_device(int fd) {
    std::lock_guard lk(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}

void GpioModel::set_level_locked(int pin, int level) {
    Pin& p = pins_[std::size_t(pin)];
    // Writing the level a pin already has is no edge, so it does not restart the watchdog gap.
    if (p.level == level) return;
    p.level = level;
    std::int64_t now = clock_();
    if (edges_.size() == kEdgeLog) edges_.pop_front();
    edges_.push_back({now, pin, level});
    ++edge_counts_[std::size_t(pin)];
    if (pin == kWatchdogPin) {
        std::int64_t gap = now - wd_last_;
        wd_longest_ = std::max(wd_longest_, gap);
        // The gap must exceed the timeout: exactly 1000000000 ns is no miss, and 3500000000 ns
        // counts as one miss, not three.
        if (gap > kMax706TimeoutNs) ++wd_misses_;
        wd_last_ = now;
    }
}

int GpioModel::request(int fd, unsigned long req, unsigned long arg) {
    std::lock_guard lk(mu_);
    if (std::find(open_fds_.begin(), open_fds_.end(), fd) == open_fds_.end()) return -1;
    // The pin sits in bits 16-31 and the data below: 0x003A0001 is pin 58 with data 1. The mask
    // rules out a negative pin, so only the upper bound is checked.
    int pin = int((arg >> 16) & 0xFFFF);
    // Tested before the pin, so an unknown request returns 0 and leaves bad_pins_ alone.
    if (req < kGpioSetInput || req > kGpioGetValue) return 0;
    if (pin >= kPins) {
        ++bad_pins_;
        return -1;  // the driver refuses the pin (EINVAL)
    }
    Pin& p = pins_[std::size_t(pin)];
    switch (req) {
    case kGpioSetInput:
        p.output = false;
        return 0;
    case kGpioSetOutput:
        p.latch = (arg & 0xFFFF) != 0;
        p.output = true;
        set_level_locked(pin, p.latch);
        return 0;
    case kGpioSetValue:
        // The driver writes the data bit whatever the direction; an input
        // keeps the level that drives it from outside.
        p.latch = (arg & 0xFF) != 0;
        if (!p.output) {
            ++ignored_;
            return 0;
        }
        set_level_locked(pin, p.latch);
        return 0;
    default:
        return p.level;
    }
}

bool GpioModel::is_output(int pin) const {
    std::lock_guard lk(mu_);
    return pin >= 0 && pin < kPins && pins_[std::size_t(pin)].output;
}
int GpioModel::latch(int pin) const {
    std::lock_guard lk(mu_);
    return pin >= 0 && pin < kPins ? pins_[std::size_t(pin)].latch : 0;
}
int GpioModel::level(int pin) const {
    std::lock_guard lk(mu_);
    return pin >= 0 && pin < kPins ? pins_[std::size_t(pin)].level : 0;
}
void GpioModel::set_input_level(int pin, int level) {
    std::lock_guard lk(mu_);
    if (pin < 0 || pin >= kPins || pins_[std::size_t(pin)].output) return;
    set_level_locked(pin, level ? 1 : 0);
}

std::vector<GpioModel::Edge> GpioModel::edges() const {
    std::lock_guard lk(mu_);
    return {edges_.begin(), edges_.end()};
}
std::vector<GpioModel::Edge> GpioModel::edges_of(int pin) const {
    std::lock_guard lk(mu_);
    std::vector<Edge> out;
    for (const Edge& e : edges_)
        if (e.pin == pin) out.push_back(e);
    return out;
}
std::uint64_t GpioModel::edge_count(int pin) const {
    std::lock_guard lk(mu_);
    return pin >= 0 && pin < kPins ? edge_counts_[std::size_t(pin)] : 0;
}
// The watchdog's misses, longest gap and last edge time survive this.
void GpioModel::clear_edges() {
    std::lock_guard lk(mu_);
    edges_.clear();
    edge_counts_.fill(0);
}
int GpioModel::ignored_writes() const {
    std::lock_guard lk(mu_);
    return ignored_;
}
int GpioModel::bad_pins() const {
    std::lock_guard lk(mu_);
    return bad_pins_;
}

// The running gap is added to a copy, so repeated reads do not pile up; the edge that ends the gap
// records it in wd_misses_.
int GpioModel::misses_locked() const {
    int m = wd_misses_;
    if (clock_() - wd_last_ > kMax706TimeoutNs) ++m;
    return m;
}
int GpioModel::max706_misses() const {
    std::lock_guard lk(mu_);
    return misses_locked();
}
std::int64_t GpioModel::max706_longest_gap_ns() const {
    std::lock_guard lk(mu_);
    return std::max(wd_longest_, clock_() - wd_last_);
}

void GpioModel::set_fail_open(bool on) {
    std::lock_guard lk(mu_);
    fail_open_ = on;
}

}  // namespace r582::plat
