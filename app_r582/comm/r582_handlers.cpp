// Per-type entry points of the dispatcher. Each checks and reads its block;
// the translation into module parameters and the values read back into the
// replies are filled in by the block translation.
#include "app_r582/comm/r582ParaSet.h"
#include "app_r582/comm/r582_block_io.h"
#include "protocol/r582_blocks.h"

using namespace r582;
using r582::comm::block_accept;
using r582::comm::PortRule;
using r582::comm::reply_put;

namespace {

template <class S>
int accept_index(r582_block_view blk, std::uint16_t type, PortRule rule) {
    S s{};
    if (!block_accept(blk, type, s, rule)) return -1;
    return int(s.head.index & 0x7FFFFFFF);
}

template <class S>
int empty_reply(r582_reply_room out, std::uint16_t type, int index) {
    S s{};
    return reply_put(out, s, type, index);
}

}  // namespace

int ctlParamSet(r582_block_view blk) {
    return accept_index<r582_ctl_param_t>(blk, R582_CTL_CMD, PortRule::port);
}
int vidParamSet(r582_block_view blk) {
    return accept_index<r582_vid_param_t>(blk, R582_VID_CMD, PortRule::port);
}
int audParamSet(r582_block_view blk) {
    return accept_index<r582_aud_param_t>(blk, R582_AUD_CMD, PortRule::audio);
}
int tssndParamSet(r582_block_view blk) {
    return accept_index<r582_ts_snd_param_t>(blk, R582_TS_SND_CMD, PortRule::port);
}
int tsrcvParamSet(r582_block_view blk) {
    return accept_index<r582_ts_rcv_param_t>(blk, R582_TS_RCV_CMD, PortRule::port);
}
int sysParamSet(r582_block_view blk) {
    return accept_index<r582_sys_param_config_t>(blk, R582_SYS_PARAM_CMD, PortRule::none);
}
int logoParamSet(r582_block_view blk) {
    return accept_index<r582_logo_param_t>(blk, R582_LOGO_CMD, PortRule::port);
}
int statMuxParamSet(r582_block_view blk) {
    return accept_index<r582_statmux_param_t>(blk, R582_STATMUX_CMD, PortRule::port);
}
int multiScreenParamSet(r582_block_view blk) {
    return accept_index<r582_multi_screen_param_t>(blk, R582_MULTI_SCREEN_CMD, PortRule::port);
}

int ctlParamUpdate(r582_reply_room, int) { return 0; }
int vidParamUpdate(r582_reply_room out, int index) {
    return empty_reply<r582_vid_param_t>(out, R582_VID_CMD, index);
}
int audParamUpdate(r582_reply_room out, int index) {
    return empty_reply<r582_aud_param_t>(out, R582_AUD_CMD, index);
}
int tssndParamUpdate(r582_reply_room out, int index) {
    return empty_reply<r582_ts_snd_param_t>(out, R582_TS_SND_CMD, index);
}
int tsrcvParamUpdate(r582_reply_room out, int index) {
    return empty_reply<r582_ts_rcv_param_t>(out, R582_TS_RCV_CMD, index);
}
int statMuxParamUpdate(r582_reply_room out, int index) {
    return empty_reply<r582_statmux_param_t>(out, R582_STATMUX_CMD, index);
}
int logoParamUpdate(r582_reply_room out, int index) {
    return empty_reply<r582_logo_param_t>(out, R582_LOGO_CMD, index);
}
