// In-process stand-in for the transcoder chips' driver: nodes "/dev/dud0" to
// "/dev/dud<N-1>", each backed by a chip model.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/chip/chip_device.h"

namespace r582::plat::sim {

class SimDud : public ChipDevice {
public:
    explicit SimDud(int nodes = 3);
    ~SimDud() override;

    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap_at(std::size_t len, int prot, int flags, int fd, std::uint64_t offset) override;
    int munmap(void* addr, std::size_t len) override;
    long read_at(int fd, std::uint64_t offset, void* buf, std::size_t len) override;
    long write_at(int fd, std::uint64_t offset, const void* buf, std::size_t len) override;

    int node_count() const { return int(nodes_.size()); }
    int open_descriptors() const;
    // Chip resets (request 30) seen by a node.
    int reset_count(int node) const;

private:
    struct Node {
        std::atomic<int> resets{0};
    };
    int node_of(int fd) const;  // -1 when fd is not open

    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<int> fd_node_;  // fd - kFdBase -> node, -1 when closed
    static constexpr int kFdBase = 1000;
};

}  // namespace r582::plat::sim
