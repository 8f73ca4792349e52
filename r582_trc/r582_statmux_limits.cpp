// Statistical-multiplex limit rules: a port's group membership, each
// group's video budget (its system rate less the audio load), the minimum
// per-channel rate and the card's output system rate. A port joins group g
// when its statmuxMode is g + 2.
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_cmd.h"
#include "r582_trc/r582_fields.h"
#include "r582_trc/r582_limits.h"

namespace {

constexpr int kGroups = 3;

using r582::trc::bad_port;
using r582::trc::set;

// Returns a reference into the stored parameter block, so an assignment through it changes the
// card's settings at once. mode_of works the same way and needs a valid port.
r582_sys_param_config_t& cs(R582CardObj* obj) { return obj->card_block->params.cardSysParam; }
std::uint32_t& mode_of(R582CardObj* obj, int port) {
    return obj->card_block->params.port_param[port].StatmuxParams.statmuxMode;
}

// Pattern 0 admits MPEG-2 inputs, 1 H.264 inputs; other patterns admit none.
bool admits(std::uint32_t pattern, std::uint32_t stream_type) {
    return (pattern == 0 && stream_type == 2) || (pattern == 1 && stream_type == 27);
}

// The highest group of the card (statmuxChannelNumber, at most group 2).
std::uint32_t last_group(R582CardObj* obj) {
    // The stored value is the highest group's index: 0 means group 0 alone, and 7 is read as 2.
    std::uint32_t n = cs(obj).statmuxChannelNumber;
    return n < kGroups ? n : kGroups - 1;
}

// Requires a working port as well as the mode. The minimum and maximum rate rules below count
// members by mode alone.
bool active_member(R582CardObj* obj, int port, int g) {
    return obj->port_work_type[port] != 0 && mode_of(obj, port) == std::uint32_t(g) + 2;
}

// 1.19 times the audio and a reserve of 200000 bit/s.
std::int64_t overhead(std::int64_t audio) { return 119 * ((audio + 200000) / 100); }

}  // namespace

// Takes the transport overhead off a rate shared by n channels. The limits scale with n, so the
// divisor follows the rate per channel: 2380000 for one channel lies in the second band and gives
// 2380000 / 110 * 100 = 2163600. Dividing first drops the remainder.
std::int64_t r582_ts_to_es(std::int64_t rate, std::int64_t n) {
    if (rate < 1619377 * n) return rate / 119 * 100;
    if (rate < 2811474 * n) return rate / 110 * 100;
    if (rate < 5409950 * n) return rate / 107 * 100;
    return rate / 106 * 100;
}

// The way back, done in place. 2163600 for one channel gives 21636 * 110 = 2379960, so a round
// trip can end slightly below where it began.
void r582_es_to_ts(std::int64_t* rate, std::int64_t n) {
    std::int64_t r = *rate;
    if (r < 1359754 * n) *rate = r / 100 * 119;
    else if (r < 2652334 * n) *rate = r / 100 * 110;
    else if (r < 5152334 * n) *rate = r / 100 * 107;
    else *rate = r / 100 * 106;
}

std::uint32_t r582_statmux_port_audio_load(const R582CardObj* obj, int port) {
    if (bad_port(port)) return 0;
    const r582_aud_param_t* a = obj->card_block->params.port_param[port].AudParams;
    // The fixed part of a port's load. With both tracks off the result is 50000 + 384000 = 434000,
    // because track 0 is charged even when off.
    std::uint32_t load = 50000;
    for (int t = 0; t < 2; ++t) {
        std::uint32_t mode = a[t].audEncOnoff;
        // Mode 3 is charged by the track's own bit rate, mode 2 by a flat 384000. Track 1 adds
        // nothing in other modes.
        if (mode == 3) load += r582_audio_rate_transfer(a[t].audEncBR);
        else if (mode == 2 || t == 0) load += 384000;
    }
    return load;
}

std::uint32_t r582_set_statmux_para_limit(R582CardObj* obj, int port, std::uint32_t mode) {
    if (bad_port(port)) return 0;
    // Modes are group + 2, so with highest group 1 the top mode is 3 and a request for 4 becomes
    // 3. The clamp also keeps mode - 2 inside the pattern array.
    std::uint32_t top = last_group(obj) + 2;
    if (mode > top) mode = top;
    // Modes 0 and 1 name no group, so there is no pattern to check.
    if (mode <= 1) return mode;
    return admits(cs(obj).statmuxSourcePattern[mode - 2], r582_port_input_video_type(obj, port)) ? mode : 0;
}

int r582_statmux_onoff_limit(R582CardObj* obj, std::uint32_t* mode, int port) {
    if (bad_port(port)) return 0;
    // A port in mode 2 or without work cannot take part, so its multiplex mode is forced to 0.
    if (obj->port_mode[port] == 2 || obj->port_work_type[port] == 0) return set(mode, 0);
    return 0;
}

int r582_statmux_vbr_limit(R582CardObj* obj, int port) {
    if (bad_port(port)) return 0;
    r582_vid_param_t& v = obj->card_block->params.port_param[port].VidParams;
    if (mode_of(obj, port) != 0 && v.vidEncRateCtrl == 1) return set(&v.vidEncRateCtrl, 0);
    return 0;
}

// Returns the minimum rate the group can keep. A request within limits comes back as it is or
// raised to the HD floor; otherwise the share or the floor is returned and the group's system rate
// may be rewritten to fit.
std::uint32_t r582_statmux_min_bitrate_limit(R582CardObj* obj, std::uint32_t m, int, int g) {
    if (g < 0 || g >= kGroups) return m;
    r582_sys_param_config_t& c = cs(obj);
    const r582_sys_param_t& p = obj->card_block->params;
    std::int64_t n = 0, mpeg = 0, h264 = 0, w_mpeg = 0, w_h264 = 0, audio = 0;
    bool hd = false;
    for (int port = 0; port < R582_PORT_NUM; ++port) {
        if (mode_of(obj, port) != std::uint32_t(g) + 2) continue;
        ++n;
        std::uint32_t type = r582_port_input_video_type(obj, port);
        std::uint32_t weight = p.port_param[port].StatmuxParams.statmuxWeight;
        if (type == 2) {
            ++mpeg;
            w_mpeg += weight;
        } else if (type == 27) {
            ++h264;
            w_h264 += weight;
        }
        if (r582_port_hd(obj, port) && obj->port_work_type[port] != 0) hd = true;
        audio += r582_statmux_port_audio_load(obj, port);
    }
    // Without an MPEG-2 or H.264 member there is no share to compute, and the request passes
    // unchanged. Beyond this point n is at least 1.
    if (mpeg == 0 && h264 == 0) return m;
    std::int64_t ov = overhead(audio);
    std::int64_t rate = r582_ts_to_es(std::int64_t(c.statmuxSysBitrate[g]) - ov, n);
    // The share of each type is taken only over a type the group has (an
    // H.264-only group has no MPEG-2 share to divide by).
    std::int64_t share = 0, count = 0, weights = 0;
    if (mpeg > 0) {
        share = rate / mpeg;
        count = mpeg;
        weights = w_mpeg;
        bbPrintf("Sel:%d MPEG mpeg_min_bitrate=%d channel_number=%d\n", g, int(share), int(mpeg));
    }
    // Runs second on purpose of order: in a group with both types the share, count and weights
    // used below are those of H.264.
    if (h264 > 0) {
        share = rate / h264;
        count = h264;
        weights = w_h264;
        bbPrintf("Sel:%d H264 h264_min_bitrate=%d channel_number=%d\n", g, int(share), int(h264));
    }
    std::int64_t floor = hd ? 1000000 : 600000;
    // The request stands when it lies between 600000 and the share. With a share of 2000000 a
    // request of 800000 is kept, or raised to 1000000 if a working member is HD.
    if (m >= 600000 && std::int64_t(m) <= share && share >= 600000) return hd && m < 1000000 ? 1000000 : m;
    std::int64_t result = share < floor ? floor : share;
    // Works out the system rate that the result needs. One SD channel at 600000 with an audio load
    // of 434000 takes 6000 * 119 = 714000 plus an overhead of 754460, in total 1468460.
    std::int64_t sys = result * count;
    r582_es_to_ts(&sys, n);
    sys += ov;
    // A group whose weights sum to 0 keeps its rate, and an equal rate is not stored again, which
    // spares the card a needless resend.
    if (weights != 0 && sys != std::int64_t(c.statmuxSysBitrate[g])) {
        c.statmuxSysBitrate[g] = std::uint32_t(sys);
        obj->param_modified |= R582_MOD_BLOCKS;
        obj->resend_all += 1;
    }
    return std::uint32_t(result);
}

// Can raise the maximum but not lower it. With a group rate of 20000000 and four MPEG-2 members
// the quotient is 5000000, so a maximum of 4000000 becomes 5000000 and one of 6000000 stays.
std::uint32_t r582_statmux_max_bitrate_limit(R582CardObj* obj, std::uint32_t maximum, int g) {
    if (g < 0 || g >= kGroups) return maximum;
    std::int64_t mpeg = 0, h264 = 0;
    for (int port = 0; port < R582_PORT_NUM; ++port) {
        if (mode_of(obj, port) != std::uint32_t(g) + 2) continue;
        std::uint32_t type = r582_port_input_video_type(obj, port);
        mpeg += type == 2;
        h264 += type == 27;
    }
    std::int64_t sys = cs(obj).statmuxSysBitrate[g], best = maximum;
    if (mpeg > 0 && sys / mpeg > best) best = sys / mpeg;
    if (h264 > 0 && sys / h264 > best) best = sys / h264;
    return std::uint32_t(best);
}

int r582_statmux_limit_sysrate(R582CardObj* obj, std::uint32_t* sys_rate, int) {
    r582_sys_param_config_t& c = cs(obj);
    int changed = 0;
    for (int port = 0; port < R582_PORT_NUM; ++port) {
        // One working port outside the multiplex is enough to switch the system rate control off
        // and return to the default rate. Further such ports find the values already set.
        if (obj->port_work_type[port] == 0 || mode_of(obj, port) != 0) continue;
        changed += set(&c.set_o_sys_rate_ctl, 0) + set(&c.set_fpga_sys_rate, R582_DEFAULT_SYS_RATE);
    }
    std::uint32_t target = R582_DEFAULT_SYS_RATE;
    if (c.set_o_sys_rate_ctl != 0) {
        // Summed in 64 bits so that three 32-bit rates cannot wrap before the cap below.
        std::uint64_t sum = 0;
        for (int g = 0; g < kGroups; ++g) {
            bool used = false;
            for (int port = 0; port < R582_PORT_NUM; ++port) used |= active_member(obj, port, g);
            if (used) sum += c.statmuxSysBitrate[g];
        }
        target = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(sum);
    }
    changed += set(sys_rate, target);
    for (int g = 0; g < kGroups; ++g) {
        std::int64_t n = 0, audio = 0;
        for (int port = 0; port < R582_PORT_NUM; ++port) {
            if (!active_member(obj, port, g)) continue;
            ++n;
            audio += r582_statmux_port_audio_load(obj, port);
        }
        // An unused group still carries the reserve: 119 * (200000 / 100) = 238000.
        std::int64_t ov = overhead(audio);
        std::int64_t video_ts = std::int64_t(c.statmuxSysBitrate[g]) - ov;
        if (video_ts < 0) {
            bbPrintf("r582_statmux_limit_sysrate Slot:%d,set bitrate litter\r\n", int(obj->slotNo));
            return 0;
        }
        std::uint32_t es = std::uint32_t(r582_ts_to_es(video_ts, n));
        if (set(&c.statmuxVideoBitrate[g], es)) {
            ++changed;
            bbPrintf("r582_statmux_limit_sysrate video_ts[%d]:%d,\r\n", g, int(video_ts));
            bbPrintf("r582_statmux_limit_sysrate audio_total_bitrate[%d] * 1.19:%d\r\n", g, int(ov));
        }
    }
    return changed;
}

int r582_auto_stutmux_ctrl(R582CardObj* obj, int port) {
    if (bad_port(port)) return 0;
    std::uint32_t& stored = mode_of(obj, port);
    // The rules work on a copy and the stored mode is written once at the end, so the result tells
    // whether the final mode differs, not whether a step in between changed it.
    std::uint32_t mode = stored;
    if (mode >= 2) {
        // A stored mode beyond the three groups names no pattern: it admits nothing.
        bool ok = mode - 2 < kGroups &&
                  admits(cs(obj).statmuxSourcePattern[mode - 2], r582_port_input_video_type(obj, port));
        if (!ok) {
            mode = 0;
            bbPrintf("statmux Mode auto changed , para sava\r\n");
        }
    }
    if (r582_statmux_onoff_limit(obj, &mode, port))
        bbPrintf("multi screen mode do not allow statmux open, para sava\r\n");
    // Clamps to the card's highest group and checks the pattern again, since the clamp may have
    // moved the port to another group: mode 4 on a card with group 0 alone becomes 2, or 0 if that
    // pattern does not admit the input.
    std::uint32_t lim = r582_set_statmux_para_limit(obj, port, mode);
    if (lim != mode) {
        mode = lim;
        bbPrintf("statmux open changed, para sava\r\n");
    }
    return set(&stored, mode);
}
