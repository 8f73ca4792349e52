#include "r582_trc/r582_var.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "r582_trc/r582_card.h"
#include "r582_trc/r582_cmd.h"
#include "r582_trc/r582_pending.h"
#include "r582_trc/r582_limits.h"
#include "r582_trc/r582_snmp.h"
#include "r582_trc/r582_xml.h"

using namespace r582::var;

namespace {

// Every row set of the layer; a new group adds its set here.
const std::span<const Row>* const kRowSets[] = {&r582_card_var_rows,  &r582_video_var_rows, &r582_audio_var_rows,
                                                &r582_statmux_var_rows, &r582_input_var_rows, &r582_ts_var_rows,
                                                &r582_logo_var_rows,    &r582_ms_var_rows};

constexpr std::uint32_t kDenseFirst = 1538, kDenseLast = 2152;

struct Index {
    std::array<const Row*, kDenseLast - kDenseFirst + 1> dense{};
    std::vector<const Row*> sparse;  // ids outside the dense range
    bool ok = true;
};

const Index& index() {
    static const Index idx = [] {
        Index x;
        for (const auto* set : kRowSets)
            for (const Row& r : *set) {
                for (std::uint32_t id = r.first; id <= r.last; ++id) {
                    if (id >= kDenseFirst && id <= kDenseLast) {
                        const Row*& slot = x.dense[id - kDenseFirst];
                        if (slot) x.ok = false;
                        slot = &r;
                    }
                }
                if (r.first < kDenseFirst || r.last > kDenseLast) {
                    for (const Row* o : x.sparse)
                        if (!(r.last < o->first || o->last < r.first)) x.ok = false;
                    x.sparse.push_back(&r);
                }
            }
        return x;
    }();
    return idx;
}

bool scope_ok(const Row& r, std::uint32_t port, std::uint32_t index) {
    switch (r.scope) {
    case Scope::card: return true;
    case Scope::group: return index < 3;
    case Scope::port: return port < std::uint32_t(R582_PORT_NUM);
    case Scope::slot6: return port < std::uint32_t(R582_PORT_NUM) && index < 6;
    }
    return false;
}

// The card object and block of a slot, or null.
R582CardObj* card_of(std::uint32_t slot) {
    slot &= 0xFF;
    if (slot >= std::uint32_t(MAX_BOARD_NUM)) return nullptr;
    R582CardObj* obj = GetR582CardObj(int(slot));
    return obj && obj->card_block ? obj : nullptr;
}

// Holds the get semaphore inside the set semaphore: a get then never sees a
// half-written group of fields, and a task that holds the set semaphore
// (auto-management) may still get.
class GetLock {
public:
    explicit GetLock(std::uint32_t slot) : set_(slot), sem_(semR582GetVar[slot]) {
        if (sem_) semTake(sem_, WAIT_FOREVER);
    }
    ~GetLock() {
        if (sem_) semGive(sem_);
    }

private:
    R582SetLock set_;
    SEM_ID sem_;
};

// A caller without a text buffer (SNMP) gets one of its own thread.
char* text_or_scratch(char* text) {
    static thread_local char scratch[512];
    return text ? text : scratch;
}

// The field of a plain row, 32 or 16 bits wide.
struct FieldRef {
    std::uint32_t* f32;
    std::uint16_t* f16;
    std::uint32_t load() const { return f32 ? *f32 : *f16; }
    void store(std::uint32_t v) const {
        if (f32) *f32 = v;
        else *f16 = std::uint16_t(v);
    }
};
FieldRef field_of(const Row& r, const Call& c) {
    return r.field ? FieldRef{r.field(c), nullptr} : FieldRef{nullptr, r.field16(c)};
}

std::int32_t plain_set(const Call& call, const Row& r, std::uint32_t value) {
    if (r.guard && !r.guard(call)) return 0;
    FieldRef f = field_of(r, call);
    std::uint32_t before = f.load();
    std::uint32_t cand = r.candidate ? r.candidate(call, value, before)
                         : r.limit.on ? r582_set_para_limit(r.limit.min, r.limit.max, value, before, r.limit.def)
                                      : value;
    if (cand == before) return 0;
    f.store(cand);
    Call c = call;
    c.before = before;
    if (r.rules) r.rules(c);
    if (r.recheck && f.load() == before) return 0;
    mark(c, r.mark);
    if (r.psi_tracks >> (c.sub & 7) & 1) c.obj->psi_search_req[c.port] = 1;
    return 0;
}

// Steps that run after every set, known id or not. The SNMP rows are added
// once the slot's lock is given back: the agent holds a table's semaphore
// while its reads wait for the slot's lock, and adding a row takes it.
void post_set(const Call& c) {
    R582CardObj* obj = c.obj;
    r582_sys_param_config_t& cs = c.b->params.cardSysParam;
    const int slot = int(c.slot), port = int(c.port);
    if (c.id == 1912 && c.port < std::uint32_t(R582_PORT_NUM) && obj->port_mode[c.port] == 2) {
        std::uint32_t n = c.b->params.port_param[c.port].MultiScreenParams.multi_screen_mode + 1;
        if (n == 1) n = 2;
        r582_after_unlock(c.slot, [slot, port, n] {
            for (std::uint32_t i = 0; i < n && i < 6; ++i) r582MultiTableIndexInsert(slot, port, int(i));
        });
    }
    if (c.id == 2131) {
        // One row per group; the card has three.
        const std::uint32_t groups = cs.statmuxChannelNumber;
        r582_after_unlock(c.slot, [slot, groups] {
            for (std::uint32_t i = 0; i <= groups && i < 3; ++i) r582MuxTableIndexInsert(slot, int(i));
        });
    }
    if (c.id == 1840 || c.id == 1841 || c.id == 1860 || c.id == 1861) {
        for (int g = 0; g < 3; ++g) {
            std::uint32_t m = r582_statmux_min_bitrate_limit(obj, cs.statmuxMinBitrate[g], 0, g);
            if (m == cs.statmuxMinBitrate[g]) continue;
            cs.statmuxMinBitrate[g] = m;
            mark(c, Mark::card);
        }
    }
}

}  // namespace

namespace r582::var {

const Row* find(std::uint32_t id) {
    const Index& x = index();
    if (id >= kDenseFirst && id <= kDenseLast) return x.dense[id - kDenseFirst];
    for (const Row* r : x.sparse)
        if (id >= r->first && id <= r->last) return r;
    return nullptr;
}

bool table_ok() { return index().ok; }

void mark(const Call& c, Mark m) {
    R582CardObj* obj = c.obj;
    switch (m) {
    case Mark::none: break;
    case Mark::port:
        obj->param_modified |= R582_MOD_PORT_MARK;
        if (c.port < std::uint32_t(R582_PORT_NUM)) obj->port_modified |= 1u << c.port;
        obj->resend_all += 1;
        break;
    case Mark::card:
        obj->param_modified |= R582_MOD_BLOCKS;
        obj->port_modified = R582_ALL_PORTS;
        break;
    case Mark::save: obj->resend_all += 1; break;
    }
}

void mark_port(R582CardObj* obj, std::uint32_t port) {
    obj->param_modified |= R582_MOD_PORT_MARK;
    if (port < std::uint32_t(R582_PORT_NUM)) obj->port_modified |= 1u << port;
    obj->resend_all += 1;
}

}  // namespace r582::var

namespace {

// Ports and indexes a row's scope reaches, each once.
template <class Fn> void each_place(const Row& r, Fn fn) {
    const std::uint32_t ports = r.scope == Scope::port || r.scope == Scope::slot6 ? R582_PORT_NUM : 1;
    const std::uint32_t indexes = r.scope == Scope::group ? 3 : r.scope == Scope::slot6 ? 6 : 1;
    for (std::uint32_t p = 0; p < ports; ++p)
        for (std::uint32_t i = 0; i < indexes; ++i) fn(p, i);
}

// Each field of a plain 32-bit row inside the card image, with the value it
// held before the load (its own value without a copy) and its offset in the
// block.
template <class Fn>
void each_loaded_field(int slot, R582CardObj* obj, R582CardParamT* b, const r582_sys_param_t* before, const Row& r,
                       Fn fn) {
    const auto* lo = reinterpret_cast<const std::uint8_t*>(&b->params);
    const auto* hi = lo + sizeof b->params;
    each_place(r, [&](std::uint32_t port, std::uint32_t index) {
        for (std::uint32_t id = r.first; id <= r.last; ++id) {
            Call c{std::uint32_t(slot), port, index, id, id - r.first + r.sub0, obj, b, text_or_scratch(nullptr)};
            std::uint32_t* f = r.field(c);
            const auto* at = reinterpret_cast<const std::uint8_t*>(f);
            if (at < lo || at + sizeof *f > hi) continue;
            std::uint32_t current = *f;
            if (before) std::memcpy(&current, reinterpret_cast<const std::uint8_t*>(before) + (at - lo), 4);
            fn(c, *f, current, std::size_t(at - reinterpret_cast<const std::uint8_t*>(b)));
        }
    });
}

}  // namespace

int r582_hold_loaded_values(int slot, R582CardParamT* b, const r582_sys_param_t* before) {
    R582CardObj* obj = GetR582CardObj(slot);
    if (!obj || !b) return 0;
    int held = 0;
    // The ranges first: load candidates read fields they hold (the GOP
    // structure's largest M, the resolution).
    for (const auto* set : kRowSets)
        for (const Row& r : *set) {
            // Only a range of the field alone: rules that weigh other fields
            // are the auto-management pass's.
            if (!r.limit.on || !r.field || r.read_only) continue;
            each_loaded_field(slot, obj, b, before, r, [&](const Call&, std::uint32_t& f, std::uint32_t current,
                                                           std::size_t at) {
                const std::uint32_t v = f;
                const auto iv = std::int32_t(v);
                if (r.limit.min <= iv && iv <= r.limit.max) return;
                const std::uint32_t now =
                    r582_set_para_limit(r.limit.min, r.limit.max, v, current, std::uint32_t(r.limit.def));
                const std::string name = r582_xml_field_name(at);
                if (r.limit.min < 0)
                    bbPrintf("r582 card %d: %s %d outside %d to %d, %d used\r\n", slot + 1, name.c_str(), int(iv),
                             int(r.limit.min), int(r.limit.max), int(std::int32_t(now)));
                else
                    bbPrintf("r582 card %d: %s %u outside %d to %d, %u used\r\n", slot + 1, name.c_str(),
                             unsigned(v), int(r.limit.min), int(r.limit.max), unsigned(now));
                f = now;
                ++held;
            });
        }
    // Then what a row's set keeps of a value by the value and the block
    // alone: one it would change becomes what it makes of it with the value
    // before as current.
    for (const auto* set : kRowSets)
        for (const Row& r : *set) {
            if (!r.load || !r.field || r.read_only) continue;
            each_loaded_field(slot, obj, b, before, r, [&](const Call& c, std::uint32_t& f, std::uint32_t current,
                                                           std::size_t at) {
                const std::uint32_t v = f;
                if (r.load(c, v, v) == v) return;
                const std::uint32_t now = r.load(c, v, current);
                bbPrintf("r582 card %d: %s %u not kept by its set, %u used\r\n", slot + 1,
                         r582_xml_field_name(at).c_str(), unsigned(v), unsigned(now));
                f = now;
                ++held;
            });
        }
    return held;
}

std::uintptr_t R582_GetVar(std::uint32_t slot, std::uint32_t port, std::uint32_t index, std::uint32_t varId,
                           char* text) {
    // A text id always gives a text, and a caller's text is never left
    // unwritten: callers print what they get.
    auto nothing = [&](const Row* r, std::uintptr_t none) -> std::uintptr_t {
        if (r && r->fills_text && text) text[0] = '\0';
        return r && r->text ? reinterpret_cast<std::uintptr_t>("") : none;
    };
    R582CardObj* obj = card_of(slot);
    if (!obj) return nothing(find(varId), 0);
    slot &= 0xFF;
    GetLock lk(slot);
    const Row* r = find(varId);
    if (!r || (!r->get && !r->field && !r->field16)) return R582_VAR_NONE;
    if (!scope_ok(*r, port, index)) return nothing(r, R582_VAR_NONE);
    Call c{slot, port, index, varId, varId - r->first + r->sub0, obj, obj->card_block, text_or_scratch(text)};
    return r->get ? r->get(c) : field_of(*r, c).load();
}

namespace {

bool settable(const Row* r) { return r && !r->read_only && (r->set || r->field || r->field16); }

}  // namespace

std::int32_t R582_SetVar(std::uint32_t slot, std::uint32_t port, std::uint32_t index, std::uint32_t varId,
                         std::uintptr_t value) {
    R582CardObj* obj = card_of(slot);
    if (!obj) return -1;
    slot &= 0xFF;
    const Row* r = find(varId);
    bool known = settable(r);
    std::uint32_t sub = r ? varId - r->first + r->sub0 : 0;
    Call c{slot, port, index, varId, sub, obj, obj->card_block, text_or_scratch(nullptr)};
    if (known && r->outside && scope_ok(*r, port, index)) c.outside = r->outside(c, value);
    R582SetLock lk(slot);
    std::int32_t status = known ? 0 : R582_VAR_UNKNOWN;
    if (known && scope_ok(*r, port, index))
        status = r->set ? r->set(c, value) : plain_set(c, *r, std::uint32_t(value));
    post_set(c);
    return status;
}

namespace {

// The SNMP keys turned into port, index and id as the tables lay them out.
bool remap(const std::uint32_t* keys, std::uint32_t* id, std::uint32_t* port, std::uint32_t* index, bool clamp) {
    if (!keys || keys[0] < 1 || keys[0] > 6) {
        bbPrintf("slotNo%u, r582 card snmp set error!\r\n", keys ? unsigned(keys[0]) : 0u);
        return false;
    }
    *port = keys[1];
    if (clamp && *port > 24) *port = 1;
    *index = 0;
    if (*id >= 2114 && *id <= 2130) *index = keys[2] - 1;
    if (*id >= 2133 && *id <= 2136) {
        *index = keys[1] - 1;
        *port = 254;
    }
    if (*id >= 1919 && *id <= 1960) {
        std::uint32_t k = (*id - 1919) / 7;
        *index = k;
        *id -= 7 * k;
    }
    // The keys come from the network: a port, rendition or group key of 0
    // or past its table is refused here, not turned into port -1.
    const Row* r = find(*id);
    bool ok = true;
    if (r && r->scope == Scope::group) ok = *index < 3;
    if (r && (r->scope == Scope::port || r->scope == Scope::slot6)) ok = *port >= 1 && *port <= 24;
    if (r && r->scope == Scope::slot6) ok = ok && *index < 6;
    if (!ok) bbPrintf("slotNo%u portNo%u, r582 card snmp index error!\r\n", unsigned(keys[0]), unsigned(keys[1]));
    return ok;
}

}  // namespace

std::uintptr_t r582GetVarRemap(const std::uint32_t* keys, std::uint32_t varId, std::uintptr_t) {
    std::uint32_t id = varId, port, index;
    if (!remap(keys, &id, &port, &index, true)) return R582_VAR_NONE;
    std::uintptr_t v = R582_GetVar(keys[0] - 1, port - 1, index, id, nullptr);
    return id == 2141 ? v / 10 : v;
}

std::int32_t r582SetVarRemap(const std::uint32_t* keys, std::uint32_t varId, std::uintptr_t value) {
    std::uint32_t id = varId, port, index;
    if (!remap(keys, &id, &port, &index, false)) return -1;
    if (id == 2141) value *= 10;
    return R582_SetVar(keys[0] - 1, port - 1, index, id, value);
}

bool r582SetVarRemapTakes(const std::uint32_t* keys, std::uint32_t varId) {
    std::uint32_t id = varId, port, index;
    return remap(keys, &id, &port, &index, false) && card_of(keys[0] - 1) && settable(find(id));
}
