#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/common/clock.h"
#include "platform/fpga/mailbox/card_peer.h"
#include "platform/fpga/mailbox/chassis_peer.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_link_settings.h"
#include "protocol/r582_wire.h"
#include "tests/test_tmp.h"

using namespace r582;
using namespace r582::plat;

namespace {

class Mailbox : public ::testing::Test {
protected:
    void SetUp() override {
        model = FpgaModel::create();
        install_mailbox(*model);
        win = std::make_unique<ChassisWindow>(*model);
        peer = std::make_unique<ChassisPeer>(*win);
    }
    void card_cell(std::uint16_t addr, std::uint16_t v) {
        model->write(kMbxWrAddr, addr);
        model->write(kMbxWrData, v);
    }
    std::uint16_t card_read(std::uint16_t addr) {
        model->write(kMbxRdAddr, addr);
        return model->read(kMbxRdData);
    }
    std::uint16_t chassis_read(std::uint16_t addr) {
        peer->set_reg(kWinRdAddr, addr);
        return win->read16(kWinRdData);
    }
    std::unique_ptr<FpgaModel> model;
    std::unique_ptr<ChassisWindow> win;
    std::unique_ptr<ChassisPeer> peer;
};

TEST_F(Mailbox, EachDirectionHasItsOwnRamThatKeepsOldCells) {
    model->write(kMbxWrEnable, 1);
    card_cell(0, 0x1234);
    card_cell(2047, 0xBEEF);
    model->write(kMbxWrEnable, 0);
    EXPECT_EQ(chassis_read(0), 0x1234);
    EXPECT_EQ(chassis_read(2047), 0xBEEF);
    EXPECT_EQ(card_read(0), 0);  // the other RAM is untouched

    std::vector<std::uint8_t> f(8);
    set_head_word(f, kChassisOrder, 0, 0xAABBCCDD);
    set_head_word(f, kChassisOrder, 1, 0x11112222);
    peer->send(f);
    EXPECT_EQ(card_read(0), 0xCCDD);
    EXPECT_EQ(card_read(1), 0xAABB);
    EXPECT_EQ(card_read(2), 0x2222);
    EXPECT_EQ(card_read(3), 0x1111);
    EXPECT_EQ(model->read(kMbxChassisFlag), 1);

    // A shorter frame leaves the cells behind it as they were.
    std::vector<std::uint8_t> g(4, 0);
    peer->send(g);
    EXPECT_EQ(card_read(0), 0);
    EXPECT_EQ(card_read(3), 0x1111);
    EXPECT_EQ(model->read(kMbxChassisFlag), 2);
}

TEST_F(Mailbox, StrictModeCountsAndRefusesBadAccesses) {
    card_cell(5, 0x5555);  // write enable still 0
    model->write(kMbxWrEnable, 1);
    card_cell(2048, 1);
    model->write(kMbxRdAddr, 4000);
    EXPECT_EQ(model->read(kMbxRdData), 0);
    model->write(kMbxChassisFlag, 7);
    win->write16(kWinChassisFlag, 9);  // outside the unlock pair
    win->write16(kWinUnlockA, link::kUnlockA);
    win->write16(kWinChassisFlag, 9);  // only half unlocked
    peer->set_reg(kWinCardFlag, 3);    // read-only on this side

    MailboxCounters c = mailbox_counters(*model);
    EXPECT_EQ(c.card_data_without_enable, 1u);
    EXPECT_EQ(c.card_addr_out_of_range, 2u);
    EXPECT_EQ(c.card_chassis_flag_writes, 1u);
    EXPECT_EQ(c.chassis_unbracketed, 2u);
    EXPECT_EQ(c.chassis_card_flag_writes, 1u);
    EXPECT_EQ(chassis_read(5), 0);
    EXPECT_EQ(model->read(kMbxChassisFlag), 0);
    EXPECT_EQ(win->read16(kWinCardFlag), 0);

    set_mailbox_strict(*model, false);
    model->write(kMbxWrEnable, 0);
    card_cell(5, 0x5555);
    EXPECT_EQ(chassis_read(5), 0x5555);
    EXPECT_EQ(mailbox_counters(*model).card_data_without_enable, 2u);
}

TEST_F(Mailbox, FlagsCrossBetweenTheViews) {
    peer->write_flag(0x5000);
    EXPECT_EQ(model->read(kMbxChassisFlag), 0x5000);
    model->write(kMbxCardFlag, 0x0002);
    EXPECT_EQ(peer->card_flag(), 0x0002);
    EXPECT_EQ(model->read(kMbxCardFlag), 0x0002);
}

// A held line: neither side sees the other's flag change; let go, each
// sees the last flag the other wrote meanwhile.
TEST_F(Mailbox, HeldLineDeliversTheLastFlagsWhenLetGo) {
    peer->write_flag(0x0001);
    model->write(kMbxCardFlag, 0x0002);
    set_line_held(*model, true);
    peer->write_flag(0x0003);
    peer->write_flag(0x0004);
    model->write(kMbxCardFlag, 0x5000);
    EXPECT_EQ(model->read(kMbxChassisFlag), 0x0001);
    EXPECT_EQ(peer->card_flag(), 0x0002);
    set_line_held(*model, false);
    EXPECT_EQ(model->read(kMbxChassisFlag), 0x0004);
    EXPECT_EQ(peer->card_flag(), 0x5000);
    // Held again with nothing written: the flags stay.
    set_line_held(*model, true);
    set_line_held(*model, false);
    EXPECT_EQ(model->read(kMbxChassisFlag), 0x0004);
    EXPECT_EQ(peer->card_flag(), 0x5000);
}

// With any counter, a line fault damages every frame of its type. Each
// damage stays on record with the frame's checksum word across a new
// arming, which starts the hits again.
TEST_F(Mailbox, LineFaultWithAnyCounterHitsEveryFrameOfItsType) {
    auto send = [&](std::uint32_t cnt) {
        std::vector<std::uint8_t> frame(32, 0);
        store_u32(frame.data(), kChassisOrder, 0x0A010001);
        store_u32(frame.data() + 4, kChassisOrder, 0xC0DE0000 + cnt);
        store_u32(frame.data() + 24, kChassisOrder, 0x1234);
        store_u32(frame.data() + 28, kChassisOrder, cnt);
        peer->send(frame);
    };
    set_line_fault(*model, LineDir::to_card, 0x0A01, kAnyCnt, 2);
    for (std::uint32_t cnt : {7u, 9u, 11u}) send(cnt);
    EXPECT_EQ(line_fault_hits(*model, LineDir::to_card), 2u);
    set_line_fault(*model, LineDir::to_card, 0x0A01, kAnyCnt, 1);
    send(13);
    EXPECT_EQ(line_fault_hits(*model, LineDir::to_card), 1u);
    std::vector<std::uint32_t> sums;
    EXPECT_EQ(line_damage(*model, LineDir::to_card, 0, &sums), 3u);
    EXPECT_EQ(sums, (std::vector<std::uint32_t>{0xC0DE0007, 0xC0DE0009, 0xC0DE000D}));
    sums.clear();
    EXPECT_EQ(line_damage(*model, LineDir::to_chassis, 0, &sums), 0u);
    EXPECT_EQ(line_damage(*model, LineDir::to_card, 2, &sums), 3u);
    EXPECT_EQ(sums, std::vector<std::uint32_t>{0xC0DE000D});
}

TEST_F(Mailbox, ChassisInAnotherProcessSharesTheState) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ChassisWindow w(*model);
        ChassisPeer p(w);
        std::vector<std::uint8_t> f(4);
        set_head_word(f, kChassisOrder, 0, 0x0A090000);
        p.send(f);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(card_read(1), 0x0A09);
    EXPECT_EQ(model->read(kMbxChassisFlag), 1);
}

// The card and the chassis as two programs: the chassis attaches to the
// card's model file and exchanges one frame each way.
TEST(MailboxFile, TwoProcessesShareOneModelFile) {
    std::string dir = r582::test::test_tmp();
    std::filesystem::create_directories(dir);
    std::string file = dir + "/mailbox-model";
    auto card = FpgaModel::open_shared(file, true);
    ASSERT_TRUE(card);
    install_mailbox(*card);
    card->write(kMbxWrEnable, 1);
    card->write(kMbxWrAddr, 0);
    card->write(kMbxWrData, 0x0A09);
    card->write(kMbxWrEnable, 0);
    card->write(kMbxCardFlag, 2);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto m = FpgaModel::open_shared(file, false);
        if (!m) _exit(2);
        ChassisWindow w(*m);
        ChassisPeer p(w);
        auto f = p.receive(1000, 4);
        if (!f || (*f)[0] != 0x09 || (*f)[1] != 0x0A) _exit(3);
        std::vector<std::uint8_t> g(4, 0x77);
        p.send(g);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    card->write(kMbxRdAddr, 1);
    EXPECT_EQ(card->read(kMbxRdData), 0x7777);
    EXPECT_EQ(card->read(kMbxChassisFlag), 1);
}

TEST_F(Mailbox, PeerFaultsAndReaderSpeeds) {
    auto frame = peer_frame(0x0A010001, 0, 16);
    peer->send(frame, PeerFault::drop);
    EXPECT_EQ(model->read(kMbxChassisFlag), 0);
    peer->send(frame, PeerFault::duplicate);
    EXPECT_EQ(model->read(kMbxChassisFlag), 3);  // announced as 2 then 3
    peer->send(frame, PeerFault::corrupt);
    EXPECT_EQ(model->read(kMbxChassisFlag), 4);
    std::vector<std::uint8_t> seen(16);
    for (int k = 0; k < 8; ++k) put_cell(seen, kCardOrder, k, card_read(std::uint16_t(k)));
    EXPECT_FALSE(block_check(seen, kCardOrder));

    // Card announces two frames back to back: a fast reader sees the first,
    // a slow one only what stands when it looks.
    auto card_frame = [&](std::uint16_t word0, std::uint16_t flag) {
        model->write(kMbxWrEnable, 1);
        card_cell(0, word0);
        model->write(kMbxWrEnable, 0);
        model->write(kMbxCardFlag, flag);
    };
    card_frame(0x1111, 2);
    auto a = peer->receive(100, 4);
    ASSERT_TRUE(a);
    EXPECT_EQ(load_u32(a->data(), kChassisOrder), 0x1111u);
    EXPECT_EQ(peer->last_card_flag(), 2);
    EXPECT_FALSE(peer->receive(20, 4));  // nothing new

    peer->set_read_delay_ms(300);
    std::thread t([&] {
        sleep_ms(5);
        card_frame(0x2222, 3);
        sleep_ms(5);
        card_frame(0x3333, 4);
    });
    auto b = peer->receive(1000, 4);
    t.join();
    ASSERT_TRUE(b);
    EXPECT_EQ(load_u32(b->data(), kChassisOrder), 0x3333u);
    EXPECT_EQ(peer->last_card_flag(), 4);
}

// A frame written over one the other side has not taken is counted, the
// chassis's with the frame, what took its place and what may explain it.
// Taken: the reader looked at the flag, then read the cells from cell 0 to
// the frame's length, or stopped and looked at the flag again.
TEST_F(Mailbox, FramesWrittenOverUntakenOnesAreCounted) {
    auto chassis_frame = [](std::uint32_t index, std::uint32_t len = 64) {
        auto f = peer_frame(0x0A010001, index, len);
        return std::vector<std::uint8_t>(f.begin(), f.end());
    };
    auto card_reads = [&](int cells, bool look_after) {
        model->read(kMbxChassisFlag);
        for (int k = 0; k < cells; ++k) card_read(std::uint16_t(k));
        if (look_after) model->read(kMbxChassisFlag);
    };
    struct Case {
        const char* what;
        std::function<void()> between;  // after frame 1 of port 1, before frame 2
        std::uint32_t second;           // the port of frame 2
        std::uint32_t overwrites;
        enum { none, first, later } hold;  // the line held from frame 1 on, or once it was announced
    } cases[] = {
        {"read whole", [&] { card_reads(32, false); }, 2, 0, Case::none},
        {"never read", [] {}, 2, 1, Case::none},
        {"the same frame again", [] {}, 1, 0, Case::none},
        {"torn: half read", [&] { card_reads(16, false); }, 2, 1, Case::none},
        {"the first cells, then a look", [&] { card_reads(14, true); }, 2, 0, Case::none},
        {"looked at, never read", [&] { card_reads(0, false), card_reads(0, false); }, 2, 1, Case::none},
        // the card cannot see the flag that announces it
        {"announced on a held line", [&] { card_reads(32, false); }, 2, 1, Case::first},
        {"the line held while it waited", [] {}, 2, 1, Case::later},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Overwrite> recs;
        const std::uint32_t before = chassis_overwrites(*model, 0, &recs);
        recs.clear();
        if (c.hold == Case::first) set_line_held(*model, true);
        peer->send(chassis_frame(1));
        if (c.hold == Case::later) set_line_held(*model, true);
        c.between();
        peer->send(chassis_frame(c.second));
        if (c.hold != Case::none) set_line_held(*model, false);
        EXPECT_EQ(chassis_overwrites(*model, before, &recs) - before, c.overwrites);
        card_reads(32, false);
        if (c.overwrites != 1) continue;
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].index, 1u);
        EXPECT_EQ(recs[0].by_index, c.second);
        EXPECT_EQ(recs[0].held, c.hold != Case::none);
        EXPECT_EQ(overwrite_text(recs[0]).find("0x0a010001 index 1 cnt 0 (flag 0x"), 0u) << overwrite_text(recs[0]);
    }
    EXPECT_EQ(overwrite_counts(*model).card, 0u);

    // Overwrites on a held line and those after it are records apart,
    // though the card did not look between them: the hold explains only its
    // own.
    {
        std::vector<Overwrite> recs;
        const std::uint32_t before = chassis_overwrites(*model, 0, &recs);
        recs.clear();
        set_line_held(*model, true);
        peer->send(chassis_frame(1));
        peer->send(chassis_frame(2));
        set_line_held(*model, false);
        peer->send(chassis_frame(3));
        peer->send(chassis_frame(4));
        EXPECT_EQ(chassis_overwrites(*model, before, &recs), before + 2);
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_TRUE(recs[0].held);
        EXPECT_EQ(recs[1].index, 3u);
        EXPECT_FALSE(recs[1].held);
        card_reads(32, false);
    }

    // An overwrite the card never looked at until its next start is of a
    // card away; one it looked at first is not. Those it has not looked at
    // since are one record. A start drops what waits.
    for (bool looked : {false, true}) {
        std::vector<Overwrite> open;
        const std::uint32_t before = chassis_overwrites(*model, 0, &open), frames = overwrite_counts(*model).chassis;
        open.clear();
        peer->send(chassis_frame(3));
        if (looked) model->read(kMbxChassisFlag);
        peer->send(chassis_frame(4));
        if (!looked) peer->send(chassis_frame(6));
        EXPECT_EQ(overwrite_counts(*model).chassis, frames + (looked ? 1 : 2));
        EXPECT_EQ(chassis_overwrites(*model, before, &open, true), looked ? before + 1 : before)
            << "settled once the card looked";
        model->write(kMbxCardFlag, link::kStartCode1);
        peer->write_flag(link::kStartCode1);  // the echo is no frame
        peer->send(chassis_frame(5));
        std::vector<Overwrite> recs;
        EXPECT_EQ(chassis_overwrites(*model, before, &recs), before + 1) << looked;
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].away, !looked);
        EXPECT_EQ(recs[0].more, looked ? 0 : 1);
        card_reads(32, false);
    }

    // An overwrite the card was there for (it looked at the frame's flag
    // and read nothing) stays a record of its own: a later one it never
    // looked at is of a card away, not more of the same.
    {
        std::vector<Overwrite> recs;
        const std::uint32_t before = chassis_overwrites(*model, 0, &recs);
        recs.clear();
        peer->send(chassis_frame(7));
        model->read(kMbxChassisFlag);
        peer->send(chassis_frame(8));
        peer->send(chassis_frame(9));
        model->write(kMbxCardFlag, link::kStartCode1);
        peer->write_flag(link::kStartCode1);
        EXPECT_EQ(chassis_overwrites(*model, before, &recs), before + 2);
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[0].index, 7u);
        EXPECT_FALSE(recs[0].away);
        EXPECT_EQ(recs[0].more, 0u);
        EXPECT_EQ(recs[1].index, 8u);
        EXPECT_TRUE(recs[1].away);
        card_reads(32, false);
    }

    // The card's frames over untaken card frames, counted apart.
    auto card_frame = [&](std::uint16_t word0, std::uint16_t flag) {
        model->write(kMbxWrEnable, 1);
        card_cell(0, word0);
        card_cell(6, 16);  // paramLen
        model->write(kMbxWrEnable, 0);
        model->write(kMbxCardFlag, flag);
    };
    card_frame(0x1111, 2);
    card_frame(0x2222, 3);
    ASSERT_TRUE(peer->receive(100, 16));
    card_frame(0x3333, 4);
    EXPECT_EQ(overwrite_counts(*model).card, 1u);
}

}  // namespace

TEST_F(Mailbox, UartAndPassThroughLoadersOfTheChassisWindow) {
    // The UART transmit register takes characters without the bracket, in
    // strict mode too; the card console's output waits at 0x64/0x66.
    for (char c : std::string("ls\n")) win->write16(kWinUartTx, std::uint8_t(c));
    EXPECT_EQ(uart_card_take_input(*model), "ls\n");
    EXPECT_EQ(mailbox_counters(*model).chassis_unbracketed, 0u);
    EXPECT_EQ(win->read16(kWinUartWrEnable), 1);
    set_uart_write_enable(*model, false);
    EXPECT_EQ(win->read16(kWinUartWrEnable), 0);
    EXPECT_EQ(win->read16(kWinUartRxReady), 0);
    uart_card_print(*model, "ok");
    std::string got;
    while (win->read16(kWinUartRxReady)) got += char(win->read16(kWinUartRx));
    EXPECT_EQ(got, "ok");

    // A PID map entry is taken on the strobe's rising edge; index 3 x 7 + 2.
    auto map = [&](std::uint16_t index, std::uint16_t src, std::uint16_t dst, std::uint16_t port) {
        peer->set_reg(0xCC, index);
        peer->set_reg(0xCE, src);
        peer->set_reg(0xD0, port);
        peer->set_reg(0xD2, dst);
        peer->set_reg(0xD4, port);
        peer->set_reg(kWinPassMapStrobe, 1);
        peer->set_reg(kWinPassMapStrobe, 0);
    };
    map(23, 0x101, 0x201, 3);
    PassMapEntry e = pass_map_entry(*model, 23);
    EXPECT_EQ(e.src_pid, 0x101);
    EXPECT_EQ(e.dst_pid, 0x201);
    EXPECT_EQ(e.port, 3);
    EXPECT_EQ(e.loads, 1);
    peer->set_reg(kWinPassMapStrobe, 1);  // no edge without a 0 first: nothing more
    peer->set_reg(kWinPassMapStrobe, 1);
    EXPECT_EQ(pass_map_entry(*model, 23).loads, 2);
    peer->set_reg(kWinPassMapStrobe, 0);
    map(0xFFFF, 8191, 8191, 3);  // a clearing channel names no entry
    EXPECT_EQ(mailbox_counters(*model).pass_loads_out_of_range, 1u);

    peer->set_reg(kWinPassFilterChannel, 5);
    peer->set_reg(0xE2, 7);
    peer->set_reg(0xE4, 0xFFFF);
    peer->set_reg(0xE6, 0x1FFF);
    peer->set_reg(kWinPassFilterStrobe, 1);
    peer->set_reg(kWinPassFilterStrobe, 0);
    PassFilterEntry f = pass_filter_entry(*model, 5, 7);
    EXPECT_EQ(f.pid, 0x1FFF);
    EXPECT_EQ(f.value, 0xFFFF);
    EXPECT_EQ(f.loads, 1);
    EXPECT_EQ(pass_filter_entry(*model, 5, 6).loads, 0);
}

// The scripted card's answer to a chassis container: a reply block naming
// the index of each video, audio, TS send, TS receive and
// statistical-multiplex block the chassis set (the video block echoed, the
// others header only, each its block's length), none for the control, logo
// and multi-screen blocks, so that a port container waits as it waits for
// the card.
TEST(CardPeerReply, AnswersEachBlockTheCardAnswers) {
    auto set_block = [](std::uint16_t type, std::uint32_t index, std::size_t len) {
        std::vector<std::uint8_t> b(len, 0);
        set_head_word(b, kCardOrder, 0, r582_param_id(type, R582_DIR_SET));
        set_head_word(b, kCardOrder, 2, index);
        set_head_word(b, kCardOrder, 3, std::uint32_t(len));
        block_seal(b, kCardOrder);
        return b;
    };
    struct Block {
        std::uint16_t type;
        std::size_t len;
        bool answered;
    } const blocks[] = {
        {R582_CTL_CMD, 64, false},
        {R582_VID_CMD, sizeof(r582_vid_param_t), true},
        {R582_AUD_CMD, sizeof(r582_aud_param_t), true},
        {R582_TS_SND_CMD, sizeof(r582_ts_snd_param_t), true},
        {R582_TS_RCV_CMD, sizeof(r582_ts_rcv_param_t), true},
        {R582_LOGO_CMD, sizeof(r582_logo_param_t), false},
        {R582_STATMUX_CMD, sizeof(r582_statmux_param_t), true},
        {R582_MULTI_SCREEN_CMD, 64, false},
    };
    constexpr std::uint32_t kPort = 7;
    std::vector<std::uint8_t> frame(kHeadBytes, 0);
    for (const Block& b : blocks) {
        const auto blk = set_block(b.type, kPort, b.len);
        frame.insert(frame.end(), blk.begin(), blk.end());
    }
    set_head_word(frame, kCardOrder, 0, r582_param_id(R582_SET_CMD, R582_DIR_SET));
    set_head_word(frame, kCardOrder, 2, kPort);
    set_head_word(frame, kCardOrder, 3, std::uint32_t(frame.size()));
    block_seal(frame, kCardOrder);

    const std::vector<std::uint8_t> reply = CardPeer::reply_frame(frame);
    ASSERT_GE(reply.size(), kHeadBytes);
    EXPECT_EQ(head_word(reply, kCardOrder, 3), reply.size());
    std::size_t pos = kHeadBytes;
    for (const Block& b : blocks) {
        if (!b.answered) continue;
        SCOPED_TRACE(b.type);
        ASSERT_LE(pos + kHeadBytes, reply.size());
        const auto blk = std::span<const std::uint8_t>(reply).subspan(pos);
        EXPECT_EQ(head_word(blk, kCardOrder, 0), r582_param_id(b.type, R582_DIR_REPLY));
        EXPECT_EQ(head_word(blk, kCardOrder, 2), kPort);
        EXPECT_EQ(head_word(blk, kCardOrder, 3), b.len);
        EXPECT_TRUE(block_check(blk.first(std::min(b.len, blk.size())), kCardOrder));
        pos += b.len;
    }
    EXPECT_EQ(pos, reply.size()) << "no block for control, logo or multi-screen";
}
