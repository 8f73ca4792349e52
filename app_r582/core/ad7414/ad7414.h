// The board's AD7414 temperature sensor on the processor's I2C bus.
#pragma once

#include <cstdint>
#include <mutex>

#include "app_r582/core/ad7414/vemo_osa_i2c.h"

struct ad7414_create_params {
    std::uint32_t deviceI2cInstId;  // bus number N of /dev/i2c-N
    std::uint32_t deviceI2cAddr;    // 7-bit device address
};

struct ad7414_obj_t {
    std::mutex mutex;  // one command at a time on this sensor
    vemo_I2cHndl i2cHandle;
    std::uint8_t dev = 0;
};
using ad7414_handle = ad7414_obj_t*;

// Commands of ad7414_ioctl.
enum : int {
    AD7414_WRITE1 = 1,  // 1-3: the argument's low byte to register 0
    AD7414_WRITE2 = 2,
    AD7414_WRITE3 = 3,
    AD7414_READ_TEMP = 4,  // the temperature in whole degrees Celsius into *out
};

// A command's argument: a value (commands 1-3) or where the reading goes.
struct ad7414_arg {
    std::int32_t value = 0;
    std::int32_t* out = nullptr;
    ad7414_arg(std::int32_t v) : value(v) {}        // NOLINT: implicit by design
    ad7414_arg(std::int32_t* p) : out(p) {}         // NOLINT
};

ad7414_handle ad7414_create(const ad7414_create_params* params);
// 0 on success, -1 on failure (null handle, bus failure, unknown command).
int ad7414_ioctl(ad7414_handle handle, int cmd, ad7414_arg arg);
// 0, or -1 for a null handle.
int ad7414_destroy(ad7414_handle handle);

int iic_read(ad7414_obj_t* p, std::uint8_t dev, std::uint8_t addr, std::uint8_t* data);
int iic_write(ad7414_obj_t* p, std::uint8_t dev, std::uint8_t addr, std::uint8_t data);
