// Shared by the files of variable rows: the short names of the block's
// parts for a call, field accessors for the row tables, and the texts.
#pragma once

#include <cstdint>
#include <cstring>

#include "r582_trc/r582_card.h"
#include "r582_trc/r582_cmd.h"
#include "r582_trc/r582_var.h"

namespace r582::var {

inline r582_sys_param_config_t& CS(const Call& c) { return c.b->params.cardSysParam; }
inline r582_sys_stat_t& SS(const Call& c) { return c.b->params.SysStat; }
inline r582_port_param_t& PP(const Call& c) { return c.b->params.port_param[c.port]; }
inline r582_vid_param_t& V(const Call& c) { return PP(c).VidParams; }
// The track of a per-track row (the id's offset from the row's first id).
inline r582_aud_param_t& A(const Call& c) { return PP(c).AudParams[c.sub]; }
inline r582_aud_param_t& A(const Call& c, int t) { return PP(c).AudParams[t]; }
inline r582_ts_snd_param_t& TS(const Call& c) { return PP(c).IpsndParams; }
inline r582_logo_param_t& L(const Call& c) { return PP(c).LogoParams; }
inline r582_multi_screen_param_t& MS(const Call& c) { return PP(c).MultiScreenParams; }
inline r582_statmux_param_t& SM(const Call& c) { return PP(c).StatmuxParams; }
inline r582_psi_program_t& P0(const Call& c) { return c.b->psiInfo[c.port].program[0]; }
// The programme of a rendition row (index 0 to 5).
inline r582_psi_program_t& Pi(const Call& c) { return c.b->psiInfo[c.port].program[c.index]; }
inline r582_psi_store_t& ST(const Call& c) { return c.b->psiparamstore[c.port]; }
inline r582_in_para_t& IN(const Call& c) { return c.b->iPara[c.port]; }
inline int slot_of(const Call& c) { return int(c.slot); }
inline int port_of(const Call& c) { return int(c.port); }

// Fields of a plain row by member (signed fields are stored as their bits).
template <class T> std::uint32_t* u32(T& v) {
    static_assert(sizeof(T) == 4);
    return reinterpret_cast<std::uint32_t*>(&v);
}
template <auto M> std::uint32_t* cs_field(const Call& c) { return u32(CS(c).*M); }
template <auto M> std::uint32_t* cs_group(const Call& c) { return u32((CS(c).*M)[c.index]); }
template <auto M> std::uint32_t* v_field(const Call& c) { return u32(V(c).*M); }
template <auto M> std::uint32_t* a_field(const Call& c) { return u32(A(c).*M); }
template <auto M> std::uint32_t* a0_field(const Call& c) { return u32(A(c, 0).*M); }
template <auto M> std::uint32_t* ts_field(const Call& c) { return u32(TS(c).*M); }
template <auto M> std::uint32_t* l_field(const Call& c) { return u32(L(c).*M); }
template <auto M> std::uint32_t* l_slot(const Call& c) { return u32((L(c).*M)[c.index]); }
template <auto M> std::uint32_t* ms_field(const Call& c) { return u32(MS(c).*M); }
template <auto M> std::uint32_t* ms_slot(const Call& c) { return u32((MS(c).*M)[c.index]); }
template <auto M> std::uint32_t* sm_field(const Call& c) { return u32(SM(c).*M); }

inline std::uintptr_t text_ptr(const char* t) { return reinterpret_cast<std::uintptr_t>(t); }

// A stored name of a programme (service or provider) as a text of the
// caller's task (a name from a file may fill its field without an end).
std::uintptr_t programme_name(const r582_psi_program_t& p, bool provider);
// Sets a programme's name from the caller's text, and the stored identity's
// copy when `mirror`: the port mark and a PSI search when it changed.
std::int32_t set_programme_name(const Call& c, r582_psi_program_t& p, bool provider, bool mirror,
                                std::uintptr_t value);

// The PSI of the port's output programme is mirrored into the stored
// identity while the port keeps its own output (psi_set 0).
inline bool mirror(const Call& c) { return TS(c).psi_set == 0; }

// A PID is 13 bits.
inline constexpr std::uint32_t kPidMax = 8191;

}  // namespace r582::var
