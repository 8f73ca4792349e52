/*
 * Describes the module's parameters in one compile-time table and connects the module to the
 * shared shell. Creation allocates the object with that table and stores the caller's pointers;
 * setting, getting and applying parameters are handed to the shared templates together with the
 * log options. The start call launches tskFpgaConfig on the object.
 */
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"

#include "app_r582/core/module_shell.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace {

using namespace r582::shell;
using P = fpgaconfig_params;
constexpr int N = kFpgaconfigPorts;

// Each row gives the first id, the field, the number of ports, and the lowest, highest and initial
// value. A row with N entries takes 24 ids, so O_V_0_PID at 4 is followed by O_PCR_0_PID at 28; 16
// such rows and 6 single ones make up the 390 ids.
constexpr param_group kGroups[] = {
    R582_GROUP(FPGACONFIG_CTRL, P, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(FPGACONFIG_PRINT, P, print_level, 1, I2, 1, 4, 3),
    R582_GROUP(FPGACONFIG_BRD_SLOT, P, brd_slot, 1, I2, 0, 6, 5),
    R582_GROUP(FPGACONFIG_SYS_BR, P, o_sys_bitrate, 1, I4, 0, 300000000, 32500000),
    R582_GROUP(FPGACONFIG_O_V_0_PID, P, o_v_pid, N, I2, 32, 8191, 8191),
    R582_GROUP(FPGACONFIG_O_PCR_0_PID, P, o_pcr_pid, N, I2, 32, 8191, 8191),
    R582_GROUP(FPGACONFIG_O_A0_0_PID, P, o_a0_pid, N, I2, 32, 8191, 8191),
    R582_GROUP(FPGACONFIG_O_A1_0_PID, P, o_a1_pid, N, I2, 32, 8191, 8191),
    R582_GROUP(FPGACONFIG_O_PIP_0_PID, P, o_pip_pid, N, I2, 32, 8191, 8191),
    R582_GROUP(FPGACONFIG_V_0_ON_OFF, P, vid_on_off, N, I2, 0, 1, 1),
    R582_GROUP(FPGACONFIG_V_0_A0_ON_OFF, P, vid_a0_on_off, N, I2, 0, 1, 1),
    R582_GROUP(FPGACONFIG_V_0_A1_ON_OFF, P, vid_a1_on_off, N, I2, 0, 1, 1),
    // rendition PIDs start at 0, below their range, until set
    R582_GROUP(FPGACONFIG_MULTISCREEN_PORT0_OUT1_V_PID, P, ms_out1_v_pid, N, I2, 32, 8191, 0),
    R582_GROUP(FPGACONFIG_MULTISCREEN_PORT0_OUT2_V_PID, P, ms_out2_v_pid, N, I2, 32, 8191, 0),
    R582_GROUP(FPGACONFIG_MULTISCREEN_PORT0_OUT3_V_PID, P, ms_out3_v_pid, N, I2, 32, 8191, 0),
    R582_GROUP(FPGACONFIG_MULTISCREEN_PORT0_OUT4_V_PID, P, ms_out4_v_pid, N, I2, 32, 8191, 0),
    R582_GROUP(FPGACONFIG_MULTISCREEN_PORT0_OUT5_V_PID, P, ms_out5_v_pid, N, I2, 32, 8191, 0),
    R582_GROUP(FPGACONFIG_V_0_FPGA_ASPECT, P, fpga_set_aspect, N, I2, 0, 3, 3),
    R582_GROUP(FPGACONFIG_I0_0_PCR_PID, P, i_pcr_pid, N, I2, 32, 8191, 0),
    R582_GROUP(FPGACONFIG_V_0_FPGA_ASPECT_FR, P, fpga_set_aspect_fr, N, I2, 0, 3, 0),
    R582_GROUP(FPGACONFIG_PCR_REBUILD_ENA, P, pcr_rebuild_ena, 1, I4, 0, 1, 0),
    R582_GROUP(FPGACONFIG_SEY_SYS_RATE_CTRL, P, set_o_sys_rate_ctrl, 1, I4, 0, 1, 0),
};
// A new parameter needs its id, field and row together; a table that groups_ok rejects stops the
// build.
static_assert(groups_ok<FPGACONFIG_PARAM_NUM>(kGroups, sizeof(P)));
constexpr auto kTable = make_table<FPGACONFIG_PARAM_NUM>(kGroups);

// The lambda lets one option of the shared defaults be changed while the result stays a
// compile-time constant.
constexpr r582::core::module_log_opts kLog = [] {
    auto o = logged_module(__FILE_NAME__, 2);
    o.range_kind = r582::plat::LogKind::dbg;
    return o;
}();

}  // namespace

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this unit.
const params_def* const fpgaconfig_params_def = kTable.tab.data();

// Null attributes and a failed allocation both return null. The pointers taken over are borrowed:
// destroying the module does not free them, so they must outlive it.
fpgaconfig_obj* fpgaconfig_create(const fpgaconfig_attrs* a) {
    fpgaconfig_obj* m = a ? new_module<fpgaconfig_obj>(kTable) : nullptr;
    if (!m) {
        LOG_DBG("create failed");
        return nullptr;
    }
    m->fpga_init = a->fpga_init;
    m->h_hard = a->h_hard;
    m->h_br_get = a->pid_br_get;
    return m;
}

// The semaphore goes with the object's head.
void fpgaconfig_destroy(fpgaconfig_obj* m) { delete m; }

void fpgaconfig_set_params(void* h, int id, param_value v) {
    r582::core::set_params<fpgaconfig_obj>(h, id, v, kLog);
}
void fpgaconfig_get_params(void* h, int id, void* dst) {
    r582::core::get_params<fpgaconfig_obj>(h, id, dst, kLog);
}
void fpgaconfig_app(void* h) { r582::core::app<fpgaconfig_obj>(h, kLog); }

pthread_t tskFpgaConfig_start(void* h, int priority) {
    LOG_DBG("start at %d priority\n", priority);
    return start_module<fpgaconfig_obj>(h, "fpgaconfig", priority, kStack1M3, tskFpgaConfig);
}
