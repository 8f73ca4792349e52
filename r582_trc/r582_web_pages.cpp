/*
 * Builds a page's answer from the card's variables and applies a page's form to them.
 * r582_web_page picks the get or set function by page type; a get writes the values of the V
 * tables through write_group, and a set lists such tables as Items in form order. fixed_set and
 * per_port_set cut the form, compare its counts with that list and pass both to run_items, which
 * checks the whole form before it sets the first variable. The ES pass-through set instead changes
 * the card block under the slot lock and then saves the slot.
 */
#include "r582_trc/r582_web_pages.h"

#include <climits>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "r582_trc/r582_card.h"
#include "r582_trc/r582_var.h"
#include "r582_trc/r582_pending.h"
#include "r582_trc/r582_web.h"

namespace {

// skip: a value a set carries at its place but does not set.
enum class Kind : std::uint8_t { num, text, pid, prog, info, skip };
// One value of a page: the variable's id and how it is printed and read back. The kind defaults to
// num, so a bare {1813} in a table is a plain number.
struct V {
    std::uint32_t id;
    Kind kind = Kind::num;
};

// Index of ids that take none.
constexpr std::uint32_t kNoIndex = 65535;
// No text a variable points at is longer (PSI names).
constexpr std::size_t kTextMax = 188;
// Bounds of the pointer arrays read_set hands to SplitString. The longest fixed group is the six
// rows of eight values of the multi-screen page, 48, so a page with more than 64 values in a group
// needs a larger bound.
constexpr int kMaxGroups = 64, kMaxValues = 64;

// The order is that of the fields on the page and is shared by get and set, which is why 1816
// stands before 1815. Moving an entry moves the field in both directions, and also the moment at
// which a set reaches that variable.
constexpr V kVideo1[] = {{1813}, {1814}, {1816}, {1815}, {2144}, {1817}, {1818}, {1819}, {1820},
                         {1821}, {1822}, {2112}, {1824}, {1827}, {1918}, {2111}, {2113}};
constexpr V kVideo2[] = {{1828}, {1829}, {1831}, {1830}};
constexpr V kVideo3[] = {{1832}, {1833}};
constexpr V kVideo4[] = {{1823}, {1905}, {1906}};
constexpr V kAudio1[] = {{1880}, {1881}, {1882}, {1883}, {1840}};
constexpr V kAudio2[] = {{1844}, {1860}, {1864}, {1872}, {1876}, {1868}, {1884}, {1841}};
constexpr V kAudio3[] = {{1845}, {1861}, {1865}, {1873}, {1877}, {1869}, {1885}};
constexpr V kTs1[] = {{1897}};
// The prog value is shown in the mode of sysPara[7] and the pid values in that of sysPara[6], so
// the two can differ in base on one page. The kinds affect the output; a set reads both as plain
// numbers.
constexpr V kTs2[] = {{1894, Kind::prog}, {1895, Kind::text}, {1896, Kind::text}, {1887, Kind::pid},
                      {1888, Kind::pid},  {1889, Kind::pid},  {1890, Kind::pid},  {1891, Kind::pid}};
constexpr V kGeneralSet[] = {{1797}, {1793, Kind::skip}, {1794, Kind::skip}};
constexpr V kReset[] = {{1907}, {1908}, {1910}, {1909}, {2146}, {1911}, {2148}, {2149}, {2152}};
constexpr V kLogo[] = {{1921}, {1919}, {1922}, {1923}, {1924}, {1925}};
// Per-index values, written for k = 0 to 5. 2121 is left out because the page carries it once, at
// index 0, beside the mode.
constexpr V kRendition[] = {{2114}, {2115}, {2116}, {2117}, {2118}, {2119}, {2120}, {2122}};
constexpr V kProgramme[] = {{2123}, {2129, Kind::text}, {2130, Kind::text}, {2128},
                            {2124}, {2125},             {2126},             {2127}};
// The get order, which is not the set order below: fields two to four are 2134, 2133, 2135 here
// and 2135, 2134, 2133 in a set. The two tables therefore cannot be merged.
constexpr V kGroupGet[] = {{2132}, {2134}, {2133}, {2135}, {2136}};
constexpr V kGroupSet[] = {{2132}, {2135}, {2134}, {2133}, {2136}};
constexpr V kPortMux[] = {{2142}, {2141}};
// The card-wide tables repeat ids of the port pages for a page with one group per used port. The
// port number is not in the table; per_port_get writes it and per_port_set takes it off again.
constexpr V kVideoCard[] = {{1813}, {1814}, {1816}, {1815}, {1819}, {1820}, {1827}, {1918}};
constexpr V kAudioCard[] = {{1840}, {1844}, {1860}, {1841}, {1845}, {1861}};
constexpr V kTsCard[] = {{1897},           {1894, Kind::prog}, {1895, Kind::text}, {1896, Kind::text},
                         {1887, Kind::pid}, {1888, Kind::pid},  {1889, Kind::pid},  {1890, Kind::pid},
                         {1891, Kind::pid}};
// The two groups a port has on the EAS page, with 9 and 13 values, read and set at index 0.
constexpr V kEasA[] = {{1921}, {2147}, {1922}, {1923}, {1924}, {1925}, {2145}, {2093}, {2094}};
constexpr V kEasB[] = {{2095}, {2096}, {2097}, {2098}, {2099}, {2100}, {2101},
                       {2102}, {2103}, {2104}, {2105}, {2106}, {2107}};

// The variable layer returns numbers and pointers in the same type. Zero and R582_VAR_NONE become
// an empty text; another value is followed as a pointer, so this suits ids that yield text and no
// others.
const char* text_of(std::uintptr_t v) {
    return v == 0 || v == R582_VAR_NONE ? "" : reinterpret_cast<const char*>(v);
}

void write_text(webs_t wp, const char* prefix, const char* text, std::size_t max = kTextMax) {
    // 188 * 12 + 1 = 2257 bytes hold 376 input bytes at six each and the end. A caller with a
    // larger max, such as the 511 of the monitor page, relies on the size passed below to cut the
    // output.
    char buf[kTextMax * 12 + 1];  // an escaped name: up to twice the text, each byte up to six
    r582_html_escape(text, max, buf, sizeof buf);
    websWriteByCharset(wp, "%s%s", prefix, buf);
}

// Keeps the low 32 bits and reads them as signed, so 0xFFFFFFFF is printed as -1 whatever the
// width of the pointer type.
int number(std::uintptr_t v) { return int(std::int32_t(std::uint32_t(v))); }

void write_value(webs_t wp, int slot, int port, std::uint32_t index, const V& v, const char* prefix) {
    // Each value gets a fresh zeroed buffer, large enough for ids that fill in 512 bytes. What is
    // printed below is the returned value, not the buffer.
    char text[512] = {};
    std::uintptr_t r = R582_GetVar(std::uint32_t(slot), std::uint32_t(port), index, v.id, text);
    switch (v.kind) {
    case Kind::num: websWrite(wp, "%s%d", prefix, number(r)); break;
    // The name is escaped twice, for two reasons: first so that it cannot split a field, then for
    // HTML. The first step lengthens it, hence twice the usual limit.
    case Kind::text: write_text(wp, prefix, r582_web_name_escape(text_of(r)).c_str(), kTextMax * 2); break;
    case Kind::pid: websPidWrite(wp, prefix, std::uint32_t(r), sysPara[6]); break;
    case Kind::prog: websPidWrite(wp, prefix, std::uint32_t(r), sysPara[7]); break;
    // Two numbers packed in one, the first times 4096 plus the second: 655420 is 160 * 4096 + 60
    // and comes out as 160x60.
    case Kind::info: websWrite(wp, "%s%dx%d", prefix, int(std::uint32_t(r) / 4096), int(std::uint32_t(r) % 4096)); break;
    case Kind::skip: break;
    }
}

// Values of one group, the first behind `first`, the others behind "<*2*>".
void write_group(webs_t wp, int slot, int port, std::uint32_t index, std::span<const V> vars, const char* first) {
    for (const V& v : vars) {
        write_value(wp, slot, port, index, v, first);
        first = R582_WEB_VALUE;
    }
}

void head(webs_t wp) { websHeader(wp); }
void foot(webs_t wp) {
    websFooter(wp);
    websDone(wp, 200);
}
// The outcome of a set is the body of the page: 0 when done, 1 for a form that was refused, else
// the status R582_SetVar gave. The HTTP status is 200 in each case.
void answer_code(webs_t wp, int code) {
    head(wp);
    websWrite(wp, "%d", code);
    foot(wp);
}

std::vector<int> used_ports(int slot) {
    R582CardObj* obj = GetR582CardObj(slot);
    std::vector<int> out;
    // Held just for the scan. Callers get a snapshot in ascending port order and write their
    // answer without this lock, so the use of a port may change meanwhile.
    R582SetLock lk{std::uint32_t(slot)};
    for (int p = 0; p < R582_PORT_NUM; ++p)
        if (obj->port_work_type[p] != 0) out.push_back(p);
    return out;
}

// ---- sets ---------------------------------------------------------------------

// The field "setString" cut into its groups and values.
struct SetString {
    // Owns the text the pointers in groups lead into. Changing buf or copying the struct after
    // read_set would leave those pointers on the wrong text.
    std::string buf;
    std::vector<std::vector<char*>> groups;
    // The counts are kept as SplitString returned them, while groups stores at most kMaxGroups
    // groups of kMaxValues values.
    int group_count = 0;
    int value_count = 0;
};

bool read_set(webs_t wp, SetString& s) {
    // The null default tells a missing field from an empty one: a missing one makes read_set fail,
    // an empty one is still cut and then judged by its counts.
    const char* f = websGetVarByCharset(wp, "setString", nullptr);
    if (!f) return false;
    s.buf = f;
    // A row separator counts as a value separator in a set (same length).
    for (std::size_t at = s.buf.find(R582_WEB_ROW); at != std::string::npos; at = s.buf.find(R582_WEB_ROW, at))
        s.buf.replace(at, 5, R582_WEB_VALUE);
    // With rows joined, two groups where the first has 2 values and the second two rows of 2 give
    // group_count 2 and value_count 6.
    std::vector<char*> groups(kMaxGroups);
    s.group_count = SplitString(s.buf.data(), R582_WEB_GROUP, groups.data(), kMaxGroups);
    for (int g = 0; g < s.group_count && g < kMaxGroups; ++g) {
        std::vector<char*> values(kMaxValues);
        int n = SplitString(groups[g], R582_WEB_VALUE, values.data(), kMaxValues);
        s.value_count += n;
        // The list is cut to what was stored but value_count took the full n. An overlong group
        // thus fails the size check in run_items instead of being applied in part.
        values.resize(std::size_t(std::min(n, kMaxValues)));
        s.groups.push_back(std::move(values));
    }
    return true;
}

// Puts the values in form order and drops the group borders, so a value is matched to its item by
// its position in the whole form.
std::vector<char*> flat(const SetString& s) {
    std::vector<char*> out;
    for (auto& g : s.groups) out.insert(out.end(), g.begin(), g.end());
    return out;
}

// A number of a set (signed 32 bits or unsigned 32 bits); compared wide,
// as long has 32 bits on the controller.
bool parse_number(const char* text, std::uint32_t* out) {
    long v;
    // Text that getvalbystring rejects is refused here. After the range check, -1 and 4294967295
    // both end up as 0xFFFFFFFF, which lets one parser serve signed and unsigned variables.
    if (getvalbystring(text, &v) != 0) return false;
    if (static_cast<long long>(v) < INT_MIN || static_cast<long long>(v) > static_cast<long long>(UINT_MAX))
        return false;
    *out = std::uint32_t(v);
    return true;
}

// One variable to set, at a port and index. Its position in the list is the position of its value
// in the form.
struct Item {
    int port;
    std::uint32_t index;
    V var;
};

// Sets the items from the values in order; a value that is no number, or
// a new name holding a separator, sets nothing; the first status that is
// not 0 ends the set.
int run_items(int slot, const std::vector<Item>& items, const std::vector<char*>& values) {
    // Values are matched by position alone, so a count that differs refuses the form before
    // anything is read from it.
    if (items.size() != values.size()) return 1;
    std::vector<std::uintptr_t> vals(items.size());
    // Sized up front and kept until the end, because vals holds pointers into these strings.
    // Growing the vector on the way could move short strings and break those pointers.
    std::vector<std::string> names(items.size());
    // The first pass checks and converts without setting anything, so a bad value in the last
    // place leaves the first variable as it was.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        // The value keeps its place in the count but is not even parsed, so it may be text.
        if (it.var.kind == Kind::skip) continue;
        if (it.var.kind == Kind::text) {
            names[i] = r582_web_name_unescape(values[i]);
            // A name from the stream comes back as it was; a new one may not
            // hold what would split the pages' answers.
            char text[512] = {};
            const char* now = text_of(R582_GetVar(std::uint32_t(slot), std::uint32_t(it.port), it.index, it.var.id, text));
            if (r582_web_has_separator(names[i].c_str()) && names[i] != now) return 1;
            vals[i] = reinterpret_cast<std::uintptr_t>(names[i].c_str());
            continue;
        }
        std::uint32_t n;
        if (!parse_number(values[i], &n)) return 1;
        vals[i] = n;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].var.kind == Kind::skip) continue;
        // The second pass sets in page order. A failing status ends it, and the items before that
        // one keep their new values: if the third fails, the first two stay set.
        std::int32_t st = R582_SetVar(std::uint32_t(slot), std::uint32_t(items[i].port), items[i].index,
                                      items[i].var.id, vals[i]);
        if (st != 0) return st;
    }
    return 0;
}

// Call order matters: the blocks must be added in the order in which their groups stand in the
// form.
void add(std::vector<Item>& items, int port, std::uint32_t index, std::span<const V> vars) {
    for (const V& v : vars) items.push_back({port, index, v});
}

// A set whose groups and values stand at fixed places: the answer 1 when
// the counts differ, else the first failing status.
void fixed_set(webs_t wp, int slot, std::size_t groups, const std::vector<Item>& items, bool video = false) {
    SetString s;
    // Refused until proven otherwise, so a missing form and both kinds of wrong count share the
    // answer 1.
    int code = 1;
    if (read_set(wp, s)) {
        if (s.group_count != int(groups)) {
            if (video) bbPrintf("err 1, count=%d.......\n", s.group_count);
        } else if (s.value_count != int(items.size())) {
            if (video) bbPrintf("err 2 , count = %d.......\n", s.value_count);
        } else {
            // Group count and total have matched here; how the values are spread over the groups
            // is not compared.
            code = run_items(slot, items, flat(s));
        }
    }
    answer_code(wp, code);
}

// A set of one group per used port whose first value names the port.
void per_port_set(webs_t wp, int slot, std::span<const V> vars) {
    SetString s;
    int code = 1;
    // Counted now, not when the page was read. If a port came into use in between, the counts
    // differ and the form is refused. For three ports and the eight video values, 3 groups and 27
    // values are expected.
    std::size_t ports = used_ports(slot).size();
    if (read_set(wp, s) && s.group_count == int(ports) && s.value_count == int(ports * (vars.size() + 1))) {
        std::vector<Item> items;
        std::vector<char*> values;
        bool ok = true;
        for (auto& g : s.groups) {
            std::uint32_t p;
            // The number comes from the form and later selects a port, hence the range check. It
            // is unsigned, so a -1 becomes 4294967295 and fails as well.
            if (g.empty() || !parse_number(g[0], &p) || p >= std::uint32_t(R582_PORT_NUM)) {
                ok = false;
                break;
            }
            add(items, int(p), kNoIndex, vars);
            // Leaves out the port number, so that the values line up with the items just added;
            // the test above made sure the group has that first element.
            values.insert(values.end(), g.begin() + 1, g.end());
        }
        if (ok) code = run_items(slot, items, values);
    }
    answer_code(wp, code);
}

void per_port_get(webs_t wp, int slot, std::span<const V> vars) {
    head(wp);
    const char* sep = "";
    for (int p : used_ports(slot)) {
        // The port is written from 0, as per_port_set expects it back.
        websWrite(wp, "%s%d", sep, p);
        write_group(wp, slot, p, kNoIndex, vars, R582_WEB_VALUE);
        sep = R582_WEB_GROUP;
    }
    foot(wp);
}

}  // namespace

// ---- the pages ------------------------------------------------------------------

void R582GeneralPageGet_no_refresh(webs_t wp, int slot, int port, int) {
    head(wp);
    write_value(wp, slot, port, kNoIndex, {1797}, "");
    foot(wp);
}

// The chassis's page sends the card's two names as well; the card has no
// variables for them, so only the update type is set.
void R582GeneralPageSet(webs_t wp, int slot, int port, int) {
    std::vector<Item> items;
    for (const V& v : kGeneralSet) items.push_back({port, kNoIndex, v});
    // Three groups of one value each; the two skipped names count in both checks.
    fixed_set(wp, slot, 3, items);
}

// Four groups of 17, 4, 2 and 3 values. R582VideoPageSet expects the same 26 in the same order.
void R582VideoPageGet(webs_t wp, int slot, int port, int) {
    head(wp);
    write_group(wp, slot, port, kNoIndex, kVideo1, "");
    write_group(wp, slot, port, kNoIndex, kVideo2, R582_WEB_GROUP);
    write_group(wp, slot, port, kNoIndex, kVideo3, R582_WEB_GROUP);
    write_group(wp, slot, port, kNoIndex, kVideo4, R582_WEB_GROUP);
    foot(wp);
}

void R582VideoPageSet(webs_t wp, int slot, int port, int) {
    std::vector<Item> items;
    // The arrays differ in length, so they are wrapped as spans to give the list one element type.
    for (auto g : {std::span<const V>(kVideo1), std::span<const V>(kVideo2), std::span<const V>(kVideo3),
                   std::span<const V>(kVideo4)})
        add(items, port, kNoIndex, g);
    fixed_set(wp, slot, 4, items, true);
}

// Groups of 5, 8 and 7 values, which R582AudioPageSet takes back unchanged in order.
void R582AudioPageGet(webs_t wp, int slot, int port, int) {
    head(wp);
    write_group(wp, slot, port, kNoIndex, kAudio1, "");
    write_group(wp, slot, port, kNoIndex, kAudio2, R582_WEB_GROUP);
    write_group(wp, slot, port, kNoIndex, kAudio3, R582_WEB_GROUP);
    foot(wp);
}

void R582AudioPageSet(webs_t wp, int slot, int port, int) {
    std::vector<Item> items;
    for (auto g : {std::span<const V>(kAudio1), std::span<const V>(kAudio2), std::span<const V>(kAudio3)})
        add(items, port, kNoIndex, g);
    fixed_set(wp, slot, 3, items);
}

void R582TsinfoPageGet(webs_t wp, int slot, int port, int) {
    head(wp);
    write_group(wp, slot, port, kNoIndex, kTs1, "");
    write_group(wp, slot, port, kNoIndex, kTs2, R582_WEB_GROUP);
    foot(wp);
}

void R582TsinfoPageSet(webs_t wp, int slot, int port, int) {
    std::vector<Item> items;
    add(items, port, kNoIndex, kTs1);
    add(items, port, kNoIndex, kTs2);
    fixed_set(wp, slot, 2, items);
}

void R582MonitorPageGet(webs_t wp, int slot, int port, int) {
    head(wp);
    char text[512] = {};
    // 1811 fills the buffer with eight texts in fields of 64 bytes. They are read from the buffer
    // at 64 * f, at most 63 bytes each.
    R582_GetVar(std::uint32_t(slot), std::uint32_t(port), kNoIndex, 1811, text);
    for (int f = 0; f < 8; ++f) {
        const char* prefix = f == 0 ? "" : R582_WEB_VALUE;
        // These two fields get a unit, so they are written here and not by write_text. Neither is
        // the first field, which is why the separator can be fixed.
        if (f == 5 || f == 6) {
            char esc[64 * 6 + 1];
            r582_html_escape(text + 64 * f, 63, esc, sizeof esc);
            websWrite(wp, "<*2*>%sMbps", esc);
        } else {
            write_text(wp, prefix, text + 64 * f, 63);
        }
    }
    for (std::uint32_t id : {1836u, 1837u}) {
        // Cleared between reads so that text of the previous variable cannot show up in a field
        // the next one leaves alone.
        std::memset(text, 0, sizeof text);
        R582_GetVar(std::uint32_t(slot), std::uint32_t(port), kNoIndex, id, text);
        for (int f = 0; f < 5; ++f) write_text(wp, f == 0 ? R582_WEB_GROUP : R582_WEB_VALUE, text + 64 * f, 63);
    }
    std::memset(text, 0, sizeof text);
    R582_GetVar(std::uint32_t(slot), std::uint32_t(port), kNoIndex, 1810, text);
    write_text(wp, R582_WEB_GROUP, text, sizeof text - 1);
    foot(wp);
}

void R582GeneralPageGet_auto_refresh(webs_t wp, int slot, int port, int language) {
    head(wp);
    char text[512] = {};
    char esc[kTextMax * 6 + 1];
    r582_html_escape(text_of(R582_GetVar(std::uint32_t(slot), std::uint32_t(port), kNoIndex, 1800, text)), kTextMax,
                     esc, sizeof esc);
    if (language == 1) websWriteByLang(wp, 1, "%s(\xb5\xa5\xce\xbb:\xc9\xe3\xca\xcf\xb6\xc8)", esc);  // unit: centigrade
    else websWrite(wp, "%s(Units:Centigrade)", esc);
    write_value(wp, slot, port, kNoIndex, {1798}, R582_WEB_GROUP);
    write_value(wp, slot, port, kNoIndex, {1799}, R582_WEB_GROUP);
    const char* sep = R582_WEB_GROUP;
    for (int p : used_ports(slot)) {
        // Shown from 1, unlike the card-wide pages, which write the port from 0 for their set to
        // read.
        websWrite(wp, "%s%d", sep, p + 1);
        sep = R582_WEB_ROW;
    }
    foot(wp);
}

// Here the nine values are nine groups, but R582ResetPageSet expects them as one group of nine, so
// the answer cannot be sent back as it is.
void R582ResetPageGet(webs_t wp, int slot, int port, int) {
    head(wp);
    const char* sep = "";
    for (const V& v : kReset) {
        write_value(wp, slot, port, kNoIndex, v, sep);
        sep = R582_WEB_GROUP;
    }
    foot(wp);
}

void R582ResetPageSet(webs_t wp, int slot, int port, int) {
    std::vector<Item> items;
    add(items, port, kNoIndex, kReset);
    fixed_set(wp, slot, 1, items);
}

void R582EsPassPageGet(webs_t wp, int slot, int port, int) {
    R582CardObj* obj = GetR582CardObj(slot);
    r582_card_es_info_t es;
    {
        R582SetLock lk{std::uint32_t(slot)};
        // The whole structure is copied, so the lock is not held while the answer is written.
        es = obj->card_block->card_es_info[port];
    }
    head(wp);
    const char* sep = "";
    // The candidates stand in entries 5 to 19. An es_count of 3 lists entries 5, 6 and 7, and the
    // bound of 20 keeps a larger count inside the array.
    for (int e = 5; e < std::min(int(es.es_count) + 5, 20); ++e) {
        const r582_es_info_param_t& c = es.es_info_param[e];
        char what[64];
        r582GetEsInfoFromTsParse(c.stream_type, c.es_info, c.es_info_length, what, sizeof what);
        websWrite(wp, "%s%d", sep, c.stream_type);
        websPidWrite(wp, R582_WEB_VALUE, c.element_pid, sysPara[6]);
        websWrite(wp, "<*2*>%d", c.pass_enable);
        websPidWrite(wp, R582_WEB_VALUE, c.pass_dst_pid, sysPara[6]);
        write_text(wp, R582_WEB_VALUE, what);
        websWrite(wp, "<*2*>%d", c.pass_delay);
        sep = R582_WEB_GROUP;
    }
    foot(wp);
}

void R582EsPassPageSet(webs_t wp, int slot, int port, int) {
    // The entries 5 to 19 that R582EsPassPageGet lists.
    constexpr int kCandidates = 15;
    SetString s;
    int code = 1;
    struct Pass {
        std::uint8_t enable;
        std::int16_t delay;
        std::uint16_t pid;
    };
    std::vector<Pass> want;
    // One to fifteen groups of three values: enable, delay and target PID. This is neither the
    // order nor the number of fields the get writes.
    bool ok = read_set(wp, s) && s.group_count >= 1 && s.group_count <= kCandidates &&
              s.value_count == 3 * s.group_count;
    for (auto& g : s.groups) {
        long flag, delay, pid;
        // A negative or oversized delay, or a PID past 13 bits, sets nothing.
        if (!ok || g.size() != 3 || getvalbystring(g[0], &flag) != 0 || getvalbystring(g[1], &delay) != 0 ||
            getvalbystring(g[2], &pid) != 0 || delay < 0 || delay > INT16_MAX || pid < 0 || pid > 8191) {
            ok = false;
            break;
        }
        want.push_back({std::uint8_t(flag != 0), std::int16_t(delay), std::uint16_t(pid)});
    }
    if (ok) {
        R582CardObj* obj = GetR582CardObj(slot);
        // Held over the change, the limit check and a possible return to the old state, so another
        // holder of the lock does not see a trial configuration.
        R582SetLock lk{std::uint32_t(slot)};
        r582_card_es_info_t& es = obj->card_block->card_es_info[port];
        r582_card_es_info_t old = es;
        // Candidates the form does not mention end up off: a form of two groups sets entries 5 and
        // 6 and leaves 7 to 19 without pass-through. Their target PID is kept.
        for (int k = 0; k < kCandidates; ++k) {
            es.es_info_param[5 + k].pass_enable = 0;
            es.es_info_param[5 + k].pass_delay = 0;
        }
        for (std::size_t k = 0; k < want.size(); ++k) {
            r582_es_info_param_t& c = es.es_info_param[5 + k];
            c.pass_enable = want[k].enable;
            c.pass_delay = want[k].delay;
            c.pass_dst_pid = want[k].pid;
        }
        // A refused result keeps the configuration the port had.
        if (r582_espass_portnumber_limit(obj) != 0) code = 0;
        else es = old;
    }
    // Runs after the block above has released the slot lock.
    if (ok) r582_para_save(slot);
    answer_code(wp, code);
}

void R582LogoPageGet(webs_t wp, int slot, int port, int) {
    head(wp);
    for (std::uint32_t k = 0; k < 6; ++k) {
        // The size of the picture leads the group but is not settable, so a set has six values per
        // group against seven in the answer.
        write_value(wp, slot, port, k, {1920, Kind::info}, k == 0 ? "" : R582_WEB_GROUP);
        write_group(wp, slot, port, k, kLogo, R582_WEB_VALUE);
    }
    foot(wp);
}

void R582LogoPageSet(webs_t wp, int slot, int port, int) {
    std::vector<Item> items;
    for (std::uint32_t k = 0; k < 6; ++k) add(items, port, k, kLogo);
    fixed_set(wp, slot, 6, items);
}

// The mode leads the page, since a set begins with it.
void R582MultiScreenPageGet(webs_t wp, int slot, int port, int) {
    head(wp);
    write_value(wp, slot, port, kNoIndex, {1912}, "");
    write_value(wp, slot, port, 0, {2121}, R582_WEB_VALUE);
    for (std::uint32_t k = 0; k < 6; ++k) write_group(wp, slot, port, k, kRendition, k == 0 ? R582_WEB_GROUP : R582_WEB_ROW);
    for (std::uint32_t k = 0; k < 6; ++k) write_group(wp, slot, port, k, kProgramme, k == 0 ? R582_WEB_GROUP : R582_WEB_ROW);
    foot(wp);
}

void R582MultiScreenPageSet(webs_t wp, int slot, int port, int) {
    // Two values, then 48 for the renditions and 48 for the programmes: 98 in three groups,
    // because read_set joins the rows of a group.
    std::vector<Item> items = {{port, kNoIndex, {1912}}, {port, 0, {2121}}};
    for (std::uint32_t k = 0; k < 6; ++k) add(items, port, k, kRendition);
    for (std::uint32_t k = 0; k < 6; ++k) add(items, port, k, kProgramme);
    fixed_set(wp, slot, 3, items);
}

// The ports' modes and weights follow the groups, since a set carries them.
void R582StatMUXGet(webs_t wp, int slot, int port, int) {
    head(wp);
    write_value(wp, slot, port, kNoIndex, {2131}, "");
    write_value(wp, slot, port, kNoIndex, {2151}, R582_WEB_VALUE);
    for (std::uint32_t g = 0; g < 3; ++g) write_group(wp, slot, port, g, kGroupGet, g == 0 ? R582_WEB_GROUP : R582_WEB_ROW);
    // Written for the full range of ports, used or not, so the number of rows is fixed and the set
    // can count on it.
    for (int p = 0; p < R582_PORT_NUM; ++p) write_group(wp, slot, p, kNoIndex, kPortMux, p == 0 ? R582_WEB_GROUP : R582_WEB_ROW);
    foot(wp);
}

void R582StatMUXSet(webs_t wp, int slot, int port, int) {
    std::vector<Item> items = {{port, kNoIndex, {2131}}, {port, kNoIndex, {2151}}};
    for (std::uint32_t g = 0; g < 3; ++g) add(items, port, g, kGroupSet);
    for (int p = 0; p < R582_PORT_NUM; ++p) add(items, p, kNoIndex, kPortMux);
    fixed_set(wp, slot, 3, items);
}

void R582VideoCardGet(webs_t wp, int slot, int, int) { per_port_get(wp, slot, kVideoCard); }
void R582VideoCardSet(webs_t wp, int slot, int, int) { per_port_set(wp, slot, kVideoCard); }
void R582AudioCardGet(webs_t wp, int slot, int, int) { per_port_get(wp, slot, kAudioCard); }
void R582AudioCardSet(webs_t wp, int slot, int, int) { per_port_set(wp, slot, kAudioCard); }
void R582TsinfoCardGet(webs_t wp, int slot, int, int) { per_port_get(wp, slot, kTsCard); }
void R582TsinfoCardSet(webs_t wp, int slot, int, int) { per_port_set(wp, slot, kTsCard); }

void r582_web_row(webs_t wp, int slot, int port, const char* prefix, std::uint32_t share) {
    write_value(wp, slot, port, kNoIndex, {2137}, prefix);
    write_value(wp, slot, port, kNoIndex, {1895, Kind::text}, R582_WEB_ROW);
    websWrite(wp, "\n");
    write_value(wp, slot, port, kNoIndex, {1811, Kind::text}, R582_WEB_ROW);
    websWrite(wp, "<*3*>%d", int(share));
    write_value(wp, slot, port, kNoIndex, {2142}, R582_WEB_ROW);
    char weight[512] = {};
    // For 2141 the row shows the text left in the buffer, at most 31 bytes, whereas the kPortMux
    // pages print the returned number.
    R582_GetVar(std::uint32_t(slot), std::uint32_t(port), kNoIndex, 2141, weight);
    write_text(wp, R582_WEB_ROW, weight, 31);
    for (std::uint32_t id : {2139u, 2138u, 2140u}) write_value(wp, slot, port, kNoIndex, {id}, R582_WEB_ROW);
    write_value(wp, slot, port, kNoIndex, {1889, Kind::pid}, R582_WEB_ROW);
}

void R582BitrateStatisticPageGet(webs_t wp, int slot, int, int) {
    R582CardObj* obj = GetR582CardObj(slot);
    long group;
    const char* field = websGetVar(wp, "stamuxGroup", nullptr);
    if (field) {
        // A field that is no number becomes -1 and is caught by the range check below; without the
        // field, the group last viewed on the card is used.
        if (getvalbystring(field, &group) != 0) group = -1;
    } else {
        R582SetLock lk{std::uint32_t(slot)};
        group = long(obj->statmux_view_group);
    }
    if (group < 0 || group > 2) {
        bbPrintf("card %d statmux group %ld out of range\n", slot, group);
        return;
    }
    std::uint64_t total = R582GetAllPortBitrate(slot);
    head(wp);
    websWrite(wp, "%llu<*2*>%d<*1*>", static_cast<unsigned long long>(total), int(group));
    r582_webStatMuxGet(wp, slot, int(group));
    foot(wp);
}

void R582EASCardGet(webs_t wp, int slot, int, int) {
    head(wp);
    const char* sep = "";
    for (int p : used_ports(slot)) {
        write_value(wp, slot, p, 0, {1920, Kind::info}, sep);
        write_group(wp, slot, p, 0, kEasA, R582_WEB_VALUE);
        write_group(wp, slot, p, 0, kEasB, R582_WEB_GROUP);
        sep = R582_WEB_GROUP;
    }
    foot(wp);
}

// The form names no ports. Its groups are taken to belong to the used ports in ascending order,
// two each: two ports make 4 groups and 44 values.
void R582EASCardSet(webs_t wp, int slot, int, int) {
    std::vector<Item> items;
    std::vector<int> ports = used_ports(slot);
    for (int p : ports) {
        add(items, p, 0, kEasA);
        add(items, p, 0, kEasB);
    }
    fixed_set(wp, slot, 2 * ports.size(), items);
}

namespace {

using PageFn = void (*)(webs_t, int, int, int);
// A null set marks a page that can be read only.
struct PageRow {
    PageFn get, set;
    const char* name;  // of the missing mux-card message
};
// Indexed by page type minus one, so the order of the rows is the numbering of the pages; types 5,
// 6 and 15 have no set.
constexpr PageRow kPages[16] = {
    {&R582GeneralPageGet_no_refresh, &R582GeneralPageSet, "R582GeneralPageGet"},
    {&R582VideoPageGet, &R582VideoPageSet, "camPageGet"},
    {&R582AudioPageGet, &R582AudioPageSet, "camPageGet"},
    {&R582TsinfoPageGet, &R582TsinfoPageSet, "camPageGet"},
    {&R582MonitorPageGet, nullptr, "camPageGet"},
    {&R582GeneralPageGet_auto_refresh, nullptr, "R582GeneralPageGet"},
    {&R582ResetPageGet, &R582ResetPageSet, "R582ResetPageGet"},
    {&R582EsPassPageGet, &R582EsPassPageSet, "camPageGet"},
    {&R582LogoPageGet, &R582LogoPageSet, "R582LogoPageGet"},
    {&R582MultiScreenPageGet, &R582MultiScreenPageSet, "R582MultiScreenPageGet"},
    {&R582StatMUXGet, &R582StatMUXSet, "R582TATMUXPageGet"},
    {&R582VideoCardGet, &R582VideoCardSet, "camPageGet"},
    {&R582AudioCardGet, &R582AudioCardSet, "camPageGet"},
    {&R582TsinfoCardGet, &R582TsinfoCardSet, "camPageGet"},
    {&R582BitrateStatisticPageGet, nullptr, "R582BitrateSetPageGet"},
    {&R582EASCardGet, &R582EASCardSet, "camPageGet"},
};

}  // namespace

void r582_web_page(webs_t wp, int slot, int port, int language, int type, bool set) {
    // The type is used unchecked, so the caller must have held it to 1-16.
    const PageRow& row = kPages[type - 1];
    PageFn fn = set ? row.set : row.get;
    if (!fn) return;
    if (!GetMuxCardFormList(slot)) {
        bbPrintf("card %d %s pMuxCard == NULL\n", slot, row.name);
        return;
    }
    fn(wp, slot, port, language);
}
