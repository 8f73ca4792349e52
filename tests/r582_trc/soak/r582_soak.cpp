// Soak of the whole system: the chassis stand-in with six slots in this
// process, a card application process per slot on the scaled clock, and at
// the same time operators on every face (reloads among them), file exchanges
// and faults. A watchdog holds every slot's delivery task, status poll and
// PSI parse, and the firmware's PSI search task, to the bounds the chassis's
// own waits give; after the load each card links again and the faces, the
// block and its file must agree, and each card's registry must hold what the
// block carries for every field of the block translation tables.
//
//   r582_soak --minutes M | --hours H  [--scale S] [--seed N] [--run-dir DIR]
//             [--leave-out cross-slot,handshake,queued-update] [--inject F,...]
//
// (--leave-out drops the sets of ids that reach another slot, the card
// killed inside its start handshake, or a card going silent while a file
// exchange waits on its slot, to look at the other faults while one of
// those stands. --inject makes one of the faults the checks are there to
// find, to see them fail: see kInjections.)
// Exit status 0 when every check held; 1 with the failed checks (a stall
// with the stacks of all threads); 2 for a bad command line.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/chassis/card_run.h"
#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/link_log.h"
#include "platform/chassis/net/chassis_net.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/common/runner.h"
#include "platform/fpga/fpga_model.h"
#include "platform/fpga/mailbox/mailbox_model.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_link_settings.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_xml.h"
#include "tests/r582_trc/soak/soak_store.h"
#include "tests/r582_trc/soak/snmp_face.h"
#include "tests/r582_trc/soak/soak_cards.h"
#include "tests/r582_trc/soak/soak_rules.h"

extern char** environ;

using namespace r582;
namespace fs = std::filesystem;

namespace {

constexpr int kSlots = 6;
constexpr int kPorts = 24;
constexpr std::int64_t kTickMs = 10;  // the chassis's 100 ticks a second

// ---- bounds, from the chassis module's own waits ----
// A send step at its longest: 25 containers, the first sent four times, the
// rest once each after four unanswered sends, each waiting 70 polls of 20
// ticks; plus one start handshake (300 reads 10 ticks apart). A quarter
// more for the work between the waits, which the scale stretches on a
// loaded host under the sanitizers.
constexpr std::int64_t kSendWaitTicks = (4 + 24) * 70 * 20 + 300 * 10;
constexpr std::int64_t kSendStepMs = kSendWaitTicks * kTickMs * 5 / 4;
// The delivery task's send step is held to its waits apart: the ticks its
// taskDelays asked for to their total; its waits for the slot's lock (each
// held to kHoldMs on its own) to that total too; and the time outside both,
// the host's work and oversleep, which a slow host stretches (a loaded
// host under the thread sanitizer took 80 s), to the quarter of the waits
// kSendStepMs allows for work, one semaphore bound, and half a delay (5
// ticks) per delay it made.
constexpr std::int64_t kSendWaitsMs = kSendWaitTicks * kTickMs;
constexpr std::int64_t kOutsidePerDelayMs = 5 * kTickMs;
// A silent card is lost after 300 silent polls of 20 ticks, counted at the
// end of the cycle the card went silent in.
constexpr std::int64_t kLostMs = kSendStepMs + 300 * 20 * kTickMs;
// Nobody holds a slot's set semaphore for longer than a variable's rules
// take, and a face answers within that too: one lost-card limit is ample.
constexpr std::int64_t kHoldMs = 300 * 20 * kTickMs;
// A status poll and a PSI parse pass run within the same bound.
constexpr std::int64_t kPollMs = kHoldMs;
// The send step's time outside its waits (see kSendWaitsMs).
constexpr std::int64_t kOutsideMs = kSendStepMs - kSendWaitsMs + kHoldMs;
// The card silent past the lost-card limit stays away this long.
constexpr std::int64_t kSilentMs = kLostMs + 60000;
// A file exchange's wait for its result (a send step and the exchange).
constexpr std::int64_t kExchangeMs = kSendStepMs + 120000;
// Start-up and relink of a card on a loaded host (chip boots included).
constexpr std::int64_t kLinkMs = 900000;

struct Options {
    double minutes = 12;
    double scale = 8;
    unsigned seed = 1;
    std::string run_dir = "/tmp/r582_soak";
    bool cross_slot = true;  // off: no ids that reach another slot
    bool handshake = true;   // off: no card killed inside its handshake
    bool queued_update = true;  // off: no card goes silent while a file exchange waits on it
    std::vector<std::string> inject;
};

// Faults the soak can make itself, so that a run shows its checks fail.
struct Injection {
    const char* name;
    const char* what;
};
constexpr Injection kInjections[] = {
    {"set-stores-nothing", "an operator's set answers 0 and stores nothing"},
    {"set-wrong-port", "an operator's set lands on the next port"},
    {"store-row", "after the load, the store's row of a video field whose live value is not its default points at "
                  "the next field (the store check names the field)"},
    {"snmp-agent-gone", "the SNMP agent stops at the soak's 500th SNMP get: its requests go unanswered"},
    {"card-abort", "a card process gets SIGABRT from the soak, not counted as one of its kills"},
    {"card-stop", "a card process is stopped (SIGSTOP) for 120 s, its link hung while it lives"},
    {"set-hold", "a slot's set semaphore is held for 30 s (within its bound: must pass, near it)"},
    {"logo-refused", "the chassis answers the first good logo update of every three refused without sending it"},
    {"set-drops-2098", "every operator's set of 2098 (EAS window 0's second) answers 0 and stores nothing"},
    {"set-drops-1823", "every operator's set of 1823 (the aspect ratio) answers 0 and stores nothing"},
    {"set-drops-overlapped", "an operator's set entering while another one of its slot is inside a face's call answers "
                             "0 and stores nothing"},
    {"chassis-overwrite", "a chassis frame the card has not read yet is written over, its card there and its line "
                          "free (the overwrite check names it)"},
};

Options g_opt;
std::atomic<bool> g_load{true};      // operators, file work and faults run
std::atomic<bool> g_failed{false};
std::mutex g_out_mu;

void say(const char* fmt, ...) {
    std::lock_guard lk(g_out_mu);
    va_list ap;
    va_start(ap, fmt);
    std::printf("[%9.1f s] ", double(plat::now_ms()) / 1000);
    std::vprintf(fmt, ap);
    std::printf("\n");
    std::fflush(stdout);
    va_end(ap);
}

[[noreturn]] void park();

bool injected(const char* name) {
    return std::find(g_opt.inject.begin(), g_opt.inject.end(), name) != g_opt.inject.end();
}

std::vector<std::string> g_failures;
void fail(const std::string& what) {
    {
        std::lock_guard lk(g_out_mu);
        g_failures.push_back(what);
    }
    g_failed = true;
    say("FAIL: %s", what.c_str());
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

int run(const std::vector<std::string>& argv, const std::string& dir = "", std::string* out = nullptr) {
    plat::RunOptions o;
    o.dir = dir;
    o.capture = out != nullptr;
    auto r = plat::ProcessRunner().run_with(argv, o);
    if (out) *out = r.output;
    return r.status;
}

std::string md5_of(const std::string& path) {
    std::string out;
    if (!fs::exists(path) || run({"md5sum", path}, "", &out) != 0) return "";
    return out.substr(0, 32);
}

// ---- the module's objects ----
R582CardObj* obj(int slot) {
    return static_cast<std::atomic<R582CardObj*>*>(chassis::module_symbol("r582_g_obj"))[slot].load();
}
SEM_ID set_sem(int slot) { return static_cast<SEM_ID*>(chassis::module_symbol("semR582SetVar"))[slot]; }
// The card's link state without a semaphore: the watchdog must not wait
// behind a holder it is there to report.
int link_state(int slot) { return int(std::atomic_ref(obj(slot)->link_state).load()); }

// Runs fn under the slot's set semaphore, giving up after `ticks`.
bool locked(int slot, const std::function<void(R582CardObj&)>& fn, int ticks = WAIT_FOREVER) {
    if (semTake(set_sem(slot), ticks) != OK) return false;
    fn(*obj(slot));
    semGive(set_sem(slot));
    return true;
}

// ---- counters of the summary ----
struct Counters {
    std::atomic<std::uint64_t> sets[3]{}, gets[3]{}, refused[3]{};
    std::mutex mu;
    std::map<std::string, int> files;  // "kind result" -> count
    std::atomic<int> kills{0}, handshake_kills{0}, pauses{0}, silences{0}, line_faults{0}, reloads{0};
    std::atomic<int> alarms_raised{0}, alarms_cleared{0};
    std::atomic<std::int64_t> longest_stall_ms{0};
    std::string longest_stall_what;
};
Counters g_count;
const char* const kFaces[3] = {"R582_SetVar/GetVar", "SNMP", "web"};

void count_file(const std::string& kind, const std::string& result) {
    std::lock_guard lk(g_count.mu);
    ++g_count.files[kind + " " + result];
}

soak::NearBounds g_near;
// `who` keeps one longest near-bound stall per operator or task.
void note_stall(const std::string& what, std::int64_t ms, std::int64_t bound, const std::string& who = "") {
    g_near.note(who.empty() ? what : who, what, ms, bound);
    std::lock_guard lk(g_count.mu);
    if (ms > g_count.longest_stall_ms) {
        g_count.longest_stall_ms = ms;
        g_count.longest_stall_what = what;
    }
}

// ---- what each slot's card is going through ----
struct SlotFault {
    std::mutex mu;
    std::int64_t silent_since = -1;  // card known silent (killed or stopped, not restarted)
    bool lost_alarm_seen = false;
    bool lost_expected = false;
    int kills = 0;
    bool busy = false;  // a special fault owns the slot
    int updates = 0;    // firmware updates sent: each may end in the card's reboot
};
std::array<SlotFault, kSlots> g_slot;
// Set by what the soak does to a slot's card that may lose its link (a
// kill, a silence, a held line); taken by the watchdog's link check.
std::array<std::atomic<bool>, kSlots> g_link_excused{};
// After a firmware update, whatever its result, the module counts its card
// as restarting and so lost until the next handshake: the virtual time the
// module's console said the slot's update ended, -1 before any.
std::array<std::atomic<std::int64_t>, kSlots> g_update_ended;

// ---- what excuses a registry difference during the load ----
// A container the card left unanswered is not marked again: a set lost to
// a fault stays lost until the slot's next full resend (its handshake, the
// card's start notice, a reload, a PSI parse pass). A difference between
// the card's registry and the block is excused when, since that resend,
// the slot had a fault that may lose one (a damaged or held line, a
// silent, killed or stopped card) or a file exchange. Virtual ms; a
// fault's time may lie ahead, to the end of what it holds back.
struct Resends {
    std::array<std::atomic<std::int64_t>, kSlots> full, trouble;
    Resends() {
        for (auto& a : full) a = -1;
        for (auto& a : trouble) a = -1;
    }
};
Resends g_resends;
void note_full_resend(int slot) { g_resends.full[std::size_t(slot)] = plat::now_ms(); }
void note_trouble(int slot, std::int64_t lasting_ms = 0) {
    if (slot < 0 || slot >= kSlots) return;
    const std::int64_t t = plat::now_ms() + lasting_ms;
    auto& a = g_resends.trouble[std::size_t(slot)];
    for (std::int64_t cur = a.load(); cur < t && !a.compare_exchange_weak(cur, t);) {
    }
}
// The virtual ms a slot's last PSI parse pass began, -1 none.
std::array<std::atomic<std::int64_t>, kSlots> g_parse_at;
std::array<std::atomic<int>, kSlots> g_parse_passes{};

// The console line of a resend comes a little after its marks.
constexpr std::int64_t kResendLagMs = 2000;
bool excused_since_resend(int slot) {
    return g_resends.trouble[std::size_t(slot)] + kResendLagMs >= g_resends.full[std::size_t(slot)];
}

// ---- the SNMP face ----
// Through the stand-in's agent over UDP (snmp_face.h). The agent serves one
// request at a time, each through the module, so an answer may wait behind
// a slot's set lock: it comes within the faces' bound, kHoldMs (the one the
// watchdog holds every operator call to); a client would have given up
// after a quarter of it, which counts as a timeout and fails nothing.
constexpr std::int64_t kSnmpTryMs = kHoldMs / 4;
std::atomic<std::uint64_t> g_snmp_gets{0};
chassis::SnmpResult face_snmp_get(const std::vector<std::uint32_t>& oid) {
    if (g_load) {
        const std::uint64_t n = ++g_snmp_gets;
        // Now and then the same get with another community.
        if (n % 25 == 0) soak::snmp_face_stranger(oid);
        if (n == 500 && injected("snmp-agent-gone")) chassis::stop_snmp_agent();
    }
    return soak::snmp_face_get(oid);
}
int face_snmp_set(const std::vector<std::uint32_t>& oid, std::uint8_t type, const void* value, std::size_t len) {
    return soak::snmp_face_set(oid, type, value, len);
}

// ---- operators ----
// One call in flight per operator, for the watchdog.
struct InFlight {
    std::mutex mu;
    std::int64_t since = -1;
    std::string what;
};
std::vector<std::unique_ptr<InFlight>> g_ops;

struct Column {
    std::vector<std::uint32_t> base;  // table entry + column
    std::uint32_t id;
    bool text, writable;
    std::vector<std::vector<std::uint32_t>> rows;
};
std::vector<Column> g_columns;
// Tables whose keys are slot + 1 and port + 1 (checked against R582_GetVar).
std::vector<bool> g_compared;

std::uint32_t col_id(const R582SnmpColumn& c) { return std::uint32_t(c.id_lo) | std::uint32_t(c.id_hi) << 16; }

// Ids whose set is a command (reboot, reload, file work): the file worker,
// the fault thread and the reload below use them, the operators' picks do not.
bool command_id(std::uint32_t id) {
    return id == 1538 || id == 1797 || id == 1911 || id == 2147 || id == 1921 || id == 1907 || id == 1908;
}

struct Op {
    std::mt19937 rng;
    int face;
    std::uniform_int_distribution<int> any{0, 1 << 30};
    int pick(int n) { return n <= 0 ? 0 : any(rng) % n; }
};

// Operators set in bursts: 20 s of sets and gets, then 10 s of gets only,
// in which a file exchange waiting behind the changes gets its turn.
bool setting_phase() { return plat::now_ms() % 30000 < 20000; }

class Busy {
public:
    Busy(InFlight& f, std::string what) : f_(f) {
        std::lock_guard lk(f_.mu);
        f_.since = plat::now_ms();
        f_.what = std::move(what);
    }
    ~Busy() {
        std::lock_guard lk(f_.mu);
        f_.since = -1;
    }
    // The next call of the same piece of work begins.
    void again() {
        std::lock_guard lk(f_.mu);
        f_.since = plat::now_ms();
    }

private:
    InFlight& f_;
};

std::string cell_name(const std::vector<std::uint32_t>& oid, std::uint32_t id) {
    std::string s = "id " + std::to_string(id) + " at ";
    for (std::size_t k = oid.size() > 4 ? oid.size() - 4 : 0; k < oid.size(); ++k) s += "." + std::to_string(oid[k]);
    return s;
}

// A value to set: near the one there, far out of range, or below zero.
long pick_value(Op& o, long now) {
    switch (o.pick(8)) {
    case 0: return -5;
    case 1: return 0x7FFFFFFF;
    case 2: return long(0xFFFFFFFFu);
    case 3: return o.pick(1000);
    default: return now + o.pick(5) - 2;
    }
}

// A slot's status pass (the auto pass and the status poll), which a held
// set may hold off.
struct StatusPoll {
    std::atomic<std::int64_t> in_since{-1};
    std::atomic<std::uint64_t> passes{0};
    std::mutex mu;
    int pausers = 0;
    bool running = false;
};
std::array<StatusPoll, kSlots> g_poll;

bool wait_until(const std::function<bool()>& pred, std::int64_t ms);

#include "soak_readback.h"

void var_op(Op& o, InFlight& f) {
    if (setting_phase() && o.pick(3) == 0) return held_set(o, f, 0);
    if (setting_phase() && o.pick(8) == 0) {
        ports_set(o, f, 0);
        return;
    }
    const Column& c = g_columns[std::size_t(o.pick(int(g_columns.size())))];
    const int slot = o.pick(kSlots), port = o.pick(kPorts + 1);  // port 24: out of range
    char text[512] = {};
    Busy b(f, "R582_SetVar/GetVar slot " + std::to_string(slot) + " port " + std::to_string(port) + " id " +
                  std::to_string(c.id));
    std::uintptr_t now = chassis::get_var(slot, port, 0, c.id, c.text ? text : nullptr);
    ++g_count.gets[0];
    if (!c.writable || command_id(c.id) || o.pick(3) == 0 || !setting_phase()) return;
    std::int32_t st;
    if (c.text) {
        char name[40];
        std::snprintf(name, sizeof name, "soak%d", o.pick(100000));
        st = var_set(slot, port, 0, c.id, reinterpret_cast<std::uintptr_t>(name));
    } else {
        st = var_set(slot, port, 0, c.id, std::uintptr_t(std::uint32_t(pick_value(o, long(now)))));
    }
    ++g_count.sets[0];
    if (st != 0) ++g_count.refused[0];
}

void snmp_op(Op& o, InFlight& f) {
    if (setting_phase() && o.pick(3) == 0) return held_set(o, f, 1);
    if (setting_phase() && o.pick(8) == 0) {
        ports_set(o, f, 1);
        return;
    }
    const Column& c = g_columns[std::size_t(o.pick(int(g_columns.size())))];
    if (c.rows.empty()) return;
    std::vector<std::uint32_t> oid = c.base;
    const auto& keys = c.rows[std::size_t(o.pick(int(c.rows.size())))];
    oid.insert(oid.end(), keys.begin(), keys.end());
    if (o.pick(10) == 0) oid.back() += 1 + std::uint32_t(o.pick(40));  // past the rows
    Busy b(f, "SNMP " + cell_name(oid, c.id));
    chassis::SnmpResult r = face_snmp_get(oid);
    ++g_count.gets[1];
    if (!c.writable || command_id(c.id) || o.pick(3) == 0 || !setting_phase()) return;
    int st;
    const bool wrong_type = o.pick(8) == 0;
    if (c.text != wrong_type) {
        std::string v = wrong_type ? "12" : "snmp" + std::to_string(o.pick(100000));
        st = snmp_set(oid, keys.size(), c.id, chassis::SNMP_ASN_OCTETS, v.data(), v.size());
    } else {
        long v = pick_value(o, r.integer);
        st = snmp_set(oid, keys.size(), c.id, chassis::SNMP_ASN_INTEGER, &v, sizeof v);
    }
    ++g_count.sets[1];
    if (st != chassis::SNMP_OK) ++g_count.refused[1];
}

std::string page_values(const chassis::WebResponse& r) {
    const std::string head = "<html><body>", foot = "</body></html>";
    if (r.status != 200 || r.body.rfind(head, 0) != 0 || r.body.size() < head.size() + foot.size()) return "?";
    return r.body.substr(head.size(), r.body.size() - head.size() - foot.size());
}

chassis::WebResponse form(int slot, int port, int type, int cmd, const std::string* set = nullptr) {
    std::vector<std::pair<std::string, std::string>> f = {{"slotNo", std::to_string(slot)},
                                                          {"portNo", std::to_string(port)},
                                                          {"language", "0"},
                                                          {"type", std::to_string(type)},
                                                          {"cmd", std::to_string(cmd)}};
    if (set) f.emplace_back("setString", *set);
    return chassis::web_request("/goform/formR582", f);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

// The reset page's first four values are these ids, in this order.
constexpr std::uint32_t kResetPageIds[] = {1907, 1908, 1910, 1909};

void web_op(Op& o, InFlight& f) {
    if (setting_phase() && o.pick(3) == 0) return held_set(o, f, 2);
    const int slot = o.pick(kSlots), port = o.pick(kPorts);
    const int type = 1 + o.pick(16);
    Busy b(f, "web slot " + std::to_string(slot) + " port " + std::to_string(port) + " page " + std::to_string(type));
    chassis::WebResponse r = form(slot, port, type, 1);
    ++g_count.gets[2];
    if (r.status != 200) fail("web: page " + std::to_string(type) + " answered " + std::to_string(r.status));
    if (type != 7 || o.pick(2) != 0 || !setting_phase()) return;
    // The reset page sent back as it came changes nothing and answers 0.
    std::string v = page_values(r);
    std::string set = replace_all(v, "<*1*>", "<*2*>");
    std::string got = web_set(slot, port, 7, set);
    ++g_count.sets[2];
    if (got != "0") ++g_count.refused[2];
}

// Slots under a reload, for the searcher below.
std::array<std::atomic<int>, kSlots> g_reloading{};

// The virtual time from which a slot's registry is to be compared after
// its reload, once operators have set it again for a while; -1 none.
std::array<std::atomic<std::int64_t>, kSlots> g_compare_due;
constexpr std::int64_t kCompareAfterReloadMs = 10000;

// A reload (1538) of a slot as a set of its own: false when the slot's
// sets are paused. Its block again from its file, all of it marked for the
// card: a full resend.
bool reload(int slot) {
    SetScope s(slot, soak::whole_slot());
    if (!s.ok()) return false;
    note_full_resend(slot);
    chassis::set_var(slot, 0, 0, 1538, 1);
    g_compare_due[std::size_t(slot)] = plat::now_ms() + kCompareAfterReloadMs;
    return true;
}

// A reload (1538) of a slot: its block again from its file, everything
// marked for the card, and a PSI search of every port, which the
// firmware's search task must make within the bound.
void reload_op(Op& o, InFlight& f) {
    const int slot = o.pick(kSlots);
    const std::string what = "R582_SetVar slot " + std::to_string(slot) + " id 1538 (reload)";
    int before[kPorts];
    for (int p = 0; p < kPorts; ++p) before[p] = chassis::psi_search_record(slot, p).searches;
    ++g_reloading[std::size_t(slot)];
    bool reloaded;
    {
        Busy b(f, what);
        reloaded = reload(slot);
    }
    --g_reloading[std::size_t(slot)];
    if (!reloaded) return;
    ++g_count.sets[0];
    ++g_count.reloads;
    say("operators: slot %d reloaded", slot);
    bool made;
    {
        Busy b(f, "the PSI searches of " + what);
        made = chassis::wait_psi_searches(kHoldMs);
    }
    std::string missing;
    for (int p = 0; p < kPorts; ++p)
        if (chassis::psi_search_record(slot, p).searches == before[p]) missing += " " + std::to_string(p);
    if (!made || !missing.empty())
        fail("slot " + std::to_string(slot) + ": the PSI searches a reload asked for were not made within " +
             std::to_string(kHoldMs / 1000) + " s (ports" + missing + ")");
}

// While a slot reloads, the firmware asks for its ports' PSI searches
// without the slot's lock, as the slot's delivery task does after the
// description of a port changed.
void reload_search_thread() {
    pthread_setname_np(pthread_self(), "reload searches");
    for (int p = 0; g_load; p = (p + 1) % kPorts) {
        bool any = false;
        for (int s = 0; s < kSlots; ++s)
            if (g_reloading[std::size_t(s)] > 0) {
                any = true;
                bb_set_psi_search(s, p);
            }
        plat::sleep_ms(any ? 5 : 50);
    }
    park();
}

// Two slots whose bypass references point at each other, set at once: one
// operator sets slot 0's towards 1 and 2's towards 3, the other the reverse.
void cross_op(Op& o, InFlight& f, int me) {
    const int a = o.pick(2) * 2, b = a + 1;
    const int slot = me == 0 ? a : b, other = me == 0 ? b : a;
    const int port = o.pick(kPorts);
    const int kind = o.pick(4);
    const std::uint32_t id = kind == 0 ? 1602 : kind == 1 ? 363 : o.pick(2) ? 364 : 365;
    SetScope scope(slot, soak::set_touches(port, 0, id));
    if (!scope.ok()) return;
    switch (kind) {
    case 0: {
        std::uint16_t rec[4] = {std::uint16_t(o.pick(2)), std::uint16_t(other), std::uint16_t(o.pick(kPorts)), 0};
        Busy bz(f, "R582_SetVar slot " + std::to_string(slot) + " port " + std::to_string(port) + " id 1602 -> slot " +
                       std::to_string(other));
        chassis::set_var(slot, port, 0, 1602, reinterpret_cast<std::uintptr_t>(rec));
        break;
    }
    case 1: {
        std::uint8_t rec[64] = {};
        rec[4] = std::uint8_t(slot);
        std::uint16_t p = std::uint16_t(port);
        std::memcpy(rec + 8, &p, 2);
        Busy bz(f, "R582_SetVar slot " + std::to_string(slot) + " id 363");
        chassis::set_var(slot, port, 0, 363, reinterpret_cast<std::uintptr_t>(rec));
        break;
    }
    default: {
        Busy bz(f, "R582_SetVar slot " + std::to_string(slot) + " id " + std::to_string(id));
        chassis::set_var(slot, port, 0, id, 1);
    }
    }
    ++g_count.sets[0];
}

void operator_thread(int n) {
    // (the cross-slot sets keep going in every phase)
    Op o{std::mt19937(g_opt.seed * 7919 + unsigned(n)), n % 4};
    InFlight& f = *g_ops[std::size_t(n)];
    char name[16];
    std::snprintf(name, sizeof name, "operator%d", n);
    pthread_setname_np(pthread_self(), name);
    while (g_load) {
        switch (n % 4) {
        case 0:
            // About one reload every 20 s of a setting phase on the two of them.
            if (setting_phase() && o.pick(200) == 0) reload_op(o, f);
            else var_op(o, f);
            break;
        case 1: snmp_op(o, f); break;
        case 2: web_op(o, f); break;
        default:
            if (g_opt.cross_slot) cross_op(o, f, n / 4);
            else var_op(o, f);
            break;
        }
        plat::sleep_ms(20 + o.pick(30));
    }
    park();
}

// A load thread that is done stays parked: a thread that ends frees the
// thread-local storage the loaded module gave it, which the thread
// sanitizer cannot follow into the next thread that gets the same memory.
std::atomic<int> g_parked{0};
[[noreturn]] void park() {
    ++g_parked;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

using soak::SlotFaults;
SlotFaults slot_faults(int slot);

// ---- file work ----
void note_update_sent(int slot) {
    std::lock_guard lk(g_slot[std::size_t(slot)].mu);
    ++g_slot[std::size_t(slot)].updates;
}

std::string chassis_root() { return g_opt.run_dir + "/chassis-root"; }
std::string card_root(int slot) { return chassis::slot_dir(g_opt.run_dir, slot) + "/card-root"; }

struct FileState {
    std::mutex mu;
    int busy_slot = -1;
    std::array<std::string, kSlots> good_log;   // md5 of the last whole log
    std::array<std::string, kSlots> good_pair;  // md5 of the last stored archive and its md5 text
};
FileState g_files;

void write_md5(const std::string& dir, const std::string& name, const std::string& md5_name) {
    std::string out;
    run({"md5sum", name}, dir, &out);
    std::ofstream(dir + "/" + md5_name) << out;
}

const char* const kHostile[] = {"dotdot.tar.gz",  "absolute.tar.gz",     "symlink_out.tar.gz", "symlink_then_file.tar.gz",
                                "hardlink_out.tar.gz", "relative_climb.tar.gz", "long_dotdot.tar.gz"};

// A listing of a folder tree (path, size, kind), to see that nothing changed.
std::string tree(const std::string& dir) {
    std::string out;
    std::error_code ec;
    if (!fs::exists(dir)) return out;
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string l = it->path().string();
        if (it->is_regular_file(ec)) l += " " + std::to_string(it->file_size(ec)) + " " + md5_of(it->path().string());
        if (it->is_symlink(ec)) l += " -> " + fs::read_symlink(it->path(), ec).string();
        lines.push_back(l);
    }
    std::sort(lines.begin(), lines.end());
    for (auto& l : lines) out += l + "\n";
    return out;
}

// What outside its staging folder an archive may reach on a card.
std::string card_outside(int slot) {
    const std::string r = card_root(slot);
    return tree(r + "/mnt/flash/logo") + tree(r + "/media/ram/logo") + tree(r + "/mnt/flash/update");
}

std::uint32_t update_word(int slot) {
    std::uint32_t v = 0;
    locked(slot, [&](R582CardObj& o) { v = o.update_state[3]; });
    return v;
}

bool wait_until(const std::function<bool()>& pred, std::int64_t ms) {
    const std::int64_t end = plat::now_ms() + ms;
    while (!pred()) {
        if (plat::now_ms() >= end) return false;
        plat::sleep_ms(50);
    }
    return true;
}

// An exchange's answer within the bound. A card that died on the way may
// take the exchange with it (a log it never sent has no result): then the
// wait ends once the new card has linked, and counts apart.
int g_exchange_starts = 0;  // file thread only
// Whether a file update or a command of the slot was still pending when
// the exchange was asked (an earlier one left without an answer): the
// result the soak reads may be that one's, a refusal among them (its
// archive replaced meanwhile). File thread only.
bool g_exchange_queued = false;
void mark_queued(const R582CardObj& o) { g_exchange_queued = (o.param_modified & 0x180) != 0 || o.update_ports != 0; }
bool answered(int slot, const std::function<bool()>& done) {
    g_exchange_starts = chassis::card_starts(slot);
    std::int64_t linked_since = -1;
    return wait_until([&] {
        if (done()) return true;
        if (chassis::card_starts(slot) == g_exchange_starts) return false;
        if (link_state(slot) != 0) linked_since = -1;
        else if (linked_since < 0) linked_since = plat::now_ms();
        return linked_since >= 0 && plat::now_ms() - linked_since > 60000;
    }, kExchangeMs) && done();
}
std::string unanswered(int slot) {
    return chassis::card_starts(slot) != g_exchange_starts ? "lost with its card" : "no answer";
}

// The md5 sums of the firmware pair a card keeps.
std::string card_pair(int slot) {
    const std::string r = card_root(slot) + "/mnt/flash/update/";
    return md5_of(r + "trc_firmware.tar.gz") + md5_of(r + "md5_trc.txt");
}

// One exchange; "ok", "refused", "lost with its card" or "no answer".
// `sent`: the md5 sums of the archive and of its md5 text as sent.
std::string firmware_exchange(int slot, bool hostile, std::mt19937& rng, std::string* sent = nullptr) {
    const std::string dir = chassis_root() + "/tffs0/R582_TRC";
    fs::create_directories(dir);
    const std::string archive = dir + "/trc_firmware.tar.gz";
    if (hostile) {
        fs::copy_file(std::string(R582_UPDATE_VECTORS) + "/" + kHostile[rng() % std::size(kHostile)], archive,
                      fs::copy_options::overwrite_existing);
    } else {
        const std::string src = g_opt.run_dir + "/firmware-src";
        fs::create_directories(src + "/bin");
        std::ofstream(src + "/bin/app", std::ios::trunc) << "firmware " << rng() << "\n";
        run({"tar", "-czf", archive, "-C", src, "."});
    }
    write_md5(dir, "trc_firmware.tar.gz", "md5_trc.txt");
    if (sent) *sent = md5_of(archive) + md5_of(dir + "/md5_trc.txt");
    const std::string before = card_outside(slot);
    locked(slot, [](R582CardObj& o) {
        mark_queued(o);
        o.update_state[3] = 0xFFFF;
    });
    {
        Touching t(slot, soak::set_touches(0, 0, 1797));
        chassis::set_var(slot, 0, 0, 1797, 2);
    }
    note_update_sent(slot);
    if (!answered(slot, [&] { return update_word(slot) != 0xFFFF; })) return unanswered(slot);
    const bool ok = update_word(slot) == 0;
    if (hostile) {
        if (card_outside(slot) != before)
            fail("slot " + std::to_string(slot) + ": a hostile firmware archive changed files outside its folder");
        return ok ? "ok" : "refused";
    }
    if (ok) {
        std::lock_guard lk(g_files.mu);
        g_files.good_pair[std::size_t(slot)] = card_pair(slot);
    }
    return ok ? "ok" : "refused";
}

std::string logo_exchange(int slot, bool hostile, std::mt19937& rng) {
    const int port = int(rng() % kPorts);
    const std::string dir = chassis_root() + "/yaffs/root/R582_EAS";
    fs::create_directories(dir);
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("r582_card" + std::to_string(slot + 1) + "_", 0) == 0) fs::remove(e.path());
    const std::string name =
        "r582_card" + std::to_string(slot + 1) + "_port" + std::to_string(port + 1) + "_logo.tar.gz";
    if (hostile) {
        fs::copy_file(std::string(R582_UPDATE_VECTORS) + "/" + kHostile[rng() % std::size(kHostile)], dir + "/" + name,
                      fs::copy_options::overwrite_existing);
    } else {
        fs::copy_file(std::string(R582_UPDATE_VECTORS) + "/inside.tar.gz", dir + "/" + name,
                      fs::copy_options::overwrite_existing);
    }
    write_md5(dir, name, "md5_logo_card" + std::to_string(slot + 1) + ".txt");
    const std::string before = card_outside(slot);
    static int good_logos = 0;  // file thread only
    if (!hostile && ++good_logos % 3 == 1 && injected("logo-refused")) {
        say("inject: slot %d logo update answered refused, not sent", slot);
        g_exchange_queued = false;
        locked(slot, [](R582CardObj& o) { o.update_state[3] = 1; });
        return "refused";
    }
    locked(slot, [](R582CardObj& o) {
        mark_queued(o);
        o.update_state[3] = 0xFFFF;
    });
    {
        Touching t(slot, soak::set_touches(port, 0, 2147));
        chassis::set_var(slot, port, 0, 2147, 1);
    }
    if (!answered(slot, [&] { return update_word(slot) != 0xFFFF; })) return unanswered(slot);
    const bool ok = update_word(slot) == 0;
    if (hostile) {
        // The card unpacks after it answered the transfer.
        plat::sleep_ms(10000);
        if (card_outside(slot) != before)
            fail("slot " + std::to_string(slot) + ": a hostile logo archive changed files outside its staging folder");
    }
    return ok ? "ok" : "refused";
}

std::string log_exchange(int slot) {
    locked(slot, [](R582CardObj& o) {
        mark_queued(o);
        o.log_result = 99;
    });
    {
        Touching t(slot, soak::set_touches(0, 0, 1911));
        chassis::set_var(slot, 0, 0, 1911, 4);
    }
    int r = 99;
    if (!answered(slot, [&] {
            locked(slot, [&](R582CardObj& o) { r = o.log_result; });
            return r != 99;
        }))
        return unanswered(slot);
    const std::string got = chassis_root() + "/tffs0/R582_TRC/card" + std::to_string(slot + 1) + "_log.tar.gz";
    if (r == 0) {
        std::lock_guard lk(g_files.mu);
        g_files.good_log[std::size_t(slot)] = md5_of(got);
    }
    return r == 0 ? "ok" : "refused";
}

// ---- the file work every run completes ----
// A logo, a log, a good firmware update and then a hostile one on the same
// slot (its refusal must leave the good pair in place), each held to what
// the card did with it. One a fault took (its card killed, a frame damaged)
// is tried again, after the load too; slots 4 and 5 are away for most of a
// short run, so these go to slots 0 to 3.
struct MustDo {
    const char* what;
    const char* want;
    int tries = 0;
    std::string last;
    bool done = false;
    bool after_load = false;
};
std::array<MustDo, 4> g_must{{{"logo", "ok", 0, "", false, false},
                              {"log", "ok", 0, "", false, false},
                              {"firmware", "ok", 0, "", false, false},
                              {"firmware (hostile)", "refused", 0, "", false, false}}};
constexpr std::size_t kMustFirmware = 2, kMustHostile = 3;
bool settle(const char* when);
bool slot_linked(int slot) {
    int resend = 1;
    locked(slot, [&](R582CardObj& o) { resend = o.resend_all; }, 100);
    return resend <= 0 && link_state(slot) == 0;
}

const char* const kLogoMember = "r582_channel2_index0_0_8x4_1.argb";  // what inside.tar.gz installs

std::string slot_text(int slot) { return "slot " + std::to_string(slot) + ": "; }

bool card_restarted(int slot, int starts) { return chassis::card_starts(slot) != starts; }

// The pair the card keeps after a good update is the one sent.
void check_firmware_kept(int slot, const std::string& sent) {
    const std::string got = card_pair(slot);
    if (got != sent)
        fail(slot_text(slot) + "the firmware pair on the card is not the one sent (card " + got + ", sent " + sent + ")");
}

// The md5 sum of one member of a gzip tar archive ("" when it has none).
std::string member_md5(const std::string& archive, const std::string& member) {
    static std::atomic<int> n{0};
    const std::string dir = g_opt.run_dir + "/member-" + std::to_string(++n);
    fs::create_directories(dir);
    std::string sum;
    if (run({"tar", "-xzf", archive, "-C", dir, member}) == 0) sum = md5_of(dir + "/" + member);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return sum;
}

// The logo's picture lands in the card's logo folder, byte for byte; false
// when the card went before it unpacked.
bool logo_installed(int slot, int starts) {
    const std::string at = card_root(slot) + "/mnt/flash/logo/" + kLogoMember;
    const std::string want = member_md5(std::string(R582_UPDATE_VECTORS) + "/inside.tar.gz", kLogoMember);
    if (want.empty()) {
        fail(slot_text(slot) + "the logo archive has no " + kLogoMember);
        return true;
    }
    if (wait_until([&] { return md5_of(at) == want || card_restarted(slot, starts); }, 60000) && md5_of(at) == want)
        return true;
    if (card_restarted(slot, starts)) return false;
    fail(slot_text(slot) + "the logo the card took is not in its logo folder (" + at + ": \"" + md5_of(at) +
         "\", the archive's member " + want + ")");
    return true;
}

// The uploaded archive holds the card's log file.
void check_log_uploaded(int slot) {
    const std::string got = chassis_root() + "/tffs0/R582_TRC/card" + std::to_string(slot + 1) + "_log.tar.gz";
    const std::string log = card_root(slot) + "/opt/autorun/app/log/app.log";
    const std::string sum = member_md5(got, "./app.log");
    if (sum.empty() || sum != md5_of(log))
        fail(slot_text(slot) + "the uploaded log archive " + got + " does not hold the card's app.log");
}

// Every exchange of the file work, random or every run, goes through
// here and is judged the one way (soak::judge_exchange): its slot busy
// meanwhile, the slot's faults before and after, whether an earlier one
// was still pending. Returns its result.
std::string judged_exchange(int slot, const std::string& what, bool hostile, bool firmware,
                            const std::function<std::string()>& exchange) {
    soak::Exchange e;
    e.what = what;
    e.hostile = hostile;
    e.firmware = firmware;
    {
        std::lock_guard lk(g_files.mu);
        g_files.busy_slot = slot;
    }
    note_trouble(slot);
    e.before = slot_faults(slot);
    e.result = exchange();
    e.queued = g_exchange_queued;
    e.after = slot_faults(slot);
    // A logo's restore and the card's install come after its answer.
    note_trouble(slot, firmware ? 0 : 60000);
    {
        std::lock_guard lk(g_files.mu);
        g_files.busy_slot = -1;
    }
    count_file(what, e.result);
    for (const std::string& f : soak::judge_exchange(e)) fail(slot_text(slot) + f);
    return e.result;
}

// One try of g_must[k] on `slot`: true when it completed and its result was
// checked (a check that failed has said so), false when a fault took it.
bool must_do(std::size_t k, int slot, std::mt19937& rng) {
    MustDo& m = g_must[k];
    const int starts = chassis::card_starts(slot);
    std::string sent;
    const std::string result = judged_exchange(slot, m.what, k == kMustHostile, k >= kMustFirmware, [&] {
        if (k == 0) {
            std::error_code ec;
            fs::remove(card_root(slot) + "/mnt/flash/logo/" + kLogoMember, ec);
            return logo_exchange(slot, false, rng);
        }
        if (k == 1) return log_exchange(slot);
        return firmware_exchange(slot, k == kMustHostile, rng, &sent);
    });
    ++m.tries;
    m.last = result;
    say("file work (every run): slot %d %s: %s", slot, m.what, result.c_str());
    if (k == kMustHostile && result == "ok") return true;  // failed above
    if (result != m.want) return false;
    if (k == 0) return logo_installed(slot, starts);
    if (k == 1) {
        check_log_uploaded(slot);
    } else if (k == kMustFirmware) {
        // The card reboots onto the stored update; the next exchange is
        // asked at once, while it restarts, and waits for its full resend.
        check_firmware_kept(slot, sent);
    } else {
        std::lock_guard lk(g_files.mu);
        if (card_pair(slot) != g_files.good_pair[std::size_t(slot)])
            fail(slot_text(slot) + "the last good firmware pair is not intact after a hostile update was refused");
    }
    return true;
}

int g_must_fw_slot = -1;  // where the good firmware landed: the hostile one goes there

// Under the load, until it ends. An update waits while its slot has
// parameters to send, so under the operators' sets a run may end with one
// still queued: what is left is done once every card has settled after the
// load (two tries each, on linked slots).
void must_file_work(std::mt19937& rng, bool under_load) {
    int tries = 0;
    const std::int64_t give_up = plat::now_ms() + kLinkMs;
    for (std::size_t k = 0; k < g_must.size();) {
        if (g_must[k].done) {
            ++k;
            continue;
        }
        if (under_load ? !g_load : (tries >= 2 * int(g_must.size()) || plat::now_ms() > give_up)) break;
        const int slot = k == kMustHostile ? g_must_fw_slot : int(rng() % 4);
        bool busy;
        {
            std::lock_guard lk(g_slot[std::size_t(slot)].mu);
            busy = g_slot[std::size_t(slot)].busy;
        }
        // Not behind a card's whole resend after its start, but the
        // hostile update: it goes while the good one's card restarts.
        if (busy || (k != kMustHostile && !slot_linked(slot))) {
            plat::sleep_ms(500);
            continue;
        }
        say("file work (every run%s): slot %d %s", under_load ? "" : ", after the load", slot, g_must[k].what);
        ++tries;
        const bool ok = must_do(k, slot, rng);
        if (ok) {
            g_must[k].done = true;
            g_must[k].after_load = !under_load;
            if (k == kMustFirmware) g_must_fw_slot = slot;
        }
        if (!(ok && k == kMustFirmware)) plat::sleep_ms(2000);
    }
}

void collect_damage(int slot, bool all = false);

// After the load: the rest of the every-run file work; the card a good
// update rebooted links and settles again before the checks.
void finish_file_work() {
    if (std::all_of(g_must.begin(), g_must.end(), [](const MustDo& m) { return m.done; })) return;
    // A line fault the load armed and no frame met yet would take the next
    // one of its kind (a log upload's start frame goes unanswered).
    for (int s = 0; s < kSlots; ++s)
        if (plat::FpgaModel* m = chassis::card_fpga(s)) {
            collect_damage(s);
            plat::set_line_fault(*m, plat::LineDir::to_card, 0x0A01, plat::kAnyCnt, 0);
            plat::set_line_fault(*m, plat::LineDir::to_chassis, std::uint16_t(R582_LOG_TRANS_CMD), plat::kAnyCnt, 0);
        }
    std::mt19937 rng(g_opt.seed * 37 + 11);
    must_file_work(rng, false);
    settle("after the file work");
}

void check_must_file_work() {
    for (const MustDo& m : g_must)
        if (!m.done)
            fail("file work: the run ended without a " + std::string(m.what) + " exchange " + m.want +
                 " and checked (" + std::to_string(m.tries) + " tries" + (m.last.empty() ? "" : ", the last " + m.last) +
                 ")");
}

void file_thread() {
    pthread_setname_np(pthread_self(), "file work");
    std::mt19937 rng(g_opt.seed * 31 + 5);
    must_file_work(rng, true);
    while (g_load) {
        const int slot = int(rng() % kSlots);
        {
            std::lock_guard lk(g_slot[std::size_t(slot)].mu);
            if (g_slot[std::size_t(slot)].busy) continue;
        }
        const int kind = int(rng() % 5);
        const bool hostile = rng() % 3 == 0 && kind <= 2;  // a log has no archive to make hostile
        const std::string what = std::string(kind == 0 ? "firmware" : kind <= 2 ? "logo" : "log") +
                                 (hostile ? " (hostile)" : "");
        // An exchange left without a result word is counted, not failed: the
        // task that runs it is held to its bounds by the watchdog.
        const std::string result = judged_exchange(slot, what, hostile, kind == 0, [&] {
            if (kind == 0) return firmware_exchange(slot, hostile, rng);
            if (kind <= 2) return logo_exchange(slot, hostile, rng);
            return log_exchange(slot);
        });
        say("file work: slot %d %s: %s", slot, what.c_str(), result.c_str());
        plat::sleep_ms(2000);
    }
    park();
}

// ---- the link's refusals ----
// Neither side may refuse a frame of the other but one a line fault
// damaged. The module's console lines come with the task that printed
// them: a slot's command task names its slot (the card's console echo,
// ChildCardPrint, is the card's and in its log).
struct Refusal {
    int slot;
    std::string where, line;
    chassis::LinkLine l;
    std::int64_t at = -1;  // virtual ms, on the chassis's side
};
struct LinkWatch {
    std::mutex mu;
    std::map<std::string, std::string> partial;  // task -> its line so far
    std::map<std::string, std::size_t> last;     // task -> its last refusal, for the id line after it
    std::vector<Refusal> chassis;
    std::array<int, kSlots> reread{};
    // The damaged frames' checksum words per slot and side, by LineDir,
    // as collected so far, and the model's count they were collected up to.
    std::array<std::array<std::vector<std::uint32_t>, 2>, kSlots> damaged;
    std::array<std::array<std::uint32_t, 2>, kSlots> damage_seen{};
    int damage_lost = 0;
    // A card frame that tore the chassis's copy and never came: its card
    // was killed or stopped before announcing it, or the line held its
    // announcement. Each end (up to the slot's next handshake) and each
    // hold explains one refusal on the chassis's side.
    std::array<std::vector<soak::Span>, kSlots> kills, holds;
    // Chassis frames written over one the card had not read, as collected
    // so far, and the model's count they were collected up to.
    std::array<std::vector<plat::Overwrite>, kSlots> overwritten;
    std::array<std::uint32_t, kSlots> over_seen{};
    int over_lost = 0;
};
LinkWatch g_link;

// A card's end, by a kill or the stop after the load: it may have died
// with its next frame half written.
void card_ends(int slot) {
    note_trouble(slot);
    std::lock_guard lk(g_link.mu);
    g_link.kills[std::size_t(slot)].push_back({plat::now_ms(), -1});
}

bool kill_card(int slot, pid_t pid) {
    card_ends(slot);
    g_link_excused[std::size_t(slot)] = true;
    return chassis::kill_card_process(slot, pid, SIGKILL);
}

void hold_line(int slot, plat::FpgaModel& m, bool held) {
    note_trouble(slot, held ? 0 : 10 * 20 * kTickMs);
    if (held) {
        g_link_excused[std::size_t(slot)] = true;
        std::lock_guard lk(g_link.mu);
        g_link.holds[std::size_t(slot)].push_back({plat::now_ms(), -1});
    }
    plat::set_line_held(m, held);
    if (!held) {
        std::lock_guard lk(g_link.mu);
        // The chassis holds a torn copy for up to 8 looks before it refuses
        // it: that many looks' time more, and one to spare.
        if (!g_link.holds[std::size_t(slot)].empty())
            g_link.holds[std::size_t(slot)].back().to = plat::now_ms() + 10 * 20 * kTickMs;
    }
}


int task_slot(const std::string& task) {
    int slot = -1;
    return std::sscanf(task.c_str(), "tCmdProc%d-", &slot) == 1 && slot >= 0 && slot < kSlots ? slot : -1;
}

void console_line(const std::string& task, const std::string& line) {
    if (line.rfind("R582_id:", 0) == 0 && g_link.last.count(task)) {
        g_link.chassis[g_link.last[task]].line += " (" + line + ")";
        g_link.last.erase(task);
        return;
    }
    g_link.last.erase(task);
    const chassis::LinkLine l = chassis::chassis_link_line(line);
    const int slot = task_slot(task);
    if (slot >= 0 && line.rfind("return ,ret = ", 0) == 0) {
        g_update_ended[std::size_t(slot)] = plat::now_ms();
        note_trouble(slot);
    }
    if (slot >= 0 && chassis::handshake_line(line))
        for (auto& k : g_link.kills[std::size_t(slot)])
            if (k.to < 0) k.to = plat::now_ms();
    // A handshake and the card's start notice mark everything for the card,
    // and so does a PSI parse pass at its end.
    if (slot >= 0 && (chassis::handshake_line(line) || line.rfind("dectec dsp start", 0) == 0)) note_full_resend(slot);
    int parsed = -1;
    if (line.find("r582_task_ts_parse, parse_start_flag") != std::string::npos &&
        std::sscanf(line.c_str(), "R582_slot:%d", &parsed) == 1 && parsed >= 0 && parsed < kSlots) {
        g_parse_at[std::size_t(parsed)] = plat::now_ms();
        ++g_parse_passes[std::size_t(parsed)];
        note_full_resend(parsed);
    }
    if (l.kind == chassis::LinkLine::reread && slot >= 0) ++g_link.reread[std::size_t(slot)];
    if (l.kind != chassis::LinkLine::refused) return;
    g_link.last[task] = g_link.chassis.size();
    const std::int64_t now = plat::now_ms();
    char at[48];
    std::snprintf(at, sizeof at, " at %.1f s", double(now) / 1000);
    g_link.chassis.push_back({slot, "console of task " + (task.empty() ? std::string("(none)") : task) + at, line, l, now});
}

void watch_link() {
    chassis::set_console_observer([](const std::string& task, std::string_view text) {
        if (task.rfind("ChildCardPrint", 0) == 0) return;
        std::lock_guard lk(g_link.mu);
        std::string& part = g_link.partial[task];
        part.append(text);
        for (std::size_t nl; (nl = part.find('\n')) != std::string::npos; part.erase(0, nl + 1))
            console_line(task, part.substr(0, nl));
        if (part.size() > 4096) {
            console_line(task, part);
            part.clear();
        }
    });
}

// Takes the slot's damage records the model still keeps; called before
// each arming, so that none is dropped from its ring.
void collect_damage(int slot, bool all) {
    plat::FpgaModel* m = chassis::card_fpga(slot);
    if (!m) return;
    std::lock_guard lk(g_link.mu);
    for (plat::LineDir d : {plat::LineDir::to_chassis, plat::LineDir::to_card}) {
        auto& sums = g_link.damaged[std::size_t(slot)][int(d)];
        std::uint32_t& seen = g_link.damage_seen[std::size_t(slot)][int(d)];
        const std::size_t had = sums.size();
        const std::uint32_t total = plat::line_damage(*m, d, seen, &sums);
        g_link.damage_lost += int(total - seen) - int(sums.size() - had);
        if (total != seen) note_trouble(slot);
        seen = total;
    }
    // Under the load only those whose card has looked again or started
    // since: whether it was away is known then.
    auto& recs = g_link.overwritten[std::size_t(slot)];
    std::uint32_t& seen = g_link.over_seen[std::size_t(slot)];
    const std::size_t had = recs.size();
    const std::uint32_t upto = plat::chassis_overwrites(*m, seen, &recs, !all);
    g_link.over_lost += int(upto - seen) - int(recs.size() - had);
    seen = upto;
}

struct LinkCounts {
    int refused = 0, damaged = 0, held = 0, killed = 0;
    int unexplained() const { return refused - damaged - held - killed; }
};
LinkCounts g_link_chassis, g_link_card;

// A refusal is explained by a damaged frame of its slot and direction with
// its checksum word; each damaged frame explains one refusal.
bool damaged(const Refusal& r, plat::LineDir d) {
    if (r.slot < 0 || !r.l.has_sum) return false;
    auto& sums = g_link.damaged[std::size_t(r.slot)][int(d)];
    auto it = std::find(sums.begin(), sums.end(), r.l.sum);
    if (it == sums.end()) return false;
    sums.erase(it);
    return true;
}

// A chassis refusal inside one of the slot's spans not yet used.
bool within(const Refusal& r, std::array<std::vector<soak::Span>, kSlots>& spans) {
    if (r.slot < 0 || r.at < 0) return false;
    for (auto& s : spans[std::size_t(r.slot)])
        if (!s.used && s.holds(r.at)) return s.used = true;
    return false;
}

// The failures of one side's refusals that no damage explains.
std::vector<std::string> hold_refusals(const std::vector<Refusal>& rs, plat::LineDir d, const char* side,
                                       const char* frames, LinkCounts& n) {
    std::vector<std::string> out;
    int unexplained = 0;
    const bool chassis = d == plat::LineDir::to_chassis;
    for (const Refusal& r : rs) {
        ++n.refused;
        if (damaged(r, d)) {
            ++n.damaged;
        } else if (chassis && within(r, g_link.holds)) {
            ++n.held;
        } else if (chassis && within(r, g_link.kills)) {
            ++n.killed;
        } else if (++unexplained <= 20) {
            out.push_back((r.slot < 0 ? std::string("no slot") : "slot " + std::to_string(r.slot)) + " " + side +
                          ": refused " + frames + " no fault explains: " + r.where + ": " + r.line);
        }
    }
    if (unexplained > 20)
        out.push_back(std::string(side) + ": " + std::to_string(unexplained - 20) + " more unexplained refusals");
    return out;
}

// A chassis frame written over one the card had not read is lost, unless
// its card was away (killed, or stopped at the end, before it looked again)
// or its line held: the card could not read it then.
struct OverwriteCounts {
    int total = 0, held = 0, away = 0, unexplained = 0;
    unsigned card = 0;
};
OverwriteCounts g_overwrites;

std::vector<std::string> hold_overwrites() {
    std::vector<std::string> out;
    for (int s = 0; s < kSlots; ++s) {
        if (plat::FpgaModel* m = chassis::card_fpga(s)) g_overwrites.card += plat::overwrite_counts(*m).card;
        for (const plat::Overwrite& o : g_link.overwritten[std::size_t(s)]) {
            const int frames = 1 + o.more;
            g_overwrites.total += frames;
            const std::int64_t at = o.t_ns / 1000000;
            const soak::OverwriteCause why = soak::overwrite_cause(o.held, o.away, at, g_link.kills[std::size_t(s)]);
            if (why == soak::OverwriteCause::held) {
                g_overwrites.held += frames;
            } else if (why == soak::OverwriteCause::away) {
                g_overwrites.away += frames;
            } else if ((g_overwrites.unexplained += frames) - frames < 20) {
                char t[32];
                std::snprintf(t, sizeof t, " at %.1f s", double(at) / 1000);
                out.push_back("slot " + std::to_string(s) + ": chassis frame " + plat::overwrite_text(o) + t +
                              ", before the card read it: no fault explains it");
            }
        }
    }
    if (g_overwrites.unexplained > 20)
        out.push_back(std::to_string(g_overwrites.unexplained - 20) + " more chassis frames written over unread ones");
    if (g_link.over_lost > 0)
        out.push_back(std::to_string(g_link.over_lost) +
                      " chassis overwrites went from the model's record before they were taken");
    return out;
}

// After the cards stopped: every refusal on either side against the
// frames the line faults damaged, and every chassis frame written over an
// unread one against the faults that explain it.
void check_link() {
    for (int s = 0; s < kSlots; ++s) collect_damage(s, true);
    std::vector<Refusal> card;
    for (int s = 0; s < kSlots; ++s)
        for (auto& r : chassis::card_log_refusals(chassis::slot_dir(g_opt.run_dir, s)))
            card.push_back({s, r.where, r.line, r.l});
    std::vector<std::string> failed;
    {
        std::lock_guard lk(g_link.mu);
        failed = hold_refusals(g_link.chassis, plat::LineDir::to_chassis, "chassis", "a card frame", g_link_chassis);
        for (auto& f : hold_refusals(card, plat::LineDir::to_card, "card", "a chassis frame", g_link_card))
            failed.push_back(f);
        if (g_link.damage_lost > 0)
            failed.push_back(std::to_string(g_link.damage_lost) +
                             " damaged frames went from the model's record before they were taken");
        for (auto& f : hold_overwrites()) failed.push_back(f);
    }
    for (const auto& f : failed) fail(f);
}

SlotFaults slot_faults(int slot) {
    plat::FpgaModel* m = chassis::card_fpga(slot);
    const std::uint32_t down = m ? plat::line_fault_hits(*m, plat::LineDir::to_card) : 0;
    const std::uint32_t up = m ? plat::line_fault_hits(*m, plat::LineDir::to_chassis) : 0;
    std::lock_guard lk(g_link.mu);
    return {g_link.kills[std::size_t(slot)].size(), g_link.holds[std::size_t(slot)].size(), down, up,
            chassis::card_starts(slot)};
}

// ---- faults ----
void sleep_while_load(std::int64_t ms) {
    const std::int64_t end = plat::now_ms() + ms;
    while (g_load && plat::now_ms() < end) plat::sleep_ms(100);
}

// A card silent for its whole time must have raised the card-lost alarm.
void mark_silent(int slot, bool silent) {
    note_trouble(slot);
    std::lock_guard lk(g_slot[std::size_t(slot)].mu);
    SlotFault& f = g_slot[std::size_t(slot)];
    if (!silent && f.silent_since >= 0 && plat::now_ms() - f.silent_since >= kSilentMs) f.lost_expected = true;
    g_link_excused[std::size_t(slot)] = true;
    f.silent_since = silent ? plat::now_ms() : -1;
}

std::uint16_t card_flag(int slot) {
    plat::FpgaModel* m = chassis::card_fpga(slot);
    return m ? plat::ChassisWindow(*m).read16(plat::kWinCardFlag) : 0;
}

void come_back(int slot) {
    sleep_while_load(kSilentMs);
    mark_silent(slot, false);
    wait_until([&] { return chassis::card_pid(slot) < 0; }, 60000);
    std::string err;
    if (!chassis::start_card_process(slot, {R582_APP, g_opt.run_dir, g_opt.scale, true}, &err))
        fail("slot " + std::to_string(slot) + ": " + err);
    say("faults: slot %d card back", slot);
}

// Kills the slot's card while it stands inside its start handshake, keeps
// it away past the lost-card limit, then lets it come back.
void handshake_death(int slot) {
    chassis::set_card_restart(slot, false);
    const pid_t old = chassis::card_pid(slot);
    if (old > 0) kill_card(slot, old);
    wait_until([&] { return chassis::card_pid(slot) < 0; }, 60000);
    // A new card writes its start code; frozen right then, it never answers
    // the chassis's first code.
    std::string err;
    if (!chassis::start_card_process(slot, {R582_APP, g_opt.run_dir, g_opt.scale, false}, &err)) {
        fail("slot " + std::to_string(slot) + ": " + err);
        return;
    }
    const pid_t pid = chassis::card_pid(slot);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((card_flag(slot) & link::kStartCode1Mask) != link::kStartCode1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    kill_card(slot, pid);
    const bool in_handshake = (card_flag(slot) & link::kStartCode1Mask) == link::kStartCode1;
    mark_silent(slot, true);
    ++g_count.kills;
    if (in_handshake) ++g_count.handshake_kills;
    say("faults: slot %d card killed inside its start handshake (%s); away for %lld s", slot,
        in_handshake ? "start code on the flag" : "missed the handshake", static_cast<long long>(kSilentMs / 1000));
    come_back(slot);
}

// Kills the slot's linked card and keeps it away past the lost-card limit.
void plain_death(int slot) {
    chassis::set_card_restart(slot, false);
    const pid_t pid = chassis::card_pid(slot);
    if (pid > 0) kill_card(slot, pid);
    mark_silent(slot, true);
    ++g_count.kills;
    say("faults: slot %d card killed; away for %lld s", slot, static_cast<long long>(kSilentMs / 1000));
    come_back(slot);
}

// The slot's card stops answering (its line held) past the lost-card limit
// and then comes back.
void long_silence(int slot) {
    plat::FpgaModel* m = chassis::card_fpga(slot);
    if (!m) return;
    hold_line(slot, *m, true);
    mark_silent(slot, true);
    ++g_count.silences;
    say("faults: slot %d card silent for %lld s", slot, static_cast<long long>(kSilentMs / 1000));
    sleep_while_load(kSilentMs);
    mark_silent(slot, false);
    hold_line(slot, *m, false);
    say("faults: slot %d card answers again", slot);
    // A container it left unanswered stays lost until a full resend: once
    // the link is back and the hold's span over, a reload sends it all.
    if (!wait_until([&] { return link_state(slot) == 0 || !g_load; }, kLinkMs) || !g_load) return;
    plat::sleep_ms(10 * 20 * kTickMs + 2 * kResendLagMs);
    while (g_load && !reload(slot)) plat::sleep_ms(1000);
    if (g_load) say("faults: slot %d reloaded after its silence", slot);
}

void special_fault(int slot, void (*fn)(int)) {
    {
        std::lock_guard lk(g_slot[std::size_t(slot)].mu);
        g_slot[std::size_t(slot)].busy = true;
    }
    if (!g_opt.queued_update)
        wait_until([&] {
            std::lock_guard lk(g_files.mu);
            return g_files.busy_slot != slot;
        }, kLinkMs);
    fn(slot);
    std::lock_guard lk(g_slot[std::size_t(slot)].mu);
    g_slot[std::size_t(slot)].busy = false;
}

// ---- injected faults ----
// Slot 2's card process stopped while it lives: its link hangs.
void stop_card_a_while(int slot) {
    const pid_t pid = chassis::card_pid(slot);
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return;
    note_trouble(slot);
    say("inject: slot %d card process %d stopped for 120 s", slot, int(pid));
    plat::sleep_ms(120000);
    ::kill(pid, SIGCONT);
    note_trouble(slot, 10 * 20 * kTickMs);
    say("inject: slot %d card process %d goes on", slot, int(pid));
}

// A chassis frame of the slot written over before its card read it, the
// card there and its line free: no fault of the soak's explains it.
void overwrite_a_frame(int slot) {
    plat::FpgaModel* m = chassis::card_fpga(slot);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (m && g_load && std::chrono::steady_clock::now() < until) {
        bool quiet;
        {
            std::lock_guard lk(g_slot[std::size_t(slot)].mu);
            quiet = !g_slot[std::size_t(slot)].busy && g_slot[std::size_t(slot)].silent_since < 0;
        }
        if (quiet && link_state(slot) == 0 && plat::overwrite_pending_chassis_frame(*m)) {
            say("inject: slot %d chassis frame written over before its card read it", slot);
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    fail("--inject chassis-overwrite: no chassis frame of slot " + std::to_string(slot) + " was pending to write over");
}

void inject_faults() {
    sleep_while_load(30000);
    if (injected("set-hold")) {
        say("inject: slot 3's set semaphore held for 30 s");
        locked(3, [](R582CardObj&) { plat::sleep_ms(30000); });
        say("inject: slot 3's set semaphore given back");
    }
    if (injected("card-abort")) {
        const pid_t pid = chassis::card_pid(1);
        note_trouble(1);
        if (pid > 0 && ::kill(pid, SIGABRT) == 0) say("inject: slot 1 card process %d sent SIGABRT", int(pid));
    }
    if (injected("card-stop")) special_fault(2, stop_card_a_while);
    if (injected("chassis-overwrite")) overwrite_a_frame(0);
}

void fault_thread() {
    pthread_setname_np(pthread_self(), "faults");
    std::mt19937 rng(g_opt.seed * 131 + 7);
    sleep_while_load(30000);
    // Two slots away past the lost-card limit, each its own way.
    std::thread hs(special_fault, 4, g_opt.handshake ? handshake_death : plain_death);
    std::thread ls(special_fault, 5, long_silence);
    std::thread inj(inject_faults);
    while (g_load) {
        sleep_while_load(20000 + std::int64_t(rng() % 40000));
        if (!g_load) break;
        int slot = int(rng() % 4);
        {
            // A quarter of the time the slot busy with a file exchange.
            std::lock_guard lk(g_files.mu);
            if (g_files.busy_slot >= 0 && g_files.busy_slot < 4 && rng() % 4 == 0) slot = g_files.busy_slot;
        }
        {
            std::lock_guard lk(g_slot[std::size_t(slot)].mu);
            if (g_slot[std::size_t(slot)].busy) continue;  // an injected fault's
        }
        plat::FpgaModel* m = chassis::card_fpga(slot);
        switch (rng() % 3) {
        case 0: {
            const pid_t pid = chassis::card_pid(slot);
            if (pid > 0 && kill_card(slot, pid)) {
                ++g_count.kills;
                std::lock_guard lk(g_slot[std::size_t(slot)].mu);
                ++g_slot[std::size_t(slot)].kills;
            }
            say("faults: slot %d card killed", slot);
            break;
        }
        case 1: {
            // Parameter containers to the card and log frames to the chassis
            // arrive damaged.
            const std::uint16_t n = std::uint16_t(1 + rng() % 3);
            if (m) {
                collect_damage(slot);
                plat::set_line_fault(*m, plat::LineDir::to_card, 0x0A01, plat::kAnyCnt, n);
                plat::set_line_fault(*m, plat::LineDir::to_chassis, std::uint16_t(R582_LOG_TRANS_CMD),
                                     plat::kAnyCnt, 1);
            }
            ++g_count.line_faults;
            say("faults: slot %d line damages the next %d containers", slot, int(n));
            break;
        }
        default: {
            // The line is late: held for a few seconds.
            if (!m) break;
            const std::int64_t ms = 2000 + std::int64_t(rng() % 8000);
            hold_line(slot, *m, true);
            plat::sleep_ms(ms);
            hold_line(slot, *m, false);
            ++g_count.pauses;
            say("faults: slot %d line held %lld ms", slot, static_cast<long long>(ms));
        }
        }
    }
    hs.join();
    inj.join();
    ls.join();
    park();
}

// ---- the card's registry read-out ----
// app_r582 --sim writes it at SIGUSR1: a "registry" line per field of the
// block translation tables, then "end N".
struct RegistryLine {
    unsigned type, track, offset;
    int port, id;
    std::string module, range, value;
};
struct RegistryReadout {
    bool written = false;
    std::vector<RegistryLine> lines;
    std::vector<std::string> unreadable;
    long end = -1;
};

RegistryReadout read_registry(int slot) {
    RegistryReadout r;
    const std::string file = card_root(slot) + "/registry-readout.txt";
    std::error_code ec;
    fs::remove(file, ec);
    const pid_t pid = chassis::card_pid(slot);
    const auto whole = [&] {
        const std::string t = read_file(file);
        return t.rfind("end ", 0) == 0 || t.find("\nend ") != std::string::npos;
    };
    if (pid <= 0 || ::kill(pid, SIGUSR1) != 0) return r;
    wait_until([&] { return fs::exists(file) && whole(); }, 240000);
    r.written = fs::exists(file);
    std::ifstream in(file);
    for (std::string l; r.written && std::getline(in, l);) {
        char module[40], range[32], value[16];
        RegistryLine x{};
        if (std::sscanf(l.c_str(), "registry %x %d %u %u %39s %d %31s %15s", &x.type, &x.port, &x.track, &x.offset,
                        module, &x.id, range, value) == 8) {
            x.module = module;
            x.range = range;
            x.value = value;
            r.lines.push_back(x);
        } else if (std::sscanf(l.c_str(), "end %ld", &r.end) != 1) {
            r.unreadable.push_back(l);
        }
    }
    return r;
}

// ---- the watchdog ----
// The debugger writes to a file: while it holds this process stopped,
// nothing here could drain a pipe.
std::string all_stacks() {
    const std::string file = g_opt.run_dir + "/stacks.txt";
    const std::string pid = std::to_string(getpid());
    const char* argv[] = {"gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "set pagination off",
                          "-ex", "thread apply all bt 30", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t child = -1;
    if (posix_spawnp(&child, "gdb", &fa, nullptr, const_cast<char**>(argv), environ) == 0) {
        int st = 0;
        waitpid(child, &st, 0);
    }
    posix_spawn_file_actions_destroy(&fa);
    return read_file(file);
}

// A stall is reported with every other one that shows within a quarter of
// the bound after it (a deadlock's victims come after its first), each by
// the thread or task that stands, then the stacks of all threads.
std::atomic<bool> g_stall_reported{false};
std::int64_t g_first_stall = -1;  // watchdog thread only
std::map<std::string, std::string> g_stalls;

void stall(const std::string& who, const std::string& what) {
    if (g_stall_reported || g_stalls.count(who)) return;
    g_stalls[who] = what;
    if (g_first_stall < 0) g_first_stall = plat::now_ms();
}

void report_stalls() {
    if (g_first_stall < 0 || g_stall_reported || plat::now_ms() - g_first_stall < kHoldMs / 4) return;
    std::string holders;
    for (int s = 0; s < kSlots; ++s) {
        std::string o = chassis::semaphore_owner(set_sem(s));
        if (!o.empty()) holders += " semR582SetVar[" + std::to_string(s) + "] held by " + o + ";";
    }
    for (const auto& [who, what] : g_stalls) fail("stall: " + who + " " + what);
    if (!holders.empty()) say("stall: at this moment%s", holders.c_str());
    std::string stacks = all_stacks();
    {
        std::lock_guard lk(g_out_mu);
        std::printf("==== stacks of all threads (also in %s/stacks.txt)\n%s==== end of stacks\n", g_opt.run_dir.c_str(),
                    stacks.c_str());
        std::fflush(stdout);
    }
    g_stall_reported = true;
}

struct Delivery {
    std::int64_t pending_since = -1;
    std::uint64_t saves_then = 0;
    soak::Waits waits_then;
    std::int64_t blocked_then = 0;
};

// The longest span a delivery task sent nothing while changes waited.
struct SendSpan {
    std::int64_t ms = 0, waited_ms = 0, delays = 0, blocked_ms = 0;
    std::string task;
};
SendSpan g_send_longest;  // under g_count.mu

// A send step's waits against their total, the time outside them against
// the bound of that part.
void check_send_step(const std::string& task, std::int64_t t, const soak::Waits& w, std::int64_t blocked) {
    const std::int64_t waited = w.ticks * kTickMs, outside = std::max<std::int64_t>(0, t - waited - blocked);
    const std::int64_t outside_bound = kOutsideMs + w.delays * kOutsidePerDelayMs;
    note_stall(task + " sending", t, 0);
    g_near.note(task + " waits", task + " sending: its waits", waited, kSendWaitsMs);
    g_near.note(task + " locks", task + " sending: its waits for the slot's lock", blocked, kSendWaitsMs);
    g_near.note(task + " outside", task + " sending: outside its waits", outside, outside_bound);
    {
        std::lock_guard lk(g_count.mu);
        if (t > g_send_longest.ms) g_send_longest = {t, waited, w.delays, blocked, task};
    }
    if (waited > kSendWaitsMs)
        stall("task " + task, "has waited " + std::to_string(waited / 1000) + " s in its delays while changes wait, "
                                  "sending nothing (a send step's waits are " + std::to_string(kSendWaitsMs / 1000) + " s)");
    else if (blocked > kSendWaitsMs)
        stall("task " + task, "has waited " + std::to_string(blocked / 1000) + " s for the slot's lock while changes "
                                  "wait, sending nothing (bound " + std::to_string(kSendWaitsMs / 1000) + " s)");
    else if (outside > outside_bound)
        stall("task " + task, "has sent nothing for " + std::to_string(t / 1000) + " s while changes wait, " +
                                  std::to_string(outside / 1000) + " s of it outside its waits (bound " +
                                  std::to_string(outside_bound / 1000) + " s)");
}

// A card link lost while the process it linked with lives, and nothing the
// soak did explains it.
std::array<soak::LinkHang, kSlots> g_hang;
std::atomic<bool> g_cards_stopping{false};
void check_links(const std::array<bool, kSlots>& alarm) {
    if (g_cards_stopping) return;
    const std::int64_t now = plat::now_ms();
    for (int s = 0; s < kSlots; ++s) {
        bool excused = g_link_excused[std::size_t(s)].exchange(false);
        // The loss follows the update's end in the same cycle; once seen
        // lost, the loss stays excused until the link is up again.
        const std::int64_t ended = g_update_ended[std::size_t(s)];
        excused = excused || (ended >= 0 && now - ended <= 60000);
        {
            std::lock_guard lk(g_slot[std::size_t(s)].mu);
            excused = excused || g_slot[std::size_t(s)].silent_since >= 0;
        }
        {
            std::lock_guard lk(g_link.mu);
            for (const auto& h : g_link.holds[std::size_t(s)]) excused = excused || h.to < 0 || h.to >= now;
            // A killed card's link stands until the chassis notices: up to
            // the slot's next handshake it is the dead card's.
            for (const auto& k : g_link.kills[std::size_t(s)]) excused = excused || k.to < 0;
        }
        const std::string f = g_hang[std::size_t(s)].step(s, excused, link_state(s), alarm[std::size_t(s)],
                                                          chassis::card_pid(s), chassis::card_starts(s));
        if (!f.empty()) fail(f);
    }
}

void status_thread(int slot) {
    char name[16];
    std::snprintf(name, sizeof name, "tStatus%d", slot);
    pthread_setname_np(pthread_self(), name);
    StatusPoll& p = g_poll[std::size_t(slot)];
    for (;;) {
        {
            std::unique_lock lk(p.mu);
            if (p.pausers > 0) {
                lk.unlock();
                taskDelay(2);
                continue;
            }
            p.running = true;
        }
        p.in_since = plat::now_ms();
        chassis::call_status(slot);
        p.in_since = -1;
        {
            std::lock_guard lk(p.mu);
            p.running = false;
        }
        ++p.passes;
        taskDelay(100);
    }
}

bool card_lost_alarm(const chassis::AlarmRec& a, int slot) {
    if (a.path.size() < 2 || a.path[0].first != 1 || a.path[0].second != slot + 1) return false;
    return a.path[1].first == 0x801;
}

void watchdog_thread() {
    pthread_setname_np(pthread_self(), "watchdog");
    soak::install_delay_count();
    std::array<Delivery, kSlots> d{};
    std::array<bool, kSlots> lost_active{};
    for (;;) {
        plat::sleep_ms(1000);
        const std::int64_t now = plat::now_ms();
        // The models' records of damage and overwrites, before their rings wrap.
        for (int s = 0; s < kSlots; ++s) collect_damage(s);
        // Operators' calls.
        for (std::size_t n = 0; n < g_ops.size(); ++n) {
            std::lock_guard lk(g_ops[n]->mu);
            if (g_ops[n]->since < 0) continue;
            const std::int64_t t = now - g_ops[n]->since;
            note_stall("operator" + std::to_string(n) + " " + g_ops[n]->what, t, kHoldMs, "operator" + std::to_string(n));
            if (t > kHoldMs)
                stall("operator" + std::to_string(n), "(" + g_ops[n]->what + ") has not returned for " +
                      std::to_string(t / 1000) + " s (bound " + std::to_string(kHoldMs / 1000) + " s)");
        }
        // Tasks waiting for a semaphore, and their saves.
        std::map<std::string, chassis::TaskProgress> tasks;
        for (const auto& t : chassis::task_progress()) {
            if (!t.running) continue;
            tasks[t.name] = t;
            if (t.blocked_since_ms < 0) continue;
            const std::int64_t w = now - t.blocked_since_ms;
            note_stall(t.name + " waiting for a semaphore", w, kHoldMs);
            if (w > kHoldMs)
                stall("task " + t.name, "has waited " + std::to_string(w / 1000) + " s for a semaphore (bound " +
                                            std::to_string(kHoldMs / 1000) + " s)");
        }
        for (int s = 0; s < kSlots; ++s) {
            // The status poll.
            const std::int64_t in = g_poll[std::size_t(s)].in_since;
            if (in >= 0) {
                note_stall("status poll of slot " + std::to_string(s), now - in, kPollMs);
                if (now - in > kPollMs)
                    stall("the status poll of slot " + std::to_string(s),
                          "has not returned for " + std::to_string((now - in) / 1000) + " s");
            }
            // The delivery task: pending changes go out within one send step.
            const std::string task = "tCmdProc" + std::to_string(s) + "-1";
            auto it = tasks.find(task);
            if (it == tasks.end()) continue;
            bool pending = false, got = locked(s, [&](R582CardObj& o) {
                pending = (o.param_modified & 0xFF0E7F) != 0 || o.resend_all > 0;
            }, 10);
            if (!got) continue;  // the holder shows above when it holds too long
            Delivery& dv = d[std::size_t(s)];
            const soak::Waits w = soak::delivery_waits(s);
            // A send step goes to a linked card: while the link is down or
            // in an update, the lost-card and exchange bounds hold the slot.
            const bool linked = link_state(s) == 0;
            if (!pending || !linked || it->second.saves != dv.saves_then) {
                dv.pending_since = pending && linked ? now : -1;
                dv.saves_then = it->second.saves;
                dv.waits_then = w;
                dv.blocked_then = it->second.blocked_ms;
            } else if (dv.pending_since < 0) {
                dv.pending_since = now;
                dv.waits_then = w;
                dv.blocked_then = it->second.blocked_ms;
            } else {
                check_send_step(task, now - dv.pending_since,
                                {w.ticks - dv.waits_then.ticks, w.delays - dv.waits_then.delays},
                                it->second.blocked_ms - dv.blocked_then);
            }
            // The link of a card known silent.
            std::int64_t silent;
            {
                std::lock_guard lk(g_slot[std::size_t(s)].mu);
                silent = g_slot[std::size_t(s)].silent_since;
            }
            if (silent >= 0 && link_state(s) != 3) {
                note_stall(task + " noticing a silent card", now - silent, kLostMs);
                if (now - silent > kLostMs)
                    stall("task " + task + " (link)", "has not noticed that its card has been silent for " +
                                                          std::to_string((now - silent) / 1000) +
                                                          " s: link_state is still " +
                                                          std::to_string(link_state(s)) + " (bound " +
                                                          std::to_string(kLostMs / 1000) + " s)");
            }
        }
        // The PSI parse tasks and every other task: a service returns to them.
        for (const auto& [name, t] : tasks) {
            if (t.blocked_since_ms >= 0) continue;
            const std::int64_t q = now - t.last_return_ms;
            note_stall(name, q, kPollMs);
            if (q > kPollMs)
                stall("task " + name, "has not come back from its work for " + std::to_string(q / 1000) + " s");
        }
        // Card-lost alarms.
        const auto alarms = chassis::alarms();
        for (int s = 0; s < kSlots; ++s) {
            bool active = false;
            for (const auto& a : alarms) active = active || (card_lost_alarm(a, s) && a.active);
            if (active && !lost_active[std::size_t(s)]) {
                ++g_count.alarms_raised;
                say("alarm: card lost on slot %d raised", s);
                std::lock_guard lk(g_slot[std::size_t(s)].mu);
                g_slot[std::size_t(s)].lost_alarm_seen = true;
            }
            if (!active && lost_active[std::size_t(s)]) {
                ++g_count.alarms_cleared;
                say("alarm: card lost on slot %d cleared", s);
            }
            lost_active[std::size_t(s)] = active;
        }
        check_links(lost_active);
        report_stalls();
    }
}

// Copies the chassis console into a file as it grows.
void console_thread() {
    pthread_setname_np(pthread_self(), "console");
    std::ofstream out(g_opt.run_dir + "/chassis-console.txt", std::ios::binary);
    for (;;) {
        std::string s = chassis::console_take();
        if (!s.empty()) out << s << std::flush;
        chassis::clear_records();
        plat::sleep_ms(500);
    }
}

// ---- start and end ----
bool slot_idle(int slot) {
    bool idle = false;
    locked(slot, [&](R582CardObj& o) { idle = o.param_modified == 0 && o.resend_all <= 0; }, 100);
    return idle && link_state(slot) == 0;
}

// Every slot linked and idle for a while.
bool settle(const char* when) {
    std::array<std::int64_t, kSlots> since{};
    since.fill(-1);
    const bool ok = wait_until([&] {
        bool all = true;
        for (int s = 0; s < kSlots; ++s) {
            if (!slot_idle(s)) since[std::size_t(s)] = -1;
            else if (since[std::size_t(s)] < 0) since[std::size_t(s)] = plat::now_ms();
            all = all && since[std::size_t(s)] >= 0 && plat::now_ms() - since[std::size_t(s)] > 10000;
        }
        return all || g_stall_reported;
    }, kLinkMs);
    if (!ok || g_stall_reported)
        for (int s = 0; s < kSlots; ++s)
            if (!slot_idle(s)) fail(std::string(when) + ": slot " + std::to_string(s) + " never linked and settled");
    return ok;
}

void load_columns() {
    for (const auto& t : chassis::snmp_tables()) {
        for (const auto& c : t.columns) {
            Column col;
            col.base = t.oid;
            col.base.push_back(c.column);
            col.id = col_id(c);
            col.text = c.type == R582_SNMP_OCTETS;
            col.writable = c.access == R582_SNMP_RWRITE;
            col.rows = t.rows;
            g_columns.push_back(std::move(col));
        }
    }
}

// Every id the soak sets, its pages' and the SNMP columns' it picks from
// among them, is held or left out with its reason, not both.
bool ids_accounted() {
    std::vector<std::uint32_t> set = soak::kOtherSetIds;
    for (const SetPage& p : kSetPages) set.insert(set.end(), p.ids.begin(), p.ids.end());
    for (const Column& c : g_columns)
        if (c.writable) set.push_back(soak::column_var(c.id));
    const std::vector<std::string> bad = soak::unaccounted_ids(set);
    for (const std::string& b : bad) fail("ids: " + b);
    return bad.empty();
}

// Cells whose table keys are slot + 1 and port + 1 (or slot + 1 alone) and
// that read the same through SNMP and R582_GetVar.
std::string cell_mismatch(const Column& c, const std::vector<std::uint32_t>& keys) {
    if (keys.empty() || keys.size() > 2) return "";
    const int slot = int(keys[0]) - 1, port = keys.size() == 2 ? int(keys[1]) - 1 : 0;
    std::vector<std::uint32_t> oid = c.base;
    oid.insert(oid.end(), keys.begin(), keys.end());
    chassis::SnmpResult r = face_snmp_get(oid);
    // A row the tables list answers through the agent.
    if (r.error != chassis::SNMP_OK) return cell_name(oid, c.id) + ": SNMP answered error " + std::to_string(r.error);
    char text[512] = {};
    const std::uintptr_t v = chassis::get_var(slot, port, 0, c.id, c.text ? text : nullptr);
    if (c.text ? r.text == std::string(text) : std::uint32_t(r.integer) == std::uint32_t(v)) return "";
    if (c.text) return cell_name(oid, c.id) + ": SNMP \"" + r.text + "\", R582_GetVar \"" + text + "\"";
    return cell_name(oid, c.id) + ": SNMP " + std::to_string(r.integer) + ", R582_GetVar " +
           std::to_string(std::uint32_t(v));
}

// Columns of the card tables (one row per slot) and of the port tables
// (keys slot + 1 and port + 1, all 24 ports of every slot) whose every cell
// agreed before the load are held to it after. Group and rendition tables
// have keys of their own.
std::vector<bool> comparable_columns() {
    std::vector<bool> ok;
    for (const auto& c : g_columns) {
        std::map<std::uint32_t, std::vector<std::uint32_t>> per_slot;
        bool shaped = !c.rows.empty();
        for (const auto& k : c.rows) {
            shaped = shaped && (k.size() == 1 || k.size() == 2);
            if (shaped && k.size() == 2) per_slot[k[0]].push_back(k[1]);
        }
        for (const auto& [slot, ports] : per_slot) {
            std::vector<std::uint32_t> all(kPorts);
            for (int p = 0; p < kPorts; ++p) all[std::size_t(p)] = std::uint32_t(p + 1);
            std::vector<std::uint32_t> sorted = ports;
            std::sort(sorted.begin(), sorted.end());
            shaped = shaped && sorted == all;
        }
        bool agree = shaped;
        for (const auto& k : c.rows) agree = agree && cell_mismatch(c, k).empty();
        ok.push_back(agree);
    }
    return ok;
}

void check_faces() {
    int cells = 0, bad = 0;
    for (std::size_t i = 0; i < g_columns.size(); ++i) {
        if (!g_compared[i]) continue;
        for (const auto& k : g_columns[i].rows) {
            ++cells;
            std::string m = cell_mismatch(g_columns[i], k);
            if (!m.empty() && ++bad <= 20) fail("faces differ: " + m);
        }
    }
    for (int s = 0; s < kSlots; ++s) {
        std::string v = page_values(form(s, 0, 7, 1));
        std::vector<std::string> parts;
        std::size_t at = 0;
        for (std::size_t n; (n = v.find("<*1*>", at)) != std::string::npos; at = n + 5) parts.push_back(v.substr(at, n - at));
        parts.push_back(v.substr(at));
        for (std::size_t k = 0; k < std::size(kResetPageIds); ++k) {
            const std::uint32_t want = std::uint32_t(chassis::get_var(s, 0, 0, kResetPageIds[k], nullptr));
            long shown = 0;
            const bool number = k < parts.size() && std::sscanf(parts[k].c_str(), "%ld", &shown) == 1;
            if (!number || std::uint32_t(shown) != want)
                fail("faces differ: slot " + std::to_string(s) + " web reset page value " + std::to_string(k) + " is \"" +
                     (k < parts.size() ? parts[k] : "") + "\", R582_GetVar of id " + std::to_string(kResetPageIds[k]) +
                     " " + std::to_string(want));
        }
    }
    int columns = 0;
    for (bool b : g_compared) columns += b;
    say("check: %d SNMP cells of %d columns against R582_GetVar (%d differ), the web reset page of every slot", cells,
        columns, bad);
}

// The slot's file, saved and loaded into the module's defaults, gives the
// live block again in every field the store keeps: a field it never saves or
// restores keeps its default there. Only the save and the copy of the live
// block hold the slot's lock (as the module's own saves do); the load of the
// whole store would outlast a held lock's bound on a loaded host. A save of
// a status pass's correction may land between the two: a second try.
int g_store_checked = 0;
void check_store(int slot) {
    auto loaded = std::make_unique<R582CardParamT>();
    auto live = std::make_unique<R582CardParamT>();
    std::vector<std::string> fields;
    bool defaults = true;
    soak::StoreTry last;
    const bool kept = soak::store_kept([&] {
        soak::StoreTry t;
        if (!soak::module_defaults(obj(slot), loaded.get())) {
            defaults = false;
            return t;
        }
        locked(slot, [&](R582CardObj& o) {
            t.saved = para_save(slot);
            std::memcpy(live.get(), o.card_block, sizeof *live);
        });
        t.loaded = xmlLoadCardPara(slot, loaded.get());
        fields = soak::store_differences(*live, *loaded, 6, &t.bytes);
        return t;
    }, &last);
    if (!defaults) return fail("slot " + std::to_string(slot) + ": the module gives no default block");
    ++g_store_checked;
    if (kept) return;
    std::string what;
    for (const auto& f : fields) what += (what.empty() ? "" : ", ") + f;
    fail("slot " + std::to_string(slot) + ": the XML store does not keep the block (save " + std::to_string(last.saved) +
         ", load " + std::to_string(last.loaded) + "; " + std::to_string(last.bytes) +
         " bytes differ from the live block" + (what.empty() ? "" : ", first in " + what) + ")");
}

// Made after the load, on a field whose live value is not its default on
// some port: a row lost on a field at its default would show nothing.
void inject_store() {
    if (!injected("store-row")) return;
    std::vector<std::unique_ptr<R582CardParamT>> live, def;
    for (int s = 0; s < kSlots; ++s) {
        live.push_back(std::make_unique<R582CardParamT>());
        def.push_back(std::make_unique<R582CardParamT>());
        if (!soak::module_defaults(obj(s), def.back().get())) return fail("--inject store-row: no default block");
        locked(s, [&](R582CardObj& o) { std::memcpy(live.back().get(), o.card_block, sizeof(R582CardParamT)); });
    }
    const auto differs = [&](std::uint32_t offset) {
        for (int s = 0; s < kSlots; ++s)
            for (int p = 0; p < kPorts; ++p) {
                const auto at = [&](const R582CardParamT& b) {
                    std::uint32_t v;
                    std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(&b.params.port_param[p].VidParams) + offset, 4);
                    return v;
                };
                if (at(*live[std::size_t(s)]) != at(*def[std::size_t(s)])) return true;
            }
        return false;
    };
    const std::string what = soak::misplace_tag_row(differs);
    if (what.empty()) fail("--inject store-row: no video field differs from its default to misplace");
    else say("inject: %s", what.c_str());
}

// ---- the card's registry against the chassis's block ----
struct BlockKind {
    std::uint16_t type;
    const char* name;
    const char* xml_rows;  // the store's tag table of the block: names by offset
    int xml_count;
};
constexpr BlockKind kBlockKinds[] = {
    {R582_VID_CMD, "video", "xmlR582VidParamT", int(std::size(xmlR582VidParamT))},
    {R582_AUD_CMD, "audio", "xmlR582AudParamT", int(std::size(xmlR582AudParamT))},
    {R582_TS_SND_CMD, "TS send", "xmlR582IpSendParamT", int(std::size(xmlR582IpSendParamT))},
    {R582_TS_RCV_CMD, "TS receive", "xmlR582TsRcvParamT", int(std::size(xmlR582TsRcvParamT))},
    {R582_LOGO_CMD, "logo", "xmlR582LogoParamT", int(std::size(xmlR582LogoParamT))},
    {R582_STATMUX_CMD, "statmux", "xmlR582StatMuxParamT", int(std::size(xmlR582StatMuxParamT))},
    {R582_MULTI_SCREEN_CMD, "multi-screen", "xmlR582MsParamT", int(std::size(xmlR582MsParamT))},
};

// The chassis's copy of a port's block of `type` (audio: of `track`).
const std::uint8_t* chassis_block(const R582CardObj& o, std::uint16_t type, int port, unsigned track, std::size_t* size) {
    const r582_port_param_t& pp = o.card_block->params.port_param[port];
    auto at = [&](const auto& b) {
        *size = sizeof b;
        return reinterpret_cast<const std::uint8_t*>(&b);
    };
    switch (type) {
    case R582_VID_CMD: return at(pp.VidParams);
    case R582_AUD_CMD: return track < 4 ? at(pp.AudParams[track]) : nullptr;
    case R582_TS_SND_CMD: return at(pp.IpsndParams);
    case R582_TS_RCV_CMD: return at(pp.TsRcvParams);
    case R582_LOGO_CMD: return at(pp.LogoParams);
    case R582_STATMUX_CMD: return at(pp.StatmuxParams);
    case R582_MULTI_SCREEN_CMD: return at(pp.MultiScreenParams);
    default: return nullptr;
    }
}

// "vidEncBitRate", "logoPosX[3]", or "byte 312" where the store has no name.
std::string field_name(const BlockKind& k, std::uint32_t offset) {
    const auto* rows = static_cast<const R582XmlTagRow*>(chassis::module_symbol(k.xml_rows));
    for (int i = 0; rows && i < k.xml_count; ++i) {
        const R582XmlTagRow& r = rows[i];
        if (r.type != R582_XML_U32 && r.type != R582_XML_I32) continue;
        if (offset < r.offset || offset >= r.offset + 4u * r.count) continue;
        std::string n = r.name;
        if (r.count > 1) n += "[" + std::to_string((offset - r.offset) / 4) + "]";
        return n;
    }
    return "byte " + std::to_string(offset);
}

// What a comparison of a card's registry with the block found.
struct RegistryCounts {
    int entries = 0, differ = 0, nulled = 0;
    int clamped[2] = {};  // block value in the entry's range, outside it
};
RegistryCounts g_registry;  // the check after the load

// With the video loss control at 2, the card sends null PIDs on a port whose
// video is off or lost, in place of the four output PIDs of its TS send block.
bool nulled_for_loss(const R582CardObj& o, std::uint16_t type, int port, std::uint32_t offset, const std::string& value) {
    using Snd = r582_ts_snd_param_t;
    const std::uint32_t pids[] = {offsetof(Snd, tsVidPid), offsetof(Snd, tsPcrPid), offsetof(Snd, tsAud0Pid),
                                  offsetof(Snd, tsAud1Pid)};
    return type == R582_TS_SND_CMD && std::find(std::begin(pids), std::end(pids), offset) != std::end(pids) &&
           o.card_block->params.port_param[port].VidParams.vidUnlockCtrl == 2 && value == "8191";
}

// Why a read-out cannot be compared ("" when it can): unreadable lines or
// not whole.
std::vector<std::string> readout_faults(const RegistryReadout& r) {
    std::vector<std::string> out;
    for (const std::string& l : r.unreadable) out.push_back("registry read-out line \"" + l + "\" unreadable");
    if (r.end < 0 || std::size_t(r.end) != r.lines.size() || r.lines.empty())
        out.push_back("the registry read-out is not whole (" + std::to_string(r.lines.size()) + " lines, end " +
                      std::to_string(r.end) + ")");
    return out;
}

// Every entry of a read-out against that field of the chassis's block,
// kept to the entry's range, the PIDs nulled for a loss of video apart:
// one line per entry that differs, naming port, block, field and both
// values. Called with the slot's lock held.
std::vector<std::string> registry_differences(const R582CardObj& o, const std::vector<RegistryLine>& lines,
                                              RegistryCounts& n) {
    std::vector<std::string> bad;
    for (const RegistryLine& x : lines) {
        const BlockKind* k = nullptr;
        for (const auto& b : kBlockKinds)
            if (b.type == x.type) k = &b;
        std::size_t size = 0;
        const std::uint8_t* blk =
            k && x.port >= 0 && x.port < kPorts ? chassis_block(o, k->type, x.port, x.track, &size) : nullptr;
        std::string what = "port " + std::to_string(x.port) + " ";
        what += k ? k->name : "block 0x" + std::to_string(x.type);
        if (k && k->type == R582_AUD_CMD) what += " track " + std::to_string(x.track);
        if (!blk || x.offset + 4 > size) {
            bad.push_back(what + " block: no field at byte " + std::to_string(x.offset));
            continue;
        }
        std::int32_t field;
        std::memcpy(&field, blk + x.offset, 4);
        // A set is kept to the entry's range, min tested first.
        std::int32_t want = field;
        int lo = 0, hi = 0;
        const bool ranged = std::sscanf(x.range.c_str(), "%d..%d", &lo, &hi) == 2;
        if (ranged && want < lo) want = lo;
        else if (ranged && want > hi) want = hi;
        ++n.clamped[want != field ? 1 : 0];
        const std::string entry = x.module + "[" + std::to_string(x.id) + "]";
        if (x.value != std::to_string(want) && nulled_for_loss(o, k->type, x.port, x.offset, x.value)) {
            ++n.nulled;
            continue;
        }
        if (x.value != std::to_string(want))
            bad.push_back(what + " block, field " + field_name(*k, x.offset) + " -> " + entry + ": card registry " +
                          x.value + ", chassis block " + std::to_string(field) +
                          (want != field ? " (" + std::to_string(want) + " in the entry's range " + x.range + ")" : ""));
    }
    n.entries += int(lines.size());
    n.differ += int(bad.size());
    return bad;
}

// Asks the slot's card for what its registry holds for every field the
// block translation tables carry (app_r582 --sim writes it at SIGUSR1) and
// holds each against that field of the chassis's block.
void check_registry(int slot) {
    const RegistryReadout r = read_registry(slot);
    if (!r.written) {
        fail("slot " + std::to_string(slot) + ": the card wrote no registry read-out");
        return;
    }
    const std::vector<std::string> unfit = readout_faults(r);
    for (const std::string& f : unfit) fail("slot " + std::to_string(slot) + ": " + f);
    if (!unfit.empty()) return;
    std::vector<std::string> bad;
    locked(slot, [&](R582CardObj& o) { bad = registry_differences(o, r.lines, g_registry); });
    for (std::size_t i = 0; i < bad.size() && i < 20; ++i) fail("slot " + std::to_string(slot) + " registry differs: " + bad[i]);
    if (bad.size() > 20) fail("slot " + std::to_string(slot) + ": " + std::to_string(bad.size() - 20) + " more registry entries differ");
    say("check: slot %d: %zu registry entries of the block translation tables against the block (%zu differ)", slot,
        r.lines.size(), bad.size());
}

#include "soak_registry_sample.h"

void check_files() {
    check_must_file_work();
    for (int s = 0; s < kSlots; ++s) {
        std::lock_guard lk(g_files.mu);
        const std::string log = chassis_root() + "/tffs0/R582_TRC/card" + std::to_string(s + 1) + "_log.tar.gz";
        if (!g_files.good_log[std::size_t(s)].empty() && md5_of(log) != g_files.good_log[std::size_t(s)])
            fail("slot " + std::to_string(s) + ": the last good log is gone or changed");
        if (!g_files.good_pair[std::size_t(s)].empty() && card_pair(s) != g_files.good_pair[std::size_t(s)])
            fail("slot " + std::to_string(s) + ": the last good firmware pair is not intact");
    }
    // The hostile archives' own names for what they would write.
    std::string found;
    run({"find", g_opt.run_dir, "/tmp", "-maxdepth", "12", "-name", "r582_escaped.argb"}, "", &found);
    if (!found.empty()) fail("an archive wrote outside its folder: " + found);
}

void check_faults() {
    for (int s = 0; s < kSlots; ++s) {
        std::lock_guard lk(g_slot[std::size_t(s)].mu);
        if (g_slot[std::size_t(s)].lost_expected && !g_slot[std::size_t(s)].lost_alarm_seen)
            fail("slot " + std::to_string(s) + ": the card was silent past the limit and no card-lost alarm came");
        if (chassis::card_pid(s) <= 0) fail("slot " + std::to_string(s) + ": no card process runs");
        if (chassis::card_starts(s) < 1 + g_slot[std::size_t(s)].kills)
            fail("slot " + std::to_string(s) + ": a killed card was not started again");
    }
    for (const auto& a : chassis::alarms())
        for (int s = 0; s < kSlots; ++s)
            if (card_lost_alarm(a, s) && a.active) fail("slot " + std::to_string(s) + ": the card-lost alarm stays raised");
}

// How the card processes ended, for the summary.
struct CardEnds {
    int asked = 0, reboots = 0, killed_at_stop = 0, unasked = 0, reported_logs = 0;
};
CardEnds g_ends;

// Every card process's end against what the soak asked for (its kills,
// a reboot after a firmware update it sent, the stop at the end), and
// every card log against the sanitizers' reports. The stop cannot run a
// card's exit-time leak check: the card ends by quick_exit, its threads
// still running, and the leak check runs only at a full exit.
void check_card_ends() {
    std::array<int, kSlots> reboots{}, ends{};
    for (int s = 0; s < kSlots; ++s) {
        std::lock_guard lk(g_slot[std::size_t(s)].mu);
        reboots[std::size_t(s)] = g_slot[std::size_t(s)].updates;
    }
    for (const chassis::CardExit& e : chassis::card_exits()) {
        const std::size_t s = std::size_t(e.slot);
        ++ends[s];
        const std::string card = "slot " + std::to_string(e.slot) + ": card process " + std::to_string(e.pid) +
                                 " (start " + std::to_string(e.start) + ", log " + e.log + ")";
        const std::string why = soak::unasked_end(e, reboots[s]);
        if (!why.empty()) {
            ++g_ends.unasked;
            fail(card + " ended, " + e.describe() + ": " + why);
        } else if (soak::is_reboot(e)) {
            --reboots[s];
            ++g_ends.reboots;
        } else {
            ++g_ends.asked;
            if (e.stopped && WIFSIGNALED(e.status)) ++g_ends.killed_at_stop;
        }
        const auto reports = soak::sanitizer_reports(e.log, 3);
        if (!reports.empty()) ++g_ends.reported_logs;
        for (const auto& r : reports) fail(card + " log has a sanitizer report: " + r);
    }
    for (int s = 0; s < kSlots; ++s)
        if (ends[std::size_t(s)] != chassis::card_starts(s))
            fail("slot " + std::to_string(s) + ": " + std::to_string(chassis::card_starts(s)) +
                 " card processes started, " + std::to_string(ends[std::size_t(s)]) + " ends recorded");
}

// The summary's lines of the send step's bound, the stalls near their
// bound and the card processes' ends.
void summary_of_cards() {
    {
        std::lock_guard ck(g_count.mu);
        const SendSpan& l = g_send_longest;
        std::printf("send step to a linked card: longest %.1f s (%s): %.1f s in %lld delays (bound %lld s, the "
                    "waits' own total by the module's counts), %.1f s for the slot's lock (bound the same), %.1f s "
                    "outside them, the host's work (bound %lld s: %lld s and %lld ms per delay)\n",
                    double(l.ms) / 1000, l.task.c_str(), double(l.waited_ms) / 1000, static_cast<long long>(l.delays),
                    static_cast<long long>(kSendWaitsMs / 1000), double(l.blocked_ms) / 1000,
                    double(l.ms - l.waited_ms - l.blocked_ms) / 1000,
                    static_cast<long long>((kOutsideMs + l.delays * kOutsidePerDelayMs) / 1000),
                    static_cast<long long>(kOutsideMs / 1000), static_cast<long long>(kOutsidePerDelayMs));
    }
    const auto near = g_near.lines();
    std::printf("stalls at 40 %% of their bound or more: %zu%s\n", near.size(), near.empty() ? "" : " (longest first)");
    for (std::size_t i = 0; i < near.size() && i < 12; ++i) std::printf("  %s\n", near[i].c_str());
    std::printf("card process ends: %d asked for (%d of them killed after the stop's grace), %d reboots after a "
                "firmware update, %d nobody asked for; %d card logs with a sanitizer report\n",
                g_ends.asked, g_ends.killed_at_stop, g_ends.reboots, g_ends.unasked, g_ends.reported_logs);
}

void summary(double real_s, double virtual_s) {
    for (int s = 0; s < kSlots; ++s) collect_damage(s);
    std::lock_guard lk(g_out_mu);
    std::lock_guard link(g_link.mu);
    std::printf("\n==== soak summary\n");
    std::printf("virtual time %.0f s, real time %.0f s, scale %g, seed %u\n", virtual_s, real_s, g_opt.scale, g_opt.seed);
    for (int f = 0; f < 3; ++f)
        std::printf("%-20s sets %8" PRIu64 " (refused %" PRIu64 "), gets %8" PRIu64 "\n", kFaces[f],
                    g_count.sets[f].load(), g_count.refused[f].load(), g_count.gets[f].load());
    std::printf("reloads (1538) %d, each with the PSI search of every port\n", g_count.reloads.load());
    std::printf("sets of two to four ports of one slot back to back %d (%d by turns through R582_SetVar and SNMP)\n",
                g_port_runs.load(), g_port_runs_across.load());
    {
        std::lock_guard ck(g_count.mu);
        for (const auto& [k, n] : g_count.files) std::printf("file exchange %-22s %d\n", k.c_str(), n);
    }
    int starts = 0;
    for (int s = 0; s < kSlots; ++s) starts += chassis::card_starts(s);
    std::printf("card kills %d (inside the handshake %d), card processes started %d, silent cards %d, late lines %d\n",
                g_count.kills.load(), g_count.handshake_kills.load(), starts, g_count.silences.load(),
                g_count.pauses.load());
    unsigned hits[2] = {};
    for (int s = 0; s < kSlots; ++s)
        for (int d = 0; d < 2; ++d) hits[d] += g_link.damage_seen[std::size_t(s)][std::size_t(d)];
    std::printf("line faults armed %d, frames damaged %u (to the cards %u, to the chassis %u)\n",
                g_count.line_faults.load(), hits[0] + hits[1], hits[int(plat::LineDir::to_card)],
                hits[int(plat::LineDir::to_chassis)]);
    int reread = 0;
    for (int n : g_link.reread) reread += n;
    std::printf("link: the chassis refused %d card frames (%d damaged by a line fault, %d torn by a frame a held line "
                "or a card's kill or stop kept back: %d and %d; %d unexplained) and read %d again after the card "
                "overwrote them\n",
                g_link_chassis.refused, g_link_chassis.damaged, g_link_chassis.held + g_link_chassis.killed,
                g_link_chassis.held, g_link_chassis.killed, g_link_chassis.unexplained(), reread);
    std::printf("link: the cards refused %d chassis frames (%d damaged by a line fault, %d unexplained)\n",
                g_link_card.refused, g_link_card.damaged, g_link_card.unexplained());
    std::printf("link: chassis frames written over one the card had not read %d (%d on a held line, %d while the card "
                "was away; %d unexplained), card frames over one the chassis had not read %u\n",
                g_overwrites.total, g_overwrites.held, g_overwrites.away, g_overwrites.unexplained, g_overwrites.card);
    std::printf("%s\n", soak::snmp_face_summary().c_str());
    std::printf("card-lost alarms raised %d, cleared %d\n", g_count.alarms_raised.load(), g_count.alarms_cleared.load());
    {
        std::lock_guard ck(g_count.mu);
        std::printf("longest stall %.1f s (%s); bounds: semaphore and faces %lld s, send step %lld s, lost card %lld s\n",
                    double(g_count.longest_stall_ms) / 1000, g_count.longest_stall_what.c_str(),
                    static_cast<long long>(kHoldMs / 1000), static_cast<long long>(kSendStepMs / 1000),
                    static_cast<long long>(kLostMs / 1000));
    }
    summary_of_cards();
    std::printf("card registry entries held against the block %d (%d differ; %d block values outside the entry's range, "
                "%d output PIDs nulled for video loss)\n",
                g_registry.entries, g_registry.differ, g_registry.clamped[1], g_registry.nulled);
    summary_readback();
    std::printf("file work every run (tries, where it completed):");
    for (const auto& m : g_must)
        std::printf(" %s %s %d (%s);", m.what, m.want, m.tries, !m.done ? "not done" : m.after_load ? "after the load" : "under the load");
    std::printf("\n");
    std::printf("store: %d slots' files loaded into default blocks, held field by field against the live block; left out:",
                g_store_checked);
    for (const auto& m : soak::store_skipped()) std::printf("\n  %s", m.c_str());
    std::printf("\n");
    std::printf("checks failed: %zu\n", g_failures.size());
    for (const auto& f : g_failures) std::printf("  %s\n", f.c_str());
    std::printf("%s\n", g_failures.empty() ? "soak: 1 passed, 0 failed" : "soak: 0 passed, 1 failed");
    std::fflush(stdout);
}

[[noreturn]] void usage(int status) {
    std::fprintf(status ? stderr : stdout,
                 "usage: r582_soak [--minutes M | --hours H] [--scale S] [--seed N] [--run-dir DIR]\n"
                 "                 [--leave-out cross-slot,handshake,queued-update] [--inject F,...]\n");
    if (status == 0)
        for (const auto& i : kInjections) std::printf("  --inject %s: %s\n", i.name, i.what);
    std::exit(status);
}

std::vector<std::string> split_list(std::string rest) {
    std::vector<std::string> out;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        out.push_back(rest.substr(0, comma));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage(2);
            return argv[++i];
        };
        try {
            if (a == "--minutes") o.minutes = std::stod(next());
            else if (a == "--hours") o.minutes = 60 * std::stod(next());
            else if (a == "--scale") o.scale = std::stod(next());
            else if (a == "--seed") o.seed = unsigned(std::stoul(next()));
            else if (a == "--run-dir") o.run_dir = next();
            else if (a == "--leave-out") {
                for (const std::string& item : split_list(next())) {
                    if (item == "cross-slot") o.cross_slot = false;
                    else if (item == "handshake") o.handshake = false;
                    else if (item == "queued-update") o.queued_update = false;
                    else usage(2);
                }
            }
            else if (a == "--inject") {
                for (const std::string& item : split_list(next())) {
                    const bool known = std::any_of(std::begin(kInjections), std::end(kInjections),
                                                   [&](const Injection& i) { return item == i.name; });
                    if (!known) usage(2);
                    o.inject.push_back(item);
                }
            }
            else if (a == "--help" || a == "-h") usage(0);
            else usage(2);
        } catch (const std::exception&) {
            usage(2);
        }
    }
    if (!(o.minutes > 0) || !(o.scale > 0)) usage(2);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    g_opt = parse(argc, argv);
    for (auto& e : g_update_ended) e = -1;
    for (auto& e : g_compare_due) e = -1;
    for (auto& e : g_parse_at) e = -1;
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);  // the stall report's debugger
    setenv("R582_DEFAULT_SCHED", "1", 1);
    plat::set_time_scale(g_opt.scale);
    const auto real0 = std::chrono::steady_clock::now();
    fs::remove_all(g_opt.run_dir);
    plat::make_dirs(chassis_root());
    plat::set_file_root(chassis_root());
    std::string err;
    if (!chassis::load_module(R582_TRC_MODULE, "R582_trc_init", &err)) {
        std::fprintf(stderr, "r582_soak: %s\n", err.c_str());
        return 1;
    }
    const std::string ts = read_file(std::string(R582_VECTORS) + "/ts/single.ts");
    const std::vector<std::uint8_t> ts_bytes(ts.begin(), ts.end());
    for (int s = 0; s < kSlots; ++s) {
        plat::make_dirs(chassis::slot_dir(g_opt.run_dir, s));
        if (!chassis::store_slot_configuration(s, &err) ||
            !chassis::start_card_slot(s, chassis::slot_model(g_opt.run_dir, s), &err) ||
            !chassis::provision_slot(s, ts_bytes, &err)) {
            std::fprintf(stderr, "r582_soak: slot %d: %s\n", s, err.c_str());
            return 1;
        }
        chassis::set_var(s, 0, 0, 2148, 1);  // card-lost alarms on
        plat::make_dirs(card_root(s) + "/opt/autorun/app/log");
        std::ofstream(card_root(s) + "/opt/autorun/app/log/app.log") << "slot " << s << " log\n";
    }
    chassis::call_mib();
    if (!soak::start_snmp_face({g_opt.run_dir, R582_SOAK_SNMP, kHoldMs, kSnmpTryMs, fail}, &err)) {
        std::fprintf(stderr, "r582_soak: SNMP: %s\n", err.c_str());
        return 1;
    }
    watch_link();
    std::thread(console_thread).detach();
    for (int s = 0; s < kSlots; ++s) std::thread(status_thread, s).detach();
    for (int s = 0; s < kSlots; ++s)
        if (!chassis::start_card_process(s, {R582_APP, g_opt.run_dir, g_opt.scale, true}, &err)) {
            std::fprintf(stderr, "r582_soak: slot %d: %s\n", s, err.c_str());
            return 1;
        }
    std::thread(watchdog_thread).detach();
    say("soak: six cards starting; load for %.1f virtual minutes at scale %g", g_opt.minutes, g_opt.scale);
    if (!settle("start")) {
        chassis::stop_card_processes(3000);
        summary(0, 0);
        return 1;
    }
    load_columns();
    if (!ids_accounted()) {
        chassis::stop_card_processes(3000);
        summary(0, 0);
        return 1;
    }
    g_compared = comparable_columns();
    say("soak: all slots linked; %zu SNMP columns, load starts", g_columns.size());

    const std::int64_t t0 = plat::now_ms();
    constexpr int kOperators = 8;
    for (int n = 0; n < kOperators; ++n) g_ops.push_back(std::make_unique<InFlight>());
    std::vector<std::thread> load;
    for (int n = 0; n < kOperators; ++n) load.emplace_back(operator_thread, n);
    load.emplace_back(reload_search_thread);
    load.emplace_back(file_thread);
    load.emplace_back(fault_thread);
    load.emplace_back(sample_thread);
    for (int s = 0; s < kSlots; ++s) load.emplace_back(compare_thread, s);
    const std::int64_t end = t0 + std::int64_t(g_opt.minutes * 60000);
    // The silent cards stay away kSilentMs from 30 s into the load.
    const std::int64_t end_all = std::max(end, t0 + 30000 + kSilentMs + 20000);
    while (plat::now_ms() < end_all && !g_stall_reported) plat::sleep_ms(500);
    g_load = false;
    if (g_stall_reported) {
        // A hung thread never comes back: report and leave.
        const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - real0).count();
        chassis::stop_card_processes(3000);
        summary(real, double(plat::now_ms() - t0) / 1000);
        std::_Exit(1);
    }
    wait_until([&] { return g_parked.load() == int(load.size()); }, kLinkMs);
    for (auto& t : load) t.detach();
    say("soak: load stopped; waiting for every card to link again");
    for (int s = 0; s < kSlots; ++s) chassis::set_card_restart(s, true);
    if (settle("after the load")) {
        finish_file_work();
        check_faces();
        inject_store();
        for (int s = 0; s < kSlots; ++s) check_store(s);
        for (int s = 0; s < kSlots; ++s) check_registry(s);
        check_files();
        check_faults();
        check_readback();
    }
    const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - real0).count();
    const double virt = double(plat::now_ms() - t0) / 1000;
    // The stop ends each card at once (no task is joined): like a kill.
    for (int s = 0; s < kSlots; ++s) card_ends(s);
    g_cards_stopping = true;
    auto exits = chassis::stop_card_processes(5000);
    check_card_ends();
    check_link();
    soak::stop_snmp_face();
    if (chassis::report_task_stacks() > 0) say("soak: tasks used more stack than they asked for (see above)");
    summary(real, virt);
    // Tasks and watchers never end: leave without running their destructors.
    std::fflush(stdout);
    std::_Exit(g_failures.empty() ? 0 : 1);
}
