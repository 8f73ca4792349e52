// Channel transcoding module "D7ctrl%d": one per output port.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_types.h"
#include "app_r582/fpga/fpga_common.h"

enum D7ctrl_param_id : int {
    D7CTRL_CTRL = 0,
    D7CTRL_PRINT = 1,
    D7CTRL_V_INPUT_CH = 2,
    D7CTRL_V_OUTPUT_CH = 3,
    D7CTRL_PIP_CH = 4,
    D7CTRL_PRE_PROCESSOR = 5,
    D7CTRL_IN_V_TYPE = 6,
    D7CTRL_IDR_FRE = 7,
    D7CTRL_AVC_PROFILE = 8,
    D7CTRL_AVC_LEVEL = 9,
    D7CTRL_CABAC = 10,
    D7CTRL_CLOSED_GOP = 11,
    D7CTRL_MPEG2_PROFILE = 12,
    D7CTRL_MPEG2_LEVEL = 13,
    D7CTRL_HORIZONTAL_SCALING = 14,
    D7CTRL_ASPECT_RATIO = 15,
    D7CTRL_STD = 16,
    D7CTRL_V_PID = 17,
    D7CTRL_PCR_PID = 18,
    D7CTRL_ENCODER_TYPE = 19,
    D7CTRL_SCENE_CHANGE_DETECT = 20,
    D7CTRL_MAX_M = 21,
    D7CTRL_MIN_M = 22,
    D7CTRL_GOP_SIZE = 23,
    D7CTRL_CODING_MODE = 24,
    D7CTRL_BITRATE = 25,
    D7CTRL_RATE_CONTROL = 26,
    D7CTRL_A_SAMPLE_RATE = 27,
    D7CTRL_A_ENC0_ONOFF = 28,
    D7CTRL_A_INPUT0_PID = 29,
    D7CTRL_A_INPUT0_CH = 30,
    D7CTRL_A_INPUT0_TYPE = 31,
    D7CTRL_A_OUTPUT0_CH = 32,
    D7CTRL_A_OUTPUT0_TYPE = 33,
    D7CTRL_A_OUTPUT0_CHAN = 34,
    D7CTRL_A_OUTPUT0_BR = 35,
    D7CTRL_A_OUTPUT0_VOLUME = 36,
    D7CTRL_A_OUTPUT0_ALIGNED_PES = 37,
    D7CTRL_A_ENC1_ONOFF = 38,
    D7CTRL_A_INPUT1_PID = 39,
    D7CTRL_A_INPUT1_CH = 40,
    D7CTRL_A_INPUT1_TYPE = 41,
    D7CTRL_A_OUTPUT1_CH = 42,
    D7CTRL_A_OUTPUT1_TYPE = 43,
    D7CTRL_A_OUTPUT1_CHAN = 44,
    D7CTRL_A_OUTPUT1_BR = 45,
    D7CTRL_A_OUTPUT1_VOLUME = 46,
    D7CTRL_A_OUTPUT1_ALIGNED_PES = 47,
    D7CTRL_INPUT_LOSS = 48,
    D7CTRL_INPUT_WIDTH = 49,
    D7CTRL_INPUT_HEIGHT = 50,
    D7CTRL_INPUT_FRAME_RATE = 51,
    D7CTRL_INPUT_VIDEO_FORMAT = 52,
    D7CTRL_V_OUT_MAX_RES = 53,
    D7CTRL_SETTING_ERROR = 54,
    D7CTRL_SKIPPED_BYTES = 55,
    D7CTRL_INPUT_UNDERFLOW_COUNTER = 56,
    D7CTRL_V_AFD_INPUT_MODE = 57,
    D7CTRL_V_AFD_CODE = 58,
    D7CTRL_V_ENC_DELAY = 59,
    D7CTRL_V_ETE_DELAY = 60,
    D7CTRL_ENC_ONOFF = 61,
    D7CTRL_A_OUTPUT0_DELAY = 62,
    D7CTRL_A_OUTPUT1_DELAY = 63,
    D7CTRL_V_OUTPUT_FRAMERATE = 64,
    D7CTRL_V_UNLOCK_CONTROL = 65,
    D7CTRL_V_VBR_TARGET_VALUE = 66,
    D7CTRL_A_AAC0_MODE = 67,
    D7CTRL_A_AAC1_MODE = 68,
    D7CTRL_FPGA_ASPECT = 69,
    D7CTRL_I_O_STATUS = 70,
    D7CTRL_PCR_VIDEO_PID_SAME_ENA = 71,
    D7CTRL_READ_VDC_ADC_CTRL = 72,
    D7CTRL_PARAMS_NUMS = 73,
};

// Alarm bits of D7CTRL_I_O_STATUS.
enum D7ctrl_io_status : int {
    ERR_NO_ERR = 0,
    ERR_V_NO_INPUT_RATE = 1,
    ERR_A_NO_INPUT_RATE = 2,
    ERR_INPUT_FR_CHANGE = 4,
    ERR_V_DECODER_ABNORMAL = 8,
    ERR_A_DECODER_ABNORMAL = 16,
    ERR_V_NO_OUTPUT_RATE = 32,
    ERR_A_NO_OUTPUT_RATE = 64,
};

struct D7ctrl_params {
    std::int32_t ctl;
    std::int32_t print_level;
    std::int32_t v_input_ch;
    std::int32_t v_output_ch;
    std::int32_t pip_channel;
    std::int32_t pre_processor;
    std::int32_t input_v_type;
    std::int32_t idr_frequency;
    std::int32_t avc_profile;
    std::int32_t avc_level;
    std::int32_t cabac;
    std::int32_t closed_gop;
    std::int32_t mpeg2_profile;
    std::int32_t mpeg2_level;
    std::int32_t horizontal_scaling;
    std::int32_t aspect_ratio;
    std::int32_t std;
    std::int32_t v_pid;
    std::int32_t pcr_pid;
    std::int32_t encoder_type;
    std::int32_t scene_change_detect;
    std::int32_t dynamic_max_M;
    std::int32_t dynamic_min_M;
    std::int32_t gop_size;
    std::int32_t coding_mode;
    std::int32_t bitrate;
    std::int32_t rate_control_mode;
    std::int32_t a_samle_rate;
    std::int32_t a_enc0_onoff;
    std::int32_t a_input0_pid;
    std::int32_t a_input0_ch;
    std::int32_t a_input0_type;
    std::int32_t a_output0_ch;
    std::int32_t a_output0_type;
    std::int32_t a_output0_chan;
    std::int32_t a_output0_bitrate;
    std::int32_t a_output0_volume;
    std::int32_t a_output0_alignedPES;
    std::int32_t a_enc1_onoff;
    std::int32_t a_input1_pid;
    std::int32_t a_input1_ch;
    std::int32_t a_input1_type;
    std::int32_t a_output1_ch;
    std::int32_t a_output1_type;
    std::int32_t a_output1_chan;
    std::int32_t a_output1_bitrate;
    std::int32_t a_output1_volume;
    std::int32_t a_output1_alignedPES;
    std::int32_t input_loss;
    std::int32_t dec_width;
    std::int32_t dec_height;
    std::int32_t dec_framerate;
    std::int32_t dec_video_format;
    std::int32_t max_res;
    std::int32_t settting_err;
    std::int32_t skipped_bytes;
    std::int32_t input_underflow_counter;
    std::int32_t afd_input_mode;
    std::int32_t afd_code;
    std::int32_t enc_delay;
    std::int32_t ete_delay;
    std::int32_t enc_onoff;
    std::int32_t a_output0_delay;
    std::int32_t a_output1_delay;
    std::int32_t user_set_framerate;
    std::int32_t unlock_control;
    std::int32_t vbr_target_value;
    std::int32_t a_output0_aac_mode;
    std::int32_t a_output1_aac_mode;
    std::int32_t vidFpgaSetAspectRatio;
    std::int32_t d7_i_o_status;
    std::int32_t set_pcr_video_pid_same_ena;
    std::int32_t read_adc_vdc_ctl;
};

struct D7ctrl_attrs {
    fpga_handle h_fpga;
    int index;  // output port
    int chip_index;
    int card_bitrate_type;
    std::mutex* mux_set_flag;
    d7_run_fn run;
    d7_start_fn start;
    d7_format_fn get_format_fr;
    br_info* pid_br_get;
    d7_v_bitrate_fn get_v_bitrate;
    d7_port_fn change_logo_status;
    d7_aspect_fn fpga_aspect_ratio_adjust;
};

struct D7ctrl_obj {
    module_head head;
    int channel;
    int index;
    int chip_index;
    int input_channel;
    int card_bitrate_type;
    d7_run_fn run;
    d7_start_fn start;
    d7_format_fn get_format_fr;
    br_info* pid_br_get;
    d7_v_bitrate_fn get_v_bitrate;
    d7_port_fn change_logo_status;
    d7_aspect_fn fpga_aspect_ratio_adjust;
    int format;
    fpga_handle h_fpga;
    int u32MCTF;
    int u32SkinToneDetection;
    int u32AdaptiveQuantization;
    int u32PreDeblock;
    std::mutex* mux_set_flag;
    D7ctrl_params params;
    const params_def* tab;
    int params_nums;
};

extern const params_def* const D7ctrl0_params_def;

// Channel states held in D7CTRL_INPUT_LOSS.
enum D7ctrl_state : int {
    D7CTRL_STATE_RUNNING = 0,
    D7CTRL_STATE_LEAVING = 1,
    D7CTRL_STATE_APPLYING = 2,
    D7CTRL_STATE_CONFIGURING = 3,
    D7CTRL_STATE_IDLE = 4,
};

// Supervision counters of one running channel; all 0 when supervision
// starts.
struct D7ctrl_watch {
    int format_changes = 0;
    int vi_good = 0, vi_loss = 0;  // video into the chip
    int vo_good = 0, vo_loss = 0;  // video out of it
    int ai_loss[2] = {}, ao_good[2] = {}, ao_loss[2] = {};
    std::uint32_t vi = 0, vo = 0;
    std::uint32_t ai[2] = {}, last_ao[2] = {};
    int decoder_cycle = 0;  // cycles since the last decoder check
    int vdec_still = 0;
    std::uint32_t vdec_frames = 0;
    int adec_still[2] = {};
    std::uint32_t adec_frames[2] = {};
    int hold = 0;  // cycles the alarm bits have been held
};

// What the preparation step found.
enum D7ctrl_ready : int {
    D7CTRL_READY = 0,
    D7CTRL_WAIT_INPUT = 1,  // encoder off, no input video or an earlier setting error
    D7CTRL_WAIT_START = 2,  // the chip module has not started this channel
};

D7ctrl_obj* D7ctrl_create(const D7ctrl_attrs* attrs);
// Destroys the start semaphore and frees the object. Only for a module whose
// thread never started or has ended: nothing may reach the object afterwards.
void D7ctrl_destroy(D7ctrl_obj* m);
void D7ctrl_set_params(void* handle, int id, param_value value);
void D7ctrl_get_params(void* handle, int id, void* dst);
void D7ctrl_app(void* handle);
pthread_t tskD7ProCtrl_start(void* handle, int priority);
void* tskD7ProCtrl(void* handle);

// The thread's steps (tskD7ProCtrl is a loop over them; tests call them).
// Input video, encoder switch, earlier errors and the chip's start mask.
D7ctrl_ready D7ctrl_prepare(D7ctrl_obj* m);
// The encoder pre-processing values from pre_processor, then the whole
// channel configuration under the chip configuration lock.
void D7ctrl_configure(D7ctrl_obj* m);
// The real-time values re-applied to the running channel.
void D7ctrl_real_time(D7ctrl_obj* m);
// One supervision cycle; a restart sets the allocation and real-time resets.
void D7ctrl_supervise(D7ctrl_obj* m, D7ctrl_watch& w);
// Stop and delete of the chip channel.
void D7ctrl_stop(D7ctrl_obj* m);
// One start of the module: preparation, configuration, real-time loop and
// stop until a start-stop change.
void D7ctrl_run_once(D7ctrl_obj* m);
