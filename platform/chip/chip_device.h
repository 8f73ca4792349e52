// Chip-device seam: every OS call that reaches the transcoder chips' driver
// nodes ("/dev/dudN") goes through one ChipDevice, chosen by the composition
// root. Production uses the C library; tests and the simulated card use an
// in-process driver and chip model (platform/chip/sim).
//
// Calls follow the C library's conventions: -1 (MAP_FAILED for mmap_at) with
// errno set on failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/chip/dud_abi.h"

namespace r582::plat {

class ChipDevice {
public:
    virtual ~ChipDevice() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    // The request word is passed unchanged, so a driver can tell requests of
    // the same number apart by direction and size.
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    // Maps `len` bytes at file offset `offset` (a physical address: 64 bits
    // so that addresses above 2 GiB survive on a 32-bit host).
    virtual void* mmap_at(std::size_t len, int prot, int flags, int fd, std::uint64_t offset) = 0;
    virtual int munmap(void* addr, std::size_t len) = 0;
    // Positioned read and write of the node (lseek + read/write).
    virtual long read_at(int fd, std::uint64_t offset, void* buf, std::size_t len) = 0;
    virtual long write_at(int fd, std::uint64_t offset, const void* buf, std::size_t len) = 0;
};

// The C library.
class LibcChipDevice : public ChipDevice {
public:
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap_at(std::size_t len, int prot, int flags, int fd, std::uint64_t offset) override;
    int munmap(void* addr, std::size_t len) override;
    long read_at(int fd, std::uint64_t offset, void* buf, std::size_t len) override;
    long write_at(int fd, std::uint64_t offset, const void* buf, std::size_t len) override;
};

// The process's chip device (default: the C library).
ChipDevice& chip_device();
void set_chip_device(ChipDevice* d);  // nullptr restores the default

// Request words of the driver that callers outside the chip library use:
// the chip reset (number 30, no argument).
inline constexpr unsigned long kDudIocChipReset = dud::DUD_IOC_CHIP_RESET;

}  // namespace r582::plat
