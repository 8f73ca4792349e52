/*
 * Checks the MD5 functions against the RFC 1321 suite and against digests made with md5sum. Both
 * tests hash through one helper, which can cut the input into pieces and also asserts that the
 * context is all zero bytes afterwards. Equal digests for different cuts show that partial blocks
 * are carried over correctly between updates.
 */
#include "protocol/md5/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/vectors/vectors.h"

namespace {

std::string hex(const unsigned char d[16]) {
    std::string s;
    char b[3];
    for (int i = 0; i < 16; i++) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

// Hashes data fed in pieces of the given sizes (cycled); 0 = one call.
std::string md5_pieces(const std::vector<unsigned char>& data, std::vector<unsigned> pieces) {
    MD5_CTX c;
    MD5Init(&c);
    if (pieces.empty()) {
        MD5Update(&c, data.data(), unsigned(data.size()));
    } else {
        std::size_t pos = 0;
        for (std::size_t k = 0; pos < data.size(); k++) {
            // A piece of 0 makes an empty update and moves on to the next size, so the list needs
            // at least one other size or the loop would not end.
            unsigned n = pieces[k % pieces.size()];
            if (n > data.size() - pos) n = unsigned(data.size() - pos);
            MD5Update(&c, data.data() + pos, n);
            pos += n;
        }
    }
    unsigned char d[16];
    MD5Final(d, &c);
    // The context is wiped after the final step.
    const auto* raw = reinterpret_cast<const unsigned char*>(&c);
    for (std::size_t i = 0; i < sizeof c; i++) EXPECT_EQ(raw[i], 0) << i;
    return hex(d);
}

// The same pattern the fixture script hashes with md5sum.
std::vector<unsigned char> pattern(std::size_t n) {
    std::vector<unsigned char> v(n);
    // The product wraps at 32 bits before the shift: for i = 1, 0x9E3779B1 >> 13 is 0x4F1BB, which
    // gives the byte 0xBB.
    for (std::size_t i = 0; i < n; i++) v[i] = (std::uint32_t(i) * 2654435761u) >> 13 & 0xFF;
    return v;
}

TEST(Md5, Rfc1321Suite) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(md5_pieces({s.begin(), s.end()}, {}), c.out) << '"' << s << '"';
    }
}

TEST(Md5, MatchesMd5sumWholeAndInPieces) {
    auto lines = r582::vectors::read_lines("md5/expected.txt");
    ASSERT_EQ(lines.size(), 10u);
    for (const auto& line : lines) {
        std::size_t n = std::stoul(line.substr(0, line.find(' ')));
        std::string want = line.substr(line.find(' ') + 1);
        auto data = pattern(n);
        EXPECT_EQ(md5_pieces(data, {}), want) << n;
        EXPECT_EQ(md5_pieces(data, {1024}), want) << n;  // how the card reads archives
        if (n < 100000) {
            // The sizes lie around the 64-byte block and add up to 200. Since 200 % 64 = 8, the
            // second round meets the blocks at other offsets.
            EXPECT_EQ(md5_pieces(data, {1, 7, 63, 64, 65, 0}), want) << n;
        }
    }
}

}  // namespace
