#include "app_r582/smc/esget/esget.h"

#include "app_r582/core/module_shell.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(3);

namespace {

using namespace r582::shell;
using P = esget_params;
constexpr int N = kEsgetPorts, G = kEsgetGroups;
constexpr int kBrMin = 300000, kBrMax = 60000000;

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
static_assert(groups_ok<ES_GET_PARAMS_NUMS>(kGroups, sizeof(P)));
constexpr auto kTable = make_table<ES_GET_PARAMS_NUMS>(kGroups);

constexpr auto kLog = logged_module(__FILE_NAME__, 3);

}  // namespace

const params_def* const esget_params_def = kTable.tab.data();

esget_obj* esget_create(const esget_attrs* a) {
    esget_obj* m = a ? new_module<esget_obj>(kTable) : nullptr;
    if (!m) {
        LOG_DBG("create failed\n");
        return nullptr;
    }
    m->h_hard = a->h_hard;
    return m;
}

void esget_set_params(void* h, int id, param_value v) { r582::core::set_params<esget_obj>(h, id, v, kLog); }
void esget_get_params(void* h, int id, void* dst) { r582::core::get_params<esget_obj>(h, id, dst, kLog); }
void esget_app(void* h) { r582::core::app<esget_obj>(h, kLog); }

void* tskEsGet(void* h) { return shell_thread<esget_obj>(h); }

pthread_t tskEsGet_start(void* h, int priority) {
    LOG_DBG("start at %d priority\n", priority);
    return start_module<esget_obj>(h, "esget", priority, kStack1M3, tskEsGet);
}
