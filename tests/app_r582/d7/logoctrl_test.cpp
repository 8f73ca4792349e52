// The overlay module against simulated chips: image files found by name,
// their bytes in the chip's logo buffer, the channel's budget, and the logo
// commands the chip receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "protocol/md5/md5.h"
#include "app_r582/startup/main.h"
#include "app_r582/d7/d7_callbacks.h"
#include "app_r582/d7/logo/extreme_logo_proc.h"
#include "app_r582/d7/logoctrl.h"
#include "platform/common/fileroot.h"
#include "protocol/r582_wire.h"
#include "tests/app_r582/d7/ioctl/ioctl_fixture.h"
#include "tests/app_r582/d7/shell_harness.h"
#include "tests/test_tmp.h"
#include "tests/vectors/vectors.h"

namespace {

namespace fs = std::filesystem;
using namespace ioctltest;

constexpr int kPort = 0, kChip = 1;  // port 0: chip 1, channel 0
constexpr std::uint32_t kLogoBase = r582::plat::sim::SimBoardSettings{}.logo_base;

std::atomic<int> g_channel_state{0};
std::atomic<std::uint32_t> g_out_rate{100};
int channel_state(int) { return g_channel_state.load(); }
std::uint32_t out_rate(br_info*, std::uint32_t, int) { return g_out_rate.load(); }

class Logoctrl : public IoctlTest {
protected:
    void SetUp() override {
        IoctlTest::SetUp();
        root = r582::test::test_tmp() + "/root";
        fs::remove_all(root);
        fs::create_directories(root + "/mnt/flash/logo");
        fs::create_directories(root + "/media/ram/logo");
        r582::plat::set_file_root(root);
        ASSERT_NO_FATAL_FAILURE(bring_up(kChip));
        g_channel_state = 0;
        g_out_rate = 100;
        logoctrl_attrs a{};
        a.index = kPort;
        a.chip_index = kChip;
        a.card_bitrate_type = 1;
        a.get_main_channel_status = channel_state;
        a.get_v_bitrate = out_rate;
        a.mux_set_flag = &glbD7ProSetLock;
        m = logoctrl_create(&a);
        ASSERT_NE(m, nullptr);
        m->head.start_stop_rst = 0;  // as the thread does once started
    }
    void TearDown() override {
        if (!harness_owns) delete m;
        IoctlTest::TearDown();
        r582::plat::set_file_root("");
    }
    void set(int id, std::int32_t v) { logoctrl_set_params(m, id, v); }
    std::int32_t get(int id) {
        std::int32_t v = 0;
        logoctrl_get_params(m, id, &v);
        return v;
    }
    static std::vector<std::uint8_t> pattern(std::size_t n, int seed) {
        std::vector<std::uint8_t> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 29 + std::size_t(seed) * 7 + 1);
        return b;
    }
    void put(const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& b) {
        std::ofstream(root + dir + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    std::vector<std::uint8_t> file(const std::string& path) {
        std::ifstream in(root + path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<std::uint8_t> chip_bytes(std::uint32_t addr, std::size_t n) {
        std::vector<std::uint8_t> b(n);
        chips->dud().chip(kChip).mem_read(addr, b.data(), n);
        return b;
    }
    std::uint32_t log_field(int slot, std::size_t off) {
        return fw(kChip).field(cw_tag("LOG"), std::uint32_t(logoctrl_logo_number(m, slot)), std::uint32_t(off));
    }
    std::uint32_t log_state(int slot) {
        return fw(kChip).channel_state(cw_tag("LOG"), std::uint32_t(logoctrl_logo_number(m, slot)));
    }
    // Logo commands the chip took, as (logo, command).
    std::vector<std::pair<int, int>> logo_commands() {
        std::vector<std::pair<int, int>> out;
        std::map<std::uint32_t, std::uint32_t> last;
        for (const SimCommand& c : log(kChip, "LOG")) {
            std::uint32_t cmd = c.after(cw_log::c_u32Command, last[c.index]);
            last[c.index] = cmd;
            out.push_back({int(c.index), int(cmd)});
        }
        return out;
    }
    void run_to_shown() {
        logoctrl_load_assets(m);
        ASSERT_TRUE(logoctrl_wait_ready(m));
        logoctrl_create_logos(m);
        logoctrl_show_logos(m);
    }

    std::string root;
    logoctrl_obj* m = nullptr;
    bool harness_owns = false;
};

TEST_F(Logoctrl, AnFfmpegLogoIsFoundDownloadedShownStoppedAndDeleted) {
    auto logo = r582::vectors::read_file("logo_192x128.argb");
    ASSERT_EQ(logo.size(), 192u * 128 * 4);
    put("/mnt/flash/logo/", "r582_channel1_index0_0_192x128_1.argb", logo);
    set(LOGOCTRL_SHOW_ENABLE0, 1);
    set(LOGOCTRL_OPACITY0, 40);
    set(LOGOCTRL_DST_X0, -16);
    set(LOGOCTRL_DST_Y0, 72);

    ASSERT_NO_FATAL_FAILURE(run_to_shown());
    EXPECT_EQ(chip_bytes(kLogoBase, logo.size()), logo) << "the chip holds the file's bytes";
    EXPECT_EQ(get(LOGOCTRL_LOGO_INFO0), 192 * 4096 + 128);
    EXPECT_EQ(get(LOGOCTRL_SET_ERROR), 0);
    EXPECT_EQ(log_state(0), 2u) << "shown";
    EXPECT_EQ(log_field(0, cw_log::c_u32AssetOffset), 0u);
    EXPECT_EQ(log_field(0, cw_log::c_u32AssetW), 192u);
    EXPECT_EQ(log_field(0, cw_log::c_u32AssetH), 128u);
    EXPECT_EQ(log_field(0, cw_log::c_u32Opacity), 80u) << "twice the opacity";
    EXPECT_EQ(log_field(0, cw_log::c_u32Layer), 1u);
    EXPECT_EQ(std::int32_t(log_field(0, cw_log::c_u32DstX)), -16);
    EXPECT_EQ(log_field(0, cw_log::c_u32DstY), 72u);
    EXPECT_EQ(log_field(0, cw_log::c_u32SrcW), 192u);
    EXPECT_EQ(log_field(0, cw_log::c_u32SrcH), 128u);

    logoctrl_teardown(m);
    EXPECT_EQ(log_state(0), 0u) << "deleted";
    using P = std::pair<int, int>;
    EXPECT_EQ(logo_commands(), (std::vector<P>{{0, 0}, {0, 1}, {0, 2}, {0, 7}}));
    EXPECT_EQ(m->logo_in_use[0], 0);
    EXPECT_EQ(m->load_logo_create[0], 0);
}

// Standard definition: 8,125,000 bytes per channel. The crawl takes
// 7 x 7,143 x 40 x 4 bytes and its 7 frame addresses, one still logo of
// 192 x 128 fits behind it, a second does not, nor a logo of two frames.
TEST_F(Logoctrl, TheChannelsBudgetRefusesWhatDoesNotFit) {
    auto crawl = pattern(50000u * 40 * 4, 1);
    put("/media/ram/logo/", "r582_channel1_index0_2_50000x40_1.argb", crawl);
    put("/mnt/flash/logo/", "r582_channel1_index1_0_192x128_1.argb", pattern(192 * 128 * 4, 2));
    put("/mnt/flash/logo/", "r582_channel1_index2_0_192x128_1.argb", pattern(192 * 128 * 4, 3));
    put("/mnt/flash/logo/", "r582_channel1_index3_1_192x128_2.argb", pattern(192 * 128 * 4 * 2, 4));
    set(LOGOCTRL_LOGO_TYPE0, 2);
    set(LOGOCTRL_LOGO_TYPE3, 1);
    logoctrl_load_assets(m);

    EXPECT_EQ(get(LOGOCTRL_LOGO_INFO0), 50001 * 4096 + 40);
    EXPECT_EQ(get(LOGOCTRL_NFRAMES0), 7);
    EXPECT_EQ(m->u32AssetW[0], 7143u);
    EXPECT_EQ(m->load_logo_enable[0], 1);
    const std::int64_t crawl_bytes = logoctrl_footprint(2, 7, 7143, 40);
    EXPECT_EQ(crawl_bytes, 8000188);
    EXPECT_EQ(get(LOGOCTRL_LOGO_INFO1), 192 * 4096 + 128);
    EXPECT_EQ(m->u32AssetOffset[1], std::uint32_t(crawl_bytes));
    EXPECT_EQ(m->load_logo_enable[2], 0) << "a second still logo is beyond the budget";
    EXPECT_EQ(get(LOGOCTRL_LOGO_INFO2), 0);
    EXPECT_EQ(m->load_logo_enable[3], 0) << "so is a logo of two frames";
    EXPECT_EQ(get(LOGOCTRL_LOGO_INFO3), 0);
    EXPECT_EQ(m->buf_in_free, 8125000 - 8000188 - 192 * 128 * 4);

    // The crawl's frames in the buffer: address table, then frame after frame.
    std::vector<std::uint8_t> frames(std::size_t(50001) * 40 * 4);
    logo_get_split_eas_number(crawl.data(), frames.data(), 50001, 40, 7, 1);
    auto table = chip_bytes(kLogoBase, 7 * 4);
    for (std::uint32_t k = 0; k < 7; ++k)
        EXPECT_EQ(r582::load_u32(table.data() + 4 * k, r582::WordOrder::big), kLogoBase + 28 + k * 7143 * 40 * 4);
    auto held = chip_bytes(kLogoBase + 28, frames.size());
    EXPECT_TRUE(held == frames);
    EXPECT_TRUE(file("/media/ram/logo/r582_channel1_index0_2_50000x40_1.argb") == crawl)
        << "the uploaded file is left as it came";
    EXPECT_FALSE(fs::exists(root + kLogoFramesDir + "r582_channel1_index0_2_50000x40_1.argb"))
        << "the working frames go once the chip has them";

    // A restart without a new upload gives the same chip bytes.
    logoctrl_load_assets(m);
    EXPECT_TRUE(chip_bytes(kLogoBase + 28, frames.size()) == frames);
    EXPECT_TRUE(file("/media/ram/logo/r582_channel1_index0_2_50000x40_1.argb") == crawl);
    EXPECT_EQ(get(LOGOCTRL_LOGO_INFO0), 50001 * 4096 + 40);
}

// The high-definition configuration gives a channel 32,500,000 bytes: what
// the standard budget refuses behind the crawl fits.
TEST_F(Logoctrl, TheHighDefinitionBudgetHoldsMoreThanOneRegion) {
    put("/media/ram/logo/", "r582_channel1_index0_2_50000x40_1.argb", pattern(50000u * 40 * 4, 1));
    put("/mnt/flash/logo/", "r582_channel1_index1_0_192x128_1.argb", pattern(192 * 128 * 4, 2));
    put("/mnt/flash/logo/", "r582_channel1_index2_0_192x128_1.argb", pattern(192 * 128 * 4, 3));
    put("/mnt/flash/logo/", "r582_channel1_index3_1_192x128_2.argb", pattern(192 * 128 * 4 * 2, 4));
    set(LOGOCTRL_SYSCONFIG, 8);
    set(LOGOCTRL_LOGO_TYPE0, 2);
    set(LOGOCTRL_LOGO_TYPE3, 1);
    logoctrl_load_assets(m);

    // The crawl's 7 frames of 7,143 x 40 and their addresses, two still
    // logos, a logo of two frames and their addresses.
    const std::int64_t used = (7 * 7143 * 40 * 4 + 7 * 4) + 2 * (192 * 128 * 4) + (2 * 192 * 128 * 4 + 2 * 4);
    for (int s = 0; s < 4; ++s) EXPECT_EQ(m->load_logo_enable[s], 1) << "slot " << s;
    EXPECT_EQ(get(LOGOCTRL_LOGO_INFO3), 192 * 4096 + 128);
    EXPECT_EQ(m->buf_in_free, 32500000 - used);
}

// The crawl's frames equal ffmpeg's pad and crop of the same file, and the
// destination width follows slot 0's display width.
TEST_F(Logoctrl, CrawlFramesAndDestinationWidth) {
    auto crawl = r582::vectors::read_file("crawl_20000x4.argb");
    put("/media/ram/logo/", "r582_channel1_index0_2_20000x4_1.argb", crawl);
    std::string md5;
    for (const std::string& line : r582::vectors::read_lines("expected.txt"))
        if (line.rfind("crawl_20000x4 ", 0) == 0) md5 = line.substr(line.rfind(' ') + 1);
    set(LOGOCTRL_LOGO_TYPE0, 2);
    set(LOGOCTRL_SHOW_ENABLE0, 1);
    set(LOGOCTRL_PLAY_MODE0, 2);
    set(LOGOCTRL_SPEED0, 9);
    set(LOGOCTRL_LOOP_COUNT0, 3);
    ASSERT_NO_FATAL_FAILURE(run_to_shown());
    std::vector<std::uint8_t> held = chip_bytes(kLogoBase + 3 * 4, 20001u * 4 * 4);
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, held.data(), unsigned(held.size()));
    unsigned char d[16];
    MD5Final(d, &c);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_EQ(std::string(hex), md5);

    EXPECT_EQ(log_field(0, cw_log::c_u32DstW), 6667u) << "width 0: slot 0's display width";
    EXPECT_EQ(get(LOGOCTRL_DST_W0), 0);
    EXPECT_EQ(log_field(0, cw_log::c_u32PlayMode), 2u);
    EXPECT_EQ(log_field(0, cw_log::c_u32Speed), 9u);
    EXPECT_EQ(log_field(0, cw_log::c_u32LoopCount), 3u);
    EXPECT_EQ(log_field(0, cw_log::c_u32NFrames), 3u);
    set(LOGOCTRL_DST_W0, 4000);
    logoctrl_show_logos(m);
    EXPECT_EQ(log_field(0, cw_log::c_u32DstW), 4000u);
    EXPECT_EQ(get(LOGOCTRL_DST_W0), 4000);
    set(LOGOCTRL_DST_W0, 4096);
    m->display_w[0] = 3000;  // a narrower display
    logoctrl_show_logos(m);
    EXPECT_EQ(log_field(0, cw_log::c_u32DstW), 3000u);
    EXPECT_EQ(get(LOGOCTRL_DST_W0), 3000) << "cut to the display width and kept";
}

// A crawl leaves its frame count in NFRAMES0; a still logo loaded on the
// slot afterwards is still one frame: downloaded, created and counted so,
// and created so again after the chassis writes NFRAMES0.
TEST_F(Logoctrl, AStillLogoAfterACrawlIsOneFrame) {
    put("/media/ram/logo/", "r582_channel1_index0_2_8193x4_1.argb", pattern(8193u * 4 * 4, 1));
    set(LOGOCTRL_LOGO_TYPE0, 2);
    set(LOGOCTRL_SHOW_ENABLE0, 1);
    ASSERT_NO_FATAL_FAILURE(run_to_shown());
    ASSERT_EQ(get(LOGOCTRL_NFRAMES0), 3) << "8,193 pixels: three frames of 2,731";
    logoctrl_teardown(m);

    const auto still = pattern(64 * 32 * 4, 2);
    put("/mnt/flash/logo/", "r582_channel1_index0_0_64x32_1.argb", still);
    set(LOGOCTRL_LOGO_TYPE0, 0);
    set(LOGOCTRL_SET_ERROR, 0);  // as a start clears it
    ASSERT_NO_FATAL_FAILURE(run_to_shown());
    EXPECT_EQ(get(LOGOCTRL_SET_ERROR), 0);
    EXPECT_EQ(m->load_logo_enable[0], 1);
    EXPECT_TRUE(chip_bytes(kLogoBase, still.size()) == still) << "the chip holds the file's bytes";
    EXPECT_EQ(get(LOGOCTRL_NFRAMES0), 1);
    EXPECT_EQ(log_field(0, cw_log::c_u32NFrames), 1u);
    EXPECT_EQ(m->buf_in_free, 8125000 - 64 * 32 * 4);
    EXPECT_EQ(log_state(0), 2u) << "shown";

    // A change recreates without reloading: the one frame downloaded counts.
    set(LOGOCTRL_NFRAMES0, 5);
    ASSERT_EQ(get(LOGOCTRL_NFRAMES0), 5);
    logoctrl_teardown(m);
    ASSERT_TRUE(logoctrl_wait_ready(m));
    logoctrl_create_logos(m);
    EXPECT_EQ(log_field(0, cw_log::c_u32NFrames), 1u);
}

// The frame count of a logo of frames comes from its name and holds to
// NFRAMES' range; a refused download leaves NFRAMES as it was.
TEST_F(Logoctrl, FrameCountsOutsideTheRangeOrRefusedLeaveNframes) {
    put("/mnt/flash/logo/", "r582_channel1_index1_1_8x8_-3.argb", pattern(8 * 8 * 4, 1));
    put("/mnt/flash/logo/", "r582_channel1_index2_1_8x8_2.argb", pattern(8 * 8 * 4, 2));  // one frame's bytes
    put("/mnt/flash/logo/", "r582_channel1_index3_1_8x8_250.argb", pattern(8 * 8 * 4 * 250, 3));
    put("/mnt/flash/logo/", "r582_channel1_index4_1_8x8_251.argb", pattern(8 * 8 * 4 * 251, 4));
    for (int s = 1; s <= 4; ++s) set(LOGOCTRL_LOGO_TYPE0 + s, 1);
    logoctrl_load_assets(m);
    const struct {
        int slot, loaded, nframes;
    } cases[] = {{1, 0, 1}, {2, 0, 1}, {3, 1, 250}, {4, 0, 1}};
    for (auto c : cases) {
        EXPECT_EQ(m->load_logo_enable[c.slot], c.loaded) << "slot " << c.slot;
        EXPECT_EQ(get(LOGOCTRL_NFRAMES0 + c.slot), c.nframes) << "slot " << c.slot;
    }
    EXPECT_NE(get(LOGOCTRL_SET_ERROR), 0) << "slot 2's download was refused";
}

TEST_F(Logoctrl, EachSlotStandsOnItsOwnDownloadAndHiddenSlotsAreNotCreated) {
    put("/mnt/flash/logo/", "r582_channel1_index0_0_64x32_1.argb", pattern(64 * 32 * 4 - 4, 1));  // short
    put("/mnt/flash/logo/", "r582_channel1_index1_0_64x32_1.argb", pattern(64 * 32 * 4, 2));
    put("/mnt/flash/logo/", "r582_channel1_index2_0_64x32_1.argb", pattern(64 * 32 * 4, 3));
    put("/mnt/flash/logo/", "r582_channel1_index3_0_200x32_1.argb", pattern(200 * 32 * 4, 4));  // too wide
    auto two = r582::vectors::read_file("logo_64x32_2f.argb");  // two frames, made by ffmpeg
    put("/mnt/flash/logo/", "r582_channel1_index4_1_64x32_2.argb", two);
    set(LOGOCTRL_LOGO_TYPE4, 1);
    auto three = pattern(48 * 16 * 4, 5);  // type 3: downloaded as a still logo
    put("/mnt/flash/logo/", "r582_channel1_index5_3_48x16_1.argb", three);
    set(LOGOCTRL_LOGO_TYPE5, 3);
    for (int s = 0; s < 6; ++s) set(LOGOCTRL_SHOW_ENABLE0 + s, s == 2 ? 0 : 1);
    ASSERT_NO_FATAL_FAILURE(run_to_shown());
    EXPECT_NE(get(LOGOCTRL_SET_ERROR), 0) << "slot 0's download failed";
    EXPECT_EQ(m->load_logo_enable[0], 0);
    EXPECT_EQ(m->load_logo_enable[1], 1) << "a later slot's own download counts";
    EXPECT_EQ(m->load_logo_enable[2], 1);
    EXPECT_EQ(m->load_logo_enable[3], 0);
    EXPECT_EQ(m->u32AssetOffset[1], 0u) << "a failed slot takes no room";
    EXPECT_EQ(m->u32AssetOffset[2], 64u * 32 * 4);
    EXPECT_EQ(log_state(1), 2u);
    EXPECT_EQ(log_state(2), 0u) << "downloaded, not shown, never created";
    // The logo of frames takes its count from its name: two frames behind
    // their two addresses.
    EXPECT_EQ(m->load_logo_enable[4], 1);
    EXPECT_EQ(get(LOGOCTRL_NFRAMES4), 2);
    EXPECT_EQ(log_field(4, cw_log::c_u32NFrames), 2u);
    std::uint32_t at = kLogoBase + 2 * 64 * 32 * 4;
    EXPECT_EQ(m->u32AssetOffset[4], at - kLogoBase);
    auto table = chip_bytes(at, 8);
    EXPECT_EQ(r582::load_u32(table.data(), r582::WordOrder::big), at + 8);
    EXPECT_EQ(r582::load_u32(table.data() + 4, r582::WordOrder::big), at + 8 + 64 * 32 * 4);
    EXPECT_EQ(chip_bytes(at + 8, two.size()), two);
    EXPECT_EQ(log_state(4), 2u);
    // Each logo is created over its own slot's pixels.
    EXPECT_EQ(log_field(1, cw_log::c_u32AssetOffset), 0u);
    EXPECT_EQ(log_field(4, cw_log::c_u32AssetOffset), at - kLogoBase);
    EXPECT_EQ(m->load_logo_enable[5], 1);
    EXPECT_EQ(m->u32AssetOffset[5], at + 8 + 2 * 64 * 32 * 4 - kLogoBase) << "behind the two frames and their table";
    EXPECT_EQ(chip_bytes(kLogoBase + m->u32AssetOffset[5], three.size()), three) << "no frame table";
    EXPECT_EQ(log_field(5, cw_log::c_u32AssetOffset), at + 8 + 2 * 64 * 32 * 4 - kLogoBase);
    EXPECT_EQ(log_field(5, cw_log::c_u32LogoType), 3u);
    EXPECT_EQ(log_field(5, cw_log::c_u32NFrames), 1u);
    for (auto [logo, cmd] : logo_commands()) EXPECT_NE(logo, 2);
}

// A configuration change recreates the logos without reloading them: the
// display is held to the new configuration's limits. A logo created and
// never shown is deleted without a stop.
TEST_F(Logoctrl, DisplayLimitsOfTheCurrentConfigurationAndDeleteWithoutStop) {
    put("/mnt/flash/logo/", "r582_channel1_index0_0_400x200_1.argb", pattern(400 * 200 * 4, 1));
    set(LOGOCTRL_SYSCONFIG, 8);
    set(LOGOCTRL_SHOW_ENABLE0, 1);
    logoctrl_load_assets(m);
    ASSERT_EQ(m->load_logo_enable[0], 1);
    set(LOGOCTRL_SYSCONFIG, 7);
    ASSERT_TRUE(logoctrl_wait_ready(m));
    EXPECT_EQ(m->display_w[0], 192);
    EXPECT_EQ(m->display_h[0], 128);
    logoctrl_create_logos(m);
    EXPECT_EQ(log_field(0, cw_log::c_u32AssetW), 192u);
    EXPECT_EQ(log_field(0, cw_log::c_u32AssetH), 128u);
    ASSERT_EQ(log_state(0), 1u);

    logoctrl_teardown(m);
    EXPECT_EQ(log_state(0), 0u);
    using P = std::pair<int, int>;
    EXPECT_EQ(logo_commands(), (std::vector<P>{{0, 0}, {0, 7}}));
}

// A creation that finds the logo still created (state 1) deletes it first;
// one that finds it shown creates over it.
TEST_F(Logoctrl, CreationDeletesALogoLeftCreatedOnly) {
    put("/mnt/flash/logo/", "r582_channel1_index0_0_64x32_1.argb", pattern(64 * 32 * 4, 1));
    set(LOGOCTRL_SHOW_ENABLE0, 1);
    logoctrl_load_assets(m);
    ASSERT_TRUE(logoctrl_wait_ready(m));
    logoctrl_create_logos(m);
    logoctrl_create_logos(m);
    using P = std::pair<int, int>;
    EXPECT_EQ(logo_commands(), (std::vector<P>{{0, 0}, {0, 7}, {0, 0}}));
    EXPECT_TRUE(out.has("&:port 0, LOG_CONFIG i=0,before creat status == 1 delete again")) << out.text();
    logoctrl_show_logos(m);
    ASSERT_EQ(log_state(0), 2u);
    logoctrl_create_logos(m);
    EXPECT_EQ(logo_commands(), (std::vector<P>{{0, 0}, {0, 7}, {0, 0}, {0, 1}, {0, 0}}));
}

// Nothing is created while the channel is not running or its output
// carries no more than 19; both clear (20), the logo is created.
TEST_F(Logoctrl, CreatesOnlyOnceTheChannelRunsWithOutputVideo) {
    put("/mnt/flash/logo/", "r582_channel1_index0_0_64x32_1.argb", pattern(64 * 32 * 4, 1));
    set(LOGOCTRL_SHOW_ENABLE0, 1);
    logoctrl_load_assets(m);
    ASSERT_EQ(m->load_logo_enable[0], 1);
    g_channel_state = 1;
    g_out_rate = 100;
    std::atomic<bool> done{false};
    std::thread t([&] {
        if (logoctrl_wait_ready(m)) logoctrl_create_logos(m);
        done = true;
    });
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    settle();
    EXPECT_TRUE(logo_commands().empty()) << "channel state 1";
    g_out_rate = 19;
    g_channel_state = 0;
    settle();
    EXPECT_TRUE(logo_commands().empty()) << "output rate 19";
    g_out_rate = 20;
    const std::int64_t end = r582::plat::now_ms() + 600000;  // the wait's own clock; only a hang ends it
    while (!done && r582::plat::now_ms() < end) r582::plat::sleep_ms(20);
    if (!done) m->head.quit = true;  // ends the wait
    t.join();
    using P = std::pair<int, int>;
    EXPECT_EQ(logo_commands(), (std::vector<P>{{0, 0}})) << "created once ready";
}

// A crawl file shorter than its name says is not downloaded.
TEST_F(Logoctrl, ATruncatedCrawlReachesNothingOfTheChip) {
    put("/media/ram/logo/", "r582_channel1_index0_2_20000x4_1.argb", pattern(20000u * 4 * 4 - 4, 1));
    set(LOGOCTRL_LOGO_TYPE0, 2);
    logoctrl_load_assets(m);
    EXPECT_TRUE(out.has(": Error happens while reading logo file!")) << out.text();
    EXPECT_EQ(m->load_logo_enable[0], 0);
    EXPECT_EQ(get(LOGOCTRL_LOGO_INFO0), 0);
    EXPECT_EQ(get(LOGOCTRL_SET_ERROR), 0) << "no download was tried";
    const auto held = chip_bytes(kLogoBase, 20001u * 4 * 4 + 3 * 4);
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](std::uint8_t b) { return b == 0; }));
}

// A logo that never returns to state 1 is deleted after its wait, which
// leaves the configuration lock to the other channels; a channel that is
// not running does not hold the teardown for ever.
TEST_F(Logoctrl, TeardownWaitsAreBoundedAndOpenToOtherChannels) {
    put("/mnt/flash/logo/", "r582_channel1_index0_0_64x32_1.argb", pattern(64 * 32 * 4, 1));
    set(LOGOCTRL_SHOW_ENABLE0, 1);
    ASSERT_NO_FATAL_FAILURE(run_to_shown());
    // The teardown's 100 s wait at a faster pace; its chip commands still
    // get 300 ms of real time each.
    r582::plat::set_time_scale(50);
    fw(kChip).reject_matching({cw_tag("LOG"), 0, -1, 1});  // the stop is refused: stays shown
    g_channel_state = 2;
    std::atomic<bool> done{false};
    bool locked_meanwhile = false;
    std::thread t([&] {
        logoctrl_teardown(m);
        done = true;
    });
    auto has = [&](bool rejected) {
        for (const SimCommand& c : log(kChip, "LOG"))
            if (c.accepted != rejected && c.after(cw_log::c_u32Command, 2) == (rejected ? 2u : 7u)) return true;
        return false;
    };
    auto now = [] { return std::chrono::steady_clock::now(); };
    auto end = now() + std::chrono::seconds(30);
    std::optional<std::chrono::steady_clock::time_point> refused;
    while (!done && now() < end) {
        // Well after the refused stop, while the module polls the logo's
        // state, the lock must be free for others.
        if (!refused && has(true)) refused = now();
        if (refused && now() - *refused > std::chrono::milliseconds(50) && !has(false) &&
            glbD7ProSetLock.try_lock()) {
            locked_meanwhile = locked_meanwhile || !has(false);
            glbD7ProSetLock.unlock();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(done.load()) << "the teardown waits for ever";
    t.join();
    EXPECT_TRUE(locked_meanwhile);
    EXPECT_EQ(log_state(0), 0u) << "deleted after the wait";
    EXPECT_NE(get(LOGOCTRL_SET_ERROR), 0);
    EXPECT_TRUE(out.has("logo_status:2, wait 100s, can't wait logo err")) << out.text();
}

// The thread through its levels: a fade change re-shows, an opacity change
// deletes and recreates all six logos, ctl 0 deletes them.
TEST_F(Logoctrl, LevelsOfTheThread) {
    r582::plat::set_time_scale(100);
    for (int s = 0; s < kLogoSlots; ++s) {
        char name[64];
        std::snprintf(name, sizeof name, "r582_channel1_index%d_0_32x16_1.argb", s);
        put("/mnt/flash/logo/", name, pattern(32 * 16 * 4, s));
        set(LOGOCTRL_SHOW_ENABLE0 + s, 1);
    }
    shell_test::Harness<logoctrl_obj> h("Logoctrl0", m, logoctrl_set_params, logoctrl_get_params, logoctrl_app,
                                        tskLogoctrl_start);
    harness_owns = true;
    logoctrl_obj* obj = h.obj();
    obj->head.start_stop_rst = 1;  // created waiting
    pthread_t t = tskLogoctrl_start(obj, 15);
    auto shown = [&] { return h.get(LOGOCTRL_STATUS) == LOGO_STATE_SHOWN; };
    auto count = [&](int cmd) {
        int n = 0;
        for (auto [logo, v] : logo_commands()) n += v == cmd;
        return n;
    };
    {
        std::lock_guard lk(obj->head.mux);
        obj->params.settting_err = 5;  // left from an earlier run
    }
    h.set(LOGOCTRL_CTRL, 1);
    pthread_link_app(h.link());
    ASSERT_TRUE(shell_test::Harness<logoctrl_obj>::wait_for(shown));
    EXPECT_EQ(count(0), 6);
    EXPECT_EQ(count(1), 6);
    EXPECT_EQ(h.get(LOGOCTRL_SET_ERROR), 0) << "cleared at the start";

    h.set(LOGOCTRL_FADE_FRAMES2, 30);
    pthread_link_app(h.link());
    ASSERT_TRUE(shell_test::Harness<logoctrl_obj>::wait_for([&] { return count(1) == 12 && shown(); }));
    EXPECT_EQ(count(7), 0) << "nothing deleted";
    EXPECT_EQ(count(0), 6);

    h.set(LOGOCTRL_OPACITY4, 10);
    pthread_link_app(h.link());
    ASSERT_TRUE(shell_test::Harness<logoctrl_obj>::wait_for([&] { return count(1) == 18 && shown(); }));
    EXPECT_EQ(count(2), 6);
    EXPECT_EQ(count(7), 6);
    EXPECT_EQ(count(0), 12) << "all six recreated";
    EXPECT_EQ(h.get(LOGOCTRL_LOGO_INFO5), 32 * 4096 + 16);

    // A new upload for slot 1 and the restart that follows it reload it.
    auto fresh = pattern(32 * 16 * 4, 40);
    put("/mnt/flash/logo/", "r582_channel1_index1_0_32x16_1.argb", fresh);
    pthread_link_handle saved = glb_link_layer;
    glb_link_layer = h.link();
    r582_logo_thread_restart(0x1);
    glb_link_layer = saved;
    ASSERT_TRUE(shell_test::Harness<logoctrl_obj>::wait_for([&] { return count(1) == 24 && shown(); }));
    EXPECT_EQ(chip_bytes(kLogoBase + obj->u32AssetOffset[1], fresh.size()), fresh);
    EXPECT_EQ(count(7), 12);

    // The channel module's reconfiguration recreates the logos; the flag
    // reads 0 again once they are shown.
    h.set(LOGOCTRL_D7_PARA_SET, 1);
    pthread_link_app(h.link());
    ASSERT_TRUE(shell_test::Harness<logoctrl_obj>::wait_for([&] { return count(1) == 30 && shown(); }));
    EXPECT_EQ(count(7), 18);
    EXPECT_TRUE(shell_test::Harness<logoctrl_obj>::wait_for([&] { return h.get(LOGOCTRL_D7_PARA_SET) == 0; }));

    h.set(LOGOCTRL_CTRL, 0);
    pthread_link_app(h.link());
    ASSERT_TRUE(shell_test::Harness<logoctrl_obj>::wait_for([&] { return h.get(LOGOCTRL_STATUS) == LOGO_STATE_IDLE; }));
    EXPECT_EQ(count(7), 24);
    for (int s = 0; s < kLogoSlots; ++s) EXPECT_EQ(log_state(s), 0u) << s;
    r582::core::module_request_quit(&obj->head);
    pthread_join(t, nullptr);
}

// A thread of this process by its name: its voluntary context switches so
// far, the times it went to sleep; -1 when no thread has the name.
long voluntary_switches(const std::string& name) {
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(t.path() / "comm"), comm);
        if (comm != name) continue;
        std::ifstream st(t.path() / "status");
        for (std::string line; std::getline(st, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

// The thread with its logo shown: started at a fast pace, then left at the
// scale `idle_scale` once its wait was re-armed at that scale.
class LogoctrlShown : public Logoctrl {
protected:
    void start_shown(double idle_scale) {
        put("/mnt/flash/logo/", "r582_channel1_index0_0_32x16_1.argb", pattern(32 * 16 * 4, 3));
        set(LOGOCTRL_SHOW_ENABLE0, 1);
        r582::plat::set_time_scale(100);
        h.emplace("Logoctrl0", m, logoctrl_set_params, logoctrl_get_params, logoctrl_app, tskLogoctrl_start);
        harness_owns = true;
        m->head.start_stop_rst = 1;  // created waiting
        thread = tskLogoctrl_start(m, 15);
        h->set(LOGOCTRL_CTRL, 1);
        pthread_link_app(h->link());
        ASSERT_TRUE(wait_shown(1));
        idle(idle_scale);
    }
    // The wait armed at the old scale ends by its time-out (10 ms at 100);
    // the next one is armed at the new scale.
    void idle(double scale) {
        r582::plat::set_time_scale(scale);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    bool wait_shown(int shows) {
        return shell_test::Harness<logoctrl_obj>::wait_for(
            [&] { return count(1) == shows && h->get(LOGOCTRL_STATUS) == LOGO_STATE_SHOWN; });
    }
    int count(int cmd) {
        int n = 0;
        for (auto [logo, v] : logo_commands()) n += v == cmd;
        return n;
    }
    void TearDown() override {
        r582::plat::set_time_scale(100);
        if (saved_link) glb_link_layer = *saved_link;
        if (h) {
            r582::core::module_request_quit(&m->head);
            pthread_join(thread, nullptr);
            h.reset();
        }
        Logoctrl::TearDown();
    }
    std::optional<shell_test::Harness<logoctrl_obj>> h;
    pthread_t thread{};
    std::optional<pthread_link_handle> saved_link;
};

// Shown logos leave the thread asleep: a few wakes in 2 s of real time,
// where a 1 ms poll would wake 2,000 times.
TEST_F(LogoctrlShown, ShownLogosSleepUntilAChange) {
    ASSERT_NO_FATAL_FAILURE(start_shown(1));
    long before = voluntary_switches("Logoctrl0");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long wakes = voluntary_switches("Logoctrl0") - before;
    EXPECT_LT(wakes, 20);
    EXPECT_EQ(h->get(LOGOCTRL_STATUS), LOGO_STATE_SHOWN);
}

// Every change level, and the channel module's reconfiguration, is taken up
// within 1 ms of scaled time: the woken thread clears d7_param_set, then
// re-shows, recreates or deletes the logo. The clock runs at a fiftieth of
// real time, so the bound is 50 ms of real time, which a loaded host keeps.
TEST_F(LogoctrlShown, ChangesWakeTheShownThreadAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_shown(0.02));
    saved_link = glb_link_layer;
    glb_link_layer = h->link();  // change_logo_status reaches the module by name
    struct Row {
        const char* what;
        std::function<void()> change;
        int shows, creates, deletes;  // chip commands 1, 0 and 7 in all afterwards
        bool by_channel = false;  // sets d7_param_set itself
        bool stops = false;
    };
    const Row rows[] = {
        {"fade frames (re-show)", [&] { h->set(LOGOCTRL_FADE_FRAMES0, 30); pthread_link_app(h->link()); }, 2, 1, 0},
        {"opacity (recreate)", [&] { h->set(LOGOCTRL_OPACITY0, 50); pthread_link_app(h->link()); }, 3, 2, 1},
        {"change_logo_status", [&] { change_logo_status(kPort); }, 4, 3, 2, true},
        // a later reconfiguration still counts as a change
        {"change_logo_status again", [&] { change_logo_status(kPort); }, 5, 4, 3, true},
        {"ctl 0 (stop)", [&] { h->set(LOGOCTRL_CTRL, 0); pthread_link_app(h->link()); }, 5, 4, 4, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.by_channel) {
            ASSERT_EQ(h->get(LOGOCTRL_D7_PARA_SET), 0) << "cleared by the last wake";
        } else {
            // set behind the module's back: only the woken thread clears it
            std::lock_guard lk(m->head.mux);
            m->params.d7_param_set = 1;
        }
        const std::int64_t t0 = r582::plat::now_ns();
        r.change();
        while (h->get(LOGOCTRL_D7_PARA_SET) != 0 && r582::plat::now_ns() - t0 < 100000000)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const std::int64_t took = r582::plat::now_ns() - t0;
        EXPECT_LE(took, 1000000) << "scaled ns";
        r582::plat::set_time_scale(100);
        if (r.stops) {
            ASSERT_TRUE(shell_test::Harness<logoctrl_obj>::wait_for(
                [&] { return h->get(LOGOCTRL_STATUS) == LOGO_STATE_IDLE; }));
        } else {
            ASSERT_TRUE(wait_shown(r.shows));
        }
        EXPECT_EQ(count(0), r.creates);
        EXPECT_EQ(count(7), r.deletes);
        idle(0.02);
    }
    EXPECT_EQ(log_state(0), 0u) << "deleted at the stop";
}

}  // namespace
