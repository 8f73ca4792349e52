/*
 * Creates the channel, logo, multi-screen and sysconfig modules from their attributes and checks
 * the fields derived from port and chip, then works on their parameter tables by way of the
 * registry. Harness registers a module under its name and runs the shared checks: default values,
 * writes that are clamped, rows that refuse writes and ids beyond the table. A module handed to
 * Harness is not deleted by the test, while a module tested without it is. What the modules'
 * threads do with the parameters is left to other tests.
 */
#include <gtest/gtest.h>

#include "app_r582/core/module_shell.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "tests/app_r582/d7/shell_harness.h"

using shell_test::Harness;

namespace {

using namespace r582::shell;

// Attributes not named here stay zero, so a module gets no hooks unless a test adds them.
D7ctrl_attrs d7_attrs(int port, int chip) {
    D7ctrl_attrs a{};
    a.index = port;
    a.chip_index = chip;
    a.card_bitrate_type = 1;
    return a;
}

logoctrl_attrs logo_attrs(int port, int bitrate_type) {
    logoctrl_attrs a{};
    a.index = port;
    a.chip_index = 0;
    a.card_bitrate_type = bitrate_type;
    return a;
}

Multiscreen_attrs ms_attrs(int port) {
    Multiscreen_attrs a{};
    a.index = port;
    a.chip_index = 1;
    a.card_bitrate_type = 1;
    return a;
}

TEST(D7ctrlShell, CreateNumbersTheChannelWithinItsChip) {
    // The channel is the port modulo 8. The input channel equals it for channels 0 to 3 and is 2
    // higher from channel 4 on: port 20 gives channel 4 and input channel 6, port 7 gives 7 and 9.
    struct {
        int port, chip, channel, input_channel;
    } cases[] = {{7, 1, 7, 9}, {9, 0, 1, 1}, {16, 2, 0, 0}, {20, 2, 4, 6}};
    for (auto c : cases) {
        D7ctrl_attrs a = d7_attrs(c.port, c.chip);
        D7ctrl_obj* m = D7ctrl_create(&a);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->channel, c.channel) << c.port;
        EXPECT_EQ(m->input_channel, c.input_channel) << c.port;
        EXPECT_EQ(m->chip_index, c.chip);
        EXPECT_EQ(m->format, 3);
        EXPECT_EQ(m->head.start_stop_rst, 1);
        EXPECT_EQ(m->head.change_flg, 0);
        EXPECT_EQ(m->params_nums, 73);
        delete m;
    }
    EXPECT_EQ(D7ctrl_create(nullptr), nullptr);
}

TEST(D7ctrlShell, ChipAndAspectHookOnlyForPerPidRates) {
    D7ctrl_attrs a = d7_attrs(9, 0);
    a.card_bitrate_type = 0;
    // The hook is a real function on purpose: with bitrate type 0 the module must drop it, which a
    // null attribute could not show.
    a.fpga_aspect_ratio_adjust = [](int, fpga_handle, int, int, int, int) { return 0; };
    D7ctrl_obj* m = D7ctrl_create(&a);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->chip_index, 0);
    EXPECT_EQ(m->fpga_aspect_ratio_adjust, nullptr);
    delete m;
}

// Never started: destroying leaves nothing for the leak check.
TEST(D7ctrlShell, DestroyFreesAnUnstartedModule) {
    D7ctrl_attrs a = d7_attrs(20, 2);
    auto* m = D7ctrl_create(&a);
    ASSERT_NE(m, nullptr);
    D7ctrl_destroy(m);
}

TEST(D7ctrlShell, RegistryReadsDefaultsClampsAndRefusesStatusRows) {
    D7ctrl_attrs a = d7_attrs(3, 1);
    Harness<D7ctrl_obj> h("D7ctrl3", D7ctrl_create(&a), D7ctrl_set_params, D7ctrl_get_params, D7ctrl_app,
                          tskD7ProCtrl_start);
    h.expect_defaults({{D7CTRL_CTRL, 0}, {D7CTRL_V_PID, 8190}, {D7CTRL_BITRATE, 2000000},
                       {D7CTRL_A_INPUT0_PID, 8189}, {D7CTRL_A_INPUT1_PID, 8188}, {D7CTRL_INPUT_FRAME_RATE, 3},
                       {D7CTRL_V_AFD_CODE, 16}, {D7CTRL_V_ETE_DELAY, 4500}, {D7CTRL_FPGA_ASPECT, 3},
                       {D7CTRL_READ_VDC_ADC_CTRL, 0}});
    // Each row holds the id, the value written and the value read back. The D7CTRL_PRINT rows show
    // the order of the checks: with a minimum of 4 and a maximum of 1, writing 3 is raised to 4
    // and left there, while writing 4 passes the minimum and is cut to 1.
    h.expect_writes({
        {D7CTRL_BITRATE, 100, 300000},
        {D7CTRL_BITRATE, 40000000, 30000000},
        {D7CTRL_A_OUTPUT0_DELAY, -301, -300},
        {D7CTRL_PRINT, 3, 4},  // min above max
        {D7CTRL_PRINT, 4, 1},
        {D7CTRL_MPEG2_PROFILE, 0, 3},  // already 3: unchanged, not marked
        {D7CTRL_V_AFD_CODE, 20, 15},
        {D7CTRL_A_INPUT0_PID, 8191, 8191},
    });
    h.expect_read_only(D7CTRL_INPUT_LOSS, 5);
    h.expect_read_only(D7CTRL_SETTING_ERROR, 1);
    h.expect_out_of_range(D7CTRL_PARAMS_NUMS);
}

TEST(LogoctrlShell, DefaultsClampsAndLevels) {
    logoctrl_attrs a = logo_attrs(12, 1);
    logoctrl_obj* m = logoctrl_create(&a);
    ASSERT_NE(m, nullptr);
    // Port 12 is channel 4 of its chip, 12 modulo 8, while pthread_index keeps the port number of
    // the whole card.
    EXPECT_EQ(m->channel, 4);
    EXPECT_EQ(m->pthread_index, 12);
    Harness<logoctrl_obj> h("Logoctrl12", m, logoctrl_set_params, logoctrl_get_params, logoctrl_app,
                            tskLogoctrl_start);
    // The logo slots start one below the other: the default vertical position is 0 for slot 0, 300
    // for slot 3 and 500 for slot 5.
    h.expect_defaults({{LOGOCTRL_OPACITY0, 100}, {LOGOCTRL_OPACITY5, 100}, {LOGOCTRL_FADE_FRAMES3, 1},
                       {LOGOCTRL_DST_Y0, 0}, {LOGOCTRL_DST_Y3, 300}, {LOGOCTRL_DST_Y5, 500},
                       {LOGOCTRL_SPEED0, 5}, {LOGOCTRL_NFRAMES5, 1}, {LOGOCTRL_STATUS, 4},
                       {LOGOCTRL_SYSCONFIG, 7}, {LOGOCTRL_D7_PARA_SET, 0}});
    h.expect_writes({
        {LOGOCTRL_DST_X2, -5000, -1920},
        {LOGOCTRL_DST_Y5, 2000, 1080},
        {LOGOCTRL_LOOP_COUNT0, 1000, 999},
        {LOGOCTRL_DST_W0, 5000, 4096},
    });
    h.expect_read_only(LOGOCTRL_LOGO_INFO2, 7);

    // slot 0's type restarts the module, the other slots' types re-create
    pthread_link_app(h.link());
    h.set(LOGOCTRL_LOGO_TYPE0, 2);
    EXPECT_EQ(h.module_change_flg(), PARAM_LEVEL_START_STOP);
    // Applying clears the pending level, so the next check sees the level of one write alone and
    // not what the write before it left.
    pthread_link_app(h.link());
    h.set(LOGOCTRL_LOGO_TYPE1, 2);
    EXPECT_EQ(h.module_change_flg(), PARAM_LEVEL_MALLOC_FREE);
    pthread_link_app(h.link());
    h.set(LOGOCTRL_FADE_FRAMES0, 9);
    EXPECT_EQ(h.module_change_flg(), PARAM_LEVEL_REAL_TIME);
    pthread_link_app(h.link());
    h.expect_out_of_range(LOGOCTRL_PARAMS_NUMS);
    // The thread's levels: logoctrl_test.cpp.
}

TEST(LogoctrlShell, OneChipVariantUsesThePortAsChannel) {
    logoctrl_attrs a = logo_attrs(12, 0);
    logoctrl_obj* m = logoctrl_create(&a);
    ASSERT_NE(m, nullptr);
    // With bitrate type 0 the port number is kept as it is, 12, where type 1 above made it 4.
    EXPECT_EQ(m->channel, 12);
    EXPECT_EQ(m->chip_index, 0);
    delete m;
}

// Never started: destroying leaves nothing for the leak check.
TEST(LogoctrlShell, DestroyFreesAnUnstartedModule) {
    logoctrl_attrs a = logo_attrs(12, 1);
    auto* m = logoctrl_create(&a);
    ASSERT_NE(m, nullptr);
    logoctrl_destroy(m);
}

TEST(MultiscreenShell, RenditionRowsAndPostMessage) {
    Multiscreen_attrs a = ms_attrs(4);
    Multiscreen_obj* m = Multiscreen_create(&a);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->channel, 4);
    EXPECT_EQ(m->input_channel, 6);
    Harness<Multiscreen_obj> h("Multiscreen4", m, Multiscreen_set_params, Multiscreen_get_params,
                               Multiscreen_app, tskMultiscreenCtrl_start);
    h.expect_defaults({{MSCTRL_MULTI_SCREEN_MODE, 1}, {MSCTRL_VIDEO_ONOFF, 1}, {MSCTRL_AVC_PROFILE, 4},
                       {MSCTRL_DYNAMIC_MAX_M, 3}, {MSCTRL_A_OUTPUT0_TYPE, 1}, {MSCTRL_A_INPUT1_PID, 8188},
                       {MSCTRL_V0_BITRATE, 8000000}, {MSCTRL_V0_RES_W, 720}, {MSCTRL_V0_RES, 4},
                       {MSCTRL_V1_RES_H, 480}, {MSCTRL_V1_RES, 11}, {MSCTRL_V5_BITRATE, 4000000},
                       {MSCTRL_V5_GOPSTR, 0}, {MSCTRL_V3_RES_W, 352}, {MSCTRL_V_VBR_TARGET_VALUE, 30}});
    // The clamp belongs to the row and not to the kind of value: the same 20 written as a
    // resolution code ends at 17 for rendition 1 and at 14 for renditions 2 and 5.
    h.expect_writes({
        {MSCTRL_V1_RES, 20, 17},  // rendition 1 alone reaches 17
        {MSCTRL_V2_RES, 20, 14},
        {MSCTRL_V5_RES, 20, 14},
        {MSCTRL_V4_RES_W, 10, 60},
        {MSCTRL_STD, 20, 13},
        {MSCTRL_INPUT_LOSS, 9, 5},  // writable here, unlike the channel module's
    });
    h.expect_read_only(MSCTRL_SETTTING_ERR, 3);
    h.expect_out_of_range(MSCTRL_PARAMS_NUMS);

    // The thread's levels: multiscreen_test.cpp.
    std::vector<std::string> lines;
    // The sink stays in place over both the write and the apply, so the message is found whichever
    // of them logs it. It is removed before the lines are searched.
    r582::plat::set_log_sink([&](const std::string& l) { lines.push_back(l); });
    h.set(MSCTRL_CTRL, 1);
    pthread_link_app(h.link());
    r582::plat::set_log_sink({});
    bool posted = false;
    for (auto& l : lines) posted |= l.find("multiscreen ctrl 4, post start sem") != std::string::npos;
    EXPECT_TRUE(posted);
}

// Never started: destroying leaves nothing for the leak check.
TEST(MultiscreenShell, DestroyFreesAnUnstartedModule) {
    Multiscreen_attrs a = ms_attrs(8);
    auto* m = Multiscreen_create(&a);
    ASSERT_NE(m, nullptr);
    Multiscreen_destroy(m);
}

TEST(SysconfigShell, DefaultsClampsChangeLogAndLevels) {
    sysconfig_attrs a{};
    a.chip_index = 0;
    a.chip_reset = [](int) { return 0; };
    sysconfig_obj* m = sysconfig_create(&a);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->chip_reset, nullptr);
    Harness<sysconfig_obj> h("sysconfig1", m, sysconfig_set_params, sysconfig_get_params, sysconfig_app,
                             tskSysConfig_start);
    h.expect_defaults({{SYSCONFIG_A_USED, 1}, {SYSCONFIG_B_USED, 1}, {SYSCONFIG_CONFIGA, 8},
                       {SYSCONFIG_CONFIGB, 8}, {SYSCONFIG_D7_MODULE_VER, 12}, {SYSCONFIG_BITRATE, 0}});

    std::vector<std::string> lines;
    r582::plat::set_log_sink([&](const std::string& l) { lines.push_back(l); });
    h.expect_writes({
        {SYSCONFIG_CONFIGA, 40, 38},
        {SYSCONFIG_CONFIGB, 1, 7},
        {SYSCONFIG_BITRATE, 1, 30000},  // below its range from the start
        {SYSCONFIG_ERR_TYPE, 3, 3},
    });
    r582::plat::set_log_sink({});
    // Four writes give four log lines, one each. The first shows that the log reports the value
    // after clamping: 40 was written to a row that held 8, and the line says 38.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("[inf]: params changed id 12 value now 38 old 8"), std::string::npos) << lines[0];
    h.expect_out_of_range(SYSCONFIG_PARAMS_NUMS);
}

}  // namespace
