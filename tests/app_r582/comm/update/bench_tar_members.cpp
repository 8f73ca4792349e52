// The archive member check on the worst archives within its bounds, at
// growing sizes up to the 16 MiB of names and targets it takes in all:
// longest names of one-byte components sharing their prefix or each in
// folders of its own (refused once the tree holds its 65,536 names and
// folders), 40-link chains of longest targets. The time per MiB of names
// stays flat when the work is linear; tar -t lists the same archives beside
// it. Each archive is built and checked in a process of its own, so
// that its peak is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app_r582/comm/update/tar_members.h"
#include "platform/common/runner.h"
#include "tests/app_r582/comm/update/tar_writer.h"

using namespace r582;
namespace tw = r582::tar_writer;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

struct Archive {
    std::string stream;
    std::uint64_t name_bytes = 0;
};

std::string id(std::size_t i, std::size_t width) {
    std::string s;
    for (; width > 0; --width, i /= 36) s += "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
    return s;
}

// Names of 4,095 bytes in one-byte folders: 2,046 shared by all and a leaf
// each, or every name in folders of its own (most nodes, most memory).
Archive long_names(std::uint64_t budget, bool shared) {
    std::string folders;
    for (int i = 0; i < 2046; ++i) folders += "d/";
    Archive a;
    for (std::size_t i = 0; a.name_bytes + 4095 <= budget; ++i) {
        const std::string name = shared ? folders + id(i, 3) : id(i, 3) + "/" + folders.substr(2) + "f";
        a.stream += tw::member(tw::Form::pax, name, '0', {}, "x");
        a.name_bytes += name.size();
    }
    a.stream += tw::end();
    return a;
}

// Chains of 40 symlinks, each target 4,095 bytes that walk a missing
// folder and back before naming the next link.
Archive chains(std::uint64_t budget) {
    Archive a;
    for (std::size_t c = 0;; ++c) {
        std::vector<std::string> names;
        for (int j = 0; j < 40; ++j) {
            std::string n = id(c, 3);
            n.insert(n.begin(), 'k');
            n += '_';
            n += std::to_string(j);
            names.push_back(std::move(n));
        }
        std::string chain;
        std::uint64_t bytes = 0;
        for (int j = 0; j < 40; ++j) {
            const std::string next = j + 1 < 40 ? names[std::size_t(j) + 1] : "end";
            std::string t;
            while (t.size() + 5 + next.size() <= 4095) t += "x/../";
            t += std::string(4095 - t.size() - next.size(), '/') + next;
            chain += tw::member(tw::Form::pax, names[std::size_t(j)], '2', t);
            bytes += names[std::size_t(j)].size() + t.size();
        }
        if (a.name_bytes + bytes > budget) break;
        a.stream += chain;
        a.name_bytes += bytes;
    }
    a.stream += tw::end();
    return a;
}

long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

template <class F>
double best_ms(F f) {
    double best = 1e30;
    for (int r = 0; r < 3; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    const std::string tar = "/tmp/r582_bench_tar_members.tar";
    std::printf("archive member check, worst cases within its bounds (best of 3; per MiB of names and targets):\n");
    std::printf("  %-14s %9s %10s %9s %9s %12s %9s %10s %9s %9s\n", "shape", "names MiB", "stream MiB", "verdict",
                "check ms", "check ms/MiB", "tar -t ms", "tar ms/MiB", "peak MiB", "held MiB");
    for (const char* shape : {"shared prefix", "40-link chains", "own folders"}) {
        for (std::uint64_t mib : {1, 2, 4, 8, 16}) {
            std::fflush(stdout);
            const pid_t child = fork();
            if (child < 0) return 1;
            if (child > 0) {
                int status = 0;
                waitpid(child, &status, 0);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
                continue;
            }
            const Archive a = shape[0] == '4' ? chains(mib * kMiB) : long_names(mib * kMiB, shape[0] == 's');
            update::TarVerdict v = update::TarVerdict::malformed;
            std::size_t held = 0;
            const double check = best_ms([&] {
                update::TarMemberCheck c;
                // In the decompressor's pieces.
                for (std::size_t i = 0; i < a.stream.size(); i += 65536)
                    c.feed(reinterpret_cast<const std::uint8_t*>(a.stream.data()) + i,
                           std::min<std::size_t>(65536, a.stream.size() - i));
                v = c.finish();
                held = c.held_bytes();
            });
            std::ofstream(tar, std::ios::binary | std::ios::trunc)
                .write(a.stream.data(), std::streamsize(a.stream.size()));
            plat::RunOptions quiet;
            quiet.sink = [](const char*, std::size_t) {};
            int st = 0;
            const double listed = best_ms([&] { st = plat::ProcessRunner().run_with({"tar", "-tf", tar}, quiet).status; });
            const double names = double(a.name_bytes) / double(kMiB);
            std::printf("  %-14s %9.2f %10.1f %9s %9.1f %12.1f %9.1f %10.1f %9.0f %9.1f%s\n", shape, names,
                        double(a.stream.size()) / double(kMiB), v == update::TarVerdict::inside ? "inside" : "REFUSED",
                        check, check / names, listed, listed / names, double(peak_kib()) / 1024.0,
                        double(held) / double(kMiB), st == 0 ? "" : "  (tar failed)");
            std::fflush(stdout);
            std::_Exit(0);
        }
    }
    std::remove(tar.c_str());
    std::printf("(peak: the largest resident size of the process that built and checked the archive, the archive\n"
                " itself in memory among it; held: what the check held at its verdict, by its own count)\n");
    return 0;
}
