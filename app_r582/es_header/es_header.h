// Input video headers: a bit reader with Exp-Golomb codes and
// emulation-prevention removal, the H.264 sequence and picture parameter
// sets with what the input routing derives from them, and the MPEG-2
// sequence header and extension records.
#pragma once

#include <cstdint>

// Whoever fills this by hand must keep total_bit within buf_size * 8, because the bit reads check
// only total_bit. de_emulation_prevention takes buf, buf_size and bit_pos from its input and works
// out total_bit anew.
struct get_bit_context {
    const std::uint8_t* buf;
    std::int32_t buf_size;
    std::int32_t bit_pos;      // bits already read from the start of buf
    std::int32_t total_bit;    // readable bits
    std::int32_t cur_bit_pos;  // bit_pos & 7, 0 = most significant
};

// Flags hold 0 or 1, or -1 when the data ended before them. Values behind a clear present flag
// stay 0, so check the flag before using them.
struct vui_parameters_t {
    std::int32_t aspect_ratio_info_present_flag;
    std::int32_t aspect_ratio_idc;
    std::int32_t sar_width;
    std::int32_t sar_height;
    std::int32_t overscan_info_present_flag;
    std::int32_t overscan_appropriate_flag;
    std::int32_t video_signal_type_present_flag;
    std::int32_t video_format;
    std::int32_t video_full_range_flag;
    std::int32_t colour_description_present_flag;
    std::int32_t colour_primaries;
    std::int32_t transfer_characteristics;
    std::int32_t matrix_coefficients;
    std::int32_t chroma_loc_info_present_flag;
    std::int32_t chroma_sample_loc_type_top_field;
    std::int32_t chroma_sample_loc_type_bottom_field;
    std::int32_t timing_info_present_flag;
    // Unsigned, as the stream codes this and time_scale with a full 32 bits. 0 means no usable
    // timing.
    std::uint32_t num_units_in_tick;
    std::uint32_t time_scale;
    std::int32_t fixed_frame_rate_flag;
    std::int32_t nal_hrd_parameters_present_flag;
    // shared by the NAL and VCL HRD parameters; the later one read wins
    std::int32_t cpb_cnt_minus1;
    std::int32_t bit_rate_scale;
    std::int32_t cpb_size_scale;
    // Entries 0 to cpb_cnt_minus1 are valid. When both HRD sets are present and the second is
    // shorter, entries behind its count still hold values from the first.
    std::int32_t bit_rate_value_minus1[16];
    std::int32_t cpb_size_value_minus1[16];
    std::int32_t cbr_flag[16];
    std::int32_t initial_cpb_removal_delay_length_minus1;
    std::int32_t cpb_removal_delay_length_minus1;
    std::int32_t dpb_output_delay_length_minus1;
    std::int32_t time_offset_length;
    std::int32_t vcl_hrd_parameters_present_flag;
    std::int32_t low_delay_hrd_flag;
    std::int32_t pic_struct_present_flag;
    std::int32_t bitstream_restriction_flag;
    std::int32_t motion_vectors_over_pic_boundaries_flag;
    std::int32_t max_bytes_per_pic_denom;
    std::int32_t max_bits_per_mb_denom;
    std::int32_t log2_max_mv_length_horizontal;
    std::int32_t log2_max_mv_length_vertical;
    std::int32_t num_reorder_frames;
    std::int32_t max_dec_frame_buffering;
};

// Unsigned codes are stored as signed numbers, so -1 in such a field is the saturated 0xFFFFFFFF,
// while in a flag it means ended data. The size functions cast back to unsigned before they
// calculate.
struct SPS {
    std::int32_t profile_idc;
    std::int32_t constraint_set0_flag;
    std::int32_t constraint_set1_flag;
    std::int32_t constraint_set2_flag;
    std::int32_t constraint_set3_flag;
    std::int32_t reserved_zero_4bits;
    std::int32_t level_idc;
    std::int32_t seq_parameter_set_id;
    // Set to 1 by the parser when the profile does not code it, so 0 comes from the stream and
    // means monochrome.
    std::int32_t chroma_format_idc;
    std::int32_t separate_colour_plane_flag;
    std::int32_t bit_depth_luma_minus8;
    std::int32_t bit_depth_chroma_minus8;
    std::int32_t qpprime_y_zero_transform_bypass_flag;
    std::int32_t seq_scaling_matrix_present_flag;
    std::int32_t seq_scaling_list_present_flag[12];
    std::int32_t UseDefaultScalingMatrix4x4Flag[6];
    std::int32_t UseDefaultScalingMatrix8x8Flag[6];
    // Values stand in the order they were coded, not by row and column. A list whose present flag
    // is 0 stays all zero. Coded list i from 6 on is stored in ScalingList8x8[i - 6].
    std::int32_t ScalingList4x4[6][16];
    std::int32_t ScalingList8x8[6][64];
    std::int32_t log2_max_frame_num_minus4;
    std::int32_t pic_order_cnt_type;
    std::int32_t log2_max_pic_order_cnt_lsb_minus4;
    std::int32_t delta_pic_order_always_zero_flag;
    std::int32_t offset_for_non_ref_pic;
    std::int32_t offset_for_top_to_bottom_field;
    std::int32_t num_ref_frames_in_pic_order_cnt_cycle;
    // Sets the limit for the cycle count: the parser returns -2 for more than 16 before it writes
    // any entry.
    std::int32_t offset_for_ref_frame_array[16];
    std::int32_t num_ref_frames;
    std::int32_t gaps_in_frame_num_value_allowed_flag;
    std::int32_t pic_width_in_mbs_minus1;
    std::int32_t pic_height_in_map_units_minus1;
    std::int32_t frame_mbs_only_flag;
    std::int32_t mb_adaptive_frame_field_flag;
    std::int32_t direct_8x8_inference_flag;
    std::int32_t frame_cropping_flag;
    std::int32_t frame_crop_left_offset;
    std::int32_t frame_crop_right_offset;
    std::int32_t frame_crop_top_offset;
    std::int32_t frame_crop_bottom_offset;
    std::int32_t vui_parameters_present_flag;
    vui_parameters_t vui_parameters;
};

// Holds one parsed picture parameter set. The counts keep their coded values even when the arrays
// are too short for them, so a loop over run_length_minus1, top_left, bottom_right or
// slice_group_id must also stop at 32.
struct PPS {
    std::int32_t pic_parameter_set_id;
    std::int32_t seq_parameter_set_id;
    std::int32_t entropy_coding_mode_flag;
    std::int32_t pic_order_present_flag;
    std::int32_t num_slice_groups_minus1;
    std::int32_t slice_group_map_type;
    std::int32_t run_length_minus1[32];
    std::int32_t top_left[32];
    std::int32_t bottom_right[32];
    std::int32_t slice_group_change_direction_flag;
    std::int32_t slice_group_change_rate_minus1;
    std::int32_t pic_size_in_map_units_minus1;
    std::int32_t slice_group_id[32];
    std::int32_t num_ref_idx_10_active_minus1;
    std::int32_t num_ref_idx_11_active_minus1;
    std::int32_t weighted_pred_flag;
    std::int32_t weighted_bipred_idc;
    std::int32_t pic_init_qp_minus26;
    std::int32_t pic_init_qs_minus26;
    std::int32_t chroma_qp_index_offset;
    std::int32_t deblocking_filter_control_present_flag;
    std::int32_t constrained_intra_pred_flag;
    std::int32_t redundant_pic_cnt_present_flag;
    std::int32_t transform_8x8_mode_flag;
    std::int32_t pic_scaling_matrix_present_flag;
    std::int32_t pic_scaling_list_present_flag[32];
    std::int32_t second_chroma_qp_index_offset;
    std::int32_t UseDefaultScalingMatrix4x4Flag[6];
    std::int32_t UseDefaultScalingMatrix8x8Flag[6];
    std::int32_t ScalingList4x4[6][16];
    // Two lists are enough, as the parser reads at most 8 in all and the first six are 4x4.
    std::int32_t ScalingList8x8[2][64];
};

// MPEG-2 sequence header (12 bytes from its start code) and sequence
// extension (8 bytes): the captured bytes, read by shifts.
struct sequence_header {
    std::uint8_t bytes[12];
    // Puts the bytes together most significant first, whatever the byte order of the host. A
    // sequence header start code 00 00 01 B3 reads as 0x000001B3.
    std::uint32_t sequence_header_code() const {
        return std::uint32_t(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    }
    // Both sizes are 12 bits and share byte 5, width in its upper half and height in its lower.
    // Bytes 2D 02 40 give 0x2D0 = 720 and 0x240 = 576.
    int horizontal_size_value() const { return bytes[4] << 4 | bytes[5] >> 4; }
    int vertical_size_value() const { return (bytes[5] & 0x0F) << 8 | bytes[6]; }
    // Byte 7 holds two 4-bit codes: 0x23 is aspect ratio 2 and frame rate code 3.
    int aspect_ratio_information() const { return bytes[7] >> 4; }
    int frame_rate_code() const { return bytes[7] & 0x0F; }
    int bit_rate_value() const {
        return int(std::uint32_t(bytes[8]) << 22 | bytes[9] << 14 | bytes[10] << 6 | bytes[11] >> 2);
    }
};
// Bytes 0 to 3 are the start code, so the fields begin at byte 4. Several of them cross a byte
// boundary and are joined from two parts.
struct sequence_extension {
    std::uint8_t bytes[8];
    // Returns the 4-bit identifier behind the start code, not the start code itself; MPEG-2 uses 1
    // for a sequence extension.
    int extension_start_code() const { return bytes[4] >> 4; }
    // Bytes 14 8A give 0x48 here, and the same 8A gives progressive_sequence 1 and chroma_format
    // 1.
    int profile_and_level_indication() const { return (bytes[4] & 0x0F) << 4 | bytes[5] >> 4; }
    int progressive_sequence() const { return bytes[5] >> 3 & 1; }
    int chroma_format() const { return bytes[5] >> 1 & 3; }
    // The two size extensions are the bits above the 12-bit sizes in the sequence header, so the
    // full width is this value << 12 | horizontal_size_value.
    int horizontal_size_extension() const { return (bytes[5] & 1) << 1 | bytes[6] >> 7; }
    int vertical_size_extension() const { return bytes[6] >> 5 & 3; }
    // Twelve bits: the low five of byte 6, then the upper seven of byte 7.
    int bit_rate_extension() const { return (bytes[6] & 0x1F) << 7 | bytes[7] >> 1; }
};

void memcpy_sps_data(void* dst, const void* src, int len);

// Bit reader. get_bits returns up to 32 bits (0 when none are left, -1 for
// a missing reader); get_1bit returns -1 once the data has ended.
std::int32_t get_bits(get_bit_context* bc, int n);
std::int32_t get_1bit(get_bit_context* bc);
std::uint32_t parse_codenum(get_bit_context* bc);  // ue(v)
std::uint32_t parse_ue(get_bit_context* bc);
std::int32_t parse_se(get_bit_context* bc);  // se(v)
// Only looks ahead; the position stays where it is.
bool more_rbsp_data(const get_bit_context* bc);
// The list must have room for size entries; all of them are written, even when the data ends
// early.
void scaling_list(std::int32_t* list, int size, get_bit_context* bc);
// A reader over a copy of the bytes without emulation-prevention bytes;
// released with get_bit_context_free. Null when memory is short.
get_bit_context* de_emulation_prevention(const get_bit_context* bc);
// Accepts null. Give it only readers made by de_emulation_prevention.
void get_bit_context_free(get_bit_context* bc);

// 0 parsed; -1 missing argument or no memory; -2 a count above the record.
int h264dec_seq_parameter_set(get_bit_context* bc, SPS* sps);
int h264dec_picture_parameter_set(get_bit_context* bc, PPS* pps);

// Width and height are in luma samples after cropping. These four functions expect a parsed record
// and do not check for null.
int h264_get_width(const SPS* sps);
int h264_get_height(const SPS* sps);
int h264_get_format(const SPS* sps);     // 1 progressive
// Falls back to 3 when timing is missing or the rate is outside 6 to 60.
int h264_get_framerate(const SPS* sps);  // frame-rate code
