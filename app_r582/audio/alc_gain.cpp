/*
 * Works in three steps: a dB difference becomes a linear gain, the gain scales the volume, and the
 * result is split into mantissa and exponent.
 */
#include "app_r582/audio/alc_gain.h"

#include <cmath>

#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

float calc_gain(float target, float measured) {
    return float(std::pow(10.0, (double(target) - double(measured)) / 20.0));
}

float get_audio_volume(float volume, float gain) { return volume * gain; }

alc_volume_word get_float_mantissa_exponent(float* volume) {
    float v = *volume;
    if (v > kAlcMaxVolume) {
        LOG_WRN("volum > 10");
        *volume = kAlcMaxVolume;
        return {0x50000000, 130};
    }
    // Also a volume that is not a number: the quietest step is the safe end.
    if (!(v >= kAlcMinVolume)) {
        LOG_WRN("volum < 0.104166");
        *volume = kAlcMinVolume;
        return {0x66666666, 123};
    }
    int e = 0;
    // A volume of 1.0 splits into 0.5 x 2^1, which gives mantissa 0x20000000 and exponent 128.
    float m = std::frexp(v, &e);
    return {std::int32_t(m * float(1 << 30)), e + 127};
}
