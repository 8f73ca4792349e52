// Calls into areas of the module that are not built yet announce themselves
// through r582_pending.
#pragma once

#include <cstdint>

#include "r582_trc/r582_card.h"
#include "r582_trc/r582_limits.h"

// A call into an area that is not built yet: the first call of each name
// prints one console line, every call is counted.
void r582_pending(const char* what);
std::uint32_t r582_pending_calls(const char* what);
