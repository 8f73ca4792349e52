/*
 * Turns the PSI packets stored for a card's ports into the PIDs, stream types and ES info the card
 * is set up with. A task per slot polls for parse requests; one request makes it run a pass over
 * all ports. For a port, the PAT gives the programmes, sections are pieced together from the
 * packet ring into r582_sec_state and analysed, and the first programme fills the port's
 * parameters. Steps across ports come after that, since making output PIDs unique and finding
 * source ports both read what the port parses wrote. The card's blocks are marked modified at the
 * end.
 */
#include "r582_trc/r582_ts_parse.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/chassis/chassis_fw.h"
#include "r582_trc/r582_back.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_espass.h"
#include "r582_trc/r582_fields.h"
#include "r582_trc/r582_pending.h"

// Input PIDs of the pass-through streams. A parse fills entries 0 to 14, with 0x1FFF where there
// is no stream, and leaves 15 to 19 at zero.
std::uint16_t r582_fpga_es_pass_stream_trans_pid[MAX_BOARD_NUM][R582_PORT_NUM][20];
// Indexed by the record number in prog.es, not by a count of audio streams. Record 0 is the video,
// so entry 0 stays zero.
std::uint8_t r582AudioDescriptor[MAX_BOARD_NUM][R582_PORT_NUM][21];
// One state per slot, not per port: a search for one port overwrites the pieces of the last, so a
// section must be analysed before the next search starts.
r582_section_state_t r582_sec_state[MAX_BOARD_NUM];

namespace {

// One full turn of the ring without a packet that counts ends a search.
constexpr int kRingBudget = R582_PSI_PKT_NUM;
// Pass-through streams use es_info_param[5] to [19]; entries 0 to 4 hold the video and up to four
// audio streams.
constexpr int kPassMax = 15;
constexpr int kEsInfoMax = 188;
constexpr std::uint32_t kAllBlocks = 0xFF0E7F;
constexpr std::uint32_t kAllPorts = 0xFFFFFF;
constexpr int kCandidateLimit = 572;
constexpr std::uint16_t kSdtPid = 0x11;
constexpr int kSdtTable = 0x42;
// Searches of one table: each brings a section number the mask has not
// seen, so more than it holds cannot happen.
constexpr int kTablePasses = 32;

// Set by r582_ts_parse_stop and cleared by the task as it leaves, so a stop that comes before the
// loop starts still takes effect.
std::atomic<bool> g_stop[MAX_BOARD_NUM];

using r582::trc::rd16;
std::uint32_t rd32(const std::uint8_t* p) { return std::uint32_t(rd16(p)) << 16 | rd16(p + 2); }

// total includes the four CRC bytes. Less than that is refused first, because the unsigned
// subtraction would wrap and point far outside the section.
bool crc_ok(const std::uint8_t* s, std::uint32_t total) {
    if (total < 4) return false;
    const std::uint8_t* crc = s + total - 4;
    return avcLib_CalculateCRC(s, crc) == rd32(crc);
}

bool is_video(unsigned t) { return t == 0x01 || t == 0x02 || t == 0x10 || t == 0x1B; }
bool is_audio(unsigned t) {
    return t == 0x03 || t == 0x04 || t == 0x0F || t == 0x11 || t == 0x81 || t == 0x87 || t == 0x06;
}

// Leaves the cursor and the mask of seen sections alone, so the next search goes on through the
// ring and still refuses repeats.
void reset_pieces(r582_section_state_t& s) {
    s.r582SecToPktNum = 0;
    s.r582SectionLength = 0;
    std::memset(s.r582SecToPktLen, 0, sizeof s.r582SecToPktLen);
}

// Needed between tables: section 0 of the next table would otherwise count as a repeat of this
// one's and never be collected.
void clear_seen(r582_section_state_t& s) {
    s.r582SecNumHave = 0;
    s.r582LastSecNum = 0;
}

// The write offset is the sum of the lengths so far, so the new length may be entered only after
// the copy. A length fits one byte because a packet gives at most 184 bytes of payload.
bool append_piece(r582_section_state_t& s, const std::uint8_t* p, int len) {
    if (s.r582SecToPktNum >= R582_SEC_PIECES) return false;
    std::memcpy(s.bytes + s.assembled(), p, std::size_t(len));
    s.r582SecToPktLen[s.r582SecToPktNum++] = std::uint8_t(len);
    return true;
}

// Copies whole descriptors that fit the 188-byte field; a cut descriptor
// would turn into garbage in the PMT the card builds from it.
void copy_es_info(r582_es_info_param_t& dst, const R582TsEs& rec) {
    std::memset(dst.es_info, 0, sizeof dst.es_info);
    std::uint32_t len = rec.es_info ? rec.es_info_length : 0;
    if (len > std::uint32_t(kEsInfoMax)) {
        std::uint32_t keep = 0;
        // With whole descriptors of 100, 80 and 60 bytes, keep goes to 100 and 180; the third
        // would reach 240, so 180 bytes are copied. The first test makes sure the length byte lies
        // inside the data before it is read.
        while (keep + 2 <= len && keep + 2u + rec.es_info[keep + 1] <= std::uint32_t(kEsInfoMax))
            keep += 2u + rec.es_info[keep + 1];
        len = keep;
    }
    if (len) std::memcpy(dst.es_info, rec.es_info, len);
    dst.es_info_length = len;
}

void copy_name(std::uint8_t* dst, std::uint32_t* dst_len, const char* src, unsigned len) {
    // The destination needs 32 bytes: 31 characters and the terminator. The SDT parser keeps up to
    // 32, so a name of that length loses its last character here.
    unsigned n = std::min(len, 31u);
    std::memcpy(dst, src, n);
    dst[n] = 0;
    *dst_len = n;
}

const std::uint8_t* stored_packet(const R582CardParamT* b, int port, std::uint32_t ref) {
    const r582_psi_pkt_t* p = r582_psi_ref_packet(b, port, ref);
    return p ? p->psiData : nullptr;
}

// Run when a port has no usable PAT, so that pass-through streams of an earlier parse do not stay
// enabled.
void clear_pass_list(r582_card_es_info_t& es) {
    es.es_count = 0;
    for (int k = 5; k < 20; ++k) es.es_info_param[k].pass_enable = 0;
}

}  // namespace

// Counts payload as received, with any stuffing after the section, so it may be larger than the
// section's own length.
std::uint32_t r582_section_state_t::assembled() const {
    std::uint32_t n = 0;
    for (int i = 0; i < r582SecToPktNum; ++i) n += r582SecToPktLen[i];
    return n;
}

std::uint16_t tsGetPid(const std::uint8_t* packet) { return rd16(packet + 1) & 0x1FFF; }

// Finds the payload behind the adaptation field and, in a unit start, behind the pointer field.
// With an adaptation length of 7 and a pointer of 0, adapt is 8 and pointer 1: the payload starts
// at byte 13 and has 175 bytes. The caller must have checked that the packet has a payload at all;
// on 0 the outputs are not written.
int r582_prog_FindValidData(const std::uint8_t* packet, const std::uint8_t** payload, int* len) {
    unsigned afc = packet[3] >> 4 & 3;
    int adapt = afc == 3 ? packet[4] + 1 : 0;
    // Must come before the pointer is read: with adapt at most 183, the pointer byte is at most
    // byte 187, the last of the packet.
    if (adapt > 183) return 0;
    int pointer = packet[1] & 0x40 ? packet[4 + adapt] + 1 : 0;
    if (adapt + pointer > 183) return 0;
    *payload = packet + 4 + adapt + pointer;
    *len = 184 - adapt - pointer;
    return 1;
}

// Returns 1 for a section number not seen since the last clear_seen and marks it. Bytes 6 and 7
// are read unchecked, so the caller must have at least 8 bytes.
int r582_prog_CheckSectionRepeat(int slot, const std::uint8_t* section) {
    r582_section_state_t& s = r582_sec_state[slot];
    unsigned number = section[6], last = section[7];
    // The mask holds section numbers 0 to 31.
    if (number > 31 || last > 31) return 0;
    // Stored for repeats too, so the completeness check works with the latest header.
    s.r582LastSecNum = std::uint8_t(last);
    if (s.r582SecNumHave & 1u << number) return 0;
    s.r582SecNumHave |= 1u << number;
    return 1;
}

// With a last number of 2 and sections 0 and 2 seen, the mask is binary 101, number 1 is missing
// and the result is 0. A last number of 0 is complete at once, so ask only after a section has
// been found.
int r582_prog_CheckTableComplete(int slot) {
    const r582_section_state_t& s = r582_sec_state[slot];
    if (s.r582LastSecNum == 0) return 1;
    for (unsigned n = 0; n <= s.r582LastSecNum; ++n)
        if (!(s.r582SecNumHave & 1u << n)) return 0;
    return 1;
}

namespace {

// One section of the ring: a programme number (bytes 3-4) and a table id
// select, when given (0, -1: any).
int search_section(int slot, const r582_psi_pkt_t* ring, int n, std::uint16_t pid, int type, int prog_no,
                   int table_id) {
    // Returns 1 even when no section was found, so callers must also look at r582SecToPktNum; -1
    // means the ring held too few matching packets. n is the number of packets still to be
    // counted: unit starts of this PID and type, and continuations of the section being collected.
    r582_section_state_t& s = r582_sec_state[slot];
    reset_pieces(s);
    bool collecting = false;
    int budget = kRingBudget;
    while (n > 0) {
        // The budget is refilled at each counted packet, so it runs out only when a whole turn
        // brings none. A half-collected section is then thrown away.
        if (budget-- <= 0) {
            bbPrintf("Read packet error %d, %d\n", pid, type);
            reset_pieces(s);
            return -1;
        }
        // The cursor moves before it is used, so between calls it names the last packet looked at.
        // Stepping it back by one therefore hands that packet to the next search.
        s.cursor = (s.cursor + 1) % R582_PSI_PKT_NUM;
        const r582_psi_pkt_t& e = ring[s.cursor];
        if ((e.pid & 0x1FFF) != pid || e.psiType != type) continue;
        const std::uint8_t* pkt = e.psiData;
        unsigned afc = pkt[3] >> 4 & 3;
        const std::uint8_t* pay;
        int len;
        if (pkt[1] & 0x40) {
            if (collecting) {
                // Not taken: the next search starts with it.
                s.cursor = (s.cursor + R582_PSI_PKT_NUM - 1) % R582_PSI_PKT_NUM;
                break;
            }
            --n;
            budget = kRingBudget;
            if (afc != 1 && afc != 3) continue;
            // The tests below read the programme number in bytes 3 and 4 and the section numbers
            // in bytes 6 and 7. A start with less than 8 bytes of payload is passed over.
            if (!r582_prog_FindValidData(pkt, &pay, &len) || len < 8) continue;
            // Both filters come before the repeat check, because several programmes may share a
            // PMT PID and their sections must not mark numbers in this table's mask.
            if (prog_no && rd16(pay + 3) != prog_no) continue;
            if (table_id >= 0 && pay[0] != table_id) continue;
            // Every number counts, the only section's too: a table whose
            // sections never complete then runs out of new ones.
            if (!r582_prog_CheckSectionRepeat(slot, pay)) continue;
            append_piece(s, pay, len);
            collecting = true;
        } else {
            // A continuation with no accepted start before it belongs to a section that was
            // filtered out or already seen. It uses up budget but not n.
            if (!collecting) continue;
            --n;
            budget = kRingBudget;
            if (afc != 1 && afc != 3) continue;
            if (!r582_prog_FindValidData(pkt, &pay, &len)) continue;
            if (!append_piece(s, pay, len)) {
                bbPrintf("slot %d, PID %x: section of more than %d packets dropped\n", slot, pid, R582_SEC_PIECES);
                // The section's number stays marked, so later copies of it are not tried again for
                // this table. The search goes on with other sections.
                reset_pieces(s);
                collecting = false;
            }
        }
    }
    // Bytes B0 2D give a length of 0x02D, or 45, and a section of 48 bytes. Only ten bits are
    // taken; the SDT parser reads its own twelve-bit length from the bytes.
    if (s.assembled() >= 3) s.r582SectionLength = std::uint16_t(s.bytes[2] | (s.bytes[1] & 0x03) << 8);
    return 1;
}

// The SDT of the port's input: every section of table 0x42 on PID 0x11 in
// the ring, each assembled across its packets; the section's own length
// and CRC bound it. True when one parsed.
bool parse_sdt(R582CardParamT* b, int slot, int port, R582TsInfo* info) {
    r582_section_state_t& s = r582_sec_state[slot];
    const r582_out_para_t& o = b->oPara[port];
    int n = o.pktNum[R582_PSI_SDT];
    // A port with no stored SDT packets or no SDT reference is left before the shared state is
    // touched.
    if (n == 0 || b->ts_parse_params[port].sdt == 0) return false;
    clear_seen(s);
    bool parsed = false;
    for (int pass = 0; pass < kTablePasses; ++pass) {
        int r = search_section(slot, o.psiPkt, n, kSdtPid, R582_PSI_SDT, 0, kSdtTable);
        if (r != 1 || s.r582SecToPktNum == 0) break;
        // A section that fails its checks does not end the loop, and one good section is enough
        // for success. The mask counts sections found, not sections parsed.
        if (R582tsParseSdt(info, s.bytes, int(s.assembled())) == 1) parsed = true;
        reset_pieces(s);
        if (r582_prog_CheckTableComplete(slot)) break;
    }
    reset_pieces(s);
    clear_seen(s);
    if (parsed) info->flags |= R582_TS_SDT_PARSED;
    return parsed;
}

}  // namespace

int r582_prog_SearchSection(int slot, const r582_psi_pkt_t* ring, int n, std::uint16_t pid, int type,
                            int prog_no) {
    // No table id is asked for here; r582_prog_PmtAnalyse checks the id itself.
    return search_section(slot, ring, n, pid, type, prog_no, -1);
}

int r582_prog_SearchTable(R582CardParamT* b, int slot, int port, R582TsInfo* info, std::uint16_t pid, int type,
                          int prog_no) {
    // Returns 1 once all section numbers up to the last have been found. Sections are analysed as
    // they arrive, so records written before a return of 0 stay in info.
    r582_section_state_t& s = r582_sec_state[slot];
    clear_seen(s);
    // The range test guards the index into pktNum. A type outside it ends like one with no stored
    // packets, without a message.
    int n = type >= 0 && type < 12 ? b->oPara[port].pktNum[type] : 0;
    if (n == 0) return 0;
    for (int pass = 0; pass < kTablePasses; ++pass) {
        int r = r582_prog_SearchSection(slot, b->oPara[port].psiPkt, n, pid, type, prog_no);
        bool brought = r == 1 && s.r582SecToPktNum > 0;
        if (!brought) break;
        // The analysis clears the pieces but not the mask, which the completeness check on the
        // next line needs.
        if (type == R582_PSI_PMT) r582_prog_PmtAnalyse(slot, info, port);
        if (r582_prog_CheckTableComplete(slot)) return 1;
    }
    clear_seen(s);
    bbPrintf("slot %d, port %d, Search section error\n", slot, port);
    return 0;
}

void r582_prog_PmtAnalyse(int slot, R582TsInfo* info, int port) {
    // Takes the section that the last search left in the slot's state. Each way out resets the
    // pieces, so a section is analysed once at most.
    r582_section_state_t& s = r582_sec_state[slot];
    if (!info) {
        bbPrintf("r582_prog_PmtAnalyse, pProgList == NULL\n");
        reset_pieces(s);
        return;
    }
    // The length field does not count the first three bytes. The smallest accepted length, 13, is
    // nine header bytes and the CRC, 16 in all; the largest, 1021, makes 1024. A total above the
    // assembled bytes means that packets are missing.
    std::uint32_t total = 3u + s.r582SectionLength;
    const std::uint8_t* sec = s.bytes;
    // The length field and the CRC decide what of the pieces is the section.
    if (s.assembled() < 16 || sec[0] != 0x02 || s.r582SectionLength < 13 || s.r582SectionLength > 1021 ||
        total > s.assembled()) {
        bbPrintf("slot %d, port %d, PMT section length %d error\n", slot, port, s.r582SectionLength);
        reset_pieces(s);
        return;
    }
    if (!crc_ok(sec, total)) {
        bbPrintf("slot %d, port %d, PMT CRC error\n", slot, port);
        reset_pieces(s);
        return;
    }
    // The programme must already be in the list the PAT gave; the PMT adds to entries but makes
    // none.
    std::uint16_t number = rd16(sec + 3);
    R582TsProg* match = nullptr;
    int index = 0;
    for (int i = 0; i < info->program_count && i < R582_TS_MAX_PROG && !match; ++i)
        if (info->prog[i].program_number == number) {
            match = &info->prog[i];
            index = i;
        }
    if (!match) {
        bbPrintf("r582_prog_PmtAnalyse, not find matched program\n");
        reset_pieces(s);
        return;
    }
    // Bytes E1 00 give PID 0x100: the upper three bits are reserved and masked off.
    match->pcr_pid = std::uint16_t(sec[9] | (sec[8] & 0x1F) << 8);
    r582_prog_PmtAnalyseEsInfo(slot, match, port, index == 0);
    reset_pieces(s);
}

namespace {

// The descriptor that makes a stream-type-6 ES a record, 0 for none; -1
// when the ES is skipped.
int type6_tag(const std::uint8_t* d, unsigned len) {
    // No descriptors at all still makes a record, with tag 0. Descriptors without one of those
    // below give -1. The first match in the list decides.
    if (len == 0) return 0;
    for (unsigned at = 0; at + 2 <= len;) {
        unsigned tag = d[at], dl = d[at + 1];
        // A descriptor that runs past the ES info ends the search, so neither its body nor what
        // follows is read.
        if (at + 2 + dl > len) break;
        if (tag == 0x6A || tag == 0x7A || tag == 0x59 || tag == 0x56) return int(tag);
        if (tag == 0x05 && dl >= 4 && std::memcmp(d + at + 2, "BSSD", 4) == 0) return 0x05;
        at += 2 + dl;
    }
    return -1;
}

}  // namespace

// Relies on r582_prog_PmtAnalyse having checked length and CRC, as it reads the section header
// without tests of its own.
void r582_prog_PmtAnalyseEsInfo(int slot, R582TsProg* prog, int port, bool first_program) {
    const r582_section_state_t& s = r582_sec_state[slot];
    const std::uint8_t* sec = s.bytes;
    // With a section length of 45 the section has 48 bytes and the ES loop ends at byte 44, where
    // the CRC starts.
    std::uint32_t end = 3u + s.r582SectionLength - 4;  // the CRC is no ES
    // Skips the 12 header bytes and the programme descriptors; with 6 bytes of descriptors the
    // first ES is at byte 18. A start beyond end simply gives no streams.
    std::uint32_t at = 12u + (rd16(sec + 10) & 0x3FF);
    // New records go behind the highest one in use, so a second section of the same PMT adds its
    // streams. Record 0 is kept for the video.
    int next = 1;
    for (int j = 1; j < R582_TS_MAX_ES; ++j)
        if (prog->es[j].stream_type) next = j + 1;
    while (at + 5 <= end) {
        unsigned t = sec[at];
        std::uint16_t pid = rd16(sec + at + 1) & 0x1FFF;
        unsigned il = rd16(sec + at + 3) & 0x3FF;
        const std::uint8_t* info = sec + at + 5;
        if (at + 5 + il > end) break;
        // Moved on before any of the skips below, or a skipped stream would be read again without
        // end.
        at += 5 + il;
        int tag = 0;
        bool record = false;
        // A video stream always takes record 0, so a later one replaces an earlier one. Its ES
        // info is not kept.
        if (t == 0x01 || t == 0x02 || t == 0x1B) {
            prog->es[0].stream_type = std::uint8_t(t);
            prog->es[0].pid = pid;
            continue;
        }
        // Types 0x82 and 0x89 get a record but are not in is_audio, so the port parse takes them
        // as pass-through streams only.
        if (t == 0x03 || t == 0x04 || t == 0x0F || t == 0x11 || t == 0x81 || t == 0x87 || t == 0x82 || t == 0x89) {
            record = true;
        } else if (t == 0x06) {
            tag = type6_tag(info, il);
            record = tag >= 0;
        }
        // With all records used the loop still runs on, since a video stream may come later and
        // has its own place.
        if (!record || next >= R582_TS_MAX_ES) continue;
        R582TsEs& r = prog->es[next];
        r.stream_type = std::uint8_t(t);
        r.pid = pid;
        // The length is set only after the copy exists, so a length above zero means that es_info
        // is valid. If the allocation fails, the stream is kept without its descriptors.
        r.es_info_length = 0;
        delete[] r.es_info;
        r.es_info = nullptr;
        if (il) {
            r.es_info = new (std::nothrow) std::uint8_t[il];
            if (r.es_info) {
                std::memcpy(r.es_info, info, il);
                r.es_info_length = std::uint16_t(il);
            } else {
                bbPrintf("Slot:%d, port:%d r582_prog_PmtAnalyseEsInfo malloc err \r\n", slot, port);
            }
        }
        // Tags are kept for the programme that feeds the port; the PMTs of
        // the others are analysed later and must not overwrite them.
        if (first_program && next < 21) r582AudioDescriptor[slot][port][next] = std::uint8_t(tag > 0 ? tag : 0);
        ++next;
    }
    // Only what got a record counts: an ES count over skipped streams would
    // make empty records look like streams.
    int count = prog->es[0].stream_type ? 1 : 0;
    for (int j = 1; j < R582_TS_MAX_ES; ++j)
        if (prog->es[j].stream_type) ++count;
    prog->es_count = std::uint16_t(count);
}

// Attaches provider and service names to programmes already listed from the PAT; info must not be
// null. Returns 1 when the section was read, 0 when there is no data or the table is not yet in
// force, -1 for a wrong table, length or transport stream, and -2 for a bad CRC.
int R582tsParseSdt(R582TsInfo* info, const std::uint8_t* s, int length) {
    if (!s || length <= 0) return 0;
    if (length < 3 || s[0] != 0x42) return -1;
    int total = 3 + ((s[1] & 0x0F) << 8 | s[2]);
    // Eleven header bytes and four of CRC make 15, an SDT with no services. length may be larger
    // than total, because assembled payload can end in stuffing.
    if (total < 15 || total > length) return -1;
    if (!crc_ok(s, std::uint32_t(total))) return -2;
    if (rd16(s + 3) != info->transport_stream_id) return -1;
    if (!(s[5] & 1)) return 0;
    int end = total - 4;
    for (int at = 11; at + 5 <= end;) {
        std::uint16_t sid = rd16(s + at);
        int loop = rd16(s + at + 3) & 0x0FFF;
        // The descriptors are cut off at the CRC, but the next service is found by the declared
        // length, so a loop that is too long also ends the outer one.
        int d = at + 5, dend = std::min(d + loop, end);
        at = d + loop;
        R582TsProg* prog = nullptr;
        for (int i = 0; i < info->program_count && i < R582_TS_MAX_PROG; ++i)
            if (info->prog[i].program_number == sid) prog = &info->prog[i];
        if (!prog) continue;
        while (d + 2 <= dend) {
            int tag = s[d], dl = s[d + 1];
            if (d + 2 + dl > dend) break;
            if (tag == 0x48 && dl >= 3) {
                const std::uint8_t* p = s + d + 2;
                const std::uint8_t* pend = p + dl;
                int pl = p[1];
                // The length byte of the service name must lie inside the descriptor, hence >=;
                // the name itself may end exactly with it. With names of 3 and 4 bytes, dl is 10,
                // the second length is p[5] and 3 + 3 + 4 reaches pend exactly.
                if (p + 2 + pl >= pend) break;
                int sl = p[2 + pl];
                if (p + 3 + pl + sl > pend) break;
                // Names are cut to 32 bytes and have no terminator; copy_name adds one.
                prog->provider_name_len = std::uint8_t(std::min(pl, 32));
                std::memcpy(prog->provider_name, p + 2, prog->provider_name_len);
                prog->service_name_len = std::uint8_t(std::min(sl, 32));
                std::memcpy(prog->service_name, p + 3 + pl, prog->service_name_len);
            }
            d += 2 + dl;
        }
    }
    return 1;
}

// Works on single packets handed in one after another, where parse_sdt works on the ring. The
// flags come back unchanged until a section has parsed, and once the SDT flag is set further
// packets are ignored.
std::uint32_t R582tsParseSDT(R582TsInfo* info, R582TsPkt* pkt) {
    if (!info) return 0;
    if (!pkt || !pkt->packet || info->flags & R582_TS_SDT_PARSED || tsGetPid(pkt->packet) != 0x11) return info->flags;
    if (tsParseBase(pkt, 1) != 0) return info->flags;
    if (R582tsParseSdt(info, pkt->section, pkt->section_len) == 1) info->flags |= R582_TS_SDT_PARSED;
    return info->flags;
}

// Frees the ES info of all records and empties the struct but does not delete it, so one
// R582TsInfo can serve port after port. A second call is harmless because the pointers are null by
// then.
void r582_ts_info_release(R582TsInfo* info) {
    if (!info) return;
    for (R582TsProg& p : info->prog)
        for (R582TsEs& e : p.es) delete[] e.es_info;
    *info = R582TsInfo{};
}

// Position 0 is the video; the low half of es_pass_pid[k] is 2k + 1 and the high half 2k + 2, so a
// PID in the high half of word 1 gives 4. A later match replaces an earlier one, and -1 means no
// match or no card.
int R582_find_state_base_pid(int slot, int port, std::uint32_t pid) {
    R582CardParamT* b = get_r582_card_para(slot);
    if (!b) return -1;
    const r582_ts_rcv_param_t& tr = b->params.port_param[port].TsRcvParams;
    int pos = tr.rcvVidPid == pid ? 0 : -1;
    for (int k = 0; k < 7; ++k) {
        if ((tr.es_pass_pid[k] & 0x1FFF) == pid) pos = 2 * k + 1;
        if ((tr.es_pass_pid[k] >> 16 & 0x1FFF) == pid) pos = 2 * k + 2;
    }
    return pos;
}

// ---- the task ----

int r582_ts_parse_open(R582TsParseTask* t, int slot) {
    *t = R582TsParseTask{};
    // The task was blanked first, so r582_ts_parse_close can run after a failure at any later step
    // and finds null for what was not allocated.
    t->slot = slot;
    t->info = new (std::nothrow) R582TsInfo{};
    if (!t->info) {
        bbPrintf("Slot:%d, r582_task_ts_parse parseTsInfo malloc err \r\n", slot);
        return -1;
    }
    t->pkt = new (std::nothrow) R582TsPkt{};
    if (!t->pkt) {
        bbPrintf("Slot:%d, r582_task_ts_parse TsPkt malloc err \r\n", slot);
        r582_ts_parse_close(t);
        return -1;
    }
    t->remap.capacity = R582_REMAP_CAPACITY;
    if (!r582_vemo_pid_remap_create(&t->remap)) {
        bbPrintf("Slot:%d, r582_task_ts_parse pid_remap malloc err \r\n", slot);
        r582_ts_parse_close(t);
        return -1;
    }
    t->store_port = new (std::nothrow) std::uint32_t[R582_STORE_PORT_NUM]{};
    if (!t->store_port) {
        bbPrintf("Slot:%d, r582_task_ts_parse store_port malloc err \r\n", slot);
        r582_ts_parse_close(t);
        return -1;
    }
    return 0;
}

void r582_ts_parse_close(R582TsParseTask* t) {
    // The ES info arrays belong to the records inside info, so they have to go before info itself.
    r582_ts_info_release(t->info);
    delete t->info;
    delete t->pkt;
    r582_vemo_pid_remap_delete(&t->remap);
    delete[] t->store_port;
    *t = R582TsParseTask{};
}

// Takes all requests of the slot at once under the lock. Which port asked does not matter to the
// caller, as a pass parses them all; a request set afterwards waits for the next poll.
bool r582_ts_parse_requests(int slot) {
    R582CardParamT* b = get_r582_card_para(slot);
    if (!b) return false;
    R582SetLock lk(slot);
    bool any = false;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        if (b->ts_parse_params[p].parse_start == 0) continue;
        b->ts_parse_params[p].parse_start = 0;
        bbPrintf("R582_slot:%d, port:%d r582_task_ts_parse here \r\n", slot, p);
        any = true;
    }
    return any;
}

void r582_ts_parse_port(R582TsParseTask* t, int port) {
    const int slot = t->slot;
    R582CardParamT* b = get_r582_card_para(slot);
    if (!b) return;
    // Held for the whole port, so others who take the lock never see the default PIDs written
    // below in place of results.
    R582SetLock lk(slot);
    r582_ts_rcv_param_t& tr = b->params.port_param[port].TsRcvParams;
    r582_card_es_info_t& es = b->card_es_info[port];

    std::uint16_t aud_pid[R582_TS_MAX_ES], aud_bb[R582_TS_MAX_ES];
    std::uint8_t aud_type[R582_TS_MAX_ES] = {}, aud_tag[R582_TS_MAX_ES] = {};
    // 0x1FFF, the null packet PID, stands for no stream in these arrays and is tested for further
    // down.
    std::fill(std::begin(aud_pid), std::end(aud_pid), 0x1FFF);
    std::fill(std::begin(aud_bb), std::end(aud_bb), 0x1FFF);
    std::uint16_t pass_pid[kPassMax], pass_bb[kPassMax];
    std::fill(std::begin(pass_pid), std::end(pass_pid), 0x1FFF);
    int aud_n = 0, pass_n = 0;
    std::uint16_t vid_pid = 0, vid_bb = 0, pcr_bb = 0;
    std::uint8_t vid_type = 0;
    for (r582_es_info_param_t& e : es.es_info_param) {
        std::memset(e.es_info, 0, sizeof e.es_info);
        e.es_info_length = 0;
    }
    std::memset(r582_fpga_es_pass_stream_trans_pid[slot][port], 0, sizeof r582_fpga_es_pass_stream_trans_pid[slot][port]);
    std::memset(r582AudioDescriptor[slot][port], 0, sizeof r582AudioDescriptor[slot][port]);

    // Defaults for an early return. The four positions get different values, and input equals
    // output, so r582_ts_parse_unique_pids finds nothing to replace among ports left like this.
    tr.rcvVidPid = tr.dst_v_pid = 0x1FFD;
    tr.rcvPcrPid = tr.dst_pcr_pid = 0x1FFE;
    tr.rcvAudPid[0] = tr.dst_a_pid[0] = 0x1FFC;
    tr.rcvAudPid[1] = tr.dst_a_pid[1] = 0x1FFB;
    tr.rcvVidFormat = 2;
    tr.rcvAudFormat[0] = tr.rcvAudFormat[1] = 0;

    // A bypassed port is not parsed: it keeps the defaults and takes the tag of its first map
    // entry.
    if (b->params.cardSysParam.bypass_flag & 1u << port) {
        if (R582PidBbMapNum[slot][port] > 0) tr.bypass_port_number = r582_bb_entry(slot, port, 0).tag;
        return;
    }

    R582TsInfo& info = *t->info;
    // The previous port's records must go first, because the PMT analysis adds behind records in
    // use and would mix the two ports.
    r582_ts_info_release(&info);
    *t->pkt = R582TsPkt{};
    t->pkt->packet = stored_packet(b, port, b->ts_parse_params[port].pat);
    if (!t->pkt->packet) {
        bbPrintf("R582@slot%d-%d:no pat!\r\n", slot, port);
        clear_pass_list(es);
        return;
    }
    if (!(tsParsePsi(&info, t->pkt) & R582_TS_PAT_PARSED)) {
        bbPrintf("R582@slot%d-%d:parse pat err!\r\n", slot, port);
        clear_pass_list(es);
        return;
    }
    // A PMT that is not found is not fatal; its programme keeps empty records. What follows uses
    // programme 0, the first in the PAT.
    for (int k = 0; k < info.program_count && k < R582_TS_MAX_PROG; ++k)
        r582_prog_SearchTable(b, slot, port, &info, info.prog[k].pmt_pid, R582_PSI_PMT, info.prog[k].program_number);

    const R582TsProg& prog = info.prog[0];
    bbPrintf("slotNo=%d,port=%d, pcrpid=%x,escnt=%d\r\n", slot, port, prog.pcr_pid, prog.es_count);
    for (int j = 0; j < R582_TS_MAX_ES; ++j) {
        const R582TsEs& rec = prog.es[j];
        if (rec.stream_type == 0) continue;  // no stream in this record
        unsigned t_ = rec.stream_type;
        std::uint8_t tag = rec.es_info && rec.es_info_length ? rec.es_info[0] : 0;
        // Takes audio too, so an audio stream is in the pass-through list as well as in its audio
        // place. pass_pid[k] and es_info_param[5 + k] describe the same stream.
        if (!is_video(t_) && pass_n < kPassMax) {
            r582_es_info_param_t& e = es.es_info_param[5 + pass_n];
            pass_pid[pass_n++] = rec.pid;
            e.stream_type = std::uint8_t(t_);
            e.element_pid = rec.pid;
            copy_es_info(e, rec);
        }
        if (is_audio(t_)) {
            // Descriptor 0x7A marks enhanced AC-3, so the audio format becomes 0x87. The
            // pass-through entry above has already been written and keeps type 0x06.
            if (t_ == 0x06 && j < 21 && r582AudioDescriptor[slot][port][j] == 0x7A) t_ = 0x87;
            if (aud_n < R582_TS_MAX_ES) {
                aud_pid[aud_n] = rec.pid;
                aud_type[aud_n] = std::uint8_t(t_);
                aud_tag[aud_n] = tag;
            }
            bbPrintf("audiopid=%x,j=%d,es len=%d\r\n", rec.pid, j, rec.es_info_length);
            // Only entries 1 to 4 are for audio. Further streams keep their PID in aud_pid but
            // have no audio entry for their ES info.
            if (aud_n < 4) copy_es_info(es.es_info_param[1 + aud_n], rec);
            ++aud_n;
        } else if (is_video(t_)) {
            vid_pid = rec.pid;
            vid_type = std::uint8_t(t_);
            copy_es_info(es.es_info_param[0], rec);
            bbPrintf("slotNo=%d, port %d, Video pid = %x,Stream type=%x\r\n", slot, port, vid_pid, vid_type);
        } else {
            bbPrintf("stream err =%x\r\n", t_);
        }
    }

    r582_psi_cur_store_t& cur = b->psiCurStore[port];
    // Cleared before the SDT is read, so that a missing SDT leaves empty names and not those of an
    // earlier programme.
    std::memset(cur.server_name, 0, sizeof cur.server_name);
    std::memset(cur.server_provider, 0, sizeof cur.server_provider);
    cur.server_name_length = cur.server_provider_length = 0;
    if (!parse_sdt(b, slot, port, &info)) bbPrintf("R582@slot%d-%d:parse SDT err!\r\n", slot, port);
    const r582_psi_store_t& st = b->psiparamstore[port];
    cur.program_number = prog.program_number;
    copy_name(cur.server_name, &cur.server_name_length, prog.service_name, prog.service_name_len);
    copy_name(cur.server_provider, &cur.server_provider_length, prog.provider_name, prog.provider_name_len);
    cur.program_map_PID = prog.pmt_pid;
    cur.PCR_PID = prog.pcr_pid;
    // Streams the PSI does not give fall back to the stored PIDs here, in the record of current
    // PSI; the receive parameters below do not.
    cur.video_pid = vid_pid ? vid_pid : st.stVidPid;
    cur.audio0_pid = aud_pid[0] != 0x1FFF ? aud_pid[0] : st.stAud0Pid;
    cur.audio1_pid = aud_pid[1] != 0x1FFF ? aud_pid[1] : st.stAud1Pid;

    es.es_count = std::uint8_t(pass_n);
    // Only unused entries are switched off; pass_enable of the used ones is not changed here.
    for (int k = pass_n; k < kPassMax; ++k) es.es_info_param[5 + k].pass_enable = 0;

    // A pass-through stream without a map entry is expected under its own PID, whereas an audio
    // stream without one keeps 0x1FFF.
    std::copy(std::begin(pass_pid), std::end(pass_pid), std::begin(pass_bb));
    std::uint32_t n = std::min<std::uint32_t>(R582PidBbMapNum[slot][port], R582_BB_ENTRIES);
    for (std::uint32_t i = 0; i < n; ++i) {
        r582_bb_entry_t e = r582_bb_entry(slot, port, int(i));
        if (e.skip == 1) continue;
        // The map leads from the PID in the PSI to the tag the stream has at the input. If the
        // video is 0x100 and an entry has dst_pid 0x100 and tag 0x203, rcvVidPid becomes 0x203 and
        // dst_v_pid 0x100. PCR and video on one PID get the same tag.
        if (prog.pcr_pid == e.dst_pid) pcr_bb = e.tag;
        if (vid_pid == e.dst_pid) vid_bb = e.tag;
        for (int k = 0; k < 2; ++k)
            if (aud_pid[k] == e.dst_pid) aud_bb[k] = e.tag;
        for (int k = 0; k < pass_n; ++k)
            if (pass_pid[k] == e.dst_pid) pass_bb[k] = e.tag;
    }
    bbPrintf("R582_ts_parse, slot %d, port %d, changed pid [pcr:%x, video:%x, audio1:%x, audio2:%x, audio3:%x, "
             "audio4:%x]\n",
             slot, port, prog.pcr_pid, vid_pid, aud_pid[0], aud_pid[1], aud_pid[2], aud_pid[3]);

    // A PID the PSI or the map does not give keeps its not-found value:
    // PID 0 is the PAT's, on the bus and on the output.
    if (prog.pcr_pid) {
        tr.dst_pcr_pid = prog.pcr_pid;
        if (pcr_bb) tr.rcvPcrPid = pcr_bb;
    }
    if (vid_pid) {
        tr.dst_v_pid = vid_pid;
        tr.rcvVidFormat = vid_type;
        if (vid_bb) tr.rcvVidPid = vid_bb;
    }
    // Written without a test because the arrays already hold 0x1FFF and type 0 for a missing
    // stream, which replace the audio defaults set at the start.
    for (int k = 0; k < 2; ++k) {
        tr.rcvAudPid[k] = aud_bb[k];
        tr.dst_a_pid[k] = aud_pid[k];
        tr.rcvAudFormat[k] = aud_type[k];
        tr.rcvAudDescriptorTag[k] = aud_tag[k];
    }
    for (int k = 0; k < kPassMax; ++k) r582_fpga_es_pass_stream_trans_pid[slot][port][k] = pass_bb[k];
    // Two PIDs share a word, the even index in the low half: 0x101 and 0x102 give 0x01020101.
    // Seven words hold 14 streams; the fifteenth is only in the array filled above.
    for (int k = 0; k < 7; ++k)
        tr.es_pass_pid[k] = std::uint32_t(pass_bb[2 * k] & 0x1FFF) | std::uint32_t(pass_bb[2 * k + 1] & 0x1FFF) << 16;
}

namespace {

// Output and input PID of one of the four checked positions of a port.
struct Position {
    // Points into the card's parameters, so a write through it changes them at once and later
    // comparisons see the new PID. The input PID is a copy, as it is never changed here.
    std::uint32_t* out;
    std::uint32_t in;
    std::uint32_t kind;
};

void positions(r582_ts_rcv_param_t& tr, Position (&p)[4]) {
    p[0] = {&tr.dst_v_pid, tr.rcvVidPid, R582_REMAP_KIND_EVEN};
    p[1] = {&tr.dst_pcr_pid, tr.rcvPcrPid, R582_REMAP_KIND_EVEN};
    p[2] = {&tr.dst_a_pid[0], tr.rcvAudPid[0], R582_REMAP_KIND_ODD};
    p[3] = {&tr.dst_a_pid[1], tr.rcvAudPid[1], R582_REMAP_KIND_ODD};
}

}  // namespace

// Makes different inputs leave on different output PIDs, and the same input on one output PID,
// over all ports of the card. The ports must have been parsed first.
void r582_ts_parse_unique_pids(R582TsParseTask* t) {
    R582CardParamT* b = get_r582_card_para(t->slot);
    if (!b) return;
    R582SetLock lk(t->slot);
    r582_pid_remap_attr_t* rm = &t->remap;
    // The remap table lives as long as the task, so PIDs marked in the last pass have to be
    // cleared.
    r582_vemo_clear_pid(rm);
    // Everything the card sends or the chassis stored under a PID is in use:
    // the output PIDs, the PMTs, the pass-through outputs and the stored PSI.
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        const r582_ts_rcv_param_t& tr = b->params.port_param[p].TsRcvParams;
        r582_vemo_set_pid(rm, tr.dst_v_pid);
        r582_vemo_set_pid(rm, tr.dst_pcr_pid);
        for (std::uint32_t a : tr.dst_a_pid) r582_vemo_set_pid(rm, a);
    }
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        const r582_psi_info_t& psi = b->psiInfo[p];
        for (int k = 0; k < std::min<int>(psi.program_count, 10); ++k)
            r582_vemo_set_pid(rm, psi.program[k].program_map_PID & 0x1FFF);
        for (int k = 5; k < 20; ++k) r582_vemo_set_pid(rm, b->card_es_info[p].es_info_param[k].pass_dst_pid & 0x1FFF);
        for (const r582_psi_pkt_t& e : b->oPara[p].psiPkt)
            if ((e.pid & 0x1FFF) != 0x1FFF) r582_vemo_set_pid(rm, e.pid & 0x1FFF);
    }
    Position pos[R582_PORT_NUM][4];
    for (int p = 0; p < R582_PORT_NUM; ++p) positions(b->params.port_param[p].TsRcvParams, pos[p]);
    // Every position against itself and every later one, port by port.
    auto each_pair = [&](auto&& fn) {
        for (int i = 0; i < R582_PORT_NUM; ++i)
            for (int w = 0; w < 4; ++w)
                for (int j = i; j < R582_PORT_NUM; ++j)
                    for (int s = 0; s < 4; ++s) fn(pos[i][w], pos[j][s], j);
    };
    each_pair([&](const Position& a, Position& c, int port) {
        // The earlier position keeps its PID and the later one changes. If port 0 has input 0x200
        // and port 2 input 0x300, both with output 0x100, port 2 gets the new PID.
        if (*c.out != *a.out || c.in == a.in) return;
        std::uint32_t fresh = r582_vemo_get_remap_pid(rm, c.kind);
        if (!fresh) {
            bbPrintf("slot %d, port %d: no PID left to replace %x\r\n", t->slot, port, *c.out);
            return;
        }
        *c.out = fresh;
    });
    // Has to come second: if video and PCR share an input and both collided above, each got a PID
    // of its own. This gives the PCR the video's PID again.
    each_pair([](const Position& a, Position& c, int) {
        if (c.in == a.in && *c.out != *a.out) *c.out = *a.out;
    });
}

// Finds, for the first positions of each port, which port the stream comes from. It compares
// programme numbers that r582_ts_parse_port stored, so it belongs after the parse of all ports.
void r582_ts_parse_src_info(R582TsParseTask* t) {
    const int slot = t->slot;
    R582CardParamT* b = get_r582_card_para(slot);
    if (!b) return;
    R582SetLock lk(slot);
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        std::uint32_t np = R582PidBbMapNum[slot][p];
        if (np == 0 || b->oPara[p].pidMapNum == 0) continue;
        r582_ts_rcv_param_t& tr = b->params.port_param[p].TsRcvParams;
        int candidates = 0;
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(np, 6); ++i) {
            r582_bb_entry_t e = r582_bb_entry(slot, p, int(i));
            int at = R582_find_state_base_pid(slot, p, e.tag);
            // Takes the video and the first five pass-through positions; a tag that matches none
            // gives -1 and is skipped.
            if (at < 0 || at > 5) continue;
            // An entry not marked as a duplicate has its source in the port itself.
            if (!(e.dup_ref & R582_BB_DUP)) {
                tr.src_info[at] = std::uint32_t(p);
                continue;
            }
            // Candidates are port numbers only: the port of each duplicate
            // reference (its index names no port).
            auto add = [&](std::uint16_t ref) {
                if ((ref & R582_BB_DUP) && candidates < kCandidateLimit) t->store_port[candidates++] = ref & 0xFF;
            };
            for (int q = 0; q < R582_PORT_NUM; ++q) {
                if (q == p || R582PidBbMapNum[slot][q] == 0 || b->oPara[q].pidMapNum == 0) continue;
                std::uint32_t nq = std::min<std::uint32_t>(R582PidBbMapNum[slot][q], R582_BB_ENTRIES);
                for (std::uint32_t k = 0; k < nq; ++k) {
                    r582_bb_entry_t f = r582_bb_entry(slot, q, int(k));
                    // The same tag on another port means the same input stream, so the references
                    // of both entries are collected.
                    if (f.tag != e.tag) continue;
                    add(e.dup_ref);
                    add(f.dup_ref);
                }
            }
            std::uint16_t want = i < R582_PID_MAP_NUM ? b->oPara[p].pidMap[i].src_progNo : 0;
            for (int k = 0; k < candidates; ++k) {
                std::uint32_t c = t->store_port[k];
                // Checked before the value is used as an index into psiCurStore.
                if (c > 23) {
                    bbPrintf("SLot:%d, port:%d, errrrrr, store_port[k]:%d\r\n", slot, p, int(c));
                    continue;
                }
                // The first candidate whose current programme is the wanted one decides. If none
                // is, src_info keeps its old value.
                if (b->psiCurStore[c].program_number == want) {
                    tr.src_info[at] = c;
                    break;
                }
            }
        }
    }
}

void r582_ts_parse_pass(R582TsParseTask* t) {
    const int slot = t->slot;
    R582CardObj* obj = GetR582CardObj(slot);
    R582CardParamT* b = obj ? obj->card_block : nullptr;
    if (!b) return;
    bbPrintf("R582_slot:%d r582_task_ts_parse, parse_start_flag:%d\r\n", slot, 1);
    // All ports come before the steps below, even if only one asked, because these compare ports
    // with each other.
    for (int p = 0; p < R582_PORT_NUM; ++p) r582_ts_parse_port(t, p);
    R582_EsPass_SetParam(slot);
    r582_ts_parse_unique_pids(t);
    // r582_ts_parse_src_info takes the lock of the same slot again while this one is held, so the
    // lock must allow nesting in one thread.
    R582SetLock lk(slot);
    r582_audio_trc_num_limit(obj, b);
    r582_sys_param_config_t& cs = b->params.cardSysParam;
    for (int g = 0; g < 3; ++g) {
        std::uint32_t m = r582_statmux_min_bitrate_limit(obj, cs.statmuxMinBitrate[g], 0, g);
        // An unchanged limit is not written back; a changed one is stored and marks the blocks and
        // ports as modified.
        if (m == cs.statmuxMinBitrate[g]) continue;
        cs.statmuxMinBitrate[g] = m;
        obj->param_modified |= kAllBlocks;
        obj->port_modified = kAllPorts;
    }
    r582_ts_parse_src_info(t);
    // Marked after the last parameter is written and still under the lock, whether or not a value
    // changed.
    obj->param_modified |= kAllBlocks;
    obj->port_modified = kAllPorts;
    obj->resend_all += 1;
}

// Runs until it is stopped and then returns 0, or returns -1 at once if its buffers cannot be
// allocated. The buffers are kept from pass to pass.
int r582_task_ts_parse(int slot) {
    R582_ASSERT(unsigned(slot) < unsigned(MAX_BOARD_NUM), "slotNo < MAX_BOARD_NUM");
    R582TsParseTask t;
    if (r582_ts_parse_open(&t, slot) != 0) return -1;
    while (!g_stop[slot]) {
        // 500 ticks in short steps, so a stop ends the wait.
        for (int i = 0; i < 50 && !g_stop[slot]; ++i) taskDelay(10);
        // The stop is tested again after the wait so that no new pass starts; a pass already
        // running is finished first.
        if (g_stop[slot] || !r582_ts_parse_requests(slot)) continue;
        r582_ts_parse_pass(&t);
    }
    r582_ts_parse_close(&t);
    // Cleared last so that the task can be started again for this slot.
    g_stop[slot] = false;
    return 0;
}

// Only sets the flag and does not wait, so the task may still be running when this returns.
void r582_ts_parse_stop(int slot) {
    if (slot >= 0 && slot < MAX_BOARD_NUM) g_stop[slot] = true;
}
