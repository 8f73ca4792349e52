/*
 * Connects the input routing module to the shared module framework: a compile-time table describes
 * its parameters, and thin functions pass create, set, get, apply and thread start on to the
 * common templates. Callers hold the object as an untyped handle, so each handle must come from
 * esparse_create.
 */
#include "app_r582/fpga/esparse/esparse.h"

#include "app_r582/core/module_shell.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace {

using namespace r582::shell;
using P = esparse_params;
constexpr int N = kEsparsePorts;

// Every port group takes 24 consecutive ids, one per port. 0x02D00240 packs a size as width in the
// upper and height in the lower half: 0x02D0 = 720, 0x0240 = 576.
constexpr param_group kGroups[] = {
    R582_GROUP(ES_PARSE_CTRL, P, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(ES_PARSE_PRINT, P, print_level, 1, I2, 1, 4, 4),
    R582_GROUP(ES_PARSE_VID0_TYPE, P, video_type, N, I2, 0, 255, 2),
    R582_GROUP(ES_PARSE_PCR0_PID, P, pcr_pid, N, I2, 16, 8191, 8191),
    R582_GROUP(ES_PARSE_VID0_PID, P, video_pid, N, I2, 16, 8191, 8191),
    // max 0xFFFFFFFF compares as -1: a registry write stores -1 or 0;
    // only the thread writes the detected 720x576 and later values
    R582_GROUP(ES_PARSE_VID0_W_H, P, video_w_h, N, I2, 0, -1, 0x02D00240),
    R582_GROUP(ES_PARSE_VID0_FORMAT_FR, P, video_format_fr, N, I2, 0, 255, 3),
    R582_GROUP(ES_PARSE_AUD0_0_PID, P, aud0_pid, N, I2, 16, 8191, 8191),
    R582_GROUP(ES_PARSE_AUD1_0_PID, P, aud1_pid, N, I2, 16, 8191, 8191),
    R582_GROUP(ES_PARSE_DST0_PCR_PID, P, dst_pcr_pid, N, I2, 16, 8191, 8191),
    R582_GROUP(ES_PARSE_DST0_V_PID, P, dst_v_pid, N, I2, 16, 8191, 8191),
    R582_GROUP(ES_PARSE_DST0_A0_PID, P, dst_a0_pid, N, I2, 16, 8191, 8191),
    R582_GROUP(ES_PARSE_DST0_A1_PID, P, dst_a1_pid, N, I2, 16, 8191, 8191),
    R582_GROUP(ES_PARSE_PORT_BYPASS, P, port_bypass, 1, I2, 0, 16777215, 0),
    R582_GROUP(ES_PARSE_BYPASS_PORT0_NUMBER, P, bypass_port_number, N, I2, 0, 65535, 65535),
};
// Twelve groups of 24 and three single rows make 291. A new parameter therefore means changing the
// enum, the struct and this table together.
static_assert(groups_ok<ES_PARSE_PARAMS_NUMS>(kGroups, sizeof(P)));
constexpr auto kTable = make_table<ES_PARSE_PARAMS_NUMS>(kGroups);

constexpr r582::core::module_log_opts kLog = [] {
    auto o = logged_module(__FILE_NAME__, 2);
    o.level_text[0] = "start-stop level\n";
    o.level_text[1] = "malloc-free level\n";
    o.level_text[2] = "real-time level \n";
    return o;
}();

}  // namespace

const params_def* const esparse_params_def = kTable.tab.data();

esparse_handle esparse_create(const esparse_attrs* a) {
    // Missing attributes and a failed allocation both end in the null return below.
    esparse_obj* m = a ? new_module<esparse_obj>(kTable) : nullptr;
    if (!m) {
        LOG_DBG("create failed\n");
        return nullptr;
    }
    // Both pointers are borrowed: destroying the module does not free them, and they must outlive
    // it.
    m->h_hard = a->h_hard;
    m->h_br_get = a->pid_br_get;
    return m;
}

// The semaphore goes with the object's head.
void esparse_destroy(esparse_handle m) { delete m; }

void esparse_set_params(void* h, int id, param_value v) {
    r582::core::set_params<esparse_obj>(h, id, v, kLog);
}
void esparse_get_params(void* h, int id, void* dst) {
    r582::core::get_params<esparse_obj>(h, id, dst, kLog);
}
void esparse_app(void* h) { r582::core::app<esparse_obj>(h, kLog); }

pthread_t tskEsParse_start(void* h, int priority) {
    LOG_DBG("start at %d priority\n", priority);
    // The thread works on h itself, so the object has to stay alive until the thread has ended.
    return start_module<esparse_obj>(h, "esparse", priority, kStack4M, tskEsParse);
}
