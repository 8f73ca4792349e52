// The channel and chip modules of the card on three simulated chips: every
// module the chip callbacks reach, registered in the process's registry, the
// real command layer, and stand-ins for the measuring points, the input
// format and the logo refresh that tests steer.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/pcie_hal.h"
#include "app_r582/startup/main.h"
#include "app_r582/core/pthread_link.h"
#include "app_r582/d7/d7_callbacks.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "platform/bringup/reg_model.h"
#include "platform/bringup/sim_chip_regs.h"
#include "platform/chip/chip_device.h"
#include "platform/chip/sim/sim_chipset.h"
#include "platform/chip/sim/sim_images.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "platform/common/named_sem.h"
#include "protocol/chip/cw_structs.h"
#include "tests/app_r582/d7/ioctl/ioctl_fixture.h"
#include "tests/test_tmp.h"

namespace cardtest {

using r582::plat::sim::SimChipSet;
using r582::plat::sim::SimCommand;
using r582::plat::sim::SimFirmware;
using r582::plat::sim::SimRule;

inline constexpr std::uint32_t kOCH = cw_tag("OCH"), kICH = cw_tag("ICH"), kVEN = cw_tag("VEN"),
                               kMAL = cw_tag("MAL"), kCNL = cw_tag("CNL"), kSYS = cw_tag("SYS"),
                               kTMX = cw_tag("TMX"), kVDC = cw_tag("VDC"), kADC = cw_tag("ADC");
inline constexpr std::uint32_t kRunning = CW_COMMAND_START;

inline int chip_of(int port) { return glb_chip_table[port >> 3]; }
inline int channel_of(int port) { return port & 7; }
inline int input_of(int port) {
    return channel_of(port) <= 3 ? channel_of(port) : channel_of(port) + 2;
}

// What the stand-ins report; plain functions read it, so it is global.
struct Steering {
    std::array<std::atomic<std::uint32_t>, 8192> in_rate{};  // into the chips, by PID
    std::array<std::atomic<bool>, 24> out_off{};             // outputs of a port carry nothing
    std::array<std::atomic<bool>, 8192> out_pid_off{};       // this output carries nothing
    std::atomic<std::uint32_t> out_rate{600};
    std::array<std::atomic<std::uint32_t>, 8192> out_pid_rate{};  // non-zero: this output's rate
    std::array<std::atomic<std::uint32_t>, 24> format{};
    std::array<std::atomic<int>, 24> logo_refresh{};
    std::array<std::atomic<int>, 24> aspect_calls{};
    std::array<std::atomic<int>, 3> resets{};
    SimChipSet* chips = nullptr;

    // Every port back to no input, outputs flowing, format 3.
    void clear() {
        for (auto& r : in_rate) r = 0;
        for (auto& o : out_pid_off) o = false;
        for (auto& r : out_pid_rate) r = 0;
        for (std::size_t p = 0; p < 24; ++p) {
            out_off[p] = false;
            format[p] = 3;
        }
    }
};
inline Steering* g_steer = nullptr;

inline std::uint32_t steer_rate(br_info*, std::uint32_t pid, int direction) {
    Steering& s = *g_steer;
    if (direction == 1) return pid < 8192 ? s.in_rate[pid].load() : 0;
    const int port = int(pid / 256) - 1;
    if (port < 0 || port >= 24 || s.out_off[std::size_t(port)].load() ||
        s.out_pid_off[pid % 8192].load())
        return 0;
    // Outputs flow only while the port's chip output channel runs.
    bool runs =
        s.chips->firmware(chip_of(port)).channel_state(kOCH, std::uint32_t(channel_of(port))) ==
        kRunning;
    if (!runs) return 0;
    const std::uint32_t own = s.out_pid_rate[pid % 8192].load();
    return own ? own : s.out_rate.load();
}
inline std::uint32_t steer_format(int port) { return g_steer->format[std::size_t(port)].load(); }
inline int steer_logo(int port) { return ++g_steer->logo_refresh[std::size_t(port)]; }
inline int steer_aspect(int port, fpga_handle, int, int, int, int) {
    return ++g_steer->aspect_calls[std::size_t(port)];
}
// What the card's reset line and driver request do to a chip.
inline int steer_reset(int chip) {
    ++g_steer->resets[std::size_t(chip)];
    g_steer->chips->dud().chip(chip).reset();
    return 0;
}

// Captures log and console lines.
using Lines = ioctltest::Output;

class ChannelCard : public ::testing::Test {
protected:
    virtual double scale() { return 100; }
    // The card's own format and logo-refresh callbacks (which take the FPGA
    // layer's mutex) instead of the steered stand-ins.
    virtual bool card_callbacks() { return false; }

    void SetUp() override {
        r582::plat::set_time_scale(scale());
        steer = std::make_unique<Steering>();
        g_steer = steer.get();
        chips = std::make_unique<SimChipSet>(3);
        steer->chips = chips.get();
        r582::plat::set_chip_device(&chips->dud());
        d7_callbacks_reset();
        vemo_d7_create();
        link = pthread_link_create();
        glb_link_layer = link;
        for (int p = 0; p < 24; ++p) {
            steer->format[std::size_t(p)] = 3;
            D7ctrl_attrs d{};
            d.index = p;
            d.chip_index = chip_of(p);
            d.card_bitrate_type = 1;
            d.mux_set_flag = &glbD7ProSetLock;
            d.run = vemo_d7_ch_run_flag;
            d.start = vemo_d7_ch_start_flag;
            d.get_format_fr =
                card_callbacks() ? fpga_get_video_input_format_framerate : steer_format;
            d.get_v_bitrate = steer_rate;
            d.change_logo_status = card_callbacks() ? change_logo_status : steer_logo;
            d.fpga_aspect_ratio_adjust = steer_aspect;
            d7[std::size_t(p)] = D7ctrl_create(&d);
            add("D7ctrl%d", p, d7[std::size_t(p)], D7ctrl_set_params, D7ctrl_get_params,
                D7ctrl_app);
            logoctrl_attrs l{};
            l.index = p;
            l.chip_index = chip_of(p);
            l.card_bitrate_type = 1;
            logo[std::size_t(p)] = logoctrl_create(&l);
            add("Logoctrl%d", p, logo[std::size_t(p)], logoctrl_set_params, logoctrl_get_params,
                logoctrl_app);
            if (p % 4 == 0) {
                Multiscreen_attrs m{};
                m.index = p;
                m.chip_index = chip_of(p);
                m.card_bitrate_type = 1;
                ms[std::size_t(p / 4)] = Multiscreen_create(&m);
                add("Multiscreen%d", p, ms[std::size_t(p / 4)], Multiscreen_set_params,
                    Multiscreen_get_params, Multiscreen_app);
            }
        }
        for (int k = 0; k < 3; ++k) {
            sysconfig_attrs s{};
            s.chip_index = glb_chip_table[k];
            s.mux_set_flag = &glbD7ProSetLock;
            s.chip_reset = steer_reset;
            s.run = vemo_d7_ch_run_flag;
            s.start = vemo_d7_ch_start_flag;
            sys[std::size_t(k)] = sysconfig_create(&s);
            add("sysconfig%d", k, sys[std::size_t(k)], sysconfig_set_params, sysconfig_get_params,
                sysconfig_app);
        }
    }

    void TearDown() override {
        for (auto& [head, t] : threads) r582::core::module_request_quit(head);
        for (auto& [head, t] : threads) pthread_join(t, nullptr);
        threads.clear();
        for (int c = 0; c < 3; ++c) {
            vemo_d7_ioctl(c, VEMO_D7_HOSTIF_CLOSE, {});
            vemo_d7_ioctl(c, VEMO_D7_CLOSE, {});
        }
        glb_link_layer = nullptr;
        pthread_link_delete(link);
        for (auto* m : d7) delete m;
        for (auto* m : logo) delete m;
        for (auto* m : ms) delete m;
        for (auto* m : sys) delete m;
        d7_callbacks_reset();
        regs.clear();
        r582::plat::set_chip_device(nullptr);
        chips.reset();
        g_steer = nullptr;
        if (sems) {
            for (int i = 0; i < 3; ++i)
                sems->unlink(("/zidizu-d7-" + std::to_string(i) + "-ddr").c_str());
            r582::plat::set_named_semaphores(nullptr);
            my_hal = saved_hal;
            r582::plat::set_file_root("");
        }
        r582::plat::set_time_scale(1);
    }

    // What command 3 needs to boot a chip for real: the chip files, the
    // boot ini, the bring-up's answering registers and named semaphores.
    void install_boot_files(const r582::plat::sim::ChipFilesOptions& o = {}) {
        root = r582::test::test_tmp() + "/card" + std::to_string(getpid());
        ASSERT_EQ(r582::plat::bringup::install_boot_ini(root), 0);
        ASSERT_EQ(r582::plat::sim::install_chip_files(root, o), 0);
        r582::plat::set_file_root(root);
        for (int i = 0; i < 3; ++i)
            regs.push_back(
                std::make_unique<r582::plat::bringup::SimChipRegs>(chips->dud().chip(i)));
        sems = std::make_unique<r582::plat::PosixNamedSemaphores>("r582c" +
                                                                  std::to_string(getpid()) + "-");
        r582::plat::set_named_semaphores(sems.get());
        saved_hal = my_hal;
        my_hal = pcie_hal;
    }

    // A chip up without its boot sequence: open, firmware, host interface,
    // chip started (what the chip module leaves behind).
    void quick_up(int chip) {
        ASSERT_EQ(vemo_d7_ioctl(chip, VEMO_D7_OPEN, {}), 0);
        chips->firmware(chip).boot();
        {
            // The host interface's open gives the ready bit 4 s while it
            // reads the whole directory: at the tests' faster paces a loaded
            // host takes longer than that, so the open runs at 20.
            const double pace = r582::plat::time_scale();
            r582::plat::set_time_scale(std::min(pace, 20.0));
            const int r = vemo_d7_ioctl(chip, VEMO_D7_HOSTIF_OPEN, {});
            r582::plat::set_time_scale(pace);
            ASSERT_EQ(r, 0);
        }
        ASSERT_EQ(vemo_d7_ioctl(chip, VEMO_D7_SYS_INIT, {}), 0);
        ASSERT_EQ(vemo_d7_ioctl(chip, VEMO_D7_SYS_START, {}), 0);
    }

    void add(const char* fmt, int n, void* h, task_set_params_fn set, task_get_params_fn get,
             task_app_fn app) {
        register_task_obj e{};
        std::snprintf(e.name, sizeof e.name, fmt, n);
        e.handle = h;
        e.set_params = set;
        e.get_params = get;
        e.app = app;
        e.priority = 15;
        ASSERT_EQ(pthread_link_register(link, &e), 0);
    }

    std::string name(const char* fmt, int n) {
        char b[32];
        std::snprintf(b, sizeof b, fmt, n);
        return b;
    }
    void set(const char* fmt, int n, int id, std::int32_t v, bool apply = true) {
        set2register_task(link, name(fmt, n).c_str(), v, id);
        if (apply) pthread_link_app(link);
    }
    std::int32_t get(const char* fmt, int n, int id) {
        std::int32_t v = -12345;
        get_from_register_task(link, name(fmt, n).c_str(), &v, id);
        return v;
    }
    std::int32_t d7p(int port, int id) { return get("D7ctrl%d", port, id); }

    void start_channel_thread(int port) {
        D7ctrl_obj* m = d7[std::size_t(port)];
        threads.push_back({&m->head, tskD7ProCtrl_start(m, 15)});
    }
    void start_chip_thread(int k) {
        sysconfig_obj* m = sys[std::size_t(k)];
        threads.push_back({&m->head, tskSysConfig_start(m, 15)});
    }

    // A port ready to encode: encoder on, its own input video PID with a rate.
    void feed_port(int port, std::int32_t v_pid) {
        set("D7ctrl%d", port, D7CTRL_V_PID, v_pid, false);
        set("D7ctrl%d", port, D7CTRL_ENC_ONOFF, 1);
        steer->in_rate[std::size_t(v_pid)] = 500;
    }

    // Waits for `cond` on the scaled clock, up to `virtual_ms` (by default
    // far past the chip module's own bounds): a loaded host then stretches
    // the wait as it stretches what it waits for.
    static constexpr std::int64_t kLongWait = 2000000;
    static bool eventually(const std::function<bool()>& cond, std::int64_t virtual_ms = kLongWait) {
        const std::int64_t end = r582::plat::now_ms() + virtual_ms;
        while (!cond()) {
            if (r582::plat::now_ms() >= end) return cond();
            usleep(2000);
        }
        return true;
    }
    bool och_runs(int port) {
        return chips->firmware(chip_of(port))
                   .channel_state(kOCH, std::uint32_t(channel_of(port))) == kRunning;
    }
    bool runs(int port) {
        return och_runs(port) && d7p(port, D7CTRL_INPUT_LOSS) == D7CTRL_STATE_RUNNING;
    }

    // Command log of one chip, optionally only what concerns one channel of
    // a port (its input and output channel, their structures).
    std::vector<SimCommand> log(int chip) { return chips->log().of(chip); }
    std::vector<std::string> texts(int chip) { return chips->log().texts(chip); }

    std::unique_ptr<Steering> steer;
    std::unique_ptr<SimChipSet> chips;
    std::vector<std::unique_ptr<r582::plat::bringup::SimChipRegs>> regs;
    std::unique_ptr<r582::plat::PosixNamedSemaphores> sems;
    MCL_HAL saved_hal{};
    std::string root;
    pthread_link_handle link = nullptr;
    std::array<D7ctrl_obj*, 24> d7{};
    std::array<logoctrl_obj*, 24> logo{};
    std::array<Multiscreen_obj*, 6> ms{};
    std::array<sysconfig_obj*, 3> sys{};
    std::vector<std::pair<module_head*, pthread_t>> threads;
};

}  // namespace cardtest
