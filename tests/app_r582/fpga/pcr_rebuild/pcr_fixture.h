// An FPGA model with the PCR RAMs behind the card's FPGA handle.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_r582/fpga/fpga_common.h"
#include "platform/common/log.h"
#include "platform/fpga/fpga_model.h"
#include "platform/fpga/pcr/pcr_model.h"

namespace pcr_test {

using r582::plat::FpgaAccess;
using r582::plat::FpgaModel;
using r582::plat::FpgaTraceEntry;

// Collects log lines for as long as it lives. The sink holds a pointer to this object, so the
// destructor installs an empty sink before the members are destroyed.
struct LogCapture {
    std::mutex mu;
    std::vector<std::string> lines;
    LogCapture() {
        r582::plat::set_log_sink([this](const std::string& l) {
            std::lock_guard lk(mu);
            lines.push_back(l);
        });
    }
    ~LogCapture() { r582::plat::set_log_sink({}); }
    // Counts lines, not occurrences: a line with the text in it twice adds one.
    int count(const std::string& text) {
        std::lock_guard lk(mu);
        int n = 0;
        for (auto& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
};

class PcrModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        model = FpgaModel::create();
        ASSERT_TRUE(model);
        r582::plat::install_pcr_rams(*model);
        r582::plat::set_fpga_backend(&model->backend());
        h = fpga_open_new("/dev/fpga", 4096);
        ASSERT_NE(h, nullptr);
        // Reads are traced as well, for tests that check which registers were read; the clear then
        // drops the accesses made by the open.
        model->set_trace_reads(true);
        model->clear_trace();
    }
    void TearDown() override {
        fpga_close(h);
        r582::plat::set_fpga_backend(nullptr);
    }
    // (offset, value) of the traced accesses of one kind, oldest first.
    std::vector<std::pair<int, int>> accesses(FpgaAccess kind) {
        std::vector<std::pair<int, int>> out;
        for (const FpgaTraceEntry& e : model->trace())
            if (e.kind == kind) out.emplace_back(e.off, e.value);
        return out;
    }
    std::uint32_t pid_entry(int a) { return r582::plat::pcr_pid_ram(*model, a); }
    std::uint64_t data_entry(int a) { return r582::plat::pcr_data_ram(*model, a); }

    std::unique_ptr<FpgaModel> model;
    fpga_handle h = nullptr;
};

constexpr std::uint64_t kEnable32 = std::uint64_t(1) << 31;
constexpr std::uint64_t kEnable64 = std::uint64_t(1) << 63;
// Blank entries have their enable bits clear and all PID bits set.
constexpr std::uint32_t kBlankPid = 0x7FFFFFFF;
constexpr std::uint64_t kBlankData = 0x7FFFFFFF7FFFFFFFull;
// Clock and PCR values are 33 bits wide, so differences between them are taken modulo 2^33 with
// this mask.
constexpr std::uint64_t kMask33 = (std::uint64_t(1) << 33) - 1;

// An offset data RAM entry for PID `pid` carrying `offset`.
constexpr std::uint64_t data_of(std::uint32_t pid, std::uint64_t offset) {
    // The enable is bit 63, the offset bits 29 to 61, the PID bits 0 to 12. A negative offset
    // wraps into 33 bits: -1 is stored as 0x1FFFFFFFF.
    return kEnable64 | (offset & kMask33) << 29 | (pid & 0x1FFF);
}
constexpr std::uint64_t offset_in(std::uint64_t entry) { return entry >> 29 & kMask33; }

}  // namespace pcr_test
