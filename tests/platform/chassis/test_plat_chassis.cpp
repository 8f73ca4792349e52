// Services of the chassis-firmware stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <cstring>
#include <thread>

#include "platform/chassis/card_run.h"
#include "platform/chassis/chassis_sim.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/common/runner.h"
#include "platform/fpga/fpga_model.h"
#include "platform/fpga/mailbox/mailbox_model.h"
#include "tests/test_tmp.h"

namespace chassis = r582::chassis;

namespace {

// The chassis services keep their state for the whole process. Resetting before each test means
// that a test which failed halfway cannot leak tasks, alarms or forced results into the next.
class Fw : public ::testing::Test {
protected:
    void SetUp() override { chassis::reset(); }
};

TEST_F(Fw, MutexSemaphoreIsRecursiveAndOwned) {
    SEM_ID s = semMCreate(1);
    ASSERT_TRUE(s);
    EXPECT_EQ(semTake(s, WAIT_FOREVER), OK);
    EXPECT_EQ(semTake(s, NO_WAIT), OK);  // same owner again
    std::atomic<int> other{99};
    std::thread t([&] {
        // Both results are packed into one number: the give's return value times ten, plus 1 if
        // the take failed. ERROR * 10 + 1 therefore means that the other thread could neither
        // release nor obtain the semaphore.
        other = semGive(s);  // not the owner
        int r = semTake(s, 2);  // held: times out after 2 ticks
        other = other * 10 + (r == ERROR ? 1 : 0);
    });
    t.join();
    EXPECT_EQ(other, ERROR * 10 + 1);
    // Two takes by the owner need two gives. The third give has no take to match, and after it
    // another thread can take the semaphore.
    EXPECT_EQ(semGive(s), OK);
    EXPECT_EQ(semGive(s), OK);
    EXPECT_EQ(semGive(s), ERROR);  // nothing left to give
    std::thread u([&] { other = semTake(s, NO_WAIT) == OK && semGive(s) == OK; });
    u.join();
    EXPECT_EQ(other, 1);
    EXPECT_EQ(semDelete(s), OK);
}

TEST_F(Fw, TicksRunOnTheScaledClock) {
    EXPECT_EQ(sysClkRateGet(), 100);
    // At 100 ticks per second, 300 ticks are 3000 virtual milliseconds. The scale of 1000 cuts the
    // real wait to a few milliseconds.
    r582::plat::set_time_scale(1000);
    std::int64_t t0 = r582::plat::now_ms();
    std::uint32_t o0 = OSTimeGet();
    taskDelay(300);  // 3 virtual seconds
    EXPECT_GE(r582::plat::now_ms() - t0, 3000);
    EXPECT_GE(OSTimeGet() - o0, 300u);
    EXPECT_GE(get_inc_of_time(o0), 300u);
    // The scale is global, so it goes back to 1 for the tests that follow.
    r582::plat::set_time_scale(1);
}

TEST_F(Fw, TasksAreNamedThreadsWithTheirArguments) {
    static std::atomic<long> seen{0};
    // A lambda converts to a plain function pointer only if it captures nothing, which is why seen
    // is static. The first, second and tenth arguments go into the result, 4 * 100 + 2 * 10 + 7 =
    // 427, so a shifted or dropped argument changes it.
    FUNCPTR body = [](long a, long b, long, long, long, long, long, long, long, long j) {
        seen = a * 100 + b * 10 + j;
        return 0;
    };
    EXPECT_NE(taskSpawn("tWork", 200, 0, 4096, body, 4, 2, 0, 0, 0, 0, 0, 0, 0, 7), ERROR);
    chassis::join_finished_tasks(1000);
    EXPECT_EQ(seen, 427);
    auto t = chassis::task_records();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].name, "tWork");
    EXPECT_EQ(t[0].priority, 200);
    EXPECT_EQ(t[0].stack_size, 4096);
}

TEST_F(Fw, TaskStillRunningAtResetEndsSafely) {
    // reset() forgets a task that has not ended; its thread still finishes.
    static std::atomic<bool> go{false}, ended{false};
    // The thread outlives its record here, so the flags it uses are static rather than locals of
    // the test.
    FUNCPTR body = [](long, long, long, long, long, long, long, long, long, long) {
        while (!go) r582::plat::sleep_ms(1);
        ended = true;
        return 0;
    };
    ASSERT_NE(taskSpawn("tSlow", 100, 0, 4096, body, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ERROR);
    // The body spins until go is set, so the task is certainly unfinished at this point and its
    // record still disappears at once.
    chassis::reset();
    EXPECT_TRUE(chassis::task_records().empty());
    go = true;
    while (!ended) r582::plat::sleep_ms(1);
    r582::plat::sleep_ms(20);  // the thread's last steps after the body
}

// A slot without a card has no status; its line says so.
TEST_F(Fw, PortStatusOfAnEmptySlot) {
    EXPECT_EQ(chassis::port_status(2, 0).summary, "");
    EXPECT_EQ(chassis::port_status_line(2, 0), "slot 2 port 0: no status");
}

// A port's line says what the port lacks: without input video, or with it
// below the chassis's video-lost floor of 18 units (6016 bit/s each), the
// format fields hold the card's defaults, not a detected format.
TEST_F(Fw, PortStatusLineSaysWhatThePortLacks) {
    // The two boundary rows follow from the floor: 17 * 6016 = 102272 bit/s reads as 0.102 and
    // counts as lost, while 18 * 6016 = 108288 reads as 0.108 and counts as video. Rates normally
    // appear with one decimal, so 3.032 becomes 3.0, but an input below the floor keeps three,
    // since 0.102 would otherwise read as 0.1, just like 0.108.
    struct Case {
        const char* summary;
        const char* line;
    } cases[] = {
        {"Run-On;H.264;1280*720;50P;Transcoding;3.032Mbps;1.997Mbps;0-0-0-0",
         "1280*720 50P H.264 in 3.0 Mbps, out 2.0 Mbps"},
        {"Start-On;MPEG-2;720*576;50I;Transcoding;0.000Mbps;0.000Mbps;0-0-0-0",
         "no video in its input, in 0.000 Mbps, out 0.0 Mbps; its channel is waiting for input"},
        // 17 units read 0.102, 18 units 0.108.
        {"Start-On;MPEG-2;720*576;50I;Transcoding;0.102Mbps;0.000Mbps;0-0-0-0",
         "video input lost, in 0.102 Mbps, out 0.0 Mbps; its channel is waiting for input"},
        {"Start-On;H.264;1280*720;50P;Transcoding;0.108Mbps;0.000Mbps;0-0-0-0",
         "1280*720 50P H.264 in 0.1 Mbps, out 0.0 Mbps; its channel is starting"},
        // A running channel whose input stopped.
        {"Run-On;H.264;1280*720;50P;Transcoding;0.000Mbps;1.997Mbps;0-0-0-0",
         "no video in its input, in 0.000 Mbps, out 2.0 Mbps"},
        {"Stop-Off;MPEG-2;720*576;50I;OFF;0.000Mbps;0.00Mbps;0-0-0-0",
         "no video in its input, in 0.000 Mbps, out 0.0 Mbps; its channel is stopped"},
        {"Setting-On;H.264;1280*720;50P;Transcoding;3.032Mbps;1.997Mbps;0-0-0-0",
         "1280*720 50P H.264 in 3.0 Mbps, out 2.0 Mbps; its channel is being set"},
        {"", "no status"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chassis::port_status_line(0, 3, chassis::parse_port_status(c.summary)),
                  std::string("slot 0 port 3: ") + c.line)
            << c.summary;
}

// The process ends while a task keeps calling a service: the task parks at
// its next delay before the services' state is destroyed.
TEST_F(Fw, ProcessEndsWhileATaskKeepsCallingAService) {
    GTEST_FLAG_SET(death_test_style, "fast");  // no re-exec: also runs under an emulator
    // The statement runs in a child process, so neither the endless task nor the exit touches the
    // test run. A failed spawn leaves with code 3, which cannot be mistaken for a clean end. The
    // 50 ms sleep gives the task time to enter its loop, and std::exit then destroys static
    // objects while it is still calling.
    EXPECT_EXIT(
        {
            FUNCPTR body = [](long, long, long, long, long, long, long, long, long, long) {
                for (;;) {
                    bbProgBkupUpdateStatus(nullptr);
                    // Even a delay of zero ticks has to be a parking point. Without this call the
                    // loop would offer no place to stop before the state goes away.
                    taskDelay(0);
                }
                return 0;
            };
            if (taskSpawn("tBusy", 100, 0, 8192, body, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) == ERROR) std::_Exit(3);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A task that needs more stack than it asks for still runs (host stacks are
// larger), and shows how much it used against what it asked.
int deep_task(long depth, long, long, long, long, long, long, long, long, long) {
    // Volatile makes the compiler perform the writes, so each level really occupies at least 1024
    // bytes. Depth 32 gives 33 nested frames, 33792 bytes, well over the 4096 that tDeep asks for
    // and above the 32 KiB the test expects.
    volatile char frame[1024];
    frame[0] = char(depth);
    frame[1023] = char(depth);
    // Adding frame[0] after the recursive call keeps the addition pending, so the call cannot
    // simply be turned into a loop that reuses one frame.
    return depth > 0 ? deep_task(depth - 1, 0, 0, 0, 0, 0, 0, 0, 0, 0) + frame[0] : frame[1023];
}
int small_task(long, long, long, long, long, long, long, long, long, long) { return 0; }

TEST_F(Fw, TaskStacksAreMeasuredAgainstWhatTheTaskAskedFor) {
    ASSERT_GT(taskSpawn("tDeep", 100, 0, 4096, &deep_task, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    ASSERT_GT(taskSpawn("tSmall", 100, 0, 8192, &small_task, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    // Both tasks must have ended before the figures are read, since the test expects running to be
    // false and the usage to be final.
    chassis::join_finished_tasks(5000);
    auto st = chassis::task_stacks();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].name, "tDeep");
    EXPECT_EQ(st[0].asked, 4096);
    EXPECT_GT(st[0].used, 32u * 1024);
    EXPECT_FALSE(st[0].running);
    EXPECT_LT(st[1].used, 8192u);
    // The return value counts tasks over their request: tDeep is, tSmall is not.
    EXPECT_EQ(chassis::report_task_stacks(), 1);
    // Noted once; the process would fail at its end with the limits on.
    auto over = chassis::take_stack_overuse();
    ASSERT_EQ(over.size(), 1u);
    EXPECT_NE(over[0].find("task tDeep used "), std::string::npos) << over[0];
    // Taking the list also empties it, so the deliberate overuse is not left behind.
    EXPECT_TRUE(chassis::take_stack_overuse().empty());
}

// What a watchdog reads: a task waiting for a semaphore shows since when,
// the holder shows by name, its waits add up, and its saves count.
TEST_F(Fw, TaskProgressShowsWaitsHoldersAndSaves) {
    // The semaphore and the phase are static because the task body below must capture nothing.
    static SEM_ID sem;
    static std::atomic<int> phase{0};  // 1: first wait over; 2: wait again; 3: done
    sem = semMCreate(0);
    // Looking at the first record is enough, as this test starts a single task. The list is still
    // empty until that task is spawned, and a start time of -1 means that it is not waiting.
    const auto blocked_now = [] {
        auto p = chassis::task_progress();
        return !p.empty() && p[0].blocked_since_ms >= 0;
    };
    // Holds the semaphore until the task has waited `ms` of it.
    const auto hold = [&](int ms) {
        // The thread outlives the call to hold, so ms and blocked_now are captured by value. A
        // reference to either would point at something that may be gone.
        std::thread holder([ms, blocked_now] {
            // semaphore_owner reports this thread name, although the holder is a plain thread and
            // not a spawned task.
            pthread_setname_np(pthread_self(), "holder");
            semTake(sem, WAIT_FOREVER);
            while (!blocked_now()) r582::plat::sleep_ms(1);
            r582::plat::sleep_ms(ms);
            semGive(sem);
        });
        return holder;
    };
    // The holder has to own the semaphore before the task starts. If the task took it first it
    // would not block, and the holder would wait for a block that does not come.
    std::thread first = hold(600);
    while (chassis::semaphore_owner(sem).empty()) r582::plat::sleep_ms(1);
    EXPECT_EQ(chassis::semaphore_owner(sem), "holder");
    FUNCPTR body = [](long, long, long, long, long, long, long, long, long, long) {
        semTake(sem, WAIT_FOREVER);
        semGive(sem);
        phase = 1;
        while (phase != 2) r582::plat::sleep_ms(1);
        semTake(sem, WAIT_FOREVER);
        semGive(sem);
        phase = 3;
        return 0;
    };
    const std::int64_t t0 = r582::plat::now_ms();
    ASSERT_NE(taskSpawn("tWaits", 100, 0, 4096, body, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ERROR);
    std::int64_t since = -1;
    // Testing phase as well lets the loop end if the task got through its first wait unobserved.
    // The check below then fails instead of the test hanging.
    while (since < 0 && phase == 0) {
        auto p = chassis::task_progress();
        if (!p.empty()) since = p[0].blocked_since_ms;
        r582::plat::sleep_ms(1);
    }
    EXPECT_GE(since, t0);
    first.join();
    while (phase != 1) r582::plat::sleep_ms(1);
    // The task is parked between its two waits here, so the accumulated time is stable and can
    // serve as the base for the second measurement.
    auto p = chassis::task_progress();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].blocked_since_ms, -1);
    const std::int64_t one = p[0].blocked_ms;
    EXPECT_GE(one, 500);  // the holder kept it 600 ms after the task showed
    // A second, shorter wait adds to the first.
    std::thread second = hold(300);
    while (chassis::semaphore_owner(sem).empty()) r582::plat::sleep_ms(1);
    // Taken before the task is let go, so the time from t1 to the final check covers the whole
    // second wait and is a valid upper bound for what it adds. The lower bound of 200 leaves slack
    // in a hold of 300.
    const std::int64_t t1 = r582::plat::now_ms();
    phase = 2;
    second.join();
    chassis::join_finished_tasks(5000);
    p = chassis::task_progress();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].name, "tWaits");
    EXPECT_EQ(p[0].blocked_since_ms, -1);
    EXPECT_GE(p[0].last_return_ms, since);
    EXPECT_GE(p[0].blocked_ms, one + 200);
    EXPECT_LE(p[0].blocked_ms, one + (r582::plat::now_ms() - t1));
    EXPECT_EQ(p[0].saves, 0u);
    EXPECT_TRUE(chassis::semaphore_owner(sem).empty());
    semDelete(sem);
}

TEST_F(Fw, FilesAndTheLocalBus) {
    std::string root = r582::test::test_tmp() + "/files";
    std::filesystem::remove_all(root);
    r582::plat::set_file_root(root);
    ASSERT_EQ(fwMakeDirs("/tffs0/R582_TRC"), 0);
    FILE* f = fwFileOpen("/tffs0/R582_TRC/x.txt", "w");
    ASSERT_TRUE(f);
    std::fputs("hi", f);
    std::fclose(f);
    // The same path seen from the host lies below the root, which shows that the firmware path was
    // redirected and not opened as given.
    EXPECT_TRUE(std::filesystem::exists(root + "/tffs0/R582_TRC/x.txt"));
    DIR* d = fwDirOpen("/tffs0/R582_TRC");
    ASSERT_TRUE(d);
    closedir(d);
    // The file root is global, so it is cleared before other tests use paths.
    r582::plat::set_file_root("");

    // Nothing behind a window: reads are all ones, writes vanish; both counted.
    EXPECT_EQ(fwLocalBusRead16(0x50000400 + 0x2E), 0xFFFF);
    fwLocalBusWrite16(0x50000400 + 0x2C, 1);
    EXPECT_EQ(chassis::stray_bus_accesses(), 2u);
    // Slot 2's window reaches its card FPGA's chassis view, and no other slot's.
    auto model = r582::plat::FpgaModel::create();
    chassis::attach_card_fpga(2, model.get());
    // The bases used here fit 0x50000000 + (0x100 << slot): 0x400 for slot 2 and 0x2000 for slot
    // 5. They are not evenly spaced.
    EXPECT_EQ(chassis::card_window_base(5), 0x50002000u);
    fwLocalBusWrite16(0x50000400 + 0x62, 'a');
    EXPECT_EQ(r582::plat::uart_card_take_input(*model), "a");
    EXPECT_EQ(fwLocalBusRead16(0x50000400 + 0x60), 1);
    EXPECT_EQ(fwLocalBusRead16(0x50000200 + 0x60), 0xFFFF);
    EXPECT_EQ(fwLocalBusRead16(0x50000400 + 0x201), 0xFFFF) << "past the window";
    // Two earlier strays plus two new ones: the read at 0x50000200 + 0x60, which has no card
    // behind it, and the read at offset 0x201. Accesses that reach the attached card are not
    // counted.
    EXPECT_EQ(chassis::stray_bus_accesses(), 4u);
    // The model is a local of this test, so it is detached before it is destroyed.
    chassis::reset();
    EXPECT_EQ(chassis::card_fpga(2), nullptr);
}

TEST_F(Fw, ConsoleKeepsBytes) {
    bbPrintf("slot %d: %s\r\n", 3, "\xBF\xA8\xB2\xDB");  // GBK text
    // A long string shows that the output is not cut to the size of some formatting buffer.
    std::string big(3000, 'x');
    bbPrintf("%s", big.c_str());
    std::string c = chassis::console_take();
    EXPECT_EQ(c.substr(0, 14), "slot 3: \xBF\xA8\xB2\xDB\r\n");
    // The first line is 14 bytes: 8 for the text up to the space, 4 for the two GBK characters and
    // 2 for the line end. The high bytes come through unconverted.
    EXPECT_EQ(c.size(), 14u + 3000u);
    EXPECT_EQ(chassis::console_text(), "");
}

// The observer sees every write whole with the task that made it, a thread
// that is no task as "", and nothing once it is taken away.
TEST_F(Fw, ConsoleObserverSeesEachWriteWithItsTask) {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> seen;
    // The observer is called for writes made on other threads, hence the lock. The text arrives as
    // a view, so it is copied into a string instead of being kept past the call.
    chassis::set_console_observer([&](const std::string& task, std::string_view text) {
        std::lock_guard lk(mu);
        seen.emplace_back(task, std::string(text));
    });
    FUNCPTR body = [](long, long, long, long, long, long, long, long, long, long) {
        bbPrintf("return ,ret = %d \r\n", -3);
        return 0;
    };
    ASSERT_NE(taskSpawn("tCmdProc4-1", 228, 0, 8192, body, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ERROR);
    chassis::join_finished_tasks(1000);
    std::thread([] { bbPrintf("%s", std::string(600, 'y').c_str()); }).join();
    // Besides ending the observation, this drops a callback that refers to locals of the test.
    chassis::set_console_observer(nullptr);
    bbPrintf("after\n");
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"tCmdProc4-1", "return ,ret = -3 \r\n"}));
    EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"", std::string(600, 'y')}));
    EXPECT_EQ(chassis::console_take().size(), 19u + 600u + 6u) << "the console keeps what the observer saw";
}

// A slot's stored parameter file is the document, gzip-compressed, at the
// slot's own path; a second store replaces it whole.
TEST_F(Fw, StoredParamFileHoldsTheDocument) {
    std::string root = r582::test::test_tmp() + "/para";
    std::filesystem::remove_all(root);
    r582::plat::set_file_root(root);
    const std::string first = "<xmlR582CardParamT><version>16</version></xmlR582CardParamT>\n";
    const std::string second = "<xmlR582CardParamT/>\n";
    ASSERT_TRUE(chassis::store_param_file(3, first));
    // The second document is shorter than the first, so writing over the old file without
    // replacing it would leave a tail behind.
    ASSERT_TRUE(chassis::store_param_file(3, second));
    EXPECT_FALSE(chassis::store_param_file(6, first)) << "no seventh slot";
    const std::string file = root + "/tffs0/para/card4.xml.gz";
    // Slots count from 0 and file names from 1, so slot 3 is card4. The valid slots are 0 to 5.
    EXPECT_EQ(chassis::xml_file_path(3), file);
    r582::plat::RunOptions o;
    o.capture = true;
    // Unpacking with the external gzip tool checks the file format independently of the code that
    // wrote it.
    const r582::plat::CommandResult unpacked = r582::plat::ProcessRunner().run_with({"gzip", "-dc", file}, o);
    EXPECT_EQ(unpacked.status, 0);
    const std::string& plain = unpacked.output;
    EXPECT_EQ(plain, second);
    // No temporary file stays beside the stored one after a successful store.
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    r582::plat::set_file_root("");
}

TEST_F(Fw, CrcIsMpeg2) {
    // The array also holds the terminating zero, so the length 9 is passed explicitly. The second
    // function takes the end pointer instead of a length.
    const std::uint8_t check[] = "123456789";
    EXPECT_EQ(CalculateCRC(check, 9), 0x0376E6E7u);
    EXPECT_EQ(avcLib_CalculateCRC(check, check + 9), 0x0376E6E7u);
    // A section with its CRC appended sums to 0.
    std::uint8_t pat[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x30, 0, 0, 0, 0};
    std::uint32_t crc = CalculateCRC(pat, 12);
    // The CRC goes in with its highest byte first: shift 24 for byte 12, down to shift 0 for byte
    // 15. In any other order the sum over all 16 bytes would not come to 0.
    for (int i = 0; i < 4; ++i) pat[12 + i] = std::uint8_t(crc >> (24 - 8 * i));
    EXPECT_EQ(CalculateCRC(pat, 16), 0u);
}

TEST_F(Fw, AlarmsKeepTheirPathAndHandle) {
    // A record is 8 header bytes, with the number of levels in byte 7, followed by 8 bytes per
    // level. The buffer holds nine levels, enough for the eight that are kept when byte 7 claims
    // 12.
    std::uint8_t rec[8 + 8 * 9] = {};
    rec[0] = 1;
    rec[7] = 2;
    const std::uint32_t levels[] = {1, 3, 77, 0xFFFFFFFF};
    std::memcpy(rec + 8, levels, sizeof levels);
    std::uint32_t h1 = AlarmAdd(rec);
    rec[7] = 12;  // deeper than a path can be: 8 levels kept
    std::uint32_t h2 = AlarmAdd(rec);
    EXPECT_NE(h1, 0u);
    EXPECT_NE(h1, h2);
    auto a = chassis::alarms();
    ASSERT_EQ(a.size(), 2u);
    // Each level is a pair of 32-bit words, and the second is read as signed: 0xFFFFFFFF comes
    // back as -1.
    EXPECT_EQ(a[0].path, (std::vector<std::pair<std::uint32_t, std::int32_t>>{{1, 3}, {77, -1}}));
    EXPECT_EQ(a[1].path.size(), 8u);
    EXPECT_EQ(AlarmDel(h1, 0), 0);
    // The first clear leaves the alarm in the list as inactive. Clearing the same handle again
    // reports -1, so a caller can tell the two apart.
    EXPECT_EQ(AlarmDel(h1, 0), -1);
    EXPECT_FALSE(chassis::alarms()[0].active);
    chassis::set_result("AlarmAdd", -1);
    // A forced failure shows up as handle 0, which a successful add does not return here.
    EXPECT_EQ(AlarmAdd(rec), 0u);
}

TEST_F(Fw, RecordsAreKeptOnlyWhileATestAsks) {
    // Slot 1, port 2, PID 0x100 on bus PID 0x123.
    const std::uint32_t key = 1u << 29 | 2u << 13 | 0x100;
    const R582BbMapEntry entry{std::uint16_t(key), std::uint16_t(key >> 16), 0x123 << 3 | 2, 0};
    r582_bypass_para_t current{}, wanted{};
    wanted.in_card = 3;
    // One round of three services, each with its own record. Running the same calls with recording
    // off and then on makes the switch the only difference.
    auto serve = [&] {
        for (int i = 0; i < 1000; ++i) set_brd_ts_fmt(1, i);
        EXPECT_EQ(set_map(0, 1, &entry, 1), 0);
        EXPECT_EQ(setOutPortBypass(0, 4, 1, &current, &wanted), 0);
    };
    serve();
    EXPECT_TRUE(chassis::calls().empty());
    EXPECT_TRUE(chassis::map_loads().empty());
    EXPECT_TRUE(chassis::bypass_calls().empty());
    // What the services do goes on without the record.
    EXPECT_EQ(chassis::bus_pid(0, 1, 2, 0x100), 0x123);
    // The bypass call copies the wanted state into the current one, whether or not it is recorded.
    EXPECT_EQ(current.in_card, 3);

    chassis::keep_records(true);
    serve();
    EXPECT_EQ(chassis::calls("set_brd_ts_fmt").size(), 1000u);
    EXPECT_EQ(chassis::map_loads().size(), 1u);
    EXPECT_EQ(chassis::bypass_calls().size(), 1u);
    // Clearing drops the recorded calls but not the loaded map, whereas reset below drops both and
    // also stops the recording.
    chassis::clear_records();
    EXPECT_TRUE(chassis::calls().empty());
    EXPECT_EQ(chassis::bus_pid(0, 1, 2, 0x100), 0x123) << "the last load still tags";

    chassis::reset();
    set_brd_ts_fmt(1, 0);
    EXPECT_TRUE(chassis::calls().empty()) << "reset stops the record";
    EXPECT_EQ(chassis::bus_pid(0, 1, 2, 0x100), 0) << "reset forgets the loads";
}

TEST_F(Fw, ClearedAlarmsAreForgottenOldestFirstAndActiveOnesKept) {
    std::uint8_t rec[16] = {};
    rec[7] = 1;
    rec[8] = 1;  // Slot
    const std::uint32_t held = AlarmAdd(rec);
    std::uint32_t last = 0;
    // Each round adds an alarm and clears it at once, so 2000 inactive ones pass through the list
    // while the held one stays active.
    for (int i = 0; i < 2000; ++i) {
        last = AlarmAdd(rec);
        ASSERT_EQ(AlarmDel(last, 0), 0);
    }
    const auto a = chassis::alarms();
    // The bound leaves room for 1024 cleared alarms beside the held one.
    EXPECT_LE(a.size(), 1025u);
    ASSERT_FALSE(a.empty());
    // The held alarm is older than everything that was dropped and is still at the front, so
    // dropping has to skip active entries.
    EXPECT_EQ(a.front().handle, held);
    EXPECT_TRUE(a.front().active);
    EXPECT_EQ(a.back().handle, last);
    EXPECT_EQ(AlarmDel(held, 0), 0) << "an old active alarm is still there to clear";
}

TEST(RoadLog, KeepsTheLastMarksEachAtItsIndexInTheRun) {
    chassis::RoadLog& log = chassis::road_log();
    // The log is shared by the process and may already hold marks, so indexes are taken relative
    // to before. It keeps 1 << 17 = 131072 marks. Adding 100 more than that pushes out the first
    // 100 added here, and the oldest left has value 100.
    const std::size_t before = log.size(), kept = std::size_t(1) << 17, n = kept + 100;
    for (std::size_t i = 0; i < n; ++i) log.add({std::int64_t(i), 0, "mailbox", 1, std::int64_t(i)});
    EXPECT_EQ(log.size(), before + n);
    const auto all = log.since(0);
    ASSERT_EQ(all.size(), kept);
    EXPECT_EQ(all.front().value, 100);
    // since takes an index in the whole run, not a position among the marks still kept. Dropping
    // old marks therefore does not shift the index a caller has saved.
    EXPECT_EQ(log.since(before + n - 1).front().value, std::int64_t(n - 1));
    auto mark = [](std::int64_t v) { return [v](const chassis::RoadEvent& e) { return e.value == v; }; };
    EXPECT_EQ(log.wait_for(0, mark(5), 10), -1) << "gone";
    EXPECT_EQ(log.wait_for(0, mark(100), 10), long(before + 100));
}

TEST_F(Fw, EepromGivesThePerSlotImage) {
    std::uint8_t img[148];
    for (int i = 0; i < 148; ++i) img[i] = std::uint8_t(i);
    chassis::set_eeprom(2, img);
    std::uint8_t buf[148] = {};
    EXPECT_EQ(eeprom_rd_nbytes(2, 0, buf, 148), 1);
    EXPECT_EQ(std::memcmp(buf, img, 148), 0);
    // 100 + 60 = 160 goes past the 148 bytes, and the read is refused as a whole rather than
    // shortened.
    EXPECT_EQ(eeprom_rd_nbytes(2, 100, buf, 60), 0);  // past the image
    // 100 + INT_MAX does not fit an int, so the range check must reject this length without
    // relying on that sum.
    EXPECT_EQ(eeprom_rd_nbytes(2, 100, buf, INT_MAX), 0);
    EXPECT_EQ(eeprom_rd_nbytes(6, 0, buf, 4), 0);
    chassis::set_result("eeprom_rd_nbytes", -1);
    EXPECT_EQ(eeprom_rd_nbytes(2, 0, buf, 4), -1);
}

TEST_F(Fw, RegistrationKeepsWhatItIsGiven) {
    R582CardDesc d{};
    d.slot = 4;
    EXPECT_EQ(cardInsert(&d), 0);
    // The registry hands back the very pointer it was given. The descriptor belongs to the caller
    // and has to outlive the registration.
    EXPECT_EQ(GetCardPoint(4), &d);
    EXPECT_EQ(GetCardPoint(3), nullptr);
    auto* e = new R582MuxCardEntry{};
    e->slot = 4;
    EXPECT_EQ(MuxInsert(e), 0);
    EXPECT_EQ(GetMuxCardFormList(4), e);
    R582PortRecord r{};
    r.port = 7;
    std::uint32_t router = 0;
    std::uint8_t filter[4];
    EXPECT_EQ(InportInit(e, &r, &router, filter), 0);
    EXPECT_EQ(chassis::port_regs(4).size(), 1u);
    // A port is removed by its number within the card entry, here the 7 set in the record above.
    EXPECT_EQ(InportDestroy(e, 7), 0);
    EXPECT_TRUE(chassis::port_regs(4).empty());
    EXPECT_EQ(setCardType(4, 5030), 0);
    EXPECT_EQ(chassis::card_type_code(4), 5030);
    chassis::reset();
    EXPECT_EQ(GetCardPoint(4), nullptr);
    // The entry is deleted by the test, and only after reset has dropped the registrations, so no
    // registered pointer is left to freed memory.
    delete e;
}

}  // namespace

namespace {

// Section carried by the packets from a unit start.
std::vector<std::uint8_t> section_of(const std::uint8_t* pkts, int n) {
    std::vector<std::uint8_t> payload;
    // The first packet loses its 4 header bytes and the pointer byte, later ones only the header.
    // This assumes a pointer of 0, with the section starting right after it.
    for (int k = 0; k < n; ++k) payload.insert(payload.end(), pkts + 188 * k + (k == 0 ? 5 : 4), pkts + 188 * (k + 1));
    // The low 12 bits of bytes 1 and 2 give the length after the first three bytes, so the whole
    // section is 3 + len. The resize cuts off the stuffing behind it. The n packets must contain
    // the complete section, or the resize would pad it with zeros.
    unsigned len = (payload[1] & 0x0F) << 8 | payload[2];
    payload.resize(3 + len);
    return payload;
}

TEST(FwPsi, PatAndPmtAreRealSections) {
    // make_unique clears the structure, so fields not set below are 0.
    auto info = std::make_unique<r582_psi_info_t>();
    info->transport_stream_id = 0x1234;
    info->program_count = 2;
    info->program[0].program_number = 26;
    info->program[0].program_map_PID = 829;
    info->program[1].program_number = 27;
    info->program[1].program_map_PID = 834;
    r582_psi_program_t& pr = info->program[1];
    pr.PCR_PID = 177;
    pr.track_count = 3;
    pr.track[0] = {1, 27, 178, 0, {}};
    pr.track[1] = {0, 3, 179, 0, {}};  // disabled: not listed
    pr.track[2].enable = 1;
    pr.track[2].stream_type = 15;
    pr.track[2].elementary_PID = 180;
    pr.track[2].ES_info_length = 300;  // spans a second packet
    std::memset(pr.track[2].ES_info, 0x0A, 300);

    std::uint8_t buf[5 * 188];
    ASSERT_EQ(make_pat(buf, info.get(), 7), 1);
    EXPECT_EQ(buf[0], 0x47);
    EXPECT_EQ(buf[1], 0x40);
    EXPECT_EQ(buf[2], 0x00);
    // The low four bits are the counter 7 passed in, and the 1 above them marks a packet with
    // payload and no adaptation field.
    EXPECT_EQ(buf[3], 0x17);
    auto pat = section_of(buf, 1);
    // 8 header bytes, two programs of 4 bytes each and a 4-byte CRC.
    ASSERT_EQ(pat.size(), 8u + 8 + 4);
    EXPECT_EQ(pat[3] << 8 | pat[4], 0x1234);
    EXPECT_EQ(pat[8] << 8 | pat[9], 26);
    EXPECT_EQ((pat[10] & 0x1F) << 8 | pat[11], 829);
    EXPECT_EQ(CalculateCRC(pat.data(), int(pat.size())), 0u);

    // The section is 326 bytes. The first packet has room for 183 of them after its header and
    // pointer byte, and the remaining 143 go into a second.
    ASSERT_EQ(make_pmt(buf, info.get(), 1), 2);
    EXPECT_EQ((buf[1] & 0x1F) << 8 | buf[2], 834);
    // A continuation packet has no unit-start flag, and its counter is one above the first
    // packet's.
    EXPECT_EQ(buf[188 + 1] & 0x40, 0);
    EXPECT_EQ(buf[188 + 3] & 0x0F, 1);
    auto pmt = section_of(buf, 2);
    EXPECT_EQ(pmt[0], 0x02);
    EXPECT_EQ((pmt[8] & 0x1F) << 8 | pmt[9], 177);
    // The fixed part is 12 bytes, then 5 for the first track, 5 + 300 for the last and 4 for the
    // CRC. The disabled track takes no room, so the next stream type is at 12 + 5 = 17.
    ASSERT_EQ(pmt.size(), 12u + 5 + 5 + 300 + 4);
    EXPECT_EQ(pmt[12], 27);
    EXPECT_EQ(pmt[17], 15);
    EXPECT_EQ((pmt[18] & 0x1F) << 8 | pmt[19], 180);
    EXPECT_EQ(CalculateCRC(pmt.data(), int(pmt.size())), 0u);
    // Index 10 is beyond the two programs, so no packet is made.
    EXPECT_EQ(make_pmt(buf, info.get(), 10), 0);
}

}  // namespace
