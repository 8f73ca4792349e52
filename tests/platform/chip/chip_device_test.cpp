#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/chip/chip_device.h"
#include "platform/common/fileroot.h"

// The driver's nodes are found below the file root like /dev/fpga and
// /dev/linegate, so a host run never opens the machine's own devices.
TEST(LibcChipDevice, OpensTheNodeBelowTheFileRoot) {
    namespace fs = std::filesystem;
    const char* t = std::getenv("R582_TEST_TMP");
    std::string root = std::string(t ? t : "/tmp/r582_chip_device_test") + "/root";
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
