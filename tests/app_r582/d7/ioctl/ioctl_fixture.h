// Three simulated chips with their firmware installed as the process's chip
// device, brought to an open host interface through the command layer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"
#include "platform/chip/sim/sim_chipset.h"
#include "platform/common/clock.h"
#include "platform/common/log.h"

namespace ioctltest {

using r582::plat::sim::SimChipSet;
using r582::plat::sim::SimCommand;
using r582::plat::sim::SimFirmware;

// Captures console and log lines.
class Output {
public:
    Output() {
        r582::plat::set_log_sink([this](const std::string& l) {
            std::lock_guard lk(mu_);
            text_ += l;
        });
    }
    ~Output() { r582::plat::set_log_sink({}); }
    std::string text() {
        std::lock_guard lk(mu_);
        return text_;
    }
    bool has(const std::string& s) { return text().find(s) != std::string::npos; }
    void clear() {
        std::lock_guard lk(mu_);
        text_.clear();
    }

private:
    std::mutex mu_;
    std::string text_;
};

class IoctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The host interface's open waits 4 s for the ready bit while it reads
        // the whole directory: room for a slow emulated host.
        r582::plat::set_time_scale(20);
        chips = std::make_unique<SimChipSet>(3);
        r582::plat::set_chip_device(&chips->dud());
        vemo_d7_create();
    }
    void TearDown() override {
        for (int c = 0; c < 3; ++c) {
            vemo_d7_ioctl(c, VEMO_D7_HOSTIF_CLOSE, {});
            vemo_d7_ioctl(c, VEMO_D7_CLOSE, {});
        }
        r582::plat::set_chip_device(nullptr);
        chips.reset();
        r582::plat::set_time_scale(1);
    }
    // Open, firmware up, host interface: what the chip module does at bring-up.
    void bring_up(int chip) {
        ASSERT_EQ(vemo_d7_ioctl(chip, VEMO_D7_OPEN, {}), 0);
        fw(chip).boot();
        ASSERT_EQ(vemo_d7_ioctl(chip, VEMO_D7_HOSTIF_OPEN, {}), 0);
    }
    SimFirmware& fw(int chip) { return chips->firmware(chip); }
    // The chip's decoder counters cover virtual time `t`. Its firmware
    // thread refreshes them every tick, late on a loaded host; polled in
    // real time (at most 20 s).
    void counted_until(int chip, std::int64_t t) {
        for (int i = 0; i < 20000 && fw(chip).counters_refreshed_ns() < t; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(fw(chip).counters_refreshed_ns(), t);
    }
    std::vector<SimCommand> log(int chip, const char (&tag)[4]) { return chips->log().of(chip, cw_tag(tag)); }
    std::vector<SimCommand> log(int chip) { return chips->log().of(chip); }

    std::unique_ptr<SimChipSet> chips;
    Output out;
};

}  // namespace ioctltest
