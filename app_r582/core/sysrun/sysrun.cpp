/*
 * Describes the sysrun parameters in one compile-time table and forwards the module's entry points
 * to shared templates. sysrun_create makes an object on that table and fills in its collaborators;
 * set, get and app then work on it with common log options. sysrun_pthread_start launches
 * sysrun_pthread, which hands the object to shell_thread. The handle must come from sysrun_create,
 * as the templates treat it as a sysrun_obj.
 */
#include "app_r582/core/sysrun/sysrun.h"

#include "app_r582/core/module_shell.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace {

using namespace r582::shell;
using P = sysrun_params;
constexpr int N = kSysrunPorts, G = kSysrunGroups;

// A row gives the first id, the field, how many consecutive ids it covers, then type, minimum,
// maximum and default. SYSRUN_V0_RCV_PID covers 24 ids from 10, so id 13 is video_rcv_pid[3].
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
// Checked while building: a new parameter needs its row here, its id in the enum and its field in
// sysrun_params together.
static_assert(groups_ok<SYSRUN_DEFS_NUMS>(kGroups, sizeof(P)));
constexpr auto kTable = make_table<SYSRUN_DEFS_NUMS>(kGroups);

// Built by a lambda so that two of the shared options can be changed and the result still be a
// constant.
constexpr r582::core::module_log_opts kLog = [] {
    auto o = logged_module(__FILE_NAME__, 2);
    o.log_too_long = true;
    o.post_kind = r582::plat::LogKind::wrn;
    return o;
}();

}  // namespace

const params_def* const sysrun_params_def = kTable.tab.data();

sysrun_obj* sysrun_create(const sysrun_attrs* a) {
    // Null attributes and a failed allocation take the same path, so both are logged and return
    // null.
    sysrun_obj* m = a ? new_module<sysrun_obj>(kTable) : nullptr;
    if (!m) {
        LOG_ERR("create failed");
        return nullptr;
    }
    // Only pointers are copied; what they point to must outlive the module.
    m->mux_set_flag = a->mux_set_flag;
    m->reload = a->reload_firmware;
    m->get_v_bitrate = a->get_v_bitrate;
    m->h_hard = a->h_hard;
    m->h_br_get = a->pid_br_get;
    return m;
}

void sysrun_set_params(void* h, int id, param_value v) { r582::core::set_params<sysrun_obj>(h, id, v, kLog); }
void sysrun_get_params(void* h, int id, void* dst) {
    r582::core::get_params<sysrun_obj>(h, id, dst, kLog);
    // The log line reads dst, so it needs the same conditions under which a value can have been
    // stored there.
    if (h && dst && id >= 0 && id < SYSRUN_DEFS_NUMS)
        LOG_DBG("%d %d\n", id, *static_cast<std::int32_t*>(dst));
}
void sysrun_app(void* h) { r582::core::app<sysrun_obj>(h, kLog); }

void* sysrun_pthread(void* h) {
    if (!h) {
        LOG_ERR("NULL POINTER");
        return nullptr;
    }
    return shell_thread<sysrun_obj>(h);
}

// The handle passes through start_module to sysrun_pthread as the thread's argument, so it must
// stay valid while the thread runs.
pthread_t sysrun_pthread_start(void* h, int priority) {
    LOG_WRN("start at %d priority\n", priority);
    return start_module<sysrun_obj>(h, "sysrun", priority, kStack1M3, sysrun_pthread);
}
