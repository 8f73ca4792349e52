// Single PAT, PMT and SDT sections through the parser under test and an
// independent PSI library: shared by the differential test and the fuzz
// target. A section is first made one the two are meant to agree on (the
// kind's table id, syntax indicator and current_next set, the only section
// of its table, section_length fitting the bytes, CRC recomputed); then both
// must give the same verdict and the same fields.
//
// Where the parser refuses what the library takes on purpose (a PMT whose
// descriptor or stream loops run past the section, an SDT service whose
// descriptors run past its loop), the library's framing is not comparable,
// and it reads past such sections besides: it is not run on them. Nor on a
// PAT without entries, which the library does not deliver, with an entry of
// PID 0, which it drops and the parser keeps, or with a programme loop that
// is no whole number of entries, whose last part it reads from the CRC.
#pragma once

// The library's headers expect the fixed-width integer types already.
#include <cstdint>
#include <cstdlib>

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/sdt.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_r582/ts_parse/ts_parse.h"
#include "tests/app_r582/ts_parse/psi_util.h"

namespace r582::psi_test {

enum class Kind { pat, pmt, sdt };
inline constexpr Kind kKinds[] = {Kind::pat, Kind::pmt, Kind::sdt};
inline std::uint8_t table_id_of(Kind k) { return k == Kind::pat ? 0x00 : k == Kind::pmt ? 0x02 : 0x42; }
inline const char* name_of(Kind k) { return k == Kind::pat ? "PAT" : k == Kind::pmt ? "PMT" : "SDT"; }

inline unsigned be16_at(const Bytes& s, std::size_t i) { return unsigned(s[i] << 8 | s[i + 1]); }

// Stores the CRC where section_length puts it; false when the length leaves
// it no room in the bytes.
inline bool fix_crc(Bytes& s) {
    if (s.size() < 3) return false;
    std::size_t len = std::size_t(s[1] & 0x0F) << 8 | s[2];
    if (len < 4 || len + 3 > s.size()) return false;
    std::size_t at = len + 3 - 4;
    std::uint32_t crc = avcLib_CalculateCRC(s.data(), s.data() + at);
    for (int i = 0; i < 4; i++) s[at + std::size_t(i)] = std::uint8_t(crc >> (24 - 8 * i));
    return true;
}

// The section of kind k built from arbitrary bytes, as described above; at
// most 1024 bytes, and at least the kind's fixed fields.
inline Bytes normalise(Kind k, const std::uint8_t* data, std::size_t size) {
    const std::size_t min_total = k == Kind::pat ? 12 : k == Kind::pmt ? 16 : 15;
    Bytes s(data, data + std::min<std::size_t>(size, 1024));
    if (s.size() < min_total) s.resize(min_total, 0);
    std::size_t len = s.size() - 3;
    s[0] = table_id_of(k);
    s[1] = std::uint8_t(0x80 | (s[1] & 0x70) | (len >> 8));
    s[2] = std::uint8_t(len);
    s[5] |= 1;
    s[6] = s[7] = 0;
    fix_crc(s);
    return s;
}

// ---- the library's view -----------------------------------------------------

struct LibEs {
    int type, pid;
    Bytes desc;
};
struct LibService {
    int id;
    std::vector<std::pair<int, Bytes>> desc;  // tag, body
};
struct LibTable {
    bool delivered = false;
    int ext = -1;                                    // tsid or programme number
    std::vector<std::pair<int, int>> programs;       // PAT: number, pid
    int pcr = -1;                                    // PMT
    std::vector<LibEs> es;                           // PMT
    std::vector<LibService> services;                // SDT
};

inline Bytes flatten(const dvbpsi_descriptor_t* d) {
    Bytes out;
    for (; d; d = d->p_next) {
        out.push_back(d->i_tag);
        out.push_back(d->i_length);
        out.insert(out.end(), d->p_data, d->p_data + d->i_length);
    }
    return out;
}

inline void lib_on_pat(void* data, dvbpsi_pat_t* pat) {
    auto* t = static_cast<LibTable*>(data);
    t->delivered = true;
    t->ext = pat->i_ts_id;
    for (auto* p = pat->p_first_program; p; p = p->p_next) t->programs.push_back({p->i_number, p->i_pid});
    dvbpsi_pat_delete(pat);
}
inline void lib_on_pmt(void* data, dvbpsi_pmt_t* pmt) {
    auto* t = static_cast<LibTable*>(data);
    t->delivered = true;
    t->ext = pmt->i_program_number;
    t->pcr = pmt->i_pcr_pid;
    for (auto* e = pmt->p_first_es; e; e = e->p_next)
        t->es.push_back({e->i_type, e->i_pid, flatten(e->p_first_descriptor)});
    dvbpsi_pmt_delete(pmt);
}
inline void lib_on_sdt(void* data, dvbpsi_sdt_t* sdt) {
    auto* t = static_cast<LibTable*>(data);
    t->delivered = true;
    t->ext = sdt->i_extension;
    for (auto* s = sdt->p_first_service; s; s = s->p_next) {
        LibService svc{s->i_service_id, {}};
        for (auto* d = s->p_first_descriptor; d; d = d->p_next)
            svc.desc.push_back({d->i_tag, Bytes(d->p_data, d->p_data + d->i_length)});
        t->services.push_back(svc);
    }
    dvbpsi_sdt_delete(sdt);
}
inline void lib_on_subtable(dvbpsi_t* h, std::uint8_t table_id, std::uint16_t ext, void* data) {
    if (table_id == 0x42) dvbpsi_sdt_attach(h, table_id, ext, lib_on_sdt, data);
}

// The section cut into transport packets (pointer field 0, stuffing behind).
inline std::vector<Bytes> packetise(unsigned pid, const Bytes& s) {
    std::vector<Bytes> out;
    std::size_t pos = 0;
    for (unsigned cc = 0; pos < s.size() || out.empty(); cc++) {
        Bytes p(188, 0xFF);
        p[0] = 0x47;
        p[1] = std::uint8_t((out.empty() ? 0x40 : 0) | (pid >> 8));
        p[2] = std::uint8_t(pid);
        p[3] = std::uint8_t(0x10 | (cc & 0x0F));
        std::size_t at = 4;
        if (out.empty()) p[at++] = 0;  // pointer field
        while (at < 188 && pos < s.size()) p[at++] = s[pos++];
        out.push_back(p);
    }
    return out;
}

inline LibTable decode_with_library(Kind k, const Bytes& s) {
    LibTable t;
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    unsigned pid = k == Kind::pat ? 0 : k == Kind::pmt ? 0x100 : 0x11;
    if (k == Kind::pat) dvbpsi_pat_attach(h, lib_on_pat, &t);
    if (k == Kind::pmt) dvbpsi_pmt_attach(h, std::uint16_t(be16_at(s, 3)), lib_on_pmt, &t);
    if (k == Kind::sdt) dvbpsi_AttachDemux(h, lib_on_subtable, &t);
    for (auto& p : packetise(pid, s)) dvbpsi_packet_push(h, p.data());
    if (k == Kind::pat) dvbpsi_pat_detach(h);
    if (k == Kind::pmt) dvbpsi_pmt_detach(h);
    if (k == Kind::sdt) dvbpsi_DetachDemux(h);
    dvbpsi_delete(h);
    return t;
}

// ---- where the two must agree -----------------------------------------------

inline bool comparable_pat(const Bytes& s) {
    int len = (s[1] & 0x0F) << 8 | s[2];
    if (len - 9 < 4 || (len - 9) % 4 != 0) return false;
    for (int p = 8; p + 4 <= 3 + len - 4; p += 4)
        if (((s[std::size_t(p) + 2] & 0x1F) << 8 | s[std::size_t(p) + 3]) == 0) return false;
    return true;
}

// A descriptor loop [p, end) that tiles into whole descriptors.
inline bool tiles(const std::uint8_t* p, const std::uint8_t* end) {
    while (end - p >= 2) p += 2 + p[1];
    return p == end;
}

// PMT: programme descriptors inside the section, stream entries tiling the
// stream loop, each stream's descriptors tiling its loop.
inline bool comparable_pmt(const Bytes& s) {
    const std::uint8_t* b = s.data();
    int len = (b[1] & 0x0F) << 8 | b[2];
    int pil = (b[10] & 0x0F) << 8 | b[11];
    if (pil > len - 13) return false;
    const std::uint8_t* p = b + 12 + pil;
    const std::uint8_t* end = b + 3 + len - 4;
    while (p < end) {
        if (end - p < 5) return false;
        int info = (p[3] & 0x0F) << 8 | p[4];
        if (info > end - p - 5 || !tiles(p + 5, p + 5 + info)) return false;
        p += 5 + info;
    }
    return tiles(b + 12, b + 12 + pil);
}

// SDT: every service whose loop fits the section has descriptors tiling it.
inline bool comparable_sdt(const Bytes& s) {
    const std::uint8_t* b = s.data();
    int len = (b[1] & 0x0F) << 8 | b[2];
    const std::uint8_t* end = b + 3 + len - 4;
    for (const std::uint8_t* p = b + 11; end - p >= 5;) {
        int dlen = (p[3] & 0x0F) << 8 | p[4];
        const std::uint8_t* d = p + 5;
        if (dlen > end - d) break;
        if (!tiles(d, d + dlen)) return false;
        p = d + dlen;
    }
    return true;
}

// The names the parser must take from one service's descriptors: service
// descriptors only, up to the first other tag; a descriptor too short for
// its name lengths ends the walk, names of full length are cut to 32 bytes.
struct Names {
    std::string prvd, svc;
};
inline void names_from(const std::vector<std::pair<int, Bytes>>& desc, Names& n) {
    for (const auto& [tag, body] : desc) {
        if (tag != 0x48) return;
        std::size_t q = 1;  // behind service_type
        if (q >= body.size()) return;
        std::size_t plen = body[q++];
        if (plen > body.size() - q) return;
        n.prvd.assign(reinterpret_cast<const char*>(&body[q]), std::min<std::size_t>(plen, TS_NAME_MAX));
        q += plen;
        if (q >= body.size()) return;
        std::size_t slen = body[q++];
        if (slen > body.size() - q) return;
        n.svc.assign(reinterpret_cast<const char*>(&body[q]), std::min<std::size_t>(slen, TS_NAME_MAX));
    }
}

// Empty when the parser and the library agree on section s (normalised),
// else what differs. `compared`, when given, tells whether the section was
// one both are meant to agree on.
inline std::string compare_section(Kind k, const Bytes& s, bool* compared = nullptr) {
    const int n = int(s.size());
    bool in = k == Kind::pat ? comparable_pat(s) : k == Kind::pmt ? comparable_pmt(s) : comparable_sdt(s);
    if (compared) *compared = in;
    if (!in) return "";
    LibTable lib = decode_with_library(k, s);
    auto differs = [&](const std::string& what) { return std::string(name_of(k)) + ": " + what; };

    if (k == Kind::pat) {
        TsInfoBox t;
        int r = tsParsePatDetail(t.get(), s.data(), n);
        if ((r == 1) != lib.delivered) return differs("verdict " + std::to_string(r));
        if (!lib.delivered) return "";
        if (t->tsid != lib.ext) return differs("tsid");
        int netpid = 0;
        std::vector<std::pair<int, int>> progs;
        for (auto [number, pid] : lib.programs) {
            if (number == 0)
                netpid = pid;
            else if (progs.size() < TS_MAX_PROG)
                progs.push_back({number, pid});
        }
        if (t->netpid != netpid) return differs("network pid");
        if (t->progCount != progs.size()) return differs("programme count " + std::to_string(t->progCount));
        for (std::size_t i = 0; i < progs.size(); i++)
            if (t->progList[i].program_number != progs[i].first || t->progList[i].pmtpid != progs[i].second)
                return differs("programme " + std::to_string(i));
        return "";
    }

    if (k == Kind::pmt) {
        ProgInfo p{};
        p.program_number = std::uint16_t(be16_at(s, 3));
        int r = tsParsePmtDetail(&p, s.data(), n);
        struct Free {
            ProgInfo& p;
            ~Free() {
                for (auto& e : p.esList) std::free(e.descriptor);
            }
        } free_copies{p};
        if ((r == 1) != lib.delivered) return differs("verdict " + std::to_string(r));
        if (!lib.delivered) return "";
        if (p.pcrpid != lib.pcr) return differs("pcr pid");
        std::size_t want = std::min<std::size_t>(lib.es.size(), TS_MAX_ES);
        if (p.esCount != want) return differs("stream count " + std::to_string(p.esCount));
        for (std::size_t i = 0; i < want; i++) {
            const EsInfo& e = p.esList[i];
            Bytes desc(e.descriptor, e.descriptor + e.descriptor_len);
            if (e.stream_type != lib.es[i].type || e.pid != lib.es[i].pid || desc != lib.es[i].desc)
                return differs("stream " + std::to_string(i));
        }
        return "";
    }

    TsInfoBox t;
    t->tsid = std::uint16_t(be16_at(s, 3));
    // The parser names only programmes it knows: one per distinct service.
    for (const auto& svc : lib.services) {
        bool known = false;
        for (int i = 0; i < t->progCount; i++) known |= t->progList[i].program_number == svc.id;
        if (!known && t->progCount < TS_MAX_PROG) t->progList[t->progCount++].program_number = std::uint16_t(svc.id);
    }
    int r = tsParseSdtDetail(t.get(), s.data(), n);
    if ((r == 1) != lib.delivered) return differs("verdict " + std::to_string(r));
    if (!lib.delivered) return "";
    for (int i = 0; i < t->progCount; i++) {
        const ProgInfo& p = t->progList[i];
        Names want;
        for (const auto& svc : lib.services)
            if (svc.id == p.program_number) names_from(svc.desc, want);
        std::string prvd(p.prvd_name, p.prvd_name_len), svc(p.svc_name, p.svc_name_len);
        if (prvd != want.prvd || svc != want.svc)
            return differs("names of service " + std::to_string(p.program_number));
    }
    return "";
}

// The sections that start in the packets of a transport stream (pointer
// field honoured), cut at their section_length where it fits the packet.
inline std::vector<Bytes> sections_of(const std::uint8_t* ts, std::size_t size) {
    std::vector<Bytes> out;
    for (std::size_t off = 0; off + 188 <= size; off += 188) {
        TsPkt pkt{};
        pkt.buf = ts + off;
        tsParseBase(&pkt, 1);
        if (!pkt.payload_unit_start_indicator || pkt.payload == nullptr) continue;
        std::size_t n = pkt.payload_len;
        if (n >= 3) n = std::min<std::size_t>(n, 3 + (std::size_t(pkt.payload[1] & 0x0F) << 8 | pkt.payload[2]));
        out.emplace_back(pkt.payload, pkt.payload + n);
    }
    return out;
}

}  // namespace r582::psi_test
