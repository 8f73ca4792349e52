// Translation of the chassis parameter blocks into registry parameters of
// the card's modules, and the reply blocks built from what the modules kept.
//
// Set handlers take a decoded block whose type, direction bit and checksum
// the caller has checked (the dispatcher does, on the received bytes) and
// return its index, or -1, setting nothing, for a port the card does not
// have.
// Reply builders write their block at sendData in the card's word order and
// return its length, -1 when sendData cannot hold it.
#pragma once

#include <cstdint>
#include <span>

#include "app_r582/core/pthread_link.h"
#include "protocol/r582_blocks.h"

namespace r582::blocks {

// Card system and control blocks.
int ctlParamSet(pthread_link_handle link, const r582_ctl_param_t& blk);
int sysParamSet(pthread_link_handle link, const r582_sys_param_config_t& blk);
// Chip-half configuration of a multi-screen mode.
int parse_multi_screen_config(std::uint32_t ms_mode);

int vidParamSet(pthread_link_handle link, const r582_vid_param_t& blk);
int vidParamUpdate(pthread_link_handle link, std::span<std::uint8_t> sendData, std::uint32_t index);

int audParamSet(pthread_link_handle link, const r582_aud_param_t& blk);
int audParamUpdate(std::span<std::uint8_t> sendData, std::uint32_t index);

int tssndParamSet(pthread_link_handle link, const r582_ts_snd_param_t& blk);
int tsrcvParamSet(pthread_link_handle link, const r582_ts_rcv_param_t& blk);
int tssndParamUpdate(std::span<std::uint8_t> sendData, std::uint32_t index);
int tsrcvParamUpdate(std::span<std::uint8_t> sendData, std::uint32_t index);

int logoParamSet(pthread_link_handle link, const r582_logo_param_t& blk);
int statMuxParamSet(pthread_link_handle link, const r582_statmux_param_t& blk);
int multiScreenParamSet(pthread_link_handle link, const r582_multi_screen_param_t& blk);
int statMuxParamUpdate(std::span<std::uint8_t> sendData, std::uint32_t index);
int logoParamUpdate(std::span<std::uint8_t> sendData, std::uint32_t index);

}  // namespace r582::blocks
