// The card's hooks over the chip host library, once through the simulated chip.
#include <gtest/gtest.h>

#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/pcie_hal.h"
#include "app_r582/chip/dx_device.h"
#include "app_r582/chip/dx_init.h"
#include "platform/bringup/sim_chip_regs.h"
#include "platform/common/clock.h"
#include "tests/app_r582/chip/chip_fixture.h"

namespace {

// Drives the card's register, memory and delay hooks, then the whole bring-up, against simulated
// chip 1 through the chip host library. The fixture opens the device, passes its handle to
// set_mcl_dx and puts pcie_hal into the global my_hal for the length of a test. Writes go in
// through the hooks or mcl_main, and the results are read straight from the simulated chip, so a
// write and a read hook that shared a wrong address would still be caught.
class PcieHalTest : public chiptest::ChipTest {
protected:
    void SetUp() override {
        ChipTest::SetUp();
        ASSERT_EQ(DxOpen(1, &h), DX_SUCCESS);
        set_mcl_dx(h);
        saved = my_hal;
        my_hal = pcie_hal;
    }
    void TearDown() override {
        my_hal = saved;
        // TearDown also runs after a fatal failure in SetUp, when h can still be null.
        if (h) DxClose(&h);
        ChipTest::TearDown();
    }
    DX_HANDLE h = nullptr;
    MCL_HAL saved{};
};

TEST_F(PcieHalTest, RegistersMemoryAndDelays) {
    auto& chip = sim->chip(1);
    ASSERT_EQ(pcie_hal_write(0xBE700010, 0x12345678), 0);
    // Hook address 0xBE700010 is chip register 0x700010: the difference is 0xBE000000.
    EXPECT_EQ(chip.reg_peek(0x700010), 0x12345678u);
    std::uint32_t v = 0;
    ASSERT_EQ(pcie_hal_read(0xBE700010, &v), 0);
    EXPECT_EQ(v, 0x12345678u);

    const std::int64_t t0 = r582::plat::now_ms();
    EXPECT_EQ(pcie_hal_delay(1001), 0);
    EXPECT_GE(r582::plat::now_ms() - t0, 1001);

    // The image reaches chip memory with its words in the chip's order.
    ASSERT_EQ(mcl_hal_init(&my_hal), 0);
    init_shared_cfg();
    std::uint32_t phy[MCL_MEMPHY_FIELDS] = {0xCAFE0001};
    ASSERT_EQ(mcl_set_config(MCL_MOD_MEMPHY, phy), 0);
    mcl_store_cfg();
    // Slot +0x2C points at offset 0x40, where 0xCAFE0001 is found; the words of phy without an
    // initializer are zero, hence 0 at +0x44.
    EXPECT_EQ(chip.mem_be32(MCL_SHARED_CFG_ADDR + 0x2C), 0x1A200040u);
    EXPECT_EQ(chip.mem_be32(MCL_SHARED_CFG_ADDR + 0x28), 0xFFFFFFFFu);
    EXPECT_EQ(chip.mem_be32(MCL_SHARED_CFG_ADDR + 0x40), 0xCAFE0001u);
    EXPECT_EQ(chip.mem_be32(MCL_SHARED_CFG_ADDR + 0x44), 0u);
}

TEST_F(PcieHalTest, MainInstallsTheCardHooks) {
    EXPECT_EQ(mcl_main("/nonexistent/boot.ini"), -2);
    EXPECT_EQ(hal_write32, &pcie_hal_write);
    EXPECT_EQ(hal_read32, &pcie_hal_read);
    EXPECT_EQ(hal_delay, &pcie_hal_delay);
}

// The whole bring-up over the chip host library on the simulated chip.
TEST_F(PcieHalTest, FullBringUpOnTheSimulatedChip) {
    auto& chip = sim->chip(1);
    r582::plat::bringup::SimChipRegs regs(chip);
    const std::int64_t t0 = r582::plat::now_ms();
    ASSERT_EQ(mcl_main(r582::plat::bringup::sample_boot_ini()), 0);
    EXPECT_GE(r582::plat::now_ms() - t0, 119);
    const std::uint32_t base = MCL_SHARED_CFG_ADDR;
    EXPECT_EQ(chip.mem_be32(base + 0x28), 0x1A2002A0u);
    EXPECT_EQ(chip.mem_be32(base + 0x2C), 0xFFFFFFFFu);
    EXPECT_EQ(chip.mem_be32(base + 0x30), 0x1A200228u);
    EXPECT_EQ(chip.mem_be32(base + 0x34), 0x1A20027Cu);
    EXPECT_EQ(chip.mem_be32(base + 0x38), 0x1A200040u);
    EXPECT_EQ(chip.mem_be32(base + 0x3C), 0x1A200394u);
    EXPECT_EQ(chip.mem_be32(base + 0x40), 9u);  // cgu_config of the clock-gate record
    // The CGU reset ends with 0x8000 in this register, so 0x1010021 shows that a preset finished
    // last.
    EXPECT_EQ(chip.reg_peek(0x700800), 0x1010021u);
    EXPECT_EQ(chip.reg_peek(0x7300B4), 0xC001u);  // tsin0 serial
    EXPECT_EQ(chip.reg_peek(0x820000), 0x15555550u);
}

}  // namespace
