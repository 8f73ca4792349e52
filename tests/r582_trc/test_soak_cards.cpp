// The soak's judgement of its card processes: the ends the stand-in's card
// runner records, which of them nobody asked for, the sanitizer reports in
// a card log, and a card link that hangs while its process lives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/chassis/card_run.h"
#include "tests/r582_trc/soak/soak_cards.h"
#include "tests/test_tmp.h"

using namespace r582;
namespace fs = std::filesystem;

namespace {

std::string tmp_dir(const std::string& name) {
    const fs::path d = fs::path(r582::test::test_tmp()) / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d.string();
}

// A stand-in card application: a shell script that ignores the card's
// arguments.
std::string script(const std::string& dir, const std::string& body) {
    const std::string path = dir + "/app.sh";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

bool wait_gone(int slot) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (chassis::card_pid(slot) > 0)
        if (std::chrono::steady_clock::now() > end) return false;
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
}

chassis::CardExit exit_status(int status, int asked = 0, bool stopped = false) {
    chassis::CardExit e;
    e.status = status;
    e.asked = asked;
    e.stopped = stopped;
    return e;
}
constexpr int exited(int code) { return code << 8; }

}  // namespace

// One process that dies by itself and one the run kills: each end with its
// slot, start, log and status, and only the kill marked as asked for.
TEST(CardRunEnds, RecordsEachEndAndWhetherItWasAsked) {
    const std::string dir = tmp_dir("ends");
    std::string err;
    ASSERT_TRUE(chassis::start_card_process(0, {script(dir, "echo dying; exit 3"), dir, 1, false}, &err)) << err;
    ASSERT_TRUE(wait_gone(0));
    ASSERT_TRUE(chassis::start_card_process(1, {script(dir, "exec sleep 600"), dir, 1, false}, &err)) << err;
    const pid_t pid = chassis::card_pid(1);
    EXPECT_FALSE(chassis::kill_card_process(1, pid + 1, SIGKILL));  // not the slot's process
    ASSERT_TRUE(chassis::kill_card_process(1, pid, SIGKILL));
    ASSERT_TRUE(wait_gone(1));

    const auto ends = chassis::card_exits();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].slot, 0);
    EXPECT_EQ(ends[0].start, 1);
    EXPECT_EQ(ends[0].asked, 0);
    EXPECT_EQ(ends[0].describe(), "exit status 3");
    EXPECT_EQ(ends[0].log, chassis::slot_dir(dir, 0) + "/card-1.log");
    std::ifstream log(ends[0].log);
    std::string first;
    std::getline(log, first);
    EXPECT_EQ(first, "dying");
    EXPECT_EQ(ends[1].slot, 1);
    EXPECT_EQ(ends[1].pid, pid);
    EXPECT_EQ(ends[1].asked, SIGKILL);
    EXPECT_EQ(ends[1].describe(), "killed by signal 9");
    EXPECT_EQ(soak::unasked_end(ends[0], 0), "nobody asked for it");
    EXPECT_EQ(soak::unasked_end(ends[1], 0), "");
}

TEST(CardRunEnds, WhichEndsNobodyAskedFor) {
    struct Case {
        const char* what;
        chassis::CardExit e;
        int reboots;
        bool asked;
    } cases[] = {
        {"abort", exit_status(SIGABRT), 0, false},
        {"segfault", exit_status(SIGSEGV), 1, false},
        {"clean exit", exit_status(exited(0)), 0, false},
        {"reboot after an update", exit_status(exited(soak::kRebootStatus)), 1, true},
        {"reboot without one", exit_status(exited(soak::kRebootStatus)), 0, false},
        {"reboot after an update as a kill was sent", exit_status(exited(soak::kRebootStatus), SIGKILL), 1, true},
        {"... without an update", exit_status(exited(soak::kRebootStatus), SIGKILL), 0, false},
        {"the kill sent", exit_status(SIGKILL, SIGKILL), 0, true},
        {"an abort before the kill landed", exit_status(SIGABRT, SIGKILL), 0, false},
        {"stop: clean", exit_status(exited(0), SIGTERM, true), 0, true},
        {"stop: killed after the grace", exit_status(SIGKILL, SIGTERM, true), 0, true},
        {"stop: sanitizer's exit status", exit_status(exited(1), SIGTERM, true), 0, false},
        {"stop: aborted", exit_status(SIGABRT, SIGTERM, true), 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(soak::unasked_end(c.e, c.reboots).empty(), c.asked) << c.what;
}

TEST(SoakCardLog, FindsEachSanitizersReport) {
    const std::string dir = tmp_dir("log");
    const std::string log = dir + "/card-1.log";
    std::ofstream(log) << "card: D7ctrl3 video bit rate now 4000\n"
                       << "==12==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602\n"
                       << "x.cpp:3:5: runtime error: signed integer overflow\n"
                       << "WARNING: ThreadSanitizer: data race (pid=12)\n"
                       << "==12==ERROR: LeakSanitizer: detected memory leaks\n"
                       << "sim: registry read out\n";
    const auto r = soak::sanitizer_reports(log, 10);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_NE(r[0].find("heap-buffer-overflow"), std::string::npos);
    EXPECT_NE(r[3].find("LeakSanitizer"), std::string::npos);
    EXPECT_EQ(soak::sanitizer_reports(log, 2).size(), 2u);
    EXPECT_TRUE(soak::sanitizer_reports(dir + "/none.log", 10).empty());
}

// Link states: 0 up, 3 lost; the alarm is the card-lost alarm.
TEST(SoakLinkHang, FailsOnlyALinkLostUnderALivingUnexcusedProcess) {
    soak::LinkHang h;
    EXPECT_EQ(h.step(2, false, 3, false, 100, 1), "") << "never up yet: the start";
    EXPECT_EQ(h.step(2, false, 0, false, 100, 1), "");
    // A silence the soak made: excused until the link is up again, alarm
    // cleared too.
    EXPECT_EQ(h.step(2, true, 3, true, 100, 1), "");
    EXPECT_EQ(h.step(2, false, 3, true, 100, 1), "");
    EXPECT_EQ(h.step(2, false, 0, true, 100, 1), "");
    EXPECT_EQ(h.step(2, false, 0, false, 100, 1), "");
    // A new process (the old one died): not this check's.
    EXPECT_EQ(h.step(2, false, 3, false, 101, 2), "");
    EXPECT_EQ(h.step(2, false, 0, false, 101, 2), "");
    // Lost while the process it linked with lives: once.
    const std::string f = h.step(2, false, 3, false, 101, 2);
    EXPECT_NE(f.find("slot 2"), std::string::npos) << f;
    EXPECT_NE(f.find("101 (start 2)"), std::string::npos) << f;
    EXPECT_EQ(h.step(2, false, 3, true, 101, 2), "");
    // Back up: held to it again.
    EXPECT_EQ(h.step(2, false, 0, false, 101, 2), "");
    EXPECT_NE(h.step(2, false, 0, true, 101, 2), "") << "the alarm alone";
}

// Link states 1 and 2 are a firmware update under way, which raises the
// alarm when it runs long; the excuse holds until the link is up again.
TEST(SoakLinkHang, AnUpdateUnderWayIsNoLoss) {
    struct Case {
        const char* what;
        int state;
        bool alarm;
        bool lost;
    } cases[] = {
        {"update sending, alarm", 1, true, false},  {"update installing, alarm", 2, true, false},
        {"update sending", 1, false, false},        {"up, alarm alone", 0, true, true},
        {"lost", 3, false, true},                   {"lost, alarm", 3, true, true},
    };
    for (const auto& c : cases) {
        soak::LinkHang h;
        ASSERT_EQ(h.step(1, false, 0, false, 100, 1), "");
        EXPECT_EQ(!h.step(1, false, c.state, c.alarm, 100, 1).empty(), c.lost) << c.what;
    }
    soak::LinkHang h;
    ASSERT_EQ(h.step(1, false, 0, false, 100, 1), "");
    EXPECT_EQ(h.step(1, false, 1, true, 100, 1), "");
    EXPECT_EQ(h.step(1, false, 3, true, 100, 1), "") << "the update's loss, still excused";
    EXPECT_EQ(h.step(1, false, 0, true, 100, 1), "") << "not up until the alarm clears";
    EXPECT_EQ(h.step(1, false, 0, false, 100, 1), "");
    EXPECT_NE(h.step(1, false, 0, true, 100, 1), "") << "the excuse ended with the link up";
}

TEST(SoakNearBounds, KeepsEachOnesLongestFromFortyPercent) {
    soak::NearBounds n;
    n.note("op1", "op1 short", 23000, 60000);  // under 40 %
    n.note("op1", "op1 first", 25000, 60000);
    n.note("op1", "op1 longer", 29000, 60000);
    n.note("op1", "op1 shorter again", 26000, 60000);
    n.note("task", "task sending", 400000, 422000);
    const auto l = n.lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "400.0 s of 422 s: task sending");
    EXPECT_EQ(l[1], "29.0 s of 60 s: op1 longer");
}

// A file exchange's result against the faults of its try, for both file
// works: a refusal stands when a fault touched the slot during the try or
// an earlier exchange was still pending, and a hostile firmware archive
// must not be taken.
TEST(SoakFileWork, EachExchangeIsJudgedByItsFaultsAndWhatWasPending) {
    const soak::SlotFaults calm{2, 1, 3, 0, 4};
    soak::SlotFaults killed = calm, held = calm, damaged = calm, damaged_up = calm, restarted = calm;
    ++killed.ends;
    ++held.holds;
    ++damaged.damaged;
    ++damaged_up.damaged_up;
    ++restarted.starts;
    struct Case {
        const char* what;
        const char* kind;
        bool hostile, firmware;
        const char* result;
        bool queued;
        soak::SlotFaults after;
        const char* fails;  // "" none
    } cases[] = {
        {"a good logo taken", "logo", false, false, "ok", false, calm, ""},
        {"a good logo refused, nothing explains it", "logo", false, false, "refused", false, calm,
         "file exchange logo refused with no fault of the soak's on the slot during it"},
        {"a log refused", "log", false, false, "refused", false, calm,
         "file exchange log refused with no fault of the soak's on the slot during it"},
        {"... its card killed meanwhile", "log", false, false, "refused", false, killed, ""},
        {"... its line held", "firmware", false, true, "refused", false, held, ""},
        {"... a frame to the card damaged", "logo", false, false, "refused", false, damaged, ""},
        {"... a frame to the chassis damaged", "log", false, false, "refused", false, damaged_up, ""},
        {"... its card started again", "firmware", false, true, "refused", false, restarted, ""},
        {"... an earlier exchange still pending", "logo", false, false, "refused", true, calm, ""},
        {"no answer is counted, not failed", "firmware", false, true, "no answer", false, calm, ""},
        {"lost with its card", "log", false, false, "lost with its card", false, calm, ""},
        {"a hostile firmware refused", "firmware (hostile)", true, true, "refused", false, calm, ""},
        {"a hostile firmware taken", "firmware (hostile)", true, true, "ok", false, calm,
         "a hostile firmware archive was taken"},
        {"... the answer an earlier one's", "firmware (hostile)", true, true, "ok", true, calm, ""},
        {"a hostile logo is answered before it is unpacked", "logo (hostile)", true, false, "ok", false, calm, ""},
        {"a hostile logo refused", "logo (hostile)", true, false, "refused", false, calm, ""},
    };
    for (const Case& c : cases) {
        soak::Exchange e;
        e.what = c.kind;
        e.hostile = c.hostile;
        e.firmware = c.firmware;
        e.result = c.result;
        e.queued = c.queued;
        e.before = calm;
        e.after = c.after;
        const std::vector<std::string> got = soak::judge_exchange(e);
        EXPECT_EQ(got, *c.fails ? std::vector<std::string>{c.fails} : std::vector<std::string>{}) << c.what;
        if (!c.hostile) {
            EXPECT_EQ(soak::hold_refusal(e), c.fails) << c.what;
        }
    }
}

// A chassis frame written over an unread one: the line held, the card away
// (the model's record, or inside a kill span up to the next handshake),
// else nothing explains it.
TEST(SoakOverwrites, EachIsExplainedByAHeldLineOrACardAwayOrNothing) {
    const std::vector<soak::Span> kills = {{1000, 2000}, {5000, -1}};
    struct Case {
        const char* what;
        bool held, away;
        std::int64_t at;
        soak::OverwriteCause want;
    } cases[] = {
        {"on a held line", true, false, 3000, soak::OverwriteCause::held},
        {"held, the card away too", true, true, 3000, soak::OverwriteCause::held},
        {"the card never looked again", false, true, 3000, soak::OverwriteCause::away},
        {"inside a kill span", false, false, 1500, soak::OverwriteCause::away},
        {"at a kill span's end", false, false, 2000, soak::OverwriteCause::away},
        {"just past a kill span's end", false, false, 2001, soak::OverwriteCause::unexplained},
        {"just before a kill", false, false, 999, soak::OverwriteCause::unexplained},
        {"in a kill not yet ended", false, false, 90000, soak::OverwriteCause::away},
        {"the card there, the line free", false, false, 3000, soak::OverwriteCause::unexplained},
    };
    for (const Case& c : cases) EXPECT_EQ(soak::overwrite_cause(c.held, c.away, c.at, kills), c.want) << c.what;
    EXPECT_EQ(soak::overwrite_cause(false, false, 3000, {}), soak::OverwriteCause::unexplained);
}

// The store check: a try that saved and loaded and whose block differs in
// no byte keeps the block; else a second try decides.
TEST(SoakStore, ASecondTryDecidesAndEveryPartOfItCounts) {
    const soak::StoreTry kept{0, 0, 0}, differs{0, 0, 12}, unsaved{-1, 0, 0}, unloaded{0, -1, 0};
    struct Case {
        const char* what;
        std::vector<soak::StoreTry> tries;
        bool kept;
        std::size_t made;
    } cases[] = {
        {"kept at once", {kept}, true, 1},
        {"a correction saved between: kept on the second", {differs, kept}, true, 2},
        {"bytes differ twice", {differs, differs}, false, 2},
        {"the save fails, then kept", {unsaved, kept}, true, 2},
        {"the save fails twice", {unsaved, unsaved}, false, 2},
        {"the load fails twice", {unloaded, unloaded}, false, 2},
        {"differs, then the load fails", {differs, unloaded}, false, 2},
        {"no third try", {differs, differs, kept}, false, 2},
    };
    for (const Case& c : cases) {
        std::size_t made = 0;
        soak::StoreTry last;
        EXPECT_EQ(soak::store_kept([&] { return c.tries.at(made++); }, &last), c.kept) << c.what;
        EXPECT_EQ(made, c.made) << c.what;
        EXPECT_EQ(last.bytes, c.tries[made - 1].bytes) << c.what;
    }
}
