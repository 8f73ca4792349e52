// The variable table, id by id: what a set stores (read back by a get, which
// is not always the value set), the exact marks it leaves, a refusal for
// every guard and the cases where the rules put the old value back; then
// the ids with texts, pointers and commands, and the whole id range at its
// boundaries.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/chassis/chassis_sim.h"
#include "r582_trc/r582_back.h"
#include "r582_trc/r582_pending.h"
#include "r582_trc/r582_var.h"
#include "tests/r582_trc/trc_fixture.h"

using namespace r582;
using r582::test::SlotUnderTest;

namespace {

constexpr int kSlot = 1;

struct Marks {
    std::uint32_t param, ports;
    std::int32_t resend;
    bool operator==(const Marks&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Marks& m) {
    return o << std::hex << "{0x" << m.param << ", 0x" << m.ports << ", " << std::dec << m.resend << "}";
}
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

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new r582::test::ModuleSlots);
    return RUN_ALL_TESTS();
}
