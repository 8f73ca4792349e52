// Parameter tables written as groups of rows, and the small pieces every
// module of this tree repeats (create, thread start). A group is one
// enumerator with `count` consecutive rows over consecutive int32 fields (or
// one string row over a character array); the expanded table is checked at
// compile time: ids dense and in order, every row a known type inside the
// block, every int32 of the parameter block described by exactly one row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "app_r582/core/card_chips.h"
#include "app_r582/core/module_pattern.h"

namespace r582::shell {

// Row types used by the tables: writable integers of level 1, 2, 4 and
// read-only integers (level kept as the table states it, 0 when none).
inline constexpr int I1 = PARAM_INT | 1;
inline constexpr int I2 = PARAM_INT | 2;
inline constexpr int I4 = PARAM_INT | 4;
inline constexpr int RO = PARAM_INT | PARAM_RO;
inline constexpr int RO2 = PARAM_INT | PARAM_RO | 2;
inline constexpr int RO4 = PARAM_INT | PARAM_RO | 4;

struct param_group {
    int id;        // enumerator of the group's first row
    int count;     // rows in the group
    int offset;    // byte offset of the first row's field
    int type;
    int min;
    int max;           // upper bound; maximum length of a string row
    int def;           // default of the first row (strings start empty)
    int def_step = 0;  // added to the default from row to row
    int id_step = 1;   // ids (and int32 fields) between two rows of the group
    int size = 4;      // bytes of one row's field
};

template <std::size_t G>
constexpr int group_rows(const param_group (&g)[G]) {
    int n = 0;
    for (const auto& x : g) n += x.count;
    return n;
}

// A known row type: integer or string, change level 1, 2 or 4; a read-only
// row (0x90) may carry no level, since set_params never marks it.
constexpr bool row_type_ok(int type) {
    int kind = type & (PARAM_INT | PARAM_STR);
    int lvl = type & PARAM_LEVEL_MASK;
    bool lvl_ok = lvl == 1 || lvl == 2 || lvl == 4 || (lvl == 0 && (type & PARAM_RO));
    return (kind == PARAM_INT || kind == PARAM_STR) && lvl_ok &&
           (type & ~(PARAM_INT | PARAM_STR | PARAM_RO | PARAM_LEVEL_MASK)) == 0;
}

// One expanded row against a block of `block_size` bytes: integers are 4
// aligned bytes; a string has a length of at least 0 and room for it and
// its NUL (set_params copies up to max characters and the NUL).
constexpr bool row_ok(const params_def& d, std::size_t block_size) {
    if (!row_type_ok(d.type) || d.offset < 0 || d.size <= 0) return false;
    if ((d.type & PARAM_INT) && (d.size != 4 || d.offset % 4)) return false;
    if ((d.type & PARAM_STR) && (d.max < 0 || d.size <= d.max)) return false;
    return std::size_t(d.offset) + std::size_t(d.size) <= block_size;
}

// The bytes a row takes, up to the next int32.
constexpr int row_extent(const params_def& d) { return (d.size + 3) / 4 * 4; }

template <std::size_t N, std::size_t G>
constexpr std::array<params_def, N + 1> groups_table(const param_group (&g)[G]) {
    std::array<params_def, N + 1> t{};
    for (const auto& x : g)
        for (int k = 0; k < x.count; ++k) {
            int id = x.id + k * x.id_step;
            if (id >= 0 && id < int(N))
                t[std::size_t(id)] = params_def{x.offset + 4 * k * x.id_step, x.type, x.size, x.min, x.max};
        }
    return t;
}

// N rows over a block of `block_size` bytes.
template <std::size_t N, std::size_t G>
constexpr bool groups_ok(const param_group (&g)[G], std::size_t block_size) {
    if (group_rows(g) != int(N)) return false;
    std::array<int, N> id_seen{};
    for (const auto& x : g) {
        if (x.count <= 0 || x.id_step <= 0) return false;
        if ((x.type & PARAM_STR) && x.count != 1) return false;
        for (int k = 0; k < x.count; ++k) {
            int id = x.id + k * x.id_step;
            if (id < 0 || id >= int(N) || id_seen[std::size_t(id)]++) return false;
        }
    }
    // Groups listed in id order, so the list reads like the table.
    for (std::size_t i = 1; i < G; ++i)
        if (g[i].id <= g[i - 1].id) return false;
    const auto t = groups_table<N>(g);
    std::vector<bool> used(block_size, false);
    for (std::size_t i = 0; i < N; ++i) {
        if (!row_ok(t[i], block_size)) return false;
        for (int b = t[i].offset; b < t[i].offset + row_extent(t[i]); ++b) {
            if (std::size_t(b) >= block_size || used[std::size_t(b)]) return false;
            used[std::size_t(b)] = true;
        }
    }
    // No byte of the block left undescribed.
    for (bool u : used)
        if (!u) return false;
    const params_def& c = t[0];
    return c.offset == 0 && c.type == I1 && c.size == 4 && c.min == 0 && c.max == 1;
}

template <std::size_t N, std::size_t G>
constexpr std::array<std::int32_t, N> groups_defaults(const param_group (&g)[G]) {
    std::array<std::int32_t, N> d{};
    for (const auto& x : g)
        for (int k = 0; k < x.count; ++k)
            d[std::size_t(x.id + k * x.id_step)] = x.def + k * x.def_step;
    return d;
}

// Writes the defaults into a parameter block through the table's offsets.
template <class Params, std::size_t N>
void apply_defaults(Params& p, const std::array<params_def, N + 1>& tab,
                    const std::array<std::int32_t, N>& def) {
    auto* base = reinterpret_cast<unsigned char*>(&p);
    for (std::size_t i = 0; i < N; ++i)
        if (tab[i].type & PARAM_INT) std::memcpy(base + tab[i].offset, &def[i], 4);
}

// A module's table and defaults, built once from its groups.
template <std::size_t N>
struct param_table {
    std::array<params_def, N + 1> tab;
    std::array<std::int32_t, N> def;
    static constexpr int nums = int(N);
};

template <std::size_t N, std::size_t G>
constexpr param_table<N> make_table(const param_group (&g)[G]) {
    return {groups_table<N>(g), groups_defaults<N>(g)};
}

// The common part of every create: a zeroed object with its head, table
// and defaults; null when memory is short.
template <class Obj, std::size_t N>
Obj* new_module(const param_table<N>& t) {
    auto* m = new (std::nothrow) Obj{};
    if (!m) return nullptr;
    m->tab = t.tab.data();
    m->params_nums = t.nums;
    apply_defaults<decltype(m->params), N>(m->params, t.tab, t.def);
    return m;
}

// Thread trampoline over the module pattern's loop.
template <class Obj>
void* shell_thread(void* arg) {
    auto* m = static_cast<Obj*>(arg);
    core::module_thread_loop(&m->head, core::module_steps{});
    return nullptr;
}

// Starts the module's thread, named after the module and, for a family of
// modules, its instance ("D7ctrl5"), as the registry names it.
template <class Obj>
pthread_t start_module(void* handle, const char* name, int priority, std::size_t stack,
                       void* (*body)(void*), int instance = -1) {
    if (!handle) return pthread_t{};
    char full[32];
    if (instance >= 0) std::snprintf(full, sizeof full, "%s%d", name, instance);
    else std::snprintf(full, sizeof full, "%s", name);
    return core::module_thread_start(full, priority, stack, body, static_cast<Obj*>(handle));
}

// First port of the eight a chip serves (glb_chip_table read backwards);
// an unknown chip index counts as the last group.
constexpr int chip_first_port(int chip) {
    for (int g = 0; g < 3; ++g)
        if (glb_chip_table[g] == chip) return 8 * g;
    return 16;
}
// Channel of a port within its chip.
constexpr int chip_channel(int port, int chip) { return port - chip_first_port(chip); }
constexpr int input_channel_of(int channel) { return channel <= 3 ? channel : channel + 2; }

// What the stream, supervision and loudness modules log through the generic
// functions; each module adjusts kinds and texts where its own differ.
constexpr core::module_log_opts logged_module(const char* file, int level) {
    core::module_log_opts o{};
    o.file = file;
    o.level = level;
    o.log_null = true;
    o.log_range = true;
    o.log_read_only = true;
    o.change_int_fmt = "params changed id %d value now %d old %d\n";
    o.log_str_change = true;
    o.log_app_null = true;
    o.post_text = "post start sem\n";
    o.level_text[0] = "start-stop level";
    o.level_text[1] = "malloc-free level";
    o.level_text[2] = "real-time level ";
    return o;
}

inline constexpr std::size_t kStack1M3 = 1388608;
inline constexpr std::size_t kStack2M = 2097152;
inline constexpr std::size_t kStack4M = 4194304;

}  // namespace r582::shell

// Group row helper: R582_GROUP(ENUM, block, member, count, type, min, max, default...)
#define R582_GROUP(id, block, member, count, type, lo, hi, ...) \
    ::r582::shell::param_group { (id), (count), int(offsetof(block, member)), (type), (lo), (hi), __VA_ARGS__ }
// String row helper: R582_STRING(ENUM, block, member, type, maximum length);
// the row's size is the member's.
#define R582_STRING(id, block, member, type, maxlen)                                             \
    ::r582::shell::param_group {                                                                 \
        (id), 1, int(offsetof(block, member)), (type), 0, (maxlen), 0, 0, 1, int(sizeof(block::member)) \
    }
