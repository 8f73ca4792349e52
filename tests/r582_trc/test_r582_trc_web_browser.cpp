// Acceptance of the pages in a browser: this test is the firmware with the
// card module and the stand-in's web server on 127.0.0.1; headless Chromium
// (driven by web/browser.py) opens the menu and every page type. What each
// page must show is written here from the operator's page lists (variable
// ids in page order) and read by id through R582_GetVar, every variable of
// a page holding a value of its own, so a page that shows or sets the wrong
// variable fails. Every page with a Set sends it unchanged (answer 0,
// nothing changes) and then with one stored value changed, which must land
// in the variable the page names and show after a reload. A second run
// takes names that are no GBK text through the TS pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/chassis/net/chassis_net.h"
#include "r582_trc/r582_var.h"
#include "tests/r582_trc/spawn.h"
#include "tests/r582_trc/trc_fixture.h"

namespace r582::test {
namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ModuleSlots);

constexpr int kSlot = 1, kPort = 4;
constexpr std::uint32_t kNone = 65535;
// Names hold 31 characters at most; this one has markup and separators.
constexpr char kName[] = "<svg onload=alert(1)><*2*>A&B";
constexpr char kProvider[] = "<b>P</b><*1*>\"q\"";

std::string json(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') o += {'\\', char(c)};
        else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else o += char(c);
    }
    return o + "\"";
}
std::string json(const std::vector<std::string>& v) {
    std::string o = "[";
    for (std::size_t i = 0; i < v.size(); ++i) o += (i ? "," : "") + json(v[i]);
    return o + "]";
}

// The pages in the browser on a web server of their own: browser.py with
// the expectations given.
void browse(const std::string& expectations) {
    std::string err;
    int port = chassis::start_web_server(0, &err);
    ASSERT_NE(port, 0) << err;
    std::filesystem::create_directories(R582_ARTEFACTS);
    Ran r = spawn({R582_PYTHON, "-B", std::string(R582_WEB_DIR) + "/browser.py",
                   "http://127.0.0.1:" + std::to_string(port), R582_ARTEFACTS, expectations});
    chassis::stop_web_server();
    EXPECT_EQ(r.status, 0) << r.out;
}

// How a page shows a value: a number, a text, a PID or programme number
// (hex in the chassis's display mode), the logo size (width x height), the
// port number of a per-port row, or a value that is not a variable.
enum class K { num, text, pid, prog, size, port, literal };
struct Cell {
    int port;
    std::uint32_t index;
    std::uint32_t id;
    K kind = K::num;
    std::string literal;
};
struct Probe {
    std::vector<std::size_t> at;  // positions changed on the page
    std::vector<std::string> value;
};
struct Page {
    int type;
    bool card;
    std::vector<Cell> cells;
    Probe probe;
};

void add(std::vector<Cell>& c, int port, std::uint32_t index, std::initializer_list<std::uint32_t> ids, K k = K::num) {
    for (std::uint32_t id : ids) c.push_back({port, index, id, k, {}});
}
std::vector<std::uint32_t> ids(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = first; i <= last; ++i) v.push_back(i);
    return v;
}

// The ES pass-through candidates of the port: stream type, PID, pass, output
// PID, delay (and the description the page gives them).
struct Es {
    std::uint8_t type;
    std::uint16_t pid, out;
    std::uint8_t pass;
    std::int16_t delay;
    const char* what;
};
constexpr Es kEs[] = {{0x03, 0x101, 0x201, 0, 0, "MP2 Audio"}, {0x0F, 0x102, 0x202, 1, 30, "AAC Audio"},
                      {0x81, 0x103, 0x203, 0, 0, "AC3 Audio"}};

std::string pid_text(std::uint32_t v, int mode) {
    char b[32];
    if (mode == 1) std::snprintf(b, sizeof b, "0x%x", unsigned(v));
    else std::snprintf(b, sizeof b, "%d", int(std::int32_t(v)));
    return b;
}

// The pages with a Set, their values in page order.
std::vector<Page> pages() {
    std::vector<Page> out;
    auto page = [&](int type, bool card) -> Page& { return out.emplace_back(Page{type, card, {}, {}}); };
    {
        Page& p = page(1, true);
        add(p.cells, 0, kNone, {1797});
        p.cells.push_back({0, kNone, 0, K::literal, ""});  // the card's two names: no variables
        p.cells.push_back({0, kNone, 0, K::literal, ""});
    }
    add(page(2, false).cells, kPort, kNone,
        {1813, 1814, 1816, 1815, 2144, 1817, 1818, 1819, 1820, 1821, 1822, 2112, 1824, 1827, 1918, 2111, 2113, 1828,
         1829, 1831, 1830, 1832, 1833, 1823, 1905, 1906});
    add(page(3, false).cells, kPort, kNone,
        {1880, 1881, 1882, 1883, 1840, 1844, 1860, 1864, 1872, 1876, 1868, 1884, 1841, 1845, 1861, 1865, 1873, 1877,
         1869, 1885});
    {
        Page& p = page(4, false);
        add(p.cells, kPort, kNone, {1897});
        add(p.cells, kPort, kNone, {1894}, K::prog);
        add(p.cells, kPort, kNone, {1895, 1896}, K::text);
        add(p.cells, kPort, kNone, {1887, 1888, 1889, 1890, 1891}, K::pid);
    }
    add(page(7, true).cells, 0, kNone, {1907, 1908, 1910, 1909, 2146, 1911, 2148, 2149, 2152});
    {
        Page& p = page(8, false);
        for (const Es& e : kEs) {
            p.cells.push_back({0, 0, 0, K::literal, std::to_string(e.type)});
            p.cells.push_back({0, 0, 0, K::literal, pid_text(e.pid, sysPara[6])});
            p.cells.push_back({0, 0, 0, K::literal, std::to_string(e.pass)});
            p.cells.push_back({0, 0, 0, K::literal, pid_text(e.out, sysPara[6])});
            p.cells.push_back({0, 0, 0, K::literal, e.what});
            p.cells.push_back({0, 0, 0, K::literal, std::to_string(e.delay)});
        }
    }
    {
        Page& p = page(9, false);
        for (std::uint32_t k = 0; k < 6; ++k) {
            add(p.cells, kPort, k, {1920}, K::size);
            add(p.cells, kPort, k, {1921, 1919, 1922, 1923, 1924, 1925});
        }
    }
    {
        Page& p = page(10, false);
        add(p.cells, kPort, kNone, {1912});
        add(p.cells, kPort, 0, {2121});
        for (std::uint32_t k = 0; k < 6; ++k) add(p.cells, kPort, k, {2114, 2115, 2116, 2117, 2118, 2119, 2120, 2122});
        for (std::uint32_t k = 0; k < 6; ++k) {
            add(p.cells, kPort, k, {2123});
            add(p.cells, kPort, k, {2129, 2130}, K::text);
            add(p.cells, kPort, k, {2128, 2124, 2125, 2126, 2127});
        }
    }
    {
        Page& p = page(11, true);
        add(p.cells, 0, kNone, {2131, 2151});
        for (std::uint32_t g = 0; g < 3; ++g) add(p.cells, 0, g, {2132, 2134, 2133, 2135, 2136});
        for (int port = 0; port < R582_PORT_NUM; ++port) add(p.cells, port, kNone, {2142, 2141});
    }
    auto per_port = [&](int type, std::initializer_list<std::uint32_t> vars) {
        Page& p = page(type, true);
        for (int port = 0; port < R582_PORT_NUM; ++port) {
            p.cells.push_back({port, kNone, 0, K::port, {}});
            for (std::uint32_t id : vars) {
                K k = id == 1894 ? K::prog : id == 1895 || id == 1896 ? K::text : id >= 1887 && id <= 1891 ? K::pid
                                                                                                          : K::num;
                p.cells.push_back({port, kNone, id, k, {}});
            }
        }
    };
    per_port(12, {1813, 1814, 1816, 1815, 1819, 1820, 1827, 1918});
    per_port(13, {1840, 1844, 1860, 1841, 1845, 1861});
    per_port(14, {1897, 1894, 1895, 1896, 1887, 1888, 1889, 1890, 1891});
    {
        Page& p = page(16, true);
        for (int port = 0; port < R582_PORT_NUM; ++port) {
            add(p.cells, port, 0, {1920}, K::size);
            add(p.cells, port, 0, {1921, 2147, 1922, 1923, 1924, 1925, 2145, 2093, 2094, 2095});
            for (std::uint32_t id : ids(2096, 2107)) add(p.cells, port, 0, {id});
        }
    }
    return out;
}

// What a cell shows now, read through the variable layer by its id.
std::string shown(const Cell& c) {
    if (c.kind == K::literal) return c.literal;
    if (c.kind == K::port) return std::to_string(c.port);
    char text[512] = {};
    std::uintptr_t v = R582_GetVar(kSlot, std::uint32_t(c.port), c.index, c.id, text);
    switch (c.kind) {
    case K::text: return v == 0 || v == R582_VAR_NONE ? "" : reinterpret_cast<const char*>(v);
    case K::pid: return pid_text(std::uint32_t(v), sysPara[6]);
    case K::prog: return pid_text(std::uint32_t(v), sysPara[7]);
    case K::size: return std::to_string(std::uint32_t(v) / 4096) + "x" + std::to_string(std::uint32_t(v) % 4096);
    default: return std::to_string(std::int32_t(std::uint32_t(v)));
    }
}

// One variable whatever page shows it: the scope decides what port and
// index name it.
std::string key(const Cell& c) {
    if (c.kind == K::literal || c.kind == K::port) return "";
    const r582::var::Row* r = r582::var::find(c.id);
    std::uint32_t index = c.index == kNone ? 0 : c.index;
    switch (r ? r->scope : r582::var::Scope::port) {
    case r582::var::Scope::card: return "c/" + std::to_string(c.id);
    case r582::var::Scope::group: return "g/" + std::to_string(index) + "/" + std::to_string(c.id);
    case r582::var::Scope::slot6:
        return "s/" + std::to_string(c.port) + "/" + std::to_string(index) + "/" + std::to_string(c.id);
    default: return "p/" + std::to_string(c.port) + "/" + std::to_string(c.id);
    }
}

// Ids whose get is a command or a count, not a stored field: left as they are.
bool commanded(std::uint32_t id) {
    for (std::uint32_t c : {1797u, 1911u, 1912u, 1921u, 2131u, 2132u, 2147u}) if (id == c) return true;
    return false;
}

// Gives every stored field a page shows a value of its own that the
// variable would take: within its range where it has one, else through a
// set of its own (what it stores of the value), else written as it is.
void distinct_values(const std::vector<Page>& ps) {
    R582CardObj* obj = GetR582CardObj(kSlot);
    std::map<std::string, bool> done;
    std::uint32_t next = 300;
    char scratch[512];
    for (const Page& p : ps)
        for (const Cell& c : p.cells) {
            std::string k = key(c);
            if (k.empty() || commanded(c.id) || c.kind == K::text || done[k]) continue;
            done[k] = true;
            const r582::var::Row* r = r582::var::find(c.id);
            if (!r) continue;
            std::uint32_t index = c.index == kNone ? 0 : c.index;
            ++next;
            if (r->set || r->candidate) {
                R582_SetVar(kSlot, std::uint32_t(c.port), index, c.id, next);
                continue;
            }
            r582::var::Call call{kSlot, std::uint32_t(c.port), index, c.id, c.id - r->first + r->sub0,
                                 obj, obj->card_block, scratch};
            std::uint32_t v = c.id == 1920 ? (640 + next) * 4096 + (next - 100) : next;
            if (r->limit.on)
                v = std::uint32_t(r->limit.min + std::int32_t(next % std::uint32_t(r->limit.max - r->limit.min + 1)));
            R582SetLock lk{kSlot};
            if (r->field) *r->field(call) = v;
            else if (r->field16) *r->field16(call) = std::uint16_t(v);
            else if (c.id == 1920)  // no field: the card's status report brings it
                obj->card_block->params.SysStat.port_extend_state[c.port].logo_info[index] = v;
        }
}

TEST(WebBrowser, EveryPageShowsAndSetsTheVariablesItNames) {
    SlotUnderTest s(kSlot);
    // PIDs and programme numbers shown in hex, as the chassis may be set to.
    sysPara[6] = sysPara[7] = 1;
    {
        R582SetLock lk{kSlot};
        s.obj()->port_mode[kPort] = 2;  // a multi-screen port: its programme ids are taken
        r582_card_es_info_t& es = s.block().card_es_info[kPort];
        es.es_count = std::uint8_t(std::size(kEs));
        for (std::size_t k = 0; k < std::size(kEs); ++k) {
            r582_es_info_param_t& c = es.es_info_param[5 + k];
            c.stream_type = kEs[k].type;
            c.element_pid = kEs[k].pid;
            c.pass_enable = kEs[k].pass;
            c.pass_dst_pid = kEs[k].out;
            c.pass_delay = kEs[k].delay;
            c.es_info_length = 0;
        }
    }
    std::vector<Page> ps = pages();
    distinct_values(ps);
    {
        // Tracks 0 and 1 transcoding and passing, so their audio ids are taken.
        R582SetLock lk{kSlot};
        for (auto& pp : s.block().params.port_param) {
            pp.AudParams[0].audEncOnoff = 3;
            pp.AudParams[1].audEncOnoff = 2;
        }
    }
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        std::string n = "Service " + std::to_string(p), v = "Provider " + std::to_string(p);
        ASSERT_EQ(R582_SetVar(kSlot, std::uint32_t(p), 0, 1895, reinterpret_cast<std::uintptr_t>(n.c_str())), 0);
        ASSERT_EQ(R582_SetVar(kSlot, std::uint32_t(p), 0, 1896, reinterpret_cast<std::uintptr_t>(v.c_str())), 0);
    }
    for (std::uint32_t k = 1; k < 6; ++k) {
        std::string n = "Rendition " + std::to_string(k), v = "Maker " + std::to_string(k);
        ASSERT_EQ(R582_SetVar(kSlot, kPort, k, 2129, reinterpret_cast<std::uintptr_t>(n.c_str())), 0);
        ASSERT_EQ(R582_SetVar(kSlot, kPort, k, 2130, reinterpret_cast<std::uintptr_t>(v.c_str())), 0);
    }
    // A name as a stream may bring it: markup and separators.
    ASSERT_EQ(R582_SetVar(kSlot, kPort, 0, 1895, reinterpret_cast<std::uintptr_t>(kName)), 0);
    ASSERT_EQ(R582_SetVar(kSlot, kPort, 0, 1896, reinterpret_cast<std::uintptr_t>(kProvider)), 0);
    ASSERT_STREQ(reinterpret_cast<const char*>(R582_GetVar(kSlot, kPort, 0, 1895, 0)), kName);

    // One changed value per page, at a variable that stores what it is given.
    struct Change {
        int type, port;
        std::uint32_t index, id, value;
    };
    const Change changes[] = {
        {2, kPort, kNone, 1819, 77},  {3, kPort, kNone, 1881, 2},  {4, kPort, kNone, 1897, 1},
        {7, 0, kNone, 1909, 3},       {9, kPort, 3, 1925, 55},     {10, kPort, 2, 2128, 1365},
        {11, 0, 1, 2136, 3},          {12, 6, kNone, 1819, 88},    {13, 3, kNone, 1860, 9},
        {14, 7, kNone, 1894, 999},    {16, 5, 0, 2096, 13},
    };
    for (const Change& c : changes)
        for (Page& p : ps) {
            if (p.type != c.type) continue;
            for (std::size_t i = 0; i < p.cells.size(); ++i)
                if (p.cells[i].port == c.port && p.cells[i].index == c.index && p.cells[i].id == c.id) {
                    const K k = p.cells[i].kind;
                    p.probe = {{i}, {k == K::prog ? pid_text(c.value, sysPara[7]) : std::to_string(c.value)}};
                    break;
                }
            ASSERT_FALSE(p.probe.at.empty()) << c.type << " " << c.id;
            ASSERT_NE(shown(p.cells[p.probe.at[0]]), p.probe.value[0]) << c.type;
        }
    // ES pass-through: candidate 0 passes with delay 7 to output PID 151.
    for (Page& p : ps)
        if (p.type == 8) p.probe = {{2, 5, 3}, {"1", "7", pid_text(151, sysPara[6])}};

    std::string pages_json = "[";
    for (const Page& p : ps) {
        std::vector<std::string> values, keys;
        for (const Cell& c : p.cells) {
            values.push_back(shown(c));
            keys.push_back(key(c));
        }
        std::vector<std::string> at;
        for (std::size_t a : p.probe.at) at.push_back(std::to_string(a));
        pages_json += std::string(pages_json.size() > 1 ? "," : "") + "{\"type\":" + std::to_string(p.type) +
                      ",\"card\":" + (p.card ? "true" : "false") + ",\"values\":" + json(values) +
                      ",\"keys\":" + json(keys) + ",\"change_at\":" + json(at) + ",\"change_to\":" +
                      json(p.probe.value) + "}";
    }
    pages_json += "]";

    auto cnv = [](const char* gbk) { return chassis::gbk_to_utf8(gbk); };
    const std::string hd_cn = cnv("\xb8\xdf\xc7\xe5");
    std::vector<std::string> ports_en, ports_cn;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        ports_en.push_back("HD " + std::to_string(p + 1));
        ports_cn.push_back(hd_cn + " " + std::to_string(p + 1));
    }
    std::string exp = "{\"slot\":" + std::to_string(kSlot) + ",\"port\":" + std::to_string(kPort) +
                      ",\"card_en\":" + json("Card2--High Density TRC Card") + ",\"card_cn\":" +
                      json(cnv("\xb0\xe5\xbf\xa8") + "2--" + cnv("\xb8\xdf\xc3\xdc\xb6\xc8\xd7\xaa\xc2\xeb\xbf\xa8")) +
                      ",\"ports_en\":" + json(ports_en) + ",\"ports_cn\":" + json(ports_cn) + ",\"degrees\":" +
                      json(cnv("\xc9\xe3\xca\xcf\xb6\xc8")) + ",\"pages\":" + pages_json + ",\"name\":" + json(kName) +
                      ",\"provider\":" + json(kProvider) + "}";
    browse(exp);

    // Each change landed in the variable its page names.
    for (const Change& c : changes)
        EXPECT_EQ(std::uint32_t(R582_GetVar(kSlot, std::uint32_t(c.port), c.index, c.id, nullptr)), c.value)
            << "page " << c.type << ", id " << c.id;
    {
        R582SetLock lk{kSlot};
        const r582_es_info_param_t& e = s.block().card_es_info[kPort].es_info_param[5];
        EXPECT_EQ(e.pass_enable, 1);
        EXPECT_EQ(e.pass_delay, 7);
        EXPECT_EQ(e.pass_dst_pid, 151);
    }
    EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(kSlot, kPort, 0, 1895, 0)), kName);
    sysPara[6] = sysPara[7] = 0;
    for (const char* f : {"page_2.png", "page_8.png", "page_16.png", "menu_cn.png"})
        EXPECT_TRUE(std::filesystem::exists(std::string(R582_ARTEFACTS) + "/" + f)) << f << " in " << R582_ARTEFACTS;
}

// Names as streams bring them that are no GBK text, and one with spaces
// around it. Set through the port's page and the page of all ports with
// nothing changed, each keeps its bytes; an edit that leaves a character
// GBK has none for is refused (answer 1), an edit GBK can hold is taken.
TEST(WebBrowser, NamesTheOperatorLeavesAloneKeepTheirBytes) {
    constexpr int kNamesSlot = 2;
    SlotUnderTest s(kNamesSlot);
    struct Name {
        int port;
        const char* stored;
        const char* shown;  // a byte no GBK character starts: the replacement mark
    };
    const Name names[] = {
        {1, "Caf\xe9 TV", "Caf\uFFFD TV"},  // Latin-1
        {2, "Sport \xff 1", "Sport \uFFFD 1"},
        {3, "News 24\x81", "News 24\uFFFD"},  // a GBK lead byte with nothing behind it
        {4, " Padded  ", " Padded  "},
        {5, "Plain", "Plain"},
    };
    for (const Name& n : names)
        ASSERT_EQ(R582_SetVar(kNamesSlot, std::uint32_t(n.port), 0, 1895, reinterpret_cast<std::uintptr_t>(n.stored)),
                  0);
    // The name field of the port page (group 1, value 1), of port p on the
    // page of all ports (its group, value 3) and that row's provider.
    const std::string port_name = json("v-1-0-1");
    auto card_name = [](int p) { return "v-" + std::to_string(p) + "-0-3"; };
    auto card_provider = [](int p) { return "v-" + std::to_string(p) + "-0-4"; };
    std::string all_shown;
    for (const Name& n : names)
        all_shown += std::string(all_shown.empty() ? "" : ",") + json(card_name(n.port)) + ":" + json(n.shown);
    auto step = [](int type, int port, const std::string& shows, const std::string& edit, const char* answer) {
        return "{\"type\":" + std::to_string(type) + ",\"card\":" + (type == 14 ? "true" : "false") +
               ",\"port\":" + std::to_string(port) + ",\"shows\":{" + shows + "},\"edit\":{" + edit +
               "},\"answer\":" + json(answer) + "}";
    };
    std::string steps;
    for (const Name& n : names) steps += step(4, n.port, port_name + ":" + json(n.shown), "", "0") + ",";
    steps += step(14, 0, all_shown, json(card_provider(0)) + ":" + json("Maker A"), "0") + ",";
    steps += step(4, 1, "", port_name + ":" + json("Caf\uFFFD HD"), "1") + ",";
    steps += step(14, 0, all_shown, json(card_name(2)) + ":" + json("Sport \u0E01"), "1") + ",";  // Thai
    steps += step(4, 5, "", port_name + ":" + json("Caf\u00e9"), "0");
    browse("{\"slot\":" + std::to_string(kNamesSlot) + ",\"names\":[" + steps + "]}");

    auto name = [&](int p) {
        return std::string(reinterpret_cast<const char*>(R582_GetVar(kNamesSlot, std::uint32_t(p), 0, 1895, 0)));
    };
    for (const Name& n : names) {
        if (n.port == 5) continue;
        EXPECT_EQ(name(n.port), n.stored) << "port " << n.port;
    }
    EXPECT_EQ(name(5), "Caf\xa8\xa6");  // iconv -f UTF-8 -t GBK
    EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(kNamesSlot, 0, 0, 1896, 0)), "Maker A");
}

}  // namespace
}  // namespace r582::test
