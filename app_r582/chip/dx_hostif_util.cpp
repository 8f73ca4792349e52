/*
 * Copies a file into chip memory and reports two small pieces of chip state, all through the chip
 * handle held in an open host interface. A download goes chunk by chunk from the file into a byte
 * buffer, is turned into words by write_bytes and then written at a rising address. It changes the
 * chip handle's endian swap setting for its duration and puts the old value back before returning.
 * The version and diagnostic calls each make one read and keep no state.
 */
#include "app_r582/chip/dx_hostif_util.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "app_r582/chip/dx_flash_ver.h"
#include "app_r582/chip/dx_memory.h"
#include "platform/common/fileroot.h"
#include "protocol/r582_wire.h"

namespace {

// Writes n file bytes at addr, as byte strings go to the chip: the words
// as the card holds them, swapped on the way. A last partial word is read
// from the chip first, so the bytes behind the range keep their values.
int write_bytes(DX_HANDLE dx, std::uint32_t addr, const std::uint8_t* bytes, std::uint32_t n,
                std::uint32_t* words) {
    // With n = 10, whole is 8 and rest is 2: two words come straight from the file, and the third
    // mixes two file bytes with two read from the chip. The words buffer must therefore hold n
    // rounded up to a multiple of four.
    const std::uint32_t whole = n & ~3u, rest = n - whole;
    for (std::uint32_t k = 0; k < whole; k += 4) words[k / 4] = r582::load_u32(bytes + k, r582::WordOrder::big);
    if (rest) {
        std::uint32_t last = 0;
        if (dxErrCode r = DxRead(dx, addr + whole, 4, &last)) return r;
        std::uint8_t b[4];
        // The word is unpacked in the same big-endian order used for file data, so b[0] is the
        // byte at the lowest address and the file bytes replace the front of the word.
        r582::store_u32(b, r582::WordOrder::big, last);
        std::copy(bytes + whole, bytes + n, b);
        words[whole / 4] = r582::load_u32(b, r582::WordOrder::big);
    }
    const dxErrCode r = DxWrite(dx, addr, whole + (rest ? 4 : 0), words);
    if (r != DX_SUCCESS) std::fprintf(stderr, "ERROR: PCI write from file failed\n");
    return r;
}

}  // namespace

int DxHostIFDownloadFile(DX_HOSTIF_HANDLE host, std::uint32_t startAddress, std::uint32_t endAddress,
                         const char* fileName) {
    if (!host || !host->dx) return DX_ERR_BAD_PARAMETER;
    DX_HANDLE dx = host->dx;
    // Remembered before it is changed. The early returns come before the switch to 1, so they have
    // nothing to restore.
    const int swap = DxGetEndianSwap(dx);
    if (!fileName) return DX_ERR_BAD_PARAMETER;
    std::FILE* f = std::fopen(r582::plat::host_path(fileName).c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "Unable to open file: \"%s\"\n", fileName);
        return DX_ERR_BAD_PARAMETER;
    }
    DxSetEndianSwap(dx, 1);
    // A failed allocation gives a null pointer here, not an exception, so control still reaches
    // the fclose and the swap restore at the end.
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[DX_DOWNLOAD_CHUNK]);
    std::unique_ptr<std::uint32_t[]> words(new (std::nothrow) std::uint32_t[DX_DOWNLOAD_CHUNK / 4]);
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    std::rewind(f);

    int result = 0;
    long long length = 0;
    if (!bytes || !words) {
        result = DX_ERR_MEMORY_ALLOCATION_FAILED;
    } else if (size < 0) {
        result = DX_ERR_READ_FAILED;
    } else if (endAddress == 0) {
        if (size % 4)
            std::fprintf(stderr, "WARNING: Adjust file size (%d) because it is not a multiple of the access size (32)\n",
                         int(size));
        // A file of 10 bytes gives a length of 8; the last two bytes are dropped after the
        // warning.
        length = size & ~3L;
    } else if (endAddress < startAddress) {
        std::fprintf(stderr, "ERROR: end address is smaller than start address");
        result = DX_ERR_BAD_PARAMETER;
    } else {
        // endAddress is exclusive: 0x100 to 0x10A covers 10 bytes.
        length = (long long)(endAddress - startAddress);
    }
    // Equal addresses, or a file of under four bytes with endAddress 0, end here with -1.
    if (result == 0 && length <= 0) result = -1;
    if (result == 0) {
        std::uint32_t addr = startAddress;
        int last = -1;
        for (long long left = length; left > 0;) {
            // The chunk size is a multiple of four, so only the final chunk can hold a partial
            // word. A range of 120000 bytes goes out as 51200, 51200 and 17600.
            const std::uint32_t want = std::uint32_t(std::min<long long>(left, DX_DOWNLOAD_CHUNK));
            std::uint32_t got = std::uint32_t(std::fread(bytes.get(), 1, want, f));
            const bool short_file = got < want;
            if (short_file) {
                std::fprintf(stderr, "WARNING: File is shorter than range specified\n");
                // When the file ends early the tail is cut to whole words: 1003 bytes read become
                // 1000 written, and the loop stops. If nothing is left, the result is 0 when an
                // earlier chunk was written and -1 when none was.
                got &= ~3u;
                // Nothing (or less than a word) left: the last write decides.
                if (got == 0) {
                    result = last;
                    break;
                }
            }
            last = result = write_bytes(dx, addr, bytes.get(), got, words.get());
            if (result != 0 || short_file) break;
            addr += got;
            left -= got;
        }
    }
    std::fclose(f);
    DxSetEndianSwap(dx, swap);
    return result;
}

dxErrCode DxHostIFSpiVerGet(DX_HOSTIF_HANDLE host, std::uint32_t* version) {
    if (!host) return DX_ERR_BAD_PARAMETER;
    return d7spi_ver_get(host->dx, version);
}

// Success means only that the structure could be read; the printed status is not judged. Any read
// error is reported as DX_ERR_READ_FAILED, whatever its original code.
dxErrCode DxHostIFDiagStatusCheck(DX_HOSTIF_HANDLE host) {
    cw_diag_st s;
    if (DxHostIFDiagGet(host, 0, &s) != DX_SUCCESS) {
        std::fprintf(stderr, "ERROR: get the diag structure fail..\n");
        return DX_ERR_READ_FAILED;
    }
    std::fprintf(stderr, "<status>ID=%x,status=%x,resp=%x\n", s.sts(cw_dig::s_u32DiagID), s.sts(cw_dig::s_u32Status),
                 s.sts(cw_dig::s_u32response));
    return DX_SUCCESS;
}
