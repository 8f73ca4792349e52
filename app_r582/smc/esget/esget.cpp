/*
 * Captures picture headers through the FPGA, feeds them to statistical multiplexers and publishes
 * the resulting video bit rates in g_smc_v_bitrate. The thread body tskEsGet owns an esget_work
 * and hands the module loop its steps. Configuring takes a snapshot of the parameters, registers
 * the ports with the groups in use and decides which ports are captured; each real-time pass first
 * collects finished captures and then arms the ports again. Parameters can change while the loop
 * runs, so they are read under the object's mutex or from the snapshot. Registration must be
 * undone with the same group count it was made with, before a new configuration replaces that
 * count.
 */
#include "app_r582/smc/esget/esget.h"

#include <cstring>
#include <new>

#include "app_r582/core/card_globals.h"
#include "app_r582/core/module_shell.h"
#include "app_r582/fpga/fpga_common.h"
#include "platform/common/clock.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(3);

namespace {

using namespace r582::shell;
using P = esget_params;
constexpr int N = kEsgetPorts, G = kEsgetGroups;
// One range serves the bit rate parameters of groups and ports alike.
constexpr int kBrMin = 300000, kBrMax = 60000000;

// The fourth column is the number of consecutive entries: G gives one per group and N one per
// port. The last three are lowest, highest and default value.
constexpr param_group kGroups[] = {
    R582_GROUP(ES_GET_CTRL, P, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(ES_GET_PRINT, P, print_level, 1, I2, 1, 4, 1),
    R582_GROUP(ES_GET_SMC_SYS_MODE, P, statmux_sys_mode, 1, I2, 0, 2, 0),
    R582_GROUP(ES_GET_SMC0_MIN_BITRATE, P, statmux_min_bitrate, G, I2, kBrMin, kBrMax, 1000000),
    R582_GROUP(ES_GET_SMC0_MAX_BITRATE, P, statmux_max_bitrate, G, I2, kBrMin, kBrMax, 5000000),
    R582_GROUP(ES_GET_SMC0_SYS_BITRATE, P, statmux_sys_bitrate, G, I2, kBrMin, kBrMax, 20000000),
    R582_GROUP(ES_GET_SMC0_SOURCEPATTERN, P, souce_pattern, G, I2, 0, 1, 0),
    R582_GROUP(ES_GET_VID_TYPE0, P, video_type, N, I2, 0, 255, 2),
    R582_GROUP(ES_GET_VID_PID0, P, video_pid, N, I2, 0, 8191, 8191),
    R582_GROUP(ES_GET_VID_ONOFF0, P, video_onoff, N, I2, 0, 1, 1),
    R582_GROUP(ES_GET_SMC_MIN_BITRATE0, P, smc_abr_min_bitrate, N, I2, kBrMin, kBrMax, 1000000),
    R582_GROUP(ES_GET_SMC_MAX_BITRATE0, P, smc_abr_max_bitrate, N, I2, kBrMin, kBrMax, 3000000),
    R582_GROUP(ES_GET_SMC_BITRATE0, P, smc_abr_bitrate, N, I2, kBrMin, kBrMax, 2000000),
    R582_GROUP(ES_GET_SMC_WEIGHT0, P, smc_weight, N, I2, 5, 35, 10),
    R582_GROUP(ES_GET_SMC_MODE0, P, smc_mode, N, I2, 0, 4, 0),
    R582_GROUP(ES_GET_CONFIGA0, P, configA, G, I2, 7, 8, 7),
    R582_GROUP(ES_GET_CONFIGA_USED0, P, configA_used, G, I2, 0, 15, 15),
    R582_GROUP(ES_GET_CONFIGB0, P, configB, G, I2, 7, 8, 7),
    R582_GROUP(ES_GET_CONFIGB_USED0, P, configB_used, G, I2, 0, 15, 15),
};
// Stops the build when the rows do not fit the parameter count or the structure.
static_assert(groups_ok<ES_GET_PARAMS_NUMS>(kGroups, sizeof(P)));
constexpr auto kTable = make_table<ES_GET_PARAMS_NUMS>(kGroups);

constexpr auto kLog = logged_module(__FILE_NAME__, 3);

}  // namespace

const params_def* const esget_params_def = kTable.tab.data();

esget_obj* esget_create(const esget_attrs* a) {
    // Missing attributes end in the same null result as a failed allocation.
    esget_obj* m = a ? new_module<esget_obj>(kTable) : nullptr;
    if (!m) {
        LOG_DBG("create failed\n");
        return nullptr;
    }
    // The thread follows this pointer later to reach the FPGA, so the hardware object must stay
    // alive as long as the module runs.
    m->h_hard = a->h_hard;
    return m;
}

// The semaphore goes with the object's head.
void esget_destroy(esget_obj* m) { delete m; }

void esget_set_params(void* h, int id, param_value v) { r582::core::set_params<esget_obj>(h, id, v, kLog); }
void esget_get_params(void* h, int id, void* dst) { r582::core::get_params<esget_obj>(h, id, dst, kLog); }
void esget_app(void* h) { r582::core::app<esget_obj>(h, kLog); }

namespace {

constexpr int kMinCapture = 17;   // shorter captures are dropped
constexpr int kMaxCapture = 1021; // 00 00 01 and the bytes fill the 1024-byte buffer
constexpr int kRearmPasses = 301; // a capture not done by then is armed again
constexpr int kWindow = 60;
constexpr int kNalTypes[5] = {5, 2, 1, 8, 7};

fpga_handle fpga_of(const esget_obj* m) { return m->h_hard ? m->h_hard->h_fpga : nullptr; }

// Modes 2, 3 and 4 mean groups 0, 1 and 2; modes 0 and 1 both fall back to group 0.
int group_of_mode(int mode) { return mode > 1 ? mode - 2 : 0; }

int coding_stream_type(int pattern) { return pattern == 0 ? 2 : 27; }

int live_group(esget_obj* m, int p) {
    // The mode can be set while captures are running, so this reads the current one under the lock
    // instead of using the group kept at configuration.
    std::lock_guard lk(m->head.mux);
    return group_of_mode(m->params.smc_mode[p]);
}

// Only marks the port as free; the FPGA is touched when esget_arm_port next comes to it.
void rearm(esget_work* w, int p) {
    w->armed[p] = 0;
    w->arm_count[p] = 0;
}

// Zero-filled, and null instead of an exception on failure, which is what the checks in
// esget_thread_init rely on.
std::uint8_t* new_buffer() { return new (std::nothrow) std::uint8_t[kEsgetHeaderBytes]{}; }

}  // namespace

// Builds a mask with bit p for port p, eight bits per group: the A half low, the B half above it.
// A half set to 7 keeps four used bits, any other setting only the first. If group 1 has A at 7
// and B at 8, both with used bits 15, it gives 15 | 1 << 4 = 0x1F, shifted to 0x1F00: ports 8 to
// 12.
std::uint32_t ChannelFlagChange(const esget_params* p) {
    std::uint32_t mask = 0;
    for (int k = 0; k < kEsgetGroups; ++k) {
        std::uint32_t a = p->configA[k] == 7 ? p->configA_used[k] & 15 : p->configA_used[k] & 1;
        std::uint32_t b = p->configB[k] == 7 ? p->configB_used[k] & 15 : p->configB_used[k] & 1;
        mask |= (a | b << 4) << (8 * k);
    }
    return mask;
}

// A failure returns at once and leaves what was already allocated in the work structure; the
// caller frees it with esget_work_release.
int esget_thread_init(esget_obj* m, esget_work* w) {
    LOG_INF("tskEsGet \n");
    if (!fpga_of(m)) {
        LOG_ERR("no FPGA handle\n");
        return -1;
    }
    for (int g = 0; g < kEsgetGroups; ++g) {
        w->smc_channel[g] = sm_open(nullptr);
        if (!w->smc_channel[g]) {
            LOG_ERR("smc_channel[%d] malloc error", g);
            return -1;
        }
    }
    w->temp = new_buffer();
    if (!w->temp) {
        LOG_ERR("temp malloc error");
        return -1;
    }
    for (int p = 0; p < kEsgetPorts; ++p) {
        // The rate published until captures have produced one.
        g_smc_v_bitrate[p] = 1000000;
        w->pic_data_old[p] = new_buffer();
        if (!w->pic_data_old[p]) {
            LOG_ERR("pic_data_old[%d] malloc error", p);
            return -1;
        }
        w->pic_data[p] = new_buffer();
        if (!w->pic_data[p]) {
            LOG_ERR("pic_data[%d] malloc error", p);
            return -1;
        }
    }
    return 0;
}

void esget_configure(esget_obj* m, esget_work* w) {
    esget_unregister(m, w);  // the capture loop of the last configuration ended
    for (int p = 0; p < kEsgetPorts; ++p) rearm(w, p);
    // One copy taken at the start, so the ports and groups below are set up from the same values
    // even if a parameter changes meanwhile.
    esget_params prm = r582::core::params_snapshot(m);
    // System mode 0 means one group, 1 means two and 2 means three.
    int n = sm_clip3(prm.statmux_sys_mode + 1, 1, kEsgetGroups);
    // Overwritten only after esget_unregister above, which still needed the previous count to find
    // its channels.
    w->groups_in_use = n;
    std::uint32_t mask = ChannelFlagChange(&prm);
    LOG_WRN("d7_channel_start_flag = 0x%x\n", mask);
    for (int p = 0; p < kEsgetPorts; ++p) {
        int mode = prm.smc_mode[p];
        w->stream_type[p] = prm.video_type[p];
        w->onoff[p] = mask >> p & 1 ? prm.video_onoff[p] : 0;
        w->group[p] = group_of_mode(mode);
        // Mode 0 means no capture. Mode 1 uses group 0 without a coding check, while modes 2 to 4
        // need the port's stream type to agree with the group's pattern: pattern 0 expects 2, so a
        // port of type 27 is switched off there.
        if (mode == 0) {
            w->onoff[p] = 0;
        } else if (mode > 1 && coding_stream_type(prm.souce_pattern[w->group[p]]) != w->stream_type[p]) {
            w->onoff[p] = 0;
        }
        if (w->onoff[p] && w->group[p] >= n) {
            // No channel of the port in that group: feeding it would use an
            // unregistered channel.
            LOG_WRN("port %d: statistical-multiplex group %d not in use, not captured\n", p, w->group[p]);
            w->onoff[p] = 0;
        }
        w->weight[p] = prm.smc_weight[p];
        // Ports are registered in each group in use, even when switched off or assigned elsewhere.
        // A mode changed later can then move a running port to another of these groups with its
        // channel id ready.
        for (int g = 0; g < n; ++g) w->channel_id[g][p] = register_channel(w->smc_channel[g], w->weight[p]);
        // Clears the delayed headers, so the first captures after a configuration do not parse
        // data from before it.
        std::memset(w->pic_data_old[p], 0, kEsgetHeaderBytes);
        std::memset(w->pic_data[p], 0, kEsgetHeaderBytes);
    }
    w->registered = true;
    for (int g = 0; g < n; ++g) {
        sm_struct* sm = w->smc_channel[g];
        sm_param sp{};
        sp.i_bitrate_max = prm.statmux_max_bitrate[g];
        sp.i_bitrate_min = prm.statmux_min_bitrate[g];
        sp.i_bitrate_total = prm.statmux_sys_bitrate[g];
        sp.i_used_frame_count = kWindow;
        sp.coding_type = prm.souce_pattern[g];
        int before;
        {
            std::lock_guard lk(sm->mutex);
            // The count logged below is therefore the one in force before the new parameters are
            // set.
            before = sm->param.i_used_frame_count;
        }
        LOG_INF("i_bitrate_max = %d;i_bitrate_min = %d;statmux_sys_bitrate = %d;channel_number=%d\n "
                "i_used_frame_count %d",
                sp.i_bitrate_max, sp.i_bitrate_min, sp.i_bitrate_total, g, before);
        sm_set_param(sm, &sp);
        sm->channel_num_used = 0;
    }
    for (int p = 0; p < kEsgetPorts; ++p)
        for (int g = 0; g < n; ++g) {
            // The id serves as an array index, so one outside the channel range is only logged.
            int id = w->channel_id[g][p];
            if (id >= 0 && id < SM_MAX_CHANNEL) w->smc_channel[g]->channel_bit_rate[id] = 0;
            else LOG_ERR("smc_channel[%d] %d\n", p, prm.statmux_max_bitrate[g]);
        }
    fpga_handle f = fpga_of(m);
    // Per-port registers lie two addresses apart: port 3 uses 0xA06.
    for (int p = 0; p < kEsgetPorts; ++p) fpga_set_val(f, 0xA00 + 2 * p, 400);
    for (int k = 0; k < 5; ++k) fpga_set_val(f, FPGA_REG_OUT_NAL_TYPES + 2 * k, kNalTypes[k]);
    std::memset(w->tmp_br, 0, sizeof w->tmp_br);
}

void esget_read_port(esget_obj* m, esget_work* w, int p) {
    if (!w->onoff[p]) return;
    int g = live_group(m, p);
    if (g >= w->groups_in_use) return;  // changed since the configuration: not a group in use
    fpga_handle f = fpga_of(m);
    int status = fpga_get_val(f, FPGA_REG_OUT_CAP_STATUS + 2 * p);
    // Bit 0 says the capture is finished and the bits above it hold its length: a status of 101
    // means done with 50 bytes. A negative value is treated as not finished, and the port is left
    // as it is.
    if (status < 0 || !(status & 1)) return;
    int len = status >> 1;
    int frame_len = fpga_get_val(f, FPGA_REG_OUT_FRAME_PKTS + 2 * p);
    if (len < kMinCapture) {
        rearm(w, p);
        return;
    }
    // A longer capture is cut to fit, unlike a short one, which is thrown away.
    if (len > kMaxCapture) len = kMaxCapture;
    w->temp[0] = 0;
    w->temp[1] = 0;
    w->temp[2] = 1;
    for (int j = 0; j < len; ++j) {
        // Writing the index selects the byte that the next read returns, so the two must stay
        // paired and in this order.
        fpga_set_val(f, FPGA_REG_OUT_CAP_INDEX + 2 * p, j);
        w->temp[3 + j] = std::uint8_t(fpga_get_val(f, FPGA_REG_OUT_CAP_DATA + 2 * p) & 0xFF);
    }
    // The header parsed is the one read two captures ago, with this
    // capture's length and packet count. Kept as it is: it may match the
    // FPGA's count latency, and every read stays inside the buffers.
    picture_t& pic = w->pic[p];
    pic.p_bitstream = w->pic_data_old[p];
    pic.i_byte = len;
    pic.i_packet_count = frame_len;
    put_frame(w->smc_channel[g], &pic, w->channel_id[g][p]);
    // The headers move on one place per capture, from temp to pic_data to pic_data_old. The older
    // buffer has to be filled first, or pic_data would be overwritten before it was passed on.
    std::memcpy(w->pic_data_old[p], w->pic_data[p], std::size_t(len));
    std::memcpy(w->pic_data[p], w->temp, std::size_t(len));

    std::memset(w->tmp_br[g], 0, sizeof w->tmp_br[g]);
    get_channel_bitrate_total(w->smc_channel[g], w->tmp_br[g]);
    // Adds up the port's rate over the three groups; rows of the other groups still hold the
    // values of their last capture. If all three are zero the previous sum is kept, so a port
    // without a new rate does not drop to zero here.
    if (w->tmp_br[0][p] || w->tmp_br[1][p] || w->tmp_br[2][p])
        w->tmp_br1[p] = w->tmp_br[0][p] + w->tmp_br[1][p] + w->tmp_br[2][p];
    // Publishes the kept sums of the ports with the same stream type, though only the sum of port
    // p was renewed above.
    for (int q = 0; q < kEsgetPorts; ++q)
        if (w->stream_type[q] == w->stream_type[p]) g_smc_v_bitrate[q] = w->tmp_br1[q];
    rearm(w, p);
}

void esget_arm_port(esget_obj* m, esget_work* w, int p) {
    if (!w->onoff[p]) return;
    ++w->arm_count[p];
    // A port not armed is armed at once. An armed one is left alone for 300 passes and armed again
    // on the 301st, so a capture that never finishes cannot block its port.
    if (w->armed[p] && w->arm_count[p] < kRearmPasses) return;
    fpga_handle f = fpga_of(m);
    int codec = w->stream_type[p] == 2 ? 0 : 1;
    // Raises bit 1 of the mode and drops it again with the codec bit unchanged: stream type 2
    // writes 2 then 0, other types 3 then 1. The pauses hold each value for a moment before the
    // next write.
    fpga_set_val(f, FPGA_REG_OUT_CAP_MODE + 2 * p, codec + 2);
    r582::plat::sleep_ms(1);
    fpga_set_val(f, FPGA_REG_OUT_CAP_MODE + 2 * p, codec);
    r582::plat::sleep_ms(1);
    w->armed[p] = 1;
    w->arm_count[p] = 0;
}

void esget_unregister(esget_obj*, esget_work* w) {
    // Makes a second call do nothing, which matters because both a stop and the next configuration
    // come through here.
    if (!w->registered) return;
    for (int p = 0; p < kEsgetPorts; ++p)
        for (int g = 0; g < w->groups_in_use; ++g) unregister_channel(w->smc_channel[g], w->channel_id[g][p]);
    w->registered = false;
}

// Works on a half-built structure too: null multiplexers are skipped and deleting a null buffer
// has no effect.
void esget_work_release(esget_work* w) {
    for (auto*& sm : w->smc_channel) {
        if (sm) sm_close(sm);  // its allocation thread frees it
        sm = nullptr;
    }
    delete[] w->temp;
    w->temp = nullptr;
    for (int p = 0; p < kEsgetPorts; ++p) {
        delete[] w->pic_data_old[p];
        delete[] w->pic_data[p];
        w->pic_data_old[p] = w->pic_data[p] = nullptr;
    }
}

void* tskEsGet(void* h) {
    auto* m = static_cast<esget_obj*>(h);
    // The braces zero the structure, so that a release after a failed start finds null pointers
    // and not garbage.
    auto* w = m ? new (std::nothrow) esget_work{} : nullptr;
    if (!w) return nullptr;
    if (esget_thread_init(m, w) != 0) {
        esget_work_release(w);
        delete w;
        return nullptr;
    }
    using r582::plat::sleep_ms;
    r582::core::module_steps steps;
    steps.on_start = [] { sleep_ms(10); };
    steps.start_stop = [m, w] {
        LOG_WRN(":  malloc_free_rst\n");
        sleep_ms(10);
        esget_configure(m, w);  // ends the last configuration's capture first
    };
    // Reading comes before arming, so a port whose capture was just collected is armed again
    // within the same pass. The sleep before each port spreads the register traffic over the pass.
    steps.real_time = [m, w] {
        for (int p = 0; p < kEsgetPorts; ++p) {
            sleep_ms(5);
            esget_read_port(m, w, p);
        }
        for (int p = 0; p < kEsgetPorts; ++p) {
            sleep_ms(5);
            esget_arm_port(m, w, p);
        }
    };
    steps.period_ms = 1;
    // Gives the channels back when the module stops; the next start registers them anew.
    steps.stopped = [m, w] { esget_unregister(m, w); };
    steps.wait_text = ":  tskEsGet\n";
    r582::core::module_thread_loop(&m->head, steps, kLog);
    esget_work_release(w);  // only a host stop ends the loops
    delete w;
    return nullptr;
}

// The object passed as h must outlive the thread, which keeps using its parameters and mutex.
pthread_t tskEsGet_start(void* h, int priority) {
    LOG_DBG("start at %d priority\n", priority);
    return start_module<esget_obj>(h, "esget", priority, kStack1M3, tskEsGet);
}
