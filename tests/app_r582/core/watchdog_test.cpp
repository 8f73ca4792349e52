#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_r582/startup/main.h"
#include "app_r582/core/pthread_feeddog.h"
#include "platform/common/clock.h"
#include "platform/common/log.h"
#include "platform/gpio/gpio_model.h"

namespace {

using r582::plat::GpioModel;

struct Lines : GpioModel {
    Lines() { r582::plat::set_gpio_backend(this); }
    ~Lines() override { r582::plat::set_gpio_backend(nullptr); }
};

TEST(Watchdog, OpenPulsesThenFeedsAlternateTheLed) {
    Lines g;
    int fd = max706_dog_open();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(g.is_output(57));
    auto e = g.edges_of(58);
    ASSERT_EQ(e.size(), 1u);  // left low by the driver: only the rise shows
    EXPECT_EQ(e[0].level, 1);

    g.clear_edges();
    for (int i = 0; i < 3; ++i) feed_watch_dog(fd);
    auto dog = g.edges_of(58);
    ASSERT_EQ(dog.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dog[std::size_t(2 * i)].level, 0);
        EXPECT_EQ(dog[std::size_t(2 * i + 1)].level, 1);
        EXPECT_GE(dog[std::size_t(2 * i + 1)].t_ns - dog[std::size_t(2 * i)].t_ns, 1000000);
    }
    // The LED starts high (driver load); feeds write 0, 1, 0.
    auto led = g.edges_of(78);
    ASSERT_EQ(led.size(), 3u);
    EXPECT_EQ(led[0].level, 0);
    EXPECT_EQ(led[1].level, 1);
    EXPECT_EQ(led[2].level, 0);
    EXPECT_EQ(g.ignored_writes(), 0);
}

// Chip reset pins are not outputs after the driver's load: writing them
// does nothing, and the model counts it.
TEST(Watchdog, WritesToInputPinsAreIgnoredAndCounted) {
    Lines g;
    int fd = g.open_device("/dev/linegate");
    for (int pin : {61, 62, 63}) {
        EXPECT_EQ(g.request(fd, r582::plat::kGpioSetValue, r582::plat::gpio_arg(pin, 1)), 0);
        EXPECT_EQ(g.level(pin), 0);
    }
    EXPECT_EQ(g.ignored_writes(), 3);
    EXPECT_EQ(g.request(fd, r582::plat::kGpioSetOutput, r582::plat::gpio_arg(62, 0)), 0);
    EXPECT_TRUE(g.is_output(62));
    EXPECT_EQ(g.level(62), 0);
    EXPECT_EQ(g.request(fd, r582::plat::kGpioSetValue, r582::plat::gpio_arg(62, 0x100)), 0);
    EXPECT_EQ(g.level(62), 0);  // only the low 8 bits count
    EXPECT_EQ(g.request(fd, r582::plat::kGpioSetValue, r582::plat::gpio_arg(62, 1)), 0);
    EXPECT_EQ(g.request(fd, r582::plat::kGpioGetValue, r582::plat::gpio_arg(62, 0)), 1);
    g.set_input_level(80, 1);
    EXPECT_EQ(g.request(fd, r582::plat::kGpioGetValue, r582::plat::gpio_arg(80, 0)), 1);
    EXPECT_EQ(g.request(fd, 9, r582::plat::gpio_arg(62, 0)), 0);
    EXPECT_EQ(g.level(62), 1);
    EXPECT_EQ(g.request(fd, r582::plat::kGpioSetValue, r582::plat::gpio_arg(200, 1)), -1);
    EXPECT_EQ(g.bad_pins(), 1);
    EXPECT_LT(g.request(fd + 1, r582::plat::kGpioSetValue, r582::plat::gpio_arg(62, 1)), 0);
}

// A long run keeps only the most recent edges, oldest dropped first.
TEST(Watchdog, EdgeLogStaysBounded) {
    GpioModel g;
    int fd = g.open_device("/dev/linegate");
    const std::size_t n = GpioModel::kEdgeLog + 11;
    for (std::size_t i = 0; i < n; ++i)  // pin 79 starts high: every write is an edge
        g.request(fd, r582::plat::kGpioSetValue, r582::plat::gpio_arg(79, int(i % 2)));
    auto e = g.edges();
    ASSERT_EQ(e.size(), GpioModel::kEdgeLog);
    EXPECT_EQ(e.front().level, 1);  // write 11
    EXPECT_EQ(e.back().level, 0);   // write n - 1
    EXPECT_EQ(g.edges_of(79).size(), GpioModel::kEdgeLog);
}

// Without the device the thread stores -1 and keeps its period.
TEST(Watchdog, MissingDeviceKeepsThePeriod) {
    Lines g;
    g.set_fail_open(true);
    // Four loops in 2.4 s leave each one 300 ms late at most: at this pace
    // that is 60 ms of a loaded host's scheduling.
    r582::plat::set_time_scale(5);
    std::vector<std::int64_t> loops;
    std::mutex mu;
    r582::plat::g_report_level_override = 4;
    r582::plat::set_log_sink([&](const std::string& l) {
        if (l.find("pthread_feeddogmax706_fd=ffffffff") != std::string::npos) {
            std::lock_guard lk(mu);
            loops.push_back(r582::plat::now_ms());
        }
    });
    glb_hard_info.h_watchdog = 7;
    pthread_t t = pthread_feeddog_start(99);
    std::int64_t t0 = r582::plat::now_ms();
    while (r582::plat::now_ms() - t0 < 2400) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    feeddog_request_stop();
    pthread_join(t, nullptr);
    r582::plat::set_log_sink({});
    r582::plat::g_report_level_override = -1;
    r582::plat::set_time_scale(1);
    EXPECT_EQ(glb_hard_info.h_watchdog.load(), -1);
    std::lock_guard lk(mu);
    ASSERT_GE(loops.size(), 4u);
    for (std::size_t i = 1; i < loops.size(); ++i) EXPECT_GE(loops[i] - loops[i - 1], 440) << i;
    EXPECT_TRUE(g.edges().empty());
}

}  // namespace
