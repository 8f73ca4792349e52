// Edits of the PSI in the committed transport streams: the stream stays
// ffmpeg's, only chosen sections are rewritten (with a fresh CRC) or
// packets blanked. The CRC here is computed independently of the parser's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace r582::vectors {

inline constexpr std::size_t kTsPacketSize = 188;

inline std::uint32_t mpeg_crc32(const std::uint8_t* b, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < n; ++i)
        for (int bit = 7; bit >= 0; --bit) {
            bool in = (b[i] >> bit & 1) != ((crc >> 31) & 1);
            crc <<= 1;
            if (in) crc ^= 0x04C11DB7;
        }
    return crc;
}

inline std::uint16_t ts_pid(const std::uint8_t* pkt) { return std::uint16_t((pkt[1] & 0x1F) << 8 | pkt[2]); }

// Offset of the section that starts in a packet, or -1.
inline int section_offset(const std::uint8_t* pkt) {
    if (pkt[0] != 0x47 || !(pkt[1] & 0x40)) return -1;
    int afc = pkt[3] >> 4 & 3;
    int at = 4;
    if (afc & 2) at += 1 + pkt[4];
    if (!(afc & 1) || at >= int(kTsPacketSize)) return -1;
    at += 1 + pkt[at];
    return at < int(kTsPacketSize) ? at : -1;
}

inline int section_length(const std::uint8_t* sec) { return (sec[1] & 0x0F) << 8 | sec[2]; }

// Calls fn(section) on every section of `table` starting on `pid` (the span
// reaches to the packet end); fn may change the section's length. The CRC
// is made good afterwards.
template <class Fn>
std::vector<std::uint8_t> edit_sections(std::vector<std::uint8_t> ts, std::uint16_t pid, std::uint8_t table, Fn fn) {
    for (std::size_t i = 0; i + kTsPacketSize <= ts.size(); i += kTsPacketSize) {
        std::uint8_t* pkt = ts.data() + i;
        int at = section_offset(pkt);
        if (ts_pid(pkt) != pid || at < 0 || pkt[at] != table) continue;
        std::span<std::uint8_t> sec(pkt + at, kTsPacketSize - std::size_t(at));
        fn(sec);
        int body = 3 + section_length(sec.data()) - 4;
        if (body < 0 || std::size_t(body) + 4 > sec.size()) continue;
        std::uint32_t crc = mpeg_crc32(sec.data(), std::size_t(body));
        for (int k = 0; k < 4; ++k) sec[std::size_t(body + k)] = std::uint8_t(crc >> (24 - 8 * k));
    }
    return ts;
}

// The PAT with programme `program` moved to the front of its loop.
inline std::vector<std::uint8_t> pat_first(std::vector<std::uint8_t> ts, std::uint16_t program) {
    return edit_sections(std::move(ts), 0, 0x00, [program](std::span<std::uint8_t> s) {
        int n = (section_length(s.data()) - 9) / 4;
        auto* loop = s.data() + 8;
        for (int k = 0; k < n; ++k)
            if ((loop[4 * k] << 8 | loop[4 * k + 1]) == program) {
                std::rotate(loop, loop + 4 * k, loop + 4 * k + 4);
                break;
            }
    });
}

// The PAT listing the network PID only.
inline std::vector<std::uint8_t> pat_network_only(std::vector<std::uint8_t> ts) {
    return edit_sections(std::move(ts), 0, 0x00, [](std::span<std::uint8_t> s) {
        s[1] = std::uint8_t((s[1] & 0xF0) | 0);
        s[2] = 13;
        const std::uint8_t entry[4] = {0x00, 0x00, 0xE0, 0x10};
        std::copy(entry, entry + 4, s.data() + 8);
        std::fill(s.begin() + 16, s.end(), 0xFF);
    });
}

// The PMT on `pid` with another programme number, or the next version.
inline std::vector<std::uint8_t> pmt_program_number(std::vector<std::uint8_t> ts, std::uint16_t pid,
                                                    std::uint16_t number) {
    return edit_sections(std::move(ts), pid, 0x02, [number](std::span<std::uint8_t> s) {
        s[3] = std::uint8_t(number >> 8);
        s[4] = std::uint8_t(number);
    });
}
inline std::vector<std::uint8_t> next_version(std::vector<std::uint8_t> ts, std::uint16_t pid, std::uint8_t table) {
    return edit_sections(std::move(ts), pid, table, [](std::span<std::uint8_t> s) {
        int v = (s[5] >> 1 & 0x1F) + 1;
        s[5] = std::uint8_t((s[5] & 0xC1) | (v & 0x1F) << 1);
    });
}

// Every packet of `pid` turned into a null packet.
inline std::vector<std::uint8_t> blank_pid(std::vector<std::uint8_t> ts, std::uint16_t pid) {
    for (std::size_t i = 0; i + kTsPacketSize <= ts.size(); i += kTsPacketSize)
        if (ts_pid(ts.data() + i) == pid) {
            ts[i + 1] = 0x1F;
            ts[i + 2] = 0xFF;
        }
    return ts;
}

// The packets of `pid` that start a section of `table`.
inline std::vector<std::vector<std::uint8_t>> section_packets(const std::vector<std::uint8_t>& ts, std::uint16_t pid,
                                                              std::uint8_t table) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i + kTsPacketSize <= ts.size(); i += kTsPacketSize) {
        const std::uint8_t* pkt = ts.data() + i;
        int at = section_offset(pkt);
        if (ts_pid(pkt) == pid && at >= 0 && pkt[at] == table) out.emplace_back(pkt, pkt + kTsPacketSize);
    }
    return out;
}

}  // namespace r582::vectors
