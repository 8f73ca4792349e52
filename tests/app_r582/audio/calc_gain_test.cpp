/*
 * Checks the fixed volume table twice: against a few literal words, then by recomputing each
 * step's gain from its decibels and comparing it with the stored mantissa and exponent.
 */
#include "app_r582/audio/calc_gain.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct Row {
    int step;
    int db;
    std::int32_t exponent;
    std::uint32_t mantissa;
};

TEST(VolumeTable, FixedStepsAsTheChipTakesThem) {
    const Row rows[] = {
        {0, 0, 127, 0x40000000},   {1, 0, 127, 0x40000000},   {12, 6, 127, 0x7FB260B5},
        {13, -6, 126, 0x4026E73C}, {40, 20, 130, 0x50000000}, {41, -20, 123, 0x66666666},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.step);
        EXPECT_EQ(d7_volume_db(r.step), r.db);
        EXPECT_EQ(d7_volume_calc[r.step].exponent, r.exponent);
        EXPECT_EQ(std::uint32_t(d7_volume_calc[r.step].mantissa), r.mantissa);
    }
}

TEST(VolumeTable, EveryStepIsItsGainNormalisedAndTruncated) {
    for (int i = 0; i < kVolumeSteps; ++i) {
        SCOPED_TRACE(i);
        // Even steps raise and odd steps lower by half the step number: 12 is +6 dB, 13 is -6 dB,
        // while 0 and 1 are both 0 dB.
        const int db = i < 2 ? 0 : (i % 2 ? -(i / 2) : i / 2);
        ASSERT_EQ(d7_volume_db(i), db);
        const d7_volume_word w = d7_volume_calc[i];
        ASSERT_GE(w.mantissa, 1 << 30);
        ASSERT_LE(std::uint32_t(w.mantissa), 0x7FFFFFFFu);
        const double want = std::pow(10.0, db / 20.0);
        // The mantissa has 30 fraction bits and the exponent a bias of 127. Step 13 gives
        // 0x4026E73C / 2^30, about 1.00237, times 2^-1, about 0.50119.
        const double got = std::ldexp(double(w.mantissa), w.exponent - 127 - 30);
        // Truncation loses less than one unit of the mantissa's last place.
        EXPECT_LE(got, want);
        EXPECT_GT(got, want - std::ldexp(1.0, w.exponent - 127 - 30));
    }
    // Outside the table: 0 dB.
    EXPECT_EQ(d7_volume_calc[42].mantissa, 0x40000000);
    EXPECT_EQ(d7_volume_calc[-1].exponent, 127);
}

}  // namespace
