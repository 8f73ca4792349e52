// The variable rows of the card system words, the video encoder and the
// audio encoders that the delivery road needs; the other rows of these
// groups and the other groups plug in beside them.
#include <cstdio>
#include <cstring>

#include "r582_trc/r582_card.h"
#include "r582_trc/r582_cmd.h"
#include "r582_trc/r582_fpga.h"
#include "r582_trc/r582_pending.h"
#include "r582_trc/r582_var.h"
#include "r582_trc/r582_limits.h"

using namespace r582::var;

namespace {

r582_sys_param_config_t& CS(const Call& c) { return c.b->params.cardSysParam; }
r582_sys_stat_t& SS(const Call& c) { return c.b->params.SysStat; }
r582_vid_param_t& V(const Call& c) { return c.b->params.port_param[c.port].VidParams; }
r582_aud_param_t& A(const Call& c) { return c.b->params.port_param[c.port].AudParams[c.sub]; }
r582_statmux_param_t& SM(const Call& c) { return c.b->params.port_param[c.port].StatmuxParams; }

template <std::uint32_t r582_sys_param_config_t::*M> std::uint32_t* cs_field(const Call& c) { return &(CS(c).*M); }
template <std::uint32_t (r582_sys_param_config_t::*M)[3]> std::uint32_t* cs_group(const Call& c) {
    return &(CS(c).*M)[c.index];
}
template <std::uint32_t r582_vid_param_t::*M> std::uint32_t* v_field(const Call& c) { return &(V(c).*M); }
template <std::uint32_t r582_aud_param_t::*M> std::uint32_t* a_field(const Call& c) { return &(A(c).*M); }

std::uintptr_t text_ptr(const char* t) { return reinterpret_cast<std::uintptr_t>(t); }

// ---- texts ----------------------------------------------------------------
// Each calling task has its own buffers: a text stays valid until that
// task's next get of the same kind.

char* version_text() {
    static thread_local char t[32];
    return t;
}

std::uintptr_t version_of(std::uint32_t w) {
    char* t = version_text();
    std::uint32_t n = w & 0xFFFF, r = (w >> 16) % 24;
    if (r) std::snprintf(t, 32, "V3.0.4.%01dRC%d", int(n), int(r - 1));
    else std::snprintf(t, 32, "V3.0.4.%01d", int(n));
    return text_ptr(t);
}

std::uintptr_t get_card_name(const Call& c) {
    char* t = version_text();
    // The text fills its 32 bytes when it is not ended: 31 of them fit.
    std::memcpy(t, c.obj->card_info + 4, 31);
    t[31] = '\0';
    return text_ptr(t);
}
std::uintptr_t get_block_version(const Call& c) {
    char* t = version_text();
    std::snprintf(t, 32, "V3.0.4.%01d", int(c.b->version));
    return text_ptr(t);
}
std::uintptr_t get_soft_version(const Call& c) { return version_of(SS(c).softVersion); }
std::uintptr_t get_firmware_version(const Call& c) { return version_of(SS(c).firmwareVersion); }
std::uintptr_t get_fpga_version(const Call& c) {
    char* t = version_text();
    int n = int(SS(c).fpgaVersion & 0xFFFF);
    std::uint16_t rc = r582_fpga_read_reg(c.obj->fpga_base, 0x00);
    if (rc) std::snprintf(t, 32, "V3.0.4.%01dRC%d", n, int(rc));
    else std::snprintf(t, 32, "V3.0.4.%01d", n);
    return text_ptr(t);
}
std::uintptr_t get_card_info_field(const Call& c) { return text_ptr(reinterpret_cast<char*>(c.obj->card_info + 132)); }
std::uintptr_t get_one(const Call&) { return 1; }
std::uintptr_t get_zero(const Call&) { return 0; }
std::uintptr_t get_temperature(const Call& c) {
    static thread_local char t[64];
    std::snprintf(t, sizeof t, "%d", int(SS(c).temperature0));
    return text_ptr(t);
}
std::uintptr_t get_config_a(const Call& c) { return CS(c).configA[0]; }
std::uintptr_t get_config_b(const Call& c) { return CS(c).configB[0]; }

// ---- card commands --------------------------------------------------------------

std::int32_t set_reload(const Call& c, std::uintptr_t v) {
    if (v) r582ReloadInit(int(c.slot));
    return 0;
}

std::int32_t set_file_update(const Call& c, std::uintptr_t v) {
    if (!v) return 0;
    c.obj->update_file_type = std::uint32_t(v);
    c.obj->param_modified |= R582_MOD_UPDATE;
    return 0;
}

std::int32_t set_card_block_send(const Call& c, std::uintptr_t v) {
    if (!v) return 0;
    c.obj->param_modified |= R582_MOD_SYS;
    mark(c, Mark::save);
    return 0;
}

std::int32_t set_card_command(const Call& c, std::uintptr_t v) {
    R582CardObj* obj = c.obj;
    switch (v) {
    case 1: obj->shell_cmd = R582_SHELL_REBOOT; break;
    case 2:
        obj->shell_cmd = R582_SHELL_RELOAD_FIRMWARE;
        obj->shell_arg = 7;
        break;
    case 3: obj->shell_cmd = R582_SHELL_CLEAR_CC; break;
    case 4: obj->shell_cmd = R582_SHELL_GET_LOG; break;
    default: return 0;
    }
    obj->param_modified |= R582_MOD_SHELL;
    return 0;
}

std::uint32_t* view_group(const Call& c) { return &c.obj->statmux_view_group; }

// The console of the card follows the log switch: the routing word is
// rewritten with the UART the chassis chose.
void route_uart(const Call& c) {
    r582_fpga_set_reg(c.obj->fpga_base, R582_FPGA_UART_ROUTE, 0);
    std::uint32_t w = CS(c).log_sav_ena | c.obj->uart_sel;
    bbPrintf("r582 Uart set value%x\n", unsigned(w));
    r582_fpga_set_reg(c.obj->fpga_base, R582_FPGA_UART_ROUTE, std::uint16_t(w));
}

void statmux_ctrl(const Call& c) { r582_auto_stutmux_ctrl(c.obj, int(c.port)); }

void statmux_sys_rate(const Call& c) {
    r582_statmux_limit_sysrate(c.obj, &CS(c).set_fpga_sys_rate, 0);
    r582_auto_stutmux_ctrl(c.obj, int(c.port));
}

// After a group's system rate changed: when the card's statistical
// multiplexer has not taken the group's rate yet, send everything again.
std::int32_t set_statmux_sys_rate(const Call& c, std::uintptr_t v) {
    std::uint32_t* f = &CS(c).statmuxSysBitrate[c.index];
    std::uint32_t cand = r582_set_para_limit(600000, 60000000, std::uint32_t(v), *f, 20000000);
    if (cand == *f) return 0;
    *f = cand;
    statmux_sys_rate(c);
    mark(c, Mark::card);
    std::uint32_t now = SS(c).statMux_v_bitrate[c.index], want = CS(c).statmuxVideoBitrate[c.index];
    if (now != want) {
        mark(c, Mark::card);
        bbPrintf("R582,slot:%d, statMux_v_bitrate[%d]:%d, statmuxVideoBitrate[%d]:%d\r\n", int(c.slot),
                 int(c.index), int(now), int(c.index), int(want));
        bbPrintf("R582,slot:%d, port:%d statMUx CPU don't update sys botrate, transfor again\r\n", int(c.slot),
                 int(c.port));
    }
    return 0;
}

// The weight is kept in tenths; the caller's text gets it as a number.
std::uint32_t* weight(const Call& c) { return &SM(c).statmuxWeight; }
std::uintptr_t get_weight(const Call& c) {
    std::uint32_t w = SM(c).statmuxWeight;
    std::snprintf(c.text, 512, "%u.%u", unsigned(w / 10), unsigned(w % 10));
    return w;
}

// ---- video -------------------------------------------------------------------------

void encoder_type_rules(const Call& c) {
    r582_vid_param_t& v = V(c);
    r582_fpga_aspect_ratio_limit(c.obj, int(c.port), v.vidEncoderType, v.vidEncRes, &v.vidFpgaSetAspectRatio);
    r582_multi_screen_param_limit(c.obj, int(c.port), 0);
}

std::uint32_t video_bitrate(const Call& c, std::uint32_t value, std::uint32_t) {
    if (value < 300000) value = 300000;
    const r582_vid_param_t& v = V(c);
    return r582_video_bitrate_limit(c.obj, value, int(c.port), v.vidEncoderType, v.vidEncRes);
}

// ---- audio -------------------------------------------------------------------------

bool transcoding(const Call& c) { return A(c).audEncOnoff == 3; }
void audio_rules(const Call& c) { r582_set_audio_para_limit(c.obj, int(c.port)); }

// ---- rows --------------------------------------------------------------------------------

constexpr Row kCardRows[] = {
    {.first = 17, .last = 17, .scope = Scope::card, .get = get_card_name},
    {.first = 19, .last = 19, .scope = Scope::card, .get = get_block_version},
    {.first = 20, .last = 20, .scope = Scope::card, .get = get_soft_version},
    {.first = 21, .last = 21, .scope = Scope::card, .get = get_fpga_version},
    {.first = 22, .last = 22, .scope = Scope::card, .get = get_card_info_field},
    {.first = 359, .last = 359, .scope = Scope::card, .get = get_one},
    {.first = 0x10015, .last = 0x10015, .scope = Scope::card, .get = get_firmware_version},
    {.first = 1538, .last = 1538, .scope = Scope::card, .set = set_reload},
    {.first = 1795, .last = 1795, .scope = Scope::card, .get = get_config_a},
    {.first = 1796, .last = 1796, .scope = Scope::card, .get = get_config_b},
    {.first = 1797, .last = 1797, .scope = Scope::card, .get = get_zero, .set = set_file_update},
    {.first = 1800, .last = 1800, .scope = Scope::card, .get = get_temperature},
    {.first = 1803, .last = 1804, .scope = Scope::card, .set = set_card_block_send},
    {.first = 1907, .last = 1907, .scope = Scope::card,
     .field = cs_field<&r582_sys_param_config_t::card_reset_manner>, .mark = Mark::card},
    {.first = 1908, .last = 1908, .scope = Scope::card,
     .field = cs_field<&r582_sys_param_config_t::firmware_reload_manner>, .mark = Mark::card},
    {.first = 1909, .last = 1909, .scope = Scope::card,
     .field = cs_field<&r582_sys_param_config_t::input_error_process>, .mark = Mark::card},
    {.first = 1910, .last = 1910, .scope = Scope::card,
     .field = cs_field<&r582_sys_param_config_t::output_error_process>, .mark = Mark::card},
    {.first = 1911, .last = 1911, .scope = Scope::card, .get = get_zero, .set = set_card_command},
    {.first = 2133, .last = 2133, .scope = Scope::group, .field = cs_group<&r582_sys_param_config_t::statmuxMaxBitrate>,
     .limit = range(600000, 15000000, 2000000), .rules = statmux_ctrl, .mark = Mark::card},
    {.first = 2134, .last = 2134, .scope = Scope::group, .field = cs_group<&r582_sys_param_config_t::statmuxMinBitrate>,
     .limit = range(600000, 15000000, 600000), .rules = statmux_ctrl, .mark = Mark::card},
    {.first = 2135, .last = 2135, .scope = Scope::group, .field = cs_group<&r582_sys_param_config_t::statmuxSysBitrate>,
     .set = set_statmux_sys_rate},
    {.first = 2136, .last = 2136, .scope = Scope::group,
     .field = cs_group<&r582_sys_param_config_t::statmuxSourcePattern>, .rules = statmux_ctrl, .mark = Mark::card},
    {.first = 2143, .last = 2143, .scope = Scope::card, .field = view_group},
    {.first = 2146, .last = 2146, .scope = Scope::card, .field = cs_field<&r582_sys_param_config_t::pcr_rebuild_ena>,
     .mark = Mark::card},
    {.first = 2148, .last = 2148, .scope = Scope::card,
     .field = cs_field<&r582_sys_param_config_t::chip_fail_alarm_enable>, .mark = Mark::card},
    {.first = 2149, .last = 2149, .scope = Scope::card,
     .field = cs_field<&r582_sys_param_config_t::chip_read_vdc_adc_ctl>, .mark = Mark::card},
    {.first = 2152, .last = 2152, .scope = Scope::card, .field = cs_field<&r582_sys_param_config_t::log_sav_ena>,
     .rules = route_uart, .mark = Mark::save},
};

constexpr Row kStatmuxRows[] = {
    {.first = 2141, .last = 2141, .scope = Scope::port, .field = weight, .get = get_weight, .rules = statmux_ctrl,
     .mark = Mark::port},
};

constexpr Row kVideoRows[] = {
    {.first = 1814, .last = 1814, .scope = Scope::port, .field = v_field<&r582_vid_param_t::vidEncoderType>,
     .rules = encoder_type_rules, .mark = Mark::port},
    {.first = 1816, .last = 1816, .scope = Scope::port, .field = v_field<&r582_vid_param_t::vidEncBitRate>,
     .candidate = video_bitrate, .mark = Mark::port},
    {.first = 1819, .last = 1819, .scope = Scope::port, .field = v_field<&r582_vid_param_t::vidEncGopLen>,
     .limit = range(1, 300, 12), .mark = Mark::port},
};

constexpr Row kAudioRows[] = {
    {.first = 1860, .last = 1863, .scope = Scope::port, .field = a_field<&r582_aud_param_t::audEncBR>,
     .guard = transcoding, .limit = range(0, 13, 7), .rules = audio_rules, .recheck = true, .mark = Mark::port,
     .psi_tracks = 0x1},
};

}  // namespace

const std::span<const Row> r582_card_var_rows{kCardRows};
const std::span<const Row> r582_video_var_rows{kVideoRows};
const std::span<const Row> r582_audio_var_rows{kAudioRows};
const std::span<const Row> r582_statmux_var_rows{kStatmuxRows};
