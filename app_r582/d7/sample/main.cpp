// d7_sample: the chip bring-up sample as a program of its own. This file is
// its composition root: the card's chip devices (--card) or two simulated
// chips with their firmware and the board's FPGAs (--sim).
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/pcie_hal.h"
#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"
#include "app_r582/d7/sample/sample_app.h"
#include "platform/bringup/reg_model.h"
#include "platform/bringup/sim_chip_regs.h"
#include "platform/chip/chip_device.h"
#include "platform/chip/sim/sim_board.h"
#include "platform/chip/sim/sim_chipset.h"
#include "platform/chip/sim/sim_images.h"
#include "platform/common/clock.h"
#include "platform/common/cmdline.h"
#include "platform/common/fileroot.h"
#include "platform/common/named_sem.h"

namespace {

// Parses the options and joins the sample to either the card's chip devices or simulated ones,
// then runs test_main and turns its result into the exit status. The file root, time scale, HAL,
// chip device and semaphores are process-wide settings, so main puts them in place before
// vemo_d7_create and test_main run. The simulated chips belong to main and have to outlive the
// sample, since the chip device setting points into them.
struct Options {
    bool sim = false;
    bool card = false;
    bool install = false;
    std::string root;
    double scale = 1;
};

r582::plat::ArgParser::Result parse(int argc, char** argv, Options& o) {
    using r582::plat::ArgParser;
    ArgParser p("d7_sample", "Boots two transcoder chips, programs their FPGAs, loads a sample configuration and "
                             "starts its channels, on the card (--card) or on simulated chips (--sim).");
    p.flag("--sim", &o.sim, "two simulated chips with their firmware");
    p.flag("--card", &o.card, "the card's chip devices");
    p.text("--root", &o.root, "DIR", "the card's fixed paths resolve below DIR");
    p.flag("--install", &o.install, "write the simulated chips' files below --root first (with --sim)");
    p.number("--scale", &o.scale, 0.001, 1000, "F", "time runs F times faster than real time (0.001 to 1000)");
    ArgParser::Result r = p.parse(argc, argv);
    if (r != ArgParser::Result::run) return r;
    // Equal flags mean that both or neither were given, and either case is refused.
    if (o.sim == o.card) return p.refuse("exactly one of --sim and --card");
    if (o.install && (!o.sim || o.root.empty())) return p.refuse("--install needs --sim and --root");
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    switch (parse(argc, argv, o)) {
    case r582::plat::ArgParser::Result::help: return 0;
    case r582::plat::ArgParser::Result::error: return r582::plat::ArgParser::kUsageStatus;
    case r582::plat::ArgParser::Result::run: break;
    }
    if (!o.root.empty()) r582::plat::set_file_root(o.root);
    r582::plat::set_time_scale(o.scale);
    my_hal = pcie_hal;
    std::unique_ptr<r582::plat::sim::SimChipSet> chips;
    // Declared after chips so that it is destroyed first: each register model is built on a chip
    // of that set.
    std::vector<std::unique_ptr<r582::plat::bringup::SimChipRegs>> regs;
    // The process id in the prefix keeps the names of two simultaneous runs apart.
    static r582::plat::PosixNamedSemaphores sim_semaphores("r582sample" + std::to_string(getpid()) + "-");
    if (o.sim) {
        if (o.install && (r582::plat::bringup::install_boot_ini(o.root) != 0 ||
                          r582::plat::sim::install_chip_files(o.root) != 0 ||
                          r582::plat::sim::install_fpga_files(o.root) != 0)) {
            std::fprintf(stderr, "d7_sample: cannot install the chip files below %s\n", o.root.c_str());
            return 1;
        }
        chips = std::make_unique<r582::plat::sim::SimChipSet>(kSampleChips);
        r582::plat::set_chip_device(&chips->dud());
        for (int i = 0; i < kSampleChips; ++i)
            regs.push_back(std::make_unique<r582::plat::bringup::SimChipRegs>(chips->dud().chip(i)));
        r582::plat::set_named_semaphores(&sim_semaphores);
    }
    vemo_d7_create();
    int rc = test_main(argc, argv);
    if (o.sim) {
        // POSIX named semaphores outlive the process until they are unlinked, so one is removed
        // per chip.
        for (int i = 0; i < kSampleChips; ++i) sim_semaphores.unlink(("/zidizu-d7-" + std::to_string(i) + "-ddr").c_str());
        // Cleared before chips is destroyed on return, so the setting does not keep a dangling
        // pointer.
        r582::plat::set_chip_device(nullptr);
    }
    // An exit status keeps only the low 8 bits, so a result of 256 passed on as it is would read
    // as success.
    return rc == 0 ? 0 : 1;
}
