// The whole card on one host, seen from the chassis stand-in: a card
// application process per slot on the slot's FPGA model file, restarted
// when it dies, and the road an operator's change takes from the variable
// layer to the simulated chip's video encoder structure, hop by hop.
//
// Card processes write their road marks (see app_r582 --road-fd) to a pipe;
// the chassis side adds its own from the slot windows: "delivery task" when
// a port container starts to go into the mailbox, "mailbox" when its flag
// hands it to the card. Times are the machine's monotonic clock, which both
// processes share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace r582::chassis {

struct RoadEvent {
    std::int64_t mono_ns;
    int slot;
    std::string hop;
    int port;  // -1: the card as a whole ("channels running")
    std::int64_t value;
    int start = 0;  // the card process that marked it (1 the first); 0 the chassis
};

std::int64_t mono_ns();

// The marks of every slot, in arrival order: the last 131,072 of them, each
// at its index in the whole run (older ones are gone from since and wait_for).
class RoadLog {
public:
    void add(RoadEvent e);
    std::size_t size() const;
    std::vector<RoadEvent> since(std::size_t first) const;
    // Waits up to `virtual_ms` for an event at or after index `first` that
    // `match` accepts; its index, or -1.
    long wait_for(std::size_t first, const std::function<bool(const RoadEvent&)>& match,
                  std::int64_t virtual_ms) const;
};
RoadLog& road_log();

// ---- card processes ----
struct CardSpawn {
    std::string app;      // the card application
    std::string run_dir;  // the run's folder: slot<N>/ below it per card
    double scale = 1;
    bool restart = true;  // a card process that dies is started again
};
// Folder of a slot's card below the run folder, and its FPGA model file.
std::string slot_dir(const std::string& run_dir, int slot);
std::string slot_model(const std::string& run_dir, int slot);
// Starts the slot's card process (its output in slot<N>/card-<k>.log).
bool start_card_process(int slot, const CardSpawn& how, std::string* err);
pid_t card_pid(int slot);   // -1 while none runs
// Whether the slot's card process is started again when it dies; off, a
// card that dies stays away until start_card_process.
void set_card_restart(int slot, bool on);
int card_starts(int slot);  // processes started for the slot so far
// Stops every card process (SIGTERM, then SIGKILL after `grace_ms` of
// real time); none is restarted after this. Their exit statuses as
// "slot N: ..." lines.
std::vector<std::string> stop_card_processes(int grace_ms);
// Sends `sig` to the slot's card process if `pid` still is it, its end
// then recorded as asked for; false when it is not or the signal failed.
bool kill_card_process(int slot, pid_t pid, int sig);

// The end of one card process, as its reaper saw it.
struct CardExit {
    int slot = -1;
    int start = 0;  // 1 the slot's first process
    pid_t pid = -1;
    std::string log;
    int status = 0;  // as waitpid gives it
    // What the run asked for: the signal of kill_card_process, or SIGTERM
    // for the stop; 0 for an end nobody asked for.
    int asked = 0;
    bool stopped = false;  // by stop_card_processes
    std::string describe() const;  // "exit status 1", "killed by signal 6"
};
// Every card process that ended so far, in the order they ended.
std::vector<CardExit> card_exits();

// The slot's stored parameters as the chassis keeps them, written before
// the slot starts (the module reads them at its start): every chip half
// runs four channels. False when the slot has started already or the file
// cannot be written.
bool store_slot_configuration(int slot, std::string* err);
// The slot's input before its card first links: every output port receives
// one programme of the transport stream `ts`, the ports taking the stream's
// programmes in turn (port p programme p mod n), as an input card in the
// same slot would send it: its PSI through the backplane, so the PSI parse
// gives the port its receive PIDs, and its packets on the slot's card FPGA
// model, looping (the rates of its PIDs, its video's sequence headers). A
// stream that is not a transport stream, or a port whose programme has no
// video, adds a line to `notes` and leaves the port without input; false
// only when the slot has no card or the backplane refused.
bool provision_slot(int slot, const std::vector<std::uint8_t>& ts, std::string* err,
                    std::vector<std::string>* notes = nullptr);
// Gives one port programme `programme` (in PAT order) of `ts` as
// provision_slot does; the port's earlier programme goes.
bool feed_port(int slot, int port, const std::vector<std::uint8_t>& ts, int programme, std::string* err,
               std::vector<std::string>* notes = nullptr);
// Whether `ts` looks like a transport stream (a sync byte every 188 bytes).
bool is_transport_stream(const std::vector<std::uint8_t>& ts);
// The slot port's input stops arriving (true) or comes back (false).
void cut_port_input(int slot, int port, bool cut);
// The slot's link state as R582_GetVar's file-update state gives it (0 up,
// 3 lost, 1 and 2 during an application or firmware update; -1 no card).
int link_state(int slot);

// A port's status as the chassis reads it through R582_GetVar (the video
// summary, id 1811): the channel's state ("Run", "Setting", "Start", "Stop"),
// input resolution, frame rate and scan, video type, input and output rate
// in Mbit/s as the summary writes them.
struct PortStatus {
    std::string summary;
    std::string state, res, rate, type, in_mbps, out_mbps;
    bool channel_runs() const { return state == "Run"; }
    // The input video's rate in the report's units of 6016 bit/s (the
    // summary truncates it to kbit/s); -1 without a status.
    long in_units() const;
    // Below 18 units the chassis counts the port's video input as lost.
    bool input_lost() const { return in_units() < 18; }
};
PortStatus port_status(int slot, int port);
PortStatus parse_port_status(const std::string& summary);
// "slot 0 port 4: 1280*720 50P H.264 in 3.0 Mbps, out 12.0 Mbps"; a port
// without video or with its input lost, or whose channel does not run, says
// so: the format fields then hold no detected format.
std::string port_status_line(int slot, int port);
std::string port_status_line(int slot, int port, const PortStatus& st);

// Watches every slot's window for the containers the delivery task writes.
void watch_deliveries();

// ---- an operator's change ----
struct Hop {
    std::string hop;
    double ms;  // virtual time since the set
    std::int64_t value;
};
struct SetOutcome {
    std::vector<Hop> hops;
    std::int32_t set_status = 0;
    std::uint32_t expected_ven = 0;  // the bit rate the encoder should get
    std::int64_t ven = -1;           // what the chip's VEN took (-1: never)
    std::uintptr_t read_back = 0;    // R582_GetVar afterwards
    double end_to_end_ms = -1;
    bool ok = false;
    std::string missing;  // the first hop that never came
};
// The hops a video bit rate takes, in order.
const std::vector<std::string>& bit_rate_road();
// The encoder's cap on a port's bit rate, as the card's channel module
// applies it.
std::uint32_t card_bit_rate_cap(int port);
// Sets port `port`'s video bit rate through R582_SetVar and follows it to
// the VEN structure of the port's channel; with `print`, one line per hop
// as it comes and a last line with the result.
SetOutcome operator_set_bit_rate(int slot, int port, std::uint32_t value, std::int64_t timeout_virtual_ms,
                                 bool print);

// ---- a logo on air ----
struct LogoOutcome {
    std::vector<Hop> hops;
    std::uint32_t update_result = 0xFFFF;  // the file update's result (0: sent)
    std::int64_t chip_state = -1;          // the chip's logo state read back (2: shown)
    std::int64_t buffer_digest = -1;       // first 7 bytes of the MD5 of the chip's logo buffer
    std::uintptr_t logo_info = 0;          // R582_GetVar of the slot's logo_info
    bool ok = false;
    std::string missing;  // the first hop that never came
};
// The hops a logo takes, after the archive is sent.
const std::vector<std::string>& logo_road();
// Packs `argb` (width x height pixels, 4 bytes each) as logo slot 0 of port
// `port` into the port's logo archive below the chassis's logo folder with
// its md5 text, asks for the port's logo update through R582_SetVar (2147)
// and turns the slot on (1919), then follows it to the chip; with `print`,
// one line per hop and a last line with the result.
LogoOutcome operator_put_logo(int slot, int port, const std::vector<std::uint8_t>& argb, int width,
                              int height, std::int64_t timeout_virtual_ms, bool print);
// A test card's logo: a gradient with a frame, alpha varying per row.
std::vector<std::uint8_t> sample_logo(int width, int height);
// First 7 bytes of an MD5 digest given in hex, as the chip's mark carries them.
std::int64_t digest_head(const std::string& hex);

}  // namespace r582::chassis
