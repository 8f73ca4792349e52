/*
 * Brings the card up and keeps it under watch. app_main starts the watchdog thread, creates the
 * link layer, opens and resets the FPGA, registers the modules, starts their threads and then
 * stays in task_wait. The steps depend on each other through glb_hard_info and glb_link_layer, so
 * their order matters: modules receive the FPGA handle when they are created, and only registered
 * modules can be started. A requested stop returns 0, while a failed step or an FPGA that stops
 * answering leads to task_delete and a reboot.
 */
#include "app_r582/startup/main.h"

#include <fcntl.h>

#include <cstdio>
#include <string>

#include "app_r582/audio/audioalc.h"
#include "app_r582/comm/r582ParaSet.h"
#include "app_r582/comm/tskCmdProc.h"
#include "app_r582/bypass/bypass.h"
#include "app_r582/core/pthread_feeddog.h"
#include "app_r582/startup/startup_hooks.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/core/vemo_api.h"
#include "app_r582/d7/d7_callbacks.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpga_port_regs.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/fpga/mailbox/fpga_ram.h"
#include "app_r582/fpga/pcr_rebuild/pcr_rebuild.h"
#include "app_r582/fpga/pid_bitrate.h"
#include "app_r582/smc/esget/esget.h"
#include "platform/chip/chip_device.h"
#include "platform/common/log.h"
#include "platform/common/runner.h"

R582_REPORT_LEVEL(3);

namespace {

constexpr int kPorts = 24;
constexpr int kSysconfigs = 3;
constexpr int kModulePriority = 15;
constexpr int kDogPriority = 99;
// Polled at 100 ms intervals, so the wait for the FPGA lasts about 50 seconds at most.
constexpr int kReadyPolls = 500;
// Counts failed checks in a row at one per second; the 71st exceeds it.
constexpr int kDieLimit = 70;
constexpr int kRebootWaitMs = 30000;

constexpr int kRegReset = 0x002;
constexpr int kRegPulse = 0x010;
constexpr int kRegReady = 0x01C;
constexpr int kRegLiveness = 0x060;

// Atomic because the request may come from another thread than the one in task_wait.
std::atomic<bool> g_stop{false};
std::atomic<create_filter_fn> g_create_filter{nullptr};

// Flushed at once so that progress text is not left in the buffer if the card hangs or reboots in
// the next step.
void line(const char* text) {
    std::puts(text);
    std::fflush(stdout);
}


// True for ports 0, 4, 8, 12, 16 and 20, so six of the 24 ports get a Multiscreen module.
bool multiscreen_port(int port) { return port % 4 == 0; }

// Registers a created module. A module whose create failed is neither
// registered nor started; the caller treats it as a failed start-up.
bool register_module(const std::string& name, void* handle, task_set_params_fn set,
                     task_get_params_fn get, task_app_fn app, task_start_fn start) {
    if (!handle) {
        LOG_ERR("create %s failure", name.c_str());
        return false;
    }
    // Zeroed first, so the fields not set here, such as the thread id, start out empty; task_start
    // relies on an empty id to spot a module without a thread.
    register_task_obj e{};
    // A name longer than the field is cut but stays terminated.
    std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
    e.handle = handle;
    e.set_params = set;
    e.get_params = get;
    e.app = app;
    e.start = start;
    e.priority = kModulePriority;
    if (pthread_link_register(glb_link_layer, &e) != 0) {
        LOG_ERR("register %s failure", name.c_str());
        return false;
    }
    LOG_DBG("name=%s", e.name);
    return true;
}

// Create through the host filter (tests make single creates fail).
template <class Obj, class Attrs>
Obj* create(const char* name, Obj* (*fn)(const Attrs*), const Attrs* a) {
    // Loaded once, so the null test and the call use the same pointer even if the filter is
    // changed in between.
    create_filter_fn f = g_create_filter.load();
    if (f && !f(name)) return nullptr;
    return fn(a);
}

std::string numbered(const char* base, int n) { return std::string(base) + std::to_string(n); }

}  // namespace

void set_create_filter(create_filter_fn f) { g_create_filter.store(f); }

// Takes effect at the next check in task_wait, up to about a second later. app_main clears the
// flag as it starts, so an earlier request is lost.
void card_request_stop() { g_stop = true; }

int running_env_init() { return 0; }

pthread_link_handle load_usr_param() { return pthread_link_create(); }

// Fills the struct the modules later work from. The result reflects only whether the FPGA device
// opened; a ready timeout or a failed dud device does not turn it into a failure.
int get_hard_info(hard_info* hard) {
    int ret = 0;
    hard->h_fpga = fpga_open_new("/dev/fpga", 4096);
    if (!hard->h_fpga) ret = -1;
    fpga_handle h = hard->h_fpga;

    line("fpga param init\r");
    fpga_default_param_init(hard);

    line("R582 fpga reset\r");
    fpga_set_val(h, kRegReset, kFpgaResetAssert);
    // Holds the reset value for a full second before the ready register is polled.
    vemo_mssleep(1000);
    std::printf("R582 fpga reset value:%x\r\n", unsigned(fpga_get_val(h, kRegReset)));
    for (int i = 0; i < kReadyPolls; ++i) {
        int v = fpga_get_val(h, kRegReady);
        std::printf("R582 fpga reset wait value:%d\r\n", v);
        if (v == 1) {
            fpga_set_val(h, kRegReset, 1);
            line("R582 fpga reset end\r");
            break;
        }
        vemo_mssleep(100);
    }
    // Written again after the loop so that the reset register also gets 1 when the polls ran out
    // without a ready value.
    fpga_set_val(h, kRegReset, 1);
    std::fflush(stdout);

    for (int i = 0; i < kDudCount; ++i) {
        std::string path = numbered("/dev/dud", i);
        hard->h_dud[i] = r582::plat::chip_device().open(path.c_str(), O_RDWR);
    }
    return ret;
}

// Writes the start values register by register. Several tables are reached indirectly: an index
// register and data registers are set first, then a strobe follows for that entry.
void fpga_default_param_init(hard_info* hard) {
    fpga_handle h = hard->h_fpga;
    // Captures the handle by value, so the table code below needs only a register and a value.
    auto set = [h](int reg, int v) { fpga_set_val(h, reg, v); };
    auto strobe = [&set](int reg) {
        set(reg, 1);
        set(reg, 0);
    };

    set(0x080, 3);
    set(0x082, 7);
    set(0x084, 0);
    set(0x090, 0);
    set(0x096, 3);
    set(0x098, 0);

    set(kRegPulse, kFpgaPulseValue);
    // Keeps the pulse value in the register for 2 ms before it is replaced by 1.
    vemo_mssleep(2);
    set(kRegPulse, 1);

    // Some registers exist once per port at a fixed stride: port 3 uses 0x0A4 + 18 = 0x0B6 and
    // 0x200 + 6 = 0x206. The group from 0xAE0 is shared and selects the port by index.
    for (int p = 0; p < kPorts; ++p) {
        set(0x0A2, 0);
        set(0x0A4 + 6 * p, 2);
        set(0x0A6 + 6 * p, 0xC);
        set(0x0A8 + 6 * p, 0xB);
        set(0x0A0, 0);
        set(0x200 + 2 * p, 0x1FFF);
        set(0x230 + 2 * p, 0);
        set(0x310 + 2 * p, 0);
        set(0xA00 + 2 * p, 400);
        set(0x5C0 + 2 * p, 0xFFFF);
        set(0x540 + 2 * p, 0x1FFF);
        set(0xAE0, p);
        set(0xAE4, 0xFFFF);
        set(0xAE6, 0x1FFF);
        set(0xAE8, 0xFF);
        set(0xAEA, 0xFF);
        set(0xAEC, 0xFFFF);
        set(0xAEE, 0);
        // Comes after the index and all data of this port, because the next round overwrites the
        // same registers.
        strobe(0xAE2);
    }

    set(0xA30, 5);
    set(0xA32, 2);
    set(0xA34, 1);
    set(0xA36, 8);
    set(0xA38, 7);

    set(0x400, 0);
    set(0x430, 0);

    // Five tables of 256 entries are filled side by side, each with its own index register and
    // strobe. A new data register must be written before the strobe of its table.
    for (int k = 0; k < 256; ++k) {
        set(0x404, k);
        set(0x406, 0x1FFF);
        set(0x408, 0xFFFF);
        set(0x40A, 0x1FFF);
        set(0x40C, 0xFFFF);
        strobe(0x402);
        set(0x422, k);
        set(0x424, 0x1FFF);
        strobe(0x420);
        set(0x434, k);
        set(0x436, 0x1FFF);
        set(0x43C, 0xFFFF);
        set(0x43A, 0x1FFF);
        strobe(0x432);
        set(0x452, k);
        set(0x454, 0x1FFF);
        strobe(0x450);
        set(0x604, k);
        set(0x606, 0xFFFF);
        set(0x608, 0xFFFF);
        strobe(0x602);
    }

    constexpr int kFilters[3][2] = {{0x460, 0x462}, {0x466, 0x468}, {0x46C, 0x46E}};
    // Covers 8192 indexes in each of three register pairs. The data value goes first, then the
    // index with bit 15 set and again with it clear, so index 5 is written as 0x8005 and then
    // 0x0005.
    for (int k = 0; k <= 0x1FFF; ++k) {
        for (const auto& f : kFilters) {
            set(f[1], 0);
            set(f[0], k | 0x8000);
            set(f[0], k);
        }
    }

    // Each step of 4 covers a pair of registers, the last being 0x530 and 0x532.
    for (int reg : {0x528, 0x52C, 0x530}) {
        set(reg, 0x00CD);
        set(reg + 2, 0xFE60);
    }
}

// Creates and registers 65 modules: 24 D7ctrl, 24 Logoctrl, 6 Multiscreen, 3 sysconfig and 8
// single ones. A failure does not end the pass, so every failing module is logged before -1 is
// returned. No thread is started here.
int task_init() {
    bool ok = true;
    LOG_DBG("task_init");
    // Cleared before any module is handed its address, since the modules share this one bit rate
    // record.
    br_info_clear(&glb_pid_get_br);
    // Copied by value into the attributes, so get_hard_info must have run before this function.
    fpga_handle hf = glb_hard_info.h_fpga;

    LOG_DBG("D7ctrl create");
    for (int p = 0; p < kPorts; ++p) {
        int chip = chip_of_port(p);
        D7ctrl_attrs d{};
        d.h_fpga = hf;
        d.index = p;
        d.chip_index = chip;
        d.card_bitrate_type = 1;
        // The same lock goes to the other modules that carry a mux_set_flag; a module given a
        // separate one would no longer be serialised with the rest.
        d.mux_set_flag = &glbD7ProSetLock;
        d.run = vemo_d7_ch_run_flag;
        d.start = vemo_d7_ch_start_flag;
        d.get_format_fr = fpga_get_video_input_format_framerate;
        d.pid_br_get = &glb_pid_get_br;
        d.get_v_bitrate = r582_get_pid_bitrate;
        d.change_logo_status = change_logo_status;
        d.fpga_aspect_ratio_adjust = r582_fpga_aspect_ratio_limit;
        std::string n = numbered("D7ctrl", p);
        ok &= register_module(n, create(n.c_str(), D7ctrl_create, &d), D7ctrl_set_params,
                              D7ctrl_get_params, D7ctrl_app, tskD7ProCtrl_start);

        logoctrl_attrs l{};
        l.h_fpga = hf;
        l.index = p;
        l.chip_index = chip;
        l.card_bitrate_type = 1;
        l.get_main_channel_status = get_main_channel_status;
        l.pid_br_get = &glb_pid_get_br;
        l.get_v_bitrate = r582_get_pid_bitrate;
        l.mux_set_flag = &glbD7ProSetLock;
        n = numbered("Logoctrl", p);
        ok &= register_module(n, create(n.c_str(), logoctrl_create, &l), logoctrl_set_params,
                              logoctrl_get_params, logoctrl_app, tskLogoctrl_start);

        // The port number is kept in the name, so the modules are called Multiscreen0,
        // Multiscreen4 and so on up to Multiscreen20.
        if (multiscreen_port(p)) {
            Multiscreen_attrs m{};
            m.h_fpga = hf;
            m.index = p;
            m.pid_br_get = &glb_pid_get_br;
            m.chip_index = chip;
            m.card_bitrate_type = 1;
            m.mux_set_flag = &glbD7ProSetLock;
            m.run = vemo_d7_ch_run_flag;
            m.start = vemo_d7_ch_start_flag;
            m.get_format_fr = fpga_get_video_input_format_framerate;
            m.get_v_bitrate = r582_get_pid_bitrate;
            m.change_logo_status = change_logo_status;
            n = numbered("Multiscreen", p);
            ok &= register_module(n, create(n.c_str(), Multiscreen_create, &m), Multiscreen_set_params,
                                  Multiscreen_get_params, Multiscreen_app, tskMultiscreenCtrl_start);
        }
    }

    LOG_DBG("D7ctrl create");
    for (int k = 0; k < kSysconfigs; ++k) {
        sysconfig_attrs s{};
        s.h_fpga = hf;
        // One module per chip table entry, unlike the per-port modules above, which map their port
        // through chip_of_port.
        s.chip_index = glb_chip_table[k];
        s.mux_set_flag = &glbD7ProSetLock;
        s.chip_reset = vemo_d7_chip_reset;
        s.run = vemo_d7_ch_run_flag;
        s.start = vemo_d7_ch_start_flag;
        std::string n = numbered("sysconfig", k);
        ok &= register_module(n, create(n.c_str(), sysconfig_create, &s), sysconfig_set_params,
                              sysconfig_get_params, sysconfig_app, tskSysConfig_start);
    }

    sysrun_attrs sr{};
    // This and the following modules get the whole hardware record by address, not a copy of the
    // FPGA handle, so they see later changes to it.
    sr.h_hard = &glb_hard_info;
    sr.pid_br_get = &glb_pid_get_br;
    sr.mux_set_flag = &glbD7ProSetLock;
    sr.reload_firmware = vemo_d7_reload_firmware;
    // A different rate function from the r582_get_pid_bitrate given to the per-port modules.
    sr.get_v_bitrate = vemo_get_pid_bitrate;
    ok &= register_module("sysrun", create("sysrun", sysrun_create, &sr), sysrun_set_params,
                          sysrun_get_params, sysrun_app, sysrun_pthread_start);

    fpgaconfig_attrs fc{};
    fc.h_hard = &glb_hard_info;
    fc.fpga_init = fpga_init;
    fc.pid_br_get = &glb_pid_get_br;
    ok &= register_module("fpgaconfig", create("fpgaconfig", fpgaconfig_create, &fc),
                          fpgaconfig_set_params, fpgaconfig_get_params, fpgaconfig_app,
                          tskFpgaConfig_start);

    esparse_attrs ep{};
    ep.h_hard = &glb_hard_info;
    ep.pid_br_get = &glb_pid_get_br;
    ok &= register_module("esparse", create("esparse", esparse_create, &ep), esparse_set_params,
                          esparse_get_params, esparse_app, tskEsParse_start);

    esget_attrs eg{};
    eg.h_hard = &glb_hard_info;
    ok &= register_module("esget", create("esget", esget_create, &eg), esget_set_params,
                          esget_get_params, esget_app, tskEsGet_start);

    alc_attrs al{};
    al.h_hard = &glb_hard_info;
    al.mux_set_flag = &glbD7ProSetLock;
    al.get_a_bitrate = vemo_get_pid_bitrate;
    al.get_main_channel_status = get_main_channel_status;
    al.pid_bitrate = &glb_pid_get_br;
    ok &= register_module("audioalc", create("audioalc", alc_create, &al), alc_set_params,
                          alc_get_params, alc_app, tskALC_start);

    pcr_rebuild_attrs pr{};
    pr.h_hard = &glb_hard_info;
    pr.mux_set_flag = &glbD7ProSetLock;
    pr.get_bitrate = vemo_get_pid_bitrate;
    pr.get_main_channel_status = get_main_channel_status;
    pr.pid_bitrate = &glb_pid_get_br;
    ok &= register_module("pcrRebuild", create("pcrRebuild", pcr_rebuild_create, &pr),
                          pcr_rebuild_set_params, pcr_rebuild_get_params, pcr_rebuild_app,
                          tskPcrRebuild_start);

    bypass_attrs bp{};
    bp.h_hard = &glb_hard_info;
    ok &= register_module("bypass", create("bypass", bypass_create, &bp), bypass_set_params,
                          bypass_get_params, bypass_app, bypass_pthread_start);

    // The command link: no parameters of its own.
    cmdproc_attrs cp{};
    cp.h_hard = &glb_hard_info;
    cp.task_start = r582_task_start;
    // The three null callbacks mean that only the start function is supplied, so task_start still
    // checks that this module got its thread.
    ok &= register_module("cmdproc", create("cmdproc", cmdproc_create, &cp), nullptr, nullptr,
                          nullptr, cmdproc_pthread_start);

    return ok ? 0 : -1;
}

// Every module with a start function must have its thread: one that could
// not be created would leave its module silent for the card's whole life.
int task_start() {
    if (pthread_link_start_task(glb_link_layer) != 0) return -1;
    int ret = 0;
    // Goes through the whole table even after a hit, so the log names every module without a
    // thread.
    for (int i = 0; i < glb_link_layer->nums; ++i) {
        const register_task_obj& e = glb_link_layer->register_table[i];
        if (e.start && e.id == pthread_t{}) {
            LOG_ERR("%s has no thread\n", e.name);
            ret = -1;
        }
    }
    return ret;
}

// Returns 0 on a requested stop and -1 once the FPGA is taken for dead; otherwise it does not
// return.
int task_wait() {
    int fpga_die_count = 0;
    for (;;) {
        vemo_mssleep(1000);
        if (g_stop.load()) return 0;
        fpga_handle h = glb_hard_info.h_fpga;
        // Without a handle there is nothing to probe, but the stop request is still checked each
        // second.
        if (!h) continue;
        // Writes a known pattern and reads it back; a different value means that the FPGA did not
        // answer properly.
        fpga_set_val(h, kRegLiveness, kFpgaLivenessPattern);
        int v = fpga_get_val(h, kRegLiveness);
        if (v != kFpgaLivenessPattern) {
            ++fpga_die_count;
            std::printf("R582, tsk_wait, get value:0x%x, fpga_die_count:%d\r\n", unsigned(v), fpga_die_count);
            std::fflush(stdout);
        } else {
            // One good reading clears the count, so scattered errors do not add up to a reboot.
            fpga_die_count = 0;
        }
        if (fpga_die_count > kDieLimit) {
            line("I think fpga die, reboot\r");
            return -1;
        }
    }
}

// Waits the 30 seconds announced in the log messages, then runs the reboot command. A result of 0
// means that the command succeeded, not that the card is already down.
int task_delete() {
    vemo_mssleep(kRebootWaitMs);
    int st = r582::plat::runner().run({"reboot"}, false).status;
    if (st != 0) {
        LOG_ERR("reboot failed (status %d)\n", st);
        return -1;
    }
    return 0;
}

int app_main() {
    glb_hard_info.clk = 0;
    glb_hard_info.h_fpga = nullptr;
    // -1 marks a descriptor as not open, since 0 is a valid one. The dud handles are set the same
    // way.
    glb_hard_info.h_watchdog.store(-1);
    for (int& d : glb_hard_info.h_dud) d = -1;
    g_stop = false;
    running_env_init();

    // Started ahead of the FPGA bring-up, which can take over 50 seconds when the ready value does
    // not come.
    pthread_t dog = pthread_feeddog_start(kDogPriority);
    LOG_DBG("pthread_feeddog_start task id %lx\n", static_cast<unsigned long>(dog));

    glb_link_layer = load_usr_param();
    // Each failed step logs its reason and falls through to the reboot below; a null link layer
    // gets there without a message.
    if (dog == pthread_t{}) {
        LOG_ERR("watchdog thread failure, after 30s, reboot\n");
    } else if (glb_link_layer) {
        if (get_hard_info(&glb_hard_info) != 0) {
            LOG_ERR("get_hard_info failure, after 30s, reboot\n");
        } else if (task_init() != 0) {
            LOG_ERR("task_init failure, after 30s, reboot\n");
        } else if (task_start() != 0) {
            LOG_ERR("task_start failure, after 30s, reboot\n");
        } else {
            // Runs only after task_start has confirmed a thread for each module that has a start
            // function.
            pthread_link_app(glb_link_layer);
            if (task_wait() == 0) return 0;
            LOG_ERR("fpga death, after 30s, reboot\n");
        }
    }
    // Only a reboot that did not happen returns here with a failure.
    return task_delete();
}
