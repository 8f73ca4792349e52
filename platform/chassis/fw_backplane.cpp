// Backplane manager of the stand-in: the variable tables cards register,
// requests through their handlers with a 12-byte head and big-endian data,
// the map buffer and map loads, bypass, programme backup and the output PSI
// template services.
#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/fw_state.h"

namespace r582::chassis {
namespace {

// Cards add their rows through bc_vars_register; bb_read and bb_write then pack slot, port and id
// into one number, find the row that covers it and run its handler on a scratch buffer. A map is
// built in the one shared buffer between take_bb_map_buf and give_bb_map_buf and passed to
// set_map, whose copy bus_pid searches later. The tables, records and test settings share the lock
// g_mu, while the map buffer has its own.
struct Table {
    const R582BbVarRow* rows;
    // Half-open range: first belongs to the table, last does not. Row ids are offsets from first.
    std::uint32_t first, last;
    std::string name;
};

std::mutex g_mu;
std::vector<Table> g_tables;
std::vector<MapLoad> g_loads;
std::array<std::vector<R582BbMapEntry>, 6> g_last_load;  // per slot, kept for bus_pid
std::map<std::pair<int, int>, int> g_map_numbers;
// Negative means not set, and fwCardPortNum then answers 24.
std::array<int, 6> g_ports = {-1, -1, -1, -1, -1, -1};
std::vector<BypassCall> g_bypass;

// The map buffer is the firmware's one; a card holds it between take and give.
std::mutex g_buf_mu;
std::array<R582BbMapEntry, R582_BB_MAP_BUF_ENTRIES> g_buf;

// The lock covers only the search, so the handler later runs without g_mu and may call back into
// functions that take it. The row returned lies in the registrant's own array, which must outlive
// its registration. Where ranges overlap, the table registered first is searched first.
const R582BbVarRow* find_row(std::uint32_t full_id, std::uint32_t* first) {
    std::lock_guard lk(g_mu);
    for (const Table& t : g_tables) {
        if (full_id < t.first || full_id >= t.last) continue;
        // A row with id 0 and no handler ends the table; id 0 with a handler is an ordinary row.
        for (const R582BbVarRow* r = t.rows; r && (r->id || r->rd || r->wr); ++r)
            if (r->id == full_id - t.first) {
                *first = t.first;
                return r;
            }
    }
    return nullptr;
}

int call(int slot, int port, std::uint16_t id, bool write, const std::vector<std::uint8_t>& in,
         std::vector<std::uint8_t>* out) {
    // Slot 2, port 3, id 0x10 gives 0x20030010. A port above 0xFFF would spill into the slot bits.
    std::uint32_t full = std::uint32_t(slot) << 28 | std::uint32_t(port) << 16 | id, first = 0;
    const R582BbVarRow* row = find_row(full, &first);
    R582BbVarFn fn = row ? (write ? row->wr : row->rd) : nullptr;
    // An unknown id and a row lacking a handler for this direction both give -1.
    if (!fn) return -1;
    // Request data at a small offset, as the manager's frames carry them.
    constexpr std::uint16_t kOffset = 4;
    // Sized for the larger of the two, so a short request still leaves the handler
    // R582_BB_DATA_MAX bytes to answer in.
    std::vector<std::uint8_t> data(std::max<std::size_t>(R582_BB_DATA_MAX, kOffset + in.size()), 0);
    std::copy(in.begin(), in.end(), data.begin() + kOffset);
    R582BbReq req{id, std::uint16_t(slot), std::uint32_t(port), std::uint16_t(in.size()), kOffset};
    int r = fn(&req, data.data());
    // The answer is taken from the start of the buffer, not from kOffset, and is copied even when
    // the handler reports an error. The length is read back after the call, cut to the buffer's
    // size.
    if (out) out->assign(data.begin(), data.begin() + std::min<std::size_t>(req.length, data.size()));
    return r;
}

}  // namespace

int bb_read(int slot, int port, std::uint16_t id, const std::vector<std::uint8_t>& request,
            std::vector<std::uint8_t>* answer) {
    return call(slot, port, id, false, request, answer);
}

int bb_write(int slot, int port, std::uint16_t id, const std::vector<std::uint8_t>& data) {
    return call(slot, port, id, true, data, nullptr);
}

std::vector<VarTable> var_tables() {
    std::lock_guard lk(g_mu);
    std::vector<VarTable> out;
    for (const Table& t : g_tables) {
        VarTable v{t.first, t.last, t.name, {}};
        for (const R582BbVarRow* r = t.rows; r && (r->id || r->rd || r->wr); ++r)
            v.rows.push_back({r->id, r->rd != nullptr, r->wr != nullptr});
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<MapLoad> map_loads() {
    std::lock_guard lk(g_mu);
    return g_loads;
}

std::uint16_t bus_pid(int slot, int src_slot, int src_port, std::uint16_t pid) {
    // A source's key as the map loads carry it: slot, the port its logical
    // port stands for, PID.
    const std::uint32_t eq = GetEqualPort(src_slot, src_port, 0xFFFFFFFFu) & 0xFFFF;
    // The fields fill 32 bits without overlap: slot 2, port 3, PID 0x100 gives 0x40006100.
    const std::uint32_t key = std::uint32_t(src_slot & 7) << 29 | eq << 13 | (pid & 0x1FFFu);
    if (slot < 0 || slot >= int(g_last_load.size())) return 0;
    std::lock_guard lk(g_mu);
    // The first matching entry wins. Its PID sits above the low three bits of tag_word, so 0x0808
    // yields 0x101; no match yields 0.
    for (const R582BbMapEntry& e : g_last_load[std::size_t(slot)])
        if ((std::uint32_t(e.key_hi) << 16 | e.key_lo) == key) return std::uint16_t(e.tag_word >> 3 & 0x1FFF);
    return 0;
}

void set_card_ports(int slot, int ports) {
    std::lock_guard lk(g_mu);
    if (slot >= 0 && slot < 6) g_ports[std::size_t(slot)] = ports;
}

void set_map_number(int slot, int port, int answer) {
    std::lock_guard lk(g_mu);
    g_map_numbers[{slot, port}] = answer;
}

std::vector<BypassCall> bypass_calls() {
    std::lock_guard lk(g_mu);
    return g_bypass;
}

// Leaves g_last_load alone, so bus_pid still answers after the records are dropped.
void forget_backplane_records() {
    std::lock_guard lk(g_mu);
    g_loads.clear();
    g_bypass.clear();
}

void forget_backplane() {
    // Must come before the lock: it takes g_mu itself, and that mutex is not recursive.
    forget_backplane_records();
    std::lock_guard lk(g_mu);
    g_tables.clear();
    for (auto& l : g_last_load) l.clear();
    g_map_numbers.clear();
    g_ports.fill(-1);
    bbProgBkupStatus = 0;
}

}  // namespace r582::chassis

using namespace r582;
using chassis::record_call;

extern "C" {

int bbProgBkupStatus = 0;

int bc_vars_register(const R582BbVarRow* table, std::uint32_t first, std::uint32_t last, const char* name) {
    int r = record_call("bc_vars_register", {long(first), long(last)});
    std::lock_guard lk(chassis::g_mu);
    chassis::g_tables.push_back({table, first, last, name ? name : ""});
    return r;
}

int fwCardPortNum(int slot) {
    if (!GetCardPoint(slot)) return 0;
    std::lock_guard lk(chassis::g_mu);
    int n = chassis::g_ports[std::size_t(slot)];
    return n < 0 ? 24 : n;
}

int out_port_to_mbrd_out(int slot, int port) {
    int r = record_call("out_port_to_mbrd_out", {slot, port});
    if (r != 0) return r;
    std::lock_guard lk(chassis::g_mu);
    auto it = chassis::g_map_numbers.find({slot, port});
    // Without a set answer, eight neighbouring ports share a number: slot 2, port 17 gives 10 + 2
    // + 1 = 13.
    return it != chassis::g_map_numbers.end() ? it->second : 5 * slot + port / 8 + 1;
}

// All ones means no logical port, and the port itself is returned; otherwise the low nine bits
// count, so 0x1203 gives 3.
std::uint32_t GetEqualPort(int, int port, std::uint32_t logic_port) {
    return logic_port == 0xFFFFFFFFu ? std::uint32_t(port) : logic_port & 0x1FF;
}

// Blocks until the previous holder gives the buffer back. Old entries are not cleared.
R582BbMapEntry* take_bb_map_buf() {
    chassis::g_buf_mu.lock();
    return chassis::g_buf.data();
}

// Must run on the thread that took the buffer, since that thread owns the mutex. Other pointers
// are ignored.
void give_bb_map_buf(R582BbMapEntry* buf) {
    if (buf == chassis::g_buf.data()) chassis::g_buf_mu.unlock();
}

int set_map(int slot, int map_no, const R582BbMapEntry* buf, int count) {
    int r = record_call("set_map", {slot, map_no, count});
    if (!buf || count < 0 || count > R582_BB_MAP_BUF_ENTRIES) return -1;
    std::lock_guard lk(chassis::g_mu);
    // The entries are copied, so the caller may reuse the buffer afterwards. A count of 0 is valid
    // and empties the slot's last load.
    if (slot >= 0 && slot < int(chassis::g_last_load.size()))
        chassis::g_last_load[std::size_t(slot)].assign(buf, buf + count);
    if (chassis::keeping_records())
        chassis::g_loads.push_back({slot, map_no, std::vector<R582BbMapEntry>(buf, buf + count)});
    return r;
}

int setOutPortBypass(int slot, int port, int mode, r582_bypass_para_t* current, const r582_bypass_para_t* wanted) {
    int r = record_call("setOutPortBypass", {slot, port, mode});
    if (!current || !wanted) return -1;
    // Recorded before the update below, so the record holds the old parameters beside the wanted
    // ones.
    if (chassis::keeping_records()) {
        std::lock_guard lk(chassis::g_mu);
        chassis::g_bypass.push_back({slot, port, mode, *current, *wanted});
    }
    if (r == 0) *current = *wanted;
    return r;
}

int bbProgBkupUpdateWorkStatus(int slot, int port) {
    return record_call("bbProgBkupUpdateWorkStatus", {slot, port});
}
int bbProgBkupOpCardMapTab(const void*, r582_pid_map_t*, std::uint32_t*, int flag) {
    return record_call("bbProgBkupOpCardMapTab", {flag});
}
int bbProgBkupUpdateStatus(const void*) { return record_call("bbProgBkupUpdateStatus", {}); }
int bbProgBkupUpdateBkupRouterAndFlt(const void*) { return record_call("bbProgBkupUpdateBkupRouterAndFlt", {}); }
int bbProgBkupSetPidForGetRatePidTab(const void*) { return record_call("bbProgBkupSetPidForGetRatePidTab", {}); }

// The macro records each service under its own name; a null ring returns -1 and records nothing.
#define R582_TEMPLATE_SERVICE(name)                                               \
    int name(int slot, int port, const r582_psi_pkt_t* ring, int count) {          \
        return ring ? record_call(#name, {slot, port, count}) : -1;              \
    }
R582_TEMPLATE_SERVICE(back_tsAnalysePat)
R582_TEMPLATE_SERVICE(back_tsAnalysePmt)
R582_TEMPLATE_SERVICE(back_tsAnalyseSdt)
R582_TEMPLATE_SERVICE(back_tsAnalyseNit)
R582_TEMPLATE_SERVICE(back_tsAnalyseCat)
R582_TEMPLATE_SERVICE(back_GetBatPkt)
R582_TEMPLATE_SERVICE(back_GetSdtoPkt)
R582_TEMPLATE_SERVICE(back_GetNitoPkt)
#undef R582_TEMPLATE_SERVICE

int back_outportInit(int slot, int port) { return record_call("back_outportInit", {slot, port}); }

}  // extern "C"
