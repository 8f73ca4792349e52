// Backplane side of the card module: the variable tables the backplane
// manager reads and writes per port (PID filter, router, output PID map,
// bypass settings, captured PSI), the locks that bracket every bulk update,
// the output PID map of each port and how it becomes the backplane map of
// the slot (set_map), and the mux-card web callbacks that reach the same
// operations.
//
// Every block write here happens under the slot's semR582SetVar, so the
// backplane task, the web task, the variable layer and the PSI parse task
// never see half an update.
#pragma once

#include <cstdint>

#include "r582_trc/r582_param.h"
#include "r582_trc/r582_records.h"

// An entry of a port's backplane map (R582PidBbMap), module memory only.
struct r582_bb_entry_t {
    std::uint8_t src_slot;
    std::uint8_t src_port;
    std::uint16_t src_logic_port;
    std::uint16_t src_pid;
    std::uint16_t tag;      // bus PID the card receives the stream on
    std::uint16_t dst_pid;  // PID of the stream in the port's output PSI
    std::uint8_t type;
    std::uint8_t skip;      // 1: the PSI parse maps nothing through the entry
    std::uint16_t dup_ref;    // R582_BB_DUP | port of the last entry dropped as its duplicate; 0 none
    std::uint16_t dup_index;  // that entry's index in its port's map
};
// Marks a duplicate reference, so port 0 reads as a port, not as none.
inline constexpr std::uint16_t R582_BB_DUP = 0x8000;
static_assert(sizeof(r582_bb_entry_t) == 16);
inline constexpr int R582_BB_ENTRIES = 16384 / 16;

// Tag of an entry that no bus PID is left for.
inline constexpr std::uint16_t R582_BB_NO_TAG = 0x1FFF;

// Module state per slot and port.
extern std::uint8_t R582_pidflt_lock_status[MAX_BOARD_NUM][R582_PORT_NUM];
extern std::uint8_t R582_router_lock_status[MAX_BOARD_NUM][R582_PORT_NUM];
extern std::uint8_t R582_pidmap_lock_status[MAX_BOARD_NUM][R582_PORT_NUM];
extern std::uint8_t R582_psi_lock_status[MAX_BOARD_NUM][R582_PORT_NUM];
extern std::uint8_t R582_is_setting_psi[MAX_BOARD_NUM][R582_PORT_NUM];
// Index of the bypass entry in the port's pidMap, -1 for none.
extern std::int32_t R582AvcEncOutStatus[MAX_BOARD_NUM][R582_PORT_NUM];
// Entries filled into the port's backplane map.
extern std::uint32_t R582PidBbMapNum[MAX_BOARD_NUM][R582_PORT_NUM];

// Entry i of a port's backplane map (a zero entry when the map is missing).
r582_bb_entry_t r582_bb_entry(int slot, int port, int i);
void r582_bb_set_entry(int slot, int port, int i, const r582_bb_entry_t& e);

// Registration of the variable tables and the backplane map buffers.
void R582_BackInit(int slot);
// Allocates (once) and clears the slot's backplane maps; false when memory ran out.
bool r582_bb_maps_init(int slot);
// Sends the slot's destination mask once per port.
void R582InitRouterSetting(int slot);
std::uint32_t r582_router_mask(const R582CardParamT* block);

// Output PID map of a port.
int R582OutPidMapBypassAdd(int slot, int port, R582CardParamT* block);
int R582OutPidMapBypassDel(int slot, int port, R582CardParamT* block);
int R582OutPidMapSort(int slot, int port, R582CardParamT* block);
int R582OutPidMapSet_Web(int slot, int port, R582CardParamT* block);
// Fills the port's backplane map from its PID map and loads the slot's map:
// 0, -1 without map buffers, -2 when the port has no map number.
int R582SetPidMap(int slot, int port, R582CardParamT* block);
int R582SetPidMap_web(int slot, int port, R582CardParamT* block);
// Loads the slot's map after the port's entries were filled; mode 2 marks
// the port's entries of type bits 01 skipped, mode 1 those of other bits.
int R582SetBBToSubCardPidMap(int slot, int port, int mode, R582CardParamT* block);
// Output PSI templates of every port of the slot.
void R582OutTempInit(int slot);

// Stores `count` captured 188-byte packets: `head` is the 16-byte request
// head (PID big-endian at 0, table id at 2). 0, 1 ring full, 3 PSI type refused.
int r582_store_psi_packets(int slot, int port, R582CardParamT* block, const std::uint8_t* head,
                           const std::uint8_t* packets, std::uint32_t count);

// Handlers of the input and output variable tables.
int i_rd(R582BbReq* req, std::uint8_t* data);
int i_wr(R582BbReq* req, std::uint8_t* data);
int o_rd(R582BbReq* req, std::uint8_t* data);
int o_wr(R582BbReq* req, std::uint8_t* data);
extern const R582BbVarRow R582_var[];
extern const R582BbVarRow out_var[];

// Mux-card web callbacks.
int r582_web_rd(int slot, int unused, int port, std::uint32_t id, void* out);
int r582_web_wr(int slot, int unused, int port, std::uint32_t id, std::uintptr_t value, std::uint32_t length);
