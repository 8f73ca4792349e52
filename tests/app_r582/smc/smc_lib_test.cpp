/*
 * Checks the statistical multiplex library on its own: how picture costs turn into bit rates, when
 * channels join or leave a group, and how its thread starts and ends. Tests feed tiny synthetic
 * MPEG-2 captures through put_frame, and the group's allocation thread works out the rates, so
 * results are polled instead of read at once. A group has no thread until a channel registers;
 * some tests use that to fill the structure by hand and call the inner functions directly. Log
 * lines are part of the checked behaviour and are collected through a process-wide sink.
 */
#include "app_r582/smc/lib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/log.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects log lines from every thread.
struct LogCapture {
    // Guards lines, since allocation threads log while the test counts.
    std::mutex m;
    std::vector<std::string> lines;
    // The sink keeps a pointer to this object, so the destructor takes it out again. Declare the
    // capture before any group, so that the group is closed first and its last lines still find a
    // valid target.
    LogCapture() {
        r582::plat::set_log_sink([this](const std::string& l) {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(l);
        });
    }
    ~LogCapture() { r582::plat::set_log_sink({}); }
    // Counts lines that contain the text; a line with two occurrences counts once.
    int count(const std::string& text) {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
};

// Polls every millisecond for up to 20 seconds. The call after the deadline gives the condition a
// last chance when the machine was too slow to poll in time.
template <class F>
bool eventually(F f) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

// An MPEG-2 capture of one picture: type and quantiser_scale_code (non-linear scale).
int put(sm_struct* sm, int channel, int type, int qcode, int packets) {
    // A picture header followed directly by a slice, with no coding extension. Type and code sit
    // in the upper five bits of their bytes, so code 8 becomes 0x40. The buffer is gone when this
    // returns, so the group must not use the stored bitstream pointer later.
    Bytes cap = {0, 0, 1, 0, 0, std::uint8_t(type << 3), 0xFF, 0xF8, 0, 0, 1, 1, std::uint8_t(qcode << 3), 0};
    picture_t pic{};
    pic.p_bitstream = cap.data();
    pic.i_byte = int(cap.size());
    pic.i_packet_count = packets;
    return put_frame(sm, &pic, channel);
}

// Fields not named here stay zero.
sm_param settings(int total, int min, int max, int window) {
    sm_param p{};
    p.i_bitrate_total = total;
    p.i_bitrate_min = min;
    p.i_bitrate_max = max;
    p.i_used_frame_count = window;
    return p;
}

// Closes the group at the end of the scope, also when an ASSERT leaves the test early.
struct Group {
    sm_struct* sm;
    explicit Group(const sm_param& p) : sm(sm_open(&p)) {}
    ~Group() { sm_close(sm); }
};

// With a window of one picture, a single put per channel is enough to join. Costs of 1:1:8 would
// give 1000000, 1000000 and 8000000; the last is cut to 5000000 and the excess goes to the others
// in steps, which ends at 2499771 instead of 2500000. The exact figures pin that stepping down.
TEST(StatMux, WorkedExamplesBitForBit) {
    struct Case {
        std::vector<int> packets;  // cost ratio of the channels
        std::vector<int> want;
    } cases[] = {
        {{1, 1, 2}, {2500000, 2500000, 5000000}},
        {{1, 1, 8}, {2499771, 2499771, 5000000}},
        {{1, 3}, {4999389, 5000000}},
    };
    for (auto& c : cases) {
        Group g(settings(10000000, 1000000, 5000000, 1));
        std::vector<int> ids;
        for (std::size_t i = 0; i < c.packets.size(); i++) ids.push_back(register_channel(g.sm, 10));
        sm_param p = settings(10000000, 1000000, 5000000, 1);
        sm_set_param(g.sm, &p);
        for (std::size_t i = 0; i < ids.size(); i++) ASSERT_EQ(put(g.sm, ids[i], 1, 8, c.packets[i]), 0);
        // The rates come from the allocation thread, which may still be working on an earlier
        // picture.
        bool done = eventually([&] {
            for (std::size_t i = 0; i < ids.size(); i++)
                if (get_channel_bitrate(g.sm, ids[i]) != c.want[i]) return false;
            return true;
        });
        // The bulk query has to agree with the single one for every channel.
        int rates[SM_MAX_CHANNEL] = {};
        get_channel_bitrate_total(g.sm, rates);
        for (std::size_t i = 0; i < ids.size(); i++) EXPECT_EQ(rates[ids[i]], c.want[i]) << c.packets[2 % c.packets.size()];
        EXPECT_TRUE(done);
    }
}

// A group without registrations has no thread: the range check can be run directly.
TEST(StatMux, RangeCheck) {
    // The third row has minimums that exceed the total, so each channel is raised to 1000000
    // although 2000000 was the budget. In the last row the sum of three maximal rates does not fit
    // in 32 bits, and the rates must still come out unchanged.
    struct Case {
        int total, min, max;
        std::vector<int> in, want;
    } cases[] = {
        {10000000, 1000000, 5000000, {1000000, 1000000, 8000000}, {2499771, 2499771, 5000000}},
        {10000000, 1000000, 5000000, {2500000, 2500000, 5000000}, {2500000, 2500000, 5000000}},
        {2000000, 1000000, 5000000, {600000, 600000, 800000}, {1000000, 1000000, 1000000}},
        {0x7FFFFFFF, 0, 0x7FFFFFFF, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}},
    };
    for (auto& c : cases) {
        sm_param p = settings(c.total, c.min, c.max, 1);
        sm_struct* sm = sm_open(&p);
        for (std::size_t i = 0; i < c.in.size(); i++) {
            // Stands in for what joining does: a flag and a rate per channel, then the count of
            // used channels below.
            sm->channel_used_flag[i] = 1;
            sm->channel_bit_rate[i] = c.in[i];
        }
        sm->channel_num_used = int(c.in.size());
        check_bitrate_range(sm);
        for (std::size_t i = 0; i < c.in.size(); i++) EXPECT_EQ(sm->channel_bit_rate[i], c.want[i]) << i;
        sm_close(sm);
    }
}

TEST(StatMux, CostWeighsTypesAndFields) {
    sm_param p = settings(1, 0, 0, 1);
    sm_struct* sm = sm_open(&p);
    sm->channel[0].weight = 10;
    auto cost = [&](int type, int field) {
        // The window of one picture limits the cost to this slot. Its size, 368, is two packets of
        // 184 bytes.
        sm->channel[0].pic_list[0] = picture_t{nullptr, 368, type, 2, 1.7f, field};
        return get_total_cost(sm, 0);
    };
    // The type factor divides: an I picture counts a quarter of a B picture of
    // the same size and scale, a P picture half; a field counts double.
    double b = cost(3, 0);
    EXPECT_EQ(cost(1, 0), b / 4);
    EXPECT_EQ(cost(2, 0), b / 2);
    EXPECT_EQ(cost(4, 0), b);
    EXPECT_NEAR(cost(0, 0), b / 10, b * 1e-6);  // rounded in single precision
    EXPECT_EQ(cost(3, 1), 2 * b);
    // About 62560. The expected value is worked out in single precision in this very order, as the
    // comparison is exact.
    EXPECT_EQ(b, double(1.7f * 368.0f * 10.0f / 1.0f * 10.0f));
    sm_close(sm);
}

TEST(StatMux, ChannelsJoinWhenTheirWindowIsFull) {
    LogCapture log;
    Group g(settings(9999999, 0, 0x7FFFFFFF, 3));
    int a = register_channel(g.sm, 12), b = register_channel(g.sm, 12);
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    int rates[SM_MAX_CHANNEL];
    // A marker value that shows which entries the bulk query leaves untouched.
    for (int& r : rates) r = -77;
    for (int k = 0; k < 2; k++) {
        ASSERT_EQ(put(g.sm, a, 2, 5, 4), 0);
        ASSERT_EQ(put(g.sm, b, 2, 5, 4), 0);
    }
    // Two pictures of a window of three: the channel has no rate yet, and the bulk query skips it.
    EXPECT_EQ(get_channel_bitrate(g.sm, a), -1);
    get_channel_bitrate_total(g.sm, rates);
    EXPECT_EQ(rates[a], -77);
    ASSERT_EQ(put(g.sm, a, 2, 5, 4), 0);
    ASSERT_EQ(put(g.sm, b, 2, 5, 4), 0);
    EXPECT_EQ(log.count("channel 1 start, total_bit_width 9999999, channel_num_used 2"), 1);
    // Equal weights and pictures: half each, truncated.
    EXPECT_TRUE(eventually([&] { return get_channel_bitrate(g.sm, a) == 4999999 && get_channel_bitrate(g.sm, b) == 4999999; }));

    // Pictures of a channel id never registered, or of -1, are refused.
    EXPECT_NE(put(g.sm, -1, 1, 5, 1), 0);
    EXPECT_NE(put(g.sm, 5, 1, 5, 1), 0);
    EXPECT_NE(put(g.sm, 24, 1, 5, 1), 0);
    // A refused picture must not move the ring of the channel it names.
    EXPECT_EQ(g.sm->channel[5].writer, 0);
    EXPECT_EQ(g.sm->channel[5].window_filled, 0);
    // A capture without a slice is dropped.
    Bytes noslice = {0, 0, 1, 0, 0, 8, 0xFF, 0xF8};
    picture_t pic{noslice.data(), int(noslice.size()), 0, 1, 0, 0};
    // A capture that fails to parse uses up no slot, so the window holds only valid pictures.
    int slot = g.sm->channel[a].writer;
    EXPECT_EQ(put_frame(g.sm, &pic, a), -1);
    EXPECT_EQ(g.sm->channel[a].writer, slot);
}

// A channel that has stored 2^31 - 2 pictures (414 days at 60 a second)
// goes on filling its own ring slot by slot and is not counted again.
TEST(StatMux, LongRunningChannelKeepsToItsRing) {
    sm_param p = settings(10000000, 0, 0x7FFFFFFF, 50);
    sm_struct* sm = sm_open(&p);
    // Driven by hand, without the allocation thread.
    sm->channel_register_flag[0] = sm->channel_register_flag[1] = 1;
    sm->channel_used_flag[1] = 1;
    sm->channel_num_used = 1;
    // Two stores bring the plain count to 2^31, beyond a signed 32-bit integer.
    sm->channel[1].writer = 2147483646;
    // Channel 0 lies just before channel 1 in the array, so a negative ring index could write into
    // it. Comparing its bytes reveals that.
    std::vector<unsigned char> before(sizeof sm->channel[0]);
    std::memcpy(before.data(), &sm->channel[0], before.size());
    for (int k = 0; k < 5; k++) ASSERT_EQ(put(sm, 1, 1, 8, 100 + k), 0);
    const int slots[] = {46, 47, 48, 49, 0};  // 2147483646 mod 50 on, round the ring
    for (int k = 0; k < 5; k++) EXPECT_EQ(sm->channel[1].pic_list[slots[k]].i_packet_count, 100 + k) << k;
    EXPECT_EQ(std::memcmp(before.data(), &sm->channel[0], before.size()), 0);
    EXPECT_EQ(sm->channel_num_used, 1);
    sm_close(sm);
}

TEST(StatMux, RegistrationLimitsAndSettings) {
    LogCapture log;
    Group g(settings(24000000, 0, 0x7FFFFFFF, 250));
    // A window of 250 is cut to the limit of 200.
    EXPECT_EQ(g.sm->param.i_used_frame_count, 200);
    // Zero for the window and the maximum means keep the present value, so 200 has to survive this
    // call.
    sm_param keep = settings(24000000, 0, 0, 0);
    sm_set_param(g.sm, &keep);
    EXPECT_EQ(g.sm->param.i_used_frame_count, 200);
    // A minimum above the maximum is refused as a pair: both fall back to 0 and 0x7FFFFFFF.
    sm_param bad = settings(24000000, 5000000, 4000000, 1);
    sm_set_param(g.sm, &bad);
    EXPECT_EQ(g.sm->param.i_bitrate_min, 0);
    EXPECT_EQ(g.sm->param.i_bitrate_max, 0x7FFFFFFF);
    EXPECT_EQ(log.count("bitrate set error, use the default value!"), 1);

    for (int i = 0; i < SM_MAX_CHANNEL; i++) EXPECT_EQ(register_channel(g.sm, 100), i);
    // The weight of 100 was reduced to 30 on registration.
    EXPECT_EQ(g.sm->channel[3].weight, 30);
    EXPECT_EQ(register_channel(g.sm, 10), -1);
    EXPECT_EQ(log.count("ERROR: register failed"), 1);
    // With the window down to one, the next picture lets channel 23 join; as the only used channel
    // it gets the whole total.
    sm_param one = settings(24000000, 0, 0x7FFFFFFF, 1);
    sm_set_param(g.sm, &one);
    ASSERT_EQ(put(g.sm, 23, 1, 4, 1), 0);
    EXPECT_TRUE(eventually([&] { return get_channel_bitrate(g.sm, 23) == 24000000; }));

    // Leaving: the last used channel takes the total with it.
    for (int i = 0; i < SM_MAX_CHANNEL; i++) EXPECT_EQ(unregister_channel(g.sm, i), 0);
    // Leaving a second time, or with an invalid id, returns 1 and changes nothing.
    EXPECT_EQ(unregister_channel(g.sm, 7), 1);
    EXPECT_EQ(unregister_channel(g.sm, -1), 1);
    EXPECT_EQ(log.count("ERROR: unregister fail, channel 7 has been unregistered!"), 1);
    EXPECT_EQ(g.sm->bit_width, 0);
    // Through the lock: the allocation thread may still be finishing a pass.
    sm_param floor = settings(0, 1000, 0, 0);
    sm_set_param(g.sm, &floor);
    EXPECT_EQ(g.sm->param.i_bitrate_min, 1000);
    // The freed ids are handed out again from 0. A minimum of 1000 cannot be met from a total of
    // 0, so registering sets it back to 0.
    EXPECT_EQ(register_channel(g.sm, 10), 0);
    EXPECT_EQ(g.sm->param.i_bitrate_min, 0);
    EXPECT_EQ(log.count("min_bitrate 1000 is too small, now changed to 0"), 1);
}

TEST(StatMux, PauseResumeTotalAndWeight) {
    Group g(settings(6000000, 1000000, 4000000, 1));
    int a = register_channel(g.sm, 10);
    EXPECT_EQ(pause_channel(g.sm, a), -1);  // not used yet
    ASSERT_EQ(put(g.sm, a, 1, 4, 1), 0);
    // A channel already in use cannot be resumed.
    EXPECT_EQ(resume_channel(g.sm, a), -1);
    EXPECT_EQ(resume_channel(g.sm, 9), -1);  // never registered
    EXPECT_EQ(pause_channel(g.sm, a), 0);
    EXPECT_EQ(g.sm->channel_num_used, 0);
    EXPECT_EQ(resume_channel(g.sm, a), 0);
    EXPECT_EQ(g.sm->channel_num_used, 1);
    // With one used channel and limits of 1000000 and 4000000, a total of 999999 is too little,
    // and 4000000 is refused while 3999999 is accepted.
    struct {
        int total, rc;
    } totals[] = {{999999, 1}, {0, 1}, {-5, 1}, {4000000, 1}, {3999999, 0}};
    for (auto& t : totals) EXPECT_EQ(change_sm_bitrate(g.sm, t.total), t.rc) << t.total;
    EXPECT_EQ(g.sm->bit_width, 3999999);
    // Weights from 5 to 30 are accepted. Channel 3 is not registered, so a valid weight does not
    // help it.
    struct {
        int channel, weight, rc;
    } weights[] = {{a, 4, 1}, {a, 31, 1}, {a, 5, 0}, {a, 30, 0}, {3, 10, 1}, {-1, 10, 1}};
    for (auto& w : weights) EXPECT_EQ(change_channel_weight(g.sm, w.channel, w.weight), w.rc);
    EXPECT_EQ(g.sm->channel[a].weight, 30);

    // Resumed before its window filled: filling it later does not count it twice.
    Group h(settings(6000000, 0, 0x7FFFFFFF, 3));
    int c = register_channel(h.sm, 10);
    ASSERT_EQ(put(h.sm, c, 1, 4, 1), 0);
    // Resuming lets a registered channel join after one picture of three; the window filling up
    // later must find it already counted.
    EXPECT_EQ(resume_channel(h.sm, c), 0);
    for (int k = 0; k < 2; k++) ASSERT_EQ(put(h.sm, c, 1, 4, 1), 0);
    EXPECT_EQ(h.sm->channel_num_used, 1);
    EXPECT_EQ(unregister_channel(h.sm, c), 0);
    EXPECT_EQ(h.sm->channel_num_used, 0);
    // When the last used channel leaves, the group's total goes back to zero.
    EXPECT_EQ(h.sm->bit_width, 0);
}

TEST(StatMux, CloseEndsTheThreadEvenRightAfterPictures) {
    LogCapture log;
    constexpr int kGroups = 40;
    for (int k = 0; k < kGroups; k++) {
        sm_param p = settings(1000000, 0, 0x7FFFFFFF, 1);
        sm_struct* sm = sm_open(&p);
        int id = register_channel(sm, 10);
        // Wake-ups land while the thread computes or sleeps.
        for (int i = 0; i < k % 4; i++) put(sm, id, 1, 4, 1);
        sm_close(sm);
    }
    // This group logs its end but no start, which is why the end is expected once more than the
    // start below.
    sm_struct* idle = sm_open(nullptr);  // never started: closed at once
    sm_close(idle);
    // Groups of earlier tests may still be finishing, hence at least.
    EXPECT_TRUE(eventually([&] { return log.count("SM finished") >= kGroups + 1; })) << log.count("SM finished");
    EXPECT_EQ(log.count("SM start"), kGroups);
}

}  // namespace
