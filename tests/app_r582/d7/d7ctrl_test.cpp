// The channel module on the simulated chips: the configuration sequence
// and its fields, the changes by level, supervision and its reactions, and
// what a failing chip command leaves behind.
#include <gtest/gtest.h>

#include <thread>

#include "app_r582/audio/calc_gain.h"
#include "channel_card.h"

using namespace cardtest;

namespace {

class D7ctrl : public ChannelCard {
protected:
    // Chip commands wait 15 s for the chip: at this pace 750 ms of real
    // time, which a loaded emulated host keeps within.
    double scale() override { return 20; }
    SimFirmware& fw(int chip) { return chips->firmware(chip); }
    // Reads a 32-bit field of a structure as the simulated firmware holds it, by tag, instance and
    // byte offset, so the tests check what the chip took and not the module's own copy.
    std::uint32_t field(int chip, std::uint32_t tag, std::uint32_t index, std::size_t off) {
        return fw(chip).field(tag, index, std::uint32_t(off));
    }
    // Texts of a chip's log from entry `from` on.
    std::vector<std::string> texts_from(int chip, std::size_t from) {
        // The start is limited to the length of the log, so a mark beyond its end gives an empty
        // list and not an invalid iterator.
        auto t = texts(chip);
        return {t.begin() + std::ptrdiff_t(std::min(from, t.size())), t.end()};
    }
};

TEST_F(D7ctrl, ConfigurationSequenceAndItsFields) {
    // A fatal failure inside quick_up returns from that function alone; this wrapper ends the test
    // too, before it works on a card that isn't up.
    ASSERT_NO_FATAL_FAILURE(quick_up(0));
    // The instance numbers below follow from the channel. A channel owns two audio instances,
    // twice its number and the one after, here 2 and 3. Its video demultiplexer is 17, with 18 and
    // 19 for the two audios.
    const int port = 9;  // chip 0, chip channel 1, input channel 1, PIDs from 0xA00
    // Audio 0 off but passed through because audio 1 is on.
    set("D7ctrl%d", port, D7CTRL_A_ENC1_ONOFF, 1, false);
    set("D7ctrl%d", port, D7CTRL_A_INPUT0_PID, 8191, false);
    set("D7ctrl%d", port, D7CTRL_A_INPUT0_TYPE, 15, false);     // AAC in: passed as AAC-LC
    set("D7ctrl%d", port, D7CTRL_A_OUTPUT1_TYPE, 4, false);     // MPEG-1 Layer II
    set("D7ctrl%d", port, D7CTRL_A_OUTPUT1_VOLUME, 12, false);  // +6 dB
    set("D7ctrl%d", port, D7CTRL_V_UNLOCK_CONTROL, 3, false);
    set("D7ctrl%d", port, D7CTRL_MIN_M, 6, false);
    set("D7ctrl%d", port, D7CTRL_BITRATE, 20000000, false);
    set("D7ctrl%d", port, D7CTRL_RATE_CONTROL, 1, false);
    set("D7ctrl%d", port, D7CTRL_PRE_PROCESSOR, 1, false);
    set("D7ctrl%d", port, D7CTRL_STD, 12, false);
    set("D7ctrl%d", port, D7CTRL_V_PID, 0x123);
    steer->format[port] = 4;  // a 480-line rate
    // The closed-GOP flag is not the module's to change.
    fw(0).set_field(kVEN, 1, cw_ven::c_u32ClosedGop, 1);
    chips->log().clear();
    Lines lines;
    D7ctrl_configure(d7[port]);
    EXPECT_TRUE(lines.has("Config: 0 ")) << "the chip check before the channel commands";

    // Entries without a command are structures. Each audio's decoder is followed by its
    // post-processing, and AAC appears for instance 2 alone because the other audio is MPEG-1
    // Layer II. After the last structure come the channel commands, with the output's cmd 2 ahead
    // of the input's, so the output is already going when data arrives.
    const std::vector<std::string> want = {
        "MAL[0]",       "ICH[1]",       "DIN[17]",      "DIN[18]",     "DIN[19]", "PSI[1]",
        "ADC[2]",       "APP[2]",       "ADC[3]",       "APP[3]",      "VPP[1]",  "AEN[2]",
        "AAC[2]",       "AEN[3]",       "TPG[1]",       "VEN[1]",      "OCH[1]",  "264[1]",
        "ICH[1] cmd 5", "OCH[1] cmd 5", "OCH[1] cmd 2", "ICH[1] cmd 2"};
    EXPECT_EQ(texts(0), want);
    EXPECT_EQ(d7p(port, D7CTRL_SETTING_ERROR), 0);
    EXPECT_TRUE(och_runs(port));

    // All four audio entries land: decoders then encoders of instances 2, 3.
    EXPECT_EQ(field(0, kMAL, 0, cw_mal::c_appliedNum), 4u);
    // In each row the first field is the audio instance and the fourth is 1 for a decoder and 0
    // for an encoder. The last field is 1 for instance 2, the audio that is passed through, in
    // both of its rows.
    const std::uint32_t mal[4][5] = {
        {2, 5, 2, 1, 1}, {3, 1, 2, 1, 0}, {2, 5, 2, 0, 1}, {3, 1, 2, 0, 0}};
    for (std::uint32_t i = 0; i < 4; ++i)
        for (std::uint32_t f = 0; f < 5; ++f)
            EXPECT_EQ(field(0, kMAL, 0, cw_mal::c_allocInfo + cw_mal::kEntrySize * i + 4 * f),
                      mal[i][f])
                << "entry " << i << " field " << f;

    EXPECT_EQ(field(0, kICH, 1, cw_ich::c_u32NumAudio), 2u);
    // The per-audio fields are arrays of 32-bit words, so an offset of 4 is the second audio's
    // entry; it names instance 3.
    EXPECT_EQ(field(0, kICH, 1, cw_ich::c_u32Audio + 4), 3u);
    EXPECT_EQ(field(0, kICH, 1, cw_ich::c_u32AudioEnable + 4), 1u);
    EXPECT_EQ(field(0, kICH, 1, cw_ich::c_u32InputLossTimeout), 0u);
    EXPECT_EQ(field(0, kICH, 1, cw_ich::c_u32TestPattern), 3u);
    const std::uint32_t kDIN = cw_tag("DIN");
    EXPECT_EQ(field(0, kDIN, 17, cw_din::c_u32PID), 0x123u);
    EXPECT_EQ(field(0, kDIN, 18, cw_din::c_u32PID), 8190u) << "8191 goes to the chip as 8190";
    EXPECT_EQ(field(0, kDIN, 18, cw_din::c_u32StreamEncoding), 5u);
    EXPECT_EQ(field(0, kDIN, 18, cw_din::c_u32AudioChannelNumber), 2u);
    const std::uint32_t kAPP = cw_tag("APP");
    EXPECT_EQ(field(0, kAPP, 2, cw_app::c_u32VolumeAdjust), 0u) << "passed through: no volume";
    EXPECT_EQ(field(0, kAPP, 3, cw_app::c_u32VolumeAdjust), 1u);
    // The gain is a fraction of 2 to the 31st times a power of two, with 126 as the exponent's
    // zero. +6 dB is a factor of 1.99526: the mantissa is 0.99763 of full scale and the exponent
    // 127 doubles it.
    EXPECT_EQ(field(0, kAPP, 3, cw_app::c_u32VolumeAdjustMantissa), 0x7FB260B5u);
    EXPECT_EQ(field(0, kAPP, 3, cw_app::c_u32VolumeAdjustExponent), 127u);
    EXPECT_EQ(field(0, kAPP, 3, cw_app::c_u32R128LoudnessMode), 2u);
    const std::uint32_t kVPP = cw_tag("VPP");
    EXPECT_EQ(field(0, kVPP, 1, cw_vpp::c_u32Width), 480u);
    EXPECT_EQ(field(0, kVPP, 1, cw_vpp::c_u32Height), 480u);
    EXPECT_EQ(field(0, kVPP, 1, cw_vpp::c_u32FrameRate), 3u);
    EXPECT_EQ(field(0, kVPP, 1, cw_vpp::c_u32Detelecine), 1u);
    EXPECT_EQ(field(0, kVPP, 1, cw_vpp::c_u32AFDApplyMode), 1u);
    const std::uint32_t kAEN = cw_tag("AEN");
    // A port's PIDs start at 0x100 times the port plus one, 0xA00 for port 9. Video takes the
    // base, PCR the base plus 1, the two audios plus 2 and 3, and the PMT plus 5.
    EXPECT_EQ(field(0, kAEN, 2, cw_aen::c_u32PID), 0xA02u);
    EXPECT_EQ(field(0, kAEN, 2, cw_aen::c_u32EncoderType), 5u);
    EXPECT_EQ(field(0, kAEN, 2, cw_aen::c_u32PassThruMode), 1u);
    EXPECT_EQ(field(0, kAEN, 3, cw_aen::c_u32PID), 0xA03u);
    EXPECT_EQ(field(0, kAEN, 3, cw_aen::c_u32EncoderType), 1u);
    const std::uint32_t kTPG = cw_tag("TPG");
    EXPECT_EQ(field(0, kTPG, 1, cw_tpg::c_u32PCRPID), 0xA01u);
    EXPECT_EQ(field(0, kTPG, 1, cw_tpg::c_u32PMTPID), 0xA05u);
    EXPECT_EQ(field(0, kVEN, 1, cw_ven::c_u32PID), 0xA00u);
    EXPECT_EQ(field(0, kVEN, 1, cw_ven::c_u32BitRate), 7000000u)
        << "ports off the group's first are capped at 7 Mbit/s";
    EXPECT_EQ(field(0, kVEN, 1, cw_ven::c_u32DynamicMinM), 1u);
    EXPECT_EQ(d7p(port, D7CTRL_MIN_M), 1) << "the corrected minimum is kept";
    EXPECT_EQ(field(0, kVEN, 1, cw_ven::c_u32VBRTargetQP), 30u);
    EXPECT_EQ(field(0, kVEN, 1, cw_ven::c_u32MCTF), 3u);
    EXPECT_EQ(field(0, kVEN, 1, cw_ven::c_u32SkinToneDetection), 1u);
    EXPECT_EQ(field(0, kVEN, 1, cw_ven::c_u32AdaptiveQuantization), 1u);
    EXPECT_EQ(field(0, kVEN, 1, cw_ven::c_u32PreDeblock), 3u);
    // This was set to 1 before the configuration and is still 1, so the encoder structure was
    // written without touching it.
    EXPECT_EQ(field(0, kVEN, 1, cw_ven::c_u32ClosedGop), 1u);
    EXPECT_EQ(field(0, kOCH, 1, cw_och::c_u32SrcChannel), 1u);
    EXPECT_EQ(field(0, kOCH, 1, cw_och::c_u32ETEdelay), 4500u);
    EXPECT_EQ(field(0, kOCH, 1, cw_och::c_u32AudioSrc + 4), 3u);
    EXPECT_EQ(field(0, kOCH, 1, cw_och::c_u32StartTimeLow), 0xFFFFFFFFu);
}

// Six channels of one chip configured and stopped at once: the chip lock
// keeps each channel's configuration (MAL[0] to its input's start) and its
// stop (input stop to input delete) free of any other channel's commands.
TEST_F(D7ctrl, ConfigurationsAndStopsOfAChipDoNotInterleave) {
    ASSERT_NO_FATAL_FAILURE(quick_up(0));
    const int ports[] = {8, 9, 10, 11, 12, 13};  // chip 0, chip channels 0 to 5
    chips->log().clear();
    // Six threads run two rounds each, which gives the 12 configurations and 12 stops counted at
    // the end. The log is read after the join, when no more entries can come.
    std::vector<std::thread> runs;
    for (int port : ports)
        runs.emplace_back([this, port] {
            for (int round = 0; round < 2; ++round) {
                D7ctrl_configure(d7[port]);
                D7ctrl_stop(d7[port]);
            }
        });
    for (auto& t : runs) t.join();

    std::vector<std::string> t;
    for (const std::string& s : texts(0))
        if (s.rfind("SYS", 0) != 0) t.push_back(s);  // the interrupt mask is no channel's
    int configurations = 0, stops = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // Follows one configuration from MAL[0] to cmd 2 of its input channel. A second MAL[0] or
        // an ICH entry of another channel before that end means two channels were mixed. The index
        // then jumps to the end of the window, so the scan goes on with what comes after it.
        if (t[i] == "MAL[0]") {
            // The window's input channel is that of its first ICH entry.
            std::size_t end = i + 1;
            std::string ich;
            for (; end < t.size(); ++end) {
                if (t[end].rfind("ICH[", 0) == 0 && ich.empty()) ich = t[end].substr(0, t[end].find(']') + 1);
                ASSERT_NE(t[end], "MAL[0]") << "configurations interleave at entry " << end;
                if (t[end].rfind("ICH[", 0) == 0) {
                    ASSERT_EQ(t[end].rfind(ich, 0), 0u) << "entry " << end;
                }
                if (!ich.empty() && t[end] == ich + " cmd 2") break;
            }
            ASSERT_LT(end, t.size()) << "a configuration without its input start";
            ++configurations;
            i = end;
        } else if (t[i].size() > 9 && t[i].rfind("ICH[", 0) == 0 && t[i].ends_with(" cmd 3")) {
            const std::string ich = t[i].substr(0, t[i].find(']') + 1);
            // A stop is four entries in a row, so the three after this one must exist before they
            // are read. The expected third entry is the second with its last character exchanged:
            // "OCH[2] cmd 3" becomes "OCH[2] cmd 6".
            ASSERT_LT(i + 3, t.size());
            EXPECT_EQ(t[i + 1].rfind("OCH[", 0), 0u) << i;
            EXPECT_TRUE(t[i + 1].ends_with(" cmd 3")) << t[i + 1];
            EXPECT_EQ(t[i + 2], t[i + 1].substr(0, t[i + 1].size() - 1) + "6") << "stops interleave at " << i;
            EXPECT_EQ(t[i + 3], ich + " cmd 6") << "stops interleave at " << i;
            ++stops;
            i += 3;
        }
    }
    EXPECT_EQ(configurations, 12);
    EXPECT_EQ(stops, 12);
}

// Settings that change single fields, each on a fresh channel.
struct FieldCase {
    const char* name;
    int port;
    std::vector<std::pair<int, std::int32_t>> params;
    std::uint32_t tag;
    // This is the chip's instance and not the port. Chip 1 serves ports 0 to 7, so port 6 has
    // encoder 6 but input channel 8, and the first audio of port 3 is instance 6.
    std::uint32_t index;
    std::size_t offset;
    std::uint32_t want;
};

TEST_F(D7ctrl, SettingsReachTheirFields) {
    ASSERT_NO_FATAL_FAILURE(quick_up(1));
    const std::uint32_t kDIN = cw_tag("DIN"), kAPP = cw_tag("APP"), kVPP = cw_tag("VPP"), kAAC = cw_tag("AAC");
    const std::uint32_t kAEN = cw_tag("AEN");
    // clang-format off
    const FieldCase cases[] = {
        {"first port of a group: 15 Mbit/s", 4, {{D7CTRL_BITRATE, 20000000}}, kVEN, 4,
         cw_ven::c_u32BitRate, 15000000},
        {"other port: 7 Mbit/s", 5, {{D7CTRL_BITRATE, 20000000}}, kVEN, 5, cw_ven::c_u32BitRate, 7000000},
        {"rate control 4 keeps the end-to-end delay", 2, {{D7CTRL_RATE_CONTROL, 4}}, kOCH, 2,
         cw_och::c_u32ETEdelay, 0x5A},
        {"no VBR target without VBR", 3, {{D7CTRL_RATE_CONTROL, 0}}, kVEN, 3, cw_ven::c_u32VBRTargetQP, 0x5A},
        {"unlock 4: no input-loss timeout", 6, {{D7CTRL_V_UNLOCK_CONTROL, 4}}, kICH, 8,
         cw_ich::c_u32InputLossTimeout, 0xFFFFFFFE},
        {"unlock 4: test pattern untouched", 6, {{D7CTRL_V_UNLOCK_CONTROL, 4}}, kICH, 8,
         cw_ich::c_u32TestPattern, 0x5A},
        {"unlock 2: no input-loss timeout", 7, {{D7CTRL_V_UNLOCK_CONTROL, 2}}, kICH, 9,
         cw_ich::c_u32InputLossTimeout, 0xFFFFFFFE},
        {"no audio: count 0", 1, {}, kICH, 1, cw_ich::c_u32NumAudio, 0},
        {"no audio: no audio demultiplexer", 1, {}, kDIN, 18, cw_din::c_u32PID, 0x5A},
        {"audio 0 only: count 1", 0, {{D7CTRL_A_ENC0_ONOFF, 1}}, kOCH, 0, cw_och::c_u32NumAudio, 1},
        {"MPEG-2 encoder takes the MPEG-2 profile", 0, {{D7CTRL_ENCODER_TYPE, 1}}, kVEN, 0,
         cw_ven::c_u32Profile, 3},
        {"two or more channels are six for the chip", 2, {{D7CTRL_A_ENC0_ONOFF, 1}, {D7CTRL_A_OUTPUT0_CHAN, 2}},
         kMAL, 0, cw_mal::c_allocInfo + cw_mal::e_numCh, 6},
        {"sample rate code 1 is the chip's 2", 3, {{D7CTRL_A_ENC0_ONOFF, 1}, {D7CTRL_A_SAMPLE_RATE, 1}},
         kAPP, 6, cw_app::c_u32SampleRate, 2},
        {"aspect ratio 3 of a given standard sets the ratio mode", 6, {{D7CTRL_STD, 5}, {D7CTRL_ASPECT_RATIO, 3}},
         kVPP, 6, cw_vpp::c_u32ARMode, 1},
        {"HE-AAC v2 takes the AAC container", 7,
         {{D7CTRL_A_ENC0_ONOFF, 1}, {D7CTRL_A_OUTPUT0_TYPE, 3}, {D7CTRL_A_AAC0_MODE, 1}}, kAAC, 14,
         cw_aac::c_u32Container, 1},
        {"frames per PES from the code", 0, {{D7CTRL_A_OUTPUT0_ALIGNED_PES, 3}}, kAEN, 0,
         cw_aen::c_u32FramesPerPES, 3},
        {"a frames-per-PES code is no aligned PES", 0, {{D7CTRL_A_OUTPUT0_ALIGNED_PES, 3}}, kAEN, 0,
         cw_aen::c_u32AlignedPES, 0},
        {"audio bit-rate code limited for HE-AAC v2", 0, {{D7CTRL_A_OUTPUT0_BR, 7}}, kAEN, 0,
         cw_aen::c_u32BitRate, 5},
        {"decoder channels", 0, {{D7CTRL_A_OUTPUT0_CHAN, 1}}, kADC, 0, cw_adc::c_u32ChannelConfig, 1},
        {"post-processing channels", 0, {}, kAPP, 0, cw_app::c_u32ChannelConfig, 1},
        {"PCR PID of the input", 2, {{D7CTRL_PCR_PID, 0x222}}, cw_tag("PSI"), 2, cw_psi::c_u32PCRPID, 0x222},
        {"H.264 input decoded as type 0", 3, {{D7CTRL_IN_V_TYPE, 27}}, kDIN, 51, cw_din::c_u32StreamEncoding, 0},
        {"scene-change detection", 5, {{D7CTRL_SCENE_CHANGE_DETECT, 2}}, kVEN, 5, cw_ven::c_u32SceneChangeDetect, 2},
        {"rate control", 4, {{D7CTRL_RATE_CONTROL, 2}}, kVEN, 4, cw_ven::c_u32RateControlMode, 2},
        {"fade detection on", 4, {}, kVEN, 4, cw_ven::c_u32FadeDetect, 1},
        {"MPEG-2 encoder takes the MPEG-2 level", 0, {{D7CTRL_MPEG2_LEVEL, 6}}, kVEN, 0, cw_ven::c_u32Level, 6},
        {"output audio enabled", 0, {}, kOCH, 0, cw_och::c_u32AudioEnable, 1},
        {"CABAC off", 5, {{D7CTRL_CABAC, 0}}, cw_tag("264"), 5, cw_264::c_u32CABAC, 0},
    };
    // clang-format on
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The field is filled with 0x5A before the configuration. A row that wants 0x5A thus
        // proves that the field was not written, and in the other rows the old value has to be
        // replaced.
        fw(1).set_field(c.tag, c.index, std::uint32_t(c.offset), 0x5A);
        // The loop puts no parameter back between rows, so rows on the same port build on each
        // other. Audio 0 of port 0 is switched on by the "audio 0 only" row and stays on for the
        // later ones, so moving or removing a row can change the result of those after it.
        for (auto [id, v] : c.params) set("D7ctrl%d", c.port, id, v, false);
        D7ctrl_configure(d7[std::size_t(c.port)]);
        EXPECT_EQ(field(1, c.tag, c.index, c.offset), c.want);
        D7ctrl_stop(d7[std::size_t(c.port)]);
    }
}

TEST_F(D7ctrl, PreparationWaitsForEncoderInputErrorsAndTheStartMask) {
    const int port = 2;  // chip 1, channel 2
    // No thread runs in this test; it calls the preparation step by hand and opens one condition
    // after the other, so each return value shows which condition still holds the channel back.
    D7ctrl_obj* m = d7[port];
    set("D7ctrl%d", port, D7CTRL_V_PID, 0x300);
    EXPECT_EQ(D7ctrl_prepare(m), D7CTRL_WAIT_INPUT) << "encoder off";
    set("D7ctrl%d", port, D7CTRL_ENC_ONOFF, 1);
    // The rate is looked up by PID, so the key must be the video PID set above. 16 and 17 are the
    // two sides of the limit.
    steer->in_rate[0x300] = 16;
    EXPECT_EQ(D7ctrl_prepare(m), D7CTRL_WAIT_INPUT) << "16 is no video";
    steer->in_rate[0x300] = 17;
    EXPECT_EQ(D7ctrl_prepare(m), D7CTRL_WAIT_START);
    vemo_d7_ch_start_flag(1u << 3, 0, 1);
    EXPECT_EQ(D7ctrl_prepare(m), D7CTRL_WAIT_START) << "another channel's bit";
    vemo_d7_ch_start_flag(1u << 2, 0, 1);
    EXPECT_EQ(D7ctrl_prepare(m), D7CTRL_READY);
    {
        // The parameters are shared with the registry's readers and writers, so a direct change is
        // made under the module's mutex.
        std::lock_guard lk(m->head.mux);
        m->params.settting_err = -1;
    }
    EXPECT_EQ(D7ctrl_prepare(m), D7CTRL_WAIT_INPUT) << "an earlier setting error";
}

TEST_F(D7ctrl, ChangesByLevelAndTheChannelStates) {
    ASSERT_NO_FATAL_FAILURE(quick_up(2));
    // Port 21 is the sixth port of chip 2, hence channel 5. Channels from 4 on have an input
    // channel 2 higher, which is why ICH[7] and OCH[5] belong together below.
    const int port = 21;  // chip 2, channel 5, input channel 7
    EXPECT_EQ(d7p(port, D7CTRL_INPUT_LOSS), 0) << "before its thread runs";
    start_channel_thread(port);
    ASSERT_TRUE(eventually([&] { return d7p(port, D7CTRL_INPUT_LOSS) == D7CTRL_STATE_IDLE; }));
    feed_port(port, 0x321);
    vemo_d7_ch_start_flag(1u << 5, 0, 2);
    ASSERT_TRUE(eventually([&] { return runs(port); }));
    EXPECT_EQ(vemo_d7_ch_run_flag(0xFFFF, 2), 1u << 5);
    EXPECT_EQ(steer->aspect_calls[port], 1);
    EXPECT_EQ(d7p(port, D7CTRL_V_ENC_DELAY), 1200) << "the encoder's delay, read back";

    // Real time: only the encoder's real-time fields; the channel stays.
    std::size_t mark = log(2).size();
    set("D7ctrl%d", port, D7CTRL_BITRATE, 5000000, false);
    set("D7ctrl%d", port, D7CTRL_GOP_SIZE, 24);
    ASSERT_TRUE(eventually(
        [&] { return field(2, kVEN, 5, cw_ven::c_u32BitRate) == 5000000u && runs(port); }));
    EXPECT_EQ(field(2, kVEN, 5, cw_ven::c_u32GopSize), 24u);
    // The entries after the mark must all be encoder writes that change one of the two fields just
    // set. The size check comes first, since an empty range would pass the loop without testing
    // anything.
    auto after = log(2);
    ASSERT_GT(after.size(), mark);
    for (std::size_t i = mark; i < after.size(); ++i) {
        EXPECT_EQ(after[i].tag, kVEN) << after[i].text();
        for (const auto& ch : after[i].changes)
            EXPECT_TRUE(ch.offset == cw_ven::c_u32BitRate || ch.offset == cw_ven::c_u32GopSize)
                << "field " << ch.offset;
    }
    EXPECT_EQ(steer->logo_refresh[port], 1) << "the logo module re-applies its logos";

    // Allocation: stop, delete and the whole configuration again.
    mark = log(2).size();
    set("D7ctrl%d", port, D7CTRL_STD, 5);
    // The channel may still count as running before its stop has begun, so the log's growth is
    // awaited along with it. The first five new entries are then the four stop commands and the
    // MAL[0] that opens the new configuration.
    ASSERT_TRUE(eventually([&] { return log(2).size() >= mark + 18 && runs(port); }));
    auto t = texts_from(2, mark);
    const std::vector<std::string> stop = {"ICH[7] cmd 3", "OCH[5] cmd 3", "OCH[5] cmd 6",
                                           "ICH[7] cmd 6", "MAL[0]"};
    ASSERT_GE(t.size(), stop.size());
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 5), stop);
    EXPECT_EQ(field(2, cw_tag("VPP"), 5, cw_vpp::c_u32Width), 1280u);

    // ctl 0: stopped, its running bit cleared, idle again.
    mark = log(2).size();
    // Zero stops the chip's channels. The log after the mark must hold the four stop commands and
    // nothing else, so no configuration follows.
    vemo_d7_ch_start_flag(0, 0, 2);
    ASSERT_TRUE(eventually([&] { return d7p(port, D7CTRL_INPUT_LOSS) == D7CTRL_STATE_IDLE; }));
    EXPECT_EQ(vemo_d7_ch_run_flag(0xFFFF, 2), 0u);
    EXPECT_EQ(texts_from(2, mark), (std::vector<std::string>{"ICH[7] cmd 3", "OCH[5] cmd 3",
                                                             "OCH[5] cmd 6", "ICH[7] cmd 6"}));
    EXPECT_FALSE(och_runs(port));
}

TEST_F(D7ctrl, RealTimePassAppliesVolumeAndDelayAndReleasesTheChannelsInterrupt) {
    ASSERT_NO_FATAL_FAILURE(quick_up(1));
    const int port = 2;  // chip 1, channel 2: audio 0 is instance 4
    D7ctrl_obj* m = d7[port];
    set("D7ctrl%d", port, D7CTRL_A_ENC0_ONOFF, 1, false);
    D7ctrl_configure(m);
    // Only this channel wants chip interrupts.
    ASSERT_EQ(vemo_d7_ioctl(1, VEMO_D7_INT_AND, 0), 0);
    // The mask has just been emptied, so bit 2 is the one bit left in it. Whether the chip's
    // interrupt is enabled therefore depends on channel 2 alone: off once the real-time pass
    // releases the bit, on again when the stop takes it back.
    ASSERT_EQ(vemo_d7_ioctl(1, VEMO_D7_INT_OR, 1 << 2), 0);
    DX_HANDLE dx = vemo_d7_dx_handle(1);
    ASSERT_EQ(DxIntIsEnabled(dx), 1);

    set("D7ctrl%d", port, D7CTRL_A_OUTPUT0_VOLUME, 40, false);  // +20 dB
    set("D7ctrl%d", port, D7CTRL_A_OUTPUT0_DELAY, -120, false);
    set("D7ctrl%d", port, D7CTRL_IDR_FRE, 5, false);
    set("D7ctrl%d", port, D7CTRL_MAX_M, 3, false);
    D7ctrl_real_time(m);
    EXPECT_EQ(field(1, kVEN, 2, cw_ven::c_u32IDRFrequency), 5u);
    EXPECT_EQ(field(1, kVEN, 2, cw_ven::c_u32DynamicMaxM), 3u);
    const std::uint32_t kAPP = cw_tag("APP"), kAEN = cw_tag("AEN");
    // +20 dB is a factor of 10, which is 0.625 times 2 to the 4th: 0x50000000 is 0.625 of full
    // scale and 130 is 126 plus 4.
    EXPECT_EQ(field(1, kAPP, 4, cw_app::c_u32VolumeAdjustMantissa), 0x50000000u);
    EXPECT_EQ(field(1, kAPP, 4, cw_app::c_u32VolumeAdjustExponent), 130u);
    // A negative delay goes to the chip in two's complement, so -120 is 0xFFFFFF88.
    EXPECT_EQ(field(1, kAEN, 4, cw_aen::c_u32AudioDelay), std::uint32_t(-120));
    EXPECT_EQ(DxIntIsEnabled(dx), 0) << "the running channel gave up its interrupt bit";
    D7ctrl_stop(m);
    EXPECT_EQ(DxIntIsEnabled(dx), 1) << "wanted again while it stops";
}

TEST_F(D7ctrl, RejectedEncoderWriteStopsOnlyItsChannelUntilCtlToggles) {
    ASSERT_NO_FATAL_FAILURE(quick_up(1));
    for (int port : {0, 1}) {
        start_channel_thread(port);
        feed_port(port, 0x200 + port);
    }
    // The rule makes the chip refuse the encoder structure of channel 0. Nothing in the test takes
    // it back, and the restart at the end succeeds, so it does not hit the second configuration.
    fw(1).reject_matching(SimRule{kVEN, 0, -1, 1});
    vemo_d7_ch_start_flag(0x3, 0, 1);
    ASSERT_TRUE(eventually([&] { return runs(1); }));
    ASSERT_TRUE(eventually([&] { return d7p(0, D7CTRL_SETTING_ERROR) != 0 && !och_runs(0); }));
    auto t = texts(1);
    ASSERT_NE(std::find(t.begin(), t.end(), "VEN[0] rejected"), t.end());
    // The rest of the sequence runs, then supervision stops the channel.
    const std::vector<std::string> stop = {"ICH[0] cmd 3", "OCH[0] cmd 3", "OCH[0] cmd 6",
                                           "ICH[0] cmd 6"};
    // (the other channel's real-time commands may come between)
    auto port0_channels = [&] {
        // Keeps the input and output channel entries of instance 0, so the four stop commands
        // stand next to each other even when the other channel's commands came between them.
        std::vector<std::string> v;
        for (const auto& c : log(1))
            if ((c.tag == kICH || c.tag == kOCH) && c.index == 0) v.push_back(c.text());
        return v;
    };
    ASSERT_TRUE(eventually([&] {
        auto tt = port0_channels();
        return std::search(tt.begin(), tt.end(), stop.begin(), stop.end()) != tt.end();
    }));
    // No further configuration while the error stands.
    std::size_t mark = log(1).size();
    // 100 ms of real time is 2 s at this pace. The log must stay empty for both channels, so a new
    // attempt on channel 0, which would begin with MAL[0], fails the test.
    usleep(100000);
    auto later = log(1);
    for (std::size_t i = mark; i < later.size(); ++i) ADD_FAILURE() << later[i].text();
    EXPECT_TRUE(runs(1)) << "the other channel is unaffected";
    EXPECT_NE(d7p(0, D7CTRL_SETTING_ERROR), 0);

    // A new start clears the error and the channel comes back.
    vemo_d7_ch_start_flag(0, 0, 1);
    ASSERT_TRUE(eventually([&] { return d7p(1, D7CTRL_INPUT_LOSS) == D7CTRL_STATE_IDLE; }));
    vemo_d7_ch_start_flag(0x3, 0, 1);
    ASSERT_TRUE(eventually([&] { return runs(0) && runs(1); }));
    EXPECT_EQ(d7p(0, D7CTRL_SETTING_ERROR), 0);
}

TEST_F(D7ctrl, StructureTheChipNeverTakesIsASettingError) {
    ASSERT_NO_FATAL_FAILURE(quick_up(2));
    const int port = 16;  // chip 2, channel 0
    // The chip does not answer for this output channel's structure, so the configuration, called
    // here in the test's own thread, comes back when the wait has run out.
    fw(2).stall_matching(SimRule{kOCH, 0, -1, 1});
    const std::int64_t t0 = r582::plat::now_ns();
    D7ctrl_configure(d7[port]);
    // The wait ends after its 15 s; the rest of the sequence still runs.
    EXPECT_GE(r582::plat::now_ns() - t0, 15000000000LL);
    EXPECT_NE(d7p(port, D7CTRL_SETTING_ERROR), 0);
    auto t = texts(2);
    // 264[0] follows the output channel's structure in the sequence, so finding it proves that the
    // configuration went on after the failed wait.
    EXPECT_NE(std::find(t.begin(), t.end(), "264[0]"), t.end());
    D7ctrl_watch w;
    // The flag is cleared first so that the 1 checked below can come from this one supervision
    // cycle alone.
    d7[port]->head.malloc_free_rst = 0;
    D7ctrl_supervise(d7[port], w);
    EXPECT_EQ(d7[port]->head.malloc_free_rst.load(), 1) << "supervision restarts the channel";
}

}  // namespace

namespace {

// Supervision cycles run by the test itself, one at a time.
class Supervision : public D7ctrl {
protected:
    // The tests run thousands of supervision cycles; at this pace the waits between them take
    // little real time.
    double scale() override { return 300; }
    // The configuration's and the stop's chip commands wait 15 s for the
    // chip: they run at a pace a loaded host keeps up with, the cycles at
    // the test's.
    void configure(D7ctrl_obj* m) {
        r582::plat::set_time_scale(20);
        D7ctrl_configure(m);
        r582::plat::set_time_scale(scale());
    }
    void stop(D7ctrl_obj* m) {
        r582::plat::set_time_scale(20);
        D7ctrl_stop(m);
        r582::plat::set_time_scale(scale());
    }
};

struct WatchCase {
    const char* name;
    std::vector<std::pair<int, std::int32_t>> params;  // before the configuration
    std::function<void(Steering&, SimFirmware&)> fault;
    // The cycle is counted from the fault. 7001 means that 7000 cycles pass without a reaction.
    // The decoders are read on every 101st cycle, so 72 * 101, which is 7272, is the cycle of the
    // 72nd reading.
    int cycles;  // the cycle whose end shows the reaction
    int bit;     // of D7CTRL_I_O_STATUS
    bool restart;
};

TEST_F(Supervision, ReactionsComeOnTheirCycle) {
    ASSERT_NO_FATAL_FAILURE(quick_up(1));
    const int port = 3;  // chip 1, channel 3: video 0x400, audio 0x402
    // The faults in the table repeat these PIDs, and 0x400 and 0x402 for the outputs of port 3, as
    // plain numbers; a change of PID or port has to be made in both places.
    const std::int32_t vpid = 0x210, apid = 0x211;
    // clang-format off
    const WatchCase cases[] = {
        {"video into the chip lost", {},
         [](Steering& s, SimFirmware&) { s.in_rate[0x210] = 16; }, 7001, ERR_V_NO_INPUT_RATE, true},
        {"video out of the chip lost", {},
         [](Steering& s, SimFirmware&) { s.out_pid_off[0x400] = true; }, 7001, ERR_V_NO_OUTPUT_RATE, true},
        {"audio input lost", {{D7CTRL_A_ENC0_ONOFF, 1}},
         [](Steering& s, SimFirmware&) { s.in_rate[0x211] = 2; }, 2001, ERR_A_NO_INPUT_RATE, false},
        {"audio output lost", {{D7CTRL_A_ENC0_ONOFF, 1}},
         [](Steering& s, SimFirmware&) { s.out_pid_off[0x402] = true; }, 7001, ERR_A_NO_OUTPUT_RATE, true},
        {"input format changed, standard given", {{D7CTRL_STD, 5}, {D7CTRL_V_OUTPUT_FRAMERATE, 0}},
         [](Steering& s, SimFirmware&) { s.format[3] = 0x10004; }, 13, ERR_INPUT_FR_CHANGE, true},
        {"input format changed, following the input", {},
         [](Steering& s, SimFirmware&) { s.format[3] = 0x10004; }, 13, ERR_INPUT_FR_CHANGE, false},
        {"video decoder frozen", {{D7CTRL_READ_VDC_ADC_CTRL, 1}},
         [](Steering&, SimFirmware& f) { f.freeze_counter(kVDC, 3, true); }, 72 * 101,
         ERR_V_DECODER_ABNORMAL, true},
        {"audio decoder frozen", {{D7CTRL_READ_VDC_ADC_CTRL, 1}, {D7CTRL_A_ENC0_ONOFF, 1}},
         [](Steering&, SimFirmware& f) { f.freeze_counter(kADC, 6, true); }, 72 * 101,
         ERR_A_DECODER_ABNORMAL, true},
        // an output of 2 counts as flowing, but too little to blame the decoder
        {"audio decoder frozen, its output barely flowing", {{D7CTRL_READ_VDC_ADC_CTRL, 1}, {D7CTRL_A_ENC0_ONOFF, 1}},
         [](Steering& s, SimFirmware& f) {
             f.freeze_counter(kADC, 6, true);
             s.out_pid_rate[0x402] = 2;
         },
         72 * 101, 0, false},
    };
    // clang-format on
    D7ctrl_obj* m = d7[port];
    for (const WatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one channel, so everything an earlier row changed is put back first: the
        // steered rates and formats, the parameters, the alarm status and the frozen counters.
        // Then the row's own parameters go on top.
        steer->clear();
        steer->in_rate[vpid] = 500;
        steer->in_rate[apid] = 300;
        for (int id : {D7CTRL_A_ENC0_ONOFF, D7CTRL_READ_VDC_ADC_CTRL})
            set("D7ctrl%d", port, id, 0, false);
        set("D7ctrl%d", port, D7CTRL_STD, 0, false);
        set("D7ctrl%d", port, D7CTRL_V_OUTPUT_FRAMERATE, 3, false);
        set("D7ctrl%d", port, D7CTRL_V_PID, vpid, false);
        set("D7ctrl%d", port, D7CTRL_A_INPUT0_PID, apid, false);
        for (auto [id, v] : c.params) set("D7ctrl%d", port, id, v, false);
        {
            std::lock_guard lk(m->head.mux);
            m->params.d7_i_o_status = 0;
        }
        fw(1).freeze_counter(kVDC, 3, false);
        fw(1).freeze_counter(kADC, 6, false);
        configure(m);
        // Decoders have taken some frames before anything stops.
        ASSERT_TRUE(
            eventually([&] { return fw(1).status(kVDC, 3, cw_vdc::s_u32FramesDecoded) > 0; }));
        if (d7p(port, D7CTRL_A_ENC0_ONOFF)) {
            ASSERT_TRUE(
                eventually([&] { return fw(1).status(kADC, 6, cw_adc::s_u32FramesDecoded) > 0; }));
        }
        // Both flags are cleared after the configuration, so that a 1 found later was set by
        // supervision.
        m->head.malloc_free_rst = 0;
        m->head.real_time_rst = 0;
        // The fault comes after the decoders have been seen to take frames, because a frozen
        // counter has to be one that was moving before.
        c.fault(*steer, fw(1));
        D7ctrl_watch w;
        // One cycle fewer than the row names is run here, and none may react; the call after the
        // loop is the one that must. For 13 that means 12 quiet cycles and the alarm on the next.
        // A row with bit 0 can't match the status test, so the restart flag alone is watched.
        for (int i = 1; i < c.cycles; ++i) {
            D7ctrl_supervise(m, w);
            if (m->head.real_time_rst.load() || (d7p(port, D7CTRL_I_O_STATUS) & c.bit)) {
                ADD_FAILURE() << "reaction at cycle " << i;
                break;
            }
        }
        D7ctrl_supervise(m, w);
        // The whole status word is compared and not just the row's bit, so an additional alarm
        // fails the row as well.
        EXPECT_EQ(d7p(port, D7CTRL_I_O_STATUS), c.bit);
        EXPECT_EQ(m->head.malloc_free_rst.load(), c.restart ? 1 : 0);
        EXPECT_EQ(m->head.real_time_rst.load(), c.restart ? 1 : 0);
        EXPECT_EQ(d7p(port, D7CTRL_SETTING_ERROR), 0);
        stop(m);
    }
}

TEST_F(Supervision, CountsStartOverWhenTheirCauseGoesAway) {
    ASSERT_NO_FATAL_FAILURE(quick_up(1));
    const int port = 3;  // video 0x210 in, audio 0x211 in
    D7ctrl_obj* m = d7[port];
    steer->in_rate[0x210] = 500;
    steer->in_rate[0x211] = 300;
    set("D7ctrl%d", port, D7CTRL_V_PID, 0x210, false);
    set("D7ctrl%d", port, D7CTRL_A_INPUT0_PID, 0x211, false);
    set("D7ctrl%d", port, D7CTRL_A_ENC0_ONOFF, 1);
    D7ctrl_configure(m);
    m->head.malloc_free_rst = 0;
    m->head.real_time_rst = 0;
    D7ctrl_watch w;
    // The runs share one D7ctrl_watch, which holds the counts between cycles; a new one for each
    // run would hide a count that is not started over.
    auto cycles = [&](int n) {
        for (int i = 0; i < n; ++i) D7ctrl_supervise(m, w);
    };
    // Audio input lost 1500 cycles, back for one, lost 1500 more: no alarm
    // (2000 in a row raise it). The same with the audio switched off between.
    steer->in_rate[0x211] = 2;
    // Two runs of 1500 make 3000 cycles, well past the limit of 2000, so the status can stay 0
    // after the second one if the single good cycle between them sets the count back.
    cycles(1500);
    steer->in_rate[0x211] = 300;
    cycles(1);
    steer->in_rate[0x211] = 2;
    cycles(1500);
    EXPECT_EQ(d7p(port, D7CTRL_I_O_STATUS), 0);
    set("D7ctrl%d", port, D7CTRL_A_ENC0_ONOFF, 0, false);
    cycles(1);
    set("D7ctrl%d", port, D7CTRL_A_ENC0_ONOFF, 1, false);
    cycles(1500);
    EXPECT_EQ(d7p(port, D7CTRL_I_O_STATUS), 0);
    // The audio input is restored here, so its count does not go on during the format checks that
    // follow.
    steer->in_rate[0x211] = 300;
    // A new input format for 10 cycles, the old one for one, the new for 10:
    // no alarm (more than 12 in a row raise it).
    steer->format[port] = 0x10004;
    cycles(10);
    steer->format[port] = 3;
    cycles(1);
    steer->format[port] = 0x10004;
    cycles(10);
    EXPECT_EQ(d7p(port, D7CTRL_I_O_STATUS), 0);
    // Past 12 the new format is taken as the channel's.
    cycles(3);
    // The 10 cycles before and these 3 make 13 in a row, the first number above 12.
    EXPECT_EQ(d7p(port, D7CTRL_I_O_STATUS), ERR_INPUT_FR_CHANGE);
    EXPECT_EQ(m->format, 0x10004);
    D7ctrl_stop(m);
}

// A decoder whose frame count stands still is blamed only while video
// leaves the chip: with the output too low on every cycle that reads the
// decoder (and flowing on the others, so no output loss is counted) the
// channel is left alone.
TEST_F(Supervision, AFrozenDecoderIsNoFaultWithoutVideoOut) {
    ASSERT_NO_FATAL_FAILURE(quick_up(1));
    const int port = 3;  // chip 1, channel 3: video out 0x400
    D7ctrl_obj* m = d7[port];
    steer->clear();
    steer->in_rate[0x210] = 500;
    set("D7ctrl%d", port, D7CTRL_V_PID, 0x210, false);
    set("D7ctrl%d", port, D7CTRL_READ_VDC_ADC_CTRL, 1);
    {
        std::lock_guard lk(m->head.mux);
        m->params.d7_i_o_status = 0;
    }
    configure(m);
    ASSERT_TRUE(eventually([&] { return fw(1).status(kVDC, 3, cw_vdc::s_u32FramesDecoded) > 0; }));
    m->head.malloc_free_rst = 0;
    m->head.real_time_rst = 0;
    fw(1).freeze_counter(kVDC, 3, true);
    D7ctrl_watch w;
    // 80 readings are run, 8080 cycles, although a frozen decoder with video flowing is reported
    // at the 72nd reading, so the quiet result is not a matter of stopping too early.
    for (int i = 0; i < 80 * 101; ++i) {
        // The next cycle reads the decoder after its 100 cycles between.
        steer->out_pid_rate[0x400] = w.decoder_cycle == 100 ? 2 : 500;
        // The output rate has to be chosen before each cycle from the watch's own counter. It is 2
        // on the reading cycles, 80 of the 8080, and 500 on the others.
        D7ctrl_supervise(m, w);
        // The check is fatal, so a failure ends the test at the first cycle concerned and does not
        // repeat for thousands more.
        ASSERT_EQ(d7p(port, D7CTRL_I_O_STATUS) & ERR_V_DECODER_ABNORMAL, 0) << "cycle " << i;
    }
    EXPECT_EQ(m->head.malloc_free_rst.load(), 0) << "no restart";
    fw(1).freeze_counter(kVDC, 3, false);
    stop(m);
}

TEST_F(Supervision, EveryHundredAndFirstCycleReadsTheDecodersSkippedBytesAndUnderflows) {
    ASSERT_NO_FATAL_FAILURE(quick_up(1));
    const int port = 3;  // chip 1, input channel 3
    D7ctrl_obj* m = d7[port];
    steer->in_rate[0x210] = 500;
    set("D7ctrl%d", port, D7CTRL_V_PID, 0x210, false);
    set("D7ctrl%d", port, D7CTRL_READ_VDC_ADC_CTRL, 1);
    D7ctrl_configure(m);
    fw(1).set_status(kVDC, 3, cw_vdc::s_u32SkippedBytes, 1234);
    fw(1).set_status(kVDC, 3, cw_vdc::s_u32InputUnderflowCounter, 56);
    // The overflow counter gets a value of its own, so reading it in place of the underflow
    // counter would give 78 and not the 56 expected below.
    fw(1).set_status(kVDC, 3, cw_vdc::s_u32InputOverflowCounter, 78);
    D7ctrl_watch w;
    // The watch starts at zero, so these 100 cycles are the ones between two readings and the next
    // call is the reading itself.
    for (int i = 0; i < 100; ++i) D7ctrl_supervise(m, w);
    EXPECT_EQ(d7p(port, D7CTRL_SKIPPED_BYTES), 0) << "not before the 101st cycle";
    D7ctrl_supervise(m, w);
    EXPECT_EQ(d7p(port, D7CTRL_SKIPPED_BYTES), 1234);
    EXPECT_EQ(d7p(port, D7CTRL_INPUT_UNDERFLOW_COUNTER), 56);
    D7ctrl_stop(m);
}

TEST_F(Supervision, AlarmsAreHeldForEightHundredCyclesAndErrorsRestartAtOnce) {
    ASSERT_NO_FATAL_FAILURE(quick_up(1));
    const int port = 3;
    D7ctrl_obj* m = d7[port];
    steer->format[port] = 3;
    steer->in_rate[0x210] = 500;
    set("D7ctrl%d", port, D7CTRL_V_PID, 0x210);
    configure(m);
    m->head.malloc_free_rst = 0;
    m->head.real_time_rst = 0;
    steer->format[port] = 0x10004;
    D7ctrl_watch w;
    for (int i = 0; i < 13; ++i) D7ctrl_supervise(m, w);
    ASSERT_EQ(d7p(port, D7CTRL_I_O_STATUS), ERR_INPUT_FR_CHANGE);
    // The alarm came on the 13th cycle. After 799 more it must still stand, and the one after
    // them, the 800th, clears it.
    for (int i = 0; i < 799; ++i) D7ctrl_supervise(m, w);
    EXPECT_EQ(d7p(port, D7CTRL_I_O_STATUS), ERR_INPUT_FR_CHANGE) << "held 800 cycles";
    D7ctrl_supervise(m, w);
    EXPECT_EQ(d7p(port, D7CTRL_I_O_STATUS), 0);
    EXPECT_EQ(m->head.real_time_rst.load(), 0) << "following the input, a new format is no restart";

    Lines lines;
    {
        std::lock_guard lk(m->head.mux);
        // A setting error needs no count, unlike the losses and format changes: the single cycle
        // below must already ask for the restart and log its message.
        m->params.settting_err = -1;
    }
    D7ctrl_supervise(m, w);
    EXPECT_EQ(m->head.malloc_free_rst.load(), 1);
    EXPECT_TRUE(lines.has(": d7 parameter setting error, pthread will free-run"));
}

}  // namespace
