#include "app_r582/comm/blocks/block_common.h"

namespace r582::blocks {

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

}  // namespace r582::blocks
