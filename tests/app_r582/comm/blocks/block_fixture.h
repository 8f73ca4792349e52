// Test helpers: sealed set blocks and a fixture with the card's modules.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/startup/main.h"
#include "platform/common/log.h"
#include "protocol/r582_blocks.h"
#include "tests/app_r582/comm/blocks/card_registry.h"

namespace r582::test {

// A block as the chassis sends a changed one: direction 1, its index and
// length; seal() once the fields are filled.
template <class S>
S set_block(std::uint16_t type, std::uint32_t index) {
    S s{};
    r582_stamp(s, type, R582_DIR_SET, index);
    return s;
}
template <class S>
const S& seal(S& s) {
    r582_seal(s, kCardOrder);
    return s;
}

// Decodes a reply block written by a reply builder.
template <class S>
S decode_reply(const std::vector<std::uint8_t>& bytes) {
    S s{};
    EXPECT_TRUE(r582_decode(bytes, kCardOrder, s));
    return s;
}

class BlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        r582_block_state_reset();
        r582_global_smc_onoff = 0;
        plat::set_log_sink([this](const std::string& line) { log.push_back(line); });
    }
    void TearDown() override {
        plat::set_log_sink({});
        r582_block_state_reset();
        r582_global_smc_onoff = 0;
    }
    std::vector<std::string> log;
    card_registry reg;
};

}  // namespace r582::test
