// Operators' sets held to what they did: a set through one face is read
// back through another (R582_SetVar through SNMP or the web page that shows
// it, SNMP and web sets through R582_GetVar) and must read what the
// variable's own rule gives: the value, its clamp, or the value before when
// the set was refused or answered other than 0. A sample of them is held to
// the card's registry once the slot's delivery task has sent it
// (soak_registry_sample.h).
//
// Included by r582_soak.cpp inside its namespace, after its faces.
#pragma once

std::string page_values(const chassis::WebResponse& r);
chassis::WebResponse form(int slot, int port, int type, int cmd, const std::string* set);

// ---- who else sets a slot ----
// Every set of the soak on a slot runs inside a SetScope. A read-back is
// only held when no other set of the soak ran on its slot from its first
// read to its last, and the registry sampler pauses a slot's sets while it
// waits for the card.
struct SlotSets {
    std::atomic<std::uint64_t> epoch{0};  // one step at each set's start
    std::atomic<int> active{0};
    std::atomic<bool> paused{false};
};
std::array<SlotSets, kSlots> g_slot_sets;

// A scope inside one its thread already holds on the slot is admitted
// whatever the pause: the pause came after the outer scope was let in, and
// the sampler waits for that one to end.
class SetScope {
public:
    explicit SetScope(int slot) : slot_(slot >= 0 && slot < kSlots ? slot : -1), outer_(t_admitted) {
        if (slot_ < 0) return;
        SlotSets& s = g_slot_sets[std::size_t(slot_)];
        ++s.active;
        if (s.paused && outer_ != slot_) {
            --s.active;
            slot_ = -1;
            ok_ = false;
            return;
        }
        ++s.epoch;
        t_admitted = slot_;
    }
    ~SetScope() {
        if (slot_ < 0) return;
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
};

// From a first read to the last: whether the only sets of the slot between
// them were the caller's own (its scope around the window and the face's
// scope around the set).
class Window {
public:
    explicit Window(int slot) : s_(g_slot_sets[std::size_t(slot)]), e0_(s_.epoch), a0_(s_.active) {}
    bool alone() const { return a0_ == 0 && s_.epoch == e0_ + 2 && s_.active == 0; }

private:
    SlotSets& s_;
    std::uint64_t e0_;
    int a0_;
};

// ---- the variables held ----
enum Family { kCardFam, kVideoFam, kAudioFam, kTsFam, kStatmuxFam, kLogoFam, kFamilies };
const char* const kFamilyNames[kFamilies] = {"card", "video", "audio", "TS", "statmux", "logo"};

enum class Where : std::uint8_t { card, port, group, logo };
// A set refused unless: any track's work mode is on; the id's track transcodes.
enum class Guard : std::uint8_t { none, any_track_on, track_transcodes };

struct HeldVar {
    std::uint32_t id;
    Family fam;
    Where where;
    bool ranged;
    std::int32_t min, max, def;
    Guard guard = Guard::none;
    int track = 0;            // of the guard and the registry entry
    std::uint16_t block = 0;  // registry: the port block whose translation carries the field (0: none)
    std::uint32_t offset = 0;
};
using Vid = r582_vid_param_t;
using Aud = r582_aud_param_t;
using Logo = r582_logo_param_t;
constexpr std::int32_t kAny = 0;
// Fields whose set is a store or a clamp and that no rule of another
// variable changes unless the soak sets that other variable too. Left out:
// fields the status pass's corrections may rewrite between the set and its
// read-back (the aspect ratio, 1823, becomes 3 unless the output resolution
// is set and the FPGA's ratio is 3; the ALC mode, 1881, becomes 0 while
// track 0 passes through).
const HeldVar kHeld[] = {
    {1909, kCardFam, Where::card, false, kAny, kAny, kAny},
    {1910, kCardFam, Where::card, false, kAny, kAny, kAny},
    {2146, kCardFam, Where::card, false, kAny, kAny, kAny},
    {2149, kCardFam, Where::card, false, kAny, kAny, kAny},
    {1819, kVideoFam, Where::port, true, 1, 300, 12, Guard::none, 0, R582_VID_CMD, offsetof(Vid, vidEncGopLen)},
    {1822, kVideoFam, Where::port, true, 0, 1, 0, Guard::none, 0, R582_VID_CMD, offsetof(Vid, vidSceneChangeDetection)},
    {1824, kVideoFam, Where::port, false, kAny, kAny, kAny, Guard::none, 0, R582_VID_CMD, offsetof(Vid, vidUnlockCtrl)},
    {1827, kVideoFam, Where::port, true, 0, 1, 1, Guard::none, 0, R582_VID_CMD, offsetof(Vid, vidPreprocessor)},
    {1831, kVideoFam, Where::port, true, 0, 255, 0, Guard::none, 0, R582_VID_CMD, offsetof(Vid, vidEncIDR)},
    {1905, kVideoFam, Where::port, true, 0, 4, 0, Guard::none, 0, R582_VID_CMD, offsetof(Vid, vidAfdInputMode)},
    {1906, kVideoFam, Where::port, true, 0, 16, 16, Guard::none, 0, R582_VID_CMD, offsetof(Vid, vidAfdCode)},
    {2111, kVideoFam, Where::port, true, -1500, 3000, 0},
    {1882, kAudioFam, Where::port, false, kAny, kAny, kAny, Guard::any_track_on, 0, R582_AUD_CMD, offsetof(Aud, audTargetLoudness)},
    {1883, kAudioFam, Where::port, false, kAny, kAny, kAny, Guard::any_track_on, 0, R582_AUD_CMD, offsetof(Aud, audLoudnessMode)},
    {1868, kAudioFam, Where::port, false, kAny, kAny, kAny, Guard::track_transcodes, 0, R582_AUD_CMD, offsetof(Aud, audAlignedPES)},
    {1869, kAudioFam, Where::port, false, kAny, kAny, kAny, Guard::track_transcodes, 1, R582_AUD_CMD, offsetof(Aud, audAlignedPES)},
    {1876, kAudioFam, Where::port, false, kAny, kAny, kAny, Guard::track_transcodes, 0, R582_AUD_CMD, offsetof(Aud, audDelay)},
    {1897, kTsFam, Where::port, false, kAny, kAny, kAny},
    {2133, kStatmuxFam, Where::group, true, 600000, 15000000, 2000000},
    {2136, kStatmuxFam, Where::group, false, kAny, kAny, kAny},
    {1924, kLogoFam, Where::logo, false, kAny, kAny, kAny, Guard::none, 0, R582_LOGO_CMD, offsetof(Logo, logoType)},
    {1925, kLogoFam, Where::logo, false, kAny, kAny, kAny, Guard::none, 0, R582_LOGO_CMD, offsetof(Logo, logoOpacity)},
    {2096, kLogoFam, Where::port, false, kAny, kAny, kAny},
    {2101, kLogoFam, Where::port, false, kAny, kAny, kAny},
};

// Pages that take Sets: their values in page order (the reset page's set
// takes them as one group).
struct SetPage {
    int type;
    bool one_group;
    std::vector<std::uint32_t> ids;
};
const SetPage kSetPages[] = {
    {7, true, {1907, 1908, 1910, 1909, 2146, 1911, 2148, 2149, 2152}},
    {2, false, {1813, 1814, 1816, 1815, 2144, 1817, 1818, 1819, 1820, 1821, 1822, 2112, 1824,
                1827, 1918, 2111, 2113, 1828, 1829, 1831, 1830, 1832, 1833, 1823, 1905, 1906}},
    {3, false, {1880, 1881, 1882, 1883, 1840, 1844, 1860, 1864, 1872, 1876, 1868, 1884, 1841,
                1845, 1861, 1865, 1873, 1877, 1869, 1885}},
};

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

// The SNMP instance of a cell, if the tables have it.
bool snmp_cell(const Cell& c, std::vector<std::uint32_t>* oid, std::size_t* nkeys) {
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

// What the variable holds after a set of `value` on `before` that answered 0.
std::uint32_t expected(const Cell& c, std::uint32_t value, std::uint32_t before) {
    const HeldVar& v = *c.v;
    if (v.guard == Guard::any_track_on) {
        bool on = false;
        for (std::uint32_t t = 0; t < 4; ++t) on = on || chassis::get_var(c.slot, c.port, 0, 1840 + t, nullptr) != 0;
        if (!on) return before;
    }
    if (v.guard == Guard::track_transcodes &&
        chassis::get_var(c.slot, c.port, 0, 1840 + std::uint32_t(v.track), nullptr) != 3)
        return before;
    if (!v.ranged) return value;
    const auto in = [&](std::uint32_t x) { return std::int32_t(x) >= v.min && std::int32_t(x) <= v.max; };
    return in(value) ? value : in(before) ? before : std::uint32_t(v.def);
}

// ---- the faces' sets, with the injections ----
std::int32_t var_set(int slot, int port, int index, std::uint32_t id, std::uintptr_t value) {
    SetScope s(slot);
    if (!s.ok()) return 0;
    if (injected("set-stores-nothing")) return 0;
    return chassis::set_var(slot, injected("set-wrong-port") ? port + 1 : port, index, id, value);
}

// The port key of a port table's instance (slot, port[, ...]).
int snmp_set(std::vector<std::uint32_t> oid, std::size_t keys, std::uint8_t type, const void* value, std::size_t len) {
    const int slot = keys >= 1 ? int(oid[oid.size() - keys]) - 1 : -1;
    SetScope s(slot);
    if (!s.ok()) return chassis::SNMP_OK;
    if (injected("set-stores-nothing")) return chassis::SNMP_OK;
    if (injected("set-wrong-port") && keys >= 2) oid[oid.size() - keys + 1] += 1;
    return face_snmp_set(oid, type, value, len);
}

std::string web_set(int slot, int port, int type, const std::string& set) {
    SetScope s(slot);
    if (!s.ok() || injected("set-stores-nothing")) return "0";
    return page_values(form(slot, injected("set-wrong-port") ? port + 1 : port, type, 2, &set));
}

// ---- holding one set ----
struct HeldCounts {
    std::mutex mu;
    int held[3][kFamilies]{}, differ[3][kFamilies]{};
    int overlapped = 0, unread = 0;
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
    if (v.ranged) {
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
                 std::uint32_t after, std::uint32_t want, const char* other) {
    const bool bad = after != want;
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
             ", the variable's rule gives " + std::to_string(std::int32_t(want)) + " (before " +
             std::to_string(std::int32_t(before)) + ")");
}

void skipped(bool unread) {
    std::lock_guard lk(g_held.mu);
    ++(unread ? g_held.unread : g_held.overlapped);
}

// The page's values with the one at `at` replaced, as its Set takes them;
// "" when the page does not have the layout it should.
std::string edited_page(const SetPage& p, const std::string& shown, std::size_t at, std::uint32_t value) {
    std::vector<std::string> values, seps;
    std::size_t from = 0;
    for (;;) {
        const std::size_t g = shown.find("<*1*>", from), v = shown.find("<*2*>", from);
        const std::size_t n = std::min(g, v);
        values.push_back(shown.substr(from, n - from));
        if (n == std::string::npos) break;
        seps.push_back(p.one_group || n == v ? "<*2*>" : "<*1*>");
        from = n + 5;
    }
    if (values.size() != p.ids.size()) return "";
    values[at] = std::to_string(std::int32_t(value));
    std::string out = values[0];
    for (std::size_t k = 1; k < values.size(); ++k) out += seps[k - 1] + values[k];
    return out;
}

// One set of a held variable through the operator's face, read back
// through another.
void held_set(Op& o, InFlight& f, int face) {
    Cell c = pick_cell(o, Family(o.pick(kFamilies)));
    std::vector<std::uint32_t> oid;
    std::size_t keys = 0, at = 0;
    const SetPage* page = face == 2 ? web_cell(c, &at) : nullptr;
    if (face != 2 && !snmp_cell(c, &oid, &keys)) return;  // the face or its read-back has no such cell
    if (face == 2 && !page) return;
    Busy b(f, std::string("held set ") + kFaces[face] + " " + c.name());
    Window w(c.slot);
    std::uint32_t before = 0, after = 0, value = 0;
    std::int64_t st = 0;
    bool read = true;
    {
        SetScope mine(c.slot);
        if (!mine.ok()) return;
        if (face == 0) read = read_snmp(oid, &before);
        else before = read_var(c);
        value = held_value(o, *c.v, before);
        if (face == 0) {
            st = var_set(c.slot, c.port, c.index, c.v->id, value);
        } else if (face == 1) {
            const long v = long(std::int32_t(value));
            st = snmp_set(oid, keys, chassis::SNMP_ASN_INTEGER, &v, sizeof v);
        } else {
            const std::string set = edited_page(*page, page_values(form(c.slot, c.port, page->type, 1, nullptr)), at, value);
            if (set.empty()) {
                fail("web: page " + std::to_string(page->type) + " of slot " + std::to_string(c.slot) +
                     " does not show its " + std::to_string(page->ids.size()) + " values");
                return;
            }
            st = web_set(c.slot, c.port, page->type, set) == "0" ? 0 : 1;
        }
        if (face == 0) read = read && read_snmp(oid, &after);
        else after = read_var(c);
        ++g_count.sets[face];
        if (st != 0) ++g_count.refused[face];
    }
    if (!read) return skipped(true);
    if (!w.alone()) return skipped(false);
    held_result(face, c, value, st, before, after, st != 0 ? before : expected(c, value, before),
                face == 0 ? "SNMP" : "R582_GetVar");
}
