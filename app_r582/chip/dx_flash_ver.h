// Which boot-image version a chip carries: from the record the running
// boot code leaves in the chip, else from the boot flash (a version record
// in the upgrade layout, or the CRC-32 of the first 8192 bytes compared
// with the known images).
//
// Records are 32-bit words; in the flash they lie most significant byte
// first, and their CRC-32 is taken over the bytes in that order.
#pragma once

#include <array>
#include <cstdint>

#include "app_r582/chip/dx_device.h"
#include "app_r582/chip/dx_util.h"

inline constexpr std::uint32_t D7_VER_MAGIC = 0x4D474E4D;    // word 0 of a version record
inline constexpr std::uint32_t D7_AUTH_MAGIC0 = 0x4D41474E;  // words 8 and 9 of an
inline constexpr std::uint32_t D7_AUTH_MAGIC1 = 0x554D0000;  // authentication header
inline constexpr std::uint32_t D7_VALID_A = 0xAAAAAAAA, D7_VALID_B = 0x77777777;

inline constexpr std::uint32_t D7_MEM_VER_ADDR = 0xBE0E9000;  // record of the running boot code
inline constexpr std::uint32_t D7_FLASH_WINDOW = 0xBE320000;  // read window onto the flash
inline constexpr std::uint32_t D7_FLASH_LAYOUT = 0xBE320800;  // flash offset 0x800 in the window
inline constexpr std::uint32_t D7_FLASH_CRC_BYTES = 8192;
inline constexpr std::uint32_t D7_BASE_RECORD = 0x000800;
inline constexpr std::uint32_t D7_AUTH_A = 0x030000, D7_AUTH_B = 0x040000;
inline constexpr std::uint32_t D7_VER_RECORD_BYTES = 12, D7_AUTH_BYTES = 48;

// The reflected CRC-32 (polynomial 0xEDB88320), as zlib and IEEE 802.3.
constexpr std::array<std::uint32_t, 256> make_crc32_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
inline constexpr std::array<std::uint32_t, 256> crc32_table = make_crc32_table();
std::uint32_t CRC32(const std::uint8_t* bytes, std::uint32_t length);

// Known images: version and CRC-32 of the flash's first 8192 bytes. The
// CRCs are a build setting (R582_BOOT_IMAGE_CRCS).
inline constexpr int D7_KNOWN_IMAGES = 6;
extern const std::uint32_t bin_ver_list[D7_KNOWN_IMAGES];
extern const std::uint32_t bin_crc_list[D7_KNOWN_IMAGES];

// 0 when the ini's first "SPIFlashVer" row (hexadecimal) is the chip's
// boot-flash version or there is no such row; 4 otherwise; the product
// ini's read errors (4, 22, 27).
dxErrCode DxValidateSPIFlashVer(DX_HANDLE h, const char* ini_path);
// DX_ERR_MAX (33) is "no valid version" throughout.
dxErrCode d7spi_ver_get(DX_HANDLE h, std::uint32_t* version);
dxErrCode d7mem_ver_get(DX_HANDLE h, std::uint32_t* version);
dxErrCode d7flash_ver_get(DX_HANDLE h, std::uint32_t* version);
dxErrCode d7flash_upgrade_ver_get(DX_HANDLE h, std::uint32_t* version);
dxErrCode d7flash_ver_cmp(DX_HANDLE h, std::uint32_t* version);
// Reads both authentication headers into a and b (48 bytes each) and
// points *header at the valid one with the larger header version (b when
// equal), or null when neither is valid; a failed flash read is the result.
dxErrCode auth_sector_select(DX_HANDLE h, std::uint8_t* a, std::uint8_t* b, const std::uint8_t** header);
// Selection 0 (base image), 1 or 2 by the header's valid, newer images.
dxErrCode image_select(DX_HANDLE h, const std::uint8_t* header, int* selection);
// Configures chip select 0 and, when `read` is set, reads `length` flash
// bytes at `offset` word by word.
dxErrCode d7_ver_flash(DX_HANDLE h, std::uint8_t* buf, std::uint32_t offset, std::uint32_t length, int read);
