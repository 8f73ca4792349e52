// Port containers laid out as the chassis module builds them.
#pragma once

#include <cstdint>

#include "protocol/r582_blocks.h"

namespace r582::test {

// Stamps every block of the container for port p with direction dir.
inline void stamp_port_blocks(r582_port_param_t& pc, std::uint32_t p, std::uint16_t dir) {
    r582_stamp(pc.CtlParams, R582_CTL_CMD, dir, p);
    r582_stamp(pc.VidParams, R582_VID_CMD, dir, p);
    for (std::uint32_t t = 0; t < 4; ++t) r582_stamp(pc.AudParams[t], R582_AUD_CMD, dir, p | t << 16);
    r582_stamp(pc.IpsndParams, R582_TS_SND_CMD, dir, p);
    r582_stamp(pc.TsRcvParams, R582_TS_RCV_CMD, dir, p);
    r582_stamp(pc.LogoParams, R582_LOGO_CMD, dir, p);
    r582_stamp(pc.MultiScreenParams, R582_MULTI_SCREEN_CMD, dir, p);
    r582_stamp(pc.StatmuxParams, R582_STATMUX_CMD, dir, p);
}

// Seals every block in the sender's order o, then stamps and seals the
// container itself (direction 1, port p).
inline void seal_port_container(r582_port_param_t& pc, std::uint32_t p, WordOrder o) {
    r582_seal(pc.CtlParams, o);
    r582_seal(pc.VidParams, o);
    for (auto& a : pc.AudParams) r582_seal(a, o);
    r582_seal(pc.IpsndParams, o);
    r582_seal(pc.TsRcvParams, o);
    r582_seal(pc.LogoParams, o);
    r582_seal(pc.MultiScreenParams, o);
    r582_seal(pc.StatmuxParams, o);
    r582_stamp(pc, R582_SET_CMD, R582_DIR_SET, p);
    r582_seal(pc, o);
}

}  // namespace r582::test
