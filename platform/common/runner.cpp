#include "platform/common/runner.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

extern char** environ;

namespace r582::plat {

CommandResult ProcessRunner::run(const std::vector<std::string>& argv, bool capture) {
    CommandResult res;
    if (argv.empty()) return res;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipefd[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (capture) {
        if (pipe2(pipefd, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&fa);
            return res;
        }
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (capture) close(pipefd[1]);
    if (rc != 0) {
        if (capture) close(pipefd[0]);
        return res;
    }
    if (capture) {
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) res.output.append(buf, std::size_t(n));
        }
        close(pipefd[0]);
    }
    int st = 0;
    pid_t w;
    while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    // No status to be had (e.g. SIGCHLD ignored): the result is unknown, not 0.
    if (w != pid) return res;
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return res;
}

HostRunner::HostRunner(CommandRunner* inner) : inner_(inner ? inner : &own_) {}

void HostRunner::set_reboot_hook(std::function<void()> hook) {
    std::lock_guard lk(mu_);
    reboot_hook_ = std::move(hook);
}

std::vector<std::vector<std::string>> HostRunner::history() const {
    std::lock_guard lk(mu_);
    return history_;
}

CommandResult HostRunner::run(const std::vector<std::string>& argv, bool capture) {
    std::function<void()> hook;
    {
        std::lock_guard lk(mu_);
        // Recent commands only: a card left running must not grow it for ever.
        if (history_.size() >= kHistoryMax) history_.erase(history_.begin());
        history_.push_back(argv);
        hook = reboot_hook_;
    }
    if (!argv.empty() && (argv[0] == "reboot" || argv[0] == "/sbin/reboot")) {
        if (hook) {
            hook();
        } else {
            std::fflush(nullptr);
            std::_Exit(kRebootExitStatus);
        }
        return {0, {}};
    }
    return inner_->run(argv, capture);
}

namespace {
std::mutex g_mu;
CommandRunner* g_runner = nullptr;
}  // namespace

CommandRunner& runner() {
    static HostRunner fallback;
    std::lock_guard lk(g_mu);
    return g_runner ? *g_runner : fallback;
}

void set_runner(CommandRunner* r) {
    std::lock_guard lk(g_mu);
    g_runner = r;
}

}  // namespace r582::plat
