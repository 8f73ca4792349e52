// What the whole-card tests share: the clock's scale for a card process,
// the longest wait and each test's run folder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/chassis/card_run.h"
#include "platform/chassis/chassis_sim.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"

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
    const char* base = std::getenv("R582_TEST_TMP");
    return std::string(base ? base : "/tmp/r582_whole_card") + "/" + name;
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

}  // namespace r582::test
