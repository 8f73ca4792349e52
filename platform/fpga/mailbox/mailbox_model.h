// Mailbox of the card FPGA on the FPGA model: two RAMs of 2048 16-bit cells
// (card to chassis, chassis to card) that keep their contents between
// frames, the two flag registers, and both views onto them:
//  - the card's registers 0x040-0x04E, installed as hooks on the model;
//  - the chassis's slot window (0x20-0x34: cell latches, flags, the
//    write-unlock pair that must bracket every chassis write), reached
//    through ChassisWindow.
// The state sits in the model's extension area, so a card process and a
// chassis process that share one model see the same mailbox.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fpga/fpga_model.h"
#include "protocol/r582_link_settings.h"

namespace r582::plat {

// Card-side registers.
inline constexpr std::uint32_t kMbxWrEnable = 0x040;
inline constexpr std::uint32_t kMbxWrAddr = 0x042;
inline constexpr std::uint32_t kMbxWrData = 0x044;
inline constexpr std::uint32_t kMbxRdAddr = 0x046;
inline constexpr std::uint32_t kMbxRdData = 0x048;
inline constexpr std::uint32_t kMbxChassisFlag = 0x04C;
inline constexpr std::uint32_t kMbxCardFlag = 0x04E;

// Chassis window registers.
inline constexpr std::uint32_t kWinWrEnable = 0x20;
inline constexpr std::uint32_t kWinWrData = 0x22;
inline constexpr std::uint32_t kWinWrAddr = 0x24;
inline constexpr std::uint32_t kWinRdData = 0x26;
inline constexpr std::uint32_t kWinRdAddr = 0x28;
inline constexpr std::uint32_t kWinChassisFlag = 0x2C;
inline constexpr std::uint32_t kWinCardFlag = 0x2E;
inline constexpr std::uint32_t kWinUnlockA = 0x32;
inline constexpr std::uint32_t kWinUnlockB = 0x34;
inline constexpr std::uint32_t kWinBytes = 0x200;

inline constexpr std::size_t kMbxCells = link::kMailboxCells;

struct MailboxCounters {
    // Card side.
    std::uint64_t card_data_without_enable;  // 0x044 written while 0x040 is 0
    std::uint64_t card_addr_out_of_range;    // cell address >= 2048 used
    std::uint64_t card_chassis_flag_writes;  // writes to the read-only 0x04C
    std::uint64_t card_flag_writes;
    // Chassis side.
    std::uint64_t chassis_unbracketed;       // a write outside the unlock pair
    std::uint64_t chassis_data_without_enable;
    std::uint64_t chassis_addr_out_of_range;
    std::uint64_t chassis_card_flag_writes;  // writes to the read-only 0x2E
    std::uint64_t chassis_flag_writes;
};

// Lives in the model's extension area (POD, process-shareable).
struct MailboxState {
    std::uint32_t magic;
    std::uint8_t strict;  // refuse (not only count) bad accesses; default on
    std::uint16_t to_chassis[kMbxCells];
    std::uint16_t to_card[kMbxCells];
    std::uint16_t card_wr_enable, card_wr_addr, card_rd_addr;
    std::uint16_t chassis_flag;  // written by the chassis, read by the card
    std::uint16_t card_flag;     // written by the card, read by the chassis
    std::uint16_t win_wr_enable, win_wr_addr, win_rd_addr, unlock_a, unlock_b;
    std::uint16_t win_other[kWinBytes / 2];  // other window registers, stored as written
    MailboxCounters counters;
};

// Offset of the mailbox in the extension area and the room it reserves.
inline constexpr std::size_t kMailboxExtOffset = ext::kMailbox.offset;
inline constexpr std::size_t kMailboxExtBytes = ext::kMailbox.bytes;
static_assert(sizeof(MailboxState) <= kMailboxExtBytes);

// The mailbox state of a model (initialised on first use).
MailboxState& mailbox_state(FpgaModel& m);

// Installs the card-side registers on this process's model object. Call once
// per process that runs card code on the model.
void install_mailbox(FpgaModel& m);

// Strict mode (default): bad accesses are counted and have no effect; off:
// counted and carried out.
void set_mailbox_strict(FpgaModel& m, bool on);
MailboxCounters mailbox_counters(FpgaModel& m);
void clear_mailbox_counters(FpgaModel& m);
// Copies of the two RAMs (tests).
void mailbox_dump(FpgaModel& m, std::uint16_t* to_chassis, std::uint16_t* to_card);

// The chassis's slot window onto the same model: single 16-bit accesses at
// window offsets, with the write-unlock rule.
class ChassisWindow {
public:
    explicit ChassisWindow(FpgaModel& m) : m_(m) { mailbox_state(m); }
    std::uint16_t read16(std::uint32_t off);
    void write16(std::uint32_t off, std::uint16_t value);
    FpgaModel& model() { return m_; }

private:
    FpgaModel& m_;
};

}  // namespace r582::plat
