#include <gtest/gtest.h>

#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "tests/app_r582/d7/shell_harness.h"

namespace {

TEST(FpgaconfigShell, IdOrderDiffersFromFieldOrder) {
    // the picture-in-picture PIDs come before the on/off switches by id
    // but after the rendition PIDs in the block
    EXPECT_EQ(fpgaconfig_params_def[FPGACONFIG_O_PIP_0_PID].offset, int(offsetof(fpgaconfig_params, o_pip_pid)));
    EXPECT_EQ(fpgaconfig_params_def[FPGACONFIG_V_0_ON_OFF + 23].offset,
              int(offsetof(fpgaconfig_params, vid_on_off) + 23 * 4));
}

TEST(FpgaconfigShell, DefaultsClampsAndLevels) {
    static fpgaconfig_attrs a{};
    shell_test::Harness<fpgaconfig_obj> h("fpgaconfig", fpgaconfig_create(&a), fpgaconfig_set_params,
                                          fpgaconfig_get_params, fpgaconfig_app, tskFpgaConfig_start);
    h.expect_defaults({{FPGACONFIG_PRINT, 3}, {FPGACONFIG_BRD_SLOT, 5}, {FPGACONFIG_SYS_BR, 32500000},
                       {FPGACONFIG_O_A1_0_PID + 23, 8191}, {FPGACONFIG_O_PIP_0_PID, 8191},
                       {FPGACONFIG_V_0_A1_ON_OFF + 23, 1}, {FPGACONFIG_MULTISCREEN_PORT0_OUT5_V_PID, 0},
                       {FPGACONFIG_V_0_FPGA_ASPECT, 3}, {FPGACONFIG_V_0_FPGA_ASPECT_FR + 23, 0},
                       {FPGACONFIG_SEY_SYS_RATE_CTRL, 0}});
    h.expect_writes({
        {FPGACONFIG_O_V_0_PID + 3, 10, 32},
        {FPGACONFIG_MULTISCREEN_PORT0_OUT1_V_PID + 4, 9000, 8191},
        {FPGACONFIG_SYS_BR, -1, 0},
        {FPGACONFIG_BRD_SLOT, 7, 6},
    });
    h.expect_out_of_range(FPGACONFIG_PARAM_NUM);
    h.expect_thread_levels(FPGACONFIG_PCR_REBUILD_ENA, 1);
}

}  // namespace
