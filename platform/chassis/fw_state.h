// Shared inside the stand-in only.
#pragma once

#include <cstddef>
#include <initializer_list>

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
int record_call(const char* name, std::initializer_list<long> args);

}  // namespace r582::chassis
