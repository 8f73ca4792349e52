// Audio block: one track of one output port.
#include "app_r582/audio/audioalc.h"
#include "app_r582/comm/blocks/block_common.h"
#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/comm/blocks/blocks.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "platform/common/log.h"

// Turns an audio block into registry writes and lists the same field-to-entry pairs for
// table_fields. The block index carries the port in its low 16 bits and the track above them; port
// kind and track together choose the tables. audParamSet writes the rows, keeps the port's
// loudness switch in alc_onoff, applies, then sets the card-wide loudness summary from that table
// and applies again. aud_fields walks the same tables under the same conditions, so a change to
// the choice of tables has to be made in both.
R582_REPORT_LEVEL(1);

namespace r582::blocks {
namespace {

using S = r582_aud_param_t;
// Gives the rows a plain function pointer that reads one member and casts it to the registry's
// signed 32-bit value.
template <auto M>
constexpr auto F = &word<S, M>;

// The third value makes entry_of add the port to the id, so a block for port 5 writes
// FPGACONFIG_V_0_A0_ON_OFF + 5.
constexpr target kFpgaA0 = {mod::fpgaconfig, FPGACONFIG_V_0_A0_ON_OFF, true};
constexpr target kFpgaA1 = {mod::fpgaconfig, FPGACONFIG_V_0_A1_ON_OFF, true};

// Rows are written from top to bottom. The on/off field has two rows because both the multi-screen
// module and the FPGA configuration need it.
constexpr row<S> kMultiScreen0[] = {
    {F<&S::audEncOnoff>, ms_param(MSCTRL_A_ENC0_ONOFF)},
    {F<&S::audEncOnoff>, kFpgaA0},
    {F<&S::audOutputStandard>, ms_param(MSCTRL_A_OUTPUT0_TYPE)},
    {F<&S::audEncBR>, ms_param(MSCTRL_A_OUTPUT0_BITRATE)},
    {F<&S::audEncVol>, ms_param(MSCTRL_A_OUTPUT0_VOLUME)},
    {F<&S::audEncSR>, ms_param(MSCTRL_A_SAMLE_RATE)},
    {F<&S::audEncChan>, ms_param(MSCTRL_A_OUTPUT0_CHAN)},
    {F<&S::audAlignedPES>, ms_param(MSCTRL_A_OUTPUT0_ALIGNEDPES)},
    {F<&S::audAACMode>, ms_param(MSCTRL_A_AAC0_MODE)},
    {F<&S::audDelay>, ms_param(MSCTRL_A_OUTPUT0_DELAY)},
};
// Has no audEncSR row, so the sample rate in a track 1 block reaches no registry entry.
constexpr row<S> kMultiScreen1[] = {
    {F<&S::audEncOnoff>, ms_param(MSCTRL_A_ENC1_ONOFF)},
    {F<&S::audEncOnoff>, kFpgaA1},
    {F<&S::audOutputStandard>, ms_param(MSCTRL_A_OUTPUT1_TYPE)},
    {F<&S::audEncBR>, ms_param(MSCTRL_A_OUTPUT1_BITRATE)},
    {F<&S::audEncVol>, ms_param(MSCTRL_A_OUTPUT1_VOLUME)},
    {F<&S::audEncChan>, ms_param(MSCTRL_A_OUTPUT1_CHAN)},
    {F<&S::audAlignedPES>, ms_param(MSCTRL_A_OUTPUT1_ALIGNEDPES)},
    {F<&S::audAACMode>, ms_param(MSCTRL_A_AAC1_MODE)},
    {F<&S::audDelay>, ms_param(MSCTRL_A_OUTPUT1_DELAY)},
};
// Used for multi-screen ports too, after kMultiScreen0; the FPGA switch is then written twice with
// the same value.
constexpr row<S> kChannel0[] = {
    {F<&S::audEncOnoff>, d7_param(D7CTRL_A_ENC0_ONOFF)},
    {F<&S::audEncOnoff>, kFpgaA0},
    {F<&S::audOutputStandard>, d7_param(D7CTRL_A_OUTPUT0_TYPE)},
    {F<&S::audEncBR>, d7_param(D7CTRL_A_OUTPUT0_BR)},
    {F<&S::audEncVol>, d7_param(D7CTRL_A_OUTPUT0_VOLUME)},
    {F<&S::audEncSR>, d7_param(D7CTRL_A_SAMPLE_RATE)},
    {F<&S::audAlignedPES>, d7_param(D7CTRL_A_OUTPUT0_ALIGNED_PES)},
    {F<&S::audDelay>, d7_param(D7CTRL_A_OUTPUT0_DELAY)},
    {F<&S::audEncChan>, d7_param(D7CTRL_A_OUTPUT0_CHAN)},
    {F<&S::audAACMode>, d7_param(D7CTRL_A_AAC0_MODE)},
};
// Track 1: eight channel parameters, no sample rate.
constexpr row<S> kChannel1[] = {
    {F<&S::audEncOnoff>, d7_param(D7CTRL_A_ENC1_ONOFF)},
    {F<&S::audEncOnoff>, kFpgaA1},
    {F<&S::audOutputStandard>, d7_param(D7CTRL_A_OUTPUT1_TYPE)},
    {F<&S::audEncBR>, d7_param(D7CTRL_A_OUTPUT1_BR)},
    {F<&S::audEncVol>, d7_param(D7CTRL_A_OUTPUT1_VOLUME)},
    {F<&S::audAlignedPES>, d7_param(D7CTRL_A_OUTPUT1_ALIGNED_PES)},
    {F<&S::audDelay>, d7_param(D7CTRL_A_OUTPUT1_DELAY)},
    {F<&S::audEncChan>, d7_param(D7CTRL_A_OUTPUT1_CHAN)},
    {F<&S::audAACMode>, d7_param(D7CTRL_A_AAC1_MODE)},
};
// Loudness control of the port, carried by track 0.
constexpr row<S> kLoudness[] = {
    {F<&S::audAlcMode>, {mod::audioalc, ALC_ONOFF, true}},
    {F<&S::audTargetLoudness>, {mod::audioalc, ALC_TARGET_LOUDNESS, true}},
    {F<&S::audLoudnessMode>, {mod::audioalc, ALC_LOUDNESS_MODE, true}},
};

// The loudness module hears which ports have loudness control on; it is
// started with the first such port and left running after the last.
void loudness_summary(const writer& w) {
    // Bit q stands for port q: with loudness control on at ports 0 and 5, count is 2 and the mask
    // is 0x21.
    std::uint32_t mask = 0;
    int count = 0;
    // Scans the whole table because a block brings the switch of one port only, while the mask
    // replaces the bits of every port at once.
    for (int q = 0; q < kR582Ports; ++q) {
        if (alc_onoff[q].load() != 0) {
            ++count;
            mask |= 1u << q;
        }
    }
    // Written even when the mask is zero, so that switching off the last port clears its bit.
    w.set(mod::audioalc, 0, ALC_PORT_NUMBER, std::int32_t(mask));
    if (count > 0) w.set(mod::audioalc, 0, ALC_CTRL, 1);
}

}  // namespace

// Index 0x00010004 means port 4, track 1. A track other than 0 or 1 writes none of its fields, but
// the summary is still refreshed and the index returned.
int audParamSet(pthread_link_handle link, const S& b) {
    int p = port_of(b.head.index);
    std::uint32_t track = b.head.index >> 16;
    // port_of masks to 16 bits and cannot be negative, so the upper bound is enough. It must come
    // before alc_onoff is indexed with p.
    if (p >= kR582Ports) return -1;
    writer w(link, p);
    if (track == 0 || track == 1) {
        // A multi-screen port gets its Multiscreen rows here and then falls through to the D7ctrl
        // rows below; other ports get only the latter.
        if (is_multi_screen_port(p)) {
            if (track == 0) {
                w.rows(b, kMultiScreen0);
                alc_onoff[p] = std::int32_t(b.audAlcMode);
                w.rows(b, kLoudness);
            } else {
                w.rows(b, kMultiScreen1);
            }
        }
        if (track == 0) {
            w.rows(b, kChannel0);
            // Has to be stored before loudness_summary runs, which reads the table and not the
            // block.
            alc_onoff[p] = std::int32_t(b.audAlcMode);
            LOG_INF("audio:%d, audAlcMode:%d\r\n", p, int(b.audAlcMode));
            w.rows(b, kLoudness);
        } else {
            w.rows(b, kChannel1);
        }
    }
    // Applies the port's own settings first; the second apply below covers what loudness_summary
    // sets.
    w.apply();
    loudness_summary(w);
    w.apply();
    return int(b.head.index);
}

// Repeats the table choice of audParamSet, including the loudness rows that a multi-screen port
// gets twice. Track 0 of port 4 lists 10 + 3 + 10 + 3 = 26 entries, track 0 of port 5 lists 13,
// and a track above 1 lists none.
void aud_fields(field_list& out, int p, std::uint32_t track) {
    const bool ms = is_multi_screen_port(p);
    if (track == 0) {
        if (ms) {
            list_rows(out, p, kMultiScreen0);
            list_rows(out, p, kLoudness);
        }
        list_rows(out, p, kChannel0);
        list_rows(out, p, kLoudness);
    } else if (track == 1) {
        if (ms) list_rows(out, p, kMultiScreen1);
        list_rows(out, p, kChannel1);
    }
}

int audParamUpdate(std::span<std::uint8_t> sendData, std::uint32_t index) {
    return put_zero_reply<S>(sendData, R582_AUD_CMD, index);
}

}  // namespace r582::blocks
