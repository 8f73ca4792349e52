/*
 * Reaches a card's FPGA over the local bus: single registers, filter and PID-map entries, and a
 * mailbox of 16-bit cells with a flag register in each direction. Each access holds its window's
 * mutex, and register, table and mailbox writes also open the unlock bracket. To send,
 * r582_cmd_fpga_write fills the mailbox and then puts the next sequence number in the chassis
 * flag; to receive, r582_cmd_fpga_read copies data only when the card flag differs from the last
 * one seen. The mutex does not cover send_seq and card_flag, so callers must serialise calls for
 * one card.
 */
#include "r582_trc/r582_fpga.h"

#include <mutex>

#include "platform/chassis/chassis_fw.h"
#include "protocol/r582_link_settings.h"
#include "protocol/r582_wire.h"
#include "r582_trc/r582_card.h"

namespace {

constexpr std::uint32_t kPidMapStrobe = 0xCA, kPidMapIndex = 0xCC, kPidMapSrc = 0xCE, kPidMapPort = 0xD0,
                        kPidMapDst = 0xD2, kPidMapPort2 = 0xD4;
constexpr std::uint32_t kFilterStrobe = 0xE0, kFilterEntry = 0xE2, kFilterValue = 0xE4, kFilterPid = 0xE6;

// One lock per slot window; windows at other addresses share the last.
std::mutex g_window_mu[MAX_BOARD_NUM + 1];

std::mutex& window_mutex(std::uint32_t window) {
    for (int s = 0; s < MAX_BOARD_NUM; ++s)
        if (window == r582_slot_window(R582_FPGA_BASE, s)) return g_window_mu[s];
    return g_window_mu[MAX_BOARD_NUM];
}

std::uint16_t rd(std::uint32_t window, std::uint32_t off) { return fwLocalBusRead16(window + off); }
void wr(std::uint32_t window, std::uint32_t off, std::uint16_t v) { fwLocalBusWrite16(window + off, v); }

// The write-unlock bracket; the caller holds the window lock.
struct Bracket {
    std::uint32_t window;
    explicit Bracket(std::uint32_t w) : window(w) {
        wr(window, R582_FPGA_UNLOCK_A, r582::link::kUnlockA);
        wr(window, R582_FPGA_UNLOCK_B, r582::link::kUnlockB);
    }
    ~Bracket() {
        wr(window, R582_FPGA_UNLOCK_A, 0);
        wr(window, R582_FPGA_UNLOCK_B, 0);
    }
};

}  // namespace

int r582_fpga_set_reg(std::uint32_t window, std::uint32_t offset, std::uint16_t value) {
    std::lock_guard lk(window_mutex(window));
    // Declared after the lock so that it is destroyed first: the window is closed again before
    // another thread can enter.
    Bracket b(window);
    wr(window, offset, value);
    return 0;
}

std::uint16_t r582_fpga_read_reg(std::uint32_t window, std::uint32_t offset) {
    std::lock_guard lk(window_mutex(window));
    return rd(window, offset);
}

int r582_fpga_data_write(std::uint32_t window, const std::uint8_t* buffer, std::uint32_t len,
                         std::uint32_t first_cell) {
    std::lock_guard lk(window_mutex(window));
    Bracket b(window);
    wr(window, R582_FPGA_WR_ENABLE, 1);
    std::uint32_t cell = first_cell;
    for (std::uint32_t i = 0; i + 1 < len; i += 2) {
        wr(window, R582_FPGA_WR_ADDR, std::uint16_t(cell++));
        // The first byte goes into the low half of a cell, and the address is written anew for
        // each word. The bytes 12 34 56 from cell 0 on become 0x3412 in cell 0 and 0x0056 in cell
        // 1.
        wr(window, R582_FPGA_WR_DATA, std::uint16_t(buffer[i] | buffer[i + 1] << 8));
    }
    if (len % 2) {
        std::uint16_t v = buffer[len - 1];
        wr(window, R582_FPGA_WR_ADDR, std::uint16_t(cell));
        wr(window, R582_FPGA_WR_DATA, v);
        bbPrintf("write end:%04x \n", v);
    }
    wr(window, R582_FPGA_WR_ENABLE, 0);
    return 0;
}

int r582_fpga_data_read(std::uint32_t window, std::uint8_t* buffer, std::uint32_t len,
                        std::uint32_t first_cell) {
    std::lock_guard lk(window_mutex(window));
    // Reading opens the bracket as well, because each cell is selected by writing its address.
    Bracket b(window);
    std::uint32_t cell = first_cell;
    for (std::uint32_t i = 0; i + 1 < len; i += 2) {
        wr(window, R582_FPGA_RD_ADDR, std::uint16_t(cell++));
        std::uint16_t v = rd(window, R582_FPGA_RD_DATA);
        buffer[i] = std::uint8_t(v);
        buffer[i + 1] = std::uint8_t(v >> 8);
    }
    if (len % 2) {
        wr(window, R582_FPGA_RD_ADDR, std::uint16_t(cell));
        std::uint16_t v = rd(window, R582_FPGA_RD_DATA);
        // For an odd length the upper half of the last cell is dropped, so nothing is written past
        // the buffer's len bytes.
        buffer[len - 1] = std::uint8_t(v);
        bbPrintf("read end:%04x ", v);
    }
    return 0;
}

int r582_fpga_flag_write(std::uint32_t window, std::uint16_t value) {
    return r582_fpga_set_reg(window, R582_FPGA_CHASSIS_FLAG, value);
}

int r582_fpga_flag_read(std::uint32_t window, std::uint16_t* out) {
    *out = r582_fpga_read_reg(window, R582_FPGA_CARD_FLAG);
    return 0;
}

int r582_fpga_set_filter(std::uint32_t window, std::uint16_t pid, std::uint16_t value, std::uint16_t entry) {
    std::lock_guard lk(window_mutex(window));
    Bracket b(window);
    wr(window, kFilterEntry, entry);
    wr(window, kFilterValue, value);
    wr(window, kFilterPid, pid);
    // The strobe is pulsed once entry, value and PID are in place; raised earlier, it would act on
    // leftovers of the previous call.
    wr(window, kFilterStrobe, 1);
    wr(window, kFilterStrobe, 0);
    return 0;
}

int r582_fpga_set_pidmap(std::uint32_t window, std::uint16_t channel, std::uint16_t src_pid,
                         std::uint16_t dst_pid, std::uint16_t port, std::uint16_t entry) {
    std::lock_guard lk(window_mutex(window));
    Bracket b(window);
    // Each channel owns seven consecutive entries: channel 2, entry 3 is index 17. An entry above
    // 6 would land in the next channel's range.
    wr(window, kPidMapIndex, std::uint16_t(channel * 7 + entry));
    wr(window, kPidMapSrc, src_pid);
    wr(window, kPidMapPort, port);
    wr(window, kPidMapDst, dst_pid);
    wr(window, kPidMapPort2, port);
    wr(window, kPidMapStrobe, 1);
    wr(window, kPidMapStrobe, 0);
    return 0;
}

int r582_fpga_uart_write_file(std::uint32_t window, const char* text, std::uint32_t len, std::uint32_t reg) {
    std::lock_guard lk(window_mutex(window));
    // The lock spans the whole line so that another caller's text cannot mix in, and the cast
    // keeps bytes from 0x80 up from being sign-extended. The newline, 10, goes out even when len
    // is 0.
    for (std::uint32_t i = 0; i < len; ++i) wr(window, reg, std::uint8_t(text[i]));
    wr(window, reg, 10);
    return 0;
}

int r582_fpga_uart_read_file(std::uint32_t window, std::uint8_t* out, std::uint32_t reg) {
    *out = std::uint8_t(r582_fpga_read_reg(window, reg));
    return 0;
}

int r582_flag_set(R582CardObj* obj, std::uint16_t value) {
    // Recording the value as the last card flag seen makes r582_cmd_fpga_read report nothing new
    // while the card's flag equals it.
    obj->card_flag = value;
    return r582_fpga_flag_write(obj->fpga_base, value);
}

// Returns seq itself unless it is a start code, and otherwise the next number that is not one. The
// 16-bit count wraps from 0xFFFF to 0.
std::uint16_t r582_next_send_seq(std::uint16_t seq) {
    using namespace r582::link;
    while ((seq & kStartCode1Mask) == kStartCode1 || seq == kStartCode2) ++seq;
    return seq;
}

int r582_cmd_fpga_write(R582CardObj* obj, const std::uint8_t* frame, std::uint32_t len, std::uint32_t first_cell) {
    // The frame must be in the mailbox before the flag changes, since the flag is what announces
    // it. send_seq then holds the number after the one used, which the next call checks against
    // the start codes again.
    r582_fpga_data_write(obj->fpga_base, frame, len, first_cell);
    std::uint16_t seq = r582_next_send_seq(obj->send_seq);
    r582_fpga_flag_write(obj->fpga_base, seq);
    obj->send_seq = std::uint16_t(seq + 1);
    return 0;
}

int r582SendData(R582CardObj* obj, const std::uint8_t* container) {
    // The length sits in bytes 12 to 15 of the container, so at least 16 bytes must be readable. A
    // longer length is cut to the mailbox size and the rest is not sent.
    std::uint32_t len = r582::load_u32(container + 12, r582::kChassisOrder);
    if (len > r582::link::kMailboxBytes) len = r582::link::kMailboxBytes;
    return r582_cmd_fpga_write(obj, container, len, 0);
}

int r582_cmd_fpga_read(R582CardObj* obj, std::uint8_t* buffer, std::uint32_t len, std::uint32_t first_cell) {
    std::uint16_t flag = 0;
    r582_fpga_flag_read(obj->fpga_base, &flag);
    // An unchanged flag means no new frame: -1 is returned and the buffer stays untouched. A
    // changed flag is remembered, so the same frame is not delivered twice.
    if (flag == obj->card_flag) return -1;
    obj->card_flag = flag;
    r582_fpga_data_read(obj->fpga_base, buffer, len, first_cell);
    return 0;
}
