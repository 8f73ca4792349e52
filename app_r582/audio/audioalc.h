// Audio loudness control module "audioalc": levels the first audio of
// every port.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_types.h"

inline constexpr int kAlcPorts = 24;

enum alc_param_id : int {
    ALC_CTRL = 0,
    ALC_PRINT = 1,
    ALC_ONOFF = 2,               // + port
    ALC_TARGET_LOUDNESS = 26,    // + port
    ALC_LOUDNESS_MODE = 50,      // + port
    ALC_PORT_NUMBER = 74,
    ALC_PARAMS_NUMS = 75,
};

struct alc_params {
    std::int32_t ctl;
    std::int32_t print_level;
    std::int32_t statmux_onoff[kAlcPorts];
    std::int32_t statmux_target_loudness[kAlcPorts];
    std::int32_t statmux_loundess_mode[kAlcPorts];
    std::int32_t portnum;
};

struct alc_attrs {
    hard_info* h_hard;
    std::mutex* mux_set_flag;
    pid_bitrate_fn get_a_bitrate;
    d7_port_fn get_main_channel_status;
    br_info* pid_bitrate;
};

struct alc_obj {
    module_head head;
    hard_info* h_hard;
    br_info* pid_bitrate;
    std::mutex* mux_set_flag;
    pid_bitrate_fn get_a_bitrate;
    d7_port_fn get_main_channel_status;
    alc_params params;
    const params_def* tab;
    int params_nums;
};

extern const params_def* const alc_params_def;

alc_obj* alc_create(const alc_attrs* attrs);
void alc_set_params(void* handle, int id, param_value value);
void alc_get_params(void* handle, int id, void* dst);
void alc_app(void* handle);
pthread_t tskALC_start(void* handle, int priority);
void* tskALC(void* handle);
