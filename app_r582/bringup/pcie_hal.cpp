/*
 * Carries each bring-up register access as one 4-byte DxRead or DxWrite on the device from
 * get_mcl_dx, and each delay as a sleep.
 */
#include "app_r582/bringup/pcie_hal.h"

#include "app_r582/chip/dx_init.h"
#include "app_r582/chip/dx_memory.h"
#include "platform/common/clock.h"

int pcie_hal_write(std::uint32_t addr, std::uint32_t value) {
    std::uint32_t w = value;
    return DxWrite(get_mcl_dx(), addr, 4, &w);
}

int pcie_hal_read(std::uint32_t addr, std::uint32_t* value) {
    return DxRead(get_mcl_dx(), addr, 4, value);
}

int pcie_hal_delay(unsigned ms) {
    r582::plat::sleep_ms(ms);
    return 0;
}
