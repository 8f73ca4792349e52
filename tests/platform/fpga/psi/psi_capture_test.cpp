/*
 * Tests a model of packet capture units mainly through its registers. A test feeds looping
 * transport packets to an input, selects a unit, writes its filter registers and strobes the load,
 * then checks the ready register and reads the caught packet out word by word. The rearm pulse
 * holds a unit and releases it with whatever filter is loaded by then. Model time runs 1000 times
 * faster, so short real sleeps cover many loops, and the filter rule is also checked directly,
 * without registers.
 */
#include "platform/fpga/psi/psi_capture_model.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/common/clock.h"
#include "protocol/r582_link_settings.h"
#include "tests/vectors/ts_edit.h"
#include "tests/vectors/vectors.h"

namespace {

using namespace r582::plat;
namespace vec = r582::vectors;

constexpr double kFast = 1e6;  // packets per second: every access sees a whole loop

std::vector<std::uint8_t> join(const std::vector<std::vector<std::uint8_t>>& pkts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : pkts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The order of the members matters: the capture model installs itself on the FPGA model, and the
// PAT and PMT packets are cut from the stream read just before them. A stream without either
// section makes at(0) throw, so the test fails before its body runs.
struct PsiCapture : ::testing::Test {
    std::unique_ptr<FpgaModel> model = FpgaModel::create();
    std::shared_ptr<PsiCaptureModel> psi = PsiCaptureModel::install(*model);
    std::vector<std::uint8_t> ts = vec::read_file("ts/multi_dvb.ts");
    std::vector<std::uint8_t> pat = vec::section_packets(ts, 0, 0x00).at(0);
    std::vector<std::uint8_t> pmt = vec::section_packets(ts, 0x1000, 0x02).at(0);

    void SetUp() override { set_time_scale(1000); }
    // Puts the scale back so that later tests in the same process run at normal speed.
    void TearDown() override { set_time_scale(1); }

    // The registers are written before the strobe because the unit latches them on the rising
    // edge. The closing 0 lets the next call make an edge again.
    void filter(int unit, PsiFilter f) {
        model->write(kPsiCapSel, std::uint16_t(unit));
        model->write(kPsiCapInPort, f.in_port);
        model->write(kPsiCapPid, f.pid);
        model->write(kPsiCapTable, f.table);
        model->write(kPsiCapAux, f.aux);
        model->write(kPsiCapExt, f.ext);
        model->write(kPsiCapExtEn, f.ext_en);
        model->write(kPsiCapLoad, 1);
        model->write(kPsiCapLoad, 0);
    }
    bool ready(int unit) { return model->read(kPsiCapReady + 2 * std::uint32_t(unit)) != 0; }
    // Each read moves the unit on by two bytes, so a call with fewer reads leaves the next call to
    // continue mid-packet. The default 94 reads give 188 bytes.
    std::vector<std::uint8_t> read_packet(int unit, int reads = kPsiCapReads) {
        std::vector<std::uint8_t> out;
        for (int n = 0; n < reads; ++n) {
            std::uint16_t w = model->read(kPsiCapData + 2 * std::uint32_t(unit));
            out.push_back(std::uint8_t(w));
            out.push_back(std::uint8_t(w >> 8));
        }
        return out;
    }
    void pulse_start(int unit) {
        model->write(kPsiCapSel, std::uint16_t(unit));
        model->write(kPsiCapRearm, r582::link::kFpgaPulseValue);
    }
    // Selects the unit again, since a filter load during the pulse may have selected another;
    // ending the pulse on a different unit counts as split.
    void pulse_end(int unit) {
        model->write(kPsiCapSel, std::uint16_t(unit));
        model->write(kPsiCapRearm, 0);
    }
    // Lets scaled time pass, so whole loops of every feed go by.
    static void let_packets_pass() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
};

// Input port 35 means input 2, as 35 / 16 = 2 with the low four bits ignored; 47 gives 2 as well.
constexpr PsiFilter kPatOn35{35, 0, 0x00, 0, 0, 0};
constexpr PsiFilter kPmt257On35{35, 0x1000, 0x02, 0, 257, 1};

TEST_F(PsiCapture, FilterTakesSectionStartsOfItsInputPidTableAndProgramme) {
    auto sdt = vec::section_packets(ts, 0x11, 0x42).at(0);
    std::vector<std::uint8_t> video_cont;
    // Looks for a packet of PID 0x102 whose payload unit start bit (0x40) is clear, so that no
    // section can begin in it.
    for (std::size_t i = 0; i < ts.size(); i += 188)
        if (vec::ts_pid(&ts[i]) == 0x102 && !(ts[i + 1] & 0x40)) {
            video_cont.assign(ts.begin() + long(i), ts.begin() + long(i) + 188);
            break;
        }
    // The table below views this packet as exactly 188 bytes, so an empty vector must stop the
    // test here.
    ASSERT_EQ(video_cont.size(), 188u);
    struct Case {
        const char* what;
        const std::vector<std::uint8_t>* pkt;
        PsiFilter f;
        int input;
        bool takes;
    } const cases[] = {
        {"PAT on its input", &pat, kPatOn35, 2, true},
        {"low bits of the input port ignored", &pat, {47, 0, 0, 0, 0, 0}, 2, true},
        {"another input", &pat, kPatOn35, 3, false},
        {"idle aux", &pat, {35, 0, 0, 255, 0, 0}, 2, false},
        {"other PID", &pat, {35, 0x11, 0, 0, 0, 0}, 2, false},
        {"other table", &pat, {35, 0, 0x02, 0, 0, 0}, 2, false},
        {"PMT of the programme", &pmt, kPmt257On35, 2, true},
        {"PMT of another programme", &pmt, {35, 0x1000, 0x02, 0, 514, 1}, 2, false},
        {"programme not asked", &pmt, {35, 0x1000, 0x02, 0, 514, 0}, 2, true},
        {"SDT by its PID and table", &sdt, {35, 0x11, 0x42, 0, 257, 0}, 2, true},
        {"SDT extension is its stream id", &sdt, {35, 0x11, 0x42, 0, 257, 1}, 2, false},
        {"no section starts", &video_cont, {35, 0x102, 0, 0, 0, 0}, 2, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(psi_filter_takes(c.f, c.input, std::span<const std::uint8_t, 188>(c.pkt->data(), 188)), c.takes)
            << c.what;
}

TEST_F(PsiCapture, LoadLatchesOnItsRisingEdgeAndTheUnitServesItsPacketInReads) {
    psi->feed(2, pat, kFast);
    EXPECT_FALSE(ready(3)) << "idle after install";
    filter(3, kPatOn35);
    ASSERT_TRUE(ready(3));
    EXPECT_EQ(read_packet(3), pat) << "94 reads, low byte first";
    EXPECT_EQ(read_packet(3, 1), std::vector<std::uint8_t>(pat.begin(), pat.begin() + 2)) << "then from the start";
    // One read of the second pass is already done, so 93 more complete it and make two whole
    // read-outs.
    read_packet(3, kPsiCapReads - 1);
    EXPECT_EQ(psi->readouts(3).size(), 2u);
    EXPECT_EQ(psi->unit(3).loads, 1u);

    // A strobe held at 1 latches once; a load without fresh registers is stale.
    model->write(kPsiCapLoad, 1);
    // Still high, so no edge: loads goes from 1 to 2, not 3.
    model->write(kPsiCapLoad, 1);
    model->write(kPsiCapLoad, 0);
    EXPECT_EQ(psi->unit(3).loads, 2u);
    EXPECT_EQ(psi->state().stale_loads, 1u);
    EXPECT_TRUE(ready(3)) << "the same filter keeps the packet";

    filter(3, {35, 0x11, 0x42, 0, 0, 0});
    EXPECT_FALSE(ready(3)) << "a new filter drops what the old one caught";
    // The first filter and this one are the two changes; the repeated load between them changed
    // nothing.
    EXPECT_EQ(psi->unit(3).filter_changes, 2u);
    EXPECT_EQ(psi->state().stale_loads, 1u);

    // The first number past the last unit must be counted as bad, not wrap round to unit 0.
    filter(kPsiCapUnits, kPatOn35);
    EXPECT_EQ(psi->state().bad_selects, 1u);
    EXPECT_EQ(psi->unit(0).loads, 0u);
}

// The PMT phase loads its filter inside the pulse: nothing of the old
// filter may be caught once the pulse has begun.
TEST_F(PsiCapture, PulseHoldsTheUnitAndItsEndArmsTheFilterLoadedMeanwhile) {
    for (auto mode : {PsiCaptureMode::once, PsiCaptureMode::refresh}) {
        SCOPED_TRACE(int(mode));
        psi->set_mode(mode);
        psi->feed(2, join({pat, pmt}), kFast);
        filter(0, kPatOn35);
        ASSERT_TRUE(ready(0));
        // The count carries over from the first mode to the second, so only its growth is checked.
        auto before = psi->unit(0).rearms;
        pulse_start(0);
        let_packets_pass();
        EXPECT_FALSE(ready(0));
        filter(0, kPmt257On35);
        let_packets_pass();
        EXPECT_FALSE(ready(0)) << "held while the pulse lasts";
        pulse_end(0);
        ASSERT_TRUE(ready(0));
        EXPECT_EQ(read_packet(0), pmt);
        EXPECT_EQ(psi->unit(0).rearms, before + 1);
        filter(0, kPatOn35);
    }
    EXPECT_EQ(psi->state().split_pulses, 0u);
    pulse_start(0);
    pulse_end(1);
    EXPECT_EQ(psi->state().split_pulses, 1u);
}

TEST_F(PsiCapture, OnceKeepsTheFirstPacketRefreshTakesNewerOnesBetweenReadOuts) {
    auto pat2 = vec::section_packets(vec::next_version(ts, 0, 0x00), 0, 0x00).at(0);
    // With equal packets the checks below could not tell an old capture from a new one.
    ASSERT_NE(pat2, pat);
    for (auto mode : {PsiCaptureMode::once, PsiCaptureMode::refresh}) {
        SCOPED_TRACE(int(mode));
        const bool refresh = mode == PsiCaptureMode::refresh;
        psi->set_mode(mode);
        psi->feed(2, pat, kFast);
        filter(5, kPatOn35);
        ASSERT_TRUE(ready(5));
        // Stops after 20 of the 188 bytes, so the feed changes in the middle of a read-out.
        auto head = read_packet(5, 10);
        psi->feed(2, pat2, kFast);
        let_packets_pass();
        auto rest = read_packet(5, kPsiCapReads - 10);
        head.insert(head.end(), rest.begin(), rest.end());
        EXPECT_EQ(head, pat) << "a read-out is never mixed";
        let_packets_pass();
        EXPECT_EQ(read_packet(5), refresh ? pat2 : pat);
        pulse_start(5);
        pulse_end(5);
        let_packets_pass();
        EXPECT_EQ(read_packet(5), pat2) << "after a re-arm";
        // Parks the unit on a filter that matches nothing fed. Otherwise the next mode would load
        // the same PAT filter, which keeps the held packet, and could start with pat2.
        filter(5, {65535, 0x1FFF, 0xFF, 0xFF, 0xFFFF, 0});
    }
}

}  // namespace
