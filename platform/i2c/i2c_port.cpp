/*
 * Hands I2C transactions to the adapter device or to a backend set at run time, chosen on each
 * i2c_backend call through an atomic pointer. The device backend builds kernel records that point
 * at the caller's own buffers and submits them in one ioctl, so read data arrives there without a
 * copy back.
 */
#include "platform/i2c/i2c_port.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/common/fileroot.h"

namespace r582::plat {
namespace {

class DeviceI2c : public I2cBackend {
public:
    int open_bus(const char* path) override { return ::open(host_path(path).c_str(), O_RDWR); }
    int transfer(int fd, std::span<I2cMsg> msgs) override {
        // The kernel's records are filled field by field.
        std::vector<i2c_msg> k(msgs.size());
        for (std::size_t i = 0; i < msgs.size(); ++i) {
            k[i].addr = msgs[i].addr;
            // Only the read bit is translated; other flag bits of the message are dropped.
            k[i].flags = msgs[i].flags & kI2cRead ? I2C_M_RD : 0;
            k[i].len = msgs[i].len;
            k[i].buf = msgs[i].buf;
        }
        i2c_rdwr_ioctl_data d{};
        d.msgs = k.data();
        d.nmsgs = static_cast<decltype(d.nmsgs)>(k.size());
        return ::ioctl(fd, I2C_RDWR, &d);
    }
    int close_bus(int fd) override { return ::close(fd); }
};

std::atomic<I2cBackend*> g_backend{nullptr};

}  // namespace

I2cBackend& device_i2c_backend() {
    static DeviceI2c d;
    return d;
}

I2cBackend& i2c_backend() {
    I2cBackend* b = g_backend.load();
    return b ? *b : device_i2c_backend();
}

void set_i2c_backend(I2cBackend* b) { g_backend.store(b); }

}  // namespace r582::plat
