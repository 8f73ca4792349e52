// The firmware's board model on a chip of its own: structures are handed
// to it as the firmware serves them.
#include "platform/chip/sim/sim_board.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>

#include "protocol/chip/cw_structs.h"
#include "protocol/r582_wire.h"

namespace {

using namespace r582::plat::sim;

// Gives each test its own simulated chip, with the board model on top. The tests play the
// firmware: they build a configuration as words, pass it to accept and applied, and read the
// outcome from the status area in chip memory.
class Board : public ::testing::Test {
protected:
    // One instance of every tag the model touches, 64 KiB apart.
    Board() : model(chip, layout()) {}
    SimCodecModel::Layout layout() {
        // Four instances per tag, 0x1000 apart, so APP instance 3 is at 0x203000. An unknown tag
        // or a higher index gives address 0.
        return {[this](std::uint32_t tag, std::uint32_t i) -> std::uint32_t {
                    auto it = base.find(tag);
                    return it == base.end() || i >= 4 ? 0 : it->second + 0x1000 * i;
                },
                [](std::uint32_t tag) -> std::uint32_t {
                    for (const cw_tag_info& t : cw_catalogue)
                        if (t.id == tag) return t.config_size;
                    return 4;
                },
                [this](std::uint32_t tag) -> std::uint32_t { return base.count(tag) ? 4 : 0; }};
    }
    std::uint32_t status(const char (&tag)[4], std::uint32_t i, std::size_t off) {
        std::uint32_t cfg = 0;
        for (const cw_tag_info& t : cw_catalogue)
            if (t.id == cw_tag(tag)) cfg = t.config_size;
        // An instance's status area starts right after its configuration, so the catalogue's
        // configuration size is added before the field offset.
        return chip.mem_be32(base[cw_tag(tag)] + 0x1000 * i + cfg + std::uint32_t(off));
    }
    std::vector<std::uint32_t> fud(std::uint32_t cmd, std::uint32_t total = 0, const std::uint8_t* data = nullptr,
                                   std::size_t n = 0) {
        std::vector<std::uint32_t> w(cw_fpga_update_config_st::config_size / 4, 0);
        w[cw_fud::c_u32Command / 4] = cmd;
        w[cw_fud::c_u32FileSize / 4] = total;
        w[cw_fud::c_u32ChunkSize / 4] = std::uint32_t(n);
        // As the host sends them: every word of the file byte-reversed.
        for (std::size_t k = 0; k < n; k += 4) {
            // The zeroed bytes pad the last word when n is not a multiple of 4.
            std::uint8_t b[4] = {};
            for (std::size_t j = 0; j < 4 && k + j < n; ++j) b[j] = data[k + j];
            // Bytes 01 02 03 04 of the file become the word 0x04030201.
            w[(cw_fud::c_u32Data + k) / 4] = r582::load_u32(b, r582::WordOrder::little);
        }
        return w;
    }
    void enable_i2c() { chip.mem_set_be32(base[cw_tag("I2C")] + std::uint32_t(cw_i2c::c_u32Enable), 1); }
    // Sends a bit file in 4096-byte chunks; the accepts must all hold.
    void send(std::uint32_t cmd, const std::vector<std::uint8_t>& file) {
        // A 9000-byte file goes as 4096, 4096 and 808 bytes, each chunk carrying the total size. A
        // failed assertion here leaves only this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        for (std::size_t at = 0; at < file.size(); at += cw_fud::kChunkBytes) {
            std::size_t n = std::min(cw_fud::kChunkBytes, file.size() - at);
            auto w = fud(cmd, std::uint32_t(file.size()), file.data() + at, n);
            ASSERT_TRUE(model.accept(cw_tag("FUD"), 0, w));
            model.applied(cw_tag("FUD"), 0, w);
        }
    }

    SimChip chip;
    std::map<std::uint32_t, std::uint32_t> base{{cw_tag("SYS"), 0x100000}, {cw_tag("APP"), 0x200000},
                                                {cw_tag("FUD"), 0x300000}, {cw_tag("I2C"), 0x400000}};
    // Declared after chip and base because members are built in declaration order and the model's
    // constructor is handed both.
    SimBoardModel model;
};

TEST_F(Board, BootGivesTheLogoBufferAndTheDriveStrength) {
    model.booted();
    EXPECT_EQ(status("SYS", 0, cw_sys::s_u32LogoAssetBase), SimBoardSettings{}.logo_base);
    EXPECT_EQ(status("SYS", 0, cw_sys::s_u32LogoAssetSize), SimBoardSettings{}.logo_size);
    EXPECT_EQ(chip.reg_peek(kRegDriveStrength), kDriveStrengthReset);
    EXPECT_EQ(status("APP", 3, cw_app::s_u32Loudness), std::bit_cast<std::uint32_t>(-23.0f));
}

TEST_F(Board, LoudnessFollowsTheVolumeItWasGiven) {
    model.set_base_loudness(2, -16.0f);
    model.booted();
    EXPECT_EQ(std::bit_cast<float>(status("APP", 2, cw_app::s_u32Loudness)), -16.0f);
    // Applies one volume to instance 2 and returns the loudness that follows from it.
    auto app = [&](std::uint32_t mantissa, std::uint32_t exponent) {
        std::vector<std::uint32_t> w(cw_audio_post_process_config_st::config_size / 4, 0);
        w[cw_app::c_u32VolumeAdjustMantissa / 4] = mantissa;
        w[cw_app::c_u32VolumeAdjustExponent / 4] = exponent;
        model.applied(cw_tag("APP"), 2, w);
        return std::bit_cast<float>(status("APP", 2, cw_app::s_u32Loudness));
    };
    // The factor is mantissa / 2^31 times 2^(exponent - 126). Here that is 0.625 * 16 = 10, the
    // next line is 0.8 / 8 = 0.1, and the third is 0.25 * 4 = 1.
    EXPECT_NEAR(app(0x50000000, 130), -16.0f + 20.0f, 1e-4);  // 10x: +20 dB
    EXPECT_NEAR(app(0x66666666, 123), -16.0f - 20.0f, 1e-4);  // 0.1x
    EXPECT_NEAR(app(0x20000000, 128), -16.0f, 1e-5);           // 1x in the frexp form
    // A zero mantissa cannot go through the logarithm, so it counts as a factor of 1.
    EXPECT_EQ(app(0, 0), -16.0f) << "never given a volume: unity";
    model.force_loudness(2, 0xFFFFFFFFu);
    EXPECT_EQ(status("APP", 2, cw_app::s_u32Loudness), 0xFFFFFFFFu);
    app(0x50000000, 130);
    EXPECT_EQ(status("APP", 2, cw_app::s_u32Loudness), 0xFFFFFFFFu) << "a forced word stays";
}

TEST_F(Board, FpgaUpdateOverTheEnabledBus) {
    SimBoardSettings s;
    s.fpga_version[0] = 0x0102;
    s.fpga_version[1] = 0x0203;
    model.set_settings(s);
    model.booted();
    // The bus must be enabled for a real command, but not for the idle structure with command 0.
    EXPECT_FALSE(model.accept(cw_tag("FUD"), 0, fud(cw_fud::kQueryInput))) << "bus not enabled";
    EXPECT_TRUE(model.accept(cw_tag("FUD"), 0, fud(0))) << "an idle structure is taken";
    enable_i2c();
    // The structure announces a 100-byte file but carries no data, so it is refused even with the
    // bus enabled.
    EXPECT_FALSE(model.accept(cw_tag("FUD"), 0, fud(cw_fud::kProgramInput, 100, nullptr, 0))) << "empty chunk";
    for (std::uint32_t which : {0u, 1u}) {
        // The output query is the command right after the input query, so which selects the FPGA
        // and also its expected version.
        model.applied(cw_tag("FUD"), 0, fud(cw_fud::kQueryInput + which));
        EXPECT_EQ(status("FUD", 0, cw_fud::s_u32Version), s.fpga_version[which]);
    }

    auto in = fpga_bit_file('I', 0x0200, 9000);  // three chunks, the last one short
    ASSERT_NO_FATAL_FAILURE(send(cw_fud::kProgramInput, in));
    EXPECT_EQ(status("FUD", 0, cw_fud::s_u32Result), cw_fud::kResultSuccess);
    EXPECT_EQ(status("FUD", 0, cw_fud::s_u32Version), 0x0200u);
    EXPECT_EQ(model.fpga_programmed(0), in);
    EXPECT_EQ(model.fpga_version(0), 0x0200u);
    // Programming the input FPGA leaves the version of the output one as it was set.
    EXPECT_EQ(model.fpga_version(1), 0x0203u);

    // The output FPGA refuses the input's file; a file without its mark is no bit stream.
    ASSERT_NO_FATAL_FAILURE(send(cw_fud::kProgramOutput, in));
    EXPECT_EQ(status("FUD", 0, cw_fud::s_u32Result), cw_fud::kResultFailed);
    EXPECT_EQ(model.fpga_version(1), 0x0203u);
    std::vector<std::uint8_t> junk(5000, 0x5A);
    ASSERT_NO_FATAL_FAILURE(send(cw_fud::kProgramOutput, junk));
    EXPECT_EQ(status("FUD", 0, cw_fud::s_u32Result), cw_fud::kResultInvalid);
    // The count is per file and not per chunk, and it includes the refused file and the invalid
    // one.
    EXPECT_EQ(model.programmings(), 3);
}

}  // namespace
