// Variable rows of a port's logos and EAS crawl (index: logo slot 0 to 5)
// and of its multi-screen renditions and their programmes (index:
// rendition 0 to 5).
#include <cstdio>

#include "r582_trc/r582_limits.h"
#include "r582_trc/r582_var_rows.h"
#include "r582_trc/r582_var_support.h"

using namespace r582::var;

namespace {

using LP = r582_logo_param_t;
using MSP = r582_multi_screen_param_t;

// ---- logos ------------------------------------------------------------------------

void onoff_rules(const Call& c) { r582_eas_onoff_limit(c.obj, port_of(c), int(c.index)); }
// Shared by the X and Y rows; the limit is told the slot but not which of the two changed.
void position_rules(const Call& c) { r582_logo_position_limit(c.obj, port_of(c), int(c.index)); }
// Shared by scroll speed (2094) and loop count (2109), so a change of either one runs the same
// limit for the port.
void loop_speed_rules(const Call& c) { r582_eas_loop_speed_limit(c.obj, port_of(c)); }

// Status reported for the slot; its row has neither a field nor a setter, so it is read only.
std::uintptr_t get_logo_info(const Call& c) { return SS(c).port_extend_state[c.port].logo_info[c.index]; }
// A clear request has no stored value to read back, so its row reads as 0.
std::uintptr_t get_zero(const Call&) { return 0; }

// Clearing logos on the card: the command word collects the logo slot, the
// port and the action of every request until the delivery task sends it.
std::int32_t set_logo_clear(const Call& c, std::uintptr_t v) {
    bbPrintf("portNo %d value=%d\n", int(c.port), int(v));
    // Actions are 1 to 3. Anything else is traced above but leaves the command untouched, and the
    // caller gets 0 either way.
    if (v < 1 || v > 3) return 0;
    R582CardObj* obj = c.obj;
    obj->shell_cmd = R582_SHELL_CLEAR_LOGO;
    // Slot in bits 0 to 3, one bit per port from bit 4, action from bit 28. Starting from an empty
    // word, slot 2 on port 1 with action 3 gives 0x30000022.
    obj->logo_clear_arg |= (c.index & 0xF) | 1u << (c.port + 4) | std::uint32_t(v) << 28;
    obj->param_modified |= R582_MOD_SHELL;
    return 0;
}

// Rows of one logo slot's settings that an empty slot (type 0) refuses.
bool logo_present(const Call& c) { return c.index < 6 && L(c).logoType[c.index] != 0; }

// The crawl's display mode changes only without VBR statistics, without a
// pending image update and on a crawl; mode 2 (hidden) also turns it off.
// An update is pending until its port's crawl is restored: the restore
// after the exchange would write over a mode set while it runs.
bool display_mode_ok(const Call& c) {
    std::uint32_t rc = V(c).vidEncRateCtrl;
    // An update counts as pending in either word, so moving a port's bit from one to the other
    // does not open a gap.
    const std::uint32_t pending = c.obj->update_ports | c.obj->update_ports_taken;
    // The shift binds tighter than the &, so this tests the port's own bit: pending 0x4 blocks
    // port 2 and no other. The crawl is type 2 in slot 0; other slots are not looked at.
    return (rc == 0 || rc == 1) && !(pending >> c.port & 1) && L(c).logoType[0] == 2;
}
void display_mode_rules(const Call& c) {
    r582_logo_param_t& l = L(c);
    // Reads the stored mode, so it has to run after the new value is in place. Leaving mode 2 does
    // not switch the crawl on again; that takes a write to the on/off row.
    if (l.logoDisplayMode == 2) l.logoOnoff[0] = 0;
    bbPrintf("slot:%d R582_LOGO_DISPLAY_MODE:port:%d, logoDisplayMode:%d\r\n", int(c.slot), int(c.port),
             int(l.logoDisplayMode));
}

// Windows of the crawl: hour, minute, second and length of window
// (id - 2096) / 4.
std::uint32_t* window_field(const Call& c) {
    // Ids 2096 to 2107 hold three windows of four fields. Id 2101 gives k = 5, so window 1 and
    // remainder 1: its minute. The row's id range is what keeps w at 2 or below.
    std::uint32_t k = c.id - 2096, w = k / 4;
    r582_logo_param_t& l = L(c);
    switch (k % 4) {
    case 0: return &l.logoDisplayTimeH[w];
    case 1: return &l.logoDisplayTimeM[w];
    case 2: return &l.logoDisplayTimeS[w];
    default: return &l.logoDisplayDuration[w];
    }
}

// The value written is ignored: each write flips the flag, 0 to 1 and 1 to 0. The mask keeps the
// result to one bit.
std::uint32_t toggle_download(const Call&, std::uint32_t, std::uint32_t current) { return ~current & 1; }

std::uint32_t logo_width(const Call& c, std::uint32_t value, std::uint32_t current) {
    // The upper bound depends on the port's work type at the time of the call. The row uses this
    // function for loading as well as for setting, so a loaded width meets the same bound.
    std::int32_t max = c.obj->port_work_type[c.port] == 2 ? 1920 : 720;
    return r582_set_para_limit(1, max, value, current, 500);
}

// ---- multi-screen ----------------------------------------------------------------

void ms_rules_0(const Call& c) { r582_multi_screen_param_limit(c.obj, port_of(c), 0); }
// The last argument tells the limit which value was just changed: 1 for width, 2 for height and 0
// for the other settings.
void ms_rules_width(const Call& c) { r582_multi_screen_param_limit(c.obj, port_of(c), 1); }
void ms_rules_height(const Call& c) { r582_multi_screen_param_limit(c.obj, port_of(c), 2); }

// The mode of a group's first port: 0 to 5 renditions, 6 none. The port
// becomes a multi-screen port or a transcoding port, its programmes follow
// and every chip is reloaded.
std::int32_t set_multi_screen_mode(const Call& c, std::uintptr_t v) {
    R582CardObj* obj = c.obj;
    // Only the first port of a group, with work type 2, takes a mode. Other ports are left alone
    // and the caller still gets 0, so a refusal does not show in the result.
    if (!r582_multi_screen_head(c.port) || obj->port_work_type[c.port] != 2) return 0;
    std::uint32_t& mode = MS(c).multi_screen_mode;
    std::uint32_t cand = r582_set_para_limit(0, 6, std::uint32_t(v), mode, 0);
    // Leaving mode 6 puts the display parameters to their defaults while the old mode is still
    // stored. Going from one rendition count to another, such as 2 to 4, skips this and keeps
    // them.
    if (mode == 6 && cand != 6) r582_set_dynamic_display_params_default(slot_of(c), port_of(c));
    // Nothing below may run for an unchanged mode, or writing the same value again would reload
    // the chips.
    if (cand == mode) return 0;
    // The new mode is passed as an argument because the block still holds the old one here.
    r582_multi_screen_mode_change_port_type(slot_of(c), port_of(c), cand);
    // Stored before the next two calls, which get only the object and the port and so have to find
    // the new mode in the block.
    mode = cand;
    r582_multi_screen_psi_data_modify(obj, port_of(c));
    r582_multi_screen_param_limit(obj, port_of(c), 0);
    r582_vid_param_t& vp = V(c);
    // The aspect ratio goes in by address, so the limit can correct it in place for the encoder
    // type and resolution.
    r582_fpga_aspect_ratio_limit(obj, port_of(c), vp.vidEncoderType, vp.vidEncRes, &vp.vidFpgaSetAspectRatio);
    obj->param_modified |= R582_MOD_BLOCKS | R582_MOD_SHELL;
    // The reload reaches beyond this group, so every port is marked and not just c.port.
    obj->port_modified = R582_ALL_PORTS;
    obj->shell_cmd = R582_SHELL_RELOAD_FIRMWARE;
    obj->shell_arg = 7;
    return 0;
}

// This is port_mode, not the port_work_type that set_multi_screen_mode tests; both happen to use
// the value 2.
bool multi_screen_port(const Call& c) { return c.obj->port_mode[c.port] == 2; }

std::uint16_t* prog_number(const Call& c) { return &Pi(c).program_number; }
std::uint32_t prog_number_candidate(const Call& c, std::uint32_t value, std::uint32_t current) {
    // The range is checked on the full 32 bits, since the field has 16: 65536 would otherwise be
    // stored as 0. Returning `current` is how a candidate function refuses a value.
    if (value > 0xFFFF || r582_multi_screen_ts_param_limit(c.obj, port_of(c), value)) return current;
    return value;
}
void prog_number_rules(const Call& c) {
    // The stored identity describes programme 0 only, so the other renditions never reach it.
    if (c.index == 0 && mirror(c)) ST(c).program_number_st = Pi(c).program_number;
}

// Looks at all six programmes of the port, including the one being changed.
bool pcr_of_a_programme(const Call& c, std::uint32_t pid) {
    for (int i = 0; i < 6; ++i)
        if (c.b->psiInfo[c.port].program[i].PCR_PID == pid) return true;
    return false;
}
// A rendition PID may not be the programme's PMT or audio PIDs, nor another
// rendition's video or PMT PID.
bool pid_taken(const Call& c, std::uint32_t pid) {
    // Covers the 13-bit range and this programme's own PMT and audio PIDs. Clashes with other
    // renditions are left to r582_multi_screen_pid_limit, which the callers ask afterwards, so
    // that function never gets a PID above 8191.
    const r582_psi_program_t& p = Pi(c);
    return pid > kPidMax || pid == p.program_map_PID || pid == p.track[1].elementary_PID ||
           pid == p.track[2].elementary_PID;
}

std::uint16_t* rendition_pcr(const Call& c) { return &Pi(c).PCR_PID; }

// The PCR PID is programme 0's for every rendition; a shared PCR PID may be
// another programme's video PID.
std::int32_t set_rendition_pcr(const Call& c, std::uintptr_t v) {
    // The row has its own setter and no guard entry, so the port is checked here.
    if (!multi_screen_port(c)) return 0;
    std::uint32_t pid = std::uint32_t(v);
    if (pid_taken(c, pid)) return 0;
    // A PID refused by the limit still passes if some programme already uses it as its PCR PID.
    // This is what lets the PCR travel on a video PID.
    if (r582_multi_screen_pid_limit(c.obj, port_of(c), pid) && !pcr_of_a_programme(c, pid)) return 0;
    // For renditions 1 to 5 the request is only checked; what gets stored is programme 0's PID.
    // With programme 0 at 256, asking for 300 on rendition 2 stores 256.
    std::uint32_t stored = c.index == 0 ? pid : P0(c).PCR_PID;
    // A rendition that already holds this PID ends here, without a port mark or a PSI search.
    if (Pi(c).PCR_PID == stored) return 0;
    Pi(c).PCR_PID = std::uint16_t(stored);
    TS(c).tsPcrPid = pid;
    if (c.index == 0 && mirror(c)) ST(c).PCR_PID_st = pid;
    // The row declares no mark, so the setter has to mark the port itself.
    mark(c, Mark::port);
    c.obj->psi_search_req[c.port] = 1;
    return 0;
}

std::uint16_t* rendition_video(const Call& c) { return &Pi(c).track[0].elementary_PID; }
std::uint32_t rendition_video_candidate(const Call& c, std::uint32_t value, std::uint32_t current) {
    // Unlike the PCR setter, there is no exception for a PID already used as a PCR.
    if (pid_taken(c, value) || r582_multi_screen_pid_limit(c.obj, port_of(c), value)) return current;
    return value;
}
void rendition_video_rules(const Call& c) {
    std::uint32_t pid = Pi(c).track[0].elementary_PID;
    // Rendition 0 is the port's main video PID. The others have an array of their own that starts
    // at rendition 1, so rendition 3 goes to entry 2.
    if (c.index == 0) {
        TS(c).tsVidPid = pid;
        if (mirror(c)) ST(c).stVidPid = pid;
    } else {
        TS(c).multiScreenVideoPid[c.index - 1] = pid;
    }
}

// Audio PIDs of a rendition (tracks 1 and 2); only programme 0 carries audio.
std::uint16_t* rendition_audio(const Call& c) { return &Pi(c).track[1 + c.sub].elementary_PID; }
// Renditions 1 to 5 report a fixed 8190 whatever their track entries hold.
std::uintptr_t get_rendition_audio(const Call& c) { return c.index == 0 ? *rendition_audio(c) : 8190; }
// Compared only within the programme itself: PCR, PMT, video and both audio PIDs. The check
// against other renditions is not made here.
std::uint32_t rendition_audio_candidate(const Call& c, std::uint32_t value, std::uint32_t current) {
    const r582_psi_program_t& p = Pi(c);
    if (value > kPidMax || value == p.PCR_PID || value == p.program_map_PID) return current;
    // The track being changed is in the loop too; writing its present PID again returns `current`,
    // which is the same value.
    for (int t = 0; t < 3; ++t)
        if (p.track[t].elementary_PID == value) return current;
    return value;
}
void rendition_audio_rules(const Call& c) {
    // The TS send block and the stored identity have one pair of audio PIDs for the port, and
    // programme 0 owns it.
    if (c.index != 0) return;
    std::uint32_t pid = *rendition_audio(c);
    (c.sub == 0 ? TS(c).tsAud0Pid : TS(c).tsAud1Pid) = pid;
    if (mirror(c)) (c.sub == 0 ? ST(c).stAud0Pid : ST(c).stAud1Pid) = pid;
}

// A PMT PID may not be the programme's PCR or audio PIDs, nor any
// rendition's video or PMT PID (a PCR on a video PID does not free it).
std::uint16_t* rendition_pmt(const Call& c) { return &Pi(c).program_map_PID; }
std::uint32_t rendition_pmt_candidate(const Call& c, std::uint32_t value, std::uint32_t current) {
    // pid_taken leaves out the PCR because the PCR and video rows share it, so the PMT adds that
    // test. Its own present PMT PID counts as taken, which simply keeps it.
    if (pid_taken(c, value) || value == Pi(c).PCR_PID || r582_multi_screen_pid_limit(c.obj, port_of(c), value))
        return current;
    return value;
}
void rendition_pmt_rules(const Call& c) {
    if (c.index == 0 && mirror(c)) ST(c).program_map_PID_st = Pi(c).program_map_PID;
}

// The flag is a template argument so that service and provider names each give a plain function
// the row table can point to.
template <bool Provider> std::uintptr_t get_rendition_name(const Call& c) { return programme_name(Pi(c), Provider); }
template <bool Provider> std::int32_t set_rendition_name(const Call& c, std::uintptr_t v) {
    // Checked here because the name rows have a setter and no guard. Only programme 0's name may
    // go on to the stored identity.
    if (!multi_screen_port(c)) return 0;
    return set_programme_name(c, Pi(c), Provider, c.index == 0 && mirror(c), v);
}

// ---- rows --------------------------------------------------------------------------------

constexpr Row kLogoRows[] = {
    {.first = 1919, .last = 1919, .scope = Scope::slot6, .field = l_slot<&LP::logoOnoff>, .rules = onoff_rules,
     .mark = Mark::port},
    {.first = 1920, .last = 1920, .scope = Scope::slot6, .get = get_logo_info},
    {.first = 1921, .last = 1921, .scope = Scope::slot6, .get = get_zero, .set = set_logo_clear},
    {.first = 1922, .last = 1922, .scope = Scope::slot6, .field = l_slot<&LP::logoPosX>, .rules = position_rules,
     .mark = Mark::port},
    {.first = 1923, .last = 1923, .scope = Scope::slot6, .field = l_slot<&LP::logoPosY>, .rules = position_rules,
     .mark = Mark::port},
    {.first = 1924, .last = 1924, .scope = Scope::slot6, .field = l_slot<&LP::logoType>, .mark = Mark::port},
    {.first = 1925, .last = 1925, .scope = Scope::slot6, .field = l_slot<&LP::logoOpacity>, .mark = Mark::port},
    {.first = 2093, .last = 2093, .scope = Scope::port, .field = l_field<&LP::logoScrollMode>, .guard = logo_present,
     .mark = Mark::port},
    {.first = 2094, .last = 2094, .scope = Scope::port, .field = l_field<&LP::logoScrollSpeed>,
     .guard = logo_present, .limit = range(0, 20, 5), .rules = loop_speed_rules, .mark = Mark::port},
    {.first = 2095, .last = 2095, .scope = Scope::port, .field = l_field<&LP::logoDisplayMode>,
     .guard = display_mode_ok, .rules = display_mode_rules, .mark = Mark::port},
    {.first = 2096, .last = 2107, .scope = Scope::port, .field = window_field},
    {.first = 2109, .last = 2109, .scope = Scope::port, .field = l_field<&LP::logoLoopCount>,
     .rules = loop_speed_rules, .mark = Mark::port},
    {.first = 2110, .last = 2110, .scope = Scope::port, .field = l_field<&LP::logoDownLoad>,
     .candidate = toggle_download},
    {.first = 2145, .last = 2145, .scope = Scope::port, .field = l_field<&LP::logoDtW>, .guard = logo_present,
     .candidate = logo_width, .load = logo_width, .mark = Mark::port},
};

// Rows with their own setter (1912, 2124, 2129 and 2130) carry no guard, mark or rules, so those
// setters do all of it themselves. The others rely on their entries, and a new row without a
// setter needs its guard and mark spelled out.
constexpr Row kMultiScreenRows[] = {
    {.first = 1912, .last = 1912, .scope = Scope::port, .field = ms_field<&MSP::multi_screen_mode>,
     .set = set_multi_screen_mode},
    {.first = 2114, .last = 2114, .scope = Scope::slot6, .field = ms_slot<&MSP::width>, .rules = ms_rules_width,
     .mark = Mark::port},
    {.first = 2115, .last = 2115, .scope = Scope::slot6, .field = ms_slot<&MSP::height>, .rules = ms_rules_height,
     .mark = Mark::port},
    {.first = 2116, .last = 2116, .scope = Scope::slot6, .field = ms_slot<&MSP::bitrate>, .rules = ms_rules_0,
     .mark = Mark::port},
    {.first = 2117, .last = 2117, .scope = Scope::slot6, .field = ms_slot<&MSP::cabac>, .rules = ms_rules_0,
     .mark = Mark::port},
    {.first = 2118, .last = 2118, .scope = Scope::slot6, .field = ms_slot<&MSP::profile>, .rules = ms_rules_0,
     .mark = Mark::port},
    {.first = 2119, .last = 2119, .scope = Scope::slot6, .field = ms_slot<&MSP::level>, .rules = ms_rules_0,
     .mark = Mark::port},
    {.first = 2120, .last = 2120, .scope = Scope::slot6, .field = ms_slot<&MSP::gopStr>, .limit = range(1, 6, 1),
     .rules = ms_rules_0, .mark = Mark::port},
    {.first = 2121, .last = 2121, .scope = Scope::slot6, .field = ms_slot<&MSP::res>, .rules = ms_rules_0,
     .mark = Mark::port},
    {.first = 2122, .last = 2122, .scope = Scope::slot6, .field = ms_slot<&MSP::codingMode>, .rules = ms_rules_0,
     .mark = Mark::port},
    {.first = 2123, .last = 2123, .scope = Scope::slot6, .field16 = prog_number, .guard = multi_screen_port,
     .candidate = prog_number_candidate, .rules = prog_number_rules, .mark = Mark::port, .psi_tracks = 1},
    {.first = 2124, .last = 2124, .scope = Scope::slot6, .field16 = rendition_pcr, .set = set_rendition_pcr},
    {.first = 2125, .last = 2125, .scope = Scope::slot6, .field16 = rendition_video, .guard = multi_screen_port,
     .candidate = rendition_video_candidate, .rules = rendition_video_rules, .mark = Mark::port, .psi_tracks = 1},
    {.first = 2126, .last = 2127, .scope = Scope::slot6, .field16 = rendition_audio, .get = get_rendition_audio,
     .guard = multi_screen_port, .candidate = rendition_audio_candidate, .rules = rendition_audio_rules,
     .mark = Mark::port, .psi_tracks = 3},
    {.first = 2128, .last = 2128, .scope = Scope::slot6, .field16 = rendition_pmt, .guard = multi_screen_port,
     .candidate = rendition_pmt_candidate, .rules = rendition_pmt_rules, .mark = Mark::port, .psi_tracks = 1},
    {.first = 2129, .last = 2129, .scope = Scope::slot6, .get = get_rendition_name<false>,
     .set = set_rendition_name<false>, .text = true},
    {.first = 2130, .last = 2130, .scope = Scope::slot6, .get = get_rendition_name<true>,
     .set = set_rendition_name<true>, .text = true},
};

}  // namespace

// The ids of the two tables interleave: 1912 lies below the first logo row, and 2114 to 2130 fall
// between logo rows 2110 and 2145. Neither table can be taken as one unbroken id range.
const std::span<const Row> r582_logo_var_rows{kLogoRows};
const std::span<const Row> r582_ms_var_rows{kMultiScreenRows};
