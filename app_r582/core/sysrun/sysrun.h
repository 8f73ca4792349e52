// Supervisor module "sysrun": temperature, statistical-multiplex rates,
// FPGA memory watch, video-loss PID muting, chip error recovery.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_types.h"

// Lays down the parameter ids, their storage and the object of the sysrun module. Ids and fields
// of sysrun_params run in the same order, an array taking one id per port or group. sysrun_create
// copies the collaborators from sysrun_attrs into a sysrun_obj, and the remaining functions take
// that object as a void handle, in the shapes a register_task_obj expects.
inline constexpr int kSysrunPorts = 24;
inline constexpr int kSysrunGroups = 3;

// Ids are numbered without gaps, so a block's start is the previous start plus its length: 10 + 24
// = 34, then 34 + 24 = 58. Changing a port or group count shifts all the later ids.
enum sysrun_param_id : int {
    SYSRUN_CTRL = 0,
    SYSRUN_PRINT = 1,
    SYSRUN_T0 = 2,
    SYSRUN_T1 = 3,
    SYSRUN_BRD_SLOT = 4,
    SYSRUN_PSI_CHANGED = 5,
    SYSRUN_FIRMWARE_RELOAD = 6,
    SYSRUN_OUTPUT_PROCESS = 7,
    SYSRUN_INPUT_PROCESS = 8,
    SYSRUN_ERR_SETTING = 9,
    SYSRUN_V0_RCV_PID = 10,     // + port
    SYSRUN_V0_DST_PID = 34,     // + port
    SYSRUN_PCR0_DST_PID = 58,   // + port
    SYSRUN_CC_CLEAR = 82,
    // The names without a value count on from here, 84 and 85, so group g is SYSRUN_CONFIG_A0 + g.
    SYSRUN_CONFIG_A0 = 83, SYSRUN_CONFIG_A1, SYSRUN_CONFIG_A2,
    SYSRUN_CONFIG_A_USED0 = 86, SYSRUN_CONFIG_A_USED1, SYSRUN_CONFIG_A_USED2,
    SYSRUN_CONFIG_B0 = 89, SYSRUN_CONFIG_B1, SYSRUN_CONFIG_B2,
    SYSRUN_CONFIG_B_USED0 = 92, SYSRUN_CONFIG_B_USED1, SYSRUN_CONFIG_B_USED2,
    SYSRUN_FPGA_DDR_ERR = 95,
    SYSRUN_V0_ONOFF = 96,       // + port
    SYSRUN_V0_LOSS_CTL = 120,   // + port
    SYSRUN_BYPASS0_PORT_NUM = 144,  // + port
    SYSRUN_BYPASS_FLG = 168,
    // One past the last id, used as the table size and as the upper bound for ids.
    SYSRUN_DEFS_NUMS = 169,
};

// All fields are 32-bit, so an id is also the field's position in words: 96 words precede
// video_onoff, whose first id is 96.
struct sysrun_params {
    std::int32_t ctl;
    std::int32_t print_level;
    std::int32_t temperature0;
    std::int32_t temperature1;
    std::int32_t brd_slot;
    std::int32_t psi_changed;
    std::int32_t firmware_reload;
    std::int32_t output_process;
    std::int32_t input_process;
    std::int32_t settting_err;
    std::int32_t video_rcv_pid[kSysrunPorts];
    std::int32_t video_dst_pid[kSysrunPorts];
    std::int32_t pcr_dst_pid[kSysrunPorts];
    std::int32_t cc_clear;
    std::int32_t configA[kSysrunGroups];
    std::int32_t configAused[kSysrunGroups];
    std::int32_t configB[kSysrunGroups];
    std::int32_t configBused[kSysrunGroups];
    std::int32_t fpga_ddr_err;
    std::int32_t video_onoff[kSysrunPorts];
    std::int32_t video_loss_ctrl[kSysrunPorts];
    std::int32_t port_number[kSysrunPorts];
    std::int32_t bypass_flg;
};

// Read only during sysrun_create, so the struct itself may be temporary.
struct sysrun_attrs {
    hard_info* h_hard;
    br_info* pid_br_get;
    std::mutex* mux_set_flag;
    d7_reload_fn reload_firmware;
    pid_bitrate_fn get_v_bitrate;
};

// Here reload_firmware is kept as reload and pid_br_get as h_br_get; the object does not own what
// these pointers refer to.
struct sysrun_obj {
    module_head head;
    std::mutex* mux_set_flag;
    d7_reload_fn reload;
    pid_bitrate_fn get_v_bitrate;
    sysrun_params params;
    const params_def* tab;
    int params_nums;
    hard_info* h_hard;
    br_info* h_br_get;
};

extern const params_def* const sysrun_params_def;

sysrun_obj* sysrun_create(const sysrun_attrs* attrs);
void sysrun_set_params(void* handle, int id, param_value value);
void sysrun_get_params(void* handle, int id, void* dst);
void sysrun_app(void* handle);
pthread_t sysrun_pthread_start(void* handle, int priority);
void* sysrun_pthread(void* handle);
