// The whole card on one host: this test is the chassis firmware with the
// module loaded and runs the card application as its own process on the
// slot's FPGA model file, as scripts/run does. An operator's bit-rate change
// is followed hop by hop to the simulated chip's VEN structure; a killed
// card process comes back with the change in force, also when the chassis's
// send sequence stands at the start nibble.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "platform/chassis/card_run.h"
#include "platform/chassis/chassis_sim.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/fpga/fpga_model.h"
#include "platform/fpga/mailbox/mailbox_model.h"
#include "protocol/r582_link_settings.h"
#include "r582_trc/r582_card.h"
#include "tests/r582_trc/whole_card_env.h"

using namespace r582;

namespace {

constexpr int kSlot = 0;
constexpr double kScale = test::kCardScale;
constexpr std::int64_t kLong = test::kLongWait;

std::string run_dir() { return test::whole_card_dir("whole"); }

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Port 5's VEN at `value` in the card process started `start`-th.
bool ven_in(int start, std::int64_t value) {
    return chassis::road_log().wait_for(0, [&](const chassis::RoadEvent& e) {
        return e.slot == kSlot && e.port == 5 && e.hop == "VEN" && e.value == value && e.start == start;
    }, kLong) >= 0;
}

bool wait_link(int state) {
    const std::int64_t end = plat::now_ms() + kLong;
    while (chassis::link_state(kSlot) != state) {
        if (plat::now_ms() > end) return false;
        plat::sleep_ms(100);
    }
    return true;
}

// A card process that dies while it holds the FPGA model's lock leaves the
// chassis's window working: the lock is robust. Forks before any thread.
TEST(WholeCardLock, CardKilledHoldingTheModelLockLeavesTheChassisWorking) {
    const std::string file = run_dir() + "-lock.fpga";
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    auto model = plat::FpgaModel::open_shared(file, true);
    ASSERT_TRUE(model);
    plat::ChassisWindow(*model).write16(plat::kWinWrAddr, 7);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto card = plat::FpgaModel::open_shared(file, false);
        if (!card) _exit(1);
        auto held = card->lock();
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    auto access = std::async(std::launch::async, [&] {
        plat::ChassisWindow w(*model);
        w.write16(plat::kWinWrAddr, 9);
        return w.read16(plat::kWinCardFlag);
    });
    if (access.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the chassis's window access never got the lock the dead card held";
        std::_Exit(1);
    }
    access.get();
}

TEST(WholeCard, OperatorChangeReachesTheVenAndHoldsAcrossCardRestarts) {
    const std::string run = run_dir();
    const std::string failed =
        test::start_whole_card(kSlot, run, kScale, read_file(std::string(R582_VECTORS) + "/ts/broadcast.ts"));
    ASSERT_EQ(failed, "");
    std::string err;
    struct Stop {
        std::vector<std::size_t> kills;  // the console's length at each kill
        ~Stop() {
            test::stop_and_check_link(kSlot, chassis::slot_dir(run_dir(), kSlot), kills);
        }
    } stop;
    auto* obj = static_cast<std::atomic<R582CardObj*>*>(chassis::module_symbol("r582_g_obj"))[kSlot].load();
    SEM_ID sem = static_cast<SEM_ID*>(chassis::module_symbol("semR582SetVar"))[kSlot];
    ASSERT_TRUE(obj && sem);

    ASSERT_TRUE(test::all_channels_run(kSlot)) << "the card's 24 channels never all ran";

    // Port 5 asked for 10,000,000: the chassis keeps it, the card's channel
    // module caps its encoder at 7,000,000.
    chassis::SetOutcome r = chassis::operator_set_bit_rate(kSlot, 5, 10000000, 120000, false);
    ASSERT_TRUE(r.ok) << "stopped at " << r.missing;
    const auto& road = chassis::bit_rate_road();
    ASSERT_EQ(r.hops.size(), road.size());
    const std::int64_t want[] = {10000000, 10000000, 10000000, 10000000, 10000000,
                                 10000000, 7000000,  7000000,  7000000};
    for (std::size_t h = 0; h < road.size(); ++h) {
        EXPECT_EQ(r.hops[h].hop, road[h]);
        EXPECT_EQ(r.hops[h].value, want[h]) << road[h];
        if (h > 0) {
            EXPECT_GE(r.hops[h].ms, r.hops[h - 1].ms) << road[h];
        }
    }
    EXPECT_EQ(r.read_back, 10000000u);
    EXPECT_EQ(r.set_status, 0);

    // A plain change on port 4 (its cap is 15,000,000) goes through unchanged.
    r = chassis::operator_set_bit_rate(kSlot, 4, 12000000, 120000, false);
    ASSERT_TRUE(r.ok) << "stopped at " << r.missing;
    EXPECT_EQ(r.ven, 12000000);

    // The card process dies: restarted, linked again, port 5's VEN back at
    // its cap after the full resend.
    stop.kills.push_back(chassis::console_text().size());
    ASSERT_EQ(::kill(chassis::card_pid(kSlot), SIGKILL), 0);
    EXPECT_TRUE(ven_in(2, 7000000));
    EXPECT_EQ(chassis::card_starts(kSlot), 2);

    // Once more, with the chassis's send sequence inside the start nibble's
    // range as the new card starts: this card stays away until the link is
    // lost (the delivery task then sends nothing and takes the semaphore
    // every cycle).
    chassis::set_card_restart(kSlot, false);
    stop.kills.push_back(chassis::console_text().size());
    ASSERT_EQ(::kill(chassis::card_pid(kSlot), SIGKILL), 0);
    ASSERT_TRUE(wait_link(3)) << "the link was never lost";
    semTake(sem, WAIT_FOREVER);
    obj->send_seq = link::kStartCode1 | 0x0123;
    semGive(sem);
    ASSERT_TRUE(chassis::start_card_process(kSlot, {R582_APP, run, kScale, true}, &err)) << err;
    EXPECT_TRUE(ven_in(3, 7000000));
    EXPECT_TRUE(wait_link(0));
    EXPECT_EQ(chassis::card_starts(kSlot), 3);
    EXPECT_EQ(chassis::get_var(kSlot, 5, 0, 1816, nullptr), 10000000u);
}

}  // namespace
