// The card's web pages through the firmware stand-in's page dispatch: the
// tree menu, page gets and sets through the variable layer, and what the
// form handler makes of input it must not trust.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "r582_trc/r582_snmp.h"
#include "r582_trc/r582_var.h"
#include "r582_trc/r582_web.h"
#include "tests/r582_trc/trc_fixture.h"

namespace r582::test {
namespace {

// The initializer runs before main, because gtest needs its environments added before
// RUN_ALL_TESTS. gtest owns and deletes the ModuleSlots object; the pointer is kept only so that
// the call has somewhere to stand at namespace scope.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ModuleSlots);

using Fields = std::vector<std::pair<std::string, std::string>>;

// Posts one request to the card's form handler and returns the raw answer, so a test can look at
// the status as well as the body. The tests use cmd 1 to get a page and cmd 2 to set it; language
// 0 is English and 1 Chinese.
chassis::WebResponse form(int slot, int port, int type, int cmd, const char* set = nullptr, int language = 0) {
    Fields f = {{"slotNo", std::to_string(slot)}, {"portNo", std::to_string(port)},
                {"language", std::to_string(language)}, {"type", std::to_string(type)}, {"cmd", std::to_string(cmd)}};
    // With a null set the field is left out altogether, which is a different request from one with
    // an empty setString. MalformedSetsChangeNothing relies on this.
    if (set) f.emplace_back("setString", set);
    return chassis::web_request("/goform/formR582", f);
}

// The values of an answer, between the page head and foot.
std::string values(const chassis::WebResponse& r) {
    // Anything but a 200 answer that starts with the page head gives "?", which matches no
    // expected value, so a failed request shows up in the caller's comparison. The size check also
    // keeps the unsigned length in the substr below from wrapping on a short body.
    const std::string head = "<html><body>", foot = "</body></html>";
    if (r.status != 200 || r.body.rfind(head, 0) != 0 || r.body.size() < head.size() + foot.size()) return "?";
    return r.body.substr(head.size(), r.body.size() - head.size() - foot.size());
}

// Empty fields are kept and the result has at least one element: "" gives one empty string, and
// "a<*2*>" gives "a" and "". Taking element 0 therefore needs no check, while higher ones need a
// size check first.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // The search goes on after the whole separator, so two separators cannot share characters.
    // Text after the last one is added below the loop.
    for (std::size_t n; (n = s.find(sep, at)) != std::string::npos; at = n + sep.size()) out.push_back(s.substr(at, n - at));
    out.push_back(s.substr(at));
    return out;
}

// The port's TS page sent back as the page shows it, with another service
// name (escaped as the page writes it); the form's answer.
std::string set_service_name(int slot, int port, const std::string& name) {
    // Reads the page first, so that the set has the right number of fields and changes only the
    // name. A page that does not split into two groups yields "?" instead of a form answer.
    std::vector<std::string> groups = split(values(form(slot, port, 4, 1)), "<*1*>");
    if (groups.size() != 2) return "?";
    std::vector<std::string> ts = split(groups[1], "<*2*>");
    // The name is the second value of the second group. Value 0 goes in front of it and the loop
    // adds the rest from index 2, so the old name at index 1 is dropped.
    std::string set = groups[0] + "<*1*>" + ts[0] + "<*2*>" + name;
    for (std::size_t i = 2; i < ts.size(); ++i) set += "<*2*>" + ts[i];
    return values(form(slot, port, 4, 2, set.c_str()));
}

// Ports with work type 0 are left out of the menu, type 2 is listed as HD and type 1 as SD. Labels
// count from one while the links count from zero: slot 1 is "Card2", and port 3 is "SD 4" with
// portNo=3.
TEST(Web, TreeMenuListsTheSlotAndItsPorts) {
    SlotUnderTest s(1);
    {
        // The braces end the slot's lock before the page is asked for. The other tests that write
        // the parameter block before a request do the same.
        R582SetLock lk{1};
        for (int p = 0; p < R582_PORT_NUM; ++p) s.obj()->port_work_type[p] = 0;
        s.obj()->port_work_type[0] = 2;
        s.obj()->port_work_type[3] = 1;
    }
    std::string en = chassis::web_request("/menu.html", {{"lang", "en"}}).body;
    EXPECT_NE(en.find("{name:\"Card2--High Density TRC Card\",noR:true,open:true,"
                      "href:\"R582/card_en.asp?slotNo=1\",target:\"mainFrame\", nodes: [ \n"
                      "{name:\"HD 1\",noR:true,open:true,href:\"R582/port_en.asp?slotNo=1&portNo=0\","
                      "target:\"mainFrame\"}\n"
                      ",{name:\"SD 4\",noR:true,open:true,href:\"R582/port_en.asp?slotNo=1&portNo=3\","
                      "target:\"mainFrame\"}\n]}"),
              std::string::npos)
        << en;
    // The Chinese texts are GBK, shown in the pages' UTF-8 where the host
    // has the converter (an emulated chassis may have none).
    auto cnv = [](const char* gbk) { return chassis::gbk_to_utf8(gbk); };
    std::string cn = chassis::web_request("/menu.html", {{"lang", "cn"}}).body;
    EXPECT_NE(cn.find("{name:\"" + cnv("\xb0\xe5\xbf\xa8") + "2--" +
                      cnv("\xb8\xdf\xc3\xdc\xb6\xc8\xd7\xaa\xc2\xeb\xbf\xa8") +
                      "\",noR:true,open:true,href:\"R582/card_cn.asp?slotNo=1\""),
              std::string::npos);
    EXPECT_NE(cn.find("{name:\"" + cnv("\xb8\xdf\xc7\xe5") + " 1\""), std::string::npos);
    EXPECT_NE(cn.find(",{name:\"" + cnv("\xb1\xea\xc7\xe5") + " 4\""), std::string::npos);
    // Where there is no converter, cnv hands the GBK bytes back unchanged. The comparison with the
    // UTF-8 literal could not match then, so it is made only when one character really changes.
    if (cnv("\xb8\xdf") != "\xb8\xdf") {
        EXPECT_NE(cn.find("{name:\"板卡2--高密度转码卡\""), std::string::npos);
    }
    // The menu is asked for slots 0 to 6; there are six cards at most: slot
    // 6 writes nothing, slot 5 (the last) its card.
    int rc = 0;
    // web_written returns the text that the call wrote, so the menu's own return code has to leave
    // the lambda through rc. Refusal means both -1 and no output.
    EXPECT_EQ(chassis::web_written([&](webs_t wp) { rc = R582TreeMenu(wp, 6, 0); }), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(chassis::web_written([&](webs_t wp) { rc = R582TreeMenu(wp, 5, 1); }).rfind("{name:\"", 0), 0u);
    EXPECT_EQ(rc, 0);
    // A negative slot and a language other than 0 or 1 are refused too. No page handle is given,
    // since nothing should be written.
    EXPECT_EQ(R582TreeMenu(nullptr, -1, 0), -1);
    EXPECT_EQ(R582TreeMenu(nullptr, 1, 2), -1);
    {
        // All ports go back to type 2, so the mostly empty card made above does not outlast this
        // test.
        R582SetLock lk{1};
        for (int p = 0; p < R582_PORT_NUM; ++p) s.obj()->port_work_type[p] = 2;
    }
}

// Gives the reset page known values, the first four all different, so that two fields in the wrong
// order would show in the answer. It takes the slot's lock itself.
void set_reset_fields(SlotUnderTest& s) {
    R582SetLock lk{std::uint32_t(s.slot())};
    auto& cs = s.block().params.cardSysParam;
    cs.card_reset_manner = 1;
    cs.firmware_reload_manner = 2;
    cs.output_error_process = 3;
    cs.input_error_process = 4;
    cs.pcr_rebuild_ena = 1;
    cs.chip_fail_alarm_enable = 1;
    cs.chip_read_vdc_adc_ctl = 0;
    cs.log_sav_ena = 0;
}

TEST(Web, ResetPageGetsAndSetsInPageOrder) {
    SlotUnderTest s(2);
    set_reset_fields(s);
    EXPECT_EQ(values(form(2, 0, 7, 1)), "1<*1*>2<*1*>3<*1*>4<*1*>1<*1*>0<*1*>1<*1*>0<*1*>0");
    // The get parts its nine values with <*1*>, but the set expects them in one group parted with
    // <*2*>. Order is the same in both: the eighth value, 0 in the get above, is 1 here and must
    // arrive in chip_read_vdc_adc_ctl.
    chassis::WebResponse r = form(2, 0, 7, 2, "0<*2*>1<*2*>5<*2*>6<*2*>0<*2*>0<*2*>0<*2*>1<*2*>0");
    // The form answers a set in its body: "0" when it is taken and "1" when it is refused. The
    // status is 200 in both cases, or values() would give "?".
    EXPECT_EQ(values(r), "0");
    {
        R582SetLock lk{2};
        auto& cs = s.block().params.cardSysParam;
        EXPECT_EQ(cs.card_reset_manner, 0u);
        EXPECT_EQ(cs.firmware_reload_manner, 1u);
        EXPECT_EQ(cs.output_error_process, 5u);
        EXPECT_EQ(cs.input_error_process, 6u);
        EXPECT_EQ(cs.pcr_rebuild_ena, 0u);
        EXPECT_EQ(cs.chip_fail_alarm_enable, 0u);
        EXPECT_EQ(cs.chip_read_vdc_adc_ctl, 1u);
    }
    // 0xFFFFFF has one bit for each of the ports 0 to 23, so a change to the card's own parameters
    // marks every port as modified.
    EXPECT_EQ(s.port_modified(), 0xFFFFFFu);  // card-level ids
}

// The general page's set carries the card's two names, which the card has
// no variables for: they are taken at their places and not set.
TEST(Web, GeneralSetTakesItsThreeGroups) {
    SlotUnderTest s(2);
    EXPECT_EQ(values(form(2, 0, 1, 2, "0<*1*>Name<*1*>Other")), "0");
    // A first value of 0 is accepted but marks no parameter. The next set, with 3, must reach
    // update_file_type, and sets with fewer than three groups are refused.
    EXPECT_EQ(s.param_modified(), 0u);
    EXPECT_EQ(values(form(2, 0, 1, 2, "3<*1*>Name<*1*>Other")), "0");
    EXPECT_EQ(s.obj()->update_file_type, 3u);
    EXPECT_EQ(values(form(2, 0, 1, 2, "3<*1*>Name")), "1");
    EXPECT_EQ(values(form(2, 0, 1, 2, "3")), "1");
}

// A name that holds a separator (from a stream) is written escaped, so the
// TS pages keep their fields, and an unchanged set of them still takes;
// a new name with a separator is refused. Ordinary names are as they were.
TEST(Web, NamesWithSeparatorsKeepTheTsPagesWorking) {
    struct Esc {
        const char *plain, *escaped;
    };
    // Escaping puts one more star after each "<*", and unescaping takes it out again. "<*2*>"
    // becomes "<**2*>", which no longer reads as a separator; "<**" becomes "<***", so a name that
    // already looks escaped survives the round trip. A "<" without a star is left alone.
    for (const Esc& e : {Esc{"Service 1", "Service 1"}, Esc{"a<*2*>b", "a<**2*>b"}, Esc{"<**", "<***"},
                         Esc{"<", "<"}, Esc{"x<*", "x<**"}, Esc{"*<*<*>", "*<**<**>"}}) {
        EXPECT_EQ(r582_web_name_escape(e.plain), e.escaped);
        EXPECT_EQ(r582_web_name_unescape(e.escaped), e.plain);
    }
    SlotUnderTest s(2);
    const char kStream[] = "News<*2*>24<*1*>";
    // Variable 1895 is the port's service name, passed as a pointer cast to an integer. Setting it
    // through the variable layer plays the part of the stream, which may bring separators that the
    // form refuses in a new name.
    ASSERT_EQ(R582_SetVar(2, 5, 0, 1895, reinterpret_cast<std::uintptr_t>(kStream)), 0);
    std::vector<std::string> groups = split(values(form(2, 5, 4, 1)), "<*1*>");
    ASSERT_EQ(groups.size(), 2u);
    std::vector<std::string> ts = split(groups[1], "<*2*>");
    ASSERT_EQ(ts.size(), 8u);
    // Two escapes lie on top of each other: the star keeps the field split intact, then the HTML
    // escape turns < and > into entities. Without the first, the name's own separators would break
    // the page into more groups and fields than the checks above expect.
    EXPECT_EQ(ts[1], "News&lt;**2*&gt;24&lt;**1*&gt;");
    auto set_with = [](const std::string& name) { return set_service_name(2, 5, name); };
    // The name is sent with its HTML entities already decoded, as a browser would send it, but
    // still with the added stars. It unescapes to the stored name, so its separators are accepted.
    EXPECT_EQ(set_with("News<**2*>24<**1*>"), "0");
    EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(2, 5, 0, 1895, nullptr)), kStream);
    // This unescapes to "Other<*3*>", a separator in a name that differs from the stored one. The
    // whole set is refused and the stream's name stays.
    EXPECT_EQ(set_with("Other<**3*>"), "1");
    EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(2, 5, 0, 1895, nullptr)), kStream);
    EXPECT_EQ(set_with("Plain<*name"), "0");  // "<*" alone splits nothing
    EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(2, 5, 0, 1895, nullptr)), "Plain<*name");
    ASSERT_EQ(R582_SetVar(2, 5, 0, 1895, reinterpret_cast<std::uintptr_t>(kStream)), 0);
    // The all-ports page: every port's group sent back as answered.
    std::string all = values(form(2, 0, 14, 1));
    std::string back;
    for (const std::string& g : split(all, "<*1*>")) {
        std::vector<std::string> v = split(g, "<*2*>");
        // Values 3 and 4 of each port's group hold the text that needs its entities decoded before
        // it is sent back. "&amp;" is replaced last, so that "&amp;lt;" ends as the text "&lt;"
        // and not as "<".
        for (std::string* name : {&v[3], &v[4]}) {
            std::string plain = *name;
            for (auto [e, c] : {std::pair<const char*, const char*>{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
                for (std::size_t at; (at = plain.find(e)) != std::string::npos;) plain.replace(at, std::strlen(e), c);
            *name = plain;
        }
        std::string row;
        // Rebuilds the layout of the get, with <*2*> between the values of a port and <*1*>
        // between ports. Port 5 still carries the stream's separators in escaped form, and its
        // stored name must come through unchanged.
        for (const std::string& x : v) row += (row.empty() ? "" : "<*2*>") + x;
        back += (back.empty() ? "" : "<*1*>") + row;
    }
    EXPECT_EQ(values(form(2, 0, 14, 2, back.c_str())), "0");
    EXPECT_STREQ(reinterpret_cast<const char*>(R582_GetVar(2, 5, 0, 1895, nullptr)), kStream);
}

// A service name longer than a name holds is refused whole by the web
// pages and by SNMP alike: nothing of it is stored, on either face.
TEST(Web, ANameLongerThanItsFieldIsStoredByNoFace) {
    SlotUnderTest s(2);
    // The MIB has to be registered and the slot entered in the table index before an SNMP set can
    // find the row.
    R582_MibRegister();
    r582SnmpTableIndexInsert(2);
    std::uint32_t base[R582_SNMP_OID_LEN];
    r582_snmp_table_oid(107, base);
    std::vector<std::uint32_t> oid(base, base + R582_SNMP_OID_LEN);
    // SNMP indexes count from one, so slot 3, port 6 is the same port as R582_GetVar(2, 5, ...) in
    // the helper below.
    oid.insert(oid.end(), {2, 3, 6});  // the service name of slot 3, port 6
    auto stored = [] { return std::string(reinterpret_cast<const char*>(R582_GetVar(2, 5, 0, 1895, nullptr))); };
    struct Face {
        const char* name;
        std::function<void(const std::string&)> set;
    };
    // The faces answer a name that is too long differently: the web form still says "0", while
    // SNMP reports a wrong length above 31 characters. Each entry checks its own answer, and the
    // loop checks what was stored.
    const Face faces[] = {
        {"web", [](const std::string& n) { EXPECT_EQ(set_service_name(2, 5, n), "0"); }},
        {"snmp", [&oid](const std::string& n) {
             int e = chassis::snmp_set(oid, chassis::SNMP_ASN_OCTETS, n.data(), n.size());
             EXPECT_EQ(e, n.size() > 31 ? chassis::SNMP_ERR_WRONG_LENGTH : chassis::SNMP_OK);
         }},
    };
    for (const Face& f : faces)
        for (std::size_t len : {31u, 32u, 40u, 255u}) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(len));
            // A known name is put back before each try, so a partial store would differ from
            // "Before". Length 31 is the longest that fits and 32 the first that does not.
            ASSERT_EQ(R582_SetVar(2, 5, 0, 1895, reinterpret_cast<std::uintptr_t>("Before")), 0);
            std::string name(len, 'n');
            // A digit at every tenth place makes a shifted or shortened copy visible, which a run
            // of equal letters would hide. For length 31 the places 0, 10, 20 and 30 hold 0, 1, 2
            // and 3.
            for (std::size_t i = 0; i < len; i += 10) name[i] = char('0' + i / 10 % 10);
            f.set(name);
            EXPECT_EQ(stored(), len <= 31 ? name : "Before");
        }
}

TEST(Web, MalformedSetsChangeNothing) {
    SlotUnderTest s(2);
    set_reset_fields(s);
    const char* bad[] = {
        "0<*2*>1<*2*>5<*2*>6<*2*>0<*2*>0<*2*>0<*2*>1",                // one value short
        "0<*2*>1<*2*>5<*2*>6<*2*>0<*1*>0<*2*>0<*2*>0<*2*>1",          // two groups
        "0<*2*>1<*2*>5<*2*>6<*2*>0<*2*>0<*2*>0<*2*>1<*2*>0<*2*>0",    // one value too many
        "0<*2*>1<*2*>x<*2*>6<*2*>0<*2*>0<*2*>0<*2*>1<*2*>0",          // not a number
        "0<*2*>1<*2*>5<*2*>6<*2*>0<*2*>0<*2*>0<*2*>1<*2*>99999999999",  // past 32 bits
    };
    // Each bad string starts with 0 and 1 where the card holds 1 and 2. A handler that stored
    // values while still parsing would leave those behind, and the get below would show them.
    for (const char* b : bad) EXPECT_EQ(values(form(2, 0, 7, 2, b)), "1") << b;
    EXPECT_EQ(values(form(2, 0, 7, 2)), "1");  // no setString
    EXPECT_EQ(values(form(2, 0, 7, 1)), "1<*1*>2<*1*>3<*1*>4<*1*>1<*1*>0<*1*>1<*1*>0<*1*>0");
    EXPECT_EQ(s.param_modified(), 0u);

    // The video page names its wrong counts.
    chassis::console_take();
    // Console text printed so far was taken just before, so each message found here comes from its
    // own request. The two wrong counts print different texts.
    EXPECT_EQ(values(form(2, 0, 2, 2, "1<*2*>2<*1*>3")), "1");
    EXPECT_NE(chassis::console_take().find("err 1, count=2.......\n"), std::string::npos);
    EXPECT_EQ(values(form(2, 0, 2, 2, "1<*1*>2<*1*>3<*1*>4")), "1");
    EXPECT_NE(chassis::console_take().find("err 2 , count = 4.......\n"), std::string::npos);
}

TEST(Web, RequestsOutsideTheCardGetNoAnswer) {
    SlotUnderTest s(2);
    chassis::console_take();
    // Port 24 is one past the last port. Such requests get a 404 and no page, unlike a set with
    // bad values, which gets a normal page with "1".
    for (int port : {24, -1}) EXPECT_EQ(form(2, port, 2, 1).status, 404) << port;
    EXPECT_NE(chassis::console_take().find("R582 card2 web port out of range!\r\n"), std::string::npos);
    EXPECT_EQ(form(2, 0, 17, 1).status, 404);
    EXPECT_EQ(form(2, 0, 0, 1).status, 404);
    EXPECT_EQ(form(2, 0, 2, 3).status, 404);
    EXPECT_EQ(form(2, 0, 5, 2).status, 404);  // the monitor has no set
    // A number followed by other characters is refused as a whole; "1x" is not read as slot 1.
    EXPECT_EQ(chassis::web_request("/goform/formR582", {{"slotNo", "1x"}, {"type", "1"}, {"cmd", "1"}}).status, 404);
    // A statistics group outside the card's three.
    Fields f = {{"slotNo", "2"}, {"portNo", "0"}, {"type", "15"}, {"cmd", "1"}, {"stamuxGroup", "5"}};
    EXPECT_EQ(chassis::web_request("/goform/formR582", f).status, 404);
    // The group is the last field of f, which is why back() reaches it. The same request with
    // group 1 succeeds, so the 404 above was caused by the group number alone.
    f.back().second = "1";
    EXPECT_EQ(chassis::web_request("/goform/formR582", f).status, 200);
}

TEST(Web, VideoPageShowsItsFourGroups) {
    SlotUnderTest s(2);
    {
        R582SetLock lk{2};
        s.block().params.port_param[6].VidParams.vidEncBitRate = 3456000;
        s.block().params.port_param[6].VidParams.vidEncGopLen = 25;
    }
    std::vector<std::string> groups = split(values(form(2, 6, 2, 1)), "<*1*>");
    ASSERT_EQ(groups.size(), 4u);
    std::vector<std::size_t> sizes;
    for (auto& g : groups) sizes.push_back(split(g, "<*2*>").size());
    // These counts fix the page's layout of 26 values in all. The bit rate is at index 2 of the
    // first group and the GOP length at index 7; a field added before them would move both.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{17, 4, 2, 3}));
    std::vector<std::string> first = split(groups[0], "<*2*>");
    EXPECT_EQ(first[2], "3456000");
    EXPECT_EQ(first[7], "25");
}

TEST(Web, CardStatusInChineseHasItsUnit) {
    SlotUnderTest s(2);
    {
        R582SetLock lk{2};
        s.block().params.SysStat.temperature0 = 41;
        for (int p = 0; p < R582_PORT_NUM; ++p) s.obj()->port_work_type[p] = p < 2 ? 2 : 0;
    }
    auto num = [](std::uint32_t id) { return std::to_string(std::int32_t(R582_GetVar(2, 0, 65535, id, nullptr))); };
    EXPECT_EQ(values(form(2, 0, 6, 1, nullptr, 1)),
              "41" + chassis::gbk_to_utf8("(\xb5\xa5\xce\xbb:\xc9\xe3\xca\xcf\xb6\xc8)") + "<*1*>" + num(1798) + "<*1*>" + num(1799) + "<*1*>1<*3*>2");
    // The 21 characters are the temperature, its unit and the first character of the separator, so
    // nothing may stand between the unit and the next group.
    EXPECT_EQ(values(form(2, 0, 6, 1)).substr(0, 21), "41(Units:Centigrade)<");
    {
        R582SetLock lk{2};
        for (int p = 0; p < R582_PORT_NUM; ++p) s.obj()->port_work_type[p] = 2;
    }
}

// ES pass-through candidates 5 to 19 of a port.
void es_candidates(SlotUnderTest& s, int port, int count) {
    // All fifteen entries are filled whatever the count, so those past es_count hold plausible
    // data that the code under test must ignore. Only k = 1, which is entry 6, passes: PID 0x101,
    // delay 40, target PID 0x200.
    R582SetLock lk{std::uint32_t(s.slot())};
    r582_card_es_info_t& es = s.block().card_es_info[port];
    es.es_count = std::uint8_t(count);
    for (int k = 0; k < 15; ++k) {
        r582_es_info_param_t& c = es.es_info_param[5 + k];
        c.stream_type = 0x03;
        c.element_pid = std::uint16_t(0x100 + k);
        c.pass_enable = k == 1;
        c.pass_delay = std::int16_t(k == 1 ? 40 : 0);
        c.pass_dst_pid = std::uint16_t(k == 1 ? 0x200 : 0);
        c.es_info_length = 0;
    }
}

TEST(Web, EsPassSetKeepsTheOldSetWhenRefused) {
    SlotUnderTest s(2);
    es_candidates(s, 3, 3);
    std::vector<std::string> got = split(values(form(2, 3, 8, 1)), "<*1*>");
    ASSERT_EQ(got.size(), 3u);
    // Entry 6 in page order: stream type 3, PID 0x101 = 257, enabled, target PID 0x200 = 512,
    // description, delay 40.
    EXPECT_EQ(got[1], "3<*2*>257<*2*>1<*2*>512<*2*>MP2 Audio<*2*>40");

    // Sixteen rows that are valid one by one, but one more than the fifteen candidates. The other
    // bad sets have a negative delay, a target PID above the 13 bits of a transport stream PID, a
    // missing value, and a delay that does not fit 16 signed bits.
    std::string sixteen;
    for (int k = 0; k < 16; ++k) sixteen += std::string(k ? "<*1*>" : "") + "1<*2*>10<*2*>300";
    for (const std::string& bad : {sixteen, std::string("1<*2*>-5<*2*>300"), std::string("1<*2*>10<*2*>9000"),
                                   std::string("1<*2*>10"), std::string("1<*2*>40000<*2*>300")})
        EXPECT_EQ(values(form(2, 3, 8, 2, bad.c_str())), "1") << bad;
    {
        R582SetLock lk{2};
        const r582_es_info_param_t& c = s.block().card_es_info[3].es_info_param[6];
        EXPECT_EQ(c.pass_enable, 1);
        EXPECT_EQ(c.pass_delay, 40);
        EXPECT_EQ(c.pass_dst_pid, 0x200);
    }
    // A set row holds enable, delay and target PID, so the delay comes before the PID, the reverse
    // of the get. The PID may be written in hex, and the first row goes to entry 5.
    EXPECT_EQ(values(form(2, 3, 8, 2, "1<*2*>12<*2*>0x1e1<*1*>0<*2*>0<*2*>0")), "0");
    {
        R582SetLock lk{2};
        const auto& e = s.block().card_es_info[3].es_info_param;
        EXPECT_EQ(e[5].pass_enable, 1);
        EXPECT_EQ(e[5].pass_delay, 12);
        EXPECT_EQ(e[5].pass_dst_pid, 0x1e1);
        EXPECT_EQ(e[6].pass_enable, 0);  // every candidate not named is cleared
        EXPECT_EQ(e[6].pass_delay, 0);
    }
}

TEST(Web, StatMuxShareNeverDividesByZeroOrWraps) {
    SlotUnderTest s(4);
    R582CardObj* obj = s.obj();
    struct Case {
        std::uint32_t w0, w1, sys, aud;  // weights of ports 0 and 1, group rate, audio count of each port
        std::uint32_t share0;
    };
    // Worked shares for port 0: 10 of 40 parts of 10,000,000 is 2,500,000; with both weights 0,
    // two members get half each; 10 of 20 parts of 40,000,000 would be 20,000,000 and is cut to
    // 15,000,000.
    const Case cases[] = {
        {10, 30, 10'000'000, 0, 2'500'000},                   // by weight
        {0, 0, 10'000'000, 0, 5'000'000},                     // all weights 0: equal shares
        {10, 30, 10'000'000, 1000, 1'000'000},                // audio above the group's rate: the minimum
        {10, 10, 40'000'000, 0, 15'000'000},                  // held to the maximum
    };
    for (const Case& c : cases) {
        R582SetLock lk{4};
        auto& p = s.block().params;
        p.cardSysParam.statmuxSysBitrate[1] = c.sys;
        p.cardSysParam.statmuxMinBitrate[1] = 1'000'000;
        p.cardSysParam.statmuxMaxBitrate[1] = 15'000'000;
        // Mode 3 puts ports 0 and 1 in group 1, whose rates are set at index 1 above. Port 5 has
        // mode 0 and so gets 0 below, as does group 3, which lies past the card's groups 0 to 2.
        for (int port = 0; port < R582_PORT_NUM; ++port) p.port_param[port].StatmuxParams.statmuxMode = port < 2 ? 3 : 0;
        p.port_param[0].StatmuxParams.statmuxWeight = c.w0;
        p.port_param[1].StatmuxParams.statmuxWeight = c.w1;
        p.SysStat.aud0_o_bitrate[0] = p.SysStat.aud0_o_bitrate[1] = c.aud;
        EXPECT_EQ(r582_StatMuxWeightGet(obj, 0, 1), c.share0) << c.w0 << " " << c.w1 << " " << c.aud;
        EXPECT_EQ(r582_StatMuxWeightGet(obj, 5, 1), 0u);  // not a member
        EXPECT_EQ(r582_StatMuxWeightGet(obj, 0, 3), 0u);
    }
}

// The bit-rate statistics of a group: the card's total output rate, then
// one row per member port (statmuxMode = group + 2) with its share of the
// group's rate by weight.
TEST(Web, BitrateStatisticsRowsOfAGroup) {
    SlotUnderTest s(4);
    {
        R582SetLock lk{4};
        auto& p = s.block().params;
        p.cardSysParam.statmuxSysBitrate[1] = 8'000'000;
        p.cardSysParam.statmuxMinBitrate[1] = 1'000'000;
        p.cardSysParam.statmuxMaxBitrate[1] = 15'000'000;
        for (int port = 0; port < R582_PORT_NUM; ++port) {
            auto& sm = p.port_param[port].StatmuxParams;
            sm.statmuxMode = port == 2 || port == 5 ? 3 : port == 7 ? 2 : 0;  // port 7 is in group 0
            // Output and input rates differ, so a total built from the wrong one would not match.
            p.SysStat.vid_o_bitrate[port] = 100;
            p.SysStat.vid_i_bitrate[port] = 150;
        }
        auto& a = p.port_param[2].StatmuxParams;
        a.statmuxWeight = 20;
        a.statmuxABRMinBitrate = 11;
        a.statmuxABRMaxBitrate = 12;
        a.statmuxABRBitrate = 13;
        p.port_param[5].StatmuxParams.statmuxWeight = 65;
        s.obj()->port_work_type[9] = 0;  // an unused port adds nothing
    }
    ASSERT_EQ(R582_SetVar(4, 2, 0, 1895, reinterpret_cast<std::uintptr_t>("Two")), 0);
    Fields f = {{"slotNo", "4"}, {"portNo", "0"}, {"type", "15"}, {"cmd", "1"}, {"stamuxGroup", "1"}};
    std::vector<std::string> groups = split(values(chassis::web_request("/goform/formR582", f)), "<*1*>");
    ASSERT_EQ(groups.size(), 2u);
    // Of the 24 ports, port 9 is unused, which leaves 23 with a rate of 100, each unit counted as
    // 6016: 13,836,800. Port 7 is included although it belongs to another group, since the total
    // is the card's.
    EXPECT_EQ(groups[0], std::to_string(23ull * 100 * 6016) + "<*2*>1");
    std::vector<std::string> rows = split(groups[1], "<*2*>");
    ASSERT_EQ(rows.size(), 2u);
    std::vector<std::string> a = split(rows[0], "<*3*>"), b = split(rows[1], "<*3*>");
    ASSERT_EQ(a.size(), 10u);
    ASSERT_EQ(b.size(), 10u);
    EXPECT_EQ(a[0], "3");
    EXPECT_EQ(a[1], "Two\n");
    // Weights 20 and 65 add up to 85, without port 7. The shares are 1,882,352 and 6,117,647 after
    // whole-number division, both between the group's minimum and maximum, so neither is cut.
    EXPECT_EQ(a[3], std::to_string(8'000'000 * 20 / 85));
    EXPECT_EQ(a[4], "3");
    // The weight is shown in tenths: 20 reads "2.0" and 65 reads "6.5".
    EXPECT_EQ(a[5], "2.0");
    EXPECT_EQ((std::vector<std::string>{a[6], a[7], a[8]}), (std::vector<std::string>{"11", "12", "13"}));
    EXPECT_EQ(a[9], std::to_string(std::int32_t(R582_GetVar(4, 2, 0, 1889, nullptr))));
    EXPECT_EQ(b[0], "6");
    EXPECT_EQ(b[3], std::to_string(8'000'000 * 65 / 85));
    EXPECT_EQ(b[5], "6.5");
}

TEST(Web, EspassOpenCountsThePortsPassingEntries) {
    SlotUnderTest s(2);
    es_candidates(s, 3, 3);  // entry 6 passes
    EXPECT_EQ(R582EspassOpen(s.obj(), 3), 1);
    {
        R582SetLock lk{2};
        auto& e = s.block().card_es_info[3].es_info_param;
        e[7].pass_enable = 1;
        // With a count of three only entries 5, 6 and 7 belong to the port, so entry 8 is not
        // counted and the result is 2. A port out of range or a null object gives 0.
        e[8].pass_enable = 1;  // past the port's three entries
    }
    EXPECT_EQ(R582EspassOpen(s.obj(), 3), 2);
    EXPECT_EQ(R582EspassOpen(s.obj(), 24), 0);
    EXPECT_EQ(R582EspassOpen(nullptr, 3), 0);
}

TEST(Web, StreamDescriptions) {
    struct Case {
        std::uint8_t type;
        std::vector<std::uint8_t> es_info;
        const char* text;
    };
    // For type 0x06 the text comes from the descriptors, each a tag, a length and that many bytes.
    // A "<" in a language code is shown as "?", and a descriptor that claims nine bytes where one
    // is left is treated as if it were not there.
    const Case cases[] = {
        {0x03, {}, "MP2 Audio"},
        {0x04, {0x0A, 4, 'd', 'e', 'u', 0}, "MP2 Audio deu"},
        {0x11, {}, "AAC Audio"},
        {0x81, {}, "AC3 Audio"},
        {0x06, {0x6A, 1, 0}, "AC3 Audio"},
        {0x06, {0x7A, 0}, "DDP Audio"},
        {0x06, {0x59, 8, 'e', 'n', 'g', 0x10, 0, 1, 0, 1}, "Subtitle eng"},
        {0x06, {0x56, 5, 'f', 'r', '<', 0x09, 0x88}, "teletext  fr?"},
        {0x06, {0xC0, 2, 1, 2}, "Custom Descriptor"},
        {0x06, {}, "Not Recognize, Not Support"},
        {0x06, {0x6A, 9, 0}, "Not Recognize, Not Support"},  // a descriptor past the end is not read
        {0x1B, {}, "Not Recognize Stream Type"},
    };
    for (const Case& c : cases) {
        char out[64];
        r582GetEsInfoFromTsParse(c.type, c.es_info.data(), std::uint32_t(c.es_info.size()), out, sizeof out);
        EXPECT_STREQ(out, c.text) << int(c.type);
    }
    char esc[64];
    r582_html_escape("<b>\"A&B'</b><*2*>", 64, esc, sizeof esc);
    EXPECT_STREQ(esc, "&lt;b&gt;&quot;A&amp;B&#39;&lt;/b&gt;&lt;*2*&gt;");
    // Nine bytes hold two four-character entities and the terminating zero. The third "<" is
    // dropped whole, so no half-written entity ends the text.
    r582_html_escape("<<<<", 64, esc, 9);  // never past the room given
    EXPECT_STREQ(esc, "&lt;&lt;");
}

}  // namespace
}  // namespace r582::test
