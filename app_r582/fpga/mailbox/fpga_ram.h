// FPGA register sequences that must not interleave with another thread's:
// mailbox RAM transfers, the continuity-counter clear strobe, the output PID
// map reset, and the PID bit-rate query. Each holds the process-wide
// fpga_mux for its whole length.
#pragma once

#include <cstdint>

#include "app_r582/fpga/fpga_common.h"

struct hard_info;

// Mailbox register offsets (card side).
inline constexpr int kFpgaMbxWrEnable = 0x040;
inline constexpr int kFpgaMbxWrAddr = 0x042;
inline constexpr int kFpgaMbxWrData = 0x044;
inline constexpr int kFpgaMbxRdAddr = 0x046;
inline constexpr int kFpgaMbxRdData = 0x048;
inline constexpr int kFpgaChassisFlag = 0x04C;
inline constexpr int kFpgaCardFlag = 0x04E;

// The buffers hold 32-bit words in the card's memory order (big-endian);
// word k travels as cell 2k (low half) and cell 2k + 1 (high half). A
// partial last word is moved whole, so the buffer must hold it.
void fpga_ram_write(fpga_handle h, const void* buffer, int len);
void fpga_ram_read(fpga_handle h, void* buffer, int len);

// Clears all continuity counters (the channel is not used), then tells the
// supervisor through the registry.
void fpga_clear_cc(fpga_handle h, int channel);

// Output start-up of the fpgaconfig module: PID map to "no PID", counters
// cleared. Returns 0.
int fpga_init(hard_info* hard);
int fpga_init_handle(fpga_handle h);

// Writes ram_addr to a query register and returns its paired result
// register; 0 for a register without a pair.
int fpga_bitrate_rate(fpga_handle h, std::uint16_t cmd_addr, std::uint16_t ram_addr);
