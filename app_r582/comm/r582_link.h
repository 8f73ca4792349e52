// The card's end of the mailbox frame exchange: the two flag registers and
// the process-wide frame counters shared by the command link, the file
// update and the log upload (all on the command link's thread).
#pragma once

#include <cstdint>

#include "app_r582/fpga/fpga_common.h"

// Writes the card flag (0x04E) / reads the chassis flag (0x04C).
void set_send_data_flag(fpga_handle h, std::uint16_t value);
std::uint16_t get_rcv_data_flag(fpga_handle h);

// 0 and `len` bytes of the chassis's frame in buffer (card memory order)
// when the chassis flag changed, -1 when it did not. The new flag value is
// taken as seen either way the frame turns out.
int r582FpgaDataRead(fpga_handle h, void* buffer, int len, int offset);
// Writes `len` bytes of buffer to the mailbox and announces them.
void r582FpgaDataWrite(fpga_handle h, const void* buffer, int len, int offset);

// True while the chassis flag announces a frame the card has not read.
bool r582_chassis_frame_unread(fpga_handle h);
// Chassis frames dropped for their length or checksum, since the start.
void r582_count_refused();
std::uint32_t r582_refused_frames();

// Frame counters. The card counter's low byte runs modulo 256 and its high
// byte stays 0.
std::uint16_t r582_last_rcv_flag();
void r582_set_last_rcv_flag(std::uint16_t v);
std::uint16_t r582_send_flag();
void r582_set_send_flag(std::uint16_t v);
