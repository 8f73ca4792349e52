// Logo and crawl overlay module "Logoctrl%d": one per output port.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_types.h"
#include "app_r582/fpga/fpga_common.h"

inline constexpr int kLogoSlots = 6;
inline constexpr int kLogoMaxFrames = 250;  // what NFRAMES holds

enum logoctrl_param_id : int {
    LOGOCTRL_CTRL = 0,
    LOGOCTRL_PRINT = 1,
    LOGOCTRL_SET_ERROR = 2,
    LOGOCTRL_OPACITY0 = 3,
    LOGOCTRL_OPACITY1, LOGOCTRL_OPACITY2, LOGOCTRL_OPACITY3, LOGOCTRL_OPACITY4, LOGOCTRL_OPACITY5,
    LOGOCTRL_FADE_FRAMES0 = 9,
    LOGOCTRL_FADE_FRAMES1, LOGOCTRL_FADE_FRAMES2, LOGOCTRL_FADE_FRAMES3, LOGOCTRL_FADE_FRAMES4,
    LOGOCTRL_FADE_FRAMES5,
    LOGOCTRL_LOGO_INFO0 = 15,
    LOGOCTRL_LOGO_INFO1, LOGOCTRL_LOGO_INFO2, LOGOCTRL_LOGO_INFO3, LOGOCTRL_LOGO_INFO4,
    LOGOCTRL_LOGO_INFO5,
    LOGOCTRL_DST_X0 = 21,
    LOGOCTRL_DST_X1, LOGOCTRL_DST_X2, LOGOCTRL_DST_X3, LOGOCTRL_DST_X4, LOGOCTRL_DST_X5,
    LOGOCTRL_DST_Y0 = 27,
    LOGOCTRL_DST_Y1, LOGOCTRL_DST_Y2, LOGOCTRL_DST_Y3, LOGOCTRL_DST_Y4, LOGOCTRL_DST_Y5,
    LOGOCTRL_SHOW_ENABLE0 = 33,
    LOGOCTRL_SHOW_ENABLE1, LOGOCTRL_SHOW_ENABLE2, LOGOCTRL_SHOW_ENABLE3, LOGOCTRL_SHOW_ENABLE4,
    LOGOCTRL_SHOW_ENABLE5,
    LOGOCTRL_PLAY_MODE0 = 39,
    LOGOCTRL_LOOP_COUNT0 = 40,
    LOGOCTRL_LOOP_COUNT1, LOGOCTRL_LOOP_COUNT2, LOGOCTRL_LOOP_COUNT3, LOGOCTRL_LOOP_COUNT4,
    LOGOCTRL_LOOP_COUNT5,
    LOGOCTRL_SPEED0 = 46,
    LOGOCTRL_LOGO_TYPE0 = 47,
    LOGOCTRL_LOGO_TYPE1, LOGOCTRL_LOGO_TYPE2, LOGOCTRL_LOGO_TYPE3, LOGOCTRL_LOGO_TYPE4,
    LOGOCTRL_LOGO_TYPE5,
    LOGOCTRL_NFRAMES0 = 53,
    LOGOCTRL_NFRAMES1, LOGOCTRL_NFRAMES2, LOGOCTRL_NFRAMES3, LOGOCTRL_NFRAMES4, LOGOCTRL_NFRAMES5,
    LOGOCTRL_DST_W0 = 59,
    LOGOCTRL_STATUS = 60,
    LOGOCTRL_SYSCONFIG = 61,
    LOGOCTRL_D7_PARA_SET = 62,
    LOGOCTRL_PARAMS_NUMS = 63,
};

struct logoctrl_params {
    std::int32_t ctl;
    std::int32_t print_level;
    std::int32_t settting_err;
    std::int32_t u32Opacity[kLogoSlots];
    std::int32_t u32FadeFrames[kLogoSlots];
    std::int32_t logo_info[kLogoSlots];
    std::int32_t u32DstX[kLogoSlots];
    std::int32_t u32DstY[kLogoSlots];
    std::int32_t ShowEnable[kLogoSlots];
    std::int32_t u32PlayMode;
    std::int32_t u32LoopCount[kLogoSlots];
    std::int32_t u32Speed;
    std::int32_t u32LogoType[kLogoSlots];
    std::int32_t u32NFrames[kLogoSlots];
    std::int32_t u32DtW;
    std::int32_t status;
    std::int32_t systemconfig;
    std::int32_t d7_param_set;
};

struct logoctrl_attrs {
    fpga_handle h_fpga;
    int index;  // output port
    int chip_index;
    int card_bitrate_type;
    d7_port_fn get_main_channel_status;
    br_info* pid_br_get;
    d7_v_bitrate_fn get_v_bitrate;
    std::mutex* mux_set_flag;
};

struct logoctrl_obj {
    module_head head;
    int chip_index;
    int channel;
    int pthread_index;  // the port
    int card_bitrate_type;
    d7_port_fn get_main_channel_status;
    br_info* pid_br_get;
    d7_v_bitrate_fn get_v_bitrate;
    fpga_handle h_fpga;
    std::uint32_t u32AssetOffset[kLogoSlots];
    int load_logo_enable[kLogoSlots];
    int load_logo_create[kLogoSlots];
    std::uint32_t u32AssetW[kLogoSlots];
    std::uint32_t u32AssetH[kLogoSlots];
    // Frames of the loaded asset (1 for a still logo): what the create
    // command takes, whatever NFRAMES an earlier asset left.
    int u32AssetFrames[kLogoSlots];
    int display_w[kLogoSlots];
    int display_h[kLogoSlots];
    int logo_in_use[kLogoSlots];
    int logo_status[kLogoSlots];
    int max_w;
    int max_h;
    int buf_in_free;
    std::mutex* mux_set_flag;
    logoctrl_params params;
    const params_def* tab;
    int params_nums;
};

extern const params_def* const logoctrl0_params_def;

logoctrl_obj* logoctrl_create(const logoctrl_attrs* attrs);
// Destroys the start semaphore and frees the object. Only for a module whose
// thread never started or has ended: nothing may reach the object afterwards.
void logoctrl_destroy(logoctrl_obj* m);
void logoctrl_set_params(void* handle, int id, param_value value);
void logoctrl_get_params(void* handle, int id, void* dst);
void logoctrl_app(void* handle);
pthread_t tskLogoctrl_start(void* handle, int priority);
void* tskLogoctrl(void* handle);

// The thread's steps, which tests call directly. Every chip command goes
// through the command layer; its result is ORed into settting_err.
// Module states (LOGOCTRL_STATUS).
enum : int {
    LOGO_STATE_SHOWN = 0,       // shown, waiting for changes
    LOGO_STATE_SHOWING = 1,     // creating or showing
    LOGO_STATE_WAITING = 2,     // waiting for the channel, or tearing down
    LOGO_STATE_LOADING = 3,     // starting, loading assets
    LOGO_STATE_IDLE = 4,        // waiting to start
};
inline constexpr std::int64_t kLogoRegion = 8125000;    // bytes between two channels' regions
inline constexpr std::int64_t kLogoBudgetHd = 32500000;  // a channel's budget in the HD configuration
// Where a crawl's frames are put together for the download; the uploaded
// file itself is never rewritten.
inline constexpr const char* kLogoFramesDir = "/dev/shm/logo_frames/";

// Chip logo number of a slot.
int logoctrl_logo_number(const logoctrl_obj* m, int slot);
// Bytes a slot's asset takes in the channel's region.
std::int64_t logoctrl_footprint(int type, std::int64_t frames, std::int64_t width, std::int64_t height);
// Budget, offsets and slot flags reset, then every slot's file found,
// checked and downloaded (steps 2 and 3); no configuration lock.
void logoctrl_load_assets(logoctrl_obj* m);
// Waits for the running channel and an output rate, then takes the display
// sizes (step 4). False when the module is stopped or leaves meanwhile.
bool logoctrl_wait_ready(logoctrl_obj* m);
// Creates the loaded logos whose show flag is set (step 5).
void logoctrl_create_logos(logoctrl_obj* m);
// Sends the show commands (step 6).
void logoctrl_show_logos(logoctrl_obj* m);
// Stops showing and deletes what was shown or created (step 7).
void logoctrl_teardown(logoctrl_obj* m);
// The chip's state of a slot's logo (command 36).
int logoctrl_logo_state(logoctrl_obj* m, int slot);
