// Start-up and supervision of the card process, and the globals every
// module shares.
#pragma once

#include <atomic>
#include <mutex>

#include "app_r582/core/card_chips.h"
#include "app_r582/core/hard_info.h"
#include "app_r582/core/pthread_link.h"
#include "app_r582/fpga/br_info.h"
#include "app_r582/fpga/fpga_common.h"
#include "protocol/r582_link_settings.h"

extern pthread_link_handle glb_link_layer;
extern br_info glb_pid_get_br;
extern std::mutex glbD7ProSetLock;    // serialises chip configuration sequences
extern std::mutex glbCElock;
extern std::atomic<int> dsp_ack_enable_flag;     // 1 while the link may answer
extern std::atomic<int> r582_global_smc_onoff;   // statistical multiplexing on

// The FPGA settings agreed with the FPGA.
inline constexpr int kFpgaResetAssert = 0;       // 0x002: held in reset
inline constexpr int kFpgaPulseValue = r582::link::kFpgaPulseValue;  // 0x010
inline constexpr int kFpgaLivenessPattern = 0x55AA;  // 0x060 test pattern

// The card process's main thread; returns 0 on a host stop request (the
// card ends in a reboot) and -1 when the reboot command failed.
int app_main();

int running_env_init();
pthread_link_handle load_usr_param();
int get_hard_info(hard_info* hard);
void fpga_default_param_init(hard_info* hard);
int task_init();
int task_start();
int task_wait();
// Waits 30 s and reboots; -1 (logged) when the reboot command failed.
int task_delete();

// Host additions: makes task_wait return 0 (tests, end of a simulated run).
void card_request_stop();
