// FPGA window seam: how the register layer opens, maps and touches the
// card FPGA's register window. The composition root picks the backend: the
// device (open + mmap, single 16-bit volatile accesses) or the FPGA model.
#pragma once

#include <cstddef>
#include <cstdint>

namespace r582::plat {

class FpgaBackend {
public:
    virtual ~FpgaBackend() = default;
    // Descriptor of the opened device, or a negative value.
    virtual int open_device(const char* path) = 0;
    // Base of a read-write shared window of `size` bytes, or nullptr.
    virtual void* map_window(int fd, std::size_t size) = 0;
    virtual void unmap_window(void* base, std::size_t size) = 0;
    virtual void close_device(int fd) = 0;
    // One 16-bit access at byte offset `off` of a window of `size` bytes.
    virtual std::uint16_t read16(void* base, std::size_t size, std::uint32_t off) = 0;
    virtual void write16(void* base, std::size_t size, std::uint32_t off, std::uint16_t value) = 0;
};

// The device backend (always available).
FpgaBackend& device_fpga_backend();

// The backend new windows are opened with (default: the device backend).
FpgaBackend& fpga_backend();
void set_fpga_backend(FpgaBackend* b);  // nullptr restores the device backend

}  // namespace r582::plat
