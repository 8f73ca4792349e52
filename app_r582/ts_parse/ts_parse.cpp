/*
 * Reads PAT, PMT and SDT sections out of single 188-byte transport stream packets and fills a
 * TsInfo with programmes, their streams and their service names. The three tsParse...Function
 * entries select a packet by PID, unpack it with tsParseBase and pass the payload to the matching
 * Detail parser, whose result 1 sets that table's bit in status. The PAT has to come first,
 * because the PMT is found through the programmes it lists and the SDT is compared with its tsid.
 * A section must fit in one packet, as no bytes are carried over to the next.
 */
#include "app_r582/ts_parse/ts_parse.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

constexpr int TS_PACKET = 188;

// Smallest section_length of each table: the fixed header fields after
// the length plus the CRC.
constexpr int PAT_MIN_SECTION = 9;
// 5 bytes from program_number to last_section_number, 2 for the PCR PID, 2 for program_info_length
// and 4 for the CRC.
constexpr int PMT_MIN_SECTION = 13;
// 5 bytes from the stream id to last_section_number, 2 for the original network id, 1 reserved and
// 4 for the CRC.
constexpr int SDT_MIN_SECTION = 12;

// Polynomial 0x04C11DB7, preset all ones, most significant bit first, no
// final inversion; one table step stands for eight shift-register steps.
constexpr std::array<u32, 256> make_crc_table() {
    std::array<u32, 256> t{};
    for (u32 i = 0; i < 256; i++) {
        // The index enters at the top of the register, as the most significant bit goes first.
        // Index 1 is shifted up to the top bit by seven steps, and the eighth turns it into the
        // polynomial itself, so t[1] is 0x04C11DB7.
        u32 r = i << 24;
        for (int b = 0; b < 8; b++) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        t[i] = r;
    }
    return t;
}
constexpr auto kCrcTable = make_crc_table();

u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// The checks every table shares. Returns section_length, or -1 when the
// table_id, the minimum length or the room in the buffer fails. The CRC
// is checked by the caller (the SDT reports it with its own code).
int section_length_of(const u8* buf, int bufLen, u8 table_id, int min_len) {
    if (bufLen < 3 || buf[0] != table_id) return -1;
    // Counts the bytes after the first three: B0 0D gives 13, so the buffer must hold at least 16
    // bytes.
    int len = (buf[1] & 0x0F) << 8 | buf[2];
    if (len < min_len || len + 3 > bufLen) return -1;
    return len;
}

bool crc_ok(const u8* buf, int section_length) {
    // The CRC is the last four bytes of the section: with a length of 13 it stands at offset 12
    // and covers bytes 0 to 11. The length must have passed section_length_of first, which
    // guarantees room for it.
    const u8* crc = buf + 3 + section_length - 4;
    return avcLib_CalculateCRC(buf, crc) == be32(crc);
}

void copy_name(char* dst, u8* dst_len, const u8* src, int len) {
    // Longer names are cut. The field has one byte more than TS_NAME_MAX and is cleared first, so
    // the text always ends in a zero and nothing of a longer old name remains.
    int n = len < TS_NAME_MAX ? len : TS_NAME_MAX;
    std::memset(dst, 0, TS_NAME_MAX + 1);
    std::memcpy(dst, src, size_t(n));
    *dst_len = u8(n);
}

// Walks the descriptors of one service in [p, end); only service
// descriptors are read, any other tag ends the walk.
void read_service_names(ProgInfo* prog, const u8* p, const u8* end) {
    // The bytes 48 07 01 02 41 42 02 43 44 give provider "AB" and service "CD". Each inner length
    // is checked against the end of its own descriptor, and with several service descriptors the
    // last one wins.
    while (end - p >= 2 && p[0] == 0x48) {
        const u8* dend = p + 2 + p[1];
        if (dend > end) return;
        const u8* q = p + 3;  // behind tag, length and service_type
        if (q >= dend) return;
        int plen = *q++;
        if (plen > dend - q) return;
        copy_name(prog->prvd_name, &prog->prvd_name_len, q, plen);
        q += plen;
        if (q >= dend) return;
        int slen = *q++;
        if (slen > dend - q) return;
        copy_name(prog->svc_name, &prog->svc_name_len, q, slen);
        p = dend;
    }
}

bool has_tag(const u8* d, int len, u8 want) {
    // Needs both the tag and the length byte inside the list; a single byte left at the end is not
    // looked at.
    for (int i = 0; i + 2 <= len; i += 2 + d[i + 1])
        if (d[i] == want) return true;
    return false;
}

}  // namespace

u32 avcLib_CalculateCRC(const u8* first, const u8* last) {
    // The range excludes last, and an empty one returns this start value.
    u32 crc = 0xFFFFFFFFu;
    for (const u8* p = first; p < last; p++) crc = (crc << 8) ^ kCrcTable[(crc >> 24) ^ *p];
    return crc;
}

// The upper three bits of the second byte are flags and must be masked off, so 40 11 is PID 0x0011
// in a packet that starts a unit.
u16 tsGetPid(const u8* buf) { return u16((buf[1] & 0x1F) << 8 | buf[2]); }

// Expects a whole 188-byte packet in buf. The payload and adaptation field are pointers into that
// buffer, not copies, so they last only as long as it does.
void tsParseBase(TsPkt* t, int psiFlag) {
    if (t == nullptr || t->buf == nullptr) return;
    const u8* b = t->buf;
    t->sync_byte = b[0];
    t->transport_error_indicator = b[1] >> 7 & 1;
    t->payload_unit_start_indicator = b[1] >> 6 & 1;
    t->transport_priority = b[1] >> 5 & 1;
    t->PID = tsGetPid(b);
    t->transport_scrambling_control = b[3] >> 6 & 3;
    t->adaptation_field_control = b[3] >> 4 & 3;
    t->continuity_counter = b[3] & 0x0F;
    int pos = 4;
    if (t->adaptation_field_control & 2) {
        t->adaptation_field_length = b[4];
        t->adaptation_field = b + 5;
        // An adaptation field of 183 bytes puts pos at 188, which leaves no payload; larger values
        // are caught by the same tests below.
        pos = 5 + b[4];
    } else {
        t->adaptation_field_length = 0;
        t->adaptation_field = nullptr;
    }
    // When a section starts in the packet, the first payload byte tells how many bytes to skip
    // before it. Without an adaptation field and with a pointer of 0, pos becomes 5 and 183 bytes
    // remain.
    if (psiFlag && t->payload_unit_start_indicator && pos < TS_PACKET) pos += 1 + b[pos];
    if ((t->adaptation_field_control & 1) && pos < TS_PACKET) {
        t->payload = b + pos;
        t->payload_len = u8(TS_PACKET - pos);
    } else {
        t->payload = nullptr;
        t->payload_len = 0;
    }
}

int tsParsePatDetail(TsInfo* psi, const u8* buf, int bufLen) {
    if (psi == nullptr || buf == nullptr) return -1;
    int len = section_length_of(buf, bufLen, 0x00, PAT_MIN_SECTION);
    if (len < 0 || !crc_ok(buf, len)) return -1;
    u16 tsid = be16(buf + 3);
    // The section describes a table that is not in force yet, so it is left out without being an
    // error.
    if ((buf[5] & 1) == 0) return 0;
    int sn = buf[6];
    // Section 0 fixes the stream id and the number of sections; later ones count only if their
    // stream id agrees.
    if (sn == 0) {
        psi->tsid = tsid;
        psi->last_section_number = buf[7];
    } else if (tsid != psi->tsid) {
        return 0;
    }
    // A section seen again adds nothing: its programmes are listed already.
    bool repeated = sn < 16 && (psi->section_number_flag >> sn & 1);
    if (sn < 16) psi->section_number_flag = u16(psi->section_number_flag | 1u << sn);
    if (!repeated) {
        // The length includes 5 header bytes and 4 CRC bytes around the list, so a length of 13
        // holds exactly one programme.
        for (const u8* p = buf + 8; p + 4 <= buf + 8 + (len - 9); p += 4) {
            u16 number = be16(p);
            u16 pid = be16(p + 2) & 0x1FFF;
            // Programme number 0 is no programme but names the network PID. Programmes beyond
            // TS_MAX_PROG are dropped without a sign to the caller.
            if (number == 0) {
                psi->netpid = pid;
            } else if (psi->progCount < TS_MAX_PROG) {
                ProgInfo& prog = psi->progList[psi->progCount++];
                prog.program_number = number;
                prog.pmtpid = pid;
            }
        }
    }
    // Only sections 0 to 15 are tracked, so a longer PAT never completes.
    if (psi->last_section_number >= 16) return 0;
    // One bit per section seen: with last_section_number 2 the flags must equal 7, in whatever
    // order sections 1 and 2 arrived.
    return psi->section_number_flag == (1u << (psi->last_section_number + 1)) - 1 ? 1 : 0;
}

int tsParsePmtDetail(ProgInfo* prog, const u8* buf, int bufLen) {
    if (prog == nullptr || buf == nullptr) return -1;
    int len = section_length_of(buf, bufLen, 0x02, PMT_MIN_SECTION);
    if (len < 0 || !crc_ok(buf, len)) return -1;
    // Programmes may share a PMT PID, so the number decides whose section this is; another
    // programme's yields 0, not an error.
    if (be16(buf + 3) != prog->program_number) return 0;
    if ((buf[5] & 1) == 0) return 0;
    int pil = be16(buf + 10) & 0x0FFF;
    // What remains for the stream list: a length of 23 without programme descriptors leaves 10
    // bytes, two streams of 5 bytes each.
    int loop = len - 13 - pil;
    if (loop < 0) return -1;
    prog->pcrpid = be16(buf + 8) & 0x1FFF;
    prog->program_info_length = u16(pil);

    const u8* p = buf + 12 + pil;
    const u8* end = p + loop;  // the CRC follows
    int filled = 0;
    while (p < end) {
        int info_len = end - p >= 5 ? be16(p + 3) & 0x0FFF : 0;
        if (end - p < 5 || info_len > end - p - 5) {
            std::printf("pmt parse break, out of ts packet range\n");
            return 0;
        }
        // Streams beyond TS_MAX_ES are still walked and checked, but not stored.
        if (filled < TS_MAX_ES) {
            EsInfo& es = prog->esList[filled++];
            es.stream_type = p[0];
            es.pid = be16(p + 1) & 0x1FFF;
            // The entry owns its descriptor copy, and a programme's PMT can be parsed repeatedly.
            // The pointer must therefore be null or come from malloc before the first call.
            std::free(es.descriptor);
            es.descriptor = nullptr;
            es.descriptor_len = 0;
            if (info_len > 0) {
                es.descriptor = static_cast<u8*>(std::malloc(size_t(info_len)));
                // If memory is short the stream stays listed, with a null descriptor and length 0.
                if (es.descriptor != nullptr) {
                    std::memcpy(es.descriptor, p + 5, size_t(info_len));
                    es.descriptor_len = u16(info_len);
                }
            }
        }
        p += 5 + info_len;
    }
    prog->esCount = u16(filled);
    prog->status = 1;
    return 1;
}

int tsParseSdtDetail(TsInfo* tsInfo, const u8* buf, int bufLen) {
    if (tsInfo == nullptr || buf == nullptr || bufLen < 3 || buf[0] != 0x42) return -1;
    int len = section_length_of(buf, bufLen, 0x42, SDT_MIN_SECTION);
    if (len < 0) {
        std::printf("tsParseSdtDetail 2\r\n");
        return -1;
    }
    if (!crc_ok(buf, len)) {
        std::printf("tsParseSdtDetail 3\r\n");
        return -2;
    }
    // Service ids are unique only within one stream, so a table for another stream must not name
    // these programmes.
    if (be16(buf + 3) != tsInfo->tsid) {
        std::printf("tsParseSdtDetail 4\r\n");
        return -1;
    }
    if ((buf[5] & 1) == 0) {
        std::printf("tsParseSdtDetail 5\r\n");
        return 0;
    }
    const u8* end = buf + 3 + len - 4;
    // The services start behind 11 bytes of header. Each entry has 5 fixed bytes and then its
    // descriptors, and the walk stops before the CRC.
    for (const u8* p = buf + 11; end - p >= 5;) {
        u16 service_id = be16(p);
        int dlen = be16(p + 3) & 0x0FFF;
        const u8* d = p + 5;
        if (dlen > end - d) break;  // loop runs past the section: nothing more to trust
        // The service id equals the programme number from the PAT; services that are not listed
        // there are skipped.
        for (int i = 0; i < tsInfo->progCount && i < TS_MAX_PROG; i++) {
            if (tsInfo->progList[i].program_number == service_id) {
                read_service_names(&tsInfo->progList[i], d, d + dlen);
                break;
            }
        }
        p = d + dlen;
    }
    return 1;
}

int tsParsePATFunction(TsInfo* tsInfo, TsPkt* tsPkt) {
    // Once the table is complete, further packets are not parsed. The return value is the whole
    // status word with the bits of all tables, whether or not this packet added anything.
    if (!(tsInfo->status & TS_PAT_DONE) && tsGetPid(tsPkt->buf) == 0) {
        tsParseBase(tsPkt, 1);
        if (tsPkt->payload != nullptr &&
            tsParsePatDetail(tsInfo, tsPkt->payload, tsPkt->payload_len) == 1)
            tsInfo->status |= TS_PAT_DONE;
    }
    return tsInfo->status;
}

int tsParsePMTFunction(TsInfo* tsInfo, TsPkt* tsPkt) {
    u16 pid = tsGetPid(tsPkt->buf);
    for (int i = 0; i < tsInfo->progCount && i < TS_MAX_PROG; i++) {
        // Unlike the PAT and SDT entries this one does not stop at its done bit, as the bit is set
        // by the first programme that succeeds while others may still wait. The walk goes on after
        // a match for programmes sharing the PID.
        if (tsInfo->progList[i].pmtpid != pid) continue;
        tsParseBase(tsPkt, 1);
        if (tsPkt->payload != nullptr &&
            tsParsePmtDetail(&tsInfo->progList[i], tsPkt->payload, tsPkt->payload_len) == 1)
            tsInfo->status |= TS_PMT_DONE;
    }
    return tsInfo->status;
}

int tsParseSDTFunction(TsInfo* tsInfo, TsPkt* tsPkt) {
    if (!(tsInfo->status & TS_SDT_DONE) && tsGetPid(tsPkt->buf) == 0x11) {
        tsParseBase(tsPkt, 1);
        if (tsPkt->payload != nullptr &&
            tsParseSdtDetail(tsInfo, tsPkt->payload, tsPkt->payload_len) == 1)
            tsInfo->status |= TS_SDT_DONE;
    }
    return tsInfo->status;
}

int ac3DescrptorTag(const u8* descriptor, int stream_type, int es_info_len) {
    if (descriptor == nullptr || es_info_len < 1) return 0;
    // Private data streams are marked by the DVB descriptors for AC-3 (0x6A) and enhanced AC-3
    // (0x7A). The ATSC stream types 0x81 and 0x87 must carry descriptor 0x81 instead.
    if (stream_type == 0x06)
        return has_tag(descriptor, es_info_len, 0x6A) || has_tag(descriptor, es_info_len, 0x7A);
    if (stream_type == 0x81 || stream_type == 0x87) return has_tag(descriptor, es_info_len, 0x81);
    return 0;
}

u32 DescrptorTag(const u8* descriptor, int es_info_len) {
    if (descriptor == nullptr || es_info_len < 1) return 0;
    u32 result = 0;
    int count = 0;
    // A tag in the very last byte has no length byte; it is taken as empty, which ends the loop.
    for (int i = 0; i < es_info_len; i += 2 + (i + 1 < es_info_len ? descriptor[i + 1] : 0)) {
        u8 tag = descriptor[i];
        bool known = tag == 0x6A || tag == 0x81 || tag == 0x87 || tag == 0x7A || tag == 0x59 ||
                     tag == 0x56;
        if (!known) continue;
        // The result has room for four tags, so a fifth known one ends the search, even if it is
        // 0x59.
        if (count == 4) break;
        if (tag == 0x59) {
            // Language bytes missing from a short descriptor read as 0.
            int body_len = i + 1 < es_info_len ? descriptor[i + 1] : 0;
            u32 word = tag;
            for (int k = 0; k < 3; k++) {
                int at = i + 2 + k;
                if (k < body_len && at < es_info_len) word |= u32(descriptor[at]) << (8 * (k + 1));
            }
            // A 0x59 descriptor replaces the tags collected so far: with the language "eng" the
            // result is 0x676E6559, tag lowest and letters above it.
            return word;
        }
        // First tag in the lowest byte: 0x6A followed by 0x56 gives 0x0000566A.
        result |= u32(tag) << (8 * count++);
    }
    return result;
}
