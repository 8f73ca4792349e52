// The card's SNMP tables in the firmware stand-in's agent core: the
// registration, the rows of a slot, and values that reach the variable
// layer through the column wrappers and the remap hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "r582_trc/r582_snmp.h"
#include "r582_trc/r582_var.h"
#include "tests/r582_trc/trc_fixture.h"

namespace r582::test {
namespace {

using Oid = std::vector<std::uint32_t>;

// The base class sets up the slots before the tables are registered. As a global environment this
// happens once, ahead of the first test, so the tests find the tables in place.
class Registered : public ModuleSlots {
public:
    void SetUp() override {
        ModuleSlots::SetUp();
        R582_MibRegister();
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Registered);

// Identifier of one instance: table, column, keys.
Oid inst(std::uint32_t table, std::uint32_t column, std::initializer_list<std::uint32_t> keys) {
    // The keys count from 1 while the module counts slots and ports from 0: inst(103, 4, {3, 5})
    // is column 4 of table 103 for slot 2, port 4.
    std::uint32_t base[R582_SNMP_OID_LEN];
    r582_snmp_table_oid(table, base);
    Oid o(base, base + R582_SNMP_OID_LEN);
    o.push_back(column);
    o.insert(o.end(), keys.begin(), keys.end());
    return o;
}

// The agent gets the address and size of a long, so v must be passed on as that type and not as a
// narrower integer.
int set_int(const Oid& o, long v) { return chassis::snmp_set(o, chassis::SNMP_ASN_INTEGER, &v, sizeof v); }

// The table's number is element 11 of its identifier. An unknown number gives an empty list, just
// as a table without rows does.
std::vector<Oid> rows_of(std::uint32_t table) {
    for (const auto& t : chassis::snmp_tables())
        if (t.oid[11] == table) return t.rows;
    return {};
}

TEST(Snmp, TablesRegisterOnceInTheirOrder) {
    // Drops what was printed earlier, so that the messages looked for below come from the second
    // registration.
    chassis::console_take();
    std::vector<chassis::SnmpTableInfo> before = chassis::snmp_tables();
    // The environment has registered the tables already. A second call must leave thirteen tables,
    // not twenty-six, and keep the semaphore, since replacing it would part tasks that hold the
    // old one from those that take the new.
    SEM_ID sem = r582_video_index.sem;
    R582_MibRegister();
    r582SnmpVarInit();
    std::string con = chassis::console_take();
    EXPECT_NE(con.find("r582 snmp has registered!\r\n"), std::string::npos);
    EXPECT_NE(con.find("R582 snmp var has been initialized!\r\n"), std::string::npos);
    EXPECT_EQ(r582_video_index.sem, sem);

    std::vector<chassis::SnmpTableInfo> t = chassis::snmp_tables();
    ASSERT_EQ(t.size(), 13u);
    EXPECT_EQ(before.size(), 13u);
    // This is the order of registration, which is not the numeric one: 104 follows 109. columns
    // runs parallel to it, so the two lists must be changed together.
    const std::uint32_t order[] = {100, 101, 102, 103, 106, 107, 109, 104, 108, 110, 111, 112, 113};
    const std::size_t columns[] = {13, 1, 5, 23, 20, 9, 5, 3, 24, 4, 2, 25, 15};
    for (std::size_t i = 0; i < t.size(); ++i) {
        ASSERT_EQ(t[i].oid.size(), 13u);
        EXPECT_EQ(t[i].oid[11], order[i]);
        EXPECT_EQ(t[i].oid[6], R582_SNMP_ENTERPRISE_NUMBER);
        EXPECT_EQ(t[i].oid[10], 5030u);
        EXPECT_EQ(t[i].oid[12], 1u);
        EXPECT_EQ(t[i].columns.size(), columns[i]) << order[i];
    }
    // A column row: id halves, type, access, column number; the descriptor.
    auto col = [&](std::size_t table, std::uint32_t number) {
        // A column that is not found comes back as an empty one, so the checks on its fields fail
        // instead of reading past the list.
        for (const R582SnmpColumn& c : t[table].columns)
            if (c.column == number) return c;
        return R582SnmpColumn{};
    };
    R582SnmpColumn c = col(3, 4);  // video bit rate
    EXPECT_EQ(c.id_lo | c.id_hi << 16, 1816u);
    EXPECT_EQ(c.type, R582_SNMP_INTEGER);
    EXPECT_EQ(c.access, R582_SNMP_RWRITE);
    EXPECT_EQ(c.one, 1u);
    c = col(0, 4);  // firmware version text
    // A variable id is split into two 16-bit halves: 65557 is 1 << 16 plus 21. This is the case
    // where the upper half counts; reading the lower one alone would give 21, another variable.
    EXPECT_EQ(c.id_lo | c.id_hi << 16, 65557u);
    EXPECT_EQ(c.id_hi, 1u);
    EXPECT_EQ(c.type, R582_SNMP_OCTETS);
    EXPECT_EQ(c.access, R582_SNMP_RONLY);
    EXPECT_EQ(r582_multiscreen_index.key_count, 3);
    EXPECT_EQ(r582_card_index.key_count, 1);
    EXPECT_EQ(r582_mux_index.oid_len, 13);
    EXPECT_EQ(r582_mux_index.row_size, 20);
    // The table must go through the remap hooks, which turn keys that count from 1 into the slot,
    // port or group of the variable layer.
    EXPECT_EQ(r582_mux_index.get, &r582GetVarRemap);
    EXPECT_EQ(r582_mux_index.set, &r582SetVarRemap);
    EXPECT_EQ(r582_mux_index.write, &write_r582_mux_table);
}

TEST(Snmp, RowsFollowTheSlotsPorts) {
    SlotUnderTest s(3);
    R582CardObj* obj = s.obj();
    {
        R582SetLock lk{3};
        // Port 5 is given work type 0 and must get no rows; its key would be 6. The three ports in
        // mode 2 get rows in the multi-screen table, as many as their mode calls for.
        obj->port_work_type[5] = 0;
        for (int p : {4, 8, 12}) obj->port_mode[p] = 2;
        auto& pp = s.block().params.port_param;
        pp[4].MultiScreenParams.multi_screen_mode = 0;  // one more than 0 is 1: two renditions
        pp[8].MultiScreenParams.multi_screen_mode = 3;
        pp[12].MultiScreenParams.multi_screen_mode = 9;  // beyond the six renditions
        s.block().params.cardSysParam.statmuxChannelNumber = 7;  // beyond the three groups
    }
    // Rows of earlier insertions are forgotten first, so the lists below hold slot 3 alone.
    chassis::forget_snmp_rows();
    chassis::console_take();
    r582SnmpTableIndexInsert(3);
    std::string con = chassis::console_take();

    EXPECT_EQ(rows_of(100), (std::vector<Oid>{{4}}));
    EXPECT_EQ(rows_of(102), (std::vector<Oid>{{4}}));
    // Twenty-three rows are expected: ports 1 to 24 for slot key 4 without port 6.
    std::vector<Oid> ports;
    for (std::uint32_t p = 1; p <= 24; ++p)
        if (p != 6) ports.push_back({4, p});
    for (std::uint32_t t : {101, 103, 104, 106, 107, 108, 109, 111, 112}) EXPECT_EQ(rows_of(t), ports) << t;
    // Two, four and six rows for the ports with modes 0, 3 and 9; the last is held at six
    // renditions. The mux table likewise stops at three groups although the channel number is 7.
    std::vector<Oid> multi = {{4, 5, 1}, {4, 5, 2}};
    for (std::uint32_t k = 1; k <= 4; ++k) multi.push_back({4, 9, k});
    for (std::uint32_t k = 1; k <= 6; ++k) multi.push_back({4, 13, k});
    EXPECT_EQ(rows_of(113), multi);
    EXPECT_EQ(rows_of(110), (std::vector<Oid>{{4, 1}, {4, 2}, {4, 3}}));
    EXPECT_NE(con.find("R582 Slot:3, port:4, multi;2\r\n"), std::string::npos);
    EXPECT_NE(con.find("slotNo 3 portno6 succeed to insert r582 video snmp infor!\r\n"), std::string::npos);
    // Console messages count ports from 0, so the port without rows is number 5 here and key 6 in
    // the tables.
    EXPECT_EQ(con.find("portno5 succeed to insert r582 video"), std::string::npos);
    EXPECT_NE(con.find("slotNo 3 port 2 succeed to insert r582 caption snmp infor!\r\n"), std::string::npos);
    EXPECT_NE(con.find("r582ResetTableIndexserHavedGet(snmp) 3\r\n"), std::string::npos);
    // The port gets its work type back and the rows are inserted again, so port 6 is not missing
    // for tests that follow.
    s.obj()->port_work_type[5] = 2;
    r582SnmpTableIndexInsert(3);
}

TEST(Snmp, ValuesReachTheVariablesThroughTheRemap) {
    SlotUnderTest s(2);
    r582SnmpTableIndexInsert(2);
    auto& pp = s.block().params.port_param;
    auto& cs = s.block().params.cardSysParam;
    {
        // Values are put straight into the slot's parameters under its lock, which is released
        // before the agent is asked.
        R582SetLock lk{2};
        pp[4].VidParams.vidEncBitRate = 4321000;
        pp[4].StatmuxParams.statmuxWeight = 125;
        cs.statmuxMaxBitrate[1] = 7000000;
    }
    chassis::SnmpResult r = chassis::snmp_get(inst(103, 4, {3, 5}));
    ASSERT_EQ(r.error, chassis::SNMP_OK);
    EXPECT_EQ(r.integer, 4321000);
    // The variable layer returns integers in the pointer-sized result itself, and texts as a
    // pointer in the same result; the agent's answer must match both forms.
    EXPECT_EQ(std::uintptr_t(r.integer), R582_GetVar(2, 4, 0, 1816, nullptr));
    // The stored weight is in hundredths and read in tenths, with the rest dropped: 125 reads as
    // 12. A set goes the other way, 13 being stored as 130.
    EXPECT_EQ(chassis::snmp_get(inst(111, 2, {3, 5})).integer, 12);  // weight in tenths
    EXPECT_EQ(chassis::snmp_get(inst(110, 2, {3, 2})).integer, 7000000);  // group key 2 is group 1

    char text[512];
    const char* soft = reinterpret_cast<const char*>(R582_GetVar(2, 0, 0, 20, text));
    r = chassis::snmp_get(inst(100, 5, {3}));
    EXPECT_EQ(r.type, R582_SNMP_OCTETS);
    EXPECT_EQ(r.text, soft);
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(r.text.rfind("V3.0.4.", 0), 0u);

    EXPECT_EQ(set_int(inst(111, 2, {3, 5}), 13), chassis::SNMP_OK);
    EXPECT_EQ(set_int(inst(103, 4, {3, 5}), 5000000), chassis::SNMP_OK);
    {
        R582SetLock lk{2};
        EXPECT_EQ(pp[4].StatmuxParams.statmuxWeight, 130u);
        EXPECT_EQ(pp[4].VidParams.vidEncBitRate, 5000000u);
    }
    // Bit 4 stands for port 4. The shift binds tighter than the &, so no parentheses are needed.
    EXPECT_NE(s.port_modified() & 1u << 4, 0u);

    // A walk goes column by column, row by row.
    r = chassis::snmp_next(inst(103, 4, {3, 5}));
    EXPECT_EQ(r.oid, inst(103, 4, {3, 6}));
    // Column 0 does not exist and sorts before column 1, so the next instance is the first row of
    // column 1. That row may belong to another slot, so it is taken from the table's list rather
    // than written down.
    r = chassis::snmp_next(inst(103, 0, {}));
    Oid first = inst(103, 1, {});
    Oid row = rows_of(103).front();
    first.insert(first.end(), row.begin(), row.end());
    EXPECT_EQ(r.oid, first);
    EXPECT_EQ(r.type, R582_SNMP_OCTETS);  // the video summary
}

// Sets that add a table's rows (the group count: the mux table's; a
// multi-screen port's mode: the multi-screen table's) against SNMP reads of
// that table: the agent holds the table's semaphore while a read goes
// through the variable layer, so a row added under the slot's lock would
// wait for the reader while the reader waits for the slot.
TEST(Snmp, RowAddingSetsAgainstTheirTablesReadsNeverHang) {
    constexpr int kSets = 3000;
    const struct {
        const char* what;
        std::uint32_t table, port, id;
        // Gives the value for the i-th set. The group count alternates between 1 and 2, and the
        // last set, i = 2999, leaves it at 2.
        std::uintptr_t (*value)(int i);
        std::set<Oid> rows;  // the table's rows of slot 3 (port 5) after
    } cases[] = {
        {"the group count", 110, 0, 2131, [](int i) { return std::uintptr_t(1 + (i & 1)); },
         {{3, 1}, {3, 2}, {3, 3}}},
        {"a multi-screen port's mode", 113, 4, 1912, [](int) { return std::uintptr_t(2); },
         {{3, 5, 1}, {3, 5, 2}, {3, 5, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SlotUnderTest s(2);
        {
            // Port 4 is made a multi-screen port for both cases before the rows are inserted; the
            // multi-screen table would have no rows for it otherwise.
            R582SetLock lk{2};
            s.obj()->port_mode[4] = 2;
            s.block().params.port_param[4].MultiScreenParams.multi_screen_mode = 2;
        }
        r582SnmpTableIndexInsert(2);
        const auto key = [&](std::uint32_t k) {
            // The mux table is read along a diagonal, columns 2 to 4 with group keys 1 to 3, the
            // other table in column 1 for renditions 1 to 3.
            return c.table == 110 ? inst(110, 1 + k, {3, k}) : inst(113, 1, {3, c.port + 1, k});
        };
        std::atomic<int> sets{0}, reads{0};
        std::atomic<bool> stop{false};
        std::thread setter([&] {
            for (int i = 0; i < kSets; ++i) {
                R582_SetVar(2, c.port, 0, c.id, c.value(i));
                ++sets;
            }
        });
        std::thread reader([&] {
            while (!stop)
                for (std::uint32_t k = 1; k <= 3; ++k) {
                    chassis::snmp_get(key(k));
                    ++reads;
                }
        });
        // A hang is no set and no read for 10 s of real time; a slow build
        // only takes longer.
        int seen = -1;
        auto last = std::chrono::steady_clock::now();
        // The main thread only watches. It empties the records and the console text while waiting,
        // since thousands of sets would otherwise pile them up.
        while (sets < kSets) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            chassis::clear_records();
            chassis::console_take();
            auto now = std::chrono::steady_clock::now();
            // The comma makes both assignments part of the if: the time moves on only when a set
            // or a read has been made since the last look. seen starts at -1, so the first look
            // counts as progress.
            if (sets + reads != seen) seen = sets + reads, last = now;
            if (now - last < std::chrono::seconds(10)) continue;
            // the threads hang on the slot's lock and the table's: nothing to join
            std::fprintf(stderr, "%s: sets against table %u reads hang after %d sets\n", c.what, unsigned(c.table),
                         sets.load());
            // _Exit runs no destructors and need not flush streams, so the message is flushed
            // first. A normal return would try to destroy threads that still hang.
            std::fflush(stderr);
            std::_Exit(1);
        }
        // The reader is stopped only after the last set, so the two overlap throughout; it
        // finishes its round of three reads before it ends.
        stop = true;
        setter.join();
        reader.join();
        // Without a single read the sets would have met no competition and the test would have
        // shown nothing.
        EXPECT_GT(reads.load(), 0);
        std::set<Oid> rows;
        // The tables may hold rows of other slots and ports, so only those of slot key 3, and of
        // port key 5 for the multi-screen table, are compared.
        for (const Oid& r : rows_of(c.table))
            if (r[0] == 3 && (c.table == 110 || r[1] == c.port + 1)) rows.insert(r);
        EXPECT_EQ(rows, c.rows);
    }
}

TEST(Snmp, KeysOutsideTheTablesAreRefused) {
    SlotUnderTest s(2);
    r582SnmpTableIndexInsert(2);
    {
        R582SetLock lk{2};
        s.block().params.port_param[0].VidParams.vidEncBitRate = 4000000;
        s.block().params.cardSysParam.statmuxMaxBitrate[0] = 3000000;
    }
    // In turn: a slot without a card, a port beyond 24, a port key of 0, a missing port key, and a
    // column the table does not have.
    for (const Oid& o : {inst(103, 4, {7, 1}), inst(103, 4, {3, 25}), inst(103, 4, {3, 0}), inst(103, 4, {3}),
                         inst(103, 99, {3, 1})})
        EXPECT_NE(chassis::snmp_get(o).error, chassis::SNMP_OK);
    EXPECT_EQ(chassis::snmp_get(inst(103, 4, {3, 25})).error, chassis::SNMP_NO_SUCH_INSTANCE);
    EXPECT_EQ(set_int(inst(103, 4, {3, 25}), 5000000), chassis::SNMP_ERR_NO_CREATION);

    // The hooks themselves, as another agent might call them.
    chassis::console_take();
    // The hook takes three keys whatever the table uses; unused ones are 0 here.
    const std::uint32_t slot7[3] = {7, 1, 0};
    EXPECT_EQ(r582GetVarRemap(slot7, 1816, 0), R582_VAR_NONE);
    EXPECT_NE(chassis::console_take().find("slotNo7, r582 card snmp set error!\r\n"), std::string::npos);
    struct Case {
        std::uint32_t keys[3];
        std::uint32_t id;
    };
    // Port keys 25 and 0 lie just outside 1 to 24, and group keys 0 and 4 just outside 1 to 3.
    // Taken as they are, less one, they would index one place before or after the arrays.
    for (const Case& c : {Case{{3, 25, 0}, 1816}, Case{{3, 0, 0}, 1816}, Case{{3, 0, 0}, 2133},
                          Case{{3, 4, 0}, 2133}})
        EXPECT_EQ(r582SetVarRemap(c.keys, c.id, 5000000), -1) << c.keys[1] << " " << c.id;
    {
        R582SetLock lk{2};
        // The neighbours of the refused keys must be unchanged: port 23, the last one, and group
        // 0. No parameter may be marked as modified either.
        EXPECT_EQ(s.block().params.port_param[23].VidParams.vidEncBitRate, 2000000u);
        EXPECT_EQ(s.block().params.cardSysParam.statmuxMaxBitrate[0], 3000000u);
    }
    EXPECT_EQ(s.param_modified(), 0u);

    // Read-only and wrongly typed sets.
    EXPECT_EQ(set_int(inst(100, 9, {3}), 1), chassis::SNMP_ERR_NOT_WRITABLE);
    EXPECT_EQ(set_int(inst(107, 2, {3, 1}), 1), chassis::SNMP_ERR_WRONG_TYPE);
    EXPECT_EQ(chassis::snmp_set(inst(103, 4, {3, 1}), chassis::SNMP_ASN_OCTETS, "5", 1),
              chassis::SNMP_ERR_WRONG_TYPE);
    // A name that would split the pages' answers: wrongValue (10), nothing stored.
    const std::string before = reinterpret_cast<const char*>(R582_GetVar(2, 0, 0, 1895, nullptr));
    for (const char* name : {"a<*1*>b", "a<*2*>", "<*3*>"})
        EXPECT_EQ(chassis::snmp_set(inst(107, 2, {3, 1}), chassis::SNMP_ASN_OCTETS, name, std::strlen(name)), 10) << name;
    EXPECT_EQ(reinterpret_cast<const char*>(R582_GetVar(2, 0, 0, 1895, nullptr)), before);
    // The opening mark alone is allowed; what is refused above is a whole mark with a number
    // between its two stars.
    EXPECT_EQ(chassis::snmp_set(inst(107, 2, {3, 1}), chassis::SNMP_ASN_OCTETS, "a<*b", 4), chassis::SNMP_OK);
}

// Every table the agent serves: its number, key count and columns
// ("column=id", "s" a text, "ro" read-only). The card names of the card
// table and the whole ES pass-through table have no variable behind them
// and are read-only here.
struct TableLayout {
    std::uint32_t number;
    std::uint8_t keys;
    const char* columns;
};
// An id can stand behind columns of two tables: 1921 is column 2 of both 108 and 112, so an id
// alone does not tell the column. Gaps in the numbers, such as column 11 of table 100, are part of
// the layout.
constexpr TableLayout kTableLayouts[] = {
    {100, 1, "1=17 s ro, 2=19 s ro, 3=21 s ro, 4=65557 s ro, 5=20 s ro, 6=22 s ro, 7=1800 s ro, 8=1797, 9=1798 ro, "
             "10=1799 ro, 12=1793 s ro, 13=1794 s ro, 14=1801 s ro"},
    {101, 2, "1=1802 s ro"},
    {102, 1, "1=1907, 2=1908, 3=1910, 4=1909, 5=1911"},
    {103, 2, "1=1811 s ro, 2=1813, 3=1814, 4=1816, 5=1815, 6=2144, 7=1817, 8=1818, 9=1819, 10=1820, 11=1821, "
             "12=1822, 13=2112, 14=1824, 17=1827, 18=1918, 19=2111, 20=1828, 22=1829, 23=1831, 24=1830, 25=1832, "
             "26=1833"},
    {106, 2, "1=1880, 2=1881, 3=1882, 4=1883, 5=1836 s ro, 6=1840, 7=1844, 9=1860, 10=1864, 11=1872, 12=1876, "
             "13=1868, 18=1837 s ro, 19=1841, 20=1845, 25=1861, 26=1865, 27=1873, 28=1877, 29=1869"},
    {107, 2, "1=1894, 2=1895 s, 3=1896 s, 4=1887, 5=1888, 6=1889, 7=1890, 8=1891, 10=1897"},
    {109, 2, "1=1913 ro, 2=1914 ro, 4=1915 ro, 5=1916 ro, 6=1917 ro"},
    {104, 2, "1=1823, 2=1905, 3=1906"},
    {108, 2, "2=1921, 3=1919, 4=1922, 5=1923, 6=1924, 7=1925, 10=1928, 11=1926, 12=1929, 13=1930, 14=1931, "
             "15=1932, 18=1935, 19=1933, 20=1936, 21=1937, 22=1938, 23=1939, 26=1942, 27=1940, 28=1943, 29=1944, "
             "30=1945, 31=1946"},
    {110, 2, "1=2134, 2=2133, 3=2135, 4=2136"},
    {111, 2, "1=2142, 2=2141"},
    {112, 2, "1=2147, 2=1921, 3=1919, 4=1922, 5=1923, 6=1924, 7=1925, 8=2145, 9=2093, 10=2094, 11=2095, 12=2096, "
             "13=2097, 14=2098, 15=2099, 16=2100, 17=2101, 18=2102, 19=2103, 20=2104, 21=2105, 22=2106, 23=2107, "
             "24=2109, 25=2110"},
    {113, 3, "1=2121, 2=2116, 3=2117, 4=2118, 5=2119, 6=2120, 7=2122, 8=2123, 9=2129 s, 10=2130 s, 11=2128, "
             "12=2124, 13=2125, 14=2126, 15=2127"},
};

// The defaulted comparison lets whole column lists be compared at once, and the operator below
// prints a differing entry in the notation of the layout table.
struct LayoutColumn {
    std::uint32_t column, id;
    bool text, ro;
    bool operator==(const LayoutColumn&) const = default;
};
std::ostream& operator<<(std::ostream& o, const LayoutColumn& c) {
    return o << c.column << "=" << c.id << (c.text ? " s" : "") << (c.ro ? " ro" : "");
}

// stoul stops at the first character that is no digit, so "2=1895 s" yields 2 from its start and
// 1895 from behind the '='. The flags are looked for with their leading blank.
std::vector<LayoutColumn> parse_columns(const char* text) {
    std::vector<LayoutColumn> out;
    std::string s = text;
    for (std::size_t at = 0; at < s.size();) {
        std::size_t end = s.find(',', at);
        std::string item = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
        LayoutColumn c{};
        c.column = std::uint32_t(std::stoul(item));
        c.id = std::uint32_t(std::stoul(item.substr(item.find('=') + 1)));
        c.text = item.find(" s") != std::string::npos;
        c.ro = item.find(" ro") != std::string::npos;
        out.push_back(c);
        if (end == std::string::npos) break;
        // Steps over the comma and exactly one blank, so the layout strings must keep ", " between
        // entries.
        at = end + 2;
    }
    return out;
}

// Every column of every table at its number with its variable, type and
// access, the tables in their registration order; and every cell offered
// for writing is one the variable layer takes.
TEST(Snmp, EachTableHasItsColumnsVariablesAndAccess) {
    auto tables = r582_snmp_tables();
    // Checked with ASSERT because the loop indexes both lists with the same i.
    ASSERT_EQ(tables.size(), std::size(kTableLayouts));
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const R582SnmpTable& t = tables[i];
        EXPECT_EQ(t.number, kTableLayouts[i].number);
        EXPECT_EQ(t.index->key_count, kTableLayouts[i].keys) << t.number;
        std::vector<LayoutColumn> got;
        for (const R582SnmpColumn& c : t.columns)
            got.push_back({c.column, std::uint32_t(c.id_lo) | std::uint32_t(c.id_hi) << 16, c.type == R582_SNMP_OCTETS,
                           c.access == R582_SNMP_RONLY});
        EXPECT_EQ(got, parse_columns(kTableLayouts[i].columns)) << t.number;
        for (const R582SnmpColumn& c : t.columns) {
            if (c.access != R582_SNMP_RWRITE) continue;
            // Keys that are in range for each table: slot 2, then port 1 or group 2, then the
            // second rendition. A refusal is therefore due to the variable and not to the keys.
            const std::uint32_t keys[3] = {3, 2, 2};
            EXPECT_TRUE(r582SetVarRemapTakes(keys, std::uint32_t(c.id_lo) | std::uint32_t(c.id_hi) << 16))
                << t.number << "." << c.column;
        }
    }
}

// A table of the test's own: what a text set hands the module.
std::string g_seen;
// The returned pointer leads to a string literal, which stays valid for as long as the program
// runs.
std::uintptr_t fake_get(const std::uint32_t*, std::uint32_t, std::uintptr_t) {
    return reinterpret_cast<std::uintptr_t>("stored");
}
// The text is read up to its zero byte, without a length, so a value handed over without a
// terminator would show as extra characters in g_seen.
std::int32_t fake_set(const std::uint32_t*, std::uint32_t, std::uintptr_t value) {
    g_seen = reinterpret_cast<const char*>(value);
    return 0;
}
// The read and write callbacks have no parameter for the index, so each pair is tied to one index
// by name; the two below pass this one on.
R582SnmpIndex g_fake{};
std::uint8_t* fake_read(R582SnmpColumn* vp, std::uint32_t* name, std::size_t* length, int exact, std::size_t* var_len,
                        R582SnmpWriteFn* wm) {
    return var_table(vp, name, length, exact, var_len, wm, &g_fake);
}
int fake_write(int action, std::uint8_t* v, std::uint8_t t, std::size_t l, std::uint8_t* st, std::uint32_t* name,
               std::size_t nl) {
    return write_table(action, v, t, l, st, name, nl, &g_fake);
}

// The agent hands a text set on whole up to the MIB's bound, ended at its
// first zero byte; a longer one never reaches the module.
TEST(SnmpAgent, TextSetsArePassedWholeAndTerminated) {
    // The column list is static and g_fake is global, so the pointers given to the agent stay
    // valid after the test has returned.
    static R582SnmpColumn cols[1] = {{4242, 0, R582_SNMP_OCTETS, R582_SNMP_RWRITE, &fake_read, 1, 1}};
    g_fake = {};
    // These must agree with the calls below: eight identifier elements, one key, and the row size
    // of 20 that mib_register is given too.
    g_fake.oid_len = 8;
    g_fake.key_count = 1;
    g_fake.column_count = 1;
    g_fake.row_size = 20;
    g_fake.columns = cols;
    g_fake.get = &fake_get;
    g_fake.set = &fake_set;
    g_fake.write = &fake_write;
    const std::uint32_t oid[8] = {1, 3, 6, 1, 4, 1, 424242, 1};
    ASSERT_EQ(mib_register(oid, 8, cols, 1, 20), 0);
    const std::uint32_t key = 9;
    ASSERT_EQ(add_row_table(&key, 1, &g_fake), 0);
    Oid o(oid, oid + 8);
    o.push_back(1);
    o.push_back(9);
    EXPECT_EQ(chassis::snmp_get(o).text, "stored");
    auto set = [&](const std::string& v) { return chassis::snmp_set(o, chassis::SNMP_ASN_OCTETS, v.data(), v.size()); };
    // The last letter differs from the rest, so a text cut short by one character would not pass;
    // 255 is the longest length accepted.
    for (std::size_t len : {2u, 40u, 255u}) {
        std::string text(len, 'n');
        text[len - 1] = 'e';
        EXPECT_EQ(set(text), chassis::SNMP_OK) << len;
        EXPECT_EQ(g_seen, text);
    }
    // A zero byte at position 40 of 60 ends the text there: the set succeeds and the module sees
    // the first 40 characters.
    std::string sixty(60, 'n');
    sixty[40] = 0;
    EXPECT_EQ(set(sixty), chassis::SNMP_OK);
    EXPECT_EQ(g_seen, std::string(40, 'n'));
    // Emptied before the set of 256 characters, so that a call of fake_set would leave a trace; it
    // staying empty shows that the agent refused the text by itself.
    g_seen.clear();
    EXPECT_EQ(set(std::string(256, 'n')), chassis::SNMP_ERR_WRONG_LENGTH);
    EXPECT_EQ(g_seen, "");
}

}  // namespace
}  // namespace r582::test
