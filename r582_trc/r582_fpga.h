// The card FPGA window of a slot as the chassis module sees it: 16-bit
// registers at byte offsets from the slot's window base (an address on the
// controller's local bus, kept as a number and reached only through the
// firmware's bus service), the write-unlock bracket, the mailbox cells and
// flags, the ES pass-through loaders and the card UART; and the four
// transport operations of the delivery task on top.
//
// Every register write is bracketed by the unlock pair, and every transfer
// or bracket holds the slot's window lock: the delivery task, the console
// trace, the variable layer and the ES pass-through set-up all write the
// same window, and a bracket closed by one of them in the middle of
// another's frame would cut the frame.
#pragma once

#include <cstdint>

struct R582CardObj;

// Window registers (byte offsets).
inline constexpr std::uint32_t R582_FPGA_WR_ENABLE = 0x20;
inline constexpr std::uint32_t R582_FPGA_WR_DATA = 0x22;
inline constexpr std::uint32_t R582_FPGA_WR_ADDR = 0x24;
inline constexpr std::uint32_t R582_FPGA_RD_DATA = 0x26;
inline constexpr std::uint32_t R582_FPGA_RD_ADDR = 0x28;
inline constexpr std::uint32_t R582_FPGA_CHASSIS_FLAG = 0x2C;
inline constexpr std::uint32_t R582_FPGA_CARD_FLAG = 0x2E;
inline constexpr std::uint32_t R582_FPGA_UNLOCK_A = 0x32;
inline constexpr std::uint32_t R582_FPGA_UNLOCK_B = 0x34;
inline constexpr std::uint32_t R582_FPGA_UART_WR_ENA = 0x60;
inline constexpr std::uint32_t R582_FPGA_UART_TX = 0x62;
inline constexpr std::uint32_t R582_FPGA_UART_RX_READY = 0x64;
inline constexpr std::uint32_t R582_FPGA_UART_RX = 0x66;
inline constexpr std::uint32_t R582_FPGA_UART_ROUTE = 0xA8;

// Register access: a bracketed store (returns 0) and a plain load.
int r582_fpga_set_reg(std::uint32_t window, std::uint32_t offset, std::uint16_t value);
std::uint16_t r582_fpga_read_reg(std::uint32_t window, std::uint32_t offset);

// Mailbox cells from `first_cell`: cell k carries bytes 2k (low half) and
// 2k + 1 (high half) of the buffer; an odd last byte travels alone in the
// low half of one more cell. Both return 0.
int r582_fpga_data_write(std::uint32_t window, const std::uint8_t* buffer, std::uint32_t len,
                         std::uint32_t first_cell);
int r582_fpga_data_read(std::uint32_t window, std::uint8_t* buffer, std::uint32_t len,
                        std::uint32_t first_cell);

int r582_fpga_flag_write(std::uint32_t window, std::uint16_t value);
int r582_fpga_flag_read(std::uint32_t window, std::uint16_t* out);

// ES pass-through loaders (strobed).
int r582_fpga_set_filter(std::uint32_t window, std::uint16_t pid, std::uint16_t value, std::uint16_t entry);
int r582_fpga_set_pidmap(std::uint32_t window, std::uint16_t channel, std::uint16_t src_pid,
                         std::uint16_t dst_pid, std::uint16_t port, std::uint16_t entry);

// Card UART: each byte of the text, then a line feed, into `reg` (the
// transmit register takes no bracket); one received byte from `reg`.
int r582_fpga_uart_write_file(std::uint32_t window, const char* text, std::uint32_t len, std::uint32_t reg);
int r582_fpga_uart_read_file(std::uint32_t window, std::uint8_t* out, std::uint32_t reg);

// Transport of the delivery task. Frames are byte buffers in the chassis's
// memory order (32-bit words little-endian).
int r582_flag_set(R582CardObj* obj, std::uint16_t value);
int r582_cmd_fpga_write(R582CardObj* obj, const std::uint8_t* frame, std::uint32_t len, std::uint32_t first_cell);
// Sends a container of its own paramLen from cell 0.
int r582SendData(R582CardObj* obj, const std::uint8_t* container);
// 0 and `len` bytes read when the card flag changed (the new flag is taken
// as seen first); -1 when it did not.
int r582_cmd_fpga_read(R582CardObj* obj, std::uint8_t* buffer, std::uint32_t len, std::uint32_t first_cell);

// The chassis flag value a frame goes out with: the sequence, stepped past
// values a card would take for a start code's echo (bits 12-15 holding the
// start nibble) or could not tell from it (the second start code).
std::uint16_t r582_next_send_seq(std::uint16_t seq);
