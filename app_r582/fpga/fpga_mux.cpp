/*
 * Defines the single mutex object that all users of fpga_mux.h share.
 */
#include "app_r582/fpga/fpga_mux.h"

std::mutex fpga_mux;
