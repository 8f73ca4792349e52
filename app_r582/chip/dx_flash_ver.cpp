/*
 * Finds the version of a chip's boot image by trying sources in turn, and can check it against a
 * product ini. d7spi_ver_get asks the running boot code's record first and turns to the flash on
 * any failure; there d7flash_ver_get chooses between the upgrade layout and the comparison by CRC.
 * In the upgrade layout a header is picked, then an image by that header, then the image's own
 * record is read. Flash is reached either through the DxRead window, as integers, or through
 * d7_ver_flash, as bytes that be_word decodes. No state is kept between calls, and *version is
 * written only on success.
 */
#include "app_r582/chip/dx_flash_ver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app_r582/chip/dx_loader.h"
#include "app_r582/chip/dx_memory.h"
#include "app_r582/chip/dx_spi_flash.h"
#include "protocol/r582_wire.h"

// Parallel to bin_crc_list: the index of the matching CRC selects the version here, so a new image
// needs the same position in both lists.
const std::uint32_t bin_ver_list[D7_KNOWN_IMAGES] = {0x00010000, 0x00010001, 0x00010002,
                                                     0x00010003, 0x00010004, 0x00010005};
// Too few values would still compile and leave zero CRCs at the end, so the setting must list
// exactly D7_KNOWN_IMAGES of them.
const std::uint32_t bin_crc_list[D7_KNOWN_IMAGES] = {R582_BOOT_IMAGE_CRCS};

namespace {

// k counts words, not bytes: word 10 is bytes 40 to 43, and a 48-byte header ends with word 11.
std::uint32_t be_word(const std::uint8_t* b, int k) { return r582::load_u32(b + 4 * k, r582::WordOrder::big); }

// A record's CRC word must be the CRC-32 of its bytes taken with that word 0.
bool record_crc_holds(const std::uint32_t w[3]) {
    std::uint8_t b[D7_VER_RECORD_BYTES];
    // Rebuilding the bytes from integers makes the result independent of the host's byte order and
    // of how the words were read.
    r582::store_u32(b, r582::WordOrder::big, w[0]);
    r582::store_u32(b + 4, r582::WordOrder::big, w[1]);
    r582::store_u32(b + 8, r582::WordOrder::big, 0);
    return CRC32(b, sizeof b) == w[2];
}

// Erased flash (0xFFFFFFFF) and zeroed words both fail this test.
bool valid_marker(std::uint32_t m) { return m == D7_VALID_A || m == D7_VALID_B; }

// 0 stands for "no header", so a header with good magic words but version 0 also counts as absent.
std::uint32_t header_version(const std::uint8_t* h) {
    return be_word(h, 8) == D7_AUTH_MAGIC0 && be_word(h, 9) == D7_AUTH_MAGIC1 ? be_word(h, 10) : 0;
}

}  // namespace

// Starts from all ones and inverts at the end; the text "123456789" gives 0xCBF43926, and length 0
// gives 0 without touching bytes.
std::uint32_t CRC32(const std::uint8_t* bytes, std::uint32_t length) {
    std::uint32_t c = 0xFFFFFFFF;
    for (std::uint32_t i = 0; i < length; ++i) c = crc32_table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

dxErrCode d7_ver_flash(DX_HANDLE h, std::uint8_t* buf, std::uint32_t offset, std::uint32_t length, int read) {
    std::uint32_t reg = 0, mem = 0;
    if (int r = getBARs(h, &reg, &mem)) return dxErrCode(r);
    // Repeated on each call, so callers need no setup of their own before a read.
    if (dxErrCode r = conf_flash(h, mem, reg, 0)) return r;
    return read ? read_flashIO(h, mem, reg, 0, offset, buf, length) : DX_SUCCESS;
}

dxErrCode d7mem_ver_get(DX_HANDLE h, std::uint32_t* version) {
    std::uint32_t w[3] = {};
    if (dxErrCode r = DxRead(h, D7_MEM_VER_ADDR, sizeof w, w)) return r;
    if (w[0] != D7_VER_MAGIC || !record_crc_holds(w)) return DX_ERR_MAX;
    *version = w[1];
    return DX_SUCCESS;
}

dxErrCode d7flash_ver_cmp(DX_HANDLE h, std::uint32_t* version) {
    std::vector<std::uint32_t> w(D7_FLASH_CRC_BYTES / 4);
    if (dxErrCode r = DxRead(h, D7_FLASH_WINDOW, D7_FLASH_CRC_BYTES, w.data())) return r;
    std::vector<std::uint8_t> b(D7_FLASH_CRC_BYTES);
    // DxRead delivers integers while the known CRCs cover flash bytes, so 0x12345678 has to go
    // back to 12 34 56 78 before the CRC is taken.
    for (std::size_t k = 0; k < w.size(); ++k) r582::store_u32(&b[4 * k], r582::WordOrder::big, w[k]);
    const std::uint32_t crc = CRC32(b.data(), D7_FLASH_CRC_BYTES);
    for (int i = 0; i < D7_KNOWN_IMAGES; ++i)
        if (bin_crc_list[i] == crc) {
            *version = bin_ver_list[i];
            return DX_SUCCESS;
        }
    return DX_ERR_MAX;
}

// *header points into the caller's a or b, so both buffers must outlive its use.
dxErrCode auth_sector_select(DX_HANDLE h, std::uint8_t* a, std::uint8_t* b, const std::uint8_t** header) {
    *header = nullptr;
    if (dxErrCode r = d7_ver_flash(h, a, D7_AUTH_A, D7_AUTH_BYTES, 1)) return r;
    if (dxErrCode r = d7_ver_flash(h, b, D7_AUTH_B, D7_AUTH_BYTES, 1)) return r;
    const std::uint32_t va = header_version(a), vb = header_version(b);
    std::printf("auth_sector_select:0x%x 0x%x\n", be_word(a, 8), be_word(a, 9));
    // Having no header is not an error: the caller then stays with the base image.
    if (va == 0 && vb == 0) return DX_SUCCESS;
    *header = va > vb ? a : b;
    return DX_SUCCESS;
}

// The bar starts at the base record's version word. With base 0x10002 and both images marked
// valid, 0x10004 in word 0 selects image 1 and raises the bar, so 0x10003 in word 2 then loses.
// Equal versions keep the earlier choice.
dxErrCode image_select(DX_HANDLE h, const std::uint8_t* header, int* selection) {
    std::uint32_t base = 0;
    if (dxErrCode r = DxRead(h, D7_FLASH_LAYOUT + 4, 4, &base)) return r;
    int sel = 0;
    std::uint32_t bar = base;
    if (valid_marker(be_word(header, 1)) && be_word(header, 0) > bar) {
        sel = 1;
        bar = be_word(header, 0);
    }
    if (valid_marker(be_word(header, 3)) && be_word(header, 2) > bar) sel = 2;
    *selection = sel;
    return DX_SUCCESS;
}

dxErrCode d7flash_upgrade_ver_get(DX_HANDLE h, std::uint32_t* version) {
    std::uint8_t a[D7_AUTH_BYTES] = {}, b[D7_AUTH_BYTES] = {};
    const std::uint8_t* header = nullptr;
    if (dxErrCode r = auth_sector_select(h, a, b, &header)) return r;
    int sel = 0;
    if (header)
        if (dxErrCode r = image_select(h, header, &sel)) return r;
    std::uint8_t rec[D7_VER_RECORD_BYTES] = {};
    // Image 1 has its record at 0x10000 and image 2 at 0x20000, both at the start of their 64 KiB
    // block; only the base record sits at 0x800.
    const std::uint32_t at = sel == 0 ? D7_BASE_RECORD : std::uint32_t(sel) << 16;
    if (dxErrCode r = d7_ver_flash(h, rec, at, sizeof rec, 1)) return r;
    const std::uint32_t w[3] = {be_word(rec, 0), be_word(rec, 1), be_word(rec, 2)};
    std::printf("d7flash_upgrade_ver_get:0x%x 0x%x 0x%x\n", w[0], w[1], w[2]);
    if (!record_crc_holds(w)) return DX_ERR_MAX;
    *version = w[1];
    return DX_SUCCESS;
}

dxErrCode d7flash_ver_get(DX_HANDLE h, std::uint32_t* version) {
    std::uint32_t w[3] = {};
    if (DxRead(h, D7_FLASH_LAYOUT, sizeof w, w) != DX_SUCCESS) return DX_ERR_MAX;
    return w[0] == D7_VER_MAGIC ? d7flash_upgrade_ver_get(h, version) : d7flash_ver_cmp(h, version);
}

dxErrCode d7spi_ver_get(DX_HANDLE h, std::uint32_t* version) {
    // The functions below write through version without a check of their own.
    if (!version) return DX_ERR_BAD_PARAMETER;
    if (d7mem_ver_get(h, version) == DX_SUCCESS) return DX_SUCCESS;
    return d7flash_ver_get(h, version);
}

dxErrCode DxValidateSPIFlashVer(DX_HANDLE h, const char* ini_path) {
    product_ini_row rows[DX_PRODUCT_INI_ROWS];
    int n = 0;
    if (dxErrCode r = DxReadProductIniRows(ini_path, rows, &n)) return r;
    for (int i = 0; i < n; ++i) {
        if (std::strcmp(rows[i].key, "SPIFlashVer") != 0) continue;
        // 64 bits, then cut, as the product ini's other hexadecimal values.
        const std::uint32_t want = std::uint32_t(std::strtoull(rows[i].value, nullptr, 16));
        std::uint32_t have = 0;
        if (d7spi_ver_get(h, &have) != DX_SUCCESS) {
            std::fprintf(stderr, "SPI flash version validation failed! Can not read out SPI flash version\n");
            return DX_ERR_BAD_PARAMETER;
        }
        if (have != want) {
            std::fprintf(stderr,
                         "SPI flash version validation failed! Version in SPI flash is 0x%x, Version should use 0x%x\n",
                         have, want);
            return DX_ERR_BAD_PARAMETER;
        }
        std::printf("SPI flash version is 0x%x\n", have);
        return DX_SUCCESS;
    }
    return DX_SUCCESS;
}
