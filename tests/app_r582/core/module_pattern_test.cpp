/*
 * Checks the shared pattern behind parameter modules with a small demo module: a table describes
 * the parameters, set and get go through it, and app turns pending changes into reset flags. The
 * table rules are tested at compile time, mostly with tables that break one rule each. At run time
 * a changed value leaves its level in change_flg; app then raises the resets for the strongest
 * pending level, and for a start also posts the semaphore. The last test runs the real thread loop
 * on those flags and counts which steps it repeats.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/module_shell.h"
#include "platform/common/clock.h"

namespace {

using namespace r582::shell;

// Four integers and an 8-byte string make 24 bytes without padding. The table check wants each
// part of the block described once, so a new field needs a row and an id as well.
struct demo_params {
    std::int32_t ctl;
    std::int32_t width;     // 10..20, level 2
    std::int32_t inverted;  // min 50 > max 5, level 4
    std::int32_t status;    // read-only
    char label[8];          // string of at most 7 characters, level 2
};

// The ids double as table indexes, so their order must follow the rows of kDemo. DEMO_NUMS is 5,
// the first id that is out of range.
enum { DEMO_CTRL, DEMO_WIDTH, DEMO_INVERTED, DEMO_STATUS, DEMO_LABEL, DEMO_NUMS };
using D = demo_params;

// An integer row gives id, block, field, element count, type with level, minimum, maximum and
// default. The string row has no default, so demo_create fills in the label.
constexpr param_group kDemo[] = {
    R582_GROUP(DEMO_CTRL, D, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(DEMO_WIDTH, D, width, 1, I2, 10, 20, 15),
    R582_GROUP(DEMO_INVERTED, D, inverted, 1, I4, 50, 5, 20),
    R582_GROUP(DEMO_STATUS, D, status, 1, RO2, 0, 255, 3),
    R582_STRING(DEMO_LABEL, D, label, PARAM_STR | 2, 7),
};
static_assert(groups_ok<DEMO_NUMS>(kDemo, sizeof(D)));
constexpr auto kDemoTable = make_table<DEMO_NUMS>(kDemo);
// The extra row is an end row of zeros, as the test of ParamGroups shows.
static_assert(kDemoTable.tab.size() == DEMO_NUMS + 1);
static_assert(kDemoTable.tab[DEMO_LABEL].size == 8 && kDemoTable.tab[DEMO_LABEL].max == 7);

// Each fixture breaks one rule of the table check.
constexpr param_group kOutOfOrder[] = {
    R582_GROUP(0, D, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(3, D, status, 1, RO, 0, 1, 0),
    R582_GROUP(1, D, width, 2, I2, 0, 1, 0),
    R582_STRING(4, D, label, PARAM_STR | 2, 7),
};
// Only the level of id 0 is wrong: the control parameter has to be level 1. The row of three
// covers width, inverted and status, so ids and memory are complete.
constexpr param_group kBadCtl[] = {
    R582_GROUP(0, D, ctl, 1, I2, 0, 1, 0),
    R582_GROUP(1, D, width, 3, I2, 0, 1, 0),
    R582_STRING(4, D, label, PARAM_STR | 2, 7),
};
// A level has to be exactly 1, 2 or 4; 3 mixes two of them.
constexpr param_group kBadLevel[] = {
    R582_GROUP(0, D, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(1, D, width, 3, PARAM_INT | 3, 0, 1, 0),
    R582_STRING(4, D, label, PARAM_STR | 2, 7),
};
// Read-only rows may carry no level; writable ones must.
constexpr param_group kReadOnlyNoLevel[] = {
    R582_GROUP(0, D, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(1, D, width, 3, PARAM_INT | PARAM_RO, 0, 1, 0),
    R582_STRING(4, D, label, PARAM_STR | PARAM_RO, 7),
};
constexpr param_group kWritableNoLevel[] = {
    R582_GROUP(0, D, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(1, D, width, 3, PARAM_INT, 0, 1, 0),
    R582_STRING(4, D, label, PARAM_STR | 2, 7),
};
constexpr param_group kGap[] = {
    R582_GROUP(0, D, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(2, D, width, 3, I2, 0, 1, 0),  // id 1 missing, 4 twice
    R582_STRING(4, D, label, PARAM_STR | 2, 7),
};
constexpr param_group kOverlap[] = {
    R582_GROUP(0, D, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(1, D, width, 1, I2, 0, 1, 0),
    R582_GROUP(2, D, width, 2, I2, 0, 1, 0),  // width twice, status not at all
    R582_STRING(4, D, label, PARAM_STR | 2, 7),
};
// The last row is written out by hand because no field lies there: its offset of 24 is the first
// byte past the block.
constexpr param_group kOutsideTheBlock[] = {
    R582_GROUP(0, D, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(1, D, width, 3, I2, 0, 1, 0),
    {4, 1, int(sizeof(D)), I2, 0, 1, 0},
};
// Strings: room for max characters and the NUL, and a length of at least 0
// (a negative one would let set_params copy any length).
constexpr param_group kNoRoomForNul[] = {
    R582_GROUP(0, D, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(1, D, width, 3, I2, 0, 1, 0),
    R582_STRING(4, D, label, PARAM_STR | 2, 8),
};
constexpr param_group kNegativeLength[] = {
    R582_GROUP(0, D, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(1, D, width, 3, I2, 0, 1, 0),
    R582_STRING(4, D, label, PARAM_STR | 2, -1),
};
// Ids and memory are complete in this table, with each id used once (0, 3, 1 to 2, 4), so it is
// the order alone that gets it refused.
static_assert(!groups_ok<DEMO_NUMS>(kOutOfOrder, sizeof(D)));
static_assert(!groups_ok<DEMO_NUMS>(kBadCtl, sizeof(D)));
static_assert(!groups_ok<DEMO_NUMS>(kBadLevel, sizeof(D)));
// The one table of this group that must pass. It keeps the level rule from being tightened to
// cover read-only rows too.
static_assert(groups_ok<DEMO_NUMS>(kReadOnlyNoLevel, sizeof(D)));
static_assert(!groups_ok<DEMO_NUMS>(kWritableNoLevel, sizeof(D)));
static_assert(!groups_ok<DEMO_NUMS>(kGap, sizeof(D)));
static_assert(!groups_ok<DEMO_NUMS>(kOverlap, sizeof(D)));
static_assert(!groups_ok<DEMO_NUMS>(kOutsideTheBlock, sizeof(D)));
static_assert(!groups_ok<DEMO_NUMS>(kNoRoomForNul, sizeof(D)));
static_assert(!groups_ok<DEMO_NUMS>(kNegativeLength, sizeof(D)));
static_assert(!groups_ok<DEMO_NUMS + 1>(kDemo, sizeof(D)));  // row count differs from the table

TEST(ParamGroups, ExpandIntoRowsAndDefaults) {
    struct Blk {
        std::int32_t ctl, a, b[2];
    };
    constexpr param_group g[] = {
        R582_GROUP(0, Blk, ctl, 1, I1, 0, 1, 0),
        R582_GROUP(1, Blk, a, 1, I4, -5, 5, 3),
        R582_GROUP(2, Blk, b, 2, I2, 0, 900, 100, 200),
    };
    constexpr auto t = make_table<4>(g);
    // b starts at offset 8, so its second element, id 3, is at 12. A group of two takes two ids
    // and two rows.
    static_assert(t.tab[3].offset == offsetof(Blk, b) + 4 && t.tab[3].type == I2);
    // The optional last argument is the step between the defaults of a group: 100 for the first
    // element, 100 + 200 = 300 for the second.
    static_assert(t.def[2] == 100 && t.def[3] == 300);
    static_assert(t.tab[4].offset == 0 && t.tab[4].type == 0 && t.tab[4].max == 0);
    Blk b{};
    apply_defaults<Blk, 4>(b, t.tab, t.def);
    EXPECT_EQ(b.a, 3);
    EXPECT_EQ(b.b[1], 300);
}

struct demo_obj {
    module_head head;
    demo_params params;
    const params_def* tab;
    int params_nums;
};

// Can return null when the allocation fails, hence the check before the label is filled.
demo_obj* demo_create() {
    auto* m = new_module<demo_obj>(kDemoTable);
    if (m) std::snprintf(m->params.label, sizeof m->params.label, "abc");
    return m;
}

// These three have the plain void* signatures that the registry stores. The handle must be a
// demo_obj or null, since the cast cannot check it.
void demo_set(void* h, int id, param_value v) { r582::core::set_params<demo_obj>(h, id, v); }
void demo_get(void* h, int id, void* d) { r582::core::get_params<demo_obj>(h, id, d); }
void demo_app(void* h) { r582::core::app<demo_obj>(h); }

// Returns -1 if the count cannot be read. It is used only in tests where no thread waits on the
// semaphore, so the count equals the posts made so far.
int sem_count(sem_t* s) {
    int v = -1;
    sem_getvalue(s, &v);
    return v;
}

// GoogleTest builds a new fixture for each test, so each starts from a newly created module with
// default values.
struct Module : ::testing::Test {
    demo_obj* m = demo_create();
    ~Module() override { delete m; }
    std::int32_t get(int id) {
        // Outside the range of each demo parameter, so getting it back means that demo_get wrote
        // nothing.
        std::int32_t v = -12345;
        demo_get(m, id, &v);
        return v;
    }
};

TEST_F(Module, CreateLeavesAllResetsSet) {
    // All three resets start out set, so the first run does the complete work. The semaphore
    // starts at 0, so a thread waits until app posts a start.
    EXPECT_EQ(m->head.start_stop_rst, 1);
    EXPECT_EQ(m->head.malloc_free_rst, 1);
    EXPECT_EQ(m->head.real_time_rst, 1);
    EXPECT_EQ(m->head.change_flg, 0);
    EXPECT_EQ(sem_count(&m->head.sem), 0);
}

// With a minimum above the maximum the order of the checks shows: 49 is below 50 and becomes 50,
// with no second check against 5; 50 passes the minimum, exceeds 5 and becomes 5. Only 50 or 5 can
// ever be stored this way.
TEST_F(Module, IntegersAreClampedMinFirst) {
    struct Case {
        int id, in, stored;
    } cases[] = {
        {DEMO_WIDTH, 5, 10},     {DEMO_WIDTH, 25, 20},     {DEMO_WIDTH, 12, 12},
        {DEMO_INVERTED, 49, 50}, {DEMO_INVERTED, 50, 5},   {DEMO_INVERTED, 1000, 5},
        {DEMO_INVERTED, -3, 50}, {DEMO_CTRL, 7, 1},        {DEMO_CTRL, -1, 0},
    };
    for (const Case& c : cases) {
        demo_set(m, c.id, c.in);
        EXPECT_EQ(get(c.id), c.stored) << "id " << c.id << " in " << c.in;
    }
}

TEST_F(Module, UnchangedReadOnlyAndOutOfRangeLeaveNoMark) {
    demo_set(m, DEMO_WIDTH, 15);  // current value
    demo_set(m, DEMO_WIDTH, 9);   // clamps to 10: a change
    // The mark is the level of the row, 2 for the width, not a plain yes or no.
    EXPECT_EQ(m->head.change_flg, 2);
    m->head.change_flg = 0;
    // Clamping comes before the comparison: 3 becomes 10, which is already stored. Comparing the
    // raw input would report a change here.
    demo_set(m, DEMO_WIDTH, 3);   // clamps to the current 10
    demo_set(m, DEMO_STATUS, 99);
    demo_set(m, DEMO_NUMS, 1);
    demo_set(m, -1, 1);
    // A null handle must be ignored, not followed.
    demo_set(nullptr, DEMO_WIDTH, 11);
    EXPECT_EQ(m->head.change_flg, 0);
    EXPECT_EQ(get(DEMO_STATUS), 3);  // read-only rows read like the others
    EXPECT_EQ(get(DEMO_NUMS), -12345);
    EXPECT_EQ(get(-1), -12345);
    demo_get(m, DEMO_WIDTH, nullptr);  // no crash
}

TEST_F(Module, Strings) {
    char buf[16];
    demo_get(m, DEMO_LABEL, buf);
    EXPECT_STREQ(buf, "abc");
    demo_set(m, DEMO_LABEL, "abc");        // same
    demo_set(m, DEMO_LABEL, "12345678");   // 8 > 7
    demo_set(m, DEMO_LABEL, static_cast<const char*>(nullptr));
    EXPECT_EQ(m->head.change_flg, 0);
    // Seven characters and the NUL fill the 8-byte label exactly, the longest text it accepts.
    demo_set(m, DEMO_LABEL, "1234567");
    EXPECT_EQ(m->head.change_flg, 2);
    demo_get(m, DEMO_LABEL, buf);
    EXPECT_STREQ(buf, "1234567");
    // A shorter text must end the string itself; otherwise the old tail would show as x234567.
    demo_set(m, DEMO_LABEL, "x");
    demo_get(m, DEMO_LABEL, buf);
    EXPECT_STREQ(buf, "x");
}

TEST_F(Module, AppHandlesTheHighestLevel) {
    // Creation sets these flags, so they are cleared to make visible what app raises.
    m->head.start_stop_rst = m->head.malloc_free_rst = m->head.real_time_rst = 0;
    // The value is clamped to 50. That differs from the default of 20, so it counts as a change.
    demo_set(m, DEMO_INVERTED, 5);  // level 4
    demo_app(m);
    EXPECT_EQ(m->head.real_time_rst, 1);
    EXPECT_EQ(m->head.malloc_free_rst, 0);
    EXPECT_EQ(m->head.start_stop_rst, 0);

    m->head.real_time_rst = 0;
    // A level 2 change also raises the real-time reset, because new allocations need their
    // settings applied again. Level 1 is not touched.
    demo_set(m, DEMO_WIDTH, 11);  // level 2
    demo_app(m);
    EXPECT_EQ(m->head.real_time_rst, 1);
    EXPECT_EQ(m->head.malloc_free_rst, 1);
    EXPECT_EQ(m->head.start_stop_rst, 0);
    EXPECT_EQ(sem_count(&m->head.sem), 0);

    m->head.real_time_rst = m->head.malloc_free_rst = 0;
    // 60 is stored as 5, a change from 50, and the start below adds level 1. With both pending,
    // level 1 wins and raises all three resets, and the control value of 1 brings one post.
    demo_set(m, DEMO_INVERTED, 60);  // level 4 then level 1 with ctl 1
    demo_set(m, DEMO_CTRL, 1);
    demo_app(m);
    EXPECT_EQ(m->head.start_stop_rst, 1);
    EXPECT_EQ(m->head.malloc_free_rst, 1);
    EXPECT_EQ(m->head.real_time_rst, 1);
    EXPECT_EQ(sem_count(&m->head.sem), 1);
    EXPECT_EQ(m->head.change_flg, 0);

    // Stopping is a level 1 change as well, but the semaphore is posted only for a start. The
    // count stays at 1 because nothing has taken the earlier post.
    demo_set(m, DEMO_CTRL, 0);  // stop: no post
    demo_app(m);
    EXPECT_EQ(sem_count(&m->head.sem), 1);

    // Nothing pending: the flags stay as they are.
    m->head.start_stop_rst = m->head.malloc_free_rst = m->head.real_time_rst = 0;
    demo_app(m);
    EXPECT_EQ(m->head.start_stop_rst + m->head.malloc_free_rst + m->head.real_time_rst, 0);
    // Must return without touching anything.
    demo_app(nullptr);
}

TEST_F(Module, ReadOnlySetThroughTheRegistryMarksOnlyTheEntry) {
    pthread_link_handle link = pthread_link_create();
    register_task_obj e{};
    std::snprintf(e.name, sizeof e.name, "demo");
    e.handle = m;
    e.set_params = demo_set;
    e.get_params = demo_get;
    e.app = demo_app;
    pthread_link_register(link, &e);
    // Clears the flags from creation, so the zero sum below proves that app raised nothing.
    m->head.start_stop_rst = m->head.malloc_free_rst = m->head.real_time_rst = 0;
    set2register_task(link, "demo", 77, DEMO_STATUS);
    // The registry marks its entry before it knows whether the module accepts the value. The
    // module ignores the read-only set, so its own change_flg stays 0, and the app pass then
    // clears the entry's mark.
    EXPECT_EQ(pthread_link_change_flg(link, 0), 1);
    EXPECT_EQ(m->head.change_flg, 0);
    pthread_link_app(link);
    EXPECT_EQ(pthread_link_change_flg(link, 0), 0);
    EXPECT_EQ(m->head.start_stop_rst + m->head.malloc_free_rst + m->head.real_time_rst, 0);
    std::int32_t v = 0;
    get_from_register_task(link, "demo", &v, DEMO_STATUS);
    EXPECT_EQ(v, 3);
    // The entry points to m, so the registry goes first and the fixture frees the module
    // afterwards.
    pthread_link_delete(link);
}

TEST_F(Module, LoggingVariants) {
    std::vector<std::string> lines;
    r582::plat::set_log_sink([&](const std::string& l) { lines.push_back(l); });
    r582::core::module_log_opts o;
    o.file = "demo";
    o.level = 4;
    o.log_null = o.log_range = o.log_read_only = o.log_too_long = true;
    o.change_int_fmt = "params changed id %d value now %d old %d\n";
    o.log_str_change = true;
    o.post_text = "post start sem\n";
    o.level_text[0] = "start-stop level";
    // The calls from here to app each hit another log case, and their order is the order of the
    // expected lines. The last one, app, writes two lines: the level text and the post text.
    r582::core::set_params<demo_obj>(nullptr, 1, 1, o);
    r582::core::set_params<demo_obj>(m, 9, 1, o);
    r582::core::set_params<demo_obj>(m, DEMO_STATUS, 1, o);
    r582::core::set_params<demo_obj>(m, DEMO_LABEL, "too long!", o);
    r582::core::set_params<demo_obj>(m, DEMO_WIDTH, 12, o);
    r582::core::set_params<demo_obj>(m, DEMO_LABEL, "new", o);
    r582::core::set_params<demo_obj>(m, DEMO_CTRL, 1, o);
    r582::core::app<demo_obj>(m, o);
    // The silent default writes nothing.
    r582::core::set_params<demo_obj>(nullptr, 1, 1);
    r582::core::set_params<demo_obj>(m, DEMO_WIDTH, 13);
    // The sink refers to the local vector, so it must be gone before the test ends.
    r582::plat::set_log_sink({});
    std::vector<std::string> want = {
        "\"demo\" line", "NULL POINTER", "param_id 9 outof range,max 5", "read only",
        "input str too long(too long!)", "params changed id 1 value now 12 old 15",
        "params changed id 4 value now new old abc", "params changed id 0 value now 1 old 0",
        "start-stop level", "post start sem"};
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0].rfind(want[0], 0), 0u) << lines[0];
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_NE(lines[i].find(want[i + 1]), std::string::npos) << lines[i];
    EXPECT_NE(lines[0].find("[err]"), std::string::npos);
}

// The three-level thread, driven by the app like the registry would.
TEST(ModuleThread, LevelsRestartTheRightWork) {
    r582::plat::set_time_scale(20);
    demo_obj* m = demo_create();
    // Atomic because the loop's thread increments them while the test reads them.
    std::atomic<int> starts{0}, allocs{0}, applies{0}, passes{0}, stops{0};
    r582::core::module_steps steps;
    steps.on_start = [&] { ++starts; };
    steps.start_stop = [&] { ++allocs; };
    steps.allocation = [&] { ++applies; };
    steps.real_time = [&] { ++passes; };
    steps.stopped = [&] { ++stops; };
    // The loop uses m and steps by reference, so both must outlive the join below.
    std::thread t([&] { r582::core::module_thread_loop(&m->head, steps); });

    // On the loop's own clock, with room for a loaded host: only a hang
    // runs out of it.
    auto wait_for = [&](std::atomic<int>& c, int at_least) {
        const std::int64_t end = r582::plat::now_ms() + 600000;
        while (c < at_least && r582::plat::now_ms() < end) r582::plat::sleep_ms(20);
        // Returns whether the count was reached, so running out of time fails the ASSERT around it
        // instead of passing unnoticed.
        return c.load() >= at_least;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(starts, 0);  // waits for the first start

    demo_set(m, DEMO_CTRL, 1);
    demo_app(m);
    // Two passes show that the loop keeps repeating the real-time step, while the start,
    // allocation and apply steps each ran once.
    ASSERT_TRUE(wait_for(passes, 2));
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(allocs, 1);
    EXPECT_EQ(applies, 1);

    // Stored as 50, so it is a change from 20. Only the apply step is repeated and the allocation
    // count stays at 1.
    demo_set(m, DEMO_INVERTED, 5);  // real-time
    demo_app(m);
    ASSERT_TRUE(wait_for(applies, 2));
    EXPECT_EQ(allocs, 1);

    // Goes one level deeper: the allocation is redone and the apply step has to follow it, without
    // a new start.
    demo_set(m, DEMO_WIDTH, 19);  // allocation
    demo_app(m);
    ASSERT_TRUE(wait_for(allocs, 2));
    ASSERT_TRUE(wait_for(applies, 3));
    EXPECT_EQ(starts, 1);

    demo_set(m, DEMO_CTRL, 0);  // stop
    demo_app(m);
    // Once the loop has left its run, however late a loaded host lets it.
    ASSERT_TRUE(wait_for(stops, 1));
    // The stopped step comes after the last pass, so the count read here is final and any later
    // pass would show as a difference.
    int frozen = passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(passes, frozen);
    EXPECT_EQ(starts, 1);

    demo_set(m, DEMO_CTRL, 1);  // start again
    demo_app(m);
    // Coming out of a stop runs the start step again, which the changes made while running did
    // not.
    ASSERT_TRUE(wait_for(starts, 2));

    // The quit is requested while the module is running, and the loop must still end. Only after
    // the join may m be deleted, because the thread works on its head until then.
    r582::core::module_request_quit(&m->head);
    t.join();
    delete m;
    // The time scale is global and would otherwise carry over into later tests.
    r582::plat::set_time_scale(1);
}

}  // namespace
