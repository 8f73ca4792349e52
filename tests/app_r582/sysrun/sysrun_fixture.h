// The supervisor on the FPGA model: its module in a registry of stand-ins,
// hand-made from-board and from-chip measuring points, the sensor model on
// I2C bus 1, and recorders in place of the chip command and the reload.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/startup/main.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/fpga/chip_pids.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/fpga/pid_bitrate.h"
#include "app_r582/smc/lib.h"
#include "platform/common/clock.h"
#include "platform/i2c/ad7414_model.h"
#include "tests/app_r582/core/value_registry.h"
#include "tests/app_r582/fpga/rate_points.h"
#include "tests/app_r582/fpga/stream_fixture.h"

namespace sysrun_test {

// One video-encoder command as the chip command layer received it.
struct ven_call {
    int chip, cmd, channel, rate_flag, rate;
    bool chip_lock_held;
};

// Whether another thread holds the chip configuration lock now.
inline bool chip_lock_held() {
    bool held = false;
    std::thread([&] {
        held = !glbD7ProSetLock.try_lock();
        if (!held) glbD7ProSetLock.unlock();
    }).join();
    return held;
}

struct Recorders {
    static inline std::vector<ven_call> calls;
    static inline std::vector<std::uint32_t> reloads;
    static inline int fail_port = -1;  // the command for this port fails
    static int chip_cmd(int chip, int cmd, vemo_d7_arg a) {
        ven_call c{chip, cmd, a.para[0].index, a.para[4].index, a.para[4].value, chip_lock_held()};
        calls.push_back(c);
        const int port = 8 * (chip == 1 ? 0 : chip == 0 ? 1 : 2) + c.channel;
        return port == fail_port ? 0x2000001F : 0;
    }
    static int reload(std::uint32_t mask) {
        reloads.push_back(mask);
        return 0;
    }
    static void clear() {
        calls.clear();
        reloads.clear();
        fail_port = -1;
    }
};

struct Supervisor : stream_test::OnStreamModel {
    r582::test::value_registry reg{"sysrun"};
    r582::plat::Ad7414Model bus;
    hard_info hard{0, nullptr, -1, {-1, -1, -1}};
    br_info br;
    sysrun_obj* m = nullptr;
    sysrun_run* r = nullptr;
    std::unique_ptr<stream_test::RatePoints> rates;
    pid_br_ctl* fmb = nullptr;
    pid_br_ctl* fd7 = nullptr;

    void SetUp() override {
        OnStreamModel::SetUp();
        model->install_card_behaviour();
        r582::plat::set_i2c_backend(&bus);
        r582::plat::set_time_scale(2000);
        r582_block_state_reset();
        r582_global_smc_onoff = 0;
        for (auto& g : g_smc_v_bitrate) g = 0;
        Recorders::clear();
        sysrun_set_chip_command(Recorders::chip_cmd);
        hard.h_fpga = h;
        sysrun_attrs a{&hard, &br, &glbD7ProSetLock, Recorders::reload, vemo_get_pid_bitrate};
        m = sysrun_create(&a);
        ASSERT_NE(m, nullptr);
        reg.add("sysrun", m, sysrun_set_params, sysrun_get_params, sysrun_app);
        glb_link_layer = reg.link();
        rates = std::make_unique<stream_test::RatePoints>(*model, h);
        fmb = rates->point(FPGA_REG_PIDBR_FROM_BOARD, FPGA_PID_STANDARD);
        fd7 = rates->point(FPGA_REG_PIDBR_FROM_D7, FPGA_PID_STANDARD);
        br.from_board = fmb;
        br.from_board_enable = 1;
        br.from_d7 = fd7;
        br.from_d7_enable = 1;
        r = sysrun_run_create(m);
        ASSERT_NE(r, nullptr);
        model->clear_trace();
    }
    void TearDown() override {
        sysrun_run_destroy(r);
        rates.reset();
        glb_link_layer = nullptr;
        sysrun_destroy(m);
        sysrun_set_chip_command(nullptr);
        r582_global_smc_onoff = 0;
        for (auto& g : g_smc_v_bitrate) g = 0;
        r582_block_state_reset();
        r582::plat::set_time_scale(1);
        r582::plat::set_i2c_backend(nullptr);
        OnStreamModel::TearDown();
    }

    // A parameter of the module, written as the registry writes it.
    void set(int id, std::int32_t v) {
        set2register_task(reg.link(), "sysrun", v, id);
        pthread_link_app(reg.link());
    }
    std::int32_t get(int id) {
        std::int32_t v = 0x7EADBEEF;
        get_from_register_task(reg.link(), "sysrun", &v, id);
        return v;
    }
    // Ticks of the loss watch alone, each with the parameters of its tick.
    void loss_ticks(int n) {
        for (int i = 0; i < n; ++i) {
            r->p = r582::core::params_snapshot(m);
            sysrun_video_loss_watch(r);
        }
    }
    std::vector<std::int32_t> out_pids(int port) {
        std::vector<std::int32_t> v;
        for (int id : {FPGACONFIG_O_V_0_PID, FPGACONFIG_O_PCR_0_PID, FPGACONFIG_O_A0_0_PID, FPGACONFIG_O_A1_0_PID})
            v.push_back(reg.value("fpgaconfig", id + port));
        return v;
    }
    // The chip's output video of a port, measured out of the chips.
    void chip_rate(int port, std::uint32_t rate) {
        const std::uint32_t k = chip_video_pid(port);
        if (rates->word_of(r582::plat::kFromChip, 0, k) || seen_chip_[port]) {
            rates->set_word(r582::plat::kFromChip, 0, k, rate);
        } else {
            rates->key(fd7, r582::plat::kFromChip, 0, k, rate);
            seen_chip_[port] = true;
        }
    }

private:
    bool seen_chip_[24] = {};
};

}  // namespace sysrun_test
