#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "platform/common/runner.h"
#include "platform/common/thread.h"
#include "tests/test_tmp.h"

R582_REPORT_LEVEL(2);

using namespace r582::plat;

TEST(Clock, ScaledSleepRunsFastAndVirtualTimeAdvances) {
    set_time_scale(1000.0);
    auto v0 = now_ms();
    auto r0 = std::chrono::steady_clock::now();
    sleep_ms(5000);
    auto real = std::chrono::steady_clock::now() - r0;
    EXPECT_GE(now_ms() - v0, 5000);
    EXPECT_LT(real, std::chrono::milliseconds(1000));
    EXPECT_EQ(real_span_ns(5000000000), 5000000);  // relative timeouts scale too
    set_time_scale(1.0);
}

// A factor that is not a positive finite number (e.g. "--scale inf") is
// refused: the clock keeps running as it did.
TEST(Clock, RefusesAFactorThatIsNotPositiveAndFinite) {
    set_time_scale(2.0);
    for (double f : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        set_time_scale(f);
        EXPECT_EQ(time_scale(), 2.0) << f;
    }
    auto v0 = now_ns();
    sleep_ms(10);
    auto d = now_ns() - v0;
    EXPECT_GE(d, 10000000);
    EXPECT_LT(d, 10000000000);
    set_time_scale(1.0);
}

TEST(Clock, SignalDoesNotShortenSleep) {
    set_time_scale(1.0);
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t self = pthread_self();
    std::thread t([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_kill(self, SIGUSR1);
    });
    auto v0 = now_ms();
    sleep_ms(100);
    t.join();
    EXPECT_GE(now_ms() - v0, 100);
}

TEST(Log, LevelsAndPrefix) {
    std::vector<std::string> lines;
    set_log_sink([&](const std::string& s) { lines.push_back(s); });
    const int err_line = __LINE__ + 1;
    LOG_ERR("a %d", 1);
    LOG_WRN("b\n");  // its own line end is not doubled
    LOG_INF("c");  // level 2 does not exceed 2
    LOG_DBG("d");
    set_log_sink({});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "\"common_test.cpp\" line " + std::to_string(err_line) + " [err]: a 1\n");
    EXPECT_EQ(lines[1].substr(lines[1].find("[wrn]")), "[wrn]: b\n");
}

TEST(FileRoot, MapsFixedPaths) {
    set_file_root("/tmp/x/");
    EXPECT_EQ(host_path("/mnt/flash/a"), "/tmp/x/mnt/flash/a");
    EXPECT_EQ(host_path("rel"), "") << "would resolve against the working folder";
    set_file_root("");
    EXPECT_EQ(host_path("/dev/shm"), "/dev/shm");
    EXPECT_EQ(host_path("rel"), "rel");
}

// Names that reach the file root from outside (file updates) must never
// lead out of it: not by "..", not by a symlink below the root, however it
// points out (absolute, relative, dangling, in a loop).
TEST(FileRoot, RefusesPathsThatLeaveTheRoot) {
    namespace fs = std::filesystem;
    std::string root = r582::test::test_tmp() + "/escape";
    fs::remove_all(root);
    fs::create_directories(root + "/mnt/flash");
    fs::create_symlink("/etc", root + "/mnt/out");
    fs::create_symlink("../../..", root + "/mnt/rel_out");
    fs::create_symlink("flash", root + "/mnt/in");
    fs::create_symlink(root + "/mnt/flash", root + "/mnt/abs_in");
    fs::create_symlink("/nonexistent-r582/x", root + "/mnt/dangling");
    fs::create_symlink("loop", root + "/mnt/loop");
    set_file_root(root);
    const struct {
        const char* path;
        bool ok;
    } cases[] = {
        {"/mnt/flash/a", true},      {"/mnt/./flash//a", true},  {"/mnt/in/a", true},
        {"/mnt/abs_in/a", true},     {"/new/dir/file", true},    {"/mnt/../etc/passwd", false},
        {"/mnt/flash/..", false},    {"/mnt/out", false},        {"/mnt/out/passwd", false},
        {"/mnt/rel_out/etc", false}, {"/mnt/dangling", false},   {"/mnt/loop/x", false},
        {"../x", false},             {"a/../b", false},          {"etc/passwd", false},
        {"mnt/flash/a", false},
    };
    std::vector<std::string> lines;
    set_log_sink([&](const std::string& l) { lines.push_back(l); });
    for (const auto& c : cases) {
        std::string got = host_path(c.path);
        EXPECT_EQ(got, c.ok ? root + c.path : std::string()) << c.path;
    }
    set_file_root("");
    EXPECT_EQ(host_path("/mnt/out/passwd"), "/mnt/out/passwd");  // no root: the card's own paths
    EXPECT_EQ(host_path("/mnt/../etc"), "");
    set_log_sink({});
    EXPECT_EQ(lines.size(), 12u);
    for (const auto& l : lines) EXPECT_NE(l.find("[err]: path refused"), std::string::npos) << l;
}

// A path already taken by a file cannot become a directory, wherever in the
// path the file stands.
TEST(FileRoot, MakeDirsFailsOnAFileInTheWay) {
    std::string base = r582::test::test_tmp() + "/dirs";
    ASSERT_EQ(make_dirs(base + "/a/b"), 0);
    ASSERT_EQ(make_dirs(base + "/a/b"), 0);  // already there: fine
    std::FILE* f = std::fopen((base + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(make_dirs(base + "/file"), -1);
    EXPECT_EQ(make_dirs(base + "/file/"), -1);
    EXPECT_EQ(make_dirs(base + "/file/c"), -1);
}

TEST(Runner, ArgvIsNotAShell) {
    ProcessRunner r;
    auto res = r.run({"echo", "a;b", "$(x)"}, true);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.output, "a;b $(x)\n");
    EXPECT_NE(r.run({"/nonexistent/program"}, false).status, 0);
}

// The working folder is the child's: the test process's own never moves,
// and output can stream to a sink instead of the result.
TEST(Runner, WorkingFolderAndOutputSinkAreTheChildsOwn) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / "r582_runner_dir";
    fs::create_directories(dir);
    std::string canon = fs::canonical(dir).string();
    fs::path before = fs::current_path();
    ProcessRunner r;
    RunOptions in_dir;
    in_dir.dir = canon;
    in_dir.capture = true;
    auto res = r.run_with({"pwd"}, in_dir);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.output, canon + "\n");
    EXPECT_EQ(fs::current_path(), before);
    in_dir.dir = canon + "/missing";
    EXPECT_NE(r.run_with({"pwd"}, in_dir).status, 0);

    std::size_t streamed = 0;
    RunOptions sink;
    sink.sink = [&](const char* d, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) streamed += d[i] == 0;
    };
    auto big = r.run_with({"head", "-c", "300000", "/dev/zero"}, sink);
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(streamed, 300000u);
    EXPECT_TRUE(big.output.empty());
    fs::remove_all(dir);
}

// Stands behind the host runner and records what got through.
struct Recorder : CommandRunner {
    std::vector<std::vector<std::string>> seen;
    CommandResult run(const std::vector<std::string>& argv, bool) override {
        seen.push_back(argv);
        return {7, {}};
    }
};

enum Want { kReboot, kRefused, kRuns };

// One command through a host runner with a recorder behind it: rebooted,
// refused with one log line, or handed on unchanged.
void expect_host_runs(const std::vector<std::string>& argv, Want want) {
    Recorder rec;
    HostRunner r(&rec);
    bool rebooted = false;
    r.set_reboot_hook([&] { rebooted = true; });
    std::vector<std::string> lines;
    set_log_sink([&](const std::string& l) { lines.push_back(l); });
    CommandResult res = r.run(argv, false);
    set_log_sink({});
    std::string what = argv.empty() ? "(empty)" : "";
    for (const auto& a : argv) what += a + " ";
    EXPECT_EQ(rebooted, want == kReboot) << what;
    EXPECT_EQ(rec.seen.size(), want == kRuns ? 1u : 0u) << what;
    EXPECT_EQ(res.status, want == kRuns ? 7 : want == kReboot ? 0 : -1) << what;
    if (want == kRuns && !rec.seen.empty()) {
        EXPECT_EQ(rec.seen[0], argv) << what;
    }
    EXPECT_EQ(lines.size(), want == kRefused ? 1u : 0u) << what;
    if (want == kRefused && !lines.empty()) {
        EXPECT_NE(lines[0].find("[err]: command refused on the host"), std::string::npos) << lines[0];
    }
    EXPECT_EQ(r.history().size(), 1u) << what;
}

// Tests run as root: nothing that reboots, halts or powers off may reach the
// machine, whatever its spelling. Reboot keeps its simulated effect; every
// other program that is not one the card runs is refused and logged.
TEST(Runner, HostLetsOnlyTheCardsProgramsThrough) {
    const struct {
        std::vector<std::string> argv;
        Want want;
    } cases[] = {
        {{"reboot"}, kReboot},
        {{"/sbin/reboot"}, kReboot},
        {{"/usr/sbin/reboot"}, kReboot},
        {{"busybox", "reboot"}, kReboot},
        {{"/bin/busybox", "reboot", "-f"}, kReboot},
        {{"systemctl", "reboot"}, kReboot},
        {{"/bin/systemctl", "--force", "kexec"}, kReboot},
        {{"init", "6"}, kReboot},
        {{"telinit", "6"}, kReboot},
        {{"shutdown", "-r", "now"}, kReboot},
        {{"halt", "--reboot"}, kReboot},
        {{"shutdown", "-h", "now"}, kRefused},
        {{"shutdown", "now"}, kRefused},
        {{"halt"}, kRefused},
        {{"poweroff"}, kRefused},
        {{"/usr/sbin/poweroff", "-f"}, kRefused},
        {{"reboot", "-p"}, kRefused},
        {{"systemctl", "poweroff"}, kRefused},
        {{"init", "0"}, kRefused},
        {{"busybox", "halt"}, kRefused},
        {{"busybox", "sh", "-c", "reboot"}, kRefused},
        {{"sh", "-c", "reboot"}, kRefused},
        {{"sudo", "reboot"}, kRefused},
        {{"echo", "x"}, kRefused},
        {{"/tmp/rm", "x"}, kRefused},
        {{"tar", "--to-command=reboot", "-xf", "a.tar"}, kRefused},
        {{"tar", "-xI", "reboot", "-f", "a.tar"}, kRefused},
        {{"tar", "-xf", "a.tar", "--checkpoint-action=exec=reboot"}, kRefused},
        {{"tar", "-P", "-xf", "a.tar"}, kRefused},
        {{"ifconfig", "eth0", "down"}, kRefused},
        {{"/opt/autorun/app/log/log.sh", "x"}, kRefused},
        {{"./log.sh"}, kRefused},
        {{"/tmp/log.sh"}, kRefused},
        {{}, kRefused},
        {{"tar", "-zxvf", "/root/mnt/flash/logo.tar.gz", "-C", "/root/media/ram/logo_tmp"}, kRefused},
        {{"tar", "-jxvf", "app_driver.tar.bz2"}, kRefused},
        {{"tar", "-xzf", "/x/logo.tar.gz", "-C", "/x/tmp", "--no-same-owner"}, kRefused},
        {{"tar", "-xzf", "/x/logo.tar.gz", "-C", "/x/tmp", "--no-same-permissions", "--no-same-owner"}, kRefused},
        {{"tar", "-xzf", "/x/logo.tar.gz", "-C", "/x/tmp", "--no-same-owner", "--to-command=reboot"}, kRefused},
        {{"tar", "-xzf", "/x/logo.tar.gz", "-C", "/x/tmp", "--to-command=reboot", "--no-same-permissions"}, kRefused},
        {{"tar", "-xzf", "/x/logo.tar.gz", "--to-command=reboot", "/x/tmp", "--no-same-owner", "--no-same-permissions"},
         kRefused},
        {{"tar", "-tzf", "/x/a.tar.gz", "-P"}, kRefused},
        {{"gzip", "-d", "/x/logo.tar.gz"}, kRefused},
        {{"bzip2", "-dc", "/x/a.bz2", "/x/b.bz2"}, kRefused},
        {{"md5sum", "-c", "app_driver.md5"}, kRefused},
        {{"cp", "/a", "/b/"}, kRefused},
        {{"rm", "-rf", "/x/logo"}, kRefused},
        {{"/bin/mkdir", "/x/logo/"}, kRefused},
        {{"busybox", "rm", "x"}, kRefused},
        {{"pwd"}, kRefused},
        {{"ifconfig", "eth0"}, kRefused},
        {{"tar", "-xzf", "/x/logo.tar.gz", "-C", "/x/tmp", "--no-same-owner", "--no-same-permissions"}, kRuns},
        {{"/bin/tar", "-xjf", "/x/logo.tar.bz2", "-C", "/x/tmp", "--no-same-owner", "--no-same-permissions"}, kRuns},
        {{"tar", "-tzf", "/x/a.tar.gz"}, kRuns},
        {{"tar", "-tjf", "/x/a.tar.bz2"}, kRuns},
        {{"ifconfig"}, kRuns},
        {{"/opt/autorun/app/log/log.sh"}, kRuns},
        {{"gzip", "-dc", "/x/logo.tar.gz"}, kRuns},
        {{"bzip2", "-dc", "/x/app_driver.tar.bz2"}, kRuns},
    };
    for (const auto& c : cases) expect_host_runs(c.argv, c.want);
}

// With a file root set, every file and folder a command names must lie
// below it: the card's forms with paths elsewhere never reach the host.
TEST(Runner, HostConfinesEveryPathBelowTheRoot) {
    namespace fs = std::filesystem;
    const std::string root = r582::test::test_tmp() + "/runner-root";
    fs::remove_all(root);
    fs::create_directories(root + "/mnt/flash");
    fs::create_directories(root + "/media/ram");
    fs::create_symlink("/etc", root + "/mnt/out");
    const std::string in = root + "/mnt/flash/logo.tar.gz", stage = root + "/media/ram/logo_tmp";
    const struct {
        std::vector<std::string> argv;
        Want want;
    } cases[] = {
        {{"rm", "-rf", "--no-preserve-root", "/"}, kRefused},
        {{"cp", "/bin/true", "/sbin/reboot"}, kRefused},
        {{"mkdir", "-p", "/etc/x"}, kRefused},
        {{"tar", "-xf", "a.tar", "-C", "/"}, kRefused},
        {{"tar", "-x", "--directory=/"}, kRefused},
        {{"md5sum", "/etc/shadow"}, kRefused},
        {{"gzip", "-dc", "/etc/shadow"}, kRefused},
        {{"bzip2", "-dc", root + "/mnt/out/shadow"}, kRefused},
        {{"gzip", "-dc", "mnt/flash/logo.tar.gz"}, kRefused},
        {{"tar", "-tzf", root + "/../etc/a.tar.gz"}, kRefused},
        {{"tar", "-tzf", root + "x/a.tar.gz"}, kRefused},
        {{"tar", "-xzf", "/etc/a.tar.gz", "-C", stage, "--no-same-owner", "--no-same-permissions"}, kRefused},
        {{"tar", "-xzf", in, "-C", "/", "--no-same-owner", "--no-same-permissions"}, kRefused},
        {{"tar", "-xzf", in, "-P", stage, "--no-same-owner", "--no-same-permissions"}, kRefused},
        {{"tar", "-xzf", in, "-C", root + "/mnt/out", "--no-same-owner", "--no-same-permissions"}, kRefused},
        {{"reboot"}, kReboot},
        {{"/sbin/reboot", "-f"}, kReboot},
        {{"busybox", "reboot"}, kReboot},
        {{"tar", "-xzf", in, "-C", stage, "--no-same-owner", "--no-same-permissions"}, kRuns},
        {{"tar", "-tzf", in}, kRuns},
        {{"gzip", "-dc", in}, kRuns},
    };
    set_file_root(root);
    for (const auto& c : cases) expect_host_runs(c.argv, c.want);

    // The logo form really unpacks below the root.
    fs::create_directories(root + "/src");
    std::ofstream(root + "/src/a.argb") << "pixels";
    ASSERT_EQ(ProcessRunner().run({"tar", "-czf", in, "-C", root + "/src", "a.argb"}, false).status, 0);
    fs::create_directories(stage);
    HostRunner real;
    EXPECT_EQ(real.run({"tar", "-xzf", in, "-C", stage, "--no-same-owner", "--no-same-permissions"}, false).status, 0);
    std::ifstream got(stage + "/a.argb");
    std::string text((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "pixels");
    set_file_root("");
    fs::remove_all(root);
}

// The host runner hands the folder to the runner behind it; a runner
// without folders refuses rather than running in the wrong place. The log
// script is known by its fixed path below the file root.
TEST(Runner, HostPassesTheFolderOnAndFindsTheLogScriptBelowTheRoot) {
    struct DirRecorder : CommandRunner {
        std::vector<std::string> dirs;
        CommandResult run(const std::vector<std::string>&, bool) override { return {7, {}}; }
        CommandResult run_with(const std::vector<std::string>&, const RunOptions& o) override {
            dirs.push_back(o.dir);
            return {7, {}};
        }
    } rec;
    HostRunner r(&rec);
    set_file_root("/srv/card-root");
    RunOptions o;
    o.dir = host_path("/opt/autorun/app/log");
    EXPECT_EQ(r.run_with({host_path("/opt/autorun/app/log/log.sh")}, o).status, 7);
    EXPECT_EQ(r.run_with({"/opt/autorun/app/log/log.sh"}, o).status, -1) << "the host's own file";
    EXPECT_EQ(r.run_with({"/srv/other/opt/autorun/app/log/log.sh"}, o).status, -1);
    RunOptions elsewhere;
    elsewhere.dir = "/etc";
    EXPECT_EQ(r.run_with({host_path("/opt/autorun/app/log/log.sh")}, elsewhere).status, -1) << "a folder outside";
    set_file_root("");
    EXPECT_EQ(rec.dirs, std::vector<std::string>{"/srv/card-root/opt/autorun/app/log"});
    Recorder plain;
    HostRunner no_dirs(&plain);
    EXPECT_EQ(no_dirs.run_with({"pwd"}, o).status, -1);
    EXPECT_TRUE(plain.seen.empty());
}

TEST(Runner, HostKeepsOnlyRecentCommands) {
    Recorder rec;
    HostRunner r(&rec);
    for (int i = 0; i < 300; ++i) r.run({"gzip", "-dc", std::to_string(i)}, false);
    ASSERT_EQ(r.history().size(), 256u);
    EXPECT_EQ(r.history().back().back(), "299");
}

// With SIGCHLD ignored (a disposition a process can inherit) the child is
// reaped by the system and its status is lost: that is no success.
TEST(Runner, LostChildStatusIsNoSuccess) {
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ign, &old);
    ProcessRunner r;
    auto res = r.run({"false"}, false);
    auto out = r.run({"echo", "x"}, true);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(res.status, -1);
    EXPECT_EQ(out.status, -1);
    EXPECT_EQ(out.output, "x\n");
    EXPECT_EQ(r.run({"false"}, false).status, 1);
}

// Each thread reports the policy it really runs with; the refused one must
// still run, under the default policy, and the refusal warns once.
TEST(Thread, FifoFallsBackToDefaultPolicy) {
    const bool forced = default_policy_forced();
    set_default_policy_forced(false);  // this path is what the switch skips elsewhere
    clear_thread_records();
    std::vector<std::string> lines;
    set_log_sink([&](const std::string& l) { lines.push_back(l); });
    auto body = [](void* out) -> void* {
        int policy = -1;
        sched_param sp{};
        pthread_getschedparam(pthread_self(), &policy, &sp);
        *static_cast<int*>(out) = policy == SCHED_FIFO ? sp.sched_priority : 0;
        return nullptr;
    };
    // 100 is beyond every first-in-first-out priority: always refused.
    int got[3] = {-1, -1, -1};
    ThreadSpec specs[3] = {{"ok", 15, 256 * 1024}, {"refused", 100, 256 * 1024}, {"again", 100, 0}};
    for (int i = 0; i < 3; ++i) {
        pthread_t t;
        ASSERT_EQ(thread_create(&t, specs[i], body, &got[i]), 0) << i;
        pthread_join(t, nullptr);
    }
    set_log_sink({});
    auto recs = thread_records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].fifo_priority, 15);
    EXPECT_EQ(got[0], recs[0].fifo_granted ? 15 : 0);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(recs[std::size_t(i)].fifo_priority, 100);
        EXPECT_FALSE(recs[std::size_t(i)].fifo_granted);
        EXPECT_EQ(got[i], 0) << i;
    }
    set_default_policy_forced(forced);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[wrn]: first-in-first-out scheduling refused"), std::string::npos) << lines[0];
}

int policy_of_new_thread(int priority) {
    auto body = [](void* out) -> void* {
        int policy = -1;
        sched_param sp{};
        pthread_getschedparam(pthread_self(), &policy, &sp);
        *static_cast<int*>(out) = policy;
        return nullptr;
    };
    int policy = -2;
    pthread_t t;
    if (thread_create(&t, {"policy", priority, 0}, body, &policy) != 0) return -3;
    pthread_join(t, nullptr);
    return policy;
}

// The switch puts every thread under the default policy, silently, even
// where real-time priority would be granted (a run as root).
TEST(Thread, SwitchForcesTheDefaultPolicy) {
    const bool forced = default_policy_forced();
    set_default_policy_forced(true);
    clear_thread_records();
    std::vector<std::string> lines;
    set_log_sink([&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(policy_of_new_thread(15), SCHED_OTHER);
    EXPECT_EQ(policy_of_new_thread(99), SCHED_OTHER);
    set_log_sink({});
    set_default_policy_forced(forced);
    auto recs = thread_records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].fifo_priority, 15);
    EXPECT_FALSE(recs[0].fifo_granted);
    EXPECT_FALSE(recs[1].fifo_granted);
    EXPECT_TRUE(lines.empty());
}

// Under ctest every test runs with the switch on through the environment.
TEST(Thread, TestsRunWithTheSwitchOn) {
    if (!std::getenv("R582_TEST_TMP")) GTEST_SKIP() << "not started by ctest";
    EXPECT_TRUE(default_policy_forced());
}

// A thread that cannot be created reports the error and leaves a record.
TEST(Thread, InjectedCreationFailure) {
    clear_thread_records();
    set_thread_create_fault([](const ThreadSpec& t) { return std::string(t.name) == "doomed"; });
    pthread_t t;
    EXPECT_EQ(thread_create(&t, {"doomed", -1, 0}, [](void*) -> void* { return nullptr; }, nullptr), EAGAIN);
    EXPECT_EQ(policy_of_new_thread(-1), SCHED_OTHER);
    set_thread_create_fault({});
    EXPECT_EQ(thread_records().size(), 2u);
}
