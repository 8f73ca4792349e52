// Limit rules of a port's parameters: they keep the video, audio,
// multi-screen, statistical-multiplex, logo and EAS settings of the slot's
// block consistent with each other, with the port's work type and with the
// input the card reports. Each works on the block of the card object in
// place and tells whether it changed something; none takes a lock (the
// callers hold the slot's set semaphore). A port outside 0 to 23 changes
// nothing.
#pragma once

#include <cstdint>

#include "protocol/r582_blocks.h"

struct R582CardObj;
struct R582CardParamT;

// ---- shared facts of a port ------------------------------------------------

// Configuration word of the chip half that serves the port (configA of the
// port's group for ports 0-3, 8-11, 16-19, else configB): 7 SD, 8 HD.
std::uint32_t r582_port_chip_config(const R582CardObj* obj, int port);
// The HD flag of the port's chip half (configuration 8; any other word is SD).
bool r582_port_hd(const R582CardObj* obj, int port);
bool r582_port_in_bypass(const R582CardObj* obj, int port);
// Stream type of the port's input video: the card's report for a bypassed
// port, else the receive block's format.
std::uint32_t r582_port_input_video_type(const R582CardObj* obj, int port);
// Ports that can head a multi-screen group: 0, 4, 8, 12, 16, 20.
constexpr bool r582_multi_screen_head(std::uint32_t port) { return port < 24 && port % 4 == 0; }

// ---- video -------------------------------------------------------------------

// value when min <= value <= max, else current when that lies in the range,
// else the default (all signed).
std::uint32_t r582_set_para_limit(std::int32_t min, std::int32_t max, std::uint32_t value, std::uint32_t current,
                                  std::uint32_t def);
// The port's video bit rate held to what its encoder and work type allow.
std::uint32_t r582_video_bitrate_limit(R582CardObj* obj, std::uint32_t value, int port, std::uint32_t encoder_type,
                                       std::uint32_t res);
// The FPGA aspect-ratio setting of a port, and its output frame rate noted.
int r582_fpga_aspect_ratio_limit(R582CardObj* obj, int port, std::uint32_t encoder_type, std::uint32_t res,
                                 std::uint32_t* aspect);
// The last output frame rate seen per slot and port.
std::uint32_t r582_output_framerate_old(int slot, int port);
// Input standard code of a picture size; rewrites *framerate into the
// card's rate word (callers hand a copy).
std::uint32_t r582_calc_input_std(std::uint32_t width, std::uint32_t height, std::uint32_t* framerate);
// Output resolution code the port's work type allows (1: reset to 0).
int r582_video_output_res_limit(R582CardObj* obj, const r582_sys_stat_t* ss, int port, std::uint32_t* res);
int r582_video_coding_mode_limit(R582CardObj* obj, int port, std::uint32_t res, std::uint32_t* mode);
// Baseline profile: no B pictures and no CABAC.
int r582_h264_vid_baseline_limit(std::uint32_t* profile, std::uint32_t* gop, std::uint32_t* cabac);
int r582_out_frame_limit(std::uint32_t set_fr, std::uint32_t* gop);
int r582_h264_profile_limit(std::uint32_t* profile, const r582_sys_stat_t* ss, int port);
int r582_h264_video_level_limit(R582CardObj* obj, const r582_sys_stat_t* ss, int port, const std::uint32_t* res,
                                std::uint32_t* level);
int r582_mpeg2_video_level_limit(const r582_sys_stat_t* ss, int port, const std::uint32_t* res,
                                 std::uint32_t* level);
// Low word: 1 when vidEncSetFr changed; high word: the input frame-rate code.
std::uint64_t r582_set_framerate_limit(R582CardObj* obj, int port);
// Whether output resolution `res` carries the set frame rate `fr` (0, which
// follows the input, always): the rule's steps that need no card status.
bool r582_framerate_fits(std::uint32_t res, std::uint32_t fr);

// ---- audio -------------------------------------------------------------------

std::uint32_t r582_audio_rate_transfer(std::uint32_t code);
int r582_audio_work_mode_limit(R582CardObj* obj, int port);
void r582_set_vid_aud_sel(R582CardObj* obj, int port, int track);
int r582_set_audio_para_limit(R582CardObj* obj, int port);
// At most six AAC-input transcodes of tracks 0 and 1 per chip; the number
// of tracks switched to pass-through.
int r582_audio_trc_num_limit(R582CardObj* obj, R582CardParamT* block);
int r582_aac_ac3_channel_limit(R582CardObj* obj, int port);

// ---- multi-screen ------------------------------------------------------------

// Renditions of a multi-screen mode (mode 0 gives 2); 0 for mode 6 and above.
int r582_multi_screen_renditions(std::uint32_t mode);
void r582_multi_screen_parse_w_h(std::uint32_t code, std::uint32_t* width, std::uint32_t* height);
// The number of rendition fields changed.
int r582_multi_screen_param_limit(R582CardObj* obj, int port, int which);
void r582_multi_screen_psi_data_modify(R582CardObj* obj, int port);
int r582_multi_screen_ts_param_limit(R582CardObj* obj, int port, std::uint32_t number);
int r582_multi_screen_pid_limit(R582CardObj* obj, int port, std::uint32_t pid);
int r582_multi_screen_pidsame_limit(R582CardObj* obj, int port);
void r582_multi_screen_modify_program(R582CardObj* obj, int port, int index);
constexpr int r582_get_input_card_port(int port) { return port < 4 ? port + 2 : port + 4; }

// ---- statistical multiplex ------------------------------------------------------

inline constexpr std::uint32_t R582_DEFAULT_SYS_RATE = 260000000;
std::int64_t r582_ts_to_es(std::int64_t rate, std::int64_t channels);
void r582_es_to_ts(std::int64_t* rate, std::int64_t channels);
// Audio load of a port in bit/s (tracks 0 and 1 and 50000 of its own).
std::uint32_t r582_statmux_port_audio_load(const R582CardObj* obj, int port);
std::uint32_t r582_set_statmux_para_limit(R582CardObj* obj, int port, std::uint32_t mode);
int r582_statmux_onoff_limit(R582CardObj* obj, std::uint32_t* mode, int port);
int r582_statmux_vbr_limit(R582CardObj* obj, int port);
std::uint32_t r582_statmux_min_bitrate_limit(R582CardObj* obj, std::uint32_t minimum, int mode, int group);
std::uint32_t r582_statmux_max_bitrate_limit(R582CardObj* obj, std::uint32_t maximum, int group);
int r582_statmux_limit_sysrate(R582CardObj* obj, std::uint32_t* sys_rate, int flag);
int r582_auto_stutmux_ctrl(R582CardObj* obj, int port);

// ---- logo, EAS and ES pass-through ------------------------------------------------

int r582_logo_position_limit(R582CardObj* obj, int port, int index);
int r582_eas_time_limit(R582CardObj* obj, int port);
int r582_eas_onoff_limit(R582CardObj* obj, int port, int index);
int r582_eas_loop_speed_limit(R582CardObj* obj, int port);
int r582_espass_portnumber_limit(R582CardObj* obj);
