// The bring-up's answering registers on the simulated chip: DDR ready,
// levelling feedback, frequency-meter counts and the id word, driven from
// the chip's register writes, so a whole bring-up runs over the chip host
// library. The DDR controller reports ready (bit 5 of 0xBE400000) once the
// bring-up has sent its initialisation command; a chip reset takes it back.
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
    bool ddr_never_ready = false;  // the controller never reports ready
};

// Adds its hooks to the chip while it lives.
class SimChipRegs {
public:
    SimChipRegs(sim::SimChip& chip, SimChipRegsSettings s = {});
    ~SimChipRegs();
    SimChipRegs(const SimChipRegs&) = delete;
    SimChipRegs& operator=(const SimChipRegs&) = delete;

private:
    void on_write(std::uint32_t offset, std::uint32_t value);
    void power_on();

    sim::SimChip& chip_;
    const SimChipRegsSettings s_;  // read-only, so the hook needs no lock
    int hooks_[2] = {};
};

}  // namespace r582::plat::bringup
