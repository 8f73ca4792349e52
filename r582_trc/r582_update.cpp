#include "r582_trc/r582_update.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "protocol/md5/md5.h"
#include "platform/chassis/chassis_fw.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_link_settings.h"
#include "protocol/r582_wire.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_cmd.h"
#include "r582_trc/r582_fpga.h"
#include "platform/common/file_ptr.h"

using namespace r582;

namespace {

constexpr std::uint32_t kMbx = link::kMailboxBytes;
constexpr std::uint32_t kHead = 40;        // r582UpdataCmd before its data
constexpr std::uint32_t kAck = 28;         // r582UpdataCmdAck, r582LogTransCmdAck
constexpr std::uint32_t kShellAck = 20;    // r582RebootCmdAck
constexpr std::uint32_t kPiece = 128000;   // file read per piece
constexpr std::uint32_t kDataMax = 4000;   // data bytes per frame
constexpr std::uint32_t kEndMax = 1024;    // what the card takes behind an end frame
constexpr std::uint32_t kPathRoom = 100;   // the paths of the files sent
constexpr std::uint32_t kLogBuf = 256000;
constexpr std::uint32_t kLogFlushAt = 80000;
constexpr const char* kLogoDir = "/yaffs/root/R582_EAS/";
constexpr const char* kLogDir = "/tffs0/R582_TRC/";

std::uint32_t word(const std::uint8_t* p, int w) { return load_u32(p + 4 * w, kChassisOrder); }

using File = r582::plat::file_ptr;

// The end counter of an update grows at each wait for the end's answer, so
// the progress shown moves while the card installs.
void count_end_wait(R582CardObj* obj) {
    R582SetLock lk(obj->slotNo);
    obj->update_state[R582_UPDATE_END_COUNT] += 100;
}

// The 16-byte reply container naming no port: the card's link, back in its
// loop after an exchange, replies so to the frame that opened it.
bool portless_reply(const std::uint8_t* f, std::uint32_t len) {
    return len == kHeadBytes && word(f, 0) == r582_param_id(R582_SET_CMD, R582_DIR_STORED);
}

// What an answer wait found.
enum class Ans {
    got,    // the answer, whole, in `ack`
    none,   // nothing that answers, within the polls
    ended,  // the card's reply naming no port: its side of the exchange is over (the reply is taken)
    start,  // the card starts again
};

// The answer awaited: a frame of `type` and `len` bytes whose cmd (and cnt,
// when one is given) are the frame's own.
struct Awaited {
    std::uint16_t type;
    std::uint32_t len, cmd;
    const std::uint32_t* cnt;
    bool is(const std::uint8_t* f, std::uint32_t n) const {
        return n == len && word(f, 0) >> 16 == type && word(f, 4) == cmd && (!cnt || word(f, 5) == *cnt);
    }
};

// Waits for the card's answer to a frame: a look at the mailbox per poll,
// `ticks` after each that found nothing new. Only a whole answer is acted
// on: a damaged one is no verdict, and its frame is not sent again, as the
// card may have taken it; the wait goes on. Other whole frames are skipped.
// The card's portless reply ends the wait once its exchange is over: at
// once when `reply_ends` (it is inside the exchange, which it left), else
// only when its counter moved twice or more since `seen`, the counter
// before the frame went (a reply and an answer it wrote over; one move is a
// late reply to something before). The answer is copied into `ack`.
Ans await(R582CardObj* obj, std::uint8_t* rx, std::uint8_t* ack, const Awaited& want, std::uint16_t seen,
          bool reply_ends, int polls, int ticks, const char* skip = nullptr, bool end_wait = false) {
    const int slot = int(obj->slotNo);
    for (int i = 0; i < polls; ++i) {
        const r582_card_look l = r582_read_card_frame(obj, rx);
        if (l.got == R582Look::start) {
            // An answer it wrote just before still counts.
            if (!l.whole_before || !want.is(rx, l.len)) return Ans::start;
            std::memcpy(ack, rx, want.len);
            return Ans::got;
        }
        if (l.got == R582Look::none || l.got == R582Look::held) {
            if (end_wait) count_end_wait(obj);
            if (!r582_cmd_delay(slot, ticks)) return Ans::none;
            r582_cmd_silent(obj, ticks);
            continue;
        }
        if (l.got != R582Look::whole) continue;
        r582_cmd_heard(obj);
        if (want.is(rx, l.len)) {
            std::memcpy(ack, rx, want.len);
            return Ans::got;
        }
        if (portless_reply(rx, l.len) && (reply_ends || r582_card_frames_since(seen, l.flag) >= 2)) {
            bbPrintf("Slot:%d, the card replied: its side of the exchange is over\r\n", slot);
            return Ans::ended;
        }
        if (!skip) continue;
        if (want.cnt) bbPrintf("%s", skip);
        else bbPrintf(skip, int(word(rx, 4)), int(want.cmd));
    }
    return Ans::none;
}

// The two files of an update, by type.
bool paths_of(R582CardObj* obj, int type, int port, char* file, char* md5) {
    const char* name = nullptr;
    const char* digest = nullptr;
    const char* what = nullptr;
    switch (type) {
    case 1: name = "app_driver.tar.bz2", digest = "md5.txt", what = "app filePath=%s\r\n"; break;
    case 2: name = "trc_firmware.tar.gz", digest = "md5_trc.txt", what = "trc firmware filePath=%s\r\n"; break;
    case 3: name = "enc_firmware.tar.gz", digest = "md5_enc.txt", what = "enc firmware filePath=%s\r\n"; break;
    case 4: {
        if (port < 0 || port >= R582_PORT_NUM) {
            bbPrintf("R582: slot:%d, logo update of port %d refused\r\n", int(obj->slotNo), port);
            return false;
        }
        // The name is a file of the logo folder: no path, and it must fit.
        // An operator's logo update rewrites it under the slot's lock.
        bool fits;
        {
            R582SetLock lk(obj->slotNo);
            const char* logo = obj->logo_file[port];
            std::size_t n = strnlen(logo, sizeof obj->logo_file[port]);
            fits = n > 0 && !std::memchr(logo, '/', n) &&
                   std::snprintf(file, kPathRoom, "%s%.*s", kLogoDir, int(n), logo) < int(kPathRoom);
        }
        if (!fits) {
            bbPrintf("R582: slot:%d, logo file name of port %d refused\r\n", int(obj->slotNo), port);
            return false;
        }
        std::snprintf(md5, kPathRoom, "%smd5_logo_card%d.txt", kLogoDir, int(obj->slotNo) + 1);
        bbPrintf("logo filePath=%s\r\n", file);
        return true;
    }
    default: bbPrintf("R582: slot:%d, update of file type %d refused\r\n", int(obj->slotNo), type); return false;
    }
    std::size_t dir = strnlen(obj->update_dir, sizeof obj->update_dir);
    if (std::snprintf(file, kPathRoom, "%.*s%s", int(dir), obj->update_dir, name) >= int(kPathRoom) ||
        std::snprintf(md5, kPathRoom, "%.*s%s", int(dir), obj->update_dir, digest) >= int(kPathRoom))
        return false;
    bbPrintf(what, file);
    return true;
}

// Once an exchange is over the card's link goes back to its loop and
// replies to the frame that opened it: a container naming no port, which
// would answer the next container's wait if it were left. The first card
// frame that is not an answer of the exchange (type `answers`) ends the
// wait: that reply is taken here; anything else (a report written over
// it, a log upload's first frame) is left unread for the task's next poll,
// which handles it as ever. A torn copy is held as the task's poll holds
// it: an empty poll here. An end frame
// (`end`, of counter `end_cnt`) refused for its checksum goes again, at
// most ten times. 0 when it came; R582_UPDATE_NO_ACK after `polls` empty
// polls `ticks` apart; R582_UPDATE_REFUSED when the end was refused an
// eleventh time.
int await_reply(R582CardObj* obj, std::uint16_t answers, const std::uint8_t* end, std::uint32_t end_cnt, int polls,
                int ticks) {
    std::unique_ptr<std::uint8_t[]> f(new (std::nothrow) std::uint8_t[kMbx]);
    if (!f) return R582_UPDATE_NO_MEMORY;
    const int slot = int(obj->slotNo);
    // Frames are bounded too: a card that answers for ever ends the wait.
    for (int empty = 0, frames = 0, resends = 0; empty < polls && frames < polls;) {
        const std::uint16_t before = obj->card_flag;
        const r582_card_look l = r582_read_card_frame(obj, f.get());
        // Nothing more comes; a reply it wrote just before still counts.
        if (l.got == R582Look::start)
            return l.whole_before && portless_reply(f.get(), l.len) ? R582_UPDATE_OK : R582_UPDATE_NO_ACK;
        if (l.got == R582Look::none || l.got == R582Look::held) {
            if (!r582_cmd_delay(slot, ticks)) return R582_UPDATE_NO_ACK;
            r582_cmd_silent(obj, ticks);
            ++empty;
            continue;
        }
        empty = 0;
        ++frames;
        if (l.got != R582Look::whole) continue;
        r582_cmd_heard(obj);
        if (word(f.get(), 0) >> 16 != answers) {
            if (!portless_reply(f.get(), l.len)) obj->card_flag = before;
            return 0;
        }
        if (!end || l.len < kAck || word(f.get(), 4) != R582_TRANS_END || word(f.get(), 5) != end_cnt ||
            word(f.get(), 6) != R582_ACK_CHECKSUM_ERROR)
            continue;
        if (resends++ == 10) return R582_UPDATE_REFUSED;
        bbPrintf("Resend updataCmd.checkSum=%x,len=%d,cnt=%d,ack cnt=%d\r\n", unsigned(word(end, 1)),
                 int(word(end, 3)), int(end_cnt), int(word(f.get(), 5)));
        r582_cmd_fpga_write(obj, end, word(end, 3), 0);
    }
    // Its reply may still come, after the task has gone on.
    r582_cmd_owed(obj);
    return R582_UPDATE_NO_ACK;
}

// The card's reply after an exchange comes once its work is done: a logo
// unpacked, an archive refused (2 s later), a transfer that lost its end
// given up after its idle timeout (about 10 s): 600 polls of 20 ticks.
constexpr int kReplyPolls = 600, kReplyTicks = 20;

// How far an exchange went: the card took its opening frame (a transfer
// of its own runs), and its closing reply was read or the card restarted
// (nothing more comes to await).
struct Progress {
    bool opened = false;
    bool closed = false;
};

struct Sender {
    R582CardObj* obj;
    int type;
    std::uint32_t size;
    std::uint8_t* frame;
    std::uint8_t* rx;  // a mailbox's worth, for the answer waits
    Progress& x;
    std::uint32_t cnt = 1;
    std::uint16_t seen = 1;  // the card's counter as the frame went
    std::uint8_t ack[kAck] = {};

    void write() {
        seen = r582_card_counter_now(obj);
        r582_cmd_fpga_write(obj, frame, word(frame, 3), 0);
    }
    void send(std::uint32_t cmd, const std::uint8_t* data, std::uint32_t n) {
        setUpdataCmd(frame, r582_param_id(R582_UPDATA_CMD, 0), cmd, std::uint32_t(type), size, cnt, 0, data, n);
        write();
    }
    // One wait for the answer to the frame sent; false when none came.
    bool wait(std::uint32_t cmd, const std::uint32_t* c, bool reply_ends, int polls, int ticks, const char* skip,
              bool end_wait = false) {
        const Ans a = await(obj, rx, ack, {R582_UPDATA_CMD, kAck, cmd, c}, seen, reply_ends, polls, ticks, skip,
                            end_wait);
        // Its reply ends a transfer it ran: it took the start.
        if (a == Ans::ended) x.opened = true;
        if (a == Ans::ended || a == Ans::start) x.closed = true;
        return a == Ans::got;
    }

    // Waits for the answer to the frame sent; a checksum refusal sends it
    // again, at most ten times. The answer's error, or -3 when none came.
    int answer(std::uint32_t cmd, int polls, int ticks, bool end_wait = false) {
        for (int resends = 0;; ++resends) {
            if (!wait(cmd, &cnt, true, polls, ticks, "continue \r\n", end_wait)) return R582_UPDATE_NO_ACK;
            std::uint32_t err = word(ack, 6);
            if (err != R582_ACK_CHECKSUM_ERROR) return int(err);
            // A frame the card never took is no frame delivered.
            if (resends == 10) return R582_ACK_REFUSED;
            bbPrintf("Resend updataCmd.checkSum=%x,len=%d,cnt=%d,ack cnt=%d\r\n", unsigned(word(frame, 1)),
                     int(word(frame, 3)), int(cnt), int(word(ack, 5)));
            write();
        }
    }
};

void set_state(R582CardObj* obj, int word_index, std::uint32_t v) {
    R582SetLock lk(obj->slotNo);
    obj->update_state[word_index] = v;
}

int send_file(R582CardObj* obj, int type, std::FILE* f, std::FILE* m, Progress& x) {
    const int slot = int(obj->slotNo);
    std::unique_ptr<std::uint8_t[]> frame(new (std::nothrow) std::uint8_t[2 * kMbx]());
    if (!frame) {
        bbPrintf("Slot:%d, R582UpdataFirmware malloc err \r\n", slot);
        return R582_UPDATE_NO_MEMORY;
    }
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[kPiece + kEndMax + 1]);
    if (!buf) {
        bbPrintf("Slot:%d, R582UpdataFirmware updataFBuf malloc err \r\n", slot);
        return R582_UPDATE_NO_MEMORY;
    }
    // The md5 text goes behind the digest in one end frame the card takes
    // whole: a longer text is refused here rather than cut there. It lies
    // behind the pieces, off the task's small stack.
    std::uint8_t* end = buf.get() + kPiece;
    std::size_t text = std::fread(end + 16, 1, kEndMax - 16 + 1, m);
    if (text > kEndMax - 16) {
        bbPrintf("R582: slot:%d, md5 file longer than %u bytes refused\r\n", slot, unsigned(kEndMax - 16));
        return R582_UPDATE_FILES;
    }
    MD5_CTX ctx;
    MD5Init(&ctx);
    std::uint32_t size = 0;
    for (std::size_t n; (n = std::fread(buf.get(), 1, kPiece, f)) > 0; size += std::uint32_t(n))
        MD5Update(&ctx, buf.get(), unsigned(n));
    MD5Final(end, &ctx);

    Sender s{obj, type, size, frame.get(), frame.get() + kMbx, x};
    s.send(R582_TRANS_START, nullptr, 0);
    bbPrintf("R582_updataCmd.checkSum=%x, len=%d, cnt=%d\r\n", unsigned(word(frame.get(), 1)), int(kHead), 1);
    // Before the start the card's link is in its loop: a reply there may be
    // a late one of its own, so only one after the card took the start
    // counts as the transfer's end.
    if (!s.wait(R582_TRANS_START, nullptr, false, 2000, 10, "continue, updataCmdAck.cmd=%d, updataCmd->cmd=%d\r\n")) {
        bbPrintf("cant receive ack!\r\n");
        return R582_UPDATE_NO_ACK;
    }
    x.opened = true;
    if (word(s.ack, 6) == R582_ACK_REFUSED) {
        bbPrintf("dm8168 file write error\r\n");
        return R582_UPDATE_REFUSED;
    }

    std::rewind(f);
    {
        R582SetLock lk(obj->slotNo);
        obj->update_state[R582_UPDATE_TOTAL] = size;
        obj->update_state[R582_UPDATE_SENT] = 0;
        obj->update_state[R582_UPDATE_END_COUNT] = 0;
    }
    r582_set_link(obj, type == 4 ? 0 : 1, 0);
    for (std::size_t got; (got = std::fread(buf.get(), 1, kPiece, f)) > 0;) {
        bbPrintf("file read size=%d\r\n", int(got));
        for (std::size_t at = 0; at < got; at += kDataMax) {
            std::uint32_t n = std::uint32_t(std::min<std::size_t>(kDataMax, got - at));
            ++s.cnt;
            s.send(R582_TRANS_DATA, buf.get() + at, n);
            bbPrintf("R582_send data paramLen=%d,cnt=%d\r\n", int(kHead + n), int(s.cnt));
            int err = s.answer(R582_TRANS_DATA, 3000, 10);
            if (err == R582_UPDATE_NO_ACK) return R582_UPDATE_NO_ACK;
            if (!r582_cmd_delay(slot, 17)) return R582_UPDATE_NO_ACK;
            if (err == int(R582_ACK_REFUSED)) return R582_UPDATE_REFUSED;
            if (!r582_cmd_delay(slot, 10)) return R582_UPDATE_NO_ACK;
        }
        {
            R582SetLock lk(obj->slotNo);
            obj->update_state[R582_UPDATE_SENT] += std::uint32_t(got);
        }
        if (!r582_cmd_delay(slot, 10)) return R582_UPDATE_NO_ACK;
    }
    bbPrintf("file end\r\n");
    r582_set_link(obj, type == 4 ? 0 : 2, 0);
    {
        R582SetLock lk(obj->slotNo);
        obj->update_state[R582_UPDATE_TOTAL] = 0;
        obj->update_state[R582_UPDATE_SENT] = 0;
    }
    bbPrintf("send data ok \r\n");

    ++s.cnt;
    s.send(R582_TRANS_END, end, std::uint32_t(16 + text));
    bbPrintf("send data:len=%d,cnt=%d\r\n", int(kHead + 16 + text), int(s.cnt));
    // The card installs a logo archive without answering its end, then
    // replies to the start: that reply ends the exchange. Until then the
    // card takes every frame for one of the transfer's.
    if (type == 4) {
        const int err = await_reply(obj, R582_UPDATA_CMD, frame.get(), s.cnt, kReplyPolls, kReplyTicks);
        x.closed = true;
        if (err != R582_UPDATE_OK) return err;
        bbPrintf("updata ok\r\n");
        return R582_UPDATE_OK;
    }
    int err = s.answer(R582_TRANS_END, 1000, 120, true);
    if (err == R582_UPDATE_NO_ACK) return R582_UPDATE_NO_ACK;
    bbPrintf("updataCmd.cmd=%x, updataCmdAck.cmd=%x\r\n", unsigned(R582_TRANS_END), unsigned(word(s.ack, 4)));
    bbPrintf("updataCmd.cnt=%d,cnt=%d\r\n", int(s.cnt), int(word(s.ack, 5)));
    if (err == int(R582_ACK_MD5_ERROR)) return R582_UPDATE_DIGEST;
    if (err != int(R582_ACK_OK)) return R582_UPDATE_REFUSED;
    bbPrintf("updata ok\r\n");
    x.closed = true;  // the card reboots
    return R582_UPDATE_OK;
}

}  // namespace

std::uint32_t setUpdataCmd(std::uint8_t* frame, std::uint32_t paramId, std::uint32_t cmd, std::uint32_t fileType,
                           std::uint32_t fileSize, std::uint32_t cnt, std::uint32_t error, const std::uint8_t* data,
                           std::uint32_t sendLen) {
    if (sendLen > kMbx - kHead) sendLen = 0;
    r582UpdataCmd c{};
    c.head.paramId = paramId;
    c.head.paramLen = kHead + sendLen;
    c.cmd = cmd;
    c.fileType = fileType;
    c.fileSize = fileSize;
    c.cnt = cnt;
    c.error = error;
    c.sendLen = sendLen;
    std::span<std::uint8_t> f(frame, kMbx);
    r582_encode(c, f, kChassisOrder);
    // The last word travels whole: its bytes past the data are zero.
    std::uint32_t room = (kHead + sendLen + 3) / 4 * 4;
    std::memset(frame + kHead + sendLen, 0, room - kHead - sendLen);
    if (sendLen && data) std::memcpy(frame + kHead, data, sendLen);
    block_seal(f, kChassisOrder);
    return word(frame, 1);
}

int r582_update_file(R582CardObj* obj, int file_type, int port, bool* taken) {
    bbPrintf("start updata file system,sizeof(filePath)=%d \r\n", int(kPathRoom));
    char file[kPathRoom], md5[kPathRoom];
    int result = R582_UPDATE_FILES;
    Progress x;
    File f, m;
    if (paths_of(obj, file_type, port, file, md5)) {
        f.reset(fwFileOpen(file, "rb"));
        if (f) m.reset(fwFileOpen(md5, "rb"));
        if (!f) bbPrintf("file open failed \r\n");
        else if (!m) bbPrintf("md5 file open failed \r\n");
    }
    if (f && m) {
        result = send_file(obj, file_type, f.get(), m.get(), x);
        f.reset();
        m.reset();
        // The card's transfer, once it took the start, ends with its reply
        // to the start: a refusal at once, a transfer left without its next
        // frame after its idle timeout. Left unread, that reply would answer
        // the next container that takes a portless one. A restarting card
        // replies no more: the wait's first look ends it.
        if (x.opened && !x.closed) await_reply(obj, R582_UPDATA_CMD, nullptr, 0, kReplyPolls, kReplyTicks);
        r582_set_link(obj, 0, 0);
    }
    set_state(obj, R582_UPDATE_RESULT, std::uint32_t(result));
    bbPrintf("return ,ret = %d \r\n", result);
    if (taken) *taken = x.opened;
    return result;
}

int R582UpdataFirmware(R582CardObj* obj, int file_type, int port) {
    return r582_update_file(obj, file_type, port, nullptr);
}

// ---- shell commands ------------------------------------------------------------

std::uint32_t setRebootCmd(std::uint8_t* frame, std::uint32_t paramId, std::uint32_t cmd, const std::uint8_t* data,
                           std::uint32_t data_len) {
    if (data_len > kMbx - 20) data_len = 0;
    std::span<std::uint8_t> f(frame, 20 + data_len);
    set_head_word(f, kChassisOrder, 0, paramId);
    set_head_word(f, kChassisOrder, 2, 0);
    set_head_word(f, kChassisOrder, 3, 20 + data_len);
    store_u32(frame + 16, kChassisOrder, cmd);
    if (data_len && data) std::memcpy(frame + 20, data, data_len);
    block_seal(f, kChassisOrder);
    return word(frame, 1);
}

int R582RebootDsp(R582CardObj* obj, std::uint32_t command) {
    const int slot = int(obj->slotNo);
    std::unique_ptr<std::uint8_t[]> frame(new (std::nothrow) std::uint8_t[2 * kMbx]());
    if (!frame) {
        bbPrintf("Slot:%d, R582RebootDsp malloc err\r\n", slot);
        return -4;
    }
    std::uint8_t arg[4];
    std::uint32_t arg_len = 0;
    bool send = true;
    switch (command) {
    case R582_SHELL_REBOOT: {
        R582SetLock lk(obj->slotNo);
        ++obj->reboot_count;
        break;
    }
    case R582_SHELL_RELOAD_FIRMWARE: {
        R582SetLock lk(obj->slotNo);
        store_u32(arg, kChassisOrder, obj->shell_arg);
        arg_len = 4;
        ++obj->reload_count;
        break;
    }
    case R582_SHELL_CLEAR_CC: break;
    case R582_SHELL_CLEAR_LOGO: {
        r582_cmd_delay(slot, 20);
        R582SetLock lk(obj->slotNo);
        bbPrintf("R582RebootDsp, date:0x%x\r\n", unsigned(obj->logo_clear_arg));
        store_u32(arg, kChassisOrder, obj->logo_clear_arg);
        arg_len = 4;
        obj->logo_clear_arg = 0;
        break;
    }
    case R582_SHELL_GET_LOG: bbPrintf("get dsp log cmd set\n"); break;
    default: send = false; break;
    }
    // The card's counter before the command goes: its acknowledgement and
    // its reply each move it by one.
    const std::uint16_t seen = r582_card_counter_now(obj);
    if (send) {
        setRebootCmd(frame.get(), r582_param_id(R582_SHELL_CMD, 0), command, arg, arg_len);
        r582_cmd_fpga_write(obj, frame.get(), 20 + arg_len, 0);
    }
    // The card writes its acknowledgement and at once its reply over it: a
    // chassis slower than that sees the reply only, which then stands for
    // both (a reply after a command that was not sent stands for nothing).
    std::uint8_t ack[kShellAck];
    const Ans a = await(obj, frame.get() + kMbx, ack, {R582_SHELL_CMD, kShellAck, command, nullptr}, seen, false, 200,
                        50);
    if (a != Ans::got && !(a == Ans::ended && send)) {
        if (a == Ans::none && send) r582_cmd_owed(obj);  // a card slow to take it replies later
        bbPrintf("cant receive ack!\r\n");
        return -3;
    }
    bbPrintf("r582 send dsp reboot cmd success\n");
    // The card replies once the command has run, but for a reboot.
    if (a == Ans::got && send && command != R582_SHELL_REBOOT) await_reply(obj, R582_SHELL_CMD, nullptr, 0, 200, 10);
    return 0;
}

// ---- log reception --------------------------------------------------------------

std::uint32_t makeLogRecvCmdAck(std::uint8_t* ack, const std::uint8_t* card_frame, std::uint32_t error) {
    r582UpdataCmdAck a{};
    a.head.paramId = word(card_frame, 0);
    a.head.paramLen = kAck;
    a.cmd = word(card_frame, 4);
    a.cnt = word(card_frame, 7);
    a.error = error;
    r582_seal(a, kChassisOrder);
    r582_encode(a, std::span<std::uint8_t>(ack, kAck), kChassisOrder);
    return a.head.checkSum;
}

void r582LogRevFromDsp(R582CardObj* obj, const std::uint8_t* first) {
    const int slot = int(obj->slotNo);
    std::unique_ptr<std::uint8_t[]> frame(new (std::nothrow) std::uint8_t[kMbx]);
    if (!frame) {
        bbPrintf(" Slot:%d r582LogRevFromDsp malloc mem err!\n", slot);
        return;
    }
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[kLogBuf]);
    if (!buf) {
        bbPrintf("log recv malloc mem err!\n");
        return;
    }
    char path[kPathRoom];
    std::snprintf(path, sizeof path, "%scard%d_%slog.tar.gz", kLogDir, slot + 1, word(first, 5) == 2 ? "chip_" : "");
    fwMakeDirs(kLogDir);
    // Received under a name of its own: the last good log stays until this
    // one is whole.
    char part[kPathRoom + 8];
    std::snprintf(part, sizeof part, "%s.part", path);
    File f(fwFileOpen(part, "wb+"));
    if (!f) {
        bbPrintf("log update file create error\n");
        return;
    }
    std::uint8_t ack[kAck];
    makeLogRecvCmdAck(ack, first, R582_ACK_OK);
    r582_cmd_fpga_write(obj, ack, kAck, 0);

    // The card numbers its frames from the start frame on: a piece missing
    // or out of turn leaves the file incomplete.
    std::uint32_t expect = word(first, 7) + 1, fill = 0;
    bool whole = false, broken = false;
    auto flush = [&] {
        if (fill && std::fwrite(buf.get(), 1, fill, f.get()) != fill) broken = true;
        fill = 0;
    };
    for (int idle = 0;;) {
        // The card waits for each answer: a damaged frame is answered at
        // once, not held.
        const r582_card_look l = r582_read_card_frame(obj, frame.get(), false);
        if (l.got == R582Look::none || l.got == R582Look::held) {
            if (++idle >= 4000 || !r582_cmd_delay(slot, 5)) {
                bbPrintf("log updata failed!\n");
                bbPrintf("log file updata end \n");
                flush();  // what did arrive stays readable in the flagged file
                break;
            }
            r582_cmd_silent(obj, 5);
            continue;
        }
        idle = 0;
        if (l.got == R582Look::start) {
            bbPrintf("log updata failed!\n");
            bbPrintf("log file updata end \n");
            flush();
            break;
        }
        const std::uint8_t* p = frame.get();
        std::uint32_t len = l.len;
        if (len > kMbx) {
            bbPrintf("r582LogRevFromDsp:pCmd->paramLen:%d checksum error\r\n", int(len));
            len = kMbx;
        }
        // Every field read below lies under the checksum.
        const bool ok = l.got == R582Look::whole && len >= kHead;
        if (ok) r582_cmd_heard(obj);
        if (!ok) {
            std::uint32_t sum = 0;
            if (len >= link::kFrameMin) block_sum(std::span<const std::uint8_t>(p, len), kChassisOrder, &sum);
            bbPrintf("check err:%x!=%x,cnt=%d\n", unsigned(sum), unsigned(word(p, 1)), int(word(p, 7)));
            makeLogRecvCmdAck(ack, p, R582_ACK_CHECKSUM_ERROR);
            r582_cmd_fpga_write(obj, ack, kAck, 0);
            continue;
        }
        std::uint32_t cmd = word(p, 4), cnt = word(p, 7);
        if (cmd == R582_TRANS_DATA) {
            if (cnt != expect) {
                bbPrintf("R582: slot:%d, log piece cnt=%d where cnt=%d was due\r\n", slot, int(cnt), int(expect));
                broken = true;
            } else {
                if (fill >= kLogFlushAt) flush();
                std::uint32_t n = std::min(word(p, 9), len - kHead);
                std::memcpy(buf.get() + fill, p + kHead, (n + 3) / 4 * 4);
                r582_T32(buf.get() + fill, n);
                fill += n;
                ++expect;
            }
            makeLogRecvCmdAck(ack, p, R582_ACK_OK);
            r582_cmd_fpga_write(obj, ack, kAck, 0);
        } else if (cmd == R582_TRANS_END) {
            flush();
            if (std::fflush(f.get()) != 0) broken = true;
            bbPrintf("log file updata end \n");
            whole = !broken && cnt == expect;
            break;
        } else {
            makeLogRecvCmdAck(ack, p, R582_ACK_REFUSED);
            r582_cmd_fpga_write(obj, ack, kAck, 0);
        }
    }
    f.reset();
    if (whole && fwFileRename(part, path) != 0) {
        bbPrintf("R582: slot:%d, log file %s not replaced\r\n", slot, path);
        whole = false;
    }
    if (!whole) {
        char bad[kPathRoom + 4];
        std::snprintf(bad, sizeof bad, "%s.bad", path);
        fwFileRename(part, bad);
        bbPrintf("R582: slot:%d, log file incomplete, kept as %s\r\n", slot, bad);
    }
    R582SetLock lk(obj->slotNo);
    obj->log_result = whole ? 0 : -1;
}
