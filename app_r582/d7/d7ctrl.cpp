/*
 * Describes the settings and readings of one encoding channel and creates, reaches and starts its
 * module. The rows of kGroups are expanded at compile time into kTable, from which D7ctrl_create
 * builds the object. Access then runs by parameter id through untyped handles, and D7ctrl_start-up
 * is a separate step, tskD7ProCtrl_start, that needs the created object. The chip callbacks use
 * the same ids to switch a channel through D7CTRL_CTRL and to read D7CTRL_INPUT_LOSS and
 * D7CTRL_SETTING_ERROR, so a changed row is felt there too.
 */
#include "app_r582/d7/d7ctrl.h"

#include "app_r582/core/module_shell.h"

namespace {

using namespace r582::shell;
using P = D7ctrl_params;
// The full 32-bit range, for readings without natural bounds. D7CTRL_SETTING_ERROR needs it
// because chip_command ORs command results into that word, and a negative result sets its top bit.
constexpr int kAny = INT32_MIN, kAnyMax = INT32_MAX;

// The last three numbers of a row are minimum, maximum and start value: the bitrate runs from
// 300000 to 30000000 and starts at 2000000. Equal limits pin a setting, as with the MPEG-2 profile
// at 3. The start PIDs are chosen together: video and PCR share 8190, while the two audio outputs'
// input PIDs start at 8189 and 8188, so audio does not collide with video. A new start value
// should keep them distinct. The dynamic M limits start at 4 and 1, the maximum above the minimum.
constexpr param_group kGroups[] = {
    R582_GROUP(D7CTRL_CTRL, P, ctl, 1, I1, 0, 1, 0),
    // min above max: values below 4 store 4, all others 1
    R582_GROUP(D7CTRL_PRINT, P, print_level, 1, I2, 4, 1, 0),
    R582_GROUP(D7CTRL_V_INPUT_CH, P, v_input_ch, 1, I2, 0, 16, 0),
    R582_GROUP(D7CTRL_V_OUTPUT_CH, P, v_output_ch, 1, I2, 0, 16, 0),
    R582_GROUP(D7CTRL_PIP_CH, P, pip_channel, 1, I2, 0, 16, 0),
    R582_GROUP(D7CTRL_PRE_PROCESSOR, P, pre_processor, 1, I2, 0, 1, 0),
    R582_GROUP(D7CTRL_IN_V_TYPE, P, input_v_type, 1, I2, 0, 255, 2),
    R582_GROUP(D7CTRL_IDR_FRE, P, idr_frequency, 1, I4, 0, 255, 1),
    R582_GROUP(D7CTRL_AVC_PROFILE, P, avc_profile, 1, I2, 0, 4, 3),
    R582_GROUP(D7CTRL_AVC_LEVEL, P, avc_level, 1, I2, 0, 42, 0),
    R582_GROUP(D7CTRL_CABAC, P, cabac, 1, I2, 0, 1, 0),
    R582_GROUP(D7CTRL_CLOSED_GOP, P, closed_gop, 1, I4, 0, 1, 0),
    R582_GROUP(D7CTRL_MPEG2_PROFILE, P, mpeg2_profile, 1, I2, 3, 3, 3),
    R582_GROUP(D7CTRL_MPEG2_LEVEL, P, mpeg2_level, 1, I2, 0, 8, 0),
    R582_GROUP(D7CTRL_HORIZONTAL_SCALING, P, horizontal_scaling, 1, I2, 0, 50, 0),
    R582_GROUP(D7CTRL_ASPECT_RATIO, P, aspect_ratio, 1, I2, 0, 3, 0),
    R582_GROUP(D7CTRL_STD, P, std, 1, I2, 0, 21, 0),
    R582_GROUP(D7CTRL_V_PID, P, v_pid, 1, I2, 32, 8190, 8190),
    R582_GROUP(D7CTRL_PCR_PID, P, pcr_pid, 1, I2, 32, 8190, 8190),
    R582_GROUP(D7CTRL_ENCODER_TYPE, P, encoder_type, 1, I2, 0, 1, 0),
    R582_GROUP(D7CTRL_SCENE_CHANGE_DETECT, P, scene_change_detect, 1, I2, 0, 2, 1),
    R582_GROUP(D7CTRL_MAX_M, P, dynamic_max_M, 1, I2, 1, 8, 4),
    R582_GROUP(D7CTRL_MIN_M, P, dynamic_min_M, 1, I2, 1, 8, 1),
    R582_GROUP(D7CTRL_GOP_SIZE, P, gop_size, 1, I4, 0, 300, 12),
    R582_GROUP(D7CTRL_CODING_MODE, P, coding_mode, 1, I2, 1, 4, 3),
    R582_GROUP(D7CTRL_BITRATE, P, bitrate, 1, I4, 300000, 30000000, 2000000),
    R582_GROUP(D7CTRL_RATE_CONTROL, P, rate_control_mode, 1, I2, 0, 4, 0),
    R582_GROUP(D7CTRL_A_SAMPLE_RATE, P, a_samle_rate, 1, I2, 0, 2, 0),
    R582_GROUP(D7CTRL_A_ENC0_ONOFF, P, a_enc0_onoff, 1, I2, 0, 3, 0),
    R582_GROUP(D7CTRL_A_INPUT0_PID, P, a_input0_pid, 1, I2, 32, 8191, 8189),
    R582_GROUP(D7CTRL_A_INPUT0_CH, P, a_input0_ch, 1, I2, 0, 50, 0),
    R582_GROUP(D7CTRL_A_INPUT0_TYPE, P, a_input0_type, 1, I2, 0, 255, 3),
    R582_GROUP(D7CTRL_A_OUTPUT0_CH, P, a_output0_ch, 1, I2, 0, 50, 0),
    R582_GROUP(D7CTRL_A_OUTPUT0_TYPE, P, a_output0_type, 1, I2, 0, 50, 3),
    R582_GROUP(D7CTRL_A_OUTPUT0_CHAN, P, a_output0_chan, 1, I2, 0, 50, 1),
    R582_GROUP(D7CTRL_A_OUTPUT0_BR, P, a_output0_bitrate, 1, I2, 0, 16, 7),
    R582_GROUP(D7CTRL_A_OUTPUT0_VOLUME, P, a_output0_volume, 1, I4, 0, 41, 0),
    R582_GROUP(D7CTRL_A_OUTPUT0_ALIGNED_PES, P, a_output0_alignedPES, 1, I2, 0, 10, 0),
    R582_GROUP(D7CTRL_A_ENC1_ONOFF, P, a_enc1_onoff, 1, I2, 0, 3, 0),
    R582_GROUP(D7CTRL_A_INPUT1_PID, P, a_input1_pid, 1, I2, 32, 8191, 8188),
    R582_GROUP(D7CTRL_A_INPUT1_CH, P, a_input1_ch, 1, I2, 0, 50, 0),
    R582_GROUP(D7CTRL_A_INPUT1_TYPE, P, a_input1_type, 1, I2, 0, 50, 3),
    R582_GROUP(D7CTRL_A_OUTPUT1_CH, P, a_output1_ch, 1, I2, 0, 50, 0),
    R582_GROUP(D7CTRL_A_OUTPUT1_TYPE, P, a_output1_type, 1, I2, 0, 50, 3),
    R582_GROUP(D7CTRL_A_OUTPUT1_CHAN, P, a_output1_chan, 1, I2, 0, 50, 1),
    R582_GROUP(D7CTRL_A_OUTPUT1_BR, P, a_output1_bitrate, 1, I2, 0, 16, 7),
    R582_GROUP(D7CTRL_A_OUTPUT1_VOLUME, P, a_output1_volume, 1, I4, 0, 41, 0),
    R582_GROUP(D7CTRL_A_OUTPUT1_ALIGNED_PES, P, a_output1_alignedPES, 1, I2, 0, 10, 0),
    R582_GROUP(D7CTRL_INPUT_LOSS, P, input_loss, 1, RO, 0, 5, 0),
    R582_GROUP(D7CTRL_INPUT_WIDTH, P, dec_width, 1, RO, 0, 2000, 0),
    R582_GROUP(D7CTRL_INPUT_HEIGHT, P, dec_height, 1, RO, 0, 2000, 0),
    R582_GROUP(D7CTRL_INPUT_FRAME_RATE, P, dec_framerate, 1, RO, 0, 13, 3),
    R582_GROUP(D7CTRL_INPUT_VIDEO_FORMAT, P, dec_video_format, 1, RO, 0, 1, 0),
    R582_GROUP(D7CTRL_V_OUT_MAX_RES, P, max_res, 1, RO, kAny, kAnyMax, 0),
    R582_GROUP(D7CTRL_SETTING_ERROR, P, settting_err, 1, RO, kAny, kAnyMax, 0),
    R582_GROUP(D7CTRL_SKIPPED_BYTES, P, skipped_bytes, 1, RO, kAny, kAnyMax, 0),
    R582_GROUP(D7CTRL_INPUT_UNDERFLOW_COUNTER, P, input_underflow_counter, 1, RO, kAny, kAnyMax, 0),
    R582_GROUP(D7CTRL_V_AFD_INPUT_MODE, P, afd_input_mode, 1, I2, 0, 4, 0),
    // starts outside its range until the chassis sets it
    R582_GROUP(D7CTRL_V_AFD_CODE, P, afd_code, 1, I2, 0, 15, 16),
    R582_GROUP(D7CTRL_V_ENC_DELAY, P, enc_delay, 1, I2, 0, 5000, 0),
    R582_GROUP(D7CTRL_V_ETE_DELAY, P, ete_delay, 1, I2, 3500, 5000, 4500),
    R582_GROUP(D7CTRL_ENC_ONOFF, P, enc_onoff, 1, I2, 0, 1, 0),
    R582_GROUP(D7CTRL_A_OUTPUT0_DELAY, P, a_output0_delay, 1, I4, -300, 300, 0),
    R582_GROUP(D7CTRL_A_OUTPUT1_DELAY, P, a_output1_delay, 1, I4, -300, 300, 0),
    R582_GROUP(D7CTRL_V_OUTPUT_FRAMERATE, P, user_set_framerate, 1, I2, 0, 18, 3),
    R582_GROUP(D7CTRL_V_UNLOCK_CONTROL, P, unlock_control, 1, I2, 0, 4, 0),
    R582_GROUP(D7CTRL_V_VBR_TARGET_VALUE, P, vbr_target_value, 1, I2, 1, 56, 30),
    R582_GROUP(D7CTRL_A_AAC0_MODE, P, a_output0_aac_mode, 1, I2, 0, 1, 0),
    R582_GROUP(D7CTRL_A_AAC1_MODE, P, a_output1_aac_mode, 1, I2, 0, 1, 0),
    R582_GROUP(D7CTRL_FPGA_ASPECT, P, vidFpgaSetAspectRatio, 1, I4, 0, 3, 3),
    R582_GROUP(D7CTRL_I_O_STATUS, P, d7_i_o_status, 1, RO, 0, 255, 0),
    R582_GROUP(D7CTRL_PCR_VIDEO_PID_SAME_ENA, P, set_pcr_video_pid_same_ena, 1, I2, 0, 1, 0),
    R582_GROUP(D7CTRL_READ_VDC_ADC_CTRL, P, read_adc_vdc_ctl, 1, I4, 0, 1, 0),
};
// The check gets the parameter count and the size of the parameter struct at compile time, so a
// table it rejects stops the build instead of failing on the card.
static_assert(groups_ok<D7CTRL_PARAMS_NUMS>(kGroups, sizeof(P)));
constexpr auto kTable = make_table<D7CTRL_PARAMS_NUMS>(kGroups);

}  // namespace

// kTable is private to this file; this pointer exposes its entries. The table has static storage,
// so the pointer stays valid for the whole run and nobody frees it.
const params_def* const D7ctrl0_params_def = kTable.tab.data();

// Returns null for null attributes or when no object could be made. Otherwise the caller owns the
// module and hands it to D7ctrl_destroy. The attributes are copied member by member, so the struct
// itself may be temporary, but what its pointers refer to must outlive the module. No thread is
// started here.
D7ctrl_obj* D7ctrl_create(const D7ctrl_attrs* a) {
    if (!a) return nullptr;
    auto* m = new_module<D7ctrl_obj>(kTable);
    if (!m) return nullptr;
    m->index = a->index;
    m->card_bitrate_type = a->card_bitrate_type;
    // chip and aspect-ratio hook belong to the per-PID rate variant only
    if (a->card_bitrate_type == 1) {
        // With another bitrate type both members keep the values new_module left, and an index
        // given in the attributes is ignored.
        m->chip_index = a->chip_index;
        m->fpga_aspect_ratio_adjust = a->fpga_aspect_ratio_adjust;
    }
    // Has to follow the block above, since it reads the chip index from the module and not from
    // the attributes. The input channel is in turn derived from this result, so the three steps
    // cannot be swapped.
    m->channel = chip_channel(a->index, m->chip_index);
    m->input_channel = input_channel_of(m->channel);
    // The hooks are stored without a check, so a null one in the attributes stays null in the
    // module.
    m->run = a->run;
    m->start = a->start;
    m->get_format_fr = a->get_format_fr;
    m->pid_br_get = a->pid_br_get;
    m->get_v_bitrate = a->get_v_bitrate;
    m->change_logo_status = a->change_logo_status;
    m->format = 3;
    m->h_fpga = a->h_fpga;
    m->mux_set_flag = a->mux_set_flag;
    return m;
}

// The semaphore goes with the object's head.
void D7ctrl_destroy(D7ctrl_obj* m) { delete m; }

// The handle arrives as void* and the template argument alone fixes its type, so it must come from
// D7ctrl_create; another module's handle would be misread without a compile error.
void D7ctrl_set_params(void* h, int id, param_value v) { r582::core::set_params<D7ctrl_obj>(h, id, v); }
void D7ctrl_get_params(void* h, int id, void* dst) { r582::core::get_params<D7ctrl_obj>(h, id, dst); }
// Applying is a step of its own, which fits the set-then-apply order of set_and_apply: several
// values can be set before one apply.
void D7ctrl_app(void* h) { r582::core::app<D7ctrl_obj>(h); }

// The index is read while the arguments are built, before start_module can look at the handle, so
// null is caught here and passed on as index -1.
pthread_t tskD7ProCtrl_start(void* h, int priority) {
    return start_module<D7ctrl_obj>(h, "D7ctrl", priority, kStack1M3, tskD7ProCtrl,
                                    h ? static_cast<D7ctrl_obj*>(h)->index : -1);
}
