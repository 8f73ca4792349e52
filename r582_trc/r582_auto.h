// The periodic auto-management pass of a slot: before each status poll it
// holds every port's parameters to the limit rules, follows a bypassed
// port's input programme, and keeps the output programme description
// (psiInfo, from which the port's PAT, PMT and SDT are answered) in step
// with the port's video, audio and ES pass-through settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "r582_trc/r582_card.h"

inline constexpr std::uint8_t r582_vid_std_map[2] = {0x1B, 0x02};
// Entry 5 (Dolby Digital) follows the chassis's signalling choice: see
// r582_aud_std_type.
inline constexpr std::uint8_t r582_aud_std_map[8] = {0, 0x0F, 0x11, 0x11, 0x03, 0x06, 0x06, 0x06};
inline constexpr std::uint16_t r582_es_info_length_map[8] = {0, 0, 0, 0, 0, 5, 9, 24};
inline constexpr std::uint8_t r582_ac3_mono_es_info[5] = {0x6A, 0x03, 0xC6, 0x40, 0x08};
inline constexpr std::uint8_t r582_ac3_stereo_es_info[5] = {0x6A, 0x03, 0xC6, 0x42, 0x08};
inline constexpr std::uint8_t r582_ac3_mutli_channel_es_info[5] = {0x6A, 0x03, 0xC6, 0x44, 0x08};
inline constexpr std::uint8_t ddp_es_info[9] = {0x0A, 0x04, 0x00, 0x00, 0x00, 0x00, 0x7A, 0x01, 0x00};
inline constexpr std::uint8_t lpcm_es_info[24] = {0x05, 0x04, 0x42, 0x53, 0x53, 0x44, 0x0F, 0x04,
                                                  0x48, 0x4C, 0x44, 0x20, 0x0F, 0x04, 0x42, 0x58,
                                                  0x45, 0x48, 0x0F, 0x04, 0x39, 0x43, 0x30, 0x34};

// The chassis signals Dolby Digital privately (stream type and descriptor
// tag 0x81) when byte 5 of its sysPara is 1; any other value is the
// standard form.
bool r582_ac3_private_signalling();

// How a PMT announces an audio output standard (0 to 7) of channel mode
// `chan`: its stream type and descriptor bytes (at most 24) in `bytes`;
// returns the descriptor length, -1 for a standard beyond 7.
int r582_aud_std_signal(std::uint32_t standard, std::uint32_t chan, std::uint8_t* stream_type,
                        std::uint8_t* bytes);
// Gives a track this stream type and descriptor when it has another one
// (the rest of its ES_info cleared); true when it changed.
bool r582_psi_track_set(r582_psi_track_t* track, std::uint8_t stream_type, const std::uint8_t* bytes,
                        std::size_t length);

// For track 0 or 1 of a bypassed port: the audio output standard of the
// stream type the card reports for that bypassed audio, in *standard.
void r582_get_bypass_audio_streamtype(int track, std::uint32_t* standard, int port, const R582CardObj* obj);
// Refreshes a bypassed port's current input identity; the fields changed.
int R582_vemo_bypass_psi_followinput(const r582_bypass_espass_t* rec, r582_psi_cur_store_t* cur,
                                     const r582_psi_store_t* st);
// Applies the port's rules; adds the corrections to *count. The caller
// holds the slot's set semaphore.
int r582_param_changed_check(R582CardObj* obj, int port, int* count);
// The pass over the slot's 24 ports; one save of the slot's file at the
// end when anything saved changed.
void r582_auto_manage(R582CardObj* obj);
