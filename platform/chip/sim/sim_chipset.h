// The simulated card's transcoder chips: driver nodes with a firmware and a
// boot flash on every chip, for a composition root to install as the chip
// device.
#pragma once

#include <memory>
#include <vector>

#include "platform/chip/sim/sim_dud.h"
#include "platform/chip/sim/sim_firmware.h"
#include "platform/chip/sim/sim_spi_flash.h"

namespace r582::plat::sim {

class SimChipSet {
public:
    explicit SimChipSet(int chips = 3, const SimFirmwareSettings& fw = {}, const SimNodeSettings& node = {})
        : dud_(chips, node) {
        for (int i = 0; i < chips; ++i) {
            fw_.push_back(std::make_unique<SimFirmware>(dud_.chip(i), fw, &dud_.cpus(i)));
            flash_.push_back(std::make_unique<SimSpiFlash>(dud_.chip(i)));
        }
        for (int i = 0; i < chips; ++i) fw_[std::size_t(i)]->set_command_log(&log_, i);
    }
    ~SimChipSet() { fw_.clear(); }  // firmware threads end before the chips go
    SimDud& dud() { return dud_; }
    SimFirmware& firmware(int chip) { return *fw_.at(std::size_t(chip)); }
    // Every structure the chips were handed, in order, by chip index.
    SimCommandLog& log() { return log_; }
    SimSpiFlash& flash(int chip) { return *flash_.at(std::size_t(chip)); }

private:
    SimCommandLog log_;
    SimDud dud_;
    std::vector<std::unique_ptr<SimFirmware>> fw_;
    std::vector<std::unique_ptr<SimSpiFlash>> flash_;
};

}  // namespace r582::plat::sim
