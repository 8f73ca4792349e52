// The one clock of every executable. Time runs at a settable factor of real
// time so that waits of seconds or minutes run in milliseconds under test.
#pragma once

#include <cstdint>
#include <ctime>

namespace r582::plat {

// Virtual monotonic time in nanoseconds since the clock's epoch.
std::int64_t now_ns();
inline std::int64_t now_ms() { return now_ns() / 1000000; }

// Virtual wall-clock time (seconds since 1970) for timestamps and file dates.
std::int64_t wall_time_s();

// Sleeps the given virtual time; signals never shorten it.
void sleep_ns(std::int64_t ns);
inline void sleep_ms(std::int64_t ms) { sleep_ns(ms * 1000000); }

// Virtual time runs `factor` times faster than real time (1 = real time).
// Changing it keeps virtual time continuous.
void set_time_scale(double factor);
double time_scale();

// Real nanoseconds that `virtual_ns` of virtual time take, for relative
// timeouts handed to the system (select, poll).
std::int64_t real_span_ns(std::int64_t virtual_ns);

// Real (CLOCK_MONOTONIC) deadline for a wait of `virtual_ns` from now; for
// timed waits on condition variables and semaphores.
timespec real_deadline_after(std::int64_t virtual_ns);
// The same on CLOCK_REALTIME, for sem_timedwait.
timespec realtime_deadline_after(std::int64_t virtual_ns);

}  // namespace r582::plat
