/*
 * Plays the card's end of the mailbox, either one primitive at a time on the caller's thread or as
 * a scripted loop in run(). A pass of that loop receives a frame, has reply_frame() build the
 * answer from it, and sends the answer as cells first and flag second. handshake() comes before
 * this traffic, because it sets card_counter_ and chassis_seen_, the two values that tell a new
 * announcement from an old one. Those two have no lock, so one thread at a time may use the
 * primitives. Test settings reach the loop through atomics or under mu_.
 */
#include "platform/fpga/mailbox/card_peer.h"

#include <algorithm>
#include <memory>

#include "platform/common/clock.h"
#include "protocol/r582_link_settings.h"
#include "protocol/r582_wire.h"

namespace r582::plat {
namespace {

constexpr std::size_t kMbxBytes = link::kMailboxBytes;

// A frame that is nothing but its header. Sealing comes last because the checksum takes in the
// words set above it.
std::vector<std::uint8_t> head_only(std::uint32_t paramId) {
    std::vector<std::uint8_t> f(kHeadBytes, 0);
    set_head_word(f, kCardOrder, 0, paramId);
    set_head_word(f, kCardOrder, 3, std::uint32_t(kHeadBytes));
    block_seal(f, kCardOrder);
    return f;
}

// A container head (paramId 0x0A010000, as the card's own frames carry) in
// front of the given blocks.
std::vector<std::uint8_t> container(std::span<const std::uint8_t> blocks) {
    // The blocks must already be sealed, since only the outer head is written here. With no blocks
    // the result is a bare header whose length word is kHeadBytes.
    std::vector<std::uint8_t> f(kHeadBytes + blocks.size(), 0);
    std::copy(blocks.begin(), blocks.end(), f.begin() + kHeadBytes);
    set_head_word(f, kCardOrder, 0, r582_param_id(R582_SET_CMD, R582_DIR_STORED));
    set_head_word(f, kCardOrder, 3, std::uint32_t(f.size()));
    block_seal(f, kCardOrder);
    return f;
}

// Turns a finished struct into bytes in card order. Callers stamp and seal it first, because
// nothing here touches its head.
template <class S> std::vector<std::uint8_t> encoded(const S& s) {
    std::vector<std::uint8_t> b(sizeof(S));
    r582_encode(s, b, kCardOrder);
    return b;
}

// A report the card sends on its own, in its container.
template <class R, class Cmd> std::vector<std::uint8_t> report_frame(Cmd cmd, const std::function<void(R&)>& fill) {
    // The order matters: fill runs first, so the stamp overwrites anything it put in the head, and
    // the seal comes last, so the checksum covers the filled fields. An empty fill leaves the
    // report as created.
    auto r = std::make_unique<R>();
    if (fill) fill(*r);
    r582_stamp(*r, cmd, R582_DIR_REPLY, 0);
    r582_seal(*r, kCardOrder);
    return container(encoded(*r));
}

// A reply block of `len` zero bytes naming the index of the block it answers.
std::vector<std::uint8_t> reply_head(std::uint16_t type, std::span<const std::uint8_t> blk, std::size_t len) {
    std::vector<std::uint8_t> b(len, 0);
    set_head_word(b, kCardOrder, 0, r582_param_id(type, R582_DIR_REPLY));
    set_head_word(b, kCardOrder, 2, head_word(blk, kCardOrder, 2));
    set_head_word(b, kCardOrder, 3, std::uint32_t(len));
    block_seal(b, kCardOrder);
    return b;
}

}  // namespace

// Word 0 holds the type in its high half and the direction in its low half, so 0x0A010000 gives
// type 0x0A01.
std::uint32_t CardRx::type() const { return head_word(frame, kCardOrder, 0) >> 16; }
std::uint32_t CardRx::index() const { return head_word(frame, kCardOrder, 2); }

// Keeps a reference to m, so the model must outlive this peer.
CardPeer::CardPeer(FpgaModel& m) : m_(m) { install_mailbox(m); }

// The thread has to be joined before the members it uses go away; destroying a joinable
// std::thread would end the process.
CardPeer::~CardPeer() { stop(); }

void CardPeer::write_flag(std::uint16_t v) { m_.write(kMbxCardFlag, v); }
// Reading this register has side effects in the model: it counts as a look by the card and can
// settle whether a chassis frame was taken. An extra read therefore changes what the overwrite
// records say.
std::uint16_t CardPeer::chassis_flag() { return m_.read(kMbxChassisFlag); }

// False means a restart or a stop cut the sleep short. run_ counts only once threaded_ is set, so
// a test using the primitives without start() is not taken for a stopped card.
bool CardPeer::sleep_unless_restart(std::int64_t ms) {
    std::int64_t end = now_ms() + ms;
    while (now_ms() < end) {
        if (restart_ || (threaded_ && !run_)) return false;
        // Sleeps in slices of at most 2 ms so that a restart is noticed soon; 5 ms goes as 2, 2
        // and 1 if the clock moves by just that much.
        sleep_ms(std::min<std::int64_t>(2, end - now_ms()));
    }
    return !restart_;
}

bool CardPeer::wait_chassis(const std::function<bool(std::uint16_t)>& pred, std::int64_t timeout_ms) {
    std::int64_t end = now_ms() + timeout_ms;
    for (;;) {
        // The predicate is tried before the deadline, so a timeout of 0 still gives one look.
        // run() polls with receive(0) on the strength of this.
        if (pred(chassis_flag())) return true;
        if (now_ms() >= end || restart_ || (threaded_ && !run_)) return false;
        sleep_ms(poll_ms_);
    }
}

bool CardPeer::handshake(std::int64_t timeout_ms) {
    write_flag(link::kStartCode1);
    if (!wait_chassis([](std::uint16_t f) { return (f & link::kStartCode1Mask) == link::kStartCode1; },
                      timeout_ms))
        return false;
    // Leaves start code 1 standing in the card flag, with the chassis's echo already given.
    if (die_in_handshake_) return false;
    // Taken before code 2 goes out. Read afterwards, it could already hold a quick answer, and the
    // wait below would then miss the change.
    std::uint16_t seen = chassis_flag();
    write_flag(link::kStartCode2);
    if (!wait_chassis([seen](std::uint16_t f) {
            return (f & link::kStartCode2Mask) == link::kStartCode2 || f != seen;
        }, timeout_ms))
        return false;
    // Marks the chassis's answer as seen, so that receive() waits for the next change and does not
    // take the echo for a frame.
    chassis_seen_ = chassis_flag();
    // send() steps the counter before using it, so the first frame after a handshake carries 2.
    card_counter_ = 1;
    ++handshakes_;
    return true;
}

// Data lands at the address latched just before it, so the address write must come first, and a
// strict model discards data written while the enable is 0. An odd size rounds up: 5 bytes fill 3
// cells.
void CardPeer::write_cells(std::span<const std::uint8_t> frame) {
    m_.write(kMbxWrEnable, 1);
    for (std::size_t k = 0; k < (frame.size() + 1) / 2; ++k) {
        m_.write(kMbxWrAddr, std::uint16_t(k));
        m_.write(kMbxWrData, get_cell(frame, kCardOrder, k));
    }
    m_.write(kMbxWrEnable, 0);
}

void CardPeer::send(std::span<const std::uint8_t> frame, CardFault fault) {
    // The card's counter runs in the low byte, so it never looks like a
    // start code.
    card_counter_ = std::uint16_t((card_counter_ + 1) & 0xFF);
    // The counter has already moved, so after a dropped frame the next announced flag is 2 higher
    // than the last one the chassis saw.
    if (fault == CardFault::drop) return;
    if (fault == CardFault::corrupt) {
        std::vector<std::uint8_t> bad(frame.begin(), frame.end());
        // Byte 8 is the first byte of head word 2, the index. The frame was sealed earlier, so its
        // checksum no longer fits.
        if (bad.size() > 8) bad[8] ^= 1;
        write_cells(bad);
    } else {
        write_cells(frame);
    }
    // The flag goes last: the reader starts on a flag change and would otherwise find a
    // half-written frame.
    if (fault != CardFault::unannounced) announce();
}

// Repeating this without a send() in between writes the same value, which a reader that waits for
// a change does not notice.
void CardPeer::announce() { write_flag(card_counter_); }

std::optional<CardRx> CardPeer::receive(std::int64_t timeout_ms) {
    std::uint16_t seen = chassis_seen_;
    if (!wait_chassis([seen](std::uint16_t f) { return f != seen; }, timeout_ms)) return std::nullopt;
    // Takes the flag standing now, which may be newer than the one that ended the wait.
    // Announcements that close together give one read.
    chassis_seen_ = chassis_flag();
    // The whole mailbox is read because the length is known only once the head is in.
    std::vector<std::uint8_t> buf(kMbxBytes);
    for (std::size_t k = 0; k < kMbxBytes / 2; ++k) {
        m_.write(kMbxRdAddr, std::uint16_t(k));
        put_cell(buf, kCardOrder, k, m_.read(kMbxRdData));
    }
    CardRx rx{now_ms(), {}, false};
    std::uint32_t len = head_word(buf, kCardOrder, 3);
    // The range tests come before block_check, so first(len) cannot reach past the buffer.
    rx.valid = len >= link::kFrameMin && len <= kMbxBytes && block_check(std::span(buf).first(len), kCardOrder);
    // A length out of range keeps all the bytes for the test to inspect. A usable length with a
    // bad checksum still trims the frame to that length.
    if (len < link::kFrameMin || len > kMbxBytes) len = kMbxBytes;
    buf.resize(len);
    rx.frame = std::move(buf);
    return rx;
}

void CardPeer::start() {
    // A second start() while the thread has not been joined does nothing.
    if (thread_.joinable()) return;
    threaded_ = true;
    // Must be set before the thread exists, or run() could find it false and return at once.
    run_ = true;
    thread_ = std::thread([this] { run(); });
}

// May be called more than once. It must not be called from a callback on the card's thread, which
// would then join itself.
void CardPeer::stop() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
}

// Only raises a flag. The waits give up when they see it, and run() clears it when it begins the
// next life of the card.
void CardPeer::restart() { restart_ = true; }

void CardPeer::set_answer_fault(CardFault fault, int n) {
    std::lock_guard lk(mu_);
    fault_ = fault;
    fault_left_ = n;
}

void CardPeer::queue_frame(std::vector<std::uint8_t> frame) {
    std::lock_guard lk(mu_);
    queued_.push_back(std::move(frame));
}

// The callback is run on the card's thread with mu_ released, so it may call the setters of this
// class.
void CardPeer::set_first_answer_hold(std::function<bool()> ready) {
    std::lock_guard lk(mu_);
    first_answer_hold_ = std::move(ready);
}

void CardPeer::set_status(std::function<void(r582_sys_stat_t&)> fill) {
    std::lock_guard lk(mu_);
    status_fill_ = std::move(fill);
}

// Returns a copy, so the caller can go through it while the card's thread adds more.
std::vector<CardRx> CardPeer::received() {
    std::lock_guard lk(mu_);
    return received_;
}

void CardPeer::clear_received() {
    std::lock_guard lk(mu_);
    received_.clear();
}

void CardPeer::run() {
    while (run_) {
        restart_ = false;
        // A stop also ends this sleep; the outer loop condition then ends the thread.
        if (!sleep_unless_restart(boot_ms_)) continue;
        if (!handshake(60000)) {
            // A card that died mid-handshake stays silent until restarted.
            while (run_ && !restart_ && die_in_handshake_) sleep_ms(poll_ms_);
            // A handshake that timed out begins again from the boot wait and start code 1.
            continue;
        }
        send(config_dsp_frame());
        int idle = 0;
        bool first = true;
        while (run_ && !restart_) {
            std::vector<std::uint8_t> own;
            std::function<void(r582_sys_stat_t&)> fill;
            {
                // Settings are copied out under the lock and used after it is released, so neither
                // the callback nor a send holds mu_. One queued frame goes out per poll, oldest
                // first.
                std::lock_guard lk(mu_);
                if (!queued_.empty()) {
                    own = std::move(queued_.front());
                    queued_.pop_front();
                }
                fill = status_fill_;
            }
            if (!own.empty()) send(own);
            // Peeks at the flag without storing it in chassis_seen_, so receive() further down
            // still finds the frame new.
            if (int late = report_before_read_ms_; late > 0 && chassis_flag() != chassis_seen_) {
                send(status_frame(fill));
                ++reports_;
                if (!sleep_unless_restart(late)) continue;
            }
            auto rx = receive(0);
            if (rx) {
                idle = 0;
                bool valid = rx->valid;
                // Built before the frame is moved into received_, after which rx->frame can no
                // longer be read.
                std::vector<std::uint8_t> answer = valid ? reply_frame(rx->frame) : std::vector<std::uint8_t>{};
                {
                    std::lock_guard lk(mu_);
                    received_.push_back(std::move(*rx));
                }
                if (!valid) continue;  // the card drops a bad frame without answer
                CardFault f = CardFault::none;
                {
                    std::lock_guard lk(mu_);
                    // A count of 3 damages three answers and stops at 0; -1 is not counted down
                    // and so lasts until it is set again.
                    if (fault_left_ != 0) {
                        f = fault_;
                        if (fault_left_ > 0) --fault_left_;
                    }
                }
                int wait = first ? first_answer_delay_ms_.load() : answer_delay_ms_.load();
                std::function<bool()> hold;
                if (first) {
                    std::lock_guard lk(mu_);
                    hold = first_answer_hold_;
                }
                first = false;
                // Leaving the inner loop discards the answer. After a restart the outer loop
                // begins again, with `first` true once more.
                if (wait > 0 && !sleep_unless_restart(wait)) break;
                bool held = true;
                // Asks hold() once per poll. `held` turns false only when the sleep was cut short,
                // which tells a restart from a ready answer.
                while (hold && !hold() && (held = sleep_unless_restart(poll_ms_))) {
                }
                if (!held) break;
                send(answer, f);
                // Answers that were dropped, damaged or left unannounced are not counted.
                if (f == CardFault::none) ++answers_;
            } else if (idle_report_polls_ > 0 && ++idle >= idle_report_polls_) {
                idle = 0;
                send(status_frame(fill));
                ++reports_;
            }
            sleep_unless_restart(poll_ms_);
        }
    }
}

std::vector<std::uint8_t> CardPeer::config_dsp_frame() {
    return head_only(r582_param_id(R582_CONFIG_DSP, R582_DIR_STORED));
}

std::vector<std::uint8_t> CardPeer::status_frame(const std::function<void(r582_sys_stat_t&)>& fill) {
    // The struct type is deduced from the argument of fill, so the command given here has to be
    // the one that belongs to that struct.
    return report_frame(R582_STATE_CMD, fill);
}

std::vector<std::uint8_t> CardPeer::bypass_frame(const std::function<void(r582_bypass_stat_t&)>& fill) {
    return report_frame(R582_BYPASS_STAT_CMD, fill);
}

std::vector<std::uint8_t> CardPeer::logo_frame(std::uint32_t index, std::uint32_t width, std::uint32_t height) {
    r582_logo_param_t l{};
    // Each entry gets its own value, a width of 100 giving 100 to 105, so swapped entries can be
    // told apart.
    for (int k = 0; k < 6; ++k) {
        l.logoWidth[k] = width + std::uint32_t(k);
        l.logoHeight[k] = height + std::uint32_t(k);
    }
    r582_stamp(l, R582_LOGO_CMD, R582_DIR_REPLY, index);
    r582_seal(l, kCardOrder);
    return container(encoded(l));
}

std::vector<std::uint8_t> CardPeer::reply_frame(std::span<const std::uint8_t> chassis_frame) {
    std::vector<std::uint8_t> blocks;
    // The shorter of the stated and the actual length bounds the walk. The frame must hold at
    // least a full header.
    std::uint32_t len = std::min<std::uint32_t>(head_word(chassis_frame, kCardOrder, 3),
                                                std::uint32_t(chassis_frame.size()));
    // A frame that is not a set container starts at its own end, so the loop is skipped and the
    // reply is a bare container head.
    std::size_t pos = head_word(chassis_frame, kCardOrder, 0) >> 16 == R582_SET_CMD ? kHeadBytes : len;
    while (pos + kHeadBytes <= len) {
        auto blk = chassis_frame.subspan(pos);
        std::uint32_t id = head_word(blk, kCardOrder, 0), bl = head_word(blk, kCardOrder, 3);
        // A block length below a header, zero included, could stall the walk, and one past the end
        // would read outside the frame. Either ends it, keeping the replies built so far.
        if (bl < kHeadBytes || pos + bl > len) break;
        // Steps on before the filters below, so a skipped block still moves the walk forward.
        pos += bl;
        if ((id & 0xFFFF) != R582_DIR_SET) continue;
        std::vector<std::uint8_t> b;
        switch (id >> 16) {
        case R582_VID_CMD: {
            // Too short to decode: b stays empty and the block gets no reply.
            if (bl < sizeof(r582_vid_param_t)) break;
            r582_vid_param_t v{};
            r582_decode(blk.first(sizeof v), kCardOrder, v);
            // The new direction changes the head, so the block must be sealed again after this.
            // The chassis's index is kept.
            r582_stamp(v, R582_VID_CMD, R582_DIR_REPLY, v.head.index);
            r582_seal(v, kCardOrder);
            b = encoded(v);
            break;
        }
        // Header only, as the card's own builders make them.
        case R582_AUD_CMD: b = reply_head(R582_AUD_CMD, blk, sizeof(r582_aud_param_t)); break;
        case R582_TS_SND_CMD: b = reply_head(R582_TS_SND_CMD, blk, sizeof(r582_ts_snd_param_t)); break;
        case R582_TS_RCV_CMD: b = reply_head(R582_TS_RCV_CMD, blk, sizeof(r582_ts_rcv_param_t)); break;
        case R582_STATMUX_CMD: b = reply_head(R582_STATMUX_CMD, blk, sizeof(r582_statmux_param_t)); break;
        default: break;  // control, logo, multi-screen: no reply block
        }
        // A reply that would push the container past the mailbox is left out; a smaller one after
        // it may still fit.
        if (!b.empty() && blocks.size() + b.size() + kHeadBytes <= kMbxBytes)
            blocks.insert(blocks.end(), b.begin(), b.end());
    }
    return container(blocks);
}

}  // namespace r582::plat
