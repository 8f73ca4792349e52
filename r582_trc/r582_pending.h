// Routines whose bodies belong to the module's other areas
// (file update and shell commands). Until those areas land,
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

// File update, shell commands and log reception (run by the delivery task).
int R582UpdataFirmware(R582CardObj* obj, int file_type, int port);
int R582RebootDsp(R582CardObj* obj, std::uint32_t command);
void r582LogRevFromDsp(R582CardObj* obj, const std::uint8_t* first_frame);
