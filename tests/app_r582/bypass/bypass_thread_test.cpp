#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "app_r582/comm/r582ParaSet.h"
#include "app_r582/comm/r582_status.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/smc/esget/esget.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_wire.h"
#include "tests/app_r582/bypass/bypass_fixture.h"
#include "tests/app_r582/d7/shell_harness.h"

namespace {

using namespace bypass_test;

constexpr int kNull = 8191;

// --- Following the first programme ---------------------------------------------

struct StreamCase {
    const char* name;
    const char* fixture;
    int first;                   // the programme the PAT lists first
    int pat_first_edit;          // 0: the stream as made; else this programme moved first
};
const StreamCase kStreams[] = {
    {"multi_dvb", "ts/multi_dvb.ts", 257, 0},
    {"long_name_first", "ts/multi_dvb.ts", 514, 514},
    {"radio", "ts/radio_dvb.ts", 257, 0},
};

std::vector<std::uint8_t> stream_of(const StreamCase& c) {
    auto ts = vec::read_file(c.fixture);
    return c.pat_first_edit ? vec::pat_first(std::move(ts), std::uint16_t(c.pat_first_edit)) : ts;
}

struct Follows : BypassOnCard, ::testing::WithParamInterface<std::tuple<PsiCaptureMode, int>> {};

// Port 4 passes input 2 (bypass port 35, internal PIDs from 192): the module
// publishes what ffprobe reports of the PAT's first programme, in its own
// parameters, in the modules it configures and in the PID tables.
TEST_P(Follows, FirstProgrammeAsFfprobeReportsIt) {
    const auto [mode, which] = GetParam();
    const StreamCase& c = kStreams[which];
    psi->set_mode(mode);
    const Programme prog = programme(c.fixture, c.first);
    constexpr int p = 4;
    pass({{p, 35}});
    feed(2, stream_of(c));
    ASSERT_TRUE(visit_until(p, [&] { return bp(BYPASS_SERVER0_LEN + p) > 0; }));

    int video = kNull, video_type = 2;
    std::vector<Programme::Es> audio, others;
    for (const auto& e : prog.es) {
        if (prog.is_video(e)) {
            video = e.pid;
            video_type = e.type;
            continue;
        }
        others.push_back(e);
        audio.push_back(e);  // every other stream of these fixtures is audio
    }
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(bp(BYPASS_PROG0_NUMBER + p), prog.number);
    EXPECT_EQ(bp(BYPASS_PMT0_PID + p), prog.pmt);
    EXPECT_EQ(bp(BYPASS_PCR0_PID + p), prog.pcr);
    EXPECT_EQ(bp(BYPASS_V0_PID + p), video);
    EXPECT_EQ(bp(BYPASS_VIDEO0_STREAM_TYPE + p), video_type);
    EXPECT_EQ(bp(BYPASS_A0_0_PID + p), audio[0].pid);
    EXPECT_EQ(bp(BYPASS_AUDIO0_STREAM_TYPE + p), audio[0].type);
    const int a1 = audio.size() > 1 ? audio[1].pid : kNull;
    EXPECT_EQ(bp(BYPASS_A1_0_PID + p), a1);
    EXPECT_EQ(bp(BYPASS_AUDIO1_STREAM_TYPE + p), audio.size() > 1 ? audio[1].type : 3);
    EXPECT_EQ(bp(BYPASS_ES0_COUNT + p), int(others.size()));
    for (std::size_t k = 0; k < others.size(); ++k) {
        EXPECT_EQ(bp(BYPASS_TS0_0_PID + 24 * int(k) + p), others[k].pid) << k;
        EXPECT_EQ(bp(BYPASS_TS0_0_STREAM + 24 * int(k) + p), others[k].type) << k;
        // AC-3 carries its descriptor; ffmpeg gives the other audio none.
        EXPECT_EQ(bp(BYPASS_ES_INFO0_0 + 24 * int(k) + p), others[k].codec == "ac3" ? 0x6A : 0) << k;
    }
    EXPECT_EQ(service(p), prog.name.substr(0, 31));
    EXPECT_EQ(provider(p), prog.provider);

    const int same = prog.pcr == video ? 1 : 0;
    const int dst_pcr = 192 + same, dst_video = video == kNull ? kNull : 193, dst_a0 = 194,
              dst_a1 = a1 == kNull ? kNull : 195;
    using V = std::vector<std::int32_t>;
    EXPECT_EQ(written("esparse", ES_PARSE_PCR0_PID + p), V{prog.pcr});
    EXPECT_EQ(written("esparse", ES_PARSE_DST0_PCR_PID + p), V{dst_pcr});
    EXPECT_EQ(written("D7ctrl4", D7CTRL_PCR_PID), V{dst_pcr});
    EXPECT_EQ(written("Multiscreen4", MSCTRL_PCR_PID), V{dst_pcr});
    EXPECT_EQ(written("esparse", ES_PARSE_VID0_PID + p), V{video});
    EXPECT_EQ(written("D7ctrl4", D7CTRL_V_PID), V{dst_video}) << "no video: the chip-side PID stays unset";
    EXPECT_EQ(written("esparse", ES_PARSE_DST0_V_PID + p), V{dst_video});
    EXPECT_EQ(written("sysrun", SYSRUN_V0_DST_PID + p), V{dst_video});
    EXPECT_EQ(written("esget", ES_GET_VID_TYPE0 + p), V{video_type});
    EXPECT_EQ(written("D7ctrl4", D7CTRL_A_INPUT0_PID), V{dst_a0});
    EXPECT_EQ(written("D7ctrl4", D7CTRL_A_INPUT0_TYPE), V{audio[0].type});
    EXPECT_EQ(written("esparse", ES_PARSE_AUD1_0_PID + p), V{a1}) << "a new bypass port publishes every group";
    EXPECT_EQ(written("fpgaconfig", FPGACONFIG_I0_0_PCR_PID), V{}) << "port 0 only";
    EXPECT_FALSE(reg.apps().empty());

    EXPECT_EQ(sys_pcr_pid[p].load(), std::uint32_t(prog.pcr));
    EXPECT_EQ(sys_video_pid[p].load(), std::uint32_t(video));
    EXPECT_EQ(sys_audio0_pid[p].load(), std::uint32_t(audio[0].pid));
    EXPECT_EQ(sys_audio1_pid[p].load(), std::uint32_t(a1));
    EXPECT_EQ(dst_pcr_pid[p].load(), std::uint32_t(dst_pcr));
    EXPECT_EQ(dst_video_pid[p].load(), std::uint32_t(dst_video));
    EXPECT_EQ(dst_audio0_pid[p].load(), std::uint32_t(dst_a0));
    EXPECT_EQ(dst_audio1_pid[p].load(), std::uint32_t(dst_a1));

    const auto s = psi->state();
    EXPECT_EQ(s.stale_loads, 0u);
    EXPECT_EQ(s.split_pulses, 0u);
    EXPECT_EQ(s.bad_selects, 0u);

    // The bypass status report carries the findings; on the chassis (which
    // keeps each word little-endian) the names read in order.
    glb_link_layer = reg.link();
    bypass_flag = 1u << p;
    std::vector<std::uint8_t> b(sizeof(r582_bypass_stat_t));
    ASSERT_EQ(bypassStatusParamUpdate(b, 0, hard.h_fpga), 3952);
    auto w = [&](std::size_t off) { return r582::load_u32(&b[16 + 160 * p + off], r582::kCardOrder); };
    auto chassis_text = [&](std::size_t off, std::uint32_t len) {
        std::string t;
        for (std::size_t k = 0; k < 8; ++k) {
            std::uint8_t c[4];
            r582::store_u32(c, r582::kChassisOrder, w(off + 4 * k));
            t.append(reinterpret_cast<const char*>(c), 4);
        }
        return t.substr(0, len);
    };
    EXPECT_EQ(w(0), std::uint32_t(prog.number));
    EXPECT_EQ(w(4), std::uint32_t(prog.pmt));
    EXPECT_EQ(w(8), std::uint32_t(prog.pcr));
    EXPECT_EQ(chassis_text(16, w(12)), prog.name.substr(0, 31));
    EXPECT_EQ(chassis_text(52, w(48)), prog.provider);
    EXPECT_EQ(w(84), std::uint32_t(video));
    EXPECT_EQ(w(88), std::uint32_t(audio[0].pid));
    EXPECT_EQ(w(92), std::uint32_t(a1));
    EXPECT_EQ(w(136), others.size());
    for (std::size_t k = 0; k < others.size(); ++k) {
        EXPECT_EQ(w(96 + 4 * k), std::uint32_t(others[k].pid)) << k;
        EXPECT_EQ(w(116 + 4 * k), std::uint32_t(others[k].type)) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Follows,
    ::testing::Combine(::testing::Values(PsiCaptureMode::once, PsiCaptureMode::refresh), ::testing::Values(0, 1, 2)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == PsiCaptureMode::once ? "once_" : "refresh_") +
               kStreams[std::get<1>(info.param)].name;
    });

// Port 0 with its own number as bypass port: each changed group writes its
// parameters in order, the unchanged audio 1 writes none, and one apply
// follows. The same PMT again publishes nothing.
TEST_F(BypassOnCard, GroupsWriteInOrderAndOnlyWhenChanged) {
    pass({{0, 0}});
    feed(0, vec::read_file("ts/multi_dvb.ts"));
    ASSERT_TRUE(full_cycle(0));
    struct W {
        std::string module;
        int id;
        std::int32_t value;
        bool operator==(const W&) const = default;
    };
    const std::vector<W> expected = {
        {"fpgaconfig", FPGACONFIG_I0_0_PCR_PID, 0x100},
        {"esparse", ES_PARSE_PCR0_PID, 0x100},
        {"esparse", ES_PARSE_DST0_PCR_PID, 129},
        {"sysrun", SYSRUN_PCR0_DST_PID, 129},
        {"D7ctrl0", D7CTRL_PCR_PID, 129},
        {"Multiscreen0", MSCTRL_PCR_PID, 129},
        {"esparse", ES_PARSE_VID0_PID, 0x100},
        {"sysrun", SYSRUN_V0_RCV_PID, 0x100},
        {"D7ctrl0", D7CTRL_V_PID, 129},
        {"esparse", ES_PARSE_DST0_V_PID, 129},
        {"sysrun", SYSRUN_V0_DST_PID, 129},
        {"Multiscreen0", MSCTRL_V_PID, 129},
        {"D7ctrl0", D7CTRL_IN_V_TYPE, 2},
        {"esparse", ES_PARSE_VID0_TYPE, 2},
        {"esget", ES_GET_VID_TYPE0, 2},
        {"Multiscreen0", MSCTRL_INPUT_V_TYPE, 2},
        {"esparse", ES_PARSE_AUD0_0_PID, 0x101},
        {"esparse", ES_PARSE_DST0_A0_PID, 130},
        {"D7ctrl0", D7CTRL_A_INPUT0_PID, 130},
        {"Multiscreen0", MSCTRL_A_INPUT0_PID, 130},
        {"D7ctrl0", D7CTRL_A_INPUT0_TYPE, 3},
        {"Multiscreen0", MSCTRL_A_INPUT0_TYPE, 3},
    };
    std::vector<W> got;
    for (const auto& w : reg.writes()) {
        got.push_back({w.module, w.id, w.value});
        EXPECT_EQ(w.apps_before, 0u) << w.module << " " << w.id << ": written before the apply";
    }
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(reg.apps().empty());
    EXPECT_EQ(out.count("port:0, src_v_pid:100, src_v_pid_old:1fff\r\n"), 1);
    EXPECT_EQ(out.count("port:0, src_a_pid:101, src_a_pid_old:1fff\r\n"), 1);
    EXPECT_EQ(r->psi_change_count[0], 1);

    reg.clear();
    ASSERT_TRUE(full_cycle(0));
    ASSERT_TRUE(full_cycle(0));
    EXPECT_TRUE(reg.writes().empty());
    EXPECT_TRUE(reg.apps().empty());
    EXPECT_EQ(r->psi_change_count[0], 1);
}

// Programme 257's PMT with its video moved to PID 0x106, or without PCR.
std::vector<std::uint8_t> pmt_257(bool move_video, bool no_pcr) {
    return vec::edit_sections(vec::read_file("ts/multi_dvb.ts"), 0x1000, 0x02, [=](std::span<std::uint8_t> sec) {
        if (no_pcr) {
            sec[8] = 0xFF;
            sec[9] = 0xFF;
        }
        for (std::size_t i = 12; move_video && i + 2 < sec.size(); ++i)
            if (sec[i] == 0x02 && (sec[i + 1] & 0x1F) == 0x01 && sec[i + 2] == 0x00) {
                sec[i + 2] = 0x06;
                break;
            }
    });
}

// A PCR that stays while the video leaves its PID is handed to the chip
// under a PID of its own: the PCR group is published again. A programme
// without PCR keeps the chip-side PCR unset: the input map and the loss
// watch get 8191 (else the null packets would reach the chip's PCR PID),
// the channel modules, which take no 8191, keep theirs.
TEST_F(BypassOnCard, PcrGroupFollowsTheVideoPidAndAMissingPcr) {
    constexpr int p = 0;
    pass({{p, 0}});
    feed(0, vec::read_file("ts/multi_dvb.ts"));
    ASSERT_TRUE(full_cycle(p));
    ASSERT_EQ(dst_pcr_pid[p].load(), 129u) << "PCR on the video PID";
    reg.clear();
    feed(0, pmt_257(true, false));
    ASSERT_TRUE(full_cycle(p));
    EXPECT_EQ(bp(BYPASS_V0_PID + p), 0x106);
    EXPECT_EQ(bp(BYPASS_PCR0_PID + p), 0x100);
    EXPECT_EQ(reg.get("esparse", ES_PARSE_DST0_PCR_PID + p), 128);
    EXPECT_EQ(dst_pcr_pid[p].load(), 128u);

    reg.clear();
    feed(0, pmt_257(false, true));
    ASSERT_TRUE(full_cycle(p));
    using V = std::vector<std::int32_t>;
    EXPECT_EQ(bp(BYPASS_PCR0_PID + p), kNull);
    EXPECT_EQ(dst_pcr_pid[p].load(), std::uint32_t(kNull));
    EXPECT_EQ(written("esparse", ES_PARSE_PCR0_PID + p), V{kNull});
    EXPECT_EQ(written("esparse", ES_PARSE_DST0_PCR_PID + p), V{kNull});
    EXPECT_EQ(written("sysrun", SYSRUN_PCR0_DST_PID + p), V{kNull});
    EXPECT_EQ(reg.get("esparse", ES_PARSE_DST0_PCR_PID + p), kNull);
    EXPECT_EQ(reg.get("sysrun", SYSRUN_PCR0_DST_PID + p), kNull);
    EXPECT_TRUE(written("D7ctrl0", D7CTRL_PCR_PID).empty());
    EXPECT_TRUE(written("Multiscreen0", MSCTRL_PCR_PID).empty());
    EXPECT_EQ(reg.get("D7ctrl0", D7CTRL_PCR_PID), 128);
}

// A radio programme without PCR: PCR and video both unset count as the
// same PID, which must not move the unset PCR onto base + 1.
TEST_F(BypassOnCard, RadioWithoutPcrLeavesTheChipSidePcrUnset) {
    constexpr int p = 4;
    auto ts = vec::edit_sections(vec::read_file("ts/radio_dvb.ts"), 0x200, 0x02, [](std::span<std::uint8_t> sec) {
        sec[8] = 0xFF;
        sec[9] = 0xFF;
    });
    pass({{p, 35}});
    feed(2, ts);
    ASSERT_TRUE(full_cycle(p));
    using V = std::vector<std::int32_t>;
    EXPECT_EQ(bp(BYPASS_PCR0_PID + p), kNull);
    EXPECT_EQ(bp(BYPASS_A0_0_PID + p), 0x300) << "the audio group is published";
    EXPECT_EQ(written("esparse", ES_PARSE_DST0_PCR_PID + p), V{kNull});
    EXPECT_EQ(written("sysrun", SYSRUN_PCR0_DST_PID + p), V{kNull});
    EXPECT_TRUE(written("D7ctrl4", D7CTRL_PCR_PID).empty());
    EXPECT_TRUE(written("Multiscreen4", MSCTRL_PCR_PID).empty());
    EXPECT_EQ(written("D7ctrl4", D7CTRL_A_INPUT0_PID), V{194});
    EXPECT_EQ(dst_pcr_pid[p].load(), std::uint32_t(kNull));
}

// A service name ends at its first zero byte.
TEST_F(BypassOnCard, ANameEndsAtItsFirstZeroByte) {
    constexpr int p = 1;
    auto ts = vec::edit_sections(vec::read_file("ts/multi_dvb.ts"), 0x11, 0x42, [](std::span<std::uint8_t> sec) {
        static constexpr char kName[] = "Channel One";
        auto at = std::search(sec.begin(), sec.end(), kName, kName + 11);
        if (at != sec.end()) at[7] = 0;
    });
    pass({{p, 0}});
    feed(0, ts);
    ASSERT_TRUE(full_cycle(p));
    EXPECT_EQ(bp(BYPASS_SERVER0_LEN + p), 7);
    EXPECT_EQ(service(p), "Channel");
}

// Internal PIDs 128 + 32g (g = bypass port / 16); a group past 251 would
// leave the PID range (the unset 65535 gives 4095) and publishes nothing.
TEST_F(BypassOnCard, InternalPidsFollowTheInputGroupWithinThePidRange) {
    struct Case {
        int bypass_port;
        int dst_video;  // 0: nothing published
    } const cases[] = {{35, 193}, {4016, 8161}, {4032, 0}, {65535, 0}};
    const auto ts = vec::read_file("ts/multi_dvb.ts");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bypass_port);
        r582_block_state_reset();
        constexpr int p = 1;
        pass({{p, c.bypass_port}});
        feed(c.bypass_port >> 4, ts);
        ASSERT_TRUE(full_cycle(p));
        EXPECT_EQ(bp(BYPASS_PMT0_PID + p), 0x1000);
        EXPECT_EQ(bp(BYPASS_ES0_COUNT + p), 1);
        if (c.dst_video) {
            using V = std::vector<std::int32_t>;
            EXPECT_EQ(written("D7ctrl1", D7CTRL_PCR_PID), V{c.dst_video}) << "PCR on the video PID";
            EXPECT_EQ(written("D7ctrl1", D7CTRL_V_PID), V{c.dst_video});
            EXPECT_EQ(written("D7ctrl1", D7CTRL_A_INPUT0_PID), V{c.dst_video + 1});
            EXPECT_EQ(dst_video_pid[p].load(), std::uint32_t(c.dst_video));
        } else {
            EXPECT_TRUE(reg.writes().empty());
            EXPECT_EQ(dst_video_pid[p].load(), std::uint32_t(kNull));
            EXPECT_GE(out.count("has no internal PIDs"), 1);
        }
        feed(c.bypass_port >> 4, {});
    }
}

TEST_F(BypassOnCard, PhaseLimitsShareFiveAndTenThousandVisitsAmongThePorts) {
    struct Case {
        std::map<int, int> ports;
        int pmt, sdt;
    } const cases[] = {
        {{}, 5000, 5000},
        {{{7, 7}}, 5000, 10000},
        {{{0, 0}, {9, 9}, {23, 23}}, 1666, 3333},
    };
    for (const auto& c : cases) {
        pass(c.ports);
        EXPECT_EQ(r->port_count, int(c.ports.size()));
        EXPECT_EQ(r->pmt_loop_count, c.pmt);
        EXPECT_EQ(r->sdt_loop_count, c.sdt);
    }
}

// A port that no longer passes through loses its PSI-change bit at its
// next visit; a pass-through port keeps it.
TEST_F(BypassOnCard, PortsOutsideTheMaskLoseTheirChangeBit) {
    pass({{7, 7}});
    set2register_task(reg.link(), "bypass", 0xFFFFFF, BYPASS_PSI_CHANGE);
    bypass_visit_port(r, 3);
    bypass_visit_port(r, 7);
    EXPECT_EQ(bp(BYPASS_PSI_CHANGE), 0xFFFFF7);
}

// Private data (0x06) is audio only with an AC-3 descriptor; with another
// one it is still listed among the streams.
TEST_F(BypassOnCard, PrivateDataWithoutAnAc3DescriptorIsNoAudio) {
    auto ts = vec::pat_first(vec::read_file("ts/multi_dvb.ts"), 514);
    ts = vec::edit_sections(std::move(ts), 0x1001, 0x02, [](std::span<std::uint8_t> sec) {
        // The AC-3 descriptor follows the "AC-3" registration; a teletext
        // descriptor takes its place.
        for (std::size_t i = 1; i < sec.size(); ++i)
            if (sec[i - 1] == '3' && sec[i] == 0x6A) {
                sec[i] = 0x56;
                break;
            }
    });
    constexpr int p = 9;
    pass({{p, 35}});
    feed(2, ts);
    ASSERT_TRUE(full_cycle(p));
    EXPECT_GE(out.count("stream_type =6, port:9, not AC-3\r\n"), 1);
    EXPECT_EQ(bp(BYPASS_V0_PID + p), 0x102);
    EXPECT_EQ(bp(BYPASS_A0_0_PID + p), kNull);
    EXPECT_EQ(bp(BYPASS_ES0_COUNT + p), 1);
    EXPECT_EQ(bp(BYPASS_TS0_0_PID + p), 0x103);
    EXPECT_EQ(bp(BYPASS_TS0_0_STREAM + p), 6);
    EXPECT_EQ(bp(BYPASS_ES_INFO0_0 + p), 0x56);
}

// Every audio stream type takes the audio PID, whatever its descriptors.
TEST_F(BypassOnCard, EachAudioStreamTypeIsTakenAsAudio) {
    for (const std::uint8_t type : {0x04, 0x0F, 0x11}) {
        SCOPED_TRACE(int(type));
        // Programme 257's MPEG audio (type 3, PID 0x101) given another type.
        auto ts = vec::edit_sections(vec::read_file("ts/multi_dvb.ts"), 0x1000, 0x02,
                                     [type](std::span<std::uint8_t> sec) {
                                         for (std::size_t i = 12; i + 2 < sec.size(); ++i)
                                             if (sec[i] == 0x03 && (sec[i + 1] & 0x1F) == 0x01 && sec[i + 2] == 0x01) {
                                                 sec[i] = type;
                                                 break;
                                             }
                                     });
        constexpr int p = 10;
        pass({{p, 35}});
        feed(2, ts);
        ASSERT_TRUE(full_cycle(p));
        EXPECT_EQ(bp(BYPASS_A0_0_PID + p), 0x101);
        EXPECT_EQ(bp(BYPASS_AUDIO0_STREAM_TYPE + p), type);
        EXPECT_EQ(bp(BYPASS_TS0_0_STREAM + p), type);
    }
}

// --- Programmes made by ffmpeg, their stream types read from the PMT ----------------

struct PmtStream {
    int pid, type;
};
// The elementary streams of the first PMT section on `pmt_pid`, in PMT order,
// as the transport stream carries them.
std::vector<PmtStream> pmt_streams(const std::vector<std::uint8_t>& ts, std::uint16_t pmt_pid) {
    std::vector<PmtStream> out;
    vec::edit_sections(ts, pmt_pid, 0x02, [&](std::span<std::uint8_t> s) {
        if (!out.empty()) return;
        const std::size_t end = 3 + (std::size_t(s[1] & 0x0F) << 8 | s[2]) - 4;
        for (std::size_t i = 12 + (std::size_t(s[10] & 0x0F) << 8 | s[11]); i + 5 <= end;
             i += 5 + (std::size_t(s[i + 3] & 0x0F) << 8 | s[i + 4]))
            out.push_back({(s[i + 1] & 0x1F) << 8 | s[i + 2], s[i]});
    });
    return out;
}
bool video_type(int t) { return t == 0x01 || t == 0x02 || t == 0x10 || t == 0x1B; }

// Six audio streams: the first five non-video streams are recorded, the
// first two audio streams taken. The same programme with its second audio
// gone keeps that audio's PID and writes nothing.
TEST_F(BypassOnCard, FiveOfSixStreamsAreRecordedAndALeavingAudioKeepsItsPid) {
    constexpr int p = 6;
    const auto six = vec::read_file("ts/six_audio_dvb.ts");
    const auto es = pmt_streams(six, 0x1000);
    ASSERT_EQ(es.size(), 7u);
    pass({{p, 35}});
    feed(2, six);
    ASSERT_TRUE(full_cycle(p));
    std::vector<PmtStream> others;
    for (const auto& e : es)
        if (!video_type(e.type)) others.push_back(e);
    ASSERT_EQ(others.size(), 6u);
    EXPECT_EQ(bp(BYPASS_ES0_COUNT + p), 5);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(bp(BYPASS_TS0_0_PID + 24 * k + p), others[std::size_t(k)].pid) << k;
        EXPECT_EQ(bp(BYPASS_TS0_0_STREAM + 24 * k + p), others[std::size_t(k)].type) << k;
    }
    EXPECT_EQ(bp(BYPASS_A0_0_PID + p), others[0].pid);
    EXPECT_EQ(bp(BYPASS_A1_0_PID + p), others[1].pid);

    const auto one = vec::read_file("ts/one_audio_dvb.ts");
    ASSERT_EQ(pmt_streams(one, 0x1000).size(), 2u);
    reg.clear();
    feed(2, one);
    ASSERT_TRUE(full_cycle(p));
    EXPECT_EQ(bp(BYPASS_ES0_COUNT + p), 1);
    EXPECT_EQ(bp(BYPASS_A1_0_PID + p), others[1].pid) << "the PID stays";
    EXPECT_TRUE(reg.writes().empty());
}

// Two video streams: the last one of the PMT is taken.
TEST_F(BypassOnCard, TheLastVideoStreamOfThePmtWins) {
    constexpr int p = 7;
    const auto ts = vec::read_file("ts/two_video_dvb.ts");
    std::vector<PmtStream> video;
    for (const auto& e : pmt_streams(ts, 0x1000))
        if (video_type(e.type)) video.push_back(e);
    ASSERT_EQ(video.size(), 2u);
    pass({{p, 35}});
    feed(2, ts);
    ASSERT_TRUE(full_cycle(p));
    EXPECT_EQ(bp(BYPASS_V0_PID + p), video[1].pid);
    EXPECT_EQ(bp(BYPASS_VIDEO0_STREAM_TYPE + p), video[1].type);
    EXPECT_EQ(reg.get("esparse", ES_PARSE_VID0_PID + p), video[1].pid);
}

// With ATSC signalling AC-3 travels as type 0x81 behind its registration
// descriptor alone: without the AC-3 descriptor it is not taken as audio,
// only recorded.
TEST_F(BypassOnCard, AtscAc3WithOnlyItsRegistrationIsNoAudio) {
    constexpr int p = 8;
    const auto ts = vec::pat_first(vec::read_file("ts/multi_atsc.ts"), 514);
    const auto es = pmt_streams(ts, 0x1001);
    ASSERT_EQ(es.size(), 2u);
    ASSERT_EQ(es[1].type, 0x81);
    pass({{p, 35}});
    feed(2, ts);
    ASSERT_TRUE(full_cycle(p));
    EXPECT_GE(out.count("stream_type =81, port:8, not AC-3\r\n"), 1);
    EXPECT_EQ(bp(BYPASS_V0_PID + p), es[0].pid);
    EXPECT_EQ(bp(BYPASS_A0_0_PID + p), kNull);
    EXPECT_EQ(bp(BYPASS_ES0_COUNT + p), 1);
    EXPECT_EQ(bp(BYPASS_TS0_0_PID + p), es[1].pid);
    EXPECT_EQ(bp(BYPASS_TS0_0_STREAM + p), 0x81);
}

// --- PSI changes and their window -------------------------------------------------

// Streams that change under a unit holding a packet, in both capture modes.
struct Modes : BypassOnCard, ::testing::WithParamInterface<PsiCaptureMode> {
    void SetUp() override {
        BypassOnCard::SetUp();
        psi->set_mode(GetParam());
    }
};
INSTANTIATE_TEST_SUITE_P(Capture, Modes, ::testing::Values(PsiCaptureMode::once, PsiCaptureMode::refresh),
                         [](const auto& info) { return info.param == PsiCaptureMode::once ? "once" : "refresh"; });

TEST_P(Modes, FortyChangesLeaveTheBitClearTheFortyFirstSetsItUntilTheWindowEnds) {
    constexpr int p = 3;
    const auto a = vec::read_file("ts/multi_dvb.ts");
    const auto b = vec::pat_first(a, 514);
    pass({{p, 35}});
    auto psi_bit = [&] { return std::uint32_t(bp(BYPASS_PSI_CHANGE)) >> p & 1; };
    for (int n = 1; n <= 41; ++n) {
        feed(2, n % 2 ? a : b);
        ASSERT_TRUE(visit_until(p, [&] { return r->psi_change_count[p] == n; })) << "change " << n;
        EXPECT_EQ(psi_bit(), n > 40 ? 1u : 0u) << "after change " << n;
    }
    EXPECT_EQ(bp(BYPASS_PROG0_NUMBER + p), 257);

    // Sweeps a quarter of a second apart add up to the 180 s window.
    const std::int64_t t0 = r->tv_old, quarter = 250'000'000;
    for (int k = 1; k <= 720; ++k) bypass_window_step(r, t0 + k * quarter);
    EXPECT_EQ(r->time_cnt, 180);
    EXPECT_EQ(psi_bit(), 1u) << "still inside the window";
    bypass_window_step(r, t0 + 721 * quarter);
    EXPECT_EQ(psi_bit(), 0u);
    EXPECT_EQ(r->psi_change_count[p], 0);
    EXPECT_EQ(r->time_cnt, 0);
}

// A change published once the window has run its 180 s is not counted.
TEST_F(BypassOnCard, AChangeAfterTheWindowsLastSecondIsNotCounted) {
    constexpr int p = 3;
    pass({{p, 35}});
    r->time_cnt = 180;
    feed(2, vec::read_file("ts/multi_dvb.ts"));
    ASSERT_TRUE(full_cycle(p));
    EXPECT_EQ(bp(BYPASS_PROG0_NUMBER + p), 257) << "published";
    EXPECT_EQ(r->psi_change_count[p], 0);
}

TEST_P(Modes, NewPmtVersionWithTheSamePidsPublishesNothing) {
    constexpr int p = 6;
    const auto a = vec::read_file("ts/multi_dvb.ts");
    const auto v2 = vec::next_version(a, 0x1000, 0x02);
    const auto pmt_v2 = vec::section_packets(v2, 0x1000, 0x02);
    ASSERT_FALSE(pmt_v2.empty());
    pass({{p, 35}});
    feed(2, a);
    ASSERT_TRUE(full_cycle(p));
    ASSERT_EQ(r->psi_change_count[p], 1);
    reg.clear();
    feed(2, v2);
    // Any of the stream's v2 PMT packets, read out whole: they differ only
    // in their continuity counter, and the visits' pace favours one of them.
    auto read_v2 = [&] {
        for (const auto& pkt : psi->readouts(p))
            for (const auto& v : pmt_v2)
                if (std::equal(pkt.begin(), pkt.end(), v.begin())) return true;
        return false;
    };
    ASSERT_TRUE(visit_until(p, read_v2));
    ASSERT_TRUE(full_cycle(p));
    EXPECT_TRUE(reg.writes().empty());
    EXPECT_EQ(r->psi_change_count[p], 1);
}

// --- Phases that do not complete ----------------------------------------------------

// The capture unit matches the programme number, so a PMT that names another
// programme is never taken; the phase gives up after pmt_loop_count visits
// and the SDT still names the service.
TEST_F(BypassOnCard, PmtOfAnotherProgrammeIsNeverCapturedAndThePhaseGivesUp) {
    constexpr int p = 4;
    std::map<int, int> eight;
    for (int q = 0; q < 8; ++q) eight[q] = 35;  // 625 PMT visits each
    pass(eight);
    feed(2, vec::pmt_program_number(vec::read_file("ts/multi_dvb.ts"), 0x1000, 999));
    ASSERT_TRUE(visit_until(p, [&] { return r->pmt_search_count[p] == 1; }));
    // The first PMT visit is done; the phase gives up on the visit that
    // would make it pmt_loop_count + 1.
    const int visits = visits_until(p, [&] { return r->pmt_search_count[p] == 0; }, 1000);
    EXPECT_EQ(1 + visits, r->pmt_loop_count + 1);
    EXPECT_EQ(r->pmt_loop_count, 625);
    for (const auto& pkt : psi->readouts(p)) EXPECT_NE(vec::ts_pid(pkt.data()), 0x1000);
    EXPECT_EQ(bp(BYPASS_PMT0_PID + p), 0x1000);
    EXPECT_EQ(bp(BYPASS_PROG0_NUMBER + p), 257);
    ASSERT_TRUE(visit_until(p, [&] { return service(p) == "Channel One"; }));
    EXPECT_TRUE(reg.writes().empty());
    EXPECT_EQ(bp(BYPASS_V0_PID + p), kNull);
}

TEST_F(BypassOnCard, MissingSdtGivesUpAndKeepsWhatThePmtGave) {
    constexpr int p = 5;
    std::map<int, int> sixteen;
    for (int q = 0; q < 16; ++q) sixteen[q] = 35;  // 625 SDT visits each
    pass(sixteen);
    feed(2, vec::blank_pid(vec::read_file("ts/multi_dvb.ts"), 0x11));
    ASSERT_TRUE(visit_until(p, [&] { return r->pmt_flg[p] == 1; }));
    EXPECT_EQ(bp(BYPASS_V0_PID + p), 0x100);
    // The visit that parsed the PMT made the first SDT visit.
    const int visits = visits_until(p, [&] { return r->rounds[p] == 1; }, 1000);
    EXPECT_EQ(1 + visits, r->sdt_loop_count + 1);
    EXPECT_EQ(r->pat_flg[p], 0);
    EXPECT_EQ(bp(BYPASS_SERVER0_LEN + p), 0);
    EXPECT_EQ(bp(BYPASS_PROVER0_LEN + p), 0);
    EXPECT_EQ(bp(BYPASS_V0_PID + p), 0x100);
}

// Packets of one PAT section listing `n` programmes (1 to n, PMT PIDs 0x1000 on).
std::vector<std::uint8_t> pat_of_programmes(int n) {
    std::vector<std::uint8_t> sec = {0x00, 0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00};
    for (int k = 1; k <= n; ++k) {
        const int pmt = 0x1000 + k;
        sec.insert(sec.end(), {std::uint8_t(k >> 8), std::uint8_t(k), std::uint8_t(0xE0 | pmt >> 8), std::uint8_t(pmt)});
    }
    const std::size_t len = sec.size() - 3 + 4;
    sec[1] = std::uint8_t(0xB0 | len >> 8);
    sec[2] = std::uint8_t(len);
    const std::uint32_t crc = vec::mpeg_crc32(sec.data(), sec.size());
    for (int k = 0; k < 4; ++k) sec.push_back(std::uint8_t(crc >> (24 - 8 * k)));
    std::vector<std::uint8_t> ts;
    for (int c = 0; c < 16; ++c) {
        std::vector<std::uint8_t> pkt = {0x47, 0x40, 0x00, std::uint8_t(0x10 | c), 0x00};
        pkt.insert(pkt.end(), sec.begin(), sec.end());
        pkt.resize(vec::kTsPacketSize, 0xFF);
        ts.insert(ts.end(), pkt.begin(), pkt.end());
    }
    return ts;
}

// A PAT without a programme, or with 32, sends the port back to its PAT
// search; a PAT that never parses is captured again after 21 failed parses
// (in once mode the unit would otherwise hold the bad packet for good).
TEST_F(BypassOnCard, UnusablePatsKeepThePortInItsPatSearch) {
    auto bad_crc = vec::read_file("ts/multi_dvb.ts");
    for (std::size_t i = 0; i < bad_crc.size(); i += 188)
        if (vec::ts_pid(&bad_crc[i]) == 0) bad_crc[i + 8] ^= 0x40;  // transport_stream_id, CRC left
    struct Case {
        const char* what;
        std::vector<std::uint8_t> ts;
        const char* line;
    } const cases[] = {
        {"network PID only", vec::pat_network_only(vec::read_file("ts/multi_dvb.ts")),
         "#####R581 port 2 parse PAT err, research PAT\r\n"},
        {"bad CRC", bad_crc, "port:2, PAT parse err > 20 times\r\n"},
        {"32 programmes", pat_of_programmes(32), "#####R581 port 2 parse PAT err, research PAT\r\n"},
    };
    for (auto mode : {PsiCaptureMode::once, PsiCaptureMode::refresh})
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(int(mode));
            psi->set_mode(mode);
            constexpr int p = 2;
            pass({{p, 35}});
            feed(2, c.ts);
            const auto rearms = psi->unit(p).rearms;
            const int lines = out.count(c.line);
            int most_failed = 0;  // failed parses counted before a re-arm
            EXPECT_TRUE(visit_until(p, [&] {
                most_failed = std::max(most_failed, r->pat_reset_count[p]);
                return out.count(c.line) >= lines + 2;
            }));
            if (std::string(c.what) == "bad CRC") {
                EXPECT_EQ(most_failed, 20) << "re-armed at the 21st failure";
            }
            EXPECT_GE(psi->unit(p).rearms, rearms + 2);
            EXPECT_EQ(r->pmt_flg[p], 0);
            EXPECT_TRUE(reg.writes().empty());
        }
}

// --- Names -----------------------------------------------------------------------------

TEST_P(Modes, NamesArePackedFirstByteHighAndAShorterNameLeavesTheLaterWords) {
    constexpr int p = 7;
    const auto a = vec::read_file("ts/multi_dvb.ts");
    pass({{p, 35}});
    feed(2, vec::pat_first(a, 514));
    ASSERT_TRUE(full_cycle(p));
    const std::string long_name = "A service name that is forty bytes long!";
    ASSERT_EQ(long_name.size(), 40u);
    EXPECT_EQ(bp(BYPASS_SERVER0_LEN + p), 31);
    auto word = [](const std::string& s, std::size_t k) {
        std::uint32_t w = 0;
        for (std::size_t b = 0; b < 4; ++b) w = w << 8 | std::uint8_t(k * 4 + b < s.size() ? s[k * 4 + b] : 0);
        return std::int32_t(w);
    };
    const auto long_words = words(BYPASS_SERVER0_0_NAME, p);
    EXPECT_EQ(long_words[0], 0x41207365) << "\"A se\"";
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(long_words[k], word(long_name, k)) << k;
    EXPECT_EQ(provider(p), "Provider Two");

    feed(2, a);
    ASSERT_TRUE(visit_until(p, [&] { return bp(BYPASS_SERVER0_LEN + p) == 11; }));
    const auto short_words = words(BYPASS_SERVER0_0_NAME, p);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(short_words[k], word("Channel One", k)) << k;
    for (std::size_t k = 3; k < 8; ++k) EXPECT_EQ(short_words[k], long_words[k]) << k;
    EXPECT_EQ(service(p), "Channel One");
    ASSERT_TRUE(visit_until(p, [&] { return bp(BYPASS_PROVER0_LEN + p) == 8; }));
    EXPECT_EQ(provider(p), "R582 Lab");
}

// --- The thread --------------------------------------------------------------------------

// A level-2 change that lands as the allocation level starts its work is
// not lost: the level runs again before any sweep.
TEST_F(BypassOnCard, AChangeAsTheAllocationLevelStartsIsTakenUpBeforeAnySweep) {
    const int turns = shell_test::turns_before_change_taken(
        m->head,
        [&] {
            bypass_set_params(m, BYPASS_PORT_FLG, 1);
            bypass_app(m);
        },
        [&] { bypass_allocation_step(r); });
    EXPECT_EQ(turns, 0);
}

// The module's thread, activated as the command link activates it, follows
// a pass-through port; a new bypass port number (a level-2 change) makes it
// publish again under the new internal PIDs.
TEST_F(BypassOnCard, ThreadFollowsAPortOnceActivatedAndRepublishesAfterALevelTwoChange) {
    constexpr int p = 8;
    feed(2, vec::read_file("ts/multi_dvb.ts"));
    glb_link_layer = reg.link();
    r582::plat::set_time_scale(20);
    pthread_t t = bypass_pthread_start(m, 15);
    ASSERT_NE(t, pthread_t{});
    set2register_task(reg.link(), "bypass", 35, BYPASS_PORT0_NUMBER + p);
    set2register_task(reg.link(), "bypass", 1 << p, BYPASS_PORT_FLG);
    set2register_task(reg.link(), "bypass", 1, BYPASS_CTRL);
    pthread_link_app(reg.link());
    // On the thread's clock: its sweeps and the streams both run on it.
    auto wait = [&](const std::function<bool()>& ok) {
        const std::int64_t end = r582::plat::now_ms() + 2 * kVisitGuardMs;
        while (!ok() && r582::plat::now_ms() < end) r582::plat::sleep_ms(100);
        return ok();
    };
    // A pass over the port writes the video PID first and applies once all
    // it keeps is stored: the apply after the write ends the wait.
    auto published = [&](std::int32_t vpid) {
        const auto w = reg.writes();
        const std::size_t apps = reg.apps().size();
        for (const auto& x : w)
            if (x.module == "D7ctrl8" && x.id == D7CTRL_V_PID && x.value == vpid && apps > x.apps_before)
                return true;
        return false;
    };
    EXPECT_TRUE(wait([&] { return published(193) && service(p) == "Channel One"; }));
    EXPECT_EQ(reg.get("D7ctrl8", D7CTRL_V_PID), 193);
    EXPECT_EQ(dst_audio0_pid[p].load(), 194u);
    // Straight to the module, not through the recording registry the
    // thread writes into.
    bypass_set_params(m, BYPASS_PORT0_NUMBER + p, 51);
    bypass_app(m);
    feed(3, vec::read_file("ts/multi_dvb.ts"));
    EXPECT_TRUE(wait([&] { return published(225); }));
    EXPECT_EQ(reg.get("D7ctrl8", D7CTRL_V_PID), 225);
    EXPECT_EQ(reg.get("esparse", ES_PARSE_DST0_A0_PID + p), 226);
    r582::core::module_request_quit(&m->head);
    pthread_join(t, nullptr);
}

}  // namespace
