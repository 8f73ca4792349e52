/*
 * Chooses how register windows are reached: through the real device by open and mmap, or through a
 * backend set at run time. Accesses to the device are checked against the mapped size before they
 * touch memory.
 */
#include "platform/fpga/fpga_backend.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "platform/common/fileroot.h"

namespace r582::plat {
namespace {

class DeviceBackend : public FpgaBackend {
public:
    int open_device(const char* path) override { return ::open(host_path(path).c_str(), O_RDWR); }
    void* map_window(int fd, std::size_t size) override {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // mmap reports failure as MAP_FAILED, not null, while callers of the interface test for
        // nullptr.
        return p == MAP_FAILED ? nullptr : p;
    }
    void unmap_window(void* base, std::size_t size) override { munmap(base, size); }
    void close_device(int fd) override { ::close(fd); }
    // Offsets outside the mapping or odd ones would fault the process or
    // split a register; they are dropped (reads see all ones).
    std::uint16_t read16(void* base, std::size_t size, std::uint32_t off) override {
        if (!usable(size, off)) return 0xFFFF;
        // The volatile cast makes each call one real 16-bit access that the compiler may not merge
        // or drop.
        return *reinterpret_cast<volatile std::uint16_t*>(static_cast<char*>(base) + off);
    }
    void write16(void* base, std::size_t size, std::uint32_t off, std::uint16_t value) override {
        if (!usable(size, off)) return;
        *reinterpret_cast<volatile std::uint16_t*>(static_cast<char*>(base) + off) = value;
    }

private:
    // For a 4096-byte window, 4094 is the last usable offset; 4095 is odd and 4096 runs past the
    // end.
    static bool usable(std::size_t size, std::uint32_t off) { return (off & 1) == 0 && std::size_t(off) + 2 <= size; }
};

// Not owned: a backend set here must outlive its use.
std::atomic<FpgaBackend*> g_backend{nullptr};

}  // namespace

FpgaBackend& device_fpga_backend() {
    static DeviceBackend b;
    return b;
}

FpgaBackend& fpga_backend() {
    FpgaBackend* b = g_backend.load();
    return b ? *b : device_fpga_backend();
}

void set_fpga_backend(FpgaBackend* b) { g_backend.store(b); }

}  // namespace r582::plat
