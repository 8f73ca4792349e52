/*
 * Works out what a variable may read after a set and whether sets made at the same time could have
 * changed that answer. A table gives each held id its place, range, guard, rule and the other ids
 * the rule depends on; expected() tests the guard, forms the candidate value and passes most rules
 * on to settle(), which gathers the acceptable values in an Expect. For overlaps, a set is turned
 * into the cells it touches, SetLog numbers the begins and ends under one lock, and overlap()
 * compares the touched cells with those the held value depends on. Ids that cannot be predicted
 * are listed with a reason, and unaccounted_ids() reports ids missing from both lists.
 */
#include "tests/r582_trc/soak/soak_rules.h"

#include <algorithm>
#include <cstddef>

#include "protocol/r582_blocks.h"

namespace r582::soak {
namespace {

using Vid = r582_vid_param_t;
using Aud = r582_aud_param_t;
using Logo = r582_logo_param_t;
using In = std::array<std::uint32_t, kInputs>;

// These ids are looked up by the guards and rules below. kMode0 and kStd0 are bases to which a
// track number is added, so track 1 has its mode at 1841 and its standard at 1845.
constexpr std::uint32_t kType = 1814, kRes = 1815, kGopMax = 1817, kRateCtrl = 1821, kProfile = 1828;
constexpr std::uint32_t kSetFr = 2144, kMode0 = 1840, kStd0 = 1844, kSampleRate = 1880;
constexpr std::uint32_t kLogoType = 1924, kDisplayMode = 2095, kLoops = 2109, kStatmuxMode = 2142;
// The any-track guards read four modes, so their entries must list all four: input() answers 0 for
// an id that is not listed.
constexpr In kModes = {1840, 1841, 1842, 1843};

// With Rule::store the value is expected back exactly as set, whatever it is.
HeldVar var(std::uint32_t id, Family fam, Where where, Rule rule = Rule::store) { return {id, fam, where, rule}; }
// An out-of-range value does not move to the nearest bound: see clamp(), which falls back to the
// value before and then to def.
HeldVar ranged(std::uint32_t id, Family fam, Where where, std::int32_t min, std::int32_t max, std::int32_t def,
               Rule rule = Rule::clamp) {
    HeldVar v{id, fam, where, rule};
    v.min = min;
    v.max = max;
    v.def = def;
    return v;
}
// These helpers pass on a reference to the temporary they were given, so the result must be copied
// or moved within the same expression, as the table does; a reference kept longer would dangle.
HeldVar&& guarded(HeldVar&& v, Guard g, In inputs, int track = 0) {
    v.guard = g;
    v.inputs = inputs;
    v.track = track;
    return std::move(v);
}
// This replaces the whole input list, as guarded() does, so when both wrap one entry the outer
// call's inputs win.
HeldVar&& reads(HeldVar&& v, In inputs) {
    v.inputs = inputs;
    return std::move(v);
}
// The registry checks find the card's entry for a variable by this block type and field offset.
HeldVar&& sent(HeldVar&& v, std::uint16_t block, std::uint32_t offset) {
    v.block = block;
    v.offset = offset;
    return std::move(v);
}
HeldVar&& paused(HeldVar&& v) {
    v.pause_status = true;
    return std::move(v);
}

// Each id may appear once, since held_var() stops at the first match. An entry must list as inputs
// the ids its guard and its rule read. In the last loop the ids run in groups of four, so 2099,
// 2103 and 2107 are the window lengths and take the EAS duration rule.
std::vector<HeldVar> make_held() {
    constexpr Family C = kCardFam, V = kVideoFam, A = kAudioFam, T = kTsFam, S = kStatmuxFam, L = kLogoFam;
    constexpr Where card = Where::card, port = Where::port, group = Where::group, logo = Where::logo;
    std::vector<HeldVar> h = {
        var(1909, C, card), var(1910, C, card), var(2146, C, card), var(2149, C, card), var(2143, C, card),
        ranged(1813, V, port, 0, 1, 1),
        var(kType, V, port),
        ranged(kRes, V, port, 0, 17, 0, Rule::res_code),
        reads(var(1816, V, port, Rule::bitrate), {kType}),
        reads(ranged(kGopMax, V, port, 1, 6, 3, Rule::gop), {kSetFr, kProfile}),
        reads(ranged(1818, V, port, 1, 6, 1, Rule::gop), {kSetFr, kProfile, kGopMax}),
        sent(ranged(1819, V, port, 1, 300, 12), R582_VID_CMD, offsetof(Vid, vidEncGopLen)),
        guarded(var(kRateCtrl, V, port, Rule::rate_ctrl), Guard::none, {kType, kStatmuxMode}),
        sent(ranged(1822, V, port, 0, 1, 0), R582_VID_CMD, offsetof(Vid, vidSceneChangeDetection)),
        paused(sent(ranged(1823, V, port, 0, 3, 3), R582_VID_CMD, offsetof(Vid, vidAspectRatio))),
        sent(var(1824, V, port), R582_VID_CMD, offsetof(Vid, vidUnlockCtrl)),
        sent(ranged(1827, V, port, 0, 1, 1), R582_VID_CMD, offsetof(Vid, vidPreprocessor)),
        guarded(var(kProfile, V, port, Rule::avc_profile), Guard::not_mpeg2, {kType}),
        guarded(var(1830, V, port, Rule::cabac), Guard::not_mpeg2, {kType, kProfile}),
        sent(ranged(1831, V, port, 0, 255, 0), R582_VID_CMD, offsetof(Vid, vidEncIDR)),
        guarded(var(1832, V, port, Rule::mpeg2_profile), Guard::not_h264, {kType}),
        sent(ranged(1905, V, port, 0, 4, 0), R582_VID_CMD, offsetof(Vid, vidAfdInputMode)),
        sent(ranged(1906, V, port, 0, 16, 16), R582_VID_CMD, offsetof(Vid, vidAfdCode)),
        guarded(ranged(1918, V, port, 3500, 5000, 4500), Guard::rate_ctrl_not_4, {kRateCtrl}),
        sent(guarded(ranged(2113, V, port, 1, 56, 11), Guard::rate_ctrl_vbr, {kRateCtrl}), R582_VID_CMD,
             offsetof(Vid, vidVBRTargetValue)),
        ranged(2111, V, port, -1500, 3000, 0),
        reads(ranged(2112, V, port, 0, 3, 3, Rule::fpga_ratio), {kRes}),
        paused(guarded(var(1881, A, port), Guard::any_track_on, kModes)),
        guarded(var(1882, A, port), Guard::any_track_on, kModes),
        guarded(var(1883, A, port), Guard::any_track_on, kModes),
        guarded(ranged(kSampleRate, A, port, 0, 2, 0), Guard::any_track_transcodes, kModes),
        var(1897, T, port),
        ranged(2133, S, group, 600000, 15000000, 2000000),
        ranged(2134, S, group, 600000, 15000000, 600000),
        ranged(2135, S, group, 600000, 60000000, 20000000),
        var(2136, S, group),
        paused(var(1919, L, logo)),
        ranged(1922, L, logo, 0, 719, 0, Rule::logo_pos),
        ranged(1923, L, logo, 0, 575, 0, Rule::logo_pos),
        sent(var(kLogoType, L, logo), R582_LOGO_CMD, offsetof(Logo, logoType)),
        sent(var(1925, L, logo), R582_LOGO_CMD, offsetof(Logo, logoOpacity)),
        guarded(var(2093, L, port), Guard::logo_type, {kLogoType}),
        guarded(ranged(2094, L, port, 0, 20, 5, Rule::scroll_speed), Guard::logo_type, {kLogoType, kLoops}),
        var(kLoops, L, port),
        var(2110, L, port, Rule::toggle),
        guarded(ranged(2145, L, port, 1, 720, 500, Rule::logo_width), Guard::logo_type, {kLogoType}),
    };
    // Per audio track 0 and 1, as the SNMP table has them.
    for (int t = 0; t < 2; ++t) {
        // Each id of a track is the first track's id plus t: for t = 1 the entries below are 1845,
        // 1865, 1869, 1873, 1877 and 1885, guarded by mode 1841.
        const std::uint32_t mode = kMode0 + std::uint32_t(t);
        h.push_back(guarded(ranged(kStd0 + std::uint32_t(t), A, port, 1, t == 0 ? 7 : 6, 4, Rule::audio_std),
                            Guard::track_transcodes, {mode}, t));
        h.push_back(guarded(ranged(1864 + std::uint32_t(t), A, port, 0, 41, 0), Guard::track_transcodes, {mode}, t));
        h.push_back(sent(guarded(var(1868 + std::uint32_t(t), A, port), Guard::track_transcodes, {mode}, t),
                         R582_AUD_CMD, offsetof(Aud, audAlignedPES)));
        // The standard and the sample rate are inputs because settle() may force the channel code
        // to 1 on account of either.
        h.push_back(guarded(ranged(1872 + std::uint32_t(t), A, port, 0, t == 0 ? 3 : 1, 1, Rule::audio_chan),
                            Guard::track_transcodes, {mode, kStd0 + std::uint32_t(t), kSampleRate}, t));
        h.push_back(guarded(var(1876 + std::uint32_t(t), A, port), Guard::track_transcodes, {mode}, t));
        // Only track 0's delay gets a block and offset here. h.back() is the entry pushed just
        // above, so no other push may come between.
        if (t == 0) {
            h.back().block = R582_AUD_CMD;
            h.back().offset = offsetof(Aud, audDelay);
        }
        // The AAC guard reads the track's standard as well as its mode, hence the two inputs.
        h.push_back(sent(guarded(ranged(1884 + std::uint32_t(t), A, port, 0, 1, 0), Guard::track_aac,
                                 {mode, kStd0 + std::uint32_t(t)}, t),
                         R582_AUD_CMD, offsetof(Aud, audAACMode)));
    }
    // The three EAS windows: start hour, minute, second and length.
    for (std::uint32_t id = 2096; id <= 2107; ++id)
        h.push_back((id - 2096) % 4 == 3 ? reads(var(id, L, port, Rule::eas_duration), {kLogoType, kDisplayMode})
                                         : var(id, L, port));
    return h;
}

}  // namespace

// Filled when the program starts, before main; pointers from held_var() point into it and stay
// good because it never changes afterwards.
const std::vector<HeldVar> kHeld = make_held();

// An id the soak sets belongs either here or in make_held(), never in both. An id left out may
// still be an input of a held one, as 2144 is for the GOP rule and 2142 for the rate control. The
// summary prints the reasons.
const std::vector<LeftOut> kLeftOut = {
    {{1907, 1908}, "how the chassis and the card answer a chip fault (a reboot, a reload of the chips' firmware): the "
                   "soak keeps them so that no card reboots unasked"},
    {{2148}, "the chip failure alarm, which the soak keeps on"},
    {{2152}, "it routes the card's console through its window's UART register, which the soak keeps"},
    {{1797, 1911, 1921, 2147, 1538}, "commands: the file work, the faults and the reloads make them and check them"},
    {{1803, 1804}, "no field: a set asks the delivery task for a send of the card's block and a save, which the "
                   "registry checks wait on"},
    {{1602, 363, 364, 365}, "the backup references between slots: the cross-slot sets make them for the locks they "
                            "take, and the backplane map they load is the backplane tests'"},
    {{1820}, "the coding mode follows the input's scan and frame rate, and the status pass rewrites it"},
    {{1829, 1833}, "the levels follow tables of the resolution or, for code 0, of the input's standard, and the "
                   "status pass rewrites them"},
    {{2144}, "the set frame rate: the status pass's rule rewrites it after a change of the resolution or of the "
             "input's frame rate"},
    {{1840, 1841}, "the audio work modes: decided with the other ports of the chip group (its count of AAC "
                   "transcodes) and by the chip half's tables"},
    {{1860, 1861}, "the audio bit-rate codes: mapped through tables the module keeps as data"},
    {{1887, 1888, 1889, 1890, 1891, 1894}, "programme 0's identity: the status pass puts it back from its source (the "
                                           "input's while psi_set is on), and the PSI parse may move a PID"},
    {{1895, 1896}, "texts: the held sets carry numbers"},
    {{2095}, "the EAS display mode: refused while a logo update of the port is pending (the file work's), and the "
             "status pass rewrites it"},
    {{2131}, "the number of statmux groups: the variable table gives it no range, and each set adds SNMP group rows "
             "and reruns every group's rules"},
    {{2141}, "SNMP shows the weight in tenths of what R582_SetVar stores"},
    {{2142}, "the statmux mode: decided by the input's video format, which the PSI parse sets, and the groups"},
    {{2151}, "the card's own output rate switch: the groups' rate rule, which the auto pass and every statmux set "
             "run, turns it off while a port of the slot is outside every group (each port of the soak's "
             "configuration is)"},
    {{2114, 2115, 2116, 2117, 2118, 2119, 2120, 2121, 2122, 2123, 2124, 2125, 2126, 2127, 2128, 2129, 2130},
     "multi-screen: no port of the soak's configuration is multi-screen, so no row to set"},
};

// Null means the id is not held, which callers must test for.
const HeldVar* held_var(std::uint32_t id) {
    for (const HeldVar& v : kHeld)
        if (v.id == id) return &v;
    return nullptr;
}

// Joins runs of consecutive ids: 1887, 1888, 1889, 1890, 1891, 1894 become "1887-1891, 1894". A
// run is found only where the ids stand in rising order in the list.
std::string ids_text(const std::vector<std::uint32_t>& ids) {
    std::string s;
    for (std::size_t i = 0; i < ids.size();) {
        std::size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
        s += (s.empty() ? "" : ", ") + std::to_string(ids[i]);
        // Three or more in a run get a dash; a pair is written out, as in "1840, 1841".
        if (j >= i + 2) s += "-" + std::to_string(ids[j]);
        else if (j == i + 1) s += ", " + std::to_string(ids[j]);
        i = j + 1;
    }
    return s;
}

const std::vector<SetPage> kSetPages = {
    {7, true, {1907, 1908, 1910, 1909, 2146, 1911, 2148, 2149, 2152}},
    {2, false, {1813, 1814, 1816, 1815, 2144, 1817, 1818, 1819, 1820, 1821, 1822, 2112, 1824,
                1827, 1918, 2111, 2113, 1828, 1829, 1831, 1830, 1832, 1833, 1823, 1905, 1906}},
    {3, false, {1880, 1881, 1882, 1883, 1840, 1844, 1860, 1864, 1872, 1876, 1868, 1884, 1841,
                1845, 1861, 1865, 1873, 1877, 1869, 1885}},
};

// Null for a type that has no page in the list.
const SetPage* set_page(int type) {
    for (const SetPage& p : kSetPages)
        if (p.type == type) return &p;
    return nullptr;
}

// Some of these, such as 1911 and 2148, also stand on a page; unaccounted_ids() drops repeats, so
// the lists can be joined before the check.
const std::vector<std::uint32_t> kOtherSetIds = {1538, 1797, 1911, 2147, 2148, 1803, 1602, 363, 364, 365};

// Columns 1919 to 1960 are six repeats of seven variables, folded onto the first repeat: 1926
// gives 1919 and 1930 gives 1923. Which repeat it was is lost; a column outside the range is its
// own id.
std::uint32_t column_var(std::uint32_t column) {
    return column >= 1919 && column <= 1960 ? 1919 + (column - 1919) % 7 : column;
}

// An empty result means each id is in exactly one of the two lists.
std::vector<std::string> unaccounted_ids(const std::vector<std::uint32_t>& set) {
    std::vector<std::uint32_t> ids = set;
    std::sort(ids.begin(), ids.end());
    // unique() removes only neighbouring repeats, so the sort must come first.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<std::string> out;
    for (std::uint32_t id : ids) {
        int n = held_var(id) ? 1 : 0;
        // Occurrences are counted, not entries, so an id named twice among the left-out ones is
        // reported too.
        for (const LeftOut& l : kLeftOut) n += int(std::count(l.ids.begin(), l.ids.end(), id));
        if (n == 0) out.push_back("id " + std::to_string(id) + " is set by the soak and neither held nor left out");
        if (n > 1) out.push_back("id " + std::to_string(id) + " is in more than one of the held and left-out lists");
    }
    return out;
}

// Only the first n places hold values. Searching the rest would let a filler 0 pass for an
// expected one.
bool Expect::holds(std::uint32_t got) const { return std::find(ok.begin(), ok.begin() + std::ptrdiff_t(n), got) != ok.begin() + std::ptrdiff_t(n); }

// Values are shown signed, as the failure messages show them, so 4294967295 reads -1.
std::string Expect::text() const {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += (i ? " or " : "") + std::to_string(std::int32_t(ok[i]));
    return s;
}

namespace {

// A value already present is not added again, so a correction that changes nothing leaves one
// expected value. Once the array is full, further values are dropped.
void add(Expect& e, std::uint32_t v) {
    if (!e.holds(v) && e.n < e.ok.size()) e.ok[e.n++] = v;
}

// Values travel unsigned while the ranges are signed: 4294965796 is -1500, the lowest value id
// 2111 takes.
std::int32_t s32(std::uint32_t v) { return std::int32_t(v); }

// in.var runs parallel to v.inputs, place for place. An id missing from the entry's inputs reads
// as 0 without any error, so a rule that needs a new id must have it added to the table as well.
std::uint32_t input(const HeldVar& v, const RuleInputs& in, std::uint32_t id) {
    for (std::size_t k = 0; k < kInputs; ++k)
        if (v.inputs[k] == id) return in.var[k];
    return 0;
}

// False means the module refuses the set, and expected() then works from the value that stood.
bool guard_passes(const HeldVar& v, const RuleInputs& in) {
    switch (v.guard) {
    case Guard::none: return true;
    case Guard::any_track_on:
    case Guard::any_track_transcodes:
        // Modes 1, 0, 0, 0 satisfy the any-track-on guard but not the transcoding one, which needs
        // a 3.
        for (std::uint32_t t = 0; t < 4; ++t) {
            const std::uint32_t m = input(v, in, kMode0 + t);
            if (v.guard == Guard::any_track_on ? m != 0 : m == 3) return true;
        }
        return false;
    case Guard::track_transcodes: return input(v, in, kMode0 + std::uint32_t(v.track)) == 3;
    // An encoder type other than 0 and 1 passes both this guard and the next.
    case Guard::not_mpeg2: return input(v, in, kType) != 1;
    case Guard::not_h264: return input(v, in, kType) != 0;
    case Guard::logo_type: return input(v, in, kLogoType) != 0;
    case Guard::rate_ctrl_not_4: return input(v, in, kRateCtrl) != 4;
    case Guard::rate_ctrl_vbr: return input(v, in, kRateCtrl) == 1;
    case Guard::track_aac: {
        const std::uint32_t std_ = input(v, in, kStd0 + std::uint32_t(v.track));
        return std_ >= 1 && std_ <= 3 && input(v, in, kMode0 + std::uint32_t(v.track)) == 3;
    }
    }
    return true;
}

// Takes the new value if it is in range, else the one before if that is, else the default. With
// range 1 to 6 and default 3, setting 9 over 4 leaves 4, and setting 9 over 0 gives 3.
std::uint32_t clamp(std::uint32_t value, std::uint32_t before, std::int32_t min, std::int32_t max, std::int32_t def) {
    const auto in = [&](std::uint32_t x) { return s32(x) >= min && s32(x) <= max; };
    return in(value) ? value : in(before) ? before : std::uint32_t(def);
}

// The comparison is signed, so a value with its top bit set counts as below the bound and is
// raised to it.
std::uint32_t at_least(std::uint32_t x, std::int32_t lo) { return s32(x) < lo ? std::uint32_t(lo) : x; }
std::uint32_t at_most(std::uint32_t x, std::int32_t hi) { return s32(x) > hi ? std::uint32_t(hi) : x; }

// The bit-rate bounds of one encoder (0 H.264, else MPEG-2) and work type.
std::uint32_t bitrate_bounds(std::uint32_t x, bool h264, bool hd) {
    // H.264 in standard definition has no lower bound here: 400000 stays, where MPEG-2 below makes
    // it 600000.
    if (h264) return hd ? at_most(at_least(x, 500000), 15000000) : at_most(x, 7000000);
    return hd ? at_most(at_least(x, 1000000), 15000000) : at_most(at_least(x, 600000), 7000000);
}

// What a set's own dependent rules, or the status pass's corrections, make
// of a stored value: every value that may show.
void settle(const HeldVar& v, std::uint32_t x, const RuleInputs& in, Expect& e) {
    const bool hd = in.work_type == 2;
    switch (v.rule) {
    case Rule::bitrate: {
        // An encoder type other than 0 and 1: either bound may be the module's.
        const std::uint32_t type = input(v, in, kType);
        // With type 5 in standard definition, 400000 may thus read back as 400000 or 600000.
        if (type != 1) add(e, bitrate_bounds(x, true, hd));
        if (type != 0) add(e, bitrate_bounds(x, false, hd));
        return;
    }
    case Rule::gop: {
        const std::uint32_t fr = input(v, in, kSetFr);
        // At these two frame-rate codes only 1 and 2 stand. Profile 0 then forces 1, so 5 becomes
        // 2 and finally 1.
        if ((fr == 16 || fr == 17) && x != 1 && x != 2) x = 2;
        if (input(v, in, kProfile) == 0) x = 1;
        return add(e, x);
    }
    case Rule::rate_ctrl:
        // expected() has already turned away new sets of these combinations, so the two
        // corrections matter for a stored value whose encoder type or statmux mode makes it unfit:
        // a stored 4 with type 1 may read 4 or 0.
        if (input(v, in, kType) == 1 && x == 4) x = 0;
        if (input(v, in, kStatmuxMode) != 0 && x == 1) x = 0;
        return add(e, x);
    case Rule::avc_profile:
        // An interlaced input (no progressive flag in the high half).
        return add(e, x == 0 && in.input_rate < 0x10000 ? 3 : x);
    case Rule::cabac: return add(e, input(v, in, kProfile) == 0 ? 0 : x);
    case Rule::fpga_ratio: {
        const std::int32_t r = s32(input(v, in, kRes));
        // Resolution codes 8, 11, 12 and 13 leave the value alone, unless the port mode is 2.
        const bool three = (r >= 0 && r <= 7) || r == 9 || r == 10 || (r >= 14 && r <= 17) || in.port_mode == 2;
        return add(e, three ? 3 : x);
    }
    case Rule::audio_std: return add(e, in.firmware == 2 && x == 5 ? 4 : x);
    case Rule::audio_chan: {
        std::uint32_t std_ = input(v, in, kStd0 + std::uint32_t(v.track));
        // The standard is corrected here in the same way as by its own rule, because the input may
        // still hold the 5. With this firmware, standard 5 and channel code 3 the result is
        // therefore 1.
        if (in.firmware == 2 && std_ == 5) std_ = 4;
        if (x == 3 && v.track < 2 && in.work_type == 1) x = 1;
        // Standard 3 forces 1 whatever was asked; standard 4 or a non-zero sample rate turns away
        // only code 3.
        if (std_ == 3 || (x == 3 && (std_ == 4 || input(v, in, kSampleRate) != 0))) x = 1;
        return add(e, x);
    }
    case Rule::logo_pos:
        // At most the SD bound on a standard-definition half; whether a value
        // with the top bit set counts as below it is the module's.
        if (in.half_config != 7) return add(e, x);
        // 800 becomes 719 for the first coordinate. For -1 the signed comparison keeps -1, and the
        // next line adds 719 as the other possible reading.
        add(e, at_most(x, v.max));
        if (s32(x) < 0) add(e, std::uint32_t(v.max));
        return;
    case Rule::scroll_speed:
        // A speed of 0 is replaced by 5 only for logo type 2 with a non-zero loop count.
        return add(e, input(v, in, kLogoType) == 2 && input(v, in, kLoops) != 0 && x == 0 ? 5 : x);
    case Rule::eas_duration:
        // The status pass makes every window a whole day on an always-on EAS
        // crawl; it may not have run since the set.
        add(e, x);
        if (input(v, in, kLogoType) == 2 && input(v, in, kDisplayMode) == 0) add(e, 1440);
        return;
    default: return add(e, x);
    }
}

}  // namespace

// Gives the values that may be read after the set was accepted or silently refused. `before` must
// be the value that stood just before the set, and `in` the inputs in force at that time, since
// nearly every branch falls back on one or the other.
Expect expected(const HeldVar& v, std::uint32_t value, std::uint32_t before, const RuleInputs& in) {
    Expect e;
    const auto kept = [&] {
        // Refused, or a candidate equal to what is stored: nothing happens
        // but the status pass's corrections of what stood.
        add(e, before);
        // Both the old value and its corrected form are accepted, because the status pass may or
        // may not have run: a stored GOP value of 5 at frame-rate code 16 may read 5 or 2.
        settle(v, before, in, e);
        return e;
    };
    if (!guard_passes(v, in)) return kept();
    std::uint32_t c = value;
    switch (v.rule) {
    case Rule::store: break;
    // The value sent is ignored: 0 turns to 1, and an odd number to 0.
    case Rule::toggle: c = 1u & ~before; break;
    case Rule::res_code: {
        // A code past the list of resolutions (0 to 17) is kept to it as a
        // clamp, then refused when the port's work type does not take it.
        c = clamp(value, before, v.min, v.max, v.def);
        // The test is made on the clamped code. On work type 2, 20 set over 9 becomes 9 and
        // passes, but 13 is refused; on other types 1 to 7 are.
        const std::int32_t r = s32(c);
        if (in.work_type == 2 ? r == 13 : r >= 1 && r <= 7) return kept();
        break;
    }
    // This floor comes before the encoder's own bounds: 100000 becomes 300000, and settle() then
    // makes it 600000 for MPEG-2 in standard definition.
    case Rule::bitrate: c = at_least(value, 300000); break;
    case Rule::gop: {
        // The minimum is kept to the maximum stored.
        const bool minimum = std::find(v.inputs.begin(), v.inputs.end(), kGopMax) != v.inputs.end();
        // The entry for the minimum is told apart by having the maximum among its inputs. With a
        // stored maximum of 3, setting 5 over 2 leaves 2, though 5 is within the table's range.
        const std::int32_t max = minimum ? s32(input(v, in, kGopMax)) : v.max;
        c = clamp(value, before, v.min, max, v.def);
        break;
    }
    case Rule::rate_ctrl:
        if (value == 4 && input(v, in, kType) == 1) return kept();
        // VBR on a port in a statistical-multiplex group: the old value back.
        if (value == 1 && input(v, in, kStatmuxMode) != 0) return kept();
        break;
    // Any code but 0 and 3 becomes 4, so 1 reads back as 4.
    case Rule::avc_profile: c = value == 0 || value == 3 ? value : 4; break;
    // The upper limit depends on the work type: 1000 is stored on type 2, while elsewhere it is
    // past 720 and the old width stays.
    case Rule::logo_width: c = clamp(value, before, v.min, in.work_type == 2 ? 1920 : v.max, v.def); break;
    // Whatever is sent, the result is 3.
    case Rule::mpeg2_profile: c = 3; break;
    case Rule::logo_pos:
    case Rule::eas_duration:
    case Rule::cabac: break;
    // Besides plain ranges, this serves the FPGA ratio, audio standard, channel and scroll speed
    // rules, whose corrections follow in settle().
    default: c = clamp(value, before, v.min, v.max, v.def); break;
    }
    // These four rules have no later corrections, so exactly one value is expected.
    if (v.rule == Rule::store || v.rule == Rule::clamp || v.rule == Rule::toggle || v.rule == Rule::logo_width) {
        add(e, c);
        return e;
    }
    // The candidate is compared, not the value sent. Once it differs from what stood, only its
    // settled form is accepted, and reading the old value counts as a failed set unless settling
    // leads back to it.
    if (c == before) return kept();
    settle(v, c, in, e);
    return e;
}

// A non-zero answer is a refusal: the value before is then the only one accepted, with no
// status-pass correction allowed for.
Expect expected_after(const HeldVar& v, std::int64_t answer, std::uint32_t value, std::uint32_t before,
                      const RuleInputs& in) {
    if (answer != 0) return {{before}, 1};
    return expected(v, value, before, in);
}

// ---- what a set touches ----
namespace {

// A set of these ids reaches beyond one port's cells, so it makes any held set it overlaps
// undecided.
bool card_wide(std::uint32_t id) {
    return id == 1538 || id == 1797 || id == 1803 || id == 1804 || (id >= 1907 && id <= 1911) ||
           (id >= 2131 && id <= 2136) || id == 2143 || (id >= 2146 && id <= 2152) ||
           // the work modes and the first two bit rates: the chip group's
           // transcode count and the groups' minimum rates
           (id >= 1840 && id <= 1843) || id == 1860 || id == 1861;
}

void cells(Touches& t, int port, std::initializer_list<std::uint32_t> ids) {
    for (std::uint32_t id : ids) t.cells.push_back({port, id, 0});
}

}  // namespace

// The cell list stays empty, so a reader must test `whole` before looking at cells.
Touches whole_slot() {
    Touches t;
    t.whole = true;
    return t;
}

// Lists the set's own cell and those the module may rewrite because of it. A side effect missing
// here would let overlap() call a disturbed read-back decided, and the soak would fail a good set.
// The index applies to the own cell; the added ones use 0.
Touches set_touches(int port, int index, std::uint32_t id) {
    if (card_wide(id)) return whole_slot();
    Touches t;
    t.cells.push_back({port, id, index});
    // A set of 1880 on port 2 adds twelve cells of that port: 1844 to 1847, 1860 to 1863 and 1872
    // to 1875. Repeating the set's own cell does no harm.
    if ((id >= 1844 && id <= 1847) || (id >= 1872 && id <= 1875) || id == 1880 || id == 1862 || id == 1863) {
        // the audio limits of every track of the port
        for (std::uint32_t k = 0; k < 4; ++k) cells(t, port, {1844 + k, 1860 + k, 1872 + k});
    }
    switch (id) {
    case 1814: cells(t, port, {2112}); break;
    case 1815: cells(t, port, {2144, 1820, 1829, 1833, 2112}); break;
    // These four ids share one list because the GOP limits and the entropy coding flag follow one
    // another and the profile.
    case 1817:
    case 1818:
    case 1828:
    case 1830: cells(t, port, {1817, 1818, 1830}); break;
    case 2144: cells(t, port, {1820}); break;
    case 2142:
    case 2141: cells(t, port, {1821, 2142}); break;
    case 2109: cells(t, port, {2094}); break;
    case 2095:
    case 2147: cells(t, port, {2095, 1919}); break;
    default: break;
    }
    return t;
}

// One card-wide id makes the whole page count for the slot: the type 3 page has 1840 and the type
// 7 page 1907, while the type 2 page has none and keeps to its port.
Touches page_touches(int port, const std::vector<std::uint32_t>& ids) {
    Touches t;
    for (std::uint32_t id : ids) {
        Touches one = set_touches(port, 0, id);
        if (one.whole) return whole_slot();
        t.cells.insert(t.cells.end(), one.cells.begin(), one.cells.end());
    }
    return t;
}

// The inputs are included because a change to one of them alters what should be read, even when
// the held cell itself is untouched.
Touches held_cells(const HeldVar& v, int port, int index) {
    Touches t;
    const bool by_port = v.where == Where::port || v.where == Where::logo;
    // Card and group variables belong to no port and get -1, which meet() matches with any port.
    // The index is kept for logos and groups only, so sets of two different logos do not meet.
    t.cells.push_back({by_port ? port : -1, v.id, v.where == Where::logo || v.where == Where::group ? index : 0});
    for (std::uint32_t id : v.inputs)
        if (id) t.cells.push_back({port, id, 0});
    return t;
}

namespace {

bool meet(const Touch& a, const Touch& b) {
    return a.id == b.id && (a.port == b.port || a.port < 0 || b.port < 0) &&
           (a.index == b.index || a.index < 0 || b.index < 0);
}

}  // namespace

// Decided means other sets ran but none met the held cells, so the expected value still applies. A
// single whole-slot set is enough to make it undecided.
Overlap overlap(const std::vector<Touches>& others, const Touches& held) {
    if (others.empty()) return Overlap::alone;
    for (const Touches& o : others) {
        if (o.whole) return Overlap::undecided;
        for (const Touch& a : o.cells)
            for (const Touch& b : held.cells)
                if (meet(a, b)) return Overlap::undecided;
    }
    return Overlap::decided;
}

// Begins and ends draw from one counter, so their numbers give the order of events. Call this
// before making the set: a set logged late could be missed by a reader. The number returned is
// needed for end().
std::uint64_t SetLog::begin(Touches t, std::uint64_t owner) {
    std::lock_guard lk(mu_);
    const std::uint64_t s = ++seq_;
    open_.emplace(s, Rec{std::move(t), owner, s});
    return s;
}

void SetLog::end(std::uint64_t token) {
    std::lock_guard lk(mu_);
    auto it = open_.find(token);
    // An unknown or already ended token is ignored.
    if (it == open_.end()) return;
    it->second.ended = ++seq_;
    ended_.push_back(std::move(it->second));
    open_.erase(it);
    if (ended_.size() > kKept) {
        // Records are queued in the order they ended, so the front one is the oldest and dropped_
        // holds the latest end number forgotten so far.
        dropped_ = ended_.front().ended;
        ended_.pop_front();
    }
}

// Take the mark before the held set begins; whatever ends later gets a higher number.
std::uint64_t SetLog::mark() const {
    std::lock_guard lk(mu_);
    return seq_;
}

// Adds to `out` the other owners' sets still open or ended after the mark, without clearing it
// first. With a mark of 40, a set that began at 38 and ended at 43 counts, one that ended at 39
// does not.
bool SetLog::others_since(std::uint64_t since, std::uint64_t owner, std::vector<Touches>* out) const {
    std::lock_guard lk(mu_);
    for (const auto& [s, r] : open_)
        if (r.owner != owner) out->push_back(r.t);
    for (const Rec& r : ended_)
        if (r.owner != owner && r.ended > since) out->push_back(r.t);
    // False means a record that ended after the mark has been dropped, so the list may be
    // incomplete.
    return dropped_ <= since;
}

// Splits the page's text at both kinds of separator, replaces the value at `at` and joins it
// again. For one_group each separator becomes the second kind; otherwise each keeps its own. The
// result is empty if the text does not hold exactly `count` values or `at` is past them.
std::string edited_page(bool one_group, std::size_t count, const std::string& shown, std::size_t at, std::uint32_t value) {
    std::vector<std::string> values, seps;
    std::size_t from = 0;
    for (;;) {
        const std::size_t g = shown.find("<*1*>", from), v = shown.find("<*2*>", from);
        // A separator not found gives npos, the largest number, so the smaller of the two is the
        // nearest one, or npos when neither is left and the last value runs to the end.
        const std::size_t n = std::min(g, v);
        values.push_back(shown.substr(from, n - from));
        if (n == std::string::npos) break;
        seps.push_back(one_group || n == v ? "<*2*>" : "<*1*>");
        // Each separator is five characters long.
        from = n + 5;
    }
    if (values.size() != count || at >= count) return "";
    values[at] = std::to_string(std::int32_t(value));
    std::string out = values[0];
    // There is one separator fewer than values, so k - 1 is always a valid place.
    for (std::size_t k = 1; k < values.size(); ++k) out += seps[k - 1] + values[k];
    return out;
}

}  // namespace r582::soak
