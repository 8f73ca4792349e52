// Collaborators the modules receive in their creation attributes. Modules
// never call each other by name; they get these function pointers.
#pragma once

#include <cstdint>

#include "app_r582/core/hard_info.h"

struct br_info;     // the FPGA bit-rate measuring points
struct pid_br_ctl;  // one measuring point

// Chip run mask: value 0xFFFF queries, 0 clears, above 0xFFFF clears the
// bits value >> 16, anything else sets its bits.
using d7_run_fn = std::uint32_t (*)(std::uint32_t value, std::uint32_t chip);
// Chip start mask; starts and stops the chip's channel modules.
using d7_start_fn = std::uint32_t (*)(std::uint32_t flag, std::uint32_t mode, std::uint32_t chip);
// Input format word of a port: frame-rate code low 16 bits, format high 16.
using d7_format_fn = std::uint32_t (*)(int port);
// Per-port query or action (input-loss state, logo refresh).
using d7_port_fn = int (*)(int port);
using d7_chip_reset_fn = int (*)(int chip);
using d7_reload_fn = int (*)(std::uint32_t mask);
// Rate of a key at the measuring point into (direction 1) or out of the chips.
using d7_v_bitrate_fn = std::uint32_t (*)(br_info* br, std::uint32_t key, int direction);
// Rate of a key at one measuring point.
using pid_bitrate_fn = std::uint32_t (*)(pid_br_ctl* point, std::uint32_t key);
// Aspect-ratio registers of a port.
using d7_aspect_fn = int (*)(int port, fpga_handle h, int aspect, int user_framerate, int std_code,
                             int encoder_type);
using fpga_init_fn = int (*)(hard_info* hard);
