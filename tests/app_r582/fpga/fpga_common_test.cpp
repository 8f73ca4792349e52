/*
 * Exercises the register access layer against two targets: an ordinary file mapped as the register
 * window, and an FpgaModel that traces writes and answers reads through hooks. The backend set
 * with set_fpga_backend picks the target, so it has to be chosen before fpga_open_new. The model
 * tests compare the trace with the exact writes a call should cause. Failure paths are checked by
 * the log lines that LogCapture collects.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app_r582/fpga/fpga_common.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "platform/fpga/fpga_model.h"
#include "tests/test_tmp.h"

namespace {

using r582::plat::FpgaAccess;
using r582::plat::FpgaModel;

// The sink holds a pointer to this object, so the destructor must remove it before the vector goes
// away. It installs an empty sink and does not restore an earlier one, so an inner capture would
// end an outer one.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        r582::plat::set_log_sink([this](const std::string& l) { lines.push_back(l); });
    }
    ~LogCapture() { r582::plat::set_log_sink({}); }
};

std::string tmp_dir() {
    std::string d = r582::test::test_tmp();
    r582::plat::make_dirs(d);
    return d;
}

TEST(FpgaDevice, MapsAnOrdinaryFileWithSixteenBitAccesses) {
    std::string path = tmp_dir() + "/window.bin";
    {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 4096), 0);
        close(fd);
    }
    // With no backend installed, the path opens as a plain file, which lets the test read the
    // result back from disk below.
    r582::plat::set_fpga_backend(nullptr);
    fpga_handle h = fpga_open_new(path.c_str(), 4096);
    ASSERT_NE(h, nullptr);
    fpga_set_val(h, 0x10, 0x1234ABCD);  // only the low half is stored
    // 0xFFE is the last 16-bit register of a 4096-byte window; 0x1000 is the first offset outside
    // it and reads as 0xFFFF.
    fpga_set_val(h, 0xFFE, 0x0102);
    EXPECT_EQ(fpga_get_val(h, 0x10), 0xABCD);
    EXPECT_EQ(fpga_get_val(h, 0x12), 0);
    fpga_set_val(h, 0x1000, 7);  // past the window: dropped, no fault
    EXPECT_EQ(fpga_get_val(h, 0x1000), 0xFFFF);
    fpga_close(h);

    int fd = open(path.c_str(), O_RDONLY);
    std::uint16_t w[2048];
    ASSERT_EQ(read(fd, w, sizeof w), ssize_t(sizeof w));
    close(fd);
    EXPECT_EQ(w[0x10 / 2], 0xABCD);  // the window holds the register in memory order
    EXPECT_EQ(w[0xFFE / 2], 0x0102);
    EXPECT_EQ(w[0x12 / 2], 0);

    LogCapture log;
    EXPECT_EQ(fpga_open_new((tmp_dir() + "/missing").c_str(), 4096), nullptr);
    EXPECT_EQ(fpga_open_new(nullptr, 4096), nullptr);
    // The file exists, so the open succeeds and the zero length is what makes mmap fail.
    EXPECT_EQ(fpga_open_new(path.c_str(), 0), nullptr);
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_NE(log.lines[0].find("can not open"), std::string::npos);
    EXPECT_NE(log.lines[1].find("calloc error"), std::string::npos);
    EXPECT_NE(log.lines[2].find("failed to mmap"), std::string::npos);
}

TEST(FpgaLayer, NullHandle) {
    LogCapture log;
    EXPECT_EQ(fpga_get_val(nullptr, 0x60), -1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("[err]: fpga , null pointer"), std::string::npos) << log.lines[0];
    fpga_set_val(nullptr, 0, 1);
    EXPECT_EQ(fpga_extend_reg_get_val(nullptr, 1), -1);
    fpga_extend_reg_set_val(nullptr, 1, 1);
    fpga_extend_reg_reconfig(nullptr, 1, 2);
    std::uint16_t buf[4];
    fpga_mem_rd(nullptr, 0, buf, 8);
    fpga_mem_wr(nullptr, 0, buf, 8);
    fpga_time_regs_t regs{};
    // Filled with nines to show that a null handle leaves the caller's result untouched.
    fpga_time_t t{9, 9, 9};
    fpga_get_time(nullptr, &regs, &t);
    EXPECT_EQ(t.hi, 9u);
    fpga_close(nullptr);
    // Nine calls with a null handle, one log line from each.
    EXPECT_EQ(log.lines.size(), 9u);
}

struct OnModel : ::testing::Test {
    std::unique_ptr<FpgaModel> model = FpgaModel::create();
    fpga_handle h = nullptr;
    void SetUp() override {
        r582::plat::set_fpga_backend(&model->backend());
        h = fpga_open_new("/dev/fpga", 4096);
        ASSERT_NE(h, nullptr);
        // Drops anything the open itself wrote, so each test's trace starts empty.
        model->clear_trace();
    }
    void TearDown() override {
        // Close while the model is still the backend. If the ASSERT in SetUp failed, this still
        // runs with a null handle, which the layer tolerates.
        fpga_close(h);
        r582::plat::set_fpga_backend(nullptr);
    }
};

TEST_F(OnModel, ExtendedRegistersDefaultToOffsetZero) {
    // The hook answers from the last value written to offset 0, so reading back 0x56 proves that
    // 0x55 was selected before the data was read.
    model->set_read_hook(0, [](FpgaModel& m, std::uint32_t) { return std::uint16_t(m.peek(0) + 1); });
    EXPECT_EQ(fpga_extend_reg_get_val(h, 0x55), 0x56);
    fpga_extend_reg_reconfig(h, 0x600, 0x602);
    fpga_extend_reg_set_val(h, 3, 0x1FFFF);
    auto tr = model->trace();
    ASSERT_EQ(tr.size(), 3u);
    EXPECT_EQ(tr[0].off, 0);
    EXPECT_EQ(tr[0].value, 0x55);
    EXPECT_EQ(tr[1].off, 0x600);
    EXPECT_EQ(tr[1].value, 3);
    EXPECT_EQ(tr[2].off, 0x602);
    EXPECT_EQ(tr[2].value, 0xFFFF);
}

TEST_F(OnModel, PortAccessStaysOnOneRegister) {
    int n = 0;
    model->set_read_hook(0x440, [&n](FpgaModel&, std::uint32_t) { return std::uint16_t(0x100 + n++); });
    std::uint16_t buf[4] = {0, 0, 0, 0};
    {
        LogCapture log;
        fpga_mem_rd(h, 0x440, buf, 7);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find("len must not be odd(7)"), std::string::npos);
    }
    // An odd length is refused as a whole: the hook never ran, so not even the first three words
    // were read.
    EXPECT_EQ(n, 0);
    fpga_mem_rd(h, 0x440, buf, 8);
    EXPECT_EQ(buf[0], 0x100);
    EXPECT_EQ(buf[3], 0x103);
    const std::uint16_t src[3] = {1, 2, 3};
    fpga_mem_wr(h, 0x442, src, 6);
    auto tr = model->trace();
    ASSERT_EQ(tr.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tr[i].off, 0x442);
        EXPECT_EQ(tr[i].value, i + 1);
    }
}

TEST_F(OnModel, TimeCounter) {
    model->poke(0x702, 1);  // base2
    model->poke(0x704, 2);  // base1
    model->poke(0x706, 3);  // base0
    model->poke(0x708, 4);  // ext
    fpga_time_regs_t regs{0x700, 0x706, 0x704, 0x702, 0x708};
    fpga_time_t t{};
    fpga_get_time(h, &regs, &t);
    EXPECT_EQ(t.hi, 1u);
    // Two 16-bit halves joined: 2 * 65536 + 3 = 131075.
    EXPECT_EQ(t.lo, 131075u);
    EXPECT_EQ(t.ext, 4u);
    auto tr = model->trace();
    // Taking the time writes 1 and then 0; the counter reads add nothing to the trace.
    ASSERT_EQ(tr.size(), 2u);
    EXPECT_EQ(tr[0].value, 1);
    EXPECT_EQ(tr[1].value, 0);
}

// The start-up writes about 81,000 registers: at the default report level
// the layer must not log per access.
TEST_F(OnModel, DefaultLevelWritesLogNothing) {
    LogCapture log;
    // The offsets wrap through 0 to 4094, so every register of the window is written.
    for (int i = 0; i < 81000; ++i) fpga_set_val(h, (i % 2048) * 2, i);
    // front() on an empty vector would be undefined, but the message is only evaluated when the
    // expectation fails.
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
    EXPECT_EQ(model->trace_total(), 81000u);
}

// The address and data access of one extended access never interleave.
TEST_F(OnModel, ExtendedAccessIsIndivisible) {
    fpga_extend_reg_reconfig(h, 0x600, 0x602);
    model->set_read_hook(0x602, [](FpgaModel& m, std::uint32_t) { return std::uint16_t(m.peek(0x600) * 2); });
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                int reg = (t * 1000 + i) % 4000;
                if (fpga_extend_reg_get_val(h, reg) != reg * 2) ++bad;
                // A write slipping between select and data would make the hook return 0x7777 * 2 =
                // 61166, which no expected value (at most 3999 * 2 = 7998) can match.
                fpga_set_val(h, 0x600, 0x7777);  // a plain access in between
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
