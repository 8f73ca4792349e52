// Chip system configuration module "sysconfig%d": one per transcoder chip;
// module k serves ports 8k to 8k+7.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_types.h"
#include "app_r582/fpga/fpga_common.h"

enum sysconfig_param_id : int {
    SYSCONFIG_CTRL = 0,
    SYSCONFIG_CODEC_MODE = 1,
    SYSCONFIG_BITRATE = 2,
    SYSCONFIG_PROFILE = 3,
    SYSCONFIG_LEVEL = 4,
    SYSCONFIG_GOP_LEN = 5,
    SYSCONFIG_GOP_STR = 6,
    SYSCONFIG_IDR_FRE = 7,
    SYSCONFIG_CABAC = 8,
    SYSCONFIG_CHROMA_FORMAT = 9,
    SYSCONFIG_A_USED = 10,
    SYSCONFIG_B_USED = 11,
    SYSCONFIG_CONFIGA = 12,
    SYSCONFIG_CONFIGB = 13,
    SYSCONFIG_ERR_TYPE = 14,
    SYSCONFIG_FIRMWARE_RELOAD = 15,
    SYSCONFIG_D7_CONFIG_FLAG = 16,
    SYSCONFIG_D7_MODULE_VER = 17,
    SYSCONFIG_PARAMS_NUMS = 18,
};

struct sysconfig_params {
    std::int32_t ctl;
    std::int32_t codec_mode;
    std::int32_t bitrate;
    std::int32_t profile;
    std::int32_t level;
    std::int32_t gop_len;
    std::int32_t gop_str;
    std::int32_t idr_fre;
    std::int32_t cabac;
    std::int32_t chroma_format;
    std::int32_t configAused;
    std::int32_t configBused;
    std::int32_t configA;
    std::int32_t configB;
    std::int32_t err_type;
    std::int32_t firmware_reload;
    std::int32_t d7_config_flag;
    std::int32_t d7_module_version;
};

struct sysconfig_attrs {
    fpga_handle h_fpga;
    int chip_index;
    std::mutex* mux_set_flag;
    d7_chip_reset_fn chip_reset;
    d7_run_fn run;
    d7_start_fn start;
};

struct sysconfig_obj {
    module_head head;
    int chip_index;
    std::mutex* mux_set_flag;
    d7_chip_reset_fn chip_reset;
    d7_run_fn run;
    d7_start_fn start;
    fpga_handle h_fpga;
    sysconfig_params params;
    const params_def* tab;
    int params_nums;
};

extern const params_def* const sysconfig_params_def;

sysconfig_obj* sysconfig_create(const sysconfig_attrs* attrs);
void sysconfig_set_params(void* handle, int id, param_value value);
void sysconfig_get_params(void* handle, int id, void* dst);
void sysconfig_app(void* handle);
pthread_t tskSysConfig_start(void* handle, int priority);
void* tskSysConfig(void* handle);
