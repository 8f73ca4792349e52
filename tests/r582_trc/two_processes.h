// The chassis module loaded by the test process (the firmware stand-in)
// and the card application as a second process on one card FPGA model
// file: the card process, and a fixture that starts the module's slot.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/chassis/chassis_sim.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "r582_trc/r582_card.h"
#include "tests/test_tmp.h"

extern char** environ;

namespace r582::test {

inline constexpr int kSlot = 2;
// The card's FPGA accesses cost real time that the scale turns into
// virtual time: under the thread sanitizer they are slow enough to stretch
// past the chassis's waits, so time runs slower there.
#ifdef __SANITIZE_THREAD__
inline constexpr double kScale = 5;
#else
inline constexpr double kScale = 10;
#endif
// A bound for waits on work (the card process's start-up, a loaded host):
// two minutes of real time, well within the test's own timeout, so that a
// wait that never ends shows both consoles.
inline constexpr std::int64_t kLong = std::int64_t(120 * 1000 * kScale);

inline std::string tmp(const std::string& name) {
    return test_tmp() + "/" + name;
}

inline bool eventually(const std::function<bool()>& pred, std::int64_t virtual_ms) {
    std::int64_t end = plat::now_ms() + virtual_ms;
    while (!pred()) {
        if (plat::now_ms() >= end) return false;
        plat::sleep_ms(20);
    }
    return true;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// The card application on the shared model, its output in a file and its
// files below its own root.
class CardProcess {
public:
    void start(const std::string& model, const std::string& log) {
        log_ = log;
        std::string root = tmp("card-root");
        plat::make_dirs(root);
        std::string scale = std::to_string(kScale);
        const char* argv[] = {R582_APP, "--sim",      "--fpga-model", model.c_str(), "--root",
                              root.c_str(), "--scale", scale.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        ASSERT_EQ(posix_spawn(&pid_, R582_APP, &fa, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    // The exit status once the process ended by itself within `virtual_ms`,
    // or -1.
    int wait_exit(std::int64_t virtual_ms) {
        int st = 0;
        bool ended = eventually([&] { return pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_; }, virtual_ms);
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ~CardProcess() { kill_now(); }
    std::string log() const { return read_file(log_); }
    static std::string root() { return tmp("card-root"); }

private:
    pid_t pid_ = -1;
    std::string log_;
};

// Removes the test's folder. The slots of earlier tests of the process
// still run (a slot starts once per process) and may write below it while
// it goes: try again until it is gone.
inline void clear_tmp() {
    std::error_code ec;
    for (int i = 0; i < 100 && (std::filesystem::remove_all(tmp(""), ec), ec); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(ec) << tmp("") << ": " << ec.message();
}

// A slot of the stand-in (2 unless a test picks another: a slot starts once
// per process) with the module loaded, on a model file of its own.
class TwoProcesses : public ::testing::Test {
protected:
    explicit TwoProcesses(int slot = kSlot) : slot_(slot) {}
    void SetUp() override {
        plat::set_time_scale(kScale);
        clear_tmp();
        plat::make_dirs(tmp("chassis-root"));
        plat::set_file_root(tmp("chassis-root"));
        std::string err;
        ASSERT_TRUE(chassis::load_module(R582_TRC_MODULE, "R582_trc_init", &err)) << err;
        model_ = tmp("card" + std::to_string(slot_) + ".fpga");
        ASSERT_TRUE(chassis::start_card_slot(slot_, model_, &err)) << err;
        obj_ = static_cast<std::atomic<R582CardObj*>*>(chassis::module_symbol("r582_g_obj"))[slot_].load();
        set_sem_ = static_cast<SEM_ID*>(chassis::module_symbol("semR582SetVar"))[slot_];
        ASSERT_TRUE(obj_ && set_sem_);
    }
    std::uint32_t link_state() { return std::atomic_ref(obj_->link_state).load(); }
    std::size_t handshakes() { return count(chassis::console_text(), "\xD7\xD3\xBF\xA8\xB9\xA4\xD7\xF7\xD5\xFD\xB3\xA3"); }
    // Changes the card object under the slot's set semaphore.
    void locked(const std::function<void(R582CardObj&)>& fn) {
        semTake(set_sem_, WAIT_FOREVER);
        fn(*obj_);
        semGive(set_sem_);
    }

    int slot_;
    std::string model_;
    R582CardObj* obj_ = nullptr;
    SEM_ID set_sem_ = nullptr;
};

}  // namespace r582::test
