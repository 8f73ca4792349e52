#include "r582_trc/r582_video_limits.h"

#include <atomic>

#include "r582_trc/r582_card.h"

namespace {

std::atomic<std::uint32_t> g_output_framerate_old[MAX_BOARD_NUM][R582_PORT_NUM];

constexpr std::uint32_t clamp(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

}  // namespace

std::uint32_t r582_set_para_limit(std::int32_t min, std::int32_t max, std::uint32_t value, std::uint32_t current,
                                  std::uint32_t def) {
    auto in = [&](std::uint32_t v) { return min <= std::int32_t(v) && std::int32_t(v) <= max; };
    return in(value) ? value : in(current) ? current : def;
}

std::uint32_t r582_video_bitrate_limit(R582CardObj* obj, std::uint32_t value, int port, std::uint32_t encoder_type,
                                       std::uint32_t) {
    bool hd = obj->port_work_type[port] == 2;
    if (encoder_type == 1) return hd ? clamp(value, 1000000, 15000000) : clamp(value, 600000, 7000000);
    return hd ? clamp(value, 500000, 15000000) : clamp(value, 0, 7000000);
}

void r582_fpga_aspect_ratio_limit(R582CardObj* obj, int port, std::uint32_t, std::uint32_t res,
                                  std::uint32_t* aspect) {
    bool fixed = res <= 7 || res == 9 || res == 10 || (res >= 14 && res <= 17);
    if (fixed || obj->port_mode[port] == 2) *aspect = 3;
    const r582_sys_param_t& p = obj->card_block->params;
    std::uint32_t fr = p.port_param[port].VidParams.vidEncSetFr;
    if (fr == 0) fr = p.SysStat.inputFramerate[port] & 0xFFFF;
    std::uint32_t old = g_output_framerate_old[obj->slotNo][port].exchange(fr);
    if (old != fr)
        bbPrintf("card %d, port %d, output_framerate_old = %d, new_output = %d\n", int(obj->slotNo), port, int(old),
                 int(fr));
}

std::uint32_t r582_output_framerate_old(int slot, int port) { return g_output_framerate_old[slot][port].load(); }
