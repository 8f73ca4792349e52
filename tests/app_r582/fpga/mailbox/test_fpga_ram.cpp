/*
 * Runs the card's shared-RAM helpers, the bitrate query and the FPGA init against a register model
 * with a mailbox installed, and compares the register writes they cause. The trace is cleared
 * after the handle is opened, so it holds just what the test did. Written words are checked in the
 * raw mailbox cells, while the read path is fed from the chassis side. For the init test a fake
 * sysrun task sits in the global link table, where the clear is reported.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app_r582/startup/main.h"
#include "app_r582/fpga/mailbox/fpga_ram.h"
#include "platform/common/clock.h"
#include "platform/fpga/fpga_backend.h"
#include "platform/fpga/mailbox/mailbox_model.h"
#include "protocol/r582_link_settings.h"
#include "protocol/r582_wire.h"



using namespace r582;
using namespace r582::plat;

namespace {

struct FakeSysrun {
    int cc_clear = 0;
};
// Records parameter 82 alone, the one the init test expects to be set; other ids are ignored.
void fake_set(void* h, int id, param_value v) {
    if (id == 82) static_cast<FakeSysrun*>(h)->cc_clear = v.i;
}

class FpgaRam : public ::testing::Test {
protected:
    void SetUp() override {
        set_time_scale(100);
        model = FpgaModel::create();
        install_mailbox(*model);
        // The backend has to be in place before the open below, so that the handle works on the
        // model.
        set_fpga_backend(&model->backend());
        h = fpga_open_new("/dev/fpga", 4096);
        ASSERT_NE(h, nullptr);
        model->clear_trace();
    }
    // The handle is closed while the model is still the backend; the model itself goes later, with
    // the fixture's members.
    void TearDown() override {
        fpga_close(h);
        set_fpga_backend(nullptr);
        set_time_scale(1);
    }
    std::vector<std::pair<std::uint16_t, std::uint16_t>> writes() {
        std::vector<std::pair<std::uint16_t, std::uint16_t>> w;
        for (const auto& e : model->trace())
            if (e.kind == FpgaAccess::write) w.emplace_back(e.off, e.value);
        return w;
    }
    std::unique_ptr<FpgaModel> model;
    fpga_handle h = nullptr;
};

TEST_F(FpgaRam, WordsGoHighCellFirstLowHalfInEvenCell) {
    std::uint8_t buf[8];
    store_u32(buf, kCardOrder, 0x11112222);
    store_u32(buf + 4, kCardOrder, 0x33334444);
    fpga_ram_write(h, buf, 8);
    // 0x040 encloses the transfer, 0x042 takes a cell number and 0x044 its 16 bits. Word n fills
    // cells 2n and 2n + 1, the odd one first: 0x33334444 sends 0x3333 to cell 3, then 0x4444 to
    // cell 2.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> want = {
        {0x040, 1},      {0x042, 1}, {0x044, 0x1111}, {0x042, 0}, {0x044, 0x2222},
        {0x042, 3},      {0x044, 0x3333}, {0x042, 2}, {0x044, 0x4444}, {0x040, 0}};
    EXPECT_EQ(writes(), want);
    std::vector<std::uint16_t> cells(kMbxCells);
    mailbox_dump(*model, cells.data(), nullptr);
    EXPECT_EQ(cells[0], 0x2222);
    EXPECT_EQ(cells[1], 0x1111);
    EXPECT_EQ(cells[2], 0x4444);
    EXPECT_EQ(cells[3], 0x3333);
    EXPECT_EQ(mailbox_counters(*model).card_data_without_enable, 0u);
}

TEST_F(FpgaRam, PartialWordMovesWholeAndZeroLengthOnlyToggles) {
    std::uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    fpga_ram_write(h, buf, 6);
    // Six bytes round up to two words of four writes each, plus the enable going on and off. The
    // buffer must therefore reach up to the next multiple of 4 bytes.
    EXPECT_EQ(writes().size(), 2u + 8u);
    model->clear_trace();
    fpga_ram_write(h, buf, 0);
    std::vector<std::pair<std::uint16_t, std::uint16_t>> toggle = {{0x040, 1}, {0x040, 0}};
    EXPECT_EQ(writes(), toggle);
    model->clear_trace();
    // A zero-length read does not even touch the enable, unlike the write above.
    fpga_ram_read(h, buf, 0);
    EXPECT_TRUE(writes().empty());
}

TEST_F(FpgaRam, ReadAssemblesWordsFromTheChassisRam) {
    ChassisWindow w(*model);
    std::vector<std::uint8_t> f(8);
    // Stored in chassis order and loaded in card order below, so the values match only if each
    // cell ends up in the right half of its word.
    store_u32(f.data(), kChassisOrder, 0xCAFEF00D);
    store_u32(f.data() + 4, kChassisOrder, 0x01020304);
    w.write16(kWinUnlockA, link::kUnlockA);
    w.write16(kWinUnlockB, link::kUnlockB);
    w.write16(kWinWrEnable, 1);
    for (std::uint16_t k = 0; k < 4; ++k) {
        w.write16(kWinWrAddr, k);
        w.write16(kWinWrData, get_cell(f, kChassisOrder, k));
    }
    std::uint8_t buf[8] = {};
    fpga_ram_read(h, buf, 5);  // two whole words
    EXPECT_EQ(load_u32(buf, kCardOrder), 0xCAFEF00Du);
    EXPECT_EQ(load_u32(buf + 4, kCardOrder), 0x01020304u);
}

TEST_F(FpgaRam, BitrateQueryReadsOnlyPairedRegisters) {
    // 0x4A4 has its result at 0x4A6. For 0x500 the query returns 0 although 0x502 holds a value,
    // yet the key is written in both cases.
    model->poke(0x4A6, 0x1234);
    model->poke(0x502, 0x9999);
    EXPECT_EQ(fpga_bitrate_rate(h, 0x4A4, 0x0055), 0x1234);
    EXPECT_EQ(fpga_bitrate_rate(h, 0x500, 0x0066), 0);
    std::vector<std::pair<std::uint16_t, std::uint16_t>> want = {{0x4A4, 0x55}, {0x500, 0x66}};
    EXPECT_EQ(writes(), want);
}

TEST_F(FpgaRam, InitResetsPidMapAndClearTellsTheSupervisor) {
    FakeSysrun sysrun;
    glb_link_layer = pthread_link_create();
    register_task_obj e{};
    std::strcpy(e.name, "sysrun");
    e.handle = &sysrun;
    e.set_params = fake_set;
    // Registered before the init runs, since the clear reaches the fake through this global table.
    pthread_link_register(glb_link_layer, &e);

    EXPECT_EQ(fpga_init_handle(h), 0);
    auto w = writes();
    // One map reset, 256 entries of six writes, two writes to 0x006 and a closing one to 0x432:
    // 1540 in all.
    ASSERT_EQ(w.size(), 1u + 256u * 6u + 2u + 1u);
    EXPECT_EQ(w[0], std::make_pair(std::uint16_t(0x082), std::uint16_t(7)));
    std::vector<std::pair<std::uint16_t, std::uint16_t>> entry255 = {
        {0x434, 255}, {0x436, 0x1FFF}, {0x43C, 0xFFFF}, {0x43A, 0x1FFF}, {0x432, 1}, {0x432, 0}};
    EXPECT_TRUE(std::equal(entry255.begin(), entry255.end(), w.begin() + 1 + 255 * 6));
    EXPECT_EQ(w[1 + 256 * 6], std::make_pair(std::uint16_t(0x006), link::kFpgaCcClear));
    EXPECT_EQ(w[2 + 256 * 6], std::make_pair(std::uint16_t(0x006), std::uint16_t(0)));
    EXPECT_EQ(w.back(), std::make_pair(std::uint16_t(0x432), std::uint16_t(0)));
    EXPECT_EQ(model->peek(0x006), 0);
    EXPECT_EQ(sysrun.cc_clear, 1);
    pthread_link_delete(glb_link_layer);
    // The fake task lives on this test's stack, so the global must not lead to it once the test
    // returns.
    glb_link_layer = nullptr;
}

}  // namespace
