/*
 * Keeps PID and PCR maps, chip filters, bit-rate tables and input header captures in one
 * StreamState in the extension area. install_streams binds registers to hooks that copy staged
 * register values into that state or answer reads from it. The simulation fills the other side:
 * rate sources, which select_rate looks up by key, and header images, which capture_status hands
 * out. load_port_input derives a port's PID rates and its header images from one transport stream.
 * Hooks use raw directly, while outside callers reach the state through stream_state, which
 * prepares it on first use.
 */
#include "platform/fpga/stream/stream_model.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace r582::plat {
namespace {

constexpr std::uint32_t kMagic = 0x5354524D;  // "STRM"

// Strobed maps.
constexpr std::uint32_t kInPidStrobe = 0x402, kInPidIndex = 0x404, kInPidSrc = 0x406, kInPidPort = 0x408,
                        kInPidDst = 0x40A, kInPidExtra = 0x40C;
constexpr std::uint32_t kInPcrStrobe = 0x420, kInPcrIndex = 0x422, kInPcrPid = 0x424;
constexpr std::uint32_t kOutPidStrobe = 0x432, kOutPidIndex = 0x434, kOutPidSrc = 0x436, kOutPidDst = 0x43A,
                        kOutPidPort = 0x43C;
constexpr std::uint32_t kOutPcrStrobe = 0x450, kOutPcrIndex = 0x452, kOutPcrPid = 0x454;
// Chip input filters.
constexpr std::uint32_t kFilterAddr = 0x460, kFilterData = 0x462, kFilterStride = 6;
// Bit-rate tables: per bank the select, low and high registers.
constexpr std::uint32_t kRateSelect[kRateBanks] = {0x06, 0x0C, 0x12, 0x18};
constexpr std::uint32_t kRateLow[kRateBanks] = {0x08, 0x0E, 0x14, 0x1A};
constexpr std::uint32_t kRateHigh[kRateBanks] = {0x0A, 0x10, 0x16, 0x1C};
// Input header capture.
constexpr std::uint32_t kCapPid = 0x200, kCapMode = 0x230, kCapIndex = 0x260, kCapStatus = 0x290,
                        kCapData = 0x2C0;

// Does not check the magic, so the state must have been prepared by stream_state; install_streams
// does that before it sets a hook.
StreamState& raw(FpgaModel& m) {
    return *reinterpret_cast<StreamState*>(m.extension() + ext::kStreams.offset);
}

void commit_rate_key(FpgaModel& m, std::uint32_t t, std::uint16_t v) {
    RateTableState& r = raw(m).rate[t];
    std::uint32_t b = kRateTableBase[t];
    // Bit 15 is the commit flag that brought the write here; the rest is the table index.
    std::uint32_t idx = v & 0x7FFF;
    if (idx >= kRateEntries) {
        ++r.bad_index;
        return;
    }
    // The key is staged in two registers that must be written before the commit. Port 9 with PID
    // 0x100 has key 9 * 8192 + 256 = 0x12100, staged as 0x2100 low and 1 high.
    r.key[idx] = std::uint32_t(m.peek(b + 2)) | std::uint32_t(m.peek(b + 4) & 0x1FFF) << 16;
    ++r.commits;
}

// A key without a source reads as 0, the same as a PID that carries nothing.
std::uint32_t rate_word(const RateTableState& r, std::uint32_t key, std::uint32_t bank) {
    for (std::uint32_t i = 0; i < r.source_count; ++i)
        if (r.sources[i].key == key) return r.sources[i].word[bank];
    return 0;
}

// The word is looked up when the select register is written and then parked in the low and high
// registers. Both halves thus come from one measurement, and a newer rate shows only after another
// select.
void select_rate(FpgaModel& m, std::uint32_t t, std::uint32_t bank, std::uint16_t idx) {
    RateTableState& r = raw(m).rate[t];
    std::uint32_t b = kRateTableBase[t];
    std::uint32_t word = 0;
    // A bad index still writes the result registers, with 0, so the word of an earlier select does
    // not linger there.
    if (idx < kRateEntries) word = rate_word(r, r.key[idx], bank);
    else ++r.bad_index;
    m.poke(b + kRateLow[bank], std::uint16_t(word & 0xFFFF));
    m.poke(b + kRateHigh[bank], std::uint16_t(word >> 16));
}

// A strobe register: stored, and a write of 1 takes the entry.
void strobe_hook(FpgaModel& m, std::uint32_t off, void (*take)(FpgaModel&)) {
    // Each write of 1 commits, without a return to 0 in between, so entries can be loaded one
    // after another by staging the registers and writing 1 again.
    m.set_write_hook(off, [take](FpgaModel& mm, std::uint32_t o, std::uint16_t v) {
        mm.poke(o, v);
        if (v == 1) take(mm);
    });
}

// Fetches a staged map index. On false the index is out of range, the attempt is counted and the
// caller must leave its map alone.
bool map_index(FpgaModel& m, std::uint32_t reg, std::uint32_t* idx) {
    *idx = m.peek(reg);
    if (*idx < kMapEntries) return true;
    ++raw(m).counters.map_bad_index;
    return false;
}

void take_in_pid(FpgaModel& m) {
    std::uint32_t i;
    if (!map_index(m, kInPidIndex, &i)) return;
    // The whole entry is taken from the staged registers at once, so a reader of the map does not
    // see half of an update.
    raw(m).in_pid[i] = {m.peek(kInPidSrc), m.peek(kInPidPort), m.peek(kInPidDst), m.peek(kInPidExtra)};
    ++raw(m).counters.in_pid_commits;
}
void take_in_pcr(FpgaModel& m) {
    std::uint32_t i;
    if (!map_index(m, kInPcrIndex, &i)) return;
    raw(m).in_pcr[i] = m.peek(kInPcrPid);
    ++raw(m).counters.in_pcr_commits;
}
void take_out_pid(FpgaModel& m) {
    std::uint32_t i;
    if (!map_index(m, kOutPidIndex, &i)) return;
    raw(m).out_pid[i] = {m.peek(kOutPidSrc), m.peek(kOutPidDst), m.peek(kOutPidPort)};
    ++raw(m).counters.out_pid_commits;
}
void take_out_pcr(FpgaModel& m) {
    std::uint32_t i;
    if (!map_index(m, kOutPcrIndex, &i)) return;
    raw(m).out_pcr[i] = m.peek(kOutPcrPid);
    ++raw(m).counters.out_pcr_commits;
}

void capture_mode(FpgaModel& m, int p, std::uint16_t v) {
    std::uint32_t off = kCapMode + 2 * std::uint32_t(p);
    // The transition decides whether the port arms, so the old mode has to be read before the new
    // one is stored.
    std::uint16_t old = m.peek(off);
    m.poke(off, v);
    CapturePort& c = raw(m).capture[p];
    // Mode 0 is the idle state for MPEG-2 and 1 the one for H.264; a capture arms only by stepping
    // from the idle mode to its own capture mode. Writing 2 over 2, or going from 1 to 2, stores
    // the mode without arming.
    if ((old == 0 && v == 2) || (old == 1 && v == 3)) {
        c.armed = 1;
        c.armed_codec = v == 2 ? CaptureCodec::mpeg2 : CaptureCodec::h264;
        c.polls = 0;
        c.status = 0;
        ++c.arms;
    } else if (v == 0 || v == 1) {
        c.armed = 0;
        c.status = 0;
    }
}

std::uint16_t capture_status(FpgaModel& m, int p) {
    CapturePort& c = raw(m).capture[p];
    // Once a capture is done its status repeats on each read until the port is armed again or set
    // idle.
    if (!c.armed) return c.status;
    // With ready_after_polls at 3, the first three reads after arming give 0 and the fourth may
    // complete the capture.
    if (++c.polls <= c.ready_after_polls) return 0;
    // The port's stream must have an image, be uncut, use the armed codec and have the PID
    // programmed for the port. The PID register is read at each poll, so a PID corrected after
    // arming is still found.
    bool found = c.image_count && !raw(m).input[p].cut && c.codec == c.armed_codec &&
                 (m.peek(kCapPid + 2 * std::uint32_t(p)) & 0x1FFF) == c.pid;
    if (!found) return 0;  // the FPGA keeps searching
    const CaptureImage& img = c.images[c.next_image];
    // Captures rotate through the images, so a source with two different headers shows them
    // alternately. The image_count test above also keeps this from dividing by zero.
    c.next_image = std::uint8_t((c.next_image + 1) % c.image_count);
    // The capture RAM keeps what earlier captures left behind the new length.
    c.len = img.len;
    std::memcpy(c.data, img.bytes, img.len);
    // Bit 0 says done and the length sits above it: 128 bytes give 128 * 2 + 1 = 257.
    c.status = std::uint16_t(c.len << 1 | 1);
    c.armed = 0;
    ++c.captures;
    return c.status;
}

// The index register picks the byte and does not advance by itself; an index past the buffer reads
// 0.
std::uint16_t capture_data(FpgaModel& m, int p) {
    const CapturePort& c = raw(m).capture[p];
    std::uint16_t idx = m.peek(kCapIndex + 2 * std::uint32_t(p));
    return idx < kCaptureBytes ? c.data[idx] : 0;
}

// Images beyond kCaptureImages are dropped and the rotation restarts at the first. The copy relies
// on capture_headers having cut each image to kCaptureBytes.
void store_images(CapturePort& c, const std::vector<std::vector<std::uint8_t>>& imgs) {
    c.image_count = std::uint8_t(std::min<std::size_t>(imgs.size(), kCaptureImages));
    c.next_image = 0;
    for (std::size_t i = 0; i < c.image_count; ++i) {
        c.images[i] = {};
        c.images[i].len = std::uint16_t(imgs[i].size());
        std::memcpy(c.images[i].bytes, imgs[i].data(), imgs[i].size());
    }
}

}  // namespace

// Takes the model lock for the check only and releases it on return, so callers lock again before
// they use the reference.
StreamState& stream_state(FpgaModel& m) {
    auto lk = m.lock();
    StreamState& s = raw(m);
    if (s.magic != kMagic) {
        std::memset(&s, 0, sizeof s);
        s.magic = kMagic;
    }
    return s;
}

void install_streams(FpgaModel& m) {
    stream_state(m);
    strobe_hook(m, kInPidStrobe, take_in_pid);
    strobe_hook(m, kInPcrStrobe, take_in_pcr);
    strobe_hook(m, kOutPidStrobe, take_out_pid);
    strobe_hook(m, kOutPcrStrobe, take_out_pcr);
    for (std::uint32_t n = 0; n < kFilterCount; ++n) {
        m.set_write_hook(kFilterAddr + kFilterStride * n, [n](FpgaModel& mm, std::uint32_t o, std::uint16_t v) {
            mm.poke(o, v);
            // Bit 15 commits and the low 13 bits name the PID. The data register must hold the new
            // value by then, since it is read here.
            if (!(v & 0x8000)) return;
            StreamState& s = raw(mm);
            s.filter[n][v & 0x1FFF] = std::uint8_t(mm.peek(kFilterData + kFilterStride * n));
            ++s.counters.filter_commits[n];
        });
    }
    for (std::uint32_t t = 0; t < kRateTables; ++t) {
        std::uint32_t b = kRateTableBase[t];
        m.set_write_hook(b, [t](FpgaModel& mm, std::uint32_t o, std::uint16_t v) {
            mm.poke(o, v);
            if (v & 0x8000) commit_rate_key(mm, t, v);
        });
        // Not every table has all banks; a select hook is set only for those that rate_banks
        // reports.
        for (std::uint32_t bank = 0; bank < rate_banks(t); ++bank) {
            m.set_write_hook(b + kRateSelect[bank], [t, bank](FpgaModel& mm, std::uint32_t o, std::uint16_t v) {
                mm.poke(o, v);
                select_rate(mm, t, bank, v);
            });
        }
    }
    for (int p = 0; p < kStreamPorts; ++p) {
        std::uint32_t q = 2 * std::uint32_t(p);
        // capture_mode stores the register itself, because it needs the old value first.
        m.set_write_hook(kCapMode + q,
                         [p](FpgaModel& mm, std::uint32_t, std::uint16_t v) { capture_mode(mm, p, v); });
        m.set_read_hook(kCapStatus + q, [p](FpgaModel& mm, std::uint32_t) { return capture_status(mm, p); });
        m.set_read_hook(kCapData + q, [p](FpgaModel& mm, std::uint32_t) { return capture_data(mm, p); });
    }
}

// Updates one bank of a key and leaves its other banks alone.
void set_rate_word(FpgaModel& m, std::uint32_t table, std::uint32_t bank, std::uint32_t key,
                   std::uint32_t word) {
    if (table >= kRateTables || bank >= kRateBanks) return;
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    RateTableState& r = s.rate[table];
    for (std::uint32_t i = 0; i < r.source_count; ++i) {
        if (r.sources[i].key == key) {
            r.sources[i].word[bank] = word;
            return;
        }
    }
    // A new key is dropped when the table is full; known keys can still be updated.
    if (r.source_count == kRateSources) return;
    RateSource& n = r.sources[r.source_count++];
    n = {key, {0, 0, 0, 0}};
    n.word[bank] = word;
}

void clear_rate_source(FpgaModel& m, std::uint32_t table) {
    if (table >= kRateTables) return;
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    // The count alone bounds the searches, so the old entries need no wiping.
    s.rate[table].source_count = 0;
}

// Replaces the whole list under one lock, so a select sees either the old sources or the new ones.
// Sources past kRateSources are dropped from the end of the vector.
void set_rate_sources(FpgaModel& m, std::uint32_t table, const std::vector<RateSource>& sources) {
    if (table >= kRateTables) return;
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    RateTableState& r = s.rate[table];
    r.source_count = std::uint32_t(std::min<std::size_t>(sources.size(), kRateSources));
    std::copy_n(sources.begin(), r.source_count, r.sources);
}

namespace {

struct PidCount {
    std::uint64_t packets = 0;
    std::uint32_t cc_errors = 0;
    int last_cc = -1;
    bool repeated = false;
};

// Counts packets and continuity errors for each PID. Blocks without the sync byte are skipped, and
// so is a trailing part shorter than 188 bytes.
std::map<std::uint16_t, PidCount> count_ts(std::span<const std::uint8_t> ts) {
    std::map<std::uint16_t, PidCount> out;
    for (std::size_t i = 0; i + 188 <= ts.size(); i += 188) {
        const std::uint8_t* p = ts.data() + i;
        if (p[0] != 0x47) continue;
        auto pid = std::uint16_t((p[1] & 0x1F) << 8 | p[2]);
        PidCount& c = out[pid];
        ++c.packets;
        if (pid == 0x1FFF || !(p[3] & 0x10)) continue;  // no payload: the counter does not move
        int cc = p[3] & 0x0F;
        // A PID's first payload packet only sets the starting point. Counters 5, 5, 6 give no
        // error, 5, 7 gives one, and 5, 5, 5 gives one because only a single repeat is allowed.
        if (c.last_cc >= 0) {
            if (cc == c.last_cc && !c.repeated) {
                c.repeated = true;  // one duplicate is allowed
                continue;
            }
            if (cc != ((c.last_cc + 1) & 0x0F)) ++c.cc_errors;
        }
        c.last_cc = cc;
        c.repeated = false;
    }
    return out;
}

// Packs the rate in units of four packets per second into the low 17 bits and the error count,
// capped at 0x7FFF, above them. 4000 packets in 2 s with 3 errors give 500 | 3 << 17 = 393716.
std::uint32_t word_of(const PidCount& c, double seconds) {
    auto rate = std::uint32_t(double(c.packets) / seconds / 4.0);
    return (rate & 0x1FFFF) | (std::min<std::uint32_t>(c.cc_errors, 0x7FFF) << 17);
}

}  // namespace

// The key of each PID is key_base plus the PID, so a caller gets port-based keys by passing the
// port times 8192. The duration must be above zero, as word_of divides by it.
void set_rates_from_ts(FpgaModel& m, std::uint32_t table, std::uint32_t bank, std::uint32_t key_base,
                       std::span<const std::uint8_t> ts, double seconds) {
    for (const auto& [pid, c] : count_ts(ts)) set_rate_word(m, table, bank, key_base + pid, word_of(c, seconds));
}

std::uint32_t ts_rate_word(std::span<const std::uint8_t> ts, std::uint16_t pid, double seconds) {
    auto counts = count_ts(ts);
    auto it = counts.find(pid);
    return it == counts.end() ? 0 : word_of(it->second, seconds);
}

// Derives the playing time of one pass from the first and last PCR of the first PID that carries
// one. It gives 0 if there are fewer than two PCRs or if the last is not above the first, as after
// a wrap.
double ts_loop_seconds(std::span<const std::uint8_t> ts) {
    const std::size_t packets = ts.size() / 188;
    int pcr_pid = -1;
    std::size_t first_at = 0, last_at = 0;
    std::uint64_t first = 0, last = 0;
    for (std::size_t i = 0; i < packets; ++i) {
        const std::uint8_t* p = ts.data() + 188 * i;
        // A PCR needs an adaptation field of at least 7 bytes, one for the flags and six for the
        // PCR, with the PCR flag set.
        if (p[0] != 0x47 || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) continue;
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        // Other PIDs may run on other clocks, so their PCRs are not mixed in.
        if (pcr_pid >= 0 && pid != pcr_pid) continue;
        const std::uint64_t base = std::uint64_t(p[6]) << 25 | std::uint64_t(p[7]) << 17 | std::uint64_t(p[8]) << 9 |
                                   std::uint64_t(p[9]) << 1 | p[10] >> 7;
        // The 90 kHz base times 300 plus the 9-bit extension counts 27 MHz ticks.
        const std::uint64_t pcr = base * 300 + (std::uint64_t(p[10] & 1) << 8 | p[11]);
        if (pcr_pid < 0) {
            pcr_pid = pid;
            first = pcr;
            first_at = i;
        }
        last = pcr;
        // The packet position is kept with the PCR for the scaling at the end: 0.9 s between
        // packets 0 and 900 of a 1000-packet stream makes 1.0 s for the pass.
        last_at = i;
    }
    if (last_at <= first_at || last <= first) return 0;
    // The PCRs time the packets between them; the pass lasts as long as all
    // its packets at that pace.
    return double(last - first) / 27e6 * double(packets) / double(last_at - first_at);
}

// Joins the payloads of one PID and leaves out TS headers, adaptation fields and PES headers, so a
// start code split across two packets becomes whole again.
std::vector<std::uint8_t> ts_elementary_stream(std::span<const std::uint8_t> ts, std::uint16_t pid) {
    std::vector<std::uint8_t> es;
    for (std::size_t i = 0; i + 188 <= ts.size(); i += 188) {
        const std::uint8_t* p = ts.data() + i;
        if (p[0] != 0x47 || ((p[1] & 0x1F) << 8 | p[2]) != pid || !(p[3] & 0x10)) continue;
        std::size_t off = 4;
        if (p[3] & 0x20) off += 1u + p[4];
        // A payload that begins a PES packet starts with 00 00 01, and byte 8 gives the length of
        // the optional header. Without an adaptation field and with length 5, the data starts at 4
        // + 9 + 5 = 18.
        if (p[1] & 0x40 && off + 9 <= 188 && p[off] == 0 && p[off + 1] == 0 && p[off + 2] == 1)
            off += 9u + p[off + 8];  // the PES header
        // An adaptation field or PES header that reaches past the packet leaves nothing to copy.
        if (off < 188) es.insert(es.end(), p + off, p + 188);
    }
    return es;
}

// Feeds a port from a transport stream: the listed PIDs get their measured rates under their bus
// PIDs, and the video PID supplies the capture images. On false the port keeps what it had, since
// the state is written only after the checks.
bool load_port_input(FpgaModel& m, int port, std::span<const std::uint8_t> ts, std::span<const InputPid> pids,
                     std::uint16_t video_pid, CaptureCodec codec) {
    if (port < 0 || port >= kStreamPorts) return false;
    const double seconds = ts_loop_seconds(ts);
    // Without a duration there is no rate to compute.
    if (seconds <= 0) return false;
    const auto counts = count_ts(ts);
    PortInput in{};
    std::uint16_t video_bus = 0x1FFF;
    for (const InputPid& p : pids) {
        // Noted before the skip below, so the video's bus PID is found even when the PID has no
        // packets or the list is full. If video_pid is not listed, 0x1FFF stays.
        if (p.ts_pid == video_pid) video_bus = p.bus_pid;
        auto it = counts.find(p.ts_pid);
        if (it == counts.end() || in.count == kPortInputPids) continue;
        in.pids[in.count++] = {p.bus_pid, word_of(it->second, seconds)};
    }
    if (in.count == 0) return false;
    set_port_input(m, port, std::span<const PortInputPid>(in.pids, in.count));
    // For codec none the stream is left empty, because capture_headers looks for H.264 headers
    // with any codec other than mpeg2.
    const auto es = codec == CaptureCodec::none ? std::vector<std::uint8_t>{} : ts_elementary_stream(ts, video_pid);
    set_capture_source(m, port, codec, video_bus, es);
    return true;
}

void set_port_input(FpgaModel& m, int port, std::span<const PortInputPid> pids) {
    if (port < 0 || port >= kStreamPorts) return;
    // The entry is built from scratch and replaces the old one whole, so a cut set earlier does
    // not carry over.
    PortInput in{};
    in.fed = 1;
    in.count = std::uint8_t(std::min<std::size_t>(pids.size(), kPortInputPids));
    std::copy_n(pids.begin(), in.count, in.pids);
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    s.input[port] = in;
    s.inputs_loaded = 1;
}

void clear_port_input(FpgaModel& m, int port) {
    if (port < 0 || port >= kStreamPorts) return;
    // An empty stream leaves the port without images, so a capture that is still armed keeps
    // searching.
    set_capture_source(m, port, CaptureCodec::none, 0x1FFF, {});
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    s.input[port] = PortInput{};
    // A cleared input also counts as loaded. RateFeed then goes by the bus, even an empty one, and
    // no longer by its fixed input rate.
    s.inputs_loaded = 1;
}

// Keeps the port's PIDs and images, so lifting the cut brings the same stream back. Meanwhile
// bus_words leaves the port out and its captures find nothing.
void set_port_input_cut(FpgaModel& m, int port, bool cut) {
    if (port < 0 || port >= kStreamPorts) return;
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    s.input[port].cut = cut ? 1 : 0;
}

PortInput port_input(FpgaModel& m, int port) {
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    return port >= 0 && port < kStreamPorts ? s.input[port] : PortInput{};
}

// Merges the inputs of all fed, uncut ports into one list. The map yields it sorted by PID with no
// duplicates, which the binary search in RateFeed::step needs.
BusWords bus_words(FpgaModel& m) {
    BusWords out;
    std::map<std::uint16_t, std::uint32_t> words;
    {
        StreamState& s = stream_state(m);
        auto lk = m.lock();
        out.loaded = s.inputs_loaded != 0;
        for (const PortInput& in : s.input) {
            if (!in.fed || in.cut) continue;
            // emplace does not overwrite, so when two ports carry the same PID the lower port's
            // word stays.
            for (std::uint32_t k = 0; k < in.count && k < kPortInputPids; ++k) words.emplace(in.pids[k].pid, in.pids[k].word);
        }
    }
    out.words.assign(words.begin(), words.end());
    return out;
}

std::vector<std::vector<std::uint8_t>> capture_headers(CaptureCodec codec, std::span<const std::uint8_t> es,
                                                       std::uint32_t capture_len) {
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t cap = std::min<std::size_t>(capture_len, kCaptureBytes);
    for (std::size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
        std::uint8_t code = es[i + 3];
        // 0xB3 is the MPEG-2 sequence header code. For H.264 the low five bits give the NAL unit
        // type, and 7 is a sequence parameter set, so 0x67 matches.
        bool header = codec == CaptureCodec::mpeg2 ? code == 0xB3 : (code & 0x1F) == 7;
        if (!header) continue;
        // The image starts at the code byte, after 00 00 01, and runs for the capture length
        // without looking for the header's end. Near the end of the stream it is shorter: 50 bytes
        // left with a cap of 128 give 50.
        std::size_t n = std::min(cap, es.size() - (i + 3));
        out.emplace_back(es.begin() + std::ptrdiff_t(i + 3), es.begin() + std::ptrdiff_t(i + 3 + n));
    }
    return out;
}

// Replaces the port's source and restarts its image rotation. The result is the number of headers
// found in the stream, while store_images keeps at most kCaptureImages of them.
int set_capture_source(FpgaModel& m, int port, CaptureCodec codec, std::uint16_t pid,
                       std::span<const std::uint8_t> es, std::uint32_t capture_len) {
    if (port < 0 || port >= kStreamPorts) return 0;
    // The stream is scanned before the lock is taken, so a long one does not hold up register
    // access.
    auto imgs = capture_headers(codec, es, capture_len);
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    CapturePort& c = s.capture[port];
    c.codec = codec;
    c.pid = pid;
    store_images(c, imgs);
    return int(imgs.size());
}

// Takes the first header of each stream, so successive captures step through the streams in turn.
// A stream without a header adds no image, and the result counts those that had one.
int set_capture_sources(FpgaModel& m, int port, CaptureCodec codec, std::uint16_t pid,
                        const std::vector<std::span<const std::uint8_t>>& es, std::uint32_t capture_len) {
    if (port < 0 || port >= kStreamPorts) return 0;
    std::vector<std::vector<std::uint8_t>> imgs;
    for (const auto& e : es) {
        auto h = capture_headers(codec, e, capture_len);
        if (!h.empty()) imgs.push_back(h.front());
    }
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    CapturePort& c = s.capture[port];
    c.codec = codec;
    c.pid = pid;
    store_images(c, imgs);
    return int(imgs.size());
}

void set_capture_delay(FpgaModel& m, int port, std::uint32_t polls) {
    if (port < 0 || port >= kStreamPorts) return;
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    // Compared at each status read, so it also applies to a capture that is already armed.
    s.capture[port].ready_after_polls = polls;
}

InPidEntry in_pid_entry(FpgaModel& m, std::uint32_t index) {
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    // An index outside the map gives an empty entry and is not counted as a bad index, unlike one
    // that comes through the registers.
    return index < kMapEntries ? s.in_pid[index] : InPidEntry{};
}
std::uint16_t in_pcr_entry(FpgaModel& m, std::uint32_t index) {
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    return index < kMapEntries ? s.in_pcr[index] : 0;
}
OutPidEntry out_pid_entry(FpgaModel& m, std::uint32_t index) {
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    return index < kMapEntries ? s.out_pid[index] : OutPidEntry{};
}
std::uint16_t out_pcr_entry(FpgaModel& m, std::uint32_t index) {
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    return index < kMapEntries ? s.out_pcr[index] : 0;
}
std::uint8_t filter_entry(FpgaModel& m, std::uint32_t filter, std::uint32_t pid) {
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    return filter < kFilterCount && pid < kFilterEntries ? s.filter[filter][pid] : 0;
}
// Lists the PIDs the filter passes in ascending order; only the value 1 counts as open, as in the
// rate feed.
std::vector<std::uint16_t> open_pids(FpgaModel& m, std::uint32_t filter) {
    std::vector<std::uint16_t> out;
    if (filter >= kFilterCount) return out;
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    for (std::uint32_t pid = 0; pid < kFilterEntries; ++pid)
        if (s.filter[filter][pid] == 1) out.push_back(std::uint16_t(pid));
    return out;
}
// Gives the key last committed at this index, whether or not a rate source exists for it.
std::uint32_t rate_key(FpgaModel& m, std::uint32_t table, std::uint32_t index) {
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    return table < kRateTables && index < kRateEntries ? s.rate[table].key[index] : 0;
}
StreamCounters stream_counters(FpgaModel& m) {
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    return s.counters;
}
// Returns a copy made under the lock, so the caller can inspect it while the registers stay in
// use.
CapturePort capture_port(FpgaModel& m, int port) {
    StreamState& s = stream_state(m);
    auto lk = m.lock();
    return port >= 0 && port < kStreamPorts ? s.capture[port] : CapturePort{};
}

}  // namespace r582::plat
