// Shell commands of the chassis and the upload of the card's log archive,
// both on the command link's thread.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "app_r582/comm/r582_link.h"
#include "app_r582/comm/r582_transfer.h"
#include "app_r582/core/card_globals.h"
#include "app_r582/core/vemo_api.h"
#include "app_r582/d7/d7_callbacks.h"
#include "app_r582/fpga/mailbox/fpga_ram.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "platform/common/runner.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_link_settings.h"
#include "protocol/r582_wire.h"
#include "platform/common/file_ptr.h"

R582_REPORT_LEVEL(2);

using namespace r582;

// Raised by the get-log shell command, which does not run the upload itself.
std::atomic<int> r582GetDspFileFlag{0};

namespace {

constexpr const char* kLogDir = "/opt/autorun/app/log";
constexpr const char* kLogScript = "/opt/autorun/app/log/log.sh";
// An empty look at the mailbox sleeps 10 ms, so 2000 looks last about 20 seconds and the 3000 for
// a data piece about 30.
constexpr int kStartPolls = 2000;
constexpr int kDataPolls = 3000;
constexpr int kResends = 2;  // a piece goes at most three times

// A word that does not lie wholly inside f reads as 0, so short blocks can be passed in without a
// check: of a 20-byte block, offset 16 gives the last word and offset 20 gives 0.
std::uint32_t word_at(std::span<const std::uint8_t> f, std::size_t off) {
    return off + 4 <= f.size() ? load_u32(f.data() + off, kCardOrder) : 0;
}

// Every type other than 1 and 2 gets the default archive, so the result is never null.
const char* log_archive(int file_type) {
    switch (file_type) {
    case 1: return "/opt/autorun/app/log/dsp_log.tar.gz";
    case 2: return "/opt/autorun/app/d7_log.tar.bz2";
    default: return "/opt/autorun/app/dsp_log.tar.bz2";
    }
}

using r582::plat::file_ptr;

// What came back for one awaited frame.
enum class Wait { answered, timed_out, not_matched };
// The words at byte offsets 16, 20 and 24 of an acknowledgement. They are overwritten by every
// frame that await reads, also by those it drops.
struct Answer {
    std::uint32_t cmd = 0, cnt = 0, error = 0;
};

// One upload: its frame and read buffers and the frame counter.
struct Upload {
    fpga_handle h;
    std::unique_ptr<std::uint8_t[]> frame;  // link::kMailboxBytes
    std::unique_ptr<std::uint8_t[]> data;   // kTransFileBuf
    // Head plus data of the frame last built, without the padding to a whole word; resend passes
    // the same length again.
    std::uint32_t frame_len = 0;
    std::uint32_t file_type = 1;
    std::uint32_t cnt = 0;

    // Builds the frame in the upload's own buffer and leaves it there for resend. The count is
    // used as it stands, so callers must set or step cnt first.
    void send(std::uint32_t cmd, const std::uint8_t* bytes, std::uint32_t n) {
        std::span<std::uint8_t> f(frame.get(), link::kMailboxBytes);
        std::uint32_t sum =
            setLogTransCmd(f, r582_param_id(R582_LOG_TRANS_CMD, 0), cmd, file_type, cnt, bytes, n);
        frame_len = kUpdataHeadBytes + n;
        r582FpgaDataWrite(h, frame.get(), int(frame_len), 0);
        if (cmd == R582_TRANS_START) {
            LOG_DBG("logTransCmd.checkSum=%x, len=%d, cnt=%d\r\n", unsigned(sum), int(frame_len), int(cnt));
        }
    }
    // The bytes, count and checksum included, are those of the last send; only the card flag
    // advances, which makes the write show up as a new frame.
    void resend() { r582FpgaDataWrite(h, frame.get(), int(frame_len), 0); }

    // Up to `polls` looks at the mailbox; one that finds nothing waits
    // 10 ms, a frame that is not the answer is dropped and the next look
    // follows at once.
    Wait await(std::uint32_t cmd, bool match_cnt, int polls, Answer* a) {
        std::uint8_t rcv[kUpdataAckBytes];
        // Dropped frames use up looks too, so stray traffic shortens the longest possible wait.
        for (int i = 0; i < polls; ++i) {
            if (r582FpgaDataRead(h, rcv, int(sizeof rcv), 0) != 0) {
                vemo_mssleep(10);
                continue;
            }
            std::span<const std::uint8_t> r(rcv, sizeof rcv);
            a->cmd = word_at(r, 16);
            a->cnt = word_at(r, 20);
            a->error = word_at(r, 24);
            // For data pieces the count must match as well, so that a late answer to an earlier
            // piece is not taken for this one. The start frame is matched by its command alone.
            if (a->cmd == cmd && (!match_cnt || a->cnt == cnt)) return Wait::answered;
            if (match_cnt) {
                LOG_DBG("continue \r\n");
            } else {
                LOG_INF("continue, logTransCmdAck.cmd=%d, logTransCmd->cmd=%d\r\n", int(a->cmd), int(cmd));
            }
        }
        return Wait::not_matched;
    }
};

// Sends one piece and waits for its answer, resending on a checksum
// refusal: 0 delivered, -3 no answer, -4 refused.
int send_piece(Upload& u, const std::uint8_t* bytes, std::uint32_t n) {
    // Stepped once per piece and not per resend: the start frame has count 1, so the first piece
    // carries 2 and keeps it through all its retries.
    ++u.cnt;
    u.send(R582_TRANS_DATA, bytes, n);
    LOG_DBG("send data paramLen=%d,cnt=%d\r\n", int(u.frame_len), int(u.cnt));
    Answer a;
    // Checksum refusals at resends 0 and 1 send the frame again; one at resends 2 gives up. Each
    // retry gets the full number of polls.
    for (int resends = 0;; ++resends) {
        if (u.await(R582_TRANS_DATA, true, kDataPolls, &a) != Wait::answered) {
            LOG_ERR("acktimeout == 0, goto exit\n");
            return -3;
        }
        if (a.error != R582_ACK_CHECKSUM_ERROR) break;
        if (resends == kResends) {
            // The third refusal too: the piece never arrived.
            LOG_ERR("log piece cnt=%d refused three times, goto exit\n", int(u.cnt));
            return -4;
        }
        u.resend();
        LOG_INF("Resend updataCmd.checkSum=%x,len=%d,cnt=%d,ack cnt=%d\r\n",
                unsigned(word_at({u.frame.get(), link::kMailboxBytes}, 4)), int(u.frame_len), int(u.cnt),
                int(a.cnt));
    }
    vemo_mssleep(17);
    // Only this code fails the piece here; any other value that left the loop counts as delivered.
    if (a.error == R582_ACK_REFUSED) {
        LOG_ERR("logTransCmdAck.error = 1, goto exit\n");
        return -4;
    }
    return 0;
}

// Runs the sequence of start frame, data pieces and end frame, each step waiting for its answer
// except the end. If the start is unanswered (-3) or refused (-4), it returns at once and no end
// frame is sent.
int upload(Upload& u, std::FILE* f) {
    u.cnt = 1;
    u.send(R582_TRANS_START, nullptr, 0);
    Answer a;
    if (u.await(R582_TRANS_START, false, kStartPolls, &a) != Wait::answered) {
        LOG_ERR("trans start cmd , cant receive ack!\r\n");
        return -3;
    }
    if (a.error == R582_ACK_REFUSED) {
        LOG_ERR("log file write error\r\n");
        return -4;
    }
    int result = 0;
    for (;;) {
        std::size_t got = std::fread(u.data.get(), 1, kTransFileBuf, f);
        if (got == 0) {
            LOG_INF("file end\r\n");
            break;
        }
        // Cuts the buffer into pieces of at most kTransDataMax: with a limit of 1000, 2500 bytes
        // would go as 1000, 1000 and 500. A failed piece stops this loop through result, and the
        // test after it stops the reading.
        for (std::size_t at = 0; at < got && result == 0; at += kTransDataMax) {
            std::uint32_t n = std::uint32_t(std::min<std::size_t>(kTransDataMax, got - at));
            result = send_piece(u, u.data.get() + at, n);
            vemo_mssleep(10);
        }
        if (result != 0) break;
        vemo_mssleep(10);
    }
    // The end frame closes the chassis's file either way; after a failed
    // piece its count tells the chassis the file is incomplete.
    if (result == 0) LOG_INF("send log data ok \r\n");
    // The end frame takes the next count: after three delivered pieces (2, 3, 4) it carries 5, and
    // for an empty file 2.
    ++u.cnt;
    u.send(R582_TRANS_END, nullptr, 0);
    LOG_DBG("log trans ok\r\n");
    return result;
}

}  // namespace

// Echoes the id and the command word of the request; words missing from a short request are echoed
// as 0. The structure is sealed before it is encoded, so that the checksum is part of the bytes
// written out.
std::uint32_t makeRebootCmdAck(std::span<std::uint8_t> ack, std::span<const std::uint8_t> command) {
    r582RebootCmdAck a{};
    a.head.paramId = word_at(command, 0);
    a.head.paramLen = kRebootAckBytes;
    a.cmd = word_at(command, 16);
    r582_seal(a, kCardOrder);
    r582_encode(a, ack, kCardOrder);
    return a.head.checkSum;
}

std::uint32_t setLogTransCmd(std::span<std::uint8_t> frame, std::uint32_t paramId, std::uint32_t cmd,
                             std::uint32_t fileType, std::uint32_t cnt, const std::uint8_t* data,
                             std::uint32_t length) {
    // The last word goes whole: its bytes past the data are zero.
    const std::uint32_t len = kUpdataHeadBytes + length, room = (len + 3) / 4 * 4;
    // Returns 0 with the frame untouched when the rounded size does not fit or data is missing.
    // Rounding goes up to whole words: a len of 33 needs a room of 36.
    if (room > frame.size() || (length && !data)) return 0;
    r582LogTransCmd c{};
    c.head.paramId = paramId;
    c.head.paramLen = len;
    c.cmd = cmd;
    c.fileType = fileType;
    c.cnt = cnt;
    c.sendLen = length;
    std::memset(frame.data() + len, 0, room - len);
    if (length) std::memcpy(frame.data() + kUpdataHeadBytes, data, length);
    r582_encode(c, frame, kCardOrder);
    // Sealed last, because the head, the data and the zero padding must all be in place before the
    // checksum is formed.
    block_seal(frame.first(room), kCardOrder);
    return word_at(frame, 4);
}

// The acknowledgement goes out before the command is carried out, since a reboot would leave no
// chance to answer. Unknown commands are acknowledged too and then ignored.
void r582RebootDspRev(fpga_handle h, r582_block_view blk) {
    std::uint8_t ack[kRebootAckBytes];
    makeRebootCmdAck(ack, blk);
    r582FpgaDataWrite(h, ack, int(sizeof ack), 0);
    const std::uint32_t cmd = word_at(blk, 16);
    LOG_DBG("rev reboot cmd = %x\n", unsigned(cmd));
    // The argument counts only when the block's length (and checksum) has it.
    const bool has_arg = word_at(blk, 12) >= 24 && blk.size() >= 24;
    // The argument fills bytes 20 to 23, hence the 24 above. A missing one reads as 0 here, so
    // has_arg has to be tested before arg is used.
    const std::uint32_t arg = word_at(blk, 20);
    switch (cmd) {
    case R582_SHELL_REBOOT: {
        // Leaves the chassis half a second to fetch the acknowledgement before the card goes down.
        vemo_mssleep(500);
        LOG_WRN("reboot dsp now \n");
        int st = plat::runner().run({"reboot"}, false).status;
        if (st != 0) LOG_ERR("reboot failed (status %d)\n", st);
        break;
    }
    case R582_SHELL_RELOAD_FIRMWARE: {
        if (!has_arg) {
            LOG_ERR("reload firmware without its chip mask, nothing reloaded\n");
            break;
        }
        std::int32_t mask = std::int32_t(arg);
        LOG_WRN("reload firmware start,reload_flag=%x\n", unsigned(mask));
        // Anything outside 0 to 7 selects all three bits: 8 becomes 7, and so does 0xFFFFFFFF,
        // which reads as -1. A mask of 0 is passed on as 0.
        if (mask < 0 || mask > 7) mask = 7;
        vemo_d7_reload_firmware(std::uint32_t(mask));
        break;
    }
    case R582_SHELL_CLEAR_CC:
        LOG_WRN("cc clear\n");
        fpga_clear_cc(h, 0);
        break;
    case R582_SHELL_CLEAR_LOGO:
        if (!has_arg) {
            LOG_ERR("logo clear without its argument, nothing cleared\n");
            break;
        }
        vemo_logo_clear(arg);
        break;
    case R582_SHELL_GET_LOG:
        LOG_WRN("kvz begining to get dsp log file\n");
        r582GetDspFileFlag = 1;
        break;
    default: break;
    }
}

// Runs the script with the log directory as its working directory. A failing status is only
// logged, so the upload that follows still tries to open the archive.
void create_log() {
    const std::string script = plat::host_path(kLogScript);
    const std::string dir = plat::host_path(kLogDir);
    if (script.empty() || dir.empty()) {
        LOG_ERR("log script path refused\n");
        return;
    }
    plat::RunOptions o;
    o.dir = dir;
    int st = plat::runner().run_with({script}, o).status;
    LOG_INF("%s (in %s): status %d\n", script.c_str(), dir.c_str(), st);
}

// Returns 0 when everything was delivered, -2 for missing memory or archive, and the -3 or -4 of
// upload otherwise. dsp_ack_enable_flag is 0 for the whole transfer; failures set result instead
// of returning early, so that the flag gets back to 1.
int R582LogTransToKVZ(fpga_handle h, int file_type) {
    create_log();
    dsp_ack_enable_flag = 0;
    Upload u;
    u.h = h;
    u.file_type = std::uint32_t(file_type);
    // The nothrow form turns a failed allocation into a null pointer, which the test below
    // handles, instead of an exception that would skip putting the flag back.
    u.frame.reset(new (std::nothrow) std::uint8_t[link::kMailboxBytes]());
    u.data.reset(new (std::nothrow) std::uint8_t[kTransFileBuf]);
    int result;
    if (!u.frame || !u.data) {
        LOG_ERR(!u.frame ? "transTempBuf malloc failed \r\n" : "transFBuf malloc failed \r\n");
        result = -2;
    } else {
        const std::string archive = plat::host_path(log_archive(file_type));
        vemo_mssleep(1100);
        file_ptr f(archive.empty() ? nullptr : std::fopen(archive.c_str(), "rb"));
        if (!f) {
            LOG_ERR("log file open failed \r\n");
            result = -2;
        } else {
            result = upload(u, f.get());
        }
    }
    dsp_ack_enable_flag = 1;
    return result;
}
