#include "platform/fpga/mailbox/mailbox_model.h"

#include <cstring>

#include "protocol/r582_link_settings.h"

namespace r582::plat {
namespace {

constexpr std::uint32_t kMagic = 0x4D424F58;  // "MBOX"

MailboxState& raw_state(FpgaModel& m) {
    return *reinterpret_cast<MailboxState*>(m.extension() + kMailboxExtOffset);
}

}  // namespace

MailboxState& mailbox_state(FpgaModel& m) {
    auto lk = m.lock();
    MailboxState& s = raw_state(m);
    if (s.magic != kMagic) {
        std::memset(&s, 0, sizeof s);
        s.magic = kMagic;
        s.strict = 1;
    }
    return s;
}

void install_mailbox(FpgaModel& m) {
    mailbox_state(m);
    m.set_write_hook(kMbxWrEnable, [](FpgaModel& mm, std::uint32_t, std::uint16_t v) {
        raw_state(mm).card_wr_enable = v;
    });
    m.set_write_hook(kMbxWrAddr, [](FpgaModel& mm, std::uint32_t, std::uint16_t v) {
        raw_state(mm).card_wr_addr = v;
    });
    m.set_write_hook(kMbxWrData, [](FpgaModel& mm, std::uint32_t, std::uint16_t v) {
        MailboxState& s = raw_state(mm);
        bool bad = false;
        if (!s.card_wr_enable) {
            ++s.counters.card_data_without_enable;
            bad = true;
        }
        if (s.card_wr_addr >= kMbxCells) {
            ++s.counters.card_addr_out_of_range;
            return;
        }
        if (!bad || !s.strict) s.to_chassis[s.card_wr_addr] = v;
    });
    m.set_write_hook(kMbxRdAddr, [](FpgaModel& mm, std::uint32_t, std::uint16_t v) {
        raw_state(mm).card_rd_addr = v;
    });
    m.set_read_hook(kMbxRdData, [](FpgaModel& mm, std::uint32_t) -> std::uint16_t {
        MailboxState& s = raw_state(mm);
        if (s.card_rd_addr >= kMbxCells) {
            ++s.counters.card_addr_out_of_range;
            return 0;
        }
        return s.to_card[s.card_rd_addr];
    });
    m.set_read_hook(kMbxChassisFlag,
                    [](FpgaModel& mm, std::uint32_t) { return raw_state(mm).chassis_flag; });
    m.set_write_hook(kMbxChassisFlag, [](FpgaModel& mm, std::uint32_t, std::uint16_t) {
        ++raw_state(mm).counters.card_chassis_flag_writes;
    });
    m.set_read_hook(kMbxCardFlag,
                    [](FpgaModel& mm, std::uint32_t) { return raw_state(mm).card_flag; });
    m.set_write_hook(kMbxCardFlag, [](FpgaModel& mm, std::uint32_t, std::uint16_t v) {
        MailboxState& s = raw_state(mm);
        ++s.counters.card_flag_writes;
        s.card_flag = v;
    });
}

void set_mailbox_strict(FpgaModel& m, bool on) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    s.strict = on;
}

MailboxCounters mailbox_counters(FpgaModel& m) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    return s.counters;
}

void clear_mailbox_counters(FpgaModel& m) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    s.counters = {};
}

void mailbox_dump(FpgaModel& m, std::uint16_t* to_chassis, std::uint16_t* to_card) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    if (to_chassis) std::memcpy(to_chassis, s.to_chassis, sizeof s.to_chassis);
    if (to_card) std::memcpy(to_card, s.to_card, sizeof s.to_card);
}

std::uint16_t ChassisWindow::read16(std::uint32_t off) {
    auto lk = m_.lock();
    MailboxState& s = raw_state(m_);
    switch (off) {
    case kWinRdData:
        if (s.win_rd_addr >= kMbxCells) {
            ++s.counters.chassis_addr_out_of_range;
            return 0;
        }
        return s.to_chassis[s.win_rd_addr];
    case kWinCardFlag: return s.card_flag;
    case kWinChassisFlag: return s.chassis_flag;
    default: return off < kWinBytes && off % 2 == 0 ? s.win_other[off / 2] : 0xFFFF;
    }
}

void ChassisWindow::write16(std::uint32_t off, std::uint16_t v) {
    auto lk = m_.lock();
    MailboxState& s = raw_state(m_);
    if (off == kWinUnlockA) {
        s.unlock_a = v;
        return;
    }
    if (off == kWinUnlockB) {
        s.unlock_b = v;
        return;
    }
    bool unlocked = s.unlock_a == link::kUnlockA && s.unlock_b == link::kUnlockB;
    if (!unlocked) {
        ++s.counters.chassis_unbracketed;
        if (s.strict) return;
    }
    switch (off) {
    case kWinWrEnable: s.win_wr_enable = v; break;
    case kWinWrAddr: s.win_wr_addr = v; break;
    case kWinRdAddr: s.win_rd_addr = v; break;
    case kWinWrData:
        if (s.win_wr_addr >= kMbxCells) {
            ++s.counters.chassis_addr_out_of_range;
            break;
        }
        if (!s.win_wr_enable) {
            ++s.counters.chassis_data_without_enable;
            if (s.strict) break;
        }
        s.to_card[s.win_wr_addr] = v;
        break;
    case kWinChassisFlag:
        ++s.counters.chassis_flag_writes;
        s.chassis_flag = v;
        break;
    case kWinCardFlag: ++s.counters.chassis_card_flag_writes; break;
    default:
        if (off < kWinBytes && off % 2 == 0) s.win_other[off / 2] = v;
        break;
    }
}

}  // namespace r582::plat
