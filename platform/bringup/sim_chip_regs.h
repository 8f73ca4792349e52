// The bring-up's answering registers on the simulated chip: levelling
// feedback, frequency-meter counts and the id word, driven from the chip's
// register writes, so a whole bring-up runs over the chip host library.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "platform/bringup/reg_model.h"
#include "platform/chip/sim/sim_chip.h"

namespace r582::plat::bringup {

struct SimChipRegsSettings {
    std::array<LaneProfile, 8> lanes = default_lanes();
    bool wl_never_rises = false;
    std::map<std::uint32_t, std::uint32_t> meter_counts;     // select of 0x70038C -> count
    std::map<std::uint32_t, std::uint32_t> memmeter_counts;  // select of 0x710030 -> count
    std::uint32_t default_count = 1000;
    std::uint32_t id_word = 0x0D700582;
};

// Takes the chip's write hook while it lives.
class SimChipRegs {
public:
    SimChipRegs(sim::SimChip& chip, SimChipRegsSettings s = {});
    ~SimChipRegs();
    SimChipRegs(const SimChipRegs&) = delete;
    SimChipRegs& operator=(const SimChipRegs&) = delete;

private:
    void on_write(std::uint32_t offset, std::uint32_t value);

    sim::SimChip& chip_;
    const SimChipRegsSettings s_;  // read-only, so the hook needs no lock
};

}  // namespace r582::plat::bringup
