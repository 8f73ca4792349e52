/*
 * Opens an I2C adapter and turns register and raw accesses into lists of I2cMsg, which send hands
 * to the bus backend as a single transfer. Register calls build their messages in a msg_list,
 * whose memory has to live until the transfer returns. Transfers use the fd stored by
 * vemo_i2cOpen, so open comes first.
 */
#include "app_r582/core/ad7414/vemo_osa_i2c.h"

#include <cstdio>
#include <memory>
#include <new>
#include <span>

#include "platform/i2c/i2c_port.h"

namespace {

using r582::plat::I2cMsg;
using r582::plat::kI2cRead;
using r582::plat::kI2cWrite;

// A request counts as done only when the bus took every message.
int send(vemo_I2cHndl* h, std::span<I2cMsg> msgs) {
    int n = r582::plat::i2c_backend().transfer(h->fd, msgs);
    // With four messages, a result of 3 is a failure even though three were taken.
    return n == int(msgs.size()) ? 0 : -1;
}

// Messages and their write bytes in one allocation, as the bus layer takes
// them; null when memory is short.
struct msg_list {
    std::unique_ptr<I2cMsg[]> msgs;
    std::unique_ptr<std::uint8_t[]> bytes;
    bool make(std::size_t n_msgs, std::size_t n_bytes) {
        msgs.reset(new (std::nothrow) I2cMsg[n_msgs]);
        bytes.reset(new (std::nothrow) std::uint8_t[n_bytes ? n_bytes : 1]);
        // Either allocation can fail alone; the one that succeeded is freed with the msg_list.
        return msgs && bytes;
    }
};

}  // namespace

int vemo_i2cOpen(vemo_I2cHndl* handle, std::uint8_t bus) {
    if (!handle) return -1;
    char path[32];
    std::snprintf(path, sizeof path, "/dev/i2c-%d", int(bus));
    handle->fd = r582::plat::i2c_backend().open_bus(path);
    return handle->fd < 0 ? -1 : 0;
}

int vemo_i2cClose(vemo_I2cHndl* handle) {
    if (!handle) return -1;
    int r = r582::plat::i2c_backend().close_bus(handle->fd);
    // Forgets the descriptor even when closing failed, so a later call cannot reach a reused
    // number.
    handle->fd = -1;
    return r;
}

int vemo_i2cRead8(vemo_I2cHndl* handle, std::uint16_t dev, const std::uint8_t* regs, std::uint8_t* values,
                  std::uint32_t count) {
    if (!handle || !regs || !values || count == 0) return -1;
    msg_list l;
    // Each register takes two messages and one byte: count 3 gives 6 messages and 3 bytes.
    if (!l.make(2 * std::size_t(count), count)) {
        std::printf(" I2C (0x%02x): Malloc ERROR during Read !!! (reg[0x%02x], count = %d)\n", unsigned(dev),
                    unsigned(regs[0]), int(count));
        return -1;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        l.bytes[i] = regs[i];
        l.msgs[2 * i] = I2cMsg{dev, kI2cWrite, 1, &l.bytes[i]};
        // The read message points straight into the caller's array, so after a failure some values
        // may already be overwritten.
        l.msgs[2 * i + 1] = I2cMsg{dev, kI2cRead, 1, &values[i]};
    }
    return send(handle, {l.msgs.get(), 2 * std::size_t(count)});
}

int vemo_i2cWrite8(vemo_I2cHndl* handle, std::uint16_t dev, const std::uint8_t* regs,
                   const std::uint8_t* values, std::uint32_t count) {
    if (!handle || !regs || !values || count == 0) return -1;
    msg_list l;
    if (!l.make(count, 2 * std::size_t(count))) {
        std::printf(" I2C (0x%02x): Malloc ERROR during Write !!! (reg[0x%02x], count = %d)\n", unsigned(dev),
                    unsigned(regs[0]), int(count));
        return -1;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // Registers 1, 2 with values 7, 8 are laid out as 1, 7, 2, 8, and message 1 starts at byte
        // 2.
        l.bytes[2 * i] = regs[i];
        l.bytes[2 * i + 1] = values[i];
        l.msgs[i] = I2cMsg{dev, kI2cWrite, 2, &l.bytes[2 * i]};
    }
    return send(handle, {l.msgs.get(), count});
}

int vemo_i2cRawWrite8(vemo_I2cHndl* handle, std::uint16_t dev, const std::uint8_t* bytes, std::uint32_t count) {
    // A message carries at most 65535 bytes.
    if (!handle || !bytes || count > 0xFFFF) return -1;
    msg_list l;
    if (!l.make(1, count)) return -1;
    for (std::uint32_t i = 0; i < count; ++i) l.bytes[i] = bytes[i];
    // The cast keeps the full count thanks to the check above; 65536 would turn into 0.
    l.msgs[0] = I2cMsg{dev, kI2cWrite, std::uint16_t(count), l.bytes.get()};
    return send(handle, {l.msgs.get(), 1});
}

int vemo_i2cRawRead8(vemo_I2cHndl* handle, std::uint16_t dev, std::uint8_t* bytes, std::uint32_t count) {
    if (!handle || !bytes || count > 0xFFFF) return -1;
    // The caller's buffer is writable and outlives the call, so no copy is needed.
    I2cMsg m{dev, kI2cRead, std::uint16_t(count), bytes};
    return send(handle, {&m, 1});
}
