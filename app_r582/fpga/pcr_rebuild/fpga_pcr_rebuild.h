// PCR re-stamping RAM objects: a sorted image in memory of one of the
// FPGA's PCR RAMs (PID RAM, PCR value RAM, offset data RAM), written into
// the FPGA entry by entry, the latched clock and PCR read back, and the
// filter of the measured time offset per port.
#pragma once

#include <cstdint>
#include <mutex>

#include "app_r582/fpga/fpga_common.h"

inline constexpr int kPcrRamPorts = 24;

enum : std::uint32_t {
    PCR_RAM_TYPE_PID = 1,
    PCR_RAM_TYPE_VALUE = 2,
    PCR_RAM_TYPE_DATA = 3,
};

inline constexpr int FPGA_REG_PCR_VALUE_RAM = 0x600;
inline constexpr int FPGA_REG_PCR_PID_RAM = 0x602;
inline constexpr int FPGA_REG_PCR_DATA_RAM = 0x620;

struct pcr_rebuild_module_params {
    fpga_handle fpga;
    std::uint32_t total_cnt;
    std::uint32_t ram_type;
};

struct pcr_rebuild_module_obj {
    std::mutex mutex;  // the operations below do not take it
    fpga_handle fpga;
    std::uint64_t* ram_data_mem;      // sorted by key; unused entries all ones
    std::uint64_t* ram_data_tmp_mem;  // scratch for insertion
    std::uint32_t ram_type;
    std::uint32_t ram_data_used_cnt;
    std::uint32_t ram_data_total_cnt;
    std::uint64_t local_stc;
    std::uint64_t ts_pcr;
    std::uint64_t ts_pts;
    std::uint64_t ts_dts;
    std::int64_t old_diff[kPcrRamPorts];
    int diff_jump_count[kPcrRamPorts];
    int diff_add_count[kPcrRamPorts];
    int diff_del_count[kPcrRamPorts];
};

// The key of an entry: its low 29 bits.
constexpr std::uint32_t pcr_ram_key(std::uint64_t entry) { return std::uint32_t(entry & 0x1FFFFFFF); }

pcr_rebuild_module_obj* vemo_pcr_rebuild_create(const pcr_rebuild_module_params* params, int is_extern_reg,
                                                std::uint32_t ext_base_addr, std::uint32_t ext_base_data);
int vemo_pcr_rebuild_ram_reInit(pcr_rebuild_module_obj* obj, int is_extern_reg, int base);
// 0 written, 1 key already present (nothing written), -1 refused.
int vemo_pcr_rebuild_pid_ram_write_once(pcr_rebuild_module_obj* obj, std::uint64_t entry, int is_extern_reg,
                                        int base);
// 0 written (inserted or replaced), -1 refused.
int vemo_pcr_rebuild_data_ram_write_once(pcr_rebuild_module_obj* obj, std::uint64_t entry, int is_extern_reg,
                                         int base);
int vemo_pcr_rebuild_ram_data_read_once(pcr_rebuild_module_obj* value_ram, pcr_rebuild_module_obj* pid_ram,
                                        std::uint64_t entry, int is_extern_reg, int latch_base);
std::int64_t vemo_pcr_rebuild_calc_time_diff(pcr_rebuild_module_obj* value_ram, int index,
                                             std::int64_t* correction);
void vemo_pcr_rebuild_destory(pcr_rebuild_module_obj* obj);
