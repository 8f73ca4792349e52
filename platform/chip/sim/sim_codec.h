// What the simulated firmware does with the channel structures it takes:
// the channel state machines (system commands on CNL, channel commands in
// ICH and OCH u32Command), the encoder's bit rate and delay, decoder frame
// counters that advance while their input channel runs, loudness values,
// logo states, the audio allocation's status, and a command log of every
// structure the chip was handed, in order, that tests assert on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/chip/sim/sim_chip.h"

namespace r582::plat::sim {

struct SimFieldChange {
    std::uint32_t offset, before, after;  // offset in the configuration part
};

// One structure handed to a chip.
struct SimCommand {
    std::uint64_t seq = 0;
    int chip = -1;
    std::uint32_t tag = 0;
    std::uint32_t index = 0;
    int command = 0;  // channel or system command carried; 0: none
    bool accepted = false;
    std::vector<SimFieldChange> changes;
    // "VEN[3]", "ICH[6] cmd 2", "OCH[1] cmd 2 rejected"; with fields:
    // "VEN[3] 28=4000000 96=0".
    std::string text(bool fields = false) const;
    std::uint32_t after(std::uint32_t offset, std::uint32_t dflt = 0) const;
    bool changed(std::uint32_t offset) const;
};

// Shared by the chips of a card, so order holds across chips.
class SimCommandLog {
public:
    void add(SimCommand c);
    std::vector<SimCommand> entries() const;
    // Entries of one chip, optionally of one tag (0: all).
    std::vector<SimCommand> of(int chip, std::uint32_t tag = 0) const;
    // text() of the entries of one chip, in order.
    std::vector<std::string> texts(int chip) const;
    void clear();
    std::size_t size() const;
    // Hears every structure as it is added (empty: none).
    void set_listener(std::function<void(const SimCommand&)> fn);

private:
    mutable std::mutex mu_;
    std::function<void(const SimCommand&)> listener_;
    std::uint64_t seq_ = 0;
    std::vector<SimCommand> entries_;
};

// Structures to refuse or never complete: tag, instance (-1 any), command
// carried (-1 any), how many times (-1 for ever).
struct SimRule {
    std::uint32_t tag = 0;
    int index = -1;
    int command = -1;
    int times = 1;
};

struct SimCodecSettings {
    std::uint32_t video_fps = 25;           // decoder frames per second
    std::uint32_t audio_rate = 48000;       // audio decoder samples per second
    std::uint32_t audio_frame_samples = 1152;  // samples per audio frame (MPEG audio)
    std::uint32_t ven_delay = 1200;   // encoder delay reported in VEN status
    std::int64_t tick_ns = 100000000; // counter refresh while channels run
};

class SimCodecModel {
public:
    // Instance address and configuration size of a tag in the firmware's
    // layout (0: no such instance).
    struct Layout {
        std::function<std::uint32_t(std::uint32_t tag, std::uint32_t index)> addr;
        std::function<std::uint32_t(std::uint32_t tag)> config_size;
        std::function<std::uint32_t(std::uint32_t tag)> count;
    };
    SimCodecModel(SimChip& chip, Layout layout) : chip_(chip), layout_(std::move(layout)) {}

    void set_log(SimCommandLog* log, int chip);
    SimCodecSettings settings() const { return set_; }
    void set_settings(const SimCodecSettings& s) { set_ = s; }
    void reject(const SimRule& r) { rejects_.push_back(r); }
    void stall(const SimRule& r) { stalls_.push_back(r); }
    void freeze(std::uint32_t tag, std::uint32_t index, bool on);

    // After the firmware laid out fresh instances.
    void booted();
    // A slot asks for `cfg` (the written configuration words) on an
    // instance: false when the firmware refuses it (it is logged).
    bool accept(std::uint32_t tag, std::uint32_t index, const std::vector<std::uint32_t>& cfg);
    // True when the slot is to be left unserved this time.
    bool stalled(std::uint32_t tag, std::uint32_t index, const std::vector<std::uint32_t>& cfg);
    // The written words replaced `before` in the instance.
    void applied(std::uint32_t tag, std::uint32_t index, const std::vector<std::uint32_t>& before,
                 const std::vector<std::uint32_t>& cfg);
    // Advances the counters; the virtual time of the next refresh (-1: none).
    std::int64_t tick(std::int64_t now);
    // Virtual time of the last refresh (-1: none yet): a counter read after
    // it shows at least the frames up to that time.
    std::int64_t refreshed_at() const { return refreshed_; }

    // State word of a channel instance (CNL, ICH, OCH).
    std::uint32_t state(std::uint32_t tag, std::uint32_t index) const;
    // Bit rate output channel `index` sends: its encoder's (VEN `index`)
    // while the channel runs, 0 otherwise. A stopped encoder keeps its
    // configured rate in its status, but sends nothing.
    std::uint32_t output_bps(std::uint32_t index) const;

private:
    // A 32-bit field of an instance's status part, 0 for no instance.
    std::uint32_t status_word(std::uint32_t tag, std::uint32_t index, std::uint32_t off) const;
    struct Counter {
        std::int64_t since = 0;  // run start; counting while running and not frozen
        std::uint32_t base = 0;
        std::uint32_t owner = 0;  // input channel that started it
        bool running = false, frozen = false;
    };
    int carried(std::uint32_t tag, std::uint32_t index, const std::vector<std::uint32_t>& cfg) const;
    bool matches(std::vector<SimRule>& rules, std::uint32_t tag, std::uint32_t index, int command);
    bool transition_ok(std::uint32_t state, int command) const;
    void log(std::uint32_t tag, std::uint32_t index, int command, bool accepted,
             const std::vector<std::uint32_t>& before, const std::vector<std::uint32_t>& cfg);
    void set_status(std::uint32_t tag, std::uint32_t index, std::uint32_t off, std::uint32_t v);
    std::uint32_t config_word(std::uint32_t tag, std::uint32_t index, std::uint32_t off) const;
    void run_counters(std::uint32_t ich, bool running, std::int64_t now);
    void refresh(std::uint32_t tag, std::uint32_t index, Counter& c, std::int64_t now);

    SimChip& chip_;
    Layout layout_;
    SimCodecSettings set_;
    SimCommandLog* log_ = nullptr;
    int chip_no_ = -1;
    std::vector<SimRule> rejects_, stalls_;
    // Frame counters by (tag, instance).
    std::map<std::pair<std::uint32_t, std::uint32_t>, Counter> counters_;
    std::int64_t refreshed_ = -1;
};

// IEEE single-precision bits of a value, as the chip carries loudness.
std::uint32_t sim_float_bits(float v);

}  // namespace r582::plat::sim
