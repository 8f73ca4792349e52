/*
 * Checks the small helper functions one by one: checksum, number and address parsing, sleeping,
 * select and descriptor flags, random numbers and the network listing. The parsers run through
 * tables of input and expected result. The sleep and listing tests replace process-wide state,
 * such as the time scale, the command runner or the log sink, and must put it back before they
 * end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_r582/core/vemo_api.h"
#include "platform/common/clock.h"
#include "platform/common/log.h"
#include "platform/common/runner.h"

namespace {

TEST(VemoApi, Checksum) {
    const std::uint32_t w[] = {1, 2, 0xFFFFFFFFu};
    // The sum wraps at 32 bits: 1 + 2 + 0xFFFFFFFF leaves 2.
    EXPECT_EQ(vemo_check_sum(w, 3), 2u);
    EXPECT_EQ(vemo_check_sum(w, 0), 0u);
    // A block whose checksum word is 0 sums to the value the sender stores.
    std::uint32_t block[4] = {0, 0x10, 0x20304050, 7};
    std::uint32_t sum = vemo_check_sum(block, 4);
    block[0] = sum;
    EXPECT_EQ(vemo_check_sum(block + 1, 3), block[0]);
}

TEST(VemoApi, Aton) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"0x1F", 31}, {"0X1f", 31}, {"-12", -12},   {"012", 12},      {"12abc", 12}, {"", 0},
        {"abc", 0},   {"0", 0},     {"0xFFFFFFFF", -1}, {"4294967297", 1}, {"-0x10", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(vemo_aton(c.text), c.value) << c.text;
    EXPECT_EQ(vemo_aton(nullptr), 0);
}

TEST(VemoApi, IpCheck) {
    // Kind 0 refuses leading zeros, a first part of 0, 127 or 224, and a last part of 0 or 255.
    // Kind 1 wants unbroken one bits from the top, but not all 32. An unknown kind such as 7 fails
    // even for a good address.
    struct Case {
        const char* text;
        int kind;
        int result;
    } cases[] = {
        {"192.168.1.10", 0, 0},   {"223.1.1.254", 0, 0},   {"127.0.0.1", 0, -1},
        {"10.01.1.1", 0, -1},     {"224.1.1.1", 0, -1},    {"10.1.1.255", 0, -1},
        {"10.1.1.0", 0, -1},      {"0.1.1.1", 0, -1},      {"10.1.1", 0, -1},
        {"10.1.1.1.5", 0, -1},    {"10.1.a.1", 0, -1},     {"10.256.1.1", 0, -1},
        {"10.0.0.1", 0, 0},       {"255.255.255.0", 1, 0}, {"255.0.255.0", 1, -1},
        {"255.255.255.255", 1, -1}, {"255.255.254.0", 1, 0}, {"239.1.2.3", 3, 0},
        {"240.1.2.3", 3, -1},     {"224.0.0.0", 3, 0},     {"239.1.1.1", 2, 0},
        {"240.1.1.1", 2, -1},     {"10.1.1.1", 7, -1},     {"-1.2.3.4", 0, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(vemo_ip_check(c.text, c.kind), c.result) << c.text << " kind " << c.kind;
}

void on_usr1(int) {}

TEST(VemoApi, MsSleepIsNotShortenedBySignals) {
    // Measured on a clock slowed down a thousandfold: a sleep of even one
    // millisecond shows, a host's pause of a whole second does not.
    r582::plat::set_time_scale(0.001);
    const std::int64_t v0 = r582::plat::now_ns();
    vemo_mssleep(0);
    EXPECT_LT(r582::plat::now_ns() - v0, 1000000);
    // The scale applies to the whole process, so it goes back to 1 before the real-time part
    // below.
    r582::plat::set_time_scale(1);

    // Zeroed flags leave out SA_RESTART, so a signal can cut a blocking call short.
    struct sigaction sa {};
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t self = pthread_self();
    std::thread poker([self] {
        // Five signals, about 20 ms apart, are due within the first 100 ms of the 150 ms sleep. A
        // sleep that gave up at the first one would last about 20 ms.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(self, SIGUSR1);
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    vemo_mssleep(150);
    auto spent = std::chrono::steady_clock::now() - t0;
    poker.join();
    EXPECT_GE(spent, std::chrono::milliseconds(150));
}

TEST(VemoApi, SelectAndFlags) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fd_set set;
    FD_ZERO(&set);
    EXPECT_EQ(vemo_do_select(&p[0], &set, 1, 0), 1);  // nothing to read: timeout
    ASSERT_EQ(write(p[1], "x", 1), 1);
    // select rewrites the set it is given, so it is cleared again before the second call.
    FD_ZERO(&set);
    EXPECT_EQ(vemo_do_select(&p[0], &set, 1, 0), 0);

    EXPECT_EQ(vemo_set_fl(p[0], O_NONBLOCK), 0);
    EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    close(p[0]);
    close(p[1]);
    // The descriptor is closed by now, so changing its flags must fail.
    EXPECT_EQ(vemo_set_fl(p[0], O_NONBLOCK), -1);

    static char state[16];  // the generator keeps using it after this test
    vemo_initial_random(state);
    long a = vemo_random(), b = vemo_random();
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
}

class CannedRunner : public r582::plat::CommandRunner {
public:
    std::vector<std::vector<std::string>> seen;
    r582::plat::CommandResult run(const std::vector<std::string>& argv, bool) override {
        // Keeps the arguments so the test can see which command was asked for.
        seen.push_back(argv);
        return {0,
                "eth0      Link encap:Ethernet  HWaddr 00:11:22:33:44:55  \n"
                "          inet addr:192.168.1.7  Bcast:192.168.1.255  Mask:255.255.255.0\n"
                "lo        Link encap:Local Loopback  \n"
                "          inet addr:127.0.0.1  Mask:255.0.0.0\n"};
    }
};

TEST(VemoApi, ParseNetFiltersTheListingItself) {
    CannedRunner r;
    r582::plat::set_runner(&r);
    std::vector<std::string> lines;
    r582::plat::set_log_sink([&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(vemo_parse_net(), 0);
    // The sink refers to the local lines vector and the runner is a local object, so both are
    // detached before the test returns.
    r582::plat::set_log_sink({});
    r582::plat::set_runner(nullptr);
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0], std::vector<std::string>{"ifconfig"});
    // Three lines for two interfaces: the loopback address and mask in the listing must not be
    // reported.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("** Ip is        192.168.1.7"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("** Netmask is   255.255.255.0"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("** MAC is       00:11:22:33:44:55"), std::string::npos) << lines[2];
}

}  // namespace
