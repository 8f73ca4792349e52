// Bypass module "bypass": follows the PSI of every pass-through port.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_types.h"
#include "app_r582/ts_parse/ts_parse.h"

inline constexpr int kBypassPorts = 24;
inline constexpr int kBypassStreams = 5;   // non-video streams recorded
inline constexpr int kBypassNameWords = 8;  // four name bytes per word

// Per-port groups name the port-0 row; port p is that id + p.
enum bypass_param_id : int {
    BYPASS_CTRL = 0,
    BYPASS_PRINT = 1,
    BYPASS_VIDEO0_STREAM_TYPE = 2,
    BYPASS_AUDIO0_STREAM_TYPE = 26,
    BYPASS_AUDIO1_STREAM_TYPE = 50,
    BYPASS_PORT0_NUMBER = 74,
    BYPASS_PORT_FLG = 98,
    BYPASS_CHANGE_STATUS = 99,
    BYPASS_PSI_CHANGE = 100,
    BYPASS_PROG0_NUMBER = 101,
    BYPASS_PMT0_PID = 125,
    BYPASS_PCR0_PID = 149,
    BYPASS_V0_PID = 173,
    BYPASS_A0_0_PID = 197,
    BYPASS_A1_0_PID = 221,
    BYPASS_TS0_0_PID = 245,
    BYPASS_TS1_0_PID = 269,
    BYPASS_TS2_0_PID = 293,
    BYPASS_TS3_0_PID = 317,
    BYPASS_TS4_0_PID = 341,
    BYPASS_TS0_0_STREAM = 365,
    BYPASS_TS1_0_STREAM = 389,
    BYPASS_TS2_0_STREAM = 413,
    BYPASS_TS3_0_STREAM = 437,
    BYPASS_TS4_0_STREAM = 461,
    BYPASS_SERVER0_0_NAME = 485,
    BYPASS_SERVER1_0_NAME = 509,
    BYPASS_SERVER2_0_NAME = 533,
    BYPASS_SERVER3_0_NAME = 557,
    BYPASS_SERVER4_0_NAME = 581,
    BYPASS_SERVER5_0_NAME = 605,
    BYPASS_SERVER6_0_NAME = 629,
    BYPASS_SERVER7_0_NAME = 653,
    BYPASS_PROVER0_0_NAME = 677,
    BYPASS_PROVER1_0_NAME = 701,
    BYPASS_PROVER2_0_NAME = 725,
    BYPASS_PROVER3_0_NAME = 749,
    BYPASS_PROVER4_0_NAME = 773,
    BYPASS_PROVER5_0_NAME = 797,
    BYPASS_PROVER6_0_NAME = 821,
    BYPASS_PROVER7_0_NAME = 845,
    BYPASS_SERVER0_LEN = 869,
    BYPASS_PROVER0_LEN = 893,
    BYPASS_ES_INFO0_0 = 917,
    BYPASS_ES_INFO1_0 = 941,
    BYPASS_ES_INFO2_0 = 965,
    BYPASS_ES_INFO3_0 = 989,
    BYPASS_ES_INFO4_0 = 1013,
    BYPASS_ES0_COUNT = 1037,
    BYPASS_PARAMS_NUMS = 1061,
};

struct bypass_params {
    std::int32_t ctl;
    std::int32_t print_level;
    std::int32_t video_stream_type[kBypassPorts];
    std::int32_t audio0_stream_type[kBypassPorts];
    std::int32_t audio1_stream_type[kBypassPorts];
    std::int32_t bypass_port[kBypassPorts];
    std::int32_t bypass_flg;
    std::int32_t bypass_change_status;
    std::int32_t bypass_psi_change_flg;
    std::int32_t bypass_prog_number[kBypassPorts];
    std::int32_t bypass_pmt_pid[kBypassPorts];
    std::int32_t bypass_pcr_pid[kBypassPorts];
    std::int32_t bypass_v_pid[kBypassPorts];
    std::int32_t bypass_a0_pid[kBypassPorts];
    std::int32_t bypass_a1_pid[kBypassPorts];
    std::int32_t bypass_ts_pid[kBypassStreams][kBypassPorts];          // bypass_ts0_pid ..
    std::int32_t bypass_ts_stream_type[kBypassStreams][kBypassPorts];  // bypass_ts0_stream_type ..
    std::int32_t bypass_sever_name[kBypassNameWords][kBypassPorts];    // bypass_sever0_name ..
    std::int32_t bypass_provider_name[kBypassNameWords][kBypassPorts]; // bypass_provider0_name ..
    std::int32_t bypass_sever_name_len[kBypassPorts];
    std::int32_t bypass_prover_name_len[kBypassPorts];
    std::int32_t bypass_es_info[kBypassStreams][kBypassPorts];         // bypass_es_info0 ..
    std::int32_t bypass_es_count[kBypassPorts];
};

struct bypass_attrs {
    hard_info* h_hard;
    std::mutex* mux_set_flag;  // not given at start-up; never used
};

struct bypass_obj {
    module_head head;
    std::mutex* mux_set_flag;
    d7_reload_fn reload;            // never filled
    pid_bitrate_fn get_v_bitrate;   // never filled
    bypass_params params;
    const params_def* tab;
    int params_nums;
    hard_info* h_hard;
    br_info* h_br_get;              // never filled
};

extern const params_def* const bypass_params_def;

bypass_obj* bypass_create(const bypass_attrs* attrs);
// Destroys the start semaphore and frees the object. Only for a module whose
// thread never started or has ended: nothing may reach the object afterwards.
void bypass_destroy(bypass_obj* m);
void bypass_set_params(void* handle, int id, param_value value);
void bypass_get_params(void* handle, int id, void* dst);
void bypass_app(void* handle);
pthread_t bypass_pthread_start(void* handle, int priority);
void* bypass_pthread(void* handle);

// --- The thread's work, as steps the thread runs and tests call ------------

inline constexpr int kBypassTsPacket = 188;
inline constexpr int kBypassPatSlots = 4;  // PAT packets kept per port
inline constexpr int kBypassPmtSlots = 2;  // PMT or SDT packets kept per port

// What the thread keeps between its steps.
struct bypass_run {
    bypass_obj* m = nullptr;
    fpga_handle h = nullptr;
    pthread_link_handle link = nullptr;  // where the results are published
    TsPkt* tsPkt = nullptr;              // PAT packets
    TsPkt* tsPkt_pmt = nullptr;          // PMT and SDT packets
    TsInfo* parseTsInfo[kBypassPorts]{};
    std::uint8_t data[kBypassPorts][kBypassPatSlots * kBypassTsPacket]{};
    std::uint8_t data_pmt[kBypassPorts][kBypassPmtSlots * kBypassTsPacket]{};
    int pat_count[kBypassPorts]{};
    int pmt_count[kBypassPorts]{};
    int pat_flg[kBypassPorts]{};
    int pmt_flg[kBypassPorts]{};
    int pat_reset_count[kBypassPorts]{};
    int pmt_search_count[kBypassPorts]{};
    int sdt_search_count[kBypassPorts]{};
    int pmt_ok_count[kBypassPorts]{};
    int psi_change_count[kBypassPorts]{};
    // Host addition: rounds of PAT, PMT and SDT phases a port completed.
    int rounds[kBypassPorts]{};
    // Values last published per port.
    int pcr_pid_old[kBypassPorts]{};
    int src_v_pid_old[kBypassPorts]{};
    int src_v_type_old[kBypassPorts]{};
    int src_a_pid_old[kBypassPorts][2]{};
    int src_a_type_old[kBypassPorts][2]{};
    int pid_same_old[kBypassPorts]{};
    int bypass_port_old[kBypassPorts]{};
    int port_count = 0;
    int pmt_loop_count = 0;
    int sdt_loop_count = 0;
    // The 180-second PSI-change window: whole seconds in time_cnt, the
    // exact elapsed time beside it.
    int time_cnt = 0;
    std::int64_t window_ns = 0;
    std::int64_t tv_old = 0;
    // The visit being evaluated.
    int pcr_pid = 0, src_v_pid = 0, src_v_type = 0;
    int src_a_pid[2]{}, src_a_type[2]{};
    int audCnt = 0, pcr_v_pid_same = 0, ret = 0, other_element_count = 0, ac3_tag = 0;
};

// The thread's state for module m, publishing through glb_link_layer;
// null (logged) without a module or FPGA handle, or when memory is short.
bypass_run* bypass_run_create(bypass_obj* m);
void bypass_run_destroy(bypass_run* r);
// Start-stop level: forgets the published values, counts the pass-through
// ports and derives the phase limits.
void bypass_start_stop_step(bypass_run* r);
// Allocation level: every port back to its PAT search with an idle filter.
void bypass_allocation_step(bypass_run* r);
// One visit of port p (about 10 ms).
void bypass_visit_port(bypass_run* r, int p);
// The PSI-change window after a sweep, at scaled time now_ns.
void bypass_window_step(bypass_run* r, std::int64_t now_ns);
// One sweep: 2 ms, the 24 ports in order, the window step.
void bypass_sweep(bypass_run* r);
