// PSI parsing throughput over the sections and packets of a fixture stream.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "app_r582/ts_parse/ts_parse.h"
#include "tests/vectors/vectors.h"

namespace {

// Loads the fixture and keeps the first section that starts on each of three PIDs, so the section
// benchmarks time table parsing alone, without packet handling.
struct Stream {
    std::vector<std::uint8_t> ts = r582::vectors::read_file("ts/multi_dvb.ts");
    std::vector<std::uint8_t> pat, pmt, sdt;
    Stream() {
        for (std::size_t off = 0; off + 188 <= ts.size(); off += 188) {
            TsPkt p{};
            p.buf = &ts[off];
            tsParseBase(&p, 1);
            if (!p.payload_unit_start_indicator || p.payload == nullptr) continue;
            std::vector<std::uint8_t> sec(p.payload, p.payload + p.payload_len);
            // The low 12 bits of bytes 1 and 2 count what follows the 3-byte header: B0 0D gives
            // 13 + 3 = 16 bytes. This cuts off the stuffing behind the section.
            sec.resize(std::size_t(((sec[1] & 0x0F) << 8 | sec[2]) + 3));
            if (p.PID == 0 && pat.empty()) pat = sec;
            if (p.PID == 0x1001 && pmt.empty()) pmt = sec;
            if (p.PID == 0x11 && sdt.empty()) sdt = sec;
        }
    }
};
// Built on the first call only; the benchmarks call it ahead of their timed loops, so file reading
// is not measured.
const Stream& stream() {
    static Stream s;
    return s;
}

// The descriptors are heap copies, so they are freed before the assignment overwrites the pointers
// to them.
void clear(TsInfo* t) {
    for (auto& p : t->progList)
        for (auto& e : p.esList) std::free(e.descriptor);
    *t = TsInfo{};
}

void BM_PatSection(benchmark::State& state) {
    const auto& s = stream().pat;
    auto* t = new TsInfo{};
    for (auto _ : state) {
        // Reset so that each pass starts from the same counters as the first.
        t->progCount = 0;
        t->section_number_flag = 0;
        benchmark::DoNotOptimize(tsParsePatDetail(t, s.data(), int(s.size())));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s.size()));
    delete t;
}
BENCHMARK(BM_PatSection);

void BM_PmtSection(benchmark::State& state) {
    const auto& s = stream().pmt;
    ProgInfo prog{};
    // Bytes 3 and 4 hold the programme number of a PMT section; 02 01 gives 513.
    prog.program_number = std::uint16_t(s[3] << 8 | s[4]);
    for (auto _ : state) benchmark::DoNotOptimize(tsParsePmtDetail(&prog, s.data(), int(s.size())));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s.size()));
    for (auto& e : prog.esList) std::free(e.descriptor);
}
BENCHMARK(BM_PmtSection);

void BM_SdtSection(benchmark::State& state) {
    const auto& s = stream().sdt;
    auto* t = new TsInfo{};
    t->tsid = std::uint16_t(s[3] << 8 | s[4]);
    t->progCount = 3;
    // Of the three programmes only the second gets a number; the others stay 0.
    t->progList[1].program_number = 514;
    for (auto _ : state) benchmark::DoNotOptimize(tsParseSdtDetail(t, s.data(), int(s.size())));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s.size()));
    delete t;
}
BENCHMARK(BM_SdtSection);

// The whole stream through the three packet steps, as the bypass module feeds it.
void BM_PacketSteps(benchmark::State& state) {
    const auto& ts = stream().ts;
    auto* t = new TsInfo{};
    for (auto _ : state) {
        // Inside the timed loop, so freeing the previous pass's descriptors counts in the result.
        clear(t);
        for (auto step : {tsParsePATFunction, tsParsePMTFunction, tsParseSDTFunction}) {
            for (std::size_t off = 0; off + 188 <= ts.size(); off += 188) {
                TsPkt p{};
                p.buf = &ts[off];
                step(t, &p);
            }
        }
        benchmark::DoNotOptimize(t->status);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(ts.size()));
    clear(t);
    delete t;
}
BENCHMARK(BM_PacketSteps);

}  // namespace

BENCHMARK_MAIN();
