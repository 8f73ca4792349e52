/*
 * Checks the shell of the bypass module: parameter defaults and clamping, its thread levels, and
 * creation and destruction without hardware. The first test hands the module's functions to a
 * shared harness and gives the module an FPGA window on a model; the others do without one.
 */
#include <gtest/gtest.h>

#include "app_r582/bypass/bypass.h"
#include "app_r582/startup/main.h"
#include "platform/fpga/fpga_model.h"
#include "tests/app_r582/d7/shell_harness.h"

namespace {

// The thread needs an FPGA window to run its levels.
struct OnModel {
    std::unique_ptr<r582::plat::FpgaModel> model = r582::plat::FpgaModel::create();
    hard_info hard{0, nullptr, -1, {-1, -1, -1}};
    OnModel() {
        r582::plat::set_fpga_backend(&model->backend());
        hard.h_fpga = fpga_open_new("/dev/fpga", 4096);
    }
    ~OnModel() {
        // The handle is closed while the model's backend is still installed, and the backend is
        // removed before the model it belongs to is destroyed.
        fpga_close(hard.h_fpga);
        r582::plat::set_fpga_backend(nullptr);
    }
};

bypass_obj* make(hard_info* hard) {
    bypass_attrs a{hard, nullptr};
    return bypass_create(&a);
}

TEST(BypassShell, DefaultsClampsAndLevels) {
    // Declared before the harness so that it is destroyed after it, as the module holds a pointer
    // to fpga.hard.
    OnModel fpga;
    shell_test::Harness<bypass_obj> h("bypass", make(&fpga.hard), bypass_set_params, bypass_get_params, bypass_app,
                                      bypass_pthread_start);
    h.expect_defaults({{BYPASS_PRINT, 2}, {BYPASS_VIDEO0_STREAM_TYPE + 23, 2}, {BYPASS_AUDIO1_STREAM_TYPE, 3},
                       {BYPASS_PORT0_NUMBER + 5, 65535}, {BYPASS_PMT0_PID, 8191}, {BYPASS_TS4_0_PID + 23, 8191},
                       {BYPASS_TS0_0_STREAM, 3}, {BYPASS_TS4_0_STREAM + 23, 3}, {BYPASS_SERVER7_0_NAME + 23, 0},
                       {BYPASS_ES0_COUNT + 23, 0}});
    h.expect_writes({
        {BYPASS_SERVER3_0_NAME + 2, 0x41424344, -1},  // max -1: any non-negative word becomes -1
        {BYPASS_PROVER0_LEN, 300000000, 268435455},
        {BYPASS_ES0_COUNT + 23, 9, 5},
        {BYPASS_PORT_FLG, -4, 0},
        {BYPASS_CHANGE_STATUS, 1, 1},
    });
    h.expect_out_of_range(BYPASS_PARAMS_NUMS);
    h.expect_thread_levels(BYPASS_PORT_FLG, 1);
}

TEST(BypassShell, NullAttributesGiveNoModule) { EXPECT_EQ(bypass_create(nullptr), nullptr); }

TEST(BypassShell, ThreadWithoutHardwareEndsAtOnce) {
    bypass_obj* m = make(nullptr);
    ASSERT_NE(m, nullptr);
    // Called directly on the test's own thread, so a thread function that went into its loop would
    // hang the test here.
    EXPECT_EQ(bypass_pthread(m), nullptr);
    EXPECT_EQ(bypass_pthread(nullptr), nullptr);
    delete m;
}

// Never started: destroying leaves nothing for the leak check.
TEST(BypassShell, DestroyFreesAnUnstartedModule) {
    bypass_attrs a{nullptr, nullptr};
    auto* m = bypass_create(&a);
    ASSERT_NE(m, nullptr);
    bypass_destroy(m);
}

}  // namespace
