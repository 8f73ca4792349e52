/*
 * Runs the logo download ioctl end to end: a patterned image is written under a temporary file
 * root, the ioctl is given its /mnt/flash/logo path, and the chip's memory is read back and
 * compared. The buffer's base and size come from two SYS status words, so a test has to bring a
 * chip up before it downloads to it. Refused downloads are judged by their return code, by the
 * text they print and by the chip's memory staying zero.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_r582/chip/dx_memory.h"
#include "ioctl_fixture.h"
#include "platform/common/fileroot.h"
#include "protocol/r582_wire.h"
#include "tests/test_tmp.h"

using namespace ioctltest;

namespace {

constexpr std::uint32_t kBase = 0x08000000, kRoom = 0x00400000;

class Logo : public IoctlTest {
protected:
    void SetUp() override {
        IoctlTest::SetUp();
        root = r582::test::test_tmp() + "/root";
        // Images left by an earlier run would otherwise still be found, and the missing-file case
        // needs none.argb to be absent.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root + "/mnt/flash/logo");
        r582::plat::set_file_root(root);
    }
    void TearDown() override {
        IoctlTest::TearDown();
        r582::plat::set_file_root("");
    }
    void up(int chip, std::uint32_t base = kBase, std::uint32_t room = kRoom) {
        // An ASSERT only returns from the function it stands in, so callers wrap up() in
        // ASSERT_NO_FATAL_FAILURE as well, or they would go on with a chip that failed to start.
        ASSERT_NO_FATAL_FAILURE(bring_up(chip));
        fw(chip).set_status(cw_tag("SYS"), 0, cw_sys::s_u32LogoAssetBase, base);
        fw(chip).set_status(cw_tag("SYS"), 0, cw_sys::s_u32LogoAssetSize, room);
    }
    // A file of n bytes, each its own index pattern.
    std::vector<std::uint8_t> file(const std::string& name, std::size_t n) {
        std::vector<std::uint8_t> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + 1);
        // The stream is a temporary, closed and flushed at the end of this statement, so the whole
        // file is on disk before a download reads it.
        std::ofstream(root + "/mnt/flash/logo/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(n));
        return b;
    }
    int download(int chip, const std::string& name, std::int32_t offset, std::int32_t w, std::int32_t h,
                 std::int32_t n, std::int32_t type) {
        // The order of the slots is the interface: offset, width, height, frame count, type, then
        // one left at zero.
        vemo_d7_para p[6] = {{0, offset}, {0, w}, {0, h}, {0, n}, {0, type}, {0, 0}};
        std::string path = "/mnt/flash/logo/" + name;
        return vemo_d7_ioctl(chip, VEMO_D7_LOGO_DOWNLOAD, vemo_d7_arg(p, path.c_str()));
    }
    std::vector<std::uint8_t> chip_bytes(int chip, std::uint32_t addr, std::size_t n) {
        std::vector<std::uint8_t> b(n);
        chips->dud().chip(chip).mem_read(addr, b.data(), n);
        return b;
    }
    std::string root;
};

TEST_F(Logo, StillAndAnimatedImagesLandAsTheFileHasThem) {
    ASSERT_NO_FATAL_FAILURE(up(0));
    DX_HANDLE dx = vemo_d7_dx_handle(0);
    // Gives the swap mode a known value, so the check after the download can tell whether it was
    // put back.
    DxSetEndianSwap(dx, 0);
    auto still = file("still.argb", 4 * 2 * 4);
    EXPECT_EQ(download(0, "still.argb", 16, 4, 2, 1, 0), 0);
    EXPECT_EQ(chip_bytes(0, kBase + 16, still.size()), still);
    EXPECT_EQ(DxGetEndianSwap(dx), 0);  // restored

    // Three frames of 2 x 2 pixels at 4 bytes each make 48 bytes. In memory a table of three
    // big-endian addresses comes first, 12 bytes long, so the frames start at start + 12, start +
    // 28 and start + 44.
    auto anim = file("anim.argb", 2 * 2 * 4 * 3);
    EXPECT_EQ(download(0, "anim.argb", 64, 2, 2, 3, 1), 0);
    std::uint32_t start = kBase + 64;
    auto table = chip_bytes(0, start, 12);
    for (std::uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(r582::load_u32(table.data() + 4 * i, r582::WordOrder::big), start + 12 + 16 * i) << i;
    EXPECT_EQ(chip_bytes(0, start + 12, anim.size()), anim);
}

TEST_F(Logo, RefusalsAndTheirCodes) {
    ASSERT_NO_FATAL_FAILURE(up(0));
    file("img.argb", 4 * 2 * 4);
    file("one.argb", 4000);
    file("long.argb", 4 * 2 * 4 + 1);
    file("empty.argb", 0);
    struct Case {
        const char* what;
        const char* name;
        std::int32_t offset, w, h, n, type;
        int want;
        const char* line;
    };
    // Each row breaks one rule and keeps the rest plausible. 1000 frames of 1 x 1 need exactly the
    // 4000 bytes of one.argb; 65536 x 16384 x 4 is 2^32, which wraps to 0 and would match the
    // empty file; -4 x -2 x 4 is 32, the true size of img.argb. An image at kRoom - 32 ends
    // exactly at the buffer's end and is still expected to be refused.
    const Case cases[] = {
        {"frames above 999", "one.argb", 0, 1, 1, 1000, 1, 32, "Wrong NFrames, should be 1~999"},
        {"offset not on a word", "img.argb", 2, 4, 2, 1, 0, 1, "AssetOffset must be 4 bytes alignment"},
        {"file one byte long", "long.argb", 0, 4, 2, 1, 0, 8, "File size: 33, set logo size 32"},
        {"size passing 32 bits", "empty.argb", 0, 65536, 16384, 1, 0, 8, "not equal to the size you set"},
        {"beyond the buffer", "img.argb", std::int32_t(kRoom - 32), 4, 2, 1, 0, 16, "Logo asset is beyond buffer"},
        {"unknown type", "img.argb", 0, 4, 2, 1, 5, -1, "Wrong logo type"},
        {"no file", "none.argb", 0, 4, 2, 1, 0, 2, "can't open logo file /mnt/flash/logo/none.argb"},
        {"negative size", "img.argb", 0, -4, -2, 1, 0, 8, "not equal to the size you set"},
        // the offset is the chip's unsigned word: never a place before the buffer
        {"offset before the buffer", "img.argb", -32, 4, 2, 1, 0, 16, "Logo asset is beyond buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        out.clear();
        EXPECT_EQ(download(0, c.name, c.offset, c.w, c.h, c.n, c.type), c.want);
        EXPECT_TRUE(out.has(c.line)) << out.text();
    }
    // Covers the 32 bytes before the buffer, where offset -32 would land, and the first 8 bytes
    // inside it. The pattern starts with 1, 8, 15, so even a partial write would show.
    EXPECT_EQ(chip_bytes(0, kBase - 32, 40), std::vector<std::uint8_t>(40, 0));
}

TEST_F(Logo, EachChipUsesItsOwnBufferUntilItCloses) {
    ASSERT_NO_FATAL_FAILURE(up(0, kBase));
    ASSERT_NO_FATAL_FAILURE(up(1, kBase + 0x100000));
    auto img = file("img.argb", 32);
    ASSERT_EQ(download(0, "img.argb", 0, 4, 2, 1, 0), 0);
    ASSERT_EQ(download(1, "img.argb", 0, 4, 2, 1, 0), 0);
    EXPECT_EQ(chip_bytes(1, kBase + 0x100000, 32), img);
    // Chip 1 must not have used chip 0's base.
    EXPECT_EQ(chip_bytes(1, kBase, 32), std::vector<std::uint8_t>(32, 0));
    // A chip brought up again may put its buffer elsewhere.
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_HOSTIF_CLOSE, {}), 0);
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_CLOSE, {}), 0);
    // A base remembered from the first bring-up would send this image to kBase and leave the new
    // place without it.
    ASSERT_NO_FATAL_FAILURE(up(0, kBase + 0x200000));
    ASSERT_EQ(download(0, "img.argb", 0, 4, 2, 1, 0), 0);
    EXPECT_EQ(chip_bytes(0, kBase + 0x200000, 32), img);
}

}  // namespace
