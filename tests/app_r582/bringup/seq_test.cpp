// Fixed register sequences replayed alone on the model.
#include <set>

#include "app_r582/bringup/mcl_cgu_seq.h"
#include "model_fixture.h"

namespace r582::mcl::test {
namespace {

// Replays the clock presets, the reset sequence, the pin mux sequences and the PLL retuning pairs
// on a register model and compares the recorded accesses with what is expected. Some tests go
// through cgu_config, iomux_set or run and look at the trace; others only inspect the tables
// behind them and touch no register. The trace grows until clear_trace, so a test that replays
// several sequences has to clear it in between or allow for the earlier writes.
constexpr std::uint32_t C(std::uint32_t off) { return 0xBE700000 + off; }

// An empty trace passes too, so a refused pin mux setting satisfies it; a read-modify-write would
// not.
bool no_reads(const RegModel& m) {
    for (const Access& a : m.trace())
        if (a.kind == Access::Read) return false;
    return true;
}

using SeqTest = ModelTest;

TEST_F(SeqTest, EveryPresetReplaysItsFiveStepsWithOneMsBetween) {
    for (const CguPreset& p : cgu_presets()) {
        model.clear_trace();
        ASSERT_EQ(cgu_config(p.number), 0) << p.name;
        // Expected trace: step 0, 1 ms, step 1, ... step 4; nothing else.
        std::vector<Access> want;
        for (int s = 0; s < 5; ++s) {
            if (s) want.push_back({Access::Delay, 0, 1});
            for (const RegWrite& w : p.steps[s]) want.push_back({Access::Write, w.addr, w.value});
        }
        EXPECT_EQ(model.trace(), want) << p.name;
        // This looks at the table's own last write; the comparison above is what ties it to the
        // model.
        EXPECT_EQ(want.back(), (Access{Access::Write, C(0x800), 0x1010021})) << p.name;

        // A PLL word written with low byte 11 is written with 00 in the next
        // step, same bits 8-27.
        for (int s = 0; s < 4; ++s)
            for (const RegWrite& w : p.steps[s]) {
                // PLL n has its word at offset 4n, so 0x028, the word of PLL 10, is the last one
                // considered here.
                if (w.addr > C(0x028) || (w.value & 0xFF) != 0x11) continue;
                bool found = false;
                // The partner may stand anywhere in the next step, and the top four bits may
                // change: 0x12345611 is matched by 0x12345600 or 0x02345600 but not by 0x12345700.
                // Step 4 has no successor, which is why s stops at 3.
                for (const RegWrite& n : p.steps[s + 1])
                    if (n.addr == w.addr && (n.value & 0xFF) == 0 &&
                        (n.value & 0x0FFFFF00) == (w.value & 0x0FFFFF00))
                        found = true;
                EXPECT_TRUE(found) << p.name << " step " << s << " " << w;
            }
    }
}

TEST_F(SeqTest, PresetStepSizesAndDifferences) {
    auto sizes = [](std::uint32_t n) {
        std::array<std::size_t, 5> a{};
        // The preset pointer is dereferenced unchecked, so pass only numbers that are in the
        // table.
        for (int s = 0; s < 5; ++s) a[s] = cgu_find_preset(n)->steps[s].size();
        return a;
    };
    EXPECT_EQ(sizes(2), (std::array<std::size_t, 5>{35, 3, 15, 8, 17}));   // fmax_350
    EXPECT_EQ(sizes(3), (std::array<std::size_t, 5>{35, 3, 15, 8, 16}));   // 400
    EXPECT_EQ(sizes(15), (std::array<std::size_t, 5>{35, 3, 26, 16, 16}));  // pixin
    EXPECT_EQ(sizes(12), (std::array<std::size_t, 5>{35, 4, 16, 8, 17}));   // chng1
    EXPECT_EQ(sizes(20), (std::array<std::size_t, 5>{35, 4, 16, 8, 17}));   // encode_450

    auto diff = [](std::uint32_t a, std::uint32_t b, int s) {
        std::vector<std::uint32_t> d;
        Seq x = cgu_find_preset(a)->steps[s], y = cgu_find_preset(b)->steps[s];
        // Compares position by position over the shorter sequence, so a surplus tail is not
        // reported: step 4 of presets 2 and 3, with 17 and 16 writes, would be compared over 16.
        for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i)
            if (!(x[i].addr == y[i].addr && x[i].value == y[i].value)) d.push_back(x[i].addr);
        return d;
    };
    // 400 against 420 and 425: only the PLL3 word in steps 2 and 3.
    for (std::uint32_t other : {5u, 14u}) {
        EXPECT_TRUE(diff(3, other, 0).empty());
        // Offset 0x00C is 4 x 3, the word of PLL 3.
        EXPECT_EQ(diff(3, other, 2), std::vector<std::uint32_t>{C(0x00C)});
        EXPECT_EQ(diff(3, other, 3), std::vector<std::uint32_t>{C(0x00C)});
    }
    // Each chng pair differs only in step 4.
    for (auto [a, b] : {std::pair{12u, 13u}, {16u, 17u}, {18u, 19u}}) {
        for (int s = 0; s < 4; ++s) EXPECT_TRUE(diff(a, b, s).empty()) << a << " step " << s;
        EXPECT_FALSE(diff(a, b, 4).empty());
    }
    // pixin leaves PLL0 and PLL1 at the word the retuning recognises.
    const Seq px = cgu_find_preset(15)->steps[2];
    // The two PLL words are taken by position, so they have to stay first in step 2.
    EXPECT_EQ(px[0].value, 0x531F0100u);
    EXPECT_EQ(px[1].value, 0x531F0100u);
}

TEST_F(SeqTest, ResetClearsThenRunsTheFixedSequence) {
    // With every bit set beforehand, the first write shows exactly what the reset clears:
    // 0xFFFFFFFF becomes 0xFFFFFFF8, so the low three bits go and the rest are kept. The poke
    // itself is not counted among the writes.
    model.poke(C(0x0C8), 0xFFFFFFFF);
    ASSERT_EQ(cgu_config(1), 0);
    auto w = writes();
    // Fatal on a mismatch, because the checks below index into w and compare from its third entry
    // on.
    ASSERT_EQ(w.size(), 2u + 104u);
    EXPECT_EQ(w[0], (RegWrite{C(0x0C8), 0xFFFFFFF8}));
    EXPECT_EQ(w[1], (RegWrite{C(0x090), 0}));
    Seq reset = cgu_reset_sequence();
    EXPECT_TRUE(std::equal(reset.begin(), reset.end(), w.begin() + 2));
    EXPECT_EQ(w.back(), (RegWrite{C(0x800), 0x8000}));

    std::vector<std::uint32_t> order;
    for (const RegWrite& x : reset)
        if (x.addr >= C(0x118) && x.addr <= C(0x124)) order.push_back(x.addr - 0xBE700000);
    // Offsets 0x120 and 0x124 are written twice, and the second round must follow the first; the
    // values are not compared here.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0x118, 0x11C, 0x120, 0x124, 0x120, 0x124}));
    for (std::uint32_t off : {0x0CCu, 0x078u, 0x07Cu, 0x088u, 0x08Cu})
        for (const RegWrite& x : reset) EXPECT_NE(x.addr, C(off));
}

TEST_F(SeqTest, PresetNumbersOutsideTheTable) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(cgu_config(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "##Warning:CGU option is not supportted!!!\n##set value fmax_350 by default!!!\n");
    // Number 0 falls back to preset 2, so the count must be that preset's total: 35 + 3 + 15 + 8 +
    // 17 = 78 writes, with four delays between the five steps.
    std::size_t n = 0;
    for (const Seq& s : cgu_find_preset(2)->steps) n += s.size();
    EXPECT_EQ(writes().size(), n);
    EXPECT_EQ(delays(), (std::vector<std::uint32_t>{1, 1, 1, 1}));

    model.clear_trace();
    EXPECT_EQ(cgu_config(7), -253);
    // Number 21 reports success yet does nothing, unlike 0 with its fallback and 7 with its error.
    // The empty trace below covers both 7 and 21.
    EXPECT_EQ(cgu_config(21), 0);
    EXPECT_TRUE(model.trace().empty());
}

TEST_F(SeqTest, PinMuxSequences) {
    // 81 ROC fields have a value-1 sequence and 16 of them two more.
    int sequences = 0;
    for (std::uint32_t f = 0; f < 90; ++f) {
        // Values of one field that produce identical writes count once, so aliases do not inflate
        // the total: 81 + 16 x 2 = 113. The set is made anew for each field, so equal writes under
        // different fields still count separately.
        std::set<std::vector<std::pair<std::uint32_t, std::uint32_t>>> distinct;
        for (std::uint32_t v = 1; v <= 3; ++v) {
            model.clear_trace();
            int r = iomux_set(f, v);
            EXPECT_TRUE(no_reads(model));
            if (r != 0) {
                EXPECT_EQ(r, -253);
                EXPECT_TRUE(model.trace().empty());
                continue;
            }
            std::vector<std::pair<std::uint32_t, std::uint32_t>> w;
            for (const RegWrite& x : writes()) w.push_back({x.addr, x.value});
            distinct.insert(w);
        }
        sequences += int(distinct.size());
    }
    EXPECT_EQ(sequences, 113);

    // A refused setting must leave no writes as well as return -253. How far values may go depends
    // on the field: 14 refuses 4, while 55 takes 4 and 69 takes 9.
    struct Case {
        std::uint32_t field, value;
        int result;
        std::vector<RegWrite> w;
    } cases[] = {
        {14, 5, -253, {}},
        {14, 4, -253, {}},  // three variants, no value-4 alias
        {14, 2, 0, {{0xBE7300C8, 0xC301}, {0xBE7300CC, 0xC301}}},
        {55, 4, 0, {{0xBE7300F4, 0xC001}}},
        {56, 3, 0, {{0xBE7300F4, 0xC401}, {0xBE730100, 0xC403}}},
        {68, 1, 0, {{0xBE7300E8, 0xC000}}},
        {69, 9, 0, {{0xBE7300E8, 0xC001}}},
        {36, 1, 0, {{0xBE7300F0, 0xD001}}},
        {1024, 1, 0, {{0xBE820000, 0x15555550}, {0xBE820004, 0}, {0xBE820008, 0}}},
        {1025, 1, 0, {{0xBE820000, 0x00022000}, {0xBE820004, 0xFFFFFFFF}, {0xBE820008, 0}}},
        {1024, 2, -253, {}},
        {1029, 1, -253, {}},
        {81, 1, -253, {}},
    };
    for (const Case& c : cases) {
        model.clear_trace();
        EXPECT_EQ(iomux_set(c.field, c.value), c.result) << c.field << "/" << c.value;
        EXPECT_EQ(writes(), c.w) << c.field << "/" << c.value;
    }
    model.clear_trace();
    ASSERT_EQ(iomux_set(76, 1), 0);
    EXPECT_EQ(writes().size(), 26u);
}

TEST_F(SeqTest, PinMuxWalkers) {
    std::uint8_t roc[MCL_IOMUX_ROC_BYTES] = {};
    EXPECT_EQ(iomux_set_config(roc), 0);
    EXPECT_TRUE(model.trace().empty());

    roc[12] = 1;  // tsin4 serial: 0C4 := C002
    roc[11] = 1;  // tsin4 parallel: 0C4 := C001, applied first
    roc[79] = 1;  // transport reset puts 0C4 back to C000 last
    roc[81] = 1;  // never looked at
    EXPECT_EQ(iomux_set_config(roc), 0);
    auto w = writes_to(0xBE7300C4);
    EXPECT_EQ(w, (std::vector<std::uint32_t>{0xC001, 0xC002, 0xC000}));
    // Two writes come from entries 11 and 12 and ten from entry 79. Entries are applied by index,
    // not in the order they were set above.
    EXPECT_EQ(writes().size(), 2u + 10u);

    std::uint8_t pmm[MCL_IOMUX_PMM_BYTES] = {};
    // Entry i stands for field 1024 + i. Value 2 for field 1024 and value 1 for field 1029 are
    // both refused by iomux_set, but the walker still returns 0 and writes nothing.
    pmm[0] = 2;
    pmm[5] = 1;
    model.clear_trace();
    EXPECT_EQ(iomux_pmm_set_config(pmm), 0);
    EXPECT_TRUE(model.trace().empty());
    pmm[0] = 1;
    EXPECT_EQ(iomux_pmm_set_config(pmm), 0);
    EXPECT_EQ(writes().size(), 3u);

    EXPECT_EQ(iomux_set_config(nullptr), -255);
    EXPECT_EQ(iomux_pmm_set_config(nullptr), -255);
}

TEST_F(SeqTest, StepPairsWriteThePllWordFirst) {
    std::set<std::pair<int, bool>> numbers;
    for (const StepPair& p : cgu_retune_pairs()) {
        const std::uint32_t pll = C(4u * p.pll);
        ASSERT_FALSE(p.first.empty());
        EXPECT_EQ(p.first[0].addr, pll);
        EXPECT_EQ(p.second[0].addr, pll);
        // Bits 0 and 4 are set in the first half and cleared in the second, with the other bits
        // unchanged, as in 0x650F0011 followed by 0x650F0000. The one word allowed to keep them is
        // 0x01000011.
        EXPECT_EQ(p.first[0].value & 0x11, 0x11u);
        EXPECT_TRUE((p.second[0].value & 0x11) == 0 || p.second[0].value == 0x01000011);
        EXPECT_EQ(p.first[0].value & ~0x11u, p.second[0].value & ~0x11u);
        // insert reports false for a duplicate, so a number may appear twice only if pixin_set
        // differs.
        EXPECT_TRUE(numbers.insert({p.number, p.pixin_set}).second) << p.number;
    }
    // PATH_PIXIN does not map to one fixed kind of pair: PLL 7 at 148.5 MHz gets 5, the same as
    // PATH_INTEGER, while PLL 9 at 12.288 MHz gets 61, the same as PATH_DDFS.
    struct Case {
        int pll, path;
        std::uint32_t hz;
        int number;  // 0: refused
    } cases[] = {
        {7, PATH_INTEGER, 148500000, 5}, {7, PATH_DDFS, 148500000, 33}, {7, PATH_PIXIN, 148500000, 5},
        {9, PATH_INTEGER, 12288000, 29}, {9, PATH_DDFS, 12288000, 61},  {9, PATH_PIXIN, 12288000, 61},
        {7, PATH_INTEGER, 155000000, 5}, {7, PATH_DDFS, 155000000, 91}, {8, PATH_DDFS, 155000000, 0},
        {8, PATH_INTEGER, 148500000, 0}, {7, PATH_PIXIN, 74175824, 7},  {10, PATH_PIXIN, 5644800, 0},
    };
    for (const Case& c : cases) {
        const StepPair* p = cgu_find_pair(c.pll, c.path, c.hz);
        EXPECT_EQ(p ? p->number : 0, c.number) << c.pll << " " << c.hz;
    }
}

TEST_F(SeqTest, DdfsPairOfPll8) {
    const StepPair* p = cgu_find_pair(8, PATH_DDFS, 74250000);
    ASSERT_NE(p, nullptr);
    run(p->first);
    run(p->second);
    // Each half starts with the word of PLL 8 at 0x020. The second half returns 0x038 and 0x060 to
    // 0 but leaves 0x03C as the first half set it.
    EXPECT_EQ(writes(), (std::vector<RegWrite>{{C(0x020), 0x650F0011}, {C(0x038), 1}, {C(0x03C), 0x1FFFFFFF},
                                               {C(0x060), 0x10000}, {C(0x020), 0x650F0000}, {C(0x038), 0},
                                               {C(0x060), 0}}));
}

}  // namespace
}  // namespace r582::mcl::test
