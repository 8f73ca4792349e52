/*
 * Each test here builds a video, audio, TS send or TS receive block, seals it and hands it to its
 * set function over the fixture's link. It then compares the recorded parameters, their values and
 * the shared PID tables with what that port should get. A set function returns the block's index,
 * so a result equal to the port (for audio, with the track in the high half) means the block was
 * taken. The expected sets differ for ordinary, multi-screen and pass-through ports, which is why
 * the tests choose their port numbers deliberately. The update functions are checked by decoding
 * the reply they write into a caller's buffer.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app_r582/audio/audioalc.h"
#include "app_r582/comm/blocks/blocks.h"
#include "app_r582/bypass/bypass.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/fpga/pcr_rebuild/pcr_rebuild.h"
#include "app_r582/smc/esget/esget.h"
#include "tests/app_r582/comm/blocks/block_fixture.h"
#include "tests/app_r582/comm/blocks/expected_sets.h"

namespace r582::test {
namespace {

using namespace r582::blocks;
using Vid = r582_vid_param_t;
using Aud = r582_aud_param_t;
using Snd = r582_ts_snd_param_t;
using Rcv = r582_ts_rcv_param_t;

// ---- video ------------------------------------------------------------------

TEST_F(BlockTest, VideoBlockOfAnOrdinaryPort) {
    auto b = vid_block(5);
    ASSERT_EQ(vidParamSet(reg.link(), seal(b)), 5);
    EXPECT_EQ(reg.touched(), video_channel_set(5));
    int idr = 0, std_ = 0;
    // touched() is a set and hides repeats, so the write log itself is counted to show that both
    // parameters are written twice for one block.
    for (const auto& w : reg.writes()) {
        idr += w.module == "D7ctrl5" && w.id == D7CTRL_IDR_FRE;
        std_ += w.module == "D7ctrl5" && w.id == D7CTRL_STD;
    }
    EXPECT_EQ(idr, 2);
    EXPECT_EQ(std_, 2);
    EXPECT_EQ(reg.get(d7(5), D7CTRL_STD), 11);
    // Modules shared by all ports keep one id per port in a row, so port 5's parameter is the port
    // 0 id plus 5. The D7 modules have one instance per port and need no offset.
    EXPECT_EQ(reg.get("fpgaconfig", FPGACONFIG_V_0_FPGA_ASPECT_FR + 5), 2);
    EXPECT_EQ(reg.get("sysrun", SYSRUN_V0_LOSS_CTL + 5), 2);
}

TEST_F(BlockTest, VideoBlockOfAMultiScreenPortSetsTheGroupFirst) {
    auto b = vid_block(4);
    ASSERT_EQ(vidParamSet(reg.link(), seal(b)), 4);
    // A multi-screen port gets everything an ordinary port gets plus its group's own parameters,
    // so the two sets are merged before the exact comparison.
    touched_set want = video_channel_set(4);
    want.merge(multi_screen_video_set(4));
    EXPECT_EQ(reg.touched(), want);
    // The loop below indexes the first 16 writes, so a shorter log has to stop the test here.
    // Those 16 must all belong to the group's module, which shows that the group is set before the
    // channel.
    ASSERT_GE(reg.writes().size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(reg.writes()[i].module, "Multiscreen4") << i;
    EXPECT_EQ(reg.get("Multiscreen4", MSCTRL_V_VBR_TARGET_VALUE), 20);
}

TEST_F(BlockTest, VideoReplyCarriesWhatTheChannelKept) {
    // Each pair is the rate sent and the rate read back: 50000000 comes down to 30000000, 100000
    // goes up to 300000, and 8000000 lies inside the range and stays.
    const std::pair<std::uint32_t, std::uint32_t> rates[] = {
        {50000000, 30000000}, {100000, 300000}, {8000000, 8000000}};
    for (auto [sent, kept] : rates) {
        auto b = vid_block(7);
        b.vidEncBitRate = sent;
        b.vidEncGopStrMax = 12;  // clamped to 8
        ASSERT_EQ(vidParamSet(reg.link(), seal(b)), 7);
        std::vector<std::uint8_t> out(204);
        ASSERT_EQ(vidParamUpdate(reg.link(), out, 7), 204);
        auto r = decode_reply<Vid>(out);
        EXPECT_EQ(r.head.paramId, 0x0A030002u);
        EXPECT_EQ(r.head.index, 7u);
        EXPECT_EQ(r.head.paramLen, 204u);
        // The sum is computed again over the decoded reply, so this also fails if a field is
        // changed after the reply's checksum was made.
        EXPECT_EQ(r.head.checkSum, r582_struct_sum(r, kCardOrder));
        EXPECT_EQ(r.vidEncBitRate, kept) << sent;
        EXPECT_EQ(r.vidEncGopStrMax, 8u);
        EXPECT_EQ(r.vidEncGopLen, 12u);
        EXPECT_EQ(r.vidEncIDR, 5u);
        EXPECT_EQ(r.vidEncGopStrMin, 1u);
        EXPECT_EQ(r.vidEncoderType, 1u);
        EXPECT_EQ(r.vidSceneChangeDetection, 1u);
        EXPECT_EQ(r.vidCodingMode, 2u);
        EXPECT_EQ(r.vidEncRes, 0u);  // not read back
    }
    // A buffer with no room for the reply is refused with -1.
    EXPECT_EQ(vidParamUpdate(reg.link(), {}, 7), -1);
}

TEST_F(BlockTest, VideoOffSwitchesFourModules) {
    auto b = vid_block(9);
    b.vidCapSel = 0;
    ASSERT_EQ(vidParamSet(reg.link(), seal(b)), 9);
    EXPECT_EQ(reg.get(d7(9), D7CTRL_ENC_ONOFF), 0);
    EXPECT_EQ(reg.get("esget", ES_GET_VID_ONOFF0 + 9), 0);
    EXPECT_EQ(reg.get("fpgaconfig", FPGACONFIG_V_0_ON_OFF + 9), 0);
    EXPECT_EQ(reg.get("sysrun", SYSRUN_V0_ONOFF + 9), 0);
    // The neighbouring port's switch must still be on. A wrong offset into the shared row of ids
    // would show up here.
    EXPECT_EQ(reg.get("esget", ES_GET_VID_ONOFF0 + 8), 1);
}

// ---- audio ------------------------------------------------------------------

TEST_F(BlockTest, AudioTrackOneOfAnOrdinaryPort) {
    auto b = aud_block(3, 1);
    b.audAlcMode = 1;  // track 1 carries no loudness control
    // The index carries the track in its high half and the port in its low half, so track 1 of
    // port 3 is 0x00010003.
    ASSERT_EQ(audParamSet(reg.link(), seal(b)), 0x00010003);
    EXPECT_EQ(reg.touched(), audio_track1_set(3));
    EXPECT_EQ(reg.get(d7(3), D7CTRL_A_OUTPUT1_DELAY), -120);
    EXPECT_EQ(alc_onoff[3].load(), 0);
}

TEST_F(BlockTest, AudioTrackZeroOfAMultiScreenPort) {
    auto b = aud_block(0, 0);
    b.audAlcMode = 1;
    b.audLoudnessMode = 1;
    ASSERT_EQ(audParamSet(reg.link(), seal(b)), 0);
    // The set is spelled out because track 0 of a multi-screen port reaches four modules. The ids
    // stand without an offset since the port is 0.
    touched_set want;
    add(want, "Multiscreen0",
        {MSCTRL_A_ENC0_ONOFF, MSCTRL_A_OUTPUT0_TYPE, MSCTRL_A_OUTPUT0_BITRATE,
         MSCTRL_A_OUTPUT0_VOLUME, MSCTRL_A_SAMLE_RATE, MSCTRL_A_OUTPUT0_CHAN,
         MSCTRL_A_OUTPUT0_ALIGNEDPES, MSCTRL_A_AAC0_MODE, MSCTRL_A_OUTPUT0_DELAY});
    add(want, d7(0), {D7CTRL_A_ENC0_ONOFF, D7CTRL_A_OUTPUT0_TYPE, D7CTRL_A_OUTPUT0_BR,
                      D7CTRL_A_OUTPUT0_VOLUME, D7CTRL_A_SAMPLE_RATE,
                      D7CTRL_A_OUTPUT0_ALIGNED_PES, D7CTRL_A_OUTPUT0_DELAY,
                      D7CTRL_A_OUTPUT0_CHAN, D7CTRL_A_AAC0_MODE});
    add(want, "fpgaconfig", {FPGACONFIG_V_0_A0_ON_OFF});
    // The first three belong to the port; the last two are the summary shared by all ports.
    add(want, "audioalc", {ALC_ONOFF, ALC_TARGET_LOUDNESS, ALC_LOUDNESS_MODE, ALC_PORT_NUMBER,
                           ALC_CTRL});
    EXPECT_EQ(reg.touched(), want);
    EXPECT_EQ(reg.get("Multiscreen0", MSCTRL_A_OUTPUT0_DELAY), -120);
    EXPECT_EQ(reg.get("audioalc", ALC_TARGET_LOUDNESS), -23);
    // The summary is a mask with one bit per port, so port 0 alone gives 1.
    EXPECT_EQ(reg.get("audioalc", ALC_PORT_NUMBER), 1);
}

// Loudness is held to -45..-7 and delay to -300..300. Read as unsigned, -500 would be 4294966796
// and could not end at the lower bound, so the negative inputs are the ones that matter.
TEST_F(BlockTest, SignedAudioFieldsAreClampedAsSigned) {
    auto b = aud_block(6, 0);
    b.audTargetLoudness = -60;
    b.audDelay = -500;
    ASSERT_EQ(audParamSet(reg.link(), seal(b)), 6);
    EXPECT_EQ(reg.get("audioalc", ALC_TARGET_LOUDNESS + 6), -45);
    EXPECT_EQ(reg.get(d7(6), D7CTRL_A_OUTPUT0_DELAY), -300);
    b.audTargetLoudness = -2;
    b.audDelay = 301;
    // The block is sealed again because the changed fields make the earlier checksum stale.
    ASSERT_EQ(audParamSet(reg.link(), seal(b)), 6);
    EXPECT_EQ(reg.get("audioalc", ALC_TARGET_LOUDNESS + 6), -7);
    EXPECT_EQ(reg.get(d7(6), D7CTRL_A_OUTPUT0_DELAY), 300);
}

TEST_F(BlockTest, LoudnessSummaryFollowsEveryAudioBlock) {
    for (int port : {0, 9}) {
        auto b = aud_block(port, 0);
        b.audAlcMode = 1;
        ASSERT_EQ(audParamSet(reg.link(), seal(b)), port);
    }
    // Ports 0 and 9 give bits 0x001 and 0x200, together 0x201. The second block has to keep the
    // first one's bit.
    EXPECT_EQ(reg.get("audioalc", ALC_PORT_NUMBER), 0x201);
    EXPECT_EQ(reg.get("audioalc", ALC_CTRL), 1);

    // Tracks 2 and 3 are taken and only restate the summary.
    for (int track : {2, 3}) {
        // Clearing drops the record of writes, so touched() below covers this track's block alone.
        reg.clear();
        auto b = aud_block(5, track);
        b.audAlcMode = 0;
        // The shift binds tighter than the or, so track 2 of port 5 is 0x20005.
        ASSERT_EQ(audParamSet(reg.link(), seal(b)), 5 | track << 16);
        touched_set want;
        add(want, "audioalc", {ALC_PORT_NUMBER, ALC_CTRL});
        EXPECT_EQ(reg.touched(), want) << track;
        // The buffer starts as 0xEE, so the zero expected in audEncOnoff below must have been
        // written by the reply.
        std::vector<std::uint8_t> out(128, 0xEE);
        ASSERT_EQ(audParamUpdate(out, 5 | track << 16), 128);
        auto r = decode_reply<Aud>(out);
        EXPECT_EQ(r.head.paramId, 0x0A040002u);
        EXPECT_EQ(r.head.index, std::uint32_t(5 | track << 16));
        EXPECT_EQ(r.audEncOnoff, 0u);
        EXPECT_EQ(r.head.checkSum, r582_struct_sum(r, kCardOrder));
    }

    // Loudness off everywhere: empty mask, the module stays on.
    for (int port : {0, 9}) {
        auto b = aud_block(port, 0);
        ASSERT_EQ(audParamSet(reg.link(), seal(b)), port);
    }
    EXPECT_EQ(reg.get("audioalc", ALC_PORT_NUMBER), 0);
    EXPECT_EQ(reg.get("audioalc", ALC_CTRL), 1);
}

// ---- TS send ----------------------------------------------------------------

TEST_F(BlockTest, TsSendSetsTheOutputPids) {
    // Video and PCR share PID 0x100 here, which must turn the same-PID switch on. The second block
    // moves PCR to 0x101 and must turn it off again.
    auto b = snd_block(5, 0x100, 0x100);
    ASSERT_EQ(tssndParamSet(reg.link(), seal(b)), 5);
    EXPECT_EQ(reg.touched(), ts_send_set(5));
    EXPECT_EQ(reg.get(d7(5), D7CTRL_PCR_VIDEO_PID_SAME_ENA), 1);
    EXPECT_EQ(out_video_pid[5].load(), 0x100u);
    EXPECT_EQ(out_pcr_pid[5].load(), 0x100u);
    EXPECT_EQ(out_audio0_pid[5].load(), 0x110u);
    EXPECT_EQ(out_audio1_pid[5].load(), 0x111u);
    // Only the addressed port's entry may change; port 4 still holds the null PID.
    EXPECT_EQ(out_video_pid[4].load(), kR582NullPid);

    b = snd_block(5, 0x100, 0x101);
    ASSERT_EQ(tssndParamSet(reg.link(), seal(b)), 5);
    EXPECT_EQ(reg.get(d7(5), D7CTRL_PCR_VIDEO_PID_SAME_ENA), 0);

    std::vector<std::uint8_t> out(136);
    ASSERT_EQ(tssndParamUpdate(out, 5), 136);
    EXPECT_EQ(decode_reply<Snd>(out).head.paramId, 0x0A050002u);
}

TEST_F(BlockTest, TsSendOfAMultiScreenPortSetsTheRenditionPids) {
    auto b = snd_block(20, 0x100, 0x101);
    ASSERT_EQ(tssndParamSet(reg.link(), seal(b)), 20);
    // The five ids are listed one by one, and each is the port 0 id of its rendition, so port 20's
    // entry lies 20 further on.
    const int ids[] = {FPGACONFIG_MULTISCREEN_PORT0_OUT1_V_PID, FPGACONFIG_MULTISCREEN_PORT0_OUT2_V_PID,
                       FPGACONFIG_MULTISCREEN_PORT0_OUT3_V_PID, FPGACONFIG_MULTISCREEN_PORT0_OUT4_V_PID,
                       FPGACONFIG_MULTISCREEN_PORT0_OUT5_V_PID};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(reg.get("fpgaconfig", ids[k] + 20), 0x200 + k) << k;
    // Eleven distinct parameters in all. Five are the rendition PIDs checked above, so a stray
    // write would raise the count.
    EXPECT_EQ(reg.touched().size(), 5u + 5u + 1u);
}

// ---- TS receive ---------------------------------------------------------------

TEST_F(BlockTest, TsReceiveOfTranscodingPorts) {
    // Port 1: ordinary; port 0: multi-screen and the only one feeding the
    // FPGA's input PCR PID.
    auto b = rcv_block(1);
    ASSERT_EQ(tsrcvParamSet(reg.link(), seal(b)), 1);
    EXPECT_EQ(reg.touched(), transcoding_set(1));
    // The decoder side gets the destination PID 0x40, while the parser must look for the source
    // PID 0x1000. The two shared tables keep the same split: sys_ entries hold source PIDs and
    // dst_ entries hold destination PIDs.
    EXPECT_EQ(reg.get(d7(1), D7CTRL_V_PID), 0x40);
    EXPECT_EQ(reg.get("esparse", ES_PARSE_VID0_PID + 1), 0x1000);
    EXPECT_EQ(reg.get("sysrun", SYSRUN_PCR0_DST_PID + 1), 0x41);
    EXPECT_EQ(reg.get(d7(1), D7CTRL_A_INPUT1_TYPE), 15);
    EXPECT_EQ(sys_video_pid[1].load(), 0x1000u);
    EXPECT_EQ(sys_pcr_pid[1].load(), 0x1001u);
    EXPECT_EQ(sys_audio0_pid[1].load(), 0x1002u);
    EXPECT_EQ(sys_audio1_pid[1].load(), 0x1003u);
    EXPECT_EQ(dst_video_pid[1].load(), 0x40u);
    EXPECT_EQ(dst_pcr_pid[1].load(), 0x41u);
    EXPECT_EQ(dst_audio0_pid[1].load(), 0x42u);
    EXPECT_EQ(dst_audio1_pid[1].load(), 0x43u);

    // Port 1's writes would otherwise still be in touched() and break the exact comparison for
    // port 0.
    reg.clear();
    b = rcv_block(0);
    ASSERT_EQ(tsrcvParamSet(reg.link(), seal(b)), 0);
    touched_set want = transcoding_set(0);
    add(want, "fpgaconfig", {FPGACONFIG_I0_0_PCR_PID});
    add(want, "Multiscreen0", {MSCTRL_V_PID, MSCTRL_PCR_PID, MSCTRL_INPUT_V_TYPE,
                               MSCTRL_A_INPUT0_TYPE, MSCTRL_A_INPUT0_PID, MSCTRL_A_INPUT1_TYPE,
                               MSCTRL_A_INPUT1_PID});
    EXPECT_EQ(reg.touched(), want);
    // The FPGA gets the source PCR PID, whereas the multi-screen module gets destination PIDs.
    EXPECT_EQ(reg.get("fpgaconfig", FPGACONFIG_I0_0_PCR_PID), 0x1001);
    EXPECT_EQ(reg.get("Multiscreen0", MSCTRL_A_INPUT1_PID), 0x43);
}

TEST_F(BlockTest, TsReceiveSplitsThePassPidPairs) {
    auto b = rcv_block(1);
    b.es_pass_pid[2] = 0xE045E044;  // bits 13-15 and 29-31 are not PID bits
    b.src_info[5] = 7;
    ASSERT_EQ(tsrcvParamSet(reg.link(), seal(b)), 1);
    // Each word holds two 13-bit PIDs, low half first: 0xE044 masks to 0x44 and 0xE045 to 0x45.
    // With 14 entries per port, word 2 of port 1 lands at 14 + 2 * 2 = 18 and 19.
    EXPECT_EQ(reg.get("pcrRebuild", PCR_REBUILD_OTREH_PID + 18), 0x44);
    EXPECT_EQ(reg.get("pcrRebuild", PCR_REBUILD_OTREH_PID + 19), 0x45);
    // Offsets 14 and 27 are the first and last entries of port 1's row, so both ends of the split
    // are covered.
    EXPECT_EQ(reg.get("pcrRebuild", PCR_REBUILD_OTREH_PID + 14), 0x50);
    EXPECT_EQ(reg.get("pcrRebuild", PCR_REBUILD_OTREH_PID + 27), 0x66);
    EXPECT_EQ(reg.get("pcrRebuild", PCR_REBUILD_SRC_PORT_INFO0 + 14 + 5), 7);
}

TEST_F(BlockTest, TsReceiveOfAPassThroughPort) {
    // The later checks that entries are still null prove something only if the tables start out
    // null.
    for (auto* t : {&sys_video_pid, &dst_video_pid, &out_audio1_pid, &dst_pcr_pid})
        for (const auto& w : *t) ASSERT_EQ(w.load(), kR582NullPid);
    for (const auto& w : bypass_port_number) ASSERT_EQ(w.load(), kR582NoBypassPort);

    bypass_flag = 0x5;  // ports 0 and 2
    auto b = rcv_block(2);
    ASSERT_EQ(tsrcvParamSet(reg.link(), seal(b)), 2);
    EXPECT_EQ(reg.touched(), pass_through_set(2));
    EXPECT_EQ(bypass_port_number[2].load(), 0x30u);
    EXPECT_EQ(reg.get("bypass", BYPASS_PORT0_NUMBER + 2), 0x30);
    // For a pass-through port the handler leaves the PID tables alone, so the null values checked
    // at the start must survive.
    EXPECT_EQ(sys_video_pid[2].load(), kR582NullPid);
    EXPECT_EQ(dst_video_pid[2].load(), kR582NullPid);

    // Port 0 also flips the bypass module's change status, each time.
    for (int want_status : {1, 0, 1}) {
        b = rcv_block(0);
        ASSERT_EQ(tsrcvParamSet(reg.link(), seal(b)), 0);
        EXPECT_EQ(reg.get("bypass", BYPASS_CHANGE_STATUS), want_status);
    }
    EXPECT_EQ(reg.touched().count({"bypass", BYPASS_CHANGE_STATUS}), 1u);
    // The flip comes after the block's apply and waits for the next one.
    EXPECT_EQ(reg.writes().back().id, BYPASS_CHANGE_STATUS);
    // apps_before counts the applies that preceded a write. A higher count on the last write than
    // on the one before it means an apply happened between them.
    EXPECT_GT(reg.writes().back().apps_before, reg.writes()[reg.writes().size() - 2].apps_before);
    // Port 0 is a multi-screen port, yet passing through must keep its group's PIDs unwritten.
    EXPECT_EQ(reg.touched().count({"Multiscreen0", MSCTRL_V_PID}), 0u);

    // The same port transcodes again once its bit is clear.
    bypass_flag = 0x1;
    // Bit 2 is now clear while bit 0 stays set, so the choice is made afresh from the flag for
    // each block.
    b = rcv_block(2);
    ASSERT_EQ(tsrcvParamSet(reg.link(), seal(b)), 2);
    EXPECT_EQ(dst_video_pid[2].load(), 0x40u);

    std::vector<std::uint8_t> out(340);
    ASSERT_EQ(tsrcvParamUpdate(out, 2), 340);
    auto r = decode_reply<Rcv>(out);
    EXPECT_EQ(r.head.paramId, 0x0A060002u);
    EXPECT_EQ(r.head.paramLen, 340u);
}

}  // namespace
}  // namespace r582::test
