#include "platform/chip/sim/sim_dud.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

using r582::plat::kDudIocChipReset;
using r582::plat::sim::SimDud;

TEST(SimDud, OpensOnlyConfiguredNodesAndCountsResets) {
    SimDud d(2);
    int a = d.open("/dev/dud0", O_RDWR);
    int b = d.open("/dev/dud1", O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(d.open("/dev/dud2", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(d.open("/dev/dud0x", O_RDWR), -1);
    EXPECT_EQ(d.ioctl(b, kDudIocChipReset, nullptr), 0);
    EXPECT_EQ(d.reset_count(1), 1);
    EXPECT_EQ(d.reset_count(0), 0);
    EXPECT_EQ(d.close(a), 0);
    EXPECT_EQ(d.close(a), -1);
    EXPECT_EQ(d.ioctl(a, kDudIocChipReset, nullptr), -1);
    EXPECT_EQ(d.open_descriptors(), 1);
    d.close(b);
}
