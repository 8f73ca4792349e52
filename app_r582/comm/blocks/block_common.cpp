/*
 * Makes registry module names and tells which registry entries the fields of a given block land
 * in. table_fields splits the index, then hands an empty list to the lister for the block type,
 * which appends entries whose names come from name_of. It writes nothing to the registry.
 */
#include "app_r582/comm/blocks/block_common.h"

#include "app_r582/comm/blocks/block_fields.h"
#include "app_r582/comm/blocks/block_state.h"

namespace r582::blocks {

// Each case sets either fmt or fixed. A new module needs a case here, or fixed stays null when it
// is printed. For example, logoctrl with n = 5 gives "Logoctrl5".
module_name name_of(mod m, int n) {
    module_name r{};
    const char* fixed = nullptr;
    const char* fmt = nullptr;
    switch (m) {
        case mod::d7ctrl: fmt = "D7ctrl%d"; break;
        case mod::multiscreen: fmt = "Multiscreen%d"; break;
        case mod::logoctrl: fmt = "Logoctrl%d"; break;
        case mod::sysconfig: fmt = "sysconfig%d"; break;
        case mod::esget: fixed = "esget"; break;
        case mod::fpgaconfig: fixed = "fpgaconfig"; break;
        case mod::sysrun: fixed = "sysrun"; break;
        case mod::esparse: fixed = "esparse"; break;
        case mod::pcr_rebuild: fixed = "pcrRebuild"; break;
        case mod::bypass: fixed = "bypass"; break;
        case mod::audioalc: fixed = "audioalc"; break;
    }
    if (fmt)
        std::snprintf(r.s, sizeof r.s, fmt, n);
    else
        std::snprintf(r.s, sizeof r.s, "%s", fixed);
    return r;
}

field_list table_fields(std::uint16_t type, std::uint32_t index) {
    field_list out;
    const int p = port_of(index);
    if (p >= kR582Ports) return out;
    switch (type) {
    case R582_VID_CMD: vid_fields(out, p); break;
    // Audio is the one type whose tables also depend on the track in the upper 16 bits.
    case R582_AUD_CMD: aud_fields(out, p, index >> 16); break;
    case R582_TS_SND_CMD: tssnd_fields(out, p); break;
    case R582_TS_RCV_CMD: tsrcv_fields(out, p); break;
    case R582_LOGO_CMD: logo_fields(out, p); break;
    case R582_STATMUX_CMD: statmux_fields(out, p); break;
    case R582_MULTI_SCREEN_CMD: multi_screen_fields(out, p); break;
    default: break;
    }
    return out;
}

}  // namespace r582::blocks
