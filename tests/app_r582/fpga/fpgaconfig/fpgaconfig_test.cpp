/*
 * Checks the fpgaconfig module at three levels: its parameter table and clamps, a run object
 * stepped by hand against an FPGA model, and the module's own thread. The fixture creates the run
 * in SetUp, so the writes of that step are already in the trace when a test body begins; a test
 * that looks at a later step clears the trace first. Parameters go in through
 * fpgaconfig_set_params, reach the registers in fpgaconfig_program_pass, and are then checked both
 * as an exact write sequence and as tables held by the model. The delayed rate write is counted in
 * fpgaconfig_cycle calls, which the tests make themselves.
 */
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"

#include <gtest/gtest.h>

#include <set>

#include "app_r582/startup/main.h"
#include "app_r582/fpga/mailbox/fpga_ram.h"
#include "app_r582/fpga/pid_bitrate.h"
#include "platform/common/clock.h"
#include "tests/app_r582/d7/shell_harness.h"
#include "tests/app_r582/fpga/stream_fixture.h"

namespace {

using namespace r582::plat;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(FpgaconfigShell, IdOrderDiffersFromFieldOrder) {
    // the picture-in-picture PIDs come before the on/off switches by id
    // but after the rendition PIDs in the block
    EXPECT_EQ(fpgaconfig_params_def[FPGACONFIG_O_PIP_0_PID].offset, int(offsetof(fpgaconfig_params, o_pip_pid)));
    // Element 23 is the last of a 24-port array of 4-byte values, 92 bytes past its start, so an
    // id run that slipped by one would show here.
    EXPECT_EQ(fpgaconfig_params_def[FPGACONFIG_V_0_ON_OFF + 23].offset,
              int(offsetof(fpgaconfig_params, vid_on_off) + 23 * 4));
}

TEST(FpgaconfigShell, DefaultsAndClamps) {
    // Empty attributes: no card, init function or rate block is attached for the parameter checks.
    static fpgaconfig_attrs a{};
    shell_test::Harness<fpgaconfig_obj> h("fpgaconfig", fpgaconfig_create(&a), fpgaconfig_set_params,
                                          fpgaconfig_get_params, fpgaconfig_app, tskFpgaConfig_start);
    h.expect_defaults({{FPGACONFIG_PRINT, 3}, {FPGACONFIG_BRD_SLOT, 5}, {FPGACONFIG_SYS_BR, 32500000},
                       {FPGACONFIG_O_A1_0_PID + 23, 8191}, {FPGACONFIG_O_PIP_0_PID, 8191},
                       {FPGACONFIG_V_0_A1_ON_OFF + 23, 1}, {FPGACONFIG_MULTISCREEN_PORT0_OUT5_V_PID, 0},
                       {FPGACONFIG_V_0_FPGA_ASPECT, 3}, {FPGACONFIG_V_0_FPGA_ASPECT_FR + 23, 0},
                       {FPGACONFIG_SEY_SYS_RATE_CTRL, 0}});
    // Each row is id, value written, value expected back. Out-of-range values are clamped, not
    // refused: slot 7 comes back as the limit 6, not as the default 5.
    h.expect_writes({
        {FPGACONFIG_O_V_0_PID + 3, 10, 32},
        {FPGACONFIG_MULTISCREEN_PORT0_OUT1_V_PID + 4, 9000, 8191},
        {FPGACONFIG_SYS_BR, -1, 0},
        {FPGACONFIG_BRD_SLOT, 7, 6},
    });
    h.expect_out_of_range(FPGACONFIG_PARAM_NUM);
}

// Never started: destroying leaves nothing for the leak check.
TEST(FpgaconfigShell, DestroyFreesAnUnstartedModule) {
    fpgaconfig_attrs a{};
    auto* m = fpgaconfig_create(&a);
    ASSERT_NE(m, nullptr);
    fpgaconfig_destroy(m);
}

// Atomic since the thread test has the module build its run, and so call the init hook, on another
// thread.
std::atomic<int> g_init_calls{0};
hard_info* g_init_hard = nullptr;
// Records the call and forwards it to the real fpga_init, so the reset writes still reach the
// model and can be checked.
int counting_init(hard_info* hard) {
    ++g_init_calls;
    g_init_hard = hard;
    return fpga_init(hard);
}

// A module and its run on the modelled card, without the module's thread, so the test decides when
// a pass or a cycle happens. The run is created from the module and takes later parameter changes
// from it, so m has to outlive r.
struct Fpgaconfig : stream_test::CardOnModel {
    fpgaconfig_obj* m = nullptr;
    fpgaconfig_run* r = nullptr;

    void SetUp() override {
        CardOnModel::SetUp();
        fpgaconfig_attrs a{&hard, counting_init, &br};
        m = fpgaconfig_create(&a);
        ASSERT_NE(m, nullptr);
        // The counter is global and keeps its value between tests; clearing it here makes it cover
        // just the run creation below.
        g_init_calls = 0;
        r = fpgaconfig_run_create(m);
        ASSERT_NE(r, nullptr);
    }
    // Goes down in reverse order of creation: run, module, card. When a test has given the module
    // away, m is null and the delete does nothing.
    void TearDown() override {
        fpgaconfig_run_destroy(r);
        delete m;
        CardOnModel::TearDown();
    }
    void set(int id, std::int32_t v) { fpgaconfig_set_params(m, id, v); }
    // Copies the first pid_cnt entries, the used part of the list, so the result stays as it was
    // when a later pass changes the control.
    std::vector<std::uint32_t> list(pid_br_ctl* c) { return {c->obj->pid_mem, c->obj->pid_mem + c->obj->pid_cnt}; }
    // Rate register writes (low half, high half) as whole rates.
    std::vector<std::uint32_t> rate_writes() {
        std::vector<std::uint32_t> out;
        std::uint32_t lo = 0;
        for (auto [off, v] : writes()) {
            // The low half is kept until the high half arrives and completes the rate: 0x9680,
            // then 0x0098, gives 0x00989680 = 10000000. A low half with no high half after it
            // yields nothing.
            if (off == 0x094) lo = v;
            if (off == 0x092) out.push_back(v << 16 | lo);
        }
        return out;
    }
    // Steps the run by hand; the delay before the configured rate is written is measured in these
    // calls.
    void cycles(int n) {
        for (int i = 0; i < n; ++i) fpgaconfig_cycle(r);
    }
};

TEST_F(Fpgaconfig, StartResetsTheOutputMapThenBuildsFiveBlankPoints) {
    EXPECT_EQ(g_init_calls, 1);
    EXPECT_EQ(g_init_hard, &hard);
    auto w = writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w[0], std::make_pair(0x082u, 7u)) << "the map reset comes first";
    // Entry 0 is the first, 125 the last one a programming pass fills (96 port entries and 30
    // rendition entries), and 255 the last of the map.
    for (std::uint32_t e : {0u, 125u, 255u}) {
        OutPidEntry x = out_pid_entry(*model, e);
        EXPECT_EQ(x.src, 0x1FFF);
        EXPECT_EQ(x.port, 0xFFFF);
        EXPECT_EQ(x.dst, 0x1FFF);
    }
    // The four from-chip points share one register base and are told apart by their set type; the
    // to-board point uses type 0 again, but at its own base.
    pid_br_ctl* pts[] = {br.from_d7, br.from_d7a, br.from_d7b, br.from_d7c, br.to_board};
    const std::uint32_t base[] = {0x4AA, 0x4AA, 0x4AA, 0x4AA, 0x4C8};
    const std::uint32_t type[] = {0, 2, 3, 4, 0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(pts[i], nullptr) << i;
        EXPECT_EQ(pts[i]->fpga_offset, base[i]);
        EXPECT_EQ(pts[i]->pid_set_type, type[i]);
        // Compares each pair, so no two points may be the same control object.
        for (int j = 0; j < i; ++j) EXPECT_NE(pts[i], pts[j]);
    }
    for (std::uint32_t i : {0u, 511u}) {
        EXPECT_EQ(rate_key(*model, kFromChip, i), kBlankRateKey);
        EXPECT_EQ(rate_key(*model, kToBoard, i), kBlankRateKey);
    }
    // Nothing programmed yet: the chip outputs read as no rate.
    set_rate_word(*model, kFromChip, 0, 0x100, 50);
    EXPECT_EQ(br.from_d7_enable, 0u);
    EXPECT_EQ(br.to_board_enable, 0u);
    // The model has just been given a rate of 50 for 0x100, so this 0 is not simply the content of
    // an empty rate RAM.
    EXPECT_EQ(r582_get_pid_bitrate(&br, 0x100, 0), 0u);
}

TEST_F(Fpgaconfig, ProgrammingPassWritesTheOutputMapsInOrder) {
    set(FPGACONFIG_BRD_SLOT, 3);
    set(FPGACONFIG_PCR_REBUILD_ENA, 1);
    // PIDs are 16 apart per port, so apart from the shared one set below they are all different:
    // port 23 gets 0x270 to 0x273. A value in the wrong entry is then visible.
    for (int p = 0; p < 24; ++p) {
        set(FPGACONFIG_O_V_0_PID + p, 0x100 + 16 * p);
        set(FPGACONFIG_O_PCR_0_PID + p, 0x101 + 16 * p);
        set(FPGACONFIG_O_A0_0_PID + p, 0x102 + 16 * p);
        set(FPGACONFIG_O_A1_0_PID + p, 0x103 + 16 * p);
    }
    set(FPGACONFIG_O_PCR_0_PID + 7, 0x100 + 16 * 7);  // video and PCR on one PID
    set(FPGACONFIG_V_0_ON_OFF + 2, 0);
    set(FPGACONFIG_V_0_A1_ON_OFF + 9, 0);
    // Each rendition output has 24 ids, one per port. Adding 4 picks port 4, the first port of the
    // second group of four.
    for (int k = 0; k < 5; ++k) set(FPGACONFIG_MULTISCREEN_PORT0_OUT1_V_PID + 24 * k + 4, 0x900 + k);
    set(FPGACONFIG_MULTISCREEN_PORT0_OUT1_V_PID + 5, 0x999);  // not a group's first port: stored only
    // Drops the writes made while the run was created, which would otherwise precede the pass in
    // the comparison.
    model->clear_trace();
    fpgaconfig_program_pass(r);
    EXPECT_EQ(br.from_d7_enable, 1u);
    EXPECT_EQ(br.to_board_enable, 1u);

    const fpgaconfig_params& p = m->params;
    // The writes before the map entries. The rate goes out low half first: 0x01EF and 0xE920 make
    // 0x01EFE920 = 32500000, the default, as rate control is off. The last pair is the PCR rebuild
    // switch set above.
    Writes want = {{0x080, 3},      {0x082, 7},  {0x528, 0xCD}, {0x52A, 0xFE60}, {0x52C, 0xCD},
                   {0x52E, 0xFE60}, {0x530, 0xCD}, {0x532, 0xFE60}, {0x090, 3}, {0x094, 0xE920},
                   {0x092, 0x01EF}, {0x096, 3},  {0x080, 3},    {0x63E, 1}};
    // Expected writes for one output map entry. The index, source, port and output PID come first;
    // the 1 and 0 at 0x432 follow once all four are in place.
    auto entry = [&want](std::uint32_t idx, std::uint32_t src, int port, std::uint32_t dst) {
        Writes e = {{0x434, idx}, {0x436, src}, {0x43C, std::uint32_t(port)}, {0x43A, dst}, {0x432, 1}, {0x432, 0}};
        want.insert(want.end(), e.begin(), e.end());
    };
    for (int q = 0; q < 24; ++q) {
        // The source keys of port q start at (q + 1) * 256. Port 2 has 0x300 for video, 0x301 for
        // PCR, 0x302 and 0x303 for its audios.
        std::uint32_t chip = std::uint32_t(q + 1) * 256;
        // A switched-off output still gets its entry, carrying the null PID 8191, so an older PID
        // does not stay behind in the map.
        auto on = [](std::int32_t sw, std::int32_t pid) { return sw ? std::uint32_t(pid) : 8191u; };
        entry(4 * std::uint32_t(q), chip, q, on(p.vid_on_off[q], p.o_v_pid[q]));
        entry(4 * std::uint32_t(q) + 1, chip + 1, q, on(p.vid_on_off[q], p.o_pcr_pid[q]));
        entry(4 * std::uint32_t(q) + 2, chip + 2, q, on(p.vid_a0_on_off[q], p.o_a0_pid[q]));
        entry(4 * std::uint32_t(q) + 3, chip + 3, q, on(p.vid_a1_on_off[q], p.o_a1_pid[q]));
        // Renditions are written within the port loop, after the own entries of ports 0, 4, 8 and
        // so on, although their indices start at 96. For port 4 and k = 2 the entry is 96 + 5 + 2
        // = 103 and the source 0x90A + 0x400 + 20 = 0xD1E.
        if (q % 4 == 0) {
            const std::int32_t* ms[] = {p.ms_out1_v_pid, p.ms_out2_v_pid, p.ms_out3_v_pid, p.ms_out4_v_pid,
                                        p.ms_out5_v_pid};
            for (int k = 0; k < 5; ++k)
                entry(96 + 5 * std::uint32_t(q / 4) + std::uint32_t(k), 0x90A + 1024 * std::uint32_t(q / 4) + 10 * std::uint32_t(k),
                      q, std::uint32_t(ms[k][q]));
        }
        // The PCR map is a separate table with one entry per port and its own pulse at 0x450. It
        // takes the configured PID directly, not through the on() lambda.
        Writes pcr = {{0x452, q}, {0x454, p.o_pcr_pid[q]}, {0x450, 1}, {0x450, 0}};
        want.insert(want.end(), pcr.begin(), pcr.end());
    }
    // No entry is set up ahead of these closing pulses; they are listed because the comparison
    // below is exact in count and order.
    Writes tail = {{0x432, 1}, {0x432, 0}, {0x432, 1}, {0x432, 0}, {0x430, 0},
                   {0x450, 1}, {0x450, 0}, {0x450, 1}, {0x450, 0}};
    want.insert(want.end(), tail.begin(), tail.end());
    Writes got;
    // Leaves out the registers of the rate points, whose bases are 0x4AA and 0x4C8. Their outcome
    // is checked through the lists and keys further down.
    for (auto x : writes())
        if (x.first < 0x4AA || x.first > 0x4D2) got.push_back(x);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "write " << i;

    // The maps as the FPGA holds them.
    EXPECT_EQ(out_pid_entry(*model, 8).dst, 8191) << "port 2 video off";
    EXPECT_EQ(out_pid_entry(*model, 9).dst, 8191) << "port 2 PCR off with its video";
    EXPECT_EQ(out_pid_entry(*model, 10).dst, 0x102 + 32);
    EXPECT_EQ(out_pcr_entry(*model, 2), 0x101 + 32) << "the PCR map ignores the switch";
    EXPECT_EQ(out_pid_entry(*model, 39).dst, 8191) << "port 9 audio 1 off";
    for (int k = 0; k < 5; ++k) {
        OutPidEntry e = out_pid_entry(*model, 101 + std::uint32_t(k));
        EXPECT_EQ(e.src, 0xD0A + 10 * k);
        EXPECT_EQ(e.dst, 0x900 + k);
        EXPECT_EQ(e.port, 4);
    }
    EXPECT_EQ(out_pid_entry(*model, 96).dst, 0) << "renditions not set yet carry 0";
    EXPECT_EQ(out_pid_entry(*model, 126).port, 0xFFFF) << "entries past 125 keep the reset";

    // Points: the 96 chip PIDs in every from-chip list; the to-board keys
    // whatever the switches, a shared video and PCR PID once.
    std::vector<std::uint32_t> chip;
    for (std::uint32_t q = 0; q < 24; ++q)
        for (std::uint32_t k = 0; k < 4; ++k) chip.push_back((q + 1) * 256 + k);
    for (pid_br_ctl* c : {br.from_d7.load(), br.from_d7a.load(), br.from_d7b.load(), br.from_d7c.load()})
        EXPECT_EQ(list(c), chip);
    for (std::uint32_t i = 0; i < 96; ++i) ASSERT_EQ(rate_key(*model, kFromChip, i), chip[i]) << i;
    // To-board keys carry the port above the 13-bit PID, so one PID on two ports gives two keys:
    // port 2 with 0x120 is 0x4120. The set drops duplicates and yields the ascending order
    // expected of the list.
    std::set<std::uint32_t> board;
    for (std::uint32_t q = 0; q < 24; ++q)
        for (std::int32_t pid : {p.o_v_pid[q], p.o_pcr_pid[q], p.o_a0_pid[q], p.o_a1_pid[q]})
            board.insert(q * 8192 + std::uint32_t(pid));
    // 24 ports with 4 PIDs give 96 keys, less the one that video and PCR share on port 7.
    EXPECT_EQ(board.size(), 95u);
    EXPECT_EQ(list(br.to_board), std::vector<std::uint32_t>(board.begin(), board.end()));
    EXPECT_TRUE(board.count(2 * 8192 + 0x100 + 32)) << "switched off, still measured";

    // Rates of the chip outputs by bank, as the channel modules read them.
    set_rate_word(*model, kFromChip, 0, 0x300, 0x20000 | 700);
    // 0x1803 is the second audio of port 23, (23 + 1) * 256 + 3, the last key in the list. Bank 3
    // is the one read through from_d7c.
    set_rate_word(*model, kFromChip, 3, 0x1803, 0x99);
    // Bit 17 was set together with the 700 and must not show up in the rate.
    EXPECT_EQ(r582_get_pid_bitrate(&br, 0x300, 0), 700u);
    EXPECT_EQ(vemo_get_pid_bitrate(br.from_d7c, 0x1803), 0x99u);
    set_rate_word(*model, kToBoard, 0, 9 * 8192 + 0x103 + 144, 12);
    EXPECT_EQ(vemo_get_pid_bitrate(br.to_board, 9 * 8192 + 0x103 + 144), 12u);

    // After the stop the query gives 0 although the model still holds the 700.
    fpgaconfig_stop(r);
    EXPECT_EQ(br.from_d7_enable, 0u);
    EXPECT_EQ(r582_get_pid_bitrate(&br, 0x300, 0), 0u);
}

TEST_F(Fpgaconfig, OutputRateFollowsTheConfiguredRateInTwoSteps) {
    set(FPGACONFIG_SEY_SYS_RATE_CTRL, 1);
    set(FPGACONFIG_SYS_BR, 80000000);
    model->clear_trace();
    fpgaconfig_program_pass(r);
    // The parameter is in bits per second, the register in bytes. As the rate has changed, the
    // pass writes the default first and leaves 80000000 / 8 = 10000000 for the 300th cycle; 299
    // cycles and then one more pin that limit.
    EXPECT_EQ(rate_writes(), (std::vector<std::uint32_t>{32500000}));
    model->clear_trace();
    cycles(299);
    EXPECT_TRUE(rate_writes().empty());
    cycles(1);
    EXPECT_EQ(rate_writes(), (std::vector<std::uint32_t>{10000000}));
    auto w = writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], std::make_pair(0x094u, 0x9680u));
    EXPECT_EQ(w[1], std::make_pair(0x092u, 0x0098u));

    // The same rate again within the 300 cycles: at once, and the delayed
    // write still comes.
    set(FPGACONFIG_SYS_BR, 60000000);
    fpgaconfig_program_pass(r);
    cycles(100);
    set(FPGACONFIG_SYS_BR, 60000001);  // same rate in bytes per second
    set(FPGACONFIG_BRD_SLOT, 1);
    model->clear_trace();
    fpgaconfig_program_pass(r);
    // 60000001 / 8 truncates to 7500000, equal to the rate of the pass before, so this pass writes
    // it without going through the default.
    EXPECT_EQ(rate_writes(), (std::vector<std::uint32_t>{7500000}));
    model->clear_trace();
    // The 100 cycles before the second pass and these 200 make 300, which shows that a pass with
    // an unchanged rate does not restart the count.
    cycles(200);
    EXPECT_EQ(rate_writes(), (std::vector<std::uint32_t>{7500000}));
    model->clear_trace();
    cycles(100);
    // Ten more cycles would go past 65535. A count that wrapped to 0 would reach 300 again and
    // repeat the delayed write.
    r->sys_o_rate_set_count = 65530;  // a long run later
    cycles(10);
    EXPECT_TRUE(rate_writes().empty());
    EXPECT_EQ(r->sys_o_rate_set_count, 65535) << "the count stops at 65535";

    // Control off: the default at once, whatever the rate, and no delayed write.
    set(FPGACONFIG_SEY_SYS_RATE_CTRL, 0);
    model->clear_trace();
    fpgaconfig_program_pass(r);
    // 400 cycles go beyond the delay of 300, so a write still pending would appear in the trace.
    cycles(400);
    EXPECT_EQ(rate_writes(), (std::vector<std::uint32_t>{32500000}));
    // Back on with the rate it had: no change, so written at once.
    set(FPGACONFIG_SEY_SYS_RATE_CTRL, 1);
    model->clear_trace();
    fpgaconfig_program_pass(r);
    cycles(400);
    EXPECT_EQ(rate_writes(), (std::vector<std::uint32_t>{7500000}));
}

TEST_F(Fpgaconfig, ThreadProgramsOnStartAndStopsOnCtlZero) {
    fpgaconfig_run_destroy(r);  // the thread builds its own
    r = nullptr;
    auto* obj = m;
    // The harness gets the object from here on; clearing m keeps TearDown from deleting it.
    m = nullptr;
    shell_test::Harness<fpgaconfig_obj> hh("fpgaconfig", obj, fpgaconfig_set_params, fpgaconfig_get_params,
                                           fpgaconfig_app, tskFpgaConfig_start);
    set_time_scale(20);
    hh.expect_thread_levels(FPGACONFIG_PCR_REBUILD_ENA, 1);
    EXPECT_TRUE(hh.wait_for([&] {
        // The module's thread writes registers while this looks at them, so the peek is made under
        // the model's lock.
        auto lk = model->lock();
        return model->peek(0x63E) == 1;
    })) << "a real-time change reprograms";
    EXPECT_TRUE(hh.wait_for([&] { return br.from_d7_enable == 0 && br.to_board_enable == 0; }));
    // Stopping clears the enables but leaves the output map: 0x100 is the video source of port 0,
    // where a blank entry would hold 0x1FFF.
    EXPECT_EQ(out_pid_entry(*model, 0).src, 0x100) << "programmed while it ran";
}

}  // namespace
