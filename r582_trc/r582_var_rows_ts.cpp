// Variable rows of a port's input (backplane router, filter, bypass) and of
// its output programme 0 (PIDs, number, names).
#include <cstdio>

#include "r582_trc/r582_back.h"
#include "r582_trc/r582_var_rows.h"
#include "r582_trc/r582_var_support.h"

using namespace r582::var;

namespace {

// Names are set as texts of at most R582_VAR_TEXT_MAX characters: the
// caller's text is scanned no further than that. -1: no text, or too long.
constexpr std::size_t kNameMax = R582_VAR_TEXT_MAX;
// An empty text has length 0 and counts as a name, so setting one clears the field. The -1 is kept
// for a null pointer or an overlong text, and set_programme_name drops both without touching the
// stored name.
long name_length(std::uintptr_t value) {
    const char* t = reinterpret_cast<const char*>(value);
    if (!t) return -1;
    // The scan goes one character past the limit, so a text of exactly kNameMax characters passes
    // while a result of kNameMax + 1 tells that more follows.
    std::size_t n = strnlen(t, kNameMax + 1);
    return n > kNameMax ? -1 : long(n);
}
// Stores a name zero-padded into its 188-byte field; false when it was already there.
bool put_name(std::uint8_t* field, std::uint8_t* len, const char* text, std::size_t n) {
    // Length, characters and the zero behind them must agree before the field counts as unchanged.
    // Since field[n] is read here, n must stay below 188.
    if (*len == n && std::memcmp(field, text, n) == 0 && field[n] == 0) return false;
    // Clearing the whole field first removes the tail of a longer old name: "News" set over
    // "News24" would otherwise leave "24" behind it.
    std::memset(field, 0, 188);
    std::memcpy(field, text, n);
    *len = std::uint8_t(n);
    return true;
}

}  // namespace

namespace r582::var {

// The field is copied out because a full 188-byte name has no room for a terminator. Both names
// share one buffer per thread, so the returned address holds until the next call on that thread; a
// caller that wants service and provider must copy the first before asking for the second.
std::uintptr_t programme_name(const r582_psi_program_t& p, bool provider) {
    static thread_local char t[189];
    const std::uint8_t* field = provider ? p.server_provider : p.server_name;
    std::size_t n = provider ? p.server_provider_length : p.server_name_length;
    // The length byte can say up to 255; the cut to 188 keeps the copy inside the field and leaves
    // the last byte of t for the terminator.
    if (n > 188) n = 188;
    std::memcpy(t, field, n);
    t[n] = '\0';
    return text_ptr(t);
}

// Writes the live PSI first and then, on request, the stored copy. The answer is 0 whether the
// name was taken, refused or already there, so a refusal shows only when the name is read back.
std::int32_t set_programme_name(const Call& c, r582_psi_program_t& p, bool provider, bool to_store,
                                std::uintptr_t value) {
    long n = name_length(value);
    if (n < 0) return 0;
    const char* t = reinterpret_cast<const char*>(value);
    std::size_t len = std::size_t(n);
    bool changed = provider ? put_name(p.server_provider, &p.server_provider_length, t, len)
                            : put_name(p.server_name, &p.server_name_length, t, len);
    // An unchanged name stops here, before the stored copy, the port mark and the PSI search
    // request, so repeating a set causes no further work.
    if (!changed) return 0;
    if (to_store) {
        r582_psi_store_t& st = ST(c);
        if (provider) put_name(st.server_provider_st, &st.server_provider_length_st, t, len);
        else put_name(st.server_name_st, &st.server_name_length_st, t, len);
    }
    mark(c, Mark::port);
    c.obj->psi_search_req[c.port] = 1;
    return 0;
}

}  // namespace r582::var

namespace {

std::uintptr_t get_port(const Call& c) { return c.port; }
std::uintptr_t get_one(const Call&) { return 1; }
std::uintptr_t get_zero(const Call&) { return 0; }

// ---- input ---------------------------------------------------------------------

std::uint32_t* router(const Call& c) { return &IN(c).router; }
// R582SetRouter works out the board mask from the whole block and ignores the port it is given, so
// the new router word must already be in the block when this runs.
void router_rules(const Call& c) { R582SetRouter(slot_of(c), port_of(c), c.b); }

// Tables the backplane hands over whole: a filter of 1024 bytes and the 31
// bypass counters. A null pointer is refused.
template <std::size_t N> std::int32_t copy_table(std::uint8_t* dst, std::uintptr_t v) {
    // The caller's memory must hold N bytes, since the value carries no length. Equal tables are
    // not rewritten.
    const void* src = reinterpret_cast<const void*>(v);
    if (src && std::memcmp(dst, src, N) != 0) std::memcpy(dst, src, N);
    return 0;
}
// Hands out the address of the table in the block, not a copy, so whoever keeps it sees later
// sets.
std::uintptr_t get_filter(const Call& c) { return text_ptr(reinterpret_cast<const char*>(IN(c).filter)); }
std::int32_t set_filter(const Call& c, std::uintptr_t v) {
    return copy_table<sizeof(r582_in_para_t::filter)>(IN(c).filter, v);
}
std::uintptr_t get_bypass_counts(const Call& c) { return text_ptr(reinterpret_cast<const char*>(IN(c).bypassCnt)); }
std::int32_t set_bypass_counts(const Call& c, std::uintptr_t v) {
    return copy_table<sizeof(r582_in_para_t::bypassCnt)>(reinterpret_cast<std::uint8_t*>(IN(c).bypassCnt), v);
}

std::uintptr_t get_output_rate(const Call& c) {
    const r582_sys_stat_t& s = SS(c);
    if (!s.vidEncLock[c.port]) return 0;
    // A video count stands for 6016 bit/s, as the summary row reads it, so the factor 4 turns it
    // into units of 1504 bit/s, one 188-byte packet per second. Counts of 1000 and 50 give 4200.
    return 4 * ((s.vid_o_bitrate[c.port] & 0xFFFF) + (s.aud0_o_bitrate[c.port] & 0xFFFF));
}

// Another card's output starts or stops feeding this input: the counter of
// its backplane map number moves and the router follows. The value points
// to four 16-bit words: remove, input card slot, port and index.
struct BypassRef {
    std::uint16_t w[4];
};
BypassRef bypass_ref(std::uintptr_t v) {
    BypassRef r{};
    // The copy allows a value that is not aligned for 16-bit words. Eight bytes must be readable,
    // and both callers rule out null first.
    std::memcpy(r.w, reinterpret_cast<const void*>(v), sizeof r.w);
    return r;
}

// The source card's output port, read before this slot's lock is taken.
std::uintptr_t bypass_reference_source(const Call& c, std::uintptr_t v) {
    if (!v) return R582_VAR_NONE;
    BypassRef r = bypass_ref(v);
    // Just the low byte of the word is the slot number; GetVar below still receives the whole
    // word.
    std::uint32_t src_slot = r.w[1] & 0xFF;
    R582CardDesc* card = src_slot < std::uint32_t(MAX_BOARD_NUM) ? GetCardPoint(int(src_slot)) : nullptr;
    if (!card || !card->GetVar) {
        bbPrintf("doesn't find pCard pointer of slot %d! \r\n", int(src_slot));
        return R582_VAR_NONE;
    }
    // Id 1665 is the output port number; a card with the rows of this table answers it through
    // get_port.
    std::uintptr_t eq = card->GetVar(r.w[1], r.w[2], r.w[3], 1665, nullptr);
    if (std::uint32_t(eq) == 0xFFFFFFFFu)
        bbPrintf("card %d get slot%d out port_eq failed!\r\n", int(c.slot), int(src_slot));
    // Cut to 32 bits, a failed read stays 0xFFFFFFFF, the value set_bypass_reference tests for in
    // c.outside.
    return std::uint32_t(eq);
}

// Relies on the row's outside step, bypass_reference_source, having put the source's output port
// into c.outside. With that port and the source slot it finds the map number whose counter moves.
std::int32_t set_bypass_reference(const Call& c, std::uintptr_t v) {
    if (!v || std::uint32_t(c.outside) == 0xFFFFFFFFu) return 0;
    BypassRef r = bypass_ref(v);
    std::uint32_t src_slot = r.w[1] & 0xFF;
    int m = out_port_to_mbrd_out(int(src_slot), int(c.outside));
    // Map numbers 0 to 30 index the 31 bypass counters; anything else would write outside the
    // table.
    if (m < 0 || m > 30) {
        bbPrintf("Vt4Card%d port%d router find mapNo %d err\r\n", int(c.slot), int(c.port), m);
        return 0;
    }
    std::uint32_t& n = IN(c).bypassCnt[m];
    // Word 0 equal to 0 adds a reference and any other value removes one. A counter already at 0
    // stays there instead of wrapping to 4294967295, and the router setting below is still
    // renewed.
    if (r.w[0] == 0) ++n;
    else if (n == 0) bbPrintf("vt4Card %d port%d bypassCnt has been 0\n", int(c.slot), int(c.port));
    else --n;
    R582InitRouterSetting(slot_of(c));
    return 0;
}

// The port's output carries an input whole (flag 0) or its own programme.
std::int32_t set_bypass(const Call& c, std::uintptr_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(v);
    if (!p) return 0;
    std::uint16_t flag;
    // The value is an address, and the flag is copied from it because it may be unaligned.
    std::memcpy(&flag, p, 2);
    std::uint32_t& bits = CS(c).bypass_flag;
    bool bypass = flag == 0, now = bits >> c.port & 1;
    // Repeating the present state must not add a second bypass entry to the map or delete one that
    // is not there.
    if (bypass == now) return 0;
    if (bypass) {
        // A port whose map took no bypass entry is no bypass port: the PSI
        // parse would treat it as one, and a repeated set could not repair it.
        if (int r = R582OutPidMapBypassAdd(slot_of(c), port_of(c), c.b); r < 0) {
            bbPrintf("card %d port %d stays without bypass, its map refused the entry (%d)\r\n", int(c.slot) + 1,
                     int(c.port) + 1, r);
            return 0;
        }
        bits |= 1u << c.port;
    } else {
        // Leaving bypass has no failure to wait for, so the bit goes first. Entering does it the
        // other way round, since the entry may be refused.
        bits &= ~(1u << c.port);
        R582OutPidMapBypassDel(slot_of(c), port_of(c), c.b);
    }
    R582SetPidMap(slot_of(c), port_of(c), c.b);
    return 0;
}

std::int32_t set_load_map(const Call& c, std::uintptr_t v) {
    // This id is a command: 1 reloads the port's PID map from the block, other values do nothing,
    // and no value is stored.
    if (v == 1) R582SetPidMap(slot_of(c), port_of(c), c.b);
    return 0;
}

// ---- PSI of programme 0 ------------------------------------------------------------------

enum Pid : std::uint8_t { kPmt, kPcr, kVideo, kAud0, kAud1, kAud2, kAud3 };
// Gives each PID kind its own bit for the refuse masks, for example 0x10 for kAud1. Seven kinds
// fit the byte.
constexpr std::uint8_t bit(Pid p) { return std::uint8_t(1u << p); }

std::uint16_t* pid_of(const Call& c, Pid p) {
    r582_psi_program_t& p0 = P0(c);
    switch (p) {
    case kPmt: return &p0.program_map_PID;
    case kPcr: return &p0.PCR_PID;
    // The tracks of programme 0 start with the video, so kVideo is track 0 and kAud0 to kAud3 are
    // tracks 1 to 4.
    default: return &p0.track[p - kVideo].elementary_PID;
    }
}

// Per id: the PID it sets, the PIDs it may not equal, and where else it goes.
struct PidRow {
    std::uint32_t id;
    Pid pid;
    std::uint8_t refuse;
    std::uint32_t r582_ts_snd_param_t::*ts;  // null: none
    std::uint32_t r582_psi_store_t::*st;
};
using TSP = r582_ts_snd_param_t;
using PST = r582_psi_store_t;
// The rows must stay in id order without gaps, because pid_row finds them by subtraction. The PCR
// and video rows do not refuse each other: a programme may carry its PCR in the video PID.
constexpr PidRow kPidRows[] = {
    {1887, kPmt, bit(kPcr) | bit(kVideo) | bit(kAud0) | bit(kAud1), nullptr, &PST::program_map_PID_st},
    {1888, kPcr, bit(kPmt) | bit(kAud0) | bit(kAud1), &TSP::tsPcrPid, &PST::PCR_PID_st},
    {1889, kVideo, bit(kPmt) | bit(kAud0) | bit(kAud1), &TSP::tsVidPid, &PST::stVidPid},
    {1890, kAud0, bit(kPcr) | bit(kPmt) | bit(kVideo) | bit(kAud1), &TSP::tsAud0Pid, &PST::stAud0Pid},
    {1891, kAud1, bit(kPcr) | bit(kPmt) | bit(kVideo) | bit(kAud0), &TSP::tsAud1Pid, &PST::stAud1Pid},
    {1892, kAud2, bit(kPcr) | bit(kPmt) | bit(kVideo) | bit(kAud0) | bit(kAud1) | bit(kAud3), &TSP::tsAud2Pid,
     &PST::stAud2Pid},
    {1893, kAud3, bit(kPcr) | bit(kPmt) | bit(kVideo) | bit(kAud0) | bit(kAud1) | bit(kAud2), &TSP::tsAud3Pid,
     &PST::stAud3Pid},
};
// Id 1890 gives index 3, the row of audio 0. An id outside 1887 to 1893 would read past the table.
const PidRow& pid_row(const Call& c) { return kPidRows[c.id - kPidRows[0].id]; }

std::uint16_t* psi_pid(const Call& c) { return pid_of(c, pid_row(c).pid); }

// A refusal returns the current PID. With audio 0 on 257, setting video to 257 is refused by the
// kAud0 bit in its mask, while setting PCR to the video's PID passes.
std::uint32_t pid_candidate(const Call& c, std::uint32_t value, std::uint32_t current) {
    const PidRow& r = pid_row(c);
    if (value > kPidMax) return current;
    for (int p = kPmt; p <= kAud3; ++p)
        if ((r.refuse >> p & 1) && *pid_of(c, Pid(p)) == value) return current;
    return value;
}

// Reads the PID back from the PSI instead of taking the requested value, so the copies follow what
// was really stored.
void pid_rules(const Call& c) {
    const PidRow& r = pid_row(c);
    std::uint32_t v = *pid_of(c, r.pid);
    // The PCR PID is shared by the six programmes of the port, although the row names programme 0.
    if (r.pid == kPcr)
        for (int i = 0; i < 6; ++i) c.b->psiInfo[c.port].program[i].PCR_PID = std::uint16_t(v);
    if (r.ts) TS(c).*r.ts = v;
    if (mirror(c)) ST(c).*r.st = v;
}

std::uint16_t* program_number(const Call& c) { return &P0(c).program_number; }
std::uint32_t number_candidate(const Call&, std::uint32_t value, std::uint32_t current) {
    // The field has 16 bits: 65536 would be stored as 0, so it is refused rather than cut.
    return value > 0xFFFF ? current : value;
}
void number_rules(const Call& c) {
    if (mirror(c)) ST(c).program_number_st = P0(c).program_number;
}

// Service (1895) and provider (1896) names of programme 0.
template <bool Provider> std::uintptr_t get_name(const Call& c) { return programme_name(P0(c), Provider); }
template <bool Provider> std::int32_t set_name(const Call& c, std::uintptr_t v) {
    return set_programme_name(c, P0(c), Provider, mirror(c), v);
}

std::uint32_t* psi_set(const Call& c) { return &TS(c).psi_set; }
std::uintptr_t get_96000(const Call&) { return 96000; }

// ---- rows --------------------------------------------------------------------------------

constexpr Row kInputRows[] = {
    {.first = 1601, .last = 1601, .scope = Scope::port, .get = get_port},
    {.first = 1602, .last = 1602, .scope = Scope::port, .set = set_bypass_reference,
     .outside = bypass_reference_source},
    {.first = 1604, .last = 1604, .scope = Scope::port, .get = get_one},
    {.first = 1605, .last = 1605, .scope = Scope::port, .field = router, .rules = router_rules},
    {.first = 1606, .last = 1606, .scope = Scope::port, .get = get_filter, .set = set_filter},
    {.first = 1607, .last = 1607, .scope = Scope::port, .get = get_zero},
    {.first = 1608, .last = 1608, .scope = Scope::port, .get = get_output_rate},
    {.first = 1609, .last = 1609, .scope = Scope::port, .get = get_bypass_counts, .set = set_bypass_counts},
    {.first = 1665, .last = 1665, .scope = Scope::port, .get = get_port},
    {.first = 1666, .last = 1666, .scope = Scope::port, .set = set_bypass},
    {.first = 1667, .last = 1667, .scope = Scope::port, .get = get_one},
    {.first = 1670, .last = 1670, .scope = Scope::port, .set = set_load_map},
    {.first = 1835, .last = 1835, .scope = Scope::port, .get = get_port},
};

// The first row serves seven ids with one set of callbacks, which pick the PID by c.id. Its range
// and kPidRows must change together.
constexpr Row kTsRows[] = {
    {.first = 1887, .last = 1893, .scope = Scope::port, .field16 = psi_pid, .candidate = pid_candidate,
     .rules = pid_rules, .mark = Mark::port, .psi_tracks = 0x7F},
    {.first = 1894, .last = 1894, .scope = Scope::port, .field16 = program_number, .candidate = number_candidate,
     .rules = number_rules, .mark = Mark::port, .psi_tracks = 1},
    {.first = 1895, .last = 1895, .scope = Scope::port, .get = get_name<false>, .set = set_name<false>,
     .text = true},
    {.first = 1896, .last = 1896, .scope = Scope::port, .get = get_name<true>, .set = set_name<true>,
     .text = true},
    {.first = 1897, .last = 1897, .scope = Scope::port, .field = psi_set, .mark = Mark::port, .psi_tracks = 1},
    {.first = 1902, .last = 1902, .scope = Scope::port, .get = get_zero},
    {.first = 1903, .last = 1903, .scope = Scope::port, .get = get_one},
    {.first = 1904, .last = 1904, .scope = Scope::port, .get = get_96000},
};

}  // namespace

const std::span<const Row> r582_input_var_rows{kInputRows};
const std::span<const Row> r582_ts_var_rows{kTsRows};
