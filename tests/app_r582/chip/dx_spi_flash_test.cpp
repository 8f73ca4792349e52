// SPI boot flash through the chip's controller, on the simulated chip's
// controller and NOR flash.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_r582/chip/dx_memory.h"
#include "app_r582/chip/dx_spi_flash.h"
#include "chip_fixture.h"
#include "platform/chip/sim/sim_spi_flash.h"
#include "platform/common/fileroot.h"
#include "tests/test_tmp.h"

using r582::plat::sim::SimFlashOp;
using r582::plat::sim::SimFlashSettings;
using r582::plat::sim::SimSpiFlash;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes n repeatable bytes from a linear congruential generator. The bytes come from bits 16 to
// 23, as the low bits of such a generator repeat after a few steps. The same seed gives the same
// start whatever the length, so a shorter pattern is a prefix of a longer one.
Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = std::uint8_t(x >> 16);
    }
    return b;
}

// Puts a simulated NOR flash behind chip 0's SPI controller and leaves chip select 0 configured.
// Tests act through the handle and the two address space numbers, then look at the flash array or
// its operation log directly. The flash is built on the chip, so it is attached after the device
// is open and dropped before the base fixture is torn down.
class FlashTest : public chiptest::ChipTest {
protected:
    void SetUp() override {
        ChipTest::SetUp();
        // Slow enough that the 2 ms per word of the read stay cheap and
        // the waits' limits stay far above what a loaded host takes.
        r582::plat::set_time_scale(20);
        ASSERT_EQ(DxOpen(0, &h), DX_SUCCESS);
        flash = std::make_unique<SimSpiFlash>(sim->chip(0));
        // getBARs takes the register space first, while the flash calls take the memory space
        // first. Both are plain integers, so the compiler does not notice a mix-up.
        ASSERT_EQ(getBARs(h, &reg, &mem), 0);
        ASSERT_EQ(conf_flash(h, mem, reg, 0), DX_SUCCESS);
    }
    void TearDown() override {
        flash.reset();
        if (h) DxClose(&h);
        // FlashFileTest has no TearDown of its own; the file root it sets is undone here.
        r582::plat::set_file_root("");
        ChipTest::TearDown();
    }
    // Bytes the flash held before a write, around the places a test writes.
    void mark_sectors(std::initializer_list<std::uint32_t> offsets) {
        // The offset is the seed, so marks at different places differ and a block restored to the
        // wrong place shows up.
        for (std::uint32_t o : offsets) flash->load(o, pattern(64, o));
    }
    // Picks the logged operations with one command byte, in the order they ran. The result holds
    // copies, so it outlives a later clear_ops.
    std::vector<SimFlashOp> ops(std::uint8_t cmd) {
        std::vector<SimFlashOp> out;
        for (const SimFlashOp& op : flash->ops())
            if (op.cmd == cmd) out.push_back(op);
        return out;
    }
    r582::plat::sim::SimChip& chip() { return sim->chip(0); }
    DX_HANDLE h = nullptr;
    std::uint32_t reg = 0, mem = 0;
    std::unique_ptr<SimSpiFlash> flash;
};

TEST_F(FlashTest, ControllerIsConfiguredForChipSelectZero) {
    chip().reg_poke(D7_SPI_BASE + d7spi::kCsConfig, 0xAABBCC00);
    ASSERT_EQ(conf_flash(h, mem, reg, 0), DX_SUCCESS);
    // Each chip select owns one byte of this register and the other bytes must survive: 0xAABBCC00
    // becomes 0xAABBCC03 for select 0, and 0xAA03CC03 for select 2 after that.
    EXPECT_EQ(chip().reg_peek(D7_SPI_BASE + d7spi::kCsConfig), 0xAABBCC03u);
    EXPECT_EQ(chip().reg_peek(D7_SPI_BASE + d7spi::kClock), 20u);
    EXPECT_EQ(chip().reg_peek(D7_SPI_BASE + d7spi::kTiming), 0x0A0A0A00u);
    ASSERT_EQ(conf_flash(h, mem, reg, 2), DX_SUCCESS);
    EXPECT_EQ(chip().reg_peek(D7_SPI_BASE + d7spi::kCsConfig), 0xAA03CC03u);
    // Select 2 has its own clock register, 16 bytes above that of select 0.
    EXPECT_EQ(chip().reg_peek(D7_SPI_BASE + d7spi::kClock + 16), 20u);
    // Chip select 3 takes the select register's top byte; there is no fourth.
    ASSERT_EQ(conf_flash(h, mem, reg, 3), DX_SUCCESS);
    EXPECT_EQ(chip().reg_peek(D7_SPI_BASE + d7spi::kCsConfig), 0x0303CC03u);
    chip().clear_write_log();
    for (std::uint32_t cs : {4u, 32u, 0xFFFFFFFFu}) EXPECT_EQ(conf_flash(h, mem, reg, cs), DX_ERR_BAD_PARAMETER) << cs;
    // A refused select must be turned down before any register is written.
    EXPECT_TRUE(chip().write_log().empty());
}

// Bits 4-5 of a control word carry the chip select: a fourth one would
// spill into the transfer's own bits.
TEST_F(FlashTest, EveryEntryRefusesAChipSelectAboveThree) {
    Bytes buf(8, 0x5A);
    std::uint32_t st = 0xCAFE;
    // Every lambda fixes all arguments but the chip select, so a single loop can put each entry
    // point through the same checks.
    struct Case {
        const char* what;
        std::function<dxErrCode(std::uint32_t)> call;
    } cases[] = {
        {"rdsr_flash", [&](std::uint32_t cs) { return rdsr_flash(h, reg, cs, D7_SPI_BASE, &st); }},
        {"wr_cmd_flash", [&](std::uint32_t cs) { return wr_cmd_flash(h, reg, cs, D7_SPI_BASE, SPI_FLASH_WREN); }},
        {"wr_cmd_flash3", [&](std::uint32_t cs) { return wr_cmd_flash3(h, reg, cs, D7_SPI_BASE, SPI_FLASH_SE, 0); }},
        {"read_flashIO", [&](std::uint32_t cs) { return read_flashIO(h, mem, reg, cs, 0x10000, buf.data(), 4); }},
        {"write_flashIO", [&](std::uint32_t cs) { return write_flashIO(h, mem, reg, cs, 0x10000, buf.data(), 4); }},
        {"read_flashDMA", [&](std::uint32_t cs) { return read_flashDMA(h, mem, reg, cs, 0x10000, 0x1000, 4); }},
        {"write_flashDMA", [&](std::uint32_t cs) { return write_flashDMA(h, mem, reg, cs, 0x10000, 0x1000, 4); }},
    };
    const Bytes before = flash->contents(0, SimSpiFlash::kSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 4 is the first value that does not fit in two bits, and the other has every bit set.
        for (std::uint32_t cs : {4u, 0xFFFFFFFFu}) {
            chip().clear_write_log();
            flash->clear_ops();
            EXPECT_EQ(c.call(cs), DX_ERR_BAD_PARAMETER) << cs;
            EXPECT_TRUE(chip().write_log().empty()) << cs;
            EXPECT_TRUE(flash->ops().empty()) << cs;
        }
    }
    // The output variable and the buffer still hold their starting values, so a refused call
    // stores nothing in them.
    EXPECT_EQ(st, 0xCAFEu);
    EXPECT_EQ(buf, Bytes(8, 0x5A));
    EXPECT_EQ(flash->contents(0, SimSpiFlash::kSize), before);
}

// Program, read back; the bytes of a touched sector outside the written
// range survive, before and after it, also across a sector boundary.
TEST_F(FlashTest, WritesKeepTheRestOfEverySectorTheyTouch) {
    struct Case {
        const char* what;
        std::uint32_t offset, length;
    } cases[] = {
        {"inside a sector, unaligned", 0x10802, 10},
        {"the sector's second word", 0x50004, 8},
        {"at a sector start", 0x20000, 0x100},
        {"across a sector boundary", 0x3FFF3, 0x21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The touched sectors run from first up to, but not including, last. For 0x21 bytes at
        // 0x3FFF3 the end is 0x40014, which gives 0x30000 and 0x50000, so two sectors of 64 KiB.
        const std::uint32_t first = c.offset & ~0xFFFFu, last = (c.offset + c.length + 0xFFFF) & ~0xFFFFu;
        // The marks sit at the start of the first sector, just before and just after the write, at
        // the end of the last sector and at the start of the sector beyond. Where 64 bytes before
        // the write would fall into the previous sector, as for 0x50004, the sector start is used
        // instead.
        mark_sectors({first, c.offset - 64 > first ? c.offset - 64 : first, c.offset + c.length,
                      last - 64, last});
        Bytes before = flash->contents(0, SimSpiFlash::kSize);
        const Bytes data = pattern(c.length, c.length);
        const Bytes keep = data;
        flash->clear_ops();
        ASSERT_EQ(write_flashIO(h, mem, reg, 0, c.offset, data.data(), c.length), DX_SUCCESS);
        EXPECT_EQ(data, keep);
        // The expected image is the old array with just the written range replaced. Comparing all
        // of it also catches damage in sectors the write should not touch.
        Bytes want = before;
        std::copy(data.begin(), data.end(), want.begin() + c.offset);
        ASSERT_EQ(flash->contents(0, SimSpiFlash::kSize), want);

        // One erase per touched sector, the first at the write's offset, each
        // before that sector's programs; no chip erase.
        auto all = flash->ops();
        std::vector<std::uint32_t> erased;
        for (const SimFlashOp& op : all) {
            ASSERT_NE(op.cmd, SPI_FLASH_CE);
            ASSERT_TRUE(op.done) << int(op.cmd);
            if (op.cmd == SPI_FLASH_SE) erased.push_back(op.addr);
            if (op.cmd == SPI_FLASH_PP) {
                ASSERT_FALSE(erased.empty());
                // A program must fall in the sector erased last, which shows that each sector is
                // finished before the next one is erased.
                EXPECT_EQ(op.addr & ~0xFFFFu, erased.back() & ~0xFFFFu);
                // Programs start on word boundaries even if the write does not. A write at 0x10802
                // therefore has to program the word at 0x10800, including the two old bytes in
                // front.
                EXPECT_EQ(op.addr % 4, 0u);
            }
        }
        std::vector<std::uint32_t> want_erased;
        // An erase takes any address within its sector, so the first carries the write's own
        // offset. The case across the boundary expects 0x3FFF3 and then 0x40000.
        for (std::uint32_t s = first; s < last; s += 0x10000) want_erased.push_back(s == first ? c.offset : s);
        EXPECT_EQ(erased, want_erased);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().cmd, SPI_FLASH_WRDI) << "a write ends with write disable";

        // Read back word by word, from an unaligned start.
        const std::uint32_t n = std::min<std::uint32_t>(c.length, 64);
        // The read starts one byte early and ends one byte late. So back[0] is the byte before the
        // data, back[1] to back[n] are the data, back[n + 1] is the byte after, and back[n + 2] is
        // a guard that must keep 0xEE.
        Bytes back(n + 3, 0xEE);
        ASSERT_EQ(read_flashIO(h, mem, reg, 0, c.offset - 1, back.data(), n + 2), DX_SUCCESS);
        EXPECT_EQ(Bytes(back.begin() + 1, back.begin() + 1 + n), Bytes(data.begin(), data.begin() + n));
        EXPECT_EQ(back[n + 2], 0xEE);
    }
}

TEST_F(FlashTest, SixByteReadTakesTwoWordsAndStoresSixBytes) {
    flash->load(0x100, pattern(8, 6));
    auto buf = std::make_unique<std::uint8_t[]>(6);  // exactly six, for the sanitizer
    flash->clear_ops();
    ASSERT_EQ(read_flashIO(h, mem, reg, 0, 0x100, buf.get(), 6), DX_SUCCESS);
    EXPECT_EQ(Bytes(buf.get(), buf.get() + 6), flash->contents(0x100, 6));
    auto reads = ops(SPI_FLASH_READ);
    // Both words come from one read command, and its 8 bytes are the 6 requested rounded up to
    // whole words.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].addr, 0x100u);
    EXPECT_EQ(reads[0].bytes, 8u);
}

TEST_F(FlashTest, TransfersPastTheFlashOrOnAMissingSpaceAreRefused) {
    Bytes buf(0x200, 0);
    // Gives the DMA write a defined source in chip memory. The DMA read of each case uses the same
    // address and runs before it.
    chip().mem_write(0x1000, buf.data(), buf.size());
    struct Case {
        const char* what;
        std::uint32_t offset, length, reg;
        dxErrCode want;
    } cases[] = {
        {"ends at the flash's end", 0x7FF00, 0x100, 1, DX_SUCCESS},
        {"one byte more", 0x7FF00, 0x101, 1, DX_ERR_ARRAY_TOO_SMALL},
        {"no register space", 0, 4, 5, DX_ERR_BAD_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The four transfers must agree on the limit: 0x7FF00 + 0x100 is exactly the size of the
        // flash, 0x80000, and one byte more is refused.
        EXPECT_EQ(read_flashIO(h, mem, c.reg, 0, c.offset, buf.data(), c.length), c.want);
        EXPECT_EQ(write_flashIO(h, mem, c.reg, 0, c.offset, buf.data(), c.length), c.want);
        EXPECT_EQ(read_flashDMA(h, mem, c.reg, 0, c.offset, 0x1000, c.length), c.want);
        EXPECT_EQ(write_flashDMA(h, mem, c.reg, 0, c.offset, 0x1000, c.length), c.want);
    }
    // The word-by-word forms count whole words.
    EXPECT_EQ(read_flashIO(h, mem, reg, 0, 0x7FFFC, buf.data(), 4), DX_SUCCESS);
    EXPECT_EQ(read_flashIO(h, mem, reg, 0, 0x7FFFC, buf.data(), 5), DX_ERR_ARRAY_TOO_SMALL);
    EXPECT_EQ(read_flashIO(h, 7, reg, 0, 0, buf.data(), 4), DX_ERR_BAD_PARAMETER);
}

// A flash that cannot finish, or a controller that never reports a
// transfer done, ends every wait with DX_ERR_TIMEOUT, and nothing changes.
TEST_F(FlashTest, WaitsEndInTimeout) {
    r582::plat::set_time_scale(400);  // the limits are what this test waits for
    // The sector needs contents other than the erased state, or an erase that went through would
    // not show in the comparison. The writes below aim at 0x30010, inside these 64 bytes.
    flash->load(0x30000, pattern(64, 3));
    const Bytes before = flash->contents(0, SimSpiFlash::kSize);
    const Bytes data = pattern(16, 1);
    chip().mem_write(0x2000, data.data(), data.size());
    struct Case {
        const char* what;
        SimFlashSettings s;
    };
    // Builds settings from the defaults with one change, so that each case has a single fault.
    auto with = [](auto f) {
        SimFlashSettings s;
        f(s);
        return s;
    };
    const Case cases[] = {
        {"write-protected", with([](SimFlashSettings& s) { s.write_protect = true; })},
        {"stuck busy", with([](SimFlashSettings& s) { s.stuck_busy = true; })},
        {"controller never done", with([](SimFlashSettings& s) { s.controller_never_done = true; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        flash->set_settings(c.s);
        EXPECT_EQ(write_flashIO(h, mem, reg, 0, 0x30010, data.data(), 16), DX_ERR_TIMEOUT);
        EXPECT_EQ(write_flashDMA(h, mem, reg, 0, 0x30010, 0x2000, 16), DX_ERR_TIMEOUT);
        EXPECT_EQ(flash->contents(0, SimSpiFlash::kSize), before);
        // Back to the defaults, so the next case does not start on a stuck flash.
        flash->set_settings({});
    }
    // The status read and the single commands pass the controller's timeout up.
    flash->set_settings(with([](SimFlashSettings& s) { s.controller_never_done = true; }));
    std::uint32_t st = 0xCAFE;
    EXPECT_EQ(rdsr_flash(h, reg, 0, D7_SPI_BASE, &st), DX_ERR_TIMEOUT);
    // A status read that times out leaves the caller's variable as it was.
    EXPECT_EQ(st, 0xCAFEu);
    EXPECT_EQ(wr_cmd_flash(h, reg, 0, D7_SPI_BASE, SPI_FLASH_WREN), DX_ERR_TIMEOUT);
    EXPECT_EQ(wr_cmd_flash3(h, reg, 0, D7_SPI_BASE, SPI_FLASH_SE, 0), DX_ERR_TIMEOUT);
    Bytes got(8, 0);
    EXPECT_EQ(read_flashIO(h, mem, reg, 0, 0x30000, got.data(), 8), DX_ERR_TIMEOUT);
    EXPECT_EQ(read_flashDMA(h, mem, reg, 0, 0x30000, 0x3000, 8), DX_ERR_TIMEOUT);
}

TEST_F(FlashTest, StatusShowsTheLatchAndBusyFlashIsWaitedFor) {
    // Starts nonzero, so the zero checked below must come from the flash.
    std::uint32_t st = 0xFF;
    ASSERT_EQ(rdsr_flash(h, reg, 0, D7_SPI_BASE, &st), DX_SUCCESS);
    EXPECT_EQ(st, 0u);
    ASSERT_EQ(wr_cmd_flash(h, reg, 0, D7_SPI_BASE, SPI_FLASH_WREN), DX_SUCCESS);
    ASSERT_EQ(rdsr_flash(h, reg, 0, D7_SPI_BASE, &st), DX_SUCCESS);
    // Write enable sets the latch bit and write disable clears it again; no other status bit may
    // be set on an idle flash.
    EXPECT_EQ(st, SPI_FLASH_WEL);
    ASSERT_EQ(wr_cmd_flash(h, reg, 0, D7_SPI_BASE, SPI_FLASH_WRDI), DX_SUCCESS);
    ASSERT_EQ(rdsr_flash(h, reg, 0, D7_SPI_BASE, &st), DX_SUCCESS);
    EXPECT_EQ(st, 0u);

    SimFlashSettings slow;
    slow.erase_busy_reads = 40;
    slow.program_busy_reads = 5;
    flash->set_settings(slow);
    const Bytes data = pattern(8, 8);
    // The count runs from the fixture's first access, so the reads of this write are taken as a
    // difference.
    const int reads = flash->status_reads();
    ASSERT_EQ(write_flashIO(h, mem, reg, 0, 0x60000, data.data(), 8), DX_SUCCESS);
    // The bound is 40 + 4 * 5 = 60 status reads: one erase and four programs, each polled until it
    // is no longer busy. It is a lower bound because further status reads are allowed.
    EXPECT_GE(flash->status_reads() - reads, 40 + 4 * 5);
    EXPECT_EQ(flash->contents(0x60000, 8), data);
}

TEST_F(FlashTest, DmaCopiesInFlashOrderAndProgramsWithinPages) {
    mark_sectors({0x20000, 0x22000, 0x22300, 0x2FFC0});
    const Bytes before = flash->contents(0, SimSpiFlash::kSize);
    // An odd start and a length of 0x300 reach from 0x22123 to 0x22423 and touch four 256-byte
    // pages, all within one 64 KiB sector. That is why a single erase is expected below.
    const std::uint32_t offset = 0x22123, length = 0x300;
    const Bytes data = pattern(length, 77);
    chip().mem_write(0x100000, data.data(), data.size());
    flash->clear_ops();
    ASSERT_EQ(write_flashDMA(h, mem, reg, 0, offset, 0x100000, length), DX_SUCCESS);
    Bytes want = before;
    std::copy(data.begin(), data.end(), want.begin() + offset);
    ASSERT_EQ(flash->contents(0, SimSpiFlash::kSize), want);
    EXPECT_TRUE(ops(SPI_FLASH_CE).empty());
    ASSERT_EQ(ops(SPI_FLASH_SE).size(), 1u);
    std::uint32_t programmed = 0;
    for (const SimFlashOp& op : ops(SPI_FLASH_PP)) {
        // On NOR flash a program that runs past its page wraps to the start of that page, so no
        // piece may cross a 256-byte boundary.
        EXPECT_LE(op.addr % 256 + op.bytes, 256u) << op.addr;
        // Programs of up to 4 bytes are left out, because the rest of the erased sector is put
        // back as well. The longer ones must add up to exactly the transfer.
        if (op.bytes > 4) programmed += op.bytes;
    }
    EXPECT_EQ(programmed, length);

    flash->clear_ops();
    ASSERT_EQ(read_flashDMA(h, mem, reg, 0, offset, 0x200000, length), DX_SUCCESS);
    Bytes back(length);
    chip().mem_read(0x200000, back.data(), length);
    EXPECT_EQ(back, data);
    // Reads are cut by size from the unaligned start: 768 bytes make three pieces of 256, so the
    // last has 768 - 512 = 256.
    EXPECT_EQ(ops(SPI_FLASH_READ).back().bytes, length - 2 * 256);
    for (const SimFlashOp& op : ops(SPI_FLASH_READ)) EXPECT_LE(op.bytes, 256u) << "pieces of at most 256 bytes";
}

// The read window shows the same array, words most significant byte
// first, also after a chip reset.
TEST_F(FlashTest, ReadWindowShowsTheFlashMostSignificantByteFirst) {
    const Bytes data = {0x4D, 0x47, 0x4E, 0x4D, 0x00, 0x01, 0x00, 0x03};
    ASSERT_EQ(write_flashIO(h, mem, reg, 0, 0x800, data.data(), 8), DX_SUCCESS);
    std::uint32_t w[2] = {};
    // The window begins at 0xBE320000, so flash offset 0x800 appears at 0xBE320800. The first
    // flash byte, 0x4D, ends up in the top byte of the word.
    ASSERT_EQ(DxRead(h, 0xBE320800, 8, w), DX_SUCCESS);
    EXPECT_EQ(w[0], 0x4D474E4Du);
    EXPECT_EQ(w[1], 0x00010003u);
    chip().reset();
    // Cleared so that the values from before the reset cannot satisfy the check.
    w[0] = w[1] = 0;
    ASSERT_EQ(DxRead(h, 0xBE320800, 8, w), DX_SUCCESS);
    EXPECT_EQ(w[1], 0x00010003u);
}

// Adds a temporary directory as the file root, so the card paths given to D7flash land in the
// test's own tree. The helpers open files directly and therefore put root in front themselves. The
// root is set last, after the device and flash are ready.
class FlashFileTest : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        root = r582::test::test_tmp() + "/flash";
        ASSERT_EQ(r582::plat::make_dirs(root + "/mnt/flash"), 0);
        r582::plat::set_file_root(root);
    }
    // Returns the whole file. A missing file gives an empty result just like an empty one, so
    // tests that care about the difference use exists.
    Bytes file(const char* card_path) {
        Bytes b;
        if (std::FILE* f = std::fopen((root + card_path).c_str(), "rb")) {
            // An int, because a byte of 0xFF in the file must stay distinct from EOF.
            int c;
            while ((c = std::fgetc(f)) != EOF) b.push_back(std::uint8_t(c));
            std::fclose(f);
        }
        return b;
    }
    bool exists(const char* card_path) {
        std::FILE* f = std::fopen((root + card_path).c_str(), "rb");
        if (f) std::fclose(f);
        return f != nullptr;
    }
    void put(const char* card_path, const Bytes& b) {
        // Opening for writing truncates, so nothing of a longer earlier file remains. The
        // directory must already exist.
        std::FILE* f = std::fopen((root + card_path).c_str(), "wb");
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
    std::string root;
};

TEST_F(FlashFileTest, FilesGoToAndFromTheFlashAndFailuresAreReported) {
    // 1001 is not a multiple of four, so the last word of the image is only partly used.
    const Bytes image = pattern(1001, 5);
    put("/mnt/flash/boot.bin", image);
    // A last argument of 0 writes the file to the flash, and 1 dumps the flash to the file. For a
    // write the length passed is 0 and the file's size decides; a dump has to be told its length.
    ASSERT_EQ(D7flash(h, "/mnt/flash/boot.bin", 0x40000, 0, 0), DX_SUCCESS);
    EXPECT_EQ(flash->contents(0x40000, 1001), image);
    ASSERT_EQ(D7flash(h, "/mnt/flash/back.bin", 0x40000, 1001, 1), DX_SUCCESS);
    EXPECT_EQ(file("/mnt/flash/back.bin"), image);

    testing::internal::CaptureStderr();
    EXPECT_EQ(D7flash(h, "/mnt/flash/none.bin", 0, 0, 0), DX_ERR_BAD_PARAMETER);
    // The message shows the card path as the caller gave it, without the temporary root.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to open file: \"/mnt/flash/none.bin\"\n");
    put("/mnt/flash/huge.bin", Bytes(SimSpiFlash::kSize + 1, 0));
    EXPECT_EQ(D7flash(h, "/mnt/flash/huge.bin", 0, 0, 0), DX_ERR_ARRAY_TOO_SMALL);
    // The range ends one byte past the flash. It must be refused before the output file is
    // created.
    EXPECT_EQ(D7flash(h, "/mnt/flash/past.bin", 0x7FF00, 0x101, 1), DX_ERR_ARRAY_TOO_SMALL);
    EXPECT_FALSE(exists("/mnt/flash/past.bin"));

    SimFlashSettings s;
    s.write_protect = true;
    flash->set_settings(s);
    EXPECT_EQ(D7flash(h, "/mnt/flash/boot.bin", 0x50000, 0, 0), DX_ERR_TIMEOUT);
    // Resetting drops the write protection, so the dump below meets just the controller fault.
    s = {};
    s.controller_never_done = true;
    flash->set_settings(s);
    EXPECT_EQ(D7flash(h, "/mnt/flash/cut.bin", 0x40000, 16, 1), DX_ERR_TIMEOUT);
    EXPECT_FALSE(exists("/mnt/flash/cut.bin"));  // no half image left behind
}

// A dump that is refused, or whose flash read fails, leaves the file that
// was there as it was.
TEST_F(FlashFileTest, RefusedDumpKeepsTheFileThatWasThere) {
    // The old file is 300 bytes and the dumps that could have worked are 64, so even a bare
    // truncation would be noticed.
    const Bytes old = pattern(300, 9);
    flash->load(0x40000, pattern(64, 4));
    struct Case {
        const char* what;
        std::uint32_t offset, length;
        // arm sets up the fault just before the dump and disarm removes it right after. The range
        // case needs neither, as its arguments are wrong by themselves: 0x70000 + 0x20000 is
        // 0x90000, past 0x80000.
        std::function<void()> arm, disarm;
        dxErrCode want;
    } cases[] = {
        {"past the flash's end", 0x70000, 0x20000, [] {}, [] {}, DX_ERR_ARRAY_TOO_SMALL},
        {"no such address space", 0x40000, 64, [&] { h->dwAddrSpace = 5; }, [&] { h->dwAddrSpace = 0; },
         DX_ERR_BAD_PARAMETER},
        {"the flash read fails", 0x40000, 64,
         [&] {
             SimFlashSettings s;
             s.controller_never_done = true;
             flash->set_settings(s);
         },
         [&] { flash->set_settings({}); }, DX_ERR_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, so damage done in one does not carry over to the next.
        put("/mnt/flash/keep.bin", old);
        c.arm();
        EXPECT_EQ(D7flash(h, "/mnt/flash/keep.bin", c.offset, c.length, 1), c.want);
        c.disarm();
        EXPECT_EQ(file("/mnt/flash/keep.bin"), old);
    }
    // A sound dump over it holds the flash's bytes.
    ASSERT_EQ(D7flash(h, "/mnt/flash/keep.bin", 0x40000, 64, 1), DX_SUCCESS);
    // Equality with 64 bytes also shows that nothing of the old 300-byte file is left behind the
    // new contents.
    EXPECT_EQ(file("/mnt/flash/keep.bin"), flash->contents(0x40000, 64));
}

}  // namespace
