// Statistical multiplex: one group shares a total video bit rate among up
// to 24 encoder channels in proportion to the recent cost of their pictures.
// One allocation thread per group recomputes the shares on every picture.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "app_r582/smc/h264.h"

constexpr int SM_MAX_CHANNEL = 24;
constexpr int SM_MAX_PIC = 400;
constexpr int SM_MAX_WINDOW = 200;
constexpr int SM_WEIGHT_MIN = 5;
constexpr int SM_WEIGHT_MAX = 30;

struct picture_t {
    std::uint8_t* p_bitstream;  // captured header; the parser works on it in place
    int i_byte;                 // in: captured bytes; out: coded size
    int i_type;                 // 1 I, 2 P, 3 B, 4 D, 0 unknown
    int i_packet_count;
    float qscale;
    int b_field;
};

struct sm_param {
    int i_bitrate_max;
    int i_bitrate_min;
    int i_bitrate_total;
    int i_used_frame_count;
    int coding_type;  // 0 MPEG-2, else H.264
};

struct sm_channel_struct {
    picture_t pic_list[SM_MAX_PIC];
    int reader;
    // Ring slot of the next picture. A count of stored pictures would turn
    // negative after 2^31 of them; whether the window has filled once is
    // kept in window_filled.
    int writer;
    int bitrate;
    int weight;
    seq_parameter_set_rbsp_t sps[SM_MAX_SPS];
    pic_parameter_set_rbsp_t pps[SM_MAX_PPS];
    slice_header_t sh;
    int window_filled;  // 1 once the ring held a whole window
};
using sm_channel_struct_t = sm_channel_struct;

// The fields read without the lock (the rates, the used flags and the
// used count) are atomic words; everything else is guarded by `mutex`.
struct sm_struct {
    pthread_t hThread;
    sm_channel_struct channel[SM_MAX_CHANNEL];
    int channel_register_flag[SM_MAX_CHANNEL];
    std::atomic<int> channel_used_flag[SM_MAX_CHANNEL];
    std::atomic<int> channel_bit_rate[SM_MAX_CHANNEL];
    int bit_width;
    std::atomic<int> channel_num_used;
    sm_param param;
    std::mutex mutex;
    std::condition_variable new_frame;
    unsigned wake_count;  // counts signals of new_frame, so none is lost
    unsigned alloc_wake;  // wake_count of the last allocation pass (tests wait for it)
    int coding_type;
    int b_exit;
    int b_active;
};
using sm_struct_t = sm_struct;

// Published shares per output port, bit/s.
extern std::atomic<int> g_smc_v_bitrate[SM_MAX_CHANNEL];

sm_struct* sm_open(const sm_param* param);
void sm_set_param(sm_struct* sm, const sm_param* param);
int register_channel(sm_struct* sm, int weight);
int put_frame(sm_struct* sm, picture_t* pic, int channel);
int get_channel_bitrate(sm_struct* sm, int channel);
int get_channel_bitrate_total(sm_struct* sm, int rates[SM_MAX_CHANNEL]);
int unregister_channel(sm_struct* sm, int channel);
int pause_channel(sm_struct* sm, int channel);
int resume_channel(sm_struct* sm, int channel);
int change_sm_bitrate(sm_struct* sm, int total);
int change_channel_weight(sm_struct* sm, int channel, int weight);
int sm_close(sm_struct* sm);
int sm_clip3(int value, int min, int max);

// Cost of a channel's window and the range check of the shares; both are
// called with the group's mutex held.
double get_total_cost(const sm_struct* sm, int channel);
void check_bitrate_range(sm_struct* sm);

// Picture header parsers: 0 when the picture counts, else non-zero.
int get_pic_info_mpeg2(picture_t* pic, int channel);
int get_pic_info_h264(sm_struct* sm, picture_t* pic, int channel);
extern const int Non_Linear_quantizer_scale[32];
