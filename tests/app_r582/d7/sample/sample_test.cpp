// The bring-up sample against two simulated chips: boot, FPGA update or
// none, the sample configuration and the channels it starts.
#include "app_r582/d7/sample/sample_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/pcie_hal.h"
#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"
#include "platform/bringup/reg_model.h"
#include "platform/bringup/sim_chip_regs.h"
#include "platform/chip/sim/sim_board.h"
#include "platform/chip/sim/sim_chipset.h"
#include "platform/chip/sim/sim_images.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "platform/common/named_sem.h"
#include "tests/test_tmp.h"

using namespace r582::plat;
using namespace r582::plat::sim;

namespace {

// Parsing ends at the first character that is not a hex digit, so a line end, a carriage return or
// a trailing word is dropped: "0x12 rev" gives 0x12. Either case of the prefix and of the digits
// is accepted, and a prefix with no digit after it gives 0.
TEST(SampleHex, DigitsUpToTheFirstThatIsNone) {
    struct Case {
        const char* text;
        std::uint32_t value;
    } cases[] = {
        {"0x1A2B\n", 0x1A2B}, {"0x1A2B", 0x1A2B},  // a last line without its end keeps every digit
        {"0xabc\r\n", 0xABC}, {"0X00ff", 0xFF}, {"0x", 0}, {"0", 0}, {"0x12 rev", 0x12},
    };
    for (const Case& c : cases) EXPECT_EQ(HexStr_to_int(c.text), c.value) << c.text;
}

class Sample : public ::testing::Test {
protected:
    // Builds a fresh card and file tree for each test. The chip device, file root, semaphores, HAL
    // and log sink are process-wide settings, put in place before the sample runs and undone in
    // TearDown.
    void SetUp() override {
        set_time_scale(20);
        chips = std::make_unique<SimChipSet>(2);
        set_chip_device(&chips->dud());
        // Each register view is built on a chip owned by the set, which is why TearDown clears the
        // views before it resets the set.
        for (int i = 0; i < 2; ++i) regs.push_back(std::make_unique<bringup::SimChipRegs>(chips->dud().chip(i)));
        root = r582::test::test_tmp() + "/root";
        // Tests delete and rewrite files below this root, so whatever an earlier one left is
        // removed before the install.
        std::filesystem::remove_all(root);
        ASSERT_EQ(bringup::install_boot_ini(root), 0);
        ASSERT_EQ(install_chip_files(root), 0);
        ASSERT_EQ(install_fpga_files(root, 0x0100, 0x0200), 0);
        set_file_root(root);
        // The process id in the prefix keeps test processes that run at the same time from sharing
        // semaphores.
        sems = std::make_unique<PosixNamedSemaphores>("r582smp" + std::to_string(getpid()) + "-");
        set_named_semaphores(sems.get());
        saved_hal = my_hal;
        my_hal = pcie_hal;
        // The sink captures the fixture, so TearDown replaces it before anything else is taken
        // down.
        set_log_sink([this](const std::string& l) {
            std::lock_guard lk(mu);
            text += l;
        });
        vemo_d7_create();
    }
    void TearDown() override {
        set_log_sink({});
        regs.clear();
        set_chip_device(nullptr);
        chips.reset();
        // Named semaphores outlive the process unless unlinked. This goes through the fixture's
        // own object, which knows the prefix, while it is still installed.
        for (int i = 0; i < 2; ++i) sems->unlink(("/zidizu-d7-" + std::to_string(i) + "-ddr").c_str());
        set_named_semaphores(nullptr);
        my_hal = saved_hal;
        set_file_root("");
        set_time_scale(1);
    }
    bool said(const std::string& s) {
        std::lock_guard lk(mu);
        return text.find(s) != std::string::npos;
    }
    int count(const std::string& s) {
        std::lock_guard lk(mu);
        int n = 0;
        // The search resumes one character after each hit, so overlapping matches would count too.
        for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
        return n;
    }
    // A path that cannot be opened gives an empty vector, not an error.
    std::vector<std::uint8_t> file(const std::string& path) {
        std::ifstream in(root + path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::unique_ptr<SimChipSet> chips;
    std::vector<std::unique_ptr<bringup::SimChipRegs>> regs;
    std::unique_ptr<PosixNamedSemaphores> sems;
    MCL_HAL saved_hal{};
    std::string root;
    // Guards text, which the log sink appends to while a test may be searching it.
    std::mutex mu;
    std::string text;
};

// The input FPGAs already run the file's version; the output FPGAs are
// older than the last line, which has no line end.
TEST_F(Sample, SystemComesUpWithOneFpgaUpdatedAndOneLeft) {
    std::ofstream(root + kFpgaVersionFile, std::ios::trunc) << "0x0100\n0x0200";
    char* argv[] = {nullptr, nullptr};
    ASSERT_EQ(test_main(2, argv), 0) << text;
    EXPECT_TRUE(said("<<<<<< SYSTEM IS UP >>>>>>"));
    EXPECT_EQ(count("Don't need to update FPGA."), 2) << "both input FPGAs";
    EXPECT_EQ(count("FPGA program success!"), 2) << "both output FPGAs";
    EXPECT_TRUE(said("local FPGA file version = 0x200"));
    for (int c = 0; c < 2; ++c) {
        SimFirmware& fw = chips->firmware(c);
        EXPECT_EQ(fw.fpga_version(0), 0x0100u) << c;
        EXPECT_EQ(fw.fpga_version(1), 0x0200u) << c;
        EXPECT_EQ(fw.fpga_programmed(1), file(kFpgaBitFile[1])) << "the bytes of the file, chunk by chunk";
        EXPECT_EQ(fw.fpga_programmings(), 1) << c;
        // The whole register is compared: bit 9 is set and every other bit still has its reset
        // value.
        EXPECT_EQ(chips->dud().chip(c).reg_peek(kRegDriveStrength), kDriveStrengthReset | 0x200) << c;
        // The sample configuration, the cadence database by its tag.
        for (const char* tag : {"CDB", "MAL", "SYS", "ICH", "OCH", "DIN", "PSI", "ADC", "VPP", "VSC", "VEN", "TPG",
                                "AEN", "APP", "TMX", "PEI", "PEP"})
            EXPECT_FALSE(chips->log().of(c, cw_tag({tag[0], tag[1], tag[2], 0})).empty()) << tag << " on chip " << c;
        EXPECT_EQ(fw.field(cw_tag("TMX"), 0, cw_tmx::c_u32BitRate), 70000000u);
        for (std::uint32_t och : {0u, 1u, 9u, 4u, 5u, 12u, 13u})
            EXPECT_EQ(fw.channel_state(cw_tag("OCH"), och), std::uint32_t(CW_COMMAND_START)) << och;
        for (std::uint32_t ich : {0u, 6u})
            EXPECT_EQ(fw.channel_state(cw_tag("ICH"), ich), std::uint32_t(CW_COMMAND_START)) << ich;
    }
    EXPECT_FALSE(said("Error occured"));
}

// Chip 1 refuses both of its bit streams and chip 0 takes both, hence two messages of each kind.
// The result is still 0: a failed programming does not end the sequence.
TEST_F(Sample, BothFpgasUpdatedAndAFailedProgramming) {
    char* argv[] = {nullptr, nullptr};
    // The settings are read, changed in one field and written back, so the rest of the board stays
    // as it was.
    SimBoardSettings s = chips->firmware(1).board_settings();
    s.force_result = int(cw_fud::kResultInvalid);
    chips->firmware(1).set_board_settings(s);  // before the boot
    ASSERT_EQ(install_fpga_files(root, 0x0300, 0x0300), 0);
    ASSERT_EQ(test_main(2, argv), 0);
    EXPECT_EQ(chips->firmware(0).fpga_version(0), 0x0300u);
    EXPECT_EQ(chips->firmware(0).fpga_version(1), 0x0300u);
    EXPECT_EQ(chips->firmware(1).fpga_version(0), 0x0100u) << "the refused bit stream changed nothing";
    EXPECT_EQ(count("FPGA bit stream invalid!"), 2);
    EXPECT_EQ(count("FPGA program success!"), 2);
}

TEST_F(Sample, MissingFilesAndChipsEndTheSequence) {
    std::filesystem::remove(root + kFpgaVersionFile);
    char* argv[] = {nullptr, nullptr};
    EXPECT_NE(test_main(2, argv), 0);
    EXPECT_TRUE(said("Can't open file /opt/autorun/dud/do7753/bin/fpga_ver/fpga_ver.ini!"));
    EXPECT_FALSE(said("SYSTEM IS UP"));

    // The version file is still missing in this second run, so the initialization message shows
    // that the chip boot fails before that file matters.
    std::filesystem::remove(root + "/opt/autorun/dud/do7753/bin/SP0.bin");
    EXPECT_EQ(test_main(2, argv), -1);
    EXPECT_TRUE(said("Error occured while initializing the chips!"));
}

// A version file without the FPGA's line, with a line longer than a line
// may be, or with more hex digits than 32 bits hold ends the sequence with
// a message before any FPGA is programmed, even where line 1 is newer than
// the input FPGAs; 255 characters and 8 digits are still a version.
TEST_F(Sample, VersionLinesThatHoldNoVersionEndTheSequence) {
    struct Case {
        std::string content;
        const char* said;  // null: the system comes up
    } const cases[] = {
        {"0x0300\n", "FPGA version file /opt/autorun/dud/do7753/bin/fpga_ver/fpga_ver.ini has no line 2!"},
        {"0x0300\n0x123456789\n", "line 2 holds no version of 1 to 8 hex digits!"},
        {"0x0100" + std::string(250, ' ') + "0x0900\n0x0200\n", "line 1 is longer than 255 characters!"},
        {"0x123456789\n0x0200\n", "line 1 holds no version of 1 to 8 hex digits!"},
        {"0x00000100" + std::string(245, ' ') + "\n0x0200\n", nullptr},
    };
    char* argv[] = {nullptr, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 12));
        std::ofstream(root + kFpgaVersionFile, std::ios::binary | std::ios::trunc) << c.content;
        {
            std::lock_guard lk(mu);
            // The log gathers over the whole test, so without this a message from an earlier case
            // could satisfy or break the checks of the next.
            text.clear();
        }
        const int r = test_main(2, argv);
        if (c.said) {
            EXPECT_NE(r, 0);
            EXPECT_TRUE(said(c.said)) << text;
            EXPECT_FALSE(said("SYSTEM IS UP"));
            for (int chip = 0; chip < 2; ++chip) {
                EXPECT_EQ(chips->firmware(chip).fpga_programmings(), 0) << chip;
                EXPECT_EQ(chips->firmware(chip).fpga_version(0), 0x0100u) << chip;
            }
        } else {
            EXPECT_EQ(r, 0);
            // The leading zeros of 0x00000100 count as digits but not towards the value, so it
            // equals the running 0x0100.
            EXPECT_TRUE(said("local FPGA file version = 0x100"));
            EXPECT_TRUE(said("SYSTEM IS UP"));
        }
    }
}

}  // namespace
