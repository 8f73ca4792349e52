/*
 * Drives the simulated device through the calls a host would make on it: open a node, send ioctls,
 * map a DMA buffer, close. Results are then checked from the other side, in the counters, logs and
 * memory that SimDud and its chips hold. Nodes and chips share one index, so /dev/dud1 is the card
 * that reset_count(1) and events(1) would speak of. A DMA run needs its steps in order: lock a
 * buffer, map it by its pa, write the two addresses, write the control word, poll, unmap, unlock.
 */
#include "platform/chip/sim/sim_dud.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <vector>

using r582::plat::kDudIocChipReset;
using r582::plat::sim::SimDud;

TEST(SimDud, OpensOnlyConfiguredNodesAndCountsResets) {
    SimDud d(2);
    int a = d.open("/dev/dud0", O_RDWR);
    int b = d.open("/dev/dud1", O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Two nodes make 0 and 1 valid, so 2 is the first number past the end. The name dud0x after it
    // must fail as well: a valid leading digit is not enough.
    EXPECT_EQ(d.open("/dev/dud2", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(d.open("/dev/dud0x", O_RDWR), -1);
    EXPECT_EQ(d.ioctl(b, kDudIocChipReset, nullptr), 0);
    // The reset went through b, which is node 1; node 0's count must not move.
    EXPECT_EQ(d.reset_count(1), 1);
    EXPECT_EQ(d.reset_count(0), 0);
    EXPECT_EQ(d.close(a), 0);
    // A closed descriptor is dead for close and ioctl alike. Only b then counts as open, the two
    // failed opens having added nothing.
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
    // More than the 65536 entries a log may hold, so the register writes alone overrun it by
    // 34464.
    constexpr std::uint32_t kMany = 100000;
    for (std::uint32_t i = 0; i < kMany; ++i) {
        d.chip(0).reg_write(0x100, i);
        d.ioctl(fd, r582::dud::DUD_IOC_DMA_ACCESS_LOCK, nullptr);
        d.ioctl(fd, r582::dud::DUD_IOC_DMA_ACCESS_UNLOCK, nullptr);
    }
    auto log = d.chip(0).write_log();
    EXPECT_LE(log.size(), 1u << 16);
    ASSERT_FALSE(log.empty());
    // The last two values prove that old entries make way for new ones: a log that merely stopped
    // when full would end at 65535, not 99999.
    EXPECT_EQ(log.back().value, kMany - 1);
    EXPECT_EQ(log[log.size() - 2].value, kMany - 2);
    auto events = d.events(0);
    EXPECT_LE(events.size(), 1u << 16);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().kind, r582::plat::sim::DudEvent::access_unlock);
    EXPECT_EQ(events[events.size() - 2].kind, r582::plat::sim::DudEvent::access_lock);
    // Each lock was paired with its unlock, so the 100000 rounds must leave no error behind.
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
    // Enough rounds to expose addresses that are never reused: at a step of 64 KiB, for example, a
    // 32-bit pa would wrap after 65536 buffers.
    for (int i = 0; i < 70000; ++i) {
        dx83xx_dma_buf b{};
        b.size = 16;
        b.options = 64;
        ASSERT_EQ(d.ioctl(fd, DUD_IOC_DMA_LOCK, &b), 0) << i;
        void* m = d.mmap_at(b.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.pa);
        ASSERT_NE(m, MAP_FAILED) << i;
        // Setting bit 0 keeps the tag from being zero, the value got starts with: round 256 gives
        // 1, not 0.
        auto tag = std::uint8_t(i | 1);
        // Marking the last byte shows that the full length was copied, not just its beginning.
        static_cast<std::uint8_t*>(m)[b.size - 1] = tag;
        // Both addresses go in before the control word, which carries the size and asks for the
        // run.
        reg(r582::plat::sim::kRegDmaCtl + 4, b.pa);
        reg(r582::plat::sim::kRegDmaCtl + 8, kChipAddr);
        reg(r582::plat::sim::kRegDmaCtl, b.size | 0x02000000);
        // The register read in the condition is the poll. Its bound lets an engine that stays busy
        // fail at the tag check below instead of hanging the test.
        for (int k = 0; k < 100 && (d.chip(0).reg_read(r582::plat::sim::kRegDmaCtl) & 0x02000000); ++k) {
        }
        std::uint8_t got = 0;
        d.chip(0).mem_read(kChipAddr + b.size - 1, &got, 1);
        ASSERT_EQ(got, tag) << "buffer " << i << " at pa 0x" << std::hex << b.pa;
        // The mapping goes before the buffer under it is given back, and both happen in every
        // round so that nothing piles up.
        ASSERT_EQ(d.munmap(m, b.size), 0) << i;
        ASSERT_EQ(d.ioctl(fd, DUD_IOC_DMA_UNLOCK, &b), 0) << i;
    }
    d.close(fd);
}


// The engine refuses what a real one could not have been asked for: size 0,
// a size run over its 24-bit field into the control bits, a host address no
// buffer holds. Nothing is copied and nothing stays busy.
TEST(SimDud, DmaStartsTheEngineCannotRunAreRefused) {
    using namespace r582::dud;
    using r582::plat::sim::kRegDmaCtl;
    SimDud d(1);
    auto& chip = d.chip(0);
    int fd = d.open("/dev/dud0", O_RDWR);
    dx83xx_dma_buf b{};
    b.size = 4096;
    b.options = 64;
    ASSERT_EQ(d.ioctl(fd, DUD_IOC_DMA_LOCK, &b), 0);
    void* m = d.mmap_at(b.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.pa);
    ASSERT_NE(m, MAP_FAILED);
    std::memset(m, 0x5A, b.size);
    // Each ctl is written raw, as a careless sum would leave it. 0x01000000 + 0x02000000 is
    // 0x03000000, whose low 24 bits hold size 0; 0x04000000 + 0x02000000 + 16 is 0x06000010, whose
    // size field is a valid 16, so only the stray high bit can get it refused.
    struct Case {
        const char* what;
        std::uint32_t pa, ctl;
        bool runs;
    } cases[] = {
        {"whole buffer", b.pa, 4096 | 0x02000000, true},
        {"size 0", b.pa, 0x02000000, false},
        {"16 MiB carried into the direction bit", b.pa, 0x01000000 + 0x02000000, false},
        {"size beyond the buffer", b.pa, 8192 | 0x02000000, false},
        {"address of no buffer", 0x7F000000, 16 | 0x02000000, false},
        {"size carried above the busy bit", b.pa, 0x04000000 + 0x02000000 + 16, false},
    };
    for (const Case& c : cases) {
        // The first case leaves 0x5A at the target; without zeroing it, a refused start would look
        // like one that copied.
        chip.mem_write(0x01000000, std::vector<std::uint8_t>(16, 0).data(), 16);
        // The counters add up over the cases, so each case compares against its own starting
        // values.
        int runs = chip.dma_runs(), refused = chip.dma_refused();
        chip.reg_write(kRegDmaCtl + 4, c.pa);
        chip.reg_write(kRegDmaCtl + 8, 0x01000000);
        chip.reg_write(kRegDmaCtl, c.ctl);
        for (int k = 0; k < 10 && (chip.reg_read(kRegDmaCtl) & 0x02000000); ++k) {
        }
        EXPECT_FALSE(chip.reg_read(kRegDmaCtl) & 0x02000000) << c.what;
        EXPECT_EQ(chip.dma_runs() - runs, c.runs ? 1 : 0) << c.what;
        EXPECT_EQ(chip.dma_refused() - refused, c.runs ? 0 : 1) << c.what;
        EXPECT_EQ(chip.mem_le32(0x01000000), c.runs ? 0x5A5A5A5Au : 0u) << c.what;
    }
    d.munmap(m, b.size);
    d.ioctl(fd, DUD_IOC_DMA_UNLOCK, &b);
    d.close(fd);
}

TEST(SimDud, FaultSwitchesAndRequestChecks) {
    using namespace r582::dud;
    SimDud d(2);
    int fd = d.open("/dev/dud0", O_RDWR);
    // Used for reads and writes alike; only the ioctl's result matters here, and a write stores 0.
    auto reg = [&](unsigned long req, std::uint32_t off) {
        dx83xx_access a{};
        a.offset = off;
        a.length = 4;
        a.dwAddrSpace = 1;
        return d.ioctl(fd, req, &a);
    };
    auto buf = [&](unsigned long req, std::uint32_t space, std::uint32_t len) {
        dx83xx_buf_access a{};
        a.offset = 0x01000000;
        a.length = len;
        a.dwAddrSpace = space;
        return d.ioctl(fd, req, &a);
    };
    // Chip memory only through the memory BAR (space 0).
    EXPECT_EQ(buf(DUD_IOC_BUF_WRITE, 0, 8), 0);
    EXPECT_EQ(buf(DUD_IOC_BUF_WRITE, 1, 8), -1);
    EXPECT_EQ(buf(DUD_IOC_BUF_READ_LONG, 0, 64), 0);
    EXPECT_EQ(buf(DUD_IOC_BUF_READ_LONG, 2, 64), -1);
    // Register requests fail one register or all.
    EXPECT_EQ(reg(DUD_IOC_BAR32_WRITE, 0x330010), 0);
    d.fail_register(0, 0x330010, true);
    EXPECT_EQ(reg(DUD_IOC_BAR32_WRITE, 0x330010), -1);
    EXPECT_EQ(reg(DUD_IOC_BAR32_READ, 0x330010), -1);
    EXPECT_EQ(reg(DUD_IOC_BAR32_READ, 0x330014), 0);
    // The single fault is lifted before all registers are failed, so the last read of 0x330010
    // shows that neither switch lingers.
    d.fail_register(0, 0x330010, false);
    d.fail_registers(0, true);
    EXPECT_EQ(reg(DUD_IOC_BAR32_READ, 0x330014), -1);
    d.fail_registers(0, false);
    EXPECT_EQ(reg(DUD_IOC_BAR32_READ, 0x330010), 0);
    // The chip-RAM lock can be refused; when taken it shows as held.
    d.fail_ram_lock(0, true);
    EXPECT_EQ(d.ioctl(fd, DUD_IOC_RAM_LOCK, nullptr), -1);
    EXPECT_FALSE(d.ram_lock_held(0));
    d.fail_ram_lock(0, false);
    EXPECT_EQ(d.ioctl(fd, DUD_IOC_RAM_LOCK, nullptr), 0);
    EXPECT_TRUE(d.ram_lock_held(0));
    // The lock belongs to one card: taking it on node 0 must not show on node 1.
    EXPECT_FALSE(d.ram_lock_held(1));
    EXPECT_EQ(d.ioctl(fd, DUD_IOC_RAM_UNLOCK, nullptr), 0);
    EXPECT_FALSE(d.ram_lock_held(0));
    // Interconnect error registers clear when 0 is written, not otherwise.
    auto& chip = d.chip(0);
    // Both registers are loaded at once so that clearing the first can be seen to leave the second
    // as it was.
    chip.set_cns_errors(0x0A123456, 0x21000100);
    chip.reg_write(r582::plat::sim::kRegCnsErr0, 1);
    EXPECT_EQ(chip.reg_read(r582::plat::sim::kRegCnsErr0), 0x0A123456u);
    chip.reg_write(r582::plat::sim::kRegCnsErr0, 0);
    EXPECT_EQ(chip.reg_read(r582::plat::sim::kRegCnsErr0), 0u);
    EXPECT_EQ(chip.reg_read(r582::plat::sim::kRegCnsErr1), 0x21000100u);
    chip.reg_write(r582::plat::sim::kRegCnsErr1, 0);
    EXPECT_EQ(chip.reg_read(r582::plat::sim::kRegCnsErr1), 0u);
    d.close(fd);
}
