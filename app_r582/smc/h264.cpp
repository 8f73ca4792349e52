/*
 * Reads H.264 parameter sets and slice headers bit by bit, far enough to give a picture's type,
 * field layout and quantiser scale. ProcessSPS and ProcessPPS fill caller-owned tables indexed by
 * id, and ProcessSH then follows slice to PPS to SPS through them, so both sets must be parsed
 * before a slice that uses them. Payloads start just after the NAL header byte, with emulation
 * prevention bytes already removed, because the readers take each byte as it stands. Running out
 * of data is sticky: the bit position moves past the end, later reads give 0, and each parser
 * checks this once before it reports success.
 */
#include "app_r582/smc/h264.h"

#include <cmath>

// Both tables map coding order to raster position. In the 4x4 table, entry 2 is 4, which is row 1,
// column 0.
const std::uint8_t ZZ_SCAN[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const std::uint8_t ZZ_SCAN8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

// Values of slice_type after ProcessSH has folded 5..9 onto 0..4.
constexpr int kSliceP = 0, kSliceB = 1, kSliceI = 2, kSliceSP = 3, kSliceSI = 4;

// A position of exactly 8 * len means every bit was used, which is still good; only a larger one
// is an overrun.
bool overrun(int len, int bitpos) { return bitpos > 8 * len; }

// Marks a read that ran off the payload; later reads then return 0.
void mark_overrun(int len, int* bitpos) { *bitpos = 8 * len + 1; }

// Profiles whose SPS carries chroma format, bit depths and scaling lists before the frame number
// field. A profile sorted wrongly here would shift every later field of the set.
bool high_profile(int p) {
    switch (p) {
    case 100: case 110: case 122: case 144: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134:
        return true;
    default:
        return false;
    }
}

// Counts from the stream are read as ints; values that do not fit saturate.
int to_int(unsigned v) { return v > 0x7FFFFFFFu ? 0x7FFFFFFF : int(v); }

// Length of a field whose size the stream gives as size - 4; a damaged
// size just makes the read run off the payload.
int field_len(int minus4) { return clips3(minus4, 0, 1 << 20) + 4; }

// Turns a coded count minus 1 into a count. Clipping comes before the addition so that a saturated
// 0x7FFFFFFF cannot overflow; the result may be 33, which ProcessSH clips again to 32.
int plus_one(unsigned v) { return int(clips3(to_int(v), 0, SM_MAX_REF)) + 1; }

// Cursor over one payload, which it does not own. Everything that reads the same payload must
// advance this one pos, so ProcessSPS hands &b.pos to Scaling_List.
struct Bits {
    const std::uint8_t* buf;
    int len;
    int pos = 0;
    unsigned u(int n) { return read_u_v(n, len, buf, &pos); }
    int flag() { return int(read_u_v(1, len, buf, &pos)); }
    unsigned ue() { return read_ue_v(len, buf, &pos); }
    int uei() { return to_int(ue()); }
    int se() { return read_se_v(len, buf, &pos); }
    bool left() const { return pos < 8 * len; }
    bool over() const { return overrun(len, pos); }
};

// Walks the reordering commands of one list. The operands must be read even if nobody needs them,
// since the following fields have no fixed position.
void ref_pic_list_reordering(Bits& b, slice_header_t* sh, int list) {
    sh->ref_pic_list_reordering_flag[list] = b.flag();
    if (!sh->ref_pic_list_reordering_flag[list]) return;
    for (int i = 0; i < SM_MAX_REF; i++) {
        int idc = b.uei();
        sh->modification_of_pic_nums_idc[list][i] = idc;
        if (idc == 0 || idc == 1) sh->abs_diff_pic_num_minus1[list][i] = b.uei();
        if (idc == 2) sh->long_term_pic_idx[list][i] = b.uei();
        // Code 3 ends the list. After an overrun the reads give 0, never 3, so the second test is
        // what stops the loop early on cut data.
        if (idc == 3 || b.over()) break;
    }
}

// Reads explicit weights per reference; index 0 of the last dimension is luma, 1 and 2 are chroma.
// It relies on num_ref_idx_active being final, as the entry count is not coded here.
void pred_weight_list(Bits& b, slice_header_t* sh, int list, int chroma) {
    for (int i = 0; i < sh->num_ref_idx_active[list] && i < SM_MAX_REF; i++) {
        if (b.flag()) {
            sh->wp_weight[list][i][0] = b.se();
            sh->wp_offset[list][i][0] = b.se();
        }
        // The test order matters: without chroma no flag bit is coded, so none may be consumed.
        if (chroma && b.flag()) {
            for (int c = 1; c <= 2; c++) {
                sh->wp_weight[list][i][c] = b.se();
                sh->wp_offset[list][i][c] = b.se();
            }
        }
    }
}

// IDR pictures carry two plain flags, others an optional operation list. The operands are read and
// dropped, only to bring the position to slice_qp_delta.
void dec_ref_pic_marking(Bits& b, slice_header_t* sh) {
    if (sh->idr_flag) {
        sh->no_output_of_prior_pics_flag = b.flag();
        sh->long_term_reference_flag = b.flag();
        return;
    }
    sh->adaptive_ref_pic_buffering_flag = b.flag();
    if (!sh->adaptive_ref_pic_buffering_flag) return;
    // Each operation takes at least one bit, and reads past the end give 0,
    // so the list ends with the data.
    for (;;) {
        unsigned op = b.ue();
        if (op == 0) break;
        if (op == 1 || op == 3) b.ue();  // difference_of_pic_nums_minus1
        if (op == 2) b.ue();             // long_term_pic_num
        if (op == 3 || op == 6) b.ue();  // long_term_frame_idx
        if (op == 4) b.ue();             // max_long_term_frame_idx_plus1
        if (b.over()) break;
    }
}

}  // namespace

// Reads n bits, most significant first. A field that does not fit yields 0 as a whole rather than
// a partial value. For n above 32 the position moves the full n, but only the last 32 bits stay in
// the result.
unsigned GetBits(int n, int len, const std::uint8_t* buf, int* bitpos) {
    if (n <= 0 || *bitpos > 8 * len) return 0;
    // Compared by subtraction because position plus a large n could overflow.
    if (n > 8 * len - *bitpos) {
        mark_overrun(len, bitpos);
        return 0;
    }
    unsigned v = 0;
    for (int i = 0; i < n; i++) {
        int p = *bitpos + i;
        // p >> 3 picks the byte and 7 - (p & 7) the bit. Three bits from the start of 0xA0 give
        // 101, or 5.
        v = v << 1 | unsigned(buf[p >> 3] >> (7 - (p & 7)) & 1);
    }
    *bitpos += n;
    return v;
}

// Splits an Exp-Golomb code into its total length and the bits behind the first 1. For 00101 there
// are two zeros, so info is 01 and the length 5; linfo_ue makes 4 of that, linfo_se -2.
int GetVLCSymbol(int len, const std::uint8_t* buf, int* bitpos, unsigned* info) {
    int z = 0;
    for (;;) {
        if (*bitpos >= 8 * len) {  // the zero run reaches the end: read as 0
            mark_overrun(len, bitpos);
            *info = 0;
            // Length 1 with info 0 is the code for 0 in both the signed and unsigned mapping.
            return 1;
        }
        int p = *bitpos;
        (*bitpos)++;
        if (buf[p >> 3] >> (7 - (p & 7)) & 1) break;
        z++;
    }
    if (z >= 32) {
        // No valid code is this long; consume it and saturate.
        GetBits(z, len, buf, bitpos);
        *info = 0xFFFFFFFFu;
        // Length 63 means 31 zeros; with info all ones the sum in linfo_ue exceeds 32 bits and
        // saturates there.
        return 63;
    }
    *info = GetBits(z, len, buf, bitpos);
    return 2 * z + 1;
}

// The value is 2^z + info - 1, with z zeros recovered from the odd length. The 64-bit sum keeps
// large codes from wrapping, and the early return keeps the shift in range.
unsigned linfo_ue(int length, unsigned info) {
    int z = length / 2;
    if (z >= 32) return 0xFFFFFFFFu;
    unsigned long long v = (1ull << z) + info - 1;
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : unsigned(v);
}

// Maps 1, 2, 3, 4 to 1, -1, 2, -2. The largest k gives 2^31, one more than an int holds, hence the
// clamp.
int linfo_se(int length, unsigned info) {
    long long k = linfo_ue(length, info);
    long long v = (k & 1) ? (k + 1) / 2 : -(k / 2);
    return int(v > 0x7FFFFFFF ? 0x7FFFFFFF : v);
}

unsigned read_u_v(int n, int len, const std::uint8_t* buf, int* bitpos) {
    return GetBits(n, len, buf, bitpos);
}

unsigned read_ue_v(int len, const std::uint8_t* buf, int* bitpos) {
    if (*bitpos > 8 * len) return 0;
    unsigned info;
    int length = GetVLCSymbol(len, buf, bitpos, &info);
    return linfo_ue(length, info);
}

int read_se_v(int len, const std::uint8_t* buf, int* bitpos) {
    if (*bitpos > 8 * len) return 0;
    unsigned info;
    int length = GetVLCSymbol(len, buf, bitpos, &info);
    return linfo_se(length, info);
}

int clips3(int value, int min, int max) { return value < min ? min : value > max ? max : value; }

// Decodes a scaling list coded as differences, storing it in raster order. size must be 16 or 64
// to match the scan tables.
void Scaling_List(int* list, int size, int* use_default, int len, const std::uint8_t* buf,
                  int* bitpos) {
    int last = 8, next = 8;
    for (int j = 0; j < size; j++) {
        int pos = size == 16 ? ZZ_SCAN[j] : ZZ_SCAN8[j];
        if (next != 0) {
            long long delta = read_se_v(len, buf, bitpos);
            // Wraps into 0..255 even for negative sums: last 8 with delta -9 gives -1, then 255.
            next = int(((last + delta) % 256 + 256) % 256);
            *use_default = (pos == 0 && next == 0) ? 1 : 0;
        }
        // Once next is 0 no more deltas are coded and the last value fills the rest. A zero at the
        // very first position instead sets use_default, and the list is filled with 8.
        list[pos] = next == 0 ? last : next;
        last = list[pos];
    }
}

// Parses up to the frame/field flags; cropping and VUI are not read. The id is clipped to the
// table, so an id above 4 lands in slot 4.
int ProcessSPS(const std::uint8_t* buf, int len, seq_parameter_set_rbsp_t sps[SM_MAX_SPS]) {
    Bits b{buf, len};
    int profile = int(b.u(8));
    // Constraint flags and level_idc, skipped without being stored.
    b.u(16);
    int id = clips3(b.uei(), 0, SM_MAX_SPS - 1);
    seq_parameter_set_rbsp_t& s = sps[id];
    s.profile_idc = profile;
    if (high_profile(profile)) {
        s.chroma_format_idc = b.uei();
        // Not coded means 0: the slot may still hold an earlier set's flag.
        s.separate_colour_plane_flag = s.chroma_format_idc == 3 ? b.flag() : 0;
        s.bit_depth_luma_minus8 = b.uei();
        s.bit_depth_chroma_minus8 = b.uei();
        b.u(1);  // qpprime_y_zero_transform_bypass_flag
        s.seq_scaling_matrix_present_flag = b.flag();
        if (s.seq_scaling_matrix_present_flag) {
            // Six 4x4 lists come first, then two 8x8 lists, or six for 4:4:4.
            int lists = s.chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists; i++) {
                s.seq_scaling_list_present_flag[i] = b.flag();
                if (!s.seq_scaling_list_present_flag[i]) continue;
                if (i < 6)
                    Scaling_List(s.ScalingList4x4[i], 16, &s.UseDefaultScalingMatrix4x4Flag[i], len, buf, &b.pos);
                else
                    Scaling_List(s.ScalingList8x8[i - 6], 64, &s.UseDefaultScalingMatrix8x8Flag[i - 6], len, buf, &b.pos);
            }
        }
    } else {
        // These profiles do not code the format; 4:2:0 is implied. ProcessSH depends on both
        // values to find its fields.
        s.chroma_format_idc = 1;
        s.separate_colour_plane_flag = 0;
    }
    s.log2_max_frame_num_minus4 = b.uei();
    s.pic_order_cnt_type = b.uei();
    if (s.pic_order_cnt_type == 0) {
        s.log2_max_pic_order_cnt_lsb_minus4 = b.uei();
    } else if (s.pic_order_cnt_type == 1) {
        s.delta_pic_order_always_zero_flag = b.flag();
        s.offset_for_non_ref_pic = b.se();
        s.offset_for_top_to_bottom_field = b.se();
        // The clip keeps the loop inside offset_for_ref_frame, which has 256 entries.
        s.num_ref_frames_in_pic_order_cnt_cycle = clips3(b.uei(), 0, 255);
        for (int i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; i++) s.offset_for_ref_frame[i] = b.se();
    }
    s.num_ref_frames = b.uei();
    s.gaps_in_frame_num_value_allowed_flag = b.flag();
    s.pic_width_in_mbs_minus1 = b.uei();
    s.pic_height_in_map_units_minus1 = b.uei();
    s.frame_mbs_only_flag = b.flag();
    if (!s.frame_mbs_only_flag) s.mb_adaptive_frame_field_flag = b.flag();
    if (b.over()) return 1;
    // Set only after the overrun check, as ProcessSH refuses a slot that has never been marked.
    s.b_used = 1;
    return 0;
}

// Does not look at the SPS it names, so the two sets may arrive in either order. Parsing stops
// before the optional transform and scaling matrix fields.
int ProcessPPS(const std::uint8_t* buf, int len, pic_parameter_set_rbsp_t pps[SM_MAX_PPS]) {
    Bits b{buf, len};
    int id = clips3(b.uei(), 0, SM_MAX_PPS - 1);
    pic_parameter_set_rbsp_t& p = pps[id];
    p.seq_parameter_set_id = clips3(b.uei(), 0, SM_MAX_SPS - 1);
    p.entropy_coding_mode_flag = b.flag();
    p.bottom_field_pic_order_in_frame_present_flag = b.flag();
    // At most 8 slice groups, the size of the per-group arrays.
    p.num_slice_groups_minus1 = clips3(b.uei(), 0, 7);
    if (p.num_slice_groups_minus1 > 0) {
        p.slice_group_map_type = b.uei();
        int groups = p.num_slice_groups_minus1;
        switch (p.slice_group_map_type) {
        case 0:
            for (int i = 0; i <= groups; i++) p.run_length_minus1[i] = b.uei();
            break;
        case 2:
            for (int i = 0; i < groups; i++) {
                p.top_left[i] = b.uei();
                p.bottom_right[i] = b.uei();
            }
            break;
        case 3: case 4: case 5:
            p.slice_group_change_direction_flag = b.flag();
            p.slice_group_change_rate_minus1 = b.uei();
            break;
        case 6: {
            p.pic_size_in_map_units_minus1 = b.uei();
            // Bits needed to number the groups: 1 for two groups, 2 for three or four, 3 for five
            // to eight.
            int bits = groups + 1 <= 2 ? 1 : groups + 1 <= 4 ? 2 : 3;
            // The count comes from the stream: stop where the data does.
            for (long long i = 0; i <= p.pic_size_in_map_units_minus1 && b.left(); i++)
                p.slice_group_id = int(b.u(bits));
            break;
        }
        default:
            break;
        }
    }
    p.num_ref_idx_l0_default_active_minus1 = b.uei();
    p.num_ref_idx_l1_default_active_minus1 = b.uei();
    p.weighted_pred_flag = b.flag();
    p.weighted_bipred_idc = int(b.u(2));
    p.pic_init_qp_minus26 = b.se();
    p.pic_init_qs_minus26 = b.se();
    p.chroma_qp_index_offset = b.se();
    p.deblocking_filter_control_present_flag = b.flag();
    p.constrained_intra_pred_flag = b.flag();
    p.redundant_pic_cnt_present_flag = b.flag();
    if (b.over()) return 1;
    p.b_used = 1;
    return 0;
}

// The caller must set idr_flag and nal_reference_idc from the NAL header first, as they decide
// which fields are present. Fields this slice does not code, such as redundant_pic_cnt, can keep
// what the caller left in sh. The sps and pps pointers refer into the caller's tables, which must
// outlive sh.
int ProcessSH(const std::uint8_t* buf, int len, seq_parameter_set_rbsp_t sps[SM_MAX_SPS],
              pic_parameter_set_rbsp_t pps[SM_MAX_PPS], slice_header_t* sh) {
    Bits b{buf, len};
    sh->start_mb_nr = b.uei();
    int type = b.uei();
    sh->slice_type = type > 4 ? type - 5 : type;
    sh->pic_parameter_set_id = clips3(b.uei(), 0, SM_MAX_PPS - 1);
    sh->pps = &pps[sh->pic_parameter_set_id];
    if (!sh->pps->b_used) return 1;
    sh->sps = &sps[sh->pps->seq_parameter_set_id];
    if (!sh->sps->b_used) return 1;
    const seq_parameter_set_rbsp_t& s = *sh->sps;
    const pic_parameter_set_rbsp_t& p = *sh->pps;
    int st = sh->slice_type;
    bool is_b = st == kSliceB, is_p = st == kSliceP || st == kSliceSP;
    bool intra = st == kSliceI || st == kSliceSI;

    if (s.separate_colour_plane_flag) sh->colour_plane_id = int(b.u(2));
    // The field width comes from the SPS: a stored 4 means 8 bits.
    sh->frame_num = int(b.u(field_len(s.log2_max_frame_num_minus4)));
    if (s.frame_mbs_only_flag) {
        sh->structure = sh->field_pic_flag = sh->bottom_field_flag = 0;
    } else {
        sh->field_pic_flag = b.flag();
        if (sh->field_pic_flag) {
            sh->bottom_field_flag = b.flag();
            sh->structure = sh->bottom_field_flag ? 2 : 1;
        } else {
            sh->structure = 0;
            sh->bottom_field_flag = 0;
        }
    }
    if (sh->idr_flag) sh->idr_pic_id = b.uei();
    // The bottom field's own order count is coded only for frames; a field picture has just one
    // field to describe.
    bool bottom_delta = p.bottom_field_pic_order_in_frame_present_flag == 1 && !sh->field_pic_flag;
    if (s.pic_order_cnt_type == 0) {
        sh->pic_order_cnt_lsb = int(b.u(field_len(s.log2_max_pic_order_cnt_lsb_minus4)));
        sh->delta_pic_order_cnt_bottom = bottom_delta ? b.se() : 0;
    }
    if (s.pic_order_cnt_type == 1) {
        if (s.delta_pic_order_always_zero_flag) {
            sh->delta_pic_order_cnt[0] = sh->delta_pic_order_cnt[1] = 0;
        } else {
            sh->delta_pic_order_cnt[0] = b.se();
            sh->delta_pic_order_cnt[1] = bottom_delta ? b.se() : 0;
        }
    }
    if (p.redundant_pic_cnt_present_flag) sh->redundant_pic_cnt = b.uei();
    if (is_b) sh->direct_spatial_mv_pred_flag = b.flag();

    // PPS defaults, which hold unless the slice's override flag below replaces them.
    sh->num_ref_idx_active[0] = plus_one(unsigned(p.num_ref_idx_l0_default_active_minus1));
    sh->num_ref_idx_active[1] = plus_one(unsigned(p.num_ref_idx_l1_default_active_minus1));
    if (is_p || is_b) {
        if (b.flag()) {
            sh->num_ref_idx_active[0] = plus_one(b.ue());
            if (is_b) sh->num_ref_idx_active[1] = plus_one(b.ue());
        }
    }
    if (!is_b) sh->num_ref_idx_active[1] = 0;
    // Field slices may use up to 32 references.
    sh->num_ref_idx_active[0] = clips3(sh->num_ref_idx_active[0], 0, SM_MAX_REF);
    sh->num_ref_idx_active[1] = clips3(sh->num_ref_idx_active[1], 0, SM_MAX_REF);

    if (!intra) {
        ref_pic_list_reordering(b, sh, 0);
        if (is_b) ref_pic_list_reordering(b, sh, 1);
    }
    // The sum is unsigned because the stored difference may already be saturated at the int
    // maximum; to_int then brings it back into range.
    if (sh->redundant_pic_cnt && !intra)
        sh->redundant_slice_ref_idx = to_int(unsigned(sh->abs_diff_pic_num_minus1[0][0]) + 1u);

    // Only explicit weighting carries a table. For B slices that is weighted_bipred_idc 1; 2
    // derives its weights implicitly, and nothing is coded.
    if ((p.weighted_pred_flag && is_p) || (p.weighted_bipred_idc == 1 && is_b)) {
        sh->luma_log2_weight_denom = b.uei();
        if (s.chroma_format_idc != 0) sh->chroma_log2_weight_denom = b.uei();
        pred_weight_list(b, sh, 0, s.chroma_format_idc != 0);
        if (is_b && p.weighted_bipred_idc == 1) pred_weight_list(b, sh, 1, s.chroma_format_idc != 0);
    }
    // Marking syntax exists only in reference pictures. Reading it for others would misplace
    // slice_qp_delta.
    if (sh->nal_reference_idc) dec_ref_pic_marking(b, sh);
    if (p.entropy_coding_mode_flag && !intra) sh->model_number = b.uei();
    sh->slice_qp_delta = b.se();
    return b.over() ? 1 : 0;
}

int get_type(const slice_header_t* sh) {
    switch (sh->slice_type) {
    case kSliceI: case kSliceSI: return 1;
    case kSliceP: case kSliceSP: return 2;
    default: return 3;
    }
}

// Needs sh->pps from ProcessSH, and reads the table slot as it is now. The scale doubles with
// every 6 QP steps: QP 30 gives 2^3 * 0.85 = 6.8. The sum is 64-bit because damaged streams can
// hold extreme deltas.
float get_qscale(const slice_header_t* sh) {
    long long qp = 26LL + sh->pps->pic_init_qp_minus26 + sh->slice_qp_delta;
    float exponent = (float(qp) - 12.0f) / 6.0f;
    return std::pow(2.0f, exponent) * 0.85f;
}

int get_field(const slice_header_t* sh) { return sh->field_pic_flag; }
int get_bottom(const slice_header_t* sh) { return sh->bottom_field_flag; }
