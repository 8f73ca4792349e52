// The PID remap object of the PSI parse task: the set of output PIDs in use
// and two series of fresh PIDs, even from 50 (kind 0, video and PCR) and odd
// from 51 (kind 1, audio), each continuing after the last PID it gave and
// skipping PIDs in use.
#pragma once

#include <cstdint>

struct r582_pid_remap_state;

// Owned by the caller; the object is identified by it.
struct r582_pid_remap_attr_t {
    std::uint32_t capacity;  // PIDs of the used set, entries of the remap table
    std::uint32_t reserved[2];
    r582_pid_remap_state* state;
};

inline constexpr std::uint32_t R582_REMAP_KIND_EVEN = 0;
inline constexpr std::uint32_t R582_REMAP_KIND_ODD = 1;
// Fresh PIDs never reach the not-found markers 0x1FFB-0x1FFE or the null PID.
inline constexpr std::uint32_t R582_REMAP_PID_MAX = 0x1FFA;

// The record, or null when memory is short (nothing stays allocated).
r582_pid_remap_attr_t* r582_vemo_pid_remap_create(r582_pid_remap_attr_t* attr);
// Allocates the state and its arrays; 0, or -1 with nothing allocated.
int r582_init_obj(r582_pid_remap_attr_t* attr);
// 0 inserted (or nothing to do), 1 already present, -1 no state or set full.
int r582_vemo_set_pid(r582_pid_remap_attr_t* obj, std::uint32_t pid);
// Empties the used set and restarts both series; 0, or -1 without state.
int r582_vemo_clear_pid(r582_pid_remap_attr_t* obj);
// A fresh PID of the kind; 0 without state, with a full table or when the
// series has run past R582_REMAP_PID_MAX.
std::uint32_t r582_vemo_get_remap_pid(r582_pid_remap_attr_t* obj, std::uint32_t kind);
// 0, or -1 without state.
int r582_vemo_pid_remap_delete(r582_pid_remap_attr_t* obj);
// True when the PID is in the used set.
bool r582_vemo_pid_used(const r582_pid_remap_attr_t* obj, std::uint32_t pid);

std::uint32_t r582_get_init_pid(std::uint32_t kind);
std::uint32_t r582_get_new_pid(std::uint32_t kind, std::uint32_t pid);
