// A logo on air across the two processes: the chassis's logo archive for a
// port reaches the card, which unpacks it, Logoctrl loads it into the
// chip's logo buffer and shows it; the chip's state and the bytes in its
// buffer are read back, and the card's report carries the logo's size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/chassis/card_run.h"
#include "platform/common/runner.h"
#include "tests/r582_trc/whole_card_env.h"
#include "tests/vectors/vectors.h"

using namespace r582;

namespace {

constexpr int kSlot = 0;
constexpr int kPort = 5;
constexpr int kW = 48, kH = 24;

// md5sum's digest of a file, its first 7 bytes as one number.
std::int64_t md5sum_head(const std::string& path) {
    plat::RunOptions o;
    o.capture = true;
    const plat::CommandResult r = plat::ProcessRunner().run_with({"md5sum", path}, o);
    return r.status == 0 && r.output.size() >= 14
               ? std::int64_t(std::stoull(r.output.substr(0, 14), nullptr, 16))
               : -2;
}

TEST(WholeCardLogo, LogoArchiveReachesTheChipsBufferAndIsShown) {
    const std::string run = test::whole_card_dir("logo");
    // Started by a thread that ends once the card runs, as the soak starts
    // cards: told its spawning thread ended, the card runs on while its
    // parent process lives.
    std::string started = "not started";
    std::thread([&] {
        started = test::start_whole_card(kSlot, run, test::kCardScale, vectors::read_file("ts/broadcast.ts"));
        if (started.empty() && !test::all_channels_run(kSlot)) started = "the card's 24 channels never all ran";
    }).join();
    ASSERT_EQ(started, "");
    struct Stop {
        ~Stop() { test::stop_and_check_link(kSlot, chassis::slot_dir(test::whole_card_dir("logo"), kSlot)); }
    } stop;
    ASSERT_TRUE(test::all_channels_run(kSlot)) << "the card's 24 channels never all ran";

    // Pixels of no pattern the code could make up, kept in a file of our own.
    std::vector<std::uint8_t> argb(std::size_t(kW) * kH * 4);
    std::mt19937 g(38);
    for (auto& b : argb) b = std::uint8_t(g());
    const std::string mine = run + "/logo.argb";
    std::ofstream(mine, std::ios::binary)
        .write(reinterpret_cast<const char*>(argb.data()), std::streamsize(argb.size()));
    const std::int64_t want = md5sum_head(mine);

    const chassis::LogoOutcome r =
        chassis::operator_put_logo(kSlot, kPort, argb, kW, kH, test::kLongWait, false);
    EXPECT_EQ(r.update_result, 0u) << "the file update failed";
    const std::string arrived = chassis::slot_dir(run, kSlot) +
                                "/card-root/mnt/flash/logo/r582_channel6_index0_0_48x24_1.argb";
    EXPECT_EQ(md5sum_head(arrived), want) << "the archive's member is not on the card as sent";
    EXPECT_EQ(r.missing, "");
    EXPECT_EQ(r.chip_state, 2) << "the chip's logo is not shown";
    EXPECT_EQ(r.buffer_digest, want) << "the chip's logo buffer does not hold the file's pixels";
    EXPECT_EQ(r.logo_info, std::uintptr_t(kW * 4096 + kH));
    // Logoctrl loads only after its pause from the restart the unpack made.
    std::vector<std::string> hops;
    double unpacked = -1, loaded = -1;
    for (const chassis::Hop& h : r.hops) {
        hops.push_back(h.hop);
        if (h.hop == "logo unpacked") unpacked = h.ms;
        if (h.hop == "Logoctrl loaded") loaded = h.ms;
    }
    EXPECT_EQ(hops, (std::vector<std::string>{"archive sent", "logo unpacked", "Logoctrl loaded",
                                              "chip logo created", "chip logo shown",
                                              "chip logo state", "chip logo buffer", "logo_info"}));
    EXPECT_GE(loaded - unpacked, 8000);
    EXPECT_EQ(chassis::card_starts(kSlot), 1);
    EXPECT_TRUE(chassis::card_exits().empty()) << chassis::card_exits().front().describe();
}

}  // namespace
