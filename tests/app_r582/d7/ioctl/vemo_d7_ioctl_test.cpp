/*
 * Sends command codes through vemo_d7_ioctl to simulated chips and checks the return value, the
 * array handed back, the log text and what the simulated firmware recorded. Most tests first bring
 * a chip up with open, firmware boot and host interface open, in that order; the tests of failed
 * opens do part of this by hand. The structure tests fill a configuration with known values, send
 * one command and compare the logged changes. Others provoke refusals, stalls and repeated opens,
 * or follow channel states, interrupts and counters over time. Durations are taken from the
 * platform clock, which the fixture scales.
 */
#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "app_r582/chip/wdc_lib.h"
#include "ioctl_fixture.h"
#include "platform/chip/sim/sim_codec.h"

using namespace ioctltest;
using r582::plat::sim::SimRule;
using r582::plat::sim::sim_float_bits;

namespace {

using Changes = std::map<std::uint32_t, std::uint32_t>;  // configuration offset -> value written

// Reduces a logged command to offset and new value, dropping the old value. Should an offset occur
// twice, the later entry wins.
Changes changes_of(const SimCommand& c) {
    Changes m;
    for (const auto& f : c.changes) m[f.offset] = f.after;
    return m;
}

// Every configuration word of an instance gets a value of its own, so a
// patched field shows as a change and an untouched one does not.
void prefill(SimFirmware& fw, std::uint32_t tag, std::uint32_t index) {
    // Starts at offset 16, so the first four words of the configuration keep what they hold.
    // Offset 28, for example, gets 0x5A00001C.
    for (std::uint32_t off = 16; off < fw.config_size(tag); off += 4) fw.set_field(tag, index, off, 0x5A000000 + off);
}

// Must use the same formula as prefill: the tests take a field equal to pre(off) as one that no
// command has touched.
std::uint32_t pre(std::uint32_t off) { return 0x5A000000 + off; }

// Builds a tag from a run-time string, since cw_tag is otherwise given literals here. Reads three
// characters without checking, so the string must have at least that many.
std::uint32_t T(const char* s) { return cw_tag({s[0], s[1], s[2], 0}); }

class Ioctl : public IoctlTest {};

// A code without a command must return 0 without touching the chip, while a chip number outside 0
// to 2 must give -1.
TEST_F(Ioctl, UnknownCodesDoNothingAndReleaseTheLock) {
    ASSERT_NO_FATAL_FAILURE(bring_up(0));
    // Baselines are taken after bring-up, because opening the host interface already sends
    // commands of its own.
    std::size_t logged = chips->log().size();
    int bells = fw(0).doorbells();
    vemo_d7_para p[21] = {};
    for (int code : {0, 37, 40, 47, 49, 55, 58, 63, 65, 67, 100, -1})
        EXPECT_EQ(vemo_d7_ioctl(0, code, p), 0) << code;
    EXPECT_EQ(fw(0).doorbells(), bells);
    EXPECT_EQ(chips->log().size(), logged);
    // The lock was released each time: another thread still gets through.
    std::thread t([] { EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_SYS_START, {}), 0); });
    // If one of the calls above had kept the lock, the thread would block and this join would hang
    // the test instead of failing it.
    t.join();
    // A return of 0 proves little here, as unknown codes give it too; the log entry shows that the
    // start really arrived.
    EXPECT_EQ(log(0, "CNL").back().command, CW_COMMAND_START);
    EXPECT_EQ(vemo_d7_ioctl(3, VEMO_D7_OPEN, {}), -1);
    EXPECT_EQ(vemo_d7_ioctl(-1, VEMO_D7_VEN, p), -1);
}

// Code, tag, the array (instance in element 0), and exactly the fields the
// chip must then hold anew.
struct StructCase {
    const char* name;
    int cmd;
    const char* tag;
    // The instance the chip must see, which can differ from the one in element 0: the TMX case
    // passes 5 and expects 0.
    std::uint32_t instance;
    std::vector<vemo_d7_para> para;
    // Complete list of changed offsets with their new values; a change missing from it fails the
    // case.
    Changes want;
};

// Builds an array of the given size in which only the listed elements are chosen by the case. An
// element's index serves as its flag, except in element 0, where it names the instance.
std::vector<vemo_d7_para> only(std::size_t size, std::vector<std::pair<std::size_t, vemo_d7_para>> set) {
    std::vector<vemo_d7_para> p(size, vemo_d7_para{0, 0});
    // Unflagged elements carry values too: they must not reach the chip.
    for (std::size_t k = 1; k < size; ++k) p[k].value = 7000 + std::int32_t(k);
    // Replaces the whole element, flag and filler value together. In the case "VEN: bit rate
    // only", element 4 becomes {1, 4000000} while element 5 stays {0, 7005}.
    for (auto& [k, v] : set) p[k] = v;
    return p;
}

TEST_F(Ioctl, StructureCommandsPatchExactlyTheirFields) {
    ASSERT_NO_FATAL_FAILURE(bring_up(1));
    // Negative values are expected as their 32-bit two's complement, so -300 appears as
    // 0xFFFFFED4. Some expected words have no element behind them, such as offset 96 set to 0 by
    // VEN, or offsets 20 and 24 set to all ones by OCH. In the LOG cases the command in element 1
    // decides which other flagged elements count: "show" passes element 8 on to offset 64, "load"
    // and "delete" drop it.
    const StructCase cases[] = {
        {"SYS: A from element 0, B always", VEMO_D7_SYS, "SYS", 0, only(2, {{0, {5, 8}}, {1, {0, 7}}}),
         {{24, 8}, {28, 7}}},
        {"VEN: bit rate only", VEMO_D7_VEN, "VEN", 3, only(21, {{0, {3, 0}}, {4, {1, 4000000}}}),
         {{28, 4000000}, {96, 0}}},
        {"VEN: every field", VEMO_D7_VEN, "VEN", 2,
         [] {
             std::vector<vemo_d7_para> p(21);
             p[0] = {2, 0};
             // Each element gets a value of its own, so two fields swapped by mistake would show.
             for (int k = 1; k <= 20; ++k) p[std::size_t(k)] = {1, 100 + k};
             return p;
         }(),
         [] {
             Changes c{{96, 0}};
             // Element k lands at offset 12 + 4k, from element 1 at offset 16 to element 20 at
             // offset 92.
             for (std::uint32_t k = 1; k <= 20; ++k) c[12 + 4 * k] = 100 + k;
             return c;
         }()},
        {"VPP: detelecine and bypass", VEMO_D7_VPP, "VPP", 4, only(14, {{0, {4, 0}}, {9, {1, 1}}, {13, {1, 0}}}),
         {{64, 1}, {16, 0}}},
        {"VSC: no element 9", VEMO_D7_VSC, "VSC", 1, only(14, {{0, {1, 0}}, {9, {1, 1}}, {1, {1, 640}}}),
         {{28, 640}}},
        {"ICH: two audios, loss timeout", VEMO_D7_ICH, "ICH", 6,
         only(7, {{0, {6, 2}}, {1, {0, 8}}, {2, {0, 1}}, {3, {0, 9}}, {4, {0, 1}}, {5, {1, -2}}, {6, {0, 3}}}),
         {{16, 2}, {20, 8}, {24, 9}, {84, 1}, {88, 1}, {348, 0xFFFFFFFE}}},
        {"OCH: audios always, ETE delay flagged", VEMO_D7_OCH, "OCH", 3,
         only(9, {{0, {3, 6}}, {1, {0, 4000}}, {2, {0, 2}}, {3, {0, 6}}, {4, {0, 1}}, {5, {0, 6}}, {6, {0, 7}},
                  {7, {0, 1}}, {8, {0, 7}}}),
         {{16, 6}, {20, 0xFFFFFFFF}, {24, 0xFFFFFFFF}, {28, 2}, {32, 6}, {36, 7}, {96, 1}, {100, 1}, {160, 6},
          {164, 7}}},
        {"DIN: always", VEMO_D7_DIN, "DIN", 17, only(3, {{0, {17, 0x100}}, {1, {0, 1}}, {2, {0, 2}}}),
         {{16, 0x100}, {20, 1}, {24, 2}}},
        {"PSI", VEMO_D7_PSI, "PSI", 2, only(1, {{0, {2, 0x301}}}), {{16, 0x301}}},
        {"TMX: instance 0 whatever element 0 names", VEMO_D7_TMX, "TMX", 0, only(1, {{0, {5, 70000000}}}),
         {{16, 70000000}}},
        {"TPG: PMT always, interval 30", VEMO_D7_TPG, "TPG", 5, only(2, {{0, {5, 0x601}}, {1, {0, 0x605}}}),
         {{20, 0x601}, {16, 0x605}, {24, 30}}},
        {"264", VEMO_D7_H264, "264", 7, only(3, {{0, {7, 0}}, {2, {1, 1}}}), {{20, 1}}},
        {"AEN: delay only", VEMO_D7_AEN, "AEN", 9, only(8, {{0, {9, 0}}, {7, {1, -300}}}), {{32, 0xFFFFFED4}}},
        {"AAC: container and version", VEMO_D7_AAC, "AAC", 4, only(2, {{0, {4, 0}}, {1, {1, 1}}}),
         {{16, 1}, {20, 0}}},
        {"AAC: nothing flagged", VEMO_D7_AAC, "AAC", 5, only(2, {{0, {5, 0}}}), {}},
        {"ADC: pass-through and channels", VEMO_D7_ADC, "ADC", 3, only(2, {{0, {3, 1}}, {1, {1, 2}}}),
         {{16, 1}, {20, 2}}},
        {"ADC: channels only when flagged", VEMO_D7_ADC, "ADC", 4, only(2, {{0, {4, 0}}, {1, {0, 6}}}),
         {{16, 0}}},
        {"APP: volume words", VEMO_D7_APP, "APP", 2,
         only(12, {{0, {2, 0}}, {2, {1, 1}}, {3, {1, 0x7FFF}}, {4, {1, -2}}, {7, {1, 2}}}),
         {{24, 1}, {28, 0x7FFF}, {32, 0xFFFFFFFE}, {20, 2}}},
        {"LOG: load", VEMO_D7_LOG, "LOG", 12,
         only(21, {{0, {12, 0}}, {1, {1, 0}}, {2, {1, 64}}, {3, {1, 192}}, {4, {1, 128}}, {6, {1, 1}}, {8, {1, 9}}}),
         {{16, 0}, {24, 64}, {28, 192}, {32, 128}, {76, 1}, {92, 0}}},
        {"LOG: show", VEMO_D7_LOG, "LOG", 13,
         only(21, {{0, {13, 0}}, {1, {1, 1}}, {2, {1, 64}}, {8, {1, 80}}, {11, {1, 100}}, {20, {1, 3}}}),
         {{16, 1}, {64, 80}, {52, 100}, {84, 3}, {68, 1}, {92, 0}}},
        {"LOG: delete", VEMO_D7_LOG, "LOG", 14, only(21, {{0, {14, 0}}, {1, {1, 7}}, {8, {1, 80}}}),
         {{16, 7}, {92, 0}}},
        {"LOG: other command", VEMO_D7_LOG, "LOG", 15, only(21, {{0, {15, 0}}, {1, {1, 4}}, {8, {1, 80}}}),
         {{92, 0}}},
    };
    for (const StructCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Done before every case, so that values left by an earlier case on the same instance
        // cannot hide a write.
        prefill(fw(1), T(c.tag), c.instance);
        // The command may write results back into the array, and the cases are const, so each run
        // works on a copy.
        std::vector<vemo_d7_para> p = c.para;
        std::size_t before = log(1).size();
        ASSERT_EQ(vemo_d7_ioctl(1, c.cmd, std::span<vemo_d7_para>(p)), 0);
        // Kept in a named variable because log returns a vector by value and e below refers into
        // it.
        auto entries = log(1);
        // Exactly one command per call; the assertion also makes sure that back() has an element
        // to return.
        ASSERT_EQ(entries.size(), before + 1);
        const SimCommand& e = entries.back();
        EXPECT_EQ(e.tag, T(c.tag));
        EXPECT_EQ(e.index, c.instance);
        Changes want = c.want;
        // Every other field keeps its own value.
        for (auto& [off, v] : want)
            if (v == pre(off)) want.erase(off);
        // Comparing whole maps catches a field written by mistake as well as one that was left
        // out.
        EXPECT_EQ(changes_of(e), want);
    }
}

// Covers the commands that return data in the caller's array, and the forms of them that must not
// write to the chip.
TEST_F(Ioctl, ReadBacksAndReadOnlyForms) {
    ASSERT_NO_FATAL_FAILURE(bring_up(0));
    // VEN: the status delay as it was before the write.
    fw(0).set_status(cw_tag("VEN"), 3, cw_ven::s_u32Delay, 777);
    // Element 0 names instance 3 and element 4 carries a flagged bit rate. Element 1 is not
    // flagged, yet it comes back with the status delay.
    vemo_d7_para ven[21] = {{3, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 2000000}};
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_VEN, ven), 0);
    EXPECT_EQ(ven[1].value, 777);
    // The simulated firmware shows an accepted bit rate in its status, which proves that the same
    // call also wrote.
    EXPECT_EQ(fw(0).status(cw_tag("VEN"), 3, cw_ven::s_u32BitRate), 2000000u);

    // Taken after the VEN write; the entry count must stay at this value through all the reads
    // that follow, up to the VDC form that writes.
    std::size_t n = log(0).size();
    // ADC 255: frames decoded, nothing written.
    fw(0).set_status(cw_tag("ADC"), 5, cw_adc::s_u32FramesDecoded, 4321);
    // The value 255 in element 0 selects the read form. Element 1 is flagged with two channels on
    // purpose: it must be ignored, and the frame count replaces the 255.
    vemo_d7_para adc[2] = {{5, 255}, {1, 2}};
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_ADC, adc), 0);
    EXPECT_EQ(adc[0].value, 4321);
    // APP: asking loudness or range only reads.
    fw(0).set_status(cw_tag("APP"), 1, cw_app::s_u32Loudness, sim_float_bits(-21.5f));
    fw(0).set_status(cw_tag("APP"), 1, cw_app::s_u32Lra, sim_float_bits(4.25f));
    // Element 1 is flagged too, but a request in element 10 (loudness) or 11 (range) turns the
    // call into a pure read.
    vemo_d7_para app[12] = {{1, 0}, {1, 1}};
    app[10] = {1, 0};
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_APP, app), 0);
    // The float travels as its bit pattern in an integer field, so bits are compared and no
    // rounding is involved.
    EXPECT_EQ(std::uint32_t(app[10].value), sim_float_bits(-21.5f));
    // Flag and value are both cleared, so the check for 0 below shows that a range request leaves
    // the loudness element alone.
    app[10] = {0, 0};
    app[11] = {1, 0};
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_APP, app), 0);
    EXPECT_EQ(std::uint32_t(app[11].value), sim_float_bits(4.25f));
    EXPECT_EQ(app[10].value, 0);
    // LOG state.
    fw(0).set_status(cw_tag("LOG"), 20, cw_log::s_u32State, 2);
    // Element 0 names the instance in its index and receives the state in its value.
    vemo_d7_para st[1] = {{20, 0}};
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_LOG_STATE, st), 0);
    EXPECT_EQ(st[0].value, 2);
    // VDC with 0: the 21 status words in order, nothing written.
    for (std::uint32_t k = 0; k < cw_vdc::kStatusWords; ++k)
        fw(0).set_status(cw_tag("VDC"), 6, cw_vdc::s_u32DecoderType + 4 * k, 900 + k);
    vemo_d7_para vdc[21] = {{6, 0}};
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_VDC, vdc), 0);
    // The result overwrites element 0 as well, so its value no longer holds the 0 that asked for
    // the read.
    for (int k = 0; k < 21; ++k) EXPECT_EQ(vdc[k].value, 900 + k) << k;
    EXPECT_EQ(log(0).size(), n);
    // VDC with a value: the configuration goes back unchanged.
    vdc[0] = {6, 1};
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_VDC, vdc), 0);
    ASSERT_EQ(log(0).size(), n + 1);
    EXPECT_EQ(log(0).back().tag, cw_tag("VDC"));
    // The command is sent although no field differs: one log entry with an empty change list.
    EXPECT_TRUE(log(0).back().changes.empty());
    // A shorter array takes only what fits.
    vemo_d7_para two[2] = {{6, 0}, {0, 0}};
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_VDC, two), 0);
    EXPECT_EQ(two[1].value, 901);
}

// Element 0 holds the number of entries, followed by five elements for each. An entry takes effect
// only if its first element carries the entry's own number as index.
TEST_F(Ioctl, AudioAllocationAppliesEntriesThatNameThemselves) {
    ASSERT_NO_FATAL_FAILURE(bring_up(2));
    vemo_d7_para mal[21] = {{0, 4}};
    for (int i = 0; i < 4; ++i) {
        // Entry i starts at element 1 + 5i: entry 1 at 6, entry 3 at 16. Its last element is 20,
        // which fills the array of 21 exactly.
        int k = 1 + 5 * i;
        mal[k] = {i, 10 + i};        // instance
        mal[k + 1] = {i, 5};         // type
        mal[k + 2] = {i, 2};         // channels
        mal[k + 3] = {i, i < 2};     // decoder
        mal[k + 4] = {i, i == 3};    // pass-through
    }
    ASSERT_EQ(vemo_d7_ioctl(2, VEMO_D7_MAL, mal), 0);
    const std::uint32_t MAL = cw_tag("MAL");
    EXPECT_EQ(fw(2).field(MAL, 0, cw_mal::c_appliedNum), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        // On the chip the entries lie one after another, kEntrySize bytes apart, so the fields are
        // reached by entry base plus member offset.
        std::uint32_t e = cw_mal::c_allocInfo + cw_mal::kEntrySize * i;
        EXPECT_EQ(fw(2).field(MAL, 0, e + cw_mal::e_instanceID), 10 + i) << i;
        EXPECT_EQ(fw(2).field(MAL, 0, e + cw_mal::e_isDec), i < 2 ? 1u : 0u) << i;
        EXPECT_EQ(fw(2).field(MAL, 0, e + cw_mal::e_passthru), i == 3 ? 1u : 0u) << i;
    }
    // An entry whose first element names another entry is left as it was.
    prefill(fw(2), MAL, 0);
    // Element 6 is the first of entry 1; with index 0 it now names entry 0.
    mal[6].index = 0;
    ASSERT_EQ(vemo_d7_ioctl(2, VEMO_D7_MAL, mal), 0);
    // The 20 is the entry size written out, so this is the first word of entry 1 and still has its
    // prefilled value.
    EXPECT_EQ(fw(2).field(MAL, 0, cw_mal::c_allocInfo + cw_mal::kEntrySize), pre(cw_mal::c_allocInfo + 20));
    // A skipped entry does not end the loop: entry 2 still gets its instance, 10 + 2 = 12.
    EXPECT_EQ(fw(2).field(MAL, 0, cw_mal::c_allocInfo + 2 * cw_mal::kEntrySize), 12u);
}

// The count comes from the caller and steers writes into fixed arrays, so it must be limited to 0
// up to the array's capacity. The words behind the arrays show whether that held.
TEST_F(Ioctl, CountsFromElementZeroStayInsideTheChipArrays) {
    ASSERT_NO_FATAL_FAILURE(bring_up(0));
    struct Case {
        int cmd;
        const char* tag;
        std::uint32_t instance;
        std::size_t count_at;  // element whose value is the count
        // The count field must end up at cap for an oversized count; last_array_end is the first
        // offset behind the last array.
        std::uint32_t count_field, cap, last_array_end;
        std::vector<std::uint32_t> flagged;  // fields behind the arrays that the array sets
    };
    // For ICH and OCH the last array has 16 words, hence the 64 bytes added to its start. OCH
    // takes its count from element 2, the others from element 0.
    const Case cases[] = {
        {VEMO_D7_ICH, "ICH", 1, 0, cw_ich::c_u32NumAudio, 16, cw_ich::c_u32AudioEnable + 64,
         {cw_ich::c_u32InputLossTimeout, cw_ich::c_u32TestPattern}},
        {VEMO_D7_OCH, "OCH", 1, 2, cw_och::c_u32NumAudio, 16, cw_och::c_u32AudioSrc + 64, {cw_och::c_u32ETEdelay}},
        {VEMO_D7_MAL, "MAL", 0, 0, cw_mal::c_appliedNum, 48, cw_audio_alloc_config_st::config_size, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        // 100000 must be stored as the capacity, 16 or 48, and -5 as 0.
        for (std::int32_t n : {100000, -5}) {
            // Repeated for each count, otherwise the entries written for 100000 would still be
            // there when -5 is tried.
            prefill(fw(0), T(c.tag), c.instance);
            // The largest case needs 1 + 5 * 48 = 241 elements, so with 300 it is the capacity and
            // not the array's length that sets the limit. Every element is flagged, which also
            // makes the optional fields get written.
            std::vector<vemo_d7_para> p(300, vemo_d7_para{1, 1});
            p[0] = {std::int32_t(c.instance), 0};
            p[c.count_at].value = n;
            ASSERT_EQ(vemo_d7_ioctl(0, c.cmd, std::span<vemo_d7_para>(p)), 0);
            EXPECT_EQ(fw(0).field(T(c.tag), c.instance, c.count_field), n < 0 ? 0u : c.cap);
            // Nothing behind the arrays changed (the OCH's command field lies there).
            for (std::uint32_t off = c.last_array_end; off < fw(0).config_size(T(c.tag)); off += 4) {
                // These fields change rightly, because all elements carry a flag.
                bool flagged = std::find(c.flagged.begin(), c.flagged.end(), off) != c.flagged.end();
                if (!flagged) {
                    ASSERT_EQ(fw(0).field(T(c.tag), c.instance, off), pre(off)) << off;
                }
            }
        }
    }
}

// Goes through the ways a command can fail: instance unknown, write refused, completion missing,
// array missing. Each has its own return code or message.
TEST_F(Ioctl, FailedReadsWritesAndCompletionsReturnTheirCodes) {
    ASSERT_NO_FATAL_FAILURE(bring_up(0));
    vemo_d7_para ven[21] = {{99, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 3000000}};
    std::size_t n = log(0).size();
    // No such instance: nothing written.
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_VEN, ven), DX_ERR_BAD_PARAMETER);
    EXPECT_TRUE(out.has("Error occured while querying VEN."));
    // The printed numbers are the command code of VEN, 27, and the returned DX_ERR_BAD_PARAMETER,
    // 4.
    EXPECT_TRUE(out.has("vemo_d7_ioctl: chip:0 this is something wrong,cmd = 27,ret=4"));
    EXPECT_EQ(log(0).size(), n);
    // The chip refuses the write: its error ring is drained.
    ven[0].index = 2;
    fw(0).reject_matching({cw_tag("VEN"), 2});
    out.clear();
    int r = vemo_d7_ioctl(0, VEMO_D7_VEN, ven);
    EXPECT_NE(r, 0);
    EXPECT_TRUE(out.has("Error occured while setting VEN."));
    // The simulation logs refused commands too and marks them as not accepted.
    EXPECT_FALSE(log(0, "VEN").back().accepted);
    const std::uint32_t ERR = cw_tag("ERR");
    // The ring is drained when the read pointer has caught up with the write pointer. The check
    // below is needed with it, since two pointers still at 0 would be equal as well.
    EXPECT_EQ(fw(0).field(ERR, 0, cw_err::u32ReadPointer), fw(0).field(ERR, 0, cw_err::u32WritePointer));
    EXPECT_NE(fw(0).field(ERR, 0, cw_err::u32WritePointer), 0u);
    // The chip never completes: the 15 s limit ends the wait.
    fw(0).stall_matching({cw_tag("AEN"), 4});
    vemo_d7_para aen[8] = {{4, 0}, {1, 0x602}};
    std::int64_t t0 = r582::plat::now_ns();
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_AEN, aen), DX_ERR_TIMEOUT);
    // Only a lower bound, because a loaded host can stretch the wait.
    EXPECT_GE(r582::plat::now_ns() - t0, 15'000'000'000);
    EXPECT_TRUE(out.has("channel:4,Error occured while setting AEN."));
    // A refused audio allocation reports the chip's view of it.
    fw(0).reject_matching({cw_tag("MAL")});
    // The smallest array for one entry: the count element and five more, of which the unnamed ones
    // are zero.
    vemo_d7_para mal[6] = {{0, 1}, {0, 3}};
    EXPECT_NE(vemo_d7_ioctl(0, VEMO_D7_MAL, mal), 0);
    EXPECT_TRUE(out.has("Error occured while setting MAL."));
    EXPECT_TRUE(out.has("MAL Failure: "));
    // A structure command needs an array.
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_VEN, {}), DX_ERR_BAD_PARAMETER);
    // A system command that never completes is given up after 5 s.
    fw(0).stall_matching({cw_tag("CNL")});
    t0 = r582::plat::now_ns();
    EXPECT_NE(vemo_d7_ioctl(0, VEMO_D7_SYS_INIT, 0), 0);
    const std::int64_t waited = r582::plat::now_ns() - t0;
    EXPECT_GE(waited, 5'000'000'000);
    // The upper bound tells this limit apart from the 15 s that structure commands wait.
    EXPECT_LT(waited, 10'000'000'000);
}

// The statistical-multiplex report (64) reads the instance its first pair
// names, instance 0 without pairs, and writes nothing.
TEST_F(Ioctl, StatmuxReportReadsItsInstance) {
    ASSERT_NO_FATAL_FAILURE(bring_up(0));
    const std::uint32_t SMX = cw_tag("SMX");
    // The two instances get different rates, so the number in the output tells which one was read.
    fw(0).set_status(SMX, 0, cw_smx::s_u32TargetBitRate, 7654321);
    fw(0).set_status(SMX, 1, cw_smx::s_u32TargetBitRate, 1234567);
    const std::size_t n = log(0).size();
    vemo_d7_para one[1] = {{1, 0}};
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_SMX, one), 0);
    EXPECT_TRUE(out.has("target bit rate 1234567")) << out.text();
    out.clear();
    // An empty array is allowed here, unlike for VEN, and falls back to instance 0.
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_SMX, {}), 0);
    EXPECT_TRUE(out.has("target bit rate 7654321")) << out.text();
    EXPECT_EQ(log(0).size(), n);
}

TEST_F(Ioctl, ChannelAndSystemCommandsDriveTheStateMachines) {
    ASSERT_NO_FATAL_FAILURE(bring_up(1));
    // Bring-up has already left entries, and the whole log of this chip is compared below.
    chips->log().clear();
    // The channel module's start and stop orders on chip channel 5 (input 7).
    for (int cmd : {VEMO_D7_SYS_INIT, VEMO_D7_SYS_START}) ASSERT_EQ(vemo_d7_ioctl(1, cmd, {}), 0);
    for (auto [cmd, ch] : {std::pair{VEMO_D7_ICH_INIT, 7}, {VEMO_D7_OCH_INIT, 5}, {VEMO_D7_OCH_START, 5},
                           {VEMO_D7_ICH_START, 7}})
        ASSERT_EQ(vemo_d7_ioctl(1, cmd, ch), 0) << cmd;
    // The simulated channel state is the number of the last command it accepted, so START here
    // means that INIT came through before it.
    EXPECT_EQ(fw(1).channel_state(cw_tag("ICH"), 7), std::uint32_t(CW_COMMAND_START));
    EXPECT_EQ(fw(1).channel_state(cw_tag("OCH"), 5), std::uint32_t(CW_COMMAND_START));
    for (auto [cmd, ch] : {std::pair{VEMO_D7_ICH_STOP, 7}, {VEMO_D7_OCH_STOP, 5}, {VEMO_D7_OCH_DELETE, 5},
                           {VEMO_D7_ICH_DELETE, 7}})
        ASSERT_EQ(vemo_d7_ioctl(1, cmd, ch), 0) << cmd;
    for (int cmd : {VEMO_D7_SYS_STOP, VEMO_D7_SYS_DELETE}) ASSERT_EQ(vemo_d7_ioctl(1, cmd, {}), 0);
    // Entries must match in number and order. The codes follow from the calls above: 5 is init, 2
    // start, 3 stop and 6 delete, with CNL standing for the system commands.
    EXPECT_EQ(chips->log().texts(1),
              (std::vector<std::string>{"CNL[0] cmd 5", "CNL[0] cmd 2", "ICH[7] cmd 5", "OCH[5] cmd 5",
                                        "OCH[5] cmd 2", "ICH[7] cmd 2", "ICH[7] cmd 3", "OCH[5] cmd 3",
                                        "OCH[5] cmd 6", "ICH[7] cmd 6", "CNL[0] cmd 3", "CNL[0] cmd 6"}));
    EXPECT_TRUE(out.has("Initing Input Channel"));
    EXPECT_TRUE(out.has("STOP Output Channels"));
    // START on a deleted channel is refused and reported as -1.
    out.clear();
    EXPECT_EQ(vemo_d7_ioctl(1, VEMO_D7_ICH_START, 7), -1);
    EXPECT_TRUE(out.has("InputChannel START command failed"));
    // The refused START leaves the state where the delete put it.
    EXPECT_EQ(fw(1).channel_state(cw_tag("ICH"), 7), std::uint32_t(CW_COMMAND_DELETE));
    // Channel 40 was never initialised, and the message has to name it.
    EXPECT_EQ(vemo_d7_ioctl(1, VEMO_D7_OCH_STOP, 40), -1);
    EXPECT_TRUE(out.has("OutputChannel 40 STOP command failed"));
    // Commands outside 1-6 never reach the chip.
    std::size_t n = chips->log().size();
    out.clear();
    // The last argument is the command, 9 here and 0 in the next call, one beyond each side of the
    // range or further. No handle is needed to refuse them.
    EXPECT_EQ(dx_execute_codec_command(nullptr, 1, 1, 0, 1, 9), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(dx_execute_sys_command(nullptr, 1, 1, 0, 0), DX_ERR_BAD_PARAMETER);
    EXPECT_TRUE(out.has("dx_execute_command(): Command out of range."));
    EXPECT_EQ(chips->log().size(), n);
}

// Interrupt users share a bit mask, changed by OR and AND. The chip is switched only when the mask
// goes from zero to non-zero or back, and such a switch takes at least a second, which the test
// uses to tell the two cases apart.
TEST_F(Ioctl, InterruptMaskSwitchesTheChipOnlyAtItsEdges) {
    ASSERT_NO_FATAL_FAILURE(bring_up(0));
    const std::uint32_t SYS = cw_tag("SYS");
    // Reads the chip's own configuration word at each call, whereas DxIntIsEnabled below gives the
    // library's view.
    auto enabled = [&] { return fw(0).field(SYS, 0, cw_sys::c_u32InterruptEnable); };
    ASSERT_EQ(enabled(), 1u);
    auto timed = [](int cmd, std::int32_t arg) {
        std::int64_t t0 = r582::plat::now_ns();
        EXPECT_EQ(vemo_d7_ioctl(0, cmd, arg), 0);
        return r582::plat::now_ns() - t0;
    };
    EXPECT_LT(timed(VEMO_D7_INT_OR, 0xFF), 1'000'000'000);  // more bits, still on: nothing to do
    // The mask goes from 0xFF to 0xFE, which is not zero, so interrupts stay on.
    EXPECT_LT(timed(VEMO_D7_INT_AND, ~1), 1'000'000'000);   // bits 1-7 left
    EXPECT_EQ(enabled(), 1u);
    DX_HANDLE dx = vemo_d7_dx_handle(0);
    EXPECT_EQ(DxIntIsEnabled(dx), 1);
    EXPECT_GE(timed(VEMO_D7_INT_AND, 0), 1'000'000'000);  // the last bit goes: off after a pause
    EXPECT_EQ(DxIntIsEnabled(dx), 0);
    // The mask is already 0, so clearing it again is no edge and costs no pause.
    EXPECT_LT(timed(VEMO_D7_INT_AND, 0), 1'000'000'000);
    EXPECT_GE(timed(VEMO_D7_INT_OR, 1 << 5), 1'000'000'000);  // the first bit: on again
    EXPECT_EQ(DxIntIsEnabled(dx), 1);
    // The mask grows from 0x20 to 0x60 without passing an edge.
    EXPECT_LT(timed(VEMO_D7_INT_OR, 1 << 6), 1'000'000'000);
}

// A mask emptied in one session must not carry over into the next: opening the host interface
// starts with interrupts wanted and switched on.
TEST_F(Ioctl, HostInterfaceOpenWantsInterruptsAgain) {
    ASSERT_NO_FATAL_FAILURE(bring_up(0));
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_INT_AND, 0), 0);  // no channel wants them: off
    ASSERT_EQ(DxIntIsEnabled(vemo_d7_dx_handle(0)), 0);
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_CLOSE, {}), 0);
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_OPEN, {}), 0);
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_HOSTIF_OPEN, {}), 0);
    DX_HANDLE dx = vemo_d7_dx_handle(0);
    EXPECT_EQ(DxIntIsEnabled(dx), 1);
    // The open set the mask to 1: a change that adds nothing keeps them on.
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_INT_OR, 0), 0);
    EXPECT_EQ(DxIntIsEnabled(dx), 1);
}

// Opening again replaces what the first open made: no second driver
// descriptor, no host interface left behind (the leak check sees one), and
// the chip answers through the new handles.
TEST_F(Ioctl, ASecondOpenClosesWhatTheFirstOpened) {
    ASSERT_NO_FATAL_FAILURE(bring_up(0));
    // Interrupts off, so a handle left behind has no waiting thread that
    // would hold up the chips' end.
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_INT_AND, 0), 0);
    // Counted with one open in effect; an equal count after the second open shows that the first
    // descriptor was closed.
    const int fds = chips->dud().open_descriptors();
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_OPEN, {}), 0);
    ASSERT_EQ(chips->dud().open_descriptors(), fds);
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_HOSTIF_OPEN, {}), 0);
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_HOSTIF_OPEN, {}), 0);
    // A command that completes shows that the handles in use are those of the latest open.
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_SYS_INIT, 0), 0);
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_HOSTIF_CLOSE, {}), 0);
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_CLOSE, {}), 0);
    EXPECT_EQ(chips->dud().open_descriptors(), 0);
}

// Written out instead of using bring_up, because the refusal has to be set after the firmware
// boots and before the host interface opens.
TEST_F(Ioctl, InterruptsAreRetriedWhenTheFirstEnableFailed) {
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_OPEN, {}), 0);
    fw(0).boot();
    // Affects a single command: the later attempt succeeds although the rule is never lifted.
    fw(0).reject_matching({cw_tag("SYS")});
    // Reports failure, yet the host interface remains usable, as the next mask change reaches the
    // chip.
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_HOSTIF_OPEN, {}), -1);
    EXPECT_TRUE(out.has("Error occured while enable interrupt"));
    const std::uint32_t SYS = cw_tag("SYS");
    EXPECT_EQ(fw(0).field(SYS, 0, cw_sys::c_u32InterruptEnable), 0u);
    // The mask still wants interrupts and they are not on: the next mask
    // change switches them on.
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_INT_OR, 0xFF), 0);
    // Adding bits to a non-zero mask would normally do nothing; here it switches, because the
    // actual interrupt state counts as well as the mask.
    EXPECT_EQ(fw(0).field(SYS, 0, cw_sys::c_u32InterruptEnable), 1u);
    EXPECT_EQ(DxIntIsEnabled(vemo_d7_dx_handle(0)), 1);
}

TEST_F(Ioctl, HostInterfaceOpenIsTriedFiveTimes) {
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_OPEN, {}), 0);  // its firmware never comes up
    // The timeout text goes to stderr and not to the log sink, so out would not see it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_HOSTIF_OPEN, {}), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    std::size_t tries = 0;
    // Each failed try prints the message once, so its occurrences give the number of tries.
    // Searching on from at + 1 keeps one from being counted twice.
    for (std::size_t at = err.find("timeout waiting for directory address"); at != std::string::npos;
         at = err.find("timeout waiting for directory address", at + 1))
        ++tries;
    EXPECT_EQ(tries, 5u);
    EXPECT_TRUE(out.has("Error occured while opening host I/F for chip 0"));
}

// After a failed open every command must cope with having no device, and a later open must still
// work.
TEST_F(Ioctl, NothingReachesAChipWhoseOpenFailed) {
    chips->dud().fail_dev_info(0, true);
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_OPEN, {}), -1);
    // Lifted at once, so the failures below come from the missing device and not from this fault.
    chips->dud().fail_dev_info(0, false);
    EXPECT_TRUE(out.has("<<<<< Unable to open device for chip 0 >>>>>"));
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_HOSTIF_OPEN, {}), -1);
    vemo_d7_para p[21] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 1}};
    for (int cmd : {VEMO_D7_SYS, VEMO_D7_VEN, VEMO_D7_VDC, VEMO_D7_LOGO_DOWNLOAD, VEMO_D7_CHECK})
        EXPECT_NE(vemo_d7_ioctl(0, cmd, p), 0) << cmd;
    // Channel and system commands answer with exactly -1, while the codes of the group above
    // differ and are only checked to be non-zero.
    for (int cmd : {VEMO_D7_SYS_INIT, VEMO_D7_ICH_START}) EXPECT_EQ(vemo_d7_ioctl(0, cmd, 0), -1) << cmd;
    // Changing the mask and closing the device succeed without a device; closing the host
    // interface does not.
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_INT_AND, 0), 0);
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_HOSTIF_CLOSE, {}), -1);
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_CLOSE, {}), 0);
    EXPECT_EQ(chips->log().size(), 0u);
    // The chip comes up at the next try.
    ASSERT_NO_FATAL_FAILURE(bring_up(0));
    EXPECT_EQ(vemo_d7_ioctl(0, VEMO_D7_SYS_INIT, {}), 0);
}

// Closing the device without closing the host interface first must release both, and the chip must
// be able to come up again.
TEST_F(Ioctl, CloseReleasesAHostInterfaceStillOpen) {
    ASSERT_NO_FATAL_FAILURE(bring_up(2));
    EXPECT_EQ(vemo_d7_ioctl(2, VEMO_D7_CLOSE, {}), 0);
    EXPECT_EQ(chips->dud().open_descriptors(), 0);
    EXPECT_NE(vemo_d7_ioctl(2, VEMO_D7_TMX, 0), 0);
    ASSERT_NO_FATAL_FAILURE(bring_up(2));
    vemo_d7_para tmx[1] = {{0, 70000000}};
    EXPECT_EQ(vemo_d7_ioctl(2, VEMO_D7_TMX, tmx), 0);
}

TEST_F(Ioctl, ChipCheckPrintsTheIdentityAndSetsTheWindow) {
    ASSERT_NO_FATAL_FAILURE(bring_up(1));
    // The third base address 0xC000000C with its flag bits (prefetchable,
    // 64-bit), as configuration space holds it (little-endian): only the
    // address counts.
    std::uint8_t bar2[4] = {0x0C, 0x00, 0x00, 0xC0};
    // Offset 0x18 in PCI configuration space is the third base address register.
    WDC_PciWriteCfg(vemo_d7_dx_handle(1)->hDev, 0x18, bar2, 4);
    // Cleared so that only the writes made by the check itself are looked at.
    chips->dud().chip(1).clear_write_log();
    EXPECT_EQ(vemo_d7_ioctl(1, VEMO_D7_CHECK, {}), 0);
    EXPECT_TRUE(out.has("Config: 1 "));
    std::vector<std::uint32_t> window;
    for (const auto& w : chips->dud().chip(1).write_log())
        if (w.offset == 0x330408) window.push_back(w.value);
    // One write is expected and no more: the address 0xC0000000, with flags removed, leads to the
    // window value 0x40000000.
    EXPECT_EQ(window, std::vector<std::uint32_t>{0x40000000u});
}

// Six threads share three chips, two on each, so calls compete both for the same chip and across
// chips.
TEST_F(Ioctl, ConcurrentCommandsAreSerialised) {
    for (int c = 0; c < 3; ++c) ASSERT_NO_FATAL_FAILURE(bring_up(c));
    chips->log().clear();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([t] {
            int chip = t % 3;
            for (int i = 0; i < 20; ++i) {
                // The thread number is the instance, so no two threads write the same one and the
                // final values can be predicted.
                vemo_d7_para ven[21] = {{t, 0}};
                ven[4] = {1, 1000000 + 1000 * i + t};
                EXPECT_EQ(vemo_d7_ioctl(chip, VEMO_D7_VEN, ven), 0);
                EXPECT_EQ(vemo_d7_ioctl(chip, VEMO_D7_INT_OR, 1 << t), 0);
            }
        });
    for (auto& th : threads) th.join();
    // 6 threads times 20 rounds give 120 VEN commands. The mask changes add none, since interrupts
    // are on from bring-up.
    EXPECT_EQ(chips->log().size(), 120u);
    // The last round has i = 19, so thread 4 must leave 1000000 + 19000 + 4 = 1019004 in instance
    // 4 of chip 1.
    for (int t = 0; t < 6; ++t)
        EXPECT_EQ(fw(t % 3).status(cw_tag("VEN"), std::uint32_t(t), cw_ven::s_u32BitRate),
                  std::uint32_t(1000000 + 19000 + t));
}

}  // namespace

namespace {

// Uses the read-only form of VDC, value 0 in element 0, and returns status word 7, the one the
// counter test expects to advance.
std::int32_t vdc_frames(int chip, std::int32_t ich) {
    vemo_d7_para p[21] = {{ich, 0}};
    EXPECT_EQ(vemo_d7_ioctl(chip, VEMO_D7_VDC, p), 0);
    return p[7].value;
}

// Uses the read form of ADC, value 255, in which the count comes back in element 0.
std::int32_t adc_frames(int chip, std::int32_t instance) {
    vemo_d7_para p[2] = {{instance, 255}};
    EXPECT_EQ(vemo_d7_ioctl(chip, VEMO_D7_ADC, p), 0);
    return p[0].value;
}

// Counters must rise only while the input runs, stop one by one when frozen, and hold after a
// stop. Each wait sleeps first and then makes sure that the firmware's refresh has covered the
// period.
TEST_F(Ioctl, DecoderCountersAdvanceWhileTheInputRuns) {
    ASSERT_NO_FATAL_FAILURE(bring_up(0));
    // Input channel 6 (chip channel 4) with audio decoders 8 and 9.
    vemo_d7_para ich[7] = {{6, 2}, {0, 8}, {0, 1}, {0, 9}, {0, 1}};
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_ICH, ich), 0);
    EXPECT_EQ(vdc_frames(0, 6), 0);
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_ICH_INIT, 6), 0);
    r582::plat::sleep_ms(500);
    EXPECT_EQ(vdc_frames(0, 6), 0);  // initialised, not running
    // Taken before the start command, as started is taken after it. The real start lies between
    // them, so the later time serves the lower bound and the earlier one the upper bound.
    std::int64_t t0 = r582::plat::now_ns();
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_ICH_START, 6), 0);
    std::int64_t started = r582::plat::now_ns();  // counting began before the command completed
    r582::plat::sleep_ms(2000);
    ASSERT_NO_FATAL_FAILURE(counted_until(0, started + 2000000000));
    std::int32_t v = vdc_frames(0, 6), a8 = adc_frames(0, 8), a9 = adc_frames(0, 9);
    // Computed after the counters are read, so the span cannot be shorter than what they cover.
    std::int64_t ran_ms = (r582::plat::now_ns() - t0) / 1000000;
    // 25 frames a second of the time the channel ran: the refresh read
    // covers the two seconds.
    EXPECT_GE(v, 49);
    // With 2400 ms elapsed, at most 2400 * 25 / 1000 + 1 = 61 frames are accepted; the 1 allows
    // for rounding, as does 49 instead of 50 above.
    EXPECT_LE(v, ran_ms * 25 / 1000 + 1);
    EXPECT_GE(a8, 80);
    EXPECT_GE(a9, 80);
    // Decoder 10 was not named in the input's configuration, so it must stay at 0.
    EXPECT_EQ(adc_frames(0, 10), 0);
    // A frozen decoder stops counting; the others go on.
    fw(0).freeze_counter(cw_tag("VDC"), 6, true);
    // Read after freezing; read before, a last frame could slip in between and break the
    // comparison.
    std::int32_t frozen = vdc_frames(0, 6);
    std::int64_t t = r582::plat::now_ns();
    r582::plat::sleep_ms(1000);
    ASSERT_NO_FATAL_FAILURE(counted_until(0, t + 1000000000));
    EXPECT_EQ(vdc_frames(0, 6), frozen);
    EXPECT_GT(adc_frames(0, 8), a8);
    fw(0).freeze_counter(cw_tag("VDC"), 6, false);
    t = r582::plat::now_ns();
    r582::plat::sleep_ms(1000);
    ASSERT_NO_FATAL_FAILURE(counted_until(0, t + 1000000000));
    EXPECT_GT(vdc_frames(0, 6), frozen);
    // Stopped: every counter holds.
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_ICH_STOP, 6), 0);
    // Read after the stop command has completed, so the values are final and can be compared
    // exactly.
    std::int32_t held = vdc_frames(0, 6), held8 = adc_frames(0, 8);
    r582::plat::sleep_ms(1000);
    EXPECT_EQ(vdc_frames(0, 6), held);
    EXPECT_EQ(adc_frames(0, 8), held8);
    // Counts a test sets stay as set.
    fw(0).set_status(cw_tag("VDC"), 6, cw_vdc::s_u32SkippedBytes, 188);
    vemo_d7_para p[21] = {{6, 0}};
    ASSERT_EQ(vemo_d7_ioctl(0, VEMO_D7_VDC, p), 0);
    // Word 16 of the status is the skipped byte count; the periodic refresh must not overwrite it.
    EXPECT_EQ(p[16].value, 188);
}

// Sends LOG commands to one instance and reads the state back after each. The instance starts in
// state 0.
TEST_F(Ioctl, LogoStatesFollowTheLogoCommands) {
    ASSERT_NO_FATAL_FAILURE(bring_up(2));
    auto state = [] {
        vemo_d7_para p[1] = {{30, 0}};
        EXPECT_EQ(vemo_d7_ioctl(2, VEMO_D7_LOG_STATE, p), 0);
        return p[0].value;
    };
    EXPECT_EQ(state(), 0);
    // Order matters, as the pairs walk one instance through its states: command 0 loads (state 1),
    // 1 shows (2), 2 goes back to 1, 1 shows again and 7 deletes, back to 0.
    for (auto [command, want] : {std::pair{0, 1}, {1, 2}, {2, 1}, {1, 2}, {7, 0}}) {
        vemo_d7_para p[21] = {{30, 0}, {1, command}};
        ASSERT_EQ(vemo_d7_ioctl(2, VEMO_D7_LOG, p), 0);
        EXPECT_EQ(state(), want) << command;
    }
}

}  // namespace
