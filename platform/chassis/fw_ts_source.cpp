// Input transport streams of the stand-in: the PSI the chassis captures from
// a stream, delivered to a card's output port through the card's backplane
// variables, as the backplane manager does.
#include <algorithm>
#include <map>
#include <set>

#include "platform/chassis/chassis_sim.h"
#include "protocol/r582_wire.h"

namespace r582::chassis {
namespace {

constexpr std::size_t kPkt = 188;

// Writes the low 16 bits, high byte first, over bytes that must already exist: the vector is never
// grown here, so callers size it first.
void be16(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    v[at] = std::uint8_t(x >> 8);
    v[at + 1] = std::uint8_t(x);
}
void be32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    be16(v, at, x >> 16);
    be16(v, at + 2, x);
}
// A four-byte value, high byte first: 1 becomes 00 00 00 01. The writes that open and close each
// transfer in feed_ts carry it.
std::vector<std::uint8_t> word(std::uint32_t x) {
    std::vector<std::uint8_t> v(4);
    be32(v, 0, x);
    return v;
}

// Payload of a packet: offset and whether it is there at all.
bool payload(const std::uint8_t* p, std::size_t* off) {
    unsigned afc = p[3] >> 4 & 3;
    // Adaptation field control 2 means an adaptation field alone and 0 is reserved, so neither has
    // a payload to read.
    if (afc == 0 || afc == 2) return false;
    *off = 4;
    // The length byte does not count itself, hence the extra 1: a length of 7 puts the payload at
    // 4 + 1 + 7 = 12. A length of 183 gives 188, which the check below reports as no payload.
    if (afc == 3) *off += 1u + p[4];
    return *off < kPkt;
}

// Collects the packets of one whole section per PID.
struct Collector {
    std::uint8_t table_id;
    std::vector<std::array<std::uint8_t, kPkt>> packets;
    std::vector<std::uint8_t> bytes;
    std::size_t need = 0;
    bool done = false;

    // Takes the packets of a single PID in stream order; the caller has sorted them by PID. Once a
    // section is complete, later repeats are ignored.
    void feed(const std::uint8_t* p) {
        if (done) return;
        std::size_t off;
        if (!payload(p, &off)) return;
        bool start = p[1] & 0x40;
        if (packets.empty()) {
            if (!start) return;
            // The pointer field gives the number of bytes left over from the previous section;
            // skipping them and the field itself lands on the table id.
            off += 1u + p[off];
            // Another table on the same PID leaves the collector empty, so the next packet that
            // starts a section is tried afresh.
            if (off + 3 > kPkt || p[off] != table_id) return;
            // The 12-bit section length counts what follows the first three bytes: B0 0D gives 3 +
            // 13 = 16 bytes in all.
            need = 3u + ((p[off + 1] & 0x0F) << 8 | p[off + 2]);
        } else if (start) {
            // the next section begins before this one ended: start over
            packets.clear();
            bytes.clear();
            // With packets now empty, this call takes the first branch, so the recursion goes one
            // level deep at most.
            feed(p);
            return;
        }
        std::array<std::uint8_t, kPkt> copy;
        std::copy(p, p + kPkt, copy.begin());
        packets.push_back(copy);
        bytes.insert(bytes.end(), p + off, p + kPkt);
        if (bytes.size() >= need) {
            // Cuts off stuffing or a following section so that bytes ends with the section's CRC;
            // the packets stay whole for delivery.
            bytes.resize(need);
            done = true;
        }
    }
};

// A one-packet PAT naming one programme, in the table's transport stream
// and version, on the packet's continuity counter.
std::array<std::uint8_t, kPkt> single_pat(const std::array<std::uint8_t, kPkt>& old, const Capture::Program& pr) {
    std::array<std::uint8_t, kPkt> p;
    p.fill(0xFF);
    std::size_t off = 0;
    payload(old.data(), &off);
    const std::uint8_t* s = old.data() + off + 1 + old[off];
    // The length 13 counts the 5 header bytes after it, one 4-byte programme entry and the 4-byte
    // CRC. The 0xE0 sets the three reserved bits above the PID, so PID 0x0100 is stored as E1 00.
    std::vector<std::uint8_t> sec = {0x00, 0xB0, 13, s[3], s[4], s[5], 0x00, 0x00,
                                     std::uint8_t(pr.number >> 8), std::uint8_t(pr.number),
                                     std::uint8_t(0xE0 | pr.pmt_pid >> 8), std::uint8_t(pr.pmt_pid)};
    // Taken over the 12 bytes before the CRC is appended, then added high byte first.
    const std::uint32_t crc = CalculateCRC(sec.data(), int(sec.size()));
    for (int i = 0; i < 4; ++i) sec.push_back(std::uint8_t(crc >> (24 - 8 * i)));
    p[0] = 0x47;
    p[1] = 0x40;
    p[2] = 0x00;
    p[3] = std::uint8_t(0x10 | (old[3] & 0x0F));
    // A zero pointer field, so the section starts at byte 5; what lies behind it keeps the 0xFF
    // stuffing from the fill.
    p[4] = 0;
    std::copy(sec.begin(), sec.end(), p.begin() + 5);
    return p;
}

}  // namespace

// Expects packets aligned to the start of ts; a cut-off packet at the end is not read. Tables that
// never complete are left out of the result.
Capture capture_psi(const std::vector<std::uint8_t>& ts) {
    Capture cap;
    std::map<std::uint16_t, Collector> want;
    want.emplace(0x0000, Collector{0x00, {}, {}});
    want.emplace(0x0011, Collector{0x42, {}, {}});
    bool pat_seen = false;
    // PMTs are captured on a second walk, once the PAT named their PIDs.
    for (int walk = 0; walk < 2; ++walk) {
        for (std::size_t at = 0; at + kPkt <= ts.size(); at += kPkt) {
            const std::uint8_t* p = ts.data() + at;
            if (p[0] != 0x47) continue;
            auto it = want.find(load_u16(p + 1, WordOrder::big) & 0x1FFF);
            if (it != want.end()) it->second.feed(p);
        }
        Collector& pat = want.at(0);
        if (pat_seen || !pat.done) continue;
        pat_seen = true;
        const auto& s = pat.bytes;
        // Entries lie between the 8-byte header and the 4-byte CRC: a 16-byte section has just
        // one, at 8.
        for (std::size_t i = 8; i + 4 <= s.size() - 4; i += 4) {
            std::uint16_t number = load_u16(&s[i], WordOrder::big);
            // Programme 0 names the network PID, not a PMT.
            if (number == 0) continue;
            std::uint16_t pmt = load_u16(&s[i + 2], WordOrder::big) & 0x1FFF;
            cap.programs.push_back({number, pmt, 0, {}, {}});
            // Inserting into a std::map moves no element, so pat and s stay valid while the loop
            // adds collectors.
            want.emplace(pmt, Collector{0x02, {}, {}});
        }
    }
    for (auto& [pid, c] : want) {
        if (!c.done) continue;
        cap.tables.push_back({pid, c.table_id, c.packets});
        // 12 header bytes and the CRC make 16, the least a PMT can have; a shorter one is still
        // reported as a table but not parsed.
        if (c.table_id != 0x02 || c.bytes.size() < 16) continue;
        const auto& s = c.bytes;
        for (auto& pr : cap.programs) {
            if (pr.pmt_pid != pid || load_u16(&s[3], WordOrder::big) != pr.number) continue;
            pr.pcr_pid = load_u16(&s[8], WordOrder::big) & 0x1FFF;
            // Skips the programme descriptors: with 10 bytes of them the first stream entry is at
            // 22.
            std::size_t i = 12 + (load_u16(&s[10], WordOrder::big) & 0x3FF);
            while (i + 5 <= s.size() - 4) {
                pr.es_types.push_back(s[i]);
                pr.es_pids.push_back(load_u16(&s[i + 1], WordOrder::big) & 0x1FFF);
                i += 5u + (load_u16(&s[i + 3], WordOrder::big) & 0x3FF);
            }
        }
    }
    // PAT first, SDT last, as the capture reports them.
    std::stable_sort(cap.tables.begin(), cap.tables.end(), [](const CapturedTable& a, const CapturedTable& b) {
        // Tables come out of the map in PID order, and the stable sort keeps that order among the
        // PMTs.
        auto rank = [](std::uint8_t t) { return t == 0x00 ? 0 : t == 0x02 ? 1 : 2; };
        return rank(a.table_id) < rank(b.table_id);
    });
    return cap;
}

// A negative programme delivers the whole capture; otherwise it is an index into the captured
// programmes, and one out of range returns -1 before anything is written.
int feed_ts(int slot, int port, const std::vector<std::uint8_t>& ts, int src_slot, int src_port, int programme) {
    Capture cap = capture_psi(ts);
    if (programme >= 0) {
        if (std::size_t(programme) >= cap.programs.size()) return -1;
        const Capture::Program pr = cap.programs[std::size_t(programme)];
        std::erase_if(cap.tables, [&](const CapturedTable& t) { return t.table_id == 0x02 && t.pid != pr.pmt_pid; });
        for (CapturedTable& t : cap.tables)
            if (t.table_id == 0x00 && !t.packets.empty()) t.packets = {single_pat(t.packets.front(), pr)};
        cap.programs = {pr};
    }
    int first = 0;
    // Keeps the first non-zero result but lets the remaining writes go on, so the closing writes
    // are made even after a failure.
    auto step = [&](int r) {
        if (r != 0 && first == 0) first = r;
    };
    step(bb_write(slot, port, 0x3101, word(1)));
    for (const CapturedTable& t : cap.tables) {
        // A 16-byte header, then the packets end to end: two packets make 16 + 376 = 392 bytes.
        std::vector<std::uint8_t> d(16 + kPkt * t.packets.size(), 0);
        be16(d, 0, t.pid);
        d[2] = t.table_id;
        be16(d, 12, std::uint32_t(t.packets.size()));
        for (std::size_t k = 0; k < t.packets.size(); ++k)
            std::copy(t.packets[k].begin(), t.packets[k].end(), d.begin() + 16 + std::ptrdiff_t(kPkt * k));
        step(bb_write(slot, port, 0x3102, d));
    }
    step(bb_write(slot, port, 0x3101, word(0)));

    std::vector<std::pair<std::uint16_t, std::uint16_t>> pids;  // PID, programme
    if (!cap.programs.empty()) {
        const Capture::Program& pr = cap.programs.front();
        std::set<std::uint16_t> seen;
        for (std::uint16_t pid : pr.es_pids)
            if (seen.insert(pid).second) pids.emplace_back(pid, pr.number);
        // PID 0x1FFF means the programme has no PCR. A PCR carried on one of the stream PIDs is
        // already in seen and is not listed twice.
        if (pr.pcr_pid != 0x1FFF && seen.insert(pr.pcr_pid).second) pids.emplace_back(pr.pcr_pid, pr.number);
    }
    step(bb_write(slot, port, 0x2101, word(1)));
    // Sends at most 71 entries per write, 12 + 20 * 71 = 1432 bytes. 100 PIDs go as 71 from start
    // 0 and 29 from start 71, each write giving the total, its start and its count; with no PIDs
    // just the opening and closing writes remain.
    for (std::size_t start = 0; start < pids.size(); start += 71) {
        std::size_t n = std::min<std::size_t>(71, pids.size() - start);
        std::vector<std::uint8_t> d(12 + 20 * n, 0);
        be32(d, 0, std::uint32_t(pids.size()));
        be32(d, 4, std::uint32_t(start));
        be32(d, 8, std::uint32_t(n));
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t e = 12 + 20 * k;
            auto [pid, prog] = pids[start + k];
            be16(d, e, std::uint32_t(src_slot));
            be16(d, e + 2, 1);
            be32(d, e + 4, std::uint32_t(src_port));
            be16(d, e + 8, prog);
            be16(d, e + 10, prog);
            be16(d, e + 12, pid);
            be16(d, e + 14, pid);
            be32(d, e + 16, 0xFFFFFFFFu);
        }
        step(bb_write(slot, port, 0x2102, d));
    }
    step(bb_write(slot, port, 0x2101, word(0)));
    return first;
}

}  // namespace r582::chassis
