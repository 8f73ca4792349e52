/*
 * Turns the raw bytes of H.264 sequence and picture parameter sets into flat records, then derives
 * picture size, a frame-only flag and a frame-rate code from the sequence record. Each parse
 * clears its record, works on a private copy of the bytes with the emulation-prevention bytes
 * removed, and frees that copy before it returns. The bit position in that copy is the only state
 * the readers share, so fields must be read in exactly the coded order: one read too many or too
 * few shifts everything behind it. Running out of data is no error here, as reads then yield 0 or
 * -1 and the parse goes on.
 */
#include "app_r582/es_header/es_header.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/common/log.h"

R582_REPORT_LEVEL(1);

namespace {

using u32 = std::uint32_t;
using i32 = std::int32_t;

// Can be negative, because a reader may start with a position beyond its data; callers therefore
// compare with 1 or 0 and do not test for equality.
int bits_left(const get_bit_context* bc) { return bc->total_bit - bc->bit_pos; }

// A flag of -1 (data ended) counts as set.
bool flag(i32 v) { return v != 0; }

// Frame-rate codes for n = time_scale / num_units_in_tick / 2, n from 6 to 60.
constexpr std::array<std::uint8_t, 55> kRateCode = [] {
    std::array<std::uint8_t, 55> t{};
    for (auto& c : t) c = 3;
    // Pairs of n and code. The fractional rates land on the number below: 48000 / 1001 / 2 gives
    // 23 and so code 1, and 60000 / 1001 / 2 gives 29 and so code 4. A rate without a pair keeps
    // code 3.
    const int map[][2] = {{23, 1}, {24, 2}, {25, 3}, {29, 4}, {30, 5}, {50, 6}, {59, 7},
                          {60, 8}, {6, 10},  {8, 11},  {12, 12}, {15, 13}, {10, 14}};
    // Keys must stay within 6 to 60; the table is built at compile time, so an index outside it
    // does not compile.
    for (auto& m : map) t[std::size_t(m[0] - 6)] = std::uint8_t(m[1]);
    return t;
}();

// HRD parameters; -2 when the schedule count exceeds the record.
int hrd_parameters(get_bit_context* bc, vui_parameters_t* v) {
    // Kept unsigned for the check below: a saturated 0xFFFFFFFF would be -1 as a signed number and
    // pass it. The largest accepted count, 15, fills all 16 entries of the arrays.
    u32 cnt = parse_ue(bc);
    v->cpb_cnt_minus1 = i32(cnt);
    if (cnt > 15) return -2;
    v->bit_rate_scale = get_bits(bc, 4);
    v->cpb_size_scale = get_bits(bc, 4);
    for (u32 i = 0; i <= cnt; i++) {
        v->bit_rate_value_minus1[i] = i32(parse_ue(bc));
        v->cpb_size_value_minus1[i] = i32(parse_ue(bc));
        v->cbr_flag[i] = get_1bit(bc);
    }
    v->initial_cpb_removal_delay_length_minus1 = get_bits(bc, 5);
    v->cpb_removal_delay_length_minus1 = get_bits(bc, 5);
    v->dpb_output_delay_length_minus1 = get_bits(bc, 5);
    v->time_offset_length = get_bits(bc, 5);
    return 0;
}

// Reads the optional groups in stream order, each behind its own present flag. A group that is
// absent keeps the zeros from the cleared record.
int vui_parameters_set(get_bit_context* bc, vui_parameters_t* v) {
    v->aspect_ratio_info_present_flag = get_1bit(bc);
    if (flag(v->aspect_ratio_info_present_flag)) {
        v->aspect_ratio_idc = get_bits(bc, 8);
        // 255 is the extended aspect ratio, the one value for which an explicit width and height
        // follow in the stream.
        if (v->aspect_ratio_idc == 255) {
            v->sar_width = get_bits(bc, 16);
            v->sar_height = get_bits(bc, 16);
        }
    }
    v->overscan_info_present_flag = get_1bit(bc);
    if (flag(v->overscan_info_present_flag)) v->overscan_appropriate_flag = get_1bit(bc);
    v->video_signal_type_present_flag = get_1bit(bc);
    if (flag(v->video_signal_type_present_flag)) {
        v->video_format = get_bits(bc, 3);
        v->video_full_range_flag = get_1bit(bc);
        v->colour_description_present_flag = get_1bit(bc);
        if (flag(v->colour_description_present_flag)) {
            v->colour_primaries = get_bits(bc, 8);
            v->transfer_characteristics = get_bits(bc, 8);
            v->matrix_coefficients = get_bits(bc, 8);
        }
    }
    v->chroma_loc_info_present_flag = get_1bit(bc);
    if (flag(v->chroma_loc_info_present_flag)) {
        v->chroma_sample_loc_type_top_field = i32(parse_ue(bc));
        v->chroma_sample_loc_type_bottom_field = i32(parse_ue(bc));
    }
    v->timing_info_present_flag = get_1bit(bc);
    if (flag(v->timing_info_present_flag)) {
        // get_bits hands back a signed number, so the cast restores values with the top bit set.
        v->num_units_in_tick = u32(get_bits(bc, 32));
        v->time_scale = u32(get_bits(bc, 32));
        v->fixed_frame_rate_flag = get_1bit(bc);
    }
    v->nal_hrd_parameters_present_flag = get_1bit(bc);
    // A rejected schedule count leaves the position in the middle of the structure, so nothing
    // behind it could be located and the parse stops.
    if (flag(v->nal_hrd_parameters_present_flag) && hrd_parameters(bc, v) != 0) return -2;
    v->vcl_hrd_parameters_present_flag = get_1bit(bc);
    if (flag(v->vcl_hrd_parameters_present_flag) && hrd_parameters(bc, v) != 0) return -2;
    if (flag(v->nal_hrd_parameters_present_flag) || flag(v->vcl_hrd_parameters_present_flag))
        v->low_delay_hrd_flag = get_1bit(bc);
    v->pic_struct_present_flag = get_1bit(bc);
    v->bitstream_restriction_flag = get_1bit(bc);
    if (flag(v->bitstream_restriction_flag)) {
        v->motion_vectors_over_pic_boundaries_flag = get_1bit(bc);
        v->max_bytes_per_pic_denom = i32(parse_ue(bc));
        v->max_bits_per_mb_denom = i32(parse_ue(bc));
        v->log2_max_mv_length_horizontal = i32(parse_ue(bc));
        v->log2_max_mv_length_vertical = i32(parse_ue(bc));
        v->num_reorder_frames = i32(parse_ue(bc));
        v->max_dec_frame_buffering = i32(parse_ue(bc));
    }
    return 0;
}

// Profiles whose sequence parameter set carries the chroma format, bit depth and scaling list
// fields. A wrong answer here would misalign all later fields.
bool high_profile(i32 p) {
    switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134:
        return true;
    default:
        return false;
    }
}

// Values are read in 64 bits so that coded sizes from damaged data wrap
// instead of overflowing.
int wrap(long long v) { return int(static_cast<std::int32_t>(static_cast<u32>(v))); }

// Checks the arguments, clears the record and makes the cleaned reader the
// parse works on; null when one is missing or memory is short.
template <class Record>
get_bit_context* begin_parse(get_bit_context* in, Record* rec) {
    if (in == nullptr || rec == nullptr) {
        LOG_ERR("ERR null pointer");
        return nullptr;
    }
    *rec = Record{};
    get_bit_context* bc = de_emulation_prevention(in);
    // The record is already zeroed at this point, whereas a null argument leaves it untouched.
    if (bc == nullptr) LOG_ERR("ERR null pointer");
    return bc;
}

}  // namespace

void memcpy_sps_data(void* dst, const void* src, int len) {
    // A negative length would become a huge size_t, so only positive ones are copied. The two
    // ranges must not overlap.
    if (len > 0) std::memcpy(dst, src, std::size_t(len));
}

// Reads most significant bit first and moves the position by the bits really taken. A request
// beyond the end is shortened and not padded: asking for 8 bits with only 101 left returns 5.
i32 get_bits(get_bit_context* bc, int n) {
    if (bc == nullptr) {
        LOG_ERR("NULL pointer");
        return -1;
    }
    if (n > 32) n = 32;
    int left = bits_left(bc);
    if (n > left) n = left;
    // A negative position would index in front of the buffer.
    if (n <= 0 || bc->bit_pos < 0) return 0;
    u32 v = 0;
    for (int i = 0; i < n; i++) {
        int pos = bc->bit_pos + i;
        // The upper part of the position picks the byte and the low three bits pick the bit:
        // position 10 is byte 1, shifted right by 5.
        v = v << 1 | u32(bc->buf[pos >> 3] >> (7 - (pos & 7)) & 1);
    }
    bc->bit_pos += n;
    bc->cur_bit_pos = bc->bit_pos & 7;
    return i32(v);
}

i32 get_1bit(get_bit_context* bc) {
    // The end is tested first because get_bits would return 0 there, which could not be told from
    // a clear flag.
    if (bc == nullptr || bits_left(bc) < 1) return -1;
    return get_bits(bc, 1);
}

// Counts the zeros up to the first 1 bit, which the loop also consumes, then adds that many info
// bits to 2^lz - 1. For 00101, lz is 2 and the info bits are 01, so the result is 3 + 1 = 4. With
// no data left it returns 0.
u32 parse_codenum(get_bit_context* bc) {
    if (bc == nullptr) return 0;
    int lz = 0;
    while (bits_left(bc) > 0 && get_bits(bc, 1) == 0) lz++;
    if (lz >= 32) {
        // No valid code has this many zeros; skip its info bits and saturate.
        int skip = lz < bits_left(bc) ? lz : bits_left(bc);
        // Bounded by what is left, so the position never passes the end of the data.
        bc->bit_pos += skip;
        bc->cur_bit_pos = bc->bit_pos & 7;
        return 0xFFFFFFFFu;
    }
    // With at most 31 zeros the largest result is 4294967294, so 0xFFFFFFFF comes only from an
    // over-long code and callers can catch it with a plain range check.
    unsigned long long v = (1ull << lz) - 1 + u32(get_bits(bc, lz));
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : u32(v);
}

u32 parse_ue(get_bit_context* bc) { return parse_codenum(bc); }

i32 parse_se(get_bit_context* bc) {
    // Codes 1, 2, 3, 4 become 1, -1, 2, -2. The 64-bit type keeps k + 1 from wrapping to 0 when
    // the code is saturated.
    long long k = parse_codenum(bc);
    long long v = (k & 1) ? (k + 1) / 2 : -(k / 2);
    return i32(v);
}

// Scans back from the end, so trailing zero bytes do not matter, and leaves the position alone.
// With 10000000 remaining, the last 1 is at the position itself and the answer is false; with
// 01100000 it lies two bits further on and the answer is true.
bool more_rbsp_data(const get_bit_context* bc) {
    // More data precedes the stop bit: the last 1 bit of the data lies behind the position.
    for (int pos = bc->total_bit - 1; pos >= bc->bit_pos; pos--)
        if (bc->buf[pos >> 3] >> (7 - (pos & 7)) & 1) return pos > bc->bit_pos;
    return false;
}

// Each entry is coded as a difference from the one before, starting from 8. Once next becomes 0 no
// more deltas are read and the last value fills the rest: deltas 2 and -10 give 10 for the first
// entry and 10 for all that follow.
void scaling_list(i32* list, int size, get_bit_context* bc) {
    int last = 8, next = 8;
    for (int j = 0; j < size; j++) {
        if (next != 0) {
            long long delta = parse_se(bc);
            // The second modulo lifts a negative remainder into 0 to 255: 8 - 10 = -2 becomes 254.
            // The sum is 64 bits wide so that an extreme delta cannot overflow it.
            next = int(((last + delta) % 256 + 256) % 256);
        }
        list[j] = next == 0 ? last : next;
        last = list[j];
    }
}

get_bit_context* de_emulation_prevention(const get_bit_context* bc) {
    auto* out = static_cast<get_bit_context*>(std::malloc(sizeof(get_bit_context)));
    int size = bc->buf_size > 0 ? bc->buf_size : 0;
    // The extra byte keeps an empty input from asking for 0 bytes, for which malloc may return
    // null and look like a shortage of memory.
    auto* copy = static_cast<std::uint8_t*>(std::malloc(std::size_t(size) + 1));
    if (out == nullptr || copy == nullptr) {
        LOG_ERR("NULL ptr");
        std::free(out);
        std::free(copy);
        return nullptr;
    }
    if (size > 0) std::memcpy(copy, bc->buf, std::size_t(size));
    // The position is carried over as it is, so it fits the copy only when no byte is dropped in
    // front of it.
    out->bit_pos = bc->bit_pos > 0 ? bc->bit_pos : 0;
    out->cur_bit_pos = out->bit_pos & 7;
    int n = size;
    // Two zeros and a 03 need three bytes, so shorter data has nothing to remove.
    if (size >= 3) {
        n = 0;
        int zeros = 0;
        for (int i = 0; i < size; i++) {
            std::uint8_t b = copy[i];
            if (b == 0x03 && zeros >= 2) {
                // The count restarts after a dropped byte. 00 00 03 00 03 therefore becomes 00 00
                // 00 03: only one zero precedes the second 03, so it is data and stays.
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            // Compacts in place; n never exceeds i, so no byte is overwritten before it has been
            // read.
            copy[n++] = b;
        }
    }
    out->buf = copy;
    out->buf_size = n;
    out->total_bit = n * 8;
    return out;
}

// Frees the bytes as well as the reader, so it must not be given a reader that a caller set up
// over its own memory.
void get_bit_context_free(get_bit_context* bc) {
    if (bc == nullptr) return;
    std::free(const_cast<std::uint8_t*>(bc->buf));
    std::free(bc);
}

// The reader must stand on profile_idc, behind the NAL header. The caller's position does not
// move, since the parse advances only its copy. On -2 the record keeps the fields read so far.
int h264dec_seq_parameter_set(get_bit_context* in, SPS* sps) {
    get_bit_context* bc = begin_parse(in, sps);
    if (bc == nullptr) return -1;
    int rc = 0;
    sps->profile_idc = get_bits(bc, 8);
    sps->constraint_set0_flag = get_1bit(bc);
    sps->constraint_set1_flag = get_1bit(bc);
    sps->constraint_set2_flag = get_1bit(bc);
    sps->constraint_set3_flag = get_1bit(bc);
    sps->reserved_zero_4bits = get_bits(bc, 4);
    sps->level_idc = get_bits(bc, 8);
    sps->seq_parameter_set_id = i32(parse_ue(bc));
    if (high_profile(sps->profile_idc)) {
        sps->chroma_format_idc = i32(parse_ue(bc));
        if (sps->chroma_format_idc == 3) sps->separate_colour_plane_flag = get_1bit(bc);
        sps->bit_depth_luma_minus8 = i32(parse_ue(bc));
        sps->bit_depth_chroma_minus8 = i32(parse_ue(bc));
        sps->qpprime_y_zero_transform_bypass_flag = get_1bit(bc);
        sps->seq_scaling_matrix_present_flag = get_1bit(bc);
        if (flag(sps->seq_scaling_matrix_present_flag)) {
            // Six 4x4 lists come first, followed by six 8x8 lists for chroma format 3 and two
            // otherwise.
            int lists = sps->chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists; i++) {
                sps->seq_scaling_list_present_flag[i] = get_1bit(bc);
                if (!flag(sps->seq_scaling_list_present_flag[i])) continue;
                if (i < 6)
                    scaling_list(sps->ScalingList4x4[i], 16, bc);
                else
                    scaling_list(sps->ScalingList8x8[i - 6], 64, bc);
            }
        }
    } else {
        // Other profiles do not code this field and are 4:2:0; the cropping units in the size
        // functions depend on it.
        sps->chroma_format_idc = 1;
    }
    sps->log2_max_frame_num_minus4 = i32(parse_ue(bc));
    sps->pic_order_cnt_type = i32(parse_ue(bc));
    if (sps->pic_order_cnt_type == 0) {
        sps->log2_max_pic_order_cnt_lsb_minus4 = i32(parse_ue(bc));
    } else if (sps->pic_order_cnt_type == 1) {
        sps->delta_pic_order_always_zero_flag = get_1bit(bc);
        sps->offset_for_non_ref_pic = parse_se(bc);
        sps->offset_for_top_to_bottom_field = parse_se(bc);
        u32 cycle = parse_ue(bc);
        sps->num_ref_frames_in_pic_order_cnt_cycle = i32(cycle);
        // The offset array has 16 entries. This early exit has to release the copy itself.
        if (cycle > 16) {
            get_bit_context_free(bc);
            return -2;
        }
        for (u32 i = 0; i < cycle; i++) sps->offset_for_ref_frame_array[i] = parse_se(bc);
    }
    sps->num_ref_frames = i32(parse_ue(bc));
    sps->gaps_in_frame_num_value_allowed_flag = get_1bit(bc);
    sps->pic_width_in_mbs_minus1 = i32(parse_ue(bc));
    sps->pic_height_in_map_units_minus1 = i32(parse_ue(bc));
    sps->frame_mbs_only_flag = get_1bit(bc);
    if (sps->frame_mbs_only_flag == 0) sps->mb_adaptive_frame_field_flag = get_1bit(bc);
    sps->direct_8x8_inference_flag = get_1bit(bc);
    sps->frame_cropping_flag = get_1bit(bc);
    if (flag(sps->frame_cropping_flag)) {
        sps->frame_crop_left_offset = i32(parse_ue(bc));
        sps->frame_crop_right_offset = i32(parse_ue(bc));
        sps->frame_crop_top_offset = i32(parse_ue(bc));
        sps->frame_crop_bottom_offset = i32(parse_ue(bc));
    }
    sps->vui_parameters_present_flag = get_1bit(bc);
    // The result is kept and not returned at once, so that the copy is freed on this path too.
    if (flag(sps->vui_parameters_present_flag)) rc = vui_parameters_set(bc, &sps->vui_parameters);
    get_bit_context_free(bc);
    return rc;
}

// Works like the sequence parse, but long counts do not fail: entries beyond the 32 the record
// holds are still read, to keep the position right, and then dropped. The result is therefore 0 or
// -1.
int h264dec_picture_parameter_set(get_bit_context* in, PPS* pps) {
    get_bit_context* bc = begin_parse(in, pps);
    if (bc == nullptr) return -1;
    pps->pic_parameter_set_id = i32(parse_ue(bc));
    pps->seq_parameter_set_id = i32(parse_ue(bc));
    pps->entropy_coding_mode_flag = get_1bit(bc);
    pps->pic_order_present_flag = get_1bit(bc);
    u32 groups = parse_ue(bc);
    pps->num_slice_groups_minus1 = i32(groups);
    // Every loop below runs a count from the stream; each also ends with the data.
    if (groups > 0) {
        pps->slice_group_map_type = i32(parse_ue(bc));
        switch (pps->slice_group_map_type) {
        case 0:
            // There is one run for each group, hence <=. With a saturated count that test is true
            // for every u32, so the check for remaining bits is what ends the loop.
            for (u32 i = 0; i <= groups && bits_left(bc) > 0; i++) {
                i32 v = i32(parse_ue(bc));
                if (i < 32) pps->run_length_minus1[i] = v;
            }
            break;
        case 2:
            // One rectangle fewer than there are groups, as the last group takes what the others
            // leave.
            for (u32 i = 0; i < groups && bits_left(bc) > 0; i++) {
                i32 tl = i32(parse_ue(bc)), br = i32(parse_ue(bc));
                if (i < 32) {
                    pps->top_left[i] = tl;
                    pps->bottom_right[i] = br;
                }
            }
            break;
        case 3: case 4: case 5:
            pps->slice_group_change_direction_flag = get_1bit(bc);
            pps->slice_group_change_rate_minus1 = i32(parse_ue(bc));
            break;
        case 6: {
            u32 units = parse_ue(bc);
            pps->pic_size_in_map_units_minus1 = i32(units);
            // b becomes the number of bits needed to number the groups: 3 groups need 2 bits.
            // There are at least two groups here, so b is at least 1 and each pass consumes data.
            int b = 0;
            while ((1ull << b) < groups + 1ull) b++;
            // The 64-bit counter can pass a units value of 0xFFFFFFFF, and the bit check admits
            // only complete entries.
            for (unsigned long long i = 0; i <= units && bits_left(bc) >= b; i++) {
                i32 v = get_bits(bc, b);
                if (i < 32) pps->slice_group_id[i] = v;
            }
            break;
        }
        default:
            break;
        }
    }
    pps->num_ref_idx_10_active_minus1 = i32(parse_ue(bc));
    pps->num_ref_idx_11_active_minus1 = i32(parse_ue(bc));
    pps->weighted_pred_flag = get_1bit(bc);
    pps->weighted_bipred_idc = get_bits(bc, 2);
    pps->pic_init_qp_minus26 = parse_se(bc);
    pps->pic_init_qs_minus26 = parse_se(bc);
    pps->chroma_qp_index_offset = parse_se(bc);
    pps->deblocking_filter_control_present_flag = get_1bit(bc);
    pps->constrained_intra_pred_flag = get_1bit(bc);
    pps->redundant_pic_cnt_present_flag = get_1bit(bc);
    // These fields are an optional tail. Without this test the stop bit would be read as
    // transform_8x8_mode_flag.
    if (more_rbsp_data(bc)) {
        pps->transform_8x8_mode_flag = get_1bit(bc);
        pps->pic_scaling_matrix_present_flag = get_1bit(bc);
        if (flag(pps->pic_scaling_matrix_present_flag)) {
            int lists = flag(pps->transform_8x8_mode_flag) ? 8 : 6;
            for (int i = 0; i < lists; i++) {
                pps->pic_scaling_list_present_flag[i] = get_1bit(bc);
                if (!flag(pps->pic_scaling_list_present_flag[i])) continue;
                if (i < 6)
                    scaling_list(pps->ScalingList4x4[i], 16, bc);
                else
                    scaling_list(pps->ScalingList8x8[i - 6], 64, bc);
            }
        }
        pps->second_chroma_qp_index_offset = parse_se(bc);
    }
    get_bit_context_free(bc);
    return 0;
}

// A coded value of 85 gives 86 * 16 = 1376, and a right crop of 5 in 4:2:0 removes 10, leaving
// 1366.
int h264_get_width(const SPS* s) {
    long long w = (static_cast<long long>(u32(s->pic_width_in_mbs_minus1)) + 1) * 16;
    if (flag(s->frame_cropping_flag)) {
        // Crop offsets count chroma samples, which are two luma columns wide in 4:2:0 and 4:2:2.
        int unit = (s->chroma_format_idc == 1 || s->chroma_format_idc == 2) ? 2 : 1;
        w -= unit * (static_cast<long long>(u32(s->frame_crop_left_offset)) + u32(s->frame_crop_right_offset));
    }
    return wrap(w);
}

int h264_get_height(const SPS* s) {
    // Without frame_mbs_only_flag a map unit covers a pair of macroblock rows, so height and crop
    // unit both double. A coded 33 gives 34 * 16 * 2 = 1088, and a bottom crop of 2 in units of 4
    // leaves 1080.
    long long mbs = flag(s->frame_mbs_only_flag) ? 1 : 2;
    long long h = (static_cast<long long>(u32(s->pic_height_in_map_units_minus1)) + 1) * 16 * mbs;
    if (flag(s->frame_cropping_flag)) {
        long long unit = s->chroma_format_idc == 1 ? mbs * 2 : mbs;
        h -= unit * (static_cast<long long>(u32(s->frame_crop_top_offset)) + u32(s->frame_crop_bottom_offset));
    }
    return wrap(h);
}

int h264_get_format(const SPS* s) { return s->frame_mbs_only_flag; }

int h264_get_framerate(const SPS* s) {
    const vui_parameters_t& v = s->vui_parameters;
    // Must come before the division. It also covers streams without timing data, as the cleared
    // record then holds 0.
    if (v.num_units_in_tick == 0) {
        std::printf("num_units_in_tick = 0\n");
        return 3;
    }
    if (v.timing_info_present_flag == 0) return 3;
    // The tick runs at field rate, hence the halving: 50 / 1 / 2 is 25, code 3.
    u32 n = v.time_scale / v.num_units_in_tick / 2;
    if (n < 6 || n > 60) return 3;
    return kRateCode[n - 6];
}
