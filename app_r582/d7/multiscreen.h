// Multi-screen module "Multiscreen%d": one per four-channel chip group,
// on ports 0, 4, 8, 12, 16 and 20.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_types.h"
#include "app_r582/fpga/fpga_common.h"

inline constexpr int kRenditions = 6;
inline constexpr int kRenditionParams = 9;

enum Multiscreen_param_id : int {
    MSCTRL_CTRL = 0,
    MSCTRL_PRINT_LEVEL = 1,
    MSCTRL_MULTI_SCREEN_MODE = 2,
    MSCTRL_SETTTING_ERR = 3,
    MSCTRL_VIDEO_ONOFF = 4,
    MSCTRL_PRE_PROCESSOR = 5,
    MSCTRL_INPUT_V_TYPE = 6,
    MSCTRL_HORIZONTAL_SCALING = 7,
    MSCTRL_IDR_FREQUENCY = 8,
    MSCTRL_AVC_PROFILE = 9,
    MSCTRL_AVC_LEVEL = 10,
    MSCTRL_CLOSED_GOP = 11,
    MSCTRL_MPEG2_PROFILE = 12,
    MSCTRL_MPEG2_LEVEL = 13,
    MSCTRL_ASPECT_RATIO = 14,
    MSCTRL_STD = 15,
    MSCTRL_V_PID = 16,
    MSCTRL_PCR_PID = 17,
    MSCTRL_ENCODER_TYPE = 18,
    MSCTRL_SCENE_CHANGE_DETECT = 19,
    MSCTRL_DYNAMIC_MAX_M = 20,
    MSCTRL_DYNAMIC_MIN_M = 21,
    MSCTRL_GOP_SIZE = 22,
    MSCTRL_RATE_CONTROL_MODE = 23,
    MSCTRL_ETE_DELAY = 24,
    MSCTRL_AFD_INPUT_MODE = 25,
    MSCTRL_AFD_CODE = 26,
    MSCTRL_A_SAMLE_RATE = 27,
    MSCTRL_A_ENC0_ONOFF = 28,
    MSCTRL_A_INPUT0_PID = 29,
    MSCTRL_A_INPUT0_CH = 30,
    MSCTRL_A_INPUT0_TYPE = 31,
    MSCTRL_A_OUTPUT0_CH = 32,
    MSCTRL_A_OUTPUT0_TYPE = 33,
    MSCTRL_A_OUTPUT0_CHAN = 34,
    MSCTRL_A_OUTPUT0_BITRATE = 35,
    MSCTRL_A_OUTPUT0_VOLUME = 36,
    MSCTRL_A_OUTPUT0_ALIGNEDPES = 37,
    MSCTRL_A_ENC1_ONOFF = 38,
    MSCTRL_A_INPUT1_PID = 39,
    MSCTRL_A_INPUT1_CH = 40,
    MSCTRL_A_INPUT1_TYPE = 41,
    MSCTRL_A_OUTPUT1_CH = 42,
    MSCTRL_A_OUTPUT1_TYPE = 43,
    MSCTRL_A_OUTPUT1_CHAN = 44,
    MSCTRL_A_OUTPUT1_BITRATE = 45,
    MSCTRL_A_OUTPUT1_VOLUME = 46,
    MSCTRL_A_OUTPUT1_ALIGNEDPES = 47,
    // rendition k: MSCTRL_V0_x + 9k
    MSCTRL_V0_BITRATE = 48,
    MSCTRL_V0_RES_W, MSCTRL_V0_RES_H, MSCTRL_V0_CODING_MODE, MSCTRL_V0_CABAC, MSCTRL_V0_PROFILE,
    MSCTRL_V0_LEVEL, MSCTRL_V0_RES, MSCTRL_V0_GOPSTR,
    MSCTRL_V1_BITRATE = 57,
    MSCTRL_V1_RES_W, MSCTRL_V1_RES_H, MSCTRL_V1_CODING_MODE, MSCTRL_V1_CABAC, MSCTRL_V1_PROFILE,
    MSCTRL_V1_LEVEL, MSCTRL_V1_RES, MSCTRL_V1_GOPSTR,
    MSCTRL_V2_BITRATE = 66,
    MSCTRL_V2_RES_W, MSCTRL_V2_RES_H, MSCTRL_V2_CODING_MODE, MSCTRL_V2_CABAC, MSCTRL_V2_PROFILE,
    MSCTRL_V2_LEVEL, MSCTRL_V2_RES, MSCTRL_V2_GOPSTR,
    MSCTRL_V3_BITRATE = 75,
    MSCTRL_V3_RES_W, MSCTRL_V3_RES_H, MSCTRL_V3_CODING_MODE, MSCTRL_V3_CABAC, MSCTRL_V3_PROFILE,
    MSCTRL_V3_LEVEL, MSCTRL_V3_RES, MSCTRL_V3_GOPSTR,
    MSCTRL_V4_BITRATE = 84,
    MSCTRL_V4_RES_W, MSCTRL_V4_RES_H, MSCTRL_V4_CODING_MODE, MSCTRL_V4_CABAC, MSCTRL_V4_PROFILE,
    MSCTRL_V4_LEVEL, MSCTRL_V4_RES, MSCTRL_V4_GOPSTR,
    MSCTRL_V5_BITRATE = 93,
    MSCTRL_V5_RES_W, MSCTRL_V5_RES_H, MSCTRL_V5_CODING_MODE, MSCTRL_V5_CABAC, MSCTRL_V5_PROFILE,
    MSCTRL_V5_LEVEL, MSCTRL_V5_RES, MSCTRL_V5_GOPSTR,
    MSCTRL_INPUT_LOSS = 102,
    MSCTRL_UNLOCK_CONTROL = 103,
    MSCTRL_A_AAC0_MODE = 104,
    MSCTRL_A_AAC1_MODE = 105,
    MSCTRL_VIDEO_PCR_PID_SAME = 106,
    MSCTRL_A_OUTPUT0_DELAY = 107,
    MSCTRL_A_OUTPUT1_DELAY = 108,
    MSCTRL_V_VBR_TARGET_VALUE = 109,
    MSCTRL_PARAMS_NUMS = 110,
};

struct ms_rendition_params {
    std::int32_t bitrate;
    std::int32_t res_w;
    std::int32_t res_h;
    std::int32_t coding_mode;
    std::int32_t cabac;
    std::int32_t profile;
    std::int32_t level;
    std::int32_t res;
    std::int32_t gop_str;
};

struct Multiscreen_params {
    std::int32_t ctl;
    std::int32_t print_level;
    std::int32_t multi_screen_mode;
    std::int32_t settting_err;
    std::int32_t video_onoff;
    std::int32_t pre_processor;
    std::int32_t input_v_type;
    std::int32_t horizontal_scaling;
    std::int32_t idr_frequency;
    std::int32_t avc_profile;
    std::int32_t avc_level;
    std::int32_t closed_gop;
    std::int32_t mpeg2_profile;
    std::int32_t mpeg2_level;
    std::int32_t aspect_ratio;
    std::int32_t std;
    std::int32_t v_pid;
    std::int32_t pcr_pid;
    std::int32_t encoder_type;
    std::int32_t scene_change_detect;
    std::int32_t dynamic_max_M;
    std::int32_t dynamic_min_M;
    std::int32_t gop_size;
    std::int32_t rate_control_mode;
    std::int32_t ete_delay;
    std::int32_t afd_input_mode;
    std::int32_t afd_code;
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
    ms_rendition_params v[kRenditions];
    std::int32_t input_loss;
    std::int32_t unlock_control;
    std::int32_t a_output0_aac_mode;
    std::int32_t a_output1_aac_mode;
    std::int32_t video_pcr_pid_same;
    std::int32_t a_output0_delay;
    std::int32_t a_output1_delay;
    std::int32_t vbr_target_value;
};

struct Multiscreen_attrs {
    fpga_handle h_fpga;
    int index;  // port
    br_info* pid_br_get;
    int chip_index;
    int card_bitrate_type;
    std::mutex* mux_set_flag;
    d7_run_fn run;
    d7_start_fn start;
    d7_format_fn get_format_fr;
    d7_v_bitrate_fn get_v_bitrate;
    d7_port_fn change_logo_status;
};

// Working values of one rendition's scaler and encoder.
struct ms_vpp_variable_params {
    int follow_input;
    int video_foramat;
    int frame_rate;
    int width;
    int height;
    int horizontal_scaling;
    int bypass;
};
struct ms_ven_variable_params {
    int video_pid;
    int pcr_pid;
    int pmt_pid;
    int bitrate;
    int cabac;
    int profile;
    int level;
    int gopStr;
    int codingMode;
};

struct Multiscreen_obj {
    module_head head;
    int channel;
    int chip_index;
    int card_bitrate_type;
    int index;
    int input_channel;
    d7_run_fn run;
    d7_start_fn start;
    d7_format_fn get_format_fr;
    d7_v_bitrate_fn get_v_bitrate;
    d7_port_fn change_logo_status;
    int format;
    fpga_handle h_fpga;
    br_info* pid_br_get;
    int u32MCTF;
    int u32SkinToneDetection;
    int u32AdaptiveQuantization;
    int u32PreDeblock;
    std::mutex* mux_set_flag;
    Multiscreen_params params;
    ms_vpp_variable_params vpp[kRenditions];
    ms_ven_variable_params ven[kRenditions];
    const params_def* tab;
    int params_nums;
};

extern const params_def* const Multiscreen_params_def;

// Mode of each chip's group A and B, written by each group's own module.
extern std::atomic<int> r582_multi_screen_mode[3][2];

Multiscreen_obj* Multiscreen_create(const Multiscreen_attrs* attrs);
// Destroys the start semaphore and frees the object. Only for a module whose
// thread never started or has ended: nothing may reach the object afterwards.
void Multiscreen_destroy(Multiscreen_obj* m);
void Multiscreen_set_params(void* handle, int id, param_value value);
void Multiscreen_get_params(void* handle, int id, void* dst);
void Multiscreen_app(void* handle);
pthread_t tskMultiscreenCtrl_start(void* handle, int priority);
void* tskMultiscreenCtrl(void* handle);

// Module states (MSCTRL_INPUT_LOSS).
enum : int {
    MS_STATE_RUNNING = 0,
    MS_STATE_LEAVING = 1,     // leaving supervision
    MS_STATE_CONFIGURED = 2,  // configured, or stopping
    MS_STATE_STARTING = 3,    // starting or configuring
    MS_STATE_IDLE = 4,        // waiting for a start
};

// Where a rendition is scaled and encoded: a video pre-processor or a
// picture scaler instance, and the chip output channel.
struct ms_rendition {
    bool vsc;
    int scaler;
    int och;
};
// Renditions of a mode (1-6): 2 in modes 1 and 2, else the mode.
int multiscreen_rendition_count(int mode);
// Rendition k of a mode, for the group whose first chip channel is ch.
ms_rendition multiscreen_rendition(int mode, int k, int ch);
// Size of a rendition's size code; code 0 takes the explicit size.
void multiscreen_vpp_parse_w_h(int code, int res_w, int res_h, int* width, int* height);
// Frame-rate code of a rendition from the input frame-rate code.
int multiscreen_rendition_framerate(int mode, int res_code, int height, int input_fr);
// Chip video PID of rendition k (the routing's numbering).
std::uint32_t multiscreen_video_pid(int port, int k);

// The configuration sequence under the chip configuration lock; command
// results are ORed into SETTTING_ERR. Returns 0.
int Multiscreen_param_set(Multiscreen_obj* m);
// The stop sequence of the configured set, under the lock.
void multiscreen_stop(Multiscreen_obj* m);
// The rate watch of the supervision: counters of passes without rate.
struct ms_watch {
    int video_in = 0;
    int video_out = 0;
    int audio_out[2] = {};
};
// One supervision pass; true when the group is to be configured again.
bool multiscreen_watch_pass(Multiscreen_obj* m, ms_watch* w);
