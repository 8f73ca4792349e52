// Named-semaphore seam: every POSIX named semaphore of the card goes
// through one NamedSemaphores, chosen by the composition root. The POSIX
// backend can put a prefix before every name, so that test runs sharing a
// machine never meet in /dev/shm; tests may also install a refusing one.
#pragma once

#include <semaphore.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace r582::plat {

class NamedSemaphores {
public:
    virtual ~NamedSemaphores() = default;
    // Opens the semaphore `name` ("/name"), creating it with `mode` and
    // `value` when missing: sem_open(name, O_CREAT, mode, value). Null and
    // errno on failure.
    virtual sem_t* open_or_create(const char* name, unsigned mode, unsigned value) = 0;
    virtual int close(sem_t* s) = 0;
    virtual int unlink(const char* name) = 0;
    // Waits on a semaphore of the process (named or not), again after a
    // signal: sem_wait's 0, or -1 and errno. Through the seam so that tests
    // can have a wait fail.
    virtual int wait(sem_t* s);
};

class PosixNamedSemaphores : public NamedSemaphores {
public:
    // `prefix` goes after the leading slash: "/zidizu-d7-0-ddr" becomes
    // "/" + prefix + "zidizu-d7-0-ddr".
    explicit PosixNamedSemaphores(std::string prefix = {}) : prefix_(std::move(prefix)) {}
    sem_t* open_or_create(const char* name, unsigned mode, unsigned value) override;
    int close(sem_t* s) override;
    int unlink(const char* name) override;
    // The name the system sees.
    std::string system_name(const char* name) const;

private:
    std::string prefix_;
};

// Semaphores of this process only: nothing outlives it or meets another
// process, so a card process killed while holding one leaves no trace in
// /dev/shm (the simulated card).
class LocalNamedSemaphores : public NamedSemaphores {
public:
    LocalNamedSemaphores() = default;
    LocalNamedSemaphores(const LocalNamedSemaphores&) = delete;
    LocalNamedSemaphores& operator=(const LocalNamedSemaphores&) = delete;
    ~LocalNamedSemaphores() override;
    sem_t* open_or_create(const char* name, unsigned mode, unsigned value) override;
    int close(sem_t* s) override;
    int unlink(const char* name) override;

private:
    std::mutex mu_;
    std::map<std::string, std::unique_ptr<sem_t>> named_;
    std::vector<std::unique_ptr<sem_t>> unlinked_;  // still open somewhere
};

NamedSemaphores& named_semaphores();
void set_named_semaphores(NamedSemaphores* s);  // nullptr restores the default

}  // namespace r582::plat
