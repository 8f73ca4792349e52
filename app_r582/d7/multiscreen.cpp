/*
 * Defines the settings of a control module that describes a video encode with two audio outputs
 * and six renditions, and the entry points that create, set, read, run and start it. A
 * compile-time list of ranges and defaults is checked, expanded into one table and handed to each
 * new object. Setting and reading then go by parameter id through shared templates, which all
 * receive the same log options. Creation comes first, because the pointer it returns is the handle
 * that the other calls take as void*, and no call may use that handle after destruction.
 */
#include "app_r582/d7/multiscreen.h"

#include "app_r582/core/module_shell.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

// Static storage makes every cell start at 0. Each cell is atomic only on its own, so a reader
// that needs two of them can see one old and one new value.
std::atomic<int> r582_multi_screen_mode[3][2];

namespace {

using namespace r582::shell;
using P = Multiscreen_params;

// Nine settings of rendition k, repeated for n renditions starting at v[k]. The final 9 is the id
// step from one rendition to the next, so it must equal the number of settings per rendition. With
// k 2 and n 4, the bitrate of v[4] has the id MSCTRL_V2_BITRATE + 18. Because k is pasted into the
// id names, it has to be a plain digit. Apart from res_max, the d_ arguments are defaults; the
// other limits are fixed here.
#define MS_RENDITION(k, n, res_max, d_br, d_w, d_h, d_cm, d_cabac, d_prof, d_lvl, d_res, d_gop)     \
    R582_GROUP(MSCTRL_V##k##_BITRATE, P, v[k].bitrate, n, I2, 0, 10000000, d_br, 0, 9),              \
    R582_GROUP(MSCTRL_V##k##_RES_W, P, v[k].res_w, n, I2, 60, 1920, d_w, 0, 9),                      \
    R582_GROUP(MSCTRL_V##k##_RES_H, P, v[k].res_h, n, I2, 96, 1080, d_h, 0, 9),                      \
    R582_GROUP(MSCTRL_V##k##_CODING_MODE, P, v[k].coding_mode, n, I2, 1, 4, d_cm, 0, 9),             \
    R582_GROUP(MSCTRL_V##k##_CABAC, P, v[k].cabac, n, I2, 0, 1, d_cabac, 0, 9),                      \
    R582_GROUP(MSCTRL_V##k##_PROFILE, P, v[k].profile, n, I2, 0, 4, d_prof, 0, 9),                   \
    R582_GROUP(MSCTRL_V##k##_LEVEL, P, v[k].level, n, I2, 0, 30, d_lvl, 0, 9),                       \
    R582_GROUP(MSCTRL_V##k##_RES, P, v[k].res, n, I2, 0, res_max, d_res, 0, 9),                      \
    R582_GROUP(MSCTRL_V##k##_GOPSTR, P, v[k].gop_str, n, I2, 0, 6, d_gop, 0, 9)

// The numbers after the access class are minimum, maximum and default. Equal limits, as for
// MSCTRL_MPEG2_PROFILE, leave 3 as the only value in range. The default video and PCR pids are
// both 8190, while the two audio inputs start at 8189 and 8188, so the streams do not collide
// before they are configured.
constexpr param_group kGroups[] = {
    R582_GROUP(MSCTRL_CTRL, P, ctl, 1, I1, 0, 1, 0),
    // min above max: values below 4 store 4, all others 1
    R582_GROUP(MSCTRL_PRINT_LEVEL, P, print_level, 1, I2, 4, 1, 0),
    R582_GROUP(MSCTRL_MULTI_SCREEN_MODE, P, multi_screen_mode, 1, I2, 1, 6, 1),
    R582_GROUP(MSCTRL_SETTTING_ERR, P, settting_err, 1, RO2, INT32_MIN, INT32_MAX, 0),
    R582_GROUP(MSCTRL_VIDEO_ONOFF, P, video_onoff, 1, I2, 0, 1, 1),
    R582_GROUP(MSCTRL_PRE_PROCESSOR, P, pre_processor, 1, I2, 0, 1, 1),
    R582_GROUP(MSCTRL_INPUT_V_TYPE, P, input_v_type, 1, I2, 0, 255, 2),
    R582_GROUP(MSCTRL_HORIZONTAL_SCALING, P, horizontal_scaling, 1, I2, 0, 50, 0),
    R582_GROUP(MSCTRL_IDR_FREQUENCY, P, idr_frequency, 1, I2, 0, 255, 1),
    R582_GROUP(MSCTRL_AVC_PROFILE, P, avc_profile, 1, I2, 0, 4, 4),
    R582_GROUP(MSCTRL_AVC_LEVEL, P, avc_level, 1, I2, 0, 42, 0),
    R582_GROUP(MSCTRL_CLOSED_GOP, P, closed_gop, 1, I2, 0, 1, 0),
    R582_GROUP(MSCTRL_MPEG2_PROFILE, P, mpeg2_profile, 1, I2, 3, 3, 3),
    R582_GROUP(MSCTRL_MPEG2_LEVEL, P, mpeg2_level, 1, I2, 0, 8, 0),
    R582_GROUP(MSCTRL_ASPECT_RATIO, P, aspect_ratio, 1, I2, 0, 3, 0),
    R582_GROUP(MSCTRL_STD, P, std, 1, I2, 0, 13, 0),
    R582_GROUP(MSCTRL_V_PID, P, v_pid, 1, I2, 32, 8190, 8190),
    R582_GROUP(MSCTRL_PCR_PID, P, pcr_pid, 1, I2, 32, 8190, 8190),
    R582_GROUP(MSCTRL_ENCODER_TYPE, P, encoder_type, 1, I2, 0, 1, 0),
    R582_GROUP(MSCTRL_SCENE_CHANGE_DETECT, P, scene_change_detect, 1, I2, 0, 2, 1),
    R582_GROUP(MSCTRL_DYNAMIC_MAX_M, P, dynamic_max_M, 1, I2, 0, 8, 3),
    R582_GROUP(MSCTRL_DYNAMIC_MIN_M, P, dynamic_min_M, 1, I2, 0, 8, 1),
    R582_GROUP(MSCTRL_GOP_SIZE, P, gop_size, 1, I2, 0, 300, 12),
    R582_GROUP(MSCTRL_RATE_CONTROL_MODE, P, rate_control_mode, 1, I2, 0, 1, 0),
    R582_GROUP(MSCTRL_ETE_DELAY, P, ete_delay, 1, I2, 3500, 5000, 4500),
    R582_GROUP(MSCTRL_AFD_INPUT_MODE, P, afd_input_mode, 1, I2, 0, 4, 0),
    R582_GROUP(MSCTRL_AFD_CODE, P, afd_code, 1, I2, 0, 15, 0),
    R582_GROUP(MSCTRL_A_SAMLE_RATE, P, a_samle_rate, 1, I2, 0, 2, 0),
    R582_GROUP(MSCTRL_A_ENC0_ONOFF, P, a_enc0_onoff, 1, I2, 0, 3, 0),
    R582_GROUP(MSCTRL_A_INPUT0_PID, P, a_input0_pid, 1, I2, 32, 8191, 8189),
    R582_GROUP(MSCTRL_A_INPUT0_CH, P, a_input0_ch, 1, I2, 0, 50, 0),
    R582_GROUP(MSCTRL_A_INPUT0_TYPE, P, a_input0_type, 1, I2, 0, 255, 3),
    R582_GROUP(MSCTRL_A_OUTPUT0_CH, P, a_output0_ch, 1, I2, 0, 50, 0),
    R582_GROUP(MSCTRL_A_OUTPUT0_TYPE, P, a_output0_type, 1, I2, 0, 50, 1),
    R582_GROUP(MSCTRL_A_OUTPUT0_CHAN, P, a_output0_chan, 1, I2, 0, 50, 1),
    R582_GROUP(MSCTRL_A_OUTPUT0_BITRATE, P, a_output0_bitrate, 1, I2, 0, 16, 7),
    R582_GROUP(MSCTRL_A_OUTPUT0_VOLUME, P, a_output0_volume, 1, I4, 0, 41, 0),
    R582_GROUP(MSCTRL_A_OUTPUT0_ALIGNEDPES, P, a_output0_alignedPES, 1, I2, 0, 10, 0),
    R582_GROUP(MSCTRL_A_ENC1_ONOFF, P, a_enc1_onoff, 1, I2, 0, 3, 0),
    R582_GROUP(MSCTRL_A_INPUT1_PID, P, a_input1_pid, 1, I2, 32, 8191, 8188),
    R582_GROUP(MSCTRL_A_INPUT1_CH, P, a_input1_ch, 1, I2, 0, 50, 0),
    R582_GROUP(MSCTRL_A_INPUT1_TYPE, P, a_input1_type, 1, I2, 0, 50, 3),
    R582_GROUP(MSCTRL_A_OUTPUT1_CH, P, a_output1_ch, 1, I2, 0, 50, 0),
    R582_GROUP(MSCTRL_A_OUTPUT1_TYPE, P, a_output1_type, 1, I2, 0, 50, 1),
    R582_GROUP(MSCTRL_A_OUTPUT1_CHAN, P, a_output1_chan, 1, I2, 0, 50, 1),
    R582_GROUP(MSCTRL_A_OUTPUT1_BITRATE, P, a_output1_bitrate, 1, I2, 0, 16, 7),
    R582_GROUP(MSCTRL_A_OUTPUT1_VOLUME, P, a_output1_volume, 1, I4, 0, 41, 0),
    R582_GROUP(MSCTRL_A_OUTPUT1_ALIGNEDPES, P, a_output1_alignedPES, 1, I2, 0, 10, 0),
    MS_RENDITION(0, 1, 14, 8000000, 720, 576, 1, 0, 4, 0, 4, 0),
    MS_RENDITION(1, 1, 17, 4000000, 352, 480, 1, 0, 0, 0, 11, 0),
    // renditions 2 to 5 share ranges and defaults; 9 ids apart
    MS_RENDITION(2, 4, 14, 4000000, 352, 480, 1, 0, 0, 0, 11, 0),
    R582_GROUP(MSCTRL_INPUT_LOSS, P, input_loss, 1, I2, 0, 5, 0),
    R582_GROUP(MSCTRL_UNLOCK_CONTROL, P, unlock_control, 1, I2, 0, 4, 0),
    R582_GROUP(MSCTRL_A_AAC0_MODE, P, a_output0_aac_mode, 1, I2, 0, 1, 0),
    R582_GROUP(MSCTRL_A_AAC1_MODE, P, a_output1_aac_mode, 1, I2, 0, 1, 0),
    R582_GROUP(MSCTRL_VIDEO_PCR_PID_SAME, P, video_pcr_pid_same, 1, I2, 0, 1, 0),
    R582_GROUP(MSCTRL_A_OUTPUT0_DELAY, P, a_output0_delay, 1, I2, -300, 300, 0),
    R582_GROUP(MSCTRL_A_OUTPUT1_DELAY, P, a_output1_delay, 1, I2, -300, 300, 0),
    R582_GROUP(MSCTRL_V_VBR_TARGET_VALUE, P, vbr_target_value, 1, I2, 1, 56, 30),
};
// Evaluated while compiling, with the id count and the size of the parameter struct, so a new
// parameter needs its id, its field and its row changed together.
static_assert(groups_ok<MSCTRL_PARAMS_NUMS>(kGroups, sizeof(P)));
// Rows with a count above 1 stand for several ids: the last rendition block has 9 rows but covers
// 36 parameters.
constexpr auto kTable = make_table<MSCTRL_PARAMS_NUMS>(kGroups);

// The hook receives an untyped pointer, so the cast is valid only while kLog is passed along with
// Multiscreen_obj handles.
void log_post(void* module) {
    auto* m = static_cast<Multiscreen_obj*>(module);
    LOG_ERR("multiscreen ctrl %d, post start sem\n", m->channel);
}

// Options other than on_post keep their value-initialised state.
constexpr r582::core::module_log_opts kLog = [] {
    r582::core::module_log_opts o{};
    o.on_post = log_post;
    return o;
}();

}  // namespace

// The table has internal linkage, so other modules reach it through this pointer, which stays
// valid for the whole run.
const params_def* const Multiscreen_params_def = kTable.tab.data();

// Returns null for null attributes or when no object can be made. The attributes are read only
// during the call, so the caller may keep them on its stack.
Multiscreen_obj* Multiscreen_create(const Multiscreen_attrs* a) {
    if (!a) return nullptr;
    auto* m = new_module<Multiscreen_obj>(kTable);
    if (!m) return nullptr;
    m->index = a->index;
    m->chip_index = a->chip_index;
    m->card_bitrate_type = a->card_bitrate_type;
    // Must precede the input channel, which is derived from this value and not from the port
    // index.
    m->channel = chip_channel(a->index, a->chip_index);
    m->input_channel = input_channel_of(m->channel);
    // Callbacks and pointers are stored as given, null included, and what they point to has to
    // outlive the module.
    m->run = a->run;
    m->start = a->start;
    m->get_format_fr = a->get_format_fr;
    m->get_v_bitrate = a->get_v_bitrate;
    m->change_logo_status = a->change_logo_status;
    m->format = 3;
    m->h_fpga = a->h_fpga;
    m->pid_br_get = a->pid_br_get;
    m->mux_set_flag = a->mux_set_flag;
    return m;
}

// The semaphore goes with the object's head.
void Multiscreen_destroy(Multiscreen_obj* m) { delete m; }

void Multiscreen_set_params(void* h, int id, param_value v) {
    r582::core::set_params<Multiscreen_obj>(h, id, v, kLog);
}
void Multiscreen_get_params(void* h, int id, void* dst) {
    r582::core::get_params<Multiscreen_obj>(h, id, dst, kLog);
}
void Multiscreen_app(void* h) { r582::core::app<Multiscreen_obj>(h, kLog); }

pthread_t tskMultiscreenCtrl_start(void* h, int priority) {
    // The index argument is evaluated before start_module runs, so a null handle has to be caught
    // here; it is passed on with index -1.
    return start_module<Multiscreen_obj>(h, "Multiscreen", priority, kStack1M3, tskMultiscreenCtrl,
                                         h ? static_cast<Multiscreen_obj*>(h)->index : -1);
}
