// The traffic the simulated card carries, as its FPGA measuring points see
// it: every port whose input map routes a video PID to a chip gets an input
// rate on that PID at the into-chips point, and a port's chip outputs
// (video, audio 0 and 1) have a rate at the out-of-chips point only while
// the port's chip output channel runs. The feed refreshes the model's rate
// source on its own thread.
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
    std::uint64_t input_video_bps = 8000000;
    std::uint64_t output_audio_bps = 192000;
    int period_ms = 20;  // virtual time between refreshes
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

    // One refresh of both points.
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
