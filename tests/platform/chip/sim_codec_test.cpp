// The firmware's decoder frame counters, and what an output channel sends,
// on a chip of their own: channels are started and stopped as the firmware
// applies their structures.
#include "platform/chip/sim/sim_codec.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "platform/common/clock.h"
#include "protocol/chip/cw_structs.h"

namespace {

using namespace r582::plat::sim;

constexpr std::uint32_t kICH = cw_tag("ICH"), kADC = cw_tag("ADC"), kVDC = cw_tag("VDC"), kOCH = cw_tag("OCH"),
                        kVEN = cw_tag("VEN");
constexpr std::int64_t kSecond = 1000000000;

std::uint32_t config_size(std::uint32_t tag) {
    for (const cw_tag_info& t : cw_catalogue)
        if (t.id == tag) return t.config_size;
    return 4;
}

class Counters : public ::testing::Test {
protected:
    // 16 instances of each tag, 4 KiB apart.
    Counters()
        : model(chip, {[this](std::uint32_t tag, std::uint32_t i) -> std::uint32_t {
                           auto it = base.find(tag);
                           return it == base.end() || i >= 16 ? 0 : it->second + 0x1000 * i;
                       },
                       config_size, [this](std::uint32_t tag) -> std::uint32_t { return base.count(tag) ? 16 : 0; }}) {
        model.booted();
    }
    std::uint32_t frames(std::uint32_t tag, std::uint32_t i) {
        std::uint32_t off = tag == kVDC ? cw_vdc::s_u32FramesDecoded : cw_adc::s_u32FramesDecoded;
        return chip.mem_be32(base[tag] + 0x1000 * i + config_size(tag) + std::uint32_t(off));
    }
    // Writes the input channel's structure with its audio entries
    // {decoder, enabled} and the command, as the firmware does, then hands
    // it to the model.
    void ich(std::uint32_t i, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& audio, std::uint32_t command) {
        std::uint32_t a = base[kICH] + 0x1000 * i;
        std::vector<std::uint32_t> before(config_size(kICH) / 4), cfg;
        for (std::size_t k = 0; k < before.size(); ++k) before[k] = chip.mem_be32(a + std::uint32_t(4 * k));
        cfg = before;
        cfg[cw_ich::c_u32NumAudio / 4] = std::uint32_t(audio.size());
        for (std::size_t k = 0; k < audio.size(); ++k) {
            cfg[cw_ich::c_u32Audio / 4 + k] = audio[k].first;
            cfg[cw_ich::c_u32AudioEnable / 4 + k] = audio[k].second;
        }
        cfg[cw_ich::c_u32Command / 4] = command;
        for (std::size_t k = 0; k < cfg.size(); ++k) chip.mem_set_be32(a + std::uint32_t(4 * k), cfg[k]);
        model.applied(kICH, i, before, cfg);
    }
    // Virtual time of a start, late enough to cover the start's own clock read.
    std::int64_t start(std::uint32_t i, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& audio) {
        ich(i, audio, CW_COMMAND_INITIALIZE);
        ich(i, audio, CW_COMMAND_START);
        return r582::plat::now_ns();
    }

    SimChip chip;
    // Writes words {offset, value} into an instance's structure, as the
    // firmware does, then hands it to the model.
    void put(std::uint32_t tag, std::uint32_t i, const std::vector<std::pair<std::size_t, std::uint32_t>>& words) {
        std::uint32_t a = base[tag] + 0x1000 * i;
        std::vector<std::uint32_t> before(config_size(tag) / 4);
        for (std::size_t k = 0; k < before.size(); ++k) before[k] = chip.mem_be32(a + std::uint32_t(4 * k));
        std::vector<std::uint32_t> cfg = before;
        for (const auto& [off, v] : words) cfg[off / 4] = v;
        for (std::size_t k = 0; k < cfg.size(); ++k) chip.mem_set_be32(a + std::uint32_t(4 * k), cfg[k]);
        model.applied(tag, i, before, cfg);
    }

    std::map<std::uint32_t, std::uint32_t> base{
        {kICH, 0x100000}, {kADC, 0x200000}, {kVDC, 0x300000}, {kOCH, 0x400000}, {kVEN, 0x500000}};
    SimCodecModel model;
};

// 48 kHz audio in frames of 1152 samples: 12 s are 500 frames; video 25/s.
TEST_F(Counters, AudioDecoderCountsItsFramesWhileItsInputChannelRuns) {
    std::int64_t t = start(3, {{6, 1}, {7, 0}});
    EXPECT_GE(model.tick(t + 12 * kSecond), 0);
    EXPECT_EQ(frames(kADC, 6), 500u);
    EXPECT_EQ(frames(kVDC, 3), 300u);
    EXPECT_EQ(frames(kADC, 7), 0u) << "a disabled entry decodes nothing";

    ich(3, {{6, 1}, {7, 0}}, CW_COMMAND_STOP);
    std::uint32_t held = frames(kADC, 6);
    EXPECT_EQ(model.tick(r582::plat::now_ns() + 60 * kSecond), -1) << "nothing left running";
    EXPECT_EQ(frames(kADC, 6), held);

    // Started again it goes on from where it stopped.
    t = start(3, {{6, 1}});
    model.tick(t + 12 * kSecond);
    EXPECT_EQ(frames(kADC, 6), held + 500);
}

// Every channel of a chip is stopped and started on its own: a stop must
// leave the other channels' audio decoders counting.
TEST_F(Counters, StoppingOneInputChannelLeavesTheOthersAudioCounting) {
    start(1, {{2, 1}, {3, 1}});
    std::int64_t t = start(4, {{8, 1}});
    ich(1, {{2, 1}, {3, 1}}, CW_COMMAND_STOP);
    ich(1, {{2, 1}, {3, 1}}, CW_COMMAND_DELETE);
    std::uint32_t a2 = frames(kADC, 2), v1 = frames(kVDC, 1), a8 = frames(kADC, 8);
    model.tick(t + 24 * kSecond);
    EXPECT_EQ(frames(kADC, 8), a8 + 1000u);
    EXPECT_EQ(frames(kVDC, 4), 600u);
    EXPECT_EQ(frames(kADC, 2), a2);
    EXPECT_EQ(frames(kVDC, 1), v1);
}

// A stop after the entries were rewritten still ends what the start began.
TEST_F(Counters, StopEndsTheDecodersTheStartBeganEvenWithNewEntries) {
    start(2, {{4, 1}});
    start(5, {{10, 1}});
    ich(2, {{10, 1}}, CW_COMMAND_STOP);  // now names the other channel's decoder
    std::uint32_t a4 = frames(kADC, 4), a10 = frames(kADC, 10);
    model.tick(r582::plat::now_ns() + 24 * kSecond);
    EXPECT_EQ(frames(kADC, 4), a4);
    EXPECT_GE(frames(kADC, 10), a10 + 1000u);
}

// The card measures what leaves the chips: an encoder sends its rate only
// while its output channel runs, though its status keeps the rate before
// the start and after a stop.
TEST_F(Counters, OutputChannelSendsItsEncodersRateOnlyWhileItRuns) {
    constexpr auto och = cw_och::c_u32Command;
    put(kVEN, 5, {{cw_ven::c_u32BitRate, 3000000}});
    EXPECT_EQ(model.output_bps(5), 0u) << "configured, never started";
    put(kOCH, 5, {{och, CW_COMMAND_INITIALIZE}});
    EXPECT_EQ(model.output_bps(5), 0u) << "initialised";
    put(kOCH, 5, {{och, CW_COMMAND_START}});
    EXPECT_EQ(model.output_bps(5), 3000000u);
    put(kVEN, 5, {{cw_ven::c_u32BitRate, 4500000}});
    EXPECT_EQ(model.output_bps(5), 4500000u) << "changed while it runs";
    EXPECT_EQ(model.output_bps(4), 0u) << "another channel";
    put(kOCH, 5, {{och, CW_COMMAND_STOP}});
    EXPECT_EQ(model.output_bps(5), 0u) << "stopped";
    put(kOCH, 5, {{och, CW_COMMAND_START}});
    EXPECT_EQ(model.output_bps(5), 4500000u) << "started again";
}

}  // namespace
