// Register programming the FPGA layer does for other modules: the PID
// filters in front of the three chips' inputs, the per-port aspect-ratio
// registers, and the per-port input PCR adjustment pair.
#pragma once

#include <cstdint>

#include "app_r582/fpga/fpga_common.h"
#include "protocol/r582_blocks.h"

inline constexpr int FPGA_REG_D7_PIDFLT = 0x460;  // + 6n: address (bit 15 strobe), + 2: data
inline constexpr int FPGA_REG_SAR_UPDATE = 0x0A0;
inline constexpr int FPGA_REG_SAR_BASE = 0x0A4;   // + 6p: mode, width, height
inline constexpr int FPGA_REG_IN_PCR_ADJ = 0x800; // + 4p: PID and low offset bits, offset and direction

inline constexpr int kChipFilters = 3;
inline constexpr int kFilterPids = 8192;
// The automatic aspect-ratio setting.
inline constexpr int R582_RATIO_AUTO = 3;

// rst non-zero: closes every PID of filter d7No (pid is ignored); else
// opens pid. Filters other than 0-2 are not touched.
void d7_pid_filt(fpga_handle h, int d7No, int pid, int rst);
// Programs the port's aspect-ratio registers for the encoder's output;
// 0 programmed, -1 automatic mode (or a port outside 0-23).
int r582_fpga_aspect_ratio_limit(int port, fpga_handle h_fpga, int fpgaAspectRatio, int set_fr, int resolution,
                                 int encoderType);
// Writes the port's input PCR adjustment from the video block; 0.
int r582_set_input_pcr_adjust(const r582_vid_param_t* vid, int pid, int portNo, fpga_handle h);
