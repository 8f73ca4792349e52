// A scripted chassis for tests: drives the chassis window like the chassis
// module does (every write inside the unlock pair, frames from cell 0, the
// flag as a running sequence) and lets a test echo the handshake, send
// frames, read the card's answers, read slowly, and lose, repeat or damage
// a frame on purpose.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/fpga/mailbox/mailbox_model.h"
#include "protocol/r582_blocks.h"

namespace r582::plat {

enum class PeerFault {
    none,
    drop,       // the frame never reaches the mailbox (its sequence value is used up)
    duplicate,  // written once, announced twice
    corrupt,    // one bit of the index word flipped after the checksum was made
};

class ChassisPeer {
public:
    explicit ChassisPeer(ChassisWindow& w) : w_(w) {}

    // Bracketed register write and plain read.
    void set_reg(std::uint32_t off, std::uint16_t v);
    std::uint16_t read_reg(std::uint32_t off) { return w_.read16(off); }
    void write_flag(std::uint16_t v) { set_reg(kWinChassisFlag, v); }
    std::uint16_t card_flag() { return w_.read16(kWinCardFlag); }

    // Polls the card flag (every poll_ms of virtual time) until pred holds;
    // the value that satisfied it, or nothing after timeout_ms.
    std::optional<std::uint16_t> wait_card_flag(const std::function<bool(std::uint16_t)>& pred,
                                                std::int64_t timeout_ms, int poll_ms = 2);
    // Waits, in real time, until the card has looked at the chassis flag `n`
    // more times. The link takes a frame and answers it between two looks, so
    // after two looks whatever it makes of the frames sent so far is done.
    // False when the card stopped looking within real_ms.
    bool await_card_looks(std::uint64_t n, int real_ms = 60000);
    // Echoes the card's two start codes as they appear. False on timeout.
    bool echo_handshake(std::int64_t timeout_ms);

    // Writes a frame (bytes in the chassis's order) from cell 0 and announces
    // it with the next sequence value.
    void send(std::span<const std::uint8_t> frame, PeerFault fault = PeerFault::none);
    std::uint16_t send_seq() const { return send_seq_; }

    // Waits for a card flag different from the last seen, waits the reader
    // delay, then reads `len` bytes from cell 0 (chassis order).
    std::optional<std::vector<std::uint8_t>> receive(std::int64_t timeout_ms,
                                                     std::size_t len = 4096);
    void set_read_delay_ms(int ms) { read_delay_ms_ = ms; }
    // The last card flag taken as seen (receive stores it before reading).
    std::uint16_t last_card_flag() const { return card_flag_seen_; }
    void set_last_card_flag(std::uint16_t v) { card_flag_seen_ = v; }

private:
    void unlock();
    void relock();
    void write_cells(std::span<const std::uint8_t> frame);

    ChassisWindow& w_;
    std::uint16_t send_seq_ = 1;
    std::uint16_t card_flag_seen_ = 0;
    int read_delay_ms_ = 0;
};

// A sealed frame built on the chassis side: the block's header words set,
// checksum computed over paramLen / 4 words.
std::vector<std::uint8_t> peer_frame(std::uint32_t paramId, std::uint32_t index,
                                     std::uint32_t paramLen);

// Stamps every block of a port container for port p with direction dir
// (audio tracks in the high half of the index).
void stamp_port_blocks(r582_port_param_t& pc, std::uint32_t p, std::uint16_t dir);
// Seals every block in the sender's order o, then stamps and seals the
// container itself (direction 1, port p).
void seal_port_container(r582_port_param_t& pc, std::uint32_t p, WordOrder o);

// A port container as the chassis module lays it out: every block stamped
// for the port, no bypass port, `fill` changes fields, then each block and
// the container sealed.
std::vector<std::uint8_t> peer_port_container(std::uint32_t port,
                                              const std::function<void(r582_port_param_t&)>& fill);

}  // namespace r582::plat
