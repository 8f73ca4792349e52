/*
 * Acts out what the firmware does with channel structures and writes the status words a host reads
 * back. accept and stalled look at a structure before its words replace the instance's
 * configuration; applied runs once they are in place, updates the status part and logs the change.
 * Channel states live in chip memory, while test rules and decoder counter bases are held in the
 * model. tick brings running counters up to the given time. Only the command log has a lock, so
 * calls into the model itself have to be serialised by its user.
 */
#include "platform/chip/sim/sim_codec.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "platform/common/clock.h"
#include "protocol/chip/cw_structs.h"

namespace r582::plat::sim {
namespace {

constexpr std::uint32_t kCNL = cw_tag("CNL"), kICH = cw_tag("ICH"), kOCH = cw_tag("OCH"), kVEN = cw_tag("VEN"),
                        kLOG = cw_tag("LOG"), kMAL = cw_tag("MAL"), kVDC = cw_tag("VDC"), kADC = cw_tag("ADC"),
                        kAPP = cw_tag("APP");
constexpr std::uint32_t kHeaderBytes = 16;  // ID, index, size, status: not logged as changes

// Takes a byte offset: 8 reads element 2. An offset past the end reads 0, so a short structure
// behaves as if padded with zeros.
std::uint32_t word(const std::vector<std::uint32_t>& w, std::size_t off) {
    return off / 4 < w.size() ? w[off / 4] : 0;
}

// 0 can stand for "carries no command" because offset 0 lies in the header and is never a command
// field. LOG has a command word too, but applied handles it apart from the channel states.
std::size_t command_offset(std::uint32_t tag) {
    if (tag == kCNL) return cw_cnl::c_u32Command;
    if (tag == kICH) return cw_ich::c_u32Command;
    if (tag == kOCH) return cw_och::c_u32Command;
    return 0;
}

// The three letters sit in the upper three bytes of the tag; the lowest byte is not shown.
std::string tag_name(std::uint32_t tag) {
    return {char(tag >> 24), char(tag >> 16 & 0xFF), char(tag >> 8 & 0xFF)};
}

// Logo command to logo state: load makes it ready, show shows it, stop
// keeps it loaded, delete removes it.
std::uint32_t logo_state(std::uint32_t command, std::uint32_t old) {
    // Command 0 is a load, so a LOG structure whose command word is zero or cut off still makes
    // the logo ready.
    switch (command) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 1;
    case 7: return 0;
    default: return old;
    }
}

}  // namespace

std::uint32_t sim_float_bits(float v) { return std::bit_cast<std::uint32_t>(v); }

std::string SimCommand::text(bool fields) const {
    std::string s = tag_name(tag) + "[" + std::to_string(index) + "]";
    if (command) s += " cmd " + std::to_string(command);
    if (!accepted) s += " rejected";
    if (fields)
        for (const SimFieldChange& c : changes) s += " " + std::to_string(c.offset) + "=" + std::to_string(c.after);
    return s;
}

// A field rewritten with its old value is not in the list and also gives dflt; changed() tells the
// two cases apart.
std::uint32_t SimCommand::after(std::uint32_t offset, std::uint32_t dflt) const {
    for (const SimFieldChange& c : changes)
        if (c.offset == offset) return c.after;
    return dflt;
}

bool SimCommand::changed(std::uint32_t offset) const {
    return std::any_of(changes.begin(), changes.end(), [&](const SimFieldChange& c) { return c.offset == offset; });
}

// The number and the place in the list are given under one lock, so they agree across chips. The
// listener is copied and called after the lock is dropped, which lets it call entries() or of()
// without a deadlock. With several threads adding, listener calls may therefore overlap or arrive
// out of seq order.
void SimCommandLog::add(SimCommand c) {
    std::function<void(const SimCommand&)> listener;
    {
        std::lock_guard lk(mu_);
        c.seq = ++seq_;
        push_recent(entries_, c);
        listener = listener_;
    }
    if (listener) listener(c);
}

// An add() that has already copied the old listener may still call it after this returns.
void SimCommandLog::set_listener(std::function<void(const SimCommand&)> fn) {
    std::lock_guard lk(mu_);
    listener_ = std::move(fn);
}

std::vector<SimCommand> SimCommandLog::entries() const {
    std::lock_guard lk(mu_);
    return entries_;
}

std::vector<SimCommand> SimCommandLog::of(int chip, std::uint32_t tag) const {
    std::lock_guard lk(mu_);
    std::vector<SimCommand> out;
    for (const SimCommand& c : entries_)
        if (c.chip == chip && (tag == 0 || c.tag == tag)) out.push_back(c);
    return out;
}

// Takes no lock of its own: of() does, and the mutex is not recursive.
std::vector<std::string> SimCommandLog::texts(int chip) const {
    std::vector<std::string> out;
    for (const SimCommand& c : of(chip)) out.push_back(c.text());
    return out;
}

// seq_ is kept, so numbering goes on: after five entries and a clear, the next one is number 6.
void SimCommandLog::clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
}

std::size_t SimCommandLog::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

// The log is not owned and must outlive the model's use of it; null turns logging off.
void SimCodecModel::set_log(SimCommandLog* log, int chip) {
    log_ = log;
    chip_no_ = chip;
}

// The whole word must lie in the configuration part: with 64 bytes the last readable offset is 60.
// A missing instance or an offset beyond that reads 0, so status words cannot leak in.
std::uint32_t SimCodecModel::config_word(std::uint32_t tag, std::uint32_t index, std::uint32_t off) const {
    std::uint32_t a = layout_.addr(tag, index);
    return a && off + 4 <= layout_.config_size(tag) ? chip_.mem_be32(a + off) : 0;
}

// The status part starts right after the configuration, so with 0x100 configuration bytes status
// offset 8 is at instance + 0x108. Does nothing for a missing instance.
void SimCodecModel::set_status(std::uint32_t tag, std::uint32_t index, std::uint32_t off, std::uint32_t v) {
    if (std::uint32_t a = layout_.addr(tag, index)) chip_.mem_set_be32(a + layout_.config_size(tag) + off, v);
}

std::uint32_t SimCodecModel::status_word(std::uint32_t tag, std::uint32_t index, std::uint32_t off) const {
    std::uint32_t a = layout_.addr(tag, index);
    return a ? chip_.mem_be32(a + layout_.config_size(tag) + off) : 0;
}

// Reads at CNL's state offset for every tag, so it relies on the other structures keeping their
// state at that same place.
std::uint32_t SimCodecModel::state(std::uint32_t tag, std::uint32_t index) const {
    return status_word(tag, index, cw_cnl::s_u32State);
}

std::uint32_t SimCodecModel::output_bps(std::uint32_t index) const {
    return state(kOCH, index) == CW_COMMAND_START ? status_word(kVEN, index, cw_ven::s_u32BitRate) : 0;
}

// A system command always travels in a fresh CNL structure; ICH and OCH
// carry a command when their u32Command changes (a structure write keeps
// the last one).
int SimCodecModel::carried(std::uint32_t tag, std::uint32_t index, const std::vector<std::uint32_t>& cfg) const {
    std::size_t off = command_offset(tag);
    if (!off || off / 4 >= cfg.size()) return 0;
    std::uint32_t v = word(cfg, off);
    if (v < CW_COMMAND_RESET || v > CW_COMMAND_DELETE) return 0;  // not a command the firmware knows
    if (tag == kCNL) return int(v);
    // Compares with chip memory, so this must run before the new words are written; afterwards
    // both sides are equal and no command would be seen. That is why applied works from its before
    // words instead.
    return v != config_word(tag, index, std::uint32_t(off)) ? int(v) : 0;
}

// The first fitting rule wins and a match uses it up: times 2 matches twice and is then erased,
// while 0 or less stays for ever. Erasing ends the loop at once, so the dead iterator is not used
// again.
bool SimCodecModel::matches(std::vector<SimRule>& rules, std::uint32_t tag, std::uint32_t index, int command) {
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (it->tag != tag || (it->index >= 0 && std::uint32_t(it->index) != index) ||
            (it->command >= 0 && it->command != command))
            continue;
        if (it->times > 0 && --it->times == 0) rules.erase(it);
        return true;
    }
    return false;
}

// Start needs an initialised or stopped channel; a running channel cannot
// be initialised or deleted before it is stopped.
bool SimCodecModel::transition_ok(std::uint32_t st, int command) const {
    // States are the numbers of the last state-changing command, with 0 after a reset. A start
    // after a reset or a delete is thus refused until an initialise has come, while a start on a
    // running channel passes.
    switch (command) {
    case CW_COMMAND_START: return st == CW_COMMAND_INITIALIZE || st == CW_COMMAND_STOP || st == CW_COMMAND_START;
    case CW_COMMAND_INITIALIZE:
    case CW_COMMAND_DELETE: return st != CW_COMMAND_START;
    case CW_COMMAND_RESET:
    case CW_COMMAND_STOP:
    default: return true;
    }
}

void SimCodecModel::log(std::uint32_t tag, std::uint32_t index, int command, bool accepted,
                        const std::vector<std::uint32_t>& before, const std::vector<std::uint32_t>& cfg) {
    if (!log_) return;
    SimCommand c;
    c.chip = chip_no_;
    c.tag = tag;
    c.index = index;
    c.command = command;
    c.accepted = accepted;
    // Starts at word 4, past the header. Offsets are logged in bytes, so a change in word 7
    // appears as 28.
    for (std::size_t k = kHeaderBytes / 4; k < cfg.size(); ++k)
        if (word(before, 4 * k) != cfg[k]) c.changes.push_back({std::uint32_t(4 * k), word(before, 4 * k), cfg[k]});
    log_->add(std::move(c));
}

// Counters are dropped because the fresh instances begin anew; rules, settings and the log survive
// a boot. Loudness goes out as float bits: -23.0 is 0xC1B80000.
void SimCodecModel::booted() {
    counters_.clear();
    for (std::uint32_t i = 0; i < layout_.count(kAPP); ++i) {
        set_status(kAPP, i, cw_app::s_u32Loudness, sim_float_bits(-23.0f));
        set_status(kAPP, i, cw_app::s_u32Lra, sim_float_bits(7.0f));
    }
}

bool SimCodecModel::accept(std::uint32_t tag, std::uint32_t index, const std::vector<std::uint32_t>& cfg) {
    int command = carried(tag, index, cfg);
    // Rules are tried before the state machine, so a reject rule is used up even when the state
    // would have refused the command anyway.
    bool ok = !matches(rejects_, tag, index, command);
    // The chip-wide channel takes its commands in any order; input and
    // output channels follow their state machine.
    if (ok && command && tag != kCNL) ok = transition_ok(state(tag, index), command);
    if (!ok) {
        // applied does not log a refused structure, so it is logged here against the configuration
        // still in the chip.
        std::vector<std::uint32_t> before(cfg.size());
        for (std::size_t k = 0; k < cfg.size(); ++k) before[k] = config_word(tag, index, std::uint32_t(4 * k));
        log(tag, index, command, false, before, cfg);
    }
    return ok;
}

// Each call that matches uses up one of the rule's times. Like accept, it needs the old
// configuration still in place.
bool SimCodecModel::stalled(std::uint32_t tag, std::uint32_t index, const std::vector<std::uint32_t>& cfg) {
    return matches(stalls_, tag, index, carried(tag, index, cfg));
}

void SimCodecModel::refresh(std::uint32_t tag, std::uint32_t index, Counter& c, std::int64_t now) {
    if (!c.running || c.frozen) return;
    std::int64_t per_s = tag == kVDC ? set_.video_fps : set_.audio_rate;
    // Audio counts samples and divides them into frames; the minimum of 1 keeps a zero setting
    // from dividing by zero.
    std::int64_t unit = tag == kVDC ? 1 : std::max<std::int64_t>(set_.audio_frame_samples, 1);
    // Whole seconds apart so that long runs cannot overflow.
    std::int64_t t = now - c.since, whole = t / 1000000000, part = t % 1000000000;
    // Works from the run's start instead of adding steps, so frequent calls lose no fractions.
    // After 2.5 s, audio has 96000 + 24000 samples, or 104 frames of 1152; video at 25 a second
    // has 50 + 12 = 62. A single product of nanoseconds and 48000 would overflow after about 53
    // hours.
    std::uint32_t frames = c.base + std::uint32_t((whole * per_s + part * per_s / 1000000000) / unit);
    set_status(tag, index, tag == kVDC ? cw_vdc::s_u32FramesDecoded : cw_adc::s_u32FramesDecoded, frames);
}

// Starts or stops the decoder counters of an input channel: its video
// decoder (same instance) and the audio decoders its entries name.
void SimCodecModel::run_counters(std::uint32_t ich, bool running, std::int64_t now) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys{{kVDC, ich}};
    // The count comes from the host, so it is capped to keep the loop inside the entry arrays.
    std::uint32_t n = std::min<std::uint32_t>(config_word(kICH, ich, cw_ich::c_u32NumAudio), cw_ich::kMaxAudio);
    for (std::uint32_t i = 0; i < n; ++i)
        if (config_word(kICH, ich, std::uint32_t(cw_ich::c_u32AudioEnable + 4 * i)))
            keys.push_back({kADC, config_word(kICH, ich, std::uint32_t(cw_ich::c_u32Audio + 4 * i))});
    // Entries may have changed since the start: a stop ends the decoders
    // this channel started, and only those.
    if (!running)
        for (auto& [key, c] : counters_)
            if (key.first == kADC && c.running && c.owner == ich) keys.push_back(key);
    // At a stop a decoder can be listed twice, by its entry and by its owner. The second pass
    // finds it stopped and writes the same values again.
    for (const auto& key : keys) {
        if (!layout_.addr(key.first, key.second)) continue;
        Counter& c = counters_[key];
        if (!running && c.running && c.owner != ich) continue;  // another channel's decoder
        // A start takes over a decoder that another channel is running. If channel 0 started it
        // and channel 1 then does too, a later stop of channel 0 leaves it counting.
        c.owner = ich;
        refresh(key.first, key.second, c, now);
        std::uint32_t off = key.first == kVDC ? cw_vdc::s_u32FramesDecoded : cw_adc::s_u32FramesDecoded;
        std::uint32_t a = layout_.addr(key.first, key.second) + layout_.config_size(key.first);
        // The base is read back after the refresh, so a stopped decoder keeps its total and a
        // restart counts on from there.
        c.base = chip_.mem_be32(a + off);
        c.since = now;
        c.running = running;
    }
}

// Refreshing first books the frames up to now; moving since on both edges leaves the frozen time
// out. At 25 frames a second, frozen at 4 s and freed at 10 s, a decoder shows 150 at 12 s. It may
// be called before the decoder runs: the flag outlasts a start.
void SimCodecModel::freeze(std::uint32_t tag, std::uint32_t index, bool on) {
    std::int64_t now = r582::plat::now_ns();
    Counter& c = counters_[{tag, index}];
    refresh(tag, index, c, now);
    if (std::uint32_t a = layout_.addr(tag, index)) {
        std::uint32_t off = tag == kVDC ? cw_vdc::s_u32FramesDecoded : cw_adc::s_u32FramesDecoded;
        c.base = chip_.mem_be32(a + layout_.config_size(tag) + off);
    }
    c.since = now;
    c.frozen = on;
}

// Expects the new words to be in chip memory already, because run_counters reads the channel's
// audio entries from there.
void SimCodecModel::applied(std::uint32_t tag, std::uint32_t index, const std::vector<std::uint32_t>& before,
                            const std::vector<std::uint32_t>& cfg) {
    std::size_t off = command_offset(tag);
    int command = 0;
    if (off && off / 4 < cfg.size()) {
        std::uint32_t v = word(cfg, off);
        bool known = v >= CW_COMMAND_RESET && v <= CW_COMMAND_DELETE;
        command = known && (tag == kCNL || v != word(before, off)) ? int(v) : 0;
    }
    std::int64_t now = r582::plat::now_ns();
    // A status request is logged as a command but leaves the state alone.
    if (command && command != CW_COMMAND_GET_STATUS) {
        std::uint32_t st = command == CW_COMMAND_RESET ? 0 : std::uint32_t(command);
        // The old state is read before it is overwritten, so that counters are touched only when
        // running begins or ends. Start, get status, start again leaves them undisturbed; a reset
        // of a running channel stops them.
        std::uint32_t was = state(tag, index);
        set_status(tag, index, cw_cnl::s_u32State, st);
        if (tag == kICH && (st == CW_COMMAND_START) != (was == CW_COMMAND_START))
            run_counters(index, st == CW_COMMAND_START, now);
    }
    if (tag == kVEN) {
        set_status(tag, index, cw_ven::s_u32BitRate, word(cfg, cw_ven::c_u32BitRate));
        set_status(tag, index, cw_ven::s_u32Delay, set_.ven_delay);
    }
    if (tag == kLOG) {
        std::uint32_t st = layout_.addr(tag, index) ? state(tag, index) : 0;
        set_status(tag, index, cw_log::s_u32State, logo_state(word(cfg, cw_log::c_u32Command), st));
    }
    if (tag == kMAL) {
        std::uint32_t n = std::min<std::uint32_t>(word(cfg, cw_mal::c_appliedNum), cw_mal::kEntries);
        // Goes through all entries, not just the used ones, so that rows left from a longer list
        // are zeroed. The CPU number alternates: entries 0, 1, 2 get 2, 3, 2.
        for (std::uint32_t i = 0; i < cw_mal::kEntries; ++i) {
            std::uint32_t e = cw_mal::c_allocInfo + cw_mal::kEntrySize * i;
            std::uint32_t s = cw_mal::s_entry + cw_mal::kEntrySize * i;
            bool used = i < n;
            set_status(tag, index, s + cw_mal::se_instanceID, used ? word(cfg, e + cw_mal::e_instanceID) : 0);
            set_status(tag, index, s + cw_mal::se_load, used ? 10 : 0);
            set_status(tag, index, s + cw_mal::se_cpuID, used ? 2 + i % 2 : 0);
            set_status(tag, index, s + cw_mal::se_eleStatus, used ? 1 : 0);
            set_status(tag, index, s + cw_mal::se_isDec, used ? word(cfg, e + cw_mal::e_isDec) : 0);
        }
    }
    // Comes last, so a log listener already finds the new status in the chip.
    log(tag, index, command, true, before, cfg);
}

// Asks for another call only while some counter moves: at 1 s with the default setting it returns
// 1.1 s. After -1, a later start does not schedule anything by itself, so the caller has to tick
// again.
std::int64_t SimCodecModel::tick(std::int64_t now) {
    refreshed_ = now;
    bool any = false;
    for (auto& [key, c] : counters_) {
        refresh(key.first, key.second, c, now);
        any = any || (c.running && !c.frozen);
    }
    return any ? now + set_.tick_ns : -1;
}

}  // namespace r582::plat::sim
