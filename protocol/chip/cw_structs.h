// The chip firmware's structures as the host interface carries them: the
// one definition of tags, part sizes and field offsets that the host
// library, the channel control and the simulated firmware all use.
//
// A structure travels as 32-bit words; with the device's swap on, chip
// memory holds each word big-endian, so byte k of a structure is byte
// k % 4 (most significant first) of word k / 4. Host copies are word images
// (cw_struct), read and written by field offset, never cast.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

// Tag word: three characters in bits 31-8, 0 in bits 7-0.
constexpr std::uint32_t cw_tag(const char (&s)[4]) {
    // The cast to uint8_t comes before the widening so that a character with its top bit set
    // cannot sign-extend into the other bytes. The tag 264 becomes 0x32 << 24 | 0x36 << 16 | 0x34
    // << 8 = 0x32363400. The array type fits three characters and the terminator, so a longer or
    // shorter literal does not compile.
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
           std::uint32_t(std::uint8_t(s[2])) << 8;
}

// Word image of a configuration part of C bytes followed by a status part of S bytes.
template <std::size_t C, std::size_t S>
struct cw_struct {
    // Both parts have to be whole words, since a remainder in C would start the status part in the
    // middle of a word.
    static_assert(C % 4 == 0 && S % 4 == 0);
    static constexpr std::size_t config_size = C;
    static constexpr std::size_t status_size = S;
    static constexpr std::size_t size = C + S;
    std::array<std::uint32_t, (C + S) / 4> w{};

    // Offsets are bytes, divided down to a word, so cfg(18) reads the same word as cfg(16). The
    // caller keeps off below size. With C = 16, cfg(16) is the first status word, so offsets
    // counted from the start of the whole structure work here too.
    std::uint32_t cfg(std::size_t off) const { return w[off / 4]; }
    void set_cfg(std::size_t off, std::uint32_t v) { w[off / 4] = v; }
    // Offsets count from the start of the status part. In cw_system_st, with C = 36,
    // sts(cw_sys::s_u32ErrorCode) reads w[(36 + 12) / 4] = w[12]; in the status-only type C is 0
    // and the same call reads w[3].
    std::uint32_t sts(std::size_t off) const { return w[(C + off) / 4]; }
    void set_sts(std::size_t off, std::uint32_t v) { w[(C + off) / 4] = v; }
    // Byte k of the structure as it lies in chip memory.
    std::uint8_t byte(std::size_t k) const { return std::uint8_t(w[k / 4] >> (24 - 8 * (k % 4))); }
    // Byte 5 lies in w[1] with a shift of 24 - 8 * 1 = 16, so bits 23-16 are replaced and the
    // other three bytes stay. Shifts act on the word's value, so the result does not depend on the
    // host's byte order.
    void set_byte(std::size_t k, std::uint8_t v) {
        unsigned sh = unsigned(24 - 8 * (k % 4));
        w[k / 4] = (w[k / 4] & ~(0xFFu << sh)) | std::uint32_t(v) << sh;
    }
    // Points into this object, at size / 4 words in structure order, and is valid only while the
    // object lives.
    std::uint32_t* words() { return w.data(); }
    const std::uint32_t* words() const { return w.data(); }
};

// Configuration part, status part and whole structure of one tag.
#define CW_STRUCTURE(base, status_name, C, S)          \
    struct base##_config_st : cw_struct<C, 0> {};     \
    struct status_name : cw_struct<0, S> {};          \
    struct base##_st : cw_struct<C, S> {};            \
    static_assert(sizeof(base##_st) == (C) + (S))

// Each line makes three unrelated types, here a 64-byte configuration part, a 4-byte status part
// and the 68-byte whole. A part held alone has to be copied into the whole structure; it is not a
// view of it.
CW_STRUCTURE(cw_h264_video_encoder, cw_h264_video_encoder_status_st, 64, 4);
CW_STRUCTURE(cw_audio_ac3pro_encoder, cw_audio_ac3pro_encoder_status_st, 148, 4);
CW_STRUCTURE(cw_audio_aac_encoder, cw_audio_aac_encoder_status_st, 32, 4);
CW_STRUCTURE(cw_audio_ac3_encoder, cw_audio_ac3_encoder_status_st, 40, 4);
CW_STRUCTURE(cw_audio_capture, cw_audio_capture_status_st, 140, 32);
CW_STRUCTURE(cw_audio_decode, cw_audio_decode_status_st, 112, 68);
CW_STRUCTURE(cw_audio_aes3_encoder, cw_audio_aes3_encoder_status_st, 24, 4);
CW_STRUCTURE(cw_audio_encoder, cw_audio_encoder_status_st, 96, 32);
CW_STRUCTURE(cw_alarm, cw_alarm_status_st, 20, 1036);
CW_STRUCTURE(cw_audio_post_process, cw_audio_post_process_status_st, 64, 12);
CW_STRUCTURE(cw_cadence_database, cw_cadence_database_status_st, 36, 4);
// There is no status part and so no status type, which is why its catalogue row takes the sizes
// from the class constants instead of sizeof.
struct cw_config_st : cw_struct<8448, 0> {};
CW_STRUCTURE(cw_channel, cw_channel_status_st, 20, 1044);
CW_STRUCTURE(cw_diag, cw_diag_status_st, 76, 28);
CW_STRUCTURE(cw_demux_stream_info, cw_demux_stream_info_status_st, 36, 16);
CW_STRUCTURE(cw_pci_dma, cw_cw_pci_dma_status_st, 992, 28);
CW_STRUCTURE(cw_dolby_metadata, cw_dolby_metadata_status_st, 172, 4);
CW_STRUCTURE(cw_demux, cw_demux_status_st, 40, 28);
CW_STRUCTURE(cw_dpi, cw_dpi_status_st, 56, 8296);
CW_STRUCTURE(cw_extract_cc, cw_extract_cc_status_st, 16, 1408);
CW_STRUCTURE(cw_engineering, cw_engineering_status_st, 32, 8);
CW_STRUCTURE(cw_error, cw_error_status_st, 16, 1032);
CW_STRUCTURE(cw_ext_ts, cw_ext_ts_status_st, 1628, 8);
CW_STRUCTURE(cw_fpga_update, cw_fpga_update_status_st, 4132, 8);
CW_STRUCTURE(cw_global_rate_control, cw_global_rate_control_status_st, 2328, 39176);
CW_STRUCTURE(cw_global_time, cw_global_time_status_st, 32, 4);
CW_STRUCTURE(cw_hardware_0, cw_hardware_0_status_st, 40, 28);
CW_STRUCTURE(cw_i2c, cw_i2c_status_st, 20, 4);
CW_STRUCTURE(cw_input_channel, cw_input_channel_status_st, 372, 1048);
CW_STRUCTURE(cw_logo, cw_logo_status_st, 112, 20);
CW_STRUCTURE(cw_audio_alloc, cw_audio_alloc_status_st, 980, 964);
CW_STRUCTURE(cw_multichip, cw_multichip_status_st, 92, 4);
CW_STRUCTURE(cw_mpeg2_video_encoder, cw_mpeg2_video_encoder_status_st, 52, 4);
CW_STRUCTURE(cw_audio_mpg_encoder, cw_audio_mpg_encoder_status_st, 36, 4);
CW_STRUCTURE(cw_mctf, cw_mctf_status_st, 44, 16);
CW_STRUCTURE(cw_output_channel, cw_output_channel_status_st, 496, 1644);
CW_STRUCTURE(cw_output_mux, cw_output_mux_status_st, 32, 4);
CW_STRUCTURE(cw_audio_lpcm_encoder, cw_audio_lpcm_encoder_status_st, 28, 4);
CW_STRUCTURE(cw_pes_in, cw_pes_in_status_st, 20, 12);
CW_STRUCTURE(cw_pes_pth, cw_pes_pth_status_st, 208, 32);
CW_STRUCTURE(cw_demux_psi, cw_demux_psi_status_st, 32, 52824);
CW_STRUCTURE(cw_quant_table, cw_quant_table_status_st, 784, 4);
CW_STRUCTURE(cw_region_of_interest, cw_region_of_interest_status_st, 88, 4);
CW_STRUCTURE(cw_rescaler, cw_rescaler_status_st, 76, 32);
CW_STRUCTURE(cw_ext_sei, cw_ext_seistatus_st, 1140, 8);
CW_STRUCTURE(cw_stat_mux, cw_stat_mux_status_st, 36, 2448);
CW_STRUCTURE(cw_system, cw_system_status_st, 36, 36);
CW_STRUCTURE(cw_transport_stream_desc, cw_transport_stream_desc_status_st, 148, 4);
CW_STRUCTURE(cw_transport_mux, cw_transport_mux_status_st, 56, 16);
CW_STRUCTURE(cw_transport_pid_info, cw_transport_pid_info_status_st, 16, 24);
CW_STRUCTURE(cw_transport_program, cw_transport_program_status_st, 176, 4);
CW_STRUCTURE(cw_ext_vanc, cw_ext_vanc_status_st, 5352, 8);
CW_STRUCTURE(cw_video_capture, cw_video_capture_status_st, 120, 104);
CW_STRUCTURE(cw_video_decode, cw_video_decode_status_st, 56, 88);
CW_STRUCTURE(cw_video_encoder, cw_video_encoder_status_st, 268, 152);
CW_STRUCTURE(cw_video_out_info, cw_video_out_info_status_st, 24, 20);
CW_STRUCTURE(cw_video_out_scaling, cw_video_out_scaling_status_st, 76, 2652);
CW_STRUCTURE(cw_video_out, cw_video_out_status_st, 96, 24);
CW_STRUCTURE(cw_vpp, cw_vpp_status_st, 116, 8);
CW_STRUCTURE(cw_vsc, cw_vsc_status_st, 100, 8);
CW_STRUCTURE(cw_fpga, cw_fpga_status_st, 64, 20);
struct cw_directory_st : cw_struct<61556, 0> {};
static_assert(sizeof(cw_directory_st) == 61556);
static_assert(sizeof(cw_config_st) == 8448);
// The check inside CW_STRUCTURE compares with the two numbers it was given, so a mistyped part
// size passes there. These totals are written out separately: 36 + 36 = 72, 16 + 1032 = 1048, 20 +
// 1036 = 1056. They still hold when bytes move from one part to the other.
static_assert(sizeof(cw_system_st) == 72 && sizeof(cw_error_st) == 1048 && sizeof(cw_alarm_st) == 1056);
static_assert(sizeof(cw_channel_st) == 1064 && sizeof(cw_input_channel_st) == 1420 &&
              sizeof(cw_output_channel_st) == 2140);
static_assert(sizeof(cw_pci_dma_st) == 1020 && sizeof(cw_multichip_st) == 96 &&
              sizeof(cw_engineering_st) == 40 && sizeof(cw_diag_st) == 104 &&
              sizeof(cw_fpga_update_st) == 4140 && sizeof(cw_fpga_st) == 84);

// Host sizes per tag and the older firmware's total size words: when
// instance 0's size word equals legacy_word, the chip's parts are
// legacy_config / legacy_status bytes.
struct cw_tag_info {
    std::uint32_t id;
    std::uint32_t config_size;
    std::uint32_t status_size;
    // Stored because it does not follow from the two older part sizes: for 264 it is their sum, 44
    // + 4 = 48, but for ADC it is 32 with parts of 32 and 32.
    std::uint32_t legacy_word;
    // No older part listed below is larger than the host's, so the host image has room for it. The
    // parts need separate copies, though: the VEN status starts at byte 268 of the host image,
    // while the older configuration part has only 188 bytes.
    std::uint32_t legacy_config;
    // Host fields past this length are not covered by the older part. By the cw_sys offsets, the 8
    // bytes for SYS end after s_u32AvailableMemory.
    std::uint32_t legacy_status;
};

// One row for each structure above except cw_fpga and cw_directory_st, in rising tag order; the
// first character sits in the top byte, so the id words rise too. Host sizes follow the types when
// these change, while the three older numbers are typed in. Zeros there mean that the row lists no
// older layout.
inline constexpr cw_tag_info cw_catalogue[] = {
    {cw_tag("264"), sizeof(cw_h264_video_encoder_config_st), sizeof(cw_h264_video_encoder_status_st), 48, 44, 4},
    {cw_tag("A3P"), sizeof(cw_audio_ac3pro_encoder_config_st), sizeof(cw_audio_ac3pro_encoder_status_st), 0, 0, 0},
    {cw_tag("AAC"), sizeof(cw_audio_aac_encoder_config_st), sizeof(cw_audio_aac_encoder_status_st), 0, 0, 0},
    {cw_tag("AC3"), sizeof(cw_audio_ac3_encoder_config_st), sizeof(cw_audio_ac3_encoder_status_st), 0, 0, 0},
    {cw_tag("ACP"), sizeof(cw_audio_capture_config_st), sizeof(cw_audio_capture_status_st), 32, 24, 8},
    {cw_tag("ADC"), sizeof(cw_audio_decode_config_st), sizeof(cw_audio_decode_status_st), 32, 32, 32},
    {cw_tag("AE3"), sizeof(cw_audio_aes3_encoder_config_st), sizeof(cw_audio_aes3_encoder_status_st), 0, 0, 0},
    {cw_tag("AEN"), sizeof(cw_audio_encoder_config_st), sizeof(cw_audio_encoder_status_st), 64, 52, 12},
    {cw_tag("ALM"), sizeof(cw_alarm_config_st), sizeof(cw_alarm_status_st), 0, 0, 0},
    {cw_tag("APP"), sizeof(cw_audio_post_process_config_st), sizeof(cw_audio_post_process_status_st), 0, 0, 0},
    {cw_tag("CDB"), sizeof(cw_cadence_database_config_st), sizeof(cw_cadence_database_status_st), 0, 0, 0},
    {cw_tag("CFG"), cw_config_st::config_size, cw_config_st::status_size, 0, 0, 0},
    {cw_tag("CNL"), sizeof(cw_channel_config_st), sizeof(cw_channel_status_st), 160, 20, 140},
    {cw_tag("DIG"), sizeof(cw_diag_config_st), sizeof(cw_diag_status_st), 0, 0, 0},
    {cw_tag("DIN"), sizeof(cw_demux_stream_info_config_st), sizeof(cw_demux_stream_info_status_st), 24, 24, 12},
    {cw_tag("DMA"), sizeof(cw_pci_dma_config_st), sizeof(cw_cw_pci_dma_status_st), 220, 192, 28},
    {cw_tag("DMD"), sizeof(cw_dolby_metadata_config_st), sizeof(cw_dolby_metadata_status_st), 0, 0, 0},
    {cw_tag("DMX"), sizeof(cw_demux_config_st), sizeof(cw_demux_status_st), 28, 28, 4},
    {cw_tag("DPI"), sizeof(cw_dpi_config_st), sizeof(cw_dpi_status_st), 0, 0, 0},
    {cw_tag("ECC"), sizeof(cw_extract_cc_config_st), sizeof(cw_extract_cc_status_st), 0, 0, 0},
    {cw_tag("ENG"), sizeof(cw_engineering_config_st), sizeof(cw_engineering_status_st), 0, 0, 0},
    {cw_tag("ERR"), sizeof(cw_error_config_st), sizeof(cw_error_status_st), 1048, 16, 1032},
    {cw_tag("ETS"), sizeof(cw_ext_ts_config_st), sizeof(cw_ext_ts_status_st), 0, 0, 0},
    {cw_tag("FUD"), sizeof(cw_fpga_update_config_st), sizeof(cw_fpga_update_status_st), 0, 0, 0},
    {cw_tag("GRC"), sizeof(cw_global_rate_control_config_st), sizeof(cw_global_rate_control_status_st), 0, 0, 0},
    {cw_tag("GTM"), sizeof(cw_global_time_config_st), sizeof(cw_global_time_status_st), 0, 0, 0},
    {cw_tag("HW0"), sizeof(cw_hardware_0_config_st), sizeof(cw_hardware_0_status_st), 0, 0, 0},
    {cw_tag("I2C"), sizeof(cw_i2c_config_st), sizeof(cw_i2c_status_st), 0, 0, 0},
    {cw_tag("ICH"), sizeof(cw_input_channel_config_st), sizeof(cw_input_channel_status_st), 0, 0, 0},
    {cw_tag("LOG"), sizeof(cw_logo_config_st), sizeof(cw_logo_status_st), 0, 0, 0},
    {cw_tag("MAL"), sizeof(cw_audio_alloc_config_st), sizeof(cw_audio_alloc_status_st), 0, 0, 0},
    {cw_tag("MCP"), sizeof(cw_multichip_config_st), sizeof(cw_multichip_status_st), 64, 60, 4},
    {cw_tag("MP2"), sizeof(cw_mpeg2_video_encoder_config_st), sizeof(cw_mpeg2_video_encoder_status_st), 36, 32, 4},
    {cw_tag("MPA"), sizeof(cw_audio_mpg_encoder_config_st), sizeof(cw_audio_mpg_encoder_status_st), 0, 0, 0},
    {cw_tag("MTF"), sizeof(cw_mctf_config_st), sizeof(cw_mctf_status_st), 0, 0, 0},
    {cw_tag("OCH"), sizeof(cw_output_channel_config_st), sizeof(cw_output_channel_status_st), 0, 0, 0},
    {cw_tag("OMX"), sizeof(cw_output_mux_config_st), sizeof(cw_output_mux_status_st), 0, 0, 0},
    {cw_tag("PCM"), sizeof(cw_audio_lpcm_encoder_config_st), sizeof(cw_audio_lpcm_encoder_status_st), 0, 0, 0},
    {cw_tag("PEI"), sizeof(cw_pes_in_config_st), sizeof(cw_pes_in_status_st), 0, 0, 0},
    {cw_tag("PEP"), sizeof(cw_pes_pth_config_st), sizeof(cw_pes_pth_status_st), 0, 0, 0},
    {cw_tag("PSI"), sizeof(cw_demux_psi_config_st), sizeof(cw_demux_psi_status_st), 28, 28, 49608},
    {cw_tag("QNT"), sizeof(cw_quant_table_config_st), sizeof(cw_quant_table_status_st), 532, 528, 4},
    {cw_tag("ROI"), sizeof(cw_region_of_interest_config_st), sizeof(cw_region_of_interest_status_st), 92, 88, 4},
    {cw_tag("SCL"), sizeof(cw_rescaler_config_st), sizeof(cw_rescaler_status_st), 60, 60, 28},
    {cw_tag("SEI"), sizeof(cw_ext_sei_config_st), sizeof(cw_ext_seistatus_st), 0, 0, 0},
    {cw_tag("SMX"), sizeof(cw_stat_mux_config_st), sizeof(cw_stat_mux_status_st), 0, 0, 0},
    {cw_tag("SYS"), sizeof(cw_system_config_st), sizeof(cw_system_status_st), 1048, 24, 8},
    {cw_tag("TDS"), sizeof(cw_transport_stream_desc_config_st), sizeof(cw_transport_stream_desc_status_st), 0, 0, 0},
    {cw_tag("TMX"), sizeof(cw_transport_mux_config_st), sizeof(cw_transport_mux_status_st), 32, 20, 12},
    {cw_tag("TPD"), sizeof(cw_transport_pid_info_config_st), sizeof(cw_transport_pid_info_status_st), 36, 16, 20},
    {cw_tag("TPG"), sizeof(cw_transport_program_config_st), sizeof(cw_transport_program_status_st), 32, 28, 4},
    {cw_tag("VAN"), sizeof(cw_ext_vanc_config_st), sizeof(cw_ext_vanc_status_st), 0, 0, 0},
    {cw_tag("VCP"), sizeof(cw_video_capture_config_st), sizeof(cw_video_capture_status_st), 44, 36, 8},
    {cw_tag("VDC"), sizeof(cw_video_decode_config_st), sizeof(cw_video_decode_status_st), 40, 40, 44},
    {cw_tag("VEN"), sizeof(cw_video_encoder_config_st), sizeof(cw_video_encoder_status_st), 212, 188, 24},
    {cw_tag("VOI"), sizeof(cw_video_out_info_config_st), sizeof(cw_video_out_info_status_st), 24, 24, 20},
    {cw_tag("VOS"), sizeof(cw_video_out_scaling_config_st), sizeof(cw_video_out_scaling_status_st), 2728, 76, 2652},
    {cw_tag("VOT"), sizeof(cw_video_out_config_st), sizeof(cw_video_out_status_st), 76, 76, 4},
    {cw_tag("VPP"), sizeof(cw_vpp_config_st), sizeof(cw_vpp_status_st), 0, 0, 0},
    {cw_tag("VSC"), sizeof(cw_vsc_config_st), sizeof(cw_vsc_status_st), 0, 0, 0},
};
// Catches a row added or dropped by accident, but not a tag entered twice.
static_assert(std::size(cw_catalogue) == 60);

// Tags the typed operations know beyond the catalogue (host sizes 4 and 4).
inline constexpr std::uint32_t CW_TAG_FPA = cw_tag("FPA");
inline constexpr std::uint32_t CW_TAG_PRT = cw_tag("PRT");
inline constexpr std::uint32_t CW_TAG_DIR = cw_tag("DIR");

// Common header of every configuration part.
namespace cw_hdr {
// Words 0 to 3, so a structure's own configuration fields start at 16. Some structures use the
// fourth word under another name: u32Attention in cw_cfg and u32BytesRead in cw_err and cw_alm are
// also at 12.
inline constexpr std::size_t u32ID = 0, u32Index = 4, u32Size = 8, u32Status = 12;
}

// Chip address of the directory pointer.
inline constexpr std::uint32_t CW_DIRECTORY_POINTER = 12;

namespace cw_dir {
// description has room for 64 bytes (8 to 71), buildDate and buildTime for 16 each. Characters are
// taken from a word image with byte(), because a plain memory copy on a little-endian host would
// reverse each group of four.
inline constexpr std::size_t u32ID = 0, u32ProductID = 4, description = 8, u32MajorVer = 72,
                             u32MinorVer = 76, u32BuildVersion = 80, buildDate = 84, buildTime = 100,
                             entries = 116;
// An entry is an ID, a count and one word per possible instance: 8 + 238 * 4 = 960. The word of
// instance 3 in entry 2 is at 116 + 2 * 960 + 8 + 3 * 4 = 2056.
inline constexpr std::size_t kEntrySize = 960, kEntries = 64, kMaxInstances = 238;
// Within an entry (cw_directory_member_st).
inline constexpr std::size_t e_u32ID = 0, e_u32Count = 4, e_array = 8;
}
// 116 + 64 * 960 = 61556. kMaxInstances is not part of this sum and has to be kept in step with
// kEntrySize by hand.
static_assert(cw_dir::entries + cw_dir::kEntries * cw_dir::kEntrySize == sizeof(cw_directory_st));

namespace cw_sys {
// Configuration part.
inline constexpr std::size_t c_u32Status = 12, c_u32SystemDelay = 16, c_u32InterruptEnable = 20,
                             c_u32SystemConfigA = 24, c_u32SystemConfigB = 28, c_u32Baseband = 32;
// Status part.
inline constexpr std::size_t s_u32Status = 0, s_u32AvailableMemory = 4, s_u32SystemDelay = 8,
                             s_u32ErrorCode = 12, s_u32LogoAssetBase = 16, s_u32LogoAssetSize = 20,
                             s_u32ConfigCount = 24, s_u32ErrorCount = 28, s_u32AlarmCount = 32;
// This and kStatusNoErrorAck are single bits that can be set together, as 0x40000001, so a test
// masks the bit instead of comparing the whole word.
inline constexpr std::uint32_t kStatusReady = 0x40000000;   // host interface ready
inline constexpr std::uint32_t kStatusNoErrorAck = 0x1;     // errors are not to be acknowledged
inline constexpr std::uint32_t kErrorsAcknowledged = 3;     // configuration u32Status value
}

// Command slot.
namespace cw_cfg {
inline constexpr std::size_t u32Attention = 12, u32Reserved = 16, u32Command = 256;
// The command area runs to the end of the slot: 256 + 8192 = 8448, the size of cw_config_st. No
// assertion ties the three numbers together, so a change to one needs the others checked.
inline constexpr std::size_t kCommandBytes = 8192;
// Separate bits of the attention word. kAttnRejected has the same value as cw_sys::kStatusReady
// with a contrary meaning, so the bit says nothing without the word it came from.
inline constexpr std::uint32_t kAttnRequest = 0x1, kAttnDone = 0x2, kAttnRejected = 0x40000000;
}
// Doorbell register (chip address) and its two values.
inline constexpr std::uint32_t CW_DOORBELL = 0xBE080204;
inline constexpr std::uint32_t CW_DOORBELL_SET = 3, CW_DOORBELL_QUICK_SET = 0x81;

namespace cw_err {
// These offsets count from the start of the whole structure: the ring fills 16 to 1039, and the
// pointers follow at 16 + 1024 = 1040 and at 1044. They fit cfg() on a cw_error_st. sts() would
// add the 16 configuration bytes again and take 1040 to 1056, past the structure's 1048 bytes.
inline constexpr std::size_t u32BytesRead = 12, error = 16, u32ReadPointer = 1040, u32WritePointer = 1044;
inline constexpr std::size_t kRingSize = 1024;
}

namespace cw_alm {
// Counted from the start of the structure as in cw_err, here after a 20-byte configuration part:
// the read pointer is at 20 + 1024 = 1044, and the total count at 1052 is the last word of 1056
// bytes.
inline constexpr std::size_t u32BytesRead = 12, u32AlarmServeCount = 16, alarm = 20, u32ReadPointer = 1044,
                             u32WritePointer = 1048, u32TotalAlarmCount = 1052;
// The ring has room for 32 normal records or 16 long ones. Both sizes divide 1024, but with the
// kinds mixed back to back a long record may start at 992 and reach 32 bytes past the ring's end.
inline constexpr std::size_t kRingSize = 1024, kRecordNormal = 32, kRecordSystemAssert = 64;
}

// Channels: CNL configuration, and the status part shared by CNL, ICH, OCH.
namespace cw_cnl {
inline constexpr std::size_t c_u32Command = 16;
// Relative to the status part, so sts() finds the field in each of the three types: s_u32State is
// word (20 + 4) / 4 = 6 in cw_channel_st, 94 in cw_input_channel_st and 125 in
// cw_output_channel_st.
inline constexpr std::size_t s_u32Status = 0, s_u32State = 4, s_u32NumComponents = 8, s_u32Component = 12,
                             s_u32StcLow = 1036, s_u32StcHigh = 1040;
// Component i is at 12 + 4 * i, and 12 + 256 * 4 = 1036 is already s_u32StcLow. By these offsets
// the older CNL status of 140 bytes has room for (140 - 12) / 4 = 32 components.
inline constexpr std::size_t kMaxComponents = 256;
}
namespace cw_ich {
// Audio entry i has its word at 20 + 4 * i and its enable word at 84 + 4 * i. The command is at
// 344 here but at 16 in CNL and 444 in OCH, so its offset has to come from the namespace of the
// tag being written.
inline constexpr std::size_t c_u32NumAudio = 16, c_u32Audio = 20, c_u32AudioEnable = 84, c_u32Command = 344,
                             c_u32InputLossTimeout = 348, c_u32TestPattern = 352;
// 16 words fill the 64 bytes from c_u32Audio to c_u32AudioEnable, so index 16 would address the
// first enable word.
inline constexpr std::size_t kMaxAudio = 16;
}
namespace cw_och {
// Three parallel arrays lie 64 bytes apart: entry 3 has its words at 44, 108 and 172. The start
// time is split with its low word first.
inline constexpr std::size_t c_u32SrcChannel = 16, c_u32StartTimeLow = 20, c_u32StartTimeHigh = 24,
                             c_u32NumAudio = 28, c_u32Audio = 32, c_u32AudioEnable = 96, c_u32AudioSrc = 160,
                             c_u32Command = 444, c_u32ETEdelay = 448;
inline constexpr std::size_t kMaxAudio = 16;
}

namespace cw_dig {
// The arguments run from 36 to the end of the 76-byte configuration part, so c_u32argc can be at
// most 10.
inline constexpr std::size_t c_u32DiagID = 16, c_u32ExeCpu = 20, c_u32CommCpu = 24, c_u32cyclesRequested = 28,
                             c_u32argc = 32, c_u32argList = 36;
inline constexpr std::size_t s_u32DiagID = 0, s_u32Status = 4, s_u32cyclesComplete = 8, s_u32response = 12,
                             s_u32pciAddress = 16, s_u32crcFound = 20, s_u32DutRdy = 24;
}

namespace cw_fpa {
// Ten parameter words fit between 20 and c_cmd_result at 60. The offsets fill the parts of cw_fpga
// exactly: 60 + 4 = 64 for the configuration, 16 + 4 = 20 for the status.
inline constexpr std::size_t c_cmd = 16, c_cmd_params = 20, c_cmd_result = 60;
inline constexpr std::size_t s_u32Status = 0, s_u32Enabled = 4, s_dataPoolPtr = 8, s_dataPoolSize = 12,
                             s_dataCurPos = 16;
}

// Values of u32Command in the CNL, ICH and OCH configuration parts.
enum CW_COMMAND_TYPE : std::uint32_t {
    // Numbering starts at 1, so a zero-filled image holds no command.
    CW_COMMAND_RESET = 1,
    CW_COMMAND_START = 2,
    CW_COMMAND_STOP = 3,
    CW_COMMAND_GET_STATUS = 4,
    CW_COMMAND_INITIALIZE = 5,
    CW_COMMAND_DELETE = 6,
    // One above the last command and not a command itself: a valid value is at least 1 and below
    // 7.
    CW_COMMAND_COUNT = 7,
};

// Field offsets of the channel structures beyond the common header. The
// offsets are this system's own layout, shared by the command layer and the
// simulated firmware; every field is one 32-bit word.
namespace cw_din {
// The older DIN configuration part is 24 bytes long, so c_u32AudioChannelNumber at 24 lies just
// past its end.
inline constexpr std::size_t c_u32PID = 16, c_u32StreamEncoding = 20, c_u32AudioChannelNumber = 24;
}
namespace cw_psi {
inline constexpr std::size_t c_u32PCRPID = 16;
}
namespace cw_tmx {
inline constexpr std::size_t c_u32BitRate = 16;
}
namespace cw_tpg {
inline constexpr std::size_t c_u32PMTPID = 16, c_u32PCRPID = 20, c_u32PCRInterval = 24;
}
// Video pre-processor; the scaler of a rendition (VSC) has the same layout
// without u32Detelecine.
namespace cw_vpp {
// Offset 64 also exists in the 100-byte VSC configuration, so writing c_u32Detelecine to a VSC
// image stays in range and goes unnoticed; code that fills both has to leave it out there.
inline constexpr std::size_t c_u32Bypass = 16, c_u32FollowInput = 20, c_u32HorizontalScaling = 24,
                             c_u32Width = 28, c_u32Height = 32, c_u32FrameRate = 36, c_u32VideoFormat = 40,
                             c_u32AspectRatio = 44, c_u32AFDInputMode = 48, c_u32AFDApplyMode = 52,
                             c_u32AFDCode = 56, c_u32ARMode = 60, c_u32Detelecine = 64;
}
namespace cw_ven {
inline constexpr std::size_t c_u32PID = 16, c_u32EncoderType = 20, c_u32CodingMode = 24, c_u32BitRate = 28,
                             c_u32DynamicMaxM = 32, c_u32DynamicMinM = 36, c_u32GopSize = 40,
                             c_u32IDRFrequency = 44, c_u32ClosedGop = 48, c_u32Profile = 52, c_u32Level = 56,
                             c_u32RateControlMode = 60, c_u32SceneChangeDetect = 64, c_u32MCTF = 68,
                             c_u32SkinToneDetection = 72, c_u32AdaptiveQuantization = 76, c_u32PreDeblock = 80,
                             c_u32EncodeDelay = 84, c_u32FadeDetect = 88, c_u32VBRTargetQP = 92,
                             c_u32Prefiltering = 96;
inline constexpr std::size_t s_u32Status = 0, s_u32Delay = 4, s_u32BitRate = 8, s_u32FramesEncoded = 12;
}
namespace cw_264 {
inline constexpr std::size_t c_u32CABAC = 16, c_u32PPSMode = 20;
}
// Audio allocation: entry i of allocInfo at c_allocInfo + 20 i, of the
// status entries at s_entry + 20 i.
namespace cw_mal {
// The entry fields below are relative to their entry: e_numCh of entry 2 is at 20 + 2 * 20 + 8 =
// 68.
inline constexpr std::size_t c_appliedNum = 16, c_allocInfo = 20, kEntrySize = 20, kEntries = 48;
inline constexpr std::size_t e_instanceID = 0, e_audioType = 4, e_numCh = 8, e_isDec = 12, e_passthru = 16;
// Only one word precedes the status entries, so se_load of entry 2 is at 4 + 2 * 20 + 4 = 48.
inline constexpr std::size_t s_u32Status = 0, s_entry = 4;
// The order differs from the configuration entry, with isDec at 16 here and at 12 there, so an
// entry cannot be copied unchanged from one part to the other.
inline constexpr std::size_t se_instanceID = 0, se_load = 4, se_cpuID = 8, se_eleStatus = 12, se_isDec = 16;
}
// 20 + 48 * 20 = 980: the table fills the part, so another entry needs a larger size in
// CW_STRUCTURE.
static_assert(cw_mal::c_allocInfo + cw_mal::kEntries * cw_mal::kEntrySize == cw_audio_alloc_config_st::config_size);
static_assert(cw_mal::s_entry + cw_mal::kEntries * cw_mal::kEntrySize == cw_audio_alloc_status_st::status_size);
namespace cw_aen {
inline constexpr std::size_t c_u32PID = 16, c_u32EncoderType = 20, c_u32PassThruMode = 24, c_u32BitRate = 28,
                             c_u32AudioDelay = 32, c_u32AlignedPES = 36, c_u32FramesPerPES = 40;
inline constexpr std::size_t s_u32Status = 0, s_u32FramesEncoded = 4;
}
namespace cw_adc {
inline constexpr std::size_t c_u32Passthrough = 16, c_u32ChannelConfig = 20;
inline constexpr std::size_t s_u32Status = 0, s_u32FramesDecoded = 4;
}
// Audio post-processing; the status loudness and loudness range are IEEE
// single-precision numbers carried as words.
namespace cw_app {
inline constexpr std::size_t c_u32SampleRate = 16, c_u32ChannelConfig = 20, c_u32VolumeAdjust = 24,
                             c_u32VolumeAdjustMantissa = 28, c_u32VolumeAdjustExponent = 32,
                             c_u32R128LoudnessMode = 36, c_u32R128LraEnable = 40;
// The two numbers are recovered by copying the bits into a float, not by converting the integer:
// the word 0xC1B80000 is -23.0.
inline constexpr std::size_t s_u32Status = 0, s_u32Loudness = 4, s_u32Lra = 8;
}
namespace cw_aac {
inline constexpr std::size_t c_u32Container = 16, c_u32EncoderVersion = 20;
}
namespace cw_log {
// The destination has a position and a width but no height word. CW_COMMAND_TYPE is declared for
// the channel tags and not for this c_u32Command.
inline constexpr std::size_t c_u32Command = 16, c_u32LogoType = 20, c_u32AssetOffset = 24, c_u32AssetW = 28,
                             c_u32AssetH = 32, c_u32SrcX = 36, c_u32SrcY = 40, c_u32SrcW = 44, c_u32SrcH = 48,
                             c_u32DstX = 52, c_u32DstY = 56, c_u32DstW = 60, c_u32Opacity = 64,
                             c_u32FadeFrames = 68, c_u32Layer = 72, c_u32NFrames = 76, c_u32PlayMode = 80,
                             c_u32LoopCount = 84, c_u32Speed = 88, c_u32MatchFrameRate = 92;
inline constexpr std::size_t s_u32Status = 0, s_u32State = 4;
}
// Video decoder status: 21 words from s_u32DecoderType in this order.
namespace cw_vdc {
// The byte count is split with its high word first: high 1 and low 16 make 4294967312, and the
// high word has to be widened to 64 bits before the shift. The older 44-byte status part ends
// after s_u32BytesDecodedLow, so the fields from s_u32Profile on lie outside it.
inline constexpr std::size_t s_u32Status = 0, s_u32DecoderType = 4, s_u32FrameRate = 8, s_u32VideoFormat = 12,
                             s_u32ResolutionWidth = 16, s_u32ResolutionHeight = 20, s_u32ChromaFormat = 24,
                             s_u32AspectRatio = 28, s_u32FramesDecoded = 32, s_u32BytesDecodedHigh = 36,
                             s_u32BytesDecodedLow = 40, s_u32Profile = 44, s_u32Level = 48,
                             s_u32ClosedCaptions = 52, s_u32BitRate = 56, s_u32InputBuffer = 60,
                             s_u32LowDelay = 64, s_u32SkippedBytes = 68, s_u32VBVBufferSize = 72,
                             s_u32InputOverflowCounter = 76, s_u32InputUnderflowCounter = 80,
                             s_u32InputLossMode = 84;
// (84 - 4) / 4 + 1 = 21; s_u32Status in front is not counted.
inline constexpr std::size_t kStatusWords = 21;
}
static_assert(cw_vdc::s_u32InputLossMode + 4 == cw_video_decode_status_st::status_size);
// Statistical multiplex status: 32 entries of 76 bytes after the indices.
namespace cw_smx {
inline constexpr std::size_t s_u32TargetBitRate = 0, s_u32LastPPIndex = 4, s_u32LastEncIndex = 8,
                             s_u32LastOutIndex = 12, s_entry = 16, kEntrySize = 76, kEntries = 32;
// Only the first 12 of an entry's 76 bytes have names, so a walk steps by kEntrySize:
// se_u32CodedSize of entry 2 is at 16 + 2 * 76 + 4 = 172.
inline constexpr std::size_t se_u32PictureType = 0, se_u32CodedSize = 4, se_u32OutBitRate = 8;
}
static_assert(cw_smx::s_entry + cw_smx::kEntries * cw_smx::kEntrySize == cw_stat_mux_status_st::status_size);
// The board's I2C bus and the update of the FPGAs attached to the chip:
// the host enables the bus, asks for the programmed version of the input
// (3) or output (4) FPGA, or sends a bit file in chunks (1 input, 2 output)
// of at most 4096 bytes, each 32-bit word byte-reversed.
namespace cw_i2c {
inline constexpr std::size_t c_u32Enable = 16;
}
namespace cw_fud {
inline constexpr std::size_t c_u32Command = 16, c_u32FileSize = 20, c_u32ChunkSize = 24, c_u32Data = 28;
// A full chunk is 1024 whole words. A file of 10000 bytes takes three chunks, of 4096, 4096 and
// 1808 bytes.
inline constexpr std::size_t kChunkBytes = 4096;
// A zero-filled image already reads as kResultSuccess, so s_u32Result counts only after the chip's
// status has been read into it.
inline constexpr std::size_t s_u32Result = 0, s_u32Version = 4;
// The query for an FPGA is its program command plus 2: 1 and 3 for the input, 2 and 4 for the
// output.
inline constexpr std::uint32_t kProgramInput = 1, kProgramOutput = 2, kQueryInput = 3, kQueryOutput = 4;
// Result words after a programming.
inline constexpr std::uint32_t kResultSuccess = 0, kResultFailed = 1, kResultInvalid = 2, kResultNeedEco = 3;
}
// 28 + 4096 = 4124 of 4132 bytes: the chunk does not fill the part, hence <= where the other
// layout checks use ==.
static_assert(cw_fud::c_u32Data + cw_fud::kChunkBytes <= cw_fpga_update_config_st::config_size);
static_assert(cw_fud::s_u32Version + 4 == cw_fpga_update_status_st::status_size);
