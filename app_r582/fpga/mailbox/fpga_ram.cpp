/*
 * Moves buffers through the FPGA mailbox 16 bits at a time and drives a few control registers in
 * fixed sequences. A mailbox access is a pair, first the cell address and then the data register,
 * so the transfers hold fpga_mux throughout. Output start-up resets the PID map and then goes
 * through the counter clear, which also posts a task to the sysrun module once the mutex is
 * released.
 */
#include "app_r582/fpga/mailbox/fpga_ram.h"

#include <mutex>

#include "app_r582/core/card_globals.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/fpga/fpga_mux.h"
#include "platform/common/clock.h"
#include "protocol/r582_link_settings.h"
#include "protocol/r582_wire.h"

namespace {

constexpr int kRegCcClear = 0x006;
constexpr int kRegOutputMode = 0x082;
constexpr int kRegPidMapStrobe = 0x432;
constexpr int kRegPidMapIndex = 0x434;
constexpr int kRegPidMapField0 = 0x436;
constexpr int kRegPidMapField1 = 0x43A;
constexpr int kRegPidMapField2 = 0x43C;

// Rounds a byte length up to whole words: 5 and 8 both give 2. Zero and negative lengths give 0,
// so a transfer then moves nothing.
int words_of(int len) { return len <= 0 ? 0 : (len + 3) / 4; }

}  // namespace

void fpga_ram_write(fpga_handle h, const void* buffer, int len) {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    std::lock_guard lk(fpga_mux);
    fpga_set_val(h, kFpgaMbxWrEnable, 1);
    for (int k = 0; k < words_of(len); ++k) {
        // The word is assembled in card byte order, whatever the host's own order. Word 1 goes out
        // as cell 3 (high half) and then cell 2 (low half).
        std::uint32_t w = r582::load_u32(p + 4 * k, r582::kCardOrder);
        fpga_set_val(h, kFpgaMbxWrAddr, 2 * k + 1);
        fpga_set_val(h, kFpgaMbxWrData, int(w >> 16));
        fpga_set_val(h, kFpgaMbxWrAddr, 2 * k);
        fpga_set_val(h, kFpgaMbxWrData, int(w & 0xFFFF));
    }
    fpga_set_val(h, kFpgaMbxWrEnable, 0);
}

void fpga_ram_read(fpga_handle h, void* buffer, int len) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::lock_guard lk(fpga_mux);
    for (int k = 0; k < words_of(len); ++k) {
        fpga_set_val(h, kFpgaMbxRdAddr, 2 * k);
        // Masking keeps the low half from spilling into the upper 16 bits when the two are joined.
        std::uint32_t lo = std::uint32_t(fpga_get_val(h, kFpgaMbxRdData)) & 0xFFFF;
        fpga_set_val(h, kFpgaMbxRdAddr, 2 * k + 1);
        std::uint32_t hi = std::uint32_t(fpga_get_val(h, kFpgaMbxRdData)) & 0xFFFF;
        r582::store_u32(p + 4 * k, r582::kCardOrder, hi << 16 | lo);
    }
}

void fpga_clear_cc(fpga_handle h, int /*channel*/) {
    {
        std::lock_guard lk(fpga_mux);
        fpga_set_val(h, kRegCcClear, r582::link::kFpgaCcClear);
        // The clear value stays applied for 10 ms with the mutex held, so other users of fpga_mux
        // wait that long.
        r582::plat::sleep_ms(10);
        fpga_set_val(h, kRegCcClear, 0);
    }
    // Outside the mutex: the registry takes module locks.
    set2register_task(glb_link_layer, "sysrun", 1, SYSRUN_CC_CLEAR);
    pthread_link_app(glb_link_layer);
}

int fpga_init(hard_info* hard) { return fpga_init_handle(hard ? hard->h_fpga : nullptr); }

int fpga_init_handle(fpga_handle h) {
    fpga_set_val(h, kRegOutputMode, 7);
    for (int k = 0; k < 256; ++k) {
        fpga_set_val(h, kRegPidMapIndex, k);
        // Both 13-bit fields get 0x1FFF, the null PID, and the strobe follows once all fields of
        // entry k are loaded.
        fpga_set_val(h, kRegPidMapField0, 0x1FFF);
        fpga_set_val(h, kRegPidMapField2, 0xFFFF);
        fpga_set_val(h, kRegPidMapField1, 0x1FFF);
        fpga_set_val(h, kRegPidMapStrobe, 1);
        fpga_set_val(h, kRegPidMapStrobe, 0);
    }
    fpga_clear_cc(h, 0);
    fpga_set_val(h, kRegPidMapStrobe, 0);
    return 0;
}

// The query address and its result are handled under one lock, so another query cannot replace the
// address in between. A query through 0x492 is answered from 0x494. The address is written even
// when the register has no pair.
int fpga_bitrate_rate(fpga_handle h, std::uint16_t cmd_addr, std::uint16_t ram_addr) {
    static constexpr std::uint16_t kPairs[][2] = {{0x486, 0x488}, {0x492, 0x494}, {0x498, 0x49A},
                                                  {0x49E, 0x4A0}, {0x4A4, 0x4A6}, {0x4B0, 0x4B2},
                                                  {0x4CE, 0x4D0}};
    std::lock_guard lk(fpga_mux);
    fpga_set_val(h, cmd_addr, ram_addr);
    for (const auto& p : kPairs)
        if (p[0] == cmd_addr) return fpga_get_val(h, p[1]);
    return 0;
}
