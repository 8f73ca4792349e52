// The H.264 syntax the statistical multiplex reads from a captured picture:
// sequence and picture parameter sets as far as the slice header needs
// them, and the slice header up to slice_qp_delta.
#pragma once

#include <cstdint>

struct seq_parameter_set_rbsp_t {
    int profile_idc;
    int constrained_set0_flag;
    int constrained_set1_flag;
    int constrained_set2_flag;
    int constrained_set3_flag;
    int level_idc;
    int seq_parameter_set_id;
    int chroma_format_idc;
    int seq_scaling_matrix_present_flag;
    int seq_scaling_list_present_flag[12];
    int ScalingList4x4[6][16];
    int ScalingList8x8[6][64];
    int UseDefaultScalingMatrix4x4Flag[6];
    int UseDefaultScalingMatrix8x8Flag[6];
    int bit_depth_luma_minus8;
    int bit_depth_chroma_minus8;
    int log2_max_frame_num_minus4;
    int pic_order_cnt_type;
    int log2_max_pic_order_cnt_lsb_minus4;
    int delta_pic_order_always_zero_flag;
    int offset_for_non_ref_pic;
    int offset_for_top_to_bottom_field;
    int num_ref_frames_in_pic_order_cnt_cycle;
    int offset_for_ref_frame[256];
    int num_ref_frames;
    int gaps_in_frame_num_value_allowed_flag;
    int pic_width_in_mbs_minus1;
    int pic_height_in_map_units_minus1;
    int frame_mbs_only_flag;
    int mb_adaptive_frame_field_flag;
    int direct_8x8_inference_flag;
    int frame_cropping_flag;
    int frame_crop_left_offset;
    int frame_crop_right_offset;
    int frame_crop_top_offset;
    int frame_crop_bottom_offset;
    int vui_parameters_present_flag;
    int separate_colour_plane_flag;
    int b_used;  // 1 once a set with this id was parsed without overrun
};

struct pic_parameter_set_rbsp_t {
    int pic_parameter_set_id;
    int seq_parameter_set_id;
    int entropy_coding_mode_flag;
    int transform_8x8_mode_flag;
    int pic_scaling_matrix_present_flag;
    int pic_scaling_list_present_flag[12];
    int ScalingList4x4[6][16];
    int ScalingList8x8[6][64];
    int UseDefaultScalingMatrix4x4Flag[6];
    int UseDefaultScalingMatrix8x8Flag[6];
    int bottom_field_pic_order_in_frame_present_flag;
    int num_slice_groups_minus1;
    int slice_group_map_type;
    int run_length_minus1[8];
    int top_left[8];
    int bottom_right[8];
    int slice_group_change_direction_flag;
    int slice_group_change_rate_minus1;
    int pic_size_in_map_units_minus1;
    int slice_group_id;  // the last id read
    int num_ref_idx_l0_default_active_minus1;
    int num_ref_idx_l1_default_active_minus1;
    int weighted_pred_flag;
    int weighted_bipred_idc;
    int pic_init_qp_minus26;
    int pic_init_qs_minus26;
    int chroma_qp_index_offset;
    int cb_qp_index_offset;
    int cr_qp_index_offset;
    int second_chroma_qp_index_offset;
    int deblocking_filter_control_present_flag;
    int constrained_intra_pred_flag;
    int redundant_pic_cnt_present_flag;
    int b_used;
};

constexpr int SM_MAX_SPS = 5;
constexpr int SM_MAX_PPS = 5;
constexpr int SM_MAX_REF = 32;

struct slice_header_t {
    int start_mb_nr;
    int slice_type;
    int pic_parameter_set_id;
    int idr_flag;
    int nal_reference_idc;
    int idr_pic_id;
    int colour_plane_id;
    int frame_num;
    int structure;  // 0 frame, 1 top field, 2 bottom field
    int field_pic_flag;
    int bottom_field_flag;
    int pic_order_cnt_lsb;
    int delta_pic_order_cnt_bottom;
    int delta_pic_order_cnt[2];
    int redundant_pic_cnt;
    int direct_spatial_mv_pred_flag;
    int num_ref_idx_active[2];
    int ref_pic_list_reordering_flag[2];
    int modification_of_pic_nums_idc[2][SM_MAX_REF];
    int abs_diff_pic_num_minus1[2][SM_MAX_REF];
    int long_term_pic_idx[2][SM_MAX_REF];
    int redundant_slice_ref_idx;
    int luma_log2_weight_denom;
    int chroma_log2_weight_denom;
    int wp_weight[2][SM_MAX_REF][3];
    int wp_offset[2][SM_MAX_REF][3];
    int no_output_of_prior_pics_flag;
    int long_term_reference_flag;
    int adaptive_ref_pic_buffering_flag;
    int model_number;  // cabac_init_idc
    int slice_qp_delta;
    seq_parameter_set_rbsp_t* sps;
    pic_parameter_set_rbsp_t* pps;
};

extern const std::uint8_t ZZ_SCAN[16];
extern const std::uint8_t ZZ_SCAN8[64];

// Bit readers over a payload of len bytes; *bitpos advances. A read that
// starts beyond the payload returns 0 and does not move; a read running
// off the end leaves *bitpos beyond it, which the parsers report.
unsigned GetBits(int n, int len, const std::uint8_t* buf, int* bitpos);
int GetVLCSymbol(int len, const std::uint8_t* buf, int* bitpos, unsigned* info);
unsigned linfo_ue(int length, unsigned info);
int linfo_se(int length, unsigned info);
unsigned read_u_v(int n, int len, const std::uint8_t* buf, int* bitpos);
unsigned read_ue_v(int len, const std::uint8_t* buf, int* bitpos);
int read_se_v(int len, const std::uint8_t* buf, int* bitpos);
int clips3(int value, int min, int max);
void Scaling_List(int* list, int size, int* use_default, int len, const std::uint8_t* buf,
                  int* bitpos);

// 0, or 1 when the set runs past its payload.
int ProcessSPS(const std::uint8_t* buf, int len, seq_parameter_set_rbsp_t sps[SM_MAX_SPS]);
int ProcessPPS(const std::uint8_t* buf, int len, pic_parameter_set_rbsp_t pps[SM_MAX_PPS]);
// 0, or 1 when its parameter sets were never parsed or the header overruns.
int ProcessSH(const std::uint8_t* buf, int len, seq_parameter_set_rbsp_t sps[SM_MAX_SPS],
              pic_parameter_set_rbsp_t pps[SM_MAX_PPS], slice_header_t* sh);

int get_type(const slice_header_t* sh);  // 1 I, 2 P, 3 B
float get_qscale(const slice_header_t* sh);
int get_field(const slice_header_t* sh);
int get_bottom(const slice_header_t* sh);
