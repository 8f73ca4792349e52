// Status report writers: the headers, lengths and the fields known at this
// stage; the report contents are filled in by the status report.
#include <memory>

#include "app_r582/comm/r582ParaSet.h"
#include "protocol/r582_blocks.h"

using namespace r582;

int sysStatusParamUpdate(r582_reply_room out, int index, fpga_handle h) {
    if (out.size() < sizeof(r582_sys_stat_t)) return -1;
    auto s = std::make_unique<r582_sys_stat_t>();
    r582_stamp(*s, R582_STATE_CMD, R582_DIR_REPLY, std::uint32_t(index));
    s->softVersion = 16;
    s->fpgaVersion = std::uint32_t(fpga_get_val(h, 0x000)) & 0xFFFF;
    r582_seal(*s, kCardOrder);
    r582_encode(*s, out, kCardOrder);
    return int(sizeof(r582_sys_stat_t));
}

int bypassStatusParamUpdate(r582_reply_room out, int index, fpga_handle) {
    if (out.size() < sizeof(r582_bypass_stat_t)) return -1;
    auto s = std::make_unique<r582_bypass_stat_t>();
    r582_stamp(*s, R582_BYPASS_STAT_CMD, R582_DIR_REPLY, std::uint32_t(index));
    r582_seal(*s, kCardOrder);
    r582_encode(*s, out, kCardOrder);
    return int(sizeof(r582_bypass_stat_t));
}
