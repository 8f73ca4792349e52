// Start-up and supervision of the card process.
#pragma once

#include "app_r582/core/card_chips.h"
#include "app_r582/core/card_globals.h"
#include "app_r582/core/hard_info.h"
#include "app_r582/core/pthread_link.h"
#include "app_r582/fpga/fpga_common.h"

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
