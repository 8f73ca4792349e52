// The card's two status reports (the builders are declared with the block
// handlers in r582ParaSet.h) and the version readers they use.
#pragma once

#include <cstdint>

// Chip firmware version from its file: (v & 0xFFFF) | rc << 16 of a
// "v-rc" line; *vision is left as it is when the file cannot be opened.
void getDudVersion(std::int32_t* vision);
// Text behind the last '.' of the kernel version line (at most 15
// characters, the rest cut), packed by value into four words, first
// character in the most significant byte; nothing written when the file
// cannot be opened.
void getkernelVersionLastSection(std::int32_t kernel_ver0[4]);

// Host addition: the reports' remembered state (versions, accepted input
// formats and their counters, registry entries) back to its start values.
void r582_status_reset();
