// Pieces every block translation shares: the registry targets named by
// module family, and field-to-target rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "app_r582/core/pthread_link.h"
#include "protocol/r582_blocks.h"

namespace r582::blocks {

inline int port_of(std::uint32_t index) { return int(index & 0xFFFF); }
inline bool is_multi_screen_port(int p) { return p % 4 == 0 && p >= 0 && p <= 20; }

// Registry modules, either named per port / chip group or card-wide.
enum class mod : std::uint8_t {
    d7ctrl,       // "D7ctrl%d", p
    multiscreen,  // "Multiscreen%d", p
    logoctrl,     // "Logoctrl%d", p
    sysconfig,    // "sysconfig%d", g
    esget,
    fpgaconfig,
    sysrun,
    esparse,
    pcr_rebuild,
    bypass,
    audioalc,
};

struct module_name {
    char s[kRegisterNameLen];
};
// n is the port for the per-port families, the chip group for sysconfig,
// unused for card-wide modules.
module_name name_of(mod m, int n);

// A registry target: module and parameter id; `per_port` adds the port to
// the id (the per-port ids of a card-wide module).
struct target {
    mod m;
    int id;
    bool per_port = false;
};

// The registry entry a target of port p's block names (for sysconfig, the
// port's chip group).
struct entry {
    mod m;
    module_name module;
    int id;
};
inline entry entry_of(const target& t, int port) {
    int n = t.m == mod::sysconfig ? port / 8 : port;
    return {t.m, name_of(t.m, n), t.id + (t.per_port ? port : 0)};
}

constexpr target d7_param(int id) { return {mod::d7ctrl, id}; }
constexpr target ms_param(int id) { return {mod::multiscreen, id}; }

// One translation row: a block field and where it goes.
template <class S>
struct row {
    std::int32_t (*field)(const S&);
    target to;
};

template <class S, auto M>
std::int32_t word(const S& s) {
    return static_cast<std::int32_t>(s.*M);
}

// Writes through the registry on behalf of one block of port p.
class writer {
public:
    writer(pthread_link_handle link, int port) : link_(link), port_(port) {}
    void set(mod m, int n, int id, std::int32_t v) const {
        set2register_task(link_, name_of(m, n).s, v, id);
    }
    // A target of this block's port (or, for sysconfig, its chip group).
    void set(const target& t, std::int32_t v) const {
        const entry e = entry_of(t, port_);
        set2register_task(link_, e.module.s, v, e.id);
    }
    std::int32_t get(mod m, int n, int id, std::int32_t fallback = 0) const {
        std::int32_t v = fallback;
        get_from_register_task(link_, name_of(m, n).s, &v, id);
        return v;
    }
    template <class S, std::size_t N>
    void rows(const S& s, const row<S> (&r)[N]) const {
        for (const auto& x : r) set(x.to, x.field(s));
    }
    void apply() const { pthread_link_app(link_); }
    int port() const { return port_; }
    pthread_link_handle link() const { return link_; }

private:
    pthread_link_handle link_;
    int port_;
};

// ---- the tables read from outside the set path (see block_fields.h) ----

// One block field a table carries into a registry entry.
struct table_field {
    std::uint32_t offset;  // byte offset of the field in the block
    entry to;
};
using field_list = std::vector<table_field>;

// A block whose every word holds its own byte offset: a row's field read
// from it gives the offset of the word the row reads.
template <class S>
S offset_probe() {
    std::vector<std::uint8_t> bytes(sizeof(S));
    for (std::uint32_t off = 0; off + 4 <= sizeof(S); off += 4) store_u32(&bytes[off], kCardOrder, off);
    S s{};
    r582_decode(bytes, kCardOrder, s);
    return s;
}

template <class S, std::size_t N>
void list_rows(field_list& out, int port, const row<S> (&r)[N]) {
    static const S probe = offset_probe<S>();
    for (const auto& x : r) out.push_back({std::uint32_t(x.field(probe)), entry_of(x.to, port)});
}

// Per block file: the fields its tables carry for a block of port p (and
// track, for audio) in the card's present state.
void vid_fields(field_list& out, int p);
void aud_fields(field_list& out, int p, std::uint32_t track);
void tssnd_fields(field_list& out, int p);
void tsrcv_fields(field_list& out, int p);
void logo_fields(field_list& out, int p);
void statmux_fields(field_list& out, int p);
void multi_screen_fields(field_list& out, int p);

// Builds a reply block of S: zero, header, optional fields, checksum; then
// encodes it at out. Returns its length, -1 when out cannot hold it.
template <class S, class Fill>
int put_reply(std::span<std::uint8_t> out, std::uint16_t type, std::uint32_t index, Fill&& fill) {
    if (out.data() == nullptr || out.size() < sizeof(S)) return -1;
    S s{};
    r582_stamp(s, type, R582_DIR_REPLY, index);
    fill(s);
    r582_seal(s, kCardOrder);
    if (!r582_encode(s, out, kCardOrder)) return -1;
    return int(sizeof(S));
}
template <class S>
int put_zero_reply(std::span<std::uint8_t> out, std::uint16_t type, std::uint32_t index) {
    return put_reply<S>(out, type, index, [](S&) {});
}

}  // namespace r582::blocks
