/*
 * Checks how an encoded stream is cut into pictures and how a capture of one picture is read back
 * through registers. The first two tests work on bytes alone: vector files are split, and a
 * capture is computed from a picture, a list of kept types and a size limit. The last test hands
 * split pictures to a model on the register bus, arms it, and compares the bytes it returns with
 * the computed capture.
 */
#include "platform/fpga/capture/out_capture_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/vectors/vectors.h"

namespace {

using namespace r582::plat;
using Bytes = std::vector<std::uint8_t>;

// An H.264 header carries its type in the low five bits: 0x65 gives 5, 0x68 gives 8 and 0x67 gives
// 7. SEI, type 6, is not listed.
constexpr std::uint16_t kTypes[5] = {5, 2, 1, 8, 7};

bool has_unit(const Bytes& b, std::uint8_t header) {
    // Adding to i instead of subtracting from size() keeps the unsigned bound from wrapping when b
    // has fewer than four bytes.
    for (std::size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == header) return true;
    return false;
}

TEST(OutCapture, PicturesAsFfprobeCountsThem) {
    for (std::string f : {"moving.264", "noise.264", "calm.264", "moving.m2v", "noise.m2v"}) {
        Bytes es = r582::vectors::read_file("statmux/" + f);
        ASSERT_FALSE(es.empty()) << f;
        int codec = f.ends_with(".264") ? 1 : 0;
        auto pics = split_pictures(codec, es);
        auto expect = r582::vectors::read_flat("statmux/" + f + ".expect");
        EXPECT_EQ(std::to_string(pics.size()), expect["streams.stream.0.nb_read_frames"]) << f;
        std::size_t total = 0;
        for (auto& p : pics) total += p.size();
        EXPECT_EQ(total, es.size()) << f << ": every byte in one picture";
    }
}

TEST(OutCapture, BytesAfterTheFirstStartCode) {
    auto m2v = split_pictures(0, r582::vectors::read_file("statmux/moving.m2v"));
    ASSERT_GE(m2v.size(), 3u);
    Bytes first = out_capture_bytes(0, m2v[0], kTypes, 1024);
    EXPECT_EQ(first[0], 0xB3) << "an MPEG-2 capture starts with the sequence header's code";
    EXPECT_TRUE(std::equal(first.begin(), first.end(), m2v[0].begin() + 3));
    EXPECT_EQ(out_capture_bytes(0, m2v[1], kTypes, 1024)[0], 0x00) << "a picture without sequence header";
    EXPECT_EQ(out_capture_bytes(0, m2v[0], kTypes, 20).size(), 20u);

    auto avc = split_pictures(1, r582::vectors::read_file("statmux/noise.264"));
    Bytes idr = out_capture_bytes(1, avc[0], kTypes, 1024);
    EXPECT_EQ(idr[0], 0x67) << "an H.264 capture starts with the first kept NAL header";
    // has_unit needs a start code before the header, so this also shows that only the first start
    // code is dropped.
    EXPECT_TRUE(has_unit(idr, 0x68));
    EXPECT_TRUE(has_unit(idr, 0x65));
    EXPECT_TRUE(has_unit(avc[0], 0x06)) << "x264 sends its SEI";
    EXPECT_FALSE(has_unit(idr, 0x06)) << "SEI is not a kept type";
    const std::uint16_t slices_only[5] = {5, 1, 0, 0, 0};
    EXPECT_EQ(out_capture_bytes(1, avc[0], slices_only, 1024)[0], 0x65);
    EXPECT_TRUE(out_capture_bytes(1, avc[0], std::vector<std::uint16_t>(5, 0), 1024).empty());
}

TEST(OutCapture, ArmStatusDataAndFaults) {
    auto model = FpgaModel::create();
    auto cap = OutCaptureModel::install(*model);
    for (int k = 0; k < 5; ++k) model->write(kOutNalTypes + 2 * k, kTypes[k]);
    auto pics = split_pictures(1, r582::vectors::read_file("statmux/moving.264"));
    ASSERT_GE(pics.size(), 2u);
    cap->set_pictures(5, {pics[0], pics[1]});
    // Each port's registers are 2 bytes apart, so port 5 sits at +10 and port 6 at +12.
    const std::uint32_t mode = kOutCapMode + 10, status = kOutCapStatus + 10;

    model->write(mode, 1);
    EXPECT_EQ(model->read(status), 0) << "the codec alone does not arm";
    // Arming takes two writes: bit 1 is set, then released, while bit 0 keeps the codec at 1.
    model->write(mode, 3);
    model->write(mode, 1);
    Bytes want = out_capture_bytes(1, pics[0], kTypes, 1024);
    // Bit 0 says a capture is there and the length sits above it.
    EXPECT_EQ(model->read(status), want.size() << 1 | 1);
    EXPECT_EQ(model->read(kOutFramePkts + 10), out_picture_packets(pics[0].size()));
    Bytes got;
    for (std::size_t j = 0; j <= want.size(); ++j) {
        model->write(kOutCapIndex + 10, std::uint16_t(j));
        got.push_back(std::uint8_t(model->read(kOutCapData + 10)));
    }
    EXPECT_EQ(got.back(), 0) << "past the capture";
    got.pop_back();
    EXPECT_EQ(got, want);
    EXPECT_EQ(cap->port(5).reads_past_end, 1u);
    EXPECT_EQ(model->read(kOutCapStatus + 12), 0) << "other ports untouched";

    model->write(mode, 3);
    EXPECT_EQ(model->read(status), 0) << "clearing drops the capture";
    model->write(mode, 1);
    EXPECT_EQ(cap->captures(5).at(1).bytes, out_capture_bytes(1, pics[1], kTypes, 1024)) << "the next picture";

    // Only the reported length changes: 2000 << 1 | 1 is 4001.
    cap->set_len_override(5, 2000);
    EXPECT_EQ(model->read(status), 4001);
    // With hold on, arming still counts but captures nothing, hence three arms and two captures.
    cap->set_hold(5, true);
    model->write(mode, 3);
    model->write(mode, 1);
    EXPECT_EQ(model->read(status), 0);
    EXPECT_EQ(cap->port(5).arms, 3u);
    EXPECT_EQ(cap->port(5).captures, 2u);
}

}  // namespace
