// The multi-screen module against simulated chips: the renditions of each
// mode, the structures the chip is given, the stop order and the rate watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>

#include "app_r582/startup/main.h"
#include "app_r582/d7/ioctl/vemo_d7_state.h"
#include "app_r582/d7/multiscreen.h"
#include "tests/app_r582/d7/ioctl/ioctl_fixture.h"
#include "tests/app_r582/d7/shell_harness.h"

namespace {

using namespace ioctltest;

// Each list is compared in order, so position k is the output of rendition k, and its length
// checks the rendition count too. A later mode does not just extend an earlier one: modes 1 and 2
// use ch + 8 as their second output, mode 3 drops it, and mode 4 brings it back as the fourth. For
// channel 4 every number is 4 higher, so mode 6 turns 0, 1, 9, 8, 2, 10 into 4, 5, 13, 12, 6, 14.
TEST(MultiscreenTables, OutputChannelsOfEachMode) {
    struct Case {
        int mode, ch;
        std::vector<int> och;
    } cases[] = {
        {1, 0, {0, 8}},        {2, 0, {0, 8}},           {3, 0, {0, 1, 9}},           {4, 0, {0, 1, 9, 8}},
        {5, 0, {0, 1, 9, 8, 2}}, {6, 0, {0, 1, 9, 8, 2, 10}}, {6, 4, {4, 5, 13, 12, 6, 14}}, {3, 4, {4, 5, 13}},
    };
    for (const Case& c : cases) {
        std::vector<int> och;
        for (int k = 0; k < multiscreen_rendition_count(c.mode); ++k) och.push_back(multiscreen_rendition(c.mode, k, c.ch).och);
        EXPECT_EQ(och, c.och) << "mode " << c.mode << " ch " << c.ch;
    }
    // Scalers: rendition 1 is the picture scaler of ch in modes 1 and 2, a
    // pre-processor of its own from mode 3.
    EXPECT_TRUE(multiscreen_rendition(1, 1, 4).vsc);
    // The vsc flag chooses between two blocks numbered separately, so a scaler number means
    // nothing without it. Channel 4 gives scaler 4 in mode 1 and 4 + 1 = 5 in mode 3.
    EXPECT_EQ(multiscreen_rendition(1, 1, 4).scaler, 4);
    EXPECT_FALSE(multiscreen_rendition(3, 1, 4).vsc);
    EXPECT_EQ(multiscreen_rendition(3, 1, 4).scaler, 5);
    EXPECT_EQ(multiscreen_rendition(6, 5, 0).scaler, 2);
    EXPECT_TRUE(multiscreen_rendition(6, 5, 0).vsc);
}

TEST(MultiscreenTables, SizesFrameRatesAndPids) {
    // Code 0 hands back the 100 x 200 passed in, while the other codes ignore it. Codes 18 and -1
    // end at 720 x 576, the same size as code 4.
    struct Size {
        int code, w, h;
    } sizes[] = {{0, 100, 200}, {1, 1920, 1080}, {3, 1280, 720}, {4, 720, 576}, {5, 720, 480},
                 {11, 352, 576}, {15, 174, 144}, {17, 96, 96},   {18, 720, 576}, {-1, 720, 576}};
    for (const Size& s : sizes) {
        int w = 0, h = 0;
        multiscreen_vpp_parse_w_h(s.code, 100, 200, &w, &h);
        EXPECT_EQ(w, s.w) << s.code;
        EXPECT_EQ(h, s.h) << s.code;
    }
    // The height matters only with res 0; res 3 is 1280 x 720 by itself. The last row shows the
    // lower edge: input code 3 without 720 lines stays 3 instead of falling to 0.
    struct Rate {
        int mode, res, height, in, out;
    } rates[] = {
        {1, 4, 576, 7, 4},   // not 720 lines: 7 - 3
        {1, 3, 720, 7, 7},   // 720 lines follow the input code
        {2, 3, 720, 7, 4},   // then lowered by 3 in every mode but 1
        {2, 0, 720, 8, 5},   // explicit height of 720 counts as 720 lines
        {2, 0, 719, 8, 5},   // 8 - 3
        {1, 0, 720, 7, 7},   // explicit 720 lines follow the input in mode 1
        {1, 0, 719, 7, 4},
        {6, 3, 720, 12, 3},  // outside 1-8
        {1, 4, 576, 3, 3},
    };
    for (const Rate& r : rates)
        EXPECT_EQ(multiscreen_rendition_framerate(r.mode, r.res, r.height, r.in), r.out)
            << r.mode << " " << r.res << " " << r.height << " " << r.in;
    // The routing's numbering: 0x90A + 1024 x (port / 4) + 10 x (k - 1).
    EXPECT_EQ(multiscreen_video_pid(0, 1), 0x90Au);
    // Port 12 gives 12 / 4 = 3, and 3 x 1024 = 3072. Rendition 5 adds 4 x 10 = 40.
    EXPECT_EQ(multiscreen_video_pid(12, 1), 0x90Au + 3072);
    EXPECT_EQ(multiscreen_video_pid(12, 5), 0x90Au + 3072 + 40);
    // Rendition 0 does not follow that formula: port 12 gives 13 x 256 = 3328, where the formula
    // with k - 1 = -1 would give 5376.
    EXPECT_EQ(multiscreen_video_pid(12, 0), 13u * 256);
}

// These values are atomic because tests change them while the module's thread reads them through
// the callbacks below.
std::atomic<std::uint32_t> g_video_in{100}, g_video_out{100}, g_audio_in{100}, g_audio_out{100};
std::atomic<std::uint32_t> g_start_mask{0xFF}, g_run_mask{0};
// Tells video from audio by the low byte of the key alone. On the output side rendition 0 of port
// 12 has video PID 13 x 256, whose low byte is 0, and its audio PID is 2 higher. A test with other
// PIDs would have to keep these low bytes or change the callback.
std::uint32_t rates(br_info*, std::uint32_t key, int dir) {
    if (dir == 1) return (key & 0xFF) == 0x21 ? g_video_in.load() : g_audio_in.load();  // V_PID 0x121
    std::uint32_t low = key & 0xFF;
    return low == 0 ? g_video_out.load() : g_audio_out.load();
}
// Only the query value 0xFFFF returns the start bits. Any other call returns 0 and changes
// nothing, so a test alone decides when a group may start.
std::uint32_t start_query(std::uint32_t flag, std::uint32_t, std::uint32_t) {
    return flag == 0xFFFF ? g_start_mask.load() : 0;
}
// One argument carries three requests: 0xFFFF reads the mask, a larger value clears the bits in
// its upper half, and a smaller one sets bits. So 0x10 sets group B's bit and 0x100000 clears it.
// The read has to be tested first, or 0xFFFF would set all sixteen bits.
std::uint32_t run_mask(std::uint32_t v, std::uint32_t) {
    if (v == 0xFFFF) return g_run_mask.load();
    if (v > 0xFFFF) g_run_mask &= ~(v >> 16);
    else g_run_mask |= v;
    return 0;
}
std::atomic<std::uint32_t> g_format{0x10003};
std::uint32_t format_fr(int) { return g_format.load(); }

// Owns one module on group B of chip 0. Tests either call the configuration and stop functions
// directly on the test's own thread, or start the module's thread through a harness and wait for
// its state to change.
class Multiscreen : public IoctlTest {
protected:
    static constexpr int kPort = 12, kChip = 0;  // chip 0, channel 4, input channel 6
    void SetUp() override {
        IoctlTest::SetUp();
        // A fatal assertion inside a helper leaves only that helper, so this wrapper is needed to
        // end SetUp as well when the chip does not come up.
        ASSERT_NO_FATAL_FAILURE(bring_up(kChip));
        // The callback values are globals that outlive a test, so each test starts from healthy
        // rates, all start bits set and no run bit.
        g_video_in = g_video_out = g_audio_in = g_audio_out = 100;
        g_start_mask = 0xFF;
        g_run_mask = 0;
        g_format = 0x10003;
        Multiscreen_attrs a{};
        a.index = kPort;
        a.chip_index = kChip;
        a.card_bitrate_type = 1;
        // The module gets the global chip lock by address, so a test that holds glbD7ProSetLock
        // can keep a configuration waiting.
        a.mux_set_flag = &glbD7ProSetLock;
        a.run = run_mask;
        a.start = start_query;
        a.get_format_fr = format_fr;
        a.get_v_bitrate = rates;
        m = Multiscreen_create(&a);
        ASSERT_NE(m, nullptr);
        set(MSCTRL_V_PID, 0x121);
        set(MSCTRL_PCR_PID, 0x122);
        // The mode table is global as well. Index 1 is group B of the chip, index 0 group A.
        r582_multi_screen_mode[kChip][1] = 0;
    }
    void TearDown() override {
        // A harness that has taken over m must be left to release it, so a test that builds one
        // sets harness_owns. Otherwise m is deleted before the base fixture takes its own state
        // down.
        if (!harness_owns) delete m;
        IoctlTest::TearDown();
    }
    void set(int id, std::int32_t v) { Multiscreen_set_params(m, id, v); }
    // The mode and the group's table entry, as the thread writes it before
    // it configures.
    void set_mode(int mode) {
        set(MSCTRL_MULTI_SCREEN_MODE, mode);
        r582_multi_screen_mode[kChip][1] = mode;
    }
    // Starts from 0, so a getter that writes nothing is read as 0.
    std::int32_t get(int id) {
        std::int32_t v = 0;
        Multiscreen_get_params(m, id, &v);
        return v;
    }
    // Last written value of a field of an instance, from the chip's log.
    std::uint32_t field(const char (&tag)[4], std::uint32_t index, std::size_t off) {
        // The tag parameter is a reference to four characters, so it takes a three-letter literal
        // with its closing zero, and a literal of another length does not compile.
        return fw(kChip).field(cw_tag(tag), index, std::uint32_t(off));
    }
    // Channel commands on one channel tag, in order: (instance, command).
    std::vector<std::pair<int, int>> channel_commands(const char (&tag)[4]) {
        std::vector<std::pair<int, int>> out;
        // The log mixes two kinds of entry: a nonzero command is a channel command, and command 0
        // is a structure write, which configured() collects instead.
        for (const SimCommand& c : log(kChip, tag))
            if (c.command) out.push_back({int(c.index), c.command});
        return out;
    }
    // Instances are listed in the order written, repeats included. Unless the log is cleared,
    // several configurations add up: two runs of mode 4 give eight OCH entries.
    std::vector<int> configured(const char (&tag)[4]) {
        std::vector<int> out;
        for (const SimCommand& c : log(kChip, tag))
            if (!c.command) out.push_back(int(c.index));
        return out;
    }
    Multiscreen_obj* m = nullptr;
    bool harness_owns = false;
};

TEST_F(Multiscreen, ModeSixOnGroupBOfItsChip) {
    set_mode(6);
    set(MSCTRL_A_ENC0_ONOFF, 1);
    set(MSCTRL_A_INPUT0_PID, 8191);
    set(MSCTRL_RATE_CONTROL_MODE, 1);
    set(MSCTRL_VIDEO_PCR_PID_SAME, 0);
    set(MSCTRL_V0_RES, 3);
    set(MSCTRL_V3_RES, 0);
    set(MSCTRL_V3_RES_W, 400);
    set(MSCTRL_V3_RES_H, 300);
    ASSERT_EQ(Multiscreen_param_set(m), 0);
    EXPECT_EQ(get(MSCTRL_SETTTING_ERR), 0);

    // Rendition order, not numeric order; the loops below use the position in this list as the
    // rendition number.
    const std::vector<int> outs = {4, 5, 13, 12, 6, 14};
    using C = std::pair<int, int>;
    std::vector<C> och_cmds;
    // Command 5 initialises and 2 starts. Two separate loops are used because all six outputs have
    // to be initialised before the first one is started.
    for (int c : outs) och_cmds.push_back({c, 5});
    for (int c : outs) och_cmds.push_back({c, 2});
    EXPECT_EQ(channel_commands("OCH"), och_cmds) << "initialised, then started, rendition by rendition";
    EXPECT_EQ(channel_commands("ICH"), (std::vector<C>{{6, 5}, {6, 2}}));
    EXPECT_EQ(configured("OCH"), outs);
    EXPECT_EQ(configured("TPG"), outs);
    EXPECT_EQ(configured("VEN"), outs);
    EXPECT_EQ(configured("264"), outs);
    EXPECT_EQ(configured("VPP"), (std::vector<int>{9, 4, 5, 6})) << "the shared pre-processor first";
    // The order follows the renditions, not the scaler numbers: VSC 4 serves rendition 3 and VSC 6
    // rendition 5, so 4 comes after 5.
    EXPECT_EQ(configured("VSC"), (std::vector<int>{5, 4, 6}));

    for (int k = 0; k < 6; ++k) {
        std::uint32_t och = std::uint32_t(outs[std::size_t(k)]);
        // For port 12 this gives 3328 for rendition 0, 5386 for rendition 1 and 5426 for rendition
        // 5. The PCR PID is one higher here because VIDEO_PCR_PID_SAME is 0.
        std::uint32_t video = k == 0 ? 13 * 256 : 0x90A + 3072 + 10 * std::uint32_t(k - 1);
        EXPECT_EQ(field("VEN", och, cw_ven::c_u32PID), video) << k;
        EXPECT_EQ(field("TPG", och, cw_tpg::c_u32PCRPID), video + 1) << k;
        EXPECT_EQ(field("TPG", och, cw_tpg::c_u32PMTPID), video + 5) << k;
        // Rate control mode 1 was asked for, but only outputs below 8 take it. Outputs 13, 12 and
        // 14 keep 0 for both the mode and the target QP.
        EXPECT_EQ(field("VEN", och, cw_ven::c_u32RateControlMode), och < 8 ? 1u : 0u) << k;
        EXPECT_EQ(field("VEN", och, cw_ven::c_u32VBRTargetQP), och < 8 ? 30u : 0u) << k;
        EXPECT_EQ(field("264", och, cw_264::c_u32PPSMode), 1u) << k;
        EXPECT_EQ(field("OCH", och, cw_och::c_u32SrcChannel), 6u) << k;
        EXPECT_EQ(field("OCH", och, cw_och::c_u32NumAudio), k == 0 ? 1u : 0u) << "audio on the first output only";
    }
    // Neither SetUp nor this test sets a bit rate, so both values are the module's own.
    EXPECT_EQ(field("VEN", 4, cw_ven::c_u32BitRate), 8000000u);
    EXPECT_EQ(field("VEN", 5, cw_ven::c_u32BitRate), 4000000u);
    // Pre-processor 9 scales the input for all; rendition sizes and rates.
    EXPECT_EQ(field("VPP", 9, cw_vpp::c_u32Bypass), 0u);
    EXPECT_EQ(field("VPP", 9, cw_vpp::c_u32FollowInput), 1u);
    EXPECT_EQ(field("VPP", 9, cw_vpp::c_u32HorizontalScaling), 12u);
    EXPECT_EQ(field("VPP", 4, cw_vpp::c_u32Width), 1280u);
    EXPECT_EQ(field("VPP", 4, cw_vpp::c_u32Height), 720u);
    EXPECT_EQ(field("VPP", 4, cw_vpp::c_u32FrameRate), 3u);
    EXPECT_EQ(field("VSC", 4, cw_vpp::c_u32Width), 400u) << "rendition 3 takes its explicit size";
    EXPECT_EQ(field("VSC", 4, cw_vpp::c_u32Height), 300u);
    EXPECT_EQ(field("VPP", 5, cw_vpp::c_u32Width), 352u);
    // Each input channel has 17 demultiplexer instances, so channel 6 starts at 17 x 6 = 102, with
    // video first and audio track 0 at 103.
    EXPECT_EQ(field("DIN", 17 * 6, cw_din::c_u32PID), 0x121u);
    EXPECT_EQ(field("DIN", 17 * 6 + 1, cw_din::c_u32PID), 8190u) << "8191 goes to the demultiplexer as 8190";
    EXPECT_EQ(field("PSI", 6, cw_psi::c_u32PCRPID), 0x122u);
    // Audio encoders are numbered two to a channel: track 0 of channel 4 is 2 x 4 = 8 and track 1
    // is 9.
    EXPECT_EQ(field("AEN", 8, cw_aen::c_u32PID), 13u * 256 + 2);
    EXPECT_EQ(field("MAL", 0, cw_mal::c_appliedNum), 4u);
    // Entries count from 0, so an offset of three entry sizes reaches the fourth. It names encoder
    // 9 although the output carries only one audio track.
    EXPECT_EQ(field("MAL", 0, cw_mal::c_allocInfo + 3 * cw_mal::kEntrySize + cw_mal::e_instanceID), 9u)
        << "all four entries land, the fourth the encoder of track 1";

    // Drops the configuration's entries, so that what follows in the log comes from the stop
    // alone.
    chips->log().clear();
    multiscreen_stop(m);
    std::vector<C> stop;
    for (const SimCommand& c : chips->log().of(kChip))
        if (c.command) stop.push_back({c.tag == cw_tag("ICH") ? -int(c.index) : int(c.index), c.command});
    std::vector<C> want = {{-6, 3}};
    for (int c : outs) want.push_back({c, 3});
    for (int c : outs) want.push_back({c, 6});
    want.push_back({-6, 6});
    EXPECT_EQ(stop, want) << "input stop, outputs stopped, outputs deleted, input deleted";
}

// Input loss with UNLOCK_CONTROL 4, an aspect ratio that follows the input,
// track 0 carried along by track 1, six chip channels for more than one.
TEST_F(Multiscreen, InputLossAspectAndAudioSettings) {
    set_mode(3);
    set(MSCTRL_UNLOCK_CONTROL, 4);
    set(MSCTRL_ASPECT_RATIO, 3);
    set(MSCTRL_A_ENC0_ONOFF, 0);
    set(MSCTRL_A_ENC1_ONOFF, 1);
    set(MSCTRL_A_OUTPUT0_CHAN, 2);
    ASSERT_EQ(Multiscreen_param_set(m), 0);
    // The field is unsigned, so the -2 is compared as 0xFFFFFFFE.
    EXPECT_EQ(field("ICH", 6, cw_ich::c_u32InputLossTimeout), std::uint32_t(-2));
    EXPECT_EQ(field("ICH", 6, cw_ich::c_u32TestPattern), 4u);
    EXPECT_EQ(field("ICH", 6, cw_ich::c_u32NumAudio), 2u) << "track 1 on: track 0 too";
    EXPECT_EQ(configured("AEN"), (std::vector<int>{8, 9}));
    // Aspect ratio 3 is not written as a ratio: it turns into the follow-input flag, and the ratio
    // field stays 0.
    EXPECT_EQ(field("VPP", 4, cw_vpp::c_u32FollowInput), 1u);
    EXPECT_EQ(field("VPP", 4, cw_vpp::c_u32AspectRatio), 0u);
    EXPECT_EQ(field("MAL", 0, cw_mal::c_allocInfo + cw_mal::e_numCh), 6u) << "two output channels take six";
    EXPECT_EQ(field("MAL", 0, cw_mal::c_allocInfo + cw_mal::kEntrySize + cw_mal::e_numCh), 2u);
}

TEST_F(Multiscreen, ModesOneAndTwoBuildTwoOutputs) {
    for (int mode : {1, 2}) {
        // Without this the second round would also list the first round's outputs.
        chips->log().clear();
        set_mode(mode);
        set(MSCTRL_VIDEO_PCR_PID_SAME, mode == 2 ? 1 : 0);
        ASSERT_EQ(Multiscreen_param_set(m), 0);
        EXPECT_EQ(configured("OCH"), (std::vector<int>{4, 12})) << mode;
        EXPECT_EQ(configured("VSC"), (std::vector<int>{4})) << mode;
        EXPECT_EQ(field("VPP", 9, cw_vpp::c_u32Bypass), mode == 1 ? 1u : 0u) << mode;
        EXPECT_EQ(field("VPP", 9, cw_vpp::c_u32HorizontalScaling), mode == 1 ? 0u : 12u) << mode;
        EXPECT_EQ(field("VEN", 12, cw_ven::c_u32Level), mode == 1 ? 13u : 0u) << "mode 1: rendition 1 level 0 is 13";
        std::uint32_t v1 = 0x90A + 3072;
        // Output 12 is rendition 1 in both modes, with video PID 5386. Mode 2 puts the PCR on that
        // same PID, mode 1 on 5387.
        EXPECT_EQ(field("TPG", 12, cw_tpg::c_u32PCRPID), mode == 2 ? v1 : v1 + 1) << "PCR on the video PID";
        // Frees the outputs, since the next round configures channels 4 and 12 again.
        ASSERT_NO_FATAL_FAILURE(multiscreen_stop(m));
    }
    chips->log().clear();
    set_mode(3);
    ASSERT_EQ(Multiscreen_param_set(m), 0);
    EXPECT_EQ(configured("OCH"), (std::vector<int>{4, 5, 13})) << "mode 3: no output ch + 8";
}

// Calls the watch directly, so limits are counted in passes and no real time goes by. Low rates
// are tolerated for 7000 passes and the 7001st asks for a restart; with UNLOCK_CONTROL 2 a lost
// input video gets only 250, while lost output video keeps the long limit.
TEST_F(Multiscreen, RateWatchRestartsAfterItsLimit) {
    struct Case {
        int unlock;
        std::atomic<std::uint32_t>* lost;
        int passes;  // the pass that asks for a new configuration
    } cases[] = {
        {0, &g_video_in, 7001}, {2, &g_video_in, 251}, {2, &g_video_out, 7001}, {0, &g_audio_out, 7001},
    };
    set(MSCTRL_A_ENC0_ONOFF, 1);
    for (const Case& c : cases) {
        set(MSCTRL_UNLOCK_CONTROL, c.unlock);
        g_video_in = g_video_out = g_audio_in = g_audio_out = 100;
        ms_watch w;
        EXPECT_FALSE(multiscreen_watch_pass(m, &w));
        *c.lost = 1;
        // n counts the pass that returns true as well. The bound of 10000 turns a watch that never
        // fires into a failed comparison instead of an endless loop.
        int n = 1;
        while (!multiscreen_watch_pass(m, &w) && n < 10000) ++n;
        EXPECT_EQ(n, c.passes) << c.unlock;
        *c.lost = 100;
        EXPECT_FALSE(multiscreen_watch_pass(m, &w)) << "counts start again";
    }
    // An audio output without input, or with its encoder off, is no loss.
    g_audio_in = 2;
    g_audio_out = 0;
    ms_watch w;
    // 7100 passes go beyond the longest limit of 7000, so a loss that was counted would show here.
    for (int i = 0; i < 7100; ++i) ASSERT_FALSE(multiscreen_watch_pass(m, &w)) << i;
    // The input is back but the audio output is still at 0, so only the encoder being off keeps
    // this from counting as a loss.
    g_audio_in = 100;
    set(MSCTRL_A_ENC0_ONOFF, 0);
    for (int i = 0; i < 7100; ++i) ASSERT_FALSE(multiscreen_watch_pass(m, &w)) << i;
}

// The thread: waits for input video and its start bit, configures with its
// run bit set, writes its mode, and stops on ctl 0.
TEST_F(Multiscreen, ThreadStartsConfiguresAndStops) {
    set(MSCTRL_MULTI_SCREEN_MODE, 4);
    shell_test::Harness<Multiscreen_obj> h("Multiscreen12", m, Multiscreen_set_params, Multiscreen_get_params,
                                           Multiscreen_app, tskMultiscreenCtrl_start);
    // From here on TearDown leaves m alone, even if a later assertion ends the test early.
    harness_owns = true;
    pthread_t t = tskMultiscreenCtrl_start(m, 15);
    using H = shell_test::Harness<Multiscreen_obj>;
    ASSERT_TRUE(H::wait_for([&] { return h.get(MSCTRL_INPUT_LOSS) == MS_STATE_IDLE; }));
    g_video_in = 16;     // no input yet: 16 or less
    g_start_mask = 0x0F;  // group B not started
    h.set(MSCTRL_CTRL, 1);
    // Values given to h.set are followed by this call before the test waits for their effect on
    // the thread.
    pthread_link_app(h.link());
    ASSERT_TRUE(H::wait_for([&] { return h.get(MSCTRL_INPUT_LOSS) == MS_STATE_STARTING; }));
    // The thread writes its mode just after it shows the state.
    EXPECT_TRUE(H::wait_for([&] { return r582_multi_screen_mode[kChip][1].load() == 4; }))
        << r582_multi_screen_mode[kChip][1].load();
    g_start_mask = 0x10;
    // Something that must not happen cannot be waited for, so the test gives the thread 20 ms and
    // then checks that the log is still empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(log(kChip, "OCH").empty()) << "nothing without input video";
    // The start bit has to go before the video comes back. In the other order both conditions
    // would hold for a moment and the thread could configure.
    g_start_mask = 0x0F;
    g_video_in = 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(log(kChip, "OCH").empty()) << "nothing before the start bit";
    {
        // The enable word is shared with the running thread and is changed by read and write back,
        // so it is touched only under its lock. The bit is set here so that its clearing can be
        // seen later.
        std::lock_guard lk(vemo_d7_detail::vemo_dx_mux());
        vemo_d7_detail::state().vemo_d7_interrupt_enable[kChip] |= 0x10;
    }
    auto interrupt_bit = [] {
        std::lock_guard lk(vemo_d7_detail::vemo_dx_mux());
        return vemo_d7_detail::state().vemo_d7_interrupt_enable[kChip] & 0x10;
    };
    {
        std::lock_guard lk(m->head.mux);
        // Written before the start bit is given, so the 0 read after the start can only come from
        // the thread clearing it.
        m->params.settting_err = 3;  // left from an earlier run
    }
    g_start_mask = 0x10;
    ASSERT_TRUE(H::wait_for([&] { return h.get(MSCTRL_INPUT_LOSS) == MS_STATE_RUNNING; }));
    EXPECT_EQ(g_run_mask.load(), 0x10u);
    EXPECT_EQ(h.get(MSCTRL_SETTTING_ERR), 0) << "cleared at the start";
    EXPECT_TRUE(log(kChip, "APP").empty()) << "no audio track on: no post-processing";
    // Polled, because the bit may be cleared a little after the running state is shown.
    EXPECT_TRUE(H::wait_for([&] { return interrupt_bit() == 0; })) << "cleared while the group runs";
    EXPECT_EQ(configured("OCH"), (std::vector<int>{4, 5, 13, 12}));

    // A volume is a real-time change: re-sent without a new configuration.
    h.set(MSCTRL_A_ENC0_ONOFF, 1);
    pthread_link_app(h.link());
    // Eight is four outputs from the first run and four from this one. The count alone could be
    // reached in the middle of a configuration, so the state is awaited too.
    ASSERT_TRUE(H::wait_for([&] { return configured("OCH").size() == 8 && h.get(MSCTRL_INPUT_LOSS) == 0; }));
    std::size_t apps = log(kChip, "APP").size();
    h.set(MSCTRL_A_OUTPUT0_VOLUME, 12);  // +6 dB
    pthread_link_app(h.link());
    ASSERT_TRUE(H::wait_for([&] { return log(kChip, "APP").size() > apps; }));
    EXPECT_EQ(configured("OCH").size(), 8u);
    // The volume counts in half decibels, so 12 is +6 dB. The mantissa divided by 2^31 is 0.99763,
    // and twice that is 1.99526, which is 10^(6/20).
    EXPECT_EQ(field("APP", 8, cw_app::c_u32VolumeAdjustMantissa), 0x7FB260B5u);
    EXPECT_EQ(field("APP", 8, cw_app::c_u32VolumeAdjustExponent), 127u);

    h.set(MSCTRL_CTRL, 0);
    pthread_link_app(h.link());
    ASSERT_TRUE(H::wait_for([&] { return h.get(MSCTRL_INPUT_LOSS) == MS_STATE_IDLE; }));
    EXPECT_EQ(g_run_mask.load(), 0u);
    EXPECT_EQ(interrupt_bit(), 0x10u) << "set again when the watch ends";
    EXPECT_EQ(fw(kChip).channel_state(cw_tag("OCH"), 12), std::uint32_t(CW_COMMAND_DELETE));
    EXPECT_EQ(fw(kChip).channel_state(cw_tag("ICH"), 6), std::uint32_t(CW_COMMAND_DELETE));
    // The thread works on m, so it is told to quit and joined before the harness goes out of
    // scope.
    r582::core::module_request_quit(&m->head);
    pthread_join(t, nullptr);
}

// A mode change from 4 to 6 while another module holds the chip lock and
// the thread waits for it to configure: what the chip initialised is what
// is stopped and deleted, and the next configuration finds its outputs free.
TEST_F(Multiscreen, AModeChangeDuringTheConfigurationWaitStopsWhatWasConfigured) {
    set(MSCTRL_MULTI_SCREEN_MODE, 4);
    shell_test::Harness<Multiscreen_obj> h("Multiscreen12", m, Multiscreen_set_params, Multiscreen_get_params,
                                           Multiscreen_app, tskMultiscreenCtrl_start);
    harness_owns = true;
    g_start_mask = 0x10;
    using H = shell_test::Harness<Multiscreen_obj>;
    // Taken before the thread starts, so the first configuration is sure to wait.
    std::unique_lock other(glbD7ProSetLock);
    pthread_t t = tskMultiscreenCtrl_start(m, 15);
    h.set(MSCTRL_CTRL, 1);
    pthread_link_app(h.link());
    // The run bit is set just before the configuration takes the lock.
    ASSERT_TRUE(H::wait_for([&] { return g_run_mask.load() == 0x10u; }));
    // The run bit shows that the thread is close to the lock, and the pause lets it get there.
    // Only then does the mode change fall inside the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h.set(MSCTRL_MULTI_SCREEN_MODE, 6);
    pthread_link_app(h.link());
    other.unlock();
    // Four outputs from the mode 4 configuration and six from the mode 6 one that follows it.
    ASSERT_TRUE(H::wait_for([&] { return configured("OCH").size() >= 4 + 6 && h.get(MSCTRL_INPUT_LOSS) == 0; }));
    h.set(MSCTRL_CTRL, 0);
    pthread_link_app(h.link());
    ASSERT_TRUE(H::wait_for([&] { return h.get(MSCTRL_INPUT_LOSS) == MS_STATE_IDLE; }));
    r582::core::module_request_quit(&m->head);
    pthread_join(t, nullptr);

    EXPECT_EQ(configured("OCH"), (std::vector<int>{4, 5, 13, 12, 4, 5, 13, 12, 6, 14}));
    std::map<int, std::vector<int>> per_och;
    for (const SimCommand& c : log(kChip, "OCH")) {
        // The simulated chip marks each command as accepted or not, so a command given in a wrong
        // channel state shows here even if the final lists look right.
        EXPECT_TRUE(c.accepted) << c.text();
        if (c.command) per_och[int(c.index)].push_back(c.command);
    }
    const int init = CW_COMMAND_INITIALIZE, start = CW_COMMAND_START, stop = CW_COMMAND_STOP,
              del = CW_COMMAND_DELETE;
    for (auto& [och, cmds] : per_och) {
        // Outputs 6 and 14 belong to mode 6 only and run through one life cycle; 4, 5, 13 and 12
        // are used by both modes and need two complete ones. A stop that went by the new mode
        // would also send commands to 6 and 14 in the first round.
        const bool twice = och != 6 && och != 14;
        std::vector<int> want = {init, start, stop, del};
        if (twice) want.insert(want.end(), {init, start, stop, del});
        EXPECT_EQ(cmds, want) << "OCH " << och;
    }
    EXPECT_EQ(h.get(MSCTRL_SETTTING_ERR), 0);
}

// Group A (port 8, chip channel 0) in mode 4: output 8 is a second encoder
// output and takes no rate control; track 1's volume is its own; with
// UNLOCK_CONTROL 2 the input keeps the loss timeout it had.
TEST_F(Multiscreen, GroupAOutputEightTrackOneVolumeAndTestPatternTwo) {
    // The run and start callbacks stay null; no thread is started in this test, which configures
    // and stops by direct calls.
    Multiscreen_attrs a{};
    a.index = 8;
    a.chip_index = kChip;
    a.card_bitrate_type = 1;
    a.mux_set_flag = &glbD7ProSetLock;
    a.get_format_fr = format_fr;
    a.get_v_bitrate = rates;
    // A second module beside the fixture's m. The deleter releases it even when an assertion
    // leaves the test early.
    std::unique_ptr<Multiscreen_obj, void (*)(Multiscreen_obj*)> g(Multiscreen_create(&a), Multiscreen_destroy);
    ASSERT_NE(g, nullptr);
    auto put = [&](int id, std::int32_t v) { Multiscreen_set_params(g.get(), id, v); };
    put(MSCTRL_MULTI_SCREEN_MODE, 4);
    // Port 8 is group A, so its entry is index 0, and its channel 0 puts the audio tracks at
    // instances 0 and 1.
    r582_multi_screen_mode[kChip][0] = 4;
    put(MSCTRL_RATE_CONTROL_MODE, 1);
    put(MSCTRL_A_ENC0_ONOFF, 1);
    put(MSCTRL_A_ENC1_ONOFF, 1);
    put(MSCTRL_A_OUTPUT0_VOLUME, 0);
    put(MSCTRL_A_OUTPUT1_VOLUME, 12);  // +6 dB
    put(MSCTRL_UNLOCK_CONTROL, 4);
    ASSERT_EQ(Multiscreen_param_set(g.get()), 0);
    // This first run leaves -2 in the timeout field, which gives the second run something to
    // preserve.
    ASSERT_EQ(field("ICH", 0, cw_ich::c_u32InputLossTimeout), std::uint32_t(-2));
    multiscreen_stop(g.get());
    put(MSCTRL_UNLOCK_CONTROL, 2);
    ASSERT_EQ(Multiscreen_param_set(g.get()), 0);
    // field() returns the last value written, so -2 is still found only if the second
    // configuration wrote no other timeout. Clearing the log between the runs could lose that
    // value.
    EXPECT_EQ(field("ICH", 0, cw_ich::c_u32InputLossTimeout), std::uint32_t(-2)) << "no timeout written";
    EXPECT_EQ(field("ICH", 0, cw_ich::c_u32TestPattern), 2u);

    EXPECT_EQ(configured("OCH"), (std::vector<int>{0, 1, 9, 8, 0, 1, 9, 8}));
    for (auto [och, rc] : {std::pair{0u, 1u}, {1u, 1u}, {9u, 0u}, {8u, 0u}})
        EXPECT_EQ(field("VEN", och, cw_ven::c_u32RateControlMode), rc) << och;
    EXPECT_EQ(field("APP", 1, cw_app::c_u32VolumeAdjustMantissa), 0x7FB260B5u);
    EXPECT_EQ(field("APP", 1, cw_app::c_u32VolumeAdjustExponent), 127u);
    EXPECT_NE(field("APP", 0, cw_app::c_u32VolumeAdjustMantissa), 0x7FB260B5u) << "track 0 has its own";
    multiscreen_stop(g.get());
}

// A change of the input format while the group runs stops it and
// configures it again.
TEST_F(Multiscreen, AnInputFormatChangeReconfigures) {
    set_mode(1);
    shell_test::Harness<Multiscreen_obj> h("Multiscreen12", m, Multiscreen_set_params, Multiscreen_get_params,
                                           Multiscreen_app, tskMultiscreenCtrl_start);
    harness_owns = true;
    g_start_mask = 0x10;
    using H = shell_test::Harness<Multiscreen_obj>;
    pthread_t t = tskMultiscreenCtrl_start(m, 15);
    h.set(MSCTRL_CTRL, 1);
    pthread_link_app(h.link());
    // Mode 1 has two outputs, so two entries mean one complete configuration, and four mean the
    // restart has happened.
    ASSERT_TRUE(H::wait_for([&] { return configured("OCH").size() == 2 && h.get(MSCTRL_INPUT_LOSS) == 0; }));
    g_format = 0x10004;
    EXPECT_TRUE(H::wait_for([&] { return configured("OCH").size() == 4 && h.get(MSCTRL_INPUT_LOSS) == 0; }));
    using C = std::pair<int, int>;
    // Taken before ctl 0 is sent, so a delete found in it belongs to the restart and not to the
    // final stop.
    const auto cmds = channel_commands("OCH");
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), C{4, CW_COMMAND_DELETE}), cmds.end()) << "stopped between";
    h.set(MSCTRL_CTRL, 0);
    pthread_link_app(h.link());
    ASSERT_TRUE(H::wait_for([&] { return h.get(MSCTRL_INPUT_LOSS) == MS_STATE_IDLE; }));
    r582::core::module_request_quit(&m->head);
    pthread_join(t, nullptr);
}

}  // namespace
