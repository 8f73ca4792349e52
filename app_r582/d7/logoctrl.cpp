/*
 * Describes the module's parameters in a table built at compile time and connects the logoctrl
 * object to the shared shell code. Creation builds the object from that table, then fills in the
 * port, chip and callbacks from the attributes. The remaining entry points take the object as an
 * untyped handle and forward to templates for logoctrl_obj, so the handle must come from
 * logoctrl_create. The thread is started separately, after creation.
 */
#include "app_r582/d7/logoctrl.h"

#include "app_r582/core/module_shell.h"

namespace {

using namespace r582::shell;
using P = logoctrl_params;

// A group covers consecutive slots of one field. LOGO_TYPE is split in two because slot 0 needs a
// different kind from slots 1 to 5. In the DST_Y0 row the last number is the step between slots,
// so the six defaults run from 0 to 500.
constexpr param_group kGroups[] = {
    R582_GROUP(LOGOCTRL_CTRL, P, ctl, 1, I1, 0, 1, 0),
    // min above max: values below 4 store 4, all others 1
    R582_GROUP(LOGOCTRL_PRINT, P, print_level, 1, I2, 4, 1, 0),
    R582_GROUP(LOGOCTRL_SET_ERROR, P, settting_err, 1, I2, 0, 5, 0),
    R582_GROUP(LOGOCTRL_OPACITY0, P, u32Opacity, 6, I2, 0, 100, 100),
    R582_GROUP(LOGOCTRL_FADE_FRAMES0, P, u32FadeFrames, 6, I4, 1, 300, 1),
    R582_GROUP(LOGOCTRL_LOGO_INFO0, P, logo_info, 6, RO, 0, 0, 0),
    R582_GROUP(LOGOCTRL_DST_X0, P, u32DstX, 6, I2, -1920, 1920, 0),
    // slots start stacked 100 lines apart
    R582_GROUP(LOGOCTRL_DST_Y0, P, u32DstY, 6, I2, -1080, 1080, 0, 100),
    R582_GROUP(LOGOCTRL_SHOW_ENABLE0, P, ShowEnable, 6, I2, 0, 1, 0),
    R582_GROUP(LOGOCTRL_PLAY_MODE0, P, u32PlayMode, 1, I2, 0, 2, 0),
    R582_GROUP(LOGOCTRL_LOOP_COUNT0, P, u32LoopCount, 6, I2, 0, 999, 0),
    R582_GROUP(LOGOCTRL_SPEED0, P, u32Speed, 1, I2, 0, 255, 5),
    // slot 0 may carry the crawl: a type change reloads the files
    R582_GROUP(LOGOCTRL_LOGO_TYPE0, P, u32LogoType[0], 1, I1, 0, 3, 0),
    R582_GROUP(LOGOCTRL_LOGO_TYPE1, P, u32LogoType[1], 5, I2, 0, 3, 0),
    R582_GROUP(LOGOCTRL_NFRAMES0, P, u32NFrames, 6, I2, 0, kLogoMaxFrames, 1),
    R582_GROUP(LOGOCTRL_DST_W0, P, u32DtW, 1, I2, 0, 4096, 0),
    R582_GROUP(LOGOCTRL_STATUS, P, status, 1, I2, 0, 250, 4),
    R582_GROUP(LOGOCTRL_SYSCONFIG, P, systemconfig, 1, I2, 0, 35, 7),
    R582_GROUP(LOGOCTRL_D7_PARA_SET, P, d7_param_set, 1, I2, 0, 1, 0),
};
// Ties the rows to the parameter count and the struct size, so a mismatch that groups_ok detects
// stops the build.
static_assert(groups_ok<LOGOCTRL_PARAMS_NUMS>(kGroups, sizeof(P)));
constexpr auto kTable = make_table<LOGOCTRL_PARAMS_NUMS>(kGroups);

}  // namespace

const params_def* const logoctrl0_params_def = kTable.tab.data();

// Returns null for missing attributes or when the object cannot be made. The caller owns the
// result and releases it with logoctrl_destroy.
logoctrl_obj* logoctrl_create(const logoctrl_attrs* a) {
    if (!a) return nullptr;
    auto* m = new_module<logoctrl_obj>(kTable);
    if (!m) return nullptr;
    m->pthread_index = a->index;
    m->card_bitrate_type = a->card_bitrate_type;
    if (a->card_bitrate_type == 1) {
        m->chip_index = a->chip_index;
        // Here the channel is derived from port and chip together, whereas the other variant uses
        // the port number itself.
        m->channel = chip_channel(a->index, a->chip_index);
    } else {
        // one-chip variant: every port on chip 0
        m->chip_index = 0;
        m->channel = a->index;
    }
    m->get_main_channel_status = a->get_main_channel_status;
    m->pid_br_get = a->pid_br_get;
    m->get_v_bitrate = a->get_v_bitrate;
    m->h_fpga = a->h_fpga;
    m->mux_set_flag = a->mux_set_flag;
    return m;
}

// The semaphore goes with the object's head.
void logoctrl_destroy(logoctrl_obj* m) { delete m; }

void logoctrl_set_params(void* h, int id, param_value v) { r582::core::set_params<logoctrl_obj>(h, id, v); }
void logoctrl_get_params(void* h, int id, void* dst) { r582::core::get_params<logoctrl_obj>(h, id, dst); }
void logoctrl_app(void* h) { r582::core::app<logoctrl_obj>(h); }

// A null handle is passed on with index -1, so the index is never read through it here.
pthread_t tskLogoctrl_start(void* h, int priority) {
    return start_module<logoctrl_obj>(h, "Logoctrl", priority, kStack1M3, tskLogoctrl,
                                      h ? static_cast<logoctrl_obj*>(h)->pthread_index : -1);
}
