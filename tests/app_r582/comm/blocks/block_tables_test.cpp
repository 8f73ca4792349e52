// Every block type through its dispatcher entry, from bytes: each word of
// the block holds a value no other word holds, and the ordered list of
// registry writes (with the apply points between them) must equal a table
// written from the block layouts by byte offset. A field read from the
// wrong word, a write sent to the wrong id, or a moved apply shows up as
// a difference in this list.
//
// Values lie in the field's range where the range has room for a value no
// other field of the block holds. Flags and small codes that cannot all be
// distinct in range carry 1000 + their offset: the registry write carries
// the value before the module clamps it. Words the card does not use hold
// 0x7E000000 + their offset.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app_r582/audio/audioalc.h"
#include "app_r582/comm/blocks/block_fields.h"
#include "app_r582/comm/r582ParaSet.h"
#include "app_r582/bypass/bypass.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/fpga/pcr_rebuild/pcr_rebuild.h"
#include "app_r582/smc/esget/esget.h"
#include "tests/app_r582/comm/blocks/block_fixture.h"

namespace r582::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Offsets within a block differ, so these values can't clash with each other. A hand-picked value
// in the same block still can: narrow(196) is 1196, so no other word of that block may hold 1196.
// The constructor of filled checks this.
constexpr std::uint32_t narrow(int offset) { return 1000u + std::uint32_t(offset); }
// The base is far above the other values used in this file and still positive as a signed 32-bit
// number. Subtracting unused(0) gives back the byte offset, which ListedFieldsAreTheSetPathsCopies
// relies on to tell where a written value came from.
constexpr std::uint32_t unused(int offset) { return 0x7E000000u + std::uint32_t(offset); }

// A set block of `size` bytes: header for type and index, every body word
// unused(offset) unless `fields` gives it a value; sealed in card order.
class filled {
public:
    // `size` counts bytes and includes the 16-byte header, so the body runs from offset 16 to size
    // - 4. Errors in `fields` are reported as test failures through EXPECT, and construction
    // carries on.
    filled(std::uint16_t type, std::uint32_t index, std::uint32_t size,
           std::initializer_list<std::pair<int, std::uint32_t>> fields)
        : bytes_(size) {
        // Header words 0, 2 and 3 are filled here, before sealing: the id built from type and
        // direction, the index, and the length in bytes.
        set_head_word(bytes_, kCardOrder, 0, r582_param_id(type, R582_DIR_SET));
        set_head_word(bytes_, kCardOrder, 2, index);
        set_head_word(bytes_, kCardOrder, 3, size);
        // The markers go in first so that a word left out of `fields` is still recognisable. If
        // the translation reads such a word, the failure shows 2113929216 plus its offset instead
        // of a plausible zero.
        for (std::uint32_t off = 16; off < size; off += 4) put(int(off), unused(int(off)));
        for (auto [off, v] : fields) {
            // Offsets 0 to 15 belong to the header, and an offset that is not a multiple of 4
            // would straddle two words. Both are mistakes in the test's own table, so they are
            // reported with the offset.
            EXPECT_TRUE(off >= 16 && std::uint32_t(off) < size && off % 4 == 0) << off;
            put(off, v);
        }
        // Two equal words would hide a swapped read, since either source would give the same row.
        // The whole body is checked, markers included: insert().second is false for a value
        // already seen, and the message names the later of the two offsets.
        std::set<std::uint32_t> seen;
        for (std::uint32_t off = 16; off < size; off += 4)
            EXPECT_TRUE(seen.insert(word(int(off))).second) << "value at " << off << " repeats";
        // Sealing comes after the last put(), because the fields must be final before the block is
        // sealed. A word changed afterwards would need a new seal.
        block_seal(bytes_, kCardOrder);
    }
    // The value the translation must pass on for the word at `offset`.
    std::int32_t at(int offset) const { return std::int32_t(word(offset)); }
    // This is a reference into the object, so the filled block has to stay alive while an entry or
    // a view made from it is using the bytes.
    const Bytes& bytes() const { return bytes_; }

private:
    // put() and word() use the same byte order, the one the block is sealed with. at() therefore
    // returns the number that was put in, whatever the byte order of the machine running the test.
    void put(int off, std::uint32_t v) { store_u32(&bytes_[std::size_t(off)], kCardOrder, v); }
    std::uint32_t word(int off) const { return load_u32(&bytes_[std::size_t(off)], kCardOrder); }
    // Its length is set once by the constructor and starts as zeros. put() overwrites words in
    // place and never grows it.
    Bytes bytes_;
};

// One registry write, or an apply point (empty module).
struct row {
    // An empty name is what marks an apply point, so a real write has to carry a module name.
    std::string module;
    int id = 0;
    std::int32_t value = 0;
};
// Its id and value are never compared, because text() returns before looking at them when the
// module is empty.
const row kApply{};

// Rows are compared through this text, so it has to show all that matters about a write: module,
// id and value, as in "esget[5]=12". Any two apply points give the same text and count as equal.
std::string text(const row& r) {
    if (r.module.empty()) return "apply";
    return r.module + "[" + std::to_string(r.id) + "]=" + std::to_string(r.value);
}

// Builds the name of a numbered module instance, such as "D7ctrl4" for port 4 or "sysconfig1" for
// group 1.
std::string num(const char* base, int n) { return base + std::to_string(n); }

// What the registry saw since the last clear: every write in order, with an
// apply point wherever an apply step ran a module's app.
std::vector<row> observed(const card_registry& reg) {
    std::vector<row> out;
    // Counts the app runs already covered by a marker. A step that runs many apps gives one apply
    // row: writes with apps_before 0, 0, 24, 24 and 25 apps in total come out as write, write,
    // apply, write, write, apply. Two apply steps with no write between them also merge into one
    // row.
    std::size_t apps = 0;
    for (const auto& w : reg.writes()) {
        if (w.apps_before > apps) {
            out.push_back(kApply);
            apps = w.apps_before;
        }
        out.push_back({w.module, w.id, w.value});
    }
    // Apps that ran after the last write have no later write to reveal them, so the closing apply
    // point is added here. This also covers a block that runs apps without writing anything.
    if (reg.apps().size() > apps) out.push_back(kApply);
    return out;
}

void expect_rows(const std::vector<row>& got, const std::vector<row>& want, const std::string& what) {
    // The loop runs over the longer list, so that missing rows and surplus rows are both reported,
    // with "(none)" on the side that has ended.
    std::size_t n = std::max(got.size(), want.size());
    // One extra or missing row shifts all the rows after it, which would flood the output. Eight
    // differences are enough to find the first wrong one, which is the one to look at.
    int shown = 0;
    for (std::size_t i = 0; i < n && shown < 8; ++i) {
        std::string g = i < got.size() ? text(got[i]) : "(none)";
        std::string w = i < want.size() ? text(want[i]) : "(none)";
        if (g != w) {
            ADD_FAILURE() << what << " row " << i << ": got " << g << ", want " << w;
            ++shown;
        }
    }
    // The lengths are compared even when the loop stopped early, so the report still tells whether
    // rows were added or lost.
    EXPECT_EQ(got.size(), want.size()) << what;
}

// The lines of a captured log that are console prints (no file prefix).
std::vector<std::string> console_prints(const std::vector<std::string>& log) {
    // Lines that begin with a double quote carry the file prefix and are dropped. An empty line
    // counts as a print, and testing for it first keeps l[0] from being read on an empty string.
    std::vector<std::string> out;
    for (const auto& l : log)
        if (l.empty() || l[0] != '"') out.push_back(l);
    return out;
}

// Adds the link from the global glb_link_layer to the fixture's own registry, so that a block sent
// through a dispatcher entry lands in a registry the test can read.
class BlockTables : public BlockTest {
protected:
    // The base class resets the block state first, and the link is set after that, ready for the
    // first block of the test.
    void SetUp() override {
        BlockTest::SetUp();
        glb_link_layer = reg.link();
    }
    // The registry is a member of the fixture and is destroyed after this runs. The global pointer
    // is cleared first so that it never points to a dead object.
    void TearDown() override {
        glb_link_layer = nullptr;
        BlockTest::TearDown();
    }
    // Runs one block through `entry` on fresh handler state and compares.
    void check(int (*entry)(r582_block_view), const filled& b, int want_result,
               const std::vector<row>& want, const std::string& what) {
        // This drops the writes of earlier blocks, so the list holds this block's alone. The
        // block-state globals are left as they are: tests set multi_screen_mode, bypass_flag or
        // config7_port_mask before calling check(), and a test that needs them reset has to do so
        // itself.
        reg.clear();
        // In these tests the expected result equals the index in the block's header: 0 for the
        // system block, the port for most others, and port plus track << 16 for audio.
        EXPECT_EQ(entry(b.bytes()), want_result) << what;
        expect_rows(observed(reg), want, what);
    }
};

// ---- card system block ----------------------------------------------------------

TEST_F(BlockTables, SystemBlock) {
    // The body has a configuration value for each of the six halves, but the expected rows take
    // just configA[0] from it, the 7 that pins its half. The other five come from multi-screen
    // modes set below. bypass_flag 5 has bits 0 and 2 set, one bit per port.
    filled b(R582_SYS_PARAM_CMD, 0, 216,
             {{16, 3},                                    // slotNo
              {20, 7}, {24, 21}, {28, 22},                // configA[3]
              {32, 23}, {36, 24}, {40, 25},               // configB[3]
              {44, 12}, {48, 13}, {52, 14},               // Anum[3]
              {56, 1}, {60, 6}, {64, 15},                 // Bnum[3]
              {68, 0x000005},                             // bypass_flag (ports 0, 2)
              {72, 15000000}, {76, 16000000}, {80, 17000000},  // statmuxVideoBitrate[3]
              {112, 2},                                   // card_reset_manner
              {124, 10},                                  // input_error_process
              {128, 9},                                   // output_error_process
              {132, 4},                                   // statmuxChannelNumber
              {148, 8000000}, {152, 8100000}, {156, 8200000},  // statmuxMaxBitrate[3]
              {160, 1000000}, {164, 1100000}, {168, 1200000},  // statmuxMinBitrate[3]
              {184, 16}, {188, 17}, {192, 18},            // statmuxSourcePattern[3]
              {196, narrow(196)},                         // pcr_rebuild_ena
              {204, narrow(204)},                         // chip_read_vdc_adc_ctl
              {208, 200000000},                           // set_fpga_sys_rate
              {212, 19}});                                // set_o_sys_rate_ctl
    // Multi-screen modes received before: halves not pinned follow them.
    const std::uint32_t modes[6] = {1, 2, 3, 4, 5, 9};
    // Entry k stands for ports 4k to 4k + 3, so entries 2g and 2g + 1 are the two halves of group
    // g. Mode 1 in entry 0 leaves no trace because that half is pinned. The others give the
    // configurations in the table below: 2 gives 17, 3 gives 22, 4 and 5 both give 24, and 9 gives
    // 8.
    for (int k = 0; k < 6; ++k) multi_screen_mode[k] = modes[k];
    // Group 0's first half is pinned to 7; the others: modes 2, 3, 4, 5, 9.
    const int cfg[3][2] = {{7, 17}, {22, 24}, {24, 8}};

    // The slot and the PCR rebuild switch are expected ahead of everything else and are applied on
    // their own, before the first group is configured. Moving either one past the apply changes
    // this list.
    std::vector<row> want = {
        {"fpgaconfig", FPGACONFIG_BRD_SLOT, b.at(16)},
        {"fpgaconfig", FPGACONFIG_PCR_REBUILD_ENA, b.at(196)},
        kApply,
    };
    // Group g covers ports 8g to 8g + 7: the first four follow configuration A and the last four
    // configuration B.
    for (int g = 0; g < 3; ++g) {
        const std::string sc = num("sysconfig", g);
        // For group 1 these are bytes 48 and 60, that is 13 and 6.
        const int a = b.at(44 + 4 * g), bn = b.at(56 + 4 * g);
        // Both used counts go out before either configuration. The module order is part of the
        // check and is not uniform: the A count goes to esget, then sysconfig, while the B count
        // goes to sysconfig, then esget.
        want.insert(want.end(), {
            {"esget", ES_GET_CONFIGA_USED0 + g, a},
            {sc, SYSCONFIG_A_USED, a},
            {"sysrun", SYSRUN_CONFIG_A_USED0 + g, a},
            {sc, SYSCONFIG_B_USED, bn},
            {"esget", ES_GET_CONFIGB_USED0 + g, bn},
            {"sysrun", SYSRUN_CONFIG_B_USED0 + g, bn},
            {sc, SYSCONFIG_CONFIGA, cfg[g][0]},
            {"esget", ES_GET_CONFIGA0 + g, cfg[g][0]},
            {"sysrun", SYSRUN_CONFIG_A0 + g, cfg[g][0]},
        });
        // The logo modules of the first half get the same configuration right after sysrun, before
        // configuration B is written. In group 1, Logoctrl8 to Logoctrl11 take 22.
        for (int p = 8 * g; p < 8 * g + 4; ++p) want.push_back({num("Logoctrl", p), LOGOCTRL_SYSCONFIG, cfg[g][0]});
        want.insert(want.end(), {
            {sc, SYSCONFIG_CONFIGB, cfg[g][1]},
            {"esget", ES_GET_CONFIGB0 + g, cfg[g][1]},
            {"sysrun", SYSRUN_CONFIG_B0 + g, cfg[g][1]},
        });
        // The second half follows the same way: in group 1, Logoctrl12 to Logoctrl15 take 24.
        for (int p = 8 * g + 4; p < 8 * g + 8; ++p) want.push_back({num("Logoctrl", p), LOGOCTRL_SYSCONFIG, cfg[g][1]});
    }
    // These rows are in the order of the writes, not of the block: output processing comes from
    // byte 128, then input processing from byte 124, then the reset manner from byte 112.
    want.insert(want.end(), {
        {"sysrun", SYSRUN_OUTPUT_PROCESS, b.at(128)},
        {"sysrun", SYSRUN_INPUT_PROCESS, b.at(124)},
        {"sysrun", SYSRUN_FIRMWARE_RELOAD, b.at(112)},
        {"esget", ES_GET_SMC_SYS_MODE, b.at(132)},
    });
    // Four words from four separate arrays are gathered per group. Group 2 takes 1200000 from byte
    // 168, 8200000 from byte 156, 17000000 from byte 80 and 18 from byte 192.
    for (int g = 0; g < 3; ++g) {
        want.insert(want.end(), {
            {"esget", ES_GET_SMC0_MIN_BITRATE + g, b.at(160 + 4 * g)},
            {"esget", ES_GET_SMC0_MAX_BITRATE + g, b.at(148 + 4 * g)},
            {"esget", ES_GET_SMC0_SYS_BITRATE + g, b.at(72 + 4 * g)},
            {"esget", ES_GET_SMC0_SOURCEPATTERN + g, b.at(184 + 4 * g)},
        });
    }
    // One word of the block is spread over the D7ctrl modules of all 24 ports, each getting 1204.
    for (int p = 0; p < 24; ++p) want.push_back({num("D7ctrl", p), D7CTRL_READ_VDC_ADC_CTRL, b.at(204)});
    // The bypass mask is passed on whole to three modules, which must agree on the ports that pass
    // through. The second apply then covers everything written since the first.
    want.insert(want.end(), {
        {"bypass", BYPASS_PORT_FLG, b.at(68)},
        {"esparse", ES_PARSE_PORT_BYPASS, b.at(68)},
        {"sysrun", SYSRUN_BYPASS_FLG, b.at(68)},
        {"fpgaconfig", FPGACONFIG_SYS_BR, b.at(208)},
        {"fpgaconfig", FPGACONFIG_SEY_SYS_RATE_CTRL, b.at(212)},
        kApply,
    });
    // The leading :: picks the entry from the global namespace, since the test itself sits inside
    // r582::test.
    check(::sysParamSet, b, 0, want, "system block");
    // The console lines go through the log seam.
    const std::vector<std::string> printed = {"R582 bypass flag:0x5\r\n",
                                              "r582 set out put sys rate:200000000\r\n",
                                              "r582 set_o_sys_rate_ctl:19\r\n"};
    // Text, number format and order are all compared: the bypass mask is printed in hex, the two
    // rates in decimal.
    EXPECT_EQ(console_prints(log), printed);
    // Pinning group 0's first half sets one bit for each of its ports, 0 to 3. A multi-screen
    // block for a port with its bit set leaves the chip configuration alone, as MultiScreenBlock
    // checks.
    EXPECT_EQ(config7_port_mask.load(), 0x0000000Fu);
    EXPECT_EQ(bypass_flag.load(), 5u);
    // The state keeps 1196 just as received, like the registry write, with no clamping to a flag.
    EXPECT_EQ(pcr_rebuild_onoff.load(), b.at(196));
}

// ---- control block ----------------------------------------------------------

TEST_F(BlockTables, ControlBlock) {
    // The empty list means more than no writes: an app run would show up as an apply row, so the
    // block must not trigger an apply either. The entry still returns the index, 6.
    filled b(R582_CTL_CMD, 6, 48, {{16, 5}, {20, 1}, {24, 2}, {28, 0x0A000001}, {32, 0xFFFFFF00},
                                   {36, 0x00112233}, {40, 0x4455}, {44, 0x0A0000FE}});
    check(::ctlParamSet, b, 6, {}, "control block");
}

// ---- video block ----------------------------------------------------------------

filled video_block(int p) {
    // The fields with small ranges share out the values 0 to 7 so that none repeats: encoder type
    // 0, capture 1, smallest GOP structure 2, coding mode 3, rate control 4, print 5, MPEG-2 level
    // 6, largest GOP structure 7. To change one of them, pick a value that no other word holds.
    return filled(R582_VID_CMD, std::uint32_t(p), 204,
                  {{20, 5},             // vidPrint
                   {24, 1},             // vidCapSel 0-1
                   {28, narrow(28)},    // vidUnlockCtrl
                   {44, 0},             // vidEncoderType 0-1
                   {48, 4321000},       // vidEncBitRate
                   {52, 17},            // vidEncRes 0-21
                   {56, 7},             // vidEncGopStrMax 1-8
                   {60, 250},           // vidEncGopLen 0-300
                   {64, 3},             // vidCodingMode 1-4
                   {68, 4},             // vidEncRateCtrl 0-4
                   {72, narrow(72)},    // vidSceneChangeDetection
                   {76, narrow(76)},    // vidAspectRatio
                   {80, narrow(80)},    // vidAvcProfile
                   {84, 41},            // vidAvcLevel 0-42
                   {88, 200},           // vidEncIDR 0-255
                   {92, narrow(92)},    // vidEncCabac
                   {96, narrow(96)},    // vidMpeg2Profile
                   {100, 6},            // vidMpeg2Level 0-8
                   {104, narrow(104)},  // vidMpeg2CloseGop
                   {124, narrow(124)},  // vidPreprocessor
                   {128, narrow(128)},  // vidAfdInputMode
                   {132, 11},           // vidAfdCode 0-15
                   {136, 4200},         // vidETEDelay 3500-5000
                   {144, narrow(144)},  // vidFpgaSetAspectRatio
                   {156, 2},            // vidEncGopStrMin 1-8
                   {160, 13},           // vidEncSetFr 0-18
                   {164, 33}});         // vidVBRTargetValue 1-56
}

// Builds the expected list from the block's own words, so a changed value in video_block() needs
// no change here. A changed offset has to be changed in both.
std::vector<row> video_writes(const filled& b, int p) {
    const std::string d7 = num("D7ctrl", p), ms = num("Multiscreen", p);
    std::vector<row> w;
    // Ports divisible by 4 also own a Multiscreen module, whose rows come before those of D7ctrl.
    // Of the ports tested, 4 takes this branch, while 5 and 23 start directly with D7ctrl.
    if (p % 4 == 0) {
        w = {
            {ms, MSCTRL_PRE_PROCESSOR, b.at(124)},
            {ms, MSCTRL_VIDEO_ONOFF, b.at(24)},
            {ms, MSCTRL_GOP_SIZE, b.at(60)},
            {ms, MSCTRL_IDR_FREQUENCY, b.at(88)},
            {ms, MSCTRL_ENCODER_TYPE, b.at(44)},
            {ms, MSCTRL_SCENE_CHANGE_DETECT, b.at(72)},
            {ms, MSCTRL_RATE_CONTROL_MODE, b.at(68)},
            {ms, MSCTRL_ASPECT_RATIO, b.at(76)},
            {ms, MSCTRL_MPEG2_PROFILE, b.at(96)},
            {ms, MSCTRL_MPEG2_LEVEL, b.at(100)},
            {ms, MSCTRL_CLOSED_GOP, b.at(104)},
            {ms, MSCTRL_AFD_INPUT_MODE, b.at(128)},
            {ms, MSCTRL_AFD_CODE, b.at(132)},
            {ms, MSCTRL_ETE_DELAY, b.at(136)},
            {ms, MSCTRL_UNLOCK_CONTROL, b.at(28)},
            {ms, MSCTRL_V_VBR_TARGET_VALUE, b.at(164)},
        };
    }
    // The IDR frequency (byte 88) and the standard (byte 52) are each written twice, and both
    // writes are expected in their places. Byte 160 also has two targets: the output frame rate in
    // D7ctrl and an entry in fpgaconfig. D7ctrl has one instance per port, while the shared
    // modules use one id per port, hence the + p.
    w.insert(w.end(), {
        {d7, D7CTRL_PRE_PROCESSOR, b.at(124)},
        {"esget", ES_GET_VID_ONOFF0 + p, b.at(24)},
        {"fpgaconfig", FPGACONFIG_V_0_ON_OFF + p, b.at(24)},
        {d7, D7CTRL_ENC_ONOFF, b.at(24)},
        {"sysrun", SYSRUN_V0_ONOFF + p, b.at(24)},
        {d7, D7CTRL_BITRATE, b.at(48)},
        {d7, D7CTRL_GOP_SIZE, b.at(60)},
        {d7, D7CTRL_IDR_FRE, b.at(88)},
        {d7, D7CTRL_MAX_M, b.at(56)},
        {d7, D7CTRL_MIN_M, b.at(156)},
        {d7, D7CTRL_ENCODER_TYPE, b.at(44)},
        {d7, D7CTRL_SCENE_CHANGE_DETECT, b.at(72)},
        {d7, D7CTRL_CODING_MODE, b.at(64)},
        {d7, D7CTRL_RATE_CONTROL, b.at(68)},
        {d7, D7CTRL_STD, b.at(52)},
        {d7, D7CTRL_V_OUTPUT_FRAMERATE, b.at(160)},
        {d7, D7CTRL_ASPECT_RATIO, b.at(76)},
        {d7, D7CTRL_V_UNLOCK_CONTROL, b.at(28)},
        {"sysrun", SYSRUN_V0_LOSS_CTL + p, b.at(28)},
        {d7, D7CTRL_AVC_PROFILE, b.at(80)},
        {d7, D7CTRL_AVC_LEVEL, b.at(84)},
        {d7, D7CTRL_IDR_FRE, b.at(88)},
        {d7, D7CTRL_CABAC, b.at(92)},
        {d7, D7CTRL_MPEG2_PROFILE, b.at(96)},
        {d7, D7CTRL_MPEG2_LEVEL, b.at(100)},
        {d7, D7CTRL_CLOSED_GOP, b.at(104)},
        {d7, D7CTRL_STD, b.at(52)},
        {d7, D7CTRL_V_AFD_INPUT_MODE, b.at(128)},
        {d7, D7CTRL_V_AFD_CODE, b.at(132)},
        {d7, D7CTRL_V_ETE_DELAY, b.at(136)},
        {d7, D7CTRL_V_VBR_TARGET_VALUE, b.at(164)},
        {d7, D7CTRL_PRINT, b.at(20)},
        {d7, D7CTRL_FPGA_ASPECT, b.at(144)},
        {"fpgaconfig", FPGACONFIG_V_0_FPGA_ASPECT_FR + p, b.at(160)},
        kApply,
    });
    return w;
}

TEST_F(BlockTables, VideoBlock) {
    // Port 4 has a Multiscreen module and port 5 does not. Port 23 is the last one, so it reaches
    // the highest per-port ids.
    for (int p : {4, 5, 23}) {
        filled b = video_block(p);
        check(::vidParamSet, b, p, video_writes(b, p), "video port " + std::to_string(p));
    }
}

// ---- audio block ------------------------------------------------------------------

filled audio_block(int p, int t) {
    // The index carries the port in its low half and the track above it: port 8, track 1 is
    // 0x10008, or 65544. The negative loudness and delay are stored as unsigned words, and at()
    // turns them back into -23 and -120.
    return filled(R582_AUD_CMD, std::uint32_t(p | t << 16), 128,
                  {{20, 3},                       // audEncOnoff 0-3
                   {28, 45},                      // audOutputStandard 0-50
                   {44, 14},                      // audEncBR 0-16
                   {48, 38},                      // audEncVol 0-41
                   {52, 21},                      // audEncChan 0-50
                   {56, 2},                       // audEncSR 0-2
                   {64, 9},                       // audAlignedPES 0-10
                   {68, 1},                       // audAlcMode 0-1
                   {72, std::uint32_t(-23)},      // audTargetLoudness -45..-7
                   {76, 0},                       // audLoudnessMode 0-1
                   {80, narrow(80)},              // audAACMode
                   {84, std::uint32_t(-120)}});   // audDelay -300..300
}

std::vector<row> audio_writes(const filled& b, int p, int t) {
    const std::string d7 = num("D7ctrl", p), ms = num("Multiscreen", p);
    // These three rows are kept apart because a track 0 block for a port divisible by 4 writes
    // them twice, once after the Multiscreen rows and once after the D7ctrl rows.
    const std::vector<row> loudness = {
        {"audioalc", ALC_ONOFF + p, b.at(68)},
        {"audioalc", ALC_TARGET_LOUDNESS + p, b.at(72)},
        {"audioalc", ALC_LOUDNESS_MODE + p, b.at(76)},
    };
    std::vector<row> w;
    // The fpgaconfig on/off row in this list appears again in the D7ctrl part, so such a port
    // writes it twice.
    if (p % 4 == 0 && t == 0) {
        w = {
            {ms, MSCTRL_A_ENC0_ONOFF, b.at(20)},
            {"fpgaconfig", FPGACONFIG_V_0_A0_ON_OFF + p, b.at(20)},
            {ms, MSCTRL_A_OUTPUT0_TYPE, b.at(28)},
            {ms, MSCTRL_A_OUTPUT0_BITRATE, b.at(44)},
            {ms, MSCTRL_A_OUTPUT0_VOLUME, b.at(48)},
            {ms, MSCTRL_A_SAMLE_RATE, b.at(56)},
            {ms, MSCTRL_A_OUTPUT0_CHAN, b.at(52)},
            {ms, MSCTRL_A_OUTPUT0_ALIGNEDPES, b.at(64)},
            {ms, MSCTRL_A_AAC0_MODE, b.at(80)},
            {ms, MSCTRL_A_OUTPUT0_DELAY, b.at(84)},
        };
        w.insert(w.end(), loudness.begin(), loudness.end());
    }
    // Track 1 has ids of its own for most fields, but it sets neither the sample rate nor the
    // loudness. Those come from the track 0 block alone.
    if (p % 4 == 0 && t == 1) {
        w = {
            {ms, MSCTRL_A_ENC1_ONOFF, b.at(20)},
            {"fpgaconfig", FPGACONFIG_V_0_A1_ON_OFF + p, b.at(20)},
            {ms, MSCTRL_A_OUTPUT1_TYPE, b.at(28)},
            {ms, MSCTRL_A_OUTPUT1_BITRATE, b.at(44)},
            {ms, MSCTRL_A_OUTPUT1_VOLUME, b.at(48)},
            {ms, MSCTRL_A_OUTPUT1_CHAN, b.at(52)},
            {ms, MSCTRL_A_OUTPUT1_ALIGNEDPES, b.at(64)},
            {ms, MSCTRL_A_AAC1_MODE, b.at(80)},
            {ms, MSCTRL_A_OUTPUT1_DELAY, b.at(84)},
        };
    }
    // The order differs from the Multiscreen rows: here the channel setting comes after the delay,
    // there it comes right after the sample rate.
    if (t == 0) {
        w.insert(w.end(), {
            {d7, D7CTRL_A_ENC0_ONOFF, b.at(20)},
            {"fpgaconfig", FPGACONFIG_V_0_A0_ON_OFF + p, b.at(20)},
            {d7, D7CTRL_A_OUTPUT0_TYPE, b.at(28)},
            {d7, D7CTRL_A_OUTPUT0_BR, b.at(44)},
            {d7, D7CTRL_A_OUTPUT0_VOLUME, b.at(48)},
            {d7, D7CTRL_A_SAMPLE_RATE, b.at(56)},
            {d7, D7CTRL_A_OUTPUT0_ALIGNED_PES, b.at(64)},
            {d7, D7CTRL_A_OUTPUT0_DELAY, b.at(84)},
            {d7, D7CTRL_A_OUTPUT0_CHAN, b.at(52)},
            {d7, D7CTRL_A_AAC0_MODE, b.at(80)},
        });
        w.insert(w.end(), loudness.begin(), loudness.end());
    }
    // As in the Multiscreen part, track 1 leaves out the sample rate and the loudness rows.
    if (t == 1) {
        w.insert(w.end(), {
            {d7, D7CTRL_A_ENC1_ONOFF, b.at(20)},
            {"fpgaconfig", FPGACONFIG_V_0_A1_ON_OFF + p, b.at(20)},
            {d7, D7CTRL_A_OUTPUT1_TYPE, b.at(28)},
            {d7, D7CTRL_A_OUTPUT1_BR, b.at(44)},
            {d7, D7CTRL_A_OUTPUT1_VOLUME, b.at(48)},
            {d7, D7CTRL_A_OUTPUT1_ALIGNED_PES, b.at(64)},
            {d7, D7CTRL_A_OUTPUT1_DELAY, b.at(84)},
            {d7, D7CTRL_A_OUTPUT1_CHAN, b.at(52)},
            {d7, D7CTRL_A_AAC1_MODE, b.at(80)},
        });
    }
    // Tracks 2 and 3 set nothing before the first apply, so it runs no app.
    if (t <= 1) w.push_back(kApply);
    // Loudness summary: only a track-0 block turns the port's control on.
    w.push_back({"audioalc", ALC_PORT_NUMBER, t == 0 ? std::int32_t(1u << p) : 0});
    // For port 8, track 0 the port mask is 256 and the control is set to 1. For tracks 1 to 3 the
    // mask is written as 0 and the control is not written at all.
    if (t == 0) w.push_back({"audioalc", ALC_CTRL, 1});
    // The loudness summary has an apply of its own, so tracks 0 and 1 show two apply points and
    // tracks 2 and 3 just this one.
    w.push_back(kApply);
    return w;
}

TEST_F(BlockTables, AudioBlock) {
    // Ports 8 and 3 cover tracks 0 and 1 with and without a Multiscreen module. Port 20 is
    // divisible by 4, but on track 3 it still gets no Multiscreen rows.
    const std::pair<int, int> cases[] = {{8, 0}, {8, 1}, {3, 0}, {3, 1}, {3, 2}, {20, 3}};
    for (auto [p, t] : cases) {
        // The expected loudness mask holds the current block's port and nothing else. Without the
        // reset, state left by port 8, track 0 could reach the case after it, which expects a mask
        // of 0.
        r582_block_state_reset();
        filled b = audio_block(p, t);
        check(::audParamSet, b, p | t << 16, audio_writes(b, p, t),
              "audio port " + std::to_string(p) + " track " + std::to_string(t));
    }
}

// ---- TS send block ----------------------------------------------------------------

filled ts_send_block(int p) {
    // The PIDs of audio 2 and 3 have recognisable values, 0x112 and 0x113, although no row is
    // expected for them. If one were sent on, it would show as a surplus row.
    return filled(R582_TS_SND_CMD, std::uint32_t(p), 136,
                  {{20, 0x101},   // tsPcrPid
                   {24, 0x100},   // tsVidPid
                   {28, 0x102},   // tsPipPid
                   {36, 0x110},   // tsAud0Pid
                   {40, 0x111},   // tsAud1Pid
                   {44, 0x112},   // tsAud2Pid, not used
                   {48, 0x113},   // tsAud3Pid, not used
                   {76, 0x200}, {80, 0x201}, {84, 0x202}, {88, 0x203}, {92, 0x204}});  // multiScreenVideoPid[5]
}

std::vector<row> ts_send_writes(const filled& b, int p) {
    // The video PID goes out before the PCR PID, although the PCR word comes first in the block.
    std::vector<row> w = {
        {"fpgaconfig", FPGACONFIG_O_V_0_PID + p, b.at(24)},
        {"fpgaconfig", FPGACONFIG_O_PCR_0_PID + p, b.at(20)},
        {"fpgaconfig", FPGACONFIG_O_A0_0_PID + p, b.at(36)},
        {"fpgaconfig", FPGACONFIG_O_A1_0_PID + p, b.at(40)},
        {"fpgaconfig", FPGACONFIG_O_PIP_0_PID + p, b.at(28)},
    };
    // Port 12 has five more video PIDs, 0x200 to 0x204. Port 13 must skip them even though its
    // block holds the same values.
    if (p % 4 == 0) {
        w.insert(w.end(), {
            {"fpgaconfig", FPGACONFIG_MULTISCREEN_PORT0_OUT1_V_PID + p, b.at(76)},
            {"fpgaconfig", FPGACONFIG_MULTISCREEN_PORT0_OUT2_V_PID + p, b.at(80)},
            {"fpgaconfig", FPGACONFIG_MULTISCREEN_PORT0_OUT3_V_PID + p, b.at(84)},
            {"fpgaconfig", FPGACONFIG_MULTISCREEN_PORT0_OUT4_V_PID + p, b.at(88)},
            {"fpgaconfig", FPGACONFIG_MULTISCREEN_PORT0_OUT5_V_PID + p, b.at(92)},
        });
    }
    // The expected flag is a constant and not a word of the block. The block's PCR and video PIDs
    // differ, 0x101 against 0x100.
    w.insert(w.end(), {{num("D7ctrl", p), D7CTRL_PCR_VIDEO_PID_SAME_ENA, 0}, kApply});
    return w;
}

TEST_F(BlockTables, TsSendBlock) {
    // Neighbouring ports, one divisible by 4 and one not, so both forms of the list are covered.
    for (int p : {12, 13}) {
        filled b = ts_send_block(p);
        check(::tssndParamSet, b, p, ts_send_writes(b, p), "TS send port " + std::to_string(p));
    }
}

// ---- TS receive block ---------------------------------------------------------------

filled ts_receive_block(int p) {
    // es_pass_pid pairs carry set bits above each 13-bit PID.
    auto pair = [](int i) { return std::uint32_t(0xE000 | (0x50 + 2 * i)) | std::uint32_t(0xE000 | (0x51 + 2 * i)) << 16; };
    // Source PIDs start at 0x1000 and destination PIDs at 0x40, so a mix-up between the two sets
    // is plain in the output. A pair holds its first PID in the low half: pair(0) is 0xE051E050,
    // which has to come out as 0x50 and 0x51.
    return filled(R582_TS_RCV_CMD, std::uint32_t(p), 340,
                  {{16, 0x1000},                                    // rcvVidPid
                   {20, 0x1001},                                    // rcvPcrPid
                   {24, 0x1002}, {28, 0x1003}, {32, 0x1004}, {36, 0x1005},  // rcvAudPid[4]
                   {40, 27},                                        // rcvVidFormat
                   {44, 15}, {48, 17}, {52, 3}, {56, 4},            // rcvAudFormat[4]
                   {80, 0x31},                                      // bypass_port_number
                   {264, 0x40}, {268, 0x41},                        // dst_v_pid, dst_pcr_pid
                   {272, 0x42}, {276, 0x43}, {280, 0x44}, {284, 0x45},  // dst_a_pid[4]
                   {288, pair(0)}, {292, pair(1)}, {296, pair(2)}, {300, pair(3)},
                   {304, pair(4)}, {308, pair(5)}, {312, pair(6)},  // es_pass_pid[7]
                   {316, 0x600}, {320, 0x601}, {324, 0x602}, {328, 0x603},
                   {332, 0x604}, {336, 0x605}});                    // src_info[6]
}

std::vector<row> transcoding_writes(const filled& b, int p) {
    const std::string d7 = num("D7ctrl", p), ms = num("Multiscreen", p);
    std::vector<row> w;
    // The Multiscreen module gets the destination PIDs (bytes 264 to 276), not the received ones,
    // along with the received stream types.
    if (p % 4 == 0) {
        w = {
            {ms, MSCTRL_V_PID, b.at(264)},
            {ms, MSCTRL_PCR_PID, b.at(268)},
            {ms, MSCTRL_INPUT_V_TYPE, b.at(40)},
            {ms, MSCTRL_A_INPUT0_TYPE, b.at(44)},
            {ms, MSCTRL_A_INPUT0_PID, b.at(272)},
            {ms, MSCTRL_A_INPUT1_TYPE, b.at(48)},
            {ms, MSCTRL_A_INPUT1_PID, b.at(276)},
        };
    }
    // The received PID and the destination PID go to different places: D7ctrl takes the
    // destination, pcrRebuild the source, and esparse and sysrun take both under separate ids.
    w.insert(w.end(), {
        {"esparse", ES_PARSE_VID0_PID + p, b.at(16)},
        {"pcrRebuild", PCR_REBUILD_VIDEO_PID + p, b.at(16)},
        {"sysrun", SYSRUN_V0_RCV_PID + p, b.at(16)},
        {d7, D7CTRL_V_PID, b.at(264)},
        {"esparse", ES_PARSE_DST0_V_PID + p, b.at(264)},
        {"sysrun", SYSRUN_V0_DST_PID + p, b.at(264)},
    });
    // Port 0 alone has this extra fpgaconfig row, and it carries the received PCR PID, 0x1001.
    if (p == 0) w.push_back({"fpgaconfig", FPGACONFIG_I0_0_PCR_PID, b.at(20)});
    // Just the first two audio tracks are passed on. The PIDs and formats of tracks 2 and 3 are in
    // the block with values of their own, but no row is expected for them.
    w.insert(w.end(), {
        {"esparse", ES_PARSE_PCR0_PID + p, b.at(20)},
        {"pcrRebuild", PCR_REBUILD_PCR_PID + p, b.at(20)},
        {"esparse", ES_PARSE_DST0_PCR_PID + p, b.at(268)},
        {d7, D7CTRL_PCR_PID, b.at(268)},
        {"sysrun", SYSRUN_PCR0_DST_PID + p, b.at(268)},
        {d7, D7CTRL_IN_V_TYPE, b.at(40)},
        {"esparse", ES_PARSE_VID0_TYPE + p, b.at(40)},
        {"esget", ES_GET_VID_TYPE0 + p, b.at(40)},
        {"esparse", ES_PARSE_AUD0_0_PID + p, b.at(24)},
        {"esparse", ES_PARSE_DST0_A0_PID + p, b.at(272)},
        {d7, D7CTRL_A_INPUT0_PID, b.at(272)},
        {d7, D7CTRL_A_INPUT0_TYPE, b.at(44)},
        {"esparse", ES_PARSE_AUD1_0_PID + p, b.at(28)},
        {"esparse", ES_PARSE_DST0_A1_PID + p, b.at(276)},
        {d7, D7CTRL_A_INPUT1_PID, b.at(276)},
        {d7, D7CTRL_A_INPUT1_TYPE, b.at(48)},
    });
    // Seven pairs take 14 ids per port, hence the step of 14. Port 9 starts at id 126, so its pair
    // 2 puts 0x54 at 130 and 0x55 at 131. The values are written out instead of taken from at(),
    // because the bits above 13 have to be gone.
    for (int i = 0; i < 7; ++i) {
        w.push_back({"pcrRebuild", PCR_REBUILD_OTREH_PID + 14 * p + 2 * i, 0x50 + 2 * i});
        w.push_back({"pcrRebuild", PCR_REBUILD_OTREH_PID + 14 * p + 2 * i + 1, 0x51 + 2 * i});
    }
    // The source words also step by 14 per port, though just six ids are filled: port 9 uses 126
    // to 131. They are copied unchanged.
    for (int i = 0; i < 6; ++i)
        w.push_back({"pcrRebuild", PCR_REBUILD_SRC_PORT_INFO0 + 14 * p + i, b.at(316 + 4 * i)});
    w.push_back(kApply);
    return w;
}

std::vector<row> pass_through_writes(const filled& b, int p) {
    // A port that passes through gets its bypass number in three modules and nothing else: no PID,
    // type or audio row may appear, although the block carries all of them.
    std::vector<row> w = {
        {"esparse", ES_PARSE_BYPASS_PORT0_NUMBER + p, b.at(80)},
        {"bypass", BYPASS_PORT0_NUMBER + p, b.at(80)},
        {"sysrun", SYSRUN_BYPASS0_PORT_NUM + p, b.at(80)},
        kApply,
    };
    // Port 0 flips the change status (0 at start); the next apply takes it.
    if (p == 0) w.push_back({"bypass", BYPASS_CHANGE_STATUS, 1});
    return w;
}

TEST_F(BlockTables, TsReceiveBlock) {
    // Port 0 has both the Multiscreen rows and the extra PCR row. Port 9 has neither.
    for (int p : {0, 9}) {
        filled b = ts_receive_block(p);
        check(::tsrcvParamSet, b, p, transcoding_writes(b, p), "TS receive port " + std::to_string(p));
        // The block state must keep the values too: the destination video PID from byte 264 and
        // the second received audio PID from byte 28.
        EXPECT_EQ(dst_video_pid[p].load(), 0x40u);
        EXPECT_EQ(sys_audio1_pid[p].load(), 0x1003u);
    }
    // This is set after the first loop on purpose, because port 0 has to take the transcoding path
    // there before it takes the pass-through path here.
    bypass_flag = 0x41;  // ports 0 and 6 pass through
    for (int p : {0, 6}) {
        filled b = ts_receive_block(p);
        check(::tsrcvParamSet, b, p, pass_through_writes(b, p), "TS receive pass-through " + std::to_string(p));
        // The received number, 0x31, is kept in the block state as well as written to the modules.
        EXPECT_EQ(bypass_port_number[p].load(), 0x31u);
    }
}

// ---- logo, statistical-multiplex and multi-screen blocks ------------------------------

TEST_F(BlockTables, LogoBlock) {
    const int p = 7;
    // Negative positions check that the sign survives the trip through unsigned words. The
    // positions 1606 and 1007 lie outside the narrow() values used in this block, 1016 to 1036 and
    // 1136 to 1156.
    filled b(R582_LOGO_CMD, p, 304,
             {{16, narrow(16)}, {20, narrow(20)}, {24, narrow(24)},
              {28, narrow(28)}, {32, narrow(32)}, {36, narrow(36)},      // logoOnoff[6]
              {88, std::uint32_t(-101)}, {92, std::uint32_t(-202)}, {96, std::uint32_t(-303)},
              {100, 404}, {104, 505}, {108, 1606},                        // logoPosX[6]
              {112, 301}, {116, 302}, {120, std::uint32_t(-304)},
              {124, 304}, {128, 305}, {132, 1007},                    // logoPosY[6]
              {136, narrow(136)}, {140, narrow(140)}, {144, narrow(144)},
              {148, narrow(148)}, {152, narrow(152)}, {156, narrow(156)},  // logoType[6]
              {160, 50}, {164, 51}, {168, 52}, {172, 53}, {176, 54}, {180, 55},  // logoOpacity[6]
              {184, 1234},                                                // logoDtW
              {188, 2},                                                   // logoScrollMode 0-2
              {192, 77},                                                  // logoScrollSpeed
              {248, 999}});                                               // logoLoopCount
    const std::string lc = num("Logoctrl", p);
    std::vector<row> want;
    // Each pair gives the first of six consecutive ids and the byte offset of the matching array.
    // They are listed in write order, not block order: X, Y, show flag, opacity, type. For
    // example, LOGOCTRL_DST_Y0 + 2 takes -304 from byte 120.
    const std::pair<int, int> arrays[] = {{LOGOCTRL_DST_X0, 88}, {LOGOCTRL_DST_Y0, 112},
                                          {LOGOCTRL_SHOW_ENABLE0, 16}, {LOGOCTRL_OPACITY0, 160},
                                          {LOGOCTRL_LOGO_TYPE0, 136}};
    for (auto [id, off] : arrays)
        for (int i = 0; i < 6; ++i) want.push_back({lc, id + i, b.at(off + 4 * i)});
    // These four settings are single words for the whole block, so there is one row each after the
    // six-fold arrays.
    want.insert(want.end(), {
        {lc, LOGOCTRL_DST_W0, b.at(184)},
        {lc, LOGOCTRL_PLAY_MODE0, b.at(188)},
        {lc, LOGOCTRL_SPEED0, b.at(192)},
        {lc, LOGOCTRL_LOOP_COUNT0, b.at(248)},
        kApply,
    });
    check(::logoParamSet, b, p, want, "logo block");
}

TEST_F(BlockTables, StatmuxBlock) {
    const int p = 3;
    // The port word says 9 while the index says 3. The rows below use ids for port 3, which shows
    // that the port is taken from the header.
    filled b(R582_STATMUX_CMD, p, 68,
             {{16, 9},           // statmuxPort, not used
              {20, 9000000},     // statmuxABRMaxBitrate
              {24, 1000000},     // statmuxABRMinBitrate
              {28, 4000000},     // statmuxABRBitrate
              {32, 20},          // statmuxWeight
              {36, 1}});         // statmuxMode
    // The minimum is written before the maximum, the reverse of their order in the block.
    check(::statMuxParamSet, b, p,
          {{"esget", ES_GET_SMC_MIN_BITRATE0 + p, b.at(24)},
           {"esget", ES_GET_SMC_MAX_BITRATE0 + p, b.at(20)},
           {"esget", ES_GET_SMC_BITRATE0 + p, b.at(28)},
           {"esget", ES_GET_SMC_WEIGHT0 + p, b.at(32)},
           {"esget", ES_GET_SMC_MODE0 + p, b.at(36)},
           kApply},
          "statmux block");
    // SetUp() puts this switch to 0, so finding 1 here means that the block turned it on.
    EXPECT_EQ(r582_global_smc_onoff.load(), 1);
}

filled multi_screen_block(int p) {
    // The GOP structure values skip 2 because multi_screen_mode at byte 232 already holds it. They
    // run 0, 1, 3 to 6, and the res values go on from 7 to 12.
    return filled(R582_MULTI_SCREEN_CMD, std::uint32_t(p), 304,
                  {{16, 1920}, {20, 1280}, {24, 960}, {28, 704}, {32, 640}, {36, 480},      // width[6]
                   {40, 1080}, {44, 720}, {48, 540}, {52, 576}, {56, 360}, {60, 270},       // height[6]
                   {64, 6000000}, {68, 3000000}, {72, 2000000},
                   {76, 1500000}, {80, 800000}, {84, 500000},                                // bitrate[6]
                   {88, narrow(88)}, {92, narrow(92)}, {96, narrow(96)},
                   {100, narrow(100)}, {104, narrow(104)}, {108, narrow(108)},               // cabac[6]
                   {112, narrow(112)}, {116, narrow(116)}, {120, narrow(120)},
                   {124, narrow(124)}, {128, narrow(128)}, {132, narrow(132)},               // profile[6]
                   {136, 20}, {140, 21}, {144, 22}, {148, 23}, {152, 24}, {156, 25},          // level[6]
                   {160, 0}, {164, 1}, {168, 3}, {172, 4}, {176, 5}, {180, 6},                // gopStr[6]
                   {184, 7}, {188, 8}, {192, 9}, {196, 10}, {200, 11}, {204, 12},            // res[6]
                   {208, narrow(208)}, {212, narrow(212)}, {216, narrow(216)},
                   {220, narrow(220)}, {224, narrow(224)}, {228, narrow(228)},               // codingMode[6]
                   {232, 2},                                                                  // multi_screen_mode
                   {236, narrow(236)}});                                                      // video_pcr_en
}

// `pinned` drops the sysconfig row, as the half is then held by the card system block. Otherwise
// the port picks group and half: port 8 gives sysconfig1 with configuration A, and port 20 gives
// sysconfig2 with configuration B, since 20 / 8 is 2 and 20 % 8 is not 0.
std::vector<row> multi_screen_writes(const filled& b, int p, bool pinned) {
    const std::string ms = num("Multiscreen", p);
    // The module gets the mode plus one, so the 2 in the block is expected as 3. The configuration
    // and the saved state still go by the plain 2.
    std::vector<row> w = {{ms, MSCTRL_MULTI_SCREEN_MODE, b.at(232) + 1}};
    // Each of the six screens has nine consecutive ids, while the block stores one array per
    // setting. The width of screen 5 is therefore id MSCTRL_V0_RES_W + 45, taken from byte 36,
    // which is 480.
    for (int k = 0; k < 6; ++k) {
        w.insert(w.end(), {
            {ms, MSCTRL_V0_RES_W + 9 * k, b.at(16 + 4 * k)},
            {ms, MSCTRL_V0_RES_H + 9 * k, b.at(40 + 4 * k)},
            {ms, MSCTRL_V0_BITRATE + 9 * k, b.at(64 + 4 * k)},
            {ms, MSCTRL_V0_CABAC + 9 * k, b.at(88 + 4 * k)},
            {ms, MSCTRL_V0_PROFILE + 9 * k, b.at(112 + 4 * k)},
            {ms, MSCTRL_V0_LEVEL + 9 * k, b.at(136 + 4 * k)},
            {ms, MSCTRL_V0_RES + 9 * k, b.at(184 + 4 * k)},
            {ms, MSCTRL_V0_GOPSTR + 9 * k, b.at(160 + 4 * k)},
            {ms, MSCTRL_V0_CODING_MODE + 9 * k, b.at(208 + 4 * k)},
        });
    }
    w.push_back({ms, MSCTRL_VIDEO_PCR_PID_SAME, b.at(236)});
    // Mode 2 gives chip configuration 17 for the port's half.
    if (!pinned) w.push_back({num("sysconfig", p / 8), p % 8 == 0 ? SYSCONFIG_CONFIGA : SYSCONFIG_CONFIGB, 17});
    w.push_back(kApply);
    return w;
}

TEST_F(BlockTables, MultiScreenBlock) {
    // Port 8 is the first half of its group and port 20 the second half of another, so both
    // configuration ids are covered.
    for (int p : {8, 20}) {
        filled b = multi_screen_block(p);
        check(::multiScreenParamSet, b, p, multi_screen_writes(b, p, false), "multi-screen port " + std::to_string(p));
        // The mode is saved per four ports, entry 2 for port 8 and entry 5 for port 20, without
        // the added one. A later system block reads these entries for halves that are not pinned.
        EXPECT_EQ(multi_screen_mode[p / 4].load(), 2u);
    }
    const std::vector<std::string> printed = {"^^^^^^^^^^^^^^port:8, ms_configA:17\r\n",
                                              "^^^^^^^^^^^^^^port:20, ms_configB:17\r\n"};
    // The log is read before the pinned block runs, so it holds the lines of ports 8 and 20 and
    // nothing from port 16.
    EXPECT_EQ(console_prints(log), printed);
    // The bit of the port itself is enough here, although a real system block sets all four bits
    // of the half.
    config7_port_mask = 1u << 16;  // group 2's first half pinned by the card system block
    filled b = multi_screen_block(16);
    // The list still has the Multiscreen rows and the apply. Pinning takes away just the change of
    // the chip configuration.
    check(::multiScreenParamSet, b, 16, multi_screen_writes(b, 16, true), "multi-screen port 16, pinned");
}

// ---- the tables as read from outside the set path -------------------------------

// What table_fields lists for a block must be what the set path writes from
// the same block: every listed field lands in its entry, and every entry the
// set path fills with a plain copy of a field is listed, but for the writes
// made outside the tables (`direct`).
TEST_F(BlockTables, ListedFieldsAreTheSetPathsCopies) {
    struct entry_id {
        std::string module;
        int id;
    };
    // One case per path through the tables: ports with and without a Multiscreen module, the audio
    // tracks, and transcoding against pass-through. `bypass` is the mask in force while the block
    // runs, and `direct` names entries that get a plain copy without being in the tables.
    const struct {
        std::uint16_t type;
        std::uint32_t index, size;
        int (*entry)(r582_block_view);
        std::uint32_t bypass;
        std::vector<entry_id> direct;
        const char* what;
    } cases[] = {
        {R582_VID_CMD, 4, 204, ::vidParamSet, 0, {{"Multiscreen4", MSCTRL_V_VBR_TARGET_VALUE}}, "video, multi-screen port"},
        {R582_VID_CMD, 5, 204, ::vidParamSet, 0, {}, "video"},
        {R582_AUD_CMD, 0, 128, ::audParamSet, 0, {}, "audio track 0, multi-screen port"},
        {R582_AUD_CMD, 1u << 16, 128, ::audParamSet, 0, {}, "audio track 1, multi-screen port"},
        {R582_AUD_CMD, 5, 128, ::audParamSet, 0, {}, "audio track 0"},
        {R582_AUD_CMD, 5 | 1u << 16, 128, ::audParamSet, 0, {}, "audio track 1"},
        {R582_AUD_CMD, 5 | 2u << 16, 128, ::audParamSet, 0, {}, "audio track 2"},
        {R582_TS_SND_CMD, 8, 136, ::tssndParamSet, 0, {}, "TS send, multi-screen port"},
        {R582_TS_SND_CMD, 9, 136, ::tssndParamSet, 0, {}, "TS send"},
        {R582_TS_RCV_CMD, 0, 340, ::tsrcvParamSet, 0,
         {{"fpgaconfig", FPGACONFIG_I0_0_PCR_PID}, {"pcrRebuild", PCR_REBUILD_SRC_PORT_INFO0},
          {"pcrRebuild", PCR_REBUILD_SRC_PORT_INFO0 + 1}, {"pcrRebuild", PCR_REBUILD_SRC_PORT_INFO0 + 2},
          {"pcrRebuild", PCR_REBUILD_SRC_PORT_INFO0 + 3}, {"pcrRebuild", PCR_REBUILD_SRC_PORT_INFO0 + 4},
          {"pcrRebuild", PCR_REBUILD_SRC_PORT_INFO0 + 5}},
         "TS receive, port 0"},
        {R582_TS_RCV_CMD, 9, 340, ::tsrcvParamSet, 0,
         {{"pcrRebuild", PCR_REBUILD_SRC_PORT_INFO0 + 126}, {"pcrRebuild", PCR_REBUILD_SRC_PORT_INFO0 + 127},
          {"pcrRebuild", PCR_REBUILD_SRC_PORT_INFO0 + 128}, {"pcrRebuild", PCR_REBUILD_SRC_PORT_INFO0 + 129},
          {"pcrRebuild", PCR_REBUILD_SRC_PORT_INFO0 + 130}, {"pcrRebuild", PCR_REBUILD_SRC_PORT_INFO0 + 131}},
         "TS receive"},
        {R582_TS_RCV_CMD, 6, 340, ::tsrcvParamSet, 0x41, {}, "TS receive, pass-through port"},
        {R582_LOGO_CMD, 7, 304, ::logoParamSet, 0, {}, "logo"},
        {R582_STATMUX_CMD, 3, 68, ::statMuxParamSet, 0, {{"esget", ES_GET_SMC_MODE0 + 3}}, "statmux"},
        {R582_MULTI_SCREEN_CMD, 8, 304, ::multiScreenParamSet, 0, {{"Multiscreen8", MSCTRL_VIDEO_PCR_PID_SAME}},
         "multi-screen"},
        {R582_MULTI_SCREEN_CMD, 9, 304, ::multiScreenParamSet, 0, {}, "multi-screen, a port without it"},
    };
    for (const auto& c : cases) {
        // Set for each case, including back to 0, so the mask of the pass-through case can't
        // redirect the blocks after it.
        bypass_flag = c.bypass;
        // With no fields given, every body word holds its marker, so a value found in the registry
        // tells which byte it was copied from. Ranges don't matter here, as the writes are seen
        // before any clamping.
        filled b(c.type, c.index, c.size, {});
        reg.clear();
        c.entry(b.bytes());
        // Later writes replace earlier ones, so an entry written twice, like the video standard,
        // is judged by its final value. Order and apply points are left to the other tests.
        std::map<std::pair<std::string, int>, std::int32_t> last;
        for (const auto& w : reg.writes()) last[{w.module, w.id}] = w.value;
        std::set<std::pair<std::string, int>> listed;
        // First direction, from the tables to the writes: a listed field has to reach its entry,
        // with the value from the listed offset.
        for (const auto& f : blocks::table_fields(c.type, c.index)) {
            listed.insert({f.to.module.s, f.to.id});
            auto it = last.find({f.to.module.s, f.to.id});
            // An entry that was never written is reported here and skipped, since there is no
            // value to compare with.
            if (it == last.end()) {
                ADD_FAILURE() << c.what << ": listed " << f.to.module.s << "[" << f.to.id << "] is never written";
                continue;
            }
            EXPECT_EQ(it->second, b.at(int(f.offset)))
                << c.what << ": " << f.to.module.s << "[" << f.to.id << "] listed from byte " << f.offset;
        }
        // Second direction, from the writes to the tables: an entry holding a copied word has to
        // be listed, unless the case names it as direct.
        for (const auto& [key, v] : last) {
            // A marker gives back its offset: 0x7E000014 gives 20. Other values wrap around to
            // something too large: 1 gives 0x82000001, far beyond any block size. The subtraction
            // is unsigned so that this wrap is well defined.
            const std::uint32_t off = std::uint32_t(v) - unused(0);
            // The test for a multiple of 4 leaves out altered values. The multi-screen mode is
            // written plus one, so byte 232 shows up as 233 and is not taken for a copy.
            const bool copy = off >= 16 && off < c.size && off % 4 == 0;
            bool direct = false;
            // Both module and id have to match, so an exception covers one entry and not the whole
            // module.
            for (const auto& d : c.direct) direct = direct || (d.module == key.first && d.id == key.second);
            if (copy && !direct && !listed.count(key))
                ADD_FAILURE() << c.what << ": " << key.first << "[" << key.second << "] takes byte " << off
                              << " but is not listed";
        }
    }
}

}  // namespace
}  // namespace r582::test
