// Values the card application, the chassis module and the FPGA model must
// agree on. Changing one here changes it for every side at once.
#pragma once

#include <cstdint>

namespace r582::link {

// Start handshake: one nibble marks both codes, in bits 12-15 for the first
// and in bits 8-11 for the second, so the chassis can tell them apart.
inline constexpr std::uint16_t kStartNibble = 0x5;
inline constexpr std::uint16_t kStartCode1 = kStartNibble << 12;  // 0x5000
inline constexpr std::uint16_t kStartCode2 = kStartNibble << 8;   // 0x0500
inline constexpr std::uint16_t kStartCode1Mask = 0xF000;
inline constexpr std::uint16_t kStartCode2Mask = 0x0F00;

// Write-unlock pair of the chassis window: A to 0x32 and B to 0x34 before a
// register write, 0 to both after it.
inline constexpr std::uint16_t kUnlockA = 0xA55A;
inline constexpr std::uint16_t kUnlockB = 0x5AA5;

// `index` word of the 16-byte SET acknowledgement.
inline constexpr std::uint32_t kSetMarker = 0x52583832;

// Mailbox geometry: one frame per direction.
inline constexpr std::uint32_t kMailboxBytes = 4096;
inline constexpr std::uint32_t kMailboxCells = kMailboxBytes / 2;
inline constexpr std::uint32_t kFrameMin = 16;

// FPGA register values agreed with the FPGA design.
inline constexpr std::uint16_t kFpgaResetAssert = 0x0000;  // to 0x002
// To 0x010: a pulse starts with this value and ends with the next other
// value written (1 after the defaults, 0 after a capture re-arm).
inline constexpr std::uint16_t kFpgaPulseValue = 0x0002;
inline constexpr std::uint16_t kFpgaTestPattern = 0x55AA;  // to 0x060 and back
inline constexpr std::uint16_t kFpgaCcClear = 0x0001;      // to 0x006

}  // namespace r582::link
