#include "platform/common/named_sem.h"

#include <fcntl.h>

#include <atomic>

namespace r582::plat {

std::string PosixNamedSemaphores::system_name(const char* name) const {
    std::string n = name ? name : "";
    if (!n.empty() && n.front() == '/') n.erase(0, 1);
    return "/" + prefix_ + n;
}

sem_t* PosixNamedSemaphores::open_or_create(const char* name, unsigned mode, unsigned value) {
    sem_t* s = ::sem_open(system_name(name).c_str(), O_CREAT, mode_t(mode), value);
    return s == SEM_FAILED ? nullptr : s;
}

int PosixNamedSemaphores::close(sem_t* s) { return ::sem_close(s); }

int PosixNamedSemaphores::unlink(const char* name) { return ::sem_unlink(system_name(name).c_str()); }

namespace {
PosixNamedSemaphores g_posix;
std::atomic<NamedSemaphores*> g_current{&g_posix};
}  // namespace

NamedSemaphores& named_semaphores() { return *g_current.load(std::memory_order_acquire); }

void set_named_semaphores(NamedSemaphores* s) { g_current.store(s ? s : &g_posix, std::memory_order_release); }

}  // namespace r582::plat
