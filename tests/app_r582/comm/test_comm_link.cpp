#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_r582/comm/r582_link.h"
#include "app_r582/comm/tskCmdProc.h"
#include "app_r582/startup/main.h"
#include "app_r582/smc/esget/esget.h"
#include "platform/common/clock.h"
#include "platform/fpga/fpga_backend.h"
#include "platform/fpga/mailbox/chassis_peer.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_link_settings.h"
#include "tests/app_r582/comm/card_answers.h"


using namespace r582;
using namespace r582::plat;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::atomic<int> g_task_starts{0};
void fake_task_start(int) { ++g_task_starts; }

std::uint32_t word(const Bytes& f, std::size_t k) { return load_u32(&f[4 * k], kChassisOrder); }

class Link : public ::testing::Test {
protected:
    void SetUp() override {
        set_time_scale(scale());
        model = FpgaModel::create();
        install_mailbox(*model);
        set_fpga_backend(&model->backend());
        h = fpga_open_new("/dev/fpga", 4096);
        ASSERT_NE(h, nullptr);
        win = std::make_unique<ChassisWindow>(*model);
        peer = std::make_unique<ChassisPeer>(*win);
        card = std::make_unique<r582::test::CardAnswers>(*model, *peer);
        glb_link_layer = pthread_link_create();
        r582_set_last_rcv_flag(0);
        r582_set_send_flag(1);
        g_task_starts = 0;
        m = cmdproc_create_on(h, fake_task_start);
        ASSERT_NE(m, nullptr);
    }
    void TearDown() override {
        stop();
        cmdproc_destroy(m);
        pthread_link_delete(glb_link_layer);
        glb_link_layer = nullptr;
        fpga_close(h);
        set_fpga_backend(nullptr);
        dsp_ack_enable_flag = 1;
        set_time_scale(1);
    }
    virtual double scale() { return 20; }
    // Virtual milliseconds that last 30 s of real time: waits for what must
    // come, which a loaded host may delay.
    static std::int64_t patient() { return std::int64_t(30000 * time_scale()); }
    void start() {
        cmdproc_pthread_start(m, 15);
        started = true;
    }
    void stop() {
        if (!started) return;
        r582::core::module_request_quit(&m->head);
        pthread_join(m->tid, nullptr);
        started = false;
    }
    // Handshake through to the notice; returns the notice.
    Bytes connect() {
        card->mark();
        start();
        EXPECT_TRUE(peer->echo_handshake(patient()));
        auto f = card->first_frame();
        EXPECT_TRUE(f);
        return f ? f->bytes : Bytes{};
    }
    // The card's answer to what was sent last (card->send, card->write_flag).
    std::optional<Bytes> answer() {
        auto a = card->answer();
        if (!a) return std::nullopt;
        return a->bytes;
    }
    std::vector<std::uint16_t> card_flag_writes() {
        std::vector<std::uint16_t> v;
        for (const auto& e : model->trace())
            if (e.kind == FpgaAccess::write && e.off == 0x04E) v.push_back(e.value);
        return v;
    }
    // The card's flag writes as the model traced them (with reads traced):
    // the looks at the chassis flag since the previous flag write, the
    // mailbox cells written for the frame, the time of the write and of the
    // card's next access after it (-1 when none yet).
    struct FlagWrite {
        std::uint16_t value;
        int polls, cells;
        std::int64_t t_ns, next_ns;
    };
    std::vector<FlagWrite> flag_writes() {
        std::vector<FlagWrite> v;
        int polls = 0, cells = 0;
        for (const auto& e : model->trace()) {
            if (!v.empty() && v.back().next_ns < 0) v.back().next_ns = e.t_ns;
            if (e.kind == FpgaAccess::read && e.off == 0x04C) ++polls;
            if (e.kind == FpgaAccess::write && e.off == 0x044) ++cells;
            if (e.kind == FpgaAccess::write && e.off == 0x04E) {
                v.push_back({e.value, polls, cells, e.t_ns, -1});
                polls = cells = 0;
            }
        }
        return v;
    }
    // Waits (real time) until pred holds on the traced flag writes.
    bool wait_writes(const std::function<bool(const std::vector<FlagWrite>&)>& pred,
                     int real_ms = 60000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (pred(flag_writes())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    std::unique_ptr<FpgaModel> model;
    fpga_handle h = nullptr;
    std::unique_ptr<ChassisWindow> win;
    std::unique_ptr<ChassisPeer> peer;
    std::unique_ptr<r582::test::CardAnswers> card;
    cmdproc_obj* m = nullptr;
    bool started = false;
};

TEST_F(Link, HandshakeEndsInConfigNoticeAndActivation) {
    Bytes n = connect();
    ASSERT_EQ(n.size(), 16u);  // the cells the card wrote: the header alone
    EXPECT_EQ(word(n, 0), 0x0A090000u);
    EXPECT_EQ(word(n, 1), 0x0A090010u);
    EXPECT_EQ(word(n, 2), 0u);
    EXPECT_EQ(word(n, 3), 16u);
    EXPECT_EQ(peer->card_flag(), 0x0002);
    // Activation follows the notice on the card's thread.
    EXPECT_TRUE(wait_writes([](const auto&) { return g_task_starts == 1; }));
    EXPECT_EQ(g_task_starts, 1);
    std::vector<std::uint16_t> want = {link::kStartCode1, link::kStartCode2, 0x0002};
    EXPECT_EQ(card_flag_writes(), want);
}

TEST_F(Link, FrameDuringPhaseTwoEndsItAndIsSwallowed) {
    start();
    auto c1 = peer->wait_card_flag([](std::uint16_t f) { return f == link::kStartCode1; }, patient());
    ASSERT_TRUE(c1);
    peer->write_flag(*c1);
    ASSERT_TRUE(peer->wait_card_flag([](std::uint16_t f) { return f == link::kStartCode2; }, patient()));
    // Not an echo but a frame: it ends the wait, and the handshake takes its
    // flag as seen, so the frame is never answered (the chassis resends
    // everything on the notice).
    card->send(peer_frame(0x0A010001, 0, 16));
    auto n = card->first_frame();
    ASSERT_TRUE(n);
    EXPECT_EQ(word(n->bytes, 0), 0x0A090000u);
    auto a = card->answers();
    ASSERT_EQ(a.size(), 1u) << "answered";
    EXPECT_EQ(a[0].flag, n->flag);
}

TEST_F(Link, StaleEchoPassesPhaseOneAtOnce) {
    peer->write_flag(0x5ABC);  // left over: top bits already echo the first code
    start();
    ASSERT_TRUE(peer->wait_card_flag([](std::uint16_t f) { return f == link::kStartCode2; }, patient()));
    sleep_ms(300);  // phase two waits: the flag neither echoes nor moves
    EXPECT_EQ(peer->card_flag(), link::kStartCode2);
    card->write_flag(link::kStartCode2);
    auto n = card->first_frame();
    ASSERT_TRUE(n);
    EXPECT_EQ(word(n->bytes, 0), 0x0A090000u);
    std::vector<std::uint16_t> want = {link::kStartCode1, link::kStartCode2, 0x0002};
    EXPECT_EQ(card_flag_writes(), want);
}

class LinkFast : public Link {
protected:
    double scale() override { return 400; }
};

// Polls counted in the model's trace: phase one looks at the chassis flag
// once per poll, phase two twice (for the echo, then for any other move).
TEST_F(LinkFast, UnansweredStartCodeIsRewrittenEvery1002Polls) {
    model->set_trace_reads(true);
    start();
    ASSERT_TRUE(wait_writes([](const auto& w) { return w.size() >= 3; }));
    EXPECT_EQ(g_task_starts, 0);
    peer->write_flag(link::kStartCode1);  // echo: phase two
    auto code2 = [](const auto& w) {
        std::size_t n = 0;
        for (const auto& x : w) n += x.value == link::kStartCode2;
        return n;
    };
    ASSERT_TRUE(wait_writes([&](const auto& w) { return code2(w) >= 3; }));
    auto w = flag_writes();
    std::size_t first2 = 0;
    while (w[first2].value != link::kStartCode2) ++first2;
    ASSERT_GE(first2, 3u);
    for (std::size_t i = 0; i < first2; ++i) {
        EXPECT_EQ(w[i].value, link::kStartCode1) << i;
        EXPECT_EQ(w[i].polls, i == 0 ? 0 : 1002) << i;
    }
    for (std::size_t i = first2 + 1; i < first2 + 3; ++i) {
        EXPECT_EQ(w[i].value, link::kStartCode2) << i;
        EXPECT_EQ(w[i].polls, 2 * 1002) << i;
    }
    EXPECT_EQ(g_task_starts, 0);
    peer->write_flag(link::kStartCode2);
    ASSERT_TRUE(wait_writes([](const auto& w) { return w.back().value == 0x0002; }));
    EXPECT_TRUE(wait_writes([](const auto&) { return g_task_starts == 1; }));
}

TEST_F(Link, ReceivedFrameTable) {
    connect();
    struct Row {
        const char* name;
        Bytes frame;
        PeerFault fault;
        bool answered;
    };
    Bytes f4097 = peer_frame(0x0A010001, 0, 4097);
    f4097.resize(4096);
    std::vector<Row> rows = {
        {"paramLen 15", peer_frame(0x0A010001, 0, 15), PeerFault::none, false},
        {"paramLen 16", peer_frame(0x0A010001, 0, 16), PeerFault::none, true},
        {"paramLen 4096", peer_frame(0x0A010001, 0, 4096), PeerFault::none, true},
        {"paramLen 4097", f4097, PeerFault::none, false},
        {"paramLen 18", peer_frame(0x0A010001, 0, 18), PeerFault::none, true},
        {"bad checksum", peer_frame(0x0A010001, 0, 16), PeerFault::corrupt, false},
        {"same frame resent", peer_frame(0x0A010001, 0, 16), PeerFault::none, true},
        {"outer type 0", peer_frame(0x00000001, 0, 16), PeerFault::none, true},
    };
    for (auto& r : rows) {
        card->send(r.frame, r.fault);
        auto a = answer();
        EXPECT_EQ(bool(a), r.answered) << r.name;
        if (!a) continue;
        EXPECT_EQ(word(*a, 0), 0x0A010000u) << r.name;
        EXPECT_EQ(word(*a, 3), 16u) << r.name;
        EXPECT_TRUE(block_check(*a, kChassisOrder)) << r.name;
    }
    EXPECT_EQ(mailbox_counters(*model).chassis_unbracketed, 0u);

    // The flag, not the content, makes a frame new.
    std::uint16_t last = std::uint16_t(peer->send_seq() - 1);
    card->write_flag(last);
    EXPECT_FALSE(answer()) << "repeated flag";
    card->send(peer_frame(0x0A010001, 0, 16));
    ASSERT_TRUE(answer());
    card->write_flag(last);  // back to an older value
    EXPECT_TRUE(answer()) << "older flag value";
}

TEST_F(Link, CardCounterWrapsInItsLowByte) {
    connect();
    r582_set_send_flag(0x00FE);
    model->clear_trace();
    for (int i = 0; i < 3; ++i) {
        card->send(peer_frame(0x0A010001, 0, 16));
        ASSERT_TRUE(answer());
    }
    // Every card frame (answers and any idle report between them) moves the
    // counter by one in its low byte.
    auto w = card_flag_writes();
    ASSERT_GE(w.size(), 3u);
    std::uint16_t want = 0x00FF;
    for (auto v : w) {
        EXPECT_EQ(v, want);
        want = std::uint16_t((want + 1) & 0xFF);
    }
}

// A port container as the chassis module lays it out, every block set.
Bytes chassis_port_container(std::uint32_t port) {
    return peer_port_container(port, [](r582_port_param_t& pc) {
        pc.VidParams.vidEncBitRate = 4000000;
        pc.AudParams[0].audTargetLoudness = -23;
    });
}

std::uint64_t fnv(const std::uint16_t* cells, std::size_t n) {
    std::uint64_t x = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i) {
        x = (x ^ (cells[i] & 0xFF)) * 1099511628211ull;
        x = (x ^ (cells[i] >> 8)) * 1099511628211ull;
    }
    return x;
}

TEST_F(Link, ContainersOverTheModelAreAnsweredWithTheirReplyBlocks) {
    connect();
    card->send(chassis_port_container(7));
    auto a = answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(word(*a, 0), 0x0A010000u);
    ASSERT_EQ(word(*a, 3), 1276u);
    EXPECT_TRUE(block_check(*a, kChassisOrder));
    std::vector<std::uint32_t> ids;
    for (std::size_t pos = 16; pos < 1276; pos += word(Bytes(a->begin() + pos, a->begin() + pos + 16), 3))
        ids.push_back(load_u32(&(*a)[pos], kChassisOrder));
    std::vector<std::uint32_t> want = {0x0A030002, 0x0A040002, 0x0A040002, 0x0A040002,
                                       0x0A040002, 0x0A050002, 0x0A060002, 0x0A0E0002};
    EXPECT_EQ(ids, want);

    // The same cells whatever the card's processor: a fixed digest.
    std::vector<std::uint16_t> cells(kMbxCells);
    mailbox_dump(*model, cells.data(), nullptr);
    EXPECT_EQ(fnv(cells.data(), 1276 / 2), 0xac66fcd29f9794faull) << std::hex << fnv(cells.data(), 1276 / 2);

    auto sc = std::make_unique<r582_sys_container_t>();
    std::memset(sc.get(), 0, sizeof *sc);
    r582_stamp(sc->cardSysParam, R582_SYS_PARAM_CMD, R582_DIR_SET, 0);
    r582_seal(sc->cardSysParam, kChassisOrder);
    r582_stamp(*sc, R582_SET_CMD, R582_DIR_SET, 0);
    r582_seal(*sc, kChassisOrder);
    Bytes sys(232);
    r582_encode(*sc, sys, kChassisOrder);
    card->send(sys);
    auto b = answer();
    ASSERT_TRUE(b);
    EXPECT_EQ(word(*b, 3), 16u);
}

// The link itself played step by step: an idle report waits while a
// chassis frame is unread, since the chassis waits for that frame's reply
// and a report would take its place in the mailbox.
TEST_F(Link, IdleReportsWaitForAnUnreadChassisFrame) {
    const std::uint32_t reports[] = {r582_param_id(R582_STATE_CMD, 0), r582_param_id(R582_BYPASS_STAT_CMD, 0)};
    card->send(peer_frame(0x0A010001, 0, 16));
    for (std::uint32_t code : reports) EXPECT_FALSE(cmdproc_idle_report(m, code)) << std::hex << code;
    EXPECT_TRUE(card->frames().empty());
    ASSERT_EQ(devRcvCmd(m), 0);
    for (std::uint32_t code : reports) EXPECT_TRUE(cmdproc_idle_report(m, code)) << std::hex << code;
    auto f = card->frames();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(word(f[0].bytes, 3), 16u) << "the reply first";
    EXPECT_EQ(word(f[1].bytes, 3), 3292u);
    EXPECT_EQ(word(f[2].bytes, 3), 3968u);
}

// Half speed, so that the idle time between the reports is plain to see.
class LinkSlow : public Link {
protected:
    double scale() override { return 2; }
};

TEST_F(LinkSlow, IdleLinkSendsStatusThenBypassReport) {
    // Frames and the times the card announced them come from the model's
    // trace: the card does not wait for the chassis to read, and the test's
    // own reading time shifts nothing.
    card->mark();
    start();
    ASSERT_TRUE(peer->echo_handshake(patient()));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (card->frames().size() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto f = card->frames();
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ(word(f[0].bytes, 0), 0x0A090000u);  // the notice
    const Bytes& s = f[1].bytes;
    const Bytes& b = f[2].bytes;
    EXPECT_EQ(word(s, 0), 0x0A010000u);
    EXPECT_EQ(word(s, 3), 3292u);
    EXPECT_EQ(word(s, 4), 0x0A070002u);
    EXPECT_EQ(word(s, 7), 3276u);
    EXPECT_EQ(word(s, 4 + 5), 16u);  // softVersion
    EXPECT_TRUE(block_check(s, kChassisOrder));
    EXPECT_TRUE(block_check(std::span<const std::uint8_t>(s).subspan(16), kChassisOrder));
    EXPECT_EQ(word(b, 3), 3968u);
    EXPECT_EQ(word(b, 4), 0x0A100002u);
    EXPECT_TRUE(block_check(b, kChassisOrder));
    EXPECT_GE((f[1].t_ns - f[0].t_ns) / 1000000, 500 - 50);  // 50 idle polls of 10 ms
    EXPECT_GE((f[2].t_ns - f[1].t_ns) / 1000000, 200 - 50);
    // An accepted frame restarts the count.
    card->send(peer_frame(0x0A010001, 0, 16));
    EXPECT_TRUE(answer());
}

// Polls counted in the model's trace, time from its stamps. Real time, so
// that a late wake-up of the card thread stays well inside the bound.
class LinkRealTime : public Link {
protected:
    double scale() override { return 1; }
};

TEST_F(LinkRealTime, IdleReportsFollowCountedPolls) {
    model->set_trace_reads(true);
    connect();
    constexpr int kStatusCells = 3292 / 2, kBypassCells = 3968 / 2, kReplyCells = 16 / 2;
    auto count = [](const auto& w, int cells) {
        std::size_t n = 0;
        for (const auto& x : w) n += x.cells == cells;
        return n;
    };
    ASSERT_TRUE(wait_writes([&](const auto& w) { return count(w, kBypassCells) >= 2; }, 20000));
    peer->send(peer_frame(0x0A010001, 0, 16));
    ASSERT_TRUE(wait_writes([&](const auto& w) {
        return count(w, kReplyCells) >= 2 && w.back().cells == kBypassCells && w.back().next_ns >= 0;
    }, 20000));
    auto w = flag_writes();
    std::size_t i = 0;
    while (w[i].value != 0x0002) ++i;  // the notice
    ASSERT_EQ(w[i].cells, kReplyCells);
    int pairs = 0, after_reply = 0;
    // A loaded host wakes the card late after some of its 200 ms pauses,
    // never early: the shortest pause tells what the card asked for.
    std::int64_t shortest_gap_ms = std::numeric_limits<std::int64_t>::max();
    for (++i; i < w.size(); ++i) {
        const FlagWrite& prev = w[i - 1];
        if (w[i].cells == kStatusCells) {
            // 50 polls without a frame after the one that took a frame; 51
            // after the notice or a report pair, whose poll took nothing;
            // and each report's own look for an unread chassis frame.
            bool after_frame = prev.cells == kReplyCells && prev.value != 0x0002;
            EXPECT_EQ(w[i].polls, after_frame ? 51 : 52) << i;
            after_reply += after_frame;
        } else if (w[i].cells == kBypassCells) {
            ASSERT_EQ(prev.cells, kStatusCells) << i;
            EXPECT_EQ(w[i].polls, 1) << i;
            std::int64_t gap_ms = (prev.next_ns - prev.t_ns) / 1000000;
            EXPECT_GE(gap_ms, 200) << i;
            shortest_gap_ms = std::min(shortest_gap_ms, gap_ms);
            ++pairs;
        } else {
            EXPECT_EQ(w[i].cells, kReplyCells) << i;
            EXPECT_GE(w[i].polls, 1) << i;
        }
    }
    EXPECT_GE(pairs, 3);
    EXPECT_LT(shortest_gap_ms, 300);
    EXPECT_EQ(after_reply, 1);
}

// A module standing in for esget that records what the link sets.
struct Seen {
    std::mutex mu;
    std::vector<std::pair<int, std::int32_t>> sets;
};
void seen_set(void* h, int id, param_value v) {
    auto* s = static_cast<Seen*>(h);
    std::lock_guard lk(s->mu);
    s->sets.push_back({id, v.i});
}

TEST_F(Link, WithoutAckEnableFramesAreTakenButNotAnswered) {
    Seen seen;
    // The card's thread calls into seen: it ends first, however the test ends.
    struct StopFirst {
        std::function<void()> f;
        ~StopFirst() { f(); }
    } stop_first{[this] { stop(); }};
    register_task_obj e{};
    std::strcpy(e.name, "esget");
    e.handle = &seen;
    e.set_params = seen_set;
    ASSERT_EQ(pthread_link_register(glb_link_layer, &e), 0);
    dsp_ack_enable_flag = 0;
    connect();
    // A statistical-multiplex block of port 3 in a container.
    r582_statmux_param_t s{};
    r582_stamp(s, R582_STATMUX_CMD, R582_DIR_SET, 3);
    s.statmuxWeight = 17;
    r582_seal(s, kChassisOrder);
    Bytes f(16 + sizeof s);
    ASSERT_TRUE(r582_encode(s, std::span(f).subspan(16), kChassisOrder));
    set_head_word(f, kChassisOrder, 0, 0x0A010001);
    set_head_word(f, kChassisOrder, 3, std::uint32_t(f.size()));
    block_seal(f, kChassisOrder);
    card->send(f);
    // Taken and set by the second look; without the acknowledgement not
    // even the idle reports are sent.
    ASSERT_TRUE(peer->await_card_looks(2));
    EXPECT_TRUE(card->frames().empty());
    std::lock_guard lk(seen.mu);
    std::vector<std::pair<int, std::int32_t>> want = {{ES_GET_SMC_MIN_BITRATE0 + 3, 0},
                                                      {ES_GET_SMC_MAX_BITRATE0 + 3, 0},
                                                      {ES_GET_SMC_BITRATE0 + 3, 0},
                                                      {ES_GET_SMC_WEIGHT0 + 3, 17},
                                                      {ES_GET_SMC_MODE0 + 3, 0}};
    EXPECT_EQ(seen.sets, want);
}

}  // namespace
