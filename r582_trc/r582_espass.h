// ES pass-through of a port: the card FPGA's pass-through filters and PID
// map, its delay, gap and PCR registers, and the copy of a followed input
// programme's ES list into the port's pass-through list.
#pragma once

#include <cstdint>

#include "protocol/r582_blocks.h"
#include "r582_trc/r582_param.h"

// Pass-through registers of the card FPGA window (byte offsets).
inline constexpr std::uint32_t R582_SPT_FILTER_CHL = 0x00C0;
inline constexpr std::uint32_t R582_SPT_CHL_SEL = 0x0100;
inline constexpr std::uint32_t R582_SPT_CFG_A = 0x0102;
inline constexpr std::uint32_t R582_SPT_CFG_B = 0x0104;
inline constexpr std::uint32_t R582_SPT_DELAY_32 = 0x010A;
inline constexpr std::uint32_t R582_SPT_DELAY_H = 0x010C;
inline constexpr std::uint32_t R582_SPT_DELAY_L = 0x010E;
inline constexpr std::uint32_t R582_FPGA_BB_IN_PCR_PID = 0x0110;
inline constexpr std::uint32_t R582_FPGA_D7_OUT_PCR_PID = 0x0112;
inline constexpr std::uint32_t R582_SPT_PORT_CHL = 0x0114;
inline constexpr std::uint32_t R582_SPT_RD_ENA_CHL = 0x0116;
inline constexpr std::uint32_t R582_SPT_PORT = 0x0120;
inline constexpr std::uint32_t R582_SPT_SET_GAP_H = 0x0122;
inline constexpr std::uint32_t R582_SPT_SET_GAP_L = 0x0124;
inline constexpr std::uint32_t R582_SPT_BYPASS_PID = 0x0126;
inline constexpr std::uint32_t R582_SPT_MAP_STROBE = 0x00CA;

// The longest pass-through delay the 19-bit gap register holds, in ms.
inline constexpr std::int32_t R582_PASS_DELAY_MAX_MS = 6710;

// Loads up to 8 filters and up to 7 PID-map entries of the channel; 0.
int r582_set_fpga_pass_filter_pidmap(int slot, int channel, int port);
// Loads the channel's delay, gap, PCR and port registers: 0, or -1 with
// nothing written when the delay is negative or beyond the gap register.
int r582_set_fpga_pass_other_config(int slot, int channel, int port);
// Copies a followed programme's ES list (at most 5 streams) into the
// port's pass-through list; the number of changed values.
int R582_vemo_bypass_espass(const r582_bypass_espass_t* rec, r582_card_es_info_t* es, int slot, int port);
// Reprograms the pass-through of every port of the slot.
void R582_EsPass_SetParam(int slot);
// Descriptor bytes for a card's descriptor word (known tags in bytes 0-3,
// or a subtitling tag followed by its language); the length written (at
// most 16).
std::uint32_t r582_espass_descriptors(std::uint32_t word, std::uint8_t* out);
