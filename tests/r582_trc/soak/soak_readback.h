// Operators' sets held to what they did: a set through one face is read
// back through another (R582_SetVar through SNMP or the web page that shows
// it, SNMP and web sets through R582_GetVar) and must read what the
// variable's own rule gives (soak_rules.h): the value, its clamp, or the
// value before when the set was refused or answered other than 0. Here the
// faces' sets and their injections, the reads of what the rules take, and
// the bookkeeping of who else set the slot meanwhile. A sample of them is
// held to the card's registry once the slot's delivery task has sent it
// (soak_registry_sample.h).
//
// Included by r582_soak.cpp inside its namespace, after its faces.
#pragma once

std::string page_values(const chassis::WebResponse& r);
chassis::WebResponse form(int slot, int port, int type, int cmd, const std::string* set);

using soak::Family;
using soak::HeldVar;
using soak::kFamilies;
using soak::kFamilyNames;
using soak::kHeld;
using soak::Where;
using soak::kCardFam;

// ---- who else sets a slot ----
// Every set of the soak on a slot runs inside a SetScope, which logs what it
// touches (soak_rules.h): a read-back is decided when no other set of the
// slot in its window touched its cell, its rule's inputs or the whole slot.
// The registry sampler pauses a slot's sets while it waits for the card.
struct SlotSets {
    std::atomic<std::uint64_t> epoch{0};  // one step at each set's start
    std::atomic<int> active{0};
    std::atomic<bool> paused{false};
    std::atomic<std::uint64_t> pauser{0};  // whose own sets pass the pause
    std::atomic<int> inside{0};  // sets inside a face's call
    soak::SetLog log;
};
std::array<SlotSets, kSlots> g_slot_sets;

std::uint64_t this_owner() {
    static std::atomic<std::uint64_t> n{0};
    thread_local const std::uint64_t me = ++n;
    return me;
}

// What a set of the soak touches, in its slot's log while it runs.
class Touching {
public:
    Touching(int slot, soak::Touches t)
        : slot_(slot >= 0 && slot < kSlots ? slot : -1),
          token_(slot_ < 0 ? 0 : g_slot_sets[std::size_t(slot_)].log.begin(std::move(t), this_owner())) {}
    ~Touching() {
        if (slot_ >= 0) g_slot_sets[std::size_t(slot_)].log.end(token_);
    }
    Touching(const Touching&) = delete;
    Touching& operator=(const Touching&) = delete;

private:
    int slot_;
    std::uint64_t token_;
};

// A scope inside one its thread already holds on the slot is admitted
// whatever the pause: the pause came after the outer scope was let in, and
// the sampler waits for that one to end. So are the sets of the thread
// that paused the slot.
class SetScope {
public:
    SetScope(int slot, soak::Touches t) : slot_(slot >= 0 && slot < kSlots ? slot : -1), outer_(t_admitted) {
        if (slot_ < 0) return;
        SlotSets& s = g_slot_sets[std::size_t(slot_)];
        ++s.active;
        if (s.paused && outer_ != slot_ && s.pauser != this_owner()) {
            --s.active;
            slot_ = -1;
            ok_ = false;
            return;
        }
        ++s.epoch;
        t_admitted = slot_;
        touching_.emplace(slot_, std::move(t));
    }
    ~SetScope() {
        if (slot_ < 0) return;
        touching_.reset();
        t_admitted = outer_;
        --g_slot_sets[std::size_t(slot_)].active;
    }
    SetScope(const SetScope&) = delete;
    SetScope& operator=(const SetScope&) = delete;
    bool ok() const { return ok_; }

private:
    static inline thread_local int t_admitted = -1;
    int slot_;
    int outer_;
    bool ok_ = true;
    std::optional<Touching> touching_;
};

// A set inside a face's call, for the injection that drops a set entering
// while another one of its slot is inside.
class Inside {
public:
    explicit Inside(int slot) : s_(g_slot_sets[std::size_t(slot)]), others_(s_.inside++ > 0) {}
    ~Inside() { --s_.inside; }
    bool others() const { return others_; }

private:
    SlotSets& s_;
    bool others_;
};

// From a first read to the last: what the other sets of the slot that ran
// meanwhile touched, against the held cell and its rule's inputs.
class Window {
public:
    explicit Window(int slot) : slot_(slot), since_(g_slot_sets[std::size_t(slot)].log.mark()) {}
    soak::Overlap overlap(const soak::Touches& held) const {
        std::vector<soak::Touches> others;
        if (!g_slot_sets[std::size_t(slot_)].log.others_since(since_, this_owner(), &others))
            return soak::Overlap::undecided;
        return soak::overlap(others, held);
    }

private:
    int slot_;
    std::uint64_t since_;
};

// Holds the slot's status pass off while it lives, once a pass under way
// has ended (the auto pass takes the slot's lock port by port, so a set
// could land between two of its ports).
class StatusPause {
public:
    explicit StatusPause(int slot) : p_(g_poll[std::size_t(slot)]) {
        {
            std::lock_guard lk(p_.mu);
            ++p_.pausers;
        }
        ok_ = wait_until([&] {
            std::lock_guard lk(p_.mu);
            return !p_.running;
        }, kPollMs / 2);
    }
    ~StatusPause() {
        std::lock_guard lk(p_.mu);
        --p_.pausers;
    }
    StatusPause(const StatusPause&) = delete;
    StatusPause& operator=(const StatusPause&) = delete;
    bool ok() const { return ok_; }

private:
    StatusPoll& p_;
    bool ok_;
};

using soak::SetPage;
using soak::kSetPages;
using soak::set_page;

// One variable of one slot: port, logo slot or group in `index`.
struct Cell {
    const HeldVar* v;
    int slot, port, index;
    std::string name() const {
        std::string s = "slot " + std::to_string(slot) + " port " + std::to_string(port);
        if (v->where == Where::logo || v->where == Where::group) s += " index " + std::to_string(index);
        return s + " id " + std::to_string(v->id);
    }
};

// The SNMP instance of a cell, if the tables have it, and its column's id.
bool snmp_cell(const Cell& c, std::vector<std::uint32_t>* oid, std::size_t* nkeys, std::uint32_t* column) {
    std::uint32_t id = c.v->id;
    std::vector<std::uint32_t> keys = {std::uint32_t(c.slot + 1)};
    if (c.v->where == Where::group) keys.push_back(std::uint32_t(c.index + 1));
    if (c.v->where == Where::port || c.v->where == Where::logo) keys.push_back(std::uint32_t(c.port + 1));
    if (c.v->where == Where::logo) id += 7 * std::uint32_t(c.index);
    for (const Column& col : g_columns) {
        if (col.id != id || !col.writable || std::find(col.rows.begin(), col.rows.end(), keys) == col.rows.end())
            continue;
        *oid = col.base;
        *nkeys = keys.size();
        *column = id;
        oid->insert(oid->end(), keys.begin(), keys.end());
        return true;
    }
    return false;
}

// The page and place of a cell's value, if a page that takes Sets shows it.
const SetPage* web_cell(const Cell& c, std::size_t* at) {
    if (c.v->where != Where::card && c.v->where != Where::port) return nullptr;
    for (const SetPage& p : kSetPages)
        for (std::size_t k = 0; k < p.ids.size(); ++k)
            if (p.ids[k] == c.v->id) {
                *at = k;
                return &p;
            }
    return nullptr;
}

std::uint32_t read_var(const Cell& c) {
    return std::uint32_t(chassis::get_var(c.slot, c.port, c.index, c.v->id, nullptr));
}
bool read_snmp(const std::vector<std::uint32_t>& oid, std::uint32_t* v) {
    chassis::SnmpResult r = face_snmp_get(oid);
    *v = std::uint32_t(r.integer);
    return r.error == chassis::SNMP_OK;
}

// The field of a port's blocks a rule input's id reads (index 0), as the
// variable table names it; false for an id no rule reads.
bool input_field(const r582_port_param_t& pp, std::uint32_t id, std::uint32_t* v) {
    const r582_vid_param_t& vp = pp.VidParams;
    switch (id) {
    case 1814: *v = vp.vidEncoderType; return true;
    case 1815: *v = vp.vidEncRes; return true;
    case 1817: *v = vp.vidEncGopStrMax; return true;
    case 1821: *v = vp.vidEncRateCtrl; return true;
    case 1828: *v = vp.vidAvcProfile; return true;
    case 2144: *v = vp.vidEncSetFr; return true;
    case 1840: case 1841: case 1842: case 1843: *v = pp.AudParams[id - 1840].audEncOnoff; return true;
    case 1844: case 1845: *v = pp.AudParams[id - 1844].audOutputStandard; return true;
    case 1880: *v = pp.AudParams[0].audEncSR; return true;
    case 1924: *v = pp.LogoParams.logoType[0]; return true;
    case 2095: *v = pp.LogoParams.logoDisplayMode; return true;
    case 2109: *v = pp.LogoParams.logoLoopCount; return true;
    case 2142: *v = pp.StatmuxParams.statmuxMode; return true;
    default: return false;
    }
}

// What the cell's rule reads: its input variables, the port's work type and
// mode, its chip half's configuration and the card's last report, at once
// under the slot's lock (a get of each would wait for the lock once more).
soak::RuleInputs read_inputs(const Cell& c) {
    soak::RuleInputs in;
    const int p = c.port >= 0 && c.port < kPorts ? c.port : 0;
    std::uint32_t unknown = 0;
    locked(c.slot, [&](R582CardObj& o) {
        const r582_sys_param_t& b = o.card_block->params;
        for (std::size_t k = 0; k < soak::kInputs; ++k)
            if (c.v->inputs[k] && !input_field(b.port_param[p], c.v->inputs[k], &in.var[k])) unknown = c.v->inputs[k];
        in.work_type = o.port_work_type[p];
        in.port_mode = o.port_mode[p];
        in.half_config = (p & 4) ? b.cardSysParam.configB[p >> 3] : b.cardSysParam.configA[p >> 3];
        in.firmware = b.SysStat.firmwareVersion;
        in.input_rate = b.SysStat.inputFramerate[p];
    });
    if (unknown) fail("held set: rule input " + std::to_string(unknown) + " of id " + std::to_string(c.v->id) +
                      " has no block field here");
    return in;
}

// ---- the faces' sets, with the injections ----
bool dropped(std::uint32_t id, bool others_inside) {
    return injected("set-stores-nothing") || (id == 2098 && injected("set-drops-2098")) ||
           (id == 1823 && injected("set-drops-1823")) || (others_inside && injected("set-drops-overlapped"));
}

std::int32_t var_set(int slot, int port, int index, std::uint32_t id, std::uintptr_t value) {
    const int at = injected("set-wrong-port") ? port + 1 : port;
    SetScope s(slot, soak::set_touches(at, index, id));
    if (!s.ok()) return 0;
    Inside in(slot);
    if (dropped(id, in.others())) return 0;
    return chassis::set_var(slot, at, index, id, value);
}

// A set of the column `column` at the instance of `oid`, whose last `keys`
// components are slot + 1, then port + 1 (or group + 1), then rendition + 1.
int snmp_set(std::vector<std::uint32_t> oid, std::size_t keys, std::uint32_t column, std::uint8_t type,
             const void* value, std::size_t len) {
    const int slot = keys >= 1 ? int(oid[oid.size() - keys]) - 1 : -1;
    if (injected("set-wrong-port") && keys >= 2) oid[oid.size() - keys + 1] += 1;
    int port = keys >= 2 ? int(oid[oid.size() - keys + 1]) - 1 : 0, index = 0;
    std::uint32_t id = column;
    if (id >= 1919 && id <= 1960) {  // logo k's columns are the ids of logo 0 plus 7k
        index = int(id - 1919) / 7;
        id -= 7 * std::uint32_t(index);
    } else if (id >= 2133 && id <= 2136) {
        index = port;
        port = -1;
    } else if (id >= 2114 && id <= 2130 && keys >= 3) {
        index = int(oid.back()) - 1;
    }
    SetScope s(slot, soak::set_touches(port, index, id));
    if (!s.ok() || slot < 0 || slot >= kSlots) return chassis::SNMP_OK;
    Inside in(slot);
    if (dropped(id, in.others())) return chassis::SNMP_OK;
    return face_snmp_set(oid, type, value, len);
}

std::string web_set(int slot, int port, int type, const std::string& set) {
    const int at = injected("set-wrong-port") ? port + 1 : port;
    const SetPage* page = set_page(type);
    SetScope s(slot, !page || type == 7 ? soak::whole_slot() : soak::page_touches(at, page->ids));
    if (!s.ok() || slot < 0 || slot >= kSlots) return "0";
    Inside in(slot);
    if (dropped(0, in.others())) return "0";
    std::string sent = set;
    if (injected("set-drops-1823") && page && type == 2) {
        // The page's set keeps the aspect ratio stored.
        const auto k = std::size_t(std::find(page->ids.begin(), page->ids.end(), 1823u) - page->ids.begin());
        sent = soak::edited_page(false, page->ids.size(), set, k,
                                 std::uint32_t(chassis::get_var(slot, at, 0, 1823, nullptr)));
    }
    return page_values(form(slot, at, type, 2, &sent));
}

// ---- holding one set ----
struct HeldCounts {
    std::mutex mu;
    int held[3][kFamilies]{}, differ[3][kFamilies]{};
    int overlapped = 0, overlap_decided = 0, inputs_moved = 0, unread = 0, unpaused = 0;
    int samples = 0, sample_differ = 0;
    int sampled[3][kFamilies]{};
    std::map<std::string, int> sample_skipped;  // why -> count
};
HeldCounts g_held;

// The registry sampler's next set: a held set whose value stood.
struct Sample {
    Cell c;
    std::uint32_t value;
    int starts;
    int face;
};
std::mutex g_sample_mu;
std::vector<Sample> g_samples;  // newest last, a few

void post_sample(const Cell& c, std::uint32_t value, int face) {
    if (!c.v->block) return;
    std::lock_guard lk(g_sample_mu);
    g_samples.push_back({c, value, chassis::card_starts(c.slot), face});
    if (g_samples.size() > 32) g_samples.erase(g_samples.begin());
}

// A value for a held set: in the range, just outside it, far out, negative.
std::uint32_t held_value(Op& o, const HeldVar& v, std::uint32_t now) {
    if (v.min < v.max) {
        switch (o.pick(6)) {
        case 0: return std::uint32_t(v.min - 1);
        case 1: return std::uint32_t(v.max + 1);
        case 2: return std::uint32_t(v.min + o.pick(v.max - v.min + 1));
        default: break;
        }
    }
    return std::uint32_t(pick_value(o, long(std::int32_t(now))));
}

Cell pick_cell(Op& o, Family fam) {
    std::vector<const HeldVar*> vs;
    for (const HeldVar& v : kHeld)
        if (v.fam == fam) vs.push_back(&v);
    const HeldVar* v = vs[std::size_t(o.pick(int(vs.size())))];
    const int index = v->where == Where::logo ? o.pick(6) : v->where == Where::group ? o.pick(3) : 0;
    return {v, o.pick(kSlots), v->where == Where::port || v->where == Where::logo ? o.pick(kPorts) : 0, index};
}

void held_result(int face, const Cell& c, std::uint32_t value, std::int64_t st, std::uint32_t before,
                 std::uint32_t after, const soak::Expect& want, const char* other) {
    const bool bad = !want.holds(after);
    int n;
    {
        std::lock_guard lk(g_held.mu);
        ++g_held.held[face][c.v->fam];
        n = bad ? ++g_held.differ[face][c.v->fam] : 0;
    }
    if (!bad) {
        if (st == 0 && after != before) post_sample(c, after, face);
        return;
    }
    if (n == 1)  // the first of each face and family; the count in the summary
        fail(std::string("set not held: ") + kFaces[face] + " " + c.name() + ": set " + std::to_string(std::int32_t(value)) +
             ", answered " + std::to_string(st) + "; " + other + " reads " + std::to_string(std::int32_t(after)) +
             ", the variable's rule gives " + want.text() + " (before " + std::to_string(std::int32_t(before)) + ")");
}

enum class NotHeld { unread, overlapped, inputs_moved, unpaused };
void skipped(NotHeld why) {
    std::lock_guard lk(g_held.mu);
    switch (why) {
    case NotHeld::unread: ++g_held.unread; break;
    case NotHeld::overlapped: ++g_held.overlapped; break;
    case NotHeld::inputs_moved: ++g_held.inputs_moved; break;
    case NotHeld::unpaused: ++g_held.unpaused; break;
    }
}

// One set of a held variable through the operator's face, read back
// through another.
void held_set(Op& o, InFlight& f, int face) {
    Cell c = pick_cell(o, Family(o.pick(kFamilies)));
    std::vector<std::uint32_t> oid;
    std::size_t keys = 0, at = 0;
    std::uint32_t column = 0;
    const SetPage* page = face == 2 ? web_cell(c, &at) : nullptr;
    if (face != 2 && !snmp_cell(c, &oid, &keys, &column)) return;  // the face or its read-back has no such cell
    if (face == 2 && !page) return;
    // Each face call and each wait of it is held to the faces' bound.
    Busy b(f, std::string("held set ") + kFaces[face] + " " + c.name());
    std::optional<StatusPause> pause;
    if (c.v->pause_status && !pause.emplace(c.slot).ok()) return skipped(NotHeld::unpaused);
    b.again();
    const soak::Touches cells = soak::held_cells(*c.v, c.port, c.index);
    Window w(c.slot);
    std::uint32_t before = 0, after = 0, value = 0;
    std::int64_t st = 0;
    bool read = true;
    soak::RuleInputs in0, in1;
    {
        SetScope mine(c.slot, cells);
        if (!mine.ok()) return;
        in0 = read_inputs(c);
        b.again();
        if (face == 0) read = read_snmp(oid, &before);
        else before = read_var(c);
        value = held_value(o, *c.v, before);
        b.again();
        if (face == 0) {
            st = var_set(c.slot, c.port, c.index, c.v->id, value);
        } else if (face == 1) {
            const long v = long(std::int32_t(value));
            st = snmp_set(oid, keys, column, chassis::SNMP_ASN_INTEGER, &v, sizeof v);
        } else {
            const std::string set = soak::edited_page(page->one_group, page->ids.size(),
                                                      page_values(form(c.slot, c.port, page->type, 1, nullptr)), at, value);
            if (set.empty()) {
                fail("web: page " + std::to_string(page->type) + " of slot " + std::to_string(c.slot) +
                     " does not show its " + std::to_string(page->ids.size()) + " values");
                return;
            }
            b.again();
            st = web_set(c.slot, c.port, page->type, set) == "0" ? 0 : 1;
        }
        b.again();
        if (face == 0) read = read && read_snmp(oid, &after);
        else after = read_var(c);
        b.again();
        in1 = read_inputs(c);
        ++g_count.sets[face];
        if (st != 0) ++g_count.refused[face];
    }
    if (!read) return skipped(NotHeld::unread);
    if (!(in0 == in1)) return skipped(NotHeld::inputs_moved);
    const soak::Overlap ov = w.overlap(cells);
    if (ov == soak::Overlap::undecided) return skipped(NotHeld::overlapped);
    if (ov == soak::Overlap::decided) {
        std::lock_guard lk(g_held.mu);
        ++g_held.overlap_decided;
    }
    const soak::Expect want = soak::expected_after(*c.v, st, value, before, in1);
    held_result(face, c, value, st, before, after, want, face == 0 ? "SNMP" : "R582_GetVar");
}

// ---- several ports of one slot before one send step ----
// Each port's set marks it for the slot's delivery task, whose next send
// step must take every mark: two to four ports of one slot set back to
// back, through one face or by turns through R582_SetVar and SNMP, so that
// a mark lost between two sets is met in every run. The registry
// comparisons hold what reached the card.
std::atomic<int> g_port_runs{0}, g_port_runs_across{0};

// The ports set, by id; the slot picked when `slot` is -1.
struct PortRun {
    const HeldVar* v = nullptr;
    int slot = -1;
    std::vector<int> ports;
};

PortRun ports_set(Op& o, InFlight& f, int face, int slot = -1) {
    // Port fields the registry carries, taken as set within their range.
    static const std::vector<const HeldVar*> vars = [] {
        std::vector<const HeldVar*> out;
        for (const HeldVar& v : kHeld)
            if (v.where == Where::port && v.block && v.rule == soak::Rule::clamp && v.min < v.max &&
                v.guard == soak::Guard::none && !v.pause_status)
                out.push_back(&v);
        return out;
    }();
    const HeldVar* v = vars[std::size_t(o.pick(int(vars.size())))];
    if (slot < 0) slot = o.pick(kSlots);
    const int n = 2 + o.pick(3);
    const bool across = o.pick(2) == 0;
    std::vector<int> ports;
    while (int(ports.size()) < n) {
        const int p = o.pick(kPorts);
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
    Busy b(f, "sets of " + std::to_string(n) + " ports of slot " + std::to_string(slot) + " id " + std::to_string(v->id));
    for (std::size_t k = 0; k < ports.size(); ++k) {
        const Cell c{v, slot, ports[k], 0};
        const int by = across && k % 2 == 1 ? 1 - face : face;
        // Another value than the one there, so that the set marks.
        const std::uint32_t now = read_var(c), lo = std::uint32_t(v->min), span = std::uint32_t(v->max - v->min);
        const std::uint32_t value = lo + (now - lo + 1 + std::uint32_t(o.pick(int(span)))) % (span + 1);
        std::vector<std::uint32_t> oid;
        std::size_t keys = 0;
        std::uint32_t column = 0;
        if (by == 0) {
            var_set(slot, c.port, 0, v->id, value);
        } else if (snmp_cell(c, &oid, &keys, &column)) {
            const long l = long(std::int32_t(value));
            snmp_set(oid, keys, column, chassis::SNMP_ASN_INTEGER, &l, sizeof l);
        } else {
            continue;
        }
        ++g_count.sets[by];
        b.again();
    }
    ++g_port_runs;
    if (across) ++g_port_runs_across;
    return {v, slot, ports};
}
