/*
 * Feeds logo, statistical multiplex and multi-screen blocks straight to their set functions,
 * without the link. Each set function returns the port it served, or -1 when it refuses the block.
 * The tests then compare the recorded module writes with the expected sets and check the limits
 * the modules apply. Where a block has an update function, its reply is decoded as well.
 */
#include <gtest/gtest.h>

#include "app_r582/comm/blocks/blocks.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/smc/esget/esget.h"
#include "tests/app_r582/comm/blocks/block_fixture.h"
#include "tests/app_r582/comm/blocks/expected_sets.h"

namespace r582::test {
namespace {

using namespace r582::blocks;
using Logo = r582_logo_param_t;
using Smc = r582_statmux_param_t;

TEST_F(BlockTest, LogoBlockSetsTheSixSlots) {
    auto b = set_block<Logo>(R582_LOGO_CMD, 11);
    // Positions and opacities differ from slot to slot, so a value written to the wrong slot shows
    // up.
    for (int i = 0; i < 6; ++i) {
        b.logoOnoff[i] = i % 2;
        b.logoPosX[i] = -100 * i;
        b.logoPosY[i] = 50 * i;
        b.logoType[i] = 1;
        b.logoOpacity[i] = 10 * std::uint32_t(i);
    }
    b.logoPosX[5] = -5000;  // below the module's -1920
    // Exactly at the limit, so it has to pass unchanged, unlike slot 5 above.
    b.logoPosY[4] = -1080;
    b.logoOpacity[3] = 250;
    b.logoDtW = 720;
    b.logoScrollMode = 1;
    b.logoScrollSpeed = 4;
    b.logoLoopCount = 12;
    b.logoWidth[0] = 99;
    ASSERT_EQ(logoParamSet(reg.link(), seal(b)), 11);

    EXPECT_EQ(reg.touched(), logo_set(11));
    // The set hides repeated writes to one id; the count does not.
    EXPECT_EQ(reg.writes().size(), 34u);
    // Each array goes out whole before the next.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(reg.writes()[i].id, LOGOCTRL_DST_X0 + i);
    EXPECT_EQ(reg.get("Logoctrl11", LOGOCTRL_DST_X0 + 2), -200);
    EXPECT_EQ(reg.get("Logoctrl11", LOGOCTRL_DST_X0 + 5), -1920);
    EXPECT_EQ(reg.get("Logoctrl11", LOGOCTRL_DST_Y0 + 4), -1080);
    EXPECT_EQ(reg.get("Logoctrl11", LOGOCTRL_OPACITY0 + 3), 100);
    EXPECT_EQ(reg.get("Logoctrl11", LOGOCTRL_LOOP_COUNT0), 12);

    std::vector<std::uint8_t> out(304);
    ASSERT_EQ(logoParamUpdate(out, 11), 304);
    EXPECT_EQ(decode_reply<Logo>(out).head.paramId, 0x0A0C0002u);
}

TEST_F(BlockTest, StatisticalMultiplexOnAndOff) {
    auto b = set_block<Smc>(R582_STATMUX_CMD, 3);
    b.statmuxABRMaxBitrate = 8000000;
    b.statmuxABRMinBitrate = 2000000;
    b.statmuxABRBitrate = 4000000;
    b.statmuxWeight = 50;  // the module takes at most 35
    b.statmuxMode = 1;
    ASSERT_EQ(statMuxParamSet(reg.link(), seal(b)), 3);
    EXPECT_EQ(reg.touched(), statmux_set(3));
    EXPECT_EQ(reg.get("esget", ES_GET_SMC_WEIGHT0 + 3), 35);
    EXPECT_EQ(reg.get("esget", ES_GET_SMC_MODE0 + 3), 1);
    EXPECT_EQ(r582_global_smc_onoff.load(), 1);

    // A second port off keeps it on; the last port off turns it off.
    auto c = set_block<Smc>(R582_STATMUX_CMD, 4);
    // Port 4 leaves its mode at off, yet port 3 is still on, so the global switch holds.
    ASSERT_EQ(statMuxParamSet(reg.link(), seal(c)), 4);
    EXPECT_EQ(r582_global_smc_onoff.load(), 1);
    b.statmuxMode = 0;
    // The changed mode needs a fresh seal, so b goes through seal() again.
    ASSERT_EQ(statMuxParamSet(reg.link(), seal(b)), 3);
    EXPECT_EQ(r582_global_smc_onoff.load(), 0);
    EXPECT_EQ(reg.get("esget", ES_GET_SMC_MODE0 + 3), 0);

    std::vector<std::uint8_t> out(68);
    ASSERT_EQ(statMuxParamUpdate(out, 3), 68);
    auto r = decode_reply<Smc>(out);
    EXPECT_EQ(r.head.paramId, 0x0A0E0002u);
    EXPECT_EQ(r.head.index, 3u);
    EXPECT_EQ(r.statmuxMode, 0u);
}

TEST_F(BlockTest, MultiScreenBlockSetsModeRenditionsAndItsChipHalf) {
    auto b = multi_screen_block(8, 2);
    b.width[3] = 10;  // below 60
    ASSERT_EQ(multiScreenParamSet(reg.link(), seal(b)), 8);
    EXPECT_EQ(reg.touched(), multi_screen_set(8));
    EXPECT_EQ(reg.get("Multiscreen8", MSCTRL_MULTI_SCREEN_MODE), 3);
    EXPECT_EQ(reg.get("sysconfig1", SYSCONFIG_CONFIGA), 17);
    // The global keeps the block's own mode, indexed by port / 4: port 8 is entry 2 and holds 2,
    // while the module got 3.
    EXPECT_EQ(multi_screen_mode[2].load(), 2u);
    EXPECT_EQ(reg.get("Multiscreen8", MSCTRL_V0_RES_W + 9 * 3), 60);
    // Rendition 5 keeps the width from the block; only the 10 in rendition 3 was raised.
    EXPECT_EQ(reg.get("Multiscreen8", MSCTRL_V0_RES_W + 9 * 5), 357);
    EXPECT_EQ(reg.get("Multiscreen8", MSCTRL_V0_BITRATE + 9 * 2), 3000000);
    // Rendition 1 takes resolution codes up to 17, the others up to 14.
    EXPECT_EQ(reg.get("Multiscreen8", MSCTRL_V1_RES), 17);
    EXPECT_EQ(reg.get("Multiscreen8", MSCTRL_V2_RES), 14);
    EXPECT_EQ(reg.get("Multiscreen8", MSCTRL_V4_CODING_MODE), 2);

    // A mode beyond the table: the module clamps, the chip takes 8.
    b = multi_screen_block(12, 7);
    ASSERT_EQ(multiScreenParamSet(reg.link(), seal(b)), 12);
    // Mode 7 would become 8 by the usual step of one, but the module stops at 6.
    EXPECT_EQ(reg.get("Multiscreen12", MSCTRL_MULTI_SCREEN_MODE), 6);
    EXPECT_EQ(reg.get("sysconfig1", SYSCONFIG_CONFIGB), 8);
    // Port 12 owns the other half of this chip, so the 17 that port 8 wrote must survive.
    EXPECT_EQ(reg.get("sysconfig1", SYSCONFIG_CONFIGA), 17);
    // Not clamped here: entry 12 / 4 = 3 keeps the 7 as sent.
    EXPECT_EQ(multi_screen_mode[3].load(), 7u);
}

TEST_F(BlockTest, MultiScreenBlockOfAnOrdinaryPortIsRefused) {
    // Port 24 is a multiple of four like 8 and 12 but is refused all the same, so divisibility
    // alone does not make a multi-screen port.
    for (int port : {5, 2, 24}) {
        auto b = multi_screen_block(port, 1);
        EXPECT_EQ(multiScreenParamSet(reg.link(), seal(b)), -1) << port;
    }
    // Refusal must come before the first write and before the mode is stored, so neither leaves a
    // trace.
    EXPECT_TRUE(reg.writes().empty());
    for (const auto& m : multi_screen_mode) EXPECT_EQ(m.load(), 0u);
}

}  // namespace
}  // namespace r582::test
