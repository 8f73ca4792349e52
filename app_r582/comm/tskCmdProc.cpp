/*
 * Runs the card's side of the command link on one thread. The thread first exchanges two start
 * codes with the chassis through the mailbox flags, then polls for frames and, when the line is
 * idle, sends status reports of its own. A received frame is checked for length and checksum and
 * handed to paraSet, which builds the reply in the object's send buffer; devAckCmd seals and
 * writes it. Replies and reports share that buffer without a lock, so sending must stay on this
 * thread. The quit flag ends both the start exchange and the loop.
 */
#include "app_r582/comm/tskCmdProc.h"

#include <new>

#include "app_r582/comm/r582ParaSet.h"
#include "app_r582/comm/r582_link.h"
#include "app_r582/comm/r582_transfer.h"
#include "app_r582/core/card_globals.h"
#include "app_r582/core/vemo_api.h"
#include "platform/common/log.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_link_settings.h"

R582_REPORT_LEVEL(2);

using namespace r582;

namespace {

// With the 10 ms sleep of each pass this is about half a second without a handled frame.
constexpr int kIdleReportPolls = 50;
// At 10 ms a poll, a start code is written again after about ten seconds without an answer.
constexpr int kStartCodeRewritePolls = 1000;

bool quitting(cmdproc_obj* m) { return m->head.quit.load(); }

std::span<std::uint8_t> send_buf(cmdproc_obj* m) {
    return {m->send_data.get(), std::size_t(kCmdprocBufBytes)};
}

void* cmdproc_thread(void* arg) {
    tskCmdProc(static_cast<cmdproc_obj*>(arg));
    return nullptr;
}

// Header of a frame the card sends on its own.
void put_head(std::span<std::uint8_t> buf, std::uint32_t id, std::uint32_t index,
              std::uint32_t len) {
    // Word 1, the checksum, is left out on purpose: block_seal sets it once the whole frame is in
    // place.
    set_head_word(buf, kCardOrder, 0, id);
    set_head_word(buf, kCardOrder, 2, index);
    set_head_word(buf, kCardOrder, 3, len);
}

}  // namespace

// Without attributes there is no object. Without h_hard the object is still made, but with a null
// FPGA handle.
cmdproc_obj* cmdproc_create(const cmdproc_attrs* attrs) {
    if (!attrs) return nullptr;
    cmdproc_obj* m = cmdproc_create_on(attrs->h_hard ? attrs->h_hard->h_fpga : nullptr,
                                       attrs->task_start);
    if (m) m->h_hard = attrs->h_hard;
    return m;
}

cmdproc_obj* cmdproc_create_on(fpga_handle h, void (*task_start)(int)) {
    auto* m = new (std::nothrow) cmdproc_obj;
    if (!m) {
        LOG_DBG("create failed\n");
        return nullptr;
    }
    m->h_fpga = h;
    m->task_start = task_start;
    // The trailing parentheses zero the buffer, and nothrow turns a lack of memory into a null
    // that is tested. Deleting the object on failure also frees what it already holds.
    m->rcv_data.reset(new (std::nothrow) std::uint8_t[kCmdprocBufBytes]());
    if (!m->rcv_data) {
        LOG_ERR("cmdproc_create rcv_data malloc err\n");
        delete m;
        return nullptr;
    }
    m->send_data.reset(new (std::nothrow) std::uint8_t[kCmdprocBufBytes]());
    if (!m->send_data) {
        LOG_ERR("cmdproc_create send_data malloc err\n");
        delete m;
        return nullptr;
    }
    return m;
}

// Does not stop or join the thread, which works on this object: the caller must set quit and wait
// for the thread to end first.
void cmdproc_destroy(cmdproc_obj* m) { delete m; }

pthread_t cmdproc_pthread_start(void* handle, int priority) {
    auto* m = static_cast<cmdproc_obj*>(handle);
    m->tid = r582::core::module_thread_start("cmdproc", priority, 4194304, cmdproc_thread, m);
    LOG_INF("command apps start at %d priority\n", priority);
    return m->tid;
}

// Brings both sides to a known state in two steps, each a code written and its echo awaited. It
// returns early on quit, so the caller has to test quit before it goes on.
void DM8168Ready(cmdproc_obj* m) {
    fpga_handle h = m->h_fpga;
    set_send_data_flag(h, link::kStartCode1);
    int cnt = 0;
    for (;;) {
        if (quitting(m)) return;
        std::uint16_t v = get_rcv_data_flag(h);
        if ((v & link::kStartCode1Mask) == link::kStartCode1) {
            LOG_INF("Get start_flag ack success\n");
            break;
        }
        if (cnt > kStartCodeRewritePolls) {
            set_send_data_flag(h, link::kStartCode1);
            cnt = 0;
        } else {
            ++cnt;
        }
        LOG_INF(" 1 get_rcv_data_flag(h_fpga)=0x%x\n", v);
        vemo_mssleep(10);
    }

    r582_set_send_flag(1);
    // Recorded before the second code is written, because the loop below compares against it to
    // notice that the chassis has moved on.
    r582_set_last_rcv_flag(get_rcv_data_flag(h));
    set_send_data_flag(h, link::kStartCode2);
    cnt = 0;
    for (;;) {
        if (quitting(m)) return;
        std::uint16_t v = get_rcv_data_flag(h);
        if ((v & link::kStartCode2Mask) == link::kStartCode2) break;
        // Any other move of the chassis also ends the wait.
        v = get_rcv_data_flag(h);
        if (v != r582_last_rcv_flag()) break;
        if (cnt > kStartCodeRewritePolls) {
            set_send_data_flag(h, link::kStartCode2);
            cnt = 0;
        } else {
            ++cnt;
        }
        LOG_INF("2 get_rcv_data_flag(h_fpga)=0x%x\n", v);
        vemo_mssleep(10);
    }
    // A frame announced meanwhile is taken as seen; the chassis resends
    // everything on the notice below.
    r582_set_last_rcv_flag(get_rcv_data_flag(h));
    LOG_INF("Get clear_start_flag ack success\n");
    devAckCmd(m, r582_param_id(R582_CONFIG_DSP, 0));
}

// Returns 0 only for a frame that was checked and handled. Both an empty mailbox and a refused
// frame give -1, so neither restarts the idle count in tskCmdProc.
int devRcvCmd(cmdproc_obj* m) {
    fpga_handle h = m->h_fpga;
    if (r582FpgaDataRead(h, m->rcv_data.get(), int(link::kMailboxBytes), 0) != 0) return -1;
    std::span<const std::uint8_t> rcv(m->rcv_data.get(), link::kMailboxBytes);
    std::uint32_t len = head_word(rcv, kCardOrder, 3);
    // Both length limits come before first(len), which must not be given more than the buffer's
    // span.
    if (len < link::kFrameMin) {
        LOG_ERR("paramLen:%d\n\n", int(len));
        r582_count_refused();
        return -1;
    }
    if (len > link::kMailboxBytes) {
        LOG_ERR("paramLen:%d, is too long\n\n", int(len));
        r582_count_refused();
        return -1;
    }
    std::uint32_t received = head_word(rcv, kCardOrder, 1);
    LOG_DBG("fpga_ram_read:ok,rcvData->paramLen:%d,checksum:%x\n", int(len), received);
    std::span<const std::uint8_t> frame = rcv.first(len);
    if (!block_check(frame, kCardOrder)) {
        LOG_ERR("\n\n checkSum error sum:%d\n\n", int(received));
        r582_count_refused();
        return -1;
    }
    LOG_DBG("\n devRcvCmd:checkSum is ok befor set param\n");

    // May take long: a file-update block runs its whole transfer inside this call.
    int n = paraSet(h, frame, send_buf(m));
    // A frame without a block type still gets an (empty) answer, never a
    // negative length.
    if (n < int(kHeadBytes)) n = makeSystemParaHeader(send_buf(m), int(kHeadBytes));
    m->send_len = n;

    // The reply goes out before the log upload takes over the mailbox, and here it does not depend
    // on dsp_ack_enable_flag. The request is cleared only after the upload has returned.
    if (r582GetDspFileFlag == 1) {
        devAckCmd(m, 0xFFFFFFFF);
        LOG_DBG("\n r582GetDspFileFlag devRcvCmd:devAckCmd is ok\n");
        vemo_mssleep(100);
        R582LogTransToKVZ(h, 1);
        r582GetDspFileFlag = 0;
    } else if (dsp_ack_enable_flag == 1) {
        // The code matches none of the named commands, so devAckCmd takes its default branch and
        // sends the reply that paraSet prepared.
        devAckCmd(m, 0xFFFFFFFF);
        LOG_DBG("\n devRcvCmd:devAckCmd is ok\n");
    }
    vemo_mssleep(2);
    return 0;
}

void devAckCmd(cmdproc_obj* m, std::uint32_t code) {
    auto buf = send_buf(m);
    std::uint32_t len = kHeadBytes;
    switch (code) {
    case r582_param_id(R582_GET_CMD, 0):
        LOG_DBG("devAckCmd,R582_GET_CMD,cmd=%x\n", code);
        put_head(buf, code, 0, len);
        break;
    case r582_param_id(R582_SET_CMD, 0):
        LOG_DBG("devAckCmd,R582_SET_CMD,cmd=%x\n", code);
        put_head(buf, code, link::kSetMarker, len);
        break;
    case r582_param_id(R582_STATE_CMD, 0): {
        LOG_DBG("devAckCmd,R582_STATE_CMD,cmd=%x\n", code);
        // The body is written behind the space for the header, whose length is known only
        // afterwards. A result of 0 or less sends the header alone. The frame goes out under the
        // SET_CMD id, not the code that was asked for.
        int n = sysStatusParamUpdate(buf.subspan(kHeadBytes), 0, m->h_fpga);
        len += std::uint32_t(n > 0 ? n : 0);
        put_head(buf, r582_param_id(R582_SET_CMD, 0), 0, len);
        break;
    }
    case r582_param_id(R582_CONFIG_DSP, 0):
        LOG_DBG("devAckCmd,R582_CONFIG_DSP,cmd=%x\n", code);
        put_head(buf, code, 0, len);
        break;
    case r582_param_id(R582_BYPASS_STAT_CMD, 0): {
        LOG_DBG("devAckCmd,R582_BYPASS_STAT_CMD,cmd=%x\n", code);
        int n = bypassStatusParamUpdate(buf.subspan(kHeadBytes), 0, m->h_fpga);
        len += std::uint32_t(n > 0 ? n : 0);
        put_head(buf, r582_param_id(R582_SET_CMD, 0), 0, len);
        break;
    }
    default:
        LOG_DBG("devAckCmd,default,cmd=%x\n", code);
        // Keeps a prepared reply only if its length lies between the header size and the mailbox
        // size; otherwise a bare header is sent in its place.
        if (m->send_len >= int(kHeadBytes) && m->send_len <= int(link::kMailboxBytes)) {
            len = std::uint32_t(m->send_len);
        } else {
            makeSystemParaHeader(buf, int(len));
        }
        set_head_word(buf, kCardOrder, 0, r582_param_id(R582_SET_CMD, 0));
        set_head_word(buf, kCardOrder, 3, len);
        break;
    }
    // Sealing must be the last change to the frame, since the checksum depends on the final id,
    // index, length and body.
    block_seal(buf.first(len), kCardOrder);
    r582FpgaDataWrite(m->h_fpga, buf.data(), int(len), 0);
}

bool cmdproc_idle_report(cmdproc_obj* m, std::uint32_t code) {
    // The chassis waits for the reply to what it sent, and takes a card frame
    // it missed in that wait for a reply written over: nothing of the card's
    // own may come before the reply.
    if (r582_chassis_frame_unread(m->h_fpga)) return false;
    devAckCmd(m, code);
    return true;
}

void tskCmdProc(cmdproc_obj* m) {
    vemo_mssleep(1000);
    vemo_mssleep(10);
    DM8168Ready(m);
    if (quitting(m)) return;
    // Called only once the start exchange is complete, and not when quit ended it.
    if (m->task_start) m->task_start(1);
    LOG_INF("tskCmdProc: tskCmdProc \n");
    int idle = 0;
    while (!quitting(m)) {
        if (devRcvCmd(m) == 0) idle = 0;
        // Taken before the count moves on, so the report is due on exactly one pass: after a reset
        // to 0, the 51st. If acknowledgements are disabled on that pass, the count rests at 51 and
        // no report follows until a handled frame sets it back to 0.
        bool report = idle == kIdleReportPolls;
        // Past the report point the count only has to stay there; left
        // running, a long spell without answers would overflow it.
        if (idle <= kIdleReportPolls) ++idle;
        if (report && dsp_ack_enable_flag == 1) {
            if (cmdproc_idle_report(m, r582_param_id(R582_STATE_CMD, 0))) {
                vemo_mssleep(200);
                // If a chassis frame arrives during the 200 ms pause, this second report is
                // skipped and waits for the next idle round.
                cmdproc_idle_report(m, r582_param_id(R582_BYPASS_STAT_CMD, 0));
                idle = 0;
            } else {
                // The frame comes first; a bad one leaves the report due.
                idle = kIdleReportPolls;
            }
        }
        vemo_mssleep(10);
    }
}
