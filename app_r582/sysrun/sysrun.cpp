/*
 * Runs one supervising thread that samples the temperature, sets the encoder bit rates, watches
 * the FPGA memory, mutes the output PIDs of ports whose video is lost and asks for a reload of
 * chip groups that report errors. sysrun_pthread builds a sysrun_run and hands its steps to the
 * shared module loop; after each 10 ms sleep, sysrun_tick starts the jobs whose divisor fits the
 * tick count. The jobs read a snapshot of the parameters and write their own results back with
 * store. Other modules are reached through the registry entries cached by links, which each job
 * fetches before using them.
 */
#include "app_r582/sysrun/sysrun.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/core/card_globals.h"
#include "app_r582/core/module_shell.h"
#include "app_r582/core/vemo_api.h"
#include "app_r582/d7/d7_callbacks.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/limit/limitParamConfig.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/chip_pids.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/fpga/pid_bitrate.h"
#include "app_r582/smc/esget/esget.h"
#include "app_r582/smc/lib.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace {

using namespace r582::shell;
using P = sysrun_params;
constexpr int N = kSysrunPorts, G = kSysrunGroups;

// Each row gives the first id, the field, the number of consecutive ids, the type, and then
// minimum, maximum and default. An array row takes one id per element: the receive PIDs start at
// id 10 and cover 24 ports, so the next row has to start at 34. A new parameter needs an enum id,
// a field in sysrun_params and a row here that agree with each other.
constexpr param_group kGroups[] = {
    R582_GROUP(SYSRUN_CTRL, P, ctl, 1, I1, 0, 1, 0),
    // min above max: values below 4 store 4, all others 1
    R582_GROUP(SYSRUN_PRINT, P, print_level, 1, I2, 4, 1, 2),
    R582_GROUP(SYSRUN_T0, P, temperature0, 1, RO2, -100, 1000, 0),
    R582_GROUP(SYSRUN_T1, P, temperature1, 1, RO2, -100, 1000, 0),
    // the default lies outside the range on purpose (stored only)
    R582_GROUP(SYSRUN_BRD_SLOT, P, brd_slot, 1, I4, 0, 5, 7),
    R582_GROUP(SYSRUN_PSI_CHANGED, P, psi_changed, 1, I2, 0, 1, 0),
    R582_GROUP(SYSRUN_FIRMWARE_RELOAD, P, firmware_reload, 1, I4, 0, 2, 1),
    R582_GROUP(SYSRUN_OUTPUT_PROCESS, P, output_process, 1, I4, 0, 1, 0),
    R582_GROUP(SYSRUN_INPUT_PROCESS, P, input_process, 1, I4, 0, 10, 0),
    // max -1: negative values store 0, all others -1
    R582_GROUP(SYSRUN_ERR_SETTING, P, settting_err, 1, I4, 0, -1, 0),
    R582_GROUP(SYSRUN_V0_RCV_PID, P, video_rcv_pid, N, I4, 0, 8191, 8191),
    R582_GROUP(SYSRUN_V0_DST_PID, P, video_dst_pid, N, I4, 0, 8191, 8191),
    R582_GROUP(SYSRUN_PCR0_DST_PID, P, pcr_dst_pid, N, I4, 0, 8191, 8191),
    R582_GROUP(SYSRUN_CC_CLEAR, P, cc_clear, 1, I4, 0, 1, 0),
    R582_GROUP(SYSRUN_CONFIG_A0, P, configA, G, I4, 7, 38, 8),
    R582_GROUP(SYSRUN_CONFIG_A_USED0, P, configAused, G, I4, 0, 15, 1),
    R582_GROUP(SYSRUN_CONFIG_B0, P, configB, G, I4, 7, 38, 8),
    R582_GROUP(SYSRUN_CONFIG_B_USED0, P, configBused, G, I4, 0, 15, 1),
    R582_GROUP(SYSRUN_FPGA_DDR_ERR, P, fpga_ddr_err, 1, I4, 0, 1, 0),
    R582_GROUP(SYSRUN_V0_ONOFF, P, video_onoff, N, I4, 0, 1, 0),
    R582_GROUP(SYSRUN_V0_LOSS_CTL, P, video_loss_ctrl, N, I4, 0, 4, 2),
    R582_GROUP(SYSRUN_BYPASS0_PORT_NUM, P, port_number, N, I4, 0, 16777215, 255),
    R582_GROUP(SYSRUN_BYPASS_FLG, P, bypass_flg, 1, I4, 0, 16777215, 0),
};
static_assert(groups_ok<SYSRUN_DEFS_NUMS>(kGroups, sizeof(P)));
constexpr auto kTable = make_table<SYSRUN_DEFS_NUMS>(kGroups);

constexpr r582::core::module_log_opts kLog = [] {
    auto o = logged_module(__FILE_NAME__, 2);
    o.log_too_long = true;
    o.post_kind = r582::plat::LogKind::wrn;
    return o;
}();

}  // namespace

const params_def* const sysrun_params_def = kTable.tab.data();

namespace {

constexpr int kSensorBus = 1;
constexpr int kSensorAddr = 0x49;
// Slept before every tick. The time the jobs take comes on top, so the periods given below are the
// shortest possible, not exact ones.
constexpr int kTickMs = 10;
constexpr unsigned kTempTicks = 10;      // 100 ms
constexpr unsigned kSmcTicks = 50;       // 500 ms
constexpr unsigned kWatchTicks = 100;    // 1 s
constexpr int kLossTicks = 300;          // about 3 s of lost video mutes a port
constexpr int kClearTicks = 50;          // about 0.5 s of video restores it
// Compared with the input rate at the from-board point: 16 still counts as lost, 17 counts as
// video.
constexpr std::uint32_t kVideoThreshold = 16;
// Compared with the rate coming out of the chips; a port at 50 or below is sent no multiplex rate
// in that round.
constexpr std::uint32_t kSmcOutThreshold = 50;
// The parameter runs from 0 to 2 and defaults to 1, so chip recovery stays off until somebody sets
// 2.
constexpr int kReloadOn = 2;
constexpr int kPairs = 30;
constexpr int kRatePair = 4;
// 0x1FFF, the PID of null packets in a transport stream; an output PID set to it counts as muted
// here.
constexpr std::int32_t kNullPid = 8191;

constexpr int kRegFpgaReset = 0x002;
constexpr int kRegMemError = 0x01A;
constexpr int kRegMemReady = 0x01C;
constexpr int kRegDropEnable = 0x084;
constexpr int kRegDropThreshold = 0x086;
constexpr int kRegDropFrames = 0x08C;
constexpr int kRegDropPackets = 0x08E;
constexpr int kRegDropCount = 0x098;

// First id of each per-port PID block; the port number is added to it. The order video, PCR, audio
// 0, audio 1 must stay the same as in the targets of video_recover_pidmap, which uses one index
// for both lists.
constexpr int kPortPids[4] = {FPGACONFIG_O_V_0_PID, FPGACONFIG_O_PCR_0_PID, FPGACONFIG_O_A0_0_PID,
                              FPGACONFIG_O_A1_0_PID};

std::atomic<sysrun_chip_cmd_fn> g_chip_cmd{nullptr};

int chip_command(int chip, int cmd, vemo_d7_arg arg) {
    // Loaded once, so the test and the call see the same pointer even if the hook is changed in
    // between.
    sysrun_chip_cmd_fn f = g_chip_cmd.load();
    return f ? f(chip, cmd, arg) : vemo_d7_ioctl(chip, cmd, arg);
}

// The module's own words that it writes itself; readers take the module's
// mutex through get_params, so the writes take it too.
void store(sysrun_obj* m, std::int32_t sysrun_params::*field, std::int32_t v) {
    std::lock_guard lk(m->head.mux);
    m->params.*field = v;
}

// The registry entries of the registry in use (found again when it is
// another one, as in tests).
sysrun_links& links(sysrun_obj* m) {
    sysrun_links& l = m->links;
    pthread_link_handle now = glb_link_layer;
    // The second condition keeps a null registry from counting as found: as long as there is none,
    // the entries are bound again on each call. No lock is taken here, so two threads must not do
    // the binding at the same time.
    if (l.link == now && l.link) return l;
    l.link = now;
    for (int p = 0; p < kSysrunPorts; ++p) l.d7ctrl[p].bind(now, "D7ctrl%d", p);
    for (int g = 0; g < kSysrunGroups; ++g) l.sysconfig[g].bind(now, "sysconfig%d", g);
    l.esget.bind(now, "esget");
    l.fpgaconfig.bind(now, "fpgaconfig");
    return l;
}

// Called once after a batch of set calls rather than after each value.
void apply(const sysrun_links& l) {
    if (l.link) pthread_link_app(l.link);
}

std::uint32_t rate_at(sysrun_obj* m, pid_br_ctl* point, std::uint32_t key) {
    // The mask drops the bits of the word that are not rate. Without a rate function each key
    // reads 0, which the loss watch takes for lost video while the point is measuring.
    return m->get_v_bitrate ? m->get_v_bitrate(point, key) & kPidBrRateMask : 0;
}

// Measured video rate out of the chips for a port; 0 while that point is
// not measuring.
std::uint32_t chip_out_rate(sysrun_obj* m, int port) {
    br_info* br = m->h_br_get;
    // A 0 can mean no output as well as no measurement. r582_smc_control treats both alike and
    // sends such a port no multiplex rate and no restored rate.
    if (!br || !br->from_d7_enable.load()) return 0;
    return rate_at(m, br->from_d7.load(), chip_video_pid(port));
}

// Video-encoder command of one port with its new bit rate; the command's
// result (0 when it went through).
int ven_update(int port, std::int32_t rate) {
    // Entry 0 carries the channel within the chip and entry 4 the rate; the remaining entries stay
    // zero.
    vemo_d7_para pairs[kPairs] = {};
    const int chip = chip_of_port(port);
    pairs[0].index = r582::shell::chip_channel(port, chip);
    // The limit is applied here, so multiplex rates and a port's own configured rate both pass
    // through it.
    pairs[kRatePair] = {1, limit_video_bitrate(rate, port)};
    LOG_DBG("SMC:D7_VEN_CONFIG channel=%d, set bitrate:%d\n", pairs[0].index, pairs[kRatePair].value);
    return chip_command(chip, VEMO_D7_VEN, pairs);
}

bool high_definition(const sysrun_params& p, int port) {
    int g = 0, group_a = 0;
    // Port 9, for example, gives chip group 1 and, as 9 % 8 is below 4, group A, so configA[1] and
    // configAused[1] decide. Port 13 would read configB[1] and configBused[1].
    get_config_chip_index(port, &g, &group_a);
    const std::int32_t config = group_a ? p.configA[g] : p.configB[g];
    const std::int32_t used = group_a ? p.configAused[g] : p.configBused[g];
    // Both table defaults (configuration 8, used mask 1) satisfy this, so a port with untouched
    // settings counts as high definition. A used mask of 2 does not, because bit 0 is clear.
    return config == 8 && (used & 1);
}

// Locks the chip configuration lock when the module was given one.
struct chip_lock {
    std::mutex* mu;
    explicit chip_lock(std::mutex* m) : mu(m) {
        if (mu) mu->lock();
    }
    ~chip_lock() {
        if (mu) mu->unlock();
    }
    // A copy would unlock the same mutex a second time.
    chip_lock(const chip_lock&) = delete;
    chip_lock& operator=(const chip_lock&) = delete;
};

// Key of a port's input video at the from-board point, as the input routing
// files it.
std::uint32_t video_key(const sysrun_params& p, int port) {
    // One bit per port, and the shift binds tighter than the mask: a bypass_flg of 0x20 makes port
    // 5 use its own port number while the other ports are looked up under number 0.
    const bool bypass = std::uint32_t(p.bypass_flg) >> port & 1;
    const std::uint32_t number = bypass ? std::uint32_t(p.port_number[port]) : 0;
    return pid_br_from_board_key(number, std::uint32_t(p.video_rcv_pid[port]));
}

}  // namespace

sysrun_obj* sysrun_create(const sysrun_attrs* a) {
    sysrun_obj* m = a ? new_module<sysrun_obj>(kTable) : nullptr;
    if (!m) {
        LOG_ERR("create failed");
        return nullptr;
    }
    // Only pointers are taken over, so what they point to must outlive the module. Each of the
    // five may be null; the places that use them test for it.
    m->mux_set_flag = a->mux_set_flag;
    m->reload = a->reload_firmware;
    m->get_v_bitrate = a->get_v_bitrate;
    m->h_hard = a->h_hard;
    m->h_br_get = a->pid_br_get;
    return m;
}

void sysrun_destroy(sysrun_obj* m) {
    if (!m) {
        LOG_ERR("NULL POINTER");
        return;
    }
    // The module's thread works on this object until its loop returns, so it must have ended
    // before this point.
    delete m;
}

void sysrun_set_params(void* h, int id, param_value v) { r582::core::set_params<sysrun_obj>(h, id, v, kLog); }
void sysrun_get_params(void* h, int id, void* dst) {
    r582::core::get_params<sysrun_obj>(h, id, dst, kLog);
    if (h && dst && id >= 0 && id < SYSRUN_DEFS_NUMS)
        LOG_DBG("%d %d\n", id, *static_cast<std::int32_t*>(dst));
}
void sysrun_app(void* h) { r582::core::app<sysrun_obj>(h, kLog); }

void sysrun_set_chip_command(sysrun_chip_cmd_fn f) { g_chip_cmd.store(f); }

int get_config_chip_index(int port, int* chip_index, int* configA_flg) {
    // Port 13 gives index 1 and flag 0, since 13 % 8 is 5; ports 0-3, 8-11 and 16-19 get flag 1.
    // Either pointer may be null when the caller needs just one answer.
    if (chip_index) *chip_index = port >> 3;
    if (configA_flg) *configA_flg = port % 8 < 4;
    return 0;
}

void video_loss_pidmap(sysrun_obj* m, int port) {
    const sysrun_links& l = links(m);
    // The loss watch calls this on every tick for a muted port. Counting real changes keeps the
    // warning and the apply to the tick on which something was written.
    int changed = 0;
    for (int id : kPortPids) {
        if (l.fpgaconfig.get(id + port, kNullPid) != kNullPid) {
            l.fpgaconfig.set(id + port, kNullPid);
            ++changed;
        }
    }
    if (changed) {
        LOG_WRN("port:%d, video input loss \r\n", port);
        apply(l);
    }
}

void video_recover_pidmap(sysrun_obj* m, int port) {
    const sysrun_links& l = links(m);
    // Same order as kPortPids, because k indexes both.
    const r582_port_table* targets[4] = {&out_video_pid, &out_pcr_pid, &out_audio0_pid, &out_audio1_pid};
    int changed = 0;
    for (int k = 0; k < 4; ++k) {
        // Read from the shared tables on each call. As the loss watch calls this on every tick for
        // a port it does not mute, a PID changed in those tables reaches the FPGA configuration
        // without a loss in between.
        const auto want = std::int32_t((*targets[k])[port].load());
        if (l.fpgaconfig.get(kPortPids[k] + port, want) != want) {
            l.fpgaconfig.set(kPortPids[k] + port, want);
            ++changed;
        }
    }
    if (changed) {
        LOG_WRN("port:%d, video input recover\r\n", port);
        apply(l);
    }
}

// A value of 1 runs a rate round and any other value means stop. start_set and stop_set make the
// switching work of each branch run once per change: either branch clears the other's mark when it
// is through. The encoder rates themselves are worked out afresh in each round with value 1.
int r582_smc_control(void* handle, int smc_onoff) {
    auto* m = static_cast<sysrun_obj*>(handle);
    if (!m) return -1;
    const sysrun_links& l = links(m);
    sysrun_smc_state& st = m->smc;
    const sysrun_params p = r582::core::params_snapshot(m);
    // The errors of this round only: a command that failed once must not
    // keep every port in error (and its chips reloading) for ever.
    int err = 0;

    if (smc_onoff == 1) {
        if (!st.start_set) {
            l.esget.set(ES_GET_CTRL, 1);
            apply(l);
            st.start_set = 1;
        }
        // Held from reading the port states to the last encoder command, so whoever else takes
        // this lock cannot change the chip configuration halfway through a round.
        chip_lock lk(m->mux_set_flag);
        int d7_onoff[kSysrunPorts] = {}, d7_onoff1[kSysrunPorts] = {};
        std::uint32_t d7_out_v_rate[kSysrunPorts] = {};
        std::int32_t now_bitrate[kSysrunPorts] = {};
        for (int q = 0; q < kSysrunPorts; ++q) {
            // d7_onoff1 tells that the port runs with its encoder on; d7_onoff tells that it also
            // takes part in the multiplex. Only the second kind gets a computed rate below.
            d7_onoff1[q] = l.d7ctrl[q].get(D7CTRL_CTRL) ? l.d7ctrl[q].get(D7CTRL_ENC_ONOFF) : 0;
            d7_onoff[q] = l.esget.get(ES_GET_SMC_MODE0 + q) ? d7_onoff1[q] : 0;
            d7_out_v_rate[q] = chip_out_rate(m, q);
        }
        // Feeds the log line only; no decision depends on the group sums.
        std::int64_t sum[kSysrunGroups] = {};
        for (int q = 0; q < kSysrunPorts; ++q) {
            if (d7_onoff[q]) {
                const bool hd = high_definition(p, q);
                // The wanted rate is forced into the range for the port's picture format: 20000000
                // becomes 15000000 on a high-definition port and 7000000 on any other, while
                // 500000 becomes 1000000 or 600000.
                now_bitrate[q] = std::clamp(g_smc_v_bitrate[q].load(), hd ? 1000000 : 600000, hd ? 15000000 : 7000000);
                sum[q >> 3] += now_bitrate[q];
            } else if (d7_onoff1[q]) {
                // An encoding port outside the multiplex is sent its configured rate in every
                // round, so it does not keep a multiplex rate after leaving. Results are ORed, so
                // one failing command is enough to make err non-zero.
                err |= ven_update(q, l.d7ctrl[q].get(D7CTRL_BITRATE));
            }
        }
        LOG_DBG("SMC:sum bitrate[0] = %d, sum bitrate[1] = %d, sum bitrate[2] = %d\r\n", int(sum[0]), int(sum[1]),
                int(sum[2]));
        // Decreases first, so the group's total never overshoots on the way.
        for (int q = 0; q < kSysrunPorts; ++q)
            if (now_bitrate[q] < st.old_bitrate[q] && d7_out_v_rate[q] > kSmcOutThreshold && d7_onoff[q])
                err |= ven_update(q, now_bitrate[q]);
        // Equal rates belong to this pass too, so an unchanged rate is sent again each round. If
        // one port drops from 8 to 5 Mbit/s while another rises from 4 to 7, the first pass has
        // already freed the 3 Mbit/s used here.
        for (int q = 0; q < kSysrunPorts; ++q)
            if (now_bitrate[q] >= st.old_bitrate[q] && d7_out_v_rate[q] > kSmcOutThreshold && d7_onoff[q])
                err |= ven_update(q, now_bitrate[q]);
        // Ports held back by the output threshold are recorded as well. If their rate stays the
        // same, the next round finds it equal and the second pass sends it once output is there. A
        // port outside the multiplex is recorded as 0, so its return counts as an increase.
        std::copy(std::begin(now_bitrate), std::end(now_bitrate), std::begin(st.old_bitrate));
        st.stop_set = 0;
    } else {
        // Done on the first stop round only; later ones send nothing, leave err at 0 and so clear
        // an error stored by the first.
        if (!st.stop_set) {
            l.esget.set(ES_GET_CTRL, 0);
            apply(l);
            chip_lock lk(m->mux_set_flag);
            // Every running channel gets its own rate back once.
            for (int q = 0; q < kSysrunPorts; ++q)
                if (chip_out_rate(m, q) != 0 && l.d7ctrl[q].get(D7CTRL_CTRL) != 0)
                    err |= ven_update(q, l.d7ctrl[q].get(D7CTRL_BITRATE));
            st.stop_set = 1;
        }
        st.start_set = 0;
    }
    // Written directly to the field, because the range in the parameter table, 0 to -1, would
    // change the value on its way in.
    store(m, &sysrun_params::settting_err, err);
    return 0;
}

sysrun_run* sysrun_run_create(sysrun_obj* m) {
    if (!m) return nullptr;
    auto* r = new (std::nothrow) sysrun_run{};
    if (!r) return nullptr;
    r->m = m;
    // Stays null without hardware information; the steps that touch FPGA registers then skip them.
    r->h = m->h_hard ? m->h_hard->h_fpga : nullptr;
    ad7414_create_params sp{kSensorBus, kSensorAddr};
    r->sensor = ad7414_create(&sp);
    links(m);
    r->p = r582::core::params_snapshot(m);
    LOG_WRN("***sysrun_pthread**ad7414_handle=%x*,%d", unsigned(reinterpret_cast<std::uintptr_t>(r->sensor)),
            int(r->p.input_process));
    return r;
}

void sysrun_run_destroy(sysrun_run* r) {
    if (!r) return;
    ad7414_destroy(r->sensor);
    delete r;
}

void sysrun_start_step(sysrun_run* r) {
    LOG_INF(":  sem_wait");
    // With both counts at 0 each port is taken as having video, so muting needs a full new run of
    // lost ticks after every start.
    std::fill(std::begin(r->video_loss_cnt), std::end(r->video_loss_cnt), 0);
    std::fill(std::begin(r->video_clear_cnt), std::end(r->video_clear_cnt), 0);
}

// Fixes the phase of the jobs: the first temperature reading falls on tick 10, the first rate
// round on tick 50 and the first memory watch on tick 100.
void sysrun_allocation_step(sysrun_run* r) { r->cnt = 0; }

void sysrun_realtime_step(sysrun_run* r) {
    r->p = r582::core::params_snapshot(r->m);
    const int n = r->p.input_process;
    if (r->h) {
        if (n != 0) {
            // An input_process of 3 writes enable 1, threshold 2 and count 6; 0 switches dropping
            // off and clears the count but leaves the old threshold standing.
            fpga_set_val(r->h, kRegDropEnable, 1);
            fpga_set_val(r->h, kRegDropThreshold, n - 1);
            fpga_set_val(r->h, kRegDropCount, 2 * n);
        } else {
            fpga_set_val(r->h, kRegDropEnable, 0);
            fpga_set_val(r->h, kRegDropCount, 0);
        }
    }
    LOG_WRN("******input_process:%d, FRM_DRP_CNT:%d", n, 2 * n);
    // A restart while the datapath is held in reset goes on waiting for the
    // ready flag: starting over as normal would never release the reset.
    if (r->fpga_reset_finish_flg == 0) return;
    r->fpga_rest_flg = 0;
    r->fpga_reset_finish_flg = 1;
}

void sysrun_read_temperature(sysrun_run* r) {
    // Without a sensor this 0 is what gets stored, so a temperature of 0 can also mean that none
    // was opened.
    std::int32_t t = 0;
    if (r->sensor) ad7414_ioctl(r->sensor, AD7414_READ_TEMP, &t);
    store(r->m, &sysrun_params::temperature0, t);
    // Asked before the log call because its arguments read two FPGA registers; with debug output
    // off, those reads do not take place.
    if (r->h && r582::plat::log_on(r582_report_level, r582::plat::LogKind::dbg))
        LOG_DBG("temperature:%d, DRP_FRM_NUM:%d,*DRP_PKT_NUM:%d*\n", int(t), fpga_get_val(r->h, kRegDropFrames),
                fpga_get_val(r->h, kRegDropPackets));
}

void sysrun_fpga_watch(sysrun_run* r) {
    if (!r->h) return;
    // fpga_rest_flg is 1 from asserting the reset until its release, so an error that persists
    // does not assert it again on each watch. fpga_reset_finish_flg is the opposite mark and is 0
    // during the same time.
    if (fpga_get_val(r->h, kRegMemError) != 0 && r->fpga_rest_flg == 0) {
        r->fpga_rest_flg = 1;
        r->fpga_reset_finish_flg = 0;
        fpga_set_val(r->h, kRegFpgaReset, kFpgaResetAssert);
        store(r->m, &sysrun_params::fpga_ddr_err, 1);
        LOG_ERR("fpga, reset.....\n");
        // Stops the whole thread for a second, rate rounds and loss counts included, since the
        // tick calls this function directly.
        vemo_mssleep(1000);
    }
    const int ready = fpga_get_val(r->h, kRegMemReady);
    // The release waits for the ready register and happens once per reset. It can follow in the
    // same call as the assert, right after the sleep; otherwise a later watch, about a second on,
    // tries again.
    if (ready != 0 && r->fpga_reset_finish_flg == 0) {
        r->fpga_reset_finish_flg = 1;
        r->fpga_rest_flg = 0;
        fpga_set_val(r->h, kRegFpgaReset, 1);
        store(r->m, &sysrun_params::fpga_ddr_err, 0);
        LOG_ERR("fpga, reset finish\n");
    }
    if (ready == 0 && r->fpga_reset_finish_flg == 0) LOG_ERR("fpga, reset waiting\n");
}

void sysrun_video_loss_watch(sysrun_run* r) {
    const sysrun_params& p = r->p;
    br_info* br = r->m->h_br_get;
    // The point may be published after the allocation level began: it is
    // taken afresh on every tick.
    pid_br_ctl* fmb = br ? br->from_board.load() : nullptr;
    // While the input routing rebuilds its tables (seconds when changes
    // follow each other) the point reads 0 for every port: such a tick
    // tells neither loss nor video, so the counts stand still.
    const bool measuring = br && br->from_board_enable.load();
    for (int q = 0; q < kSysrunPorts; ++q) {
        // Any other setting leaves the port's PIDs and both counts as they are. The table default
        // is 2, so ports are watched unless told otherwise.
        if (p.video_loss_ctrl[q] != 2) continue;
        // A port switched off is muted at once without waiting for the loss count, and its counts
        // stay where they were.
        if (p.video_onoff[q] != 1) {
            video_loss_pidmap(r->m, q);
            continue;
        }
        if (measuring) {
            if (rate_at(r->m, fmb, video_key(p, q)) <= kVideoThreshold) {
                // Saturates: months of loss must not wrap into a restore.
                if (r->video_loss_cnt[q] < INT_MAX) ++r->video_loss_cnt[q];
                // One lost tick restarts the wait for a restore, whereas a short spell of video
                // does not lower the loss count: 200 lost ticks, 30 with video and 101 more lost
                // ones add up to 301 and mute the port.
                r->video_clear_cnt[q] = 0;
            } else if (++r->video_clear_cnt[q] > kClearTicks) {
                // Reached on the 51st video tick in a row. Clearing the loss count is what brings
                // the PIDs back, in the test below.
                r->video_clear_cnt[q] = 0;
                r->video_loss_cnt[q] = 0;
            }
        }
        // Muting starts with count 301. The test also runs while nothing is being measured, so a
        // muted port stays muted and an open one stays open then.
        if (r->video_loss_cnt[q] > kLossTicks) video_loss_pidmap(r->m, q);
        else video_recover_pidmap(r->m, q);
    }
}

void sysrun_chip_recovery(sysrun_run* r) {
    const sysrun_links& l = links(r->m);
    // Built anew on each round, so a group is asked to reload only for errors found in this one.
    std::fill(std::begin(r->reload_flag), std::end(r->reload_flag), 0);
    for (int q = 0; q < kSysrunPorts; ++q) {
        r->err_get[q] = vemo_d7_get_config_err(q);
        // One port in error is enough to mark its whole group: port 17 marks group 2.
        if (r->err_get[q]) r->reload_flag[q >> 3] = 1;
    }
    for (int g = 0; g < kSysrunGroups; ++g) {
        // A group whose reload word still reads 1 is passed over, so the reload function is not
        // called for it again on every round.
        if (!r->reload_flag[g] || l.sysconfig[g].get(SYSCONFIG_FIRMWARE_RELOAD) == 1) continue;
        l.sysconfig[g].set(SYSCONFIG_FIRMWARE_RELOAD, 1);
        // The argument is a bit mask of groups, so group 2 is passed as 4.
        if (r->m->reload) r->m->reload(1u << g);
    }
}

void sysrun_tick(sysrun_run* r) {
    ++r->cnt;
    // The order matters on ticks where several jobs fall together: on tick 100 the temperature,
    // the rate round and the memory watch run first, then the loss watch and, if enabled, chip
    // recovery.
    if (r->cnt % kTempTicks == 0) sysrun_read_temperature(r);
    if (r->cnt % kSmcTicks == 0) r582_smc_control(r->m, r582_global_smc_onoff.load());
    if (r->cnt % kWatchTicks == 0) sysrun_fpga_watch(r);
    // Taken only now: the rate round can wait seconds for the chip lock (and
    // the memory watch sleeps on a reset) while the ports' blocks arrive; an
    // older copy would mute ports on settings they no longer have.
    r->p = r582::core::params_snapshot(r->m);
    sysrun_video_loss_watch(r);
    if (r->p.firmware_reload == kReloadOn && r->cnt % kSmcTicks == 0) sysrun_chip_recovery(r);
}

void* sysrun_pthread(void* h) {
    if (!h) {
        LOG_ERR("NULL POINTER");
        return nullptr;
    }
    auto* m = static_cast<sysrun_obj*>(h);
    sysrun_run* r = sysrun_run_create(m);
    if (!r) {
        LOG_ERR("NULL POINTER");
        return nullptr;
    }
    // The steps hold the plain pointer r. This works because the loop below runs on this thread
    // and r is destroyed only after it has returned.
    r582::core::module_steps s;
    s.on_start = [r] { sysrun_start_step(r); };
    s.start_stop = [r] {
        vemo_mssleep(kTickMs);
        sysrun_allocation_step(r);
    };
    s.allocation = [r] { sysrun_realtime_step(r); };
    s.real_time = [r] {
        vemo_mssleep(kTickMs);
        sysrun_tick(r);
    };
    s.period_ms = 0;  // the tick sleeps first, then works
    r582::core::module_thread_loop(&m->head, s, kLog);
    sysrun_run_destroy(r);
    return nullptr;
}

pthread_t sysrun_pthread_start(void* h, int priority) {
    LOG_WRN("start at %d priority\n", priority);
    return start_module<sysrun_obj>(h, "sysrun", priority, kStack1M3, sysrun_pthread);
}
