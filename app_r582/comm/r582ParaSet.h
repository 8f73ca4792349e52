// Block dispatcher of the command link: walks a received frame block by
// block, hands each block to the handler of its type and collects the reply
// blocks into a reply container. Also the activation of the card's modules
// once the chassis handshake is done.
//
// Blocks are read through bounded byte views: a handler sees the block from
// its start to the end of the frame and never more; a reply builder gets the
// room left in the reply and writes nothing when its block does not fit.
#pragma once

#include <cstdint>
#include <span>

#include "app_r582/fpga/fpga_common.h"

using r582_block_view = std::span<const std::uint8_t>;
using r582_reply_room = std::span<std::uint8_t>;

// Returns the reply length (16 to 4096), or -1 (nothing written) when the
// frame carries no block type.
int paraSet(fpga_handle h, r582_block_view frame, r582_reply_room sendData);
// -1 when paramId has no block type (or the view cannot hold a header),
// else paramLen.
std::int64_t getCommParaLen(r582_block_view blk);
// paramId, or 0xFFFFFFFF without a block type or with a bad checksum; runs
// the registry's apply step on success.
std::uint32_t getCommParaCmd(r582_block_view blk);
// Reply container header (0x0A010002, length len, checksum over len / 4
// words of sendData). Returns len, or -1 for an empty buffer.
int makeSystemParaHeader(r582_reply_room sendData, int len);

// Sets ctl of the card's own modules, in order, each followed by the apply
// step. The argument is not used.
void r582_task_start(int i);

// Set handlers: the block's index (0 or more) when accepted, -1 when
// refused. Reply builders: the length of the reply block written, 0 for none.
int ctlParamSet(r582_block_view blk);
int vidParamSet(r582_block_view blk);
int audParamSet(r582_block_view blk);
int tssndParamSet(r582_block_view blk);
int tsrcvParamSet(r582_block_view blk);
int sysParamSet(r582_block_view blk);
int logoParamSet(r582_block_view blk);
int statMuxParamSet(r582_block_view blk);
int multiScreenParamSet(r582_block_view blk);
// Called by nothing on the card: each checks its block (type, direction,
// checksum) like the handlers above, applies the registry and returns the
// block's index, -1 when a check fails.
int sysParamUpdate(r582_block_view blk);
int updataParamSet(r582_block_view blk);

int ctlParamUpdate(r582_reply_room out, int index);
int vidParamUpdate(r582_reply_room out, int index);
int audParamUpdate(r582_reply_room out, int index);
int tssndParamUpdate(r582_reply_room out, int index);
int tsrcvParamUpdate(r582_reply_room out, int index);
int statMuxParamUpdate(r582_reply_room out, int index);
int logoParamUpdate(r582_reply_room out, int index);

// Transfers that run inside the dispatcher on the link's thread.
void r582ApplicationUpdataRev(fpga_handle h, r582_block_view blk);
void r582RebootDspRev(fpga_handle h, r582_block_view blk);

// Status report writers: the block is written at out (the transmit buffer
// 16 bytes in); they return its length, or -1 for an empty buffer.
int sysStatusParamUpdate(r582_reply_room out, int index, fpga_handle h);
int bypassStatusParamUpdate(r582_reply_room out, int index, fpga_handle h);

// Log upload requested by a shell command (r582GetDspFileFlag,
// r582_transfer.h); run by the link after its reply. 0 sent; -2 no memory
// or no archive; -3 an acknowledgement did not come; -4 the chassis refused.
int R582LogTransToKVZ(fpga_handle h, int file_type);
