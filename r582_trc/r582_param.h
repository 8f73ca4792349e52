// The card parameter block of one slot, as the chassis module keeps it in
// memory (little-endian, natural alignment gives every offset below; the
// checks pin them). The card image inside it is the link's own structure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/r582_blocks.h"
#include "r582_trc/r582_records.h"

inline constexpr int MAX_BOARD_NUM = 6;
inline constexpr int R582_IN_PORT_NUM = 24;
inline constexpr int R582_OUT_PORT_NUM = 24;
inline constexpr int R582_PORT_NUM = 24;
inline constexpr std::uint32_t R582_CARD_PARAM_SIZE = 5783692;

// PSI parse request of one port. pat, pmt and sdt name a stored packet of
// the port's oPara.psiPkt ring as index + 1 (0: none); they are never
// addresses, so a value restored from a file cannot point anywhere.
struct r582_ts_parse_param_t {
    std::uint32_t pat;
    std::uint32_t pmt[15];
    std::uint32_t sdt;
    std::uint32_t parse_start;
};

struct r582_es_info_param_t {
    std::uint8_t stream_type;
    std::uint16_t element_pid;
    std::uint8_t pass_enable;
    std::int16_t pass_delay;
    std::uint16_t pass_dst_pid;
    std::uint8_t es_info[188];
    std::uint32_t es_info_length;
};

struct r582_card_es_info_t {
    std::uint8_t es_count;
    r582_es_info_param_t es_info_param[20];
};

struct r582_psi_store_t {
    std::uint32_t program_number_st;
    std::uint32_t program_map_PID_st;
    std::uint32_t PCR_PID_st;
    std::uint8_t server_name_length_st;
    std::uint8_t server_name_st[188];
    std::uint8_t server_provider_length_st;
    std::uint8_t server_provider_st[188];
    std::uint32_t stVidPid, stAud0Pid, stAud1Pid, stAud2Pid, stAud3Pid;
    std::uint32_t reserve[10];
};

// Current identity of the followed input programme (not kept in the file).
struct r582_psi_cur_store_t {
    std::uint32_t program_number;
    std::uint32_t program_map_PID;
    std::uint32_t PCR_PID;
    std::uint32_t server_name_length;
    std::uint8_t server_name[188];
    std::uint32_t server_provider_length;
    std::uint8_t server_provider[188];
    std::uint32_t video_pid, audio0_pid, audio1_pid;
    std::uint32_t reserve[12];
};

struct r582_in_para_t {
    std::uint8_t filter[1024];
    std::uint32_t router;
    std::uint32_t bypassCnt[31];
};

inline constexpr int R582_PID_MAP_NUM = 1024;
inline constexpr int R582_PSI_PKT_NUM = 512;

struct r582_out_para_t {
    std::uint8_t outPktLen;
    std::uint32_t outRate;
    std::uint16_t Interval[12];
    std::uint16_t pktNum[12];
    std::uint32_t pidMapNum;
    r582_pid_map_t pidMap[R582_PID_MAP_NUM];
    std::uint32_t xml_psiPkt_length;
    r582_psi_pkt_t psiPkt[R582_PSI_PKT_NUM];
    r582_bypass_para_t byPassPara;
    std::uint32_t mux_mode;
};

struct R582CardParamT {
    std::uint8_t reserved[4];
    std::uint8_t cardType;
    std::uint8_t slotNo;
    std::uint8_t version;
    r582_ts_parse_param_t ts_parse_params[R582_PORT_NUM];
    r582_psi_info_t psiInfo[R582_PORT_NUM];
    r582_card_es_info_t card_es_info[R582_PORT_NUM];
    r582_psi_store_t psiparamstore[R582_PORT_NUM];
    r582_psi_cur_store_t psiCurStore[R582_PORT_NUM];
    r582_sys_param_t params;
    r582_in_para_t iPara[R582_PORT_NUM];
    r582_out_para_t oPara[R582_PORT_NUM];
};

// ---- layout ------------------------------------------------------------

#define R582_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f)

static_assert(sizeof(r582_ts_parse_param_t) == 72);
R582_AT(r582_ts_parse_param_t, pmt, 4);
R582_AT(r582_ts_parse_param_t, sdt, 64);
R582_AT(r582_ts_parse_param_t, parse_start, 68);

static_assert(sizeof(r582_es_info_param_t) == 204);
R582_AT(r582_es_info_param_t, element_pid, 2);
R582_AT(r582_es_info_param_t, pass_enable, 4);
R582_AT(r582_es_info_param_t, pass_delay, 6);
R582_AT(r582_es_info_param_t, pass_dst_pid, 8);
R582_AT(r582_es_info_param_t, es_info, 10);
R582_AT(r582_es_info_param_t, es_info_length, 200);

static_assert(sizeof(r582_card_es_info_t) == 4084);
R582_AT(r582_card_es_info_t, es_info_param, 4);

static_assert(sizeof(r582_psi_store_t) == 452);
R582_AT(r582_psi_store_t, PCR_PID_st, 8);
R582_AT(r582_psi_store_t, server_name_length_st, 12);
R582_AT(r582_psi_store_t, server_name_st, 13);
R582_AT(r582_psi_store_t, server_provider_length_st, 201);
R582_AT(r582_psi_store_t, server_provider_st, 202);
R582_AT(r582_psi_store_t, stVidPid, 392);
R582_AT(r582_psi_store_t, stAud1Pid, 400);
R582_AT(r582_psi_store_t, stAud3Pid, 408);

static_assert(sizeof(r582_psi_cur_store_t) == 456);
R582_AT(r582_psi_cur_store_t, server_name_length, 12);
R582_AT(r582_psi_cur_store_t, server_name, 16);
R582_AT(r582_psi_cur_store_t, server_provider_length, 204);
R582_AT(r582_psi_cur_store_t, server_provider, 208);
R582_AT(r582_psi_cur_store_t, video_pid, 396);
R582_AT(r582_psi_cur_store_t, audio1_pid, 404);

static_assert(sizeof(r582_in_para_t) == 1152);
R582_AT(r582_in_para_t, router, 1024);
R582_AT(r582_in_para_t, bypassCnt, 1028);

static_assert(sizeof(r582_out_para_t) == 114764);
R582_AT(r582_out_para_t, outRate, 4);
R582_AT(r582_out_para_t, Interval, 8);
R582_AT(r582_out_para_t, pktNum, 32);
R582_AT(r582_out_para_t, pidMapNum, 56);
R582_AT(r582_out_para_t, pidMap, 60);
R582_AT(r582_out_para_t, xml_psiPkt_length, 16444);
R582_AT(r582_out_para_t, psiPkt, 16448);
R582_AT(r582_out_para_t, byPassPara, 114752);
R582_AT(r582_out_para_t, mux_mode, 114760);

static_assert(sizeof(R582CardParamT) == R582_CARD_PARAM_SIZE);
R582_AT(R582CardParamT, cardType, 4);
R582_AT(R582CardParamT, slotNo, 5);
R582_AT(R582CardParamT, version, 6);
R582_AT(R582CardParamT, ts_parse_params, 8);
R582_AT(R582CardParamT, psiInfo, 1736);
R582_AT(R582CardParamT, card_es_info, 2828072);
R582_AT(R582CardParamT, psiparamstore, 2926088);
R582_AT(R582CardParamT, psiCurStore, 2936936);
R582_AT(R582CardParamT, params, 2947880);
R582_AT(R582CardParamT, iPara, 3001708);
R582_AT(R582CardParamT, oPara, 3029356);
static_assert(offsetof(R582CardParamT, params) + offsetof(r582_sys_param_t, SysStat) == 2994264);
static_assert(offsetof(R582CardParamT, params) + offsetof(r582_sys_param_t, cardSysParam) == 2997540);
static_assert(offsetof(R582CardParamT, params) + offsetof(r582_sys_param_t, port_param) == 2947896);

#undef R582_AT

// Reference of a stored PSI packet of `port` (index + 1); 0 for none.
inline std::uint32_t r582_psi_ref(int pkt_index) { return std::uint32_t(pkt_index) + 1; }
// The packet a reference names, or null when it names none or lies outside
// the ring (references read back from a file are checked like any other).
const r582_psi_pkt_t* r582_psi_ref_packet(const R582CardParamT* block, int port, std::uint32_t ref);

struct R582CardObj;
// Fills `block` with the defaults of the object's slot, card type and version.
void r582_default_para(const R582CardObj* obj, R582CardParamT* block);
// A port's output at its defaults: no PID map, no stored PSI packets, the
// port carries its own programme.
void r582_default_output(r582_out_para_t& o);
