// The globals every module of the card process shares.
#include "app_r582/core/card_globals.h"

hard_info glb_hard_info{0, nullptr, -1, {-1, -1, -1}};
pthread_link_handle glb_link_layer = nullptr;
br_info glb_pid_get_br;
std::mutex glbD7ProSetLock;
std::mutex glbCElock;
std::atomic<int> dsp_ack_enable_flag{1};
std::atomic<int> r582_global_smc_onoff{0};
