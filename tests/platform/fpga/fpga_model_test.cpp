/*
 * Exercises the in-memory register window directly, through its backend interface, and from two
 * processes sharing one file. Most tests create a fresh model, so stored values, injected faults,
 * counters and the access trace start clean in each. Faults and hooks sit between the bus calls
 * and the stored registers, and the tests tell the two apart by removing a fault and reading
 * again. The shared case relies on the parent creating the file before the child opens it.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/fpga/fpga_model.h"
#include "tests/test_tmp.h"

namespace {

using r582::plat::FpgaAccess;
using r582::plat::FpgaModel;

TEST(FpgaModel, RegistersFlagsAndCounters) {
    auto m = FpgaModel::create();
    m->define(0x100, 0x1234);
    m->define(0x102, 0x00AA, r582::plat::kRegReadOnly);
    EXPECT_EQ(m->read(0x100), 0x1234);
    m->write(0x100, 0x4321);
    m->write(0x102, 0x5555);
    EXPECT_EQ(m->read(0x100), 0x4321);
    EXPECT_EQ(m->read(0x102), 0x00AA);
    // The defined value comes back, not the last one written: 0x4321 gives way to 0x1234.
    m->reset_registers();
    EXPECT_EQ(m->read(0x100), 0x1234);

    m->write(0x101, 1);
    EXPECT_EQ(m->read(0x103), 0xFFFF);
    m->write(0x1000, 1);
    m->write(0xFFFFFFFF, 1);
    // 4095 lies inside the 4096-byte window, but a 16-bit access there would need byte 4096, so it
    // counts as out of window.
    EXPECT_EQ(m->read(4095), 0xFFFF);
    // Only 0x101 and 0x103 count here. 0xFFFFFFFF and 4095 are odd too, but are counted as out of
    // window instead, so one access never raises both counters.
    EXPECT_EQ(m->odd_offset(), 2u);
    EXPECT_EQ(m->out_of_window(), 3u);
    EXPECT_EQ(m->peek(0x100), 0x1234);
}

TEST(FpgaModel, FaultsAndHooks) {
    auto m = FpgaModel::create();
    m->write(0x200, 7);
    m->set_stuck(0x200, 0xDEAD);
    m->write(0x200, 9);
    EXPECT_EQ(m->read(0x200), 0xDEAD);
    m->clear_stuck(0x200);
    EXPECT_EQ(m->read(0x200), 7);  // the stuck write was not stored

    // The fault covers two reads and then ends by itself, leaving the stored 7 untouched.
    m->fail_reads(0x200, 2, 0xBAD0);
    EXPECT_EQ(m->read(0x200), 0xBAD0);
    EXPECT_EQ(m->read(0x200), 0xBAD0);
    EXPECT_EQ(m->read(0x200), 7);

    int writes_seen = 0;
    m->set_write_hook(0x300, [&](FpgaModel& mm, std::uint32_t off, std::uint16_t v) {
        ++writes_seen;
        // poke does not run the write hook again, so writes_seen stays at 1 although the hook
        // stores to its own register.
        mm.poke(off, std::uint16_t(v | 0x8000));
        mm.poke(0x302, v);  // a side effect on another register
    });
    m->set_read_hook(0x304, [](FpgaModel& mm, std::uint32_t) { return std::uint16_t(mm.read(0x302) + 1); });
    m->write(0x300, 5);
    EXPECT_EQ(writes_seen, 1);
    EXPECT_EQ(m->read(0x300), 0x8005);
    EXPECT_EQ(m->read(0x304), 6);  // hooks may use the bus themselves
}

TEST(FpgaModel, TraceKeepsOrderAndWraps) {
    auto m = FpgaModel::create();
    m->write(0x10, 1);
    m->write(0x12, 2);
    // Reads are not traced until set_trace_reads(true), so this one leaves no entry.
    m->read(0x10);
    auto tr = m->trace();
    ASSERT_EQ(tr.size(), 2u);
    EXPECT_EQ(tr[0].off, 0x10);
    EXPECT_EQ(tr[1].off, 0x12);
    EXPECT_EQ(tr[1].seq, 1u);
    m->set_trace_reads(true);
    m->read(0x12);
    tr = m->trace();
    ASSERT_EQ(tr.size(), 3u);
    EXPECT_EQ(tr[2].kind, FpgaAccess::read);
    EXPECT_EQ(tr[2].value, 2);
    // Each access carries the virtual time it was made at.
    r582::plat::sleep_ms(5);
    m->write(0x14, 3);
    tr = m->trace();
    ASSERT_EQ(tr.size(), 4u);
    EXPECT_GE(tr[3].t_ns - tr[2].t_ns, 5000000);
    EXPECT_LE(tr[2].t_ns, r582::plat::now_ns());

    m->clear_trace();
    m->set_trace_reads(false);
    // Ten writes more than the trace holds push out the values 0 to 9, so the oldest one left is
    // 10. trace_total still counts the overwritten entries, and clear_trace has set it back to
    // zero.
    std::size_t n = r582::plat::kFpgaTraceEntries + 10;
    for (std::size_t i = 0; i < n; ++i) m->write(0x20, std::uint16_t(i));
    tr = m->trace();
    ASSERT_EQ(tr.size(), r582::plat::kFpgaTraceEntries);
    EXPECT_EQ(tr.front().value, std::uint16_t(10));
    EXPECT_EQ(tr.back().value, std::uint16_t(n - 1));
    EXPECT_EQ(m->trace_total(), n);
}

TEST(FpgaModel, ManyWritesThroughTheBackendAreFast) {
    auto m = FpgaModel::create();
    r582::plat::FpgaBackend& b = m->backend();
    int fd = b.open_device("/dev/fpga");
    void* base = b.map_window(fd, 4096);
    ASSERT_NE(base, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    // Offsets run over the even numbers 0 to 4094 and start again, so each write stays inside the
    // window.
    for (int i = 0; i < 81000; ++i) b.write16(base, 4096, std::uint32_t((i % 2048) * 2), std::uint16_t(i));
    auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(spent, std::chrono::seconds(2));
    EXPECT_EQ(m->trace_total(), 81000u);
    // A smaller window counts accesses beyond it.
    EXPECT_EQ(b.read16(base, 128, 128), 0xFFFF);
    EXPECT_EQ(m->out_of_window(), 1u);
    m->set_fail_open(true);
    EXPECT_LT(b.open_device("/dev/fpga"), 0);
    m->set_fail_open(false);
    m->set_fail_map(true);
    EXPECT_EQ(b.map_window(fd, 4096), nullptr);
}

TEST(FpgaModel, CardStartupRegisters) {
    auto m = FpgaModel::create();
    m->install_card_behaviour();
    m->set_version(0x0205);
    EXPECT_EQ(m->read(0x000), 0x0205);
    m->write(0x000, 1);
    EXPECT_EQ(m->read(0x000), 0x0205);

    // Three polls answer 0 and the fourth answers 1.
    m->set_ready_after(3);
    m->write(0x002, 0);  // assert reset
    EXPECT_EQ(m->read(0x01C), 0);
    EXPECT_EQ(m->read(0x01C), 0);
    EXPECT_EQ(m->read(0x01C), 0);
    EXPECT_EQ(m->read(0x01C), 1);
    m->write(0x002, 0);  // asserted again: the count restarts
    EXPECT_EQ(m->read(0x01C), 0);
    // A negative count means the ready register never comes up, however often it is polled.
    m->set_ready_after(-1);
    for (int i = 0; i < 600; ++i) ASSERT_EQ(m->read(0x01C), 0);
    EXPECT_EQ(m->card().reset_asserts, 2u);

    m->write(0x060, 0x5AA5);
    EXPECT_EQ(m->read(0x060), 0x5AA5);
    m->set_liveness_bad(2);
    EXPECT_NE(m->read(0x060), 0x5AA5);
    EXPECT_NE(m->read(0x060), 0x5AA5);
    EXPECT_EQ(m->read(0x060), 0x5AA5);
    // Unlike set_stuck, this fault hides the register but still stores writes: 0x1234 shows up
    // once it is lifted.
    m->set_liveness_stuck(true, 0);
    m->write(0x060, 0x1234);
    EXPECT_EQ(m->read(0x060), 0);
    m->set_liveness_stuck(false);
    EXPECT_EQ(m->read(0x060), 0x1234);

    m->set_mem_error(3);
    EXPECT_EQ(m->read(0x01A), 3);
}

// Two processes share one model through a file; each has its own hooks.
TEST(FpgaModel, SharedBetweenProcesses) {
    std::string dir = r582::test::test_tmp();
    ASSERT_EQ(r582::plat::make_dirs(dir), 0);
    std::string file = dir + "/fpga.model";
    auto a = FpgaModel::open_shared(file, true);
    ASSERT_NE(a, nullptr);
    ASSERT_GE(FpgaModel::extension_size(), 64u * 1024);
    // The last byte is read to show that the extension is mapped to its full size.
    EXPECT_EQ(a->extension()[FpgaModel::extension_size() - 1], 0);
    a->write(0x40, 0x1111);
    std::strcpy(reinterpret_cast<char*>(a->extension()), "hello");

    // The child opens the file itself, so it reaches the registers through its own model object
    // rather than the one inherited from the parent.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto b = FpgaModel::open_shared(file, false);
        int ok = b && b->read(0x40) == 0x1111 &&
                 std::strcmp(reinterpret_cast<char*>(b->extension()), "hello") == 0;
        if (b) {
            for (int i = 0; i < 10000; ++i) b->write(0x42, std::uint16_t(i));
            b->write(0x44, 0x2222);
        }
        // _exit ends the child here, so it neither runs the remaining tests nor the parent's exit
        // handlers. Its result travels in the exit code, because a failed expectation in the child
        // would not reach the parent's test report.
        _exit(ok ? 0 : 1);
    }
    // The parent writes while the child may be writing too, to a different register, so both
    // compete for the same trace.
    for (int i = 0; i < 10000; ++i) a->write(0x46, std::uint16_t(i));
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(a->read(0x44), 0x2222);
    // One write before the fork, 10000 and one more by the child, and 10000 by the parent make
    // 20002. The text copied into the extension is not a bus access and adds nothing.
    EXPECT_EQ(a->trace_total(), 1u + 10000 + 1 + 10000);  // no write lost under the shared lock
    // With false as second argument a file that does not exist is not created.
    EXPECT_EQ(FpgaModel::open_shared(dir + "/none", false), nullptr);
}

}  // namespace
