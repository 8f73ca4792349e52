// r582_chassis: the chassis firmware stand-in as a program. It loads a card
// module, puts a card FPGA model (a file a card process may share) behind
// the slot it is told about, starts that slot as the firmware does and
// drives the status callback until stopped. Its console goes to standard
// output.
//
//   r582_chassis --module R582_trc.so --slot 2 --fpga-model /tmp/card2.fpga
//   app_r582 --sim --fpga-model /tmp/card2.fpga      (the card in slot 2)
//
// With --web-port and --snmp-port (0: any free port) it also serves the
// card's pages and SNMP tables on 127.0.0.1 and prints both addresses; the
// agent keeps its configuration and state in --run-dir.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/net/chassis_net.h"
#include "platform/common/clock.h"
#include "platform/common/cmdline.h"
#include "platform/common/fileroot.h"

int main(int argc, char** argv) {
    using r582::plat::ArgParser;
    std::string module, model, root, run_dir, community = "private";
    double slot = -1, scale = 1, seconds = 0, status_ticks = 100, web_port = -1, snmp_port = -1;
    ArgParser p("r582_chassis", "The chassis firmware stand-in with a card module in one slot.");
    p.text("--module", &module, "FILE", "the card module to load (entry R582_trc_init)");
    p.number("--slot", &slot, 0, 5, "N", "the slot of the card (0 to 5)");
    p.text("--fpga-model", &model, "FILE", "the card's FPGA model, shared with the card process (made when missing)");
    p.text("--root", &root, "DIR", "the controller's file systems below DIR");
    p.number("--scale", &scale, 0.001, 1000, "F", "time runs F times faster than real time (0.001 to 1000)");
    p.number("--seconds", &seconds, 0.001, 1e7, "S", "stop after S seconds of real time (default: run on)");
    p.number("--status-ticks", &status_ticks, 1, 100000, "T", "the status callback every T ticks (default 100)");
    p.number("--web-port", &web_port, 0, 65535, "P", "serve the pages on 127.0.0.1:P (0: any free port)");
    p.number("--snmp-port", &snmp_port, 0, 65535, "P", "serve SNMP on UDP 127.0.0.1:P (0: any free port)");
    p.text("--run-dir", &run_dir, "DIR", "the SNMP agent's configuration and state (needed with --snmp-port)");
    p.text("--community", &community, "NAME", "the SNMP community, from 127.0.0.1 only (default private)");
    switch (p.parse(argc, argv)) {
    case ArgParser::Result::help: return 0;
    case ArgParser::Result::error: return ArgParser::kUsageStatus;
    case ArgParser::Result::run: break;
    }
    if (module.empty() || slot < 0 || model.empty() || slot != int(slot)) {
        p.refuse("--module, a whole --slot and --fpga-model are required");
        return ArgParser::kUsageStatus;
    }
    if (snmp_port >= 0 && run_dir.empty()) {
        p.refuse("--snmp-port needs --run-dir");
        return ArgParser::kUsageStatus;
    }
    if (!root.empty()) r582::plat::set_file_root(root);
    r582::plat::set_time_scale(scale);
    r582::chassis::set_console_echo(true);

    std::string err;
    if (!r582::chassis::load_module(module, "R582_trc_init", &err)) {
        std::fprintf(stderr, "r582_chassis: %s\n", err.c_str());
        return 1;
    }
    if (!r582::chassis::start_card_slot(int(slot), model, &err)) {
        std::fprintf(stderr, "r582_chassis: slot %d: %s\n", int(slot), err.c_str());
        return 1;
    }
    if (snmp_port >= 0) {
        int port = r582::chassis::start_snmp_agent({run_dir, int(snmp_port), community}, &err);
        if (!port) {
            std::fprintf(stderr, "r582_chassis: SNMP agent: %s\n", err.c_str());
            return 1;
        }
        std::printf("r582_chassis: SNMP agent at udp:127.0.0.1:%d\n", port);
    }
    if (web_port >= 0) {
        int port = r582::chassis::start_web_server(int(web_port), &err);
        if (!port) {
            std::fprintf(stderr, "r582_chassis: web server: %s\n", err.c_str());
            return 1;
        }
        std::printf("r582_chassis: web pages at http://127.0.0.1:%d/\n", port);
    }
    r582::chassis::call_mib();
    std::fflush(stdout);
    r582::chassis::start_status_poll(int(status_ticks));
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        r582::chassis::report_task_stacks();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
