// State of the command layer, shared by its source files; touched only
// under vemo_dx_mux.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"

namespace vemo_d7_detail {

struct layer_state {
    DX_HOSTIF_HANDLE host[VEMO_D7_CHIPS] = {};
    DX_HANDLE DX[VEMO_D7_CHIPS] = {};
    std::uint32_t ConfigIndex[VEMO_D7_CHIPS] = {};
    std::uint32_t vemo_d7_interrupt_enable[VEMO_D7_CHIPS] = {1, 1, 1};
    std::uint32_t vemo_d7_interrupt_enable_record[VEMO_D7_CHIPS] = {1, 1, 1};
    // The SYS structure read at a chip's first logo download, for its logo
    // buffer; dropped when the chip is closed.
    std::unique_ptr<cw_system_st> sys_copy[VEMO_D7_CHIPS];
};

layer_state& state();
std::mutex& vemo_dx_mux();

// Console lines of the command layer.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Structure commands (codes 18-30, 32-34, 36, 48, 64, 66) and the logo
// download (35); the chip's host interface is open.
int structure_command(int chip, int cmd, const vemo_d7_arg& arg);
bool is_structure_command(int cmd);
int download_logo(int chip, const vemo_d7_arg& arg);

}  // namespace vemo_d7_detail
