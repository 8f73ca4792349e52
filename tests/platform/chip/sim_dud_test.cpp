#include "platform/chip/sim/sim_dud.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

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

// A simulated card runs for hours: the logs keep recent entries only.
TEST(SimDud, LogsKeepTheMostRecentEntries) {
    SimDud d(1);
    int fd = d.open("/dev/dud0", O_RDWR);
    ASSERT_GE(fd, 0);
    constexpr std::uint32_t kMany = 100000;
    for (std::uint32_t i = 0; i < kMany; ++i) {
        d.chip(0).reg_write(0x100, i);
        d.ioctl(fd, r582::dud::DUD_IOC_DMA_ACCESS_LOCK, nullptr);
        d.ioctl(fd, r582::dud::DUD_IOC_DMA_ACCESS_UNLOCK, nullptr);
    }
    auto log = d.chip(0).write_log();
    EXPECT_LE(log.size(), 1u << 16);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().value, kMany - 1);
    EXPECT_EQ(log[log.size() - 2].value, kMany - 2);
    auto events = d.events(0);
    EXPECT_LE(events.size(), 1u << 16);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().kind, r582::plat::sim::DudEvent::access_unlock);
    EXPECT_EQ(events[events.size() - 2].kind, r582::plat::sim::DudEvent::access_lock);
    EXPECT_EQ(d.lock_errors(0), 0);
    d.close(fd);
}

// Every transfer of a long run takes and gives back a DMA buffer: a buffer
// taken late must still be the memory the chip's engine copies from, not an
// address that by then collides with a BAR or has wrapped.
TEST(SimDud, DmaBuffersOfALongRunAreWhatTheEngineCopies) {
    using namespace r582::dud;
    SimDud d(1);
    int fd = d.open("/dev/dud0", O_RDWR);
    ASSERT_GE(fd, 0);
    auto reg = [&](std::uint32_t off, std::uint32_t v) {
        dx83xx_access a{};
        a.offset = off;
        a.length = 4;
        a.dwAddrSpace = 1;
        a.wdata[0] = v;
        return d.ioctl(fd, DUD_IOC_BAR32_WRITE, &a);
    };
    constexpr std::uint32_t kChipAddr = 0x01000000;
    for (int i = 0; i < 70000; ++i) {
        dx83xx_dma_buf b{};
        b.size = 16;
        b.options = 64;
        ASSERT_EQ(d.ioctl(fd, DUD_IOC_DMA_LOCK, &b), 0) << i;
        void* m = d.mmap_at(b.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.pa);
        ASSERT_NE(m, MAP_FAILED) << i;
        auto tag = std::uint8_t(i | 1);
        static_cast<std::uint8_t*>(m)[b.size - 1] = tag;
        reg(r582::plat::sim::kRegDmaCtl + 4, b.pa);
        reg(r582::plat::sim::kRegDmaCtl + 8, kChipAddr);
        reg(r582::plat::sim::kRegDmaCtl, b.size | 0x02000000);
        for (int k = 0; k < 100 && (d.chip(0).reg_read(r582::plat::sim::kRegDmaCtl) & 0x02000000); ++k) {
        }
        std::uint8_t got = 0;
        d.chip(0).mem_read(kChipAddr + b.size - 1, &got, 1);
        ASSERT_EQ(got, tag) << "buffer " << i << " at pa 0x" << std::hex << b.pa;
        ASSERT_EQ(d.munmap(m, b.size), 0) << i;
        ASSERT_EQ(d.ioctl(fd, DUD_IOC_DMA_UNLOCK, &b), 0) << i;
    }
    d.close(fd);
}

#include "platform/chip/sim/sim_chipset.h"
#include "platform/common/clock.h"
#include "protocol/chip/cw_structs.h"

// The firmware boots when SP0 leaves reset, as the boot sequence starts it
// last; a boot-vector processor leaving reset ends its start stub; a chip
// reset takes the firmware back to the boot stub's state.
TEST(SimChipSet, FirmwareBootsOnProcessorReleaseAndResetsWithTheChip) {
    r582::plat::sim::SimChipSet chips(2);
    auto& chip = chips.dud().chip(1);
    chip.mem_set_be32(0x1A300000, 0x12345678);
    chip.reg_write(0x9000C0, 0x9A300000);
    chip.reg_write(0x730F38, 1);
    chip.reg_write(0x730F38, 0);
    EXPECT_EQ(chip.mem_be32(0x1A300000), 0u);
    EXPECT_FALSE(chips.firmware(1).booted());
    chip.reg_write(0x730F48, 1);
    EXPECT_FALSE(chips.firmware(1).booted());
    chip.reg_write(0x730F48, 0);
    EXPECT_TRUE(chips.firmware(1).booted());
    EXPECT_FALSE(chips.firmware(0).booted());
    EXPECT_EQ(chip.mem_be32(CW_DIRECTORY_POINTER), r582::plat::sim::SimFirmware::kDirAddr);
    EXPECT_EQ(chip.mem_be32(r582::plat::sim::SimFirmware::kDirAddr), CW_TAG_DIR);
    for (int i = 0; i < 10000 && !(chips.firmware(1).field(cw_tag("SYS"), 0, 36) & cw_sys::kStatusReady); ++i)
        r582::plat::sleep_ms(1);
    EXPECT_TRUE(chips.firmware(1).field(cw_tag("SYS"), 0, 36) & cw_sys::kStatusReady);
    int fd = chips.dud().open("/dev/dud1", 0);
    ASSERT_EQ(chips.dud().ioctl(fd, kDudIocChipReset, nullptr), 0);
    EXPECT_FALSE(chips.firmware(1).booted());
    EXPECT_EQ(chip.mem_be32(CW_DIRECTORY_POINTER), 0u);
    chips.dud().close(fd);
}
