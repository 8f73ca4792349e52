// Routines the slot start calls whose bodies belong to the module's other
// areas (status poll, variable layer, backplane, SNMP, web pages, PSI
// search, limits, delivery, console trace). Until those areas land, the
// versions in r582_pending.cpp keep the start sequence whole.
#pragma once

#include <cstdint>

#include "r582_trc/r582_card.h"

void R582_create_AlarmStatus(int slot);
void read_R582_status(int slot);
void r582_auto_manage(R582CardObj* obj);
std::uintptr_t R582_GetVar(std::uint32_t slot, std::uint32_t port, std::uint32_t index, std::uint32_t varId,
                           char* text);
std::int32_t R582_SetVar(std::uint32_t slot, std::uint32_t port, std::uint32_t index, std::uint32_t varId,
                         std::uintptr_t value);
void R582_BackInit(int slot);
void R582_MibRegister();
void r582SnmpVarInit();
void r582SnmpTableIndexInsert(int slot);
void R582InitRouterSetting(int slot);
void R582SetPidMap(int slot, int port, R582CardParamT* block);
void R582OutTempInit(int slot);
void r582_fpga_aspect_ratio_limit(R582CardObj* obj, int port, std::uint32_t encoder_type, std::uint32_t res,
                                  std::uint32_t* aspect);
void r582_multi_screen_psi_data_modify(R582CardObj* obj, int port);
void r582_multi_screen_param_limit(R582CardObj* obj, int port, int mode);
void r582_get_cfg_info(R582CardObj* obj, int slot);

// Slot task bodies.
void r582_cmd_process(int slot, int seq);
void r582_task_ts_parse(int slot);
void r582UartPrint(int slot);

// Mux-card callbacks.
int R582PsiSearch(R582PsiSchInfo* info);
int R582ReadPsi(R582PsiSchInfo* info, std::uint8_t* out);
int r582_web_rd(void* wp, int slot, int port);
int r582_web_wr(void* wp, int slot, int port);
int formR582(void* wp, int slot, int port);
int R582TreeMenu(void* wp, int slot);
