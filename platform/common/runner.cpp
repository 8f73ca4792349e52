/*
 * Turns an argument vector into a child process and, on the host, puts a gate in front of it.
 * HostRunner::run_with records a command, has machine_action sort it into reboot, halt or neither,
 * and passes it to the inner runner only if host_allows accepts its spelling and arguments.
 * ProcessRunner::run_with then spawns it, drains its output through a pipe and turns the wait
 * status into a number. Both run() methods only wrap their run_with. runner() hands out the runner
 * installed by set_runner, or else a HostRunner built on first use.
 */
#include "platform/common/runner.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

#include <algorithm>
#include <string_view>

#include "platform/common/fileroot.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

extern char** environ;

namespace r582::plat {

CommandResult CommandRunner::run_with(const std::vector<std::string>& argv, const RunOptions& opt) {
    // Running in the wrong folder could touch the wrong files, so the command is dropped and the
    // default status -1 returned.
    if (!opt.dir.empty()) {
        LOG_ERR("command refused, this runner has no working folders: %s", argv.empty() ? "" : argv[0].c_str());
        return {};
    }
    // run() knows no sink, so the output is collected whole and handed over in one piece after the
    // command has ended.
    CommandResult res = run(argv, opt.capture || bool(opt.sink));
    if (opt.sink) {
        opt.sink(res.output.data(), res.output.size());
        if (!opt.capture) res.output.clear();
    }
    return res;
}

CommandResult ProcessRunner::run(const std::vector<std::string>& argv, bool capture) {
    RunOptions opt;
    opt.capture = capture;
    return run_with(argv, opt);
}

CommandResult ProcessRunner::run_with(const std::vector<std::string>& argv, const RunOptions& opt) {
    CommandResult res;
    if (argv.empty()) return res;
    // The pointers refer into argv's strings, which outlive the spawn; the closing null ends the
    // list for exec.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const bool capture = opt.capture || bool(opt.sink);
    int pipefd[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (capture) {
        if (pipe2(pipefd, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&fa);
            return res;
        }
        // The duplicate on standard output does not inherit O_CLOEXEC, so it survives the exec
        // while both original pipe ends close in the child.
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    }
    if (!opt.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.dir.c_str());
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or the read loop below would never see end of file after
    // the child exits.
    if (capture) close(pipefd[1]);
    if (rc != 0) {
        if (capture) close(pipefd[0]);
        return res;
    }
    if (capture) {
        char buf[4096];
        ssize_t n;
        // Output is drained before waitpid because a child blocked on a full pipe would never
        // exit. The sink runs on the calling thread, so a slow one holds the child back too.
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n <= 0) continue;
            if (opt.sink) opt.sink(buf, std::size_t(n));
            if (opt.capture) res.output.append(buf, std::size_t(n));
        }
        close(pipefd[0]);
    }
    int st = 0;
    pid_t w;
    while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    // No status to be had (e.g. SIGCHLD ignored): the result is unknown, not 0.
    if (w != pid) return res;
    // Exit code 3 stays 3; death by signal 9 becomes 128 + 9 = 137, the shell convention.
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return res;
}

// A runner passed in stays the caller's and must outlive this object. Pointing at own_ holds
// because the mutex member makes the class uncopyable.
HostRunner::HostRunner(CommandRunner* inner) : inner_(inner ? inner : &own_) {}

void HostRunner::set_reboot_hook(std::function<void()> hook) {
    std::lock_guard lk(mu_);
    reboot_hook_ = std::move(hook);
}

std::vector<std::vector<std::string>> HostRunner::history() const {
    std::lock_guard lk(mu_);
    return history_;
}

namespace {

std::string_view base_name(std::string_view p) {
    std::size_t k = p.rfind('/');
    return k == std::string_view::npos ? p : p.substr(k + 1);
}

// Starts at index 1, so the program's own name never counts as an argument.
bool has_arg(const std::vector<std::string>& argv, std::initializer_list<std::string_view> any) {
    for (std::size_t i = 1; i < argv.size(); ++i)
        for (std::string_view a : any)
            if (argv[i] == a) return true;
    return false;
}

// "busybox reboot" is the applet "reboot": the check looks at the applet.
std::vector<std::string> applet_of(const std::vector<std::string>& argv) {
    // Strips one leading word: "busybox tar -tzf a" becomes "tar -tzf a". A bare "busybox" becomes
    // an empty vector, which host_allows refuses.
    if (!argv.empty() && base_name(argv[0]) == "busybox") return {argv.begin() + 1, argv.end()};
    return argv;
}

std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

// A file a command names: below the file root when one is set.
bool path_ok(const std::string& p) { return !p.empty() && inside_file_root(p); }

bool one_of(const std::string& a, std::initializer_list<std::string_view> any) {
    return std::find(any.begin(), any.end(), a) != any.end();
}

// tar, only as the card runs it: listing an archive, and unpacking a logo
// archive into its staging folder without taking owners or modes from it.
// Any other option could run programs or write elsewhere.
bool tar_args_ok(const std::vector<std::string>& argv) {
    // Fixing the exact count and position of the words leaves no room for a further option: three
    // words list, seven unpack.
    if (argv.size() == 3) return one_of(argv[1], {"-tzf", "-tjf"}) && path_ok(argv[2]);
    return argv.size() == 7 && one_of(argv[1], {"-xzf", "-xjf"}) && path_ok(argv[2]) && argv[3] == "-C" &&
           path_ok(argv[4]) && argv[5] == "--no-same-owner" && argv[6] == "--no-same-permissions";
}

// A decompressor writing one archive to its output.
bool decompress_args_ok(const std::vector<std::string>& argv) {
    return argv.size() == 3 && argv[1] == "-dc" && path_ok(argv[2]);
}

// The card only asks ifconfig what the interfaces are; changing them would
// change the host's network.
bool no_args(const std::vector<std::string>& argv) { return argv.size() == 1; }

// Prefix and name must fill the whole string, so "/usr/bin/tar" matches with 9 + 3 characters,
// while "/tmp/tar" or "/usr/bin/../tar" does not.
bool system_dir_spelling(std::string_view p, std::string_view name) {
    for (std::string_view dir : {"/bin/", "/usr/bin/", "/sbin/", "/usr/sbin/"})
        if (p.size() == dir.size() + name.size() && p.substr(0, dir.size()) == dir && p.substr(dir.size()) == name)
            return true;
    return false;
}

}  // namespace

// Arguments that are not understood lean towards halt, which the host runner refuses, rather than
// towards none.
MachineAction machine_action(const std::vector<std::string>& argv_in) {
    std::vector<std::string> argv = applet_of(argv_in);
    if (argv.empty()) return MachineAction::none;
    std::string_view prog = base_name(argv[0]);
    if (prog == "reboot") return has_arg(argv, {"-p", "--poweroff"}) ? MachineAction::halt : MachineAction::reboot;
    if (prog == "halt" || prog == "poweroff")
        return has_arg(argv, {"--reboot"}) ? MachineAction::reboot : MachineAction::halt;
    if (prog == "shutdown") {
        for (std::size_t i = 1; i < argv.size(); ++i) {
            std::string_view a = argv[i];
            // An r anywhere in a short option cluster means reboot, as in "shutdown -r now". The
            // test on the second dash keeps "--poweroff", which also contains an r, from counting.
            if (a == "--reboot" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('r') != a.npos))
                return MachineAction::reboot;
        }
        return MachineAction::halt;
    }
    if (prog == "init" || prog == "telinit") {
        // "init 6" is a reboot; any other argument, such as 0 or 1, counts as halt. A bare "init"
        // is none and then fails the allow list.
        if (has_arg(argv, {"6"})) return MachineAction::reboot;
        return argv.size() > 1 ? MachineAction::halt : MachineAction::none;
    }
    if (prog == "systemctl") {
        // The verb may stand behind options, so every argument is searched: "systemctl --no-block
        // reboot" is found as well.
        if (has_arg(argv, {"reboot", "kexec", "soft-reboot"})) return MachineAction::reboot;
        if (has_arg(argv, {"halt", "poweroff", "suspend", "hibernate", "hybrid-sleep", "suspend-then-hibernate",
                           "rescue", "emergency", "isolate", "default"}))
            return MachineAction::halt;
    }
    return MachineAction::none;
}

const std::vector<AllowedProgram>& host_allowed_programs() {
    // The programs the card application runs: archive listing and logo
    // unpacking, the decompressors, the network query and the card's log
    // script (removals, copies, folders and digests it does itself).
    static const std::vector<AllowedProgram> kPrograms = {
        {"tar", tar_args_ok},      {"gzip", decompress_args_ok},         {"bzip2", decompress_args_ok},
        {"ifconfig", no_args},     {"/opt/autorun/app/log/log.sh", no_args},
    };
    return kPrograms;
}

bool host_allows(const std::vector<std::string>& argv_in) {
    std::vector<std::string> argv = applet_of(argv_in);
    if (argv.empty()) return false;
    for (const AllowedProgram& p : host_allowed_programs()) {
        std::string_view name = p.name;
        bool spelled;
        if (name[0] == '/') {
            // Below the file root only: the host's own file of that name is not the card's.
            std::string below_root = host_path(name);
            // An empty result from host_path must not match an empty argv[0].
            spelled = !below_root.empty() && argv[0] == below_root;
        } else {
            spelled = argv[0] == name || system_dir_spelling(argv[0], name);
        }
        // The first entry whose name matches decides alone. The check gets the stripped vector, so
        // argv[1] is the first option with or without busybox.
        if (spelled) return p.args_ok(argv);
    }
    return false;
}

CommandResult HostRunner::run(const std::vector<std::string>& argv, bool capture) {
    RunOptions opt;
    opt.capture = capture;
    return run_with(argv, opt);
}

CommandResult HostRunner::run_with(const std::vector<std::string>& argv, const RunOptions& opt) {
    std::function<void()> hook;
    {
        std::lock_guard lk(mu_);
        // Recent commands only: a card left running must not grow it for ever.
        if (history_.size() >= kHistoryMax) history_.erase(history_.begin());
        history_.push_back(argv);
        // The hook is copied under the lock and called after its release, so it may itself call
        // history() or set_reboot_hook() without deadlocking on mu_.
        hook = reboot_hook_;
    }
    // This comes before the allow list because reboot is not on that list and would be refused
    // instead of reaching the hook.
    MachineAction act = machine_action(argv);
    if (act == MachineAction::reboot) {
        if (hook) {
            hook();
        } else {
            // quick_exit does not flush the standard streams, so buffered output would be lost
            // without this.
            std::fflush(nullptr);
            std::quick_exit(kRebootExitStatus);  // no static destructors under running threads
        }
        // When the hook returns, the caller sees a reboot command that succeeded.
        return {0, {}};
    }
    if (act == MachineAction::halt || !host_allows(argv) || (!opt.dir.empty() && !inside_file_root(opt.dir))) {
        LOG_ERR("command refused on the host, not one the card runs: %s", joined(argv).c_str());
        return {-1, {}};
    }
    // The inner runner gets the vector as the caller spelled it, a leading busybox included.
    return inner_->run_with(argv, opt);
}

namespace {
std::mutex g_mu;
CommandRunner* g_runner = nullptr;
}  // namespace

CommandRunner& runner() {
    static HostRunner fallback;
    // The lock covers only the pointer. A runner installed with set_runner must outlive every call
    // made through a reference handed out here.
    std::lock_guard lk(g_mu);
    return g_runner ? *g_runner : fallback;
}

void set_runner(CommandRunner* r) {
    std::lock_guard lk(g_mu);
    g_runner = r;
}

}  // namespace r582::plat
