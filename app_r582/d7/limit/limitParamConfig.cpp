/*
 * Translates numeric codes and bounds numbers through small functions that depend on their
 * arguments alone. Results come back as return values or through output pointers, which may be
 * null. A code without a case of its own falls to a default instead of an error, so callers cannot
 * tell a bad code from a valid one. Level selection reuses the profile rule, and the resolution
 * lookup relies on get_pn for its line count.
 */
#include "app_r582/d7/limit/limitParamConfig.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/common/log.h"

R582_REPORT_LEVEL(3);

namespace {

std::int32_t clamp(std::int32_t v, std::int32_t lo, std::int32_t hi) { return std::min(std::max(v, lo), hi); }

// The first port of every group of four carries the full-rate encoder.
bool full_rate_port(std::int32_t port) { return port >= 0 && port <= 20 && port % 4 == 0; }

}  // namespace

std::int32_t check_audio_pass_enable(std::int32_t onoff) { return onoff == 0 || onoff == 2 ? 1 : 0; }

// Only the upper end is capped; zero and negative rates pass through. Ports 0, 4, 8 up to 20 may
// have 15,000,000, while port 3 or 24 is held to 7,000,000.
std::int32_t limit_video_bitrate(std::int32_t bitrate, std::int32_t port) {
    std::int32_t cap = full_rate_port(port) ? 15000000 : 7000000;
    return std::min(bitrate, cap);
}

std::int32_t limit_profile_config(std::int32_t encoder_type, std::int32_t h264, std::int32_t mpeg2) {
    return encoder_type == 1 ? mpeg2 : h264;
}

std::int32_t limit_level_config(std::int32_t encoder_type, std::int32_t h264, std::int32_t mpeg2) {
    return limit_profile_config(encoder_type, h264, mpeg2);
}

std::int32_t limit_gop_structure(std::int32_t min_m, std::int32_t max_m) {
    // Tested first so that a maximum of 0 gives 0 for any minimum; otherwise min 2 with max 0
    // would give 1.
    if (max_m == 0) return 0;
    if (min_m > max_m) return 1;
    return min_m;
}

// Rounds the size up to a multiple of m, with 0 standing for 12. The sum is done in 64 bits so
// neither the absolute value of m nor the rounding can overflow.
std::int32_t limit_gop_size(std::int32_t gop_size, std::int32_t m) {
    std::int64_t g = gop_size == 0 ? 12 : gop_size;
    std::int64_t step = std::llabs(std::int64_t(m));
    // The test for 0 must come before the remainder, which would otherwise divide by zero.
    if (m == 0 || m == -1 || g % step == 0) return std::int32_t(g);
    // Size 15 with m 4 gives (3 + 1) * 4 = 16. Negative sizes add nothing, as division already
    // truncates toward zero: -15 gives -12.
    std::int64_t up = (g / step + (g > 0 ? 1 : 0)) * step;
    return std::int32_t(std::min<std::int64_t>(up, std::numeric_limits<std::int32_t>::max()));
}

std::int32_t limit_audio_encoder_type(std::int32_t chassis_type) {
    switch (chassis_type) {
    case 1: return CW_HOSTIF_AUDIO_ENCODING_AACLC;
    case 2: return CW_HOSTIF_AUDIO_ENCODING_AACHE;
    case 3: return CW_HOSTIF_AUDIO_ENCODING_AACHEV2;
    case 4: return CW_HOSTIF_AUDIO_ENCODING_MPEG;
    case 5: return CW_HOSTIF_AUDIO_ENCODING_DDPRO;
    case 6: return CW_HOSTIF_AUDIO_ENCODING_DDP;
    case 7: return CW_HOSTIF_AUDIO_ENCODING_302MPCM;
    default: return CW_HOSTIF_AUDIO_ENCODING_MPEG;
    }
}

std::int32_t limit_audio_decoder_type(std::int32_t stream_type) {
    switch (stream_type) {
    case 15: return CW_HOSTIF_AUDIO_ENCODING_AACLC;
    case 17: return CW_HOSTIF_AUDIO_ENCODING_AACHE;
    case 6:
    case 129: return CW_HOSTIF_AUDIO_ENCODING_AC3;
    case 135: return CW_HOSTIF_AUDIO_ENCODING_DDP;
    default: return CW_HOSTIF_AUDIO_ENCODING_MPEG;
    }
}

// Answers in the codes limit_audio_encoder_type accepts: stream type 15 gives 1, which that
// function maps to AACLC.
std::int32_t limit_pass_audio_type(std::int32_t stream_type) {
    switch (stream_type) {
    case 6:
    case 129: return 5;
    case 17: return 2;
    case 15: return 1;
    default: return 4;
    }
}

std::int32_t limit_video_decoder_type(std::int32_t stream_type) { return stream_type == 27 ? 0 : 1; }

std::int32_t limit_audio_bitrate(std::int32_t chassis_type, std::int32_t, std::int32_t r) {
    switch (chassis_type) {
    case 1: return clamp(r, 0, 13);
    case 2: return clamp(r, 0, 9);
    case 3: return clamp(r, 0, 5);
    // Code 3 survives as the one value below 5; 0, 1, 2 and 4 all become 5.
    case 4:
        if (r > 13) return 13;
        if (r > 4) return r;
        return r == 3 ? 3 : 5;
    case 5: return clamp(r, 2, 16);
    case 6:
    case 7:
        if (r > 16) return 16;
        return r <= 4 ? 5 : r;
    default:
        if (r > 13) return 13;
        return r <= 4 ? 5 : r;
    }
}

std::int32_t limit_audio_sample_rate(std::int32_t code) {
    if (code == 1) return 2;
    if (code == 2) return 1;
    return 3;
}

// Zero means aligned with one frame; other codes turn alignment off and serve as the frame count,
// at most 10.
void limit_audio_aligned_pes(std::int32_t n, std::int32_t* aligned_pes, std::int32_t* frames_per_pes) {
    std::int32_t aligned = n == 0 ? 1 : 0;
    std::int32_t frames = n == 0 ? 1 : std::min(n, 10);
    if (aligned_pes) *aligned_pes = aligned;
    if (frames_per_pes) *frames_per_pes = frames;
}

std::int32_t get_pn(std::int32_t fr) { return fr == 1 || fr == 2 || fr == 3 || fr == 6 ? 0 : 1; }

std::int32_t r581_get_user_set_framerate(std::int32_t s, std::int32_t input, std::int32_t user) {
    // Comes before the user's choice, so an unknown standard gives 3 even when a user rate is set.
    if (s > 18 || s <= 0) return 3;
    bool progressive = (s >= 5 && s <= 7) || s >= 14;
    if (user != 0) return user;
    if (progressive) return input;
    // Interlaced outputs cannot carry the double rates: 6, 7, 8 become 3, 4, 5.
    return input >= 6 && input <= 8 ? input - 3 : input;
}

std::int32_t limt_video_framerate(std::int32_t follow, std::int32_t fr) {
    // Without follow, codes 6, 7, 8 drop to 3, 4, 5. The range check then applies to the shifted
    // value.
    std::int32_t v = follow ? fr : (fr > 5 ? fr - 3 : fr);
    return v >= 1 && v <= 8 ? v : 3;
}

std::int32_t limit_video_std_get(std::int32_t s, std::int32_t input_fr, std::int32_t* width, std::int32_t* height) {
    struct Res {
        std::int32_t w, h;  // h 0: 480 or 576 lines by the input rate
    };
    static constexpr Res kRes[19] = {
        {720, 576}, {1920, 1080}, {1440, 1080}, {1280, 1080}, {960, 1080}, {1280, 720}, {960, 720},
        {640, 720}, {720, 0},     {704, 0},     {544, 0},     {528, 0},     {480, 0},    {352, 0},
        {640, 480}, {640, 360},   {480, 320},   {496, 288},   {352, 288},
    };
    // Also guards the table index, which must stay within 0 to 18; entry 0 is the size used when
    // following the input.
    bool follow = s <= 0 || s > 18;
    Res r = follow ? kRes[0] : kRes[s];
    // Standard 8 with rate code 3 gives 720x576, with rate code 4 it gives 720x480.
    if (r.h == 0) r.h = get_pn(input_fr) ? 480 : 576;
    if (width) *width = r.w;
    if (height) *height = r.h;
    LOG_INF("w=%d,h=%d,follow input=%d", r.w, r.h, follow ? 1 : 0);
    return follow ? 1 : 0;
}

void limit_logo_display(std::int32_t group_config, std::int32_t* max_w, std::int32_t* max_h) {
    bool hd = group_config == 8;
    if (max_w) *max_w = hd ? 480 : 192;
    if (max_h) *max_h = hd ? 270 : 128;
}

void limit_eas_display(std::int32_t group_config, std::int32_t* max_w, std::int32_t* max_h) {
    if (max_w) *max_w = 40960;
    if (max_h) *max_h = group_config == 8 ? 90 : 40;
}
