// The variable layer: every reader and writer of a slot's parameters (web
// pages, SNMP, backplane, auto-management, PSI parse) gets and sets one
// variable at a time by its id, with slot, port and index. A set checks the
// value, stores it into the slot's block and marks what the delivery task
// must send.
//
// Variables are rows (r582::var::Row) gathered from row sets: a plain row
// names its field, its limits, a guard, the rules to run after the store
// and its mark, and the common set path does the rest; a row with its own
// get or set handler does what the plain path cannot. New rows plug in by
// adding a row set to the list in r582_var.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct R582CardObj;
struct R582CardParamT;
struct r582_sys_param_t;

// Results: a value, a pointer to a zero-terminated text (as a number), or
// 0xFFFFFFFF for an id without a get; 0 for a slot without card. Slot: only
// its low 8 bits count. `text`: a buffer of at least 512 bytes that the
// summary ids fill; may be null.
std::uintptr_t R582_GetVar(std::uint32_t slot, std::uint32_t port, std::uint32_t index, std::uint32_t varId,
                           char* text);
// 0 for a known id (also when the value was refused), -2 for an unknown id,
// -1 for a slot without card or block.
std::int32_t R582_SetVar(std::uint32_t slot, std::uint32_t port, std::uint32_t index, std::uint32_t varId,
                         std::uintptr_t value);

// The SNMP agent's hooks: keys are slot, second and third key (1-based).
std::uintptr_t r582GetVarRemap(const std::uint32_t* keys, std::uint32_t varId, std::uintptr_t unused);
std::int32_t r582SetVarRemap(const std::uint32_t* keys, std::uint32_t varId, std::uintptr_t value);
// Whether r582SetVarRemap would take a set of that cell (keys in range, a
// card, a variable with a set), without setting anything.
bool r582SetVarRemapTakes(const std::uint32_t* keys, std::uint32_t varId);

// Holds the card image of a block just read from its file to what the
// variables' set rules keep of a field by its value and the block alone
// (the rows' limits, then their load candidates): a value they would not
// keep becomes what a set of it would leave, with the field as it was
// before the load (`before`, a copy of the card image, or none) as the
// current value, and is named in a line. No rule, mark or card status is
// involved, at a start or a reload. The caller holds the slot's set
// semaphore. Returns the number of fields held.
int r582_hold_loaded_values(int slot, R582CardParamT* block, const r582_sys_param_t* before);

inline constexpr std::uintptr_t R582_VAR_NONE = 0xFFFFFFFFu;
inline constexpr std::int32_t R582_VAR_UNKNOWN = -2;
// The longest text a text id takes; a longer one is refused whole.
inline constexpr std::size_t R582_VAR_TEXT_MAX = 31;

namespace r582::var {

// What port and index a row's id needs; a call outside is refused (get
// gives R582_VAR_NONE, set changes nothing).
enum class Scope : std::uint8_t {
    card,   // port and index ignored
    group,  // statistical-multiplex group in the index (0 to 2), port ignored
    port,   // port 0 to 23 (a track rides in the id)
    slot6,  // port 0 to 23 and index 0 to 5 (logo slot, rendition)
};

// Marks after a set: the port mark (every block of the port), the card mark
// (every block of every port), a save only, or nothing.
enum class Mark : std::uint8_t { none, port, card, save };

struct Call {
    std::uint32_t slot, port, index, id;
    std::uint32_t sub;  // id - row.first + row.sub0: the track of a per-track row
    R582CardObj* obj;
    R582CardParamT* b;
    char* text;  // never null inside a handler
    std::uint32_t before = 0;  // the rules of a plain row: the field before the store
    std::uintptr_t outside = 0;  // what the row's outside step read before the slot's lock
};

using Field = std::uint32_t* (*)(const Call&);
using Field16 = std::uint16_t* (*)(const Call&);  // a 16-bit PSI field, read zero-extended
using Guard = bool (*)(const Call&);
using Candidate = std::uint32_t (*)(const Call&, std::uint32_t value, std::uint32_t current);
using Rules = void (*)(const Call&);
using GetFn = std::uintptr_t (*)(const Call&);
using SetFn = std::int32_t (*)(const Call&, std::uintptr_t value);
// Reads another slot's variables for a set, before the set takes its own
// slot's lock (holding it there could deadlock two slots that read each other).
using OutsideFn = std::uintptr_t (*)(const Call&, std::uintptr_t value);

struct Limit {
    bool on;
    std::int32_t min, max, def;
};
constexpr Limit range(std::int32_t min, std::int32_t max, std::int32_t def) { return {true, min, max, def}; }

struct Row {
    std::uint32_t first, last;  // ids first..last (a track per id)
    Scope scope;
    Field field = nullptr;  // plain rows: what get reads and set stores
    Field16 field16 = nullptr;  // instead of field
    GetFn get = nullptr;    // instead of reading the field (no field, no get: R582_VAR_NONE)
    SetFn set = nullptr;    // instead of the plain set path
    OutsideFn outside = nullptr;  // run unlocked before `set`; its result in Call::outside
    bool read_only = false;
    Guard guard = nullptr;  // false: the set is refused
    Limit limit = {};
    Candidate candidate = nullptr;  // instead of the limit; returning the current value refuses
    // At a load, for rows whose set keeps a value by the value and the block
    // alone (no card status, nothing else run): a stored v that load(v, v)
    // changes becomes load(v, the field before the load). None: the limit only.
    Candidate load = nullptr;
    Rules rules = nullptr;          // dependent rules after the store (Call::before holds the old value)
    bool recheck = false;           // no mark when the rules put the old value back
    Mark mark = Mark::none;
    std::uint8_t psi_tracks = 0;  // bit t: the set of sub t also asks for a PSI search (1: the row's only id)
    std::uint8_t sub0 = 0;        // sub of the first id (the track of a row that starts past track 0)
    bool text = false;            // the get gives a pointer to a text
    bool fills_text = false;      // the get writes into the caller's text
};

// The rows known to the layer, and whether no id is claimed twice.
const Row* find(std::uint32_t id);
bool table_ok();

// Marks of the common path (the caller holds the slot's set semaphore).
void mark(const Call& c, Mark m);
// The port mark for another port than the call's.
void mark_port(R582CardObj* obj, std::uint32_t port);

}  // namespace r582::var

// Row sets, one per group (r582_var_rows.cpp).
extern const std::span<const r582::var::Row> r582_card_var_rows;
extern const std::span<const r582::var::Row> r582_video_var_rows;
extern const std::span<const r582::var::Row> r582_audio_var_rows;
extern const std::span<const r582::var::Row> r582_statmux_var_rows;
extern const std::span<const r582::var::Row> r582_input_var_rows;
extern const std::span<const r582::var::Row> r582_ts_var_rows;
extern const std::span<const r582::var::Row> r582_logo_var_rows;
extern const std::span<const r582::var::Row> r582_ms_var_rows;
