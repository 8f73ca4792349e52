// app_r582: the card application. This file is its composition root: it
// chooses the platform backends (card devices or simulated ones) and then
// runs the card.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app_r582/fpga/fpga_common.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "platform/fpga/fpga_backend.h"
#include "platform/fpga/fpga_model.h"

R582_REPORT_LEVEL(3);

namespace {

struct Options {
    bool sim = false;
    double seconds = 0;  // 0: run until stopped
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--sim") o.sim = true;
        else if (a == "--root" && i + 1 < argc) r582::plat::set_file_root(argv[++i]);
        else if (a == "--scale" && i + 1 < argc) r582::plat::set_time_scale(std::atof(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc) o.seconds = std::atof(argv[++i]);
        else std::fprintf(stderr, "app_r582: unknown argument %s\n", a.c_str());
    }
    return o;
}

// Ends the process after `seconds` of real time, with status 0.
void stop_after(double seconds) {
    if (seconds <= 0) return;
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    std::unique_ptr<r582::plat::FpgaModel> fpga_model;
    if (o.sim) {
        fpga_model = r582::plat::FpgaModel::create();
        if (!fpga_model) {
            std::fprintf(stderr, "app_r582: cannot create the simulated FPGA\n");
            return 1;
        }
        fpga_model->install_card_behaviour();
        r582::plat::set_fpga_backend(&fpga_model->backend());
    }
    LOG_INF("app_r582 starting (%s platform)", o.sim ? "simulated" : "card");
    stop_after(o.seconds);

    fpga_handle h = fpga_open_new("/dev/fpga", 4096);
    if (!h) {
        LOG_ERR("no FPGA window");
        return 1;
    }
    LOG_INF("FPGA window mapped, version register 0x%04x", fpga_get_val(h, 0x000));
    for (;;) r582::plat::sleep_ms(1000);
}
