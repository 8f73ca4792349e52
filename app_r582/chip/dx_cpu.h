// Processor table and run configuration of the chip program loader; kept
// per chip handle.
#pragma once

#include <cstdint>

// One processor of the chip: name, number, type (0 MIPS, 1 PMM, 2 SPARC).
struct cpu_s {
    const char* name;
    int num;
    int type;
};

inline constexpr int CPU_TYPE_MIPS = 0, CPU_TYPE_PMM = 1, CPU_TYPE_SPARC = 2;

// Parameters of a loader command; the loader fills only `addr`.
struct _parm_ {
    std::uint32_t init, soc, mode, addr, length, edit, pciin, pciout, initseq, startseq, time, opt;
    char input_filename[256], output_filename[256], word[256], cpu[256], name[256], debug[256];
};

// The run configuration of a chip: the processor and start address of the
// image loaded last, and whether starting it prints its progress.
struct _cfg_ {
    cpu_s* cpup;
    _parm_* parmp;
    std::uint32_t disp;
};
