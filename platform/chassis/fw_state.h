// Shared inside the stand-in only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace r582::chassis {

void console_write(const char* data, std::size_t n);
void forget_console();
void forget_tasks();
void forget_xml();
void forget_snmp();
void forget_bus();
void forget_backplane();
void forget_backplane_records();
void forget_psi_search();
void forget_time();  // the firmware clock runs again
void forget_utc();
// Records one service call for the tests; returns the result set for it (0).
// A parameter-file save and a service's return, for the calling task's
// progress (nothing for threads that are no task).
void note_task_save();
void note_task_return();
// A task's wait on a condition of its own, up to `ticks`: it rests meanwhile
// as in a delay (parked there if the process ends), and counts as a return.
void task_wait(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& ready, int ticks);
int record_call(const char* name, std::initializer_list<long> args);
// Whether a test asked for records (keep_records).
bool keeping_records();
// A controller path below the file root. The sandbox's check (links that
// lead out, "..") is no part of the controller's file access and takes
// several KiB of stack: it runs beside the calling task, whose stack keeps
// to what the controller's own access needs.
std::string sandbox_path(std::string_view controller_path);

}  // namespace r582::chassis
