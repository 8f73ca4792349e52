// The boot-flash CRC-32 against zlib's, where zlib is at hand (the host).
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "app_r582/chip/dx_flash_ver.h"

TEST(Crc32, EqualsZlibOverImagesOfEveryLength) {
    std::vector<std::uint8_t> b(8192 + 7);
    std::uint32_t x = 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = std::uint8_t(x >> 16);
    }
    for (std::uint32_t n : {0u, 1u, 3u, 4u, 12u, 255u, 4096u, 8191u, 8192u, 8199u})
        EXPECT_EQ(CRC32(b.data(), n), std::uint32_t(crc32(0, b.data(), n))) << n;
}
