// Slots started through the module's entry once per process (slot 5 stays
// empty), taken back to their defaults before each test, and the backplane
// manager's requests built as the manager builds them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/chassis/chassis_sim.h"
#include "platform/common/fileroot.h"
#include "r582_trc/r582_back.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_ts_parse.h"
#include "r582_trc/r582_xml.h"
#include "tests/test_tmp.h"

namespace r582::test {

inline constexpr int kSlots = 5;  // slot 5 has no card

class BackplaneSlots : public ::testing::Environment {
public:
    void SetUp() override {
        // The folder is emptied and made the file root before the starts below, so a slot cannot
        // load files an earlier run left there.
        std::string root = test_tmp() + "/slots";
        std::filesystem::remove_all(root);
        plat::make_dirs(root);
        plat::set_file_root(root);
        chassis::keep_records(true);
        // A failed start ends SetUp at once, since ASSERT_EQ returns, and the message carries the
        // slot number; later slots are then not started.
        for (int s = 0; s < kSlots; ++s) ASSERT_EQ(R582_trc_init(s), 0) << s;
    }
};

// A slot at its defaults with the module's backplane state cleared.
inline R582CardParamT& fresh_slot(int slot) {
    R582CardObj* obj = GetR582CardObj(slot);
    R582XmlLoadDefaultParam(slot, obj->card_block);
    R582SetLock lk{std::uint32_t(slot)};
    obj->param_modified = obj->port_modified = 0;
    obj->resend_all = 0;
    // The braced list deduces one type, so an array added here must have the same row type as the
    // others; sizeof a[slot] then covers the slot's whole row.
    for (auto* a : {R582_pidflt_lock_status, R582_router_lock_status, R582_pidmap_lock_status, R582_psi_lock_status,
                    R582_is_setting_psi})
        std::memset(a[slot], 0, sizeof a[slot]);
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        R582AvcEncOutStatus[slot][p] = -1;
        R582PidBbMapNum[slot][p] = 0;
        std::memset(R582PidBbMap[slot][p], 0, R582_PID_BB_MAP_SIZE);
        obj->card_block->ts_parse_params[p].parse_start = 0;
    }
    // Cleared last, so a test sees no records made before or during this reset.
    chassis::clear_records();
    return *obj->card_block;
}

inline std::vector<std::uint8_t> be32(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// Overwrites two bytes in place, high byte first, and drops bits above 16: 0x12345 is stored as 23
// 45. The vector must already reach at + 1.
inline void put16(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
    d[at] = std::uint8_t(v >> 8);
    d[at + 1] = std::uint8_t(v);
}
inline void put32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
    put16(d, at, v >> 16);
    put16(d, at + 2, v);
}
inline std::uint32_t get16(const std::vector<std::uint8_t>& d, std::size_t at) {
    return std::uint32_t(d[at]) << 8 | d[at + 1];
}
inline std::uint32_t get32(const std::vector<std::uint8_t>& d, std::size_t at) {
    return get16(d, at) << 16 | get16(d, at + 2);
}

// One entry of a PID-map page as the backplane sends it.
struct PageEntry {
    // All members are 32 bits wide, which leaves no padding for operator== to trip over. On the
    // wire only port and logic keep 32 bits; the others are cut to 16. read_page_entries fills
    // them by position, so their order matters.
    std::uint32_t slot, type, port, src_prog, dst_prog, src_pid, dst_pid, logic;
};

// A 12-byte header (total, start, count in this page) precedes 20 bytes per entry: two entries
// make 52 bytes, the second at 32.
inline std::vector<std::uint8_t> page(std::uint32_t total, std::uint32_t start, const std::vector<PageEntry>& es) {
    std::vector<std::uint8_t> d(12 + 20 * es.size());
    put32(d, 0, total);
    put32(d, 4, start);
    put32(d, 8, std::uint32_t(es.size()));
    for (std::size_t k = 0; k < es.size(); ++k) {
        const PageEntry& e = es[k];
        std::size_t at = 12 + 20 * k;
        put16(d, at, e.slot);
        put16(d, at + 2, e.type);
        put32(d, at + 4, e.port);
        put16(d, at + 8, e.src_prog);
        put16(d, at + 10, e.dst_prog);
        put16(d, at + 12, e.src_pid);
        put16(d, at + 14, e.dst_pid);
        put32(d, at + 16, e.logic);
    }
    return d;
}

// Goes by the count at byte 8 without checking the length, so d must hold at least 12 + 20 * count
// bytes.
inline std::vector<PageEntry> read_page_entries(const std::vector<std::uint8_t>& d) {
    std::vector<PageEntry> out;
    for (std::uint32_t k = 0; k < get32(d, 8); ++k) {
        std::size_t at = 12 + 20 * k;
        out.push_back({get16(d, at), get16(d, at + 2), get32(d, at + 4), get16(d, at + 8), get16(d, at + 10),
                       get16(d, at + 12), get16(d, at + 14), get32(d, at + 16)});
    }
    return out;
}

inline bool operator==(const PageEntry& a, const PageEntry& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A whole PID-map update of one port: lock, pages of at most 71, unlock.
inline int load_pid_map(int slot, int port, const std::vector<PageEntry>& es) {
    int r = chassis::bb_write(slot, port, 0x2101, be32(1));
    // 150 entries go out as pages starting at 0, 71 and 142, holding 71, 71 and 8. An empty list
    // sends no page, and a failed lock or page stops the rest.
    for (std::size_t start = 0; start < es.size() && r == 0; start += 71) {
        std::vector<PageEntry> part(es.begin() + std::ptrdiff_t(start),
                                    es.begin() + std::ptrdiff_t(std::min(es.size(), start + 71)));
        r = chassis::bb_write(slot, port, 0x2102, page(std::uint32_t(es.size()), std::uint32_t(start), part));
    }
    // Sent even after a failure, so the port does not stay locked for later tests; the earlier
    // error is the one returned.
    int u = chassis::bb_write(slot, port, 0x2101, be32(0));
    return r ? r : u;
}

}  // namespace r582::test
