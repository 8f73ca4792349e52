// Limit rules as tables of cases: video, audio, multi-screen, statistical
// multiplex, logo, EAS and ES pass-through, each on a card block at its
// defaults with the fields a case names changed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/chassis/chassis_sim.h"
#include "r582_trc/r582_cmd.h"
#include "r582_trc/r582_limits.h"
#include "tests/r582_trc/limit_fixture.h"

using namespace r582;
using r582::test::LimitCard;
using Prep = std::function<void(LimitCard&)>;

namespace {

// Carries a negative setting in an unsigned field with its bits unchanged: -100 becomes
// 0xFFFFFF9C, which the signed comparison reads as -100 again.
std::uint32_t u(std::int32_t v) { return std::uint32_t(v); }

// ---- video ---------------------------------------------------------------------

TEST(VideoLimits, ParaLimit) {
    // The fallback has three steps: the new value if it is in range, else the current one if that
    // is in range, else the default. With 1 to 300, a new value of 0 and a current 40 give 40; a
    // current 0 gives the default 12.
    struct Case {
        std::int32_t min, max;
        std::uint32_t value, current, def, want;
    } cases[] = {
        {1, 300, 0, 40, 12, 40},           // out of range: the stored value stays
        {1, 300, 0, 0, 12, 12},            // and when that is out too, the default
        {1, 300, 300, 40, 12, 300},        // bounds are inclusive
        {-1500, 3000, u(-100), 0, 0, u(-100)},  // signed comparison
        {-1500, 3000, u(-1501), u(-1500), 0, u(-1500)},
        {0, 13, 0xFFFFFFFF, 7, 7, 7},      // -1 is below 0, not above 13
    };
    for (const Case& c : cases)
        EXPECT_EQ(r582_set_para_limit(c.min, c.max, c.value, c.current, c.def), c.want) << c.min << " " << c.value;
}

// The rate word goes in as a rate code with bit 16 for progressive, and comes back as a format
// word. The function returns the standard code. For 1920x1080, 0x10001 gives standard 1 and word
// 66, while 1 without the flag gives the same standard and word 0.
TEST(VideoLimits, InputStandard) {
    struct Case {
        std::uint32_t w, h, fr, std_code, word;
    } cases[] = {
        {1920, 1080, 0x10001, 1, 66}, {1920, 1080, 0x00001, 1, 0},  {1440, 1088, 0x10002, 1, 65},
        {1280, 1084, 3, 1, 16},       {960, 1080, 0x10004, 1, 32},  {1920, 1080, 5, 1, 33},
        {1920, 1080, 0x20003, 1, 0},  {1920, 1080, 6, 1, 0},        {1280, 720, 1, 5, 13},
        {960, 736, 2, 5, 14},         {1280, 720, 0x10003, 5, 10},  {1280, 720, 0x10006, 5, 4},
        {640, 720, 0x10008, 5, 9},    {1280, 720, 0x00007, 5, 0},   {720, 576, 3, 8, 1},
        {352, 576, 0x10003, 8, 1},    {720, 576, 4, 8, 0},          {704, 480, 4, 8, 2},
        {640, 480, 0x10005, 8, 2},    {320, 480, 3, 16, 0},         {480, 640, 3, 14, 0},
        {360, 640, 3, 15, 0},         {288, 496, 3, 17, 0},         {0, 0, 9, 8, 1},
        {65535, 65535, 9, 8, 1},      {1000, 1000, 3, 0, 0},        {1920, 720, 3, 0, 0},
    };
    for (const Case& c : cases) {
        // The function overwrites the rate through its pointer, so it gets a copy and the case
        // keeps its input for the failure text.
        std::uint32_t fr = c.fr;
        EXPECT_EQ(r582_calc_input_std(c.w, c.h, &fr), c.std_code) << c.w << "x" << c.h << " " << std::hex << c.fr;
        EXPECT_EQ(fr, c.word) << c.w << "x" << c.h << " " << std::hex << c.fr;
    }
}

// A resolution code the port's work type does not admit becomes 0, and the return value is 1. Work
// type 1 turns down codes 1, 5 and 7 but keeps 8 and 13; work type 2 keeps 5 and turns down 13. A
// 0 on work type 2 stays as it is and counts as no change.
TEST(VideoLimits, OutputResolutionByWorkType) {
    struct Case {
        std::uint32_t work_type, res, want;
        int ret;
    } cases[] = {{1, 5, 0, 1}, {1, 1, 0, 1}, {1, 7, 0, 1}, {1, 8, 8, 0}, {1, 13, 13, 0},
                 {2, 13, 0, 1}, {2, 5, 5, 0}, {2, 0, 0, 0}, {0, 3, 0, 1}};
    LimitCard c;
    for (const Case& k : cases) {
        c.obj.port_work_type[4] = k.work_type;
        std::uint32_t res = k.res;
        EXPECT_EQ(r582_video_output_res_limit(c.o(), &c.SS(), 4, &res), k.ret) << k.work_type << " " << k.res;
        EXPECT_EQ(res, k.want) << k.work_type << " " << k.res;
    }
}

// The mode word is corrected in place. A progressive picture forces mode 1, whether that follows
// from the input, the set rate, a small size or the baseline profile. With resolution 0 and an
// interlaced input, mode 1 is turned into 4 and other modes are kept.
TEST(VideoLimits, CodingMode) {
    constexpr std::uint32_t kP = 0x10000;  // progressive
    struct Case {
        const char* what;
        std::uint32_t res, input_fr, set_fr, profile, encoder, mode, want;
    } cases[] = {
        {"follow a progressive input", 0, kP | 3, 0, 4, 0, 4, 1},
        {"follow an interlaced input: 1 becomes 4", 0, 3, 0, 4, 0, 1, 4},
        {"follow an interlaced input: others stay", 0, 3, 0, 4, 0, 2, 2},
        {"small pictures are progressive", 6, 3, 0, 4, 0, 3, 1},
        {"code 17", 17, 3, 0, 4, 0, 4, 1},
        {"23.98 progressive input", 1, kP | 1, 0, 4, 0, 4, 1},
        {"50p input followed", 1, kP | 6, 0, 4, 0, 4, 1},
        {"50p input at the same set rate", 1, kP | 6, 6, 4, 0, 4, 1},
        {"50p input at another set rate", 1, kP | 6, 3, 4, 0, 4, 4},
        {"a progressive set rate", 8, 3, 7, 4, 0, 4, 1},
        {"baseline H.264", 8, 3, 0, 0, 0, 4, 1},
        {"baseline profile word on MPEG-2 stays", 8, 3, 0, 0, 1, 4, 4},
        {"interlaced main profile stays", 1, 3, 3, 4, 0, 3, 3},
    };
    // A new card for each case keeps one case's rate, profile and encoder type from deciding the
    // next one's result.
    for (const Case& k : cases) {
        LimitCard c;
        c.SS().inputFramerate[2] = k.input_fr;
        c.V(2).vidEncSetFr = k.set_fr;
        c.V(2).vidAvcProfile = k.profile;
        c.V(2).vidEncoderType = k.encoder;
        std::uint32_t mode = k.mode;
        // The return value says whether the mode changed, not whether a rule applied, so a mode
        // that was already right must give 0.
        EXPECT_EQ(r582_video_coding_mode_limit(c.o(), 2, k.res, &mode), k.mode != k.want ? 1 : 0) << k.what;
        EXPECT_EQ(mode, k.want) << k.what;
    }
}

// Three rules that narrow the encoder tools. Set rates 16 and 17 hold the GOP value to at most 2:
// 4 and 3 fall to 2, 1 and 2 stay. Rates 8 and 0 leave it alone.
TEST(VideoLimits, GopProfileAndCabacRules) {
    struct Gop {
        std::uint32_t set_fr, gop, want;
    } gops[] = {{16, 4, 2}, {17, 3, 2}, {16, 1, 1}, {17, 2, 2}, {8, 4, 4}, {0, 6, 6}};
    for (const Gop& g : gops) {
        std::uint32_t gop = g.gop;
        EXPECT_EQ(r582_out_frame_limit(g.set_fr, &gop), g.gop != g.want ? 1 : 0) << g.set_fr << " " << g.gop;
        EXPECT_EQ(gop, g.want);
    }
    // Profile 0 forces GOP value 1 and CABAC off through the pointers. A second call on the
    // corrected values reports 0, so the rule can run again without signalling a new change.
    // Profile 4 leaves both values alone.
    std::uint32_t profile = 0, gop = 4, cabac = 1;
    EXPECT_EQ(r582_h264_vid_baseline_limit(&profile, &gop, &cabac), 1);
    EXPECT_EQ(gop, 1u);
    EXPECT_EQ(cabac, 0u);
    EXPECT_EQ(r582_h264_vid_baseline_limit(&profile, &gop, &cabac), 0) << "already baseline";
    profile = 4, gop = 4, cabac = 1;
    EXPECT_EQ(r582_h264_vid_baseline_limit(&profile, &gop, &cabac), 0);
    EXPECT_EQ(gop, 4u);

    // An input without the progressive flag lifts profile 0 to 3, since H.264 baseline cannot code
    // interlaced pictures. With bit 16 set the same profile 0 is kept.
    LimitCard c;
    std::uint32_t p = 0;
    c.SS().inputFramerate[0] = 3;  // interlaced
    EXPECT_EQ(r582_h264_profile_limit(&p, &c.SS(), 0), 1);
    EXPECT_EQ(p, 3u);
    p = 0;
    c.SS().inputFramerate[0] = 0x10003;
    EXPECT_EQ(r582_h264_profile_limit(&p, &c.SS(), 0), 0);
    EXPECT_EQ(p, 0u);
}

// The input size is packed as width in the upper 16 bits and height in the lower. It matters when
// the resolution code is 0: the H.264 level is then held to the range of the input's size, so 40
// falls to 31 on 720x576 but becomes 0 on a 1920x1080 input.
TEST(VideoLimits, Levels) {
    struct Case {
        const char* what;
        bool h264;
        std::uint32_t res, input, level, want;
    } cases[] = {
        {"H.264 above the row's maximum", true, 1, 720u << 16 | 576, 50, 41},
        {"H.264 below the row's minimum", true, 13, 720u << 16 | 576, 20, 21},
        {"H.264 inside", true, 4, 720u << 16 | 576, 40, 40},
        {"H.264 code 4 floor", true, 4, 720u << 16 | 576, 30, 32},
        {"H.264 level 0 stays", true, 1, 720u << 16 | 576, 0, 0},
        {"H.264 no row for code 15", true, 15, 720u << 16 | 576, 50, 50},
        {"H.264 following an SD input", true, 0, 720u << 16 | 576, 40, 31},
        {"H.264 following a 1080-line input", true, 0, 1920u << 16 | 1080, 40, 0},
        {"H.264 following a 720-line input", true, 0, 1280u << 16 | 720, 30, 0},
        {"MPEG-2 high level on 720p", false, 3, 720u << 16 | 576, 8, 4},
        {"MPEG-2 main level on 480 lines", false, 9, 720u << 16 | 576, 8, 8},
        {"MPEG-2 following an SD input", false, 0, 720u << 16 | 576, 9, 8},
        {"MPEG-2 level 0 stays", false, 3, 720u << 16 | 576, 0, 0},
    };
    for (const Case& k : cases) {
        LimitCard c;
        c.SS().inputRes[6] = k.input;
        // Both limits take pointers, so they work on copies. The table's level is still needed
        // afterwards to tell whether the return value of 1 was due.
        std::uint32_t res = k.res, level = k.level;
        std::uint32_t fr_before = c.SS().inputFramerate[6];
        int ret = k.h264 ? r582_h264_video_level_limit(c.o(), &c.SS(), 6, &res, &level)
                         : r582_mpeg2_video_level_limit(&c.SS(), 6, &res, &level);
        EXPECT_EQ(level, k.want) << k.what;
        EXPECT_EQ(ret, k.level != k.want ? 1 : 0) << k.what;
        EXPECT_EQ(c.SS().inputFramerate[6], fr_before) << k.what << ": the input standard works on a copy";
    }
}

// Every row of both level tables: a level below the row's minimum rises
// to it, one above its maximum falls to it (codes 1 to 3 {40, 41}, 4 {32,
// 41}, 5 to 7 {32, 42}, 8 to 12 {30, 31}, 13 {21, 31}; MPEG-2 at most 4 for
// codes 1 to 7 and 8 for 8 to 13, no minimum).
TEST(VideoLimits, LevelTablesRowByRow) {
    // The three limits of a code are kept side by side because the H.264 and MPEG-2 functions are
    // both run on it. MPEG-2 has no minimum column: its low probe must come back unchanged.
    struct Row {
        std::uint32_t code, h264_min, h264_max, mpeg2_max;
    } rows[] = {{1, 40, 41, 4},  {2, 40, 41, 4},  {3, 40, 41, 4},  {4, 32, 41, 4},  {5, 32, 42, 4},
                {6, 32, 42, 4},  {7, 32, 42, 4},  {8, 30, 31, 8},  {9, 30, 31, 8},  {10, 30, 31, 8},
                {11, 30, 31, 8}, {12, 30, 31, 8}, {13, 21, 31, 8}};
    LimitCard c;
    c.SS().inputRes[6] = 720u << 16 | 576;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        // 1 lies below each H.264 minimum and 99 above each maximum, so the pair brings out both
        // ends of a row. The low probe is not 0, because level 0 is left alone and would show
        // nothing.
        std::uint32_t res = r.code, low = 1, high = 99, m_low = 1, m_high = 99;
        r582_h264_video_level_limit(c.o(), &c.SS(), 6, &res, &low);
        r582_h264_video_level_limit(c.o(), &c.SS(), 6, &res, &high);
        r582_mpeg2_video_level_limit(&c.SS(), 6, &res, &m_low);
        r582_mpeg2_video_level_limit(&c.SS(), 6, &res, &m_high);
        EXPECT_EQ(low, r.h264_min);
        EXPECT_EQ(high, r.h264_max);
        EXPECT_EQ(m_low, 1u) << "no MPEG-2 minimum";
        EXPECT_EQ(m_high, r.mpeg2_max);
    }
}

// The ceiling depends on the work type, 7,000,000 for type 1 and 15,000,000 for type 2. The floor
// also depends on the encoder: on type 2, 300,000 rises to 500,000 with encoder 0 and to 1,000,000
// with encoder 1.
TEST(VideoLimits, BitRateAndAspectRatio) {
    struct Rate {
        std::uint32_t encoder, work_type, value, want;
    } rates[] = {{0, 1, 20000000, 7000000}, {0, 1, 300000, 300000},   {0, 2, 300000, 500000},
                 {0, 2, 20000000, 15000000}, {1, 1, 20000000, 7000000}, {1, 1, 300000, 600000},
                 {1, 2, 300000, 1000000},   {1, 2, 16000000, 15000000}};
    LimitCard c;
    for (const Rate& r : rates) {
        c.obj.port_work_type[1] = r.work_type;
        EXPECT_EQ(r582_video_bitrate_limit(c.o(), r.value, 1, r.encoder, 0), r.want) << r.encoder << " " << r.value;
    }
    // Where the given aspect cannot be kept the result is 3. On port mode 1, codes 8, 11 and 13
    // keep their 1 or 2, but an aspect of 0 on code 9 becomes 3. Code 18 lies past the table and
    // keeps even 0. Port mode 2 gives 3 for code 8, which mode 1 would have kept.
    struct Aspect {
        std::uint32_t res, port_mode, aspect, want;
    } aspects[] = {{0, 1, 0, 3}, {7, 1, 1, 3}, {8, 1, 1, 1}, {9, 1, 0, 3}, {11, 1, 2, 2},
                   {13, 1, 2, 2}, {14, 1, 0, 3}, {17, 1, 0, 3}, {18, 1, 0, 0}, {8, 2, 1, 3}};
    for (const Aspect& a : aspects) {
        c.obj.port_mode[3] = a.port_mode;
        std::uint32_t aspect = a.aspect;
        EXPECT_EQ(r582_fpga_aspect_ratio_limit(c.o(), 3, 0, a.res, &aspect), a.aspect != a.want ? 1 : 0);
        EXPECT_EQ(aspect, a.want) << a.res << " " << a.port_mode;
    }
}

// A set rate that does not suit the output falls to 0, which means following the input. The
// exception is a port of work type 1 with a 25 input: rate 5 is replaced by 3, though rate 7 is
// still dropped to 0.
TEST(VideoLimits, OutputFrameRate) {
    struct Case {
        const char* what;
        std::uint32_t res, set_fr, work_type, port_mode, input_fr, want;
    } cases[] = {
        {"60p on 1080 lines", 2, 7, 2, 1, 3, 0},
        {"60p on 720 lines", 5, 7, 2, 1, 3, 7},
        {"following the input", 0, 5, 2, 1, 3, 0},
        {"a multi-screen port follows the input", 5, 7, 2, 2, 3, 0},
        {"25 on SD", 9, 3, 2, 1, 3, 3},
        {"30 on SD", 9, 5, 2, 1, 4, 0},
        {"small pictures keep any rate", 14, 17, 2, 1, 3, 17},
        {"16 on 720 lines", 6, 16, 2, 1, 3, 0},
        {"an SD port of a 25 input", 2, 5, 1, 1, 3, 3},
        {"an SD port of a 25 input, rate dropped", 2, 7, 1, 1, 3, 0},
        {"not set", 3, 0, 1, 1, 3, 0},
    };
    for (const Case& k : cases) {
        LimitCard c;
        c.V(5).vidEncRes = k.res;
        c.V(5).vidEncSetFr = k.set_fr;
        c.obj.port_work_type[5] = k.work_type;
        c.obj.port_mode[5] = k.port_mode;
        c.SS().inputFramerate[5] = 0x10000 | k.input_fr;
        // Two results travel in one 64-bit value: the low half is the changed flag, the high half
        // the input's rate code without its progressive bit. For an input word of 0x10003 the high
        // half is 3.
        std::uint64_t r = r582_set_framerate_limit(c.o(), 5);
        EXPECT_EQ(c.V(5).vidEncSetFr, k.want) << k.what;
        EXPECT_EQ(std::uint32_t(r), k.set_fr != k.want ? 1u : 0u) << k.what;
        EXPECT_EQ(r >> 32, k.input_fr) << k.what;
    }
}

// ---- audio ---------------------------------------------------------------------

TEST(AudioLimits, RateCodes) {
    // The position in the table is the rate code. The limits below compare codes, which works
    // because the rates rise with them. A code past the end, such as 99, reads as the last entry
    // instead of running off the table.
    const std::uint32_t want[] = {32000,  48000,  56000,  64000,  80000,  96000,  112000,
                                  128000, 160000, 192000, 224000, 256000, 320000, 384000};
    for (std::uint32_t c = 0; c < 14; ++c) EXPECT_EQ(r582_audio_rate_transfer(c), want[c]) << c;
    EXPECT_EQ(r582_audio_rate_transfer(99), 384000u);
}

// Track 0 is settled first and track 1 is then judged by its new mode. On the multi-screen card's
// SD half, modes 1 and 3 become 2 and 3: track 0 falls to pass-through, which leaves the transcode
// free for track 1. With 3 and 3, track 1 has to give way and becomes 2.
TEST(AudioLimits, WorkModes) {
    struct Case {
        const char* what;
        std::uint32_t card, config, m0, m1, want0, want1;
    } cases[] = {
        {"encoding becomes pass-through", 1, 8, 1, 0, 2, 0},
        {"transcoding card, SD half: no second transcode", 1, 7, 3, 3, 3, 2},
        {"transcoding card, SD half: track 1 alone", 1, 7, 0, 3, 0, 2},
        {"transcoding card, HD half: two transcodes", 1, 8, 3, 3, 3, 3},
        {"multi-screen card, SD half, track 0 transcodes", 2, 7, 3, 3, 3, 2},
        {"multi-screen card, SD half, track 0 passes", 2, 7, 2, 3, 2, 3},
        {"multi-screen card, SD half, track 0 encodes", 2, 7, 1, 3, 2, 3},
        {"multi-screen card, HD half", 2, 8, 3, 3, 3, 3},
        {"a configuration word other than 7 or 8 counts as SD", 1, 9, 3, 3, 3, 2},
        {"a card of no kind keeps its modes", 0, 7, 1, 3, 1, 3},
        {"a mode out of range stays", 1, 8, 7, 3, 7, 3},
    };
    for (const Case& k : cases) {
        LimitCard c;
        c.obj.card_work_type = k.card;
        // Eight ports share a chip group, so port 13 is 8 + 5: group 1, offset 5, in the second
        // half. The word is 8 for an HD half; anything else is treated as SD.
        c.CS().configB[1] = k.config;  // port 13 is in half B of chip group 1
        c.A(13, 0).audEncOnoff = k.m0;
        c.A(13, 1).audEncOnoff = k.m1;
        int ret = r582_audio_work_mode_limit(c.o(), 13);
        EXPECT_EQ(c.A(13, 0).audEncOnoff, k.want0) << k.what;
        EXPECT_EQ(c.A(13, 1).audEncOnoff, k.want1) << k.what;
        EXPECT_EQ(ret, (k.m0 != k.want0 || k.m1 != k.want1) ? 1 : 0) << k.what;
    }
}

// Both select maps over every card kind, chip half and pair of modes, as
// the tables give them: track 0 {0, 2, 2, 3}; track 1 by the new mode of
// track 0: transcoding card SD {0, 2, 2, 2}, HD {0, 2, 2, 3}; multi-screen
// card HD {0, 2, 2, 3}, SD {0, 2, 2, 3} after modes 0 and 2, {0, 2, 2, 2}
// after 1 and 3.
TEST(AudioLimits, SelectMapsEveryEntry) {
    // Each map is indexed by the old mode and holds the new one. Mode 1 becomes 2 in all three,
    // and kUpTo2 also turns a transcode, mode 3, into 2.
    constexpr std::uint32_t kTrack0[4] = {0, 2, 2, 3};
    constexpr std::uint32_t kUpTo2[4] = {0, 2, 2, 2}, kUpTo3[4] = {0, 2, 2, 3};
    LimitCard c;
    // Two cards, two halves and four modes on each of two tracks make 64 combinations. One card
    // object is enough, since the four inputs are set again before each call.
    for (std::uint32_t card : {1u, 2u})
        for (std::uint32_t config : {7u, 8u})
            for (std::uint32_t m0 = 0; m0 < 4; ++m0)
                for (std::uint32_t m1 = 0; m1 < 4; ++m1) {
                    SCOPED_TRACE(std::to_string(card) + "/" + std::to_string(config) + "/" + std::to_string(m0) + "/" +
                                 std::to_string(m1));
                    c.obj.card_work_type = card;
                    c.CS().configB[1] = config;  // port 13 is in half B of chip group 1
                    c.A(13, 0).audEncOnoff = m0;
                    c.A(13, 1).audEncOnoff = m1;
                    r582_audio_work_mode_limit(c.o(), 13);
                    std::uint32_t want0 = kTrack0[m0];
                    bool hd = config == 8;
                    // The row for track 1 is chosen by want0, not m0. With m0 = 1 on a
                    // multi-screen SD half, want0 is 2 and the row is kUpTo3, so a transcode
                    // stays; with m0 = 3 it is kUpTo2 and the transcode becomes 2.
                    const std::uint32_t* row = card == 1 ? (hd ? kUpTo3 : kUpTo2)
                                               : hd      ? kUpTo3
                                               : (want0 == 0 || want0 == 2) ? kUpTo3
                                                                            : kUpTo2;
                    EXPECT_EQ(c.A(13, 0).audEncOnoff, want0);
                    EXPECT_EQ(c.A(13, 1).audEncOnoff, row[m1]);
                }
}

// Each case changes a few fields of port 0 and then checks standard, channel mode and rate code of
// one track. The cases on track 1 still set the sample rate on track 0, and that rate decides the
// cap: with rate 0 code 9 falls to 5, with rate 1 code 5 falls to 3.
TEST(AudioLimits, StandardsChannelsAndRates) {
    struct Case {
        const char* what;
        Prep setup;
        int track;
        std::uint32_t std_, chan, code;
        int ret;
    } cases[] = {
        {"HE-AAC v2 multichannel becomes stereo, rate capped",
         [](LimitCard& c) { c.A(0, 1).audOutputStandard = 3, c.A(0, 1).audEncChan = 3, c.A(0, 1).audEncBR = 9; },
         1, 3, 1, 5, 1},
        {"HE-AAC v2 at 48 kHz capped lower",
         [](LimitCard& c) { c.A(0, 0).audEncSR = 1, c.A(0, 1).audOutputStandard = 3, c.A(0, 1).audEncBR = 5; },
         1, 3, 1, 3, 1},
        {"a sample rate beyond the table reads as the last",
         [](LimitCard& c) { c.A(0, 0).audEncSR = 7, c.A(0, 1).audOutputStandard = 3, c.A(0, 1).audEncBR = 5; },
         1, 3, 1, 3, 1},
        {"Layer II stereo floor", [](LimitCard& c) { c.A(0, 0).audEncBR = 1; }, 0, 4, 1, 3, 1},
        {"Layer II code 4 skips to 5", [](LimitCard& c) { c.A(0, 0).audEncBR = 4; }, 0, 4, 1, 5, 1},
        {"Layer II multichannel becomes stereo",
         [](LimitCard& c) { c.A(0, 0).audEncChan = 3, c.A(0, 0).audEncBR = 2; }, 0, 4, 1, 3, 1},
        {"Layer II mono cap", [](LimitCard& c) { c.A(0, 0).audEncChan = 0, c.A(0, 0).audEncBR = 12; }, 0, 4, 0, 9,
         1},
        {"Layer II with channel mode 2 reads the stereo row",
         [](LimitCard& c) { c.A(0, 0).audEncChan = 2, c.A(0, 0).audEncBR = 1; }, 0, 4, 2, 3, 1},
        {"AAC-LC mono cap",
         [](LimitCard& c) { c.A(0, 0).audOutputStandard = 1, c.A(0, 0).audEncChan = 0, c.A(0, 0).audEncBR = 12; }, 0,
         1, 0, 9, 1},
        {"AAC-LC multichannel floor",
         [](LimitCard& c) { c.A(0, 0).audOutputStandard = 1, c.A(0, 0).audEncChan = 3, c.A(0, 0).audEncBR = 2; }, 0,
         1, 3, 5, 1},
        {"multichannel at another sample rate becomes stereo",
         [](LimitCard& c) {
             // Multichannel is given up at sample rate 2. The code is then judged as stereo: 2
             // stays, where the multichannel floor would have raised it to 5.
             c.A(0, 0).audOutputStandard = 1, c.A(0, 0).audEncChan = 3, c.A(0, 0).audEncSR = 2, c.A(0, 0).audEncBR = 2;
         },
         0, 1, 1, 2, 1},
        {"AC-3 mono floor",
         [](LimitCard& c) { c.A(0, 0).audOutputStandard = 5, c.A(0, 0).audEncChan = 0, c.A(0, 0).audEncBR = 0; }, 0,
         5, 0, 2, 1},
        {"AC-3 5.1 floor",
         [](LimitCard& c) { c.A(0, 0).audOutputStandard = 5, c.A(0, 0).audEncChan = 3, c.A(0, 0).audEncBR = 7; }, 0,
         5, 3, 10, 1},
        {"a card firmware of version 2 has no AC-3",
         [](LimitCard& c) { c.SS().firmwareVersion = 2, c.A(0, 0).audOutputStandard = 5; }, 0, 4, 1, 7, 1},
        {"a damaged code is read as the top code",
         [](LimitCard& c) { c.A(0, 0).audOutputStandard = 6, c.A(0, 0).audEncBR = 200; }, 0, 6, 1, 13, 1},
        {"LPCM keeps its code", [](LimitCard& c) { c.A(0, 0).audOutputStandard = 7, c.A(0, 0).audEncBR = 1; }, 0, 7,
         1, 1, 0},
        {"nothing to do", nullptr, 0, 4, 1, 7, 0},
    };
    for (const Case& k : cases) {
        LimitCard c;
        // A case without a set-up runs on the defaults. It expects standard 4, stereo and code 7
        // to pass unchanged, which is the starting point the other track 0 cases build on.
        if (k.setup) k.setup(c);
        EXPECT_EQ(r582_set_audio_para_limit(c.o(), 0), k.ret) << k.what;
        const r582_aud_param_t& a = c.A(0, k.track);
        EXPECT_EQ(a.audOutputStandard, k.std_) << k.what;
        EXPECT_EQ(a.audEncChan, k.chan) << k.what;
        EXPECT_EQ(a.audEncBR, k.code) << k.what;
    }
}

// Every bit-rate code through each map the tables define: AAC-LC at the
// first sample rate (stereo as asked, mono at most 9, multichannel at
// least 5), HE-AAC v2 stereo (at most 5 at the first sample rate, 3 at the
// others), Layer II (mono at most 9; stereo 0 to 3 become 3, 4 becomes 5)
// and both AC-3 standards (mono at least 2, stereo 5, multichannel 10).
// Other standards keep the code.
TEST(AudioLimits, BitRateMapsEveryCode) {
    // The position in want is the code asked for and the entry is the code expected. In the Layer
    // II stereo row, position 4 holds 5, a code that is skipped even though it lies above the
    // floor of 3.
    struct Row {
        const char* what;
        std::uint32_t std_, sr, chan;
        std::uint32_t want[14];
    } rows[] = {
        {"AAC-LC mono", 1, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9}},
        {"AAC-LC stereo", 1, 0, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"AAC-LC 5.1", 1, 0, 3, {5, 5, 5, 5, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"HE-AAC v2 rate 0", 3, 0, 1, {0, 1, 2, 3, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
        {"HE-AAC v2 rate 1", 3, 1, 1, {0, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
        {"HE-AAC v2 rate 2", 3, 2, 1, {0, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
        {"Layer II mono", 4, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9}},
        {"Layer II stereo", 4, 0, 1, {3, 3, 3, 3, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"AC-3 mono", 5, 0, 0, {2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"AC-3 stereo", 5, 0, 1, {5, 5, 5, 5, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"AC-3 5.1", 5, 0, 3, {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 11, 12, 13}},
        {"E-AC-3 mono", 6, 0, 0, {2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"E-AC-3 stereo", 6, 0, 1, {5, 5, 5, 5, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"E-AC-3 5.1", 6, 0, 3, {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 11, 12, 13}},
        {"other standard", 7, 0, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
    };
    LimitCard c;
    for (const Row& r : rows)
        for (std::uint32_t code = 0; code < 14; ++code) {
            // The limit writes its corrections back into the card, so all four fields are set
            // again for each code. Otherwise a raised code or a changed channel mode would be the
            // input of the next round.
            c.A(0, 0).audEncSR = r.sr;
            c.A(0, 0).audOutputStandard = r.std_, c.A(0, 0).audEncChan = r.chan, c.A(0, 0).audEncBR = code;
            r582_set_audio_para_limit(c.o(), 0);
            // The rows use channel modes that their standard and sample rate allow, so a change
            // here would mean that the wrong map was read for the code.
            EXPECT_EQ(c.A(0, 0).audEncChan, r.chan) << r.what;
            EXPECT_EQ(c.A(0, 0).audEncBR, r.want[code]) << r.what << ", code " << code;
        }
}

// Audio track t belongs to entry t + 1 of the programme, entry 0 being the video. Track 0 is off,
// so the enable set by hand on entry 1 must be cleared; track 2 passes through, so entry 3 must be
// switched on.
TEST(AudioLimits, PsiTrackSwitchesFollowModes) {
    LimitCard c;
    c.A(9, 0).audEncOnoff = 0;
    c.A(9, 2).audEncOnoff = 2;
    c.prog(9, 0).track[1].enable = 1;
    r582_set_audio_para_limit(c.o(), 9);
    const int want[] = {0, 0, 1, 0};
    for (int t = 0; t < 4; ++t) EXPECT_EQ(c.prog(9, 0).track[t + 1].enable, want[t]) << t;
}

// One chip carries at most six AAC transcodes over its eight ports. The surplus is switched to
// pass-through from the highest port and track downwards, and the return value is the number
// switched. With eight laid out, two have to go.
TEST(AudioLimits, AacTranscodesPerChip) {
    struct Case {
        const char* what;
        int transcodes;  // AAC transcodes laid out port by port from port 8, track 0 then 1
        int switched;
        int last_port, last_track;  // the first switched (-1: none)
    } cases[] = {
        {"six fit", 6, 0, -1, -1},
        {"a seventh on track 0 of port 11", 7, 1, 11, 0},
        {"eight: port 11 track 1 first", 8, 2, 11, 1},
    };
    for (const Case& k : cases) {
        LimitCard c;
        for (int i = 0; i < k.transcodes; ++i) {
            // Two transcodes go on each port: i = 6 is port 11 track 0 and i = 7 is port 11 track
            // 1. Those are the places the surplus cases expect to lose.
            int p = 8 + i / 2, t = i % 2;
            c.A(p, t).audEncOnoff = 3;
            c.pp(p).TsRcvParams.rcvAudFormat[t] = i % 3 ? 15 : 17;
        }
        // Port 15 is the highest port of the chip, so a search from the top meets this track
        // first. It must be passed over for its format instead of being switched.
        c.A(15, 1).audEncOnoff = 3;  // not AAC: never counted
        c.pp(15).TsRcvParams.rcvAudFormat[1] = 3;
        EXPECT_EQ(r582_audio_trc_num_limit(c.o(), c.block.get()), k.switched) << k.what;
        // Counts pass-through tracks over the whole chip, so a switch on a port that the case does
        // not name would also be caught.
        int passes = 0;
        for (int p = 8; p < 16; ++p)
            for (int t = 0; t < 2; ++t) passes += c.A(p, t).audEncOnoff == 2;
        EXPECT_EQ(passes, k.switched) << k.what;
        if (k.last_port >= 0) {
            EXPECT_EQ(c.A(k.last_port, k.last_track).audEncOnoff, 2u) << k.what;
        }
        EXPECT_EQ(c.A(15, 1).audEncOnoff, 3u) << k.what;
        EXPECT_EQ(c.A(0, 0).audEncOnoff, 3u) << k.what << ": other chips untouched";
    }
}

// On a port of work type 1, multichannel, mode 3, becomes stereo, mode 1. The first call is made
// before the work type is changed and shows that the same settings are accepted on an HD port.
TEST(AudioLimits, ChannelsOfSdPortsAndVideoSwitch) {
    LimitCard c;
    c.A(3, 0).audEncChan = 3;
    c.A(3, 1).audEncChan = 3;
    c.A(3, 2).audEncChan = 3;
    EXPECT_EQ(r582_aac_ac3_channel_limit(c.o(), 3), 0) << "HD port";
    c.obj.port_work_type[3] = 1;
    EXPECT_EQ(r582_aac_ac3_channel_limit(c.o(), 3), 1);
    EXPECT_EQ(c.A(3, 0).audEncChan, 1u);
    EXPECT_EQ(c.A(3, 1).audEncChan, 1u);
    EXPECT_EQ(c.A(3, 2).audEncChan, 3u) << "only tracks 0 and 1";

    // A capture selection of 0 turns the track off, whatever the mode in these cases. With any
    // other selection given here a transcode becomes an encode, 3 to 1, while pass-through, encode
    // and the unknown mode 9 are kept.
    struct Sel {
        std::uint32_t cap, mode, want;
    } sels[] = {{0, 3, 0}, {0, 2, 0}, {1, 3, 1}, {1, 2, 2}, {1, 1, 1}, {5, 3, 1}, {1, 9, 9}};
    for (const Sel& s : sels) {
        c.V(3).vidCapSel = s.cap;
        c.A(3, 3).audEncOnoff = s.mode;
        r582_set_vid_aud_sel(c.o(), 3, 3);
        EXPECT_EQ(c.A(3, 3).audEncOnoff, s.want) << s.cap << " " << s.mode;
    }
}

// ---- multi-screen ----------------------------------------------------------------

TEST(MultiScreenLimits, SizesOfCodes) {
    // Codes 15 and 99 have no size of their own here and read as 720x576, the same as code 4.
    struct Case {
        std::uint32_t code, w, h;
    } cases[] = {{1, 1920, 1080}, {2, 960, 1080}, {3, 1280, 720}, {4, 720, 576}, {5, 720, 480},
                 {9, 480, 576},   {12, 352, 288}, {14, 192, 192}, {15, 720, 576}, {99, 720, 576}};
    for (const Case& k : cases) {
        // Starting from 0 makes an output that the function failed to write show up as a mismatch.
        std::uint32_t w = 0, h = 0;
        r582_multi_screen_parse_w_h(k.code, &w, &h);
        EXPECT_EQ(w, k.w) << k.code;
        EXPECT_EQ(h, k.h) << k.code;
    }
    // The position is the multi-screen mode. Modes 0 and 1 both have two renditions, then each
    // mode adds one up to six in mode 5. Modes 6 and 7 have no layout and give 0.
    const int renditions[] = {2, 2, 3, 4, 5, 6, 0, 0};
    for (std::uint32_t m = 0; m < 8; ++m) EXPECT_EQ(r582_multi_screen_renditions(m), renditions[m]) << m;
    EXPECT_EQ(r582_get_input_card_port(0), 2);
    EXPECT_EQ(r582_get_input_card_port(3), 5);
    EXPECT_EQ(r582_get_input_card_port(5), 9);
}

TEST(MultiScreenLimits, RenditionRules) {
    // Renditions start from plain values the rules leave alone unless a case changes them.
    auto plain = [](LimitCard& c, std::uint32_t mode) {
        // Writes six renditions even when the mode has fewer, so a case can also check that
        // entries past its layout are left alone.
        auto& ms = c.MS(4);
        ms.multi_screen_mode = mode;
        for (int r = 0; r < 6; ++r) {
            ms.res[r] = 5, ms.width[r] = 720, ms.height[r] = 480, ms.bitrate[r] = 1000000;
            ms.cabac[r] = 1, ms.profile[r] = 4, ms.level[r] = 0, ms.gopStr[r] = 3, ms.codingMode[r] = 1;
        }
    };
    // which names the size field that was just set: 1 for the width, 2 for the height, 0 for
    // neither. When a pair is not allowed, that field gives the limit. For class 1 at 1280x1080, 1
    // leads to 960x1080 and 2 to 1280x720.
    struct Case {
        const char* what;
        std::uint32_t mode, input_fr;
        int which;
        Prep setup;
        int r;
        // Returns one number, so some cases pack several fields into it. Width * 10000 + height
        // makes 9601080 of 960x1080, and gop * 100 + cabac * 10 + profile is 100 when the GOP
        // value is 1 and the other two are 0.
        std::function<std::uint32_t(const r582_multi_screen_param_t&)> field;
        std::uint32_t want;
    } cases[] = {
        {"class 1 maps 1920x1080 to 960x1080", 1, 3, 0, [](LimitCard& c) { c.MS(4).res[0] = 1; }, 0,
         [](auto& m) { return m.res[0]; }, 2},
        {"class 3 at 59.94: code 9 becomes 10", 3, 7, 0, [](LimitCard& c) { c.MS(4).res[1] = 9; }, 1,
         [](auto& m) { return m.res[1]; }, 10},
        {"class 5 at 59.94: code 9 becomes 11, then 12", 4, 7, 0, [](LimitCard& c) { c.MS(4).res[1] = 9; }, 1,
         [](auto& m) { return m.res[1]; }, 12},
        {"class 5 at 25: code 9 becomes 11", 4, 3, 0, [](LimitCard& c) { c.MS(4).res[1] = 9; }, 1,
         [](auto& m) { return m.res[1]; }, 11},
        {"codes above 17 read as 17", 2, 3, 0, [](LimitCard& c) { c.MS(4).res[1] = 40; }, 1,
         [](auto& m) { return m.res[1]; }, 12},
        {"class 6 follows: code 0 becomes 14", 0, 3, 0, [](LimitCard& c) { c.MS(4).res[1] = 0; }, 1,
         [](auto& m) { return m.res[1]; }, 14},
        {"class 6: 17 becomes 14 beside a full-height rendition 0", 0, 3, 0,
         [](LimitCard& c) { c.MS(4).res[0] = 1, c.MS(4).res[1] = 17; }, 1, [](auto& m) { return m.res[1]; }, 14},
        {"class 6: 17 stays beside a small rendition 0", 0, 3, 0, [](LimitCard& c) { c.MS(4).res[1] = 17; }, 1,
         [](auto& m) { return m.res[1]; }, 17},
        {"class 6 bit rate cap", 0, 3, 0, [](LimitCard& c) { c.MS(4).bitrate[1] = 900000; }, 1,
         [](auto& m) { return m.bitrate[1]; }, 400000},
        {"rendition 3 cap", 3, 3, 0, [](LimitCard& c) { c.MS(4).bitrate[3] = 5000000; }, 3,
         [](auto& m) { return m.bitrate[3]; }, 3000000},
        {"rendition 2 cap", 3, 3, 0, [](LimitCard& c) { c.MS(4).bitrate[2] = 5000000; }, 2,
         [](auto& m) { return m.bitrate[2]; }, 4000000},
        {"rendition 1 cap", 1, 3, 0, [](LimitCard& c) { c.MS(4).bitrate[1] = 9000000; }, 1,
         [](auto& m) { return m.bitrate[1]; }, 8000000},
        {"MPEG-2 720p floor", 0, 3, 0,
         [](LimitCard& c) { c.V(4).vidEncoderType = 1, c.MS(4).res[0] = 3, c.MS(4).bitrate[0] = 700000; }, 0,
         [](auto& m) { return m.bitrate[0]; }, 1000000},
        {"MPEG-2 profile", 0, 3, 0, [](LimitCard& c) { c.V(4).vidEncoderType = 1, c.MS(4).res[0] = 3; }, 0,
         [](auto& m) { return m.profile[0]; }, 3},
        {"H.264 above SD: floor and level", 0, 3, 0,
         [](LimitCard& c) { c.MS(4).res[0] = 3, c.MS(4).bitrate[0] = 400000, c.MS(4).level[0] = 40; }, 0,
         [](auto& m) { return m.bitrate[0] + m.level[0]; }, 500000},
        {"small pictures: floor 200000", 3, 3, 0, [](LimitCard& c) { c.MS(4).res[1] = 12, c.MS(4).bitrate[1] = 1; },
         1, [](auto& m) { return m.bitrate[1]; }, 200000},
        {"small pictures: baseline tools", 3, 3, 0, [](LimitCard& c) { c.MS(4).res[1] = 12; }, 1,
         [](auto& m) { return m.gopStr[1] * 100 + m.cabac[1] * 10 + m.profile[1]; }, 100},
        {"baseline profile", 1, 3, 0, [](LimitCard& c) { c.MS(4).profile[1] = 0; }, 1,
         [](auto& m) { return m.gopStr[1] * 10 + m.cabac[1]; }, 10},
        {"a 960x540 picture is progressive", 0, 3, 0,
         [](LimitCard& c) {
             // Resolution code 0 makes the stored width and height count. The coding mode is
             // therefore judged from 960x540, and the interlaced mode 4 has to become 1.
             c.MS(4).res[0] = 0, c.MS(4).width[0] = 960, c.MS(4).height[0] = 540, c.MS(4).codingMode[0] = 4;
         },
         0, [](auto& m) { return m.codingMode[0]; }, 1},
        {"custom width below class 0", 0, 3, 0,
         [](LimitCard& c) { c.MS(4).res[0] = 0, c.MS(4).width[0] = 100, c.MS(4).height[0] = 576; }, 0,
         [](auto& m) { return m.width[0]; }, 432},
        {"class 0: wide pictures are at least 496 high", 0, 3, 0,
         [](LimitCard& c) { c.MS(4).res[0] = 0, c.MS(4).width[0] = 1900, c.MS(4).height[0] = 300; }, 0,
         [](auto& m) { return m.height[0]; }, 496},
        {"class 0: 1281 to 1792 wide, at least 352 high", 0, 3, 0,
         [](LimitCard& c) { c.MS(4).res[0] = 0, c.MS(4).width[0] = 1500, c.MS(4).height[0] = 300; }, 0,
         [](auto& m) { return m.height[0]; }, 352},
        {"class 0: tall pictures at least 640 wide", 0, 3, 0,
         [](LimitCard& c) { c.MS(4).res[0] = 0, c.MS(4).width[0] = 500, c.MS(4).height[0] = 1000; }, 0,
         [](auto& m) { return m.width[0]; }, 640},
        {"class 1 after a width set: width 960 at most", 1, 3, 1,
         [](LimitCard& c) { c.MS(4).res[0] = 0, c.MS(4).width[0] = 1280, c.MS(4).height[0] = 1080; }, 0,
         [](auto& m) { return m.width[0] * 10000 + m.height[0]; }, 9601080},
        {"class 1 after a height set: height 720 at most", 1, 3, 2,
         [](LimitCard& c) { c.MS(4).res[0] = 0, c.MS(4).width[0] = 1280, c.MS(4).height[0] = 1080; }, 0,
         [](auto& m) { return m.width[0] * 10000 + m.height[0]; }, 12800720},
        {"class 1 after a height set: narrow pictures at least 368 high", 1, 3, 2,
         [](LimitCard& c) { c.MS(4).res[1] = 0, c.MS(4).width[1] = 400, c.MS(4).height[1] = 300; }, 1,
         [](auto& m) { return m.height[1]; }, 368},
        {"class 1 after a width set: short pictures at least 432 wide", 1, 3, 1,
         [](LimitCard& c) { c.MS(4).res[1] = 0, c.MS(4).width[1] = 400, c.MS(4).height[1] = 300; }, 1,
         [](auto& m) { return m.width[1]; }, 432},
        {"class 3 after a width set: 240x576 becomes 256 wide", 3, 3, 1,
         [](LimitCard& c) { c.MS(4).res[1] = 0, c.MS(4).width[1] = 240, c.MS(4).height[1] = 576; }, 1,
         [](auto& m) { return m.width[1]; }, 256},
        {"class 3 after a height set: 240x576 becomes 560 high", 3, 3, 2,
         [](LimitCard& c) { c.MS(4).res[1] = 0, c.MS(4).width[1] = 240, c.MS(4).height[1] = 576; }, 1,
         [](auto& m) { return m.height[1]; }, 560},
        {"class 3 at 29.97: custom 576 lines become 480", 3, 4, 0,
         [](LimitCard& c) { c.MS(4).res[1] = 0, c.MS(4).width[1] = 704, c.MS(4).height[1] = 576; }, 1,
         [](auto& m) { return m.height[1]; }, 480},
        {"renditions past the layout stay", 1, 3, 0, [](LimitCard& c) { c.MS(4).bitrate[2] = 9000000; }, 2,
         [](auto& m) { return m.bitrate[2]; }, 9000000},
        {"mode 6 has no layout", 6, 3, 0, [](LimitCard& c) { c.MS(4).bitrate[1] = 9000000; }, 1,
         [](auto& m) { return m.bitrate[1]; }, 9000000},
    };
    for (const Case& k : cases) {
        LimitCard c;
        // The plain values go in first and the case's set-up last, so a set-up can override any of
        // them, the encoder type and the input included.
        plain(c, k.mode);
        c.SS().inputFramerate[4] = 0x10000 | k.input_fr;
        if (k.setup) k.setup(c);
        r582_multi_screen_param_limit(c.o(), 4, k.which);
        EXPECT_EQ(k.field(c.MS(4)), k.want) << k.what;
    }
    // The largest layout, with six renditions already on the values that small pictures are forced
    // to: GOP value 1, no CABAC, profile 0. The limit must report 0 here, or it would signal a
    // change on each pass.
    LimitCard c;
    plain(c, 5);
    for (int r = 0; r < 6; ++r)
        c.MS(4).res[r] = 11, c.MS(4).gopStr[r] = 1, c.MS(4).cabac[r] = 0, c.MS(4).profile[r] = 0;
    EXPECT_EQ(r582_multi_screen_param_limit(c.o(), 4, 0), 0) << "renditions within their layout need nothing";
    // One above the cap of 3,000,000, and on the last rendition, so this shows both that the loop
    // reaches the sixth and that the bound is exact.
    c.MS(4).bitrate[5] = 3000001;
    EXPECT_EQ(r582_multi_screen_param_limit(c.o(), 4, 0), 1);
}

// Every code of every place in every layout, at 25 frames (no 480-line
// swap), against the code ranges of each class. Code 0 keeps the custom
// size except in class 6. Class 4 is in no layout.
TEST(MultiScreenLimits, ResolutionCodesOfEveryLayout) {
    // Marks a range whose codes stay as they are. It lies outside the codes 0 to 17, so it cannot
    // be taken for a target code.
    constexpr std::uint32_t kSame = 99;
    // first and last are inclusive and to is the resulting code. In class 5, code 9 falls in 1 to
    // 11 and becomes 11, while 12 and 13 are kept.
    struct Range {
        int cls;
        std::uint32_t first, last, to;
    } ranges[] = {
        {0, 0, 9, kSame},  {0, 10, 17, 10},                                         //
        {1, 0, 0, kSame},  {1, 1, 2, 2},      {1, 3, 10, kSame},  {1, 11, 17, 11},  //
        {2, 0, 0, kSame},  {2, 1, 4, 4},      {2, 5, 11, kSame},  {2, 12, 17, 12},  //
        {3, 0, 0, kSame},  {3, 1, 4, 4},      {3, 5, 12, kSame},  {3, 13, 17, 13},  //
        {5, 0, 0, kSame},  {5, 1, 11, 11},    {5, 12, 13, kSame}, {5, 14, 17, 14},  //
        {6, 0, 14, 14},    {6, 15, 17, kSame},
    };
    // Ties each rendition of each mode to a class. The 22 places match the rendition counts 2, 2,
    // 3, 4, 5 and 6 of modes 0 to 5, and with 18 codes each they give 396 calls.
    struct Place {
        std::uint32_t mode;
        int r, cls;
    } places[] = {
        {0, 0, 0}, {0, 1, 6},                                                      //
        {1, 0, 1}, {1, 1, 1},                                                      //
        {2, 0, 1}, {2, 1, 2}, {2, 2, 2},                                           //
        {3, 0, 2}, {3, 1, 3}, {3, 2, 3}, {3, 3, 2},                                //
        {4, 0, 2}, {4, 1, 5}, {4, 2, 5}, {4, 3, 2}, {4, 4, 5},                     //
        {5, 0, 2}, {5, 1, 5}, {5, 2, 5}, {5, 3, 2}, {5, 4, 5}, {5, 5, 5},          //
    };
    LimitCard c;
    c.SS().inputFramerate[4] = 0x10000 | 3;
    auto& ms = c.MS(4);
    for (const Place& pl : places)
        for (std::uint32_t code = 0; code < 18; ++code) {
            std::uint32_t want = 0;
            int found = 0;
            for (const Range& g : ranges)
                if (g.cls == pl.cls && code >= g.first && code <= g.last)
                    want = g.to == kSame ? code : g.to, ++found;
            // Checks the test's own table before it is used: a gap would leave found at 0 and an
            // overlap would make it 2. Either would turn want into a wrong expectation.
            ASSERT_EQ(found, 1) << "class " << pl.cls << ", code " << code;
            ms.multi_screen_mode = pl.mode;
            for (auto& v : ms.res) v = 5;  // rendition 0 never full height: class 6 keeps 17
            // Has to follow the reset to 5. When the place under test is rendition 0, its code
            // would otherwise be overwritten. The custom size is written again because code 0 uses
            // it and an earlier call may have changed it.
            ms.res[pl.r] = code, ms.width[pl.r] = 704, ms.height[pl.r] = 576;
            r582_multi_screen_param_limit(c.o(), 4, 0);
            EXPECT_EQ(ms.res[pl.r], want) << "mode " << pl.mode << ", rendition " << pl.r << ", code " << code;
        }
}

// A multi-screen port sends one programme per rendition. The checks follow that from the programme
// count, through the numbers and PIDs reserved for the renditions, to the record that is built for
// one of them.
TEST(MultiScreenLimits, ProgrammesOfRenditions) {
    LimitCard c(1);
    c.obj.port_mode[4] = 2;
    const struct {
        std::uint32_t mode;
        int count;
    } counts[] = {{0, 2}, {3, 4}, {5, 6}, {6, 1}};
    // The count follows the layout of the mode. Mode 6 has no layout and falls back to a single
    // programme instead of none.
    for (auto k : counts) {
        c.MS(4).multi_screen_mode = k.mode;
        // Both marks are cleared in each round, so they show that this call asked for the
        // parameter write and the PSI search, and are not left over from the mode before.
        c.obj.param_modified = 0;
        c.obj.psi_search_req[4] = 0;
        r582_multi_screen_psi_data_modify(c.o(), 4);
        EXPECT_EQ(c.block->psiInfo[4].program_count, k.count) << k.mode;
        EXPECT_EQ(c.obj.param_modified, R582_MOD_BLOCKS);
        EXPECT_EQ(c.obj.psi_search_req[4], 1u);
    }
    r582_multi_screen_psi_data_modify(c.o(), 8);  // not multi-screen
    EXPECT_EQ(c.block->psiInfo[8].program_count, 1);

    // Numbers and PIDs of the renditions (mode 2: three programmes).
    c.MS(4).multi_screen_mode = 2;
    EXPECT_EQ(r582_multi_screen_ts_param_limit(c.o(), 4, c.prog(4, 2).program_number), 1);
    EXPECT_EQ(r582_multi_screen_ts_param_limit(c.o(), 4, c.prog(4, 3).program_number), 0) << "past the renditions";
    EXPECT_EQ(r582_multi_screen_pid_limit(c.o(), 4, c.prog(4, 1).track[0].elementary_PID), 1);
    EXPECT_EQ(r582_multi_screen_pid_limit(c.o(), 4, c.prog(4, 2).program_map_PID), 1);
    // The first programme's PCR PID is not among the reserved ones, unlike the video and PMT PIDs
    // checked above.
    EXPECT_EQ(r582_multi_screen_pid_limit(c.o(), 4, c.prog(4, 0).PCR_PID), 0);

    r582_multi_screen_modify_program(c.o(), 4, 2);
    // The base is 8 + 8 + 48 = 64. Programme 2 then gets number 67, PMT PID 2048 + 6 + 48 = 2102,
    // video PID 2104 and the name "ENC67". The PCR PID does not use the base: 32 * 12 + 49 = 433.
    std::uint32_t b = 8 * 1 + 2 * 4 + 48;
    EXPECT_EQ(c.prog(4, 2).program_number, b + 3);
    EXPECT_EQ(c.prog(4, 2).program_map_PID, 32 * b + 6 + 48);
    EXPECT_EQ(c.prog(4, 2).PCR_PID, 32 * (4 + 8) + 49);
    EXPECT_EQ(c.prog(4, 2).track[0].elementary_PID, 32 * b + 6 + 50);
    EXPECT_EQ(c.prog(4, 2).track[0].stream_type, 27);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c.prog(4, 2).server_name)), "ENC" + std::to_string(b + 3));
    EXPECT_EQ(c.prog(4, 2).server_provider_length, 3);
}

// When the first programme's PCR PID equals the video PID of a rendition, each rendition gets its
// PCR on its own video and video_pcr_en is set. With the PCR on a PID of its own nothing moves.
TEST(MultiScreenLimits, PcrOfRenditions) {
    struct Case {
        const char* what;
        std::uint32_t psi_set;
        bool on_video;
    } cases[] = {{"PCR on rendition 1's video, own output", 0, true},
                 {"PCR on video, followed input", 1, true},
                 {"PCR on video, other psi_set", 2, true},
                 {"PCR apart", 0, false}};
    for (const Case& k : cases) {
        LimitCard c;
        c.obj.port_mode[0] = 2;
        c.MS(0).multi_screen_mode = 2;
        c.pp(0).IpsndParams.psi_set = k.psi_set;
        // Video PIDs 100, 101 and 102 with a shared PCR PID of 90 keep the two kinds apart.
        // Setting the PCR of programme 0 to 101 then makes it collide with rendition 1, not with
        // its own video.
        for (int r = 0; r < 3; ++r) {
            c.prog(0, r).track[0].elementary_PID = std::uint16_t(100 + r);
            c.prog(0, r).PCR_PID = 90;
        }
        if (k.on_video) c.prog(0, 0).PCR_PID = 101;
        // Both stores are remembered before the call, because psi_set decides which one follows
        // the new PID. The other has to keep its old value.
        std::uint32_t st_before = c.block->psiparamstore[0].PCR_PID_st, cur_before = c.block->psiCurStore[0].PCR_PID;
        r582_multi_screen_pidsame_limit(c.o(), 0);
        EXPECT_EQ(c.MS(0).video_pcr_en, k.on_video ? 1u : 0u) << k.what;
        for (int r = 0; r < 3; ++r)
            EXPECT_EQ(c.prog(0, r).PCR_PID, k.on_video ? 100 + r : 90) << k.what << " " << r;
        // Read after the call: 100 when the PCR moved, 90 otherwise. With psi_set 0 it must reach
        // psiparamstore, with 1 psiCurStore, and with 2 neither of them.
        std::uint32_t p0 = c.prog(0, 0).PCR_PID;
        EXPECT_EQ(c.block->psiparamstore[0].PCR_PID_st, k.on_video && k.psi_set == 0 ? p0 : st_before) << k.what;
        EXPECT_EQ(c.block->psiCurStore[0].PCR_PID, k.on_video && k.psi_set == 1 ? p0 : cur_before) << k.what;
        if (k.on_video && k.psi_set <= 1) {
            EXPECT_EQ(c.pp(0).IpsndParams.tsPcrPid, p0) << k.what;
        }
        EXPECT_EQ(r582_multi_screen_pidsame_limit(c.o(), 0), 0) << k.what << ": twice changes nothing";
    }
}

// ---- statistical multiplex ---------------------------------------------------------

TEST(StatmuxLimits, TransportAndElementaryRates) {
    // The conversion works in ranges with a formula each, and the pairs sit on both sides of a
    // boundary. One bit more, from 1,619,376 to 1,619,377, moves the result from 1,360,800 to
    // 1,472,100. A rate of 0 gives 0 rather than a negative result.
    struct Case {
        std::int64_t ts, n, es;
    } cases[] = {{1619376, 1, 1360800}, {1619377, 1, 1472100}, {2811473, 1, 2555800}, {2811474, 1, 2627500},
                 {5409950, 1, 5103700}, {3000000, 2, 2521000}, {0, 0, 0}};
    for (const Case& k : cases) EXPECT_EQ(r582_ts_to_es(k.ts, k.n), k.es) << k.ts << " " << k.n;
    // The way back has boundaries of its own and is not monotonic: 1,359,753 gives 1,618,043, but
    // one more gives just 1,495,670. Code that compares converted rates must not assume that a
    // higher input means a higher output.
    struct Back {
        std::int64_t es, n, ts;
    } backs[] = {{1359753, 1, 1618043}, {1359754, 1, 1495670}, {2652334, 1, 2837961}, {5152334, 1, 5461438}};
    for (const Back& k : backs) {
        // The result replaces the input through the pointer, so the case's value is copied first.
        std::int64_t r = k.es;
        r582_es_to_ts(&r, k.n);
        EXPECT_EQ(r, k.ts) << k.es;
    }
}

TEST(StatmuxLimits, AudioLoad) {
    // The load is 50,000 plus a share for each track. A transcode counts at its own rate, code 7
    // being 128,000; a pass-through counts as 384,000 whatever its code. Track 0 also counts
    // 384,000 when off or encoding, but track 1 then adds nothing.
    struct Case {
        std::uint32_t m0, br0, m1, br1, load;
    } cases[] = {{3, 7, 0, 7, 50000 + 128000}, {2, 7, 0, 7, 50000 + 384000},   {0, 7, 0, 7, 50000 + 384000},
                 {1, 7, 0, 7, 50000 + 384000}, {3, 0, 3, 12, 50000 + 32000 + 320000},
                 {3, 7, 2, 0, 50000 + 128000 + 384000},
                 {3, 7, 1, 0, 50000 + 128000}};
    for (const Case& k : cases) {
        LimitCard c;
        c.A(2, 0).audEncOnoff = k.m0, c.A(2, 0).audEncBR = k.br0;
        c.A(2, 1).audEncOnoff = k.m1, c.A(2, 1).audEncBR = k.br1;
        EXPECT_EQ(r582_statmux_port_audio_load(c.o(), 2), k.load) << k.m0 << " " << k.m1;
    }
}

// Mode 2 is the first group, so the group index is the mode less 2. Source pattern 0 admits MPEG-2
// inputs and 1 admits H.264. A port that does not match its group gets 0, and modes 0 and 1 pass
// through unchanged.
TEST(StatmuxLimits, Membership) {
    struct Case {
        const char* what;
        Prep setup;
        std::uint32_t mode, want;
    } cases[] = {
        {"H.264 input, MPEG-2 group", nullptr, 2, 0},
        {"H.264 input, H.264 group", [](LimitCard& c) { c.CS().statmuxSourcePattern[0] = 1; }, 2, 2},
        {"MPEG-2 input, MPEG-2 group", [](LimitCard& c) { c.pp(7).TsRcvParams.rcvVidFormat = 2; }, 2, 2},
        {"a bypassed port goes by the card's report",
         [](LimitCard& c) { c.CS().bypass_flag = 1u << 7, c.SS().port_extend_state[7].byPassVidFormat = 0x0302; }, 2,
         2},
        {"beyond the groups: lowered to the last", [](LimitCard& c) { c.CS().statmuxSourcePattern[1] = 1; }, 9, 3},
        {"a channel number above 2 counts as 2",
         [](LimitCard& c) { c.CS().statmuxChannelNumber = 7, c.CS().statmuxSourcePattern[2] = 1; }, 9, 4},
        {"no group", nullptr, 1, 1},
        {"off", nullptr, 0, 0},
        {"a pattern other than 0 or 1 admits nothing", [](LimitCard& c) { c.CS().statmuxSourcePattern[0] = 5; }, 2, 0},
    };
    for (const Case& k : cases) {
        LimitCard c;
        // Format 27, H.264, is the starting input, so the default pattern 0 refuses it until a
        // case changes the pattern or the input. In the bypass case it stays stored but must not
        // decide the result.
        c.pp(7).TsRcvParams.rcvVidFormat = 27;
        if (k.setup) k.setup(c);
        EXPECT_EQ(r582_set_statmux_para_limit(c.o(), 7, k.mode), k.want) << k.what;
    }
}

// Membership needs a port in normal mode that is also in use. Port mode 2 and work type 0 each set
// the mode to 0 and return 1.
TEST(StatmuxLimits, OnOffAndVbr) {
    LimitCard c;
    std::uint32_t mode = 2;
    EXPECT_EQ(r582_statmux_onoff_limit(c.o(), &mode, 1), 0);
    EXPECT_EQ(mode, 2u);
    c.obj.port_mode[1] = 2;
    EXPECT_EQ(r582_statmux_onoff_limit(c.o(), &mode, 1), 1);
    EXPECT_EQ(mode, 0u);
    mode = 3;
    c.obj.port_mode[1] = 1;
    c.obj.port_work_type[1] = 0;
    EXPECT_EQ(r582_statmux_onoff_limit(c.o(), &mode, 1), 1);
    EXPECT_EQ(mode, 0u);

    // Rate control 1 is not allowed inside a group and falls to 0. The same value is accepted
    // while the port is in no group, and value 2 is kept even inside one.
    c.V(1).vidEncRateCtrl = 1;
    EXPECT_EQ(r582_statmux_vbr_limit(c.o(), 1), 0) << "not in a group";
    c.SM(1).statmuxMode = 2;
    EXPECT_EQ(r582_statmux_vbr_limit(c.o(), 1), 1);
    EXPECT_EQ(c.V(1).vidEncRateCtrl, 0u);
    c.V(1).vidEncRateCtrl = 2;
    EXPECT_EQ(r582_statmux_vbr_limit(c.o(), 1), 0);
}

TEST(StatmuxLimits, SystemRateAndBudgets) {
    // Every port off but those a case uses; group 0 = ports 0 and 1.
    auto card = [](LimitCard& c) {
        // The defaults have ports in use outside the groups, and one such port changes the
        // outcome, so all are switched off before ports 0 and 1 join.
        for (auto& w : c.obj.port_work_type) w = 0;
        c.obj.port_work_type[0] = c.obj.port_work_type[1] = 2;
        c.SM(0).statmuxMode = c.SM(1).statmuxMode = 2;
        c.CS().set_o_sys_rate_ctl = 1;
        c.CS().statmuxSysBitrate[0] = 10000000;
        c.CS().statmuxSysBitrate[1] = 7000000;
        // A starting value that matches no expected rate, so the first call has something to
        // change and its return value must be above 0.
        c.CS().set_fpga_sys_rate = 1;
    };
    {
        LimitCard c;
        card(c);
        EXPECT_GT(r582_statmux_limit_sysrate(c.o(), &c.CS().set_fpga_sys_rate, 0), 0);
        // Group 0 has members and counts with 10,000,000. The 7,000,000 of group 1 is left out,
        // because no port belongs to it.
        EXPECT_EQ(c.CS().set_fpga_sys_rate, 10000000u) << "the groups with members";
        // The part of the system rate not available to video: two ports of 50,000 + 128,000 plus
        // 200,000 make 556,000, and 119 * 5,560 is 661,640. Dividing before multiplying matters,
        // since other inputs would round differently the other way round.
        std::int64_t ov = 119 * ((2 * (50000 + 128000) + 200000) / 100);
        EXPECT_EQ(c.CS().statmuxVideoBitrate[0], std::uint32_t(r582_ts_to_es(10000000 - ov, 2)));
        EXPECT_EQ(r582_statmux_limit_sysrate(c.o(), &c.CS().set_fpga_sys_rate, 0), 0) << "twice changes nothing";
    }
    {
        LimitCard c;
        card(c);
        // Port 1 still needs bandwidth but no group budget covers it. The output therefore goes to
        // 260,000,000 and the rate control is switched off instead of being held to group 0's
        // rate.
        c.SM(1).statmuxMode = 0;  // an active port outside every group
        r582_statmux_limit_sysrate(c.o(), &c.CS().set_fpga_sys_rate, 0);
        EXPECT_EQ(c.CS().set_fpga_sys_rate, 260000000u);
        EXPECT_EQ(c.CS().set_o_sys_rate_ctl, 0u);
    }
    {
        LimitCard c;
        card(c);
        // 300,000 is less than the 661,640 set aside for audio and overhead, so there is no video
        // budget to work out. The old 1234 must stay, with a console message and no change
        // reported.
        c.CS().statmuxSysBitrate[0] = 300000;  // below its audio load
        c.CS().statmuxVideoBitrate[0] = 1234;
        chassis::console_take();
        EXPECT_EQ(r582_statmux_limit_sysrate(c.o(), &c.CS().set_fpga_sys_rate, 0), 0);
        EXPECT_EQ(c.CS().statmuxVideoBitrate[0], 1234u);
        EXPECT_NE(chassis::console_take().find("set bitrate litter"), std::string::npos);
    }
}

// A usable minimum is returned as it is, or raised to 1,000,000 when the group has a port on an HD
// half. One below 600,000 or above what the group can carry is replaced by the equal share of the
// video budget, and the group's system rate is then recalculated.
TEST(StatmuxLimits, MinimumChannelRate) {
    struct Case {
        const char* what;
        Prep setup;
        // A want of 0 stands for the computed share, which the loop works out from the same
        // conversion the limit uses.
        std::uint32_t minimum, want;
        std::uint32_t sys_after;  // 0: unchanged
    } cases[] = {
        {"no member", [](LimitCard& c) { c.SM(0).statmuxMode = c.SM(1).statmuxMode = 0; }, 700000, 700000, 0},
        {"a feasible minimum", nullptr, 700000, 700000, 0},
        {"raised for an HD half", [](LimitCard& c) { c.CS().configA[0] = 8; }, 700000, 1000000, 0},
        {"an H.264-only group shares among its H.264 inputs",
         [](LimitCard& c) { c.pp(0).TsRcvParams.rcvVidFormat = c.pp(1).TsRcvParams.rcvVidFormat = 27; }, 700000,
         700000, 0},
        {"too high a minimum takes the share and raises the system rate", nullptr, 9000000, 0, 1},
        {"a minimum below 600000 takes the share", nullptr, 100000, 0, 1},
        {"a small group's share is raised to 600000", [](LimitCard& c) { c.CS().statmuxSysBitrate[0] = 1000000; },
         100000, 600000, 1},
    };
    for (const Case& k : cases) {
        LimitCard c;
        for (auto& w : c.obj.port_work_type) w = 0;
        c.obj.port_work_type[0] = c.obj.port_work_type[1] = 2;
        c.SM(0).statmuxMode = c.SM(1).statmuxMode = 2;
        // MPEG-2 inputs fit the default source pattern. They are set before the case's set-up so
        // that the H.264 case can replace them.
        c.pp(0).TsRcvParams.rcvVidFormat = c.pp(1).TsRcvParams.rcvVidFormat = 2;
        c.CS().statmuxSysBitrate[0] = 10000000;
        if (k.setup) k.setup(c);
        // The same 661,640 as in the budget test above, leaving 9,338,360 for two videos. With a
        // system rate of 1,000,000 just 338,360 would be left, so that share is below 600,000 and
        // is raised to it.
        std::int64_t ov = 119 * ((2 * (50000 + 128000) + 200000) / 100);
        std::int64_t share = r582_ts_to_es(10000000 - ov, 2) / 2;
        std::uint32_t got = r582_statmux_min_bitrate_limit(c.o(), k.minimum, 0, 0);
        std::uint32_t want = k.want ? k.want : std::uint32_t(share);
        EXPECT_EQ(got, want) << k.what;
        if (k.sys_after) {
            // Works the new system rate back from the result: the minimum times two members,
            // converted to a transport rate, plus the part for audio and overhead. For 600,000 the
            // conversion starts from 1,200,000.
            std::int64_t sys = std::int64_t(want) * 2;
            r582_es_to_ts(&sys, 2);
            EXPECT_EQ(c.CS().statmuxSysBitrate[0], std::uint32_t(sys + ov)) << k.what;
            // A changed system rate has to be stored and sent to the card again, so both marks are
            // expected. When the minimum fitted, neither the rate nor the stored-parameter mark
            // may move.
            EXPECT_EQ(c.obj.param_modified, R582_MOD_BLOCKS) << k.what;
            EXPECT_EQ(c.obj.resend_all, 1) << k.what;
        } else {
            EXPECT_EQ(c.CS().statmuxSysBitrate[0], 10000000u) << k.what;
            EXPECT_EQ(c.obj.param_modified, 0u) << k.what;
        }
    }
}

// Checks a mode that is already stored against the port's present state, where the membership test
// above checks one being asked for. Each kind of correction has its own console message, and a
// port that still fits must stay silent.
TEST(StatmuxLimits, PortRevalidation) {
    struct Case {
        const char* what;
        Prep setup;
        std::uint32_t mode, want;
        const char* message;
    } cases[] = {
        {"an H.264 input leaves an MPEG-2 group", nullptr, 2, 0, "statmux Mode auto changed"},
        {"a multi-screen port leaves its group",
         [](LimitCard& c) { c.obj.port_mode[4] = 2, c.CS().statmuxSourcePattern[0] = 1; }, 2, 0,
         "multi screen mode do not allow statmux open"},
        {"a stored mode beyond the groups", nullptr, 40, 0, "statmux Mode auto changed"},
        {"a mode beyond the channel number is lowered",
         [](LimitCard& c) { c.CS().statmuxSourcePattern[1] = c.CS().statmuxSourcePattern[2] = 1; }, 4, 3,
         "statmux open changed"},
        {"a fitting member stays", [](LimitCard& c) { c.CS().statmuxSourcePattern[0] = 1; }, 2, 2, nullptr},
    };
    for (const Case& k : cases) {
        LimitCard c;
        // An H.264 input under the default pattern 0, so a stored mode 2 no longer fits unless the
        // case's set-up changes the pattern to 1.
        c.pp(4).TsRcvParams.rcvVidFormat = 27;
        c.SM(4).statmuxMode = k.mode;
        if (k.setup) k.setup(c);
        chassis::console_take();
        EXPECT_EQ(r582_auto_stutmux_ctrl(c.o(), 4), k.mode != k.want ? 1 : 0) << k.what;
        EXPECT_EQ(c.SM(4).statmuxMode, k.want) << k.what;
        std::string out = chassis::console_take();
        if (k.message) EXPECT_NE(out.find(k.message), std::string::npos) << k.what << ": " << out;
        else EXPECT_EQ(out, "") << k.what;
    }
}

// ---- logo, EAS, ES pass-through -------------------------------------------------------

TEST(LogoLimits, PositionsOnSdHalves) {
    // An SD half holds positions to the last pixel of 720x576, that is 719 and 575, each axis on
    // its own. An HD half keeps 1000, 1000. A negative x is not raised to 0, since just the upper
    // bound is applied.
    struct Case {
        std::uint32_t config;
        std::int32_t x, y, want_x, want_y;
    } cases[] = {{7, 1000, 100, 719, 100}, {7, 719, 600, 719, 575}, {8, 1000, 1000, 1000, 1000}, {7, -5, 10, -5, 10}};
    for (const Case& k : cases) {
        LimitCard c;
        // Port 22 is 2 * 8 + 6, so the word of group 2's second half decides. Changing configA
        // here would leave the position unlimited or limited by the default of configB.
        c.CS().configB[2] = k.config;  // port 22: half B of chip group 2
        c.L(22).logoPosX[3] = k.x;
        c.L(22).logoPosY[3] = k.y;
        EXPECT_EQ(r582_logo_position_limit(c.o(), 22, 3), (k.x != k.want_x || k.y != k.want_y) ? 1 : 0);
        EXPECT_EQ(c.L(22).logoPosX[3], k.want_x) << k.config << " " << k.x;
        EXPECT_EQ(c.L(22).logoPosY[3], k.want_y) << k.config << " " << k.y;
    }
    LimitCard c;
    EXPECT_EQ(r582_logo_position_limit(c.o(), 22, 6), 0) << "no logo slot 6";
    EXPECT_EQ(r582_eas_onoff_limit(c.o(), 22, 3), 0);
}

TEST(LogoLimits, EasSchedule) {
    // 2026-03-01 00:00:00 UTC
    constexpr std::int64_t kMidnight = 1772323200;
    // A window includes its start and excludes its end: 10:00 for 30 minutes is on at 10:15 and
    // off at 10:30. It does not run into the next day, so 23:30 for 60 minutes is on at 23:45 but
    // off at 00:10.
    struct Case {
        const char* what;
        std::uint32_t type, mode, h, m, duration;
        std::int64_t at_minute;
        std::uint32_t want_on;
        int ret;
    } cases[] = {
        {"inside a window", 2, 1, 10, 0, 30, 10 * 60 + 15, 1, 1},
        {"at its end", 2, 1, 10, 0, 30, 10 * 60 + 30, 0, 0},
        {"a window that would cross midnight ends there", 2, 1, 23, 30, 60, 10, 0, 0},
        {"before it crosses", 2, 1, 23, 30, 60, 23 * 60 + 45, 1, 1},
        {"a window of length 0 is off", 2, 1, 10, 0, 0, 10 * 60, 0, 0},
        {"always on", 2, 0, 10, 0, 30, 3 * 60, 1, 1},
        {"another mode is off", 2, 2, 10, 0, 30, 10 * 60 + 15, 0, 0},
        {"not a crawl", 1, 1, 10, 0, 30, 10 * 60 + 15, 0, 0},
    };
    for (const Case& k : cases) {
        LimitCard c;
        auto& l = c.L(6);
        l.logoType[0] = k.type;
        l.logoDisplayMode = k.mode;
        // The logo starts switched off, so a return of 1 means that the schedule has just turned
        // it on.
        l.logoOnoff[0] = 0;
        // Empties the three windows, so that window 1, filled in below, is the one that can switch
        // the logo on. Using the middle one also shows that the search goes past window 0.
        for (int w = 0; w < 3; ++w) l.logoDisplayDuration[w] = 0;
        l.logoDisplayTimeH[1] = k.h;
        l.logoDisplayTimeM[1] = k.m;
        l.logoDisplayDuration[1] = k.duration;
        chassis::set_utc_time(kMidnight + 60 * k.at_minute);
        int ret = r582_eas_time_limit(c.o(), 6);
        EXPECT_EQ(l.logoOnoff[0], k.want_on) << k.what;
        // Always-on is stored as three windows of 1,440 minutes, a whole day each. The return
        // value is not compared in this mode.
        if (k.mode == 0) {
            for (int w = 0; w < 3; ++w) EXPECT_EQ(l.logoDisplayDuration[w], 1440u) << k.what;
        } else {
            EXPECT_EQ(ret, k.ret) << k.what;
        }
    }
}

TEST(LogoLimits, LoopSpeedAndPassThroughPorts) {
    LimitCard c;
    c.L(2).logoType[0] = 2;
    // A crawl that loops must move, so speed 0 with a loop count of 3 becomes 5. With a loop count
    // of 0 the same speed is accepted and nothing is reported.
    c.L(2).logoLoopCount = 3;
    c.L(2).logoScrollSpeed = 0;
    EXPECT_EQ(r582_eas_loop_speed_limit(c.o(), 2), 1);
    EXPECT_EQ(c.L(2).logoScrollSpeed, 5u);
    c.L(2).logoScrollSpeed = 0;
    c.L(2).logoLoopCount = 0;
    EXPECT_EQ(r582_eas_loop_speed_limit(c.o(), 2), 0);

    // Port 5 is not in use, so its pass-through list is cleared. The list takes indexes 5 to 19,
    // fifteen entries, and the five before it must keep their enable, which is why all twenty are
    // set first.
    c.obj.port_work_type[5] = 0;
    for (int e = 0; e < 20; ++e) c.block->card_es_info[5].es_info_param[e].pass_enable = 1;
    c.block->card_es_info[6].es_count = 250;  // damaged: held to the list
    // The last valid entry of port 6, which remains in use. It must still be enabled after the
    // call, although the stored count of 250 points far beyond it.
    c.block->card_es_info[6].es_info_param[19].pass_enable = 1;
    EXPECT_EQ(r582_espass_portnumber_limit(c.o()), 1);
    for (int e = 5; e < 20; ++e) EXPECT_EQ(c.block->card_es_info[5].es_info_param[e].pass_enable, 0) << e;
    EXPECT_EQ(c.block->card_es_info[5].es_info_param[4].pass_enable, 1) << "entries below 5 are not the list";
    EXPECT_EQ(c.block->card_es_info[6].es_info_param[19].pass_enable, 1);
}

}  // namespace
