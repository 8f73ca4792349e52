// The simulated chip's processors and the firmware boot they lead to.
#include "platform/chip/sim/sim_cpus.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/chip/cw_structs.h"
#include "platform/chip/sim/sim_boot_code.h"
#include "platform/chip/sim/sim_chipset.h"
#include "platform/chip/sim/sim_images.h"
#include "platform/chip/sim/sim_timer.h"
#include "platform/common/clock.h"

namespace {

using namespace r582::plat::sim;

const SimCpuDesc& cpu(int num) {
    for (const SimCpuDesc& d : kSimCpus)
        if (d.num == num) return d;
    throw "no such processor";
}

// As the host's start routine: boot vector, reset pulse, release.
void start(SimChip& chip, int num, std::uint32_t vector = 0) {
    const SimCpuDesc& d = cpu(num);
    if (d.vector) chip.reg_write(d.vector, vector);
    chip.reg_write(d.reset, 1);
    chip.reg_write(d.reset, 0);
    chip.reg_write(d.release, 0);
}

void put_stub(SimChip& chip, std::uint32_t start) {
    auto w = SimCpus::jump_stub(start);
    for (std::uint32_t k = 0; k < 4; ++k) chip.mem_set_be32(4 * k, w[k]);
}

void put_code(SimChip& chip, std::uint32_t addr) { chip.mem_set_be32(addr & 0x3FFFFFFF, 0xC0DE0000 | (addr >> 20)); }

// A boot image's payload at its load address, as the loader leaves it.
void put_image(SimChip& chip, const ChipImage& im) {
    std::vector<std::uint8_t> b = chip_image_bytes(im);
    chip.mem_write(im.load & 0x3FFFFFFF, b.data() + 60, im.payload);
}

// The start mechanics on code of any kind, wherever it lies.
SimCpusSettings any_code() {
    SimCpusSettings s;
    s.own_images_only = false;
    return s;
}

// Real-time bound on waits for the models' own threads, long enough that
// only a hang runs out of it on a loaded host.
bool eventually(const std::function<bool()>& f) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

class CpusTest : public ::testing::Test {
protected:
    void SetUp() override { r582::plat::set_time_scale(100); }
    void TearDown() override { r582::plat::set_time_scale(1); }
    SimChip chip;
};

TEST_F(CpusTest, PowerOnHoldsEveryProcessorAndEachStartNeedsAPulse) {
    SimCpus cpus(chip, any_code());
    for (const SimCpuDesc& d : kSimCpus) {
        EXPECT_EQ(chip.reg_peek(d.reset), 1u) << d.name;
        EXPECT_EQ(cpus.status(d.num).state, CpuState::held) << d.name;
    }
    put_code(chip, 0x90F00000);
    chip.reg_write(cpu(1).vector, 0x90F00000);
    chip.reg_write(cpu(1).release, 0);  // still held
    EXPECT_EQ(cpus.status(1).state, CpuState::held);
    chip.reg_write(cpu(1).reset, 0);
    EXPECT_EQ(cpus.status(1).state, CpuState::released);
    chip.reg_write(cpu(1).release, 1);  // only 0 releases
    EXPECT_EQ(cpus.status(1).starts, 0);
    chip.reg_write(cpu(1).release, 0);
    EXPECT_EQ(cpus.status(1).state, CpuState::running);
    EXPECT_EQ(cpus.status(1).start, 0x10F00000u);
    chip.reg_write(cpu(1).release, 0);  // no new pulse, no new start
    EXPECT_EQ(cpus.status(1).starts, 1);
    chip.reset();
    EXPECT_EQ(cpus.status(1).state, CpuState::held);
    EXPECT_EQ(chip.reg_peek(cpu(1).reset), 1u);
}

TEST_F(CpusTest, BootVectorStartsAreChecked) {
    struct Case {
        const char* what;
        int num;
        std::uint32_t vector;
        bool code;
        CpuState want;
    } cases[] = {
        {"aligned, code there", 2, 0x94500000, true, CpuState::running},
        {"aligned, nothing loaded", 3, 0x93B00000, false, CpuState::halted},
        {"not on 4 KiB", 4, 0x93100800, true, CpuState::halted},
        {"PMM on 4 KiB only", 5, 0x9AB01000, true, CpuState::halted},
        {"PMM on 1 MiB", 5, 0x9AC00000, true, CpuState::running},
    };
    SimCpus cpus(chip, any_code());
    for (const Case& c : cases) {
        if (c.code) put_code(chip, c.vector);
        start(chip, c.num, c.vector);
        EXPECT_EQ(cpus.status(c.num).state, c.want) << c.what;
    }
}

TEST_F(CpusTest, StartStubWritesItsZeroAfterARunUnlessHalted) {
    SimCpus cpus(chip, any_code());
    constexpr std::uint32_t kStub = 0x9FF00000;
    auto load_stub = [&] {
        chip.mem_set_be32(kStub & 0x3FFFFFFF, 0x3C1A9FF0);
        chip.mem_set_be32((kStub & 0x3FFFFFFF) + 8, kStub);  // its own address at byte 8
    };
    load_stub();
    start(chip, 1, kStub);
    EXPECT_EQ(cpus.status(1).state, CpuState::stub);
    EXPECT_TRUE(eventually([&] { return chip.mem_be32(kStub & 0x3FFFFFFF) == 0; }));

    SimCpusSettings s;
    s.stub_never_finishes = true;
    cpus.set_settings(s);
    load_stub();
    start(chip, 2, kStub);
    EXPECT_EQ(cpus.status(2).state, CpuState::stub);
    r582::plat::sleep_ms(50);
    EXPECT_EQ(chip.mem_be32(kStub & 0x3FFFFFFF), 0x3C1A9FF0u);
}

TEST_F(CpusTest, SparcFetchesItsJumpStubAfterItsRelease) {
    SimCpus cpus(chip, any_code());
    constexpr std::uint32_t kSp1 = 0x92B00000;
    put_code(chip, kSp1);
    put_stub(chip, kSp1);
    EXPECT_EQ(chip.mem_be32(0), 0x2304AC00u);
    const std::int64_t t0 = r582::plat::now_ns();
    start(chip, 7);
    EXPECT_EQ(cpus.status(7).state, CpuState::fetching);
    ASSERT_TRUE(eventually([&] { return cpus.status(7).state != CpuState::fetching; }));
    EXPECT_GE(r582::plat::now_ns() - t0, 300000000);
    EXPECT_EQ(cpus.status(7).state, CpuState::running);
    EXPECT_EQ(cpus.status(7).start, 0x12B00000u);

    // Each of the four words is checked; a right stub to no code halts too.
    for (int k = 0; k < 5; ++k) {
        put_stub(chip, k == 4 ? 0x91900000 : kSp1);
        if (k < 4) chip.mem_set_be32(4 * std::uint32_t(k), chip.mem_be32(4 * std::uint32_t(k)) ^ 0x00400000);
        start(chip, 9);
        ASSERT_TRUE(eventually([&] { return cpus.status(9).state != CpuState::fetching; }));
        EXPECT_EQ(cpus.status(9).state, CpuState::halted) << "case " << k;
    }
    std::uint32_t s = 0;
    EXPECT_TRUE(SimCpus::decode_stub(SimCpus::jump_stub(0x91900000), &s));
    EXPECT_EQ(s, 0x11900000u);
}

// What a SPARC's fetch reads: the stub as it stood when the fetch fell due,
// even when the model's thread gets to it after a rewrite.
TEST_F(CpusTest, BootWordsAreKeptAsTheyStoodAtEachPointOfTheClock) {
    auto words = [](const std::array<std::uint8_t, 16>& b) {
        std::array<std::uint32_t, 4> w{};
        for (std::size_t k = 0; k < 4; ++k)
            w[k] = std::uint32_t(b[4 * k]) << 24 | std::uint32_t(b[4 * k + 1]) << 16 |
                   std::uint32_t(b[4 * k + 2]) << 8 | b[4 * k + 3];
        return w;
    };
    put_stub(chip, 0x92B00000);
    const std::int64_t t1 = r582::plat::now_ns();
    r582::plat::sleep_ms(10);
    put_stub(chip, 0x91900000);
    EXPECT_EQ(words(chip.boot_words_at(t1)), SimCpus::jump_stub(0x92B00000));
    EXPECT_EQ(words(chip.boot_words_at(r582::plat::now_ns())), SimCpus::jump_stub(0x91900000));
    chip.reset();
    EXPECT_EQ(words(chip.boot_words_at(t1)), (std::array<std::uint32_t, 4>{}));
}

// A host's read brings the timer's due actions about itself when the timer's
// own thread is late (here held in an earlier action): on the reader's
// thread, in the order they fell due, and none that is not due yet.
TEST(SimTimer, DueActionsRunOnTheCallersThreadWhileItsOwnIsHeld) {
    SimTimer timer;
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::atomic<bool> held{false};
    timer.at(0, [&] {
        held = true;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return go; });
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    const std::thread::id reader = std::this_thread::get_id();
    std::vector<int> order;
    bool on_reader = true;
    auto mark = [&](int k) {
        return [&, k] {
            order.push_back(k);
            on_reader = on_reader && std::this_thread::get_id() == reader;
        };
    };
    const std::int64_t now = r582::plat::now_ns();
    timer.at(now - 1000, mark(2));
    timer.at(now - 2000, mark(1));
    timer.at(now + 3600 * 1000000000LL, mark(9));  // an hour on
    timer.run_due();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(on_reader);
    EXPECT_EQ(timer.pending(), 1u);
    {
        std::lock_guard lk(mu);
        go = true;
    }
    cv.notify_all();
}

constexpr std::uint32_t kImages[] = {0x90F00000, 0x94500000, 0x93B00000, 0x93100000, 0x92B00000, 0x91900000};

// The CRCs the image table states are those of the payloads the files carry.
TEST(SimImages, StatedCrcsAreThoseOfThePayloads) {
    for (const ChipImage& im : kChipImages) {
        std::vector<std::uint8_t> b = chip_image_bytes(im);
        EXPECT_EQ(sim_crc32(b.data() + 60, im.payload), im.crc) << im.file;
        EXPECT_EQ(im.load, kImages[&im - kChipImages]) << im.file;
    }
}

// A boot image's processor runs only its own image at its load address.
TEST_F(CpusTest, BootProcessorsRunOnlyTheirOwnImage) {
    SimCpus cpus(chip);
    const ChipImage& app = kChipImages[0];  // APPMIPS, processor 1
    const struct {
        const char* name;
        std::uint32_t at;
        int flip;  // payload byte flipped, -1 none
        CpuState want;
    } rows[] = {
        {"its image", app.load, -1, CpuState::running},
        {"first byte flipped", app.load, 0, CpuState::halted},
        {"last byte flipped", app.load, int(app.payload) - 1, CpuState::halted},
        {"started 4 KiB on", app.load + 0x1000, -1, CpuState::halted},
    };
    for (const auto& r : rows) {
        chip.reset();
        put_image(chip, app);  // code at 4 KiB on too: the payload's
        if (r.flip >= 0) {
            std::uint8_t b = 0;
            chip.mem_read((app.load & 0x3FFFFFFF) + std::uint32_t(r.flip), &b, 1);
            b ^= 0x80;
            chip.mem_write((app.load & 0x3FFFFFFF) + std::uint32_t(r.flip), &b, 1);
        }
        start(chip, 1, r.at);
        EXPECT_EQ(cpus.status(1).state, r.want) << r.name;
    }
}

// The firmware comes up once the boot sequence's six processors run their
// images; SP0 released before SP1 has read its stub sends SP1 to SP0's
// image, which is not its own: it stays halted.
TEST(SimChipSet, FirmwareBootsOnceTheBootProcessorsRunLoadedCode) {
    r582::plat::set_time_scale(100);
    for (bool pause : {true, false}) {
        SimChipSet chips(2);
        auto& chip = chips.dud().chip(1);
        for (const ChipImage& im : kChipImages) put_image(chip, im);
        for (int n = 1; n <= 4; ++n) start(chip, n, kImages[n - 1]);
        auto& cpus = chips.dud().cpus(1);
        if (!pause) {
            // SP1's stub must be in place before SP0 reads: its fetch is put
            // off by a time no loaded host takes between two writes.
            auto cs = cpus.settings();
            cs.sparc_fetch_ns = std::int64_t(100) * 1000000000;
            cpus.set_settings(cs);
        }
        put_stub(chip, kImages[4]);
        start(chip, 7);
        if (pause) {
            ASSERT_TRUE(eventually([&] { return cpus.status(7).state != CpuState::fetching; }));
        }
        EXPECT_FALSE(chips.firmware(1).booted());
        put_stub(chip, kImages[5]);
        start(chip, 9);
        const CpuState sp1 = pause ? CpuState::running : CpuState::halted;
        ASSERT_TRUE(eventually([&] { return cpus.status(7).state == sp1 && cpus.status(9).state == CpuState::running; }));
        EXPECT_EQ(cpus.status(7).start, pause ? 0x12B00000u : 0x11900000u);
        // The firmware boots from the processors' listener, just after their
        // state shows.
        if (pause) {
            EXPECT_TRUE(eventually([&] { return chips.firmware(1).booted(); }));
        }
        EXPECT_EQ(chips.firmware(1).booted(), pause);
        EXPECT_FALSE(chips.firmware(0).booted());
        if (!pause) {
            EXPECT_EQ(chip.mem_be32(CW_DIRECTORY_POINTER), 0x01000000u);  // the stub's nop, no pointer
            continue;
        }
        EXPECT_EQ(chip.mem_be32(CW_DIRECTORY_POINTER), SimFirmware::kDirAddr);
        EXPECT_EQ(chip.mem_be32(SimFirmware::kDirAddr), CW_TAG_DIR);
        EXPECT_TRUE(eventually([&] { return chips.firmware(1).field(cw_tag("SYS"), 0, 36) & cw_sys::kStatusReady; }));
        int fd = chips.dud().open("/dev/dud1", 0);
        ASSERT_EQ(chips.dud().ioctl(fd, r582::plat::kDudIocChipReset, nullptr), 0);
        EXPECT_FALSE(chips.firmware(1).booted());
        EXPECT_EQ(cpus.status(9).state, CpuState::held);
        EXPECT_EQ(chip.mem_be32(CW_DIRECTORY_POINTER), 0u);
        chips.dud().close(fd);
    }
    r582::plat::set_time_scale(1);
}

}  // namespace
