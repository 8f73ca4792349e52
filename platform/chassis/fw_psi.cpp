// PSI builders of the stand-in: real PAT and PMT sections in TS packets.
#include <cstring>
#include <vector>

#include "platform/chassis/chassis_fw.h"
#include "protocol/r582_wire.h"

namespace {

// Builds PAT and PMT sections from a program description, cuts them into 188-byte transport
// packets, and reads a one-packet PAT back into a program list. On the way out a builder lays down
// the section body, finish adds length and CRC, and packetize spreads the result over packets. On
// the way in tsParseBase locates the section and tsParsePsi checks and decodes it. The two
// directions share no state. With this limit of five packets, a buffer of 940 bytes holds any
// result of the builders.
constexpr int kMaxPackets = 5;

void put16(std::vector<std::uint8_t>& s, unsigned v) {
    s.push_back(std::uint8_t(v >> 8));
    s.push_back(std::uint8_t(v));
}

// Fills in the section length and appends the CRC.
void finish(std::vector<std::uint8_t>& s) {
    // The length counts what follows the three header bytes plus the four CRC bytes still to come:
    // a PAT with one program has 12 bytes here, so len is 13 and the finished section 16. It must
    // be written before the CRC is taken, because the CRC covers it.
    unsigned len = unsigned(s.size()) - 3 + 4;
    s[1] = std::uint8_t(0xB0 | (len >> 8 & 0x0F));
    s[2] = std::uint8_t(len);
    std::uint32_t crc = CalculateCRC(s.data(), int(s.size()));
    for (int i = 0; i < 4; ++i) s.push_back(std::uint8_t(crc >> (24 - 8 * i)));
}

int packetize(std::uint8_t* buf, unsigned pid, const std::vector<std::uint8_t>& sec, int cc) {
    std::size_t need = 1 + sec.size();  // pointer field
    // Rounds up to whole packets: a 200-byte section needs 201 bytes, and (201 + 183) / 184 gives
    // 2. Five packets carry at most 919 section bytes, so the packet limit is reached before the
    // size limit. A refusal returns 0 and leaves buf untouched.
    int n = int((need + 183) / 184);
    if (!buf || sec.size() > 1021 || n > kMaxPackets) return 0;
    std::size_t at = 0;
    for (int k = 0; k < n; ++k) {
        std::uint8_t* p = buf + 188 * k;
        // Filling first leaves 0xFF stuffing behind the section's end in the last packet.
        std::memset(p, 0xFF, 188);
        p[0] = 0x47;
        p[1] = std::uint8_t((k == 0 ? 0x40 : 0) | (pid >> 8 & 0x1F));
        p[2] = std::uint8_t(pid);
        p[3] = std::uint8_t(0x10 | ((cc + k) & 0x0F));
        std::size_t o = 4;
        if (k == 0) p[o++] = 0;
        std::size_t take = sec.size() - at < 188 - o ? sec.size() - at : 188 - o;
        std::memcpy(p + o, sec.data() + at, take);
        at += take;
    }
    return n;
}

}  // namespace

extern "C" {

int make_pat(std::uint8_t* buf, const r582_psi_info_t* info, int cc) {
    if (!buf || !info) return 0;
    std::vector<std::uint8_t> s = {0x00, 0, 0};
    put16(s, info->transport_stream_id);
    s.insert(s.end(), {0xC1, 0x00, 0x00});
    unsigned n = info->program_count > 10 ? 10 : info->program_count;
    for (unsigned i = 0; i < n; ++i) {
        put16(s, info->program[i].program_number);
        // The three reserved bits above the 13-bit PID are sent as ones, so PID 0x100 becomes
        // 0xE100.
        put16(s, 0xE000u | (info->program[i].program_map_PID & 0x1FFF));
    }
    finish(s);
    return packetize(buf, 0, s, cc);
}

// prog is an index into program[], not a program number. The continuity counter starts at 0 on
// every call.
int make_pmt(std::uint8_t* buf, const r582_psi_info_t* info, int prog) {
    if (!buf || !info || prog < 0 || prog >= 10) return 0;
    const r582_psi_program_t& pr = info->program[prog];
    std::vector<std::uint8_t> s = {0x02, 0, 0};
    put16(s, pr.program_number);
    s.insert(s.end(), {0xC1, 0x00, 0x00});
    put16(s, 0xE000u | (pr.PCR_PID & 0x1FFF));
    unsigned il = pr.program_info_length > 1024 ? 1024 : pr.program_info_length;
    put16(s, 0xF000u | il);
    s.insert(s.end(), pr.program_info, pr.program_info + il);
    unsigned tracks = pr.track_count > 10 ? 10 : pr.track_count;
    for (unsigned t = 0; t < tracks; ++t) {
        const r582_psi_track_t& tr = pr.track[t];
        if (!tr.enable) continue;
        unsigned el = tr.ES_info_length > 1024 ? 1024 : tr.ES_info_length;
        s.push_back(tr.stream_type);
        put16(s, 0xE000u | (tr.elementary_PID & 0x1FFF));
        put16(s, 0xF000u | el);
        s.insert(s.end(), tr.ES_info, tr.ES_info + el);
    }
    finish(s);
    return packetize(buf, pr.program_map_PID & 0x1FFF, s, 0);
}

}  // extern "C"

// ---- analysers of stored packets ----

namespace {

// A section of `len` bytes behind its length field whose CRC does not match.
bool avail_crc_bad(const std::uint8_t* s, unsigned len) {
    // Needs len of at least 4 and a section that lies wholly in the packet; tsParsePsi checks both
    // before it calls.
    const std::uint8_t* crc = s + 3 + len - 4;
    std::uint32_t want = std::uint32_t(crc[0]) << 24 | std::uint32_t(crc[1]) << 16 | std::uint32_t(crc[2]) << 8 | crc[3];
    return avcLib_CalculateCRC(s, crc) != want;
}

}  // namespace

extern "C" {

int GetPsiTypeByTableid(int table_id) {
    switch (table_id) {
        case 0x00: return 0;
        case 0x02: return 1;
        case 0x42: return 2;
        case 0x46: return 3;
        case 0x40: return 4;
        case 0x41: return 5;
        case 0x4A: return 6;
        case 0x01: return 7;
        default: return 0xFF;
    }
}

int tsParseBase(R582TsPkt* pkt, int with_pointer_field) {
    if (!pkt) return -1;
    pkt->section = nullptr;
    pkt->section_len = 0;
    const std::uint8_t* p = pkt->packet;
    if (!p || p[0] != 0x47 || !(p[1] & 0x40)) return -1;
    unsigned afc = p[3] >> 4 & 3, off = 4;
    if (afc == 0 || afc == 2) return -1;
    // A large adaptation field can push off beyond the packet, so off is tested before the pointer
    // field is read and again at the end.
    if (afc == 3) off += 1u + p[4];
    if (with_pointer_field && off < 188) off += 1u + p[off];
    if (off >= 188) return -1;
    pkt->section = p + off;
    pkt->section_len = std::uint8_t(188 - off);
    return 0;
}

std::uint32_t tsParsePsi(R582TsInfo* info, R582TsPkt* pkt) {
    if (!info) return 0;
    if (tsParseBase(pkt, 1) != 0) return info->flags;
    const std::uint8_t* s = pkt->section;
    unsigned avail = pkt->section_len;
    if (avail < 12 || s[0] != 0x00) return info->flags;
    unsigned len = (s[1] & 0x0F) << 8 | s[2];
    // The section must end inside this packet, so a PAT spread over several is refused. The least
    // length, 9, is five header bytes and the CRC, a PAT without entries. A refusal leaves the
    // earlier program list and flags as they were.
    if (len < 9 || len + 3 > avail || avail_crc_bad(s, len)) return info->flags;
    info->transport_stream_id = r582::load_u16(s + 3, r582::WordOrder::big);
    info->program_count = 0;
    // Stops short of the CRC: with len 13 the bound is 12, and the one entry fills bytes 8 to 11.
    for (unsigned at = 8; at + 4 <= len + 3 - 4; at += 4) {
        std::uint16_t number = r582::load_u16(s + at, r582::WordOrder::big);
        if (number == 0) continue;  // the network PID
        if (info->program_count >= R582_TS_MAX_PROG) break;
        R582TsProg& pr = info->prog[info->program_count++];
        pr.program_number = number;
        pr.pmt_pid = r582::load_u16(s + at + 2, r582::WordOrder::big) & 0x1FFF;
    }
    info->flags |= R582_TS_PAT_PARSED;
    return info->flags;
}

}  // extern "C"
