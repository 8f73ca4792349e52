// The simulated card platform for start-up tests: FPGA model, GPIO model,
// simulated chip driver and a command runner whose reboot is observed.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_r582/startup/main.h"
#include "platform/chip/chip_device.h"
#include "platform/chip/sim/sim_dud.h"
#include "platform/common/runner.h"
#include "platform/fpga/fpga_backend.h"
#include "platform/fpga/fpga_model.h"
#include "platform/gpio/gpio_model.h"
#include "platform/gpio/gpio_port.h"
#include "platform/i2c/ad7414_model.h"

// Owns the simulated devices and lends their addresses to the platform's global hooks, so an
// instance must stay alive and in place for as long as card code runs. The start-up tests keep it
// in a static pointer that is not freed before the child exits.
struct StartupSim {
    std::unique_ptr<r582::plat::FpgaModel> fpga = r582::plat::FpgaModel::create();
    r582::plat::GpioModel gpio;
    // The missing-FPGA test expects this count back as "3 chip nodes open".
    r582::plat::sim::SimDud dud{3};
    r582::plat::HostRunner runner;
    r582::plat::Ad7414Model sensor_bus;

    StartupSim() {
        r582::plat::set_i2c_backend(&sensor_bus);
        fpga->install_card_behaviour();
        r582::plat::set_fpga_backend(&fpga->backend());
        r582::plat::set_gpio_backend(&gpio);
        r582::plat::set_chip_device(&dud);
        r582::plat::set_runner(&runner);
    }
    // Clears the hooks before the members are destroyed, since each hook was given a raw pointer
    // into this object.
    ~StartupSim() {
        r582::plat::set_runner(nullptr);
        r582::plat::set_chip_device(nullptr);
        r582::plat::set_gpio_backend(nullptr);
        r582::plat::set_fpga_backend(nullptr);
        r582::plat::set_i2c_backend(nullptr);
    }

    // Writes to one register, in order.
    std::vector<std::uint16_t> writes_to(std::uint16_t off) {
        std::vector<std::uint16_t> v;
        // Repeated writes are kept and reads are skipped, so the size is a write count: the
        // dead-FPGA test gets 71 entries for 0x060. A register that was not written gives an empty
        // vector.
        for (const auto& e : fpga->trace())
            if (e.kind == r582::plat::FpgaAccess::write && e.off == off) v.push_back(e.value);
        return v;
    }
};

// The card's FPGA defaults as (register, value) pairs, in order.
inline std::vector<std::pair<int, int>> expected_fpga_defaults() {
    std::vector<std::pair<int, int>> w;
    auto set = [&w](int r, int v) { w.emplace_back(r, v); };
    // A strobe is two entries, 1 then 0, and comes after the index and data writes it follows in
    // each group.
    auto strobe = [&set](int r) {
        set(r, 1);
        set(r, 0);
    };
    for (auto [r, v] : {std::pair{0x080, 3}, {0x082, 7}, {0x084, 0}, {0x090, 0}, {0x096, 3}, {0x098, 0}})
        set(r, v);
    set(0x010, kFpgaPulseValue);
    set(0x010, 1);
    // Strides keep the 24 entries inside their banks: at p = 23, 0x200 + 2 * p is 0x22E, just
    // below the bank at 0x230.
    for (int p = 0; p < 24; ++p) {
        for (auto [r, v] : {std::pair{0x0A2, 0}, {0x0A4 + 6 * p, 2}, {0x0A6 + 6 * p, 0xC},
                            {0x0A8 + 6 * p, 0xB}, {0x0A0, 0}, {0x200 + 2 * p, 0x1FFF}, {0x230 + 2 * p, 0},
                            {0x310 + 2 * p, 0}, {0xA00 + 2 * p, 400}, {0x5C0 + 2 * p, 0xFFFF},
                            {0x540 + 2 * p, 0x1FFF}, {0xAE0, p}, {0xAE4, 0xFFFF}, {0xAE6, 0x1FFF},
                            {0xAE8, 0xFF}, {0xAEA, 0xFF}, {0xAEC, 0xFFFF}, {0xAEE, 0}})
            set(r, v);
        strobe(0xAE2);
    }
    for (auto [r, v] : {std::pair{0xA30, 5}, {0xA32, 2}, {0xA34, 1}, {0xA36, 8}, {0xA38, 7}, {0x400, 0}, {0x430, 0}})
        set(r, v);
    for (int k = 0; k < 256; ++k) {
        for (auto [r, v] : {std::pair{0x404, k}, {0x406, 0x1FFF}, {0x408, 0xFFFF}, {0x40A, 0x1FFF}, {0x40C, 0xFFFF}})
            set(r, v);
        strobe(0x402);
        set(0x422, k);
        set(0x424, 0x1FFF);
        strobe(0x420);
        // List order is the expected write order, so 0x43C stays ahead of 0x43A.
        for (auto [r, v] : {std::pair{0x434, k}, {0x436, 0x1FFF}, {0x43C, 0xFFFF}, {0x43A, 0x1FFF}}) set(r, v);
        strobe(0x432);
        set(0x452, k);
        set(0x454, 0x1FFF);
        strobe(0x450);
        set(0x604, k);
        set(0x606, 0xFFFF);
        set(0x608, 0xFFFF);
        strobe(0x602);
    }
    // Data goes first, then the index with bit 15 set, then the index alone. For k = 5 the first
    // pair gives 0x462 = 0, 0x460 = 0x8005, 0x460 = 5. The largest k is 0x1FFF, so it cannot reach
    // bit 15.
    for (int k = 0; k < 8192; ++k)
        for (auto [a, d] : {std::pair{0x460, 0x462}, {0x466, 0x468}, {0x46C, 0x46E}}) {
            set(d, 0);
            set(a, k | 0x8000);
            set(a, k);
        }
    for (int r : {0x528, 0x52C, 0x530}) {
        set(r, 0x00CD);
        set(r + 2, 0xFE60);
    }
    return w;
}
