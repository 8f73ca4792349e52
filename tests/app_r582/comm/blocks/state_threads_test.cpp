// The PID tables are shared with the bypass module's and the supervisor's
// threads; this runs them side by side (meant for the thread sanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_r582/comm/blocks/blocks.h"
#include "app_r582/startup/main.h"
#include "tests/app_r582/comm/blocks/block_fixture.h"

namespace r582::test {
namespace {

using namespace r582::blocks;

TEST_F(BlockTest, PidTablesAreSharedWithOtherThreads) {
    std::atomic<bool> stop{false};
    // Stands for the bypass module: publishes the PIDs of pass-through port 2.
    std::thread bypass([&] {
        for (std::uint32_t v = 32; !stop.load(); v = v == 8000 ? 32 : v + 1) {
            sys_video_pid[2] = v;
            dst_video_pid[2] = v + 1;
        }
    });
    // Stands for the supervisor and the status report: reads every port.
    std::atomic<std::uint32_t> seen{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::uint32_t sum = 0;
            for (int p = 0; p < kR582Ports; ++p)
                sum += sys_video_pid[p] + dst_video_pid[p] + out_video_pid[p] +
                       bypass_port_number[p] + std::uint32_t(r582_global_smc_onoff.load());
            seen += sum;
        }
    });

    bypass_flag = 1u << 2;
    for (int round = 0; round < 200; ++round) {
        for (int p : {0, 1, 2, 3}) {
            auto b = set_block<r582_ts_rcv_param_t>(R582_TS_RCV_CMD, std::uint32_t(p));
            b.rcvVidPid = 0x100 + std::uint32_t(round);
            b.dst_v_pid = 0x40 + std::uint32_t(p);
            b.bypass_port_number = 0x10 * std::uint32_t(p);
            ASSERT_EQ(tsrcvParamSet(reg.link(), seal(b)), p);
            auto s = set_block<r582_ts_snd_param_t>(R582_TS_SND_CMD, std::uint32_t(p));
            s.tsVidPid = 0x200 + std::uint32_t(round);
            ASSERT_EQ(tssndParamSet(reg.link(), seal(s)), p);
        }
        reg.clear();
    }
    stop = true;
    bypass.join();
    reader.join();
    EXPECT_EQ(sys_video_pid[1].load(), 0x100u + 199);
    EXPECT_EQ(out_video_pid[3].load(), 0x200u + 199);
    EXPECT_EQ(bypass_port_number[2].load(), 0x20u);
    EXPECT_GT(seen.load(), 0u);
}

}  // namespace
}  // namespace r582::test
