/*
 * Runs the sysrun module's parameter shell and its creation path. The first test hands one object
 * and the module's set, get, app and thread-start functions to the shared harness, which then
 * checks defaults, stored values, read-only and out-of-range parameters and thread levels. The
 * second redirects the log while creation is given a null pointer.
 */
#include <gtest/gtest.h>

#include "app_r582/sysrun/sysrun.h"
#include "platform/i2c/ad7414_model.h"
#include "tests/app_r582/d7/shell_harness.h"

namespace {

sysrun_obj* make() {
    static sysrun_attrs a{};
    return sysrun_create(&a);
}

TEST(SysrunShell, DefaultsClampsAndLevels) {
    // The thread opens the temperature sensor: a model, not the host's bus,
    // in place until the thread has ended.
    struct OnModelBus {
        r582::plat::Ad7414Model bus;
        OnModelBus() { r582::plat::set_i2c_backend(&bus); }
        ~OnModelBus() { r582::plat::set_i2c_backend(nullptr); }
    } on_model_bus;
    // Declared after on_model_bus and so destroyed before it: the model is still the backend while
    // the harness's destructor runs.
    shell_test::Harness<sysrun_obj> h("sysrun", make(), sysrun_set_params, sysrun_get_params, sysrun_app,
                                      sysrun_pthread_start);
    h.expect_defaults({{SYSRUN_PRINT, 2}, {SYSRUN_BRD_SLOT, 7}, {SYSRUN_FIRMWARE_RELOAD, 1},
                       {SYSRUN_V0_RCV_PID + 23, 8191}, {SYSRUN_PCR0_DST_PID, 8191}, {SYSRUN_CONFIG_A2, 8},
                       {SYSRUN_CONFIG_A_USED0, 1}, {SYSRUN_CONFIG_B_USED2, 1}, {SYSRUN_V0_LOSS_CTL + 7, 2},
                       {SYSRUN_BYPASS0_PORT_NUM + 23, 255}, {SYSRUN_BYPASS_FLG, 0}});
    // Each entry is parameter, value written, value expected back: slot 9 comes back as 5.
    h.expect_writes({
        {SYSRUN_ERR_SETTING, 5, -1},  // max -1: non-negative values store -1
        {SYSRUN_ERR_SETTING, -5, 0},
        {SYSRUN_BRD_SLOT, 9, 5},
        {SYSRUN_CONFIG_B1, 3, 7},
        {SYSRUN_V0_LOSS_CTL + 23, 8, 4},
    });
    h.expect_read_only(SYSRUN_T0, 40);
    h.expect_read_only(SYSRUN_T1, 40);
    h.expect_out_of_range(SYSRUN_DEFS_NUMS);
    h.expect_thread_levels(SYSRUN_INPUT_PROCESS, 3);
}

TEST(SysrunShell, NullAttributesAreLoggedAndGiveNoModule) {
    std::vector<std::string> lines;
    r582::plat::set_log_sink([&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(sysrun_create(nullptr), nullptr);
    // Removed before the ASSERT, which may return early and leave a sink that refers to the dead
    // vector.
    r582::plat::set_log_sink({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[err]: create failed"), std::string::npos);
}

}  // namespace
