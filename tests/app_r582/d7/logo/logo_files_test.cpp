/*
 * Tests the handling of logo image files: reading the numbers in a file name, checking sizes
 * against limits, finding a file by the start of its name, and cutting a wide image into frames.
 * The search tests redirect the file root to a temporary folder, so the fixed device paths resolve
 * to files the tests create. Console collects log output where a message is part of the expected
 * result. In the split tests, logo_split gives a frame count and a padding. Both go to
 * logo_get_split_eas_number, whose destination buffer must already have room for the padded width.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/md5/md5.h"
#include "app_r582/d7/logo/extreme_logo_proc.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "tests/test_tmp.h"
#include "tests/vectors/vectors.h"

namespace {

namespace fs = std::filesystem;

// Hashes the whole buffer in one update and returns lower-case hex, the form compared with the
// text in expected.txt. The length is narrowed to unsigned, so a buffer must stay below 4 GiB.
std::string md5_hex(const std::vector<std::uint8_t>& b) {
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, b.data(), unsigned(b.size()));
    unsigned char d[16];
    MD5Final(d, &c);
    std::string s;
    // Two hex digits and the terminator that snprintf writes.
    char x[3];
    for (unsigned char v : d) {
        std::snprintf(x, sizeof x, "%02x", v);
        s += x;
    }
    return s;
}

// Collects log text for as long as the object lives. The sink holds a pointer to this object, so
// the destructor must replace it before text goes away.
class Console {
public:
    Console() {
        // Pieces are joined with nothing between them, so has() can also find text logged over
        // several calls.
        r582::plat::set_log_sink([this](const std::string& l) { text += l; });
    }
    ~Console() { r582::plat::set_log_sink({}); }
    bool has(const std::string& s) const { return text.find(s) != std::string::npos; }
    std::string text;
};

TEST(LogoName, FieldsAndRangeChecks) {
    // The name gives the type before the size, the expected struct after it:
    // "channel3_index0_2_20000x40_1" becomes {3, 0, 20000, 40, 2, 1}. A missing frame count is
    // accepted and reads 0, while a missing height is refused.
    struct Case {
        const char* name;
        int is_r582;
        int result;
        osd_file_name f;
    } cases[] = {
        {"r582_channel3_index0_2_20000x40_1.argb", 1, 0, {3, 0, 20000, 40, 2, 1}},
        {"r582_channel24_index5_1_64x32_2", 1, 0, {24, 5, 64, 32, 1, 2}},  // no ending
        {"r582_channel1_index1_0_90000x270_1.argb", 1, 0, {1, 1, 90000, 270, 0, 1}},
        {"r582_channel1_index1_0_90001x270_1.argb", 1, -1, {}},
        {"r582_channel1_index1_0_90000x271_1.argb", 1, -1, {}},
        {"r582_channel1_index1_0_0x10_1.argb", 1, -1, {}},
        {"r582_channel1_index1_0_480x", 1, -1, {}},  // height not converted counts as 0
        {"r582_channel2_index0_0_481x270", 1, 0, {2, 0, 481, 270, 0, 0}},
        {"r581_channel7_index2_0_100x50_1.argb", 0, 0, {7, 2, 100, 50, 0, 1}},
        {"r581_channel7_index2_0_100x50_1.argb", 1, -1, {}},  // the other card's prefix
        {"r582_channel1_index0_0_99999999999x10_1", 1, -1, {}},
    };
    for (const Case& c : cases) {
        // No row expects -7, so a field that still holds it was not written.
        osd_file_name f{-7, -7, -7, -7, -7, -7};
        // A new Console for each row, so an "Error!" from an earlier name cannot satisfy a later
        // one.
        Console con;
        EXPECT_EQ(vemo_phase_osd_file_name(c.name, &f, c.is_r582), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(f.channel, c.f.channel) << c.name;
            EXPECT_EQ(f.index, c.f.index) << c.name;
            EXPECT_EQ(f.width, c.f.width) << c.name;
            EXPECT_EQ(f.height, c.f.height) << c.name;
            EXPECT_EQ(f.type, c.f.type) << c.name;
            EXPECT_EQ(f.frames, c.f.frames) << c.name;
        } else {
            EXPECT_EQ(f.channel, -7) << "a refused name leaves the result alone: " << c.name;
            EXPECT_TRUE(con.has("Error!")) << c.name;
        }
    }
    Console con;
    // The result pointer may be null; the name is still parsed and its fields are logged.
    vemo_phase_osd_file_name("r582_channel3_index0_2_20000x40_1.argb", nullptr, 1);
    EXPECT_TRUE(con.has("alpha = 6,")) << con.text;
    EXPECT_TRUE(con.has("OSD channel:3,index:0 , width:20000, Height:40, logo_type:2")) << con.text;
}

TEST(LogoName, SizeLimitsPerConfiguration) {
    // Limits are inclusive and differ with the hd flag. Each group tries the exact limit, then one
    // more in width alone and in height alone, so that both dimensions are shown to be checked.
    struct Case {
        int (*limit)(int, int, int);
        int hd, width, height, ok;
    } cases[] = {
        {logo_limit_size, 1, 480, 270, 1},  {logo_limit_size, 1, 481, 270, 0},  {logo_limit_size, 1, 480, 271, 0},
        {logo_limit_size, 0, 192, 128, 1},  {logo_limit_size, 0, 193, 128, 0},  {logo_limit_size, 0, 192, 129, 0},
        {eas_limit_size, 1, 90000, 90, 1},  {eas_limit_size, 1, 90001, 90, 0},  {eas_limit_size, 1, 90000, 91, 0},
        {eas_limit_size, 0, 50000, 40, 1},  {eas_limit_size, 0, 50001, 40, 0},  {eas_limit_size, 0, 50000, 41, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.limit(c.hd, c.width, c.height), c.ok) << c.hd << " " << c.width << "x" << c.height;
}

class LogoSearch : public ::testing::Test {
protected:
    void SetUp() override {
        root = r582::test::test_tmp() + "/search";
        // Files left by an earlier test would also match a search. The crawl folder is
        // deliberately not created, since one test needs it to be absent.
        fs::remove_all(root);
        fs::create_directories(root + "/mnt/flash/logo");
        r582::plat::set_file_root(root);
    }
    void TearDown() override { r582::plat::set_file_root(""); }
    // The temporary stream closes at the end of the statement, so the file is on disk when this
    // returns.
    void touch(const std::string& name) { std::ofstream(root + "/mnt/flash/logo/" + name) << "x"; }
    std::string root;
};

TEST_F(LogoSearch, LastMatchInDirectoryOrderWins) {
    touch("r582_channel1_index0_0_10x10_1.argb");
    touch("r582_channel1_index0_0_20x20_1.argb");
    touch("r582_channel1_index0_1_30x30_2.argb");  // other type
    touch("r582_channel11_index0_0_40x40_1.argb");  // other port, same leading characters
    touch("r582_channel2_index0_0_50x50_1.argb");
    // Which one the folder lists last decides.
    std::string last;
    // Directory order is unspecified, so the expected name is taken from a listing of the same
    // unchanged folder. The underscore after "channel1" in the prefix keeps channel11 out.
    for (const auto& e : fs::directory_iterator(root + "/mnt/flash/logo"))
        if (e.path().filename().string().rfind("r582_channel1_index0_0", 0) == 0) last = e.path().filename();

    char name[kLogoNameSize] = {};
    Console con;
    EXPECT_EQ(vemo_search_osd_file(kLogoFlashDir, "r582_channel1_index0_0", name, sizeof name), 0);
    // Without this, two empty strings would compare equal.
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(std::string(name), last);
    EXPECT_TRUE(con.has("r582_channel1_index0_0_10x10_1.argb")) << "every match is printed";
    EXPECT_TRUE(con.has("r582_channel1_index0_0_20x20_1.argb"));
    EXPECT_EQ(vemo_search_osd_file(kLogoFlashDir, "r582_channel3_index0_0", name, sizeof name), -1);
}

TEST_F(LogoSearch, NamesThatDoNotFitAndMissingFolders) {
    // 30 characters and 40 more make 70: too long for the 32-byte buffer, refused with 70 bytes of
    // room and accepted with 71.
    std::string longname = "r582_channel4_index0_0_10x10_1" + std::string(40, 'z');
    touch(longname);
    char small[32] = {};
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(vemo_search_osd_file(kLogoFlashDir, "r582_channel4", small, sizeof small), -1);
    EXPECT_EQ(small[0], '#') << "nothing copied past the room";
    char big[kLogoNameSize] = {};
    EXPECT_EQ(vemo_search_osd_file(kLogoFlashDir, "r582_channel4", big, sizeof big), 0);
    EXPECT_EQ(std::string(big), longname);
    // Its terminator needs a byte of its own.
    std::vector<char> exact(longname.size(), '#');
    EXPECT_EQ(vemo_search_osd_file(kLogoFlashDir, "r582_channel4", exact.data(), exact.size()), -1);
    EXPECT_EQ(exact[0], '#');
    std::vector<char> room(longname.size() + 1, '#');
    EXPECT_EQ(vemo_search_osd_file(kLogoFlashDir, "r582_channel4", room.data(), room.size()), 0);
    EXPECT_EQ(std::string(room.data()), longname);

    Console con;
    // Only the flash folder exists here. The message names the device path without the temporary
    // root.
    EXPECT_EQ(vemo_search_osd_file(kLogoCrawlDir, "r582_", big, sizeof big), -1);
    EXPECT_TRUE(con.has("Couldn't open the directory:/media/ram/logo/")) << con.text;
}

TEST(LogoSplit, FramesAndPaddingOfCrawlWidths) {
    // frame_w: the width of each frame, (width + padding) / frames.
    struct Case {
        int width, frames, padding, frame_w;
    } cases[] = {
        {1, 1, 0, 1},         {8000, 1, 0, 8000},   {8192, 1, 0, 8192},    {8193, 3, 0, 2731},
        {16384, 2, 0, 8192},  {20000, 3, 1, 6667},  {50000, 7, 1, 7143},   {90000, 11, 2, 8182},
        {0, 0, 0, 0},         {-5, 0, 0, 0},
    };
    for (const Case& c : cases) {
        logo_split_result r = logo_split(c.width);
        EXPECT_EQ(r.frames, c.frames) << c.width;
        EXPECT_EQ(r.padding, c.padding) << c.width;
        // Widths of zero or less give no frames, and the checks below divide by the count.
        if (r.frames > 0) {
            EXPECT_EQ((c.width + r.padding) % r.frames, 0) << c.width;
            EXPECT_EQ((c.width + r.padding) / r.frames, c.frame_w) << c.width;
            EXPECT_LE((c.width + r.padding) / r.frames, kLogoMaxFrameWidth) << c.width;
        }
    }
}

// ffmpeg padded each image with transparent black and cut it into frames
// with crop; the regrouped image must hash the same.
TEST(LogoSplit, RegroupingMatchesFfmpegCropAndPad) {
    int checked = 0;
    for (const std::string& line : r582::vectors::read_lines("expected.txt")) {
        std::istringstream list(line);
        std::string name, md5;
        int w, h, n, d;
        // Each line holds name, width, height, frame count, padding and the MD5 of the regrouped
        // image.
        list >> name >> w >> h >> n >> d >> md5;
        std::vector<std::uint8_t> src = r582::vectors::read_file(name + ".argb");
        ASSERT_EQ(src.size(), std::size_t(w) * std::size_t(h) * 4) << name;
        logo_split_result s = logo_split(w);
        ASSERT_EQ(s.frames, n) << name;
        ASSERT_EQ(s.padding, d) << name;
        // The 0xEE fill makes any byte left unwritten show up in the hash, padding included.
        std::vector<std::uint8_t> dst(std::size_t(w + d) * std::size_t(h) * 4, 0xEE);
        Console con;
        // Takes the padded width, not the image's own. The output holds one whole frame after
        // another.
        logo_get_split_eas_number(src.data(), dst.data(), w + d, h, n, d);
        EXPECT_EQ(md5_hex(dst), md5) << name;
        // The last frame's columns past the image are transparent black.
        std::size_t frame = std::size_t((w + d) / n) * std::size_t(h) * 4, row = std::size_t((w + d) / n) * 4;
        // Padding lies at the right edge of the last frame, so each of its rows ends in 4 * d zero
        // bytes. For 20000x4 with 3 frames and padding 1, a row is 26668 bytes and a frame 106672,
        // so the first one checked is 2 * 106672 + 26668 - 4 = 240008.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 4 * d; ++x)
                EXPECT_EQ(dst[frame * std::size_t(n - 1) + row * std::size_t(y + 1) - std::size_t(4 * d) + std::size_t(x)], 0)
                    << name;
        char line[160];
        // The logged size includes the padding: 20001 * 4 * 4 = 320016 for the 20000x4 image.
        std::snprintf(line, sizeof line, "multiFrameWidth %d multiFrameHeight %d divideNum %d logoFileSize %d", (w + d) / n,
                      h, n, (w + d) * h * 4);
        EXPECT_TRUE(con.has(line)) << con.text;
        ++checked;
    }
    // Keeps an empty or shortened list from passing unnoticed.
    EXPECT_EQ(checked, 3);
}

// With one frame and no padding, regrouping comes down to a plain copy, so a destination of the
// source's size is enough.
TEST(LogoSplit, ANarrowImageIsItsOwnFrame) {
    std::vector<std::uint8_t> src = r582::vectors::read_file("logo_192x128.argb");
    ASSERT_EQ(src.size(), 192u * 128 * 4);
    logo_split_result s = logo_split(192);
    ASSERT_EQ(s.frames, 1);
    std::vector<std::uint8_t> dst(src.size());
    logo_get_split_eas_number(src.data(), dst.data(), 192, 128, s.frames, s.padding);
    EXPECT_EQ(dst, src);
}

}  // namespace
