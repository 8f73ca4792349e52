// The chassis module's card FPGA window on the shared FPGA model: the
// bracket, cells, flags, loaders, UART, and tasks sharing one window.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fpga/mailbox/mailbox_model.h"
#include "protocol/r582_link_settings.h"
#include "r582_trc/r582_fpga.h"
#include "tests/r582_trc/trc_fixture.h"

using namespace r582;
using r582::test::Access;
using r582::test::BusLog;
using r582::test::SlotUnderTest;

namespace {

// The card writes cells into its RAM toward the chassis.
void card_cells(plat::FpgaModel& m, const std::vector<std::uint16_t>& cells) {
    // The write enable is raised before the first cell and dropped after the last. The address is
    // written again for each cell, always ahead of its data, so the helper does not rely on the
    // address stepping by itself.
    m.write(plat::kMbxWrEnable, 1);
    for (std::size_t k = 0; k < cells.size(); ++k) {
        m.write(plat::kMbxWrAddr, std::uint16_t(k));
        m.write(plat::kMbxWrData, cells[k]);
    }
    m.write(plat::kMbxWrEnable, 0);
}

// Copies the whole cell array rather than one frame's share, so a caller can also look at the cell
// just past a frame's end.
std::vector<std::uint16_t> to_card(plat::FpgaModel& m) {
    std::vector<std::uint16_t> c(plat::kMbxCells);
    plat::mailbox_dump(m, nullptr, c.data());
    return c;
}

TEST(Window, RegisterWritesAreBracketedAndTheUartTransmitIsNot) {
    SlotUnderTest s(2);
    std::uint32_t base = s.obj()->fpga_base;
    EXPECT_EQ(base, 0x50000400u);
    BusLog log(2);
    r582_fpga_set_reg(base, 0xA8, 0x13);
    using A = Access;
    // The order is part of the check: both unlock words, then the register, then both unlock
    // registers back to 0 in the same sequence. Taking the log also empties it, which is why the
    // read checked next stands alone.
    EXPECT_EQ(log.take(), (std::vector<A>{{0x32, link::kUnlockA, true}, {0x34, link::kUnlockB, true},
                                          {0xA8, 0x13, true}, {0x32, 0, true}, {0x34, 0, true}}));
    EXPECT_EQ(r582_fpga_read_reg(base, 0xA8), 0x13);
    EXPECT_EQ(log.take(), (std::vector<A>{{0xA8, 0x13, false}}));

    r582_fpga_uart_write_file(base, "ver", 3, R582_FPGA_UART_TX);
    // Three bytes are asked for and four arrive, because the write call ends the text with a
    // newline of its own.
    EXPECT_EQ(plat::uart_card_take_input(s.fpga()), "ver\n");
    // An access at 0x32 or 0x34 would fail here, so this is what shows that the transmit runs
    // without the unlock words.
    for (const Access& a : log.take()) EXPECT_EQ(a.off, R582_FPGA_UART_TX);
    plat::uart_card_print(s.fpga(), "Z");
    std::uint8_t c = 0;
    EXPECT_EQ(r582_fpga_read_reg(base, R582_FPGA_UART_RX_READY), 1);
    r582_fpga_uart_read_file(base, &c, R582_FPGA_UART_RX);
    EXPECT_EQ(c, 'Z');
    EXPECT_EQ(plat::mailbox_counters(s.fpga()).chassis_unbracketed, 0u);
    EXPECT_EQ(chassis::stray_bus_accesses(), 0u);
}

TEST(Window, FramesTravelTwoBytesACellFromTheFirstCell) {
    SlotUnderTest s(1);
    s.card();  // the card's registers
    std::uint32_t base = s.obj()->fpga_base;
    struct Case {
        std::uint32_t len, first;
    };
    // 4096 bytes fill 2048 cells, the whole RAM; 232 is an even length; 7 is odd; 9 bytes at cell
    // 100 take cells 100 to 104, which shows that the offset counts cells and not bytes.
    for (Case c : {Case{4096, 0}, Case{232, 0}, Case{7, 0}, Case{9, 100}}) {
        std::vector<std::uint8_t> f(c.len);
        for (std::uint32_t i = 0; i < c.len; ++i) f[i] = std::uint8_t(i * 7 + c.len);
        chassis::console_take();
        r582_fpga_data_write(base, f.data(), c.len, c.first);
        auto cells = to_card(s.fpga());
        std::uint32_t n = (c.len + 1) / 2;
        std::vector<std::uint16_t> want(n);
        for (std::uint32_t k = 0; k < n; ++k) {
            // The even byte is the low half of a cell, and an odd length leaves the last high half
            // 0. With length 7 the bytes start 7, 14, so cell 0 is 0x0E07, and cell 3 holds just
            // the last byte, 49 or 0x0031.
            want[k] = std::uint16_t(f[2 * k] | (2 * k + 1 < c.len ? f[2 * k + 1] << 8 : 0));
            ASSERT_EQ(cells[c.first + k], want[k]) << c.len << " cell " << k;
        }
        if (c.first + n < plat::kMbxCells) {
            EXPECT_EQ(cells[c.first + n], 0) << c.len << ": one cell too many";
        }
        std::string con = chassis::console_take();
        if (c.len % 2) {
            char want[32];
            // An odd length prints its last byte: for length 7 that is 6 * 7 + 7 = 49, so "0031".
            // Even lengths must print nothing.
            std::snprintf(want, sizeof want, "write end:%04x \n", f[c.len - 1]);
            EXPECT_EQ(con, want);
        } else {
            EXPECT_EQ(con, "");
        }
        // and back: the card's RAM read the same way
        card_cells(s.fpga(), want);
        // One spare byte holding 0xEE follows the buffer, so an odd read that stored a full last
        // cell would overwrite it and be noticed.
        std::vector<std::uint8_t> back(c.len + 1, 0xEE);
        r582_fpga_data_read(base, back.data(), c.len, 0);
        EXPECT_TRUE(std::equal(f.begin(), f.end(), back.begin())) << c.len;
        EXPECT_EQ(back[c.len], 0xEE) << "nothing past the length";
        if (c.len % 2) {
            EXPECT_NE(chassis::console_take().find("read end:"), std::string::npos);
        }
        // clear what the next case checks
        card_cells(s.fpga(), std::vector<std::uint16_t>(plat::kMbxCells));
        // Zeroes the chassis-to-card cells across the full RAM. Without it a shorter case would
        // find the previous frame's data in the cell after its end, where it expects 0.
        r582_fpga_data_write(base, std::vector<std::uint8_t>(4096).data(), 4096, 0);
    }
}

TEST(Window, CardFlagAndSendSequence) {
    SlotUnderTest s(0);
    R582CardObj* obj = s.obj();
    std::vector<std::uint8_t> buf(64);
    BusLog log(0);
    // The flag as stored: nothing new, the mailbox is not read.
    EXPECT_EQ(r582_cmd_fpga_read(obj, buf.data(), 64, 0), -1);
    for (const Access& a : log.take()) EXPECT_NE(a.off, R582_FPGA_RD_DATA);
    s.card().send(std::vector<std::uint8_t>(16, 0x42));
    EXPECT_EQ(r582_cmd_fpga_read(obj, buf.data(), 16, 0), 0);
    // The read stores the flag it has consumed. The next call finds the same value and returns -1,
    // so one frame is delivered once.
    EXPECT_EQ(obj->card_flag, s.fpga().read(plat::kMbxCardFlag));
    EXPECT_EQ(buf[15], 0x42);
    EXPECT_EQ(r582_cmd_fpga_read(obj, buf.data(), 16, 0), -1);

    // Sequence values a restarting card would take for a start code's echo
    // are skipped, and so is the second start code.
    struct Seq {
        std::uint16_t from, sent;
    };
    // Anything starting in 0x5000 to 0x5ABC here jumps to 0x6000, while 0x0500 moves on by one.
    // The 0xFFFF entry has to stay last, since the wrap check after the loop starts from the 0 it
    // leaves in send_seq.
    for (Seq q : {Seq{0x4FFF, 0x4FFF}, Seq{0x5000, 0x6000}, Seq{0x5ABC, 0x6000}, Seq{0x0500, 0x0501},
                  Seq{0x04FF, 0x04FF}, Seq{0xFFFF, 0xFFFF}}) {
        obj->send_seq = q.from;
        r582_cmd_fpga_write(obj, buf.data(), 16, 0);
        EXPECT_EQ(s.card().chassis_flag(), q.sent) << std::hex << q.from;
        EXPECT_EQ(obj->send_seq, std::uint16_t(q.sent + 1)) << std::hex << q.from;
    }
    // and the sequence wraps through 0
    r582_cmd_fpga_write(obj, buf.data(), 16, 0);
    EXPECT_EQ(s.card().chassis_flag(), 0);
    EXPECT_EQ(obj->send_seq, 1);
}

TEST(Window, PassThroughLoadersFillTheirTables) {
    SlotUnderTest s(3);
    std::uint32_t base = s.obj()->fpga_base;
    r582_fpga_set_pidmap(base, 3, 0x101, 0x201, 3, 2);
    // Map entries lie seven to a channel, so channel 3, entry 2 is at 3 * 7 + 2 = 23.
    plat::PassMapEntry e = plat::pass_map_entry(s.fpga(), 3 * 7 + 2);
    EXPECT_EQ(e.src_pid, 0x101);
    EXPECT_EQ(e.dst_pid, 0x201);
    EXPECT_EQ(e.port, 3);
    EXPECT_EQ(e.port2, 3);
    EXPECT_EQ(e.loads, 1);
    // The filter loader takes no channel argument; the 6 written to 0xC0 picks the channel. Entry
    // 1 is then loaded twice, and the later PID and value must be the ones that remain.
    r582_fpga_set_reg(base, 0xC0, 6);
    for (std::uint16_t k = 0; k < 8; ++k) r582_fpga_set_filter(base, 0x1FFF, 0xFFFF, k);
    r582_fpga_set_filter(base, 0x44, 0x12, 1);
    plat::PassFilterEntry f = plat::pass_filter_entry(s.fpga(), 6, 1);
    EXPECT_EQ(f.pid, 0x44);
    EXPECT_EQ(f.value, 0x12);
    EXPECT_EQ(f.loads, 2);
    EXPECT_EQ(plat::pass_filter_entry(s.fpga(), 6, 7).pid, 0x1FFF);
    EXPECT_EQ(plat::mailbox_counters(s.fpga()).chassis_unbracketed, 0u);
}

// The delivery task writes frames while another task of the slot writes a
// register (the console routing, the ES pass-through set-up): every frame
// must reach the card whole.
TEST(Window, TwoTasksWritingAtOnceNeverCutAFrame) {
    SlotUnderTest s(4);
    std::uint32_t base = s.obj()->fpga_base;
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (std::uint16_t v = 0; !done; ++v) r582_fpga_set_reg(base, R582_FPGA_UART_ROUTE, v);
    });
    // A cut frame ends the loops through this variable instead of an ASSERT. Returning early would
    // destroy a thread that has not been joined, which terminates the program.
    bool whole = true;
    for (int round = 0; round < 40 && whole; ++round) {
        std::vector<std::uint8_t> f(4096);
        // The pattern shifts by one each round, so a cell left over from the round before does not
        // match.
        for (std::size_t i = 0; i < f.size(); ++i) f[i] = std::uint8_t(i + round);
        r582_fpga_data_write(base, f.data(), 4096, 0);
        auto cells = to_card(s.fpga());
        for (std::uint32_t k = 0; k < plat::kMbxCells && whole; ++k)
            whole = cells[k] == (f[2 * k] | f[2 * k + 1] << 8);
    }
    done = true;
    other.join();
    EXPECT_TRUE(whole);
    EXPECT_EQ(plat::mailbox_counters(s.fpga()).chassis_unbracketed, 0u);
}

}  // namespace

// The environment has to be registered before RUN_ALL_TESTS so that its set-up comes ahead of the
// first test. googletest owns the object and deletes it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new r582::test::ModuleSlots);
    return RUN_ALL_TESTS();
}
