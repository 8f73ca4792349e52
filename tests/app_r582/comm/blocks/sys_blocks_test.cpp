/*
 * Tests the blocks that act beyond a single port: the system block, the control block and the
 * multi-screen modes that the system block depends on. The ports form three groups of eight, each
 * split into two halves of four, and every half has one chip configuration. That configuration
 * follows the last multi-screen mode received for the half, unless the system block pins it to 7.
 * The order of blocks therefore matters, and several tests send multi-screen blocks before or
 * between system blocks.
 */
#include <gtest/gtest.h>

#include "app_r582/comm/blocks/blocks.h"
#include "app_r582/comm/r582ParaSet.h"
#include "app_r582/bypass/bypass.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/smc/esget/esget.h"
#include "tests/app_r582/comm/blocks/block_fixture.h"
#include "tests/app_r582/comm/blocks/expected_sets.h"

namespace r582::test {
namespace {

using namespace r582::blocks;

// The port picks the half that the mode applies to: 0 is group 0's first half, 4 its second, 8
// group 1's first, and so on.
r582_multi_screen_param_t ms_block(int port, std::uint32_t mode) {
    auto b = set_block<r582_multi_screen_param_t>(R582_MULTI_SCREEN_CMD, std::uint32_t(port));
    b.multi_screen_mode = mode;
    return b;
}

TEST_F(BlockTest, SystemBlockSetsExactlyItsParameters) {
    auto b = sys_block();
    ASSERT_EQ(sysParamSet(reg.link(), seal(b)), 0);
    EXPECT_EQ(reg.touched(), system_set());

    EXPECT_EQ(reg.get("fpgaconfig", FPGACONFIG_BRD_SLOT), 3);
    EXPECT_EQ(reg.get("fpgaconfig", FPGACONFIG_SYS_BR), 200000000);
    EXPECT_EQ(pcr_rebuild_onoff.load(), 1);
    EXPECT_EQ(reg.get("sysrun", SYSRUN_FIRMWARE_RELOAD), 2);
    EXPECT_EQ(reg.get("esget", ES_GET_SMC0_SYS_BITRATE + 2), 15000000);
    EXPECT_EQ(reg.get("D7ctrl17", D7CTRL_READ_VDC_ADC_CTRL), 1);
    EXPECT_EQ(reg.get("sysconfig1", SYSCONFIG_B_USED), 3);
    // No multi-screen block yet: configuration 38, which each module clamps
    // to its own range.
    EXPECT_EQ(reg.get("sysconfig0", SYSCONFIG_CONFIGA), 38);
    // The same 38 is kept as 8 here, as 38 by sysrun and as 35 by the logo module, so the registry
    // has to be read per module.
    EXPECT_EQ(reg.get("esget", ES_GET_CONFIGA0), 8);
    EXPECT_EQ(reg.get("sysrun", SYSRUN_CONFIG_B0 + 1), 38);
    EXPECT_EQ(reg.get("Logoctrl5", LOGOCTRL_SYSCONFIG), 35);
    EXPECT_EQ(config7_port_mask.load(), 0u);
}

TEST_F(BlockTest, SystemBlockWriteOrder) {
    auto b = sys_block();
    ASSERT_EQ(sysParamSet(reg.link(), seal(b)), 0);
    // Slot and PCR rebuild, applied, then group 0: both used counts, then
    // the first half's configuration, then the second's.
    const std::pair<const char*, int> head[] = {
        {"fpgaconfig", FPGACONFIG_BRD_SLOT},   {"fpgaconfig", FPGACONFIG_PCR_REBUILD_ENA},
        {"esget", ES_GET_CONFIGA_USED0},       {"sysconfig0", SYSCONFIG_A_USED},
        {"sysrun", SYSRUN_CONFIG_A_USED0},     {"sysconfig0", SYSCONFIG_B_USED},
        {"esget", ES_GET_CONFIGB_USED0},       {"sysrun", SYSRUN_CONFIG_B_USED0},
        {"sysconfig0", SYSCONFIG_CONFIGA},     {"esget", ES_GET_CONFIGA0},
        {"sysrun", SYSRUN_CONFIG_A0},          {"Logoctrl0", LOGOCTRL_SYSCONFIG},
        {"Logoctrl1", LOGOCTRL_SYSCONFIG},     {"Logoctrl2", LOGOCTRL_SYSCONFIG},
        {"Logoctrl3", LOGOCTRL_SYSCONFIG},     {"sysconfig0", SYSCONFIG_CONFIGB},
        {"esget", ES_GET_CONFIGB0},            {"sysrun", SYSRUN_CONFIG_B0},
        {"Logoctrl4", LOGOCTRL_SYSCONFIG},
    };
    // The log must be longer than the expected head, because the loop indexes it and the last
    // write is checked separately below.
    ASSERT_GT(reg.writes().size(), std::size(head));
    for (std::size_t i = 0; i < std::size(head); ++i) {
        EXPECT_EQ(reg.writes()[i].module, head[i].first) << i;
        EXPECT_EQ(reg.writes()[i].id, head[i].second) << i;
    }
    // Slot and PCR rebuild are applied before the group writes.
    EXPECT_EQ(reg.writes()[1].apps_before, 0u);
    // The write before this one saw no apply and this one saw exactly one, which places the first
    // apply between them.
    EXPECT_EQ(reg.writes()[2].apps_before, 1u);
    EXPECT_EQ(reg.apps()[0], "fpgaconfig");
    EXPECT_EQ(reg.writes().back().module, "fpgaconfig");
    EXPECT_EQ(reg.writes().back().id, FPGACONFIG_SEY_SYS_RATE_CTRL);
}

TEST_F(BlockTest, ChipHalvesFollowTheLastMultiScreenModes) {
    // Entries 2g and 2g + 1 are the halves of group g. Modes 3 and 9 give group 0 the
    // configurations 22 and 8, the two zeros give group 1 38 twice, and 5 and 6 give group 2 24
    // and 8.
    const std::uint32_t modes[6] = {3, 9, 0, 0, 5, 6};
    for (int k = 0; k < 6; ++k) {
        auto m = ms_block(4 * k, modes[k]);
        ASSERT_EQ(multiScreenParamSet(reg.link(), seal(m)), 4 * k);
    }
    auto b = sys_block();
    ASSERT_EQ(sysParamSet(reg.link(), seal(b)), 0);
    const int want[3][2] = {{22, 8}, {38, 38}, {24, 8}};
    for (int g = 0; g < 3; ++g) {
        std::string s = "sysconfig" + std::to_string(g);
        EXPECT_EQ(reg.get(s, SYSCONFIG_CONFIGA), want[g][0]) << g;
        EXPECT_EQ(reg.get(s, SYSCONFIG_CONFIGB), want[g][1]) << g;
        EXPECT_EQ(reg.get("sysrun", SYSRUN_CONFIG_A0 + g), want[g][0]) << g;
    }
    // Each logo module follows the half its port lies in: ports 0 to 3 take the first half's 22,
    // ports 4 to 7 the second half's 8.
    for (int p = 0; p < 4; ++p) EXPECT_EQ(reg.get("Logoctrl" + std::to_string(p), LOGOCTRL_SYSCONFIG), 22);
    for (int p = 4; p < 8; ++p) EXPECT_EQ(reg.get("Logoctrl" + std::to_string(p), LOGOCTRL_SYSCONFIG), 8);
}

// Modes 4 and 5 share a configuration, and the rows from 6 upwards all give 8, up to the largest
// 32-bit value.
TEST(MultiScreenConfig, ModeTable) {
    const std::pair<std::uint32_t, int> rows[] = {{0, 38}, {1, 16}, {2, 17}, {3, 22}, {4, 24},
                                                  {5, 24}, {6, 8},  {9, 8},  {0xFFFFFFFF, 8}};
    for (auto [mode, cfg] : rows) EXPECT_EQ(parse_multi_screen_config(mode), cfg) << mode;
}

TEST_F(BlockTest, ConfigurationSevenPinsAHalf) {
    auto b = sys_block();
    b.configA[0] = 8;
    b.configA[1] = 7;
    b.configA[2] = 0;
    b.configB[0] = 7;
    ASSERT_EQ(sysParamSet(reg.link(), seal(b)), 0);
    // The 8 sent for this half is not used as a configuration. Only 7 pins, so the half falls back
    // to its mode, and with no multi-screen block received that means 38.
    EXPECT_EQ(reg.get("sysconfig0", SYSCONFIG_CONFIGA), 38);
    EXPECT_EQ(reg.get("sysconfig1", SYSCONFIG_CONFIGA), 7);
    EXPECT_EQ(reg.get("Logoctrl9", LOGOCTRL_SYSCONFIG), 7);
    // The mask has one bit per port: group 1's first half is ports 8 to 11 (0x0F00) and group 0's
    // second half is ports 4 to 7 (0x00F0).
    EXPECT_EQ(config7_port_mask.load(), 0x0F00u | 0x00F0u);

    // A multi-screen block of a pinned half leaves the chip configuration.
    reg.clear();
    auto m = ms_block(8, 2);
    ASSERT_EQ(multiScreenParamSet(reg.link(), seal(m)), 8);
    // clear() forgets the writes but keeps the values, so 7 is still readable while the next check
    // shows that it was not written again.
    EXPECT_EQ(reg.get("sysconfig1", SYSCONFIG_CONFIGA), 7);
    EXPECT_EQ(reg.touched().count({"sysconfig1", SYSCONFIG_CONFIGA}), 0u);

    // Releasing group 1's first half clears only its four bits; it now
    // follows the mode received meanwhile.
    b.configA[1] = 8;
    // configB[0] is still 7 in this block, so ports 4 to 7 stay pinned. Mode 2, received while the
    // half was pinned, now gives 17.
    ASSERT_EQ(sysParamSet(reg.link(), seal(b)), 0);
    EXPECT_EQ(config7_port_mask.load(), 0x00F0u);
    EXPECT_EQ(reg.get("sysconfig1", SYSCONFIG_CONFIGA), 17);
}

TEST_F(BlockTest, OutputSystemRateTakenOnlyInsideItsWindow) {
    const std::int32_t kDefault = reg.get("fpgaconfig", FPGACONFIG_SYS_BR);
    // Both bounds are inclusive, so each is tested together with the value just outside it.
    const std::pair<std::uint32_t, std::int32_t> rows[] = {
        {599999, kDefault}, {600000, 600000}, {260000000, 260000000}, {260000001, kDefault}};
    for (auto [rate, want] : rows) {
        // A new registry for each row keeps a rate accepted in one row from being mistaken for the
        // default in the next.
        card_registry fresh;
        auto b = sys_block();
        b.set_fpga_sys_rate = rate;
        ASSERT_EQ(sysParamSet(fresh.link(), seal(b)), 0);
        EXPECT_EQ(fresh.get("fpgaconfig", FPGACONFIG_SYS_BR), want) << rate;
        // A rate outside the window is not written at all, which the value check alone could not
        // tell from writing the default.
        EXPECT_EQ(fresh.touched().count({"fpgaconfig", FPGACONFIG_SYS_BR}), rate == 599999 || rate == 260000001 ? 0u : 1u);
    }
}

TEST_F(BlockTest, BypassFlagReachesItsModulesAndTheState) {
    auto b = sys_block();
    // One bit per port, so 5 stands for ports 0 and 2. The shared state and all three modules must
    // receive the same mask.
    b.bypass_flag = 0x000005;
    ASSERT_EQ(sysParamSet(reg.link(), seal(b)), 0);
    EXPECT_EQ(bypass_flag.load(), 5u);
    EXPECT_EQ(reg.get("bypass", BYPASS_PORT_FLG), 5);
    EXPECT_EQ(reg.get("esparse", ES_PARSE_PORT_BYPASS), 5);
    EXPECT_EQ(reg.get("sysrun", SYSRUN_BYPASS_FLG), 5);
}

TEST_F(BlockTest, SystemBlockChecksumFailureIsLogged) {
    auto b = sys_block();
    seal(b);
    // Flipping a bit after sealing guarantees a wrong sum whatever the block holds.
    b.head.checkSum ^= 1;
    std::vector<std::uint8_t> bytes(sizeof b);
    r582_encode(b, bytes, kCardOrder);
    glb_link_layer = reg.link();
    // The entry point that takes raw bytes is called here, so the block has to be encoded by hand
    // and the link supplied through the global.
    ASSERT_EQ(::sysParamSet(bytes), -1);
    glb_link_layer = nullptr;
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("sysParamSet: checksum err , sum"), std::string::npos) << log[0];
    EXPECT_TRUE(reg.writes().empty());
}

TEST_F(BlockTest, ControlBlockIsOnlyValidated) {
    auto c = set_block<r582_ctl_param_t>(R582_CTL_CMD, 6);
    c.reboot = 1;
    c.netIpAddr = 0x0A000001;
    // The index comes back as the result, so 6 means the block was accepted even though its reboot
    // and address fields lead to no write and no apply.
    EXPECT_EQ(ctlParamSet(reg.link(), seal(c)), 6);
    EXPECT_TRUE(reg.writes().empty());
    EXPECT_TRUE(reg.apps().empty());
}

}  // namespace
}  // namespace r582::test
