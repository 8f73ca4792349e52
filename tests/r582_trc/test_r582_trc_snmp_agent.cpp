// Acceptance of the SNMP tables on the network: this test is the firmware
// with the card module, its agent listens on UDP 127.0.0.1, and the
// system's snmpwalk, snmpget, snmpset and snmptranslate ask it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/chassis/net/chassis_net.h"
#include "r582_trc/r582_snmp.h"
#include "r582_trc/r582_var.h"
#include "tests/r582_trc/spawn.h"
#include "tests/r582_trc/trc_fixture.h"

namespace r582::test {
namespace {

constexpr char kCommunity[] = "r582-test";
int g_port = 0;
std::string g_tools;  // the tools' own folder (persistent state, no user config)

class Agent : public ModuleSlots {
public:
    void SetUp() override {
        ModuleSlots::SetUp();
        R582_MibRegister();
        std::string dir = tmp_root("agent");
        g_tools = tmp_root("tools");
        std::string err;
        g_port = chassis::start_snmp_agent({dir, 0, kCommunity}, &err);
        ASSERT_NE(g_port, 0) << err;
    }
    void TearDown() override { chassis::stop_snmp_agent(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Agent);

std::string oid_text(std::uint32_t table, std::uint32_t column, std::initializer_list<std::uint32_t> keys) {
    std::uint32_t base[R582_SNMP_OID_LEN];
    r582_snmp_table_oid(table, base);
    std::string s;
    for (std::uint32_t v : base) s += "." + std::to_string(v);
    if (column) s += "." + std::to_string(column);
    for (std::uint32_t k : keys) s += "." + std::to_string(k);
    return s;
}

Ran tool(const std::string& name, std::vector<std::string> args, const char* community = kCommunity) {
    std::vector<std::string> argv = {name, "-v2c", "-c", community, "-t", "2", "-r", "1", "-On", "-Oq"};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, {"MIBS=", "SNMP_PERSISTENT_DIR=" + g_tools, "SNMPCONFPATH=" + g_tools, "HOME=" + g_tools});
}
std::string agent() { return "udp:127.0.0.1:" + std::to_string(g_port); }

// Lines of "-Oq" output: identifier and value (texts without their quotes).
std::map<std::string, std::string> lines(const std::string& out) {
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        auto sp = l.find(' ');
        if (sp == std::string::npos || l[0] != '.') continue;
        std::string v = l.substr(sp + 1);
        if (v.rfind("No more variables", 0) == 0) continue;  // the walk's end
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        m[l.substr(0, sp)] = v;
    }
    return m;
}

// What one instance must give: the variable its column names, read by id
// with the port and index its keys stand for (slot, port or group,
// rendition; logo k's columns name the logo ids 7k on).
std::string expected(const R582SnmpColumn& c, const std::vector<std::uint32_t>& keys) {
    std::uint32_t id = std::uint32_t(c.id_lo) | std::uint32_t(c.id_hi) << 16;
    std::uint32_t port = keys.size() > 1 ? keys[1] : 0, index = 0;
    if (port > 24) port = 1;
    if (id >= 2114 && id <= 2130) index = keys[2] - 1;
    if (id >= 2133 && id <= 2136) {
        index = keys[1] - 1;
        port = 254;
    }
    if (id >= 1919 && id <= 1960) {
        index = (id - 1919) / 7;
        id -= 7 * index;
    }
    std::uintptr_t v = R582_GetVar(keys[0] - 1, port - 1, index, id, nullptr);
    if (id == 2141) v /= 10;
    if (c.type == R582_SNMP_INTEGER) return std::to_string(std::int32_t(std::uint32_t(v)));
    return v == 0 || v == R582_VAR_NONE ? "" : reinterpret_cast<const char*>(v);
}

TEST(SnmpAgent, WalkOfEveryTableGivesTheVariables) {
    SlotUnderTest s(1);
    {
        R582SetLock lk{1};
        auto& pp = s.block().params.port_param;
        pp[4].VidParams.vidEncBitRate = 4321000;
        pp[4].LogoParams.logoOnoff[2] = 1;
        pp[4].StatmuxParams.statmuxWeight = 125;
        s.obj()->port_mode[4] = 2;
        pp[4].MultiScreenParams.multi_screen_mode = 1;
        pp[4].MultiScreenParams.bitrate[1] = 777000;
    }
    // The rows of this slot only: the walks stay short.
    chassis::forget_snmp_rows();
    r582SnmpTableIndexInsert(1);
    for (const chassis::SnmpTableInfo& t : chassis::snmp_tables()) {
        std::string root;
        for (std::uint32_t v : t.oid) root += "." + std::to_string(v);
        Ran r = tool("snmpwalk", {agent(), root});
        ASSERT_EQ(r.status, 0) << r.out;
        std::map<std::string, std::string> got = lines(r.out);
        std::size_t n = 0;
        for (const R582SnmpColumn& c : t.columns)
            for (const auto& keys : t.rows) {
                std::string id = root + "." + std::to_string(c.column);
                for (std::uint32_t k : keys) id += "." + std::to_string(k);
                auto it = got.find(id);
                ASSERT_NE(it, got.end()) << id;
                EXPECT_EQ(it->second, expected(c, keys)) << id;
                ++n;
            }
        EXPECT_EQ(got.size(), n) << root;
    }
    // The values the remap finds: logo 2's switch, the weight in whole units,
    // rendition 2 of a multi-screen port.
    auto get = [](const std::string& oid) { return lines(tool("snmpget", {agent(), oid}).out)[oid]; };
    EXPECT_EQ(get(oid_text(103, 4, {2, 5})), "4321000");
    EXPECT_EQ(get(oid_text(108, 19, {2, 5})), std::to_string(std::int32_t(R582_GetVar(1, 4, 2, 1919, nullptr))));
    EXPECT_EQ(get(oid_text(111, 2, {2, 5})), "12");
    EXPECT_EQ(get(oid_text(113, 2, {2, 5, 2})), std::to_string(std::int32_t(R582_GetVar(1, 4, 1, 2116, nullptr))));
}

TEST(SnmpAgent, SetsReachTheVariablesAndRefuseWhatTheyMust) {
    SlotUnderTest s(1);
    r582SnmpTableIndexInsert(1);
    Ran r = tool("snmpset", {agent(), oid_text(111, 2, {2, 5}), "i", "13"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = tool("snmpset", {agent(), oid_text(103, 4, {2, 5}), "i", "5000000"});
    EXPECT_EQ(r.status, 0) << r.out;
    {
        R582SetLock lk{1};
        EXPECT_EQ(s.block().params.port_param[4].StatmuxParams.statmuxWeight, 130u);
        EXPECT_EQ(s.block().params.port_param[4].VidParams.vidEncBitRate, 5000000u);
        EXPECT_NE(s.obj()->port_modified & 1u << 4, 0u);
    }
    // A service name longer than a name holds is refused, nothing of it stored.
    const std::string before = reinterpret_cast<const char*>(R582_GetVar(1, 4, 0, 1895, nullptr));
    const std::string forty = "Service-name-of-forty-characters-0123456";
    r = tool("snmpset", {agent(), oid_text(107, 2, {2, 5}), "s", forty});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("wrongLength"), std::string::npos) << r.out;
    EXPECT_EQ(reinterpret_cast<const char*>(R582_GetVar(1, 4, 0, 1895, nullptr)), before);
    r = tool("snmpset", {agent(), oid_text(100, 9, {2}), "i", "1"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("notWritable"), std::string::npos) << r.out;
    for (const std::string& o : {oid_text(103, 4, {7, 1}), oid_text(103, 4, {2, 25}), oid_text(103, 4, {2, 0}),
                                 oid_text(113, 2, {2, 5, 9})}) {
        r = tool("snmpget", {agent(), o});
        EXPECT_NE(r.out.find("No Such Instance"), std::string::npos) << o << ": " << r.out;
    }
    r = tool("snmpset", {agent(), oid_text(103, 4, {2, 25}), "i", "5000000"});
    EXPECT_NE(r.status, 0);
    // Another community gets no answer; the agent still serves the right one.
    r = tool("snmpget", {agent(), oid_text(103, 4, {2, 5})}, "public");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Timeout"), std::string::npos) << r.out;
    r = tool("snmpget", {agent(), oid_text(103, 4, {2, 5})});
    EXPECT_EQ(lines(r.out)[oid_text(103, 4, {2, 5})], "5000000");
}

// A request of several values sets all of them or none: the video bit rate
// beside a value the agent must refuse leaves the bit rate and the marks.
TEST(SnmpAgent, ASetOfSeveralValuesIsTakenWholeOrNotAtAll) {
    SlotUnderTest s(1);
    r582SnmpTableIndexInsert(1);
    const std::string rate = oid_text(103, 4, {2, 5});
    struct Case {
        std::vector<std::string> other;  // identifier, type, value
        const char* error;
    };
    const Case cases[] = {
        {{oid_text(100, 12, {2}), "s", "name"}, "notWritable"},  // a card name: no variable to set
        {{oid_text(100, 9, {2}), "i", "1"}, "notWritable"},      // read-only
        {{oid_text(107, 2, {2, 5}), "i", "5"}, "wrongType"},     // a number for a text
        {{oid_text(103, 5, {2, 25}), "i", "5"}, "noCreation"},   // no such row
    };
    for (const Case& c : cases)
        for (bool rate_first : {true, false}) {
            std::uint32_t before = std::uint32_t(R582_GetVar(1, 4, 0, 1816, nullptr));
            Marks marks{s.param_modified(), s.port_modified(), s.resend_all()};
            std::vector<std::string> args = {agent()};
            std::vector<std::string> set = {rate, "i", std::to_string(before + 1000)};
            args.insert(args.end(), (rate_first ? set : c.other).begin(), (rate_first ? set : c.other).end());
            args.insert(args.end(), (rate_first ? c.other : set).begin(), (rate_first ? c.other : set).end());
            Ran r = tool("snmpset", args);
            EXPECT_NE(r.status, 0) << c.other[0];
            EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
            EXPECT_EQ(std::uint32_t(R582_GetVar(1, 4, 0, 1816, nullptr)), before) << c.other[0];
            EXPECT_EQ((Marks{s.param_modified(), s.port_modified(), s.resend_all()}), marks) << c.other[0];
        }
    // Two good values: both land.
    Ran r = tool("snmpset", {agent(), rate, "i", "4100000", oid_text(111, 2, {2, 5}), "i", "14"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(R582_GetVar(1, 4, 0, 1816, nullptr), 4100000u);
    EXPECT_EQ(R582_GetVar(1, 4, 0, 2141, nullptr), 140u);
}

// The MIB file names every column the module has, at its number, with its
// type and access, and the system's MIB parser reads it.
TEST(SnmpAgent, MibFileDescribesTheTables) {
    std::ifstream in(R582_MIB_DIR "/R582-TRC-MIB.txt");
    ASSERT_TRUE(in) << R582_MIB_DIR;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string mib = ss.str();
    std::map<std::string, std::uint32_t> tables;  // entry name -> table number
    std::regex table_re(R"((r582\w+)Table OBJECT-TYPE[\s\S]*?::= \{ r582 (\d+) \})");
    for (std::sregex_iterator it(mib.begin(), mib.end(), table_re), end; it != end; ++it)
        tables[(*it)[1].str() + "Entry"] = std::uint32_t(std::stoul((*it)[2]));
    struct Col {
        bool text, ro;
        std::string name;
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, Col> cols;
    std::regex col_re(R"((r582\w+) OBJECT-TYPE\s+SYNTAX\s+(INTEGER|OCTET STRING)[^\n]*\n\s+MAX-ACCESS\s+(read-only|read-write)[\s\S]*?::= \{ (r582\w+Entry) (\d+) \})");
    for (std::sregex_iterator it(mib.begin(), mib.end(), col_re), end; it != end; ++it) {
        auto t = tables.find((*it)[4]);
        ASSERT_NE(t, tables.end()) << (*it)[4];
        cols[{t->second, std::uint32_t(std::stoul((*it)[5]))}] = {(*it)[2] == "OCTET STRING", (*it)[3] == "read-only",
                                                                   (*it)[1]};
    }
    std::size_t n = 0;
    for (const R582SnmpTable& t : r582_snmp_tables())
        for (const R582SnmpColumn& c : t.columns) {
            auto it = cols.find({t.number, c.column});
            ASSERT_NE(it, cols.end()) << t.number << "." << c.column;
            EXPECT_EQ(it->second.text, c.type == R582_SNMP_OCTETS) << it->second.name;
            EXPECT_EQ(it->second.ro, c.access == R582_SNMP_RONLY) << it->second.name;
            ++n;
        }
    EXPECT_EQ(cols.size(), n);
    Ran r = spawn({"snmptranslate", "-M", R582_MIB_DIR, "-m", "R582-TRC-MIB", "-On", "R582-TRC-MIB::r582VideoBitRate"},
                  {"SNMP_PERSISTENT_DIR=" + g_tools, "SNMPCONFPATH=" + g_tools, "HOME=" + g_tools});
    EXPECT_EQ(r.out, oid_text(103, 4, {}) + "\n");
    // A walk by name with the MIB loaded.
    r = spawn({"snmpget", "-v2c", "-c", kCommunity, "-M", R582_MIB_DIR, "-m", "R582-TRC-MIB", agent(),
               "R582-TRC-MIB::r582PortMuxWeight.2.5"},
              {"SNMP_PERSISTENT_DIR=" + g_tools, "SNMPCONFPATH=" + g_tools, "HOME=" + g_tools});
    EXPECT_NE(r.out.find("R582-TRC-MIB::r582PortMuxWeight.2.5 = INTEGER: "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace r582::test
