// The chip module on the simulated chips, booted for real: bring-up order,
// the channel flag and mode, restarts by level, the leave sequence, failed
// bring-ups, and the whole card with a firmware reload.
#include <gtest/gtest.h>

#include <filesystem>

#include "app_r582/d7/ioctl/vemo_d7_state.h"
#include "channel_card.h"

using namespace cardtest;

namespace {

struct FlagCase {
    std::int32_t configA, usedA, configB, usedB;
    std::uint32_t flag, mode;
};

TEST(SysconfigFlags, ChannelFlagModeWordAndSysCodes) {
    const FlagCase cases[] = {
        {7, 0x5, 7, 0x3, 0x35, 0x000},   // four channels per group
        {16, 0xF, 8, 0x1, 0x11, 0x001},  // A in multi-screen mode: only its first channel
        {38, 0xF, 7, 0xF, 0xF1, 0x001},  // 38 counts as multi-screen
        {8, 0x0, 24, 0x2, 0x00, 0x100},  // a group's first channel unused
        {14, 0xF, 17, 0xF, 0x11, 0x100},
    };
    for (const FlagCase& c : cases) {
        sysconfig_params p{};
        p.configA = c.configA;
        p.configAused = c.usedA;
        p.configB = c.configB;
        p.configBused = c.usedB;
        EXPECT_EQ(sysconfig_channel_flag(p), c.flag) << c.configA << "/" << c.configB;
        EXPECT_EQ(sysconfig_mode_word(p), c.mode) << c.configA << "/" << c.configB;
    }
    EXPECT_EQ(sysconfig_sys_code(38), 8);
    EXPECT_EQ(sysconfig_sys_code(16), 16);
    EXPECT_EQ(sysconfig_sys_code(7), 7);
}

class Sysconfig : public ChannelCard {
protected:
    // Boots and host-interface waits are timed in virtual time: a slower
    // pace keeps them clear of a loaded host.
    double scale() override { return 20; }
    void SetUp() override {
        ChannelCard::SetUp();
        ASSERT_NO_FATAL_FAILURE(install_boot_files());
    }
    SimFirmware& fw(int chip) { return chips->firmware(chip); }
    void configure(int k, std::int32_t a, std::int32_t used_a, std::int32_t b,
                   std::int32_t used_b) {
        set("sysconfig%d", k, SYSCONFIG_A_USED, used_a, false);
        set("sysconfig%d", k, SYSCONFIG_B_USED, used_b, false);
        set("sysconfig%d", k, SYSCONFIG_CONFIGA, a, false);
        set("sysconfig%d", k, SYSCONFIG_CONFIGB, b);
    }
    // ctl of the channel modules of a chip's eight ports, bit per port.
    std::uint32_t channel_ctl(int first) {
        std::uint32_t m = 0;
        for (int p = 0; p < 8; ++p)
            if (d7p(first + p, D7CTRL_CTRL) == 1) m |= 1u << p;
        return m;
    }
    std::vector<std::string> texts_from(int chip, std::size_t from) {
        auto t = texts(chip);
        return {t.begin() + std::ptrdiff_t(std::min(from, t.size())), t.end()};
    }
    bool chip_open(int chip) { return vemo_d7_dx_handle(chip) != nullptr; }
    std::int32_t sysp(int k, int id) { return get("sysconfig%d", k, id); }
};

TEST_F(Sysconfig, BringUpChannelsAndRestartsByLevel) {
    const int k = 0, chip = 1;  // sysconfig0 serves ports 0-7 on chip 1
    configure(k, 7, 0x5, 7, 0x3);
    start_chip_thread(k);
    Lines lines;
    set("sysconfig%d", k, SYSCONFIG_FIRMWARE_RELOAD, 1, false);
    set("sysconfig%d", k, SYSCONFIG_CTRL, 1);
    ASSERT_TRUE(eventually([&] { return sysp(k, SYSCONFIG_D7_CONFIG_FLAG) == 0x35; }));
    EXPECT_TRUE(lines.has("Config: 1 ")) << "the chip check ran";
    EXPECT_EQ(steer->resets[chip], 1);
    EXPECT_EQ(sysp(k, SYSCONFIG_FIRMWARE_RELOAD), 0);
    EXPECT_EQ(sysp(k, SYSCONFIG_ERR_TYPE), 0);
    EXPECT_EQ(sysp(k, SYSCONFIG_D7_MODULE_VER), 12);
    EXPECT_TRUE(fw(chip).booted());
    // The host interface's open enables interrupts in SYS first.
    const std::vector<std::string> bring_up = {"SYS[0]",       "SYS[0]",       "TMX[0]",
                                               "CNL[0] cmd 5", "CNL[0] cmd 2", "SYS[0]"};
    EXPECT_EQ(texts(chip), bring_up);
    EXPECT_EQ(log(chip)[0].changes.size(), 1u);
    EXPECT_EQ(log(chip)[0].changes.at(0).offset, cw_sys::c_u32InterruptEnable);
    EXPECT_EQ(fw(chip).field(kSYS, 0, cw_sys::c_u32SystemConfigA), 7u);
    EXPECT_EQ(fw(chip).field(kTMX, 0, cw_tmx::c_u32BitRate), 70000000u);
    EXPECT_EQ(channel_ctl(0), 0x35u) << "channels 0, 2, 4 and 5";
    EXPECT_EQ(vemo_d7_ch_start_flag(0xFFFF, 0, chip), 0x35u);

    // Used channels alone: channels restarted, SYS not written.
    std::size_t mark = log(chip).size();
    set("sysconfig%d", k, SYSCONFIG_A_USED, 0x1);
    ASSERT_TRUE(eventually(
        [&] { return sysp(k, SYSCONFIG_D7_CONFIG_FLAG) == 0x31 && channel_ctl(0) == 0x31u; }));
    EXPECT_EQ(texts_from(chip, mark), std::vector<std::string>{});

    // A group's configuration: SYS first; multi-screen starts the group's
    // module instead of its channels.
    mark = log(chip).size();
    set("sysconfig%d", k, SYSCONFIG_CONFIGA, 16);
    ASSERT_TRUE(eventually([&] { return get("Multiscreen%d", 0, MSCTRL_CTRL) == 1; }));
    EXPECT_EQ(texts_from(chip, mark), std::vector<std::string>{"SYS[0]"});
    EXPECT_EQ(fw(chip).field(kSYS, 0, cw_sys::c_u32SystemConfigA), 16u);
    // Group B's channels come back after the group's module started.
    EXPECT_TRUE(eventually([&] { return channel_ctl(0) == 0x30u; })) << channel_ctl(0);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(get("Logoctrl%d", p, LOGOCTRL_CTRL), 0) << p;
    EXPECT_EQ(get("Multiscreen%d", 4, MSCTRL_CTRL), 0);
    // 38 is multi-screen too, but goes to the chip as 8.
    mark = log(chip).size();
    {
        std::lock_guard lk(sys[k]->head.mux);
        sys[k]->params.d7_config_flag = 0;  // stored again once the channels restart
    }
    set("sysconfig%d", k, SYSCONFIG_CONFIGA, 38);
    ASSERT_TRUE(eventually([&] { return texts_from(chip, mark).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return sysp(k, SYSCONFIG_D7_CONFIG_FLAG) == 0x31; }));
    EXPECT_EQ(fw(chip).field(kSYS, 0, cw_sys::c_u32SystemConfigA), 8u);
    EXPECT_TRUE(eventually([&] {
        return get("Multiscreen%d", 0, MSCTRL_CTRL) == 1 && channel_ctl(0) == 0x30u;
    })) << get("Multiscreen%d", 0, MSCTRL_CTRL) << " " << channel_ctl(0);

    // ctl 0: every module of the chip stopped; the chip is closed only once
    // no channel module holds its running bit. Port 7's bit is held for a
    // module that is slow to leave: no module of the test runs port 7, so
    // none clears it as it leaves.
    vemo_d7_ch_run_flag(1u << 7, chip);
    set("sysconfig%d", k, SYSCONFIG_CTRL, 0);
    ASSERT_TRUE(eventually([&] {
        return channel_ctl(0) == 0 && get("Multiscreen%d", 0, MSCTRL_CTRL) == 0 &&
               vemo_d7_ch_run_flag(0xFFFF, chip) == 1u << 7;
    })) << vemo_d7_ch_run_flag(0xFFFF, chip);
    usleep(20000);
    EXPECT_TRUE(chip_open(chip));
    EXPECT_FALSE(lines.has("Host Interface disable"));
    vemo_d7_ch_run_flag(1u << 7 << 16, chip);
    ASSERT_TRUE(eventually([&] { return !chip_open(chip); }));
    EXPECT_TRUE(lines.has("Host Interface disable")) << "the host interface closed before the chip";

    // And up again from the reset.
    mark = log(chip).size();
    set("sysconfig%d", k, SYSCONFIG_CTRL, 1);
    ASSERT_TRUE(eventually([&] { return chip_open(chip) && channel_ctl(0) == 0x30u; }));
    EXPECT_EQ(steer->resets[chip], 2);
    auto again = texts_from(chip, mark);
    EXPECT_EQ(std::count(again.begin(), again.end(), "CNL[0] cmd 2"), 1);
    // The interrupt mask is the flag alone, not the bring-up's eight bits:
    // once the started channels (0, 4, 5) clear their bits, interrupts go off.
    DX_HANDLE dx = vemo_d7_dx_handle(chip);
    ASSERT_NE(dx, nullptr);
    for (int ch : {0, 4, 5}) EXPECT_EQ(vemo_d7_ioctl(chip, VEMO_D7_INT_AND, ~(1 << ch)), 0);
    EXPECT_EQ(DxIntIsEnabled(dx), 0);
}

// The bring-up asks interrupts of all eight channels of its chip; the
// channels' own flags narrow the mask later.
TEST_F(Sysconfig, BringUpWantsTheInterruptsOfEveryChannel) {
    const int k = 2, chip = 2;  // sysconfig2: ports 16-23 on chip 2
    configure(k, 7, 0x1, 7, 0x1);
    ASSERT_EQ(sysconfig_bring_up(sys[std::size_t(k)]), 0);
    std::uint32_t mask = 0;
    {
        std::lock_guard lk(vemo_d7_detail::vemo_dx_mux());
        mask = std::uint32_t(vemo_d7_detail::state().vemo_d7_interrupt_enable[chip]);
    }
    EXPECT_EQ(mask, 0xFFu);
    EXPECT_EQ(DxIntIsEnabled(vemo_d7_dx_handle(chip)), 1);
}

struct FailCase {
    const char* name;
    std::function<void(SimChipSet&, bool)> fault;  // on, then off
    int err_type;
    std::vector<std::string> log;  // what reached the chip
};

TEST_F(Sysconfig, FailedBringUpRecordsItsStepAndLeavesTheChipAlone) {
    const int k = 1, chip = 0;  // sysconfig1: ports 8-15 on chip 0
    configure(k, 7, 0xF, 7, 0xF);
    start_chip_thread(k);
    const std::string image = root + "/opt/autorun/dud/do7753/bin/SECMIPS.bin";
    const FailCase cases[] = {
        {"device does not open",
         [](SimChipSet& c, bool on) { c.dud().fail_dev_info(0, on); },
         SYSCONFIG_ERR_OPEN,
         {}},
        {"an image is missing",
         [&image](SimChipSet&, bool on) {
             if (on) {
                 std::filesystem::rename(image, image + ".away");
             } else {
                 std::filesystem::rename(image + ".away", image);
             }
         },
         SYSCONFIG_ERR_BOOT,
         {}},
        {"firmware never answers",
         [](SimChipSet& c, bool on) {
             auto s = c.firmware(0).settings();
             s.never_boot = on;
             c.firmware(0).set_settings(s);
         },
         SYSCONFIG_ERR_HOSTIF,
         {}},
        {"chip START refused",
         [](SimChipSet& c, bool on) {
             if (on) c.firmware(0).reject_matching(SimRule{kCNL, 0, CW_COMMAND_START, 1});
         },
         // the refusal's error ring is drained and acknowledged, then nothing
         SYSCONFIG_ERR_START,
         {"SYS[0]", "SYS[0]", "TMX[0]", "CNL[0] cmd 5", "CNL[0] cmd 2 rejected", "ERR[0]",
          "SYS[0]"}},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        chips->log().clear();
        {
            std::lock_guard lk(sys[k]->head.mux);
            sys[k]->params.err_type = 0;
            sys[k]->params.d7_config_flag = 0;
        }
        c.fault(*chips, true);
        Lines lines;
        set("sysconfig%d", k, SYSCONFIG_CTRL, 1);
        ASSERT_TRUE(eventually([&] { return sysp(k, SYSCONFIG_ERR_TYPE) == c.err_type; }))
            << sysp(k, SYSCONFIG_ERR_TYPE);
        // The error is stored first, then logged and the chip closed.
        EXPECT_TRUE(eventually([&] { return lines.has("QUIT TSKSYSCONFIG") && !chip_open(chip); }));
        EXPECT_EQ(texts(chip), c.log);
        EXPECT_FALSE(chip_open(chip));
        EXPECT_EQ(channel_ctl(8), 0u) << "no channel started";
        EXPECT_EQ(sysp(k, SYSCONFIG_D7_CONFIG_FLAG), 0);
        EXPECT_TRUE(lines.has("QUIT TSKSYSCONFIG"));
        // A new start brings the chip up from its reset.
        c.fault(*chips, false);
        set("sysconfig%d", k, SYSCONFIG_CTRL, 0);
        set("sysconfig%d", k, SYSCONFIG_CTRL, 1);
        ASSERT_TRUE(eventually([&] { return sysp(k, SYSCONFIG_D7_CONFIG_FLAG) == 0xFF; }));
        EXPECT_EQ(channel_ctl(8), 0xFFu);
        set("sysconfig%d", k, SYSCONFIG_CTRL, 0);
        ASSERT_TRUE(eventually([&] { return !chip_open(chip); }));
    }
}

// All three chips with all 24 channels, as the card runs them; under the
// thread sanitizer this is also the check of the lock order.
class WholeCard : public Sysconfig {
protected:
    double scale() override { return 10; }
    bool card_callbacks() override { return true; }
};

TEST_F(WholeCard, RunsChangesReloadsAndStops) {
    for (int p = 0; p < 24; ++p) {
        start_channel_thread(p);
        feed_port(p, 0x100 + p);
    }
    for (int k = 0; k < 3; ++k) {
        configure(k, 7, 0xF, 7, 0xF);
        start_chip_thread(k);
        set("sysconfig%d", k, SYSCONFIG_CTRL, 1);
    }
    auto all_run = [&] {
        for (int p = 0; p < 24; ++p)
            if (!runs(p)) return false;
        return true;
    };
    ASSERT_TRUE(eventually(all_run));
    // The order on a chip: bring-up, then each channel's sequence.
    for (int chip = 0; chip < 3; ++chip) {
        auto t = texts(chip);
        ASSERT_GE(t.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 6),
                  (std::vector<std::string>{"SYS[0]", "SYS[0]", "TMX[0]", "CNL[0] cmd 5",
                                            "CNL[0] cmd 2", "SYS[0]"}));
        EXPECT_EQ(std::count(t.begin(), t.end(), "MAL[0]"), 8) << "chip " << chip;
    }

    // A bit-rate change reaches every channel's encoder in real time.
    std::size_t marks[3];
    for (int chip = 0; chip < 3; ++chip) marks[chip] = log(chip).size();
    for (int p = 0; p < 24; ++p) set("D7ctrl%d", p, D7CTRL_BITRATE, 3000000 + 1000 * p);
    ASSERT_TRUE(eventually([&] {
        for (int p = 0; p < 24; ++p)
            if (fw(chip_of(p)).field(kVEN, std::uint32_t(channel_of(p)), cw_ven::c_u32BitRate) !=
                std::uint32_t(3000000 + 1000 * p))
                return false;
        return true;
    }));
    for (int chip = 0; chip < 3; ++chip)
        for (const auto& s : texts_from(chip, marks[chip])) EXPECT_EQ(s.substr(0, 4), "VEN[") << s;

    // Firmware reload of the chip of sysconfig1 (chip 0): a second full boot
    // and its channels back; the other chips carry on.
    for (int chip = 0; chip < 3; ++chip) marks[chip] = log(chip).size();
    vemo_d7_reload_firmware(1u << 1);
    ASSERT_TRUE(eventually([&] { return steer->resets[0] == 2; }));
    ASSERT_TRUE(eventually(all_run));
    auto t0 = texts_from(0, marks[0]);
    EXPECT_EQ(std::count(t0.begin(), t0.end(), "CNL[0] cmd 5"), 1);
    EXPECT_EQ(std::count(t0.begin(), t0.end(), "MAL[0]"), 8);
    EXPECT_EQ(texts_from(1, marks[1]), std::vector<std::string>{});
    EXPECT_EQ(texts_from(2, marks[2]), std::vector<std::string>{});
    EXPECT_EQ(steer->resets[1], 1);

    // Every chip module told to stop: channels stopped, chips closed.
    for (int k = 0; k < 3; ++k) set("sysconfig%d", k, SYSCONFIG_CTRL, 0);
    ASSERT_TRUE(eventually([&] { return !chip_open(0) && !chip_open(1) && !chip_open(2); }));
    for (int p = 0; p < 24; ++p) EXPECT_EQ(d7p(p, D7CTRL_INPUT_LOSS), D7CTRL_STATE_IDLE) << p;
}

}  // namespace
