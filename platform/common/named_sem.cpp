/*
 * Serves semaphores from one of two stores: system-wide names through sem_open, or a map private
 * to the process. named_semaphores() returns the backend held in an atomic pointer, the POSIX one
 * unless another was set. Waiting is written once in the base class, since sem_wait takes either
 * kind.
 */
#include "platform/common/named_sem.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>

namespace r582::plat {

std::string PosixNamedSemaphores::system_name(const char* name) const {
    std::string n = name ? name : "";
    // With prefix "t1-", both "/ddr" and "ddr" become "/t1-ddr".
    if (!n.empty() && n.front() == '/') n.erase(0, 1);
    return "/" + prefix_ + n;
}

sem_t* PosixNamedSemaphores::open_or_create(const char* name, unsigned mode, unsigned value) {
    sem_t* s = ::sem_open(system_name(name).c_str(), O_CREAT, mode_t(mode), value);
    return s == SEM_FAILED ? nullptr : s;
}

int NamedSemaphores::wait(sem_t* s) {
    int r;
    while ((r = ::sem_wait(s)) != 0 && errno == EINTR) {
    }
    return r;
}

int PosixNamedSemaphores::close(sem_t* s) { return ::sem_close(s); }

int PosixNamedSemaphores::unlink(const char* name) { return ::sem_unlink(system_name(name).c_str()); }

LocalNamedSemaphores::~LocalNamedSemaphores() {
    // sem_destroy requires that no thread still waits, so all users must be done before this
    // object goes.
    for (auto& [name, s] : named_) sem_destroy(s.get());
    for (auto& s : unlinked_) sem_destroy(s.get());
}

sem_t* LocalNamedSemaphores::open_or_create(const char* name, unsigned, unsigned value) {
    std::lock_guard lk(mu_);
    // A name already in the map keeps its current count; value matters only on creation.
    auto& s = named_[name ? name : ""];
    if (!s) {
        s = std::make_unique<sem_t>();
        if (sem_init(s.get(), 0, value) != 0) {
            named_.erase(name ? name : "");
            return nullptr;
        }
    }
    return s.get();
}

int LocalNamedSemaphores::close(sem_t*) { return 0; }

int LocalNamedSemaphores::unlink(const char* name) {
    std::lock_guard lk(mu_);
    auto it = named_.find(name ? name : "");
    if (it == named_.end()) {
        errno = ENOENT;
        return -1;
    }
    // Moving the pointer leaves the sem_t at its address for callers still holding it, while the
    // next open of this name makes a new one.
    unlinked_.push_back(std::move(it->second));
    named_.erase(it);
    return 0;
}

namespace {
PosixNamedSemaphores g_posix;
std::atomic<NamedSemaphores*> g_current{&g_posix};
}  // namespace

NamedSemaphores& named_semaphores() { return *g_current.load(std::memory_order_acquire); }

void set_named_semaphores(NamedSemaphores* s) { g_current.store(s ? s : &g_posix, std::memory_order_release); }

}  // namespace r582::plat
