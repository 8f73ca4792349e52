/*
 * Exercises the parameter side of the loudness module: a harness wraps a freshly created module
 * with its set, get, app and start functions, then checks defaults, clamping and out-of-range ids.
 * Log text is captured through a temporary sink, and one test creates and destroys a module with
 * no harness around it.
 */
#include <gtest/gtest.h>

#include "app_r582/audio/audioalc.h"
#include "tests/app_r582/d7/shell_harness.h"

namespace {

alc_obj* make() {
    static alc_attrs a{};
    return alc_create(&a);
}

TEST(AlcShell, DefaultsClampsAndLevels) {
    shell_test::Harness<alc_obj> h("audioalc", make(), alc_set_params, alc_get_params, alc_app, tskALC_start);
    h.expect_defaults({{ALC_PRINT, 1}, {ALC_ONOFF, 0}, {ALC_TARGET_LOUDNESS, -10},
                       {ALC_TARGET_LOUDNESS + 23, -10}, {ALC_LOUDNESS_MODE + 23, 0}, {ALC_PORT_NUMBER, 0}});
    // Rows hold an id, the value written and the value read back. The port mask stops at 16777215,
    // which is 2^24 - 1, one bit for each port from 0 to 23.
    h.expect_writes({
        {ALC_TARGET_LOUDNESS + 5, -50, -45},
        {ALC_TARGET_LOUDNESS + 23, 0, -7},
        {ALC_PORT_NUMBER, 0x7FFFFFFF, 16777215},
        {ALC_ONOFF + 23, 2, 1},
    });
    h.expect_out_of_range(ALC_PARAMS_NUMS);
    h.expect_thread_levels(ALC_ONOFF + 1, 1);
}

TEST(AlcShell, NullAttributesGiveNoModule) { EXPECT_EQ(alc_create(nullptr), nullptr); }

TEST(AlcShell, ChangeAndPostAreLoggedWithTheModulesTexts) {
    shell_test::Harness<alc_obj> h("audioalc", make(), alc_set_params, alc_get_params, alc_app, tskALC_start);
    std::vector<std::string> lines;
    r582::plat::g_report_level_override = 4;
    r582::plat::set_log_sink([&](const std::string& l) { lines.push_back(l); });
    h.set(ALC_CTRL, 1);
    pthread_link_app(h.link());
    // The sink holds a reference to the local lines, so it has to be replaced before that vector
    // goes out of scope.
    r582::plat::set_log_sink({});
    r582::plat::g_report_level_override = -1;
    std::string all;
    for (auto& l : lines) all += l;
    EXPECT_NE(all.find("ALC_params changed id 0 value now 1 old 0"), std::string::npos) << all;
    EXPECT_NE(all.find("ALC_post start sem"), std::string::npos) << all;
}

// Never started: destroying leaves nothing for the leak check.
TEST(AlcShell, DestroyFreesAnUnstartedModule) {
    alc_attrs a{};
    auto* m = alc_create(&a);
    ASSERT_NE(m, nullptr);
    alc_destroy(m);
}

}  // namespace
