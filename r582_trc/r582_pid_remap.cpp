/*
 * Hands out fresh PIDs that avoid a caller-fed set of used ones. The set is a sorted array
 * searched by bisection, and the table of given PIDs also records where each series stands. Create
 * comes first and delete last. No lock is taken here, so calls on one object must not overlap.
 */
#include "r582_trc/r582_pid_remap.h"

#include <algorithm>
#include <new>

struct r582_pid_remap_state {
    std::uint32_t* used;    // sorted ascending, free entries all ones
    std::uint32_t used_count;
    std::uint32_t* remap;   // given PID in bits 0-12, its kind in bits 16-31
    std::uint32_t remap_count;
};

namespace {

constexpr std::uint32_t kFree = 0xFFFFFFFFu;

r582_pid_remap_state* state_of(const r582_pid_remap_attr_t* obj) { return obj ? obj->state : nullptr; }

}  // namespace

// One step before the first PID of the series: 48 leads to 50 and 49 to 51.
std::uint32_t r582_get_init_pid(std::uint32_t kind) { return kind == R582_REMAP_KIND_ODD ? 49 : 48; }

std::uint32_t r582_get_new_pid(std::uint32_t kind, std::uint32_t pid) {
    std::uint32_t next = pid + 2;
    bool odd = next & 1;
    // A start of the wrong parity moves one further: 49 for the even series gives 51, then 52.
    if (odd != (kind == R582_REMAP_KIND_ODD)) ++next;
    return next;
}

int r582_init_obj(r582_pid_remap_attr_t* attr) {
    if (!attr || attr->capacity == 0) return -1;
    auto* s = new (std::nothrow) r582_pid_remap_state{};
    if (!s) return -1;
    s->used = new (std::nothrow) std::uint32_t[attr->capacity];
    s->remap = new (std::nothrow) std::uint32_t[attr->capacity];
    if (!s->used || !s->remap) {
        delete[] s->used;
        delete[] s->remap;
        delete s;
        return -1;
    }
    std::fill_n(s->used, attr->capacity, kFree);
    std::fill_n(s->remap, attr->capacity, kFree);
    attr->state = s;
    return 0;
}

r582_pid_remap_attr_t* r582_vemo_pid_remap_create(r582_pid_remap_attr_t* attr) {
    if (!attr) return nullptr;
    attr->state = nullptr;
    return r582_init_obj(attr) == 0 ? attr : nullptr;
}

int r582_vemo_set_pid(r582_pid_remap_attr_t* obj, std::uint32_t pid) {
    r582_pid_remap_state* s = state_of(obj);
    if (!s) return -1;
    std::uint32_t* end = s->used + s->used_count;
    std::uint32_t* at = std::lower_bound(s->used, end, pid);
    if (at != end && *at == pid) return 1;
    if (s->used_count >= obj->capacity) return -1;
    // The capacity check above leaves room for one more. With 50, 52, 60 in the set, 55 lands at
    // index 2 after 60 has moved to index 3.
    std::copy_backward(at, end, end + 1);
    *at = pid;
    ++s->used_count;
    return 0;
}

bool r582_vemo_pid_used(const r582_pid_remap_attr_t* obj, std::uint32_t pid) {
    const r582_pid_remap_state* s = state_of(obj);
    return s && std::binary_search(s->used, s->used + s->used_count, pid);
}

int r582_vemo_clear_pid(r582_pid_remap_attr_t* obj) {
    r582_pid_remap_state* s = state_of(obj);
    if (!s) return -1;
    std::fill_n(s->used, obj->capacity, kFree);
    s->used_count = 0;
    s->remap_count = 0;
    return 0;
}

std::uint32_t r582_vemo_get_remap_pid(r582_pid_remap_attr_t* obj, std::uint32_t kind) {
    r582_pid_remap_state* s = state_of(obj);
    if (!s || s->remap_count >= obj->capacity) return 0;
    std::uint32_t start = r582_get_init_pid(kind);
    // The scan runs to the end because the last entry of the kind is the newest one.
    for (std::uint32_t i = 0; i < s->remap_count; ++i)
        if (s->remap[i] >> 16 == kind) start = s->remap[i] & 0x1FFF;
    std::uint32_t pid = r582_get_new_pid(kind, start);
    while (pid <= R582_REMAP_PID_MAX && r582_vemo_pid_used(obj, pid)) pid = r582_get_new_pid(kind, pid);
    if (pid > R582_REMAP_PID_MAX) return 0;
    // The PID is not added to the used set; this entry alone keeps the series from giving it
    // again. 51 of kind 1 is stored as 0x10033.
    s->remap[s->remap_count++] = pid | kind << 16;
    return pid;
}

int r582_vemo_pid_remap_delete(r582_pid_remap_attr_t* obj) {
    r582_pid_remap_state* s = state_of(obj);
    if (!s) return -1;
    delete[] s->used;
    delete[] s->remap;
    delete s;
    // A second delete then finds no state and returns -1.
    obj->state = nullptr;
    return 0;
}
