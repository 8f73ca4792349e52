// ffmpeg's own bursts: AC-3, E-AC-3, MP2 and AAC wrapped by its spdif muxer,
// also repacked as 20- and 24-bit words and as SMPTE 337 bursts. The
// plug-in's output is the source stream byte for byte.
#include <gtest/gtest.h>

#include <algorithm>

#include "bw_harness.h"

namespace {

using namespace bwtest;
namespace rec = bw::rec;

struct Source {
    const char* name;
    bool per_frame;  // AAC: compared frame by frame
    std::uint32_t bit_rate;
    bool smpte_too;  // the data type means the same in SMPTE 337
};
constexpr Source kSources[] = {
    {"ac3", false, 192000, true},
    {"eac3", false, 192000, false},
    {"mp2", false, 192000, true},
    {"aac", true, 0, true},
};

TEST(Acceptance, FfmpegBurstsComeOutAsTheSourceStream) {
    for (const Source& src : kSources) {
        const Bytes es = read_fixture(std::string(src.name) + ".es");
        const Words w16 = words_of_s16le(read_fixture(std::string(src.name) + ".spdif"));
        const auto bursts = split_bursts(w16);
        ASSERT_GE(bursts.size(), 3u) << src.name;
        for (unsigned width : {16u, 20u, 24u}) {
            for (int mode : {0, 1, 2}) {  // IEC, SMPTE, IEC with only the input asked for
                const bool smpte = mode == 1;
                if (smpte && !src.smpte_too) continue;
                if (mode == 2 && width != 16) continue;
                SCOPED_TRACE(std::string(src.name) + " " + std::to_string(width) +
                             (smpte ? " SMPTE" : mode == 2 ? " IEC, input as asked" : " IEC"));
                Rig r;
                r.fw.settings.smpte = smpte;
                r.fw.settings.exact_input = mode == 2;
                ASSERT_EQ(r.fw.start(), 0);
                Words w = width == 16 && !smpte ? w16 : repack(bursts, width);
                if (width == 16 && !smpte) put_terminator(w);
                auto outs = outputs(r.run(w));
                if (src.per_frame) {
                    auto want = adts_frames(es);
                    ASSERT_EQ(outs.size(), want.size());
                    // the muxer pads odd frames to whole 16-bit words and counts the pad
                    for (std::size_t k = 0; k < want.size(); ++k) {
                        Bytes pad = want[k];
                        if (pad.size() % 2) pad.push_back(0);
                        EXPECT_TRUE(outs[k] == pad) << "frame " << k << ": " << outs[k].size() << " bytes of " << want[k].size();
                    }
                } else {
                    EXPECT_TRUE(concat(outs) == es) << concat(outs).size() << " of " << es.size();
                }
                EXPECT_EQ(outs.size(), bursts.size());
                EXPECT_EQ(r.f(rec::kParsed), bursts.size());
                EXPECT_EQ(r.f(rec::kParseFails), 0u);
                EXPECT_EQ(r.f(rec::kLossEvents), 0u);
                EXPECT_EQ(r.f(rec::kDropsTotal), 0u);
                EXPECT_EQ(r.f(rec::kInfoRate), 48000u);
                EXPECT_EQ(r.f(rec::kInfoMode), 2u);
                if (src.bit_rate) {
                    EXPECT_EQ(r.f(rec::kInfoBitRate), src.bit_rate);
                }
                EXPECT_EQ(r.fw.pending(), 0u);
            }
        }
    }
}

TEST(Acceptance, LossInARealStreamRepeatsMutesAndRecovers) {
    const Words w16 = words_of_s16le(read_fixture("ac3.spdif"));
    const auto bursts = split_bursts(w16);
    const Bytes es = read_fixture("ac3.es");
    ASSERT_EQ(bursts.size(), 10u);
    auto frame = [&](std::size_t k) { return Bytes(es.begin() + 768 * k, es.begin() + 768 * (k + 1)); };
    Rig r;
    r.fw.settings.repeat_on = 1;
    r.fw.settings.repeat_n = 1;
    r.fw.settings.mute_mode = 1;
    ASSERT_EQ(r.fw.start(), 0);
    // burst 3 cut off after 100 sample frames, silence up to burst 6
    Words w;
    for (std::size_t k = 0; k < bursts.size(); ++k) {
        const Burst& b = bursts[k];
        if (k == 3) put_burst(w, 16, b.pc, b.length, Bytes(b.payload.begin(), b.payload.begin() + 100), 100);
        else if (k == 4) w.resize(w.size() + 2 * (3 * b.frames - 100), 0);
        else if (k != 5) put_burst(w, 16, b.pc, b.length, b.payload, b.frames);
    }
    put_terminator(w);
    auto outs = outputs(r.run(w));
    const Bytes silence = read_fixture("silence.ac3");
    ASSERT_GE(outs.size(), 8u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(outs[k], frame(k)) << k;
    EXPECT_EQ(outs[3], frame(2));  // the one repeat
    EXPECT_EQ(outs[4], silence);   // then silence
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(outs[outs.size() - 4 + k], frame(6 + k)) << k;
    EXPECT_EQ(r.f(rec::kRepeatsTotal), 1u);
    EXPECT_GE(r.f(rec::kMutesTotal), 1u);
    EXPECT_EQ(r.f(rec::kLossEvents), 1u);
    EXPECT_EQ(r.f(rec::kLossState), 0u);
}

// A few bytes of padding missing after the third burst bring the fourth in
// early: the search restarts past the third, which never comes out. That
// frame is a drop, whether the call saw the fourth burst's successor or
// waits for it.
TEST(Acceptance, ABurstLostToAnEarlySuccessorIsCountedAsADrop) {
    const Bytes spdif = read_fixture("ac3.spdif");
    const Bytes es = read_fixture("ac3.es");
    ASSERT_EQ(spdif.size(), 10u * 6144);
    Bytes want(es.begin(), es.begin() + 2 * 768);
    want.insert(want.end(), es.begin() + 3 * 768, es.end());
    for (std::size_t cut : {2u, 4u, 6u, 8u}) {
        for (bool exact : {false, true}) {
            SCOPED_TRACE(std::to_string(cut) + " bytes cut" + (exact ? ", input as asked" : ""));
            Bytes b = spdif;
            b.erase(b.begin() + 3 * 6144 - std::ptrdiff_t(cut), b.begin() + 3 * 6144);
            Words w = words_of_s16le(b);
            put_terminator(w);
            Rig r;
            r.fw.settings.exact_input = exact;
            ASSERT_EQ(r.fw.start(), 0);
            auto calls = r.run(w);
            EXPECT_TRUE(concat(outputs(calls)) == want) << outputs(calls).size() << " frames out";
            EXPECT_EQ(r.f(rec::kDropsTotal), 1u);
            EXPECT_EQ(r.f(rec::kFrames), 10u);
            EXPECT_EQ(r.f(rec::kParseFails), 0u);
            EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.result == bw::kDropped; }), 1);
            EXPECT_EQ(r.fw.pending(), 0u);
        }
    }
}

}  // namespace
