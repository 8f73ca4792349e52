// The test programs' folder: without R582_TEST_TMP each process has its
// own, which its forked children share and which goes when it ends; with it,
// that folder, left in place.
#include "tests/test_tmp.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A process that takes its folder with the environment given, writes a file
// in it, checks that a forked child that ends through exit gets the same one
// and leaves it, reports it on a pipe and ends through exit once told to.
struct Taker {
    pid_t pid = -1;
    int report = -1, go = -1;

    Taker(const char* test_tmp, const std::string& tmpdir) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(up[0]);
            close(down[1]);
            if (test_tmp) setenv("R582_TEST_TMP", test_tmp, 1);
            else unsetenv("R582_TEST_TMP");
            setenv("TMPDIR", tmpdir.c_str(), 1);
            const std::string dir = r582::test::test_tmp();
            std::ofstream(dir + "/file") << "x";
            pid_t child = fork();
            if (child == 0) std::exit(r582::test::test_tmp() == dir ? 0 : 1);
            int st = -1;
            waitpid(child, &st, 0);
            std::string line = dir + (st == 0 && fs::exists(dir + "/file") ? "\n" : " lost\n");
            if (write(up[1], line.data(), line.size()) != ssize_t(line.size())) std::_Exit(1);
            char c;
            if (read(down[0], &c, 1) != 1) std::_Exit(1);
            std::exit(0);
        }
        close(up[1]);
        close(down[0]);
        report = up[0];
        go = down[1];
    }
    std::string folder() const {
        std::string s;
        char c;
        while (read(report, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    int end() {
        char c = 1;
        if (write(go, &c, 1) != 1) return -1;
        int st = -1;
        waitpid(pid, &st, 0);
        close(report);
        close(go);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

// The children's TMPDIR and given folders, below the parent's own
// R582_TEST_TMP (ctest's), removed after each test.
class TestTmp : public ::testing::Test {
protected:
    const char* given = std::getenv("R582_TEST_TMP");
    const fs::path root =
        (given ? fs::path(given) : fs::temp_directory_path()) / ("test_tmp-" + std::to_string(getpid()));
    void TearDown() override { fs::remove_all(root); }
    std::string scratch(const std::string& name) const {
        fs::remove_all(root / name);
        fs::create_directories(root / name);
        return fs::canonical(root / name).string();
    }
};

TEST_F(TestTmp, WithoutTheVariableTwoProcessesAtOnceHaveFoldersOfTheirOwnGoneAtTheirEnd) {
    const std::string tmpdir = scratch("own");
    Taker a(nullptr, tmpdir), b(nullptr, tmpdir);
    ASSERT_GT(a.pid, 0);
    ASSERT_GT(b.pid, 0);
    const std::string da = a.folder(), db = b.folder();
    EXPECT_NE(da, db);
    for (const std::string& d : {da, db}) {
        EXPECT_EQ(fs::path(d).parent_path(), tmpdir) << d;
        EXPECT_TRUE(fs::exists(d + "/file")) << d << ": lost, or a forked child's end took it";
    }
    EXPECT_EQ(a.end(), 0);
    EXPECT_FALSE(fs::exists(da));
    EXPECT_TRUE(fs::exists(db + "/file")) << "one process's end took the other's folder";
    EXPECT_EQ(b.end(), 0);
    EXPECT_FALSE(fs::exists(db));
}

TEST_F(TestTmp, TheVariablesFolderIsTakenAndLeft) {
    const std::string given = scratch("given"), tmpdir = scratch("unused");
    Taker a(given.c_str(), tmpdir);
    ASSERT_GT(a.pid, 0);
    EXPECT_EQ(a.folder(), given);
    EXPECT_EQ(a.end(), 0);
    EXPECT_TRUE(fs::exists(given + "/file"));
    EXPECT_TRUE(fs::is_empty(tmpdir));
}

}  // namespace
