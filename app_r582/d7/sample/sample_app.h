// The chip bring-up sample: boots two chips, programs the FPGAs attached
// to them, writes one fixed sample configuration and starts a fixed set of
// channels. A diagnostic program of its own; the card never calls it.
#pragma once

#include <cstdint>

#include "app_r582/chip/dx_device.h"
#include "app_r582/chip/dx_hostif.h"

inline constexpr const char* kFpgaVersionFile = "/opt/autorun/dud/do7753/bin/fpga_ver/fpga_ver.ini";
// The bit files of the input (0) and output (1) FPGA.
inline constexpr const char* kFpgaBitFile[2] = {"/opt/autorun/dud/do7753/fpga_in.bin",
                                                "/opt/autorun/dud/do7753/fpga_out.bin"};
inline constexpr int kSampleChips = 2;

void usage();
// The hexadecimal digits of a "0x..." text from its third character up to
// the first character that is no hex digit (end of line, end of text).
std::uint32_t HexStr_to_int(const char* text);
// Programs the input (which 0) or output (which 1) FPGA of each chip when
// its version is below the version file's; 0, -1 or the library's code.
int downloadFPGA(DX_HOSTIF_HANDLE* host, int first, int count, int which);
// The fixed sample configuration on each chip, then the chip check.
int ConfigStruct(DX_HOSTIF_HANDLE* host, int first, int count);
// The whole sequence on chips 0 and 1; 0 when the system came up.
int test_main(int argc, char** argv);
