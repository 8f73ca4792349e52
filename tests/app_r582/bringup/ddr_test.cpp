// DDR3 controller bring-up and check on the model.
#include "app_r582/bringup/mcl_fields.h"
#include "model_fixture.h"

namespace r582::mcl::test {
namespace {

constexpr std::uint32_t MC = 0xBE400000;

// Supplies a complete, valid DDR3 record that brings the controller up, so a test needs to change
// only the field it's about.
struct DdrTest : ModelTest {
    std::uint32_t rec[MCL_MEMCTRL_FIELDS] = {};
    void SetUp() override {
        ModelTest::SetUp();
        const std::pair<const char*, std::uint32_t> v[] = {
            {"ddr_type", 3}, {"ddr_freq", 256}, {"channel_mode", 0}, {"chanel_size", 2}, {"pwrdn_idle_time", 0x20},
            {"pwrdn_idle_en", 1}, {"tXP", 3}, {"tCKE", 3}, {"tRP", 9}, {"tRCD", 9}, {"tRCL", 9}, {"tWCL", 7},
            {"tRFC", 0x6E}, {"tWTR", 5}, {"tRAS", 24}, {"tRRD", 5}, {"tRTP", 5}, {"tWR", 10}, {"tFAW", 30},
            {"refresh_hwm", 6}, {"refresh_period", 0xC30}, {"write_levelization_steps", 8},
            {"slew_rate01", 7}, {"drive_comp01", 0x0A0A0A0A}, {"max_read_bursts", 8}, {"max_credits_agent3", 9},
        };
        for (auto [n, x] : v)
            for (int i = 0; i < MCL_MEMCTRL_FIELDS; ++i)
                if (mem_cfg_field_str[i] == n) rec[i] = x;
    }
    // The name must match an entry of the field table exactly; one that isn't there leaves the
    // record as it was.
    void set(const char* n, std::uint32_t x) {
        for (int i = 0; i < MCL_MEMCTRL_FIELDS; ++i)
            if (mem_cfg_field_str[i] == n) rec[i] = x;
    }
    // The delays lane `lane` was tried with, from the first of each triple of
    // pair-register writes while that lane was levelled.
    std::vector<std::uint32_t> lane_delays(int lane) {
        std::vector<std::uint32_t> d;
        // Two lanes share a register: lanes 0 and 1 use 0x0B0, lanes 2 and 3 use 0x0B4. The even
        // lane has the low half and the odd lane the high half, each with a 14-bit delay below two
        // strobe bits.
        auto w = writes_to(MC + 0x0B0 + 4 * (lane >> 1));
        const std::uint32_t strobe = (lane & 1) ? 3u << 30 : 3u << 14;
        // Writes come in threes, and the second one carries the strobe. A triple that strobes the
        // other half belongs to the neighbouring lane and is skipped.
        for (std::size_t i = 0; i + 2 < w.size(); i += 3) {
            if (!(w[i + 1] & strobe)) continue;
            d.push_back(((lane & 1) ? w[i] >> 16 : w[i]) & 0x3FFF);
        }
        return d;
    }
};

TEST_F(DdrTest, MemoryClockSequences) {
    // Index 256 is accepted without a write. Index 1 stops after the seven set-up writes and
    // leaves the PLL word with 0x11 set, while index 2 goes on to a second PLL word. Both 0 and
    // 29, just outside the range, are refused before anything is written.
    struct Case {
        std::uint32_t index;
        int result;
        std::vector<RegWrite> w;
    } cases[] = {
        {256, 0, {}},
        {2, 0, {{0xBE710000, 0x20000011}, {0xBE710004, 0}, {0xBE710008, 0}, {0xBE710010, 0}, {0xBE710014, 0x40000000},
                {0xBE710030, 0}, {0xBE710034, 0}, {0xBE710000, 0x22350000}, {0xBE710008, 2}}},
        {1, 0, {{0xBE710000, 0x20000011}, {0xBE710004, 0}, {0xBE710008, 0}, {0xBE710010, 0x80000000},
                {0xBE710014, 0xC0000000}, {0xBE710030, 0}, {0xBE710034, 0}}},
        {0, -253, {}},
        {29, -253, {}},
    };
    for (const Case& c : cases) {
        model.clear_trace();
        EXPECT_EQ(memcgu_set_freq(c.index), c.result) << c.index;
        EXPECT_EQ(writes(), c.w) << c.index;
    }
    // First and second PLL word for each index. Most start from the common 0x20000011, but index
    // 23 starts from its own word with the 0x11 bits added.
    struct B {
        std::uint32_t index, a0, b;
    } bs[] = {{3, 0x20000011, 0x22550000}, {4, 0x20000011, 0x214A0000}, {9, 0x20000011, 0x20560000},
              {23, 0x108C0111, 0x108C0100}, {28, 0x20000011, 0x20490000}};
    for (const B& b : bs) {
        model.clear_trace();
        ASSERT_EQ(memcgu_set_freq(b.index), 0);
        auto w = writes_to(0xBE710000);
        EXPECT_EQ(w, (std::vector<std::uint32_t>{b.a0, b.b})) << b.index;
    }
    EXPECT_TRUE(delays().empty());
}

TEST_F(DdrTest, BringUpProgramsTheControllerAndPassesItsCheck) {
    ASSERT_EQ(memctrl_set_config(rec), 0);
    // The record's fields packed into place, such as ddr_type 3 at bit 28, chanel_size 2 at bit 24
    // and the idle time 0x20 at bit 8. Bit 5 is kept apart because it's missing when write
    // levelling fails.
    const std::uint32_t config = 3u << 28 | 2u << 24 | 3u << 16 | 1u << 15 | 0x20u << 8 | 3u;
    EXPECT_EQ(model.peek(MC), config | 1u << 5);
    // Both timing words are written twice, first as given and then adjusted: tWTR goes from 5 to 6
    // and tWCL from 7 to 6 here, and tWR from 10 to 11 in the next word.
    EXPECT_EQ(writes_to(MC + 0x004), (std::vector<std::uint32_t>{5u << 28 | 0x6Eu << 16 | 7u << 12 | 0x999u,
                                                                 6u << 28 | 0x6Eu << 16 | 6u << 12 | 0x999u}));
    EXPECT_EQ(writes_to(MC + 0x008), (std::vector<std::uint32_t>{30u << 24 | 10u << 16 | 5u << 12 | 5u << 8 | 24u,
                                                                 30u << 24 | 11u << 16 | 5u << 12 | 5u << 8 | 24u}));
    EXPECT_EQ(model.peek(MC + 0x00C), 0xC30u << 16 | 6u << 4);
    EXPECT_EQ(model.peek(MC + 0x080) & 0xFFFF, 7u << 8 | 1u);  // pads, gate-training bit 0 left set
    EXPECT_EQ(model.peek(MC + 0x034), 8u << 8);
    EXPECT_EQ(model.peek(MC + 0x04C), 9u << 20);
    // waits: reset 1+1, pads 1+100+1, ready 1, gate training 1+1, levelling 1
    EXPECT_EQ(delays(), (std::vector<std::uint32_t>{1, 1, 1, 100, 1, 1, 1, 1, 1}));

    // The check stores the measured clock over ddr_freq: 5000 x 96 / 1000 = 480. That's why the
    // field is set back to 256 before the record is checked again.
    model.memmeter_counts = {{2, 5000}};
    EXPECT_EQ(memctrl_check_config(rec), 0);
    EXPECT_EQ(rec[mem("ddr_freq")], 480u);
    // timing 1 as first written is accepted as well
    rec[mem("ddr_freq")] = 256;
    model.poke(MC + 0x004, 5u << 28 | 0x6Eu << 16 | 7u << 12 | 0x999u);
    EXPECT_EQ(memctrl_check_config(rec), 0);

    model.corrupt_addr = MC + 0x038;
    model.memmeter_counts = {{2, 1000}};
    EXPECT_EQ(memctrl_check_config(rec), -252);
    // The measured clock is stored even when a register doesn't match and the check returns -252.
    EXPECT_EQ(rec[mem("ddr_freq")], 96u);
    EXPECT_EQ(memctrl_check_config(nullptr), -255);
}

TEST_F(DdrTest, WriteLevellingFindsTheSecondRisingEdge) {
    // The lane's level rises at 40, falls at 100 and rises again at 190. The search steps by 8 and
    // jumps 28 past each of the first two edges it finds, 40 to 68 and 100 to 128, then stops at
    // 192, the first step at or beyond 190.
    model.lanes[0] = {40, 100, 190};
    ASSERT_EQ(memctrl_set_config(rec), 0);
    EXPECT_EQ(lane_delays(0), (std::vector<std::uint32_t>{0, 8, 16, 24, 32, 40, 68, 76, 84, 92, 100, 128, 136, 144,
                                                          152, 160, 168, 176, 184, 192}));
    // four lanes for channel mode 0; the done lane's delay stays in its pair word
    EXPECT_TRUE(writes_to(MC + 0x0B8).empty());
    EXPECT_EQ(model.peek(MC + 0x0B0) & 0x3FFF, 192u);
    EXPECT_EQ(model.peek(MC + 0x020), 0x10008006u);
}

TEST_F(DdrTest, WriteLevellingFailures) {
    set("write_levelization_steps", 16);
    model.wl_never_rises = true;
    EXPECT_EQ(memctrl_set_config(rec), -251);
    std::vector<std::uint32_t> want;
    // With no rise found, the delay runs up to 240; the next step would be 256, and 100 is added
    // to it, so the search resumes at 356. The last try is 500, as 516 would pass 511.
    for (std::uint32_t d = 0; d <= 240; d += 16) want.push_back(d);
    for (std::uint32_t d = 356; d <= 500; d += 16) want.push_back(d);
    EXPECT_EQ(lane_delays(0), want);
    // After the failure bit 5 of the configuration word must be clear, and bits 16 and 17 of 0x080
    // must be set.
    EXPECT_EQ(model.peek(MC) & 1u << 5, 0u);
    EXPECT_EQ(model.peek(MC + 0x080) & 3u << 16, 3u << 16);
    EXPECT_FALSE(model.written(MC + 0x030));  // no arbitration set-up after a failure

    // Step 4 reaches 508, the last delay within 511; 512 is never tried.
    model.clear_trace();
    set("write_levelization_steps", 4);
    EXPECT_EQ(memctrl_ddr3_write_leveling(rec), -251);
    want.clear();
    for (std::uint32_t d = 0; d <= 252; d += 4) want.push_back(d);
    for (std::uint32_t d = 356; d <= 508; d += 4) want.push_back(d);
    EXPECT_EQ(lane_delays(0), want);

    // A zero step (also a missing key) fails instead of spinning.
    for (int mode : {0, 1}) {
        model.clear_trace();
        // The lanes can rise again here, so the failure comes from the zero step alone. The limit
        // on the trace proves that the search gave up at once, in both channel modes.
        model.wl_never_rises = false;
        set("write_levelization_steps", 0);
        set("channel_mode", std::uint32_t(mode));
        EXPECT_EQ(memctrl_ddr3_write_leveling(rec), -251);
        EXPECT_LT(model.trace().size(), 10u);
    }
    EXPECT_EQ(memctrl_ddr3_write_leveling(nullptr), -255);
}

TEST_F(DdrTest, ControllerNotReadyOrClockRefused) {
    model.ddr_never_ready = true;
    // A controller that never reports ready gives -251, the same code as failed levelling, and the
    // sequence ends before 0x084 is written.
    EXPECT_EQ(memctrl_set_config(rec), -251);
    EXPECT_FALSE(model.written(MC + 0x084));
    EXPECT_EQ(delays().back(), 1u);

    model.clear_trace();
    set("ddr_freq", 30);
    EXPECT_EQ(memctrl_set_config(rec), -253);
    // An unknown clock index is refused before the first access, reads included, so the controller
    // keeps its former state.
    EXPECT_TRUE(model.trace().empty());
    EXPECT_EQ(memctrl_set_config(nullptr), -255);
}

// A field wider than its place in the register word is refused before
// anything is programmed, and by the check: unmasked it spilt into the
// next field (tWCL 0 into every bit above it) and the check accepted the
// same spilt word.
TEST_F(DdrTest, FieldsThatDoNotFitTheirWordsAreRefused) {
    // Limits apply to the value that's actually written, after adjustment: tWR 255 becomes 256 and
    // no longer fits eight bits, and tWCL 0 would wrap below zero.
    struct Case {
        const char* field;
        std::uint32_t value;
    } cases[] = {
        {"tWCL", 0},     {"tRP", 0x19},   {"tRFC", 0x1000},        {"tWTR", 15},  // the adjusted tWTR is 16
        {"tWR", 255},    {"tCKE", 16},    {"refresh_period", 0x10000}, {"slew_rate01", 0x10},
        {"ddr_type", 4}, {"max_credits_agent3", 0x1000},
    };
    for (const Case& c : cases) {
        // Restores the fields changed by the previous row, so each refusal is due to one field
        // only.
        SetUp();
        set(c.field, c.value);
        model.clear_trace();
        EXPECT_EQ(memctrl_set_config(rec), -253) << c.field;
        EXPECT_TRUE(model.trace().empty()) << c.field;
        EXPECT_EQ(memctrl_check_config(rec), -253) << c.field;
    }
}

TEST_F(DdrTest, FixedControllerSetups) {
    EXPECT_EQ(memctrl_set(1), 0);
    EXPECT_EQ(model.peek(MC + 0x004), 0x30335666u);
    EXPECT_EQ(memctrl_set(256), 0);
    EXPECT_EQ(model.peek(MC + 0x00C), 0x004E0070u);
    // The trace isn't cleared between the two setups, so the twelve writes are those of both calls
    // together.
    EXPECT_EQ(writes().size(), 12u);
    EXPECT_EQ(memctrl_set(2), -253);
}

}  // namespace
}  // namespace r582::mcl::test
