/*
 * Tests the measuring points that keep a sorted list of PID keys and read the bit rate of a key
 * from the FPGA at the position the key has in that list. A point of type 0 also writes its list
 * into the FPGA's key table, while the bank types only read counters against a table programmed by
 * another point. The tests run on an FPGA model whose access trace shows which registers were
 * touched and in what order. They cover creation and its failures, insertion, clearing, queries,
 * and reading from several threads.
 */
#include "app_r582/fpga/pid_bitrate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/app_r582/fpga/stream_fixture.h"

namespace {

using namespace r582::plat;
using stream_test::LogCapture;

// Points live for the whole process on the card; a test releases its lists.
struct PointDeleter {
    // Releasing the list leaves the point itself allocated, so both steps are needed. The check on
    // `obj` skips points whose creation failed or whose list the test has already released, for
    // which the release would return -1.
    void operator()(pid_br_ctl* p) const {
        if (p->obj) vemo_pid_br_deleter(p);
        delete p;
    }
};
using Point = std::unique_ptr<pid_br_ctl, PointDeleter>;

struct PidBitrate : stream_test::OnStreamModel {
    // Only fills in the fields; there is no list until vemo_pid_bitrate_create has run, which lets
    // a test make that step fail.
    Point point(std::uint32_t base, std::uint32_t type, std::uint32_t num = 512) {
        Point p(new pid_br_ctl);
        p->pid_num = num;
        p->fpga_offset = base;
        p->pid_set_type = type;
        p->fpga = h;
        return p;
    }
    Point created(std::uint32_t base, std::uint32_t type) {
        auto p = point(base, type);
        EXPECT_EQ(vemo_pid_bitrate_create(p.get()), p.get());
        return p;
    }
    std::vector<std::uint32_t> list(const pid_br_ctl& p) {
        // Copies only the used part; the slots from pid_cnt on hold kPidBrEmpty.
        return {p.obj->pid_mem, p.obj->pid_mem + p.obj->pid_cnt};
    }
};

TEST_F(PidBitrate, CreationBlanksATypeZeroTableAndOnlyThat) {
    for (std::uint32_t type : {FPGA_PID_STANDARD, FPGA_D7B_STANDARD}) {
        model->clear_trace();
        auto p = created(FPGA_REG_PIDBR_TO_BOARD, type);
        ASSERT_NE(p->obj, nullptr);
        EXPECT_EQ(p->obj->pid_cnt, 0u);
        EXPECT_EQ(p->obj->pid_mem[511], kPidBrEmpty);
        // An entry takes four writes, so blanking the table costs 4 * 512 = 2048. The second round
        // creates a bank point on the same registers and must write nothing.
        EXPECT_EQ(writes().size(), type == FPGA_PID_STANDARD ? 4u * 512 : 0u) << type;
    }
    for (std::uint32_t i : {0u, 200u, 511u}) EXPECT_EQ(rate_key(*model, kToBoard, i), kBlankRateKey) << i;
}

TEST_F(PidBitrate, FailedCreationLeavesNoList) {
    // Which allocation fails: the list object, its keys, its scratch space.
    const struct {
        int fail;
        std::vector<const char*> logged;
    } cases[] = {
        {0, {"create obj failed!"}},
        {1, {"mem malloc failed!", "obj init failed!"}},
        {2, {"mem malloc failed!", "obj init failed!"}},
    };
    for (const auto& c : cases) {
        auto p = point(FPGA_REG_PIDBR_FROM_BOARD, FPGA_PID_STANDARD);
        LogCapture log;
        // The argument picks the allocation to fail, counted from 0, and -1 turns failing off
        // again. The keys and the scratch space fail with the same two log lines, so cases 1 and 2
        // expect the same.
        pid_br_fail_alloc(c.fail);
        EXPECT_EQ(vemo_pid_bitrate_create(p.get()), nullptr) << c.fail;
        pid_br_fail_alloc(-1);
        EXPECT_EQ(p->obj, nullptr);
        // Checked before the calls below, because releasing a point without a list logs a line of
        // its own.
        ASSERT_EQ(log.lines.size(), c.logged.size()) << c.fail;
        for (std::size_t i = 0; i < c.logged.size(); ++i)
            EXPECT_NE(log.lines[i].find(c.logged[i]), std::string::npos) << log.lines[i];
        EXPECT_EQ(vemo_set_pid(p.get(), 0x100), -1);
        EXPECT_EQ(vemo_clear_pid(p.get()), -1);
        EXPECT_EQ(vemo_get_pid_bitrate(p.get(), 0x100), 0u);
        EXPECT_EQ(vemo_pid_br_deleter(p.get()), -1);
    }
}

TEST_F(PidBitrate, InsertionKeepsTheListSortedAndRewritesTheUsedTable) {
    auto p = created(FPGA_REG_PIDBR_FROM_BOARD, FPGA_PID_STANDARD);
    model->clear_trace();
    EXPECT_EQ(vemo_set_pid(p.get(), 0x0100), 0);
    // One entry: low half, high half, index with the strobe bit, index.
    EXPECT_EQ(writes(), (decltype(writes()){{0x482, 0x0100}, {0x484, 0}, {0x480, 0x8000}, {0x480, 0}}));
    EXPECT_EQ(vemo_set_pid(p.get(), 0x0030), 0);
    EXPECT_EQ(vemo_set_pid(p.get(), 0x0200), 0);
    EXPECT_EQ(list(*p), (std::vector<std::uint32_t>{0x30, 0x100, 0x200}));
    EXPECT_EQ(p->obj->pid_mem[3], kPidBrEmpty);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(rate_key(*model, kFromBoard, i), list(*p)[i]);
    EXPECT_EQ(rate_key(*model, kFromBoard, 3), kBlankRateKey);
    // 1 + 2 + 3 entries written in all.
    EXPECT_EQ(model->trace_total(), 4u * 6);

    model->clear_trace();
    // A key already in the list returns 1 instead of 0 and costs no write.
    EXPECT_EQ(vemo_set_pid(p.get(), 0x0100), 1);
    EXPECT_EQ(model->trace_total(), 0u);
    EXPECT_EQ(p->obj->pid_cnt, 3u);
}

// A key is port * 8192 + PID, split at bit 16. Port 3 with PID 0x44 gives 0x6044 and still fits
// the low half; port 16 gives 0x20044, so 0x0044 goes low and 2 goes high.
TEST_F(PidBitrate, KeysWithPortBitsAreWrittenInHalves) {
    const struct {
        std::uint32_t key, low, high;
    } cases[] = {
        {3 * 8192 + 0x44, 0x6044, 0},
        {16 * 8192 + 0x44, 0x0044, 0x0002},
        {0x1FFFFFFF, 0xFFFF, 0x1FFF},
        {0xFFFFFFFE, 0xFFFE, 0x1FFF},  // bits above 28 do not reach the FPGA
    };
    for (const auto& c : cases) {
        auto p = created(FPGA_REG_PIDBR_TO_BOARD, FPGA_PID_STANDARD);
        model->clear_trace();
        ASSERT_EQ(vemo_set_pid(p.get(), c.key), 0);
        auto w = writes();
        ASSERT_EQ(w.size(), 4u);
        EXPECT_EQ(w[0], std::make_pair(0x4CAu, c.low)) << std::hex << c.key;
        EXPECT_EQ(w[1], std::make_pair(0x4CCu, c.high)) << std::hex << c.key;
    }
}

TEST_F(PidBitrate, AFullListRefusesTheNextKey) {
    auto p = created(FPGA_REG_PIDBR_TO_D7, FPGA_D7A_STANDARD);  // no table writes: quick
    // The keys are 1, 5, 9 up to 4 * 511 + 1 = 2045, so 5 is held at position 1 and 2045 at
    // position 511.
    for (std::uint32_t k = 0; k < 512; ++k) ASSERT_EQ(vemo_set_pid(p.get(), 4 * k + 1), 0);
    LogCapture log;
    EXPECT_EQ(vemo_set_pid(p.get(), 0x7777), -1);
    EXPECT_EQ(vemo_set_pid(p.get(), 5), -1);  // even one already held: the count is checked first
    EXPECT_EQ(p->obj->pid_cnt, 512u);
    EXPECT_EQ(log.count("PID insert error, memery is full, now pid count is:512, pid max number is:512"), 2);
    set_rate_word(*model, kToChip, 1, 2045, 77);
    EXPECT_EQ(vemo_get_pid_bitrate(p.get(), 2045), 0u);  // key 2045 sits at 511; the table there is blank
}

TEST_F(PidBitrate, ClearBlanksTheTableAndEveryQueryReadsZero) {
    auto p = created(FPGA_REG_PIDBR_FROM_D7, FPGA_PID_STANDARD);
    for (std::uint32_t k : {0x100u, 0x101u, 0x102u}) {
        vemo_set_pid(p.get(), k);
        set_rate_word(*model, kFromChip, 0, k, 40 + k);
    }
    EXPECT_EQ(vemo_get_pid_bitrate(p.get(), 0x101), 40u + 0x101);
    model->clear_trace();
    EXPECT_EQ(vemo_clear_pid(p.get()), 0);
    EXPECT_EQ(writes().size(), 4u * 512);
    for (std::uint32_t i = 0; i < 512; ++i) ASSERT_EQ(rate_key(*model, kFromChip, i), kBlankRateKey) << i;
    EXPECT_EQ(p->obj->pid_cnt, 0u);
    // The model still holds the three count words, so the zeros come from the emptied list and
    // table.
    for (std::uint32_t k : {0x100u, 0x101u, 0x102u}) EXPECT_EQ(vemo_get_pid_bitrate(p.get(), k), 0u);
}

// Shows the rule for bank points: a query reads the counter at the key's position in the point's
// own list, whatever key the shared table has there. The list has to match that of the type-0
// point for the count to belong to the key.
TEST_F(PidBitrate, EachBankIsReadAtThePositionOfItsOwnList) {
    // The type-0 point programs the shared table with two keys; the bank
    // points hold only the second, so their position 0 is the table's
    // entry 0, which holds the first key.
    auto t0 = created(FPGA_REG_PIDBR_TO_D7, FPGA_PID_STANDARD);
    vemo_set_pid(t0.get(), 0x100);
    vemo_set_pid(t0.get(), 0x200);
    const struct {
        std::uint32_t type, bank, select, high, low;
    } cases[] = {
        {FPGA_D7A_STANDARD, 1, 0x498, 0x49C, 0x49A},
        {FPGA_D7B_STANDARD, 2, 0x49E, 0x4A2, 0x4A0},
        {FPGA_D7C_STANDARD, 3, 0x4A4, 0x4A8, 0x4A6},
    };
    for (const auto& c : cases) {
        set_rate_word(*model, kToChip, c.bank, 0x100, 0x00010000u * c.bank + 0x11);
        set_rate_word(*model, kToChip, c.bank, 0x200, 0x00010000u * c.bank + 0x22);
    }
    set_rate_word(*model, kToChip, 0, 0x200, 0x3456);
    for (const auto& c : cases) {
        auto b = created(FPGA_REG_PIDBR_TO_D7, c.type);
        // Reads are left out of the trace by default, and the order of the counter access is what
        // this test checks.
        model->set_trace_reads(true);
        model->clear_trace();
        EXPECT_EQ(vemo_set_pid(b.get(), 0x200), 0);
        EXPECT_EQ(model->trace_total(), 0u) << "a bank point never writes the key table";
        // 0x200 is at position 0 of this list, but table entry 0 holds 0x100. For bank 2 the
        // answer is therefore 0x20011, the word of 0x100, and not 0x20022.
        EXPECT_EQ(vemo_get_pid_bitrate(b.get(), 0x200), 0x00010000u * c.bank + 0x11) << c.type;
        auto tr = model->trace();
        ASSERT_EQ(tr.size(), 3u);
        EXPECT_EQ(tr[0].off, c.select);
        EXPECT_EQ(tr[0].value, 0);
        EXPECT_EQ(tr[1].off, c.high);  // high half before low half
        EXPECT_EQ(tr[2].off, c.low);
        model->clear_trace();
        EXPECT_EQ(vemo_clear_pid(b.get()), 0);
        EXPECT_EQ(model->trace_total(), 0u);
        model->set_trace_reads(false);
    }
    // Here 0x200 is at position 1 in both the list and the table, so its own word comes back. It
    // also shows that clearing the bank points left the table alone.
    EXPECT_EQ(vemo_get_pid_bitrate(t0.get(), 0x200), 0x3456u);
}

TEST_F(PidBitrate, QueriesThatTouchNoRegister) {
    auto p = created(FPGA_REG_PIDBR_FROM_BOARD, FPGA_PID_STANDARD);
    auto none = created(FPGA_REG_PIDBR_FROM_BOARD, FPGA_PID_FD7_STANDARD);
    // 0x1FFF is the null PID, and 0x6000 | 0x1FFF is the same PID on port 3. Both are filed with a
    // count of 9, so a zero for them comes from the PID check and not from a missing key.
    for (std::uint32_t k : {0x1FFFu, 0x6000u | 0x1FFF, 0x44u}) {
        vemo_set_pid(p.get(), k);
        vemo_set_pid(none.get(), k);
        set_rate_word(*model, kFromBoard, 0, k, 9);
    }
    model->set_trace_reads(true);
    model->clear_trace();
    EXPECT_EQ(vemo_get_pid_bitrate(p.get(), 0x1FFF), 0u);
    EXPECT_EQ(vemo_get_pid_bitrate(p.get(), 0x6000 | 0x1FFF), 0u);
    EXPECT_EQ(vemo_get_pid_bitrate(p.get(), 0x45), 0u);  // not in the list
    EXPECT_EQ(vemo_get_pid_bitrate(none.get(), 0x44), 0u);
    EXPECT_EQ(vemo_get_pid_bitrate(nullptr, 0x44), 0u);
    EXPECT_EQ(model->trace_total(), 0u);
    // Shows that the zeros above are not caused by a table or a counter that does not work.
    EXPECT_EQ(vemo_get_pid_bitrate(p.get(), 0x44), 9u);

    EXPECT_EQ(vemo_pid_br_deleter(p.get()), 0);
    EXPECT_EQ(p->obj, nullptr);
    model->clear_trace();
    EXPECT_EQ(vemo_get_pid_bitrate(p.get(), 0x44), 0u);
    EXPECT_EQ(model->trace_total(), 0u);
    EXPECT_EQ(rate_key(*model, kFromBoard, 0), 0x44u) << "deleting leaves the table";
    LogCapture log;
    EXPECT_EQ(vemo_pid_br_deleter(p.get()), -1);
    EXPECT_EQ(log.count("obj is already delete!"), 1);
}

// An input_ena of 1 selects the point into the chips and other values the point out of them; the
// selected point must also be enabled. The result keeps the low 17 bits of the count word, so
// 0x34567 reads as 0x14567 and 0x20042 as 0x42.
TEST_F(PidBitrate, ChannelQueryFollowsTheEnables) {
    br_info br;
    auto to = created(FPGA_REG_PIDBR_TO_D7, FPGA_PID_STANDARD);
    auto from = created(FPGA_REG_PIDBR_FROM_D7, FPGA_PID_STANDARD);
    vemo_set_pid(to.get(), 0x100);
    vemo_set_pid(from.get(), 0x100);
    set_rate_word(*model, kToChip, 0, 0x100, 0x00034567);
    set_rate_word(*model, kFromChip, 0, 0x100, 0x00020042);
    br.to_d7 = to.get();
    br.from_d7 = from.get();
    const struct {
        int to_enable, from_enable, input_ena;
        std::uint32_t pid, expect;
    } cases[] = {
        {0, 1, 1, 0x100, 0},        // into the chips, point not enabled
        {1, 0, 1, 0x100, 0x14567},  // 17 bits kept
        {1, 0, 0, 0x100, 0},
        {0, 1, 0, 0x100, 0x42},
        {1, 1, 2, 0x100, 0x42},     // anything but 1 is the chip output
        {1, 1, 1, 0x1FFF, 0},
        {1, 1, 1, 0x101, 0},
    };
    for (const auto& c : cases) {
        br.to_d7_enable = std::uint32_t(c.to_enable);
        br.from_d7_enable = std::uint32_t(c.from_enable);
        EXPECT_EQ(r582_get_pid_bitrate(&br, c.pid, c.input_ena), c.expect)
            << c.to_enable << c.from_enable << c.input_ena << std::hex << c.pid;
    }
    // Both enables are still 1 from the last case, so only the missing point makes this query
    // return 0.
    br.to_d7 = nullptr;
    EXPECT_EQ(r582_get_pid_bitrate(&br, 0x100, 1), 0u);
    EXPECT_EQ(r582_get_pid_bitrate(nullptr, 0x100, 1), 0u);
}

// A query finds the key's position and then reads the counter there. If the owner moved the keys
// between the two steps, the reader would get the count of a neighbour.
TEST_F(PidBitrate, ReadersNeverSeeAnotherKeysCountWhileTheOwnerRebuilds) {
    auto p = created(FPGA_REG_PIDBR_FROM_D7, FPGA_PID_STANDARD);
    constexpr std::uint32_t kKeys = 24;
    for (std::uint32_t k = 0; k < kKeys; ++k) set_rate_word(*model, kFromChip, 0, 0x100 + k, 1000 + k);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, seen{0};
    std::thread reader([&] {
        while (!stop.load()) {
            for (std::uint32_t k = 0; k < kKeys; ++k) {
                std::uint32_t w = vemo_get_pid_bitrate(p.get(), 0x100 + k);
                // Each key has its own count, 1000 + k, so a mix-up shows. Zero is allowed, since
                // the key may be out of the list during a rebuild.
                if (w != 0 && w != 1000 + k) ++wrong;
                if (w) ++seen;
            }
        }
    });
    for (int round = 0; round < 40; ++round) {
        vemo_clear_pid(p.get());
        // Descending, so every insertion moves every key already held.
        for (std::uint32_t k = kKeys; k-- > 0;) vemo_set_pid(p.get(), 0x100 + k);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    // Without this the test would also pass if the reader had got nothing but zeros.
    EXPECT_GT(seen.load(), 0);
}

TEST_F(PidBitrate, EachPointSerialisesOnlyItsOwnCounterReads) {
    auto a = created(FPGA_REG_PIDBR_FROM_D7, FPGA_D7A_STANDARD);
    auto b = created(FPGA_REG_PIDBR_FROM_D7, FPGA_D7B_STANDARD);
    vemo_set_pid(a.get(), 0x100);
    vemo_set_pid(b.get(), 0x100);
    // Holding the mutex of `a` stands in for a counter read in progress. A query on `b` must
    // finish meanwhile, although both points share the same base registers.
    std::unique_lock held(a->bitrate_mux);
    auto other = std::async(std::launch::async, [&] { return vemo_get_pid_bitrate(b.get(), 0x100); });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto same = std::async(std::launch::async, [&] { return vemo_get_pid_bitrate(a.get(), 0x100); });
    EXPECT_EQ(same.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Has to come before `same` goes out of scope: the destructor of a future from std::async
    // waits for its task, which is blocked on this mutex.
    held.unlock();
    EXPECT_EQ(same.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
