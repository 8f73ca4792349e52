// The bring-up's hooks on the card: 32-bit programmed transfers to the chip
// selected for the bring-up (get_mcl_dx), and sleeps on the card's clock.
#pragma once

#include <cstdint>

#include "app_r582/bringup/mcl.h"

int pcie_hal_write(std::uint32_t addr, std::uint32_t value);
int pcie_hal_read(std::uint32_t addr, std::uint32_t* value);
int pcie_hal_delay(unsigned ms);

inline constexpr MCL_HAL pcie_hal = {pcie_hal_write, pcie_hal_read, pcie_hal_delay};
