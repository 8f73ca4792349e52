/*
 * Parameter sets and sequence headers, some built bit by bit and some taken from stream fixtures,
 * go through the bit reader and the header parsers, and the resulting fields are compared with
 * known values. Built sets run from a BitWriter through Reader into the parser, and the size,
 * format and rate getters then work from the parsed SPS, so a parse has to come first. The fixture
 * tests take their expected values from a header trace and from ffprobe output stored beside each
 * stream. They also repeat the parse at each shorter length, to show that running out of data
 * neither reads outside the block nor disturbs fields already complete.
 */
#include "app_r582/es_header/es_header.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "tests/vectors/bitstream.h"
#include "tests/vectors/vectors.h"

namespace {

using r582::vectors::BitWriter;
using r582::vectors::Bytes;

// Reader over a block of exactly the data's size, so reads past it are caught.
struct Reader {
    // Owns the bytes that bc.buf points into, so bc must not be used after the Reader is gone.
    // Empty input still gets one byte of storage, while buf_size and total_bit stay 0.
    std::unique_ptr<std::uint8_t[]> mem;
    // The braces clear the read positions. The constructor sets only the buffer and its two sizes,
    // so reading starts at the first bit.
    get_bit_context bc{};
    explicit Reader(const Bytes& b) : mem(new std::uint8_t[b.size() + (b.empty() ? 1 : 0)]) {
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!b.empty()) std::memcpy(mem.get(), b.data(), b.size());
        bc.buf = mem.get();
        bc.buf_size = int(b.size());
        bc.total_bit = int(b.size() * 8);
    }
};

// The reader lives only for this call, so callers judge the parse by the return code and by what
// was stored in sps. The tests below expect 0 for a finished parse, -2 for a count that is too
// large and -1 for a missing argument.
int parse_sps(const Bytes& b, SPS* sps) {
    Reader r(b);
    return h264dec_seq_parameter_set(&r.bc, sps);
}

// SPS RBSP of a 4:2:0 stream; high adds the high-profile fields.
struct SpsSpec {
    // Only the value 100 makes sps_rbsp write the high-profile fields; any other profile is
    // written in the short form.
    int profile = 66;
    // Sizes are in macroblocks of 16 pixels: 120 gives 1920 and 68 gives 1088 lines. With
    // frame_mbs_only at 0 a height unit covers 32 lines instead.
    int width_mbs = 120, height_units = 68, frame_mbs_only = 1;
    // Counted in steps of two lines for 4:2:0 frames, so 4 removes 8 lines and turns 1088 into
    // 1080. Zero leaves the cropping fields out altogether.
    int crop_bottom = 4;
    // Timing is written inside the VUI block, so it has no effect when vui is false.
    bool vui = true, timing = true;
    // A tick is one field, so the picture rate is scale / (2 * units): 50 / 2 gives 25 pictures a
    // second.
    std::uint32_t units = 1, scale = 50;
    int cpb_cnt_minus1 = -1;  // < 0: no HRD
};
// Fields are written in the order the parser reads them, and each presence flag decides which
// fields follow, so a flag and its block have to change together. The bytes pass through to_ebsp
// because a 32-bit value such as units = 1 has 31 leading zero bits, which hold three whole zero
// bytes at any bit alignment.
Bytes sps_rbsp(const SpsSpec& s) {
    BitWriter w;
    w.u(8, s.profile).u(8, 0).u(8, 40).ue(0);
    // Chroma format 1 (4:2:0), both bit depths at 8, no transform bypass and no scaling matrix.
    // Profile 66 has no place for these, so its parse has to supply chroma format 1 by itself.
    if (s.profile == 100) w.ue(1).ue(0).ue(0).u(1, 0).u(1, 0);
    w.ue(0).ue(0).ue(2);  // log2_max_frame_num, poc type 0, lsb
    // Four reference frames, no frame number gaps, then both sizes coded minus one. The sizes must
    // be at least 1, as 0 would wrap to a huge unsigned value.
    w.ue(4).u(1, 0).ue(std::uint64_t(s.width_mbs - 1)).ue(std::uint64_t(s.height_units - 1));
    w.u(1, std::uint64_t(s.frame_mbs_only));
    // The macroblock-adaptive flag exists only in streams that may code fields; writing it for a
    // frame-only stream would shift everything behind it by one bit.
    if (!s.frame_mbs_only) w.u(1, 1);
    w.u(1, 1);  // direct_8x8_inference
    w.u(1, s.crop_bottom ? 1 : 0);
    // Left, right and top offsets are 0; only the bottom one is used.
    if (s.crop_bottom) w.ue(0).ue(0).ue(0).ue(std::uint64_t(s.crop_bottom));
    w.u(1, s.vui);
    if (s.vui) {
        w.u(1, 0).u(1, 0).u(1, 0).u(1, 0);  // aspect, overscan, signal type, chroma loc
        w.u(1, s.timing);
        // The last bit is the fixed frame rate flag.
        if (s.timing) w.u(32, s.units).u(32, s.scale).u(1, 1);
        w.u(1, s.cpb_cnt_minus1 >= 0);
        if (s.cpb_cnt_minus1 >= 0) {
            w.ue(std::uint64_t(s.cpb_cnt_minus1)).u(4, 0).u(4, 0);
            // At most 16 entries are written even when the count claims 17. The test with that
            // count expects the parser to stop at the count, so the bits behind it do not matter
            // there.
            for (int i = 0; i <= s.cpb_cnt_minus1 && i < 16; i++) w.ue(100).ue(200).u(1, 1);
            // The fourth length differs from the other three, so that a parser taking
            // time_offset_length from a neighbouring field would be noticed.
            w.u(5, 23).u(5, 23).u(5, 23).u(5, 24);
        }
        w.u(1, 0);  // vcl hrd
        // The low-delay flag is coded when either HRD is present. The second HRD is never written
        // here, so the first one's presence decides.
        if (s.cpb_cnt_minus1 >= 0) w.u(1, 0);
        w.u(1, 0).u(1, 0);  // pic_struct, restriction
    }
    return r582::vectors::to_ebsp(w.trailing());
}

TEST(BitReader, FieldsExpGolombAndEnd) {
    // Forty bits in all, used up by the reads below as 4, 32 and 4.
    Reader r({0xA5, 0x0F, 0x80, 0x00, 0x01});
    EXPECT_EQ(get_bits(&r.bc, 4), 0xA);
    EXPECT_EQ(r.bc.cur_bit_pos, 4);
    // Reading goes on in the middle of the first byte: the nibbles 5, 0, F, 8 and four zeros make
    // 0x50F80000. The request for 33 bits moves the position by 32 only.
    EXPECT_EQ(get_bits(&r.bc, 33), 0x50F80000);  // at most 32 bits
    EXPECT_EQ(get_bits(&r.bc, 8), 1);            // cut to the 4 bits left
    // At the end a single-bit read returns -1, which no real bit can be, and the position stays at
    // 40.
    EXPECT_EQ(get_1bit(&r.bc), -1);
    EXPECT_EQ(r.bc.bit_pos, 40);
    EXPECT_EQ(get_bits(nullptr, 3), -1);

    BitWriter w;
    // 0xFFFFFFFE is the largest value with a prefix of 31 zeros. The signed extremes use the same
    // range: -2147483647 is coded as 4294967294 and 2147483647 as 4294967293.
    w.ue(0).ue(1).ue(2).ue(254).ue(0xFFFFFFFEull).se(1).se(-1).se(-2147483647).se(2147483647);
    Reader e(w.trailing());
    for (std::uint32_t v : {0u, 1u, 2u, 254u, 0xFFFFFFFEu}) EXPECT_EQ(parse_codenum(&e.bc), v);
    for (int v : {1, -1, -2147483647, 2147483647}) EXPECT_EQ(parse_se(&e.bc), v);

    // A code whose data ends before its 1 bit, and codes of 32 or more zeros.
    Reader z({0x00, 0x00});
    // Sixteen zeros form a prefix worth 2^16 - 1, and no suffix bits are left to add to it.
    EXPECT_EQ(parse_codenum(&z.bc), 0xFFFFu);
    EXPECT_EQ(z.bc.bit_pos, 16);
    for (int zeros : {32, 33, 40, 63}) {
        BitWriter lw;
        // A code with n leading zeros is 2n + 1 bits long. The suffix alternates its bits, and the
        // marker 0xC3 behind it shows whether the reader stopped at exactly the right place.
        lw.u(zeros, 0).u(1, 1).u(zeros, 0x5555555555555555ull).u(8, 0xC3);
        Reader l(lw.trailing());
        // With 32 zeros the smallest possible value is already 2^32 - 1, so every code of this
        // length or longer is reported as the largest 32-bit number.
        EXPECT_EQ(parse_codenum(&l.bc), 0xFFFFFFFFu) << zeros;
        EXPECT_EQ(get_bits(&l.bc, 8), 0xC3) << zeros;  // the whole code was consumed
    }
}

TEST(BitReader, EmulationPreventionRemoval) {
    // A 3 is dropped only after two or more zeros, and the zero count starts again behind it. In
    // the second case the last 3 therefore follows just one zero and stays; in the third, a 3 at
    // the very end is dropped too.
    struct Case {
        Bytes in, out;
    } cases[] = {
        {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
        {{0x00, 0x00, 0x03, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x03}},
        {{0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {{0x00, 0x03, 0x00, 0x03}, {0x00, 0x03, 0x00, 0x03}},
        {{0x00, 0x03}, {0x00, 0x03}},
        {{}, {}},
    };
    for (auto& c : cases) {
        Reader r(c.in);
        // A non-zero start position shows that the new context takes the position over from the
        // old one.
        r.bc.bit_pos = 3;
        get_bit_context* d = de_emulation_prevention(&r.bc);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(Bytes(d->buf, d->buf + d->buf_size), c.out);
        EXPECT_EQ(d->total_bit, int(c.out.size() * 8));
        EXPECT_EQ(d->bit_pos, 3);
        // The context returned belongs to the caller and is released separately; r frees its own
        // block when it goes out of scope.
        get_bit_context_free(d);
    }
}

TEST(Sps, SizesFromTheMacroblockCountsAndCropping) {
    // One record serves all three parses, so values left by the profile 100 set must not show in
    // the profile 66 set that follows.
    SPS sps;
    for (int profile : {66, 100}) {
        SpsSpec s;
        s.profile = profile;
        ASSERT_EQ(parse_sps(sps_rbsp(s), &sps), 0);
        // Coded only for profile 100; for profile 66 the parser has to fill in the 4:2:0 default.
        EXPECT_EQ(sps.chroma_format_idc, 1);
        EXPECT_EQ(h264_get_width(&sps), 1920) << profile;
        EXPECT_EQ(h264_get_height(&sps), 1080) << profile;
        // 1 means progressive and follows from frame_mbs_only.
        EXPECT_EQ(h264_get_format(&sps), 1);
    }
    // A field-coded picture of 45 x 18 units: 45 * 16 is 720, and 18 * 32 is 576 without cropping.
    SpsSpec pal;
    pal.width_mbs = 45;
    pal.height_units = 18;
    pal.frame_mbs_only = 0;
    pal.crop_bottom = 0;
    ASSERT_EQ(parse_sps(sps_rbsp(pal), &sps), 0);
    EXPECT_EQ(h264_get_width(&sps), 720);
    EXPECT_EQ(h264_get_height(&sps), 576);
    EXPECT_EQ(h264_get_format(&sps), 0);
}

TEST(Sps, FrameRateCodes) {
    struct Case {
        // Each case gives the rate as scale / (2 * units). 60000 / 2002 is 29.97 and gives code 4.
        // Rates outside the table, such as 61 from 122 or 11.988 from 24000 / 2002, fall back to
        // code 3.
        bool timing;
        std::uint32_t units, scale;
        int code;
        // Text the call must print; a zero units value is the only case that prints.
        const char* out;
    } cases[] = {
        {true, 1, 50, 3, ""},      {true, 1001, 60000, 4, ""}, {true, 1001, 120000, 7, ""},
        {true, 1001, 48000, 1, ""}, {true, 1001, 24000, 3, ""}, {true, 1, 20, 14, ""},
        {true, 1, 122, 3, ""},     {true, 1, 120, 8, ""},      {true, 1, 12, 10, ""},
        {true, 1, 11, 3, ""},      {true, 1, 0xFFFFFFFF, 3, ""},
        // The remaining codes of the table: 24, 30, 50, 8, 12 and 15 pictures a second.
        {true, 1, 48, 2, ""},      {true, 1, 60, 5, ""},       {true, 1, 100, 6, ""},
        {true, 1, 16, 11, ""},     {true, 1, 24, 12, ""},      {true, 1, 30, 13, ""},
        {false, 0, 0, 3, "num_units_in_tick = 0\n"}, {true, 0, 50, 3, "num_units_in_tick = 0\n"},
    };
    for (auto& c : cases) {
        SpsSpec s;
        s.timing = c.timing;
        s.units = c.units;
        s.scale = c.scale;
        SPS sps;
        ASSERT_EQ(parse_sps(sps_rbsp(s), &sps), 0);
        // With timing switched off the expected scale is 0, so the parser has to clear the field
        // although nothing is read into it.
        EXPECT_EQ(sps.vui_parameters.time_scale, c.scale);
        // Capturing starts after the parse, so only output of the frame-rate call is compared. The
        // check in between must not leave the function, or the capture would stay open.
        testing::internal::CaptureStdout();
        EXPECT_EQ(h264_get_framerate(&sps), c.code) << c.scale << "/" << c.units;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
}

TEST(Sps, CountsAboveTheRecordAndMissingArguments) {
    SpsSpec s;
    // The field holds the count minus one, so 16 stands for 17 entries, one more than is accepted.
    s.cpb_cnt_minus1 = 16;
    SPS sps;
    EXPECT_EQ(parse_sps(sps_rbsp(s), &sps), -2);
    // Fields read before the refusal keep their values, and the offending count itself is stored
    // as well.
    EXPECT_EQ(sps.vui_parameters.time_scale, 50u);
    EXPECT_EQ(sps.vui_parameters.cpb_cnt_minus1, 16);
    // The largest accepted count: 16 entries, the last at index 15.
    s.cpb_cnt_minus1 = 15;
    EXPECT_EQ(parse_sps(sps_rbsp(s), &sps), 0);
    EXPECT_EQ(sps.vui_parameters.cpb_size_value_minus1[15], 200);
    EXPECT_EQ(sps.vui_parameters.time_offset_length, 24);

    BitWriter w;
    // Picture order type 1 with its two signed offsets, then a cycle of 17 entries. The set stops
    // there, since the count alone must cause the refusal.
    w.u(8, 77).u(8, 0).u(8, 30).ue(0).ue(0).ue(1).u(1, 0).se(-3).se(5).ue(17);
    EXPECT_EQ(parse_sps(w.trailing(), &sps), -2);
    EXPECT_EQ(sps.offset_for_top_to_bottom_field, 5);
    EXPECT_EQ(h264dec_seq_parameter_set(nullptr, &sps), -1);
    // The reader is valid here, so the -1 can come only from the missing record.
    Reader r({1});
    EXPECT_EQ(h264dec_seq_parameter_set(&r.bc, nullptr), -1);
}

// The argument groups is the coded number, one less than the number of groups. Map types other
// than 6 get no parameters of their own, so a parser takes the following fields for them; the test
// using such types looks only at the return code and the time.
Bytes pps_rbsp(int groups, int map_type, std::uint64_t units, bool tail) {
    BitWriter w;
    w.ue(0).ue(0).u(1, 1).u(1, 0).ue(std::uint64_t(groups));
    if (groups > 0) {
        w.ue(std::uint64_t(map_type));
        if (map_type == 6) {
            w.ue(units);
            // Ids count 0, 1, 2, 3 and repeat. At most 40 are written whatever units claims, which
            // lets a caller announce far more ids than the data holds.
            for (std::uint64_t i = 0; i <= units && i < 40; i++) w.u(2, i % 4);
        }
    }
    w.ue(2).ue(0).u(1, 1).u(2, 2).se(-4).se(0).se(-2).u(1, 1).u(1, 0).u(1, 0);
    // These three fields are optional in a picture parameter set, and a parser can tell their
    // presence only from the data that remains.
    if (tail) w.u(1, 1).u(1, 0).se(3);
    return w.trailing();
}

TEST(Pps, FieldsSliceGroupsAndOptionalTail) {
    PPS pps;
    Reader a(pps_rbsp(0, 0, 0, true));
    ASSERT_EQ(h264dec_picture_parameter_set(&a.bc, &pps), 0);
    EXPECT_EQ(pps.entropy_coding_mode_flag, 1);
    EXPECT_EQ(pps.num_ref_idx_10_active_minus1, 2);
    EXPECT_EQ(pps.weighted_bipred_idc, 2);
    EXPECT_EQ(pps.pic_init_qp_minus26, -4);
    EXPECT_EQ(pps.chroma_qp_index_offset, -2);
    EXPECT_EQ(pps.transform_8x8_mode_flag, 1);
    EXPECT_EQ(pps.second_chroma_qp_index_offset, 3);
    // The same record is parsed into again without the tail, so the 1 left by the first set must
    // be replaced by 0.
    Reader b(pps_rbsp(0, 0, 0, false));
    ASSERT_EQ(h264dec_picture_parameter_set(&b.bc, &pps), 0);
    EXPECT_EQ(pps.transform_8x8_mode_flag, 0);
    EXPECT_EQ(pps.deblocking_filter_control_present_flag, 1);

    Reader c(pps_rbsp(3, 6, 35, true));  // four groups: two bits per id, 36 ids
    ASSERT_EQ(h264dec_picture_parameter_set(&c.bc, &pps), 0);
    // Entry 31 was written as 31 % 4, which is 3.
    EXPECT_EQ(pps.slice_group_id[31], 3);
    // This field comes after all 36 ids, so it is right only if every id was consumed with two
    // bits.
    EXPECT_EQ(pps.pic_init_qp_minus26, -4);
}

TEST(Pps, AStreamGivenSliceGroupCountEndsWithTheData) {
    // A count of four thousand million map units in a 20-byte set.
    for (int groups : {1, 7, 1000}) {
        for (int type : {0, 2, 6}) {
            // The huge unit count is written for type 6 only. The other types test group counts
            // whose parameters run into the end of the data.
            Reader r(pps_rbsp(groups, type, 0xFFFFFFFEull, false));
            PPS pps;
            // Stepping through four thousand million ids one by one would take well over a second,
            // so the limit holds only if the loop ends when the data does.
            auto t0 = std::chrono::steady_clock::now();
            // Running out of data is not reported as an error.
            EXPECT_EQ(h264dec_picture_parameter_set(&r.bc, &pps), 0);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        }
    }
}

TEST(Mpeg2, HeaderAndExtensionReadByShifts) {
    // 720 x 576, aspect 2, frame_rate_code 3; extension: progressive_sequence 0.
    const std::uint8_t hdr[12] = {0, 0, 1, 0xB3, 0x2D, 0x02, 0x40, 0x23, 0xFF, 0xFF, 0xE0, 0x18};
    // After the extension id in the high half of 0x14, the profile and level take the 4 and the 8
    // that follow. The low half of 0x82 starts with the progressive bit, 0, and then chroma format
    // 01.
    const std::uint8_t ext[8] = {0, 0, 1, 0xB5, 0x14, 0x82, 0x00, 0x01};
    sequence_header sh;
    sequence_extension se;
    memcpy_sps_data(&sh, hdr, 12);
    memcpy_sps_data(&se, ext, 8);
    EXPECT_EQ(sh.sequence_header_code(), 0x000001B3u);
    EXPECT_EQ(sh.horizontal_size_value(), 720);
    EXPECT_EQ(sh.vertical_size_value(), 576);
    EXPECT_EQ(sh.aspect_ratio_information(), 2);
    EXPECT_EQ(sh.frame_rate_code(), 3);
    EXPECT_EQ(sh.bit_rate_value(), int(0xFFFFE018u >> 2));  // the 30 bits before the last two
    EXPECT_EQ(se.extension_start_code(), 1);
    EXPECT_EQ(se.profile_and_level_indication(), 0x48);
    EXPECT_EQ(se.progressive_sequence(), 0);
    EXPECT_EQ(se.chroma_format(), 1);
}

// --- fixtures: every parsed field against the header trace, the derived
// sizes and rates against ffprobe

int rate_code(const std::string& r) {
    // Built once and keyed by the fraction exactly as ffprobe prints it.
    static const std::map<std::string, int> m = {
        {"24000/1001", 1}, {"24/1", 2}, {"25/1", 3}, {"30000/1001", 4}, {"30/1", 5}, {"50/1", 6},
        {"60000/1001", 7}, {"60/1", 8}, {"6/1", 10}, {"8/1", 11},   {"12/1", 12}, {"15/1", 13},
        {"10/1", 14}};
    // An unlisted rate gives -1, which is not a code of the table, so the comparison fails
    // visibly.
    return m.count(r) ? m.at(r) : -1;
}

// The result points into t and stays valid only as long as that vector does. It is null when no
// unit has the title, so callers check it before use.
const r582::vectors::TraceUnit* first_unit(const std::vector<r582::vectors::TraceUnit>& t,
                                           const std::string& title) {
    for (const auto& u : t)
        if (u.title == title) return &u;
    return nullptr;
}

// The parameter is a stream's base name; the test adds the directory and the extensions.
class H264Fixture : public testing::TestWithParam<const char*> {};

TEST_P(H264Fixture, SpsAndPpsMatchTheTrace) {
    std::string name = std::string("h264/") + GetParam() + ".264";
    auto units = r582::vectors::split_units(r582::vectors::read_file(name));
    auto trace = r582::vectors::read_trace(name + ".trace");
    auto probe = r582::vectors::read_flat(name + ".expect");
    ASSERT_FALSE(units.empty());
    Bytes sps_nal, pps_nal;
    for (const auto& u : units) {
        // The low five bits of the first byte give the unit type, 7 for the sequence set and 8 for
        // the picture set. That byte is left off because the parsers start behind it. Taking only
        // the first of each keeps the bytes in step with first_unit.
        if ((u[0] & 0x1F) == 7 && sps_nal.empty()) sps_nal.assign(u.begin() + 1, u.end());
        if ((u[0] & 0x1F) == 8 && pps_nal.empty()) pps_nal.assign(u.begin() + 1, u.end());
    }
    const auto* ts = first_unit(trace, "Sequence Parameter Set");
    const auto* tp = first_unit(trace, "Picture Parameter Set");
    ASSERT_TRUE(ts && tp);

    SPS s;
    ASSERT_EQ(parse_sps(sps_nal, &s), 0);
    // The full set and every cut set go through this one list, so equal indices mean equal fields.
    // The names follow the trace, which differs from the record in places: num_ref_frames is
    // listed as max_num_ref_frames.
    auto sps_fields_of = [](const SPS& s) {
    const vui_parameters_t& v = s.vui_parameters;
    return std::vector<std::pair<const char*, long long>>{
        {"profile_idc", s.profile_idc}, {"level_idc", s.level_idc},
        {"constraint_set1_flag", s.constraint_set1_flag},
        {"seq_parameter_set_id", s.seq_parameter_set_id},
        {"chroma_format_idc", s.chroma_format_idc},
        {"bit_depth_luma_minus8", s.bit_depth_luma_minus8},
        {"bit_depth_chroma_minus8", s.bit_depth_chroma_minus8},
        {"qpprime_y_zero_transform_bypass_flag", s.qpprime_y_zero_transform_bypass_flag},
        {"seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag},
        {"log2_max_frame_num_minus4", s.log2_max_frame_num_minus4},
        {"pic_order_cnt_type", s.pic_order_cnt_type},
        {"log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4},
        {"max_num_ref_frames", s.num_ref_frames},
        {"gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag},
        {"pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1},
        {"pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1},
        {"frame_mbs_only_flag", s.frame_mbs_only_flag},
        {"mb_adaptive_frame_field_flag", s.mb_adaptive_frame_field_flag},
        {"direct_8x8_inference_flag", s.direct_8x8_inference_flag},
        {"frame_cropping_flag", s.frame_cropping_flag},
        {"frame_crop_left_offset", s.frame_crop_left_offset},
        {"frame_crop_right_offset", s.frame_crop_right_offset},
        {"frame_crop_top_offset", s.frame_crop_top_offset},
        {"frame_crop_bottom_offset", s.frame_crop_bottom_offset},
        {"vui_parameters_present_flag", s.vui_parameters_present_flag},
        {"aspect_ratio_idc", v.aspect_ratio_idc},
        {"video_format", v.video_format},
        {"timing_info_present_flag", v.timing_info_present_flag},
        {"num_units_in_tick", v.num_units_in_tick},
        {"time_scale", v.time_scale},
        {"fixed_frame_rate_flag", v.fixed_frame_rate_flag},
        {"nal_hrd_parameters_present_flag", v.nal_hrd_parameters_present_flag},
        {"cpb_cnt_minus1", v.cpb_cnt_minus1},
        {"bit_rate_value_minus1[0]", v.bit_rate_value_minus1[0]},
        {"cpb_size_value_minus1[0]", v.cpb_size_value_minus1[0]},
        {"cbr_flag[0]", v.cbr_flag[0]},
        {"initial_cpb_removal_delay_length_minus1", v.initial_cpb_removal_delay_length_minus1},
        {"time_offset_length", v.time_offset_length},
        {"low_delay_hrd_flag", v.low_delay_hrd_flag},
        {"pic_struct_present_flag", v.pic_struct_present_flag},
        {"bitstream_restriction_flag", v.bitstream_restriction_flag},
        {"log2_max_mv_length_vertical", v.log2_max_mv_length_vertical},
        {"max_num_reorder_frames", v.num_reorder_frames},
        {"max_dec_frame_buffering", v.max_dec_frame_buffering},
    };
    };
    const auto sps_fields = sps_fields_of(s);
    // Fields a stream does not code are skipped, but those every set codes
    // must be matched, so that a name the trace spells otherwise is noticed.
    std::set<std::string> matched;
    for (auto& [field, got] : sps_fields) {
        // The fallback number lies outside what these fields can hold, so it can only mean that
        // the trace has no such field.
        long long want = ts->get(field, -999999);
        if (want == -999999) continue;  // not coded in this stream
        EXPECT_EQ(got, want) << name << " " << field;
        matched.insert(field);
    }
    for (const char* f : {"profile_idc", "constraint_set1_flag", "level_idc", "seq_parameter_set_id",
                          "log2_max_frame_num_minus4", "pic_order_cnt_type", "max_num_ref_frames",
                          "gaps_in_frame_num_allowed_flag", "pic_width_in_mbs_minus1",
                          "pic_height_in_map_units_minus1", "frame_mbs_only_flag",
                          "direct_8x8_inference_flag", "frame_cropping_flag", "vui_parameters_present_flag"})
        EXPECT_TRUE(matched.count(f)) << name << " " << f << " not compared";
    EXPECT_EQ(h264_get_width(&s), std::stoi(probe["streams.stream.0.width"])) << name;
    EXPECT_EQ(h264_get_height(&s), std::stoi(probe["streams.stream.0.height"])) << name;
    // The getter's 1 for progressive is compared with a bool, so any other field order must give
    // 0.
    EXPECT_EQ(h264_get_format(&s), probe["streams.stream.0.field_order"] == "progressive") << name;
    EXPECT_EQ(h264_get_framerate(&s), rate_code(probe["streams.stream.0.r_frame_rate"])) << name;

    Reader pr(pps_nal);
    PPS p;
    ASSERT_EQ(h264dec_picture_parameter_set(&pr.bc, &p), 0);
    // The trace writes l0 and l1 where the record's names have the digits 10 and 11, and it has a
    // longer name for pic_order_present_flag.
    const std::pair<const char*, long long> pps_fields[] = {
        {"pic_parameter_set_id", p.pic_parameter_set_id},
        {"seq_parameter_set_id", p.seq_parameter_set_id},
        {"entropy_coding_mode_flag", p.entropy_coding_mode_flag},
        {"bottom_field_pic_order_in_frame_present_flag", p.pic_order_present_flag},
        {"num_slice_groups_minus1", p.num_slice_groups_minus1},
        {"num_ref_idx_l0_default_active_minus1", p.num_ref_idx_10_active_minus1},
        {"num_ref_idx_l1_default_active_minus1", p.num_ref_idx_11_active_minus1},
        {"weighted_pred_flag", p.weighted_pred_flag},
        {"weighted_bipred_idc", p.weighted_bipred_idc},
        {"pic_init_qp_minus26", p.pic_init_qp_minus26},
        {"pic_init_qs_minus26", p.pic_init_qs_minus26},
        {"chroma_qp_index_offset", p.chroma_qp_index_offset},
        {"deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag},
        {"constrained_intra_pred_flag", p.constrained_intra_pred_flag},
        {"redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag},
        {"transform_8x8_mode_flag", p.transform_8x8_mode_flag},
        {"pic_scaling_matrix_present_flag", p.pic_scaling_matrix_present_flag},
        {"second_chroma_qp_index_offset", p.second_chroma_qp_index_offset},
    };
    // seq_parameter_set_id occurs in both kinds of set, so a match left from the first comparison
    // would hide a missing one here.
    matched.clear();
    for (auto& [field, got] : pps_fields) {
        long long want = tp->get(field, -999999);
        if (want == -999999) continue;
        EXPECT_EQ(got, want) << name << " " << field;
        matched.insert(field);
    }
    // The three fields of the optional tail are not demanded, because a stream may end its set
    // without them.
    for (const char* f : {"pic_parameter_set_id", "seq_parameter_set_id", "entropy_coding_mode_flag",
                          "bottom_field_pic_order_in_frame_present_flag", "num_slice_groups_minus1",
                          "num_ref_idx_l0_default_active_minus1", "num_ref_idx_l1_default_active_minus1",
                          "weighted_pred_flag", "weighted_bipred_idc", "pic_init_qp_minus26",
                          "pic_init_qs_minus26", "chroma_qp_index_offset",
                          "deblocking_filter_control_present_flag", "constrained_intra_pred_flag",
                          "redundant_pic_cnt_present_flag"})
        EXPECT_TRUE(matched.count(f)) << name << " " << f << " not compared";

    // Cut anywhere, the parse stays inside the bytes it was given, reports
    // no missing argument, and reads every field that lies wholly before the
    // cut as the whole set does. Trace positions count payload bits behind
    // the NAL header byte, without emulation-prevention bytes. The HRD
    // fields are left out: a flag read past the end counts as set, so a cut
    // set reads a second (empty) HRD over the first.
    const std::set<std::string> hrd = {"cpb_cnt_minus1", "bit_rate_value_minus1[0]",
                                       "cpb_size_value_minus1[0]", "cbr_flag[0]",
                                       "initial_cpb_removal_delay_length_minus1",
                                       "time_offset_length"};
    // Entry k says how many of the first k bytes are real payload. The bytes 00 00 03 01 give 0,
    // 1, 2, 2, 3, because the 03 adds nothing.
    std::vector<int> payload_before(sps_nal.size() + 1, 0);  // payload bytes in the first k
    for (std::size_t i = 0, zeros = 0; i < sps_nal.size(); i++) {
        bool escape = sps_nal[i] == 3 && zeros >= 2;
        // The run of zeros starts afresh behind an escape byte, just as the parser's own removal
        // does it.
        zeros = escape ? 0 : sps_nal[i] == 0 ? zeros + 1 : 0;
        payload_before[i + 1] = payload_before[i] + (escape ? 0 : 1);
    }
    // Counts the comparisons made, so that the loop cannot pass by skipping every field.
    int before_cut = 0;
    for (std::size_t cut = 0; cut < sps_nal.size(); cut++) {
        SPS part;
        int rc = parse_sps(Bytes(sps_nal.begin(), sps_nal.begin() + long(cut)), &part);
        // -2 is allowed because a cut can change what is read as a count; -1 would mean that an
        // argument was missing.
        EXPECT_TRUE(rc == 0 || rc == -2) << name << " cut " << cut << ": " << rc;
        const auto part_fields = sps_fields_of(part);
        for (std::size_t f = 0; f < sps_fields.size(); f++) {
            // The 8 taken off the trace position is the NAL header byte. A field with pos 8 and
            // nbits 8 ends at payload bit 8, so it is compared as soon as one payload byte is
            // present.
            const auto* tf = ts->field(sps_fields[f].first);
            if (tf == nullptr || hrd.count(sps_fields[f].first) ||
                tf->pos + tf->nbits - 8 > 8 * payload_before[cut])
                continue;
            EXPECT_EQ(part_fields[f].second, sps_fields[f].second) << name << " cut " << cut << " " << sps_fields[f].first;
            before_cut++;
        }
    }
    EXPECT_GT(before_cut, 0) << name;
    // A picture set cut at any length, including zero, still returns 0. Each Reader holds just the
    // cut bytes, so a read beyond them leaves the block.
    for (std::size_t cut = 0; cut < pps_nal.size(); cut++) {
        Reader r(Bytes(pps_nal.begin(), pps_nal.begin() + long(cut)));
        PPS part;
        EXPECT_EQ(h264dec_picture_parameter_set(&r.bc, &part), 0);
    }
}

// Runs the test once for each listed stream.
INSTANTIATE_TEST_SUITE_P(X264, H264Fixture,
                         testing::ValuesIn(r582::vectors::kH264Streams));

class Mpeg2Fixture : public testing::TestWithParam<const char*> {};

// The first sequence header and the first sequence extension are searched in the raw bytes and
// copied into the records, whose accessors are then compared with the trace and with ffprobe.
TEST_P(Mpeg2Fixture, SequenceHeaderMatchesTheTrace) {
    std::string name = std::string("m2v/") + GetParam() + ".m2v";
    auto es = r582::vectors::read_file(name);
    auto trace = r582::vectors::read_trace(name + ".trace");
    auto probe = r582::vectors::read_flat(name + ".expect");
    sequence_header sh{};
    sequence_extension se{};
    bool got_hdr = false, got_ext = false;
    // The limit keeps 12 bytes available at every position, enough for the longer of the two
    // copies.
    for (std::size_t i = 0; i + 12 <= es.size(); i++) {
        if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
        if (es[i + 3] == 0xB3 && !got_hdr) memcpy_sps_data(&sh, &es[i], 12), got_hdr = true;
        // The start code B5 is shared by several extensions; the high half of the next byte is 1
        // for the sequence extension.
        if (es[i + 3] == 0xB5 && es[i + 4] >> 4 == 1 && !got_ext)
            memcpy_sps_data(&se, &es[i], 8), got_ext = true;
    }
    ASSERT_TRUE(got_hdr && got_ext);
    const auto* th = first_unit(trace, "Sequence Header");
    const auto* te = first_unit(trace, "Sequence Extension");
    ASSERT_TRUE(th && te);
    EXPECT_EQ(sh.horizontal_size_value(), th->get("horizontal_size_value"));
    EXPECT_EQ(sh.vertical_size_value(), th->get("vertical_size_value"));
    EXPECT_EQ(sh.aspect_ratio_information(), th->get("aspect_ratio_information"));
    EXPECT_EQ(sh.frame_rate_code(), th->get("frame_rate_code"));
    // The accessor returns 30 bits, of which the coded bit rate is the top 18, so the 12 bits
    // behind it are shifted out.
    EXPECT_EQ(sh.bit_rate_value() >> 12, th->get("bit_rate_value"));
    EXPECT_EQ(se.profile_and_level_indication(), te->get("profile_and_level_indication"));
    EXPECT_EQ(se.progressive_sequence(), te->get("progressive_sequence"));
    EXPECT_EQ(se.chroma_format(), te->get("chroma_format"));
    EXPECT_EQ(se.bit_rate_extension(), te->get("bit_rate_extension"));
    // The header holds only the low 12 bits of each size, so this equality needs streams smaller
    // than 4096 in both directions.
    EXPECT_EQ(sh.horizontal_size_value(), std::stoi(probe["streams.stream.0.width"]));
    EXPECT_EQ(sh.vertical_size_value(), std::stoi(probe["streams.stream.0.height"]));
    EXPECT_EQ(sh.frame_rate_code(), rate_code(probe["streams.stream.0.r_frame_rate"]));
    EXPECT_EQ(se.progressive_sequence(), probe["streams.stream.0.field_order"] == "progressive");
}

// As with the H.264 streams, each listed file becomes a test of its own.
INSTANTIATE_TEST_SUITE_P(Mpeg2, Mpeg2Fixture,
                         testing::ValuesIn(r582::vectors::kMpeg2Streams));

}  // namespace
