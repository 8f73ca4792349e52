/*
 * Drives the registry through its C-style calls with fake callbacks that count or store what
 * reaches them, so a test can tell from a probe which entry a call hit. Entries are registered
 * into a table in order, set calls pass a value on and mark the entry, and an apply runs the app
 * callback of marked entries and clears the marks. The first tests cover arguments, lookup and
 * removal; the last two check that a mark made during an apply, from inside the callback or from
 * another thread, is still there for the next one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app_r582/core/pthread_link.h"

namespace {

struct Probe {
    // Counters are atomic and start at values no test writes by accident: an id of -1 means the
    // set callback never ran for this probe.
    std::atomic<int> apps{0};
    std::atomic<int> last_set_id{-1};
    std::atomic<int> last_set_value{0};
    std::atomic<int> dels{0};
    std::atomic<int> starts{0};
};

void probe_set(void* h, int id, param_value v) {
    auto* p = static_cast<Probe*>(h);
    p->last_set_id = id;
    p->last_set_value = v.i;
}
// Answers with the last stored value plus the id, so one number proves both the handle and the id
// arrived: after a set of 42, a read of id 3 gives 45.
void probe_get(void* h, int id, void* dst) {
    auto* p = static_cast<Probe*>(h);
    std::int32_t v = p->last_set_value + id;
    std::memcpy(dst, &v, 4);
}
void probe_app(void* h) { ++static_cast<Probe*>(h)->apps; }
void probe_del(void* h) { ++static_cast<Probe*>(h)->dels; }
pthread_t probe_start(void* h, int priority) {
    ++static_cast<Probe*>(h)->starts;
    // A made-up thread id that encodes the priority, 1015 for priority 15. No thread stands behind
    // it, so it must not be joined.
    return pthread_t(1000 + priority);
}

// Value-initialised, so del stays null unless a test fills it in. A null probe is fine only where
// no callback will run, since the callbacks dereference the handle unchecked.
register_task_obj entry(const char* name, Probe* p, bool with_set = true) {
    register_task_obj e{};
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.handle = p;
    e.set_params = with_set ? probe_set : nullptr;
    e.get_params = probe_get;
    e.app = probe_app;
    e.start = probe_start;
    e.priority = 15;
    return e;
}

struct Registry : ::testing::Test {
    pthread_link_handle link = pthread_link_create();
    // Runs after each test, also with a null link when the test has already deleted it; that call
    // just returns -1.
    ~Registry() override { pthread_link_delete(link); }
};

TEST_F(Registry, NullArgumentsAndFullTable) {
    register_task_obj e = entry("x", nullptr);
    EXPECT_EQ(pthread_link_register(nullptr, &e), -1);
    EXPECT_EQ(set2register_task(nullptr, "x", 1, 0), -1);
    EXPECT_EQ(pthread_link_app(nullptr), -1);
    EXPECT_EQ(pthread_link_start_task(nullptr), -1);
    EXPECT_EQ(pthread_link_unregister(nullptr, "x"), -1);
    EXPECT_EQ(pthread_link_delete(nullptr), -1);
    EXPECT_EQ(pthread_link_register(link, nullptr), -1);
    EXPECT_EQ(set2register_task(link, nullptr, 1, 0), -1);
    std::int32_t d = 0;
    EXPECT_EQ(get_from_register_task(link, nullptr, &d, 0), -1);
    EXPECT_EQ(get_from_register_task(link, "x", nullptr, 0), -1);

    // The table holds 128 entries. Each one is built in a local that dies with its loop pass, so
    // the name checks below also show that registering copies the entry.
    for (int i = 0; i < 128; ++i) {
        register_task_obj r = entry(("m" + std::to_string(i)).c_str(), nullptr);
        ASSERT_EQ(pthread_link_register(link, &r), 0);
    }
    // The 129th entry is refused and leaves the count and the stored entries as they were.
    register_task_obj extra = entry("m128", nullptr);
    EXPECT_EQ(pthread_link_register(link, &extra), -1);
    EXPECT_EQ(link->nums, 128);
    EXPECT_STREQ(link->register_table[0].name, "m0");
    EXPECT_STREQ(link->register_table[127].name, "m127");
}

TEST_F(Registry, LookupIsExactAndUnknownNamesDoNothing) {
    Probe p10, p1;
    // The longer name goes in first, so a lookup that compared only the length of the shorter one
    // would stop at slot 0 and hit p10.
    register_task_obj a = entry("D7ctrl10", &p10), b = entry("D7ctrl1", &p1);
    pthread_link_register(link, &a);
    pthread_link_register(link, &b);

    EXPECT_EQ(set2register_task(link, "D7ctrl1", 42, 7), 0);
    EXPECT_EQ(p1.last_set_id, 7);
    EXPECT_EQ(p1.last_set_value, 42);
    EXPECT_EQ(p10.last_set_id, -1);
    // The second argument is the slot: 0 is D7ctrl10, untouched, and 1 is D7ctrl1, marked by the
    // set above.
    EXPECT_EQ(pthread_link_change_flg(link, 0), 0);
    EXPECT_EQ(pthread_link_change_flg(link, 1), 1);

    // Case, prefix and unknown names reach nothing and mark nothing.
    for (const char* n : {"d7ctrl1", "D7ctrl", "D7ctrl100", "nobody"}) {
        EXPECT_EQ(set2register_task(link, n, 5, 1), 0) << n;
        // An unknown name also returns 0, so the return value can't show a miss; the untouched -77
        // does.
        std::int32_t d = -77;
        EXPECT_EQ(get_from_register_task(link, n, &d, 1), 0) << n;
        EXPECT_EQ(d, -77) << n;
    }
    // Slot 1 still carries its mark from the first set, so only slot 0 can reveal a stray one.
    EXPECT_EQ(pthread_link_change_flg(link, 0), 0);

    std::int32_t d = 0;
    EXPECT_EQ(get_from_register_task(link, "D7ctrl1", &d, 3), 0);
    EXPECT_EQ(d, 45);
}

TEST_F(Registry, FoundEntriesActLikeTheNamedCalls) {
    Probe p10, p1;
    register_task_obj a = entry("D7ctrl10", &p10), b = entry("D7ctrl1", &p1);
    pthread_link_register(link, &a);
    pthread_link_register(link, &b);
    register_task_obj* e = pthread_link_find(link, "D7ctrl1");
    // The result points into the table itself, not at a copy. Unregistering moves later entries
    // down, so such a pointer should not be kept across a removal.
    ASSERT_EQ(e, &link->register_table[1]);
    EXPECT_EQ(pthread_link_find(link, "D7ctrl"), nullptr);
    EXPECT_EQ(pthread_link_find(nullptr, "D7ctrl1"), nullptr);
    EXPECT_EQ(pthread_link_find(link, nullptr), nullptr);

    EXPECT_EQ(set2register_entry(e, 42, 7), 0);
    EXPECT_EQ(p1.last_set_id, 7);
    EXPECT_EQ(p1.last_set_value, 42);
    // A set through the entry pointer marks the slot just as a set by name does.
    EXPECT_EQ(pthread_link_change_flg(link, 1), 1);
    EXPECT_EQ(pthread_link_change_flg(link, 0), 0);
    std::int32_t d = 0;
    EXPECT_EQ(get_from_register_entry(e, &d, 3), 0);
    EXPECT_EQ(d, 45);
    EXPECT_EQ(set2register_entry(nullptr, 1, 1), -1);
    EXPECT_EQ(get_from_register_entry(nullptr, &d, 1), -1);
    EXPECT_EQ(get_from_register_entry(e, nullptr, 1), -1);
}

TEST_F(Registry, MarkWithoutSetParamsAndApply) {
    Probe p, q;
    // One entry has no set callback and the other no app callback: the first must still be marked,
    // and the second must still have its mark cleared.
    register_task_obj a = entry("noset", &p, false), b = entry("other", &q);
    b.app = nullptr;
    pthread_link_register(link, &a);
    pthread_link_register(link, &b);

    EXPECT_EQ(pthread_link_app(link), 0);
    EXPECT_EQ(p.apps, 0);  // nothing marked, no app runs

    set2register_task(link, "noset", 3, 1);
    set2register_task(link, "other", 3, 1);
    // Reading a mark leaves it in place, which is why the apply after these two checks still runs
    // the app.
    EXPECT_EQ(pthread_link_change_flg(link, 0), 1);
    EXPECT_EQ(pthread_link_change_flg(link, 1), 1);
    pthread_link_app(link);
    EXPECT_EQ(p.apps, 1);
    EXPECT_EQ(pthread_link_change_flg(link, 0), 0);
    EXPECT_EQ(pthread_link_change_flg(link, 1), 0);  // cleared without an app too
    // With the marks gone, a second apply must not run the app again, so the count stays 1.
    pthread_link_app(link);
    EXPECT_EQ(p.apps, 1);
}

TEST_F(Registry, StartUnregisterAndDelete) {
    Probe p[3];
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        register_task_obj e = entry(names[i], &p[i]);
        e.del = probe_del;
        // Priorities 10, 11 and 12 give each entry its own thread id: slot 0 gets 1010 and slot 2
        // gets 1012, while slot 1 has no start callback and keeps a zero id.
        e.priority = 10 + i;
        if (i == 1) e.start = nullptr;
        pthread_link_register(link, &e);
    }
    EXPECT_EQ(pthread_link_start_task(link), 0);
    EXPECT_EQ(link->register_table[0].id, pthread_t(1010));
    EXPECT_EQ(link->register_table[1].id, pthread_t{});
    EXPECT_EQ(link->register_table[2].id, pthread_t(1012));
    EXPECT_EQ(p[1].starts, 0);

    // An unknown name gives -2, distinct from the -1 for a null link.
    EXPECT_EQ(pthread_link_unregister(link, "zz"), -2);
    EXPECT_EQ(pthread_link_unregister(link, "b"), 0);
    EXPECT_EQ(p[1].dels, 1);
    // Removal closes the gap: c moves from slot 2 to slot 1 and keeps its order after a.
    ASSERT_EQ(link->nums, 2);
    EXPECT_STREQ(link->register_table[0].name, "a");
    EXPECT_STREQ(link->register_table[1].name, "c");
    // Shows that the moved entry kept its handle and callbacks, not just its name.
    set2register_task(link, "c", 9, 2);
    EXPECT_EQ(p[2].last_set_value, 9);

    pthread_link_delete(link);
    // Cleared so that the fixture's destructor doesn't delete the same registry twice.
    link = nullptr;
    // Deleting the registry calls del on the entries still in it; b had its own call when it was
    // unregistered.
    EXPECT_EQ(p[0].dels, 1);
    EXPECT_EQ(p[2].dels, 1);
}

// A mark made while the app runs must survive for the next apply.
pthread_link_handle g_link;
std::atomic<int> g_reentrant_apps{0};
void marking_app(void*) {
    // Only the first run marks its own entry again. Marking on every run would leave a mark after
    // each apply, and the final check for 0 could not hold.
    if (g_reentrant_apps++ == 0) set2register_task(g_link, "self", 1, 0);
}

TEST_F(Registry, MarkDuringAppIsNotLost) {
    g_link = link;
    g_reentrant_apps = 0;
    register_task_obj e{};
    std::snprintf(e.name, sizeof e.name, "self");
    // The handle stays null, so the callback reaches the registry through g_link, which must be
    // set before the first apply.
    e.app = marking_app;
    pthread_link_register(link, &e);
    set2register_task(link, "self", 1, 0);
    pthread_link_app(link);
    EXPECT_EQ(g_reentrant_apps, 1);
    // The apply has to clear the mark before it calls the app; clearing it afterwards would wipe
    // the one made inside the callback and give 0 here.
    EXPECT_EQ(pthread_link_change_flg(link, 0), 1);
    pthread_link_app(link);
    EXPECT_EQ(g_reentrant_apps, 2);
    EXPECT_EQ(pthread_link_change_flg(link, 0), 0);
}

// Writers store a rising value and mark; an applier keeps applying. After
// the writers stop, one more apply must see the last value.
struct Versioned {
    std::atomic<int> stored{0};
    std::atomic<int> applied{0};
};
// The value must be stored before the entry is marked. If the mark came first, an apply in between
// could use it up while still reading the old value.
void v_set(void* h, int, param_value v) { static_cast<Versioned*>(h)->stored = v.i; }
void v_app(void* h) {
    auto* m = static_cast<Versioned*>(h);
    m->applied = m->stored.load();
}

TEST_F(Registry, ConcurrentMarksAreNeverLost) {
    // Repeated because the race depends on timing: one round may never have the last mark land in
    // the middle of an apply.
    for (int round = 0; round < 50; ++round) {
        pthread_link_handle l = pthread_link_create();
        Versioned m;
        register_task_obj e{};
        std::snprintf(e.name, sizeof e.name, "v");
        e.handle = &m;
        e.set_params = v_set;
        e.app = v_app;
        pthread_link_register(l, &e);
        std::atomic<bool> done{false};
        std::thread applier([&] {
            while (!done) pthread_link_app(l);
        });
        std::thread writer([&] {
            for (int i = 1; i <= 2000; ++i) set2register_task(l, "v", i, 0);
        });
        // The writer ends first, so the last mark exists before the applier is told to stop. The
        // apply after both joins then has no competitor: either the applier already took value
        // 2000 or this call does.
        writer.join();
        done = true;
        applier.join();
        pthread_link_app(l);
        ASSERT_EQ(m.applied.load(), 2000) << "round " << round;
        pthread_link_delete(l);
    }
}

}  // namespace
