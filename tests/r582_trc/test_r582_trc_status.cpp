// The status poll: every alarm kind raised after its raise delay and
// cleared after its clear delay on the firmware's clock, with its source
// path; the guards; the chip failure's paths and the automatic firmware
// reload; the automatic reboot after a configuration error.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/fpga/mailbox/mailbox_model.h"
#include "r582_trc/r582_status.h"
#include "tests/r582_trc/trc_fixture.h"

using namespace r582;
using r582::test::SlotUnderTest;

namespace {

using Path = std::vector<std::pair<std::uint32_t, std::int32_t>>;
constexpr std::int32_t N = -1;  // a level without an instance
// The port under test, counted from 0. Paths count ports from 1, so conditions on this port are
// expected with instance 6 there.
constexpr int kPort = 5;

// Raise and clear delays of pair k, all different, so each kind shows
// which pair it reads.
constexpr std::uint32_t raise_of(int pair) { return 200 + 10 * std::uint32_t(pair); }
constexpr std::uint32_t clear_of(int pair) { return 100 + 10 * std::uint32_t(pair); }

// A slot with a healthy card: link up, every port with input, nothing wrong;
// the firmware clock held, the slot's first poll done.
class Poller {
public:
    // Without the first poll the slot's delays are its own (1000).
    explicit Poller(int slot, std::uint32_t t0 = 100000, bool first_poll = true) : s_(slot) {
        // Alarm records and the reload state live outside this object, so whatever earlier tests
        // left is dropped first. The clock is held and set before anything is polled. It is
        // shared: building a second Poller sets it back to t0 for the first one too, so build both
        // before advancing time.
        r582_alarm_forget(slot);
        r582_reload_forget();
        chassis::hold_os_time(true);
        chassis::set_os_time(t0);
        r582_set_link(s_.obj(), 0, 0);
        healthy();
        // Taken before the first poll, so an alarm that this poll raises on a healthy card would
        // show up in raised() and not pass as an older one.
        first_alarm_ = chassis::alarms().size();
        if (!first_poll) return;
        poll();
        // The delays go in after the first poll. A Poller built with first_poll false returns
        // before this loop and runs with 1000 ticks for its alarms.
        for (int k = 0; k < R582_ALARM_PAIRS; ++k) r582_alarm_set_delay(slot, k, raise_of(k), clear_of(k));
    }
    // The destructor body runs before the members are destroyed, so the clock is released while
    // the slot still exists. When two Pollers are alive, the first one destroyed releases the
    // clock for both.
    ~Poller() { chassis::hold_os_time(false); }

    // Writes only the reported state, never the port or card settings, which stay as the slot
    // fixture set them up. Resolution is packed as width in the upper half and height in the lower
    // one. The frame-rate word 0x10003 is the 25 Hz input that the edge cases start from.
    void healthy() {
        r582_sys_param_t& p = s_.block().params;
        for (int q = 0; q < R582_PORT_NUM; ++q) {
            p.SysStat.vid_i_bitrate[q] = 4000000;
            p.SysStat.pcr_i_bitrate[q] = 20000;
            p.SysStat.inputRes[q] = 1920u << 16 | 1080;
            p.SysStat.inputFramerate[q] = 0x10003;
            p.SysStat.port_extend_state[q].d7_i_o_status = 0;
        }
        p.SysStat.temperature0 = p.SysStat.temperature1 = 45;
        p.SysStat.d7_work_status = p.SysStat.d7_config_err = p.SysStat.fpga_ddr_err_flg = 0;
        p.SysStat.pcr_rebuild_err_flg = p.SysStat.bypass_psi_change = 0;
    }

    // The slot's state before a case's cause, and back to it.
    void save() { saved_ = std::make_unique<r582_sys_param_t>(p()); }
    // Copying the whole structure back also undoes what a poll itself changed in it, such as a
    // memory error flag it cleared. Link, FPGA status and continuity alarms lie outside that
    // structure and are reset one by one, so a new cause that touches other outside state must be
    // undone here too. save() must have run before.
    void restore() {
        p() = *saved_;
        r582_set_link(s_.obj(), 0, 0);
        plat::set_fpga_status(s_.fpga(), 0);
        for (auto& a : s_.obj()->cc_alarm) a = 0;
    }

    int slot() const { return s_.slot(); }
    SlotUnderTest& s() { return s_; }
    r582_sys_param_t& p() { return s_.block().params; }
    r582_port_param_t& port(int q = kPort) { return p().port_param[q]; }

    void poll() { read_R582_status(s_.slot()); }
    // Time moves in one step and is followed by a single poll, so the firmware sees the condition
    // only at the end of the step. Delays are therefore exact to the tick: after(200) followed by
    // after(1) polls at 200 and at 201.
    void after(std::uint32_t ticks) {
        chassis::advance_os_time(ticks);
        poll();
    }
    // Alarms this test's polls raised, active ones or all.
    std::vector<chassis::AlarmRec> raised(bool active_only = true) {
        // Skips the entries that were in the list when this Poller was built. The rest is not
        // filtered by slot, so with two Pollers alive the alarms of both slots can appear.
        auto all = chassis::alarms();
        std::vector<chassis::AlarmRec> out;
        for (std::size_t i = first_alarm_; i < all.size(); ++i)
            if (!active_only || all[i].active) out.push_back(all[i]);
        return out;
    }

private:
    SlotUnderTest s_;
    std::size_t first_alarm_ = 0;
    std::unique_ptr<r582_sys_param_t> saved_;
};

// One alarm kind with the smallest cause that raises it. The instance is the port counted from 0,
// or 0 for kinds of the whole card. The pair is the delay pair the kind is expected to use, and it
// feeds raise_of and clear_of.
struct KindCase {
    const char* name;
    int kind;
    int instance;
    int pair;
    std::function<void(Poller&)> cause;
    Path path;  // after {1, slot + 1}
};

// The test that uses this table expects exactly one alarm per case, so a cause must not set off a
// second kind. Where a condition depends on another setting, the cause changes that setting as
// well.
std::vector<KindCase> kind_cases() {
    const std::int32_t P = kPort + 1;
    return {
        {"video input lost", R582_ALM_VID_LOST, kPort, 0,
         [](Poller& t) { t.p().SysStat.vid_i_bitrate[kPort] = 17; }, {{0x301, P}, {0x112, N}}},
        {"PCR lost", R582_ALM_PCR_LOST, kPort, 0, [](Poller& t) { t.p().SysStat.pcr_i_bitrate[kPort] = 0; },
         {{0x301, P}, {0x12B, N}, {0x112, N}}},
        {"input standard not handled", R582_ALM_INPUT_STD, kPort, 1,
         [](Poller& t) { t.p().SysStat.inputRes[kPort] = 1920u << 16 | 1000; }, {{0x301, P}, {0x104, N}, {0x309, N}}},
        {"output video PID reserved", R582_ALM_VID_PID_RESERVED, kPort, 16,
         [](Poller& t) { t.port().TsRcvParams.dst_v_pid = 31; }, {{0x301, P}, {0x104, N}, {0x8, N}, {0x13C, N}}},
        {"bypass PSI change", R582_ALM_BYPASS_PSI, kPort, 0,
         [](Poller& t) { t.p().SysStat.bypass_psi_change = 1u << kPort; },
         {{0x2, P}, {0x104, N}, {0x135, N}, {0x10B, N}}},
        {"output resolution needs a frame-rate setting", R582_ALM_RES_NEEDS_FR, kPort, 2,
         [](Poller& t) {
             // A 720-line input with frame-rate code 6 is to be encoded at resolution 3 while no
             // output frame rate is set. Setting only the resolution would not be enough: the edge
             // cases show that resolution 4 with a set frame rate raises nothing.
             t.p().SysStat.inputRes[kPort] = 1280u << 16 | 720;
             t.p().SysStat.inputFramerate[kPort] = 0x10006;
             t.port().VidParams.vidEncRes = 3;
             t.port().VidParams.vidEncSetFr = 0;
         },
         {{0x301, P}, {0x105, N}, {0x309, N}}},
        {"no input frame rate", R582_ALM_NO_INPUT_FR, kPort, 3,
         [](Poller& t) { t.p().SysStat.inputFramerate[kPort] = 0; }, {{0x301, P}, {0x104, N}, {0x308, N}}},
        {"frame-rate setting not possible", R582_ALM_FR_NOT_POSSIBLE, kPort, 3,
         [](Poller& t) { t.port().VidParams.vidEncSetFr = 4; }, {{0x301, P}, {0x105, N}, {0x308, N}}},
        {"output audio PID reserved, track 0", R582_ALM_AUD0_PID_RESERVED, kPort, 17,
         [](Poller& t) { t.port().TsRcvParams.dst_a_pid[0] = 2; },
         {{0x2, P}, {0x104, N}, {0x304, 1}, {0x8, N}, {0x13C, N}}},
        {"output audio PID reserved, track 1", R582_ALM_AUD1_PID_RESERVED, kPort, 18,
         [](Poller& t) {
             // The second track has to be switched on, because the PID of a silent track is not
             // checked.
             t.port().AudParams[1].audEncOnoff = 1;
             t.port().TsRcvParams.dst_a_pid[1] = 16;
         },
         {{0x2, P}, {0x104, N}, {0x304, 2}, {0x8, N}, {0x13C, N}}},
        {"chip input error", R582_ALM_CHIP_INPUT, kPort, 1,
         [](Poller& t) { t.p().SysStat.port_extend_state[kPort].d7_i_o_status = 0x104; },
         {{0x2, P}, {0x104, N}, {0x10B, N}, {0x13B, N}, {0x13F, 0x04}}},
        {"chip output error", R582_ALM_CHIP_OUTPUT, kPort, 1,
         [](Poller& t) { t.p().SysStat.port_extend_state[kPort].d7_i_o_status = 0x08; },
         {{0x2, P}, {0x105, N}, {0x10B, N}, {0x10A, N}, {0x145, N}, {0x13B, N}, {0x13F, 0x08}}},
        {"card lost", R582_ALM_CARD_LOST, 0, 7, [](Poller& t) { r582_set_link(t.s().obj(), 3, 6000); },
         {{0x801, N}, {0x160, N}, {0x106, N}}},
        {"PCR rebuild error", R582_ALM_PCR_REBUILD, 0, 7,
         [](Poller& t) {
             // Port 2 has no video input, so port 9 is the lowest that counts.
             t.p().SysStat.pcr_rebuild_err_flg = 1u << 2 | 1u << 9 | 1u << 12;
             // With capture off, the missing video on port 2 raises no video alarm of its own. Bit
             // 2 is then passed over for lack of video, bit 9 is reported as port 10 in the path,
             // and bit 12 does not appear.
             t.port(2).VidParams.vidCapSel = 0;
             t.p().SysStat.vid_i_bitrate[2] = 0;
         },
         {{0x2, 10}, {0x12B, N}, {0x11E, N}, {0x11F, N}}},
        {"output continuity error", R582_ALM_OUTPUT_CC, 0, 7,
         [](Poller& t) {
             // Continuity alarms count only while the output rate is set, so the mark on the port
             // alone would raise nothing.
             t.p().cardSysParam.set_o_sys_rate_ctl = 1;
             t.s().obj()->cc_alarm[kPort] = 1;
         },
         {{0x105, N}, {0x11C, N}, {0x10F, N}}},
        {"statistical-multiplex source mismatch", R582_ALM_STATMUX_SOURCE, kPort, 19,
         [](Poller& t) {
             // Mode 3 selects source pattern 1, the mode minus 2, and the path names that group
             // counted from 1, hence instance 2. Pattern 1 goes with H.264 input (format 27), so
             // format 2 is the mismatch.
             t.port().StatmuxParams.statmuxMode = 3;
             t.p().cardSysParam.statmuxSourcePattern[1] = 1;
             t.port().TsRcvParams.rcvVidFormat = 2;
         },
         {{0x2, P}, {0x146, 2}, {0x104, N}, {0x301, N}, {0x9, N}, {0x145, N}, {0x120, N}}},
        {"temperature", R582_ALM_TEMPERATURE, 0, 8, [](Poller& t) { t.p().SysStat.temperature1 = 71; }, {{0x109, N}}},
        {"chip failure", R582_ALM_CHIP_FAILURE, 0, 11, [](Poller& t) { t.p().SysStat.d7_work_status = 0x03; },
         {{0x160, 1}, {0x106, N}, {0x142, N}, {0x13C, N}, {0x13F, N}, {0x13B, 3}}},
        {"FPGA error", R582_ALM_FPGA, 0, 7, [](Poller& t) { plat::set_fpga_status(t.s().fpga(), 0x40); },
         {{0x101, N}, {0x103, N}, {0x10C, N}}},
        {"FPGA memory error", R582_ALM_FPGA_DDR, 0, 7, [](Poller& t) { t.p().SysStat.fpga_ddr_err_flg = 1; },
         {{0x101, N}, {0x103, N}, {0x10B, N}}},
    };
}

// Puts the slot node in front, counted from 1: for slot 2 the path begins with {1, 3}.
Path full(int slot, const Path& tail) {
    Path p{{0x1, slot + 1}};
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

TEST(StatusPoll, EveryKindRaisesAfterItsRaiseDelayAndClearsAfterItsClearDelay) {
    auto cases = kind_cases();
    // Ties the table to the number of kinds, so a kind added to the module stops this test until
    // it has a case with its own path and delay pair.
    ASSERT_EQ(cases.size(), std::size_t(R582_ALM_KINDS));
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        Poller t(2);
        ASSERT_TRUE(t.raised().empty()) << t.raised()[0].text;
        const std::uint32_t up = raise_of(c.pair), down = clear_of(c.pair);
        t.save();
        c.cause(t);
        // Polls at the same tick as the healthy first poll, so the raise count starts here. For
        // pair 0 the next polls come at 200 ticks, where nothing may be raised yet, and at 201,
        // where the alarm must be there.
        t.poll();
        t.after(up);
        EXPECT_TRUE(t.raised().empty()) << "held for exactly the raise delay";
        EXPECT_EQ(r582_alarm_traped(2, c.kind, c.instance), 0u);
        t.after(1);
        auto on = t.raised();
        ASSERT_EQ(on.size(), 1u) << "held for longer than the raise delay";
        EXPECT_EQ(on[0].path, full(2, c.path)) << on[0].text;
        EXPECT_EQ(r582_alarm_traped(2, c.kind, c.instance), 1u);
        EXPECT_EQ(r582_alarm_handle(2, c.kind, c.instance), on[0].handle);
        // More than the clear delay passes in this one step, yet the alarm must stay, because the
        // poll at its end still finds the condition.
        t.after(down + 50);
        EXPECT_EQ(t.raised().size(), 1u) << "stays while the condition holds";

        t.restore();
        // This is the first poll without the condition, but the clear delay counts from the last
        // poll that saw it. For pair 0 that is 100 ticks here, still active, and 101 at the next
        // poll, cleared. Counting from the first good poll would leave the alarm on at that point.
        t.after(down);
        EXPECT_EQ(t.raised().size(), 1u) << "absent for exactly the clear delay";
        t.after(1);
        EXPECT_TRUE(t.raised().empty()) << "absent for longer than the clear delay";
        EXPECT_EQ(r582_alarm_traped(2, c.kind, c.instance), 0u);
        // Inactive records are counted as well, so a second raise that had already been cleared
        // again would show up here.
        EXPECT_EQ(t.raised(false).size(), 1u) << "raised once";
    }
}

TEST(StatusPoll, AConditionThatFlickersInsideTheDelayRaisesNothing) {
    for (const KindCase& c : kind_cases()) {
        SCOPED_TRACE(c.name);
        Poller t(3);
        const std::uint32_t up = raise_of(c.pair);
        t.save();
        for (int round = 0; round < 4; ++round) {
            // Each round keeps the condition for exactly the raise delay after the last good poll,
            // one tick short of raising. Four rounds add up to far more than the delay, so a count
            // that one good poll did not reset would raise the alarm.
            c.cause(t);
            t.after(up - 5);
            t.after(5);
            t.restore();
            t.after(1);  // one good poll starts the count again
        }
        EXPECT_TRUE(t.raised(false).empty()) << t.raised(false)[0].text;
    }
}

// Kinds raised, after every delay has passed with the condition held.
std::vector<int> raised_kinds(Poller& t, int instance_port = kPort) {
    // The first poll starts the counts and the second one, 1000 ticks later, lies past the longest
    // raise delay of 390.
    t.poll();
    t.after(1000);
    std::vector<int> out;
    for (int k = 0; k < R582_ALM_KINDS; ++k) {
        // Relies on the order of the kinds: those up to the chip output error belong to a port, as
        // does the multiplex source mismatch, and the rest use instance 0. The result is in rising
        // kind order, so expected lists must be written that way too.
        bool per_port = k <= R582_ALM_CHIP_OUTPUT || k == R582_ALM_STATMUX_SOURCE;
        if (r582_alarm_traped(t.slot(), k, per_port ? instance_port : 0)) out.push_back(k);
    }
    return out;
}

// Conditions of every group at once on port 5 and the card.
void everything_wrong(Poller& t) {
    // Sets off ten kinds together. The chip status 0x09 carries an input and an output error at
    // once, and multiplex mode 2 reads source pattern 0. The tests then change one switch and see
    // which kinds remain.
    t.p().SysStat.vid_i_bitrate[kPort] = 0;
    t.port().TsRcvParams.dst_a_pid[0] = 20;
    t.port().StatmuxParams.statmuxMode = 2;
    t.p().cardSysParam.statmuxSourcePattern[0] = 1;
    t.p().SysStat.port_extend_state[kPort].d7_i_o_status = 0x09;
    t.p().SysStat.d7_work_status = 0x02;
    t.p().SysStat.pcr_rebuild_err_flg = 1u << 7;
    t.p().cardSysParam.set_o_sys_rate_ctl = 1;
    t.s().obj()->cc_alarm[3] = 1;
    t.p().SysStat.temperature0 = 80;
    plat::set_fpga_status(t.s().fpga(), 1);
}

TEST(StatusPoll, Guards) {
    using K = std::vector<int>;
    {
        SCOPED_TRACE("everything enabled, card answering");
        Poller t(1);
        everything_wrong(t);
        // The reference for the blocks that follow: it shows that these conditions do not hide
        // each other while everything is enabled.
        EXPECT_EQ(raised_kinds(t), (K{R582_ALM_VID_LOST, R582_ALM_AUD0_PID_RESERVED, R582_ALM_CHIP_INPUT,
                                      R582_ALM_CHIP_OUTPUT, R582_ALM_PCR_REBUILD, R582_ALM_OUTPUT_CC,
                                      R582_ALM_STATMUX_SOURCE, R582_ALM_TEMPERATURE, R582_ALM_CHIP_FAILURE,
                                      R582_ALM_FPGA}));
    }
    {
        SCOPED_TRACE("chip_fail_alarm_enable 0: no port condition, no card-lost, chip, rebuild or continuity alarm");
        Poller t(1);
        everything_wrong(t);
        // The card is also lost here, yet the FPGA error is still expected. With this switch at 0
        // the lost card neither raises its own alarm nor masks the FPGA error, unlike in the next
        // block.
        r582_set_link(t.s().obj(), 3, 6000);
        t.p().cardSysParam.chip_fail_alarm_enable = 0;
        EXPECT_EQ(raised_kinds(t), (K{R582_ALM_TEMPERATURE, R582_ALM_FPGA}));
    }
    {
        SCOPED_TRACE("a lost card masks the FPGA error");
        Poller t(1);
        plat::set_fpga_status(t.s().fpga(), 1);
        r582_set_link(t.s().obj(), 3, 6000);
        EXPECT_EQ(raised_kinds(t), (K{R582_ALM_CARD_LOST}));
    }
    {
        SCOPED_TRACE("vidCapSel 0 suppresses only the first nine port conditions");
        Poller t(1);
        t.p().SysStat.vid_i_bitrate[kPort] = 0;
        t.p().SysStat.inputFramerate[kPort] = 0;
        t.port().TsRcvParams.dst_v_pid = 5;
        t.p().SysStat.port_extend_state[kPort].d7_i_o_status = 0x09;
        t.port().TsRcvParams.dst_a_pid[0] = 20;
        t.port().AudParams[1].audEncOnoff = 1;
        t.port().TsRcvParams.dst_a_pid[1] = 21;
        t.port().StatmuxParams.statmuxMode = 4;
        t.p().cardSysParam.statmuxSourcePattern[2] = 1;
        t.p().SysStat.bypass_psi_change = 1u << kPort;
        // Turning capture off hides the video, frame-rate, video PID, bypass and chip conditions
        // set above. The audio PID and multiplex source checks do not depend on it and must still
        // raise.
        t.port().VidParams.vidCapSel = 0;
        EXPECT_EQ(raised_kinds(t), (K{R582_ALM_AUD0_PID_RESERVED, R582_ALM_AUD1_PID_RESERVED, R582_ALM_STATMUX_SOURCE}));
    }
    {
        SCOPED_TRACE("port_work_type 0 skips the port, card_work_type 0 every port");
        Poller t(1);
        t.port().TsRcvParams.dst_a_pid[0] = 20;
        // The same reserved PID on port 6 is the control. raised_kinds looks only at port 5, so
        // port 6 is asked for separately, which proves that the slot was polled and only the one
        // port skipped.
        t.port(6).TsRcvParams.dst_a_pid[0] = 20;
        t.s().obj()->port_work_type[kPort] = 0;
        EXPECT_EQ(raised_kinds(t), K{});
        EXPECT_EQ(r582_alarm_traped(1, R582_ALM_AUD0_PID_RESERVED, 6), 1u);
        Poller u(4);
        u.port(6).TsRcvParams.dst_a_pid[0] = 20;
        u.s().obj()->card_work_type = 0;
        // Called only for its polls and the wait. The result covers port 5, while the reserved PID
        // is on port 6.
        raised_kinds(u);
        EXPECT_EQ(r582_alarm_traped(4, R582_ALM_AUD0_PID_RESERVED, 6), 0u);
    }
}

TEST(StatusPoll, ConditionEdges) {
    struct Case {
        const char* name;
        std::function<void(Poller&)> set;
        bool holds;
        int kind;
    };
    const Case cases[] = {
        {"temperature 70 is fine", [](Poller& t) { t.p().SysStat.temperature0 = 70; }, false, R582_ALM_TEMPERATURE},
        {"PCR lost needs video", [](Poller& t) {
             // A bit rate of 17 already counts as lost video, so the missing PCR must not be
             // reported as a second alarm for the same port.
             t.p().SysStat.vid_i_bitrate[kPort] = 17;
             t.p().SysStat.pcr_i_bitrate[kPort] = 0;
         }, false, R582_ALM_PCR_LOST},
        {"video PID 32 is free", [](Poller& t) { t.port().TsRcvParams.dst_v_pid = 32; }, false, R582_ALM_VID_PID_RESERVED},
        {"video PID 1 is free", [](Poller& t) { t.port().TsRcvParams.dst_v_pid = 1; }, false, R582_ALM_VID_PID_RESERVED},
        {"a silent track's PID is not checked", [](Poller& t) {
             t.port().AudParams[0].audEncOnoff = 0;
             t.port().TsRcvParams.dst_a_pid[0] = 20;
         }, false, R582_ALM_AUD0_PID_RESERVED},
        {"frame rate 16 on a 25 Hz input", [](Poller& t) { t.port().VidParams.vidEncSetFr = 16; }, false,
         R582_ALM_FR_NOT_POSSIBLE},
        {"frame rate 2 on an input of code 9", [](Poller& t) {
             t.p().SysStat.inputFramerate[kPort] = 0x10009;
             t.port().VidParams.vidEncSetFr = 2;
         }, false, R582_ALM_FR_NOT_POSSIBLE},
        {"frame rate 5 on a 60 Hz input", [](Poller& t) {
             t.p().SysStat.inputFramerate[kPort] = 0x10008;
             t.port().VidParams.vidEncSetFr = 5;
         }, false, R582_ALM_FR_NOT_POSSIBLE},
        {"frame rate 1 on a 24 Hz input", [](Poller& t) {
             t.p().SysStat.inputFramerate[kPort] = 0x10002;
             t.port().VidParams.vidEncSetFr = 1;
         }, true, R582_ALM_FR_NOT_POSSIBLE},
        {"a set frame rate satisfies the resolution", [](Poller& t) {
             t.p().SysStat.inputRes[kPort] = 1280u << 16 | 720;
             t.p().SysStat.inputFramerate[kPort] = 0x10007;
             t.port().VidParams.vidEncRes = 4;
             t.port().VidParams.vidEncSetFr = 7;
         }, false, R582_ALM_RES_NEEDS_FR},
        {"resolution 2 needs none", [](Poller& t) {
             t.p().SysStat.inputRes[kPort] = 1280u << 16 | 720;
             t.p().SysStat.inputFramerate[kPort] = 0x10007;
             t.port().VidParams.vidEncRes = 2;
         }, false, R582_ALM_RES_NEEDS_FR},
        {"no input at all is a handled standard", [](Poller& t) { t.p().SysStat.inputRes[kPort] = 0; }, false,
         R582_ALM_INPUT_STD},
        {"a group pattern of 1 with H.264 input", [](Poller& t) {
             t.port().StatmuxParams.statmuxMode = 2;
             t.p().cardSysParam.statmuxSourcePattern[0] = 1;
             t.port().TsRcvParams.rcvVidFormat = 27;
         }, false, R582_ALM_STATMUX_SOURCE},
        {"a group pattern of 0 with H.264 input", [](Poller& t) {
             t.port().StatmuxParams.statmuxMode = 2;
             t.port().TsRcvParams.rcvVidFormat = 27;
         }, true, R582_ALM_STATMUX_SOURCE},
        // The mode indexes the three group patterns: a stored mode past them
        // names no group (the word behind the patterns would be read).
        {"a mode past the groups", [](Poller& t) {
             t.port().StatmuxParams.statmuxMode = 5;
             // Mode 5 would index pattern 3, one past the last, where this setting lies. Setting
             // it to 1 makes such a read look like a pattern of 1, which together with format 2
             // would raise the alarm. A missing range check therefore fails the case.
             t.p().cardSysParam.pcr_rebuild_ena = 1;
             t.port().TsRcvParams.rcvVidFormat = 2;
         }, false, R582_ALM_STATMUX_SOURCE},
        {"a rebuild error without video", [](Poller& t) {
             t.p().SysStat.pcr_rebuild_err_flg = 1u << kPort;
             t.p().SysStat.vid_i_bitrate[kPort] = 17;
             t.port().VidParams.vidCapSel = 0;
         }, false, R582_ALM_PCR_REBUILD},
        {"continuity alarms while the output rate is not set", [](Poller& t) { t.s().obj()->cc_alarm[2] = 1; },
         false, R582_ALM_OUTPUT_CC},
        {"bypass change of another port", [](Poller& t) { t.p().SysStat.bypass_psi_change = 1u << 6; }, false,
         R582_ALM_BYPASS_PSI},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Poller t(1);
        c.set(t);
        auto k = raised_kinds(t);
        // Only the kind under test is looked at, since some cases raise others on the way, such as
        // lost video in the PCR case.
        EXPECT_EQ(std::find(k.begin(), k.end(), c.kind) != k.end(), c.holds);
    }
}

TEST(StatusPoll, ConditionAtTheFirstPollWaitsItsDelayAlsoAcrossTheClockWrap) {
    // The clock starts 301 ticks before it wraps to 0, so 1000 ticks later it reads 699. Only an
    // unsigned difference still gives 1000 there; comparing the two times directly would go wrong.
    // The first poll is skipped so that the slot keeps its own delay of 1000 and the test's first
    // poll is the slot's first.
    Poller t(0, 0xFFFFFFFFu - 300, false);
    t.p().SysStat.temperature0 = 90;
    t.poll();
    EXPECT_TRUE(t.raised().empty()) << "the first sighting starts both counts";
    t.after(1000);
    EXPECT_TRUE(t.raised().empty()) << "1000 ticks across the wrap";
    t.after(1);
    auto on = t.raised();
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].text, "Slot 1 / Temperature") << "the alarm list names the nodes";
}

TEST(StatusPoll, StoredFrameRateWordIsLeftAsTheCardSentIt) {
    Poller t(1);
    // The other tests treat the low digit as the frame-rate code. The poll has to extract it
    // without writing the result back, so the whole word must still be there afterwards.
    t.p().SysStat.inputFramerate[kPort] = 0x10005;
    t.poll();
    EXPECT_EQ(t.p().SysStat.inputFramerate[kPort], 0x10005u);
    EXPECT_EQ(t.p().SysStat.inputFramerate[kPort + 1], 0x10003u);
}

TEST(StatusPoll, MemoryErrorSeenAgainIsClearedFromTheStoredReport) {
    Poller t(1);
    const std::uint32_t up = raise_of(7), down = clear_of(7);
    t.p().SysStat.fpga_ddr_err_flg = 1;
    t.poll();
    t.after(up + 1);
    ASSERT_EQ(r582_alarm_traped(1, R582_ALM_FPGA_DDR, 0), 1u);
    EXPECT_EQ(t.p().SysStat.fpga_ddr_err_flg, 1u) << "the raising poll leaves it";
    chassis::console_take();
    // The alarm is already on when this poll finds the flag again, so it resets the flag and
    // prints the message. It is also the last sighting, so the 170 ticks of the clear delay run
    // from here: still on at 170, off at 171.
    t.after(1);
    EXPECT_NE(chassis::console_take().find("slot:1, clear ddr err alarm\r\n"), std::string::npos);
    EXPECT_EQ(t.p().SysStat.fpga_ddr_err_flg, 0u);
    t.after(down);
    EXPECT_EQ(r582_alarm_traped(1, R582_ALM_FPGA_DDR, 0), 1u);
    t.after(1);
    EXPECT_EQ(r582_alarm_traped(1, R582_ALM_FPGA_DDR, 0), 0u) << "cleared without a new report";
}

TEST(ChipFailure, FailingChipByBytePriority) {
    struct Case {
        std::uint32_t status;
        int chip;
        std::uint32_t value;
    };
    // The highest byte that is not zero decides: the high byte stands for chip 2, the middle one
    // for chip 0 and the low one for chip 1. So 0x030505 gives chip 2 with value 3, and 0x000903
    // gives chip 0 with value 9.
    const Case cases[] = {
        {0x000000, 0, 0},      {0x000005, 1, 5},     {0x000500, 0, 5},     {0x050000, 2, 5},
        {0x030505, 2, 3},      {0x000903, 0, 9},     {0x000001, 1, 1},     {0x0A0000, 2, 10},
    };
    for (const Case& c : cases) {
        // Start values that no case expects, so the outputs must be written even when the status
        // is 0.
        int chip = -1;
        std::uint32_t value = 99;
        r582_chip_of_work_status(c.status, &chip, &value);
        EXPECT_EQ(chip, c.chip) << std::hex << c.status;
        EXPECT_EQ(value, c.value) << std::hex << c.status;
    }
}

TEST(ChipFailure, PathsOfBothDepths) {
    struct Case {
        std::uint32_t status;
        Path path;
    };
    // The value picks the form of the path. Values 4 and 8 give the long one, which starts the
    // same for chip 2 and chip 0; 9 and 3 give the short one, whose first node carries the chip
    // number.
    const Case cases[] = {
        {0x040000, {{0x102, 2}, {0x12D, N}, {0x141, N}, {0x142, N}, {0x12E, N}, {0x142, N}, {0x13B, 4}}},
        {0x000800, {{0x102, 2}, {0x12D, N}, {0x141, N}, {0x142, N}, {0x12E, N}, {0x142, N}, {0x13B, 8}}},
        {0x000900, {{0x160, 0}, {0x106, N}, {0x142, N}, {0x13C, N}, {0x13F, N}, {0x13B, 9}}},
        {0x030000, {{0x160, 2}, {0x106, N}, {0x142, N}, {0x13C, N}, {0x13F, N}, {0x13B, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Poller t(4);
        t.p().cardSysParam.firmware_reload_manner = 1;  // no reload in the way
        t.p().SysStat.d7_work_status = c.status;
        chassis::console_take();
        raised_kinds(t);
        auto on = t.raised();
        ASSERT_EQ(on.size(), 1u);
        EXPECT_EQ(on[0].path, full(4, c.path));
        int chip = 0;
        std::uint32_t v = 0;
        r582_chip_of_work_status(c.status, &chip, &v);
        EXPECT_NE(chassis::console_take().find("D7 WORK STATUS chip: " + std::to_string(chip) + ", err: " +
                                               std::to_string(v) + "\r\n"),
                  std::string::npos);
    }
}

struct Masks {
    std::uint32_t param, port, cmd, arg;
    std::int32_t resend;
    bool operator==(const Masks&) const = default;
};
// Reads all the fields under one hold of the slot's lock, so they belong to the same moment and
// can be compared as a whole.
Masks masks_of(R582CardObj* o) {
    R582SetLock lk(o->slotNo);
    return {o->param_modified, o->port_modified, o->shell_cmd, o->shell_arg, o->resend_all};
}
// Stands in for the command task having taken the request. Without it, an old request would look
// like a new one in the next comparison.
void clear_masks(R582CardObj* o) {
    R582SetLock lk(o->slotNo);
    o->param_modified = o->port_modified = o->shell_cmd = o->shell_arg = 0;
    o->resend_all = 0;
}

TEST(ChipFailure, OneReloadForAllSlotsUntilMoreThanAThousandCleanPolls) {
    Poller a(2), b(3);
    // Building b polled a healthy card, so the reload state is cleared once more to start the
    // counts below from a known point.
    r582_reload_forget();
    // What a reload request leaves behind: the shell command with its argument, the parameter
    // marks, the marks of all 24 ports and the resend flag, so that the settings go out to the
    // card again.
    const Masks reload{0xFF0F7F, 0xFFFFFF, R582_SHELL_RELOAD_FIRMWARE, 7, 1};
    const Masks none{0, 0, 0, 0, 0};
    a.p().SysStat.d7_work_status = 0x000500;
    b.p().SysStat.d7_work_status = 0x050000;
    chassis::console_take();
    a.poll();
    b.poll();
    EXPECT_EQ(masks_of(a.s().obj()), reload);
    EXPECT_EQ(masks_of(b.s().obj()), none) << "one request for both slots";
    EXPECT_EQ(r582_reload_firmware_count(), 1u);
    EXPECT_NE(chassis::console_take().find("firmware auto reload command set\n"), std::string::npos);
    clear_masks(a.s().obj());

    // Polls without a chip failure on any slot count for all.
    a.p().SysStat.d7_work_status = 0;
    for (int i = 0; i < 500; ++i) a.poll();
    b.p().SysStat.d7_work_status = 0;
    for (int i = 0; i < 500; ++i) b.poll();
    // The clean polls of both slots add up in one count, 500 from each. At exactly 1000 the
    // earlier request still blocks a new one.
    EXPECT_EQ(r582_reload_clean_polls(), 1000u);
    b.p().SysStat.d7_work_status = 0x000007;
    b.poll();
    EXPECT_EQ(masks_of(b.s().obj()), none) << "1000 clean polls are not enough";
    EXPECT_EQ(r582_reload_clean_polls(), 1000u) << "a failing poll is not counted";
    b.p().SysStat.d7_work_status = 0;
    chassis::console_take();
    // The 1001st clean poll passes the limit and resets both counts, after which the next chip
    // failure may ask for a reload again.
    a.poll();
    EXPECT_EQ(r582_reload_clean_polls(), 0u);
    EXPECT_EQ(r582_reload_firmware_count(), 0u);
    EXPECT_NE(chassis::console_take().find("R582_reload_firmware reset\r\n"), std::string::npos);
    b.p().SysStat.d7_work_status = 0x000007;
    b.poll();
    EXPECT_EQ(masks_of(b.s().obj()), reload);
}

TEST(ChipFailure, ReloadFollowsItsSettingsNotTheAlarmSwitch) {
    struct Case {
        const char* name;
        std::uint32_t status, manner, card_kind, alarm_enable;
        bool request;
    };
    const Case cases[] = {
        {"alarms off", 0x0600, 0, 2, 0, true},
        {"status 3", 0x0300, 0, 1, 1, false},
        {"status 9", 0x0009, 0, 1, 1, false},
        {"reload manner 1", 0x0600, 1, 1, 1, false},
        {"no card kind", 0x0600, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Poller t(5);
        r582_reload_forget();
        t.p().SysStat.d7_work_status = c.status;
        t.p().cardSysParam.firmware_reload_manner = c.manner;
        t.p().cardSysParam.chip_fail_alarm_enable = c.alarm_enable;
        t.s().obj()->card_work_type = c.card_kind;
        // One poll without moving the clock is enough: the reload request does not wait for the
        // raise delay of the chip failure alarm.
        t.poll();
        EXPECT_EQ(masks_of(t.s().obj()).cmd == R582_SHELL_RELOAD_FIRMWARE, c.request);
        EXPECT_EQ(r582_reload_firmware_count(), c.request ? 1u : 0u);
    }
}

TEST(ConfigError, RebootsOncePerReportWithoutOverwritingAPendingCommand) {
    Poller t(2);
    clear_masks(t.s().obj());
    t.p().SysStat.d7_config_err = 1;
    chassis::console_take();
    t.poll();
    EXPECT_EQ(masks_of(t.s().obj()), (Masks{R582_MOD_SHELL, 0, R582_SHELL_REBOOT, 0, 0}));
    EXPECT_EQ(t.p().SysStat.d7_config_err, 0u);
    EXPECT_NE(chassis::console_take().find("read_r582_status: auto reboot enable\n"), std::string::npos);
    clear_masks(t.s().obj());
    t.poll();
    EXPECT_EQ(masks_of(t.s().obj()), (Masks{0, 0, 0, 0, 0})) << "once per report";

    // A reload still waiting for the command task keeps its command.
    {
        // A pending shell mark means the command task has not sent the command yet. Overwriting it
        // would lose the reload, so the poll has to leave the command and keep the error report.
        R582SetLock lk{2};
        t.s().obj()->param_modified = R582_MOD_SHELL;
        t.s().obj()->shell_cmd = R582_SHELL_RELOAD_FIRMWARE;
        t.s().obj()->shell_arg = 7;
    }
    t.p().SysStat.d7_config_err = 1;
    t.poll();
    EXPECT_EQ(masks_of(t.s().obj()), (Masks{R582_MOD_SHELL, 0, R582_SHELL_RELOAD_FIRMWARE, 7, 0}));
    EXPECT_EQ(t.p().SysStat.d7_config_err, 1u) << "kept for the next poll";
    {
        R582SetLock lk{2};
        // Only the mark is removed and the old reload command stays in its field. The next poll
        // must therefore go by the mark, not by the command, when it decides that the way is free.
        t.s().obj()->param_modified = 0;  // the task sent the reload
    }
    t.poll();
    EXPECT_EQ(masks_of(t.s().obj()).cmd, std::uint32_t(R582_SHELL_REBOOT));
    EXPECT_EQ(t.p().SysStat.d7_config_err, 0u);

    // A reset manner other than 0 only clears the report.
    clear_masks(t.s().obj());
    t.p().cardSysParam.card_reset_manner = 1;
    // A value other than 1 shows that the report is cleared as a whole, and the comparison below
    // that no reboot is requested.
    t.p().SysStat.d7_config_err = 3;
    t.poll();
    EXPECT_EQ(masks_of(t.s().obj()), (Masks{0, 0, 0, 0, 0}));
    EXPECT_EQ(t.p().SysStat.d7_config_err, 0u);
}

TEST(PortCheck, SlotNumberOutsideTheTablesComputesNothing) {
    SlotUnderTest s(0);
    // Works on a copy, so the slot number can be put out of range without disturbing the slot's
    // real object.
    auto fake = std::make_unique<R582CardObj>(*s.obj());
    fake->slotNo = 6;
    s.block().params.SysStat.vid_i_bitrate[kPort] = 0;
    auto cond = std::make_unique<R582AlarmCond>();
    chassis::console_take();
    r582_transcoder_status_check(fake.get(), cond.get());
    r582_multi_screen_status_check(fake.get(), cond.get());
    EXPECT_EQ(chassis::console_take(),
              "r582_transcoder_status_check:error,slot=6\r\nmulti_screen_status_check:error,slot=6\r\n");
    EXPECT_FALSE(cond->port[kPort].vid_lost);
    // The control: with the real object the same missing video is found, so the false above comes
    // from the refused slot number.
    r582_transcoder_status_check(s.obj(), cond.get());
    EXPECT_TRUE(cond->port[kPort].vid_lost);
}

TEST(PortCheck, MultiScreenVariantChecksGroupHeadsWithItsOwnRules) {
    Poller t(3);
    auto& ss = t.p().SysStat;
    // Ports 0, 4 and 8 are group heads, while port 1 gets the same values without being one, so
    // any condition found on it would show that the group rule is not kept.
    for (int q : {0, 1, 4, 8}) {
        ss.pcr_i_bitrate[q] = 10;                // lost for the multi-screen check only
        ss.inputRes[q] = 480u << 16 | 640;       // standard 14
        t.port(q).VidParams.vidEncSetFr = 4;     // not possible on 25 Hz
        ss.port_extend_state[q].d7_i_o_status = 0x7F;
        t.port(q).TsRcvParams.dst_a_pid[0] = 30;
    }
    ss.inputFramerate[8] = 0;  // standard 14 is known: a frame rate is still expected only with standard 0
    ss.inputRes[12] = 1000u << 16 | 1000;
    ss.inputFramerate[12] = 0;
    auto multi = std::make_unique<R582AlarmCond>();
    std::int64_t t0 = plat::now_ms();
    r582_multi_screen_status_check(t.s().obj(), multi.get());
    // Uses real time, not the held firmware clock: 18 ports at 5 ticks of 10 ms make at least 900
    // ms.
    EXPECT_GE(plat::now_ms() - t0, 18 * 5 * 10) << "5 ticks for each of the 18 other ports";
    for (int q : {0, 4, 8}) {
        const R582PortCond& c = multi->port[q];
        EXPECT_TRUE(c.pcr_lost) << q;
        EXPECT_FALSE(c.input_std) << q;
        EXPECT_FALSE(c.fr_not_possible || c.chip_input || c.chip_output) << q;
        EXPECT_TRUE(c.aud_pid_reserved[0]) << q;
    }
    EXPECT_FALSE(multi->port[8].no_input_fr);
    EXPECT_TRUE(multi->port[12].no_input_fr && multi->port[12].input_std);
    EXPECT_FALSE(multi->port[1].pcr_lost || multi->port[1].aud_pid_reserved[0]) << "not a group head";

    auto trc = std::make_unique<R582AlarmCond>();
    r582_transcoder_status_check(t.s().obj(), trc.get());
    // The transcoder check treats the same values the other way round: it accepts a PCR rate of 10
    // but reports the standard, the frame rate and the chip errors, and it covers port 1 too. Port
    // 8 is left out because its frame rate is 0 by now; it is checked on its own below.
    for (int q : {0, 1, 4}) {
        const R582PortCond& c = trc->port[q];
        EXPECT_FALSE(c.pcr_lost) << q;
        EXPECT_TRUE(c.input_std && c.fr_not_possible && c.chip_input && c.chip_output && c.aud_pid_reserved[0]) << q;
    }
    EXPECT_TRUE(trc->port[8].no_input_fr);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new r582::test::ModuleSlots);
    // The slot environment must be registered before this call, which sets it up ahead of the
    // first test. GoogleTest owns the environment object and deletes it, so nothing here does.
    return RUN_ALL_TESTS();
}
