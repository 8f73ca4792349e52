// Audio limit rules: which work modes a port's chip half can combine, how
// many AAC inputs one chip decodes, which channel modes and bit-rate codes
// each output standard allows, and the PSI track switches.
#include <array>

#include "r582_trc/r582_card.h"
#include "r582_trc/r582_fields.h"
#include "r582_trc/r582_limits.h"

namespace {

constexpr int kCodes = 14;  // bit-rate codes 0 to 13

using r582::trc::bad_port;
using r582::trc::set;

r582_aud_param_t* tracks(R582CardObj* obj, int port) { return obj->card_block->params.port_param[port].AudParams; }

constexpr std::uint32_t at_most(std::uint32_t code, std::uint32_t cap) { return code > cap ? cap : code; }
constexpr std::uint32_t at_least(std::uint32_t code, std::uint32_t floor) { return code < floor ? floor : code; }

// Work modes: 0 off, 1 encoding, 2 pass-through, 3 transcoding.
constexpr std::uint32_t kAudio0Select[2][4] = {{0, 2, 2, 3}, {0, 2, 2, 3}};

// [card work type - 1][hd][mode of track 0][mode of track 1]
constexpr std::uint32_t kAudio1Select[2][2][4][4] = {
    {{{0, 2, 2, 2}, {0, 2, 2, 2}, {0, 2, 2, 2}, {0, 2, 2, 2}},   // transcoding card, SD half
     {{0, 2, 2, 3}, {0, 2, 2, 3}, {0, 2, 2, 3}, {0, 2, 2, 3}}},  // transcoding card, HD half
    {{{0, 2, 2, 3}, {0, 2, 2, 2}, {0, 2, 2, 3}, {0, 2, 2, 2}},   // multi-screen card, SD half
     {{0, 2, 2, 3}, {0, 2, 2, 3}, {0, 2, 2, 3}, {0, 2, 2, 3}}},  // multi-screen card, HD half
};

// [row: 0 track 0, 1 other tracks][vidCapSel][mode]. Only the rows of
// vidCapSel 0 (video off) and 1 (on) are known; the layer stores 0 or 1, and
// any other stored value counts as video on.
constexpr std::uint32_t kVidAudMap[2][2][4] = {
    {{0, 0, 0, 0}, {0, 1, 2, 1}},
    {{0, 0, 0, 0}, {0, 1, 2, 1}},
};

using CodeMap = std::array<std::uint32_t, kCodes>;
template <class F> constexpr CodeMap code_map(F f) {
    CodeMap m{};
    for (std::uint32_t c = 0; c < kCodes; ++c) m[c] = f(c);
    return m;
}

// [sample rate 0-2][AAC-LC, HE-AAC v1, HE-AAC v2][class mono, stereo, multichannel][code].
// Known: AAC-LC at sample rate 0 (stereo any code, mono at most 9,
// multichannel at least 5) and HE-AAC v2 (stereo only, at most 5 at sample
// rate 0 and 3 otherwise). Assumed: AAC-LC keeps those limits at every
// sample rate and HE-AAC v1 shares them; the HE-AAC v2 cap applies to every
// class (the other rules make it stereo first).
constexpr auto kAacMap = [] {
    std::array<std::array<std::array<CodeMap, 3>, 3>, 3> m{};
    for (int sr = 0; sr < 3; ++sr) {
        for (int s = 0; s < 2; ++s) {
            m[sr][s][0] = code_map([](std::uint32_t c) { return at_most(c, 9); });
            m[sr][s][1] = code_map([](std::uint32_t c) { return c; });
            m[sr][s][2] = code_map([](std::uint32_t c) { return at_least(c, 5); });
        }
        std::uint32_t cap = sr == 0 ? 5 : 3;
        for (int k = 0; k < 3; ++k) m[sr][2][k] = code_map([cap](std::uint32_t c) { return at_most(c, cap); });
    }
    return m;
}();

// Layer II: [mono, stereo][code]; there is no multichannel Layer II.
constexpr CodeMap kMp2Map[2] = {
    code_map([](std::uint32_t c) { return at_most(c, 9); }),
    code_map([](std::uint32_t c) { return c <= 3 ? 3u : c == 4 ? 5u : c; }),
};
constexpr CodeMap kAc3Map[3] = {
    code_map([](std::uint32_t c) { return at_least(c, 2); }),
    code_map([](std::uint32_t c) { return at_least(c, 5); }),
    code_map([](std::uint32_t c) { return at_least(c, 10); }),
};

constexpr std::uint32_t kRates[13] = {32000,  48000,  56000,  64000,  80000,  96000, 112000,
                                      128000, 160000, 192000, 224000, 256000, 320000};

// Channel class of a channel mode: mono 0, stereo 1, multichannel 2.
std::uint32_t channel_class(std::uint32_t chan) { return chan < 3 ? chan : 2; }

}  // namespace

std::uint32_t r582_audio_rate_transfer(std::uint32_t code) { return code < 13 ? kRates[code] : 384000; }

int r582_audio_work_mode_limit(R582CardObj* obj, int port) {
    // A card of no known kind has no table row: its modes stay.
    if (bad_port(port) || obj->card_work_type < 1 || obj->card_work_type > 2) return 0;
    r582_aud_param_t* a = tracks(obj, port);
    std::uint32_t kind = obj->card_work_type - 1;
    int changed = 0;
    if (a[0].audEncOnoff < 4) changed |= set(&a[0].audEncOnoff, kAudio0Select[kind][a[0].audEncOnoff]);
    if (a[0].audEncOnoff < 4 && a[1].audEncOnoff < 4) {
        std::uint32_t hd = r582_port_hd(obj, port);
        changed |= set(&a[1].audEncOnoff, kAudio1Select[kind][hd][a[0].audEncOnoff][a[1].audEncOnoff]);
    }
    return changed;
}

void r582_set_vid_aud_sel(R582CardObj* obj, int port, int track) {
    if (bad_port(port) || track < 0 || track > 3) return;
    r582_aud_param_t& a = tracks(obj, port)[track];
    std::uint32_t cap = obj->card_block->params.port_param[port].VidParams.vidCapSel;
    bbPrintf("audio%d:%d,vid:%d\r\n", track, int(a.audEncOnoff), int(cap));
    if (a.audEncOnoff < 4) a.audEncOnoff = kVidAudMap[track == 0 ? 0 : 1][cap != 0][a.audEncOnoff];
}

int r582_set_audio_para_limit(R582CardObj* obj, int port) {
    if (bad_port(port)) return 0;
    R582CardParamT* b = obj->card_block;
    r582_aud_param_t* a = tracks(obj, port);
    int changed = 0;
    if (b->params.SysStat.firmwareVersion == 2)
        for (int t = 0; t < 4; ++t)
            if (a[t].audOutputStandard == 5) changed |= set(&a[t].audOutputStandard, 4);
    std::uint32_t sr = a[0].audEncSR;
    for (int t = 0; t < 4; ++t) {
        std::uint32_t std_ = a[t].audOutputStandard, chan = a[t].audEncChan;
        if (std_ == 3 || (std_ == 4 && chan == 3) || (sr != 0 && chan == 3)) changed |= set(&a[t].audEncChan, 1);
    }
    for (int t = 0; t < 4; ++t) {
        std::uint32_t c = channel_class(a[t].audEncChan);
        // A code beyond the table (a damaged file) is read as the top code.
        std::uint32_t code = a[t].audEncBR < kCodes ? a[t].audEncBR : kCodes - 1;
        std::uint32_t std_ = a[t].audOutputStandard;
        const CodeMap* m = nullptr;
        if (std_ >= 1 && std_ <= 3) m = &kAacMap[sr < 3 ? sr : 2][std_ - 1][c];
        else if (std_ == 4) m = &kMp2Map[c == 0 ? 0 : 1];
        else if (std_ == 5 || std_ == 6) m = &kAc3Map[c];
        if (m) changed |= set(&a[t].audEncBR, (*m)[code]);
    }
    r582_psi_program_t& p0 = b->psiInfo[port].program[0];
    for (int t = 0; t < 4; ++t) p0.track[t + 1].enable = a[t].audEncOnoff != 0 ? 1 : 0;
    return changed;
}

int r582_audio_trc_num_limit(R582CardObj* obj, R582CardParamT* block) {
    if (!block) return 0;
    int switched = 0;
    auto aac_transcode = [&](int port, int t) {
        const r582_port_param_t& pp = block->params.port_param[port];
        std::uint32_t fmt = pp.TsRcvParams.rcvAudFormat[t];
        return pp.AudParams[t].audEncOnoff == 3 && (fmt == 15 || fmt == 17);
    };
    for (int g = 0; g < 3; ++g) {
        int count = 0;
        for (int p = 8 * g; p < 8 * g + 8; ++p)
            for (int t = 0; t < 2; ++t) count += aac_transcode(p, t);
        for (int p = 8 * g + 7; p >= 8 * g && count > 6; --p)
            for (int t = 1; t >= 0 && count > 6; --t) {
                if (!aac_transcode(p, t)) continue;
                block->params.port_param[p].AudParams[t].audEncOnoff = 2;
                --count;
                ++switched;
            }
    }
    (void)obj;
    return switched;
}

int r582_aac_ac3_channel_limit(R582CardObj* obj, int port) {
    if (bad_port(port) || obj->port_work_type[port] != 1) return 0;
    r582_aud_param_t* a = tracks(obj, port);
    int changed = 0;
    for (int t = 0; t < 2; ++t)
        if (a[t].audEncChan == 3) changed |= set(&a[t].audEncChan, 1);
    return changed;
}
