// Throughput of IECEnc_Encode on a long AC-3 burst stream (ffmpeg's bursts
// repeated), in sample words per second, against a plain memcpy of the
// same bytes in the same pieces.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bw_harness.h"

namespace {

using namespace bwtest;

constexpr int kRepeats = 100;

// The static local is built on the first call and shared by both benchmarks, so the fixture is
// read and repeated once, outside the timed loops. The terminator stands only behind the last
// copy; before that, the first burst of the next copy confirms the last burst of the one before.
const Words& stream() {
    static const Words w = [] {
        const Words one = words_of_s16le(read_fixture("ac3.spdif"));
        Words all;
        for (int i = 0; i < kRepeats; ++i) all.insert(all.end(), one.begin(), one.end());
        put_terminator(all);
        return all;
    }();
    return w;
}

void BM_Encode(benchmark::State& state) {
    const Words& w = stream();
    Rig r;
    r.fw.settings.parse_on = static_cast<std::uint32_t>(state.range(0));
    if (r.fw.start() != 0) state.SkipWithError("start failed");
    // The whole stream in one chip region; each call is handed the next part.
    const std::uint32_t base = r.fw.memory().alloc(static_cast<std::uint32_t>(4 * w.size()));
    std::memcpy(r.fw.memory().ptr(base), w.data(), 4 * w.size());
    void* rec = r.fw.record();
    std::size_t frames = 0;
    for (auto _ : state) {
        // Only the input offset starts again with each iteration. The rig and its record stay, so
        // the state left by one pass carries over into the next.
        std::uint32_t at = 0, total = static_cast<std::uint32_t>(4 * w.size());
        while (at < total) {
            std::uint32_t avail = total - at;
            if (avail > r.fw.settings.max_input) avail = r.fw.settings.max_input;
            bw::put32(rec, bw::rec::kInAddr, base + at);
            bw::put32(rec, bw::rec::kInBytes, avail);
            IECEnc_Encode(rec);
            std::uint32_t used = bw::get32(rec, bw::rec::kConsumed);
            // A call that takes nothing would leave the offset where it is, and the loop would
            // never end.
            if (!used) break;
            at += used;
            frames += bw::get32(rec, bw::rec::kProduced) != 0;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * w.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.size() * 4));
    state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Encode)->Arg(1)->Arg(0)->ArgName("parse");

void BM_Memcpy(benchmark::State& state) {
    const Words& w = stream();
    // 3072 words are 12,288 bytes, one AC-3 burst period of 1536 sample frames at two words each.
    std::vector<std::uint32_t> out(1536 * 2);
    for (auto _ : state) {
        for (std::size_t at = 0; at + out.size() <= w.size(); at += out.size()) {
            std::memcpy(out.data(), w.data() + at, 4 * out.size());
            // Nothing reads the copied words, so without this barrier the compiler could drop the
            // copy.
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * w.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.size() * 4));
}
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
