/*
 * Passes chip-node calls to the C library and keeps the process-wide pointer that selects the
 * device in use. A descriptor belongs to the device that opened it, so swap devices only when none
 * is open.
 */
#include "platform/chip/chip_device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/common/fileroot.h"

namespace r582::plat {

// /dev/dudN lies below the file root, like the other device nodes.
int LibcChipDevice::open(const char* path, int flags) {
    std::string p = host_path(path ? path : "");
    int fd;
    // Only an open interrupted by a signal is retried; other failures return -1 with errno intact.
    do fd = ::open(p.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int LibcChipDevice::close(int fd) { return ::close(fd); }

int LibcChipDevice::ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}

void* LibcChipDevice::mmap_at(std::size_t len, int prot, int flags, int fd, std::uint64_t offset) {
    return ::mmap64(nullptr, len, prot, flags, fd, off64_t(offset));
}

int LibcChipDevice::munmap(void* addr, std::size_t len) { return ::munmap(addr, len); }

long LibcChipDevice::read_at(int fd, std::uint64_t offset, void* buf, std::size_t len) {
    // Seek and read share the descriptor's one offset, so threads using the same fd must take
    // turns.
    if (::lseek64(fd, off64_t(offset), SEEK_SET) < 0) return -1;
    return long(::read(fd, buf, len));
}

long LibcChipDevice::write_at(int fd, std::uint64_t offset, const void* buf, std::size_t len) {
    if (::lseek64(fd, off64_t(offset), SEEK_SET) < 0) return -1;
    return long(::write(fd, buf, len));
}

namespace {
LibcChipDevice g_libc;
std::atomic<ChipDevice*> g_current{&g_libc};
}  // namespace

ChipDevice& chip_device() { return *g_current.load(std::memory_order_acquire); }

void set_chip_device(ChipDevice* d) {
    // The device is borrowed and must outlive its use; release pairs with chip_device()'s acquire,
    // so a thread seeing d sees it built.
    g_current.store(d ? d : &g_libc, std::memory_order_release);
}

}  // namespace r582::plat
