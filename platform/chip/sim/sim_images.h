// Chip files of our own for the simulated card and the tests: the product
// ini, six processor images and the MIPS start stub, in the layout the
// program loader reads (load address big-endian at byte 16 of a 24-byte
// header, then nine big-endian words of system configuration with dll_start
// at byte 52, then the payload; the stub holds its own address at byte 8).
// Their payloads are patterns, not programs: a simulated processor runs
// only its own image, at the image's load address and with the payload
// whose CRC-32 (zlib's) the table states, as a chip runs nothing else.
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
    std::uint32_t crc;      // CRC-32 of the payload
};

// In the order the boot sequence loads them.
inline constexpr ChipImage kChipImages[] = {
    {"APPMIPS_vxWorks.bin", 1, 0x90F00000, 5000, 0x8F03E6A2}, {"MIPS0.bin", 2, 0x94500000, 3000, 0x116BC163},
    {"MIPS1.bin", 3, 0x93B00000, 3001, 0xDFFC744B},           {"SECMIPS.bin", 4, 0x93100000, 2048, 0x0625340B},
    {"SP1.bin", 7, 0x92B00000, 4100, 0xFCD20F8D},             {"SP0.bin", 9, 0x91900000, 6000, 0x30483A13},
};
// The image of a processor number, or null.
const ChipImage* chip_image_of(int cpu);
inline constexpr const char* kChipBinDir = "/opt/autorun/dud/do7753/bin/";
inline constexpr std::uint32_t kMipsInitStart = 0x9FF00000;
inline constexpr std::uint32_t kDllStart = 0x96780000;  // the audio library table

std::vector<std::uint8_t> chip_image_bytes(const ChipImage& im);
std::vector<std::uint8_t> mips_init_bytes();
inline constexpr const char* kSampleProductIni =
    "Product = Z12U\r\nBootIni = boot_r12_xcode_1733.ini\r\nSPIFlashVer = 0x20130801\r\n";

// Images a real chip would not run, for tests of the boot.
struct ChipFilesOptions {
    const char* empty_payload = nullptr;  // this image gets its header only
    const char* flipped_byte = nullptr;   // one payload byte of this image flipped
    const char* moved_load = nullptr;     // this image's header names a load address 1 MiB on
    const char* cut_payload = nullptr;    // this image's payload cut to 5 bytes
};

// Writes product.ini, the images and the start stub at their card paths
// below `root`; 0 or -1.
int install_chip_files(const std::string& root, const ChipFilesOptions& o = {});

}  // namespace r582::plat::sim
