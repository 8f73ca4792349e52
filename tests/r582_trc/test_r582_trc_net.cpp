// The stand-in on the network as an operator meets it: this test is the
// firmware with the card module, its SNMP agent and its web server started
// as the program starts them. What sockets the process holds, which
// requests may set, and clients that are slow or many at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>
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
    std::uint32_t reset[R582_SNMP_OID_LEN];
    r582_snmp_table_oid(102, reset);
    std::string root;
    for (std::uint32_t v : reset) root += "." + std::to_string(v);
    std::vector<std::string> env = {"MIBS=", "SNMP_PERSISTENT_DIR=" + g_tools, "SNMPCONFPATH=" + g_tools,
                                    "HOME=" + g_tools};
    for (int i = 0; i < 5; ++i) {
        Ran r = spawn({"snmpwalk", "-v2c", "-c", kCommunity, "-On", "udp:127.0.0.1:" + std::to_string(g_snmp), root},
                      env);
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_GT(r.out.size(), 500u);
    }
    // A wrong community is a request the agent drops; not logged either.
    spawn({"snmpget", "-v2c", "-c", "public", "-t", "1", "-r", "0", "udp:127.0.0.1:" + std::to_string(g_snmp),
           root + ".1.2"},
          env);
    EXPECT_EQ(size(), before);
}

// ---- the web server ----

using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

int connect_web() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(g_web));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void send_text(int fd, const std::string& s) {
    for (std::size_t at = 0; at < s.size();) {
        ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += std::size_t(n);
    }
}

// Everything the server sends until it closes.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
    return out;
}

struct Reply {
    int status = 0;
    std::string body;
};

Reply http(const std::string& request) {
    int fd = connect_web();
    if (fd < 0) return {};
    send_text(fd, request);
    std::string r = read_all(fd);
    close(fd);
    Reply out;
    if (r.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(r.c_str() + 9);
    std::size_t at = r.find("\r\n\r\n");
    if (at != std::string::npos) out.body = r.substr(at + 4);
    return out;
}

std::string here() { return "127.0.0.1:" + std::to_string(g_web); }

std::string post(const std::string& path, const std::string& body, const std::string& host,
                 const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

std::string get(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

std::string percent(const std::string& s) {
    std::string o;
    for (unsigned char c : s) {
        if (std::isalnum(c)) o += char(c);
        else {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            o += b;
        }
    }
    return o;
}

// The reset page's set with the card's reset manner given, the rest as stored.
std::string reset_form(int slot, int manner) {
    std::string v = std::to_string(manner);
    for (std::uint32_t id : {1908u, 1910u, 1909u, 2146u, 1911u, 2148u, 2149u, 2152u})
        v += "<*2*>" + std::to_string(std::int32_t(R582_GetVar(std::uint32_t(slot), 0, 65535, id, nullptr)));
    return "slotNo=" + std::to_string(slot) + "&portNo=0&language=0&type=7&cmd=2&setString=" + percent(v);
}

std::uint32_t reset_manner(int slot) { return std::uint32_t(R582_GetVar(std::uint32_t(slot), 0, 65535, 1907, nullptr)); }

// Only a POST to this server, from a page of this server, sets; every
// other way in is refused before the form handler runs.
TEST(Net, SetsOnlyByPostFromThisServersPages) {
    SlotUnderTest s(2);
    ASSERT_EQ(reset_manner(2), 0u);
    const std::string body = reset_form(2, 1);
    struct Case {
        std::string request;
        int status;
    };
    const Case refused[] = {
        {get("/goform/formR582?" + body, here()), 405},
        {post("/goform/formR582", body, "evil.example:" + std::to_string(g_web)), 403},
        {post("/goform/formR582", body, "127.0.0.1:1"), 403},
        {"POST /goform/formR582 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body, 403},  // no Host
        {post("/goform/formR582", body, here(), "Origin: http://evil.example\r\n"), 403},
        {post("/goform/formR582", body, here(), "Origin: null\r\n"), 403},
        {post("/goform/formR582", body, here(), "Origin: http://localhost:1\r\n"), 403},
        {post("/goform/formR582?" + body, "", here()), 404},  // fields in the query are not the form's
        {"POST /goform/formR582 HTTP/1.1\r\nHost: " + here() + "\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body, 415},
        // A header that says two things, whichever comes first: each reader
        // of the request could take another one.
        {post("/goform/formR582", body, here(), "Host: evil.example\r\n"), 400},
        {post("/goform/formR582", body, "evil.example", "host: " + here() + "\r\n"), 400},
        {post("/goform/formR582", body, here(), "Origin: http://" + here() + "\r\nOrigin: http://evil.example\r\n"), 400},
        {post("/goform/formR582", body, here(), "Origin: http://evil.example\r\nOrigin: http://" + here() + "\r\n"), 400},
        {post("/goform/formR582", body, here(), "Content-Length: " + std::to_string(body.size()) + "\r\n"), 400},
        {post("/goform/formR582", body, here(), "content-length: 1\r\n"), 400},
        {post("/goform/formR582", body, here(), "Host : evil.example\r\n"), 400},
        {"POST /goform/formR582 HTTP/1.1\r\nHost: " + here() +
             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
             ", " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body, 400},
    };
    for (const Case& c : refused) {
        Reply r = http(c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_EQ(reset_manner(2), 0u) << c.request;
    }
    EXPECT_EQ(s.param_modified(), 0u);
    // The server's own address, by number or by name, with its page's Origin.
    Reply r = http(post("/goform/formR582", body, here(), "Origin: http://" + here() + "\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<html><body>0</body></html>");
    EXPECT_EQ(reset_manner(2), 1u);
    std::string local = "localhost:" + std::to_string(g_web);
    r = http(post("/goform/formR582", reset_form(2, 0), local, "Origin: http://" + local + "\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(reset_manner(2), 0u);
    // Bytes past the body's length are no part of the form.
    std::string longer = reset_form(2, 1);
    std::string req = post("/goform/formR582", longer.substr(0, longer.size() - 1), here());
    EXPECT_EQ(http(req + longer.back()).body, "<html><body>1</body></html>");
    EXPECT_EQ(reset_manner(2), 0u);
    // Pages are read by GET only.
    EXPECT_EQ(http(get("/menu.html?lang=en", here())).status, 200);
    EXPECT_EQ(http(post("/menu.html", "", here())).status, 405);
}

// Clients that send nothing, half a head or a byte now and then hold their
// own sockets only: more of them than the server has workers, and every
// other request is still answered at once; each slow one is closed at the
// read timeout, however steadily it trickles.
TEST(Net, SlowClientsStallNobody) {
    std::vector<int> idle, half;
    for (int i = 0; i < 6; ++i) idle.push_back(connect_web());
    for (int i = 0; i < 6; ++i) {
        half.push_back(connect_web());
        send_text(half.back(), "GET /menu.html HTTP/1.1\r\nHost: " + here() + "\r\n");
    }
    std::atomic<bool> run{true};
    std::vector<std::thread> trickle;
    std::vector<long long> closed_after(4, -1);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < 4; ++i)
        trickle.emplace_back([&, i] {
            int fd = connect_web();
            std::string req = get("/menu.html", here());
            for (std::size_t k = 0; run && k < req.size() - 1; ++k) {
                if (send(fd, &req[k], 1, MSG_NOSIGNAL) != 1) break;
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 300) > 0) break;  // the server gave up on it
            }
            read_all(fd);
            closed_after[std::size_t(i)] = std::chrono::duration_cast<Ms>(Clock::now() - start).count();
            close(fd);
        });
    for (int i = 0; i < 5; ++i) {
        Clock::time_point t = Clock::now();
        Reply r = http(get("/menu.html?lang=en", here()));
        EXPECT_EQ(r.status, 200);
        EXPECT_LT(std::chrono::duration_cast<Ms>(Clock::now() - t).count(), 1000) << i;
        std::this_thread::sleep_for(Ms(150));
    }
    for (std::thread& t : trickle) t.join();
    run = false;
    for (long long ms : closed_after) {
        EXPECT_GE(ms, 1900);
        EXPECT_LT(ms, 3500);
    }
    // The silent and the half-sent ones were closed with them.
    for (int fd : idle) {
        EXPECT_EQ(read_all(fd).rfind("HTTP/1.1 408", 0), 0u);
        close(fd);
    }
    for (int fd : half) {
        EXPECT_EQ(read_all(fd).rfind("HTTP/1.1 408", 0), 0u);
        close(fd);
    }
}

// Two operators set on one slot at once (an ES pass-through set, which
// saves the slot, and the TS page): each answer is its own, nothing races.
TEST(Net, SimultaneousSetsOnOneSlot) {
    SlotUnderTest s(3);
    {
        R582SetLock lk{3};
        r582_card_es_info_t& es = s.block().card_es_info[2];
        es.es_count = 2;
        for (int k = 0; k < 2; ++k) {
            es.es_info_param[5 + k].stream_type = 0x03;
            es.es_info_param[5 + k].element_pid = std::uint16_t(0x101 + k);
        }
    }
    auto form = [](int type, const std::string& set) {
        return "slotNo=3&portNo=2&language=0&type=" + std::to_string(type) + "&cmd=2&setString=" + percent(set);
    };
    std::atomic<int> bad{0};
    std::thread a([&] {
        for (int i = 0; i < 20; ++i)
            if (http(post("/goform/formR582", form(8, "1<*2*>" + std::to_string(i) + "<*2*>300"), here())).body !=
                "<html><body>0</body></html>")
                ++bad;
    });
    std::thread b([&] {
        for (int i = 0; i < 20; ++i)
            if (http(post("/goform/formR582", form(4, "0<*1*>" + std::to_string(i + 1) +
                                                          "<*2*>Name<*2*>Provider<*2*>256<*2*>257<*2*>258<*2*>259<*2*>260"),
                          here())).body != "<html><body>0</body></html>")
                ++bad;
    });
    a.join();
    b.join();
    EXPECT_EQ(bad, 0);
    R582SetLock lk{3};
    EXPECT_EQ(s.block().card_es_info[2].es_info_param[5].pass_delay, 19);
}

}  // namespace
}  // namespace r582::test
