// Input routing module "esparse": input PID and PCR maps, chip input
// filters, input-side measuring points, input video format detection.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_types.h"
#include "app_r582/es_header/es_header.h"
#include "app_r582/fpga/fpga_common.h"

inline constexpr int kEsparsePorts = 24;

// Per-port groups name the port-0 row; port p is that id + p.
enum esparse_param_id : int {
    ES_PARSE_CTRL = 0,
    ES_PARSE_PRINT = 1,
    ES_PARSE_VID0_TYPE = 2,
    ES_PARSE_PCR0_PID = 26,
    ES_PARSE_VID0_PID = 50,
    ES_PARSE_VID0_W_H = 74,
    ES_PARSE_VID0_FORMAT_FR = 98,
    ES_PARSE_AUD0_0_PID = 122,
    ES_PARSE_AUD1_0_PID = 146,
    ES_PARSE_DST0_PCR_PID = 170,
    ES_PARSE_DST0_V_PID = 194,
    ES_PARSE_DST0_A0_PID = 218,
    ES_PARSE_DST0_A1_PID = 242,
    ES_PARSE_PORT_BYPASS = 266,
    ES_PARSE_BYPASS_PORT0_NUMBER = 267,
    ES_PARSE_PARAMS_NUMS = 291,
};

struct esparse_params {
    std::int32_t ctl;
    std::int32_t print_level;
    std::int32_t video_type[kEsparsePorts];
    std::int32_t pcr_pid[kEsparsePorts];
    std::int32_t video_pid[kEsparsePorts];
    std::int32_t video_w_h[kEsparsePorts];
    std::int32_t video_format_fr[kEsparsePorts];
    std::int32_t aud0_pid[kEsparsePorts];
    std::int32_t aud1_pid[kEsparsePorts];
    std::int32_t dst_pcr_pid[kEsparsePorts];
    std::int32_t dst_v_pid[kEsparsePorts];
    std::int32_t dst_a0_pid[kEsparsePorts];
    std::int32_t dst_a1_pid[kEsparsePorts];
    std::int32_t port_bypass;  // bit mask, read as unsigned
    std::int32_t bypass_port_number[kEsparsePorts];
};

struct esparse_attrs {
    hard_info* h_hard;
    br_info* pid_br_get;
};

struct esparse_obj {
    module_head head;
    hard_info* h_hard;
    br_info* h_br_get;
    esparse_params params;
    const params_def* tab;
    int params_nums;
};
using esparse_handle = esparse_obj*;

extern const params_def* const esparse_params_def;

esparse_handle esparse_create(const esparse_attrs* attrs);
// Destroys the start semaphore and frees the object. Only for a module whose
// thread never started or has ended: nothing may reach the object afterwards.
void esparse_destroy(esparse_handle m);
void esparse_set_params(void* handle, int id, param_value value);
void esparse_get_params(void* handle, int id, void* dst);
void esparse_app(void* handle);
pthread_t tskEsParse_start(void* handle, int priority);
void* tskEsParse(void* handle);

// The input routing thread's own state. The thread builds it once and runs
// the steps below in its three loops; tests drive the steps directly.
struct esparse_run {
    esparse_obj* m = nullptr;
    fpga_handle h = nullptr;
    br_info* br = nullptr;           // where the points are published (may be null)
    esparse_params p{};              // parameters of the current pass
    std::uint8_t es_buffer[512]{};   // a capture behind its restored start code
    int video_start_flag[kEsparsePorts]{};  // 1 while the port's capture is armed
    std::int32_t video_w_h[kEsparsePorts]{};
    std::int32_t video_format_fr[kEsparsePorts]{};
    int video_w_h_cnt[kEsparsePorts]{};
    int video_format_fr_cnt[kEsparsePorts]{};
    pid_br_ctl* fmb_pid_br = nullptr;
    pid_br_ctl* td7_pid_br = nullptr;
    pid_br_ctl* td7a_pid_br = nullptr;
    pid_br_ctl* td7b_pid_br = nullptr;
    pid_br_ctl* td7c_pid_br = nullptr;
    SPS sps{};
};

// The thread's state with its five measuring points created (each type-0
// point blanks its table) and published; null when memory is short or the
// module has no FPGA handle.
esparse_run* esparse_run_create(esparse_obj* m);
// Takes the points out of br_info and releases everything (host only).
void esparse_run_destroy(esparse_run* r);
// Start-stop level: empties the five lists and blanks the input PID map.
void esparse_start_stop_step(esparse_run* r);
// Allocation level: programs filters, maps, tables and video PIDs from the
// current parameters and sets both enables.
void esparse_program_pass(esparse_run* r);
// One pass of the capture loop over the 24 ports (about 250 ms).
void esparse_capture_pass(esparse_run* r);
// After the capture loop: both enables back to 0.
void esparse_end_pass(esparse_run* r);
