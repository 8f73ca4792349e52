// Entry points of the file update, the shell commands and the log upload,
// which run inside the dispatcher on the link's thread. Their transfers are
// filled in by the file-update and shell-command work.
#include "app_r582/comm/r582ParaSet.h"
#include "platform/common/log.h"
#include "protocol/r582_wire.h"

R582_REPORT_LEVEL(1);

int r582GetDspFileFlag = 0;

void r582ApplicationUpdataRev(fpga_handle, r582_block_view blk) {
    LOG_DBG("r582ApplicationUpdataRev0 : cmd:0x%x\r\n", r582::head_word(blk, r582::kCardOrder, 4));
}

void r582RebootDspRev(fpga_handle, r582_block_view blk) {
    LOG_DBG("rev reboot cmd = %x\n", r582::head_word(blk, r582::kCardOrder, 4));
}

int R582LogTransToKVZ(fpga_handle, int) { return 0; }
