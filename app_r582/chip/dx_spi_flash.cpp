#include "app_r582/chip/dx_spi_flash.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "app_r582/chip/dx_memory.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"

namespace {

using namespace d7spi;

// Control words (chip select in bits 4-5, DMA byte count from bit 16).
constexpr std::uint32_t kCtlRelease = 0x0001;    // no bits: ends a held sequence
constexpr std::uint32_t kCtlReadWord = 0x2041;   // 32 bits, chip select held
constexpr std::uint32_t kCtlStatus = 0x1002;     // 16 bits
constexpr std::uint32_t kCtlCommand = 0x0802;    // 8 bits
constexpr std::uint32_t kCtlCmdAddr = 0x2002;    // 32 bits; with a count: DMA from chip memory
constexpr std::uint32_t kCtlProgram = 0x4002;    // 64 bits: command, address, data word
constexpr std::uint32_t kCtlDmaRead = 0x2001;    // 32 bits and a count: DMA into chip memory
constexpr std::uint32_t kAllStatus = 0xFFFFFFFF;
constexpr std::uint32_t kReadyBits = SPI_FLASH_WIP | SPI_FLASH_WEL;
constexpr std::int64_t kPollPauseNs = 20000;
constexpr int kMinPolls = 256;

std::uint32_t up4(std::uint32_t n) { return (n + 3) & ~3u; }

// One controller as a caller sees it; the first failing register access
// sticks and ends the operation with its status.
struct Spi {
    DX_HANDLE h;
    DWORD space;
    std::uint32_t base;
    std::uint32_t cs;
    int err = 0;

    void wr(std::uint32_t off, std::uint32_t v) {
        if (err) return;
        if (int r = writePCIe(h, space, base + off, &v)) err = r;
    }
    std::uint32_t rd(std::uint32_t off) {
        std::uint32_t v = 0;
        if (err) return 0;
        if (int r = readPCIe(h, space, base + off, &v)) err = r;
        return v;
    }
    void control(std::uint32_t v) { wr(kControl, v + (cs << 4)); }
    dxErrCode failed() const { return dxErrCode(err); }

    // Polls until done; gives up once the time has passed and a number of
    // polls have failed, so a thread that was not scheduled for a while
    // does not take its own delay for the controller's.
    dxErrCode wait_done() {
        const std::int64_t deadline = r582::plat::now_ns() + std::int64_t(D7_SPI_DONE_TIMEOUT_MS) * 1000000;
        for (int polls = 1;; ++polls) {
            std::uint32_t v = rd(kStatus);
            if (err) return failed();
            if (v & 1) return DX_SUCCESS;
            if (polls >= kMinPolls && r582::plat::now_ns() > deadline) return DX_ERR_TIMEOUT;
        }
    }
    dxErrCode status(std::uint32_t* s) {
        wr(kStatus, 1);
        wr(kTransmit, SPI_FLASH_RDSR << 24);
        control(kCtlStatus);
        if (dxErrCode r = wait_done()) return r;
        *s = rd(kReceive);
        return failed();
    }
    // The same for the flash's status; after the first polls it pauses
    // between them.
    dxErrCode wait_ready(std::uint32_t mask, int timeout_ms) {
        const std::int64_t deadline = r582::plat::now_ns() + std::int64_t(timeout_ms) * 1000000;
        for (int polls = 1;; ++polls) {
            std::uint32_t s = 0;
            if (dxErrCode r = status(&s)) return r;
            if ((s & mask) == 0) return DX_SUCCESS;
            if (polls >= kMinPolls && r582::plat::now_ns() > deadline) return DX_ERR_TIMEOUT;
            if (polls >= kMinPolls) r582::plat::sleep_ns(kPollPauseNs);
        }
    }
    dxErrCode command(std::uint32_t c) {
        wr(kStatus, 1);
        wr(kTransmit, c << 24);
        control(kCtlCommand);
        return wait_done();
    }
    dxErrCode command3(std::uint32_t c, std::uint32_t addr) {
        wr(kStatus, 1);
        wr(kTransmit, (c << 24) + (addr & 0xFFFFFF));
        control(kCtlCmdAddr);
        return wait_done();
    }

    // Word-by-word read of len bytes. Paced as the controller's callers
    // have always read (done cleared once, a pause per word), or with done
    // cleared before every word, for the sector copies of the writes.
    dxErrCode read_words(std::uint32_t offset, std::uint8_t* dst, std::uint32_t len, bool paced) {
        wr(kStatus, 1);
        control(kCtlRelease);
        wr(kTransmit, (SPI_FLASH_READ << 24) + (offset & 0xFFFFFF));
        wr(kDmaAddr, 0);
        control(kCtlReadWord);
        dxErrCode r = wait_done();
        for (std::uint32_t k = 0; r == DX_SUCCESS && k < len; k += 4) {
            if (!paced) wr(kStatus, 1);
            control(kCtlReadWord);
            if ((r = wait_done()) != DX_SUCCESS) break;
            if (paced) r582::plat::sleep_ms(2);
            const std::uint32_t w = rd(kReceive);
            for (std::uint32_t i = 0; i < 4 && k + i < len; ++i) dst[k + i] = std::uint8_t(w >> (8 * i));
            r = failed();
        }
        control(kCtlRelease);
        return r ? r : failed();
    }

    dxErrCode erase_sector(std::uint32_t addr, std::uint32_t mask) {
        if (dxErrCode r = command(SPI_FLASH_WREN)) return r;
        if (dxErrCode r = command3(SPI_FLASH_SE, addr)) return r;
        return wait_ready(mask, D7_FLASH_ERASE_TIMEOUT_MS);
    }
    // One data word (flash byte a in bits 0-7), programmed twice, as the
    // controller's callers always have.
    dxErrCode program_word(std::uint32_t a, std::uint32_t word, std::uint32_t mask) {
        for (int twice = 0; twice < 2; ++twice) {
            if (dxErrCode r = command(SPI_FLASH_WREN)) return r;
            wr(kStatus, 1);
            wr(kTransmit, (SPI_FLASH_PP << 24) + (a & 0xFFFFFF));
            wr(kData, word);
            wr(kDmaAddr, 0);
            control(kCtlProgram);
            if (dxErrCode r = wait_done()) return r;
            if (dxErrCode r = wait_ready(mask, D7_FLASH_PROGRAM_TIMEOUT_MS)) return r;
        }
        return DX_SUCCESS;
    }
    // DMA of `n` bytes between flash offset and chip memory.
    dxErrCode dma(std::uint32_t ctl, std::uint32_t cmd, std::uint32_t offset, std::uint32_t chip_addr, std::uint32_t n) {
        wr(kStatus, 1);
        wr(kTransmit, (cmd << 24) + (offset & 0xFFFFFF));
        wr(kDmaAddr, chip_addr & 0xFFFFFF);
        control((n << 16) + ctl);
        return wait_done();
    }

    // Rewrites the sectors that [offset, offset + len) touches: the bytes
    // outside the range are read first and programmed back after the
    // erase. With `data` the range is programmed word by word with them;
    // without, `program_range(lo, hi)` writes each sector's part of it.
    template <class Range>
    dxErrCode rewrite(std::uint32_t offset, std::uint32_t len, std::uint32_t mask, const std::uint8_t* data,
                      Range program_range) {
        std::vector<std::uint8_t> img(D7_FLASH_SECTOR);
        const std::uint32_t end = offset + len, first = offset & ~(D7_FLASH_SECTOR - 1);
        for (std::uint32_t s = first; s < end; s += D7_FLASH_SECTOR) {
            const std::uint32_t lo = std::max(offset, s), hi = std::min(end, s + D7_FLASH_SECTOR);
            std::fill(img.begin(), img.end(), 0xFF);
            const std::uint32_t head = up4(lo - s), tail = (hi - s) & ~3u;
            if (head > 0)
                if (dxErrCode r = read_words(s, img.data(), head, false)) return r;
            if (tail < D7_FLASH_SECTOR)
                if (dxErrCode r = read_words(s + tail, img.data() + tail, D7_FLASH_SECTOR - tail, false)) return r;
            // Inside the range: the new bytes, or 0xFF, which a program leaves alone.
            for (std::uint32_t a = lo; a < hi; ++a) img[a - s] = data ? data[a - offset] : 0xFF;
            if (dxErrCode r = erase_sector(s == first ? offset : s, mask)) return r;
            for (std::uint32_t w = 0; w < D7_FLASH_SECTOR; w += 4) {
                const std::uint32_t word = std::uint32_t(img[w]) | std::uint32_t(img[w + 1]) << 8 |
                                           std::uint32_t(img[w + 2]) << 16 | std::uint32_t(img[w + 3]) << 24;
                const bool written = data && s + w + 4 > lo && s + w < hi;
                if (word == 0xFFFFFFFF && !written) continue;
                if (dxErrCode r = program_word(s + w, word, mask)) return r;
            }
            if (!data)
                if (dxErrCode r = program_range(lo, hi)) return r;
        }
        return DX_SUCCESS;
    }
};

// Bits 4-5 of a control word carry the chip select: a fifth one would
// spill into the transfer's own bits.
constexpr std::uint32_t kChipSelects = 4;

dxErrCode open_spi(DX_HANDLE h, std::uint32_t mem, std::uint32_t reg, std::uint32_t cs, std::uint64_t end,
                   Spi* out) {
    if (!h || !h->hDev || cs >= kChipSelects) return DX_ERR_BAD_PARAMETER;
    const DWORD n = h->hDev->dwNumAddrSpaces;
    if (mem + h->dwAddrSpace >= n || reg + h->dwAddrSpace >= n) return DX_ERR_BAD_PARAMETER;
    if (end > D7_FLASH_SIZE) return DX_ERR_ARRAY_TOO_SMALL;
    *out = Spi{h, reg + h->dwAddrSpace, D7_SPI_BASE, cs};
    return DX_SUCCESS;
}

dxErrCode reg_spi(DX_HANDLE h, std::uint32_t reg, std::uint32_t cs, std::uint32_t base, Spi* out) {
    if (!h || cs >= kChipSelects) return DX_ERR_BAD_PARAMETER;
    *out = Spi{h, reg + h->dwAddrSpace, base, cs};
    return DX_SUCCESS;
}

// The flash is read before the file is opened for writing: a dump that is
// refused or fails leaves the file that was there.
dxErrCode dump_flash(DX_HANDLE h, const char* path, const std::string& host, std::uint32_t mem, std::uint32_t reg,
                     std::uint32_t offset, std::uint32_t length) {
    Spi s;
    if (dxErrCode r = open_spi(h, mem, reg, 0, std::uint64_t(offset) + length, &s)) return r;
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[std::max<std::uint32_t>(length, 1)]);
    if (!buf) return DX_ERR_MEMORY_ALLOCATION_FAILED;
    if (dxErrCode r = conf_flash(h, mem, reg, 0)) return r;
    if (dxErrCode r = read_flashIO(h, mem, reg, 0, offset, buf.get(), length)) return r;
    std::FILE* f = std::fopen(host.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "Unable to open file: \"%s\"\n", path);
        return DX_ERR_BAD_PARAMETER;
    }
    const bool written = std::fwrite(buf.get(), 1, length, f) == length;
    if (std::fclose(f) == 0 && written) return DX_SUCCESS;
    // A file cut short would pass for a flash image.
    std::remove(host.c_str());
    return DX_ERR_WRITE_FAILED;
}

}  // namespace

dxErrCode conf_flash(DX_HANDLE h, std::uint32_t mem, std::uint32_t reg, std::uint32_t cs) {
    // Four chip selects, one byte each of the select register.
    Spi s;
    if (dxErrCode r = open_spi(h, mem, reg, cs, 0, &s)) return r;
    s.wr(kClock + 8 * cs, 20);
    s.wr(kTiming + 8 * cs, 0x0A0A0A00);
    std::uint32_t sel = s.rd(kCsConfig);
    sel = (sel & ~(0xFFu << (8 * cs))) | 3u << (8 * cs);
    s.wr(kCsConfig, sel);
    return s.failed();
}

dxErrCode rdsr_flash(DX_HANDLE h, std::uint32_t reg, std::uint32_t cs, std::uint32_t base, std::uint32_t* status) {
    Spi s;
    if (!status) return DX_ERR_BAD_PARAMETER;
    if (dxErrCode r = reg_spi(h, reg, cs, base, &s)) return r;
    return s.status(status);
}

dxErrCode wr_cmd_flash(DX_HANDLE h, std::uint32_t reg, std::uint32_t cs, std::uint32_t base, std::uint32_t cmd) {
    Spi s;
    if (dxErrCode r = reg_spi(h, reg, cs, base, &s)) return r;
    return s.command(cmd);
}

dxErrCode wr_cmd_flash3(DX_HANDLE h, std::uint32_t reg, std::uint32_t cs, std::uint32_t base, std::uint32_t cmd,
                        std::uint32_t addr) {
    Spi s;
    if (dxErrCode r = reg_spi(h, reg, cs, base, &s)) return r;
    return s.command3(cmd, addr);
}

dxErrCode read_flashIO(DX_HANDLE h, std::uint32_t mem, std::uint32_t reg, std::uint32_t cs, std::uint32_t offset,
                       std::uint8_t* buf, std::uint32_t length) {
    Spi s;
    if (dxErrCode r = open_spi(h, mem, reg, cs, std::uint64_t(offset) + up4(length), &s)) return r;
    if (!buf && length) return DX_ERR_BAD_PARAMETER;
    return s.read_words(offset, buf, length, true);
}

dxErrCode write_flashIO(DX_HANDLE h, std::uint32_t mem, std::uint32_t reg, std::uint32_t cs, std::uint32_t offset,
                        const std::uint8_t* buf, std::uint32_t length) {
    Spi s;
    if (dxErrCode r = open_spi(h, mem, reg, cs, std::uint64_t(offset) + up4(length), &s)) return r;
    if (!buf && length) return DX_ERR_BAD_PARAMETER;
    s.wr(kStatus, 1);
    dxErrCode r = s.rewrite(offset, length, kReadyBits, buf, [](std::uint32_t, std::uint32_t) { return DX_SUCCESS; });
    dxErrCode off = s.command(SPI_FLASH_WRDI);
    return r ? r : off;
}

dxErrCode read_flashDMA(DX_HANDLE h, std::uint32_t mem, std::uint32_t reg, std::uint32_t cs, std::uint32_t offset,
                        std::uint32_t chip_addr, std::uint32_t length) {
    Spi s;
    if (dxErrCode r = open_spi(h, mem, reg, cs, std::uint64_t(offset) + length, &s)) return r;
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t piece = std::min(length - done, D7_FLASH_PAGE);
        if (dxErrCode r = s.dma(kCtlDmaRead, SPI_FLASH_READ, offset + done, chip_addr + done, piece)) return r;
        done += piece;
    }
    return DX_SUCCESS;
}

dxErrCode write_flashDMA(DX_HANDLE h, std::uint32_t mem, std::uint32_t reg, std::uint32_t cs, std::uint32_t offset,
                         std::uint32_t chip_addr, std::uint32_t length) {
    Spi s;
    if (dxErrCode r = open_spi(h, mem, reg, cs, std::uint64_t(offset) + length, &s)) return r;
    // Pieces end at page boundaries: a page program wraps within its page.
    auto pieces = [&](std::uint32_t lo, std::uint32_t hi) {
        for (std::uint32_t o = lo; o < hi;) {
            const std::uint32_t piece = std::min(hi - o, D7_FLASH_PAGE - o % D7_FLASH_PAGE);
            if (dxErrCode r = s.command(SPI_FLASH_WREN)) return r;
            if (dxErrCode r = s.dma(kCtlCmdAddr, SPI_FLASH_PP, o, chip_addr + (o - offset), piece)) return r;
            if (dxErrCode r = s.wait_ready(kAllStatus, D7_FLASH_PROGRAM_TIMEOUT_MS)) return r;
            o += piece;
        }
        return DX_SUCCESS;
    };
    return s.rewrite(offset, length, kAllStatus, nullptr, pieces);
}

dxErrCode D7flash(DX_HANDLE h, const char* path, std::uint32_t offset, std::uint32_t length, int direction) {
    std::uint32_t reg = 0, mem = 0;
    getBARs(h, &reg, &mem);
    if (!path) return DX_ERR_BAD_PARAMETER;
    const std::string host = r582::plat::host_path(path);
    if (direction) return dump_flash(h, path, host, mem, reg, offset, length);
    std::FILE* f = std::fopen(host.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "Unable to open file: \"%s\"\n", path);
        return DX_ERR_BAD_PARAMETER;
    }
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    std::rewind(f);
    if (size < 0 || std::uint64_t(offset) + std::uint64_t(size) > D7_FLASH_SIZE) {
        std::fclose(f);
        return size < 0 ? DX_ERR_READ_FAILED : DX_ERR_ARRAY_TOO_SMALL;  // before allocating what no flash holds
    }
    length = std::uint32_t(size);
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[std::max<std::uint32_t>(length, 1)]);
    dxErrCode r = buf ? conf_flash(h, mem, reg, 0) : DX_ERR_MEMORY_ALLOCATION_FAILED;
    if (r == DX_SUCCESS) r = std::fread(buf.get(), 1, length, f) == length ? DX_SUCCESS : DX_ERR_READ_FAILED;
    std::fclose(f);
    if (r == DX_SUCCESS) r = write_flashIO(h, mem, reg, 0, offset, buf.get(), length);
    return r;
}
