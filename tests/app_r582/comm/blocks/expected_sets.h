// Blocks filled as the chassis sends them, and the (module, id) pairs each
// one must write: shared by the translation tests and the link tests.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/r582_blocks.h"
#include "tests/app_r582/comm/blocks/card_registry.h"

namespace r582::test {

std::string d7(int p);

// Set blocks (direction 1, not sealed).
r582_sys_param_config_t sys_block();
r582_vid_param_t vid_block(int port);
r582_aud_param_t aud_block(int port, int track);
r582_ts_snd_param_t snd_block(int port, std::uint32_t vid, std::uint32_t pcr);
r582_ts_rcv_param_t rcv_block(int port);
r582_multi_screen_param_t multi_screen_block(int port, std::uint32_t mode);

// What sys_block() writes.
touched_set system_set();
// Video of any port; a multi-screen port adds multi_screen_video_set.
touched_set video_channel_set(int p);
touched_set multi_screen_video_set(int p);
// Audio track 1 of an ordinary port.
touched_set audio_track1_set(int p);
// TS send of an ordinary port.
touched_set ts_send_set(int p);
// TS receive of an ordinary transcoding port, and of a pass-through port.
touched_set transcoding_set(int p);
touched_set pass_through_set(int p);
touched_set logo_set(int p);
touched_set statmux_set(int p);
// Multi-screen block of a multi-screen port whose chip half is not pinned.
touched_set multi_screen_set(int p);

}  // namespace r582::test
