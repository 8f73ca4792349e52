// Support routines of the variable layer on a started slot: the ports
// registered with the multiplexer, default and input-card maps, the chips'
// system configuration, the re-application of every PID map, the end of
// multi-screen mode 6, and the texts of input types and work modes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/chassis/chassis_sim.h"
#include "r582_trc/r582_var_support.h"
#include "tests/r582_trc/trc_fixture.h"

using namespace r582;
using r582::test::SlotUnderTest;

namespace {

// Drives the support routines on one slot: a test takes a SlotUnderTest, writes port types, modes
// and parameters straight into the slot's object or parameter block, calls a routine by slot
// number and reads the result back from the same memory. Effects that leave the slot are checked
// through the calls the chassis simulation records, and pending work through the modified masks
// and the resend flag. Ports registered with the multiplexer live outside the block, so tests that
// change them register them again before they end.
constexpr int kSlot = 2;

// Counts recorded calls whose first argument is the slot; the comparison adds 0 or 1. Records pile
// up until chassis::clear_records(), so a test clears them just before the calls it wants to
// count.
std::size_t calls_of(const std::string& name, long slot) {
    std::size_t n = 0;
    for (const auto& c : chassis::calls(name)) n += c.args[0] == slot;
    return n;
}

TEST(Support, MultiScreenGroupRegistersFourInputsAndOneOutput) {
    SlotUnderTest s(kSlot);
    // Mode 2 on ports 0 to 3 makes them one multi-screen group, and work type 0 on port 23 takes
    // that port out of use.
    for (int p = 0; p < 4; ++p) s.obj()->port_mode[p] = 2;
    s.obj()->port_work_type[23] = 0;
    chassis::clear_records();
    r582_delete_current_mux_port(kSlot);
    // Teardown covers all 24 ports whatever their type, including the unused one.
    EXPECT_EQ(calls_of("InportDestroy", kSlot), 24u);
    EXPECT_EQ(calls_of("OutportDestroy", kSlot), 24u);
    r582_mux_port_init(kSlot);
    R582MuxCardEntry* e = GetMuxCardFormList(kSlot);
    ASSERT_NE(e, nullptr);
    // 24 ports less the unused port 23 leave 23 inputs. The group's four inputs share one output,
    // which removes three more: 23 - 3 = 20.
    EXPECT_EQ(e->in_port_num, 23);
    EXPECT_EQ(e->out_port_num, 23 - 3);
    EXPECT_EQ(calls_of("OutportInit", kSlot), 20u);
    // Modes and type are set first and the ports registered afterwards, because registration
    // follows the values it finds at that moment.
    for (int p = 0; p < 4; ++p) s.obj()->port_mode[p] = 1;
    s.obj()->port_work_type[23] = 2;
    r582_delete_current_mux_port(kSlot);
    r582_mux_port_init(kSlot);
}

TEST(Support, DefaultAndInputCardMaps) {
    SlotUnderTest s(kSlot);
    R582CardParamT& b = s.block();
    // Values that differ from the defaults go in first, so the checks below prove that the routine
    // writes these fields.
    b.oPara[7].pidMapNum = 3;
    b.oPara[7].byPassPara.out_port_mode = 0;
    b.params.port_param[7].TsRcvParams.rcvVidPid = 100;
    r582_set_default_pidmap(kSlot, 7, &b);
    const r582_out_para_t& o = b.oPara[7];
    EXPECT_EQ(o.pidMapNum, 0u);
    // The last interval and the last psiPkt entry show that the defaults reach the end of both
    // arrays.
    EXPECT_EQ(o.Interval[11], 300);
    EXPECT_EQ(o.pidMap[5].src_pid, 0xFFFF);
    EXPECT_EQ(o.psiPkt[511].psiType, 0xFF);
    EXPECT_EQ(o.byPassPara.out_port_mode, 1);
    EXPECT_EQ(o.byPassPara.in_logic_port, 0xFFFF);
    const r582_ts_rcv_param_t& r = b.params.port_param[7].TsRcvParams;
    EXPECT_EQ(r.rcvVidPid, 8190u);
    EXPECT_EQ(r.rcvPcrPid, 8190u);
    // The default audio PIDs count down from just below the 8190 shared by video and PCR.
    const std::uint32_t audio[] = {8189, 8188, 8187, 8186};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r.rcvAudPid[k], audio[k]) << k;
        EXPECT_EQ(r.rcvAudFormat[k], 4u) << k;
    }

    // Port 5 of an input card is card port 9.
    r582_set_input_card_pidmap(kSlot, &b);
    const r582_out_para_t& m = b.oPara[5];
    ASSERT_EQ(m.pidMapNum, 4u);
    // The source PIDs start at 16 * card port + 49, so card port 9 gives 144 + 49 = 193. The first
    // two entries both carry 193, and only then does the PID rise.
    const std::uint16_t pids[] = {193, 193, 194, 195};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(m.pidMap[k].src_pid, pids[k]) << k;
        EXPECT_EQ(m.pidMap[k].dst_pid, pids[k]) << k;
        // Card port 9 maps to source slot 4 and source port 1, its half and its remainder; card
        // port 4 below gives slot 2 and port 0.
        EXPECT_EQ(m.pidMap[k].src_port, 1) << k;
        EXPECT_EQ(m.pidMap[k].src_slotNo, 4) << k;
        EXPECT_EQ(m.pidMap[k].type, 1) << k;
        EXPECT_EQ(m.pidMap[k].src_progNo, 10) << k;
        EXPECT_EQ(m.pidMap[k].src_logic_port, 0xFFFFFFFFu) << k;
    }
    // The entry after the four used ones still holds the empty marker 0xFFFF.
    EXPECT_EQ(m.pidMap[4].src_pid, 0xFFFF);
    const r582_ts_rcv_param_t& r5 = b.params.port_param[5].TsRcvParams;
    // Receive PIDs follow the slot's own port number, not the card port: port 5 gives (5 + 1) *
    // 128 + 1 = 769 for video and PCR, with audio from 771 to 774.
    EXPECT_EQ(r5.rcvVidPid, 6u * 128 + 1);
    EXPECT_EQ(r5.rcvPcrPid, 6u * 128 + 1);
    EXPECT_EQ(r5.rcvAudPid[0], 6u * 128 + 3);
    EXPECT_EQ(r5.rcvAudPid[3], 6u * 128 + 6);
    EXPECT_EQ(b.oPara[2].pidMap[0].src_pid, 16 * 4 + 49) << "port 2 is card port 4";
    EXPECT_EQ(b.oPara[2].pidMap[0].src_port, 0) << "an even card port";
    EXPECT_EQ(b.oPara[2].pidMap[0].src_slotNo, 2);
    // 63 % 24 is port 15, so the expected video PID is 16 * 128 + 1 = 2049.
    EXPECT_EQ(b.params.port_param[63 % 24].TsRcvParams.rcvVidPid, ((63 % 24 + 1) & 63) * 128u + 1);

    // The work type of port 0 decides the numbering for the port being set. With type 2, ports
    // count in pairs, so port 5 uses d = 2 and video PID 81; with type 1 it uses d = 5 and video
    // PID 129.
    struct Digital {
        std::uint32_t port0_work_type;
        int port;
        std::uint32_t d;
    } digital[] = {{2, 0, 0}, {2, 5, 2}, {1, 5, 5}};
    for (const Digital& k : digital) {
        s.obj()->port_work_type[0] = k.port0_work_type;
        r582_set_digital_card_receive_pid(kSlot, k.port, &b);
        const r582_ts_rcv_param_t& d = b.params.port_param[k.port].TsRcvParams;
        EXPECT_EQ(d.rcvVidPid, 16 * k.d + 49) << k.port;
        EXPECT_EQ(d.rcvPcrPid, 16 * k.d + 50) << k.port;
        EXPECT_EQ(d.rcvAudPid[2], 16 * k.d + 53) << k.port;
    }
}

TEST(Support, ChipSystemConfiguration) {
    SlotUnderTest s(kSlot);
    R582CardObj* o = s.obj();
    for (int p = 0; p < 8; ++p) o->port_work_type[p] = 1;       // group 0: all SD
    o->port_work_type[8] = o->port_work_type[12] = 2;          // group 1: HD on both halves
    // group 2: mixed halves, HD ports that head no half count for nothing
    const std::uint32_t g2[] = {0, 1, 2, 1, 1, 0, 2, 1};
    // Each half of a group has its own mask, with bits numbered across the whole group. The SD
    // ports at positions 1 and 3 give Anum 0x0A, those at 4 and 7 give Bnum 0x90, and the HD ports
    // at 2 and 6 add no bit.
    for (int p = 16; p < 24; ++p) o->port_work_type[p] = g2[p - 16];
    {
        R582SetLock lk{std::uint32_t(kSlot)};
        // The pending flags are cleared under the set lock, so whatever is set afterwards comes
        // from the configuration call.
        o->param_modified = o->port_modified = 0;
        o->resend_all = 0;
    }
    EXPECT_GT(r582_set_d7_systemconfig(kSlot), 0);
    const r582_sys_param_config_t& cs = s.block().params.cardSysParam;
    // A half headed by an HD port gets configuration 8 and a count of 1; the other halves get 7
    // and a mask of their SD ports.
    const std::uint32_t a[] = {7, 8, 7}, b[] = {7, 8, 7}, an[] = {0x0F, 1, 0x0A}, bn[] = {0xF0, 1, 0x90};
    for (int g = 0; g < 3; ++g) {
        EXPECT_EQ(cs.configA[g], a[g]) << g;
        EXPECT_EQ(cs.configB[g], b[g]) << g;
        EXPECT_EQ(cs.Anum[g], an[g]) << g;
        EXPECT_EQ(cs.Bnum[g], bn[g]) << g;
    }
    EXPECT_EQ(s.param_modified(), 0xFF0F7Fu);
    EXPECT_EQ(s.port_modified(), 0xFFFFFFu);
    EXPECT_EQ(s.resend_all(), 1);
    EXPECT_EQ(o->shell_cmd, std::uint32_t(R582_SHELL_RELOAD_FIRMWARE));
    EXPECT_EQ(o->shell_arg, 7u);
    {
        R582SetLock lk{std::uint32_t(kSlot)};
        o->param_modified = o->port_modified = o->shell_cmd = 0;
        o->resend_all = 0;
    }
    // The result is compared with what the block already holds: equal values return 0 and leave
    // the masks and the shell command alone.
    EXPECT_EQ(r582_set_d7_systemconfig(kSlot), 0) << "twice changes nothing";
    EXPECT_EQ(s.param_modified(), 0u);
    EXPECT_EQ(o->shell_cmd, 0u) << "and asks for no reload";
}

TEST(Support, EveryPidMapAppliedAgain) {
    SlotUnderTest s(kSlot);
    R582CardParamT& b = s.block();
    s.obj()->port_work_type[9] = 0;
    // Both ports start bypassed, but only port 9 is unused, so its bit must go while that of port
    // 10 stays.
    b.params.cardSysParam.bypass_flag = 1u << 9 | 1u << 10;
    b.oPara[9].pidMapNum = 5;
    b.ts_parse_params[9].parse_start = 0;
    chassis::clear_records();
    r582_set_pid_map(kSlot);
    EXPECT_EQ(b.oPara[9].pidMapNum, 0u) << "an unused port gets the default map";
    EXPECT_EQ(b.ts_parse_params[9].parse_start, 1u);
    EXPECT_EQ(b.params.cardSysParam.bypass_flag, 1u << 10);
    EXPECT_EQ(s.resend_all(), 1);
    EXPECT_EQ(calls_of("InportDestroy", kSlot), 24u);
    // Every input is destroyed, but the unused port 9 isn't registered again, hence 23 against 24.
    EXPECT_EQ(calls_of("InportInit", kSlot), 23u);
    EXPECT_EQ(calls_of("back_outportInit", kSlot), 24u) << "the output templates are rebuilt";
    for (int p = 0; p < 24; ++p) EXPECT_EQ(s.obj()->psi_search_req[p], 1u) << p;
    // Port 9 is given a type again before registration, which would otherwise skip it.
    s.obj()->port_work_type[9] = 2;
    r582_mux_port_init(kSlot);
}

TEST(Support, LeavingModeSixAndThePortType) {
    SlotUnderTest s(kSlot);
    R582CardObj* o = s.obj();
    // The starting count of 4 differs from the 1 expected for an ordinary port, so the check can't
    // pass on a value left alone.
    s.block().psiInfo[8].program_count = 4;
    r582_set_dynamic_display_params_default(kSlot, 8);
    EXPECT_EQ(s.block().psiInfo[8].program_count, 1) << "a port that is not multi-screen";
    EXPECT_EQ(s.param_modified(), 0xFF0E7Fu);
    EXPECT_EQ(s.port_modified(), 0xFFFFFFu);
    o->port_mode[8] = 2;
    s.block().params.port_param[8].MultiScreenParams.multi_screen_mode = 3;
    r582_set_dynamic_display_params_default(kSlot, 8);
    // The count was 1 after the previous call, so this 4 is written by the multi-screen branch,
    // which also requests a new PSI search.
    EXPECT_EQ(s.block().psiInfo[8].program_count, 4);
    EXPECT_EQ(o->psi_search_req[8], 1u);

    r582_multi_screen_mode_change_port_type(kSlot, 8, 2);
    EXPECT_EQ(o->port_mode[8], 2u);
    // Leaving for mode 6 turns port mode 2 into 1. The last call below asks for mode 2 on an SD
    // port, and the port stays at 1.
    r582_multi_screen_mode_change_port_type(kSlot, 8, 6);
    EXPECT_EQ(o->port_mode[8], 1u);
    o->port_work_type[8] = 1;
    r582_multi_screen_mode_change_port_type(kSlot, 8, 2);
    EXPECT_EQ(o->port_mode[8], 1u) << "only an HD port";
}

TEST(Support, Texts) {
    SlotUnderTest s(kSlot);
    R582CardParamT& b = s.block();
    const char* out = nullptr;
    EXPECT_STREQ(r582_get_var_video_type(kSlot, 0, &out), "MPEG-2");
    // The out pointer receives a text of its own, separate from the returned one; the later calls
    // pass null, which is accepted.
    EXPECT_STREQ(out, "-");
    b.params.port_param[0].TsRcvParams.rcvVidFormat = 27;
    EXPECT_STREQ(r582_get_var_video_type(kSlot, 0, nullptr), "H.264");
    b.params.cardSysParam.bypass_flag = 1;
    // The report packs one format per byte from the low end: 2 for video, 3 for audio 0 and 0x0F
    // for audio 1. The stored format 27 is ignored while the bypass bit is set.
    b.params.SysStat.port_extend_state[0].byPassVidFormat = 0x0F0302;
    EXPECT_STREQ(r582_get_var_video_type(kSlot, 0, nullptr), "MPEG-2") << "a bypassed port goes by the report";
    EXPECT_STREQ(r582_get_var_audio_type(kSlot, 0, 0, nullptr), "MPEG-1 LayerII");
    EXPECT_STREQ(r582_get_var_audio_type(kSlot, 0, 1, nullptr), "AAC");
    EXPECT_STREQ(r582_get_var_audio_type(kSlot, 0, 3, nullptr), "Unknow");
    b.params.cardSysParam.bypass_flag = 0;
    b.params.port_param[0].TsRcvParams.rcvAudFormat[2] = 135;
    EXPECT_STREQ(r582_get_var_audio_type(kSlot, 0, 2, nullptr), "Dolby Digital Plus");
    // The low byte is 3, a known type, so a lookup that cut the value to 8 bits would wrongly
    // return "MPEG-1 LayerII".
    b.params.port_param[0].TsRcvParams.rcvAudFormat[2] = 0x10000003;
    EXPECT_STREQ(r582_get_var_audio_type(kSlot, 0, 2, nullptr), "Unknow") << "a 32-bit type beyond the texts";
    // Card work type 0 overrides the formats still stored for the port, and both texts become a
    // dash.
    s.obj()->card_work_type = 0;
    EXPECT_STREQ(r582_get_var_video_type(kSlot, 0, nullptr), "-");
    EXPECT_STREQ(r582_get_var_audio_type(kSlot, 0, 0, nullptr), "-");

    // This lookup has its own wording: 27 reads "AVC" here but "H.264" in the video type text
    // above. Callers may show these strings, so they are compared exactly.
    struct Type {
        std::uint32_t type;
        const char* text;
    } types[] = {{0, "No Input"}, {1, "MPEG-1"},  {2, "MPEG-2"},         {3, "MPEG-1 LayerII"}, {4, "MPEG-2 LayerII"},
                 {5, "Unknow"},   {6, "Dolby Digital"}, {7, "Trc"},      {8, "Pass"},           {15, "AAC"},
                 {16, "Mpeg-4"},  {17, "AAC"}, {27, "AVC"}, {129, "Dolby Digital"}, {135, "Dolby Digital Plus"},
                 {138, "Unknow"}, {139, "Unknow"}};
    for (const Type& t : types) EXPECT_STREQ(r582_stream_type_text(t.type), t.text) << t.type;
    // Work modes 0 to 3 have a text; 4 and 5 check the fallback past the end.
    const char* modes[] = {"Off", "Encoding", "Passthrough", "Transcoding", "Unknown", "Unknown"};
    for (std::uint32_t m = 0; m < 6; ++m) EXPECT_STREQ(r582_get_audio_work_mode(kSlot, m), modes[m]) << m;
    struct Kernel {
        const char* in;
        const char* out;
    } kernels[] = {{"37", "2.0.0."}, {"37+", "4.0.0."}, {"3.8.13", "3.8.13"}};
    for (const Kernel& k : kernels) {
        // The version is rewritten in place, so the input is copied to a writable buffer with room
        // to grow: "37" becomes the longer "2.0.0.". A text that isn't a known short form stays as
        // it is.
        char t[16];
        std::snprintf(t, sizeof t, "%s", k.in);
        r582_get_kernel_version(t);
        EXPECT_STREQ(t, k.out);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new r582::test::ModuleSlots);
    // The environment must be registered before this call, which sets it up ahead of the first
    // test and tears it down after the last. GoogleTest owns and deletes the object.
    return RUN_ALL_TESTS();
}
