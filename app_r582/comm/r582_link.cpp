/*
 * Exchanges frames with the chassis through the mailbox memory and one flag register in each
 * direction. An incoming frame counts as new while the chassis flag differs from the last value
 * taken, and an outgoing one is announced by stepping the card's own counter. Both counters are
 * process-wide, so all users of the link continue one sequence.
 */
#include "app_r582/comm/r582_link.h"

#include <atomic>

#include "app_r582/fpga/mailbox/fpga_ram.h"

namespace {
// Touched only on the command link's thread; atomic so observers in tests
// stay race-free.
std::atomic<std::uint16_t> g_last_rcv_flag{0};
std::atomic<std::uint16_t> g_send_flag{1};
std::atomic<std::uint32_t> g_refused{0};

// Advances the card counter and writes it to the card flag.
void announce_frame(fpga_handle h) {
    std::uint16_t c = g_send_flag.load();
    // Only the low byte steps: 0x0041 becomes 0x0042, and 0x00FF wraps to 0x0000 without a carry.
    c = std::uint16_t((c & 0xFF00) | ((c + 1) & 0xFF));
    g_send_flag.store(c);
    set_send_data_flag(h, c);
}

}  // namespace

void set_send_data_flag(fpga_handle h, std::uint16_t value) {
    fpga_set_val(h, kFpgaCardFlag, value);
}

std::uint16_t get_rcv_data_flag(fpga_handle h) {
    return std::uint16_t(fpga_get_val(h, kFpgaChassisFlag));
}

bool r582_chassis_frame_unread(fpga_handle h) { return get_rcv_data_flag(h) != g_last_rcv_flag.load(); }
void r582_count_refused() { ++g_refused; }
std::uint32_t r582_refused_frames() { return g_refused.load(); }

std::uint16_t r582_last_rcv_flag() { return g_last_rcv_flag.load(); }
void r582_set_last_rcv_flag(std::uint16_t v) { g_last_rcv_flag.store(v); }
std::uint16_t r582_send_flag() { return g_send_flag.load(); }
void r582_set_send_flag(std::uint16_t v) { g_send_flag.store(v); }

int r582FpgaDataRead(fpga_handle h, void* buffer, int len, int /*offset*/) {
    std::uint16_t f = get_rcv_data_flag(h);
    if (f == g_last_rcv_flag.load()) return -1;
    g_last_rcv_flag.store(f);
    fpga_ram_read(h, buffer, len);
    return 0;
}

void r582FpgaDataWrite(fpga_handle h, const void* buffer, int len, int /*offset*/) {
    // The data must be in place before the flag moves, or the chassis could fetch a half-written
    // frame.
    fpga_ram_write(h, buffer, len);
    announce_frame(h);
}
