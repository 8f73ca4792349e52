/*
 * Ties the loudness module to the shared module shell. One compile-time table describes the
 * parameters, and the set, get and app calls pass the object through as an untyped handle with one
 * set of log options. Creation must come first, since the start call hands that object to the
 * thread running tskALC.
 */
#include "app_r582/audio/audioalc.h"

#include "app_r582/core/module_shell.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace {

using namespace r582::shell;
using P = alc_params;

// A per-port row covers 24 consecutive ids, so the rows must follow the enum without gaps: 2 + 24
// = 26, 26 + 24 = 50, 50 + 24 = 74.
constexpr param_group kGroups[] = {
    R582_GROUP(ALC_CTRL, P, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(ALC_PRINT, P, print_level, 1, I2, 1, 4, 1),
    R582_GROUP(ALC_ONOFF, P, statmux_onoff, kAlcPorts, I2, 0, 1, 0),
    R582_GROUP(ALC_TARGET_LOUDNESS, P, statmux_target_loudness, kAlcPorts, I2, -45, -7, -10),
    R582_GROUP(ALC_LOUDNESS_MODE, P, statmux_loundess_mode, kAlcPorts, I2, 0, 1, 0),
    R582_GROUP(ALC_PORT_NUMBER, P, portnum, 1, I2, 0, 16777215, 0),
};
static_assert(groups_ok<ALC_PARAMS_NUMS>(kGroups, sizeof(P)));
constexpr auto kTable = make_table<ALC_PARAMS_NUMS>(kGroups);

constexpr r582::core::module_log_opts kLog = [] {
    auto o = logged_module(__FILE_NAME__, 2);
    o.change_int_fmt = "ALC_params changed id %d value now %d old %d\n";
    o.post_text = "ALC_post start sem\n";
    return o;
}();

}  // namespace

const params_def* const alc_params_def = kTable.tab.data();

alc_obj* alc_create(const alc_attrs* a) {
    // Null attributes and a failed creation share the null return. The pointers copied below stay
    // the caller's and must outlive the module.
    alc_obj* m = a ? new_module<alc_obj>(kTable) : nullptr;
    if (!m) {
        LOG_DBG("create failed\n");
        return nullptr;
    }
    m->h_hard = a->h_hard;
    m->pid_bitrate = a->pid_bitrate;
    m->mux_set_flag = a->mux_set_flag;
    m->get_a_bitrate = a->get_a_bitrate;
    m->get_main_channel_status = a->get_main_channel_status;
    return m;
}

// The semaphore goes with the object's head.
void alc_destroy(alc_obj* m) { delete m; }

void alc_set_params(void* h, int id, param_value v) { r582::core::set_params<alc_obj>(h, id, v, kLog); }
void alc_get_params(void* h, int id, void* dst) { r582::core::get_params<alc_obj>(h, id, dst, kLog); }
void alc_app(void* h) { r582::core::app<alc_obj>(h, kLog); }

pthread_t tskALC_start(void* h, int priority) {
    LOG_DBG("start at %d priority\n", priority);
    return start_module<alc_obj>(h, "audioalc", priority, kStack1M3, tskALC);
}
