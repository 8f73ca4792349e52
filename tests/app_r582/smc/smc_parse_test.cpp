/*
 * Checks the bitstream parsers behind the rate allocation: NAL splitting, H.264 parameter sets and
 * slice headers, and MPEG-2 picture headers. Small writers build streams bit by bit for the
 * hand-made cases, and fixture streams are compared field by field with a recorded trace. The
 * H.264 parser keeps parameter sets per channel inside the group, so later captures depend on
 * earlier ones in the same test. Many cases cut the input short, because captures end at arbitrary
 * bytes and the parser must refuse them without reading on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app_r582/smc/h264.h"
#include "app_r582/smc/lib.h"
#include "app_r582/smc/nal.h"
#include "tests/vectors/bitstream.h"
#include "tests/vectors/vectors.h"

namespace {

using r582::vectors::BitWriter;
using r582::vectors::Bytes;

// A group without registrations has no thread: the parsers are used alone.
struct Group {
    sm_struct* sm = sm_open(nullptr);
    ~Group() { sm_close(sm); }
};

// Runs a parser on a copy in a block of exactly the capture's size.
int h264_info(sm_struct* sm, const Bytes& capture, picture_t* pic, int channel = 0) {
    // An exact-size heap block lets a memory checker catch a read of even one byte past the
    // capture. The copy also protects the caller's bytes, as the parser works in place.
    std::unique_ptr<std::uint8_t[]> mem(new std::uint8_t[capture.size()]);
    if (!capture.empty()) std::memcpy(mem.get(), capture.data(), capture.size());
    pic->p_bitstream = mem.get();
    pic->i_byte = int(capture.size());
    int rc = get_pic_info_h264(sm, pic, channel);
    // The block is freed on return, so the picture must not keep pointing at it.
    pic->p_bitstream = nullptr;
    return rc;
}
// Same arrangement as for H.264, but without a group: this parser keeps no state between captures.
int mpeg2_info(const Bytes& capture, picture_t* pic) {
    std::unique_ptr<std::uint8_t[]> mem(new std::uint8_t[capture.size()]);
    if (!capture.empty()) std::memcpy(mem.get(), capture.data(), capture.size());
    pic->p_bitstream = mem.get();
    pic->i_byte = int(capture.size());
    int rc = get_pic_info_mpeg2(pic, 0);
    pic->p_bitstream = nullptr;
    return rc;
}

// Puts a four-byte start code and the header byte before the payload; ref 3 and type 7 give 0x67.
// Emulation prevention is applied to the payload, so that it cannot contain a start code.
Bytes nal(int ref, int type, Bytes rbsp) {
    Bytes out{0, 0, 0, 1, std::uint8_t(ref << 5 | type)};
    auto e = r582::vectors::to_ebsp(rbsp);
    out.insert(out.end(), e.begin(), e.end());
    return out;
}

// Describes a picture of 10 by 10 macroblocks. The zeros for the frame number and picture order
// lengths mean 4 bits each, which slice_nal relies on when it writes those fields.
Bytes sps_nal(int profile, bool frame_mbs_only) {
    BitWriter w;
    w.u(8, std::uint64_t(profile)).u(16, 0x001E).ue(0);
    // The high profiles carry chroma format, bit depths and scaling flags here; in other profiles
    // these bits would shift everything after them.
    if (profile == 100 || profile == 244) w.ue(1).ue(0).ue(0).u(1, 0).u(1, 0);
    w.ue(0).ue(0).ue(0).ue(1).u(1, 0).ue(9).ue(9).u(1, frame_mbs_only);
    // The macroblock-adaptive flag is present only when field coding is allowed.
    if (!frame_mbs_only) w.u(1, 0);
    w.u(1, 1).u(1, 0).u(1, 0);
    return nal(3, 7, w.trailing());
}

// Uses id 0 and refers to sequence set 0, with one default reference per list. The cabac and
// weighted arguments decide which fields a slice header has, so a SliceSpec must agree with them.
Bytes pps_nal(bool cabac, bool weighted, int qp_minus26) {
    BitWriter w;
    w.ue(0).ue(0).u(1, cabac).u(1, 0).ue(0).ue(0).ue(0).u(1, weighted).u(2, 0).se(qp_minus26).se(0).se(0);
    w.u(1, 1).u(1, 0).u(1, 0);
    return nal(3, 8, w.trailing());
}

struct SliceSpec {
    int type = 0;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
    // Reference value of the NAL header; at 0 the slice carries no marking section.
    int ref = 2;
    bool idr = false;
    // Must fit the sequence set: -1 goes with frame_mbs_only, the others with a set that allows
    // fields.
    int field = -1;  // -1 frame stream; 0 frame slice, 1 top, 2 bottom in a field stream
    int override_refs = 0;  // > 0: num_ref_idx_active_minus1 + 1
    bool weights = false;   // write a weight table for every reference
    // Has to end with operation 0, as the writer adds no terminator of its own.
    std::vector<std::pair<int, int>> mmco;  // op, operand
    bool cabac = false;
    // With an initial QP of 26, 4 gives QP 30 and a scale of 0.85 x 2^3 = 6.8.
    int qp_delta = 4;
};
Bytes slice_nal(const SliceSpec& s) {
    BitWriter w;
    // Slice types are written as 5 to 9, meaning that all slices of the picture share the type;
    // parsers reduce them modulo 5. The frame number is 1, in 4 bits.
    w.ue(0).ue(std::uint64_t(s.type + 5)).ue(0).u(4, 1);
    if (s.field >= 0) {
        w.u(1, s.field > 0);
        if (s.field > 0) w.u(1, s.field == 2);
    }
    if (s.idr) w.ue(0);
    w.u(4, 2);  // pic_order_cnt_lsb
    bool p = s.type == 0 || s.type == 3, b = s.type == 1;
    if (b) w.u(1, 1);
    int refs = 1;
    if (p || b) {
        w.u(1, s.override_refs > 0);
        if (s.override_refs > 0) {
            // The field holds the count minus one. A B slice also has to give the size of its
            // second list, here one reference.
            w.ue(std::uint64_t(s.override_refs - 1));
            refs = s.override_refs;
            if (b) w.ue(0);
        }
    }
    if (p || b) w.u(1, 0);      // no reordering, list 0
    if (b) w.u(1, 0);           // list 1
    // Needs a set with weighted prediction on. Reference i gets luma weight i + 1 and offset -i,
    // then chroma pairs (1, 2) and (3, 4), so a test can tell from any entry whether the table was
    // read in step.
    if (s.weights && p) {
        w.ue(5).ue(5);
        for (int i = 0; i < refs; i++) w.u(1, 1).se(i + 1).se(-i).u(1, 1).se(1).se(2).se(3).se(4);
    }
    if (s.ref) {
        if (s.idr) {
            w.u(1, 0).u(1, 0);
        } else {
            w.u(1, !s.mmco.empty());
            for (auto [op, arg] : s.mmco) {
                w.ue(std::uint64_t(op));
                // Operation 3 takes two operands; the same number is written here and again by the
                // next line. Operations 0 and 5 take none.
                if (op == 3) w.ue(std::uint64_t(arg));  // two operands
                if (op != 0 && op != 5) w.ue(std::uint64_t(arg));
            }
        }
    }
    if (s.cabac && s.type != 2 && s.type != 4) w.ue(1);
    w.se(s.qp_delta);
    // Filler after the header, so that the payload does not end right at the QP difference.
    w.u(1, 0).u(8, 0xAA);  // some slice data
    return nal(s.ref, s.idr ? 5 : 1, w.trailing());
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes o;
    for (const auto& p : parts) o.insert(o.end(), p.begin(), p.end());
    return o;
}

TEST(Nal, SplitPayloadAndEmulationPrevention) {
    // Worked through: the stray 0xFF is skipped, the first unit covers bytes 1 to 7, the second 8
    // to 12 and the third 13 to 19. The last one has five bytes including its start code and is
    // not reported.
    Bytes s = {0xFF, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 5, 0, 0, 1, 0x65, 9, 9, 9, 0, 0, 1, 0x41, 7};
    std::uint8_t* start[SM_MAX_NAL];
    int len[SM_MAX_NAL];
    ASSERT_EQ(get_each_nal(s.data(), int(s.size()), start, len), 3);  // the last has too few bytes
    EXPECT_EQ(start[0] - s.data(), 1);
    EXPECT_EQ(len[0], 7);  // up to the zero byte of the four-byte code
    EXPECT_EQ(len[1], 5);
    EXPECT_EQ(len[2], 7);
    int type, ref;
    // Removes the start code and the header byte and moves the payload to the front: 7 bytes
    // become 3.
    EXPECT_EQ(get_ebsp(start[0], len[0], &type, &ref), 3);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(ref, 3);
    EXPECT_EQ(start[0][0], 1);
    // A start code without a header byte has no type to report.
    Bytes bare = {0, 0, 1};
    EXPECT_EQ(get_ebsp(bare.data(), 3, &type, &ref), -1);

    Bytes many;
    for (int i = 0; i < 25; i++) many = cat({many, {0, 0, 1, 0x09, 0xF0, 0x11, 0x22}});
    // Of 25 units, 19 are reported; the rest must not be written past the caller's arrays.
    EXPECT_EQ(get_each_nal(many.data(), int(many.size()), start, len), 19);
    EXPECT_EQ(get_each_nal(many.data(), 2, start, len), 0);

    // A 3 is removed only after two zero bytes, even at the very end, and the zero count starts
    // anew after each removal. {0, 3, 0, 3} therefore stays as it is.
    struct Case {
        Bytes in, out;
    } cases[] = {{{0, 0, 3, 1}, {0, 0, 1}}, {{0, 0, 3}, {0, 0}}, {{0, 0, 3, 0, 0, 3, 0}, {0, 0, 0, 0, 0}},
                 {{0, 3, 0, 3}, {0, 3, 0, 3}}};
    for (auto& c : cases) {
        Bytes b = c.in;
        int n = ebsp_2_rbsp(b.data(), int(b.size()));
        EXPECT_EQ(Bytes(b.begin(), b.begin() + n), c.out);
    }
}

TEST(Mpeg2Picture, TypeAndQuantiserScale) {
    auto picture = [](int type) { return Bytes{0, 0, 1, 0x00, 0x00, std::uint8_t(type << 3 | 0x07), 0xFF, 0xF8}; };
    // The last argument lands in bit 4 of the eighth byte, the q_scale_type flag.
    auto ext = [](int qst) { return Bytes{0, 0, 1, 0xB5, 0x8F, 0xFF, 0xF3, std::uint8_t(0x40 | qst << 4), 0x80}; };
    // Quantiser code 10 means 20 on the linear scale and 12 on the non-linear one. The cases
    // without an extension expect 12, so a missing extension counts as non-linear.
    Bytes slice = {0, 0, 1, 0x01, 10 << 3, 0x11, 0x22};
    struct Case {
        Bytes cap;
        int rc, type;
        float q;
    } cases[] = {
        {cat({picture(1), ext(0), slice}), 0, 1, 20.0f},
        {cat({picture(2), ext(1), slice}), 0, 2, 12.0f},
        {cat({picture(3), slice}), 0, 3, 12.0f},
        {cat({picture(7), slice}), 0, 4, 12.0f},
        {cat({picture(2)}), -1, 2, -1.0f},
    };
    for (auto& c : cases) {
        picture_t pic{};
        // A marker that shows the last case, which has no slice, leaves the scale alone while
        // still setting the type.
        pic.qscale = -1.0f;
        pic.i_packet_count = 3;
        EXPECT_EQ(mpeg2_info(c.cap, &pic), c.rc);
        EXPECT_EQ(pic.i_type, c.type);
        EXPECT_EQ(pic.qscale, c.q);
        EXPECT_EQ(pic.b_field, 0);
        // The size is recomputed as packets times 184 and replaces the capture length, even when
        // parsing fails.
        EXPECT_EQ(pic.i_byte, 3 * 184);
    }
    // An extension header cut at the end of the capture is not read beyond it.
    for (std::size_t cut = 4; cut <= 9; cut++) {
        Bytes e = ext(0);
        Bytes cap = cat({picture(1), Bytes(e.begin(), e.begin() + long(cut))});
        picture_t pic{};
        EXPECT_EQ(mpeg2_info(cap, &pic), -1);
        // The packet count is 0 here, which is charged as one packet.
        EXPECT_EQ(pic.i_byte, 184);
    }
}

TEST(H264Picture, TypesQuantiserScaleAndFields) {
    Group g;
    Bytes sets = cat({sps_nal(77, true), pps_nal(false, false, 0)});
    struct Case {
        SliceSpec s;
        int rc, type;
        float q;
    } cases[] = {
        {{.type = 0, .qp_delta = 4}, 0, 2, 6.8f},
        {{.type = 2, .idr = true, .qp_delta = -14}, 0, 1, 0.85f},
        {{.type = 4, .qp_delta = -8}, 0, 1, 1.7f},
        {{.type = 3}, 0, 2, 6.8f},
        {{.type = 1, .ref = 0}, 0, 3, 6.8f},
    };
    for (auto& c : cases) {
        picture_t pic{};
        EXPECT_EQ(h264_info(g.sm, cat({sets, slice_nal(c.s)}), &pic), c.rc);
        EXPECT_EQ(pic.i_type, c.type);
        EXPECT_FLOAT_EQ(pic.qscale, c.q);
        EXPECT_EQ(pic.i_byte, 184);
    }
    // Field slices of an interlaced stream: the first field counts, the bottom one does not.
    Bytes fsets = cat({sps_nal(100, false), pps_nal(true, false, 0)});
    picture_t pic{};
    // Sends the interlaced sets once; the two calls after it contain only a slice and use the sets
    // stored for channel 0.
    EXPECT_EQ(h264_info(g.sm, cat({fsets, slice_nal({.field = 1, .cabac = true})}), &pic), 0);
    EXPECT_EQ(pic.b_field, 1);
    EXPECT_EQ(h264_info(g.sm, slice_nal({.field = 2, .cabac = true}), &pic), -1);
    EXPECT_EQ(h264_info(g.sm, slice_nal({.field = 0, .cabac = true}), &pic), 0);
    EXPECT_EQ(pic.b_field, 0);
}

TEST(H264Picture, ParameterSetsArrivingLater) {
    Group g;
    picture_t pic{};
    Bytes idr = slice_nal({.type = 2, .idr = true});
    // The result 1 means that a slice was found but a parameter set it needs is not there; -1
    // means that no slice was found.
    EXPECT_EQ(h264_info(g.sm, idr, &pic), 1);
    EXPECT_EQ(h264_info(g.sm, cat({pps_nal(false, false, 0), idr}), &pic), 1);  // no SPS yet
    // The slice becomes readable as soon as both sets are known, here within the same capture.
    EXPECT_EQ(h264_info(g.sm, cat({sps_nal(66, true), pps_nal(false, false, 0), idr}), &pic), 0);
    EXPECT_EQ(h264_info(g.sm, Bytes{0, 0, 1, 0x09, 0x10, 0, 0}, &pic), -1);  // no slice at all
    EXPECT_EQ(h264_info(g.sm, slice_nal({}), &pic, 1), 1);  // another channel has its own sets
}

TEST(H264Picture, ASetReplacingASeparatePlaneSetReadsNoColourPlane) {
    Group g;
    BitWriter w;  // 4:4:4 coded as three separate colour planes
    // Profile 244 with chroma format 3, followed by the separate-plane flag set to 1.
    w.u(8, 244).u(16, 0x001E).ue(0).ue(3).u(1, 1).ue(0).ue(0).u(1, 0).u(1, 0);
    w.ue(0).ue(0).ue(0).ue(1).u(1, 0).ue(9).ue(9).u(1, 1).u(1, 1).u(1, 0).u(1, 0);
    Bytes planes = nal(3, 7, w.trailing());
    Bytes pps = pps_nal(false, false, 0);
    picture_t pic{};
    // No slice in the capture, hence -1, but the sets are stored all the same.
    ASSERT_EQ(h264_info(g.sm, cat({planes, pps}), &pic), -1);
    ASSERT_EQ(g.sm->channel[0].sps[0].separate_colour_plane_flag, 1);
    // The same id now 4:2:0: its slices carry no colour_plane_id.
    EXPECT_EQ(h264_info(g.sm, cat({sps_nal(100, true), pps, slice_nal({.qp_delta = 4})}), &pic), 0);
    const slice_header_t& sh = g.sm->channel[0].sh;
    // If the old flag lived on, two bits would be taken for a plane id and the rest would shift:
    // from 0001 0010 the frame number would come out as 4 instead of 1.
    EXPECT_EQ(sh.colour_plane_id, 0);
    EXPECT_EQ(sh.frame_num, 1);
    EXPECT_EQ(sh.pic_order_cnt_lsb, 2);
    EXPECT_EQ(sh.slice_qp_delta, 4);
    EXPECT_FLOAT_EQ(pic.qscale, 6.8f);
}

TEST(H264Picture, MemoryManagementAndThirtyTwoFieldReferences) {
    Group g;
    picture_t pic{};
    Bytes sets = cat({sps_nal(77, true), pps_nal(true, false, 2)});
    // The QP difference follows the marking operations in the header, so it comes out right only
    // if each operation consumed exactly its own operands.
    EXPECT_EQ(h264_info(g.sm, cat({sets, slice_nal({.mmco = {{1, 3}, {0, 0}}, .cabac = true, .qp_delta = -5})}), &pic), 0);
    EXPECT_EQ(g.sm->channel[0].sh.slice_qp_delta, -5);
    EXPECT_EQ(g.sm->channel[0].sh.model_number, 1);
    // Covers operations 2 to 6; the call above covered 1.
    EXPECT_EQ(h264_info(g.sm, slice_nal({.mmco = {{3, 2}, {2, 1}, {6, 4}, {4, 2}, {5, 0}, {0, 0}}, .cabac = true, .qp_delta = 7}), &pic), 0);
    EXPECT_EQ(g.sm->channel[0].sh.slice_qp_delta, 7);

    // A P field slice may use 32 references, each with a weight entry.
    Bytes fsets = cat({sps_nal(77, false), pps_nal(false, true, 0)});
    // The reference count comes from the override in the slice, as the picture set defaults to
    // one.
    EXPECT_EQ(h264_info(g.sm, cat({fsets, slice_nal({.field = 1, .override_refs = 32, .weights = true, .qp_delta = -3})}), &pic), 0);
    const slice_header_t& sh = g.sm->channel[0].sh;
    EXPECT_EQ(sh.num_ref_idx_active[0], 32);
    // The last entry, for i = 31, has weight 31 + 1 = 32 and 4 as its second chroma offset. Arrays
    // sized for 16 frame references would not hold it.
    EXPECT_EQ(sh.wp_weight[0][31][0], 32);
    EXPECT_EQ(sh.wp_offset[0][31][2], 4);
    EXPECT_EQ(sh.slice_qp_delta, -3);
}

TEST(H264Syntax, OverrunsAndLongCodes) {
    // A parameter set cut short keeps the slot's earlier state.
    seq_parameter_set_rbsp_t sps[SM_MAX_SPS] = {};
    Bytes full = sps_nal(66, true);
    // Skips the four-byte start code and the header byte.
    Bytes payload(full.begin() + 5, full.end());
    // Three bytes end right after the level, before the set's id, so no slot may be marked as
    // used.
    EXPECT_EQ(ProcessSPS(payload.data(), 3, sps), 1);
    EXPECT_EQ(sps[0].b_used, 0);
    EXPECT_EQ(ProcessSPS(payload.data(), int(payload.size()), sps), 0);
    EXPECT_EQ(sps[0].b_used, 1);
    // A failed update must not disable the set that was stored before.
    EXPECT_EQ(ProcessSPS(payload.data(), 3, sps), 1);
    EXPECT_EQ(sps[0].b_used, 1);

    // Exp-Golomb codes whose zero run reaches the end, or is 32 or longer.
    Bytes zeros(4, 0);
    int pos = 0;
    EXPECT_EQ(read_ue_v(4, zeros.data(), &pos), 0u);
    // The position moves beyond the 32 bits available, which is how an overrun stays visible to
    // the caller; later reads return 0.
    EXPECT_GT(pos, 32);
    EXPECT_EQ(read_u_v(3, 4, zeros.data(), &pos), 0u);
    BitWriter w;
    // A code with 40 leading zeros, 81 bits long. Its value is held at 0xFFFFFFFF, yet all its
    // bits must be consumed for the marker 0x5A to be read correctly.
    w.u(40, 0).u(1, 1).u(40, 0).u(8, 0x5A);
    Bytes longcode = w.trailing();
    pos = 0;
    EXPECT_EQ(read_ue_v(int(longcode.size()), longcode.data(), &pos), 0xFFFFFFFFu);
    EXPECT_EQ(read_u_v(8, int(longcode.size()), longcode.data(), &pos), 0x5Au);

    // A redundant slice whose first list modification has the largest difference.
    pic_parameter_set_rbsp_t rpps[SM_MAX_PPS] = {};
    BitWriter rp;
    // The last flag announces a redundant picture count in each slice header.
    rp.ue(0).ue(0).u(1, 0).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0).u(1, 1).u(1, 0).u(1, 1);
    Bytes rpps_bytes = rp.trailing();
    ASSERT_EQ(ProcessPPS(rpps_bytes.data(), int(rpps_bytes.size()), rpps), 0);
    ASSERT_EQ(ProcessSPS(payload.data(), int(payload.size()), sps), 0);
    BitWriter rs;
    // The coded difference is one less than the real one, so the real one is 2^32 - 1 and does not
    // fit a signed integer. The stored index is expected to stop at 0x7FFFFFFF, and the QP
    // difference of 2 shows that parsing stayed in step.
    rs.ue(0).ue(5).ue(0).u(4, 0).u(4, 0).ue(1).u(1, 0).u(1, 1).ue(0).ue(0xFFFFFFFEu).ue(3).se(2);
    Bytes rs_bytes = rs.trailing();
    slice_header_t rsh{};
    rsh.nal_reference_idc = 0;
    EXPECT_EQ(ProcessSH(rs_bytes.data(), int(rs_bytes.size()), sps, rpps, &rsh), 0);
    EXPECT_EQ(rsh.redundant_slice_ref_idx, 0x7FFFFFFF);
    EXPECT_EQ(rsh.slice_qp_delta, 2);

    // Slice-group ids counted by the stream end with the payload.
    BitWriter p;
    // Map type 6 announces about four billion group ids, but only 16 bits follow. The loop has to
    // end with the data, not with the count.
    p.ue(0).ue(0).u(1, 0).u(1, 0).ue(3).ue(6).ue(0xFFFFFFF0u).u(16, 0xFFFF);
    Bytes pps_bytes = p.trailing();
    pic_parameter_set_rbsp_t pps[SM_MAX_PPS] = {};
    EXPECT_EQ(ProcessPPS(pps_bytes.data(), int(pps_bytes.size()), pps), 1);
}

// --- fixtures: every slice header against the trace; cut short, refused

std::map<std::string, long long> slice_fields(const slice_header_t& sh) {
    // Keys are spelled as in the trace. The header stores reference counts, while the trace has
    // them minus one, hence the subtraction.
    return {{"first_mb_in_slice", sh.start_mb_nr},
            {"pic_parameter_set_id", sh.pic_parameter_set_id},
            {"frame_num", sh.frame_num},
            {"field_pic_flag", sh.field_pic_flag},
            {"bottom_field_flag", sh.bottom_field_flag},
            {"idr_pic_id", sh.idr_pic_id},
            {"pic_order_cnt_lsb", sh.pic_order_cnt_lsb},
            {"delta_pic_order_cnt_bottom", sh.delta_pic_order_cnt_bottom},
            {"direct_spatial_mv_pred_flag", sh.direct_spatial_mv_pred_flag},
            {"num_ref_idx_l0_active_minus1", sh.num_ref_idx_active[0] - 1},
            {"num_ref_idx_l1_active_minus1", sh.num_ref_idx_active[1] - 1},
            {"ref_pic_list_modification_flag_l0", sh.ref_pic_list_reordering_flag[0]},
            {"luma_log2_weight_denom", sh.luma_log2_weight_denom},
            {"chroma_log2_weight_denom", sh.chroma_log2_weight_denom},
            {"luma_weight_l0[0]", sh.wp_weight[0][0][0]},
            {"luma_offset_l0[0]", sh.wp_offset[0][0][0]},
            {"no_output_of_prior_pics_flag", sh.no_output_of_prior_pics_flag},
            {"long_term_reference_flag", sh.long_term_reference_flag},
            {"adaptive_ref_pic_marking_mode_flag", sh.adaptive_ref_pic_buffering_flag},
            {"cabac_init_idc", sh.model_number},
            {"slice_qp_delta", sh.slice_qp_delta}};
}

class H264Fixture : public testing::TestWithParam<const char*> {};

TEST_P(H264Fixture, SliceHeadersMatchTheTrace) {
    std::string name = std::string("h264/") + GetParam() + ".264";
    auto units = r582::vectors::split_units(r582::vectors::read_file(name));
    std::vector<r582::vectors::TraceUnit> trace;
    for (auto& u : r582::vectors::read_trace(name + ".trace"))
        if (u.title == "Sequence Parameter Set" || u.title == "Picture Parameter Set" || u.title == "Slice Header")
            trace.push_back(u);
    seq_parameter_set_rbsp_t sps[SM_MAX_SPS] = {};
    pic_parameter_set_rbsp_t pps[SM_MAX_PPS] = {};
    slice_header_t sh{};
    std::size_t t = 0, slices = 0;
    // Units and trace entries are walked in step. Both sides are filtered to the same kinds,
    // sequence sets, picture sets and slices, so entry t always belongs to the current unit.
    for (const auto& u : units) {
        int type = u[0] & 0x1F;
        if (type != 1 && type != 5 && type != 7 && type != 8) continue;
        ASSERT_LT(t, trace.size());
        const auto& tu = trace[t++];
        Bytes rbsp(u.begin() + 1, u.end());
        rbsp.resize(std::size_t(ebsp_2_rbsp(rbsp.data(), int(rbsp.size()))));
        if (type == 7) {
            ASSERT_EQ(ProcessSPS(rbsp.data(), int(rbsp.size()), sps), 0);
            continue;
        }
        if (type == 8) {
            ASSERT_EQ(ProcessPPS(rbsp.data(), int(rbsp.size()), pps), 0);
            EXPECT_EQ(pps[0].pic_init_qp_minus26, tu.get("pic_init_qp_minus26"));
            EXPECT_EQ(pps[0].weighted_bipred_idc, tu.get("weighted_bipred_idc"));
            continue;
        }
        // The slice header parser takes these two as input: they come from the NAL header, which
        // is not part of the payload, and they decide which fields are present.
        sh.idr_flag = type == 5;
        sh.nal_reference_idc = u[0] >> 5 & 3;
        ASSERT_EQ(ProcessSH(rbsp.data(), int(rbsp.size()), sps, pps, &sh), 0) << name << " slice " << slices;
        slices++;
        int coded_type = int(tu.get("slice_type"));
        EXPECT_EQ(sh.slice_type, coded_type % 5);
        // Fields a slice does not code are skipped; those every slice codes
        // must be matched, so that a name the trace spells otherwise is noticed.
        std::set<std::string> matched;
        for (auto& [field, got] : slice_fields(sh)) {
            // A value no field takes, marking a name the trace does not have for this slice.
            long long want = tu.get(field, -999999);
            if (want != -999999) {
                EXPECT_EQ(got, want) << name << " slice " << slices << " " << field;
                matched.insert(field);
            }
        }
        for (const char* f : {"first_mb_in_slice", "pic_parameter_set_id", "frame_num", "slice_qp_delta"})
            EXPECT_TRUE(matched.count(f)) << name << " slice " << slices << " " << f << " not compared";
        // Calculated in single precision in the same form as expected of the parser, since the
        // comparison is exact.
        float want_q = std::pow(2.0f, (float(26 + pps[0].pic_init_qp_minus26 + tu.get("slice_qp_delta")) - 12.0f) / 6.0f) * 0.85f;
        EXPECT_EQ(get_qscale(&sh), want_q);

        // Cut before the end of slice_qp_delta, the header is refused; from there on it parses.
        const auto* qd = tu.field("slice_qp_delta");
        ASSERT_NE(qd, nullptr);
        // Trace positions count the NAL header byte, which the payload lacks, hence the 8 bits
        // less. With 30 header bits, cuts of 0 to 3 bytes are refused and those of 4 and 5 bytes
        // are accepted.
        int header_bits = qd->pos + qd->nbits - 8;
        for (std::size_t cut = 0; cut < rbsp.size() && int(cut * 8) < header_bits + 16; cut++) {
            std::unique_ptr<std::uint8_t[]> part(new std::uint8_t[cut]);
            if (cut) std::memcpy(part.get(), rbsp.data(), cut);
            // Parsing into a copy keeps a refused header from disturbing sh, which is used again
            // for the next slice.
            slice_header_t s2 = sh;
            EXPECT_EQ(ProcessSH(part.get(), int(cut), sps, pps, &s2), int(cut * 8) < header_bits ? 1 : 0)
                << name << " cut " << cut;
        }
    }
    // Guards against a test that passes because nothing was compared, or because trace entries
    // were left over.
    EXPECT_GT(slices, 0u);
    EXPECT_EQ(t, trace.size());
}

TEST_P(H264Fixture, CapturedAccessUnitsGiveTypeAndScale) {
    std::string name = std::string("h264/") + GetParam() + ".264";
    auto es = r582::vectors::read_file(name);
    std::vector<r582::vectors::TraceUnit> first_slices;  // first slice of each access unit
    std::vector<float> want_q;                           // its quantiser scale
    // Kept per id, because a stream may hold several picture sets and each slice names its own.
    std::map<long long, long long> init_qp;              // pic_init_qp_minus26 by PPS id
    bool in_packet = false;
    for (auto& u : r582::vectors::read_trace(name + ".trace")) {
        if (u.title.rfind("Packet:", 0) == 0) in_packet = true;
        if (u.title == "Picture Parameter Set") init_qp[u.get("pic_parameter_set_id")] = u.get("pic_init_qp_minus26");
        // Only the first slice after a packet line counts, as the parser also takes type and scale
        // from the first slice.
        if (u.title == "Slice Header" && in_packet) {
            first_slices.push_back(u);
            long long qp = 26 + init_qp.at(u.get("pic_parameter_set_id")) + u.get("slice_qp_delta");
            want_q.push_back(std::pow(2.0f, (float(qp) - 12.0f) / 6.0f) * 0.85f);
            in_packet = false;
        }
    }
    // Access units start at an AUD or parameter set, or a slice with first_mb 0.
    std::vector<std::size_t> au_starts;
    auto units = r582::vectors::split_units(es);
    std::size_t off = 0;
    bool pending_prefix = false;
    std::vector<std::size_t> positions;
    // Positions of three-byte start codes, in the same order as units, so that index k fits both.
    // The extra zero of a four-byte code stays at the end of the preceding unit.
    for (std::size_t i = 0; i + 3 <= es.size(); i++)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) positions.push_back(i);
    for (std::size_t k = 0; k < units.size(); k++) {
        int type = units[k][0] & 0x1F;
        off = positions[k];
        // A first macroblock number of 0 is coded as a single 1 bit, the top bit of the byte after
        // the header.
        bool first_mb0 = (type == 1 || type == 5) && (units[k][1] & 0x80);
        if (type == 9 || type == 7 || type == 6 || type == 8) {
            // Several prefix units in a row open one access unit; the slice that follows clears
            // the flag without opening another.
            if (!pending_prefix) au_starts.push_back(off);
            pending_prefix = true;
        } else if (first_mb0) {
            if (!pending_prefix) au_starts.push_back(off);
            pending_prefix = false;
        }
    }
    ASSERT_FALSE(first_slices.empty()) << name;
    ASSERT_EQ(au_starts.size(), first_slices.size()) << name;
    // One group serves the whole stream, since later access units rely on parameter sets sent with
    // earlier ones.
    Group g;
    g.sm->coding_type = 1;
    for (std::size_t a = 0; a < au_starts.size(); a++) {
        std::size_t end = a + 1 < au_starts.size() ? au_starts[a + 1] : es.size();
        Bytes cap(es.begin() + long(au_starts[a]), es.begin() + long(end));
        picture_t pic{};
        pic.i_packet_count = 7;
        const auto& ts = first_slices[a];
        int rc = h264_info(g.sm, cap, &pic);
        // A bottom field is refused for the allocation, but its type and field flag are filled in
        // and checked below.
        EXPECT_EQ(rc, ts.get("bottom_field_flag", 0) ? -1 : 0) << name << " picture " << a;
        int st = int(ts.get("slice_type")) % 5;
        EXPECT_EQ(pic.i_type, st == 2 || st == 4 ? 1 : st == 1 ? 3 : 2);
        EXPECT_EQ(pic.b_field, ts.get("field_pic_flag", 0));
        EXPECT_EQ(pic.i_byte, 7 * 184);
        if (rc == 0) {
            EXPECT_EQ(pic.qscale, want_q[a]) << name << " picture " << a;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(X264, H264Fixture,
                         testing::ValuesIn(r582::vectors::kH264Streams));

class Mpeg2Fixture : public testing::TestWithParam<const char*> {};

TEST_P(Mpeg2Fixture, PicturesMatchTheTrace) {
    std::string name = std::string("m2v/") + GetParam() + ".m2v";
    auto es = r582::vectors::read_file(name);
    struct Want {
        // A qcode of -1 means that no slice has been seen yet, so only the first slice of a
        // picture sets it.
        int type, q_scale_type = 0, qcode = -1;
    };
    std::vector<Want> want;
    for (auto& u : r582::vectors::read_trace(name + ".trace")) {
        if (u.title == "Picture Header") want.push_back({int(u.get("picture_coding_type"))});
        if (u.title == "Picture Coding Extension" && !want.empty()) want.back().q_scale_type = int(u.get("q_scale_type"));
        if (u.title == "Slice Header" && !want.empty() && want.back().qcode < 0)
            want.back().qcode = int(u.get("quantiser_scale_code"));
    }
    std::vector<std::size_t> pics;
    // Start code 00 is a picture header; each capture begins there, without the sequence headers
    // before it.
    for (std::size_t i = 0; i + 4 <= es.size(); i++)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0) pics.push_back(i);
    ASSERT_EQ(pics.size(), want.size());
    ASSERT_FALSE(pics.empty());
    for (std::size_t k = 0; k < pics.size(); k++) {
        std::size_t end = k + 1 < pics.size() ? pics[k + 1] : es.size();
        // At most 64 bytes per picture, enough for the headers and the start of the first slice.
        Bytes cap(es.begin() + long(pics[k]), es.begin() + long(std::min(end, pics[k] + 64)));
        picture_t pic{};
        ASSERT_EQ(mpeg2_info(cap, &pic), 0) << name << " " << k;
        EXPECT_EQ(pic.i_type, want[k].type);
        int q = want[k].qcode;
        // The flag selects the table; without it the scale is twice the code.
        EXPECT_EQ(pic.qscale, float(want[k].q_scale_type ? Non_Linear_quantizer_scale[q] : 2 * q)) << name << " " << k;
        // Any cut before the slice's quantiser byte finds no slice.
        std::size_t slice_at = 0;
        for (std::size_t i = 0; i + 4 < cap.size(); i++)
            if (cap[i] == 0 && cap[i + 1] == 0 && cap[i + 2] == 1 && cap[i + 3] == 1) {
                slice_at = i;
                break;
            }
        // The quantiser byte is at slice_at + 4. The longest cut here, slice_at + 5 bytes, still
        // includes it and is refused all the same, so the parser needs at least one byte after it.
        for (std::size_t cut = 0; cut < slice_at + 6; cut++) {
            picture_t p2{};
            EXPECT_EQ(mpeg2_info(Bytes(cap.begin(), cap.begin() + long(cut)), &p2), -1) << name << " cut " << cut;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mpeg2, Mpeg2Fixture,
                         testing::ValuesIn(r582::vectors::kMpeg2Streams));

}  // namespace
