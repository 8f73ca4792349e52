// Encoded-picture capture and statistical-multiplex module "esget".
#pragma once

#include <pthread.h>

#include <cstdint>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_types.h"
#include "app_r582/smc/lib.h"

inline constexpr int kEsgetPorts = 24;
inline constexpr int kEsgetGroups = 3;

// Groups of 3 or 24 rows name member 0; member k is that id + k.
enum esget_param_id : int {
    ES_GET_CTRL = 0,
    ES_GET_PRINT = 1,
    ES_GET_SMC_SYS_MODE = 2,
    ES_GET_SMC0_MIN_BITRATE = 3, ES_GET_SMC1_MIN_BITRATE, ES_GET_SMC2_MIN_BITRATE,
    ES_GET_SMC0_MAX_BITRATE = 6, ES_GET_SMC1_MAX_BITRATE, ES_GET_SMC2_MAX_BITRATE,
    ES_GET_SMC0_SYS_BITRATE = 9, ES_GET_SMC1_SYS_BITRATE, ES_GET_SMC2_SYS_BITRATE,
    ES_GET_SMC0_SOURCEPATTERN = 12, ES_GET_SMC1_SOURCEPATTERN, ES_GET_SMC2_SOURCEPATTERN,
    ES_GET_VID_TYPE0 = 15,
    ES_GET_VID_PID0 = 39,
    ES_GET_VID_ONOFF0 = 63,
    ES_GET_SMC_MIN_BITRATE0 = 87,
    ES_GET_SMC_MAX_BITRATE0 = 111,
    ES_GET_SMC_BITRATE0 = 135,
    ES_GET_SMC_WEIGHT0 = 159,
    ES_GET_SMC_MODE0 = 183,
    ES_GET_CONFIGA0 = 207, ES_GET_CONFIGA1, ES_GET_CONFIGA2,
    ES_GET_CONFIGA_USED0 = 210, ES_GET_CONFIGA_USED1, ES_GET_CONFIGA_USED2,
    ES_GET_CONFIGB0 = 213, ES_GET_CONFIGB1, ES_GET_CONFIGB2,
    ES_GET_CONFIGB_USED0 = 216, ES_GET_CONFIGB_USED1, ES_GET_CONFIGB_USED2,
    ES_GET_PARAMS_NUMS = 219,
};

struct esget_params {
    std::int32_t ctl;
    std::int32_t print_level;
    std::int32_t statmux_sys_mode;
    std::int32_t statmux_min_bitrate[kEsgetGroups];
    std::int32_t statmux_max_bitrate[kEsgetGroups];
    std::int32_t statmux_sys_bitrate[kEsgetGroups];
    std::int32_t souce_pattern[kEsgetGroups];
    std::int32_t video_type[kEsgetPorts];
    std::int32_t video_pid[kEsgetPorts];
    std::int32_t video_onoff[kEsgetPorts];
    std::int32_t smc_abr_min_bitrate[kEsgetPorts];
    std::int32_t smc_abr_max_bitrate[kEsgetPorts];
    std::int32_t smc_abr_bitrate[kEsgetPorts];
    std::int32_t smc_weight[kEsgetPorts];
    std::int32_t smc_mode[kEsgetPorts];
    std::int32_t configA[kEsgetGroups];
    std::int32_t configA_used[kEsgetGroups];
    std::int32_t configB[kEsgetGroups];
    std::int32_t configB_used[kEsgetGroups];
};

struct esget_attrs {
    hard_info* h_hard;
};

struct esget_obj {
    module_head head;
    hard_info* h_hard;
    esget_params params;
    const params_def* tab;
    int params_nums;
};

extern const params_def* const esget_params_def;

inline constexpr int FPGA_REG_OUT_CAP_MODE = 0x310;
inline constexpr int FPGA_REG_OUT_CAP_INDEX = 0x340;
inline constexpr int FPGA_REG_OUT_CAP_STATUS = 0x370;
inline constexpr int FPGA_REG_OUT_CAP_DATA = 0x3A0;
inline constexpr int FPGA_REG_OUT_FRAME_PKTS = 0x3D0;
inline constexpr int FPGA_REG_OUT_NAL_TYPES = 0xA30;
inline constexpr int kEsgetHeaderBytes = 1024;

// Working state of the module thread, kept for its life. The thread body
// runs the steps below between its sleeps; tests call them directly.
struct esget_work {
    sm_struct* smc_channel[kEsgetGroups] = {};
    std::uint8_t* temp = nullptr;  // 00 00 01 and the bytes just captured
    std::uint8_t* pic_data_old[kEsgetPorts] = {};
    std::uint8_t* pic_data[kEsgetPorts] = {};
    int armed[kEsgetPorts] = {};
    int arm_count[kEsgetPorts] = {};
    int onoff[kEsgetPorts] = {};
    int weight[kEsgetPorts] = {};
    int stream_type[kEsgetPorts] = {};
    int group[kEsgetPorts] = {};
    picture_t pic[kEsgetPorts] = {};
    int channel_id[kEsgetGroups][kEsgetPorts] = {};
    int tmp_br[kEsgetGroups][kEsgetPorts] = {};
    int tmp_br1[kEsgetPorts] = {};
    int groups_in_use = 0;   // groups the current configuration registered
    bool registered = false; // ports registered and not yet unregistered
};

// Ports whose encoder channel is in use per the chip-half configurations:
// bit p stands for port p.
std::uint32_t ChannelFlagChange(const esget_params* p);

// Thread start: groups, buffers, published rates at 1,000,000; -1 when the
// thread must end.
int esget_thread_init(esget_obj* m, esget_work* w);
// Configuration of the capture from the current parameters.
void esget_configure(esget_obj* m, esget_work* w);
// One port of the read pass: a finished capture read out, fed to its group
// and the rates published.
void esget_read_port(esget_obj* m, esget_work* w, int port);
// One port of the arm pass (with its 1 ms waits).
void esget_arm_port(esget_obj* m, esget_work* w, int port);
// Every port out of every group in use.
void esget_unregister(esget_obj* m, esget_work* w);
// Closes the groups and frees the buffers (the end of a host run).
void esget_work_release(esget_work* w);

esget_obj* esget_create(const esget_attrs* attrs);
// Destroys the start semaphore and frees the object. Only for a module whose
// thread never started or has ended: nothing may reach the object afterwards.
void esget_destroy(esget_obj* m);
void esget_set_params(void* handle, int id, param_value value);
void esget_get_params(void* handle, int id, void* dst);
void esget_app(void* handle);
pthread_t tskEsGet_start(void* handle, int priority);
void* tskEsGet(void* handle);
