// The whole card carrying real streams: this test is the chassis firmware
// with the module loaded and runs the card application as its own process
// on the slot's FPGA model file. The ports take the two programmes of the
// run's input in turn; the status the chassis reads (R582_GetVar and the
// stored report) carries each port's detected format and its rates, the
// status poll raises no alarm for a healthy port, swapping two ports'
// programmes swaps their readings, and a cut input is muted and alarmed
// until it comes back; no port whose input runs is ever muted.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/chassis/card_run.h"
#include "platform/chassis/chassis_sim.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/fpga/stream/stream_model.h"
#include "r582_trc/r582_card.h"
#include "tests/r582_trc/whole_card_env.h"
#include "tests/vectors/vectors.h"

using namespace r582;

namespace {

constexpr int kSlot = 0;
constexpr double kScale = test::kCardScale;

std::string run_dir() { return test::whole_card_dir("streams"); }

bool wait_until(const std::function<bool()>& done, std::int64_t virtual_ms) {
    const std::int64_t end = plat::now_ms() + virtual_ms;
    while (!done()) {
        if (plat::now_ms() > end) return false;
        plat::sleep_ms(200);
    }
    return true;
}

R582CardObj* card() { return static_cast<std::atomic<R582CardObj*>*>(chassis::module_symbol("r582_g_obj"))[kSlot].load(); }
SEM_ID sem() { return static_cast<SEM_ID*>(chassis::module_symbol("semR582SetVar"))[kSlot]; }

// The stored status report's counters of a port (units of 6016 bit/s).
struct Rates {
    std::uint32_t vid_in, vid_out;
};
Rates rates(int port) {
    semTake(sem(), WAIT_FOREVER);
    const r582_sys_stat_t& s = card()->card_block->params.SysStat;
    Rates r{s.vid_i_bitrate[port], s.vid_o_bitrate[port]};
    semGive(sem());
    return r;
}

// Whether the slot's alarm list holds an active video-lost alarm of the
// port (slot, channel, "Video lost").
bool video_lost(int port) {
    for (const chassis::AlarmRec& a : chassis::alarms()) {
        if (!a.active || a.path.size() < 3) continue;
        const auto slot = std::pair<std::uint32_t, std::int32_t>{0x1, kSlot + 1};
        const auto channel = std::pair<std::uint32_t, std::int32_t>{0x301, port + 1};
        if (a.path[0] == slot && a.path[1] == channel && a.path.back().first == 0x112) return true;
    }
    return false;
}
// The first of some lines, for a failure's message.
std::string first(const std::vector<std::string>& lines) { return lines.empty() ? "" : lines.front(); }

std::vector<std::string> active_alarms() {
    std::vector<std::string> out;
    for (const chassis::AlarmRec& a : chassis::alarms())
        if (a.active) out.push_back(a.text);
    return out;
}

// Watches the card's output map as the card process leaves it in the FPGA
// model: a port is muted when its video entry, once routed to an output
// PID, goes to the null PID. Only ports the test allows may be muted.
class MuteWatch {
public:
    explicit MuteWatch(plat::FpgaModel& m) : m_(m), t_([this] { run(); }) {}
    ~MuteWatch() {
        stop_ = true;
        t_.join();
    }
    void allow(int port, bool on) { allowed_[port] = on; }
    void phase(const std::string& name) {
        std::lock_guard lk(mu_);
        phase_ = name;
    }
    // "port P muted at T ms (phase)" for each mute that was not allowed.
    std::vector<std::string> unexpected() {
        std::lock_guard lk(mu_);
        return unexpected_;
    }
    int mutes(int port) {
        std::lock_guard lk(mu_);
        return mutes_[port];
    }

private:
    void run() {
        bool routed[plat::kStreamPorts] = {};
        while (!stop_) {
            for (int p = 0; p < plat::kStreamPorts; ++p) {
                const std::uint16_t dst = plat::out_pid_entry(m_, 4 * std::uint32_t(p)).dst;
                if (dst >= 0x10 && dst < 0x1FFF) {
                    routed[p] = true;
                } else if (dst == 0x1FFF && routed[p]) {
                    routed[p] = false;
                    std::lock_guard lk(mu_);
                    ++mutes_[p];
                    if (!allowed_[p])
                        unexpected_.push_back("port " + std::to_string(p) + " muted at " +
                                              std::to_string(plat::now_ms() - start_) + " ms (" + phase_ + ")");
                }
            }
            plat::sleep_ms(20);
        }
    }
    plat::FpgaModel& m_;
    const std::int64_t start_ = plat::now_ms();
    std::atomic<bool> allowed_[plat::kStreamPorts] = {};
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string phase_ = "start-up";
    std::vector<std::string> unexpected_;
    int mutes_[plat::kStreamPorts] = {};
    std::thread t_;
};

struct Format {
    const char* res;
    const char* rate;
    const char* type;
};
// From the stream's expected values: ffprobe's size, frame rate and scan.
Format format_of(int programme) {
    static const auto want = vectors::read_flat("ts/broadcast.ts.expect");
    const std::string v = "programs.program." + std::to_string(programme) + ".streams.stream.0.";
    static std::string text[2][3];
    const bool progressive = want.at(v + "field_order") == "progressive";
    const int fps = std::atoi(want.at(v + "r_frame_rate").c_str());
    text[programme][0] = want.at(v + "width") + "*" + want.at(v + "height");
    // Interlaced pictures count as fields.
    text[programme][1] = std::to_string(progressive ? fps : 2 * fps) + (progressive ? "P" : "I");
    text[programme][2] = want.at(v + "codec_name") == "h264" ? "H.264" : "MPEG-2";
    return {text[programme][0].c_str(), text[programme][1].c_str(), text[programme][2].c_str()};
}

bool reads(int port, const Format& f) {
    const chassis::PortStatus st = chassis::port_status(kSlot, port);
    return st.res == f.res && st.rate == f.rate && st.type == f.type && rates(port).vid_in > 17;
}

// The ports' programmes: even ports `even`, odd ports `odd`, the two first
// ports swapped when `swapped`.
const Format& want_of(int port, const Format& even, const Format& odd, bool swapped) {
    const bool is_even = (port % 2 == 0) != (swapped && port < 2);
    return is_even ? even : odd;
}

// What keeps the slot from being settled, or "": the delivery task has blocks
// marked, a port does not read its programme, a channel reports trouble (the
// stored report's chip status) or an alarm is active.
std::string unsettled(const Format& even, const Format& odd, bool swapped) {
    semTake(sem(), WAIT_FOREVER);
    const bool marked = card()->param_modified != 0 || card()->resend_all > 0;
    std::uint32_t io[plat::kStreamPorts];
    for (int p = 0; p < plat::kStreamPorts; ++p)
        io[p] = card()->card_block->params.SysStat.port_extend_state[p].d7_i_o_status & 0xFF;
    semGive(sem());
    if (marked) return "the delivery task has blocks to send";
    for (int p = 0; p < plat::kStreamPorts; ++p) {
        if (!reads(p, want_of(p, even, odd, swapped)))
            return "port " + std::to_string(p) + " reads " + chassis::port_status(kSlot, p).summary;
        if (io[p] != 0) return "port " + std::to_string(p) + "'s channel reports status " + std::to_string(io[p]);
    }
    const auto alarms = active_alarms();
    return alarms.empty() ? "" : alarms.front();
}

// Waits until the slot stays settled, with no container written to the
// mailbox, for longer than one container's wait for its reply. Until then
// alarms come and go in turn: a full resend reaches a port late, and a
// channel that started before its input's format was first read reports the
// change for 800 of its passes, which a loaded host stretches past the
// alarm's delay. "" or what kept the slot from settling.
std::string wait_settled(const Format& even, const Format& odd, bool swapped) {
    constexpr std::int64_t kHold = 30000, kLimit = 600000;  // virtual ms
    const std::int64_t end = plat::now_ms() + kLimit;
    std::size_t seen = chassis::road_log().size();
    std::int64_t since = plat::now_ms();
    std::string why = "never looked";
    while (plat::now_ms() < end) {
        bool sent = false;
        for (const chassis::RoadEvent& e : chassis::road_log().since(seen))
            sent = sent || (e.slot == kSlot && e.hop == "mailbox");
        seen = chassis::road_log().size();
        why = sent ? "a container went to the card" : unsettled(even, odd, swapped);
        if (!why.empty()) since = plat::now_ms();
        else if (plat::now_ms() - since >= kHold) return "";
        plat::sleep_ms(200);
    }
    return why;
}

void expect_reads(int port, const Format& f) {
    const chassis::PortStatus st = chassis::port_status(kSlot, port);
    EXPECT_EQ(st.res, f.res) << "port " << port << ": " << st.summary;
    EXPECT_EQ(st.rate, f.rate) << "port " << port << ": " << st.summary;
    EXPECT_EQ(st.type, f.type) << "port " << port << ": " << st.summary;
}

TEST(WholeCardStreams, PortsReadTheirProgrammesFormatsAndRatesWithoutAlarms) {
    const std::string run = run_dir();
    const auto ts = vectors::read_file("ts/broadcast.ts");
    std::vector<std::string> notes;
    ASSERT_EQ(test::start_whole_card(kSlot, run, kScale, ts, &notes), "");
    EXPECT_TRUE(notes.empty()) << first(notes);
    std::string err;
    struct Stop {
        ~Stop() {
            chassis::stop_status_poll();
            test::stop_and_check_link(kSlot, chassis::slot_dir(run_dir(), kSlot));
        }
    } stop;
    ASSERT_TRUE(card() && sem() && chassis::card_fpga(kSlot));
    MuteWatch watch(*chassis::card_fpga(kSlot));
    chassis::start_status_poll(100);
    ASSERT_TRUE(test::all_channels_run(kSlot)) << "the card's 24 channels never all ran";
    watch.phase("channels running");
    // Port 2 mutes its output on a lost input (loss control 2); the others
    // keep the default.
    ASSERT_EQ(chassis::set_var(kSlot, 2, 0, 1824, 2), 0);
    // Each chip reported its stages, in their order, before its channels ran.
    for (int chip = 0; chip < 3; ++chip) {
        std::vector<std::string> stages;
        for (const chassis::RoadEvent& e : chassis::road_log().since(0)) {
            const std::string prefix = "chip " + std::to_string(chip) + ": ";
            if (e.slot == kSlot && e.hop.rfind(prefix, 0) == 0) stages.push_back(e.hop.substr(prefix.size()));
        }
        const std::vector<std::string> want = {"bring-up", "brought up", "images loaded", "host interface open",
                                               "channels running"};
        EXPECT_EQ(std::vector<std::string>(stages.begin(), stages.begin() + std::min(stages.size(), want.size())),
                  want)
            << "chip " << chip;
    }

    // Even ports carry the H.264 programme, odd ports the MPEG-2 one.
    const Format hd = format_of(0), sd = format_of(1);
    ASSERT_TRUE(wait_until([&] { return reads(0, hd) && reads(1, sd); }, 300000))
        << chassis::port_status(kSlot, 0).summary << " / " << chassis::port_status(kSlot, 1).summary;
    expect_reads(0, hd);
    expect_reads(1, sd);
    const auto want = vectors::read_flat("ts/broadcast.ts.expect");
    const double probe = std::stod(want.at("rate.0x200"));
    EXPECT_NEAR(double(rates(0).vid_in) * 6016, probe, probe * 0.05) << "ffprobe's rate of the H.264 PID";
    // The output carries what the port's encoder makes (once the settings
    // the status poll corrects for the input have reached the card).
    const double out = double(chassis::get_var(kSlot, 0, 0, 1816, nullptr));
    EXPECT_TRUE(wait_until([&] { return std::abs(double(rates(0).vid_out) * 6016 - out) < out * 0.05; }, 120000))
        << rates(0).vid_out * 6016 << " bit/s out, the encoder's rate " << out;
    // Healthy ports raise no alarm once the channels took the detected
    // formats, and none comes back.
    EXPECT_EQ(wait_settled(hd, sd, false), "");
    plat::sleep_ms(15000);
    EXPECT_TRUE(active_alarms().empty()) << first(active_alarms());

    // Swapping the two ports' programmes swaps their readings.
    watch.phase("swap");
    ASSERT_TRUE(chassis::feed_port(kSlot, 0, ts, 1, &err)) << err;
    ASSERT_TRUE(chassis::feed_port(kSlot, 1, ts, 0, &err)) << err;
    EXPECT_TRUE(wait_until([&] { return reads(0, sd) && reads(1, hd); }, 300000))
        << chassis::port_status(kSlot, 0).summary << " / " << chassis::port_status(kSlot, 1).summary;
    expect_reads(0, sd);
    expect_reads(1, hd);

    // Port 2's input stops: the status poll raises its video lost after the
    // alarm's delay and the card mutes its output; both go when it comes
    // back, and port 4 goes on meanwhile.
    // The card stops measuring while it reprograms its input routing for the
    // swap: the alarms that raised go again first.
    ASSERT_EQ(wait_settled(hd, sd, true), "");
    watch.phase("port 2 cut");
    watch.allow(2, true);
    chassis::cut_port_input(kSlot, 2, true);
    EXPECT_TRUE(wait_until([] { return rates(2).vid_in == 0 && rates(2).vid_out == 0 && rates(4).vid_in > 17; },
                           120000))
        << "in " << rates(2).vid_in << ", out " << rates(2).vid_out << ", port 4 in " << rates(4).vid_in;
    EXPECT_TRUE(wait_until([] { return video_lost(2) && !video_lost(4); }, 120000)) << "no alarm for the lost input";
    chassis::cut_port_input(kSlot, 2, false);
    EXPECT_TRUE(wait_until([] { return rates(2).vid_in > 17 && rates(2).vid_out > 17; }, 120000))
        << "in " << rates(2).vid_in << ", out " << rates(2).vid_out;
    watch.phase("port 2 back");
    watch.allow(2, false);
    EXPECT_TRUE(wait_until([] { return !video_lost(2); }, 120000)) << "the alarm stayed";
    EXPECT_GE(watch.mutes(2), 1) << "the cut input was never muted";
    EXPECT_TRUE(watch.unexpected().empty())
        << watch.unexpected().size() << " mutes of running inputs, the first: " << first(watch.unexpected());
}

// Inputs a user may give the run: a file that is not a transport stream, and
// a stream whose programme has no video. Each is named in a note and the
// ports get no input; the slot is still provisioned.
TEST(WholeCardStreams, InputsWithoutVideoAreNamedAndLeaveThePortsUnfed) {
    constexpr int kFaultSlot = 1;
    const std::string run = test::whole_card_dir("faults");
    std::filesystem::remove_all(run);
    plat::make_dirs(run + "/chassis-root");
    plat::set_file_root(run + "/chassis-root");
    std::string err;
    ASSERT_TRUE(chassis::load_module(R582_TRC_MODULE, "R582_trc_init", &err)) << err;
    plat::make_dirs(chassis::slot_dir(run, kFaultSlot));
    ASSERT_TRUE(chassis::store_slot_configuration(kFaultSlot, &err)) << err;
    ASSERT_TRUE(chassis::start_card_slot(kFaultSlot, chassis::slot_model(run, kFaultSlot), &err)) << err;
    plat::FpgaModel* model = chassis::card_fpga(kFaultSlot);
    ASSERT_TRUE(model);

    std::vector<std::string> notes;
    const std::vector<std::uint8_t> text(188 * 40, 'x');
    ASSERT_TRUE(chassis::provision_slot(kFaultSlot, text, &err, &notes)) << err;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("not a transport stream"), std::string::npos) << notes[0];

    notes.clear();
    ASSERT_TRUE(chassis::provision_slot(kFaultSlot, vectors::read_file("ts/radio_dvb.ts"), &err, &notes)) << err;
    ASSERT_EQ(notes.size(), 24u);
    EXPECT_EQ(notes[3], "slot 1 port 3: programme 257 has no video: the port gets no input");
    for (int p = 0; p < 24; ++p) EXPECT_EQ(plat::port_input(*model, p).fed, 0) << p;
}

}  // namespace
