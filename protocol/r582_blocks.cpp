/*
 * Maps a block type to the byte size of its fixed structure, 16-byte header included.
 */
#include "protocol/r582_blocks.h"

std::uint32_t r582_block_size(std::uint16_t type) {
    switch (type) {
    case R582_CTL_CMD: return sizeof(r582_ctl_param_t);
    case R582_VID_CMD: return sizeof(r582_vid_param_t);
    case R582_AUD_CMD: return sizeof(r582_aud_param_t);
    case R582_TS_SND_CMD: return sizeof(r582_ts_snd_param_t);
    case R582_TS_RCV_CMD: return sizeof(r582_ts_rcv_param_t);
    case R582_STATE_CMD: return sizeof(r582_sys_stat_t);
    case R582_SYS_PARAM_CMD: return sizeof(r582_sys_param_config_t);
    case R582_LOGO_CMD: return sizeof(r582_logo_param_t);
    case R582_STATMUX_CMD: return sizeof(r582_statmux_param_t);
    case R582_MULTI_SCREEN_CMD: return sizeof(r582_multi_screen_param_t);
    case R582_BYPASS_STAT_CMD: return sizeof(r582_bypass_stat_t);
    // The record alone; the sendLen data bytes behind it are not counted.
    case R582_UPDATA_CMD: return sizeof(r582UpdataCmd);
    case R582_SHELL_CMD: return sizeof(r582RebootCmd);
    case R582_LOG_TRANS_CMD: return sizeof(r582LogTransCmd);
    // Other types, such as R582_GET_CMD or an unknown number, also give 16, so the result does not
    // prove a type valid.
    default: return 16;  // header-only forms and containers
    }
}
