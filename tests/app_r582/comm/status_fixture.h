// The card's status reports built on the FPGA model: hand-made measuring
// points whose every key has a count word of its own, a registry of
// stand-in modules, the card-wide PID tables and version files below a
// file root of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/comm/r582ParaSet.h"
#include "app_r582/comm/r582_status.h"
#include "app_r582/startup/main.h"
#include "app_r582/fpga/pid_bitrate.h"
#include "platform/common/fileroot.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_wire.h"
#include "tests/app_r582/core/value_registry.h"
#include "tests/app_r582/fpga/rate_points.h"
#include "tests/app_r582/fpga/stream_fixture.h"
#include "tests/test_tmp.h"

namespace status_test {

using Bytes = std::vector<std::uint8_t>;
using r582::test::value_registry;

// Removes what an earlier run left under the leaf, so a test that writes no version file finds
// none. The file root is not changed here; the caller passes the returned path to set_file_root.
inline std::string test_root(const char* leaf) {
    std::string root = r582::test::test_tmp() + "/" + leaf;
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    return root;
}

// The path is the card's own, such as /opt/autorun/kernel_ver.txt, and host_path maps it, so the
// file root must be set first. A second call replaces the text.
inline void write_file(const std::string& path, const std::string& text) {
    std::filesystem::path p(r582::plat::host_path(path));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

struct OnCard : stream_test::OnStreamModel {
    value_registry reg;
    std::unique_ptr<stream_test::RatePoints> rates;

    void SetUp() override {
        OnStreamModel::SetUp();
        // Needs the model and handle that the base SetUp made, so this cannot move above it.
        rates = std::make_unique<stream_test::RatePoints>(*model, h);
        r582::plat::set_file_root(test_root(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        r582_block_state_reset();
        r582_status_reset();
        br_info_clear(&glb_pid_get_br);
        glb_link_layer = reg.link();
    }
    void TearDown() override {
        // The tests store pointers obtained from rates in this global, so it is cleared before
        // rates goes.
        br_info_clear(&glb_pid_get_br);
        rates.reset();
        glb_link_layer = nullptr;
        r582_status_reset();
        r582_block_state_reset();
        r582::plat::set_file_root("");
        OnStreamModel::TearDown();
    }

    pid_br_ctl* point(std::uint32_t base, std::uint32_t type) { return rates->point(base, type); }
    void key(pid_br_ctl* p, std::uint32_t table, std::uint32_t bank, std::uint32_t k) { rates->key(p, table, bank, k); }
    std::uint32_t word_of(std::uint32_t table, std::uint32_t bank, std::uint32_t k) const {
        return rates->word_of(table, bank, k);
    }

    Bytes status(int index = 0) {
        // Eight bytes more than the block, filled with 0xEE: the builder must return the block's
        // size, not the buffer's, and a byte it leaves unset still shows as 0xEE after the tail is
        // cut off.
        Bytes b(sizeof(r582_sys_stat_t) + 8, 0xEE);
        EXPECT_EQ(sysStatusParamUpdate(b, index, h), int(sizeof(r582_sys_stat_t)));
        b.resize(sizeof(r582_sys_stat_t));
        return b;
    }
    Bytes bypass(int index = 0) {
        // No spare room here: a buffer of exactly the block's size must be enough.
        Bytes b(sizeof(r582_bypass_stat_t), 0xEE);
        EXPECT_EQ(bypassStatusParamUpdate(b, index, h), int(sizeof(r582_bypass_stat_t)));
        return b;
    }
};

// Word k of a block as the card holds it.
inline std::uint32_t word(const Bytes& b, std::size_t offset) {
    // The offset counts bytes: word 3 of a block is at offset 12.
    return r582::load_u32(&b[offset], r582::kCardOrder);
}

}  // namespace status_test
