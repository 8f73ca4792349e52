// Update throughput over the mailbox: the chassis module sends a firmware
// archive to the card's transfer (both in this process, on one FPGA model,
// on the scaled clock) and the time between data frames is set against the
// ceiling that the waits of the exchange allow. Per data frame the chassis
// finds no answer at its first look (the card has not polled yet), looks
// again 10 ticks later, then waits 17 and 10 ticks; every 128,000 bytes it
// waits 10 more: 4,000 bytes per 37 ticks, 100 ticks a second. The card's
// 1 ms polls and its fixed waits (3 s after the start, the checks and the
// 2 s after the end) lie outside the data phase and are shown apart.
//
//   bench_update [--bytes N] [--scale F]
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_r582/comm/r582_link.h"
#include "app_r582/comm/r582ParaSet.h"
#include "app_r582/comm/r582_transfer.h"
#include "app_r582/fpga/fpga_common.h"
#include "platform/chassis/chassis_sim.h"
#include "platform/common/clock.h"
#include "platform/common/cmdline.h"
#include "platform/common/fileroot.h"
#include "platform/common/runner.h"
#include "platform/common/thread.h"
#include "platform/fpga/fpga_backend.h"
#include "platform/fpga/fpga_model.h"
#include "platform/fpga/mailbox/mailbox_model.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_wire.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_update.h"

using namespace r582;
namespace fs = std::filesystem;

namespace {

constexpr int kSlot = 1;
constexpr double kTicksPerSecond = 100;
constexpr double kFrameTicks = 10 + 17 + 10;  // second look, then the two waits
constexpr double kPieceTicks = 10;

int sh(const std::vector<std::string>& argv) { return plat::ProcessRunner().run(argv, false).status; }

}  // namespace

int main(int argc, char** argv) {
    double bytes = 400000, scale = 20;
    plat::ArgParser p("bench_update", "Update throughput over the mailbox against the ceiling its waits allow.");
    p.number("--bytes", &bytes, 4000, 1e8, "N", "size of the archive's payload (default 400000)");
    p.number("--scale", &scale, 1, 200, "F", "time runs F times faster (default 20)");
    switch (p.parse(argc, argv)) {
    case plat::ArgParser::Result::help: return 0;
    case plat::ArgParser::Result::error: return plat::ArgParser::kUsageStatus;
    case plat::ArgParser::Result::run: break;
    }
    plat::set_time_scale(scale);
    plat::set_default_policy_forced(true);
    const std::string root = fs::temp_directory_path().string() + "/r582_bench_update";
    fs::remove_all(root);
    for (const char* d : {"/dev/shm", "/tffs0/R582_TRC", "/src"}) fs::create_directories(root + d);
    plat::set_file_root(root);
    plat::HostRunner runner;
    runner.set_reboot_hook([] {});
    plat::set_runner(&runner);

    // The archive: random payload, so neither side gains by compression.
    {
        std::mt19937 g(1);
        std::string b(std::size_t(bytes), '\0');
        for (auto& c : b) c = char(g());
        std::ofstream(root + "/src/payload", std::ios::binary) << b;
    }
    const std::string archive = root + "/tffs0/R582_TRC/trc_firmware.tar.gz";
    if (sh({"tar", "-czf", archive, "-C", root + "/src", "."}) != 0) return 1;
    {
        plat::RunOptions o;
        o.dir = root + "/tffs0/R582_TRC";
        o.capture = true;
        std::ofstream(root + "/tffs0/R582_TRC/md5_trc.txt")
            << plat::ProcessRunner().run_with({"md5sum", "trc_firmware.tar.gz"}, o).output;
    }
    const std::uintmax_t size = fs::file_size(archive);

    // One card FPGA: the card's registers in this process, the chassis's
    // window on the slot's bus.
    auto model = plat::FpgaModel::create();
    plat::install_mailbox(*model);
    plat::set_fpga_backend(&model->backend());
    fpga_handle h = fpga_open_new("/dev/fpga", 4096);
    chassis::attach_card_fpga(kSlot, model.get());
    if (!h || R582_trc_init(kSlot) != 0) return 1;
    R582CardObj* obj = GetR582CardObj(kSlot);

    // The chassis's frames as they go out.
    std::mutex mu;
    std::vector<std::int64_t> sent_ns;
    chassis::set_bus_observer([&](int slot, std::uint32_t off, std::uint16_t, bool write) {
        if (slot != kSlot || !write || off != plat::kWinChassisFlag) return;
        std::lock_guard lk(mu);
        sent_ns.push_back(plat::now_ns());
    });

    // The card's link, as far as an update needs it: the opening frame
    // hands over to the transfer.
    std::atomic<bool> card_done{false};
    std::thread card([&] {
        std::vector<std::uint8_t> f(4096);
        while (r582FpgaDataRead(h, f.data(), 4096, 0) != 0) plat::sleep_ms(10);
        r582ApplicationUpdataRev(h, f);
        card_done = true;
    });
    std::int64_t t0 = plat::now_ns();
    int result = R582UpdataFirmware(obj, 2, 0xFF);
    std::int64_t t1 = plat::now_ns();
    card.join();
    chassis::set_bus_observer(nullptr);

    std::vector<std::int64_t> s;
    {
        std::lock_guard lk(mu);
        s = sent_ns;
    }
    // Frames: start, data..., end (resends would show as extra frames).
    const std::size_t data_frames = (size + 3999) / 4000;
    if (result != 0 || s.size() != data_frames + 2) {
        std::fprintf(stderr, "bench_update: result %d, %zu frames for %zu data frames\n", result, s.size(), data_frames);
        return 1;
    }
    // From the second data frame to the end frame: every gap is one frame's
    // answer and waits (the first data frame waited for the card's start).
    const double measured_s = double(s.back() - s[2]) / 1e9;
    const double frames = double(data_frames - 1);
    const double pieces = double((size - 1) / 128000);
    const double ceiling_s = (frames * kFrameTicks + pieces * kPieceTicks) / kTicksPerSecond;
    const double bytes_sent = double(size) - 4000;  // all but the first frame's
    std::printf("update of %ju bytes (%zu data frames) at scale %g, times virtual:\n", size, data_frames, scale);
    std::printf("  data phase   %8.2f s  %8.1f KiB/s\n", measured_s, bytes_sent / measured_s / 1024);
    std::printf("  ceiling      %8.2f s  %8.1f KiB/s  (37 ticks per frame, 10 per 128,000 bytes)\n", ceiling_s,
                bytes_sent / ceiling_s / 1024);
    std::printf("  ratio        %8.3f  of the ceiling\n", ceiling_s / measured_s);
    std::printf("  whole exchange %6.2f s  (start wait of 3 s, the card's checks and store, the end answer polled every 120 ticks)\n",
                double(t1 - t0) / 1e9);
    fs::remove_all(root);
    return card_done ? 0 : 1;
}
