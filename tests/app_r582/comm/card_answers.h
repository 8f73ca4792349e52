// What the card sends back over the simulated mailbox, read from the FPGA
// model's trace rather than from the mailbox: the card does not wait for the
// chassis to read, so on a loaded host its idle status report can replace an
// answer before a test looks. Sends start a span; after the card's next two
// looks at the chassis flag it has taken what was sent and answered it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/fpga/fpga_model.h"
#include "platform/fpga/mailbox/chassis_peer.h"
#include "platform/fpga/mailbox/mailbox_model.h"
#include "protocol/r582_wire.h"

namespace r582::test {

// A status or bypass report of an idle link (answers are never one).
inline bool is_idle_report(std::span<const std::uint8_t> f) {
    if (f.size() < 20 || load_u32(&f[12], kChassisOrder) <= 16) return false;
    std::uint32_t inner = load_u32(&f[16], kChassisOrder);
    return inner == 0x0A070002 || inner == 0x0A100002;
}

class CardAnswers {
public:
    CardAnswers(plat::FpgaModel& m, plat::ChassisPeer& p) : model_(m), peer_(p) {}

    // Frames from now on make up the span.
    void mark() { mark_ = model_.trace_total(); }
    void send(std::span<const std::uint8_t> frame, plat::PeerFault fault = plat::PeerFault::none) {
        mark();
        peer_.send(frame, fault);
    }
    void write_flag(std::uint16_t v) {
        mark();
        peer_.write_flag(v);
    }
    // Every frame the card announced in the span, reports included.
    std::vector<plat::CardFrame> frames() { return plat::card_frames(model_, mark_); }
    // Waits (real time, at most 60 s) for the span's first frame.
    std::optional<plat::CardFrame> first_frame() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            auto f = frames();
            if (!f.empty()) return f.front();
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Once the card has looked three times: its frames in the span that are
    // no idle report. One look may be an idle report's check for an unread
    // frame, the next the poll that reads it: its answer is written only
    // before the third.
    std::vector<plat::CardFrame> answers() {
        EXPECT_TRUE(peer_.await_card_looks(3)) << "the card stopped polling";
        std::vector<plat::CardFrame> out;
        for (auto& f : frames())
            if (!is_idle_report(f.bytes)) out.push_back(std::move(f));
        return out;
    }
    // The one answer to what the span sent, if any.
    std::optional<plat::CardFrame> answer() {
        auto a = answers();
        EXPECT_LE(a.size(), 1u) << "more than one answer";
        if (a.empty()) return std::nullopt;
        return a.back();
    }

private:
    plat::FpgaModel& model_;
    plat::ChassisPeer& peer_;
    std::uint64_t mark_ = 0;
};

}  // namespace r582::test
