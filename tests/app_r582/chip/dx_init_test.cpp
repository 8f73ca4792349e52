// Chip initialisation on the simulated chip with the bring-up's answering
// registers, the sample boot ini under a file root.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/pcie_hal.h"
#include "app_r582/chip/dx_init.h"
#include "app_r582/chip/dx_memory.h"
#include "chip_fixture.h"
#include "platform/bringup/sim_chip_regs.h"
#include "platform/common/fileroot.h"
#include "platform/common/named_sem.h"
#include "tests/test_tmp.h"

using namespace r582::plat;

namespace {

using chiptest::blocked_signals;

std::string tmp_dir(const char* leaf) {
    return r582::test::test_tmp() + "/" + leaf;
}

// Reads hexadecimal bytes separated by blanks and drops everything from a '#' on. A line without
// one is taken whole, since find then gives npos. A file that cannot be opened yields an empty
// vector, so callers check the size.
std::vector<std::uint8_t> hex_fixture(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::uint8_t> b;
    for (std::string line; std::getline(in, line);) {
        std::istringstream ss(line.substr(0, line.find('#')));
        for (std::string tok; ss >> tok;) b.push_back(std::uint8_t(std::stoul(tok, nullptr, 16)));
    }
    return b;
}

// Stays at -1 until the delay hook runs, which tells "never called" apart from "called with no
// signals blocked".
int g_blocked_in_bring_up = -1;
// Installed in my_hal as the delay function, so it samples the signal mask from inside the
// bring-up and then delays as usual. The last call's count is the one kept.
int recording_delay(unsigned ms) {
    g_blocked_in_bring_up = blocked_signals();
    return pcie_hal_delay(ms);
}

// The signals blocked when the process began, before any test's D7Init
// could leave some blocked.
const int g_blocked_at_start = blocked_signals();

// Opens as the system does; every wait fails as on an invalid semaphore.
struct FailingWaits : PosixNamedSemaphores {
    using PosixNamedSemaphores::PosixNamedSemaphores;
    // Only the wait is replaced. Opening is inherited, so D7Init gets a real semaphore and fails
    // at the next step.
    int wait(sem_t*) override {
        errno = EINVAL;
        return -1;
    }
};

// Refuses every open.
struct RefusingSemaphores : NamedSemaphores {
    sem_t* open_or_create(const char*, unsigned, unsigned) override {
        errno = EACCES;
        return nullptr;
    }
    int close(sem_t*) override { return 0; }
    int unlink(const char*) override { return 0; }
};

// Runs D7Init on chip 1 with the process-wide hooks (file root, semaphores, my_hal) replaced for
// the length of one test.
class InitTest : public chiptest::ChipTest {
protected:
    void SetUp() override {
        ChipTest::SetUp();
        root = tmp_dir("init");
        ASSERT_EQ(bringup::install_boot_ini(root), 0);
        set_file_root(root);
        // The process ID in the prefix keeps test processes running at the same time from sharing
        // semaphores.
        sems = std::make_unique<PosixNamedSemaphores>("r582t" + std::to_string(getpid()) + "-");
        set_named_semaphores(sems.get());
        saved_hal = my_hal;
        my_hal = {pcie_hal_write, pcie_hal_read, recording_delay};
        for (int i = 0; i < 3; ++i) regs.push_back(std::make_unique<bringup::SimChipRegs>(sim->chip(i)));
        ASSERT_EQ(DxOpen(1, &h), DX_SUCCESS);
    }
    void TearDown() override {
        if (h) DxClose(&h);
        // The register models were built on the simulator's chips, so they go before the base
        // class tears down.
        regs.clear();
        // A named POSIX semaphore outlives its process until it is unlinked.
        for (int i = 0; i < 3; ++i) sems->unlink(name(i).c_str());
        set_named_semaphores(nullptr);
        my_hal = saved_hal;
        set_file_root("");
        ChipTest::TearDown();
    }
    static std::string name(int chip) { return "/zidizu-d7-" + std::to_string(chip) + "-ddr"; }
    sim::SimChip& chip() { return sim->chip(1); }
    // A successful trywait takes the lock, so it is posted again at once and the count ends where
    // it began.
    bool wdc_lock_free() {
        if (sem_trywait(wdc_lock) != 0) return false;
        sem_post(wdc_lock);
        return true;
    }
    // D7Init with standard output captured.
    dxErrCode init(const char* path, std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        dxErrCode r = D7Init(h, path);
        std::string o = testing::internal::GetCapturedStdout();
        if (out) *out = o;
        return r;
    }
    std::string root;
    std::unique_ptr<PosixNamedSemaphores> sems;
    std::vector<std::unique_ptr<bringup::SimChipRegs>> regs;
    MCL_HAL saved_hal{};
    DX_HANDLE h = nullptr;
};

// Pairs of start and exclusive end. No end address lies inside another region, so the marker
// placed at each end must survive the clearing.
constexpr std::uint32_t kRegions[][2] = {
    {0x000FE000, 0x00100000}, {0x0001B000, 0x0007B000}, {0x00012000, 0x00013000}, {0x00010000, 0x00011000},
    {0x14500000, 0x14510000}, {0x13B00000, 0x13B10000}, {0x13100000, 0x13110000}, {0x12B00000, 0x12B05000},
    {0x11900000, 0x11905000}, {0x10F00000, 0x10F10000}, {0x16780000, 0x16790000},
};

TEST_F(InitTest, BootBlockRegionsAndInterconnectErrors) {
    // Marks the first, middle and last word of each region, which must become 0, and the word just
    // past it, which must not change.
    for (auto [a, e] : kRegions) {
        chip().mem_set_be32(a, 0xDEAD0001);
        chip().mem_set_be32(a + (e - a) / 2, 0xDEAD0002);
        chip().mem_set_be32(e - 4, 0xDEAD0003);
        chip().mem_set_be32(e, 0xBEEF);
    }
    // In the first value the top byte 0x0A is master 10, and the address 0x123456 is reported
    // word-aligned as 0x123454. In the second, 0x2B splits into violation type 2 and master 11.
    chip().set_cns_errors(0x0A123456, 0x2B000100);
    EXPECT_EQ(isD7mem_init(h), 0);
    const int dma = chip().dma_runs();
    std::string out;
    ASSERT_EQ(init(MCL_DEFAULT_BOOT_INI, &out), DX_SUCCESS);
    EXPECT_NE(isD7mem_init(h), 0);
    EXPECT_NE(out.find("--- load mcl configuration file: /opt/autorun/dud/dx/boot_r12_xcode_1733.ini ---\n"),
              std::string::npos);
    EXPECT_NE(out.find("CNS timeout 0x0a123456: master=10 (eJTAG) addr=0x123454\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CNS sec violation 0x2b000100: master=11 (invalid) addr=0x000100 vtype=2 (execution) \n"),
              std::string::npos)
        << out;
    EXPECT_EQ(chip().reg_read(sim::kRegCnsErr0), 0u);
    EXPECT_EQ(chip().reg_read(sim::kRegCnsErr1), 0u);

    const std::vector<std::uint8_t> want = hex_fixture(R582_CHIP_FIXTURES "/boot_block_chip1.hex");
    ASSERT_EQ(want.size(), 0x44u);
    std::vector<std::uint8_t> got(want.size());
    chip().mem_read(D7_BOOT_BLOCK, got.data(), got.size());
    EXPECT_EQ(got, want);

    for (auto [a, e] : kRegions) {
        // The OR of the three words is 0 only if each of them is 0.
        EXPECT_EQ(chip().mem_be32(a) | chip().mem_be32(a + (e - a) / 2) | chip().mem_be32(e - 4), 0u) << std::hex << a;
        EXPECT_EQ(chip().mem_be32(e), 0xBEEFu) << std::hex << e;
    }
    // Every region in 256-byte writes: one engine run each.
    EXPECT_EQ(chip().dma_runs() - dma, 3040);

    // Its own register writes before the bring-up, in order.
    std::vector<sim::RegWrite> log = chip().write_log();
    // The highest position read below is 42 + 52 = 94, so this assertion keeps the indexing in
    // bounds.
    ASSERT_GT(log.size(), 100u);
    const std::uint32_t head[][2] = {{0x820000, 0},   {0x820030, 0x8000}, {0x82F00C, 0x83}, {0x82F000, 27},
                                     {0x82F004, 0},   {0x82F00C, 3},      {0x83000C, 0x83}, {0x830000, 27},
                                     {0x830004, 0},   {0x83000C, 3},      {0x83100C, 0x83}, {0x831000, 27},
                                     {0x831004, 0},   {0x83100C, 3},      {0x700090, 0}};
    for (std::size_t i = 0; i < std::size(head); ++i) {
        EXPECT_EQ(log[i].offset, head[i][0]) << i;
        EXPECT_EQ(log[i].value, head[i][1]) << i;
    }
    const std::uint32_t resets[] = {0x730F38, 0x730F30, 0x730F20, 0x730F10, 0x730F58, 0x730F70, 0x730F48, 0x730F60};
    // Positions 0 to 14 are the table above, whose last entry is the first clock gate. The gates
    // run on to position 29, so the resets start at 30.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(log[30 + i].offset, resets[i]) << i;
    EXPECT_EQ(log[38].offset, 0x730004u);
    EXPECT_EQ(log[38].value, 0xFF1FFF0Fu);
    EXPECT_EQ(log[42].offset, 0x48823Cu);
    EXPECT_EQ(log[42 + 52].offset, 0x488268u);
}

// A region that ends off a 256-byte boundary: one 256-byte write, one of 32
// bytes, one of 4; nothing past its end.
TEST_F(InitTest, ARegionEndsInThirtyTwoAndFourByteWrites) {
    constexpr std::uint32_t start = 0x00200000, end = start + 256 + 32 + 4;
    // The loop includes the word at end itself, which is the marker checked last.
    for (std::uint32_t a = start; a <= end; a += 4) chip().mem_set_be32(a, 0xBEEF);
    const std::uint32_t writes = dbg_wr_cnt.load(), bytes = dbg_wr_size.load();
    ASSERT_EQ(D7ClearRegion(h, start, end, "region"), DX_SUCCESS);
    // The region is 292 bytes long: 256, then 32, then 4, with no smaller writes in place of a
    // larger one.
    EXPECT_EQ(dbg_wr_cnt.load() - writes, 3u);
    EXPECT_EQ(dbg_wr_size.load() - bytes, 256u + 32 + 4);
    for (std::uint32_t a = start; a < end; a += 4) EXPECT_EQ(chip().mem_be32(a), 0u) << std::hex << a;
    EXPECT_EQ(chip().mem_be32(end), 0xBEEFu);
}

// The fifteen clock-gate registers are read and written back masked, the
// one at 0xBE7000C0 a second time with its own mask.
TEST_F(InitTest, ClockGatesAreMaskedAsTheyRead) {
    // With all bits set beforehand, the value written back is the mask itself.
    for (std::uint32_t a = 0x700090; a <= 0x7000C8; a += 4) chip().reg_write(a, 0xFFFFFFFF);
    // Positions below count from D7Init's first write, so the log has to be empty here.
    chip().clear_write_log();
    ASSERT_EQ(init(MCL_DEFAULT_BOOT_INI), DX_SUCCESS);
    std::vector<sim::RegWrite> log = chip().write_log();
    ASSERT_GT(log.size(), 30u);
    for (std::uint32_t i = 0; i < 15; ++i) {
        EXPECT_EQ(log[14 + i].offset, 0x700090 + 4 * i) << i;
        EXPECT_EQ(log[14 + i].value, 0x77777777u) << i;
    }
    EXPECT_EQ(log[29].offset, 0x7000C0u);
    // The second pass starts from the 0x77777777 already written and clears bit 28 as well. This
    // register was also written at position 26 of the first pass, so both writes appear in the
    // log.
    EXPECT_EQ(log[29].value, 0x67777777u);
}

TEST_F(InitTest, LocksSemaphoreAndSignalsAroundTheBringUp) {
    const int before = g_blocked_at_start;
    // umask can only be read by setting it, so the old value is put straight back.
    mode_t mask = umask(022);
    umask(mask);
    std::string out;
    // Reset here because another test in this process may already have run the hook.
    g_blocked_in_bring_up = -1;
    ASSERT_EQ(init(" ", &out), DX_SUCCESS);  // the bring-up's default file
    EXPECT_EQ(out.find("--- load"), std::string::npos);
    // Four signals are blocked while the bring-up runs, and the next check shows the mask back at
    // its starting count.
    EXPECT_EQ(g_blocked_in_bring_up, 4);
    EXPECT_EQ(blocked_signals(), before);
    EXPECT_TRUE(wdc_lock_free());
    EXPECT_FALSE(sim->ram_lock_held(1));
    EXPECT_EQ(get_mcl_dx(), h);
    // The chip's semaphore exists, for its owner only; the umask is as it was.
    struct stat st {};
    // On Linux a named semaphore is a file in /dev/shm called "sem." plus its name without the
    // leading slash, which substr(1) drops.
    ASSERT_EQ(stat(("/dev/shm/sem." + sems->system_name(name(1).c_str()).substr(1)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    mode_t now = umask(022);
    umask(now);
    EXPECT_EQ(now, mask);

    // A refused RAM lock: its status, nothing touched.
    chip().clear_write_log();
    sim->fail_ram_lock(1, true);
    EXPECT_EQ(init(nullptr), dxErrCode(WD_INVALID_IOCTL));
    sim->fail_ram_lock(1, false);
    EXPECT_TRUE(chip().write_log().empty());
    EXPECT_TRUE(wdc_lock_free());

    // No semaphore: 5 before any bring-up, everything released.
    RefusingSemaphores refusing;
    set_named_semaphores(&refusing);
    chip().clear_write_log();
    testing::internal::CaptureStderr();
    EXPECT_EQ(init(nullptr), DX_ERR_RESOURCE_ALLOCATION_FAILED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("sem_open() failed: "), std::string::npos);
    // The replacement is a local object, so the working semaphores are installed again before
    // later calls or TearDown can reach it.
    set_named_semaphores(sems.get());
    // Register writes made before the bring-up may be in the log, so the check looks for one
    // bring-up register instead of an empty log.
    for (const sim::RegWrite& w : chip().write_log()) EXPECT_NE(w.offset, 0x710000u) << "bring-up ran";
    EXPECT_TRUE(wdc_lock_free());
    EXPECT_FALSE(sim->ram_lock_held(1));
    EXPECT_EQ(blocked_signals(), before);

    // wdc_lock that cannot be taken: 5, and it is not posted either, so
    // its count stays at one holder.
    int count = -1;
    ASSERT_EQ(sem_getvalue(wdc_lock, &count), 0);
    // The count has to be 1 beforehand so that a stray post would show as 2. wdc_lock_free() could
    // not tell the two apart.
    ASSERT_EQ(count, 1);
    // The same prefix as in SetUp, so this object opens the same system semaphore.
    FailingWaits failing("r582t" + std::to_string(getpid()) + "-");
    set_named_semaphores(&failing);
    chip().clear_write_log();
    testing::internal::CaptureStderr();
    EXPECT_EQ(init(nullptr), DX_ERR_RESOURCE_ALLOCATION_FAILED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("sem_wait() failed: "), std::string::npos);
    set_named_semaphores(sems.get());
    for (const sim::RegWrite& w : chip().write_log()) EXPECT_NE(w.offset, 0x710000u) << "bring-up ran";
    ASSERT_EQ(sem_getvalue(wdc_lock, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(sim->ram_lock_held(1));
    EXPECT_EQ(blocked_signals(), before);

    // The bring-up's own result (no such ini), everything released.
    EXPECT_EQ(init("/no/such.ini"), dxErrCode(-2));
    EXPECT_TRUE(wdc_lock_free());
    EXPECT_FALSE(sim->ram_lock_held(1));
    EXPECT_EQ(blocked_signals(), before);

    // A boot-block word that cannot be written is the result.
    sim->fail_buffer_write_at(1, D7_BOOT_BLOCK + 0x24, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(init(nullptr), dxErrCode(WD_INVALID_IOCTL));
    testing::internal::GetCapturedStderr();
    sim->fail_buffer_write_at(1, D7_BOOT_BLOCK + 0x24, false);
    // So is a region that cannot be cleared, with its message.
    sim->fail_dma_alloc(1, true);
    sim->fail_buffer_write_at(1, 0x0001B100, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(init(nullptr, &out), dxErrCode(WD_INVALID_IOCTL));
    testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("error to clear the SRL Structure region\n"), std::string::npos);
    sim->fail_dma_alloc(1, false);
    sim->fail_buffer_write_at(1, 0x0001B100, false);
    EXPECT_TRUE(wdc_lock_free());
}

TEST(MemPhys, ReserveFromTheKernelCommandLine) {
    const std::string root = tmp_dir("cmdline");
    ASSERT_EQ(make_dirs(root + "/proc"), 0);
    set_file_root(root);
    // The cases run in order and share the stored reserve. 512K$256M leaves 0x80000 at 0x10000000,
    // and the four cases after it must still read those values, whether they return 0 or 4. The
    // last one then shows that an explicit 0$0 does replace them.
    struct Case {
        const char* line;  // null: no file
        int result;
        std::uint32_t size, addr;
    } cases[] = {
        {"ro zidizu_d7: memmap=32M$0x8000000 quiet\n", 0, 0x1000000, 0x8000000},  // capped at 16 MiB
        {"zidizu_d7: memmap=8M$0x1000000", 0, 0x800000, 0x1000000},
        {"zidizu_d7: memmap=4G$1G\n", 0, 0x1000000, 0x40000000},  // 4G computed in 64 bits
        {"zidizu_d7: memmap=512K$256M root=/dev/ram", 0, 0x80000, 0x10000000},
        {"root=/dev/ram console=ttyS0", 0, 0x80000, 0x10000000},  // no reserve: unchanged
        {"zidizu_d7: memmap=32M\n", 4, 0x80000, 0x10000000},      // no "$"
        {"zidizu_d7: memmap=zz$1M\n", 0, 0x80000, 0x10000000},    // no number
        {nullptr, 4, 0x80000, 0x10000000},
        {"zidizu_d7: memmap=0$0", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Removing the old file first makes the null case find none instead of the previous case's
        // line.
        std::remove((root + "/proc/cmdline").c_str());
        if (c.line) std::ofstream(root + "/proc/cmdline") << c.line;
        testing::internal::CaptureStderr();
        EXPECT_EQ(D7mem_phys(), c.result) << (c.line ? c.line : "no file");
        testing::internal::GetCapturedStderr();
        // Starting from 1 shows that get_phys really stores the zeros expected in the last case.
        std::uint32_t size = 1, addr = 1;
        get_phys(&size, &addr);
        EXPECT_EQ(size, c.size) << (c.line ? c.line : "no file");
        EXPECT_EQ(addr, c.addr) << (c.line ? c.line : "no file");
    }
    set_file_root("");
}

TEST(CnsNames, MastersAndViolationTypes) {
    const char* masters[] = {"TPM", "AppMIPS", "AuMIPS0", "AuMIPS1", "SecMIPS", "SP0", "VP0", "SP1",
                             "VP1", "PCIe",    "eJTAG",   "invalid", "invalid", "invalid", "invalid", "invalid"};
    // Covers all 16 values of a four-bit master number; 11 to 15 have no master of their own and
    // share one name.
    for (std::uint32_t m = 0; m < 16; ++m) EXPECT_STREQ(d7_cns_master_name(m), masters[m]) << m;
    const char* types[] = {"target", "key-enforce", "execution", "invalid"};
    for (std::uint32_t t = 0; t < 4; ++t) EXPECT_STREQ(d7_cns_violation_name(t), types[t]);
}

}  // namespace
