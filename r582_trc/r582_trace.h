// The card's console on the chassis: a low-priority task per slot copies
// what the card prints (through the card FPGA's UART registers) into a
// trace file and, when asked, onto the chassis console; three shell
// commands of the controller route the card's UART, type a line into the
// card's console and switch the slot's backplane backup; and the card's
// information block is read from its EEPROM.
#pragma once

#include <cstdint>
#include <cstdio>

struct R582CardObj;

inline constexpr std::uint32_t R582_TRACE_BUF_BYTES = 128000;
// Idle polls in a row after which what the buffer holds goes to the file.
inline constexpr std::uint32_t R582_TRACE_IDLE_POLLS = 5000;
// A trace file is rotated before it grows past this (one older file kept).
inline constexpr std::uint32_t R582_TRACE_FILE_CAP = 1024000;

inline constexpr std::uint16_t R582_CARD_INFO_MAGIC = 0xA0A0;
inline constexpr int R582_CARD_INFO_BYTES = 148;

// The trace task's own state, so a test can drive its steps.
struct r582_trace_ctx {
    int slot;
    R582CardObj* obj;
    FILE* file;
    char path[64];
    char old_path[72];
    std::uint8_t* buf;         // R582_TRACE_BUF_BYTES
    std::uint32_t len;         // bytes buffered
    std::uint32_t idle;        // polls without a character while saving
    std::uint64_t file_bytes;  // size of the current file
};

// Opens the slot's trace file (for appending) and the buffer; false, with
// the console told, when either fails.
bool r582_trace_open(r582_trace_ctx& ctx, int slot);
// Writes out what is buffered and closes the file (host tests).
void r582_trace_close(r582_trace_ctx& ctx);
// One step of the task: reads one character if one waits. Returns the
// ticks to wait before the next step (0: read again at once).
int r582_trace_step(r582_trace_ctx& ctx);
// Writes n bytes to the trace file, rotating it at the cap.
void r582_trace_write(r582_trace_ctx& ctx, const std::uint8_t* data, std::uint32_t n);
// Size at which trace files rotate (tests lower it); 0 restores the default.
void r582_set_trace_cap(std::uint32_t bytes);

// Body of the task "ChildCardPrint%d"; returns when its file or buffer
// cannot be had, or when the slot's task was asked to stop.
void r582UartPrint(int slot);
void r582_trace_stop(int slot);

// Reads the card information block of the slot's EEPROM into the card
// object; a failed read or a wrong magic leaves card type 0 and "?" texts.
void r582_get_cfg_info(R582CardObj* obj, int slot);

// Shell commands of the controller (slots 1 to 6, as the operator counts).
extern "C" {
void SlotPrintSet(int slot, int uart);
void SlotPrintSetCmd(int slot, const char* text);
void SlotBackupSet(int slot, int on);
}
