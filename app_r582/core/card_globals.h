// The card-wide handles and tables every module of the card process shares,
// and the FPGA settings agreed with the FPGA.
#pragma once

#include <atomic>
#include <mutex>

#include "app_r582/core/br_info.h"
#include "app_r582/core/hard_info.h"
#include "app_r582/core/pthread_link.h"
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
