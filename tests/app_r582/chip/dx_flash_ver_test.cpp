// Boot-flash version reading on the simulated chip: the boot code's record,
// the upgrade layout in the flash, and known images by CRC-32.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_r582/chip/dx_flash_ver.h"
#include "app_r582/chip/dx_memory.h"
#include "chip_fixture.h"
#include "platform/chip/sim/sim_boot_code.h"
#include "platform/chip/sim/sim_spi_flash.h"
#include "platform/common/fileroot.h"
#include "protocol/r582_wire.h"
#include "tests/test_tmp.h"

using r582::plat::sim::SimFlashSettings;
using r582::plat::sim::SimSpiFlash;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts the most significant byte first whatever the host's byte order, so 0x00010003 becomes 00 01
// 00 03, as the flash holds it.
Bytes words_be(std::initializer_list<std::uint32_t> w) {
    Bytes b;
    for (std::uint32_t v : w)
        for (int k = 3; k >= 0; --k) b.push_back(std::uint8_t(v >> (8 * k)));
    return b;
}

// A record is three words, the last of them the CRC. A bad one differs in a single bit of that
// word, so only a real CRC check can reject it.
Bytes record(std::uint32_t version, bool good_crc = true) {
    auto r = r582::plat::sim::sim_version_record(version);
    return words_be({r[0], r[1], good_crc ? r[2] : r[2] ^ 1});
}

struct Image {
    std::uint32_t version;
    std::uint32_t marker;
};
// Either of the first two markers makes an image eligible. The third stands for any other value,
// which must rule the image out however new its version is.
constexpr std::uint32_t kValid = 0xAAAAAAAA, kValid2 = 0x77777777, kInvalid = 0x12345678;

// Builds 12 words, 48 bytes: version and marker of image 1, the same for image 2, four zero words,
// two magic words at offset 32, the header's own version at offset 40 and a closing zero. With
// magic false both magic words are wrong and the rest stays valid.
Bytes header(Image one, Image two, std::uint32_t header_version, bool magic = true) {
    return words_be({one.version, one.marker, two.version, two.marker, 0, 0, 0, 0, magic ? 0x4D41474Eu : 0x4D41474Fu,
                     magic ? 0x554D0000u : 0, header_version, 0});
}

// The last four bytes of img chosen so that its CRC-32 is `target`.
void forge_crc(Bytes& img, std::uint32_t target) {
    // Runs the CRC forward over everything but the last four bytes. img must hold at least four,
    // since the unsigned subtraction in the loop would wrap otherwise.
    std::uint32_t reg = 0xFFFFFFFF;
    for (std::size_t i = 0; i < img.size() - 4; ++i)
        reg = crc32_table[(reg ^ img[i]) & 0xFF] ^ (reg >> 8);
    // Undoes the final inversion of the CRC, then steps the register back over four bytes. The top
    // bytes of the 256 table entries all differ, so the top byte of the register tells which entry
    // was used last and the search always ends.
    std::uint32_t want = ~target;
    for (int k = 0; k < 4; ++k) {
        int idx = 0;
        while ((crc32_table[std::size_t(idx)] >> 24) != (want >> 24)) ++idx;
        want = ((want ^ crc32_table[std::size_t(idx)]) << 8) | std::uint32_t(idx);
    }
    // want is now the register that four zero bytes would carry to the target. Feeding in the
    // difference from the real register, low byte first, has the same effect, so those four bytes
    // complete the image.
    for (int k = 0; k < 4; ++k) img[img.size() - 4 + std::size_t(k)] = std::uint8_t((want ^ reg) >> (8 * k));
}

// Adds an open handle on chip 0 and a simulated flash attached to that chip, on top of the
// three-chip fixture.
class VersionTest : public chiptest::ChipTest {
protected:
    void SetUp() override {
        ChipTest::SetUp();
        // The flash's words end some time after they start; the read's
        // pause outlasts that, and the registers' accesses stay far quicker.
        r582::plat::set_time_scale(20);
        // If this fails, SetUp returns with h still null, which is why TearDown tests h before
        // closing it.
        ASSERT_EQ(DxOpen(0, &h), DX_SUCCESS);
        flash = std::make_unique<SimSpiFlash>(sim->chip(0));
    }
    void TearDown() override {
        // The flash was built on a chip owned by sim, so it goes first. The handle must be closed
        // before the base class removes the chip device it works through.
        flash.reset();
        if (h) DxClose(&h);
        r582::plat::set_file_root("");
        ChipTest::TearDown();
    }
    // Upgrade layout: base record at 0x800 (its magic marks the layout),
    // image records at 0x10000 and 0x20000.
    void upgrade_layout(std::uint32_t base, std::uint32_t v1, std::uint32_t v2) {
        // A version of 0 still writes a complete record with a matching CRC; it does not leave the
        // place erased.
        flash->load(0x800, record(base));
        flash->load(0x10000, record(v1));
        flash->load(0x20000, record(v2));
    }
    DX_HANDLE h = nullptr;
    std::unique_ptr<SimSpiFlash> flash;
};

TEST(Crc32, IsTheStandardCrc) {
    const char* check = "123456789";
    EXPECT_EQ(CRC32(reinterpret_cast<const std::uint8_t*>(check), 9), 0xCBF43926u);
    // With no bytes the starting value and the final inversion cancel out, so the result is 0 and
    // the pointer is not needed.
    EXPECT_EQ(CRC32(nullptr, 0), 0u);
    EXPECT_EQ(crc32_table[1], 0x77073096u);
    EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
    // Values zlib's crc32 gives for these bytes.
    Bytes ff(8192, 0xFF), ramp(8192);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::uint8_t(i * 7 + 1);
    EXPECT_EQ(CRC32(ff.data(), 8192), 0xB4293435u);
    EXPECT_EQ(CRC32(ramp.data(), 8192), 0xB2B2822Eu);
    // The simulator's own CRC must agree, because its version records are made for the library to
    // check.
    EXPECT_EQ(CRC32(ramp.data(), 8192), r582::plat::sim::sim_crc32(ramp.data(), 8192));
}

TEST_F(VersionTest, VersionComesFromTheChipThenTheFlash) {
    struct Case {
        const char* what;
        bool mem_record;          // the boot code's record in the chip
        bool mem_crc_good;
        Bytes header_a, header_b;  // empty: erased
        std::uint32_t base, v1, v2;
        // Applies to image 1's record at 0x10000 only; the base record and image 2's record stay
        // valid.
        bool record_crc_good;
        dxErrCode want;
        std::uint32_t version;
    };
    const std::uint32_t b = 0x00010001;
    // The expected version tells which source was read. With "image 2 as new as image 1" the
    // header gives 0x00010003 for both, but the record at 0x20000 says 0x00010005, so the result
    // 0x00010003 proves that image 1 was kept. With "equal header versions: B" both headers have
    // version 7, and B's image 2 wins with 0x00010002 although A offers the newer 0x00010003.
    const Case cases[] = {
        {"record in the chip", true, true, {}, {}, b, 0x00010003, 0x00010002, true, DX_SUCCESS, 0x00010004},
        {"chip record with a wrong CRC falls through", true, false, {}, {}, b, 0, 0, true, DX_SUCCESS, b},
        {"no header: base image", false, false, {}, {}, b, 0x00010003, 0x00010005, true, DX_SUCCESS, b},
        {"image 1 newest valid", false, false, header({0x00010003, kValid}, {0x00010002, kValid2}, 1), {}, b,
         0x00010003, 0x00010002, true, DX_SUCCESS, 0x00010003},
        {"image 2 newer than image 1", false, false, header({0x00010003, kValid}, {0x00010004, kValid2}, 1), {}, b,
         0x00010003, 0x00010004, true, DX_SUCCESS, 0x00010004},
        {"invalid markers are never selected", false, false, header({0x00010003, kInvalid}, {0x00010004, 0}, 1), {},
         b, 0x00010003, 0x00010004, true, DX_SUCCESS, b},
        {"images not newer than the base", false, false, header({0x00010001, kValid}, {0x00010000, kValid}, 1), {},
         b, 0x00010001, 0x00010000, true, DX_SUCCESS, b},
        // The records behind the images differ from the header's versions,
        // so the record read shows which image was selected.
        {"image 1 as new as the base is not selected", false, false,
         header({0x00010001, kValid}, {0x00010000, kValid}, 1), {}, b, 0x00010004, 0x00010005, true, DX_SUCCESS, b},
        {"image 2 as new as image 1 is not selected", false, false,
         header({0x00010003, kValid}, {0x00010003, kValid2}, 1), {}, b, 0x00010003, 0x00010005, true, DX_SUCCESS,
         0x00010003},
        {"equal header versions: B", false, false, header({0x00010003, kValid}, {0, 0}, 7),
         header({0, 0}, {0x00010002, kValid}, 7), b, 0x00010003, 0x00010002, true, DX_SUCCESS, 0x00010002},
        {"larger header version: A", false, false, header({0x00010003, kValid}, {0, 0}, 8),
         header({0, 0}, {0x00010002, kValid}, 7), b, 0x00010003, 0x00010002, true, DX_SUCCESS, 0x00010003},
        {"header without its magic counts as none", false, false, header({0x00010003, kValid}, {0, 0}, 9, false), {},
         b, 0x00010003, 0, true, DX_SUCCESS, b},
        {"selected record with a wrong CRC", false, false, header({0x00010003, kValid}, {0, 0}, 1), {}, b,
         0x00010003, 0, false, DX_ERR_MAX, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new flash for each case starts erased, so no header from the previous case can be
        // picked up.
        flash = std::make_unique<SimSpiFlash>(sim->chip(0));
        // The chip itself is kept between cases, so the three words of its version record have to
        // be cleared by hand.
        for (std::uint32_t k = 0; k < 3; ++k) sim->chip(0).reg_poke(0x0E9000 + 4 * k, 0);
        if (c.mem_record) {
            // In the first case 0x00010004 is in none of the flash records, so that result can
            // only come from the chip.
            auto r = r582::plat::sim::sim_version_record(0x00010004);
            if (!c.mem_crc_good) r[2] ^= 0x100;
            for (std::uint32_t k = 0; k < 3; ++k) sim->chip(0).reg_poke(0x0E9000 + 4 * k, r[k]);
        }
        upgrade_layout(c.base, c.v1, c.v2);
        // Loaded after upgrade_layout, so that it replaces the good record at 0x10000.
        if (!c.record_crc_good) flash->load(0x10000, record(c.v1, false));
        if (!c.header_a.empty()) flash->load(0x30000, c.header_a);
        if (!c.header_b.empty()) flash->load(0x40000, c.header_b);
        std::uint32_t v = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(d7spi_ver_get(h, &v), c.want);
        std::string out = testing::internal::GetCapturedStdout();
        if (c.want == DX_SUCCESS) {
            EXPECT_EQ(v, c.version);
        }
        // The sector selection prints this line, so it must appear whenever the chip gave no valid
        // record and the search went on to the flash.
        if (!c.mem_record || !c.mem_crc_good) {
            EXPECT_NE(out.find("auth_sector_select:0x"), std::string::npos) << out;
        }
    }
}

// A flash window that cannot be read holds no version.
TEST_F(VersionTest, AnUnreadableFlashWindowGivesNoVersion) {
    upgrade_layout(0x00010001, 0, 0);
    // The address ends in 0x800, the flash offset where upgrade_layout put the base record. Once
    // the failure is lifted the same handle reads the version, so an earlier error must not stick.
    sim->fail_register(0, 0x320800, true);
    std::uint32_t v = 0;
    EXPECT_EQ(d7flash_ver_get(h, &v), DX_ERR_MAX);
    sim->fail_register(0, 0x320800, false);
    EXPECT_EQ(d7flash_ver_get(h, &v), DX_SUCCESS);
    EXPECT_EQ(v, 0x00010001u);
}

TEST_F(VersionTest, KnownImagesAreFoundByTheCrcOfTheirFirst8192Bytes) {
    for (int k = 0; k < D7_KNOWN_IMAGES; ++k) {
        SCOPED_TRACE(k);
        Bytes img(8192);
        // The pattern depends on k, so the images differ in their contents and not just in the
        // four forged bytes.
        for (std::size_t i = 0; i < img.size(); ++i) img[i] = std::uint8_t(i * 13 + std::size_t(k));
        forge_crc(img, bin_crc_list[k]);
        // Checks the forged image with the simulator's CRC, so a mistake in forge_crc is not taken
        // for a fault in the lookup.
        ASSERT_EQ(r582::plat::sim::sim_crc32(img.data(), img.size()), bin_crc_list[k]);
        flash->load(0, img);
        flash->load(8192, Bytes(64, std::uint8_t(k)));  // beyond the compared bytes
        std::uint32_t v = 0;
        ASSERT_EQ(d7flash_ver_cmp(h, &v), DX_SUCCESS);
        EXPECT_EQ(v, bin_ver_list[k]);
        v = 0;
        // The image also covers offset 0x800 with pattern bytes, so no base record is there and
        // the version has to come from the CRC match. The first known image gives 0x00010000, and
        // each later one is one higher.
        EXPECT_EQ(d7spi_ver_get(h, &v), DX_SUCCESS);
        EXPECT_EQ(v, 0x00010000u + std::uint32_t(k));
    }
    // A plain fill matches no known CRC, so both the direct lookup and the full search must fail.
    Bytes other(8192, 0x5A);
    flash->load(0, other);
    std::uint32_t v = 0xABCD;
    EXPECT_EQ(d7spi_ver_get(h, &v), DX_ERR_MAX);
    EXPECT_EQ(d7flash_ver_cmp(h, &v), DX_ERR_MAX);
}

// A flash that stops answering is reported as such, not read as a version.
TEST_F(VersionTest, FlashTimeoutIsPassedUp) {
    // Record and header are valid, so the stalled controller is the only reason for the reads
    // below to fail.
    upgrade_layout(0x00010001, 0x00010003, 0);
    flash->load(0x30000, header({0x00010003, kValid}, {0, 0}, 1));
    SimFlashSettings s;
    s.controller_never_done = true;
    flash->set_settings(s);
    std::uint32_t v = 0x77;
    EXPECT_EQ(d7spi_ver_get(h, &v), DX_ERR_TIMEOUT);
    // The caller's variable must keep its old value on a timeout, and below the header pointer
    // must stay null.
    EXPECT_EQ(v, 0x77u);
    const std::uint8_t* hdr = nullptr;
    // 48 bytes each, the length of one header, for the two candidates the selection compares.
    std::uint8_t a[48], bb[48];
    EXPECT_EQ(auth_sector_select(h, a, bb, &hdr), DX_ERR_TIMEOUT);
    EXPECT_EQ(hdr, nullptr);
}

TEST_F(VersionTest, BootFlashCheckComparesWithTheProductIni) {
    const std::string root = r582::test::test_tmp() + "/flashver";
    ASSERT_EQ(r582::plat::make_dirs(root + "/opt"), 0);
    // The library is given "/opt/product.ini" and finds it below this root, so no file of the host
    // is touched. The lambda writes to the full path but returns the short one.
    r582::plat::set_file_root(root);
    auto ini = [&](const char* text) {
        std::FILE* f = std::fopen((root + "/opt/product.ini").c_str(), "wb");
        std::fputs(text, f);
        std::fclose(f);
        return "/opt/product.ini";
    };
    upgrade_layout(0x00010002, 0, 0);
    // The version is read as hexadecimal with or without 0x, and the first SPIFlashVer line
    // counts: 10002 matches the flash and the later 1 is ignored. A file that names a product but
    // no version passes, since there is nothing to compare.
    struct Case {
        const char* text;
        dxErrCode want;
        const char* out;
        const char* err;
    } cases[] = {
        {"Product = Z12U\nSPIFlashVer = 10002\nSPIFlashVer = 1\n", DX_SUCCESS, "SPI flash version is 0x10002\n", ""},
        {"Product = Z12U\nSPIFlashVer = 0x00010003\n", DX_ERR_BAD_PARAMETER, "",
         "SPI flash version validation failed! Version in SPI flash is 0x10002, Version should use 0x10003\n"},
        {"Product = Z12U\n", DX_SUCCESS, "", ""},
        {"", DX_ERR_UNKNOWN, "", "Fail to read the ini file: \"/opt/product.ini\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* path = ini(c.text);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(DxValidateSPIFlashVer(h, path), c.want);
        std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
        // Reading the version can print lines of its own, so stdout is searched for the text while
        // stderr has to match exactly.
        EXPECT_NE(out.find(c.out), std::string::npos) << out;
        EXPECT_EQ(err, c.err);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxValidateSPIFlashVer(h, "/opt/none.ini"), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to open file: \"/opt/none.ini\"\n");

    // No version anywhere: the check says it could not read one.
    flash->load(0x800, Bytes(12, 0xFF));
    // The last case of the loop left a file without a version line, so a good one is written
    // again; the failure then comes from the base record just overwritten with 0xFF.
    ini("SPIFlashVer = 10002\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxValidateSPIFlashVer(h, "/opt/product.ini"), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SPI flash version validation failed! Can not read out SPI flash version\n");
}

}  // namespace
