/*
 * Fills the fixed volume table once during static initialisation, converting each step to dB and
 * then to a chip word.
 */
#include "app_r582/audio/calc_gain.h"

#include <cmath>

namespace {

// 10^(dB/20) in double precision, its mantissa truncated.
d7_volume_word step_word(int db) {
    int e = 0;
    double m = std::frexp(std::pow(10.0, db / 20.0), &e);  // m in [0.5, 1)
    // The word wants a mantissa from 1 to 2, so m doubles and the exponent drops by one: 0 dB
    // gives 2^30 and 127.
    return {e - 1 + 127, std::int32_t(m * 2.0 * double(1 << 30))};
}

d7_volume_table make_table() {
    d7_volume_table t{};
    for (int i = 0; i < kVolumeSteps; ++i) t.step[std::size_t(i)] = step_word(d7_volume_db(i));
    return t;
}

}  // namespace

int d7_volume_db(int step) {
    if (step < 2 || step >= kVolumeSteps) return 0;
    return step % 2 ? -(step / 2) : step / 2;
}

const d7_volume_table d7_volume_calc = make_table();
