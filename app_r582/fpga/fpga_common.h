// FPGA register layer: the one way to the card FPGA's 16-bit registers, by
// byte offset, through a handle opened once at start-up.
#pragma once

#include <cstdint>
#include <mutex>

namespace r582::plat {
class FpgaBackend;
}

struct fpga_object {
    int fd = -1;
    std::mutex fpga_mux;              // guards each single register access
    std::uintptr_t fpga_addr = 0;     // start of the mapped window
    std::uint32_t ext_reg_addr_offset = 0;
    std::uint32_t ext_reg_dat_offset = 0;
    // Host additions: the backend the window was opened with, and its size.
    r582::plat::FpgaBackend* backend = nullptr;
    std::uint32_t size = 0;
};
using fpga_handle = fpga_object*;

struct fpga_time_regs_t {
    int ctl;
    int base0;
    int base1;
    int base2;
    int ext;
};

struct fpga_time_t {
    std::uint32_t hi;
    std::uint32_t lo;
    std::uint32_t ext;
};

fpga_handle fpga_open_new(const char* path, int size);
fpga_handle fpga_open(const char* path);  // 128-byte window
void fpga_close(fpga_handle h);
void fpga_set_val(fpga_handle h, int reg, int value);
int fpga_get_val(fpga_handle h, int reg);
void fpga_extend_reg_reconfig(fpga_handle h, std::uint32_t addr_offset, std::uint32_t dat_offset);
void fpga_extend_reg_set_val(fpga_handle h, int reg, int value);
int fpga_extend_reg_get_val(fpga_handle h, int reg);
void fpga_mem_wr(fpga_handle h, int reg, const std::uint16_t* src, int len);
void fpga_mem_rd(fpga_handle h, int reg, std::uint16_t* dst, int len);
void fpga_get_time(fpga_handle h, const fpga_time_regs_t* regs, fpga_time_t* time);
void sysMicroDelay(int delay);
