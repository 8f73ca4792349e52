// The process-wide lock that makes multi-register FPGA sequences (and the
// chip start/run masks) indivisible. Always taken before a handle's own
// fpga_mux, never the reverse.
#pragma once

#include <mutex>

extern std::mutex fpga_mux;
