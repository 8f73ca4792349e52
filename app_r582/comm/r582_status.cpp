// Status report writers: the headers, lengths and the fields known at this
// stage; the report contents are filled in by the status report.
#include "app_r582/comm/blocks/block_common.h"
#include "app_r582/comm/r582ParaSet.h"
#include "protocol/r582_blocks.h"

using namespace r582;

int sysStatusParamUpdate(r582_reply_room out, int index, fpga_handle h) {
    auto fill = [h](r582_sys_stat_t& s) {
        s.softVersion = 16;
        s.fpgaVersion = std::uint32_t(fpga_get_val(h, 0x000)) & 0xFFFF;
    };
    return blocks::put_reply<r582_sys_stat_t>(out, R582_STATE_CMD, std::uint32_t(index), fill);
}

int bypassStatusParamUpdate(r582_reply_room out, int index, fpga_handle) {
    return blocks::put_zero_reply<r582_bypass_stat_t>(out, R582_BYPASS_STAT_CMD,
                                                      std::uint32_t(index));
}
