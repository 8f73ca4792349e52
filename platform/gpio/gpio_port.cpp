/*
 * Sends GPIO requests to the device node or to a backend set at run time; gpio_backend picks
 * between them on each call through one atomic pointer.
 */
#include "platform/gpio/gpio_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include "platform/common/fileroot.h"

namespace r582::plat {
namespace {

class DeviceGpio : public GpioBackend {
public:
    int open_device(const char* path) override { return ::open(host_path(path).c_str(), O_RDWR); }
    int request(int fd, unsigned long req, unsigned long arg) override { return ::ioctl(fd, req, arg); }
    void close_device(int fd) override { ::close(fd); }
};

std::atomic<GpioBackend*> g_backend{nullptr};

}  // namespace

GpioBackend& device_gpio_backend() {
    static DeviceGpio d;
    return d;
}

GpioBackend& gpio_backend() {
    GpioBackend* b = g_backend.load();
    return b ? *b : device_gpio_backend();
}

// Only the pointer is stored, so the backend must outlive its use here.
void set_gpio_backend(GpioBackend* b) { g_backend.store(b); }

}  // namespace r582::plat
