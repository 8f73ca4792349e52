/*
 * Holds the per-port working state of a slot and turns requests from the backplane (i_rd, i_wr,
 * o_rd, o_wr) and from the web page (r582_web_rd, r582_web_wr) into changes of the slot's
 * parameters. A setting is replaced in steps: the lock clears it, later writes fill it, and the
 * unlock puts it to use. A PID map travels from pidMap through fill_port into R582PidBbMap, where
 * R582SetBBToSubCardPidMap assigns bus tags, merges entries with one source and hands the list to
 * set_map. Both request paths share the arrays below and change them under the slot's R582SetLock.
 * r582_bb_maps_init must have given every port its map before any map can be loaded.
 */
#include "r582_trc/r582_back.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "platform/chassis/chassis_fw.h"
#include "protocol/r582_wire.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_fields.h"

// The four lock arrays hold the byte lock_write stored, not just 0 or 1: any non-zero value means
// locked, and a status read returns that byte.
std::uint8_t R582_pidflt_lock_status[MAX_BOARD_NUM][R582_PORT_NUM];
std::uint8_t R582_router_lock_status[MAX_BOARD_NUM][R582_PORT_NUM];
std::uint8_t R582_pidmap_lock_status[MAX_BOARD_NUM][R582_PORT_NUM];
std::uint8_t R582_psi_lock_status[MAX_BOARD_NUM][R582_PORT_NUM];
std::uint8_t R582_is_setting_psi[MAX_BOARD_NUM][R582_PORT_NUM];
// Index of the port's bypass entry in pidMap, or -1 when it has none. Whatever reorders or
// overwrites pidMap must call refresh_bypass_index afterwards, or this points at another entry.
std::int32_t R582AvcEncOutStatus[MAX_BOARD_NUM][R582_PORT_NUM];
// How many entries of the port's backplane map are in use. Entries past this count may be left
// over from a longer map and must not be read.
std::uint32_t R582PidBbMapNum[MAX_BOARD_NUM][R582_PORT_NUM];

#define R582_BACK_ASSERT(cond, text)                                        \
    do {                                                                    \
        if (!(cond)) fwAssertFail(text, "../../src/R582_back", __LINE__);   \
    } while (0)
// For callers inside the program, where a bad slot or port is a programming error. Requests from
// outside go through slot_port_ok instead and get an error result.
#define R582_BACK_ASSERT_PORT(slot, port)                                           \
    do {                                                                          \
        R582_BACK_ASSERT((slot) >= 0 && (slot) < MAX_BOARD_NUM, "slotNo < MAX_BOARD_NUM");   \
        R582_BACK_ASSERT((port) >= 0 && (port) < R582_PORT_NUM, "port < R582_OUT_PORT_NUM"); \
    } while (0)

namespace {

using r582::WordOrder;

// The port whose backplane unlock also saves the slot's file, so a run of unlocks over the ports
// costs one save. Unlocking another port changes memory and writes no file.
constexpr int kLastPort = R582_PORT_NUM - 1;
constexpr std::uint32_t kPageEntries = 71;
// Most entries one page carries. A full page is 12 + 71 * 20 = 1432 bytes.
constexpr std::uint32_t kMapTotalMax = 256;
constexpr std::uint32_t kPageHead = 12;
constexpr std::uint32_t kPageEntry = 20;
constexpr std::uint32_t kPsiHead = 16;
constexpr std::uint32_t kTsPacket = 188;
constexpr int kPsiTypes = 12;

// Handler results.
constexpr int kDone = 0;
constexpr int kUnknown = 2;
constexpr int kOutOfRange = 18;
constexpr int kNoBlock = 21;
constexpr int kBadLength = 22;

// Type of a PID-map entry: the low bits name the kind, bits 4-5 are flags.
constexpr std::uint8_t kTypeProg = 1;
constexpr std::uint8_t kTypeBypass = 2;
// A type of 0x21 is kind 1 (programme) with flag bits 2; the two helpers must be used rather than
// comparing the whole byte.
std::uint8_t kind_of(std::uint8_t type) { return type & 0x0F; }
unsigned flag_bits(std::uint8_t type) { return (type >> 4) & 3; }

using r582::trc::rd16;
std::uint32_t be32(const std::uint8_t* p) { return r582::load_u32(p, WordOrder::big); }
using r582::trc::put16;
void put32(std::uint8_t* p, std::uint32_t v) { r582::store_u32(p, WordOrder::big, v); }

bool slot_port_ok(int slot, int port) {
    return slot >= 0 && slot < MAX_BOARD_NUM && port >= 0 && port < R582_PORT_NUM;
}

// Backplane entries keep the logical port in 16 bits while pidMap keeps 32. Widening 0xFFFF back
// to 0xFFFFFFFF makes both forms of one source give GetEqualPort the same argument, and so the
// same key.
std::uint32_t logic_port32(std::uint32_t logic) { return (logic & 0xFFFF) == 0xFFFF ? 0xFFFFFFFFu : logic; }

// Key of the backplane map and of the sorted PID map.
std::uint32_t map_key(std::uint32_t slot, std::uint32_t port, std::uint32_t logic, std::uint32_t pid) {
    // The key is 3 bits of slot, 16 of equivalent port and 13 of PID, and the mask keeps a wide or
    // negative port out of the slot's bits. Slot 2, equivalent port 5 and PID 0x100 give
    // 0x40000000 | 0xA000 | 0x100 = 0x4000A100.
    std::uint32_t eq = GetEqualPort(int(slot), int(port), logic) & 0xFFFF;
    return (slot & 7) << 29 | eq << 13 | (pid & 0x1FFF);
}

std::uint32_t entry_key(const r582_pid_map_t& e) {
    return map_key(e.src_slotNo, e.src_port, e.src_logic_port, e.src_pid);
}

// The stored count is clamped here so that no loop over pidMap runs past the array, whatever the
// count says. Use this instead of reading pidMapNum directly.
std::uint32_t map_count(const r582_out_para_t& o) { return std::min<std::uint32_t>(o.pidMapNum, R582_PID_MAP_NUM); }

void save(int slot) { r582_para_save(slot); }

// Takes the first bypass entry it finds and leaves -1 when there is none, so it is right after any
// change of the map.
void refresh_bypass_index(int slot, int port, const R582CardParamT* b) {
    const r582_out_para_t& o = b->oPara[port];
    R582AvcEncOutStatus[slot][port] = -1;
    for (std::uint32_t i = 0; i < map_count(o); ++i)
        if (kind_of(o.pidMap[i].type) == kTypeBypass) {
            R582AvcEncOutStatus[slot][port] = std::int32_t(i);
            return;
        }
}

// A lock write: a non-zero value locks, 0 unlocks; true when the state changed.
bool lock_write(std::uint8_t& state, std::uint32_t value) {
    // A value whose low byte is 0 but which is not 0 still locks: 0x01000000 is stored as 1, and 5
    // is stored as 5. Only a change between locked and unlocked counts, so a repeated lock keeps
    // the first byte and its caller does not clear the data a second time.
    std::uint8_t v = value & 0xFF ? std::uint8_t(value) : std::uint8_t(value ? 1 : 0);
    if ((v != 0) == (state != 0)) return false;
    state = v;
    return true;
}

// Locking blanks the filter so that the table written next starts from nothing. The web path saves
// after calling this, so the last-port rule matters for the backplane only.
void pidflt_lock(int slot, int port, R582CardParamT* b, std::uint32_t value) {
    if (!lock_write(R582_pidflt_lock_status[slot][port], value)) return;
    if (value) std::memset(b->iPara[port].filter, 0, sizeof b->iPara[port].filter);
    else if (port == kLastPort) save(slot);
}

void send_router(int slot, const R582CardParamT* b) { set_dst_board(slot, 0, r582_router_mask(b)); }

// Locking clears the port's router word in memory but sends nothing; the board keeps its old
// routing until an unlock.
void router_lock(int slot, int port, R582CardParamT* b, std::uint32_t value) {
    if (!lock_write(R582_router_lock_status[slot][port], value)) return;
    if (value) {
        b->iPara[port].router = 0;
        return;
    }
    // The mask merges all ports of the slot, so it is sent at each port's unlock and not just the
    // last one's.
    send_router(slot, b);
    if (port == kLastPort) save(slot);
}

void psi_lock(int slot, int port, R582CardParamT* b, std::uint32_t value) {
    if (!lock_write(R582_psi_lock_status[slot][port], value)) return;
    r582_out_para_t& o = b->oPara[port];
    if (value) {
        R582_is_setting_psi[slot][port] = 1;
        o.xml_psiPkt_length = 0;
        std::fill(std::begin(o.pktNum), std::end(o.pktNum), 0);
        // With 0xFF everywhere each packet's PID reads as 0x1FFF, the mark of a free entry that
        // r582_store_psi_packets searches for. Zeros would look like packets of PID 0 and leave no
        // room.
        std::memset(o.psiPkt, 0xFF, sizeof o.psiPkt);
        // The references named packets that are gone now.
        r582_ts_parse_param_t& tp = b->ts_parse_params[port];
        tp.pat = 0;
        tp.sdt = 0;
        std::fill(std::begin(tp.pmt), std::end(tp.pmt), 0);
        return;
    }
    R582_is_setting_psi[slot][port] = 0;
    if (port == kLastPort) save(slot);
}

// The unlock order: source slot, port and PID as separate fields (one
// 32-bit key would let ports from 16 up run into the slot's bits).
void sort_by_source(r582_out_para_t& o) {
    std::stable_sort(o.pidMap, o.pidMap + map_count(o), [](const r582_pid_map_t& a, const r582_pid_map_t& b) {
        if (a.src_slotNo != b.src_slotNo) return a.src_slotNo < b.src_slotNo;
        if (a.src_port != b.src_port) return a.src_port < b.src_port;
        return (a.src_pid & 0x1FFF) < (b.src_pid & 0x1FFF);
    });
}

// The steps of an unlock depend on each other: the sort moves entries, so the index is refreshed
// after it, and the bypass entry has to be in pidMap before R582SetPidMap copies the map out. When
// the bypass cannot be added its negative result is returned and no map is sent, though the port
// already counts as unlocked.
int pidmap_lock(int slot, int port, R582CardParamT* b, std::uint32_t value) {
    if (!lock_write(R582_pidmap_lock_status[slot][port], value)) return kDone;
    r582_out_para_t& o = b->oPara[port];
    if (value) {
        o.pidMapNum = 0;
        std::memset(o.pidMap, 0xFF, sizeof o.pidMap);
        R582AvcEncOutStatus[slot][port] = -1;
        return kDone;
    }
    sort_by_source(o);
    refresh_bypass_index(slot, port, b);
    if (o.byPassPara.out_port_mode == 0) {
        int r = R582OutPidMapBypassAdd(slot, port, b);
        if (r != 0) return r;
    }
    R582SetPidMap(slot, port, b);
    // PSI is analysed again and the file saved once, after the last port's map is loaded.
    if (port == kLastPort) {
        R582OutTempInit(slot);
        save(slot);
        b->ts_parse_params[port].parse_start = 1;
    }
    return kDone;
}

void fill_port(int slot, int port, const R582CardParamT* b) {
    const r582_out_para_t& o = b->oPara[port];
    std::uint32_t n = map_count(o);
    for (std::uint32_t i = 0; i < n; ++i) {
        const r582_pid_map_t& m = o.pidMap[i];
        // Starts from zero because tag, skip and the duplicate fields are filled later by
        // R582SetBBToSubCardPidMap. Entry i here stays entry i of pidMap.
        r582_bb_entry_t e{};
        e.src_slot = m.src_slotNo;
        e.src_port = std::uint8_t(m.src_port);
        e.src_logic_port = std::uint16_t(m.src_logic_port);
        e.src_pid = m.src_pid;
        e.dst_pid = m.dst_pid;
        e.type = m.type;
        r582_bb_set_entry(slot, port, int(i), e);
    }
    R582PidBbMapNum[slot][port] = n;
}

// ---- PID map pages ----

int save_page(int slot, int port, R582CardParamT* b, const std::uint8_t* d, std::uint32_t len) {
    // A page is three big-endian words (entries in the whole map, index of the first one here,
    // entries in this page) followed by 20 bytes an entry, so a page of 2 entries is 52 bytes.
    if (len < kPageHead) return kBadLength;
    std::uint32_t total = be32(d), start = be32(d + 4), n = be32(d + 8);
    // Computed in 64 bits because n comes from the request: 214748365 * 20 wraps to 4 in 32 bits,
    // and a 16-byte page would then pass for one of that many entries.
    if (std::uint64_t(len) != std::uint64_t(n) * kPageEntry + kPageHead) return kBadLength;
    if (total > kMapTotalMax) return 1;
    // A page that lies outside the announced total is ignored and still answered as done, with the
    // map left as it was.
    if (start >= kMapTotalMax || std::uint64_t(start) + n > total) return kDone;
    r582_out_para_t& o = b->oPara[port];
    // Every page sets the full total, so pages only fill their own places. A bad entry further
    // down sets it back to 0, which drops the whole map and not just this page.
    o.pidMapNum = total;
    std::uint32_t cnt = std::min({n, kPageEntries, kMapTotalMax - start});
    for (std::uint32_t k = 0; k < cnt; ++k) {
        const std::uint8_t* e = d + kPageHead + kPageEntry * k;
        std::uint32_t src_slot = rd16(e), src_port = be32(e + 4);
        if (src_slot > 5) {
            o.pidMapNum = 0;
            return 3;
        }
        if (!GetCardPoint(int(src_slot))) {
            o.pidMapNum = 0;
            return kNoBlock;
        }
        // A negative port count is raised to 0 before the cast; as unsigned it would be huge and
        // let any port through.
        if (src_port >= std::uint32_t(std::max(fwCardPortNum(int(src_slot)), 0))) {
            o.pidMapNum = 0;
            return 3;
        }
        r582_pid_map_t& m = o.pidMap[start + k];
        m.src_slotNo = std::uint8_t(src_slot);
        m.type = std::uint8_t(rd16(e + 2));
        m.src_port = std::uint8_t(src_port);
        m.src_progNo = rd16(e + 8);
        m.dst_progNo = rd16(e + 10);
        m.src_pid = rd16(e + 12);
        m.dst_pid = rd16(e + 14);
        m.src_logic_port = be32(e + 16);
    }
    refresh_bypass_index(slot, port, b);
    return kDone;
}

// Pages count the entries the backplane gave; the bypass entry is the
// module's own and is neither counted nor shown.
std::uint32_t read_page(const R582CardParamT* b, int port, std::uint32_t start, std::uint8_t* out) {
    // The requested start counts visible entries, not array places. With the bypass entry at place
    // 3, a start of 3 begins at place 4.
    const r582_out_para_t& o = b->oPara[port];
    std::uint32_t n = map_count(o), total = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        if (kind_of(o.pidMap[i].type) != kTypeBypass) ++total;
    std::uint32_t shown = 0;
    // A start beyond the end answers a total of 0 with no entries. A start equal to the total is
    // still valid and answers the real total with an empty page.
    if (start > total) {
        total = 0;
    } else {
        std::uint32_t logical = 0;
        for (std::uint32_t i = 0; i < n && shown < kPageEntries; ++i) {
            const r582_pid_map_t& m = o.pidMap[i];
            if (kind_of(m.type) == kTypeBypass) continue;
            if (logical++ < start) continue;
            std::uint8_t* e = out + kPageHead + kPageEntry * shown++;
            put16(e, m.src_slotNo);
            put16(e + 2, m.type);
            put32(e + 4, m.src_port);
            put16(e + 8, m.src_progNo);
            put16(e + 10, m.dst_progNo);
            put16(e + 12, m.src_pid);
            put16(e + 14, m.dst_pid);
            put32(e + 16, m.src_logic_port);
        }
    }
    put32(out, total);
    put32(out + 4, start);
    put32(out + 8, shown);
    return kPageHead + kPageEntry * shown;
}

// The backplane sends the four values big-endian, the web page in the
// chassis's own order.
int set_bypass(int slot, int port, R582CardParamT* b, const std::uint8_t* d, WordOrder o) {
    auto at = [&](int k) { return r582::load_u16(d + 2 * k, o); };
    r582_bypass_para_t want{at(0), at(1), at(2), at(3)};
    return setOutPortBypass(slot, port, 0xFFFF, &b->oPara[port].byPassPara, &want);
}

// ---- handlers ----

struct Request {
    int slot, port;
    R582CardParamT* b;
    std::uint16_t id, len;
    std::uint8_t* in;  // request data
};

// Checks what all four handlers need and fills r. A null buffer passes only with a length of 0, so
// a handler that has required a non-zero length may read r.in.
int open_request(R582BbReq* req, std::uint8_t* data, Request& r) {
    if (!req) return kBadLength;
    r.slot = req->slot & 0xFF;
    r.port = int(req->port & 0xFF);
    if (!slot_port_ok(r.slot, r.port)) return kOutOfRange;
    r.b = get_r582_card_para(r.slot);
    if (!r.b) return kNoBlock;
    r.id = req->var_id;
    r.len = req->length;
    if (!data && r.len) return kBadLength;
    r.in = data ? data + req->offset : nullptr;
    return kDone;
}

// The lock byte comes first and three zeros follow, so a lock written as big-endian 1 is read back
// as 01 00 00 00. Writing that answer back locks as well, through the zero-low-byte case of
// lock_write.
void answer_lock(R582BbReq* req, std::uint8_t* data, std::uint8_t lock) {
    std::memset(data, 0, 4);
    data[0] = lock;
    req->length = 4;
}

}  // namespace

const R582BbVarRow R582_var[] = {
    {0x1101, 1, 1, nullptr, &i_wr, 0}, {0x1102, 1, 1, &i_rd, nullptr, 0}, {0x1201, 1, 1, &i_rd, &i_wr, 0},
    {0x1202, 1, 1, &i_rd, &i_wr, 0},   {0x1501, 1, 1, &i_rd, &i_wr, 0},   {0x1502, 1, 1, &i_rd, &i_wr, 0},
    {0x1301, 1, 1, &i_rd, nullptr, 0}, {0x1302, 1, 1, nullptr, &i_wr, 0}, {0, 0, 0, nullptr, nullptr, 0},
};

// 0x0401 (0x2401, the bypass settings) has handlers but no row in the list
// the backplane was given; it gets one so the handlers can be reached.
const R582BbVarRow out_var[] = {
    {0x0101, 1, 1, &o_rd, &o_wr, 0}, {0x0102, 1, 1, &o_rd, &o_wr, 0}, {0x0401, 1, 1, &o_rd, &o_wr, 0},
    {0x1101, 1, 1, &o_rd, &o_wr, 0}, {0x1102, 1, 1, &o_rd, &o_wr, 0}, {0x1201, 1, 1, &o_rd, &o_wr, 0},
    {0, 0, 0, nullptr, nullptr, 0},
};

int i_rd(R582BbReq* req, std::uint8_t* data) {
    Request r;
    if (int e = open_request(req, data, r)) return e;
    // The id is tested before the length, so an id this handler does not serve gets kUnknown
    // whatever its length.
    if (r.id != 0x1201 && r.id != 0x1202 && r.id != 0x1301 && r.id != 0x1501) return kUnknown;
    if (r.len != 0 || !data) return kBadLength;
    R582SetLock lk(r.slot);
    switch (r.id) {
        case 0x1201: answer_lock(req, data, R582_pidflt_lock_status[r.slot][r.port]); break;
        case 0x1501: answer_lock(req, data, R582_router_lock_status[r.slot][r.port]); break;
        case 0x1202:
            std::memcpy(data, r.b->iPara[r.port].filter, sizeof r.b->iPara[r.port].filter);
            req->length = sizeof r.b->iPara[r.port].filter;
            break;
        default:
            // Only 0x1301 gets here, since the test above let four ids through and three have
            // their own case. It is answered with a blank block.
            std::memset(data, 0, 1024);
            req->length = 1024;
            break;
    }
    return kDone;
}

int i_wr(R582BbReq* req, std::uint8_t* data) {
    Request r;
    if (int e = open_request(req, data, r)) return e;
    // Held until the handler returns. Functions called from the handlers, such as
    // R582OutPidMapBypassAdd, take the same slot's lock again, so this code relies on the lock
    // being nestable within one thread.
    R582SetLock lk(r.slot);
    switch (r.id) {
        case 0x1201:
            if (r.len != 4) return kBadLength;
            pidflt_lock(r.slot, r.port, r.b, be32(r.in));
            return kDone;
        case 0x1501:
            if (r.len != 4) return kBadLength;
            router_lock(r.slot, r.port, r.b, be32(r.in));
            return kDone;
        case 0x1202:
            if (r.len != sizeof r.b->iPara[r.port].filter) return kBadLength;
            std::memcpy(r.b->iPara[r.port].filter, r.in, r.len);
            return kDone;
        case 0x1302: return r.len == 0 ? kDone : kBadLength;
        default: return kUnknown;
    }
}

int o_rd(R582BbReq* req, std::uint8_t* data) {
    Request r;
    if (int e = open_request(req, data, r)) return e;
    if (!data) return kBadLength;
    R582SetLock lk(r.slot);
    switch (r.id) {
        case 0x2101:
            if (r.len != 0) return kBadLength;
            answer_lock(req, data, R582_pidmap_lock_status[r.slot][r.port]);
            return kDone;
        case 0x3101:
            if (r.len != 0) return kBadLength;
            answer_lock(req, data, R582_psi_lock_status[r.slot][r.port]);
            return kDone;
        case 0x2102: {
            if (r.len != 4) return kBadLength;
            // The start must be read before read_page runs, because the page is written into the
            // buffer that also holds the request.
            std::uint32_t start = be32(r.in);
            req->length = std::uint16_t(read_page(r.b, r.port, start, data));
            return kDone;
        }
        case 0x2401: {
            const r582_bypass_para_t& bp = r.b->oPara[r.port].byPassPara;
            put16(data, bp.out_port_mode);
            put16(data + 2, bp.in_card);
            put16(data + 4, bp.in_port);
            put16(data + 6, bp.in_logic_port);
            req->length = 8;
            return kDone;
        }
        default: return kUnknown;
    }
}

int o_wr(R582BbReq* req, std::uint8_t* data) {
    Request r;
    if (int e = open_request(req, data, r)) return e;
    R582SetLock lk(r.slot);
    switch (r.id) {
        case 0x2101:
            if (r.len != 4) return kBadLength;
            return pidmap_lock(r.slot, r.port, r.b, be32(r.in));
        case 0x3101:
            if (r.len != 4) return kBadLength;
            psi_lock(r.slot, r.port, r.b, be32(r.in));
            return kDone;
        case 0x2102: return save_page(r.slot, r.port, r.b, r.in, r.len);
        case 0x2401:
            if (r.len != 8) return kBadLength;
            return set_bypass(r.slot, r.port, r.b, r.in, WordOrder::big);
        case 0x3102: {
            if (r.len < kPsiHead) return kBadLength;
            // The packet count stands in bytes 12 and 13 of the 16-byte head, and the length must
            // match it exactly: 2 packets need 16 + 2 * 188 = 392 bytes.
            std::uint32_t count = rd16(r.in + 12);
            if (r.len != kPsiHead + kTsPacket * count) return kBadLength;
            return r582_store_psi_packets(r.slot, r.port, r.b, r.in, r.in + kPsiHead, count);
        }
        default: return kUnknown;
    }
}

// ---- backplane map ----

r582_bb_entry_t r582_bb_entry(int slot, int port, int i) {
    // The map is a plain byte array, so entries are copied in and out with memcpy. A missing map
    // or an index out of range yields an all-zero entry, and the matching write is dropped
    // silently.
    r582_bb_entry_t e{};
    const std::uint8_t* m = R582PidBbMap[slot][port];
    if (m && i >= 0 && i < R582_BB_ENTRIES) std::memcpy(&e, m + sizeof e * std::size_t(i), sizeof e);
    return e;
}

void r582_bb_set_entry(int slot, int port, int i, const r582_bb_entry_t& e) {
    std::uint8_t* m = R582PidBbMap[slot][port];
    if (m && i >= 0 && i < R582_BB_ENTRIES) std::memcpy(m + sizeof e * std::size_t(i), &e, sizeof e);
}

void R582_BackInit(int slot) {
    R582_BACK_ASSERT(slot >= 0 && slot < MAX_BOARD_NUM, "slotNo < MAX_BOARD_NUM");
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        // The slot goes in the top four bits and the port from bit 16: slot 2, port 5 gives
        // 0x20050000.
        std::uint32_t base = std::uint32_t(slot) << 28 | std::uint32_t(p) << 16;
        char name[64];
        std::snprintf(name, sizeof name, "R582Vars of Slot%d port%d\n", slot, p);
        bc_vars_register(R582_var, base, base | 0x2000, name);
        std::snprintf(name, sizeof name, "R582 oVars of Slot%d port%d\n", slot, p);
        // The output rows are registered 0x2000 higher, which is why row 0x0101 is case 0x2101 in
        // o_rd and o_wr, and row 0x1101 is case 0x3101.
        bc_vars_register(out_var, base | 0x2000, base | 0x4000, name);
    }
    r582_bb_maps_init(slot);
}

bool r582_bb_maps_init(int slot) {
    R582CardParamT* b = get_r582_card_para(slot);
    R582SetLock lk(slot);
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        std::uint8_t*& m = R582PidBbMap[slot][p];
        // The array is allocated once and kept, so running this again only clears the maps. If an
        // allocation fails, maps_ready stays false for the slot and every load of a map is
        // refused.
        if (!m) m = new (std::nothrow) std::uint8_t[R582_PID_BB_MAP_SIZE];
        if (!m) {
            bbPrintf("malloc R582 card %d's port %d PIDBbMap space error!\r\n", slot + 1, p + 1);
            return false;
        }
        std::memset(m, 0, R582_PID_BB_MAP_SIZE);
        R582PidBbMapNum[slot][p] = 0;
        if (b) refresh_bypass_index(slot, p, b);
        else R582AvcEncOutStatus[slot][p] = -1;
    }
    return true;
}

// Joins what each input port asks for directly with the boards that bypasses still use. Router
// 0x04 with bypassCnt[0] = 2 gives 0x05; bit 31 can come from the router word only.
std::uint32_t r582_router_mask(const R582CardParamT* b) {
    std::uint32_t mask = 0;
    for (const r582_in_para_t& in : b->iPara) {
        mask |= in.router;
        for (int k = 0; k < 31; ++k)
            if (in.bypassCnt[k]) mask |= 1u << k;
    }
    return mask;
}

void R582InitRouterSetting(int slot) {
    R582_BACK_ASSERT(slot >= 0 && slot < MAX_BOARD_NUM, "slotNo < MAX_BOARD_NUM");
    R582CardParamT* b = get_r582_card_para(slot);
    if (!b) return;
    R582SetLock lk(slot);
    std::uint32_t mask = r582_router_mask(b);
    for (int p = 0; p < R582_PORT_NUM; ++p) set_dst_board(slot, 0, mask);
}

int R582OutPidMapBypassAdd(int slot, int port, R582CardParamT* b) {
    R582_BACK_ASSERT_PORT(slot, port);
    R582SetLock lk(slot);
    r582_out_para_t& o = b->oPara[port];
    const r582_bypass_para_t& bp = o.byPassPara;
    std::uint32_t logic = logic_port32(bp.in_logic_port);
    // The PID bits are all ones, so the key sorts after any other PID of the same source and can
    // be compared with entries once their PID bits are filled too.
    std::uint32_t key = map_key(bp.in_card, bp.in_port, logic, 0x1FFF);
    std::uint32_t n = map_count(o);
    // Only programme entries may be present. An existing bypass entry is refused as well, so the
    // old one has to be deleted before another is added.
    for (std::uint32_t i = 0; i < n; ++i)
        if (kind_of(o.pidMap[i].type) != kTypeProg) {
            bbPrintf("card %d port %d bypass conflict with prog pidMap \r\n", slot + 1, port + 1);
            return -3;
        }
    // Filling the PID bits leaves slot and equivalent port to compare, so a single PID from the
    // source is enough for a conflict: the bypass would already carry it.
    for (std::uint32_t i = 0; i < n; ++i)
        if ((entry_key(o.pidMap[i]) | 0x1FFF) == key) {
            bbPrintf("card %d port %d bypass conflict with same_src pidMap \r\n", slot + 1, port + 1);
            return -4;
        }
    if (n >= std::uint32_t(R582_PID_MAP_NUM)) {
        bbPrintf("card %d port %d pidmap is full\r\n", slot + 1, port + 1);
        return -5;
    }
    std::uint32_t at = 0;
    while (at < n && entry_key(o.pidMap[at]) <= key) ++at;
    // The entries from the insertion place on move up by one, copied from the back so that none is
    // overwritten before it has moved. The test for a full map above guarantees the extra place.
    std::copy_backward(o.pidMap + at, o.pidMap + n, o.pidMap + n + 1);
    r582_pid_map_t& e = o.pidMap[at];
    e = {};
    e.src_slotNo = std::uint8_t(bp.in_card);
    e.src_port = bp.in_port;
    e.src_logic_port = logic;
    e.type = kTypeBypass;
    // The whole stream: no single PID or programme.
    e.src_pid = e.dst_pid = 0x1FFF;
    e.src_progNo = e.dst_progNo = 0xFFFF;
    o.pidMapNum = n + 1;
    R582AvcEncOutStatus[slot][port] = std::int32_t(at);
    return 0;
}

int R582OutPidMapBypassDel(int slot, int port, R582CardParamT* b) {
    R582_BACK_ASSERT_PORT(slot, port);
    R582SetLock lk(slot);
    r582_out_para_t& o = b->oPara[port];
    std::uint32_t n = map_count(o);
    if (n == 0) {
        bbPrintf("card %d port %d pidMapNum shoudn't be 0!\r\n", slot + 1, port + 1);
        return -2;
    }
    // Found here rather than trusted from the record: a sort or a page save
    // moves the entry.
    refresh_bypass_index(slot, port, b);
    std::int32_t at = R582AvcEncOutStatus[slot][port];
    if (at < 0) {
        bbPrintf("card %d port %d has no bypass pidMap\r\n", slot + 1, port + 1);
        return -2;
    }
    // Closes the gap and blanks the place left over: with 4 entries and the bypass at 1, entries 2
    // and 3 move to 1 and 2, and place 3 is filled with 0xFF.
    std::copy(o.pidMap + at + 1, o.pidMap + n, o.pidMap + at);
    std::memset(&o.pidMap[n - 1], 0xFF, sizeof o.pidMap[n - 1]);
    o.pidMapNum = n - 1;
    R582AvcEncOutStatus[slot][port] = -1;
    return 0;
}

int R582OutPidMapSort(int slot, int port, R582CardParamT* b) {
    R582_BACK_ASSERT_PORT(slot, port);
    R582SetLock lk(slot);
    r582_out_para_t& o = b->oPara[port];
    std::uint32_t n = map_count(o);
    // Each key is computed once and sorted along with its entry, which avoids calling GetEqualPort
    // at every comparison. This order goes by equivalent port, unlike sort_by_source, which uses
    // the raw port number.
    std::vector<std::pair<std::uint32_t, r582_pid_map_t>> keyed;
    keyed.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) keyed.emplace_back(entry_key(o.pidMap[i]), o.pidMap[i]);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
    for (std::uint32_t i = 0; i < n; ++i) o.pidMap[i] = keyed[i].second;
    refresh_bypass_index(slot, port, b);
    return 0;
}

int R582OutPidMapSet_Web(int slot, int port, R582CardParamT* b) {
    R582_BACK_ASSERT_PORT(slot, port);
    R582SetLock lk(slot);
    sort_by_source(b->oPara[port]);
    refresh_bypass_index(slot, port, b);
    // The file is saved whatever this returns, so the settings are kept even when the load fails;
    // the caller still gets the load's result. No bypass entry is added on this path.
    int r = R582SetPidMap_web(slot, port, b);
    save(slot);
    return r;
}

namespace {

// One tagged map entry on its way to the bus list. Port and index lead back to the entry in
// R582PidBbMap, which sorting by key would otherwise lose.
struct Work {
    std::uint32_t key;
    std::uint16_t tag;
    bool whole;
    std::uint8_t port;
    std::uint16_t index;
};

// Tags beyond the 127 an output port's own range holds come from port
// numbers no port of the card uses (25 to 62), so no two entries of a slot
// ever share a bus PID by accident.
class OverflowTags {
public:
    std::uint16_t next() {
        // The first tag is 25 << 7 | 1 = 0xC81 and the last 62 << 7 | 127 = 0x1F7F, which makes 38
        // * 127 = 4826 tags before R582_BB_NO_TAG is returned. The index starts at 1, so the low
        // seven bits are never 0.
        unsigned field = 25 + used_ / 127;
        if (field > 62) return R582_BB_NO_TAG;
        unsigned index = 1 + used_ % 127;
        ++used_;
        return std::uint16_t(field << 7 | index);
    }

private:
    unsigned used_ = 0;
};

// Every port's map is needed even to load one port, because the tags and duplicates are worked out
// over the whole slot.
bool maps_ready(int slot) {
    for (int q = 0; q < R582_PORT_NUM; ++q)
        if (!R582PidBbMap[slot][q]) return false;
    return true;
}

int load_map(int slot, int port, R582CardParamT* b, bool web) {
    R582_BACK_ASSERT_PORT(slot, port);
    R582SetLock lk(slot);
    if (web) bbPrintf("Fill port %dpid map\r\n", port);
    if (!maps_ready(slot)) {
        bbPrintf("R582 card %d has no PIDBbMap space\r\n", slot + 1);
        return -1;
    }
    // Only this port's entries are refreshed from its parameters; the other ports take part with
    // what they were last loaded with.
    fill_port(slot, port, b);
    int r = R582SetBBToSubCardPidMap(slot, port, 2, b);
    if (r == 0) bbPrintf("Succeed to set BbPidMap to Subcard of slot%d port%d!\r\n", slot + 1, port);
    return r;
}

}  // namespace

int R582SetPidMap(int slot, int port, R582CardParamT* b) { return load_map(slot, port, b, false); }
int R582SetPidMap_web(int slot, int port, R582CardParamT* b) { return load_map(slot, port, b, true); }

int R582SetBBToSubCardPidMap(int slot, int port, int mode, R582CardParamT* b) {
    R582_BACK_ASSERT_PORT(slot, port);
    R582SetLock lk(slot);
    if (!maps_ready(slot)) return -1;
    int answer = out_port_to_mbrd_out(slot, port);
    if (answer < 0) {
        bbPrintf("Card %d port %d get mapNo failed\r\n", slot + 1, port + 1);
        return -2;
    }
    // Takes off five numbers for each slot before this one: an answer of 13 for slot 2 is map 3.
    int map_no = answer - 5 * slot;
    // From here to give_bb_map_buf there is no return; an early exit added in between would have
    // to give the buffer back.
    R582BbMapEntry* buf = take_bb_map_buf();
    if (!buf) {
        bbPrintf("Card %d port %d get bb map buffer failed\r\n", slot + 1, port + 1);
        return -1;
    }

    std::vector<Work> work;
    OverflowTags overflow;
    bool exhausted = false;
    for (int q = 0; q < R582_PORT_NUM; ++q) {
        std::uint32_t n = std::min<std::uint32_t>(R582PidBbMapNum[slot][q], R582_BB_ENTRIES);
        for (std::uint32_t i = 0; i < n; ++i) {
            r582_bb_entry_t e = r582_bb_entry(slot, q, int(i));
            unsigned bits = flag_bits(e.type);
            // Mode 2 skips the port's entries with flag bits 1, and mode 1 skips all but those.
            // Flag bits 2 override both and are never skipped, on any port. A skipped entry still
            // gets a tag and a place in the list.
            if (q == port && mode == 2) e.skip = bits == 1 ? 1 : 0;
            if (q == port && mode == 1) e.skip = bits == 1 ? 0 : 1;
            if (bits == 2) e.skip = 0;
            bool whole = kind_of(e.type) == kTypeBypass;
            // A bypass takes the map number with the port from bit 4: map 1, port 3 is 0x31. The
            // first 127 entries of a port take index + 1 below port + 1, from 0x81 for port 0,
            // entry 0 up to 0xC7F for port 23, entry 126, just under the overflow range.
            std::uint16_t tag;
            if (whole) tag = std::uint16_t(std::uint32_t(map_no) | std::uint32_t(q) << 4);
            else if (i < 127) tag = std::uint16_t((i + 1) | std::uint32_t(q + 1) << 7);
            else tag = overflow.next();
            e.tag = tag;
            // Duplicate links of the previous run are cleared, since the entry they name may have
            // changed or gone.
            e.dup_ref = 0;
            e.dup_index = 0;
            r582_bb_set_entry(slot, q, int(i), e);
            if (tag == R582_BB_NO_TAG) {
                exhausted = true;
                continue;
            }
            std::uint32_t key = map_key(e.src_slot, e.src_port, logic_port32(e.src_logic_port), e.src_pid);
            work.push_back({key, tag, whole, std::uint8_t(q), std::uint16_t(i)});
        }
    }
    if (exhausted) bbPrintf("card %d: bus PIDs used up, entries left unmapped\r\n", slot + 1);

    // Work was filled in port and index order and the sort is stable, so the first of equal keys
    // is the one with the lowest port, then the lowest index.
    std::stable_sort(work.begin(), work.end(), [](const Work& a, const Work& c) { return a.key < c.key; });
    // Equal keys stand together: the first of a run is kept, the others take
    // its tag, and the kept entry remembers the last one it stands for.
    std::vector<Work> kept;
    kept.reserve(work.size());
    for (const Work& w : work) {
        // If port 0 entry 2, port 1 entry 5 and port 3 entry 0 share a source, all three end with
        // tag 0x83, and port 0 entry 2 refers to port 3 entry 0. The kept entry is read anew each
        // time because an earlier duplicate may have updated it.
        if (!kept.empty() && kept.back().key == w.key) {
            const Work& first = kept.back();
            r582_bb_entry_t d = r582_bb_entry(slot, w.port, w.index);
            d.tag = first.tag;
            r582_bb_set_entry(slot, w.port, w.index, d);
            r582_bb_entry_t f = r582_bb_entry(slot, first.port, first.index);
            f.dup_ref = std::uint16_t(R582_BB_DUP | w.port);
            f.dup_index = w.index;
            r582_bb_set_entry(slot, first.port, first.index, f);
            continue;
        }
        kept.push_back(w);
    }
    // When more sources remain than the buffer holds, those with the highest keys are left out of
    // the list.
    int cnt = int(std::min<std::size_t>(kept.size(), R582_BB_MAP_BUF_ENTRIES));
    bbPrintf("card %d bus %d total bb tmp pid num is %d\r\n", slot + 1, (port + 1) / 4, cnt);
    for (int k = 0; k < cnt; ++k) {
        const Work& w = kept[std::size_t(k)];
        buf[k].key_lo = std::uint16_t(w.key);
        buf[k].key_hi = std::uint16_t(w.key >> 16);
        // The 13-bit tag sits from bit 3, bit 2 marks a whole stream and bit 1 is always set: tag
        // 0x81 for a single PID gives 0x408 | 2 = 0x40A, and bypass tag 0x31 gives 0x188 | 4 | 2 =
        // 0x18E.
        buf[k].tag_word = std::uint16_t((w.tag & 0x1FFF) << 3 | (w.whole ? 1 : 0) << 2 | 2);
        buf[k].whole_tag = w.whole ? w.tag : 0;
    }
    bbPrintf("R582 card set_map slotNo=%d, mapNo=%d, cnt=%d!\r\n", slot, map_no, cnt);
    set_map(slot, map_no, buf, cnt);
    give_bb_map_buf(buf);
    // Handed over instead of called, as the slot's lock is still held here. Slot and port are
    // captured by value because the call may outlive this function.
    if (bbProgBkupStatus) r582_after_unlock(std::uint32_t(slot), [slot, port] { bbProgBkupUpdateWorkStatus(slot, port); });
    b->ts_parse_params[port].parse_start = 1;
    return 0;
}

void R582OutTempInit(int slot) {
    R582_BACK_ASSERT(slot >= 0 && slot < MAX_BOARD_NUM, "slotNo < MAX_BOARD_NUM");
    R582CardParamT* b = get_r582_card_para(slot);
    if (!b) return;
    using Fn = int (*)(int, int, const r582_psi_pkt_t*, int);
    struct Step {
        Fn fn;
        int type;
    };
    // Each analyser is paired with the packet type whose count it is given. All of them receive
    // the port's whole packet table, and back_outportInit follows once they have run.
    static constexpr Step steps[] = {{back_tsAnalysePat, 0}, {back_tsAnalysePmt, 1}, {back_tsAnalyseSdt, 2},
                                     {back_tsAnalyseNit, 4}, {back_tsAnalyseCat, 7}, {back_GetBatPkt, 6},
                                     {back_GetSdtoPkt, 3},   {back_GetNitoPkt, 5}};
    R582SetLock lk(slot);
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        const r582_out_para_t& o = b->oPara[p];
        for (const Step& s : steps) s.fn(slot, p, o.psiPkt, o.pktNum[s.type]);
        back_outportInit(slot, p);
    }
}

// Puts each packet into the first free entry of the port's table and records where the tables
// start. PID and type come from the head and hold for all packets, so a bad head stores nothing
// and gives 3; a full table stops the loop with 1 and keeps what was stored.
int r582_store_psi_packets(int slot, int port, R582CardParamT* b, const std::uint8_t* head,
                           const std::uint8_t* packets, std::uint32_t count) {
    R582SetLock lk(slot);
    r582_out_para_t& o = b->oPara[port];
    r582_ts_parse_param_t& tp = b->ts_parse_params[port];
    std::uint16_t pid = rd16(head) & 0x1FFF;
    int type = GetPsiTypeByTableid(head[2]);
    int result = kDone;
    int last = -1;
    bool sdt_start = false;
    for (std::uint32_t k = 0; k < count; ++k) {
        int free_at = -1;
        for (int i = 0; i < R582_PSI_PKT_NUM && free_at < 0; ++i)
            if ((o.psiPkt[i].pid & 0x1FFF) == 0x1FFF) free_at = i;
        if (free_at < 0) {
            result = 1;
            break;
        }
        // A null PID would read back as a free entry.
        if (type < 0 || type >= kPsiTypes || pid == 0x1FFF) {
            result = 3;
            continue;
        }
        r582_psi_pkt_t& e = o.psiPkt[free_at];
        e.pid = pid;
        e.psiType = std::uint8_t(type);
        std::memcpy(e.psiData, packets + kTsPacket * k, kTsPacket);
        // The count stops at the ring's size: a count from the file, or one
        // the PSI lock never zeroed, neither wraps nor indexes past pmt[].
        if (o.pktNum[type] < R582_PSI_PKT_NUM) ++o.pktNum[type];
        // Counted after the increment, so the first PMT packet is 1 and goes to pmt[0]. The PAT
        // reference moves to the newest packet instead, while the SDT one stays on the request's
        // first.
        const std::uint32_t nth = o.pktNum[type];
        if (type == R582_PSI_PAT) tp.pat = r582_psi_ref(free_at);
        else if (type == R582_PSI_PMT && nth >= 1 && nth <= std::size(tp.pmt)) tp.pmt[nth - 1] = r582_psi_ref(free_at);
        else if (type == R582_PSI_SDT && !sdt_start) {
            // A request carries one table: it starts in its first packet,
            // not in a continuation.
            tp.sdt = r582_psi_ref(free_at);
            sdt_start = true;
        }
        last = free_at;
    }
    // The length is the highest entry used plus one and never shrinks here: packets placed in
    // entries 4 and 5 raise it to at least 6.
    if (last >= 0) o.xml_psiPkt_length = std::max(o.xml_psiPkt_length, std::uint32_t(last + 1));
    return result;
}

int r582_web_rd(int slot, int, int port, std::uint32_t id, void* out) {
    if (!slot_port_ok(slot, port)) return -1;
    R582CardParamT* b = get_r582_card_para(slot);
    if (!b) return -1;
    // Any other id, or a null destination, returns 0 with nothing copied.
    if (id == 0x4002 && out) {
        R582SetLock lk(slot);
        std::memcpy(out, &b->oPara[port].byPassPara, sizeof b->oPara[port].byPassPara);
    }
    return 0;
}

int r582_web_wr(int slot, int, int port, std::uint32_t id, std::uintptr_t value, std::uint32_t length) {
    if (!slot_port_ok(slot, port)) return -1;
    R582CardParamT* b = get_r582_card_para(slot);
    if (!b) return -1;
    // The value is a plain number for the lock ids and an address for 0x1302 and 0x4002, so data
    // may be read only in those two cases.
    auto* data = reinterpret_cast<const std::uint8_t*>(value);
    R582SetLock lk(slot);
    switch (id) {
        case 0x1002:
            pidflt_lock(slot, port, b, std::uint32_t(value));
            // The page works on one port at a time, so it saves at once instead of waiting for the
            // last port.
            save(slot);
            return 0;
        case 0x1101:
            send_router(slot, b);
            save(slot);
            return 0;
        case 0x1201:
            bbPrintf("R582 web pidmap set \r\n");
            return R582OutPidMapSet_Web(slot, port, b);
        case 0x1301:
            psi_lock(slot, port, b, std::uint32_t(value));
            if (value == 0) {
                save(slot);
                b->ts_parse_params[port].parse_start = 1;
            }
            return 0;
        case 0x1302: {
            if (!data || length < kPsiHead) return kBadLength;
            std::uint8_t head[kPsiHead];
            std::memcpy(head, data, sizeof head);
            // Swapped in a local copy, so the caller's buffer stays untouched. Only the PID needs
            // it; the count at byte 12 is read as it arrives.
            std::swap(head[0], head[1]);  // the page gives the PID in the chassis's order
            std::uint32_t count = rd16(head + 12);
            // A longer buffer than the count needs is accepted here, while the backplane's request
            // must match exactly.
            if (std::uint64_t(length) < kPsiHead + std::uint64_t(kTsPacket) * count) return kBadLength;
            return r582_store_psi_packets(slot, port, b, head, data + kPsiHead, count);
        }
        case 0x1401: save(slot); return 0;
        case 0x4002:
            if (!data || length < 8) return kBadLength;
            return set_bypass(slot, port, b, data, r582::kChassisOrder);
        default: return 0;
    }
}
