// What the whole-card tests share: the clock's scale for a card process,
// the longest wait, each test's run folder and the check of its link.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/chassis/card_run.h"
#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/link_log.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/fpga/mailbox/mailbox_model.h"
#include "tests/test_tmp.h"

namespace r582::test {

// The card process's FPGA accesses cost real time the scale turns into
// virtual time; under the thread sanitizer they are slower still.
#ifdef __SANITIZE_THREAD__
inline constexpr double kCardScale = 4;
#else
inline constexpr double kCardScale = 8;
#endif
inline constexpr std::int64_t kLongWait = 900000;  // virtual ms: chip boots on a loaded host

inline std::string whole_card_dir(const std::string& name) {
    return test_tmp() + "/" + name;
}

// A fresh run folder, the firmware's file root in it, the module loaded and
// the slot's card provisioned with `ts` on a new FPGA model, its card
// process started; "" or what failed.
inline std::string start_whole_card(int slot, const std::string& run, double scale,
                                    const std::vector<std::uint8_t>& ts, std::vector<std::string>* notes = nullptr) {
    plat::set_time_scale(scale);
    std::filesystem::remove_all(run);
    plat::make_dirs(run + "/chassis-root");
    plat::set_file_root(run + "/chassis-root");
    std::string err;
    if (ts.empty()) return "no input stream";
    if (!chassis::load_module(R582_TRC_MODULE, "R582_trc_init", &err)) return err;
    chassis::console_take();  // the run's console is its own
    chassis::watch_deliveries();
    plat::make_dirs(chassis::slot_dir(run, slot));
    if (!chassis::store_slot_configuration(slot, &err) ||
        !chassis::start_card_slot(slot, chassis::slot_model(run, slot), &err) ||
        !chassis::provision_slot(slot, ts, &err, notes) ||
        !chassis::start_card_process(slot, {R582_APP, run, scale, true}, &err))
        return err;
    return "";
}

// Waits until the slot's card runs all 24 channels.
inline bool all_channels_run(int slot) {
    return chassis::road_log().wait_for(0, [slot](const chassis::RoadEvent& e) {
        return e.slot == slot && e.hop == "channels running" && e.value == 24;
    }, kLongWait) >= 0;
}

// Every frame either side of a slot's link refused in the run: the
// chassis's console (`console`) and each card process's log in the slot's
// folder, as where it stands and the line. `kills` holds the console's
// length at each kill of the card: the frame the card was writing as it died
// may have torn the chassis's copy of its last one, which the chassis then
// refuses before the next card's handshake; one such refusal per kill
// is left out.
inline std::vector<std::string> refused_frames(const std::string& console, const std::string& slot_dir,
                                               const std::vector<std::size_t>& kills = {}) {
    std::vector<std::string> out;
    int open = 0;  // kills and stops before this line with no handshake since, each allowing one refusal
    std::size_t at = 0, next_kill = 0;
    bool id_due = false;
    for (std::size_t end; at < console.size(); at = end + 1) {
        end = console.find('\n', at);
        if (end == std::string::npos) end = console.size();
        const std::string_view line(console.data() + at, end - at);
        for (; next_kill < kills.size() && kills[next_kill] <= at; ++next_kill) ++open;
        if (chassis::handshake_line(line)) open = 0;
        // The stand-in's stop of the cards, in its console file: as a kill.
        if (chassis::cards_stop_line(line)) ++open;
        // The frame's id, on the line after its sum's.
        if (std::exchange(id_due, false) && line.starts_with("R582_id:")) out.back() += " (" + std::string(line) + ")";
        if (chassis::chassis_link_line(line).kind != chassis::LinkLine::refused) continue;
        if (open > 0) {
            --open;
            continue;
        }
        out.push_back("chassis console: " + std::string(line));
        id_due = line.find("R582_checkSum") != std::string_view::npos;
    }
    for (const chassis::LoggedRefusal& r : chassis::card_log_refusals(slot_dir)) out.push_back(r.where + ": " + r.line);
    return out;
}

// The whole-card runs damage no frame on the line: each side takes every
// frame the other sends, through card restarts too.
inline void expect_no_refused_frames(const std::string& console, const std::string& slot_dir,
                                     const std::vector<std::size_t>& kills = {}) {
    for (const std::string& r : refused_frames(console, slot_dir, kills)) ADD_FAILURE() << "a frame was refused: " << r;
}

// No chassis frame of the slot was written over one its card had not read
// but while its card was away (killed, before its next start) or its line
// held; frames the card writes over unread ones are no loss by themselves.
inline void expect_no_lost_chassis_frames(int slot) {
    plat::FpgaModel* m = chassis::card_fpga(slot);
    if (!m) return;
    std::vector<plat::Overwrite> recs;
    const std::uint32_t total = plat::chassis_overwrites(*m, 0, &recs);
    if (total > recs.size())
        ADD_FAILURE() << total - recs.size() << " chassis frames written over went from the record";
    for (const plat::Overwrite& o : recs)
        if (!o.held && !o.away)
            ADD_FAILURE() << "slot " << slot << ": chassis frame " << plat::overwrite_text(o)
                          << " before the card read it";
}

// Stops the card processes, then checks the slot's link. The stop ends a
// card at once, with no task joined: like a kill, it may leave the frame
// the card was writing half written.
inline void stop_and_check_link(int slot, const std::string& slot_dir, std::vector<std::size_t> kills = {}) {
    expect_no_lost_chassis_frames(slot);
    kills.push_back(chassis::console_text().size());
    chassis::stop_card_processes(3000);
    expect_no_refused_frames(chassis::console_text(), slot_dir, kills);
}

}  // namespace r582::test
