// A card object with a block of its own at the defaults, for the rules and
// routines that work on a block (no slot, no locks, no firmware state).
#pragma once

#include <memory>

#include "r582_trc/r582_card.h"
#include "r582_trc/r582_param.h"

namespace r582::test {

struct LimitCard {
    R582CardObj obj{};
    std::unique_ptr<R582CardParamT> block = std::make_unique<R582CardParamT>();

    explicit LimitCard(int slot = 0) {
        obj.slotNo = std::uint32_t(slot);
        obj.card_type = R582_CARD_TYPE;
        obj.soft_version = R582_SOFT_VERSION;
        obj.card_work_type = 1;
        for (auto& w : obj.port_work_type) w = 2;
        for (auto& m : obj.port_mode) m = 1;
        r582_default_para(&obj, block.get());
        obj.card_block = block.get();
    }
    R582CardObj* o() { return &obj; }
    r582_sys_param_t& params() { return block->params; }
    r582_port_param_t& pp(int p) { return block->params.port_param[p]; }
    r582_vid_param_t& V(int p) { return pp(p).VidParams; }
    r582_aud_param_t& A(int p, int t) { return pp(p).AudParams[t]; }
    r582_logo_param_t& L(int p) { return pp(p).LogoParams; }
    r582_multi_screen_param_t& MS(int p) { return pp(p).MultiScreenParams; }
    r582_statmux_param_t& SM(int p) { return pp(p).StatmuxParams; }
    r582_sys_param_config_t& CS() { return block->params.cardSysParam; }
    r582_sys_stat_t& SS() { return block->params.SysStat; }
    r582_psi_program_t& prog(int p, int i) { return block->psiInfo[p].program[i]; }
};

}  // namespace r582::test
