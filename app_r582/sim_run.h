// The simulated card's scripted run (app_r582 --sim): the traffic its
// measuring points see, a chassis on the mailbox that brings every channel
// up, changes it in real time, stops and starts it again, and the closing
// summary per chip.
#pragma once

#include <functional>

#include "platform/chip/sim/sim_chipset.h"
#include "platform/fpga/fpga_model.h"

namespace simrun {

// Input video on every routed port; chip outputs while their channel runs,
// at the rate of their encoder.
void start_traffic(r582::plat::FpgaModel& model, r582::plat::sim::SimChipSet& chips);
// The scripted chassis, on its own thread until the process ends; chips
// may be null (then it only sends and answers).
void run_chassis(r582::plat::FpgaModel* model, r582::plat::sim::SimChipSet* chips);
// The scripted chassis started and is not yet through its steps (reached
// or given up).
bool chassis_busy();
// One line per chip: channels running and the encoders' bit rates.
void print_summary(r582::plat::sim::SimChipSet& chips);
// Writes a line to `fd` for each mark on a parameter's road through the
// card, for each video encoder structure a chip takes ("VEN") and each
// change of the number of running output channels ("channels running"):
//   road <monotonic ns> <hop>|<port>|<value>
// A chassis process sharing the machine's monotonic clock reads them.
void watch_road(int fd, r582::plat::sim::SimChipSet& chips);

// At each SIGUSR1 (which the caller blocks in every thread), once `ready`
// says start-up has registered every module: what the card's registry holds
// for every field the block translation tables carry, for each block a port
// container brings, written whole to /registry-readout.txt below the file
// root (then renamed into place), one line per table field:
//   registry <block type, hex> <port> <track> <field byte offset> <module> <id> <range> <value>
// and a last line "end <number of registry lines>". The range is the
// entry's "min..max" a set is kept to (below min gives min, else above max
// gives max), "fixed" for an entry no set changes. An entry the registry
// does not have reads "none".
void serve_registry_readout(std::function<bool()> ready);

}  // namespace simrun
