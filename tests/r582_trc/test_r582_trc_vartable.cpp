// The variable table, id by id: what a set stores (read back by a get, which
// is not always the value set), the exact marks it leaves, a refusal for
// every guard and the cases where the rules put the old value back; then
// the ids with texts, pointers and commands, and the whole id range at its
// boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/chassis/chassis_sim.h"
#include "platform/common/fileroot.h"
#include "r582_trc/r582_back.h"
#include "r582_trc/r582_pending.h"
#include "r582_trc/r582_snmp.h"
#include "r582_trc/r582_var.h"
#include "tests/r582_trc/trc_fixture.h"

using namespace r582;
using r582::test::SlotUnderTest;
using r582::test::Marks;

namespace {

constexpr int kSlot = 1;

constexpr Marks N{0, 0, 0};
constexpr Marks C{0xFF0E7F, 0xFFFFFF, 0};
constexpr Marks P(int port) { return {0xE7F, 1u << port, 1}; }
constexpr Marks kReload{0xFF0F7F, 0xFFFFFF, 0};

using Prep = std::function<void(R582CardParamT&, R582CardObj&)>;
constexpr std::int64_t kSkip = -1;

r582_port_param_t& PP(R582CardParamT& b, int p) { return b.params.port_param[p]; }
r582_vid_param_t& V(R582CardParamT& b, int p) { return PP(b, p).VidParams; }
r582_aud_param_t& A(R582CardParamT& b, int p, int t) { return PP(b, p).AudParams[t]; }
r582_logo_param_t& L(R582CardParamT& b, int p) { return PP(b, p).LogoParams; }
r582_sys_param_config_t& CS(R582CardParamT& b) { return b.params.cardSysParam; }
r582_psi_program_t& PG(R582CardParamT& b, int p, int i) { return b.psiInfo[p].program[i]; }

// A slot at its defaults with nothing pending; every field a case reads
// starts from here.
struct TableSlot {
    SlotUnderTest s{kSlot};
    TableSlot() {
        R582SetLock lk{std::uint32_t(kSlot)};
        s.obj()->logo_clear_arg = 0;
        s.obj()->reboot_count = s.obj()->reload_count = 0;
        sysPara[5] = 0;
        chassis::console_take();
    }
    R582CardParamT& b() { return s.block(); }
    R582CardObj& o() { return *s.obj(); }
    Marks marks() { return {s.param_modified(), s.port_modified(), s.resend_all()}; }
    bool psi(std::uint32_t port) {
        R582SetLock lk{std::uint32_t(kSlot)};
        return port < 24 && s.obj()->psi_search_req[port] != 0;
    }
};

struct Case {
    const char* what;
    std::uint32_t id, port, index;
    std::uintptr_t value;
    Prep prep;
    std::int64_t get;  // what a get of the id gives afterwards, or kSkip
    Marks marks;
    bool psi = false;
    std::function<void(R582CardParamT&, R582CardObj&)> check = nullptr;
};

void run(const std::vector<Case>& cases) {
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TableSlot t;
        if (k.prep) k.prep(t.b(), t.o());
        EXPECT_EQ(R582_SetVar(kSlot, k.port, k.index, k.id, k.value), 0) << k.id;
        if (k.get != kSkip) {
            EXPECT_EQ(R582_GetVar(kSlot, k.port, k.index, k.id, nullptr), std::uintptr_t(k.get)) << k.id;
        }
        EXPECT_EQ(t.marks(), k.marks) << k.id;
        EXPECT_EQ(t.psi(k.port), k.psi) << k.id;
        if (k.check) k.check(t.b(), t.o());
    }
}

std::uintptr_t u(std::int32_t v) { return std::uint32_t(v); }
Prep mpeg2(int p) {
    return [p](R582CardParamT& b, R582CardObj&) { V(b, p).vidEncoderType = 1; };
}
Prep progressive(int p) {
    return [p](R582CardParamT& b, R582CardObj&) { b.params.SysStat.inputFramerate[p] = 0x10003; };
}

TEST(VarTable, CardWords) {
    run({
        {"card reset manner", 1907, 0, 0, 1, nullptr, 1, C},
        {"card reset manner ignores the port", 1907, 200, 9, 1, nullptr, 1, C},
        {"the stored value marks nothing", 1907, 0, 0, 0, nullptr, 0, N},
        {"firmware reload manner", 1908, 0, 0, 2, nullptr, 2, C},
        {"input error process", 1909, 0, 0, 1, nullptr, 1, C},
        {"output error process", 1910, 0, 0, 1, nullptr, 1, C},
        {"groups in use", 2131, 0, 0, 2, nullptr, 2, C},
        {"groups in use: three at most", 2131, 0, 0, 5, nullptr, 1, N},
        {"group channel: the get gives the group's number", 2132, 0, 1, 9, nullptr, 2, C,
         false, [](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(CS(b).statmuxChannel[1], 9u); }},
        {"group maximum over SNMP's port 254", 2133, 254, 2, 3000000, nullptr, 3000000, C},
        {"group maximum clamped", 2133, 0, 0, 20000000, nullptr, 5000000, N},
        {"group minimum", 2134, 254, 0, 900000, nullptr, 900000, C},
        {"group system rate", 2135, 254, 0, 30000000, nullptr, 30000000, C},
        {"group system rate out of range", 2135, 0, 0, 100, nullptr, 20000000, N},
        {"group source pattern", 2136, 254, 1, 1, nullptr, 1, C},
        {"group 3 does not exist", 2136, 0, 3, 1, nullptr, std::int64_t(R582_VAR_NONE), N},
        {"group shown on the statistics page", 2143, 0, 0, 2, nullptr, 2, N},
        {"PCR rebuild", 2146, 0, 0, 1, nullptr, 1, C},
        {"chip failure alarm", 2148, 0, 0, 0, nullptr, 0, C},
        {"chip VDC/ADC reads", 2149, 0, 0, 0, nullptr, 0, C},
        {"card system rate: the default while the groups do not set it", 2150, 0, 0, 100000000, nullptr, 260000000,
         N},
        {"card system rate: the groups' sum", 2150, 0, 0, 100000000,
         [](R582CardParamT& b, R582CardObj&) {
             CS(b).set_o_sys_rate_ctl = 1;
             for (int p = 0; p < 24; ++p) PP(b, p).StatmuxParams.statmuxMode = 2;
         },
         20000000, C},
        {"system rate switch", 2151, 0, 0, 1, nullptr, 1, C},
        {"card block resent", 1803, 0, 0, 1, nullptr, kSkip, {R582_MOD_SYS, 0, 1}},
        {"card block resent: 0 does nothing", 1804, 0, 0, 0, nullptr, kSkip, N},
    });
}

TEST(VarTable, Commands) {
    run({
        {"reboot", 1911, 0, 0, 1, nullptr, 0, {R582_MOD_SHELL, 0, 0}, false,
         [](R582CardParamT&, R582CardObj& o) { EXPECT_EQ(o.shell_cmd, std::uint32_t(R582_SHELL_REBOOT)); }},
        {"reload all chips", 1911, 0, 0, 2, nullptr, 0, {R582_MOD_SHELL, 0, 0}, false,
         [](R582CardParamT&, R582CardObj& o) {
             EXPECT_EQ(o.shell_cmd, std::uint32_t(R582_SHELL_RELOAD_FIRMWARE));
             EXPECT_EQ(o.shell_arg, 7u);
         }},
        {"clear counters", 1911, 0, 0, 3, nullptr, 0, {R582_MOD_SHELL, 0, 0}, false,
         [](R582CardParamT&, R582CardObj& o) { EXPECT_EQ(o.shell_cmd, std::uint32_t(R582_SHELL_CLEAR_CC)); }},
        {"get the log", 1911, 0, 0, 4, nullptr, 0, {R582_MOD_SHELL, 0, 0}, false,
         [](R582CardParamT&, R582CardObj& o) { EXPECT_EQ(o.shell_cmd, std::uint32_t(R582_SHELL_GET_LOG)); }},
        {"no such command", 1911, 0, 0, 9, nullptr, 0, N},
        {"file update", 1797, 0, 0, 3, nullptr, 0, {R582_MOD_UPDATE, 0, 0}, false,
         [](R582CardParamT&, R582CardObj& o) { EXPECT_EQ(o.update_file_type, 3u); }},
        {"no such file type", 1797, 0, 0, 7, nullptr, 0, N, false,
         [](R582CardParamT&, R582CardObj& o) { EXPECT_EQ(o.update_file_type, 0u); }},
        {"reload of the slot: 0 does nothing", 1538, 0, 0, 0, nullptr, kSkip, N},
    });
}

TEST(VarTable, StatmuxOfAPort) {
    run({
        {"the group's port number: the get gives the port's", 2137, 3, 0, 9, nullptr, 4, P(3), false,
         [](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(PP(b, 3).StatmuxParams.statmuxPort, 9u); }},
        {"ABR maximum", 2138, 3, 0, 4000000, nullptr, 4000000, P(3)},
        {"ABR minimum", 2139, 3, 0, 500000, nullptr, 500000, P(3)},
        {"ABR rate", 2140, 3, 0, 2500000, nullptr, 2500000, P(3)},
        {"weight", 2141, 3, 0, 25, nullptr, 25, P(3)},
        {"joining an MPEG-2 group", 2142, 3, 0, 2, nullptr, 2, P(3)},
        {"an H.264 input cannot join an MPEG-2 group", 2142, 3, 0, 2,
         [](R582CardParamT& b, R582CardObj&) { PP(b, 3).TsRcvParams.rcvVidFormat = 27; }, 0, N},
        {"joining a group ends VBR", 2142, 3, 0, 2, [](R582CardParamT& b, R582CardObj&) { V(b, 3).vidEncRateCtrl = 1; },
         2, P(3), false, [](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(V(b, 3).vidEncRateCtrl, 0u); }},
        {"a multi-screen port stays out", 2142, 4, 0, 2, [](R582CardParamT&, R582CardObj& o) { o.port_mode[4] = 2; },
         0, P(4)},
    });
}

constexpr std::uintptr_t kMinus5 = std::uintptr_t(std::intptr_t(-5));

TEST(VarTable, Video) {
    run({
        {"video on/off: 1812 reads it", 1813, 3, 0, 0, nullptr, 0, P(3), true,
         [](R582CardParamT&, R582CardObj&) { EXPECT_EQ(R582_GetVar(kSlot, 3, 0, 1812, nullptr), 0u); }},
        {"video on/off out of range", 1813, 3, 0, 2, nullptr, 1, N},
        {"encoder type", 1814, 3, 0, 1, nullptr, 1, P(3)},
        {"resolution", 1815, 3, 0, 8, nullptr, 8, P(3)},
        {"an SD code on an HD port is put back", 1815, 3, 0, 13,
         [](R582CardParamT& b, R582CardObj&) { V(b, 3).vidEncRes = 8; }, 8, N},
        {"an HD code on an SD port is put back", 1815, 3, 0, 5,
         [](R582CardParamT& b, R582CardObj& o) { o.port_work_type[3] = 1, V(b, 3).vidEncRes = 8; }, 8, N},
        {"no code above 17", 1815, 3, 0, 18, nullptr, 0, N},
        // Values below zero compare as such, through SNMP and the web form alike.
        {"a bit rate below zero: the H.264 HD minimum", 1816, 3, 0, kMinus5, nullptr, 500000, P(3)},
        {"a bit rate below zero: the MPEG-2 SD minimum", 1816, 3, 0, kMinus5,
         [](R582CardParamT& b, R582CardObj& o) { o.port_work_type[3] = 1, V(b, 3).vidEncoderType = 1; }, 600000, P(3)},
        {"a GOP length below zero keeps the stored one", 1819, 3, 0, kMinus5,
         [](R582CardParamT& b, R582CardObj&) { V(b, 3).vidEncGopLen = 25; }, 25, N},
        {"GOP structure maximum", 1817, 3, 0, 5, nullptr, 5, P(3)},
        {"GOP structure maximum out of range", 1817, 3, 0, 0, nullptr, 4, N},
        {"GOP structure of a baseline profile stays 1", 1817, 3, 0, 5,
         [](R582CardParamT& b, R582CardObj&) { V(b, 3).vidAvcProfile = 0, V(b, 3).vidEncGopStrMax = 1; }, 1, N},
        {"GOP structure minimum", 1818, 3, 0, 3, nullptr, 3, P(3)},
        {"GOP structure minimum above the maximum", 1818, 3, 0, 5, nullptr, 1, N},
        {"coding mode", 1820, 3, 0, 2, nullptr, 2, P(3)},
        {"frame coding on an interlaced input is put back", 1820, 3, 0, 1,
         [](R582CardParamT& b, R582CardObj&) { V(b, 3).vidCodingMode = 2; }, 2, N},
        {"rate control", 1821, 3, 0, 1, nullptr, 1, P(3)},
        {"rate control 4 on MPEG-2", 1821, 3, 0, 4, mpeg2(3), 0, N},
        {"VBR in a group is put back, still marked", 1821, 3, 0, 1,
         [](R582CardParamT& b, R582CardObj&) { PP(b, 3).StatmuxParams.statmuxMode = 2, V(b, 3).vidEncRateCtrl = 2; },
         2, P(3)},
        {"scene change detection", 1822, 3, 0, 0, nullptr, 0, P(3)},
        {"scene change detection out of range", 1822, 3, 0, 2, nullptr, 1, N},
        {"aspect ratio", 1823, 3, 0, 0, nullptr, 0, P(3)},
        {"unlock control", 1824, 3, 0, 7, nullptr, 7, P(3)},
        {"test pattern", 1825, 3, 0, 0, nullptr, 0, P(3)},
        {"capture TBC", 1826, 3, 0, 0, nullptr, 0, P(3)},
        {"preprocessor", 1827, 3, 0, 0, nullptr, 0, P(3)},
        {"H.264 profile", 1828, 3, 0, 3, nullptr, 3, P(3)},
        {"H.264 profile 1 becomes 4", 1828, 3, 0, 1, nullptr, 4, N},
        {"H.264 profile on MPEG-2", 1828, 3, 0, 3, mpeg2(3), 4, N},
        {"baseline on an interlaced input becomes main", 1828, 3, 0, 0, nullptr, 3, P(3)},
        {"baseline on a progressive input", 1828, 3, 0, 0, progressive(3), 0, P(3), false,
         [](R582CardParamT& b, R582CardObj&) {
             EXPECT_EQ(V(b, 3).vidEncGopStrMax, 1u);
             EXPECT_EQ(V(b, 3).vidEncCabac, 0u);
         }},
        {"H.264 level held to the input's", 1829, 3, 0, 40, nullptr, 31, P(3)},
        {"H.264 level on MPEG-2", 1829, 3, 0, 40, mpeg2(3), 0, N},
        {"CABAC", 1830, 3, 0, 0, nullptr, 0, P(3)},
        {"CABAC of a baseline profile stays off", 1830, 3, 0, 1,
         [](R582CardParamT& b, R582CardObj&) { V(b, 3).vidAvcProfile = 0, V(b, 3).vidEncCabac = 0; }, 0, N},
        {"IDR", 1831, 3, 0, 5, nullptr, 5, P(3)},
        {"IDR out of range", 1831, 3, 0, 300, nullptr, 1, N},
        {"MPEG-2 profile: any value is 3", 1832, 3, 0, 1,
         [](R582CardParamT& b, R582CardObj& o) { mpeg2(3)(b, o), V(b, 3).vidMpeg2Profile = 0; }, 3, P(3)},
        {"MPEG-2 profile 1 over a stored 3", 1832, 3, 0, 1, mpeg2(3), 3, N},
        {"MPEG-2 profile on H.264", 1832, 3, 0, 1, [](R582CardParamT& b, R582CardObj&) { V(b, 3).vidMpeg2Profile = 0; },
         0, N},
        {"MPEG-2 level", 1833, 3, 0, 4,
         [](R582CardParamT& b, R582CardObj& o) { mpeg2(3)(b, o), V(b, 3).vidEncRes = 3; }, 4, P(3)},
        {"MPEG-2 high level on 720p is put back", 1833, 3, 0, 8,
         [](R582CardParamT& b, R582CardObj& o) { mpeg2(3)(b, o), V(b, 3).vidEncRes = 3; }, 0, N},
        {"MPEG-2 level on H.264", 1833, 3, 0, 4, nullptr, 0, N},
        {"closed GOP", 1834, 3, 0, 0, nullptr, 0, P(3)},
        {"AFD input mode", 1905, 3, 0, 4, nullptr, 4, P(3)},
        {"AFD input mode out of range", 1905, 3, 0, 5, nullptr, 0, N},
        {"AFD code", 1906, 3, 0, 3, nullptr, 3, P(3)},
        {"AFD code out of range over a stored one out of range: the default 16", 1906, 3, 0, 17,
         [](R582CardParamT& b, R582CardObj&) { V(b, 3).vidAfdCode = 20; }, 16, P(3)},
        {"end-to-end delay", 1918, 3, 0, 4000, nullptr, 4000, P(3)},
        {"end-to-end delay out of range", 1918, 3, 0, 100, nullptr, 4500, N},
        {"end-to-end delay with rate control 4", 1918, 3, 0, 4000,
         [](R582CardParamT& b, R582CardObj&) { V(b, 3).vidEncRateCtrl = 4; }, 4500, N},
        {"input PCR adjust", 2111, 3, 0, u(-1500), nullptr, std::int64_t(u(-1500)), P(3)},
        {"input PCR adjust out of range", 2111, 3, 0, u(-1501), nullptr, 0, N},
        {"FPGA aspect ratio: the rule makes it 3 again", 2112, 3, 0, 1, nullptr, 3, P(3)},
        {"FPGA aspect ratio on a resolution that keeps it", 2112, 3, 0, 1,
         [](R582CardParamT& b, R582CardObj&) { V(b, 3).vidEncRes = 8; }, 1, P(3)},
        {"VBR target", 2113, 3, 0, 20, [](R582CardParamT& b, R582CardObj&) { V(b, 3).vidEncRateCtrl = 1; }, 20, P(3)},
        {"VBR target without VBR", 2113, 3, 0, 20, nullptr, 30, N},
        {"output frame rate", 2144, 3, 0, 7, [](R582CardParamT& b, R582CardObj&) { V(b, 3).vidEncRes = 5; }, 7, P(3)},
        {"an output frame rate following the input is put back", 2144, 3, 0, 5, nullptr, 0, N},
        {"60p on 1080 lines is put back", 2144, 3, 0, 7,
         [](R582CardParamT& b, R582CardObj&) { V(b, 3).vidEncRes = 2, V(b, 3).vidEncSetFr = 5; }, 5, N},
        {"a port that is no port", 1816, 24, 0, 4000000, nullptr, std::int64_t(R582_VAR_NONE), N},
    });
}

TEST(VarTable, Audio) {
    auto transcode = [](int t) {
        return [t](R582CardParamT& b, R582CardObj&) { A(b, 3, t).audEncOnoff = 3; };
    };
    auto all_off = [](R582CardParamT& b, R582CardObj&) {
        for (int t = 0; t < 4; ++t) A(b, 3, t).audEncOnoff = 0;
    };
    run({
        {"track 0 off clears its PSI track", 1840, 3, 0, 0, nullptr, 0, P(3), true,
         [](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(PG(b, 3, 0).track[1].enable, 0); }},
        {"track 0 encoding becomes pass-through", 1840, 3, 0, 1, nullptr, 2, P(3), true},
        {"track 1 transcoding on an SD half passes", 1841, 3, 0, 3, nullptr, 2, P(3), true},
        {"track 1 transcoding on an HD half", 1841, 3, 0, 3,
         [](R582CardParamT& b, R582CardObj&) { CS(b).configA[0] = 8; }, 3, P(3), true},
        {"work mode out of range", 1841, 3, 0, 4, nullptr, 0, N},
        {"track 2", 1842, 3, 0, 3, nullptr, 3, P(3), true},
        {"track 2 out of range keeps its default", 1842, 3, 0, 9, [](R582CardParamT& b, R582CardObj&) {
             A(b, 3, 2).audEncOnoff = 7;
         }, 1, P(3), true},
        {"track 3 transcoding becomes encoding", 1843, 3, 0, 3, nullptr, 1, P(3), true},
        {"track 3 without video stays off", 1843, 3, 0, 3,
         [](R582CardParamT& b, R582CardObj&) { V(b, 3).vidCapSel = 0; }, 0, N},
        {"output standard", 1844, 3, 0, 1, nullptr, 1, P(3), true},
        {"output standard 8", 1844, 3, 0, 8, nullptr, 4, N},
        {"output standard of a track that does not transcode", 1845, 3, 0, 5, nullptr, 4, N},
        {"track 1 output standard 7 is track 0's only", 1845, 3, 0, 7, transcode(1), 4, N},
        {"track 1 output standard", 1845, 3, 0, 5, transcode(1), 5, P(3), true},
        {"left level", 1848, 3, 0, 9, nullptr, 9, P(3)},
        {"left level of an idle track", 1851, 3, 0, 2, nullptr, 2, P(3)},
        {"surround level", 1852, 3, 0, 3, nullptr, 3, P(3)},
        {"centre level", 1856, 3, 0, 4, nullptr, 4, P(3)},
        {"centre level out of range", 1856, 3, 0, 10, nullptr, 1, N},
        {"volume", 1864, 3, 0, 20, nullptr, 20, P(3)},
        {"volume of a track that does not transcode", 1865, 3, 0, 20, nullptr, 0, N},
        {"aligned PES", 1868, 3, 0, 1, nullptr, 1, P(3), false, [](R582CardParamT&, R582CardObj&) {
             EXPECT_NE(chassis::console_text().find("R582_SetVar_aud0PesAlign=1\r\n"), std::string::npos);
             EXPECT_NE(chassis::console_text().find("R582_GetVar_aud0PesAlign=1\r\n"), std::string::npos);
         }},
        {"channels: Layer II multichannel is stereo, still marked", 1872, 3, 0, 3, nullptr, 1, P(3), true},
        {"channels of track 1", 1873, 3, 0, 0, transcode(1), 0, P(3), true},
        {"channels of track 1: no multichannel", 1873, 3, 0, 3, transcode(1), 1, N},
        {"channels of track 2 ask no search", 1874, 3, 0, 0, transcode(2), 0, P(3)},
        {"delay of track 0", 1876, 3, 0, 100, nullptr, 100, P(3)},
        {"delay of track 1 that does not transcode", 1877, 3, 0, 100, nullptr, 0, N},
        {"delay of track 2", 1878, 3, 0, 55, transcode(2), 55, P(3)},
        {"delay of track 2 that does not transcode", 1878, 3, 0, 55, nullptr, 0, N},
        // The card marks a delay it never got with 0xFFFFFFFF or 0xFFFFFFFE: both read as 0.
        {"delay of track 2 stored as 0xFFFFFFFE", 1878, 3, 0, 0xFFFFFFFEu, transcode(2), 0, P(3)},
        {"delay of track 3 stored as 0xFFFFFFFF", 1879, 3, 0, 0xFFFFFFFFu, transcode(3), 0, P(3)},
        {"delay of track 3 stored as 0xFFFFFFFD", 1879, 3, 0, 0xFFFFFFFDu, transcode(3), 0xFFFFFFFDu, P(3)},
        {"sample rate", 1880, 3, 0, 1, nullptr, 1, P(3)},
        {"sample rate out of range", 1880, 3, 0, 3, nullptr, 0, N},
        {"sample rate with no track transcoding", 1880, 3, 0, 1,
         [](R582CardParamT& b, R582CardObj&) { A(b, 3, 0).audEncOnoff = 2; }, 0, N},
        {"loudness control", 1881, 3, 0, 1, nullptr, 1, P(3)},
        {"loudness control with every track off", 1881, 3, 0, 1, all_off, 0, N},
        {"target loudness", 1882, 3, 0, u(-20), nullptr, std::int64_t(u(-20)), P(3)},
        {"loudness mode", 1883, 3, 0, 1, nullptr, 1, P(3)},
        {"AAC mode", 1884, 3, 0, 1, [](R582CardParamT& b, R582CardObj&) { A(b, 3, 0).audOutputStandard = 1; }, 1,
         P(3)},
        {"AAC mode of a Layer II track", 1884, 3, 0, 1, nullptr, 0, N},
        {"AAC mode of a track that does not transcode", 1885, 3, 0, 1,
         [](R582CardParamT& b, R582CardObj&) { A(b, 3, 1).audOutputStandard = 1; }, 0, N},
    });
}

TEST(VarTable, ProgrammeZeroPsi) {
    // Port 3 of slot 1: g = 27, PIDs from P = 864: PMT 912, PCR 913, video 914, audio 915 to 918.
    auto st = [](R582CardParamT& b) -> r582_psi_store_t& { return b.psiparamstore[3]; };
    auto ts = [](R582CardParamT& b) -> r582_ts_snd_param_t& { return PP(b, 3).IpsndParams; };
    run({
        {"PMT PID, mirrored", 1887, 3, 0, 200, nullptr, 200, P(3), true,
         [st](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(st(b).program_map_PID_st, 200u); }},
        {"PMT PID of a followed input is not mirrored", 1887, 3, 0, 200,
         [ts](R582CardParamT& b, R582CardObj&) { ts(b).psi_set = 1; }, 200, P(3), true,
         [st](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(st(b).program_map_PID_st, 912u); }},
        {"PMT PID on the PCR PID", 1887, 3, 0, 913, nullptr, 912, N},
        {"PMT PID above 8191", 1887, 3, 0, 9000, nullptr, 912, N},
        {"PCR on the video PID", 1888, 3, 0, 914, nullptr, 914, P(3), true,
         [ts, st](R582CardParamT& b, R582CardObj&) {
             for (int i = 0; i < 6; ++i) EXPECT_EQ(PG(b, 3, i).PCR_PID, 914) << i;
             EXPECT_EQ(ts(b).tsPcrPid, 914u);
             EXPECT_EQ(st(b).PCR_PID_st, 914u);
         }},
        {"PCR on an audio PID", 1888, 3, 0, 915, nullptr, 913, N},
        {"PCR on audio 1's PID", 1888, 3, 0, 916, nullptr, 913, N},
        {"video on the PCR PID", 1889, 3, 0, 913, nullptr, 913, P(3), true,
         [ts, st](R582CardParamT& b, R582CardObj&) {
             EXPECT_EQ(ts(b).tsVidPid, 913u);
             EXPECT_EQ(st(b).stVidPid, 913u);
         }},
        {"video on the PMT PID", 1889, 3, 0, 912, nullptr, 914, N},
        {"audio 0", 1890, 3, 0, 300, nullptr, 300, P(3), true,
         [ts, st](R582CardParamT& b, R582CardObj&) {
             EXPECT_EQ(ts(b).tsAud0Pid, 300u);
             EXPECT_EQ(st(b).stAud0Pid, 300u);
         }},
        {"audio 0 on audio 1", 1890, 3, 0, 916, nullptr, 915, N},
        {"audio 1", 1891, 3, 0, 301, nullptr, 301, P(3), true,
         [ts](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(ts(b).tsAud1Pid, 301u); }},
        {"audio 2", 1892, 3, 0, 302, nullptr, 302, P(3), true,
         [ts, st](R582CardParamT& b, R582CardObj&) {
             EXPECT_EQ(ts(b).tsAud2Pid, 302u);
             EXPECT_EQ(st(b).stAud2Pid, 302u);
         }},
        {"audio 2 on audio 3", 1892, 3, 0, 918, nullptr, 917, N},
        {"audio 3", 1893, 3, 0, 303, nullptr, 303, P(3), true,
         [st](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(st(b).stAud3Pid, 303u); }},
        {"audio 3 on video", 1893, 3, 0, 914, nullptr, 918, N},
        {"programme number", 1894, 3, 0, 77, nullptr, 77, P(3), true,
         [st](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(st(b).program_number_st, 77u); }},
        {"programme number above 16 bits", 1894, 3, 0, 70000, nullptr, 28, N},
        {"output follows the input", 1897, 3, 0, 1, nullptr, 1, P(3), true},
    });
}

TEST(VarTable, Logos) {
    auto type = [](int slot, std::uint32_t t) {
        return [slot, t](R582CardParamT& b, R582CardObj&) { L(b, 3).logoType[slot] = t; };
    };
    auto crawl = [](R582CardParamT& b, R582CardObj&) { L(b, 3).logoType[0] = 2; };
    run({
        {"logo on", 1919, 3, 2, 1, nullptr, 1, P(3)},
        {"logo slot 6", 1919, 3, 6, 1, nullptr, std::int64_t(R582_VAR_NONE), N},
        {"x on an SD half is held inside", 1922, 3, 2, 1000, nullptr, 719, P(3)},
        {"x on an HD half", 1922, 3, 2, 1000, [](R582CardParamT& b, R582CardObj&) { CS(b).configA[0] = 8; }, 1000,
         P(3)},
        {"y on an SD half is held inside", 1923, 3, 2, 600, nullptr, 575, P(3)},
        {"type", 1924, 3, 2, 2, nullptr, 2, P(3)},
        {"opacity", 1925, 3, 2, 50, nullptr, 50, P(3)},
        {"scroll mode", 2093, 3, 2, 1, type(2, 1), 1, P(3)},
        {"scroll mode of an empty slot", 2093, 3, 2, 1, nullptr, 0, N},
        {"scroll mode of logo slot 7", 2093, 3, 7, 1, type(1, 1), 0, N},
        {"scroll speed", 2094, 3, 2, 10, type(2, 1), 10, P(3)},
        {"scroll speed out of range", 2094, 3, 2, 25, type(2, 1), 5, N},
        {"display mode 2 hides the crawl", 2095, 3, 0, 2,
         [](R582CardParamT& b, R582CardObj&) { L(b, 3).logoType[0] = 2, L(b, 3).logoOnoff[0] = 1; }, 2, P(3), false,
         [](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(L(b, 3).logoOnoff[0], 0u); }},
        {"display mode under rate control 2", 2095, 3, 0, 1,
         [crawl](R582CardParamT& b, R582CardObj& o) { crawl(b, o), V(b, 3).vidEncRateCtrl = 2; }, 0, N},
        {"display mode while an image update is pending", 2095, 3, 0, 1,
         [crawl](R582CardParamT& b, R582CardObj& o) { crawl(b, o), o.update_ports = 1u << 3; }, 0, N},
        {"display mode of a logo that is no crawl", 2095, 3, 0, 1, type(0, 1), 0, N},
        {"window 0 hour", 2096, 3, 0, 10, nullptr, 10, N},
        {"window 1 minute", 2101, 3, 0, 30, nullptr, 30, N, false,
         [](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(L(b, 3).logoDisplayTimeM[1], 30u); }},
        {"window 2 length", 2107, 3, 0, 60, nullptr, 60, N, false,
         [](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(L(b, 3).logoDisplayDuration[2], 60u); }},
        {"loop count of a crawl at speed 0", 2109, 3, 0, 3,
         [crawl](R582CardParamT& b, R582CardObj& o) { crawl(b, o), L(b, 3).logoScrollSpeed = 0; }, 3, P(3), false,
         [](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(L(b, 3).logoScrollSpeed, 5u); }},
        {"download toggles", 2110, 3, 0, 7, nullptr, 1, N},
        {"download toggles back", 2110, 3, 0, 7, [](R582CardParamT& b, R582CardObj&) { L(b, 3).logoDownLoad = 1; }, 0,
         N},
        {"width on HD", 2145, 3, 2, 1500, type(2, 1), 1500, P(3)},
        {"width on SD", 2145, 3, 2, 1500,
         [](R582CardParamT& b, R582CardObj& o) { L(b, 3).logoType[2] = 1, o.port_work_type[3] = 1; }, 500, N},
        {"width of an empty slot", 2145, 3, 2, 600, nullptr, 500, N},
    });
}

TEST(VarTable, MultiScreen) {
    auto ms = [](std::uint32_t mode) {
        return [mode](R582CardParamT& b, R582CardObj& o) {
            o.port_mode[4] = 2;
            PP(b, 4).MultiScreenParams.multi_screen_mode = mode;
        };
    };
    run({
        {"mode 1 on a group head", 1912, 4, 0, 1, nullptr, 1, kReload, true,
         [](R582CardParamT& b, R582CardObj& o) {
             EXPECT_EQ(o.port_mode[4], 2u);
             EXPECT_EQ(b.psiInfo[4].program_count, 2);
             EXPECT_EQ(o.shell_cmd, std::uint32_t(R582_SHELL_RELOAD_FIRMWARE));
             EXPECT_EQ(o.shell_arg, 7u);
         }},
        {"mode 6 ends multi-screen", 1912, 4, 0, 6, ms(2), 6, kReload, true,
         [](R582CardParamT& b, R582CardObj& o) {
             EXPECT_EQ(o.port_mode[4], 1u);
             EXPECT_EQ(b.psiInfo[4].program_count, 1);
         }},
        {"mode 7 keeps the stored mode", 1912, 4, 0, 7, nullptr, 6, N},
        {"not a group head", 1912, 5, 0, 1, nullptr, 6, N},
        {"a group head of SD", 1912, 4, 0, 1, [](R582CardParamT&, R582CardObj& o) { o.port_work_type[4] = 1; }, 6, N},
        {"rendition width", 2114, 4, 1, 400, nullptr, 400, P(4)},
        {"rendition width held to its class", 2114, 4, 1, 2000,
         [ms](R582CardParamT& b, R582CardObj& o) { ms(1)(b, o), PP(b, 4).MultiScreenParams.res[1] = 0; }, 1280, P(4)},
        {"rendition height", 2115, 4, 1, 300, nullptr, 300, P(4)},
        {"rendition bit rate", 2116, 4, 1, 1500000, nullptr, 1500000, P(4)},
        {"rendition bit rate held to rendition 1's", 2116, 4, 1, 9000000, ms(1), 8000000, P(4)},
        // 640x360 H.264: the floor of a rendition above 480 wide is 300000
        {"a rendition bit rate below zero: the floor", 2116, 4, 1, kMinus5,
         [ms](R582CardParamT& b, R582CardObj& o) {
             ms(1)(b, o);
             auto& m = PP(b, 4).MultiScreenParams;
             m.res[1] = 0, m.width[1] = 640, m.height[1] = 360;
         },
         300000, P(4)},
        {"rendition CABAC", 2117, 4, 1, 1, nullptr, 1, P(4)},
        {"rendition profile", 2118, 4, 1, 4, nullptr, 4, P(4)},
        {"rendition level", 2119, 4, 1, 30, nullptr, 30, P(4)},
        {"rendition GOP structure", 2120, 4, 1, 6, nullptr, 6, P(4)},
        {"rendition GOP structure out of range", 2120, 4, 1, 7, nullptr, 4, N},
        {"rendition resolution", 2121, 4, 1, 12, nullptr, 12, P(4)},
        {"rendition coding mode", 2122, 4, 1, 4, nullptr, 4, P(4)},
        {"rendition 6", 2116, 4, 6, 1500000, nullptr, std::int64_t(R582_VAR_NONE), N},
        {"programme number of rendition 1", 2123, 4, 1, 999, ms(2), 999, P(4), true},
        {"programme number of rendition 0 is mirrored", 2123, 4, 0, 999, ms(2), 999, P(4), true,
         [](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(b.psiparamstore[4].program_number_st, 999u); }},
        {"a programme number another rendition uses", 2123, 4, 1, 51, ms(2), 50, N},
        {"programme number of a port that is not multi-screen", 2123, 4, 1, 999, nullptr, 50, N},
        // Port 4 of slot 1: P = 896; M = 48: programme k has PMT 1536 + 5k + 56, video 1536 + 5k + 58.
        {"PCR of rendition 0", 2124, 4, 0, 500, ms(2), 500, P(4), true,
         [](R582CardParamT& b, R582CardObj&) {
             EXPECT_EQ(PP(b, 4).IpsndParams.tsPcrPid, 500u);
             EXPECT_EQ(b.psiparamstore[4].PCR_PID_st, 500u);
         }},
        {"PCR of rendition 1 is programme 0's", 2124, 4, 1, 600,
         [](R582CardParamT& b, R582CardObj& o) { o.port_mode[4] = 2, PG(b, 4, 1).PCR_PID = 999; }, 945, P(4), true,
         [](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(PP(b, 4).IpsndParams.tsPcrPid, 600u); }},
        {"PCR on the programme's PMT", 2124, 4, 1, 1597, ms(2), 945, N},
        {"PCR on rendition 2's video", 2124, 4, 0, 1604, ms(2), 945, N},
        {"PCR on a video PID that carries a PCR", 2124, 4, 0, 1604,
         [ms](R582CardParamT& b, R582CardObj& o) { ms(2)(b, o), PG(b, 4, 3).PCR_PID = 1604; }, 1604, P(4), true},
        {"video of rendition 1", 2125, 4, 1, 700, ms(2), 700, P(4), true,
         [](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(PP(b, 4).IpsndParams.multiScreenVideoPid[0], 700u); }},
        {"video of rendition 0", 2125, 4, 0, 700, ms(2), 700, P(4), true,
         [](R582CardParamT& b, R582CardObj&) {
             EXPECT_EQ(PP(b, 4).IpsndParams.tsVidPid, 700u);
             EXPECT_EQ(b.psiparamstore[4].stVidPid, 700u);
         }},
        {"video on another rendition's PMT", 2125, 4, 1, 1602, ms(2), 1599, N},
        {"video above 8191", 2125, 4, 1, 9000, ms(2), 1599, N},
        {"audio 0 of rendition 0", 2126, 4, 0, 710, ms(2), 710, P(4), true,
         [](R582CardParamT& b, R582CardObj&) {
             EXPECT_EQ(PP(b, 4).IpsndParams.tsAud0Pid, 710u);
             EXPECT_EQ(b.psiparamstore[4].stAud0Pid, 710u);
         }},
        {"audio 0 of rendition 2 reads 8190", 2126, 4, 2, 710, ms(2), 8190, P(4), true},
        {"audio 0 on the PCR", 2126, 4, 0, 945, ms(2), 947, N},
        {"audio 1 of rendition 0", 2127, 4, 0, 711, ms(2), 711, P(4), true,
         [](R582CardParamT& b, R582CardObj&) { EXPECT_EQ(PP(b, 4).IpsndParams.tsAud1Pid, 711u); }},
        {"PMT of rendition 2", 2128, 4, 2, 720, ms(2), 720, P(4), true},
        {"PMT of rendition 2 on rendition 1's video", 2128, 4, 2, 1599, ms(2), 1602, N},
        {"PMT of rendition 2 on a PCR on video", 2128, 4, 2, 1604,
         [ms](R582CardParamT& b, R582CardObj& o) { ms(2)(b, o), PG(b, 4, 3).PCR_PID = 1604; }, 1602, N},
    });
}


std::string text_at(std::uintptr_t v) { return v && v != R582_VAR_NONE ? reinterpret_cast<const char*>(v) : "<none>"; }

TEST(VarTable, ReadOnlyValues) {
    struct Case {
        const char* what;
        std::uint32_t id, port, index;
        Prep prep;
        std::uintptr_t want;
    } cases[] = {
        {"input port", 1601, 5, 0, nullptr, 5},
        {"the port another card asks for", 1665, 5, 0, nullptr, 5},
        {"port", 1835, 23, 0, nullptr, 23},
        {"one", 1604, 0, 0, nullptr, 1},
        {"one", 1667, 0, 0, nullptr, 1},
        {"zero", 1607, 0, 0, nullptr, 0},
        {"zero", 1902, 0, 0, nullptr, 0},
        {"one", 1903, 0, 0, nullptr, 1},
        {"sample rate", 1904, 0, 0, nullptr, 96000},
        {"configuration A", 1795, 0, 0, [](R582CardParamT& b, R582CardObj&) { CS(b).configA[0] = 8; }, 8},
        {"configuration B", 1796, 0, 0, nullptr, 7},
        {"output rate of a locked encoder", 1608, 3, 0,
         [](R582CardParamT& b, R582CardObj&) {
             b.params.SysStat.vidEncLock[3] = 1;
             b.params.SysStat.vid_o_bitrate[3] = 0x50064;  // the high half is no count
             b.params.SysStat.aud0_o_bitrate[3] = 20;
         },
         480},
        {"output rate of an idle encoder", 1608, 3, 0,
         [](R582CardParamT& b, R582CardObj&) { b.params.SysStat.vid_o_bitrate[3] = 100; }, 0},
        {"logo information", 1920, 3, 5,
         [](R582CardParamT& b, R582CardObj&) { b.params.SysStat.port_extend_state[3].logo_info[5] = 0x01000200; },
         0x01000200},
        {"logo information of slot 6", 1920, 3, 6, nullptr, R582_VAR_NONE},
        {"update state", 1798, 0, 0, [](R582CardParamT&, R582CardObj& o) { r582_set_link(&o, 2, 0); }, 2},
        {"update result", 1799, 0, 0,
         [](R582CardParamT&, R582CardObj& o) { r582_set_link(&o, 0, 0), o.update_state[3] = 0xFFFFFFFD; },
         0xFFFFFFFD},
        {"update progress past 42 MB", 1799, 0, 0,
         [](R582CardParamT&, R582CardObj& o) {
             r582_set_link(&o, 1, 0), o.update_state[0] = 100000000, o.update_state[1] = 50000000;
         },
         50},
        {"update progress of an empty file", 1799, 0, 0,
         [](R582CardParamT&, R582CardObj& o) { r582_set_link(&o, 1, 0), o.update_state[0] = 0; }, 0},
        {"update end wait", 1799, 0, 0,
         [](R582CardParamT&, R582CardObj& o) { r582_set_link(&o, 2, 0), o.update_state[2] = 12345; }, 12},
        {"a lost card's silence", 1799, 0, 0, [](R582CardParamT&, R582CardObj& o) { r582_set_link(&o, 3, 45678); }, 45},
        {"a set-only id", 1921, 3, 0, nullptr, 0},
        {"a get-only id with a port beyond the card", 1601, 24, 0, nullptr, R582_VAR_NONE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TableSlot t;
        if (k.prep) k.prep(t.b(), t.o());
        EXPECT_EQ(R582_GetVar(kSlot, k.port, k.index, k.id, nullptr), k.want) << k.id;
    }
    TableSlot t;
    for (std::uint32_t id : {1601u, 1604u, 1607u, 1608u, 1665u, 1667u, 1795u, 1798u, 1799u, 1812u, 1835u, 1902u,
                             1920u, 17u, 20u, 1800u, 1811u, 1836u})
        EXPECT_EQ(R582_SetVar(kSlot, 3, 0, id, 1), R582_VAR_UNKNOWN) << id;
    // Ids the SNMP tables and pages name without a row of the table.
    for (std::uint32_t id : {1793u, 1794u, 1801u, 1802u})
        EXPECT_EQ(text_at(R582_GetVar(kSlot, 3, 0, id, nullptr)), "") << id;
    for (std::uint32_t id : {1913u, 1914u, 1915u, 1916u, 1917u, 1886u}) {
        EXPECT_EQ(R582_GetVar(kSlot, 3, 0, id, nullptr), R582_VAR_NONE) << id;
        EXPECT_EQ(R582_SetVar(kSlot, 3, 0, id, 1), R582_VAR_UNKNOWN) << id;
    }
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1793, 1), R582_VAR_UNKNOWN);
    EXPECT_EQ(t.marks(), N);
}

TEST(VarTable, SummaryTexts) {
    TableSlot t;
    r582_sys_stat_t& ss = t.b().params.SysStat;
    ss.vidEncLock[3] = 2;
    ss.inputRes[3] = 1920u << 16 | 1080;
    ss.inputFramerate[3] = 0x10007;
    ss.vid_i_bitrate[3] = 1000;
    ss.vid_o_bitrate[3] = 500;
    ss.video_i_cc[3] = 0x00020001;
    ss.port_extend_state[3].video_o_cc = 0x00040003;
    char text[512];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(text_at(R582_GetVar(kSlot, 3, 0, 1811, text)),
              "Setting-On;MPEG-2;1920*1080;59.94P;Transcoding;6.016Mbps;3.008Mbps;1-2-3-4");
    const char* fields[] = {"Setting-On", "MPEG-2", "1920*1080", "59.94P", "Transcoding", "6.016", "3.008", "1-2-3-4"};
    for (int i = 0; i < 8; ++i) EXPECT_STREQ(text + 64 * i, fields[i]) << i;
    // Values beyond the texts: the last text of each list.
    ss.vidEncLock[3] = 9;
    ss.inputFramerate[3] = 20;
    t.o().card_work_type = 7;
    V(t.b(), 3).vidCapSel = 0;
    EXPECT_EQ(text_at(R582_GetVar(kSlot, 3, 0, 1811, text)),
              "Unknown-Off;-;1920*1080;20I;Unknow;6.016Mbps;0.00Mbps;1-2-3-4");
    t.o().card_work_type = 1;

    A(t.b(), 3, 0).audEncOnoff = 3;
    PP(t.b(), 3).TsRcvParams.rcvAudFormat[0] = 15;
    ss.aud0_o_bitrate[3] = 100;
    ss.audio0_i_bitrate[3] = 200;
    ss.audio0_i_cc[3] = 0x00060005;
    ss.audio0_o_cc[3] = 0x00080007;
    EXPECT_EQ(text_at(R582_GetVar(kSlot, 3, 0, 1836, text)), "Transcoding;AAC;601.600kbps;1203.200kbps;5-6-7-8");
    EXPECT_STREQ(text + 128, "601.600kbps");
    EXPECT_EQ(text_at(R582_GetVar(kSlot, 3, 0, 1838, text)), "Off;MPEG-2 LayerII;-;-;-");
    EXPECT_EQ(text_at(R582_GetVar(kSlot, 3, 0, 1839, text)), "Off;MPEG-2 LayerII;0.00kbps;-;-");
    PP(t.b(), 3).TsRcvParams.rcvAudFormat[0] = 500;
    EXPECT_EQ(text_at(R582_GetVar(kSlot, 3, 0, 1836, nullptr)), "Transcoding;Unknow;601.600kbps;1203.200kbps;5-6-7-8")
        << "SNMP passes no text";
    // A bypassed port: the card's report names the input types, three
    // audio types at most.
    CS(t.b()).bypass_flag = 1u << 3;
    ss.port_extend_state[3].byPassVidFormat = 0x00811B02;
    EXPECT_EQ(text_at(R582_GetVar(kSlot, 3, 0, 1837, text)).substr(0, 18), "Off;Dolby Digital;");
    EXPECT_EQ(text_at(R582_GetVar(kSlot, 3, 0, 1839, text)).substr(0, 11), "Off;Unknow;");
    t.o().card_work_type = 0;
    EXPECT_EQ(text_at(R582_GetVar(kSlot, 3, 0, 1836, text)).substr(0, 14), "Transcoding;-;");

    t.o().reload_count = 2, t.o().reboot_count = 1;
    ss.td7_sys_rat[0] = 1000, ss.td7_vld_rat[0] = 2000;
    ss.skipped_bytes[3] = 7, ss.input_underflow_counter[3] = 9;
    EXPECT_EQ(R582_GetVar(kSlot, 3, 0, 1810, text), R582_VAR_NONE);
    EXPECT_STREQ(text, "load=2,boot=1,(6Mbps,12Mbps)skip 7,input 9");
}

TEST(VarTable, Names) {
    using Get = std::string (*)(R582CardParamT&);
    struct Case {
        const char* what;
        std::uint32_t id, port, index;
        Prep prep;
        const char* value;  // null: a null pointer
        std::string want;
        Marks marks;
        Get stored_copy;  // the mirrored copy, or null
    };
    auto st_name = [](R582CardParamT& b) {
        return std::string(reinterpret_cast<char*>(b.psiparamstore[3].server_name_st));
    };
    auto st_provider = [](R582CardParamT& b) {
        return std::string(reinterpret_cast<char*>(b.psiparamstore[3].server_provider_st));
    };
    auto ms = [](R582CardParamT&, R582CardObj& o) { o.port_mode[4] = 2; };
    const std::string k31(31, 'n'), k32(32, 'n');
    const Case cases[] = {
        {"service name", 1895, 3, 0, nullptr, "Service", "Service", P(3), st_name},
        {"31 characters", 1895, 3, 0, nullptr, k31.c_str(), k31, P(3), st_name},
        {"32 characters are refused", 1895, 3, 0, nullptr, k32.c_str(), "ENC28", N, st_name},
        {"a null text is refused", 1895, 3, 0, nullptr, nullptr, "ENC28", N, st_name},
        {"the stored name", 1895, 3, 0, nullptr, "ENC28", "ENC28", N, nullptr},
        {"an empty name", 1895, 3, 0, nullptr, "", "", P(3), st_name},
        {"provider", 1896, 3, 0, nullptr, "Prov", "Prov", P(3), st_provider},
        {"provider of a followed input is not mirrored", 1896, 3, 0,
         [](R582CardParamT& b, R582CardObj&) { PP(b, 3).IpsndParams.psi_set = 1; }, "Prov", "Prov", P(3), nullptr},
        {"rendition name", 2129, 4, 2, ms, "Low", "Low", P(4), nullptr},
        {"rendition provider", 2130, 4, 1, ms, "Q", "Q", P(4), nullptr},
        {"rendition name of a port that is not multi-screen", 2129, 4, 2, nullptr, "Low", "ENC51", N, nullptr},
        {"rendition name, null", 2129, 4, 2, ms, nullptr, "ENC51", N, nullptr},
        {"rendition 6: a text id always gives a text", 2129, 4, 6, ms, "Low", "", N, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TableSlot t;
        if (k.prep) k.prep(t.b(), t.o());
        EXPECT_EQ(R582_SetVar(kSlot, k.port, k.index, k.id, reinterpret_cast<std::uintptr_t>(k.value)), 0);
        EXPECT_EQ(text_at(R582_GetVar(kSlot, k.port, k.index, k.id, nullptr)), k.want);
        EXPECT_EQ(t.marks(), k.marks);
        EXPECT_EQ(t.psi(k.port), k.marks != N);
        if (k.stored_copy) {
            EXPECT_EQ(k.stored_copy(t.b()), k.want);
        }
    }
    // A name that fills its field from a file is read no further.
    TableSlot t;
    r582_psi_program_t& p = PG(t.b(), 3, 0);
    std::memset(p.server_name, 'z', sizeof p.server_name);
    p.server_name_length = 188;
    p.server_provider_length = 3;
    EXPECT_EQ(text_at(R582_GetVar(kSlot, 3, 0, 1895, nullptr)), std::string(188, 'z'));
}

TEST(VarTable, LogoClearCollectsRequests) {
    TableSlot t;
    EXPECT_EQ(R582_SetVar(kSlot, 1, 2, 1921, 1), 0);
    EXPECT_EQ(R582_SetVar(kSlot, 3, 2, 1921, 2), 0);
    EXPECT_EQ(t.o().logo_clear_arg, 0x30000000u | 0xA0u | 2u);
    EXPECT_EQ(t.o().shell_cmd, std::uint32_t(R582_SHELL_CLEAR_LOGO));
    EXPECT_EQ(t.marks(), (Marks{R582_MOD_SHELL, 0, 0}));
    EXPECT_NE(chassis::console_text().find("portNo 3 value=2\n"), std::string::npos);
    EXPECT_EQ(R582_SetVar(kSlot, 3, 2, 1921, 4), 0);
    EXPECT_EQ(R582_SetVar(kSlot, 3, 6, 1921, 1), 0);
    EXPECT_EQ(t.o().logo_clear_arg, 0x300000A2u) << "nothing else joins";
}

TEST(VarTable, LogoImageUpdate) {
    const std::string dir = plat::host_path("/yaffs/root/R582_EAS/");
    std::filesystem::create_directories(dir);
    for (int port : {4, 6}) std::ofstream(dir + "r582_card2_port" + std::to_string(port) + "_logo_a.tar.gz") << "x";
    {
        TableSlot t;
        L(t.b(), 3).logoType[0] = 2;
        L(t.b(), 3).logoOnoff[0] = 1;
        EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 2147, 1), 0);
        EXPECT_EQ(t.o().update_file_type, 0u) << "a logo update waits apart from a firmware update";
        EXPECT_STREQ(t.o().logo_file[3], "r582_card2_port4_logo_a.tar.gz");
        EXPECT_EQ(L(t.b(), 3).logoDisplayMode, 2u) << "the crawl is hidden while its image changes";
        EXPECT_EQ(L(t.b(), 3).logoOnoff[0], 0u);
        EXPECT_EQ(t.o().update_ports, 1u << 3);
        EXPECT_EQ(t.marks(), (Marks{0xE7F | R582_MOD_UPDATE, 1u << 3, 1}));
    }
    {
        TableSlot t;  // no archive of port 1: nothing
        EXPECT_EQ(R582_SetVar(kSlot, 0, 0, 2147, 1), 0);
        EXPECT_EQ(t.o().update_ports, 0u);
        EXPECT_EQ(t.marks(), N);
        EXPECT_NE(chassis::console_text().find("not find logo file[r582_card2_port1_logo]"), std::string::npos);
    }
    {
        TableSlot t;  // every port that has an archive
        EXPECT_EQ(R582_SetVar(kSlot, 0, 0, 2147, 2), 0);
        EXPECT_EQ(t.o().update_ports, 1u << 3 | 1u << 5);
        EXPECT_EQ(L(t.b(), 5).logoDisplayMode, 2u);
        EXPECT_EQ(t.marks(), (Marks{0xE7F | R582_MOD_UPDATE, 1u << 3 | 1u << 5, 2}));
    }
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
}

// The programme backup record: slot at byte 4, port at 8, index at 12.
struct BackupRecord {
    std::uint8_t bytes[32] = {};
    BackupRecord(std::uint8_t slot, std::uint16_t port, std::uint32_t index) {
        bytes[4] = slot;
        std::memcpy(bytes + 8, &port, 2);
        std::memcpy(bytes + 12, &index, 4);
    }
    std::uintptr_t v() const { return reinterpret_cast<std::uintptr_t>(bytes); }
};

TEST(VarTable, ProgrammeBackup) {
    TableSlot t;
    chassis::clear_records();
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 363, 0), -1) << "a null record";
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 363, BackupRecord(1, 4, 0).v()), -1) << "another port";
    EXPECT_EQ(R582_SetVar(kSlot, 3, 1, 363, BackupRecord(1, 3, 0).v()), -1) << "another index";
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 363, BackupRecord(2, 3, 0).v()), -1) << "another slot";
    EXPECT_TRUE(chassis::calls("bbProgBkupOpCardMapTab").empty());
    chassis::set_result("bbProgBkupOpCardMapTab", 5);
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 363, BackupRecord(1, 3, 0).v()), 5);
    EXPECT_TRUE(chassis::calls("bbProgBkupUpdateStatus").empty());
    chassis::set_result("bbProgBkupOpCardMapTab", 0);
    std::size_t loads = chassis::map_loads().size();
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 363, BackupRecord(1, 3, 0).v()), 0);
    std::vector<std::string> order;
    for (const auto& c : chassis::calls())
        if (c.name.rfind("bbProgBkup", 0) == 0) order.push_back(c.name);
    EXPECT_EQ(order, (std::vector<std::string>{"bbProgBkupOpCardMapTab", "bbProgBkupOpCardMapTab",
                                               "bbProgBkupUpdateStatus", "bbProgBkupUpdateBkupRouterAndFlt",
                                               "bbProgBkupSetPidForGetRatePidTab"}));
    EXPECT_EQ(chassis::map_loads().size(), loads + 1) << "the port's map is loaded again";
    EXPECT_EQ(R582_SetVar(kSlot, 24, 0, 363, BackupRecord(1, 24, 0).v()), -1) << "no port 24";

    // Main on, backup off: the port's entries are loaded again; main off only while the backup is on.
    loads = chassis::map_loads().size();
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 364, 9), 0);
    EXPECT_EQ(chassis::map_loads().size(), loads + 1);
    EXPECT_NE(chassis::console_text().find("COMVID_BKUP_BB_PROG_M_ON_B_OFF:value:9\r\n"), std::string::npos);
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 365, 1), 0);
    EXPECT_EQ(chassis::map_loads().size(), loads + 1);
    CS(t.b()).reserve0[0] = 1;
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 365, 1), 0);
    EXPECT_EQ(chassis::map_loads().size(), loads + 2);
    EXPECT_NE(chassis::console_text().find("COMVID_BKUP_BB_PROG_M_OFF_B_ON:value:1 bb_backup_on 1\r\n"),
              std::string::npos);
    EXPECT_EQ(t.marks(), N);
}

// The chassis's backup services may reach the other card of a pair, whose
// own sets may be waiting on this slot: none of them may run while this
// slot's set lock is held. Each call tries the lock from another thread.
TEST(VarTable, BackupServicesRunWithTheSlotLockGivenBack) {
    TableSlot t;
    const std::vector<std::string> services = {"bbProgBkupUpdateStatus", "bbProgBkupUpdateBkupRouterAndFlt",
                                               "bbProgBkupSetPidForGetRatePidTab", "bbProgBkupUpdateWorkStatus"};
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> seen;  // service, lock free while it ran
    for (const std::string& name : services)
        chassis::set_call_observer(name, [&, name] {
            bool free = false;
            std::thread([&] {
                free = semTake(semR582SetVar[kSlot], NO_WAIT) == OK;
                if (free) semGive(semR582SetVar[kSlot]);
            }).join();
            std::lock_guard lk(mu);
            seen.emplace_back(name, free);
        });
    struct Unhook {
        const std::vector<std::string>& names;
        ~Unhook() {
            for (const std::string& n : names) chassis::set_call_observer(n, nullptr);
            bbProgBkupStatus = 0;
        }
    } unhook{services};
    bbProgBkupStatus = 1;
    BackupRecord rec(1, 3, 0);
    struct Row {
        const char* what;
        std::uint32_t id;
        std::uintptr_t value;
        std::vector<std::string> reached;
    } rows[] = {
        {"programme backup record", 363, rec.v(), {services[0], services[1], services[2], services[3]}},
        {"main on, backup off", 364, 9, {services[3]}},
        {"main off, backup on", 365, 1, {services[3]}},
    };
    CS(t.b()).reserve0[0] = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        {
            std::lock_guard lk(mu);
            seen.clear();
        }
        EXPECT_EQ(R582_SetVar(kSlot, 3, 0, r.id, r.value), 0);
        std::lock_guard lk(mu);
        std::vector<std::string> names;
        for (const auto& [n, free] : seen) {
            names.push_back(n);
            EXPECT_TRUE(free) << n << " ran under the slot's set lock";
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> want = r.reached;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want);
    }
}

// A card of another slot starts feeding this port's input (slot 2 answers
// for its own port 5; its map number is the stand-in's 5 x 2 + 0 + 1).
TEST(VarTable, BypassReferenceOfAnotherCard) {
    auto ref = [](std::uint16_t remove, std::uint16_t slot, std::uint16_t port) {
        std::uint16_t w[4] = {remove, slot, port, 0};
        std::vector<std::uint8_t> b(8);
        std::memcpy(b.data(), w, 8);
        return b;
    };
    TableSlot t;
    std::uint32_t* cnt = t.b().iPara[3].bypassCnt;
    auto set = [&](std::vector<std::uint8_t> r) {
        return R582_SetVar(kSlot, 3, 0, 1602, reinterpret_cast<std::uintptr_t>(r.data()));
    };
    EXPECT_EQ(set(ref(0, 2, 5)), 0);
    EXPECT_EQ(cnt[11], 1u);
    EXPECT_EQ(set(ref(0, 2, 5)), 0);
    EXPECT_EQ(cnt[11], 2u);
    EXPECT_EQ(set(ref(1, 2, 5)), 0);
    EXPECT_EQ(cnt[11], 1u);
    chassis::clear_records();
    EXPECT_EQ(set(ref(1, 2, 5)), 0);
    EXPECT_EQ(set(ref(1, 2, 5)), 0);
    EXPECT_EQ(cnt[11], 0u) << "never below 0";
    EXPECT_NE(chassis::console_text().find("bypassCnt has been 0\n"), std::string::npos);
    EXPECT_FALSE(chassis::calls("set_dst_board").empty()) << "the router follows";
    EXPECT_EQ(set(ref(0, 7, 5)), 0);
    EXPECT_NE(chassis::console_text().find("doesn't find pCard pointer of slot 7! \r\n"), std::string::npos);
    EXPECT_EQ(set(ref(0, 2, 30)), 0);
    EXPECT_NE(chassis::console_text().find("get slot2 out port_eq failed!\r\n"), std::string::npos);
    chassis::set_map_number(2, 5, 40);
    EXPECT_EQ(set(ref(0, 2, 5)), 0);
    EXPECT_NE(chassis::console_text().find("router find mapNo 40 err\r\n"), std::string::npos);
    chassis::set_map_number(2, 5, 2 * 5 + 0 + 1);
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1602, 0), 0) << "a null reference";
    for (int k = 0; k < 31; ++k) EXPECT_EQ(cnt[k], 0u) << k;
    EXPECT_EQ(t.marks(), N);
}

// Two slots whose inputs take each other's outputs, while gets run on both:
// a set that read the other card under its own slot's lock would hang both
// slots on the first crossing.
TEST(VarTable, BypassReferencesBetweenTwoSlotsNeverHang) {
    constexpr std::uint32_t kOther = 2;
    constexpr int kSets = 10000;
    TableSlot t;
    SlotUnderTest other{int(kOther)};
    std::atomic<int> done{0}, sets{0};
    std::atomic<bool> stop{false};
    auto setter = [&](std::uint32_t slot, std::uint16_t src) {
        for (int i = 0; i < kSets; ++i) {
            std::uint16_t w[4] = {std::uint16_t(i & 1), src, 5, 0};  // add, then remove
            R582_SetVar(slot, 3, 0, 1602, reinterpret_cast<std::uintptr_t>(w));
            ++sets;
        }
        ++done;
    };
    auto getter = [&](std::uint32_t slot) {
        char text[512];
        while (!stop) {
            R582_GetVar(slot, 3, 0, 1816, text);
            R582_GetVar(slot, 5, 0, 1665, text);
            std::this_thread::sleep_for(std::chrono::microseconds(50));  // as pages and SNMP ask: often, not always
        }
    };
    std::vector<std::thread> th;
    th.emplace_back(setter, kSlot, kOther);
    th.emplace_back(setter, kOther, kSlot);
    th.emplace_back(getter, kSlot);
    th.emplace_back(getter, kOther);
    // A hang is no set for 10 s of real time; a slow build (sanitizer,
    // emulator) only takes longer.
    auto t0 = std::chrono::steady_clock::now();
    int seen = -1;
    auto last = t0;
    while (done < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        chassis::clear_records();  // the stand-in's call log grows by 25 calls a set
        chassis::console_take();
        auto now = std::chrono::steady_clock::now();
        if (sets != seen) seen = sets, last = now;
        if (now - last < std::chrono::seconds(10)) continue;
        // the threads hang on the slots' locks: nothing to join
        std::fprintf(stderr, "two slots setting 1602 towards each other hang after %d sets\n", seen);
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::printf("%d sets in %lld ms\n", 2 * kSets,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0).count()));
    stop = true;
    for (auto& x : th) x.join();
    for (std::uint32_t s : {std::uint32_t(kSlot), kOther}) {
        R582CardObj* o = GetR582CardObj(int(s));
        R582SetLock lk{s};
        for (int k = 0; k < 31; ++k) EXPECT_EQ(o->card_block->iPara[3].bypassCnt[k], 0u) << s << " " << k;
    }
}

TEST(VarTable, InputTablesRouterAndBypass) {
    TableSlot t;
    chassis::clear_records();
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1605, 0x30), 0);
    EXPECT_EQ(R582_GetVar(kSlot, 3, 0, 1605, nullptr), 0x30u);
    auto dst = chassis::calls("set_dst_board");
    ASSERT_EQ(dst.size(), 1u);
    EXPECT_EQ(dst[0].args[2], 0x30);

    std::uint8_t filter[1024];
    for (int i = 0; i < 1024; ++i) filter[i] = std::uint8_t(i * 7);
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1606, reinterpret_cast<std::uintptr_t>(filter)), 0);
    EXPECT_EQ(std::memcmp(t.b().iPara[3].filter, filter, 1024), 0);
    EXPECT_EQ(R582_GetVar(kSlot, 3, 0, 1606, nullptr), reinterpret_cast<std::uintptr_t>(t.b().iPara[3].filter));
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1606, 0), 0) << "a null table";
    std::uint32_t counts[31];
    for (int i = 0; i < 31; ++i) counts[i] = std::uint32_t(i);
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1609, reinterpret_cast<std::uintptr_t>(counts)), 0);
    EXPECT_EQ(std::memcmp(t.b().iPara[3].bypassCnt, counts, sizeof counts), 0);
    EXPECT_EQ(t.b().iPara[4].filter[0], 0) << "the next port untouched";
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1609, 0), 0);

    // Bypass on: the port's map gets its bypass entry; off removes it.
    std::uint16_t on = 0, off = 1;
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1666, reinterpret_cast<std::uintptr_t>(&on)), 0);
    EXPECT_EQ(CS(t.b()).bypass_flag, 1u << 3);
    EXPECT_EQ(t.b().oPara[3].pidMapNum, 1u);
    EXPECT_EQ(t.b().oPara[3].pidMap[0].type, 2);
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1666, reinterpret_cast<std::uintptr_t>(&on)), 0) << "already on";
    EXPECT_EQ(t.b().oPara[3].pidMapNum, 1u);
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1666, reinterpret_cast<std::uintptr_t>(&off)), 0);
    EXPECT_EQ(CS(t.b()).bypass_flag, 0u);
    EXPECT_EQ(t.b().oPara[3].pidMapNum, 0u);
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1666, 0), 0) << "a null flag";

    // A map that refuses the bypass entry leaves the port as it was, and a
    // later set, once the map has room, makes it a bypass port.
    r582_out_para_t& o = t.b().oPara[3];
    o.byPassPara.in_card = 1;
    o.byPassPara.in_port = 0;
    o.byPassPara.in_logic_port = 0xFFFF;
    struct Refusal {
        const char* what;
        std::uint32_t entries;
        std::uint16_t src_port;  // of every entry
        const char* message;
        std::uint8_t type = 1;  // of every entry
    } refusals[] = {
        {"an entry that is no programme entry", 1, 7, "bypass conflict with prog pidMap", 3},
        {"an entry of the same input", 1, 0, "bypass conflict with same_src pidMap"},
        {"a full map", std::uint32_t(R582_PID_MAP_NUM), 7, "pidmap is full"},
    };
    for (const Refusal& k : refusals) {
        SCOPED_TRACE(k.what);
        o.pidMapNum = k.entries;
        for (std::uint32_t i = 0; i < k.entries; ++i)
            o.pidMap[i] = {std::uint16_t(0x100 + i % 4096), k.src_port, 1, k.type, std::uint16_t(0x100 + i), 1, 1, 0xFFFFFFFFu};
        chassis::console_take();
        EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1666, reinterpret_cast<std::uintptr_t>(&on)), 0);
        EXPECT_EQ(CS(t.b()).bypass_flag, 0u);
        std::string con = chassis::console_take();
        EXPECT_NE(con.find(k.message), std::string::npos) << con;
        EXPECT_NE(con.find("card 2 port 4 stays without bypass"), std::string::npos) << con;
    }
    o.pidMapNum = 0;
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1666, reinterpret_cast<std::uintptr_t>(&on)), 0);
    EXPECT_EQ(CS(t.b()).bypass_flag, 1u << 3) << "repaired by a repeated set";
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1666, reinterpret_cast<std::uintptr_t>(&off)), 0);

    std::size_t loads = chassis::map_loads().size();
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1670, 2), 0);
    EXPECT_EQ(chassis::map_loads().size(), loads);
    EXPECT_EQ(R582_SetVar(kSlot, 3, 0, 1670, 1), 0);
    EXPECT_EQ(chassis::map_loads().size(), loads + 1);
    EXPECT_EQ(t.marks(), N);
}

TEST(VarTable, PostSetSteps) {
    TableSlot t;
    R582_MibRegister();
    chassis::forget_snmp_rows();
    auto rows = [](std::uint32_t table) {
        for (const auto& info : chassis::snmp_tables())
            if (info.oid[11] == table) return info.rows;
        return std::vector<std::vector<std::uint32_t>>{};
    };
    constexpr std::uint32_t s = kSlot + 1;
    EXPECT_EQ(R582_SetVar(kSlot, 4, 0, 1912, 3), 0);
    EXPECT_EQ(rows(113), (std::vector<std::vector<std::uint32_t>>{{s, 5, 1}, {s, 5, 2}, {s, 5, 3}, {s, 5, 4}}))
        << "a row per rendition";
    chassis::forget_snmp_rows();
    EXPECT_EQ(R582_SetVar(kSlot, 4, 0, 1912, 0), 0);
    EXPECT_EQ(rows(113), (std::vector<std::vector<std::uint32_t>>{{s, 5, 1}, {s, 5, 2}})) << "mode 0 has two renditions";
    EXPECT_EQ(R582_SetVar(kSlot, 0, 0, 2131, 2), 0);
    EXPECT_EQ(rows(110), (std::vector<std::vector<std::uint32_t>>{{s, 1}, {s, 2}, {s, 3}})) << "groups 0 to 2";
    // A set of the work mode or rate of track 0 or 1 (taken or not) revises
    // the groups' minimum rates: a group of two MPEG-2 ports whose minimum
    // cannot be met takes its share.
    for (std::uint32_t id : {1840u, 1841u, 1860u, 1861u}) {
        TableSlot u;
        for (int p : {0, 1}) PP(u.b(), p).StatmuxParams.statmuxMode = 2;
        CS(u.b()).statmuxMinBitrate[0] = 14000000;
        EXPECT_EQ(R582_SetVar(kSlot, 3, 0, id, 9), 0);
        EXPECT_LT(CS(u.b()).statmuxMinBitrate[0], 14000000u) << id;
        EXPECT_EQ(u.marks().param, 0xFF0E7Fu) << id;
        EXPECT_EQ(u.marks().ports, 0xFFFFFFu) << id;
    }
}

// Every id, at the boundaries of port and index, with no text and a null
// value: under the address sanitizer nothing reaches outside the block.
TEST(VarTable, WholeRangeAtTheBoundaries) {
    TableSlot t;
    static std::uint8_t zeros[4096];
    const std::uint32_t ports[] = {0, 23, 24, 253, 254, 0xFFFFFFFF};
    const std::uint32_t indexes[] = {0, 2, 3, 5, 6, 9, 10, 65535, 0xFFFFFFFF};
    const std::uintptr_t values[] = {0, 1, 2, 3, 5, 7, 100, 4000, 1000000, 0xFFFFFFFF,
                                     reinterpret_cast<std::uintptr_t>(zeros)};
    // Ids whose value is a pointer take only null or a real buffer.
    auto pointer_id = [](std::uint32_t id) {
        for (std::uint32_t p : {363u, 1602u, 1606u, 1609u, 1666u, 1895u, 1896u, 2129u, 2130u})
            if (id == p) return true;
        return false;
    };
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 0; id <= 2200; ++id) ids.push_back(id);
    for (std::uint32_t id : {0x10015u, 0x10016u, 0xFFFFFFFFu}) ids.push_back(id);
    char text[512];
    int known = 0, sets = 0;
    for (std::uint32_t id : ids) {
        bool has_row = r582::var::find(id) != nullptr;
        known += has_row;
        for (std::uint32_t port : ports)
            for (std::uint32_t index : indexes) {
                if (!has_row && (port != 254 || index != 65535) && (port != 0 || index != 0)) continue;
                R582_GetVar(kSlot, port, index, id, nullptr);
                R582_GetVar(kSlot, port, index, id, text);
                for (std::uintptr_t v : values) {
                    if (id == 1538 && v != 0) continue;  // a reload reads the whole file again
                    if (pointer_id(id) && v != 0 && v != reinterpret_cast<std::uintptr_t>(zeros)) continue;
                    std::int32_t r = R582_SetVar(kSlot, port, index, id, v);
                    ++sets;
                    EXPECT_TRUE(r == 0 || r == -1 || r == R582_VAR_UNKNOWN || id == 363) << id << " " << r;
                }
            }
    }
    EXPECT_GT(known, 190);
    EXPECT_GT(sets, 80000) << "sets " << sets;
    // Slots: only the low byte counts, and 6 has no card.
    EXPECT_EQ(R582_SetVar(0x106, 0, 0, 1907, 1), -1);
    EXPECT_EQ(R582_GetVar(0x106, 0, 0, 1907, nullptr), 0u);
    EXPECT_EQ(R582_GetVar(0x100 | kSlot, 0, 0, 359, nullptr), 1u);
    // A text id of a slot without card, or of a port beyond the card, is
    // still a text, and a caller's text is emptied.
    for (std::uint32_t id : {17u, 20u, 21u, 1800u, 1811u, 1836u, 1839u, 1895u, 2129u}) {
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(text_at(R582_GetVar(6, 0, 0, id, text)), "") << id;
        EXPECT_EQ(text[0], (id == 1811 || (id >= 1836 && id <= 1839)) ? '\0' : 'x') << id;
    }
    for (std::uint32_t id : {1811u, 1836u, 1839u, 1895u, 2129u})
        EXPECT_EQ(text_at(R582_GetVar(kSlot, 24, 0, id, nullptr)), "") << id;
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(R582_GetVar(6, 3, 0, 2141, text), 0u);
    EXPECT_EQ(text[0], '\0');
    // SNMP's group rows with port 254 still work after all that.
    EXPECT_EQ(R582_SetVar(kSlot, 254, 1, 2134, 700000), 0);
    EXPECT_EQ(R582_GetVar(kSlot, 254, 1, 2134, nullptr), 700000u);
    EXPECT_TRUE(r582::var::table_ok());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new r582::test::ModuleSlots);
    return RUN_ALL_TESTS();
}
