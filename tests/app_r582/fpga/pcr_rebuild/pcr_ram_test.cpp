/*
 * Tests the objects that manage the PCR rebuild RAMs, and the filter that smooths the measured
 * clock offset, against RAMs in the FPGA model. A PID object keeps the keys sorted, a value object
 * reads the clock and PCR latched at the address a key has in the PID object, and a data object
 * keeps an offset per PID. A value read therefore needs the PID object filled first. Results are
 * compared in the object's own memory, in the model's RAM and in the register trace; the last test
 * repeats the accesses through an address and data register pair.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app_r582/fpga/pcr_rebuild/fpga_pcr_rebuild.h"
#include "platform/fpga/ext_regs.h"
#include "tests/app_r582/fpga/pcr_rebuild/pcr_fixture.h"

namespace {

using namespace pcr_test;
using r582::plat::FpgaAccess;

// Creates and destroys one RAM object with its parameters. p is declared ahead of o because
// members are initialized in that order and the create call is given its address.
struct Ram {
    pcr_rebuild_module_params p;
    pcr_rebuild_module_obj* o;
    Ram(fpga_handle h, std::uint32_t type, std::uint32_t n = 256, int ext = 0, std::uint32_t ea = 0,
        std::uint32_t ed = 0)
        : p{h, n, type}, o(vemo_pcr_rebuild_create(&p, ext, ea, ed)) {}
    ~Ram() { vemo_pcr_rebuild_destory(o); }
};

using PcrRam = PcrModelTest;

TEST_F(PcrRam, BlankingAndSortedInsertionOfThePidRam) {
    Ram pid(h, PCR_RAM_TYPE_PID), value(h, PCR_RAM_TYPE_VALUE), data(h, PCR_RAM_TYPE_DATA);
    ASSERT_TRUE(pid.o && value.o && data.o);
    vemo_pcr_rebuild_ram_reInit(value.o, 0, FPGA_REG_PCR_PID_RAM);
    EXPECT_TRUE(accesses(FpgaAccess::write).empty()) << "the FPGA fills the value RAM itself";

    vemo_pcr_rebuild_ram_reInit(pid.o, 0, FPGA_REG_PCR_PID_RAM);
    auto w = accesses(FpgaAccess::write);
    ASSERT_EQ(w.size(), 256u * 6);
    // For each entry 0x602 goes low, then come the address, the low half and the high half, and
    // last 0x602 goes up and down. 0xFFFF and 0x7FFF make the blank value 0x7FFFFFFF.
    std::vector<std::pair<int, int>> entry7 = {{0x602, 0}, {0x604, 7},      {0x606, 0xFFFF},
                                               {0x608, 0x7FFF}, {0x602, 1}, {0x602, 0}};
    EXPECT_EQ(std::vector(w.begin() + 7 * 6, w.begin() + 8 * 6), entry7);
    vemo_pcr_rebuild_ram_reInit(data.o, 0, FPGA_REG_PCR_DATA_RAM);
    for (int a = 0; a < 256; ++a) {
        ASSERT_EQ(pid_entry(a), kBlankPid) << a;
        ASSERT_EQ(data_entry(a), kBlankData) << a;
    }

    model->clear_trace();
    EXPECT_EQ(vemo_pcr_rebuild_pid_ram_write_once(pid.o, kEnable32 | 0x100, 0, FPGA_REG_PCR_PID_RAM), 0);
    // 0x11 sorts ahead of 0x100, which moves from entry 0 to entry 1, so both are written again: 6
    // writes for the first key and 12 for the second, 18 in all.
    EXPECT_EQ(vemo_pcr_rebuild_pid_ram_write_once(pid.o, kEnable32 | 0x11, 0, FPGA_REG_PCR_PID_RAM), 0);
    std::size_t writes = accesses(FpgaAccess::write).size();
    EXPECT_EQ(writes, (1u + 2u) * 6) << "every insertion rewrites the used entries";
    // The result tells the outcomes apart: 0 for a stored key, 1 for one already present, -1 for a
    // full RAM.
    EXPECT_EQ(vemo_pcr_rebuild_pid_ram_write_once(pid.o, kEnable32 | 0x100, 0, FPGA_REG_PCR_PID_RAM), 1);
    EXPECT_EQ(accesses(FpgaAccess::write).size(), writes) << "a present key writes nothing";
    EXPECT_EQ(pid_entry(0), kEnable32 | 0x11);
    EXPECT_EQ(pid_entry(1), kEnable32 | 0x100);
    EXPECT_EQ(pid_entry(2), kBlankPid);
    EXPECT_EQ(pid.o->ram_data_used_cnt, 2u);
    // The object's own copy marks an unused slot with the largest 64-bit value, while the FPGA
    // entry at the same address holds the blank pattern.
    EXPECT_EQ(pid.o->ram_data_mem[2], ~std::uint64_t(0));
}

TEST_F(PcrRam, FullRamsRefuseNewKeysButTakeUpdates) {
    LogCapture log;
    Ram pid(h, PCR_RAM_TYPE_PID, 4), data(h, PCR_RAM_TYPE_DATA, 4);
    vemo_pcr_rebuild_ram_reInit(pid.o, 0, FPGA_REG_PCR_PID_RAM);
    vemo_pcr_rebuild_ram_reInit(data.o, 0, FPGA_REG_PCR_DATA_RAM);
    // 0x40, 0x30 and 0x20 arrive in falling order, so each is inserted at the front. 0x50 then
    // goes in at the end and takes the fourth and last slot.
    for (std::uint32_t pid_ = 0x40; pid_ > 0x10; pid_ -= 0x10) {
        ASSERT_EQ(vemo_pcr_rebuild_data_ram_write_once(data.o, data_of(pid_, 5), 0, FPGA_REG_PCR_DATA_RAM), 0);
        ASSERT_EQ(vemo_pcr_rebuild_pid_ram_write_once(pid.o, kEnable32 | pid_, 0, FPGA_REG_PCR_PID_RAM), 0);
    }
    ASSERT_EQ(vemo_pcr_rebuild_data_ram_write_once(data.o, data_of(0x50, 5), 0, FPGA_REG_PCR_DATA_RAM), 0);
    ASSERT_EQ(vemo_pcr_rebuild_pid_ram_write_once(pid.o, kEnable32 | 0x50, 0, FPGA_REG_PCR_PID_RAM), 0);
    // a present key replaces its entry, also in a full RAM
    EXPECT_EQ(vemo_pcr_rebuild_data_ram_write_once(data.o, data_of(0x30, 77), 0, FPGA_REG_PCR_DATA_RAM), 0);
    // A PID entry has nothing beside its key to update, so the present key reports 1, where the
    // data RAM stored the new offset and reported 0.
    EXPECT_EQ(vemo_pcr_rebuild_pid_ram_write_once(pid.o, kEnable32 | 0x30, 0, FPGA_REG_PCR_PID_RAM), 1);
    EXPECT_EQ(log.count("memery is full"), 0);
    std::vector<std::uint64_t> want = {data_of(0x20, 5), data_of(0x30, 77), data_of(0x40, 5), data_of(0x50, 5)};
    for (int a = 0; a < 4; ++a) EXPECT_EQ(data_entry(a), want[std::size_t(a)]) << a;

    model->clear_trace();
    // 0x10 would belong at the front. The refusal has to come before any entry is moved, so the
    // trace stays empty and the count stays at 4.
    EXPECT_EQ(vemo_pcr_rebuild_data_ram_write_once(data.o, data_of(0x10, 5), 0, FPGA_REG_PCR_DATA_RAM), -1);
    EXPECT_EQ(vemo_pcr_rebuild_pid_ram_write_once(pid.o, kEnable32 | 0x60, 0, FPGA_REG_PCR_PID_RAM), -1);
    EXPECT_EQ(log.count("data insert error, memery is full!!"), 2);
    EXPECT_TRUE(accesses(FpgaAccess::write).empty());
    EXPECT_EQ(data.o->ram_data_used_cnt, 4u);
}

TEST_F(PcrRam, LatchedClockAndPcrAreReadForTheKeysAddress) {
    Ram pid(h, PCR_RAM_TYPE_PID), value(h, PCR_RAM_TYPE_VALUE);
    vemo_pcr_rebuild_ram_reInit(pid.o, 0, FPGA_REG_PCR_PID_RAM);
    for (std::uint32_t p : {0x30u, 0x100u}) vemo_pcr_rebuild_pid_ram_write_once(pid.o, kEnable32 | p, 0, 0x602);
    r582::plat::pcr_set_stream(*model, 0x100, 1234);
    r582::plat::pcr_set_stream(*model, 0x30, -100);  // its PCR runs ahead of the clock
    // 5000 ticks of a 90 kHz clock last about 56 ms, after which the 33-bit clock starts again
    // from 0. The comparisons below mask their differences to 33 bits so that they hold on both
    // sides of the wrap.
    r582::plat::pcr_set_stc_base(*model, (std::uint64_t(1) << 33) - 5000);  // wraps during the test

    model->clear_trace();
    std::uint64_t before = r582::plat::pcr_stc_now(*model);
    vemo_pcr_rebuild_ram_data_read_once(value.o, pid.o, kEnable32 | 0x100, 0, FPGA_REG_PCR_VALUE_RAM);
    auto w = accesses(FpgaAccess::write);
    // 0x600 is pulsed to latch, then 0x610 selects the key's address and goes to 255 when the read
    // is done. The address is 1 because 0x30 sorts ahead of 0x100.
    std::vector<std::pair<int, int>> seq = {{0x600, 0}, {0x600, 1}, {0x600, 0}, {0x610, 1}, {0x610, 255}};
    EXPECT_EQ(w, seq);
    std::vector<int> reads;
    for (auto [off, v] : accesses(FpgaAccess::read)) reads.push_back(off);
    EXPECT_EQ(reads, (std::vector<int>{0x612, 0x614, 0x616, 0x618, 0x61A, 0x61C}));
    EXPECT_EQ((value.o->local_stc - value.o->ts_pcr) & kMask33, 1234u);
    EXPECT_LT(value.o->local_stc, std::uint64_t(1) << 33);
    EXPECT_LE((value.o->local_stc - before) & kMask33, 90000u * 5) << "latched within a few seconds";

    // Seen from a stored offset of 0, the 1234 is a large step, and one such measurement leaves
    // the offset as it was.
    std::int64_t c = 7;
    EXPECT_EQ(vemo_pcr_rebuild_calc_time_diff(value.o, 3, &c), 0) << "a jump needs 31 measurements";
    vemo_pcr_rebuild_ram_data_read_once(value.o, pid.o, kEnable32 | 0x30, 0, FPGA_REG_PCR_VALUE_RAM);
    // the clock stands 100 behind the PCR: 2^33 - 100, a moderate step up from 2^33 - 190
    value.o->old_diff[4] = std::int64_t(std::uint64_t(1) << 33) - 190;
    // The step is (2^33 - 100) - (2^33 - 190) = 90, the smallest that counts as moderate, so the
    // up counter moves and the jump counter does not.
    vemo_pcr_rebuild_calc_time_diff(value.o, 4, &c);
    EXPECT_EQ(value.o->diff_add_count[4], 1) << "a clock behind the PCR measures as a large positive offset";
    EXPECT_EQ(value.o->diff_jump_count[4], 0);

    // a key the PID RAM does not hold reads as zero clock and PCR, untouched FPGA
    model->clear_trace();
    vemo_pcr_rebuild_ram_data_read_once(value.o, pid.o, kEnable32 | 0x200, 0, FPGA_REG_PCR_VALUE_RAM);
    EXPECT_EQ(value.o->local_stc, 0u);
    EXPECT_EQ(value.o->ts_pcr, 0u);
    EXPECT_TRUE(accesses(FpgaAccess::write).empty());
}

// One measurement: the clock minus the PCR comes out as `now`.
std::int64_t measure(pcr_rebuild_module_obj* v, int i, std::int64_t now, std::int64_t* corr) {
    // With the PCR fixed at 1000000, even a negative offset gives a clock value above zero, so the
    // cases below never wrap.
    v->ts_pcr = 1000000;
    v->local_stc = std::uint64_t(1000000 + now) & kMask33;
    return vemo_pcr_rebuild_calc_time_diff(v, i, corr);
}

TEST_F(PcrRam, OffsetFilterThresholds) {
    // Steps of up to 89 either way are ignored. From 90 to 450 they are moderate, and the fifth in
    // a row in one direction moves the offset by 1. Larger ones replace the offset on the 31st in
    // a row. A small step, or for moderate steps one in the other direction, starts the count
    // again.
    constexpr std::int64_t kOld = 50000;
    struct Case {
        const char* what;
        std::vector<std::int64_t> deviations;  // new - old, one per measurement
        std::int64_t result;                   // of the last measurement
        std::int64_t correction;
    } cases[] = {
        {"jitter of 89 is ignored", std::vector<std::int64_t>(10, 89), kOld, 0},
        {"jitter of -89 is ignored", std::vector<std::int64_t>(10, -89), kOld, 0},
        {"4 moderate up: not yet", {90, 90, 90, 90}, kOld, 0},
        {"5th moderate up drifts +1", {90, 90, 90, 90, 90}, kOld + 1, 1},
        {"5th moderate down drifts -1", {-90, -90, -90, -90, -450}, kOld - 1, -1},
        {"450 is moderate", {450, 450, 450, 450, 450}, kOld + 1, 1},
        {"a small one restarts the count", {90, 90, 90, 90, 0, 90}, kOld, 0},
        {"the other direction restarts it", {90, 90, 90, 90, -90, 90, 90, 90, 90}, kOld, 0},
        {"30 large: not yet", std::vector<std::int64_t>(30, 451), kOld, 0},
        {"31st large jumps", std::vector<std::int64_t>(31, 451), kOld + 451, 451},
        {"31st large jumps down", std::vector<std::int64_t>(31, -1000), kOld - 1000, -1000},
    };
    LogCapture log;
    Ram v(h, PCR_RAM_TYPE_VALUE);
    for (const Case& c : cases) {
        for (int i = 0; i < 24; ++i) {
            // All cases share one object, so the stored offsets and the three counters of the 24
            // ports are put back before each.
            v.o->old_diff[i] = kOld;
            v.o->diff_jump_count[i] = v.o->diff_add_count[i] = v.o->diff_del_count[i] = 0;
        }
        // 99 is no expected correction, so a call that failed to set the output to 0 would be
        // noticed.
        std::int64_t res = 0, corr = 99;
        // The stored offset stays at kOld until the last measurement of a case, so each deviation
        // is the step the filter sees.
        for (std::int64_t d : c.deviations) res = measure(v.o, 9, kOld + d, &corr);
        EXPECT_EQ(res, c.result) << c.what;
        EXPECT_EQ(corr, c.correction) << c.what;
        EXPECT_EQ(v.o->old_diff[9], c.result) << c.what;
        EXPECT_EQ(v.o->old_diff[8], kOld) << c.what << ": other ports untouched";
    }
    // One line for each of the two cases that reach 31 large steps; drifting by 1 does not log
    // this text.
    EXPECT_EQ(log.count("index 9, time diff jump exceed 5 times"), 2);

    // thirty large deviations then a small one: unchanged, and the count starts over
    std::int64_t corr = 0;
    v.o->old_diff[0] = kOld;
    for (int k = 0; k < 30; ++k) measure(v.o, 0, kOld + 2000, &corr);
    EXPECT_EQ(measure(v.o, 0, kOld + 10, &corr), kOld);
    EXPECT_EQ(v.o->diff_jump_count[0], 0);
    // Had the small step not cleared the count, the first of these 30 would be the 31st large one
    // and would move the offset by 2000.
    for (int k = 0; k < 30; ++k) EXPECT_EQ(measure(v.o, 0, kOld + 2000, &corr), kOld);

    Ram pid(h, PCR_RAM_TYPE_PID);
    EXPECT_EQ(vemo_pcr_rebuild_calc_time_diff(pid.o, 0, &corr), 0);
    EXPECT_EQ(log.count("only pcr value RAM obj support timediff calc"), 1);
}

TEST_F(PcrRam, ExtendedRegisterVariant) {
    constexpr int kAddr = 0x700, kData = 0x702, kPidBase = 0x40, kDataBase = 0x80, kValueBase = 0xC0;
    r582::plat::ExtRegWindow win(*model, kAddr, kData);
    Ram pid(h, PCR_RAM_TYPE_PID, 256, 1, kAddr, kData), data(h, PCR_RAM_TYPE_DATA, 256, 1, kAddr, kData),
        value(h, PCR_RAM_TYPE_VALUE, 256, 1, kAddr, kData);
    // Creating an object stores the register pair in the shared handle, so objects on one handle
    // have to use the same pair.
    EXPECT_EQ(h->ext_reg_addr_offset, std::uint32_t(kAddr));
    EXPECT_EQ(h->ext_reg_dat_offset, std::uint32_t(kData));
    // ram_reInit is not run in this test, so the used counts are set to empty by hand.
    for (auto* o : {pid.o, data.o}) o->ram_data_used_cnt = 0;

    model->clear_trace();
    vemo_pcr_rebuild_pid_ram_write_once(pid.o, kEnable32 | 0x123, 1, kPidBase);
    vemo_pcr_rebuild_data_ram_write_once(data.o, 0xF1E2D3C4B5A69788ull, 1, kDataBase);
    // every extended access is an address write followed by a data write
    auto w = accesses(FpgaAccess::write);
    std::vector<std::pair<int, int>> ext;
    for (std::size_t i = 0; i + 1 < w.size(); i += 2) {
        ASSERT_EQ(w[i].first, kAddr);
        ASSERT_EQ(w[i + 1].first, kData);
        ext.emplace_back(w[i].second, w[i + 1].second);
    }
    // Counted from the base, +0 is the pulse, +1 the address, and the data follows from +2 in
    // 16-bit parts, lowest first. A PID key takes two parts, 0x0123 and 0x8000 with the enable
    // bit; a data entry takes four.
    std::vector<std::pair<int, int>> want = {
        {0x40, 0},      {0x41, 0},      {0x42, 0x0123}, {0x43, 0x8000}, {0x40, 1},      {0x40, 0},
        {0x80, 0},      {0x81, 0},      {0x82, 0x9788}, {0x83, 0xB5A6}, {0x84, 0xD3C4}, {0x85, 0xF1E2},
        {0x80, 1},      {0x80, 0}};
    EXPECT_EQ(ext, want);

    // the value RAM: latch, select, clock, PCR and PTS from consecutive registers
    const std::uint16_t regs[9] = {0x1111, 0x2222, 0x0001, 0x3333, 0x4444, 0x0003, 0x5555, 0x6666, 0x0001};
    // Base + 9 to base + 17 hold three 33-bit values, each as low half, high half and bit 32:
    // 0x1111, 0x2222 and 1 make 0x122221111. The 3 in the PCR's third register has a second bit
    // set that must be dropped.
    for (int k = 0; k < 9; ++k) win.poke(kValueBase + 9 + k, regs[k]);
    model->clear_trace();
    vemo_pcr_rebuild_ram_data_read_once(value.o, pid.o, kEnable32 | 0x123, 1, kValueBase);
    EXPECT_EQ(value.o->local_stc, 0x122221111ull);
    EXPECT_EQ(value.o->ts_pcr, 0x144443333ull) << "only bit 0 of the third register counts";
    EXPECT_EQ(value.o->ts_pts, 0x166665555ull);
    EXPECT_EQ(win.peek(kValueBase + 8), 255) << "deselected at the end";
    EXPECT_EQ(win.counters().out_of_range, 0u);
}

}  // namespace
