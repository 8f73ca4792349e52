/*
 * Moves parameter records through named message queues, with big-endian head words at the front of
 * each message. Both create functions go through open_checked, which makes or finds the queue,
 * reads back its real attributes and refuses one that fails foreign_queue. The handle keeps the
 * message size found there: senders check lengths against it, and receivers size their buffer by
 * it. A record is encoded before it is sent, and received bytes are turned back into a record by
 * the decode functions, which the caller runs itself.
 */
#include "app_r582/core/param_mq.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/common/log.h"
#include "protocol/r582_wire.h"

R582_REPORT_LEVEL(1);

namespace {

using r582::plat::mq_backend;
using r582::plat::MqAttr;

// Owner may write, others may only read. This agrees with the 022 test in foreign_queue, so a
// queue made here passes when it is found again.
constexpr unsigned kMode = 0644;
const MqAttr kCreateAttr{0, kParamMqMaxMsg, kParamMqMsgSize, 0};
const MqAttr kFallbackAttr{0, kParamMqMaxMsg, kParamMqFallbackMsgSize, 0};

// Writes 12 bytes, so out must have room for them; a param of 0x0102 becomes 00 00 01 02 at
// offsets 4 to 7.
void put_head(std::uint8_t* out, std::uint32_t src, std::uint32_t param, std::uint32_t wr) {
    r582::store_u32(out, r582::WordOrder::big, src);
    r582::store_u32(out + 4, r582::WordOrder::big, param);
    r582::store_u32(out + 8, r582::WordOrder::big, wr);
}

// Head words and data of a message of len bytes; missing bytes read as 0.
template <class Rec>
void get_record(const std::uint8_t* msg, std::size_t len, Rec* out) {
    std::memset(out, 0, sizeof *out);
    std::uint8_t head[12] = {};
    // The words are loaded from a zeroed copy, because loading them straight from msg would read
    // past the end of a short message. With len 6, src_id is complete, param_id has its upper two
    // bytes and wr_flg is 0.
    std::memcpy(head, msg, std::min<std::size_t>(len, 12));
    out->src_id = r582::load_u32(head, r582::WordOrder::big);
    out->param_id = r582::load_u32(head + 4, r582::WordOrder::big);
    out->wr_flg = r582::load_u32(head + 8, r582::WordOrder::big);
    // The len test keeps the unsigned len - 12 from wrapping. Data beyond the record is cut: 8204
    // bytes decoded into a msg_params copy 64 data bytes, while a 20-byte message copies 8.
    if (len > 12) std::memcpy(out->data, msg + 12, std::min(len - 12, sizeof out->data));
}

// Either size is accepted, since the process that made the queue may have had other privileges
// than the one opening it now.
bool card_size(long size) { return size == kParamMqMsgSize || size == kParamMqFallbackMsgSize; }

// Why a queue found under the name is not one this process made, or null.
// Somebody else's queue, or one others may write to, would let a sender
// the card never checks put records into it.
const char* foreign_queue(int q, const MqAttr& a, char* why, std::size_t room) {
    // The returned text is a literal or lies in the caller's why buffer, so it is good only as
    // long as that buffer.
    unsigned uid = 0, mode = 0;
    if (mq_backend().owner(q, &uid, &mode) != 0) return "its owner cannot be read";
    if (uid != r582::plat::mq_effective_uid()) {
        std::snprintf(why, room, "it belongs to user %u, not %u", uid, r582::plat::mq_effective_uid());
        return why;
    }
    // Tests the write bits of group and others: 0644 gives 0 and passes, 0664 gives 020 and is
    // refused.
    if (mode & 022) {
        std::snprintf(why, room, "its mode %04o lets others write to it", mode);
        return why;
    }
    if (a.maxmsg != kParamMqMaxMsg || !card_size(a.msgsize)) {
        std::snprintf(why, room, "it holds %ld messages of %ld bytes, not %ld of %ld or %ld", a.maxmsg, a.msgsize,
                      kParamMqMaxMsg, kParamMqMsgSize, kParamMqFallbackMsgSize);
        return why;
    }
    return nullptr;
}

// Opens, creating when absent with the card's attributes: 8204-byte
// messages, or 8192 where this process may not make larger ones than the
// system's limit. A queue found with other attributes, another owner or
// write access for others was made by somebody else and is closed again.
// -1 on failure, logged behind `failed`.
int open_checked(const std::string& name, int oflag, const char* failed, MqAttr& a) {
    // Cleared so that an EINVAL left by an earlier call cannot trigger the smaller retry.
    errno = 0;
    int q = mq_backend().open(name.c_str(), oflag | O_CREAT, kMode, &kCreateAttr);
    // EINVAL is how mq_open reports attributes above the system limits. The retry lowers only the
    // message size, so a refusal of the depth fails again and is logged below.
    if (q < 0 && errno == EINVAL) {
        q = mq_backend().open(name.c_str(), oflag | O_CREAT, kMode, &kFallbackAttr);
        if (q >= 0)
            LOG_WRN("%s: 8192-byte messages, as this process may not make 8204-byte ones "
                    "(fs.mqueue.msgsize_max, or the resource privilege)",
                    name.c_str());
    }
    if (q < 0) {
        LOG_ERR("%s %s: %s", failed, name.c_str(), std::strerror(errno));
        return -1;
    }
    char buf[128];
    // O_CREAT ignores the requested attributes when the queue already exists, so the real ones are
    // read first and then judged. On success the caller keeps them in a.
    const char* why = mq_backend().getattr(q, &a) != 0 ? "its attributes cannot be read" : foreign_queue(q, a, buf, sizeof buf);
    if (why) {
        LOG_ERR("%s %s: queue refused, %s", failed, name.c_str(), why);
        mq_backend().close(q);
        return -1;
    }
    return q;
}

}  // namespace

void msg_params_encode(const msg_params& m, std::uint8_t (&out)[kMsgParamsBytes]) {
    put_head(out, m.src_id, m.param_id, m.wr_flg);
    std::memcpy(out + 12, m.data, kMsgParamsData);
}

msg_params msg_params_decode(const std::uint8_t* msg, std::size_t len) {
    msg_params m;
    get_record(msg, len, &m);
    return m;
}

// The caller must supply all 8204 bytes; unlike the array reference of msg_params_encode, this
// pointer lets the compiler check nothing.
void r582_msg_params_encode(const r582_msg_params& m, std::uint8_t* out) {
    put_head(out, m.src_id, m.param_id, m.wr_flg);
    std::memcpy(out + 12, m.data, kR582MsgParamsData);
}

void r582_msg_params_decode(const std::uint8_t* msg, std::size_t len, r582_msg_params* out) {
    get_record(msg, len, out);
}

// Returns a handle the caller ends with mq_snd_delete, or null on a null name, lack of memory or a
// refused queue.
mq_snd_t* mq_snd_create(const char* name) {
    if (!name) return nullptr;
    auto* h = new (std::nothrow) mq_snd_t;
    if (!h) {
        LOG_ERR("malloc failed");
        return nullptr;
    }
    MqAttr a;
    h->mqd = open_checked(r582::plat::mq_name(name), O_RDWR, "mq_open failed", a);
    if (h->mqd < 0) {
        delete h;
        return nullptr;
    }
    // Either 8204 or 8192, depending on how the queue was made; mq_send_bytes measures messages
    // against it.
    h->msgsize = a.msgsize;
    return h;
}

// Closes this descriptor only. The name is not unlinked, so the queue and its waiting messages
// remain for other processes.
void mq_snd_delete(mq_snd_t* h) {
    if (!h) return;
    mq_backend().close(h->mqd);
    delete h;
}

int mq_snd_proc(mq_snd_t* h, const msg_params* msg, unsigned prio) {
    if (!h || !msg) return -1;
    std::uint8_t bytes[kMsgParamsBytes];
    msg_params_encode(*msg, bytes);
    return mq_send_bytes(h, bytes, sizeof bytes, prio);
}

int mq_send_bytes(mq_snd_t* h, const void* msg, std::size_t len, unsigned prio) {
    if (!h || !msg) return -1;
    // On a queue of 8192-byte messages a full 8204-byte record stops here, while the 76-byte
    // record fits either size.
    if (len > std::size_t(h->msgsize)) {
        LOG_ERR("message of %zu bytes refused: the queue's messages hold %ld", len, h->msgsize);
        return -1;
    }
    return mq_backend().send(h->mqd, msg, len, prio) == 0 ? 0 : -1;
}

// Both flag arguments are added to the read-only open. With nonblocking set, a receive on an empty
// queue returns at once instead of waiting.
mq_recv_t* mq_recv_opt_create(const char* name, int nonblocking, int extra_flags) {
    if (!name) return nullptr;
    auto* h = new (std::nothrow) mq_recv_t;
    if (!h) {
        LOG_ERR("malloc failed");
        return nullptr;
    }
    const std::string mapped = r582::plat::mq_name(name);
    const int plain = O_RDONLY | O_CREAT;
    LOG_DBG("mq_recv_create %s 0x%x", mapped.c_str(), unsigned(plain));
    h->mqd = open_checked(mapped, plain | (nonblocking ? O_NONBLOCK : 0) | extra_flags, "mq_open failed file", h->attr);
    if (h->mqd < 0) {
        delete h;
        return nullptr;
    }
    // Sized by the queue and not by the expected record, because mq_receive fails with EMSGSIZE
    // when its buffer is smaller than the queue's message size.
    h->buff.reset(new (std::nothrow) std::uint8_t[std::size_t(h->attr.msgsize)]());
    if (!h->buff) {
        LOG_ERR("malloc failed");
        // The queue is already open here, and freeing the handle alone would leak its descriptor.
        mq_backend().close(h->mqd);
        delete h;
        return nullptr;
    }
    return h;
}

mq_recv_t* mq_recv_create(const char* name) { return mq_recv_opt_create(name, 0, 0); }

void mq_recv_delete(mq_recv_t* h) {
    if (!h) return;
    if (h->mqd >= 0) mq_backend().close(h->mqd);
    delete h;
}

// Receives into the handle's own buffer and then copies, so a caller may pass room for 76 bytes
// even though the queue needs more. The buffer is shared by all receives on the handle, so use one
// from a single thread at a time.
int mq_recv_proc(mq_recv_t* h, void* buf, std::size_t room) {
    if (!h || !buf) {
        LOG_ERR("NULL pointer");
        return -1;
    }
    unsigned prio = 0;
    long n = mq_backend().receive(h->mqd, h->buff.get(), std::size_t(h->attr.msgsize), &prio);
    // Not logged, since an empty non-blocking queue also ends here.
    if (n < 0) return -1;
    if (std::size_t(n) > room) {
        LOG_ERR("msg recv(%ld) does not fit the %zu-byte buffer, dropped", n, room);
        return -1;
    }
    std::memcpy(buf, h->buff.get(), std::size_t(n));
    LOG_DBG("msg recv(%ld) prio %u", n, prio);
    return int(n);
}
