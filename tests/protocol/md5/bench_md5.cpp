// MD5 throughput. "--write FILE" stores the hashed data so that the bench
// script can time md5sum on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/md5/md5.h"

namespace {

constexpr std::size_t kSize = 16 << 20;

const std::vector<unsigned char>& data() {
    static std::vector<unsigned char> d = [] {
        std::vector<unsigned char> v(kSize);
        for (std::size_t i = 0; i < kSize; i++) v[i] = (std::uint32_t(i) * 2654435761u) >> 13 & 0xFF;
        return v;
    }();
    return d;
}

// In pieces as the card reads an archive (1 KiB), and in one call.
void BM_Md5(benchmark::State& state) {
    const auto& d = data();
    unsigned piece = unsigned(state.range(0));
    unsigned char digest[16];
    for (auto _ : state) {
        MD5_CTX c;
        MD5Init(&c);
        for (std::size_t pos = 0; pos < d.size(); pos += piece)
            MD5Update(&c, d.data() + pos, unsigned(std::min<std::size_t>(piece, d.size() - pos)));
        MD5Final(digest, &c);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(d.size()));
}
BENCHMARK(BM_Md5)->Arg(1024)->Arg(kSize)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
        std::FILE* f = std::fopen(argv[2], "wb");
        if (f == nullptr) return 1;
        bool ok = std::fwrite(data().data(), 1, data().size(), f) == data().size();
        return std::fclose(f) == 0 && ok ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--write") == 0) {
        std::fprintf(stderr, "usage: bench_md5 --write FILE | [benchmark options, see --help]\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    // What the benchmark library did not take is an error, not ignored.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
