// The soak's look at its card processes and its own bounds: how each card
// process ended, the sanitizer reports in its log, a card link that stops
// answering while its process lives, the waits a delivery task made, and
// the stalls that came near their bound.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
