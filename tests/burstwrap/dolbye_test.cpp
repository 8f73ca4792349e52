// Dolby E re-wrapped as AES3 pairs: against ffmpeg's s302m encoder, the
// channel-status CRCC against crccheck's CRC-8/EBU, and the 29.97 Hz cadence.
#include <gtest/gtest.h>

#include <sstream>

#include "burstwrap/dolbye_aes3e.h"
#include "bw_harness.h"

namespace {

using namespace bwtest;
namespace rec = bw::rec;

// Reads full 32-bit little-endian words, with the sample already left-aligned in the file: the
// bytes 00 20 87 6F become 0x6F872000. A tail shorter than four bytes is ignored.
Words words_of_s32le(const Bytes& b) {
    Words w(b.size() / 4);
    for (std::size_t i = 0; i < w.size(); ++i)
        w[i] = std::uint32_t(b[4 * i]) | std::uint32_t(b[4 * i + 1]) << 8 |
               std::uint32_t(b[4 * i + 2]) << 16 | std::uint32_t(b[4 * i + 3]) << 24;
    return w;
}

Words dolbye_words(unsigned width) {
    if (width == 16) return words_of_s16le(read_fixture("dolbye_1920.raw"));
    return words_of_s32le(read_fixture("dolbye_1920_" + std::to_string(width) + ".raw"));
}

// The V, U, C, F bits of sample pair i of a payload (header skipped): [a][b].
struct Vucf {
    unsigned v[2], u[2], c[2], f[2];
};
// A pair packs into (2 x width + 8) / 8 bytes: 5, 6 or 7 for 16, 20 or 24 bits. At most 56 bits
// are collected, so they fit the 64-bit accumulator. Bit 0 is the most significant bit of the
// pair's first byte.
Vucf vucf_of(const Bytes& payload, unsigned width, std::size_t i) {
    const unsigned n = (2 * width + 8) / 8;
    std::uint64_t acc = 0;
    for (unsigned k = 0; k < n; ++k) acc = acc << 8 | payload[4 + i * n + k];
    auto bit = [&](unsigned idx) { return unsigned(acc >> (8 * n - 1 - idx)) & 1; };
    Vucf r{};
    for (unsigned s = 0; s < 2; ++s) {
        // Each sample is followed by its four flag bits. With 16-bit words the flags start at bit
        // 16 for the first sample and at bit 36 for the second.
        unsigned at = s * (width + 4) + width;
        r.v[s] = bit(at), r.u[s] = bit(at + 1), r.c[s] = bit(at + 2), r.f[s] = bit(at + 3);
    }
    return r;
}

// Clears the V, U and C bits of every pair (ffmpeg leaves them 0).
Bytes masked(Bytes p, unsigned width) {
    const unsigned n = (2 * width + 8) / 8;
    for (std::size_t off = 4; off + n <= p.size(); off += n) {
        for (unsigned s = 0; s < 2; ++s)
            for (unsigned k = 0; k < 3; ++k) {
                unsigned idx = s * (width + 4) + width + k;
                // Bit 36 of a 16-bit pair is byte 4, mask 0x08. F is left as it is, so a
                // comparison of masked payloads still covers the block start bits.
                p[off + idx / 8] &= std::uint8_t(~(0x80 >> (idx % 8)));
            }
    }
    return p;
}

std::vector<Bytes> s302m_packets(unsigned width) {
    Bytes all = read_fixture("s302m_" + std::to_string(width) + ".bin");
    std::vector<Bytes> out;
    for (std::size_t i = 0; i + 4 <= all.size();) {
        // The big-endian size in the first two bytes leaves out the 4-byte header: 9600 means a
        // packet of 9604 bytes. The loop checks only that a header is present, so the fixture must
        // consist of whole packets.
        std::size_t n = 4 + (std::size_t(all[i]) << 8 | all[i + 1]);
        out.emplace_back(all.begin() + i, all.begin() + i + n);
        i += n;
    }
    return out;
}

Bytes default_block() {
    DolbyEAES3E_channel c{};
    c.fields.professional = 1;
    c.fields.non_audio = 1;
    c.fields.sample_freq = 1;
    DolbyEAES3E_Pack_cbytes(&c);
    return Bytes(c.cbytes, c.cbytes + 24);
}

TEST(DolbyE, ChannelStatusCrccIsCrc8Ebu) {
    std::istringstream in([] {
        Bytes b = read_fixture("cs_crc.txt");
        return std::string(b.begin(), b.end());
    }());
    int n = 0;
    // The count goes up once per hex and CRC pair that was read. Checking it after the loop keeps
    // an empty or missing fixture from passing with nothing compared.
    for (std::string hex, crc; in >> hex >> crc; ++n) {
        Bytes block;
        for (std::size_t i = 0; i < hex.size(); i += 2) block.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        ASSERT_EQ(block.size(), 23u);
        EXPECT_EQ(DolbyEAES3E_crc8_count(block.data(), 23), std::stoul(crc, nullptr, 16)) << hex;
    }
    EXPECT_EQ(n, 4);
    // the wrapper's own block: professional, non-audio, 48 kHz, the rest 0
    Bytes b = default_block();
    EXPECT_EQ(b[0], 0x83);
    for (int i = 1; i < 23; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[23], 0xEE);  // crccheck's value for this block (first line of the fixture)
}

TEST(DolbyE, PayloadMatchesTheS302mEncoderAtEveryWordWidth) {
    for (unsigned width : {16u, 20u, 24u}) {
        SCOPED_TRACE(width);
        Rig r;
        ASSERT_EQ(r.fw.start(), 0);
        auto outs = outputs(r.run(dolbye_words(width)));
        auto ref = s302m_packets(width);
        ASSERT_EQ(ref.size(), 2u);
        ASSERT_EQ(outs.size(), 2u);
        // 1920 pairs make 9604, 11,524 or 13,444 bytes at 16, 20 or 24 bits, the 4-byte header
        // included.
        const std::size_t size = 4 + 1920 * (2 * width + 8) / 8;
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(outs[k].size(), size);
            // header: packet size, two channels, id 0, bits per sample, alignment 0
            EXPECT_EQ(Bytes(outs[k].begin(), outs[k].begin() + 4), Bytes(ref[k].begin(), ref[k].begin() + 4));
            EXPECT_TRUE(masked(outs[k], width) == masked(ref[k], width)) << "burst " << k;
        }
        if (width == 16) {
            EXPECT_EQ(outs[0][0] << 8 | outs[0][1], 9600);
        }
        EXPECT_EQ(bw::get8(r.fw.record(), rec::kWordWidth), width);
        EXPECT_EQ(r.f(rec::kFrames), 2u);
        EXPECT_EQ(r.f(rec::kParsed), 0u);
    }
}

TEST(DolbyE, ChannelStatusAndBlockStartBitsFollowTheAes3Block) {
    Rig r;
    ASSERT_EQ(r.fw.start(), 0);
    // the 29.97 Hz cadence: burst lengths are no multiple of 192
    auto calls = r.run(words_of_s16le(read_fixture("dolbye_2997.raw")));
    auto outs = outputs(calls);
    ASSERT_EQ(outs.size(), 10u);
    const Bytes block = default_block();
    // The pair count runs on across the outputs, because the 192-pair block does not start again
    // with a burst. After a burst of 1602 pairs (8 x 192 + 66) the next one begins at position 66
    // of a block.
    std::size_t pair = 0;
    for (const Bytes& o : outs) {
        std::size_t pairs = (o.size() - 4) / 5;
        for (std::size_t i = 0; i < pairs; ++i, ++pair) {
            Vucf b = vucf_of(o, 16, i);
            std::size_t f = pair % 192;
            // Channel status goes out least significant bit first. Byte 0 is 0x83, so pairs 0, 1
            // and 7 of a block carry a 1 and pairs 2 to 6 a 0, the same in both samples.
            unsigned cs = (block[f / 8] >> (f % 8)) & 1;
            ASSERT_EQ(b.f[0], f == 0 ? 1u : 0u) << "pair " << pair;
            ASSERT_EQ(b.f[1], 0u);
            ASSERT_EQ(b.c[0], cs) << "pair " << pair;
            ASSERT_EQ(b.c[1], cs) << "pair " << pair;
            ASSERT_EQ(b.v[0] | b.v[1] | b.u[0] | b.u[1], 0u);
        }
    }
}

TEST(DolbyE, TheTwentyNineNinetySevenCadenceLosesNoBurst) {
    Rig r;
    ASSERT_EQ(r.fw.start(), 0);
    auto calls = r.run(words_of_s16le(read_fixture("dolbye_2997.raw")));
    // burst positions as ffmpeg's s337m demuxer reported them (bytes of
    // 16-bit stereo, behind the 8-byte preamble)
    std::istringstream in([] {
        Bytes b = read_fixture("dolbye_2997.expect");
        return std::string(b.begin(), b.end());
    }());
    std::vector<std::size_t> pos;
    // The position is the field behind the first comma. A line without a comma is read from its
    // start, since npos + 1 wraps to 0.
    for (std::string line; std::getline(in, line);) pos.push_back(std::stoul(line.substr(line.find(',') + 1)));
    ASSERT_EQ(pos.size(), 10u);
    auto outs = outputs(calls);
    ASSERT_EQ(outs.size(), 10u);
    for (std::size_t k = 0; k < 10; ++k) {
        // Positions count 4 bytes per stereo sample frame, so a distance of 6408 is 1602 frames
        // and gives 4 + 5 x 1602 = 8014 bytes. The last burst has no successor to measure against,
        // and 1601 frames are expected for it.
        std::size_t frames = k + 1 < pos.size() ? (pos[k + 1] - pos[k]) / 4 : 1601;
        EXPECT_EQ(outs[k].size(), 4 + 5 * frames) << k;
    }
    EXPECT_EQ(r.f(rec::kDropsTotal), 0u);
    EXPECT_EQ(r.f(rec::kLossEvents), 0u);
    EXPECT_EQ(r.f(rec::kFrames), 10u);
    EXPECT_EQ(r.fw.pending(), 0u);
}

// The cadence's short spacing: bursts 1602, 1600 and 1601 sample frames
// apart, made by cutting the zero fill behind the fixture's payloads.
TEST(DolbyE, TheTwentyNineNinetySevenCadenceTakesEachSpacing) {
    const Bytes raw = read_fixture("dolbye_2997.raw");
    std::istringstream in([] {
        Bytes b = read_fixture("dolbye_2997.expect");
        return std::string(b.begin(), b.end());
    }());
    std::vector<std::size_t> pos;
    // The listed positions lie behind the preamble. Taking off 8 bytes puts the cut on Pa, so each
    // slice starts with its own burst header.
    for (std::string line; std::getline(in, line);) pos.push_back(std::stoul(line.substr(line.find(',') + 1)) - 8);
    ASSERT_EQ(pos.size(), 10u);
    const std::size_t spacing[] = {1602, 1600, 1601, 1600};
    Bytes b;
    for (std::size_t k = 0; k < 4; ++k) {
        Bytes burst(raw.begin() + long(pos[k]), raw.begin() + long(pos[k] + 4 * spacing[k]));
        ASSERT_LE(4 * 1600u, pos[k + 1] - pos[k]);
        // the cut takes only fill: no non-zero byte between the spacing and the next burst
        for (std::size_t i = pos[k] + 4 * spacing[k]; i < pos[k + 1]; ++i) ASSERT_EQ(raw[i], 0) << k;
        b.insert(b.end(), burst.begin(), burst.end());
    }
    // From the fifth burst on the fixture is kept as it is, so ten outputs are still due although
    // only the first four distances were changed.
    b.insert(b.end(), raw.begin() + long(pos[4]), raw.end());
    Rig r;
    ASSERT_EQ(r.fw.start(), 0);
    auto outs = outputs(r.run(words_of_s16le(b)));
    ASSERT_EQ(outs.size(), 10u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(outs[k].size(), 4 + 5 * spacing[k]) << k;
    EXPECT_EQ(r.f(rec::kDropsTotal), 0u);
    EXPECT_EQ(r.f(rec::kLossEvents), 0u);
    EXPECT_EQ(r.f(rec::kFrames), 10u);
}

TEST(DolbyE, TheWordModeFollowsTheInput) {
    Rig r;
    ASSERT_EQ(r.fw.start(), 0);
    Words w16 = dolbye_words(16), w24 = dolbye_words(24);
    // Two words per sample frame: 3840 words end exactly where the next burst would start, so the
    // 24-bit preamble follows one full period after the 16-bit one.
    Words w(w16.begin(), w16.begin() + 2 * 1920);  // one 16-bit burst
    w.insert(w.end(), w24.begin(), w24.end());     // then 24-bit ones
    auto outs = outputs(r.run(w));
    ASSERT_EQ(outs.size(), 3u);
    EXPECT_EQ(outs[0].size(), 4u + 1920 * 5);
    // Bits 4 and 5 of the fourth header byte hold the word width code: 0 for 16 bits and 2 for 24.
    EXPECT_EQ((outs[0][3] >> 4) & 3, 0);
    EXPECT_EQ(outs[1].size(), 4u + 1920 * 7);
    EXPECT_EQ((outs[1][3] >> 4) & 3, 2);
    EXPECT_TRUE(masked(outs[2], 24) == masked(s302m_packets(24)[1], 24));
}

// The wrapper on its own, in a chip region of the stand-in.
struct Wrapper {
    // The input area holds 1920 sample frames of two 32-bit words, the output area a 24-bit
    // payload, the largest of the three widths. The parameters pass through check_encode here, so
    // a test can call encode straight away.
    Wrapper() {
        addr = fw.memory().alloc(sizeof(DolbyEAES3E_struct));
        in = fw.memory().alloc(1920 * 8);
        out = fw.memory().alloc(4 + 1920 * 7);
        s = static_cast<DolbyEAES3E_struct*>(fw.memory().ptr(addr));
        DolbyEAES3E_Init(s);
        DolbyEAES3E_params p{0, 1920, in, out};
        EXPECT_EQ(s->check_encode(s, &p), 0);
    }
    plat::audio::AudioFramework fw;
    std::uint32_t addr, in, out;
    DolbyEAES3E_struct* s;
};

TEST(DolbyEDeathTest, MoreThanOneChannelPairOrTooLargeACarryOverIsAnAssertion) {
    EXPECT_EQ(DolbyEAES3E_GetASSize(), 7412u);
    {
        Wrapper w;
        // An unchanged wrapper first encodes one burst in its initial 16-bit mode. This shows that
        // the deaths below come from the one field each of them alters.
        EXPECT_EQ(w.s->encode(w.s), 4 + 1920 * 5);
        EXPECT_EQ(w.s->in_consumed, 1920u * 8);
        EXPECT_EQ(w.s->frames, 1u);
    }
    // The statement runs in a child process, so the abort does not end the test run. The expected
    // text is a regular expression, which is why its parentheses are escaped.
    EXPECT_DEATH(
        {
            Wrapper w;
            w.s->groups = 2;
            w.s->encode(w.s);
        },
        "cwAssert:  p_aes3e_struct->groups <= \\(DOBLYE_AES3E_MAX_CHANNELS>>1\\) ");
    EXPECT_DEATH(
        {
            Wrapper w;
            w.s->compensatedNum = 36;
            w.s->encode(w.s);
        },
        "cwAssert:  p_aes3e_struct->compensatedNum <= AUDIO_DOLBYE_SAMPLE_COMPENSATE ");
}

}  // namespace
