// The chip boot over the simulated chips: bring-up from the boot ini,
// audio libraries and their table, product ini, the six images in order,
// and the boot's refusals.
#include "app_r582/d7/boot/d7_boot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/pcie_hal.h"
#include "app_r582/chip/dx_loader.h"
#include "app_r582/chip/dx_memory.h"
#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"
#include "platform/bringup/reg_model.h"
#include "platform/bringup/sim_chip_regs.h"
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

// Clearing the top two bits turns the firmware's address of the table into the one the simulated
// memory is read and written with. Words stored in the table keep those bits, so a library's
// address taken from there needs kMask before its bytes can be read.
constexpr std::uint32_t kTable = kDllStart & 0x3FFFFFFF;
// Table words carry chip addresses as the audio firmware uses them.
constexpr std::uint32_t kLibBase = kDllStart + D7_DLL_BASE_OFFSET;
constexpr std::uint32_t kMask = 0x3FFFFFFF;

// Gives each test three fresh simulated chips, a newly installed file root and a captured log. The
// chip device, file root, semaphores, HAL and time scale are process-wide, so TearDown has to put
// back what SetUp replaced or the next test inherits it.
class BootTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The host interface's open waits for the firmware while it reads
        // the whole directory: room for a slow emulated host.
        set_time_scale(20);
        chips = std::make_unique<SimChipSet>(3);
        set_chip_device(&chips->dud());
        for (int i = 0; i < 3; ++i) regs.push_back(std::make_unique<bringup::SimChipRegs>(chips->dud().chip(i)));
        root = r582::test::test_tmp() + "/root";
        // Library files written by one test must not survive into the next, because the table
        // tests expect zero in the slots of libraries they did not write.
        std::filesystem::remove_all(root);
        ASSERT_EQ(bringup::install_boot_ini(root), 0);
        ASSERT_EQ(install_chip_files(root), 0);
        set_file_root(root);
        // The process id in the prefix keeps test processes running at the same time from sharing
        // semaphores.
        sems = std::make_unique<PosixNamedSemaphores>("r582d7b" + std::to_string(getpid()) + "-");
        set_named_semaphores(sems.get());
        saved_hal = my_hal;
        my_hal = pcie_hal;
        set_log_sink([this](const std::string& l) {
            std::lock_guard lk(mu);
            text += l;
        });
        vemo_d7_create();
    }
    // Every chip gets both closes, whichever of them the test opened, with the host interface
    // going before the chip under it. The simulated parts are dismantled only after that.
    void TearDown() override {
        for (int c = 0; c < 3; ++c) {
            vemo_d7_ioctl(c, VEMO_D7_HOSTIF_CLOSE, {});
            vemo_d7_ioctl(c, VEMO_D7_CLOSE, {});
        }
        if (dx) DxClose(&dx);
        // The sink captures the fixture, so it has to be gone before the mutex and the text are
        // destroyed.
        set_log_sink({});
        // The register models were built on chips of the set and therefore go before it.
        regs.clear();
        set_chip_device(nullptr);
        chips.reset();
        // The names can only be unlinked while the prefixed semaphore object still exists and is
        // installed.
        for (int i = 0; i < 3; ++i) sems->unlink(("/zidizu-d7-" + std::to_string(i) + "-ddr").c_str());
        set_named_semaphores(nullptr);
        my_hal = saved_hal;
        set_file_root("");
        set_time_scale(1);
    }
    // Searches everything logged since SetUp or the last clear. It takes the sink's mutex, which
    // is not recursive, so a test already holding mu has to search text directly instead.
    bool said(const std::string& s) {
        std::lock_guard lk(mu);
        return text.find(s) != std::string::npos;
    }
    // A library file of n bytes of its own pattern.
    std::vector<std::uint8_t> library(const char* name, std::size_t n) {
        std::vector<std::uint8_t> b(n);
        // Mixing the length into the pattern makes most files differ from their first byte on: 300
        // bytes start with 44, 57, 70, while 257 bytes start with 1, 14, 27.
        for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 13 + n);
        std::ofstream(root + D7_LIB_DIR + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(n));
        return b;
    }
    // Reads the chip's memory directly, without the driver under test. The address must already be
    // masked with kMask.
    std::vector<std::uint8_t> chip_bytes(int chip, std::uint32_t addr, std::size_t n) {
        std::vector<std::uint8_t> b(n);
        chips->dud().chip(chip).mem_read(addr, b.data(), n);
        return b;
    }
    std::uint32_t table_word(int chip, std::uint32_t off) { return chips->dud().chip(chip).mem_be32(kTable + off); }
    // A failed ASSERT only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    void open_direct(int chip) { ASSERT_EQ(DxOpen(chip, &dx), DX_SUCCESS); }

    std::unique_ptr<SimChipSet> chips;
    std::vector<std::unique_ptr<bringup::SimChipRegs>> regs;
    std::unique_ptr<PosixNamedSemaphores> sems;
    MCL_HAL saved_hal{};
    std::string root;
    std::mutex mu;
    std::string text;
    DX_HANDLE dx = nullptr;
};

TEST_F(BootTest, ChipComesUpThroughTheCommandLayer) {
    // The order processors start in, as the chip sees it.
    std::vector<int> started;
    std::mutex smu;
    auto& cpus = chips->dud().cpus(2);
    // The listener looks at all images on each call and notes a processor the first time it is
    // seen running, so repeated calls add no duplicates and the vector ends up in start order.
    int id = cpus.add_listener([&] {
        std::lock_guard lk(smu);
        for (const ChipImage& im : kChipImages)
            if (cpus.status(im.cpu).state == CpuState::running &&
                std::find(started.begin(), started.end(), im.cpu) == started.end())
                started.push_back(im.cpu);
    });
    library("burstwrap.so", 300);
    ASSERT_EQ(vemo_d7_ioctl(2, VEMO_D7_OPEN, {}), 0);
    ASSERT_EQ(vemo_d7_ioctl(2, VEMO_D7_BOOT, {}), 0);
    EXPECT_TRUE(said("D7 Downloaded"));
    ASSERT_EQ(vemo_d7_ioctl(2, VEMO_D7_HOSTIF_OPEN, {}), 0);
    EXPECT_TRUE(said("Host Interface Opened"));
    EXPECT_TRUE(chips->firmware(2).booted());
    // The listener holds references to the local vector and mutex, so it is removed before they go
    // out of scope.
    cpus.remove_listener(id);
    {
        std::lock_guard lk(smu);
        EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 4, 7, 9}));
    }
    // Offset 176 is the slot of burstwrap.so. As the only library present it is placed right at
    // the base.
    EXPECT_EQ(table_word(2, 176), kLibBase);
    vemo_d7_para sys[2] = {{0, 7}, {0, 8}};
    EXPECT_EQ(vemo_d7_ioctl(2, VEMO_D7_SYS, sys), 0);
}

TEST_F(BootTest, LibraryTableWithEveryLibrary) {
    // Sizes around the 256-byte boundary, so every placement rule shows.
    std::vector<std::size_t> sizes = {256, 257, 1, 1000, 512, 255, 300, 4096, 3, 257, 256, 999, 100, 2048};
    std::vector<std::vector<std::uint8_t>> files;
    for (std::size_t i = 0; i < 14; ++i) files.push_back(library(d7_audio_libs[i].file, sizes[i]));
    ASSERT_NO_FATAL_FAILURE(open_direct(0));
    ASSERT_EQ(d7_loadAudioDll(dx), 0);
    std::uint32_t at = kLibBase;
    // Walks the libraries in table order while keeping the address where the next one must lie.
    // Each slot holds the address, and the word four bytes later the exact, unrounded length.
    for (std::size_t i = 0; i < 14; ++i) {
        SCOPED_TRACE(d7_audio_libs[i].file);
        EXPECT_EQ(table_word(0, d7_audio_libs[i].slot), at);
        EXPECT_EQ(table_word(0, d7_audio_libs[i].slot + 4), sizes[i]);
        EXPECT_EQ(chip_bytes(0, at & kMask, sizes[i]), files[i]);
        // Rounds the length up to whole 256-byte blocks: 1000 gives 1255 / 256 = 4 blocks, or 1024
        // bytes, and 1 still takes 256. An exact 256 gives 511 / 256 = 1 block, with no empty
        // block added.
        at += std::uint32_t((sizes[i] + 255) / 256 * 256);
    }
    // Library 1 (257 bytes) lies 256 behind library 0 (256 bytes); library 2 512 behind library 1.
    EXPECT_EQ(table_word(0, 8) - table_word(0, 0), 256u);
    EXPECT_EQ(table_word(0, 16) - table_word(0, 8), 512u);
    // These offsets belong to no library's slot, so they have to stay zero even with all fourteen
    // loaded.
    for (std::uint32_t off : {40u, 64u, 100u, 124u, 184u, 220u, 252u}) EXPECT_EQ(table_word(0, off), 0u) << off;
    // The handle must come out of the load with its endian swap on, whatever the load does with it
    // in between.
    EXPECT_EQ(DxGetEndianSwap(dx), 1);
}

TEST_F(BootTest, LibraryTableWithOnlyThePlugin) {
    auto plugin = library("burstwrap.so", 777);
    ASSERT_NO_FATAL_FAILURE(open_direct(1));
    // Whatever an earlier boot left in the table goes.
    chips->dud().chip(1).mem_set_be32(kTable + 8, 0x12345678);
    ASSERT_EQ(d7_loadAudioDll(dx), 0);
    // Covers all 64 words of the table: 176 holds the address, 180 the length 777, and the stale
    // word at 8 has to read zero like the rest.
    for (std::uint32_t off = 0; off < 256; off += 4) {
        std::uint32_t want = off == 176 ? kLibBase : off == 180 ? 777 : 0;
        EXPECT_EQ(table_word(1, off), want) << off;
    }
    EXPECT_EQ(chip_bytes(1, kLibBase & kMask, plugin.size()), plugin);
}

TEST_F(BootTest, UnreadableLibraryEndsTheLibraryStepButNotTheBoot) {
    library("MIPS_AUDIO_DEC_AACLC.so", 400);
    std::filesystem::create_directories(root + D7_LIB_DIR + "MIPS_AUDIO_ENC_AAC.so");  // there, but no file
    ASSERT_NO_FATAL_FAILURE(open_direct(0));
    // A marker in the slot of the second library shows whether the failed load cleared or rewrote
    // the table.
    chips->dud().chip(0).mem_set_be32(kTable + 8, 0x12345678);
    EXPECT_EQ(d7_loadAudioDll(dx), -1);
    EXPECT_TRUE(said("can't open audio dll /opt/autorun/dud/do7753/MIPS_AUDIO_ENC_AAC.so"));
    EXPECT_EQ(table_word(0, 8), 0x12345678u);  // nothing loaded, the table untouched
    // The first library was readable and its pattern would begin 144, 157, 170, 183, so four zeros
    // show that not even that one was copied.
    EXPECT_EQ(chip_bytes(0, kLibBase & kMask, 4), std::vector<std::uint8_t>(4, 0));
    DxClose(&dx);
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_OPEN, {}), 0);
    // The same failure that made the direct call return -1 is only logged here, and the boot still
    // succeeds.
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_BOOT, {}), 0);
    EXPECT_TRUE(said("Error while load Audio DLLs!"));
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_HOSTIF_OPEN, {}), 0);
}

TEST_F(BootTest, MissingProductIniIsReportedAndTheBootGoesOn) {
    std::filesystem::remove(root + D7_PRODUCT_INI);
    library("burstwrap.so", 300);
    ASSERT_EQ(vemo_d7_ioctl(1, VEMO_D7_OPEN, {}), 0);
    EXPECT_EQ(vemo_d7_ioctl(1, VEMO_D7_BOOT, {}), 0);
    EXPECT_TRUE(said("Error while loading the sys INI file!"));
    {
        // The product ini comes after the audio libraries.
        std::lock_guard lk(mu);
        const std::size_t lib = text.find("Load audio dll "), ini = text.find("Error while loading the sys INI file!");
        ASSERT_NE(lib, std::string::npos) << text;
        EXPECT_LT(lib, ini);
    }
    auto& cpus = chips->dud().cpus(1);
    // SP0 fetches late, on the model's timer thread: room for a loaded host.
    for (int i = 0; i < 1000 && cpus.status(9).state != CpuState::running; ++i) sleep_ms(50);
    for (int cpu : {1, 2, 3, 4, 7, 9}) EXPECT_EQ(cpus.status(cpu).state, CpuState::running) << cpu;
}

TEST_F(BootTest, MissingImageStopsTheBootAfterTheImagesBeforeIt) {
    // SECMIPS is the fourth image, so processors 1, 2 and 3 are already running when the boot
    // stops, and 4, 7 and 9 must not be.
    std::filesystem::remove(root + D7_BIN_DIR + "SECMIPS.bin");
    ASSERT_EQ(vemo_d7_ioctl(1, VEMO_D7_OPEN, {}), 0);
    EXPECT_EQ(vemo_d7_ioctl(1, VEMO_D7_BOOT, {}), -1);
    EXPECT_TRUE(said("error happens while trying to get the address from SECMIPS bin!"));
    EXPECT_TRUE(said("Error occured while initializing the chips!"));
    EXPECT_TRUE(said("D7 Downloaded")) << "printed on failure too";
    auto& cpus = chips->dud().cpus(1);
    for (int cpu : {1, 2, 3}) EXPECT_EQ(cpus.status(cpu).state, CpuState::running) << cpu;
    for (int cpu : {4, 7, 9}) EXPECT_NE(cpus.status(cpu).state, CpuState::running) << cpu;
    EXPECT_FALSE(chips->firmware(1).booted());
}

TEST_F(BootTest, FailedInitialisationStopsTheBootEvenWithTheDramBitSet) {
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_OPEN, {}), 0);
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_BOOT, {}), 0);  // DRAM up from this first boot
    {
        std::lock_guard lk(mu);
        // The first boot logged its own "CPU: " lines. Without clearing them the check below would
        // find those instead of lines from the second boot.
        text.clear();
    }
    chips->dud().fail_ram_lock(0, true);
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_BOOT, {}), -1);
    EXPECT_FALSE(said("CPU: "));  // no image was loaded
    chips->dud().fail_ram_lock(0, false);
}

TEST_F(BootTest, DramThatNeverComesUpStopsTheBoot) {
    // The DDR status drops again at one of the initialisation's last
    // register writes, after the bring-up.
    SimChip& chip = chips->dud().chip(2);
    // Zeroing the status before the boot would not do, since the bring-up raises it again. The
    // hook waits for a write that comes after that, so only the later DRAM check can notice.
    int hook = chip.add_write_hook([&chip](std::uint32_t off, std::uint32_t) {
        if (off == 0x820038) chip.reg_poke(kRegDdrStatus, 0);
    });
    ASSERT_EQ(vemo_d7_ioctl(2, VEMO_D7_OPEN, {}), 0);
    EXPECT_EQ(vemo_d7_ioctl(2, VEMO_D7_BOOT, {}), -1);
    chip.remove_hook(hook);
    EXPECT_TRUE(said("d7_initialize: cannot initialize DRAM on chip 2 VendorID:DevID 1b03:7000"));
    EXPECT_FALSE(said("CPU: "));
}

TEST_F(BootTest, RangeOfTwoChipsBootsPhaseByPhase) {
    DX_HANDLE two[3] = {};
    ASSERT_EQ(DxOpen(0, &two[0]), DX_SUCCESS);
    ASSERT_EQ(DxOpen(1, &two[1]), DX_SUCCESS);
    library("burstwrap.so", 64);
    // The third handle stays null and chip 2 lies outside the range, which is why its processor 1
    // is still expected to be held at the end.
    EXPECT_EQ(d7_initialize(two, 0, 2), 0);
    {
        std::lock_guard lk(mu);
        // One line per image for the whole range, in the image order.
        std::size_t at = 0;
        for (const char* im : {"APPMIPS_vxWorks", "MIPS0", "MIPS1", "SECMIPS", "SP1", "SP0"}) {
            // Putting the directory in front anchors the name, so MIPS0 cannot match inside
            // another image's name. Each hit must lie behind the previous one, and a second hit
            // would mean that the image was logged per chip and not once for the range.
            std::size_t p = text.find(std::string("image=") + D7_BIN_DIR + im);
            EXPECT_NE(p, std::string::npos) << im;
            EXPECT_GT(p, at) << im;
            at = p;
            EXPECT_EQ(text.find(std::string("image=") + D7_BIN_DIR + im, p + 1), std::string::npos) << im;
        }
    }
    // The SPARCs read their jump stubs a while after their release, on each
    // chip's own model thread.
    auto fetched = [&] {
        for (int c : {0, 1})
            for (int cpu : {7, 9})
                if (chips->dud().cpus(c).status(cpu).state == CpuState::fetching) return false;
        return true;
    };
    for (int i = 0; i < 1000 && !fetched(); ++i) sleep_ms(50);
    for (int c : {0, 1}) {
        EXPECT_EQ(table_word(c, 176), kLibBase) << c;
        for (const ChipImage& im : kChipImages)
            EXPECT_EQ(chips->dud().cpus(c).status(im.cpu).state, CpuState::running) << c << " " << im.file;
    }
    EXPECT_EQ(chips->dud().cpus(2).status(1).state, CpuState::held);
    for (DX_HANDLE& d : two)
        if (d) DxClose(&d);
}

TEST_F(BootTest, ChipWhoseFirmwareNeverComesUpEndsAtTheHostInterface) {
    auto s = chips->firmware(1).settings();
    // Only this one setting changes; the others are read first and written back as they were.
    s.never_boot = true;
    chips->firmware(1).set_settings(s);
    ASSERT_EQ(vemo_d7_ioctl(1, VEMO_D7_OPEN, {}), 0);
    // Loading the images does not wait for the firmware, so the boot itself succeeds and the
    // failure first shows when the host interface is opened.
    ASSERT_EQ(vemo_d7_ioctl(1, VEMO_D7_BOOT, {}), 0);
    EXPECT_EQ(vemo_d7_ioctl(1, VEMO_D7_HOSTIF_OPEN, {}), -1);
    EXPECT_TRUE(said("Error occured while opening host I/F for chip 1"));
    EXPECT_TRUE(said("Error occured while opening the host interface"));
    vemo_d7_para sys[2] = {{0, 7}, {0, 7}};
    EXPECT_NE(vemo_d7_ioctl(1, VEMO_D7_SYS, sys), 0);
    // The refused command must not have reached any chip, so the log shared by all three stays
    // empty.
    EXPECT_EQ(chips->log().size(), 0u);
}

}  // namespace
