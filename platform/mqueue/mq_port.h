// Named message queue seam: every queue the card opens goes through one
// backend, and every fixed queue name through one name map, so tests and
// parallel runs pick names of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace r582::plat {

// A queue's attributes, as the system reports them.
struct MqAttr {
    long flags = 0;    // O_NONBLOCK or 0
    long maxmsg = 0;   // messages the queue holds
    long msgsize = 0;  // bytes of the largest message
    long curmsgs = 0;  // messages now queued
};

class MqBackend {
public:
    virtual ~MqBackend() = default;
    // Descriptor, or -1 with errno set. `create` is used with O_CREAT only;
    // null means the system's default attributes.
    virtual int open(const char* name, int oflag, unsigned mode, const MqAttr* create) = 0;
    virtual int getattr(int mqd, MqAttr* out) = 0;
    // Owner and permission bits of an open queue; 0 or -1.
    virtual int owner(int mqd, unsigned* uid, unsigned* mode) = 0;
    virtual int send(int mqd, const void* msg, std::size_t len, unsigned prio) = 0;
    // Bytes received, or -1 with errno set; `room` must be at least the
    // queue's message size.
    virtual long receive(int mqd, void* buf, std::size_t room, unsigned* prio) = 0;
    virtual int close(int mqd) = 0;
    virtual int unlink(const char* name) = 0;
};

// The system's queues (mq_open and relatives).
MqBackend& posix_mq_backend();

// The user this process acts as (the owner its own queues get).
unsigned mq_effective_uid();

// The backend in use (default: the system's queues).
MqBackend& mq_backend();
void set_mq_backend(MqBackend* b);  // nullptr restores the system's queues

// The name a fixed queue name stands for (default: itself).
using MqNameMap = std::function<std::string(std::string_view fixed)>;
std::string mq_name(std::string_view fixed);
void set_mq_name_map(MqNameMap map);  // empty map restores the identity

}  // namespace r582::plat
