// Burst detection, codec binding and loss handling on streams built here
// from ffmpeg's AC-3 and MP2 frames.
#include <gtest/gtest.h>

#include <algorithm>

#include "bw_harness.h"

namespace {

using namespace bwtest;
namespace rec = bw::rec;
using plat::audio::CodecSizes;
using plat::audio::Mute;

constexpr std::uint32_t kAc3Frames = 1536;  // sample frames of an AC-3 burst
// Eight bytes per sample frame, two 32-bit words, give 12,288 bytes. The word width of the samples
// does not change this.
constexpr std::uint32_t kAc3Period = kAc3Frames * 8;

// Cuts an elementary stream into frames of one fixed size, which holds only while the fixture's
// frames are equally long. A remainder shorter than a frame is left out.
std::vector<Bytes> es_frames(const char* name, std::size_t size) {
    Bytes es = read_fixture(name);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i + size <= es.size(); i += size) out.emplace_back(es.begin() + i, es.begin() + i + size);
    return out;
}
// The list is built once and returned by reference. kinds() depends on that: it subtracts
// iterators from separate calls, which is valid only within the same vector.
const std::vector<Bytes>& ac3() {
    static const auto f = es_frames("ac3.es", 768);
    return f;
}
const std::vector<Bytes>& mp2() {
    static const auto f = es_frames("mp2.es", 576);
    return f;
}

// The index wraps around at the end of the fixture. Pd is 6144 bits, and the rest of the 1536
// sample frames is zero fill.
void put_ac3(Words& w, int k, unsigned width = 16) {
    put_burst(w, width, 1, 768 * 8, ac3()[k % ac3().size()], kAc3Frames);
}
// The fill value applies only to the words that resize adds. 0x12345600 is no Pa in any of the
// three word widths, so the search finds no burst in it.
void put_junk(Words& w, std::uint32_t frames) { w.resize(w.size() + 2 * frames, 0x12345600); }

// What each output frame is: a good frame (its index), a repeat of frame k,
// or silence.
std::string kinds(const std::vector<Bytes>& outs) {
    std::string s;
    for (const auto& o : outs) {
        // Silence is tested before the fixture frames. A good frame and a repeat of it give the
        // same digit, so a repeat shows as a doubled one: "011" is frame 0, frame 1 and frame 1
        // again. Single digits limit the tests to frames 0 to 9.
        if (o == read_fixture("silence.ac3")) s += 'M';
        else if (auto it = std::find(ac3().begin(), ac3().end(), o); it != ac3().end())
            s += char('0' + (it - ac3().begin()));
        else s += '?';
    }
    return s;
}

// The third case shows that the AAC and HE-AAC parser sizes count together: 100 + 200 = 300,
// rounded up to a multiple of 16, is 304. In the second the single size 10001 becomes 10016. The
// mute area is not rounded, and it is at least the 7412 bytes the Dolby E wrapper takes from the
// same place.
TEST(Info, MemoryNeedCountsTheLargestParserAndMuteEncoder) {
    struct Case {
        const char* what;
        CodecSizes sizes;
        std::uint32_t parser, mute;
        std::uint32_t flags[7];  // ac3, aac, he-aac, mpeg parsers; ac3, aac, mpeg mutes
    } cases[] = {
        {"every library", {}, 10000, 20000, {1, 1, 1, 1, 1, 1, 1}},
        {"AC-3 parser largest, odd size rounded", {4000, 0, 10001, 7000, 9000, 0, 0}, 10016, 9000,
         {1, 1, 0, 1, 0, 1, 0}},
        {"no mute encoders: the Dolby E wrapper's need", {100, 200, 0, 0, 0, 0, 0}, 304, 7412,
         {0, 1, 1, 0, 0, 0, 0}},
        {"no library at all", {0, 0, 0, 0, 0, 0, 0}, 0, 7412, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(c.sizes);
        ASSERT_EQ(r.fw.start(), 0);
        EXPECT_EQ(r.f(rec::kWorkSize), 50736u);
        EXPECT_EQ(r.f(rec::kParserNeed), c.parser);
        EXPECT_EQ(r.f(rec::kMuteNeed), c.mute);
        // The need is the sum of three areas. For the third case it is 50,736 + 304 + 7412 =
        // 58,452 bytes.
        EXPECT_EQ(r.fw.memory_need(), 50736u + c.parser + c.mute);
        EXPECT_EQ(r.f(rec::kCap0), 1u);
        EXPECT_EQ(r.f(rec::kCap1), 7u);
        const std::uint32_t offs[7] = {rec::kHasAc3Parser, rec::kHasAacParser, rec::kHasHeAacParser,
                                       rec::kHasMpegParser, rec::kHasAc3Mute, rec::kHasAacMute,
                                       rec::kHasMpegMute};
        for (int i = 0; i < 7; ++i) EXPECT_EQ(r.f(offs[i]), c.flags[i]) << "flag " << i;
        // the wrapper's state sits in the mute encoders' area behind the parsers
        EXPECT_EQ(r.f(rec::kMuteBase), r.f(rec::kCodecBase) + c.parser);
        EXPECT_EQ(r.f(rec::kDolbyEAddr), r.f(rec::kMuteBase));
        EXPECT_EQ(r.f(rec::kDolbyEOffset), 50736u + c.parser);
    }
}

// A rate still belongs to a list entry up to 1/32 above it. For 8000 that is 250, so 8250 stays at
// 8000 and 8251 goes to 16000. Above the last entry's tolerance the result remains 640000, and 0
// gives the lowest entry.
TEST(StreamInfo, BitRateIsRoundedUpToTheListAndClamped) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 8000},           {8250, 8000},         {8251, 16000},        {129500, 128000},
        {132000, 128000},    {132001, 160000},     {192000, 192000},     {640000, 640000},
        {660000, 640000},    {660001, 640000},     {5000000, 640000},
    };
    for (auto [in, out] : cases) EXPECT_EQ(bw::round_bit_rate(in), out) << in;
    // Every rate of the list is its own entry, and one past its tolerance the next.
    const std::uint32_t list[] = {8000,   16000,  20000,  24000,  28000,  32000,  48000,  56000,
                                  64000,  80000,  96000,  112000, 128000, 160000, 192000, 224000,
                                  256000, 320000, 384000, 448000, 576000, 640000};
    for (std::size_t k = 0; k < std::size(list); ++k) {
        EXPECT_EQ(bw::round_bit_rate(list[k]), list[k]);
        if (k + 1 < std::size(list)) {
            // The division is an integer one: 20000 / 32 = 625, so 20626 is the first rate that
            // goes to 24000.
            EXPECT_EQ(bw::round_bit_rate(list[k] + list[k] / 32 + 1), list[k + 1]) << list[k];
        }
    }
    const std::pair<std::uint32_t, std::int32_t> modes[] = {
        {0x1001, 1}, {0x1010, 1}, {0x2003, 2}, {0x2403, 0}, {0x501F, 7}, {0x3003, -1}, {0, -1}};
    // A mode that is not known gives -1, as 0x3003 and 0 do. Setting bit 0x400 alone changes the
    // code from 2 to 0.
    for (auto [in, out] : modes) EXPECT_EQ(bw::channel_mode_code(in), out) << std::hex << in;
}

// Periods are in bytes, eight for each sample frame, and 0 means that none is known. The same type
// number can differ between the two formats: type 4 has no period in IEC mode and 384 frames in
// SMPTE mode, and for type 21 it is SMPTE that has none.
TEST(Sync, PeriodTablesByFormatTypeAndSubtype) {
    struct Case {
        bool smpte;
        std::uint32_t type, sub, frames;
    } cases[] = {
        {false, 1, 0, 1536}, {false, 5, 0, 1152}, {false, 7, 0, 1024}, {false, 19, 1, 4096},
        {false, 20, 3, 512}, {false, 21, 0, 6144}, {false, 23, 0, 0},  {false, 23, 2, 2048},
        {false, 4, 0, 0},    {false, 28, 2, 1920}, {true, 4, 0, 384},  {true, 6, 0, 1152},
        {true, 7, 0, 1024},  {true, 7, 1, 2048},   {true, 10, 1, 960}, {true, 11, 0, 2048},
        {true, 11, 1, 1920}, {true, 16, 0, 1536},  {true, 21, 0, 0},   {true, 19, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bw::table_period(c.smpte, c.type, c.sub), 8 * c.frames)
            << (c.smpte ? "SMPTE " : "IEC ") << c.type << "/" << c.sub;
    // in SMPTE mode Pc bit 26 picks the second column: AAC of 2048 samples
    Rig r;
    r.fw.settings.smpte = 1;
    r.fw.settings.parse_on = 0;
    ASSERT_EQ(r.fw.start(), 0);
    Words w;
    // Pc is 0x407, and bit 10 becomes bit 26 once the value is moved to the top of the word. Read
    // from the first column the period would be 1024 frames, and no burst would find its successor
    // there. The payload is filler, hence parsing is off.
    for (int k = 0; k < 3; ++k) put_burst(w, 16, 7 | 1 << 10, 800, Bytes(100, std::uint8_t(k)), 2048);
    put_terminator(w);
    auto outs = outputs(r.run(w));
    ASSERT_EQ(outs.size(), 3u);
    EXPECT_EQ(outs[2], Bytes(100, 2));
}

// Dolby E has no single period per type; it is derived from the number of payload words. Pd holds
// words x 16 bits, at most 3648 x 16 = 58,368 here, which still fits 16 bits.
TEST(Sync, DolbyEPeriodFollowsTheBurstLength) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {3040, 1602}, {3640, 2000}, {3644, 2002}, {3648, 1920}};  // words, sample frames
    for (auto [words, frames] : cases) {
        SCOPED_TRACE(words);
        Rig r;
        ASSERT_EQ(r.fw.start(), 0);
        Words w;
        for (int k = 0; k < 3; ++k) put_burst(w, 16, 28, words * 16, Bytes(words * 2, std::uint8_t(k)), frames);
        put_terminator(w);
        auto calls = r.run(w);
        EXPECT_EQ(outputs(calls).size(), 3u);
        ASSERT_FALSE(calls.empty());
        // 3040 words mean 1602 sample frames, so the first call must take 12,816 bytes and
        // announce the same amount for the next burst.
        EXPECT_EQ(calls.front().consumed, frames * 8);
        EXPECT_EQ(calls.front().next_period, frames * 8);
    }
}

TEST(Sync, InputStartingInsideABurstIsConsumedUpToTheNextWithoutOutput) {
    Rig r;
    ASSERT_EQ(r.fw.start(), 0);
    Words w;
    for (int k = 0; k < 4; ++k) put_ac3(w, k);
    put_terminator(w);
    const std::uint32_t cut = 1000;  // words into the first burst
    r.fw.feed_words(Words(w.begin() + cut, w.end()));
    auto first = r.fw.encode_once();
    EXPECT_EQ(first.result, bw::kNeedMore);
    // The cut removed 4000 bytes of the first period, so 12,288 - 4000 = 8288 bytes lie before the
    // next preamble. The call stops there and leaves the burst itself to the following call.
    EXPECT_EQ(first.consumed, kAc3Period - 4 * cut);
    EXPECT_EQ(first.produced, 0u);
    // the next call is on the burst: what the record reports of it
    auto second = r.fw.encode_once();
    EXPECT_EQ(second.result, bw::kFrameOut);
    EXPECT_EQ(second.consumed, kAc3Period);
    EXPECT_EQ(second.next_period, kAc3Period);
    EXPECT_EQ(second.out, ac3()[1]);
    EXPECT_EQ(bw::get8(r.fw.record(), rec::kWordWidth), 16u);
    EXPECT_EQ(bw::get8(r.fw.record(), rec::kDataType), 1u);
    EXPECT_EQ(bw::get16(r.fw.record(), rec::kPayloadBits), 768u * 8);
    EXPECT_EQ(r.f(rec::kFirstPa), 0xF8720000u);
    EXPECT_EQ(r.f(rec::kFirstPa + 4), 0x4E1F0000u);
    EXPECT_EQ(r.f(rec::kFirstPa + 8), 0x00010000u);
    // The record keeps the preamble as the 32-bit input words, not as plain 16-bit values: Pd is
    // 6144 in the upper half.
    EXPECT_EQ(r.f(rec::kFirstPa + 12), 768u * 8 << 16);
    EXPECT_EQ(r.f(rec::kSampleRate), 48000u);
    EXPECT_EQ(r.f(rec::kInfoRate), 48000u);
    EXPECT_EQ(r.f(rec::kInfoBitRate), 192000u);
    EXPECT_EQ(r.f(rec::kInfoMode), 2u);
    EXPECT_EQ(r.f(rec::kInfoRateCode), 0u);
    auto rest = r.fw.run();
    EXPECT_EQ(kinds(outputs(rest)), "23");
    // Bursts 1, 2 and 3 count. The partial burst 0 is neither a frame nor a drop, and passing over
    // it is no loss.
    EXPECT_EQ(r.f(rec::kFrames), 3u);
    EXPECT_EQ(r.f(rec::kParsed), 3u);
    EXPECT_EQ(r.f(rec::kLossEvents), 0u);
    EXPECT_EQ(r.f(rec::kDropsTotal), 0u);
}

TEST(Sync, UnknownLengthsAndPeriodsSkipTheBurstHeaderWithTheirCode) {
    struct Case {
        const char* what;
        std::uint32_t pc, pd;
        std::uint32_t code;
    } cases[] = {
        {"Dolby E of an unknown length", 28, 3000 * 16, bw::kNoFrameYet},
        {"a type without a period", 4, 800, bw::kPeriodUnknown},
        {"IEC E-AC-3 subtype without a period", 21 | 1 << 5, 100, bw::kPeriodUnknown},
        {"a null burst shorter than a byte", 0, 7, bw::kShortNull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        ASSERT_EQ(r.fw.start(), 0);
        Words w;
        // The header comes without payload in 8 sample frames, 64 bytes in all. What matters is
        // that the stream goes on behind it with ordinary AC-3 bursts.
        put_burst(w, 16, c.pc, c.pd, {}, 8);
        for (int k = 0; k < 3; ++k) put_ac3(w, k);
        put_terminator(w);
        auto calls = r.run(w);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0].result, c.code);
        // Only the four preamble words are taken, 16 bytes, since the length cannot be used to
        // step further. The search then finds the next burst by itself, so the three AC-3 frames
        // all come out.
        EXPECT_EQ(calls[0].consumed, 16u);
        EXPECT_EQ(kinds(outputs(calls)), "012");
    }
}

// A burst the search went past (its successor is not one period on) is a
// drop whatever ends the search; here a header with no period, whose code
// the call reports.
TEST(Sync, ABurstPassedBeforeAHeaderErrorIsADrop) {
    Rig r;
    ASSERT_EQ(r.fw.start(), 0);
    Words w;
    put_ac3(w, 0);
    // 768 sample frames still have room for the preamble and the payload's 384 words, so the burst
    // is intact. Only the distance to the next header is wrong.
    put_burst(w, 16, 1, 768 * 8, ac3()[1], kAc3Frames / 2);  // the next header half a period on
    put_burst(w, 16, 4, 800, {}, 8);                         // a type without a period
    for (int k = 2; k < 4; ++k) put_ac3(w, k);
    put_terminator(w);
    auto calls = r.run(w);
    EXPECT_EQ(kinds(outputs(calls)), "023");
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.result == bw::kPeriodUnknown; }),
              1);
    // Burst 1 is counted although the call ends with the code of the header behind it. Without
    // this count the frame would vanish with no trace in the record.
    EXPECT_EQ(r.f(rec::kDropsTotal), 1u);
    EXPECT_EQ(r.f(rec::kDropsLoss), 1u);
}

// 0xFFFFFF bits are about 2 MB, while the four AC-3 bursts behind the header take 49,152 bytes.
// They lie inside the announced stretch and must still come out, so the length may not be stepped
// over as it stands.
TEST(Sync, ANullBurstLengthBeyondAnyBufferIsBounded) {
    Rig r;
    ASSERT_EQ(r.fw.start(), 0);
    Words w;
    put_burst(w, 24, 0, 0xFFFFFF, {}, 8);  // 2 MB of stuffing announced
    for (int k = 0; k < 4; ++k) put_ac3(w, k, 24);
    put_terminator(w, 24);
    auto calls = r.run(w);
    EXPECT_EQ(kinds(outputs(calls)), "0123");
    for (const auto& c : calls) EXPECT_LE(c.next_period, bw::kMaxPeriod);
}

// Each row shares one stream: frames 0 to 2, eight periods of junk, then frames 4 to 9. Frame 2 is
// never put out, as no header follows it one period on. In the first row three repeats of frame 1
// and five silent frames fill the eight places up to frame 4.
TEST(Loss, RepeatsThenMutesOrDropsUntilTheNextGoodFrame) {
    struct Case {
        const char* what;
        std::uint32_t repeat_on, n, mute;
        const char* out;  // good frames by index, M for silence
    } cases[] = {
        {"three repeats, then mute frames", 1, 3, 1, "01111MMMMM456789"},
        {"three repeats, then drops", 1, 3, 0, "01111456789"},
        {"no repeats: mute frames", 0, 3, 1, "01MMMMMMMM456789"},
        {"neither: drops", 0, 0, 0, "01456789"},
        {"only 1 enables repeats", 2, 3, 1, "01MMMMMMMM456789"},
        {"only mute mode 1 inserts silence", 0, 0, 2, "01456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.fw.settings.repeat_on = c.repeat_on;
        r.fw.settings.repeat_n = c.n;
        r.fw.settings.mute_mode = c.mute;
        ASSERT_EQ(r.fw.start(), 0);
        Words w;
        for (int k = 0; k < 3; ++k) put_ac3(w, k);  // frame 2 loses its successor
        put_junk(w, 8 * kAc3Frames);
        for (int k = 4; k < 10; ++k) put_ac3(w, k);
        put_terminator(w);
        auto calls = r.run(w);
        std::string got = kinds(outputs(calls));
        EXPECT_EQ(got, c.out);
        EXPECT_EQ(r.f(rec::kLossState), 0u);
        EXPECT_EQ(r.f(rec::kLossEvents), 1u);
        // The first '1' is the good frame itself, so one is taken off to get the repeats.
        std::uint32_t reps = std::count(got.begin(), got.end(), '1') - 1;
        std::uint32_t mutes = std::count(got.begin(), got.end(), 'M');
        EXPECT_EQ(r.f(rec::kRepeatsTotal), reps);
        EXPECT_EQ(r.f(rec::kRepeatsLoss), reps);
        EXPECT_EQ(r.f(rec::kMutesTotal), mutes);
        // every input period of the loss is accounted for as one frame or another
        std::uint32_t lost = r.f(rec::kRepeatsTotal) + r.f(rec::kMutesTotal) + r.f(rec::kDropsTotal);
        EXPECT_GE(lost, 7u);  // input skipped to reach the next burst is not counted
        EXPECT_LE(lost, 10u);
        // The good frames are 0, 1 and 4 to 9, eight in all. Repeats, silent frames and drops also
        // count as frames, so the total is those eight plus what was lost.
        EXPECT_EQ(r.f(rec::kFrames), 8 + lost);
        bool dropped = std::any_of(calls.begin(), calls.end(), [](auto& k) { return k.result == bw::kDropped; });
        // A call that only waits for a successor also returns kDropped. The terminator confirms
        // the last burst, so here the code and the drop counter must agree.
        EXPECT_EQ(dropped, r.f(rec::kDropsTotal) > 0);
        // the mute encoder's settings are printed once per loss
        const std::string& log = r.fw.log();
        std::size_t prints = 0;
        for (std::size_t at = log.find("for mute insertion"); at != std::string::npos;
             at = log.find("for mute insertion", at + 1))
            ++prints;
        EXPECT_EQ(prints, mutes ? 1u : 0u);
    }
}

TEST(Loss, FramesBeyondTheOutputRoomAreDroppedNotWritten) {
    Rig r;
    r.fw.settings.repeat_on = 1;
    r.fw.settings.repeat_n = 10;
    // 868 bytes hold one AC-3 frame of 768 but not two. A second repeat in the same call would end
    // at byte 1536.
    r.fw.settings.out_capacity = 768 + 100;
    ASSERT_EQ(r.fw.start(), 0);
    Words w;
    for (int k = 0; k < 3; ++k) put_ac3(w, k, 24);
    // a null burst spanning two AC-3 periods: two repeats are due at once
    put_burst(w, 24, 0, 2 * kAc3Period * 8, {}, 2 * kAc3Frames);
    for (int k = 3; k < 5; ++k) put_ac3(w, k, 24);
    put_terminator(w, 24);
    auto calls = r.run(w);
    // the null burst's two repeats: one fits, one is dropped
    EXPECT_EQ(kinds(outputs(calls)), "012234");
    EXPECT_EQ(r.f(rec::kRepeatsTotal), 1u);
    EXPECT_EQ(r.f(rec::kDropsTotal), 1u);
    for (const auto& c : calls) EXPECT_LE(c.produced, 868u);
}

TEST(Loss, DamagedBurstsAreLostOrSkippedAndNothingIsWrittenOutside) {
    struct Case {
        const char* what;
        // A plain function pointer suffices because the lambdas capture nothing. Each appends
        // burst 2 to a stream that already holds bursts 0 and 1.
        void (*damage)(Words& w);  // builds burst 2
        std::uint32_t capacity;
        const char* out;
        std::uint32_t parse_fails, loss_events;
    } cases[] = {
        {"payload sync corrupted", [](Words& w) {
             // Works on a copy, since ac3() returns the list that kinds() compares against. Only
             // the parser notices this damage: the preamble and the distance are right, so the
             // burst is confirmed, then fails to parse and is replaced by a repeat of frame 1.
             Bytes f = ac3()[2];
             f[0] ^= 0xFF;
             put_burst(w, 16, 1, 768 * 8, f, kAc3Frames);
         }, 49152, "01134", 1, 1},
        {"length one byte beyond its period", [](Words& w) {
             // Between two preambles (12,288 - 16) / 2 = 6136 payload bytes fit, as each 32-bit
             // word carries two. The header claims 6137, that is 49,096 bits, while the payload
             // itself is an ordinary frame.
             put_burst(w, 16, 1, ((kAc3Period - 16) / 2 + 1) * 8, ac3()[2], kAc3Frames);
         }, 49152, "01134", 0, 1},
        {"length beyond the output room", [](Words& w) { put_ac3(w, 2); }, 700, "", 0, 1},
        {"cut short: the next burst comes half a period early", [](Words& w) {
             // The burst is passed over in the search, not treated as a loss, so no repeat takes
             // its place and the output goes from 1 to 3.
             put_burst(w, 16, 1, 768 * 8, ac3()[2], kAc3Frames / 2);
         }, 49152, "0134", 0, 0},
        {"sent twice", [](Words& w) { put_ac3(w, 2); put_ac3(w, 2); }, 49152, "012234", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.fw.settings.repeat_on = 1;
        r.fw.settings.repeat_n = 3;
        r.fw.settings.out_capacity = c.capacity;
        ASSERT_EQ(r.fw.start(), 0);
        Words w;
        put_ac3(w, 0);
        put_ac3(w, 1);
        c.damage(w);
        put_ac3(w, 3);
        put_ac3(w, 4);
        put_terminator(w);
        auto calls = r.run(w);
        EXPECT_EQ(kinds(outputs(calls)), c.out);
        EXPECT_EQ(r.f(rec::kParseFails), c.parse_fails);
        // With room for 700 bytes not even the good frames of 768 can go out, so the loss count is
        // compared only in rows where a frame fits.
        if (c.capacity >= 768) {
            EXPECT_EQ(r.f(rec::kLossEvents), c.loss_events);
        }
        EXPECT_EQ(r.fw.pending(), 0u);
    }
}

// The payload of 6136 bytes fills the period to its last word, so the next Pa follows with no zero
// fill between. One byte more is the damaged case of the test above.
TEST(Loss, LargePayloadThatFitsItsPeriodIsKept) {
    Rig r;
    r.fw.settings.parse_on = 0;
    ASSERT_EQ(r.fw.start(), 0);
    const std::uint32_t max = (kAc3Period - 16) / 2;  // 16-bit words after Pd
    Bytes big(max);
    // The pattern is no AC-3 frame, which is why parsing is off; otherwise the burst would be lost
    // for its content and not judged by its size.
    for (std::uint32_t i = 0; i < max; ++i) big[i] = std::uint8_t(i * 7);
    Words w;
    put_burst(w, 16, 1, max * 8, big, kAc3Frames);
    put_ac3(w, 1);
    put_terminator(w);
    auto outs = outputs(r.run(w));
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0], big);
    EXPECT_EQ(r.f(rec::kParsed), 0u);  // parsing off
}

TEST(Binding, MissingLibraryEntriesLeaveTheirUnitUnbound) {
    struct Case {
        const char* what;
        const char* removed;
        CodecSizes sizes;
        const char* printed;  // empty: nothing printed
        std::uint32_t parsed, mute_bound;
    } cases[] = {
        {"mute encoder entry", "DDPE_Init", {}, "find symbol fail  ---  DDPE_Init\n", 4, bw::kMuteNone},
        {"parser entry", "mips_sai_ddplus_decodeheader", {},
         "find symbol fail  ---  mips_sai_ddplus_decodeheader\n", 0, bw::kMuteAc3},
        {"parser library", "mips_sai_ddplus_getAsSize", {},
         "Please confirm AC3 Decoder DLL library has been downloaded to memory successfully\n", 0,
         bw::kMuteAc3},
        {"mute library reported no size", nullptr, {4000, 6000, 9000, 7000, 20000, 0, 8000}, "", 4,
         bw::kMuteNone},
        {"everything there", nullptr, {}, "", 4, bw::kMuteAc3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(c.sizes);
        // The entry goes before start(), so the plug-in never sees it. The other units of the same
        // family must still be bound.
        if (c.removed) r.fw.symbols().remove(c.removed);
        r.fw.settings.mute_mode = 1;
        ASSERT_EQ(r.fw.start(), 0);
        Words w;
        for (int k = 0; k < 3; ++k) put_ac3(w, k);
        // Two periods without a burst bring on a loss, the only occasion for the mute encoder to
        // be used. Frame 2 loses its successor, which leaves frames 0, 1, 5 and 6 to the parser.
        put_junk(w, 2 * kAc3Frames);
        put_ac3(w, 5);
        put_ac3(w, 6);
        put_terminator(w);
        auto calls = r.run(w);
        if (*c.printed) {
            EXPECT_NE(r.fw.log().find(c.printed), std::string::npos) << r.fw.log();
        }
        EXPECT_EQ(r.fw.log().find("find symbol fail") != std::string::npos ||
                      r.fw.log().find("Please confirm") != std::string::npos,
                  *c.printed != 0);
        // The family is recorded as bound even when one of its units is missing. Which unit is
        // absent shows in kMuteBound and in the parse count.
        EXPECT_EQ(r.f(rec::kBound), 1u);
        EXPECT_EQ(r.f(rec::kMuteBound), c.mute_bound);
        EXPECT_EQ(r.f(rec::kParsed), c.parsed);  // frames 0, 1, 5, 6 when a parser is bound
        bool muted = kinds(outputs(calls)).find('M') != std::string::npos;
        EXPECT_EQ(muted, c.mute_bound != bw::kMuteNone);
    }
}

TEST(Binding, ANewCodecFamilyIsBoundAgain) {
    Rig r;
    r.fw.settings.mute_mode = 1;
    ASSERT_EQ(r.fw.start(), 0);
    Words w;
    for (int k = 0; k < 3; ++k) put_ac3(w, k);
    // The first MP2 header stands exactly one AC-3 period behind the last AC-3 burst and so
    // confirms it. From there the period is 1152 frames, and six bursts give six outputs with no
    // loss at the change.
    for (int k = 0; k < 3; ++k) put_burst(w, 16, 5, 576 * 8, mp2()[k], 1152);
    put_terminator(w);
    auto outs = outputs(r.run(w));
    ASSERT_EQ(outs.size(), 6u);
    EXPECT_EQ(outs[5], mp2()[2]);
    EXPECT_EQ(r.f(rec::kParsed), 6u);
    EXPECT_EQ(r.f(rec::kParseFails), 0u);
    EXPECT_EQ(r.f(rec::kMuteBound), bw::kMuteMpeg);
    EXPECT_EQ(r.f(rec::kInfoRateCode), 1u);  // MPEG's code of 48 kHz (AC-3's is 0)
    EXPECT_EQ(r.f(rec::kLossEvents), 0u);
}

TEST(Loss, AFailingMuteEncoderClearsTheSavedFrameAndDrops) {
    struct Case {
        const char* what;
        bool plat::audio::MuteKnobs::*knob;
        const char* printed;
    } cases[] = {
        {"init", &plat::audio::MuteKnobs::fail_init, "Mute Encoder init failed!!\n"},
        {"check", &plat::audio::MuteKnobs::fail_check, "Mute Encoder Check Encode failed!!\n"},
        {"encode", &plat::audio::MuteKnobs::fail_encode, "Mute Encoder encode one frame failed!!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.fw.settings.mute_mode = 1;
        ASSERT_EQ(r.fw.start(), 0);
        // Set after the Rig is built, because its constructor resets the codecs. The member
        // pointer picks the one step that fails: init, check or encode.
        plat::audio::mute_knobs(Mute::kAc3).*c.knob = true;
        Words w;
        for (int k = 0; k < 3; ++k) put_ac3(w, k);
        put_junk(w, 4 * kAc3Frames);
        put_terminator(w);
        auto calls = r.run(w);
        EXPECT_NE(r.fw.log().find(c.printed), std::string::npos) << r.fw.log();
        EXPECT_NE(r.fw.log().find("DDP encoder info for mute insertion. "), std::string::npos);
        // Neither silence nor frame 2 appears. The places where silence was due are counted as
        // drops, and the saved frame is cleared.
        EXPECT_EQ(kinds(outputs(calls)), "01");
        EXPECT_EQ(r.f(rec::kSaved), 0u);
        EXPECT_EQ(r.f(rec::kMutesTotal), 0u);
        EXPECT_GE(r.f(rec::kDropsTotal), 3u);
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](auto& k) { return k.result == bw::kDropped; }));
    }
}

// Repeats and silence are both switched on, yet neither may happen for Dolby E: the lost periods
// are drops. The third burst has only junk behind it, which leaves two outputs.
TEST(Loss, DolbyEIsNeverRepeatedOrMuted) {
    Rig r;
    r.fw.settings.repeat_on = 1;
    r.fw.settings.repeat_n = 3;
    r.fw.settings.mute_mode = 1;
    ASSERT_EQ(r.fw.start(), 0);
    Words w;
    for (int k = 0; k < 3; ++k) put_burst(w, 16, 28, 3648 * 16, Bytes(3648 * 2, std::uint8_t(k)), 1920);
    put_junk(w, 4 * 1920);
    put_terminator(w);
    auto calls = r.run(w);
    EXPECT_EQ(outputs(calls).size(), 2u);
    EXPECT_EQ(r.f(rec::kRepeatsTotal), 0u);
    EXPECT_EQ(r.f(rec::kMutesTotal), 0u);
    EXPECT_GE(r.f(rec::kDropsTotal), 3u);
    // The loss is still open at the end, since the closing null burst is no good frame and does
    // not end it.
    EXPECT_EQ(r.f(rec::kLossState), 1u);
    auto last = std::find_if(calls.rbegin(), calls.rend(), [](auto& k) { return k.result == bw::kDropped; });
    ASSERT_NE(last, calls.rend());
    EXPECT_EQ(last->produced, 0u);
    // While drops go on the next burst's distance is not known, so the call reports that in place
    // of the 1920-frame period.
    EXPECT_EQ(last->next_period, bw::kUnknownPeriod);
}

// A Dolby E burst's AES3 payload is written only into room for all of it:
// 24-bit words, 1920 sample frames make 4 + 1920 x 7 = 13,444 bytes.
TEST(Output, DolbyEPayloadGoesOutOnlyWhereItFitsWhole) {
    // 13,443 is one byte short of the payload and 13,444 fits exactly. In the two smaller rooms
    // nothing is cut to size: the four bursts are counted as drops.
    for (std::uint32_t room : {10000u, 13443u, 13444u}) {
        SCOPED_TRACE(room);
        Rig r;
        r.fw.settings.out_capacity = room;
        ASSERT_EQ(r.fw.start(), 0);
        Words w;
        for (int k = 0; k < 4; ++k) put_burst(w, 24, 28, 3648 * 24, Bytes(3648 * 3, std::uint8_t(k + 1)), 1920);
        put_terminator(w, 24);
        auto outs = outputs(r.run(w));
        const bool fits = room >= 13444;
        EXPECT_EQ(outs.size(), fits ? 4u : 0u);
        for (const Bytes& o : outs) EXPECT_EQ(o.size(), 13444u);
        EXPECT_EQ(r.f(rec::kDropsTotal), fits ? 0u : 4u);
    }
}

// A silent frame longer than the output room is not written: the mute
// encoder is told the room, refuses, and the loss drops.
TEST(Output, SilentFrameLongerThanTheRoomIsNotWritten) {
    Rig r;
    r.fw.settings.mute_mode = 1;
    r.fw.settings.out_capacity = 800;  // an AC-3 frame of 768 bytes fits
    ASSERT_EQ(r.fw.start(), 0);
    Bytes big = read_fixture("silence.ac3");
    // 801 bytes is one more than the room, while the stream's own frames of 768 still pass. The
    // frame is replaced after the Rig is built, as its constructor installs the regular one.
    big.resize(801, 0);
    plat::audio::set_silent_frame(Mute::kAc3, big);
    Words w;
    for (int k = 0; k < 3; ++k) put_ac3(w, k);
    put_junk(w, 4 * kAc3Frames);
    put_terminator(w);
    auto calls = r.run(w);
    EXPECT_EQ(kinds(outputs(calls)), "01");
    EXPECT_NE(r.fw.log().find("Mute Encoder encode one frame failed!!\n"), std::string::npos);
    EXPECT_EQ(r.f(rec::kMutesTotal), 0u);
    EXPECT_GE(r.f(rec::kDropsTotal), 3u);
}

// A stream as a muxer writes it ends on a burst, with no null burst
// behind: its last burst waits until the next one shows. The call that
// waits returns 7, as a drop does; the drop counter tells the two apart.
TEST(Sync, TheLastBurstWaitsForTheNextOneAndIsNoDrop) {
    Rig r;
    ASSERT_EQ(r.fw.start(), 0);
    Words w;
    for (int k = 0; k < 5; ++k) put_ac3(w, k);
    auto calls = r.run(w);
    EXPECT_EQ(kinds(outputs(calls)), "0123");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().result, bw::kDropped);
    // The waiting call takes no input, so burst 4 stays queued and can be confirmed later.
    // Consuming it here would lose it.
    EXPECT_EQ(calls.back().consumed, 0u);
    EXPECT_EQ(calls.back().next_period, kAc3Period);
    EXPECT_EQ(r.f(rec::kDropsTotal), 0u);
    EXPECT_EQ(r.f(rec::kLossState), 0u);
    Words next;
    put_ac3(next, 5);
    // Burst 5 confirms burst 4 and then waits in its place, so one output comes for one burst fed.
    EXPECT_EQ(kinds(outputs(r.run(next))), "4");
    EXPECT_EQ(r.f(rec::kDropsTotal), 0u);
    // A real drop: bursts stop and come back.
    Words gap;
    put_junk(gap, 3 * kAc3Frames);
    put_ac3(gap, 6);
    put_ac3(gap, 7);
    put_terminator(gap);
    calls = r.run(gap);
    // Burst 5 was still waiting when the junk arrived, so it never gets a successor and is lost.
    // Bursts 6 and 7 are confirmed by the burst and the terminator behind them.
    EXPECT_EQ(kinds(outputs(calls)), "67");
    EXPECT_GE(r.f(rec::kDropsTotal), 3u);
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.result == bw::kDropped; }));
}

// The mute encoder is set up from the stream's frame headers: its rate,
// the channels of its mode (AC-3 audio coding modes 1/0, 2/0 and 3/2) and
// its bit rate. During the loss the record shows the input taken since it
// began; a re-sync on another stream clears the loss and records the new
// burst's preamble.
TEST(Loss, MuteEncoderSettingsFollowTheStreamAndTheLossIsReported) {
    const struct {
        const char* what;
        unsigned acmod;
        std::uint32_t mode, channels;
    } rows[] = {{"1/0", 1, 1, 1}, {"2/0", 2, 2, 2}, {"3/2", 7, 7, 5}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Rig r;
        r.fw.settings.mute_mode = 1;
        ASSERT_EQ(r.fw.start(), 0);
        std::vector<Bytes> frames;
        Words w;
        for (int k = 0; k < 3; ++k) {
            frames.push_back(ac3()[k]);
            // The coding mode sits in the top three bits of byte 6. The low five bits are kept;
            // mode 7 puts 0xE0 above them.
            frames.back()[6] = std::uint8_t((frames.back()[6] & 0x1F) | row.acmod << 5);
            put_burst(w, 16, 1, 768 * 8, frames.back(), kAc3Frames);
        }
        // No burst and no terminator follow, so the loss is still open when the record is read.
        put_junk(w, 4 * kAc3Frames);
        auto calls = r.run(w);
        EXPECT_EQ(r.f(rec::kInfoMode), row.mode);
        const auto& m = plat::audio::mute_knobs(Mute::kAc3);
        EXPECT_GT(m.inits, 0);
        EXPECT_EQ(m.params.sample_rate, 48000u);
        EXPECT_EQ(m.params.channels, row.channels);
        EXPECT_EQ(m.params.bit_rate, 192000u);
        ASSERT_EQ(r.f(rec::kLossState), 1u);
        // input taken since the call of the last good frame (frame 1; frame
        // 2 lost its successor)
        std::uint32_t since = 0;
        // Walks back from the last call to the one that put out frame 1 and adds up what the calls
        // in between consumed. The call of frame 1 itself is not counted.
        for (auto it = calls.rbegin(); it != calls.rend() && it->out != frames[1]; ++it) since += it->consumed;
        EXPECT_EQ(r.f(rec::kLossInput), since);
        EXPECT_GT(since, 0u);
        // A marker written into the field by the test. Finding 0 there later proves that the
        // re-sync clears the field, not that it was 0 before.
        bw::put32(r.fw.record(), rec::kLossAux, 0xABCD);
        Words mpeg;
        for (int k = 0; k < 3; ++k) put_burst(mpeg, 16, 5, 576 * 8, mp2()[k], 1152);
        put_terminator(mpeg);
        r.run(mpeg);
        EXPECT_EQ(r.f(rec::kLossState), 0u);
        EXPECT_EQ(r.f(rec::kLossInput), 0u);
        EXPECT_EQ(r.f(rec::kLossAux), 0u);
        EXPECT_EQ(r.f(rec::kFirstPa), 0xF8720000u);
        EXPECT_EQ(r.f(rec::kFirstPa + 4), 0x4E1F0000u);
        EXPECT_EQ(r.f(rec::kFirstPa + 8), 5u << 16);
        EXPECT_EQ(r.f(rec::kFirstPa + 12), 576u * 8 << 16);
    }
}

// The stand-in framework: nothing fed is nothing queued, and a loop whose
// calls are capped below what the plug-in asks for ends.
TEST(Framework, EmptyFeedAndCappedInputEnd) {
    Rig r;
    r.fw.settings.exact_input = true;
    // A period needs 12,288 bytes, three times this cap, so no call can ever be given a whole
    // burst. The run must then end after a few calls without output instead of asking again for
    // ever.
    r.fw.settings.max_input = 4096;  // below an AC-3 period
    ASSERT_EQ(r.fw.start(), 0);
    r.fw.feed_words({});
    EXPECT_EQ(r.fw.pending(), 0u);
    Words w;
    for (int k = 0; k < 3; ++k) put_ac3(w, k);
    auto calls = r.run(w);
    EXPECT_LT(calls.size(), 10u);
    EXPECT_TRUE(outputs(calls).empty());
}

}  // namespace
