// Chip boot: initialisation with the boot ini (the chip bring-up runs
// inside), the DRAM check, the audio codec libraries and their table, the
// product ini and the six processor images in their fixed order. Files are
// the card's, under /opt/autorun/dud, read through the file root.
#pragma once

#include <cstdint>

#include "app_r582/chip/dx_device.h"

inline constexpr const char* D7_BOOT_INI = "/opt/autorun/dud/dx/boot_r12_xcode_1733.ini";
inline constexpr const char* D7_PRODUCT_INI = "/opt/autorun/dud/do7753/product.ini";
inline constexpr const char* D7_LIB_DIR = "/opt/autorun/dud/do7753/";
inline constexpr const char* D7_BIN_DIR = "/opt/autorun/dud/do7753/bin/";

// Audio library table: 256 bytes at dll_start of SP0.bin; libraries from
// 512 bytes behind it, each on a 256-byte boundary.
inline constexpr std::uint32_t D7_DLL_TABLE_SIZE = 256;
inline constexpr std::uint32_t D7_DLL_BASE_OFFSET = 512;
inline constexpr std::uint32_t D7_DLL_ALIGN = 256;

struct d7_audio_lib {
    const char* file;
    std::uint32_t slot;  // byte offset of its address and size words in the table
};
inline constexpr d7_audio_lib d7_audio_libs[14] = {
    {"MIPS_AUDIO_DEC_SMPTE302M.so", 0}, {"MIPS_AUDIO_DEC_AACLC.so", 8},    {"MIPS_AUDIO_DEC_DDPlus.so", 16},
    {"MIPS_AUDIO_DEC_DolbyE.so", 24},   {"MIPS_AUDIO_DEC_MPEG.so", 32},    {"MIPS_AUDIO_DEC_AACHE.so", 48},
    {"MIPS_AUDIO_DEC_PAS.so", 56},      {"MIPS_AUDIO_ENC_SMPTE302M.so", 128}, {"MIPS_AUDIO_ENC_AAC.so", 136},
    {"MIPS_AUDIO_ENC_DDE.so", 144},     {"MIPS_AUDIO_ENC_DDPE.so", 152},   {"MIPS_AUDIO_ENC_DolbyE.so", 160},
    {"MIPS_AUDIO_ENC_MPEG.so", 168},    {"burstwrap.so", 176},
};

struct d7_cpu_image {
    const char* file;  // in D7_BIN_DIR
    int cpu;           // processor number of the loader
    const char* name;  // in messages
    const char* tag;   // in the load-address failure line
};
inline constexpr d7_cpu_image d7_cpu_images[6] = {
    {"APPMIPS_vxWorks.bin", 1, "APPMIPS", "APPMIPS"}, {"MIPS0.bin", 2, "Mips0", "MIPS0"},
    {"MIPS1.bin", 3, "AUD1", "MIPS1"},                {"SECMIPS.bin", 4, "SMIPS", "SECMIPS"},
    {"SP1.bin", 7, "SP1", "SP1"},                     {"SP0.bin", 9, "SP0", "SP0"},
};

// Boots the chips first .. first + count - 1, phase by phase over the
// range; 0, or the code of the step that stopped it.
int d7_initialize(DX_HANDLE* dx, int first, int count);
// The present audio libraries into chip memory and their table.
int d7_loadAudioDll(DX_HANDLE dx);
int d7_loadrun(DX_HANDLE* dx, int first, int count, const char* cpu_name, int cpu, std::uint32_t addr,
               const char* path);
