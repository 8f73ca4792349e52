// Gains of the chips' audio post-processing. The chip takes a gain v as a
// mantissa and an exponent: v = mantissa / 2^30 * 2^(exponent - 127).
#pragma once

#include <array>
#include <cstdint>

inline constexpr int kVolumeSteps = 42;

// One fixed volume step as the chip takes it.
struct d7_volume_word {
    std::int32_t exponent;
    std::int32_t mantissa;  // normalised to [2^30, 2^31)
};

// The fixed steps: entry 2k is +k dB and entry 2k + 1 is -k dB for k = 1 to
// 20; entries 0 and 1 are 0 dB.
struct d7_volume_table {
    std::array<d7_volume_word, kVolumeSteps> step;
    // A step outside the table (the parameter rows keep it in 0-41) reads
    // as 0 dB.
    const d7_volume_word& operator[](int i) const {
        return step[i >= 0 && i < kVolumeSteps ? std::size_t(i) : 0];
    }
};

extern const d7_volume_table d7_volume_calc;

// The gain in dB of a step of d7_volume_calc.
int d7_volume_db(int step);
