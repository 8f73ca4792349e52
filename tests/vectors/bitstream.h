// Test-side bit writer and start-code splitter for the video header tests.
#pragma once

#include <cstdint>
#include <vector>

namespace r582::vectors {

using Bytes = std::vector<std::uint8_t>;

struct BitWriter {
    Bytes out;
    int bits = 0;
    BitWriter& u(int n, std::uint64_t v) {
        for (int i = n - 1; i >= 0; i--) {
            if (bits % 8 == 0) out.push_back(0);
            if (v >> i & 1) out.back() |= std::uint8_t(0x80 >> (bits % 8));
            bits++;
        }
        return *this;
    }
    BitWriter& ue(std::uint64_t v) {
        int lz = 0;
        while ((v + 1) >> (lz + 1)) lz++;
        u(lz, 0);
        return u(lz + 1, v + 1);
    }
    BitWriter& se(long long v) { return ue(v > 0 ? std::uint64_t(2 * v - 1) : std::uint64_t(-2 * v)); }
    // rbsp_stop_one_bit and alignment
    Bytes trailing() {
        u(1, 1);
        while (bits % 8) u(1, 0);
        return out;
    }
};

// Inserts emulation-prevention bytes as an encoder would.
inline Bytes to_ebsp(const Bytes& rbsp) {
    Bytes o;
    int zeros = 0;
    for (auto b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            o.push_back(3);
            zeros = 0;
        }
        o.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return o;
}

// Start-code units of an Annex B stream: the bytes after each 00 00 01 up
// to the next start code (trailing zero bytes dropped).
inline std::vector<Bytes> split_units(const Bytes& s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
    std::vector<Bytes> units;
    for (std::size_t k = 0; k < starts.size(); k++) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0) end--;
        units.emplace_back(s.begin() + long(starts[k]), s.begin() + long(end));
    }
    return units;
}

}  // namespace r582::vectors
