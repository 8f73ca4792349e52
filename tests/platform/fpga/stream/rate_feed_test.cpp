#include "platform/fpga/stream/rate_feed.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/fpga/stream/stream_model.h"

namespace {

using namespace r582::plat;

// The count word the rate source holds for a key in a bank, or -1 when it
// has none.
std::int64_t source_word(FpgaModel& m, std::uint32_t table, std::uint32_t key, std::uint32_t bank = 0) {
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    const RateTableState& r = s.rate[table];
    for (std::uint32_t i = 0; i < r.source_count; ++i)
        if (r.sources[i].key == key) return r.sources[i].word[bank];
    return -1;
}

// Routes entry k of a port's input map (4p + k) from a bus PID to a
// chip-side PID, as the input routing does.
void route(FpgaModel& m, int port, int k, std::uint16_t src, std::uint16_t dst, std::uint16_t bypass_port = 0) {
    m.write(0x404, std::uint16_t(4 * port + k));
    m.write(0x406, src);
    m.write(0x408, bypass_port);
    m.write(0x40A, dst);
    m.write(0x402, 1);
    m.write(0x402, 0);
}
void route_video(FpgaModel& m, int port, std::uint16_t dst) { route(m, port, 0, 0x100, dst); }

// Opens a PID in a chip's input filter.
void open_filter(FpgaModel& m, std::uint32_t chip, std::uint16_t pid) {
    m.write(0x462 + 6 * chip, 1);
    m.write(0x460 + 6 * chip, std::uint16_t(pid | 0x8000));
    m.write(0x460 + 6 * chip, pid);
}

// An output map entry: chip-side PID to output PID on a port.
void route_out(FpgaModel& m, std::uint16_t index, std::uint16_t src, std::uint16_t dst, std::uint16_t port) {
    m.write(0x434, index);
    m.write(0x436, src);
    m.write(0x43A, dst);
    m.write(0x43C, port);
    m.write(0x432, 1);
    m.write(0x432, 0);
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
    // Once the backplane feeds the ports, a port cleared of its input
    // carries nothing, though no port was ever fed.
    clear_port_input(*m, 3);
    feed.step();
    EXPECT_EQ(source_word(*m, kToChip, 0x345), -1);
}

// With port inputs on the bus every point follows the stream: from board
// under the entry's key, to chip only through the chip's filter and in the
// bank of the port's chip lane, from chip while the channel runs, to board
// as the output map routes it (a muted entry carries nothing).
TEST(RateFeed, FourPointsFollowThePortInputsAndTheMaps) {
    auto m = FpgaModel::create();
    install_streams(*m);
    const PortInputPid port3[] = {{0x200, 500}, {0x201, 22 | 1u << 17}};
    const PortInputPid port9[] = {{0x202, 300}};
    set_port_input(*m, 3, port3);
    set_port_input(*m, 9, port9);
    route(*m, 3, 0, 0x200, 0x345);
    route(*m, 3, 2, 0x201, 0x346);
    route(*m, 9, 0, 0x202, 0x355, 7);  // a pass-through port's key
    open_filter(*m, 0, 0x345);         // 0x346 stays closed
    open_filter(*m, 1, 0x355);
    route_out(*m, 12, 0x400, 0x1000, 3);  // port 3's video
    route_out(*m, 14, 0x402, 8191, 3);    // its audio, muted
    route_out(*m, 36, 0xA00, 0x1010, 9);  // port 9's video; its channel does not run
    std::atomic<std::uint32_t> port3_out{4000000};
    RateFeed feed(*m, [&](int port) { return port == 3 ? std::uint64_t(port3_out.load()) : 0; });
    feed.step();

    struct Row {
        std::uint32_t table, key, bank;
        std::int64_t word;
    } const rows[] = {
        {kFromBoard, 0x200, 0, 500},
        {kFromBoard, 0x201, 0, 22 | 1 << 17},
        {kFromBoard, 7 * 8192 + 0x202, 0, 300},
        {kFromBoard, 0x202, 0, -1},
        {kToChip, 0x345, 0, 500},
        {kToChip, 0x345, 1, 500},
        {kToChip, 0x345, 2, 0},
        {kToChip, 0x346, 0, -1},
        {kToChip, 0x355, 2, 300},
        {kFromChip, 0x400, 0, 664},
        {kFromChip, 0x400, 1, 664},
        {kFromChip, 0x402, 1, rate_word_of(192000)},
        {kFromChip, 0xA00, 2, 0},
        {kToBoard, 3 * 8192 + 0x1000, 0, 664},
        {kToBoard, 3 * 8192 + 8191, 0, -1},
        {kToBoard, 9 * 8192 + 0x1010, 0, -1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(source_word(*m, r.table, r.key, r.bank), r.word)
            << "table " << r.table << " key 0x" << std::hex << r.key << " bank " << r.bank;

    // The port's input stops: nothing from board or into the chips.
    set_port_input_cut(*m, 3, true);
    feed.step();
    EXPECT_EQ(source_word(*m, kFromBoard, 0x200), 0);
    EXPECT_EQ(source_word(*m, kToChip, 0x345, 1), 0);
    EXPECT_EQ(source_word(*m, kToChip, 0x355, 2), 300) << "the other port's input keeps coming";
    EXPECT_EQ(source_word(*m, kToBoard, 3 * 8192 + 0x1000), 664) << "the encoder goes on";
    // Its output muted by the card: the to-board point follows.
    route_out(*m, 12, 0x400, 8191, 3);
    feed.step();
    EXPECT_EQ(source_word(*m, kToBoard, 3 * 8192 + 0x1000), -1);
}

}  // namespace
