// Routines that rebuild state derived from a slot's block: the slot's
// multiplexer ports, default and input-card PID maps, the chips' system
// configuration, the re-application of every PID map, and the texts of
// input types and work modes (the ES pass-through of the card FPGA is
// reprogrammed by R582_EsPass_SetParam, r582_espass.h). Called
// from the variable layer (under the slot's set semaphore), the slot's
// start and the web pages.
#pragma once

#include <array>
#include <cstdint>

struct R582CardParamT;

void r582_delete_current_mux_port(int slot);
void r582_set_input_card_pidmap(int slot, R582CardParamT* block);
void r582_set_digital_card_receive_pid(int slot, int port, R582CardParamT* block);
void r582_set_default_pidmap(int slot, int port, R582CardParamT* block);
// The number of fields it changed.
int r582_set_d7_systemconfig(int slot);
void r582_set_pid_map(int slot);
void r582_set_dynamic_display_params_default(int slot, int port);
void r582_multi_screen_mode_change_port_type(int slot, int port, std::uint32_t mode);
// Recomputes the slot's destination mask and hands it to the backplane.
void R582SetRouter(int slot, int port, R582CardParamT* block);

// Texts. The kernel version text is rewritten in place ("37" and "37+").
void r582_get_kernel_version(char* text);
// Text of a stream type (0 to 138; any other is unknown).
const char* r582_stream_type_text(std::uint32_t stream_type);
inline constexpr int R582_STREAM_TYPE_TEXTS = 139;
extern const std::array<const char*, R582_STREAM_TYPE_TEXTS> strR582VideoStandard;
const char* r582_get_var_video_type(int slot, int port, const char** out);
const char* r582_get_var_audio_type(int slot, int port, int track, const char** out);
const char* r582_get_audio_work_mode(int slot, std::uint32_t mode);
