// PCR re-stamping module "pcrRebuild".
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_types.h"
#include "app_r582/fpga/pcr_rebuild/fpga_pcr_rebuild.h"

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

inline constexpr int kPcrRestamped = 1 + kPcrElements;  // the video PID and the further PIDs
inline constexpr int kPcrWindowSeconds = 120;

// Working state of the module thread, kept for its life. The thread body
// runs the steps below between its sleeps; tests call them directly.
struct pcr_rebuild_work {
    pcr_rebuild_module_params ram_params[3];  // PID RAM, value RAM, offset data RAM
    pcr_rebuild_module_obj* pid_ram = nullptr;
    pcr_rebuild_module_obj* value_ram = nullptr;
    pcr_rebuild_module_obj* data_ram = nullptr;
    pcr_rebuild_params p{};                  // parameters of the current configuration
    std::uint64_t key[kPcrPorts] = {};       // PID RAM entry of the port's PCR PID; 0: none
    std::int64_t offset[kPcrPorts] = {};     // filtered offset
    std::int64_t correction[kPcrPorts] = {}; // last correction of the filter
    int abnormal_cnt[kPcrPorts] = {};
    std::uint32_t refused[kPcrPorts] = {};   // bit j: entry j found the offset RAM full
    pid_br_ctl* point = nullptr;             // measuring point of the input rates
    int window = 0;                          // seconds counted in the current window
    std::int64_t last_s = 0;                 // whole seconds of the clock at the last count
};

// Thread start: the three RAM objects, the PID and offset data RAMs
// blanked; -1 when the thread must end.
int pcr_rebuild_thread_init(pcr_rebuild_obj* m, pcr_rebuild_work* w);
// Configuration: blank both writable RAMs, then each port's PCR PID into
// the PID RAM (false: the port has none), then the status cleared and the
// window started at `now_s`.
void pcr_rebuild_configure_begin(pcr_rebuild_obj* m, pcr_rebuild_work* w);
bool pcr_rebuild_configure_port(pcr_rebuild_obj* m, pcr_rebuild_work* w, int port);
void pcr_rebuild_configure_end(pcr_rebuild_obj* m, pcr_rebuild_work* w, std::int64_t now_s);
// One port of a measuring pass: offset measured, filtered, accounted and
// written for the port's PIDs.
void pcr_rebuild_measure_port(pcr_rebuild_obj* m, pcr_rebuild_work* w, int port);
// End of a measuring pass: the status summary, then the window counted on
// to `now_s` (whole seconds of the monotonic clock).
void pcr_rebuild_end_pass(pcr_rebuild_obj* m, pcr_rebuild_work* w, std::int64_t now_s);

pcr_rebuild_obj* pcr_rebuild_create(const pcr_rebuild_attrs* attrs);
// Destroys the start semaphore and frees the object. Only for a module whose
// thread never started or has ended: nothing may reach the object afterwards.
void pcr_rebuild_destroy(pcr_rebuild_obj* m);
void pcr_rebuild_set_params(void* handle, int id, param_value value);
void pcr_rebuild_get_params(void* handle, int id, void* dst);
void pcr_rebuild_app(void* handle);
pthread_t tskPcrRebuild_start(void* handle, int priority);
void* tskPcrRebuild(void* handle);
