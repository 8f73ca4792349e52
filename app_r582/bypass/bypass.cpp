/*
 * Connects the bypass module to the shared module framework. One compile-time list of parameter
 * groups is expanded into the parameter table that new objects are built on and that other code
 * reads through bypass_params_def. The set, get and app entry points add no logic of their own:
 * they pass an untyped handle to the core templates together with one set of logging options. An
 * object is created first, then its thread is started on bypass_pthread, and it may be destroyed
 * only once no thread can reach it.
 */
#include "app_r582/bypass/bypass.h"

#include "app_r582/core/module_shell.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(3);

namespace {

using namespace r582::shell;
using P = bypass_params;
constexpr int N = kBypassPorts;
constexpr int kNameMax = -1;  // name words take any value through the registry
// Wider than the 13 bits a transport stream PID can have. The PID groups start at 8191 (0x1FFF),
// the null packet PID, which therefore serves as no PID assigned.
constexpr int kU16 = 65535;

// Each row gives the first id, the member it fills, the number of consecutive ids, an access type,
// then minimum, maximum and default. A row of N covers one id per port: BYPASS_PMT0_PID is 125, so
// port 5 is 130 and port 23 is 147 + 1 = 148, right before BYPASS_PCR0_PID at 149. The rows follow
// the enum without gaps, and the last one ends at 1037 + 24 = 1061, which is BYPASS_PARAMS_NUMS.
constexpr param_group kGroups[] = {
    R582_GROUP(BYPASS_CTRL, P, ctl, 1, I1, 0, 1, 0),
    // min above max: values below 4 store 4, all others 1
    R582_GROUP(BYPASS_PRINT, P, print_level, 1, I2, 4, 1, 2),
    R582_GROUP(BYPASS_VIDEO0_STREAM_TYPE, P, video_stream_type, N, I2, 0, 255, 2),
    R582_GROUP(BYPASS_AUDIO0_STREAM_TYPE, P, audio0_stream_type, N, I2, 0, 255, 3),
    R582_GROUP(BYPASS_AUDIO1_STREAM_TYPE, P, audio1_stream_type, N, I2, 0, 255, 3),
    R582_GROUP(BYPASS_PORT0_NUMBER, P, bypass_port, N, I2, 0, kU16, kU16),
    R582_GROUP(BYPASS_PORT_FLG, P, bypass_flg, 1, I2, 0, 16777215, 0),
    R582_GROUP(BYPASS_CHANGE_STATUS, P, bypass_change_status, 1, I4, 0, 1, 0),
    R582_GROUP(BYPASS_PSI_CHANGE, P, bypass_psi_change_flg, 1, I4, 0, 16777215, 0),
    R582_GROUP(BYPASS_PROG0_NUMBER, P, bypass_prog_number, N, I2, 0, kU16, 0),
    R582_GROUP(BYPASS_PMT0_PID, P, bypass_pmt_pid, N, I2, 0, kU16, 8191),
    R582_GROUP(BYPASS_PCR0_PID, P, bypass_pcr_pid, N, I2, 0, kU16, 8191),
    R582_GROUP(BYPASS_V0_PID, P, bypass_v_pid, N, I2, 0, kU16, 8191),
    R582_GROUP(BYPASS_A0_0_PID, P, bypass_a0_pid, N, I2, 0, kU16, 8191),
    R582_GROUP(BYPASS_A1_0_PID, P, bypass_a1_pid, N, I2, 0, kU16, 8191),
    R582_GROUP(BYPASS_TS0_0_PID, P, bypass_ts_pid[0], N, I2, 0, kU16, 8191),
    R582_GROUP(BYPASS_TS1_0_PID, P, bypass_ts_pid[1], N, I2, 0, kU16, 8191),
    R582_GROUP(BYPASS_TS2_0_PID, P, bypass_ts_pid[2], N, I2, 0, kU16, 8191),
    R582_GROUP(BYPASS_TS3_0_PID, P, bypass_ts_pid[3], N, I2, 0, kU16, 8191),
    R582_GROUP(BYPASS_TS4_0_PID, P, bypass_ts_pid[4], N, I2, 0, kU16, 8191),
    R582_GROUP(BYPASS_TS0_0_STREAM, P, bypass_ts_stream_type[0], N, I2, 0, kU16, 3),
    R582_GROUP(BYPASS_TS1_0_STREAM, P, bypass_ts_stream_type[1], N, I2, 0, kU16, 3),
    R582_GROUP(BYPASS_TS2_0_STREAM, P, bypass_ts_stream_type[2], N, I2, 0, kU16, 3),
    R582_GROUP(BYPASS_TS3_0_STREAM, P, bypass_ts_stream_type[3], N, I2, 0, kU16, 3),
    R582_GROUP(BYPASS_TS4_0_STREAM, P, bypass_ts_stream_type[4], N, I2, 0, kU16, 3),
    R582_GROUP(BYPASS_SERVER0_0_NAME, P, bypass_sever_name[0], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_SERVER1_0_NAME, P, bypass_sever_name[1], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_SERVER2_0_NAME, P, bypass_sever_name[2], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_SERVER3_0_NAME, P, bypass_sever_name[3], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_SERVER4_0_NAME, P, bypass_sever_name[4], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_SERVER5_0_NAME, P, bypass_sever_name[5], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_SERVER6_0_NAME, P, bypass_sever_name[6], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_SERVER7_0_NAME, P, bypass_sever_name[7], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_PROVER0_0_NAME, P, bypass_provider_name[0], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_PROVER1_0_NAME, P, bypass_provider_name[1], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_PROVER2_0_NAME, P, bypass_provider_name[2], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_PROVER3_0_NAME, P, bypass_provider_name[3], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_PROVER4_0_NAME, P, bypass_provider_name[4], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_PROVER5_0_NAME, P, bypass_provider_name[5], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_PROVER6_0_NAME, P, bypass_provider_name[6], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_PROVER7_0_NAME, P, bypass_provider_name[7], N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_SERVER0_LEN, P, bypass_sever_name_len, N, I2, 0, kNameMax, 0),
    R582_GROUP(BYPASS_PROVER0_LEN, P, bypass_prover_name_len, N, I2, 0, 268435455, 0),
    R582_GROUP(BYPASS_ES_INFO0_0, P, bypass_es_info[0], N, I2, 0, 268435455, 0),
    R582_GROUP(BYPASS_ES_INFO1_0, P, bypass_es_info[1], N, I2, 0, 268435455, 0),
    R582_GROUP(BYPASS_ES_INFO2_0, P, bypass_es_info[2], N, I2, 0, 268435455, 0),
    R582_GROUP(BYPASS_ES_INFO3_0, P, bypass_es_info[3], N, I2, 0, 268435455, 0),
    R582_GROUP(BYPASS_ES_INFO4_0, P, bypass_es_info[4], N, I2, 0, 268435455, 0),
    R582_GROUP(BYPASS_ES0_COUNT, P, bypass_es_count, N, I2, 0, 5, 0),
};
// Checks the groups against the number of ids and the size of bypass_params at compile time. A new
// parameter therefore needs its enum value, its struct member and its row changed together.
static_assert(groups_ok<BYPASS_PARAMS_NUMS>(kGroups, sizeof(P)));
constexpr auto kTable = make_table<BYPASS_PARAMS_NUMS>(kGroups);

// Starts from the common options for a logged module and overrides three of them. The lambda is
// called on the spot so that the result can be a constant.
constexpr r582::core::module_log_opts kLog = [] {
    auto o = logged_module(__FILE_NAME__, 3);
    o.log_too_long = true;
    o.post_text = "post start sem";
    o.post_kind = r582::plat::LogKind::wrn;
    return o;
}();

}  // namespace

// Points into kTable, which lives as long as the program, so users must not free it.
const params_def* const bypass_params_def = kTable.tab.data();

// Null attributes and a failed allocation take the same path: one log line and a null result.
bypass_obj* bypass_create(const bypass_attrs* a) {
    bypass_obj* m = a ? new_module<bypass_obj>(kTable) : nullptr;
    if (!m) {
        LOG_ERR("create failed");
        return nullptr;
    }
    // Both pointers are borrowed. The object keeps them as raw pointers, so deleting it leaves
    // what they point to alone, and the caller must keep that alive while the module uses it.
    m->h_hard = a->h_hard;
    m->mux_set_flag = a->mux_set_flag;
    return m;
}

// The semaphore goes with the object's head.
void bypass_destroy(bypass_obj* m) { delete m; }

// h must be a bypass_obj, as returned by bypass_create: the core template is fixed to that type,
// and a void pointer lets the compiler check nothing. The same holds for the two functions below.
void bypass_set_params(void* h, int id, param_value v) { r582::core::set_params<bypass_obj>(h, id, v, kLog); }
void bypass_get_params(void* h, int id, void* dst) { r582::core::get_params<bypass_obj>(h, id, dst, kLog); }
void bypass_app(void* h) { r582::core::app<bypass_obj>(h, kLog); }

// Logs the priority before trying to start, so the line appears even if no thread results. The
// value from start_module is handed back unchanged for the caller to judge.
pthread_t bypass_pthread_start(void* h, int priority) {
    LOG_WRN("start at %d priority", priority);
    return start_module<bypass_obj>(h, "bypass", priority, kStack1M3, bypass_pthread);
}
