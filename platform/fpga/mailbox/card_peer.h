// A scripted card for tests of the chassis side: drives the card's mailbox
// registers (0x040-0x04E) like the card application does — the two-code
// start handshake, frames from cell 0 announced by a counter in the low
// byte of the card flag, a reply to every chassis frame, status reports
// when idle — and lets a test choose report fields, send frames of its
// own, drop, delay or damage answers and restart the card at any moment.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/fpga/mailbox/mailbox_model.h"
#include "protocol/r582_blocks.h"

namespace r582::plat {

enum class CardFault {
    none,
    drop,     // the answer is never written
    corrupt,  // one bit of the answer flipped after its checksum was made
    unannounced,  // written whole, the flag left for announce()
};

// One chassis frame as the card read it.
struct CardRx {
    std::int64_t at_ms;  // virtual time of the read
    std::vector<std::uint8_t> frame;  // paramLen bytes (card order), or 4096 when paramLen is bad
    bool valid;  // length and checksum right
    std::uint32_t type() const;  // block type of the outer header
    std::uint32_t index() const;
};

class CardPeer {
public:
    // Installs the card-side mailbox registers on m (once per process).
    explicit CardPeer(FpgaModel& m);
    ~CardPeer();
    CardPeer(const CardPeer&) = delete;
    CardPeer& operator=(const CardPeer&) = delete;

    // ---- primitives (the test's own thread) ----
    void write_flag(std::uint16_t v);
    std::uint16_t chassis_flag();
    // Start code 1, wait for its echo (bits 12-15), start code 2, wait for
    // the chassis to answer it (bits 8-11, or any other change). False on
    // timeout or when a restart was asked meanwhile.
    bool handshake(std::int64_t timeout_ms);
    // Writes the frame (card order) from cell 0 and announces it.
    void send(std::span<const std::uint8_t> frame, CardFault fault = CardFault::none);
    // Announces the last frame sent unannounced: a card slow to finish it.
    void announce();
    // Waits for a new chassis flag and reads the frame it announces.
    std::optional<CardRx> receive(std::int64_t timeout_ms);

    // ---- the scripted card (a thread of its own) ----
    // Handshake, the start notice, then every chassis frame is read and
    // answered; after `idle_report_polls` polls without a frame the status
    // report goes out (0: never).
    void start();
    void stop();
    // The card starts over at its next poll, from the handshake.
    void restart();
    // Before the handshake's first code (a card still booting): the card
    // does nothing until `boot_ms` have passed after each (re)start.
    void set_boot_ms(int ms) { boot_ms_ = ms; }
    void set_poll_ms(int ms) { poll_ms_ = ms; }
    void set_idle_report_polls(int polls) { idle_report_polls_ = polls; }
    // The next n answers suffer `fault`; a negative n: every answer.
    void set_answer_fault(CardFault fault, int n);
    // Each answer waits this long first (virtual ms); the first answer after
    // a handshake waits `first_ms` instead, as a card still busy starting.
    void set_answer_delay_ms(int ms) { answer_delay_ms_ = ms; }
    void set_first_answer_delay_ms(int first_ms) { first_answer_delay_ms_ = first_ms; }
    // The first answer after a handshake also waits until `ready` says so
    // (asked every poll): a card held until the chassis has done something,
    // whatever the host's pace. Empty: no such wait.
    void set_first_answer_hold(std::function<bool()> ready);
    // A card that does not look before it reports: on each new chassis
    // frame it sends a status report at once and reads the frame `ms` later
    // (0: off).
    void set_report_before_read_ms(int ms) { report_before_read_ms_ = ms; }
    // Stops answering after the first start code: the card dies mid-handshake.
    void set_die_in_handshake(bool on) { die_in_handshake_ = on; }
    // A frame of the test's own goes out at the card's next poll.
    void queue_frame(std::vector<std::uint8_t> frame);
    // Fields of the status report (applied to a zeroed report).
    void set_status(std::function<void(r582_sys_stat_t&)> fill);

    // What the scripted card did.
    std::vector<CardRx> received();
    int handshakes_done() const { return handshakes_.load(); }
    int answers_sent() const { return answers_.load(); }
    int reports_sent() const { return reports_.load(); }
    void clear_received();

    // ---- frames as the card application builds them ----
    static std::vector<std::uint8_t> config_dsp_frame();
    // The container of the status report (3292 bytes).
    static std::vector<std::uint8_t> status_frame(const std::function<void(r582_sys_stat_t&)>& fill);
    // The container of the bypass status report (3968 bytes).
    static std::vector<std::uint8_t> bypass_frame(const std::function<void(r582_bypass_stat_t&)>& fill);
    // A logo block reporting sizes for a port (index unchecked on purpose).
    static std::vector<std::uint8_t> logo_frame(std::uint32_t index, std::uint32_t width,
                                                std::uint32_t height);
    // The answer to a chassis frame: a reply container with a block for
    // each video, audio, TS send, TS receive and statistical-multiplex block
    // set by the chassis (direction 2, its index): the video block echoed,
    // the others header only.
    static std::vector<std::uint8_t> reply_frame(std::span<const std::uint8_t> chassis_frame);

private:
    void run();
    bool wait_chassis(const std::function<bool(std::uint16_t)>& pred, std::int64_t timeout_ms);
    void write_cells(std::span<const std::uint8_t> frame);
    bool sleep_unless_restart(std::int64_t ms);

    FpgaModel& m_;
    std::uint16_t card_counter_ = 1;  // card thread only
    std::uint16_t chassis_seen_ = 0;
    std::atomic<bool> run_{false};
    std::atomic<bool> threaded_{false};
    std::atomic<bool> restart_{false};
    std::atomic<int> boot_ms_{0}, poll_ms_{10}, idle_report_polls_{50}, answer_delay_ms_{0}, first_answer_delay_ms_{0},
        report_before_read_ms_{0};
    std::atomic<bool> die_in_handshake_{false};
    std::atomic<int> handshakes_{0}, answers_{0}, reports_{0};
    std::mutex mu_;  // guards what follows
    CardFault fault_ = CardFault::none;
    int fault_left_ = 0;
    std::deque<std::vector<std::uint8_t>> queued_;
    std::function<void(r582_sys_stat_t&)> status_fill_;
    std::function<bool()> first_answer_hold_;
    std::vector<CardRx> received_;
    std::thread thread_;
};

}  // namespace r582::plat
