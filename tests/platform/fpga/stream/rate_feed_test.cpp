#include "platform/fpga/stream/rate_feed.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/fpga/stream/stream_model.h"

namespace {

using namespace r582::plat;

// The count word the rate source holds for a key, or -1 when it has none.
std::int64_t source_word(FpgaModel& m, std::uint32_t table, std::uint32_t key) {
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    const RateTableState& r = s.rate[table];
    for (std::uint32_t i = 0; i < r.source_count; ++i)
        if (r.sources[i].key == key) return r.sources[i].word[0];
    return -1;
}

// Routes a port's input video (map entry 4p) to a chip-side PID, as the
// input routing does.
void route_video(FpgaModel& m, int port, std::uint16_t dst) {
    m.write(0x404, std::uint16_t(4 * port));
    m.write(0x406, 0x100);
    m.write(0x40A, dst);
    m.write(0x402, 1);
    m.write(0x402, 0);
}

TEST(RateFeed, InputVideoOfRoutedPortsAndOutputsOnlyWhileTheirChannelRuns) {
    auto m = FpgaModel::create();
    install_streams(*m);
    route_video(*m, 3, 0x345);
    route_video(*m, 5, 8190);  // the channel modules' "no PID"
    std::atomic<std::uint32_t> port3{4000000};  // 32 bits: no 64-bit atomics on the card
    RateFeed feed(*m, [&](int port) { return port == 3 ? std::uint64_t(port3.load()) : 0; });
    EXPECT_EQ(feed.input_video_pid(3), 0x345);
    EXPECT_EQ(feed.input_video_pid(5), 0);
    feed.step();
    EXPECT_EQ(source_word(*m, kToChip, 0x345), rate_word_of(8000000));
    EXPECT_EQ(source_word(*m, kToChip, 8190), -1);
    EXPECT_EQ(source_word(*m, kFromChip, 0x400), 664);  // 4 Mbit/s of port 3's video
    EXPECT_EQ(source_word(*m, kFromChip, 0x402), rate_word_of(192000));
    EXPECT_EQ(source_word(*m, kFromChip, 0x403), rate_word_of(192000));
    EXPECT_EQ(source_word(*m, kFromChip, 0x500), 0);  // port 4 does not run
    port3 = 0;
    feed.step();
    EXPECT_EQ(source_word(*m, kFromChip, 0x400), 0);
    EXPECT_EQ(source_word(*m, kFromChip, 0x402), 0);
    EXPECT_EQ(source_word(*m, kToChip, 0x345), rate_word_of(8000000)) << "the input keeps coming";
}

}  // namespace
