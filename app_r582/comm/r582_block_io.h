// Reading a received block into its structure and writing a reply block,
// with the checks every set handler makes.
#pragma once

#include <cstdint>

#include "app_r582/comm/r582ParaSet.h"
#include "protocol/r582_blocks.h"

namespace r582::comm {

enum class PortRule { none, port, audio };

// Decodes blk into s when, in this order: the type matches, the direction
// bit is set, the checksum holds; and the block is no shorter than its
// structure, and the index names a port 0-23 with a high half of 0 (audio:
// track 0-3; card-wide blocks: any low half).
// `sum_err`, when given, is logged (err) with the received and the computed
// checksum when the checksum fails.
bool block_accept_raw(r582_block_view blk, std::uint16_t type, std::uint32_t size, PortRule rule,
                      const char* sum_err = nullptr);

template <r582_wire_struct S>
bool block_accept(r582_block_view blk, std::uint16_t type, S& s, PortRule rule,
                  const char* sum_err = nullptr) {
    if (!block_accept_raw(blk, type, sizeof(S), rule, sum_err)) return false;
    return r582_decode(blk, kCardOrder, s);
}

// True when a reply block of `size` bytes fits at out; logs the drop when not.
bool reply_fits(r582_reply_room out, std::uint32_t size, std::uint16_t type);

}  // namespace r582::comm
