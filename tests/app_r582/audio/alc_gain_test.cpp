#include "app_r582/audio/alc_gain.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

TEST(AlcGain, GainOfTargetAndAverage) {
    float g = calc_gain(-10.0f, -16.0f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(g), std::bit_cast<std::uint32_t>(1.99526231f));
    EXPECT_EQ(calc_gain(-23.0f, -23.0f), 1.0f);
    EXPECT_EQ(calc_gain(-30.0f, -10.0f), 0.1f);
    EXPECT_EQ(get_audio_volume(2.0f, 0.25f), 0.5f);
}

// The words the chip is given, the gain they stand for, and the working
// volume left behind. The low end's fixed word is 0.1 (the fixed table's
// -20 dB step) while the working volume stops at 0.104166.
TEST(AlcGain, VolumeWordsAndClamps) {
    struct Case {
        float volume;
        std::int32_t mantissa, exponent;
        double chip;
        float after;
    } cases[] = {
        {calc_gain(-10.0f, -16.0f), 0x3FD93040, 128, 1.99526231, calc_gain(-10.0f, -16.0f)},  // m 0.99763, e 1
        {1.0f, 0x20000000, 128, 1.0, 1.0f},        // 0.5 x 2^1
        {10.0f, 0x28000000, 131, 10.0, 10.0f},     // the top itself goes by frexp
        {12.0f, 0x50000000, 130, 10.0, 10.0f},
        {10.5f, 0x50000000, 130, 10.0, 10.0f},     // just above the top
        {0.05f, 0x66666666, 123, 0.1, 0.104166f},
        {0.104166f, 0x35553F00, 124, 0.104166, 0.104166f},  // the bottom itself: 0.83333 x 2^-3
        {std::numeric_limits<float>::quiet_NaN(), 0x66666666, 123, 0.1, 0.104166f},
    };
    for (const Case& c : cases) {
        float v = c.volume;
        alc_volume_word w = get_float_mantissa_exponent(&v);
        EXPECT_EQ(w.mantissa, c.mantissa) << c.volume;
        EXPECT_EQ(w.exponent, c.exponent) << c.volume;
        EXPECT_EQ(v, c.after) << c.volume;
        EXPECT_NEAR(std::ldexp(double(w.mantissa) / double(1 << 30), w.exponent - 127), c.chip, 1e-6) << c.volume;
    }
}

}  // namespace
