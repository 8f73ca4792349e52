// PCR re-stamping module "pcrRebuild".
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_types.h"

inline constexpr int kPcrPorts = 24;
inline constexpr int kPcrElements = 14;  // further PIDs per port

// Per-port groups name the port-0 row; in the 24 x 14 groups entry k of
// port p is the base + 14p + k.
enum pcr_rebuild_param_id : int {
    PCR_REBUILD_CTRL = 0,
    PCR_REBUILD_PRINT = 1,
    PCR_REBUILD_PCR_PID = 2,
    PCR_REBUILD_VIDEO_PID = 26,
    PCR_REBUILD_OTREH_PID = 50,
    PCR_REBUILD_SRC_PORT_INFO0 = 386,
    PCR_REBUILD_ABNORMAL = 722,
    PCR_REBUILD_ABNORMAL_FLG = 723,
    PCR_REBUILD_PARAMS_NUMS = 724,
};

struct pcr_rebuild_params {
    std::int32_t ctl;
    std::int32_t print_level;
    std::int32_t pcr_pid[kPcrPorts];
    std::int32_t video_pid[kPcrPorts];
    std::int32_t element_pid[kPcrPorts][kPcrElements];
    std::int32_t element_src_port_info[kPcrPorts][kPcrElements];
    std::int32_t pcr_adjust_abnormal;
    std::int32_t pcr_abnormal_flg;  // bit mask, read as unsigned
};

struct pcr_rebuild_attrs {
    hard_info* h_hard;
    std::mutex* mux_set_flag;  // not kept
    pid_bitrate_fn get_bitrate;
    d7_port_fn get_main_channel_status;
    int pcr_addr_start;  // not given, not kept
    br_info* pid_bitrate;
};

struct pcr_rebuild_obj {
    module_head head;
    hard_info* h_hard;
    pid_bitrate_fn get_bitrate;
    d7_port_fn get_main_channel_status;  // kept, never called
    pcr_rebuild_params params;
    const params_def* tab;
    br_info* pid_bitrate;
    int params_nums;
};

extern const params_def* const pcr_rebuild_params_def;

pcr_rebuild_obj* pcr_rebuild_create(const pcr_rebuild_attrs* attrs);
void pcr_rebuild_set_params(void* handle, int id, param_value value);
void pcr_rebuild_get_params(void* handle, int id, void* dst);
void pcr_rebuild_app(void* handle);
pthread_t tskPcrRebuild_start(void* handle, int priority);
void* tskPcrRebuild(void* handle);
