// The per-slot card object of the chassis module and the module's entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/chassis/chassis_fw.h"
#include "r582_trc/r582_param.h"
#include "r582_trc/r582_records.h"

inline constexpr std::uint32_t R582_CARD_TYPE = 0x81;
inline constexpr std::uint32_t R582_CARD_TYPE_CODE = 5030;
inline constexpr std::uint32_t R582_SOFT_VERSION = 16;

// A slot's window on the local bus: `base` for slot 0, else base + (0x200 << (slot - 1)).
constexpr std::uint32_t r582_slot_window(std::uint32_t base, int slot) {
    return slot == 0 ? base : base + (0x200u << (slot - 1));
}
inline constexpr std::uint32_t R582_FPGA_BASE = 0x50000000u;
inline constexpr std::uint32_t R582_FPGA_BASE2 = 0x60000000u;

struct R582CardObj {
    std::uint32_t slotNo;
    std::uint32_t card_type;
    std::uint32_t fpga_base;
    std::uint32_t fpga_base2;
    std::uint16_t send_seq;
    std::uint16_t card_flag;
    std::uint32_t card_type_code;
    std::uint32_t soft_version;
    std::uint8_t* port_buf[R582_PORT_NUM];
    std::uint32_t card_work_type;
    std::uint32_t port_work_type[R582_PORT_NUM];
    char update_dir[64];
    std::uint32_t param_modified;
    std::uint32_t port_modified;
    std::uint32_t update_ports;  // ports whose logo archives wait to go
    std::uint32_t update_ports_taken;  // ports whose logo exchanges the delivery task runs, until their restore
    std::uint32_t reboot_count, reload_count;
    std::uint32_t psi_search_req[R582_PORT_NUM];
    std::int32_t resend_all;
    std::uint32_t link_silent_ticks;
    std::uint32_t update_file_type;  // the application or firmware update (1-3) waiting, or 0
    char logo_file[R582_PORT_NUM][256];
    std::uint32_t shell_cmd, shell_arg, logo_clear_arg;
    std::uint32_t uart_sel;
    std::uint32_t statmux_view_group;
    std::uint32_t update_state[4];
    std::uint32_t link_state;
    std::int32_t log_result;  // last log received: 0 whole, -1 incomplete (kept as ".bad")
    std::uint8_t card_info[148];
    R582CardParamT* card_block;
    std::uint32_t port_mode[R582_PORT_NUM];
    std::uint32_t version_low_multi_limit;
    std::int32_t cc_change_cnt[R582_PORT_NUM];
    std::uint32_t cc_alarm[R582_PORT_NUM];
};

// Set when a slot's entry has run; never cleared.
extern std::atomic<R582CardObj*> r582_g_obj[MAX_BOARD_NUM];
extern SEM_ID semR582GetVar[MAX_BOARD_NUM];
extern SEM_ID semR582SetVar[MAX_BOARD_NUM];
// Per slot and port: the 16,384-byte backplane PID map buffer.
inline constexpr int R582_PID_BB_MAP_SIZE = 16384;
extern std::uint8_t* R582PidBbMap[MAX_BOARD_NUM][R582_PORT_NUM];

R582CardObj* GetR582CardObj(int slot);
// The slot's card object once it holds its block; null for a slot outside
// 0 to 5 and for one not started.
R582CardObj* r582_ready_card(int slot);

// Holds a slot's set semaphore (semR582SetVar) for a scope: the block and
// the change masks are read and written only under it. A slot without one
// (objects built by hand in tests) runs unlocked.
class R582SetLock {
public:
    explicit R582SetLock(std::uint32_t slot);
    ~R582SetLock();
    R582SetLock(const R582SetLock&) = delete;
    R582SetLock& operator=(const R582SetLock&) = delete;

private:
    std::uint32_t slot_;
    SEM_ID sem_;
};

// Runs `fn` once the slot's set semaphore is given back by its outermost
// holder (at once for a slot without one). Calls that reach outside the slot
// (the chassis's backup service, another card's variables), firmware
// services that call back into the module from another task (the PSI
// search) and those that take a lock another task holds while it waits for
// the slot's (the SNMP agent's rows) go this way, so that no lock waits on
// the slot's lock while the slot's lock waits on it. The caller holds the
// slot's lock.
void r582_after_unlock(std::uint32_t slot, std::function<void()> fn);

// Saves the slot's parameter file under the slot's lock, so a save never
// renders a half-changed block; a failed save is printed and counted.
int r582_para_save(int slot);
std::uint32_t r582_para_save_failures(int slot);

// Kind of card configured for a slot (1 transcoding, 2 multi-screen, 0 none),
// taken when the slot's card object is created. Default 1.
void r582_set_card_work_type(int slot, std::uint32_t kind);

extern "C" {
// The module's entry: called by the firmware once per slot.
int R582_trc_init(int slot);
}

int R58XX_hd_init(int slot, std::uint32_t card_type, R582MibFn mib_hook);
void r582_status_check(int slot);
void r582_ts_read(int slot);
R582CardParamT* get_r582_card_para(int slot);
R582CardParamT* r582_create_xml_para_ptr(int slot);
int r582_create_para_xml(int slot, R582CardParamT* block);
int r582_check_para(int slot, R582CardParamT* block);
void R582BusCfg(int slot);
void R582MuxCard_Init(int slot, R582CardParamT* block);
void R582_output_port_add(int slot, int port, R582CardParamT* block);
void R582_input_port_add(int slot, int port, R582CardParamT* block);
void r582_mux_port_init(int slot);
void r582_init(int slot);
void r582ReloadInit(int slot);
// 0 when an entry of `dir` starts with `prefix` and contains ".tar.gz" (its
// name copied into out, of at most out_size bytes with the end), else -1.
int r582_search_logo_file(const char* dir, const char* prefix, char* out, std::size_t out_size);
// Scans a port's stored output PSI packets into its parse references.
void r582_scan_psi_packets(R582CardObj* obj, int port);

// A failed argument check stops with the firmware's assertion.
#define R582_ASSERT(cond, text) \
    do {                                                       \
        if (!(cond)) fwAssertFail(text, "../../src/R582.c", __LINE__); \
    } while (0)
