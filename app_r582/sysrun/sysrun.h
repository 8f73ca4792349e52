// Supervisor module "sysrun": temperature, statistical-multiplex rates,
// FPGA memory watch, video-loss PID muting, chip error recovery.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "app_r582/core/ad7414/ad7414.h"
#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_ref.h"
#include "app_r582/core/module_types.h"
#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"

inline constexpr int kSysrunPorts = 24;
inline constexpr int kSysrunGroups = 3;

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
    SYSRUN_CONFIG_A0 = 83, SYSRUN_CONFIG_A1, SYSRUN_CONFIG_A2,
    SYSRUN_CONFIG_A_USED0 = 86, SYSRUN_CONFIG_A_USED1, SYSRUN_CONFIG_A_USED2,
    SYSRUN_CONFIG_B0 = 89, SYSRUN_CONFIG_B1, SYSRUN_CONFIG_B2,
    SYSRUN_CONFIG_B_USED0 = 92, SYSRUN_CONFIG_B_USED1, SYSRUN_CONFIG_B_USED2,
    SYSRUN_FPGA_DDR_ERR = 95,
    SYSRUN_V0_ONOFF = 96,       // + port
    SYSRUN_V0_LOSS_CTL = 120,   // + port
    SYSRUN_BYPASS0_PORT_NUM = 144,  // + port
    SYSRUN_BYPASS_FLG = 168,
    SYSRUN_DEFS_NUMS = 169,
};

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

struct sysrun_attrs {
    hard_info* h_hard;
    br_info* pid_br_get;
    std::mutex* mux_set_flag;
    d7_reload_fn reload_firmware;
    pid_bitrate_fn get_v_bitrate;
};

// Registry entries the module reaches, found once per registry (the
// registry is complete before any module thread starts).
struct sysrun_links {
    pthread_link_handle link = nullptr;
    r582::core::module_ref d7ctrl[kSysrunPorts];
    r582::core::module_ref sysconfig[kSysrunGroups];
    r582::core::module_ref esget, fpgaconfig;
};

// What r582_smc_control keeps from one call to the next.
struct sysrun_smc_state {
    int start_set = 0;
    int stop_set = 0;
    std::int32_t old_bitrate[kSysrunPorts] = {};
};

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
    // Host additions: kept in the one module object instead of file scope.
    sysrun_smc_state smc;
    sysrun_links links;
};

extern const params_def* const sysrun_params_def;

sysrun_obj* sysrun_create(const sysrun_attrs* attrs);
void sysrun_destroy(sysrun_obj* m);
void sysrun_set_params(void* handle, int id, param_value value);
void sysrun_get_params(void* handle, int id, void* dst);
void sysrun_app(void* handle);
pthread_t sysrun_pthread_start(void* handle, int priority);
void* sysrun_pthread(void* handle);

// The thread's own state. The thread body runs the level steps and the
// tick below between its sleeps; tests call them directly.
struct sysrun_run {
    sysrun_obj* m = nullptr;
    fpga_handle h = nullptr;
    ad7414_handle sensor = nullptr;  // null when the sensor could not be opened
    unsigned cnt = 0;
    int video_loss_cnt[kSysrunPorts] = {};
    int video_clear_cnt[kSysrunPorts] = {};
    int fpga_rest_flg = 0;
    int fpga_reset_finish_flg = 1;
    std::uint32_t err_get[kSysrunPorts] = {};
    int reload_flag[kSysrunGroups] = {};
    sysrun_params p{};  // the parameters of the current tick
};

// The thread's state with the sensor opened (bus 1, address 0x49) and the
// registry entries found; null when memory is short.
sysrun_run* sysrun_run_create(sysrun_obj* m);
void sysrun_run_destroy(sysrun_run* r);
// Start level: loss counters back to 0.
void sysrun_start_step(sysrun_run* r);
// Allocation level: tick count back to 0.
void sysrun_allocation_step(sysrun_run* r);
// Real-time level: frame-drop registers, memory watch back to normal.
void sysrun_realtime_step(sysrun_run* r);
// One 10 ms tick (after its sleep): the count, then the jobs that are due.
void sysrun_tick(sysrun_run* r);
// The jobs of a tick.
void sysrun_read_temperature(sysrun_run* r);
void sysrun_fpga_watch(sysrun_run* r);
void sysrun_video_loss_watch(sysrun_run* r);
void sysrun_chip_recovery(sysrun_run* r);

// The statistical-multiplex rates applied to the chips' video encoders;
// 0, or -1 without a module.
int r582_smc_control(void* handle, int smc_onoff);
// Port group (port >> 3) and whether the port is among the first four of
// its group (group A).
int get_config_chip_index(int port, int* chip_index, int* configA_flg);
// The four output PIDs of a port to 8191, and back to those of the last TS
// send block; each writes only what differs.
void video_loss_pidmap(sysrun_obj* m, int port);
void video_recover_pidmap(sysrun_obj* m, int port);

// Host addition: the chip command the module issues (the command layer's
// entry); tests put a recorder in its place, nullptr restores it.
using sysrun_chip_cmd_fn = int (*)(int chip, int cmd, vemo_d7_arg arg);
void sysrun_set_chip_command(sysrun_chip_cmd_fn f);
