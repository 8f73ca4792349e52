// The GPIO driver's own source, run in user space on the kernel shim.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/linegate/kshim_control.h"

namespace {

constexpr unsigned long kCtrl[3] = {KSHIM_GPIO_PHYS, KSHIM_GPIO_PHYS + 0x100, KSHIM_GPIO_PHYS + 0x200};
constexpr unsigned long kDir = 0x00;
constexpr unsigned long kDat = 0x08;
constexpr unsigned long kMuxWord = KSHIM_MUX_PHYS + 0x64;

unsigned long arg(unsigned long pin, unsigned long value) { return pin << 16 | value; }
// The driver's answer to a request. Request 2 never reaches the driver
// through a Linux file (the file layer answers it), so it goes to the
// driver's handler straight; the others as an ioctl on the device.
long request(unsigned int cmd, unsigned long a) {
    return cmd == 2 ? kshim_unlocked_ioctl(cmd, a) : kshim_ioctl(cmd, a);
}
std::uint32_t mask(int pin) { return 0x80000000u >> (pin % 32); }
std::uint32_t dir(int pin) { return kshim_reg(kCtrl[pin / 32] + kDir); }
std::uint32_t dat(int pin) { return kshim_reg(kCtrl[pin / 32] + kDat); }

std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (int i = 0; i < kshim_log_size(); ++i) out.emplace_back(kshim_log_at(i));
    return out;
}
// The log lines that start with one of the prefixes, in order.
std::vector<std::string> log_of(std::initializer_list<const char*> prefixes) {
    std::vector<std::string> out;
    for (const std::string& l : log_lines())
        for (const char* p : prefixes)
            if (l.rfind(p, 0) == 0) out.push_back(l);
    return out;
}
std::ptrdiff_t log_index(const std::string& line) {
    auto all = log_lines();
    auto it = std::find(all.begin(), all.end(), line);
    return it == all.end() ? -1 : it - all.begin();
}
std::string wr(unsigned long phys, std::uint32_t v) {
    char b[40];
    std::snprintf(b, sizeof b, "wr %lx=%08x", phys, v);
    return b;
}

class Linegate : public ::testing::Test {
protected:
    void SetUp() override { kshim_reset(); }
    void TearDown() override {
        if (kshim_dev_live()) kshim_exit();
        kshim_live_check("after the test");
    }
    void kshim_live_check(const char* when) {
        kshim_live l = kshim_resources();
        EXPECT_EQ(l.mappings, 0) << when;
        EXPECT_EQ(l.regions, 0) << when;
        EXPECT_EQ(l.cdevs, 0) << when;
        EXPECT_EQ(l.classes, 0) << when;
        EXPECT_EQ(l.devices, 0) << when;
        EXPECT_EQ(kshim_stray_accesses(), 0) << when;
        EXPECT_EQ(kshim_misuse(), 0) << when;
    }
};

// Load: the mux word, one watchdog pulse on 58, 57/78/79 outputs at 1 and
// 80-82 inputs, every change a read-modify-write that keeps the other bits.
TEST_F(Linegate, LoadSetsTheMuxWordAndTheStartPins) {
    kshim_set_reg(kCtrl[0] + kDat, 0x0000A500);
    kshim_set_reg(kCtrl[2] + kDir, 0x0000E001);  // 80-82 and 95 outputs before the load
    kshim_set_reg(kCtrl[2] + kDat, 0x00000001);
    ASSERT_EQ(kshim_init(), 0);

    EXPECT_EQ(kshim_reg(kMuxWord), 0xF8000000u);
    EXPECT_EQ(kshim_reg(kCtrl[0] + kDir), 0u);
    EXPECT_EQ(kshim_reg(kCtrl[0] + kDat), 0x0000A500u);
    EXPECT_EQ(kshim_reg(kCtrl[1] + kDir), mask(57) | mask(58));
    EXPECT_EQ(kshim_reg(kCtrl[1] + kDat), mask(57));
    EXPECT_EQ(kshim_reg(kCtrl[2] + kDir), mask(78) | mask(79) | mask(95));
    EXPECT_EQ(kshim_reg(kCtrl[2] + kDat), mask(78) | mask(79) | mask(95));

    // 58: data, direction, data at 0, then at 1, then at 0, 2 us after each
    // step and between the three.
    const unsigned long d1 = kCtrl[1] + kDat, r1 = kCtrl[1] + kDir;
    const std::uint32_t b = mask(58);
    std::vector<std::string> want = {wr(d1, 0),     "udelay 2", wr(r1, b),     "udelay 2", wr(d1, 0), "udelay 2",
                                     "udelay 2",    wr(d1, b),  "udelay 2",    wr(r1, b),  "udelay 2", wr(d1, b),
                                     "udelay 2",    "udelay 2", wr(d1, 0),     "udelay 2", wr(r1, b), "udelay 2",
                                     wr(d1, 0),     "udelay 2"};
    auto seen = log_of({"wr ", "udelay"});
    // the mux word comes first
    ASSERT_GE(seen.size(), want.size() + 1);
    EXPECT_EQ(seen[0], wr(kMuxWord, 0xF8000000));
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.begin() + 1 + long(want.size())), want);

    auto msgs = log_of({"printk"});
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "printk config_gpio_pin");
    EXPECT_EQ(msgs[1], "printk linegate major#: 240, minor#: 0");
    kshim_exit();
}

// The windows are mapped and the pins set before the device goes live;
// unload undoes it in the reverse order and leaves nothing behind.
TEST_F(Linegate, LoadAndUnloadOrder) {
    ASSERT_EQ(kshim_init(), 0);
    auto steps = log_of({"map", "unmap", "chrdev", "cdev", "class", "device", "unchrdev", "unclass", "undevice"});
    std::vector<std::string> want = {"map ffe0f000+300", "map ffee0000+300", "unmap ffee0000", "chrdev linegate",
                                     "cdev_init",        "cdev_add",         "class linegate", "device linegate"};
    EXPECT_EQ(steps, want);
    auto writes = log_lines();
    std::ptrdiff_t last_write = -1;
    for (std::size_t i = 0; i < writes.size(); ++i)
        if (writes[i].rfind("wr ", 0) == 0) last_write = std::ptrdiff_t(i);
    EXPECT_LT(last_write, log_index("chrdev linegate"));

    kshim_log_enable(1);
    int before = kshim_log_size();
    kshim_exit();
    auto all = log_lines();
    std::vector<std::string> unload(all.begin() + before, all.end());
    EXPECT_EQ(unload, (std::vector<std::string>{"undevice", "unclass", "cdev_del", "unchrdev", "unmap ffe0f000"}));
    EXPECT_FALSE(kshim_dev_live());
    kshim_live_check("after the unload");

    // and loads again
    ASSERT_EQ(kshim_init(), 0);
    EXPECT_EQ(kshim_ioctl(4, arg(57, 0)), 1);
    kshim_exit();
}

// Each failing step of the load undoes the steps before it and reports an
// error; a failed mapping writes no register.
TEST_F(Linegate, FailedLoadStepsUndoWhatWasDone) {
    struct Case {
        kshim_fault fault;
        int result;
        const char* message;  // printed, or nullptr
        bool writes;          // registers written before the failure
    };
    const Case cases[] = {
        {KSHIM_FAIL_MAP_GPIO, -ENOMEM, nullptr, false},
        {KSHIM_FAIL_MAP_MUX, -ENOMEM, nullptr, false},
        {KSHIM_FAIL_CHRDEV, -ENODEV, "printk Error registering linegate character device", true},
        {KSHIM_FAIL_CDEV_ADD, -EINVAL, "printk Error adding linegate.. error no:-16", true},
        {KSHIM_FAIL_CLASS, -ENOMEM, nullptr, true},
        {KSHIM_FAIL_DEVICE, -ENOMEM, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.fault));
        kshim_reset();
        kshim_set_fault(c.fault);
        EXPECT_EQ(kshim_init(), c.result);
        EXPECT_FALSE(kshim_dev_live());
        kshim_live_check("after the failed load");
        if (c.message) {
            EXPECT_GE(log_index(c.message), 0);
        }
        EXPECT_EQ(!log_of({"wr "}).empty(), c.writes);
    }
}

// Requests 1-4 and the others: result and the registers afterwards. Every
// row starts from the load's state over a controller 1 that had pins 56 and
// 59 set in both registers and input 62's data bit set; no request may lose
// another pin's bit.
TEST_F(Linegate, Requests) {
    struct Case {
        const char* what;
        unsigned int cmd;
        unsigned long arg;
        long result;
        int pin;            // whose controller to check
        std::uint32_t dir;  // the controller's registers afterwards
        std::uint32_t dat;
    };
    const std::uint32_t keep = mask(56) | mask(59);
    const std::uint32_t out1 = keep | mask(57) | mask(58);  // controller 1 directions after the load
    const std::uint32_t hi1 = keep | mask(57) | mask(62);   // and data
    const std::uint32_t out2 = mask(78) | mask(79);
    const Case cases[] = {
        {"1 makes 57 an input", 1, arg(57, 1), 0, 57, out1 & ~mask(57), hi1},
        {"2 makes 61 an output at 1", 2, arg(61, 1), 0, 61, out1 | mask(61), hi1 | mask(61)},
        {"2 with value 0 drives 62 low", 2, arg(62, 0), 0, 62, out1 | mask(62), hi1 & ~mask(62)},
        {"2 with value 0x8000 drives 61 high", 2, arg(61, 0x8000), 0, 61, out1 | mask(61), hi1 | mask(61)},
        {"3 drives 58 high", 3, arg(58, 1), 0, 58, out1, hi1 | mask(58)},
        {"3 with 0x100 drives 57 low", 3, arg(57, 0x100), 0, 57, out1, hi1 & ~mask(57)},
        {"3 with 0x80 drives 58 high", 3, arg(58, 0x80), 0, 58, out1, hi1 | mask(58)},
        {"3 on input 61 writes its data bit", 3, arg(61, 1), 0, 61, out1, hi1 | mask(61)},
        {"3 with 0 on input 62 clears its data bit", 3, arg(62, 0), 0, 62, out1, hi1 & ~mask(62)},
        {"4 reads 57 high", 4, arg(57, 0), 1, 57, out1, hi1},
        {"4 reads 58 low", 4, arg(58, 1), 0, 58, out1, hi1},
        {"4 reads input 62's data bit", 4, arg(62, 0), 1, 62, out1, hi1},
        {"4 reads input 61's data bit", 4, arg(61, 0), 0, 61, out1, hi1},
        {"3 drives pin 0 high", 3, arg(0, 1), 0, 0, 0, mask(0)},
        {"2 makes pin 95 an output at 1", 2, arg(95, 1), 0, 95, out2 | mask(95), out2 | mask(95)},
        {"unknown 0", 0, arg(58, 1), 0, 58, out1, hi1},
        {"unknown 5", 5, arg(57, 1), 0, 57, out1, hi1},  // 57 reads 1: not taken as a read
        {"unknown 0x20000002", 0x20000002, arg(58, 1), 0, 58, out1, hi1},
        {"3 on pin 96", 3, arg(96, 1), -EINVAL, 58, out1, hi1},
        {"2 on pin 0xFFFF", 2, arg(0xFFFF, 1), -EINVAL, 58, out1, hi1},
        {"4 on pin 200", 4, arg(200, 0), -EINVAL, 58, out1, hi1},
        {"1 on pin 96", 1, arg(96, 0), -EINVAL, 58, out1, hi1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kshim_reset();
        kshim_set_reg(kCtrl[1] + kDir, keep);
        kshim_set_reg(kCtrl[1] + kDat, keep | mask(62));
        ASSERT_EQ(kshim_init(), 0);
        std::uint32_t others[3][2];
        for (int k = 0; k < 3; ++k) others[k][0] = dir(32 * k), others[k][1] = dat(32 * k);
        EXPECT_EQ(request(c.cmd, c.arg), c.result);
        EXPECT_EQ(dir(c.pin), c.dir);
        EXPECT_EQ(dat(c.pin), c.dat);
        for (int k = 0; k < 3; ++k) {
            if (k == c.pin / 32) continue;
            EXPECT_EQ(dir(32 * k), others[k][0]) << "controller " << k;
            EXPECT_EQ(dat(32 * k), others[k][1]) << "controller " << k;
        }
        EXPECT_EQ(kshim_stray_accesses(), 0);
        kshim_exit();
    }
}

// Request 2 writes the data bit, sets the direction, writes the data bit
// again, 2 us after each step; 1 and 3 wait 2 us after their one change.
TEST_F(Linegate, RequestStepsAndWaits) {
    ASSERT_EQ(kshim_init(), 0);
    const unsigned long d2 = kCtrl[2] + kDat, r2 = kCtrl[2] + kDir;
    const std::uint32_t on = mask(78) | mask(79);
    struct Case {
        unsigned int cmd;
        unsigned long arg;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {2, arg(90, 1),
         {wr(d2, on | mask(90)), "udelay 2", wr(r2, on | mask(90)), "udelay 2", wr(d2, on | mask(90)), "udelay 2"}},
        {1, arg(90, 0), {wr(r2, on), "udelay 2"}},
        {3, arg(90, 0), {wr(d2, on), "udelay 2"}},
        {4, arg(90, 0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        int before = kshim_log_size();
        request(c.cmd, c.arg);
        std::vector<std::string> steps;
        for (int i = before; i < kshim_log_size(); ++i) {
            std::string l = kshim_log_at(i);
            if (l.rfind("wr ", 0) == 0 || l.rfind("udelay", 0) == 0) steps.push_back(l);
        }
        EXPECT_EQ(steps, c.steps);
    }
    kshim_exit();
}

// Through the device, request 2 is the file layer's block-size query: the
// size lands in the caller's word at the argument, or the call faults, and
// the driver sees nothing of it.
TEST_F(Linegate, RequestTwoIsAnsweredBeforeTheDriver) {
    ASSERT_EQ(kshim_init(), 0);
    std::uint32_t regs[3][2];
    for (int k = 0; k < 3; ++k) regs[k][0] = dir(32 * k), regs[k][1] = dat(32 * k);
    const int before = kshim_log_size();
    EXPECT_EQ(kshim_ioctl(2, arg(61, 1)), -EFAULT);  // nothing of the caller's there

    alignas(int) unsigned char mem[16];
    std::memset(mem, 0xEE, sizeof mem);
    kshim_user_memory(mem, sizeof mem);
    EXPECT_EQ(kshim_ioctl(2, reinterpret_cast<unsigned long>(mem + 4)), 0);
    int size = 0;
    std::memcpy(&size, mem + 4, sizeof size);
    EXPECT_EQ(size, 4096);
    for (std::size_t i : {0u, 1u, 2u, 3u, 8u, 15u}) EXPECT_EQ(mem[i], 0xEE) << i;
    std::memset(mem, 0xEE, sizeof mem);
    EXPECT_EQ(kshim_ioctl(2, reinterpret_cast<unsigned long>(mem + 12)), 0);  // a word that ends at the end
    std::memcpy(&size, mem + 12, sizeof size);
    EXPECT_EQ(size, 4096);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(mem[i], 0xEE) << i;
    EXPECT_EQ(kshim_ioctl(2, reinterpret_cast<unsigned long>(mem + 13)), -EFAULT);  // a word past the end

    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(dir(32 * k), regs[k][0]) << "controller " << k;
        EXPECT_EQ(dat(32 * k), regs[k][1]) << "controller " << k;
    }
    for (int i = before; i < kshim_log_size(); ++i)
        EXPECT_EQ(std::string(kshim_log_at(i)), "file layer: request 2");
    EXPECT_EQ(kshim_stray_accesses(), 0);
    kshim_exit();
}

// The argument is one 32-bit word; on a 64-bit kernel bits above it name no
// pin and take no value.
TEST_F(Linegate, ArgumentWordOnWideLongs) {
    if (sizeof(unsigned long) < 8) GTEST_SKIP() << "32-bit long";
    ASSERT_EQ(kshim_init(), 0);
    const unsigned long high = static_cast<unsigned long>(std::uint64_t(1) << 40);
    EXPECT_EQ(kshim_ioctl(3, high | arg(60, 1)), 0);
    EXPECT_EQ(dat(60), mask(57) | mask(60));
    EXPECT_EQ(request(2, high | arg(60, 0)), 0);  // value 0: low 16 bits only
    EXPECT_EQ(dat(60), mask(57));
    EXPECT_EQ(kshim_stray_accesses(), 0);
    kshim_exit();
}

// read and write answer for the buffer's first byte only: 1-63 is accepted.
TEST_F(Linegate, ReadAndWriteLookAtTheFirstByte) {
    ASSERT_EQ(kshim_init(), 0);
    EXPECT_EQ(kshim_open(), 0);
    struct Case {
        unsigned char first;
        std::size_t n;
        long write, read;
    };
    const Case cases[] = {
        {1, 1, 1, 1}, {63, 5, 5, 1}, {0, 3, -1, -1}, {64, 1, -1, -1}, {255, 2, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.first));
        unsigned char buf[8] = {c.first, 7, 7, 7, 7, 7, 7, 7};
        EXPECT_EQ(kshim_write(buf, c.n), c.write);
        EXPECT_EQ(kshim_read(buf, c.n), c.read);
        EXPECT_EQ(buf[0], c.first);  // read moves no data
    }
    // No count, no fetch; a buffer that cannot be read is a fault.
    int copies = int(log_of({"copy"}).size());
    EXPECT_EQ(kshim_write(KSHIM_BAD_USER, 0), 0);
    EXPECT_EQ(kshim_read(KSHIM_BAD_USER, 0), 0);
    EXPECT_EQ(int(log_of({"copy"}).size()), copies);
    EXPECT_EQ(kshim_write(KSHIM_BAD_USER, 1), -EFAULT);
    EXPECT_EQ(kshim_read(KSHIM_BAD_USER, 4), -EFAULT);
    EXPECT_EQ(kshim_release(), 0);
    kshim_exit();
}

// The watchdog line 58 and chip 2's reset line 61 share controller 1's data
// register. Two threads toggle them at once, each reading its pin back after
// every write: a lost update shows as a wrong read-back or a wrong end state.
TEST_F(Linegate, TwoThreadsOnOneControllerLoseNoUpdate) {
    ASSERT_EQ(kshim_init(), 0);
    kshim_log_enable(0);
    kshim_yield_in_reads(1);
    constexpr int kRounds = 3000;
    std::atomic<int> wrong{0};
    auto toggle = [&](int pin, int last) {
        for (int i = 0; i < kRounds; ++i) {
            int v = (i & 1) ^ (last ^ ((kRounds - 1) & 1));
            kshim_ioctl(3, arg(unsigned(pin), unsigned(v)));
            if (kshim_ioctl(4, arg(unsigned(pin), 0)) != v) ++wrong;
        }
    };
    std::thread a(toggle, 58, 1);
    std::thread b(toggle, 61, 1);
    a.join();
    b.join();
    kshim_yield_in_reads(0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(dat(58), mask(57) | mask(58) | mask(61));
    kshim_exit();
}

}  // namespace
