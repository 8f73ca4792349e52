/*
 * Pins down the functions that force encoder and decoder settings into permitted values. Nearly
 * every test walks a table of inputs and expected results, with rows at the ends of a range and
 * just outside it, and the functions are called directly with no chip or fixture. Results come
 * back as return values or through pointers, and failure messages carry the inputs so that the row
 * at fault can be found.
 */
#include "app_r582/d7/limit/limitParamConfig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A general row whose fields change meaning from test to test: where a function writes through
// pointers, b and c hold the expected outputs and want is left unused.
struct Case3 {
    std::int32_t a, b, c, want;
};
struct Case2 {
    std::int32_t a, b, want;
};
struct Case1 {
    std::int32_t a, want;
};

// The name serves only the failure message, since f alone does not tell which function was under
// test.
template <class F>
void check1(const char* name, F f, std::initializer_list<Case1> cases) {
    for (const Case1& c : cases) EXPECT_EQ(f(c.a), c.want) << name << "(" << c.a << ")";
}

TEST(Limits, OneArgumentCodes) {
    // Codes outside the known set are part of each table, because they must fall back to a fixed
    // result: encoder types 0, 8 and -1 all give 1, and sample rates 3 and -1 give 3.
    check1("check_audio_pass_enable", check_audio_pass_enable, {{0, 1}, {1, 0}, {2, 1}, {3, 0}, {-1, 0}});
    check1("limit_audio_encoder_type", limit_audio_encoder_type,
           {{1, 5}, {2, 4}, {3, 20}, {4, 1}, {5, 17}, {6, 7}, {7, 14}, {0, 1}, {8, 1}, {-1, 1}});
    check1("limit_audio_decoder_type", limit_audio_decoder_type,
           {{15, 5}, {17, 4}, {6, 2}, {129, 2}, {135, 7}, {3, 1}, {4, 1}, {0, 1}, {130, 1}});
    check1("limit_pass_audio_type", limit_pass_audio_type,
           {{6, 5}, {129, 5}, {17, 2}, {15, 1}, {3, 4}, {135, 4}, {0, 4}});
    check1("limit_video_decoder_type", limit_video_decoder_type, {{27, 0}, {2, 1}, {1, 1}, {36, 1}});
    check1("limit_audio_sample_rate", limit_audio_sample_rate, {{0, 3}, {1, 2}, {2, 1}, {3, 3}, {-1, 3}});
    check1("get_pn", get_pn, {{1, 0}, {2, 0}, {3, 0}, {6, 0}, {4, 1}, {5, 1}, {7, 1}, {8, 1}, {0, 1}});
}

TEST(Limits, VideoBitRateCapsByPort) {
    for (int port = 0; port < 24; ++port) {
        // Every fourth port, from 0 to 20, has the higher cap.
        std::int32_t cap = port % 4 == 0 ? 15000000 : 7000000;
        EXPECT_EQ(limit_video_bitrate(20000000, port), cap) << port;
        EXPECT_EQ(limit_video_bitrate(cap, port), cap) << port;
        EXPECT_EQ(limit_video_bitrate(300000, port), 300000) << port;
    }
    // 24 and -4 also divide by 4 but lie outside the 24 ports, so they get the lower cap.
    EXPECT_EQ(limit_video_bitrate(20000000, 24), 7000000);
    EXPECT_EQ(limit_video_bitrate(20000000, -4), 7000000);
}

TEST(Limits, GopAndProfile) {
    // The third argument wins only when the first is 1; for 0 and 2 the second is returned.
    for (const Case3& c : {Case3{1, 4, 3, 3}, {0, 4, 3, 4}, {2, 4, 3, 4}}) {
        EXPECT_EQ(limit_profile_config(c.a, c.b, c.c), c.want) << c.a;
        EXPECT_EQ(limit_level_config(c.a, c.b, c.c), c.want) << c.a;
    }
    // A second argument of 0 forces the result to 0. With 4, values 1 to 4 pass unchanged, while 5
    // and 6 become 1.
    for (const Case2& c : {Case2{6, 4, 1}, {3, 0, 0}, {0, 0, 0}, {1, 4, 1}, {4, 4, 4}, {3, 4, 3}, {5, 4, 1}})
        EXPECT_EQ(limit_gop_structure(c.a, c.b), c.want) << c.a << "," << c.b;
    // The size is rounded up to a multiple of the second argument's magnitude: 13 with 3 gives 15,
    // and 12 with -5 gives 15. A size of 0 counts as 12, so 0 with 5 also gives 15. A second
    // argument of 0 leaves 10 alone. In the last row the next multiple of 2 would be 2147483648,
    // too large for 32 signed bits, so the size stays as it was.
    for (const Case2& c : {Case2{0, 0, 12}, {0, 5, 15}, {12, 3, 12}, {13, 3, 15}, {10, 4, 12}, {10, 0, 10},
                           {10, -1, 10}, {12, -2, 12}, {12, -5, 15}, {1, 8, 8}, {2147483647, 2, 2147483647}})
        EXPECT_EQ(limit_gop_size(c.a, c.b), c.want) << c.a << "," << c.b;
}

// Codes outside a type's range move to its nearest end, as 14 becomes 13 for type 1. Type 4
// differs at the bottom: 3 is accepted, but 0, 2 and 4 all become 5.
TEST(Limits, AudioBitRateCodesPerEncoderType) {
    // {type, code, -, result}: the ends of each range and the codes either side.
    const Case3 cases[] = {
        {1, -1, 0, 0},  {1, 0, 0, 0},   {1, 13, 0, 13}, {1, 14, 0, 13},                  // AAC-LC
        {2, -5, 0, 0},  {2, 9, 0, 9},   {2, 10, 0, 9},                                   // HE-AAC v1
        {3, -1, 0, 0},  {3, 5, 0, 5},   {3, 6, 0, 5},                                    // HE-AAC v2
        {4, 0, 0, 5},   {4, 2, 0, 5},   {4, 3, 0, 3},   {4, 4, 0, 5},  {4, 5, 0, 5},    // Layer II
        {4, 13, 0, 13}, {4, 14, 0, 13},                                                  //
        {5, 1, 0, 2},   {5, 2, 0, 2},   {5, 16, 0, 16}, {5, 17, 0, 16},                  // Dolby Digital
        {6, 4, 0, 5},   {6, 5, 0, 5},   {6, 16, 0, 16}, {6, 17, 0, 16}, {7, 3, 0, 5},    // DD+, 302M
        {7, 17, 0, 16}, {0, 4, 0, 5},   {0, 6, 0, 6},   {0, 14, 0, 13}, {8, 2, 0, 5},    // others
        {9, 13, 0, 13},
    };
    for (const Case3& c : cases) {
        // The second argument is never read.
        EXPECT_EQ(limit_audio_bitrate(c.a, 0, c.b), c.want) << c.a << "," << c.b;
        EXPECT_EQ(limit_audio_bitrate(c.a, 999, c.b), c.want) << c.a << "," << c.b;
    }
}

TEST(Limits, AlignedPes) {
    for (const Case3& c : {Case3{0, 1, 1, 0}, {1, 0, 1, 0}, {5, 0, 5, 0}, {10, 0, 10, 0}, {11, 0, 10, 0}}) {
        // -7 is no expected result, so an output the function failed to write would show up.
        std::int32_t aligned = -7, frames = -7;
        limit_audio_aligned_pes(c.a, &aligned, &frames);
        EXPECT_EQ(aligned, c.b) << c.a;
        EXPECT_EQ(frames, c.c) << c.a;
    }
}

TEST(Limits, FrameRates) {
    // {standard, input code, user code, result}
    struct Case {
        std::int32_t s, in, user, want;
    };
    // With user code 0, standards 1, 9 and 13 turn input codes 6, 7 and 8 into 3, 4 and 5, while
    // 5, 14 and 18 keep the input code. A nonzero user code is returned for standards 7 and 8.
    // Standards 0, 19 and -1 give 3 even when the user code is 5.
    const Case user_rates[] = {
        {9, 7, 0, 4},  {9, 6, 0, 3},  {9, 8, 0, 5},  {9, 5, 0, 5},  {9, 9, 0, 9},  {1, 7, 0, 4},
        {13, 6, 0, 3}, {8, 7, 2, 2},  {5, 7, 0, 7},  {14, 8, 0, 8}, {18, 6, 0, 6}, {7, 3, 4, 4},
        {0, 7, 5, 3},  {0, 7, 0, 3},  {19, 7, 5, 3}, {-1, 7, 5, 3},
    };
    for (const Case& c : user_rates)
        EXPECT_EQ(r581_get_user_set_framerate(c.s, c.in, c.user), c.want) << c.s << "," << c.in << "," << c.user;
    // The same code can depend on the first argument: 9 becomes 6 when it is 0 but 3 when it is 1.
    // Codes with no match, such as 0 and -1, end at 3.
    for (const Case2& c : {Case2{0, 9, 6}, {0, 12, 3}, {0, 5, 5}, {0, 6, 3}, {0, 0, 3}, {0, 1, 1}, {0, 11, 8},
                           {1, 8, 8}, {1, 1, 1}, {1, 9, 3}, {1, 0, 3}, {2, -1, 3}})
        EXPECT_EQ(limt_video_framerate(c.a, c.b), c.want) << c.a << "," << c.b;
}

TEST(Limits, ResolutionsOfEveryStandard) {
    struct Case {
        std::int32_t s, in, w, h, follow;
    };
    // The return value is 1 for standards 0, 19, 21 and -1, which also get 720 x 576 whatever the
    // input, even input 4, which gives 480 lines for standard 8. For standards 8, 9, 12 and 13 the
    // input code chooses between 576 and 480 lines.
    const Case cases[] = {
        {0, 3, 720, 576, 1},   {1, 3, 1920, 1080, 0}, {2, 4, 1440, 1080, 0}, {3, 3, 1280, 1080, 0},
        {4, 3, 960, 1080, 0},  {5, 3, 1280, 720, 0},  {6, 3, 960, 720, 0},   {7, 3, 640, 720, 0},
        {8, 3, 720, 576, 0},   {8, 4, 720, 480, 0},   {9, 6, 704, 576, 0},   {9, 7, 704, 480, 0},
        {10, 1, 544, 576, 0},  {11, 5, 528, 480, 0},  {12, 4, 480, 480, 0},  {12, 3, 480, 576, 0},
        {13, 2, 352, 576, 0},  {13, 8, 352, 480, 0},  {14, 3, 640, 480, 0},  {15, 4, 640, 360, 0},
        {16, 3, 480, 320, 0},  {17, 4, 496, 288, 0},  {18, 3, 352, 288, 0},  {19, 4, 720, 576, 1},
        {21, 3, 720, 576, 1},  {-1, 4, 720, 576, 1},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so sizes left from the previous one cannot satisfy the checks.
        std::int32_t w = 0, h = 0;
        EXPECT_EQ(limit_video_std_get(c.s, c.in, &w, &h), c.follow) << c.s;
        EXPECT_EQ(w, c.w) << c.s;
        EXPECT_EQ(h, c.h) << c.s << " input " << c.in;
    }
}

TEST(Limits, OverlaySizes) {
    // Here b and c are the expected width and height; codes 7 and 38 share the smaller size.
    for (const Case3& c : {Case3{8, 480, 270, 0}, {7, 192, 128, 0}, {38, 192, 128, 0}}) {
        std::int32_t w = 0, h = 0;
        limit_logo_display(c.a, &w, &h);
        EXPECT_EQ(w, c.b) << c.a;
        EXPECT_EQ(h, c.c) << c.a;
    }
    // Only the height varies, 90 for code 8 and 40 for the others; the width is 40960 in each row.
    for (const Case2& c : {Case2{8, 90, 0}, {7, 40, 0}, {16, 40, 0}}) {
        std::int32_t w = 0, h = 0;
        limit_eas_display(c.a, &w, &h);
        EXPECT_EQ(w, 40960) << c.a;
        EXPECT_EQ(h, c.b) << c.a;
    }
}

}  // namespace
