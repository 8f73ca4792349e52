/*
 * Drives a register model both directly and through free hook functions that reach whichever model
 * is installed. Reads, writes and delays run in order, and the trace and virtual time are checked
 * against that order. Public fields such as the lane limits and meter counts are set first,
 * because they shape what later reads return. The installed model is shared by the whole process,
 * so the test that installs one also takes it out again.
 */
#include "platform/bringup/reg_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/common/fileroot.h"
#include "tests/test_tmp.h"

namespace r582::plat::bringup {
namespace {

TEST(RegModel, StoresTracesAndFillsUnwritten) {
    RegModel m;
    std::uint32_t v = 0;
    m.read(0xBE700010, &v);
    // An address nobody has written reads as a value derived from the address itself, and the
    // trace records that value rather than 0.
    EXPECT_EQ(v, RegModel::fill(0xBE700010));
    EXPECT_NE(v, 0u);
    m.write(0xBE700010, 7);
    m.read(0xBE700010, &v);
    EXPECT_EQ(v, 7u);
    m.delay(1001);
    m.delay(4);
    EXPECT_EQ(m.virtual_ms(), 1005u);
    EXPECT_EQ(m.trace(), (std::vector<Access>{{Access::Read, 0xBE700010, RegModel::fill(0xBE700010)},
                                              {Access::Write, 0xBE700010, 7},
                                              {Access::Read, 0xBE700010, 7},
                                              {Access::Delay, 0, 1001},
                                              {Access::Delay, 0, 4}}));
    m.corrupt_addr = 0xBE700010;
    m.read(0xBE700010, &v);
    // The XOR is applied on the way out of read, so the stored 7 is left intact for peek.
    EXPECT_EQ(v, 7u ^ m.corrupt_xor);
    EXPECT_EQ(m.peek(0xBE700010), 7u);  // inspection sees the stored value
}

TEST(RegModel, DdrReadyFollowsTheStartCommand) {
    for (bool never : {false, true}) {
        RegModel m;
        m.ddr_never_ready = never;
        m.write(0xBE400000, 0x1);
        // This command has bit 28 set but not bit 29, and the status stays at the written 1. The
        // next one, 0x20000000, adds 0x20 to it: 0x1 becomes 0x21.
        m.write(0xBE400020, 0x10008086);
        EXPECT_EQ(m.peek(0xBE400000), 0x1u);
        m.write(0xBE400020, 0x20000000);
        EXPECT_EQ(m.peek(0xBE400000), never ? 0x1u : 0x21u);
    }
}

TEST(RegModel, LevellingFeedbackByLaneDelay) {
    RegModel m;
    m.lanes[0] = {40, 100, 190};
    m.lanes[1] = {10, 20, 30};
    m.lanes[5] = {50, 60, 70};
    // Each pair word holds the even lane in its low half and the odd lane in its high half, and
    // each lane answers in its own feedback byte. With limits {40, 100, 190}, lane 0 reads 0 at
    // delay 0, 1 at 40, 0 at 100 and 1 at 190. Lane 5 at 55 lies between 50 and 60, giving 0x100.
    struct Case {
        std::uint32_t pair01, pair45, fb0, fb1;
    } cases[] = {
        {0, 0, 0, 0},
        {40 | 10u << 16, 0, 0x101, 0},
        {100 | (20u | 1u << 15) << 16, 0, 0, 0},  // strobe bits are not part of the delay
        {190 | 30u << 16, 55u << 16, 0x101, 0x100},
    };
    for (const Case& c : cases) {
        m.write(0xBE4000B0, c.pair01);
        m.write(0xBE4000B8, c.pair45);
        EXPECT_EQ(m.peek(0xBE4000E0), c.fb0);
        EXPECT_EQ(m.peek(0xBE4000E4), c.fb1);
    }
    // The last case's delays are still set and gave 0x101, so a zero here comes from the flag.
    m.wl_never_rises = true;
    EXPECT_EQ(m.peek(0xBE4000E0), 0u);
}

TEST(RegModel, MeterCountsBySelectAndIdWord) {
    RegModel m;
    m.meter_counts = {{0x1600, 77}};
    m.memmeter_counts = {{2, 5000}};
    m.write(0xBE70038C, 0x1600);
    EXPECT_EQ(m.peek(0xBE700394), 77u);
    EXPECT_EQ(m.peek(0xBE700398), 77u);
    m.write(0xBE70038C, 0x5);
    // Select 0x5 has no entry in meter_counts, so the default count answers.
    EXPECT_EQ(m.peek(0xBE700390), m.default_count);
    m.write(0xBE710030, 2);
    m.write(0xBE710034, 0);  // the count does not follow writes
    EXPECT_EQ(m.peek(0xBE710034), 5000u);
    EXPECT_EQ(m.peek(0xBE730014), m.id_word);
}

TEST(RegModel, HookFunctionsActOnTheInstalledModel) {
    std::uint32_t v = 0;
    EXPECT_EQ(reg_model_write(1, 2), -1);
    RegModel m;
    RegModel::install(&m);
    EXPECT_EQ(reg_model_write(0x10, 2), 0);
    EXPECT_EQ(reg_model_read(0x10, &v), 0);
    EXPECT_EQ(reg_model_delay(3), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(m.virtual_ms(), 3u);
    // The model is a local, so it is uninstalled before it goes out of scope.
    RegModel::install(nullptr);
}

TEST(RegModel, InstallsTheSampleBootIniUnderAFileRoot) {
    std::string root = r582::test::test_tmp() + "/root";
    ASSERT_EQ(install_boot_ini(root), 0);
    std::ifstream in(root + kBootIniCardPath);
    std::string first;
    std::getline(in, first);
    EXPECT_FALSE(first.empty());
    // getline has already consumed the first line, so this searches the rest of the file.
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("[[[[Selection]]]]"), std::string::npos);
}

}  // namespace
}  // namespace r582::plat::bringup
