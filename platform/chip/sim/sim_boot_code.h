// What the simulated chip's boot code leaves for the host: the version
// record at chip address 0xBE0E9000 and the diagnostic run behind the DIG
// structure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/chip/sim/sim_chip.h"

namespace r582::plat::sim {

inline constexpr std::uint32_t kBootRecordReg = 0x0E9000;  // register offset of 0xBE0E9000
inline constexpr std::uint32_t kVersionMagic = 0x4D474E4D;
inline constexpr std::uint32_t kDiagPassed = 1;

// The reflected CRC-32, bit by bit.
std::uint32_t sim_crc32(const std::uint8_t* p, std::size_t n);
// Magic, version and the CRC-32 of the record's bytes (words most
// significant byte first) taken with the CRC word 0.
std::array<std::uint32_t, 3> sim_version_record(std::uint32_t version);
void sim_write_boot_record(SimChip& chip, std::uint32_t version);
// A DIG configuration the host set: the status part reports the run done.
void sim_diag_run(SimChip& chip, std::uint32_t instance, std::uint32_t config_size);

}  // namespace r582::plat::sim
