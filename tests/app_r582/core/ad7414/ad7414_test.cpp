/*
 * Runs the temperature sensor driver and the I2C calls beneath it against a simulated sensor on
 * bus 1. The fixture installs the model as the I2C backend, captures the log and opens a handle;
 * each test then sets a state or a fault in the model and checks the result. The recorded
 * transfers are checked too: the outer index is the request and the inner one the message within
 * it, so the tests fix how messages are grouped as well as the values they carry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_r582/core/ad7414/ad7414.h"
#include "platform/common/log.h"
#include "platform/i2c/ad7414_model.h"

namespace {

using r582::plat::Ad7414Model;
using r582::plat::kI2cRead;
using r582::plat::kI2cWrite;

// The backend must be installed before the handle is created, because creation opens the bus.
// TearDown goes the other way: the handle is closed while the model is still in place, and the log
// sink, which captures this fixture, is removed before the fixture dies.
struct OnSensor : ::testing::Test {
    Ad7414Model bus{1};
    std::vector<std::string> lines;
    ad7414_handle s = nullptr;
    void SetUp() override {
        r582::plat::set_i2c_backend(&bus);
        r582::plat::set_log_sink([this](const std::string& l) { lines.push_back(l); });
        ad7414_create_params p{1, 0x49};
        s = ad7414_create(&p);
        ASSERT_NE(s, nullptr);
        // Drops whatever creation sent, so that index 0 in a test is the test's own first request.
        bus.clear_transfers();
    }
    void TearDown() override {
        ad7414_destroy(s);
        r582::plat::set_log_sink({});
        r582::plat::set_i2c_backend(nullptr);
    }
    // Counts the lines that contain the text, not the occurrences within a line.
    int logged(const std::string& text) const {
        int n = 0;
        for (const auto& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
};

TEST_F(OnSensor, TemperatureReadsSignedWholeDegrees) {
    // The first byte of the temperature register is two's complement: a
    // zero-extended reading would give 251 for -5 degrees.
    const struct {
        // The model takes quarter degrees and the driver reports the high byte, which rounds down.
        // 45 * 4 + 3 is 45.75 degrees and reads 45, while -1 is -0.25 degrees and reads -1, not 0.
        int quarters;
        int expect;
    } cases[] = {{45 * 4, 45}, {45 * 4 + 3, 45}, {0, 0}, {-5 * 4, -5}, {-1, -1}, {125 * 4, 125}, {-55 * 4, -55}};
    for (const auto& c : cases) {
        bus.set_temperature_quarters(c.quarters);
        // No case expects 999, so a read that reports success without storing a value is caught.
        std::int32_t t = 999;
        EXPECT_EQ(ad7414_ioctl(s, AD7414_READ_TEMP, &t), 0);
        EXPECT_EQ(t, c.expect) << "quarters " << c.quarters;
    }
    // Each read points at register 0, then reads one byte, in one request.
    auto log = bus.transfers();
    ASSERT_EQ(log.size(), std::size(cases));
    ASSERT_EQ(log[0].size(), 2u);
    EXPECT_EQ(log[0][0].addr, 0x49);
    EXPECT_EQ(log[0][0].flags, kI2cWrite);
    EXPECT_EQ(log[0][0].written, std::vector<std::uint8_t>{0});
    EXPECT_EQ(log[0][1].flags, kI2cRead);
    EXPECT_EQ(log[0][1].len, 1);
}

TEST_F(OnSensor, BusFaultsFailTheReadAndLeaveTheValue) {
    for (auto f : {Ad7414Model::Fault::no_answer, Ad7414Model::Fault::short_transfer, Ad7414Model::Fault::bus_busy}) {
        lines.clear();
        bus.set_temperature(40);
        // The 1 limits the fault to one request, which is why the second read in this pass
        // succeeds.
        bus.set_fault(f, 1);
        // Differs from the 40 set in the model, so it shows that a failed read leaves the caller's
        // variable alone.
        std::int32_t t = 7;
        EXPECT_EQ(ad7414_ioctl(s, AD7414_READ_TEMP, &t), -1) << int(f);
        EXPECT_EQ(t, 7) << int(f);
        EXPECT_EQ(logged("[err]: iic_read error (-1)"), 1) << int(f);
        // The next read works again.
        EXPECT_EQ(ad7414_ioctl(s, AD7414_READ_TEMP, &t), 0);
        EXPECT_EQ(t, 40);
    }
}

TEST_F(OnSensor, WriteCommandsAndBadCommands) {
    // Commands 1-3 write the low byte behind register pointer 0.
    for (int cmd : {AD7414_WRITE1, AD7414_WRITE2, AD7414_WRITE3}) EXPECT_EQ(ad7414_ioctl(s, cmd, 0x1234 + cmd), 0);
    auto log = bus.transfers();
    ASSERT_EQ(log.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(log[i].size(), 1u);
        // The argument was 0x1234 + cmd, so command 1 passes 0x1235 and only its low byte 0x35 is
        // sent.
        EXPECT_EQ(log[i][0].written, (std::vector<std::uint8_t>{0x00, std::uint8_t(0x35 + i)}));
    }
    // Without this the three writes above would still be in the list that must be empty below.
    bus.clear_transfers();
    std::int32_t t = 3;
    for (int cmd : {0, 5, -1}) EXPECT_EQ(ad7414_ioctl(s, cmd, &t), -1);
    EXPECT_EQ(logged("[err]: bad command"), 3);
    EXPECT_TRUE(bus.transfers().empty());
    EXPECT_EQ(t, 3);
    EXPECT_EQ(ad7414_ioctl(nullptr, AD7414_READ_TEMP, &t), -1);
}

TEST_F(OnSensor, ReadAndWriteListsAreOneRequestEach) {
    vemo_I2cHndl h;
    ASSERT_EQ(vemo_i2cOpen(&h, 1), 0);
    const std::uint8_t regs[2] = {1, 2};
    std::uint8_t vals[2] = {0, 0};
    ASSERT_EQ(vemo_i2cRead8(&h, 0x49, regs, vals, 2), 0);
    EXPECT_EQ(vals[0], 0x40);  // configuration at power-up
    EXPECT_EQ(vals[1], 0x7F);  // upper alert limit
    const std::uint8_t set[2] = {0x55, 0x20};
    ASSERT_EQ(vemo_i2cWrite8(&h, 0x49, regs, set, 2), 0);
    EXPECT_EQ(bus.reg(1), 0x55);
    EXPECT_EQ(bus.reg(2), 0x20);
    // The first byte is the register pointer and the other two are data for register 3.
    const std::uint8_t raw[3] = {3, 0x11, 0x22};
    ASSERT_EQ(vemo_i2cRawWrite8(&h, 0x49, raw, 3), 0);
    std::uint8_t back = 0;
    // A raw read sends no pointer of its own, so it reads register 3, where the raw write left the
    // pointer. The later byte, 0x22, is what remains there.
    ASSERT_EQ(vemo_i2cRawRead8(&h, 0x49, &back, 1), 0);
    EXPECT_EQ(back, 0x22);

    auto log = bus.transfers();
    ASSERT_EQ(log.size(), 4u);
    ASSERT_EQ(log[0].size(), 4u);  // write, read, write, read
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(log[0][i].flags, i % 2 ? kI2cRead : kI2cWrite) << i;
        EXPECT_EQ(log[0][i].len, 1) << i;
    }
    EXPECT_EQ(log[0][0].written, std::vector<std::uint8_t>{1});
    EXPECT_EQ(log[0][2].written, std::vector<std::uint8_t>{2});
    // A register write needs one message, with pointer and value together, so two registers make
    // two messages where the read above took four.
    ASSERT_EQ(log[1].size(), 2u);
    EXPECT_EQ(log[1][0].written, (std::vector<std::uint8_t>{1, 0x55}));
    EXPECT_EQ(log[1][1].written, (std::vector<std::uint8_t>{2, 0x20}));
    ASSERT_EQ(log[2].size(), 1u);
    EXPECT_EQ(log[2][0].written, (std::vector<std::uint8_t>{3, 0x11, 0x22}));
    ASSERT_EQ(log[3].size(), 1u);
    EXPECT_EQ(log[3][0].flags, kI2cRead);

    // A device that does not answer fails the whole request.
    EXPECT_EQ(vemo_i2cRead8(&h, 0x48, regs, vals, 1), -1);
    EXPECT_EQ(vemo_i2cClose(&h), 0);
}

TEST_F(OnSensor, CreateFailsWithoutTheBusAndDestroyCloses) {
    // The one open descriptor belongs to the fixture's handle.
    EXPECT_EQ(bus.open_fds(), 1);
    ad7414_create_params other{2, 0x49};  // no /dev/i2c-2
    EXPECT_EQ(ad7414_create(&other), nullptr);
    EXPECT_EQ(logged("[err]: NULL POINTER status = ffffffff"), 1);
    // Here the bus exists but opening it fails, unlike the missing bus 2 above.
    bus.set_fail_open(true);
    ad7414_create_params p{1, 0x49};
    EXPECT_EQ(ad7414_create(&p), nullptr);
    EXPECT_EQ(ad7414_create(nullptr), nullptr);
    EXPECT_EQ(ad7414_destroy(nullptr), -1);
    EXPECT_EQ(ad7414_destroy(s), 0);
    // Keeps TearDown from destroying the same handle a second time.
    s = nullptr;
    // Also shows that the failed creations left no descriptor open.
    EXPECT_EQ(bus.open_fds(), 0);
}

}  // namespace
