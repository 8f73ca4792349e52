// Output routing module "fpgaconfig": output PID and PCR maps, output rate,
// board slot, PCR re-stamping enable, output-side measuring points.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_types.h"
#include "app_r582/fpga/fpga_common.h"

inline constexpr int kFpgaconfigPorts = 24;

// Per-port groups name the port-0 row; port p is that id + p. The id order
// differs from the field order of fpgaconfig_params.
enum fpgaconfig_param_id : int {
    FPGACONFIG_CTRL = 0,
    FPGACONFIG_PRINT = 1,
    FPGACONFIG_BRD_SLOT = 2,
    FPGACONFIG_SYS_BR = 3,
    FPGACONFIG_O_V_0_PID = 4,
    FPGACONFIG_O_PCR_0_PID = 28,
    FPGACONFIG_O_A0_0_PID = 52,
    FPGACONFIG_O_A1_0_PID = 76,
    FPGACONFIG_O_PIP_0_PID = 100,
    FPGACONFIG_V_0_ON_OFF = 124,
    FPGACONFIG_V_0_A0_ON_OFF = 148,
    FPGACONFIG_V_0_A1_ON_OFF = 172,
    FPGACONFIG_MULTISCREEN_PORT0_OUT1_V_PID = 196,
    FPGACONFIG_MULTISCREEN_PORT0_OUT2_V_PID = 220,
    FPGACONFIG_MULTISCREEN_PORT0_OUT3_V_PID = 244,
    FPGACONFIG_MULTISCREEN_PORT0_OUT4_V_PID = 268,
    FPGACONFIG_MULTISCREEN_PORT0_OUT5_V_PID = 292,
    FPGACONFIG_V_0_FPGA_ASPECT = 316,
    FPGACONFIG_I0_0_PCR_PID = 340,
    FPGACONFIG_V_0_FPGA_ASPECT_FR = 364,
    FPGACONFIG_PCR_REBUILD_ENA = 388,
    FPGACONFIG_SEY_SYS_RATE_CTRL = 389,
    FPGACONFIG_PARAM_NUM = 390,
};

struct fpgaconfig_params {
    std::int32_t ctl;
    std::int32_t print_level;
    std::int32_t brd_slot;
    std::int32_t o_sys_bitrate;
    std::int32_t o_v_pid[kFpgaconfigPorts];
    std::int32_t o_pcr_pid[kFpgaconfigPorts];
    std::int32_t o_a0_pid[kFpgaconfigPorts];
    std::int32_t o_a1_pid[kFpgaconfigPorts];
    std::int32_t vid_on_off[kFpgaconfigPorts];
    std::int32_t vid_a0_on_off[kFpgaconfigPorts];
    std::int32_t vid_a1_on_off[kFpgaconfigPorts];
    std::int32_t ms_out1_v_pid[kFpgaconfigPorts];
    std::int32_t ms_out2_v_pid[kFpgaconfigPorts];
    std::int32_t ms_out3_v_pid[kFpgaconfigPorts];
    std::int32_t ms_out4_v_pid[kFpgaconfigPorts];
    std::int32_t ms_out5_v_pid[kFpgaconfigPorts];
    std::int32_t fpga_set_aspect[kFpgaconfigPorts];
    std::int32_t o_pip_pid[kFpgaconfigPorts];
    std::int32_t i_pcr_pid[kFpgaconfigPorts];
    std::int32_t fpga_set_aspect_fr[kFpgaconfigPorts];
    std::int32_t pcr_rebuild_ena;
    std::int32_t set_o_sys_rate_ctrl;
};

struct fpgaconfig_attrs {
    hard_info* h_hard;
    fpga_init_fn fpga_init;
    br_info* pid_br_get;
};

struct fpgaconfig_obj {
    module_head head;
    fpga_init_fn fpga_init;
    hard_info* h_hard;
    br_info* h_br_get;
    fpgaconfig_params params;
    const params_def* tab;
    int params_nums;
};

extern const params_def* const fpgaconfig_params_def;

fpgaconfig_obj* fpgaconfig_create(const fpgaconfig_attrs* attrs);
// Destroys the start semaphore and frees the object. Only for a module whose
// thread never started or has ended: nothing may reach the object afterwards.
void fpgaconfig_destroy(fpgaconfig_obj* m);
void fpgaconfig_set_params(void* handle, int id, param_value value);
void fpgaconfig_get_params(void* handle, int id, void* dst);
void fpgaconfig_app(void* handle);
pthread_t tskFpgaConfig_start(void* handle, int priority);
void* tskFpgaConfig(void* handle);

// The output routing thread's own state. The thread builds it once and runs
// the steps below in its loops; tests drive the steps directly.
struct fpgaconfig_run {
    fpgaconfig_obj* m = nullptr;
    fpga_handle h = nullptr;
    br_info* br = nullptr;         // where the points are published (may be null)
    fpgaconfig_params p{};         // parameters of the current pass
    pid_br_ctl* fd7_pid_br = nullptr;
    pid_br_ctl* fd7a_pid_br = nullptr;
    pid_br_ctl* fd7b_pid_br = nullptr;
    pid_br_ctl* fd7c_pid_br = nullptr;
    pid_br_ctl* tmb_pid_br = nullptr;
    std::int32_t sys_o_rate_old = 0;         // configured rate that started the last rate change
    std::int32_t sys_o_rate_set_count = 65535;  // 20 ms cycles since then, at most 65535
};

inline constexpr std::int32_t kDefaultOutRate = 32500000;  // bytes per second (260 Mbit/s)

// The thread's state: the five measuring points, after the fpga_init
// callback has reset the output map; null when memory is short or the module
// has no FPGA handle.
fpgaconfig_run* fpgaconfig_run_create(fpgaconfig_obj* m);
// Takes the points out of br_info and releases everything (host only).
void fpgaconfig_run_destroy(fpgaconfig_run* r);
// One programming pass from the current parameters; ends with both enables 1.
void fpgaconfig_program_pass(fpgaconfig_run* r);
// One 20 ms cycle of the real-time level (the delayed rate write).
void fpgaconfig_cycle(fpgaconfig_run* r);
// The start-stop level ended: both enables back to 0.
void fpgaconfig_stop(fpgaconfig_run* r);
