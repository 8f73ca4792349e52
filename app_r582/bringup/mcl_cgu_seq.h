// Clock unit register sequences: the reset sequence, the five-step preset
// plans and the step pairs that retune single PLLs. All are data.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "app_r582/bringup/mcl_io.h"

namespace r582::mcl {

inline constexpr std::uint32_t CGU = 0xBE700000;

Seq cgu_reset_sequence();

struct CguPreset {
    std::uint32_t number;  // value of cgu_config
    const char* name;
    std::array<Seq, 5> steps;
};
std::span<const CguPreset> cgu_presets();
const CguPreset* cgu_find_preset(std::uint32_t number);

enum PllPath : std::uint8_t { PATH_INTEGER = 0, PATH_DDFS = 1, PATH_PIXIN = 2 };

struct StepPair {
    std::uint8_t pll;      // 7 to 10 (0 for a source pair)
    std::uint8_t path;
    std::uint16_t number;  // number of the first step
    bool pixin_set;        // numbered in the pixel-input set
    Seq first, second;
};
// The pair that retunes `pll` to `hz` on `path`; null when the rate is refused.
const StepPair* cgu_find_pair(int pll, int path, std::uint32_t hz);
std::span<const StepPair> cgu_retune_pairs();

// Source pairs, by the number of their first step: 31, 87, 89 or 117.
const StepPair* cgu_source_pair(int first_step);

}  // namespace r582::mcl
