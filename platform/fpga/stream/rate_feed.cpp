#include "platform/fpga/stream/rate_feed.h"

#include "platform/common/clock.h"
#include "platform/fpga/stream/stream_model.h"

namespace r582::plat {
namespace {

// PIDs of the no-PID defaults the card parks unused entries on.
constexpr std::uint16_t kFirstUnset = 8190;

constexpr std::uint32_t chip_base(int port) { return std::uint32_t(port + 1) * 256; }

}  // namespace

RateFeed::RateFeed(FpgaModel& m, OutputRate output, RateFeedSettings s)
    : m_(m), output_(std::move(output)), s_(s) {}

std::uint16_t RateFeed::input_video_pid(int port) {
    std::uint16_t dst = in_pid_entry(m_, std::uint32_t(4 * port)).dst;
    return dst >= 32 && dst < kFirstUnset ? dst : 0;
}

void RateFeed::step() {
    for (int port = 0; port < kStreamPorts; ++port) {
        if (std::uint16_t pid = input_video_pid(port))
            set_rate_word(m_, kToChip, 0, pid, rate_word_of(s_.input_video_bps));
        const std::uint64_t out = output_ ? output_(port) : 0;
        const std::uint32_t base = chip_base(port);
        set_rate_word(m_, kFromChip, 0, base, rate_word_of(out));
        for (std::uint32_t a = 2; a <= 3; ++a)
            set_rate_word(m_, kFromChip, 0, base + a, out ? rate_word_of(s_.output_audio_bps) : 0);
    }
}

void RateFeed::start() {
    if (run_.exchange(true)) return;
    t_ = std::thread([this] {
        while (run_.load()) {
            step();
            sleep_ms(s_.period_ms);
        }
    });
}

void RateFeed::stop() {
    run_ = false;
    if (t_.joinable()) t_.join();
}

}  // namespace r582::plat
