// Chip program loading: the product ini, processor images and codec
// libraries written into chip memory, and the start of each processor at its
// load address (boot vector or SPARC jump stub). Files are read through the
// file root.
#pragma once

#include <cstdint>
#include <cstdio>

#include "app_r582/chip/dx_cpu.h"
#include "app_r582/chip/dx_device.h"

// ---- product ini ----
inline constexpr const char* DX_PRODUCT_INI = "/opt/autorun/dud/do7753/product.ini";
inline constexpr int DX_PRODUCT_INI_MAX = 2047;  // bytes read
inline constexpr int DX_PRODUCT_INI_ROWS = 16;
inline constexpr int DX_PRODUCT_INI_TEXT = 64;   // key or value with its NUL

struct product_ini_row {
    char key[DX_PRODUCT_INI_TEXT];
    char value[DX_PRODUCT_INI_TEXT];
};
static_assert(sizeof(product_ini_row) == 128);

// Rows of "key = value" (blanks around a lone "="); the number of complete
// rows, at most 16. The rows are zero-filled first.
int DxParserProductIni(const char* text, product_ini_row* rows, int len);
// Reads and parses the product ini: 0, 4 when it cannot be opened, 22 when
// nothing could be read, 27 without memory.
dxErrCode DxReadProductIniRows(const char* path, product_ini_row* rows, int* n);
dxErrCode DxGetProductIniLoadAddr(std::uint32_t* addr);
// One word per row at addr + 4 x row: "Product" as its first four bytes,
// every other value as hexadecimal.
dxErrCode DxLoadProductIni(DX_HANDLE h, std::uint32_t addr, const char* path);
int DxIsR12Product(DX_HANDLE h, const char* path);
dxErrCode DxGetProductBootIni(DX_HANDLE h, char* out, const char* path);

// ---- image files ----
// Header: 24 bytes, the load address big-endian at byte 16; then the
// system-configuration record of nine big-endian words; then the payload.
inline constexpr std::uint32_t DX_IMAGE_HEADER = 24;
inline constexpr std::uint32_t DX_IMAGE_PAYLOAD = 60;
inline constexpr const char* DX_MIPS_INIT_IMAGE = "/opt/autorun/dud/dx/pcie.mips_init.bin";
// Images and libraries go into the chip's DRAM (addresses after the
// 0x3FFFFFFF mask).
inline constexpr std::uint32_t DX_DRAM_BASE = 0x10000000, DX_DRAM_END = 0x20000000;

struct _COMM_SYS_CONF_INFO_ {
    std::uint32_t srl_heap_start, srl_heap_end, srl_tiled_start, srl_tiled_end, bus_addr_mask, cbus_low_mask,
        cbus_high_mask, dll_start, dll_end;
};
// The record last read by DxGetDllLoadAddr or DxInitCommSysConf.
_COMM_SYS_CONF_INFO_ DxCommSysConf();

dxErrCode DxGetImgLoadAddr(std::uint32_t* addr, const char* path);
dxErrCode DxGetDllLoadAddr(std::uint32_t* addr, const char* path);
dxErrCode DxInitCommSysConf(const char* path);

// Records processor n's run configuration and writes its image at `addr`
// (processor 0: the whole file, a codec library; others: the payload). A
// load that fails clears the configuration, so that D7Run starts nothing.
dxErrCode DxLoadEx(DX_HANDLE h, int n, std::uint32_t addr, const char* path);
dxErrCode DxWriteFromFile(DX_HANDLE h, std::uint32_t start, std::uint32_t end, std::FILE* f);
dxErrCode DxReadToFile(DX_HANDLE h, std::uint32_t start, std::uint32_t end, std::FILE* f);

// ---- starting processors ----
extern const cpu_s cpu_tbl[9];

// Loads the start stub at its own address (the word at its byte 8) and runs
// it; 28 before any write when the stub would cover the register window
// (0x3E000000-0x3EFFFFFF after the mask) or run past 0x3FFFFFFF.
dxErrCode D7mips(DX_HANDLE h, const char* stub_path, cpu_s* cpu, std::uint32_t addr);
dxErrCode D7Run(DX_HANDLE h);
dxErrCode _D7run(DX_HANDLE h, cpu_s* cpu, std::uint32_t start, std::uint32_t print);
dxErrCode sparc_jump_code(DX_HANDLE h, std::uint32_t bar1, std::uint32_t bar2, std::uint32_t start);
dxErrCode load_code(DX_HANDLE h, std::uint32_t bar1, std::uint32_t bar2, std::uint32_t* words, int count,
                    std::uint32_t addr);
dxErrCode DxSetCpuRunCfg(DX_HANDLE h, const char* name, int num, std::uint32_t addr, int type);
dxErrCode D7_set_cfg(DX_HANDLE h, const _cfg_* cfg);
dxErrCode D7_get_cfg(DX_HANDLE h, _cfg_** cfg);
dxErrCode get_cpu(const char* name, cpu_s** out);
dxErrCode testID(DX_HANDLE h);
_parm_* get_parm();

// ---- memory monitor and number parser ----
dxErrCode do_word(DX_HANDLE h, _parm_* p);
// Octal with a leading 0, hexadecimal with 0x, else decimal; the number of
// converted items (0 or 1). Numbers take the low 32 (64) bits, the same on
// every host.
int sscanfK(const char* text, std::uint32_t* out);
int sscanfKL(const char* text, std::int64_t* out);
