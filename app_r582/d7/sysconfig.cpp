/*
 * Binds the shared module code to the chip configuration module: its parameter table, its log
 * options and its entry points. The table is built at compile time and handed to new_module when
 * an object is created; later sets and gets by id go through the core templates with the same log
 * options. The work on the chip itself is done by tskSysConfig, the thread that tskSysConfig_start
 * launches.
 */
#include "app_r582/d7/sysconfig.h"

#include "app_r582/core/module_shell.h"

namespace {

using namespace r582::shell;
using P = sysconfig_params;

// Each row ties a parameter id to its field. A new parameter needs an enum id, a struct field, a
// row here and a higher SYSCONFIG_PARAMS_NUMS together.
constexpr param_group kGroups[] = {
    R582_GROUP(SYSCONFIG_CTRL, P, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(SYSCONFIG_CODEC_MODE, P, codec_mode, 1, I2, 0, 2, 0),
    R582_GROUP(SYSCONFIG_BITRATE, P, bitrate, 1, I2, 30000, 50000000, 0),
    R582_GROUP(SYSCONFIG_PROFILE, P, profile, 1, I2, 0, 12, 0),
    R582_GROUP(SYSCONFIG_LEVEL, P, level, 1, I2, 0, 12, 0),
    R582_GROUP(SYSCONFIG_GOP_LEN, P, gop_len, 1, I2, 0, 30, 0),
    R582_GROUP(SYSCONFIG_GOP_STR, P, gop_str, 1, I2, 0, 12, 0),
    R582_GROUP(SYSCONFIG_IDR_FRE, P, idr_fre, 1, I2, 0, 15, 0),
    R582_GROUP(SYSCONFIG_CABAC, P, cabac, 1, I2, 0, 12, 0),
    R582_GROUP(SYSCONFIG_CHROMA_FORMAT, P, chroma_format, 1, I2, 0, 12, 0),
    R582_GROUP(SYSCONFIG_A_USED, P, configAused, 1, I4, 0, 15, 1),
    R582_GROUP(SYSCONFIG_B_USED, P, configBused, 1, I4, 0, 15, 1),
    R582_GROUP(SYSCONFIG_CONFIGA, P, configA, 1, I2, 7, 38, 8),
    R582_GROUP(SYSCONFIG_CONFIGB, P, configB, 1, I2, 7, 38, 8),
    R582_GROUP(SYSCONFIG_ERR_TYPE, P, err_type, 1, I2, 0, 4, 0),
    R582_GROUP(SYSCONFIG_FIRMWARE_RELOAD, P, firmware_reload, 1, I4, 0, 1, 0),
    R582_GROUP(SYSCONFIG_D7_CONFIG_FLAG, P, d7_config_flag, 1, I4, 0, 255, 0),
    R582_GROUP(SYSCONFIG_D7_MODULE_VER, P, d7_module_version, 1, I4, 0, 255, 12),
};
// The build stops if the rows do not pass for this parameter count and struct size.
static_assert(groups_ok<SYSCONFIG_PARAMS_NUMS>(kGroups, sizeof(P)));
constexpr auto kTable = make_table<SYSCONFIG_PARAMS_NUMS>(kGroups);

constexpr r582::core::module_log_opts kLog = [] {
    r582::core::module_log_opts o{};
    o.file = __FILE_NAME__;
    o.level = 3;
    // The three numbers are printed as id, new value, old value.
    o.change_int_fmt = "params changed id %d value now %d old %d\n";
    o.change_kind = r582::plat::LogKind::inf;
    return o;
}();

}  // namespace

const params_def* const sysconfig_params_def = kTable.tab.data();

// Returns null for missing attributes or a failed allocation. The mutex is held by pointer, so it
// must outlive the module.
sysconfig_obj* sysconfig_create(const sysconfig_attrs* a) {
    if (!a) return nullptr;
    auto* m = new_module<sysconfig_obj>(kTable);
    if (!m) return nullptr;
    m->h_fpga = a->h_fpga;
    m->chip_index = a->chip_index;
    m->mux_set_flag = a->mux_set_flag;
    m->chip_reset = a->chip_reset;
    m->run = a->run;
    m->start = a->start;
    return m;
}

void sysconfig_set_params(void* h, int id, param_value v) {
    r582::core::set_params<sysconfig_obj>(h, id, v, kLog);
}
void sysconfig_get_params(void* h, int id, void* dst) {
    r582::core::get_params<sysconfig_obj>(h, id, dst, kLog);
}
void sysconfig_app(void* h) { r582::core::app<sysconfig_obj>(h, kLog); }

pthread_t tskSysConfig_start(void* h, int priority) {
    // The last argument is the chip's first port divided by 8, or -1 for a null handle, whose chip
    // index cannot be read.
    return start_module<sysconfig_obj>(h, "sysconfig", priority, kStack2M, tskSysConfig,
                                       h ? chip_first_port(static_cast<sysconfig_obj*>(h)->chip_index) / 8 : -1);
}
