// The bypass thread: per pass-through port it captures the input's PAT, the
// first programme's PMT and the SDT through the FPGA's PSI capture units,
// and publishes the programme's PIDs, stream types and names.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/bypass/bypass.h"
#include "app_r582/core/card_globals.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/core/vemo_api.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/smc/esget/esget.h"
#include "platform/common/clock.h"
#include "platform/common/log.h"
#include "protocol/r582_wire.h"

R582_REPORT_LEVEL(3);

namespace {

constexpr int kPorts = kBypassPorts;
constexpr int kPkt = kBypassTsPacket;
constexpr int kNullPid = 8191;
// 563 is 3 * 188 - 1, so a packet may start anywhere in the first three slots; find_packet looks
// two bytes further, up to offset 565.
constexpr int kPatSearchEnd = 563;  // last offset searched in the PAT buffer
constexpr int kPmtSearchEnd = 187;  // last offset searched in the PMT/SDT buffer
constexpr int kPatFailLimit = 20;
constexpr int kWindowSeconds = 180;
constexpr int kChangeLimit = 40;
// Group 251 gives base 128 + 32 * 251 = 8160 and a highest PID of 8163; group 252 would already
// reach 8195.
constexpr int kMaxGroup = 251;      // 128 + 32g + 3 stays within 8191 up to this group
constexpr int kNameKept = 31;

constexpr std::uint32_t kRegSel = 0xAE0, kRegLoad = 0xAE2, kRegInPort = 0xAE4, kRegPid = 0xAE6,
                        kRegTable = 0xAE8, kRegAux = 0xAEA, kRegExt = 0xAEC, kRegExtEn = 0xAEE,
                        kRegReady = 0xAF0, kRegData = 0xB20, kRegRearm = 0x010;

// --- FPGA --------------------------------------------------------------------

void set(bypass_run* r, std::uint32_t reg, int v) { fpga_set_val(r->h, int(reg), v); }

// One port's capture filter. The braced lists at the call sites rely on this field order.
struct filter {
    int in_port, pid, table, aux, ext, ext_en;
};

// The filter registers are shared by the ports: kRegSel picks the port, the fields follow, and the
// 1-then-0 on kRegLoad closes the sequence. With the select moved behind a field, that field would
// be written while another port is still selected.
void load_filter(bypass_run* r, int p, const filter& f) {
    set(r, kRegSel, p);
    set(r, kRegInPort, f.in_port);
    set(r, kRegPid, f.pid);
    set(r, kRegTable, f.table);
    set(r, kRegAux, f.aux);
    set(r, kRegExt, f.ext);
    set(r, kRegExtEn, f.ext_en);
    set(r, kRegLoad, 1);
    set(r, kRegLoad, 0);
}

void idle_filter(bypass_run* r, int p) { load_filter(r, p, {65535, kNullPid, 255, 255, 65535, 0}); }

// Pulses the re-arm register for the selected port. The two sleeps make a call cost at least 11
// ms, which holds up the other ports too, since one thread serves them all.
void rearm(bypass_run* r, int p) {
    set(r, kRegSel, p);
    vemo_mssleep(1);
    set(r, kRegRearm, kFpgaPulseValue);
    vemo_mssleep(10);
    set(r, kRegRearm, 0);
}

// The ready and data registers are per port, two addresses apart, and need no kRegSel: port 3 is
// read at 0xAF0 + 6 = 0xAF6.
bool ready(bypass_run* r, int p) { return fpga_get_val(r->h, int(kRegReady) + 2 * p) != 0; }

// Fetches a packet as 94 reads of one data register, each giving two bytes with the earlier one in
// the low half: a word 0x4047 stores 0x47, then 0x40. The slot must have room for 188 bytes.
void read_packet(bypass_run* r, int p, std::uint8_t* slot) {
    for (int n = 0; n < kPkt / 2; ++n) {
        int w = fpga_get_val(r->h, int(kRegData) + 2 * p);
        slot[2 * n] = std::uint8_t(w & 0xFF);
        slot[2 * n + 1] = std::uint8_t(w >> 8 & 0xFF);
    }
}

// First offset in [0, last] with the sync byte and, two bytes on, `pid_low`.
int find_packet(const std::uint8_t* buf, int last, std::uint8_t pid_low) {
    // Byte 2 of a transport packet holds the low 8 bits of the PID. The upper 5 bits in byte 1 are
    // not compared, so 0 also matches PID 256. The buffer must reach two bytes past `last`.
    for (int i = 0; i <= last; ++i)
        if (buf[i] == 0x47 && buf[i + 2] == pid_low) return i;
    return -1;
}

// --- The module's own fields --------------------------------------------------

// The thread shares the parameter block with the registry's callers.
std::int32_t read_param(bypass_run* r, const std::int32_t& field) {
    // `field` comes by reference so that the read itself happens under the lock, not while the
    // argument is being built.
    std::lock_guard lk(r->m->head.mux);
    return field;
}
// The lock covers a single field, so between two puts a reader can see a new PID beside an old
// type.
void put(bypass_run* r, std::int32_t& field, std::int32_t v) {
    std::lock_guard lk(r->m->head.mux);
    field = v;
}
// Read, change and write sit under one lock, so bits changed for other ports are not lost. The
// arithmetic is unsigned to keep the shift away from the sign bit.
void change_bit(bypass_run* r, int p, bool on) {
    std::lock_guard lk(r->m->head.mux);
    auto& f = r->m->params.bypass_psi_change_flg;
    f = on ? std::int32_t(std::uint32_t(f) | 1u << p) : std::int32_t(std::uint32_t(f) & ~(1u << p));
}
bool pass_through(bypass_run* r, int p) { return std::uint32_t(read_param(r, r->m->params.bypass_flg)) >> p & 1; }
int bypass_port(bypass_run* r, int p) { return read_param(r, r->m->params.bypass_port[p]); }

// Descriptors are heap blocks hung on the stream entries, so they are freed before the memset
// wipes the pointers. As free ignores null, clearing twice does no harm. On entry the struct must
// hold zeros or the result of a parse.
void clear_ts_info(TsInfo* t) {
    for (auto& prog : t->progList)
        for (auto& es : prog.esList) std::free(es.descriptor);
    std::memset(static_cast<void*>(t), 0, sizeof *t);
}

// --- Registry -----------------------------------------------------------------

void reg(bypass_run* r, const char* module, int id, int v) { set2register_task(r->link, module, v, id); }
void reg_port(bypass_run* r, const char* family, int p, int id, int v) {
    char name[kRegisterNameLen];
    std::snprintf(name, sizeof name, "%s%d", family, p);
    set2register_task(r->link, name, v, id);
}
// The multi-screen module of a group is named after its first port.
void reg_ms(bypass_run* r, int p, int id, int v) {
    // With four ports to a group, ports 0, 4 and 8 get through and a call for port 5 does nothing,
    // so callers need no check of their own.
    if (p % 4 == 0) reg_port(r, "Multiscreen", p, id, v);
}

// A type in neither list, such as 0x24 for HEVC, is recorded by classify as a further element and
// logged, but not picked as video.
bool is_video(int s) { return s == 0x01 || s == 0x02 || s == 0x10 || s == 0x1B; }
bool is_audio(int s) { return s == 0x03 || s == 0x04 || s == 0x0F || s == 0x11; }

// The count keeps rising past two while the slots stay with the first two audio streams in PMT
// order, so a third track cannot displace them.
void take_audio(bypass_run* r, const EsInfo& es) {
    if (r->audCnt < 2) {
        r->src_a_pid[r->audCnt] = es.pid;
        r->src_a_type[r->audCnt] = es.stream_type;
    }
    ++r->audCnt;
}

// Records the stream types of the PMT; the video and audio picks start from
// the published values, so a stream missing now keeps its last PID.
void classify(bypass_run* r, int p, const ProgInfo& prog) {
    bypass_params& bp = r->m->params;
    for (int i = 0; i < prog.esCount; ++i) {
        const EsInfo& es = prog.esList[i];
        int s = es.stream_type;
        // Audio goes into this list as well as into the picks. Types 0x1B, 0x0F, 0x06 put 0x0F at
        // index 0 and 0x06 at index 1. Once the list is full, a stream is left out of it but can
        // still be picked below.
        if (!is_video(s) && r->other_element_count < kBypassStreams) {
            int k = r->other_element_count++;
            put(r, bp.bypass_ts_pid[k][p], es.pid);
            put(r, bp.bypass_es_info[k][p], std::int32_t(DescrptorTag(es.descriptor, es.descriptor_len)));
            put(r, bp.bypass_ts_stream_type[k][p], s);
        }
        if (is_audio(s)) {
            take_audio(r, es);
        } else if (s == 0x81 || s == 0x06) {
            // Types 0x81 and 0x06 become audio picks when the descriptor test returns 1. Without a
            // descriptor there is nothing to test, so the stream stays in the list and is passed
            // over here.
            if (!es.descriptor && es.descriptor_len == 0) continue;
            r->ac3_tag = ac3DescrptorTag(es.descriptor, s, es.descriptor_len);
            if (r->ac3_tag == 1) take_audio(r, es);
            else r582::plat::log_print("stream_type =%x, port:%d, not AC-3\r\n", unsigned(s), p);
        } else if (is_video(s)) {
            // A later video stream overwrites an earlier one, so the last in the PMT wins, whereas
            // for audio the first two do.
            r->src_v_pid = es.pid;
            r->src_v_type = s;
        } else {
            r582::plat::log_print("stream err =%x, port:%d\r\n", unsigned(s), p);
        }
    }
    // Entries from this index on may still hold values of an earlier PMT, so readers have to go by
    // the count.
    put(r, bp.bypass_es_count[p], r->other_element_count);
}

// PIDs the streams get on the chip side; pcr equals video when the source carries both on one PID.
struct internal_pids {
    int pcr, video, audio[2];
};

// Publishes audio slot k when its PID or type differs from the last committed one or the input
// port moved. Raising ret tells commit that something changed; the old values are left alone here,
// since commit stores them once both slots are done.
void publish_audio(bypass_run* r, int p, int k, const internal_pids& d, bool port_changed) {
    const int pid = r->src_a_pid[k], type = r->src_a_type[k];
    if (pid == r->src_a_pid_old[p][k] && type == r->src_a_type_old[p][k] && !port_changed) return;
    if (pid == r->src_a_pid_old[p][k]) {
        if (k == 0) r582::plat::log_print("port:%d, src_a_type:%x, src_a_type_old:%x\r\n", p, unsigned(type),
                                          unsigned(r->src_a_type_old[p][k]));
        else r582::plat::log_print("port:%d, src_a_type1:%x, src_a_type_old1:%x\r\n", p, unsigned(type),
                                   unsigned(r->src_a_type_old[p][k]));
    } else {
        if (k == 0) r582::plat::log_print("port:%d, src_a_pid:%x, src_a_pid_old:%x\r\n", p, unsigned(pid),
                                          unsigned(r->src_a_pid_old[p][k]));
        else r582::plat::log_print("port:%d, src_a_pid1:%x, src_a_pid_old1:%x\r\n", p, unsigned(pid),
                                   unsigned(r->src_a_pid_old[p][k]));
    }
    bypass_params& bp = r->m->params;
    // esparse gets the source PID and the chip-side PID, while D7ctrl and the multi-screen module
    // get the chip-side PID alone.
    reg(r, "esparse", (k ? ES_PARSE_AUD1_0_PID : ES_PARSE_AUD0_0_PID) + p, pid);
    reg(r, "esparse", (k ? ES_PARSE_DST0_A1_PID : ES_PARSE_DST0_A0_PID) + p, d.audio[k]);
    reg_port(r, "D7ctrl", p, k ? D7CTRL_A_INPUT1_PID : D7CTRL_A_INPUT0_PID, d.audio[k]);
    reg_ms(r, p, k ? MSCTRL_A_INPUT1_PID : MSCTRL_A_INPUT0_PID, d.audio[k]);
    reg_port(r, "D7ctrl", p, k ? D7CTRL_A_INPUT1_TYPE : D7CTRL_A_INPUT0_TYPE, type);
    put(r, k ? bp.audio1_stream_type[p] : bp.audio0_stream_type[p], type);
    put(r, k ? bp.bypass_a1_pid[p] : bp.bypass_a0_pid[p], pid);
    reg_ms(r, p, k ? MSCTRL_A_INPUT1_TYPE : MSCTRL_A_INPUT0_TYPE, type);
    ++r->ret;
}

// Closes an evaluation. ret may have grown by up to four (PCR, video, two audio slots) and still
// counts as a single change.
void commit(bypass_run* r, int p, int in, const internal_pids& d) {
    if (r->ret) {
        ++r->pmt_ok_count[p];
        r->ret = 0;
        // Once time_cnt has reached 180, changes are no longer counted, and bypass_window_step
        // clears the counters at the end of that sweep. Within a window, the 41st change of a port
        // raises its flag bit.
        if (r->time_cnt < kWindowSeconds) ++r->psi_change_count[p];
        if (r->psi_change_count[p] > kChangeLimit) change_bit(r, p, true);
    } else {
        r->pmt_ok_count[p] = 0;
    }
    if (r->pmt_ok_count[p] <= 0) return;
    r->pmt_ok_count[p] = 0;
    // From here the new values are the reference for the next evaluation. If one were left out,
    // the same difference would be published again with the next PMT.
    r->pid_same_old[p] = r->pcr_v_pid_same;
    r->pcr_pid_old[p] = r->pcr_pid;
    r->src_v_pid_old[p] = r->src_v_pid;
    r->src_v_type_old[p] = r->src_v_type;
    for (int k = 0; k < 2; ++k) {
        r->src_a_pid_old[p][k] = r->src_a_pid[k];
        r->src_a_type_old[p][k] = r->src_a_type[k];
    }
    sys_video_pid[p] = std::uint32_t(r->src_v_pid);
    sys_pcr_pid[p] = std::uint32_t(r->pcr_pid);
    sys_audio0_pid[p] = std::uint32_t(r->src_a_pid[0]);
    sys_audio1_pid[p] = std::uint32_t(r->src_a_pid[1]);
    dst_pcr_pid[p] = std::uint32_t(d.pcr);
    dst_video_pid[p] = std::uint32_t(d.video);
    dst_audio0_pid[p] = std::uint32_t(d.audio[0]);
    dst_audio1_pid[p] = std::uint32_t(d.audio[1]);
    r->bypass_port_old[p] = in;
    pthread_link_app(r->link);
}

// Works on the first programme. The order matters: classify fills the picks, the PIDs are checked,
// the internal PIDs derived, differences from the old values published, and commit replaces those
// old values last.
void evaluate(bypass_run* r, int p) {
    const ProgInfo& prog = r->parseTsInfo[p]->progList[0];
    bypass_params& bp = r->m->params;
    r->pcr_pid = r->pcr_pid_old[p];
    r->src_v_pid = r->src_v_pid_old[p];
    r->src_v_type = r->src_v_type_old[p];
    for (int k = 0; k < 2; ++k) {
        r->src_a_pid[k] = r->src_a_pid_old[p][k];
        r->src_a_type[k] = r->src_a_type_old[p][k];
    }
    r->audCnt = 0;
    r->ac3_tag = 0;
    r->other_element_count = 0;
    r->pcr_pid = prog.pcrpid;
    classify(r, p, prog);

    auto valid = [](int pid) { return pid >= 32 && pid <= kNullPid; };
    // The range lets 8191 through, so a programme without video or PCR goes on. With a PID below
    // 32 nothing follows, though classify has already stored the element list.
    if (!valid(r->pcr_pid) || !valid(r->src_v_pid)) return;
    // Read once, so the group, the change test and the value commit stores refer to the same input
    // even if a caller alters the parameter meanwhile.
    const int in = bypass_port(r, p);
    const int g = in / 16;
    // An input number past the last group would put the internal PIDs
    // beyond 8191 (the unset 65535 gives group 4095).
    if (g < 0 || g > kMaxGroup) {
        LOG_WRN("port:%d, bypass port %d has no internal PIDs, nothing published", p, in);
        return;
    }
    r->pcr_v_pid_same = r->pcr_pid == r->src_v_pid ? 1 : 0;
    // Sixteen inputs share a group, and groups lie 32 PIDs apart: input 20 gives group 1 and base
    // 160, hence PCR 160, video 161, audio 162 and 163. With PCR on the video PID, PCR becomes 161
    // too.
    const int base = 128 + 32 * g;
    // Without video (or PCR) the chip-side PID stays unset, as the PID table
    // holds it; a PID from the base would map the null PID onto the chip.
    const internal_pids d{r->pcr_pid == kNullPid ? kNullPid : base + r->pcr_v_pid_same,
                          r->src_v_pid == kNullPid ? kNullPid : base + 1,
                          {r->src_a_pid[0] == kNullPid ? kNullPid : base + 2,
                           r->src_a_pid[1] == kNullPid ? kNullPid : base + 3}};
    const bool port_changed = in != r->bypass_port_old[p];

    // pcr_v_pid_same is tested as well because the chip-side PID depends on it: when video moves
    // onto an unchanged PCR PID, d.pcr still shifts from base to base + 1.
    if (r->pcr_pid != r->pcr_pid_old[p] || port_changed || r->pcr_v_pid_same != r->pid_same_old[p]) {
        if (p == 0) reg(r, "fpgaconfig", FPGACONFIG_I0_0_PCR_PID, r->pcr_pid);
        reg(r, "esparse", ES_PARSE_PCR0_PID + p, r->pcr_pid);
        reg(r, "esparse", ES_PARSE_DST0_PCR_PID + p, d.pcr);
        reg(r, "sysrun", SYSRUN_PCR0_DST_PID + p, d.pcr);
        // The channel modules take no unset PCR PID; theirs stays.
        if (d.pcr != kNullPid) {
            reg_port(r, "D7ctrl", p, D7CTRL_PCR_PID, d.pcr);
            reg_ms(r, p, MSCTRL_PCR_PID, d.pcr);
        }
        put(r, bp.bypass_pcr_pid[p], r->pcr_pid);
        ++r->ret;
    }
    if (r->src_v_pid != r->src_v_pid_old[p] || r->src_v_type != r->src_v_type_old[p] || port_changed) {
        if (r->src_v_pid == r->src_v_pid_old[p])
            r582::plat::log_print("port:%d, src_v_type:%x, src_v_type_old:%x\r\n", p, unsigned(r->src_v_type),
                                  unsigned(r->src_v_type_old[p]));
        else
            r582::plat::log_print("port:%d, src_v_pid:%x, src_v_pid_old:%x\r\n", p, unsigned(r->src_v_pid),
                                  unsigned(r->src_v_pid_old[p]));
        reg(r, "esparse", ES_PARSE_VID0_PID + p, r->src_v_pid);
        reg(r, "sysrun", SYSRUN_V0_RCV_PID + p, r->src_v_pid);
        reg_port(r, "D7ctrl", p, D7CTRL_V_PID, d.video);
        reg(r, "esparse", ES_PARSE_DST0_V_PID + p, d.video);
        reg(r, "sysrun", SYSRUN_V0_DST_PID + p, d.video);
        reg_ms(r, p, MSCTRL_V_PID, d.video);
        reg_port(r, "D7ctrl", p, D7CTRL_IN_V_TYPE, r->src_v_type);
        reg(r, "esparse", ES_PARSE_VID0_TYPE + p, r->src_v_type);
        reg(r, "esget", ES_GET_VID_TYPE0 + p, r->src_v_type);
        put(r, bp.video_stream_type[p], r->src_v_type);
        put(r, bp.bypass_v_pid[p], r->src_v_pid);
        reg_ms(r, p, MSCTRL_INPUT_V_TYPE, r->src_v_type);
        ++r->ret;
    }
    publish_audio(r, p, 0, d, port_changed);
    publish_audio(r, p, 1, d, port_changed);
    commit(r, p, in, d);
}

// Name bytes up to the first zero, within what the parser copied, at most
// 31; each word holds four bytes, the first in its most significant byte.
void store_name(bypass_run* r, int p, const char* name, int copied, std::int32_t (&words)[kBypassNameWords][kPorts],
                std::int32_t& len_field) {
    // The parser's length is clamped to the array size first, so a negative or oversized one
    // cannot carry the scan past the name.
    const int bound = std::clamp(copied, 0, TS_NAME_MAX);
    int len = 0;
    while (len < bound && name[len] != 0) ++len;
    len = std::min(len, kNameKept);
    std::lock_guard lk(r->m->head.mux);
    len_field = len;
    // Rounds up to whole words: nine characters take three, the last with one name byte and
    // whatever follows it in the buffer. Words behind that keep older text, so readers must go by
    // the length, which is set under the same lock.
    for (int k = 0; k < (len + 3) / 4; ++k) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(name + 4 * k);
        words[k][p] = std::int32_t(r582::load_u32(b, r582::WordOrder::big));
    }
}

// --- Phases --------------------------------------------------------------------

// A phase ends: its counters and both buffers cleared, the unit re-armed.
void end_phase(bypass_run* r, int p) {
    r->pat_reset_count[p] = 0;
    r->pmt_search_count[p] = 0;
    r->sdt_search_count[p] = 0;
    // Zeroed buffers contain no 0x47, so find_packet cannot pick up a packet of the phase just
    // left.
    std::memset(r->data[p], 0, sizeof r->data[p]);
    std::memset(r->data_pmt[p], 0, sizeof r->data_pmt[p]);
    rearm(r, p);
}

// With both flags down the next visit starts at the PAT. pmt_phase comes here when the PAT result
// is unusable, sdt_phase to begin the next round.
void back_to_pat(bypass_run* r, int p) {
    r->pat_flg[p] = 0;
    r->pmt_flg[p] = 0;
    end_phase(r, p);
}

// True when the PAT completed and the PMT phase follows in this visit.
bool pat_phase(bypass_run* r, int p) {
    // PID 0 with table 0 is the PAT. The filter is loaded again on each visit, so a changed
    // bypass_port takes effect without restarting the phase.
    load_filter(r, p, {bypass_port(r, p), 0, 0, 0, 0, 0});
    if (!ready(r, p)) {
        vemo_mssleep(1);
        return false;
    }
    // Slots are filled in turn and lie back to back. When they are full, the buffer is wiped and
    // filling restarts at slot 0, so packets of two turns do not mix.
    if (r->pat_count[p] > kBypassPatSlots - 1) {
        r->pat_count[p] = 0;
        std::memset(r->data[p], 0, sizeof r->data[p]);
    }
    read_packet(r, p, r->data[p] + kPkt * r->pat_count[p]);
    ++r->pat_count[p];
    const int at = find_packet(r->data[p], kPatSearchEnd, 0);
    if (at < 0) return false;
    r->tsPkt->buf = r->data[p] + at;
    clear_ts_info(r->parseTsInfo[p]);
    if (tsParsePATFunction(r->parseTsInfo[p], r->tsPkt) & TS_PAT_DONE) {
        r->pat_reset_count[p] = 0;
        rearm(r, p);
        std::memset(r->data[p], 0, sizeof r->data[p]);
        r->pat_flg[p] = 1;
        r->pmt_count[p] = 0;
        return true;
    }
    // Counts packets that were found but did not complete a PAT, not visits without one. The 21st
    // failure re-arms the unit and drops the buffer, and the search goes on.
    if (++r->pat_reset_count[p] > kPatFailLimit) {
        r->pat_reset_count[p] = 0;
        r582::plat::log_print("port:%d, PAT parse err > 20 times\r\n", p);
        rearm(r, p);
        std::memset(r->data[p], 0, sizeof r->data[p]);
    }
    vemo_mssleep(10);
    return false;
}

// True when the PMT phase ended and the SDT phase follows in this visit.
bool pmt_phase(bypass_run* r, int p) {
    TsInfo* ti = r->parseTsInfo[p];
    // Guards progList[0], which the rest of this phase and the SDT phase read.
    if (ti->progCount == 0 || ti->progCount > 31) {
        r582::plat::log_print("#####R581 port %d parse PAT err, research PAT\r\n", p);
        back_to_pat(r, p);
        r->pmt_ok_count[p] = 0;
        return false;
    }
    const ProgInfo& prog = ti->progList[0];
    // On the first visit of the phase the re-arm pulse is raised, the new filter loaded while it
    // stands, and the pulse lowered. Later visits load the filter alone.
    const bool first = ++r->pmt_search_count[p] == 1;
    if (first) {
        set(r, kRegSel, p);
        vemo_mssleep(1);
        set(r, kRegRearm, kFpgaPulseValue);
    }
    // Table 2 is the PMT, whose table extension carries the programme number; that matters where
    // programmes share one PMT PID.
    load_filter(r, p, {bypass_port(r, p), prog.pmtpid, 2, 0, prog.program_number, 1});
    if (first) {
        set(r, kRegSel, p);
        set(r, kRegRearm, 0);
    }
    if (r->pmt_count[p] > kBypassPmtSlots - 1) {
        r->pmt_count[p] = 0;
        std::memset(r->data_pmt[p], 0, sizeof r->data_pmt[p]);
    }
    const bool got = ready(r, p);
    // Published even when no packet is ready, so the values from the PAT are visible if the PMT
    // does not arrive.
    put(r, r->m->params.bypass_pmt_pid[p], prog.pmtpid);
    put(r, r->m->params.bypass_prog_number[p], prog.program_number);
    if (got) {
        read_packet(r, p, r->data_pmt[p] + kPkt * r->pmt_count[p]);
        ++r->pmt_count[p];
    }
    const int at = find_packet(r->data_pmt[p], kPmtSearchEnd, std::uint8_t(prog.pmtpid & 0xFF));
    if (at >= 0) {
        r->tsPkt_pmt->buf = r->data_pmt[p] + at;
        if (tsParsePMTFunction(ti, r->tsPkt_pmt) & TS_PMT_DONE) {
            // Pushes the counter past the limit, so the test below ends the phase in this same
            // visit.
            r->pmt_search_count[p] = r->pmt_loop_count + 1;
            std::memset(r->data_pmt[p], 0, sizeof r->data_pmt[p]);
            evaluate(r, p);
        }
    }
    vemo_mssleep(1);
    // Either a parsed PMT or a used-up visit limit leads past this line. The SDT is tried in both
    // cases, so a missing PMT does not hold the port here.
    if (r->pmt_search_count[p] <= r->pmt_loop_count) return false;
    r->pmt_flg[p] = 1;
    end_phase(r, p);
    return true;
}

void sdt_phase(bypass_run* r, int p) {
    TsInfo* ti = r->parseTsInfo[p];
    const ProgInfo& prog = ti->progList[0];
    // PID 0x11 with table 0x42 is the SDT of the stream itself. Its table extension holds the
    // transport stream ID, not a programme number, and ext_en is 0 here.
    load_filter(r, p, {bypass_port(r, p), 0x11, 0x42, 0, prog.program_number, 0});
    ++r->sdt_search_count[p];
    if (r->pmt_count[p] > kBypassPmtSlots - 1) {
        r->pmt_count[p] = 0;
        std::memset(r->data_pmt[p], 0, sizeof r->data_pmt[p]);
    }
    if (ready(r, p)) {
        read_packet(r, p, r->data_pmt[p] + kPkt * r->pmt_count[p]);
        ++r->pmt_count[p];
    }
    const int at = find_packet(r->data_pmt[p], kPmtSearchEnd, 0x11);
    if (at >= 0) {
        r->tsPkt_pmt->buf = r->data_pmt[p] + at;
        if (tsParseSDTFunction(ti, r->tsPkt_pmt) & TS_SDT_DONE) {
            r->sdt_search_count[p] = r->sdt_loop_count + 1;
            bypass_params& bp = r->m->params;
            store_name(r, p, prog.svc_name, prog.svc_name_len, bp.bypass_sever_name, bp.bypass_sever_name_len[p]);
            store_name(r, p, prog.prvd_name, prog.prvd_name_len, bp.bypass_provider_name, bp.bypass_prover_name_len[p]);
        }
    }
    // If the limit runs out without an SDT, the names published earlier stay as they are.
    if (r->sdt_search_count[p] <= r->sdt_loop_count) return;
    back_to_pat(r, p);
    ++r->rounds[p];
}

}  // namespace

// Builds the thread's working state, or logs and returns null. The FPGA handle and link layer are
// borrowed; the packets and TsInfo blocks belong to the state and go with bypass_run_destroy.
bypass_run* bypass_run_create(bypass_obj* m) {
    if (!m || !m->h_hard || !m->h_hard->h_fpga) {
        LOG_ERR("NULL POINTER");
        return nullptr;
    }
    auto* r = new (std::nothrow) bypass_run;
    if (!r) {
        LOG_ERR("thread state malloc err");
        return nullptr;
    }
    r->m = m;
    r->h = m->h_hard->h_fpga;
    r->link = glb_link_layer;
    r->tsPkt = new (std::nothrow) TsPkt{};
    if (!r->tsPkt) {
        LOG_ERR("tsPkt malloc err");
        // Destroy runs on a half-built state here. It skips null TsInfo entries, and deleting a
        // null packet does nothing, so these pointers have to start out null.
        bypass_run_destroy(r);
        return nullptr;
    }
    r->tsPkt_pmt = new (std::nothrow) TsPkt{};
    if (!r->tsPkt_pmt) {
        LOG_ERR("tsPkt_pmt malloc err");
        bypass_run_destroy(r);
        return nullptr;
    }
    for (int p = 0; p < kPorts; ++p) {
        r->parseTsInfo[p] = new (std::nothrow) TsInfo{};
        if (!r->parseTsInfo[p]) {
            LOG_ERR("parseTsInfo port:%d malloc err", p);
            bypass_run_destroy(r);
            return nullptr;
        }
    }
    return r;
}

void bypass_run_destroy(bypass_run* r) {
    if (!r) return;
    for (TsInfo* t : r->parseTsInfo)
        if (t) {
            clear_ts_info(t);
            delete t;
        }
    delete r->tsPkt;
    delete r->tsPkt_pmt;
    delete r;
}

// Sets the reference values to "nothing seen": null PIDs, video type 2, audio type 3, and input p
// for port p. evaluate publishes differences from these, so a group that matches them is not
// written.
void bypass_start_stop_step(bypass_run* r) {
    for (int p = 0; p < kPorts; ++p) {
        r->src_v_pid_old[p] = kNullPid;
        r->src_v_type_old[p] = 2;
        for (int k = 0; k < 2; ++k) {
            r->src_a_pid_old[p][k] = kNullPid;
            r->src_a_type_old[p][k] = 3;
        }
        r->pcr_pid_old[p] = kNullPid;
        r->bypass_port_old[p] = p;
        r->pid_same_old[p] = 0;
        r->pmt_ok_count[p] = 0;
        r->psi_change_count[p] = 0;
    }
    const std::uint32_t flg = std::uint32_t(read_param(r, r->m->params.bypass_flg));
    r->port_count = 0;
    for (int p = 0; p < kPorts; ++p) r->port_count += int(flg >> p & 1);
    // The limits count visits and are shared out among the active ports: four ports give 1250 PMT
    // and 2500 SDT visits. Ports are counted here, so a later change of bypass_flg leaves the
    // limits alone until this step runs again.
    r->pmt_loop_count = r->port_count ? 5000 / r->port_count : 5000;
    r->sdt_loop_count = r->port_count ? 10000 / r->port_count : 5000;
    r->src_v_pid = kNullPid;
    r->src_v_type = 2;
    for (int k = 0; k < 2; ++k) {
        r->src_a_pid[k] = kNullPid;
        r->src_a_type[k] = 3;
    }
    r->pcr_pid = kNullPid;
}

// The level cleared real_time_rst just before; clearing it again here
// would lose a change that came in between.
void bypass_allocation_step(bypass_run* r) {
    for (int p = 0; p < kPorts; ++p) {
        std::memset(r->data[p], 0, sizeof r->data[p]);
        std::memset(r->data_pmt[p], 0, sizeof r->data_pmt[p]);
        r->pat_count[p] = 0;
        r->pat_reset_count[p] = 0;
        r->sdt_search_count[p] = 0;
        rearm(r, p);
        idle_filter(r, p);
        r->pat_flg[p] = 0;
        r->pmt_flg[p] = 0;
    }
    r->ret = 0;
    r->time_cnt = 0;
    r->window_ns = 0;
    // Taken after the re-arm sleeps, so the window does not include the time spent setting up.
    r->tv_old = r582::plat::now_ns();
}

// One turn of a port's state machine. A phase that returns true lets the next one run in the same
// visit; after false the flags stand, and the next sweep resumes in the same phase.
void bypass_visit_port(bypass_run* r, int p) {
    vemo_mssleep(10);
    r->ret = 0;
    // A port switched off keeps its phase flags and buffers and continues from there when switched
    // on again.
    if (!pass_through(r, p)) {
        change_bit(r, p, false);
        vemo_mssleep(2);
        return;
    }
    if (!r->pat_flg[p] && !pat_phase(r, p)) return;
    if (!r->pmt_flg[p] && !pmt_phase(r, p)) return;
    sdt_phase(r, p);
}

void bypass_window_step(bypass_run* r, std::int64_t now_ns) {
    constexpr std::int64_t kWindowNs = std::int64_t(kWindowSeconds) * 1000000000;
    // Tested before new time is added, so a full window lasts one more sweep, whose end clears
    // counters and flags. The modulo keeps the surplus: after 180.4 s the next window starts with
    // 0.4 s.
    if (r->time_cnt >= kWindowSeconds) {
        for (int p = 0; p < kPorts; ++p) {
            r->psi_change_count[p] = 0;
            change_bit(r, p, false);
        }
        r->time_cnt = 0;
        r->window_ns %= kWindowNs;
    }
    // Whole seconds of the window from the exact time elapsed, so sweeps
    // shorter than a second still add up.
    if (now_ns > r->tv_old) r->window_ns += now_ns - r->tv_old;
    r->tv_old = now_ns;
    // Three sweeps of 0.4 s make 1.2 s, read as 1 here, while the remaining 0.2 s stay in
    // window_ns.
    r->time_cnt = int(r->window_ns / 1000000000);
}

// The sleeps pace the thread: 2 ms a sweep and at least 10 ms a port, switched on or off.
void bypass_sweep(bypass_run* r) {
    vemo_mssleep(2);
    for (int p = 0; p < kPorts; ++p) bypass_visit_port(r, p);
    bypass_window_step(r, r582::plat::now_ns());
}

void* bypass_pthread(void* h) {
    if (!h) {
        LOG_ERR("NULL POINTER");
        return nullptr;
    }
    auto* m = static_cast<bypass_obj*>(h);
    bypass_run* r = bypass_run_create(m);
    if (!r) return nullptr;
    // The start-stop level restarts the published values, the allocation
    // level every port's search; a turn of the real-time level is a sweep.
    r582::core::module_steps steps;
    // The lambdas hold the bare pointer r, so the state may be destroyed only after the loop has
    // ended.
    steps.start_stop = [r] {
        vemo_mssleep(10);
        bypass_start_stop_step(r);
    };
    steps.allocation = [r] { bypass_allocation_step(r); };
    steps.real_time = [r] { bypass_sweep(r); };
    steps.period_ms = 0;
    while (r582::core::module_wait_start(&m->head)) {
        LOG_INF(":  sem_wait");
        if (!r582::core::module_run_once(&m->head, steps)) break;
    }
    bypass_run_destroy(r);
    return nullptr;
}
