// Routines whose bodies belong to the module's other areas
// (SNMP, web pages, file update and shell commands). Until those areas land,
// the versions in
// r582_pending.cpp keep the callers whole; the hooks on the delivery and
// variable paths announce themselves through r582_pending.
#pragma once

#include <cstdint>

#include "r582_trc/r582_card.h"
#include "r582_trc/r582_limits.h"

// A call into an area that is not built yet: the first call of each name
// prints one console line, every call is counted.
void r582_pending(const char* what);
std::uint32_t r582_pending_calls(const char* what);

void R582_MibRegister();
void r582SnmpVarInit();
void r582SnmpTableIndexInsert(int slot);

// File update, shell commands and log reception (run by the delivery task).
int R582UpdataFirmware(R582CardObj* obj, int file_type, int port);
int R582RebootDsp(R582CardObj* obj, std::uint32_t command);
void r582LogRevFromDsp(R582CardObj* obj, const std::uint8_t* first_frame);

// SNMP rows the variable layer's post-set steps add.
void r582MultiTableIndexInsert(int slot, int port, int row);
void r582MuxTableIndexInsert(int slot, int row);

// Mux-card callbacks.
int formR582(void* wp, int slot, int port);
int R582TreeMenu(void* wp, int slot);
