// Register access inside the bring-up: everything goes through the hooks.
#pragma once

#include <cstdint>
#include <span>

#include "app_r582/bringup/mcl.h"

namespace r582::mcl {

struct RegWrite {
    std::uint32_t addr;
    std::uint32_t value;
};

// A fixed register sequence: writes only, no reads, no waits.
using Seq = std::span<const RegWrite>;

inline void wr(std::uint32_t a, std::uint32_t v) { hal_write32(a, v); }

inline std::uint32_t rd(std::uint32_t a) {
    std::uint32_t v = 0;
    hal_read32(a, &v);
    return v;
}

inline void wait_ms(unsigned ms) { hal_delay(ms); }

// Read, replace the bits of `mask` with `bits`, write back.
inline void rmw(std::uint32_t a, std::uint32_t mask, std::uint32_t bits) {
    wr(a, (rd(a) & ~mask) | (bits & mask));
}

inline void run(Seq s) {
    for (const RegWrite& w : s) wr(w.addr, w.value);
}

// Fixed-capacity sequence buffer for tables built at compile time.
template <std::size_t N>
struct SeqBuf {
    RegWrite w[N]{};
    std::size_t n = 0;

    constexpr void put(std::uint32_t a, std::uint32_t v) {
        if (n >= N) throw "sequence capacity";  // compile-time only
        w[n++] = {a, v};
    }
    // Every register from a to b, 4 bytes apart.
    constexpr void range(std::uint32_t a, std::uint32_t b, std::uint32_t v) {
        for (std::uint32_t x = a; x <= b; x += 4) put(x, v);
    }
    // Replaces the value of every write to register a.
    constexpr void set(std::uint32_t a, std::uint32_t v) {
        bool hit = false;
        for (std::size_t i = 0; i < n; ++i)
            if (w[i].addr == a) w[i].value = v, hit = true;
        if (!hit) throw "no such register in sequence";
    }
    constexpr void insert_after(std::uint32_t after, std::uint32_t a, std::uint32_t v) {
        std::size_t i = 0;
        while (i < n && w[i].addr != after) ++i;
        if (i == n || n >= N) throw "insert position";
        for (std::size_t j = n; j > i + 1; --j) w[j] = w[j - 1];
        w[i + 1] = {a, v};
        ++n;
    }
    constexpr void drop_first() {
        for (std::size_t j = 1; j < n; ++j) w[j - 1] = w[j];
        --n;
    }
    constexpr Seq seq() const { return Seq(w, n); }
};

}  // namespace r582::mcl
