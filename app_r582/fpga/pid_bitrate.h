// Per-PID bit-rate measuring points of the card FPGA. At four points of the
// stream path (from the backplane, into the chips, out of the chips, to the
// backplane) the FPGA keeps a packet count for each entry of a 512-entry key
// table. A measuring point mirrors its table as a sorted key list, so a
// key's count is found at the key's position.
//
// A point's list is changed only by the thread of the module that owns it;
// any thread may query rates.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "app_r582/core/br_info.h"
#include "app_r582/fpga/fpga_common.h"

// Counter bank read by a point, and whether it programs the key table.
enum : std::uint32_t {
    FPGA_PID_STANDARD = 0,      // programs the table, reads bank 0
    FPGA_PID_FD7_STANDARD = 1,  // neither programs nor reads (reads yield 0)
    FPGA_D7A_STANDARD = 2,      // reads bank A (chip lane of ports 0-7)
    FPGA_D7B_STANDARD = 3,      // reads bank B (ports 8-15)
    FPGA_D7C_STANDARD = 4,      // reads bank C (ports 16-23)
};

// Table bases.
inline constexpr std::uint32_t FPGA_REG_PIDBR_FROM_BOARD = 0x480;
inline constexpr std::uint32_t FPGA_REG_PIDBR_TO_D7 = 0x48C;
inline constexpr std::uint32_t FPGA_REG_PIDBR_FROM_D7 = 0x4AA;
inline constexpr std::uint32_t FPGA_REG_PIDBR_TO_BOARD = 0x4C8;

// Entries of every table in the system.
inline constexpr std::uint32_t kPidBrEntries = 512;
// An empty list position.
inline constexpr std::uint32_t kPidBrEmpty = 0xFFFFFFFF;
// Rate bits of a count word (units of 6016 bit/s); the bits above are the
// continuity-counter error count.
inline constexpr std::uint32_t kPidBrRateMask = 0x1FFFF;

// Key of an input PID at the from-board point. The input routing files a
// pass-through port's PIDs under its bypass port number times 8192 and every
// other port's under the PID alone (port number 0); it keeps port numbers up
// to 65535, and every reader must look the PID up under the same key.
constexpr std::uint32_t pid_br_from_board_key(std::uint32_t port_number, std::uint32_t pid) {
    return (port_number < 0xFFFF ? port_number : 0xFFFF) * 8192 + pid;
}

struct pid_br_obj {
    std::uint32_t* pid_mem;       // keys ascending, then kPidBrEmpty
    std::uint32_t* pid_mem_temp;  // scratch for an insertion
    std::uint32_t pid_cnt;
};

struct pid_br_ctl {
    std::uint32_t pid_num = 0;      // capacity of the list and the table
    std::uint32_t fpga_offset = 0;  // table base register
    std::uint32_t pid_set_type = 0;
    fpga_handle fpga = nullptr;
    pid_br_obj* obj = nullptr;      // set by create, cleared by delete
    std::mutex bitrate_mux;         // one counter read (select, high, low) at a time
    // Readers search the list while the owner rebuilds it: they share it,
    // the owner's changes (list and table rewrite) hold it alone.
    std::shared_mutex list_mux;
};

// The point itself, or null when its list could not be allocated.
pid_br_ctl* vemo_pid_bitrate_create(pid_br_ctl* ctl);
// 0 added, 1 already present, -1 no list or list full.
int vemo_set_pid(pid_br_ctl* ctl, std::uint32_t key);
// 0, or -1 when the point has no list.
int vemo_clear_pid(pid_br_ctl* ctl);
// The key's count word, or 0 (no point, no list, PID 0x1FFF, key absent).
std::uint32_t vemo_get_pid_bitrate(pid_br_ctl* ctl, std::uint32_t key);
// 0, or -1 when the list is already gone. The FPGA table is left as it is.
int vemo_pid_br_deleter(pid_br_ctl* ctl);
// Rate of a chip-side PID for the channel modules: into the chips
// (input_ena 1, point to_d7) or out of them (point from_d7), 17 bits kept.
std::uint32_t r582_get_pid_bitrate(br_info* br, std::uint32_t pid, int input_ena);

// A point record of kPidBrEntries keys on the table at `base` (not yet
// created); null when memory is short.
pid_br_ctl* pid_br_ctl_new(fpga_handle h, std::uint32_t base, std::uint32_t type);
// Creates the point; a point whose list cannot be made is released and
// comes back null, so that readers find none.
pid_br_ctl* pid_br_create_or_drop(pid_br_ctl* ctl);
// Releases a record and its list (host only: points live for the process).
void pid_br_ctl_delete(pid_br_ctl* ctl);

// Internal steps, open for tests.
pid_br_ctl* init_obj(pid_br_ctl* ctl);
void pid_br_set_fpga(pid_br_ctl* ctl, std::uint32_t index, std::uint32_t key);
std::uint32_t pid_br_get_fpga(pid_br_ctl* ctl, std::uint32_t index);

// Host addition: of the next allocations of a point's list, the one
// numbered k (0 first) fails; -1 none (tests).
void pid_br_fail_alloc(int k);
