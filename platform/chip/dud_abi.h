// Records and request words of the transcoder chips' driver ("/dev/dudN").
// The records cross into the driver as the processor lays them out (native
// words); their sizes are part of the request words and are fixed here.
// 32-bit address fields hold physical or kernel addresses only, never a
// pointer of this process.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

namespace r582::dud {

struct dx83xx_dev {
    std::uint32_t bus;
    std::uint32_t devfn;  // slot = (devfn >> 3) & 31, function = devfn & 7
    std::uint16_t vendor;
    std::uint16_t device;
    std::uint16_t subsystem_vendor;
    std::uint16_t subsystem_device;
    std::uint8_t is_memory[6];  // per BAR: 1 memory, 0 I/O
    std::uint16_t padd;
    std::uint32_t base_addr[6];  // the first 0 ends the list of BARs
    std::uint32_t size[6];
    std::uint32_t kernel_addr[6];
    std::uint32_t intEnabled;
};
static_assert(sizeof(dx83xx_dev) == 100);

struct dx83xx_access {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t dwAddrSpace;
    union {
        std::uint8_t data[32];
        std::uint32_t wdata[8];
    };
};
static_assert(sizeof(dx83xx_access) == 44);

struct dx83xx_buf_access {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t dwAddrSpace;
    union {
        std::uint8_t data[256];
        std::uint32_t wdata[64];
    };
};
static_assert(sizeof(dx83xx_buf_access) == 268);

struct dx83xx_dma_buf {
    std::uint32_t pa;       // physical address (driver)
    std::uint32_t va;       // kernel address (driver)
    std::uint32_t ua;       // process mapping, only where it fits in 32 bits
    std::uint32_t size;
    std::uint32_t options;  // 32 chip-to-host, 64 host-to-chip
    std::uint32_t index;
    std::int32_t buf_holder;
    std::uint32_t node[2];
};
static_assert(sizeof(dx83xx_dma_buf) == 36);

struct dx83xx_dbgctl {
    std::uint32_t verbose;
    std::uint32_t enable;
    std::uint32_t filter_start[6];
    std::uint32_t filter_end[6];
    std::uint32_t shadow_bar0;
    std::uint32_t shadow_bar1;
};
static_assert(sizeof(dx83xx_dbgctl) == 64);
using VERBOSE_CTL = dx83xx_dbgctl;

// The processor's own ioctl encoding of (direction, 'd', number, size).
constexpr unsigned long dud_io(unsigned nr) { return _IOC(_IOC_NONE, 'd', nr, 0); }
constexpr unsigned long dud_iow(unsigned nr, unsigned size) {
    return _IOC(_IOC_WRITE, 'd', nr, size);
}

inline constexpr unsigned long DUD_IOC_DEV_INFO = dud_iow(1, sizeof(dx83xx_dev));
inline constexpr unsigned long DUD_IOC_PCI_CFG_READ = dud_iow(2, sizeof(dx83xx_access));
inline constexpr unsigned long DUD_IOC_BAR32_READ = dud_iow(3, sizeof(dx83xx_access));
inline constexpr unsigned long DUD_IOC_BAR32_WRITE = dud_iow(4, sizeof(dx83xx_access));
inline constexpr unsigned long DUD_IOC_DMA_LOCK = dud_iow(5, sizeof(dx83xx_dma_buf));
inline constexpr unsigned long DUD_IOC_DMA_UNLOCK = dud_iow(6, sizeof(dx83xx_dma_buf));
inline constexpr unsigned long DUD_IOC_DMA_SYNC_CPU = dud_iow(7, sizeof(dx83xx_dma_buf));
inline constexpr unsigned long DUD_IOC_DMA_SYNC_IO = dud_iow(8, sizeof(dx83xx_dma_buf));
inline constexpr unsigned long DUD_IOC_INT_WAIT = dud_io(9);
inline constexpr unsigned long DUD_IOC_DMA_ACCESS_LOCK = dud_io(10);
inline constexpr unsigned long DUD_IOC_DMA_ACCESS_UNLOCK = dud_io(11);
inline constexpr unsigned long DUD_IOC_PCI_CFG_WRITE = dud_iow(12, sizeof(dx83xx_access));
inline constexpr unsigned long DUD_IOC_TEST = dud_iow(13, sizeof(dx83xx_access));
inline constexpr unsigned long DUD_IOC_ALARM_SET = dud_io(14);
inline constexpr unsigned long DUD_IOC_ALARM_CLEAR = dud_io(15);
inline constexpr unsigned long DUD_IOC_ALARM_CHECK = dud_iow(16, sizeof(dx83xx_access));
inline constexpr unsigned long DUD_IOC_SET_VERBOSE = dud_iow(17, sizeof(dx83xx_dbgctl));
inline constexpr unsigned long DUD_IOC_GET_VERBOSE = dud_iow(18, sizeof(dx83xx_dbgctl));
inline constexpr unsigned long DUD_IOC_BUF_READ = dud_iow(19, sizeof(dx83xx_access));
inline constexpr unsigned long DUD_IOC_BUF_WRITE = dud_iow(20, sizeof(dx83xx_access));
// Number 21 carries both the long buffer read and the interrupt disable;
// the whole word tells them apart.
inline constexpr unsigned long DUD_IOC_BUF_READ_LONG = dud_iow(21, sizeof(dx83xx_buf_access));
inline constexpr unsigned long DUD_IOC_INT_DISABLE = dud_io(21);
inline constexpr unsigned long DUD_IOC_BUF_WRITE_LONG = dud_iow(22, sizeof(dx83xx_buf_access));
inline constexpr unsigned long DUD_IOC_RAM_LOCK = dud_io(23);
inline constexpr unsigned long DUD_IOC_RAM_UNLOCK = dud_io(24);
inline constexpr unsigned long DUD_IOC_CHIP_RESET = dud_io(30);

}  // namespace r582::dud
