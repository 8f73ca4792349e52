// The whole card as scripts/run runs it: the stand-in program with its card
// process, on inputs a user may give it. The run goes on with the channels
// that have video, says what each port lacks, fails with its reason only
// when it could not do its job, and ends its card processes and prints its
// summary on any stop signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/common/clock.h"
#include "platform/fpga/fpga_model.h"
#include "platform/fpga/mailbox/mailbox_model.h"
#include "protocol/r582_blocks.h"
#include "tests/r582_trc/whole_card_env.h"
#include "tests/vectors/vectors.h"

extern char** environ;

using namespace r582;

namespace {

constexpr double kScale = test::kCardScale;
constexpr std::int64_t kLong = test::kLongWait;

// Every process whose command line names `text`, but this one.
std::vector<int> processes_naming(const std::string& text) {
    std::vector<int> found;
    for (const auto& d : std::filesystem::directory_iterator("/proc")) {
        const std::string name = d.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::atoi(name.c_str()) == getpid()) continue;
        std::ifstream f(d.path() / "cmdline", std::ios::binary);
        const std::string cmd((std::istreambuf_iterator<char>(f)), {});
        if (cmd.find(text) != std::string::npos) found.push_back(std::atoi(name.c_str()));
    }
    return found;
}

// How a stand-in is started: through a wrapper (`env` with its signal
// options), and whether its reader stops after some lines, closing its end
// of the output.
struct Start {
    std::vector<std::string> wrapper;
    int read_lines = -1;  // -1: all
};

// r582_chassis running the whole card in a run folder of its own, its
// standard output read line by line.
class StandIn {
public:
    StandIn(const std::string& name, const std::string& input, bool operator_change, const Start& how = {})
        : dir_(test::whole_card_dir(name)) {
        std::filesystem::remove_all(dir_);
        char scale[32];
        std::snprintf(scale, sizeof scale, "%g", kScale);
        std::vector<std::string> args = how.wrapper;
        for (const std::string& a : {std::string(R582_CHASSIS), std::string("--module"), std::string(R582_TRC_MODULE),
                                     std::string("--card-app"), std::string(R582_APP), std::string("--run-dir"), dir_,
                                     std::string("--input-ts"), input, std::string("--scale"), std::string(scale),
                                     std::string("--seconds"), std::string("100000")})
            args.push_back(a);
        if (operator_change) args.push_back("--operator");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fd[2];
        if (pipe(fd) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fd[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fd[1], 2);
        posix_spawn_file_actions_addclose(&fa, fd[0]);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fd[1]);
        reader_ = std::thread([this, in = fd[0], stop = how.read_lines] {
            std::string part;
            char buf[4096];
            for (ssize_t n; (stop < 0 || int(lines().size()) < stop) && (n = read(in, buf, sizeof buf)) > 0;) {
                part.append(buf, std::size_t(n));
                std::lock_guard lk(mu_);
                for (std::size_t nl; (nl = part.find('\n')) != std::string::npos; part.erase(0, nl + 1))
                    lines_.push_back(part.substr(0, nl));
                cv_.notify_all();
            }
            close(in);
        });
    }
    ~StandIn() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int p : processes_naming(dir_)) ::kill(p, SIGKILL);
        if (reader_.joinable()) reader_.detach();  // an orphan may hold the pipe
    }

    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }

    // The first line holding `text` (starting with it: `at_start`) within
    // `virtual_ms`; "" when none came.
    std::string wait_line(const std::string& text, std::int64_t virtual_ms = kLong, bool at_start = false) {
        const std::int64_t end = plat::now_ms() + virtual_ms;
        std::unique_lock lk(mu_);
        for (std::size_t k = 0;;) {
            for (; k < lines_.size(); ++k)
                if (at_start ? lines_[k].starts_with(text) : lines_[k].find(text) != std::string::npos)
                    return lines_[k];
            if (plat::now_ms() >= end) return "";
            cv_.wait_for(lk, std::chrono::milliseconds(200));
        }
    }
    std::vector<std::string> lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    std::size_t index_of(const std::string& text) {
        std::lock_guard lk(mu_);
        for (std::size_t k = 0; k < lines_.size(); ++k)
            if (lines_[k].find(text) != std::string::npos) return k;
        return std::string::npos;
    }
    std::string all() {
        std::string s;
        for (const std::string& l : lines()) s += l + "\n";
        return s;
    }

    // Sends `sig` to the stand-in alone and waits for its end: its exit
    // status, or -1 when it did not end within a virtual minute.
    int stop(int sig) {
        if (pid_ <= 0 || ::kill(pid_, sig) != 0) return -1;
        return wait_end(60000);
    }
    // Waits up to `virtual_ms` for the stand-in's end: its exit status (128
    // + the signal that killed it), or -1.
    int wait_end(std::int64_t virtual_ms) {
        if (pid_ <= 0) return -1;
        const std::int64_t end = plat::now_ms() + virtual_ms;
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (plat::now_ms() > end) return -1;
            plat::sleep_ms(100);
        }
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        wait_line("r582_chassis: the run failed", 2000);  // the last lines still in the pipe
        return status_;
    }
    // The first card process the stand-in started for slot 0, -1 without
    // its line.
    pid_t card_pid() {
        int pid = -1;
        const std::string line = wait_line("slot 0: card process ", kLong, true);
        return std::sscanf(line.c_str(), "slot 0: card process %d started", &pid) == 1 ? pid : -1;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

class WholeCardRun : public ::testing::Test {
protected:
    void SetUp() override { plat::set_time_scale(kScale); }
};

// The stop line, the card's end and the summary are there, the run folder
// keeps the card's log, neither side refused a frame, and no process of the
// run is left.
void expect_clean_end(StandIn& run, const char* signal) {
    const std::string all = run.all();
    EXPECT_NE(all.find(std::string("r582_chassis: ") + signal + " after"), std::string::npos) << all;
    EXPECT_NE(all.find("slot 0: card process"), std::string::npos) << all;
    EXPECT_NE(all.find(" ended, exit status 0"), std::string::npos) << "the card did not stop cleanly";
    EXPECT_NE(all.find("summary: slot 0: 1 card process start(s)"), std::string::npos) << all;
    EXPECT_NE(all.find("summary: link: 0 chassis frames written over one the card had not read"), std::string::npos)
        << all;
    EXPECT_TRUE(std::filesystem::exists(run.dir() + "/slot0/card-1.log"));
    std::ifstream console(run.dir() + "/chassis-console.log");
    test::expect_no_refused_frames(std::string(std::istreambuf_iterator<char>(console), {}), run.dir() + "/slot0");
    EXPECT_EQ(processes_naming(run.dir()), std::vector<int>{}) << "processes of the run are left";
}

// The chassis's stored video bit rate until an operator changes it: every
// running port's encoder sends it when the port lines are printed.
constexpr double kStoredMbps = 2.0;
// Below 18 reporting units of 6016 bit/s the input video counts as lost.
constexpr double kLostMbps = 18 * 6016 / 1e6;

// The input and output rates of a port line ("... in 2.9 Mbps, out 2.0 Mbps").
bool line_rates(const std::string& line, double* in, double* out) {
    const std::size_t at = line.rfind(" in ");
    return at != std::string::npos && std::sscanf(line.c_str() + at, " in %lf Mbps, out %lf Mbps", in, out) == 2;
}

// A running port's line: its input video at the rate the vector's probe
// measured, its encoder at the stored rate.
void expect_running_rates(const std::string& line, double probe_mbps) {
    double in = -1, out = -1;
    ASSERT_TRUE(line_rates(line, &in, &out)) << line;
    EXPECT_NEAR(in, probe_mbps, 0.15) << line;
    EXPECT_NEAR(out, kStoredMbps, 0.05) << line;
}

// Each chip's stage lines once, in the order a chip boots, the later ones
// with the virtual time since the one before; each of the three chips the
// card's log shows booted (its last image is SP0's) has them.
void expect_chip_stages(StandIn& run, bool all_channels_run) {
    std::vector<std::string> want = {"brought up", "images loaded", "host interface open"};
    if (all_channels_run) want.push_back("channels running");
    const std::vector<std::string> lines = run.lines();
    for (int chip = 0; chip < 3; ++chip) {
        const std::string head = "slot 0 chip " + std::to_string(chip) + ": ";
        std::vector<std::string> stages;
        for (const std::string& l : lines)
            if (l.starts_with(head)) stages.push_back(l.substr(head.size()));
        SCOPED_TRACE(head);
        ASSERT_EQ(stages.size(), want.size() + 1) << run.all();
        EXPECT_EQ(stages[0], "bring-up");
        for (std::size_t k = 0; k < want.size(); ++k) {
            const std::string& st = stages[k + 1];
            ASSERT_TRUE(st.starts_with(want[k] + " after ")) << st;
            const std::string time = st.substr(want[k].size() + 7);
            EXPECT_GT(std::atof(time.c_str()), 0) << st;
            EXPECT_TRUE(time.ends_with(" s")) << st;
        }
    }
    std::ifstream log(run.dir() + "/slot0/card-1.log");
    int booted = 0;
    for (std::string l; std::getline(log, l);) booted += l.starts_with("CPU: 9 addr=") ? 1 : 0;
    EXPECT_EQ(booted, 3) << "chips the card's log shows booted";
}

std::string md5sum(const std::string& path) {
    std::string out;
    if (std::FILE* p = ::popen(("md5sum '" + path + "'").c_str(), "r")) {
        char buf[128];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out.substr(0, out.find(' '));
}

// The hop lines of the logo sent to `port`, against the file the card
// unpacked (its size in its name, its digest by md5sum): the update sent,
// unpacked for that port alone, loaded as width x 4096 + height into logo
// slot 0, created, shown (state 2) from a buffer holding the file, and the
// same size in the status report; each hop no earlier than the one before.
void expect_logo_hops(StandIn& run, int port) {
    const std::string asked = "operator: slot 0 port " + std::to_string(port) + " logo update asked";
    const std::size_t first = run.index_of(asked);
    ASSERT_NE(first, std::string::npos) << run.all();
    const std::string prefix = "r582_channel" + std::to_string(port + 1) + "_index0_0_";
    std::string file;
    for (const auto& e : std::filesystem::directory_iterator(run.dir() + "/slot0/card-root/mnt/flash/logo"))
        if (e.path().filename().string().starts_with(prefix)) file = e.path().string();
    ASSERT_NE(file, "") << "the card unpacked no logo for the port";
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(file.c_str() + file.rfind(prefix) + prefix.size(), "%dx%d", &width, &height), 2) << file;
    EXPECT_EQ(std::filesystem::file_size(file), std::uintmax_t(width) * std::uintmax_t(height) * 4) << file;
    const std::string size = std::to_string(width * 4096 + height);
    const std::pair<std::string, std::string> want[] = {
        {"archive sent", "0"},      {"logo unpacked", std::to_string(1 << port)},
        {"Logoctrl loaded", size},  {"chip logo created", "0"},
        {"chip logo shown", "0"},   {"chip logo state", "2"},
        {"chip logo buffer", md5sum(file).substr(0, 14)}, {"logo_info", size},
    };
    // Hop lines are indented; another slot line may come between them.
    const std::vector<std::string> lines = run.lines();
    std::vector<std::string> hops;
    for (std::size_t k = first + 1; k < lines.size() && hops.size() < std::size(want); ++k)
        if (lines[k].starts_with("  ")) hops.push_back(lines[k]);
    double last = -1;
    for (std::size_t k = 0; k < std::size(want); ++k) {
        ASSERT_LT(k, hops.size());
        const std::string& line = hops[k];
        SCOPED_TRACE(line);
        double ms = 0;
        int used = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), " %lf ms %n", &ms, &used), 1);
        const std::string rest = line.substr(std::size_t(used));
        EXPECT_TRUE(rest.starts_with(want[k].first + " ")) << want[k].first;
        EXPECT_EQ(rest.substr(rest.find_last_of(' ') + 1), want[k].second) << want[k].first;
        EXPECT_GE(ms, last);
        last = ms;
    }
}

// Port p takes programme p mod 3: 101 with video, 102 radio, 103 with its
// video too thin for the card.
TEST_F(WholeCardRun, MixedInputRunsTheChannelsWithVideoAndChangesThem) {
    StandIn run("run-mixed", vectors::path("ts/mixed.ts"), true);
    ASSERT_GT(run.pid(), 0);
    const std::string logo = run.wait_line("operator: logo of port", 3 * kLong);
    ASSERT_NE(logo, "") << run.all();

    const auto want = vectors::read_flat("ts/mixed.ts.expect");
    const std::string v = "programs.program.0.streams.stream.0.";
    const std::string format = want.at(v + "width") + "*" + want.at(v + "height") + " " +
                               std::to_string(std::atoi(want.at(v + "r_frame_rate").c_str())) + "P H.264 in ";
    const double probe = std::stod(want.at("rate.0x200")) / 1e6;
    for (int p = 0; p < 24; ++p) {
        const std::string head = "slot 0 port " + std::to_string(p) + ": ";
        const std::string line = run.wait_line(head, 0, true);
        SCOPED_TRACE(line);
        if (p % 3 == 0) {
            ASSERT_EQ(line.rfind(head + format, 0), 0u);
            expect_running_rates(line, probe);
            EXPECT_EQ(line.find("channel"), std::string::npos);
        } else {
            // A channel that does not run sends nothing.
            EXPECT_EQ(line.rfind(head + (p % 3 == 1 ? "no video in its input" : "video input lost"), 0), 0u);
            EXPECT_TRUE(line.ends_with("; its channel is waiting for input"));
            double in = -1, out = -1;
            ASSERT_TRUE(line_rates(line, &in, &out));
            EXPECT_LT(in, kLostMbps);
            EXPECT_EQ(in == 0, p % 3 == 1);
            EXPECT_EQ(out, 0);
        }
    }
    // No chip runs all its eight channels.
    expect_chip_stages(run, false);
    EXPECT_NE(run.wait_line("slot 0: 8 of 24 channels running", 0), "") << run.all();
    // Ports 4 and 5 have no running channel: the changes go to the first
    // running ports of the same caps (15,000,000 on every fourth port,
    // 7,000,000 on the others).
    EXPECT_NE(run.wait_line("operator: end to end: port 0 set to 12000000, its encoder's VEN holds 12000000", 0), "");
    EXPECT_NE(run.wait_line("operator: end to end: port 3 set to 10000000, its encoder's VEN holds 7000000", 0), "");
    // The chip's logo buffer digest, in hex as the file's md5sum on the last line.
    EXPECT_NE(logo.find("logo buffer holds the file's"), std::string::npos) << logo;
    const std::string buffer = run.wait_line("chip logo buffer", 0);
    const std::size_t md5 = logo.find("(md5 ");
    ASSERT_NE(md5, std::string::npos) << logo;
    EXPECT_TRUE(buffer.ends_with(" " + logo.substr(md5 + 5, 14))) << buffer;
    expect_logo_hops(run, 3);

    EXPECT_EQ(run.stop(SIGTERM), 0) << run.all();
    EXPECT_EQ(run.wait_line("the run failed", 0), "");
    // The summary reads the port the capped change went to.
    EXPECT_NE(run.wait_line("summary: slot 0: 1 card process start(s), link up, 8 channels running at the end, "
                            "port 3 video bit rate 10000000", 0),
              "")
        << run.all();
    expect_clean_end(run, "SIGTERM");
}

TEST_F(WholeCardRun, RadioOnlyInputEndsWithItsReason) {
    StandIn run("run-radio", vectors::path("ts/radio_dvb.ts"), true);
    ASSERT_GT(run.pid(), 0);
    ASSERT_NE(run.wait_line("operator: no channel of slot 0 runs; no change made", 2 * kLong), "") << run.all();
    for (int p = 0; p < 24; ++p)
        EXPECT_NE(run.wait_line("slot 0 port " + std::to_string(p) + ": no video in its input", 0, true), "") << p;
    EXPECT_EQ(run.stop(SIGHUP), 1) << run.all();
    EXPECT_EQ(run.lines().back(), "r582_chassis: the run failed: no channel of slot 0 ran");
    expect_clean_end(run, "SIGHUP");
}

// On the default input every port runs: its line gives its format, the
// card's total comes after each chip's own line, and the changes go to
// ports 4 and 5.
TEST_F(WholeCardRun, DefaultInputRunsEveryPort) {
    StandIn run("run-default", vectors::path("ts/broadcast.ts"), true);
    ASSERT_GT(run.pid(), 0);
    ASSERT_NE(run.wait_line("operator: logo of port 5", 3 * kLong), "") << run.all();
    const std::size_t all = run.index_of("slot 0: all 24 channels running");
    ASSERT_NE(all, std::string::npos);
    for (int chip = 0; chip < 3; ++chip)
        EXPECT_LT(run.index_of("slot 0 chip " + std::to_string(chip) + ": channels running"), all) << run.all();
    expect_chip_stages(run, true);
    const auto want = vectors::read_flat("ts/broadcast.ts.expect");
    for (int p = 0; p < 24; ++p) {
        const std::string line = run.wait_line("slot 0 port " + std::to_string(p) + ": ", 0, true);
        EXPECT_NE(line.find(p % 2 ? " MPEG-2 in " : " H.264 in "), std::string::npos) << line;
        EXPECT_EQ(line.find("channel"), std::string::npos) << line;
        expect_running_rates(line, std::stod(want.at(p % 2 ? "rate.0x202" : "rate.0x200")) / 1e6);
    }
    EXPECT_NE(run.wait_line("operator: end to end: port 4 set to 12000000, its encoder's VEN holds 12000000", 0), "");
    EXPECT_NE(run.wait_line("operator: end to end: port 5 set to 10000000, its encoder's VEN holds 7000000", 0), "");
    EXPECT_EQ(run.stop(SIGINT), 0) << run.all();
    expect_clean_end(run, "SIGINT");
}

// A stop signal to the stand-in's own pid, with its card busy starting its
// chips: the card process ends with it, and the run, stopped before its
// channels could settle, ends with 128 + the signal and no verdict.
TEST_F(WholeCardRun, EachStopSignalEndsTheCardProcess) {
    for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        StandIn run(std::string("run-stop-") + name, vectors::path("ts/broadcast.ts"), false);
        ASSERT_GT(run.pid(), 0);
        ASSERT_NE(run.wait_line("slot 0 chip", kLong), "") << run.all();
        EXPECT_EQ(run.stop(sig), 128 + sig) << run.all();
        EXPECT_EQ(run.lines().back(),
                  std::string("r582_chassis: stopped by ") + name +
                      " before the cards' channels had settled; no verdict on the run");
        expect_clean_end(run, name);
    }
}

// The card process and its log once it has ended: no process of the run
// left within a virtual minute, and the log's last line the card's stop.
void expect_card_stopped(StandIn& run) {
    const std::int64_t end = plat::now_ms() + 60000;
    while (!processes_naming(run.dir()).empty() && plat::now_ms() < end) plat::sleep_ms(100);
    EXPECT_EQ(processes_naming(run.dir()), std::vector<int>{}) << "processes of the run are left";
    std::ifstream log(run.dir() + "/slot0/card-1.log");
    std::string last;
    for (std::string l; std::getline(log, l);)
        if (!l.empty()) last = l;
    EXPECT_NE(last.find("app_r582: "), std::string::npos) << last;
    EXPECT_TRUE(last.ends_with(" stopping")) << last;
}

// However the stand-in ends, its card ends with it, cleanly: killed, the
// card sees its parent gone; its output closed (a reader that took a few
// lines), the stand-in stops as at a stop signal, with 128 + SIGPIPE.
TEST_F(WholeCardRun, TheCardEndsWithItsStandInHoweverItEnds) {
    {
        SCOPED_TRACE("killed");
        StandIn run("run-killed", vectors::path("ts/broadcast.ts"), false);
        ASSERT_GT(run.pid(), 0);
        ASSERT_NE(run.wait_line("slot 0 chip", kLong), "") << run.all();
        ASSERT_GT(run.card_pid(), 0);
        EXPECT_EQ(run.stop(SIGKILL), 128 + SIGKILL);
        expect_card_stopped(run);
        std::ifstream log(run.dir() + "/slot0/card-1.log");
        const std::string text((std::istreambuf_iterator<char>(log)), {});
        EXPECT_NE(text.find("app_r582: its parent " + std::to_string(run.pid()) + " has ended"), std::string::npos);
    }
    {
        SCOPED_TRACE("its output closed");
        StandIn run("run-closed", vectors::path("ts/broadcast.ts"), false, {{}, 5});
        ASSERT_GT(run.pid(), 0);
        EXPECT_EQ(run.wait_end(kLong), 128 + SIGPIPE);
        expect_card_stopped(run);
        std::ifstream console(run.dir() + "/chassis-console.log");
        const std::string text((std::istreambuf_iterator<char>(console)), {});
        EXPECT_NE(text.find(std::string(chassis::kCardsStopLine)), std::string::npos) << "no stop of the cards";
    }
}

// Under nohup the hangup stays ignored: only the stop signal after it ends
// the run.
TEST_F(WholeCardRun, AHangupItsParentIgnoresLeavesTheRunGoing) {
    StandIn run("run-nohup", vectors::path("ts/broadcast.ts"), false, {{"/usr/bin/env", "--ignore-signal=HUP"}});
    ASSERT_GT(run.pid(), 0);
    ASSERT_NE(run.wait_line("slot 0 chip", kLong), "") << run.all();
    ASSERT_EQ(::kill(run.pid(), SIGHUP), 0);
    EXPECT_EQ(run.stop(SIGTERM), 128 + SIGTERM) << run.all();
    EXPECT_EQ(run.wait_line("r582_chassis: SIGHUP after", 0), "") << run.all();
    expect_clean_end(run, "SIGTERM");
}

// Every parameter container to the card damaged on the line once its
// channels run: the channels run on, the operator's changes reach no
// running port, and the run, its steps through, fails with that reason.
TEST_F(WholeCardRun, AChangeThatReachesNoRunningPortFailsTheRun) {
    StandIn run("run-no-change", vectors::path("ts/broadcast.ts"), true);
    ASSERT_GT(run.pid(), 0);
    ASSERT_NE(run.wait_line("slot 0: all 24 channels running", kLong), "") << run.all();
    const auto model = plat::FpgaModel::open_shared(run.dir() + "/slot0/card.fpga", false);
    ASSERT_TRUE(model);
    plat::set_line_fault(*model, plat::LineDir::to_card, std::uint16_t(R582_SET_CMD), plat::kAnyCnt, 0xFFFF);
    const std::string last = run.wait_line("operator: end to end: port 5 ", 3 * kLong);
    plat::set_line_fault(*model, plat::LineDir::to_card, std::uint16_t(R582_SET_CMD), plat::kAnyCnt, 0);
    EXPECT_NE(last.find(" did not reach the VEN"), std::string::npos) << run.all();
    EXPECT_EQ(run.stop(SIGTERM), 1) << run.all();
    EXPECT_EQ(run.lines().back(), "r582_chassis: the run failed: the operator's change reached no running port");
}

}  // namespace
