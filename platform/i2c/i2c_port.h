// I2C seam: an adapter device /dev/i2c-N and its combined read-write
// request (I2C_RDWR), one list of messages sent as one bus transaction.
#pragma once

#include <cstdint>
#include <span>

namespace r582::plat {

inline constexpr std::uint16_t kI2cWrite = 0;
inline constexpr std::uint16_t kI2cRead = 1;  // the message reads into buf

struct I2cMsg {
    std::uint16_t addr;   // 7-bit device address
    std::uint16_t flags;  // kI2cWrite or kI2cRead
    std::uint16_t len;
    std::uint8_t* buf;
};

class I2cBackend {
public:
    virtual ~I2cBackend() = default;
    // Descriptor of the adapter, or a negative value.
    virtual int open_bus(const char* path) = 0;
    // Messages transferred (all of them on success), or a negative value
    // when the bus refused the request.
    virtual int transfer(int fd, std::span<I2cMsg> msgs) = 0;
    virtual int close_bus(int fd) = 0;
};

// open + ioctl(I2C_RDWR) on the adapter device.
I2cBackend& device_i2c_backend();

// The backend in use (default: the device backend).
I2cBackend& i2c_backend();
void set_i2c_backend(I2cBackend* b);  // nullptr restores the device backend

}  // namespace r582::plat
