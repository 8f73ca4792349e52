// app_r582: the card application. This file is its composition root: it
// chooses the platform backends (card devices or simulated ones) and then
// runs the card.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/pcie_hal.h"
#include "app_r582/startup/main.h"
#include "app_r582/sim_run.h"
#include "platform/bringup/reg_model.h"
#include "platform/bringup/sim_chip_regs.h"
#include "platform/card/card_files.h"
#include "platform/chip/chip_device.h"
#include "platform/chip/sim/sim_chipset.h"
#include "platform/chip/sim/sim_images.h"
#include "platform/common/clock.h"
#include "platform/common/cmdline.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "platform/common/named_sem.h"
#include "platform/common/runner.h"
#include "platform/common/thread.h"
#include "platform/fpga/fpga_backend.h"
#include "platform/fpga/capture/out_capture_model.h"
#include "platform/fpga/fpga_model.h"
#include "platform/fpga/mailbox/mailbox_model.h"
#include "platform/fpga/pcr/pcr_model.h"
#include "platform/fpga/psi/psi_capture_model.h"
#include "platform/fpga/stream/stream_model.h"
#include "app_r582/core/pthread_link.h"
#include "app_r582/d7/d7ctrl.h"
#include "platform/gpio/gpio_model.h"
#include "platform/gpio/gpio_port.h"
#include "platform/i2c/ad7414_model.h"

R582_REPORT_LEVEL(3);

namespace {

// What stops a simulated card, blocked in every thread and taken by the
// stopper: the stop signals its parent did not leave ignored (a hangup under
// nohup stays ignored).
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        struct sigaction now {};
        if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&set, s);
    }
    return set;
}

// What a --parent card gets when the thread that started it ends: the
// process that started it may have ended with it, or live on (the thread
// was one of its own).
constexpr int kParentGone = SIGUSR2;

struct Options {
    bool sim = false;
    bool chassis = false;  // a scripted chassis on the simulated mailbox
    bool card = false;     // on the card itself: commands, reboot included, really run
    bool default_sched = false;
    bool fifo = false;  // the card's real-time priorities on the simulated platform
    std::string root;
    double scale = 1;
    double seconds = 0;    // 0: run until stopped
    std::string fpga_file;  // a model file shared with a chassis process
    double road_fd = -1;    // where the marks of a parameter's road go
    double parent = 0;      // the process whose end ends the card, 0 none
};

// The whole command line is checked before anything starts; the card's own
// devices are used only when asked for with --card.
r582::plat::ArgParser::Result parse(int argc, char** argv, Options& o) {
    using r582::plat::ArgParser;
    ArgParser p("app_r582", "The R582 card application, on the card (--card) or on the simulated platform (--sim).");
    p.flag("--sim", &o.sim, "simulated platform: FPGA model, GPIO model with the watchdog chip, simulated chips");
    p.flag("--chassis", &o.chassis, "a scripted chassis on the simulated mailbox (with --sim)");
    p.flag("--card", &o.card, "on the card: its devices, and commands (reboot included) really run");
    p.text("--root", &o.root, "DIR", "the card's fixed paths resolve below DIR");
    p.number("--scale", &o.scale, 0.001, 1000, "F", "time runs F times faster than real time (0.001 to 1000)");
    p.number("--seconds", &o.seconds, 0.001, 1e7, "S",
             "stop after S seconds of real time, with --chassis not before its script is through (default: run on)");
    p.text("--fpga-model", &o.fpga_file, "FILE",
           "the FPGA model in FILE, shared with a chassis process (with --sim; made when missing)");
    p.whole("--road-fd", &o.road_fd, 0, 1023, "FD",
             "write the marks of each parameter's road through the card to descriptor FD (with --sim)");
    p.whole("--parent", &o.parent, 1, 4194304, "PID",
            "end as at a stop signal once process PID, which started it, has ended however it ended (with --sim)");
    p.flag("--default-sched", &o.default_sched,
           "every thread under the default scheduling policy (also R582_DEFAULT_SCHED=1; --sim does so "
           "unless --fifo)");
    p.flag("--fifo", &o.fifo, "with --sim: the card's real-time priorities, where the process may have them");
    ArgParser::Result r = p.parse(argc, argv);
    if (r != ArgParser::Result::run) return r;
    if (o.sim && o.card) return p.refuse("--sim and --card exclude each other");
    if (o.chassis && !o.sim) return p.refuse("--chassis needs --sim");
    if (!o.fpga_file.empty() && !o.sim) return p.refuse("--fpga-model needs --sim");
    if (o.fifo && (!o.sim || o.default_sched)) return p.refuse("--fifo needs --sim and excludes --default-sched");
    if (o.parent > 0 && !o.sim) return p.refuse("--parent needs --sim");
    if (o.road_fd >= 0 && (!o.sim || fcntl(int(o.road_fd), F_GETFD) < 0))
        return p.refuse("--road-fd needs --sim and an open descriptor");
    if (!o.sim && !o.card)
        return p.refuse("refusing to start on the card's devices without --card (or --sim for the simulated platform)");
    return r;
}

// The command link's thread exists, so start-up has registered every module
// (the thread records are locked; the registry itself is not).
bool link_started() {
    for (const auto& r : r582::plat::thread_records())
        if (r.name == "cmdproc") return true;
    return false;
}

// Waits for one of the signals of `set` (blocked in every thread), at most
// `seconds` of real time when positive: whether one came. The parent-death
// signal counts only once `parent` is no longer this process's parent: it
// also comes when the thread that started the card ends and its process
// lives on.
bool wait_stop(const sigset_t& set, double seconds, pid_t parent) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int sig = 0;
        if (seconds > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            const timespec ts{time_t(left / 1000000000), long(left % 1000000000)};
            sig = sigtimedwait(&set, nullptr, &ts);
            if (sig < 0) continue;  // interrupted, or the time is up (looked at above)
        } else if (sigwait(&set, &sig) != 0) {
            continue;
        }
        if (sig != kParentGone) return true;
        if (parent > 0 && getppid() != parent) {
            LOG_INF("app_r582: its parent %d has ended", int(parent));
            return true;
        }
    }
}

// Ends the process with status 0, telling what the simulated watchdog chip
// saw since it was powered (at gpio_t0_ns of virtual time): after `seconds`
// of real time, or at one of the signals of `stops` (blocked by then in
// every thread) when `on_signal`, or once `parent` (when not 0) has ended.
// A scripted chassis not yet through its steps gets up to three minutes
// more: a loaded host runs the card slowly.
void stop_after(double seconds, bool on_signal, const sigset_t& stops, pid_t parent, r582::plat::GpioModel* gpio,
                std::int64_t gpio_t0_ns, r582::plat::sim::SimChipSet* chips) {
    if (seconds <= 0 && !on_signal) return;
    std::thread([seconds, on_signal, set = stops, parent, gpio, gpio_t0_ns, chips] {
        const std::int64_t t0 = r582::plat::now_ns();
        bool signalled = false;
        if (on_signal) signalled = wait_stop(set, seconds, parent);
        else std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        if (!signalled && simrun::chassis_busy()) LOG_INF("app_r582: the scripted chassis is not through yet");
        for (int i = 0; i < 18000 && !signalled && simrun::chassis_busy(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (chips) simrun::print_summary(*chips);
        if (gpio) {
            LOG_INF("watchdog: %llu feeds in %lld ms, %d missed, longest gap %lld ms",
                    static_cast<unsigned long long>(gpio->edge_count(r582::plat::GpioModel::kWatchdogPin) / 2),
                    static_cast<long long>((r582::plat::now_ns() - gpio_t0_ns) / 1000000),
                    gpio->max706_misses(),
                    static_cast<long long>(gpio->max706_longest_gap_ns() / 1000000));
        }
        int modules = link_started() ? glb_link_layer->nums : 0;
        // The card's threads run on (no static destructors): nothing they
        // write comes after this line.
        r582::plat::log_last(r582::plat::LogKind::inf, __FILE_NAME__, __LINE__,
                             "app_r582: %g s run, %d modules registered, %zu threads started, stopping",
                             double(r582::plat::now_ns() - t0) / 1e9 / r582::plat::time_scale(), modules,
                             r582::plat::thread_records().size());
        std::quick_exit(0);
    }).detach();
}

// With a chassis process on the other end: tells every change of a
// channel's video bit rate, so the two sides can be compared. The registry
// is read only once the command link's thread exists (registration is done).
void watch_bit_rates() {
    std::thread([] {
        while (!link_started()) r582::plat::sleep_ms(100);
        std::int32_t last[24];
        for (auto& v : last) v = -1;
        for (;;) {
            for (int p = 0; p < 24; ++p) {
                char name[16];
                std::snprintf(name, sizeof name, "D7ctrl%d", p);
                std::int32_t rate = -1;
                if (get_from_register_task(glb_link_layer, name, &rate, D7CTRL_BITRATE) != 0 || rate == last[p])
                    continue;
                last[p] = rate;
                LOG_INF("card: D7ctrl%d video bit rate now %d", p, int(rate));
            }
            r582::plat::sleep_ms(100);
        }
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    switch (parse(argc, argv, o)) {
    case r582::plat::ArgParser::Result::help: return 0;
    case r582::plat::ArgParser::Result::error: return r582::plat::ArgParser::kUsageStatus;
    case r582::plat::ArgParser::Result::run: break;
    }
    sigset_t stops = stop_signals();
    const pid_t parent = pid_t(o.parent);
    if (parent > 0) {
        sigaddset(&stops, kParentGone);
        // Its marks pipe may close before the parent's end reaches it: an
        // error on a write, not the card's end.
        signal(SIGPIPE, SIG_IGN);
    }
    if (o.sim) {
        // Every thread started from here on leaves these to the stopper and
        // SIGUSR1 to the registry read-out.
        sigset_t set = stops;
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    if (parent > 0) {
        // Armed on the main thread, which the parent started; a parent gone
        // before then is told by its pid.
        prctl(PR_SET_PDEATHSIG, kParentGone);
        if (getppid() != parent) ::kill(getpid(), kParentGone);
    }
    // Only on the card does "reboot" reach the machine; everywhere else the
    // host runner turns it into the process's own exit status.
    static r582::plat::ProcessRunner card_runner;
    if (o.card) r582::plat::set_runner(&card_runner);
    // A simulated card never reads or writes the host's /opt, /mnt/flash or
    // /dev/shm: without --root it gets a root of its own, gone at every end
    // it takes (stop signal, reboot, the bring-up's fatal exit, return).
    if (o.sim && o.root.empty()) {
        o.root = r582::plat::make_own_file_root("app_r582-root");
        if (o.root.empty()) {
            std::fprintf(stderr, "app_r582: cannot make a file root of its own (no --root given)\n");
            return 1;
        }
        std::fprintf(stderr, "app_r582: no --root: the card's files are below %s, removed at exit\n", o.root.c_str());
    }
    if (!o.root.empty()) r582::plat::set_file_root(o.root);
    r582::plat::set_time_scale(o.scale);
    // A simulated card keeps to the default policy unless asked: a run as
    // root would otherwise give its threads real-time priority on the host.
    if (o.default_sched || (o.sim && !o.fifo)) r582::plat::set_default_policy_forced(true);
    if (o.fifo) r582::plat::set_default_policy_forced(false);
    // Simulated platform: FPGA model, GPIO model with the watchdog chip,
    // simulated chip driver. Commands run on the host; "reboot" ends the
    // process with its own exit status.
    std::unique_ptr<r582::plat::FpgaModel> fpga_model;
    std::unique_ptr<r582::plat::GpioModel> gpio_model;
    std::unique_ptr<r582::plat::Ad7414Model> sensor_bus;
    std::unique_ptr<r582::plat::sim::SimChipSet> chips;
    std::int64_t gpio_t0_ns = 0;
    std::vector<std::unique_ptr<r582::plat::bringup::SimChipRegs>> chip_regs;
    // Nothing of a simulated card outlives its process or meets another one.
    static r582::plat::LocalNamedSemaphores sim_semaphores;
    // The bring-up reaches the chip the initialisation bound, through the
    // chip library.
    my_hal = pcie_hal;
    if (o.sim) {
        // A shared model is attached as it stands (a card restarting keeps
        // the chassis's side of the mailbox), or made when missing.
        if (o.fpga_file.empty()) fpga_model = r582::plat::FpgaModel::create();
        else if (!(fpga_model = r582::plat::FpgaModel::open_shared(o.fpga_file, false)))
            fpga_model = r582::plat::FpgaModel::open_shared(o.fpga_file, true);
        if (!fpga_model) {
            std::fprintf(stderr, "app_r582: cannot create the simulated FPGA\n");
            return 1;
        }
        fpga_model->install_card_behaviour();
        fpga_model->set_ready_after(3);
        r582::plat::install_mailbox(*fpga_model);
        // The card's console reaches the chassis through the FPGA's UART.
        r582::plat::set_log_tee(
            [m = fpga_model.get()](const std::string& text) { r582::plat::uart_card_print(*m, text); });
        r582::plat::install_pcr_rams(*fpga_model);
        r582::plat::OutCaptureModel::install(*fpga_model);  // no pictures: captures never complete
        r582::plat::install_streams(*fpga_model);
        r582::plat::PsiCaptureModel::install(*fpga_model);  // no input fed: nothing is captured
        r582::plat::set_fpga_backend(&fpga_model->backend());
        // I2C bus 1 with the board's temperature sensor, at a warm 38 degrees.
        sensor_bus = std::make_unique<r582::plat::Ad7414Model>();
        sensor_bus->set_temperature(38);
        r582::plat::set_i2c_backend(sensor_bus.get());
        chips = std::make_unique<r582::plat::sim::SimChipSet>(3);
        r582::plat::set_chip_device(&chips->dud());
        for (int i = 0; i < 3; ++i)
            chip_regs.push_back(std::make_unique<r582::plat::bringup::SimChipRegs>(chips->dud().chip(i)));
        r582::plat::set_named_semaphores(&sim_semaphores);
        // The chips' product ini and images (our own) where the chip boot
        // looks, and our sample boot ini unless one is there already.
        const bool have_ini = !o.root.empty() && access((o.root + r582::plat::bringup::kBootIniCardPath).c_str(), R_OK) == 0;
        if (!o.root.empty() && !have_ini && r582::plat::bringup::install_boot_ini(o.root) != 0) {
            std::fprintf(stderr, "app_r582: cannot install the boot ini below %s\n", o.root.c_str());
            return 1;
        }
        if (!o.root.empty() && r582::plat::sim::install_chip_files(o.root) != 0) {
            std::fprintf(stderr, "app_r582: cannot install the chip files below %s\n", o.root.c_str());
            return 1;
        }
        // The card's own folders and its log script, which the log upload runs.
        if (!o.root.empty() && r582::plat::install_card_files(o.root) != 0) {
            std::fprintf(stderr, "app_r582: cannot install the card's files below %s\n", o.root.c_str());
            return 1;
        }
        // The watchdog chip is powered last, as the card starts: its timeout
        // runs from here, so the simulation's own set-up is no startup delay.
        gpio_t0_ns = r582::plat::now_ns();
        gpio_model = std::make_unique<r582::plat::GpioModel>();
        r582::plat::set_gpio_backend(gpio_model.get());
    }
    LOG_INF("app_r582 starting (%s platform)", o.sim ? "simulated" : "card");
    stop_after(o.seconds, o.sim, stops, parent, gpio_model.get(), gpio_t0_ns, chips.get());
    if (o.sim && o.road_fd >= 0) simrun::watch_road(int(o.road_fd), *chips);
    if (o.sim) simrun::start_traffic(*fpga_model, *chips);
    if (o.sim && o.chassis) simrun::run_chassis(fpga_model.get(), chips.get());
    if (o.sim && !o.fpga_file.empty()) watch_bit_rates();
    if (o.sim) simrun::serve_registry_readout(link_started);
    int rc = app_main();
    r582::plat::set_log_tee(nullptr);
    return rc;
}
