// Clock unit operations: gates, sources, frequency setting, meter.
#include "app_r582/bringup/mcl_fields.h"
#include "model_fixture.h"

namespace r582::mcl::test {
namespace {

// Turns a register offset into its address in the clock unit's block, so the tests can name
// registers by offset alone.
constexpr std::uint32_t C(std::uint32_t off) { return 0xBE700000 + off; }
constexpr std::uint32_t kGateRegs = 15;

using CguTest = ModelTest;

TEST_F(CguTest, ClockGateRecordTouchesOnlyItsBits) {
    // Starting from all ones makes a cleared gate show as 0 and an untouched bit keep its 1. A
    // result of 0x77777777 therefore means that bit 3 of each nibble was cleared and nothing else.
    for (std::uint32_t r = 0; r < kGateRegs; ++r) model.poke(C(0x090 + 4 * r), 0xFFFFFFFF);
    std::uint32_t rec[MCL_CGU_FIELDS] = {};
    rec[cgu("cgu_config")] = 9;
    rec[cgu("CGU_pmm_clk")] = 1;
    rec[cgu("CGU_hostif_core_clk")] = 1;
    rec[cgu("CGU_appmips_clk")] = 0xFFFFFFFF;  // wider than a gate: only bit 3 may follow
    rec[cgu("CGU_me0_clk")] = 2;
    ASSERT_EQ(cgu_set_config(rec), 0);
    auto w = writes();
    ASSERT_EQ(w.size(), kGateRegs);
    // The gate registers must be written once each in ascending address order, 0x090 to 0x0C8.
    for (std::uint32_t r = 0; r < kGateRegs; ++r) EXPECT_EQ(w[r].addr, C(0x090 + 4 * r));
    EXPECT_EQ(model.peek(C(0x090)), 0x77777777u | 1u << 3);
    EXPECT_EQ(model.peek(C(0x094)), 0x77777777u);
    EXPECT_EQ(model.peek(C(0x0B4)), 0x77777777u);
    EXPECT_EQ(model.peek(C(0x0C0)), 0xFF7777FFu);  // bit 28, not 31, is the gate
    EXPECT_EQ(model.peek(C(0x0C4)), 0xF7777F7Fu);
    EXPECT_EQ(model.peek(C(0x0A8)), 0xF77FFFFFu);
    EXPECT_EQ(cgu_set_config(nullptr), -255);
}

// Four bits per PLL: a wider reference input would select another PLL's.
TEST_F(CguTest, ReferenceInputsThatDoNotFitAreRefused) {
    std::uint32_t rec[MCL_CGU_FIELDS] = {};
    rec[cgu("cgu_config")] = 21;
    rec[cgu("cgu_pll1_ref_input")] = 0x11;
    EXPECT_EQ(cgu_set_pll_source(rec), -253);
    // The full configuration has to refuse the record as well, and before its first write, so a
    // bad reference input can't leave the clock unit half programmed.
    EXPECT_EQ(cgu_set_config(rec), -253);
    EXPECT_TRUE(writes().empty());
    rec[cgu("cgu_pll1_ref_input")] = 0xF;
    EXPECT_EQ(cgu_set_pll_source(rec), 0);
    // 0xF is the widest value that fits, and it lands in PLL1's nibble, bits 4 to 7, giving 0xF0.
    EXPECT_EQ(model.peek(C(0x050)), 0xF0u);
}

TEST_F(CguTest, SourcesAroundAPreset) {
    std::uint32_t rec[MCL_CGU_FIELDS] = {};
    rec[cgu("cgu_config")] = 21;  // no plan: only the sources run
    rec[cgu("cgu_pll0_ref_input")] = 4;
    rec[cgu("cgu_pll1_ref_input")] = 5;
    rec[cgu("cgu_pll2_ref_input")] = 1;
    rec[cgu("CGU_secmips_clk")] = 3;
    rec[cgu("cgu_primary_pix_clk_input")] = 5;
    rec[cgu("cgu_secondary_pix_clk_input")] = 6;  // out of range: left alone
    rec[cgu("CGU_aio0_out_clk")] = 1;
    rec[cgu("CGU_aio1_in_clk")] = 1;
    rec[cgu("CGU_vppm0_clk")] = 2;
    rec[cgu("CGU_stc_pllsel_clk")] = 6;
    // All ones again, so that the pixel clock selection shows up as cleared bits.
    model.poke(C(0x0A4), 0xFFFFFFFF);
    ASSERT_EQ(cgu_set_config(rec), 0);
    // The three reference codes go out in one write. Inputs 4, 5 and 1 become 2, 3 and 1, one
    // nibble per PLL from bit 0 up, which makes 0x132.
    EXPECT_EQ(writes_to(C(0x050)), std::vector<std::uint32_t>{0x2 | 0x3 << 4 | 0x1 << 8});
    // A PLL word is written twice: first with bits 0 and 4 set (0x11 in the low byte), then the
    // same word with them clear. The order matters, because the second write is the one that
    // leaves the final state.
    EXPECT_EQ(writes_to(C(0x014)), (std::vector<std::uint32_t>{0x21550911, 0x21550900}));
    // Only bits 1 and 11 are cleared, the same result that cgu_set_freq(33, 5) gives from all
    // ones. The secondary input of 6 has added nothing to it.
    EXPECT_EQ(model.peek(C(0x0A4)), 0xFFFFF7FDu);
    EXPECT_EQ(model.peek(0xBE730208), 0x0110u);
    EXPECT_EQ((model.peek(C(0x320)) >> 16) & 0xFF, 0x11u);
    EXPECT_EQ((model.peek(C(0x0B0)) >> 24) & 7, 2u);
    // reference inputs not 0: PLL0 pair 87/88 first, then pair 89/90 for select 6
    EXPECT_EQ(writes_to(C(0x000)), (std::vector<std::uint32_t>{0x31570011, 0x31570000}));
    EXPECT_EQ(writes_to(C(0x020)), (std::vector<std::uint32_t>{0x650F0A11, 0x650F0A00}));
    EXPECT_EQ(model.peek(C(0x0C0)) & 7, 2u);
    // Offsets 0x000 to 0x028 hold the PLL words. With no plan to run, the three checked above are
    // the only ones that may be written; a write to another would mean that a preset ran after
    // all.
    for (std::uint32_t off = 0x000; off <= 0x028; off += 4)
        if (off != 0x000 && off != 0x014 && off != 0x020) {
            EXPECT_TRUE(writes_to(C(off)).empty()) << off;
        }
}

TEST_F(CguTest, Pll6SourceOnlyForFixedPlans) {
    std::uint32_t rec[MCL_CGU_FIELDS] = {};
    rec[cgu("cgu_config")] = 12;
    rec[cgu("cgu_pll6_ref_input")] = 4;
    EXPECT_EQ(cgu_set_pll6_source(rec), 0);
    // The trace includes reads, so for this configuration the call must return success without
    // touching a register.
    EXPECT_TRUE(model.trace().empty());
    rec[cgu("cgu_config")] = 4;
    EXPECT_EQ(cgu_set_pll6_source(rec), 0);
    // The source in 0x080 is changed between the two PLL writes, while the PLL word still has bits
    // 0 and 4 set. Swapping the steps would change the source after those bits were cleared.
    EXPECT_EQ(writes(), (std::vector<RegWrite>{{C(0x018), 0x31570011}, {C(0x080), 0x2412}, {C(0x018), 0x31570000}}));
    model.clear_trace();
    rec[cgu("cgu_pll6_ref_input")] = 0;
    // Opposite starting values reveal the read-modify-write: from 0 the PLL word gains just 0x11,
    // and from all ones the source word loses just bits 8 to 10. Unlike input 4, input 0 leaves
    // the 0x11 bits set.
    model.poke(C(0x018), 0);
    model.poke(C(0x080), 0xFFFFFFFF);
    EXPECT_EQ(cgu_set_pll6_source(rec), 0);
    EXPECT_EQ(model.peek(C(0x018)), 0x11u);
    EXPECT_EQ(model.peek(C(0x080)), 0xFFFFF8FFu);
    rec[cgu("cgu_config")] = 2;
    // Zeroed again because the previous call left 0x11 here; a word still at 0 afterwards shows
    // that configuration 2 doesn't take this route.
    model.poke(C(0x018), 0);
    EXPECT_EQ(cgu_set_pll6_source(rec), 0);
    EXPECT_EQ(model.peek(C(0x018)), 0u);
}

// Paths: integer (reference bits 0-1 clear), DDFS, or pixel input (PLL0/1
// hold the pixel-input plan's word).
void set_path(RegModel& m, int path) {
    // All three registers are written for each path, since a value left by an earlier case would
    // select the wrong one. Path 2 keeps the reference bits clear like path 0 and differs only in
    // the two PLL words.
    m.poke(C(0x050), path == 1 ? 1 : 0);
    m.poke(C(0x000), path == 2 ? 0x531F0100 : 0x22360000);
    m.poke(C(0x004), path == 2 ? 0x531F0100 : 0x233D0000);
}

TEST_F(CguTest, VideoPllRetuning) {
    set_path(model, 0);
    model.poke(C(0x380), 0);
    EXPECT_EQ(cgu_set_freq(65, 27000000), 0);
    // bit 20 set, first step, bit cleared, 1 ms, second step, 1 ms
    EXPECT_EQ(writes_to(C(0x380)), (std::vector<std::uint32_t>{1u << 20, 0}));
    EXPECT_EQ(writes_to(C(0x01C)), (std::vector<std::uint32_t>{0x15E00A11, 0x15E00A00}));
    EXPECT_EQ(delays(), (std::vector<std::uint32_t>{1, 1}));

    model.clear_trace();
    EXPECT_EQ(cgu_set_freq(65, 148500000), 0);
    // This rate clears 0x058 between the two PLL steps and 0x030 after them. Bit 20 of 0x380 is
    // raised first and, unlike at 27 MHz, stays set at the end.
    EXPECT_EQ(writes(), (std::vector<RegWrite>{{C(0x380), 1u << 20}, {C(0x01C), 0x14E00711}, {C(0x058), 0},
                                               {C(0x01C), 0x14E00700}, {C(0x030), 0}}));
    EXPECT_EQ(model.peek(C(0x380)), 1u << 20);

    model.clear_trace();
    EXPECT_EQ(cgu_set_freq(66, 27000000), -253);  // PLL8 has no integer pairs
    // The refusal comes after PLL8's bit 21 has been raised and one wait made, so a failed call
    // still leaves that bit set. Callers can't take -253 here to mean that nothing was touched.
    EXPECT_EQ(model.peek(C(0x380)) & (1u << 21), 1u << 21);
    EXPECT_EQ(delays(), std::vector<std::uint32_t>{1});

    set_path(model, 2);
    model.clear_trace();
    EXPECT_EQ(cgu_set_freq(65, 74175824), 0);
    // The pixel input path has its own pair for 74.175824 MHz, again with the 0x11 bits set first
    // and cleared second.
    EXPECT_EQ(writes_to(C(0x01C)), (std::vector<std::uint32_t>{0x353F0111, 0x353F0100}));
}

TEST_F(CguTest, AudioPllDividers) {
    // Register 0x310 holds one divider byte per audio PLL: bits 8 to 15 for id 67 and bits 0 to 7
    // for id 68. The byte is cleared first and filled on the DDFS path, so 0xA5A505A5 goes to
    // 0xA5A500A5 and then 0xA5A511A5. A refused rate has already cleared its byte but writes no
    // PLL word.
    struct Case {
        int path;
        std::uint32_t id, hz;
        int result;
        std::vector<std::uint32_t> divider_writes;  // values written to 0x310
        std::uint32_t pll_first;
    } cases[] = {
        // the integer pair clears 0x310 again in its first step
        {0, 67, 12288000, 0, {0xA5A505A5 & ~0xFF00u, 0xA5A505A5 & ~0xFF00u, 0}, 0x01000011},
        {1, 67, 12288000, 0, {0xA5A505A5 & ~0xFF00u, (0xA5A505A5 & ~0xFF00u) | 0x1100}, 0x550F0011},
        {1, 68, 4096000, 0, {0xA5A505A5 & ~0xFFu, (0xA5A505A5 & ~0xFFu) | 0x77}, 0x650F0011},
        {0, 67, 4096000, -253, {0xA5A505A5 & ~0xFF00u}, 0},
        {2, 67, 22579200, -253, {0xA5A505A5 & ~0xFF00u}, 0},
    };
    for (const Case& c : cases) {
        model.clear_trace();
        set_path(model, c.path);
        // The mixed pattern makes a change to the other PLL's byte, or to the upper half, visible
        // in the recorded writes.
        model.poke(C(0x310), 0xA5A505A5);
        model.poke(C(0x380), 0);
        EXPECT_EQ(cgu_set_freq(c.id, c.hz), c.result) << c.hz;
        EXPECT_EQ(writes_to(C(0x310)), c.divider_writes) << c.hz;
        const std::uint32_t pll = C(c.id == 67 ? 0x024 : 0x028);
        auto w = writes_to(pll);
        // No PLL write at all counts as 0, which is what the refused rows expect.
        EXPECT_EQ(w.empty() ? 0 : w.front(), c.pll_first) << c.hz;
    }
    // a divider write clears the retune bit; the integer 12.288 MHz pair leaves PLL9 at 01000011
    model.clear_trace();
    set_path(model, 0);
    EXPECT_EQ(cgu_set_freq(67, 12288000), 0);
    EXPECT_EQ(model.peek(C(0x024)), 0x01000011u);
    EXPECT_EQ(model.peek(C(0x380)) & (1u << 7), 0u);
}

TEST_F(CguTest, SmallerFrequencySettings) {
    model.poke(C(0x0A4), 0xFFFFFFFF);
    // 6 is just past the last accepted input; the call fails but still makes its 1 ms wait.
    EXPECT_EQ(cgu_set_freq(33, 6), -253);
    EXPECT_EQ(delays(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(cgu_set_freq(33, 5), 0);
    EXPECT_EQ(model.peek(C(0x0A4)), 0xFFFFF7FDu);
    EXPECT_EQ(cgu_set_freq(34, 2), 0);
    // Built on the previous result, this clears bits 4, 6 and 15 and keeps bits 1 and 11 clear, so
    // the two pixel clock selections share the word without disturbing each other.
    EXPECT_EQ(model.peek(C(0x0A4)), 0xFFFF77ADu);
    EXPECT_EQ(cgu_set_freq(99, 0), -253);

    model.poke(C(0x090), 0);
    EXPECT_EQ(cgu_set_freq(26, 24576000), 0);
    EXPECT_EQ(cgu_set_freq(46, 1), 0);
    EXPECT_EQ(cgu_set_freq(60, 1), 0);
    // The word is read only after the three calls, so the fields they set must add up instead of
    // wiping one another.
    EXPECT_EQ(model.peek(C(0x090)), 2u << 20 | 2u << 16);

    model.poke(C(0x098), 0);
    EXPECT_EQ(cgu_set_freq(77, 375000000), 0);
    EXPECT_EQ(cgu_set_freq(78, 1), 0);
    EXPECT_EQ(model.peek(C(0x098)), 1u | 2u << 8 | 2u << 12);

    model.poke(C(0x060), 0xFFFFFFFF);
    EXPECT_EQ(cgu_set_freq(74, 0x1234), 0);
    // A value too wide for its field is cut, not refused: bit 12 of 0x1234 is dropped, and the
    // register's bits from 10 up keep their ones.
    EXPECT_EQ(model.peek(C(0x060)), 0xFFFFFE34u);
}

TEST_F(CguTest, Ddfs3MovesInTwoSteps) {
    model.poke(C(0x04C), 100);
    EXPECT_EQ(mcl_cgu_set_ddfs(72, 1000), 0);
    // A move from 100 to 1000 passes through 663, roughly five eighths of the way, with a single
    // wait of 4000. The move from 100 to 104 below is small enough to go straight to its target.
    EXPECT_EQ(writes_to(C(0x04C)), (std::vector<std::uint32_t>{663, 1000}));
    EXPECT_EQ(delays(), std::vector<std::uint32_t>{4000});
    model.clear_trace();
    model.poke(C(0x04C), 100);
    EXPECT_EQ(mcl_cgu_set_ddfs(72, 104), 0);
    EXPECT_EQ(writes_to(C(0x04C)), std::vector<std::uint32_t>{104});
    EXPECT_EQ(mcl_cgu_set_ddfs(69, 7), 0);
    EXPECT_EQ(model.peek(C(0x034)), 7u);
    // Ids 69 and 72 have a DDFS register here, but 73 is refused.
    EXPECT_EQ(mcl_cgu_set_ddfs(73, 7), -253);
}

TEST_F(CguTest, Pll3Stepping) {
    auto mults = [&] {
        std::vector<std::uint32_t> m;
        // The multiplier sits in bits 16 to 23 of the PLL3 word, so this list is the path it took.
        for (std::uint32_t w : writes_to(C(0x00C))) m.push_back((w >> 16) & 0xFF);
        return m;
    };
    // The multiplier moves in steps of 4 and then takes the target, which appears twice because
    // two writes carry it. From 20 to 30 the steps run to 32 before settling on 30. From 250 a
    // third step would reach 262 and carry into bit 24, so it's held at 255; going down from 6
    // it's held at 0.
    struct Case {
        std::uint32_t from, to;
        std::vector<std::uint32_t> mults;
    } cases[] = {
        {20, 50, {20, 24, 28, 32, 36, 40, 43, 50, 50}},
        {20, 30, {20, 24, 28, 32, 30, 30}},
        {50, 20, {50, 46, 42, 38, 20, 20}},
        // multipliers near the field's ends stay inside bits 16-23
        {250, 255, {250, 254, 255, 255, 255, 255}},
        {6, 0, {6, 2, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        model.clear_trace();
        model.poke(C(0x00C), 0x61000F00 | c.from << 16);
        const std::uint32_t target = 0x01000F00 | c.to << 16;
        EXPECT_EQ(cgu_set_freq(79, target), 0);
        EXPECT_EQ(mults(), c.mults) << c.from << "->" << c.to;
        // Both the start word (0x61) and the target (0x01) have 1 in the low nibble of the top
        // byte, so another value there would mean that the multiplier had spilt out of its field.
        for (std::uint32_t w : writes_to(C(0x00C))) EXPECT_EQ(w >> 24 & 0x0F, 1u) << std::hex << w;
        EXPECT_EQ(writes_to(C(0x00C)).back(), target);
        EXPECT_EQ(model.peek(C(0x00C)), target);
    }
}

TEST_F(CguTest, FrequencyMeter) {
    model.poke(C(0x388), 0);
    // With 0x388 at 0, each index that can be measured returns the fixed value 773 instead of a
    // count.
    for (std::uint32_t i = 0; i < 76; ++i) EXPECT_EQ(cgu_get_clock(i), 773u) << i;
    model.poke(C(0x388), 1);
    model.default_count = 4000;
    // A count becomes a frequency as count x 96 / 1000, so 4000 reads as 384.
    EXPECT_EQ(cgu_get_clock(40), 384u);

    model.clear_trace();
    // 76 is the first index past the end. It reads 0x388 and stops, without selecting a clock or
    // waiting.
    EXPECT_EQ(cgu_get_clock(76), 0u);
    ASSERT_EQ(model.trace().size(), 1u);
    EXPECT_EQ(model.trace()[0], (Access{Access::Read, C(0x388), 1}));

    // Rows sit at the ends of four index ranges. 0 to 5 use the meter at 0xBE710030; the others
    // share the select register 0x38C, with the selector at bit 0 for 6 to 29, bit 8 for 30 to 51
    // and bit 16 for 52 to 75, each range with its own count register. Selectors fall as the index
    // rises, and the number of waits depends on the clock.
    struct Case {
        std::uint32_t index, sel_reg, sel, count_reg;
        std::size_t waits;
    } cases[] = {
        {0, 0xBE710030, 5, 0xBE710034, 1},  {5, 0xBE710030, 0, 0xBE710034, 1},
        {6, C(0x38C), 0x1A, C(0x390), 1},   {12, C(0x38C), 0x14, C(0x390), 2},
        {14, C(0x38C), 0x10, C(0x390), 1},  {28, C(0x38C), 0x02, C(0x390), 1},
        {29, C(0x38C), 0, C(0x390), 1},     {30, C(0x38C), 0x1600, C(0x394), 1},
        {35, C(0x38C), 0x1000, C(0x394), 1}, {37, C(0x38C), 0x0E00, C(0x394), 0},
        {43, C(0x38C), 0x0800, C(0x394), 0}, {51, C(0x38C), 0, C(0x394), 1},
        {52, C(0x38C), 0x170000, C(0x398), 1}, {75, C(0x38C), 0, C(0x398), 1},
    };
    for (const Case& c : cases) {
        model.clear_trace();
        // The count is keyed by the select word the row expects, while the default is still 4000.
        // A wrong selection would therefore give 384 instead of 192.
        model.meter_counts = {{c.sel, 2000}};
        model.memmeter_counts = {{c.sel, 2000}};
        EXPECT_EQ(cgu_get_clock(c.index), 192u) << c.index;
        EXPECT_EQ(writes(), (std::vector<RegWrite>{{c.sel_reg, c.sel}})) << c.index;
        EXPECT_EQ(delays().size(), c.waits) << c.index;
        EXPECT_EQ(model.trace().back().addr, c.count_reg) << c.index;
    }

    std::uint32_t rec[MCL_CGU_FIELDS];
    // The filler 7 shows how far the check writes: field 75 takes the measured 96 and field 76
    // keeps its 7.
    std::fill(std::begin(rec), std::end(rec), 7u);
    model.meter_counts.clear();
    model.default_count = 1000;
    EXPECT_EQ(mcl_check_config(MCL_MOD_CGU, rec), 0);
    EXPECT_EQ(rec[75], 96u);
    EXPECT_EQ(rec[76], 7u);
    EXPECT_EQ(cgu_check_config(nullptr), -255);
}

}  // namespace
}  // namespace r582::mcl::test
