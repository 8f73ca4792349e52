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

// err_type values: the bring-up step that failed. 4 (chip INITIALIZE or
// START refused) is this card's own: the chip is then left down as well.
enum sysconfig_err_type : int {
    SYSCONFIG_ERR_NONE = 0,
    SYSCONFIG_ERR_OPEN = 1,
    SYSCONFIG_ERR_BOOT = 2,
    SYSCONFIG_ERR_HOSTIF = 3,
    SYSCONFIG_ERR_START = 4,
};

// Chip channels to start: group A's used channels when it runs four
// channels (configuration 7), else only its first; group B likewise in
// bits 4-7.
std::uint32_t sysconfig_channel_flag(const sysconfig_params& p);
// Bit 0: group A in multi-screen mode (configuration above 14); bit 8: B.
std::uint32_t sysconfig_mode_word(const sysconfig_params& p);
// The code a group configuration is written to the chip's SYS with.
std::int32_t sysconfig_sys_code(std::int32_t config);

sysconfig_obj* sysconfig_create(const sysconfig_attrs* attrs);
void sysconfig_set_params(void* handle, int id, param_value value);
void sysconfig_get_params(void* handle, int id, void* dst);
void sysconfig_app(void* handle);
pthread_t tskSysConfig_start(void* handle, int priority);
void* tskSysConfig(void* handle);

// The thread's steps (tskSysConfig is a loop over them; tests call them).
// Reset, open, boot, host interface, SYS, TMX, chip start, all under the
// chip configuration lock: 0, or the err_type stored for the failed step,
// after which the chip is closed again.
int sysconfig_bring_up(sysconfig_obj* m);
// SYS rewritten with the current group configurations.
void sysconfig_write_sys(sysconfig_obj* m);
// Interrupt mask to the flag, the channel modules started; the flag stored
// in d7_config_flag.
void sysconfig_start_channels(sysconfig_obj* m, std::uint32_t flag, std::uint32_t mode);
// Every module of the chip stopped, then waits until no channel module
// holds its running bit (false when the thread is asked to quit first).
bool sysconfig_stop_channels(sysconfig_obj* m, std::uint32_t mode);
// Host interface released and the chip closed.
void sysconfig_leave(sysconfig_obj* m);
// One start of the module: bring-up, the allocation and real-time levels
// until a start-stop change, then the leave sequence.
void sysconfig_run_once(sysconfig_obj* m);
