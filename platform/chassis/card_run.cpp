/*
 * Runs one card process per chassis slot and follows an operator's setting from the chassis to the
 * chip. A reader thread turns the lines a card writes into its pipe into marks in the road log,
 * and the mailbox observer adds the chassis's own marks. operator_set_bit_rate() and
 * operator_put_logo() make a change and then wait on that log hop by hop, so marks from both sides
 * must share one monotonic clock. The remaining functions prepare a slot, feed its ports and read
 * their status.
 */
#include "platform/chassis/card_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/chassis/chassis_sim.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/common/runner.h"
#include "platform/fpga/mailbox/mailbox_model.h"
#include "platform/fpga/stream/stream_model.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_wire.h"

extern char** environ;

namespace r582::chassis {
namespace {

constexpr int kSlots = 6;
// The first descriptor after standard input, output and error; the card learns it through
// --road-fd.
constexpr int kRoadFd = 3;  // where a card process writes its marks
constexpr std::uint32_t kVarBitRate = 1816;
constexpr std::uint32_t kVarVideoSummary = 1811;
constexpr std::uint32_t kVarLogoOnoff = 1919, kVarLogoInfo = 1920, kVarLogoUpdate = 2147;
constexpr std::uint32_t kVarUpdateState = 1798, kVarUpdateProgress = 1799;
constexpr const char* kLogoFolder = "/yaffs/root/R582_EAS/";

// The last marks only: a long run would otherwise keep every one. Indices
// stay those of the whole run.
constexpr std::size_t kMarksKept = std::size_t(1) << 17;

// Marks have indices that count from the start of the run. Mark i lies at events[i - first], and
// both members change together under mu.
struct LogState {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::deque<RoadEvent> events;
    std::size_t first = 0;  // index of events.front()
};
// The firmware's tasks and the card watchers are never joined: what they
// use lives on past the end of main.
LogState& log_state() {
    static LogState& s = *new LogState;
    return s;
}

// ---- card processes ----

struct Slot {
    // Guards all the fields below. The watcher, the starters and the status queries come from
    // different threads.
    std::mutex mu;
    // Kept after the start because a restart spawns from it again.
    CardSpawn how;
    pid_t pid = -1;
    // Also numbers the log files and tags the marks, so output of successive processes stays
    // apart.
    int starts = 0;
    bool watched = false;
    std::string log;  // the running process's
    int asked = 0;    // the signal the run sent it, 0 none
};
std::array<Slot, kSlots>& g_slots = *new std::array<Slot, kSlots>;
// Is never set back: once a stop has begun, no watcher in this process restarts a card.
std::atomic<bool> g_stopping{false};
// Guards both lists below. watch() takes it while holding a slot's mutex, so never lock a slot
// while holding this one.
std::mutex g_exit_mu;
std::vector<std::string>& g_exits = *new std::vector<std::string>;
// Takes the end of every watched process, while g_exits takes only those during a stop.
std::vector<CardExit>& g_ends = *new std::vector<CardExit>;

// "road <ns> <hop>|<port>|<value>" lines of one card process.
void read_marks(int slot, int start, int fd) {
    // A read can end in the middle of a line; the tail waits here for the next read.
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero comes once the last copy of the pipe's write end is closed, normally when the card
        // ends.
        if (n <= 0) break;
        pending.append(buf, std::size_t(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            std::string line = pending.substr(0, nl);
            long long ns = 0, value = 0;
            int port = 0, used = 0;
            // Hop names may contain spaces, so only the time is scanned here and %n gives where
            // the name starts. For "road 5000 VEN|3|7000000" used is 10, and the rest splits at
            // its first bar. %n does not count in the result, hence the 1. Lines of another form
            // are dropped.
            if (std::sscanf(line.c_str(), "road %lld %n", &ns, &used) != 1) continue;
            std::string rest = line.substr(std::size_t(used));
            std::size_t bar = rest.find('|');
            if (bar == std::string::npos) continue;
            if (std::sscanf(rest.c_str() + bar, "|%d|%lld", &port, &value) != 2) continue;
            road_log().add({ns, slot, rest.substr(0, bar), port, value, start});
        }
    }
    ::close(fd);
}

// The caller holds s.mu. The slot's fields change only after a successful start, so after a
// failure pid and starts are as before.
bool spawn(int slot, Slot& s, std::string* err) {
    const std::string dir = slot_dir(s.how.run_dir, slot);
    const std::string root = dir + "/card-root";
    plat::make_dirs(root);
    // The number is that of the coming start, so a restart does not overwrite the log of the
    // process that just ended.
    const std::string log = dir + "/card-" + std::to_string(s.starts + 1) + ".log";
    const std::string model = slot_model(s.how.run_dir, slot);
    char scale[32];
    std::snprintf(scale, sizeof scale, "%g", s.how.scale);
    const std::string fd = std::to_string(kRoadFd);
    // --sim runs every thread under the default policy; the card ends
    // cleanly with this process, however this one ends.
    const std::string parent = std::to_string(getpid());
    const char* argv[] = {s.how.app.c_str(), "--sim",    "--fpga-model", model.c_str(), "--root",
                          root.c_str(),      "--scale",  scale,          "--road-fd",   fd.c_str(),
                          "--parent",        parent.c_str(), nullptr};
    int marks[2];
    // Close-on-exec keeps both ends out of the other card processes. A write end inherited by one
    // of them would hold this pipe open after its own card had ended.
    if (pipe2(marks, O_CLOEXEC) != 0) {
        *err = "no pipe";
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Has to follow the open of descriptor 1, since standard error copies whatever that is at this
    // point.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The duplicate does not carry the close-on-exec flag, so it is still open in the card's
    // program.
    posix_spawn_file_actions_adddup2(&fa, marks[1], kRoadFd);
    // The stand-in may block its stop signals; the card must get them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // The error is the return value, not errno, which is why rc goes to strerror below.
    int rc = posix_spawn(&pid, s.how.app.c_str(), &fa, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(marks[1]);
    if (rc != 0) {
        ::close(marks[0]);
        *err = "cannot start " + s.how.app + ": " + std::strerror(rc);
        return false;
    }
    s.pid = pid;
    ++s.starts;
    s.log = log;
    // A signal sent to the previous process must not be reported as the cause of this one's end.
    s.asked = 0;
    // The reader now owns the read end and closes it. This process's copy of the write end is
    // already closed, or the reader would never see the end of the pipe.
    std::thread(read_marks, slot, s.starts, marks[0]).detach();
    std::printf("slot %d: card process %d started (start %d), its output in %s\n", slot, int(pid), s.starts,
                log.c_str());
    std::fflush(stdout);
    return true;
}

// Reaps the slot's card process and starts a new one unless the run stops.
void watch(int slot) {
    Slot& s = g_slots[std::size_t(slot)];
    for (;;) {
        pid_t pid;
        {
            // The pid is copied so that waitpid blocks without the lock; holding it would stall
            // card_pid() and kill_card_process() for as long as the card runs.
            std::lock_guard lk(s.mu);
            pid = s.pid;
        }
        if (pid < 0) return;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return;
        // Held to the end of the pass, so nobody sees the slot between the cleared pid and the
        // recorded end or the new process.
        std::lock_guard lk(s.mu);
        s.pid = -1;
        const bool stopping = g_stopping.load();
        // stop_card_processes() signals without setting asked, so an end during a stop with no
        // recorded signal counts as SIGTERM.
        const CardExit end{slot, s.starts, pid, s.log, status, stopping && !s.asked ? SIGTERM : s.asked, stopping};
        std::string what =
            "slot " + std::to_string(slot) + ": card process " + std::to_string(pid) + " ended, " + end.describe();
        {
            std::lock_guard ek(g_exit_mu);
            g_ends.push_back(end);
            // Nothing is printed during a stop; the text goes to the list that
            // stop_card_processes() returns.
            if (stopping) {
                g_exits.push_back(what);
                return;
            }
        }
        // Read when the process ends, so set_card_restart() also affects one that already runs.
        if (!s.how.restart) {
            std::printf("%s\n", what.c_str());
            std::fflush(stdout);
            return;
        }
        std::printf("%s; restarting it\n", what.c_str());
        std::fflush(stdout);
        std::string err;
        // A failed restart leaves the pid at -1 and ends this thread; start_card_process() can
        // then start the slot again with a new watcher.
        if (!spawn(slot, s, &err)) {
            if (!err.empty()) std::printf("slot %d: %s\n", slot, err.c_str());
            return;
        }
    }
}

// ---- chassis side of the road ----

struct WindowWatch {
    // The address port is written first and the data port then fills the cell it names, so the
    // address has to be remembered between two bus writes.
    std::uint16_t wr_addr = 0;
    bool dirty = false;
    std::int64_t first_ns = 0;
    // A copy of the cells as written. It is not cleared between deliveries, so a cell that is not
    // rewritten keeps its last value.
    std::array<std::uint16_t, plat::kMbxCells> cells{};
};
std::mutex g_win_mu;
std::array<WindowWatch, kSlots> g_win;

// Rebuilds a parameter block from single bus writes. Data writes collect in the slot's copy, and a
// write to the chassis flag closes the delivery and has the copy decoded.
void on_access(int slot, std::uint32_t off, std::uint16_t v, bool write) {
    if (!write || slot < 0 || slot >= kSlots) return;
    std::lock_guard lk(g_win_mu);
    WindowWatch& w = g_win[std::size_t(slot)];
    if (off == plat::kWinWrAddr) w.wr_addr = v;
    if (off == plat::kWinWrData && w.wr_addr < plat::kMbxCells) {
        // The first data write since the last flag marks the start of the delivery; it becomes the
        // time of the "delivery task" mark.
        if (!w.dirty) w.first_ns = mono_ns();
        w.cells[w.wr_addr] = v;
        w.dirty = true;
    }
    if (off != plat::kWinChassisFlag || !w.dirty) return;  // a handshake echo
    w.dirty = false;
    std::vector<std::uint8_t> b(plat::kMbxCells * 2);
    for (std::size_t k = 0; k < w.cells.size(); ++k) put_cell(b, kChassisOrder, k, w.cells[k]);
    const std::uint32_t index = head_word(b, kChassisOrder, 2), len = head_word(b, kChassisOrder, 3);
    // Only a block with the exact size of a port's parameters and an index among the 24 ports is
    // followed; other mailbox traffic leaves no mark.
    if (len != sizeof(r582_port_param_t) || index >= 24) return;
    auto pc = std::make_unique<r582_port_param_t>();
    if (!r582_decode(std::span<const std::uint8_t>(b).first(sizeof *pc), kChassisOrder, *pc)) return;
    const std::int64_t rate = pc->VidParams.vidEncBitRate;
    // Two marks come from one delivery: its first cell as "delivery task" and the flag write,
    // timed now, as "mailbox".
    road_log().add({w.first_ns, slot, "delivery task", int(index), rate});
    road_log().add({mono_ns(), slot, "mailbox", int(index), rate});
}

// Real time multiplied by the time scale: 5 ms at a scale of 10 are 50 virtual ms.
double virtual_ms(std::int64_t from_ns, std::int64_t to_ns) {
    return double(to_ns - from_ns) / 1e6 * plat::time_scale();
}

}  // namespace

// The steady clock does not jump when the wall clock is set, and on Linux its readings compare
// across processes.
std::int64_t mono_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RoadLog::add(RoadEvent e) {
    LogState& s = log_state();
    {
        std::lock_guard lk(s.mu);
        // Past 131072 marks the oldest goes and first moves up by one, so the index of a given
        // mark never changes.
        s.events.push_back(std::move(e));
        if (s.events.size() > kMarksKept) {
            s.events.pop_front();
            ++s.first;
        }
    }
    s.cv.notify_all();
}

// Counts dropped marks too, so the result is the index the next mark will get. Callers take it
// before an action and search from there.
std::size_t RoadLog::size() const {
    LogState& s = log_state();
    std::lock_guard lk(s.mu);
    return s.first + s.events.size();
}

// If the oldest kept mark is 100, since(40) starts at 100 and since(130) skips 30 marks. A start
// past the end gives an empty list.
std::vector<RoadEvent> RoadLog::since(std::size_t first) const {
    LogState& s = log_state();
    std::lock_guard lk(s.mu);
    const std::size_t k = std::max(first, s.first) - s.first;
    if (k >= s.events.size()) return {};
    return {s.events.begin() + std::ptrdiff_t(k), s.events.end()};
}

// Returns the whole-run index of the first match, or -1 on timeout. match runs with the log
// locked, so it must not call the road log itself.
long RoadLog::wait_for(std::size_t first, const std::function<bool(const RoadEvent&)>& match,
                       std::int64_t virtual_ms_max) const {
    LogState& s = log_state();
    // Virtual time divided by the scale: 1000 virtual ms at a scale of 10 wait 100 real ms.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::nanoseconds(std::int64_t(double(virtual_ms_max) * 1e6 / plat::time_scale()));
    std::unique_lock lk(s.mu);
    // k survives the wake-ups, so a mark is tested once; if marks were dropped meanwhile it jumps
    // to the oldest kept.
    for (std::size_t k = first;;) {
        for (k = std::max(k, s.first); k < s.first + s.events.size(); ++k)
            if (match(s.events[k - s.first])) return long(k);
        // A timeout ends the search only when no untested mark is left. One that arrived at the
        // last moment gets another pass.
        if (s.cv.wait_until(lk, end) == std::cv_status::timeout && k >= s.first + s.events.size()) return -1;
    }
}

RoadLog& road_log() {
    static RoadLog& log = *new RoadLog;
    return log;
}

std::string slot_dir(const std::string& run_dir, int slot) { return run_dir + "/slot" + std::to_string(slot); }
std::string slot_model(const std::string& run_dir, int slot) { return slot_dir(run_dir, slot) + "/card.fpga"; }

// Returns false with the reason in *err for a bad slot, a process already running, or a failed
// spawn. Success means the process exists, not that the card is ready.
bool start_card_process(int slot, const CardSpawn& how, std::string* err) {
    if (slot < 0 || slot >= kSlots) {
        *err = "no such slot";
        return false;
    }
    Slot& s = g_slots[std::size_t(slot)];
    std::lock_guard lk(s.mu);
    if (s.pid > 0) {
        *err = "a card process runs already";
        return false;
    }
    s.how = how;
    plat::make_dirs(slot_dir(how.run_dir, slot));
    if (!spawn(slot, s, err)) return false;
    // The watcher's first step is to take s.mu, so it waits until this function has returned.
    std::thread(watch, slot).detach();
    return true;
}

void set_card_restart(int slot, bool on) {
    if (slot < 0 || slot >= kSlots) return;
    std::lock_guard lk(g_slots[std::size_t(slot)].mu);
    g_slots[std::size_t(slot)].how.restart = on;
}

// Gives -1 for a bad slot as well as for one without a running process.
pid_t card_pid(int slot) {
    if (slot < 0 || slot >= kSlots) return -1;
    std::lock_guard lk(g_slots[std::size_t(slot)].mu);
    return g_slots[std::size_t(slot)].pid;
}

int card_starts(int slot) {
    if (slot < 0 || slot >= kSlots) return 0;
    std::lock_guard lk(g_slots[std::size_t(slot)].mu);
    return g_slots[std::size_t(slot)].starts;
}

std::string CardExit::describe() const {
    char t[64];
    if (WIFSIGNALED(status)) std::snprintf(t, sizeof t, "killed by signal %d", WTERMSIG(status));
    else std::snprintf(t, sizeof t, "exit status %d", WEXITSTATUS(status));
    return t;
}

bool kill_card_process(int slot, pid_t pid, int sig) {
    if (slot < 0 || slot >= kSlots || pid <= 0) return false;
    Slot& s = g_slots[std::size_t(slot)];
    std::lock_guard lk(s.mu);
    // A caller may hold the pid of a process that has since been restarted; the signal must not
    // reach its successor.
    if (s.pid != pid) return false;
    // Marked first: the reaper may see the end before kill returns.
    s.asked = sig;
    return ::kill(pid, sig) == 0;
}

std::vector<CardExit> card_exits() {
    std::lock_guard ek(g_exit_mu);
    return g_ends;
}

// Asks the cards to end, waits up to grace_ms of real time, kills those left and returns how each
// one ended. It waits without a limit after SIGKILL, until the watchers have reaped them all.
std::vector<std::string> stop_card_processes(int grace_ms) {
    // Set before any signal goes out, or a watcher could take the end for a crash and start the
    // card again.
    g_stopping.store(true);
    std::vector<pid_t> pids;
    for (int slot = 0; slot < kSlots; ++slot)
        if (pid_t p = card_pid(slot); p > 0) pids.push_back(p);
    for (pid_t p : pids) ::kill(p, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    auto running = [] {
        for (int slot = 0; slot < kSlots; ++slot)
            if (card_pid(slot) > 0) return true;
        return false;
    };
    while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int slot = 0; slot < kSlots; ++slot)
        if (pid_t p = card_pid(slot); p > 0) ::kill(p, SIGKILL);
    while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The list is complete here: watch() holds the slot's mutex from clearing the pid until the
    // end is recorded, and card_pid() needs that mutex.
    std::lock_guard ek(g_exit_mu);
    return g_exits;
}

// The card's system block as the chassis stores it for the slot, the rest
// left to the module's defaults: every chip half (A and B of each of the
// three groups) in configuration 7 with its four channels (mask 0xF) on.
bool store_slot_configuration(int slot, std::string* err) {
    static constexpr const char* kDocument =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<xmlR582CardParamT><params><idx0><cardSysParam><idx0>"
        "<configA>7 7 7</configA><configB>7 7 7</configB><Anum>15 15 15</Anum><Bnum>15 15 15</Bnum>"
        "</idx0></cardSysParam></idx0></params></xmlR582CardParamT>\n";
    // Refused once the slot has a card, so this call has to come before the slot starts.
    if (slot < 0 || slot >= kSlots || card(slot)) {
        *err = slot < 0 || slot >= kSlots ? "no such slot" : "the slot has started already";
        return false;
    }
    if (!store_param_file(slot, kDocument)) {
        *err = "cannot write the slot's parameter file";
        return false;
    }
    return true;
}

// Looks for the sync byte at multiples of 188 from the first byte, so a stream that starts in
// mid-packet fails. Nine in ten must match: of 100 packets, 90 are enough. A partial packet at the
// end is ignored.
bool is_transport_stream(const std::vector<std::uint8_t>& ts) {
    const std::size_t packets = ts.size() / 188;
    if (packets == 0) return false;
    std::size_t synced = 0;
    for (std::size_t i = 0; i < packets; ++i) synced += ts[188 * i] == 0x47 ? 1 : 0;
    return synced * 10 >= packets * 9;  // a few damaged packets are still a stream
}

namespace {

// Names only the codecs whose headers the model reads. Types 0x10 and 0x24 count as video in
// is_video_type() but give none here; such a port still gets its input, with a note.
plat::CaptureCodec codec_of(std::uint8_t stream_type) {
    switch (stream_type) {
    case 0x01:
    case 0x02: return plat::CaptureCodec::mpeg2;
    case 0x1B: return plat::CaptureCodec::h264;
    default: return plat::CaptureCodec::none;
    }
}
bool is_video_type(std::uint8_t t) { return t == 0x01 || t == 0x02 || t == 0x1B || t == 0x24 || t == 0x10; }

// The packets of a port's programme on the card's FPGA model; a note when
// the port gets none.
void load_input(int slot, int port, const std::vector<std::uint8_t>& ts, const Capture::Program& pr,
                std::vector<std::string>* notes) {
    auto note = [&](const std::string& what) {
        if (notes)
            notes->push_back("slot " + std::to_string(slot) + " port " + std::to_string(port) + ": programme " +
                             std::to_string(pr.number) + " " + what);
    };
    std::uint16_t video = 0;
    std::uint8_t type = 0;
    // The first video stream in the programme's list wins; later ones are not looked at once video
    // is set.
    for (std::size_t k = 0; k < pr.es_pids.size() && k < pr.es_types.size(); ++k)
        if (!video && is_video_type(pr.es_types[k])) {
            video = pr.es_pids[k];
            type = pr.es_types[k];
        }
    plat::FpgaModel* m = card_fpga(slot);
    if (!video) {
        // Clearing keeps the packets of an earlier programme from playing on.
        if (m) plat::clear_port_input(*m, port);
        note("has no video: the port gets no input");
        return;
    }
    std::vector<plat::InputPid> pids;
    std::vector<std::uint16_t> ts_pids = pr.es_pids;
    // PID 0x1FFF is that of null packets and stands for a programme without a clock reference.
    if (pr.pcr_pid != 0x1FFF) ts_pids.push_back(pr.pcr_pid);
    // The bus PIDs exist only after feed_ts() has mapped the port, so that call has to come first.
    // A PID that maps to 0 is left out.
    for (std::uint16_t pid : ts_pids)
        if (std::uint16_t bus = bus_pid(slot, slot, port, pid)) pids.push_back({pid, bus});
    if (!m || !plat::load_port_input(*m, port, ts, pids, video, codec_of(type))) {
        if (m) plat::clear_port_input(*m, port);
        note("carries no timed packets on its PIDs: the port gets no input");
    }
    else if (codec_of(type) == plat::CaptureCodec::none)
        note("has video of stream type " + std::to_string(type) + ", whose headers the card does not read");
}

}  // namespace

// Spreads the stream's programmes over the slot's 24 ports. An input without a usable programme is
// no error: all ports end up cleared, a note says why and the result is true. False means no card,
// or a stream the backplane refused.
bool provision_slot(int slot, const std::vector<std::uint8_t>& ts, std::string* err,
                    std::vector<std::string>* notes) {
    if (!card(slot)) {
        *err = "no card in the slot";
        return false;
    }
    const Capture cap = is_transport_stream(ts) ? capture_psi(ts) : Capture{};
    // The ports' inputs come from the backplane alone, even where they get none.
    if (plat::FpgaModel* m = card_fpga(slot))
        for (int p = 0; p < 24; ++p) plat::clear_port_input(*m, p);
    if (cap.programs.empty()) {
        if (notes)
            notes->push_back(is_transport_stream(ts) ? "the input stream has no PAT naming a programme: no port gets input"
                                                     : "the input is not a transport stream (no sync byte every 188 "
                                                       "bytes): no port gets input");
        return true;
    }
    // The programmes are dealt in turn: with five of them, port 7 gets the one at index 2.
    const auto programme = [&](int p) { return std::size_t(p) % cap.programs.size(); };
    for (int p = 0; p < 24; ++p) {
        // The first refusal ends the loop, so lower ports are already mapped while no port has its
        // input loaded yet.
        if (int rc = feed_ts(slot, p, ts, slot, p, int(programme(p)))) {
            *err = "port " + std::to_string(p) + ": the backplane refused the stream (" + std::to_string(rc) + ")";
            return false;
        }
    }
    // The last map load holds every port's PIDs with their bus PIDs.
    for (int p = 0; p < 24; ++p) load_input(slot, p, ts, cap.programs[programme(p)], notes);
    return true;
}

// Splits the summary at semicolons and keeps empty fields so positions hold. With fewer than seven
// fields only the raw text is set, and the empty res tells callers there is no status.
PortStatus parse_port_status(const std::string& summary) {
    PortStatus st;
    st.summary = summary;
    std::vector<std::string> f;
    for (std::size_t at = 0;;) {
        const std::size_t semi = summary.find(';', at);
        f.push_back(summary.substr(at, semi == std::string::npos ? std::string::npos : semi - at));
        if (semi == std::string::npos) break;
        at = semi + 1;
    }
    if (f.size() < 7) return st;
    // Cuts at the unit: "12.345Mbps" gives "12.345". Text without the unit is kept whole.
    auto rate = [](const std::string& v) { return v.substr(0, v.find("Mbps")); };
    // The state is the part before the first hyphen, or the whole field if there is none.
    st.state = f[0].substr(0, f[0].find('-'));
    st.type = f[1];
    st.res = f[2];
    st.rate = f[3];
    st.in_mbps = rate(f[5]);
    st.out_mbps = rate(f[6]);
    return st;
}

long PortStatus::in_units() const {
    if (res.empty()) return -1;
    // kbit/s written as "M.kkk"; the truncated kbit/s round up to the units.
    long m = 0, k = 0;
    if (std::sscanf(in_mbps.c_str(), "%ld.%ld", &m, &k) != 2) return -1;
    // Division rounded up, in units of 6016 bit/s. One unit is shown as "0.006", and (6000 + 6015)
    // / 6016 gives 1 again; rounding down would give 0.
    return (1000 * (1000 * m + k) + 6015) / 6016;
}

PortStatus port_status(int slot, int port) {
    char text[512] = {};
    // The result is an address held in an integer. The text is parsed into strings of its own
    // before the buffer leaves scope.
    const std::uintptr_t r = get_var(slot, port, 0, kVarVideoSummary, text);
    if (!r || std::uint32_t(r) == 0xFFFFFFFFu) return {};  // no text, or no card in the slot
    return parse_port_status(reinterpret_cast<const char*>(r));
}

std::string port_status_line(int slot, int port) { return port_status_line(slot, port, port_status(slot, port)); }

// Works on a status already read, so a caller can print the very one it has judged. The channel's
// state is added only when the channel does not run.
std::string port_status_line(int slot, int port, const PortStatus& st) {
    char line[200];
    if (st.res.empty()) {
        std::snprintf(line, sizeof line, "slot %d port %d: no status", slot, port);
        return line;
    }
    const double in = std::atof(st.in_mbps.c_str()), out = std::atof(st.out_mbps.c_str());
    // Without input video the format fields hold the card's defaults, not a
    // detected format.
    if (st.input_lost())
        std::snprintf(line, sizeof line, "slot %d port %d: %s, in %s Mbps, out %.1f Mbps", slot, port,
                      st.in_units() == 0 ? "no video in its input" : "video input lost", st.in_mbps.c_str(), out);
    else
        std::snprintf(line, sizeof line, "slot %d port %d: %s %s %s in %.1f Mbps, out %.1f Mbps", slot, port,
                      st.res.c_str(), st.rate.c_str(), st.type.c_str(), in, out);
    std::string s = line;
    if (st.channel_runs()) return s;
    // The channel state the card reports: "Start" while it prepares, and a
    // channel waits there for its input video.
    const char* what = st.state == "Setting" ? "being set"
                       : st.state == "Start" ? (st.input_lost() ? "waiting for input" : "starting")
                       : st.state == "Stop"  ? "stopped"
                                             : "in an unknown state";
    return s + "; its channel is " + what;
}

// Gives one port a chosen programme. The number is an index into the stream's programme list from
// 0, not the programme number in its tables, and is checked before the port is touched.
bool feed_port(int slot, int port, const std::vector<std::uint8_t>& ts, int programme, std::string* err,
               std::vector<std::string>* notes) {
    const Capture cap = capture_psi(ts);
    if (programme < 0 || std::size_t(programme) >= cap.programs.size()) {
        *err = "the stream has no programme " + std::to_string(programme);
        return false;
    }
    if (int rc = feed_ts(slot, port, ts, slot, port, programme)) {
        *err = "port " + std::to_string(port) + ": the backplane refused the stream (" + std::to_string(rc) + ")";
        return false;
    }
    // Has to follow feed_ts(), which sets up the bus PIDs this looks up.
    load_input(slot, port, ts, cap.programs[std::size_t(programme)], notes);
    return true;
}

// Does nothing for a slot without an FPGA model.
void cut_port_input(int slot, int port, bool cut) {
    if (plat::FpgaModel* m = card_fpga(slot)) plat::set_port_input_cut(*m, port, cut);
}

int link_state(int slot) {
    // The file-update state is the module's link state; no card reads -1.
    return int(std::uint32_t(get_var(slot, 0, 0, kVarUpdateState, nullptr)));
}

// Needed before operator_set_bit_rate(): without the observer no "delivery task" mark is made and
// the walk stops at that hop.
void watch_deliveries() { set_bus_observer(on_access); }

// The order is the order of travel, and the names must match the text in the marks exactly.
// operator_set_bit_rate() walks this list from its second entry.
const std::vector<std::string>& bit_rate_road() {
    static const std::vector<std::string> road = {"variable layer", "delivery task", "mailbox",
                                                  "card link",      "video block",   "D7ctrl",
                                                  "vemo_d7_ioctl",  "host interface", "VEN"};
    return road;
}

// Ports 0, 4, 8 and so on may reach 15 Mbit/s, the others 7 Mbit/s.
std::uint32_t card_bit_rate_cap(int port) { return port % 4 == 0 ? 15000000u : 7000000u; }

// Sets the rate and follows it to the encoder. The timeout applies to each hop by itself, so a
// slow run can take several times as long; the first hop without a mark ends the walk and is named
// in out.missing.
SetOutcome operator_set_bit_rate(int slot, int port, std::uint32_t value, std::int64_t timeout_virtual_ms,
                                 bool print) {
    SetOutcome out;
    // Taken before the set, so a mark made while set_var() still runs is found too.
    const std::size_t first = road_log().size();
    const std::int64_t t0 = mono_ns();
    out.set_status = set_var(slot, port, 0, kVarBitRate, value);
    // Later hops are matched against what the chassis holds, which need not be what was asked for.
    const std::uintptr_t stored = get_var(slot, port, 0, kVarBitRate, nullptr);
    // The card's channel module holds its own range, then the encoder's cap.
    const std::uint32_t card = std::clamp<std::uint32_t>(std::uint32_t(stored), 300000, 30000000);
    // If port 1 stores 40000000, the channel module holds it to 30000000 and the encoder's cap
    // brings it to 7000000.
    out.expected_ven = std::min(card, card_bit_rate_cap(port));
    if (print)
        std::printf("operator: slot %d port %d video bit rate set to %u (R582_SetVar status %d)\n", slot, port,
                    unsigned(value), int(out.set_status));
    auto line = [&](const Hop& h) {
        if (print) std::printf("  %+9.1f ms  %-15s %lld\n", h.ms, h.hop.c_str(), static_cast<long long>(h.value));
        std::fflush(stdout);
    };
    out.hops.push_back({"variable layer", virtual_ms(t0, mono_ns()), std::int64_t(stored)});
    line(out.hops.back());
    std::int64_t after_ns = t0;
    // Stays at the first mark for all hops. Card marks come through a pipe and may be logged after
    // later ones, so the order is judged by time through after_ns, not by index.
    std::size_t from = first;
    const auto& road = bit_rate_road();
    // D7ctrl is at index 5: hops 1 to 4 carry the stored value, hop 5 the clamped one and hops 6
    // to 8 the capped one.
    const std::size_t kD7ctrlHop = std::size_t(std::find(road.begin(), road.end(), "D7ctrl") - road.begin());
    for (std::size_t h = 1; h < road.size(); ++h) {
        const std::string& hop = road[h];
        // The first mark of this hop for the port that carries the new value,
        // at or after the last one: a send round under way when the operator
        // set goes on carrying the old one. The chassis's value up to the
        // card's block, the card's range in its channel module, the encoder's
        // cap from there on.
        const std::int64_t carried = h < kD7ctrlHop ? std::int64_t(stored)
                                     : h == kD7ctrlHop ? std::int64_t(card)
                                                       : std::int64_t(out.expected_ven);
        long at = road_log().wait_for(from, [&](const RoadEvent& e) {
            return e.slot == slot && e.port == port && e.hop == hop && e.mono_ns >= after_ns && e.value == carried;
        }, timeout_virtual_ms);
        if (at < 0) {
            out.missing = hop;
            if (print) std::printf("  %s: nothing within %lld ms\n", hop.c_str(), static_cast<long long>(timeout_virtual_ms));
            break;
        }
        RoadEvent e = road_log().since(std::size_t(at)).front();
        // The next hop must not be earlier than this one, which ties the hops to one passage of
        // the value.
        after_ns = e.mono_ns;
        out.hops.push_back({hop, virtual_ms(t0, e.mono_ns), e.value});
        line(out.hops.back());
        if (hop == "VEN") {
            out.ven = e.value;
            out.end_to_end_ms = out.hops.back().ms;
        }
    }
    out.read_back = get_var(slot, port, 0, kVarBitRate, nullptr);
    // Both are needed: all hops seen, and the encoder's final value equal to the one predicted
    // above.
    out.ok = out.missing.empty() && out.ven == std::int64_t(out.expected_ven);
    if (print) {
        std::printf("  %+9.1f ms  %-15s %lld\n", virtual_ms(t0, mono_ns()), "read back",
                    static_cast<long long>(out.read_back));
        if (out.ok)
            std::printf("operator: end to end: port %d set to %u, its encoder's VEN holds %lld%s after %.1f ms, "
                        "R582_GetVar reads %llu\n",
                        port, unsigned(value), static_cast<long long>(out.ven),
                        out.expected_ven < card ? " (the card's cap for the port)" : "", out.end_to_end_ms,
                        static_cast<unsigned long long>(out.read_back));
        else
            std::printf("operator: end to end: port %d set to %u did not reach the VEN (stopped at %s)\n", port,
                        unsigned(value), out.missing.c_str());
        std::fflush(stdout);
    }
    return out;
}

// The names must match the card's marks. operator_put_logo() waits for them in this order.
const std::vector<std::string>& logo_road() {
    static const std::vector<std::string> road = {"logo unpacked",     "Logoctrl loaded",
                                                  "chip logo created", "chip logo shown",
                                                  "chip logo state",   "chip logo buffer"};
    return road;
}

// Makes a picture in which a swapped axis or byte shows: red grows with x, green with y, and
// opacity from top to bottom inside a white frame. Four bytes per pixel in the order alpha, red,
// green, blue, row by row.
std::vector<std::uint8_t> sample_logo(int width, int height) {
    std::vector<std::uint8_t> b;
    b.reserve(std::size_t(width) * std::size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool edge = x == 0 || y == 0 || x == width - 1 || y == height - 1;
            // Runs from 0x80 in the top row to 0xFF in the bottom one. The max keeps a picture one
            // pixel high from dividing by zero.
            b.push_back(std::uint8_t(0x80 + y * 0x7F / std::max(1, height - 1)));  // alpha
            b.push_back(edge ? 0xFF : std::uint8_t(x * 255 / std::max(1, width - 1)));
            b.push_back(edge ? 0xFF : std::uint8_t(y * 255 / std::max(1, height - 1)));
            b.push_back(edge ? 0xFF : 0x40);
        }
    return b;
}

// Fourteen hex digits are 56 bits, so the value fits a mark's signed 64-bit field and is never
// negative, which leaves -1 for a text that is too short.
std::int64_t digest_head(const std::string& hex) {
    if (hex.size() < 14) return -1;
    return std::int64_t(std::stoull(hex.substr(0, 14), nullptr, 16));
}

namespace {

// The port's archive and md5sum's line for it in the chassis's logo folder,
// as an operator's tools leave them; "" or what failed.
std::string write_logo_archive(int slot, int port, const std::vector<std::uint8_t>& argb, int width,
                               int height, std::string* digest) {
    // Slots and ports count from 0 here and from 1 in the file names: slot 0, port 2 gives
    // r582_card1_port3_logo.tar.gz.
    char member[96], archive[64], md5_name[32];
    std::snprintf(member, sizeof member, "r582_channel%d_index0_0_%dx%d_1.argb", port + 1, width,
                  height);
    std::snprintf(archive, sizeof archive, "r582_card%d_port%d_logo.tar.gz", slot + 1, port + 1);
    std::snprintf(md5_name, sizeof md5_name, "md5_logo_card%d.txt", slot + 1);
    const std::string src = plat::host_path("/tmp/logo-src-" + std::to_string(slot));
    const std::string dir = plat::host_path(kLogoFolder);
    if (src.empty() || dir.empty() || plat::make_dirs(src) != 0 || plat::make_dirs(dir) != 0)
        return "no folder for the logo archive";
    // The temporary stream closes at the end of the statement, so tar reads a complete file.
    std::ofstream(src + "/" + member, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(argb.data()), std::streamsize(argb.size()));
    plat::ProcessRunner run;
    plat::RunOptions o;
    // tar and md5sum run inside the logo folder, so the digest line names the archive without a
    // path.
    o.dir = dir;
    if (run.run_with({"tar", "-czf", archive, "-C", src, member}, o).status != 0)
        return "tar failed";
    o.capture = true;
    plat::CommandResult r = run.run_with({"md5sum", archive}, o);
    if (r.status != 0) return "md5sum failed";
    // One file per card, rewritten each time, so it holds only the line of the port written last.
    std::ofstream(dir + md5_name, std::ios::trunc) << r.output;
    o.dir = src;
    // This digest is of the bare pixels, not the archive, because it is later compared with what
    // the chip's buffer holds.
    r = run.run_with({"md5sum", member}, o);
    if (r.status != 0) return "md5sum failed";
    *digest = r.output.substr(0, 32);
    return "";
}

}  // namespace

LogoOutcome operator_put_logo(int slot, int port, const std::vector<std::uint8_t>& argb, int width,
                              int height, std::int64_t timeout_virtual_ms, bool print) {
    LogoOutcome out;
    auto line = [&](const Hop& h) {
        // The digest's head in hex, as the last line gives the file's.
        if (print && h.hop == "chip logo buffer")
            std::printf("  %+9.1f ms  %-17s %014llx\n", h.ms, h.hop.c_str(),
                        static_cast<unsigned long long>(h.value));
        else if (print)
            std::printf("  %+9.1f ms  %-17s %lld\n", h.ms, h.hop.c_str(), static_cast<long long>(h.value));
        std::fflush(stdout);
    };
    std::string file_digest;
    const std::string err = write_logo_archive(slot, port, argb, width, height, &file_digest);
    if (!err.empty() || !card(slot)) {
        out.missing = err.empty() ? "no card in the slot" : err;
        if (print) std::printf("operator: no logo sent: %s\n", out.missing.c_str());
        return out;
    }
    // The module reports the end of each file update on the console, after
    // it stored the result: the report of the task that named this archive
    // ends this exchange, and the update progress then reads its result.
    // The archive is sent when its end frame goes; the exchange ends later,
    // with the card's reply once it has unpacked the archive.
    char archive[96];
    std::snprintf(archive, sizeof archive, "%sr582_card%d_port%d_logo.tar.gz", kLogoFolder, slot + 1, port + 1);
    // Filled from the console observer. The first task whose text names this archive is adopted,
    // and only its lines count from then on, so another port's update cannot end this exchange.
    struct Exchange {
        std::mutex mu;
        std::string task;
        bool ended = false;
        std::int64_t end_frame_ns = -1;
    } ex;
    // The observer refers to locals of this function, so it is removed below before they go, and
    // no return may be added in between.
    set_console_observer([&](const std::string& task, std::string_view text) {
        std::lock_guard lk(ex.mu);
        if (task.empty() || ex.ended) return;
        if (ex.task.empty() && text.find(archive) != std::string_view::npos) ex.task = task;
        else if (task == ex.task && text.starts_with("send data:len=") && ex.end_frame_ns < 0)
            ex.end_frame_ns = mono_ns();
        else if (task == ex.task && text.starts_with("return ,ret = ")) ex.ended = true;
    });
    // Reads as 0xFFFF, still busy, until the exchange has ended; otherwise the progress of an
    // earlier update could be taken for this one's.
    auto result = [&]() -> std::uint32_t {
        {
            std::lock_guard lk(ex.mu);
            if (!ex.ended) return 0xFFFF;
        }
        return std::uint32_t(get_var(slot, port, 0, kVarUpdateProgress, nullptr));
    };
    const std::size_t first = road_log().size();
    const std::int64_t t0 = mono_ns();
    const std::int32_t st_update = set_var(slot, port, 0, kVarLogoUpdate, 1);
    const std::int32_t st_on = set_var(slot, port, 0, kVarLogoOnoff, 1);
    if (print)
        std::printf(
            "operator: slot %d port %d logo update asked (R582_SetVar status %d), logo slot 0 on "
            "(status %d)\n",
            slot, port, int(st_update), int(st_on));
    // This deadline covers the wait for the exchange and again the logo_info wait near the end;
    // the hops between them have their own timeouts.
    const std::int64_t end = plat::now_ms() + timeout_virtual_ms;
    while ((out.update_result = result()) == 0xFFFF && plat::now_ms() < end) plat::sleep_ms(50);
    set_console_observer(nullptr);
    // Without an end frame seen, the time the wait stopped is used instead.
    const std::int64_t sent_ns = ex.end_frame_ns >= 0 ? ex.end_frame_ns : mono_ns();
    out.hops.push_back({"archive sent", virtual_ms(t0, sent_ns), std::int64_t(out.update_result)});
    line(out.hops.back());
    // Any result but 0 counts, including the 0xFFFF left by a timeout, and the hop loop then
    // breaks at once.
    if (out.update_result != 0) out.missing = "archive sent";
    std::int64_t after_ns = t0;
    for (const std::string& hop : logo_road()) {
        if (!out.missing.empty()) break;
        long at = road_log().wait_for(
            first,
            [&](const RoadEvent& e) {
                // Unlike the bit rate, no value is compared: a mark for this port in the right
                // order is enough, and the values are judged afterwards.
                return e.slot == slot && e.port == port && e.hop == hop && e.mono_ns >= after_ns;
            },
            timeout_virtual_ms);
        if (at < 0) {
            out.missing = hop;
            if (print)
                std::printf("  %s: nothing within %lld ms\n", hop.c_str(),
                            static_cast<long long>(timeout_virtual_ms));
            break;
        }
        const RoadEvent e = road_log().since(std::size_t(at)).front();
        after_ns = e.mono_ns;
        out.hops.push_back({hop, virtual_ms(t0, e.mono_ns), e.value});
        line(out.hops.back());
        if (hop == "chip logo state") out.chip_state = e.value;
        if (hop == "chip logo buffer") out.buffer_digest = e.value;
    }
    // The card's status report carries what Logoctrl loaded.
    const std::uintptr_t want = std::uintptr_t(width) * 4096 + std::uintptr_t(height);
    if (out.missing.empty()) {
        // The value is read at least once even if the hops used up the deadline, so a report
        // already in place still counts.
        while ((out.logo_info = get_var(slot, port, 0, kVarLogoInfo, nullptr)) != want &&
               plat::now_ms() < end)
            plat::sleep_ms(200);
        out.hops.push_back({"logo_info", virtual_ms(t0, mono_ns()), std::int64_t(out.logo_info)});
        line(out.hops.back());
        if (out.logo_info != want) out.missing = "logo_info";
    }
    // Only the first 14 hex digits of the two digests are compared, as a mark carries no more.
    const bool same = out.buffer_digest == digest_head(file_digest);
    out.ok = out.missing.empty() && out.chip_state == 2 && same;
    if (print) {
        if (out.missing.empty())
            std::printf(
                "operator: logo of port %d: the chip's state %lld (%s), its logo buffer %s the "
                "file's %d x %d "
                "pixels (md5 %.14s...), logo_info %lu x %lu\n",
                port, static_cast<long long>(out.chip_state),
                out.chip_state == 2 ? "shown" : "not shown", same ? "holds" : "does not hold",
                width, height, file_digest.c_str(),
                static_cast<unsigned long>(out.logo_info / 4096),
                static_cast<unsigned long>(out.logo_info % 4096));
        else
            std::printf("operator: logo of port %d did not go on air (stopped at %s)\n", port,
                        out.missing.c_str());
        std::fflush(stdout);
    }
    return out;
}

}  // namespace r582::chassis
