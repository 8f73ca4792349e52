/*
 * Reads and writes the sensor's register 0, one byte at a time, through the I2C helpers. Create
 * opens the bus and fills the handle, ioctl runs each command under the handle's mutex, and
 * destroy closes the bus and frees the handle, so no command may still be running or come later.
 */
#include "app_r582/core/ad7414/ad7414.h"

#include <new>

#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace {
constexpr std::uint8_t kTempReg = 0;
}

int iic_read(ad7414_obj_t* p, std::uint8_t dev, std::uint8_t addr, std::uint8_t* data) {
    int r = vemo_i2cRead8(&p->i2cHandle, dev, &addr, data, 1);
    if (r != 0) LOG_ERR("iic_read error (%d)", r);
    return r;
}

int iic_write(ad7414_obj_t* p, std::uint8_t dev, std::uint8_t addr, std::uint8_t data) {
    int r = vemo_i2cWrite8(&p->i2cHandle, dev, &addr, &data, 1);
    if (r != 0) LOG_ERR("iic_write error (%d)", r);
    return r;
}

ad7414_handle ad7414_create(const ad7414_create_params* params) {
    auto* p = params ? new (std::nothrow) ad7414_obj_t{} : nullptr;
    // Null params and a failed allocation both end here.
    if (!p) {
        LOG_ERR("NULL POINTER");
        return nullptr;
    }
    int status = vemo_i2cOpen(&p->i2cHandle, std::uint8_t(params->deviceI2cInstId));
    if (status != 0) {
        LOG_ERR("NULL POINTER status = %x", unsigned(status));
        // The bus did not open, so there is only the object to release.
        delete p;
        return nullptr;
    }
    p->dev = std::uint8_t(params->deviceI2cAddr);
    LOG_ERR(" POINTER p=%x", unsigned(reinterpret_cast<std::uintptr_t>(p)));
    return p;
}

int ad7414_ioctl(ad7414_handle handle, int cmd, ad7414_arg arg) {
    if (!handle) return -1;
    std::lock_guard lk(handle->mutex);
    switch (cmd) {
    case AD7414_WRITE1:
    case AD7414_WRITE2:
    case AD7414_WRITE3:
        return iic_write(handle, handle->dev, kTempReg, std::uint8_t(arg.value));
    case AD7414_READ_TEMP: {
        // An argument built from a plain value has a null out, so a read given one is refused.
        if (!arg.out) return -1;
        std::uint8_t b = 0;
        int r = iic_read(handle, handle->dev, kTempReg, &b);
        // The byte is two's complement: a reading below 0 degrees must stay
        // negative for the chassis, which compares and prints it signed.
        if (r == 0) *arg.out = std::int8_t(b);
        // After a bus failure *arg.out keeps its previous value.
        return r;
    }
    default:
        LOG_ERR("bad command");
        return -1;
    }
}

int ad7414_destroy(ad7414_handle handle) {
    if (!handle) return -1;
    vemo_i2cClose(&handle->i2cHandle);
    delete handle;
    return 0;
}
