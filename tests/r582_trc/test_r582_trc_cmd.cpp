// Delivery of parameters to a scripted card over the shared FPGA model: the
// start handshake, containers and their answers, resends, link tracking,
// what the card sends on its own, and the file and shell steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <array>
#include <utility>
#include <vector>

#include "protocol/r582_link_settings.h"
#include "protocol/r582_wire.h"
#include "r582_trc/r582_pending.h"
#include "r582_trc/r582_var.h"
#include "tests/protocol/transfer_frames.h"
#include "tests/r582_trc/trc_fixture.h"

using namespace r582;
using r582::plat::CardFault;
using r582::plat::CardRx;
using r582::test::eventually;
using r582::test::Sent;
using r582::test::SlotUnderTest;

namespace {

std::unique_ptr<r582_port_param_t> port_of(const Sent& f) {
    auto pc = std::make_unique<r582_port_param_t>();
    r582_decode(f.bytes, kChassisOrder, *pc);
    return pc;
}

bool valid(const Sent& f) { return block_check(f.bytes, kChassisOrder); }

// The containers the chassis sent, as (type, index, length) in order.
struct Seen {
    std::uint32_t type, index, len;
    bool operator==(const Seen&) const = default;
};
std::vector<Seen> seen(const std::vector<Sent>& sent) {
    std::vector<Seen> out;
    for (const Sent& f : sent) out.push_back({f.type(), f.index(), std::uint32_t(f.bytes.size())});
    return out;
}

std::vector<Seen> full_resend() {
    std::vector<Seen> s{{R582_SET_CMD, 0, 232}};
    for (std::uint32_t p = 0; p < 24; ++p) s.push_back({R582_SET_CMD, p, 1932});
    return s;
}

// Waits until the task has sent what was asked and the card answered.
bool settled(SlotUnderTest& s, std::size_t frames) {
    bool ok = eventually([&] {
        return s.idle() && s.sent().size() >= frames && r582_link_state(s.obj()) == 0;
    }, r582::test::kLongWait);
    if (!ok) {
        std::string got;
        for (const Seen& x : seen(s.sent()))
            got += std::to_string(x.type) + "/" + std::to_string(x.index) + "/" + std::to_string(x.len) + " ";
        ADD_FAILURE() << "the chassis sent " << got << "; masks " << std::hex << s.param_modified() << " "
                      << s.port_modified() << " resend " << s.resend_all();
    }
    return ok;
}

std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// Stronger than settled: the card has answered `answers` frames, so the
// last send step is over, not only begun.
bool answered(SlotUnderTest& s, int answers) {
    return eventually([&] {
        return s.card().answers_sent() >= answers && s.idle() && r582_link_state(s.obj()) == 0;
    }, r582::test::kLongWait);
}

// An idle card's answer: the reply, then, once the chassis has read it, a
// status report (the card reports when idle; after a wait that ran out the
// report is what shows the reply was this container's own).
void reply_and_report(SlotUnderTest& s, const std::vector<std::uint8_t>& reply) {
    s.card().send(reply);
    ASSERT_TRUE(eventually([&] { return plat::card_frame_taken(s.fpga()); }, r582::test::kLongWait));
    s.card().send(plat::CardPeer::status_frame(nullptr));
}

class Delivery : public ::testing::Test {
protected:
    // The card holds its first answer until the chassis has read the card's
    // start notice, which the answer to its first container would overwrite,
    // as a card busy starting up does: whatever the host's pace, the notice
    // marks everything again.
    void start_card_and_task(SlotUnderTest& s) {
        s.card().set_poll_ms(20);
        s.card().set_first_answer_hold([&s] { return s.card_frames_read() > 0; });
        s.card().set_idle_report_polls(0);
        s.card().start();
        s.start_task();
    }
};

TEST_F(Delivery, HandshakeSendsEverythingTwiceThenOnlyWhatChanged) {
    SlotUnderTest s(0);
    chassis::console_take();
    start_card_and_task(s);
    ASSERT_TRUE(eventually([&] { return s.card().handshakes_done() == 1; }, r582::test::kLongWait));
    // The handshake and then the card's start notice each mark everything.
    ASSERT_TRUE(settled(s, 50));
    std::vector<Seen> want = full_resend();
    std::vector<Seen> twice = want;
    twice.insert(twice.end(), want.begin(), want.end());
    EXPECT_EQ(seen(s.sent()), twice);
    for (const Sent& f : s.sent()) EXPECT_TRUE(valid(f));
    EXPECT_EQ(r582_link_state(s.obj()), 0u);
    std::string con = chassis::console_text();
    EXPECT_NE(con.find("\xBF\xA8" "0\xBC\xEC\xB2\xE2\xB5\xBD\xD7\xD3\xBF\xA8\xC6\xF4\xB6\xAF\r\n"), std::string::npos);
    EXPECT_NE(con.find("begin to send param to dsp..\r\n"), std::string::npos);
    EXPECT_NE(con.find("dectec dsp start\r\n"), std::string::npos);
    for (int p = 0; p < 24; ++p) EXPECT_EQ(s.block().ts_parse_params[p].parse_start, 1u) << p;

    // One video field of port 5: one container, only its video block set.
    s.clear_sent();
    {
        R582SetLock lk{0};
        s.block().params.port_param[5].VidParams.vidEncBitRate = 3100000;
        s.obj()->param_modified |= R582_MOD_VID;
        s.obj()->port_modified |= 1u << 5;
    }
    ASSERT_TRUE(settled(s, 1));
    auto rx = s.sent();
    ASSERT_EQ(seen(rx), (std::vector<Seen>{{R582_SET_CMD, 5, 1932}}));
    ASSERT_TRUE(valid(rx[0]));
    auto pc = port_of(rx[0]);
    EXPECT_EQ(pc->head.paramId, 0x0A010001u);
    EXPECT_EQ(pc->VidParams.head.paramId, 0x0A030001u);
    EXPECT_EQ(pc->VidParams.head.index, 5u);
    EXPECT_EQ(pc->VidParams.vidEncBitRate, 3100000u);
    EXPECT_TRUE(block_check(std::span(rx[0].bytes).subspan(64, 204), kChassisOrder));
    // the other blocks as stored: direction 0, their stored sums
    EXPECT_EQ(pc->CtlParams.head.paramId, 0x0A020000u);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(pc->AudParams[t].head.paramId, 0x0A040000u);
    EXPECT_EQ(pc->StatmuxParams.head.paramId, 0x0A0E0000u);
    EXPECT_EQ(pc->MultiScreenParams.head.checkSum, s.block().params.port_param[5].MultiScreenParams.head.checkSum);
    EXPECT_EQ(s.block().params.port_param[5].VidParams.head.paramId, 0x0A030000u) << "the stored block keeps its head";

    // Through the variable layer: the port mark sends the card block and
    // every block of the port.
    s.clear_sent();
    ASSERT_EQ(R582_SetVar(0, 5, 0, 1816, 4200000), 0);
    ASSERT_TRUE(settled(s, 2));
    rx = s.sent();
    ASSERT_EQ(seen(rx), (std::vector<Seen>{{R582_SET_CMD, 0, 232}, {R582_SET_CMD, 5, 1932}}));
    pc = port_of(rx[1]);
    EXPECT_EQ(pc->VidParams.vidEncBitRate, 4200000u);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(pc->AudParams[t].head.paramId, 0x0A040001u) << t;
    EXPECT_EQ(pc->AudParams[2].head.index, 5u | 2u << 16);
    EXPECT_EQ(pc->StatmuxParams.head.paramId, 0x0A0E0001u);
    r582_sys_container_t sc{};
    r582_decode(rx[0].bytes, kChassisOrder, sc);
    EXPECT_EQ(sc.cardSysParam.head.paramId, 0x0A0A0001u);
    EXPECT_TRUE(valid(rx[0]));
}

TEST_F(Delivery, UnansweredContainersGoFourTimesThenOnceAndTheLinkIsLostAt300SilentPolls) {
    SlotUnderTest s(1);
    // One frame of the card first, so the link is up before the silence;
    // then the card never answers.
    s.card().send(plat::CardPeer::status_frame(nullptr));
    s.start_task();
    ASSERT_TRUE(eventually([&] { return r582_link_state(s.obj()) == 0; }, r582::test::kLongWait));
    {
        R582SetLock lk{1};
        s.obj()->param_modified |= R582_MOD_VID;
        s.obj()->port_modified |= 1u << 5;
    }
    ASSERT_TRUE(eventually([&] { return s.sent().size() == 4; }, r582::test::kLongWait));
    // the next change while the fourth send waits: it goes once
    {
        R582SetLock lk{1};
        s.obj()->param_modified |= R582_MOD_VID;
        s.obj()->port_modified |= 1u << 6;
    }
    ASSERT_TRUE(eventually([&] { return s.sent().size() == 5; }, r582::test::kLongWait));
    auto got = s.sent();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[std::size_t(i)].index(), 5u);
    EXPECT_EQ(got[4].index(), 6u);
    // 70 polls of the card flag, 20 ticks apart (a loaded host makes each
    // delay a little longer, never shorter), and the look as it went.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(got[i].polls_before, 70 + 1) << i;
        EXPECT_GE(got[i].at_ms - got[i - 1].at_ms, 14000) << i;
    }
    // 280 silent polls so far: the port 6 wait passes 300 after 20 more
    // polls, and the link is lost there, not at the end of the cycle (70
    // polls). Counted in polls: a loaded host stretches them, and the look
    // at the state comes a few polls late at most.
    ASSERT_TRUE(eventually([&] { return r582_link_state(s.obj()) == 3; }, r582::test::kLongWait, 1));
    EXPECT_LT(s.polls_since_sent(), 70) << "lost only when the wait ended";
    EXPECT_GE(r582_link_silent_ticks(s.obj()), 300u * 20);
    EXPECT_EQ(r582_link_silent_ticks(s.obj()) % 20, 0u);
    // no resend of port 6, nor of port 5
    plat::sleep_ms(16000);
    EXPECT_EQ(s.sent().size(), 5u);
}

// A card that takes a port's container four times without answering,
// then answers again (its reports come once it is idle): the container
// given up goes once more, and the card gets the set it carried.
TEST_F(Delivery, AContainerGivenUpGoesAgainOnceTheCardAnswers) {
    SlotUnderTest s(1);
    start_card_and_task(s);
    // The handshake's resend and the start notice's.
    ASSERT_TRUE(settled(s, 50));
    ASSERT_TRUE(answered(s, 50));
    s.card().clear_received();
    s.card().set_answer_fault(CardFault::drop, 4);
    {
        R582SetLock lk{1};
        s.block().params.port_param[5].VidParams.vidEncBitRate = 3300000;
        s.obj()->param_modified |= R582_MOD_VID;
        s.obj()->port_modified |= 1u << 5;
    }
    const auto port5 = [&] {
        std::vector<std::uint32_t> rates;
        for (const CardRx& rx : s.card().received()) {
            if (rx.frame.size() != sizeof(r582_port_param_t) || rx.index() != 5) continue;
            r582_port_param_t pc{};
            r582_decode(rx.frame, kCardOrder, pc);
            rates.push_back(pc.VidParams.vidEncBitRate);
        }
        return rates;
    };
    ASSERT_TRUE(eventually([&] { return port5().size() == 4 && s.idle(); }, r582::test::kLongWait));
    plat::sleep_ms(20000);
    EXPECT_EQ(port5().size(), 4u) << "nothing more while the card is silent";
    s.card().set_idle_report_polls(50);
    ASSERT_TRUE(eventually([&] { return port5().size() == 5; }, 30 * 60 * 1000))
        << "the container goes again once the card answers";
    EXPECT_EQ(port5().back(), 3300000u);
    EXPECT_TRUE(answered(s, s.card().answers_sent()));
    EXPECT_EQ(r582_link_state(s.obj()), 0u);
}

TEST_F(Delivery, DamagedAnswerIsNoAnswer) {
    // The card is driven step by step here: which frame answers which
    // container is then certain.
    SlotUnderTest s(0);
    s.card().set_poll_ms(20);
    s.start_task();
    chassis::console_take();
    {
        R582SetLock lk{0};
        s.obj()->param_modified |= R582_MOD_VID;
        s.obj()->port_modified |= 1u << 3;
    }
    auto first = s.card().receive(r582::test::kLongWait);
    ASSERT_TRUE(first && first->valid);
    s.card().send(plat::CardPeer::reply_frame(first->frame), CardFault::corrupt);
    // The damaged answer is dropped: after 70 polls the container goes again.
    auto second = s.card().receive(r582::test::kLongWait);
    ASSERT_TRUE(second && second->valid);
    EXPECT_EQ(second->index(), 3u);
    EXPECT_GE(second->at_ms - first->at_ms, 14000);
    reply_and_report(s, plat::CardPeer::reply_frame(second->frame));
    ASSERT_TRUE(eventually([&] {
        return chassis::console_text().find("port 3, receive cmd from dsp success") != std::string::npos;
    }, r582::test::kLongWait));
    std::string con = chassis::console_text();
    EXPECT_NE(con.find("R582_checkSum error"), std::string::npos);
    EXPECT_NE(con.find("port 3, receive dsp ack failed four times, resend param data"), std::string::npos);
}

// A card that reports as soon as a container is announced and reads it
// late: every marked port's container still reaches it whole, since the
// report answers nothing and the next container waits for the reply.
TEST_F(Delivery, ACardReportingBeforeItReadsGetsEveryContainer) {
    SlotUnderTest s(4);
    start_card_and_task(s);
    ASSERT_TRUE(eventually([&] { return s.card().handshakes_done() == 1; }, r582::test::kLongWait));
    ASSERT_TRUE(answered(s, 50));
    s.card().set_report_before_read_ms(1500);
    s.card().clear_received();
    s.clear_sent();
    chassis::console_take();
    const std::uint32_t ports[] = {3, 7, 12};
    {
        R582SetLock lk{4};
        s.obj()->param_modified |= R582_MOD_VID;
        for (std::uint32_t p : ports) s.obj()->port_modified |= 1u << p;
    }
    ASSERT_TRUE(eventually([&] {
        return chassis::console_text().find("port 12, receive cmd from dsp success") != std::string::npos;
    }, r582::test::kLongWait));
    std::vector<std::uint32_t> got;
    for (const CardRx& rx : s.card().received()) {
        EXPECT_TRUE(rx.valid) << rx.index();
        got.push_back(rx.index());
    }
    EXPECT_EQ(got, std::vector<std::uint32_t>(std::begin(ports), std::end(ports)));
    EXPECT_EQ(seen(s.sent()).size(), 3u) << "each went once";
    EXPECT_EQ(chassis::console_text().find("R582_checkSum error"), std::string::npos);
}

// Frames of the card walked block by block (chassis order).
struct Frame {
    std::vector<std::uint8_t> b = std::vector<std::uint8_t>(16);
    // Appends a block of `len` bytes (room `room`, default len), sealed.
    Frame& block(std::uint32_t id, std::uint32_t index, std::uint32_t len,
                 const std::function<void(std::span<std::uint8_t>)>& fill = nullptr, std::uint32_t room = 0) {
        std::size_t at = b.size();
        b.resize(at + (room ? room : len));
        auto blk = std::span(b).subspan(at);
        if (fill) fill(blk);
        set_head_word(blk, kChassisOrder, 0, id);
        set_head_word(blk, kChassisOrder, 2, index);
        set_head_word(blk, kChassisOrder, 3, len);
        block_seal(blk, kChassisOrder);
        return *this;
    }
    std::vector<std::uint8_t> done() {
        set_head_word(b, kChassisOrder, 0, 0x0A010000);
        set_head_word(b, kChassisOrder, 3, std::uint32_t(b.size()));
        block_seal(b, kChassisOrder);
        b.resize(4096);
        return b;
    }
};

TEST_F(Delivery, FrameWalkChecksWhatTheCardSends) {
    SlotUnderTest s(3);
    R582CardObj* obj = s.obj();
    auto stat_word = [](std::uint32_t off, std::uint32_t v) {
        return [off, v](std::span<std::uint8_t> blk) { store_u32(blk.data() + off, kChassisOrder, v); };
    };
    constexpr std::uint32_t kTemp = offsetof(r582_sys_stat_t, temperature0);
    constexpr std::uint32_t kBypassPmt = offsetof(r582_bypass_stat_t, bypass_stat) +
                                         7 * sizeof(r582_bypass_espass_t) +
                                         offsetof(r582_bypass_espass_t, bypass_program_map_PID);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
        std::int32_t temp;      // SysStat.temperature0 after
        std::uint32_t pmt7;     // bypassStat entry 7 PMT PID after
        bool marked;            // everything marked
        const char* console;    // expected text, or null
    };
    Case cases[] = {
        {"status report", Frame().block(0x0A070002, 0, 3276, stat_word(kTemp, 55)).done(), 55, 0, false, nullptr},
        {"short status block", Frame().block(0x0A070002, 0, 3000, stat_word(kTemp, 66), 3276).done(), 0, 0, false,
         "block 0xa07 of 3000 bytes refused"},
        {"bypass report", Frame().block(0x0A100002, 0, 3952, stat_word(kBypassPmt, 0x321)).done(), 0, 0x321, false,
         nullptr},
        {"long bypass block", Frame().block(0x0A100002, 0, 3960, stat_word(kBypassPmt, 0x321)).done(), 0, 0, false,
         "block 0xa10 of 3960 bytes refused"},
        {"start notice, then a status", Frame().block(0x0A090000, 0, 16).block(0x0A070002, 0, 3276, stat_word(kTemp, 7)).done(),
         7, 0, true, "dectec dsp start\r\n"},
        {"unknown type", Frame().block(0x0A330000, 0, 16).done(), 0, 0, false, "R582: slot:3, cmd:0xa33 err\r\n"},
        {"bad block sum ends the walk",
         [&] {
             auto f = Frame().block(0x0A090000, 0, 16).block(0x0A070002, 0, 3276, stat_word(kTemp, 9));
             f.b[16 + 4] ^= 1;  // the first block's sum
             return f.done();
         }(),
         0, 0, false, "r582_getRecParamCmd: check sum err\r\n"},
        {"audio block", Frame().block(0x0A040002, 3 | 2 << 16, 128).done(), 0, 0, false, "audioIndex 2\r\n"},
    };
    for (Case& c : cases) {
        R582XmlLoadDefaultParam(3, obj->card_block);
        {
            R582SetLock lk{3};
            obj->param_modified = obj->port_modified = 0;
        }
        chassis::console_take();
        EXPECT_EQ(r582_updateParam(obj, c.frame.data()), 0) << c.what;
        EXPECT_EQ(s.block().params.SysStat.temperature0, c.temp) << c.what;
        EXPECT_EQ(s.block().params.bypassStat.bypass_stat[7].bypass_program_map_PID, c.pmt7) << c.what;
        EXPECT_EQ(s.param_modified() == R582_MOD_BLOCKS && s.port_modified() == R582_ALL_PORTS, c.marked) << c.what;
        if (c.console) {
            EXPECT_NE(chassis::console_text().find(c.console), std::string::npos) << c.what;
        }
    }
}

TEST_F(Delivery, OutputContinuityChangesRaiseTheAlarmFromTheFourth) {
    SlotUnderTest s(3);
    auto st = std::make_unique<r582_sys_stat_t>();
    const std::uint32_t highs[] = {1, 2, 3, 4, 5, 5, 6};
    const std::int32_t counts[] = {1, 2, 3, 4, 5, 0, 1};
    for (std::size_t i = 0; i < std::size(highs); ++i) {
        st->port_extend_state[11].video_o_cc = highs[i] << 16 | std::uint32_t(i);
        sys_stat_update(s.obj(), *st);
        EXPECT_EQ(s.obj()->cc_change_cnt[11], counts[i]) << i;
        EXPECT_EQ(s.obj()->cc_alarm[11], counts[i] >= 4 ? 1u : 0u) << i;
        EXPECT_EQ(s.obj()->cc_change_cnt[10], 0) << i;
    }
}

TEST_F(Delivery, CardDyingInTheHandshakeLeavesTheTaskPolling) {
    SlotUnderTest s(4);
    s.card().set_poll_ms(20);
    s.card().set_idle_report_polls(0);
    s.card().set_die_in_handshake(true);
    chassis::console_take();
    s.card().start();
    s.start_task();
    // The card took the first echo and fell silent.
    ASSERT_TRUE(eventually([&] { return s.card().chassis_flag() == link::kStartCode1; }, r582::test::kLongWait));
    ASSERT_EQ(R582_SetVar(4, 0, 0, 1911, 1), 0);  // a reboot command waits
    // The handshake gives up after 300 polls of 10 ticks (30 s); a loaded
    // host stretches each poll, so the bound is ten times that, far short of
    // the hours a task held in the handshake would take.
    ASSERT_TRUE(eventually([&] { return chassis::console_text().find("reboot dsp cmd setting") != std::string::npos; },
                           300000))
        << "the task is still in the handshake";
    EXPECT_EQ(r582_link_state(s.obj()), 3u);
    EXPECT_NE(chassis::console_text().find("Slot:4, card never sent its second start code"), std::string::npos);
    // The card comes back: the link is up again.
    s.card().set_die_in_handshake(false);
    s.card().restart();
    ASSERT_TRUE(eventually([&] { return s.card().handshakes_done() == 1; }, r582::test::kLongWait));
    ASSERT_TRUE(eventually([&] { return r582_link_state(s.obj()) == 0; }, r582::test::kLongWait));
}

// A linked card restarts inside a send step and dies in its handshake, with
// a shell command queued during that step: the step ends with the failed
// handshake, whose polls count as silent, so the link is lost and the
// command tried within 400 polls of the restart, counted in the ticks the
// task waited (a loaded host stretches polls, not their count).
TEST_F(Delivery, CardDyingInItsHandshakeDuringASendStepIsLostWithin400Polls) {
    SlotUnderTest s(3);
    start_card_and_task(s);
    ASSERT_TRUE(eventually([&] { return s.card().handshakes_done() == 1; }, r582::test::kLongWait));
    ASSERT_TRUE(answered(s, 50)) << "both full sends answered";
    s.clear_sent();
    r582_mark_all(s.obj());
    ASSERT_TRUE(eventually([&] { return s.sent().size() >= 3; }, r582::test::kLongWait));
    ASSERT_EQ(R582_SetVar(3, 0, 0, 1911, 1), 0);  // waits for the step's end
    ASSERT_EQ(r582_link_state(s.obj()), 0u);

    struct Marks {
        std::mutex mu;
        int ticks = 0, lost = -1, gave_up = -1, shell = -1;
        std::size_t sent_at_gave_up = 0, sent_at_shell = 0;
    } at;
    struct Unhook {
        ~Unhook() {
            chassis::set_delay_observer(nullptr);
            chassis::set_console_observer(nullptr);
        }
    } unhook;
    const std::thread::id task = s.task_id();
    chassis::set_delay_observer([&](int ticks) {
        if (std::this_thread::get_id() != task) return;
        std::lock_guard lk(at.mu);
        if (at.lost < 0 && r582_link_state(s.obj()) == 3) at.lost = at.ticks;
        at.ticks += ticks;
    });
    chassis::set_console_observer([&](const std::string&, std::string_view text) {
        if (std::this_thread::get_id() != task) return;
        std::lock_guard lk(at.mu);
        if (at.gave_up < 0 && text.find("card never sent its second start code") != std::string_view::npos) {
            at.gave_up = at.ticks;
            at.sent_at_gave_up = s.sent().size();
        }
        if (at.shell < 0 && text.find("reboot dsp cmd setting") != std::string_view::npos) {
            at.shell = at.ticks;
            at.sent_at_shell = s.sent().size();
        }
    });
    s.card().set_die_in_handshake(true);
    s.card().restart();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(at.mu);
        return at.lost >= 0 && at.shell >= 0;
    }, r582::test::kLongWait));
    constexpr int k400Polls = 400 * R582_CMD_CYCLE_TICKS;
    std::lock_guard lk(at.mu);
    EXPECT_GE(at.gave_up, 0);
    EXPECT_LE(at.lost, k400Polls) << "ticks from the restart to the lost link";
    EXPECT_LE(at.shell, k400Polls) << "ticks from the restart to the shell command";
    EXPECT_EQ(at.sent_at_shell, at.sent_at_gave_up) << "the step went on after the failed handshake";
    EXPECT_LT(at.sent_at_shell, 25u);
    EXPECT_GE(r582_link_silent_ticks(s.obj()), 300u * 20);
}

// A linked card falls silent as an exchange of the task begins: the waits
// of the exchange count as silent polls, so the link is lost after 300 of
// them while the exchange still waits (each gives up only after 100 s or
// more, past 300 polls of 20 ticks). A loaded host stretches each short
// poll of the exchange in virtual time, so the time bound is loose; that
// the exchange has not given up is the sharp one.
TEST_F(Delivery, CardFallingSilentInAnExchangeIsLostBeforeTheExchangeGivesUp) {
    constexpr int kSlot = 2;
    auto put = [](const std::string& fixed, const std::string& text) {
        std::string p = plat::host_path(fixed);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    };
    struct Row {
        const char* what;
        std::function<void(SlotUnderTest&)> begin;  // with the card already silent
        std::function<bool()> started;
        const char* gave_up;  // what the exchange prints when it ends unanswered
    } rows[] = {
        {"shell command", [](SlotUnderTest&) { ASSERT_EQ(R582_SetVar(kSlot, 0, 0, 1911, 1), 0); },
         [] { return chassis::console_text().find("reboot dsp cmd setting") != std::string::npos; },
         "cant receive ack!"},
        {"logo update",
         [&](SlotUnderTest&) {
             put("/yaffs/root/R582_EAS/r582_card3_port2_logo.tar.gz", std::string(5000, 'L'));
             put("/yaffs/root/R582_EAS/md5_logo_card3.txt", "hash  r582_card3_port2_logo.tar.gz\n");
             ASSERT_EQ(R582_SetVar(kSlot, 1, 0, 2147, 1), 0);
         },
         [] { return chassis::console_text().find("logo filePath=") != std::string::npos; }, "return ,ret ="},
        {"log upload",
         [](SlotUnderTest& s) {
             s.card().send(r582::test::transfer_frame(kCardOrder, r582_param_id(R582_LOG_TRANS_CMD, 0),
                                                      R582_TRANS_START, 1, 1));
         },
         [] { return std::filesystem::exists(plat::host_path("/tffs0/R582_TRC/card3_log.tar.gz.part")); },
         "log updata failed!"},
    };
    constexpr std::int64_t k400Polls = 400 * R582_CMD_CYCLE_TICKS * 10;  // 100 ticks a second
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SlotUnderTest s(kSlot);
        start_card_and_task(s);
        ASSERT_TRUE(eventually([&] { return s.card().handshakes_done() == 1; }, r582::test::kLongWait));
        ASSERT_TRUE(settled(s, 50));
        s.card().stop();
        chassis::console_take();
        r.begin(s);
        // Bounded by the task's own polls: the exchange begins before the
        // silent polls lose the link, however slow the host.
        const auto lost = [&] { return r582_link_state(s.obj()) == 3; };
        ASSERT_TRUE(eventually([&] { return r.started() || lost(); }, 10 * k400Polls));
        ASSERT_TRUE(r.started()) << "the exchange began before the link was lost";
        EXPECT_TRUE(eventually(lost, 10 * k400Polls));
        EXPECT_EQ(chassis::console_text().find(r.gave_up), std::string::npos) << "lost only after the exchange";
        EXPECT_GE(r582_link_silent_ticks(s.obj()), 300u * 20);
    }
}

// The task's cycles driven one at a time, the card played by hand.
class Steps : public ::testing::Test {
protected:
    // A cycle on a thread of its own while the test plays the card; joined
    // however the test ends.
    struct Cycle {
        std::thread t;
        explicit Cycle(r582_cmd_ctx& c) : t([&c] { r582_cmd_cycle(c); }) {}
        ~Cycle() { join(); }
        void join() {
            if (t.joinable()) t.join();
        }
    };
    Steps() : s(2) { EXPECT_TRUE(r582_cmd_ctx_init(c, 2)); }
    ~Steps() override { r582_cmd_ctx_free(c); }
    bool console_has(const char* text) { return chassis::console_text().find(text) != std::string::npos; }
    SlotUnderTest s;
    r582_cmd_ctx c{};
};

// 300 polls without a valid frame lose the link, 299 do not; the bits
// 0xF000 go at the top of a cycle.
TEST_F(Steps, LinkIsLostAtTheThreeHundredthSilentPoll) {
    s.card().send(plat::CardPeer::status_frame(nullptr));
    ASSERT_TRUE(r582_cmd_cycle(c));
    EXPECT_EQ(r582_link_state(s.obj()), 0u);
    {
        R582SetLock lk{2};
        s.obj()->param_modified |= 0xF000;
    }
    ASSERT_TRUE(r582_cmd_cycle(c));
    EXPECT_EQ(s.param_modified(), 0u) << "0xF000 cleared, nothing sent";
    EXPECT_TRUE(s.sent().empty());
    for (int polls = 2; polls < 300; ++polls) ASSERT_TRUE(r582_cmd_cycle(c));
    EXPECT_EQ(r582_link_state(s.obj()), 0u) << "299 silent polls";
    ASSERT_TRUE(r582_cmd_cycle(c));
    EXPECT_EQ(r582_link_state(s.obj()), 3u) << "300 silent polls";
    EXPECT_EQ(r582_link_silent_ticks(s.obj()), 300u * 20);
}

// A received frame is read, then 50 ticks pass before it is checked, then
// the cycle's own 20: counted in the ticks the task asked to wait.
TEST_F(Steps, AReceivedFrameIsFollowedByAFiftyTickWait) {
    int since_read = -1, at_check = -1;
    chassis::set_bus_observer([&](int slot, std::uint32_t off, std::uint16_t, bool write) {
        if (slot == 2 && write && off == plat::kWinRdAddr) since_read = 0;
    });
    // Everything runs on this thread: the observers see the block as the task left it.
    chassis::set_delay_observer([&](int ticks) {
        if (since_read < 0) return;
        if (at_check < 0 && s.block().params.SysStat.temperature0 == 41) at_check = since_read;
        since_read += ticks;
    });
    s.card().send(plat::CardPeer::status_frame([](r582_sys_stat_t& st) { st.temperature0 = 41; }));
    ASSERT_TRUE(r582_cmd_cycle(c));
    chassis::set_delay_observer(nullptr);
    chassis::set_bus_observer(nullptr);
    EXPECT_EQ(r582_link_state(s.obj()), 0u) << "the frame was taken";
    EXPECT_EQ(at_check, 50) << "ticks from the last read to the check";
    EXPECT_EQ(since_read, 50 + 20);
}

// A report that comes while the task waits for a reply is stored and keeps
// the link, but answers nothing: the container goes again after 70 polls,
// and the four sends in a row stay unanswered. A reply that names another
// port (a late one to an earlier container) answers nothing either; the
// container's own reply does.
TEST_F(Steps, OnlyAReplyAnswersAndReportsAreStored) {
    {
        R582SetLock lk{2};
        s.obj()->param_modified |= R582_MOD_VID;
        s.obj()->port_modified |= 1u << 9;
        s.block().params.SysStat.fpga_ddr_err_flg = 1;  // a memory fault once reported stays
    }
    chassis::console_take();
    Cycle task(c);
    auto rx = s.card().receive(r582::test::kLongWait);
    ASSERT_TRUE(rx && rx->valid);
    std::vector<std::uint8_t> other = rx->frame;
    set_head_word(std::span(other).subspan(offsetof(r582_port_param_t, VidParams)), kCardOrder, 2, 8);
    s.card().send(plat::CardPeer::reply_frame(other));
    constexpr std::int64_t kTenWaits = 10 * R582_ANSWER_POLLS * R582_CMD_CYCLE_TICKS * 10;  // 100 ticks a second
    auto again = s.card().receive(kTenWaits);
    ASSERT_TRUE(again && again->valid) << "the late reply ended the wait: no resend";
    s.card().send(plat::CardPeer::status_frame([](r582_sys_stat_t& st) {
        st.vid_enc_delay[3] = 77;  // kept for the first four ports only
        st.vid_enc_delay[4] = 88;
        st.temperature0 = 41;
        st.softVersion = 0x00030005;
        st.vidEncLock[9] = 2;
        st.port_extend_state[9].video_o_cc = 0x00070001;
        st.port_extend_state[9].d7_i_o_status = 0x1234;
        st.fpga_ddr_err_flg = 0;
    }));
    for (int n = 3; n <= 4; ++n) ASSERT_TRUE(s.card().receive(kTenWaits)) << "send " << n;
    task.join();
    auto sent = s.sent();
    ASSERT_EQ(sent.size(), 4u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].index(), 9u) << i;
        if (i > 0) {
            EXPECT_EQ(sent[i].polls_before, 70 + 1) << i;  // and the look as it went
        }
    }
    EXPECT_EQ(c.unanswered, 4u) << "a report clears no unanswered send";
    EXPECT_LT(c.silent, 3u * 70) << "the report in the second wait cleared the silent polls";
    EXPECT_EQ(r582_link_state(s.obj()), 0u);
    EXPECT_TRUE(console_has("a late reply (ports 0x100) is no answer"));
    EXPECT_FALSE(console_has("receive cmd from dsp success"));

    const r582_sys_stat_t& st = s.block().params.SysStat;
    EXPECT_EQ(st.temperature0, 41);
    EXPECT_EQ(st.vidEncLock[9], 2u);
    EXPECT_EQ(st.port_extend_state[9].video_o_cc, 0x00070001u);
    EXPECT_EQ(st.port_extend_state[9].d7_i_o_status, 0x34u);
    EXPECT_EQ(s.obj()->cc_change_cnt[9], 1);
    EXPECT_EQ(st.head.paramId, 0u);
    EXPECT_EQ(st.fpga_ddr_err_flg, 1u);
    EXPECT_EQ(st.vid_enc_delay[3], 77u);
    EXPECT_EQ(st.vid_enc_delay[4], 0u);
    char text[512];
    EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(2, 0, 0, 20, text)), "V3.0.4.5RC2");

    // The port's own reply answers the next send.
    {
        R582SetLock lk{2};
        s.obj()->param_modified |= R582_MOD_VID;
        s.obj()->port_modified |= 1u << 9;
    }
    Cycle next(c);
    rx = s.card().receive(r582::test::kLongWait);
    ASSERT_TRUE(rx && rx->valid);
    reply_and_report(s, plat::CardPeer::reply_frame(rx->frame));
    next.join();
    EXPECT_TRUE(console_has("port 9, receive cmd from dsp success"));
    EXPECT_EQ(c.unanswered, 0u);
    EXPECT_EQ(s.sent().size(), 5u);

    // Logo sizes the card reports: a port the card does not have (the
    // first index past the ports) changes nothing.
    r582_logo_param_t before = s.block().params.port_param[4].LogoParams;
    s.card().send(plat::CardPeer::logo_frame(24, 100, 50));
    ASSERT_TRUE(r582_cmd_cycle(c));
    EXPECT_TRUE(console_has("logo sizes for port 24 refused"));
    EXPECT_EQ(before.logoWidth[0], 0u);
    s.card().send(plat::CardPeer::logo_frame(4, 100, 50));
    ASSERT_TRUE(r582_cmd_cycle(c));
    EXPECT_EQ(s.block().params.port_param[4].LogoParams.logoWidth[5], 105u);
    EXPECT_EQ(s.block().params.port_param[4].LogoParams.logoHeight[0], 50u);
}

// Which card frame answers a container follows from the blocks it
// re-heads: one with a block the card answers (video here) takes a reply
// naming its port, the system container and one that re-heads only its
// logo block the 16-byte reply naming none. Anything else that crosses it
// (a report, whose block names port 0; a reply naming another port, or
// none; the card's file transfer refusing it) is no answer: the container
// goes again after 70 polls, and its own reply ends that wait.
TEST_F(Steps, TheAnswerFollowsFromTheBlocksTheContainerReHeads) {
    using Bytes = std::vector<std::uint8_t>;
    const auto report = [](const CardRx&) { return plat::CardPeer::status_frame(nullptr); };
    const auto own_reply = [](const CardRx& rx) { return plat::CardPeer::reply_frame(rx.frame); };
    const auto portless = [](const CardRx&) { return plat::CardPeer::reply_frame({}); };
    const auto naming_port_7 = [](const CardRx&) { return plat::CardPeer::logo_frame(7, 1, 1); };
    const auto refusal = [](const CardRx& rx) {
        return r582::test::transfer_ack(kCardOrder, head_word(rx.frame, kCardOrder, 0),
                                        head_word(rx.frame, kCardOrder, 4), head_word(rx.frame, kCardOrder, 7),
                                        R582_ACK_REFUSED);
    };
    const struct {
        const char* what;
        std::uint32_t mask;
        int port;  // -1: the system container
        std::function<Bytes(const CardRx&)> first;
        bool answered;
    } rows[] = {
        {"a report crossing port 0's container", R582_MOD_VID, 0, report, false},
        {"a reply naming port 7 crossing the system container", R582_MOD_SYS, -1, naming_port_7, false},
        {"a portless reply crossing a container with its video block", R582_MOD_VID, 4, portless, false},
        {"a transfer refusal crossing a logo container", R582_MOD_LOGO, 5, refusal, false},
        {"the port's own reply", R582_MOD_VID, 0, own_reply, true},
        {"the portless reply of a logo container", R582_MOD_LOGO, 5, own_reply, true},
        {"the reply of the system container", R582_MOD_SYS, -1, own_reply, true},
        {"a portless reply crossing a container with only its audio blocks", R582_MOD_AUD, 6, portless, false},
        {"the port's own reply to its audio blocks", R582_MOD_AUD, 6, own_reply, true},
        {"a portless reply crossing a container with only its TS send block", R582_MOD_TS_SND, 7, portless, false},
        {"the port's own reply to its TS send block", R582_MOD_TS_SND, 7, own_reply, true},
        {"a portless reply crossing a container with only its TS receive block", R582_MOD_TS_RCV, 8, portless,
         false},
        {"the port's own reply to its TS receive block", R582_MOD_TS_RCV, 8, own_reply, true},
        {"a portless reply crossing a container with only its statmux block", R582_MOD_STATMUX, 9, portless,
         false},
        {"the port's own reply to its statmux block", R582_MOD_STATMUX, 9, own_reply, true},
        {"the portless reply of a control container", R582_MOD_CTL, 10, own_reply, true},
        {"the portless reply of a multi-screen container", R582_MOD_MULTI_SCREEN, 12, own_reply, true},
    };
    s.card().send(plat::CardPeer::status_frame(nullptr));
    ASSERT_TRUE(r582_cmd_cycle(c));  // the link up
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The report after the last row's reply, read before the row begins.
        for (int k = 0; k < 3 && !plat::card_frame_taken(s.fpga()); ++k) ASSERT_TRUE(r582_cmd_cycle(c));
        s.clear_sent();
        chassis::console_take();
        {
            R582SetLock lk{2};
            s.obj()->param_modified |= r.mask;
            if (r.port >= 0) s.obj()->port_modified |= 1u << r.port;
        }
        Cycle task(c);
        auto rx = s.card().receive(r582::test::kLongWait);
        ASSERT_TRUE(rx && rx->valid);
        EXPECT_EQ(rx->index(), r.port < 0 ? 0u : std::uint32_t(r.port));
        s.card().send(r.first(*rx));
        if (!r.answered) {
            auto again = s.card().receive(r582::test::kLongWait);
            ASSERT_TRUE(again && again->valid);
            EXPECT_EQ(again->frame, rx->frame) << "the same container again";
            reply_and_report(s, plat::CardPeer::reply_frame(again->frame));
        }
        task.join();
        const auto sent = s.sent();
        ASSERT_EQ(sent.size(), r.answered ? 1u : 2u);
        if (!r.answered) {
            EXPECT_EQ(sent[1].polls_before, 70 + 1);
        }
        EXPECT_EQ(c.unanswered, 0u);
        EXPECT_TRUE(console_has("receive cmd from dsp success"));
    }
}

// A system container sent twice is answered twice: after 70 polls of a
// slow card, or at once when two reports of an idle card cross it (the
// counter's gap). The second reply comes late, in the next port's wait,
// before the card has read that port's container: it is no answer there,
// and every marked port's container reaches the card, none written over
// one the card has not read.
TEST_F(Steps, ALateSystemReplyEndsNoPortsWait) {
    for (bool reports : {false, true}) {
        SCOPED_TRACE(reports ? "two reports cross it" : "a slow card");
        s.card().send(plat::CardPeer::status_frame(nullptr));
        ASSERT_TRUE(r582_cmd_cycle(c));
        const std::uint32_t over = plat::overwrite_counts(s.fpga()).chassis;
        s.clear_sent();
        {
            R582SetLock lk{2};
            s.obj()->param_modified |= R582_MOD_SYS | R582_MOD_VID;
            s.obj()->port_modified |= 1u << 3 | 1u << 4;
        }
        std::vector<std::uint32_t> read;  // the containers the card read, by index (the system one: 99)
        auto note = [&](const std::optional<CardRx>& rx) {
            if (rx) read.push_back(rx->frame.size() == 232 ? 99 : rx->index());
        };
        std::optional<CardRx> first;
        std::atomic<bool> played{false}, wrote{false};
        if (reports)
            chassis::set_bus_observer([&](int slot, std::uint32_t off, std::uint16_t, bool write) {
                if (slot != 2 || !write || played) return;
                // Past the task's look at the counter: the reports go first...
                if (off == plat::kWinWrData && !wrote) {
                    wrote = true;
                    s.card().send(plat::CardPeer::status_frame(nullptr));
                    s.card().send(plat::CardPeer::bypass_frame(nullptr));
                }
                // ... and the card reads the container as it is announced.
                if (off == plat::kWinChassisFlag && wrote) {
                    played = true;
                    first = s.card().receive(0);
                }
            });
        Cycle task(c);
        if (!reports) first = s.card().receive(r582::test::kLongWait);
        else ASSERT_TRUE(r582::test::eventually([&] { return played.load(); }, r582::test::kLongWait));
        // The slow card's row comes first: it needs the sent-frame log.
        if (reports) chassis::set_bus_observer(nullptr);
        note(first);
        auto second = s.card().receive(r582::test::kLongWait);
        note(second);
        ASSERT_TRUE(first && second);
        s.card().send(plat::CardPeer::reply_frame(first->frame));
        const std::uint16_t was = s.card().chassis_flag();
        if (reports) {
            // Port 3's container is announced; the card answers the second
            // copy before it reads it.
            ASSERT_TRUE(r582::test::eventually([&] { return s.card().chassis_flag() != was; }, r582::test::kLongWait));
        } else {
            // The copy sent after the wait ran out may be answered twice: the
            // first reply is no answer until the card's next frame, and
            // nothing is written meanwhile.
            ASSERT_TRUE(
                r582::test::eventually([&] { return plat::card_frame_taken(s.fpga()); }, r582::test::kLongWait));
            plat::sleep_ms(2000);
            EXPECT_EQ(s.card().chassis_flag(), was) << "nothing written before the second reply";
        }
        s.card().send(plat::CardPeer::reply_frame(second->frame));
        // The card reads on only after the ten polls a task that took that
        // reply for port 3's needs to write port 4's container.
        const std::uint16_t port3 = s.card().chassis_flag();
        r582::test::eventually([&] { return s.card().chassis_flag() != port3; }, 10 * R582_CMD_CYCLE_TICKS * 10);
        for (int k = 0; k < 2; ++k) {
            auto rx = s.card().receive(r582::test::kLongWait);
            note(rx);
            if (rx) s.card().send(plat::CardPeer::reply_frame(rx->frame));
        }
        task.join();
        EXPECT_EQ(read, (std::vector<std::uint32_t>{99, 99, 3, 4}));
        EXPECT_EQ(plat::overwrite_counts(s.fpga()).chassis, over);
        EXPECT_EQ(c.unanswered, 0u);
    }
}

// The card as the task's exchanges find it, on a thread of its own: each
// container replied to, a file transfer acknowledged frame by frame, a
// logo's end followed by the reply the card gives once its transfer
// returns, another end acknowledged (the card would reboot then).
class CardPlayer {
public:
    // `first` runs on the card's thread before it answers anything; `own`
    // sees every frame the card reads first, and answers it itself when it
    // returns true.
    using Own = std::function<bool(const CardRx&)>;
    explicit CardPlayer(SlotUnderTest& s, std::function<void()> first = nullptr, Own own = nullptr)
        : s_(s), first_(std::move(first)), own_(std::move(own)), t_([this] { loop(); }) {}
    ~CardPlayer() {
        run_ = false;
        t_.join();
    }
    std::vector<std::uint32_t> transfers() {  // the file type of each transfer that ended
        std::lock_guard lk(mu_);
        return transfers_;
    }
    std::vector<std::vector<std::uint8_t>> containers() {
        std::lock_guard lk(mu_);
        return containers_;
    }
    // What the card took, in turn: "c" a container, "t<type>" a transfer's
    // end, "s<cmd>" a shell command.
    std::vector<std::string> events() {
        std::lock_guard lk(mu_);
        return events_;
    }

private:
    void note(std::string e) {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(e));
    }
    void loop() {
        if (first_) first_();
        while (run_) {
            auto rx = s_.card().receive(100);
            if (!rx || !rx->valid) continue;
            if (own_ && own_(*rx)) continue;
            auto w = [&](int k) { return head_word(std::span(rx->frame).subspan(4 * std::size_t(k)), kCardOrder, 0); };
            if (rx->type() == R582_SHELL_CMD) {
                note("s" + std::to_string(w(4)));
                std::vector<std::uint8_t> ack(20, 0);
                set_head_word(ack, kCardOrder, 0, w(0));
                set_head_word(ack, kCardOrder, 3, 20);
                store_u32(&ack[16], kCardOrder, w(4));
                block_seal(ack, kCardOrder);
                s_.card().send(ack);
                s_.card().send(plat::CardPeer::reply_frame({}));
                continue;
            }
            if (rx->type() != R582_UPDATA_CMD) {
                note("c");
                {
                    std::lock_guard lk(mu_);
                    containers_.push_back(rx->frame);
                }
                s_.card().send(plat::CardPeer::reply_frame(rx->frame));
                continue;
            }
            const bool end = w(4) == R582_TRANS_END;
            if (end) {
                note("t" + std::to_string(w(5)));
                std::lock_guard lk(mu_);
                transfers_.push_back(w(5));
            }
            if (end && w(5) == 4) s_.card().send(plat::CardPeer::reply_frame({}));
            else s_.card().send(r582::test::transfer_ack(kCardOrder, w(0), w(4), w(7), R582_ACK_OK));
        }
    }
    SlotUnderTest& s_;
    std::function<void()> first_;
    Own own_;
    std::atomic<bool> run_{true};
    std::mutex mu_;
    std::vector<std::uint32_t> transfers_;
    std::vector<std::vector<std::uint8_t>> containers_;
    std::vector<std::string> events_;
    std::thread t_;
};

// A logo update and a firmware update asked one after the other, in either
// order: each goes once, the logo first (the firmware update restarts the
// card), and the crawl hidden for the logo is on again on the card. The
// logo's port is sent once: a later logo update sends only its own.
TEST_F(Steps, TwoFileRequestsEachGoOnceTheLogoFirst) {
    auto put = [](const std::string& fixed, const std::vector<std::uint8_t>& b) {
        const std::string p = plat::host_path(fixed);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    };
    const std::vector<std::uint8_t> text{'x', '\n'};
    for (int port : {6, 7})
        put("/yaffs/root/R582_EAS/r582_card3_port" + std::to_string(port) + "_logo.tar.gz",
            r582::test::random_bytes(3000, unsigned(port)));
    put("/yaffs/root/R582_EAS/md5_logo_card3.txt", text);
    put("/tffs0/R582_TRC/trc_firmware.tar.gz", r582::test::random_bytes(3000, 1));
    put("/tffs0/R582_TRC/md5_trc.txt", text);
    const auto run_until = [&](CardPlayer& card, std::size_t transfers) {
        for (int k = 0; k < 6 && !(card.transfers().size() >= transfers && s.idle()); ++k)
            ASSERT_TRUE(r582_cmd_cycle(c));
    };
    for (bool logo_first : {true, false}) {
        SCOPED_TRACE(logo_first ? "the logo asked first" : "the firmware asked first");
        {
            R582SetLock lk{2};
            r582_logo_param_t& l = s.block().params.port_param[5].LogoParams;
            l.logoType[0] = 2;
            l.logoOnoff[0] = 1;
            l.logoDisplayMode = 0;
        }
        const std::pair<std::uint32_t, std::uint32_t> logo{5, 2147}, firmware{0, 1797};
        for (const auto& [port, id] : logo_first ? std::array{logo, firmware} : std::array{firmware, logo})
            ASSERT_EQ(R582_SetVar(2, port, 0, id, id == 1797 ? 2 : 1), 0);
        CardPlayer card(s);
        run_until(card, 2);
        EXPECT_EQ(card.transfers(), (std::vector<std::uint32_t>{4, 2}));
        const r582_logo_param_t& l = s.block().params.port_param[5].LogoParams;
        EXPECT_EQ(l.logoOnoff[0], 1u);
        EXPECT_EQ(l.logoDisplayMode, 0u);
        // Port 5's last container among the first `n` the card took.
        const auto containers = card.containers();
        const auto last_of_port_5 = [&](std::size_t n) {
            std::unique_ptr<r582_port_param_t> last;
            for (std::size_t k = 0; k < n && k < containers.size(); ++k) {
                const auto& f = containers[k];
                if (f.size() != sizeof(r582_port_param_t) || head_word(f, kCardOrder, 2) != 5) continue;
                last = std::make_unique<r582_port_param_t>();
                r582_decode(f, kCardOrder, *last);
            }
            return last;
        };
        const auto last = last_of_port_5(containers.size());
        ASSERT_TRUE(last);
        EXPECT_EQ(last->LogoParams.logoOnoff[0], 1u) << "the crawl on again on the card";
        EXPECT_EQ(last->LogoParams.head.paramId, r582_param_id(R582_LOGO_CMD, R582_DIR_SET));
        // The crawl goes back on before the firmware update restarts the card.
        const auto e = card.events();
        const auto firmware_at = std::find(e.begin(), e.end(), "t2");
        const auto before_firmware = last_of_port_5(std::size_t(std::count(e.begin(), firmware_at, "c")));
        ASSERT_TRUE(before_firmware);
        EXPECT_EQ(before_firmware->LogoParams.logoOnoff[0], 1u) << "the crawl on before the firmware went";
        EXPECT_TRUE(s.idle());
    }
    ASSERT_EQ(R582_SetVar(2, 6, 0, 2147, 1), 0);
    CardPlayer card(s);
    run_until(card, 1);
    EXPECT_EQ(card.transfers(), std::vector<std::uint32_t>{4}) << "port 5's logo went once";
}

namespace logo_steps {

void put(const std::string& fixed, const std::vector<std::uint8_t>& b) {
    const std::string p = plat::host_path(fixed);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
// A logo archive for a port of slot 2 (card 3), `size` bytes: the size
// tells its transfers apart.
void logo_archive(int port, std::size_t size) {
    put("/yaffs/root/R582_EAS/r582_card3_port" + std::to_string(port + 1) + "_logo.tar.gz",
        r582::test::random_bytes(size, unsigned(port)));
    put("/yaffs/root/R582_EAS/md5_logo_card3.txt", {'x', '\n'});
}
// A crawl shown on the port.
void crawl(SlotUnderTest& s, int port) {
    R582SetLock lk{2};
    r582_logo_param_t& l = s.block().params.port_param[port].LogoParams;
    l.logoType[0] = 2;
    l.logoOnoff[0] = 1;
    l.logoDisplayMode = 0;
    s.block().params.port_param[port].VidParams.vidEncRateCtrl = 0;
}
std::uint32_t display_mode(SlotUnderTest& s, int port) {
    R582SetLock lk{2};
    return s.block().params.port_param[port].LogoParams.logoDisplayMode;
}
std::uint32_t word_of(const CardRx& rx, int k) {
    return head_word(std::span(rx.frame).subspan(4 * std::size_t(k)), kCardOrder, 0);
}

}  // namespace logo_steps

// A card that starts again at the end of the first of two ports' logo
// exchanges: its handshake is answered within a few cycles, the second
// port's logo goes once after it, and until then only the port the card
// took has its crawl shown again.
TEST_F(Steps, ACardStartingAgainInALogoUpdateIsAnsweredAtOnce) {
    using namespace logo_steps;
    logo_archive(3, 3000);
    logo_archive(6, 5000);
    crawl(s, 3);
    crawl(s, 6);
    for (int port : {3, 6}) ASSERT_EQ(R582_SetVar(2, std::uint32_t(port), 0, 2147, 1), 0);
    std::mutex mu;
    std::vector<std::uint32_t> starts;  // the archives' sizes
    std::int64_t restart_at = -1, linked_at = -1;
    std::array<std::uint32_t, 2> modes_at_second{99, 99};  // ports 3 and 6 as the second logo starts
    CardPlayer card(s, nullptr, [&](const CardRx& rx) {
        if (rx.type() != R582_UPDATA_CMD) return false;
        const std::uint32_t cmd = word_of(rx, 4), size = word_of(rx, 6);
        if (cmd == R582_TRANS_START) {
            std::lock_guard lk(mu);
            starts.push_back(size);
            if (size == 5000) modes_at_second = {display_mode(s, 3), display_mode(s, 6)};
        }
        if (cmd != R582_TRANS_END || size != 3000) return false;
        {
            std::lock_guard lk(mu);
            restart_at = plat::now_ms();
        }
        // Installed, then the card starts again before it replies.
        EXPECT_TRUE(s.card().handshake(r582::test::kLongWait));
        std::lock_guard lk(mu);
        linked_at = plat::now_ms();
        return true;
    });
    for (int k = 0; k < 40; ++k) {
        {
            std::lock_guard lk(mu);
            if (starts.size() == 2 && s.idle()) break;
        }
        ASSERT_TRUE(r582_cmd_cycle(c));
    }
    std::lock_guard lk(mu);
    ASSERT_GE(restart_at, 0);
    ASSERT_GE(linked_at, 0);
    EXPECT_LT(linked_at - restart_at, 20000) << "the handshake answered within a few cycles";
    EXPECT_EQ(starts, (std::vector<std::uint32_t>{3000, 5000})) << "each logo once, the second after the handshake";
    EXPECT_EQ(modes_at_second[0], 0u) << "the port the card took shown again";
    EXPECT_EQ(modes_at_second[1], 2u) << "the port put back still hidden until its exchange";
    EXPECT_EQ(display_mode(s, 3), 0u);
    EXPECT_EQ(display_mode(s, 6), 0u);
    EXPECT_EQ(s.card().handshakes_done(), 1);
}

// While a port's logo exchange runs, its crawl's display mode is not set
// (the restore after the exchange would write over it); another port's
// is. A logo update of the same port asked meanwhile goes once more after
// it, the crawl hidden until then; once restored, the mode is set again.
TEST_F(Steps, ACrawlSetDuringItsLogoExchangeIsRefused) {
    using namespace logo_steps;
    logo_archive(5, 3000);
    crawl(s, 5);
    crawl(s, 7);
    ASSERT_EQ(R582_SetVar(2, 5, 0, 2147, 1), 0);
    std::mutex mu;
    int starts = 0;
    bool set_during = false;
    std::uint32_t mode5_at_second = 99;
    CardPlayer card(s, nullptr, [&](const CardRx& rx) {
        if (rx.type() != R582_UPDATA_CMD) return false;
        const std::uint32_t cmd = word_of(rx, 4);
        std::lock_guard lk(mu);
        if (cmd == R582_TRANS_START && ++starts == 2) mode5_at_second = display_mode(s, 5);
        if (cmd == R582_TRANS_DATA && starts == 1 && !set_during) {
            set_during = true;
            EXPECT_EQ(R582_SetVar(2, 5, 0, 2095, 1), 0);
            EXPECT_EQ(R582_SetVar(2, 7, 0, 2095, 1), 0);
            EXPECT_EQ(display_mode(s, 5), 2u) << "refused on the port whose exchange runs";
            EXPECT_EQ(display_mode(s, 7), 1u) << "taken on another port";
            EXPECT_EQ(R582_SetVar(2, 5, 0, 2147, 1), 0);
        }
        return false;
    });
    for (int k = 0; k < 40; ++k) {
        {
            std::lock_guard lk(mu);
            if (starts == 2 && s.idle()) break;
        }
        ASSERT_TRUE(r582_cmd_cycle(c));
    }
    std::lock_guard lk(mu);
    EXPECT_TRUE(set_during);
    EXPECT_EQ(starts, 2) << "the logo asked again during its exchange goes once more";
    EXPECT_EQ(mode5_at_second, 2u) << "no restore between the two exchanges";
    EXPECT_EQ(display_mode(s, 5), 0u) << "restored after the last";
    EXPECT_EQ(display_mode(s, 7), 1u);
    ASSERT_EQ(R582_SetVar(2, 5, 0, 2095, 1), 0);
    EXPECT_EQ(display_mode(s, 5), 1u) << "taken once the crawl is restored";
}

// The card's transfer, its data frame's answer withheld, still runs when
// the chassis gives the exchange up: a frame then is refused by the
// transfer, whose reply to the start comes after its idle timeout. The
// chassis waits for that reply before it sends anything, so the system
// container that follows goes once, after it, and the card gets it.
TEST_F(Steps, ALateReplyAfterAnExchangeGivenUpAnswersNoContainer) {
    using namespace logo_steps;
    logo_archive(5, 3000);
    {
        R582SetLock lk{2};
        std::snprintf(s.obj()->logo_file[5], sizeof s.obj()->logo_file[5], "r582_card3_port6_logo.tar.gz");
        s.obj()->update_ports |= 1u << 5;
        s.obj()->param_modified |= R582_MOD_UPDATE;
    }
    std::mutex mu;
    std::int64_t reply_at = -1;
    int refused = 0;
    std::vector<std::uint32_t> sys_after;  // statmuxChannelNumber of the system containers after the reply
    std::atomic<bool> run{true};
    std::thread card([&] {
        auto st = s.card().receive(r582::test::kLongWait);
        ASSERT_TRUE(st);
        s.card().send(r582::test::transfer_ack(kCardOrder, word_of(*st, 0), word_of(*st, 4), word_of(*st, 7), 0));
        auto d = s.card().receive(r582::test::kLongWait);
        ASSERT_TRUE(d);
        {
            R582SetLock lk{2};
            s.block().params.cardSysParam.statmuxChannelNumber = 17;
            s.obj()->param_modified |= R582_MOD_SYS;
        }
        // The chassis gives up after 3,000 looks 10 ticks apart; the
        // transfer runs 2 s longer, refusing what comes, then replies.
        ASSERT_TRUE(eventually([&] { return s.polls_since_sent() >= 3000; }, r582::test::kLongWait));
        const std::int64_t until = plat::now_ms() + 2000;
        while (plat::now_ms() < until) {
            if (auto f = s.card().receive(100)) {
                std::vector<std::uint8_t> echo = f->frame;
                s.card().send(echo);
                std::lock_guard lk(mu);
                ++refused;
            }
        }
        s.card().send(plat::CardPeer::reply_frame({}));
        {
            std::lock_guard lk(mu);
            reply_at = plat::now_ms();
        }
        while (run) {
            auto f = s.card().receive(100);
            if (!f || !f->valid) continue;
            if (f->frame.size() == 232) {
                r582_sys_container_t sc{};
                r582_decode(f->frame, kCardOrder, sc);
                std::lock_guard lk(mu);
                sys_after.push_back(sc.cardSysParam.statmuxChannelNumber);
            }
            s.card().send(plat::CardPeer::reply_frame(f->frame));
        }
    });
    for (int k = 0; k < 12; ++k) {
        {
            std::lock_guard lk(mu);
            if (!sys_after.empty() && s.idle()) break;
        }
        ASSERT_TRUE(r582_cmd_cycle(c));
    }
    run = false;
    card.join();
    std::lock_guard lk(mu);
    EXPECT_GE(reply_at, 0);
    EXPECT_EQ(refused, 0) << "nothing sent while the card's transfer ran";
    EXPECT_EQ(sys_after, std::vector<std::uint32_t>{17}) << "the system container once, after the reply";
}

// A firmware update and a shell command asked while the card is away are
// still asked when its start handshake ends, or its start notice comes:
// each goes once, after the full resend.
TEST_F(Steps, ExchangesAskedWhileTheCardIsAwayGoOnceItIsBack) {
    const std::string dir = plat::host_path("/tffs0/R582_TRC/");
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "trc_firmware.tar.gz") << "firmware";
    std::ofstream(dir + "md5_trc.txt") << "x\n";
    for (bool handshake : {true, false}) {
        SCOPED_TRACE(handshake ? "its handshake ends" : "its start notice comes");
        const std::uint16_t was = plat::ChassisWindow(s.fpga()).read16(plat::kWinCardFlag);
        CardPlayer card(s, [&] {
            if (handshake) s.card().handshake(r582::test::kLongWait);
            else s.card().send(plat::CardPeer::config_dsp_frame());
        });
        ASSERT_TRUE(r582::test::eventually(
            [&] { return plat::ChassisWindow(s.fpga()).read16(plat::kWinCardFlag) != was; }, r582::test::kLongWait));
        ASSERT_EQ(R582_SetVar(2, 0, 0, 1797, 2), 0);
        ASSERT_EQ(R582_SetVar(2, 0, 0, 1911, 3), 0);
        const auto done = [&] {
            const auto e = card.events();
            return std::count(e.begin(), e.end(), "t2") && std::count(e.begin(), e.end(), "s264") && s.idle();
        };
        for (int k = 0; k < 8 && !done(); ++k) ASSERT_TRUE(r582_cmd_cycle(c));
        const auto e = card.events();
        EXPECT_EQ(std::count(e.begin(), e.end(), "t2"), 1);
        EXPECT_EQ(std::count(e.begin(), e.end(), "s264"), 1);
        const auto at = std::find(e.begin(), e.end(), "t2");
        EXPECT_GE(std::count(e.begin(), at, "c"), 25) << "after the full resend";
    }
}

// The card does not wait for the chassis to read: its report can come over
// its reply before the task looks, or while the task reads it. Either way
// the card's counter or the torn copy shows a frame lost in the wait, and
// the container goes again at once, not after 70 polls.
TEST_F(Steps, AReplyLostInTheWaitHasTheContainerSentAgainAtOnce) {
    // The task stands still at its first wait until the card has played its
    // part, however slowly the host runs the card.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = true;
        void set(bool o) {
            {
                std::lock_guard lk(mu);
                open = o;
            }
            cv.notify_all();
        }
    } gate;
    chassis::set_delay_observer([&](int) {
        std::unique_lock lk(gate.mu);
        gate.cv.wait(lk, [&] { return gate.open; });
    });
    struct Unhook {
        ~Unhook() {
            chassis::set_delay_observer(nullptr);
            chassis::set_bus_observer(nullptr);
        }
    } unhook;
    auto mark = [&](int port) {
        R582SetLock lk{2};
        s.obj()->param_modified |= R582_MOD_VID;
        s.obj()->port_modified |= 1u << port;
    };
    std::atomic<int> polls{0}, resent_after{-1};  // the task's looks at the card flag
    std::atomic<bool> written{false};
    auto count_looks = [&](bool tear) {
        polls = 0;
        resent_after = -1;
        chassis::set_bus_observer([&, tear](int slot, std::uint32_t off, std::uint16_t v, bool write) {
            if (slot != 2) return;
            if (!write && off == plat::kWinCardFlag) ++polls;
            if (write && off == plat::kWinChassisFlag && resent_after < 0) resent_after = polls.load();
            if (!tear || !write || off != plat::kWinRdAddr || v != 50 || written) return;  // the reply has 110 cells
            written = true;
            s.card().send(plat::CardPeer::status_frame([](r582_sys_stat_t& st) { st.temperature0 = 9; }));
        });
    };
    chassis::console_take();
    s.card().send(plat::CardPeer::status_frame(nullptr));
    ASSERT_TRUE(r582_cmd_cycle(c));  // the link up, the card's counter known

    for (bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "torn while the task read it" : "overwritten before the task looked");
        mark(torn ? 7 : 6);
        gate.set(false);
        Cycle task(c);
        auto rx = s.card().receive(r582::test::kLongWait);
        ASSERT_TRUE(rx && rx->valid);
        s.card().send(plat::CardPeer::reply_frame(rx->frame));
        if (!torn) s.card().send(plat::CardPeer::status_frame(nullptr));
        count_looks(torn);
        gate.set(true);
        auto again = s.card().receive(r582::test::kLongWait);
        ASSERT_TRUE(again && again->valid);
        EXPECT_EQ(again->index(), rx->index());
        s.card().send(plat::CardPeer::reply_frame(again->frame));
        task.join();
        chassis::set_bus_observer(nullptr);
        EXPECT_LT(resent_after, 5) << "looks before the container went again";
    }
    {
        // The card answers and reports as the container is announced: the
        // counter the task read before it wrote the container shows the gap.
        SCOPED_TRACE("answered and reported as it was announced");
        mark(8);
        std::atomic<int> sends{0};
        polls = 0;
        resent_after = -1;
        chassis::set_bus_observer([&](int slot, std::uint32_t off, std::uint16_t, bool write) {
            if (slot != 2) return;
            if (!write && off == plat::kWinCardFlag) ++polls;
            if (!write || off != plat::kWinChassisFlag) return;
            const int n = ++sends;
            if (n == 2) resent_after = polls.load();
            if (n != 1) return;
            if (auto rx = s.card().receive(0)) {
                s.card().send(plat::CardPeer::reply_frame(rx->frame));
                s.card().send(plat::CardPeer::status_frame(nullptr));
            }
            polls = 0;
        });
        Cycle task(c);
        ASSERT_TRUE(r582::test::eventually([&] { return sends.load() >= 2; }, r582::test::kLongWait));
        auto again = s.card().receive(r582::test::kLongWait);
        ASSERT_TRUE(again && again->valid);
        EXPECT_EQ(again->index(), 8u);
        s.card().send(plat::CardPeer::reply_frame(again->frame));
        task.join();
        chassis::set_bus_observer(nullptr);
        EXPECT_LT(resent_after, 5) << "looks before the container went again";
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(c.unanswered, 0u);
    EXPECT_TRUE(console_has("card frame overwritten while read"));
    EXPECT_EQ(count(chassis::console_text(), "card frames lost in the wait, resend param data"), 3u);
    EXPECT_EQ(count(chassis::console_text(), "receive cmd from dsp success"), 3u);
    EXPECT_FALSE(console_has("R582_checkSum error"));
}

// The card writes its next report while the task reads the last one: the
// torn copy fails its sum and is held while the card goes on writing; the
// newer report is read once the card flag moves, whether the card announced
// it at once, wrote it in pieces over several looks or left it whole and
// unannounced for longer than the looks last. Nothing is refused, the torn
// copy is not stored, and the newer report is stored once (a second store of
// the same report would clear the port's count of continuity changes).
TEST_F(Steps, AReportWrittenDuringTheReadIsReadAgain) {
    constexpr std::uint16_t kMidRead = 1000;  // of the 2048 cells read
    constexpr std::size_t kWhole = 0;
    struct Case {
        const char* name;
        // Bytes of the newer report the card has written by the middle of
        // the read and then before each further look (kWhole: all of it);
        // after them the looks it takes to announce.
        std::vector<std::size_t> written;
        int idle_looks;
        bool announced_at_once;
        // Still held when the flag moves (read as the newer frame over a
        // torn copy, so a container's wait goes again at once); else dropped
        // unannounced once the looks ran out.
        bool held_to_the_flag;
    };
    const Case cases[] = {
        {"announced at once", {kWhole}, 0, true, true},
        {"announced a look later", {kWhole}, 1, false, true},
        {"announced two looks later", {kWhole}, 2, false, true},
        {"written in pieces over three looks", {2400, 2800, kWhole}, 0, false, true},
        {"its writing paused for a look", {2400, 2400, 2400, kWhole}, 0, false, true},
        {"its writing paused for six looks", {2400, 2400, 2400, 2400, 2400, 2400, 2400, kWhole}, 0, false, true},
        {"whole but announced after twelve looks", {kWhole}, 11, false, false},
    };
    const auto torn_pid = [](std::uint32_t k) { return 0x500 + k; };
    const auto pids = [&](r582_bypass_stat_t& bs) {
        for (std::uint32_t p = 0; p < 24; ++p) bs.bypass_stat[p].bypass_program_map_PID = torn_pid(p);
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        {
            R582SetLock lk{2};
            s.block().params.SysStat.temperature0 = 0;
            s.block().params.SysStat.port_extend_state[0].video_o_cc = 0;
            s.obj()->cc_change_cnt[0] = 0;
            s.block().params.bypassStat.bypass_stat[23].bypass_program_map_PID = 0;
        }
        const auto newer = plat::CardPeer::status_frame([](r582_sys_stat_t& st) {
            st.temperature0 = 57;
            st.port_extend_state[0].video_o_cc = 0x00010000;
        });
        auto write = [&](std::size_t n, CardFault f) {
            s.card().send(std::span(newer).first(n == kWhole ? newer.size() : n), f);
        };
        bool mid_read = false;
        chassis::set_bus_observer([&](int slot, std::uint32_t off, std::uint16_t v, bool wr) {
            if (slot != 2 || !wr || off != plat::kWinRdAddr || v != kMidRead || mid_read) return;
            mid_read = true;
            write(k.written[0], k.announced_at_once ? CardFault::none : CardFault::unannounced);
        });
        chassis::console_take();
        s.card().send(plat::CardPeer::bypass_frame(pids));
        ASSERT_TRUE(r582_cmd_cycle(c));
        chassis::set_bus_observer(nullptr);
        ASSERT_TRUE(mid_read);
        for (std::size_t w = 1; w < k.written.size(); ++w) {
            write(k.written[w], CardFault::unannounced);
            ASSERT_TRUE(r582_cmd_cycle(c));
        }
        for (int i = 0; i < k.idle_looks; ++i) ASSERT_TRUE(r582_cmd_cycle(c));
        EXPECT_EQ(count(chassis::console_text(), "R582_checkSum error"), 0u) << "refused while the card still wrote";
        EXPECT_NE(s.block().params.SysStat.temperature0, 57) << "taken before the card announced it";
        if (!k.announced_at_once) s.card().announce();
        ASSERT_TRUE(r582_cmd_cycle(c));
        ASSERT_TRUE(r582_cmd_cycle(c));  // nothing new: the report is not taken again
        EXPECT_EQ(count(chassis::console_text(), "R582_checkSum error"), 0u);
        EXPECT_EQ(count(chassis::console_text(), "card frame overwritten while read, the newer one is read"),
                  k.held_to_the_flag ? 1u : 0u);
        EXPECT_EQ(count(chassis::console_text(), "card frame never announced, dropped"), k.held_to_the_flag ? 0u : 1u);
        EXPECT_EQ(s.block().params.SysStat.temperature0, 57);
        {
            R582SetLock lk{2};
            EXPECT_EQ(s.obj()->cc_change_cnt[0], 1) << "stored once";
            EXPECT_NE(s.block().params.bypassStat.bypass_stat[23].bypass_program_map_PID, torn_pid(23))
                << "the torn copy is not stored";
        }
        EXPECT_EQ(r582_link_state(s.obj()), 0u);
    }

    // A card that goes on rewriting a frame it never finishes nor announces
    // is refused once, after a bounded number of looks.
    chassis::console_take();
    bool mid_read = false;
    auto torn_report = [](int n) {
        auto f = plat::CardPeer::status_frame([n](r582_sys_stat_t& st) { st.temperature0 = 100 + n; });
        f.resize(2400);
        return f;
    };
    chassis::set_bus_observer([&](int slot, std::uint32_t off, std::uint16_t v, bool wr) {
        if (slot != 2 || !wr || off != plat::kWinRdAddr || v != kMidRead || mid_read) return;
        mid_read = true;
        s.card().send(torn_report(0), CardFault::unannounced);
    });
    s.card().send(plat::CardPeer::bypass_frame(pids));
    ASSERT_TRUE(r582_cmd_cycle(c));
    chassis::set_bus_observer(nullptr);
    ASSERT_TRUE(mid_read);
    for (int n = 1; n <= 20; ++n) {
        s.card().send(torn_report(n), CardFault::unannounced);
        ASSERT_TRUE(r582_cmd_cycle(c));
    }
    EXPECT_EQ(count(chassis::console_text(), "R582_checkSum error"), 1u);

    // Damaged with nothing newer behind it, a frame is refused once its
    // looks have run out.
    chassis::console_take();
    s.card().send(plat::CardPeer::status_frame(nullptr), CardFault::corrupt);
    ASSERT_TRUE(r582_cmd_cycle(c));
    for (int look = 0; look < 8; ++look) ASSERT_TRUE(r582_cmd_cycle(c));
    EXPECT_FALSE(console_has("R582_checkSum error"));
    ASSERT_TRUE(r582_cmd_cycle(c));
    EXPECT_TRUE(console_has("R582_checkSum error"));

    // A card that starts again writes no frame over a damaged one: the
    // copy is refused, not read again as a newer frame.
    chassis::console_take();
    s.card().send(plat::CardPeer::status_frame(nullptr), CardFault::corrupt);
    ASSERT_TRUE(r582_cmd_cycle(c));
    s.card().write_flag(link::kStartCode1);
    ASSERT_TRUE(r582_cmd_cycle(c));  // its handshake never ends here
    EXPECT_EQ(count(chassis::console_text(), "R582_checkSum error"), 1u);
    EXPECT_FALSE(console_has("overwritten while read"));
    s.card().write_flag(0);
}

// The handshake waits for the second code itself, not any change of the
// card flag; at its end every port's aspect ratio follows its video.
TEST_F(Steps, HandshakeWaitsForTheSecondCodeAndEndsWithTheAspectRatioRule) {
    {
        R582SetLock lk{2};
        r582_vid_param_t& v = s.block().params.port_param[2].VidParams;
        v.vidEncRes = 1;
        v.vidFpgaSetAspectRatio = 0;
    }
    chassis::console_take();
    s.card().write_flag(link::kStartCode1);
    std::thread task([this] { r582_cmd_cycle(c); });
    ASSERT_TRUE(eventually([&] { return s.card().chassis_flag() == link::kStartCode1; }, r582::test::kLongWait));
    s.card().write_flag(0x0123);
    plat::sleep_ms(1000);  // ten polls of the handshake
    EXPECT_FALSE(console_has("begin to send param to dsp..")) << "a change that is not the second code";
    s.card().write_flag(link::kStartCode2 | 0x0001);
    task.join();
    EXPECT_TRUE(console_has("begin to send param to dsp.."));
    EXPECT_EQ(s.obj()->card_flag, link::kStartCode2 | 0x0001);
    EXPECT_EQ(s.card().chassis_flag(), link::kStartCode2);
    EXPECT_EQ(s.param_modified(), R582_MOD_BLOCKS);
    EXPECT_EQ(s.block().params.port_param[2].VidParams.vidFpgaSetAspectRatio, 3u);
}

// A card that never sends the second code: the handshake gives up and
// withdraws its echo, so a card starting later is not answered by it.
TEST_F(Steps, FailedHandshakeWithdrawsTheEcho) {
    s.card().write_flag(link::kStartCode1);
    ASSERT_TRUE(r582_cmd_cycle(c));
    EXPECT_NE(s.card().chassis_flag() & link::kStartCode1Mask, link::kStartCode1);
    EXPECT_TRUE(console_has("Slot:2, card never sent its second start code"));
}

TEST_F(Delivery, RestartedCardIsNotFooledBySequenceValuesWithTheStartNibble) {
    SlotUnderTest s(5);
    s.obj()->send_seq = 0x5000;  // before the task runs
    start_card_and_task(s);
    ASSERT_TRUE(eventually([&] { return s.card().handshakes_done() == 1; }, r582::test::kLongWait));
    ASSERT_TRUE(settled(s, 50));
    for (const Sent& f : s.sent()) EXPECT_TRUE(valid(f));
    std::uint16_t flag = s.card().chassis_flag();
    EXPECT_NE(flag & link::kStartCode1Mask, link::kStartCode1) << std::hex << flag;
    // The card restarts while the chassis is idle: it must get a real
    // answer to its start code, and everything again.
    s.clear_sent();
    s.card().restart();
    ASSERT_TRUE(eventually([&] { return s.card().handshakes_done() == 2; }, r582::test::kLongWait));
    ASSERT_TRUE(settled(s, 25));
    auto rx = seen(s.sent());
    ASSERT_GE(rx.size(), 25u);
    EXPECT_EQ(std::vector<Seen>(rx.begin(), rx.begin() + 25), full_resend());
}

TEST_F(Delivery, FileUpdateWaitsForTheBlocksAndShellCommandsRun) {
    SlotUnderTest s(5);
    start_card_and_task(s);
    ASSERT_TRUE(eventually([&] { return s.card().handshakes_done() == 1; }, r582::test::kLongWait));
    ASSERT_TRUE(settled(s, 50));
    s.clear_sent();
    chassis::console_take();
    {
        R582SetLock lk{5};
        ASSERT_EQ(R582_SetVar(5, 2, 0, 1819, 50), 0);
        ASSERT_EQ(R582_SetVar(5, 0, 0, 1797, 2), 0);  // a firmware update
    }
    // No firmware file lies in the chassis's folder: the exchange ends there.
    ASSERT_TRUE(eventually([&] { return chassis::console_text().find("return ,ret = -1") != std::string::npos; },
                           r582::test::kLongWait));
    EXPECT_NE(chassis::console_text().find("trc firmware filePath=/tffs0/R582_TRC/trc_firmware.tar.gz"),
              std::string::npos);
    EXPECT_EQ(seen(s.sent()), (std::vector<Seen>{{R582_SET_CMD, 0, 232}, {R582_SET_CMD, 2, 1932}}))
        << "the blocks went first";
    // After a card update the card restarts: the link counts as lost.
    ASSERT_TRUE(eventually([&] { return r582_link_state(s.obj()) == 3; }, r582::test::kLongWait));
    {
        // A command raised together with a change outlives the send step.
        R582SetLock lk{5};
        ASSERT_EQ(R582_SetVar(5, 3, 0, 1819, 60), 0);
        ASSERT_EQ(R582_SetVar(5, 0, 0, 1911, 2), 0);
    }
    ASSERT_TRUE(eventually([&] { return chassis::console_text().find("reboot dsp cmd setting") != std::string::npos; },
                           r582::test::kLongWait));
    EXPECT_EQ(s.obj()->shell_arg, 7u);
    EXPECT_EQ(s.param_modified() & (R582_MOD_UPDATE | R582_MOD_SHELL), 0u);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new r582::test::ModuleSlots);
    return RUN_ALL_TESTS();
}
