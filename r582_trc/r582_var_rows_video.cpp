// Variable rows of a port's video encoder and its summary text.
#include <cstdio>

#include "r582_trc/r582_espass.h"
#include "r582_trc/r582_limits.h"
#include "r582_trc/r582_var_rows.h"
#include "r582_trc/r582_var_support.h"

using namespace r582::var;

namespace {

using VP = r582_vid_param_t;

// Type 1 closes the H.264 rows and type 0 the MPEG-2 rows. Both guards test by exclusion, so a
// type other than 0 and 1 would pass both.
bool h264(const Call& c) { return V(c).vidEncoderType != 1; }
bool mpeg2(const Call& c) { return V(c).vidEncoderType != 0; }

const r582_sys_stat_t* ss(const Call& c) { return &SS(c); }

// The aspect ratio limit depends on the encoder type, so a ratio accepted under the old type is
// checked again after the change.
void encoder_type_rules(const Call& c) {
    r582_vid_param_t& v = V(c);
    r582_fpga_aspect_ratio_limit(c.obj, port_of(c), v.vidEncoderType, v.vidEncRes, &v.vidFpgaSetAspectRatio);
    r582_multi_screen_param_limit(c.obj, port_of(c), 0);
}

// A code the port's work type cannot encode is refused (the old code comes
// back); the rules of the code run in any case.
void resolution_rules(const Call& c) {
    r582_vid_param_t& v = V(c);
    // The old code must be back before the calls below, because they fit frame rate, coding mode,
    // levels and aspect ratio to whatever vidEncRes then holds.
    if (r582_video_output_res_limit(c.obj, ss(c), port_of(c), &v.vidEncRes)) v.vidEncRes = c.before;
    r582_set_framerate_limit(c.obj, port_of(c));
    r582_video_coding_mode_limit(c.obj, port_of(c), v.vidEncRes, &v.vidCodingMode);
    r582_h264_video_level_limit(c.obj, ss(c), port_of(c), &v.vidEncRes, &v.vidAvcLevel);
    r582_mpeg2_video_level_limit(ss(c), port_of(c), &v.vidEncRes, &v.vidMpeg2Level);
    r582_fpga_aspect_ratio_limit(c.obj, port_of(c), v.vidEncoderType, v.vidEncRes, &v.vidFpgaSetAspectRatio);
}

// A rate out of range is moved to a limit instead of being refused, which is why the current value
// has no name here. The upper side depends on encoder type and resolution. The row uses the same
// function for a set and for a load.
std::uint32_t video_bitrate(const Call& c, std::uint32_t value, std::uint32_t) {
    if (std::int32_t(value) < 300000) value = 300000;  // signed: -5 is below, not 4294967291
    const r582_vid_param_t& v = V(c);
    return r582_video_bitrate_limit(c.obj, value, port_of(c), v.vidEncoderType, v.vidEncRes);
}

// The frame-rate limit goes first, so the baseline check sees the GOP value that will stay. That
// check takes profile, GOP structure and CABAC by address, as the three have to fit together.
void gop_max_rules(const Call& c) {
    r582_vid_param_t& v = V(c);
    r582_out_frame_limit(v.vidEncSetFr, &v.vidEncGopStrMax);
    r582_h264_vid_baseline_limit(&v.vidAvcProfile, &v.vidEncGopStrMax, &v.vidEncCabac);
}
void gop_min_rules(const Call& c) {
    r582_vid_param_t& v = V(c);
    r582_out_frame_limit(v.vidEncSetFr, &v.vidEncGopStrMin);
    r582_h264_vid_baseline_limit(&v.vidAvcProfile, &v.vidEncGopStrMin, &v.vidEncCabac);
}
// The upper bound is the port's present maximum, not a constant, so which minimum is accepted
// depends on the maximum already in the block.
std::uint32_t gop_min(const Call& c, std::uint32_t value, std::uint32_t current) {
    return r582_set_para_limit(1, std::int32_t(V(c).vidEncGopStrMax), value, current, 1);
}

void coding_mode_rules(const Call& c) {
    r582_vid_param_t& v = V(c);
    // A nonzero answer puts the old mode back. resolution_rules calls the same limit but ignores
    // its answer, because there the user changed the resolution and not the mode.
    if (r582_video_coding_mode_limit(c.obj, port_of(c), v.vidEncRes, &v.vidCodingMode)) v.vidCodingMode = c.before;
}

// Rate control 4 is H.264's; a port in a statistical-multiplex group keeps
// no VBR (the old control comes back).
std::uint32_t rate_control(const Call& c, std::uint32_t value, std::uint32_t current) {
    // Only the pair of control 4 and encoder type 1 is refused; with another type, 4 passes
    // through.
    return value == 4 && V(c).vidEncoderType == 1 ? current : value;
}
void rate_control_rules(const Call& c) {
    // The group limit judges the control already stored in the block, so the refusal comes
    // afterwards, by restoring c.before.
    if (r582_statmux_vbr_limit(c.obj, port_of(c))) V(c).vidEncRateCtrl = c.before;
}

// Unknown profiles are replaced, not refused: 0 and 3 stay, while 1, 2 or 7 become 4.
std::uint32_t avc_profile(const Call&, std::uint32_t value, std::uint32_t) {
    return value == 0 || value == 3 ? value : 4;
}
// The baseline limit takes one GOP value at a time, so it runs once for the maximum and once for
// the minimum, with the same profile and CABAC fields in both calls.
void baseline_rules(const Call& c) {
    r582_vid_param_t& v = V(c);
    r582_h264_vid_baseline_limit(&v.vidAvcProfile, &v.vidEncGopStrMax, &v.vidEncCabac);
    r582_h264_vid_baseline_limit(&v.vidAvcProfile, &v.vidEncGopStrMin, &v.vidEncCabac);
}
void avc_profile_rules(const Call& c) {
    // The profile must be settled first, since the baseline rules that follow read it.
    r582_h264_profile_limit(&V(c).vidAvcProfile, ss(c), port_of(c));
    baseline_rules(c);
}
void avc_level_rules(const Call& c) {
    r582_vid_param_t& v = V(c);
    // The limit gets the level by address and its answer is ignored; unlike the MPEG-2 level
    // below, the old level is not restored here.
    r582_h264_video_level_limit(c.obj, ss(c), port_of(c), &v.vidEncRes, &v.vidAvcLevel);
}

// Whatever is asked for, the stored MPEG-2 profile is 3.
std::uint32_t mpeg2_profile(const Call&, std::uint32_t, std::uint32_t) { return 3; }
// A level above what the resolution allows is refused.
void mpeg2_level_rules(const Call& c) {
    r582_vid_param_t& v = V(c);
    if (r582_mpeg2_video_level_limit(ss(c), port_of(c), &v.vidEncRes, &v.vidMpeg2Level)) v.vidMpeg2Level = c.before;
}

// Guards the delay row 1918, which is closed while rate control 4 is set.
bool no_rate_control_4(const Call& c) { return V(c).vidEncRateCtrl != 4; }
// The ES pass parameters are set for the slot as a whole, so a new delay on one port passes
// through the slot's call.
void es_pass_rules(const Call& c) { R582_EsPass_SetParam(slot_of(c)); }

void fpga_aspect_rules(const Call& c) {
    r582_vid_param_t& v = V(c);
    // The same check runs after a change of encoder type or resolution, so the ratio is held to
    // the limit whichever of the three is set.
    r582_fpga_aspect_ratio_limit(c.obj, port_of(c), v.vidEncoderType, v.vidEncRes, &v.vidFpgaSetAspectRatio);
}

// Rate control code 1 is VBR; the target value row 2113 is open in that mode alone.
bool vbr(const Call& c) { return V(c).vidEncRateCtrl == 1; }

// A frame rate the resolution cannot carry is refused.
void frame_rate_rules(const Call& c) {
    r582_vid_param_t& v = V(c);
    // The refusal happens before the coding mode check, which therefore works with the frame rate
    // that stays.
    if (std::uint32_t(r582_set_framerate_limit(c.obj, port_of(c)))) v.vidEncSetFr = c.before;
    r582_video_coding_mode_limit(c.obj, port_of(c), v.vidEncRes, &v.vidCodingMode);
}

// The card's output frame-rate codes run from 0 (follow the input) to 18.
constexpr std::uint32_t kLastFrameRateCode = 18;

// A stored frame rate loads when the card has its code and the resolution
// carries it; the rule's multi-screen and input steps need what a start
// does not know yet.
std::uint32_t frame_rate_load(const Call& c, std::uint32_t value, std::uint32_t current) {
    auto kept = [&](std::uint32_t s) { return s <= kLastFrameRateCode && r582_framerate_fits(V(c).vidEncRes, s); };
    // The stored code is tried first, then the current one, then 0, which needs no test because it
    // follows the input. A stored 25 is above 18 and falls through to the current code.
    return kept(value) ? value : kept(current) ? current : 0;
}

// ---- summary ------------------------------------------------------------------------

// "%d.%03d" Mbit/s of a rate counter of the status report (low 16 bits, in
// units of 6016 bit/s).
void mbps(char* out, std::uint32_t counter) {
    // The largest masked count, 65535, gives 394258560 bit/s, so the product fits 32 bits.
    std::uint32_t bits = 6016 * (counter & 0xFFFF);
    // A count of 1000 is 6016000 bit/s and prints "6.016"; without the zero padding it would read
    // "6.16".
    std::snprintf(out, 64, "%d.%03d", int(bits / 1000000), int(bits / 1000 % 1000));
}

// The caller's text at 0, 64, ..., 448 and the summary of the task.
std::uintptr_t get_video_summary(const Call& c) {
    static constexpr const char* kState[] = {"Run", "Run", "Setting", "Start", "Stop", "Unknown"};
    static constexpr const char* kWork[] = {"OFF", "Transcoding", "Transcoding", "Unknow"};
    // The first index is 0 for interlaced and 1 for progressive input. Interlaced rates count
    // fields, so column 3 is 50 in one row and 25 in the other.
    static constexpr const char* kRates[2][14] = {
        {"0", "47.96", "48", "50", "59.94", "60", "100", "119.88", "120", "12", "16", "24", "30", "20"},
        {"0", "23.98", "24", "25", "29.97", "30", "50", "59.94", "60", "6", "8", "12", "15", "10"},
    };
    // One buffer per thread: the returned summary holds until the next call on the same thread.
    static thread_local char summary[128];
    const r582_sys_stat_t& s = SS(c);
    const r582_vid_param_t& v = V(c);
    // The caller's buffer must hold 512 bytes, eight fields of 64. The fields stay there as
    // separate texts, and the summary is joined from them at the end.
    char* t = c.text;
    std::uint32_t lock = s.vidEncLock[c.port];
    // Lock states from 5 up share the last text, so an unexpected report value cannot index past
    // the table.
    std::snprintf(t, 64, "%s-%s", kState[lock < 5 ? lock : 5], v.vidCapSel ? "On" : "Off");
    std::snprintf(t + 64, 64, "%s", r582_get_var_video_type(slot_of(c), port_of(c), nullptr));
    // The report packs both sizes in one word, high half first: 0x07800438 prints "1920*1080".
    std::snprintf(t + 128, 64, "%d*%d", int(s.inputRes[c.port] >> 16), int(s.inputRes[c.port] & 0xFFFF));
    std::uint32_t fr = s.inputFramerate[c.port], col = fr & 0xFFFF;
    bool progressive = (fr >> 16) != 0;
    // The high half of the word tells progressive from interlaced and the low half is the rate
    // code: 0x00010003 prints "25P" and 0x00000003 prints "50I". Codes from 13 up read the last
    // column.
    std::snprintf(t + 192, 64, "%s%c", kRates[progressive][col < 13 ? col : 13], progressive ? 'P' : 'I');
    std::uint32_t work = c.obj->card_work_type;
    std::snprintf(t + 256, 64, "%s", kWork[work < 3 ? work : 3]);
    mbps(t + 320, s.vid_i_bitrate[c.port]);
    // With the video switched off the output rate is a fixed text, whatever the counter in the
    // report still says.
    if (v.vidCapSel) mbps(t + 384, s.vid_o_bitrate[c.port]);
    else std::snprintf(t + 384, 64, "0.00");
    std::uint32_t in = s.video_i_cc[c.port], out = s.port_extend_state[c.port].video_o_cc;
    // Each counter word holds two 16-bit counts, printed low half first: two for the input, then
    // two for the output.
    std::snprintf(t + 448, 64, "%d-%d-%d-%d", int(in & 0xFFFF), int(in >> 16), int(out & 0xFFFF), int(out >> 16));
    // The eight fields together can be longer than 127 characters; snprintf then cuts the summary
    // but leaves the fields in the caller's buffer whole.
    std::snprintf(summary, sizeof summary, "%s;%s;%s;%s;%s;%sMbps;%sMbps;%s", t, t + 64, t + 128, t + 192, t + 256,
                  t + 320, t + 384, t + 448);
    return text_ptr(summary);
}

// ---- rows --------------------------------------------------------------------------------

constexpr Row kVideoRows[] = {
    {.first = 1811, .last = 1811, .scope = Scope::port, .get = get_video_summary, .text = true, .fills_text = true},
    {.first = 1812, .last = 1812, .scope = Scope::port, .field = v_field<&VP::vidCapSel>, .read_only = true},
    {.first = 1813, .last = 1813, .scope = Scope::port, .field = v_field<&VP::vidCapSel>, .limit = range(0, 1, 1),
     .mark = Mark::port, .psi_tracks = 1},
    {.first = 1814, .last = 1814, .scope = Scope::port, .field = v_field<&VP::vidEncoderType>,
     .rules = encoder_type_rules, .mark = Mark::port},
    // Codes above 17 name no resolution.
    {.first = 1815, .last = 1815, .scope = Scope::port, .field = v_field<&VP::vidEncRes>, .limit = range(0, 17, 0),
     .rules = resolution_rules, .recheck = true, .mark = Mark::port},
    {.first = 1816, .last = 1816, .scope = Scope::port, .field = v_field<&VP::vidEncBitRate>,
     .candidate = video_bitrate, .load = video_bitrate, .mark = Mark::port},
    {.first = 1817, .last = 1817, .scope = Scope::port, .field = v_field<&VP::vidEncGopStrMax>,
     .limit = range(1, 6, 3), .rules = gop_max_rules, .recheck = true, .mark = Mark::port},
    {.first = 1818, .last = 1818, .scope = Scope::port, .field = v_field<&VP::vidEncGopStrMin>, .candidate = gop_min,
     .load = gop_min, .rules = gop_min_rules, .recheck = true, .mark = Mark::port},
    {.first = 1819, .last = 1819, .scope = Scope::port, .field = v_field<&VP::vidEncGopLen>,
     .limit = range(1, 300, 12), .mark = Mark::port},
    {.first = 1820, .last = 1820, .scope = Scope::port, .field = v_field<&VP::vidCodingMode>,
     .limit = range(1, 4, 2), .rules = coding_mode_rules, .recheck = true, .mark = Mark::port},
    {.first = 1821, .last = 1821, .scope = Scope::port, .field = v_field<&VP::vidEncRateCtrl>,
     .candidate = rate_control, .rules = rate_control_rules, .mark = Mark::port},
    {.first = 1822, .last = 1822, .scope = Scope::port, .field = v_field<&VP::vidSceneChangeDetection>,
     .limit = range(0, 1, 0), .mark = Mark::port},
    {.first = 1823, .last = 1823, .scope = Scope::port, .field = v_field<&VP::vidAspectRatio>,
     .limit = range(0, 3, 3), .mark = Mark::port},
    {.first = 1824, .last = 1824, .scope = Scope::port, .field = v_field<&VP::vidUnlockCtrl>, .mark = Mark::port},
    {.first = 1825, .last = 1825, .scope = Scope::port, .field = v_field<&VP::vidTestPattern>, .mark = Mark::port},
    {.first = 1826, .last = 1826, .scope = Scope::port, .field = v_field<&VP::vidCapTBC>, .mark = Mark::port},
    {.first = 1827, .last = 1827, .scope = Scope::port, .field = v_field<&VP::vidPreprocessor>,
     .limit = range(0, 1, 1), .mark = Mark::port},
    {.first = 1828, .last = 1828, .scope = Scope::port, .field = v_field<&VP::vidAvcProfile>, .guard = h264,
     .candidate = avc_profile, .load = avc_profile, .rules = avc_profile_rules, .recheck = true, .mark = Mark::port},
    {.first = 1829, .last = 1829, .scope = Scope::port, .field = v_field<&VP::vidAvcLevel>, .guard = h264,
     .rules = avc_level_rules, .mark = Mark::port},
    {.first = 1830, .last = 1830, .scope = Scope::port, .field = v_field<&VP::vidEncCabac>, .guard = h264,
     .rules = baseline_rules, .recheck = true, .mark = Mark::port},
    {.first = 1831, .last = 1831, .scope = Scope::port, .field = v_field<&VP::vidEncIDR>, .limit = range(0, 255, 0),
     .mark = Mark::port},
    {.first = 1832, .last = 1832, .scope = Scope::port, .field = v_field<&VP::vidMpeg2Profile>, .guard = mpeg2,
     .candidate = mpeg2_profile, .mark = Mark::port},
    {.first = 1833, .last = 1833, .scope = Scope::port, .field = v_field<&VP::vidMpeg2Level>, .guard = mpeg2,
     .rules = mpeg2_level_rules, .recheck = true, .mark = Mark::port},
    {.first = 1834, .last = 1834, .scope = Scope::port, .field = v_field<&VP::vidMpeg2CloseGop>,
     .limit = range(0, 1, 1), .mark = Mark::port},
    {.first = 1905, .last = 1905, .scope = Scope::port, .field = v_field<&VP::vidAfdInputMode>,
     .limit = range(0, 4, 0), .mark = Mark::port},
    {.first = 1906, .last = 1906, .scope = Scope::port, .field = v_field<&VP::vidAfdCode>, .limit = range(0, 16, 16),
     .mark = Mark::port},
    {.first = 1918, .last = 1918, .scope = Scope::port, .field = v_field<&VP::vidETEDelay>,
     .guard = no_rate_control_4, .limit = range(3500, 5000, 4500), .rules = es_pass_rules, .mark = Mark::port},
    {.first = 2111, .last = 2111, .scope = Scope::port, .field = v_field<&VP::vidInputPcrAdjust>,
     .limit = range(-1500, 3000, 0), .mark = Mark::port},
    {.first = 2112, .last = 2112, .scope = Scope::port, .field = v_field<&VP::vidFpgaSetAspectRatio>,
     .limit = range(0, 3, 3), .rules = fpga_aspect_rules, .mark = Mark::port},
    {.first = 2113, .last = 2113, .scope = Scope::port, .field = v_field<&VP::vidVBRTargetValue>, .guard = vbr,
     .limit = range(1, 56, 11), .mark = Mark::port},
    {.first = 2144, .last = 2144, .scope = Scope::port, .field = v_field<&VP::vidEncSetFr>, .load = frame_rate_load,
     .rules = frame_rate_rules, .recheck = true, .mark = Mark::port},
};

}  // namespace

const std::span<const Row> r582_video_var_rows{kVideoRows};
