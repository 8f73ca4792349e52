// Variable rows of the card: versions and card information, commands,
// file update and the logo image update, the programme backup, the card
// system words and the statistical-multiplex groups and ports.
#include "r582_trc/r582_var_rows.h"

#include <cstdio>

#include "r582_trc/r582_back.h"
#include "r582_trc/r582_fpga.h"
#include "r582_trc/r582_limits.h"

using namespace r582::var;

namespace {

using SC = r582_sys_param_config_t;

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
// The card's last information field fills its 16 bytes when it is not
// ended: the text is a bounded copy, not the field itself.
std::uintptr_t get_card_info_field(const Call& c) {
    static thread_local char t[17];
    std::memcpy(t, c.obj->card_info + 132, 16);
    t[16] = '\0';
    return text_ptr(t);
}
std::uintptr_t get_one(const Call&) { return 1; }
std::uintptr_t get_zero(const Call&) { return 0; }
std::uintptr_t get_temperature(const Call& c) {
    static thread_local char t[64];
    std::snprintf(t, sizeof t, "%d", int(SS(c).temperature0));
    return text_ptr(t);
}
std::uintptr_t get_config_a(const Call& c) { return CS(c).configA[0]; }
std::uintptr_t get_config_b(const Call& c) { return CS(c).configB[0]; }
// Texts the tables name without a variable of the block behind them.
std::uintptr_t get_empty_text(const Call&) { return text_ptr(""); }

// ---- file update --------------------------------------------------------------

std::uint32_t update_word(const R582CardObj* obj, int i) {
    return std::atomic_ref(const_cast<std::uint32_t&>(obj->update_state[i])).load();
}

std::uintptr_t get_update_state(const Call& c) { return r582_link_state(c.obj); }

// Progress of an update by the link's state: the last result, the share
// sent, the end wait, or the silence of a lost card.
std::uintptr_t get_update_progress(const Call& c) {
    switch (r582_link_state(c.obj)) {
    case 0: return update_word(c.obj, 3);
    case 1: {
        std::uint64_t total = update_word(c.obj, 0), done = update_word(c.obj, 1);
        return total ? std::uint32_t(100 * done / total) : 0;
    }
    case 2: return update_word(c.obj, 2) / 1000;
    default: return r582_link_silent_ticks(c.obj) / 1000;
    }
}

// Only the four kinds of file the card takes. An application or firmware
// update (1 to 3) waits apart from a logo update, whose ports 2147 keeps:
// 4 sends the logos already asked for.
std::int32_t set_file_update(const Call& c, std::uintptr_t v) {
    if (v < 1 || v > 4) return 0;
    if (v < 4) c.obj->update_file_type = std::uint32_t(v);
    c.obj->param_modified |= R582_MOD_UPDATE;
    return 0;
}

// Logo image update of one port (1) or of all ports (2): the port's archive
// is looked up again, and an EAS crawl is hidden while its image changes.
std::int32_t set_logo_update(const Call& c, std::uintptr_t v) {
    if (v == 0) return 0;
    R582CardObj* obj = c.obj;
    auto find = [&](std::uint32_t p) {
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, "r582_card%u_port%u_logo", unsigned(c.slot + 1), unsigned(p + 1));
        std::memset(obj->logo_file[p], 0, sizeof obj->logo_file[p]);
        if (r582_search_logo_file("/yaffs/root/R582_EAS/", prefix, obj->logo_file[p], sizeof obj->logo_file[p]) == 0)
            return true;
        bbPrintf("card %d, port:%d , not find logo file[%s]\n", int(c.slot), int(p), prefix);
        return false;
    };
    auto hide = [&](std::uint32_t p) {
        r582_logo_param_t& l = c.b->params.port_param[p].LogoParams;
        l.logoDisplayMode = 2;
        l.logoOnoff[0] = 0;
        mark_port(obj, p);
    };
    if (v == 1) {
        if (c.port >= std::uint32_t(R582_PORT_NUM) || !find(c.port)) return 0;
        const r582_logo_param_t& l = L(c);
        if (l.logoDisplayMode != 2 && l.logoType[0] == 2) {
            hide(c.port);
            bbPrintf("!!!!before update logo ,we will hide slot:%d port:%d\r\n", int(c.slot), int(c.port));
        }
        obj->param_modified |= R582_MOD_UPDATE;
        obj->update_ports |= 1u << c.port;
        taskDelay(20);
    } else if (v == 2) {
        for (std::uint32_t p = 0; p < std::uint32_t(R582_PORT_NUM); ++p) {
            if (!find(p)) continue;
            hide(p);
            obj->param_modified |= R582_MOD_UPDATE;
            obj->update_ports |= 1u << p;
        }
    }
    return 0;
}

// ---- card commands --------------------------------------------------------------

std::int32_t set_reload(const Call& c, std::uintptr_t v) {
    if (v) r582ReloadInit(int(c.slot));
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

// Load counters and the chip's rates of the port, in the caller's text.
std::uintptr_t get_load_text(const Call& c) {
    const r582_sys_stat_t& ss = SS(c);
    std::uint32_t chip = c.port >> 3;
    auto mbps = [](std::uint32_t count) { return int(std::uint64_t(6016) * count / 1000000); };
    std::snprintf(c.text, 512, "load=%d,boot=%d,(%dMbps,%dMbps)skip %d,input %d", int(c.obj->reload_count),
                  int(c.obj->reboot_count), mbps(ss.td7_sys_rat[chip]), mbps(ss.td7_vld_rat[chip]),
                  int(ss.skipped_bytes[c.port]), int(ss.input_underflow_counter[c.port]));
    return R582_VAR_NONE;
}

// ---- programme backup -------------------------------------------------------------

// The chassis's backup record: slot at byte 4 (8 bits), port at byte 8 (16
// bits), index at byte 12 (32 bits), in the controller's memory order.
std::int32_t set_prog_backup(const Call& c, std::uintptr_t v) {
    const auto* rec = reinterpret_cast<const std::uint8_t*>(v);
    if (!rec) return -1;
    std::uint16_t port;
    std::uint32_t index;
    std::memcpy(&port, rec + 8, 2);
    std::memcpy(&index, rec + 12, 4);
    if (rec[4] != c.slot || port != c.port || index != c.index || c.port >= std::uint32_t(R582_PORT_NUM)) return -1;
    r582_out_para_t& o = c.b->oPara[c.port];
    int r = bbProgBkupOpCardMapTab(rec, o.pidMap, &o.pidMapNum, 1);
    if (r != 0) return r;
    // The backup service may reach the other card of the pair: it runs once
    // this slot's lock is given back, still inside the caller's set.
    r582_after_unlock(c.slot, [rec] { bbProgBkupUpdateStatus(rec); });
    R582OutPidMapSort(slot_of(c), port_of(c), c.b);
    R582SetPidMap(slot_of(c), port_of(c), c.b);
    r582_after_unlock(c.slot, [rec] {
        bbProgBkupUpdateBkupRouterAndFlt(rec);
        bbProgBkupSetPidForGetRatePidTab(rec + 4);
    });
    return 0;
}

std::int32_t set_backup_main_on(const Call& c, std::uintptr_t v) {
    bbPrintf("COMVID_BKUP_BB_PROG_M_ON_B_OFF\r\n");
    bbPrintf("COMVID_BKUP_BB_PROG_M_ON_B_OFF:value:%d\r\n", int(v));
    if (c.port < std::uint32_t(R582_PORT_NUM)) R582SetBBToSubCardPidMap(slot_of(c), port_of(c), 2, c.b);
    return 0;
}

// The backup switch of the slot is the first reserved word of the card block.
std::int32_t set_backup_main_off(const Call& c, std::uintptr_t v) {
    std::uint32_t on = CS(c).reserve0[0];
    bbPrintf("COMVID_BKUP_BB_PROG_M_OFF_B_ON\r\n");
    bbPrintf("COMVID_BKUP_BB_PROG_M_OFF_B_ON:value:%d bb_backup_on %d\r\n", int(v), int(on));
    if (on == 1 && c.port < std::uint32_t(R582_PORT_NUM)) R582SetBBToSubCardPidMap(slot_of(c), port_of(c), 1, c.b);
    return 0;
}

// ---- card system words and groups ----------------------------------------------------

std::uint32_t* view_group(const Call& c) { return &c.obj->statmux_view_group; }

// The console of the card follows the log switch: the routing word is
// rewritten with the UART the chassis chose.
void route_uart(const Call& c) {
    r582_fpga_set_reg(c.obj->fpga_base, R582_FPGA_UART_ROUTE, 0);
    std::uint32_t w = CS(c).log_sav_ena | c.obj->uart_sel;
    bbPrintf("r582 Uart set value%x\n", unsigned(w));
    r582_fpga_set_reg(c.obj->fpga_base, R582_FPGA_UART_ROUTE, std::uint16_t(w));
}

// Card-level rows revalidate the port of the call; a call without a port
// (SNMP's group rows) has none to revalidate.
void statmux_ctrl(const Call& c) { r582_auto_stutmux_ctrl(c.obj, port_of(c)); }
void statmux_sys_rate(const Call& c) {
    r582_statmux_limit_sysrate(c.obj, &CS(c).set_fpga_sys_rate, 0);
    r582_auto_stutmux_ctrl(c.obj, port_of(c));
}
void sys_rate_only(const Call& c) { r582_statmux_limit_sysrate(c.obj, &CS(c).set_fpga_sys_rate, 0); }
void sys_rate_flagged(const Call& c) { r582_statmux_limit_sysrate(c.obj, &CS(c).set_fpga_sys_rate, 1); }

std::uintptr_t get_group_number(const Call& c) { return c.index + 1; }

// After a group's system rate changed: when the card's statistical
// multiplexer has not taken the group's rate yet, send everything again.
// The row's own limits, also those a loaded file is held to.
constexpr Limit kSysRate = range(600000, 60000000, 20000000);
std::int32_t set_statmux_sys_rate(const Call& c, std::uintptr_t v) {
    std::uint32_t* f = &CS(c).statmuxSysBitrate[c.index];
    std::uint32_t cand = r582_set_para_limit(kSysRate.min, kSysRate.max, std::uint32_t(v), *f, kSysRate.def);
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

// The card's own output rate while the groups do not set it.
std::uint32_t fpga_sys_rate(const Call& c, std::uint32_t value, std::uint32_t) {
    return CS(c).set_o_sys_rate_ctl == 0 ? R582_DEFAULT_SYS_RATE : value;
}

// The rule runs before the switch is stored, on the old switch.
std::int32_t set_sys_rate_ctl(const Call& c, std::uintptr_t v) {
    std::uint32_t& f = CS(c).set_o_sys_rate_ctl;
    if (f == std::uint32_t(v)) return 0;
    bbPrintf("R582_SET_SYS_RATE_CTRL slot:%d, value:%d, old:%d\r\n", int(c.slot), int(v), int(f));
    sys_rate_only(c);
    f = std::uint32_t(v);
    mark(c, Mark::card);
    return 0;
}

// ---- statistical multiplex of a port -------------------------------------------------

std::uintptr_t get_port_number(const Call& c) { return c.port + 1; }

// The weight is kept in tenths; the caller's text gets it as a number.
std::uintptr_t get_weight(const Call& c) {
    std::uint32_t w = SM(c).statmuxWeight;
    std::snprintf(c.text, 512, "%u.%u", unsigned(w / 10), unsigned(w % 10));
    return w;
}

std::uint32_t statmux_mode(const Call& c, std::uint32_t value, std::uint32_t) {
    return r582_set_statmux_para_limit(c.obj, port_of(c), value);
}
void statmux_mode_rules(const Call& c) {
    r582_statmux_vbr_limit(c.obj, port_of(c));
    r582_statmux_onoff_limit(c.obj, &SM(c).statmuxMode, port_of(c));
    r582_statmux_limit_sysrate(c.obj, &CS(c).set_fpga_sys_rate, 0);
    r582_auto_stutmux_ctrl(c.obj, port_of(c));
}

// ---- rows --------------------------------------------------------------------------------

constexpr Row kCardRows[] = {
    {.first = 17, .last = 17, .scope = Scope::card, .get = get_card_name, .text = true},
    {.first = 19, .last = 19, .scope = Scope::card, .get = get_block_version, .text = true},
    {.first = 20, .last = 20, .scope = Scope::card, .get = get_soft_version, .text = true},
    {.first = 21, .last = 21, .scope = Scope::card, .get = get_fpga_version, .text = true},
    {.first = 22, .last = 22, .scope = Scope::card, .get = get_card_info_field, .text = true},
    {.first = 359, .last = 359, .scope = Scope::card, .get = get_one},
    {.first = 363, .last = 363, .scope = Scope::card, .set = set_prog_backup},
    {.first = 364, .last = 364, .scope = Scope::card, .set = set_backup_main_on},
    {.first = 365, .last = 365, .scope = Scope::card, .set = set_backup_main_off},
    {.first = 0x10015, .last = 0x10015, .scope = Scope::card, .get = get_firmware_version, .text = true},
    {.first = 1538, .last = 1538, .scope = Scope::card, .set = set_reload},
    // Texts of the SNMP card table and the general page that the block has no field for.
    {.first = 1793, .last = 1794, .scope = Scope::card, .get = get_empty_text, .text = true},
    {.first = 1795, .last = 1795, .scope = Scope::card, .get = get_config_a},
    {.first = 1796, .last = 1796, .scope = Scope::card, .get = get_config_b},
    {.first = 1797, .last = 1797, .scope = Scope::card, .get = get_zero, .set = set_file_update},
    {.first = 1798, .last = 1798, .scope = Scope::card, .get = get_update_state},
    {.first = 1799, .last = 1799, .scope = Scope::card, .get = get_update_progress},
    {.first = 1800, .last = 1800, .scope = Scope::card, .get = get_temperature, .text = true},
    {.first = 1801, .last = 1802, .scope = Scope::card, .get = get_empty_text, .text = true},
    {.first = 1803, .last = 1804, .scope = Scope::card, .set = set_card_block_send},
    {.first = 1810, .last = 1810, .scope = Scope::port, .get = get_load_text, .fills_text = true},
    {.first = 1907, .last = 1907, .scope = Scope::card, .field = cs_field<&SC::card_reset_manner>, .mark = Mark::card},
    {.first = 1908, .last = 1908, .scope = Scope::card, .field = cs_field<&SC::firmware_reload_manner>,
     .mark = Mark::card},
    {.first = 1909, .last = 1909, .scope = Scope::card, .field = cs_field<&SC::input_error_process>,
     .mark = Mark::card},
    {.first = 1910, .last = 1910, .scope = Scope::card, .field = cs_field<&SC::output_error_process>,
     .mark = Mark::card},
    {.first = 1911, .last = 1911, .scope = Scope::card, .get = get_zero, .set = set_card_command},
    // Groups 0 to statmuxChannelNumber exist; the card has three.
    {.first = 2131, .last = 2131, .scope = Scope::card, .field = cs_field<&SC::statmuxChannelNumber>,
     .limit = range(0, 2, 1), .rules = statmux_ctrl, .mark = Mark::card},
    {.first = 2132, .last = 2132, .scope = Scope::group, .field = cs_group<&SC::statmuxChannel>,
     .get = get_group_number, .rules = sys_rate_only, .mark = Mark::card},
    {.first = 2133, .last = 2133, .scope = Scope::group, .field = cs_group<&SC::statmuxMaxBitrate>,
     .limit = range(600000, 15000000, 2000000), .rules = statmux_ctrl, .mark = Mark::card},
    {.first = 2134, .last = 2134, .scope = Scope::group, .field = cs_group<&SC::statmuxMinBitrate>,
     .limit = range(600000, 15000000, 600000), .rules = statmux_ctrl, .mark = Mark::card},
    {.first = 2135, .last = 2135, .scope = Scope::group, .field = cs_group<&SC::statmuxSysBitrate>,
     .set = set_statmux_sys_rate, .limit = kSysRate},
    {.first = 2136, .last = 2136, .scope = Scope::group, .field = cs_group<&SC::statmuxSourcePattern>,
     .rules = statmux_ctrl, .mark = Mark::card},
    {.first = 2143, .last = 2143, .scope = Scope::card, .field = view_group},
    {.first = 2146, .last = 2146, .scope = Scope::card, .field = cs_field<&SC::pcr_rebuild_ena>, .mark = Mark::card},
    {.first = 2147, .last = 2147, .scope = Scope::card, .get = get_zero, .set = set_logo_update},
    {.first = 2148, .last = 2148, .scope = Scope::card, .field = cs_field<&SC::chip_fail_alarm_enable>,
     .mark = Mark::card},
    {.first = 2149, .last = 2149, .scope = Scope::card, .field = cs_field<&SC::chip_read_vdc_adc_ctl>,
     .mark = Mark::card},
    {.first = 2150, .last = 2150, .scope = Scope::card, .field = cs_field<&SC::set_fpga_sys_rate>,
     .candidate = fpga_sys_rate, .rules = sys_rate_flagged, .mark = Mark::card},
    {.first = 2151, .last = 2151, .scope = Scope::card, .field = cs_field<&SC::set_o_sys_rate_ctl>,
     .set = set_sys_rate_ctl},
    {.first = 2152, .last = 2152, .scope = Scope::card, .field = cs_field<&SC::log_sav_ena>, .rules = route_uart,
     .mark = Mark::save},
};

using SMP = r582_statmux_param_t;

constexpr Row kStatmuxRows[] = {
    {.first = 2137, .last = 2137, .scope = Scope::port, .field = sm_field<&SMP::statmuxPort>, .get = get_port_number,
     .mark = Mark::port},
    {.first = 2138, .last = 2138, .scope = Scope::port, .field = sm_field<&SMP::statmuxABRMaxBitrate>,
     .mark = Mark::port},
    {.first = 2139, .last = 2139, .scope = Scope::port, .field = sm_field<&SMP::statmuxABRMinBitrate>,
     .mark = Mark::port},
    {.first = 2140, .last = 2140, .scope = Scope::port, .field = sm_field<&SMP::statmuxABRBitrate>,
     .mark = Mark::port},
    {.first = 2141, .last = 2141, .scope = Scope::port, .field = sm_field<&SMP::statmuxWeight>, .get = get_weight,
     .rules = statmux_ctrl, .mark = Mark::port, .fills_text = true},
    {.first = 2142, .last = 2142, .scope = Scope::port, .field = sm_field<&SMP::statmuxMode>,
     .candidate = statmux_mode, .rules = statmux_mode_rules, .mark = Mark::port},
};

}  // namespace

const std::span<const Row> r582_card_var_rows{kCardRows};
const std::span<const Row> r582_statmux_var_rows{kStatmuxRows};
