// Interconnect actions and the reset read-back check.
#include <set>

#include "app_r582/bringup/mcl_fields.h"
#include "model_fixture.h"

namespace r582::mcl::test {
namespace {

// Base of the interconnect registers; most registers below are named by their offset from it, and
// 0xBE488100 in the init test is offset 0x8100.
constexpr std::uint32_t INC = 0xBE480000;

using IncTest = ModelTest;

// Builds a record that is zero but for the action and the target security value, with inc()
// turning a field name into its index.
std::vector<std::uint32_t> inc_rec(std::uint32_t config, std::uint32_t tsc) {
    std::vector<std::uint32_t> r(MCL_INC_FIELDS, 0);
    r[inc("inc_config")] = config;
    r[inc("target_sec_classification")] = tsc;
    return r;
}

// Each row gives the result and the exact number of register writes. Security value 3 is refused
// with -253 although action 1 has made its 715 writes, while the refused actions 0 and 7 write
// nothing. For action 2 the security value 1 costs two writes more than the value 2: 107 against
// 105.
TEST_F(IncTest, ActionsAndTargetSecurity) {
    struct Case {
        std::uint32_t config, tsc;
        int result;
        std::size_t writes;
    } cases[] = {
        {1, 3, -253, 715},       {1, 0, 0, 715},       {2, 1, 0, 4 + 48 + 53 + 2}, {2, 2, 0, 4 + 48 + 53},
        {3, 0, 0, 10},           {4, 0, 0, 10},        {5, 0, 0, 262},             {6, 0, 0, 6},
        {7, 1, -253, 0},         {0, 0, -253, 0},
    };
    for (const Case& c : cases) {
        model.clear_trace();
        auto r = inc_rec(c.config, c.tsc);
        EXPECT_EQ(inc_set_config(r.data()), c.result) << c.config << "/" << c.tsc;
        EXPECT_EQ(writes().size(), c.writes) << c.config << "/" << c.tsc;
    }
    EXPECT_EQ(inc_set_config(nullptr), 0);

    // Use case 3: distinct registers in its window, bandwidth words at +8.
    model.clear_trace();
    mcl_inc_perf_usecase3_init();
    std::set<std::uint32_t> regs;
    int bw = 0, prio2001 = 0;
    for (const RegWrite& w : writes()) {
        regs.insert(w.addr);
        EXPECT_GE(w.addr, INC + 0x004);
        EXPECT_LE(w.addr, INC + 0x2308);
        if ((w.addr & 0xF) == 8) bw += (w.value & 0xFFFF0000) == 0x7C000000;
        if ((w.addr & 0xF) == 4) prio2001 += w.value == 0x2001;
    }
    EXPECT_EQ(regs.size(), 262u);
    EXPECT_EQ(bw, 122);
    EXPECT_EQ(prio2001, 52);
    EXPECT_TRUE(regs.count(INC + 0x2124) && regs.count(INC + 0x2128));
}

TEST_F(IncTest, InitClearsThenRunsPerformanceRows) {
    model.poke(0xBE700094, 0xFFFFFFFF);
    ASSERT_EQ(mcl_inc_init(), 0);
    auto w = writes();
    ASSERT_EQ(w.size(), 32u + 4u + 48u);
    for (std::uint32_t i = 0; i < 32; ++i) EXPECT_EQ(w[i], (RegWrite{0xBE488100 + 4 * i, 0}));
    // From all ones the register ends as 0x77777777, so bit 3 of each hex digit is cleared and the
    // rest stay 1.
    EXPECT_EQ(model.peek(0xBE700094), 0x77777777u);
    // Index 36 follows the 32 clearing writes and 4 more, so it is the first of the 48 performance
    // rows.
    EXPECT_EQ(w[36], (RegWrite{INC + 0x630, 0x2A}));
    EXPECT_EQ(w.back(), (RegWrite{INC + 0x14F0, 0x2A}));
}

TEST_F(IncTest, ResetCheck) {
    auto rec = inc_rec(1, 0);
    inc_reset();
    EXPECT_EQ(inc_check_config(rec.data()), 0);
    // the performance rows hold their own values, not the reset ones
    mcl_inc_mbus_perf_init();
    rec = inc_rec(2, 0);
    EXPECT_EQ(inc_check_config(rec.data()), 0);

    // Only bits 16-31 count for an ordinary register at a multiple of 16.
    inc_reset();
    // This XOR flips bits 0 to 15 only and passes; the next one flips bit 16 and fails with -252.
    model.poke(INC + 0x4000, model.peek(INC + 0x4000) ^ 0xFFFF);
    EXPECT_EQ(inc_check_config(rec.data()), 0);
    model.poke(INC + 0x4000, model.peek(INC + 0x4000) ^ 0x10000);
    EXPECT_EQ(inc_check_config(rec.data()), -252);
    EXPECT_EQ(rec[inc("mismatch_add")], INC + 0x4000);
    EXPECT_EQ(rec[inc("mismatch_valu")], model.peek(INC + 0x4000));
    inc_reset();

    // Registers off a 16-byte boundary never fail.
    model.poke(INC + 0x4004, 0xFFFFFFFF);
    EXPECT_EQ(inc_check_config(rec.data()), 0);
    // The same record held INC + 0x4000 from the failure above, so a passing check sets the
    // address back to 0.
    EXPECT_EQ(rec[inc("mismatch_add")], 0u);

    // A performance register is compared whole, unless its check register is set.
    model.poke(0xBE730F58, 0);
    model.poke(INC + 0x8F0, 0x444);
    EXPECT_EQ(inc_check_config(rec.data()), -252);
    EXPECT_EQ(rec[inc("mismatch_add")], INC + 0x8F0);
    model.poke(0xBE730F58, 1);
    EXPECT_EQ(inc_check_config(rec.data()), 0);

    model.clear_trace();
    for (std::uint32_t c : {3u, 4u}) {
        rec = inc_rec(c, 0);
        EXPECT_EQ(inc_check_config(rec.data()), 0);
    }
    // Actions 3 and 4 pass without a single register access, reads included.
    EXPECT_TRUE(model.trace().empty());
    for (std::uint32_t c : {5u, 6u}) {
        rec = inc_rec(c, 0);
        EXPECT_EQ(inc_check_config(rec.data()), -253);
    }
    EXPECT_EQ(inc_check_config(nullptr), 0);
    std::uint32_t v = 0;
    // The lookup returns 1 and fills v for an address it knows, 0 for one it does not.
    EXPECT_EQ(search_mbus_niu(INC + 0x1030, &v), 1);
    EXPECT_EQ(v, 0x402u);
    EXPECT_EQ(search_mbus_niu(INC + 0x1040, &v), 0);
}

}  // namespace
}  // namespace r582::mcl::test
