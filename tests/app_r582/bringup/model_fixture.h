// Bring-up tests run against the register model installed behind the hooks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/mcl_io.h"
#include "platform/bringup/reg_model.h"

namespace r582::mcl::test {

using plat::bringup::Access;
using plat::bringup::RegModel;

// The members are filled by position, in the order write, read, delay.
inline MCL_HAL model_hal() {
    return {plat::bringup::reg_model_write, plat::bringup::reg_model_read, plat::bringup::reg_model_delay};
}

class ModelTest : public ::testing::Test {
protected:
    // Made anew for each test, as googletest builds one fixture object per test, so no registers
    // or trace carry over.
    RegModel model;
    void SetUp() override {
        RegModel::install(&model);
        MCL_HAL h = model_hal();
        ASSERT_EQ(mcl_hal_init(&h), 0);
    }
    // The model dies with the fixture, so the hooks must not go on pointing to it.
    void TearDown() override { RegModel::install(nullptr); }

    std::vector<RegWrite> writes() const {
        std::vector<RegWrite> w;
        for (const Access& a : model.writes()) w.push_back({a.addr, a.value});
        return w;
    }
    // Writes to one register, in order.
    std::vector<std::uint32_t> writes_to(std::uint32_t addr) const {
        std::vector<std::uint32_t> v;
        for (const Access& a : model.writes())
            if (a.addr == addr) v.push_back(a.value);
        return v;
    }
    // The waits in order, taken from the full trace because the list of writes leaves them out.
    std::vector<std::uint32_t> delays() const {
        std::vector<std::uint32_t> v;
        for (const Access& a : model.trace())
            if (a.kind == Access::Delay) v.push_back(a.value);
        return v;
    }
};

}  // namespace r582::mcl::test

namespace r582::mcl {
// Stands in the namespace of RegWrite because googletest finds == and << by argument-dependent
// lookup; a version in the test namespace would not be found that way.
inline bool operator==(const RegWrite& a, const RegWrite& b) { return a.addr == b.addr && a.value == b.value; }
inline std::ostream& operator<<(std::ostream& o, const RegWrite& w) {
    char b[40];
    std::snprintf(b, sizeof b, "%08X:=%08X", w.addr, w.value);
    return o << b;
}
}  // namespace r582::mcl

namespace r582::plat::bringup {
inline std::ostream& operator<<(std::ostream& o, const Access& a) {
    char b[48];
    // The kind is used as an index, so Write, Read and Delay must be 0, 1 and 2 for the letters to
    // fit.
    std::snprintf(b, sizeof b, "%c %08X %08X", "WRD"[a.kind], a.addr, a.value);
    return o << b;
}
}  // namespace r582::plat::bringup
