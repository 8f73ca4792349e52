// Measuring points made by hand on the FPGA model: each key a test files
// gets a count word of its own (or one the test gives), so a reading under
// the wrong key or from the wrong point shows.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <vector>

#include "app_r582/fpga/pid_bitrate.h"
#include "platform/fpga/fpga_model.h"
#include "platform/fpga/stream/stream_model.h"

namespace stream_test {

class RatePoints {
public:
    RatePoints(r582::plat::FpgaModel& m, fpga_handle h) : model_(m), h_(h) {}
    ~RatePoints() {
        for (pid_br_ctl* p : points_) pid_br_ctl_delete(p);
    }
    RatePoints(const RatePoints&) = delete;
    RatePoints& operator=(const RatePoints&) = delete;

    pid_br_ctl* point(std::uint32_t base, std::uint32_t type) {
        pid_br_ctl* p = pid_br_create_or_drop(pid_br_ctl_new(h_, base, type));
        EXPECT_NE(p, nullptr);
        points_.push_back(p);
        return p;
    }
    // Files the key in the point's list with a count word in `bank` of
    // the table: distinct in rate and in continuity count unless given.
    void key(pid_br_ctl* p, std::uint32_t table, std::uint32_t bank, std::uint32_t k) {
        const std::uint32_t n = next_++;
        key(p, table, bank, k, (2000 + n) << 17 | (1000 + n));
    }
    void key(pid_br_ctl* p, std::uint32_t table, std::uint32_t bank, std::uint32_t k, std::uint32_t word) {
        EXPECT_EQ(vemo_set_pid(p, k), 0);
        set_word(table, bank, k, word);
    }
    // A new count word for a key already filed.
    void set_word(std::uint32_t table, std::uint32_t bank, std::uint32_t k, std::uint32_t word) {
        r582::plat::set_rate_word(model_, table, bank, k, word);
        words_[{table, bank, k}] = word;
    }
    std::uint32_t word_of(std::uint32_t table, std::uint32_t bank, std::uint32_t k) const {
        auto it = words_.find({table, bank, k});
        return it == words_.end() ? 0 : it->second;
    }

private:
    r582::plat::FpgaModel& model_;
    fpga_handle h_;
    std::vector<pid_br_ctl*> points_;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::uint32_t> words_;
    std::uint32_t next_ = 0;
};

}  // namespace stream_test
