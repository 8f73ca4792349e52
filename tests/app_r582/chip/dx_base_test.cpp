/*
 * Tests the chip access library from the bottom up: error texts, semaphores and threads, then the
 * driver's request words, then device handles, interrupts, the alarm flag and the driver locks.
 * The tests built on ChipTest run against three simulated chips, with the recording device between
 * library and simulator, so they can check return codes as well as the descriptors, mappings and
 * lock errors left behind. Handles share one driver opening, so opens and closes have to balance
 * before the descriptor count falls to zero. Expected failures are run with stderr or stdout
 * captured, either to compare the message or to keep it out of the test log.
 */
#include <pthread.h>

#include <atomic>
#include <bit>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "app_r582/chip/dx_device.h"
#include "app_r582/chip/dx_memory.h"
#include "app_r582/chip/dx_util.h"
#include "app_r582/chip/wdc_lib.h"
#include "chip_fixture.h"

using namespace r582::dud;
using chiptest::ChipTest;
using r582::plat::sim::DudEvent;

namespace {

// Prefilling with 'x' means the only terminator in the buffer is the one the call writes, so
// strlen measures exactly what was produced. n must lie between 1 and 80, because with no
// terminator strlen would run off the buffer.
std::string text(int code, int n) {
    char buf[80];
    std::memset(buf, 'x', sizeof buf);
    DxUtildxErrCodeToString(code, n, buf);
    return std::string(buf, std::strlen(buf));
}

TEST(DxUtil, ErrorTextsAreCutAndTerminated) {
    EXPECT_EQ(text(29, 80), "the ID was invalid");
    EXPECT_EQ(text(31, 80), "error code not recognized");
    EXPECT_EQ(text(1000, 80), "error code not recognized");
    EXPECT_EQ(text(-1, 80), "error code not recognized");
    // Size 8 leaves room for seven characters and the terminator: "timeout" just fits, while the
    // longer text for code 9 is cut to "failed " with its trailing space.
    EXPECT_EQ(text(3, 8), "timeout");
    EXPECT_EQ(text(0, 8), "success");
    EXPECT_EQ(text(9, 8), "failed ");
    char one = 'x';
    // With size 0 there is no room even for a terminator, so the byte has to stay as it was.
    DxUtildxErrCodeToString(0, 0, &one);
    EXPECT_EQ(one, 'x');
}

TEST(DxUtil, SemaphoreTimesOutOnScaledClockAndSurvivesSignals) {
    r582::plat::set_time_scale(10);
    DX_SEM_HANDLE s = nullptr;
    ASSERT_EQ(DxUtilSemCreate(&s), DX_SUCCESS);
    // Both readings come from the platform clock, so the bounds are in its milliseconds. The upper
    // bound leaves another 1500 for late scheduling.
    auto t0 = r582::plat::now_ms();
    EXPECT_EQ(DxUtilSemTake(s, 1500), DX_ERR_TIMEOUT);
    auto waited = r582::plat::now_ms() - t0;
    EXPECT_GE(waited, 1500);
    EXPECT_LT(waited, 3000);
    // Nobody is waiting here, so the give has to be kept in the semaphore and satisfy the
    // following take.
    DxUtilSemGive(s);
    EXPECT_EQ(DxUtilSemTake(s, 1500), DX_SUCCESS);

    // A signal during the wait is not a failure.
    struct sigaction sa {};
    // The empty handler is needed because SIGUSR1 would by default end the process. SA_RESTART is
    // not set, so a blocking call in the waiter can really be interrupted.
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, nullptr);
    dxErrCode got = DX_ERR_MAX;
    std::thread waiter([&] { got = DxUtilSemTake(s, 60000); });
    // The first pause lets the waiter block before the signal is sent. The second lets the signal
    // be handled before the give, so that success comes from a wait that went on after the
    // interruption. got is read only after the join.
    r582::plat::sleep_ms(200);
    pthread_kill(waiter.native_handle(), SIGUSR1);
    r582::plat::sleep_ms(200);
    DxUtilSemGive(s);
    waiter.join();
    EXPECT_EQ(got, DX_SUCCESS);

    EXPECT_EQ(DxUtilSemInit(nullptr), DX_ERR_INVALID_ADDRESS);
    // Leaves one give pending, so the timeout two lines below shows that DxUtilSemInit sets the
    // count back to zero.
    DxUtilSemGive(s);
    EXPECT_EQ(DxUtilSemInit(s), DX_SUCCESS);
    EXPECT_EQ(DxUtilSemTake(s, 10), DX_ERR_TIMEOUT);
    DxUtilSemDestroy(&s);
    EXPECT_EQ(s, nullptr);
    r582::plat::set_time_scale(1);
}

TEST(DxUtil, ThreadRunsAndIsJoined) {
    int ran = 0;
    DX_THREAD_HANDLE th = nullptr;
    // The thread writes to a variable on this stack frame, so it must be joined before ran is read
    // or goes out of scope.
    ASSERT_EQ(DxUtilThreadStart(&th, [](void* p) { *static_cast<int*>(p) = 7; }, &ran), DX_SUCCESS);
    EXPECT_EQ(DxUtilThreadWait(&th), DX_SUCCESS);
    EXPECT_EQ(th, nullptr);
    EXPECT_EQ(ran, 7);
}

TEST(DudAbi, RequestWordsFollowTheProcessorEncoding) {
    struct Row {
        unsigned long word;
        unsigned nr, size;
        std::uint32_t ppc;
    };
    // The last column is the finished word in the card's encoding. For the first row it is 4 << 29
    // for write, 100 << 16 for the size, 0x64 << 8 for 'd' and number 1, together 0x80646401. Rows
    // of size 0 carry direction none, 1 << 29, which gives 0x20006409 for number 9.
    const Row rows[] = {
        {DUD_IOC_DEV_INFO, 1, 100, 0x80646401},      {DUD_IOC_PCI_CFG_READ, 2, 44, 0x802C6402},
        {DUD_IOC_BAR32_READ, 3, 44, 0x802C6403},     {DUD_IOC_BAR32_WRITE, 4, 44, 0x802C6404},
        {DUD_IOC_DMA_LOCK, 5, 36, 0x80246405},       {DUD_IOC_DMA_UNLOCK, 6, 36, 0x80246406},
        {DUD_IOC_DMA_SYNC_CPU, 7, 36, 0x80246407},   {DUD_IOC_DMA_SYNC_IO, 8, 36, 0x80246408},
        {DUD_IOC_INT_WAIT, 9, 0, 0x20006409},        {DUD_IOC_DMA_ACCESS_LOCK, 10, 0, 0x2000640A},
        {DUD_IOC_DMA_ACCESS_UNLOCK, 11, 0, 0x2000640B}, {DUD_IOC_PCI_CFG_WRITE, 12, 44, 0x802C640C},
        {DUD_IOC_TEST, 13, 44, 0x802C640D},          {DUD_IOC_ALARM_SET, 14, 0, 0x2000640E},
        {DUD_IOC_ALARM_CLEAR, 15, 0, 0x2000640F},    {DUD_IOC_ALARM_CHECK, 16, 44, 0x802C6410},
        {DUD_IOC_SET_VERBOSE, 17, 64, 0x80406411},   {DUD_IOC_GET_VERBOSE, 18, 64, 0x80406412},
        {DUD_IOC_BUF_READ, 19, 44, 0x802C6413},      {DUD_IOC_BUF_WRITE, 20, 44, 0x802C6414},
        {DUD_IOC_BUF_READ_LONG, 21, 268, 0x810C6415}, {DUD_IOC_INT_DISABLE, 21, 0, 0x20006415},
        {DUD_IOC_BUF_WRITE_LONG, 22, 268, 0x810C6416}, {DUD_IOC_RAM_LOCK, 23, 0, 0x20006417},
        {DUD_IOC_RAM_UNLOCK, 24, 0, 0x20006418},
    };
    // The card's encoding: direction in bits 29-31 (1 none, 4 write).
    bool ppc_encoding = _IOC_NONE == 1u && _IOC_WRITE == 4u && _IOC_DIRSHIFT == 29;
    // A big-endian build must have the card's encoding. Elsewhere the system headers may place the
    // direction and size bits differently, and then only the comparison with _IOC applies.
    if (std::endian::native == std::endian::big) {
        EXPECT_TRUE(ppc_encoding);
    }
    for (const Row& r : rows) {
        unsigned long expect = r.size ? _IOC(_IOC_WRITE, 'd', r.nr, r.size) : _IOC(_IOC_NONE, 'd', r.nr, 0);
        EXPECT_EQ(r.word, expect) << r.nr;
        if (ppc_encoding) {
            EXPECT_EQ(r.word, r.ppc) << r.nr;
        }
    }
    // Both requests have number 21 and differ only in direction and size, so a dispatcher must
    // compare the whole word, not just the number.
    EXPECT_NE(DUD_IOC_BUF_READ_LONG, DUD_IOC_INT_DISABLE);
}

TEST_F(ChipTest, DriverLayerOpensNodesOnceAndSizesBufferRequests) {
    ASSERT_EQ(WDC_DriverOpen(), WD_STATUS_SUCCESS);
    // The second open reports that it was already done but still counts: one close leaves the
    // three descriptors open and the second close releases them.
    EXPECT_EQ(WDC_DriverOpen(), WD_OPERATION_ALREADY_DONE);
    EXPECT_EQ(sim->open_descriptors(), 3);
    WDC_PCI_SCAN_RESULT scan{};
    ASSERT_EQ(WDC_PciScanDevices(0x1B03, 0x7000, &scan), WD_STATUS_SUCCESS);
    EXPECT_EQ(scan.dwNumDevices, 3u);
    EXPECT_EQ(WDC_PciScanDevices(0x1000, 0x6001, &scan), WD_DEVICE_NOT_FOUND);
    WD_PCI_CARD_INFO info{};
    info.pciSlot = scan.deviceSlot[0];
    ASSERT_EQ(WDC_PciGetDeviceInfo(&info), WD_STATUS_SUCCESS);
    EXPECT_EQ(info.Card.dwItems, 4u);  // bus, two BARs, interrupt
    WDC_DEVICE_HANDLE h = nullptr;
    ASSERT_EQ(WDC_PciDeviceOpen(&h, &info, nullptr), WD_STATUS_SUCCESS);

    std::uint32_t cfg = 0;
    ASSERT_EQ(WDC_PciReadCfg(h, 0, &cfg, 4), WD_STATUS_SUCCESS);
    // The first configuration word holds the device ID in its upper half and the vendor ID in its
    // lower half, 0x7000 and 0x1B03.
    EXPECT_EQ(cfg, 0x70001B03u);

    std::uint32_t words[65] = {};
    // Drops the requests made while opening, so the counts below cover just the two reads.
    rec->clear();
    // 32 is the largest size that goes out as the short request, and 33 already needs the long
    // one. The two requests' sizes, 44 and 268, differ by 224, which is 256 - 32, so 257 fits
    // neither and is refused.
    EXPECT_EQ(WDC_ReadDeviceBuf(h, 0, 0x1000, 32, words), WD_STATUS_SUCCESS);
    EXPECT_EQ(WDC_ReadDeviceBuf(h, 0, 0x1000, 33, words), WD_STATUS_SUCCESS);
    EXPECT_EQ(rec->count(DUD_IOC_BUF_READ), 1);
    EXPECT_EQ(rec->count(DUD_IOC_BUF_READ_LONG), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(WDC_ReadDeviceBuf(h, 0, 0x1000, 257, words), WD_INVALID_HANDLE);
    EXPECT_EQ(WDC_ReadBAR32(h, 1, 0x1002, words), WD_INVALID_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Zidizu: WDC_ReadDeviceBuf size too big\nZidizu: WDC_ReadBAR32 is not implemented\n");

    WDC_PciDeviceClose(h);
    WDC_DriverClose();
    EXPECT_EQ(sim->open_descriptors(), 3);
    WDC_DriverClose();
    EXPECT_EQ(sim->open_descriptors(), 0);
    EXPECT_EQ(sim->live_mappings(), 0);
}

TEST_F(ChipTest, OpenQueryCloseAndOpenErrors) {
    DX_HANDLE h = nullptr;
    ASSERT_EQ(DxOpen(1, &h), DX_SUCCESS);
    dx_info_struct info{};
    ASSERT_EQ(DxQueryInfo(h, &info), DX_SUCCESS);
    EXPECT_EQ(info.board, DX_BOARD_TYPE_ZEVAROZU);
    EXPECT_EQ(info.chipType, 4u);
    EXPECT_EQ(info.chipNumber, 1u);
    EXPECT_EQ(info.vendorID, 0x1B03u);
    EXPECT_EQ(info.deviceID, 0x7000u);
    EXPECT_EQ(info.subsystemVendorID, 0x1B03u);
    EXPECT_EQ(info.subsystemID, 1u);
    EXPECT_EQ(info.revisionID, 1u);
    EXPECT_EQ(info.numAddrSpaces, 2u);
    EXPECT_NE(info.barAddr[0], 0u);
    EXPECT_EQ(h->RegisterBar_size, 16u << 20);

    DX_HANDLE h3 = nullptr;
    testing::internal::CaptureStderr();
    // Three chips are numbered 0 to 2, so 3 is the first number with no node. The failed open must
    // leave libnum at 1 for the handle that is still open.
    EXPECT_EQ(DxOpen(3, &h3), DX_ERR_DEVICE_OPEN_FAILED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: Failed to open chip 3\n"), std::string::npos);
    EXPECT_EQ(libnum, 1);
    EXPECT_EQ(DxClose(&h), DX_SUCCESS);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(libnum, 0);
    EXPECT_EQ(sim->open_descriptors(), 0);
    EXPECT_EQ(sim->live_mappings(), 0);
    testing::internal::CaptureStderr();
    // DxClose has set h to null, so a second close is an error return and does not release
    // anything twice.
    EXPECT_EQ(DxClose(&h), DX_ERR_BAD_PARAMETER);
    testing::internal::GetCapturedStderr();
}

TEST_F(ChipTest, FailedOpenCanBeRetried) {
    sim->fail_dev_info(0, true);
    DX_HANDLE h = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxOpen(0, &h), DX_ERR_LIB_INIT_FAILED);
    testing::internal::GetCapturedStderr();
    // A failed initialisation must leave the count at 0, so that the next DxOpen initialises the
    // driver again.
    EXPECT_EQ(libnum, 0);
    sim->fail_dev_info(0, false);
    ASSERT_EQ(DxOpen(0, &h), DX_SUCCESS);
    EXPECT_EQ(DxClose(&h), DX_SUCCESS);

    // A chip still in reset: its node cannot be opened for a while.
    sim->fail_opens(2, 100000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxOpen(2, &h), DX_ERR_DEVICE_OPEN_FAILED);
    testing::internal::GetCapturedStderr();
    sim->fail_opens(2, 0);
    ASSERT_EQ(DxOpen(2, &h), DX_SUCCESS);
    EXPECT_EQ(DxClose(&h), DX_SUCCESS);
}

TEST_F(ChipTest, NoNodesAndEmptyMemoryBarAreRefused) {
    install(0);
    DX_HANDLE h = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxOpen(0, &h), DX_ERR_PCI_SCAN_FAILED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: PCI bus scan failed\n"), std::string::npos);

    r582::plat::sim::SimNodeSettings s;
    // Without a memory BAR the node is found but cannot be used. DxOpen fails late, after
    // descriptors were opened, and has to give them back.
    s.mem_bar_size = 0;
    install(1, s);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxOpen(0, &h), DX_ERR_DEVICE_MISSING_RESOURCES);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(libnum, 0);
    EXPECT_EQ(sim->open_descriptors(), 0);
}

TEST_F(ChipTest, InterruptThreadPostsAttachedSemaphoresAndStops) {
    DX_HANDLE h = nullptr;
    ASSERT_EQ(DxOpen(0, &h), DX_SUCCESS);
    DX_SEM_HANDLE sems[9] = {};
    int ids[9] = {};
    for (auto& s : sems) DxUtilSemCreate(&s);
    // The eight attachments fill the table, and each id returned is the slot needed later to
    // detach.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(DxIntSemTypeAttach(h, sems[i], DX_INT_SEM_TYPE_CONFIG_STRUCT, &ids[i]), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxIntSemTypeAttach(h, sems[8], DX_INT_SEM_TYPE_ERROR, &ids[8]), DX_ERR_ARRAY_TOO_SMALL);
    // Slot 3 holds sems[3], so detaching it with another semaphore is refused. After the proper
    // detach the ninth semaphore takes the freed slot, hence id 3.
    EXPECT_EQ(DxIntSemDetach(h, sems[8], 3), DX_ERR_BAD_PARAMETER);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(DxIntSemDetach(h, sems[3], 3), DX_SUCCESS);
    EXPECT_EQ(DxIntSemTypeAttach(h, sems[8], DX_INT_SEM_TYPE_ERROR, &ids[8]), DX_SUCCESS);
    EXPECT_EQ(ids[8], 3);

    ASSERT_EQ(DxIntEnable(h, nullptr, 1), DX_SUCCESS);
    EXPECT_EQ(DxIntEnable(h, nullptr, 1), DX_ERR_OPERATION_ALREADY_DONE);
    EXPECT_EQ(DxIntIsEnabled(h), 1);
    // One interrupt has to post every attached semaphore, of either type.
    sim->chip(0).raise_interrupt();
    for (int i = 0; i < 9; ++i)
        if (i != 3) {
            EXPECT_EQ(DxUtilSemTake(sems[i], 5000), DX_SUCCESS) << i;
        }
    // Checked after the others have been posted, so the interrupt thread has had its turn and a
    // wrong post to the detached semaphore would probably show.
    EXPECT_EQ(DxUtilSemTake(sems[3], 1), DX_ERR_TIMEOUT);
    EXPECT_EQ(DxIntEnable(h, nullptr, 0), DX_SUCCESS);
    EXPECT_EQ(DxIntIsEnabled(h), 0);
    EXPECT_EQ(DxIntEnable(h, nullptr, 0), DX_ERR_OPERATION_ALREADY_DONE);

    // Closing with interrupts on stops the thread too.
    ASSERT_EQ(DxIntEnable(h, nullptr, 1), DX_SUCCESS);
    EXPECT_EQ(DxClose(&h), DX_SUCCESS);
    // The semaphores go only after DxClose has stopped the thread that posts to them.
    for (auto& s : sems) DxUtilSemDestroy(&s);
}

// The alarm service enables interrupts on its own thread while others ask.
TEST_F(ChipTest, InterruptStateIsAskedWhileItChanges) {
    DX_HANDLE h = nullptr;
    ASSERT_EQ(DxOpen(0, &h), DX_SUCCESS);
    std::atomic<bool> stop{false};
    std::thread asker([&] {
        while (!stop.load()) (void)DxIntIsEnabled(h);
    });
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(DxIntEnable(h, nullptr, 1), DX_SUCCESS);
        EXPECT_EQ(DxIntEnable(h, nullptr, 0), DX_SUCCESS);
    }
    // The asker uses h, so it must be stopped and joined before the handle is closed.
    stop.store(true);
    asker.join();
    DxClose(&h);
}

TEST_F(ChipTest, DriverAlarmFlag) {
    DX_HANDLE h = nullptr;
    ASSERT_EQ(DxOpen(0, &h), DX_SUCCESS);
    // 9 is neither answer, so reading 1 shows that the call wrote the flag.
    std::uint8_t flag = 9;
    EXPECT_EQ(DxAlarmSet(h), DX_SUCCESS);
    EXPECT_EQ(DxAlarmCheckFlag(h, &flag), DX_SUCCESS);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(DxAlarmClear(h), DX_SUCCESS);
    EXPECT_EQ(DxAlarmCheckFlag(h, &flag), DX_SUCCESS);
    EXPECT_EQ(flag, 0);
    DxClose(&h);
}

}  // namespace

namespace {

TEST_F(ChipTest, DriverLocksAreIndependentAndBalanced) {
    DX_HANDLE h = nullptr;
    ASSERT_EQ(DxOpen(0, &h), DX_SUCCESS);
    // The chip initialisation holds the RAM lock across transfers, which
    // take the access lock: the two must not block each other.
    ASSERT_EQ(WDC_LockRAMAccess(h->hDev), WD_STATUS_SUCCESS);
    std::uint32_t w[64] = {};
    // 256 is in bytes and matches the 64 words of w. If both locks were one, this write would
    // block behind the RAM lock taken above.
    EXPECT_EQ(DxWrite(h, 0x1000, 256, w), DX_SUCCESS);
    ASSERT_EQ(WDC_UnlockRAMAccess(h->hDev), WD_STATUS_SUCCESS);
    EXPECT_EQ(sim->lock_errors(0), 0);
    // One unlock too many: the simulator counts it as a lock error, which shows that the balanced
    // pair before it gave none.
    WDC_UnlockRAMAccess(h->hDev);
    EXPECT_EQ(sim->lock_errors(0), 1);
    EXPECT_EQ(WDC_LockRAMAccess(nullptr), WD_INVALID_HANDLE);
    DxClose(&h);
}

}  // namespace
