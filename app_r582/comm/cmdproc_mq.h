// The command link's parameter queues: a send queue and a receive queue,
// opened by cmdproc_mq_create, and the link's own record send and receive
// on them. Nothing in the card application opens them today.
#pragma once

#include <cstddef>

#include "app_r582/core/param_mq.h"

struct cmdproc_obj;

inline constexpr const char* kCmdprocSendQueue = "/temp0.mq";
inline constexpr const char* kCmdprocRecvQueue = "/temp5.device.mq";

// Null unless cmdproc_mq_create opened them.
extern mq_snd_t* glb_msq_send;
extern mq_recv_t* glb_msq_recv;

// 0 when both queues are open, 1 otherwise (whichever opened stays open).
// Queues an earlier call opened are closed first.
int cmdproc_mq_create(cmdproc_obj* m);
void cmdproc_mq_delete(cmdproc_obj* m);

// Sends the first send_len bytes (at most 8204) of the record; 0 or -1.
int r582_mq_snd_proc(mq_snd_t* h, const r582_msg_params* msg, std::size_t send_len, unsigned prio);
// As mq_recv_proc.
int r582_mq_recv_proc(mq_recv_t* h, void* buf, std::size_t room);
