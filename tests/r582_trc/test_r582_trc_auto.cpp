// The periodic auto-management pass on a slot started through the module's
// entry: each rule as a case of a table, the programme description it
// keeps in step, and a second pass that finds nothing to do.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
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

// Calling this from a namespace-scope initialiser registers ModuleSlots before RUN_ALL_TESTS
// starts, so its set-up runs ahead of the tests. GoogleTest takes ownership of the pointer, so
// nothing here may delete it.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new ModuleSlots);

// The number also stands as a literal in expected console text such as "R582 slot:2, port:5, src
// psi change", so a change here has to be carried there.
constexpr int kSlot = 2;

// A file that cannot be opened comes back as an empty vector rather than an error, so a caller has
// to check for empty before it compares two results.
[[maybe_unused]] std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Takes exactly ES_info_length bytes, so the length must already lie within the ES_info array.
// Comparing the result with an expected vector checks length and content at once.
[[maybe_unused]] std::vector<std::uint8_t> track_info(const r582_psi_track_t& t) {
    return {t.ES_info, t.ES_info + t.ES_info_length};
}

// Gives each test direct references into the live block of one started slot. A test writes its
// inputs under R582SetLock, leaves that scope, calls pass(), then reads the corrected fields, the
// marks, the save records and the console. The helpers do no range checks.
class AutoPass : public ::testing::Test {
public:
    // Must stay declared before b and o, which are initialised from it in declaration order.
    SlotUnderTest s{kSlot};
    R582CardParamT& b = s.block();
    R582CardObj* o = s.obj();

    // sysPara is global to the process, so it is zeroed before settle(): the first pass then runs
    // with byte 5 at 0, and what it corrects is not counted against the test.
    void SetUp() override {
        std::memset(sysPara, 0, sizeof sysPara);
        settle();
    }
    // Keeps a signalling byte set by one test from reaching whatever runs next in the same
    // process.
    void TearDown() override { std::memset(sysPara, 0, sizeof sysPara); }

    r582_port_param_t& pp(int p) { return b.params.port_param[p]; }
    r582_vid_param_t& V(int p) { return pp(p).VidParams; }
    r582_aud_param_t& A(int p, int t) { return pp(p).AudParams[t]; }
    r582_logo_param_t& L(int p) { return pp(p).LogoParams; }
    r582_psi_program_t& prog(int p, int k) { return b.psiInfo[p].program[k]; }
    // Programme 0 only; other programmes go through prog(). Track 0 is the video, track 1 + n
    // carries audio n, and tracks 5 to 9 take the passed-through streams.
    r582_psi_track_t& track(int p, int t) { return prog(p, 0).track[t]; }
    // Entry n + 1 describes the input of audio n, so audio 1 pairs with entry 2 and track 2.
    // Pass-through streams start at entry 5.
    r582_es_info_param_t& es(int p, int i) { return b.card_es_info[p].es_info_param[i]; }

    // The callers release the slot's lock first, which is why their edits sit in a scope of their
    // own just before the call.
    void pass() { r582_auto_manage(o); }
    // The slot's block back at its defaults, settled.
    void fresh() {
        // Replaces the block's contents in place, so the references b and o held by the fixture
        // stay good.
        R582XmlLoadDefaultParam(kSlot, o->card_block);
        {
            // Work types and port modes live on the card object, outside the block, and some cases
            // change them. They are put back here, before the settling pass, so that it already
            // sees work type 2 and mode 1 on the ports.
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
        // Runs before the lock is taken and before anything is cleared, so that corrections the
        // starting state needs are wiped along with their marks.
        pass();
        R582SetLock lk{std::uint32_t(kSlot)};
        o->param_modified = o->port_modified = 0;
        o->resend_all = 0;
        for (auto& r : o->psi_search_req) r = 0;
        // Empties the call records that saves() counts; the console text is then drained and
        // dropped, so later checks see only what follows.
        chassis::clear_records();
        chassis::console_take();
    }
    // Counts since the last clear_records(), not since the start of the test.
    std::size_t saves() { return chassis::calls("para_save").size(); }
    // Sets one bit and leaves the other ports alone: port 5 adds 0x20. The port must be below 32
    // for the shift to be defined.
    void bypass(int p) { b.params.cardSysParam.bypass_flag |= 1u << p; }
    // Clearing all 188 bytes first supplies the ending zero, as the copy leaves it out; a name
    // therefore has to be shorter than 188. The caller holds the slot's lock.
    void psiparamstore_name(int p, const char* name) {
        std::memset(b.psiparamstore[p].server_name_st, 0, 188);
        std::memcpy(b.psiparamstore[p].server_name_st, name, std::strlen(name));
    }
};

TEST_F(AutoPass, DefaultsNeedNothing) {
    // SetUp has already run one pass, so this one meets a settled block and must neither save,
    // mark nor print.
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
    // prep runs under the slot's lock and breaks one setting; want runs after the pass and tells
    // whether the setting was put right. Both get the fixture as an argument, so the lambdas need
    // no capture.
    struct Case {
        const char* rule;
        int port;
        Fn prep;
        Check want;
        const char* msg;  // "" for a rule without one
        bool psi;         // the port's PSI search is asked for
    };
    // Has to remain a compile-time constant, because the lambdas below use it without capturing
    // it.
    constexpr int P = 5;  // chip half B of group 0
    // Each case starts from fresh(), so their order does not matter. The ports then have work type
    // 2; a case that needs the other limits sets 1 itself. A logo width of 3000 is cut to 1920
    // under type 2, while 1000 is cut to 720 under type 1.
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
             // Together with the bypass bit this makes the port follow its input's programme, so
             // both are needed for the values below to be taken over.
             t.pp(P).IpsndParams.psi_set = 1;
             r582_bypass_espass_t& r = t.b.params.bypassStat.bypass_stat[P];
             r.bypass_program_number = 77;
             r.bypass_server_name_length = 5;
             std::memcpy(r.bypass_server_name, "Sport", 5);
             // The 32 bytes are filled with no ending zero, so the pass has to cut the length from
             // 200 to 32 and also write the zero at index 32 that the check looks for.
             r.bypass_server_provider_length = 200;  // beyond the card's field
             std::memset(r.bypass_server_provider, 'p', 32);
             t.b.psiparamstore[P].stVidPid = 0x102;
             // 8191 is 0x1FFF, the highest 13-bit value and the null-packet PID. The check wants
             // audio0_pid to hold something else, while the video PID 0x102 beside it must be
             // followed.
             t.b.psiparamstore[P].stAud0Pid = 8191;  // no PID to follow
         },
         [](AutoPass& t) {
             // The input's identity must arrive both in the current store and in programme 0.
             // Reading the name as a C string also demands a zero straight after "Sport".
             const r582_psi_cur_store_t& c = t.b.psiCurStore[P];
             return c.program_number == 77 && c.server_provider_length == 32 && c.server_provider[32] == 0 &&
                    t.prog(P, 0).program_number == 77 && std::string(reinterpret_cast<const char*>(t.prog(P, 0).server_name)) == "Sport" &&
                    t.prog(P, 0).server_provider_length == 32 && t.pp(P).IpsndParams.tsVidPid == 0x102 &&
                    c.audio0_pid != 8191;
         },
         "R582 slot:2, port:5, src psi change", true},
        {"25 bypass ES pass-through", P,
         [](AutoPass& t) {
             // One reported stream is expected in entry 5, the first of the pass-through entries,
             // with its PID and type.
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
             // The stored PIDs run from 0x200 to 0x204 with no repeats, so a value copied to the
             // wrong field shows up as a mismatch.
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
             // The PIDs are kept twice, in the programme table and in IpsndParams, and both copies
             // must agree. Programme 5 is checked for the PCR PID as well, since it is not enough
             // to update programme 0. Byte 187 of the name being zero shows that the stale text
             // was cleared to the end of the field, not merely cut after "News".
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
            // The scope ends before pass(), so the lock is free again when the pass needs it.
            R582SetLock lk{std::uint32_t(kSlot)};
            c.prep(*this);
        }
        pass();
        EXPECT_TRUE(c.want(*this));
        std::string con = chassis::console_take();
        if (*c.msg) {
            // Searching with the line ending attached rejects a longer message that merely begins
            // with the same words, while other lines may still surround it.
            EXPECT_NE(con.find(std::string(c.msg) + "\r\n"), std::string::npos) << con;
        }
        // The text stops before the number, because one set-up can lead to more than one
        // correction and the count is not fixed here.
        EXPECT_NE(con.find("port=" + std::to_string(c.port) + ",r582_param_changed_check , changeCnt="),
                  std::string::npos) << con;
        // Compared with the whole mask, since a plain non-zero test would pass with only some of
        // its bits set.
        EXPECT_EQ(s.param_modified() & R582_MOD_PORT_MARK, R582_MOD_PORT_MARK);
        // The shift binds tighter than the mask: for port 5 this tests bit 0x20.
        EXPECT_NE(s.port_modified() & 1u << c.port, 0u);
        EXPECT_GE(s.resend_all(), 1);
        // Checked in one direction only: a case with psi false does not claim that no search was
        // asked for.
        if (c.psi) {
            EXPECT_EQ(o->psi_search_req[c.port], 1u);
        }
    }
}

using Bytes = std::vector<std::uint8_t>;

// Audio tracks of programme 0 follow each output standard; the chassis's
// signalling choice is one test (byte 5 is 1) for stream type and tag alike.
TEST_F(AutoPass, AudioTracksFollowTheirStandard) {
    // sys5, standard and chan are the inputs; type and info are what the track must hold after the
    // pass. An empty info means a track with no descriptor at all.
    struct Case {
        const char* what;
        std::uint8_t sys5;
        std::uint32_t standard, chan;
        std::uint8_t type;
        Bytes info;
    } cases[] = {
        {"MPEG-1 Layer II", 0, 4, 1, 0x03, {}},
        {"AAC-LC", 0, 1, 1, 0x0F, {}},
        {"HE-AAC v2", 0, 3, 1, 0x11, {}},
        {"unknown", 0, 0, 1, 0x00, {}},
        {"Dolby Digital mono", 0, 5, 0, 0x06, {0x6A, 0x03, 0xC6, 0x40, 0x08}},
        {"Dolby Digital stereo", 0, 5, 1, 0x06, {0x6A, 0x03, 0xC6, 0x42, 0x08}},
        {"Dolby Digital 5.1", 0, 5, 3, 0x06, {0x6A, 0x03, 0xC6, 0x44, 0x08}},
        {"Dolby Digital private", 1, 5, 1, 0x81, {0x81, 0x03, 0xC6, 0x42, 0x08}},
        {"byte 5 neither 0 nor 1", 2, 5, 1, 0x06, {0x6A, 0x03, 0xC6, 0x42, 0x08}},
        {"channel mode of no table", 0, 5, 2, 0x06, {0x6A, 0x01, 0x00}},
        {"Dolby Digital Plus", 0, 6, 1, 0x06, {0x0A, 0x04, 0x00, 0x00, 0x00, 0x00, 0x7A, 0x01, 0x00}},
        {"LPCM", 0, 7, 1, 0x06, {0x05, 0x04, 0x42, 0x53, 0x53, 0x44, 0x0F, 0x04, 0x48, 0x4C, 0x44, 0x20,
                                 0x0F, 0x04, 0x42, 0x58, 0x45, 0x48, 0x0F, 0x04, 0x39, 0x43, 0x30, 0x34}},
    };
    constexpr int P = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        // Set after fresh(), whose own settling pass still runs with the byte left by the case
        // before; only the pass below has to see the new value.
        sysPara[5] = c.sys5;
        {
            R582SetLock lk{std::uint32_t(kSlot)};
            // Zero keeps this audio off pass-through, which is mode 2 and would take type and
            // descriptor from the input instead of from the standard.
            A(P, 3).audEncOnoff = 0;
            A(P, 3).audOutputStandard = c.standard;
            A(P, 3).audEncChan = c.chan;
            // A stale descriptor of the same length and type must not
            // survive (without one, a stale type).
            track(P, 4).stream_type = c.info.empty() ? std::uint8_t(c.type ^ 0x40) : c.type;
            // For an empty descriptor the length is 0 before and after, so the type alone must
            // give the change away: 0x03 is planted as 0x43.
            track(P, 4).ES_info_length = std::uint16_t(c.info.size());
            std::memset(track(P, 4).ES_info, 0xEE, 1024);
        }
        pass();
        EXPECT_EQ(track(P, 4).stream_type, c.type);
        EXPECT_EQ(track_info(track(P, 4)), c.info);
        // The array was filled with 0xEE, so a zero right behind the descriptor shows that old
        // bytes are cleared and not just hidden by the length.
        EXPECT_EQ(track(P, 4).ES_info[c.info.size()], 0);
        EXPECT_EQ(o->psi_search_req[P], 1u);
        EXPECT_EQ(saves(), 1u);
        // Restarts the save count, so that the zero below speaks for the second pass alone.
        chassis::clear_records();
        pass();  // settled: nothing to redo, nothing to save
        EXPECT_EQ(saves(), 0u);
    }
}

// Pass-through audio of a port that transcodes copies the input's type and
// descriptor (bounded by what the input entry holds); on a bypassed port
// tracks 0 and 1 take the standard the card reports for the bypassed audio.
TEST_F(AutoPass, PassThroughAudioFollowsTheInput) {
    constexpr int P = 9;
    {
        R582SetLock lk{std::uint32_t(kSlot)};
        // Audio 1 is spread over three places: its settings here, its input in rcvAudFormat[1] and
        // entry 2, and its output in track 2.
        A(P, 1).audEncOnoff = 2;
        pp(P).TsRcvParams.rcvAudFormat[1] = 0x81;
        es(P, 2).es_info_length = 500;  // beyond the entry
        // Fills the entry with 1 to 188, none of them zero, so a short or shifted copy cannot
        // match.
        for (int i = 0; i < 188; ++i) es(P, 2).es_info[i] = std::uint8_t(i + 1);
        std::memset(track(P, 2).ES_info, 0xEE, 1024);
    }
    pass();
    EXPECT_EQ(track(P, 2).stream_type, 0x81);
    // Asserted rather than expected, because track_info() below reads as many bytes as this length
    // says.
    ASSERT_EQ(track(P, 2).ES_info_length, 188);
    EXPECT_EQ(track_info(track(P, 2)), Bytes(es(P, 2).es_info, es(P, 2).es_info + 188));
    EXPECT_EQ(track(P, 2).ES_info[188], 0);

    // Same length and type, other bytes: the descriptor is copied again.
    {
        R582SetLock lk{std::uint32_t(kSlot)};
        es(P, 2).es_info_length = 3;
        std::memcpy(es(P, 2).es_info, "\x0A\x01\x00", 3);
        // The track now has the right type and length but still begins with 1, 2, 3 from the first
        // pass, so only a comparison of the bytes can notice the difference.
        track(P, 2).ES_info_length = 3;
    }
    pass();
    EXPECT_EQ(track_info(track(P, 2)), (Bytes{0x0A, 0x01, 0x00}));

    // reported is what the card says about the bypassed audio, and it is mapped rather than
    // copied: 0x11 becomes 0x0F and 0x24 falls back to 0x03. With sysPara[5] at 0 even 0x81 comes
    // out as 0x06, with the same descriptor as a reported 0x06.
    struct Case {
        std::uint32_t reported;
        std::uint8_t type;
        Bytes info;
    } cases[] = {{0x03, 0x03, {}}, {0x0F, 0x0F, {}}, {0x11, 0x0F, {}}, {0x06, 0x06, {0x6A, 0x03, 0xC6, 0x42, 0x08}},
                 {0x81, 0x06, {0x6A, 0x03, 0xC6, 0x42, 0x08}}, {0x24, 0x03, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        fresh();
        {
            R582SetLock lk{std::uint32_t(kSlot)};
            bypass(P);
            A(P, 1).audEncOnoff = 2;
            A(P, 1).audOutputStandard = 7;  // the card's report decides
            // The audio type sits above bit 16 and the video format in the low byte: a reported
            // 0x81 gives 0x00810302.
            b.params.SysStat.port_extend_state[P].byPassVidFormat = c.reported << 16 | 0x0302;
        }
        pass();
        EXPECT_EQ(track(P, 2).stream_type, c.type);
        EXPECT_EQ(track_info(track(P, 2)), c.info);
    }
    // The port is still bypassed from the last case, so only the index 2 keeps the function from
    // writing. The value 9 is used by no case here, which makes an overwrite visible.
    std::uint32_t standard = 9;
    r582_get_bypass_audio_streamtype(2, &standard, P, o);  // track 2 is not followed
    EXPECT_EQ(standard, 9u);
}

TEST_F(AutoPass, PassThroughStreamsFillFiveTracks) {
    constexpr int P = 11;
    {
        R582SetLock lk{std::uint32_t(kSlot)};
        // Enables eight entries, 5 to 12, for five tracks. With entry 6 dropped for want of a PID,
        // 5, 7, 8, 9 and 10 fill the tracks, and 11 and 12 must lose their enable flag.
        for (int i = 5; i <= 12; ++i) {
            es(P, i).pass_enable = 1;
            es(P, i).element_pid = std::uint16_t(0x400 + i);
            // Kept apart from element_pid so that the check can tell which of the two the track
            // announces; it has to be this one.
            es(P, i).pass_dst_pid = std::uint16_t(0x500 + i);
            es(P, i).stream_type = std::uint8_t(0x80 + i);
            es(P, i).es_info_length = 2;
            es(P, i).es_info[0] = 0x52;
            es(P, i).es_info[1] = std::uint8_t(i);
        }
        es(P, 6).element_pid = 0;  // nothing to pass
        // The last of the five tracks starts switched off, so the pass has to enable it and not
        // just fill it in.
        track(P, 9).enable = 0;
    }
    pass();
    std::vector<int> kept;
    for (int i = 5; i <= 19; ++i)
        if (es(P, i).pass_enable) kept.push_back(i);
    EXPECT_EQ(kept, (std::vector<int>{5, 7, 8, 9, 10}));
    // Kept streams close up without gaps: for n = 1, track 6 must carry entry 7, with PID 0x507
    // and type 0x87.
    for (int n = 0; n < 5; ++n) {
        SCOPED_TRACE(n);
        const r582_psi_track_t& t = track(P, 5 + n);
        EXPECT_EQ(t.enable, 1);
        EXPECT_EQ(t.elementary_PID, 0x500 + kept[std::size_t(n)]);
        EXPECT_EQ(t.stream_type, 0x80 + kept[std::size_t(n)]);
        EXPECT_EQ(track_info(t), (Bytes{0x52, std::uint8_t(kept[std::size_t(n)])}));
    }
    EXPECT_EQ(saves(), 1u);
    EXPECT_EQ(o->psi_search_req[P], 1u);
    // The semicolon after "port" belongs to the expected text, which names the dropped entry 6.
    EXPECT_NE(chassis::console_take().find("R582, slot:2, port;11, espass_index:6, enable\r\n"), std::string::npos);

    {
        R582SetLock lk{std::uint32_t(kSlot)};
        // Leaves entries 5, 7 and 10, so entry 10 must move up from track 9 to track 7 with PID
        // 0x50A, and tracks 8 and 9 must be switched off again.
        es(P, 8).pass_enable = 0;
        es(P, 9).pass_enable = 0;
    }
    pass();
    EXPECT_EQ(track(P, 7).elementary_PID, 0x500 + 10);
    EXPECT_EQ(track(P, 7).enable, 1);
    EXPECT_EQ(track(P, 8).enable, 0);
    EXPECT_EQ(track(P, 9).enable, 0);
}

// Rendition programmes of a group head take programme 0's video type, as
// many as the mode gives and never beyond the programme table.
TEST_F(AutoPass, RenditionProgrammesTakeTheVideoType) {
    constexpr int P = 8;
    // The mode is not simply a count: 0 updates one programme, and 6, the value a port off
    // multi-screen is set to, updates none. 0xFFFFFFFF must also update none, as taking it for a
    // count would run far past the table.
    struct Case {
        std::uint32_t mode;
        int updated;  // programmes 1 .. updated
    } cases[] = {{0, 1}, {3, 3}, {5, 5}, {6, 0}, {0xFFFFFFFF, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fresh();
        {
            R582SetLock lk{std::uint32_t(kSlot)};
            // Mode 2 makes the port a multi-screen one; fresh() has just put it back to 1, so it
            // is set again for each case.
            o->port_mode[P] = 2;
            V(P).vidEncoderType = 1;  // MPEG-2
            pp(P).MultiScreenParams.multi_screen_mode = c.mode;
            // Plants a stale type and a cleared enable flag in programmes 1 to 9, so that touched
            // and untouched ones can be told apart afterwards.
            for (int k = 1; k < 10; ++k) {
                prog(P, k).track[0].stream_type = 0x1B;
                prog(P, k).track[0].enable = 0;
            }
        }
        pass();
        EXPECT_EQ(track(P, 0).stream_type, 0x02);
        for (int k = 1; k < 10; ++k) {
            // With mode 3, programmes 1 to 3 must turn to 0x02 and enabled, while 4 to 9 keep 0x1B
            // and stay off.
            bool want = k <= c.updated;
            EXPECT_EQ(prog(P, k).track[0].stream_type, want ? 0x02 : 0x1B) << k;
            EXPECT_EQ(prog(P, k).track[0].enable, want ? 1 : 0) << k;
        }
    }
}

// A port in every kind of state: bypassed with its input followed, a
// multi-screen group, pass-through streams, Dolby Digital under private
// signalling. One pass corrects and saves once; the next finds nothing:
// the file stays byte for byte, nothing is saved, marked or printed.
TEST_F(AutoPass, SecondPassChangesNothing) {
    {
        R582SetLock lk{std::uint32_t(kSlot)};
        sysPara[5] = 1;
        bypass(3);
        pp(3).IpsndParams.psi_set = 1;
        r582_bypass_espass_t& r = b.params.bypassStat.bypass_stat[3];
        r.bypass_program_number = 12;
        // The name fills the field with no ending zero and the provider is empty: the two ends of
        // the length range, both of which must settle in a single pass.
        r.bypass_server_name_length = 32;
        std::memset(r.bypass_server_name, 'S', 32);
        r.bypass_server_provider_length = 0;
        r.bypass_ts_count = 2;
        r.bypass_ts_pid[0] = 0x610;
        r.bypass_ts_pid[1] = 0x611;
        // If this were compared unnarrowed with the 0x06 that fits a stream type, it would look
        // changed on each pass and be saved again and again.
        r.bypass_ts_stream_type[0] = 0x106;  // wider than a stream type
        r.bypass_ts_stream_type[1] = 0x06;
        // Audio type 0x81 above bit 16 and video format 0x1B in the low byte; both pass-through
        // audios set below depend on the former.
        b.params.SysStat.port_extend_state[3].byPassVidFormat = 0x81031B;
        A(3, 0).audEncOnoff = 2;
        A(3, 1).audEncOnoff = 2;
        o->port_mode[12] = 2;
        pp(12).MultiScreenParams.multi_screen_mode = 3;
        A(14, 0).audOutputStandard = 5;
        A(14, 0).audEncChan = 2;
        A(15, 1).audOutputStandard = 7;
        // Seven enabled entries for five tracks, each claiming 900 descriptor bytes where an entry
        // holds 188, so both the dropping and the cutting must be stable by the second pass.
        for (int i = 5; i <= 11; ++i) {
            es(20, i).pass_enable = 1;
            es(20, i).element_pid = std::uint16_t(0x700 + i);
            es(20, i).pass_dst_pid = std::uint16_t(0x800 + i);
            es(20, i).es_info_length = 900;
        }
        L(21).logoDtW = 5000;
        V(22).vidEncBitRate = 1;
        V(22).vidEncoderType = 1;
        psiparamstore_name(23, "Twenty-four");
    }
    pass();
    EXPECT_EQ(saves(), 1u);  // one save for the whole pass
    const std::string path = chassis::xml_file_path(kSlot);
    const Bytes file = file_bytes(path);
    // A missing file reads as empty, and two empty results would make the comparison at the end
    // pass for nothing.
    ASSERT_FALSE(file.empty());
    {
        // Cleared by hand because settle() would run a pass of its own, and that would be the
        // second pass, with its effects wiped before they could be checked.
        R582SetLock lk{std::uint32_t(kSlot)};
        o->param_modified = o->port_modified = 0;
        o->resend_all = 0;
        for (auto& r : o->psi_search_req) r = 0;
    }
    chassis::clear_records();
    chassis::console_take();
    // Has to be a copy: b refers to the live block, so a reference kept here would only compare
    // the block with itself.
    const auto before = std::make_unique<R582CardParamT>(b);

    pass();
    EXPECT_EQ(saves(), 0u);
    EXPECT_TRUE(s.idle());
    for (int p = 0; p < R582_PORT_NUM; ++p) EXPECT_EQ(o->psi_search_req[p], 0u) << p;
    EXPECT_EQ(chassis::console_take(), "");
    EXPECT_EQ(std::memcmp(before.get(), &b, sizeof b), 0);
    // The second pass saved nothing, so the file on disk proves little by itself. Writing the
    // block out once more shows that it still yields the same bytes as the first save.
    r582_para_save(kSlot);
    EXPECT_EQ(file_bytes(path), file);
}

// The programme description changes only under the slot's lock: a PSI
// answer being built, or anything else that holds the lock, never sees a
// track half rewritten.
TEST_F(AutoPass, TracksChangeOnlyUnderTheSlotsLock) {
    constexpr int P = 6;
    std::atomic<bool> done{false};
    // Checks the track under the lock while the main thread keeps switching its standard. The lock
    // is released at the end of each turn, which lets the pass in between.
    std::thread reader([&] {
        const Bytes ac3{0x6A, 0x03, 0xC6, 0x42, 0x08};
        R582PsiSchInfo req{};
        req.slot = kSlot;
        req.port = P;
        while (!done.load()) {
            R582SetLock lk{std::uint32_t(kSlot)};
            const r582_psi_track_t& t = track(P, 1);
            // Only two states count as whole: type 0x03 with no descriptor, or 0x06 with all five
            // bytes. Type 0x06 with length 0, for instance, is a half-written track. The reader
            // may start before the first switch, so the settled default has to be one of the two
            // as well.
            bool whole = (t.stream_type == 0x03 && t.ES_info_length == 0) ||
                         (t.stream_type == 0x06 && track_info(t) == ac3);
            EXPECT_TRUE(whole) << int(t.stream_type) << " " << t.ES_info_length;
            req.pid = prog(P, 0).program_map_PID;
            // Builds a real PSI answer while the lock is held, with the PID read afresh in the
            // same turn.
            R582PsiSearch(&req);
        }
    });
    for (int i = 0; i < 8; ++i) {
        {
            R582SetLock lk{std::uint32_t(kSlot)};
            // Even turns choose standard 4 and odd ones 5, so successive passes have to rewrite
            // both type and descriptor.
            A(P, 0).audOutputStandard = i % 2 ? 5 : 4;
        }
        pass();
    }
    done = true;
    // The thread refers to locals of this test, so it must have ended before they go out of scope.
    reader.join();
}

// What the pass puts in the description is what the chassis's PSI search
// of the port reads back: the PMT announces the Dolby Digital track with
// its descriptor, the SDT names the service the port was given.
TEST_F(AutoPass, PsiSearchAnswersWhatThePassDescribed) {
    constexpr int P = 10;
    {
        R582SetLock lk{std::uint32_t(kSlot)};
        A(P, 0).audOutputStandard = 5;
        A(P, 0).audEncChan = 3;
        psiparamstore_name(P, "Evening");
        b.psiparamstore[P].program_number_st = 0x321;
    }
    pass();
    ASSERT_EQ(o->psi_search_req[P], 1u);
    bb_set_psi_search(kSlot, P);  // as the delivery task does for a flagged port
    // The search finishes apart from the call that starts it, so its record is read only after
    // this wait succeeds.
    ASSERT_TRUE(chassis::wait_psi_searches(kLongWait));
    // pmt and sdt point into this object's tables, so it has to outlive them.
    const auto rec = chassis::psi_search_record(kSlot, P);
    const chassis::PsiSearchTable* pmt = nullptr;
    const chassis::PsiSearchTable* sdt = nullptr;
    for (const auto& t : rec.tables) {
        if (t.pid == prog(P, 0).program_map_PID && !t.packets.empty()) pmt = &t;
        // 0x11 is the PID that DVB assigns to the SDT.
        if (t.pid == 0x11 && !t.packets.empty()) sdt = &t;
    }
    ASSERT_TRUE(pmt && sdt);

    // The PMT section's ES loop, behind the pointer field.
    const auto& k = pmt->packets[0];
    // Four header bytes come first, then the pointer field at index 4. A pointer of 0 puts the
    // section at index 5.
    const std::uint8_t* sec = k.data() + 5 + k[4];
    int len = (sec[1] & 0x0F) << 8 | sec[2];
    // The ES loop starts after 12 fixed bytes and the programme descriptors. The section length
    // counts from byte 3 and includes the 4-byte CRC: a length of 23 ends the loop at 22, which
    // with no programme descriptors leaves 10 bytes, one entry with a five-byte descriptor.
    int at = 12 + ((sec[10] & 0x0F) << 8 | sec[11]), end = 3 + len - 4;
    bool found = false;
    // An entry has five bytes ahead of its descriptor, and these must fit before the CRC.
    while (at + 5 <= end) {
        int pid = (sec[at + 1] & 0x1F) << 8 | sec[at + 2];
        int info = (sec[at + 3] & 0x0F) << 8 | sec[at + 4];
        if (pid == track(P, 1).elementary_PID) {
            // Without this flag, a PMT that lacks the track would skip the checks inside and let
            // the test pass.
            found = true;
            EXPECT_EQ(sec[at], 0x06);
            EXPECT_EQ(Bytes(sec + at + 5, sec + at + 5 + info), (Bytes{0x6A, 0x03, 0xC6, 0x44, 0x08}));
        }
        at += 5 + info;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(sec[3] << 8 | sec[4], 0x321);  // programme number

    // Skips the packet header and pointer field, then looks for the name anywhere in the rest.
    // Building the string from iterators keeps zero bytes from ending it early.
    const auto& q = sdt->packets[0];
    std::string text(q.begin() + 5, q.end());
    EXPECT_NE(text.find("Evening"), std::string::npos);
}

}  // namespace
