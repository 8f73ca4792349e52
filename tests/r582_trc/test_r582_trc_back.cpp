// Backplane variables, locks, output PID maps and the slot's backplane map,
// driven through the stand-in's backplane manager.
#include <atomic>
#include <set>
#include <thread>

#include "platform/common/clock.h"
#include "protocol/r582_wire.h"
#include "tests/r582_trc/bb_fixture.h"

namespace chassis = r582::chassis;
using namespace r582::test;

namespace {

// Runs at static initialisation, before main, so the environment is registered before the first
// test starts. GoogleTest takes ownership of the pointer, so it must not be deleted here.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new BackplaneSlots);

// Each test starts from a block that SetUp takes for slot 1. Requests go in through the backplane
// calls and their effects are checked in the block behind b, in the map entries, or in the calls
// the chassis recorded. Slot 3 serves as the source card in most map entries.
class Backplane : public ::testing::Test {
protected:
    static constexpr int kSlot = 1;
    static constexpr int kSrcSlot = 3;
    R582CardParamT* b = nullptr;
    void SetUp() override { b = &fresh_slot(kSlot); }

    // Hands back the handler's status instead of asserting on it, so a test can also check a
    // refusal. The reply bytes land in out.
    int read(int port, std::uint16_t id, std::vector<std::uint8_t> req, std::vector<std::uint8_t>* out) {
        return chassis::bb_read(kSlot, port, id, req, out);
    }
    int write(int port, std::uint16_t id, std::vector<std::uint8_t> data) {
        return chassis::bb_write(kSlot, port, id, data);
    }
    // Collects a port's whole PID map through as many page reads as it takes. With 100 entries the
    // first page brings 71, start becomes 71, the second brings 29, and start reaches the total of
    // 100.
    std::vector<PageEntry> read_all(int port) {
        std::vector<PageEntry> all;
        for (std::uint32_t start = 0;;) {
            std::vector<std::uint8_t> out;
            EXPECT_EQ(read(port, 0x2102, be32(start), &out), 0);
            auto part = read_page_entries(out);
            all.insert(all.end(), part.begin(), part.end());
            start += std::uint32_t(part.size());
            // The first word of the reply is the total. The test for an empty page is what ends
            // the loop if a reply brings no entries while its total still lies ahead of start.
            if (part.empty() || start >= get32(out, 0)) return all;
        }
    }
};

// Builds a page entry of type 1, the plain programme kind whose type bits 4-5 are clear. Leaving
// logic out gives 0xFFFFFFFF, meaning the entry carries no logic port. Mind the order: slot comes
// first and the source port third.
PageEntry prog(std::uint32_t slot, std::uint32_t port, std::uint32_t pid, std::uint32_t dst,
               std::uint32_t logic = 0xFFFFFFFF) {
    return {slot, 1, port, 7, 7, pid, dst, logic};
}

TEST_F(Backplane, TablesCoverEachPortsRangesWithTheirRows) {
    std::vector<chassis::VarTable> mine;
    // The top four address bits are the slot, so 0x10070000 belongs to slot 1. The tables of other
    // slots are passed over.
    for (const auto& t : chassis::var_tables())
        if (t.first >> 28 == kSlot) mine.push_back(t);
    // Two tables, input and output, for each of the 24 ports.
    ASSERT_EQ(mine.size(), 48u);
    // Tables come in port order with input before output, so port 7 has indexes 14 and 15. The
    // port sits in bits 16 and up of the address. The output range begins at 0x2000, exactly where
    // the input range ends, which is why `last` is an end address and not the last one used.
    const auto& in = mine[2 * 7];
    const auto& out = mine[2 * 7 + 1];
    EXPECT_EQ(in.first, 0x10070000u);
    EXPECT_EQ(in.last, 0x10072000u);
    EXPECT_EQ(in.name, "R582Vars of Slot1 port7\n");
    EXPECT_EQ(out.first, 0x10072000u);
    EXPECT_EQ(out.last, 0x10074000u);
    EXPECT_EQ(out.name, "R582 oVars of Slot1 port7\n");
    // Each row is the variable id, then whether it may be read, then whether it may be written.
    // Output ids are listed relative to their range: row 0x0101 is asked for as 0x2101 on the
    // backplane.
    std::vector<std::tuple<std::uint32_t, bool, bool>> rows, want_in = {
        {0x1101, false, true}, {0x1102, true, false}, {0x1201, true, true}, {0x1202, true, true},
        {0x1501, true, true},  {0x1502, true, true},  {0x1301, true, false}, {0x1302, false, true}};
    for (const auto& r : in.rows) rows.emplace_back(r.id, r.rd, r.wr);
    EXPECT_EQ(rows, want_in);
    rows.clear();
    for (const auto& r : out.rows) rows.emplace_back(r.id, r.rd, r.wr);
    std::vector<std::tuple<std::uint32_t, bool, bool>> want_out = {
        {0x0101, true, true}, {0x0102, true, true}, {0x0401, true, true},
        {0x1101, true, true}, {0x1102, true, true}, {0x1201, true, true}};
    EXPECT_EQ(rows, want_out);
}

// Pins the status for each kind of bad request: 18 for a slot or port out of range, 21 for a slot
// without a card, 22 for a wrong length, 2 for an id the handler does not take. Being listed in a
// variable table is not enough: 0x3201 is output row 0x1201, yet reading it here gives 2.
TEST_F(Backplane, RequestsAreCheckedBeforeAnythingIsTouched) {
    // Sized for the largest transfer, because the last case succeeds and the handler may then fill
    // the buffer.
    std::uint8_t data[R582_BB_DATA_MAX] = {};
    struct Case {
        std::uint16_t id, slot;
        std::uint32_t port;
        std::uint16_t len;
        int (*fn)(R582BbReq*, std::uint8_t*);
        int want;
    } cases[] = {
        {0x2101, 6, 0, 0, &o_rd, 18},    {0x2101, kSlot, 24, 0, &o_rd, 18},  {0x1201, 5, 0, 0, &i_rd, 21},
        {0x2101, kSlot, 0, 4, &o_rd, 22}, {0x1202, kSlot, 0, 1, &i_rd, 22}, {0x1202, kSlot, 0, 1000, &i_wr, 22},
        {0x3201, kSlot, 0, 0, &o_rd, 2},  {0x1502, kSlot, 0, 4, &i_wr, 2},  {0x1101, kSlot, 0, 4, &i_wr, 2},
        {0x2101, 0x101, 0, 0, &o_rd, 0},  // only the slot's low byte counts
    };
    for (const Case& c : cases) {
        R582BbReq req{c.id, c.slot, c.port, c.len, 0};
        EXPECT_EQ(c.fn(&req, data), c.want) << std::hex << c.id << " slot " << c.slot << " port " << c.port;
    }
    EXPECT_EQ(write(0, 0x1302, {}), 0);  // accepted, nothing to do
    std::vector<std::uint8_t> out;
    EXPECT_EQ(read(0, 0x1301, {}, &out), 0);
    // On a fresh block this variable reads as 1024 zero bytes, which also fixes the length of the
    // reply.
    EXPECT_EQ(out, std::vector<std::uint8_t>(1024, 0));
}

// A lock variable acts on its change of state: going from 0 to 1 clears the port's data, further
// non-zero writes do nothing, and going back to 0 sends the result on.
TEST_F(Backplane, FilterAndRouterLocksClearAndSend) {
    std::vector<std::uint8_t> filter(1024);
    // The pattern puts 71 at index 10, so the zero found there after the lock can come only from
    // the clearing.
    for (std::size_t i = 0; i < filter.size(); ++i) filter[i] = std::uint8_t(i * 7 + 1);
    ASSERT_EQ(write(4, 0x1202, filter), 0);
    ASSERT_EQ(write(4, 0x1201, be32(1)), 0);
    EXPECT_EQ(b->iPara[4].filter[10], 0);
    ASSERT_EQ(write(4, 0x1202, filter), 0);
    // Were the lock taken a second time, the filter just written would be cleared and the
    // comparison below would fail.
    ASSERT_EQ(write(4, 0x1201, be32(5)), 0);  // already locked: nothing happens
    std::vector<std::uint8_t> out;
    ASSERT_EQ(read(4, 0x1202, {}, &out), 0);
    EXPECT_EQ(out, filter);
    ASSERT_EQ(read(4, 0x1201, {}, &out), 0);
    // The lock reads back as 1, low byte first, and not as the 5 that was written last.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    ASSERT_EQ(write(4, 0x1201, be32(0)), 0);
    EXPECT_TRUE(chassis::calls("para_save").empty());  // only port 23 saves

    // The mask sent to the source boards joins all ports: router 0x10 of port 0 gives bit 4, and
    // the non-zero counters 2 and 30 of port 9 give bits 2 and 30, whatever their count. Together
    // that is 0x40000014.
    b->iPara[0].router = 0x10;
    b->iPara[9].bypassCnt[2] = 3;
    b->iPara[9].bypassCnt[30] = 1;
    // These bits must vanish when port 5 is locked. If they survived, the mask sent at the unlock
    // would be 0x40000017.
    b->iPara[5].router = 0x7;
    ASSERT_EQ(write(5, 0x1501, be32(1)), 0);
    EXPECT_EQ(b->iPara[5].router, 0u);
    EXPECT_TRUE(chassis::calls("set_dst_board").empty());
    ASSERT_EQ(write(5, 0x1501, be32(0)), 0);
    auto sent = chassis::calls("set_dst_board");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args, (std::vector<long>{kSlot, 0, 0x40000014}));
    // Port 23 is the last port, and its unlock is the one that also stores the parameters; port
    // 5's unlock above did not.
    ASSERT_EQ(write(23, 0x1501, be32(1)), 0);
    ASSERT_EQ(write(23, 0x1501, be32(0)), 0);
    EXPECT_EQ(chassis::calls("para_save").size(), 1u);

    chassis::clear_records();
    R582InitRouterSetting(kSlot);
    sent = chassis::calls("set_dst_board");
    // One send for each port. The last one is checked because it has to carry the bits of all 24
    // ports.
    ASSERT_EQ(sent.size(), 24u);
    EXPECT_EQ(sent[23].args[2], 0x40000014);
}

// Ports 2 and 5 take PIDs of one source card; port 5's second entry
// duplicates port 2's and is dropped from the map.
TEST_F(Backplane, TwoPortsSharingASourceLoadOneMap) {
    // Ports 2 and 5 fall in the same group of eight and so share a map. Loading port 5 therefore
    // sends the entries of both ports again, which is why the second load is the one examined.
    ASSERT_EQ(load_pid_map(kSlot, 2, {prog(kSrcSlot, 1, 0x100, 0x100), prog(kSrcSlot, 1, 0x101, 0x101)}), 0);
    ASSERT_EQ(load_pid_map(kSlot, 5, {prog(kSrcSlot, 2, 0x100, 0x100), prog(kSrcSlot, 1, 0x101, 0x201)}), 0);
    auto loads = chassis::map_loads();
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[1].slot, kSlot);
    EXPECT_EQ(loads[1].map_no, 1);  // 5 * slot + 5 / 8 + 1 less 5 * slot
    struct Want {
        std::uint32_t key;
        std::uint16_t tag;
    } want[] = {{0x60002100, 0x181}, {0x60002101, 0x182}, {0x60004100, 0x302}};
    ASSERT_EQ(loads[1].entries.size(), std::size(want));
    for (std::size_t k = 0; k < std::size(want); ++k) {
        const R582BbMapEntry& e = loads[1].entries[k];
        EXPECT_EQ(std::uint32_t(e.key_hi) << 16 | e.key_lo, want[k].key) << k;
        // The tag sits above three low bits, of which the value 2 is set.
        EXPECT_EQ(e.tag_word, want[k].tag << 3 | 2) << k;
        EXPECT_EQ(e.whole_tag, 0) << k;
    }
    // The dropped duplicate takes the kept entry's tag; the kept one names it.
    EXPECT_EQ(r582_bb_entry(kSlot, 5, 0).tag, 0x182);
    // The unlock sorted port 5's entries by source port, so the one from port 1 comes first
    // although it was written second. That is why the duplicate has index 0.
    EXPECT_EQ(r582_bb_entry(kSlot, 5, 0).dst_pid, 0x201);
    EXPECT_EQ(r582_bb_entry(kSlot, 5, 1).tag, 0x302);
    EXPECT_EQ(r582_bb_entry(kSlot, 2, 1).dup_ref, R582_BB_DUP | 5);
    EXPECT_EQ(r582_bb_entry(kSlot, 2, 1).dup_index, 0);
    EXPECT_EQ(r582_bb_entry(kSlot, 2, 0).dup_ref, 0);
    EXPECT_EQ(b->ts_parse_params[5].parse_start, 1u);
    EXPECT_NE(chassis::console_text().find("R582 card set_map slotNo=1, mapNo=1, cnt=3!"), std::string::npos);
}

// The kept entry names its last dropped duplicate by port and index: a
// duplicate in port 0 is a reference, not none, and an index past 255 is
// kept whole.
TEST_F(Backplane, DuplicateReferencesNameTheirPortAndFullIndex) {
    struct Row {
        const char* what;
        int port;
        std::uint32_t before;  // distinct entries ahead of the duplicate
        // The three ports share one map and earlier rows stay loaded, so overlapping PIDs would
        // create duplicates between rows and spoil the count of references. The ranges used are
        // 0x100, 0x200 to 0x32B and 0x400 to 0x4FF.
        std::uint32_t pid;     // the first source PID, apart from the other rows'
    } rows[] = {
        {"a duplicate in port 0", 0, 1, 0x100},
        {"a duplicate at index 300", 4, 300, 0x200},
        {"a duplicate at index 256", 7, 256, 0x400},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Set in the port's map itself: pages stop at 256 entries, the
        // backup and bypass sets do not.
        r582_out_para_t& o = b->oPara[r.port];
        auto entry = [](std::uint32_t pid, std::uint32_t dst) {
            return r582_pid_map_t{std::uint16_t(pid), 1, kSrcSlot, 1, std::uint16_t(dst), 7, 7, 0xFFFFFFFFu};
        };
        for (std::uint32_t i = 0; i < r.before; ++i) o.pidMap[i] = entry(r.pid + i, 0x100 + i);
        // Destination 0x1000 lies above all the others, so it marks the duplicate wherever it is
        // found.
        o.pidMap[r.before] = entry(r.pid, 0x1000);  // the first entry's source again
        o.pidMapNum = r.before + 1;
        ASSERT_EQ(R582SetPidMap(kSlot, r.port, b), 0);
        ASSERT_EQ(R582PidBbMapNum[kSlot][r.port], r.before + 1);
        int refs = 0;
        // Searches all entries for a reference and expects exactly one. Cut to eight bits, index
        // 300 would become 44 and index 256 would become 0, and the entry found there would not
        // have destination 0x1000.
        for (std::uint32_t i = 0; i <= r.before; ++i) {
            r582_bb_entry_t e = r582_bb_entry(kSlot, r.port, int(i));
            if (e.dup_ref == 0) continue;
            ++refs;
            EXPECT_EQ(e.dst_pid, 0x100) << "the kept entry";
            EXPECT_EQ(e.dup_ref, R582_BB_DUP | r.port);
            r582_bb_entry_t d = r582_bb_entry(kSlot, r.port, e.dup_index);
            EXPECT_EQ(d.dst_pid, 0x1000) << "the reference names the duplicate, index " << e.dup_index;
            EXPECT_EQ(d.tag, e.tag);
        }
        EXPECT_EQ(refs, 1);
    }
}

// An unlock of any port loads its map and asks for parsing of that port. The costly part, saving
// and rebuilding the output of all 24 ports, waits for port 23, so a writer going through the
// ports has to finish with that one.
TEST_F(Backplane, OnlyThePort23UnlockSavesAndRebuildsTemplates) {
    ASSERT_EQ(load_pid_map(kSlot, 22, {prog(kSrcSlot, 1, 0x100, 0x100)}), 0);
    EXPECT_EQ(chassis::map_loads().size(), 1u);
    EXPECT_TRUE(chassis::calls("para_save").empty());
    EXPECT_TRUE(chassis::calls("back_outportInit").empty());
    EXPECT_EQ(b->ts_parse_params[22].parse_start, 1u);
    EXPECT_EQ(b->ts_parse_params[23].parse_start, 0u);

    // Three different non-zero counts at indexes 0, 1 and 7 show which count each analyser
    // receives. A swap of two types would change the list below.
    b->oPara[9].pktNum[0] = 1;
    b->oPara[9].pktNum[1] = 3;
    b->oPara[9].pktNum[7] = 2;
    ASSERT_EQ(load_pid_map(kSlot, 23, {prog(kSrcSlot, 1, 0x100, 0x100)}), 0);
    EXPECT_EQ(chassis::map_loads().size(), 2u);
    EXPECT_EQ(chassis::calls("para_save").size(), 1u);
    EXPECT_EQ(chassis::calls("back_outportInit").size(), 24u);
    EXPECT_EQ(b->ts_parse_params[23].parse_start, 1u);
    // Each analyser gets the count of its PSI type.
    std::vector<std::pair<std::string, long>> port9;
    // Keeps the calls that have three arguments with port 9 as the second. The list stays in call
    // order, so the comparison also fixes the order in which the analysers run.
    for (const auto& c : chassis::calls())
        if (c.name.rfind("back_", 0) == 0 && c.args.size() == 3 && c.args[1] == 9) port9.emplace_back(c.name, c.args[2]);
    std::vector<std::pair<std::string, long>> want = {
        {"back_tsAnalysePat", 1}, {"back_tsAnalysePmt", 3}, {"back_tsAnalyseSdt", 0}, {"back_tsAnalyseNit", 0},
        {"back_tsAnalyseCat", 2}, {"back_GetBatPkt", 0},    {"back_GetSdtoPkt", 0},   {"back_GetNitoPkt", 0}};
    EXPECT_EQ(port9, want);
}

// The unlock adds the bypass entry to the stored map, giving 101 entries, while page reads go on
// showing the 100 that were written.
TEST_F(Backplane, PagesRoundTripAndHideTheBypassEntry) {
    std::vector<PageEntry> es;
    // The values rise with i or stay equal, so the sort at the unlock leaves the order as it is
    // and the map can be compared with es directly.
    for (std::uint32_t i = 0; i < 100; ++i) es.push_back({kSrcSlot, 1, 2, 40 + i, 90 + i, 0x200 + i, 0x300 + i, 7});
    b->oPara[6].byPassPara = {0, 4, 3, 0xFFFF};
    ASSERT_EQ(load_pid_map(kSlot, 6, es), 0);
    ASSERT_EQ(b->oPara[6].pidMapNum, 101u);
    EXPECT_EQ(read_all(6), es);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(read(6, 0x2102, be32(100), &out), 0);
    // A reply starts with three words: total, start and number of entries. Starting exactly at the
    // end still gives the total of 100 with no entries, whereas a start beyond it gives a total of
    // 0.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 100, 0, 0, 0, 100, 0, 0, 0, 0}));
    ASSERT_EQ(read(6, 0x2102, be32(101), &out), 0);
    EXPECT_EQ(get32(out, 0), 0u);
    ASSERT_EQ(read(6, 0x2102, be32(0), &out), 0);
    EXPECT_EQ(get32(out, 8), 71u);
    // A full page is the 12-byte head and 71 entries of 20 bytes, 1432 bytes in all.
    EXPECT_EQ(out.size(), 12u + 20 * 71);
}

TEST_F(Backplane, PageSavesAreChecked) {
    // With four ports on the source card, source port 3 is the last one accepted and 4 the first
    // one refused.
    chassis::set_card_ports(kSrcSlot, 4);
    struct Case {
        const char* what;
        std::uint32_t total, start;
        std::vector<PageEntry> es;
        int want;
        // There are three outcomes. A page that does not fit leaves the count alone, even where
        // the status is 0. A bad source sets the count to 0. An accepted page sets it to the total
        // it announces, 2 here, although only one entry was sent.
        std::uint32_t map_num;  // pidMapNum after (0xFFFFFFFF: unchanged 9)
    } cases[] = {
        {"total above 256", 257, 0, {prog(kSrcSlot, 1, 5, 5)}, 1, 0xFFFFFFFF},
        {"start at 256", 256, 256, {prog(kSrcSlot, 1, 5, 5)}, 0, 0xFFFFFFFF},
        {"start + n above total", 10, 9, {prog(kSrcSlot, 1, 5, 5), prog(kSrcSlot, 1, 6, 6)}, 0, 0xFFFFFFFF},
        {"source slot 6", 2, 0, {prog(kSrcSlot, 1, 5, 5), prog(6, 1, 6, 6)}, 3, 0},
        {"empty source slot", 2, 0, {prog(5, 1, 5, 5)}, 21, 0},
        {"port beyond the source card", 2, 0, {prog(kSrcSlot, 4, 5, 5)}, 3, 0},
        {"last port of the source card", 2, 0, {prog(kSrcSlot, 3, 5, 5)}, 0, 2},
    };
    for (const Case& c : cases) {
        // Put back before every case, since 9 can be told apart from both the 0 of a refusal and
        // the 2 of an accepted page.
        b->oPara[0].pidMapNum = 9;
        EXPECT_EQ(write(0, 0x2102, page(c.total, c.start, c.es)), c.want) << c.what;
        EXPECT_EQ(b->oPara[0].pidMapNum, c.map_num == 0xFFFFFFFF ? 9u : c.map_num) << c.what;
    }
    auto d = page(1, 0, {prog(kSrcSlot, 1, 5, 5)});
    d.push_back(0);
    // The length must match the entry count exactly; one byte too many is refused.
    EXPECT_EQ(write(0, 0x2102, d), 22);
    chassis::set_card_ports(kSrcSlot, -1);
}

// A port can carry more entries than one port's 127 tags: every entry
// still gets a bus PID of its own.
TEST_F(Backplane, TagsStayDistinctBeyondAPortsRange) {
    std::vector<PageEntry> es;
    // 200 entries are 73 more than the port's 127 tags. Port 1 is loaded afterwards to show that
    // the borrowed tags do not collide with those of another port.
    for (std::uint32_t i = 0; i < 200; ++i) es.push_back(prog(kSrcSlot, 1, 0x100 + i, 0x100 + i));
    ASSERT_EQ(load_pid_map(kSlot, 0, es), 0);
    ASSERT_EQ(load_pid_map(kSlot, 1, {prog(kSrcSlot, 2, 0x100, 0x100)}), 0);
    std::set<std::uint16_t> tags;
    for (int i = 0; i < 200; ++i) tags.insert(r582_bb_entry(kSlot, 0, i).tag);
    tags.insert(r582_bb_entry(kSlot, 1, 0).tag);
    EXPECT_EQ(tags.size(), 201u);
    EXPECT_EQ(tags.count(R582_BB_NO_TAG), 0u);
    const auto last = chassis::map_loads().back();
    // Ports 0 and 1 share a map, so the last load holds all 201 entries, and the words sent must
    // be as distinct as the tags behind them.
    ASSERT_EQ(last.entries.size(), 201u);
    std::set<std::uint16_t> words;
    for (const auto& e : last.entries) words.insert(e.tag_word);
    EXPECT_EQ(words.size(), 201u);
}

// The unlock orders by slot, then port: port 17 of slot 0 comes before
// port 0 of slot 1.
TEST_F(Backplane, UnlockOrderKeepsPortsApartFromSlots) {
    // A sort key leaving only four bits for the port would give 17 for slot 0 port 17 and 16 for
    // slot 1 port 0, and so put them the wrong way round.
    ASSERT_EQ(load_pid_map(kSlot, 3, {prog(1, 0, 5, 5), prog(0, 17, 5, 6), prog(0, 16, 9, 7)}), 0);
    auto got = read_all(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].port, 16u);
    EXPECT_EQ(got[1].port, 17u);
    EXPECT_EQ(got[2].slot, 1u);
}

// Type bits 4-5 decide which entries the PSI parse maps nothing through:
// bits 01 in the normal load, every other kind in the backup switch's, and
// never bits 10.
TEST_F(Backplane, SkipFlagsFollowTheTypeBitsAndTheMode) {
    // Bits 4-5 of the three types are 00, 01 and 10, one entry for each rule. The PIDs rise, so
    // the entries keep their indexes through the sort.
    ASSERT_EQ(load_pid_map(kSlot, 0, {{kSrcSlot, 0x01, 1, 7, 7, 0x40, 0x40, 0xFFFFFFFF},
                                      {kSrcSlot, 0x11, 1, 7, 7, 0x41, 0x41, 0xFFFFFFFF},
                                      {kSrcSlot, 0x21, 1, 7, 7, 0x42, 0x42, 0xFFFFFFFF}}),
              0);
    auto skips = [&] {
        std::vector<int> v;
        for (int i = 0; i < 3; ++i) v.push_back(r582_bb_entry(kSlot, 0, i).skip);
        return v;
    };
    EXPECT_EQ(skips(), (std::vector<int>{0, 1, 0}));
    // The third argument chooses the backup switch's rule. The flags turn over for the first two
    // entries, and the third stays 0.
    ASSERT_EQ(R582SetBBToSubCardPidMap(kSlot, 0, 1, b), 0);
    EXPECT_EQ(skips(), (std::vector<int>{1, 0, 0}));
    // Another port's load leaves port 0's flags alone.
    ASSERT_EQ(load_pid_map(kSlot, 1, {prog(kSrcSlot, 2, 0x40, 0x40)}), 0);
    EXPECT_EQ(skips(), (std::vector<int>{1, 0, 0}));
}

// Covers the refusals of adding and deleting: -3 when a bypass entry is there already, -4 when a
// programme entry uses the same source, -5 when the map is full, and -2 when there is nothing to
// delete.
TEST_F(Backplane, BypassEntryAddAndDelete) {
    r582_out_para_t& o = b->oPara[8];
    o.byPassPara = {0, 2, 5, 0xFFFF};
    ASSERT_EQ(R582OutPidMapBypassAdd(kSlot, 8, b), 0);
    ASSERT_EQ(o.pidMapNum, 1u);
    EXPECT_EQ(o.pidMap[0].type, 2);
    EXPECT_EQ(o.pidMap[0].src_slotNo, 2);
    EXPECT_EQ(o.pidMap[0].src_port, 5);
    // The 16-bit 0xFFFF of the bypass setting means no logic port, and has to become the 32-bit
    // 0xFFFFFFFF that map entries use for it.
    EXPECT_EQ(o.pidMap[0].src_logic_port, 0xFFFFFFFFu);
    EXPECT_EQ(R582AvcEncOutStatus[kSlot][8], 0);
    EXPECT_EQ(R582OutPidMapBypassAdd(kSlot, 8, b), -3);  // a second one conflicts
    ASSERT_EQ(R582OutPidMapBypassDel(kSlot, 8, b), 0);
    EXPECT_EQ(o.pidMapNum, 0u);
    EXPECT_EQ(R582OutPidMapBypassDel(kSlot, 8, b), -2);
    // Messages count cards and ports from 1, so slot 1 port 8 is printed as card 2 port 9.
    EXPECT_NE(chassis::console_text().find("card 2 port 9 pidMapNum shoudn't be 0!"), std::string::npos);

    // A programme entry of the same source, and a full map.
    o.pidMapNum = 1;
    o.pidMap[0] = {0x44, 5, 2, 1, 0x44, 1, 1, 0xFFFFFFFF};
    EXPECT_EQ(R582OutPidMapBypassAdd(kSlot, 8, b), -4);
    o.pidMapNum = 1024;
    // Source port 6 instead of 5 keeps these entries clear of the conflict check, so it is the
    // count of 1024 that refuses the add.
    for (auto& e : o.pidMap) e = {0x44, 6, 2, 1, 0x44, 1, 1, 0xFFFFFFFF};
    EXPECT_EQ(R582OutPidMapBypassAdd(kSlot, 8, b), -5);
}

// The bypass entry moves when the map is sorted by equal ports; the delete
// finds it where it is instead of removing a programme entry.
TEST_F(Backplane, BypassDeleteFindsItsEntryAfterASort) {
    r582_out_para_t& o = b->oPara[8];
    o.byPassPara = {0, 2, 5, 0xFFFF};
    ASSERT_EQ(load_pid_map(kSlot, 8, {prog(2, 0, 0x30, 0x30, 9), prog(2, 1, 0x31, 0x31)}), 0);
    ASSERT_EQ(o.pidMapNum, 3u);
    ASSERT_EQ(o.pidMap[0].type, 2);  // equal port 5 sorts before 9
    // This sort moves the bypass entry from index 0 to 1. A delete that relied on index 0 would
    // take away the entry with PID 0x31.
    ASSERT_EQ(R582OutPidMapSort(kSlot, 8, b), 0);
    ASSERT_EQ(o.pidMap[1].type, 2);  // equal ports 1, 5, 9
    ASSERT_EQ(R582OutPidMapBypassDel(kSlot, 8, b), 0);
    ASSERT_EQ(o.pidMapNum, 2u);
    EXPECT_EQ(o.pidMap[0].src_pid, 0x31);
    EXPECT_EQ(o.pidMap[1].src_pid, 0x30);
    EXPECT_EQ(o.pidMap[0].type, 1);
    EXPECT_EQ(o.pidMap[1].type, 1);
}

TEST_F(Backplane, MapNumberMissingEndsTheLoad) {
    chassis::set_map_number(kSlot, 4, -1);
    b->oPara[4].pidMapNum = 1;
    // One valid entry, so that the missing map number is what stops the load and not an empty map.
    b->oPara[4].pidMap[0] = {0x44, 1, kSrcSlot, 1, 0x44, 1, 1, 0xFFFFFFFF};
    EXPECT_EQ(R582SetPidMap(kSlot, 4, b), -2);
    EXPECT_TRUE(chassis::map_loads().empty());
    EXPECT_NE(chassis::console_text().find("Card 2 port 5 get mapNo failed"), std::string::npos);
    // The number is set in the chassis and not in the block, so it is put back for later tests:
    // for slot 1 and port 4 it is 5 * 1 + 4 / 8 + 1 = 6.
    chassis::set_map_number(kSlot, 4, 5 * kSlot + 1);
}

// Follows stored packets from the lock, which empties the ring, through the store requests to the
// references that the parse parameters keep. Low PID bits of 0x1FFF mark a free place in the ring.
TEST_F(Backplane, PsiStoreFillsTheRingAndItsReferences) {
    ASSERT_EQ(write(7, 0x3101, be32(1)), 0);
    for (const auto& e : b->oPara[7].psiPkt) ASSERT_EQ(e.pid & 0x1FFF, 0x1FFF);
    // Builds a store request: a 16-byte head with the PID at 0, the table id at 2 and the packet
    // count at 12, then 188 bytes for each packet. Byte 5 of a packet holds its own number, so a
    // packet can be recognised in the ring.
    auto request = [](std::uint32_t pid, std::uint8_t table, std::uint32_t count) {
        std::vector<std::uint8_t> d(16 + 188 * count, 0);
        put16(d, 0, pid);
        d[2] = table;
        put16(d, 12, count);
        for (std::uint32_t k = 0; k < count; ++k) {
            d[16 + 188 * k] = 0x47;
            d[16 + 188 * k + 5] = std::uint8_t(k);
        }
        return d;
    };
    ASSERT_EQ(write(7, 0x3102, request(0, 0x00, 1)), 0);
    ASSERT_EQ(write(7, 0x3102, request(0x11, 0x42, 1)), 0);
    // Sixteen PMT packets: the fifteen references fill, the SDT's stays.
    ASSERT_EQ(write(7, 0x3102, request(0x100, 0x02, 16)), 0);
    EXPECT_EQ(write(7, 0x3102, request(0x12, 0x99, 2)), 3);
    auto d = request(0x12, 0x02, 2);
    d.pop_back();
    // One byte short of what the count announces, so the request is refused as a whole; the total
    // of 18 below shows that nothing of it was stored.
    EXPECT_EQ(write(7, 0x3102, d), 22);
    ASSERT_EQ(write(7, 0x3101, be32(0)), 0);

    const r582_out_para_t& o = b->oPara[7];
    const r582_ts_parse_param_t& tp = b->ts_parse_params[7];
    EXPECT_EQ(o.pktNum[0], 1);
    EXPECT_EQ(o.pktNum[1], 16);
    EXPECT_EQ(o.pktNum[2], 1);
    // One PAT, one SDT and sixteen PMT packets fill places 0 to 17 in order of arrival. The PMT
    // references cover places 2 to 16, and the packet at 17 is stored without one.
    EXPECT_EQ(o.xml_psiPkt_length, 18u);
    EXPECT_EQ(tp.pat, r582_psi_ref(0));
    EXPECT_EQ(tp.sdt, r582_psi_ref(1));
    for (int k = 0; k < 15; ++k) EXPECT_EQ(tp.pmt[k], r582_psi_ref(2 + k)) << k;
    EXPECT_EQ(o.psiPkt[17].pid, 0x100);
    EXPECT_EQ(o.psiPkt[17].psiType, 1);
    EXPECT_EQ(o.psiPkt[17].psiData[5], 15);
    EXPECT_EQ(o.psiPkt[18].pid & 0x1FFF, 0x1FFF);

    // A full ring refuses the rest; a new lock forgets packets and references.
    auto big = request(0x100, 0x02, 300);
    EXPECT_EQ(write(7, 0x3102, big), 0);
    // The first 300 packets bring the ring from 18 to 318. The second request has room for only
    // 194 of its packets, so the ring ends at 512 and the status is 1.
    EXPECT_EQ(write(7, 0x3102, big), 1);
    EXPECT_EQ(b->oPara[7].xml_psiPkt_length, 512u);
    ASSERT_EQ(write(7, 0x3101, be32(1)), 0);
    EXPECT_EQ(b->oPara[7].pktNum[1], 0);
    EXPECT_EQ(b->ts_parse_params[7].pat, 0u);
}

// The web side reaches the same block with its own ids and byte order: 0x1302 here does what
// 0x3102 does on the backplane, and 0x4002 sets what 0x2401 reads.
TEST_F(Backplane, WebCallbacksReachTheSameOperations) {
    R582MuxCardEntry* e = chassis::mux_entry(kSlot);
    ASSERT_TRUE(e && e->web_rd && e->web_wr);
    // PSI store with the PID in the chassis's order; the count is checked
    // against the data.
    std::vector<std::uint8_t> d(16 + 188, 0);
    d[0] = 0x11;  // PID 0x0011, low byte first
    d[2] = 0x42;
    put16(d, 12, 1);
    d[16] = 0x47;
    EXPECT_EQ(e->web_wr(kSlot, 0, 3, 0x1302, reinterpret_cast<std::uintptr_t>(d.data()), std::uint32_t(d.size())), 0);
    EXPECT_EQ(b->oPara[3].psiPkt[0].pid, 0x11);
    EXPECT_EQ(b->ts_parse_params[3].sdt, r582_psi_ref(0));
    put16(d, 12, 3);
    // Three packets are announced and one is sent, so nothing is stored and the SDT count stays 1.
    EXPECT_EQ(e->web_wr(kSlot, 0, 3, 0x1302, reinterpret_cast<std::uintptr_t>(d.data()), std::uint32_t(d.size())), 22);
    EXPECT_EQ(b->oPara[3].pktNum[2], 1);
    EXPECT_EQ(e->web_wr(kSlot, 0, 3, 0x1302, 0, 0), 22);

    EXPECT_EQ(e->web_wr(kSlot, 0, 3, 0x1301, 1, 0), 0);
    EXPECT_EQ(b->oPara[3].psiPkt[0].pid & 0x1FFF, 0x1FFF);
    EXPECT_EQ(e->web_wr(kSlot, 0, 3, 0x1301, 0, 0), 0);
    EXPECT_EQ(b->ts_parse_params[3].parse_start, 1u);
    // Unlocking through the web saves at once, even for port 3; on the backplane a save waits for
    // port 23.
    EXPECT_EQ(chassis::calls("para_save").size(), 1u);

    // The page writes the values in the chassis's order, as it reads them.
    std::vector<std::uint8_t> bp = {0, 0, 2, 0, 7, 0, 0xFF, 0xFF};
    EXPECT_EQ(e->web_wr(kSlot, 0, 3, 0x4002, reinterpret_cast<std::uintptr_t>(bp.data()), 8), 0);
    auto calls = chassis::bypass_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The recorded call carries both the setting in force, still the default mode 1, and the one
    // wanted, so the change can be worked out from the two.
    EXPECT_EQ(calls[0].mode, 0xFFFF);
    EXPECT_EQ(calls[0].current.out_port_mode, 1);
    EXPECT_EQ(calls[0].wanted.in_card, 2);
    EXPECT_EQ(calls[0].wanted.in_port, 7);
    r582_bypass_para_t out{};
    EXPECT_EQ(e->web_rd(kSlot, 0, 3, 0x4002, &out), 0);
    EXPECT_EQ(out.out_port_mode, 0);
    EXPECT_EQ(out.in_port, 7);
    std::uint8_t page[8];
    // Writes back what was just read, in the same byte order. If reading and writing disagreed on
    // the order, card 2 would come back as 512.
    for (int k = 0; k < 4; ++k) {
        const std::uint16_t v[] = {out.out_port_mode, out.in_card, out.in_port, out.in_logic_port};
        r582::store_u16(page + 2 * k, r582::kChassisOrder, v[k]);
    }
    EXPECT_EQ(e->web_wr(kSlot, 0, 3, 0x4002, reinterpret_cast<std::uintptr_t>(page), 8), 0);
    EXPECT_EQ(chassis::bypass_calls().back().wanted.in_card, 2);
    EXPECT_EQ(b->oPara[3].byPassPara.in_port, 7);
    std::vector<std::uint8_t> got;
    ASSERT_EQ(read(3, 0x2401, {}, &got), 0);
    // The backplane gives the same four values high byte first, so these bytes are not
    // interchangeable with the web page's.
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0, 0, 0, 2, 0, 7, 0xFF, 0xFF}));
    EXPECT_EQ(write(3, 0x2401, {0, 1, 0, 3, 0, 4, 0, 5}), 0);
    EXPECT_EQ(b->oPara[3].byPassPara.in_logic_port, 5);

    EXPECT_EQ(e->web_wr(kSlot, 0, 24, 0x1401, 0, 0), -1);
    EXPECT_EQ(e->web_rd(6, 0, 0, 0x4002, &out), -1);
}

// Backplane writes wait for the slot's set lock, so the variable layer and
// the parse task never see half an update.
TEST_F(Backplane, HandlersHoldTheSlotsSetLock) {
    ASSERT_TRUE(semR582SetVar[kSlot]);
    b->iPara[2].filter[0] = 5;
    // The test holds the lock itself, so the handler started in the thread has to wait inside its
    // write.
    ASSERT_EQ(semTake(semR582SetVar[kSlot], WAIT_FOREVER), OK);
    std::atomic<bool> done{false};
    std::thread t([&] {
        chassis::bb_write(kSlot, 2, 0x1201, be32(1));
        done = true;
    });
    // Gives a handler that ignores the lock time to show itself. A slow machine can only hide such
    // a handler here; it cannot make a correct one fail.
    r582::plat::sleep_ms(50);
    EXPECT_FALSE(done);
    EXPECT_EQ(b->iPara[2].filter[0], 5);
    semGive(semR582SetVar[kSlot]);
    // Joining before the block is read again makes sure the write has finished and does not race
    // with the check.
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(b->iPara[2].filter[0], 0);
}

}  // namespace
