// The input routing thread: programs the input side of the FPGA from the
// module's parameters and publishes the input video format of each port.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "app_r582/core/card_globals.h"
#include "app_r582/core/module_shell.h"
#include "app_r582/core/vemo_api.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpga_port_regs.h"
#include "app_r582/fpga/pid_bitrate.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace {

constexpr int kPorts = kEsparsePorts;
constexpr int kMapEntries = 256;
// Every capture is clocked out at this fixed count, whatever its length; longer captures are cut
// to 180 bytes before decoding.
constexpr int kCaptureRead = 180;  // bytes read of one capture
constexpr int kShortCapture = 20;  // captures of this length or less are dropped
constexpr std::uint32_t kMpeg2Type = 2;

// The search and capture banks lie 0x30 bytes apart and are indexed by 2 * port, so each has room
// for 24 registers: in the bank at 0x200, port 23 uses 0x22E and the next bank begins at 0x230.
constexpr int kRegFilterSetup = 0x082;
constexpr int kRegSearchPid = 0x200;
constexpr int kRegSearchMode = 0x230;
constexpr int kRegCapIndex = 0x260;
constexpr int kRegCapStatus = 0x290;
constexpr int kRegCapData = 0x2C0;
constexpr int kRegInPidStrobe = 0x402, kRegInPidIndex = 0x404, kRegInPidSrc = 0x406, kRegInPidPort = 0x408,
              kRegInPidDst = 0x40A, kRegInPidExtra = 0x40C;
constexpr int kRegInPcrStrobe = 0x420, kRegInPcrIndex = 0x422, kRegInPcrPid = 0x424;
constexpr int kRegVideoPid = 0x540;
constexpr int kRegBypassPort = 0x5C0;

// The register layer keeps the low 16 bits of the value and locks the handle for this one access
// only, so a sequence of set calls is not indivisible.
void set(esparse_run* r, int reg, std::uint32_t v) { fpga_set_val(r->h, reg, int(v)); }

void strobe(esparse_run* r, int reg) {
    set(r, reg, 1);
    set(r, reg, 0);
}

// Loads one entry of the input PID map: the fields are staged in their own registers first. PIDs
// are cut to 13 bits, so 0x2005 would be stored as 0x0005; 8191 (0x1FFF) is the transport stream
// null PID and stands for an unused entry.
void in_pid_entry(esparse_run* r, int index, std::uint32_t src, std::uint32_t port, std::uint32_t dst) {
    set(r, kRegInPidIndex, std::uint32_t(index));
    set(r, kRegInPidSrc, src & 0x1FFF);
    set(r, kRegInPidPort, port);
    set(r, kRegInPidDst, dst & 0x1FFF);
    set(r, kRegInPidExtra, 0);
    // The strobe must stay last, or it would fire with fields left over from the previous entry.
    strobe(r, kRegInPidStrobe);
}

// The from-board and to-chip tables share their entries 384-511 with no
// list; they are blanked directly.
void blank_table_tail(esparse_run* r, int base) {
    // Both data words are written before the index, which then goes out with bit 15 set and again
    // with it clear: entry 384 gives 0x8180, then 0x0180.
    for (int e = 384; e < 512; ++e) {
        set(r, base + 2, 0xFFFF);
        set(r, base + 4, 0xFFFF);
        set(r, base, std::uint32_t(e) | 0x8000);
        set(r, base, std::uint32_t(e));
    }
}

// The change rule: a value differing from the published one is published
// on the fourth consecutive capture that differs.
void publish(esparse_run* r, std::int32_t* published, int* count, std::int32_t value) {
    // The published value lives in the module's parameters, which other threads may read or write,
    // so the comparison and the update happen under the module's mutex.
    std::lock_guard lk(r->m->head.mux);
    // One matching capture ends the run, so an occasional bad decode never adds up to a change.
    if (value == *published) {
        *count = 0;
        return;
    }
    // The count is tested before it is incremented: differing captures see 0, 1, 2 and then 3, and
    // the fourth publishes. The four need not agree with each other; the value of the last one
    // wins.
    if ((*count)++ > 2) {
        *published = value;
        *count = 0;
    }
}

// Decodes a sequence header that read_capture placed at es_buffer[3], leaving the results in the
// run state for publish to filter.
void decode_mpeg2(esparse_run* r, int p, int len) {
    std::uint8_t* b = r->es_buffer;
    // The capture starts at the B3 of the sequence header code.
    b[0] = 0;
    b[1] = 0;
    b[2] = 1;
    sequence_header sh{};
    memcpy_sps_data(&sh, b, sizeof sh.bytes);
    // The extension must lie in what was captured; without one (an MPEG-1
    // sequence) the video is progressive.
    int prog = 1;
    // The captured bytes start at index 3, so this bound keeps the four-byte comparison inside
    // them: with len 50 they fill 3 to 52, and the last j, 49, looks at b[52]. The first extension
    // found ends the search.
    for (int j = 0; j < std::min(len, kCaptureRead); ++j) {
        if (b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 1 && b[j + 3] == 0xB5) {
            LOG_DBG("j = %d", j);
            sequence_extension se{};
            memcpy_sps_data(&se, b + j, sizeof se.bytes);
            LOG_DBG("channel=%d,extension_start_code=%x,sequence_header_code=%x", p, unsigned(se.extension_start_code()),
                    unsigned(sh.sequence_header_code()));
            prog = se.progressive_sequence();
            break;
        }
    }
    int w = sh.horizontal_size_value(), hh = sh.vertical_size_value(), fr = sh.frame_rate_code();
    LOG_DBG("channel=%d,w=%d,h=%d,fr=%d, format=%d", p, w, hh, fr, prog);
    // Width goes in the upper half and height in the lower: 1920 x 1080 becomes 0x07800438.
    r->video_w_h[p] = std::int32_t(std::uint32_t(w) << 16 | std::uint32_t(hh));
    // The low half must stay the frame rate code, because r582_fpga_aspect_ratio_limit masks it
    // out with 0xFFFF. Progressive video with code 3 gives 0x00010003.
    r->video_format_fr[p] = std::int32_t(std::uint32_t(prog) << 16 | std::uint32_t(fr));
}

// Decodes an H.264 sequence parameter set that read_capture placed at es_buffer[4]. The parsed set
// goes into r->sps, which all ports share, so its values are taken out before the next port is
// decoded.
void decode_h264(esparse_run* r, int p, int len) {
    // es_buffer[4] is the NAL unit header; the set follows it.
    int size = std::min(len, kCaptureRead) - 1;
    LOG_DBG("channel =%d, buf_size=%d", p, size);
    get_bit_context bc{r->es_buffer + 5, size, 0, 8 * size, 0};
    h264dec_seq_parameter_set(&bc, &r->sps);
    LOG_DBG("channel =%d, h264dec_seq_parameter_set end", p);
    int w = h264_get_width(&r->sps), hh = h264_get_height(&r->sps);
    int fr = h264_get_framerate(&r->sps), format = h264_get_format(&r->sps);
    r->video_w_h[p] = std::int32_t(std::uint32_t(w) << 16 | std::uint32_t(hh));
    r->video_format_fr[p] = std::int32_t(std::uint32_t(format) << 16 | std::uint32_t(fr));
    LOG_INF("channel =%d, w_h:0x%x", p, unsigned(r->video_w_h[p]));
    LOG_INF("channel =%d, fr:0x%x", p, unsigned(r->video_format_fr[p]));
    LOG_DBG("channel =%d,w=%d,h=%d,fr=%d,format=%d", p, w, hh, fr, format);
}

// Reads one ready capture of port p into es_buffer behind `at` bytes.
void read_capture(esparse_run* r, int p, int at, int len) {
    // Clearing the whole buffer keeps bytes of a previous, longer capture from being decoded as
    // part of this one, and leaves zeros in front of `at`.
    std::memset(r->es_buffer, 0, sizeof r->es_buffer);
    for (int j = 0; j < kCaptureRead; ++j) {
        set(r, kRegCapIndex + 2 * p, std::uint32_t(j));
        int v = fpga_get_val(r->h, kRegCapData + 2 * p);
        // Bytes past the captured length are not part of this capture.
        if (j < len) r->es_buffer[at + j] = std::uint8_t(v & 0xFF);
    }
}

}  // namespace

// Builds the thread's state, or returns null if the handle chain is incomplete or memory is short.
// The run borrows the module, the FPGA handle and br_info, but owns the five measuring points.
esparse_run* esparse_run_create(esparse_obj* m) {
    if (!m || !m->h_hard || !m->h_hard->h_fpga) {
        LOG_ERR("handle is null pointer\n");
        return nullptr;
    }
    auto* r = new (std::nothrow) esparse_run;
    if (!r) {
        LOG_ERR("malloc failed\n");
        return nullptr;
    }
    r->m = m;
    r->h = m->h_hard->h_fpga;
    r->br = m->h_br_get;
    LOG_INF("tskEsParse \n");
    // Each row ties a field of the run to its register base, its standard and the br_info slot
    // where it is published. The four D7 points share one base and differ only in the standard.
    struct {
        pid_br_ctl* esparse_run::*field;
        std::uint32_t base, type;
        const char* name;
        std::atomic<pid_br_ctl*> br_info::*publish;
    } const points[] = {
        {&esparse_run::fmb_pid_br, FPGA_REG_PIDBR_FROM_BOARD, FPGA_PID_STANDARD, "fmb_pid_br", &br_info::from_board},
        {&esparse_run::td7_pid_br, FPGA_REG_PIDBR_TO_D7, FPGA_PID_STANDARD, "td7_pid_br", &br_info::to_d7},
        {&esparse_run::td7a_pid_br, FPGA_REG_PIDBR_TO_D7, FPGA_D7A_STANDARD, "td7a_pid_br", &br_info::to_d7a},
        {&esparse_run::td7b_pid_br, FPGA_REG_PIDBR_TO_D7, FPGA_D7B_STANDARD, "td7b_pid_br", &br_info::to_d7b},
        {&esparse_run::td7c_pid_br, FPGA_REG_PIDBR_TO_D7, FPGA_D7C_STANDARD, "td7c_pid_br", &br_info::to_d7c},
    };
    // All five controls are allocated before the first is published, so a failure here is undone
    // without other threads having seen any of them.
    for (const auto& pt : points) {
        r->*pt.field = pid_br_ctl_new(r->h, pt.base, pt.type);
        if (!(r->*pt.field)) {
            LOG_ERR("%s malloc err\n", pt.name);
            esparse_run_destroy(r);
            return nullptr;
        }
    }
    for (const auto& pt : points) {
        // A point whose list could not be made is dropped: the passes skip it.
        r->*pt.field = pid_br_create_or_drop(r->*pt.field);
        // A dropped point is published as null, so users of br_info have to check the pointer.
        if (r->br) (r->br->*pt.publish).store(r->*pt.field);
    }
    return r;
}

// Accepts null and also serves the failure path of esparse_run_create.
void esparse_run_destroy(esparse_run* r) {
    if (!r) return;
    if (r->br) {
        r->br->from_board_enable = 0;
        r->br->to_d7_enable = 0;
        for (auto f : {&br_info::from_board, &br_info::to_d7, &br_info::to_d7a, &br_info::to_d7b, &br_info::to_d7c})
            (r->br->*f).store(nullptr);
    }
    // The points are deleted only after br_info has been emptied, so a pointer loaded from there
    // afterwards is null and not a freed control.
    for (pid_br_ctl* c : {r->fmb_pid_br, r->td7_pid_br, r->td7a_pid_br, r->td7b_pid_br, r->td7c_pid_br})
        pid_br_ctl_delete(c);
    delete r;
}

// Returns the PID lists and the input map to an empty state. The program pass only adds PIDs and
// rewrites the first 4 * kPorts map entries, so whatever an earlier configuration left beyond that
// has to be removed here.
void esparse_start_stop_step(esparse_run* r) {
    for (pid_br_ctl* c : {r->fmb_pid_br, r->td7_pid_br, r->td7a_pid_br, r->td7b_pid_br, r->td7c_pid_br})
        vemo_clear_pid(c);
    for (int e = 0; e < kMapEntries; ++e) in_pid_entry(r, e, 8191, 0, 8191);
}

// The level cleared real_time_rst just before; clearing it again here
// would lose a change that came in between.
void esparse_program_pass(esparse_run* r) {
    LOG_INF(":  malloc_free_rst\n");
    // The pass and the capture passes after it work on this one copy, so a parameter changed
    // meanwhile cannot mix old and new values; it takes effect with the next program pass.
    r->p = r582::core::params_snapshot(r->m);
    const esparse_params& p = r->p;
    // With every flag down, the next capture pass starts a new search on each port.
    std::fill(std::begin(r->video_start_flag), std::end(r->video_start_flag), 0);
    // A new pass may carry new PIDs: the captures count again from zero.
    std::fill(std::begin(r->video_w_h_cnt), std::end(r->video_w_h_cnt), 0);
    std::fill(std::begin(r->video_format_fr_cnt), std::end(r->video_format_fr_cnt), 0);
    vemo_mssleep(10);

    // Closes all PIDs of the three chip filters; this has to come before the port loop, which
    // opens the wanted ones. At three writes per PID it costs 3 * 8192 * 3 = 73728 register
    // writes.
    for (int n = 0; n < kChipFilters; ++n) d7_pid_filt(r->h, n, 0, 1);
    blank_table_tail(r, FPGA_REG_PIDBR_FROM_BOARD);
    blank_table_tail(r, FPGA_REG_PIDBR_TO_D7);

    for (int port = 0; port < kPorts; ++port) {
        // One bit per port: a port_bypass of 0x5 selects ports 0 and 2. Ports without their bit
        // set use port number 0, whatever their bypass_port_number holds.
        bool bypass = std::uint32_t(p.port_bypass) >> port & 1;
        std::uint32_t port_number = bypass ? std::uint32_t(p.bypass_port_number[port]) : 0;
        // Source and destination lists keep the same order (video, PCR, audio 0, audio 1), since
        // the index k pairs them up in the map.
        const std::uint32_t src[4] = {std::uint32_t(p.video_pid[port]), std::uint32_t(p.pcr_pid[port]),
                                      std::uint32_t(p.aud0_pid[port]), std::uint32_t(p.aud1_pid[port])};
        const std::uint32_t dst[4] = {std::uint32_t(p.dst_v_pid[port]), std::uint32_t(p.dst_pcr_pid[port]),
                                      std::uint32_t(p.dst_a0_pid[port]), std::uint32_t(p.dst_a1_pid[port])};
        // Each port owns four consecutive entries: port 5 fills 20 to 23, with its video in 20 and
        // its PCR in 21.
        for (int k = 0; k < 4; ++k) in_pid_entry(r, 4 * port + k, src[k], port_number, dst[k]);
        LOG_DBG(":  port:%d, VVVideo_src_pid:0x%x, dst_pid:0x%x\n", port, src[0], dst[0]);
        LOG_DBG(":  port:%d, PCRRR_src_pid:0x%x, dst_pid:0x%x\n", port, src[1], dst[1]);
        if (port_number == 0) LOG_DBG(":  port:%d, AA0Aduio_src_pid:0x%x, dst_pid:0x%x\n", port, src[2], dst[2]);
        if (port == 1) LOG_WRN(":  port:%d, AA1Aduio_src_pid:0x%x, dst_pid:0x%x\n", port, src[3], dst[3]);

        set(r, kRegInPcrIndex, std::uint32_t(port));
        set(r, kRegInPcrPid, dst[1]);
        // The PCR map is given the destination PID, the one the stream carries after remapping,
        // and not the source PID.
        strobe(r, kRegInPcrStrobe);

        // The from-board point is keyed by port number and source PID, so equal PIDs on different
        // bypass ports can be told apart; the D7 points take the destination PIDs.
        for (std::uint32_t s : src) vemo_set_pid(r->fmb_pid_br, pid_br_from_board_key(port_number, s));
        for (pid_br_ctl* c : {r->td7_pid_br, r->td7a_pid_br, r->td7b_pid_br, r->td7c_pid_br})
            for (std::uint32_t d : dst) vemo_set_pid(c, d);

        set(r, kRegFilterSetup, 7);
        // Eight ports share a filter: 0-7 use filter 0, 8-15 filter 1 and 16-23 filter 2.
        for (std::uint32_t d : dst) d7_pid_filt(r->h, port >> 3, int(d), 0);

        set(r, kRegBypassPort + 2 * port, port_number);
        set(r, kRegVideoPid + 2 * port, src[0]);
    }

    // The staging registers still hold the last port's values, so these strobes repeat its audio 1
    // and PCR entries and load nothing new.
    strobe(r, kRegInPidStrobe);
    vemo_mssleep(10);
    strobe(r, kRegInPidStrobe);
    strobe(r, kRegInPcrStrobe);
    vemo_mssleep(10);
    strobe(r, kRegInPcrStrobe);
    set(r, kRegInPidStrobe, 0);

    // Measuring is enabled last, once the maps, filters and PID lists are complete.
    if (r->br) {
        r->br->from_board_enable = 1;
        r->br->to_d7_enable = 1;
    }
}

// First collects and decodes the captures that are ready, then starts a new search on each port
// whose start flag is down. Every path through the first loop sleeps 10 ms, so a pass takes at
// least 10 * kPorts + 10 ms.
void esparse_capture_pass(esparse_run* r) {
    const esparse_params& p = r->p;
    for (int port = 0; port < kPorts; ++port) {
        int status = fpga_get_val(r->h, kRegCapStatus + 2 * port);
        // The sign is tested first because the error value -1 also has bit 0 set. A port that is
        // not ready keeps its start flag, so its running search is not restarted.
        if (status < 0 || !(status & 1)) {
            vemo_mssleep(10);
            continue;
        }
        // Bit 0 is the ready flag and the length sits above it: a status of 0x101 means ready with
        // 128 bytes.
        int len = status >> 1;
        LOG_DBG("channel = %d,len = %d", port, len);
        // A dropped capture leaves the published format and the change counts alone; lowering the
        // flag only has the search started again below.
        if (len <= kShortCapture) {
            r->video_start_flag[port] = 0;
            vemo_mssleep(10);
            continue;
        }
        // The offset leaves room for what the capture lacks: three bytes for the MPEG-2 start code
        // prefix, four for H.264, whose decoder begins behind the header byte at index 4.
        if (std::uint32_t(p.video_type[port]) == kMpeg2Type) {
            read_capture(r, port, 3, len);
            decode_mpeg2(r, port, len);
        } else {
            read_capture(r, port, 4, len);
            decode_h264(r, port, len);
        }
        publish(r, &r->m->params.video_w_h[port], &r->video_w_h_cnt[port], r->video_w_h[port]);
        publish(r, &r->m->params.video_format_fr[port], &r->video_format_fr_cnt[port], r->video_format_fr[port]);
        r->video_start_flag[port] = 0;
        vemo_mssleep(10);
    }
    vemo_mssleep(10);
    for (int port = 0; port < kPorts; ++port) {
        // A raised flag means a search is still pending; restarting it on every pass could keep it
        // from ever completing.
        if (r->video_start_flag[port]) continue;
        set(r, kRegSearchPid + 2 * port, std::uint32_t(p.video_pid[port]));
        LOG_DBG("i=%d, sreach pid=0x%x", port, unsigned(p.video_pid[port]));
        bool mpeg2 = std::uint32_t(p.video_type[port]) == kMpeg2Type;
        set(r, kRegSearchMode + 2 * port, mpeg2 ? 0 : 1);
        // Bit 0 of the mode selects the codec and bit 1 goes from 0 to 1 to start the search: 0
        // then 2 for MPEG-2, 1 then 3 for H.264. The PID is already in place by then.
        vemo_mssleep(1);
        set(r, kRegSearchMode + 2 * port, mpeg2 ? 2 : 3);
        if (mpeg2) LOG_DBG("i=%d, mpeg-2 sreach", port);
        else LOG_DBG("i=%d, h.264 sreach", port);
        vemo_mssleep(1);
        r->video_start_flag[port] = 1;
    }
}

// Only the enables drop; the points stay published, and the next program pass turns them on again.
void esparse_end_pass(esparse_run* r) {
    if (!r->br) return;
    r->br->from_board_enable = 0;
    r->br->to_d7_enable = 0;
}

// Thread entry: builds the run state, hands the passes to the module shell as steps and loops
// until the shell reports the end. Returns null in every case, so a failed start shows only in the
// log.
void* tskEsParse(void* h) {
    if (!h) {
        LOG_ERR("handle is null pointer\n");
        return nullptr;
    }
    auto* m = static_cast<esparse_obj*>(h);
    esparse_run* r = esparse_run_create(m);
    if (!r) return nullptr;
    // The steps capture the pointer r by value, so the run must outlive the loop; it is destroyed
    // only after the last module_run_once.
    r582::core::module_steps steps;
    steps.on_start = [] { LOG_DBG("***start***"); };
    steps.start_stop = [r] {
        vemo_mssleep(10);
        esparse_start_stop_step(r);
    };
    steps.allocation = [r] { esparse_program_pass(r); };
    steps.real_time = [r] { esparse_capture_pass(r); };
    steps.period_ms = 0;  // a capture pass keeps its own pace
    steps.real_time_end = [r] { esparse_end_pass(r); };
    for (;;) {
        LOG_DBG(":  tskEsParse\n");
        if (!r582::core::module_wait_start(&m->head)) break;
        if (!r582::core::module_run_once(&m->head, steps)) break;
    }
    esparse_run_destroy(r);
    return nullptr;
}
