// Makes a card FPGA model file (for --fpga-model) whose liveness register
// never echoes what the card writes: the card takes its FPGA for dead and
// reboots.
//   stuck_fpga_model FILE
#include <cstdio>

#include "platform/fpga/fpga_model.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: stuck_fpga_model FILE\n");
        return 2;
    }
    auto model = r582::plat::FpgaModel::open_shared(argv[1], true);
    if (!model) {
        std::fprintf(stderr, "stuck_fpga_model: cannot make %s\n", argv[1]);
        return 1;
    }
    model->set_liveness_stuck(true, 0);
    return 0;
}
