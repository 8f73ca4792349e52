// What the plug-in takes from the audio processor's framework: symbol lookup,
// assertion, debug printing, and the view of chip memory. The framework links
// these; on the host the stand-in in platform/burstwrap provides them.
#pragma once

#include <cstdint>

extern "C" {
// Symbol table of the processor's loaded libraries (0 found, -1 not found).
extern void* sysSymTbl;
int symFindByName(void* symTbl, const char* name, char** value, unsigned char* type);
// Called on a failed check; does not return on the chip.
void cwAssert(const char* expr, const char* file, int line);
int cwPrintf(const char* fmt, ...);

// Chip address -> pointer. Null on the chip, where addresses are pointers;
// a host framework installs its own map (0 for an address it does not know).
extern void* (*bw_chip_map)(std::uint32_t addr);
}

namespace bw {

inline void* chip_ptr(std::uint32_t addr) {
    if (bw_chip_map) return bw_chip_map(addr);
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(addr));
}

}  // namespace bw

#define BW_ASSERT(cond, text)                                   \
    do {                                                        \
        if (!(cond)) cwAssert(text, __FILE__, __LINE__);        \
    } while (0)
