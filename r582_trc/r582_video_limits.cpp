// Video limit rules, and the facts about a port that every rule family
// shares (chip half, bypass, input video type).
#include <atomic>
#include <initializer_list>

#include "r582_trc/r582_card.h"
#include "r582_trc/r582_fields.h"
#include "r582_trc/r582_limits.h"

namespace {

// Written by r582_fpga_aspect_ratio_limit and read by r582_output_framerate_old; neither takes a
// lock, so the elements are atomic. An element reads 0 until the first rate is noted for that slot
// and port.
std::atomic<std::uint32_t> g_output_framerate_old[MAX_BOARD_NUM][R582_PORT_NUM];

constexpr std::uint32_t clamp(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

using r582::trc::bad_port;
using r582::trc::set;

r582_vid_param_t& vid(R582CardObj* obj, int port) { return obj->card_block->params.port_param[port].VidParams; }

// Level limits per output resolution code: {code, minimum, maximum}.
struct LevelRow {
    std::uint32_t code, min, max;
};
constexpr LevelRow r582_h264_vid_res_level_limit[] = {{1, 40, 41}, {2, 40, 41}, {3, 40, 41}, {4, 32, 41}, {5, 32, 42},
                                    {6, 32, 42}, {7, 32, 42}, {8, 30, 31}, {9, 30, 31}, {10, 30, 31},
                                    {11, 30, 31}, {12, 30, 31}, {13, 21, 31}};
// The minimum column is not used for MPEG-2.
constexpr LevelRow r582_mpeg2_vid_res_level_limit[] = {{1, 4, 4}, {2, 4, 4}, {3, 4, 4}, {4, 4, 4},  {5, 4, 4},
                                     {6, 4, 4}, {7, 4, 4}, {8, 4, 8}, {9, 4, 8}, {10, 4, 8},
                                     {11, 4, 8}, {12, 4, 8}, {13, 4, 8}};

// Rows are matched by their code field and not by index, so a table may skip codes. Callers must
// handle the null result.
template <std::size_t N> const LevelRow* level_row(const LevelRow (&t)[N], std::uint32_t code) {
    for (const LevelRow& r : t)
        if (r.code == code) return &r;
    return nullptr;  // codes without a row (14 and above, unknown inputs) are not limited
}

// The resolution a level rule works with: the set code, or for 0 the
// standard of the input picture.
std::uint32_t level_code(const r582_sys_stat_t* ss, int port, std::uint32_t res) {
    if (res != 0) return res;
    std::uint32_t in = ss->inputRes[port], fr = ss->inputFramerate[port];
    // The packed word holds the width in the upper half and the height in the lower: 0x07800438 is
    // 1920 x 1080 and gives code 1. The frame rate goes in as a local copy because
    // r582_calc_input_std overwrites it, and the status block must keep its value.
    return r582_calc_input_std(in >> 16, in & 0xFFFF, &fr);
}

}  // namespace

// Each group of eight ports shares two settings: configA for its first four ports, configB for the
// last four. Port 13 is in group 1 (13 >> 3) at position 5 (13 & 7), so it reads configB[1]. A bad
// port gives 7, which differs from the 8 that r582_port_hd looks for, so such a port never counts
// as HD.
std::uint32_t r582_port_chip_config(const R582CardObj* obj, int port) {
    if (bad_port(port)) return 7;
    const r582_sys_param_config_t& cs = obj->card_block->params.cardSysParam;
    int g = port >> 3;
    return (port & 7) < 4 ? cs.configA[g] : cs.configB[g];
}

bool r582_port_hd(const R582CardObj* obj, int port) { return r582_port_chip_config(obj, port) == 8; }

bool r582_port_in_bypass(const R582CardObj* obj, int port) {
    // The shift binds tighter than the &, so this tests bit number port of bypass_flag. The port
    // check must come first, since it keeps the shift count in range.
    return !bad_port(port) && (obj->card_block->params.cardSysParam.bypass_flag >> port & 1);
}

// A bypassed port takes its type from the status area, low byte only; any other port takes it from
// its configured receive parameters. A bad port gives 0, so callers cannot tell it from a stored
// type of 0.
std::uint32_t r582_port_input_video_type(const R582CardObj* obj, int port) {
    if (bad_port(port)) return 0;
    const r582_sys_param_t& p = obj->card_block->params;
    if (r582_port_in_bypass(obj, port)) return p.SysStat.port_extend_state[port].byPassVidFormat & 0xFF;
    return p.port_param[port].TsRcvParams.rcvVidFormat;
}

// Because of the signed comparison 0xFFFFFFFF counts as -1 and fails a range of 0 to 10. The
// default is returned without being checked against the range, so the caller must pass one that
// fits.
std::uint32_t r582_set_para_limit(std::int32_t min, std::int32_t max, std::uint32_t value, std::uint32_t current,
                                  std::uint32_t def) {
    auto in = [&](std::uint32_t v) { return min <= std::int32_t(v) && std::int32_t(v) <= max; };
    return in(value) ? value : in(current) ? current : def;
}

// Encoder type 1 has a higher floor than the others: a value of 0 becomes 600000 on a port that is
// not of work type 2, while other encoder types leave it at 0. The ceiling depends on the work
// type alone, so 20000000 drops to 15000000 for type 2 and to 7000000 otherwise. A bad port gets
// the lower range.
std::uint32_t r582_video_bitrate_limit(R582CardObj* obj, std::uint32_t value, int port, std::uint32_t encoder_type,
                                       std::uint32_t) {
    bool hd = !bad_port(port) && obj->port_work_type[port] == 2;
    if (encoder_type == 1) return hd ? clamp(value, 1000000, 15000000) : clamp(value, 600000, 7000000);
    return hd ? clamp(value, 500000, 15000000) : clamp(value, 0, 7000000);
}

// The result speaks of the aspect setting only; a new frame rate is noted and logged but not
// reported to the caller. Resolution 0 falls under the fixed codes, so it forces aspect 3 as well.
int r582_fpga_aspect_ratio_limit(R582CardObj* obj, int port, std::uint32_t, std::uint32_t res,
                                 std::uint32_t* aspect) {
    if (bad_port(port)) return 0;
    int changed = 0;
    bool fixed = res <= 7 || res == 9 || res == 10 || (res >= 14 && res <= 17);
    if (fixed || obj->port_mode[port] == 2) changed = set(aspect, 3);
    const r582_sys_param_t& p = obj->card_block->params;
    std::uint32_t fr = p.port_param[port].VidParams.vidEncSetFr;
    // A set rate of 0 means the output follows the input, so the input's rate code is noted
    // instead.
    if (fr == 0) fr = p.SysStat.inputFramerate[port] & 0xFFFF;
    // The exchange stores the new rate and fetches the old one in one step, so two concurrent
    // calls cannot both log the same change.
    std::uint32_t old = g_output_framerate_old[obj->slotNo % MAX_BOARD_NUM][port].exchange(fr);
    if (old != fr)
        bbPrintf("card %d, port %d, output_framerate_old = %d, new_output = %d\n", int(obj->slotNo), port, int(old),
                 int(fr));
    return changed;
}

std::uint32_t r582_output_framerate_old(int slot, int port) { return g_output_framerate_old[slot][port].load(); }

// The framerate argument is read and then overwritten. On entry its low half is a rate code and
// its high half the scan value; on return it holds a single combined code, or 0 when the rate does
// not fit the picture size. For 1280 x 720 with 0x10005 the rate is 5 and the scan 1, so
// kProgressive[2] gives 12 and the function returns 5. An unlisted size returns 0, with the rate
// set to 0 too.
std::uint32_t r582_calc_input_std(std::uint32_t w, std::uint32_t h, std::uint32_t* framerate) {
    std::uint32_t f = *framerate & 0xFFFF, p = *framerate >> 16;
    bool scan01 = p <= 1;
    auto any = [](std::uint32_t v, std::initializer_list<std::uint32_t> l) {
        for (std::uint32_t x : l)
            if (v == x) return true;
        return false;
    };
    std::uint32_t word = 0, std_code = 0;
    if (any(h, {1080, 1084, 1088}) && any(w, {1920, 1440, 1280, 960})) {
        std_code = 1;
        if (p == 1 && f == 1) word = 66;
        else if (p == 1 && f == 2) word = 65;
        else if (scan01 && f == 3) word = 16;
        else if (scan01 && f == 4) word = 32;
        else if (scan01 && f == 5) word = 33;
    } else if (any(h, {720, 736}) && any(w, {1280, 960, 640})) {
        std_code = 5;
        static constexpr std::uint32_t kProgressive[] = {10, 11, 12, 4, 8, 9};  // f 3 to 8
        if (f == 1) word = 13;
        else if (f == 2) word = 14;
        else if (p == 1 && f >= 3 && f <= 8) word = kProgressive[f - 3];
    } else if (h == 576 && any(w, {720, 704, 544, 528, 480, 352})) {
        std_code = 8;
        if (scan01 && f == 3) word = 1;
    } else if (h == 480 && any(w, {720, 704, 640, 544, 528, 480, 352})) {
        std_code = 8;
        if (scan01 && (f == 4 || f == 5)) word = 2;
    } else if (h == 480 && w == 320) {
        std_code = 16;
    } else if (h == 640 && w == 480) {
        std_code = 14;
    } else if (h == 640 && w == 360) {
        std_code = 15;
    } else if (h == 496 && w == 288) {
        std_code = 17;
    } else if ((w == 0 && h == 0) || (w == 65535 && h == 65535)) {
        std_code = 8;  // no input
        word = 1;
    }
    *framerate = word;
    return std_code;
}

// A resolution that does not suit the work type is replaced by 0, which means following the input,
// and not by the nearest permitted code. Codes 8 to 12 and those from 14 up pass for either work
// type.
int r582_video_output_res_limit(R582CardObj* obj, const r582_sys_stat_t*, int port, std::uint32_t* res) {
    if (bad_port(port) || *res == 0) return 0;
    bool hd = obj->port_work_type[port] == 2;
    if ((!hd && *res >= 1 && *res <= 7) || (hd && *res == 13)) {
        *res = 0;
        return 1;
    }
    return 0;
}

// The first matching case decides, so the order of the tests matters. Resolution 0 looks only at
// the input's scan: a progressive input forces mode 1, and any other turns mode 1 into 4. With a
// set resolution the later cases can only force mode 1; when none matches, the requested mode
// stays.
int r582_video_coding_mode_limit(R582CardObj* obj, int port, std::uint32_t res, std::uint32_t* mode) {
    if (bad_port(port)) return 0;
    const r582_sys_param_t& p = obj->card_block->params;
    const r582_vid_param_t& v = p.port_param[port].VidParams;
    std::uint32_t in = p.SysStat.inputFramerate[port];
    bool progressive = (in >> 16) != 0;
    std::uint32_t f = in & 0xFFFF, s = v.vidEncSetFr;
    std::uint32_t m = *mode;
    auto one_of = [](std::uint32_t x, std::initializer_list<std::uint32_t> l) {
        for (std::uint32_t y : l)
            if (x == y) return true;
        return false;
    };
    if (res == 0) {
        if (progressive) m = 1;
        else if (m == 1) m = 4;
    } else if (one_of(res, {5, 6, 7, 14, 15, 16, 17})) {
        m = 1;
    } else if (progressive && (f == 1 || f == 2)) {
        m = 1;
    } else if (progressive && one_of(f, {6, 7, 8}) && (s == 0 || s == f)) {
        m = 1;
    } else if (one_of(s, {1, 2, 6, 7, 8, 16, 17})) {
        m = 1;
    } else if (v.vidAvcProfile == 0 && v.vidEncoderType == 0) {
        m = 1;
    }
    return set(mode, m);
}

int r582_h264_vid_baseline_limit(std::uint32_t* profile, std::uint32_t* gop, std::uint32_t* cabac) {
    if (*profile != 0) return 0;
    int changed = set(gop, 1);
    // The bitwise | makes both set calls run and merges their results; a short-circuiting || could
    // skip one of the fields.
    return set(cabac, 0) | changed;
}

int r582_out_frame_limit(std::uint32_t set_fr, std::uint32_t* gop) {
    if ((set_fr == 16 || set_fr == 17) && *gop != 1 && *gop != 2) return set(gop, 2);
    return 0;
}

int r582_h264_profile_limit(std::uint32_t* profile, const r582_sys_stat_t* ss, int port) {
    if (bad_port(port)) return 0;
    // A value below 0x10000 has an empty upper half, the same test that
    // r582_video_coding_mode_limit uses for an input that is not progressive. Profile 0 is then
    // replaced by 3.
    if (ss->inputFramerate[port] < 0x10000 && *profile == 0) return set(profile, 3);
    return 0;
}

// Level 0 leaves the choice to the card and passes untouched. For resolution code 1 the row is 40
// to 41, so level 31 is raised to 40 and level 42 lowered to 41.
int r582_h264_video_level_limit(R582CardObj*, const r582_sys_stat_t* ss, int port, const std::uint32_t* res,
                                std::uint32_t* level) {
    if (bad_port(port) || *level == 0) return 0;
    std::uint32_t l = *level;
    if (const LevelRow* r = level_row(r582_h264_vid_res_level_limit, level_code(ss, port, *res))) {
        if (r->min > l) l = r->min;
        else if (r->max < l) l = r->max;
    }
    // With the output following a high-definition input the card chooses.
    if (*res == 0 && (ss->inputRes[port] & 0xFFFF) >= 720) l = 0;
    return set(level, l);
}

int r582_mpeg2_video_level_limit(const r582_sys_stat_t* ss, int port, const std::uint32_t* res,
                                 std::uint32_t* level) {
    if (bad_port(port) || *level == 0) return 0;
    const LevelRow* r = level_row(r582_mpeg2_vid_res_level_limit, level_code(ss, port, *res));
    // Only the upper bound is applied: level 8 becomes 4 at resolution code 5 but stays 8 at code
    // 13.
    if (r && r->max < *level) return set(level, r->max);
    return 0;
}

// r is a resolution code and s a set rate code. Rate 0 fits any resolution, but a set rate never
// fits resolution 0. Rate 6, for example, fits code 5 but not code 1, and codes 8 to 13 take only
// rates 3 and 4.
bool r582_framerate_fits(std::uint32_t r, std::uint32_t s) {
    if (s == 0) return true;
    if (r == 0) return false;
    bool high_fr = s == 6 || s == 7 || s == 8 || s == 16 || s == 17;
    return r >= 14 || (r >= 8 && r <= 13 && (s == 3 || s == 4)) || (r >= 1 && r <= 4 && !high_fr) ||
           (r >= 5 && r <= 7 && s != 16 && s != 17);
}

// The result packs two values: the input's rate code in the upper 32 bits and the outcome of set
// in the lower 32. Callers must split it before testing for a change.
std::uint64_t r582_set_framerate_limit(R582CardObj* obj, int port) {
    if (bad_port(port)) return 0;
    r582_vid_param_t& v = vid(obj, port);
    std::uint32_t in_fr = obj->card_block->params.SysStat.inputFramerate[port] & 0xFFFF;
    std::uint32_t r = v.vidEncRes, s = v.vidEncSetFr;
    if (obj->port_mode[port] == 2 || !r582_framerate_fits(r, s)) s = 0;
    // This runs after the fit test, so a rate already reset to 0 stays 0 and is not turned into 3.
    if (s != 0 && obj->port_work_type[port] == 1 && in_fr == 3) s = 3;
    return std::uint64_t(in_fr) << 32 | std::uint32_t(set(&v.vidEncSetFr, s));
}
