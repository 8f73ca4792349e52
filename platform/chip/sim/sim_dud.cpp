#include "platform/chip/sim/sim_dud.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace r582::plat::sim {

SimDud::SimDud(int nodes) {
    for (int i = 0; i < nodes; ++i) nodes_.push_back(std::make_unique<Node>());
}

SimDud::~SimDud() = default;

int SimDud::open(const char* path, int) {
    int n = -1;
    char tail = 0;
    if (!path || std::sscanf(path, "/dev/dud%d%c", &n, &tail) != 1 || n < 0 ||
        n >= int(nodes_.size())) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < fd_node_.size(); ++i)
        if (fd_node_[i] < 0) {
            fd_node_[i] = n;
            return kFdBase + int(i);
        }
    fd_node_.push_back(n);
    return kFdBase + int(fd_node_.size() - 1);
}

int SimDud::node_of(int fd) const {
    std::size_t i = std::size_t(fd - kFdBase);
    if (fd < kFdBase || i >= fd_node_.size()) return -1;
    return fd_node_[i];
}

int SimDud::close(int fd) {
    std::lock_guard lk(mu_);
    if (node_of(fd) < 0) {
        errno = EBADF;
        return -1;
    }
    fd_node_[std::size_t(fd - kFdBase)] = -1;
    return 0;
}

int SimDud::ioctl(int fd, unsigned long request, void*) {
    int n;
    {
        std::lock_guard lk(mu_);
        n = node_of(fd);
    }
    if (n < 0) {
        errno = EBADF;
        return -1;
    }
    if (request == kDudIocChipReset) {
        nodes_[std::size_t(n)]->resets.fetch_add(1);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

void* SimDud::mmap_at(std::size_t, int, int, int, std::uint64_t) {
    errno = EINVAL;
    return MAP_FAILED;
}

int SimDud::munmap(void*, std::size_t) {
    errno = EINVAL;
    return -1;
}

long SimDud::read_at(int, std::uint64_t, void*, std::size_t) {
    errno = EINVAL;
    return -1;
}

long SimDud::write_at(int, std::uint64_t, const void*, std::size_t) {
    errno = EINVAL;
    return -1;
}

int SimDud::open_descriptors() const {
    std::lock_guard lk(mu_);
    int c = 0;
    for (int n : fd_node_) c += n >= 0;
    return c;
}

int SimDud::reset_count(int node) const {
    if (node < 0 || node >= int(nodes_.size())) return 0;
    return nodes_[std::size_t(node)]->resets.load();
}

}  // namespace r582::plat::sim
