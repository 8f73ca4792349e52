#include "platform/bringup/sim_chip_regs.h"

namespace r582::plat::bringup {
namespace {

// Register-window offsets of the chip registers at 0xBE000000.
constexpr std::uint32_t kWlPairs = 0x4000B0, kWlFb0 = 0x4000E0, kWlFb1 = 0x4000E4;
constexpr std::uint32_t kMeterSel = 0x70038C, kMemMeterSel = 0x710030, kMemMeterCount = 0x710034;
constexpr std::uint32_t kIdWord = 0x730014;

std::uint32_t count_for(const std::map<std::uint32_t, std::uint32_t>& m, std::uint32_t sel, std::uint32_t dflt) {
    auto it = m.find(sel);
    return it == m.end() ? dflt : it->second;
}

}  // namespace

SimChipRegs::SimChipRegs(sim::SimChip& chip, SimChipRegsSettings s) : chip_(chip), s_(std::move(s)) {
    chip_.reg_write(kIdWord, s_.id_word);
    chip_.reg_write(kWlFb0, 0);
    chip_.reg_write(kWlFb1, 0);
    chip_.set_write_hook([this](std::uint32_t off, std::uint32_t v) { on_write(off, v); });
}

SimChipRegs::~SimChipRegs() { chip_.set_write_hook(nullptr); }

void SimChipRegs::on_write(std::uint32_t off, std::uint32_t v) {
    if (off >= kWlPairs && off < kWlPairs + 16) {
        std::array<std::uint32_t, 4> pairs{};
        for (std::uint32_t i = 0; i < 4; ++i) pairs[i] = chip_.reg_peek(kWlPairs + 4 * i);
        chip_.reg_write(kWlFb0, levelling_feedback(s_.lanes, s_.wl_never_rises, pairs, 0));
        chip_.reg_write(kWlFb1, levelling_feedback(s_.lanes, s_.wl_never_rises, pairs, 4));
    } else if (off == kMeterSel) {
        const std::uint32_t c = count_for(s_.meter_counts, v, s_.default_count);
        for (std::uint32_t r = 0x700390; r <= 0x700398; r += 4) chip_.reg_write(r, c);
    } else if (off == kMemMeterSel) {
        chip_.reg_write(kMemMeterCount, count_for(s_.memmeter_counts, v, s_.default_count));
    }
}

}  // namespace r582::plat::bringup
