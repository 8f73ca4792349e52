// The statistical-multiplex control through the real chip command layer,
// down to the simulated chips' video-encoder structures.
#include <gtest/gtest.h>

#include "app_r582/d7/d7ctrl.h"
#include "platform/chip/chip_device.h"
#include "platform/chip/sim/sim_chipset.h"
#include "tests/app_r582/sysrun/sysrun_fixture.h"

namespace {

using namespace sysrun_test;

struct OnChips : Supervisor {
    std::unique_ptr<r582::plat::sim::SimChipSet> chips;
    void SetUp() override {
        Supervisor::SetUp();
        sysrun_set_chip_command(nullptr);  // the command layer itself
        // The host interface's open waits for the chip's directory: time
        // runs slower here, as in the command layer's own tests.
        r582::plat::set_time_scale(20);
        chips = std::make_unique<r582::plat::sim::SimChipSet>(3);
        r582::plat::set_chip_device(&chips->dud());
        vemo_d7_create();
        for (int chip : {1, 2}) {
            ASSERT_EQ(vemo_d7_ioctl(chip, VEMO_D7_OPEN, {}), 0);
            chips->firmware(chip).boot();
            ASSERT_EQ(vemo_d7_ioctl(chip, VEMO_D7_HOSTIF_OPEN, {}), 0);
        }
        for (int p = 0; p < 24; ++p) reg.put("D7ctrl" + std::to_string(p), D7CTRL_CTRL, 0);
    }
    void TearDown() override {
        for (int c = 0; c < 3; ++c) {
            vemo_d7_ioctl(c, VEMO_D7_HOSTIF_CLOSE, {});
            vemo_d7_ioctl(c, VEMO_D7_CLOSE, {});
        }
        r582::plat::set_chip_device(nullptr);
        chips.reset();
        Supervisor::TearDown();
    }
    void running(int p, std::int32_t own) {
        reg.put("D7ctrl" + std::to_string(p), D7CTRL_CTRL, 1);
        reg.put("D7ctrl" + std::to_string(p), D7CTRL_BITRATE, own);
        chip_rate(p, 200);
    }
};

TEST_F(OnChips, OwnRatesReachTheChannelsVideoEncoders) {
    running(3, 3500000);    // chip 1, channel 3
    running(19, 9000000);   // chip 2, channel 3; capped at 7,000,000 by the port
    running(12, 2000000);   // chip 0 is not open: its command fails
    r582_smc_control(m, 0);
    auto ven = [&](int chip) { return chips->log().of(chip, cw_tag("VEN")); };
    ASSERT_EQ(ven(1).size(), 1u);
    EXPECT_EQ(ven(1)[0].index, 3u);
    EXPECT_EQ(ven(1)[0].after(28), 3500000u);  // u32BitRate
    ASSERT_EQ(ven(2).size(), 1u);
    EXPECT_EQ(ven(2)[0].index, 3u);
    EXPECT_EQ(ven(2)[0].after(28), 7000000u);
    EXPECT_TRUE(ven(0).empty());
    EXPECT_NE(get(SYSRUN_ERR_SETTING), 0);
}

}  // namespace
