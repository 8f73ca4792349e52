#include <gtest/gtest.h>

#include "platform/gpio/gpio_model.h"

using r582::plat::GpioModel;
using r582::plat::gpio_arg;
using r582::plat::kGpioSetValue;

// A long run overflows the edge log; the count of a pin's edges (what the
// feeds reported at the end are taken from) still covers every edge.
TEST(GpioModel, EdgeCountOutlivesTheEdgeLog) {
    GpioModel g;
    int fd = g.open_device("/dev/linegate");
    ASSERT_GE(fd, 0);
    const int feeds = int(GpioModel::kEdgeLog);  // two edges each on pin 58, one on 78
    for (int i = 0; i < feeds; ++i) {
        g.request(fd, kGpioSetValue, gpio_arg(58, 1));
        g.request(fd, kGpioSetValue, gpio_arg(58, 0));
        g.request(fd, kGpioSetValue, gpio_arg(78, i & 1));
    }
    EXPECT_EQ(g.edges().size(), GpioModel::kEdgeLog);
    EXPECT_LT(g.edges_of(58).size(), std::size_t(2 * feeds));
    EXPECT_EQ(g.edge_count(58), std::uint64_t(2 * feeds));
    EXPECT_EQ(g.edge_count(78), std::uint64_t(feeds));  // 78 starts at 1, so every write is an edge
    EXPECT_EQ(g.edge_count(57), 0u);
    g.clear_edges();
    EXPECT_EQ(g.edge_count(58), 0u);
    EXPECT_TRUE(g.edges().empty());
}

// As the driver does: request 3 on an input writes its data bit, which the
// line does not drive; a pin above 95 is refused.
TEST(GpioModel, WriteToAnInputLatchesWithoutDriving) {
    GpioModel g;
    int fd = g.open_device("/dev/linegate");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(g.request(fd, kGpioSetValue, gpio_arg(61, 1)), 0);
    EXPECT_EQ(g.latch(61), 1);
    EXPECT_EQ(g.level(61), 0);
    EXPECT_FALSE(g.is_output(61));
    EXPECT_EQ(g.ignored_writes(), 1);
    EXPECT_EQ(g.request(fd, kGpioSetValue, gpio_arg(61, 0)), 0);
    EXPECT_EQ(g.latch(61), 0);
    EXPECT_EQ(g.request(fd, kGpioSetValue, gpio_arg(96, 1)), -1);
    EXPECT_EQ(g.bad_pins(), 1);
}

namespace {
std::int64_t g_now_ns = 0;
std::int64_t test_clock() { return g_now_ns; }
constexpr std::int64_t kMs = 1000000;
}  // namespace

// The watchdog chip times out 1.0 s after power-up or the last edge: a gap
// of 0.99 s is a feed in time, 1.01 s a miss, also before the first feed.
TEST(GpioModel, Max706ThresholdFromPowerUp) {
    g_now_ns = 0;
    GpioModel never(test_clock);
    g_now_ns = 990 * kMs;
    EXPECT_EQ(never.max706_misses(), 0);
    g_now_ns = 1010 * kMs;
    EXPECT_EQ(never.max706_misses(), 1);  // a watchdog that never feeds misses

    g_now_ns = 0;
    GpioModel g(test_clock);
    int fd = g.open_device("/dev/linegate");
    int level = 0;
    auto edge_after = [&](std::int64_t ms) {
        g_now_ns += ms * kMs;
        level ^= 1;
        g.request(fd, kGpioSetValue, gpio_arg(58, level));
    };
    edge_after(990);
    edge_after(990);
    EXPECT_EQ(g.max706_misses(), 0);
    EXPECT_EQ(g.max706_longest_gap_ns(), 990 * kMs);
    edge_after(1010);
    EXPECT_EQ(g.max706_misses(), 1);
    EXPECT_EQ(g.max706_longest_gap_ns(), 1010 * kMs);
    g_now_ns += 1010 * kMs;  // a gap running now counts too
    EXPECT_EQ(g.max706_misses(), 2);
    edge_after(0);
    EXPECT_EQ(g.max706_misses(), 2);  // and once only when it ends
}
