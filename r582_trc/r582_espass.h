// ES pass-through of a port: the card FPGA's pass-through filters and PID
// map, its delay, gap and PCR registers, and the copy of a followed input
// programme's ES list into the port's pass-through list.
#pragma once

#include <cstdint>

#include "protocol/r582_blocks.h"
#include "r582_trc/r582_param.h"

// Reprograms the pass-through of every port of the slot.
void R582_EsPass_SetParam(int slot);
