// Update and log-transfer frames and their 28-byte answers as either side
// builds them (in that side's word order), for tests that play the other
// end of an exchange; the archives' bytes and digests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "protocol/md5/md5.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_wire.h"

namespace r582::test {

// Bytes of a fixed seed, and their MD5 digest.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<std::uint8_t> b(n);
    for (auto& c : b) c = std::uint8_t(g());
    return b;
}

inline std::array<std::uint8_t, 16> md5_of(const std::vector<std::uint8_t>& b) {
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, b.data(), unsigned(b.size()));
    std::array<std::uint8_t, 16> d{};
    MD5Final(d.data(), &c);
    return d;
}

// The 40-byte header and n data bytes as they lie in the sender's memory;
// paramLen 40 + n, sealed over paramLen / 4 words.
inline std::vector<std::uint8_t> transfer_frame(WordOrder o, std::uint32_t paramId, std::uint32_t cmd,
                                                std::uint32_t type, std::uint32_t cnt,
                                                const std::uint8_t* data = nullptr, std::uint32_t n = 0) {
    std::vector<std::uint8_t> f((40 + n + 3) / 4 * 4, 0);
    r582UpdataCmd c{};
    c.head.paramId = paramId;
    c.head.paramLen = 40 + n;
    c.cmd = cmd;
    c.fileType = type;
    c.cnt = cnt;
    c.sendLen = n;
    r582_encode(c, f, o);
    if (n) std::copy(data, data + n, f.begin() + 40);
    block_seal(f, o);
    return f;
}

inline std::vector<std::uint8_t> transfer_ack(WordOrder o, std::uint32_t paramId, std::uint32_t cmd,
                                              std::uint32_t cnt, std::uint32_t error) {
    r582UpdataCmdAck a{};
    a.head.paramId = paramId;
    a.head.paramLen = 28;
    a.cmd = cmd;
    a.cnt = cnt;
    a.error = error;
    r582_seal(a, o);
    std::vector<std::uint8_t> b(28);
    r582_encode(a, b, o);
    return b;
}

}  // namespace r582::test
