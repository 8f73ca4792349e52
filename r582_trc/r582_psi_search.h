// Answers to the chassis's PSI search of a card port: the firmware asks for
// the packet of a PID and table and reads it back. The PAT and the PMTs come
// from the firmware's builders over the port's output programme description
// (psiInfo); the SDT is built here. The answer of a port waits in the card
// object's packet buffer of the port until the next search.
#pragma once

#include <cstdint>

#include "r582_trc/r582_param.h"
#include "r582_trc/r582_records.h"

inline constexpr int R582_PSI_BUF_SIZE = 1024;
inline constexpr int R582_PSI_MAX_PKTS = 5;  // what the port buffer holds
// Longest SDT section (CRC included) that five packets carry behind the
// pointer field.
inline constexpr int R582_SDT_SECTION_MAX = 918;
// Longest name of a service descriptor: two of them and the three bytes
// around them fit its length byte.
inline constexpr int R582_SDT_NAME_MAX = 126;

// The last request of a port.
struct R582SearchPsiRec {
    std::uint32_t pid;
    std::uint32_t table_id;
};
static_assert(sizeof(R582SearchPsiRec) == 8);
extern R582SearchPsiRec R582SearchPSI[MAX_BOARD_NUM][R582_PORT_NUM];
extern R582SearchPsiRec* pSearchCmd;
// SDT section of each port, as the last SDT search built it.
extern std::uint8_t R582_SDT_SECTION_PKT[MAX_BOARD_NUM][R582_PORT_NUM][R582_PSI_BUF_SIZE];

// Mux-card callbacks: prepare the answer of a request (0; -1 for a slot
// without card); copy the next packet of the prepared answer to out (0), or
// 4 when the buffer holds nothing this module serves.
int R582PsiSearch(R582PsiSchInfo* info);
int R582ReadPsi(R582PsiSchInfo* info, std::uint8_t* out);

// Builds the port's SDT section from its programme description into
// R582_SDT_SECTION_PKT; its length in bytes, CRC included.
int r582_make_sdt_section(const r582_psi_info_t* info, int slot, int port);
// Cuts the port's SDT section into packets on PID 0x11 in `buf` (at most
// five, R582_PSI_BUF_SIZE bytes); the packet count, 0 for a null argument.
int r582_make_ts(std::uint8_t* buf, const r582_psi_info_t* info, int slot, int port);
// Packets of the port's prepared answer (0 when nothing is prepared).
int r582_psi_answer_packets(int slot, int port);
