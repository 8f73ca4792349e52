// Linux I2C access of the card: an adapter /dev/i2c-N opened once, and
// register reads and writes sent as one combined request each.
#pragma once

#include <cstdint>

struct vemo_I2cHndl {
    int fd = -1;  // descriptor of the opened /dev/i2c-N device
};

// 0, or -1 when the device cannot be opened.
int vemo_i2cOpen(vemo_I2cHndl* handle, std::uint8_t bus);
int vemo_i2cClose(vemo_I2cHndl* handle);
// For each i: write regs[i] to dev, then read one byte into values[i]; all
// in one request. 0, or -1 when the request fails or is cut short.
int vemo_i2cRead8(vemo_I2cHndl* handle, std::uint16_t dev, const std::uint8_t* regs, std::uint8_t* values,
                  std::uint32_t count);
// For each i: write the two bytes regs[i], values[i] to dev; one request.
int vemo_i2cWrite8(vemo_I2cHndl* handle, std::uint16_t dev, const std::uint8_t* regs,
                   const std::uint8_t* values, std::uint32_t count);
// One message of count bytes to or from dev.
int vemo_i2cRawWrite8(vemo_I2cHndl* handle, std::uint16_t dev, const std::uint8_t* bytes, std::uint32_t count);
int vemo_i2cRawRead8(vemo_I2cHndl* handle, std::uint16_t dev, std::uint8_t* bytes, std::uint32_t count);
