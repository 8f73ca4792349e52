// The soak's judgement of a held set: each variable's rule, what a set
// touches and which of the sets in a read-back's window decide it, and the
// edit of a web page's values. Expected values are the variable table's and
// the limit rules' own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/r582_trc/soak/snmp_face.h"
#include "tests/r582_trc/soak/soak_rules.h"

using namespace r582;
using namespace r582::soak;

namespace {

// Converts to 32 bits modulo 2^32, so the tables can write negative settings as they read: -1 goes
// to the rules as 0xFFFFFFFF and -1600 as 4294965696.
constexpr std::uint32_t U(std::int64_t v) { return std::uint32_t(v); }

// A row lists its fields in this order and may stop after `want`. The trailing five are
// positional, so a row that needs just the last must spell out the four before it, as the
// multi-screen row does with `1, 7, 0, 0x10003, 2`.
struct Case {
    const char* what;
    std::uint32_t id;
    // `value` is what the set asks for and `before` is what was stored until then. Many rules fall
    // back to `before`, so the two usually differ, to show which one was taken.
    std::int64_t value, before;
    std::vector<std::uint32_t> inputs;  // id, value pairs
    // The order counts, because the list is also compared as text: {4, 0} matches "4 or 0" but not
    // "0 or 4".
    std::vector<std::int64_t> want;     // every value the read-back may show
    // The defaults describe the SD port most rows use. The interlaced row differs in bit 16 of
    // `rate` alone, 0x00003 against 0x10003.
    std::uint32_t work_type = 1, half = 7, firmware = 0, rate = 0x10003, port_mode = 1;
};

// Puts each value of the row into the slot where the variable's own input list names that id. An
// id the variable does not list is dropped without a message, and a slot the row does not fill
// keeps what `RuleInputs` starts with, so a mistyped id shows up only through a wrong result.
RuleInputs inputs_of(const HeldVar& v, const Case& c) {
    RuleInputs in;
    in.work_type = c.work_type;
    in.port_mode = c.port_mode;
    in.half_config = c.half;
    in.firmware = c.firmware;
    in.input_rate = c.rate;
    // Adding 1 to `k`, rather than taking 1 from the size, keeps an empty list from wrapping
    // around. It also ignores a last id that has no value after it.
    for (std::size_t k = 0; k + 1 < c.inputs.size(); k += 2)
        for (std::size_t i = 0; i < kInputs; ++i)
            if (v.inputs[i] == c.inputs[k]) in.var[i] = c.inputs[k + 1];
    return in;
}

}  // namespace

TEST(SoakHeldRule, EachVariablesRuleGivesItsReadBack) {
    // A label starting with "..." continues the row above it, so such rows have to stay together.
    // Stored values are chosen to tell fallbacks apart: GOP length 0 over a stored 25 gives 25,
    // but over a stored 400, itself out of range, gives the default 12. The system rate row has
    // 100 both asked and stored, which leaves only the default.
    const Case cases[] = {
        {"a clamp takes a value in range", 1819, 40, 12, {}, {40}},
        {"a GOP length of 0 keeps the one stored in range", 1819, 0, 25, {}, {25}},
        {"... else its default", 1819, 0, 400, {}, {12}},
        {"signed: -1 is out of range", 2111, -1600, -5, {}, {-5}},
        {"store", 1897, 7, 0, {}, {7}},
        {"video off is in range", 1813, 0, 1, {}, {0}},
        {"SD port: resolution codes 1 to 7 put back", 1815, 1, 8, {}, {8}},
        {"... 7", 1815, 7, 0, {}, {0}},
        {"SD port: code 13 taken", 1815, 13, 8, {}, {13}},
        {"HD port: code 13 put back", 1815, 13, 3, {}, {3}, 2},
        {"a code past the list keeps the one stored", 1815, -1, 9, {}, {9}},
        {"bit rate below 300000, MPEG-2 on SD", 1816, 100000, 4000000, {1814, 1}, {600000}},
        {"MPEG-2 on SD at most 7000000", 1816, 20000000, 4000000, {1814, 1}, {7000000}},
        {"H.264 on HD at least 500000", 1816, 300000, 4000000, {1814, 0}, {500000}, 2},
        {"H.264 on SD: the floor of 300000 alone", 1816, 100000, 4000000, {1814, 0}, {300000}},
        {"an encoder type the rules do not name: either bound", 1816, 20000000, 4000000, {1814, 5}, {7000000}},
        {"GOP structure kept to 1..6", 1817, 9, 4, {1828, 4}, {4}},
        {"set frame rate 16: GOP structure 2", 1817, 5, 4, {2144, 16, 1828, 4}, {2}},
        {"... 17", 1817, 5, 4, {2144, 17, 1828, 4}, {2}},
        {"baseline profile: GOP structure 1", 1817, 5, 4, {1828, 0}, {1}},
        {"GOP minimum kept to the maximum", 1818, 5, 2, {1817, 3, 1828, 4}, {2}},
        {"MPEG-2 refuses rate control 4", 1821, 4, 0, {1814, 1}, {0}},
        {"VBR in a statmux group put back", 1821, 1, 2, {1814, 0, 2142, 2}, {2}},
        {"... and a stored 4 under MPEG-2 may be corrected", 1821, 4, 4, {1814, 1}, {4, 0}},
        {"... as a stored VBR in a statmux group", 1821, 1, 1, {1814, 0, 2142, 2}, {1, 0}},
        {"H.264 profile 2 becomes 4", 1828, 2, 3, {1814, 0}, {4}},
        {"... refused for MPEG-2", 1828, 2, 3, {1814, 1}, {3}},
        {"an interlaced input's profile 0 becomes 3", 1828, 0, 4, {1814, 0}, {3}, 1, 7, 0, 0x00003},
        {"CABAC 0 under the baseline profile", 1830, 1, 0, {1814, 0, 1828, 0}, {0}},
        {"MPEG-2 profile always 3", 1832, 1, 0, {1814, 1}, {3}},
        {"... refused for H.264", 1832, 1, 0, {1814, 0}, {0}},
        {"ETE delay refused under rate control 4", 1918, 4000, 4500, {1821, 4}, {4500}},
        {"ETE delay clamp", 1918, 9000, 4000, {1821, 0}, {4000}},
        {"VBR target under VBR", 2113, 30, 11, {1821, 1}, {30}},
        {"... kept to 1..56", 2113, 57, 20, {1821, 1}, {20}},
        {"... refused under another rate control", 2113, 30, 11, {1821, 2}, {11}},
        {"the statmux group the statistics page shows: stored", 2143, 2, 0, {}, {2}},
        {"FPGA ratio 3 for resolution 0", 2112, 1, 3, {1815, 0}, {3}},
        {"FPGA ratio kept for resolution 8", 2112, 1, 3, {1815, 8}, {1}},
        {"... but on a multi-screen port", 2112, 1, 3, {1815, 8}, {3}, 1, 7, 0, 0x10003, 2},
        {"ALC mode refused with every track off", 1881, 1, 0, {}, {0}},
        {"ALC mode with a track on", 1881, 1, 0, {1842, 1}, {1}},
        {"sample rate refused unless a track transcodes", 1880, 1, 0, {1840, 2}, {0}},
        {"sample rate with track 3 transcoding", 1880, 5, 1, {1843, 3}, {1}},
        {"track 1's volume: its own track transcodes", 1865, 30, 0, {1841, 3}, {30}},
        {"... not track 0's", 1865, 30, 0, {1840, 3}, {0}},
        {"output standard 5 under firmware 2 becomes 4", 1844, 5, 1, {1840, 3}, {4}, 1, 7, 2},
        {"track 1's standard at most 6", 1845, 7, 2, {1841, 3}, {2}},
        {"AAC mode of a transcoding AAC track", 1884, 1, 0, {1840, 3, 1844, 2}, {1}},
        {"... kept to 0..1", 1884, 2, 1, {1840, 3, 1844, 3}, {1}},
        {"... refused for Layer II", 1884, 1, 0, {1840, 3, 1844, 4}, {0}},
        {"... refused for a track that does not transcode", 1884, 1, 0, {1840, 2, 1844, 1}, {0}},
        {"track 1's AAC mode: its own track", 1885, 1, 0, {1841, 3, 1845, 1, 1840, 0, 1844, 4}, {1}},
        {"SD port: multichannel becomes stereo", 1872, 3, 0, {1840, 3, 1844, 1}, {1}},
        {"HD port: multichannel kept", 1872, 3, 0, {1840, 3, 1844, 1}, {3}, 2},
        {"HE-AAC v2 is stereo only", 1872, 0, 1, {1840, 3, 1844, 3}, {1}, 2},
        {"Layer II multichannel becomes stereo", 1872, 3, 0, {1840, 3, 1844, 4}, {1}, 2},
        {"a sample rate other than 0: multichannel becomes stereo", 1872, 3, 0, {1840, 3, 1844, 1, 1880, 1}, {1}, 2},
        {"statmux maximum clamp", 2133, 100, 700000, {}, {700000}},
        {"statmux system rate default", 2135, 100, 100, {}, {20000000}},
        {"SD half: logo x at most 719", 1922, 1000, 0, {}, {719}},
        {"HD half: logo x kept", 1922, 1000, 0, {}, {1000}, 2, 8},
        {"SD half: a position with the top bit set", 1923, -5, 0, {}, {-5, 575}},
        {"scroll mode refused without a logo type", 2093, 1, 0, {1924, 0}, {0}},
        {"a looping EAS crawl's speed 0 becomes 5", 2094, 0, 7, {1924, 2, 2109, 3}, {5}},
        {"... one that does not loop keeps 0", 2094, 0, 7, {1924, 2, 2109, 0}, {0}},
        {"scroll speed clamp", 2094, 30, 7, {1924, 1}, {7}},
        {"logo width on SD at most 720", 2145, 1000, 600, {1924, 1}, {600}},
        {"logo width on HD up to 1920", 2145, 1000, 600, {1924, 1}, {1000}, 2},
        {"logo download toggles", 2110, 9, 1, {}, {0}},
        {"... from 0", 2110, 0, 0, {}, {1}},
        {"an EAS window's second: stored", 2098, 33, 0, {1924, 2, 2095, 0}, {33}},
        {"an always-on EAS crawl: length may read a whole day", 2099, 30, 0, {1924, 2, 2095, 0}, {30, 1440}},
        {"... a scheduled one: as set", 2103, 30, 0, {1924, 2, 2095, 1}, {30}},
    };
    for (const Case& c : cases) {
        const HeldVar* v = held_var(c.id);
        // Stops the whole test at an id that is not held, since the next line dereferences the
        // pointer.
        ASSERT_NE(v, nullptr) << c.what;
        const Expect e = expected(*v, U(c.value), U(c.before), inputs_of(*v, c));
        std::string want;
        // Builds the wording `text()` is expected to use, with signed numbers joined by " or ".
        // The logo position row {-5, 575} becomes "-5 or 575".
        for (std::int64_t w : c.want) want += (want.empty() ? "" : " or ") + std::to_string(std::int32_t(w));
        // The text comparison catches a value too many, which the `holds` checks below would let
        // through. Those in turn show that the values accepted are the ones printed.
        EXPECT_EQ(e.text(), want) << c.what;
        for (std::int64_t w : c.want) EXPECT_TRUE(e.holds(U(w))) << c.what;
    }
}

// A refused set (an answer other than 0) reads the value before, even
// where the rule would have taken the value or clamped it.
TEST(SoakHeldRule, ARefusedSetReadsTheValueBefore) {
    // Hides the file's wider `Case` inside this test. It adds the set's answer and has a single
    // wanted value, as no row here allows two.
    struct Case {
        const char* what;
        std::uint32_t id;
        std::int64_t answer, value, before, want;
    } cases[] = {
        {"a store refused", 1897, 1, 7, 3, 3},
        {"a clamp refused", 1819, -1, 400, 25, 25},
        {"a toggle refused", 2110, 1, 1, 0, 0},
        {"answered 0: the rule", 1819, 0, 400, 25, 25},
        {"answered 0: stored", 1897, 0, 7, 3, 7},
    };
    for (const Case& c : cases) {
        // The store rows show the difference: 7 over 3 reads 3 when refused and 7 when answered 0.
        // The clamp rows read 25 both ways, because 400 is out of range anyway. Each id in this
        // table must be a held one, as the lookup is dereferenced directly.
        const Expect e = expected_after(*held_var(c.id), c.answer, U(c.value), U(c.before), RuleInputs{});
        EXPECT_EQ(e.text(), std::to_string(c.want)) << c.what;
    }
}

TEST(SoakHeldRule, EveryIdSetIsHeldOrLeftOutOnce) {
    // Compares addresses, not contents. If two entries shared an id, the lookup could return only
    // one of them and the other would fail here.
    for (const HeldVar& v : kHeld) EXPECT_EQ(held_var(v.id), &v) << v.id << " held twice";
    // A copy, so the ids appended below do not change the shared list.
    std::vector<std::uint32_t> all = kOtherSetIds;
    for (const SetPage& p : kSetPages) all.insert(all.end(), p.ids.begin(), p.ids.end());
    // The held and left-out ids are added too, so the check covers those two lists as well as what
    // the pages set.
    for (const HeldVar& v : kHeld) all.push_back(v.id);
    for (const LeftOut& l : kLeftOut) all.insert(all.end(), l.ids.begin(), l.ids.end());
    EXPECT_EQ(unaccounted_ids(all), std::vector<std::string>{});
    // The ids the web pages, the card-wide rows and the registry's send
    // request set, each accounted.
    for (std::uint32_t id : {2113u, 1884u, 1885u, 2131u, 2143u, 2151u, 1803u, 1804u})
        EXPECT_EQ(unaccounted_ids({id}), std::vector<std::string>{}) << id;
    // Shows that the check can fail, and that it names the missing id alone: 2113 is held and does
    // not appear in the message.
    EXPECT_EQ(unaccounted_ids({1834, 2113}),
              std::vector<std::string>{"id 1834 is set by the soak and neither held nor left out"});
    const std::uint32_t asked[] = {1823, 1881, 1919, 2098, 2099, 2103, 2107, 2113, 1884, 1885};
    // Stricter than the check above: these ids must be held, and being left out with a reason
    // would not do.
    for (std::uint32_t id : asked) EXPECT_NE(held_var(id), nullptr) << id;
    for (std::uint32_t id : {1823u, 1881u, 1919u}) EXPECT_TRUE(held_var(id)->pause_status) << id;
    // Logo slots repeat seven columns from 1919. Slot 3's fifth column is 1919 + 21 + 4 = 1944,
    // which goes back to slot 0's id, 1944 - 21 = 1923.
    EXPECT_EQ(column_var(1919 + 7 * 3 + 4), 1923u) << "logo slot 3's y position";
    // 1961 is 1919 + 7 * 6, just where a slot 6 would start. It maps to itself, so the folding has
    // to end before it.
    EXPECT_EQ(column_var(1961), 1961u);
    // Three ids in a row become a range, while a pair such as 1887, 1888 stays written out. The
    // order given is kept.
    EXPECT_EQ(ids_text({363, 364, 365, 1602, 1887, 1888, 1894}), "363-365, 1602, 1887, 1888, 1894");
}

// What a set touches against a held read-back's cell and rule inputs.
TEST(SoakSetTouches, AnOverlappedReadBackIsDecidedOnlyWhenNothingItDependsOnWasTouched) {
    const HeldVar& gop = *held_var(1817);
    // The read-back under test is port 5, index 0. The ports in the rows below are to be read
    // against it.
    const Touches held = held_cells(gop, 5, 0);
    // `others` holds what each overlapping set touched. The outcome is `alone` with no other set,
    // `decided` when there are some but none meets the held cells, and `undecided` as soon as one
    // does.
    struct Case {
        const char* what;
        std::vector<Touches> others;
        Overlap want;
    } cases[] = {
        {"alone", {}, Overlap::alone},
        {"another port's same id", {set_touches(6, 0, 1817)}, Overlap::decided},
        {"another id of the port", {set_touches(5, 0, 1905)}, Overlap::decided},
        {"its own cell", {set_touches(5, 0, 1817)}, Overlap::undecided},
        {"an input of its rule", {set_touches(5, 0, 2144)}, Overlap::undecided},
        {"the same input on another port", {set_touches(6, 0, 2144)}, Overlap::decided},
        {"a set whose rule changes it (CABAC's baseline rule)", {set_touches(5, 0, 1830)}, Overlap::undecided},
        {"a card-wide set", {set_touches(0, 0, 1909)}, Overlap::undecided},
        {"a work mode (the chip group's count)", {set_touches(9, 0, 1840)}, Overlap::undecided},
        {"a reload", {whole_slot()}, Overlap::undecided},
        {"the video page of the port", {page_touches(5, {1813, 1817, 1819})}, Overlap::undecided},
        {"the video page of another port", {page_touches(4, {1813, 1817, 1819})}, Overlap::decided},
        {"the audio page of another port: its work mode is card-wide", {page_touches(4, {1880, 1881, 1840})},
         Overlap::undecided},
    };
    // The other sets go first and the held read-back second. A single touching set is enough to
    // make the result undecided.
    for (const auto& c : cases) EXPECT_EQ(overlap(c.others, held), c.want) << c.what;
    // Logo slots and statmux groups by their index.
    EXPECT_EQ(overlap({set_touches(3, 2, 1924)}, held_cells(*held_var(1924), 3, 1)), Overlap::decided);
    // Port and id are the same as in the line above, so the index alone makes the difference: 2
    // against 1 is decided, 1 against 1 is not.
    EXPECT_EQ(overlap({set_touches(3, 1, 1924)}, held_cells(*held_var(1924), 3, 1)), Overlap::undecided);
    EXPECT_EQ(overlap({set_touches(3, 0, 1924)}, held_cells(*held_var(2094), 3, 0)), Overlap::undecided)
        << "logo slot 0's type guards the scroll speed";
    EXPECT_EQ(overlap({set_touches(3, 0, 2109)}, held_cells(*held_var(2094), 3, 0)), Overlap::undecided)
        << "the loop count's rule changes the speed";
    // 1845 is track 1's standard and 1872 is track 0's channel mode, so this dependence crosses
    // tracks and is wider than the inputs the rule rows give for 1872.
    EXPECT_EQ(overlap({set_touches(3, 0, 1845)}, held_cells(*held_var(1872), 3, 0)), Overlap::undecided)
        << "the audio limits of every track";
    // A cell at any port (-1) meets the same id at a port, and only that id
    // and index; through set_touches a group id is card-wide, so by hand.
    const Touches group_any{false, {{-1, 2133, 1}}};
    // The any-port cell is tried on both sides of the call, here as the other set and next as the
    // held one, because the match must not depend on which side carries the -1.
    EXPECT_EQ(overlap({group_any}, Touches{false, {{5, 2133, 1}}}), Overlap::undecided);
    EXPECT_EQ(overlap({Touches{false, {{5, 2133, 1}}}}, group_any), Overlap::undecided);
    EXPECT_EQ(overlap({group_any}, Touches{false, {{5, 2133, 2}}}), Overlap::decided);
    EXPECT_EQ(overlap({group_any}, Touches{false, {{5, 2134, 1}}}), Overlap::decided);
}

// `begin` returns a ticket that `end` closes, and `mark` notes a point in the log. `others_since`
// then gathers the sets not yet ended at that point, or begun after it, whose owner is not the one
// asking. Owner 1 is the reader throughout, and the other owners' sets use different ports so they
// can be told apart.
TEST(SoakSetLog, AWindowSeesTheSetsOfOthersOpenOrEndedInIt) {
    SetLog log;
    const std::uint64_t before = log.begin(set_touches(1, 0, 1905), 2);
    log.end(before);
    const std::uint64_t open_across = log.begin(set_touches(2, 0, 1905), 3);
    // Must stay between the begin and the end of `open_across`, as that is what makes the set
    // straddle the start of the window. The set in `before` has already ended and drops out.
    const std::uint64_t since = log.mark();
    log.end(open_across);
    const std::uint64_t mine = log.begin(set_touches(1, 0, 1817), 1);
    const std::uint64_t inside = log.begin(set_touches(3, 0, 1905), 2);
    log.end(inside);
    log.end(mine);
    std::vector<Touches> seen;
    ASSERT_TRUE(log.others_since(since, 1, &seen));
    ASSERT_EQ(seen.size(), 2u) << "the one open at the start and the one inside; not mine, not the one before";
    std::vector<int> ports;
    for (const Touches& t : seen) ports.push_back(t.cells.at(0).port);
    // Sorted so that the test does not fix the order in which the log reports the sets.
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<int>{2, 3}));
    // A set of another owner begun in the window and not yet ended: it may
    // change what the read-back reads.
    const std::uint64_t from = log.mark();
    const std::uint64_t running = log.begin(set_touches(4, 0, 1905), 2);
    seen.clear();
    // Asked while `running` is still open. Ending it first would test the same case as `inside`
    // above.
    ASSERT_TRUE(log.others_since(from, 1, &seen));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cells.at(0).port, 4);
    log.end(running);
    // A window older than what the log keeps cannot be decided.
    const std::uint64_t old = log.mark();
    // The count has to exceed what the log keeps, so that entries after `old` are dropped. If the
    // log is made to keep more, this number may have to grow with it.
    for (int i = 0; i < 5000; ++i) log.end(log.begin(set_touches(0, 0, 1905), 2));
    seen.clear();
    // The false return is what keeps a forgotten window from passing for one in which nobody else
    // made a set.
    EXPECT_FALSE(log.others_since(old, 1, &seen));
    seen.clear();
    // Dropping old entries does not spoil the log: a window that starts now can be answered again,
    // and holds no sets.
    EXPECT_TRUE(log.others_since(log.mark(), 1, &seen));
    EXPECT_TRUE(seen.empty());
}

TEST(SoakWebPage, EditedPageReplacesOneValueInTheSetsLayout) {
    // `count` is how many values the page should have, and `at` counts from 0. In the first row
    // `at` 2 replaces the third value, 3, with -7 and leaves the mixed separators as they were;
    // the one-group row turns each <*1*> into <*2*>.
    struct Case {
        const char* what;
        bool one_group;
        std::size_t count;
        std::string shown;
        std::size_t at;
        std::int64_t value;
        std::string want;
    } cases[] = {
        {"groups kept", false, 4, "1<*2*>2<*1*>3<*2*>4", 2, -7, "1<*2*>2<*1*>-7<*2*>4"},
        {"one group: every separator within it", true, 3, "1<*1*>2<*1*>3", 0, 9, "9<*2*>2<*2*>3"},
        {"an empty value", false, 2, "<*2*>5", 0, 1, "1<*2*>5"},
        {"a value more than the page has", false, 2, "1<*2*>2<*2*>3", 0, 1, ""},
        {"a value less", false, 3, "1<*2*>2", 0, 1, ""},
        {"not a page", false, 2, "?", 0, 1, ""},
    };
    // The value arrives unsigned, so -7 is passed as 4294967289, and the page must still show it
    // as -7.
    for (const auto& c : cases) EXPECT_EQ(edited_page(c.one_group, c.count, c.shown, c.at, U(c.value)), c.want) << c.what;
}

// The SNMP face's answers as the soak's checks take them.
TEST(SoakSnmpFace, AGetsAnswerBecomesTheTableCoresResult) {
    const std::vector<std::uint32_t> oid = {1, 3, 6, 1, 9};
    // `ok` and `error` are separate: an agent's error status or a missing instance still counts as
    // an answer, with `ok` true and the code in `error`. Only the counter row, a type the
    // conversion does not take, gives false.
    struct Case {
        const char* what;
        std::uint32_t errstat;
        std::uint8_t vtype;
        std::int32_t integer;
        std::string text;
        bool ok;
        int error;
        long value;
        std::string text_out;
    } cases[] = {
        {"an integer", 0, 0x02, -1500, "", true, 0, -1500, ""},
        {"a text", 0, 0x04, 0, "V3.0.4.5", true, 0, 0, "V3.0.4.5"},
        {"an error status", 2, 0x02, 7, "", true, 2, 0, ""},
        {"no such instance", 0, 0x81, 0, "", true, 0x81, 0, ""},
        {"end of the view", 0, 0x82, 0, "", true, 0x82, 0, ""},
        {"a counter: no get of these tables answers with one", 0, 0x41, 3, "", false, 5, 0, ""},
    };
    for (const auto& c : cases) {
        wire::Answer a;
        a.outcome = wire::kAnswered;
        a.errstat = c.errstat;
        a.vtype = c.vtype;
        a.integer = c.integer;
        a.text = c.text;
        // Made anew for each row, so a number or text left from the row before cannot satisfy the
        // checks.
        chassis::SnmpResult r;
        EXPECT_EQ(get_result(a, oid, &r), c.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        // The error rows guard against passing a value on: status 2 comes with integer 7 and the
        // counter with 3, yet both must read 0.
        EXPECT_EQ(r.integer, c.value) << c.what;
        EXPECT_EQ(r.text, c.text_out) << c.what;
        // Holds for the failing rows too, so a result can be traced to its request whatever the
        // answer was.
        EXPECT_EQ(r.oid, oid) << c.what;
    }
}
