/*
 * Plays a chassis against the simulated card and reports what the card and its chips do. A
 * detached thread runs Script: it waits for the handshake, sends the system container and 24 port
 * containers, then, if a chip set was given, changes, stops and restarts the channels, checking
 * the chips' own state between rounds. Independently, a listener on the chips' command log and a
 * watcher for road marks write lines to one shared descriptor, and another thread dumps the
 * registry on a signal. g_busy and g_road_fd are the atomics these threads share with their
 * callers. The detached threads keep pointers and references to the model and chip set, so both
 * must outlive them.
 */
#include "app_r582/sim_run.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_r582/audio/audioalc.h"
#include "app_r582/bypass/bypass.h"
#include "app_r582/comm/blocks/block_fields.h"
#include "app_r582/comm/r582_link.h"
#include "protocol/md5/md5.h"
#include "app_r582/core/card_chips.h"
#include "app_r582/core/card_globals.h"
#include "app_r582/core/module_pattern.h"
#include "app_r582/core/pthread_link.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/fpga/pcr_rebuild/pcr_rebuild.h"
#include "app_r582/smc/esget/esget.h"
#include "app_r582/sysrun/sysrun.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "platform/common/road.h"
#include "platform/fpga/mailbox/chassis_peer.h"
#include "platform/fpga/mailbox/mailbox_model.h"
#include "platform/fpga/stream/rate_feed.h"
#include "protocol/chip/cw_structs.h"
#include "protocol/r582_wire.h"

R582_REPORT_LEVEL(3);

namespace simrun {
namespace {

using r582::plat::sim::SimChipSet;
using r582::plat::sim::SimFirmware;

std::atomic<bool> g_busy{false};

constexpr int kPorts = 24;
constexpr std::uint32_t kOCH = cw_tag("OCH"), kVEN = cw_tag("VEN");
// Report sizes: every other frame the card sends answers the last one sent.
constexpr std::uint32_t kStatusBytes = 3292, kBypassBytes = 3968;

// The low three bits select one of eight channels, so port 13 is channel 5 of its chip.
std::uint32_t channel_of(int port) { return std::uint32_t(port & 7); }

bool och_runs(SimChipSet& c, int port) {
    return c.firmware(chip_of_port(port)).channel_state(kOCH, channel_of(port)) == CW_COMMAND_START;
}

// Reads the rate the chip holds, which may differ from the rate asked for, hence the comparison
// with capped() in rates_are.
std::uint32_t ven_rate(SimChipSet& c, int chip, std::uint32_t ch) {
    return c.firmware(chip).field(kVEN, ch, std::uint32_t(cw_ven::c_u32BitRate));
}

// The rate a port's encoder is asked for; the channel module caps it.
std::int32_t asked_rate(int port, int round) {
    // Round 0 asks 4000000 of every port. Round 1 spreads the ports so that a mix-up between
    // channels of a chip shows: port 3 is asked 4000000 + 1300000 = 5300000, port 4 is asked
    // 5400000.
    return 4000000 + round * (1000000 + 100000 * (port % 8));
}
std::uint32_t capped(int port, std::int32_t rate) {
    // Every fourth port has the higher limit. The rounds used here ask at most 5700000, below both
    // limits; a round 3 would ask 9100000 of port 7, which this holds to 7000000.
    std::int32_t cap = port % 4 == 0 ? 15000000 : 7000000;
    return std::uint32_t(rate < cap ? rate : cap);
}

class Script {
public:
    Script(r582::plat::FpgaModel& m, SimChipSet* chips) : win_(m), peer_(win_), chips_(chips) {}

    // Never returns: after the scripted steps the thread goes on receiving for the rest of the
    // process.
    void run() {
        while (!peer_.echo_handshake(60000)) {
        }
        LOG_INF("chassis: start handshake answered");
        // Taken here, with the result ignored, because its length could otherwise pass for the
        // answer to the system container.
        peer_.receive(5000);  // CONFIG_DSP
        send_system();
        for (int p = 0; p < kPorts; ++p) {
            send_port(p, true, asked_rate(p, 0));
            if (p == 0) {
                LOG_INF("chassis: port 0 container sent, video bit rate 4000000");
                // Preset to a rate no port is asked for, so the log shows it if the read leaves
                // the variable untouched.
                std::int32_t rate = -1;
                get_from_register_task(glb_link_layer, "D7ctrl0", &rate, D7CTRL_BITRATE);
                LOG_INF("card: D7ctrl0 video bit rate now %d", int(rate));
            }
        }
        LOG_INF("chassis: system container and 24 port containers sent, encoders on");
        if (chips_) channels();
        // Reached also when channels() returned early, so a step that timed out does not leave
        // callers of chassis_busy() waiting forever.
        g_busy = false;
        for (;;) take_frame(60000);
    }

private:
    // Each step waits for the state of the chips, not just for the card's answers, before the next
    // one is sent. The first wait that runs out ends the sequence, since the later steps build on
    // the state it asked for. Stop and restart repeat the round 1 rates, so between them only the
    // video switch changes.
    void channels() {
        if (!until("every channel running", [this] { return running() == kPorts; })) return;
        for (int p = 0; p < kPorts; ++p) send_port(p, true, asked_rate(p, 1));
        if (!until("the new bit rate in every encoder", [this] { return rates_are(1); })) return;
        for (int p = 0; p < kPorts; ++p) send_port(p, false, asked_rate(p, 1));
        if (!until("every channel stopped", [this] { return running() == 0; })) return;
        for (int p = 0; p < kPorts; ++p) send_port(p, true, asked_rate(p, 1));
        until("every channel running again", [this] { return running() == kPorts; });
    }

    int running() {
        int n = 0;
        for (int p = 0; p < kPorts; ++p) n += och_runs(*chips_, p) ? 1 : 0;
        return n;
    }
    bool rates_are(int round) {
        // One port with another rate fails the round; until() then takes more frames and asks
        // again.
        for (int p = 0; p < kPorts; ++p)
            if (ven_rate(*chips_, chip_of_port(p), channel_of(p)) != capped(p, asked_rate(p, round)))
                return false;
        return true;
    }
    // Waits (taking the card's frames) until `done`, at most two minutes of
    // virtual time.
    bool until(const char* what, const std::function<bool()>& done) {
        const std::int64_t end = r582::plat::now_ns() + 120000000000LL;
        // The condition is tested before the time, so one that already holds succeeds without
        // taking a frame, and one that comes true during the last receive still counts.
        while (!done()) {
            if (r582::plat::now_ns() > end) {
                LOG_WRN("chassis: gave up waiting for %s (%d of 24 channels running)", what,
                        running());
                return false;
            }
            // Receiving instead of sleeping keeps the card's reports drained while the script
            // waits.
            take_frame(100);
        }
        LOG_INF("chassis: %s (%d of 24 channels running)", what, running());
        return true;
    }

    // One frame of the card, if any comes within the time; reports are
    // counted, answers logged.
    std::uint32_t take_frame(std::int64_t timeout_ms) {
        // A result of 0 stands for no frame in time, so callers test it before they compare
        // lengths.
        auto frame = peer_.receive(timeout_ms);
        if (!frame) return 0;
        std::span<const std::uint8_t> f(*frame);
        // The length comes from header word 3 in the chassis byte order, not from the number of
        // bytes received.
        std::uint32_t len = r582::head_word(f, r582::kChassisOrder, 3);
        if (len == kStatusBytes || len == kBypassBytes) {
            // Logs the 1st, 21st, 41st report and so on; the counter has already moved on when it
            // is printed, so the first one reads 1.
            if (reports_++ % 20 == 0)
                LOG_INF("chassis: card report of %u bytes (%d so far)", unsigned(len), reports_);
        }
        return len;
    }
    void send_and_answer(std::span<const std::uint8_t> frame) {
        peer_.send(frame);
        // Reports may arrive between a container and its answer, so up to eight receives are spent
        // looking for it. A receive that times out uses up a try too: a silent card costs about 40
        // seconds, after which the script warns and carries on.
        for (int i = 0; i < 8; ++i) {
            std::uint32_t len = take_frame(5000);
            if (len && len != kStatusBytes && len != kBypassBytes) return;
        }
        LOG_WRN("chassis: no answer to a container");
    }

    void send_system() {
        auto sc = std::make_unique<r582_sys_container_t>();  // zeroed
        r582_sys_param_config_t& s = sc->cardSysParam;
        // Three groups of two halves with four bits set in each make up the 24 ports the rest of
        // the script counts on.
        for (int g = 0; g < 3; ++g) {
            s.configA[g] = s.configB[g] = 7;
            s.Anum[g] = s.Bnum[g] = 0xF;
        }
        // The inner block is finished before the container that holds it, and both before
        // encoding, so the encoded bytes carry the final headers.
        r582::r582_stamp(s, R582_SYS_PARAM_CMD, R582_DIR_SET, 0);
        r582::r582_seal(s, r582::kChassisOrder);
        r582::r582_stamp(*sc, R582_SET_CMD, R582_DIR_SET, 0);
        r582::r582_seal(*sc, r582::kChassisOrder);
        std::vector<std::uint8_t> b(sizeof *sc);
        r582::r582_encode(*sc, b, r582::kChassisOrder);
        send_and_answer(b);
        LOG_INF("chassis: system container sent, every chip half runs four channels");
    }

    void send_port(int p, bool video_on, std::int32_t rate) {
        send_and_answer(
            r582::plat::peer_port_container(std::uint32_t(p), [&](r582_port_param_t& pc) {
                // Each call describes the port anew, so the rate has to be passed even when only
                // the video switch is meant to change.
                pc.VidParams.vidCapSel = video_on ? 1 : 0;
                pc.VidParams.vidEncBitRate = std::uint32_t(rate);
                // Video and PCR share one PID, and adding the port number keeps it distinct
                // between ports: port 5 uses 0x1005.
                pc.TsRcvParams.dst_v_pid = 0x1000 + std::uint32_t(p);
                pc.TsRcvParams.dst_pcr_pid = 0x1000 + std::uint32_t(p);
                pc.MultiScreenParams.multi_screen_mode = 6;  // no multi-screen
            }));
    }

    // Must stay declared before peer_, which is built on it: members are initialised in
    // declaration order.
    r582::plat::ChassisWindow win_;
    r582::plat::ChassisPeer peer_;
    SimChipSet* chips_;
    int reports_ = 0;
};

}  // namespace

void start_traffic(r582::plat::FpgaModel& model, SimChipSet& chips) {
    // Static, so the feed outlives this call. It is built once and keeps the model and chips of
    // the first call.
    static r582::plat::RateFeed feed(model, [&chips](int port) -> std::uint64_t {
        return chips.firmware(chip_of_port(port)).output_bps(channel_of(port));
    });
    feed.start();
}

void run_chassis(r582::plat::FpgaModel* model, SimChipSet* chips) {
    // Set before the thread exists; otherwise a caller polling chassis_busy() right after this
    // call could take the script for finished.
    g_busy = true;
    std::thread([model, chips] {
        Script s(*model, chips);
        s.run();
    }).detach();
}

bool chassis_busy() { return g_busy.load(); }

namespace {

// Negative means nobody is listening, and write_road then drops its lines.
std::atomic<int> g_road_fd{-1};

// Finds the port by searching the chip table, whose position gives the block of eight: if entry 1
// holds chip 2, channel 3 of chip 2 is port 11. A chip not in the table gives -1, which callers
// must expect.
int port_of_chip(int chip, int channel) {
    for (int g = 0; g < 3; ++g)
        if (glb_chip_table[g] == chip) return 8 * g + channel;
    return -1;
}

void write_road(const char* hop, int port, std::int64_t value) {
    // Loaded once, so the test and the write use the same descriptor even if another thread
    // changes it meanwhile.
    int fd = g_road_fd.load();
    if (fd < 0) return;
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    char line[160];
    // The line is built whole and passed to a single write, so that lines from several threads do
    // not mix when the descriptor is a pipe.
    int n = std::snprintf(line, sizeof line, "road %lld %s|%d|%lld\n", ns, hop, port, static_cast<long long>(value));
    // A line too long for the buffer is dropped, not sent cut. A failed write switches the output
    // off until watch_road sets a descriptor again.
    if (n > 0 && n < int(sizeof line) && ::write(fd, line, std::size_t(n)) < 0) g_road_fd.store(-1);
}

// A logo the chip was told to show, read back off the listener (which the
// firmware may call holding its lock): its state once it is shown, and the
// first seven bytes of the MD5 digest of what its region of the logo buffer
// holds, so the chassis can compare them with the file it sent.
void read_back_logo(SimChipSet& chips, int chip, std::uint32_t logo) {
    constexpr std::uint32_t kLOG = cw_tag("LOG"), kSYS = cw_tag("SYS");
    // Six logos belong to one channel: logo 20 is number 2 of channel 3.
    const int port = port_of_chip(chip, int(logo / 6));
    SimFirmware& fw = chips.firmware(chip);
    std::uint32_t state = 0;
    // Polls for state 2 every 10 ms, up to 6000 times, or about a minute. The last state read is
    // reported even if 2 never came.
    for (int k = 0; k < 6000 && (state = fw.channel_state(kLOG, logo)) != 2; ++k)
        r582::plat::sleep_ms(10);
    write_road("chip logo state", port, state);
    // The firmware gives the logo's place as an offset, so the base from the chip's system status
    // is added to get the memory address.
    const std::uint32_t at = fw.status(kSYS, 0, std::uint32_t(cw_sys::s_u32LogoAssetBase)) +
                             fw.field(kLOG, logo, std::uint32_t(cw_log::c_u32AssetOffset));
    // Four bytes per pixel: a logo of 100 by 50 takes 20000 bytes. The first factor is widened so
    // that the product is not formed in 32 bits.
    const std::size_t n = std::size_t(fw.field(kLOG, logo, std::uint32_t(cw_log::c_u32AssetW))) *
                          fw.field(kLOG, logo, std::uint32_t(cw_log::c_u32AssetH)) * 4;
    std::vector<std::uint8_t> held(n);
    chips.dud().chip(chip).mem_read(at, held.data(), n);
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, held.data(), unsigned(n));
    unsigned char d[16];
    MD5Final(d, &ctx);
    std::int64_t head = 0;
    // The first digest byte ends up highest. Seven bytes fill 56 bits, so the signed value cannot
    // turn negative.
    for (int k = 0; k < 7; ++k) head = head << 8 | d[k];
    write_road("chip logo buffer", port, head);
}

// A chip's own stages (no channel) go as "chip N: stage" of the card.
void on_mark(const r582::plat::RoadMark& m) {
    if (m.port < 0 && m.channel < 0) {
        char hop[96];
        std::snprintf(hop, sizeof hop, "chip %d: %s", m.chip, m.hop);
        write_road(hop, -1, m.value);
        return;
    }
    // A port given by the mark wins; otherwise it is derived from chip and channel, and may come
    // out as -1.
    write_road(m.hop, m.port >= 0 ? m.port : port_of_chip(m.chip, m.channel), m.value);
}

}  // namespace

void watch_road(int fd, SimChipSet& chips) {
    // Stored before the watcher and listener are installed, so their first marks already have
    // somewhere to go.
    g_road_fd.store(fd);
    r582::plat::set_road_watcher(on_mark);
    // The chip's own state is not read here: the firmware may hold it.
    chips.log().set_listener([&chips](const r582::plat::sim::SimCommand& c) {
        // Guards the tables below, which follow the chips purely from their commands and keep
        // their content between calls.
        static std::mutex mu;
        static std::array<std::uint32_t, kPorts> rate{};
        static std::array<bool, kPorts> runs{};
        // Starts at a count that cannot occur, so the first one is written even if it is 0.
        static int running = -1;
        // A refused command changed nothing in the chip and must not enter the tables.
        if (!c.accepted) return;
        std::lock_guard lk(mu);
        const int port = port_of_chip(c.chip, int(c.index));
        if (c.tag == kVEN && port >= 0 && port < kPorts) {
            auto& r = rate[std::size_t(port)];
            // The rate known so far goes in and the result replaces it, so the table follows the
            // field from command to command. A line is written for each accepted command, also
            // when the rate stays the same.
            r = c.after(std::uint32_t(cw_ven::c_u32BitRate), r);
            write_road("VEN", port, r);
        }
        if (c.tag == cw_tag("LOG")) {
            // One slot for each logo of each chip, 48 to a chip: chip 2, logo 20 uses slot 2 * 48
            // + 20 = 116.
            static std::array<std::uint32_t, 3 * 8 * 6> last{};
            auto& cmd = last.at(std::size_t(c.chip) * 48 + c.index % 48);
            cmd = c.after(std::uint32_t(cw_log::c_u32Command), cmd);
            const int lport = port_of_chip(c.chip, int(c.index / 6));
            if (cmd == 0) write_road("chip logo created", lport, c.index % 6);
            if (cmd == 1) {
                write_road("chip logo shown", lport, c.index % 6);
                // Done on its own thread because the read-back waits for a state the chip may only
                // reach after this listener returns. The chip set goes through std::ref since
                // std::thread copies its arguments.
                std::thread(read_back_logo, std::ref(chips), int(c.chip), c.index).detach();
            }
        }
        // A command of 0 is neither a start nor a stop here, so it leaves the recorded state
        // alone.
        if (c.tag == kOCH && c.command != 0 && port >= 0 && port < kPorts) {
            runs[std::size_t(port)] = c.command == CW_COMMAND_START;
            int n = 0, on_chip = 0;
            for (int p = 0; p < kPorts; ++p) {
                n += runs[std::size_t(p)] ? 1 : 0;
                on_chip += runs[std::size_t(p)] && chip_of_port(p) == int(c.chip) ? 1 : 0;
            }
            // The chip's mark goes first: whoever sees the card's total has it.
            if (on_chip == 8 && c.command == CW_COMMAND_START) {
                char hop[48];
                std::snprintf(hop, sizeof hop, "chip %d: channels running", int(c.chip));
                write_road(hop, -1, on_chip);
            }
            if (n != running) write_road("channels running", -1, n);
            running = n;
        }
    });
}

// Asks the chips directly by chip and channel number, so the order is the chip's own and not that
// of the ports.
void print_summary(SimChipSet& chips) {
    for (int chip = 0; chip < 3; ++chip) {
        int running = 0;
        std::string rates;
        for (std::uint32_t ch = 0; ch < 8; ++ch) {
            running += chips.firmware(chip).channel_state(kOCH, ch) == CW_COMMAND_START ? 1 : 0;
            rates += " " + std::to_string(ven_rate(chips, chip, ch));
        }
        LOG_INF("summary: chip %d: %d of 8 channels running; VEN bit rate per channel:%s", chip,
                running, rates.c_str());
    }
    LOG_INF("summary: link: %u chassis frames refused", unsigned(r582_refused_frames()));
}

namespace {

// The blocks of a port container the card takes, by type and track.
constexpr struct {
    // Only the audio block has several tracks, which makes 1 + 4 + 1 + 1 + 1 + 1 + 1 = 10 table
    // lookups per port and 240 for 24 ports.
    std::uint16_t type;
    std::uint32_t tracks;
} kContainerBlocks[] = {
    {R582_VID_CMD, 1},   {R582_AUD_CMD, 4},  {R582_TS_SND_CMD, 1},       {R582_TS_RCV_CMD, 1},
    {R582_LOGO_CMD, 1},  {R582_STATMUX_CMD, 1}, {R582_MULTI_SCREEN_CMD, 1},
};

// The row of an entry in its module's parameter table, null for none.
const params_def* def_of(r582::blocks::mod m, int id) {
    using r582::blocks::mod;
    // Stays null for a module without a case below, which the final test turns into a null result,
    // as it does an id outside the table.
    const params_def* tab = nullptr;
    int n = 0;
    switch (m) {
    case mod::d7ctrl: tab = D7ctrl0_params_def, n = D7CTRL_PARAMS_NUMS; break;
    case mod::multiscreen: tab = Multiscreen_params_def, n = MSCTRL_PARAMS_NUMS; break;
    case mod::logoctrl: tab = logoctrl0_params_def, n = LOGOCTRL_PARAMS_NUMS; break;
    case mod::sysconfig: tab = sysconfig_params_def, n = SYSCONFIG_PARAMS_NUMS; break;
    case mod::esget: tab = esget_params_def, n = ES_GET_PARAMS_NUMS; break;
    case mod::fpgaconfig: tab = fpgaconfig_params_def, n = FPGACONFIG_PARAM_NUM; break;
    case mod::sysrun: tab = sysrun_params_def, n = SYSRUN_DEFS_NUMS; break;
    case mod::esparse: tab = esparse_params_def, n = ES_PARSE_PARAMS_NUMS; break;
    case mod::pcr_rebuild: tab = pcr_rebuild_params_def, n = PCR_REBUILD_PARAMS_NUMS; break;
    case mod::bypass: tab = bypass_params_def, n = BYPASS_PARAMS_NUMS; break;
    case mod::audioalc: tab = alc_params_def, n = ALC_PARAMS_NUMS; break;
    }
    return tab && id >= 0 && id < n ? &tab[id] : nullptr;
}

bool write_registry_readout() {
    const std::string path = r582::plat::host_path("/registry-readout.txt");
    if (path.empty()) return false;
    // The part file lies beside the target, so the rename replaces the old read-out in one step: a
    // reader finds either the old file or the complete new one.
    const std::string part = path + ".part";
    std::FILE* f = std::fopen(part.c_str(), "w");
    if (!f) return false;
    long lines = 0;
    // The lookup index carries the port in the low half and the track above it, so port 5, track 2
    // is 0x20005.
    for (int p = 0; p < kPorts; ++p)
        for (const auto& b : kContainerBlocks)
            for (std::uint32_t t = 0; t < b.tracks; ++t)
                for (const auto& x : r582::blocks::table_fields(b.type, std::uint32_t(p) | t << 16)) {
                    std::int32_t v = 0;
                    const bool have = get_from_register_task(glb_link_layer, x.to.module.s, &v, x.to.id) == 0;
                    std::fprintf(f, "registry %04x %d %u %u %s %d ", unsigned(b.type), p, unsigned(t),
                                 unsigned(x.offset), x.to.module.s, x.to.id);
                    const params_def* d = def_of(x.to.m, x.to.id);
                    // Entries without a table row, not of integer type or read-only print as
                    // fixed.
                    if (d && (d->type & PARAM_INT) && !(d->type & PARAM_RO))
                        std::fprintf(f, "%d..%d ", d->min, d->max);
                    else
                        std::fprintf(f, "fixed ");
                    if (have) std::fprintf(f, "%d\n", int(v));
                    else std::fprintf(f, "none\n");
                    // Counts entries the registry lacks as well, since they get a line too.
                    ++lines;
                }
    std::fprintf(f, "end %ld\n", lines);
    // Buffered text may fail to reach the disk only at the close, so its result decides whether
    // the new file replaces the old one.
    const bool ok = std::fclose(f) == 0;
    return ok && std::rename(part.c_str(), path.c_str()) == 0;
}

}  // namespace

void serve_registry_readout(std::function<bool()> ready) {
    std::thread([ready = std::move(ready)] {
        while (!ready()) r582::plat::sleep_ms(100);
        // sigwait needs the signal blocked, because an unblocked SIGUSR1 ends the process by
        // default. Blocked signals that arrive before start-up is ready stay pending and merge
        // into one read-out.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        for (int sig = 0;;) {
            if (sigwait(&set, &sig) != 0) continue;
            if (write_registry_readout()) LOG_INF("sim: registry read out");
            else LOG_WRN("sim: cannot write the registry read-out");
        }
    }).detach();
}

}  // namespace simrun
