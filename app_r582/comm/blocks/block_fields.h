// The block translation tables read from outside the set path: which field
// of a chassis block lands in which registry entry. The set handlers apply
// the same tables under the same conditions.
#pragma once

#include <cstdint>

#include "app_r582/comm/blocks/block_common.h"

namespace r582::blocks {

// For a block of `type` and `index` (port, track << 16 for audio), in the
// card's present state (multi-screen ports, pass-through ports): every field
// a table carries into a registry entry, in table order. None for a block
// type without tables and for a port the card does not have.
field_list table_fields(std::uint16_t type, std::uint32_t index);

}  // namespace r582::blocks
