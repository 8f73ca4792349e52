#include "tests/r582_trc/soak/soak_cards.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>

#include "platform/chassis/chassis_sim.h"

namespace r582::soak {
namespace {

constexpr int kSlots = 6;

struct SlotWaits {
    std::atomic<std::int64_t> ticks{0}, delays{0};
};
std::array<SlotWaits, kSlots> g_waits;

// The slot whose delivery task this thread is, or -1; a task's name is set
// before its body runs and never changes.
int delivery_slot_of_this_thread() {
    thread_local int slot = -2;
    if (slot == -2) {
        char name[16] = {};
        int s = -1, n = 0;
        slot = pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
                       std::sscanf(name, "tCmdProc%d-%d", &s, &n) == 2 && n == 1 && s >= 0 && s < kSlots
                   ? s
                   : -1;
    }
    return slot;
}

}  // namespace

bool is_reboot(const chassis::CardExit& e) {
    return !e.stopped && !WIFSIGNALED(e.status) && WEXITSTATUS(e.status) == kRebootStatus;
}

std::string unasked_end(const chassis::CardExit& e, int reboots_allowed) {
    const bool signalled = WIFSIGNALED(e.status);
    const int sig = signalled ? WTERMSIG(e.status) : 0;
    if (e.stopped) {
        if ((!signalled && WEXITSTATUS(e.status) == 0) || sig == SIGKILL || (e.asked != SIGTERM && sig == e.asked))
            return "";
        return "it did not stop cleanly at the end";
    }
    // A reboot after an update may end the card as a kill is on its way.
    if (is_reboot(e) && reboots_allowed > 0) return "";
    if (e.asked) return sig == e.asked ? "" : "it ended before the signal " + std::to_string(e.asked) + " sent to it";
    return "nobody asked for it";
}

std::vector<std::string> sanitizer_reports(const std::string& log, std::size_t max) {
    static constexpr const char* kMarks[] = {"ERROR: AddressSanitizer",   "ERROR: LeakSanitizer",
                                             "WARNING: ThreadSanitizer",  "ERROR: ThreadSanitizer",
                                             "ERROR: UndefinedBehaviorSanitizer", "runtime error:"};
    std::vector<std::string> out;
    std::ifstream in(log, std::ios::binary);
    for (std::string l; out.size() < max && std::getline(in, l);)
        if (std::any_of(std::begin(kMarks), std::end(kMarks), [&](const char* m) { return l.find(m) != l.npos; }))
            out.push_back(l.size() > 300 ? l.substr(0, 300) + "..." : l);
    return out;
}

void install_delay_count() {
    chassis::set_delay_observer([](int ticks) {
        const int slot = delivery_slot_of_this_thread();
        if (slot < 0 || ticks <= 0) return;
        g_waits[std::size_t(slot)].ticks += ticks;
        ++g_waits[std::size_t(slot)].delays;
    });
}

Waits delivery_waits(int slot) {
    if (slot < 0 || slot >= kSlots) return {};
    return {g_waits[std::size_t(slot)].ticks.load(), g_waits[std::size_t(slot)].delays.load()};
}

std::string LinkHang::step(int slot, bool excused, int state, bool alarm, pid_t pid, int start) {
    // States 1 and 2 are an update under way: the module raises the alarm
    // for any state but 0 held 10 s, so a long update raises it before it
    // ends.
    excused_ = excused_ || excused || state == 1 || state == 2;
    const bool lost = state == 3 || alarm;
    if (state == 0 && !alarm) {
        // Up again: what excused the last loss is over, and a new process
        // is the one to hold from now on.
        if (!excused) excused_ = false;
        reported_ = false;
        up_pid_ = pid;
        return "";
    }
    if (!lost || excused_ || reported_ || up_pid_ <= 0 || pid != up_pid_) return "";
    reported_ = true;
    return "slot " + std::to_string(slot) + ": the card link stopped answering (" +
           (state == 3 ? std::string("link lost") : "card-lost alarm") + ") while its card process " +
           std::to_string(pid) + " (start " + std::to_string(start) +
           ") lives, and the soak neither silenced, killed nor held it";
}

std::string hold_refusal(const Exchange& e) {
    if (e.result != "refused" || e.queued || !(e.before == e.after)) return "";
    return "file exchange " + e.what + " refused with no fault of the soak's on the slot during it";
}

std::vector<std::string> judge_exchange(const Exchange& e) {
    std::vector<std::string> out;
    if (e.hostile) {
        // A hostile logo is answered before the card unpacks it: only the
        // firmware's answer says whether it was taken.
        if (e.firmware && e.result == "ok" && !e.queued) out.push_back("a hostile firmware archive was taken");
        return out;
    }
    if (std::string f = hold_refusal(e); !f.empty()) out.push_back(f);
    return out;
}

OverwriteCause overwrite_cause(bool held, bool away, std::int64_t at_ms, const std::vector<Span>& kills) {
    if (held) return OverwriteCause::held;
    if (away) return OverwriteCause::away;
    for (const Span& k : kills)
        if (k.holds(at_ms)) return OverwriteCause::away;
    return OverwriteCause::unexplained;
}

bool store_kept(const std::function<StoreTry()>& one_try, StoreTry* last) {
    for (int round = 0; round < 2; ++round) {
        *last = one_try();
        if (last->kept()) return true;
    }
    return false;
}

void NearBounds::note(const std::string& who, const std::string& what, std::int64_t ms, std::int64_t bound) {
    // From 40 %: a wait that stands as long as a 30 s hold of a slot's lock
    // (half the bound) lasts shows, sampled once a second.
    if (bound <= 0 || ms * 5 < bound * 2) return;
    std::lock_guard lk(mu_);
    auto it = by_who_.find(who);
    if (it == by_who_.end()) by_who_.emplace(who, Near{ms, bound, what});
    else if (ms * it->second.bound > it->second.ms * bound) it->second = {ms, bound, what};
}

std::vector<std::string> NearBounds::lines() const {
    std::vector<Near> all;
    {
        std::lock_guard lk(mu_);
        for (const auto& [who, n] : by_who_) all.push_back(n);
    }
    std::sort(all.begin(), all.end(), [](const Near& a, const Near& b) { return a.ms * b.bound > b.ms * a.bound; });
    std::vector<std::string> out;
    for (const Near& n : all) {
        char t[64];
        std::snprintf(t, sizeof t, "%.1f s of %lld s: ", double(n.ms) / 1000, static_cast<long long>(n.bound / 1000));
        out.push_back(t + n.what);
    }
    return out;
}

}  // namespace r582::soak
