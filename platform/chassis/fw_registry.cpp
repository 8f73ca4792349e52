// Registration, backplane, PSI, alarm and EEPROM services of the stand-in,
// and the loader that finds a card module's entry by its symbol.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/fw_state.h"
#include "protocol/r582_wire.h"

namespace r582::chassis {
namespace {

// Keeps the chassis side of the card slots and answers the services a card module calls. The
// module hands in its descriptors through cardInsert and MuxInsert, and call_status, call_ts_read,
// get_var and their like reach its hooks through them. Many services first pass through
// record_call, which runs an observer, may log the call and supplies the result chosen with
// set_result. Slots, ports, calls and alarms are globals under g_mu, which is released before a
// hook or observer runs, since those may call back in here. reset clears this state but leaves the
// loaded module in place.
constexpr int kSlots = 6;

// What is known of one slot. card and mux are the module's own descriptors, held by pointer and
// not owned, so they must outlive their stay here. A type_code of -1 means that no type was set.
struct SlotState {
    R582CardDesc* card = nullptr;
    int type_code = -1;
    R582MuxCardEntry* mux = nullptr;
    bool ts_read_done = false;
    std::uint8_t board_info[132] = {};
    std::uint8_t eeprom[148] = {};
};

// Not recursive, and record_call takes it too, so a service must call record_call before it locks
// this itself.
std::mutex g_mu;
std::array<SlotState, kSlots> g_slots;
std::vector<PortReg> g_ports;
std::vector<Call> g_calls;
// Off at the start and after reset. It governs the call log alone; observers and chosen results
// work either way.
std::atomic<bool> g_keep{false};
std::map<std::string, int> g_results;
std::mutex g_call_obs_mu;
std::map<std::string, std::function<void()>, std::less<>> g_call_obs;  // found by the caller's name, no copy
std::vector<AlarmRec> g_alarms;
// Cleared alarms kept as the list's history; the oldest goes first.
constexpr std::size_t kAlarmsKept = 1024;
// Handles start at 1, which leaves 0 free as AlarmAdd's answer for a failure.
std::uint32_t g_next_alarm = 1;

void* g_module = nullptr;
int (*g_entry)(int) = nullptr;

// The probe has a mutex of its own, and cardInsert copies it out before running it, so a probe may
// look at the slots or replace itself.
std::mutex g_probe_mu;
std::function<void(R582CardDesc*)> g_insert_probe;

std::mutex g_poll_mu;
std::thread g_poll;
std::atomic<bool> g_poll_run{false};

bool slot_ok(int slot) { return slot >= 0 && slot < kSlots; }

}  // namespace

// Runs the observer first, then logs, then looks up the result, so an observer that calls
// set_result for this service changes the answer of the very call it watches. A service without a
// chosen result gets 0.
int record_call(const char* name, std::initializer_list<long> args) {
    std::function<void()> obs;
    {
        std::lock_guard lk(g_call_obs_mu);
        auto o = g_call_obs.find(std::string_view(name));
        if (o != g_call_obs.end()) obs = o->second;
    }
    // Outside every stand-in lock: the observer may look at anything.
    if (obs) obs();
    std::lock_guard lk(g_mu);
    if (g_keep) g_calls.push_back({name, std::vector<long>(args)});
    auto it = g_results.find(name);
    return it == g_results.end() ? 0 : it->second;
}

void keep_records(bool on) { g_keep = on; }

bool keeping_records() { return g_keep; }

void set_call_observer(const std::string& service, std::function<void()> fn) {
    // An empty function removes the observer. A call that has already copied the old one may still
    // run it afterwards.
    std::lock_guard lk(g_call_obs_mu);
    if (fn) g_call_obs[service] = std::move(fn);
    else g_call_obs.erase(service);
}

void reset() {
    // The poll goes first: its thread calls status hooks through the slots, and joining it ensures
    // that none runs while the state below is cleared.
    stop_status_poll();
    set_card_insert_probe(nullptr);
    {
        std::lock_guard lk(g_call_obs_mu);
        g_call_obs.clear();
    }
    forget_tasks();
    {
        std::lock_guard lk(g_mu);
        for (auto& s : g_slots) s = SlotState{};
        g_ports.clear();
        g_calls.clear();
        g_keep = false;
        g_results.clear();
        g_alarms.clear();
        g_next_alarm = 1;
        std::memset(sysPara, 0, sizeof sysPara);
    }
    forget_xml();
    forget_snmp();
    forget_bus();
    forget_backplane();
    forget_utc();
    forget_psi_search();
    forget_console();
    forget_time();
}

bool load_module(const std::string& path, const std::string& entry, std::string* err) {
    // Global scope: later modules and the firmware see each other's names.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!h) {
        if (err) *err = dlerror();
        return false;
    }
    void* sym = dlsym(h, entry.c_str());
    if (!sym) {
        if (err) *err = "entry " + entry + " not found";
        return false;
    }
    // Reached once both handle and entry are known, so a failed load leaves the earlier module in
    // use.
    std::lock_guard lk(g_mu);
    g_module = h;
    g_entry = reinterpret_cast<int (*)(int)>(sym);
    return true;
}

// The entry pointer is copied out and called without g_mu, because an entry that calls cardInsert
// would otherwise wait for a lock its own thread holds. Without a loaded module the result is -1.
int start_slot(int slot) {
    int (*e)(int);
    {
        std::lock_guard lk(g_mu);
        e = g_entry;
    }
    return e ? e(slot) : -1;
}

bool start_card_slot(int slot, const std::string& model_file, std::string* err) {
    if (!slot_ok(slot)) {
        if (err) *err = "no such slot";
        return false;
    }
    // Tries to open the model as it stands, and asks for it to be made if that fails.
    if (!open_card_fpga(slot, model_file, false) && !open_card_fpga(slot, model_file, true)) {
        if (err) *err = "cannot open or make the FPGA model " + model_file;
        return false;
    }
    int r = start_slot(slot);
    if (r != 0) {
        if (err) *err = "the module's entry returned " + std::to_string(r);
        return false;
    }
    // Has to follow the entry: call_ts_read does nothing until cardInsert has stored a descriptor
    // for the slot.
    call_ts_read(slot);
    return true;
}

void* module_symbol(const std::string& name) {
    std::lock_guard lk(g_mu);
    return g_module ? dlsym(g_module, name.c_str()) : nullptr;
}

R582CardDesc* card(int slot) {
    std::lock_guard lk(g_mu);
    return slot_ok(slot) ? g_slots[slot].card : nullptr;
}

int card_type_code(int slot) {
    std::lock_guard lk(g_mu);
    return slot_ok(slot) ? g_slots[slot].type_code : -1;
}

R582MuxCardEntry* mux_entry(int slot) {
    std::lock_guard lk(g_mu);
    return slot_ok(slot) ? g_slots[slot].mux : nullptr;
}

std::vector<PortReg> port_regs(int slot) {
    std::lock_guard lk(g_mu);
    std::vector<PortReg> out;
    for (auto& p : g_ports)
        if (p.slot == slot) out.push_back(p);
    return out;
}

void set_board_info(int slot, const std::uint8_t (&info)[132]) {
    std::lock_guard lk(g_mu);
    if (slot_ok(slot)) std::memcpy(g_slots[slot].board_info, info, sizeof info);
}

void set_eeprom(int slot, const std::uint8_t (&image)[148]) {
    std::lock_guard lk(g_mu);
    if (slot_ok(slot)) std::memcpy(g_slots[slot].eeprom, image, sizeof image);
}

// A slot out of range leaves image as the caller had it.
void eeprom(int slot, std::uint8_t (&image)[148]) {
    std::lock_guard lk(g_mu);
    if (slot_ok(slot)) std::memcpy(image, g_slots[slot].eeprom, sizeof image);
}

void set_card_insert_probe(std::function<void(R582CardDesc*)> fn) {
    std::lock_guard lk(g_probe_mu);
    g_insert_probe = std::move(fn);
}

void call_status(int slot) {
    R582CardDesc* c = card(slot);
    if (c && c->status) c->status(slot);
}

// Runs the card's ts_read hook at most once per slot until reset. The flag is set under the lock
// before the hook is called, so two threads can't both run it. An empty slot leaves the flag
// clear, and a later call can still do the work.
void call_ts_read(int slot) {
    R582CardDesc* c;
    {
        std::lock_guard lk(g_mu);
        if (!slot_ok(slot) || g_slots[slot].ts_read_done) return;
        c = g_slots[slot].card;
        if (!c) return;
        g_slots[slot].ts_read_done = true;
    }
    if (c->ts_read) c->ts_read(slot);
}

// Stops at the first slot whose card has the hook, so the tables are registered once even when
// several cards are in.
void call_mib() {
    for (int s = 0; s < kSlots; ++s) {
        R582CardDesc* c = card(s);
        if (c && c->mib_register) {
            c->mib_register();
            return;
        }
    }
}

std::uintptr_t get_var(int slot, int port, int index, std::uint32_t id, char* text) {
    R582CardDesc* c = card(slot);
    // With no card or no hook the answer is 0xFFFFFFFF, the same value var_table in the SNMP code
    // uses when a table has no get hook.
    return c && c->GetVar ? c->GetVar(slot, port, index, id, text) : 0xFFFFFFFFu;
}

std::int32_t set_var(int slot, int port, int index, std::uint32_t id, std::uintptr_t value) {
    R582CardDesc* c = card(slot);
    return c && c->SetVar ? c->SetVar(slot, port, index, id, value) : -1;
}

void start_status_poll(int ticks) {
    std::lock_guard lk(g_poll_mu);
    // A poll already started goes on with its own interval; the new ticks value is ignored until
    // stop_status_poll has joined the thread.
    if (g_poll.joinable()) return;
    g_poll_run = true;
    g_poll = std::thread([ticks] {
        while (g_poll_run) {
            // The flag is tested between slots as well, so a stop waits for one status hook at
            // most and then the delay.
            for (int s = 0; s < kSlots && g_poll_run; ++s) call_status(s);
            taskDelay(ticks);
        }
    });
}

void stop_status_poll() {
    std::lock_guard lk(g_poll_mu);
    g_poll_run = false;
    // Joins while holding g_poll_mu, which the polling loop itself doesn't take. A status hook
    // must not call this function, as the thread would then wait for its own end.
    if (g_poll.joinable()) g_poll.join();
}

std::vector<Call> calls(const std::string& name) {
    std::lock_guard lk(g_mu);
    std::vector<Call> out;
    for (auto& c : g_calls)
        if (name.empty() || c.name == name) out.push_back(c);
    return out;
}

void clear_records() {
    {
        std::lock_guard lk(g_mu);
        g_calls.clear();
    }
    forget_backplane_records();
}

void set_result(const std::string& service, int result) {
    std::lock_guard lk(g_mu);
    g_results[service] = result;
}

std::vector<AlarmRec> alarms() {
    std::lock_guard lk(g_mu);
    return g_alarms;
}

// Looks the code up in the fixed list; a code outside it is shown by number, so 0x200 gives "node
// 0x200".
std::string alarm_node_text(std::uint32_t code) {
    // The alarm list's own names of the nodes a card module's paths use.
    static constexpr std::pair<std::uint32_t, const char*> kNodes[] = {
        {0x001, "Slot"},         {0x002, "Port"},          {0x008, "PID"},
        {0x009, "Source"},       {0x101, "Card"},          {0x102, "Chip"},
        {0x103, "FPGA"},         {0x104, "Input"},         {0x105, "Output"},
        {0x106, "Lost"},         {0x109, "Temperature"},   {0x10A, "Stream"},
        {0x10B, "Error"},        {0x10C, "Fault"},         {0x10F, "Count"},
        {0x112, "Video lost"},   {0x11C, "Continuity"},    {0x11E, "Rebuild"},
        {0x11F, "Failed"},       {0x120, "Mismatch"},      {0x12B, "PCR"},
        {0x12D, "Firmware"},     {0x12E, "Halted"},        {0x135, "PSI changed"},
        {0x13B, "Status"},       {0x13C, "Reserved"},      {0x13F, "Code"},
        {0x141, "Processor"},    {0x142, "Work"},          {0x145, "Format"},
        {0x146, "Group"},        {0x160, "Link"},          {0x301, "Channel"},
        {0x304, "Audio track"},  {0x308, "Frame rate"},    {0x309, "Standard"},
        {0x801, "Backplane"},
    };
    for (const auto& [c, t] : kNodes)
        if (c == code) return t;
    char buf[24];
    std::snprintf(buf, sizeof buf, "node 0x%X", unsigned(code));
    return buf;
}

}  // namespace r582::chassis

using namespace r582;
using chassis::record_call;

extern "C" {

int cardInsert(R582CardDesc* c) {
    int r = record_call("cardInsert", {c ? long(c->slot) : -1});
    // The call is logged even when it is refused, with -1 standing for the slot of a null
    // descriptor.
    if (!c || c->slot >= std::uint32_t(chassis::kSlots)) return -1;
    {
        std::lock_guard lk(chassis::g_mu);
        chassis::g_slots[c->slot].card = c;
    }
    std::function<void(R582CardDesc*)> probe;
    {
        std::lock_guard lk(chassis::g_probe_mu);
        probe = chassis::g_insert_probe;
    }
    // Runs after the descriptor is stored and with no lock held, so the probe can already find the
    // card through card().
    if (probe) probe(c);
    return r;
}

int setCardType(int slot, int code) {
    int r = record_call("setCardType", {slot, code});
    std::lock_guard lk(chassis::g_mu);
    if (chassis::slot_ok(slot)) chassis::g_slots[slot].type_code = code;
    return r;
}

R582CardDesc* GetCardPoint(int slot) { return chassis::card(slot); }

int MuxInsert(R582MuxCardEntry* e) {
    int r = record_call("MuxInsert", {e ? long(e->slot) : -1});
    if (!e || e->slot >= chassis::kSlots) return -1;
    std::lock_guard lk(chassis::g_mu);
    chassis::g_slots[e->slot].mux = e;
    return r;
}

R582MuxCardEntry* GetMuxCardFormList(int slot) { return chassis::mux_entry(slot); }

// Adds an entry without looking for an earlier one of the same port, so a port set up twice is
// listed twice until InportDestroy removes both.
int InportInit(R582MuxCardEntry* e, const R582PortRecord* rec, std::uint32_t* router, std::uint8_t* filter) {
    if (!e || !rec) return -1;
    int r = record_call("InportInit", {e->slot, rec->port});
    std::lock_guard lk(chassis::g_mu);
    chassis::g_ports.push_back({true, e->slot, *rec, router, filter, nullptr});
    return r;
}

int OutportInit(R582MuxCardEntry* e, const R582PortRecord* rec, std::uint16_t* interval,
                std::uint32_t* pid_map_num, void* pid_map) {
    if (!e || !rec) return -1;
    int r = record_call("OutportInit", {e->slot, rec->port});
    std::lock_guard lk(chassis::g_mu);
    // The same three trailing fields that hold an input port's router and filter hold interval,
    // pid_map_num and pid_map here; the first field tells which meaning applies.
    chassis::g_ports.push_back({false, e->slot, *rec, interval, pid_map_num, pid_map});
    return r;
}

// Input and output ports may carry the same number, so the direction is part of the match.
// Removing a port that isn't listed is no error.
static int port_destroy(R582MuxCardEntry* e, int port, bool input) {
    if (!e) return -1;
    int r = record_call(input ? "InportDestroy" : "OutportDestroy", {e->slot, port});
    std::lock_guard lk(chassis::g_mu);
    std::erase_if(chassis::g_ports, [&](const chassis::PortReg& p) {
        return p.input == input && p.slot == e->slot && p.rec.port == port;
    });
    return r;
}

int InportDestroy(R582MuxCardEntry* e, int port) { return port_destroy(e, port, true); }
int OutportDestroy(R582MuxCardEntry* e, int port) { return port_destroy(e, port, false); }

const std::uint8_t* fwBoardInfo(int slot) {
    std::lock_guard lk(chassis::g_mu);
    // Gives out the slot's own storage rather than a copy. The pointer stays usable, but its bytes
    // change with set_board_info and reset.
    return chassis::slot_ok(slot) ? chassis::g_slots[slot].board_info : nullptr;
}

int config_bus_dir(int slot, int bus, int dir) { return record_call("config_bus_dir", {slot, bus, dir}); }

int config_map_bus(int slot, const R582BusMapRecord* rec) {
    if (!rec) return record_call("config_map_bus", {slot});
    return record_call("config_map_bus", {slot, rec->b0, rec->b1, rec->first_port, rec->last_port});
}

int set_brd_ts_fmt(int slot, int fmt) { return record_call("set_brd_ts_fmt", {slot, fmt}); }

int bb_set_inbus_port_rate(int slot, int bus, int port, int rate_port) {
    return record_call("bb_set_inbus_port_rate", {slot, bus, port, rate_port});
}

int bb_set_disable_inbus_port_rate(int slot, int bus, int port) {
    return record_call("bb_set_disable_inbus_port_rate", {slot, bus, port});
}

int setInOutCardByPassMode(int slot, int port, int mode, const void*) {
    return record_call("setInOutCardByPassMode", {slot, port, mode});
}

int set_dst_board(int slot, int bus, std::uint32_t mask) {
    return record_call("set_dst_board", {slot, bus, long(mask)});
}

std::uint8_t sysPara[256];

// The CRC-32 of MPEG sections: highest bit first, starting from all ones, with no final inversion.
// The PSI builders and the alarm-free read path both depend on these exact settings. With len of 0
// the start value comes back.
std::uint32_t CalculateCRC(const std::uint8_t* data, int len) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < len; ++i) {
        crc ^= std::uint32_t(data[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// end points one past the last byte, so a section's check passes the address of its stored CRC and
// leaves those four bytes out.
std::uint32_t avcLib_CalculateCRC(const std::uint8_t* start, const std::uint8_t* end) {
    return end > start ? CalculateCRC(start, int(end - start)) : 0xFFFFFFFFu;
}

std::uint32_t AlarmAdd(const void* record) {
    int r = record_call("AlarmAdd", {});
    if (!record || r != 0) return 0;
    // Source path: depth at byte 7 (at most 8), levels of {code, instance} from 8.
    // Words in the controller's (little-endian) order.
    const auto* b = static_cast<const std::uint8_t*>(record);
    // The record must be readable for 8 + 8 * depth bytes, 72 at the most.
    unsigned depth = b[7] > 8 ? 8 : b[7];
    chassis::AlarmRec a{0, {}, true, {}};
    for (unsigned i = 0; i < depth; ++i) {
        std::uint32_t code = load_u32(b + 8 + 8 * i, kChassisOrder);
        std::uint32_t inst = load_u32(b + 12 + 8 * i, kChassisOrder);
        a.path.emplace_back(code, std::int32_t(inst));
        if (i) a.text += " / ";
        a.text += chassis::alarm_node_text(code);
        // An instance of -1 means none and is left out: levels {0x001, 2} and {0x104, -1} give
        // "Slot 2 / Input".
        if (std::int32_t(inst) != -1) a.text += " " + std::to_string(inst);
    }
    std::lock_guard lk(chassis::g_mu);
    a.handle = chassis::g_next_alarm++;
    auto& list = chassis::g_alarms;
    // Makes room by dropping the oldest cleared alarm. Active alarms are not dropped, so the list
    // grows past the limit when all of it is active.
    if (list.size() >= chassis::kAlarmsKept) {
        auto old = std::find_if(list.begin(), list.end(), [](const chassis::AlarmRec& x) { return !x.active; });
        if (old != list.end()) list.erase(old);
    }
    list.push_back(a);
    return a.handle;
}

// Marks the alarm cleared and leaves it in the list as history. An unknown handle, or one cleared
// before, gives -1 whatever result was chosen.
int AlarmDel(std::uint32_t handle, int flags) {
    int r = record_call("AlarmDel", {long(handle), flags});
    std::lock_guard lk(chassis::g_mu);
    for (auto& a : chassis::g_alarms)
        if (a.handle == handle && a.active) {
            a.active = false;
            return r;
        }
    return -1;
}

int eeprom_rd_nbytes(int slot, int offset, std::uint8_t* buf, int n) {
    int r = record_call("eeprom_rd_nbytes", {slot, offset, n});
    // Comparing n with 148 - offset avoids a sum that could overflow. Reading 0 bytes at offset
    // 148 still passes. Here 1 is success and 0 a bad request.
    if (!chassis::slot_ok(slot) || !buf || offset < 0 || n < 0 || offset > 148 || n > 148 - offset) return 0;
    if (r != 0) return r;  // injected failure
    std::lock_guard lk(chassis::g_mu);
    std::memcpy(buf, chassis::g_slots[slot].eeprom + offset, std::size_t(n));
    return 1;
}

}  // extern "C"
