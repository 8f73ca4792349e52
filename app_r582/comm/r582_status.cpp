// The status report and the bypass status report that the command link
// sends while it is idle. Building the status report also runs two small
// supervision rules: a port whose input format word changes has its chip
// video PID muted for nine reports, and the FPGA's PCR re-stamping is
// switched off when the PCR module reports trouble.
#include "app_r582/comm/r582_status.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app_r582/comm/blocks/block_common.h"
#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/comm/r582ParaSet.h"
#include "app_r582/bypass/bypass.h"
#include "app_r582/core/card_globals.h"
#include "app_r582/core/module_ref.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/d7/d7_callbacks.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/chip_pids.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/fpga/pcr_rebuild/pcr_rebuild.h"
#include "app_r582/fpga/pid_bitrate.h"
#include "app_r582/smc/esget/esget.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_wire.h"

R582_REPORT_LEVEL(1);

using namespace r582;
using r582::core::module_ref;

namespace {

constexpr int kPorts = 24;
constexpr int kGroups = 3;
constexpr int kSoftVersion = 16;
// The version files are read for the first two reports after a start or a reset; later reports
// reuse the saved words.
constexpr int kVersionReads = 2;
constexpr int kMutedReports = 9;    // a changed format is accepted on the tenth
constexpr int kSteadyReports = 19;  // the twentieth unchanged report restores the PID
constexpr std::int32_t kNoLock = 4;  // reported while the channel does not run alone
constexpr int kRegVersion = 0x000;
constexpr int kRegVldRate[kGroups] = {0x510, 0x518, 0x520};
constexpr int kRegSysRate[kGroups] = {0x514, 0x51C, 0x524};
constexpr char kDudVersionFile[] = "/opt/autorun/dud/version.txt";
constexpr char kKernelVersionFile[] = "/opt/autorun/kernel_ver.txt";
constexpr std::size_t kLineMax = 99;
constexpr std::size_t kKernelText = 16;  // bytes of kernel text, terminator included
constexpr std::uint32_t kNameBytes = 32;

// Input-loss state of a channel -> the lock value the chassis shows.
constexpr std::int32_t inputloss_lock[6] = {1, 0, 2, 3, 4, 5};

// The channel modules keep their input-loss state unclamped; a state
// outside the table reads as no lock.
std::int32_t lock_of(std::int32_t loss) {
    // The table swaps only the first two states: loss 0 gives lock 1 and loss 1 gives lock 0,
    // while 2 to 5 keep their number. States such as -1 or 6 give 4.
    return loss >= 0 && loss < std::int32_t(std::size(inputloss_lock)) ? inputloss_lock[loss] : kNoLock;
}

// True for the first port of every four: 0, 4, 8, 12, 16 and 20.
bool multi_screen_port(int p) { return p % 4 == 0; }

// Registry entries the reports read, found once per registry.
struct report_refs {
    pthread_link_handle link = nullptr;
    module_ref d7[kPorts], ms[kPorts], logo[kPorts], sysconfig[kGroups];
    module_ref esparse, esget, sysrun, bypass, pcr, fpgaconfig;

    void bind(pthread_link_handle l) {
        link = l;
        for (int p = 0; p < kPorts; ++p) {
            d7[p].bind(l, "D7ctrl%d", p);
            logo[p].bind(l, "Logoctrl%d", p);
            // Only every fourth port has this module; the other ms entries stay unbound, so
            // readers must ask multi_screen_port first, as fill_channel does.
            if (multi_screen_port(p)) ms[p].bind(l, "Multiscreen%d", p);
        }
        for (int g = 0; g < kGroups; ++g) sysconfig[g].bind(l, "sysconfig%d", g);
        esparse.bind(l, "esparse");
        esget.bind(l, "esget");
        sysrun.bind(l, "sysrun");
        bypass.bind(l, "bypass");
        pcr.bind(l, "pcrRebuild");
        fpgaconfig.bind(l, "fpgaconfig");
    }
    bool unchanged() const {
        for (int p = 0; p < kPorts; ++p)
            if (!d7[p].unchanged() || !ms[p].unchanged() || !logo[p].unchanged()) return false;
        for (const auto& s : sysconfig)
            if (!s.unchanged()) return false;
        for (const module_ref* r : {&esparse, &esget, &sysrun, &bypass, &pcr, &fpgaconfig})
            if (!r->unchanged()) return false;
        return true;
    }
    // The entries of the registry in use, found again when it is another
    // one (tests) or its entries moved.
    void follow(pthread_link_handle l) {
        // The handle is compared first: for another registry the old references are not even asked
        // whether they changed, and everything is bound anew.
        if (l != link || !unchanged()) bind(l);
    }
};

// State kept from report to report; the reports are built on the command
// link's thread only.
struct report_state {
    // All zero until read_versions has run, and kept afterwards because later reports no longer
    // open the files.
    std::int32_t version_saved[5] = {};  // firmware word, then four words of kernel text
    int r582_version_get_cnt = 0;
    std::int32_t vido_format_sav[kPorts] = {3};
    // Reports in a row that differ from the saved word, and below it those that equal it. Each
    // report steps one of the two and clears the other.
    int vido_format_count[kPorts] = {};
    int vido_format_normal_count[kPorts] = {};
    report_refs refs;
};

// Shared by both reports: the status report uses all of it, the bypass report only refs. Either of
// them may be the first to bind the references.
report_state g_state;

// Four text bytes as one word, first byte most significant.
std::int32_t pack_word(const unsigned char* b) {
    return std::int32_t(r582::load_u32(b, r582::WordOrder::big));
}
// A word's bytes in the card's memory order (first byte most significant).
void unpack_word(std::int32_t w, char* out) {
    r582::store_u32(reinterpret_cast<unsigned char*>(out), r582::WordOrder::big, std::uint32_t(w));
}

// One line of a version file (at most 99 characters); false when the file
// cannot be opened. An empty file gives an empty line.
bool read_line(const char* path, char (&line)[kLineMax + 1], bool& got) {
    std::string host = plat::host_path(path);
    std::FILE* f = host.empty() ? nullptr : std::fopen(host.c_str(), "r");
    if (!f) return false;
    // Set before reading, because fgets leaves the buffer alone at the end of an empty file. In
    // that case the function still returns true and got is false.
    line[0] = '\0';
    got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    return true;
}

std::uint32_t rate_of(std::uint32_t w) { return w & kPidBrRateMask; }
// Rate and count share one word, with the count in the top 15 bits: 0x00060000 holds count 3. A
// count therefore always fits a 16-bit half, and cc_pair of counts 3 and 5 gives 0x00050003.
std::uint32_t cc_of(std::uint32_t w) { return w >> 17; }
// Count of the earlier point in the low half, of the later point above.
std::uint32_t cc_pair(std::uint32_t earlier, std::uint32_t later) { return cc_of(earlier) | cc_of(later) << 16; }

pid_br_ctl* group_point(const std::atomic<pid_br_ctl*>& a, const std::atomic<pid_br_ctl*>& b,
                        const std::atomic<pid_br_ctl*>& c, int g) {
    // Ports are measured in groups of eight: 0-7 at the first point, 8-15 at the second, 16-23 at
    // the third. Port 10 has g = 1 and takes b.
    return (g == 0 ? a : g == 1 ? b : c).load();
}

// The measuring points of one port, as the report pairs them.
void fill_rates(r582_sys_stat_t& s, int p) {
    br_info& br = glb_pid_get_br;
    const int g = p / 8;
    // While the measuring point is disabled the pointer is null, and the fb helper below then
    // reports 0 for every input stream instead of looking anything up.
    pid_br_ctl* fmb = br.from_board_enable.load() ? br.from_board.load() : nullptr;
    pid_br_ctl* td7 = group_point(br.to_d7a, br.to_d7b, br.to_d7c, g);
    pid_br_ctl* fd7 = group_point(br.from_d7a, br.from_d7b, br.from_d7c, g);
    pid_br_ctl* tmb = br.to_board.load();

    // The shift binds tighter than the mask, so this tests bit p of bypass_flag. A port in bypass
    // is looked up under its own input port number, all others under 0.
    const std::uint32_t in_port = bypass_flag.load() >> p & 1 ? bypass_port_number[p].load() : 0;
    auto fb = [&](const r582_port_table& t) {
        return fmb ? vemo_get_pid_bitrate(fmb, pid_br_from_board_key(in_port, t[p].load())) : 0;
    };
    const std::uint32_t fb_v = fb(sys_video_pid), fb_a0 = fb(sys_audio0_pid), fb_a1 = fb(sys_audio1_pid),
                        fb_pcr = fb(sys_pcr_pid);
    LOG_DBG("R582 port =%d fmb pcr_i_bitrate= %d\n", p, int(fb_pcr));

    const std::uint32_t tc_v = vemo_get_pid_bitrate(td7, dst_video_pid[p].load());
    const std::uint32_t tc_a0 = vemo_get_pid_bitrate(td7, dst_audio0_pid[p].load());
    const std::uint32_t tc_a1 = vemo_get_pid_bitrate(td7, dst_audio1_pid[p].load());
    LOG_DBG("R582 channel =%d td7A/B/C video ratio&cc= %d pid=%x\n", p, int(tc_v), unsigned(dst_video_pid[p].load()));

    // At the chip's output the streams are found by the chip's own PIDs, derived from the port
    // number, and not by the configured PIDs used at its input.
    const std::uint32_t fc_v = vemo_get_pid_bitrate(fd7, chip_video_pid(p));
    const std::uint32_t fc_a0 = vemo_get_pid_bitrate(fd7, chip_audio_pid(p, 0));
    const std::uint32_t fc_a1 = vemo_get_pid_bitrate(fd7, chip_audio_pid(p, 1));
    LOG_DBG("R582 channel =%d fd7A/B/C video ratio&cc= %d pid=%x\n", p, int(fc_v), unsigned(chip_video_pid(p)));

    // The port sits above the 13 bits of the PID in the key: port 2 with PID 0x100 is looked up as
    // 0x4100.
    auto tb = [&](const r582_port_table& t) { return vemo_get_pid_bitrate(tmb, std::uint32_t(p) << 13 | t[p].load()); };
    const std::uint32_t tb_v = tb(out_video_pid), tb_a0 = tb(out_audio0_pid), tb_a1 = tb(out_audio1_pid);
    LOG_DBG("R582 channel =%d tmb video ratio&cc= %x pid=%x\n", p, unsigned(tb_v), unsigned(out_video_pid[p].load()));

    // Input rates come from the board side entering the card and output rates from the side
    // leaving it; the points around the chip add only their counts to the report.
    s.vid_i_bitrate[p] = rate_of(fb_v);
    s.audio0_i_bitrate[p] = rate_of(fb_a0);
    s.audio1_i_bitrate[p] = rate_of(fb_a1);
    s.pcr_i_bitrate[p] = rate_of(fb_pcr);
    s.vid_o_bitrate[p] = rate_of(tb_v);
    s.aud0_o_bitrate[p] = rate_of(tb_a0);
    s.aud1_o_bitrate[p] = rate_of(tb_a1);
    // Each pair spans one stretch of the path: input counts join the entry from the board with the
    // entry to the chip, output counts join the chip's exit with the exit to the board.
    s.video_i_cc[p] = cc_pair(fb_v, tc_v);
    s.audio0_i_cc[p] = cc_pair(fb_a0, tc_a0);
    s.audio0_o_cc[p] = cc_pair(fc_a0, tb_a0);
    r582_sys_stat_port_extend_t& x = s.port_extend_state[p];
    x.video_o_cc = cc_pair(fc_v, tb_v);
    x.audio1_i_cc = cc_pair(fb_a1, tc_a1);
    x.audio1_o_cc = cc_pair(fc_a1, tb_a1);
}

// A changed input format word mutes the port's chip video PID until the
// word has stayed for ten reports; a PID left muted comes back after
// twenty unchanged reports.
void watch_format(report_state& st, int p, std::int32_t f) {
    const module_ref& es = st.refs.esparse;
    const std::int32_t dst = std::int32_t(dst_video_pid[p].load());
    // The comparison is with the saved word, not with the previous report. With 5 saved, the words
    // 6, 7, 6 count as three changes, and whichever word the tenth report brings is saved; a
    // return to 5 clears the count.
    if (f != st.vido_format_sav[p]) {
        ++st.vido_format_count[p];
        st.vido_format_normal_count[p] = 0;
        // Written and applied on every differing report, the tenth included, where the real PID
        // follows directly after the word has been saved.
        es.set(ES_PARSE_DST0_V_PID + p, std::int32_t(kR582NullPid));
        pthread_link_app(st.refs.link);
        if (st.vido_format_count[p] > kMutedReports) {
            st.vido_format_count[p] = 0;
            st.vido_format_sav[p] = f;
            es.set(ES_PARSE_DST0_V_PID + p, dst);
            pthread_link_app(st.refs.link);
        }
        return;
    }
    ++st.vido_format_normal_count[p];
    // A word that goes back to the saved one before the tenth report leaves the PID muted, since
    // this branch does not restore it at once. That case is what the check after twenty unchanged
    // reports is for.
    st.vido_format_count[p] = 0;
    if (st.vido_format_normal_count[p] > kSteadyReports) {
        st.vido_format_normal_count[p] = 0;
        std::int32_t now = es.get(ES_PARSE_DST0_V_PID + p, dst);
        // Nothing is written when the PID is already in place. The range keeps to 32-8191: PIDs
        // have 13 bits, and the lowest ones are set aside for tables.
        if (now != dst && dst > 31 && dst < 8192) {
            plat::log_print("port:%d, set normal pid:%x\r\n", p, unsigned(dst));
            es.set(ES_PARSE_DST0_V_PID + p, dst);
            pthread_link_app(st.refs.link);
        }
    }
}

// Per-port channel state; returns the port's configuration error.
std::uint32_t fill_channel(report_state& st, r582_sys_stat_t& s, int p) {
    // Decides which of the two modules speaks for the port. The lock is taken from the one that
    // runs alone, and d7_i_o_status is filled, with its low byte only, just when that is the D7
    // channel.
    const report_refs& r = st.refs;
    const bool ch_run = r.d7[p].get(D7CTRL_CTRL) == 1;
    s.skipped_bytes[p] = std::uint32_t(r.d7[p].get(D7CTRL_SKIPPED_BYTES));
    s.input_underflow_counter[p] = std::uint32_t(r.d7[p].get(D7CTRL_INPUT_UNDERFLOW_COUNTER));
    const bool ms_run = multi_screen_port(p) && r.ms[p].get(MSCTRL_CTRL) == 1;

    if (ch_run && !ms_run) {
        s.vidEncLock[p] = std::uint32_t(lock_of(r.d7[p].get(D7CTRL_INPUT_LOSS)));
        s.port_extend_state[p].d7_i_o_status = std::uint32_t(r.d7[p].get(D7CTRL_I_O_STATUS)) & 0xFF;
    } else if (ms_run && !ch_run) {
        s.vidEncLock[p] = std::uint32_t(lock_of(r.ms[p].get(MSCTRL_INPUT_LOSS)));
    } else {
        // Both modules running, or neither. Entry 4 of the table is itself 4, so this is the same
        // value that lock_of gives for an unknown state.
        s.vidEncLock[p] = std::uint32_t(inputloss_lock[kNoLock]);
    }
    // Two modules running on one port is a configuration error in itself and is reported as 1
    // without asking the chip layer.
    const std::uint32_t err = ch_run && ms_run ? 1 : vemo_d7_get_config_err(p);

    s.vid_enc_delay[p] = std::uint32_t(r.d7[p].get(D7CTRL_V_ENC_DELAY));
    s.inputRes[p] = std::uint32_t(r.esparse.get(ES_PARSE_VID0_W_H + p));
    const std::int32_t f = r.esparse.get(ES_PARSE_VID0_FORMAT_FR + p);
    s.inputFramerate[p] = std::uint32_t(f);
    watch_format(st, p, f);

    // The ids of one item are consecutive over the ports, so id + p picks the port. The three
    // stream types are then packed from the low byte up: types 0x1B, 0x0F and 0x0F give
    // 0x000F0F1B.
    const auto t = [&](int id) { return std::uint32_t(r.bypass.get(id + p)); };
    s.port_extend_state[p].byPassVidFormat =
        t(BYPASS_VIDEO0_STREAM_TYPE) | t(BYPASS_AUDIO0_STREAM_TYPE) << 8 | t(BYPASS_AUDIO1_STREAM_TYPE) << 16;
    return err;
}

// fw starts from the word already in the report, so a version file that cannot be opened leaves
// the earlier value standing. The attempt is counted all the same, and a failing file is not
// retried beyond the limit.
void read_versions(report_state& st, r582_sys_stat_t& s) {
    if (st.r582_version_get_cnt >= kVersionReads) return;
    LOG_INF("get internal version for KVZ\n");
    auto fw = std::int32_t(s.firmwareVersion);
    getDudVersion(&fw);
    s.firmwareVersion = std::uint32_t(fw);
    getkernelVersionLastSection(&st.version_saved[1]);
    st.version_saved[0] = fw;
    ++st.r582_version_get_cnt;
}

void fill_pcr(const report_state& st, r582_sys_stat_t& s) {
    const report_refs& r = st.refs;
    if (!pcr_rebuild_onoff.load()) {
        s.pcr_rebuild_err_flg = 0;
        return;
    }
    s.pcr_rebuild_err_flg = std::uint32_t(r.pcr.get(PCR_REBUILD_ABNORMAL_FLG));
    // The FPGA's re-stamping stays off until the next card system block.
    if (r.pcr.get(PCR_REBUILD_ABNORMAL) != 0 && r.fpgaconfig.get(FPGACONFIG_PCR_REBUILD_ENA) == 1) {
        // Reached only while the setting is still 1, so the switch-off is written and applied once
        // and not repeated by each later report.
        r.fpgaconfig.set(FPGACONFIG_PCR_REBUILD_ENA, 0);
        pthread_link_app(r.link);
    }
}

}  // namespace

// Packs "major-rc" text into one word, the first number in the low half and the second in the high
// half: "12-3" gives 0x0003000C, and "12" alone gives 12. *vision keeps its value when the file
// cannot be opened, but an empty or unreadable line sets it to 0.
void getDudVersion(std::int32_t* vision) {
    if (!vision) return;
    char line[kLineMax + 1];
    bool got = false;
    if (!read_line(kDudVersionFile, line, got)) {
        LOG_ERR("dud_fp open failed\n");
        return;
    }
    LOG_INF("version:%s\n", line);
    int v = 0, rc = 0;
    if (got) std::sscanf(line, "%d-%d", &v, &rc);
    LOG_INF("dud version:%dRC%d\n", v, rc);
    *vision = std::int32_t((std::uint32_t(v) & 0xFFFF) | std::uint32_t(rc) << 16);
}

// Stores the text after the last dot of the kernel version as four words, zero-filled.
// "4.9.118-rt" leaves "118-rt": the first word is 0x3131382D for "118-", the second holds "rt" and
// two zero bytes, the last two are 0. The output is untouched when the file cannot be opened.
void getkernelVersionLastSection(std::int32_t kernel_ver0[4]) {
    if (!kernel_ver0) return;
    char line[kLineMax + 1];
    bool got = false;
    if (!read_line(kKernelVersionFile, line, got)) {
        LOG_ERR("kernel_fp open failed\n");
        return;
    }
    const std::size_t len = std::strlen(line);
    LOG_INF("kernel version, len:%d,%s\n", int(len), line);
    unsigned char text[kKernelText] = {};
    if (!got) {
        // An empty file is reported as the text "0", to keep it apart from words that were never
        // filled.
        text[0] = '0';
    } else {
        for (std::size_t i = 0; i < len; ++i)
            if (line[i] == '\n' || line[i] == '\r') line[i] = '\0';
        const char* from = line;
        // Searches backwards, so the first dot met is the last one in the line. A line without a
        // dot is used from its start.
        for (std::size_t i = len; i-- > 0;)
            if (line[i] == '.') {
                LOG_INF("current postion %d\n", int(i));
                from = line + i + 1;
                break;
            }
        // At most 15 characters and the terminator; a longer section is cut.
        std::size_t n = strnlen(from, kKernelText - 1);
        std::memcpy(text, from, n);
    }
    for (std::size_t k = 0; k < kKernelText / 4; ++k) kernel_ver0[k] = pack_word(text + 4 * k);
}

// Drops the saved versions, the format counters and the registry references, so the next report
// binds again and the version files are read again.
void r582_status_reset() { g_state = report_state{}; }

// Returns -1 before any state is touched when the room is missing or too small. The references are
// brought up to date before the report is filled, because all module values are read through them.
int sysStatusParamUpdate(r582_reply_room out, int index, fpga_handle h) {
    if (out.data() == nullptr || out.size() < sizeof(r582_sys_stat_t)) return -1;
    report_state& st = g_state;
    st.refs.follow(glb_link_layer);
    const report_refs& r = st.refs;
    auto fill = [&](r582_sys_stat_t& s) {
        s.softVersion = kSoftVersion;
        s.fpgaVersion = std::uint32_t(fpga_get_val(h, kRegVersion)) & 0xFFFF;
        // These are the words saved by earlier reports. read_versions, further down, replaces the
        // firmware word in this same report, while kernel text that it reads shows up from the
        // next report on.
        s.firmwareVersion = std::uint32_t(st.version_saved[0]);
        for (int k = 0; k < 4; ++k) unpack_word(st.version_saved[1 + k], s.kernel_ver + 4 * k);

        for (int p = 0; p < kPorts; ++p) fill_rates(s, p);
        int first_err = -1;
        // fill_channel stands first in the condition so that it runs for every port; with the
        // operands swapped, the first error would leave the remaining ports unfilled.
        for (int p = 0; p < kPorts; ++p)
            if (fill_channel(st, s, p) != 0 && first_err < 0) first_err = p;

        s.temperature0 = r.sysrun.get(SYSRUN_T0);
        s.temperature1 = r.sysrun.get(SYSRUN_T1);
        // Has to follow the assignment of firmwareVersion above, which it uses as its starting
        // value.
        read_versions(st, s);
        // One byte per group, group 0 lowest: error types 1, 0 and 2 give 0x00020001. The bits are
        // OR-ed in, so the field must be 0 beforehand.
        for (int g = 0; g < kGroups; ++g)
            s.d7_work_status |= std::uint32_t(r.sysconfig[g].get(SYSCONFIG_ERR_TYPE)) << (8 * g);
        if (first_err >= 0) {
            s.d7_config_err = 1;
            LOG_ERR("port %d, d7 config err = 1\n", first_err);
        }
        for (int p = 0; p < kPorts; ++p)
            for (int i = 0; i < kLogoSlots; ++i)
                s.port_extend_state[p].logo_info[i] = std::uint32_t(r.logo[p].get(LOGOCTRL_LOGO_INFO0 + i));
        // The registers are reduced to their low 16 bits, one valid-rate and one system-rate
        // register per group.
        for (int g = 0; g < kGroups; ++g) {
            s.td7_vld_rat[g] = std::uint32_t(fpga_get_val(h, kRegVldRate[g])) & 0xFFFF;
            s.td7_sys_rat[g] = std::uint32_t(fpga_get_val(h, kRegSysRate[g])) & 0xFFFF;
        }
        fill_pcr(st, s);
        s.bypass_psi_change = std::uint32_t(r.bypass.get(BYPASS_PSI_CHANGE));
        for (int g = 0; g < kGroups; ++g)
            s.statMux_v_bitrate[g] = std::uint32_t(r.esget.get(ES_GET_SMC0_SYS_BITRATE + g));
        s.fpga_ddr_err_flg = std::uint32_t(r.sysrun.get(SYSRUN_FPGA_DDR_ERR));
    };
    return blocks::put_reply<r582_sys_stat_t>(out, R582_STATE_CMD, std::uint32_t(index), fill);
}

// Fills entries only for ports whose bit is set in bypass_flag. Everything comes from the bypass
// module, through the same references as the status report, and these are refreshed first.
int bypassStatusParamUpdate(r582_reply_room out, int index, fpga_handle) {
    if (out.data() == nullptr || out.size() < sizeof(r582_bypass_stat_t)) return -1;
    report_refs& refs = g_state.refs;
    refs.follow(glb_link_layer);
    const module_ref& b = refs.bypass;
    auto fill = [&](r582_bypass_stat_t& s) {
        // Read once, so that all ports of one report are judged by the same mask even if the flag
        // changes meanwhile.
        const std::uint32_t mask = bypass_flag.load();
        for (int p = 0; p < kPorts; ++p) {
            if (!(mask >> p & 1)) continue;
            r582_bypass_espass_t& e = s.bypass_stat[p];
            // Reads one item of port p and logs it. The text is a format string and must take the
            // port and then one hex value, in that order.
            auto rd = [&](int id, const char* text) {
                auto v = std::uint32_t(b.get(id + p));
                LOG_WRN(text, p, unsigned(v));
                return v;
            };
            e.bypass_program_number = rd(BYPASS_PROG0_NUMBER, "port:%d, bypass_program_number:%x\n");
            e.bypass_program_map_PID = rd(BYPASS_PMT0_PID, "port:%d, bypass_program_PMT_PID:%x\n");
            e.bypass_PCR_PID = rd(BYPASS_PCR0_PID, "port:%d, bypass_program_PCR_PID:%x\n");
            e.bypass_video_pid = rd(BYPASS_V0_PID, "port:%d, bypass_program_Video_PID:%x\n");
            e.bypass_audio0_pid = rd(BYPASS_A0_0_PID, "port:%d, bypass_program_audio0_PID:%x\n");
            e.bypass_audio1_pid = rd(BYPASS_A1_0_PID, "port:%d, bypass_program_audio1_PID:%x\n");
            // Each table lists the ids of port 0 for the five streams, and adding p gives the id
            // for the port at hand. This holds only as long as the ids of one item stay
            // consecutive over the ports.
            constexpr int kTsPid[5] = {BYPASS_TS0_0_PID, BYPASS_TS1_0_PID, BYPASS_TS2_0_PID, BYPASS_TS3_0_PID,
                                       BYPASS_TS4_0_PID};
            constexpr int kTsType[5] = {BYPASS_TS0_0_STREAM, BYPASS_TS1_0_STREAM, BYPASS_TS2_0_STREAM,
                                        BYPASS_TS3_0_STREAM, BYPASS_TS4_0_STREAM};
            constexpr int kEsInfo[5] = {BYPASS_ES_INFO0_0, BYPASS_ES_INFO1_0, BYPASS_ES_INFO2_0, BYPASS_ES_INFO3_0,
                                        BYPASS_ES_INFO4_0};
            for (int k = 0; k < 5; ++k) {
                e.bypass_ts_pid[k] = std::uint32_t(b.get(kTsPid[k] + p));
                LOG_WRN("port:%d, bypass_program_TS[%d]_PID:%x\n", p, k, unsigned(e.bypass_ts_pid[k]));
            }
            for (int k = 0; k < 5; ++k) {
                e.bypass_ts_stream_type[k] = std::uint32_t(b.get(kTsType[k] + p));
                LOG_WRN("port:%d, bypass_ts_stream_type[%d]:%x\n", p, k, unsigned(e.bypass_ts_stream_type[k]));
            }
            e.bypass_ts_count = rd(BYPASS_ES0_COUNT, "port:%d, bypass_ts_count:%x\n");
            e.bypass_server_name_length = rd(BYPASS_SERVER0_LEN, "port:%d, bypass_server_name_length:%x\n");
            e.bypass_server_provider_length = rd(BYPASS_PROVER0_LEN, "port:%d, bypass_provider_length:%x\n");
            // Word k of a name lies next to word k of the other 23 ports: word 2 of port 5 is at
            // offset 24 * 2 + 5 = 53 from the first id. Each word yields four characters.
            for (int k = 0; k < kBypassNameWords; ++k) {
                unpack_word(b.get(BYPASS_SERVER0_0_NAME + 24 * k + p), e.bypass_server_name + 4 * k);
                unpack_word(b.get(BYPASS_PROVER0_0_NAME + 24 * k + p), e.bypass_server_provider + 4 * k);
            }
            // The names need no terminator and their lengths come from the
            // registry: text and reversal stay inside the 32 bytes.
            const std::uint32_t name_len = std::min(e.bypass_server_name_length, kNameBytes);
            // Only the local length is limited; the length field in the report keeps the
            // registry's value. A length of 40 is reported as 40, while 32 bytes are handled here.
            const std::uint32_t prov_len = std::min(e.bypass_server_provider_length, kNameBytes);
            LOG_WRN("port:%d, bypass_server:%.*s\n", p, int(strnlen(e.bypass_server_name, name_len)),
                    e.bypass_server_name);
            LOG_WRN("port:%d, bypass_provider:%.*s, len:%d\n", p,
                    int(strnlen(e.bypass_server_provider, prov_len)), e.bypass_server_provider,
                    int(e.bypass_server_provider_length));
            // Works on the names in place, so it comes after the log lines, which need the text in
            // reading order.
            r582_T32(e.bypass_server_name, name_len);
            r582_T32(e.bypass_server_provider, prov_len);
            for (int k = 0; k < 5; ++k) {
                e.bypass_es_info[k] = std::uint32_t(b.get(kEsInfo[k] + p));
                LOG_WRN("port:%d, bypass_es_info[%d]:%x\n", p, k, unsigned(e.bypass_es_info[k]));
            }
        }
    };
    return blocks::put_reply<r582_bypass_stat_t>(out, R582_BYPASS_STAT_CMD, std::uint32_t(index), fill);
}
