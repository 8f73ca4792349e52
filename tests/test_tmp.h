// The folder a test program keeps its files below: R582_TEST_TMP when set
// (ctest gives each test one of its own), else a folder of the process's own
// in the temporary folder ($TMPDIR, else /tmp), made on first use and
// removed when the process ends through exit, so that two programs run by
// hand at once never wipe each other's files. Children are handed paths in
// it; a forked child that asks gets its parent's folder.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace r582::test {

namespace test_tmp_detail {

// Storage of its own: the removal runs after other statics are gone.
inline char g_dir[4096];
inline pid_t g_owner = 0;  // 0: R582_TEST_TMP's folder, never removed

inline void remove_own() {
    if (g_owner != getpid()) return;  // a forked child's end leaves its parent's folder alone
    // Threads still running may add a file while it goes: again while it is there.
    std::error_code ec;
    for (int i = 0; i < 5 && std::filesystem::exists(g_dir, ec); ++i) std::filesystem::remove_all(g_dir, ec);
}

inline bool choose() {
    std::string d;
    if (const char* t = std::getenv("R582_TEST_TMP"); t && *t) {
        d = t;
    } else {
        const char* base = std::getenv("TMPDIR");
        d = std::string(base && *base ? base : "/tmp") + "/r582_test." + std::to_string(getpid());
        std::error_code ec;
        std::filesystem::remove_all(d, ec);  // left by an earlier process of this pid
        g_owner = getpid();
        std::atexit(remove_own);
    }
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    if (d.size() >= sizeof g_dir) std::abort();
    std::memcpy(g_dir, d.c_str(), d.size() + 1);
    return true;
}

}  // namespace test_tmp_detail

inline std::string test_tmp() {
    static const bool chosen = test_tmp_detail::choose();
    (void)chosen;
    return test_tmp_detail::g_dir;
}

}  // namespace r582::test
