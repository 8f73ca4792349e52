// The soak's look at its card processes and its own bounds: how each card
// process ended, the sanitizer reports in its log, a card link that stops
// answering while its process lives, the waits a delivery task made, and
// the stalls that came near their bound.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/chassis/card_run.h"

namespace r582::soak {

// The card's exit status after a reboot command.
constexpr int kRebootStatus = 86;

// Why a card process's end was not one the run asked for ("" when it was):
// a kill ends by the signal sent, the stop at the end by a clean exit or
// the SIGKILL after its grace, and a reboot (status 86) only while
// `reboots_allowed` is above 0, a kill sent as it rebooted or not.
std::string unasked_end(const chassis::CardExit& e, int reboots_allowed);
// The card's own reboot (status 86), not the stop at the end.
bool is_reboot(const chassis::CardExit& e);

// The first lines of the sanitizer reports in a log (address, undefined
// behaviour, thread and leak sanitizer), at most `max` of them.
std::vector<std::string> sanitizer_reports(const std::string& log, std::size_t max);

// The faults that touched a slot so far: a card that was killed or
// stopped, or whose line was held or damaged (frames to the card, and the
// log frames to the chassis), may have lost a container its delivery task
// counts as sent, or an exchange.
struct SlotFaults {
    std::size_t ends = 0, holds = 0;
    std::uint32_t damaged = 0, damaged_up = 0;  // frames to the card, to the chassis
    int starts = 0;
    bool operator==(const SlotFaults&) const = default;
};

// One file exchange as the file work saw it: what was sent, its result
// ("ok", "refused", "lost with its card", "no answer"), whether an earlier
// exchange of the slot was still pending when it was asked (the result
// read may then be that one's), and the slot's faults before and after.
struct Exchange {
    std::string what;  // "logo", "firmware (hostile)", ...
    bool hostile = false, firmware = false;
    std::string result;
    bool queued = false;
    SlotFaults before, after;
};
// A refusal ("no answer" aside: an update waits while blocks are pending,
// which load alone can cause) is a fault unless one the soak made touched
// the slot during the try, or an earlier exchange was still pending. ""
// when the exchange stands, else why it fails.
std::string hold_refusal(const Exchange& e);
// Every failure of one exchange: the refusal above for a good archive, a
// hostile firmware archive taken. The random and the every-run file work
// both judge through it.
std::vector<std::string> judge_exchange(const Exchange& e);

// A span of virtual ms, `to` -1 while open; `used` once it explained a
// refusal.
struct Span {
    std::int64_t from, to;
    bool used = false;
    bool holds(std::int64_t at) const { return from <= at && (to < 0 || at <= to); }
};

// Why a chassis frame written over one the card had not read is no loss:
// its line was held, or its card was away (no look at its flag until its
// next start, or killed or stopped at the end: inside a kill span). Else
// unexplained.
enum class OverwriteCause { held, away, unexplained };
OverwriteCause overwrite_cause(bool held, bool away, std::int64_t at_ms, const std::vector<Span>& kills);

// The store check's tries: the slot's file saved, loaded into the module's
// default block, and the bytes that differ from the live block. A status
// pass's correction saved between the save and the copy of the live block
// shows in one try only: a second try is made, and the second decides.
struct StoreTry {
    int saved = -1, loaded = -1;
    std::size_t bytes = 0;
    bool kept() const { return saved == 0 && loaded == 0 && bytes == 0; }
};
// Whether the store kept the block; `last` the try that decided.
bool store_kept(const std::function<StoreTry()>& one_try, StoreTry* last);

// The ticks each slot's delivery task (tCmdProc<N>-1) asked to wait in its
// taskDelays, and how many delays, counted from install_delay_count on.
struct Waits {
    std::int64_t ticks = 0, delays = 0;
};
void install_delay_count();
Waits delivery_waits(int slot);

// One slot's card link: it must not be lost (link state 3 or the card-lost
// alarm) while the process it linked with lives and nothing the soak did
// explains it. `excused` (silenced, killed, its line held) and a firmware
// update under way (link states 1 and 2) hold until the link is back up.
class LinkHang {
public:
    // A failure's text the first pass a hung link shows, else "".
    std::string step(int slot, bool excused, int state, bool alarm, pid_t pid, int start);

private:
    pid_t up_pid_ = -1;
    bool excused_ = false, reported_ = false;
};

// The stalls that reached 40 % of their bound or more, the longest of each.
class NearBounds {
public:
    void note(const std::string& who, const std::string& what, std::int64_t ms, std::int64_t bound);
    std::vector<std::string> lines() const;  // longest first, relative to the bound

private:
    struct Near {
        std::int64_t ms, bound;
        std::string what;
    };
    mutable std::mutex mu_;
    std::map<std::string, Near> by_who_;
};

}  // namespace r582::soak
