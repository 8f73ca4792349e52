#include "app_r582/fpga/pcr_rebuild/pcr_rebuild.h"

#include "app_r582/core/module_shell.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace {

using namespace r582::shell;
using P = pcr_rebuild_params;
constexpr int N = kPcrPorts, E = kPcrPorts * kPcrElements;

constexpr param_group kGroups[] = {
    R582_GROUP(PCR_REBUILD_CTRL, P, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(PCR_REBUILD_PRINT, P, print_level, 1, I2, 1, 4, 1),
    R582_GROUP(PCR_REBUILD_PCR_PID, P, pcr_pid, N, I2, 0, 8191, 8191),
    R582_GROUP(PCR_REBUILD_VIDEO_PID, P, video_pid, N, I2, 0, 8191, 8191),
    R582_GROUP(PCR_REBUILD_OTREH_PID, P, element_pid, E, I2, 0, 8191, 8191),
    R582_GROUP(PCR_REBUILD_SRC_PORT_INFO0, P, element_src_port_info, E, I2, 0, 65535, 0),
    R582_GROUP(PCR_REBUILD_ABNORMAL, P, pcr_adjust_abnormal, 1, I4, 0, 1, 0),
    // max 0xFFFFFFFF compares as -1: a registry write stores 0 or -1
    R582_GROUP(PCR_REBUILD_ABNORMAL_FLG, P, pcr_abnormal_flg, 1, I4, 0, -1, 0),
};
static_assert(groups_ok<PCR_REBUILD_PARAMS_NUMS>(kGroups, sizeof(P)));
constexpr auto kTable = make_table<PCR_REBUILD_PARAMS_NUMS>(kGroups);

constexpr auto kLog = logged_module(__FILE_NAME__, 2);

}  // namespace

const params_def* const pcr_rebuild_params_def = kTable.tab.data();

pcr_rebuild_obj* pcr_rebuild_create(const pcr_rebuild_attrs* a) {
    pcr_rebuild_obj* m = a ? new_module<pcr_rebuild_obj>(kTable) : nullptr;
    if (!m) {
        LOG_DBG("create failed\n");
        return nullptr;
    }
    m->h_hard = a->h_hard;
    m->get_bitrate = a->get_bitrate;
    m->get_main_channel_status = a->get_main_channel_status;
    m->pid_bitrate = a->pid_bitrate;
    return m;
}

void pcr_rebuild_set_params(void* h, int id, param_value v) {
    r582::core::set_params<pcr_rebuild_obj>(h, id, v, kLog);
}
void pcr_rebuild_get_params(void* h, int id, void* dst) {
    r582::core::get_params<pcr_rebuild_obj>(h, id, dst, kLog);
}
void pcr_rebuild_app(void* h) { r582::core::app<pcr_rebuild_obj>(h, kLog); }

void* tskPcrRebuild(void* h) { return shell_thread<pcr_rebuild_obj>(h); }

pthread_t tskPcrRebuild_start(void* h, int priority) {
    LOG_DBG("start at %d priority\n", priority);
    return start_module<pcr_rebuild_obj>(h, "pcrRebuild", priority, kStack1M3, tskPcrRebuild);
}
