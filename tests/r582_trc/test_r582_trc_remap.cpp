// The PID remap object: the used set and the two series of fresh PIDs.
#include <gtest/gtest.h>

#include <vector>

#include "r582_trc/r582_pid_remap.h"

namespace {

// Creates the remap state for the attributes and deletes it again at the end of its scope.
// Creation hands back the pointer it was given, which is how success is told.
struct Remap {
    r582_pid_remap_attr_t attr{};
    explicit Remap(std::uint32_t capacity = 288) {
        attr.capacity = capacity;
        EXPECT_EQ(r582_vemo_pid_remap_create(&attr), &attr);
    }
    ~Remap() { r582_vemo_pid_remap_delete(&attr); }
    std::uint32_t get(std::uint32_t kind) { return r582_vemo_get_remap_pid(&attr, kind); }
};

// Kind 0 gives the even PIDs from 50, kind 1 the odd ones from 51. With 52, 53 and 55 in use, kind
// 0 goes from 50 to 54 and kind 1 from 51 to 57.
TEST(PidRemap, SeriesStartAt50And51AndSkipPidsInUse) {
    Remap r;
    EXPECT_EQ(r.get(0), 50u);
    EXPECT_EQ(r.get(1), 51u);
    EXPECT_EQ(r.get(0), 52u);
    EXPECT_EQ(r.get(1), 53u);
    ASSERT_EQ(r582_vemo_clear_pid(&r.attr), 0);
    ASSERT_EQ(r582_vemo_set_pid(&r.attr, 52), 0);
    ASSERT_EQ(r582_vemo_set_pid(&r.attr, 53), 0);
    ASSERT_EQ(r582_vemo_set_pid(&r.attr, 55), 0);
    EXPECT_EQ(r.get(0), 50u);  // the series start again after a clear
    EXPECT_EQ(r.get(0), 54u);
    EXPECT_EQ(r.get(1), 51u);
    EXPECT_EQ(r.get(1), 57u);
}

// set_pid returns 0 for a new entry, 1 for one already there and -1 when full. The repeated 0x100
// takes no place, so 0x30 still fits as the third.
TEST(PidRemap, UsedSetIsSortedWithoutDuplicatesAndBounded) {
    Remap r(3);
    EXPECT_EQ(r582_vemo_set_pid(&r.attr, 0x100), 0);
    EXPECT_EQ(r582_vemo_set_pid(&r.attr, 0x20), 0);
    EXPECT_EQ(r582_vemo_set_pid(&r.attr, 0x100), 1);
    EXPECT_TRUE(r582_vemo_pid_used(&r.attr, 0x20));
    EXPECT_TRUE(r582_vemo_pid_used(&r.attr, 0x100));
    EXPECT_FALSE(r582_vemo_pid_used(&r.attr, 0x21));
    EXPECT_EQ(r582_vemo_set_pid(&r.attr, 0x30), 0);
    EXPECT_EQ(r582_vemo_set_pid(&r.attr, 0x40), -1);  // full
    EXPECT_TRUE(r582_vemo_pid_used(&r.attr, 0x30));
}

TEST(PidRemap, GivesNoPidOnceTheTableOrThePidSpaceIsUsedUp) {
    {
        Remap r(2);
        EXPECT_EQ(r.get(0), 50u);
        EXPECT_EQ(r.get(1), 51u);
        EXPECT_EQ(r.get(0), 0u);  // the remap table holds two
    }
    Remap r(8192);
    // Marks the even PIDs up to 0x1FFE, 4071 entries, well within the capacity. Kind 0 then has
    // nothing left and returns 0, while kind 1 is unaffected.
    for (std::uint32_t pid = 50; pid <= 0x1FFE; pid += 2) r582_vemo_set_pid(&r.attr, pid);
    EXPECT_EQ(r.get(0), 0u);
    std::uint32_t odd = r.get(1);
    EXPECT_EQ(odd, 51u);
}

TEST(PidRemap, HelpersAndMissingState) {
    EXPECT_EQ(r582_get_init_pid(0), 48u);
    EXPECT_EQ(r582_get_init_pid(1), 49u);
    EXPECT_EQ(r582_get_init_pid(7), 48u);
    // The next PID is two higher if the given one already belongs to the series, else three: 50
    // leads to 52 for kind 0 and to 53 for kind 1.
    EXPECT_EQ(r582_get_new_pid(0, 50), 52u);
    EXPECT_EQ(r582_get_new_pid(1, 50), 53u);
    EXPECT_EQ(r582_get_new_pid(0, 51), 54u);
    EXPECT_EQ(r582_get_new_pid(1, 51), 53u);
    r582_pid_remap_attr_t none{};
    EXPECT_EQ(r582_vemo_set_pid(&none, 5), -1);
    EXPECT_EQ(r582_vemo_clear_pid(&none), -1);
    EXPECT_EQ(r582_vemo_get_remap_pid(&none, 0), 0u);
    EXPECT_EQ(r582_vemo_pid_remap_delete(&none), -1);
    EXPECT_EQ(r582_vemo_get_remap_pid(nullptr, 0), 0u);
    none.capacity = 0;
    EXPECT_EQ(r582_vemo_pid_remap_create(&none), nullptr);
}

}  // namespace
