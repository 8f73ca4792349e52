#include <gtest/gtest.h>

#include <climits>

#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/smc/esget/esget.h"
#include "tests/app_r582/sysrun/sysrun_fixture.h"

namespace {

using namespace sysrun_test;
using r582::plat::kFromBoard;
using V = std::vector<std::int32_t>;

std::string d7(int p) { return "D7ctrl" + std::to_string(p); }
const V kMuted{8191, 8191, 8191, 8191};

struct LossWatch : Supervisor {
    // Port p restored: its output PIDs those of the last TS send block.
    void restored_port(int p) {
        const std::uint32_t b = 0x100 * std::uint32_t(p);
        out_video_pid[p] = b, out_pcr_pid[p] = b + 1, out_audio0_pid[p] = b + 2, out_audio1_pid[p] = b + 3;
        for (int k = 0; k < 4; ++k)
            reg.put("fpgaconfig", FPGACONFIG_O_V_0_PID + 24 * k + p, std::int32_t(b) + k);
    }
    V sent(int p) { return {0x100 * p, 0x100 * p + 1, 0x100 * p + 2, 0x100 * p + 3}; }
    int writes_to(int p) {
        int n = 0;
        for (const auto& w : reg.writes())
            n += w.module == "fpgaconfig" && w.id >= FPGACONFIG_O_V_0_PID && w.id < FPGACONFIG_O_A1_0_PID + 24 &&
                 (w.id - FPGACONFIG_O_V_0_PID) % 24 == p;
        return n;
    }
};

TEST_F(LossWatch, LostVideoMutesAfterThreeSecondsAndReturnsAfterHalfASecond) {
    restored_port(5);
    set(SYSRUN_V0_ONOFF + 5, 1);
    set(SYSRUN_V0_RCV_PID + 5, 0x150);
    rates->key(fmb, kFromBoard, 0, 0x150, 0x60000 | 16);  // 16: no video (count bits aside)
    loss_ticks(1);  // the ports that do not encode are muted at once
    reg.clear_records();
    loss_ticks(299);
    EXPECT_EQ(out_pids(5), sent(5));
    EXPECT_EQ(writes_to(5), 0);
    loss_ticks(1);
    EXPECT_EQ(out_pids(5), kMuted);
    EXPECT_EQ(reg.apps("fpgaconfig"), 1);
    // Muted stays muted with nothing written again.
    reg.clear_records();
    loss_ticks(10);
    EXPECT_EQ(writes_to(5), 0);
    // Video back: fifty good ticks are not enough, the fifty-first restores.
    rates->set_word(kFromBoard, 0, 0x150, 17);
    loss_ticks(50);
    EXPECT_EQ(out_pids(5), kMuted);
    loss_ticks(1);
    EXPECT_EQ(out_pids(5), sent(5));
    // A single bad tick in a good run starts the good count again.
    rates->set_word(kFromBoard, 0, 0x150, 0);
    loss_ticks(301);
    rates->set_word(kFromBoard, 0, 0x150, 500);
    loss_ticks(30);
    rates->set_word(kFromBoard, 0, 0x150, 0);
    loss_ticks(1);
    rates->set_word(kFromBoard, 0, 0x150, 500);
    loss_ticks(50);
    EXPECT_EQ(out_pids(5), kMuted);
    loss_ticks(1);
    EXPECT_EQ(out_pids(5), sent(5));
}

// While the input routing reprograms, its point is not measuring and reads 0
// for every port: neither a healthy port nor a lost one changes state, and
// a lost port's count goes on where it stood.
TEST_F(LossWatch, TicksWhileTheInputRoutingReprogramsCountForNothing) {
    for (int p : {5, 6}) {
        restored_port(p);
        set(SYSRUN_V0_ONOFF + p, 1);
        set(SYSRUN_V0_RCV_PID + p, 0x100 + 0x10 * p);
    }
    rates->key(fmb, kFromBoard, 0, 0x150, 500);
    rates->key(fmb, kFromBoard, 0, 0x160, 0);  // port 6 has lost its video
    loss_ticks(200);
    auto reprogram = [&](int ticks) {
        br.from_board_enable = 0;
        rates->set_word(kFromBoard, 0, 0x150, 0);
        loss_ticks(ticks);
        br.from_board_enable = 1;
        rates->set_word(kFromBoard, 0, 0x150, 500);
    };
    reg.clear_records();
    reprogram(2000);  // 20 s, far beyond the loss time
    EXPECT_EQ(out_pids(5), sent(5));
    EXPECT_EQ(out_pids(6), sent(6));
    EXPECT_EQ(writes_to(5) + writes_to(6), 0);
    loss_ticks(101);
    EXPECT_EQ(out_pids(5), sent(5));
    EXPECT_EQ(out_pids(6), kMuted);
    reg.clear_records();
    reprogram(2000);
    EXPECT_EQ(out_pids(6), kMuted);
    EXPECT_EQ(writes_to(5) + writes_to(6), 0);
}

TEST_F(LossWatch, PortsThatDoNotEncodeAreMutedOnEveryTick) {
    restored_port(3);
    loss_ticks(1);  // video_onoff 0, loss control 2 (defaults)
    EXPECT_EQ(out_pids(3), kMuted);
    reg.put("fpgaconfig", FPGACONFIG_O_V_0_PID + 3, 0x300);
    loss_ticks(1);
    EXPECT_EQ(out_pids(3), kMuted);
    // Another loss control leaves the port as it stands, muted or not.
    set(SYSRUN_V0_LOSS_CTL + 3, 1);
    restored_port(6);
    set(SYSRUN_V0_LOSS_CTL + 6, 0);
    restored_port(7);
    set(SYSRUN_V0_LOSS_CTL + 7, 4);  // values above 2 do not act either
    reg.clear_records();
    loss_ticks(400);
    EXPECT_EQ(out_pids(3), kMuted);
    EXPECT_EQ(out_pids(6), sent(6));
    EXPECT_EQ(out_pids(7), sent(7));
    EXPECT_EQ(writes_to(3) + writes_to(6) + writes_to(7), 0);
}

TEST_F(LossWatch, PassThroughVideoIsFoundUnderTheRoutingKey) {
    // Bypass port number 0x13: the input routing files the PID under
    // 0x13 * 8192 + PID, whose bits below 17 are not the PID alone.
    restored_port(7);
    set(SYSRUN_BYPASS_FLG, 1 << 7);
    set(SYSRUN_BYPASS0_PORT_NUM + 7, 0x13);
    set(SYSRUN_V0_ONOFF + 7, 1);
    set(SYSRUN_V0_RCV_PID + 7, 0x170);
    rates->key(fmb, kFromBoard, 0, 0x13 * 8192 + 0x170, 900);
    loss_ticks(400);
    EXPECT_EQ(out_pids(7), sent(7));
    // Without the bypass bit the port's own key holds no video.
    set(SYSRUN_BYPASS_FLG, 0);
    loss_ticks(301);
    EXPECT_EQ(out_pids(7), kMuted);
}

// The port's blocks as they arrive while a tick's rate round holds the chip
// lock: encoding on, loss control 4, and the TS send block's output PIDs.
struct BlocksDuringRateRound : LossWatch {
    static inline BlocksDuringRateRound* self = nullptr;
    static int arrive(int chip, int cmd, vemo_d7_arg a) {
        self->set(SYSRUN_V0_ONOFF + 1, 1);
        self->set(SYSRUN_V0_LOSS_CTL + 1, 4);
        self->restored_port(1);
        return Recorders::chip_cmd(chip, cmd, a);
    }
};

TEST_F(BlocksDuringRateRound, ThePortKeepsTheOutputItGotMeanwhile) {
    // At start every port still has the defaults (encoding off, loss
    // control 2). The first rate round waits on the chip lock; the watch of
    // that tick must see the settings that came in meanwhile, not mute the
    // port that then never comes back (loss control 4 is left alone).
    self = this;
    sysrun_set_chip_command(arrive);
    reg.put(d7(10), D7CTRL_CTRL, 1);
    reg.put(d7(10), D7CTRL_BITRATE, 2700000);
    chip_rate(10, 3);
    r->cnt = 49;
    sysrun_tick(r);
    ASSERT_EQ(Recorders::calls.size(), 1u);  // the round ran and the blocks came in it
    EXPECT_EQ(out_pids(1), sent(1));
    for (int i = 0; i < 400; ++i) sysrun_tick(r);
    EXPECT_EQ(out_pids(1), sent(1));
}

TEST_F(LossWatch, MonthsOfLossStayLost) {
    restored_port(5);
    set(SYSRUN_V0_ONOFF + 5, 1);
    set(SYSRUN_V0_RCV_PID + 5, 0x150);
    r->video_loss_cnt[5] = INT_MAX - 1;  // about 248 days of 10 ms ticks
    loss_ticks(3);
    EXPECT_EQ(r->video_loss_cnt[5], INT_MAX);
    EXPECT_EQ(out_pids(5), kMuted);
}

struct Smc : Supervisor {
    // A port whose channel runs and encodes, in the statistical multiplex
    // or not, with its own rate and a measured chip output.
    void port(int p, bool in_smc, std::int32_t own, std::int32_t smc_rate, std::uint32_t out = 100) {
        reg.put(d7(p), D7CTRL_CTRL, 1);
        reg.put(d7(p), D7CTRL_ENC_ONOFF, 1);
        reg.put(d7(p), D7CTRL_BITRATE, own);
        reg.put("esget", ES_GET_SMC_MODE0 + p, in_smc ? 1 : 0);
        g_smc_v_bitrate[p] = smc_rate;
        chip_rate(p, out);
    }
    void SetUp() override {
        Supervisor::SetUp();
        for (int p = 0; p < 24; ++p) {
            reg.put(d7(p), D7CTRL_CTRL, 0);
            reg.put("esget", ES_GET_SMC_MODE0 + p, 0);
        }
        // Ports 0-3 high definition (configuration 8, first port used);
        // 4-7 configuration 8 without it; 8-11 configuration 9.
        set(SYSRUN_CONFIG_B_USED0, 0);
        set(SYSRUN_CONFIG_A1, 9);
        reg.on_write = [this](const r582::test::value_registry::write_rec& w) {
            if (w.module == "esget" && w.id == ES_GET_CTRL) esget_writes.push_back({w.value, chip_lock_held()});
        };
    }
    std::vector<std::pair<std::int32_t, bool>> esget_writes;
    // (port, rate) of the commands sent, in order.
    std::vector<std::pair<int, int>> sent() {
        std::vector<std::pair<int, int>> v;
        for (const ven_call& c : Recorders::calls) {
            EXPECT_EQ(c.cmd, 27);
            EXPECT_EQ(c.rate_flag, 1);
            EXPECT_TRUE(c.chip_lock_held);
            const int port = 8 * (c.chip == 1 ? 0 : c.chip == 0 ? 1 : 2) + c.channel;
            v.emplace_back(port, c.rate);
        }
        Recorders::calls.clear();
        return v;
    }
};

using Sent = std::vector<std::pair<int, int>>;

TEST_F(Smc, DecreasesGoBeforeIncreasesAndOwnRatesEveryRound) {
    port(0, true, 1, 20000000);   // high definition: 15,000,000
    port(1, true, 1, 20000000);   // high definition, then capped at 7,000,000 by the port
    port(4, true, 1, 500000);     // standard definition: at least 600,000
    port(5, true, 1, 8000000);    // standard definition: at most 7,000,000
    port(8, true, 1, 900000);     // configuration 9: standard definition
    port(2, false, 3000000, 0);   // encodes outside: its own rate every round
    port(3, true, 1, 4000000, 50);  // chip output of 50 or less: no update
    port(9, true, 1, 4000000);
    reg.put(d7(9), D7CTRL_ENC_ONOFF, 0);  // not encoding: nothing
    port(19, true, 1, 2000000);   // chip 2, channel 3
    EXPECT_EQ(r582_smc_control(m, 1), 0);
    EXPECT_EQ(esget_writes, (std::vector<std::pair<std::int32_t, bool>>{{1, false}}));
    EXPECT_EQ(sent(), (Sent{{2, 3000000}, {0, 15000000}, {1, 7000000}, {4, 600000}, {5, 7000000}, {8, 900000},
                            {19, 2000000}}));
    EXPECT_EQ(get(SYSRUN_ERR_SETTING), 0);

    g_smc_v_bitrate[0] = 10000000;
    g_smc_v_bitrate[4] = 5000000;
    g_smc_v_bitrate[5] = 2000000;
    g_smc_v_bitrate[19] = 1000000;
    EXPECT_EQ(r582_smc_control(m, 1), 0);
    EXPECT_EQ(esget_writes.size(), 1u);  // esget started once
    EXPECT_EQ(sent(), (Sent{{2, 3000000}, {0, 10000000}, {5, 2000000}, {19, 1000000}, {1, 7000000}, {4, 5000000},
                            {8, 900000}}));
    // A high-definition port is held at 1,000,000 at least; a decrease on a
    // port without chip output is not sent either.
    g_smc_v_bitrate[0] = 800000;
    g_smc_v_bitrate[3] = 3000000;
    EXPECT_EQ(r582_smc_control(m, 1), 0);
    EXPECT_EQ(sent(), (Sent{{2, 3000000}, {0, 1000000}, {1, 7000000}, {4, 5000000}, {5, 2000000}, {8, 900000},
                            {19, 1000000}}));

    // Off: esget stopped, every running channel with chip output gets its
    // own rate back once; then nothing until it is switched on again.
    EXPECT_EQ(r582_smc_control(m, 0), 0);
    EXPECT_EQ(esget_writes.back(), (std::pair<std::int32_t, bool>{0, false}));
    EXPECT_EQ(sent(), (Sent{{0, 1}, {1, 1}, {2, 3000000}, {3, 1}, {4, 1}, {5, 1}, {8, 1}, {9, 1}, {19, 1}}));
    EXPECT_EQ(r582_smc_control(m, 0), 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(esget_writes.size(), 2u);
    EXPECT_EQ(r582_smc_control(m, 1), 0);
    EXPECT_EQ(esget_writes.size(), 3u);
    EXPECT_EQ(esget_writes.back().first, 1);
}

// High definition takes the group's first channel in use (bit 0): a group
// of configuration 8 using only its second channel keeps the standard clamp.
TEST_F(Smc, OnlyTheGroupsFirstChannelMakesItHighDefinition) {
    set(SYSRUN_CONFIG_B_USED0, 2);
    port(0, true, 1, 20000000);
    port(4, true, 1, 20000000);
    EXPECT_EQ(r582_smc_control(m, 1), 0);
    EXPECT_EQ(sent(), (Sent{{0, 15000000}, {4, 7000000}}));
}

TEST_F(Smc, TheFirstRoundAfterStartGivesRunningChannelsTheirOwnRate) {
    port(6, false, 2500000, 0);
    port(7, false, 2600000, 0, 0);  // no chip output: left alone
    reg.put(d7(10), D7CTRL_CTRL, 1);
    reg.put(d7(10), D7CTRL_BITRATE, 2700000);
    chip_rate(10, 3);
    EXPECT_EQ(r582_smc_control(m, 0), 0);
    EXPECT_EQ(sent(), (Sent{{6, 2500000}, {10, 2700000}}));
    EXPECT_EQ(esget_writes, (std::vector<std::pair<std::int32_t, bool>>{{0, false}}));
}

TEST_F(Smc, AFailedCommandCountsForItsRoundOnly) {
    // One failed command used to stay in the module's error word for good:
    // every port then reported a configuration error and all three chips
    // were reloaded after each restart.
    set(SYSRUN_FIRMWARE_RELOAD, 2);
    for (int p = 0; p < 24; ++p) reg.put(d7(p), D7CTRL_SETTING_ERROR, 0);
    for (int p : {0, 4, 8, 12, 16, 20}) reg.put("Multiscreen" + std::to_string(p), MSCTRL_SETTTING_ERR, 0);
    for (int g = 0; g < 3; ++g) reg.put("sysconfig" + std::to_string(g), SYSCONFIG_FIRMWARE_RELOAD, 0);
    port(12, false, 3000000, 0);
    Recorders::fail_port = 12;
    r582_smc_control(m, 1);
    EXPECT_NE(get(SYSRUN_ERR_SETTING), 0);
    sysrun_chip_recovery(r);
    EXPECT_EQ(Recorders::reloads, (std::vector<std::uint32_t>{1, 2, 4}));
    // The chips restart (their modules clear the flags); the next round works.
    for (int g = 0; g < 3; ++g) reg.put("sysconfig" + std::to_string(g), SYSCONFIG_FIRMWARE_RELOAD, 0);
    Recorders::fail_port = -1;
    Recorders::reloads.clear();
    r582_smc_control(m, 1);
    EXPECT_EQ(get(SYSRUN_ERR_SETTING), 0);
    sysrun_chip_recovery(r);
    EXPECT_TRUE(Recorders::reloads.empty());
}

struct Recovery : Supervisor {
    void SetUp() override {
        Supervisor::SetUp();
        for (int p = 0; p < 24; ++p) reg.put(d7(p), D7CTRL_SETTING_ERROR, 0);
        for (int p : {0, 4, 8, 12, 16, 20}) reg.put("Multiscreen" + std::to_string(p), MSCTRL_SETTTING_ERR, 0);
    }
    void flags(int a, int b, int c) {
        const int f[3] = {a, b, c};
        for (int g = 0; g < 3; ++g) reg.put("sysconfig" + std::to_string(g), SYSCONFIG_FIRMWARE_RELOAD, f[g]);
    }
};

TEST_F(Recovery, ErroredGroupsAreReloadedUnlessAReloadIsPending) {
    const struct {
        std::vector<int> d7_err, ms_err;
        int f0, f1, f2;
        std::vector<std::uint32_t> reloads;
    } cases[] = {
        {{3, 20}, {}, 0, 0, 0, {1, 4}},
        {{3, 20}, {}, 1, 0, 1, {}},
        {{3, 20}, {}, 0, 0, 1, {1}},
        {{9, 10}, {}, 0, 2, 0, {2}},
        {{}, {16}, 0, 0, 0, {4}},
        {{}, {}, 0, 0, 0, {}},
    };
    for (const auto& c : cases) {
        for (int p = 0; p < 24; ++p) reg.put(d7(p), D7CTRL_SETTING_ERROR, 0);
        for (int p : c.d7_err) reg.put(d7(p), D7CTRL_SETTING_ERROR, 5);
        reg.put("Multiscreen16", MSCTRL_SETTTING_ERR, c.ms_err.empty() ? 0 : 1);
        flags(c.f0, c.f1, c.f2);
        Recorders::reloads.clear();
        sysrun_chip_recovery(r);
        EXPECT_EQ(Recorders::reloads, c.reloads) << c.f0 << c.f1 << c.f2;
        for (std::uint32_t mask : c.reloads) {
            int g = mask == 1 ? 0 : mask == 2 ? 1 : 2;
            EXPECT_EQ(reg.value("sysconfig" + std::to_string(g), SYSCONFIG_FIRMWARE_RELOAD), 1);
        }
    }
}

TEST_F(Recovery, TheTickRunsItOnlyWhenEnabled) {
    reg.put(d7(3), D7CTRL_SETTING_ERROR, 1);
    flags(0, 0, 0);
    for (int reload_mode : {0, 1, 2}) {
        set(SYSRUN_FIRMWARE_RELOAD, reload_mode);
        Recorders::reloads.clear();
        for (int i = 0; i < 100; ++i) sysrun_tick(r);
        // Due at ticks 50 and 100; the second finds the reload pending.
        EXPECT_EQ(Recorders::reloads.size(), reload_mode == 2 ? 1u : 0u) << reload_mode;
    }
    // Every 500 ms: a group whose chips restarted meanwhile is reloaded again.
    flags(0, 0, 0);
    Recorders::reloads.clear();
    for (int i = 0; i < 50; ++i) sysrun_tick(r);
    EXPECT_EQ(Recorders::reloads.size(), 1u);
    flags(0, 0, 0);
    for (int i = 0; i < 50; ++i) sysrun_tick(r);
    EXPECT_EQ(Recorders::reloads.size(), 2u);
}

struct Fpga : Supervisor {
    std::vector<std::uint16_t> writes_to(std::uint32_t off) {
        std::vector<std::uint16_t> v;
        for (const auto& e : model->trace())
            if (e.kind == r582::plat::FpgaAccess::write && e.off == off) v.push_back(e.value);
        return v;
    }
};

TEST_F(Fpga, MemoryErrorHoldsTheDatapathInResetUntilReady) {
    stream_test::LogCapture log;
    model->set_ready_after(2);
    const struct {
        std::uint16_t mem_error;
        std::vector<std::uint16_t> reset_writes;
        int ddr_err;
        const char* line;
    } steps[] = {
        {0, {}, 0, nullptr},
        {1, {std::uint16_t(kFpgaResetAssert)}, 1, "[err]: fpga, reset....."},  // held; ready reads 0
        {0, {}, 1, "[err]: fpga, reset waiting"},
        {0, {1}, 0, "[err]: fpga, reset finish"},
        {0, {}, 0, nullptr},
        {1, {std::uint16_t(kFpgaResetAssert)}, 1, "[err]: fpga, reset....."},  // a new error: again
    };
    for (const auto& s : steps) {
        model->set_mem_error(s.mem_error);
        model->clear_trace();
        log.lines.clear();
        sysrun_fpga_watch(r);
        EXPECT_EQ(writes_to(0x002), s.reset_writes);
        EXPECT_EQ(get(SYSRUN_FPGA_DDR_ERR), s.ddr_err);
        if (s.line) EXPECT_EQ(log.count(s.line), 1) << s.line;
        else EXPECT_TRUE(log.lines.empty());
    }
}

TEST_F(Fpga, ARealTimeRestartWhileHeldStillReleasesTheReset) {
    // A level-4 change (a TS block, say) restarts the real-time level while
    // the datapath is held: the release must still come once it is ready.
    model->set_ready_after(1);
    model->set_mem_error(1);
    sysrun_fpga_watch(r);
    model->set_mem_error(0);
    sysrun_realtime_step(r);
    model->clear_trace();
    sysrun_fpga_watch(r);
    EXPECT_EQ(writes_to(0x002), (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(get(SYSRUN_FPGA_DDR_ERR), 0);
}

TEST_F(Fpga, FrameDropFollowsTheInputErrorProcess) {
    const struct {
        int n;
        std::vector<std::pair<std::uint32_t, std::uint16_t>> writes;
    } cases[] = {
        {3, {{0x084, 1}, {0x086, 2}, {0x098, 6}}},
        {0, {{0x084, 0}, {0x098, 0}}},
        {10, {{0x084, 1}, {0x086, 9}, {0x098, 20}}},
    };
    for (const auto& c : cases) {
        set(SYSRUN_INPUT_PROCESS, c.n);
        model->clear_trace();
        sysrun_realtime_step(r);
        std::vector<std::pair<std::uint32_t, std::uint16_t>> w;
        for (const auto& e : model->trace())
            if (e.kind == r582::plat::FpgaAccess::write) w.emplace_back(e.off, e.value);
        EXPECT_EQ(w, c.writes) << c.n;
    }
}

TEST_F(Supervisor, TickRunsEachJobAtItsPeriod) {
    r582_global_smc_onoff = 1;
    reg.put(d7(2), D7CTRL_CTRL, 1);
    reg.put(d7(2), D7CTRL_ENC_ONOFF, 1);
    reg.put("esget", ES_GET_SMC_MODE0 + 2, 0);
    for (int p = 0; p < 24; ++p)
        if (p != 2) reg.put(d7(p), D7CTRL_CTRL, 0);
    bus.clear_transfers();
    model->set_trace_reads(true);
    model->clear_trace();
    for (int i = 0; i < 200; ++i) sysrun_tick(r);
    EXPECT_EQ(bus.transfers().size(), 20u);    // every 100 ms
    EXPECT_EQ(Recorders::calls.size(), 4u);    // every 500 ms: port 2's own rate
    int watch_reads = 0;
    for (const auto& e : model->trace()) watch_reads += e.kind == r582::plat::FpgaAccess::read && e.off == 0x01A;
    EXPECT_EQ(watch_reads, 2);                  // every second
    EXPECT_EQ(r->cnt, 200u);
    sysrun_allocation_step(r);
    EXPECT_EQ(r->cnt, 0u);
}

}  // namespace
