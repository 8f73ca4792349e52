// The FPGA bit-rate measuring points that the stream modules publish for
// everybody else: one instance, glb_pid_get_br, zeroed at start-up before
// any module exists. Written by the owning modules while others read, so
// every field is atomic.
#pragma once

#include <atomic>
#include <cstdint>

struct pid_br_ctl;

struct br_info {
    std::atomic<std::uint32_t> from_board_enable{0};
    std::atomic<pid_br_ctl*> from_board{nullptr};
    std::atomic<std::uint32_t> to_d7_enable{0};
    std::atomic<pid_br_ctl*> to_d7{nullptr};
    std::atomic<pid_br_ctl*> to_d7a{nullptr};
    std::atomic<pid_br_ctl*> to_d7b{nullptr};
    std::atomic<pid_br_ctl*> to_d7c{nullptr};
    std::atomic<std::uint32_t> from_d7_enable{0};
    std::atomic<pid_br_ctl*> from_d7{nullptr};
    std::atomic<pid_br_ctl*> from_d7a{nullptr};
    std::atomic<pid_br_ctl*> from_d7b{nullptr};
    std::atomic<pid_br_ctl*> from_d7c{nullptr};
    std::atomic<std::uint32_t> to_board_enable{0};
    std::atomic<pid_br_ctl*> to_board{nullptr};
};

// Every field back to 0.
void br_info_clear(br_info* br);
