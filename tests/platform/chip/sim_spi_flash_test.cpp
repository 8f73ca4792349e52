// The simulated SPI controller and NOR flash, driven register by register
// as a host would.
#include <gtest/gtest.h>

#include <vector>

#include "platform/chip/sim/sim_spi_flash.h"
#include "platform/common/clock.h"

using namespace r582::plat::sim;

namespace {

class SpiModel : public ::testing::Test {
protected:
    // One framed command: up to four bytes of tx, then the data word.
    std::uint32_t frame(std::uint32_t tx, int bits, std::uint32_t data = 0xFFFFFFFF) {
        chip.reg_write(SimSpiFlash::kBase + 0x04, 1);
        chip.reg_write(SimSpiFlash::kBase + 0x10, tx);
        chip.reg_write(SimSpiFlash::kBase + 0x14, data);
        chip.reg_write(SimSpiFlash::kBase + 0x0C, std::uint32_t(bits) << 8 | 0x2);
        EXPECT_TRUE(done());
        return chip.reg_peek(SimSpiFlash::kBase + 0x18);
    }
    // Polls the controller's status as a host does, until done.
    bool done() {
        for (int i = 0; i < 10; ++i)
            if (chip.reg_read(SimSpiFlash::kBase + 0x04) & 1) return true;
        return false;
    }
    // One transfer with done cleared before it and waited for.
    std::uint32_t word(std::uint32_t ctl) {
        chip.reg_write(SimSpiFlash::kBase + 0x04, 1);
        chip.reg_write(SimSpiFlash::kBase + 0x0C, ctl);
        EXPECT_TRUE(done());
        return chip.reg_peek(SimSpiFlash::kBase + 0x18);
    }
    std::uint32_t status() { return frame(0x05000000, 16); }
    void ready() {
        for (int i = 0; i < 100 && (status() & 1); ++i) {
        }
    }
    void program(std::uint32_t addr, std::uint32_t word) {
        frame(0x06000000, 8);
        frame(0x02000000 | addr, 64, word);
        ready();
    }
    SimChip chip;
    SimSpiFlash flash{chip};
};

TEST_F(SpiModel, NorRulesByteOrderAndTheWindow) {
    // Without write enable a program is ignored; with it, it ANDs and the
    // latch clears once the flash is no longer busy.
    frame(0x02000100, 64, 0x00000000);
    EXPECT_EQ(flash.contents(0x100, 4), std::vector<std::uint8_t>(4, 0xFF));
    EXPECT_FALSE(flash.ops().back().done);
    frame(0x06000000, 8);
    EXPECT_EQ(status(), 2u);
    frame(0x02000100, 64, 0x44332211);
    frame(0x04000000, 8);  // not heard while busy
    EXPECT_EQ(status(), 3u);  // busy for one status read, latch set
    EXPECT_EQ(status(), 0u);
    EXPECT_EQ(flash.contents(0x100, 4), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
    program(0x100, 0xFFFFFF0F);
    EXPECT_EQ(flash.contents(0x100, 1), std::vector<std::uint8_t>{0x01});
    // A program past its page's end wraps to the page's start.
    program(0x1FE, 0x0D0C0B0A);
    EXPECT_EQ(flash.contents(0x1FE, 2), (std::vector<std::uint8_t>{0x0A, 0x0B}));
    EXPECT_EQ(flash.contents(0x100, 2), (std::vector<std::uint8_t>{0x01 & 0x0C, 0x22 & 0x0D}));  // 0, 0
    // Held read: command and address, then data words, first byte in bits 0-7.
    chip.reg_write(SimSpiFlash::kBase + 0x10, 0x03000100);
    word(0x2041);
    EXPECT_EQ(word(0x2041), 0x44330000u);
    chip.reg_write(SimSpiFlash::kBase + 0x0C, 0x0001);
    // The window: most significant byte first; a sector erase sets 0xFF.
    EXPECT_EQ(chip.reg_peek(SimSpiFlash::kWindow + 0x100), 0x00003344u);
    frame(0x06000000, 8);
    frame(0xD8000123, 32);
    ready();
    EXPECT_EQ(chip.reg_peek(SimSpiFlash::kWindow + 0x100), 0xFFFFFFFFu);
    // Write protect: erase ignored, the latch stays.
    SimFlashSettings s;
    s.write_protect = true;
    flash.set_settings(s);
    flash.load(0x200, {1, 2, 3, 4});
    frame(0x06000000, 8);
    frame(0xD8000000, 32);
    EXPECT_EQ(status(), 2u);
    EXPECT_EQ(flash.contents(0x200, 1), std::vector<std::uint8_t>{1});
    // The flash keeps its contents over a chip reset; the window comes back.
    chip.reset();
    EXPECT_EQ(chip.reg_peek(SimSpiFlash::kWindow + 0x200), 0x01020304u);
}

// A word ends only after a few status polls or a while: until then done
// keeps what it was and the received bytes are the last transfer's, and
// the controller takes no new control word.
TEST_F(SpiModel, AWordEndsAfterAFewPollsOrAWhileWithOldDataUntilThen) {
    constexpr std::uint32_t kStatus = SimSpiFlash::kBase + 0x04, kControl = SimSpiFlash::kBase + 0x0C,
                            kReceive = SimSpiFlash::kBase + 0x18;
    SimFlashSettings s;
    s.done_ns = std::int64_t(1) << 40;  // polls only, for the first part
    flash.set_settings(s);
    flash.load(0x100, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01});
    chip.reg_write(SimSpiFlash::kBase + 0x10, 0x03000100);
    word(0x2041);
    chip.reg_write(kStatus, 1);
    chip.reg_write(kControl, 0x2041);
    chip.reg_write(kControl, 0x2041);  // busy: not taken
    EXPECT_EQ(chip.reg_read(kStatus) & 1, 0u);
    EXPECT_EQ(chip.reg_read(kReceive), 0u) << "old data";
    EXPECT_EQ(chip.reg_read(kStatus) & 1, 0u);
    EXPECT_EQ(chip.reg_read(kStatus) & 1, 1u);
    EXPECT_EQ(chip.reg_read(kReceive), 0x44332211u);
    // Not cleared: done shows at once and the bytes are old, until the
    // word's time has passed. The clock all but stands while the old bytes
    // are read, however slow the host, and runs again for the word to end.
    s.done_ns = 500000;
    flash.set_settings(s);
    const double pace = r582::plat::time_scale();
    r582::plat::set_time_scale(1e-6);  // 0.5 ms of the chip's time in 500 s
    chip.reg_write(kControl, 0x2041);
    EXPECT_EQ(chip.reg_read(kStatus) & 1, 1u);
    EXPECT_EQ(chip.reg_read(kReceive), 0x44332211u);
    r582::plat::set_time_scale(pace);
    r582::plat::sleep_ms(1);
    EXPECT_EQ(chip.reg_read(kReceive), 0x88776655u);
    EXPECT_EQ(word(0x2041), 0xCCBBAA99u) << "the ignored control word shifted nothing";
    // Nor is a different word taken after a poll: the word under way ends
    // on its own polls with its own four bytes.
    s.done_ns = std::int64_t(1) << 40;
    flash.set_settings(s);
    chip.reg_write(kStatus, 1);
    chip.reg_write(kControl, 0x2041);
    EXPECT_EQ(chip.reg_read(kStatus) & 1, 0u);
    chip.reg_write(kControl, 0x1041);  // busy: not taken
    EXPECT_EQ(chip.reg_read(kStatus) & 1, 0u);
    EXPECT_EQ(chip.reg_read(kStatus) & 1, 1u);
    EXPECT_EQ(chip.reg_read(kReceive), 0x01F0EEDDu);
}

}  // namespace
