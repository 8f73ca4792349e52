// Chip initialisation: from reset to working memory. D7Init holds the
// processors, sets clock gates, UARTs and interconnect defaults, runs the
// chip bring-up from the boot ini on the chip bound here, clears the memory
// regions the firmware expects empty, writes the boot block and reports
// interconnect errors the bring-up left.
#pragma once

#include <cstdint>

#include "app_r582/chip/dx_device.h"

// The chip whose registers the bring-up's hooks reach; bound by D7Init
// while it holds wdc_lock.
void set_mcl_dx(DX_HANDLE h);
DX_HANDLE get_mcl_dx();

// Boot ini path " " (or null): the bring-up's default file.
dxErrCode D7Init(DX_HANDLE h, const char* boot_ini);
// One of D7Init's region clears: zeros [start, end) in 256-byte writes
// while they fit, then 32-byte, then 4-byte ones; a failed write prints
// `message` and is the result.
dxErrCode D7ClearRegion(DX_HANDLE h, std::uint32_t start, std::uint32_t end, const char* message);
// Bit 5 of 0xBE400000: non-zero once the DDR controller reports ready.
int isD7mem_init(DX_HANDLE h);

// The physical memory reserve ("zidizu_d7: memmap=size$address" on the
// kernel command line, read through the file root). Size at most 16 MiB.
int D7mem_phys();
// In dx_memory.h: get_phys(size, addr).

inline constexpr std::uint32_t D7_BOOT_BLOCK = 0x1A200000;
inline constexpr const char* D7_DDR_SEM = "/zidizu-d7-%d-ddr";
inline constexpr const char* D7_KERNEL_CMDLINE = "/proc/cmdline";

// One interconnect error word: master in bits 24-27, violation type in bits
// 28-29, address in the low 24 bits (word aligned).
const char* d7_cns_master_name(std::uint32_t master);
const char* d7_cns_violation_name(std::uint32_t type);
