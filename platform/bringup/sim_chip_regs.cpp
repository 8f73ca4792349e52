/*
 * Makes a simulated chip's registers answer by themselves by reacting to writes. The constructor
 * sets the power-on values and then adds a write hook and a reset hook; on_write pokes results
 * into the registers where they will be read, and a reset runs power_on again. Both hooks hold
 * this, so the destructor removes them, and the chip must outlive the object.
 */
#include "platform/bringup/sim_chip_regs.h"

namespace r582::plat::bringup {
namespace {

// Register-window offsets of the chip registers at 0xBE000000.
constexpr std::uint32_t kWlPairs = 0x4000B0, kWlFb0 = 0x4000E0, kWlFb1 = 0x4000E4;
constexpr std::uint32_t kMeterSel = 0x70038C, kMemMeterSel = 0x710030, kMemMeterCount = 0x710034;
constexpr std::uint32_t kIdWord = 0x730014;
constexpr std::uint32_t kMcConfig = 0x400000, kMcCmd = 0x400020, kDdrReady = 1u << 5, kMcInit = 0x20000000;

std::uint32_t count_for(const std::map<std::uint32_t, std::uint32_t>& m, std::uint32_t sel, std::uint32_t dflt) {
    auto it = m.find(sel);
    return it == m.end() ? dflt : it->second;
}

}  // namespace

SimChipRegs::SimChipRegs(sim::SimChip& chip, SimChipRegsSettings s) : chip_(chip), s_(std::move(s)) {
    power_on();
    hooks_[0] = chip_.add_write_hook([this](std::uint32_t off, std::uint32_t v) { on_write(off, v); });
    hooks_[1] = chip_.add_reset_hook([this] { power_on(); });
}

SimChipRegs::~SimChipRegs() {
    chip_.remove_hook(hooks_[0]);
    chip_.remove_hook(hooks_[1]);
}

void SimChipRegs::power_on() {
    chip_.reg_poke(kIdWord, s_.id_word);
    chip_.reg_poke(kWlFb0, 0);
    chip_.reg_poke(kWlFb1, 0);
}

void SimChipRegs::on_write(std::uint32_t off, std::uint32_t v) {
    if (off == kMcCmd && v == kMcInit && !s_.ddr_never_ready) {
        // OR-ing into the current value keeps the other configuration bits.
        chip_.reg_poke(kMcConfig, chip_.reg_peek(kMcConfig) | kDdrReady);
    } else if (off >= kWlPairs && off < kWlPairs + 16) {
        // A write to any of the four pair registers recomputes both feedback words, since each
        // word depends on two of them.
        std::array<std::uint32_t, 4> pairs{};
        for (std::uint32_t i = 0; i < 4; ++i) pairs[i] = chip_.reg_peek(kWlPairs + 4 * i);
        chip_.reg_poke(kWlFb0, levelling_feedback(s_.lanes, s_.wl_never_rises, pairs, 0));
        chip_.reg_poke(kWlFb1, levelling_feedback(s_.lanes, s_.wl_never_rises, pairs, 4));
    } else if (off == kMeterSel) {
        const std::uint32_t c = count_for(s_.meter_counts, v, s_.default_count);
        // The three count registers 0x700390, 0x700394 and 0x700398 all get the count of the
        // selection just written.
        for (std::uint32_t r = 0x700390; r <= 0x700398; r += 4) chip_.reg_poke(r, c);
    } else if (off == kMemMeterSel) {
        chip_.reg_poke(kMemMeterCount, count_for(s_.memmeter_counts, v, s_.default_count));
    }
}

}  // namespace r582::plat::bringup
