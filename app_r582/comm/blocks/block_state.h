// Card-wide state kept by the chassis block handlers. The link thread writes
// it; the status report, the bypass module and the supervisor read it, and
// the bypass module also writes the input and chip-side PID tables of
// pass-through ports, so every word is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

inline constexpr int kR582Ports = 24;
inline constexpr int kR582MsPorts = 6;            // multi-screen ports 0, 4, ... 20
inline constexpr std::uint32_t kR582NullPid = 0x1FFF;
inline constexpr std::uint32_t kR582NoBypassPort = 255;

using r582_port_table = std::array<std::atomic<std::uint32_t>, kR582Ports>;
using r582_port_itable = std::array<std::atomic<std::int32_t>, kR582Ports>;

// Multi-screen mode as the block gives it (0-5); entry k is port 4k.
extern std::array<std::atomic<std::uint32_t>, kR582MsPorts> multi_screen_mode;
// Bit p: port p is a pass-through port.
extern std::atomic<std::uint32_t> bypass_flag;
extern std::atomic<std::int32_t> pcr_rebuild_onoff;
// Bit p: port p lies in a chip half the card system block set to configuration 7.
extern std::atomic<std::uint32_t> config7_port_mask;

// PIDs per port, 8191 until a TS block sets them.
extern r582_port_table sys_video_pid, sys_pcr_pid, sys_audio0_pid, sys_audio1_pid;
extern r582_port_table dst_video_pid, dst_pcr_pid, dst_audio0_pid, dst_audio1_pid;
extern r582_port_table out_video_pid, out_pcr_pid, out_audio0_pid, out_audio1_pid;
// Bypass port number last received per pass-through port, 255 at start.
extern r582_port_table bypass_port_number;

// Last statistical-multiplex mode and loudness switch received per port.
extern r582_port_itable onoff;
extern r582_port_itable alc_onoff;

// Back to the start values (tests).
void r582_block_state_reset();
