#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_r582/comm/r582ParaSet.h"
#include "app_r582/comm/r582_status.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "protocol/r582_blocks.h"
#include "tests/app_r582/sysrun/sysrun_fixture.h"

namespace {

using namespace sysrun_test;
using Fault = r582::plat::Ad7414Model::Fault;

// The signed temperature word of a status report built now.
std::int32_t reported_temperature(fpga_handle h) {
    std::vector<std::uint8_t> b(sizeof(r582_sys_stat_t));
    EXPECT_EQ(sysStatusParamUpdate(b, 0, h), int(b.size()));
    return std::int32_t(r582::load_u32(&b[812], r582::kCardOrder));
}

TEST_F(Supervisor, BoardTemperatureReachesTheReportSigned) {
    r582_status_reset();
    const struct {
        int celsius;
        Fault fault;
        std::int32_t reported;
    } cases[] = {
        {-5, Fault::none, -5},        // not 251, which the chassis would take for over 70 degrees
        {0, Fault::none, 0},
        {125, Fault::none, 125},
        {40, Fault::no_answer, 0},    // no answer: the reading preset to 0
        {-40, Fault::none, -40},
        {40, Fault::bus_busy, 0},
    };
    for (const auto& c : cases) {
        bus.set_temperature(c.celsius);
        bus.set_fault(c.fault);
        r->cnt = 9;  // the next tick reads the sensor
        sysrun_tick(r);
        EXPECT_EQ(get(SYSRUN_T0), c.reported) << c.celsius;
        EXPECT_EQ(reported_temperature(h), c.reported) << c.celsius;
        EXPECT_EQ(get(SYSRUN_T1), 0);
    }
    bus.set_fault(Fault::none);
    r582_status_reset();
}

TEST_F(Supervisor, WithoutTheSensorTheReadingIsZero) {
    sysrun_run_destroy(r);
    bus.set_fail_open(true);
    r = sysrun_run_create(m);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->sensor, nullptr);
    set(SYSRUN_CTRL, 0);
    sysrun_read_temperature(r);
    EXPECT_EQ(get(SYSRUN_T0), 0);
}

TEST_F(Supervisor, ThreadRunsTheTicksOnceStarted) {
    // The module as start-up runs it: thread waiting, ctl 1 after the
    // handshake; time runs 2000 times faster.
    bus.set_temperature(42);
    reg.put("fpgaconfig", FPGACONFIG_O_V_0_PID + 9, 0x900);
    pthread_t t = sysrun_pthread_start(m, 15);
    ASSERT_NE(t, pthread_t{});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(get(SYSRUN_T0), 0);  // waiting on its semaphore
    set(SYSRUN_CTRL, 1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until && (get(SYSRUN_T0) != 42 || out_pids(9)[0] != 8191))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(get(SYSRUN_T0), 42);
    EXPECT_EQ(out_pids(9)[0], 8191);  // port 9 does not encode: muted
    r582::core::module_request_quit(&m->head);
    pthread_join(t, nullptr);
}

}  // namespace
