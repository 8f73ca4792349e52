// Command seam: programs run from an argument vector, never a shell string,
// so no outside value can change what runs.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace r582::plat {

struct CommandResult {
    int status = -1;     // exit status; -1 (or 127 from the child) when the program could not run or its status was lost
    std::string output;  // standard output when captured
};

// How one command runs. The working folder is the child's own: changing
// the folder of this multithreaded process would move every thread.
struct RunOptions {
    std::string dir;       // working folder (a host path); empty: the process's own
    bool capture = false;  // standard output into the result
    // Standard output handed over piece by piece as it comes (not kept in
    // the result), for output too long to hold.
    std::function<void(const char* data, std::size_t n)> sink;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual CommandResult run(const std::vector<std::string>& argv, bool capture_output) = 0;
    // The same with a working folder or an output sink. A runner that has
    // no folders of its own refuses a command that names one.
    virtual CommandResult run_with(const std::vector<std::string>& argv, const RunOptions& opt);
};

// Runs programs with posix_spawnp; PATH lookup, no shell.
class ProcessRunner : public CommandRunner {
public:
    CommandResult run(const std::vector<std::string>& argv, bool capture_output) override;
    CommandResult run_with(const std::vector<std::string>& argv, const RunOptions& opt) override;
};

// What a command would do to the machine itself, whatever its spelling
// (a path, busybox, systemctl, init, shutdown).
enum class MachineAction { none, reboot, halt };
MachineAction machine_action(const std::vector<std::string>& argv);

// A program the host runner lets through: the programs the card
// application runs, as it spells them, each only in the forms the card
// uses; with a file root set, every file and folder a command names (and
// its working folder) must lie below the root. A name that is a fixed path
// ("/opt/...") is matched as it resolves below the file root.
struct AllowedProgram {
    const char* name;
    bool (*args_ok)(const std::vector<std::string>& argv);
};
// The list; a new program the card runs is added here.
const std::vector<AllowedProgram>& host_allowed_programs();
bool host_allows(const std::vector<std::string>& argv);

// The host's runner. It never lets a command reach the machine's power:
// reboot in any spelling goes to the reboot hook (default: end the process
// with kRebootExitStatus through std::quick_exit); every program that is not the card's, a halt or
// power-off among them, is refused with a log line and status -1. The most
// recent commands are recorded, refused ones included.
class HostRunner : public CommandRunner {
public:
    static constexpr int kRebootExitStatus = 86;
    static constexpr std::size_t kHistoryMax = 256;
    explicit HostRunner(CommandRunner* inner = nullptr);
    CommandResult run(const std::vector<std::string>& argv, bool capture_output) override;
    CommandResult run_with(const std::vector<std::string>& argv, const RunOptions& opt) override;
    void set_reboot_hook(std::function<void()> hook);
    std::vector<std::vector<std::string>> history() const;

private:
    CommandRunner* inner_;
    ProcessRunner own_;
    std::function<void()> reboot_hook_;
    mutable std::mutex mu_;
    std::vector<std::vector<std::string>> history_;
};

// The process's runner, chosen by the composition root (default: a HostRunner).
CommandRunner& runner();
void set_runner(CommandRunner* r);  // nullptr restores the default

}  // namespace r582::plat
