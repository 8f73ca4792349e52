/*
 * Computes what the four rate measuring points see from the bus contents, the PID maps and the
 * chip filters. step takes snapshots of the bus and the maps, builds one Table per point and then
 * replaces the model's sources point by point. The last point depends on the third: to_board looks
 * its words up in from_chip, so the loop over the ports has to come first. start repeats step on a
 * thread until stop joins it.
 */
#include "platform/fpga/stream/rate_feed.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "platform/common/clock.h"
#include "platform/fpga/stream/stream_model.h"

namespace r582::plat {
namespace {

// PIDs of the no-PID defaults the card parks unused entries on.
constexpr std::uint16_t kFirstUnset = 8190;
constexpr std::uint16_t kMuted = 8191;
constexpr std::uint32_t kRateMask = 0x1FFFF;

// Port 0's chip outputs start at PID 256 and port 1's at 512. Bank 0 is the total, and each group
// of eight ports has a bank of its own: port 9 uses bank 2.
constexpr std::uint32_t chip_base(int port) { return std::uint32_t(port + 1) * 256; }
constexpr std::uint32_t lane_bank(int port) { return 1 + std::uint32_t(port / 8); }

bool routed(std::uint16_t dst) { return dst >= 32 && dst < kFirstUnset; }

// A point counts each key's packets once: entries that name the same
// packets (a PCR on the video PID) share one count.
class Table {
public:
    void add(std::uint32_t key, std::uint32_t bank, std::uint32_t word) {
        auto& w = words_[key];
        // Of several words for one key and bank the one with the higher rate stays. The mask keeps
        // the bits above the rate out of the comparison.
        if ((word & kRateMask) >= (w[bank] & kRateMask)) w[bank] = word;
    }
    std::uint32_t word(std::uint32_t key, std::uint32_t bank) const {
        auto it = words_.find(key);
        return it == words_.end() ? 0 : it->second[bank];
    }
    std::vector<RateSource> sources() const {
        std::vector<RateSource> out;
        for (const auto& [key, w] : words_) out.push_back({key, {w[0], w[1], w[2], w[3]}});
        return out;
    }

private:
    std::map<std::uint32_t, std::array<std::uint32_t, kRateBanks>> words_;
};

struct Maps {
    std::array<InPidEntry, kMapEntries> in;
    std::array<OutPidEntry, kMapEntries> out;
    std::array<bool, kMapEntries> passes;  // the entry's chip filter lets its PID through
};

Maps read_maps(FpgaModel& m) {
    Maps x;
    // stream_state takes the model lock itself, so it is called before the lock for the copy.
    // Copying both maps under one lock keeps the entries consistent with each other.
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    for (std::uint32_t i = 0; i < kMapEntries; ++i) {
        x.in[i] = s.in_pid[i];
        x.out[i] = s.out_pid[i];
        const std::uint32_t filter = i / 32;  // four entries a port, eight ports a chip
        x.passes[i] = filter < kFilterCount && routed(x.in[i].dst) && s.filter[filter][x.in[i].dst] == 1;
    }
    return x;
}

}  // namespace

RateFeed::RateFeed(FpgaModel& m, OutputRate output, RateFeedSettings s)
    : m_(m), output_(std::move(output)), s_(s) {}

std::uint16_t RateFeed::input_video_pid(int port) {
    std::uint16_t dst = in_pid_entry(m_, std::uint32_t(4 * port)).dst;
    return routed(dst) ? dst : 0;
}

void RateFeed::step() {
    const BusWords bus = bus_words(m_);
    const Maps maps = read_maps(m_);
    auto on_bus = [&](std::uint16_t pid) -> std::uint32_t {
        // The words are sorted by PID with each PID once, so searching for the pair with word 0
        // lands on the PID's own pair if it exists.
        auto it = std::lower_bound(bus.words.begin(), bus.words.end(), std::pair<std::uint16_t, std::uint32_t>{pid, 0});
        return it != bus.words.end() && it->first == pid ? it->second : 0;
    };
    Table from_board, to_chip, from_chip, to_board;
    for (int port = 0; port < kStreamPorts; ++port) {
        for (std::uint32_t k = 0; k < 4; ++k) {
            const std::uint32_t i = 4 * std::uint32_t(port) + k;
            const InPidEntry& e = maps.in[i];
            if (!bus.loaded) {
                // The card alone: its routed input video arrives at a fixed rate.
                if (k == 0 && routed(e.dst)) to_chip.add(e.dst, 0, rate_word_of(s_.input_video_bps));
                continue;
            }
            if (e.src >= kMuted) continue;
            const std::uint32_t word = on_bus(e.src);
            // Counted before the filter check, because this point lies ahead of the chip filters.
            from_board.add(std::uint32_t(e.bypass_port) * 8192 + e.src, 0, word);
            if (!maps.passes[i]) continue;
            to_chip.add(e.dst, 0, word);
            to_chip.add(e.dst, lane_bank(port), word);
        }
        const std::uint64_t out = output_ ? output_(port) : 0;
        const std::uint32_t base = chip_base(port);
        // While the port's output does not run, all words are 0, and the zero test further down
        // keeps its PIDs out of to_board.
        const std::uint32_t words[4] = {rate_word_of(out), 0, out ? rate_word_of(s_.output_audio_bps) : 0,
                                        out ? rate_word_of(s_.output_audio_bps) : 0};
        for (std::uint32_t k = 0; k < 4; ++k) {
            if (k == 1) continue;  // the chips carry the PCR in the video
            from_chip.add(base + k, 0, words[k]);
            from_chip.add(base + k, lane_bank(port), words[k]);
        }
    }
    for (const OutPidEntry& e : maps.out) {
        if (e.dst >= kMuted || e.port >= kStreamPorts || e.src == 0) continue;
        const std::uint32_t word = from_chip.word(e.src, 0);
        if (word) to_board.add(std::uint32_t(e.port) * 8192 + e.dst, 0, word);
    }
    set_rate_sources(m_, kFromBoard, from_board.sources());
    set_rate_sources(m_, kToChip, to_chip.sources());
    set_rate_sources(m_, kFromChip, from_chip.sources());
    set_rate_sources(m_, kToBoard, to_board.sources());
}

void RateFeed::start() {
    // A second start while the thread runs ends here; assigning to a std::thread that is still
    // joinable would terminate the program.
    if (run_.exchange(true)) return;
    t_ = std::thread([this] {
        while (run_.load()) {
            step();
            sleep_ms(s_.period_ms);
        }
    });
}

void RateFeed::stop() {
    // The thread looks at the flag once per round, so join can wait for a step and a whole sleep.
    run_ = false;
    if (t_.joinable()) t_.join();
}

}  // namespace r582::plat
