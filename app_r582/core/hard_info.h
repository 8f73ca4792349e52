// The card's device handles, opened at start-up and read by the modules and
// the watchdog thread.
#pragma once

#include <atomic>

struct fpga_object;
using fpga_handle = fpga_object*;

inline constexpr int kDudCount = 3;

struct hard_info {
    int clk;                        // unused, 0
    fpga_handle h_fpga;             // null when /dev/fpga could not be opened
    std::atomic<int> h_watchdog;    // /dev/linegate, written by the watchdog thread; -1 = not set
    int h_dud[kDudCount];           // /dev/dud0..2, -1 when not open
};

extern hard_info glb_hard_info;
