// File download into chip memory, the boot-flash version and the
// diagnostic status through an open host interface.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_r582/chip/dx_hostif_util.h"
#include "app_r582/chip/dx_memory.h"
#include "chip_fixture.h"
#include "platform/chip/sim/sim_firmware.h"
#include "platform/common/fileroot.h"
#include "tests/test_tmp.h"

using r582::plat::sim::kRegDmaCtl;
using r582::plat::sim::SimFirmware;

namespace {

using Bytes = std::vector<std::uint8_t>;

// DMA destinations are compared after masking with 0x3FFFFFFF. This address is below that mask and
// passes through unchanged, so it serves both for the driver calls and for direct reads of the
// simulated memory.
constexpr std::uint32_t kAt = 0x10200000;

// The index's high byte is mixed in because i * 31 alone repeats every 256 bytes. With seed 1,
// byte 0 is 1 and byte 51200 is 1 ^ 200 = 201, so a chunk written at the wrong place shows up in
// the comparison.
Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t((i * 31 + seed) ^ (i >> 8));
    return b;
}

// Keeps chip 0 open with simulated firmware booted on it and a host interface on top, so each test
// can go straight to the call it checks.
class HostIfUtilTest : public chiptest::ChipTest {
protected:
    void SetUp() override {
        ChipTest::SetUp();
        r582::plat::set_time_scale(20);
        root = r582::test::test_tmp() + "/hostif_util";
        // The directory has to exist before put() runs, because fopen creates the file but not its
        // parents.
        ASSERT_EQ(r582::plat::make_dirs(root + "/media/ram"), 0);
        r582::plat::set_file_root(root);
        ASSERT_EQ(DxOpen(0, &dx), DX_SUCCESS);
        fw = std::make_unique<SimFirmware>(sim->chip(0));
        fw->boot();
        ASSERT_EQ(DxHostIFHostIFOpen(dx, 0, &host), DX_SUCCESS);
    }
    // Releases in the reverse order of SetUp, as the host interface was opened on dx. The null
    // checks matter because googletest runs TearDown even when an ASSERT has ended SetUp early.
    void TearDown() override {
        if (host) DxHostIFHostIFClose(&host);
        fw.reset();
        if (dx) DxClose(&dx);
        r582::plat::set_file_root("");
        ChipTest::TearDown();
    }
    // Returns the card path without the root, the form the download call takes. Opening with "wb"
    // truncates, so a shorter file never keeps the tail of an earlier one, and an empty vector
    // still creates an empty file.
    const char* put(const char* card_path, const Bytes& b) {
        std::FILE* f = std::fopen((root + card_path).c_str(), "wb");
        if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
        return card_path;
    }
    // Reads the simulated chip directly rather than through dx, so the result does not depend on
    // the handle's endian swap setting.
    Bytes mem(std::uint32_t addr, std::size_t n) {
        Bytes b(n);
        sim->chip(0).mem_read(addr, b.data(), n);
        return b;
    }
    // Chip memory around the target holds a pattern that must survive.
    void fill_around(std::size_t n) { sim->chip(0).mem_write(kAt, Bytes(n, 0xC3).data(), n); }
    // Sizes and destinations of the DMA runs started since clear_write_log.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dma_writes() {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        std::uint32_t dst = 0;
        for (const auto& w : sim->chip(0).write_log()) {
            if (w.offset == kRegDmaCtl + 8) dst = w.value;
            // A control write counts only with bit 0x02000000 set, and its low 24 bits give the
            // size. The log is in write order, so dst holds the destination programmed last before
            // this run.
            if (w.offset == kRegDmaCtl && (w.value & 0x02000000)) out.push_back({w.value & 0xFFFFFF, dst});
        }
        return out;
    }
    std::string root;
    DX_HANDLE dx = nullptr;
    DX_HOSTIF_HANDLE host = nullptr;
    std::unique_ptr<SimFirmware> fw;
};

TEST_F(HostIfUtilTest, LargeFileGoesInChunksToConsecutiveAddresses) {
    const Bytes file = pattern(120000, 1);
    put("/media/ram/big.bin", file);
    DxSetEndianSwap(dx, 0);
    std::uint32_t rc0, rs0, wc0, ws0, rc1, rs1, wc1, ws1;
    // The DxSpy counters are running totals, so the test takes differences around the one
    // download.
    DxSpy(&rc0, &rs0, &wc0, &ws0);
    sim->chip(0).clear_write_log();
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxHostIFDownloadFile(host, kAt, 0, "/media/ram/big.bin"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    DxSpy(&rc1, &rs1, &wc1, &ws1);
    // 120000 bytes split into 51200 + 51200 + 17600, hence three writes, each starting where the
    // one before it ended.
    EXPECT_EQ(wc1 - wc0, 3u);
    EXPECT_EQ(ws1 - ws0, 120000u);
    using P = std::pair<std::uint32_t, std::uint32_t>;
    auto runs = dma_writes();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], P(51200, kAt & 0x3FFFFFFF));
    EXPECT_EQ(runs[1], P(51200, (kAt + 51200) & 0x3FFFFFFF));
    EXPECT_EQ(runs[2], P(17600, (kAt + 102400) & 0x3FFFFFFF));
    EXPECT_EQ(mem(kAt, file.size()), file);  // byte for byte, on any host
    EXPECT_EQ(DxGetEndianSwap(dx), 0);       // restored
}

TEST_F(HostIfUtilTest, NothingIsWrittenPastTheRangeOrTheWholeWords) {
    // The field written counts the leading file bytes expected in memory. With end 0 the file is
    // cut to whole words, 10 to 8, while an explicit range is kept to the byte, so 51203 stays
    // 51203. A range longer than a 102-byte file falls back to the file's 100 whole-word bytes.
    struct Case {
        const char* what;
        std::size_t file;
        std::uint32_t range;  // 0: endAddress 0
        std::size_t written;
        int result;
        const char* err;
    } cases[] = {
        {"10-byte file, end 0", 10, 0, 8, 0,
         "WARNING: Adjust file size (10) because it is not a multiple of the access size (32)\n"},
        {"range of 10", 20, 10, 10, 0, ""},
        {"range of 51203", 60000, 51203, 51203, 0, ""},
        {"range past the file", 100, 200, 100, 0, "WARNING: File is shorter than range specified\n"},
        {"range past a file of 102", 102, 200, 100, 0, "WARNING: File is shorter than range specified\n"},
        {"empty file, range", 0, 16, 0, -1, "WARNING: File is shorter than range specified\n"},
        {"empty file, end 0", 0, 0, 0, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = pattern(c.file, std::uint32_t(c.file));
        put("/media/ram/f.bin", file);
        // Sixteen bytes beyond the larger of file and range, so overrunning either is seen. A
        // 20-byte file with a range of 10 checks 36 bytes, of which the last 26 must still be
        // 0xC3.
        const std::size_t span = std::max<std::size_t>(c.file, c.range) + 16;
        fill_around(span);
        testing::internal::CaptureStderr();
        // A range of 0 is passed as end address 0, which selects the whole file, and not as kAt +
        // 0.
        EXPECT_EQ(DxHostIFDownloadFile(host, kAt, c.range ? kAt + c.range : 0, "/media/ram/f.bin"), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        Bytes want(span, 0xC3);
        std::copy(file.begin(), file.begin() + std::ptrdiff_t(c.written), want.begin());
        EXPECT_EQ(mem(kAt, span), want);
    }
}

TEST_F(HostIfUtilTest, RefusedArgumentsWriteNothing) {
    put("/media/ram/f.bin", pattern(64, 3));
    fill_around(64);
    // A value other than 0 or 1 shows that a refused call leaves the setting exactly as it was.
    DxSetEndianSwap(dx, 5);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxHostIFDownloadFile(host, kAt + 8, kAt, "/media/ram/f.bin"), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(DxHostIFDownloadFile(host, kAt, 0, nullptr), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(DxHostIFDownloadFile(host, kAt, 0, "/media/ram/none.bin"), DX_ERR_BAD_PARAMETER);
    // The first message ends without a newline, so the second follows it directly. The null path
    // between them adds no text.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: end address is smaller than start address"
              "Unable to open file: \"/media/ram/none.bin\"\n");
    EXPECT_EQ(mem(kAt, 64), Bytes(64, 0xC3));
    EXPECT_EQ(DxGetEndianSwap(dx), 5);
}

TEST_F(HostIfUtilTest, BootFlashVersionAndDiagnosticStatus) {
    std::uint32_t v = 0;
    ASSERT_EQ(DxHostIFSpiVerGet(host, &v), DX_SUCCESS);
    EXPECT_EQ(v, 0x00010005u);  // the boot code's record

    // A diagnostic run the host asks for, as the firmware reports it.
    cw_diag_st d;
    // The block is read first and only two fields are changed, so the others go back as the
    // firmware gave them.
    ASSERT_EQ(DxHostIFDiagGet(host, 0, &d), DX_SUCCESS);
    d.set_cfg(cw_dig::c_u32DiagID, 0x17);
    d.set_cfg(cw_dig::c_u32cyclesRequested, 3);
    std::uint32_t slot = 99;
    ASSERT_EQ(DxHostIFConfigReserve(host, 0, &slot), DX_SUCCESS);
    ASSERT_EQ(DxHostIFDiagSet(host, slot, &d), DX_SUCCESS);
    // The wait comes before the slot is released and before the status is read, so the check below
    // sees a finished run.
    ASSERT_EQ(DxHostIFWaitForComplete(host, slot, 5), DX_SUCCESS);
    ASSERT_EQ(DxHostIFConfigRelease(host, slot), DX_SUCCESS);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxHostIFDiagStatusCheck(host), DX_SUCCESS);
    // The ID is printed in hexadecimal: 0x17 appears as 17.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "<status>ID=17,status=1,resp=0\n");
    EXPECT_EQ(fw->field(cw_tag("DIG"), 0, 76 + cw_dig::s_u32cyclesComplete), 3u);

    // From here buffer access on chip 0 fails, which turns the status check into a read error. The
    // -1 at the end lifts this before TearDown closes the handles.
    sim->fail_buffer_after(0, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxHostIFDiagStatusCheck(host), DX_ERR_READ_FAILED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: get the diag structure fail..\n"),
              std::string::npos);
    sim->fail_buffer_after(0, -1);
}

}  // namespace
