// The clock unit's fixed sequences, built at compile time from the default
// plan and the per-preset changes against it.
#include "app_r582/bringup/mcl_cgu_seq.h"

namespace r582::mcl {
namespace {

using Step = SeqBuf<40>;

// Offsets here are relative to CGU; cgu_reset_sequence adds the base. range covers both of its end
// offsets, so 0x000 to 0x028 is eleven entries. Entries keep the order they are put in, and a
// repeated offset stays as a second write instead of replacing the first.
constexpr auto kReset = [] {
    SeqBuf<110> s;
    s.range(0x000, 0x028, 0x20000011);
    s.put(0x02C, 0x3);
    // Two words per channel, 8 bytes apart, from 0x030/0x034 up to 0x048/0x04C. expand uses the
    // same registers as control and increment of PLL7 to PLL10.
    for (std::uint32_t k = 0; k < 4; ++k) {
        s.put(0x030 + 8 * k, 0x1);
        s.put(0x034 + 8 * k, 0x7FFFFFFF);
    }
    s.put(0x050, 0);
    // Runs from 0x054/0x058 up to 0x06C/0x070. The second register of each pair is the one expand
    // calls lpf.
    for (std::uint32_t k = 0; k < 4; ++k) {
        s.put(0x054 + 8 * k, 0x7FFFFFFF);
        s.put(0x058 + 8 * k, 0xC0010000);
    }
    s.put(0x074, 0x3333);
    s.put(0x080, 0x3333);
    s.put(0x084, 0x4444);
    s.range(0x090, 0x0A8, 0);
    s.put(0x0AC, 0x11001111);
    s.range(0x0B0, 0x0B4, 0);
    s.put(0x0B8, 0x2000000);
    s.range(0x0BC, 0x0C0, 0);
    s.put(0x0C4, 0x80000000);
    s.put(0x0C8, 0);
    s.range(0x0D0, 0x0DC, 0);
    s.range(0x108, 0x124, 0);
    s.range(0x120, 0x124, 0);  // written twice on the chip as well
    s.range(0x160, 0x184, 0);
    s.range(0x200, 0x20C, 0);
    s.put(0x300, 0xC0000000);
    s.range(0x304, 0x350, 0);
    s.put(0x380, 0xFF3FFFFF);
    s.put(0x384, 0xFF7FFFFF);
    s.put(0x388, 0x180001);
    s.range(0x38C, 0x398, 0);
    s.put(0x800, 0x8000);
    return s;
}();
// Catches a dropped or doubled entry. The count includes the overlap at 0x120 and 0x124, where ten
// entries cover eight registers, so an intended change to the list has to change this number too.
static_assert(kReset.n == 104);

enum class Kind { fmax350, p400, p420, p425, p440, p450, p480, p500, chng1, chng2, pixin,
                  chng1_450, chng2_450, chng1_470, chng2_470, encode450 };

struct Steps {
    Step s[5];
};

// encode450 belongs to neither family, so is_chng names it separately and make handles it in the
// final else where the two families part.
constexpr bool is_chng1(Kind k) { return k == Kind::chng1 || k == Kind::chng1_450 || k == Kind::chng1_470; }
constexpr bool is_chng2(Kind k) { return k == Kind::chng2 || k == Kind::chng2_450 || k == Kind::chng2_470; }
constexpr bool is_chng(Kind k) { return is_chng1(k) || is_chng2(k) || k == Kind::encode450; }

// Builds one preset by filling the five steps with the default plan and then editing them for k.
// fmax350 matches none of the edits, so it is the default plan itself. The edits find earlier
// entries by offset, so the puts have to come first and the offsets stay without the CGU base
// until the last loop. Step 0 is the longest at 35 entries, against room for 40.
constexpr Steps make(Kind k) {
    Steps p;
    Step& s0 = p.s[0];
    s0.range(0x160, 0x184, 0x10000000);
    s0.put(0x300, 0xC0000000);
    s0.range(0x304, 0x310, 0);
    s0.put(0x314, 0x11101111);
    s0.put(0x318, 0x1211);
    s0.put(0x31C, 0);
    s0.put(0x320, 0x10110000);
    s0.put(0x324, 0x102210);
    s0.put(0x328, 0x121212);
    s0.put(0x32C, 0x6060000);
    s0.put(0x330, 0x1E1E1110);
    s0.put(0x334, 0x1112);
    s0.put(0x338, 0x1212DD11);
    s0.put(0x33C, 0x11111199);
    s0.put(0x340, 0x111122);
    s0.put(0x344, 0xAA1111);
    s0.put(0x348, 0x22000010);
    s0.range(0x34C, 0x350, 0);
    s0.put(0x380, 0x3C03FF);
    s0.put(0x384, 0x220000);
    s0.put(0x388, 0);
    s0.put(0x800, 0x1010001);

    // A PLL word sits at 4 times the PLL number and is written with bits 0 and 4 set, then with
    // them clear one step later. PLL0 to PLL2 are set here and cleared in step 2: 0x22360011
    // becomes 0x22360000.
    Step& s1 = p.s[1];
    s1.put(0x000, 0x22360011);
    s1.put(0x004, 0x233D0011);
    s1.put(0x008, 0x237C0111);

    Step& s2 = p.s[2];
    s2.put(0x000, 0x22360000);
    s2.put(0x004, 0x233D0000);
    s2.put(0x008, 0x237C0100);
    // PLL3 to PLL10 run one step behind the first three: bits 0 and 4 are set here and cleared in
    // step 3, so the two steps must cover the same PLLs.
    s2.put(0x00C, 0x21740F11);
    s2.put(0x010, 0x217C0B11);
    s2.put(0x014, 0x217C0F11);
    s2.put(0x018, 0x21620711);
    s2.range(0x01C, 0x020, 0x14E00F11);
    s2.range(0x024, 0x028, 0x245F0011);
    s2.put(0x034, 0x3FFFFFFF);
    s2.put(0x03C, 0x3FFFFFFF);
    s2.put(0x080, 0x2212);
    s2.put(0x084, 0x4411);

    // In the default plan this is not just step 2 with the low bits masked off: the words at
    // 0x00C, 0x010 and 0x014 also change their top digit, as in 0x21740F11 to 0x61740F00.
    Step& s3 = p.s[3];
    s3.put(0x00C, 0x61740F00);
    s3.put(0x010, 0x717C0B00);
    s3.put(0x014, 0x617C0F00);
    s3.put(0x018, 0x21620700);
    s3.range(0x01C, 0x020, 0x14E00F00);
    s3.range(0x024, 0x028, 0x245F0000);

    Step& s4 = p.s[4];
    s4.put(0x074, 0);
    s4.put(0x090, 0x22221111);
    s4.put(0x094, 0);
    s4.put(0x098, 0x2200);
    s4.put(0x09C, 0x1010001);
    s4.put(0x0A0, 0x2122);
    s4.put(0x0A4, 0x100010);
    s4.put(0x0A8, 0);
    s4.put(0x0AC, 0x22002121);
    s4.put(0x0B0, 0x2000101);
    s4.put(0x0B4, 0x1002);
    s4.put(0x0B8, 0x4000001);
    s4.put(0x0BC, 0x100000);
    s4.put(0x0C0, 0x1001000);
    s4.put(0x0C4, 0x90000020);
    s4.put(0x0C8, 0x2);
    // Repeats the word step 0 wrote to 0x800 with bit 5 added, after the rest of the plan has gone
    // out.
    s4.put(0x800, 0x1010021);

    // Step 0 variants.
    if (k == Kind::p400 || k == Kind::p420 || k == Kind::p425) {
        s0.set(0x32C, 0x7070000);
        s0.set(0x330, 0x1E1E1210);
        s0.set(0x334, 0x1122);
        s0.set(0x338, 0x2222FF11);
    }
    // These four presets share one step 0 and differ from each other just in the PLL3 word chosen
    // below.
    if (k == Kind::p440 || k == Kind::p450 || k == Kind::p480 || k == Kind::p500) {
        s0.set(0x320, 0x11110000);
        s0.set(0x32C, 0x9090000);
        s0.set(0x330, 0x1E1E1111);
        s0.set(0x334, 0x1122);
        s0.set(0x338, 0x22225522);
        s0.set(0x33C, 0x12111199);
        s0.set(0x340, 0x121222);
        s0.set(0x344, 0xAA1112);
    }
    if (is_chng(k)) {
        s0.set(0x314, 0x10101010);
        s0.set(0x318, 0x1210);
        s0.set(0x320, k == Kind::encode450 ? 0x11000000 : 0x11100000);
        s0.set(0x330, 0x1E1E1111);
        s0.set(0x33C, 0x11111099);
        s0.set(0x340, 0x111121);
    }

    // PLL3 word of the fixed-frequency presets (steps 2 and 3).
    std::uint32_t pll3 = 0;
    switch (k) {
        case Kind::p400: pll3 = 0x117C0E00; break;
        case Kind::p420: pll3 = 0x21680B00; break;
        case Kind::p425: pll3 = 0x313D0600; break;
        case Kind::p440: pll3 = 0x216D0B00; break;
        case Kind::p450: pll3 = 0x11950F00; break;
        case Kind::p480: pll3 = 0x119F0F00; break;
        case Kind::p500: pll3 = 0x217C0B00; break;
        default: break;
    }
    // Zero means the default PLL3 word stays, or that a later branch sets its own. For p400, step
    // 2 gets 0x117C0E11 and step 3 gets 0x117C0E00. Both have to change together, or step 3 would
    // put the default setting back.
    if (pll3) {
        s2.set(0x00C, pll3 | 0x11);
        s3.set(0x00C, pll3);
    }

    // P is the step 2 word of PLL3 and Q that of PLL6. Within a family these two are the whole
    // difference: chng1, chng1_450 and chng1_470 share every other write.
    if (is_chng(k)) {
        std::uint32_t P = 0, Q = 0;
        switch (k) {
            case Kind::chng1: case Kind::chng2: P = 0x313D0611, Q = 0x11580111; break;
            case Kind::chng1_450: case Kind::chng2_450: P = 0x714A0711, Q = 0x115D0111; break;
            case Kind::chng1_470: case Kind::chng2_470: P = 0x119C0F11, Q = 0x11610111; break;
            default: P = 0x214A0811, Q = 0x115D0111; break;  // encode_450
        }
        // The default step 1 has no entry for 0x04C to edit, so this one is appended. In expand's
        // terms it is the PLL10 increment, and it is in place before step 2 writes the matching
        // control word at 0x048.
        s1.put(0x04C, 0x33333333);
        s2.set(0x00C, P);
        s2.set(0x018, Q);
        s2.set(0x028, 0x55110111);
        s2.set(0x080, 0x2512);
        s2.set(0x084, 0x3411);
        // Placed behind 0x03C so that it still goes out ahead of 0x080 and 0x084; a plain put
        // would make it the last write of the step.
        s2.insert_after(0x03C, 0x048, 0x10);
        // Bits 0 and 4 are all that the low byte holds in P and Q, so clearing the byte gives the
        // step 3 word: 0x313D0611 becomes 0x313D0600.
        s3.set(0x00C, P & ~0xFFu);
        s3.set(0x014, 0x217C0F00);
        s3.set(0x018, Q & ~0xFFu);
        s3.set(0x028, 0x55110100);
        s4.set(0x074, 0x2000);
        s4.set(0x09C, 0x1000001);
        s4.set(0x0A0, 0x100);
        s4.set(0x0B0, k == Kind::encode450 ? 0x20000100 : 0x100);
        s4.set(0x0B4, 0x2002);
        s4.set(0x0B8, 0x4000000);
        s4.set(0x0C0, 0x1001004);
        // The chng2 family keeps the default 0 at 0x094 and 2 at 0x0C8; the other two branches
        // replace both along with 0x098.
        if (is_chng1(k)) {
            s4.set(0x094, 0x202);
            s4.set(0x098, 0x2002202);
            s4.set(0x0C8, 0x2000002);
        } else if (is_chng2(k)) {
            s4.set(0x098, 0x2202);
        } else {
            s4.set(0x094, 0x220202);
            s4.set(0x098, 0x2002222);
            s4.set(0x0C8, 0x2000002);
        }
    }

    if (k == Kind::pixin) {
        s1.set(0x000, 0x531F0111);
        s1.set(0x004, 0x531F0111);
        // Steps 2 and 3 start again from empty buffers, because this plan writes registers, such
        // as 0x058 and 0x074, that have no entry in the default ones. A change to those default
        // steps therefore does not reach pixin.
        s2 = Step{};
        s2.range(0x000, 0x004, 0x531F0100);
        s2.put(0x008, 0x237C0100);
        s2.put(0x00C, 0x21740F11);
        s2.put(0x010, 0x217C0B11);
        s2.put(0x014, 0x217B0F11);
        s2.put(0x018, 0x31AF0111);
        s2.put(0x01C, 0x343F0111);
        s2.put(0x020, 0x14E00F11);
        s2.range(0x024, 0x028, 0x245F0011);
        // The four channels get control 1, a 0x3FFFFFFF increment and, in the next loop, 0x10000
        // at their lpf register. Step 3 zeroes control and lpf but leaves the increments, the same
        // pattern expand follows for a single PLL.
        for (std::uint32_t d = 0; d < 4; ++d) {
            s2.put(0x030 + 8 * d, 0x1);
            s2.put(0x034 + 8 * d, 0x3FFFFFFF);
        }
        for (std::uint32_t d = 0; d < 4; ++d) s2.put(0x058 + 8 * d, 0x10000);
        s2.put(0x074, 0x1010);
        s2.put(0x080, 0x2422);
        s2.put(0x084, 0);
        s3 = Step{};
        s3.put(0x00C, 0x61740F00);
        s3.put(0x010, 0x717C0B00);
        s3.put(0x014, 0x617B0F00);
        s3.put(0x018, 0x31AF0100);
        s3.put(0x01C, 0x343F0100);
        s3.put(0x020, 0x14E00F00);
        s3.range(0x024, 0x028, 0x245F0000);
        for (std::uint32_t d = 0; d < 4; ++d) s3.put(0x030 + 8 * d, 0);
        for (std::uint32_t d = 0; d < 4; ++d) s3.put(0x058 + 8 * d, 0);
    }
    // The first entry of step 4 is the write of 0 to 0x074. Dropping it lets pixin keep the 0x1010
    // from its step 2, and p400 leaves the register as it was before the plan. This relies on
    // 0x074 staying the first put of step 4.
    if (k == Kind::p400 || k == Kind::pixin) s4.drop_first();

    // Has to run once and after the last edit. From here the addresses are absolute, 0x00C being
    // 0xBE70000C, and an edit by bare offset would no longer find its entry.
    for (Step& s : p.s)
        for (std::size_t i = 0; i < s.n; ++i) s.w[i].addr += CGU;
    return p;
}

struct Def {
    std::uint32_t number;
    const char* name;
    Kind kind;
};
// Presets are searched by number, so rows may stand in any order and numbers may have gaps, but a
// repeated number would hide the later row. A new kind also needs its edits in make; without them
// it gets the default plan.
constexpr Def kDefs[] = {
    {2, "fmax_350", Kind::fmax350},   {3, "400", Kind::p400},
    {4, "450", Kind::p450},           {5, "420", Kind::p420},
    {6, "440", Kind::p440},           {10, "480", Kind::p480},
    {11, "500", Kind::p500},          {12, "chng1", Kind::chng1},
    {13, "chng2", Kind::chng2},       {14, "425", Kind::p425},
    {15, "pixin", Kind::pixin},       {16, "chng1_450", Kind::chng1_450},
    {17, "chng2_450", Kind::chng2_450}, {18, "chng1_470", Kind::chng1_470},
    {19, "chng2_470", Kind::chng2_470}, {20, "encode_450", Kind::encode450},
};
constexpr std::size_t kPresetCount = std::size(kDefs);

// The write lists have static storage of their own, and kPresets takes its sequences from the row
// with the same index.
constexpr auto kSteps = [] {
    std::array<Steps, kPresetCount> a{};
    for (std::size_t i = 0; i < kPresetCount; ++i) a[i] = make(kDefs[i].kind);
    return a;
}();

constexpr auto kPresets = [] {
    std::array<CguPreset, kPresetCount> a{};
    for (std::size_t i = 0; i < kPresetCount; ++i) {
        a[i].number = kDefs[i].number;
        a[i].name = kDefs[i].name;
        for (int s = 0; s < 5; ++s) a[i].steps[s] = kSteps[i].s[s].seq();
    }
    return a;
}();

// ---- step pairs ----

struct PairDef {
    std::uint8_t pll, path;
    // Not unique by itself: 5 is both an integer pair and a pixel-input pair of PLL7, so it has to
    // be read together with pixin_set.
    std::uint16_t number;
    bool pixin_set;
    // w is the PLL word as the second step leaves it. inc is written on the DDFS and pixel-input
    // paths; integer rows carry 0, which is not sent.
    std::uint32_t w, inc;
    // A full list, as in pair 15, has no closing 0. Rates in one row get identical writes, so
    // whatever tells 27 MHz from 54 MHz lies outside the pair.
    std::array<std::uint32_t, 5> rates;  // 0 ends the list
};

// w | 0x11 equals w here, so both steps write 0x01000011 to the PLL.
constexpr std::uint32_t kNoW = 0x01000011;  // integer audio pair that keeps bits 0 and 4 set

// Under one PLL word, inc scales with the rate: with 0x640F0100, 148.5 MHz takes 0x3FFFFFFF and
// 108 MHz takes 0x2E8BA2E7, about 8/11 of it. 155 MHz needs 0x42CD250F, so 0x3FFFFFFF is not an
// upper limit.
constexpr PairDef kPairDefs[] = {
    // PLL7, integer path
    {7, PATH_INTEGER, 5, false, 0x14E00700, 0, {148500000, 155000000}},
    {7, PATH_INTEGER, 7, false, 0x15E00700, 0, {74250000}},
    {7, PATH_INTEGER, 9, false, 0x456C0300, 0, {72000000}},
    {7, PATH_INTEGER, 11, false, 0x44280100, 0, {108000000, 108108000}},
    {7, PATH_INTEGER, 13, false, 0x15E00A00, 0, {27000000, 27027000, 54000000, 54054000}},
    {7, PATH_INTEGER, 15, false, 0x55120000, 0, {25000000, 25200000, 50000000, 50350000, 50400000}},
    {7, PATH_INTEGER, 17, false, 0x14FC0800, 0, {148351648}},
    {7, PATH_INTEGER, 19, false, 0x15FC0800, 0, {74175824}},
    // PLL9 and PLL10, integer path
    {9, PATH_INTEGER, 21, false, 0x133A0000, 0, {90316800}},
    {9, PATH_INTEGER, 23, false, 0x133F0000, 0, {98304000}},
    {9, PATH_INTEGER, 25, false, 0x143F0000, 0, {49152000}},
    {9, PATH_INTEGER, 27, false, 0x143A0000, 0, {5644800, 11289600, 22579200, 45158400}},
    {9, PATH_INTEGER, 29, false, kNoW, 0, {12288000, 24576000}},
    {10, PATH_INTEGER, 67, false, 0x133A0000, 0, {90316800}},
    {10, PATH_INTEGER, 69, false, 0x133F0000, 0, {98304000}},
    {10, PATH_INTEGER, 71, false, 0x143F0000, 0, {49152000}},
    {10, PATH_INTEGER, 73, false, 0x143A0000, 0, {5644800, 11289600, 22579200, 45158400}},
    {10, PATH_INTEGER, 75, false, kNoW, 0, {12288000, 24576000}},
    // PLL7 and PLL8, DDFS path
    {7, PATH_DDFS, 33, false, 0x640F0100, 0x3FFFFFFF, {148500000}},
    {7, PATH_DDFS, 35, false, 0x650F0000, 0x1FFFFFFF, {74250000}},
    {7, PATH_DDFS, 37, false, 0x650F0000, 0x1F07C1EF, {72000000}},
    {7, PATH_DDFS, 39, false, 0x640F0100, 0x2E8BA2E7, {108000000}},
    {7, PATH_DDFS, 41, false, 0x650F0000, 0x1745D173, {27000000, 54000000}},
    {7, PATH_DDFS, 43, false, 0x650F0000, 0x158C7F90, {25000000, 50000000}},
    {7, PATH_DDFS, 45, false, 0x640F0100, 0x3FEFA1E1, {148351648}},
    {7, PATH_DDFS, 47, false, 0x650F0000, 0x1FF7D0F0, {74175824}},
    {7, PATH_DDFS, 49, false, 0x640F0100, 0x2E978D4E, {108108000}},
    {7, PATH_DDFS, 51, false, 0x650F0000, 0x174BC6A6, {27027000, 54054000}},
    {7, PATH_DDFS, 53, false, 0x650F0000, 0x15B31D21, {50350000}},
    {7, PATH_DDFS, 55, false, 0x650F0000, 0x15B8A15A, {25200000, 50400000}},
    {7, PATH_DDFS, 91, false, 0x640F0100, 0x42CD250F, {155000000}},
    {8, PATH_DDFS, 93, false, 0x640F0100, 0x3FFFFFFF, {148500000}},
    {8, PATH_DDFS, 95, false, 0x650F0000, 0x1FFFFFFF, {74250000}},
    {8, PATH_DDFS, 97, false, 0x650F0000, 0x1F07C1EF, {72000000}},
    {8, PATH_DDFS, 99, false, 0x640F0100, 0x2E8BA2E7, {108000000}},
    {8, PATH_DDFS, 101, false, 0x650F0000, 0x1745D173, {27000000, 54000000}},
    {8, PATH_DDFS, 103, false, 0x650F0000, 0x158C7F90, {25000000, 50000000}},
    {8, PATH_DDFS, 105, false, 0x640F0100, 0x3FEFA1E1, {148351648}},
    {8, PATH_DDFS, 107, false, 0x650F0000, 0x1FF7D0F0, {74175824}},
    {8, PATH_DDFS, 109, false, 0x640F0100, 0x2E978D4E, {108108000}},
    {8, PATH_DDFS, 111, false, 0x650F0000, 0x174BC6A6, {27027000, 54054000}},
    {8, PATH_DDFS, 113, false, 0x650F0000, 0x15B31D21, {50350000}},
    {8, PATH_DDFS, 115, false, 0x650F0000, 0x15B8A15A, {25200000, 50400000}},
    // PLL9 and PLL10, DDFS path
    {9, PATH_DDFS, 57, false, 0x74070000, 0x26ECA644, {90316800}},
    {9, PATH_DDFS, 59, false, 0x74070000, 0x2A5DE082, {98304000}},
    {9, PATH_DDFS, 61, false, 0x550F0000, 0x152EF040, {6144000, 12288000, 24576000, 49152000}},
    {9, PATH_DDFS, 63, false, 0x550F0000, 0x13765321, {5644800, 11289600, 22579200, 45158400}},
    {9, PATH_DDFS, 65, false, 0x650F0000, 0x1C3E95AC, {4096000, 8192000, 16384000}},
    {10, PATH_DDFS, 77, false, 0x74070000, 0x26ECA644, {90316800}},
    {10, PATH_DDFS, 79, false, 0x74070000, 0x2A5DE082, {98304000}},
    {10, PATH_DDFS, 81, false, 0x550F0000, 0x152EF040, {6144000, 12288000, 24576000, 49152000}},
    {10, PATH_DDFS, 83, false, 0x550F0000, 0x13765321, {5644800, 11289600, 22579200, 45158400}},
    {10, PATH_DDFS, 85, false, 0x650F0000, 0x1C3E95AC, {4096000, 8192000, 16384000}},
    // pixel-input path: DDFS pairs with a full-scale increment
    {7, PATH_PIXIN, 5, true, 0x343F0100, 0x3FFFFFFF, {148500000, 148351648}},
    {7, PATH_PIXIN, 7, true, 0x353F0100, 0x3FFFFFFF, {74250000, 74175824}},
    {7, PATH_PIXIN, 13, true, 0x15FF0A00, 0x3FFFFFFF, {27000000}},
    {8, PATH_PIXIN, 9, true, 0x343F0100, 0x3FFFFFFF, {148500000, 148351648}},
    {8, PATH_PIXIN, 11, true, 0x353F0100, 0x3FFFFFFF, {74250000, 74175824}},
    {8, PATH_PIXIN, 15, true, 0x15FF0A00, 0x3FFFFFFF, {27000000}},
    {9, PATH_PIXIN, 61, true, 0x15690400, 0x3FFFFFFF, {6144000, 12288000, 24576000, 49152000}},
    {10, PATH_PIXIN, 81, true, 0x15690400, 0x3FFFFFFF, {6144000, 12288000, 24576000, 49152000}},
};
constexpr std::size_t kPairCount = std::size(kPairDefs);

struct PairSteps {
    SeqBuf<4> first, second;
};

// Turns a row into two steps of absolute writes. Pair 39 first sends 0x640F0111 to 0x01C, 1 to
// 0x030, 0x2E8BA2E7 to 0x034 and 0x10000 to 0x058, all relative to CGU; its second step sends
// 0x640F0100 to 0x01C and zeroes 0x030 and 0x058.
constexpr PairSteps expand(const PairDef& d) {
    PairSteps p;
    // pll has to be 7 to 10, as a smaller one would wrap. PLL10 gives k = 3: word at 0x028,
    // control at 0x048, increment at 0x04C and lpf at 0x070.
    const std::uint32_t k = d.pll - 7u;
    const std::uint32_t pll = CGU + 4u * d.pll, ctrl = CGU + 0x030 + 8 * k,
                        incr = CGU + 0x034 + 8 * k, lpf = CGU + 0x058 + 8 * k;
    const std::uint32_t set = d.w | 0x11;
    // The integer path does not touch the increment register, which keeps its last value while the
    // control word is 0.
    if (d.path == PATH_INTEGER) {
        p.first.put(pll, set);
        p.first.put(lpf, 0);
        if (d.pll >= 9) p.first.put(CGU + 0x310, 0);
        p.second.put(pll, d.w);
        p.second.put(ctrl, 0);
    } else {
        // Pixel-input rows take this branch too. The first step fills all four slots of its
        // buffer, so a fifth write would need a larger SeqBuf.
        p.first.put(pll, set);
        p.first.put(ctrl, 1);
        p.first.put(incr, d.inc);
        p.first.put(lpf, 0x10000);
        p.second.put(pll, d.w);
        p.second.put(ctrl, 0);
        p.second.put(lpf, 0);
    }
    return p;
}

constexpr auto kPairSteps = [] {
    std::array<PairSteps, kPairCount> a{};
    for (std::size_t i = 0; i < kPairCount; ++i) a[i] = expand(kPairDefs[i]);
    return a;
}();

// Entry i has to describe row i of kPairDefs: cgu_find_pair matches on the row, which holds the
// rates, and returns the entry at the same index.
constexpr auto kPairs = [] {
    std::array<StepPair, kPairCount> a{};
    for (std::size_t i = 0; i < kPairCount; ++i) {
        const PairDef& d = kPairDefs[i];
        a[i] = {d.pll, d.path, d.number, d.pixin_set, kPairSteps[i].first.seq(), kPairSteps[i].second.seq()};
    }
    return a;
}();

// Pair 31 touches the registers expand would use for PLL8 on the integer path. The other three set
// a PLL word plus 0x080 or 0x084, and their second step leaves that extra register alone.
constexpr RegWrite kSrc31a[] = {{CGU + 0x020, 0x45280111}, {CGU + 0x060, 0}};
constexpr RegWrite kSrc31b[] = {{CGU + 0x020, 0x45280100}, {CGU + 0x038, 0}};
constexpr RegWrite kSrc87a[] = {{CGU + 0x000, 0x31570011}, {CGU + 0x084, 0}};
constexpr RegWrite kSrc87b[] = {{CGU + 0x000, 0x31570000}};
constexpr RegWrite kSrc89a[] = {{CGU + 0x020, 0x650F0A11}, {CGU + 0x084, 0x10}};
constexpr RegWrite kSrc89b[] = {{CGU + 0x020, 0x650F0A00}};
constexpr RegWrite kSrc117a[] = {{CGU + 0x018, 0x31570011}, {CGU + 0x080, 0x2412}};
constexpr RegWrite kSrc117b[] = {{CGU + 0x018, 0x31570000}};

// These have no rate and are not part of kPairs, so neither cgu_find_pair nor cgu_retune_pairs
// returns them.
constexpr StepPair kSourcePairs[] = {
    {0, PATH_INTEGER, 31, false, kSrc31a, kSrc31b},
    {0, PATH_INTEGER, 87, false, kSrc87a, kSrc87b},
    {0, PATH_INTEGER, 89, false, kSrc89a, kSrc89b},
    {0, PATH_INTEGER, 117, false, kSrc117a, kSrc117b},
};

}  // namespace

Seq cgu_reset_sequence() {
    // The base is added to a copy at compile time, so repeated calls cannot add it twice and
    // kReset keeps its bare offsets.
    static constexpr auto s = [] {
        auto r = kReset;
        for (std::size_t i = 0; i < r.n; ++i) r.w[i].addr += CGU;
        return r;
    }();
    return s.seq();
}

std::span<const CguPreset> cgu_presets() { return kPresets; }

// Returns null for a number without a row, such as 7; there is no fall back to the default plan.
const CguPreset* cgu_find_preset(std::uint32_t number) {
    for (const CguPreset& p : kPresets)
        if (p.number == number) return &p;
    return nullptr;
}

std::span<const StepPair> cgu_retune_pairs() { return kPairs; }

// The arguments are compared without narrowing, so pll 263 does not pass for 7. Rates have to
// match to the hertz: 148351648 is found, 148352000 is not.
const StepPair* cgu_find_pair(int pll, int path, std::uint32_t hz) {
    for (std::size_t i = 0; i < kPairCount; ++i) {
        const PairDef& d = kPairDefs[i];
        if (d.pll != pll || d.path != path) continue;
        // Short lists are padded with zeros, so without the r != 0 test a request for 0 Hz would
        // match a row.
        for (std::uint32_t r : d.rates)
            if (r != 0 && r == hz) return &kPairs[i];
    }
    return nullptr;
}

const StepPair* cgu_source_pair(int first_step) {
    for (const StepPair& p : kSourcePairs)
        if (p.number == first_step) return &p;
    return nullptr;
}

}  // namespace r582::mcl
