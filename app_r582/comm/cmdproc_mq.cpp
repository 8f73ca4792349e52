/*
 * Opens and closes a pair of global message queues and moves parameter records over them, encoding
 * each record into bytes before it is sent.
 */
#include "app_r582/comm/cmdproc_mq.h"

#include <memory>

#include "app_r582/core/vemo_api.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(1);

mq_snd_t* glb_msq_send = nullptr;
mq_recv_t* glb_msq_recv = nullptr;

int cmdproc_mq_create(cmdproc_obj* m) {
    // A second call opens the pair anew; the first one's would be lost.
    cmdproc_mq_delete(m);
    glb_msq_send = mq_snd_create(kCmdprocSendQueue);
    if (!glb_msq_send) {
        LOG_ERR("mq_snd_create failed\n");
        return 1;
    }
    vemo_mssleep(40);
    glb_msq_recv = mq_recv_create(kCmdprocRecvQueue);
    if (!glb_msq_recv) {
        LOG_ERR("mq_recv_create failed\n");
        return 1;
    }
    return 0;
}

// Also runs at the start of cmdproc_mq_create, when both handles may still be null. Clearing them
// keeps a second call from closing the same queue twice.
void cmdproc_mq_delete(cmdproc_obj*) {
    mq_snd_delete(glb_msq_send);
    glb_msq_send = nullptr;
    mq_recv_delete(glb_msq_recv);
    glb_msq_recv = nullptr;
}

int r582_mq_snd_proc(mq_snd_t* h, const r582_msg_params* msg, std::size_t send_len, unsigned prio) {
    if (!h || !msg) return -1;
    if (send_len > kR582MsgParamsBytes) {
        LOG_ERR("send length %zu above the record's %zu bytes", send_len, kR582MsgParamsBytes);
        return -1;
    }
    // The encoder takes no length, so the buffer holds a full record even when only send_len bytes
    // of it go out.
    auto bytes = std::make_unique<std::uint8_t[]>(kR582MsgParamsBytes);
    r582_msg_params_encode(*msg, bytes.get());
    return mq_send_bytes(h, bytes.get(), send_len, prio);
}

int r582_mq_recv_proc(mq_recv_t* h, void* buf, std::size_t room) { return mq_recv_proc(h, buf, room); }
