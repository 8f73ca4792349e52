// ES pass-through set-up on the card FPGA window: the filters and PID map a
// port's list loads, the timing registers, the slot-wide reprogramming, and
// the copy of a followed programme's ES list.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/fpga/mailbox/mailbox_model.h"
#include "r582_trc/r582_back.h"
#include "r582_trc/r582_espass.h"
#include "r582_trc/r582_ts_parse.h"
#include "tests/r582_trc/trc_fixture.h"

using namespace r582;
using r582::test::Access;
using r582::test::BusLog;
using r582::test::SlotUnderTest;

namespace {

constexpr int kSlot = 3;

// Window writes and reads without the unlock bracket around them.
std::vector<Access> registers(BusLog& log) {
    std::vector<Access> out;
    for (const Access& a : log.take())
        if (a.off != 0x32 && a.off != 0x34) out.push_back(a);
    return out;
}

Access W(std::uint32_t off, std::uint16_t v) { return {off, v, true}; }
Access R(std::uint32_t off, std::uint16_t v) { return {off, v, false}; }

r582_es_info_param_t& entry(SlotUnderTest& s, int port, int k) { return s.block().card_es_info[port].es_info_param[5 + k]; }

TEST(EsPass, TimingRegistersOfAHalfSecondDelay) {
    SlotUnderTest s(kSlot);
    r582_port_param_t& pp = s.block().params.port_param[4];
    pp.VidParams.vidETEDelay = 500;
    entry(s, 4, 0).pass_delay = 0;
    pp.TsRcvParams.rcvPcrPid = 0x123;
    pp.IpsndParams.tsPcrPid = 0x456;
    BusLog log(kSlot);
    ASSERT_EQ(r582_set_fpga_pass_other_config(kSlot, 6, 4), 0);
    // 45,000 ticks of 90 kHz; the gap from the 3,000 ms floor: 234,375.
    std::vector<Access> want = {
        W(0x100, 6),      W(0x104, 0xE1C0), W(0x102, 0x00E4), W(0x10E, 45000), W(0x10C, 0),
        W(0x10A, 0),      W(0x124, 0x9387), W(0x122, 3),      W(0x110, 0x123), W(0x126, 0),
        W(0x112, 0x456),  W(0x120, 4),      W(0x114, 0x0604), W(0x100, 0x8006), W(0x100, 6),
        W(0x116, 0x8006), R(0x116, 0x8006), R(0x124, 0x9387), R(0x122, 3)};
    EXPECT_EQ(registers(log), want);
    EXPECT_NE(chassis::console_text().find("port 4, SPT_SET_GAP_L=37767, SPT_SET_GAP_H:3"), std::string::npos);
}

TEST(EsPass, DelaysTheGapRegisterCannotHoldAreRefused) {
    SlotUnderTest s(kSlot);
    struct Case {
        std::int16_t pass;
        std::uint32_t ete;
        bool ok;
        std::uint32_t ticks, gap;
    } cases[] = {
        {0, 500, true, 45000, 234375},       {2000, 2000, true, 360000, 312500},
        {100, 6610, true, 603900, 524218},   {0, 6711, false, 0, 0},
        {-600, 500, false, 0, 0},            {-32768, 4500, false, 0, 0},
        {-500, 500, true, 0, 234375},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pass + int(c.ete));
        s.block().params.port_param[2].VidParams.vidETEDelay = c.ete;
        entry(s, 2, 0).pass_delay = c.pass;
        BusLog log(kSlot);
        EXPECT_EQ(r582_set_fpga_pass_other_config(kSlot, 2, 2), c.ok ? 0 : -1);
        auto regs = registers(log);
        if (!c.ok) {
            EXPECT_TRUE(regs.empty());
            continue;
        }
        ASSERT_GE(regs.size(), 8u);
        EXPECT_EQ(regs[3], W(0x10E, std::uint16_t(c.ticks)));
        EXPECT_EQ(regs[4], W(0x10C, std::uint16_t(c.ticks >> 16)));
        EXPECT_EQ(regs[6], W(0x124, std::uint16_t(c.gap)));
        EXPECT_EQ(regs[7], W(0x122, std::uint16_t(c.gap >> 16)));
    }
}

TEST(EsPass, FiltersAndMapFollowTheEnabledEntries) {
    SlotUnderTest s(kSlot);
    const int port = 7, channel = 7;
    std::uint16_t* trans = r582_fpga_es_pass_stream_trans_pid[kSlot][port];
    // Twelve entries: 2 disabled, one enabled with the null PID, one with a
    // PID below the filters' range (0x20), eight enabled with valid PIDs.
    for (int k = 0; k < 12; ++k) {
        entry(s, port, k).pass_enable = k == 2 || k == 5 ? 0 : 1;
        entry(s, port, k).pass_dst_pid = std::uint16_t(0x700 + k);
        trans[k] = std::uint16_t(0x100 + k);
    }
    trans[1] = 0x1FFF;
    trans[3] = 0x1F;
    ASSERT_EQ(r582_set_fpga_pass_filter_pidmap(kSlot, channel, port), 0);
    // Filters: the enabled valid PIDs 0, 4, 6, 7, 8, 9, 10, 11 (eight).
    const int filtered[] = {0, 4, 6, 7, 8, 9, 10, 11};
    for (int e = 0; e < 8; ++e) {
        plat::PassFilterEntry f = plat::pass_filter_entry(s.fpga(), channel, std::size_t(e));
        EXPECT_EQ(f.pid, 0x100 + filtered[e]) << e;
        EXPECT_EQ(f.value, 0) << e;  // not a bypass port
    }
    // Map: the first seven enabled entries whatever their PIDs, the null PID
    // to itself.
    const int mapped[] = {0, 1, 3, 4, 6, 7, 8};
    for (int e = 0; e < 7; ++e) {
        plat::PassMapEntry m = plat::pass_map_entry(s.fpga(), std::size_t(channel * 7 + e));
        int k = mapped[e];
        EXPECT_EQ(m.src_pid, k == 1 ? 0x1FFF : k == 3 ? 0x1F : 0x100 + k) << e;
        EXPECT_EQ(m.dst_pid, k == 1 ? 0x1FFF : 0x700 + k) << e;
        EXPECT_EQ(m.port, port) << e;
    }
    EXPECT_EQ(plat::mailbox_counters(s.fpga()).pass_loads_out_of_range, 0u);

    // A bypass port's filters carry the bus PID of its whole stream.
    s.block().params.cardSysParam.bypass_flag = 1u << port;
    R582PidBbMapNum[kSlot][port] = 1;
    r582_bb_entry_t e{};
    e.tag = 0x0173;
    r582_bb_set_entry(kSlot, port, 0, e);
    ASSERT_EQ(r582_set_fpga_pass_filter_pidmap(kSlot, channel, port), 0);
    EXPECT_EQ(plat::pass_filter_entry(s.fpga(), channel, 0).value, 0x0173);
    R582PidBbMapNum[kSlot][port] = 0;
}

TEST(EsPass, SlotReprogrammingClearsEveryChannelItCanAddress) {
    SlotUnderTest s(kSlot);
    for (int p = 0; p < R582_PORT_NUM; ++p) s.block().card_es_info[p].es_count = 0;
    r582_card_es_info_t& es = s.block().card_es_info[9];
    es.es_count = 2;
    entry(s, 9, 1).pass_enable = 1;
    entry(s, 9, 1).pass_dst_pid = 0x901;
    r582_fpga_es_pass_stream_trans_pid[kSlot][9][1] = 0x91;
    s.obj()->port_work_type[11] = 0;
    s.block().card_es_info[11].es_count = 1;
    entry(s, 11, 0).pass_enable = 1;
    BusLog log(kSlot);
    R582_EsPass_SetParam(kSlot);
    EXPECT_EQ(plat::mailbox_counters(s.fpga()).pass_loads_out_of_range, 0u);
    plat::PassMapEntry cleared = plat::pass_map_entry(s.fpga(), 4 * 7 + 3);
    EXPECT_EQ(cleared.src_pid, 0x1FFF);
    EXPECT_EQ(cleared.dst_pid, 0x1FFF);
    EXPECT_EQ(cleared.port, 0xFFFF);
    plat::PassMapEntry loaded = plat::pass_map_entry(s.fpga(), 9 * 7);
    EXPECT_EQ(loaded.src_pid, 0x91);
    EXPECT_EQ(loaded.dst_pid, 0x901);
    EXPECT_EQ(plat::pass_filter_entry(s.fpga(), 9, 0).pid, 0x91);
    EXPECT_EQ(plat::pass_filter_entry(s.fpga(), 11, 0).loads, 0);  // a port not in use
    auto regs = registers(log);
    // The last map load's strobe (1, 0), then 0xCA := 0 five times.
    ASSERT_GE(regs.size(), 7u);
    EXPECT_EQ(regs[regs.size() - 7], W(0xCA, 1));
    for (std::size_t i = regs.size() - 6; i < regs.size(); ++i) EXPECT_EQ(regs[i], W(0xCA, 0));
    EXPECT_EQ(regs[0], W(0x114, 0x00FF));
    EXPECT_EQ(regs[1], W(0x100, 0x8000));
}

// The card's record of a followed programme holds five streams and a
// descriptor word per stream.
TEST(EsPass, FollowedProgrammeListIsCopiedWithinItsFiveStreams) {
    SlotUnderTest s(kSlot);
    r582_card_es_info_t& es = s.block().card_es_info[5];
    r582_bypass_espass_t rec{};
    rec.bypass_PCR_PID = 0x321;
    EXPECT_EQ(R582_vemo_bypass_espass(&rec, &es, kSlot, 5), 1);  // only the PCR PID: the count is already 0
    EXPECT_EQ(s.block().params.port_param[5].TsRcvParams.rcvPcrPid, 0x321u);
    EXPECT_EQ(R582_vemo_bypass_espass(&rec, &es, kSlot, 5), 0);

    rec.bypass_ts_count = 9;
    for (int k = 0; k < 5; ++k) {
        rec.bypass_ts_pid[k] = 0x40u + std::uint32_t(k);
        rec.bypass_ts_stream_type[k] = 6;
    }
    rec.bypass_es_info[0] = 0x676E6559;  // subtitles, "eng"
    rec.bypass_es_info[1] = 0x566A;      // AC-3 and teletext
    EXPECT_EQ(R582_vemo_bypass_espass(&rec, &es, kSlot, 5), 1 + 5 + 5);
    EXPECT_EQ(es.es_count, 5);
    EXPECT_EQ(entry(s, 5, 4).element_pid, 0x44);
    EXPECT_EQ(r582_fpga_es_pass_stream_trans_pid[kSlot][5][4], 0x44);
    const std::uint8_t sub[] = {0x0A, 4, 'e', 'n', 'g', 0, 0x59, 0};
    ASSERT_EQ(entry(s, 5, 0).es_info_length, sizeof sub);
    EXPECT_EQ(std::memcmp(entry(s, 5, 0).es_info, sub, sizeof sub), 0);
    const std::uint8_t ac3[] = {0x6A, 1, 0, 0x56, 0};
    ASSERT_EQ(entry(s, 5, 1).es_info_length, sizeof ac3);
    EXPECT_EQ(std::memcmp(entry(s, 5, 1).es_info, ac3, sizeof ac3), 0);
    EXPECT_EQ(entry(s, 5, 2).es_info_length, 0u);
    EXPECT_EQ(R582_vemo_bypass_espass(&rec, &es, kSlot, 5), 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new r582::test::ModuleSlots);
    return RUN_ALL_TESTS();
}
