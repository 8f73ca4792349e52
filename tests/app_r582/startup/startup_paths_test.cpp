// Start-up failure paths. Each runs the card process in a child and ends in
// the simulated reboot: the child's reboot hook checks what happened and
// exits with the reboot status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_r582/startup/main.h"
#include "app_r582/startup/startup_hooks.h"
#include "platform/common/clock.h"
#include "platform/common/log.h"
#include "platform/common/runner.h"
#include "platform/common/thread.h"
#include "tests/app_r582/startup/startup_sim.h"

namespace {

constexpr int kReboot = r582::plat::HostRunner::kRebootExitStatus;

// Runs the card on the simulated platform; `check` runs at the reboot and
// returns a one-line summary that the test matches.
template <class Setup, class Check>
[[noreturn]] void run_card(Setup setup, Check check) {
    static StartupSim* sim = new StartupSim;
    static std::int64_t t0 = 0;
    static Check* chk = new Check(check);
    setup(*sim);
    r582::plat::set_time_scale(2000);
    t0 = r582::plat::now_ms();
    sim->runner.set_reboot_hook([] {
        std::string s = (*chk)(*sim, (r582::plat::now_ms() - t0) / 1000);
        std::fprintf(stderr, "%s\n", s.c_str());
        std::fflush(nullptr);
        std::_Exit(kReboot);
    });
    app_main();
    std::fprintf(stderr, "card process returned\n");
    std::_Exit(1);
}

// Scaled time only guarantees that no wait was skipped, so the elapsed
// time is checked against its lower bound.
std::string waited(long long secs, long long at_least) {
    return secs >= at_least ? "reboot after the waits" : "reboot after only " + std::to_string(secs) + " s";
}

std::string fmt(const char* f, long long a, long long b = 0, long long c = 0) {
    char buf[200];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

struct StartupPaths : ::testing::Test {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

// Never ready, then the liveness test fails for good: 500 polls, 71 tests,
// 30 s, reboot (about 1 + 50 + 71 + 30 s).
TEST_F(StartupPaths, DeadFpgaRebootsAfterTheSeventyFirstFailure) {
    EXPECT_EXIT(run_card([](StartupSim& s) {
                    s.fpga->set_ready_after(-1);
                    s.fpga->set_liveness_stuck(true, 0x1234);
                },
                [](StartupSim& s, long long secs) {
                    bool reset_ok = s.writes_to(0x002) == std::vector<std::uint16_t>{0, 1};
                    return waited(secs, 152) + fmt(", %lld ready polls, %lld liveness tests",
                               s.fpga->card().ready_polls, (long long)s.writes_to(0x060).size()) +
                           (reset_ok ? ", reset writes ok" : ", reset writes bad");
                }),
                ::testing::ExitedWithCode(kReboot),
                "reboot after the waits, 500 ready polls, 71 liveness tests, reset writes ok");
}

// Seventy failures and a success start the count again.
TEST_F(StartupPaths, SuccessResetsTheFailureCount) {
    EXPECT_EXIT(run_card([](StartupSim& s) {
                    s.fpga->set_ready_after(0);
                    // reads 1-70 wrong, 71 right, then wrong for good
                    s.fpga->set_read_hook(0x060, [n = 0](r582::plat::FpgaModel& m, std::uint32_t off) mutable {
                        ++n;
                        return std::uint16_t(n == 71 ? m.peek(off) : 0);
                    });
                },
                [](StartupSim& s, long long secs) {
                    return waited(secs, 173) + fmt(", %lld liveness tests", (long long)s.writes_to(0x060).size());
                }),
                ::testing::ExitedWithCode(kReboot), "reboot after the waits, 142 liveness tests");
}

// No FPGA window: defaults and reset run against the null handle, the
// ready wait runs out, then 30 s and reboot; no module is created.
TEST_F(StartupPaths, MissingFpgaRebootsAfterTheReadyWait) {
    EXPECT_EXIT(run_card([](StartupSim& s) { s.fpga->set_fail_open(true); },
                         [](StartupSim& s, long long secs) {
                             return waited(secs, 81) + fmt(", %lld entries, %lld chip nodes open",
                                                             glb_link_layer->nums, s.dud.open_descriptors());
                         }),
                ::testing::ExitedWithCode(kReboot), "reboot after the waits, 0 entries, 3 chip nodes open");
}

// A create that fails: that module is not registered, no module thread
// starts, the card reboots.
TEST_F(StartupPaths, FailedCreateIsAStartupFailure) {
    EXPECT_EXIT(run_card([](StartupSim& s) {
                    s.fpga->set_ready_after(0);
                    r582::plat::clear_thread_records();
                    set_create_filter([](const char* n) { return std::strcmp(n, "Logoctrl5") != 0; });
                },
                [](StartupSim&, long long secs) {
                    bool found = false;
                    for (int i = 0; i < glb_link_layer->nums; ++i)
                        found |= std::strcmp(glb_link_layer->register_table[i].name, "Logoctrl5") == 0;
                    return waited(secs, 31) + fmt(", %lld entries, %lld threads", glb_link_layer->nums,
                                                 (long long)r582::plat::thread_records().size()) +
                           (found ? ", Logoctrl5 registered" : "");
                }),
                ::testing::ExitedWithCode(kReboot), "reboot after the waits, 64 entries, 1 threads\n");
}

// A module thread that cannot be created is a failed start-up, logged: the
// card does not go on to supervise a module that never runs.
TEST_F(StartupPaths, FailedThreadIsAStartupFailure) {
    EXPECT_EXIT(run_card([](StartupSim& s) {
                    s.fpga->set_ready_after(0);
                    s.fpga->set_liveness_stuck(true, 0x1234);
                    r582::plat::set_thread_create_fault(
                        [](const r582::plat::ThreadSpec& t) { return std::strcmp(t.name, "Logoctrl5") == 0; });
                },
                [](StartupSim& s, long long secs) {
                    return waited(secs, 31) + fmt(", %lld entries, %lld liveness tests", glb_link_layer->nums,
                                                 (long long)s.writes_to(0x060).size());
                }),
                ::testing::ExitedWithCode(kReboot),
                "thread Logoctrl5 not created.*Logoctrl5 has no thread.*task_start failure.*"
                "reboot after the waits, 65 entries, 0 liveness tests");
}

// A reboot command that fails is logged and ends the card process with a
// failure instead of success.
TEST(TaskDelete, FailedRebootIsLoggedAndReported) {
    struct NoReboot : r582::plat::CommandRunner {
        int calls = 0;
        r582::plat::CommandResult run(const std::vector<std::string>& argv, bool) override {
            calls += argv == std::vector<std::string>{"reboot"};
            return {1, {}};
        }
    } runner;
    r582::plat::set_runner(&runner);
    r582::plat::set_time_scale(2000);
    std::vector<std::string> lines;
    r582::plat::set_log_sink([&](const std::string& l) { lines.push_back(l); });
    int rc = task_delete();
    r582::plat::set_log_sink({});
    r582::plat::set_time_scale(1);
    r582::plat::set_runner(nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(runner.calls, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[err]: reboot failed (status 1)"), std::string::npos) << lines[0];
}

}  // namespace
