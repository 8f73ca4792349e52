// Stream tables of the card FPGA on the FPGA model:
//  - the strobed maps: input PID map (0x402-0x40C), input PCR map
//    (0x420-0x424), output PID map (0x430-0x43C), output PCR map
//    (0x450-0x454); an entry is taken when its strobe is written 1;
//  - the three chip input filters of 8192 entries (0x460 + 6n address with
//    the write strobe in bit 15, 0x462 + 6n data);
//  - the four bit-rate tables (0x480, 0x48C, 0x4AA, 0x4C8): keys written in
//    halves and committed by index with bit 15; a select register latches
//    the count word of the key held at that index into its two read
//    registers. The counts come from a rate source: per table and bank, a
//    count word per key (set directly or counted from transport packets);
//  - the input header capture of each port (0x200 + 2p search PID, 0x230 +
//    2p mode, 0x260 + 2p index, 0x290 + 2p status, 0x2C0 + 2p data): an arm
//    (mode 0 then 2 for MPEG-2, 1 then 3 for H.264) on the PID of the port's
//    source captures the source's next sequence header (MPEG-2, from the
//    B3 after the start code) or sequence parameter set (H.264, from the NAL
//    header), up to the capture size; the status then reads length << 1 | 1.
//    The capture RAM keeps the bytes of earlier captures behind the length;
//  - the port inputs: what the backplane brings each port (its PIDs with
//    their count words), which the rate feed turns into the measuring
//    points' counts.
// Every register also keeps what was written to it, so peek and the trace
// show the software's view. The state sits in the model's extension area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/fpga/fpga_model.h"

namespace r582::plat {

inline constexpr int kStreamPorts = 24;
inline constexpr std::uint32_t kMapEntries = 256;
inline constexpr std::uint32_t kFilterCount = 3;
inline constexpr std::uint32_t kFilterEntries = 8192;
inline constexpr std::uint32_t kRateTables = 4;
inline constexpr std::uint32_t kRateEntries = 512;
inline constexpr std::uint32_t kRateBanks = 4;  // 0, A, B, C
inline constexpr std::uint32_t kRateSources = 512;
inline constexpr std::uint32_t kCaptureBytes = 512;
inline constexpr std::uint32_t kCaptureImages = 8;

// Table bases, in table order.
inline constexpr std::uint32_t kRateTableBase[kRateTables] = {0x480, 0x48C, 0x4AA, 0x4C8};
enum RateTable : std::uint32_t { kFromBoard = 0, kToChip = 1, kFromChip = 2, kToBoard = 3 };
// Banks a table has: from-board and to-board count only in bank 0.
constexpr std::uint32_t rate_banks(std::uint32_t table) {
    return table == kToChip || table == kFromChip ? kRateBanks : 1;
}
// A table entry written with key halves 0xFFFF and 0x1FFF.
inline constexpr std::uint32_t kBlankRateKey = 0x1FFFFFFF;

struct InPidEntry {
    std::uint16_t src, bypass_port, dst, extra;  // 0x406, 0x408, 0x40A, 0x40C
};
struct OutPidEntry {
    std::uint16_t src, dst, port;  // 0x436, 0x43A, 0x43C
};

enum class CaptureCodec : std::uint8_t { none = 0, mpeg2 = 1, h264 = 2 };

struct CaptureImage {
    std::uint16_t len;
    std::uint8_t bytes[kCaptureBytes];
};

struct CapturePort {
    // Source (set by the test).
    CaptureCodec codec;
    std::uint16_t pid;
    std::uint8_t image_count;
    std::uint8_t next_image;
    std::uint32_t ready_after_polls;  // status polls after the arm before the capture is ready
    CaptureImage images[kCaptureImages];
    // Capture state.
    std::uint8_t armed;            // armed, capture not taken yet
    CaptureCodec armed_codec;
    std::uint32_t polls;
    std::uint16_t status;          // what 0x290 + 2p reads
    std::uint16_t len;
    std::uint8_t data[kCaptureBytes];
    std::uint32_t arms, captures;
};

struct RateSource {
    std::uint32_t key;
    std::uint32_t word[kRateBanks];
};

struct RateTableState {
    std::uint32_t key[kRateEntries];  // committed keys (29 bits)
    std::uint32_t commits;
    std::uint32_t bad_index;  // commits or selects beyond the table
    std::uint32_t source_count;
    RateSource sources[kRateSources];
};

struct StreamCounters {
    std::uint32_t in_pid_commits, in_pcr_commits, out_pid_commits, out_pcr_commits;
    std::uint32_t map_bad_index;
    std::uint32_t filter_commits[kFilterCount];
};

inline constexpr std::uint32_t kPortInputPids = 16;

struct PortInputPid {
    std::uint16_t pid;
    std::uint32_t word;  // count word of the PID as the stream carries it
};

struct PortInput {
    std::uint8_t fed;  // a stream was loaded for the port
    std::uint8_t cut;  // its stream stopped arriving
    std::uint8_t count;
    PortInputPid pids[kPortInputPids];
};

struct StreamState {
    std::uint32_t magic;
    InPidEntry in_pid[kMapEntries];
    std::uint16_t in_pcr[kMapEntries];
    OutPidEntry out_pid[kMapEntries];
    std::uint16_t out_pcr[kMapEntries];
    std::uint8_t filter[kFilterCount][kFilterEntries];
    RateTableState rate[kRateTables];
    CapturePort capture[kStreamPorts];
    StreamCounters counters;
    PortInput input[kStreamPorts];
    std::uint32_t inputs_loaded;  // any port was ever fed or cleared
};
static_assert(sizeof(StreamState) <= ext::kStreams.bytes);

// The stream state of a model (initialised on first use). Access it under
// the model's lock.
StreamState& stream_state(FpgaModel& m);

// Installs the stream registers on this process's model object.
void install_streams(FpgaModel& m);

// Rate source: the count word of `key` in `bank` of a table (bits 0-16 the
// rate in units of four packets per second, 17-31 continuity errors).
void set_rate_word(FpgaModel& m, std::uint32_t table, std::uint32_t bank, std::uint32_t key,
                   std::uint32_t word);
void clear_rate_source(FpgaModel& m, std::uint32_t table);
// Replaces a table's whole rate source in one step (at most kRateSources
// keys are kept).
void set_rate_sources(FpgaModel& m, std::uint32_t table, const std::vector<RateSource>& sources);
// Counts the packets and continuity errors of every PID of a transport
// stream that lasts `seconds` and sets them as the words of key
// key_base + PID in `bank` of the table.
void set_rates_from_ts(FpgaModel& m, std::uint32_t table, std::uint32_t bank, std::uint32_t key_base,
                       std::span<const std::uint8_t> ts, double seconds);
// Count word of `pid` in a transport stream lasting `seconds`.
std::uint32_t ts_rate_word(std::span<const std::uint8_t> ts, std::uint16_t pid, double seconds);

// Length in seconds of one pass of a transport stream, from the PCRs of its
// first PCR PID (a stream with fewer than two PCRs: 0).
double ts_loop_seconds(std::span<const std::uint8_t> ts);
// Payload of one PID's packets with the PES headers taken out: its
// elementary stream.
std::vector<std::uint8_t> ts_elementary_stream(std::span<const std::uint8_t> ts, std::uint16_t pid);

// ---- port inputs ----
// A PID of an input stream and the bus PID the backplane delivers it on.
struct InputPid {
    std::uint16_t ts_pid, bus_pid;
};
// The stream the backplane brings a port, looping: the count words of the
// PIDs over one pass of `ts` under their bus PIDs, and the port's capture
// source from the elementary stream of `video_pid` (a PID of `ts`; none with
// CaptureCodec::none) on its bus PID. False when the stream has no PCR to
// time it or carries none of the PIDs.
bool load_port_input(FpgaModel& m, int port, std::span<const std::uint8_t> ts, std::span<const InputPid> pids,
                     std::uint16_t video_pid, CaptureCodec codec);
// The same from count words known already (at most kPortInputPids).
void set_port_input(FpgaModel& m, int port, std::span<const PortInputPid> pids);
// The port gets no stream (what it had goes, its capture finds nothing).
// From then on the model's ports take their inputs from the backplane
// alone, as after any load: no port carries the rate of a card alone.
void clear_port_input(FpgaModel& m, int port);
// The port's stream stops (true) or comes back (false); its capture finds
// nothing while it is cut.
void set_port_input_cut(FpgaModel& m, int port, bool cut);
PortInput port_input(FpgaModel& m, int port);
// What the backplane carries now: the count word of every PID of a port
// input that is not cut (a PID two ports share counts once).
struct BusWords {
    bool loaded = false;  // any port was ever fed or cleared
    std::vector<std::pair<std::uint16_t, std::uint32_t>> words;  // PID ascending
};
BusWords bus_words(FpgaModel& m);

// Capture source of a port: the video elementary stream arriving on `pid`;
// each capture takes the next header of the stream (wrapping), cut to
// `capture_len` bytes. Returns the number of headers found (at most
// kCaptureImages are kept).
int set_capture_source(FpgaModel& m, int port, CaptureCodec codec, std::uint16_t pid,
                       std::span<const std::uint8_t> es, std::uint32_t capture_len = 256);
// Several streams taking turns: capture k comes from stream k % n (each
// stream's first header).
int set_capture_sources(FpgaModel& m, int port, CaptureCodec codec, std::uint16_t pid,
                        const std::vector<std::span<const std::uint8_t>>& es,
                        std::uint32_t capture_len = 256);
void set_capture_delay(FpgaModel& m, int port, std::uint32_t polls);
// Headers the capture would take from an elementary stream (bytes after the
// start code), in stream order.
std::vector<std::vector<std::uint8_t>> capture_headers(CaptureCodec codec, std::span<const std::uint8_t> es,
                                                       std::uint32_t capture_len);

// Views.
InPidEntry in_pid_entry(FpgaModel& m, std::uint32_t index);
std::uint16_t in_pcr_entry(FpgaModel& m, std::uint32_t index);
OutPidEntry out_pid_entry(FpgaModel& m, std::uint32_t index);
std::uint16_t out_pcr_entry(FpgaModel& m, std::uint32_t index);
std::uint8_t filter_entry(FpgaModel& m, std::uint32_t filter, std::uint32_t pid);
// PIDs open (entry value 1) in a filter, ascending.
std::vector<std::uint16_t> open_pids(FpgaModel& m, std::uint32_t filter);
std::uint32_t rate_key(FpgaModel& m, std::uint32_t table, std::uint32_t index);
StreamCounters stream_counters(FpgaModel& m);
CapturePort capture_port(FpgaModel& m, int port);

}  // namespace r582::plat
