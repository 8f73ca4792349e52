// Logo, EAS and ES pass-through limit rules. Logo slot 0 carries the EAS
// crawl when its type is 2; the chassis runs the crawl's schedule itself.
#include <ctime>

#include "r582_trc/r582_card.h"
#include "r582_trc/r582_fields.h"
#include "r582_trc/r582_limits.h"

namespace {

using r582::trc::bad_port;
using r582::trc::set;

r582_logo_param_t& logo(R582CardObj* obj, int port) { return obj->card_block->params.port_param[port].LogoParams; }

// Entries 5 to es_count + 4 are the port's pass-through list; a count from
// a damaged file is held to the list's 15 places.
int pass_entries(const r582_card_es_info_t& es) { return es.es_count < 15 ? es.es_count : 15; }

}  // namespace

int r582_logo_position_limit(R582CardObj* obj, int port, int index) {
    if (bad_port(port) || index < 0 || index >= 6 || r582_port_hd(obj, port)) return 0;
    r582_logo_param_t& l = logo(obj, port);
    int changed = 0;
    if (l.logoPosX[index] > 719) changed |= set(&l.logoPosX[index], 719);
    if (l.logoPosY[index] > 575) changed |= set(&l.logoPosY[index], 575);
    return changed;
}

int r582_eas_time_limit(R582CardObj* obj, int port) {
    if (bad_port(port)) return 0;
    r582_logo_param_t& l = logo(obj, port);
    if (l.logoType[0] != 2) return 0;
    std::time_t now_s = std::time_t(fwUtcTime());
    std::tm utc{};
    gmtime_r(&now_s, &utc);
    int changed = 0;
    std::uint32_t on = 0;
    if (l.logoDisplayMode == 0) {
        for (auto& d : l.logoDisplayDuration) changed |= set(&d, 1440u);
        on = 1;
    } else if (l.logoDisplayMode == 1) {
        // Windows end at midnight: one that starts at 23:30 is not on at 00:10.
        std::uint64_t now = 60u * std::uint64_t(utc.tm_hour) + std::uint64_t(utc.tm_min);
        for (int w = 0; w < 3; ++w) {
            std::uint64_t start = 60u * std::uint64_t(l.logoDisplayTimeH[w]) + l.logoDisplayTimeM[w];
            std::uint64_t d = l.logoDisplayDuration[w];
            if (d != 0 && start <= now && now < start + d) on = 1;
        }
    }
    return changed | set(&l.logoOnoff[0], on);
}

int r582_eas_onoff_limit(R582CardObj*, int, int) { return 0; }

int r582_eas_loop_speed_limit(R582CardObj* obj, int port) {
    if (bad_port(port)) return 0;
    r582_logo_param_t& l = logo(obj, port);
    if (l.logoType[0] == 2 && l.logoLoopCount != 0 && l.logoScrollSpeed == 0) return set(&l.logoScrollSpeed, 5u);
    return 0;
}

int r582_espass_portnumber_limit(R582CardObj* obj) {
    int ports = 0;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        r582_card_es_info_t& es = obj->card_block->card_es_info[p];
        if (obj->port_work_type[p] != 0) {
            bool passes = false;
            for (int e = 5; e < 5 + pass_entries(es); ++e) passes |= es.es_info_param[e].pass_enable != 0;
            ports += passes;
        } else {
            for (int e = 5; e < 20; ++e) es.es_info_param[e].pass_enable = 0;
        }
    }
    return ports < 25 ? 1 : 0;
}
