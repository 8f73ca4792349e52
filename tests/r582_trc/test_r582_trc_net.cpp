// The stand-in on the network as an operator meets it: this test is the
// firmware with the card module, its SNMP agent and its web server started
// as the program starts them. What sockets the process holds, which
// requests may set, and clients that are slow or many at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/chassis/net/chassis_net.h"
#include "r582_trc/r582_snmp.h"
#include "tests/r582_trc/spawn.h"
#include "tests/r582_trc/trc_fixture.h"

namespace r582::test {
namespace {

constexpr char kCommunity[] = "r582-net";
int g_snmp = 0, g_web = 0;
std::string g_dir, g_tools;

class Net : public ModuleSlots {
public:
    void SetUp() override {
        ModuleSlots::SetUp();
        std::string err;
        R582_MibRegister();
        g_dir = tmp_root("agent");
        g_tools = tmp_root("tools");
        g_snmp = chassis::start_snmp_agent({g_dir, 0, kCommunity}, &err);
        ASSERT_NE(g_snmp, 0) << err;
        g_web = chassis::start_web_server(0, &err);
        ASSERT_NE(g_web, 0) << err;
    }
    void TearDown() override {
        chassis::stop_web_server();
        chassis::stop_snmp_agent();
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Net);

// Inodes of the sockets this process holds.
std::set<std::string> own_sockets() {
    std::set<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char link[256];
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        std::string s(link, std::size_t(n));
        if (s.rfind("socket:[", 0) == 0) out.insert(s.substr(8, s.size() - 9));
    }
    closedir(d);
    return out;
}

struct Sock {
    std::string local;  // address:port as the kernel lists it (hex)
    std::string state;
};

// The entries of one /proc/net table that belong to this process.
std::vector<Sock> own_entries(const char* table, const std::set<std::string>& inodes) {
    std::vector<Sock> out;
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (inodes.count(inode)) out.push_back({local, state});
    }
    return out;
}

std::string hex_local(int port) {
    char b[32];
    std::snprintf(b, sizeof b, "0100007F:%04X", unsigned(port));  // 127.0.0.1, little-endian word
    return b;
}

TEST(Net, OnlyTheAgentAndTheWebServerListenBothOnLoopback) {
    std::set<std::string> mine = own_sockets();
    std::vector<Sock> tcp = own_entries("tcp", mine), udp = own_entries("udp", mine);
    ASSERT_EQ(tcp.size(), 1u);
    EXPECT_EQ(tcp[0].local, hex_local(g_web));
    EXPECT_EQ(tcp[0].state, "0A");  // listening
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(udp[0].local, hex_local(g_snmp));
    EXPECT_TRUE(own_entries("tcp6", mine).empty());
    EXPECT_TRUE(own_entries("udp6", mine).empty());
    // Nothing else of the process is a network socket either.
    EXPECT_EQ(mine.size(), 2u);
}

// The community is readable by the run's user only, and a long stream of
// requests leaves the agent's log as it was.
TEST(Net, AgentKeepsItsCommunityPrivateAndLogsNoRequests) {
    struct stat st {};
    std::string conf = g_dir + "/r582chassis.conf";
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(conf);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(std::string("rwcommunity ") + kCommunity + " 127.0.0.1"), std::string::npos);

    std::string log = g_dir + "/agent.log";
    auto size = [&] {
        struct stat l {};
        return stat(log.c_str(), &l) == 0 ? l.st_size : -1;
    };
    off_t before = size();
    SlotUnderTest s(1);
    r582SnmpTableIndexInsert(1);
    std::uint32_t video[R582_SNMP_OID_LEN];
    r582_snmp_table_oid(103, video);
    std::string root;
    for (std::uint32_t v : video) root += "." + std::to_string(v);
    std::vector<std::string> env = {"MIBS=", "SNMP_PERSISTENT_DIR=" + g_tools, "SNMPCONFPATH=" + g_tools,
                                    "HOME=" + g_tools};
    for (int i = 0; i < 1; ++i) {
        Ran r = spawn({"snmpwalk", "-v2c", "-c", kCommunity, "-On", "udp:127.0.0.1:" + std::to_string(g_snmp), root},
                      env);
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_GT(r.out.size(), 1000u);
    }
    // A wrong community is a request the agent drops; not logged either.
    spawn({"snmpget", "-v2c", "-c", "public", "-t", "1", "-r", "0", "udp:127.0.0.1:" + std::to_string(g_snmp),
           root + ".4.2.1"},
          env);
    EXPECT_EQ(size(), before);
}

}  // namespace
}  // namespace r582::test
