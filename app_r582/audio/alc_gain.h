// Arithmetic of the loudness control: the gain that brings a measured
// loudness to its target, and the chip's volume words for a gain. The words
// must come out the same on every host, so the file is built without
// contracted multiply-adds.
#pragma once

#include <cstdint>

// 10^((target - measured) / 20), computed in double precision.
float calc_gain(float target, float measured);
// The new working volume: volume x gain.
float get_audio_volume(float volume, float gain);

// A gain as the chip's post-processing takes it:
// v = mantissa / 2^30 x 2^(exponent - 127).
struct alc_volume_word {
    std::int32_t mantissa;
    std::int32_t exponent;
};

inline constexpr float kAlcMaxVolume = 10.0f;
inline constexpr float kAlcMinVolume = 0.104166f;

// The words of *volume, which is first held to [0.104166, 10]: the two
// ends have fixed words, every other volume m x 2^e (0.5 <= m < 1) gives
// mantissa m x 2^30 (truncated) and exponent e + 127.
alc_volume_word get_float_mantissa_exponent(float* volume);
