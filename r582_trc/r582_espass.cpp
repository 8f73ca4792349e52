/*
 * Programs the card FPGA so that selected input streams pass through to a port's output, and keeps
 * the list of those streams current. R582_vemo_bypass_espass only changes memory: it copies a
 * followed programme's PIDs, types and descriptors into es_info_param from entry 5 on, and the
 * PIDs also into r582_fpga_es_pass_stream_trans_pid. R582_EsPass_SetParam carries the lists to the
 * hardware by detaching the channels, blanking their PID maps and calling the two loaders for
 * working ports with enabled streams. It still holds the slot's R582SetLock when the loaders take
 * it again, so that lock must be re-entrant.
 */
#include "r582_trc/r582_espass.h"

#include <algorithm>
#include <cstring>

#include "platform/chassis/chassis_fw.h"
#include "r582_trc/r582_back.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_fpga.h"
#include "r582_trc/r582_ts_parse.h"

namespace {

// Covers entries 5 to 19 of es_info_param; index k pairs es_info_param[5 + k] with trans[k].
constexpr int kListLen = 15;
constexpr int kFilters = 8;
// Must equal the 7 that r582_fpga_set_pidmap multiplies the channel by, or one channel's entries
// would spill into the next.
constexpr int kMapEntries = 7;
constexpr int kBypassStreams = 5;
constexpr std::uint16_t kNullPid = 0x1FFF;

std::uint32_t window_of(int slot) {
    R582CardObj* obj = GetR582CardObj(slot);
    return obj ? obj->fpga_base : 0;
}

// The bus PID a bypass port's whole stream arrives on, 0 for other ports.
std::uint16_t bypass_word(const R582CardParamT* b, int slot, int port) {
    // The shift binds tighter than the mask, so port 3 tests bit 0x08. A port with no map entries
    // has no entry 0 to take the tag from and counts as not bypassed.
    if (!(b->params.cardSysParam.bypass_flag & 1u << port) || R582PidBbMapNum[slot][port] == 0) return 0;
    return r582_bb_entry(slot, port, 0).tag;
}

}  // namespace

int r582_set_fpga_pass_filter_pidmap(int slot, int channel, int port) {
    R582CardParamT* b = get_r582_card_para(slot);
    if (!b) return 0;
    R582SetLock lk{std::uint32_t(slot)};
    const std::uint32_t w = window_of(slot);
    // The filter writes carry no channel number, so the channel is chosen here first.
    r582_fpga_set_reg(w, R582_SPT_FILTER_CHL, std::uint16_t(channel));
    // Blanks all eight filters, or a list shorter than the last one would leave old PIDs in place.
    for (int e = 0; e < kFilters; ++e) r582_fpga_set_filter(w, kNullPid, 0xFFFF, std::uint16_t(e));
    const std::uint16_t word = bypass_word(b, slot, port);
    const r582_card_es_info_t& es = b->card_es_info[port];
    const std::uint16_t* trans = r582_fpga_es_pass_stream_trans_pid[slot][port];
    int filters = 0;
    for (int k = 0; k < kListLen; ++k) {
        std::uint16_t pid = es.es_info_param[5 + k].pass_enable ? trans[k] : kNullPid;
        // A disabled entry has become the null PID and falls out here, together with PIDs below
        // 0x20 and, once eight filters are used, the rest. The index advances only on a load, so
        // filters are packed without holes.
        if (pid < 0x20 || pid > 0x1FFE || filters >= kFilters) continue;
        bbPrintf("slot %d, port %d, pid %x, beginint to set filter, port_number:%x\n", slot, port, pid, word);
        r582_fpga_set_filter(w, pid, word, std::uint16_t(filters++));
    }
    // Maps run on their own count and, unlike filters, a null source takes one. With entries 0 and
    // 2 enabled and sources 0x1FFF and 0x0100, filter 0 gets 0x0100, map 0 null to null and map 1
    // 0x0100 to its pass_dst_pid. Map entries past the last one written keep their contents;
    // R582_EsPass_SetParam blanks them beforehand.
    int maps = 0;
    for (int k = 0; k < kListLen && maps < kMapEntries; ++k) {
        const r582_es_info_param_t& e = es.es_info_param[5 + k];
        if (!e.pass_enable) continue;
        std::uint16_t src = trans[k];
        std::uint16_t dst = src == kNullPid ? kNullPid : e.pass_dst_pid;
        r582_fpga_set_pidmap(w, std::uint16_t(channel), src, dst, std::uint16_t(port), std::uint16_t(maps++));
    }
    return 0;
}

int r582_set_fpga_pass_other_config(int slot, int channel, int port) {
    R582CardParamT* b = get_r582_card_para(slot);
    if (!b) return 0;
    R582SetLock lk{std::uint32_t(slot)};
    const r582_port_param_t& pp = b->params.port_param[port];
    // The first list entry's pass_delay serves the whole port. The sum is taken in 64 bits so that
    // two large 32-bit values cannot overflow before the range check.
    const std::int32_t pass_delay = b->card_es_info[port].es_info_param[5].pass_delay;
    const std::int64_t delay = std::int64_t(pass_delay) + std::int32_t(pp.VidParams.vidETEDelay);
    // A negative delay would pass as a huge unsigned one, and the gap
    // register holds 19 bits: both are refused rather than cut.
    const std::int64_t d = std::max<std::int64_t>(delay, 3000);
    // The check stands before the first register write, so a refusal leaves the channel as it was.
    // At 6710 ms the gap is 524218, under the 19-bit limit of 524287; 6711 would give 524296.
    if (delay < 0 || delay > R582_PASS_DELAY_MAX_MS) {
        bbPrintf("r582_set_fpga_pass_other_config: port %d, delay %lldms refused\n", port, static_cast<long long>(delay));
        return -1;
    }
    const std::uint32_t w = window_of(slot);
    const std::uint16_t ch = std::uint16_t(channel);
    r582_fpga_set_reg(w, R582_SPT_CHL_SEL, ch);
    r582_fpga_set_reg(w, R582_SPT_CFG_B, 0xE1C0);
    r582_fpga_set_reg(w, R582_SPT_CFG_A, 0x00E4);
    bbPrintf("r582_set_fpga_pass_other_config: port %d, pass_delay=%dms\n", port, int(pass_delay));
    bbPrintf("r582_set_fpga_pass_other_config: port %d, delay_set=%dms\n", port, int(delay));
    // 90 ticks per millisecond, the 90 kHz clock of MPEG timestamps. 4500 ms makes 405000, written
    // as 0x2E08 low and 6 high. The largest value, 603900, fits the two halves, so the third delay
    // register gets 0.
    const std::uint32_t ticks = std::uint32_t(delay) * 90;
    r582_fpga_set_reg(w, R582_SPT_DELAY_L, std::uint16_t(ticks));
    r582_fpga_set_reg(w, R582_SPT_DELAY_H, std::uint16_t(ticks >> 16));
    r582_fpga_set_reg(w, R582_SPT_DELAY_32, 0);
    // The gap follows the delay raised to at least 3000, not the delay itself: 1000 ms still gives
    // 234375. For 4500 ms it is 351562, split into 0x5D4A and 5.
    const std::uint32_t gap = std::uint32_t(d * 5000 / 64);
    bbPrintf("r582_set_fpga_pass_other_config: port %d, pass_sysrate=%dbps\n", port, int(gap));
    r582_fpga_set_reg(w, R582_SPT_SET_GAP_L, std::uint16_t(gap));
    r582_fpga_set_reg(w, R582_SPT_SET_GAP_H, std::uint16_t(gap >> 16 & 7));
    bbPrintf("r582_set_fpga_pass_other_config: port %d, SPT_SET_GAP_L=%d, SPT_SET_GAP_H:%d\n", port,
             int(gap & 0xFFFF), int(gap >> 16 & 7));
    r582_fpga_set_reg(w, R582_FPGA_BB_IN_PCR_PID, std::uint16_t(pp.TsRcvParams.rcvPcrPid));
    r582_fpga_set_reg(w, R582_SPT_BYPASS_PID, bypass_word(b, slot, port));
    bbPrintf("port:%d,FPGA_BB_IN_PCR_PID =%x\n", port, unsigned(pp.TsRcvParams.rcvPcrPid));
    r582_fpga_set_reg(w, R582_FPGA_D7_OUT_PCR_PID, std::uint16_t(pp.IpsndParams.tsPcrPid));
    r582_fpga_set_reg(w, R582_SPT_PORT, std::uint16_t(port));
    bbPrintf("port:%d,FPGA_D7_OUT_PCR_PID =%x\n", port, unsigned(pp.IpsndParams.tsPcrPid));
    // Port in the low byte, channel in the high one. This replaces the 0xFF port byte that
    // R582_EsPass_SetParam writes to detach the channel.
    r582_fpga_set_reg(w, R582_SPT_PORT_CHL, std::uint16_t(port | ch << 8));
    // Bit 15 is pulsed for the channel only after its registers are loaded, and reading is enabled
    // last; keep that order.
    r582_fpga_set_reg(w, R582_SPT_CHL_SEL, std::uint16_t(ch | 0x8000));
    r582_fpga_set_reg(w, R582_SPT_CHL_SEL, ch);
    r582_fpga_set_reg(w, R582_SPT_RD_ENA_CHL, std::uint16_t(ch | 0x8000));
    bbPrintf("r582_get_fpga_pass_other_config: port %d, SPT_RD_ENA_CHL=%dbps\n", port,
             int(r582_fpga_read_reg(w, R582_SPT_RD_ENA_CHL)));
    bbPrintf("r582_get_fpga_pass_other_config: port %d, pass_sysrateL=%dbps\n", port,
             int(r582_fpga_read_reg(w, R582_SPT_SET_GAP_L)));
    bbPrintf("r582_get_fpga_pass_other_config: port %d, pass_sysrateH=%dbps\n", port,
             int(r582_fpga_read_reg(w, R582_SPT_SET_GAP_H)));
    return 0;
}

std::uint32_t r582_espass_descriptors(std::uint32_t word, std::uint8_t* out) {
    std::uint32_t n = 0;
    // Byte 0 decides the form. 0x676E6559 holds 0x59 and then the letters "eng", and gives 0A 04
    // 65 6E 67 00 59 00.
    if ((word & 0xFF) == 0x59) {
        // A subtitling stream: the language in its own descriptor.
        const std::uint8_t lang[] = {0x0A, 4, std::uint8_t(word >> 8), std::uint8_t(word >> 16),
                                     std::uint8_t(word >> 24), 0, 0x59, 0};
        std::memcpy(out, lang, sizeof lang);
        return sizeof lang;
    }
    // Up to four tags, lowest byte first, with zero bytes skipped: 0x0000056A gives 6A 01 00 05
    // 00. The longest result of this loop is 12 bytes, four tags of three bytes each.
    for (int i = 0; i < 4; ++i) {
        std::uint8_t tag = std::uint8_t(word >> 8 * i);
        if (!tag) continue;
        out[n++] = tag;
        // AC-3 and enhanced AC-3 descriptors carry at least their flags byte.
        if (tag == 0x6A || tag == 0x7A) {
            out[n++] = 1;
            out[n++] = 0;
        } else {
            out[n++] = 0;
        }
    }
    return n;
}

// The result adds up differences in the count, PIDs, stream types and PCR PID. Nothing is written
// to the FPGA here, and pass_enable and pass_dst_pid are left alone.
int R582_vemo_bypass_espass(const r582_bypass_espass_t* rec, r582_card_es_info_t* es, int slot, int port) {
    R582CardParamT* b = get_r582_card_para(slot);
    if (!rec || !es || !b) return 0;
    R582SetLock lk{std::uint32_t(slot)};
    int c = 0;
    // The record holds five streams whatever count the card sends.
    std::uint8_t count = std::uint8_t(std::min<std::uint32_t>(rec->bypass_ts_count, kBypassStreams));
    if (es->es_count != count) {
        es->es_count = count;
        c = 1;
    }
    std::uint16_t* trans = r582_fpga_es_pass_stream_trans_pid[slot][port];
    for (int k = 0; k < es->es_count && k < kBypassStreams; ++k) {
        r582_es_info_param_t& e = es->es_info_param[5 + k];
        // Compared before narrowing, so 0x10100 becomes the null PID rather than 0x0100; the
        // filter loader then skips it.
        std::uint16_t pid = rec->bypass_ts_pid[k] > kNullPid ? kNullPid : std::uint16_t(rec->bypass_ts_pid[k]);
        // Both copies must hold the same PID; a difference in either rewrites the pair and counts
        // once.
        if (trans[k] != pid || e.element_pid != pid) {
            trans[k] = e.element_pid = pid;
            ++c;
        }
        std::uint8_t d[16];
        std::uint32_t n = r582_espass_descriptors(rec->bypass_es_info[k], d);
        if (e.es_info_length != n || std::memcmp(e.es_info, d, n) != 0) {
            // Clears first so that no tail of a longer earlier list stays behind the new bytes.
            std::memset(e.es_info, 0, sizeof e.es_info);
            std::memcpy(e.es_info, d, n);
            e.es_info_length = n;
        }
        // A stream type is a byte: a wider word from the card compared whole
        // would count as a change on every pass.
        const std::uint8_t type = std::uint8_t(rec->bypass_ts_stream_type[k]);
        if (e.stream_type != type) {
            e.stream_type = type;
            ++c;
        }
    }
    // This PCR PID reaches the card when r582_set_fpga_pass_other_config next writes
    // R582_FPGA_BB_IN_PCR_PID.
    r582_ts_rcv_param_t& tr = b->params.port_param[port].TsRcvParams;
    if (tr.rcvPcrPid != rec->bypass_PCR_PID) {
        tr.rcvPcrPid = rec->bypass_PCR_PID;
        ++c;
    }
    return c;
}

void R582_EsPass_SetParam(int slot) {
    R582CardObj* obj = GetR582CardObj(slot);
    R582CardParamT* b = obj ? obj->card_block : nullptr;
    if (!b) return;
    R582SetLock lk{std::uint32_t(slot)};
    const std::uint32_t w = obj->fpga_base;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        // Detaches every channel before any is reloaded, using port byte 0xFF, which no port has.
        // Ports skipped further down, or whose delay is refused, stay in this state.
        r582_fpga_set_reg(w, R582_SPT_PORT_CHL, std::uint16_t(p << 8 | 0xFF));
        r582_fpga_set_reg(w, R582_SPT_CHL_SEL, std::uint16_t(p | 0x8000));
        r582_fpga_set_reg(w, R582_SPT_CHL_SEL, std::uint16_t(p));
    }
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        // Channel p, port word 0xFFFF: the entry index is channel x 7 + k,
        // so the channel must be the port, as in the loads.
        for (int k = 0; k < kMapEntries; ++k)
            r582_fpga_set_pidmap(w, std::uint16_t(p), kNullPid, kNullPid, 0xFFFF, std::uint16_t(k));
        if (obj->port_work_type[p] == 0) continue;
        const r582_card_es_info_t& es = b->card_es_info[p];
        int enabled = 0;
        for (int k = 0; k < std::min<int>(es.es_count, kListLen); ++k)
            if (es.es_info_param[5 + k].pass_enable) ++enabled;
        if (enabled == 0) continue;
        r582_set_fpga_pass_filter_pidmap(slot, p, p);
        r582_set_fpga_pass_other_config(slot, p, p);
    }
    // Offset 0xCA is the strobe that r582_fpga_set_pidmap pulses; writing 0 leaves it low.
    for (int i = 0; i < 5; ++i) r582_fpga_set_reg(w, R582_SPT_MAP_STROBE, 0);
}
