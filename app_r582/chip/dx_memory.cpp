/*
 * Moves 32-bit words between host buffers and the chip's memory or register window over PCIe.
 * DxRead and DxWrite count the call, check handle, access mode and alignment, and hand the range
 * to transfer. That picks programmed IO for register addresses and short ranges, and DMA for
 * longer ones, repeating the range by programmed IO when DMA fails. Programmed IO goes through the
 * D7 accessors to the BAR calls, while DMA copies through a driver buffer and steers the engine
 * through its registers. The handle's enSwap sets the byte order on both paths; the counters and
 * the SIGINT state are shared by the whole process.
 */
#include "app_r582/chip/dx_memory.h"

#include <csignal>
#include <cstring>
#include <mutex>

#include "platform/common/clock.h"
#include "protocol/r582_wire.h"

std::atomic<std::uint32_t> dbg_rd_cnt{0}, dbg_rd_size{0}, dbg_wr_cnt{0}, dbg_wr_size{0};

namespace {

// Drops the top two address bits, so 0xBE488000 and 0x3E488000 name the same place.
constexpr std::uint32_t kAddrMask = 0x3FFFFFFF;
constexpr std::uint32_t kCnsBase = 0x3E000000;
constexpr std::uint32_t kDmaCtl = 0x330010;
constexpr std::uint32_t kDmaBusy = 0x02000000;
constexpr std::uint32_t kDmaStatusBusy = 0x01000000;
constexpr int kDmaPolls = 5000;
// The largest multiple of 4 that fits in 24 bits; one word more would be 0x01000000, which is the
// direction bit of the control word.
constexpr std::uint32_t kDmaMaxChunk = 0x00FFFFFC;

std::uint32_t bswap(std::uint32_t v) { return __builtin_bswap32(v); }
std::uint32_t round4(std::uint32_t v) { return (v + 3) & ~3u; }
// Takes an address that has already been masked: 0x3E488000 matches, but the raw 0xBE488000 would
// not.
bool in_cns(std::uint32_t masked) { return (masked & 0xFF000000) == kCnsBase; }

// Gives 0 when the handle's address space is outside the device's table; both transfer paths then
// end with a missing-resources error.
std::uint32_t mem_bar_size(DX_HANDLE h) {
    DWORD s = h->dwAddrSpace;
    return s < h->hDev->dwNumAddrSpaces ? h->hDev->pAddrDesc[s].dwBytes : 0;
}

// SIGINT is ignored while any transfer runs; the disposition found before
// the first one is put back when the last one ends.
class SigintGuard {
public:
    SigintGuard() {
        std::lock_guard lk(mu_);
        // The depth is shared by all threads, so with overlapping transfers only the first saves
        // the old disposition and only the last restores it. Saving at a deeper level would record
        // SIG_IGN as the caller's own setting.
        if (depth_++ == 0) {
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            sigemptyset(&ign.sa_mask);
            sigaction(SIGINT, &ign, &saved_);
        }
    }
    ~SigintGuard() {
        std::lock_guard lk(mu_);
        if (--depth_ == 0) sigaction(SIGINT, &saved_, nullptr);
    }
    SigintGuard(const SigintGuard&) = delete;
    SigintGuard& operator=(const SigintGuard&) = delete;

private:
    static inline std::mutex mu_;
    static inline int depth_ = 0;
    static inline struct sigaction saved_ {};
};

// Programmed IO of one range: chunks of the memory window, bursts of at most
// 64 words, each burst one driver request.
int DxReadWriteIO(DX_HANDLE h, bool write, std::uint32_t addr, std::uint32_t len, std::uint32_t* buf,
                  bool swap) {
    std::uint32_t window = round4(mem_bar_size(h));
    // The chunk size is the smallest of the memory BAR size, 128 KiB and the rounded length. A
    // length of 10 gives a window of 12 and one burst of three words, so the buffer must have room
    // for the length rounded up to 4.
    if (window > 0x20000) window = 0x20000;
    if (window > round4(len)) window = round4(len);
    if (window == 0) return DX_ERR_DEVICE_MISSING_RESOURCES;
    // The lock is held over the whole range, so every return from here on has to release it, as
    // the failed-burst path does.
    WDC_LockDMAAccess(h->hDev);
    bool cns_check = h->vctl.enable & 0x200;
    if (cns_check) {
        std::uint32_t v = 0x10000400;
        D7writeP(h, 0xBE488000, &v);
    }
    std::uint32_t a = addr & kAddrMask;
    std::uint32_t left = len;
    std::uint32_t* p = buf;
    while (left > 0) {
        std::uint32_t chunk = left < window ? round4(left) : window;
        std::uint32_t done = 0;
        while (done < chunk) {
            std::uint32_t burst = std::min<std::uint32_t>(chunk - done, 256);
            std::uint32_t nw = burst / 4;
            int r;
            if (write) {
                // Swapping goes through a copy so that the caller's data stays unchanged on a
                // write; transfer relies on this, because the same buffer may be used again. 64
                // words match the 256-byte burst limit.
                std::uint32_t tmp[64];
                for (std::uint32_t i = 0; i < nw; ++i) tmp[i] = swap ? bswap(p[i]) : p[i];
                r = D7writePBuf(h, a + done, burst, tmp);
            } else {
                r = D7readPBuf(h, a + done, burst, p);
                if (r == 0 && swap)
                    for (std::uint32_t i = 0; i < nw; ++i) p[i] = bswap(p[i]);
            }
            if (r != 0) {
                WDC_UnlockDMAAccess(h->hDev);
                return r;
            }
            p += nw;
            done += burst;
        }
        a += chunk;
        // The last chunk may be larger than what is left because of rounding; the test keeps the
        // unsigned subtraction from wrapping.
        left = left > chunk ? left - chunk : 0;
    }
    // A timeout is only printed and does not change the result. This check is reached only when
    // all bursts succeeded.
    if (cns_check) {
        std::uint32_t v = 0;
        D7readP(h, 0xBE488004, &v);
        if (v & (1u << 29)) {
            D7readP(h, 0xBE488004, &v);
            std::printf("CnS timeout occured %x\n", v);
        }
    }
    WDC_UnlockDMAAccess(h->hDev);
    return 0;
}

int DxReadWriteDMA(DX_HANDLE h, bool write, std::uint32_t addr, std::uint32_t len, std::uint32_t* buf,
                   int swap) {
    std::uint32_t s = 0, phys_addr = 0;
    get_phys(&s, &phys_addr);
    // The chunk starts at 128 KiB or more and is then cut to the BAR size, the rounded length and
    // the engine's limit. With a final size of 0x20000, a length of 0x50000 runs as 0x20000,
    // 0x20000 and 0x10000.
    if (s < 0x20000) s = 0x20000;
    s = round4(s);
    if (s > round4(mem_bar_size(h))) s = round4(mem_bar_size(h));
    if (s > round4(len)) s = round4(len);
    // The engine's size field has 24 bits; bit 24 is the direction.
    if (s > kDmaMaxChunk) s = kDmaMaxChunk;
    if (s == 0) return DX_ERR_DEVICE_MISSING_RESOURCES;
    dx_dma_buffer_struct dma{};
    if (int r = DxDMABufAlloc(h, write ? 0 : 1, s, &dma)) {
        std::fputs("ERROR: cannot allocate output DMA buffers\n", stderr);
        return r;
    }
    std::uint32_t reg_bar = 0, mem_bar = 0;
    getBARs(h, &reg_bar, &mem_bar);
    if (!write) dma_coherent(h, reg_bar, s);
    std::uint32_t a = addr & kAddrMask;
    std::uint32_t left = len, chunk = 0;
    std::uint32_t* p = buf;
    int result = 0;
    while (left > 0) {
        chunk = left < s ? round4(left) : s;
        // The buffer is allocated once at the largest chunk size; its size field is reset per
        // chunk because writeDMA and setDMA take the transfer length from it.
        dma.size = chunk;
        WDC_LockDMAAccess(h->hDev);
        result = writeDMA(h, &dma, reg_bar, write ? 0 : 1, a, p, swap);
        WDC_UnlockDMAAccess(h->hDev);
        if (result != 0) {
            std::fputs("ERROR: writeDMA() failed\n", stderr);
            break;
        }
        a += chunk;
        p += chunk / 4;
        left = left > chunk ? left - chunk : 0;
    }
    if (write && result == 0) dma_coherent(h, reg_bar, chunk);
    if (int r = DxDMABufFree(&dma)) {
        std::fputs("ERROR: could not free output DMA buffer\n", stderr);
        // A transfer error takes precedence over an error from freeing the buffer. A failed free
        // alone still makes the call fail, and transfer then repeats the range by programmed IO.
        if (result == 0) result = r;
    }
    return result;
}

int transfer(DX_HANDLE h, bool write, std::uint32_t addr, std::uint32_t len, std::uint32_t* buf) {
    if (len == 0) return DX_ERR_UNSUPPORTED_ACCESS_MODE;
    SigintGuard sigint;
    std::uint32_t m = addr & kAddrMask;
    bool cns = in_cns(m);
    // Register addresses use programmed IO at any length, and so does memory up to 255 bytes.
    // Registers are swapped only in mode 5, memory in any nonzero mode.
    if (cns || len <= 255)
        return DxReadWriteIO(h, write, addr, len, buf, h->enSwap == 5 || (h->enSwap != 0 && !cns));
    bool swap = h->enSwap != 0;
    // Programmed IO covers the words up to the next 256-byte boundary, so DMA starts aligned.
    // Address 0x10000104 with length 0x200 gives a head of 0xFC, then DMA from 0x10000200 for
    // 0x104 bytes. The length is at least 256 here and the head at most 252, so something is
    // always left.
    if (addr & 255) {
        std::uint32_t head = 256 - (addr & 255);
        if (int r = DxReadWriteIO(h, write, addr, head, buf, swap)) return r;
        addr = (addr & ~255u) + 256;
        len -= head;
        buf += head / 4;
    }
    if (DxReadWriteDMA(h, write, addr, len, buf, h->enSwap) == 0) return 0;
    // Starts again at the aligned address with the full remaining length, whatever part DMA had
    // already moved.
    return DxReadWriteIO(h, write, addr, len, buf, swap);
}

}  // namespace

namespace {

// What DxRead and DxWrite share once they have counted the call.
dxErrCode checked_transfer(DX_HANDLE h, bool write, std::uint32_t addr, std::uint32_t len, std::uint32_t* buf) {
    if (!h || !h->hDev || !buf) return DX_ERR_BAD_PARAMETER;
    // Only the address is checked for alignment; a length that is not a multiple of 4 is rounded
    // up further down.
    if (h->accessMode != 32 || (addr & 3)) {
        std::fputs("ERROR: D7 PCIe interface suports only 32-bit accesses\n", stderr);
        return DX_ERR_UNSUPPORTED_ACCESS_MODE;
    }
    if (int r = transfer(h, write, addr, len, buf)) {
        std::fprintf(stderr, write ? "ERROR: failed write to offset 0x%x\n" : "ERROR: failed to read from offset 0x%x\n",
                     addr);
        return dxErrCode(r);
    }
    return DX_SUCCESS;
}

}  // namespace

// The call and its length are counted before any check, so rejected and failed calls show up in
// the counters too.
dxErrCode DxRead(DX_HANDLE h, std::uint32_t addr, std::uint32_t len, std::uint32_t* buf) {
    dbg_rd_cnt.fetch_add(1, std::memory_order_relaxed);
    dbg_rd_size.fetch_add(len, std::memory_order_relaxed);
    return checked_transfer(h, false, addr, len, buf);
}

dxErrCode DxWrite(DX_HANDLE h, std::uint32_t addr, std::uint32_t len, std::uint32_t* buf) {
    dbg_wr_cnt.fetch_add(1, std::memory_order_relaxed);
    dbg_wr_size.fetch_add(len, std::memory_order_relaxed);
    return checked_transfer(h, true, addr, len, buf);
}

// Mode 0 leaves words as they are, 5 swaps memory and registers, and any other value swaps memory
// only. The mode is stored unchecked and is read again by each later transfer.
dxErrCode DxSetEndianSwap(DX_HANDLE h, int mode) {
    if (!h) return DX_ERR_BAD_PARAMETER;
    h->enSwap = mode;
    return DX_SUCCESS;
}

int DxGetEndianSwap(DX_HANDLE h) { return h ? h->enSwap : 0; }

dxErrCode DxDebugOutputFileSet(DX_HANDLE h, FILE* f) {
    if (!h) return DX_ERR_BAD_PARAMETER;
    h->debugOutput = f;
    return DX_SUCCESS;
}

dxErrCode DxDebugOutputEnable(DX_HANDLE h, int enable) {
    if (!h) return DX_ERR_BAD_PARAMETER;
    h->debugOutputEnable = enable;
    return DX_SUCCESS;
}

// Null pointers are skipped. The four values are loaded one by one, so they need not belong to the
// same moment while transfers run.
void DxSpy(std::uint32_t* rd_cnt, std::uint32_t* rd_size, std::uint32_t* wr_cnt, std::uint32_t* wr_size) {
    if (rd_cnt) *rd_cnt = dbg_rd_cnt.load();
    if (rd_size) *rd_size = dbg_rd_size.load();
    if (wr_cnt) *wr_cnt = dbg_wr_cnt.load();
    if (wr_size) *wr_size = dbg_wr_size.load();
}

int readPCIe(DX_HANDLE h, std::uint32_t space, std::uint32_t offset, std::uint32_t* val) {
    return int(WDC_ReadBAR32(h->hDev, space, offset, val));
}

int writePCIe(DX_HANDLE h, std::uint32_t space, std::uint32_t offset, const std::uint32_t* val) {
    return int(WDC_WriteBAR32(h->hDev, space, offset, *val));
}

int readDeviceBuf(DX_HANDLE h, std::uint32_t space, std::uint32_t addr, std::uint32_t len, std::uint32_t* words) {
    return int(WDC_ReadDeviceBuf(h->hDev, space, addr, len, words));
}

int writeDeviceBuf(DX_HANDLE h, std::uint32_t space, std::uint32_t addr, std::uint32_t len,
                   const std::uint32_t* words) {
    return int(WDC_WriteDeviceBuf(h->hDev, space, addr, len, words));
}

// These numbers are relative to the handle's dwAddrSpace, which callers add; D7readC and
// D7readMBuf use the same 1 and 0 directly.
int getBARs(DX_HANDLE, std::uint32_t* reg_bar, std::uint32_t* mem_bar) {
    if (reg_bar) *reg_bar = 1;
    if (mem_bar) *mem_bar = 0;
    return 0;
}

bool is_verbose(DX_HANDLE, int, std::uint32_t) { return false; }

// The mask keeps a word-aligned offset within 16 MiB, so 0xBE488004 becomes 0x488004 in the
// register BAR.
int D7readC(DX_HANDLE h, std::uint32_t addr, std::uint32_t* val) {
    return readPCIe(h, 1 + h->dwAddrSpace, addr & 0xFFFFFC, val);
}

int D7writeC(DX_HANDLE h, std::uint32_t addr, const std::uint32_t* val) {
    return writePCIe(h, 1 + h->dwAddrSpace, addr & 0xFFFFFC, val);
}

int D7readMBuf(DX_HANDLE h, std::uint32_t addr, std::uint32_t len, std::uint32_t* words) {
    return readDeviceBuf(h, 0 + h->dwAddrSpace, addr, len, words);
}

int D7writeMBuf(DX_HANDLE h, std::uint32_t addr, std::uint32_t len, const std::uint32_t* words) {
    return writeDeviceBuf(h, 0 + h->dwAddrSpace, addr, len, words);
}

int D7readPBuf(DX_HANDLE h, std::uint32_t addr, std::uint32_t len, std::uint32_t* words) {
    if (len > 256) return DX_ERR_BAD_PARAMETER;
    std::uint32_t m = addr & kAddrMask;
    // Addresses inside the register BAR are read one word at a time; all others go to the driver
    // as one block at the masked address. A register read stops at the first failing word, leaving
    // the earlier ones in the buffer.
    if (m >= kCnsBase && m < kCnsBase + h->RegisterBar_size) {
        if (len < 4) return -1;
        for (std::uint32_t i = 0; i < len / 4; ++i)
            if (int r = D7readC(h, m + 4 * i, words + i)) return r;
        return 0;
    }
    return D7readMBuf(h, m, len, words);
}

int D7writePBuf(DX_HANDLE h, std::uint32_t addr, std::uint32_t len, const std::uint32_t* words) {
    if (len > 256) return DX_ERR_BAD_PARAMETER;
    std::uint32_t m = addr & kAddrMask;
    if (m >= kCnsBase && m < kCnsBase + h->RegisterBar_size) {
        if (len < 4) return -1;
        for (std::uint32_t i = 0; i < len / 4; ++i)
            if (int r = D7writeC(h, m + 4 * i, words + i)) return r;
        return 0;
    }
    return D7writeMBuf(h, m, len, words);
}

int D7readP(DX_HANDLE h, std::uint32_t addr, std::uint32_t* val) {
    std::puts("Warning, D7readP will be no longer supported");
    if (!in_cns(addr & kAddrMask)) return -1;
    return D7readC(h, addr, val);
}

int D7writeP(DX_HANDLE h, std::uint32_t addr, const std::uint32_t* val) {
    std::puts("Warning, D7writeP will be no longer supported");
    if (!in_cns(addr & kAddrMask)) {
        std::puts(" D7writeP can only be used to access CnS");
        return -1;
    }
    return D7writeC(h, addr, val);
}

int dma_coherent(DX_HANDLE, std::uint32_t, std::uint32_t) { return 0; }

// Runs one transfer on a channel and waits for it to end. Each channel has four registers 16 bytes
// apart from the next: control, source, destination and status. Direction 1 moves chip to host, 0
// host to chip.
int setDMA(DX_HANDLE h, int channel, std::uint32_t bar, int direction, dx_dma_buffer_struct* buf,
           std::uint32_t chip_addr) {
    std::uint32_t space = bar + h->dwAddrSpace;
    std::uint32_t ctl_off = kDmaCtl + 16 * std::uint32_t(channel);
    std::uint32_t ctl = 0, status = 0;
    // A refused register request means the engine's state is unknown: the
    // first one ends the transfer, so that a stale buffer is never taken.
    auto rd = [&](std::uint32_t off, std::uint32_t* v) { return readPCIe(h, space, off, v); };
    auto wr = [&](std::uint32_t off, std::uint32_t v) { return writePCIe(h, space, off, &v); };
    if (int r = rd(ctl_off, &ctl)) return r;
    if (ctl & kDmaBusy) {
        std::fprintf(stderr, "ERROR: start ctl=%08x\n", ctl);
        return DX_ERR_READ_FAILED;
    }
    std::uint32_t pa = buf->physAddrLow;
    std::uint32_t src = direction == 1 ? chip_addr : pa;
    std::uint32_t dst = direction == 1 ? pa : chip_addr;
    if (int r = wr(ctl_off + 4, src)) return r;
    if (int r = wr(ctl_off + 8, dst)) return r;
    // Written last, because this word starts the engine with the addresses set just before.
    // Reading 0x20000 bytes from the chip gives 0x03020000, writing them gives 0x02020000. The sum
    // acts as a bitwise OR only while the size stays below 24 bits.
    if (int r = wr(ctl_off, buf->size + kDmaBusy + (std::uint32_t(direction) << 24))) return r;
    // One count serves both wait loops, so a slow control phase leaves fewer polls for the status
    // phase. The wait is given up once more than 5000 reads have been made and the bit is still
    // set.
    int reads = 0;
    if (int r = rd(ctl_off, &ctl)) return r;
    ++reads;
    while (ctl & kDmaBusy) {
        if (reads > kDmaPolls) {
            rd(ctl_off + 12, &status);
            std::fprintf(stderr, "ERROR: DMA never finished ctl=%08x status=%08x\n", ctl, status);
            return DX_ERR_READ_FAILED;
        }
        DxUtilSleep(1);
        if (int r = rd(ctl_off, &ctl)) return r;
        ++reads;
    }
    if (int r = rd(ctl_off + 12, &status)) return r;
    ++reads;
    while (status & kDmaStatusBusy) {
        if (reads > kDmaPolls) {
            rd(ctl_off, &ctl);
            std::fprintf(stderr, "ERROR: DMA never finished ctl=%08x status=%08x\n", ctl, status);
            return DX_ERR_READ_FAILED;
        }
        DxUtilSleep(1);
        if (int r = rd(ctl_off + 12, &status)) return r;
        ++reads;
    }
    return 0;
}

int writeDMA(DX_HANDLE h, dx_dma_buffer_struct* buf, std::uint32_t bar, int direction,
             std::uint32_t chip_addr, std::uint32_t* data, int swap) {
    // The engine copies raw bytes: chip memory holds words little-endian, or
    // big-endian (the host's byte strings) when swapping.
    auto* bytes = static_cast<std::uint8_t*>(buf->userAddr);
    std::uint32_t nw = buf->size / 4;
    // With swapping, 0x12345678 is stored as bytes 12 34 56 78, otherwise as 78 56 34 12. Load and
    // store use the same order, so a write followed by a read in the same mode gives the same
    // words back.
    auto order = swap ? r582::WordOrder::big : r582::WordOrder::little;
    if (direction == 0) {
        for (std::uint32_t i = 0; i < nw; ++i) r582::store_u32(bytes + 4 * i, order, data[i]);
        // The words must be in the buffer before this sync, and the sync must come before the
        // engine starts, so that the device sees the new data.
        if (DxDMABufSyncBeforeXferP(buf) != DX_SUCCESS) {
            std::fputs("ERROR: could not sync CPU\n", stderr);
            return DX_ERR_SYNC_FAILED;
        }
    }
    if (int r = setDMA(h, 0, bar, direction, buf, chip_addr)) {
        std::fputs("ERROR: could not set DMA\n", stderr);
        return r;
    }
    if (direction == 1) {
        // The sync has to come before the words are loaded, or the CPU could read contents from
        // before the transfer. On any error the caller's buffer is left untouched for this chunk.
        if (DxDMABufSyncAfterXferP(buf) != DX_SUCCESS) {
            std::fputs("ERROR: could not sync IO\n", stderr);
            return DX_ERR_SYNC_FAILED;
        }
        for (std::uint32_t i = 0; i < nw; ++i) data[i] = r582::load_u32(bytes + 4 * i, order);
    }
    return 0;
}
