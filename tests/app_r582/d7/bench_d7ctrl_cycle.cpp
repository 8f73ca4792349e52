// What one supervision cycle of a channel module costs, and where: the
// wake-up after its 10 ms wait, the module's own code, and the FPGA model
// accesses its rate readings make (the simulated platform's cost, not the
// card's).
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>

#include "app_r582/startup/main.h"
#include "app_r582/d7/d7_callbacks.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/core/br_info.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/pid_bitrate.h"
#include "platform/common/clock.h"
#include "platform/common/log.h"
#include "platform/fpga/fpga_model.h"
#include "platform/fpga/stream/stream_model.h"

namespace {

using namespace r582::plat;

constexpr int kPort = 3;
constexpr std::int32_t kVideoPid = 0x1003;

double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// The CPU time one 10 ms wait of the scaled clock costs the waiting thread
// at scale 1: the timer, the sleep and the wake-up.
void Wake10ms(benchmark::State& state) {
    set_time_scale(1);
    for (auto _ : state) sleep_ms(10);
}
BENCHMARK(Wake10ms)->Unit(benchmark::kMicrosecond)->Iterations(300);

std::uint32_t stub_rate(br_info*, std::uint32_t, int) { return 100; }
std::uint32_t stub_format(int) { return 3; }

// The card's side as the card process has it: the FPGA model behind the
// window, the two measuring points the cycle reads with the port's keys
// filed, and the esparse module that holds the input formats, found by name
// behind the 58 modules registered before it.
struct Card {
    std::unique_ptr<FpgaModel> model = FpgaModel::create();
    fpga_handle h = nullptr;
    hard_info hard{0, nullptr, -1, {-1, -1, -1}};
    br_info br;
    pid_br_ctl* to_d7 = nullptr;
    pid_br_ctl* from_d7 = nullptr;
    esparse_handle es = nullptr;
    pthread_link_handle saved = glb_link_layer;
    pthread_link_handle link = pthread_link_create();
    Card() {
        set_log_sink([](const std::string&) {});  // the modules' log lines are dropped
        install_streams(*model);
        set_fpga_backend(&model->backend());
        h = fpga_open_new("/dev/fpga", 4096);
        hard.h_fpga = h;
        to_d7 = pid_br_create_or_drop(pid_br_ctl_new(h, FPGA_REG_PIDBR_TO_D7, FPGA_PID_STANDARD));
        from_d7 = pid_br_create_or_drop(pid_br_ctl_new(h, FPGA_REG_PIDBR_FROM_D7, FPGA_PID_STANDARD));
        vemo_set_pid(to_d7, std::uint32_t(kVideoPid));
        vemo_set_pid(from_d7, std::uint32_t(kPort + 1) * 256);
        br.to_d7 = to_d7;
        br.to_d7_enable = 1;
        br.from_d7 = from_d7;
        br.from_d7_enable = 1;
        for (int i = 0; i < 58; ++i) {
            register_task_obj e{};
            std::snprintf(e.name, sizeof e.name, "module%d", i);
            pthread_link_register(link, &e);
        }
        esparse_attrs a{&hard, &br};
        es = esparse_create(&a);
        register_task_obj e{};
        std::snprintf(e.name, sizeof e.name, "esparse");
        e.handle = es;
        e.get_params = esparse_get_params;
        e.set_params = esparse_set_params;
        pthread_link_register(link, &e);
        glb_link_layer = link;
    }
    ~Card() {
        glb_link_layer = saved;
        pthread_link_delete(link);
        delete es;
        pid_br_ctl_delete(to_d7);
        pid_br_ctl_delete(from_d7);
        fpga_close(h);
        set_fpga_backend(nullptr);
    }
    std::uint64_t accesses() { return model->reads() + model->writes(); }
};

// Cycles with their waits due at once. Arg 0:
// rates and format from plain functions (the module's code alone); arg 1:
// through the card's FPGA layer and registry on the FPGA model, with the
// model's share estimated from the accesses made and the cost of one
// access measured alongside.
void Cycle(benchmark::State& state) {
    Card c;
    const bool model = state.range(0) != 0;
    D7ctrl_attrs a{};
    a.h_fpga = c.h;
    a.index = kPort;
    a.chip_index = 1;
    a.card_bitrate_type = 1;
    a.pid_br_get = &c.br;
    a.get_v_bitrate = model ? r582_get_pid_bitrate : stub_rate;
    a.get_format_fr = model ? fpga_get_video_input_format_framerate : stub_format;
    D7ctrl_obj* m = D7ctrl_create(&a);
    D7ctrl_set_params(m, D7CTRL_V_PID, kVideoPid);
    set_time_scale(1e9);  // a 10 ms wait is due at once
    D7ctrl_watch w;
    const std::uint64_t before = c.accesses();
    // A wait due at once still enters the kernel and switches: each cycle
    // is paired with a bare wait of its own, and the difference is the work.
    double cycle_ns = 0, wait_ns = 0;
    for (auto _ : state) {
        const double t0 = thread_cpu_ns();
        D7ctrl_supervise(m, w);
        const double t1 = thread_cpu_ns();
        sleep_ms(10);
        cycle_ns += t1 - t0;
        wait_ns += thread_cpu_ns() - t1;
    }
    const double cycles = double(state.iterations());
    const double per = double(c.accesses() - before) / cycles;
    // The registers read on their own: the model's cost of one access.
    const int n = 200000;
    const double t1 = thread_cpu_ns();
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(fpga_get_val(c.h, int(FPGA_REG_PIDBR_TO_D7) + (i & 1)));
    const double access_ns = (thread_cpu_ns() - t1) / n;
    state.counters["wait ns/cycle"] = wait_ns / cycles;
    state.counters["model accesses/cycle"] = per;
    state.counters["model ns/cycle"] = per * access_ns;
    state.counters["card ns/cycle"] = (cycle_ns - wait_ns) / cycles - per * access_ns;
    set_time_scale(1);
    delete m;
}
BENCHMARK(Cycle)->Arg(0)->Arg(1)->ArgName("model")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
