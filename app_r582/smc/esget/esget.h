// Encoded-picture capture and statistical-multiplex module "esget".
#pragma once

#include <pthread.h>

#include <cstdint>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_types.h"

inline constexpr int kEsgetPorts = 24;
inline constexpr int kEsgetGroups = 3;

// Groups of 3 or 24 rows name member 0; member k is that id + k.
enum esget_param_id : int {
    ES_GET_CTRL = 0,
    ES_GET_PRINT = 1,
    ES_GET_SMC_SYS_MODE = 2,
    ES_GET_SMC0_MIN_BITRATE = 3, ES_GET_SMC1_MIN_BITRATE, ES_GET_SMC2_MIN_BITRATE,
    ES_GET_SMC0_MAX_BITRATE = 6, ES_GET_SMC1_MAX_BITRATE, ES_GET_SMC2_MAX_BITRATE,
    ES_GET_SMC0_SYS_BITRATE = 9, ES_GET_SMC1_SYS_BITRATE, ES_GET_SMC2_SYS_BITRATE,
    ES_GET_SMC0_SOURCEPATTERN = 12, ES_GET_SMC1_SOURCEPATTERN, ES_GET_SMC2_SOURCEPATTERN,
    ES_GET_VID_TYPE0 = 15,
    ES_GET_VID_PID0 = 39,
    ES_GET_VID_ONOFF0 = 63,
    ES_GET_SMC_MIN_BITRATE0 = 87,
    ES_GET_SMC_MAX_BITRATE0 = 111,
    ES_GET_SMC_BITRATE0 = 135,
    ES_GET_SMC_WEIGHT0 = 159,
    ES_GET_SMC_MODE0 = 183,
    ES_GET_CONFIGA0 = 207, ES_GET_CONFIGA1, ES_GET_CONFIGA2,
    ES_GET_CONFIGA_USED0 = 210, ES_GET_CONFIGA_USED1, ES_GET_CONFIGA_USED2,
    ES_GET_CONFIGB0 = 213, ES_GET_CONFIGB1, ES_GET_CONFIGB2,
    ES_GET_CONFIGB_USED0 = 216, ES_GET_CONFIGB_USED1, ES_GET_CONFIGB_USED2,
    ES_GET_PARAMS_NUMS = 219,
};

struct esget_params {
    std::int32_t ctl;
    std::int32_t print_level;
    std::int32_t statmux_sys_mode;
    std::int32_t statmux_min_bitrate[kEsgetGroups];
    std::int32_t statmux_max_bitrate[kEsgetGroups];
    std::int32_t statmux_sys_bitrate[kEsgetGroups];
    std::int32_t souce_pattern[kEsgetGroups];
    std::int32_t video_type[kEsgetPorts];
    std::int32_t video_pid[kEsgetPorts];
    std::int32_t video_onoff[kEsgetPorts];
    std::int32_t smc_abr_min_bitrate[kEsgetPorts];
    std::int32_t smc_abr_max_bitrate[kEsgetPorts];
    std::int32_t smc_abr_bitrate[kEsgetPorts];
    std::int32_t smc_weight[kEsgetPorts];
    std::int32_t smc_mode[kEsgetPorts];
    std::int32_t configA[kEsgetGroups];
    std::int32_t configA_used[kEsgetGroups];
    std::int32_t configB[kEsgetGroups];
    std::int32_t configB_used[kEsgetGroups];
};

struct esget_attrs {
    hard_info* h_hard;
};

struct esget_obj {
    module_head head;
    hard_info* h_hard;
    esget_params params;
    const params_def* tab;
    int params_nums;
};

extern const params_def* const esget_params_def;

esget_obj* esget_create(const esget_attrs* attrs);
void esget_set_params(void* handle, int id, param_value value);
void esget_get_params(void* handle, int id, void* dst);
void esget_app(void* handle);
pthread_t tskEsGet_start(void* handle, int priority);
void* tskEsGet(void* handle);
