// r582_chassis: the chassis firmware stand-in as a program. It loads a card
// module, puts a card FPGA model (a file a card process may share) behind
// each slot it is told about, starts those slots as the firmware does and
// drives the status callback until stopped. Its console goes to standard
// output.
//
//   r582_chassis --module R582_trc.so --slot 2 --fpga-model /tmp/card2.fpga
//   app_r582 --sim --fpga-model /tmp/card2.fpga      (the card in slot 2)
//
// With --card-app it runs the whole card itself: per slot a card process on
// the slot's model file below --run-dir (started again when it dies), the
// slot's channel plan and input streams, and with --operator a bit-rate
// change followed hop by hop from R582_SetVar to the chip's encoder.
//
// With --web-port and --snmp-port (0: any free port) it also serves the
// cards' pages and SNMP tables on 127.0.0.1 and prints both addresses; the
// agent keeps its configuration and state in --run-dir (with --card-app in
// its snmp folder).
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "platform/chassis/card_run.h"
#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/link_log.h"
#include "platform/chassis/net/chassis_net.h"
#include "platform/common/clock.h"
#include "platform/common/cmdline.h"
#include "platform/common/fileroot.h"
#include "platform/fpga/mailbox/mailbox_model.h"

namespace {

using namespace r582;

struct Options {
    std::string module, model, root, app, run_dir, input_ts, community = "private";
    double slot = -1, slots = 0, scale = 1, seconds = 0, status_ticks = 100, kill_at = 0, bench = 0;
    double web_port = -1, snmp_port = -1;
    bool operator_change = false;
};

void sleep_virtual_s(double s) { plat::sleep_ms(std::int64_t(s * 1000)); }

constexpr int kMaxSlots = 6;

// What the run saw, for its exit status.
struct RunSeen {
    std::array<std::atomic<bool>, kMaxSlots> linked{};
    std::atomic<bool> change_reached{false};
    // The steps had their chance: every slot's channels settled (or waited
    // their time), and the operator's change was made (or found no port).
    std::atomic<bool> settled{false};
    std::atomic<bool> change_tried{false};
    std::atomic<int> change_port{5};  // the port the capped change went to
    std::atomic<std::size_t> chips_told{0};  // road marks watch_chips went through
    // The cards' stop in the console file: 1 asked, 2 written after every
    // line printed before the ask.
    std::atomic<int> stop_mark{0};
};
RunSeen& seen() {
    static RunSeen& s = *new RunSeen;
    return s;
}

// Reports every change of a slot's link, and the handshakes as the
// module's console tells them.
void watch_links(int slots, const std::string& console_file) {
    std::thread([slots, console_file] {
        std::FILE* console = std::fopen(console_file.c_str(), "w");
        std::vector<int> last(std::size_t(slots), -2);
        const std::string done = "\xD7\xD3\xBF\xA8\xB9\xA4\xD7\xF7\xD5\xFD\xB3\xA3";
        int handshakes = 0;
        std::string tail;
        for (;;) {
            const std::string text = chassis::console_take();
            if (console && !text.empty()) {
                std::fwrite(text.data(), 1, text.size(), console);
                std::fflush(console);
            }
            if (seen().stop_mark.load() == 1) {
                if (console) {
                    std::fprintf(console, "%.*s\n", int(chassis::kCardsStopLine.size()), chassis::kCardsStopLine.data());
                    std::fflush(console);
                }
                seen().stop_mark = 2;
            }
            tail += text;
            for (std::size_t at; (at = tail.find(done)) != std::string::npos; tail.erase(0, at + done.size()))
                std::printf("chassis: card handshake done (%d so far)\n", ++handshakes);
            if (tail.size() > done.size()) tail.erase(0, tail.size() - done.size());
            for (int s = 0; s < slots; ++s) {
                int now = chassis::link_state(s);
                if (now == 0) seen().linked[std::size_t(s)] = true;
                if (now == last[std::size_t(s)]) continue;
                if (last[std::size_t(s)] != -2 || now == 0)
                    std::printf("slot %d: link %s\n", s, now == 0 ? "up (handshake done, full resend)" : "lost");
                std::fflush(stdout);
                last[std::size_t(s)] = now;
            }
            plat::sleep_ms(100);
        }
    }).detach();
}

// The card frames the module refused or read again, as its console tells;
// those refused once the cards were being stopped are told apart.
void print_refused_frames(const std::string& console_file) {
    std::ifstream in(console_file);
    int refused = 0, reread = 0, at_stop = 0;
    bool stopping = false;
    for (std::string line; std::getline(in, line);) {
        stopping = stopping || chassis::cards_stop_line(line);
        const chassis::LinkLine l = chassis::chassis_link_line(line);
        (stopping ? at_stop : refused) += l.kind == chassis::LinkLine::refused;
        reread += l.kind == chassis::LinkLine::reread;
    }
    std::printf("summary: chassis: %d card frames refused, %d read again after the card overwrote them", refused,
                reread);
    if (at_stop > 0) std::printf("; %d more refused as the cards were stopped", at_stop);
    std::printf("\n");
}

// Frames written over one the other side had not read, on every slot's
// mailbox: a chassis frame so is lost, unless the card was away (killed,
// before its next start) or the line held; the card does not wait. Taken
// before the cards stop: a stopped card reads nothing more.
std::string overwritten_frames(int slots) {
    std::uint32_t lost = 0, excused = 0, card = 0;
    for (int s = 0; s < slots; ++s) {
        plat::FpgaModel* m = chassis::card_fpga(s);
        if (!m) continue;
        std::vector<plat::Overwrite> recs;
        lost += plat::chassis_overwrites(*m, 0, &recs) - std::uint32_t(recs.size());  // gone from the record
        for (const plat::Overwrite& o : recs) (o.held || o.away ? excused : lost) += 1u + o.more;
        card += plat::overwrite_counts(*m).card;
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "summary: link: %u chassis frames written over one the card had not read (%u more while the card "
                  "was away or the line held), %u card frames over one the chassis had not read",
                  unsigned(lost), unsigned(excused), unsigned(card));
    return line;
}

// Marks the cards' stop in the console file, after every line printed
// before it.
void mark_cards_stop() {
    seen().stop_mark = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen().stop_mark.load() != 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// One line per chip stage as the cards report them (bring-up, brought up,
// images loaded, host interface open, channels running) with the virtual
// time since the chip's previous stage, and a card's "all 24 channels
// running" after its chips' lines; a restarted card's chips again.
void watch_chips() {
    std::thread([] {
        std::map<std::tuple<int, int, int>, std::int64_t> last;  // slot, start, chip -> its last stage
        std::set<std::tuple<int, int, int, std::string>> told;
        for (std::size_t next = 0;;) {
            seen().chips_told = next;
            if (chassis::road_log().wait_for(next, [](const chassis::RoadEvent&) { return true; }, 60000) < 0)
                continue;
            for (const chassis::RoadEvent& e : chassis::road_log().since(next)) {
                ++next;
                if (e.hop == "channels running" && e.value == 24 && told.insert({e.slot, e.start, -1, e.hop}).second) {
                    std::printf("slot %d: all 24 channels running\n", e.slot);
                    std::fflush(stdout);
                }
                int chip = -1, used = 0;
                if (std::sscanf(e.hop.c_str(), "chip %d: %n", &chip, &used) != 1 || used == 0) continue;
                const std::string stage = e.hop.substr(std::size_t(used));
                if (!told.insert({e.slot, e.start, chip, stage}).second) continue;
                auto& at = last[{e.slot, e.start, chip}];
                if (stage == "bring-up")
                    std::printf("slot %d chip %d: bring-up\n", e.slot, chip);
                else
                    std::printf("slot %d chip %d: %s after %.1f s\n", e.slot, chip, stage.c_str(),
                                at ? double(e.mono_ns - at) / 1e9 * plat::time_scale() : 0.0);
                std::fflush(stdout);
                at = e.mono_ns;
            }
        }
    }).detach();
}


// Whether every chip of the slot has opened its host interface: its
// channels are started from then on.
bool chips_open(int slot) {
    std::set<std::string> open;
    for (const chassis::RoadEvent& e : chassis::road_log().since(0))
        if (e.slot == slot && e.hop.ends_with(": host interface open")) open.insert(e.hop);
    return open.size() == 3;
}

// A port whose channel runs on its input video and gives output.
bool port_runs(const chassis::PortStatus& st) {
    return st.channel_runs() && !st.input_lost() && std::atof(st.out_mbps.c_str()) > 0;
}
// A port whose channel waits for the input video it lacks.
bool port_waits(const chassis::PortStatus& st) { return !st.res.empty() && !st.channel_runs() && st.input_lost(); }

bool ports_settled(int slot) {
    for (int p = 0; p < 24; ++p) {
        const chassis::PortStatus st = chassis::port_status(slot, p);
        if (!port_runs(st) && !port_waits(st)) return false;
    }
    return true;
}

// Waits (at most 600 s of virtual time) until every slot's channels have
// settled: with its chips up, every port runs or waits for input video, and
// has for 30 s: the readings move for a while as the channels take the
// detected formats.
void settle(int slots) {
    const std::int64_t end = plat::now_ms() + 600000;
    std::vector<std::int64_t> since(std::size_t(slots), -1);
    for (;;) {
        const std::int64_t now = plat::now_ms();
        bool all = true;
        for (int s = 0; s < slots; ++s) {
            std::int64_t& at = since[std::size_t(s)];
            if (!chips_open(s) || !ports_settled(s)) at = -1;
            else if (at < 0) at = now;
            if (at < 0 || now - at < 30000) all = false;
        }
        if (all || now >= end) return;
        plat::sleep_ms(500);
    }
}

// Tells once every slot's channels have settled, or waited their time.
void watch_settling(int slots) {
    std::thread([slots] {
        settle(slots);
        seen().settled = true;
    }).detach();
}

// The ports of the slot whose channels run on input video.
std::vector<int> running_ports(int slot) {
    std::vector<int> ports;
    for (int p = 0; p < 24; ++p)
        if (port_runs(chassis::port_status(slot, p))) ports.push_back(p);
    return ports;
}

// The port for one of the operator's changes: `wanted` when its channel
// runs, else the first running port of the same bit-rate cap, else any
// other running one; -1 when none runs.
int pick_port(const std::vector<int>& running, int wanted, int taken) {
    auto runs = [&](int p) { return std::find(running.begin(), running.end(), p) != running.end(); };
    if (runs(wanted) && wanted != taken) return wanted;
    const std::uint32_t cap = chassis::card_bit_rate_cap(wanted);
    for (int p : running)
        if (p != taken && chassis::card_bit_rate_cap(p) == cap) return p;
    for (int p : running)
        if (p != taken) return p;
    return -1;
}

int change_port(int slot, const std::vector<int>& running, int wanted, int taken, const char* what) {
    const int p = pick_port(running, wanted, taken);
    if (p != wanted)
        std::printf(p < 0 ? "operator: slot %d port %d's channel does not run: no %s change\n"
                          : "operator: slot %d port %d's channel does not run: the %s change goes to port %d\n",
                    slot, wanted, what, p);
    return p;
}

// The operator's part: once the slots' channels have settled, one line per
// port as the chassis reads it, then on slot 0's running ports one plain
// change, one the card caps, and a logo.
void run_operator(int slots, double kill_at) {
    std::thread([slots, kill_at] {
        const std::int64_t end = plat::now_ms() + 600000;
        while (!seen().linked[0] && plat::now_ms() < end) plat::sleep_ms(200);
        if (!seen().linked[0]) {
            std::printf("operator: slot 0's link did not come up; no change made\n");
            std::fflush(stdout);
            seen().change_tried = true;
            return;
        }
        while (!seen().settled) plat::sleep_ms(200);
        // The chip lines and the cards' totals come first.
        for (int i = 0; i < 100 && seen().chips_told < chassis::road_log().size(); ++i) plat::sleep_ms(50);
        // The count and the port lines from one reading, so they agree.
        for (int s = 0; s < slots; ++s) {
            std::vector<chassis::PortStatus> st;
            for (int p = 0; p < 24; ++p) st.push_back(chassis::port_status(s, p));
            const auto n = std::count_if(st.begin(), st.end(), [](const auto& x) { return x.channel_runs(); });
            if (n < 24) std::printf("slot %d: %d of 24 channels running\n", s, int(n));
            for (int p = 0; p < 24; ++p) std::printf("%s\n", chassis::port_status_line(s, p, st[std::size_t(p)]).c_str());
        }
        std::fflush(stdout);
        const std::vector<int> running = running_ports(0);
        if (running.empty()) {
            std::printf("operator: no channel of slot 0 runs; no change made\n");
            std::fflush(stdout);
            seen().change_tried = true;
            return;
        }
        const int plain = change_port(0, running, 4, -1, "plain");
        const int capped = change_port(0, running, 5, plain, "capped");
        if (capped >= 0) seen().change_port = capped;
        std::uint32_t ven = 0;
        sleep_virtual_s(1);
        for (const auto& [port, rate] : {std::pair{plain, 12000000u}, {capped, 10000000u}}) {
            sleep_virtual_s(2);
            if (port < 0) continue;
            const chassis::SetOutcome r = chassis::operator_set_bit_rate(0, port, rate, 60000, true);
            if (r.ok) seen().change_reached = true;
            ven = r.expected_ven;
        }
        seen().change_tried = true;
        sleep_virtual_s(2);
        const int last = capped >= 0 ? capped : plain;
        chassis::operator_put_logo(0, last, chassis::sample_logo(64, 32), 64, 32, 120000, true);
        if (kill_at <= 0) return;
        sleep_virtual_s(kill_at);
        pid_t pid = chassis::card_pid(0);
        const int before = chassis::card_starts(0);
        std::printf("operator: killing slot 0's card process %d\n", int(pid));
        std::fflush(stdout);
        if (pid > 0) ::kill(pid, SIGKILL);
        // The new card gets the change again with the full resend.
        const std::size_t mark = chassis::road_log().size();
        const long at = chassis::road_log().wait_for(mark, [&](const chassis::RoadEvent& e) {
            return e.slot == 0 && e.port == last && e.hop == "VEN" && e.value == std::int64_t(ven) && e.start > before;
        }, 600000);
        std::printf(at >= 0 ? "operator: the restarted card's VEN of port %d holds %u again\n"
                            : "operator: the restarted card's VEN of port %d never held %u\n",
                    last, unsigned(ven));
        std::fflush(stdout);
    }).detach();
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::size_t(q * double(v.size() - 1) + 0.5)];
}

// Time from R582_SetVar to the VEN change, over `n` changes of port 5's bit
// rate at random moments of the chassis's cycle, beside the waits the path
// keeps. Ends the process.
[[noreturn]] void run_bench(int n) {
    const std::size_t first = chassis::road_log().size();
    if (chassis::road_log().wait_for(first, [](const chassis::RoadEvent& e) {
            return e.slot == 0 && e.hop == "channels running" && e.value == 24;
        }, 900000) < 0) {
        std::printf("bench: slot 0's channels did not all run\n");
        std::fflush(stdout);
        std::_Exit(1);
    }
    sleep_virtual_s(3);
    std::mt19937 rng(582);
    std::vector<double> total;
    std::vector<std::vector<double>> legs(chassis::bit_rate_road().size());
    for (int k = 0; k < n; ++k) {
        // Below the port's cap, a new value every time.
        const std::uint32_t rate = 3000000 + std::uint32_t(k % 2) * 1000000 + std::uint32_t(k) * 1000;
        // The last change's cycle (its port container's answer, the file
        // save) is over: the chassis is idle again.
        plat::sleep_ms(2000 + std::int64_t(std::uniform_int_distribution<int>(0, 1000)(rng)));
        chassis::SetOutcome r = chassis::operator_set_bit_rate(0, 5, rate, 60000, false);
        if (!r.ok) {
            std::printf("bench: change %d stopped at %s\n", k, r.missing.c_str());
            continue;
        }
        total.push_back(r.end_to_end_ms);
        for (std::size_t h = 1; h < r.hops.size(); ++h) legs[h].push_back(r.hops[h].ms - r.hops[h - 1].ms);
    }
    if (total.empty()) std::_Exit(1);
    std::printf("bench: R582_SetVar to the VEN change, %zu changes (virtual ms):\n", total.size());
    std::printf("  min %.0f  p10 %.0f  median %.0f  p90 %.0f  max %.0f\n", percentile(total, 0), percentile(total, 0.1),
                percentile(total, 0.5), percentile(total, 0.9), percentile(total, 1));
    std::printf("  median of each leg:");
    for (std::size_t h = 1; h < legs.size(); ++h)
        std::printf("%s %s -> %s %.0f", h > 1 ? "," : "", chassis::bit_rate_road()[h - 1].c_str(),
                    chassis::bit_rate_road()[h].c_str(), legs[h].empty() ? 0.0 : percentile(legs[h], 0.5));
    std::printf("\n");
    // At 100 ticks a second. The set lands at a random moment of the idle
    // chassis, which spends most of its time in the 50-tick wait after
    // reading each of the card's reports (half of one on the median), and
    // the 20-tick delay ends every cycle.
    struct Wait {
        const char* what;
        double ms;
    } waits[] = {
        {"pick-up: half of the idle chassis's 50-tick wait on a card report", 250},
        {"pick-up: the 20-tick delay at the end of that cycle", 200},
        {"system container (a port set marks it too): answer poll of 20 ticks", 200},
        {"system container: the 50-tick wait after reading the card's answer", 500},
        {"port container: the card's 10 ms mailbox poll, half on the median", 5},
        {"D7ctrl's 10 ms loop period, half on the median", 5},
    };
    double sum = 0;
    std::printf("  waits on the path:\n");
    for (const Wait& w : waits) {
        std::printf("    %-72s %6.0f ms\n", w.what, w.ms);
        sum += w.ms;
    }
    const double median = percentile(total, 0.5);
    std::printf("    %-72s %6.0f ms\n", "sum", sum);
    std::printf("  median / sum of the waits: %.2f (goal: at most 1.20)\n", median / sum);
    std::fflush(stdout);
    chassis::stop_card_processes(5000);
    std::fflush(nullptr);
    std::_Exit(0);
}

// The pages and the SNMP agent, when asked for; false after a failure.
bool start_net(const Options& o, const std::string& snmp_dir) {
    std::string err;
    if (o.snmp_port >= 0) {
        int port = chassis::start_snmp_agent({snmp_dir, int(o.snmp_port), o.community}, &err);
        if (!port) {
            std::fprintf(stderr, "r582_chassis: SNMP agent: %s\n", err.c_str());
            return false;
        }
        std::printf("r582_chassis: SNMP agent at udp:127.0.0.1:%d\n", port);
    }
    if (o.web_port >= 0) {
        int port = chassis::start_web_server(int(o.web_port), &err);
        if (!port) {
            std::fprintf(stderr, "r582_chassis: web server: %s\n", err.c_str());
            return false;
        }
        std::printf("r582_chassis: web pages at http://127.0.0.1:%d/\n", port);
    }
    chassis::call_mib();
    std::fflush(stdout);
    return true;
}

// The signals that stop a run, blocked in every thread: the main thread
// takes them, stops the card processes and prints the summary. One its
// parent left ignored stays so (a hangup under nohup).
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    return set;
}

// Waits `seconds` of real time, for a stop signal or for standard output to
// close (a write to it failed: its reader is gone): the signal, SIGPIPE for
// the closed output, or 0.
int wait_for_stop(double seconds, const sigset_t& set) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (std::ferror(stdout)) return SIGPIPE;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        const std::int64_t ns = std::min<std::int64_t>(left.count(), 200000000);  // looks at the output again
        const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
        const int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig > 0) return sig;
        if (errno != EINTR && errno != EAGAIN) return 0;
    }
}

// A last line of the run: on standard output, and on standard error too
// once the output has closed.
void say_last(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (std::ferror(stdout)) std::fprintf(stderr, "%s\n", line.c_str());
}

const char* signal_name(int sig) {
    return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGPIPE";
}

int run_whole_card(const Options& o) {
    const sigset_t stop = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts
    // A closed output is a reason to stop, seen by the main thread; the card
    // processes inherit it.
    signal(SIGPIPE, SIG_IGN);
    const auto t0 = std::chrono::steady_clock::now();
    const int slots = o.slots > 0 ? int(o.slots) : 1;
    const std::string run = std::filesystem::absolute(o.run_dir).string();
    std::ifstream in(o.input_ts, std::ios::binary);
    const std::vector<std::uint8_t> ts((std::istreambuf_iterator<char>(in)), {});
    if (ts.empty()) {
        std::fprintf(stderr, "r582_chassis: cannot read the input stream %s\n", o.input_ts.c_str());
        return 1;
    }
    plat::make_dirs(run + "/chassis-root");
    plat::set_file_root(run + "/chassis-root");
    std::string err;
    if (!chassis::load_module(o.module, "R582_trc_init", &err)) {
        std::fprintf(stderr, "r582_chassis: %s\n", err.c_str());
        return 1;
    }
    chassis::watch_deliveries();
    chassis::CardSpawn how{o.app, run, o.scale, true};
    for (int s = 0; s < slots; ++s) {
        plat::make_dirs(chassis::slot_dir(run, s));
        std::vector<std::string> notes;
        if (!chassis::store_slot_configuration(s, &err) ||
            !chassis::start_card_slot(s, chassis::slot_model(run, s), &err) ||
            !chassis::provision_slot(s, ts, &err, &notes) || !chassis::start_card_process(s, how, &err)) {
            std::fprintf(stderr, "r582_chassis: slot %d: %s\n", s, err.c_str());
            chassis::stop_card_processes(2000);
            return 1;
        }
        for (const std::string& n : notes) std::printf("r582_chassis: %s: %s\n", o.input_ts.c_str(), n.c_str());
    }
    plat::make_dirs(run + "/snmp");
    if (!start_net(o, run + "/snmp")) {
        chassis::stop_card_processes(2000);
        return 1;
    }
    chassis::start_status_poll(int(o.status_ticks));
    watch_links(slots, run + "/chassis-console.log");
    watch_chips();
    if (o.bench > 0) std::thread(run_bench, int(o.bench)).detach();
    else watch_settling(slots);
    if (o.bench <= 0 && o.operator_change) run_operator(slots, o.kill_at);
    const int sig = wait_for_stop(o.seconds, stop);
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (sig == SIGPIPE)
        std::fprintf(stderr, "r582_chassis: its standard output closed after %.1f s, stopping the card processes\n",
                     after);
    else if (sig)
        std::printf("r582_chassis: %s after %.1f s, stopping the card processes\n", signal_name(sig), after);
    else
        std::printf("r582_chassis: %g s run, stopping the card processes\n", o.seconds);
    // Whether the run's steps had their chance when it was stopped.
    const bool settled = seen().settled, tried = !o.operator_change || seen().change_tried;
    std::fflush(stdout);
    const std::string overwritten = overwritten_frames(slots);
    mark_cards_stop();
    for (const std::string& line : chassis::stop_card_processes(5000)) std::printf("%s\n", line.c_str());
    std::vector<long long> running(std::size_t(slots), 0), ran(std::size_t(slots), 0);
    for (const chassis::RoadEvent& e : chassis::road_log().since(0))
        if (e.hop == "channels running" && e.slot >= 0 && e.slot < slots) {
            running[std::size_t(e.slot)] = e.value;
            ran[std::size_t(e.slot)] = std::max<long long>(ran[std::size_t(e.slot)], e.value);
        }
    // The last card process's own summary of its chips, from its log.
    for (int s = 0; s < slots; ++s) {
        std::ifstream log(chassis::slot_dir(run, s) + "/card-" + std::to_string(chassis::card_starts(s)) + ".log");
        for (std::string line; std::getline(log, line);)
            if (std::size_t at = line.find("summary: "); at != std::string::npos)
                std::printf("slot %d card %s\n", s, line.substr(at).c_str());
    }
    print_refused_frames(run + "/chassis-console.log");
    std::printf("%s\n", overwritten.c_str());
    for (int s = 0; s < slots; ++s)
        std::printf("summary: slot %d: %d card process start(s), link %s, %lld channels running at the end, "
                    "port %d video bit rate %lu\n",
                    s, chassis::card_starts(s), chassis::link_state(s) == 0 ? "up" : "down", running[std::size_t(s)],
                    seen().change_port.load(),
                    static_cast<unsigned long>(chassis::get_var(s, seen().change_port, 0, 1816, nullptr)));
    chassis::report_task_stacks();
    // Stopped before a step had its chance: no verdict on what it did not
    // get to do.
    if (sig && (!settled || !tried)) {
        const std::string why = sig == SIGPIPE ? "its output closed" : std::string("stopped by ") + signal_name(sig);
        say_last("r582_chassis: " + why + (!settled ? " before the cards' channels had settled"
                                                     : " before the operator's change was made") +
                 "; no verdict on the run");
        std::fflush(nullptr);
        std::_Exit(128 + sig);
    }
    // A run that could not do its job says why and fails.
    std::string failed;
    for (int s = 0; s < slots && failed.empty(); ++s)
        if (!seen().linked[std::size_t(s)]) failed = "slot " + std::to_string(s) + "'s link never came up";
    for (int s = 0; s < slots && failed.empty(); ++s)
        if (ran[std::size_t(s)] == 0) failed = "no channel of slot " + std::to_string(s) + " ran";
    if (failed.empty() && o.operator_change && !seen().change_reached)
        failed = "the operator's change reached no running port";
    if (!failed.empty()) say_last("r582_chassis: the run failed: " + failed);
    std::fflush(nullptr);
    std::_Exit(failed.empty() ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    using r582::plat::ArgParser;
    Options o;
    ArgParser p("r582_chassis", "The chassis firmware stand-in with a card module in its slots.");
    p.text("--module", &o.module, "FILE", "the card module to load (entry R582_trc_init)");
    p.whole("--slot", &o.slot, 0, 5, "N", "the slot of a card whose process runs apart (0 to 5)");
    p.text("--fpga-model", &o.model, "FILE", "that card's FPGA model, shared with its process (made when missing)");
    p.text("--root", &o.root, "DIR", "the controller's file systems below DIR");
    p.text("--card-app", &o.app, "FILE", "run the card application FILE in slots 0 to N-1 (--slots) itself");
    p.whole("--slots", &o.slots, 1, 6, "N", "with --card-app: cards in slots 0 to N-1 (default 1)");
    p.text("--run-dir", &o.run_dir, "DIR",
           "the SNMP agent's configuration and state (needed with --snmp-port); with --card-app: the run's folder "
           "(model files, roots, card logs, the agent's state in its snmp folder)");
    p.text("--input-ts", &o.input_ts, "FILE", "with --card-app: the transport stream every port receives");
    p.flag("--operator", &o.operator_change, "with --card-app: change two ports' video bit rates once slot 0 runs");
    p.number("--kill-card-at", &o.kill_at, 0.001, 1e6, "S",
             "with --operator: kill slot 0's card process S s (virtual) after the changes");
    p.whole("--bench-changes", &o.bench, 1, 100000, "N",
             "with --card-app: time N bit-rate changes from R582_SetVar to the VEN, then stop");
    p.number("--scale", &o.scale, 0.001, 1000, "F", "time runs F times faster than real time (0.001 to 1000)");
    p.number("--seconds", &o.seconds, 0.001, 1e7, "S", "stop after S seconds of real time (default: run on)");
    p.whole("--status-ticks", &o.status_ticks, 1, 100000, "T", "the status callback every T ticks (default 100)");
    p.whole("--web-port", &o.web_port, 0, 65535, "P", "serve the pages on 127.0.0.1:P (0: any free port)");
    p.whole("--snmp-port", &o.snmp_port, 0, 65535, "P", "serve SNMP on UDP 127.0.0.1:P (0: any free port)");
    p.text("--community", &o.community, "NAME", "the SNMP community, from 127.0.0.1 only (default private)");
    switch (p.parse(argc, argv)) {
    case ArgParser::Result::help: return 0;
    case ArgParser::Result::error: return ArgParser::kUsageStatus;
    case ArgParser::Result::run: break;
    }
    r582::plat::set_time_scale(o.scale);
    // The whole card's run shows its own lines; the console goes to a file.
    r582::chassis::set_console_echo(o.app.empty());
    if (!o.app.empty()) {
        const char* missing = o.module.empty() ? "--module" : o.run_dir.empty() ? "--run-dir"
                              : o.input_ts.empty() ? "--input-ts" : o.seconds <= 0 ? "--seconds" : nullptr;
        const char* excluded = o.slot >= 0 ? "--slot" : !o.model.empty() ? "--fpga-model"
                               : !o.root.empty() ? "--root" : nullptr;
        if (missing || excluded) {
            p.refuse(missing ? std::string("--card-app needs ") + missing
                             : std::string("--card-app runs its own slots and roots: no ") + excluded);
            return ArgParser::kUsageStatus;
        }
        return run_whole_card(o);
    }
    const char* card_app_only = o.slots > 0 ? "--slots" : o.operator_change ? "--operator"
                                : !o.input_ts.empty() ? "--input-ts" : o.bench > 0 ? "--bench-changes" : nullptr;
    const char* missing = o.module.empty() ? "--module" : o.slot < 0 ? "--slot" : o.model.empty() ? "--fpga-model"
                                                                                  : nullptr;
    if (card_app_only || missing) {
        p.refuse(card_app_only ? std::string(card_app_only) + " needs --card-app"
                               : std::string(missing) + " is required (or --card-app)");
        return ArgParser::kUsageStatus;
    }
    if (o.snmp_port >= 0 && o.run_dir.empty()) {
        p.refuse("--snmp-port needs --run-dir");
        return ArgParser::kUsageStatus;
    }
    if (!o.root.empty()) r582::plat::set_file_root(o.root);

    std::string err;
    if (!r582::chassis::load_module(o.module, "R582_trc_init", &err)) {
        std::fprintf(stderr, "r582_chassis: %s\n", err.c_str());
        return 1;
    }
    if (!r582::chassis::start_card_slot(int(o.slot), o.model, &err)) {
        std::fprintf(stderr, "r582_chassis: slot %d: %s\n", int(o.slot), err.c_str());
        return 1;
    }
    if (!start_net(o, o.run_dir)) return 1;
    r582::chassis::start_status_poll(int(o.status_ticks));
    if (o.seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
        r582::chassis::report_task_stacks();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
