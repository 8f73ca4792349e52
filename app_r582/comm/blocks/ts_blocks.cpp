// TS send and TS receive blocks: the PIDs of one port.
#include <cstddef>
#include <cstdlib>

#include "app_r582/comm/blocks/block_common.h"
#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/comm/blocks/blocks.h"
#include "app_r582/bypass/bypass.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/fpga/pcr_rebuild/pcr_rebuild.h"
#include "app_r582/smc/esget/esget.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(1);

namespace r582::blocks {
namespace {

constexpr target FPGA(int id) { return {mod::fpgaconfig, id, true}; }
constexpr target ESPARSE(int id) { return {mod::esparse, id, true}; }
constexpr target SYSRUN(int id) { return {mod::sysrun, id, true}; }
constexpr target PCR(int id) { return {mod::pcr_rebuild, id, true}; }

// A PID table and the block field that refreshes it.
template <class S>
struct table_row {
    // Points at the whole array, not at one element, because the port is known only when
    // store_tables runs.
    r582_port_table* table;
    std::int32_t (*field)(const S&);
};

// Takes the row count from the array type, so a table can grow without any change at the call. p
// indexes each table directly with no check here; tssndParamSet and tsrcvParamSet refuse ports
// from kR582Ports up before this runs.
template <class S, std::size_t N>
void store_tables(const S& b, int p, const table_row<S> (&rows)[N]) {
    for (const auto& t : rows) (*t.table)[p] = std::uint32_t(t.field(b));
}

// ---- TS send ----------------------------------------------------------------

using Snd = r582_ts_snd_param_t;
template <auto M>
constexpr auto FS = &word<Snd, M>;
// K is a template argument because a row holds a plain function pointer, which cannot carry an
// index of its own.
template <int K>
std::int32_t ms_video_pid(const Snd& s) {
    return std::int32_t(s.multiScreenVideoPid[K]);
}

// These rows serve both tssndParamSet, which writes them, and tssnd_fields, which lists them, so a
// change here reaches both. The PIP PID is passed on here but has no row in kSendTables.
constexpr row<Snd> kSend[] = {
    {FS<&Snd::tsVidPid>, FPGA(FPGACONFIG_O_V_0_PID)},
    {FS<&Snd::tsPcrPid>, FPGA(FPGACONFIG_O_PCR_0_PID)},
    {FS<&Snd::tsAud0Pid>, FPGA(FPGACONFIG_O_A0_0_PID)},
    {FS<&Snd::tsAud1Pid>, FPGA(FPGACONFIG_O_A1_0_PID)},
    {FS<&Snd::tsPipPid>, FPGA(FPGACONFIG_O_PIP_0_PID)},
};
// Array element K feeds output K + 1: element 0 goes to OUT1 and element 4 to OUT5.
constexpr row<Snd> kSendMultiScreen[] = {
    {&ms_video_pid<0>, FPGA(FPGACONFIG_MULTISCREEN_PORT0_OUT1_V_PID)},
    {&ms_video_pid<1>, FPGA(FPGACONFIG_MULTISCREEN_PORT0_OUT2_V_PID)},
    {&ms_video_pid<2>, FPGA(FPGACONFIG_MULTISCREEN_PORT0_OUT3_V_PID)},
    {&ms_video_pid<3>, FPGA(FPGACONFIG_MULTISCREEN_PORT0_OUT4_V_PID)},
    {&ms_video_pid<4>, FPGA(FPGACONFIG_MULTISCREEN_PORT0_OUT5_V_PID)},
};
constexpr table_row<Snd> kSendTables[] = {
    {&out_video_pid, FS<&Snd::tsVidPid>},
    {&out_pcr_pid, FS<&Snd::tsPcrPid>},
    {&out_audio0_pid, FS<&Snd::tsAud0Pid>},
    {&out_audio1_pid, FS<&Snd::tsAud1Pid>},
};

// ---- TS receive ---------------------------------------------------------------

using Rcv = r582_ts_rcv_param_t;
template <auto M>
constexpr auto FR = &word<Rcv, M>;
// M picks an array member of the block and K the element, so one template covers rcvAudFormat,
// rcvAudPid and dst_a_pid.
template <auto M, int K>
std::int32_t elem(const Rcv& s) {
    return std::int32_t((s.*M)[K]);
}

constexpr row<Rcv> kRcvMultiScreen[] = {
    {FR<&Rcv::dst_v_pid>, ms_param(MSCTRL_V_PID)},
    {FR<&Rcv::dst_pcr_pid>, ms_param(MSCTRL_PCR_PID)},
    {FR<&Rcv::rcvVidFormat>, ms_param(MSCTRL_INPUT_V_TYPE)},
    {&elem<&Rcv::rcvAudFormat, 0>, ms_param(MSCTRL_A_INPUT0_TYPE)},
    {&elem<&Rcv::dst_a_pid, 0>, ms_param(MSCTRL_A_INPUT0_PID)},
    {&elem<&Rcv::rcvAudFormat, 1>, ms_param(MSCTRL_A_INPUT1_TYPE)},
    {&elem<&Rcv::dst_a_pid, 1>, ms_param(MSCTRL_A_INPUT1_PID)},
};
// The video PID rows; then, on port 0 only, the input PCR PID to the FPGA.
constexpr row<Rcv> kRcvVideo[] = {
    {FR<&Rcv::rcvVidPid>, ESPARSE(ES_PARSE_VID0_PID)},
    {FR<&Rcv::rcvVidPid>, PCR(PCR_REBUILD_VIDEO_PID)},
    {FR<&Rcv::rcvVidPid>, SYSRUN(SYSRUN_V0_RCV_PID)},
    {FR<&Rcv::dst_v_pid>, d7_param(D7CTRL_V_PID)},
    {FR<&Rcv::dst_v_pid>, ESPARSE(ES_PARSE_DST0_V_PID)},
    {FR<&Rcv::dst_v_pid>, SYSRUN(SYSRUN_V0_DST_PID)},
};
// Separate from kRcvVideo because transcoding_port sets port 0's input PCR PID between the two
// lists.
constexpr row<Rcv> kRcvRest[] = {
    {FR<&Rcv::rcvPcrPid>, ESPARSE(ES_PARSE_PCR0_PID)},
    {FR<&Rcv::rcvPcrPid>, PCR(PCR_REBUILD_PCR_PID)},
    {FR<&Rcv::dst_pcr_pid>, ESPARSE(ES_PARSE_DST0_PCR_PID)},
    {FR<&Rcv::dst_pcr_pid>, d7_param(D7CTRL_PCR_PID)},
    {FR<&Rcv::dst_pcr_pid>, SYSRUN(SYSRUN_PCR0_DST_PID)},
    {FR<&Rcv::rcvVidFormat>, d7_param(D7CTRL_IN_V_TYPE)},
    {FR<&Rcv::rcvVidFormat>, ESPARSE(ES_PARSE_VID0_TYPE)},
    {FR<&Rcv::rcvVidFormat>, {mod::esget, ES_GET_VID_TYPE0, true}},
    {&elem<&Rcv::rcvAudPid, 0>, ESPARSE(ES_PARSE_AUD0_0_PID)},
    {&elem<&Rcv::dst_a_pid, 0>, ESPARSE(ES_PARSE_DST0_A0_PID)},
    {&elem<&Rcv::dst_a_pid, 0>, d7_param(D7CTRL_A_INPUT0_PID)},
    {&elem<&Rcv::rcvAudFormat, 0>, d7_param(D7CTRL_A_INPUT0_TYPE)},
    {&elem<&Rcv::rcvAudPid, 1>, ESPARSE(ES_PARSE_AUD1_0_PID)},
    {&elem<&Rcv::dst_a_pid, 1>, ESPARSE(ES_PARSE_DST0_A1_PID)},
    {&elem<&Rcv::dst_a_pid, 1>, d7_param(D7CTRL_A_INPUT1_PID)},
    {&elem<&Rcv::rcvAudFormat, 1>, d7_param(D7CTRL_A_INPUT1_TYPE)},
};
// The sys_ tables take the PIDs from the block's rcv fields, the dst_ tables those from its dst_
// fields; swapping a pair would compile without complaint.
constexpr table_row<Rcv> kRcvTables[] = {
    {&dst_video_pid, FR<&Rcv::dst_v_pid>},
    {&sys_video_pid, FR<&Rcv::rcvVidPid>},
    {&dst_pcr_pid, FR<&Rcv::dst_pcr_pid>},
    {&sys_pcr_pid, FR<&Rcv::rcvPcrPid>},
    {&dst_audio0_pid, &elem<&Rcv::dst_a_pid, 0>},
    {&sys_audio0_pid, &elem<&Rcv::rcvAudPid, 0>},
    {&dst_audio1_pid, &elem<&Rcv::dst_a_pid, 1>},
    {&sys_audio1_pid, &elem<&Rcv::rcvAudPid, 1>},
};
constexpr target kRcvBypass[] = {
    ESPARSE(ES_PARSE_BYPASS_PORT0_NUMBER),
    {mod::bypass, BYPASS_PORT0_NUMBER, true},
    SYSRUN(SYSRUN_BYPASS0_PORT_NUM),
};

// Each port owns 14 consecutive ids of the PCR rebuild's PID and source
// tables.
constexpr int kPcrStride = 14;
// A transport stream PID is 13 bits wide, so the mask keeps values from 0 to 8191.
constexpr std::uint32_t kPidMask = 0x1FFF;

// Each es_pass_pid word packs two PIDs, the first in the low half and the second in the high half.
// Seven words give fourteen PIDs, which exactly fills a port's stride. For port 1 the base is 14,
// so word 2 lands at offsets 18 and 19; a word of 0x01010100 yields PID 0x100 and then 0x101. The
// port is already part of the id, so the second argument of set stays 0.
void pcr_rebuild_pids(const writer& w, const Rcv& b) {
    int base = kPcrStride * w.port();
    for (int i = 0; i < 7; ++i) {
        std::uint32_t pair = b.es_pass_pid[i];
        w.set(mod::pcr_rebuild, 0, PCR_REBUILD_OTREH_PID + base + 2 * i, std::int32_t(pair & kPidMask));
        w.set(mod::pcr_rebuild, 0, PCR_REBUILD_OTREH_PID + base + 2 * i + 1,
              std::int32_t((pair >> 16) & kPidMask));
    }
    // Source words are stored whole, without the PID mask, and fill the first six ids of the
    // port's stride.
    for (int i = 0; i < 6; ++i)
        w.set(mod::pcr_rebuild, 0, PCR_REBUILD_SRC_PORT_INFO0 + base + i, std::int32_t(b.src_info[i]));
}

// Expects a port already checked by tsrcvParamSet. All registry values are set before the single
// apply at the end, so a new setting belongs above that call.
int transcoding_port(const writer& w, const Rcv& b) {
    int p = w.port();
    if (is_multi_screen_port(p)) w.rows(b, kRcvMultiScreen);
    LOG_ERR("port:%d,tsrcvParamSet rcvVidPid %x\n", p, b.rcvVidPid);
    w.rows(b, kRcvVideo);
    LOG_DBG("channel:%d,tsrcvParamSet rcvPcrPid %x\n", p, b.rcvPcrPid);
    if (p == 0) w.set(mod::fpgaconfig, 0, FPGACONFIG_I0_0_PCR_PID, std::int32_t(b.rcvPcrPid));
    w.rows(b, kRcvRest);
    LOG_DBG("channel:%d,tsrcvParamSet rcvAud0Pid[0] %x\n", p, b.rcvAudPid[0]);
    LOG_DBG("channel:%d,tsrcvParamSet rcvAudPid[1] %x\n", p, b.rcvAudPid[1]);
    LOG_DBG("channel:%d,tsrcvParamSet dst_a_pid[1] %x\n", p, b.dst_a_pid[1]);
    store_tables(b, p, kRcvTables);
    pcr_rebuild_pids(w, b);
    w.apply();
    return int(b.head.index);
}

// A pass-through port takes only its bypass port number; port 0 also flips
// the bypass module's change status so that every PSI search restarts.
int pass_through_port(const writer& w, const Rcv& b) {
    int p = w.port();
    // The port number is kept in the shared array as well as in the registry. The PID tables of
    // kRcvTables are not touched on this path and keep their earlier values.
    bypass_port_number[p] = b.bypass_port_number;
    for (const target& t : kRcvBypass) w.set(t, std::int32_t(b.bypass_port_number));
    w.apply();
    if (p == 0) {
        // With a status of 0 or 1 this is a toggle: 0 gives |0 - 1| = 1, and 1 gives |1 - 1| = 0.
        // The new value therefore differs from the old one even when the same bypass port number
        // is sent again.
        std::int32_t v = w.get(mod::bypass, 0, BYPASS_CHANGE_STATUS);
        w.set(mod::bypass, 0, BYPASS_CHANGE_STATUS, std::abs(v - 1));
    }
    return int(b.head.index);
}

}  // namespace

// Returns the full index from the block head, not the port derived from it, and -1 when the port
// is out of range. The range check must stay ahead of store_tables, which uses the port as an
// array index.
int tssndParamSet(pthread_link_handle link, const Snd& b) {
    int p = port_of(b.head.index);
    if (p >= kR582Ports) return -1;
    writer w(link, p);
    LOG_DBG("tssndParamSet port %d,tsVidPid %x\n", p, b.tsVidPid);
    LOG_DBG("tssndParamSet port;%d tsPcrPid %x\n", p, b.tsPcrPid);
    LOG_DBG("tssndParamSet  port %d tsAud0Pid %x\n", p, b.tsAud0Pid);
    LOG_DBG("tssndParamSet tsAud1Pid %x\n", b.tsAud1Pid);
    w.rows(b, kSend);
    store_tables(b, p, kSendTables);
    if (is_multi_screen_port(p)) w.rows(b, kSendMultiScreen);
    // Derived from two fields, so it cannot be a row. It is written on each accepted block, so a
    // PCR PID that moves away from the video PID clears it again: 0x100 and 0x100 give 1, 0x100
    // and 0x101 give 0.
    w.set(d7_param(D7CTRL_PCR_VIDEO_PID_SAME_ENA), b.tsVidPid == b.tsPcrPid ? 1 : 0);
    w.apply();
    return int(b.head.index);
}

int tsrcvParamSet(pthread_link_handle link, const Rcv& b) {
    int p = port_of(b.head.index);
    if (p >= kR582Ports) return -1;
    writer w(link, p);
    // Bit p of the flag selects the mode of port p; a flag of 5 marks ports 0 and 2 as
    // pass-through. It is loaded once per block, so a block is handled wholly in one mode even if
    // the flag changes meanwhile.
    if (bypass_flag.load() & (1u << p)) return pass_through_port(w, b);
    return transcoding_port(w, b);
}

// Lists just what comes from rows. The derived flag for equal PCR and video PIDs has no single
// source field and is absent.
void tssnd_fields(field_list& out, int p) {
    list_rows(out, p, kSend);
    if (is_multi_screen_port(p)) list_rows(out, p, kSendMultiScreen);
}

// Follows the same mode test as tsrcvParamSet, so the list depends on the bypass flag at the time
// of the call. Values set outside the row tables, such as the packed extra PIDs, do not appear.
void tsrcv_fields(field_list& out, int p) {
    if (bypass_flag.load() & (1u << p)) {
        // The bypass targets share one source field, hence one offset for all of them.
        const std::uint32_t at = std::uint32_t(offsetof(Rcv, bypass_port_number));
        for (const target& t : kRcvBypass) out.push_back({at, entry_of(t, p)});
        return;
    }
    if (is_multi_screen_port(p)) list_rows(out, p, kRcvMultiScreen);
    list_rows(out, p, kRcvVideo);
    list_rows(out, p, kRcvRest);
}

int tssndParamUpdate(std::span<std::uint8_t> sendData, std::uint32_t index) {
    return put_zero_reply<Snd>(sendData, R582_TS_SND_CMD, index);
}

int tsrcvParamUpdate(std::span<std::uint8_t> sendData, std::uint32_t index) {
    return put_zero_reply<Rcv>(sendData, R582_TS_RCV_CMD, index);
}

}  // namespace r582::blocks
