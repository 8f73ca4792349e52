// Named-semaphore seam: every POSIX named semaphore of the card goes
// through one NamedSemaphores, chosen by the composition root. The POSIX
// backend can put a prefix before every name, so that test runs sharing a
// machine never meet in /dev/shm; tests may also install a refusing one.
#pragma once

#include <semaphore.h>

#include <string>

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

NamedSemaphores& named_semaphores();
void set_named_semaphores(NamedSemaphores* s);  // nullptr restores the default

}  // namespace r582::plat
