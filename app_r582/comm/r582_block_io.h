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
// structure, and a port block names port 0-23 (audio: track 0-3).
bool block_accept_raw(r582_block_view blk, std::uint16_t type, std::uint32_t size, PortRule rule);

template <r582_wire_struct S>
bool block_accept(r582_block_view blk, std::uint16_t type, S& s, PortRule rule) {
    if (!block_accept_raw(blk, type, sizeof(S), rule)) return false;
    return r582_decode(blk, kCardOrder, s);
}

// Stamps a reply block (type << 16 | 2, index, own length), seals it and
// writes it at out; 0 and nothing written when it does not fit.
bool reply_fits(r582_reply_room out, std::uint32_t size, std::uint16_t type);

template <r582_wire_struct S>
int reply_put(r582_reply_room out, S& s, std::uint16_t type, int index) {
    if (!reply_fits(out, sizeof(S), type)) return 0;
    r582_stamp(s, type, R582_DIR_REPLY, std::uint32_t(index));
    r582_seal(s, kCardOrder);
    r582_encode(s, out, kCardOrder);
    return int(sizeof(S));
}

}  // namespace r582::comm
