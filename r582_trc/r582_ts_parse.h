// The PSI parse task of a slot: from the PSI packets the backplane stored
// for each output port it parses the PAT, the PMTs and the SDT of the port's
// input, derives the port's receive parameters (video, PCR and audio PIDs
// as the PSI names them and as the bus delivers them, stream types, ES
// information, the ES pass-through list), keeps the output PIDs of the 24
// ports distinct and marks every block for delivery to the card.
//
// The task body only waits between passes; a pass and its steps are
// functions of their own.
#pragma once

#include <atomic>
#include <cstdint>

#include "r582_trc/r582_param.h"
#include "r582_trc/r582_pid_remap.h"
#include "r582_trc/r582_records.h"

// ES pass-through PIDs of each port as the bus delivers them (15 used).
extern std::uint16_t r582_fpga_es_pass_stream_trans_pid[MAX_BOARD_NUM][R582_PORT_NUM][20];
// Per ES record of programme 0: the descriptor tag that made a stream-type-6
// ES an audio-like stream (0x6A, 0x7A, 0x05, 0x59 or 0x56), 0 otherwise.
extern std::uint8_t r582AudioDescriptor[MAX_BOARD_NUM][R582_PORT_NUM][21];

inline constexpr int R582_SEC_PIECES = 24;
inline constexpr int R582_SEC_PIECE_MAX = 184;

// Section assembly of a slot: the payload pieces of one section and the
// section numbers seen of the table being searched.
struct r582_section_state_t {
    std::uint8_t bytes[R582_SEC_PIECES * R582_SEC_PIECE_MAX];  // the pieces, end to end
    std::uint8_t r582SecToPktLen[R582_SEC_PIECES];
    std::uint8_t r582SecToPktNum;
    std::uint16_t r582SectionLength;
    std::uint32_t r582SecNumHave;
    std::uint8_t r582LastSecNum;
    int cursor;  // last ring entry examined
    std::uint32_t assembled() const;
};
extern r582_section_state_t r582_sec_state[MAX_BOARD_NUM];

inline constexpr std::uint32_t R582_REMAP_CAPACITY = 8192;
inline constexpr int R582_STORE_PORT_NUM = 576;

// Working records of one task, allocated at its start.
struct R582TsParseTask {
    int slot;
    R582TsInfo* info;
    R582TsPkt* pkt;
    r582_pid_remap_attr_t remap;
    std::uint32_t* store_port;  // candidate ports of the source search
};

// Task start: the working records (0), or -1 with the failing one printed
// and nothing left allocated.
int r582_ts_parse_open(R582TsParseTask* t, int slot);
void r582_ts_parse_close(R582TsParseTask* t);
// Takes the ports' parse requests; true when any port had one.
bool r582_ts_parse_requests(int slot);
// One pass: every port, the pass-through programming, the output PID
// checks, the limit rules and the marks.
void r582_ts_parse_pass(R582TsParseTask* t);
void r582_ts_parse_port(R582TsParseTask* t, int port);
// Output PID uniqueness and sharing across the 24 ports.
void r582_ts_parse_unique_pids(R582TsParseTask* t);
// Source ports of the shared bus PIDs.
void r582_ts_parse_src_info(R582TsParseTask* t);

// The task body: returns only on a failed start (-1) or when stopped (0).
int r582_task_ts_parse(int slot);
// Ends the slot's task after its current wait (tests and shutdown).
void r582_ts_parse_stop(int slot);

int r582_prog_SearchTable(R582CardParamT* block, int slot, int port, R582TsInfo* info, std::uint16_t pid,
                          int type, int prog_no);
int r582_prog_SearchSection(int slot, const r582_psi_pkt_t* ring, int n, std::uint16_t pid, int type,
                            int prog_no);
int r582_prog_FindValidData(const std::uint8_t* packet, const std::uint8_t** payload, int* len);
int r582_prog_CheckSectionRepeat(int slot, const std::uint8_t* section);
int r582_prog_CheckTableComplete(int slot);
void r582_prog_PmtAnalyse(int slot, R582TsInfo* info, int port);
void r582_prog_PmtAnalyseEsInfo(int slot, R582TsProg* prog, int port, bool first_program);
std::uint32_t R582tsParseSDT(R582TsInfo* info, R582TsPkt* pkt);
int R582tsParseSdt(R582TsInfo* info, const std::uint8_t* section, int length);
std::uint16_t tsGetPid(const std::uint8_t* packet);
int R582_find_state_base_pid(int slot, int port, std::uint32_t pid);
// Frees the ES information copies the result holds and clears it.
void r582_ts_info_release(R582TsInfo* info);
