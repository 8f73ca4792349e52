// Register accesses of the routing modules' programming passes on the FPGA
// model, and the cost of one access on the model.
#include <benchmark/benchmark.h>

#include <chrono>

#include "app_r582/startup/main.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/fpga/mailbox/fpga_ram.h"
#include "platform/common/clock.h"
#include "platform/common/log.h"
#include "platform/fpga/stream/stream_model.h"

namespace {

using namespace r582::plat;

// Provides a card whose register accesses go to a software model that counts them. The backend and
// the time scale are process-wide settings, so only one Card should exist at a time.
struct Card {
    std::unique_ptr<FpgaModel> model = FpgaModel::create();
    fpga_handle h = nullptr;
    hard_info hard{0, nullptr, -1, {-1, -1, -1}};
    br_info br;
    // The streams and the backend are in place before the open call, so the handle it returns
    // works on this model.
    Card() {
        install_streams(*model);
        set_fpga_backend(&model->backend());
        h = fpga_open_new("/dev/fpga", 4096);
        hard.h_fpga = h;
        set_time_scale(1e6);  // the passes' sleeps cost nothing
    }
    // The handle is closed while its backend is still installed; only then are the shared settings
    // put back.
    ~Card() {
        fpga_close(h);
        set_fpga_backend(nullptr);
        set_time_scale(1);
    }
    std::uint64_t accesses() { return model->reads() + model->writes(); }
};

// Both counters are averages: 1000 accesses over 10 iterations give 100 accesses per pass, and the
// total time is divided by the iterations and by that number.
void report(benchmark::State& state, Card& c, std::uint64_t before, double ns_total) {
    double n = double(c.accesses() - before) / double(state.iterations());
    state.counters["accesses/pass"] = n;
    state.counters["ns/access"] = ns_total / double(state.iterations()) / n;
}

void EsparsePass(benchmark::State& state) {
    Card c;
    esparse_attrs a{&c.hard, &c.br};
    esparse_obj* m = esparse_create(&a);
    esparse_run* r = esparse_run_create(m);
    if (state.range(0)) {
        // 96 distinct source and destination PIDs.
        for (int p = 0; p < 24; ++p) {
            // The step of 4 with offsets 0 to 3 keeps all PIDs apart: sources fill 0x100 to 0x15F
            // and destinations 0x800 to 0x85F.
            esparse_set_params(m, ES_PARSE_VID0_PID + p, 0x100 + 4 * p);
            esparse_set_params(m, ES_PARSE_PCR0_PID + p, 0x101 + 4 * p);
            esparse_set_params(m, ES_PARSE_AUD0_0_PID + p, 0x102 + 4 * p);
            esparse_set_params(m, ES_PARSE_AUD1_0_PID + p, 0x103 + 4 * p);
            esparse_set_params(m, ES_PARSE_DST0_V_PID + p, 0x800 + 4 * p);
            esparse_set_params(m, ES_PARSE_DST0_PCR_PID + p, 0x801 + 4 * p);
            esparse_set_params(m, ES_PARSE_DST0_A0_PID + p, 0x802 + 4 * p);
            esparse_set_params(m, ES_PARSE_DST0_A1_PID + p, 0x803 + 4 * p);
        }
    }
    // Taken after the setup, so accesses made while creating the module and its run state are not
    // counted.
    std::uint64_t before = c.accesses();
    double real0 = double(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto _ : state) {
        // The stop step belongs to a full programming, so its accesses are part of the reported
        // pass.
        esparse_start_stop_step(r);
        esparse_program_pass(r);
    }
    double real1 = double(std::chrono::steady_clock::now().time_since_epoch().count());
    report(state, c, before, real1 - real0);
    // The run state was built from the module and is destroyed before it.
    esparse_run_destroy(r);
    delete m;
}
BENCHMARK(EsparsePass)->Arg(0)->Arg(1)->ArgName("distinct")->Unit(benchmark::kMillisecond);

// Measured like the pass above, but with four PIDs for each of 24 ports and no separate stop step.
void FpgaconfigPass(benchmark::State& state) {
    Card c;
    fpgaconfig_attrs a{&c.hard, fpga_init, &c.br};
    fpgaconfig_obj* m = fpgaconfig_create(&a);
    fpgaconfig_run* r = fpgaconfig_run_create(m);
    if (state.range(0))
        for (int p = 0; p < 24; ++p) {
            fpgaconfig_set_params(m, FPGACONFIG_O_V_0_PID + p, 0x100 + 4 * p);
            fpgaconfig_set_params(m, FPGACONFIG_O_PCR_0_PID + p, 0x101 + 4 * p);
            fpgaconfig_set_params(m, FPGACONFIG_O_A0_0_PID + p, 0x102 + 4 * p);
            fpgaconfig_set_params(m, FPGACONFIG_O_A1_0_PID + p, 0x103 + 4 * p);
        }
    std::uint64_t before = c.accesses();
    double real0 = double(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto _ : state) fpgaconfig_program_pass(r);
    double real1 = double(std::chrono::steady_clock::now().time_since_epoch().count());
    report(state, c, before, real1 - real0);
    fpgaconfig_run_destroy(r);
    delete m;
}
BENCHMARK(FpgaconfigPass)->Arg(0)->Arg(1)->ArgName("distinct")->Unit(benchmark::kMillisecond);

// One access: a plain register, a hooked one (a map strobe).
void ModelAccess(benchmark::State& state) {
    Card c;
    // 0x402 is the strobe of the PID map, which makes the model do extra work; 0x700 merely stores
    // its value.
    int reg = state.range(0) ? 0x402 : 0x700;
    int v = 0;
    // The value alternates between 0 and 1, so a strobe sees both edges.
    for (auto _ : state) fpga_set_val(c.h, reg, v++ & 1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ModelAccess)->Arg(0)->Arg(1)->ArgName("hooked");

}  // namespace

int main(int argc, char** argv) {
    // Log lines are dropped so that printing does not disturb the timings.
    r582::plat::set_log_sink([](const std::string&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
