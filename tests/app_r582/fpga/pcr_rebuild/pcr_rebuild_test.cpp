/*
 * Tests the module that measures, for each of 24 ports, how far the port's PCR runs from the local
 * clock and files that offset per PID in an FPGA RAM. Many tests drive its steps by hand on an
 * FPGA model: thread init, a configuration of all ports, then measuring passes with the time in
 * seconds given as an argument. Others run the real thread through the shell harness or check the
 * parameter table. The helpers share one module, one work record and one measuring point, so
 * start() comes before configure(), and configure() before measuring.
 */
#include "app_r582/fpga/pcr_rebuild/pcr_rebuild.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "app_r582/startup/main.h"
#include "app_r582/core/br_info.h"
#include "app_r582/fpga/pid_bitrate.h"
#include "platform/fpga/stream/stream_model.h"
#include "platform/common/clock.h"
#include "tests/app_r582/d7/shell_harness.h"
#include "tests/app_r582/fpga/pcr_rebuild/pcr_fixture.h"

namespace {

using namespace pcr_test;

// Wires one module to a from-board measuring point on the model. The attributes point at `hard`
// and `br`, which are members here and so outlive the module. A test that hands `m` to the harness
// sets it to nullptr, which turns the delete in TearDown into a no-op instead of a second free.
class PcrRebuild : public PcrModelTest {
protected:
    void SetUp() override {
        PcrModelTest::SetUp();
        r582::plat::install_streams(*model);
        point = std::make_unique<pid_br_ctl>();
        point->pid_num = kPidBrEntries;
        point->fpga_offset = FPGA_REG_PIDBR_FROM_BOARD;
        point->pid_set_type = FPGA_PID_STANDARD;
        point->fpga = h;
        ASSERT_EQ(vemo_pid_bitrate_create(point.get()), point.get());
        hard.h_fpga = h;
        br.from_board = point.get();
        attrs.h_hard = &hard;
        attrs.get_bitrate = vemo_get_pid_bitrate;
        attrs.pid_bitrate = &br;
        m = pcr_rebuild_create(&attrs);
        ASSERT_NE(m, nullptr);
    }
    // The RAM handles, the module and the point's list go before the base class takes down what
    // they were built on. Resetting `w` drops the released handles, which matters because one test
    // calls TearDown and SetUp itself between two rounds.
    void TearDown() override {
        vemo_pcr_rebuild_destory(w.pid_ram);
        vemo_pcr_rebuild_destory(w.value_ram);
        vemo_pcr_rebuild_destory(w.data_ram);
        w = pcr_rebuild_work{};
        delete m;
        r582::plat::set_time_scale(1);
        vemo_pid_br_deleter(point.get());
        PcrModelTest::TearDown();
    }
    // The input rate of `pid` at the from-board point (keys of port 0).
    void set_rate(std::uint32_t pid, std::uint32_t rate) {
        vemo_set_pid(point.get(), pid);
        r582::plat::set_rate_word(*model, r582::plat::kFromBoard, 0, pid, rate);
    }
    // Rate queries that reached the FPGA (one select write each).
    int rate_queries() {
        int n = 0;
        // The key table is written through base, base + 2 and base + 4, so filing a PID adds
        // nothing to this count; only the select at base + 6 does.
        for (const auto& e : model->trace()) n += e.kind == FpgaAccess::write && e.off == FPGA_REG_PIDBR_FROM_BOARD + 6;
        return n;
    }
    void set(int id, std::int32_t v) { pcr_rebuild_set_params(m, id, v); }
    std::int32_t get(int id) {
        // A value no parameter here is expected to hold, so a read that leaves `v` untouched shows
        // up in the comparison.
        std::int32_t v = -12345;
        pcr_rebuild_get_params(m, id, &v);
        return v;
    }
    void start() { ASSERT_EQ(pcr_rebuild_thread_init(m, &w), 0); }
    // Begin and end bracket all 24 ports, also those whose PCR PID is still the default 8191. The
    // 120 s jump window is counted from `now_s`: configured at 1000, it ends at 1120.
    void configure(std::int64_t now_s = 0) {
        pcr_rebuild_configure_begin(m, &w);
        for (int p = 0; p < kPcrPorts; ++p) pcr_rebuild_configure_port(m, &w, p);
        pcr_rebuild_configure_end(m, &w, now_s);
    }
    // A port measured on PCR PID `pcr` with video PID `video` at a rate that counts.
    void port(int p, int pcr, int video) {
        set(PCR_REBUILD_PCR_PID + p, pcr);
        set(PCR_REBUILD_VIDEO_PID + p, video);
        // A video rate of 20 is enough for a port to be measured and 19 is not, so 100 is well
        // clear of the limit.
        set_rate(std::uint32_t(video), 100);
    }
    // Offset data RAM entries in use: PID -> offset. `settled`: no thread
    // writes the RAM meanwhile.
    std::map<int, std::uint64_t> offsets(bool settled = true) {
        // Entries are packed from address 0, so the first blank one ends the scan. While a thread
        // is still writing, an entry without the enable bit 63 also ends it, instead of failing
        // the check below. The PID is the low 13 bits; a PID stored twice would collapse into one
        // map entry and shrink the size.
        std::map<int, std::uint64_t> out;
        for (int a = 0; a < 256; ++a) {
            std::uint64_t e = data_entry(a);
            if (e == kBlankData || (!settled && !(e >> 63))) break;
            EXPECT_TRUE(e >> 63) << "entry " << a << " enabled";
            out[int(e & 0x1FFF)] = offset_in(e);
        }
        return out;
    }

    std::unique_ptr<pid_br_ctl> point;
    hard_info hard{};
    br_info br;
    pcr_rebuild_attrs attrs{};
    pcr_rebuild_obj* m = nullptr;
    pcr_rebuild_work w;
};

TEST_F(PcrRebuild, ParameterTable) {
    static pcr_rebuild_attrs a{};
    shell_test::Harness<pcr_rebuild_obj> sh("pcrRebuild", pcr_rebuild_create(&a), pcr_rebuild_set_params,
                                            pcr_rebuild_get_params, pcr_rebuild_app, tskPcrRebuild_start);
    // 23 is the last port and 14 * 23 + 13 = 335 the last slot of a table of 24 ports by 14 PIDs,
    // so both ends of each range are checked.
    sh.expect_defaults({{PCR_REBUILD_PRINT, 1}, {PCR_REBUILD_PCR_PID + 23, 8191}, {PCR_REBUILD_VIDEO_PID, 8191},
                        {PCR_REBUILD_OTREH_PID, 8191}, {PCR_REBUILD_OTREH_PID + 14 * 23 + 13, 8191},
                        {PCR_REBUILD_SRC_PORT_INFO0 + 14 * 23 + 13, 0}, {PCR_REBUILD_ABNORMAL_FLG, 0}});
    // entry k of port p is base + 14p + k, laid out as element_pid[p][k]
    EXPECT_EQ(pcr_rebuild_params_def[PCR_REBUILD_OTREH_PID + 14 * 3 + 5].offset,
              int(offsetof(pcr_rebuild_params, element_pid[3][5])));
    // Each row is parameter, value written, value read back. Values above the maximum are clamped
    // to it: 9000 becomes 8191 and 70000 becomes 65535.
    sh.expect_writes({
        {PCR_REBUILD_OTREH_PID + 14 * 2 + 1, 9000, 8191},
        {PCR_REBUILD_SRC_PORT_INFO0 + 1, 70000, 65535},
        {PCR_REBUILD_ABNORMAL_FLG, 4, -1},  // max 0xFFFFFFFF compares as -1
        {PCR_REBUILD_ABNORMAL, 2, 1},
    });
    sh.expect_out_of_range(PCR_REBUILD_PARAMS_NUMS);
}

TEST_F(PcrRebuild, ThreadBlanksBothRamsAtStartThenWaitsUntilStarted) {
    r582::plat::set_time_scale(10);
    for (int a = 0; a < 4; ++a) {  // leftovers of an earlier run
        // Both RAMs are stored to in the same way: address at base + 2, data at base + 4, then a 1
        // and a 0 at the base to strobe the entry in.
        for (int base : {0x602, 0x620}) {
            fpga_set_val(h, base + 2, a);
            fpga_set_val(h, base + 4, 0x1111);
            fpga_set_val(h, base, 1);
            fpga_set_val(h, base, 0);
        }
    }
    // Proves the leftovers really landed; otherwise the blank check at the end could pass on a RAM
    // that was blank all along.
    ASSERT_EQ(pid_entry(3), 0x1111u);
    // Taken after the leftovers, whose stores would otherwise count towards the 256 expected from
    // the thread for each RAM.
    auto before = r582::plat::pcr_counters(*model);
    shell_test::Harness<pcr_rebuild_obj> sh("pcrRebuild", m, pcr_rebuild_set_params, pcr_rebuild_get_params,
                                            pcr_rebuild_app, tskPcrRebuild_start);
    m = nullptr;  // the harness owns it
    pthread_t t = tskPcrRebuild_start(sh.obj(), 15);
    ASSERT_TRUE(sh.wait_for([&] {
        auto c = r582::plat::pcr_counters(*model);
        return c.pid_stores - before.pid_stores == 256 && c.data_stores - before.data_stores == 256;
    }));
    auto total = model->trace_total();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(model->trace_total(), total) << "nothing else happens with ctl 0";
    for (int a = 0; a < 256; ++a) {
        ASSERT_EQ(pid_entry(a), kBlankPid) << a;
        ASSERT_EQ(data_entry(a), kBlankData) << a;
    }
    // The thread works on the object the harness owns, so it has to be joined before the harness
    // goes out of scope.
    r582::core::module_request_quit(&sh.obj()->head);
    pthread_join(t, nullptr);
}

TEST_F(PcrRebuild, ThreadLevels) {
    r582::plat::set_time_scale(10);
    shell_test::Harness<pcr_rebuild_obj> sh("pcrRebuild", m, pcr_rebuild_set_params, pcr_rebuild_get_params,
                                            pcr_rebuild_app, tskPcrRebuild_start);
    m = nullptr;
    // The parameter changed while running is the first further PID of port 4.
    sh.expect_thread_levels(PCR_REBUILD_OTREH_PID + 14 * 4, 0x46);  // ctl 1, a change, ctl 0
}

TEST_F(PcrRebuild, RunningThreadWritesThePortsOffsetEntries) {
    r582::plat::set_time_scale(10);
    shell_test::Harness<pcr_rebuild_obj> sh("pcrRebuild", m, pcr_rebuild_set_params, pcr_rebuild_get_params,
                                            pcr_rebuild_app, tskPcrRebuild_start);
    pcr_rebuild_obj* mod = m;
    m = nullptr;
    pthread_t t = tskPcrRebuild_start(mod, 15);
    // PIDs and rate are in place before ctl goes to 1, so the port can be measured as soon as the
    // thread starts working.
    sh.set(PCR_REBUILD_PCR_PID + 7, 0x70);
    sh.set(PCR_REBUILD_VIDEO_PID + 7, 0x71);
    sh.set(PCR_REBUILD_OTREH_PID + 14 * 7, 0x72);
    set_rate(0x71, 20);
    sh.set(PCR_REBUILD_CTRL, 1);
    pthread_link_app(sh.link());
    EXPECT_TRUE(sh.wait_for([&] {
        // Polls while the thread writes, hence the unsettled scan. The port's video PID, its one
        // further PID and the 8191 of its 13 unset slots must all appear.
        auto o = offsets(false);
        return o.count(0x71) && o.count(0x72) && o.count(0x1FFF);
    }));
    EXPECT_EQ(pid_entry(0), kEnable32 | 0x70);
    r582::core::module_request_quit(&mod->head);
    pthread_join(t, nullptr);
}

// Two ports with one PCR PID share a single RAM entry, yet both report that they have a PCR. The
// entries are sorted by PID and not by port: 0x30 of port 3 lands at 0, ahead of 0x100 of port 0.
TEST_F(PcrRebuild, EachPcrPidOnceInThePidRam) {
    start();
    port(0, 0x100, 0x101);
    port(1, 0x100, 0x111);  // shares the PCR PID of port 0
    port(2, 8190, 0x121);   // 8190 and 8191 name no PCR PID
    port(3, 0x30, 0x131);
    set(PCR_REBUILD_ABNORMAL, 1);
    set(PCR_REBUILD_ABNORMAL_FLG, 5);
    pcr_rebuild_configure_begin(m, &w);
    std::vector<bool> has;
    for (int p = 0; p < kPcrPorts; ++p) has.push_back(pcr_rebuild_configure_port(m, &w, p));
    pcr_rebuild_configure_end(m, &w, 0);
    EXPECT_EQ(has, (std::vector<bool>{true, true, false, true, false, false, false, false, false, false, false, false,
                                      false, false, false, false, false, false, false, false, false, false, false,
                                      false}));
    EXPECT_EQ(pid_entry(0), kEnable32 | 0x30);
    EXPECT_EQ(pid_entry(1), kEnable32 | 0x100);
    EXPECT_EQ(pid_entry(2), kBlankPid);
    EXPECT_EQ(w.key[1], kEnable32 | 0x100);
    EXPECT_EQ(get(PCR_REBUILD_ABNORMAL), 0) << "configuration clears the status";
    EXPECT_EQ(get(PCR_REBUILD_ABNORMAL_FLG), 0);
    EXPECT_EQ(w.point, point.get());
}

TEST_F(PcrRebuild, PortWhosePcrPidWentAwayReadsNoOtherPortsClock) {
    start();
    port(0, 0x100, 0x101);
    port(1, 0x100, 0x111);
    r582::plat::pcr_set_stream(*model, 0x100, 5000);
    configure();
    pcr_rebuild_measure_port(m, &w, 1);
    // The difference of the two clocks is the stream's offset. They are 33-bit counters, so the
    // mask keeps the result right when one of them has wrapped.
    EXPECT_EQ((w.value_ram->local_stc - w.value_ram->ts_pcr) & kMask33, 5000u);

    set(PCR_REBUILD_PCR_PID + 1, 8191);  // port 0 keeps PCR PID 0x100
    // PID 0x100 stays in the RAM for port 0, so port 1 must lose its key here; with the old one it
    // would go on reading port 0's clock.
    configure();
    pcr_rebuild_measure_port(m, &w, 1);
    EXPECT_EQ(w.value_ram->local_stc, 0u);
    EXPECT_EQ(w.value_ram->ts_pcr, 0u);
    EXPECT_EQ(w.key[1], 0u);
}

// Source slot 0 belongs to the video PID and slot k + 1 to further PID k, up to slot 5. An unset
// source is 0 and names port 0, so it gives a port its own offset only on port 0.
TEST_F(PcrRebuild, OffsetEntriesCarryTheSourcePortsOffset) {
    start();
    port(0, 0x100, 0x101);
    set(PCR_REBUILD_OTREH_PID + 0, 0x102);
    set(PCR_REBUILD_OTREH_PID + 1, 0x103);
    set(PCR_REBUILD_SRC_PORT_INFO0 + 0, 5);    // the video PID takes port 5's offset
    set(PCR_REBUILD_SRC_PORT_INFO0 + 1, 24);   // past the last port: its own
    set(PCR_REBUILD_OTREH_PID + 4, 0x106);
    set(PCR_REBUILD_SRC_PORT_INFO0 + 5, 5);  // the last entry with a source port
    set(PCR_REBUILD_OTREH_PID + 5, 0x107);
    set(PCR_REBUILD_SRC_PORT_INFO0 + 6, 5);  // beyond them: the port's own offset
    port(5, 0x500, 0x501);
    port(6, 0x600, 0x601);
    set_rate(0x601, 19);  // too little video: skipped, after a second look
    r582::plat::pcr_set_stream(*model, 0x100, 1000);
    r582::plat::pcr_set_stream(*model, 0x500, 2000);
    configure();
    w.value_ram->old_diff[0] = 1000;  // filters settled on the streams' offsets
    w.value_ram->old_diff[5] = 2000;
    // Port 5 goes first so that its 2000 is known when port 0 files 0x101 and 0x106. For the same
    // reason 0x501 gets 0: its source is port 0, which has not been measured yet.
    pcr_rebuild_measure_port(m, &w, 5);
    pcr_rebuild_measure_port(m, &w, 0);
    // Drops the rate queries of ports 5 and 0, leaving those of port 6 to be counted.
    model->clear_trace();
    pcr_rebuild_measure_port(m, &w, 6);
    EXPECT_EQ(rate_queries(), 2);
    // PID -> offset; unset further PIDs (8191) share one entry, written last by port 0
    std::map<int, std::uint64_t> want = {{0x101, 2000}, {0x102, 1000}, {0x103, 1000}, {0x106, 2000},
                                         {0x107, 1000}, {0x501, 0},     {0x1FFF, 1000}};
    EXPECT_EQ(offsets(), want);
    EXPECT_EQ(w.offset[5], 2000);
}

TEST_F(PcrRebuild, FullOffsetRamReportsWhatDoesNotFitOnce) {
    LogCapture log;
    start();
    // 24 ports of 15 distinct PIDs: 360 entries for 256 places
    for (int p = 0; p < kPcrPorts; ++p) {
        // A step of 0x20 leaves room for the 15 PIDs of a port, so no two ports share a key.
        int video = 0x100 + 0x20 * p;
        port(p, video, video);
        for (int k = 0; k < kPcrElements; ++k) set(PCR_REBUILD_OTREH_PID + 14 * p + k, video + 1 + k);
    }
    configure();
    for (int pass = 0; pass < 2; ++pass)
        for (int p = 0; p < kPcrPorts; ++p) pcr_rebuild_measure_port(m, &w, p);
    // 360 - 256 = 104 entries find no place, and the second pass must not report them again. Ports
    // 0 to 16 use 17 * 15 = 255 places, so the video PID 0x320 of port 17 takes the last one and
    // 0x321 is the first left out.
    EXPECT_EQ(log.count("no room in the offset RAM"), 104);
    EXPECT_EQ(log.count("port:17, pid 0x321: no room"), 1);
    EXPECT_EQ(log.count("port:17, pid 0x320: no room"), 0);
    auto o = offsets();
    EXPECT_EQ(o.size(), 256u);
    EXPECT_EQ(o.rbegin()->first, 0x320);

    // present keys still take new offsets
    r582::plat::pcr_set_stream(*model, 0x100, 777);
    w.value_ram->old_diff[0] = 777;
    pcr_rebuild_measure_port(m, &w, 0);
    o = offsets();
    for (int pid = 0x100; pid < 0x10F; ++pid) EXPECT_EQ(o[pid], 777u) << std::hex << pid;
}

// Jumps are counted per port in windows of 120 s, and more than ten set the port's bit in the flag
// word: port 2 gives 1 << 2 = 4. Eleven jumps 10 s apart run from 1000 to 1100, inside the first
// window.
TEST_F(PcrRebuild, ElevenJumpsInAWindowFlagThePortTenDoNot) {
    r582::plat::set_time_scale(50);
    for (int jumps : {10, 11}) {
        SCOPED_TRACE(jumps);
        start();
        port(2, 0x200, 0x201);
        r582::plat::pcr_set_stream(*model, 0x200, 0);
        configure(1000);
        auto pass = [&](std::int64_t now_s) {
            pcr_rebuild_measure_port(m, &w, 2);
            pcr_rebuild_end_pass(m, &w, now_s);
        };
        for (int j = 0; j < jumps; ++j) {
            r582::plat::pcr_jump(*model, 0x200, 1000);
            // One pass after a jump is not enough: the filter takes the new offset over only after
            // a run of passes, and 31 are enough for the correction of 1000 to show.
            for (int k = 0; k < 31; ++k) pass(1000 + j * 10);  // within 110 s
            ASSERT_EQ(w.correction[2], 1000) << "the filter jumped";
        }
        bool flagged = jumps > 10;
        EXPECT_EQ(get(PCR_REBUILD_ABNORMAL_FLG), flagged ? 4 : 0);
        EXPECT_EQ(get(PCR_REBUILD_ABNORMAL), flagged ? 1 : 0);

        // the window ends: the count starts over, the flag stays for this window
        pass(1120);
        pass(1120);
        EXPECT_EQ(w.window, 0) << "a window ends at 120 s";
        EXPECT_EQ(get(PCR_REBUILD_ABNORMAL_FLG), flagged ? 4 : 0);
        // a calm window: cleared at its end
        pass(1240);
        pass(1240);
        EXPECT_EQ(get(PCR_REBUILD_ABNORMAL_FLG), 0);
        EXPECT_EQ(get(PCR_REBUILD_ABNORMAL), 0);
        // The next round needs a module and a work record without the jumps of this one. The
        // framework's own TearDown then pairs with the last SetUp made here.
        TearDown();
        SetUp();
    }
}

// A configuration starts every port's count of jumps afresh.
TEST_F(PcrRebuild, AConfigurationClearsTheJumpCount) {
    r582::plat::set_time_scale(50);
    start();
    port(2, 0x200, 0x201);
    r582::plat::pcr_set_stream(*model, 0x200, 0);
    configure(1000);
    auto jump = [&](std::int64_t now_s) {
        r582::plat::pcr_jump(*model, 0x200, 1000);
        for (int k = 0; k < 31; ++k) {
            pcr_rebuild_measure_port(m, &w, 2);
            pcr_rebuild_end_pass(m, &w, now_s);
        }
    };
    for (int j = 0; j < 10; ++j) jump(1000 + j);
    configure(1010);
    jump(1011);
    // All eleven jumps fall between 1000 and 1011, inside one window's length, so a count carried
    // across the configuration would reach 11 and set the flag.
    EXPECT_EQ(w.abnormal_cnt[2], 1);
    EXPECT_EQ(get(PCR_REBUILD_ABNORMAL_FLG), 0) << "ten before the configuration, one after";
}

// A flagged port is cleared at the end of a window in which it jumped at
// most ten times.
TEST_F(PcrRebuild, AWindowOfTenJumpsClearsTheFlag) {
    r582::plat::set_time_scale(50);
    start();
    port(2, 0x200, 0x201);
    r582::plat::pcr_set_stream(*model, 0x200, 0);
    configure(1000);
    auto pass = [&](std::int64_t now_s) {
        pcr_rebuild_measure_port(m, &w, 2);
        pcr_rebuild_end_pass(m, &w, now_s);
    };
    auto jumps = [&](int n, std::int64_t from_s) {
        for (int j = 0; j < n; ++j) {
            r582::plat::pcr_jump(*model, 0x200, 1000);
            for (int k = 0; k < 31; ++k) pass(from_s + j * 10);
        }
    };
    jumps(11, 1000);
    ASSERT_EQ(get(PCR_REBUILD_ABNORMAL_FLG), 4);
    pass(1120);
    pass(1120);
    // These jumps run from 1130 to 1220, inside the second window of 1120 to 1240. Unlike a calm
    // window, this one ends with the count at the limit, and ten must still clear the flag.
    jumps(10, 1130);
    EXPECT_EQ(get(PCR_REBUILD_ABNORMAL_FLG), 4) << "until the window ends";
    pass(1240);
    pass(1240);
    EXPECT_EQ(get(PCR_REBUILD_ABNORMAL_FLG), 0);
}

// Never started: destroying leaves nothing for the leak check.
TEST(PcrRebuildShell, DestroyFreesAnUnstartedModule) {
    pcr_rebuild_attrs a{};
    auto* m = pcr_rebuild_create(&a);
    ASSERT_NE(m, nullptr);
    pcr_rebuild_destroy(m);
}

}  // namespace
