#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/chip/chip_device.h"
#include "platform/common/fileroot.h"
#include "tests/test_tmp.h"

// The driver's nodes are found below the file root like /dev/fpga and
// /dev/linegate, so a host run never opens the machine's own devices.
TEST(LibcChipDevice, OpensTheNodeBelowTheFileRoot) {
    namespace fs = std::filesystem;
    std::string root = r582::test::test_tmp() + "/root";
    fs::create_directories(root + "/dev");
    std::ofstream(root + "/dev/dud1") << "node1";
    r582::plat::set_file_root(root);
    r582::plat::LibcChipDevice dev;
    int fd = dev.open("/dev/dud1", O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[5] = {};
    EXPECT_EQ(dev.read_at(fd, 0, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, sizeof buf), "node1");
    dev.close(fd);
    EXPECT_LT(dev.open("/dev/dud2", O_RDWR), 0);  // not below the root: not opened elsewhere either
    EXPECT_LT(dev.open("/dev/../dev/dud1", O_RDWR), 0);
    r582::plat::set_file_root("");
}
