#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "app_r582/chip/dx_hostif.h"
#include "app_r582/chip/dx_memory.h"
#include "chip_fixture.h"
#include "platform/common/clock.h"
#include "platform/chip/sim/sim_firmware.h"

using r582::plat::sim::SimFirmware;
using r582::plat::sim::SimFirmwareSettings;

namespace {

// Polls for other threads wait in real time, so a slow host cannot run
// out of scaled seconds (at most 10 s in all).
void real_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 10000 && !f(); ++i) real_pause();
    return f();
}

// Captured standard output without the timing lines of slow transfers
// (likely on a scaled clock).
std::string output() {
    std::string all = testing::internal::GetCapturedStdout(), kept;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        std::size_t end = nl == std::string::npos ? all.size() : nl + 1;
        std::string line = all.substr(pos, end - pos);
        if (line.rfind("[DxHostIF", 0) != 0) kept += line;
        pos = end;
    }
    return kept;
}

class HostIfTest : public chiptest::ChipTest {
protected:
    void SetUp() override {
        ChipTest::SetUp();
        // The open's 4 s wait for the ready bit must outlast slow reads of
        // the directory on a loaded emulated host.
        r582::plat::set_time_scale(20);
        ASSERT_EQ(DxOpen(0, &dx), DX_SUCCESS);
    }
    void TearDown() override {
        if (host) DxHostIFHostIFClose(&host);
        fw.reset();
        if (dx) DxClose(&dx);
        std::memset(configStates, 0, sizeof configStates);
        std::memset(nUsing, 0, sizeof nUsing);
        ChipTest::TearDown();
    }
    void boot(const SimFirmwareSettings& s = {}) {
        fw = std::make_unique<SimFirmware>(sim->chip(0), s);
        fw->boot();
    }
    dxErrCode open(int errCheck = 0) { return DxHostIFHostIFOpen(dx, errCheck, &host); }
    void open_booted(const SimFirmwareSettings& s = {}) {
        boot(s);
        ASSERT_EQ(open(), DX_SUCCESS);
    }
    const hostIF_struct_desc& entry(const char (&tag)[4]) {
        int i = DxHostIFFindIDIndex(host, cw_tag(tag));
        EXPECT_GE(i, 0) << tag;
        return host->entries[i < 0 ? 0 : i];
    }
    DX_HANDLE dx = nullptr;
    DX_HOSTIF_HANDLE host = nullptr;
    std::unique_ptr<SimFirmware> fw;
};

TEST_F(HostIfTest, OpensAgainstFirmwareAndSizesEveryTag) {
    ASSERT_NO_FATAL_FAILURE(open_booted());
    EXPECT_EQ(DxGetEndianSwap(dx), 1);
    EXPECT_EQ(host->dirAddr, SimFirmware::kDirAddr);
    EXPECT_EQ(host->nEntries, 62);  // the catalogue, FPA and the directory itself
    for (const cw_tag_info& t : cw_catalogue) {
        int i = DxHostIFFindIDIndex(host, t.id);
        ASSERT_GE(i, 0);
        const hostIF_struct_desc& e = host->entries[i];
        EXPECT_EQ(e.boardConfigSize, t.config_size);
        EXPECT_EQ(e.driverStatusSize, t.status_size);
        EXPECT_EQ(e.driverSize, t.config_size + t.status_size);
    }
    EXPECT_EQ(DxHostIFSystemGetNum(host), 1);
    EXPECT_EQ(DxHostIFConfigGetNum(host), 8);
    EXPECT_EQ(DxHostIFStructureGetNum(host, cw_tag("DIN")), 156);
    EXPECT_EQ(DxHostIFStructureGetNum(host, cw_tag("LOG")), 48);
    EXPECT_EQ(DxHostIFprtGetNum(host), 0);
    const hostIF_struct_desc& fpa = entry("FPA");
    EXPECT_EQ(fpa.boardConfigSize, 64u);
    EXPECT_EQ(fpa.minConfigSize, 4u);
    const hostIF_struct_desc& d = entry("DIR");
    EXPECT_EQ(d.driverSize, 61556u);
    EXPECT_EQ(d.minStatusSize, 0u);
    DX_HANDLE back = nullptr;
    EXPECT_EQ(DxHostIFGetDXHandle(host, &back), DX_SUCCESS);
    EXPECT_EQ(back, dx);
    auto dir = std::make_unique<cw_directory_st>();
    EXPECT_EQ(DxHostIFDirectoryGet(host, dir.get()), DX_SUCCESS);
    EXPECT_EQ(dir->cfg(cw_dir::u32ID), CW_TAG_DIR);
    EXPECT_EQ(dir->byte(cw_dir::description), 's');
    EXPECT_EQ(DxHostIFHostIFClose(&host), DX_SUCCESS);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(DxHostIFHostIFClose(&host), DX_ERR_BAD_PARAMETER);
}

TEST_F(HostIfTest, OpenFailuresEndWithTheirCodes) {
    struct Case {
        const char* name;
        SimFirmwareSettings s;
        dxErrCode code;
        const char* message;
    };
    auto with = [](auto f) {
        SimFirmwareSettings s;
        f(s);
        return s;
    };
    const Case cases[] = {
        {"no directory pointer", with([](auto& s) { s.no_directory_pointer = true; }), DX_ERR_TIMEOUT,
         "ERROR: timeout waiting for directory address\n"},
        {"bad directory tag", with([](auto& s) { s.bad_dir_tag = true; }), DX_ERR_INVALID_ID, ""},
        {"missing system structure", with([](auto& s) { s.missing_sys = true; }), DX_ERR_UNKNOWN,
         "ERROR: could not find system structure\n"},
        {"never ready", with([](auto& s) { s.ready_delay_ns = 100000000000; }), DX_ERR_TIMEOUT,
         "ERROR: timeout waiting for hostIF setup complete bit\n"},
        {"count above 238", with([](auto& s) { s.count_above_238 = true; }), DX_ERR_INVALID_ID,
         "ERROR: structure 0x44494e00 lists 239 instances\n"},
        {"full directory", with([](auto& s) { s.full_directory = true; }), DX_ERR_ARRAY_TOO_SMALL,
         "ERROR: structure directory is full\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->chip(0).reset();
        boot(c.s);
        auto t0 = r582::plat::now_ns();
        testing::internal::CaptureStderr();
        EXPECT_EQ(open(), c.code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(host, nullptr);
        double s = double(r582::plat::now_ns() - t0) / 1e9;
        if (std::string(c.name) == "no directory pointer") {
            EXPECT_GE(s, 6.0);
            EXPECT_LT(s, 9.0);  // whole seconds, and the scaled clock runs ahead of slow reads
        }
        fw.reset();
    }
}

TEST_F(HostIfTest, LegacySizeWordsAreAdapted) {
    SimFirmwareSettings s;
    s.legacy_sizes = true;
    boot(s);
    // The open reads the ready bit where the current layout has it, 36 bytes
    // in, behind the older firmware's 32-byte system structure: it waits out
    // its limit there.
    ASSERT_TRUE(eventually([&] { return fw->field(cw_tag("SYS"), 0, 24) & cw_sys::kStatusReady; }));
    testing::internal::CaptureStderr();
    EXPECT_EQ(open(), DX_ERR_TIMEOUT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: timeout waiting for hostIF setup complete bit\n");
    EXPECT_EQ(host, nullptr);
    // With that word holding the bit the sizes are adapted.
    fw->set_field(cw_tag("SYS"), 0, 36, cw_sys::kStatusReady);
    ASSERT_EQ(open(), DX_SUCCESS);
    const hostIF_struct_desc& ven = entry("VEN");
    EXPECT_EQ(ven.boardConfigSize, 188u);
    EXPECT_EQ(ven.boardStatusSize, 24u);
    const hostIF_struct_desc& err = entry("ERR");
    EXPECT_EQ(err.boardConfigSize, 16u);
    EXPECT_EQ(err.boardStatusSize, 1032u);

    // SYS of 24 + 8 bytes arrives padded to 36 + 36.
    fw->set_field(cw_tag("SYS"), 0, 16, 0xAAAA0001);
    fw->set_field(cw_tag("SYS"), 0, 20, 0xAAAA0002);  // last configuration word of the old layout
    fw->set_field(cw_tag("SYS"), 0, 24, 0x40000000);  // old status word
    fw->set_field(cw_tag("SYS"), 0, 28, 0xBBBB0002);
    cw_system_st sys;
    sys.w.fill(0xFFFFFFFF);
    ASSERT_EQ(DxHostIFSystemGet(host, 0, &sys), DX_SUCCESS);
    EXPECT_EQ(sys.cfg(16), 0xAAAA0001u);
    EXPECT_EQ(sys.cfg(20), 0xAAAA0002u);
    for (std::size_t off = 24; off < 36; off += 4) EXPECT_EQ(sys.cfg(off), 0u) << off;
    EXPECT_EQ(sys.sts(0), 0x40000000u);
    EXPECT_EQ(sys.sts(4), 0xBBBB0002u);
    for (std::size_t off = 8; off < 36; off += 4) EXPECT_EQ(sys.sts(off), 0u) << off;

    // A buffer between the configuration and the whole structure.
    cw_video_encoder_st v;
    v.w.fill(0xFFFFFFFF);
    ASSERT_EQ(DxHostIFStructureGet(host, cw_tag("VEN"), 1, 268 + 8, &v), DX_SUCCESS);
    EXPECT_EQ(v.cfg(0), cw_tag("VEN"));
    EXPECT_EQ(v.cfg(4), 1u);
    EXPECT_EQ(v.cfg(188), 0u);
    EXPECT_EQ(v.sts(8), 0xFFFFFFFFu);  // beyond the caller's size: untouched
}

TEST_F(HostIfTest, GetIntoAShortBufferWritesOnlyWhatFits) {
    ASSERT_NO_FATAL_FAILURE(open_booted());
    fw->set_field(cw_tag("SYS"), 0, 36, 0x12345678);  // first status word
    for (int size : {40, 38, 36, 16, 0}) {
        SCOPED_TRACE(size);
        cw_system_st sys;
        sys.w.fill(0xFFFFFFFF);
        ASSERT_EQ(DxHostIFStructureGet(host, cw_tag("SYS"), 0, size, &sys), DX_SUCCESS);
        if (size >= 16) {
            EXPECT_EQ(sys.cfg(0), cw_tag("SYS"));
        }
        if (size >= 40) {
            EXPECT_EQ(sys.sts(0), 0x12345678u);
        }
        // Nothing behind the caller's size is touched.
        for (std::size_t k = (std::size_t(size) + 3) / 4; k < sys.w.size(); ++k) EXPECT_EQ(sys.w[k], 0xFFFFFFFFu) << k;
    }
}

TEST_F(HostIfTest, GetSetAndWaitForEveryTag) {
    ASSERT_NO_FATAL_FAILURE(open_booted());
    std::uint32_t slot = 99;
    ASSERT_EQ(DxHostIFConfigReserve(host, 0, &slot), DX_SUCCESS);
    EXPECT_EQ(slot, 0u);
    int sets = 0;
    for (int i = 0; i < host->nEntries; ++i) {
        const hostIF_struct_desc e = host->entries[i];
        if (e.ID == cw_tag("CFG") || e.ID == CW_TAG_DIR) continue;
        SCOPED_TRACE(std::string(1, char(e.ID >> 24)) + char(e.ID >> 16) + char(e.ID >> 8));
        std::uint32_t index = std::uint32_t(e.nStructs - 1);
        std::vector<std::uint32_t> buf(e.driverSize / 4 + 1, 0);
        ASSERT_EQ(DxHostIFStructureGet(host, e.ID, index, int(e.driverSize), buf.data()), DX_SUCCESS);
        EXPECT_EQ(buf[0], e.ID);
        EXPECT_EQ(buf[1], index);
        if (e.minConfigSize < 16) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(DxHostIFStructureSet(host, slot, int(e.driverConfigSize), buf.data()), DX_ERR_BAD_PARAMETER);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: cannot write less than 16 bytes\n");
            continue;
        }
        for (std::uint32_t k = 3; k < e.minConfigSize / 4; ++k) buf[k] = e.ID ^ (k * 0x01010101u);
        bool quick = (sets++ % 2) == 1;
        std::size_t rung = fw->doorbell_values().size();
        ASSERT_EQ(quick ? DxHostIFStructureQuickSet(host, slot, int(e.driverConfigSize), buf.data())
                        : DxHostIFStructureSet(host, slot, int(e.driverConfigSize), buf.data()),
                  DX_SUCCESS);
        // One doorbell per set, with the value of its kind.
        std::vector<std::uint32_t> bells = fw->doorbell_values();
        ASSERT_EQ(bells.size(), rung + 1);
        EXPECT_EQ(bells.back(), quick ? CW_DOORBELL_QUICK_SET : CW_DOORBELL_SET);
        EXPECT_EQ(buf[2], e.minConfigSize);
        ASSERT_EQ(DxHostIFWaitForComplete(host, slot, 5), DX_SUCCESS);
        std::vector<std::uint32_t> back(buf.size(), 0);
        ASSERT_EQ(DxHostIFStructureGet(host, e.ID, index, int(e.driverSize), back.data()), DX_SUCCESS);
        EXPECT_EQ(back[2], buf[2] == e.minConfigSize ? back[2] : 0u);
        for (std::uint32_t k = 3; k < e.minConfigSize / 4; ++k) ASSERT_EQ(back[k], buf[k]) << k;
    }
    EXPECT_EQ(fw->configs_applied(), sets);
    std::uint32_t attn = 0;
    DxRead(dx, entry("CFG").addr[slot] + cw_cfg::u32Attention, 4, &attn);
    EXPECT_EQ(attn, 0u);

    // A channel command sets the channel's state.
    cw_channel_st cnl{};
    ASSERT_EQ(DxHostIFChannelGet(host, 0, &cnl), DX_SUCCESS);
    cnl.set_cfg(cw_cnl::c_u32Command, CW_COMMAND_START);
    ASSERT_EQ(DxHostIFChannelSet(host, slot, &cnl), DX_SUCCESS);
    ASSERT_EQ(DxHostIFWaitForComplete(host, slot, 5), DX_SUCCESS);
    ASSERT_EQ(DxHostIFChannelGet(host, 0, &cnl), DX_SUCCESS);
    EXPECT_EQ(cnl.sts(cw_cnl::s_u32State), std::uint32_t(CW_COMMAND_START));
    EXPECT_EQ(DxHostIFConfigRelease(host, slot), DX_SUCCESS);
}

TEST_F(HostIfTest, SetRefusesWhatTheSlotCannotTake) {
    ASSERT_NO_FATAL_FAILURE(open_booted());
    std::vector<std::uint32_t> buf(600, 0);
    buf[0] = cw_tag("QQQ");
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxHostIFStructureSet(host, 0, 100, buf.data()), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(DxHostIFStructureSet(host, 8, 100, buf.data()), DX_ERR_BAD_PARAMETER);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ERROR: can't find attached struct 0x51515100\nERROR: not enough config structures\n");
    EXPECT_EQ(buf[2], 0u);
    EXPECT_EQ(fw->doorbells(), 0);

    // A size above the slot's 8191-byte limit (FUD: 4132, ETS; VAN: 5352 fit); cut to the chip's size.
    buf[0] = cw_tag("SYS");
    ASSERT_EQ(DxHostIFStructureSet(host, 1, 2000, buf.data()), DX_SUCCESS);
    EXPECT_EQ(buf[2], 36u);
    EXPECT_EQ(DxHostIFWaitForComplete(host, 1, 5), DX_SUCCESS);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxHostIFWaitForComplete(host, 9, 5), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: only 8 configure structures\n");
}

TEST_F(HostIfTest, RejectionLeavesAttentionAndErrorCheckDrainsTheRing) {
    ASSERT_NO_FATAL_FAILURE(open_booted());
    fw->reject_next();
    cw_system_st sys{};
    ASSERT_EQ(DxHostIFSystemGet(host, 0, &sys), DX_SUCCESS);
    ASSERT_EQ(DxHostIFSystemSet(host, 0, &sys), DX_SUCCESS);
    EXPECT_EQ(DxHostIFWaitForComplete(host, 0, 5), DX_ERR_BAD_PARAMETER);
    std::uint32_t attn = 0;
    DxRead(dx, entry("CFG").addr[0] + cw_cfg::u32Attention, 4, &attn);
    EXPECT_EQ(attn, 0x40000002u);

    testing::internal::CaptureStdout();
    ASSERT_EQ(DxHostIFErrorCheck(host), DX_SUCCESS);
    EXPECT_EQ(output(), "config of 0x53595300 index 0 size 36 rejected\n");
    EXPECT_EQ(fw->errors_acknowledged(), 1);
    EXPECT_EQ(fw->field(cw_tag("ERR"), 0, cw_err::u32ReadPointer), fw->field(cw_tag("ERR"), 0, cw_err::u32WritePointer));
    // Nothing new: nothing printed, nothing acknowledged.
    int bells = fw->doorbells();
    testing::internal::CaptureStdout();
    ASSERT_EQ(DxHostIFErrorCheck(host), DX_SUCCESS);
    EXPECT_EQ(output(), "");
    EXPECT_EQ(fw->doorbells(), bells);

    // The next set on the slot overwrites the rejection.
    ASSERT_EQ(DxHostIFSystemSet(host, 0, &sys), DX_SUCCESS);
    EXPECT_EQ(DxHostIFWaitForComplete(host, 0, 5), DX_SUCCESS);
}

TEST_F(HostIfTest, ErrorRingWrapsAndHonoursTheNoAckBit) {
    SimFirmwareSettings s;
    s.no_error_ack = true;
    ASSERT_NO_FATAL_FAILURE(open_booted(s));
    std::uint32_t err = fw->instance(cw_tag("ERR"), 0);
    const char text[] = "abcdWXYZ!";
    // Bytes 1020..1023 then 0..4; the byte at the write pointer is printed but not counted.
    for (int i = 0; i < 4; ++i) sim->chip(0).mem_write(err + 16 + 1020 + std::uint32_t(i), text + i, 1);
    for (int i = 0; i < 5; ++i) sim->chip(0).mem_write(err + 16 + std::uint32_t(i), text + 4 + i, 1);
    fw->set_field(cw_tag("ERR"), 0, cw_err::u32ReadPointer, 1020);
    fw->set_field(cw_tag("ERR"), 0, cw_err::u32WritePointer, 4);
    for (int round = 0; round < 2; ++round) {
        testing::internal::CaptureStdout();
        ASSERT_EQ(DxHostIFErrorCheck(host), DX_SUCCESS);
        EXPECT_EQ(output(), "abcdWXYZ!");
    }
    EXPECT_EQ(fw->doorbells(), 0);

    auto ns = fw->settings();
    ns.no_error_ack = false;
    fw->set_settings(ns);
    fw->set_field(cw_tag("SYS"), 0, 36, 0x40000000);
    testing::internal::CaptureStdout();
    ASSERT_EQ(DxHostIFErrorCheck(host), DX_SUCCESS);
    output();
    EXPECT_EQ(fw->field(cw_tag("ERR"), 0, cw_err::u32ReadPointer), 4u);  // 1020 + 8 mod 1024

    // A pointer at 1024 is past the ring's last byte, the read pointer as
    // much as the write pointer.
    for (auto [rd, wr] : {std::pair{4u, 1024u}, std::pair{1024u, 4u}}) {
        fw->set_field(cw_tag("ERR"), 0, cw_err::u32ReadPointer, rd);
        fw->set_field(cw_tag("ERR"), 0, cw_err::u32WritePointer, wr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(DxHostIFErrorCheck(host), DX_ERR_READ_FAILED) << rd << " " << wr;
        EXPECT_NE(output().find("read or write pointer error"), std::string::npos) << rd << " " << wr;
    }
}

TEST_F(HostIfTest, FailedReadsInErrorCheckSendNothing) {
    ASSERT_NO_FATAL_FAILURE(open_booted());
    fw->push_error("lost\n");
    std::uint32_t held = 0;
    ASSERT_EQ(DxHostIFConfigReserve(host, 0, &held), DX_SUCCESS);
    ASSERT_EQ(DxHostIFConfigReserve(host, 0, &held), DX_SUCCESS);
    ASSERT_EQ(DxHostIFConfigReserve(host, 0, &held), DX_SUCCESS);
    ASSERT_EQ(held, 2u);  // somebody holds slot 2
    int bells = fw->doorbells();
    // The ring is read by DMA, the 72-byte system structure by buffer requests.
    sim->fail_buffer_after(0, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_NE(DxHostIFErrorCheck(host), DX_SUCCESS);
    output();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fw->doorbells(), bells);
    EXPECT_EQ(nUsing[0][2], 1);  // not released by the failure

    // A failed ring read is a failure, not an empty ring.
    auto s = sim->chip(0).settings();
    s.dma_never_finishes = true;
    sim->chip(0).set_settings(s);
    testing::internal::CaptureStderr();
    EXPECT_NE(DxHostIFErrorCheck(host), DX_SUCCESS);
    EXPECT_NE(DxHostIFAlarmCheck(host), DX_SUCCESS);
    testing::internal::GetCapturedStderr();
    s.dma_never_finishes = false;
    sim->chip(0).set_settings(s);
    sim->fail_buffer_after(0, -1);
}

std::vector<std::uint32_t> record(std::uint32_t code, std::vector<std::uint32_t> payload, std::size_t words = 8) {
    std::vector<std::uint32_t> r(words, 0);
    r[0] = code;
    for (std::size_t i = 0; i < payload.size(); ++i) r[1 + i] = payload[i];
    return r;
}

TEST_F(HostIfTest, AlarmRingIsWalkedAndAcknowledged) {
    SimFirmwareSettings s;
    s.alarm_instances = 2;
    ASSERT_NO_FATAL_FAILURE(open_booted(s));
    fw->push_alarm(record(0x000E0120, {0x100, 3}));
    fw->push_alarm(record(0x01080220, {2, 1, 0x55}));
    fw->push_alarm(record(0x000A0120, {0x20, 0}));   // CRC fine: prints nothing
    fw->push_alarm(record(0x00070120, {1, 11}), 1);  // second instance
    host->systemAlarmCount = 4;
    testing::internal::CaptureStdout();
    ASSERT_EQ(DxHostIFAlarmCheck(host), DX_SUCCESS);
    EXPECT_EQ(output(),
              "Alarm! Transport Continuity Counter Error found, PID 256, count 3\n"
              "Alarm! Input channel video loss ich = 2 type = 0x55\n"
              "Alarm! DPI unknown error 11\n");
    EXPECT_EQ(host->alarmServeCount, 4u);
    EXPECT_EQ(fw->field(cw_tag("ALM"), 0, cw_alm::u32ReadPointer), 96u);
    EXPECT_EQ(fw->field(cw_tag("ALM"), 1, cw_alm::u32ReadPointer), 32u);

    // Now only the first instance holds a record: the emptied second ring is left alone.
    fw->push_alarm(record(0x000C0120, {22}));
    host->systemAlarmCount = 5;
    testing::internal::CaptureStdout();
    ASSERT_EQ(DxHostIFAlarmCheck(host), DX_SUCCESS);
    EXPECT_EQ(output(), "Alarm! PTS Missing, PID 22\n");
    EXPECT_EQ(host->alarmServeCount, 5u);
    EXPECT_EQ(fw->field(cw_tag("ALM"), 0, cw_alm::u32ReadPointer), 128u);
    EXPECT_EQ(fw->field(cw_tag("ALM"), 1, cw_alm::u32ReadPointer), 32u);
    EXPECT_EQ(fw->field(cw_tag("ALM"), 1, cw_alm::u32WritePointer), 32u);
}

// The chip's alarm count is over all instances; each instance acknowledges
// the records it served, and the walk of a later instance stops where the
// count is reached.
TEST_F(HostIfTest, AlarmCountsArePerInstance) {
    SimFirmwareSettings s;
    s.alarm_instances = 2;
    ASSERT_NO_FATAL_FAILURE(open_booted(s));
    fw->push_alarm(record(0x000C0120, {1}));
    for (std::uint32_t pid : {2, 3, 4}) fw->push_alarm(record(0x000C0120, {pid}), 1);
    host->systemAlarmCount = 3;
    testing::internal::CaptureStdout();
    ASSERT_EQ(DxHostIFAlarmCheck(host), DX_SUCCESS);
    EXPECT_EQ(output(), "Alarm! PTS Missing, PID 1\nAlarm! PTS Missing, PID 2\nAlarm! PTS Missing, PID 3\n");
    EXPECT_EQ(fw->field(cw_tag("ALM"), 0, cw_alm::u32AlarmServeCount), 1u);
    EXPECT_EQ(fw->field(cw_tag("ALM"), 1, cw_alm::u32AlarmServeCount), 2u);
    EXPECT_EQ(fw->field(cw_tag("ALM"), 1, cw_alm::u32ReadPointer), 64u);
    EXPECT_EQ(host->alarmServeCount, 3u);
}

TEST_F(HostIfTest, AlarmWalkIsBoundedAndChecked) {
    ASSERT_NO_FATAL_FAILURE(open_booted());
    std::uint32_t alm = fw->instance(cw_tag("ALM"), 0);
    auto put_record = [&](std::uint32_t off, const std::vector<std::uint32_t>& r) {
        for (std::size_t k = 0; k < r.size(); ++k)
            sim->chip(0).mem_set_be32(alm + 20 + (off + 4 * std::uint32_t(k)) % 1024, r[k]);
    };
    // A system assertion at 992 continues at the ring's start.
    put_record(992, record(0x00060020, {1, 2, 3}, 16));
    put_record(32, record(0x000C0120, {77}));
    fw->set_field(cw_tag("ALM"), 0, cw_alm::u32ReadPointer, 992);
    fw->set_field(cw_tag("ALM"), 0, cw_alm::u32WritePointer, 64);
    host->systemAlarmCount = 2;
    testing::internal::CaptureStdout();
    ASSERT_EQ(DxHostIFAlarmCheck(host), DX_SUCCESS);
    EXPECT_EQ(output(), "Alarm! PTS Missing, PID 77\n");
    EXPECT_EQ(fw->field(cw_tag("ALM"), 0, cw_alm::u32ReadPointer), 64u);

    // A misaligned write pointer and a count the walk never meets: bounded.
    fw->set_field(cw_tag("ALM"), 0, cw_alm::u32ReadPointer, 0);
    fw->set_field(cw_tag("ALM"), 0, cw_alm::u32WritePointer, 16);
    for (std::uint32_t off = 0; off < 1024; off += 32) put_record(off, record(0x00040120, {}));
    host->alarmServeCount = 10;
    host->systemAlarmCount = 5;
    ASSERT_EQ(DxHostIFAlarmCheck(host), DX_SUCCESS);

    // An unknown first record serves nothing; a pointer past 1024 is outside the ring.
    put_record(0, record(0x7F7F7F7F, {}));
    fw->set_field(cw_tag("ALM"), 0, cw_alm::u32ReadPointer, 0);
    fw->set_field(cw_tag("ALM"), 0, cw_alm::u32WritePointer, 64);
    host->systemAlarmCount = 99;
    testing::internal::CaptureStdout();
    ASSERT_EQ(DxHostIFAlarmCheck(host), DX_SUCCESS);
    EXPECT_EQ(output(), "");
    EXPECT_EQ(fw->field(cw_tag("ALM"), 0, cw_alm::u32ReadPointer), 0u);
    fw->set_field(cw_tag("ALM"), 0, cw_alm::u32WritePointer, 1028);
    host->systemAlarmCount = 100;
    testing::internal::CaptureStdout();
    EXPECT_EQ(DxHostIFAlarmCheck(host), DX_ERR_READ_FAILED);
    output();

    // A write pointer at the ring's end: the last record is served, and a read
    // pointer left there afterwards means an empty ring.
    put_record(992, record(0x000C0120, {78}));
    fw->set_field(cw_tag("ALM"), 0, cw_alm::u32ReadPointer, 992);
    fw->set_field(cw_tag("ALM"), 0, cw_alm::u32WritePointer, 1024);
    host->systemAlarmCount = 101;
    testing::internal::CaptureStdout();
    ASSERT_EQ(DxHostIFAlarmCheck(host), DX_SUCCESS);
    EXPECT_EQ(output(), "Alarm! PTS Missing, PID 78\n");
    fw->set_field(cw_tag("ALM"), 0, cw_alm::u32ReadPointer, 1024);
    host->systemAlarmCount = 102;
    testing::internal::CaptureStdout();
    ASSERT_EQ(DxHostIFAlarmCheck(host), DX_SUCCESS);
    EXPECT_EQ(output(), "");
    EXPECT_EQ(host->alarmServeCount, 102u);
}

TEST_F(HostIfTest, AlarmServiceRunsOnItsOwnThreadUntilStopped) {
    boot();
    ASSERT_EQ(DxHostIFAlarmStart(dx), DX_SUCCESS);
    std::uint8_t flag = 0;
    for (int i = 0; i < 10000 && !flag; ++i) {
        DxAlarmCheckFlag(dx, &flag);
        real_pause();
    }
    ASSERT_EQ(flag, 1);
    testing::internal::CaptureStdout();
    fw->push_alarm(record(0x00030120, {125000000}));
    for (int i = 0; i < 10000 && fw->field(cw_tag("ALM"), 0, cw_alm::u32ReadPointer) == 0; ++i) real_pause();
    EXPECT_EQ(DxHostIFAlarmStop(dx), DX_SUCCESS);
    std::string out = output();
    EXPECT_NE(out.find("over 120Mbps, bitrate : 125000000 \n"), std::string::npos) << out;
    EXPECT_EQ(fw->field(cw_tag("ALM"), 0, cw_alm::u32ReadPointer), 32u);
}

// A stop that comes before the service has set the driver flag still ends
// the service (it used to set the flag afterwards and poll it for ever).
TEST_F(HostIfTest, AlarmStopRightAfterStartEndsTheService) {
    boot();
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(DxHostIFAlarmStart(dx), DX_SUCCESS);
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread([this, done] {
            DxHostIFAlarmStop(dx);
            done->store(true);
        }).detach();
        if (!eventually([&] { return done->load(); })) {
            ADD_FAILURE() << "DxHostIFAlarmStop never returned";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        std::uint8_t flag = 1;
        ASSERT_EQ(DxAlarmCheckFlag(dx, &flag), DX_SUCCESS);
        EXPECT_EQ(flag, 0);
    }
}

// A service that ended on a failure leaves room for the next start.
TEST_F(HostIfTest, AlarmServiceThatFailedCanBeStartedAgain) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(DxHostIFAlarmStart(dx), DX_SUCCESS);  // no firmware yet: its open times out
    DX_SEM_HANDLE sems[8];
    const std::int64_t t0 = r582::plat::now_ns();
    ASSERT_TRUE(eventually([&] {
        return r582::plat::now_ns() - t0 > 7000000000 && DxIntGetSem(dx, DX_INT_SEM_TYPE_ALARM, sems) == 0;
    }));
    EXPECT_NE(output().find("DxHostIFAlarmStart, open hostif error = 3"), std::string::npos);
    boot();
    ASSERT_EQ(DxHostIFAlarmStart(dx), DX_SUCCESS);
    std::uint8_t flag = 0;
    EXPECT_TRUE(eventually([&] { return DxAlarmCheckFlag(dx, &flag) == DX_SUCCESS && flag; }));
    EXPECT_EQ(DxHostIFAlarmStop(dx), DX_SUCCESS);
}

// The error thread serves the handle at once: an error pending while
// interrupts keep coming makes it run during the open. Everything it reads
// must be set before it starts (a race for ThreadSanitizer otherwise).
TEST_F(HostIfTest, ErrorThreadStartsOnACompleteHandle) {
    boot();
    ASSERT_EQ(DxIntEnable(dx, nullptr, 1), DX_SUCCESS);
    fw->set_field(cw_tag("SYS"), 0, cw_sys::c_u32InterruptEnable, 1);
    testing::internal::CaptureStdout();
    std::atomic<bool> storm{true};
    std::thread irq([&] {
        while (storm.load()) {
            sim->chip(0).raise_interrupt();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    // Several rounds: the race shows only when the thread is quick enough.
    constexpr int kRounds = 8;
    for (int i = 0; i < kRounds; ++i) {
        fw->push_error("early\n");
        ASSERT_EQ(open(1), DX_SUCCESS);
        EXPECT_TRUE(eventually([&] { return fw->errors_acknowledged() == i + 1; }));
        ASSERT_EQ(DxHostIFHostIFClose(&host), DX_SUCCESS);
    }
    storm.store(false);
    irq.join();
    std::string out = output(), want;
    for (int i = 0; i < kRounds; ++i) want += "early\n";
    EXPECT_EQ(out, want);
}

TEST_F(HostIfTest, ErrorThreadDrainsOnInterrupts) {
    boot();
    ASSERT_EQ(open(1), DX_SUCCESS);
    ASSERT_EQ(DxHostIFIntEnable(host, 1), DX_SUCCESS);
    testing::internal::CaptureStdout();
    fw->push_error("thread\n");
    for (int i = 0; i < 10000 && fw->errors_acknowledged() == 0; ++i) real_pause();
    EXPECT_EQ(fw->errors_acknowledged(), 1);
    ASSERT_EQ(DxHostIFHostIFClose(&host), DX_SUCCESS);
    EXPECT_EQ(output(), "thread\n");
}

TEST_F(HostIfTest, WaitTimesOutOnTheScaledClock) {
    SimFirmwareSettings s;
    s.never_complete = true;
    ASSERT_NO_FATAL_FAILURE(open_booted(s));
    // The bounds are in scaled seconds; a slower clock keeps a stall of a
    // loaded host from showing up as seconds of overrun.
    r582::plat::set_time_scale(5);
    cw_system_st sys{};
    ASSERT_EQ(DxHostIFSystemGet(host, 0, &sys), DX_SUCCESS);
    for (bool interrupts : {false, true}) {
        SCOPED_TRACE(interrupts ? "semaphore" : "polling");
        if (interrupts) {
            // Enable by hand: the firmware never completes a set.
            fw->set_field(cw_tag("SYS"), 0, cw_sys::c_u32InterruptEnable, 1);
            ASSERT_EQ(DxIntEnable(dx, nullptr, 1), DX_SUCCESS);
        }
        ASSERT_EQ(DxHostIFSystemSet(host, 3, &sys), DX_SUCCESS);
        auto t0 = r582::plat::now_ns();
        testing::internal::CaptureStderr();
        EXPECT_EQ(DxHostIFWaitForComplete(host, 3, 5), DX_ERR_TIMEOUT);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("] [DxHostIFWaitForComplete] Error: Slave timeout\n"),
                  std::string::npos);
        double secs = double(r582::plat::now_ns() - t0) / 1e9;
        EXPECT_GE(secs, 5.0);
        EXPECT_LT(secs, interrupts ? 8.0 : 7.0);
        EXPECT_EQ(host->semSetIDs[3], -1);
    }
}

TEST_F(HostIfTest, LateCompletionWithinAndBeyondTheLimit) {
    SimFirmwareSettings s;
    s.complete_delay_ns = 2500000000;  // 2.5 s
    ASSERT_NO_FATAL_FAILURE(open_booted(s));
    r582::plat::set_time_scale(5);  // the first wait must end before the answer, even on a loaded host
    cw_system_st sys{};
    ASSERT_EQ(DxHostIFSystemGet(host, 0, &sys), DX_SUCCESS);
    ASSERT_EQ(DxHostIFSystemSet(host, 0, &sys), DX_SUCCESS);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxHostIFWaitForComplete(host, 0, 1), DX_ERR_TIMEOUT);
    testing::internal::GetCapturedStderr();
    // The late answer still arrives; the next wait on the slot sees it.
    EXPECT_EQ(DxHostIFWaitForComplete(host, 0, 5), DX_SUCCESS);
}

TEST_F(HostIfTest, InterruptsMakeCompletionFasterThanPolling) {
    r582::plat::set_time_scale(1);
    ASSERT_NO_FATAL_FAILURE(open_booted());
    cw_system_st sys{};
    ASSERT_EQ(DxHostIFSystemGet(host, 0, &sys), DX_SUCCESS);
    // The fastest command of a run: a loaded host slows some commands of
    // either kind, but cannot make polling answer sooner than its first look.
    // Time runs ten times slower, so that a wake-up of the semaphore's
    // waiter has 10 ms of real time before it counts as a polling slice.
    r582::plat::set_time_scale(0.1);
    auto run = [&](int n) {
        double best = 1e9;
        for (int i = 0; i < n; ++i) {
            auto t0 = r582::plat::now_ns();
            EXPECT_EQ(DxHostIFSystemSet(host, 1, &sys), DX_SUCCESS);
            EXPECT_EQ(DxHostIFWaitForComplete(host, 1, 5), DX_SUCCESS);
            best = std::min(best, double(r582::plat::now_ns() - t0) / 1e6);
        }
        return best;
    };
    EXPECT_EQ(DxHostIFIntIsEnabled(host), 0);
    double polling = run(20);
    ASSERT_EQ(DxHostIFIntEnable(host, 1), DX_SUCCESS);
    EXPECT_EQ(DxHostIFIntIsEnabled(host), 1);
    ASSERT_EQ(DxHostIFSystemGet(host, 0, &sys), DX_SUCCESS);
    int applied = fw->configs_applied();
    EXPECT_EQ(DxHostIFIntEnable(host, 1), DX_SUCCESS);  // already on: nothing written
    EXPECT_EQ(fw->configs_applied(), applied);
    double semaphore = run(50);
    std::printf("fastest command: polling %.3f ms, semaphore %.3f ms\n", polling, semaphore);
    EXPECT_GE(polling, 1.0);
    EXPECT_LT(semaphore, 1.0);
    EXPECT_LT(semaphore, polling);
    EXPECT_EQ(DxHostIFIntDisable(host, 1), DX_SUCCESS);
    EXPECT_EQ(DxHostIFIntIsEnabled(host), 0);
}

TEST_F(HostIfTest, DroppedInterruptsOnlySlowTheWait) {
    ASSERT_NO_FATAL_FAILURE(open_booted());
    // Dropped from the start and enabled by hand, so that no interrupt of an
    // earlier command can still reach the semaphore.
    auto cs = sim->chip(0).settings();
    cs.drop_interrupts = true;
    sim->chip(0).set_settings(cs);
    fw->set_field(cw_tag("SYS"), 0, cw_sys::c_u32InterruptEnable, 1);
    ASSERT_EQ(DxIntEnable(dx, nullptr, 1), DX_SUCCESS);
    cw_system_st sys{};
    ASSERT_EQ(DxHostIFSystemGet(host, 0, &sys), DX_SUCCESS);
    ASSERT_EQ(DxHostIFSystemSet(host, 1, &sys), DX_SUCCESS);
    EXPECT_GE(host->semSetIDs[1], 0);  // the wait sleeps on the semaphore
    auto t0 = r582::plat::now_ns();
    EXPECT_EQ(DxHostIFWaitForComplete(host, 1, 5), DX_SUCCESS);
    double secs = double(r582::plat::now_ns() - t0) / 1e9;
    EXPECT_GE(secs, 1.0);  // no wake-up: the attention word is read after a slice
    EXPECT_LT(secs, 5.0);
    EXPECT_EQ(host->semSetIDs[1], -1);
}

TEST_F(HostIfTest, SlotReservations) {
    ASSERT_NO_FATAL_FAILURE(open_booted());
    std::uint32_t a = 0, b = 0;
    EXPECT_EQ(DxHostIFConfigRelease(host, 5), DX_ERR_RESOURCE_ALLOCATION_FAILED);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(DxHostIFConfigReserve(host, i >= 6, &a), DX_SUCCESS);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(DxHostIFConfigReserve(host, 0, &b), DX_ERR_RESOURCE_ALLOCATION_FAILED);
    ASSERT_EQ(DxHostIFConfigReserve(host, 1, &b), DX_SUCCESS);
    EXPECT_EQ(b, 6u);  // the lowest shared slot
    EXPECT_EQ(nUsing[0][6], 2);
    EXPECT_EQ(DxHostIFConfigUnreserve(host, 6), DX_SUCCESS);
    EXPECT_EQ(configStates[0][6], DX_HOSTIF_CONFIG_IN_USE_NOT_RESERVED);
    EXPECT_EQ(DxHostIFConfigUnreserve(host, 6), DX_SUCCESS);
    EXPECT_EQ(configStates[0][6], DX_HOSTIF_CONFIG_FREE);

    // The tables have rows for chips 0 to 3 only.
    dx->chipNum = DX_HOSTIF_MAX_CHIPS;
    EXPECT_EQ(DxHostIFConfigReserve(host, 0, &a), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(DxHostIFConfigRelease(host, 0), DX_ERR_BAD_PARAMETER);
    dx->chipNum = 0;
}

TEST_F(HostIfTest, TypedAccessOfSmallAndUnlistedStructures) {
    ASSERT_NO_FATAL_FAILURE(open_booted());
    cw_fpga_st fpa;
    fpa.w.fill(0xEEEEEEEE);
    ASSERT_EQ(DxHostIFfpaGet(host, 0, &fpa), DX_SUCCESS);
    EXPECT_EQ(fpa.w[0], CW_TAG_FPA);
    EXPECT_EQ(fpa.w[1], 0u);  // the chip's status part, behind its 64-byte configuration
    EXPECT_EQ(fpa.w[2], 0xEEEEEEEEu);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxHostIFfpaSet(host, 0, &fpa), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: cannot write less than 16 bytes\n");
    cw_diag_st dig{};
    EXPECT_EQ(DxHostIFDiagGet(host, 0, &dig), DX_SUCCESS);
    EXPECT_EQ(dig.cfg(0), cw_tag("DIG"));
    cw_error_st e{};
    EXPECT_EQ(DxHostIFErrorGet(host, 1, &e), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(DxHostIFStructureGet(host, cw_tag("SYS"), 0, -1, &e), DX_ERR_BAD_PARAMETER);
}

TEST_F(HostIfTest, ChannelLookups) {
    ASSERT_NO_FATAL_FAILURE(open_booted());
    dxStructureInfo info[8] = {};
    EXPECT_EQ(DxHostIFStructureFindAll(host, 0, info, 2), 2);
    EXPECT_EQ(info[0].ID, cw_tag("ICH"));
    EXPECT_EQ(info[1].ID, cw_tag("OCH"));
    EXPECT_EQ(DxHostIFStructureFindAll(host, 0, info, 8), 5);
    int idx = -2, ch = -2;
    EXPECT_EQ(DxHostIFStructureIndexFind(host, 0, cw_tag("264"), &idx), DX_SUCCESS);
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(DxHostIFStructureIndexFind(host, 0, cw_tag("MP2"), &idx), DX_ERR_NOT_FOUND);
    EXPECT_EQ(idx, -1);
    EXPECT_EQ(DxHostIFStructureIndexFind(host, 0, cw_tag("CNL"), &idx), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(DXHostIFChannelFind(host, cw_tag("VEN"), 0, &ch), DX_SUCCESS);
    EXPECT_EQ(ch, 0);
    EXPECT_EQ(DXHostIFChannelFind(host, cw_tag("VEN"), 1, &ch), DX_ERR_NOT_FOUND);
    EXPECT_EQ(ch, -1);

    // A channel lists at most 256 components; a count above is not walked.
    struct Case {
        std::uint32_t count;
        dxErrCode find;
        int all;
    } cases[] = {{256, DX_SUCCESS, 2}, {257, DX_ERR_UNKNOWN, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        fw->set_field(cw_tag("CNL"), 0, cw_channel_st::config_size + cw_cnl::s_u32NumComponents, c.count);
        EXPECT_EQ(DxHostIFStructureIndexFind(host, 0, cw_tag("264"), &idx), c.find);
        EXPECT_EQ(DXHostIFChannelFind(host, cw_tag("VEN"), 0, &ch), c.find);
        EXPECT_EQ(DxHostIFStructureFindAll(host, 0, info, 2), c.all);
    }
}

TEST(HostIfClock, TicksOf27MHz) {
    timespec a{10, 500}, b{9, 999999500};
    EXPECT_EQ(dx_clock_diff_27m(a, b), 27);  // 1 us
    timespec c{12, 1000000}, d{10, 0};
    EXPECT_EQ(dx_clock_diff_27m(c, d), 54027000);
}

}  // namespace
