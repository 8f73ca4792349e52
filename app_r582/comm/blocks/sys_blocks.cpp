// Card system and control blocks.
#include "app_r582/comm/blocks/block_common.h"
#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/comm/blocks/blocks.h"
#include "app_r582/bypass/bypass.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/smc/esget/esget.h"
#include "platform/common/log.h"

// Spreads the card-wide system block over the registry modules and derives the configuration of
// each chip half. The 24 ports form three groups of eight, each with halves A and B of four ports.
// A half takes configuration 7 if the block asks for it, otherwise the one its stored multi-screen
// mode gives, and config7_port_mask remembers the choice for later multi-screen blocks. The
// control block only triggers an apply.
R582_REPORT_LEVEL(1);

namespace r582::blocks {
namespace {

using S = r582_sys_param_config_t;

// Both limits are inclusive; sysParamSet writes the system rate only when it lies between them.
constexpr std::uint32_t kSysRateMin = 600000;
constexpr std::uint32_t kSysRateMax = 260000000;
constexpr std::uint32_t kConfig7 = 7;

// Targets of one chip half; `per_port` here adds the chip group g to the id.
struct half {
    // used receives the half's count from the block, and cfg the configuration that
    // set_half_config works out.
    target used[3];
    target cfg[3];
    int logo_first;  // first port of the half within the group
    bool log_cfg;
};
constexpr half kHalfA = {
    {{mod::esget, ES_GET_CONFIGA_USED0, true},
     {mod::sysconfig, SYSCONFIG_A_USED},
     {mod::sysrun, SYSRUN_CONFIG_A_USED0, true}},
    {{mod::sysconfig, SYSCONFIG_CONFIGA},
     {mod::esget, ES_GET_CONFIGA0, true},
     {mod::sysrun, SYSRUN_CONFIG_A0, true}},
    0,
    true,
};
// The second half writes its used count to sysconfig first.
constexpr half kHalfB = {
    {{mod::sysconfig, SYSCONFIG_B_USED},
     {mod::esget, ES_GET_CONFIGB_USED0, true},
     {mod::sysrun, SYSRUN_CONFIG_B_USED0, true}},
    {{mod::sysconfig, SYSCONFIG_CONFIGB},
     {mod::esget, ES_GET_CONFIGB0, true},
     {mod::sysrun, SYSRUN_CONFIG_B0, true}},
    4,
    false,
};

// The writer's own target call would derive the group from its port, which is 0 here, so g is
// applied by hand. For g = 2, ES_GET_CONFIGA0 becomes id + 2 in esget, while SYSCONFIG_CONFIGA
// keeps its id and goes to sysconfig2.
void set_g(const writer& w, const target& t, int g, std::int32_t v) {
    w.set(t.m, g, t.id + (t.per_port ? g : 0), v);
}

// The configuration of one half of chip group g: 7 when the block pins it,
// else the one its multi-screen mode gives. Goes to the group's modules and
// the half's four logo modules, and marks or clears the half's ports.
void set_half_config(const writer& w, const half& h, int g, std::uint32_t asked, int ms_entry) {
    // Only 7 is taken from the block as it stands; any other asked value means that the
    // multi-screen mode decides.
    int cfg = asked == kConfig7 ? int(kConfig7)
                                : parse_multi_screen_config(multi_screen_mode[ms_entry].load());
    if (h.log_cfg) LOG_DBG("configA[0]:configA:%d\n", cfg);
    for (const target& t : h.cfg) set_g(w, t, g, cfg);
    // Covers the four ports of the half: group 1, half B runs from 8 + 4 = 12 to 15.
    for (int p = 8 * g + h.logo_first; p < 8 * g + h.logo_first + 4; ++p) {
        w.set(mod::logoctrl, p, LOGOCTRL_SYSCONFIG, cfg);
        std::uint32_t bit = 1u << p;
        // half_config tests these bits and leaves a pinned half alone. Clearing them lets the next
        // multi-screen block change the configuration again. The atomic or and and touch just this
        // port's bit.
        if (asked == kConfig7)
            config7_port_mask.fetch_or(bit);
        else
            config7_port_mask.fetch_and(~bit);
    }
}

}  // namespace

// Mode 1 gives 16 and mode 5 gives 24. Modes past the end of the table, from 6 up, give 8 instead
// of reading beyond it.
int parse_multi_screen_config(std::uint32_t ms_mode) {
    static constexpr int kConfig[] = {38, 16, 17, 22, 24, 24};
    return ms_mode < std::size(kConfig) ? kConfig[ms_mode] : 8;
}

// The card validates the control block and uses none of its fields.
int ctlParamSet(pthread_link_handle link, const r582_ctl_param_t& blk) {
    pthread_link_app(link);
    return int(blk.head.index);
}

int sysParamSet(pthread_link_handle link, const S& b) {
    // The block concerns the whole card, so port 0 is only a placeholder; the calls below name
    // their module number and id outright. The block's index selects nothing and is simply
    // returned.
    writer w(link, 0);
    w.set(mod::fpgaconfig, 0, FPGACONFIG_BRD_SLOT, std::int32_t(b.slotNo));
    w.set(mod::fpgaconfig, 0, FPGACONFIG_PCR_REBUILD_ENA, std::int32_t(b.pcr_rebuild_ena));
    pcr_rebuild_onoff = std::int32_t(b.pcr_rebuild_ena);
    // Applies the slot number and PCR switch before any chip-half settings are written.
    w.apply();

    for (int g = 0; g < 3; ++g) {
        for (const target& t : kHalfA.used) set_g(w, t, g, std::int32_t(b.Anum[g]));
        for (const target& t : kHalfB.used) set_g(w, t, g, std::int32_t(b.Bnum[g]));
        // Entries 2g and 2g + 1 are the multi-screen ports that open the two halves: for g = 2,
        // entries 4 and 5 are ports 16 and 20.
        set_half_config(w, kHalfA, g, b.configA[g], 2 * g);
        set_half_config(w, kHalfB, g, b.configB[g], 2 * g + 1);
    }

    w.set(mod::sysrun, 0, SYSRUN_OUTPUT_PROCESS, std::int32_t(b.output_error_process));
    w.set(mod::sysrun, 0, SYSRUN_INPUT_PROCESS, std::int32_t(b.input_error_process));
    w.set(mod::sysrun, 0, SYSRUN_FIRMWARE_RELOAD, std::int32_t(b.card_reset_manner));
    w.set(mod::esget, 0, ES_GET_SMC_SYS_MODE, std::int32_t(b.statmuxChannelNumber));
    for (int g = 0; g < 3; ++g) {
        // The ids of the three groups are consecutive, so g is added to the first one; the module
        // number is unused for a card-wide module.
        w.set(mod::esget, 0, ES_GET_SMC0_MIN_BITRATE + g, std::int32_t(b.statmuxMinBitrate[g]));
        w.set(mod::esget, 0, ES_GET_SMC0_MAX_BITRATE + g, std::int32_t(b.statmuxMaxBitrate[g]));
        LOG_WRN("sysParamSet :  &*&*&*&_statmuxVideoBitrate[%d]=%d\n", g,
                std::int32_t(b.statmuxVideoBitrate[g]));
        w.set(mod::esget, 0, ES_GET_SMC0_SYS_BITRATE + g, std::int32_t(b.statmuxVideoBitrate[g]));
        w.set(mod::esget, 0, ES_GET_SMC0_SOURCEPATTERN + g,
              std::int32_t(b.statmuxSourcePattern[g]));
    }

    LOG_WRN("sysParamSet : chip_read_vdc_adc_ctl =%d\n", std::int32_t(b.chip_read_vdc_adc_ctl));
    for (int p = 0; p < kR582Ports; ++p)
        w.set(mod::d7ctrl, p, D7CTRL_READ_VDC_ADC_CTRL, std::int32_t(b.chip_read_vdc_adc_ctl));

    // Kept here for readers of the shared state; the same port mask also goes to the bypass,
    // esparse and sysrun modules, which have to agree on it.
    bypass_flag = b.bypass_flag;
    plat::log_print("R582 bypass flag:0x%x\r\n", b.bypass_flag);
    w.set(mod::bypass, 0, BYPASS_PORT_FLG, std::int32_t(b.bypass_flag));
    w.set(mod::esparse, 0, ES_PARSE_PORT_BYPASS, std::int32_t(b.bypass_flag));
    w.set(mod::sysrun, 0, SYSRUN_BYPASS_FLG, std::int32_t(b.bypass_flag));

    plat::log_print("r582 set out put sys rate:%d\r\n", std::int32_t(b.set_fpga_sys_rate));
    // A rate outside the limits, 0 included, is skipped without failing the block, and the earlier
    // registry value stays. The rate control below is written either way.
    if (b.set_fpga_sys_rate >= kSysRateMin && b.set_fpga_sys_rate <= kSysRateMax)
        w.set(mod::fpgaconfig, 0, FPGACONFIG_SYS_BR, std::int32_t(b.set_fpga_sys_rate));
    w.set(mod::fpgaconfig, 0, FPGACONFIG_SEY_SYS_RATE_CTRL, std::int32_t(b.set_o_sys_rate_ctl));
    plat::log_print("r582 set_o_sys_rate_ctl:%d\r\n", std::int32_t(b.set_o_sys_rate_ctl));

    // Covers everything set since the first apply, so writes added to this handler belong above
    // it.
    w.apply();
    return int(b.head.index);
}

}  // namespace r582::blocks
