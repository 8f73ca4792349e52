/*
 * Checks the exact register writes behind PID filtering, aspect ratio limits and input PCR
 * adjustment on a model of the device. The fixture registers an "esparse" object in the global
 * link layer, through which the aspect ratio code gets a port's input format word from g_format.
 * Tests set that word, clear the trace, make the call and compare writes() with the expected
 * offset and value pairs in order. One test runs several ports from parallel threads to show that
 * each sequence stays whole.
 */
#include "app_r582/fpga/fpga_port_regs.h"

#include <gtest/gtest.h>

#include <thread>

#include "app_r582/startup/main.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "tests/app_r582/fpga/stream_fixture.h"

namespace {

using namespace r582::plat;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Published input format words of a stand-in "esparse".
std::int32_t g_format[24];
// The id counts up from the first port's id, so the difference is the port index. Other ids leave
// the destination unwritten.
void format_get(void*, int id, void* dst) {
    int p = id - ES_PARSE_VID0_FORMAT_FR;
    if (p >= 0 && p < 24) *static_cast<std::int32_t*>(dst) = g_format[p];
}

struct PortRegs : stream_test::OnStreamModel {
    void SetUp() override {
        OnStreamModel::SetUp();
        // Has to follow the base SetUp; TearDown undoes the steps in reverse and nulls the global
        // so no later test sees a deleted link.
        glb_link_layer = pthread_link_create();
        register_task_obj e{};
        std::snprintf(e.name, sizeof e.name, "esparse");
        static int dummy;
        e.handle = &dummy;
        e.get_params = format_get;
        pthread_link_register(glb_link_layer, &e);
        for (auto& f : g_format) f = 3;
    }
    void TearDown() override {
        pthread_link_delete(glb_link_layer);
        glb_link_layer = nullptr;
        OnStreamModel::TearDown();
    }
};

TEST_F(PortRegs, FilterOpensOnePidOrClosesAll) {
    d7_pid_filt(h, 3, 0x100, 0);
    d7_pid_filt(h, -1, 0x100, 1);
    // Ports 3 and -1 are out of range, and even a reset there must not touch a register.
    EXPECT_EQ(model->trace_total(), 0u);
    d7_pid_filt(h, 2, 0x100, 0);
    // Opening writes 1 to the mode register, then the PID with bit 15 set, then the same PID with
    // it clear. The two registers sit 6 bytes higher for each port: 0x466 and 0x468 for port 1,
    // 0x46C and 0x46E for port 2.
    EXPECT_EQ(writes(), (Writes{{0x46E, 1}, {0x46C, 0x8100}, {0x46C, 0x0100}}));
    d7_pid_filt(h, 1, 0x44, 0);
    d7_pid_filt(h, 1, 0x1FFE, 0);
    EXPECT_EQ(open_pids(*model, 1), (std::vector<std::uint16_t>{0x44, 0x1FFE}));
    EXPECT_EQ(open_pids(*model, 2), (std::vector<std::uint16_t>{0x100}));

    model->clear_trace();
    d7_pid_filt(h, 1, 0x55, 1);  // the PID of a reset is ignored
    auto w = writes();
    // A reset walks all 8192 PIDs with three writes each, the mode now being 0.
    ASSERT_EQ(w.size(), 3u * 8192);
    EXPECT_EQ(w[0], std::make_pair(0x468u, 0u));
    EXPECT_EQ(w[1], std::make_pair(0x466u, 0x8000u));
    EXPECT_EQ(w[2], std::make_pair(0x466u, 0u));
    EXPECT_EQ(w.back(), std::make_pair(0x466u, 0x1FFFu));
    EXPECT_TRUE(open_pids(*model, 1).empty());
    // One commit per PID of the reset, plus the two opens above.
    EXPECT_EQ(stream_counters(*model).filter_commits[1], 8192u + 2);
    EXPECT_EQ(open_pids(*model, 2).size(), 1u);
}

TEST_F(PortRegs, AspectRatioRegistersByEncoderStandardAndRate) {
    const struct {
        int port, aspect, set_fr;
        std::int32_t format;
        int resolution, encoder, result;
        // Expected writes in order. A port's three registers start at 0xA4 + 6 * port, so port 5
        // uses 0xC2 to 0xC6 and port 23 starts at 0x12E.
        Writes w;
    } cases[] = {
        // H.264 at 50 frames counts as 25.
        {5, 1, 0, 0x00010006, 8, 0, 0, {{0xA0, 1}, {0xA2, 0}, {0xC2, 0x104}, {0xC4, 16}, {0xC6, 11}}},
        // Automatic mode, whatever the rest says.
        {5, 3, 0, 0x00010006, 8, 0, -1, {{0xA0, 1}, {0xA2, 0}, {0xC2, 2}, {0xC4, 12}, {0xC6, 11}, {0xA0, 0}}},
        {5, 3, 0, 0x00010006, 8, 1, -1, {{0xA0, 1}, {0xA2, 0}, {0xC2, 2}, {0xC4, 12}, {0xC6, 11}, {0xA0, 0}}},
        // MPEG-2: the mode register only.
        {5, 2, 0, 3, 8, 1, 0, {{0xA0, 1}, {0xC2, 0}}},
        {0, 0, 0, 3, 13, 1, 0, {{0xA0, 1}, {0xA4, 0x102}}},
        {0, 1, 0, 3, 13, 1, 0, {{0xA0, 1}, {0xA4, 0x103}}},
        // No table row for the standard.
        {0, 1, 0, 3, 9, 0, 0, {{0xA0, 1}, {0xA2, 0}, {0xA4, 0}, {0xA6, 0}, {0xA8, 0}}},
        // The set output rate wins over the input's (29.97, not 25).
        {23, 0, 4, 3, 12, 0, 0, {{0xA0, 1}, {0xA2, 0}, {0x12E, 0x10B}, {0x130, 15}, {0x132, 11}}},
        {1, 1, 7, 3, 11, 0, 0, {{0xA0, 1}, {0xA2, 0}, {0xAA, 0x10D}, {0xAC, 160}, {0xAE, 99}}},
        {1, 1, 6, 4, 13, 0, 0, {{0xA0, 1}, {0xA2, 0}, {0xAA, 0x108}, {0xAC, 32}, {0xAE, 11}}},
        // The input rate from the port's own word.
        {2, 0, 0, 0x00000003, 11, 0, 0, {{0xA0, 1}, {0xA2, 0}, {0xB0, 0x104}, {0xB2, 16}, {0xB4, 11}}},
        {2, 0, 0, 0x00010005, 11, 0, 0, {{0xA0, 1}, {0xA2, 0}, {0xB0, 0x105}, {0xB2, 40}, {0xB4, 33}}},
        // A port outside the card: nothing written.
        {24, 1, 0, 3, 8, 0, -1, {}},
    };
    for (const auto& c : cases) {
        // Every other port gets a different word, so a lookup with the wrong index would show up
        // in the values.
        for (auto& f : g_format) f = 0x00000005;
        // Port 24 is one past the array and must not be stored.
        if (c.port < 24) g_format[c.port] = c.format;
        model->clear_trace();
        EXPECT_EQ(r582_fpga_aspect_ratio_limit(c.port, h, c.aspect, c.set_fr, c.resolution, c.encoder), c.result)
            << c.port << " " << c.aspect;
        EXPECT_EQ(writes(), c.w) << "port " << c.port << " aspect " << c.aspect << " res " << c.resolution;
    }
}

TEST_F(PortRegs, AspectRatioSequencesOfSeveralPortsNeverInterleave) {
    std::vector<std::thread> t;
    for (int p = 0; p < 6; ++p)
        t.emplace_back([this, p] {
            for (int i = 0; i < 300; ++i) r582_fpga_aspect_ratio_limit(p, h, 1, 0, 8, 0);
        });
    for (auto& x : t) x.join();
    auto w = writes();
    // Six ports, 300 calls, five writes each. All ports share 0xA0 and 0xA2, so a mixed sequence
    // would break the groups of five.
    ASSERT_EQ(w.size(), 6u * 300 * 5);
    for (std::size_t i = 0; i < w.size(); i += 5) {
        ASSERT_EQ(w[i], std::make_pair(0xA0u, 1u)) << i;
        ASSERT_EQ(w[i + 1], std::make_pair(0xA2u, 0u)) << i;
        std::uint32_t base = w[i + 2].first;
        // Any port may own a group, but its base must be a whole number of 6-byte steps above 0xA4
        // and the next two writes must belong to the same port.
        ASSERT_EQ((base - 0xA4) % 6, 0u) << i;
        ASSERT_EQ(w[i + 3].first, base + 2) << i;
        ASSERT_EQ(w[i + 4].first, base + 4) << i;
    }
}

// The adjustment times 90 gives an 18-bit offset split over two registers: its low 3 bits go above
// the 13-bit PID, the other 15 into the second word. For -10, 900 & 7 = 4 gives 0x8000 | 0x101 =
// 0x8101, and 900 >> 3 = 0x70 gives 0x8070. Bit 15 of the second word is set for negative and zero
// adjustments and clear for positive ones.
TEST_F(PortRegs, InputPcrAdjustmentKeepsEveryOffsetBit) {
    const struct {
        std::int32_t adjust;
        int pid, port;
        std::uint32_t first, second;
    } cases[] = {
        {-10, 0x101, 0, 0x8101, 0x8070},  // offset 900 = 0x384: bit 2 set
        {7, 0x1FFE, 3, 0xDFFE, 0x004E},   // 630 = 0x276, towards later
        {0, 0x20, 23, 0x0020, 0x8000},
        {2911, 0x3FFF, 1, 0xDFFF, 0x7FEC},  // 261990 = 0x3FF66; the PID keeps to 13 bits
    };
    for (const auto& c : cases) {
        r582_vid_param_t v{};
        v.vidInputPcrAdjust = c.adjust;
        model->clear_trace();
        EXPECT_EQ(r582_set_input_pcr_adjust(&v, c.pid, c.port, h), 0);
        std::uint32_t reg = 0x800 + 4 * std::uint32_t(c.port);
        EXPECT_EQ(writes(), (Writes{{reg, c.first}, {reg + 2, c.second}})) << c.adjust;
        // Joins the two parts again without the direction bit, checking the table's own numbers
        // against the input.
        std::uint32_t offset = (c.first >> 13 & 7) | (c.second & 0x7FFF) << 3;
        EXPECT_EQ(offset, std::uint32_t(std::abs(c.adjust) * 90) & 0x3FFFF) << c.adjust;
    }
}

}  // namespace
