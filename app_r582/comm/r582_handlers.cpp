// Per-type entry points of the dispatcher: each checks its block on the
// received bytes (type, direction, checksum over paramLen, refusing blocks
// shorter than their structure and ports the card does not have), reads it
// by value and hands it to the translation; reply builders write into the
// room left in the reply.
#include "app_r582/comm/blocks/blocks.h"
#include "app_r582/comm/r582ParaSet.h"
#include "app_r582/comm/r582_block_io.h"
#include "app_r582/core/card_globals.h"
#include "protocol/r582_blocks.h"

using namespace r582;
using r582::comm::block_accept;
using r582::comm::PortRule;
using r582::comm::reply_fits;

namespace {

// S starts zeroed and is filled only once block_accept has passed the block, so the translation
// gets a decoded copy and not the received bytes. A refused block returns -1 without the
// translation being called; otherwise the translation's own result is passed on unchanged.
template <class S, class Fn>
int accept_then(r582_block_view blk, std::uint16_t type, PortRule rule, Fn&& translate,
                const char* sum_err = nullptr) {
    S s{};
    if (!block_accept(blk, type, s, rule, sum_err)) return -1;
    return translate(glb_link_layer, s);
}

// Builders of the translation answer -1 when the room is short; the
// dispatcher only wants a length.
template <class S, class Fn>
int reply_into(r582_reply_room out, std::uint16_t type, Fn&& build) {
    // The room is compared with the whole structure before build runs, so no builder is entered
    // with less than sizeof(S) bytes left. The 0 returned here means that nothing was added to the
    // reply.
    if (!reply_fits(out, sizeof(S), type)) return 0;
    int n = build(out);
    // A negative answer must not reach the caller as a length: -1 becomes 0, while 120 stays 120.
    return n > 0 ? n : 0;
}

}  // namespace

int ctlParamSet(r582_block_view blk) {
    return accept_then<r582_ctl_param_t>(blk, R582_CTL_CMD, PortRule::port,
                                         blocks::ctlParamSet);
}
int vidParamSet(r582_block_view blk) {
    return accept_then<r582_vid_param_t>(blk, R582_VID_CMD, PortRule::port,
                                         blocks::vidParamSet);
}
// Audio blocks carry a track in the high half of the index, so an index of 0x00020005 means track
// 2 of port 5. PortRule::port would refuse that block, because it wants a high half of 0.
int audParamSet(r582_block_view blk) {
    return accept_then<r582_aud_param_t>(blk, R582_AUD_CMD, PortRule::audio,
                                         blocks::audParamSet);
}
int tssndParamSet(r582_block_view blk) {
    return accept_then<r582_ts_snd_param_t>(blk, R582_TS_SND_CMD, PortRule::port,
                                            blocks::tssndParamSet);
}
int tsrcvParamSet(r582_block_view blk) {
    return accept_then<r582_ts_rcv_param_t>(blk, R582_TS_RCV_CMD, PortRule::port,
                                            blocks::tsrcvParamSet);
}
// Card-wide block, so no port is looked for in its index. The text is a format string for the
// received and the computed checksum, in that order, and must keep exactly two integer
// conversions.
int sysParamSet(r582_block_view blk) {
    return accept_then<r582_sys_param_config_t>(blk, R582_SYS_PARAM_CMD, PortRule::none,
                                                blocks::sysParamSet,
                                                "sysParamSet: checksum err , sum %x, checked %x");
}
int logoParamSet(r582_block_view blk) {
    return accept_then<r582_logo_param_t>(blk, R582_LOGO_CMD, PortRule::port,
                                          blocks::logoParamSet);
}
int statMuxParamSet(r582_block_view blk) {
    return accept_then<r582_statmux_param_t>(blk, R582_STATMUX_CMD, PortRule::port,
                                             blocks::statMuxParamSet);
}
int multiScreenParamSet(r582_block_view blk) {
    return accept_then<r582_multi_screen_param_t>(blk, R582_MULTI_SCREEN_CMD, PortRule::port,
                                                  blocks::multiScreenParamSet);
}

namespace {
// Blocks the card checks and otherwise leaves alone.
template <class S>
int validated(pthread_link_handle link, const S& s) {
    // The link is applied although no field of s is stored. With PortRule::none the high half of
    // the index is 0, so the result lies between 0 and 65535 and cannot be mistaken for the -1 of
    // a refused block.
    pthread_link_app(link);
    return int(s.head.index);
}
}  // namespace

// Takes a received block, unlike the reply builders below that share its name ending. The type and
// the checks are those of sysParamSet, but the settings in the block are not translated.
int sysParamUpdate(r582_block_view blk) {
    return accept_then<r582_sys_param_config_t>(blk, R582_SYS_PARAM_CMD, PortRule::none,
                                                validated<r582_sys_param_config_t>);
}
int updataParamSet(r582_block_view blk) {
    return accept_then<r582UpdataCmd>(blk, R582_UPDATA_CMD, PortRule::none,
                                      validated<r582UpdataCmd>);
}

// There is no reply block for this type: the length is 0 whatever the room or the index.
int ctlParamUpdate(r582_reply_room, int) { return 0; }
// The index is not checked at this level. It goes to the builder as an unsigned value, so -1 would
// arrive there as 0xFFFFFFFF.
int vidParamUpdate(r582_reply_room out, int index) {
    return reply_into<r582_vid_param_t>(out, R582_VID_CMD, [&](r582_reply_room o) {
        return blocks::vidParamUpdate(glb_link_layer, o, std::uint32_t(index));
    });
}
int audParamUpdate(r582_reply_room out, int index) {
    return reply_into<r582_aud_param_t>(out, R582_AUD_CMD, [&](r582_reply_room o) {
        return blocks::audParamUpdate(o, std::uint32_t(index));
    });
}
int tssndParamUpdate(r582_reply_room out, int index) {
    return reply_into<r582_ts_snd_param_t>(out, R582_TS_SND_CMD, [&](r582_reply_room o) {
        return blocks::tssndParamUpdate(o, std::uint32_t(index));
    });
}
int tsrcvParamUpdate(r582_reply_room out, int index) {
    return reply_into<r582_ts_rcv_param_t>(out, R582_TS_RCV_CMD, [&](r582_reply_room o) {
        return blocks::tsrcvParamUpdate(o, std::uint32_t(index));
    });
}
int statMuxParamUpdate(r582_reply_room out, int index) {
    return reply_into<r582_statmux_param_t>(out, R582_STATMUX_CMD, [&](r582_reply_room o) {
        return blocks::statMuxParamUpdate(o, std::uint32_t(index));
    });
}
int logoParamUpdate(r582_reply_room out, int index) {
    return reply_into<r582_logo_param_t>(out, R582_LOGO_CMD, [&](r582_reply_room o) {
        return blocks::logoParamUpdate(o, std::uint32_t(index));
    });
}
