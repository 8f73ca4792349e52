// Shared fixture of the chip library tests: a simulated driver with three
// chips installed as the process's chip device, and a recorder of requests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/chip/sim/sim_dud.h"
#include "platform/common/clock.h"

namespace chiptest {

// How many of the signals the chip initialisation blocks (hang-up,
// interrupt, quit, terminate) the calling thread has blocked.
inline int blocked_signals() {
    sigset_t cur;
    pthread_sigmask(SIG_SETMASK, nullptr, &cur);
    int n = 0;
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) n += sigismember(&cur, s);
    return n;
}

// Forwards to the simulated driver and records every request word.
class RecordingDevice : public r582::plat::ChipDevice {
public:
    explicit RecordingDevice(r582::plat::ChipDevice& inner) : inner_(inner) {}
    int open(const char* p, int f) override { return inner_.open(p, f); }
    int close(int fd) override { return inner_.close(fd); }
    int ioctl(int fd, unsigned long req, void* arg) override {
        {
            std::lock_guard lk(mu_);
            requests_.push_back(req);
        }
        return inner_.ioctl(fd, req, arg);
    }
    void* mmap_at(std::size_t l, int p, int f, int fd, std::uint64_t o) override {
        return inner_.mmap_at(l, p, f, fd, o);
    }
    int munmap(void* a, std::size_t l) override { return inner_.munmap(a, l); }
    long read_at(int fd, std::uint64_t o, void* b, std::size_t l) override { return inner_.read_at(fd, o, b, l); }
    long write_at(int fd, std::uint64_t o, const void* b, std::size_t l) override {
        return inner_.write_at(fd, o, b, l);
    }
    std::vector<unsigned long> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        requests_.clear();
    }
    int count(unsigned long req) {
        int n = 0;
        for (auto r : requests()) n += r == req;
        return n;
    }

private:
    r582::plat::ChipDevice& inner_;
    std::mutex mu_;
    std::vector<unsigned long> requests_;
};

class ChipTest : public ::testing::Test {
protected:
    void SetUp() override { install(3); }
    void TearDown() override {
        r582::plat::set_chip_device(nullptr);
        r582::plat::set_time_scale(1);
    }
    void install(int nodes, const r582::plat::sim::SimNodeSettings& s = {}) {
        r582::plat::set_chip_device(nullptr);
        rec.reset();
        sim = std::make_unique<r582::plat::sim::SimDud>(nodes, s);
        rec = std::make_unique<RecordingDevice>(*sim);
        r582::plat::set_chip_device(rec.get());
        r582::plat::set_time_scale(200);
    }
    std::unique_ptr<r582::plat::sim::SimDud> sim;
    std::unique_ptr<RecordingDevice> rec;
};

}  // namespace chiptest
