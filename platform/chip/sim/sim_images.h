// Chip files of our own for the simulated card and the tests: the product
// ini, six processor images and the MIPS start stub, in the layout the
// program loader reads (load address big-endian at byte 16 of a 24-byte
// header, then nine big-endian words of system configuration with dll_start
// at byte 52, then the payload; the stub holds its own address at byte 8).
// Their payloads are patterns, not programs: the simulated processors only
// look at where code lies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace r582::plat::sim {

struct ChipImage {
    const char* file;  // under /opt/autorun/dud/do7753/bin
    int cpu;           // processor number given to the loader
    std::uint32_t load;
    std::uint32_t payload;  // bytes behind the 60-byte header
};

// In the order the boot sequence loads them.
inline constexpr ChipImage kChipImages[] = {
    {"APPMIPS_vxWorks.bin", 1, 0x90F00000, 5000}, {"MIPS0.bin", 2, 0x94500000, 3000},
    {"MIPS1.bin", 3, 0x93B00000, 3001},           {"SECMIPS.bin", 4, 0x93100000, 2048},
    {"SP1.bin", 7, 0x92B00000, 4100},             {"SP0.bin", 9, 0x91900000, 6000},
};
inline constexpr const char* kChipBinDir = "/opt/autorun/dud/do7753/bin/";
inline constexpr std::uint32_t kMipsInitStart = 0x9FF00000;
inline constexpr std::uint32_t kDllStart = 0x96780000;  // the audio library table

std::vector<std::uint8_t> chip_image_bytes(const ChipImage& im);
std::vector<std::uint8_t> mips_init_bytes();
inline constexpr const char* kSampleProductIni =
    "Product = Z12U\r\nBootIni = boot_r12_xcode_1733.ini\r\nSPIFlashVer = 0x20130801\r\n";

struct ChipFilesOptions {
    const char* empty_payload = nullptr;  // this image gets its header only
};

// Writes product.ini, the images and the start stub at their card paths
// below `root`; 0 or -1.
int install_chip_files(const std::string& root, const ChipFilesOptions& o = {});

}  // namespace r582::plat::sim
