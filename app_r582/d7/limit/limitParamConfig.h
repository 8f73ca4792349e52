// Chassis codes of a port turned into the values the chip structures take,
// and caps for what the chips cannot carry. No state; 32-bit in and out.
#pragma once

#include <cstdint>

// Chip audio codes (CW_HOSTIF_AUDIO_ENCODING).
enum CW_HOSTIF_AUDIO_ENCODING : std::int32_t {
    CW_HOSTIF_AUDIO_ENCODING_UNKNOWN = -1,
    CW_HOSTIF_AUDIO_ENCODING_NONE = 0,
    CW_HOSTIF_AUDIO_ENCODING_MPEG = 1,
    CW_HOSTIF_AUDIO_ENCODING_AC3 = 2,
    CW_HOSTIF_AUDIO_ENCODING_AAC = 3,
    CW_HOSTIF_AUDIO_ENCODING_AACHE = 4,
    CW_HOSTIF_AUDIO_ENCODING_AACLC = 5,
    CW_HOSTIF_AUDIO_ENCODING_MP3 = 6,
    CW_HOSTIF_AUDIO_ENCODING_DDP = 7,
    CW_HOSTIF_AUDIO_ENCODING_PCM = 8,
    CW_HOSTIF_AUDIO_ENCODING_PASSTHROUGH = 9,
    CW_HOSTIF_AUDIO_ENCODING_OUTPUTPASSTHROUGH = 10,
    CW_HOSTIF_AUDIO_ENCODING_INPUTPASSTHROUGH = 11,
    CW_HOSTIF_AUDIO_ENCODING_AUTO = 12,
    CW_HOSTIF_AUDIO_ENCODING_MPEG2 = 13,
    CW_HOSTIF_AUDIO_ENCODING_302MPCM = 14,
    CW_HOSTIF_AUDIO_ENCODING_DOLBYE = 15,
    CW_HOSTIF_AUDIO_ENCODING_DOLBYPULSE = 16,
    CW_HOSTIF_AUDIO_ENCODING_DDPRO = 17,
    CW_HOSTIF_AUDIO_ENCODING_TESTTONE = 18,
    CW_HOSTIF_AUDIO_ENCODING_MPEG4 = 19,
    CW_HOSTIF_AUDIO_ENCODING_AACHEV2 = 20,
};

// 1 when the audio on/off code asks for pass-through (0 or 2).
std::int32_t check_audio_pass_enable(std::int32_t onoff);
std::int32_t limit_video_bitrate(std::int32_t bitrate, std::int32_t port);
// The MPEG-2 value for encoder type 1, else the H.264 value.
std::int32_t limit_profile_config(std::int32_t encoder_type, std::int32_t h264, std::int32_t mpeg2);
std::int32_t limit_level_config(std::int32_t encoder_type, std::int32_t h264, std::int32_t mpeg2);
std::int32_t limit_gop_structure(std::int32_t min_m, std::int32_t max_m);
std::int32_t limit_gop_size(std::int32_t gop_size, std::int32_t m);
std::int32_t limit_audio_encoder_type(std::int32_t chassis_type);
std::int32_t limit_audio_decoder_type(std::int32_t stream_type);
std::int32_t limit_pass_audio_type(std::int32_t stream_type);
std::int32_t limit_video_decoder_type(std::int32_t stream_type);
std::int32_t limit_audio_bitrate(std::int32_t chassis_type, std::int32_t unused, std::int32_t code);
std::int32_t limit_audio_sample_rate(std::int32_t code);
void limit_audio_aligned_pes(std::int32_t frames_code, std::int32_t* aligned_pes, std::int32_t* frames_per_pes);
// 0 for the 576-line frame-rate codes, 1 otherwise.
std::int32_t get_pn(std::int32_t framerate_code);
std::int32_t r581_get_user_set_framerate(std::int32_t std_code, std::int32_t input_fr, std::int32_t user_fr);
std::int32_t limt_video_framerate(std::int32_t follow, std::int32_t framerate_code);
// Output resolution of a standard code; the result is the follow-input flag.
std::int32_t limit_video_std_get(std::int32_t std_code, std::int32_t input_fr, std::int32_t* width,
                                 std::int32_t* height);
void limit_logo_display(std::int32_t group_config, std::int32_t* max_w, std::int32_t* max_h);
void limit_eas_display(std::int32_t group_config, std::int32_t* max_w, std::int32_t* max_h);
