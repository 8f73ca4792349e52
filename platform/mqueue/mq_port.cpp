/*
 * Reaches POSIX message queues through a replaceable backend and translates fixed queue names
 * through a replaceable function. The backend is an atomic pointer, while the name map, a
 * std::function, needs a mutex. open uses its name as given, so a caller applies mq_name first.
 */
#include "platform/mqueue/mq_port.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace r582::plat {
namespace {

class PosixMq : public MqBackend {
public:
    int open(const char* name, int oflag, unsigned mode, const MqAttr* create) override {
        mq_attr a{};
        if (create) {
            a.mq_maxmsg = create->maxmsg;
            a.mq_msgsize = create->msgsize;
        }
        return int(::mq_open(name, oflag, mode_t(mode), create ? &a : nullptr));
    }
    int getattr(int mqd, MqAttr* out) override {
        // Filled locally first, so *out keeps its contents when the call fails.
        mq_attr a{};
        if (::mq_getattr(mqd_t(mqd), &a) != 0) return -1;
        *out = {a.mq_flags, a.mq_maxmsg, a.mq_msgsize, a.mq_curmsgs};
        return 0;
    }
    // A queue descriptor is a file descriptor on Linux.
    int owner(int mqd, unsigned* uid, unsigned* mode) override {
        // As in getattr, the outputs are written only after the call has succeeded.
        struct stat st {};
        if (::fstat(mqd, &st) != 0) return -1;
        *uid = unsigned(st.st_uid);
        *mode = unsigned(st.st_mode & 07777);
        return 0;
    }
    int send(int mqd, const void* msg, std::size_t len, unsigned prio) override {
        return ::mq_send(mqd_t(mqd), static_cast<const char*>(msg), len, prio);
    }
    long receive(int mqd, void* buf, std::size_t room, unsigned* prio) override {
        return long(::mq_receive(mqd_t(mqd), static_cast<char*>(buf), room, prio));
    }
    int close(int mqd) override { return ::mq_close(mqd_t(mqd)); }
    int unlink(const char* name) override { return ::mq_unlink(name); }
};

std::atomic<MqBackend*> g_backend{nullptr};
std::mutex g_names_mu;
MqNameMap g_names;

}  // namespace

MqBackend& posix_mq_backend() {
    static PosixMq q;
    return q;
}

unsigned mq_effective_uid() { return unsigned(::geteuid()); }

MqBackend& mq_backend() {
    MqBackend* b = g_backend.load();
    return b ? *b : posix_mq_backend();
}

void set_mq_backend(MqBackend* b) { g_backend.store(b); }

std::string mq_name(std::string_view fixed) {
    std::lock_guard lk(g_names_mu);
    // The map runs with g_names_mu held, so it must not call mq_name or set_mq_name_map, which
    // lock the same mutex. The result is a copy and stays valid when the map is replaced.
    return g_names ? g_names(fixed) : std::string(fixed);
}

void set_mq_name_map(MqNameMap map) {
    std::lock_guard lk(g_names_mu);
    g_names = std::move(map);
}

}  // namespace r582::plat
