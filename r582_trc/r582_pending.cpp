#include "r582_trc/r582_pending.h"

#include <cstring>

void R582_create_AlarmStatus(int) {}
void read_R582_status(int) {}
void r582_auto_manage(R582CardObj*) {}
std::uintptr_t R582_GetVar(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, char*) {
    return 0xFFFFFFFFu;
}
std::int32_t R582_SetVar(std::uint32_t slot, std::uint32_t, std::uint32_t, std::uint32_t, std::uintptr_t) {
    R582CardObj* obj = slot < std::uint32_t(MAX_BOARD_NUM) ? GetR582CardObj(int(slot)) : nullptr;
    return obj && obj->card_block ? -2 : -1;
}
void R582_BackInit(int) {}
void R582_MibRegister() {}
void r582SnmpVarInit() {}
void r582SnmpTableIndexInsert(int) {}
void R582InitRouterSetting(int) {}
void R582SetPidMap(int, int, R582CardParamT*) {}
void R582OutTempInit(int) {}
void r582_fpga_aspect_ratio_limit(R582CardObj*, int, std::uint32_t, std::uint32_t, std::uint32_t*) {}
void r582_multi_screen_psi_data_modify(R582CardObj*, int) {}
void r582_multi_screen_param_limit(R582CardObj*, int, int) {}

void r582_get_cfg_info(R582CardObj* obj, int slot) {
    std::uint8_t buf[148] = {};
    if (eeprom_rd_nbytes(slot, 0, buf, sizeof buf) == 1) std::memcpy(obj->card_info, buf, sizeof buf);
}

void r582_cmd_process(int, int) {}
void r582_task_ts_parse(int) {}
void r582UartPrint(int) {}

int R582PsiSearch(R582PsiSchInfo*) { return 0; }
int R582ReadPsi(R582PsiSchInfo*, std::uint8_t*) { return 4; }
int r582_web_rd(void*, int, int) { return 0; }
int r582_web_wr(void*, int, int) { return 0; }
int formR582(void*, int, int) { return 0; }
int R582TreeMenu(void*, int) { return 0; }
