// A card FPGA window on the FPGA model with its stream tables, for the
// tests of the code that programs them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_r582/startup/main.h"
#include "app_r582/fpga/fpga_common.h"
#include "platform/common/clock.h"
#include "platform/common/log.h"
#include "platform/fpga/fpga_model.h"
#include "platform/fpga/stream/stream_model.h"

namespace stream_test {

struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        r582::plat::set_log_sink([this](const std::string& l) { lines.push_back(l); });
    }
    ~LogCapture() { r582::plat::set_log_sink({}); }
    int count(const std::string& text) const {
        int n = 0;
        for (const auto& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
};

struct OnStreamModel : ::testing::Test {
    std::unique_ptr<r582::plat::FpgaModel> model = r582::plat::FpgaModel::create();
    fpga_handle h = nullptr;
    void SetUp() override {
        r582::plat::install_streams(*model);
        r582::plat::set_fpga_backend(&model->backend());
        h = fpga_open_new("/dev/fpga", 4096);
        ASSERT_NE(h, nullptr);
        model->clear_trace();
    }
    void TearDown() override {
        fpga_close(h);
        r582::plat::set_fpga_backend(nullptr);
    }
    // The traced writes, as (offset, value) pairs.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes() {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const auto& e : model->trace())
            if (e.kind == r582::plat::FpgaAccess::write) out.emplace_back(e.off, e.value);
        return out;
    }
};

// The card's hardware record on the model, a br_info of the test's own, and
// time running fast for the modules' sleeps.
struct CardOnModel : OnStreamModel {
    hard_info hard{0, nullptr, -1, {-1, -1, -1}};
    br_info br;
    void SetUp() override {
        OnStreamModel::SetUp();
        hard.h_fpga = h;
        r582::plat::set_time_scale(2000);
    }
    void TearDown() override {
        r582::plat::set_time_scale(1);
        OnStreamModel::TearDown();
    }
};

}  // namespace stream_test
