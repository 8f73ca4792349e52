// Variable rows of a port's four audio tracks (the id is the row's first
// id plus the track) and their summary texts.
#include <cstdio>

#include "r582_trc/r582_auto.h"
#include "r582_trc/r582_limits.h"
#include "r582_trc/r582_var_rows.h"
#include "r582_trc/r582_var_support.h"

using namespace r582::var;

namespace {

using AP = r582_aud_param_t;

// Work mode 3 is the value that counts as transcoding here; the work mode rows accept 0 to 3. As a
// row guard it looks at the row's own track through c.sub.
bool transcoding(const Call& c) { return A(c).audEncOnoff == 3; }
// The row guarded by this (1880) keeps its one value for the port in track 0, so any of the four
// tracks in mode 3 must open it. Testing track 0 alone would lock the value while only track 2
// transcodes.
bool any_transcoding(const Call& c) {
    for (int t = 0; t < 4; ++t)
        if (A(c, t).audEncOnoff == 3) return true;
    return false;
}
// Same idea for rows 1881 to 1883, also kept in track 0, but any work mode other than 0 is enough.
bool any_on(const Call& c) {
    for (int t = 0; t < 4; ++t)
        if (A(c, t).audEncOnoff != 0) return true;
    return false;
}
// AAC modes only for an AAC output of a transcoding track.
bool aac_transcoding(const Call& c) {
    // Both conditions must hold: standard 2 in work mode 1 is refused, and so is standard 5 in
    // work mode 3.
    std::uint32_t s = A(c).audOutputStandard;
    return s >= 1 && s <= 3 && A(c).audEncOnoff == 3;
}

// The limit function gets the port and no track, so one wrapper serves the rows of all four
// tracks.
void para_rules(const Call& c) { r582_set_audio_para_limit(c.obj, port_of(c)); }

// Tracks 0 and 1. The work mode is limited first, so the parameter limit works on the mode that
// step leaves. The last call takes the whole block instead of one port, as a change on this port
// can bear on the others.
void work_mode_01(const Call& c) {
    r582_audio_work_mode_limit(c.obj, port_of(c));
    r582_set_audio_para_limit(c.obj, port_of(c));
    r582_audio_trc_num_limit(c.obj, c.b);
}
// Track 2 takes the same two steps in the same order, but without the block-wide limit that ends
// work_mode_01.
void work_mode_2(const Call& c) {
    r582_audio_work_mode_limit(c.obj, port_of(c));
    r582_set_audio_para_limit(c.obj, port_of(c));
}
// Track 3 goes through r582_set_vid_aud_sel in place of the work mode limit; the parameter limit
// still comes last.
void work_mode_3(const Call& c) {
    r582_set_vid_aud_sel(c.obj, port_of(c), 3);
    r582_set_audio_para_limit(c.obj, port_of(c));
}

// A Dolby Digital output of track 0 or 1 is signalled in programme 0's PMT
// as the periodic pass signals it: stream type and AC-3 descriptor follow
// the chassis's signalling choice (sysPara byte 5) and the channel mode.
void ac3_signalling(const Call& c, int t) {
    const r582_aud_param_t& a = A(c, t);
    // Other standards leave the PMT entry untouched here.
    if (a.audOutputStandard != 5) return;
    std::uint8_t type = 0, d[24];
    int len = r582_aud_std_signal(5, a.audEncChan, &type, d);
    // Entry 0 of a programme's track list is the video, so audio track t sits at t + 1: track 1 is
    // written to entry 2.
    r582_psi_track_set(&P0(c).track[t + 1], type, d, std::size_t(len));
}
// Signalling must stay last: it reads the channel mode from the block, so the descriptor follows
// whatever the two limits have left there, not the value asked for.
void channel_rules_01(const Call& c) {
    r582_aac_ac3_channel_limit(c.obj, port_of(c));
    r582_set_audio_para_limit(c.obj, port_of(c));
    ac3_signalling(c, int(c.sub));
}

// Rows 1868 to 1871 cover four tracks, but the trace is printed for tracks 0 and 1 only.
void print_pes_align(const char* verb, const Call& c, std::uint32_t v) {
    if (c.sub < 2) bbPrintf("R582_%sVar_aud%uPesAlign=%d\r\n", verb, unsigned(c.sub), int(v));
}
// Returns the stored value unchanged; the row has its own getter just for the trace.
std::uintptr_t get_pes_align(const Call& c) {
    std::uint32_t v = A(c).audAlignedPES;
    print_pes_align("Get", c, v);
    return v;
}
// Prints what the field holds, not the caller's argument, so the trace shows the value in force.
void pes_align_rules(const Call& c) { print_pes_align("Set", c, A(c).audAlignedPES); }

// Tracks 2 and 3 keep their delays in the TS send block.
std::uint32_t* aud23_delay(const Call& c) { return c.sub == 2 ? &TS(c).tsAud2Delay : &TS(c).tsAud3Delay; }
// The card marks a delay it never got with 0xFFFFFFFF or 0xFFFFFFFE.
std::uintptr_t get_aud23_delay(const Call& c) {
    // One comparison covers both marks, as they are the two highest 32-bit values; 0xFFFFFFFD
    // would still be returned as it is. The mark itself stays in the block, only the reader sees
    // 0.
    std::uint32_t v = *aud23_delay(c);
    return v >= 0xFFFFFFFE ? 0 : v;
}

// ---- summary ------------------------------------------------------------------------

void kbps(char* out, std::uint32_t counter) {
    // Only the low 16 bits count. A counter of 1 gives 6016 and prints "6.016kbps"; the largest,
    // 65535, gives 394258560, which still fits the int casts below.
    std::uint32_t bits = 6016 * (counter & 0xFFFF);
    std::snprintf(out, 64, "%d.%03dkbps", int(bits / 1000), int(bits % 1000));
}
// Each word packs two 16-bit counts, printed low half first: in 0x00020005 and out 0x00010003 give
// "5-2-3-1".
void counters(char* out, std::uint32_t in, std::uint32_t o) {
    std::snprintf(out, 64, "%d-%d-%d-%d", int(in & 0xFFFF), int(in >> 16), int(o & 0xFFFF), int(o >> 16));
}

// The caller's text at 0 to 256 and the track's summary of the task.
std::uintptr_t get_audio_summary(const Call& c) {
    // One buffer per task and track: the returned text stays valid until the same task reads the
    // same track again, and reading another track does not disturb it.
    static thread_local char summary[4][128];
    const r582_sys_stat_t& s = SS(c);
    const std::uint32_t p = c.port;
    const int t = int(c.sub);
    // The caller's text is cut into five fields of 64 bytes, at 0, 64, 128, 192 and 256, so it
    // must hold at least 320 bytes.
    char* x = c.text;
    std::uint32_t mode = A(c).audEncOnoff;
    std::snprintf(x, 64, "%s", r582_get_audio_work_mode(slot_of(c), mode));
    std::snprintf(x + 64, 64, "%s", r582_get_var_audio_type(slot_of(c), port_of(c), t, nullptr));
    // Track 2 has no output rate; its 0 only keeps the index equal to the track and is not
    // printed.
    const std::uint32_t out_rate[4] = {s.aud0_o_bitrate[p], s.aud1_o_bitrate[p], 0, s.aud3_o_bitrate[p]};
    const std::uint32_t in_rate[2] = {s.audio0_i_bitrate[p], s.audio1_i_bitrate[p]};
    // A missing counter is tested before the work mode, so track 2 shows "-" even when it is off,
    // while an off track with a counter shows a fixed zero whatever the counter holds.
    auto rate = [&](char* out, bool known, std::uint32_t counter) {
        if (!known) std::snprintf(out, 64, "-");
        else if (mode == 0) std::snprintf(out, 64, "0.00kbps");
        else kbps(out, counter);
    };
    rate(x + 128, t != 2, out_rate[t]);
    // The argument is evaluated before the lambda looks at `known`, so the index needs its own
    // check: in_rate has entries for tracks 0 and 1 only.
    rate(x + 192, t < 2, t < 2 ? in_rate[t] : 0);
    if (t == 0) counters(x + 256, s.audio0_i_cc[p], s.audio0_o_cc[p]);
    else if (t == 1) counters(x + 256, s.port_extend_state[p].audio1_i_cc, s.port_extend_state[p].audio1_o_cc);
    else std::snprintf(x + 256, 64, "-");
    // The joined text is cut at 127 characters.
    std::snprintf(summary[t], 128, "%s;%s;%s;%s;%s", x, x + 64, x + 128, x + 192, x + 256);
    return text_ptr(summary[t]);
}

// ---- rows --------------------------------------------------------------------------------

constexpr Row kAudioRows[] = {
    {.first = 1836, .last = 1839, .scope = Scope::port, .get = get_audio_summary, .text = true, .fills_text = true},
    {.first = 1840, .last = 1841, .scope = Scope::port, .field = a_field<&AP::audEncOnoff>, .limit = range(0, 3, 0),
     .rules = work_mode_01, .recheck = true, .mark = Mark::port, .psi_tracks = 0x3},
    {.first = 1842, .last = 1842, .scope = Scope::port, .field = a_field<&AP::audEncOnoff>, .limit = range(0, 3, 1),
     .rules = work_mode_2, .recheck = true, .mark = Mark::port, .psi_tracks = 0x4, .sub0 = 2},
    {.first = 1843, .last = 1843, .scope = Scope::port, .field = a_field<&AP::audEncOnoff>, .limit = range(0, 3, 1),
     .rules = work_mode_3, .recheck = true, .mark = Mark::port, .psi_tracks = 0x8, .sub0 = 3},
    {.first = 1844, .last = 1844, .scope = Scope::port, .field = a_field<&AP::audOutputStandard>,
     .guard = transcoding, .limit = range(1, 7, 4), .rules = para_rules, .recheck = true, .mark = Mark::port,
     .psi_tracks = 0x1},
    {.first = 1845, .last = 1847, .scope = Scope::port, .field = a_field<&AP::audOutputStandard>,
     .guard = transcoding, .limit = range(1, 6, 4), .rules = para_rules, .recheck = true, .mark = Mark::port,
     .psi_tracks = 0xE, .sub0 = 1},
    {.first = 1848, .last = 1851, .scope = Scope::port, .field = a_field<&AP::audLr>, .limit = range(1, 9, 1),
     .mark = Mark::port},
    {.first = 1852, .last = 1855, .scope = Scope::port, .field = a_field<&AP::audLsrs>, .limit = range(1, 9, 1),
     .mark = Mark::port},
    {.first = 1856, .last = 1859, .scope = Scope::port, .field = a_field<&AP::audClfe>, .limit = range(1, 9, 1),
     .mark = Mark::port},
    {.first = 1860, .last = 1863, .scope = Scope::port, .field = a_field<&AP::audEncBR>, .guard = transcoding,
     .limit = range(0, 13, 7), .rules = para_rules, .recheck = true, .mark = Mark::port, .psi_tracks = 0x1},
    {.first = 1864, .last = 1867, .scope = Scope::port, .field = a_field<&AP::audEncVol>, .guard = transcoding,
     .limit = range(0, 41, 0), .mark = Mark::port},
    {.first = 1868, .last = 1871, .scope = Scope::port, .field = a_field<&AP::audAlignedPES>, .get = get_pes_align,
     .guard = transcoding, .rules = pes_align_rules, .mark = Mark::port},
    {.first = 1872, .last = 1872, .scope = Scope::port, .field = a_field<&AP::audEncChan>, .guard = transcoding,
     .limit = range(0, 3, 1), .rules = channel_rules_01, .mark = Mark::port, .psi_tracks = 0x1},
    {.first = 1873, .last = 1873, .scope = Scope::port, .field = a_field<&AP::audEncChan>, .guard = transcoding,
     .limit = range(0, 1, 1), .rules = channel_rules_01, .mark = Mark::port, .psi_tracks = 0x2, .sub0 = 1},
    {.first = 1874, .last = 1875, .scope = Scope::port, .field = a_field<&AP::audEncChan>, .guard = transcoding,
     .limit = range(0, 1, 1), .rules = para_rules, .mark = Mark::port, .sub0 = 2},
    {.first = 1876, .last = 1877, .scope = Scope::port, .field = a_field<&AP::audDelay>, .guard = transcoding,
     .mark = Mark::port},
    {.first = 1878, .last = 1879, .scope = Scope::port, .field = aud23_delay, .get = get_aud23_delay,
     .guard = transcoding, .mark = Mark::port, .sub0 = 2},
    {.first = 1880, .last = 1880, .scope = Scope::port, .field = a0_field<&AP::audEncSR>, .guard = any_transcoding,
     .limit = range(0, 2, 0), .rules = para_rules, .recheck = true, .mark = Mark::port},
    {.first = 1881, .last = 1881, .scope = Scope::port, .field = a0_field<&AP::audAlcMode>, .guard = any_on,
     .mark = Mark::port},
    {.first = 1882, .last = 1882, .scope = Scope::port, .field = a0_field<&AP::audTargetLoudness>, .guard = any_on,
     .mark = Mark::port},
    {.first = 1883, .last = 1883, .scope = Scope::port, .field = a0_field<&AP::audLoudnessMode>, .guard = any_on,
     .mark = Mark::port},
    {.first = 1884, .last = 1885, .scope = Scope::port, .field = a_field<&AP::audAACMode>, .guard = aac_transcoding,
     .limit = range(0, 1, 0), .mark = Mark::port},
};

}  // namespace

// The ids run from 1836 to 1885 without gap or overlap. Where a track range is split over several
// rows, sub0 gives the first track, so c.sub stays the track number: id 1873 is track 1. In the
// work mode rows psi_tracks has one bit per track, such as 0x8 for track 3.
const std::span<const Row> r582_audio_var_rows{kAudioRows};
