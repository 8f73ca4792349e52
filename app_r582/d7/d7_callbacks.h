// Chip and channel callbacks: the per-chip start and run masks, chip reset,
// firmware reload, combined status reads and module restarts. Handed out in
// creation attributes (or called by the command link) so that modules act
// on each other only through the registry. The mask, format, channel-state
// and logo-refresh callbacks hold the process-wide fpga_mux for their whole
// call.
#pragma once

#include <cstdint>

// GPIO reset line of each chip index.
inline constexpr int kChipResetPin[3] = {62, 63, 61};

std::uint32_t vemo_d7_ch_start_flag(std::uint32_t flag, std::uint32_t mode, std::uint32_t chip);
std::uint32_t vemo_d7_ch_run_flag(std::uint32_t value, std::uint32_t chip);
std::uint32_t fpga_get_video_input_format_framerate(int port);
int vemo_d7_chip_reset(int chip);
int vemo_d7_reload_firmware(std::uint32_t mask);
std::uint32_t vemo_d7_get_config_err(int port);
int get_main_channel_status(int port);
int change_logo_status(int port);
int r582_logo_thread_restart(std::uint32_t port_mask);
int vemo_logo_clear(std::uint32_t cmd);
int vemo_d7_change_input_select(int card_type);
int channel_is_sun(int channel);

// Host addition: masks and the remembered card type back to their start
// values (tests).
void d7_callbacks_reset();
