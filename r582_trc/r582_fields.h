// Helpers the module's setters and packet builders share.
#pragma once

#include <cstdint>

#include "protocol/r582_wire.h"
#include "r582_trc/r582_param.h"

namespace r582::trc {

// A port outside 0 to 23.
constexpr bool bad_port(int port) { return port < 0 || port >= R582_PORT_NUM; }

// Stores `value` in `*field`; 1 when that changed the field, else 0.
template <class T, class V> constexpr int set(T* field, V value) {
    if (*field == T(value)) return 0;
    *field = T(value);
    return 1;
}

// 16-bit words of a transport packet or a backplane record, first byte high.
inline void put16(std::uint8_t* p, unsigned v) { store_u16(p, WordOrder::big, std::uint16_t(v)); }
inline std::uint16_t rd16(const std::uint8_t* p) { return load_u16(p, WordOrder::big); }

}  // namespace r582::trc
