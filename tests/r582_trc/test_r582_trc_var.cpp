// The variable layer: calling convention, the common set path with its
// limits, guards and marks, the rows the delivery road needs, texts, the
// SNMP remaps, and sets, gets and delivery sharing one slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fpga/mailbox/mailbox_model.h"
#include "r582_trc/r582_fpga.h"
#include "r582_trc/r582_pending.h"
#include "r582_trc/r582_var.h"
#include "tests/r582_trc/trc_fixture.h"

using namespace r582;
using r582::test::SlotUnderTest;
using r582::test::Marks;
using r582::plat::CardRx;

namespace {

Marks marks(SlotUnderTest& s) { return {s.param_modified(), s.port_modified(), s.resend_all()}; }
void clear_marks(SlotUnderTest& s) {
    R582SetLock lk{std::uint32_t(s.slot())};
    s.obj()->param_modified = s.obj()->port_modified = 0;
    s.obj()->resend_all = 0;
    for (auto& r : s.obj()->psi_search_req) r = 0;
}

const Marks kNone{0, 0, 0};
Marks port_mark(int p) { return {0xE7F, 1u << p, 1}; }
const Marks kCard{0xFF0E7F, 0xFFFFFF, 0};

using Field = std::uint32_t (*)(const R582CardParamT&);
template <int P> std::uint32_t rate(const R582CardParamT& b) { return b.params.port_param[P].VidParams.vidEncBitRate; }
template <int P> std::uint32_t gop(const R582CardParamT& b) { return b.params.port_param[P].VidParams.vidEncGopLen; }
template <int P, int T> std::uint32_t abr(const R582CardParamT& b) { return b.params.port_param[P].AudParams[T].audEncBR; }
std::uint32_t reset_manner(const R582CardParamT& b) { return b.params.cardSysParam.card_reset_manner; }
template <int G> std::uint32_t smx_max(const R582CardParamT& b) { return b.params.cardSysParam.statmuxMaxBitrate[G]; }

TEST(Vars, PlainSetsClampStoreAndMark) {
    struct Case {
        const char* what;
        std::function<void(R582CardParamT&, R582CardObj&)> before;  // may be null
        std::uint32_t port, index, id, value;
        Field field;
        std::uint32_t stored;
        Marks marks;
        bool psi;
    };
    auto mpeg2_sd = [](R582CardParamT& b, R582CardObj& o) {
        b.params.port_param[2].VidParams.vidEncoderType = 1;
        o.port_work_type[2] = 1;
    };
    const Case cases[] = {
        {"video bit rate", nullptr, 3, 0, 1816, 4000000, rate<3>, 4000000, port_mark(3), false},
        {"the stored value marks nothing", nullptr, 3, 0, 1816, 2000000, rate<3>, 2000000, kNone, false},
        {"H.264 HD floor", nullptr, 3, 0, 1816, 100000, rate<3>, 500000, port_mark(3), false},
        {"H.264 HD ceiling", nullptr, 3, 0, 1816, 20000000, rate<3>, 15000000, port_mark(3), false},
        {"MPEG-2 SD ceiling", mpeg2_sd, 2, 0, 1816, 20000000, rate<2>, 7000000, port_mark(2), false},
        {"MPEG-2 SD floor after 300000", mpeg2_sd, 2, 0, 1816, 100000, rate<2>, 600000, port_mark(2), false},
        {"GOP 0 keeps a stored 40", [](R582CardParamT& b, R582CardObj&) { b.params.port_param[7].VidParams.vidEncGopLen = 40; },
         7, 0, 1819, 0, gop<7>, 40, kNone, false},
        {"GOP 0 over a stored 0 gives 12", [](R582CardParamT& b, R582CardObj&) { b.params.port_param[7].VidParams.vidEncGopLen = 0; },
         7, 0, 1819, 0, gop<7>, 12, port_mark(7), false},
        {"audio rate of a transcoding track 0", nullptr, 1, 0, 1860, 9, abr<1, 0>, 9, port_mark(1), true},
        {"audio rate out of range", nullptr, 1, 0, 1860, 14, abr<1, 0>, 7, kNone, false},
        {"audio rate of a track that does not transcode", nullptr, 1, 0, 1861, 9, abr<1, 1>, 7, kNone, false},
        {"audio rate of track 1 when it transcodes",
         [](R582CardParamT& b, R582CardObj&) { b.params.port_param[1].AudParams[1].audEncOnoff = 3; }, 1, 0, 1861, 9,
         abr<1, 1>, 9, port_mark(1), false},
        {"a card word ignores the port", nullptr, 17, 0, 1907, 1, reset_manner, 1, kCard, false},
        {"an SNMP group set with port 253", nullptr, 253, 1, 2133, 3000000, smx_max<1>, 3000000, kCard, false},
        {"group out of range", nullptr, 0, 3, 2133, 3000000, smx_max<2>, 5000000, kNone, false},
        {"port 24 is no port", nullptr, 24, 0, 1816, 4000000, rate<23>, 2000000, kNone, false},
    };
    SlotUnderTest s(0);
    for (const Case& c : cases) {
        R582XmlLoadDefaultParam(0, s.obj()->card_block);
        s.obj()->port_work_type[2] = 2;
        clear_marks(s);
        if (c.before) c.before(s.block(), *s.obj());
        EXPECT_EQ(R582_SetVar(0, c.port, c.index, c.id, c.value), 0) << c.what;
        EXPECT_EQ(c.field(s.block()), c.stored) << c.what;
        EXPECT_EQ(marks(s), c.marks) << c.what;
        bool psi = c.port < 24 && s.obj()->psi_search_req[c.port];
        EXPECT_EQ(psi, c.psi) << c.what;
        if (c.port < 24 && c.id != 2133) {
            EXPECT_EQ(R582_GetVar(0, c.port, c.index, c.id, nullptr), c.stored) << c.what;
        }
    }
}

TEST(Vars, CallingConvention) {
    SlotUnderTest s(1);
    // unknown ids: -2 and no value
    EXPECT_EQ(R582_SetVar(1, 0, 0, 1539, 5), R582_VAR_UNKNOWN);
    EXPECT_EQ(R582_GetVar(1, 0, 0, 1539, nullptr), R582_VAR_NONE);
    EXPECT_EQ(R582_SetVar(1, 0, 0, 99999, 5), R582_VAR_UNKNOWN);
    // read-only ids take no set, set-only ids give no value
    EXPECT_EQ(R582_SetVar(1, 0, 0, 20, 5), R582_VAR_UNKNOWN);
    EXPECT_EQ(R582_GetVar(1, 0, 0, 1803, nullptr), R582_VAR_NONE);
    // slots: only the low byte counts; no card is 0 / -1
    EXPECT_EQ(R582_GetVar(6, 0, 0, 359, nullptr), 0u);
    EXPECT_EQ(R582_SetVar(6, 0, 0, 1907, 1), -1);
    EXPECT_EQ(R582_GetVar(0x101, 0, 0, 359, nullptr), 1u);
    EXPECT_EQ(R582_GetVar(1, 0, 0, 1816, nullptr), 2000000u);
    EXPECT_EQ(R582_GetVar(1, 24, 0, 1816, nullptr), R582_VAR_NONE);
    EXPECT_EQ(R582_GetVar(1, 0xFFFFFFFF, 0, 1907, nullptr), 0u) << "card words ignore the port";
    EXPECT_TRUE(r582::var::table_ok());
}

TEST(Vars, VersionTexts) {
    SlotUnderTest s(2);
    struct Case {
        std::uint32_t word;
        const char* text;
    };
    for (Case c : {Case{0x00030005, "V3.0.4.5RC2"}, Case{0x00000005, "V3.0.4.5"}, Case{0x00180005, "V3.0.4.5"},
                   Case{0x00190007, "V3.0.4.7RC0"}}) {
        s.block().params.SysStat.softVersion = c.word;
        s.block().params.SysStat.firmwareVersion = c.word;
        EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(2, 0, 0, 20, nullptr)), c.text) << std::hex << c.word;
        EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(2, 0, 0, 0x10015, nullptr)), c.text);
    }
    EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(2, 0, 0, 19, nullptr)), "V3.0.4.16");
    // FPGA: the number from the report, the RC from the window's register 0
    s.block().params.SysStat.fpgaVersion = 0x00070009;
    EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(2, 0, 0, 21, nullptr)), "V3.0.4.9");
    r582_fpga_set_reg(s.obj()->fpga_base, 0x00, 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(2, 0, 0, 21, nullptr)), "V3.0.4.9RC4");
    std::memcpy(s.obj()->card_info + 4, "R582-TRC-BOARD-WITH-A-LONG-NAME-OF-32", 32);
    EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(2, 0, 0, 17, nullptr)), "R582-TRC-BOARD-WITH-A-LONG-NAME");
    // The last field of the card information may fill its 16 bytes: the
    // text ends there, not in the block address that follows it in the card
    // object (one of two neighbouring blocks has a low byte that is not 0).
    std::memcpy(s.obj()->card_info + 132, "SERIAL0123456789", 16);
    {
        std::vector<R582CardParamT> blocks(2);
        R582CardParamT* odd = (reinterpret_cast<std::uintptr_t>(&blocks[0]) & 0xFF) ? &blocks[0] : &blocks[1];
        R582SetLock lk{2};
        R582CardParamT* own = std::exchange(s.obj()->card_block, odd);
        std::string text = reinterpret_cast<const char*>(R582_GetVar(2, 0, 0, 22, nullptr));
        s.obj()->card_block = own;
        EXPECT_EQ(text, "SERIAL0123456789");
    }
    s.block().params.SysStat.temperature0 = -3;
    EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(2, 0, 0, 1800, nullptr)), "-3");

    // Each task has its own texts: another task's get leaves mine alone.
    s.block().params.SysStat.softVersion = 0x00000001;
    const char* mine = reinterpret_cast<const char*>(R582_GetVar(2, 0, 0, 20, nullptr));
    std::thread([&] {
        SlotUnderTest other(3);
        other.block().params.SysStat.softVersion = 0x00000002;
        EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(3, 0, 0, 20, nullptr)), "V3.0.4.2");
    }).join();
    EXPECT_STREQ(mine, "V3.0.4.1");
}

TEST(Vars, CardCommandsAndTheConsoleRouting) {
    SlotUnderTest s(3);
    clear_marks(s);
    EXPECT_EQ(R582_SetVar(3, 0, 0, 1911, 2), 0);
    EXPECT_EQ(s.obj()->shell_cmd, std::uint32_t(R582_SHELL_RELOAD_FIRMWARE));
    EXPECT_EQ(s.obj()->shell_arg, 7u);
    EXPECT_EQ(marks(s), (Marks{R582_MOD_SHELL, 0, 0}));
    clear_marks(s);
    EXPECT_EQ(R582_SetVar(3, 0, 0, 1911, 9), 0);
    EXPECT_EQ(marks(s), kNone);
    EXPECT_EQ(R582_SetVar(3, 0, 0, 1797, 3), 0);
    EXPECT_EQ(s.obj()->update_file_type, 3u);
    EXPECT_EQ(marks(s), (Marks{R582_MOD_UPDATE, 0, 0}));
    clear_marks(s);
    EXPECT_EQ(R582_SetVar(3, 0, 0, 1804, 1), 0);
    EXPECT_EQ(marks(s), (Marks{R582_MOD_SYS, 0, 1}));

    // The log switch rewrites the routing word of the card's UART.
    clear_marks(s);
    s.obj()->uart_sel = 0x10;
    EXPECT_EQ(R582_SetVar(3, 0, 0, 2152, 1), 0);
    EXPECT_EQ(s.block().params.cardSysParam.log_sav_ena, 1u);
    EXPECT_EQ(r582_fpga_read_reg(s.obj()->fpga_base, R582_FPGA_UART_ROUTE), 0x11);
    EXPECT_NE(chassis::console_text().find("r582 Uart set value11\n"), std::string::npos);
    EXPECT_EQ(marks(s), (Marks{0, 0, 1}));
    EXPECT_EQ(plat::mailbox_counters(s.fpga()).chassis_unbracketed, 0u);
}

TEST(Vars, SnmpRemapsReachTheLayer) {
    SlotUnderTest s(5);
    const std::uint32_t port5[] = {6, 6, 0};  // slot 6, port 6 (1-based)
    EXPECT_EQ(r582SetVarRemap(port5, 1816, 3300000), 0);
    EXPECT_EQ(s.block().params.port_param[5].VidParams.vidEncBitRate, 3300000u);
    EXPECT_EQ(r582GetVarRemap(port5, 1816, 0), 3300000u);
    // groups: the second key names the group, the port is 254
    const std::uint32_t group2[] = {6, 2, 0};
    EXPECT_EQ(r582SetVarRemap(group2, 2134, 900000), 0);
    EXPECT_EQ(s.block().params.cardSysParam.statmuxMinBitrate[1], 900000u);
    EXPECT_EQ(r582GetVarRemap(group2, 2134, 0), 900000u);
    // renditions: the third key names the rendition
    s.block().params.port_param[4].MultiScreenParams.bitrate[2] = 1234567;
    const std::uint32_t rendition3[] = {6, 5, 3};
    EXPECT_EQ(r582GetVarRemap(rendition3, 2116, 0), 1234567u);
    // logos: seven ids a logo; the logo number becomes the index
    EXPECT_EQ(r582SetVarRemap(port5, 1924 + 2 * 7, 1), 0);
    EXPECT_EQ(s.block().params.port_param[5].LogoParams.logoType[2], 1u);
    EXPECT_EQ(r582GetVarRemap(port5, 1924 + 2 * 7, 0), 1u);
    // a second key above 24 reads port 1 on a get
    const std::uint32_t far[] = {6, 40, 0};
    EXPECT_EQ(r582GetVarRemap(far, 1816, 0), 2000000u);
    // the weight: tenths inside, whole units over SNMP; the agent passes no
    // text buffer to an id that writes one
    EXPECT_EQ(r582SetVarRemap(port5, 2141, 3), 0);
    EXPECT_EQ(s.block().params.port_param[5].StatmuxParams.statmuxWeight, 30u);
    EXPECT_EQ(r582GetVarRemap(port5, 2141, 0), 3u);
    char text[512] = {};
    EXPECT_EQ(R582_GetVar(5, 5, 0, 2141, text), 30u);
    EXPECT_STREQ(text, "3.0");
    const std::uint32_t bad[] = {7, 1, 1};
    EXPECT_EQ(r582SetVarRemap(bad, 1816, 1), -1);
    EXPECT_EQ(r582GetVarRemap(bad, 1816, 0), R582_VAR_NONE);
    EXPECT_NE(chassis::console_text().find("slotNo7, r582 card snmp set error!\r\n"), std::string::npos);
}

// Sets from several tasks, gets and the delivery task on one slot: every
// access to the block and the masks is under the slot's lock, so this runs
// clean under the thread sanitizer and no mark is lost.
TEST(Vars, SetsGetsAndDeliveryShareTheSlot) {
    SlotUnderTest s(0);
    s.card().set_poll_ms(20);
    s.card().set_idle_report_polls(50);  // as often as the card application reports
    s.card().start();
    s.start_task();
    std::atomic<bool> stop{false};
    std::vector<std::thread> t;
    for (int w = 0; w < 2; ++w)
        t.emplace_back([&, w] {
            for (std::uint32_t i = 0; !stop; ++i) R582_SetVar(0, std::uint32_t(w * 7), 0, 1816, 1000000 + i % 500 * 1000);
        });
    t.emplace_back([&] {
        char text[512];
        while (!stop) {
            R582_GetVar(0, 7, 0, 1816, text);
            R582_GetVar(0, 0, 0, 20, text);
        }
    });
    plat::sleep_ms(20000);
    stop = true;
    for (auto& th : t) th.join();
    std::uint32_t last = s.block().params.port_param[7].VidParams.vidEncBitRate;
    ASSERT_TRUE(r582::test::eventually([&] { return s.idle(); }, r582::test::kLongWait));
    // the last value set went to the card
    ASSERT_TRUE(r582::test::eventually([&] {
        for (const auto& f : s.sent()) {
            if (f.type() != R582_SET_CMD || f.index() != 7 || f.bytes.size() != 1932) continue;
            r582_port_param_t pc{};
            r582_decode(f.bytes, kChassisOrder, pc);
            if (pc.VidParams.vidEncBitRate == last) return true;
        }
        return false;
    }, r582::test::kLongWait));
}

// Sets made before one send step, the slot's lock held across them as a
// step takes the marks under it: two ports of the slot, then a card-wide
// set and a port's. The marks keep every one, and the card reads each
// container they marked with the value set.
TEST(Vars, SetsBeforeOneSendStepKeepEveryMark) {
    SlotUnderTest s(0);
    s.card().set_poll_ms(20);
    s.card().set_first_answer_hold([&s] { return s.card_frames_read() > 0; });
    s.card().set_idle_report_polls(0);
    s.card().start();
    s.start_task();
    const auto sent_all = [&](int answers) {
        return r582::test::eventually([&] {
            return s.card().answers_sent() >= answers && s.idle() && r582_link_state(s.obj()) == 0;
        }, r582::test::kLongWait);
    };
    // The handshake and the card's start notice each send everything: the
    // second send step over, not only begun.
    ASSERT_TRUE(sent_all(50));
    const auto gop_read = [&](std::uint32_t port) -> std::int64_t {
        for (const CardRx& rx : s.card().received()) {
            if (rx.type() != R582_SET_CMD || rx.index() != port || rx.frame.size() != 1932) continue;
            r582_port_param_t pc{};
            r582_decode(rx.frame, kCardOrder, pc);
            return pc.VidParams.vidEncGopLen;
        }
        return -1;
    };

    s.card().clear_received();
    int answers = s.card().answers_sent();
    {
        R582SetLock lk{0};
        ASSERT_EQ(R582_SetVar(0, 3, 0, 1819, 40), 0);
        ASSERT_EQ(R582_SetVar(0, 9, 0, 1819, 41), 0);
        EXPECT_EQ(s.obj()->port_modified, 1u << 3 | 1u << 9);
    }
    EXPECT_TRUE(sent_all(answers + 3));  // the card block and the two ports
    EXPECT_EQ(gop_read(3), 40);
    EXPECT_EQ(gop_read(9), 41);

    ASSERT_TRUE(r582::test::eventually([&] { return s.idle(); }, r582::test::kLongWait));
    s.card().clear_received();
    answers = s.card().answers_sent();
    {
        R582SetLock lk{0};
        ASSERT_EQ(R582_SetVar(0, 0, 0, 1909, 1), 0);
        ASSERT_EQ(R582_SetVar(0, 5, 0, 1819, 42), 0);
        EXPECT_EQ(s.obj()->port_modified, std::uint32_t(R582_ALL_PORTS));
    }
    ASSERT_TRUE(sent_all(answers + 25));
    std::vector<std::uint32_t> ports;
    bool card_block = false;
    for (const CardRx& rx : s.card().received()) {
        if (rx.type() != R582_SET_CMD) continue;
        if (rx.frame.size() == 232) {
            r582_sys_container_t sc{};
            r582_decode(rx.frame, kCardOrder, sc);
            card_block = card_block || sc.cardSysParam.input_error_process == 1;
        } else {
            ports.push_back(rx.index());
        }
    }
    EXPECT_TRUE(card_block) << "the card-wide set";
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    EXPECT_EQ(ports.size(), 24u) << "every port's container";
    EXPECT_EQ(gop_read(5), 42);
    EXPECT_EQ(gop_read(3), 40);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new r582::test::ModuleSlots);
    return RUN_ALL_TESTS();
}
