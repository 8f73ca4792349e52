/*
 * Simulates one sensor on one I2C bus in memory. open_bus hands out a number that transfer and
 * close_bus look up in fds_. transfer logs the request, applies a pending fault and then walks the
 * messages; a write sets the pointer that later reads use, also in a later transfer. One mutex
 * guards the state that changes after construction, so tests can set temperatures and faults from
 * another thread.
 */
#include "platform/i2c/ad7414_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace r582::plat {

Ad7414Model::Ad7414Model(int bus, std::uint16_t address) : address_(address) {
    char p[32];
    std::snprintf(p, sizeof p, "/dev/i2c-%d", bus);
    path_ = p;
}

int Ad7414Model::open_bus(const char* path) {
    std::lock_guard lk(mu_);
    if (fail_open_ || !path || path_ != path) {
        errno = ENOENT;
        return -1;
    }
    ++opens_;
    // Numbers count up from 100 and are not reused, so a closed descriptor stays unknown to
    // transfer.
    fds_.push_back(next_fd_);
    return next_fd_++;
}

int Ad7414Model::close_bus(int fd) {
    std::lock_guard lk(mu_);
    auto it = std::find(fds_.begin(), fds_.end(), fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    fds_.erase(it);
    return 0;
}

std::uint8_t Ad7414Model::read_byte_locked(int index) {
    // Registers 1-3 are one byte wide here, so each byte of a longer read repeats the same value.
    if (pointer_ != 0) return regs_[pointer_ & 3];
    // Two's complement whole degrees, then the quarters in bits 7-6.
    int q = temp_quarters_;
    // The shift rounds down, so the quarters always add up: -5 quarters give -5 >> 2 = -2 (0xFE)
    // and -5 & 3 = 3 (0xC0), that is -2 + 0.75 = -1.25 degrees.
    auto whole = std::uint8_t(std::int8_t(q >> 2));
    auto frac = std::uint8_t((q & 3) << 6);
    return index == 0 ? whole : frac;
}

int Ad7414Model::transfer(int fd, std::span<I2cMsg> msgs) {
    std::lock_guard lk(mu_);
    if (std::find(fds_.begin(), fds_.end(), fd) == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    Transfer t;
    for (const I2cMsg& m : msgs) {
        Msg r{m.addr, m.flags, m.len, {}};
        if (!(m.flags & kI2cRead) && m.buf) r.written.assign(m.buf, m.buf + m.len);
        t.push_back(std::move(r));
    }
    // Logged before the fault is applied, so refused transfers are recorded too.
    log_.push_back(std::move(t));

    Fault f = fault_count_ != 0 ? fault_ : Fault::none;
    // A count of -1 is nonzero but not decremented, so that fault stays until set_fault is called
    // again.
    if (fault_count_ > 0) --fault_count_;
    if (f == Fault::bus_busy) {
        errno = EAGAIN;
        return -1;
    }
    std::size_t todo = f == Fault::short_transfer ? std::min<std::size_t>(1, msgs.size()) : msgs.size();
    for (std::size_t i = 0; i < todo; ++i) {
        const I2cMsg& m = msgs[i];
        if (f == Fault::no_answer || m.addr != address_) {
            errno = ENXIO;
            return -1;
        }
        if (m.flags & kI2cRead) {
            for (int k = 0; k < m.len; ++k) m.buf[k] = read_byte_locked(k);
        } else if (m.len > 0) {
            pointer_ = m.buf[0] & 3;
            // Bytes behind the pointer go to the register; the temperature
            // register is read-only.
            if (m.len > 1 && pointer_ != 0) regs_[pointer_] = m.buf[m.len - 1];
        }
    }
    return int(todo);
}

void Ad7414Model::set_temperature_quarters(int quarters) {
    std::lock_guard lk(mu_);
    temp_quarters_ = std::clamp(quarters, -55 * 4, 125 * 4);
}

void Ad7414Model::set_fault(Fault f, int count) {
    std::lock_guard lk(mu_);
    fault_ = f;
    fault_count_ = f == Fault::none ? 0 : count;
}

void Ad7414Model::set_fail_open(bool on) {
    std::lock_guard lk(mu_);
    fail_open_ = on;
}

std::uint8_t Ad7414Model::reg(int r) const {
    std::lock_guard lk(mu_);
    if (r == 0) return std::uint8_t(std::int8_t(temp_quarters_ >> 2));
    return regs_[r & 3];
}

std::uint8_t Ad7414Model::pointer() const {
    std::lock_guard lk(mu_);
    return pointer_;
}

std::vector<Ad7414Model::Transfer> Ad7414Model::transfers() const {
    std::lock_guard lk(mu_);
    return log_;
}

void Ad7414Model::clear_transfers() {
    std::lock_guard lk(mu_);
    log_.clear();
}

int Ad7414Model::open_count() const {
    std::lock_guard lk(mu_);
    return opens_;
}

int Ad7414Model::open_fds() const {
    std::lock_guard lk(mu_);
    return int(fds_.size());
}

}  // namespace r582::plat
