// Audio loudness control module "audioalc": levels the first audio of
// every port.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_types.h"

inline constexpr int kAlcPorts = 24;

enum alc_param_id : int {
    ALC_CTRL = 0,
    ALC_PRINT = 1,
    ALC_ONOFF = 2,               // + port
    ALC_TARGET_LOUDNESS = 26,    // + port
    ALC_LOUDNESS_MODE = 50,      // + port
    ALC_PORT_NUMBER = 74,
    ALC_PARAMS_NUMS = 75,
};

struct alc_params {
    std::int32_t ctl;
    std::int32_t print_level;
    std::int32_t statmux_onoff[kAlcPorts];
    std::int32_t statmux_target_loudness[kAlcPorts];
    std::int32_t statmux_loundess_mode[kAlcPorts];
    std::int32_t portnum;
};

struct alc_attrs {
    hard_info* h_hard;
    std::mutex* mux_set_flag;
    pid_bitrate_fn get_a_bitrate;
    d7_port_fn get_main_channel_status;
    br_info* pid_bitrate;
};

struct alc_obj {
    module_head head;
    hard_info* h_hard;
    br_info* pid_bitrate;
    std::mutex* mux_set_flag;
    pid_bitrate_fn get_a_bitrate;
    d7_port_fn get_main_channel_status;
    alc_params params;
    const params_def* tab;
    int params_nums;
};

extern const params_def* const alc_params_def;

alc_obj* alc_create(const alc_attrs* attrs);
// Destroys the start semaphore and frees the object. Only for a module whose
// thread never started or has ended: nothing may reach the object afterwards.
void alc_destroy(alc_obj* m);
void alc_set_params(void* handle, int id, param_value value);
void alc_get_params(void* handle, int id, void* dst);
void alc_app(void* handle);
pthread_t tskALC_start(void* handle, int priority);
void* tskALC(void* handle);

// The thread's working state of one port, kept across starts of the module.
inline constexpr int kAlcRing = 10;
struct alc_port_state {
    float volume = 1.0f;  // working volume
    int window = 9;       // W: the ring uses positions 0 to W
    float ring[kAlcRing] = {};  // loudness readings, 0 = empty
    int pos = 0;
    int pass = 0;
    float gain = 0.0f;          // last gain
    std::uint32_t out_rate = 0;  // last output rate
    float reading = 0.0f;       // last reading
};
struct alc_run {
    alc_port_state port[kAlcPorts];
    std::uint32_t old_portnum = 0;  // portnum as the last passes took it
};

// The allocation pass: ports switched on or off get their configured
// volume back (once their channel runs and carries audio), switched-on
// ports start an empty ring.
void alc_allocation_pass(alc_obj* m, alc_run* r);
// One real-time pass over the ports with the control on.
void alc_realtime_pass(alc_obj* m, alc_run* r);

// The chip's loudness word of a port's first audio (0xFFFFFFFF when the
// read failed).
std::uint32_t get_audioloundness(std::mutex* lock, int port);
// Writes a port's first-audio volume: the working volume (held to its
// range) when use_control is set, else the port's configured step.
int set_audio_volume(std::mutex* lock, int port, float& volume, int use_control);
