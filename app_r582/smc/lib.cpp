/*
 * Divides one total bit rate among the channels of a group according to how costly their recent
 * pictures were. put_frame parses a picture header, stores the result in the channel's ring and
 * wakes the allocation thread, which turns the rings into costs, splits the total in proportion
 * and has check_bitrate_range fit the shares to the limits. Readers take the shares from atomic
 * words. A channel takes part once its ring has filled or it has been resumed. The first
 * registration starts the thread, and sm_close must be the last call on a group.
 */
#include "app_r582/smc/lib.h"

#include <climits>
#include <new>

#include "app_r582/smc/nal.h"
#include "platform/common/clock.h"
#include "platform/common/log.h"
#include "platform/common/thread.h"

R582_REPORT_LEVEL(3);

std::atomic<int> g_smc_v_bitrate[SM_MAX_CHANNEL];

// Indexed by the 5-bit quantiser code of an MPEG-2 slice: code 10 gives 12 here, where the linear
// scale would give 20.
const int Non_Linear_quantizer_scale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                            14, 16, 18, 20, 22, 24, 28, 32, 36, 40, 44,
                                            48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

namespace {

using Lock = std::unique_lock<std::mutex>;

constexpr int kTsPayload = 184;

bool valid_id(int channel) { return channel >= 0 && channel < SM_MAX_CHANNEL; }

// Size in whole transport packets of 184 payload bytes, so 10 packets count as 1840. A missing
// count is taken as one packet, which keeps the picture from costing nothing, and a huge one stops
// at the largest multiple of 184 that fits an int.
int coded_size(const picture_t* pic) {
    if (pic->i_packet_count <= 0) return kTsPayload;
    return pic->i_packet_count > INT_MAX / kTsPayload ? INT_MAX / kTsPayload * kTsPayload
                                                      : pic->i_packet_count * kTsPayload;
}

// A share as an int; a cost that is not a number gives no share.
int to_rate(double v) {
    if (!(v == v)) return 0;
    // Converting a double outside the int range is undefined in C++, so both ends are cut off
    // before the cast.
    if (v >= double(INT_MAX)) return INT_MAX;
    if (v <= double(INT_MIN)) return INT_MIN;
    return int(v);
}

// The count changes under the mutex because the waiting thread tests it there. Unlocking before
// the notify lets that thread take the mutex at once; the caller's lock is no longer held on
// return.
void signal_new_frame(sm_struct* sm, Lock& lock) {
    sm->wake_count++;
    lock.unlock();
    sm->new_frame.notify_all();
}

void sm_destroy(sm_struct* sm) {
    delete sm;
    LOG_INF("SM finished");
}

// One allocation pass over the used channels; called with the mutex held.
void allocate(sm_struct* sm) {
    double cost[SM_MAX_CHANNEL] = {};
    double total = 0;
    for (int i = 0; i < SM_MAX_CHANNEL; i++) {
        if (!sm->channel_used_flag[i]) continue;
        cost[i] = get_total_cost(sm, i);
        total += cost[i];
    }
    // Keeps the division below defined when no channel has a cost yet, and also catches a total
    // that is not a number. With costs of 3000 and 1000 and a bit_width of 8000, the shares become
    // 6000 and 2000.
    if (!(total > 1.0)) total = 1.0;
    for (int i = 0; i < SM_MAX_CHANNEL; i++)
        if (sm->channel_used_flag[i]) sm->channel_bit_rate[i] = to_rate(cost[i] / total * sm->bit_width);
    check_bitrate_range(sm);
}

void* sm_thread(void* arg) {
    auto* sm = static_cast<sm_struct*>(arg);
    for (;;) {
        // With no channel in use there is nothing to divide, so the thread polls this atomic count
        // every millisecond and does not wait on the condition variable.
        if (sm->channel_num_used == 0) {
            // Closing also empties the group: look for it here as well.
            bool exiting;
            {
                Lock lock(sm->mutex);
                exiting = sm->b_exit;
            }
            if (exiting) break;
            r582::plat::sleep_ms(1);
            continue;
        }
        Lock lock(sm->mutex);
        if (sm->b_exit) break;
        // Taken under the same lock as the pass, so a picture stored after this pass changes the
        // count and ends the wait below.
        unsigned seen = sm->wake_count;
        allocate(sm);
        sm->alloc_wake = seen;
        // The count makes a signal sent while we were asleep still count.
        sm->new_frame.wait(lock, [&] { return sm->wake_count != seen || sm->b_exit; });
        // The mutex must be free during the pause, or put_frame would block. Pictures arriving
        // within that millisecond are served by a single pass.
        lock.unlock();
        r582::plat::sleep_ms(1);
    }
    // Reached only after the loop's lock has gone out of scope, since the mutex is destroyed with
    // the group.
    sm_destroy(sm);
    return nullptr;
}

}  // namespace

int sm_clip3(int value, int min, int max) { return value < min ? min : value > max ? max : value; }

sm_struct* sm_open(const sm_param* param) {
    auto* sm = new (std::nothrow) sm_struct{};
    if (sm == nullptr) {
        LOG_ERR("sm_open malloc err \r");
        return nullptr;
    }
    // Defaults come first because sm_set_param replaces the limits and the window only with
    // positive values. The total of 2000 survives only when no parameters are given.
    sm->param.i_bitrate_max = 0x7FFFFFFF;
    sm->param.i_bitrate_min = 0;
    sm->param.i_used_frame_count = 50;
    sm->param.coding_type = 0;
    sm->bit_width = 2000;
    if (param != nullptr) sm_set_param(sm, param);
    return sm;
}

void sm_set_param(sm_struct* sm, const sm_param* p) {
    // The allocation thread is idle when this is called; the lock only
    // makes that visible to the race checker.
    Lock lock(sm->mutex);
    if (p->i_bitrate_min > 0) sm->param.i_bitrate_min = p->i_bitrate_min;
    if (p->i_bitrate_max > 0) sm->param.i_bitrate_max = p->i_bitrate_max;
    sm->bit_width = p->i_bitrate_total;
    // A new limit can cross one kept from earlier: a minimum of 5000 against a stored maximum of
    // 3000 resets both to the widest range.
    if (sm->param.i_bitrate_min > sm->param.i_bitrate_max) {
        sm->param.i_bitrate_max = 0x7FFFFFFF;
        sm->param.i_bitrate_min = 0;
        LOG_WRN("bitrate set error, use the default value!");
    }
    sm->param.coding_type = p->coding_type;
    sm->coding_type = p->coding_type;
    if (p->i_used_frame_count > 0)
        sm->param.i_used_frame_count = p->i_used_frame_count > SM_MAX_WINDOW ? SM_MAX_WINDOW : p->i_used_frame_count;
}

int register_channel(sm_struct* sm, int weight) {
    // Started on first use. If creation fails, b_active stays 0, so the registration still goes
    // on, the next one tries again, and sm_close frees the group itself.
    if (!sm->b_active) {
        r582::plat::ThreadSpec spec;
        spec.name = "sm_thread";
        if (r582::plat::thread_create(&sm->hThread, spec, sm_thread, sm) == 0) {
            pthread_detach(sm->hThread);  // the thread frees the group itself
            sm->b_active = 1;
            LOG_INF("SM start");
        } else {
            LOG_ERR("SM thread not started");
        }
    }
    Lock lock(sm->mutex);
    int id = 0;
    while (id < SM_MAX_CHANNEL && sm->channel_register_flag[id]) id++;
    if (id == SM_MAX_CHANNEL) {
        LOG_ERR("ERROR: register failed");
        return -1;
    }
    sm->channel_register_flag[id] = 1;
    // The slot may have served another channel; clearing it drops the old pictures, parameter sets
    // and ring position. The channel is registered now but not yet in use.
    sm->channel[id] = sm_channel_struct{};
    sm->channel[id].weight = sm_clip3(weight, SM_WEIGHT_MIN, SM_WEIGHT_MAX);
    // Even share if one more channel joins those in use: a total of 8000 with 3 in use gives 2000.
    // A minimum of 2500 could not be met for all four, so it is lowered for the whole group and
    // stays lowered.
    int share = sm->bit_width / (sm->channel_num_used + 1);
    if (share < sm->param.i_bitrate_min) {
        LOG_WRN("min_bitrate %d is too small, now changed to %d", sm->param.i_bitrate_min, share);
        sm->param.i_bitrate_min = share;
    }
    return id;
}

int put_frame(sm_struct* sm, picture_t* pic, int channel) {
    // Only the client thread registers channels, so the flag is stable here.
    if (!valid_id(channel) || !sm->channel_register_flag[channel]) return -1;
    // Parsing happens before the lock is taken, so it does not hold up the allocation pass. A
    // rejected picture leaves the ring unchanged and wakes nobody.
    int rc = sm->coding_type ? get_pic_info_h264(sm, pic, channel) : get_pic_info_mpeg2(pic, channel);
    if (rc != 0) return rc;
    Lock lock(sm->mutex);
    sm_channel_struct& ch = sm->channel[channel];
    const int window = sm->param.i_used_frame_count;
    // A writer left at 120 by a longer window lands in slot 20 once the window is 50, so the slot
    // stays inside the part that get_total_cost sums.
    const int slot = ch.writer % window;  // the window may have shrunk meanwhile
    ch.pic_list[slot] = *pic;
    const bool last = slot + 1 == window;
    ch.writer = last ? 0 : slot + 1;
    // The window fills once; a channel resumed before that takes part already.
    if (last && !ch.window_filled) {
        // Set once per registration, so a channel paused after this point is not put back in use
        // by further pictures; that takes resume_channel.
        ch.window_filled = 1;
        if (!sm->channel_used_flag[channel]) {
            sm->channel_num_used++;
            sm->channel_used_flag[channel] = 1;
            LOG_INF("channel %d start, total_bit_width %d, channel_num_used %d", channel,
                    sm->bit_width, sm->channel_num_used.load());
        }
    }
    signal_new_frame(sm, lock);
    return 0;
}

// Takes no lock, which lets get_channel_bitrate_total call it with the mutex held. A share of 0,
// as before the first pass, is reported as -1 just like an unused channel.
int get_channel_bitrate(sm_struct* sm, int channel) {
    if (!valid_id(channel) || !sm->channel_used_flag[channel]) return -1;
    int rate = sm->channel_bit_rate[channel];
    return rate == 0 ? -1 : rate;
}

int get_channel_bitrate_total(sm_struct* sm, int rates[SM_MAX_CHANNEL]) {
    Lock lock(sm->mutex);
    for (int i = 0; i < SM_MAX_CHANNEL; i++)
        if (sm->channel_used_flag[i]) rates[i] = get_channel_bitrate(sm, i);
    check_bitrate_range(sm);
    return 0;
}

double get_total_cost(const sm_struct* sm, int channel) {
    static constexpr float kFactor[5] = {10, 4, 2, 1, 1};
    const sm_channel_struct& ch = sm->channel[channel];
    double sum = 0;
    for (int k = 0; k < sm->param.i_used_frame_count; k++) {
        const picture_t& p = ch.pic_list[k];
        // Types outside the table fall back to entry 0, whose divisor of 10 gives them the
        // smallest influence.
        int type = p.i_type >= 0 && p.i_type <= 4 ? p.i_type : 0;
        float term = p.qscale * float(p.i_byte);
        term = term * float(ch.weight);
        term = term / kFactor[type];
        term = term * (p.b_field ? 20.0f : 10.0f);
        sum += double(term);
    }
    return sum;
}

// Clamping changes the sum, so each pass clamps and then spreads the difference evenly. With
// limits 1000 to 5000, a total of 8000 and shares 7000 and 1000, the clamped sums run 6000, 7000,
// 7500 and approach 5000 plus 3000.
void check_bitrate_range(sm_struct* sm) {
    const int lo = sm->param.i_bitrate_min, hi = sm->param.i_bitrate_max;
    const int n = sm->channel_num_used > 0 ? sm->channel_num_used.load() : 1;
    const double bw = sm->bit_width;
    // The limits may make the total unreachable, for example two channels capped at 3000 with a
    // total of 8000, so the number of passes is bounded.
    for (int pass = 0; pass < 50; pass++) {
        std::uint32_t sum = 0;  // adds as a 32-bit int, wrapping
        for (int i = 0; i < SM_MAX_CHANNEL; i++) {
            if (!sm->channel_used_flag[i]) continue;
            sm->channel_bit_rate[i] = sm_clip3(sm->channel_bit_rate[i], lo, hi);
            sum += std::uint32_t(sm->channel_bit_rate[i].load());
        }
        double s = double(std::int32_t(sum));
        if (s > bw * 0.9999 && s < bw * 1.0001) break;
        long long excess = (static_cast<long long>(std::int32_t(sum)) - sm->bit_width) / n;
        for (int i = 0; i < SM_MAX_CHANNEL; i++) {
            if (!sm->channel_used_flag[i]) continue;
            // Worked out in 64 bits and then limited, because subtracting a large excess could
            // leave the int range.
            long long r = sm->channel_bit_rate[i] - excess;
            sm->channel_bit_rate[i] = r > INT_MAX ? INT_MAX : r < INT_MIN ? INT_MIN : int(r);
        }
    }
    // The last pass may have moved a share past a limit after it was clamped, so the limits win
    // over an exact total.
    for (int i = 0; i < SM_MAX_CHANNEL; i++)
        if (sm->channel_used_flag[i]) sm->channel_bit_rate[i] = sm_clip3(sm->channel_bit_rate[i], lo, hi);
}

int unregister_channel(sm_struct* sm, int channel) {
    Lock lock(sm->mutex);
    if (!valid_id(channel) || !sm->channel_register_flag[channel]) {
        lock.unlock();
        LOG_ERR("ERROR: unregister fail, channel %d has been unregistered!", channel);
        return 1;
    }
    if (sm->channel_used_flag[channel]) {
        // A paused channel has already left the count. When the last one in use goes, the total
        // drops to 0 until change_sm_bitrate or sm_set_param gives a new one.
        if (--sm->channel_num_used == 0) sm->bit_width = 0;
    }
    sm->channel_register_flag[channel] = 0;
    sm->channel_used_flag[channel] = 0;
    sm->channel_bit_rate[channel] = 0;
    sm->channel[channel] = sm_channel_struct{};
    signal_new_frame(sm, lock);
    return 0;
}

// The ring, weight and registration survive a pause. The other channels keep their shares until
// the next pass, as nothing is signalled here.
int pause_channel(sm_struct* sm, int channel) {
    Lock lock(sm->mutex);
    if (!valid_id(channel) || !sm->channel_used_flag[channel]) {
        LOG_ERR("FAIL! channel %d isn't used!", channel);
        return -1;
    }
    sm->channel_used_flag[channel] = 0;
    sm->channel_num_used--;
    return 0;
}

int resume_channel(sm_struct* sm, int channel) {
    Lock lock(sm->mutex);
    if (!valid_id(channel) || !sm->channel_register_flag[channel]) {
        // Only a registered channel may take part.
        LOG_ERR("channel %d unregister!", channel);
        return -1;
    }
    if (sm->channel_used_flag[channel]) {
        LOG_ERR("FAIL! channel %d is being used!", channel);
        return -1;
    }
    sm->channel_used_flag[channel] = 1;
    sm->channel_num_used++;
    return 0;
}

int change_sm_bitrate(sm_struct* sm, int total) {
    Lock lock(sm->mutex);
    int n = sm->channel_num_used;
    // Judged by the even share: 8000 over 4 channels is 2000, refused if the minimum is 2500. With
    // no channel in use only the sign is checked.
    if ((n > 0 && total / n < sm->param.i_bitrate_min) || total <= 0) {
        LOG_ERR("FAIL! new bitrate is too small!");
        return 1;
    }
    if (n > 0 && total / n >= sm->param.i_bitrate_max) {
        LOG_ERR("FAIL! new bitrate is too large!");
        return 1;
    }
    sm->bit_width = total;
    return 0;
}

int change_channel_weight(sm_struct* sm, int channel, int weight) {
    Lock lock(sm->mutex);
    if (!valid_id(channel) || !sm->channel_used_flag[channel]) {
        LOG_ERR("channel %d unregister!", channel);
        return 1;
    }
    if (weight < SM_WEIGHT_MIN || weight > SM_WEIGHT_MAX) {
        LOG_ERR("weight should between %d and %d!", SM_WEIGHT_MIN, SM_WEIGHT_MAX);
        return 1;
    }
    sm->channel[channel].weight = weight;
    return 0;
}

// The group must not be used after this call. A running thread owns it and deletes it on seeing
// b_exit; otherwise it is deleted here.
int sm_close(sm_struct* sm) {
    Lock lock(sm->mutex);
    bool thread_runs = sm->b_active;
    for (int i = 0; i < SM_MAX_CHANNEL; i++) {
        sm->channel_register_flag[i] = 0;
        sm->channel_used_flag[i] = 0;
    }
    sm->channel_num_used = 0;
    sm->b_exit = 1;
    sm->b_active = 1;
    if (!thread_runs) {
        // No thread to free the group: do it here.
        lock.unlock();
        sm_destroy(sm);
        return 0;
    }
    // Signalled before the unlock: once unlocked, the thread may free the group.
    sm->wake_count++;
    sm->new_frame.notify_all();
    return 0;
}

int get_pic_info_mpeg2(picture_t* pic, int /*channel*/) {
    const std::uint8_t* b = pic->p_bitstream;
    int n = pic->i_byte;
    int q_scale_type = 1;
    int rc = -1;
    // The bound keeps b[i + 5], the furthest byte read without its own check, inside the buffer.
    for (int i = 0; b != nullptr && i < n - 5; i++) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
        std::uint8_t code = b[i + 3];
        if (code == 0x00) {
            // The type sits in the middle of the second byte after the start code, below two bits
            // of the temporal reference: 0x10 gives 2, a P picture.
            int type = b[i + 5] >> 3 & 7;
            pic->i_type = type > 4 ? 4 : type;
        } else if (code == 0xB5 && b[i + 4] >> 4 == 8) {
            if (i + 7 < n) q_scale_type = b[i + 7] >> 4 & 1;  // the extension may be cut short
        } else if (code == 0x01) {
            // The first slice ends the scan, since the picture header and coding extension precede
            // it. A byte of 0x50 gives code 10, so qscale is 12 or 20 depending on the scale type.
            int q = b[i + 4] >> 3;
            pic->qscale = float(q_scale_type == 1 ? Non_Linear_quantizer_scale[q] : 2 * q);
            rc = 0;
            break;
        }
    }
    pic->b_field = 0;
    // Replaces the captured length that bounded the scan, even on failure, so the same picture_t
    // cannot be parsed again without resetting i_byte.
    pic->i_byte = coded_size(pic);
    return rc;
}

int get_pic_info_h264(sm_struct* sm, picture_t* pic, int channel) {
    if (!valid_id(channel) || pic->p_bitstream == nullptr) return -1;
    sm_channel_struct& ch = sm->channel[channel];
    std::uint8_t* start[SM_MAX_NAL];
    int length[SM_MAX_NAL];
    int units = get_each_nal(pic->p_bitstream, pic->i_byte, start, length);
    for (int k = 0; k < units; k++) {
        int type = 0, ref = 0;
        int len = get_ebsp(start[k], length[k], &type, &ref);
        if (len < 0) continue;
        len = ebsp_2_rbsp(start[k], len);
        if (type == 7) {
            // Parameter sets stay with the channel, so later pictures that arrive without them can
            // still be parsed.
            ProcessSPS(start[k], len, ch.sps);
        } else if (type == 8) {
            ProcessPPS(start[k], len, ch.pps);
        } else if (type == 1 || type == 2 || type == 5) {
            // Both must be set before ProcessSH, because the H.264 slice header syntax depends on
            // the unit type and reference value.
            ch.sh.idr_flag = type == 5;
            ch.sh.nal_reference_idc = ref;
            int rc = ProcessSH(start[k], len, ch.sps, ch.pps, &ch.sh);
            pic->i_type = get_type(&ch.sh);
            pic->qscale = get_qscale(&ch.sh);
            pic->b_field = get_field(&ch.sh);
            if (get_bottom(&ch.sh)) rc = -1;  // only the first field of a pair counts
            pic->i_byte = coded_size(pic);
            return rc;
        }
    }
    return -1;
}
