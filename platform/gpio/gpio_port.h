// GPIO seam: the card's /dev/linegate device. Requests are the plain
// numbers 1 to 4 with one argument word, pin << 16 | value.
#pragma once

namespace r582::plat {

enum GpioRequest : unsigned long {
    kGpioSetInput = 1,   // make the pin an input
    kGpioSetOutput = 2,  // make the pin an output driven to (arg & 0xFFFF) != 0; on Linux
                         // the file layer answers 2 itself, the driver never sees it
    kGpioSetValue = 3,   // drive an output pin to (arg & 0xFF) != 0
    kGpioGetValue = 4,   // the pin's level, 0 or 1
};

constexpr unsigned long gpio_arg(int pin, int value) {
    return (static_cast<unsigned long>(pin) << 16) | static_cast<unsigned long>(value & 0xFFFF);
}

class GpioBackend {
public:
    virtual ~GpioBackend() = default;
    // Descriptor of the device, or a negative value.
    virtual int open_device(const char* path) = 0;
    // The request's result (0, or the level for request 4); negative when
    // the descriptor is not open or the pin is above 95.
    virtual int request(int fd, unsigned long req, unsigned long arg) = 0;
    virtual void close_device(int fd) = 0;
};

// open + ioctl on the device node.
GpioBackend& device_gpio_backend();

// The backend in use (default: the device backend).
GpioBackend& gpio_backend();
void set_gpio_backend(GpioBackend* b);  // nullptr restores the device backend

}  // namespace r582::plat
