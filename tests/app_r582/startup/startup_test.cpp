#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_r582/startup/main.h"
#include "app_r582/core/pthread_feeddog.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/audio/audioalc.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/fpga/pcr_rebuild/pcr_rebuild.h"
#include "app_r582/fpga/fpga_port_regs.h"
#include "app_r582/fpga/pid_bitrate.h"
#include "platform/common/clock.h"
#include "platform/common/thread.h"
#include "tests/app_r582/startup/startup_sim.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> expected_names() {
    std::vector<std::string> n;
    for (int p = 0; p < 24; ++p) {
        n.push_back("D7ctrl" + std::to_string(p));
        n.push_back("Logoctrl" + std::to_string(p));
        if (p % 4 == 0) n.push_back("Multiscreen" + std::to_string(p));
    }
    for (int k = 0; k < 3; ++k) n.push_back("sysconfig" + std::to_string(k));
    for (const char* s : {"sysrun", "fpgaconfig", "esparse", "esget", "audioalc", "pcrRebuild", "bypass", "cmdproc"})
        n.push_back(s);
    return n;
}

void* handle_of(const std::string& name) {
    for (int i = 0; i < glb_link_layer->nums; ++i)
        if (name == glb_link_layer->register_table[i].name) return glb_link_layer->register_table[i].handle;
    return nullptr;
}

bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// One whole start-up on the simulated card, then supervision with the
// watchdog feeding while every module thread exists. Module threads live as
// long as the process, so the platform is never torn down and the test
// ends the process itself.
void start_up_and_supervise() {
    StartupSim& sim = *new StartupSim;
    sim.fpga->set_ready_after(5);
    static std::atomic<bool> rebooted{false};
    sim.runner.set_reboot_hook([] { rebooted = true; });
    r582::plat::clear_thread_records();
    // Slow enough that a loaded host cannot starve the 450 ms feeds past
    // the 1 s timeout (real margin about 140 ms).
    r582::plat::set_time_scale(4);

    std::thread& card = *new std::thread([] { app_main(); });
    ASSERT_TRUE(wait_until([&] { return sim.writes_to(0x060).size() >= 2; }, 60s));

    // Registry: 65 entries in order, priority 15, no delete, all started;
    // only the command link has no parameter functions.
    ASSERT_EQ(glb_link_layer->nums, 65);
    auto names = expected_names();
    for (int i = 0; i < 65; ++i) {
        const register_task_obj& e = glb_link_layer->register_table[i];
        EXPECT_EQ(names[std::size_t(i)], e.name) << i;
        EXPECT_EQ(e.priority, 15);
        EXPECT_EQ(e.del, nullptr);
        EXPECT_NE(e.handle, nullptr) << e.name;
        EXPECT_NE(e.start, nullptr) << e.name;
        EXPECT_NE(e.id, pthread_t{}) << e.name;
        bool cmd = i == 64;
        EXPECT_EQ(e.set_params == nullptr, cmd) << e.name;
        EXPECT_EQ(e.app == nullptr, cmd) << e.name;
    }
    EXPECT_EQ(static_cast<D7ctrl_obj*>(handle_of("D7ctrl9"))->chip_index, 0);
    EXPECT_EQ(static_cast<D7ctrl_obj*>(handle_of("D7ctrl7"))->chip_index, 1);
    EXPECT_EQ(static_cast<D7ctrl_obj*>(handle_of("D7ctrl16"))->chip_index, 2);
    EXPECT_EQ(static_cast<sysconfig_obj*>(handle_of("sysconfig0"))->chip_index, 1);
    EXPECT_EQ(static_cast<sysconfig_obj*>(handle_of("sysconfig1"))->chip_index, 0);
    EXPECT_EQ(static_cast<sysconfig_obj*>(handle_of("sysconfig2"))->chip_index, 2);
    // Rate queries handed out: the chip-side query to the channel modules,
    // the point query to the supervisor, loudness and PCR modules.
    for (int p : {0, 13, 23}) {
        auto* d = static_cast<D7ctrl_obj*>(handle_of("D7ctrl" + std::to_string(p)));
        EXPECT_EQ(d->get_v_bitrate, r582_get_pid_bitrate);
        EXPECT_EQ(d->pid_br_get, &glb_pid_get_br);
        EXPECT_EQ(d->fpga_aspect_ratio_adjust, r582_fpga_aspect_ratio_limit);
        EXPECT_EQ(static_cast<logoctrl_obj*>(handle_of("Logoctrl" + std::to_string(p)))->get_v_bitrate,
                  r582_get_pid_bitrate);
    }
    EXPECT_EQ(static_cast<Multiscreen_obj*>(handle_of("Multiscreen20"))->get_v_bitrate, r582_get_pid_bitrate);
    EXPECT_EQ(static_cast<sysrun_obj*>(handle_of("sysrun"))->get_v_bitrate, vemo_get_pid_bitrate);
    EXPECT_EQ(static_cast<alc_obj*>(handle_of("audioalc"))->get_a_bitrate, vemo_get_pid_bitrate);
    EXPECT_EQ(static_cast<pcr_rebuild_obj*>(handle_of("pcrRebuild"))->get_bitrate, vemo_get_pid_bitrate);

    // Threads: the watchdog at 99 first, then 65 module threads at 15 with
    // their stacks, whatever policy the host granted, each named like its
    // registry entry so a trace tells the instances apart.
    auto recs = r582::plat::thread_records();
    ASSERT_GE(recs.size(), 66u);
    recs.resize(66);
    EXPECT_EQ(recs[0].fifo_priority, 99);
    EXPECT_EQ(recs[0].stack_size, 128608u);
    int big = 0, mid = 0, std_stack = 0;
    for (std::size_t i = 1; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].name, names[i - 1]);
        EXPECT_EQ(recs[i].fifo_priority, 15);
        big += recs[i].stack_size == 4194304;
        mid += recs[i].stack_size == 2097152;
        std_stack += recs[i].stack_size == 1388608;
    }
    EXPECT_EQ(big, 2);
    EXPECT_EQ(mid, 3);
    EXPECT_EQ(std_stack, 60);

    // FPGA: the defaults in order, then reset assert, release in the ready
    // loop and once more after it, then the liveness tests.
    auto want = expected_fpga_defaults();
    ASSERT_EQ(want.size(), 80885u);
    auto tr = sim.fpga->trace();
    ASSERT_GE(tr.size(), want.size() + 5);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
        mismatches += tr[i].off != want[i].first || tr[i].value != std::uint16_t(want[i].second);
    EXPECT_EQ(mismatches, 0u);
    std::size_t at = want.size();
    EXPECT_EQ(tr[at].off, 0x002);
    EXPECT_EQ(tr[at].value, kFpgaResetAssert);
    EXPECT_EQ(tr[at + 1].off, 0x002);
    EXPECT_EQ(tr[at + 1].value, 1);
    EXPECT_EQ(tr[at + 2].off, 0x002);
    EXPECT_EQ(tr[at + 2].value, 1);
    EXPECT_EQ(sim.writes_to(0x002).size(), 3u);
    EXPECT_EQ(sim.writes_to(0x060)[0], kFpgaLivenessPattern);
    EXPECT_EQ(sim.fpga->card().ready_polls, 6u);
    EXPECT_EQ(sim.fpga->out_of_window() + sim.fpga->odd_offset(), 0u);

    // Chip devices open.
    EXPECT_EQ(sim.dud.open_descriptors(), 3);
    for (int d : glb_hard_info.h_dud) EXPECT_GE(d, 0);

    // Modules wait for the chassis: nothing started them.
    auto* d0 = static_cast<D7ctrl_obj*>(handle_of("D7ctrl0"));
    EXPECT_EQ(d0->head.start_stop_rst, 1);

    // Watchdog: descriptor stored, pin 57 an input, the feeds keep going.
    EXPECT_GE(glb_hard_info.h_watchdog.load(), 0);
    EXPECT_FALSE(sim.gpio.is_output(57));
    std::int64_t t0 = r582::plat::now_ms();
    ASSERT_TRUE(wait_until([&] { return r582::plat::now_ms() - t0 > 6000; }, 60s));
    EXPECT_EQ(sim.gpio.max706_misses(), 0) << "longest gap " << sim.gpio.max706_longest_gap_ns() / 1000000 << " ms";
    auto led = sim.gpio.edges_of(78);
    ASSERT_GE(led.size(), 4u);
    for (std::size_t i = 0; i < led.size(); ++i) EXPECT_EQ(led[i].level, i % 2 == 0 ? 0 : 1) << i;
    auto dog = sim.gpio.edges_of(58);
    if (!dog.empty() && dog[0].level == 1) dog.erase(dog.begin());  // the rise of the open
    ASSERT_GE(dog.size(), 8u);
    for (std::size_t i = 0; i + 1 < dog.size(); i += 2) {
        EXPECT_EQ(dog[i].level, 0);
        EXPECT_EQ(dog[i + 1].level, 1);
        EXPECT_GE(dog[i + 1].t_ns - dog[i].t_ns, 1000000);
    }
    EXPECT_EQ(sim.gpio.ignored_writes(), 0);

    // Stopped, the watchdog chip notices the missing feeds.
    feeddog_request_stop();
    t0 = r582::plat::now_ms();
    ASSERT_TRUE(wait_until([&] { return r582::plat::now_ms() - t0 > 1600; }, 30s));
    EXPECT_GE(sim.gpio.max706_misses(), 1);

    card_request_stop();
    card.join();
    EXPECT_FALSE(rebooted);
}

TEST(Startup, SimulatedCardComesUpAndKeepsTheWatchdogFed) {
    start_up_and_supervise();
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
