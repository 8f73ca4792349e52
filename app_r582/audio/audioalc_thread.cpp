// The loudness thread: every 3 s it reads the loudness the chip measures
// for each controlled port's first audio, averages the last readings and,
// every few readings, multiplies the port's volume by the gain that brings
// the average to its target.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app_r582/audio/alc_gain.h"
#include "app_r582/audio/audioalc.h"
#include "app_r582/audio/calc_gain.h"
#include "app_r582/core/br_info.h"
#include "app_r582/core/card_chips.h"
#include "app_r582/core/card_globals.h"
#include "app_r582/core/module_pattern.h"
#include "app_r582/core/vemo_api.h"
#include "app_r582/d7/chip_sequence.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/fpga/chip_pids.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace {

constexpr std::uint32_t kMinOutRate = 6;
constexpr int kPassMs = 3000;
constexpr int kStepMs = 10;

int app_instance(int port) { return 2 * (port & 7); }  // the first audio of the chip channel

// The configured volume step of a port, from the module that runs its
// channel: the multi-screen module on a group's first port when the
// channel module stands idle.
std::int32_t configured_step(int port) {
    char name[32];
    std::snprintf(name, sizeof name, "D7ctrl%d", port);
    std::int32_t state = 4, step = 0;
    get_from_register_task(glb_link_layer, name, &state, D7CTRL_INPUT_LOSS);
    if (state == 4 && port % 4 == 0) {
        std::snprintf(name, sizeof name, "Multiscreen%d", port);
        get_from_register_task(glb_link_layer, name, &step, MSCTRL_A_OUTPUT0_VOLUME);
        return step;
    }
    get_from_register_task(glb_link_layer, name, &step, D7CTRL_A_OUTPUT0_VOLUME);
    return step;
}

bool running(alc_obj* m, int port) { return m->get_main_channel_status && m->get_main_channel_status(port) == 0; }

std::uint32_t output_rate(alc_obj* m, int port) {
    br_info* br = m->pid_bitrate;
    if (!br || !br->from_d7_enable.load() || !m->get_a_bitrate) return 0;
    pid_br_ctl* point = br->from_d7.load();
    return point ? m->get_a_bitrate(point, chip_audio_pid(port, 0)) & 0x1FFFF : 0;
}

bool bit(std::uint32_t mask, int port) { return (mask >> port) & 1; }

void clear_ring(alc_port_state& s) {
    for (float& v : s.ring) v = 0.0f;
}

// A port switched on or off since the last passes took the mask: its
// configured volume goes back to the chip once its channel runs and
// carries audio; until then the switch stays pending.
void take_switch(alc_obj* m, alc_run* r, int port, std::uint32_t portnum, std::uint32_t out) {
    if (bit(portnum, port) == bit(r->old_portnum, port)) return;
    LOG_INF("ALC_port:%d ONOFF changed, output_br:%d", port, int(out));
    if (out < kMinOutRate) return;
    float v = r->port[port].volume;
    set_audio_volume(m->mux_set_flag, port, v, 0);
    r->old_portnum ^= 1u << port;
    if (bit(portnum, port)) clear_ring(r->port[port]);
}

bool stopped(alc_obj* m) { return m->head.real_time_rst.load() || m->head.quit.load(); }

}  // namespace

std::uint32_t get_audioloundness(std::mutex* lock, int port) {
    vemo_d7_para p[12] = {};
    p[0] = {app_instance(port), 0};
    p[10] = {1, 0};
    p[11] = {1, 0};
    int rc;
    {
        auto lk = r582::d7::config_lock(lock);
        rc = vemo_d7_ioctl(chip_of_port(port), VEMO_D7_APP, vemo_d7_arg(p));
    }
    if (rc != 0) {
        LOG_ERR("this is an error ");
        return 0xFFFFFFFFu;
    }
    return std::uint32_t(p[10].value);
}

int set_audio_volume(std::mutex* lock, int port, float& volume, int use_control) {
    std::int32_t mantissa, exponent;
    if (use_control) {
        alc_volume_word w = get_float_mantissa_exponent(&volume);
        mantissa = w.mantissa;
        exponent = w.exponent;
    } else {
        const d7_volume_word& w = d7_volume_calc[configured_step(port)];
        mantissa = w.mantissa;
        exponent = w.exponent;
    }
    vemo_d7_para p[5] = {};
    p[0] = {app_instance(port), 0};
    p[3] = {1, mantissa};
    p[4] = {1, exponent};
    auto lk = r582::d7::config_lock(lock);
    return vemo_d7_ioctl(chip_of_port(port), VEMO_D7_APP, vemo_d7_arg(p));
}

void alc_allocation_pass(alc_obj* m, alc_run* r) {
    const std::uint32_t portnum = std::uint32_t(r582::core::params_snapshot(m).portnum);
    for (int p = 0; p < kAlcPorts; ++p) {
        if (!running(m, p)) {
            // Its switch waits for the channel.
            vemo_mssleep(10);
            continue;
        }
        std::uint32_t out = output_rate(m, p);
        bool changed = bit(portnum, p) != bit(r->old_portnum, p);
        take_switch(m, r, p, portnum, out);
        if (changed && out < kMinOutRate) continue;
        if (bit(portnum, p)) clear_ring(r->port[p]);
    }
}

void alc_realtime_pass(alc_obj* m, alc_run* r) {
    const alc_params prm = r582::core::params_snapshot(m);
    const std::uint32_t portnum = std::uint32_t(prm.portnum);
    for (int p = 0; p < kAlcPorts; ++p) {
        if (!running(m, p)) continue;
        alc_port_state& s = r->port[p];
        // A switch that found no audio earlier is taken when there is some.
        if (bit(portnum, p) != bit(r->old_portnum, p)) take_switch(m, r, p, portnum, output_rate(m, p));
        if (prm.statmux_onoff[p] == 0) continue;
        s.window = prm.statmux_loundess_mode[p] == 1 ? 2 : 9;
        s.out_rate = output_rate(m, p);
        if (s.out_rate < kMinOutRate) {
            s.reading = 0.0f;
            continue;
        }
        std::uint32_t word = get_audioloundness(m->mux_set_flag, p);
        float l = 0.0f;
        static_assert(sizeof l == sizeof word);
        std::memcpy(&l, &word, sizeof l);
        // A failed read (all ones) or any other word that is no loudness
        // must not reach the average.
        if (!std::isfinite(l)) {
            LOG_WRN("ALC_port:%d loudness word 0x%x is no number", p, word);
            continue;
        }
        s.reading = l;
        s.ring[s.pos] = l;
        if (++s.pos > s.window) s.pos = 0;
        float sum = 0.0f;
        int n = 0;
        for (int i = 0; i <= s.window; ++i)
            if (s.ring[i] != 0.0f) {
                sum += s.ring[i];
                ++n;
            }
        if (n == 0) {
            LOG_INF("cnt == 0");
            continue;
        }
        float avg = sum / float(n);
        if (s.pass++ < s.window) continue;
        s.pass = 0;
        s.gain = calc_gain(float(prm.statmux_target_loudness[p]), avg);
        if (s.gain != 0.0f) s.volume = get_audio_volume(s.volume, s.gain);
        set_audio_volume(m->mux_set_flag, p, s.volume, 1);
    }
}

void* tskALC(void* h) {
    auto* m = static_cast<alc_obj*>(h);
    module_head& hd = m->head;
    alc_run r;  // the ports' state outlives the module's starts
    for (;;) {
        if (!r582::core::module_wait_start(&hd)) break;
        hd.start_stop_rst = 0;
        while (!hd.start_stop_rst.load() && !hd.quit.load()) {
            hd.malloc_free_rst = 0;
            vemo_mssleep(10);
            while (!hd.malloc_free_rst.load() && !hd.quit.load()) {
                hd.real_time_rst = 0;
                vemo_mssleep(10);
                alc_allocation_pass(m, &r);
                while (!stopped(m)) {
                    alc_realtime_pass(m, &r);
                    for (int t = 0; t < kPassMs && !stopped(m); t += kStepMs) vemo_mssleep(kStepMs);
                }
            }
        }
        if (hd.quit.load()) break;
    }
    return nullptr;
}
