/*
 * Drives DxRead and DxWrite through an opened device handle against a simulated chip and checks
 * the result from the chip's side: its memory, its register write log, its engine run counts and
 * the driver's event list. A transfer to memory is split into programmed bursts and engine runs,
 * while one to the register window goes word by word, and the tests pin where each path is taken.
 * Failures are injected into the simulator to show which errors reach the caller and which end in
 * a fallback. The swap mode is set through the handle, so the tests that depend on it set it
 * first.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_r582/chip/dx_device.h"
#include "app_r582/chip/dx_init.h"
#include "app_r582/chip/dx_memory.h"
#include "chip_fixture.h"
#include "platform/common/fileroot.h"
#include "tests/test_tmp.h"

using namespace r582::dud;
using r582::plat::sim::DudEvent;
using r582::plat::sim::kRegDmaCtl;

namespace {

// Opens device 0 anew for each test and closes it before the base fixture is torn down. The two
// static helpers work as a pair: pattern makes the host words for a transfer, and image turns
// those words into the bytes the chip should then hold.
class MemTest : public chiptest::ChipTest {
protected:
    void SetUp() override {
        ChipTest::SetUp();
        ASSERT_EQ(DxOpen(0, &h), DX_SUCCESS);
    }
    void TearDown() override {
        // Googletest runs TearDown even after a failed assertion in SetUp, so the handle can still
        // be null here.
        if (h) DxClose(&h);
        ChipTest::TearDown();
    }
    r582::plat::sim::SimChip& chip() { return sim->chip(0); }
    static std::vector<std::uint32_t> pattern(std::size_t words, std::uint32_t seed) {
        std::vector<std::uint32_t> v(words);
        // Unsigned arithmetic wraps, so any seed will do. Seed 1 gives 0x9E3779C2, then
        // 0x9F397CC6; neighbouring words differ in all four bytes, which exposes a shifted or
        // wrongly swapped word.
        for (std::size_t i = 0; i < words; ++i) v[i] = seed * 0x9E3779B1u + std::uint32_t(i) * 0x01020304u + 0x11;
        return v;
    }
    // Chip bytes expected for host words: little-endian without swap, the
    // host's byte strings (big-endian words) with swap.
    static std::vector<std::uint8_t> image(const std::vector<std::uint32_t>& w, std::size_t len, bool swap) {
        // The length need not be a multiple of four, but w must hold it rounded up to words.
        std::vector<std::uint8_t> b(len);
        for (std::size_t i = 0; i < len; ++i) {
            std::uint32_t v = w[i / 4];
            int k = int(i % 4);
            // The word 0x11223344 gives the bytes 44 33 22 11 without swap and 11 22 33 44 with
            // it.
            b[i] = std::uint8_t(swap ? v >> (24 - 8 * k) : v >> (8 * k));
        }
        return b;
    }
    DX_HANDLE h = nullptr;
};

TEST_F(MemTest, RoundTripsByEveryTransportAndSwapMode) {
    // The sizes lie on both sides of a word and of the 256-byte burst.
    const std::uint32_t sizes[] = {1, 2, 3, 4, 255, 256, 257, 65536, 1u << 20};
    // These start 0, 16 and 4 bytes past a 256-byte boundary, and the last has bit 31 set.
    const std::uint32_t addrs[] = {0x1A200000, 0x1A2FF010, 0x9A200104};
    std::uint32_t seed = 1;
    for (int swap : {0, 1, 5})
        for (std::uint32_t a : addrs)
            for (std::uint32_t len : sizes) {
                SCOPED_TRACE("swap " + std::to_string(swap) + " addr " + std::to_string(a) + " len " +
                             std::to_string(len));
                DxSetEndianSwap(h, swap);
                std::size_t nw = (len + 3) / 4;
                auto w = pattern(nw, seed++);
                // The copy shows whether the byte swap of a write is done in the caller's own
                // buffer.
                auto keep = w;
                int runs = chip().dma_runs();
                ASSERT_EQ(DxWrite(h, a, len, w.data()), DX_SUCCESS);
                EXPECT_EQ(w, keep);  // the caller's buffer is left as it was
                // The engine starts at a 256-byte boundary. With 256 bytes at 0x9A200104 the head
                // takes 252 and the engine the last 4, whereas 255 bytes never reach it. The head
                // is shorter than 256, so the unsigned subtraction cannot wrap once len is above
                // 255.
                bool dma = len > 255 && len - (a & 255 ? 256 - (a & 255) : 0) > 0;
                EXPECT_EQ(chip().dma_runs() > runs, dma);
                std::vector<std::uint8_t> got(len);
                chip().mem_read(a, got.data(), len);
                auto want = image(w, len, swap != 0);
                ASSERT_EQ(got, want);
                std::vector<std::uint32_t> back(nw, 0xDEADBEEF);
                // Bit 31 does not change which memory is meant: what was written at 0x1A200000 is
                // read back at 0x9A200000.
                ASSERT_EQ(DxRead(h, a | 0x80000000u, len, back.data()), DX_SUCCESS);
                // Whole words travel: the tail of the last word comes from chip memory.
                for (std::size_t i = 0; i < len / 4; ++i) ASSERT_EQ(back[i], w[i]) << i;
            }
    EXPECT_EQ(sim->lock_errors(0), 0);
}

TEST_F(MemTest, HeadUpToBoundaryGoesByProgrammedIoRestByDma) {
    DxSetEndianSwap(h, 1);
    auto w = pattern(250, 7);
    // The log, events and request counts are cleared so that the exact numbers below belong to
    // this one write.
    chip().clear_write_log();
    sim->clear_events(0);
    rec->clear();
    ASSERT_EQ(DxWrite(h, 0x1A2FF010, 1000, w.data()), DX_SUCCESS);
    // 240 bytes in one long buffer request, then one engine run of 760 bytes at 0x1A2FF100.
    EXPECT_EQ(rec->count(DUD_IOC_BUF_WRITE_LONG), 1);
    auto log = chip().write_log();
    // The programmed head adds nothing to the register log beyond these three writes. The last
    // value is the byte count 760, 0x2F8, with 0x02000000 added, so 0x020002F8.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].offset, kRegDmaCtl + 8);
    EXPECT_EQ(log[1].value, 0x1A2FF100u);
    EXPECT_EQ(log[2].value, 760u + 0x02000000u);
    // Syncs and the engine run sit inside the driver's access lock.
    std::vector<DudEvent::Kind> kinds;
    // Allocation and release of the buffer are left out, so the expected list pins just the order
    // of locks, syncs and engine start.
    for (auto& e : sim->events(0))
        if (e.kind != DudEvent::dma_alloc && e.kind != DudEvent::dma_free) kinds.push_back(e.kind);
    // The first lock pair belongs to the 240-byte head, the second to the engine run. A write has
    // to sync before the engine starts, so that the engine sees what the CPU stored.
    std::vector<DudEvent::Kind> want = {DudEvent::access_lock, DudEvent::access_unlock, DudEvent::access_lock,
                                        DudEvent::sync_cpu,    DudEvent::dma_start,     DudEvent::access_unlock};
    EXPECT_EQ(kinds, want);

    sim->clear_events(0);
    std::vector<std::uint32_t> back(250);
    ASSERT_EQ(DxRead(h, 0x1A2FF010, 1000, back.data()), DX_SUCCESS);
    EXPECT_EQ(back, w);
    kinds.clear();
    for (auto& e : sim->events(0))
        if (e.kind != DudEvent::dma_alloc && e.kind != DudEvent::dma_free) kinds.push_back(e.kind);
    // On a read the sync comes after the engine run instead, as the data exists only then.
    want = {DudEvent::access_lock, DudEvent::access_unlock, DudEvent::access_lock,
            DudEvent::dma_start,   DudEvent::sync_io,       DudEvent::access_unlock};
    EXPECT_EQ(kinds, want);
    EXPECT_EQ(sim->live_dma_buffers(0), 0);
}

TEST_F(MemTest, RegisterWindowPassesValuesUnlessModeFive) {
    std::uint32_t v = 0x11223344;
    for (int swap : {0, 1, 5}) {
        DxSetEndianSwap(h, swap);
        chip().clear_write_log();
        ASSERT_EQ(DxWrite(h, 0xBE400000, 4, &v), DX_SUCCESS);
        auto log = chip().write_log();
        ASSERT_EQ(log.size(), 1u);
        // The window starts at 0xBE000000, so address 0xBE400000 is logged as offset 0x400000.
        EXPECT_EQ(log[0].offset, 0x400000u);
        EXPECT_EQ(log[0].value, swap == 5 ? 0x44332211u : 0x11223344u);
    }
    // The loop ended in mode 5, which left the swapped value in the register; mode 1 must hand it
    // back untouched. The read address lacks bit 31 and still reaches the same register.
    DxSetEndianSwap(h, 1);
    std::uint32_t ddr = 0;
    ASSERT_EQ(DxRead(h, 0x3E400000, 4, &ddr), DX_SUCCESS);
    EXPECT_EQ(ddr, 0x44332211u);  // the last value stored, read back as a value
    // A window range longer than a burst is still word by word, never DMA.
    std::vector<std::uint32_t> regs(100, 5);
    ASSERT_EQ(DxWrite(h, 0xBE500000, 400, regs.data()), DX_SUCCESS);
    EXPECT_EQ(chip().dma_runs(), 0);
    // Offset 396 is the last of the 100 words, so the whole range arrived.
    EXPECT_EQ(chip().reg_peek(0x500000 + 396), 5u);
}

TEST_F(MemTest, RefusedAccessesAndPropagatedErrors) {
    std::uint32_t w[4] = {};
    testing::internal::CaptureStderr();
    // The first read is misaligned and the second has length zero; both get the same code. The
    // offset in the second message below belongs to the zero-length read.
    EXPECT_EQ(DxRead(h, 0x1000002, 4, w), DX_ERR_UNSUPPORTED_ACCESS_MODE);
    EXPECT_EQ(DxRead(h, 0x1000000, 0, w), DX_ERR_UNSUPPORTED_ACCESS_MODE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: D7 PCIe interface suports only 32-bit accesses\n"), std::string::npos);
    EXPECT_NE(err.find("ERROR: failed to read from offset 0x1000000\n"), std::string::npos);

    // The second argument is how many buffer requests still go through: 0 refuses the first, 1
    // further down lets a single burst pass.
    sim->fail_buffer_after(0, 0);
    w[0] = 0xABCD;
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxRead(h, 0x1000000, 16, w), dxErrCode(WD_INVALID_IOCTL));
    EXPECT_EQ(DxWrite(h, 0x1000000, 16, w), dxErrCode(WD_INVALID_IOCTL));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sim->lock_errors(0), 0);
    // Cut after its first burst, a longer transfer stops there and says so.
    std::vector<std::uint32_t> words(100, 9);
    // Without a DMA buffer the 400 bytes go in programmed bursts, 256 and then 144. The second is
    // refused, so the word at 252 is written and the one at 256 still reads zero.
    sim->fail_dma_alloc(0, true);
    sim->fail_buffer_after(0, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxWrite(h, 0x1000000, 400, words.data()), dxErrCode(WD_INVALID_IOCTL));
    testing::internal::GetCapturedStderr();
    EXPECT_NE(chip().mem_le32(0x1000000 + 252), 0u);
    EXPECT_EQ(chip().mem_le32(0x1000000 + 256), 0u);
    EXPECT_EQ(sim->lock_errors(0), 0);
    sim->fail_dma_alloc(0, false);
    sim->fail_buffer_after(0, -1);
    // In the register window a burst is one request per word: the first
    // refused word is the result, not the last one's.
    std::uint32_t regs[2] = {1, 2};
    sim->fail_register(0, 0x500000, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxWrite(h, 0xBE500000, 8, regs), dxErrCode(WD_INVALID_IOCTL));
    EXPECT_EQ(DxRead(h, 0xBE500000, 8, regs), dxErrCode(WD_INVALID_IOCTL));
    testing::internal::GetCapturedStderr();
    sim->fail_register(0, 0x500000, false);
    EXPECT_EQ(sim->lock_errors(0), 0);
}

// With the largest reserve the card allows (16 MiB) and a 16 MiB memory
// window, a chunk of 0x1000000 would carry its size into the engine's
// direction bit and copy nothing.
TEST_F(MemTest, ChunksOfTheLargestReserveStayBelowTheEngineSizeField) {
    const std::string root = r582::test::test_tmp() + "/reserve";
    ASSERT_EQ(r582::plat::make_dirs(root + "/proc"), 0);
    // Replaces the kernel command line and has D7mem_phys parse it. The file root is switched just
    // around that call, so nothing else in the test sees the temporary tree.
    auto cmdline = [&](const char* text) {
        std::FILE* f = std::fopen((root + "/proc/cmdline").c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
        r582::plat::set_file_root(root);
        EXPECT_EQ(D7mem_phys(), 0);
        r582::plat::set_file_root("");
    };
    cmdline("console=ttyS0 zidizu_d7: memmap=32M$0x8000000 quiet\n");
    std::uint32_t size = 0, addr = 0;
    get_phys(&size, &addr);
    ASSERT_EQ(size, 0x1000000u);
    // The extra 256 bytes make the transfer longer than the whole reserve, so it takes more than
    // one chunk.
    const std::uint32_t len = 0x1000000 + 0x100;
    auto w = pattern(len / 4, 77);
    DxSetEndianSwap(h, 1);
    int refused = chip().dma_refused();
    ASSERT_EQ(DxWrite(h, 0x10000000, len, w.data()), DX_SUCCESS);
    EXPECT_EQ(chip().dma_refused(), refused);
    std::vector<std::uint8_t> got(len);
    chip().mem_read(0x10000000, got.data(), len);
    EXPECT_TRUE(got == image(w, len, true));
    // The reserve is not tied to a handle, so it is replaced here before other tests in the
    // process run.
    cmdline("zidizu_d7: memmap=0$0\n");
}

TEST_F(MemTest, DmaFailuresFallBackToProgrammedIo) {
    struct Case {
        const char* name;
        bool busy_at_start, never_finishes, sync_fails, control_refused;
        const char* message;
    };
    // Each case arms one fault and names the message for it. In ctl=02000400 the low part is the
    // length, 1024 or 0x400, on top of the 0x02000000 also seen in a normal write.
    const Case cases[] = {
        // A refused engine register must not pass for a finished transfer
        // (first: a later case leaves the status register busy).
        {"control register refused", false, false, false, true, "ERROR: could not set DMA\n"},
        {"busy at start", true, false, false, false, "ERROR: start ctl="},
        {"never finishes", false, true, false, false, "ERROR: DMA never finished ctl=02000400 status=01000000\n"},
        {"sync refused", false, false, true, false, "ERROR: could not sync CPU\n"},
    };
    std::uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = chip().settings();
        s.dma_busy_at_start = c.busy_at_start;
        s.dma_never_finishes = c.never_finishes;
        chip().set_settings(s);
        sim->fail_sync(0, c.sync_fails);
        sim->fail_register(0, kRegDmaCtl, c.control_refused);
        DxSetEndianSwap(h, 0);
        // 1024 bytes from an aligned address leave no programmed head, so the engine is offered
        // all of it. The seed changes per case, so bytes left by an earlier case cannot pass.
        auto w = pattern(256, seed++);
        testing::internal::CaptureStderr();
        // The engine's failure shows on stderr alone; the call succeeds because the data then goes
        // by programmed I/O.
        ASSERT_EQ(DxWrite(h, 0x2000000, 1024, w.data()), DX_SUCCESS);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find("ERROR: writeDMA() failed\n"), std::string::npos);
        std::vector<std::uint8_t> got(1024);
        chip().mem_read(0x2000000, got.data(), 1024);
        EXPECT_EQ(got, image(w, 1024, false));
        // The faults are taken back before the next case, which must meet its own fault and no
        // other.
        s.dma_busy_at_start = s.dma_never_finishes = false;
        chip().set_settings(s);
        sim->fail_sync(0, false);
        sim->fail_register(0, kRegDmaCtl, false);
    }
    EXPECT_EQ(sim->live_dma_buffers(0), 0);
    EXPECT_EQ(sim->lock_errors(0), 0);
}

TEST_F(MemTest, CnsCheckAroundProgrammedIo) {
    // The handle is opened again after the enable value is set, so that the open takes place with
    // the new value.
    DxClose(&h);
    sim->set_verbose_enable(0, 0x200);
    ASSERT_EQ(DxOpen(0, &h), DX_SUCCESS);
    chip().set_cns_errors(0x20000000, 0);
    chip().clear_write_log();
    std::uint32_t w[4] = {1, 2, 3, 4};
    testing::internal::CaptureStdout();
    ASSERT_EQ(DxWrite(h, 0x1000, 16, w), DX_SUCCESS);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CnS timeout occured 20000000\n"), std::string::npos);
    auto log = chip().write_log();
    ASSERT_FALSE(log.empty());
    // This must be the first register write of the transfer.
    EXPECT_EQ(log[0].offset, 0x488000u);
    EXPECT_EQ(log[0].value, 0x10000400u);
}

TEST_F(MemTest, TransfersKeepTheCallersSigintDisposition) {
    struct sigaction mine {}, now {};
    mine.sa_handler = [](int) {};
    sigemptyset(&mine.sa_mask);
    struct sigaction old {};
    sigaction(SIGINT, &mine, &old);
    // 4096 bytes go through the engine and the 16-byte read below by programmed I/O, so both paths
    // are covered.
    auto w = pattern(1024, 3);
    ASSERT_EQ(DxWrite(h, 0x3000000, 4096, w.data()), DX_SUCCESS);
    ASSERT_EQ(DxRead(h, 0x3000000, 16, w.data()), DX_SUCCESS);
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);
    // The disposition belongs to the whole process, so the previous one is put back for later
    // tests.
    sigaction(SIGINT, &old, nullptr);
}

TEST_F(MemTest, CountersCountEveryCall) {
    std::uint32_t rc0, rs0, wc0, ws0, rc, rs, wc, ws;
    // The counters run on across handles and tests, so differences are compared; unsigned
    // subtraction stays right even if one wraps.
    DxSpy(&rc0, &rs0, &wc0, &ws0);
    std::uint32_t w[2] = {};
    DxWrite(h, 0x100, 8, w);
    testing::internal::CaptureStderr();
    // The address is misaligned, yet the call and its 8 bytes are counted like any other.
    DxRead(h, 0x101, 8, w);
    testing::internal::GetCapturedStderr();
    DxSpy(&rc, &rs, &wc, &ws);
    EXPECT_EQ(rc - rc0, 1u);
    EXPECT_EQ(rs - rs0, 8u);
    EXPECT_EQ(wc - wc0, 1u);
    EXPECT_EQ(ws - ws0, 8u);
}

}  // namespace
