// Section and packet builders and TsInfo handling shared by the PSI tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app_r582/ts_parse/ts_parse.h"

namespace r582::psi_test {

using Bytes = std::vector<std::uint8_t>;

// Frees the descriptor copies the parser made.
inline void clear_ts_info(TsInfo* t) {
    // Visits every slot instead of stopping at progCount and esCount, since free(nullptr) does
    // nothing and entries can be filled while the count is still 0. The reset then drops the freed
    // pointers, so a second call frees nothing twice.
    for (auto& p : t->progList)
        for (auto& e : p.esList) std::free(e.descriptor);
    *t = TsInfo{};
}
// Owns one zeroed TsInfo per test. The destructor body runs before the member is destroyed, so the
// descriptors are freed while the struct still exists.
struct TsInfoBox {
    std::unique_ptr<TsInfo> t = std::make_unique<TsInfo>();
    ~TsInfoBox() { clear_ts_info(t.get()); }
    TsInfo* operator->() { return t.get(); }
    TsInfo* get() { return t.get(); }
};

inline void put16(Bytes& b, unsigned v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}

// A section: table_id, length, the given body (from byte 3 on) and the CRC.
inline Bytes section(std::uint8_t table_id, const Bytes& body, bool good_crc = true) {
    Bytes s{table_id, 0, 0};
    s.insert(s.end(), body.begin(), body.end());
    // The length counts what follows its own field, CRC included: a 21-byte body gives 25, so
    // bytes 1 and 2 become 0xB0 0x19 and the section is 28 bytes long.
    unsigned len = unsigned(body.size() + 4);
    s[1] = std::uint8_t(0xB0 | (len >> 8));
    s[2] = std::uint8_t(len);
    std::uint32_t crc = avcLib_CalculateCRC(s.data(), s.data() + s.size());
    // One flipped bit fails the check while the rest of the section stays well formed.
    if (!good_crc) crc ^= 1;
    for (int i = 3; i >= 0; i--) s.push_back(std::uint8_t(crc >> (8 * i)));
    return s;
}

// Body of a PAT section: (program_number, pid) pairs.
inline Bytes pat_body(unsigned tsid, unsigned sn, unsigned last,
                      const std::vector<std::pair<unsigned, unsigned>>& progs, bool current = true) {
    Bytes b;
    put16(b, tsid);
    b.push_back(std::uint8_t(0xC0 | (current ? 1 : 0)));
    b.push_back(std::uint8_t(sn));
    b.push_back(std::uint8_t(last));
    for (auto [n, pid] : progs) {
        put16(b, n);
        // The three reserved bits above the 13-bit PID are set, so a parser that does not mask
        // them reads a wrong PID.
        put16(b, 0xE000 | pid);
    }
    return b;
}

struct EsSpec {
    std::uint8_t type;
    unsigned pid;
    Bytes descriptors;
};
// Section offsets are these body offsets plus 3: program_info_length is at body bytes 7 and 8,
// section bytes 10 and 11. Tests that patch a finished section depend on this layout.
inline Bytes pmt_body(unsigned program, unsigned pcr, const Bytes& prog_desc,
                      const std::vector<EsSpec>& es, bool current = true) {
    Bytes b;
    put16(b, program);
    b.push_back(std::uint8_t(0xC0 | (current ? 1 : 0)));
    b.push_back(0);
    b.push_back(0);
    put16(b, 0xE000 | pcr);
    put16(b, 0xF000 | unsigned(prog_desc.size()));
    b.insert(b.end(), prog_desc.begin(), prog_desc.end());
    for (const auto& e : es) {
        b.push_back(e.type);
        put16(b, 0xE000 | e.pid);
        put16(b, 0xF000 | unsigned(e.descriptors.size()));
        b.insert(b.end(), e.descriptors.begin(), e.descriptors.end());
    }
    return b;
}

inline Bytes service_descriptor(const std::string& provider, const std::string& name) {
    Bytes d{0x48, 0, 0x01, std::uint8_t(provider.size())};
    d.insert(d.end(), provider.begin(), provider.end());
    d.push_back(std::uint8_t(name.size()));
    d.insert(d.end(), name.begin(), name.end());
    // Filled in last, when the size is known: "Prov2" and "Two" make 13 bytes, so the length is
    // 11.
    d[1] = std::uint8_t(d.size() - 2);
    return d;
}
struct ServiceSpec {
    unsigned id;
    Bytes descriptors;
};
inline Bytes sdt_body(unsigned tsid, const std::vector<ServiceSpec>& services, bool current = true) {
    Bytes b;
    put16(b, tsid);
    b.push_back(std::uint8_t(0xC0 | (current ? 1 : 0)));
    b.push_back(0);
    b.push_back(0);
    put16(b, 0x0001);  // original_network_id
    b.push_back(0xFF);
    for (const auto& s : services) {
        put16(b, s.id);
        b.push_back(0xFC);
        put16(b, 0x8000 | unsigned(s.descriptors.size()));
        b.insert(b.end(), s.descriptors.begin(), s.descriptors.end());
    }
    return b;
}

// One packet carrying the section from its start, stuffed with 0xFF.
inline Bytes packet(unsigned pid, const Bytes& sec, std::uint8_t pointer = 0) {
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = std::uint8_t(0x40 | (pid >> 8));
    p[2] = std::uint8_t(pid);
    p[3] = 0x10;
    p[4] = pointer;
    // A section longer than 183 - pointer bytes is cut at the packet's end, and the bytes skipped
    // by the pointer keep their 0xFF filling.
    for (std::size_t i = 0; i < sec.size() && 5 + pointer + i < 188; i++) p[5 + pointer + i] = sec[i];
    return p;
}

}  // namespace r582::psi_test
