/*
 * Drives the FPGA stream model through its registers and compares what comes back, along with its
 * counters and state, with numbers worked out by hand or taken from expectation files. Streams are
 * built packet by packet or read from the test vectors, then turned into rate words, capture RAM
 * and per-port input that the tests fetch by register address. Order matters: fields go in before
 * their strobe, a key before its select, and a mode's off value before its on value. The last test
 * works on the global register backend instead and resets it to null when done.
 */
#include "platform/fpga/stream/stream_model.h"

#include <gtest/gtest.h>

#include "app_r582/fpga/fpga_common.h"
#include "platform/fpga/ext_regs.h"
#include "tests/vectors/vectors.h"

namespace {

using namespace r582::plat;

// Each test gets a new model with the streams installed before its body runs, so exact counter
// values can be expected.
struct StreamModel : ::testing::Test {
    std::unique_ptr<FpgaModel> m = FpgaModel::create();
    void SetUp() override { install_streams(*m); }
};

TEST_F(StreamModel, MapEntriesAreTakenOnTheirStrobe) {
    m->write(0x434, 7);
    m->write(0x436, 0x800);
    m->write(0x43A, 0x123);
    m->write(0x43C, 5);
    EXPECT_EQ(out_pid_entry(*m, 7).dst, 0) << "fields alone take nothing";
    // The pair 1, 0 makes one commit, as out_pid_commits shows below; the write of 0 does not take
    // the fields again.
    m->write(0x432, 1);
    m->write(0x432, 0);
    OutPidEntry e = out_pid_entry(*m, 7);
    EXPECT_EQ(e.src, 0x800);
    EXPECT_EQ(e.dst, 0x123);
    EXPECT_EQ(e.port, 5);
    m->write(0x404, 300);  // beyond the map
    m->write(0x402, 1);
    EXPECT_EQ(stream_counters(*m).map_bad_index, 1u);
    EXPECT_EQ(stream_counters(*m).out_pid_commits, 1u);
    EXPECT_EQ(m->peek(0x43A), 0x123) << "registers keep what was written";
}

TEST_F(StreamModel, RateSelectLatchesTheWordOfTheKeyAtThatEntry) {
    // The key 0x20044 goes in as its low half 0x0044 and high half 0x0002. The write of 0x8005
    // then puts it at entry 5, with bit 15 as the strobe.
    m->write(0x4AA + 2, 0x0044);
    m->write(0x4AA + 4, 0x0002);
    m->write(0x4AA, 0x8005);
    set_rate_word(*m, kFromChip, 2, 0x20044, 0x00AB0123);
    // The select of bank 0 is at offset 0x06 and that of bank 2 at 0x06 + 2 * 6 = 0x12; the low
    // and high halves of the latched word follow it. The word has to be set before the select that
    // latches it.
    m->write(0x4AA + 0x12, 5);  // bank B select
    EXPECT_EQ(m->read(0x4AA + 0x14), 0x0123);
    EXPECT_EQ(m->read(0x4AA + 0x16), 0x00AB);
    m->write(0x4AA + 0x06, 5);  // bank 0 has no word for the key
    EXPECT_EQ(m->read(0x4AA + 0x08), 0);
    // Entry 4 was given no key, so selecting it replaces the latched word with 0.
    m->write(0x4AA + 0x12, 4);
    EXPECT_EQ(m->read(0x4AA + 0x14), 0);
}

// Builds one 188-byte transport packet: sync byte 0x47, the 13-bit PID over two bytes, and the
// continuity counter modulo 16. Without payload the control bits are 0x20 (adaptation field only)
// instead of 0x10.
std::vector<std::uint8_t> packet(std::uint16_t pid, int cc, bool payload = true) {
    std::vector<std::uint8_t> p(188, 0xFF);
    p[0] = 0x47;
    p[1] = std::uint8_t(pid >> 8);
    p[2] = std::uint8_t(pid);
    p[3] = std::uint8_t((payload ? 0x10 : 0x20) | (cc & 15));
    return p;
}

TEST_F(StreamModel, TransportRatesCountPacketsAndContinuityErrors) {
    std::vector<std::uint8_t> ts;
    auto add = [&ts](const std::vector<std::uint8_t>& p) { ts.insert(ts.end(), p.begin(), p.end()); };
    int cc = 0;
    for (int i = 0; i < 400; ++i) {
        // The packet before carried 99 and this one carries 103: modulo 16 that is 3 followed by
        // 7, where 4 was due.
        if (i == 100) cc += 3;    // a jump: one error
        add(packet(0x100, cc));
        if (i == 200) add(packet(0x100, cc));  // one repeat is allowed
        if (i == 300) add(packet(0x100, cc, false));  // no payload: the counter stays
        ++cc;
        add(packet(0x1FFF, 0));
    }
    // The low 17 bits count units of four packets per second and the errors start at bit 17. PID
    // 0x100 has 400 + 2 packets in 1 s, giving 402 / 4 = 100; the null PID has 400 in 2 s, giving
    // 50, and its constant counter is no error.
    EXPECT_EQ(ts_rate_word(ts, 0x100, 1.0), (402u / 4) | 1u << 17);
    EXPECT_EQ(ts_rate_word(ts, 0x1FFF, 2.0), 400u / 8);
    EXPECT_EQ(ts_rate_word(ts, 0x200, 1.0), 0u);
    set_rates_from_ts(*m, kFromBoard, 0, 16 * 8192, ts, 1.0);
    m->write(0x482, 0x0100);
    m->write(0x484, 0x0002);  // key 16 * 8192 + 0x100
    m->write(0x480, 0x8000);
    m->write(0x486, 0);
    EXPECT_EQ(m->read(0x488), 100);
    EXPECT_EQ(m->read(0x48A), 2) << "one continuity error, in bit 17";
}

TEST_F(StreamModel, CaptureNeedsAnArmOnTheSourcePidAndKeepsOldBytesBehindItsLength) {
    auto es = r582::vectors::read_file("h264/main.264");
    auto heads = capture_headers(CaptureCodec::h264, es, 40);
    ASSERT_FALSE(heads.empty());
    EXPECT_EQ(heads[0][0] & 0x1F, 7) << "the capture starts at the NAL header";
    EXPECT_EQ(heads[0].size(), 40u);
    ASSERT_GT(set_capture_source(*m, 3, CaptureCodec::h264, 0x55, es, 40), 0);
    // The delay is counted in status reads: after the arm two reads give 0 and the third gives the
    // result, so an extra read here would shift the expectations.
    set_capture_delay(*m, 3, 2);
    m->write(0x200 + 6, 0x55);
    m->write(0x230 + 6, 3);  // 3 without 1 before it is no arm
    EXPECT_EQ(m->read(0x290 + 6), 0);
    EXPECT_EQ(capture_port(*m, 3).arms, 0u);
    m->write(0x230 + 6, 1);
    m->write(0x230 + 6, 3);
    EXPECT_EQ(m->read(0x290 + 6), 0);
    EXPECT_EQ(m->read(0x290 + 6), 0);
    // Bit 0 says that a header was found and the bits above hold its length: 40 << 1 | 1 = 81.
    EXPECT_EQ(m->read(0x290 + 6), 40 << 1 | 1);
    m->write(0x260 + 6, 0);
    EXPECT_EQ(m->read(0x2C0 + 6), heads[0][0]);

    // A shorter capture overwrites only its own length of the RAM.
    std::vector<std::uint8_t> small = {0, 0, 1, 0x67, 0x11, 0x22};
    // Behind the start code 0, 0, 1 three bytes remain, so the status becomes 3 << 1 | 1 = 7. RAM
    // address 3 still holds the byte of the 40-byte capture.
    set_capture_source(*m, 3, CaptureCodec::h264, 0x55, small);
    set_capture_delay(*m, 3, 0);
    m->write(0x230 + 6, 1);
    m->write(0x230 + 6, 3);
    EXPECT_EQ(m->read(0x290 + 6), 3 << 1 | 1);
    m->write(0x260 + 6, 2);
    EXPECT_EQ(m->read(0x2C0 + 6), 0x22);
    m->write(0x260 + 6, 3);
    EXPECT_EQ(m->read(0x2C0 + 6), heads[0][3]);

    // The MPEG-2 mode finds no H.264 header; another PID finds nothing.
    m->write(0x230 + 6, 0);
    m->write(0x230 + 6, 2);
    EXPECT_EQ(m->read(0x290 + 6), 0);
    m->write(0x200 + 6, 0x56);
    m->write(0x230 + 6, 1);
    m->write(0x230 + 6, 3);
    EXPECT_EQ(m->read(0x290 + 6), 0);
}

// The run's input as the backplane brings it to a port: a pass lasts as long
// as ffprobe's video, each video's count word carries ffprobe's rate of its
// packets plus the transport's own bytes (under 5 %), and the capture finds
// the programme's sequence header on the video PID.
TEST_F(StreamModel, PortInputOfABroadcastStreamCarriesItsRatesAndHeaders) {
    const auto ts = r582::vectors::read_file("ts/broadcast.ts");
    auto want = r582::vectors::read_flat("ts/broadcast.ts.expect");
    ASSERT_FALSE(ts.empty());
    const double seconds = std::stod(want["programs.program.0.streams.stream.0.duration"]);
    EXPECT_NEAR(ts_loop_seconds(ts), seconds, seconds * 0.03) << "the PCRs of a muxer without a set rate";
    struct Case {
        int port, programme;
        CaptureCodec codec;
        std::uint16_t mode_off, mode_on;
    } const cases[] = {{4, 0, CaptureCodec::h264, 1, 3}, {9, 1, CaptureCodec::mpeg2, 0, 2}};
    for (const Case& c : cases) {
        const std::string prog = "programs.program." + std::to_string(c.programme) + ".streams.stream.";
        const auto video = std::uint16_t(std::stoul(want[prog + "0.id"], nullptr, 16));
        const auto audio = std::uint16_t(std::stoul(want[prog + "1.id"], nullptr, 16));
        // On the bus as the backplane map tags them; the last PID the stream does not carry.
        const auto bus = std::uint16_t(0x81 + 0x80 * c.port);
        const InputPid pids[] = {{video, bus}, {audio, std::uint16_t(bus + 1)}, {0x1234, std::uint16_t(bus + 2)}};
        ASSERT_TRUE(load_port_input(*m, c.port, ts, pids, video, c.codec));
        PortInput in = port_input(*m, c.port);
        // The third PID is not in the stream, so two of the three requested entries are kept.
        ASSERT_EQ(in.count, 2) << c.port;
        EXPECT_EQ(in.pids[0].pid, bus);
        // The mask drops the error bits from 17 up. One unit is 4 packets of 188 bytes, and 4 *
        // 188 * 8 = 6016 bits.
        const double bps = double(in.pids[0].word & 0x1FFFF) * 6016;
        const double probe = std::stod(want["rate." + want[prog + "0.id"]]);
        EXPECT_GE(bps, probe) << c.port;
        EXPECT_LE(bps, probe * 1.05) << c.port;
        EXPECT_GT(in.pids[1].word & 0x1FFFF, 0u);

        const std::uint32_t q = 2 * std::uint32_t(c.port);
        m->write(0x200 + q, video);
        m->write(0x230 + q, c.mode_off);
        m->write(0x230 + q, c.mode_on);
        EXPECT_EQ(m->read(0x290 + q), 0) << "the stream's PID is not the bus PID the card receives";
        m->write(0x200 + q, bus);
        m->write(0x230 + q, c.mode_off);
        m->write(0x230 + q, c.mode_on);
        const std::uint16_t status = m->read(0x290 + q);
        ASSERT_EQ(status & 1, 1) << c.port;
        EXPECT_EQ(status >> 1, 256);
        m->write(0x260 + q, 0);
        const std::uint16_t first = m->read(0x2C0 + q);
        // The first captured byte follows the start code: NAL type 7 is the H.264 sequence
        // parameter set, 0xB3 the MPEG-2 sequence header.
        if (c.codec == CaptureCodec::h264) EXPECT_EQ(first & 0x1F, 7);
        else EXPECT_EQ(first, 0xB3);

        // A cut stream leaves the capture searching until it comes back.
        set_port_input_cut(*m, c.port, true);
        m->write(0x230 + q, c.mode_off);
        m->write(0x230 + q, c.mode_on);
        EXPECT_EQ(m->read(0x290 + q), 0);
        set_port_input_cut(*m, c.port, false);
        // No new off and on step is written here; the arm made during the cut is still pending and
        // now finds its header.
        EXPECT_EQ(m->read(0x290 + q) & 1, 1);
    }
    // The bus carries both programmes' PIDs once each.
    BusWords bus = bus_words(*m);
    EXPECT_TRUE(bus.loaded);
    EXPECT_EQ(bus.words.size(), 4u);

    // No transport stream, or none of its PIDs: nothing is loaded.
    const std::vector<std::uint8_t> text(188 * 50, 'x');
    const InputPid pids[] = {{0x200, 0x281}};
    EXPECT_FALSE(load_port_input(*m, 5, text, pids, 0x200, CaptureCodec::h264));
    const InputPid absent[] = {{0x777, 0x281}};
    EXPECT_FALSE(load_port_input(*m, 5, ts, absent, 0x777, CaptureCodec::h264));
    EXPECT_EQ(port_input(*m, 5).fed, 0);
}

TEST(ExtRegWindow, ExtendedAccessesThroughTheRegisterLayer) {
    auto m = FpgaModel::create();
    set_fpga_backend(&m->backend());
    fpga_handle h = fpga_open_new("/dev/fpga", 4096);
    ASSERT_NE(h, nullptr);
    {
        // The register layer must be configured with the same address pair as the window. The
        // inner scope ends the window's life before the plain access to 0x7F2 below.
        ExtRegWindow w(*m, 0x7F0, 0x7F2);
        fpga_extend_reg_reconfig(h, 0x7F0, 0x7F2);
        fpga_extend_reg_set_val(h, 5, 0x1234);
        EXPECT_EQ(w.peek(5), 0x1234);
        EXPECT_EQ(fpga_extend_reg_get_val(h, 5), 0x1234);
        w.set_read_hook(9, [](ExtRegWindow& x, std::uint32_t) { return std::uint16_t(x.peek(5) + 1); });
        EXPECT_EQ(fpga_extend_reg_get_val(h, 9), 0x1235);
        std::uint32_t seen = 0;
        w.set_write_hook(10, [&seen](ExtRegWindow&, std::uint32_t r, std::uint16_t v) { seen = r << 16 | v; });
        fpga_extend_reg_set_val(h, 10, 0x77);
        EXPECT_EQ(seen, 10u << 16 | 0x77);
        EXPECT_EQ(w.peek(10), 0) << "a hooked register stores nothing by itself";
        // kExtRegCount is the first index past the end; the write and the read each count once,
        // which makes 2.
        fpga_extend_reg_set_val(h, int(kExtRegCount), 1);
        EXPECT_EQ(fpga_extend_reg_get_val(h, int(kExtRegCount)), 0);
        EXPECT_EQ(w.counters().out_of_range, 2u);
    }
    fpga_set_val(h, 0x7F2, 0x42);  // the window is gone: a plain register again
    EXPECT_EQ(fpga_get_val(h, 0x7F2), 0x42);
    // The handle is closed while the backend is still set, and the backend is cleared before the
    // model it belongs to is destroyed.
    fpga_close(h);
    set_fpga_backend(nullptr);
}

}  // namespace
