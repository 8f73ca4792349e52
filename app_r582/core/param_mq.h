// Parameter records passed between processes through named message
// queues. The records are the messages, so their sizes are fixed: 76 bytes
// (msg_params) and 8204 bytes (r582_msg_params), words big-endian as the
// card holds them.
//
// Queues are made with a message size of 8204, the larger record, so that
// both records fit one queue. Unprivileged, Linux caps the size at
// fs.mqueue.msgsize_max (8192 by default): there the queue gets 8192-byte
// messages and a longer message is refused when sent. A queue found under
// the name is kept only when it is one the card would have made: this
// process's user owns it, nobody else may write to it, and it holds 10
// messages of one of those sizes; any other was made by somebody else and
// is refused. A receive never copies more than the caller's buffer holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/mqueue/mq_port.h"

inline constexpr std::size_t kMsgParamsData = 64;
inline constexpr std::size_t kMsgParamsBytes = 12 + kMsgParamsData;  // 76
inline constexpr std::size_t kR582MsgParamsData = 8192;
inline constexpr std::size_t kR582MsgParamsBytes = 12 + kR582MsgParamsData;  // 8204
// Message size and depth of every queue the card opens.
inline constexpr long kParamMqMsgSize = long(kR582MsgParamsBytes);
inline constexpr long kParamMqFallbackMsgSize = 8192;
inline constexpr long kParamMqMaxMsg = 10;

struct msg_params {
    std::uint32_t src_id;
    std::uint32_t param_id;
    std::uint32_t wr_flg;
    char data[kMsgParamsData];
};

struct r582_msg_params {
    std::uint32_t src_id;
    std::uint32_t param_id;
    std::uint32_t wr_flg;
    char data[kR582MsgParamsData];
};

// The message bytes of a record, and back (a shorter message leaves the
// rest of the record zero).
void msg_params_encode(const msg_params& m, std::uint8_t (&out)[kMsgParamsBytes]);
msg_params msg_params_decode(const std::uint8_t* msg, std::size_t len);
void r582_msg_params_encode(const r582_msg_params& m, std::uint8_t* out);  // kR582MsgParamsBytes
void r582_msg_params_decode(const std::uint8_t* msg, std::size_t len, r582_msg_params* out);

struct mq_snd_t {
    int mqd = -1;
    long msgsize = 0;  // of the queue, as read after opening
};

struct mq_recv_t {
    int mqd = -1;
    std::unique_ptr<std::uint8_t[]> buff;  // the queue's message size
    r582::plat::MqAttr attr;               // as read after opening
};

// Names pass through the platform's name map (r582::plat::mq_name).
mq_snd_t* mq_snd_create(const char* name);
void mq_snd_delete(mq_snd_t* h);
// Sends the 76-byte record; 0 or -1.
int mq_snd_proc(mq_snd_t* h, const msg_params* msg, unsigned prio);
// Sends len bytes as one message; -1 (logged) when the queue's messages
// are shorter.
int mq_send_bytes(mq_snd_t* h, const void* msg, std::size_t len, unsigned prio);

mq_recv_t* mq_recv_create(const char* name);
mq_recv_t* mq_recv_opt_create(const char* name, int nonblocking, int extra_flags);
void mq_recv_delete(mq_recv_t* h);
// Receives one message into buf (room bytes); its length, or -1 when
// nothing was received or the message is longer than room (the message is
// then dropped and buf left untouched).
int mq_recv_proc(mq_recv_t* h, void* buf, std::size_t room);
static_assert(sizeof(msg_params) == kMsgParamsBytes && sizeof(r582_msg_params) == kR582MsgParamsBytes);
