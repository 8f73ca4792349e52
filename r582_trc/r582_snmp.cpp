/*
 * Publishes the card's variables to the chassis's SNMP agent as thirteen tables. Short lists of
 * column definitions are expanded into the agent's column rows, and a macro gives each table a
 * descriptor with a read and a write wrapper tied to it. A request goes from a wrapper through the
 * agent's helper to the remap hooks stored in the descriptor, and the first phase of a write also
 * passes an extra check here. r582SnmpVarInit clears and fills the descriptors, so it has to run
 * before rows are inserted. One mutex guards the two one-time steps, filling and registering.
 */
#include "r582_trc/r582_snmp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <mutex>

#include "r582_trc/r582_card.h"
#include "r582_trc/r582_var.h"
#include "r582_trc/r582_web.h"

namespace {

// Element 11, written as 0, is the slot for the table number; r582_snmp_table_oid copies the array
// and fills it in. The initializer has to stay at 13 numbers with that element in place, or tables
// would register under the wrong branch.
constexpr std::uint32_t kPrefix[R582_SNMP_OID_LEN] = {1, 3, 6, 1, 4, 1, R582_SNMP_ENTERPRISE_NUMBER, 2, 2, 1,
                                                      R582_CARD_TYPE_CODE, 0, 1};

// kText and kRo are bits that can be combined. kInt is zero, so a definition that gives no flags
// is a writable integer.
enum : std::uint8_t { kInt = 0, kText = 1, kRo = 2 };

// One column: its number, the variable id it shows, text and read-only flags.
struct ColumnDef {
    // The id is wider than 16 bits: its upper half travels separately as the column's second
    // number. 65557 is 65536 + 21, so card column 4 is variable 21 with upper half 1, while column
    // 3 is variable 21 with upper half 0.
    std::uint32_t column, id;
    std::uint8_t flags = kInt;
};

// Column numbers are written out because they have gaps: the card table has no column 11. Column 8
// is the one that can be set here.
constexpr ColumnDef kCard[] = {{1, 17, kText | kRo},   {2, 19, kText | kRo},  {3, 21, kText | kRo},
                               {4, 65557, kText | kRo}, {5, 20, kText | kRo},  {6, 22, kText | kRo},
                               {7, 1800, kText | kRo},  {8, 1797},             {9, 1798, kRo},
                               {10, 1799, kRo},         {12, 1793, kText | kRo}, {13, 1794, kText | kRo},
                               {14, 1801, kText | kRo}};
constexpr ColumnDef kProgramsn[] = {{1, 1802, kText | kRo}};
// Ids do not follow the column order: column 3 shows 1910 and column 4 shows 1909. A column's id
// therefore cannot be computed from its number.
constexpr ColumnDef kReset[] = {{1, 1907}, {2, 1908}, {3, 1910}, {4, 1909}, {5, 1911}};
// Columns 15, 16 and 21 do not exist, so an element's position in the array and its column number
// part ways from column 17 on.
constexpr ColumnDef kVideo[] = {{1, 1811, kText | kRo}, {2, 1813}, {3, 1814}, {4, 1816}, {5, 1815}, {6, 2144},
                                {7, 1817}, {8, 1818}, {9, 1819}, {10, 1820}, {11, 1821}, {12, 1822}, {13, 2112},
                                {14, 1824}, {17, 1827}, {18, 1918}, {19, 2111}, {20, 1828}, {22, 1829},
                                {23, 1831}, {24, 1830}, {25, 1832}, {26, 1833}};
constexpr ColumnDef kVbi[] = {{1, 1823}, {2, 1905}, {3, 1906}};
// Columns 18 to 20 and 25 to 29 take the ids one above those of columns 5 to 7 and 9 to 13: column
// 9 shows 1860 and column 25 shows 1861. Columns 1 to 4 have no such partner.
constexpr ColumnDef kAudio[] = {{1, 1880}, {2, 1881}, {3, 1882}, {4, 1883}, {5, 1836, kText | kRo}, {6, 1840},
                                {7, 1844}, {9, 1860}, {10, 1864}, {11, 1872}, {12, 1876}, {13, 1868},
                                {18, 1837, kText | kRo}, {19, 1841}, {20, 1845}, {25, 1861}, {26, 1865},
                                {27, 1873}, {28, 1877}, {29, 1869}};
// Columns 2 and 3 are texts that can be set, so a write to them goes through the separator and
// length checks in reserve.
constexpr ColumnDef kTs[] = {{1, 1894}, {2, 1895, kText}, {3, 1896, kText}, {4, 1887}, {5, 1888},
                             {6, 1889}, {7, 1890},        {8, 1891},        {10, 1897}};
// Logo k's columns start at 8k + 2; their ids 1919 + 7k on are turned back
// into the logo ids with index k by the get and set hooks.
constexpr ColumnDef kLogo[] = {{2, 1921},  {3, 1919},  {4, 1922},  {5, 1923},  {6, 1924},  {7, 1925},
                               {10, 1928}, {11, 1926}, {12, 1929}, {13, 1930}, {14, 1931}, {15, 1932},
                               {18, 1935}, {19, 1933}, {20, 1936}, {21, 1937}, {22, 1938}, {23, 1939},
                               {26, 1942}, {27, 1940}, {28, 1943}, {29, 1944}, {30, 1945}, {31, 1946}};
// The card has no variables behind these cells (nor behind the card
// table's two names): read-only, so that no set of them fails in its action.
constexpr ColumnDef kEspass[] = {{1, 1913, kRo}, {2, 1914, kRo}, {4, 1915, kRo}, {5, 1916, kRo}, {6, 1917, kRo}};
constexpr ColumnDef kMux[] = {{1, 2134}, {2, 2133}, {3, 2135}, {4, 2136}};
constexpr ColumnDef kPortMux[] = {{1, 2142}, {2, 2141}};
// Columns 2 to 7 carry the same ids as columns 2 to 7 of the logo table. The hooks thus receive
// one id from two tables, and a change to how such an id is handled reaches both.
constexpr ColumnDef kEas[] = {{1, 2147},  {2, 1921},  {3, 1919},  {4, 1922},  {5, 1923},  {6, 1924},  {7, 1925},
                              {8, 2145},  {9, 2093},  {10, 2094}, {11, 2095}, {12, 2096}, {13, 2097}, {14, 2098},
                              {15, 2099}, {16, 2100}, {17, 2101}, {18, 2102}, {19, 2103}, {20, 2104}, {21, 2105},
                              {22, 2106}, {23, 2107}, {24, 2109}, {25, 2110}};
constexpr ColumnDef kMulti[] = {{1, 2121},  {2, 2116},         {3, 2117},         {4, 2118},  {5, 2119},
                                {6, 2120},  {7, 2122},         {8, 2123},         {9, 2129, kText},
                                {10, 2130, kText}, {11, 2128}, {12, 2124},        {13, 2125}, {14, 2126},
                                {15, 2127}};

// Expands the short definitions into the agent's column rows. N comes from the definition array,
// so adding a column there resizes the result, and the column count given to the agent follows.
template <std::size_t N>
std::array<R582SnmpColumn, N> columns(const ColumnDef (&defs)[N], R582SnmpReadFn read) {
    std::array<R582SnmpColumn, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const ColumnDef& d = defs[i];
        // The id is cut into its low and high 16 bits: 65557 becomes 21 and 1. reserve joins the
        // halves again before it asks the variable layer.
        out[i] = {std::uint16_t(d.id & 0xFFFF), std::uint16_t(d.id >> 16),
                  d.flags & kText ? R582_SNMP_OCTETS : R582_SNMP_INTEGER,
                  d.flags & kRo ? R582_SNMP_RONLY : R582_SNMP_RWRITE, read, 1, d.column};
    }
    return out;
}

}  // namespace

namespace {

constexpr int kReserve1 = 0;        // a write method's first phase
constexpr int kWrongLength = 8, kWrongValue = 10, kNotWritable = 17;  // SNMP error statuses

// The first phase refuses every set the action would not take, so that an
// action never fails: a request of several values is taken whole or not at
// all (the action cannot be undone: rules change other fields, a reboot or
// update cannot be taken back).
int reserve(const R582SnmpIndex& desc, const std::uint8_t* value, std::size_t value_len, const std::uint32_t* name,
            std::size_t name_len) {
    // A cell's name is the table identifier, then the column, then the row keys. A video cell has
    // 13 + 1 + 2 = 16 numbers, with the column at index 13 and the keys at 14 and 15.
    std::size_t at = desc.oid_len;
    if (!name || name_len != at + 1 + desc.key_count) return 0;  // the agent's checks refuse it
    const R582SnmpColumn* col = nullptr;
    // The search goes by column number, not position, because of the gaps: video column 17 is
    // element 14 of its array.
    for (std::size_t i = 0; i < desc.column_count; ++i)
        if (desc.columns[i].column == name[at]) col = &desc.columns[i];
    // An unknown column gives this check nothing to judge, so it adds no refusal to what
    // write_table answered.
    if (!col) return 0;
    // The whole text, as the variable will see it: a name holding a
    // separator would split the pages' answers, and a text longer than a
    // text id takes would not be stored.
    if (col->type == R582_SNMP_OCTETS && value) {
        const char* v = reinterpret_cast<const char*>(value);
        // The value comes with a length and need not end in a zero byte, so strnlen bounds the
        // scan. The text stops at the first zero byte if there is one: five bytes holding "ab", a
        // zero and "cd" are judged as "ab".
        std::string text(v, strnlen(v, value_len));
        if (r582_web_has_separator(text.c_str())) return kWrongValue;
        // A text of exactly R582_VAR_TEXT_MAX characters still passes.
        if (text.size() > R582_VAR_TEXT_MAX) return kWrongLength;
    }
    // Three keys are the most a table here uses (multiscreen); shorter rows leave the rest at 0.
    // The keys are passed on as they stand in the name, counted from 1.
    std::uint32_t keys[3] = {};
    for (std::size_t k = 0; k < desc.key_count; ++k) keys[k] = name[at + 1 + k];
    return r582SetVarRemapTakes(keys, std::uint32_t(col->id_lo) | std::uint32_t(col->id_hi) << 16) ? 0
                                                                                                   : kNotWritable;
}

}  // namespace

// Each table's wrappers: the agent's arguments and the table's descriptor.
#define R582_SNMP_TABLE(t)                                                                                           \
    R582SnmpIndex r582_##t##_index{};                                                                                \
    std::uint8_t* var_r582_##t##_table(R582SnmpColumn* vp, std::uint32_t* name, std::size_t* length, int exact,     \
                                       std::size_t* var_len, R582SnmpWriteFn* write_method) {                        \
        return var_table(vp, name, length, exact, var_len, write_method, &r582_##t##_index);                         \
    }                                                                                                                \
    int write_r582_##t##_table(int action, std::uint8_t* var_val, std::uint8_t var_val_type, std::size_t var_val_len, \
                               std::uint8_t* statP, std::uint32_t* name, std::size_t name_len) {                     \
        int e = write_table(action, var_val, var_val_type, var_val_len, statP, name, name_len, &r582_##t##_index);   \
        return e == 0 && action == kReserve1 ? reserve(r582_##t##_index, var_val, var_val_len, name, name_len) : e;                   \
    }
// Each expansion defines a zeroed descriptor and two wrappers that pass its address, which is how
// the agent's calls find their table. In the write wrapper an error from write_table wins, and
// reserve runs only in the first phase after write_table accepted; later phases return
// write_table's result unchanged.
R582_SNMP_TABLE(card)
R582_SNMP_TABLE(programsn)
R582_SNMP_TABLE(reset)
R582_SNMP_TABLE(video)
R582_SNMP_TABLE(audio)
R582_SNMP_TABLE(ts)
R582_SNMP_TABLE(espass)
R582_SNMP_TABLE(vbi)
R582_SNMP_TABLE(logo)
R582_SNMP_TABLE(mux)
R582_SNMP_TABLE(port_mux)
R582_SNMP_TABLE(eas)
R582_SNMP_TABLE(multiscreen)
#undef R582_SNMP_TABLE

namespace {

// These arrays must live as long as the program and keep their addresses: the table list, the
// descriptors and the agent's registration point at the same elements. They are not const because
// R582SnmpTable holds a span of mutable columns.
auto g_card_cols = columns(kCard, &var_r582_card_table);
auto g_programsn_cols = columns(kProgramsn, &var_r582_programsn_table);
auto g_reset_cols = columns(kReset, &var_r582_reset_table);
auto g_video_cols = columns(kVideo, &var_r582_video_table);
auto g_vbi_cols = columns(kVbi, &var_r582_vbi_table);
auto g_audio_cols = columns(kAudio, &var_r582_audio_table);
auto g_ts_cols = columns(kTs, &var_r582_ts_table);
auto g_logo_cols = columns(kLogo, &var_r582_logo_table);
auto g_espass_cols = columns(kEspass, &var_r582_espass_table);
auto g_mux_cols = columns(kMux, &var_r582_mux_table);
auto g_port_mux_cols = columns(kPortMux, &var_r582_port_mux_table);
auto g_eas_cols = columns(kEas, &var_r582_eas_table);
auto g_multi_cols = columns(kMulti, &var_r582_multiscreen_table);

// Adds to the public description the two things a descriptor needs besides it: the number of row
// keys and the write wrapper.
struct TableDef {
    R582SnmpTable table;
    // Has to equal the number of keys the table's insert function passes, as reserve also derives
    // the expected name length from it: 1 for slot, 2 for slot and port or group, 3 for slot, port
    // and row.
    std::uint8_t keys;
    R582SnmpWriteFn write;
};

// In the order the agent is given them.
const std::array<TableDef, R582_SNMP_TABLES> kTables = {{
    {{100, "card", &r582_card_index, g_card_cols}, 1, &write_r582_card_table},
    {{101, "programsn", &r582_programsn_index, g_programsn_cols}, 2, &write_r582_programsn_table},
    {{102, "reset", &r582_reset_index, g_reset_cols}, 1, &write_r582_reset_table},
    {{103, "video", &r582_video_index, g_video_cols}, 2, &write_r582_video_table},
    {{106, "audio", &r582_audio_index, g_audio_cols}, 2, &write_r582_audio_table},
    {{107, "ts", &r582_ts_index, g_ts_cols}, 2, &write_r582_ts_table},
    {{109, "espass", &r582_espass_index, g_espass_cols}, 2, &write_r582_espass_table},
    {{104, "vbi", &r582_vbi_index, g_vbi_cols}, 2, &write_r582_vbi_table},
    {{108, "logo", &r582_logo_index, g_logo_cols}, 2, &write_r582_logo_table},
    {{110, "mux", &r582_mux_index, g_mux_cols}, 2, &write_r582_mux_table},
    {{111, "port_mux", &r582_port_mux_index, g_port_mux_cols}, 2, &write_r582_port_mux_table},
    {{112, "eas", &r582_eas_index, g_eas_cols}, 2, &write_r582_eas_table},
    {{113, "multiscreen", &r582_multiscreen_index, g_multi_cols}, 3, &write_r582_multiscreen_table},
}};

// Slot starts may run at once: the descriptors and the registration are
// made once under this lock.
std::mutex g_snmp_mu;
// Read and written under g_snmp_mu, as is g_registered. The two are separate because filling the
// descriptors and registering are separate calls.
bool g_var_init = false;
bool g_registered = false;

// Adds one row; true when the agent took it.
bool add_row(R582SnmpIndex& desc, std::initializer_list<std::uint32_t> keys) {
    // The list may hold at most three keys, the size of this array. Unused places stay 0, and n
    // tells the agent how many count.
    std::uint32_t k[3] = {};
    int n = 0;
    for (std::uint32_t v : keys) k[n++] = v;
    return add_row_table(k, n, &desc) == 0;
}

}  // namespace

// The array reference fixes the length at compile time, so a buffer of another size is not
// accepted. For table 103 the identifier ends in 103, 1.
void r582_snmp_table_oid(std::uint32_t table, std::uint32_t (&oid)[R582_SNMP_OID_LEN]) {
    for (int i = 0; i < R582_SNMP_OID_LEN; ++i) oid[i] = kPrefix[i];
    oid[11] = table;
}

std::span<const R582SnmpTable> r582_snmp_tables() {
    // kTables wraps each description in a larger struct, so no contiguous array of R582SnmpTable
    // exists to point a span at. The copy is made at the first call and is static, which keeps the
    // returned span valid afterwards.
    static const auto tables = [] {
        std::array<R582SnmpTable, R582_SNMP_TABLES> t{};
        for (std::size_t i = 0; i < kTables.size(); ++i) t[i] = kTables[i].table;
        return t;
    }();
    return tables;
}

void r582SnmpVarInit() {
    std::lock_guard lk(g_snmp_mu);
    // A second pass would wipe descriptors already in use and create another semaphore for each,
    // so repeated calls stop here.
    if (g_var_init) {
        bbPrintf("R582 snmp var has been initialized!\r\n");
        return;
    }
    for (const TableDef& d : kTables) {
        R582SnmpIndex& x = *d.table.index;
        // Clearing first means the fields not set below start from zero. It also discards whatever
        // the descriptor held, which is why rows come later.
        x = {};
        x.oid_len = R582_SNMP_OID_LEN;
        x.key_count = d.keys;
        x.column_count = std::uint16_t(d.table.columns.size());
        x.row_size = 20;
        x.columns = d.table.columns.data();
        // The tables share one get and one set hook; the column's id and the row keys tell the
        // hook what is meant.
        x.get = &r582GetVarRemap;
        x.set = &r582SetVarRemap;
        x.write = d.write;
        x.sem = semMCreate(9);
    }
    g_var_init = true;
}

// Takes the column arrays and not the descriptors. The wrappers named in those columns do pass the
// descriptors, so these need to be filled by the time the agent calls.
void R582_MibRegister() {
    std::lock_guard lk(g_snmp_mu);
    if (g_registered) {
        bbPrintf("r582 snmp has registered!\r\n");
        return;
    }
    for (const TableDef& d : kTables) {
        std::uint32_t oid[R582_SNMP_OID_LEN];
        r582_snmp_table_oid(d.table.number, oid);
        mib_register(oid, R582_SNMP_OID_LEN, d.table.columns.data(), int(d.table.columns.size()), 20);
    }
    g_registered = true;
}

// Row keys count from 1 while slots count from 0: slot 0 becomes key 1. The message still prints
// the slot as given.
void r582CardTableIndexInsert(int slot) {
    if (add_row(r582_card_index, {std::uint32_t(slot + 1)}))
        bbPrintf("slotNo %u succeed to insert r582 card snmp infor!\r\n", unsigned(slot));
}

void r582ResetTableIndexInsert(int slot) {
    if (add_row(r582_reset_index, {std::uint32_t(slot + 1)}))
        bbPrintf("slotNo %u succeed to insert r582 card snmp infor!\r\n", unsigned(slot));
}

// Adds its row directly because its message has room for the slot alone, while port_row prints
// slot and port.
void r582ProgramsnTableIndexInsert(int slot, int port) {
    if (add_row(r582_programsn_index, {std::uint32_t(slot + 1), std::uint32_t(port + 1)}))
        bbPrintf("slotNo %u succeed to insert r582 card snmp infor!\r\n", unsigned(slot));
}

namespace {

// The per-port rows of one table, with the table's message.
void port_row(R582SnmpIndex& desc, int slot, int port, const char* message) {
    // The message is used as a format and must take an unsigned slot, then a signed port. Slot 2
    // with port 5 gives the keys 3 and 6.
    if (add_row(desc, {std::uint32_t(slot + 1), std::uint32_t(port + 1)})) bbPrintf(message, unsigned(slot), port);
}

}  // namespace

void r582VideoTableIndexInsert(int slot, int port) {
    port_row(r582_video_index, slot, port, "slotNo %u portno%d succeed to insert r582 video snmp infor!\r\n");
}
void r582AudioTableIndexInsert(int slot, int port) {
    port_row(r582_audio_index, slot, port, "slotNo %u portno%d succeed to insert r582 mp2 snmp infor!\r\n");
}
void r582TsTableIndexInsert(int slot, int port) {
    port_row(r582_ts_index, slot, port, "slotNo %u portno%d succeed to insert r582 ts snmp infor!\r\n");
}
void r582EspassTableIndexInsert(int slot, int port) {
    port_row(r582_espass_index, slot, port, "slotNo %u portno%d succeed to insert r582 ts snmp infor!\r\n");
}
void r582VbiTableIndexInsert(int slot, int port) {
    port_row(r582_vbi_index, slot, port, "slotNo %u portno%d succeed to insert r582 vbi snmp infor!\r\n");
}
void r582LogoTableIndexInsert(int slot, int port) {
    port_row(r582_logo_index, slot, port, "slotNo %u portNo %d succeed to insert r582 caption snmp infor!\r\n");
}
void r582PortMuxTableIndexInsert(int slot, int port) {
    port_row(r582_port_mux_index, slot, port, "slotNo %u port %d succeed to insert r582 caption snmp infor!\r\n");
}
void r582EasTableIndexInsert(int slot, int port) {
    port_row(r582_eas_index, slot, port, "slotNo %u port %d succeed to insert r582 caption snmp infor!\r\n");
}
// The second key is a multiplex group here, not a port, although the message prints it as one.
void r582MuxTableIndexInsert(int slot, int row) {
    port_row(r582_mux_index, slot, row, "slotNo %u port %d succeed to insert r582 caption snmp infor!\r\n");
}

// The message leaves the row out, so a port with several rows prints the same line once for each.
void r582MultiTableIndexInsert(int slot, int port, int row) {
    if (add_row(r582_multiscreen_index, {std::uint32_t(slot + 1), std::uint32_t(port + 1), std::uint32_t(row + 1)}))
        bbPrintf("slotNo %u port %d succeed to insert r582 caption snmp infor!\r\n", unsigned(slot), port);
}

// Gives a ready card its rows: one each in the card and reset tables, then rows for its working
// ports, then its multiplex groups. Without a ready card nothing is inserted.
void r582SnmpTableIndexInsert(int slot) {
    R582CardObj* obj = r582_ready_card(slot);
    if (!obj) return;
    r582CardTableIndexInsert(slot);
    r582ResetTableIndexInsert(slot);
    bbPrintf("r582ResetTableIndexserHavedGet(snmp) %d\r\n", slot);
    r582_sys_param_t& params = obj->card_block->params;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        // A port with work type 0 gets no row in the per-port tables.
        if (obj->port_work_type[p] == 0) continue;
        r582ProgramsnTableIndexInsert(slot, p);
        r582VideoTableIndexInsert(slot, p);
        r582AudioTableIndexInsert(slot, p);
        r582TsTableIndexInsert(slot, p);
        r582EspassTableIndexInsert(slot, p);
        r582VbiTableIndexInsert(slot, p);
        r582LogoTableIndexInsert(slot, p);
        r582EasTableIndexInsert(slot, p);
        r582PortMuxTableIndexInsert(slot, p);
        if (obj->port_mode[p] != 2) continue;
        // The row count is the stored mode plus one, held between 2 and 6: mode 0 gives 1 and is
        // raised to 2, mode 3 gives 4, mode 9 gives 10 and is cut to 6.
        std::uint32_t n = params.port_param[p].MultiScreenParams.multi_screen_mode + 1;
        if (n == 1) n = 2;
        if (n > 6) n = 6;  // a stored mode beyond the six renditions
        bbPrintf("R582 Slot:%d, port:%d, multi;%d\r\n", slot, p, int(n));
        for (std::uint32_t k = 0; k < n; ++k) r582MultiTableIndexInsert(slot, p, int(k));
    }
    // The card has three groups, whatever the stored count says.
    std::uint32_t groups = params.cardSysParam.statmuxChannelNumber;
    // The stored number is the highest group, not a count, so the bound is inclusive: 0 inserts
    // one row, 1 inserts two, and 5 stops at three.
    for (std::uint32_t g = 0; g <= groups && g < 3; ++g) r582MuxTableIndexInsert(slot, int(g));
}
