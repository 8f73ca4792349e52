// Chip bring-up library: clock unit, pin multiplexing, interconnect and DDR3
// controller of one transcoder chip, driven by the boot ini, reached only
// through the three register hooks below.
#pragma once

#include <cstdint>

// ---- result codes and module ids ----
enum : int {
    MCL_OK = 0,
    MCL_ERR_BAD_PARAM = -255,
    MCL_ERR_UNSUPPORTED = -253,
    MCL_ERR_PARSE = -252,
    MCL_ERR_HW = -251,
};

enum : int {
    MCL_MOD_MEMCTRL = 24,
    MCL_MOD_MEMPHY = 25,
    MCL_MOD_INC = 29,
    MCL_MOD_CGU = 50,
    MCL_MOD_IOMUX_ROC = 63,
    MCL_MOD_IOMUX_PMM = 64,
};

// Field counts of the records (32-bit fields, or bytes for the pin mux).
inline constexpr int MCL_MEMCTRL_FIELDS = 61;
inline constexpr int MCL_MEMPHY_FIELDS = 92;
inline constexpr int MCL_INC_FIELDS = 17;
inline constexpr int MCL_CGU_FIELDS = 122;
inline constexpr int MCL_IOMUX_ROC_BYTES = 84;
inline constexpr int MCL_IOMUX_PMM_BYTES = 36;

// ---- register hooks ----
struct MCL_HAL {
    int (*write)(std::uint32_t addr, std::uint32_t value);
    int (*read)(std::uint32_t addr, std::uint32_t* value);
    int (*delay)(unsigned ms);
};

extern int (*hal_write32)(std::uint32_t addr, std::uint32_t value);
extern int (*hal_read32)(std::uint32_t addr, std::uint32_t* value);
extern int (*hal_delay)(unsigned ms);

// The hooks `mcl_main` installs; the card sets them to `pcie_hal`
// (pcie_hal.h) before the first bring-up.
extern MCL_HAL my_hal;

int mcl_hal_init(const MCL_HAL* hal);

// ---- boot-config image ----
inline constexpr std::uint32_t MCL_SHARED_CFG_ADDR = 0x1A200000;
inline constexpr std::uint32_t MCL_SHARED_CFG_SIZE = 2096;
int init_shared_cfg();
int update_shared_cfg(int id, const void* record);
int mcl_store_cfg();
// The image bytes while it exists (null after the store); for inspection.
const std::uint8_t* mcl_shared_cfg_bytes();

// ---- entry and dispatch ----
inline constexpr const char* MCL_DEFAULT_BOOT_INI = "/opt/autorun/dud/dx/boot_r12_xcode_1733.ini";
inline constexpr int MCL_BOOT_INI_MAX = 17408;

int mcl_main(const char* path);
int mcl_get_capabilities(std::uint32_t* out);
int mcl_get_config_boot(int id, void* record, const char* text, const char* text_end);
int mcl_set_config(int id, void* record);
int mcl_check_config(int id, void* record);
int mcl_get_num_config(int id, std::uint32_t* count);
int mcl_get_config(int id, int index, void* record);
void MclSetDdfsParams(std::uint32_t low, std::uint32_t high);
void MclGetDdfsParams(std::uint32_t* low, std::uint32_t* high);
void MclSetPll3Params(std::uint32_t low, std::uint32_t high);
void MclGetPll3Params(std::uint32_t* low, std::uint32_t* high);
void mcl_debug_printf(const char* file, int line, const char* message);
void debug_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A failed bring-up step ends the process through this hook (default: exit).
// A replacement that returns makes `mcl_main` return the step's result.
using mcl_fatal_fn = void (*)(int status);
extern mcl_fatal_fn mcl_fatal_hook;

// ---- boot ini parser ----
int parse_ini_lite_memctrl(std::uint32_t* record, const char* text, const char* text_end);
int parse_ini_lite_memctrl_phy(std::uint32_t* record, const char* text, const char* text_end);
int parse_ini_lite_inc(std::uint32_t* record, const char* text, const char* text_end);
int parse_ini_lite_cgu(std::uint32_t* record, const char* text, const char* text_end);
int parse_ini_lite_iomux(std::uint8_t* record, const char* text, const char* text_end);
int parse_ini_lite_iomux_pmm(std::uint8_t* record, const char* text, const char* text_end);
int ml_atoi_len(const char* word, int len, std::uint32_t* value);

// ---- clock unit ----
int cgu_set_config(std::uint32_t* record);
int cgu_config(std::uint32_t preset);
int cgu_reset();
int cgu_set_clkgate(const std::uint32_t* record);
int cgu_enable_mbus_ip_clocks();
int cgu_set_pll_source(const std::uint32_t* record);
int cgu_set_pll5_source(const std::uint32_t* record);
int cgu_set_pll6_source(const std::uint32_t* record);
int cgu_set_video_audio_source(const std::uint32_t* record);
int cgu_set_stc_source(const std::uint32_t* record);
int cgu_set_freq(std::uint32_t clock_id, std::uint32_t value);
int cgu_get_freq(std::uint32_t clock_id, std::uint32_t* value);
int mcl_cgu_set_pll3(std::uint32_t word);
int mcl_cgu_set_pll7(std::uint32_t hz);
int mcl_cgu_set_pll8(std::uint32_t hz);
int mcl_cgu_set_pll9(std::uint32_t hz);
int mcl_cgu_set_pll10(std::uint32_t hz);
int mcl_cgu_set_ddfs(std::uint32_t id, std::uint32_t value);
int mcl_cgu_set_lpf(std::uint32_t id, std::uint32_t value);
int mcl_cgu_set_cpu(std::uint32_t id, std::uint32_t hz);
int mcl_cgu_set_stc_pll8();
std::uint32_t cgu_get_clock(std::uint32_t index);
int cgu_check_config(std::uint32_t* out);

// ---- DDR3 controller ----
int memctrl_set_config(std::uint32_t* record);
int memctrl_set_phy_config(std::uint32_t* record);
int memctrl_check_config(std::uint32_t* record);
int memcgu_set_freq(std::uint32_t index);
int memctrl_reset();
int memctrl_ddr3_gate_training(const std::uint32_t* record);
int memctrl_ddr3_write_leveling(const std::uint32_t* record);
int memctrl_post_init(const std::uint32_t* record);
int memctrl_set(std::uint32_t index);

// ---- interconnect ----
int mcl_inc_init();
int inc_set_config(std::uint32_t* record);
int inc_check_config(std::uint32_t* record);
int inc_reset();
int inc_reset_check(std::uint32_t* record);
int mcl_inc_mbus_perf_init();
int mcl_inc_perf_usecase1_init();
int mcl_inc_perf_usecase2_init();
int mcl_inc_perf_usecase3_init();
int mcl_inc_perf_usecase4_init();
int mcl_inc_target_sec_reg_init();
int mcl_inc_venc_target_sec_reg_init();
int search_mbus_niu(std::uint32_t addr, std::uint32_t* value);

// ---- pin multiplexing ----
int iomux_set(std::uint32_t field, std::uint32_t value);
int iomux_set_config(const std::uint8_t* record);
int iomux_pmm_set_config(const std::uint8_t* record);
