/*
 * Works the mailbox from the chassis's end through a ChassisWindow, and builds the sealed frames a
 * test sends that way. A run goes from echo_handshake() to send() and receive(), with
 * card_flag_seen_ carrying the last card flag from one to the next so that a different value means
 * a new frame. The sequence members have no lock, so one thread should own a peer. Containers are
 * sealed from the inside out, because the outer checksum covers the blocks.
 */
#include "platform/fpga/mailbox/chassis_peer.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/common/clock.h"
#include "protocol/r582_link_settings.h"
#include "protocol/r582_wire.h"

namespace r582::plat {

// Both registers must hold their codes at once; the window counts any other write as unbracketed
// and, when strict, ignores it.
void ChassisPeer::unlock() {
    w_.write16(kWinUnlockA, link::kUnlockA);
    w_.write16(kWinUnlockB, link::kUnlockB);
}

void ChassisPeer::relock() {
    w_.write16(kWinUnlockA, 0);
    w_.write16(kWinUnlockB, 0);
}

void ChassisPeer::set_reg(std::uint32_t off, std::uint16_t v) {
    unlock();
    w_.write16(off, v);
    relock();
}

std::optional<std::uint16_t> ChassisPeer::wait_card_flag(
    const std::function<bool(std::uint16_t)>& pred, std::int64_t timeout_ms, int poll_ms) {
    std::int64_t end = now_ms() + timeout_ms;
    for (;;) {
        std::uint16_t f = card_flag();
        // Returns the very value that was tested. Reading the flag again could give a later one.
        if (pred(f)) return f;
        if (now_ms() >= end) return std::nullopt;
        sleep_ms(poll_ms);
    }
}

// Looks are made by the card's own thread, so the limit runs on the host's clock. If the count
// stands at 10 and n is 2, this waits for 12; clearing the counters meanwhile would move the goal
// away.
bool ChassisPeer::await_card_looks(std::uint64_t n, int real_ms) {
    auto looks = [this] { return mailbox_counters(w_.model()).card_chassis_flag_reads; };
    const std::uint64_t want = looks() + n;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
    while (looks() < want) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool ChassisPeer::echo_handshake(std::int64_t timeout_ms) {
    auto c1 = wait_card_flag(
        [](std::uint16_t f) { return (f & link::kStartCode1Mask) == link::kStartCode1; },
        timeout_ms);
    if (!c1) return false;
    // Sends back the value as read, not the constant, so bits outside the mask are echoed too.
    write_flag(*c1);
    auto c2 = wait_card_flag(
        [](std::uint16_t f) { return f != 0 && (f & link::kStartCode2Mask) == link::kStartCode2 &&
                                     (f & link::kStartCode1Mask) == 0; },
        timeout_ms);
    if (!c2) return false;
    // Marks code 2 as seen, so the first receive() waits for the card's next flag.
    card_flag_seen_ = *c2;
    write_flag(*c2);
    return true;
}

void ChassisPeer::write_cells(std::span<const std::uint8_t> frame) {
    unlock();
    w_.write16(kWinWrEnable, 1);
    std::size_t cells = (frame.size() + 1) / 2;
    for (std::size_t k = 0; k < cells; ++k) {
        // The first byte goes in the low half: 0x12, 0x34 become 0x3412. An odd last byte leaves
        // the high half 0.
        std::uint16_t v = frame[2 * k];
        if (2 * k + 1 < frame.size()) v |= std::uint16_t(frame[2 * k + 1]) << 8;
        w_.write16(kWinWrAddr, std::uint16_t(k));
        w_.write16(kWinWrData, v);
    }
    w_.write16(kWinWrEnable, 0);
    relock();
}

void ChassisPeer::send(std::span<const std::uint8_t> frame, PeerFault fault) {
    // The number is used up even when the frame is dropped, so the next flag shows a gap.
    std::uint16_t seq = send_seq_++;
    if (fault == PeerFault::drop) return;
    if (fault == PeerFault::corrupt) {
        std::vector<std::uint8_t> bad(frame.begin(), frame.end());
        if (bad.size() > 8) bad[8] ^= 1;
        write_cells(bad);
    } else {
        write_cells(frame);
    }
    write_flag(seq);
    // A second number for the same cells: 5 and then 6, with nothing rewritten.
    if (fault == PeerFault::duplicate) write_flag(send_seq_++);
}

std::optional<std::vector<std::uint8_t>> ChassisPeer::receive(std::int64_t timeout_ms,
                                                             std::size_t len) {
    std::uint16_t seen = card_flag_seen_;
    auto f = wait_card_flag([seen](std::uint16_t v) { return v != seen; }, timeout_ms, 1);
    if (!f) return std::nullopt;
    if (read_delay_ms_ > 0) sleep_ms(read_delay_ms_);
    // A slow reader takes whatever flag stands now; frames in between are lost.
    card_flag_seen_ = card_flag();
    std::vector<std::uint8_t> out(len);
    // Reading needs the bracket too, because the read address is a register write. The bytes come
    // back unchecked, whatever their length word says.
    unlock();
    for (std::size_t k = 0; k < (len + 1) / 2; ++k) {
        w_.write16(kWinRdAddr, std::uint16_t(k));
        std::uint16_t v = w_.read16(kWinRdData);
        out[2 * k] = std::uint8_t(v);
        if (2 * k + 1 < len) out[2 * k + 1] = std::uint8_t(v >> 8);
    }
    relock();
    return out;
}

std::vector<std::uint8_t> peer_frame(std::uint32_t paramId, std::uint32_t index,
                                     std::uint32_t paramLen) {
    // At least 16 bytes, rounded up to whole words: 5 gives 16 and 18 gives 20. The length word
    // still carries paramLen as passed.
    std::vector<std::uint8_t> f((std::max<std::uint32_t>(paramLen, 16) + 3) & ~3u, 0);
    set_head_word(f, kChassisOrder, 0, paramId);
    set_head_word(f, kChassisOrder, 2, index);
    set_head_word(f, kChassisOrder, 3, paramLen);
    block_seal(f, kChassisOrder);
    return f;
}

void stamp_port_blocks(r582_port_param_t& pc, std::uint32_t p, std::uint16_t dir) {
    r582_stamp(pc.CtlParams, R582_CTL_CMD, dir, p);
    r582_stamp(pc.VidParams, R582_VID_CMD, dir, p);
    // Track 2 of port 3 gets index 0x00020003.
    for (std::uint32_t t = 0; t < 4; ++t) r582_stamp(pc.AudParams[t], R582_AUD_CMD, dir, p | t << 16);
    r582_stamp(pc.IpsndParams, R582_TS_SND_CMD, dir, p);
    r582_stamp(pc.TsRcvParams, R582_TS_RCV_CMD, dir, p);
    r582_stamp(pc.LogoParams, R582_LOGO_CMD, dir, p);
    r582_stamp(pc.MultiScreenParams, R582_MULTI_SCREEN_CMD, dir, p);
    r582_stamp(pc.StatmuxParams, R582_STATMUX_CMD, dir, p);
}

void seal_port_container(r582_port_param_t& pc, std::uint32_t p, WordOrder o) {
    r582_seal(pc.CtlParams, o);
    r582_seal(pc.VidParams, o);
    for (auto& a : pc.AudParams) r582_seal(a, o);
    r582_seal(pc.IpsndParams, o);
    r582_seal(pc.TsRcvParams, o);
    r582_seal(pc.LogoParams, o);
    r582_seal(pc.MultiScreenParams, o);
    r582_seal(pc.StatmuxParams, o);
    // The container is stamped and sealed after its blocks; a later change to a block would spoil
    // both checksums.
    r582_stamp(pc, R582_SET_CMD, R582_DIR_SET, p);
    r582_seal(pc, o);
}

std::vector<std::uint8_t> peer_port_container(std::uint32_t port,
                                              const std::function<void(r582_port_param_t&)>& fill) {
    auto pc = std::make_unique<r582_port_param_t>();  // zeroed
    stamp_port_blocks(*pc, port, R582_DIR_SET);
    // Set before fill runs, so a test can still choose a bypass port.
    pc->TsRcvParams.bypass_port_number = 255;
    if (fill) fill(*pc);
    seal_port_container(*pc, port, kChassisOrder);
    std::vector<std::uint8_t> b(sizeof *pc);
    r582_encode(*pc, b, kChassisOrder);
    return b;
}

}  // namespace r582::plat
