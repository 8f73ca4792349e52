// The periodic auto-management pass on a slot started through the module's
// entry: each rule as a case of a table, the programme description it
// keeps in step, and a second pass that finds nothing to do.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/chassis/chassis_sim.h"
#include "r582_trc/r582_auto.h"
#include "r582_trc/r582_cmd.h"
#include "r582_trc/r582_limits.h"
#include "r582_trc/r582_psi_search.h"
#include "tests/r582_trc/trc_fixture.h"

namespace chassis = r582::chassis;
using namespace r582::test;

namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new ModuleSlots);

constexpr int kSlot = 2;

[[maybe_unused]] std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

[[maybe_unused]] std::vector<std::uint8_t> track_info(const r582_psi_track_t& t) {
    return {t.ES_info, t.ES_info + t.ES_info_length};
}

class AutoPass : public ::testing::Test {
public:
    SlotUnderTest s{kSlot};
    R582CardParamT& b = s.block();
    R582CardObj* o = s.obj();

    void SetUp() override {
        std::memset(sysPara, 0, sizeof sysPara);
        settle();
    }
    void TearDown() override { std::memset(sysPara, 0, sizeof sysPara); }

    r582_port_param_t& pp(int p) { return b.params.port_param[p]; }
    r582_vid_param_t& V(int p) { return pp(p).VidParams; }
    r582_aud_param_t& A(int p, int t) { return pp(p).AudParams[t]; }
    r582_logo_param_t& L(int p) { return pp(p).LogoParams; }
    r582_psi_program_t& prog(int p, int k) { return b.psiInfo[p].program[k]; }
    r582_psi_track_t& track(int p, int t) { return prog(p, 0).track[t]; }
    r582_es_info_param_t& es(int p, int i) { return b.card_es_info[p].es_info_param[i]; }

    void pass() { r582_auto_manage(o); }
    // The slot's block back at its defaults, settled.
    void fresh() {
        R582XmlLoadDefaultParam(kSlot, o->card_block);
        {
            R582SetLock lk{std::uint32_t(kSlot)};
            o->card_work_type = 1;
            for (int p = 0; p < R582_PORT_NUM; ++p) {
                o->port_work_type[p] = 2;
                o->port_mode[p] = 1;
            }
        }
        settle();
    }
    // A pass, then the marks, requests, records and console cleared.
    void settle() {
        pass();
        R582SetLock lk{std::uint32_t(kSlot)};
        o->param_modified = o->port_modified = 0;
        o->resend_all = 0;
        for (auto& r : o->psi_search_req) r = 0;
        chassis::clear_records();
        chassis::console_take();
    }
    std::size_t saves() { return chassis::calls("para_save").size(); }
    void bypass(int p) { b.params.cardSysParam.bypass_flag |= 1u << p; }
};

TEST_F(AutoPass, DefaultsNeedNothing) {
    pass();
    EXPECT_EQ(saves(), 0u);
    EXPECT_TRUE(s.idle());
    EXPECT_EQ(chassis::console_take(), "");
}

// Every rule of the port check: what a case sets up, the field the rule
// corrects, and its console line. Each correction marks the port's blocks.
TEST_F(AutoPass, EachRuleCorrectsAndMarksThePort) {
    using Fn = std::function<void(AutoPass&)>;
    using Check = std::function<bool(AutoPass&)>;
    struct Case {
        const char* rule;
        int port;
        Fn prep;
        Check want;
        const char* msg;  // "" for a rule without one
        bool psi;         // the port's PSI search is asked for
    };
    constexpr int P = 5;  // chip half B of group 0
    const Case cases[] = {
        {"2 coding mode", P, [](AutoPass& t) { t.V(P).vidEncRes = 0; t.b.params.SysStat.inputFramerate[P] = 3; t.V(P).vidCodingMode = 1; },
         [](AutoPass& t) { return t.V(P).vidCodingMode == 4; }, "video coding mode changed , para sava", false},
        {"3 output res", P, [](AutoPass& t) { t.o->port_work_type[P] = 1; t.V(P).vidEncRes = 3; },
         [](AutoPass& t) { return t.V(P).vidEncRes == 0; }, "video output res changed , para sava", false},
        {"4 h264 profile", P, [](AutoPass& t) { t.b.params.SysStat.inputFramerate[P] = 3; t.V(P).vidAvcProfile = 0; },
         [](AutoPass& t) { return t.V(P).vidAvcProfile == 3; }, "h264 video profile changed , para sava", false},
        {"5 h264 level", P, [](AutoPass& t) { t.V(P).vidEncRes = 0; t.b.params.SysStat.inputRes[P] = 1920u << 16 | 1080; t.V(P).vidAvcLevel = 5; },
         [](AutoPass& t) { return t.V(P).vidAvcLevel == 0; }, "h264 video level changed , para sava", false},
        {"6 mpeg2 level", P, [](AutoPass& t) { t.V(P).vidEncRes = 8; t.V(P).vidMpeg2Level = 9; },
         [](AutoPass& t) { return t.V(P).vidMpeg2Level == 8; }, "mpeg2 video level changed , para sava", false},
        {"7 gop max", P, [](AutoPass& t) { t.V(P).vidEncSetFr = 16; t.V(P).vidEncGopStrMax = 5; },
         [](AutoPass& t) { return t.V(P).vidEncGopStrMax == 2; }, "video GopStrMax changed , para sava", false},
        {"8 gop min", P, [](AutoPass& t) { t.V(P).vidEncSetFr = 17; t.V(P).vidEncGopStrMin = 4; },
         [](AutoPass& t) { return t.V(P).vidEncGopStrMin == 2; }, "video GopStrMin changed , para sava", false},
        {"9 frame rate", P, [](AutoPass& t) { t.V(P).vidEncRes = 0; t.V(P).vidEncSetFr = 3; },
         [](AutoPass& t) { return t.V(P).vidEncSetFr == 0; }, "r582_set_framerate_limit changed , para sava", false},
        {"10 audio work mode", P, [](AutoPass& t) { t.A(P, 0).audEncOnoff = 1; },
         [](AutoPass& t) { return t.A(P, 0).audEncOnoff == 2; }, "r582_audio_work_mode_limit changed , para sava", false},
        {"11 aac/ac3 channels", P, [](AutoPass& t) { t.o->port_work_type[P] = 1; t.A(P, 1).audEncChan = 3; },
         [](AutoPass& t) { return t.A(P, 1).audEncChan == 1; }, "r582_aac_ac3_channel_limit changed , para sava", false},
        {"12 audio para", P, [](AutoPass& t) { t.b.params.SysStat.firmwareVersion = 2; t.A(P, 2).audOutputStandard = 5; },
         [](AutoPass& t) { return t.A(P, 2).audOutputStandard == 4; }, "r582_set_audio_para_limit changed , changeFlag  = 1", false},
        {"13 video bit rate", P, [](AutoPass& t) { t.V(P).vidEncoderType = 0; t.V(P).vidEncBitRate = 99000000; },
         [](AutoPass& t) { return t.V(P).vidEncBitRate == 15000000; }, "r582_video_bitrate_limit changed , para sava", false},
        {"14 aspect ratio", P, [](AutoPass& t) { t.V(P).vidEncRes = 0; t.V(P).vidAspectRatio = 1; },
         [](AutoPass& t) { return t.V(P).vidAspectRatio == 3; }, "d7 ratio auto changed , para sava", false},
        // The frame-rate rule has taken a multi-screen port's own rate by then.
        {"9, 15 multi-screen frame rate", 4, [](AutoPass& t) { t.o->port_mode[4] = 2; t.V(4).vidEncSetFr = 3; },
         [](AutoPass& t) { return t.V(4).vidEncSetFr == 0; }, "r582_set_framerate_limit changed , para sava", false},
        {"15 multi-screen psi_set", 4, [](AutoPass& t) { t.o->port_mode[4] = 2; t.pp(4).IpsndParams.psi_set = 1; },
         [](AutoPass& t) { return t.pp(4).IpsndParams.psi_set == 0; }, "", true},
        {"15 multi-screen PCR on video", 4,
         [](AutoPass& t) { t.o->port_mode[4] = 2; t.prog(4, 0).PCR_PID = t.prog(4, 0).track[0].elementary_PID; },
         [](AutoPass& t) { return t.pp(4).MultiScreenParams.video_pcr_en == 1; }, "d7 Set video_pid == pcr_pid changed , para sava", true},
        {"15 PCR on video off a multi-screen port", P, [](AutoPass& t) { t.pp(P).MultiScreenParams.video_pcr_en = 1; },
         [](AutoPass& t) { return t.pp(P).MultiScreenParams.video_pcr_en == 0; }, "video_pcr_en changed, para sava", true},
        {"16 logos off under VBR", P, [](AutoPass& t) { t.V(P).vidEncRateCtrl = 2; t.L(P).logoOnoff[3] = 1; },
         [](AutoPass& t) { return t.L(P).logoOnoff[3] == 0; }, "port:5 logoOnoff[3] auto changed , para sava", false},
        {"16 EAS display mode", P, [](AutoPass& t) { t.V(P).vidEncRateCtrl = 2; t.L(P).logoDisplayMode = 0; },
         [](AutoPass& t) { return t.L(P).logoDisplayMode == 2; }, "port:5 EAS_logoDisplayMode auto changed , para sava", false},
        {"17 logo position", P, [](AutoPass& t) { t.b.params.cardSysParam.configB[0] = 7; t.L(P).logoPosX[1] = 800; },
         [](AutoPass& t) { return t.L(P).logoPosX[1] == 719; }, "port:5 logo_position[1] auto changed , para sava", false},
        {"18 EAS loop speed", P, [](AutoPass& t) { t.L(P).logoType[0] = 2; t.L(P).logoLoopCount = 1; t.L(P).logoScrollSpeed = 0; },
         [](AutoPass& t) { return t.L(P).logoScrollSpeed == 5; }, "port:5, EAS loop speed auto changed, para sava", false},
        {"19 MPEG-2 rate control", P, [](AutoPass& t) { t.V(P).vidEncoderType = 1; t.V(P).vidEncRateCtrl = 4; },
         [](AutoPass& t) { return t.V(P).vidEncRateCtrl == 0; }, "", false},
        {"19 MPEG-2 scene change", P, [](AutoPass& t) { t.V(P).vidEncoderType = 1; t.V(P).vidSceneChangeDetection = 2; },
         [](AutoPass& t) { return t.V(P).vidSceneChangeDetection == 1; }, "", false},
        {"20 no 4:3 in HD", P,
         [](AutoPass& t) { t.V(P).vidEncRes = 1; t.V(P).vidFpgaSetAspectRatio = 3; t.V(P).vidAspectRatio = 0; },
         [](AutoPass& t) { return t.V(P).vidAspectRatio == 3; }, "not support 4x3, ratio auto changed , para sava", false},
        {"21 multi-screen mode off", P, [](AutoPass& t) { t.pp(P).MultiScreenParams.multi_screen_mode = 2; },
         [](AutoPass& t) { return t.pp(P).MultiScreenParams.multi_screen_mode == 6; }, "", false},
        {"22 bypass video format", P, [](AutoPass& t) { t.bypass(P); t.b.params.SysStat.port_extend_state[P].byPassVidFormat = 0x0302; },
         [](AutoPass& t) { return t.pp(P).TsRcvParams.rcvVidFormat == 0x02; }, "", false},
        {"23 EAS time", P, [](AutoPass& t) { t.L(P).logoType[0] = 2; t.L(P).logoDisplayMode = 0; t.L(P).logoDisplayDuration[1] = 0; },
         [](AutoPass& t) { return t.L(P).logoDisplayDuration[1] == 1440 && t.L(P).logoOnoff[0] == 1; },
         "r582_eas_limit changed ,para sava ", false},
        {"24 logo width HD", P, [](AutoPass& t) { t.L(P).logoDtW = 3000; },
         [](AutoPass& t) { return t.L(P).logoDtW == 1920; }, "", false},
        {"24 logo width SD", P, [](AutoPass& t) { t.o->port_work_type[P] = 1; t.L(P).logoDtW = 1000; },
         [](AutoPass& t) { return t.L(P).logoDtW == 720; }, "", false},
        {"25 bypass follows its input", P,
         [](AutoPass& t) {
             t.bypass(P);
             t.pp(P).IpsndParams.psi_set = 1;
             r582_bypass_espass_t& r = t.b.params.bypassStat.bypass_stat[P];
             r.bypass_program_number = 77;
             r.bypass_server_name_length = 5;
             std::memcpy(r.bypass_server_name, "Sport", 5);
             r.bypass_server_provider_length = 200;  // beyond the card's field
             std::memset(r.bypass_server_provider, 'p', 32);
             t.b.psiparamstore[P].stVidPid = 0x102;
             t.b.psiparamstore[P].stAud0Pid = 8191;  // no PID to follow
         },
         [](AutoPass& t) {
             const r582_psi_cur_store_t& c = t.b.psiCurStore[P];
             return c.program_number == 77 && c.server_provider_length == 32 && c.server_provider[32] == 0 &&
                    t.prog(P, 0).program_number == 77 && std::string(reinterpret_cast<const char*>(t.prog(P, 0).server_name)) == "Sport" &&
                    t.prog(P, 0).server_provider_length == 32 && t.pp(P).IpsndParams.tsVidPid == 0x102 &&
                    c.audio0_pid != 8191;
         },
         "R582 slot:2, port:5, src psi change", true},
        {"25 bypass ES pass-through", P,
         [](AutoPass& t) {
             t.bypass(P);
             r582_bypass_espass_t& r = t.b.params.bypassStat.bypass_stat[P];
             r.bypass_ts_count = 1;
             r.bypass_ts_pid[0] = 0x300;
             r.bypass_ts_stream_type[0] = 6;
         },
         [](AutoPass& t) { return t.es(P, 5).element_pid == 0x300 && t.es(P, 5).stream_type == 6; },
         "R582 slot:2, port:5, espass change", true},
        {"26 output identity", P,
         [](AutoPass& t) {
             r582_psi_store_t& st = t.b.psiparamstore[P];
             st.program_number_st = 300;
             st.program_map_PID_st = 0x200;
             st.PCR_PID_st = 0x201;
             st.stVidPid = 0x202;
             st.stAud0Pid = 0x203;
             st.stAud1Pid = 0x204;
             std::memset(st.server_name_st, 0, 188);
             std::memcpy(st.server_name_st, "News", 4);
             std::memset(t.prog(P, 0).server_name, 'x', 188);  // a longer stale name
         },
         [](AutoPass& t) {
             const r582_psi_program_t& p0 = t.prog(P, 0);
             const r582_ts_snd_param_t& ts = t.pp(P).IpsndParams;
             return p0.program_number == 300 && p0.program_map_PID == 0x200 && p0.PCR_PID == 0x201 &&
                    t.prog(P, 5).PCR_PID == 0x201 && ts.tsPcrPid == 0x201 && p0.track[0].elementary_PID == 0x202 &&
                    ts.tsVidPid == 0x202 && p0.track[1].elementary_PID == 0x203 && ts.tsAud0Pid == 0x203 &&
                    p0.track[2].elementary_PID == 0x204 && ts.tsAud1Pid == 0x204 && p0.server_name_length == 4 &&
                    std::memcmp(p0.server_name, "News\0\0", 6) == 0 && p0.server_name[187] == 0;
         },
         "", true},
        {"27 no VBR under statmux", P, [](AutoPass& t) { t.pp(P).StatmuxParams.statmuxMode = 2; t.V(P).vidEncRateCtrl = 1; },
         [](AutoPass& t) { return t.V(P).vidEncRateCtrl == 0; }, "statmux open do not allow set vbr, para sava", false},
        {"28 no loudness control on pass-through", P, [](AutoPass& t) { t.A(P, 0).audEncOnoff = 2; t.A(P, 0).audAlcMode = 1; },
         [](AutoPass& t) { return t.A(P, 0).audAlcMode == 0; }, "audio ALC do not allow set R582_PASS, para sava", false},
        // Slot-wide: corrected in the check of the first port.
        {"29 system rate", 0, [](AutoPass& t) { t.b.params.cardSysParam.set_fpga_sys_rate = 5; },
         [](AutoPass& t) { return t.b.params.cardSysParam.set_fpga_sys_rate == R582_DEFAULT_SYS_RATE; },
         "set_fpga_sys_rate, auto change, para sava", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        fresh();
        {
            R582SetLock lk{std::uint32_t(kSlot)};
            c.prep(*this);
        }
        pass();
        EXPECT_TRUE(c.want(*this));
        std::string con = chassis::console_take();
        if (*c.msg) {
            EXPECT_NE(con.find(std::string(c.msg) + "\r\n"), std::string::npos) << con;
        }
        EXPECT_NE(con.find("port=" + std::to_string(c.port) + ",r582_param_changed_check , changeCnt="),
                  std::string::npos) << con;
        EXPECT_EQ(s.param_modified() & R582_MOD_PORT_MARK, R582_MOD_PORT_MARK);
        EXPECT_NE(s.port_modified() & 1u << c.port, 0u);
        EXPECT_GE(s.resend_all(), 1);
        if (c.psi) {
            EXPECT_EQ(o->psi_search_req[c.port], 1u);
        }
    }
}

}  // namespace
