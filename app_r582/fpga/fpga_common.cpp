/*
 * Opens an FPGA device, maps its register window and carries out 16-bit accesses through the
 * platform backend. open_window builds the handle that the other calls take, and rd and wr turn a
 * byte offset into a backend access bounded by the window size. Calls on a null handle log an
 * error and do nothing, or return -1 where a value is expected. The extended registers are reached
 * indirectly, through an address and a data register whose offsets must be configured first.
 */
#include "app_r582/fpga/fpga_common.h"

#include <cstdio>
#include <new>

#include "platform/common/log.h"
#include "platform/fpga/fpga_backend.h"

R582_REPORT_LEVEL(3);

namespace {

// rd and wr take no lock themselves: several callers already hold fpga_mux, and a std::mutex must
// not be locked twice by the same thread.
std::uint16_t rd(fpga_handle h, int reg) {
    return h->backend->read16(reinterpret_cast<void*>(h->fpga_addr), h->size, std::uint32_t(reg));
}
// Only the low 16 bits reach the register: 0x12345 is written as 0x2345.
void wr(fpga_handle h, int reg, int value) {
    h->backend->write16(reinterpret_cast<void*>(h->fpga_addr), h->size, std::uint32_t(reg),
                        std::uint16_t(value));
}

// A null path and a failed allocation share the first exit. Each later failure undoes the steps
// before it, so the caller gets either a complete handle or null with nothing left open.
fpga_handle open_window(const char* path, int size) {
    auto* h = path ? new (std::nothrow) fpga_object : nullptr;
    if (!h) {
        LOG_ERR("calloc error");
        return nullptr;
    }
    r582::plat::FpgaBackend& be = r582::plat::fpga_backend();
    int fd = be.open_device(path);
    if (fd < 0) {
        LOG_ERR("can not open %s", path);
        delete h;
        return nullptr;
    }
    std::printf("mmap: size:%d\r\n", size);
    std::fflush(stdout);
    // A size of zero or less counts as a failed mapping; converted to size_t, a negative one would
    // turn into a huge length.
    void* base = size > 0 ? be.map_window(fd, std::size_t(size)) : nullptr;
    if (!base) {
        LOG_ERR("failed to mmap %s", path);
        be.close_device(fd);
        delete h;
        return nullptr;
    }
    LOG_INF("HAL FPGA BASE: %.8lx\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(base)));
    h->fd = fd;
    h->fpga_addr = reinterpret_cast<std::uintptr_t>(base);
    h->backend = &be;
    h->size = std::uint32_t(size);
    LOG_DBG("fpga_open success");
    sysMicroDelay(5);
    return h;
}

}  // namespace

fpga_handle fpga_open_new(const char* path, int size) {
    LOG_DBG("fpga_open");
    return open_window(path, size);
}

// 128 bytes cover 64 registers, offsets 0x00 to 0x7E; higher ones need fpga_open_new with a larger
// size.
fpga_handle fpga_open(const char* path) {
    LOG_DBG("fpga_open");
    return open_window(path, 128);
}

// The handle and its mutex are gone afterwards, so no other thread may still be using it.
void fpga_close(fpga_handle h) {
    LOG_DBG("fpga_close");
    if (!h) {
        LOG_ERR("failed to close fpga, null pointer\n");
        return;
    }
    if (h->fd >= 0) {
        h->backend->unmap_window(reinterpret_cast<void*>(h->fpga_addr), h->size);
        h->backend->close_device(h->fd);
    }
    delete h;
}

void fpga_set_val(fpga_handle h, int reg, int value) {
    LOG_DBG("fpga_set_val");
    if (!h) {
        LOG_ERR("fpga , null pointer\n");
        return;
    }
    std::lock_guard lk(h->fpga_mux);
    wr(h, reg, value);
}

// A register reads as 0 to 65535, so -1 can only mean a null handle.
int fpga_get_val(fpga_handle h, int reg) {
    LOG_DBG("fpga_get_val");
    if (!h) {
        LOG_ERR("fpga , null pointer\n");
        return -1;
    }
    std::lock_guard lk(h->fpga_mux);
    return rd(h, reg);
}

void fpga_extend_reg_reconfig(fpga_handle h, std::uint32_t addr_offset, std::uint32_t dat_offset) {
    LOG_DBG("fpga extend reg config");
    if (!h) {
        LOG_ERR("fpga , null pointer");
        return;
    }
    std::lock_guard lk(h->fpga_mux);
    h->ext_reg_addr_offset = addr_offset;
    h->ext_reg_dat_offset = dat_offset;
}

void fpga_extend_reg_set_val(fpga_handle h, int reg, int value) {
    LOG_DBG("fpga_set_val");
    if (!h) {
        LOG_ERR("fpga , null pointer\n");
        return;
    }
    // One lock spans both writes; otherwise another extended access could change the address
    // before the data arrives. The read below follows the same rule.
    std::lock_guard lk(h->fpga_mux);
    wr(h, int(h->ext_reg_addr_offset), reg);
    wr(h, int(h->ext_reg_dat_offset), value);
}

int fpga_extend_reg_get_val(fpga_handle h, int reg) {
    LOG_DBG("fpga_extend_reg_get_val");
    if (!h) {
        LOG_ERR("fpga , null pointer\n");
        return -1;
    }
    std::lock_guard lk(h->fpga_mux);
    wr(h, int(h->ext_reg_addr_offset), reg);
    return rd(h, int(h->ext_reg_dat_offset));
}

void fpga_mem_wr(fpga_handle h, int reg, const std::uint16_t* src, int len) {
    LOG_DBG("fpga_mem_wr");
    if (!h) {
        LOG_ERR("fpga , null pointer");
        return;
    }
    if (!src) return;
    // len counts bytes, and each word goes to the same register, with no address increment: 6
    // bytes make three writes. An odd last byte is not sent.
    for (int i = 0; i < len / 2; ++i) wr(h, reg, src[i]);
}

void fpga_mem_rd(fpga_handle h, int reg, std::uint16_t* dst, int len) {
    LOG_DBG("fpga_mem_rd");
    if (!h) {
        LOG_ERR("fpga , null pointer");
        return;
    }
    // Unlike the write, an odd length is refused outright and dst stays untouched.
    if (len & 1) {
        LOG_ERR("len must not be odd(%d)", len);
        return;
    }
    if (!dst) return;
    for (int i = 0; i < len / 2; ++i) dst[i] = rd(h, reg);
}

void fpga_get_time(fpga_handle h, const fpga_time_regs_t* regs, fpga_time_t* time) {
    LOG_DBG("fpga_get_time");
    if (!h) {
        LOG_ERR("fpga , null pointer\n");
        return;
    }
    if (!regs || !time) return;
    wr(h, regs->ctl, 1);
    sysMicroDelay(5);
    std::uint32_t b2, b1, b0, ext;
    {
        std::lock_guard lk(h->fpga_mux);
        b2 = rd(h, regs->base2);
        b1 = rd(h, regs->base1);
        b0 = rd(h, regs->base0);
        ext = rd(h, regs->ext);
    }
    wr(h, regs->ctl, 0);
    time->hi = b2;
    // The two 16-bit halves form one word: b1 = 0x0001 and b0 = 0x86A0 give 100000.
    time->lo = b1 << 16 | b0;
    time->ext = ext;
    LOG_DBG("fpga_get_time success");
}

void sysMicroDelay(int delay) { LOG_DBG("sysMicroDelay %d", delay); }
