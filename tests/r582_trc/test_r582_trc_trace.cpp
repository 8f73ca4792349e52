// The card's console on the chassis: the trace task's steps against the
// card FPGA model's UART, its file and rotation, the three shell commands
// and the card information block of the EEPROM.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fpga/mailbox/mailbox_model.h"
#include "r582_trc/r582_fpga.h"
#include "r582_trc/r582_trace.h"
#include "tests/r582_trc/trc_fixture.h"

using namespace r582;
using r582::test::SlotUnderTest;

namespace {

// Feeds characters into the model's card UART, steps the trace context by hand and compares the
// slot's log file, the context and the captured console with what was sent. The shell command
// tests call the commands directly and check the console text, the recorded bus writes and what
// reached the card's input. The card information test plants EEPROM images and looks at the
// object's copy and the printed line. Fixtures count slots from 0 while the shell commands count
// from 1, so SlotUnderTest s(4) goes with command slot 5. Captured console text is emptied before
// a checked call so that the comparison covers that call alone.
std::string host(const std::string& p) { return plat::host_path(p); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Takes the zero-based slot, while the file name counts from one: slot 1 gives
// "..._slot2_log.txt".
std::string trace_path(int slot) {
    return host("/yaffs/root/r582_card_trace_slot" + std::to_string(slot + 1) + "_log.txt");
}

// Sets the saving switch and the UART choice together under the slot's lock. With the default
// choice of 0 nothing is echoed to the console.
void set_saving(SlotUnderTest& s, std::uint32_t on, std::uint32_t uart_sel = 0) {
    R582SetLock lk{std::uint32_t(s.slot())};
    s.block().params.cardSysParam.log_sav_ena = on;
    s.obj()->uart_sel = uart_sel;
}

// Cycles through 26 consecutive characters starting at first. With 'a', 300 characters are eleven
// full alphabets and 14 more, ending in 'n'.
std::string text_of(std::size_t n, char first = 'a') {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += char(first + i % 26);
    return t;
}

// A trace context on a fresh file of the slot.
struct Trace {
    // Both files go before the open because opening continues an existing log, so text left by an
    // earlier run would end up in the comparison. The result is kept in ok since a constructor
    // cannot use ASSERT; the tests check it.
    explicit Trace(int slot) {
        std::filesystem::remove(trace_path(slot));
        std::filesystem::remove(trace_path(slot) + ".old");
        plat::make_dirs(host("/yaffs/root"));
        ok = r582_trace_open(c, slot);
    }
    // Closing here also covers a test that a failed ASSERT leaves early.
    ~Trace() { r582_trace_close(c); }
    // Steps until the card's UART is empty; the waits of those steps.
    std::vector<int> drain() {
        std::vector<int> waits;
        for (;;) {
            // A step returns 0 when it has read a character, so the number of collected waits
            // equals the number of characters. The first non-zero wait comes from an empty poll
            // and is not collected, but with saving on that poll already counts as an idle one.
            int w = r582_trace_step(c);
            if (w) return waits;
            waits.push_back(w);
        }
    }
    r582_trace_ctx c{};
    bool ok = false;
};

TEST(Trace, SilenceWritesTheBufferAfterMoreThanFiveThousandIdlePolls) {
    SlotUnderTest s(1);
    set_saving(s, 1);
    Trace t(1);
    ASSERT_TRUE(t.ok);
    std::string text = text_of(300);
    plat::uart_card_print(s.fpga(), text);

    // Every character is read at once; the first empty poll is idle poll 1.
    EXPECT_EQ(t.drain().size(), 300u);
    // The drain ended with idle poll 1, so these 4,999 steps bring the count to exactly 5,000, the
    // last value that does not write.
    for (int i = 2; i <= 5000; ++i) ASSERT_EQ(r582_trace_step(t.c), 2) << i;
    EXPECT_EQ(read_file(trace_path(1)), "") << "nothing after 5,000 idle polls";
    EXPECT_EQ(r582_trace_step(t.c), 3) << "idle poll 5,001 waits one tick more";
    EXPECT_EQ(read_file(trace_path(1)), text);
    EXPECT_EQ(t.c.len, 0u);

    // The count started again with the write: the next poll is idle poll 1.
    EXPECT_EQ(r582_trace_step(t.c), 2);
    // With nothing buffered the count runs on past the threshold.
    for (int i = 2; i <= 5000; ++i) r582_trace_step(t.c);
    // Idle polls 5,001 and 5,002 with an empty buffer: both wait 3 ticks. A count reset by the
    // first would make the second return 2.
    EXPECT_EQ(r582_trace_step(t.c), 3);
    EXPECT_EQ(r582_trace_step(t.c), 3);
    EXPECT_EQ(read_file(trace_path(1)), text);
    // A character clears it.
    plat::uart_card_print(s.fpga(), "x");
    t.drain();
    // One rather than zero: the character cleared the count, then the empty poll that ended the
    // drain counted again.
    EXPECT_EQ(t.c.idle, 1u);
}

TEST(Trace, SavingOffDropsCharactersAndEchoFollowsTheUartChoice) {
    SlotUnderTest s(1);
    Trace t(1);
    ASSERT_TRUE(t.ok);
    chassis::console_take();
    set_saving(s, 0, 0);
    plat::uart_card_print(s.fpga(), "dropped");
    // With saving off the characters are still read from the UART, all seven of them, and then
    // thrown away.
    EXPECT_EQ(t.drain().size(), 7u);
    EXPECT_EQ(r582_trace_step(t.c), 20) << "saving off: 20 ticks between polls";
    EXPECT_EQ(t.c.len, 0u);
    // Empty polls are not counted while saving is off; two have happened by now.
    EXPECT_EQ(t.c.idle, 0u);
    EXPECT_EQ(chassis::console_take(), "");

    // Choice 2 echoes to the console even with saving off, and the buffer stays empty.
    set_saving(s, 0, 2);
    plat::uart_card_print(s.fpga(), "echo\r\n");
    t.drain();
    EXPECT_EQ(chassis::console_take(), "echo\r\n");
    EXPECT_EQ(t.c.len, 0u);
}

TEST(Trace, FullBufferGoesOutWholeAndFillsAgain) {
    SlotUnderTest s(1);
    set_saving(s, 1);
    Trace t(1);
    ASSERT_TRUE(t.ok);
    std::string all;
    // The UART holds about a thousand characters: fed in pieces.
    while (all.size() < R582_TRACE_BUF_BYTES + 5) {
        // Neighbouring pieces start one letter apart, so a lost, repeated or swapped piece shows
        // in the comparison. The resize trims the last piece to make the total exactly five
        // characters more than the buffer.
        std::string piece = text_of(1000, char('a' + all.size() / 1000 % 26));
        piece.resize(std::min<std::size_t>(piece.size(), R582_TRACE_BUF_BYTES + 5 - all.size()));
        plat::uart_card_print(s.fpga(), piece);
        ASSERT_EQ(t.drain().size(), piece.size());
        all += piece;
    }
    // Each drain adds a single idle poll and the next character clears it, so the silence rule
    // cannot have caused this write; the full buffer did. The five characters beyond it wait in
    // the buffer.
    EXPECT_EQ(read_file(trace_path(1)), all.substr(0, R582_TRACE_BUF_BYTES));
    EXPECT_EQ(t.c.len, 5u);
    EXPECT_EQ(std::memcmp(t.c.buf, all.data() + R582_TRACE_BUF_BYTES, 5), 0);
    EXPECT_EQ(plat::mailbox_counters(s.fpga()).uart_overruns, 0u);
}

TEST(Trace, FileRotatesAtItsCapKeepingOneOlderFile) {
    SlotUnderTest s(2);
    // Pieces of 300 against a cap of 1000: three make 900 and fit, a fourth would make 1,200. The
    // file is therefore moved to ".old" before that write, and the piece goes whole into the new
    // file.
    r582_set_trace_cap(1000);
    {
        Trace t(2);
        ASSERT_TRUE(t.ok);
        auto put = [&](char ch) {
            std::string piece(300, ch);
            r582_trace_write(t.c, reinterpret_cast<const std::uint8_t*>(piece.data()), 300);
        };
        for (char ch : {'a', 'b', 'c'}) put(ch);
        EXPECT_EQ(read_file(trace_path(2)).size(), 900u);
        EXPECT_FALSE(std::filesystem::exists(trace_path(2) + ".old"));
        put('d');
        EXPECT_EQ(read_file(trace_path(2)), std::string(300, 'd'));
        EXPECT_EQ(read_file(trace_path(2) + ".old"), std::string(300, 'a') + std::string(300, 'b') + std::string(300, 'c'));
        // 'e' and 'f' bring the file that starts with 'd' to 900 bytes, then 'g' rotates again and
        // the 'a' to 'c' file is replaced.
        for (char ch : {'e', 'f', 'g'}) put(ch);
        EXPECT_EQ(read_file(trace_path(2)), std::string(300, 'g'));
        EXPECT_EQ(read_file(trace_path(2) + ".old"), std::string(300, 'd') + std::string(300, 'e') + std::string(300, 'f'))
            << "only the newest older file is kept";
    }
    // A file already past the cap when the task starts gives way at the
    // first write; one that is not is appended to.
    {
        // The temporary stream closes at the end of this statement, so all 1,200 bytes are in the
        // file before it is opened below.
        std::ofstream(trace_path(2), std::ios::binary) << std::string(1200, 'z');
        r582_trace_ctx c;
        ASSERT_TRUE(r582_trace_open(c, 2));
        // Opening takes over the size already on disk; without it the first write would see 3
        // bytes instead of 1,203 and not rotate.
        EXPECT_EQ(c.file_bytes, 1200u);
        r582_trace_write(c, reinterpret_cast<const std::uint8_t*>("new"), 3);
        r582_trace_close(c);
        EXPECT_EQ(read_file(trace_path(2)), "new");
        EXPECT_EQ(read_file(trace_path(2) + ".old"), std::string(1200, 'z'));
        ASSERT_TRUE(r582_trace_open(c, 2));
        r582_trace_write(c, reinterpret_cast<const std::uint8_t*>("er"), 2);
        r582_trace_close(c);
        EXPECT_EQ(read_file(trace_path(2)), "newer");
    }
    r582_set_trace_cap(0);
}

TEST(Trace, TaskEndsWhenItsFileCannotBeOpened) {
    SlotUnderTest s(3);
    std::filesystem::remove(trace_path(3));
    // A folder at the path makes the open fail whatever rights the test runs with. The task runs
    // on the test's own thread, so it has to return by itself.
    std::filesystem::create_directories(trace_path(3));  // a folder where the file should be
    chassis::console_take();
    r582UartPrint(3);
    EXPECT_EQ(chassis::console_take(), "R582 card 4 trace log failed!!!!!\n");
    std::filesystem::remove(trace_path(3));
}

// ---- shell commands -----------------------------------------------------------

struct WindowWrites {
    // Records the slot's register writes in bus order and leaves out the two unlock registers, so
    // the tests can list just the writes that matter. The observer holds this object's address,
    // hence the destructor unhooks it.
    explicit WindowWrites(int slot) {
        chassis::set_bus_observer([this, slot](int sl, std::uint32_t off, std::uint16_t v, bool write) {
            if (sl == slot && write && off != R582_FPGA_UNLOCK_A && off != R582_FPGA_UNLOCK_B) {
                std::lock_guard lk(mu);
                seen.push_back({off, v});
            }
        });
    }
    ~WindowWrites() { chassis::set_bus_observer(nullptr); }
    std::vector<std::pair<std::uint32_t, std::uint16_t>> take() {
        std::lock_guard lk(mu);
        // Hands the list over and leaves it empty, so the next call returns later writes alone.
        return std::exchange(seen, {});
    }
    std::mutex mu;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> seen;
};

TEST(Shell, SlotOutsideOneToSixIsRefusedAndTouchesNothing) {
    SlotUnderTest s(0);
    WindowWrites w(0);
    // 0 and 7 lie right outside the range on either side; -1 stands for negative numbers.
    for (int bad : {0, 7, -1}) {
        chassis::console_take();
        SlotPrintSet(bad, 1);
        SlotPrintSetCmd(bad, "ls");
        SlotBackupSet(bad, 1);
        EXPECT_EQ(chassis::console_take(), "Please Write Right SlotNo(1~6)\n"
                                           "Please Write Right SlotNo(1~6)\n"
                                           "Please Write Right SlotNo(1~6)\n")
            << bad;
    }
    EXPECT_TRUE(w.take().empty());
    EXPECT_EQ(plat::uart_card_take_input(s.fpga()), "");
}

TEST(Shell, SlotPrintSetRoutesTheUartWithTheLogSwitch) {
    SlotUnderTest s(4);
    WindowWrites w(4);
    set_saving(s, 1);
    chassis::console_take();
    SlotPrintSet(5, 0x10);
    using W = std::vector<std::pair<std::uint32_t, std::uint16_t>>;
    // The route is first set to 0, then to the new choice. Saving is on, so 0x10 goes out as 0x11,
    // which the console prints as decimal 17, while uart_sel keeps the plain 0x10. With saving
    // off, 2 goes out unchanged.
    EXPECT_EQ(w.take(), (W{{R582_FPGA_UART_ROUTE, 0}, {R582_FPGA_UART_ROUTE, 0x11}}));
    EXPECT_EQ(chassis::console_take(), "choose Uart10, value :17\n");
    EXPECT_EQ(s.obj()->uart_sel, 0x10u);
    EXPECT_EQ(plat::mailbox_counters(s.fpga()).chassis_unbracketed, 0u);

    set_saving(s, 0, 0x10);
    SlotPrintSet(5, 2);
    EXPECT_EQ(w.take(), (W{{R582_FPGA_UART_ROUTE, 0}, {R582_FPGA_UART_ROUTE, 2}}));
    EXPECT_EQ(s.obj()->uart_sel, 2u);
}

TEST(Shell, SlotPrintSetCmdTypesALineOnlyWhenTheCardConsoleTakesIt) {
    SlotUnderTest s(2);
    chassis::console_take();
    SlotPrintSetCmd(3, "cat /proc/version");
    // The command adds the newline itself.
    EXPECT_EQ(plat::uart_card_take_input(s.fpga()), "cat /proc/version\n");
    EXPECT_EQ(chassis::console_take(), "PortPrintSetString= cat /proc/version\nR582 UART writ ena =1\n");
    EXPECT_EQ(plat::mailbox_counters(s.fpga()).chassis_unbracketed, 0u) << "the transmit register takes no bracket";

    // Only 1 lets the line through: 0 and any other value mean busy.
    for (std::uint16_t ena : {0, 2}) {
        plat::set_uart_write_enable(s.fpga(), ena);
        SlotPrintSetCmd(3, "ls");
        EXPECT_EQ(plat::uart_card_take_input(s.fpga()), "") << ena;
        std::string n = std::to_string(ena);
        EXPECT_EQ(chassis::console_take(),
                  "PortPrintSetString= ls\nR582 UART writ ena =" + n + "\nwena=" + n + ",fpga busy;not support write\n");
    }
}

TEST(Shell, SlotBackupSetStoresTheSwitchAndSavesTheFile) {
    SlotUnderTest s(5);
    chassis::console_take();
    SlotBackupSet(6, 1);
    EXPECT_EQ(s.block().params.cardSysParam.reserve0[0], 1u);
    EXPECT_EQ(chassis::console_take(), "Slot6 bb_backup_on 0 selc 1\n");
    auto back = std::make_unique<R582CardParamT>();
    // The defaults put 0 into the separate block first, so the 1 found after loading can have come
    // only from the saved file.
    R582XmlLoadDefaultParam(5, back.get());
    ASSERT_EQ(back->params.cardSysParam.reserve0[0], 0u);
    xmlLoadCardPara(5, back.get());
    EXPECT_EQ(back->params.cardSysParam.reserve0[0], 1u) << "saved";

    chassis::console_take();
    SlotBackupSet(6, 0);
    EXPECT_EQ(chassis::console_take(), "Slot6 bb_backup_on 1 selc 0\n");
    EXPECT_EQ(s.block().params.cardSysParam.reserve0[0], 0u);
}

TEST(Shell, ASlotWithoutCardObjectIsToldAndLeftAlone) {
    SlotUnderTest s(5);
    WindowWrites w(5);
    // Takes the object out of the table for the three calls. It is put back before the checks,
    // which still use the slot.
    R582CardObj* obj = r582_g_obj[5].exchange(nullptr);
    chassis::console_take();
    SlotPrintSet(6, 1);
    SlotPrintSetCmd(6, "ls");
    SlotBackupSet(6, 1);
    r582_g_obj[5] = obj;
    EXPECT_EQ(chassis::console_take(), "Slot6 Not Card or Card Type Error\n"
                                       "Slot6 Not Card or Card Type Error\n"
                                       "Slot6 Not Card or Card Type Error\n");
    EXPECT_TRUE(w.take().empty());
    EXPECT_EQ(plat::uart_card_take_input(s.fpga()), "");
    EXPECT_EQ(s.block().params.cardSysParam.reserve0[0], 0u);
}

// ---- card information ------------------------------------------------------------

struct InfoCase {
    const char* name;
    bool read_ok;
    std::uint16_t magic;
    bool texts;
    // Zero also marks contents that must be refused, and selects which checks run at the end of
    // the loop.
    std::uint16_t type;  // expected
    const char* console;
};

TEST(CardInfo, GoodBlankAndCorruptContents) {
    SlotUnderTest s(1);
    // Texts fill their fields to the last byte, without an end.
    auto field = [](char ch, std::size_t n) { return std::string(n, ch); };
    // The printed order differs from the stored one: the EEPROM holds A, B, C, D, E at 4, 36, 68,
    // 100 and 132. As no field has a terminator, reading one as a plain C string would run on into
    // the next.
    std::string good = "card type: 7, " + field('D', 32) + ", " + field('C', 32) + ", " + field('A', 32) + ", " +
                       field('B', 32) + ", " + field('E', 16) + "\r\n";
    const InfoCase cases[] = {
        {"good", true, 0xA0A0, true, 7, good.c_str()},
        {"blank", true, 0x0000, false, 0, ""},
        {"corrupt magic", true, 0xA0A1, true, 0, ""},
        {"read fails", false, 0xA0A0, true, 0, ""},
    };
    for (const InfoCase& c : cases) {
        std::uint8_t img[148] = {};
        // The magic is stored low byte first, so 0xA0A1 becomes A1, A0.
        img[0] = std::uint8_t(c.magic);
        img[1] = std::uint8_t(c.magic >> 8);
        img[2] = 7;
        if (c.texts) {
            std::memset(img + 4, 'A', 32);
            std::memset(img + 36, 'B', 32);
            std::memset(img + 68, 'C', 32);
            std::memset(img + 100, 'D', 32);
            std::memset(img + 132, 'E', 16);
        }
        chassis::set_eeprom(1, img);
        // Forces the result of the EEPROM read; it is set back to 0 right after the call so that
        // later reads succeed.
        chassis::set_result("eeprom_rd_nbytes", c.read_ok ? 0 : -1);
        // The filler makes sure that a zero type or a "?" found afterwards was written by the call
        // and not left from the previous case.
        std::memset(s.obj()->card_info, 0x55, sizeof s.obj()->card_info);
        chassis::console_take();
        r582_get_cfg_info(s.obj(), 1);
        chassis::set_result("eeprom_rd_nbytes", 0);
        const std::uint8_t* ci = s.obj()->card_info;
        EXPECT_EQ(chassis::console_take(), c.console) << c.name;
        EXPECT_EQ(ci[2] | ci[3] << 8, c.type) << c.name;
        if (c.type) {
            EXPECT_EQ(std::memcmp(ci, img, sizeof img), 0) << c.name;
        } else {
            // Two of the refused images carry full texts, so "?" here shows that these were not
            // passed on.
            for (int at : {4, 36, 68, 100}) EXPECT_STREQ(reinterpret_cast<const char*>(ci + at), "?") << c.name;
        }
    }
}

}  // namespace

// The environment has to be registered before RUN_ALL_TESTS, which runs its set-up ahead of the
// first test. GoogleTest owns the object and deletes it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new r582::test::ModuleSlots);
    return RUN_ALL_TESTS();
}
