// The traffic the simulated card carries, as its FPGA measuring points see
// it, from one model of the stream: the port inputs the backplane brings
// (stream_model.h) and the card's own maps and filters.
//  - from board: every input map entry's source PID at the rate the bus
//    carries it, under the entry's key (bypass port x 8192 + PID);
//  - to chip: what the entry's chip filter passes, under its chip-side PID,
//    in bank 0 and the bank of the port's chip lane;
//  - from chip: a port's chip outputs (video at its encoder's rate, audio
//    0 and 1) while the port's output channel runs;
//  - to board: what the output map routes from the chip outputs, under
//    port x 8192 + output PID; an entry muted to 8191 carries nothing.
// With no port input ever loaded or cleared (the card alone with its scripted
// chassis), every PID the input map routes to a chip carries the setting's
// input video rate into the chips. The feed refreshes the model's rate
// sources on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/fpga/fpga_model.h"

namespace r582::plat {

// Count words are in units of four packets per second (6016 bit/s).
constexpr std::uint32_t rate_word_of(std::uint64_t bits_per_second) {
    std::uint64_t w = bits_per_second / 6016;
    return std::uint32_t(w > 0x1FFFF ? 0x1FFFF : w);
}

struct RateFeedSettings {
    std::uint64_t input_video_bps = 8000000;  // only without port inputs
    std::uint64_t output_audio_bps = 192000;
    int period_ms = 100;  // virtual time between refreshes; the card reads its points at most every 500 ms
};

class RateFeed {
public:
    // Bit rate a port's chip output channel carries now (its encoder's rate
    // while it runs), 0 while it does not run.
    using OutputRate = std::function<std::uint64_t(int port)>;

    RateFeed(FpgaModel& m, OutputRate output, RateFeedSettings s = {});
    ~RateFeed() { stop(); }
    RateFeed(const RateFeed&) = delete;
    RateFeed& operator=(const RateFeed&) = delete;

    // One refresh of the four points.
    void step();
    void start();
    void stop();
    // Input video PID of a port as the input map routes it; 0 when none.
    std::uint16_t input_video_pid(int port);

private:
    FpgaModel& m_;
    OutputRate output_;
    RateFeedSettings s_;
    std::atomic<bool> run_{false};
    std::thread t_;
};

}  // namespace r582::plat
