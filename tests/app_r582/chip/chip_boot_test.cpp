// A simulated chip from reset to an open host interface: the chip
// initialisation with the bring-up through the chip library, the product
// ini and the six processor images loaded and started in the boot
// sequence's order, then the firmware's host interface. And the same with
// what should stop it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/pcie_hal.h"
#include "app_r582/chip/dx_hostif.h"
#include "app_r582/chip/dx_init.h"
#include "app_r582/chip/dx_loader.h"
#include "app_r582/chip/dx_memory.h"
#include "chip_fixture.h"
#include "platform/bringup/sim_chip_regs.h"
#include "platform/chip/sim/sim_chipset.h"
#include "platform/chip/sim/sim_images.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/common/named_sem.h"
#include "tests/test_tmp.h"

using namespace r582::plat;
using namespace r582::plat::sim;

namespace {

using chiptest::blocked_signals;

struct Knobs {
    ChipFilesOptions files;
    bringup::SimChipRegsSettings regs;
};

class ChipBootTest : public ::testing::Test {
protected:
    void start(const Knobs& s = {}) {
        // The host interface's open waits 4 s for the ready bit while reading
        // the whole directory: the scale leaves room on a slow emulated host.
        set_time_scale(20);
        chips = std::make_unique<SimChipSet>(3);
        set_chip_device(&chips->dud());
        for (int i = 0; i < 3; ++i) regs.push_back(std::make_unique<bringup::SimChipRegs>(chips->dud().chip(i), s.regs));
        root = r582::test::test_tmp() + "/boot";
        ASSERT_EQ(bringup::install_boot_ini(root), 0);
        ASSERT_EQ(install_chip_files(root, s.files), 0);
        set_file_root(root);
        sems = std::make_unique<PosixNamedSemaphores>("r582b" + std::to_string(getpid()) + "-");
        set_named_semaphores(sems.get());
        saved_hal = my_hal;
        my_hal = pcie_hal;
        for (int i = 0; i < 3; ++i) ASSERT_EQ(DxOpen(i, &h[i]), DX_SUCCESS);
    }
    void TearDown() override {
        if (host) DxHostIFHostIFClose(&host);
        for (DX_HANDLE& x : h)
            if (x) DxClose(&x);
        regs.clear();
        set_chip_device(nullptr);
        chips.reset();
        if (sems)
            for (int i = 0; i < 3; ++i) sems->unlink(("/zidizu-d7-" + std::to_string(i) + "-ddr").c_str());
        set_named_semaphores(nullptr);
        my_hal = saved_hal;
        set_file_root("");
        set_time_scale(1);
    }

    // The boot sequence's order: initialisation, DRAM check, product ini,
    // the images each loaded and started, one second between SP1 and SP0.
    dxErrCode boot(DX_HANDLE d, bool pause = true) {
        if (dxErrCode r = D7Init(d, MCL_DEFAULT_BOOT_INI)) return r;
        if (!isD7mem_init(d)) return dxErrCode(-1);
        std::uint32_t ini = 0;
        DxGetProductIniLoadAddr(&ini);
        if (dxErrCode r = DxLoadProductIni(d, ini, DX_PRODUCT_INI)) return r;
        for (const ChipImage& im : kChipImages) {
            const std::string path = std::string(kChipBinDir) + im.file;
            std::uint32_t load = 0;
            if (dxErrCode r = DxGetImgLoadAddr(&load, path.c_str())) return r;
            if (im.cpu == 9 && pause) sleep_ms(1000);
            if (dxErrCode r = DxLoadEx(d, im.cpu, load, path.c_str())) return r;
            if (dxErrCode r = D7Run(d)) return r;
        }
        return DX_SUCCESS;
    }
    // Waits until the SPARC has read its jump stub, which it does on the
    // model's own thread a while after its release.
    void await_fetch(int cpu) {
        auto& cpus = chips->dud().cpus(1);
        for (int i = 0; i < 1000 && cpus.status(cpu).state == CpuState::fetching; ++i) sleep_ms(100);
    }
    // As the chip command layer: the open is tried again while the firmware
    // is not up, for a few seconds.
    dxErrCode open_host(DX_HANDLE d) {
        dxErrCode r = DX_ERR_UNKNOWN;
        for (int i = 0; i < 30; ++i) {
            if ((r = DxHostIFHostIFOpen(d, 0, &host)) == DX_SUCCESS) break;
            sleep_ms(100);
        }
        return r;
    }
    // Quiet: the library's progress lines go to the standard streams.
    dxErrCode quietly(const std::function<dxErrCode()>& f) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        dxErrCode r = f();
        last_out = testing::internal::GetCapturedStdout();
        last_err = testing::internal::GetCapturedStderr();
        return r;
    }
    // After a failure: the locks are free (another chip's initialisation
    // completes) and the thread's signal mask is as before.
    void expect_everything_released(int before) {
        EXPECT_EQ(blocked_signals(), before);
        EXPECT_FALSE(chips->dud().ram_lock_held(1));
        EXPECT_EQ(quietly([&] { return D7Init(h[2], MCL_DEFAULT_BOOT_INI); }), DX_SUCCESS);
        EXPECT_NE(isD7mem_init(h[2]), 0);
    }

    std::unique_ptr<SimChipSet> chips;
    std::vector<std::unique_ptr<bringup::SimChipRegs>> regs;
    std::unique_ptr<PosixNamedSemaphores> sems;
    std::string root, last_out, last_err;
    MCL_HAL saved_hal{};
    DX_HANDLE h[3] = {};
    DX_HOSTIF_HANDLE host = nullptr;
};

// FNV-1a over chip memory ranges: one number for the whole load, the same
// on every host the tests run on.
std::uint64_t digest(SimChip& chip, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
    std::uint64_t x = 0xCBF29CE484222325ull;
    for (auto [a, n] : ranges) {
        std::vector<std::uint8_t> b(n);
        chip.mem_read(a, b.data(), n);
        for (std::uint8_t c : b) x = (x ^ c) * 0x100000001B3ull;
    }
    return x;
}

TEST_F(ChipBootTest, BootsFromResetToAnOpenHostInterface) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(quietly([&] { return boot(h[1]); }), DX_SUCCESS) << last_err;
    ASSERT_EQ(quietly([&] { return open_host(h[1]); }), DX_SUCCESS) << last_err;
    cw_system_st sys{};
    ASSERT_EQ(DxHostIFSystemGet(host, 0, &sys), DX_SUCCESS);
    EXPECT_TRUE(sys.sts(cw_sys::s_u32Status) & cw_sys::kStatusReady);
    auto& cpus = chips->dud().cpus(1);
    for (const ChipImage& im : kChipImages) {
        EXPECT_EQ(cpus.status(im.cpu).state, CpuState::running) << im.file;
        EXPECT_EQ(cpus.status(im.cpu).start, im.load & 0x3FFFFFFF) << im.file;
    }
    EXPECT_EQ(cpus.status(1).starts, 2);  // its start stub, then its image
    EXPECT_EQ(cpus.status(9).starts, 1);
    EXPECT_FALSE(chips->firmware(0).booted());

    // Chip memory as the load left it, identical on every host.
    SimChip& chip = chips->dud().chip(1);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {
        {0, 16}, {D7_BOOT_BLOCK, MCL_SHARED_CFG_SIZE}, {0x1A2FF000, 12}, {kMipsInitStart & 0x3FFFFFFF, 64}};
    for (const ChipImage& im : kChipImages) ranges.emplace_back(im.load & 0x3FFFFFFF, (im.payload + 3) & ~3u);
    EXPECT_EQ(digest(chip, ranges), 0x9d3dae7875acefa7ull) << std::hex << digest(chip, ranges);
}

TEST_F(ChipBootTest, BrokenJumpStubLeavesTheFirmwareDown) {
    ASSERT_NO_FATAL_FAILURE(start());
    const int before = blocked_signals();
    // A bad bit in the stub's second word: every SPARC start is wrong.
    auto s = chips->dud().chip(1).settings();
    s.corrupt_addr = 4;
    s.corrupt_xor = 0x20;  // A2 14 60 00 becomes 82 14 60 00
    chips->dud().chip(1).set_settings(s);
    ASSERT_EQ(quietly([&] { return boot(h[1]); }), DX_SUCCESS);
    await_fetch(9);
    EXPECT_EQ(chips->dud().cpus(1).status(9).state, CpuState::halted);
    // The directory pointer's word still holds the stub's last word: the
    // open finds no directory there.
    EXPECT_EQ(chips->dud().chip(1).mem_be32(CW_DIRECTORY_POINTER), 0x01000000u);
    EXPECT_EQ(quietly([&] { return open_host(h[1]); }), DX_ERR_INVALID_ID);
    expect_everything_released(before);
}

// Without the pause SP0's stub replaces SP1's before SP1 has read it: both
// run SP0's code and the firmware stays down.
TEST_F(ChipBootTest, BootWithoutThePauseBeforeSp0LeavesTheFirmwareDown) {
    ASSERT_NO_FATAL_FAILURE(start());
    // SP0 reads its stub 300 ms after its release on the chip; here later
    // than SP1's load can take on a slow emulated host.
    auto& cpus = chips->dud().cpus(1);
    auto cs = cpus.settings();
    cs.sparc_fetch_ns = std::int64_t(60) * 1000000000;
    cpus.set_settings(cs);
    ASSERT_EQ(quietly([&] { return boot(h[1], false); }), DX_SUCCESS);
    await_fetch(7);
    EXPECT_EQ(cpus.status(7).start, kChipImages[5].load & 0x3FFFFFFF);
    EXPECT_EQ(quietly([&] { return open_host(h[1]); }), DX_ERR_INVALID_ID);
}

TEST_F(ChipBootTest, ImageNotLoadedLeavesTheFirmwareDown) {
    Knobs setup;
    setup.files.empty_payload = "SP1.bin";
    ASSERT_NO_FATAL_FAILURE(start(setup));
    const int before = blocked_signals();
    ASSERT_EQ(quietly([&] { return boot(h[1]); }), DX_SUCCESS);
    await_fetch(7);
    await_fetch(9);
    EXPECT_EQ(chips->dud().cpus(1).status(7).state, CpuState::halted);
    EXPECT_EQ(chips->dud().cpus(1).status(9).state, CpuState::running);
    EXPECT_EQ(quietly([&] { return open_host(h[1]); }), DX_ERR_INVALID_ID);
    expect_everything_released(before);
}

// An image a chip would not run leaves its processor halted and the host
// interface closed: a payload byte flipped, the header's load address
// moved, the payload cut short.
TEST_F(ChipBootTest, ImageAChipWouldNotRunLeavesTheFirmwareDown) {
    const struct {
        const char* name;
        ChipFilesOptions files;
        int cpu;
    } rows[] = {
        {"SP1 payload byte flipped", {.flipped_byte = "SP1.bin"}, 7},
        {"APPMIPS payload byte flipped", {.flipped_byte = "APPMIPS_vxWorks.bin"}, 1},
        {"APPMIPS load address moved", {.moved_load = "APPMIPS_vxWorks.bin"}, 1},
        {"SP0 load address moved", {.moved_load = "SP0.bin"}, 9},
        {"SECMIPS cut to 5 bytes", {.cut_payload = "SECMIPS.bin"}, 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        Knobs setup;
        setup.files = r.files;
        ASSERT_NO_FATAL_FAILURE(start(setup));
        ASSERT_EQ(quietly([&] { return boot(h[1]); }), DX_SUCCESS);
        await_fetch(7);
        await_fetch(9);
        EXPECT_EQ(chips->dud().cpus(1).status(r.cpu).state, CpuState::halted);
        EXPECT_EQ(quietly([&] { return open_host(h[1]); }), DX_ERR_INVALID_ID);
    }
}

TEST_F(ChipBootTest, RefusedRamLockTouchesNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    const int before = blocked_signals();
    chips->dud().fail_ram_lock(1, true);
    chips->dud().chip(1).clear_write_log();
    EXPECT_EQ(quietly([&] { return boot(h[1]); }), dxErrCode(WD_INVALID_IOCTL));
    EXPECT_TRUE(chips->dud().chip(1).write_log().empty());
    EXPECT_EQ(isD7mem_init(h[1]), 0);
    expect_everything_released(before);
}

// The bring-up's failed DDR3 training ends the process with its error box.
TEST_F(ChipBootTest, FailedDdrTrainingEndsTheProcess) {
    Knobs setup;
    setup.regs.wl_never_rises = true;
    ASSERT_NO_FATAL_FAILURE(start(setup));
    auto run = [&] {
        dup2(2, 1);  // the box goes to standard output; the death test reads standard error
        D7Init(h[1], MCL_DEFAULT_BOOT_INI);
        std::exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                testing::HasSubstr("\n##########MCL ERRORS##########\nmcl_set_config(MEMCTRL) failed \n"
                                   "Filename=osal/src/mcl_main,Line=316\n##########MCL ERRORS##########\n"));
}

}  // namespace
