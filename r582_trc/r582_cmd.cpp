#include "r582_trc/r582_cmd.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "platform/chassis/chassis_fw.h"
#include "protocol/r582_link_settings.h"
#include "protocol/r582_wire.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_fpga.h"
#include "r582_trc/r582_pending.h"
#include "r582_trc/r582_limits.h"
#include "r582_trc/r582_update.h"

using namespace r582;

namespace {

constexpr std::uint32_t kMbx = link::kMailboxBytes;
constexpr std::uint32_t kSysContainerLen = sizeof(r582_sys_container_t);  // 232
constexpr std::uint32_t kPortContainerLen = sizeof(r582_port_param_t);    // 1932
constexpr std::uint32_t kSetDir = R582_DIR_SET;

std::atomic<bool> g_quit[MAX_BOARD_NUM];
// The context of each slot's running task: only its own thread counts into it.
std::atomic<r582_cmd_ctx*> g_running[MAX_BOARD_NUM];

r582_cmd_ctx* running(const R582CardObj* obj) {
    return obj && obj->slotNo < std::uint32_t(MAX_BOARD_NUM) ? g_running[obj->slotNo].load() : nullptr;
}

void count_silent(r582_cmd_ctx& c, std::uint32_t ticks) {
    c.silent_part += ticks;
    c.silent += c.silent_part / std::uint32_t(R582_CMD_CYCLE_TICKS);
    c.silent_part %= std::uint32_t(R582_CMD_CYCLE_TICKS);
    // 1 and 2 are an update's phases: the update ends them.
    if (c.silent >= R582_LOST_POLLS && r582_link_state(c.obj) == 0)
        r582_set_link(c.obj, 3, c.silent * std::uint32_t(R582_CMD_CYCLE_TICKS));
}

void heard(r582_cmd_ctx& c) {
    c.silent = 0;
    c.silent_part = 0;
}

bool quitting(int slot) { return g_quit[slot].load(); }

// Waits `ticks`, in steps, so a stop request ends the wait early.
bool delay(int slot, int ticks) {
    while (ticks > 0) {
        if (quitting(slot)) return false;
        int step = ticks < 10 ? ticks : 10;
        taskDelay(step);
        ticks -= step;
    }
    return !quitting(slot);
}

std::uint32_t word(const std::uint8_t* p, int w) { return load_u32(p + 4 * w, kChassisOrder); }

// A block at `p` gets a sending header and its checksum.
void reheader(std::uint8_t* p, std::uint16_t type, std::uint32_t index, std::uint32_t len) {
    std::span<std::uint8_t> blk(p, len);
    set_head_word(blk, kChassisOrder, 0, r582_param_id(type, kSetDir));
    set_head_word(blk, kChassisOrder, 2, index);
    set_head_word(blk, kChassisOrder, 3, len);
    block_seal(blk, kChassisOrder);
}

// Sub-blocks of a port container: offset, block type, length, message.
struct SubBlock {
    std::uint32_t bit;
    std::uint32_t offset;
    std::uint16_t type;
    std::uint32_t len;
    const char* message;
};
constexpr SubBlock kSubBlocks[] = {
    {R582_MOD_CTL, offsetof(r582_port_param_t, CtlParams), R582_CTL_CMD, sizeof(r582_ctl_param_t),
     "begining to set ctl param\r\n"},
    {R582_MOD_VID, offsetof(r582_port_param_t, VidParams), R582_VID_CMD, sizeof(r582_vid_param_t),
     "begining to set vid param\r\n"},
    {R582_MOD_TS_SND, offsetof(r582_port_param_t, IpsndParams), R582_TS_SND_CMD, sizeof(r582_ts_snd_param_t),
     "begining to set ipsnd param\r\n"},
    {R582_MOD_TS_RCV, offsetof(r582_port_param_t, TsRcvParams), R582_TS_RCV_CMD, sizeof(r582_ts_rcv_param_t),
     "begining to set tsRcv param\r\n"},
    {R582_MOD_LOGO, offsetof(r582_port_param_t, LogoParams), R582_LOGO_CMD, sizeof(r582_logo_param_t),
     "begining to set logo param\r\n"},
    {R582_MOD_MULTI_SCREEN, offsetof(r582_port_param_t, MultiScreenParams), R582_MULTI_SCREEN_CMD,
     sizeof(r582_multi_screen_param_t), "begining to set multi screen param\r\n"},
    {R582_MOD_STATMUX, offsetof(r582_port_param_t, StatmuxParams), R582_STATMUX_CMD,
     sizeof(r582_statmux_param_t), "begining to set statmux param\r\n"},
};
constexpr std::uint32_t kAudioAt = offsetof(r582_port_param_t, AudParams);

const char* const kHandshakeStart = "\xBF\xA8%d\xBC\xEC\xB2\xE2\xB5\xBD\xD7\xD3\xBF\xA8\xC6\xF4\xB6\xAF\r\n";
const char* const kHandshakeDone = "\xBF\xA8%d\xD7\xD3\xBF\xA8\xB9\xA4\xD7\xF7\xD5\xFD\xB3\xA3\r\n";

// The end of the start handshake: everything is sent again, every port's
// input is parsed again and its aspect ratio follows its video settings.
void handshake_done(R582CardObj* obj) {
    R582SetLock lk(obj->slotNo);
    r582_mark_all_locked(obj);
    R582CardParamT* b = obj->card_block;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        if (obj->card_work_type == 1 || obj->card_work_type == 2) b->ts_parse_params[p].parse_start = 1;
        r582_vid_param_t& v = b->params.port_param[p].VidParams;
        r582_fpga_aspect_ratio_limit(obj, p, v.vidEncoderType, v.vidEncRes, &v.vidFpgaSetAspectRatio);
    }
}

// The card flag held the first start code: answer it, wait for the second.
// Its polls are 10 ticks apart and count as silent time of the task. False
// when the second code never came.
bool handshake(R582CardObj* obj) {
    int slot = int(obj->slotNo);
    bbPrintf(kHandshakeStart, slot);
    r582_flag_set(obj, link::kStartCode1);
    std::uint16_t flag = 0;
    for (std::uint32_t polls = 0;; ++polls) {
        // A card that dies between the two codes must not hold the task here.
        if (polls >= R582_LOST_POLLS || !delay(slot, 10)) {
            bbPrintf("Slot:%d, card never sent its second start code, polling again\r\n", slot);
            // Withdraw the echo: a card that starts again later must not take
            // it for the answer to its new first code.
            r582_flag_set(obj, 0);
            return false;
        }
        r582_cmd_silent(obj, 10);
        r582_fpga_flag_read(obj->fpga_base, &flag);
        if ((flag & link::kStartCode2Mask) == link::kStartCode2) break;
    }
    bbPrintf(kHandshakeDone, slot);
    obj->card_flag = flag;
    r582_fpga_flag_write(obj->fpga_base, link::kStartCode2);
    delay(slot, 30);
    bbPrintf("begin to send param to dsp..\r\n");
    handshake_done(obj);
    return true;
}

// What one look at the card flag took. A reply is the card's answer to a
// frame of the chassis; the card's own frames (status and bypass reports,
// the start notice, log frames) never answer anything.
enum class Rx {
    reply,
    own,
    refusal,    // an echo of a chassis frame: the card is inside a file transfer
    handshake,  // the card restarted and the handshake was answered
    nothing,    // no new frame, or a bad one
    lost,       // the card died in its start handshake
};
constexpr int kNoPort = -1;
struct Got {
    Rx rx;
    std::uint32_t ports = 0;  // of a reply: the ports its blocks name
    bool looked = false;      // a new card frame was read (good or not) ...
    std::uint16_t flag = 0;   // ... under this card flag
    bool torn = false;        // the frame read before was torn by a newer one
};

Got receive(R582CardObj* obj, std::uint8_t* recv);

// Copies the 24 programme entries of a bypass status report.
void bypass_stat_update(R582CardObj* obj, const r582_bypass_stat_t& bs) {
    R582SetLock lk(obj->slotNo);
    std::memcpy(obj->card_block->params.bypassStat.bypass_stat, bs.bypass_stat, sizeof bs.bypass_stat);
}

void logo_size_update(R582CardObj* obj, const r582_logo_param_t& l) {
    std::uint32_t port = l.head.index;
    // The index comes from the card: it must name a port before it picks a block.
    if (port >= std::uint32_t(R582_PORT_NUM)) {
        bbPrintf("R582: slot:%d, logo sizes for port %u refused\r\n", int(obj->slotNo), unsigned(port));
        return;
    }
    R582SetLock lk(obj->slotNo);
    r582_logo_param_t& L = obj->card_block->params.port_param[port].LogoParams;
    std::memcpy(L.logoWidth, l.logoWidth, sizeof L.logoWidth);
    std::memcpy(L.logoHeight, l.logoHeight, sizeof L.logoHeight);
}

// A report block must be as long as its structure: a shorter one would be
// read past its end.
template <class S>
bool decode_exact(R582CardObj* obj, std::span<const std::uint8_t> blk, std::uint32_t len, S* out) {
    if (len != sizeof(S) || !r582_decode(blk.first(sizeof(S)), kChassisOrder, *out)) {
        bbPrintf("R582: slot:%d, block 0x%x of %u bytes refused, it has %u\r\n", int(obj->slotNo),
                 unsigned(word(blk.data(), 0) >> 16), unsigned(len), unsigned(sizeof(S)));
        return false;
    }
    return true;
}

void dispatch(R582CardObj* obj, std::uint32_t id, std::span<const std::uint8_t> blk, std::uint32_t len) {
    switch (id >> 16) {
    case R582_STATE_CMD: {
        auto st = std::make_unique<r582_sys_stat_t>();
        if (decode_exact(obj, blk, len, st.get())) sys_stat_update(obj, *st);
        break;
    }
    case R582_BYPASS_STAT_CMD: {
        auto bs = std::make_unique<r582_bypass_stat_t>();
        if (decode_exact(obj, blk, len, bs.get())) bypass_stat_update(obj, *bs);
        break;
    }
    case R582_LOGO_CMD: {
        r582_logo_param_t l{};
        if (decode_exact(obj, blk, len, &l)) logo_size_update(obj, l);
        break;
    }
    case R582_LOG_TRANS_CMD: r582LogRevFromDsp(obj, blk.data()); break;
    case R582_CONFIG_DSP:
        bbPrintf("dectec dsp start\r\n");
        r582_mark_all(obj);
        break;
    case R582_AUD_CMD: bbPrintf("audioIndex %d\r\n", int(word(blk.data(), 2) >> 16)); break;
    case R582_CTL_CMD:
    case R582_VID_CMD:
    case R582_TS_SND_CMD:
    case R582_TS_RCV_CMD:
    case R582_STATMUX_CMD:
    case R582_UPDATA_CMD: break;
    default: bbPrintf("R582: slot:%d, cmd:0x%x err\r\n", int(obj->slotNo), unsigned(id >> 16)); break;
    }
}

enum class Wait { answered, unanswered, lost, stop };

// The counter of unanswered sends is cleared by an answer. Containers that
// went unanswered meanwhile lost their marks when they were taken; once
// the counter had reached R582_RESENDS nothing sends them again, so the
// card's answer marks them again (OR-ed: sets made since stay).
void answered_again(r582_cmd_ctx& c) {
    const bool gave_up = c.unanswered >= R582_RESENDS;
    c.unanswered = 0;
    if (!gave_up || (c.unsent_mask == 0 && c.unsent_ports == 0)) {
        c.unsent_mask = c.unsent_ports = 0;
        return;
    }
    bbPrintf("Slot:%d, the card answers again: containers left unanswered go again (0x%x, ports 0x%x)\r\n", c.slot,
             unsigned(c.unsent_mask), unsigned(c.unsent_ports));
    R582SetLock lk(c.obj->slotNo);
    c.obj->param_modified |= c.unsent_mask;
    c.obj->port_modified |= c.unsent_ports;
    // A port container that re-headed no block is selected by the resend.
    if (c.unsent_ports && !(c.unsent_mask & R582_MOD_BLOCKS)) c.obj->resend_all += 1;
    c.unsent_mask = c.unsent_ports = 0;
}

// A container left without an answer: what marked it.
void unsent(r582_cmd_ctx& c, std::uint32_t pm, int port) {
    if (port < 0) {
        c.unsent_mask |= R582_MOD_SYS;
    } else {
        c.unsent_mask |= pm & R582_MOD_BLOCKS & ~R582_MOD_SYS;
        c.unsent_ports |= 1u << port;
    }
}

// The blocks the card answers with a block of the same port: a container
// that re-heads none of them is answered by a reply that names no port.
constexpr std::uint32_t kAnsweredBlocks =
    R582_MOD_VID | R582_MOD_AUD | R582_MOD_TS_SND | R582_MOD_TS_RCV | R582_MOD_STATMUX;

// Sends the container in the send buffer and waits for its reply; resends
// while fewer than R582_RESENDS sends in a row went unanswered. The card
// sends its reports whenever it is idle, and each would end the wait early
// and have the next container written over one the card has not read yet:
// only a reply ends it, and only the one this container gets: naming
// `port` when `named` (the container re-heads a block the card answers),
// else naming no port (the system container, `port` kNoPort, and a port
// container without such blocks). Any other is a late one to an earlier
// container sent again while the card was slow. A late reply of the same
// kind (portless, or naming the same port) cannot be told from the
// awaited one; so while the card may still owe a reply (a frame it took
// was left without one: `owed`), a reply that answers counts only once the
// card's next frame shows it has moved on (a report comes only once no
// chassis frame waits unread, and a second reply is this one's); without
// that frame in the polls the container goes again, which is harmless.
// The card does not wait for the chassis to read either: its next report
// can come over its reply before the chassis looks. Before it has read the
// container the card sends one frame at most (it holds its reports while a
// chassis frame is unread), and each frame moves its counter by one; so a
// frame lost in the wait (a gap in the counter, or a torn frame) means the
// card replied, or dropped the container: it is sent again at once.
Wait send_and_wait(r582_cmd_ctx& c, const char* what, int port, bool named) {
    for (bool first = true;; first = false) {
        // The card's counter as the container goes, read before it is
        // written: the card cannot have replied to it yet.
        std::uint16_t seen = r582_card_counter_now(c.obj);
        r582SendData(c.obj, c.send);
        ++c.unanswered;
        if (first && port >= 0) bbPrintf("port %d, send parameters to dsp done\n", port);
        // A report after the container went: the card read it and wrote its
        // reply (lost or of another kind): no reply to this copy is owed.
        bool lost = false, confirming = false, reported = false;
        for (int i = 0; i < R582_ANSWER_POLLS && !lost; ++i) {
            if (!delay(c.slot, R582_CMD_CYCLE_TICKS)) return Wait::stop;
            Got g = receive(c.obj, c.recv);
            if (g.rx == Rx::lost) return Wait::lost;
            if (g.looked) {
                lost = g.torn || r582_card_frames_since(seen, g.flag) > 1;
                seen = g.flag;
            }
            if (g.rx == Rx::nothing) {
                count_silent(c, R582_CMD_CYCLE_TICKS);
                continue;
            }
            heard(c);
            if (g.rx == Rx::own) {
                c.owed = false;  // it has written every reply it owed
                reported = true;
                if (!confirming) continue;
            } else if (g.rx == Rx::refusal) {
                bbPrintf("Slot:%d, the card refused the frame inside a file transfer\r\n", c.slot);
                continue;
            } else if (g.rx == Rx::reply && (named ? !(g.ports >> port & 1) : g.ports != 0)) {
                bbPrintf("Slot:%d, a late reply (ports 0x%x) is no answer\r\n", c.slot, unsigned(g.ports));
                continue;
            } else if (g.rx == Rx::reply && c.owed && !confirming) {
                bbPrintf("Slot:%d, a reply while an earlier one may still come: the card's next frame confirms it\r\n",
                         c.slot);
                confirming = true;
                continue;
            }
            // A reply, or a restarted card, which never answers what went
            // before and is sent everything again. A reply owed before comes
            // before the reply to this container: none is owed once that
            // came for certain.
            if (g.rx == Rx::handshake || confirming) c.owed = false;
            answered_again(c);
            if (port < 0) bbPrintf("%s , receive cmd from dsp success\r\n", what);
            else bbPrintf("port %d, receive cmd from dsp success\r\n", port);
            return Wait::answered;
        }
        // The card may still take this copy and reply to it.
        if (!lost && !reported) c.owed = true;
        if (c.unanswered >= R582_RESENDS) return Wait::unanswered;
        if (lost) bbPrintf("Slot:%d, card frames lost in the wait, resend param data\r\n", c.slot);
        else if (port < 0) bbPrintf("%s , receive dsp ack failed four times, resend param data\r\n", what);
        else bbPrintf("port %d, receive dsp ack failed four times, resend param data\r\n", port);
    }
}

// Steps d to g: take the masks and the blocks they select, send.
bool send_step(r582_cmd_ctx& c) {
    R582CardObj* obj = c.obj;
    std::uint32_t pm, ports;
    {
        R582SetLock lk(obj->slotNo);
        pm = obj->param_modified;
        ports = obj->port_modified;
        obj->param_modified &= 0xFF00F180u;
        if (obj->param_modified == 0) {
            obj->resend_all = 0;
            obj->port_modified = 0;
        }
        // Containers are built from this copy: a change made while they
        // travel marks again and goes in the next cycle.
        const r582_sys_param_t& p = obj->card_block->params;
        if (pm & R582_MOD_SYS) c.snap->cardSysParam = p.cardSysParam;
        for (int port = 0; port < R582_PORT_NUM; ++port)
            if (ports >> port & 1) c.snap->port_param[port] = p.port_param[port];
    }
    bbPrintf("param_modified flag 0x%08x\n", unsigned(pm));
    bbPrintf("port_modified flag 0x%08x\n", unsigned(ports));
    // A card that died in its start handshake ends the step: it takes
    // nothing, and a card that starts again is sent everything anyway.
    Wait w = Wait::answered;
    if (pm & R582_MOD_SYS) {
        r582_build_sys_container(c.send, c.snap->cardSysParam, pm);
        bbPrintf("sysParam, begin to send parameters to dsp\n");
        w = send_and_wait(c, "sysParam", kNoPort, false);
        if (w == Wait::unanswered) unsent(c, pm, kNoPort);
    }
    for (int port = 0; port < R582_PORT_NUM && (w == Wait::answered || w == Wait::unanswered); ++port) {
        if (!(ports >> port & 1)) continue;
        r582_build_port_container(c.send, c.snap->port_param[port], pm, std::uint32_t(port));
        bbPrintf("port %d, begin to send parameters to dsp\n", port);
        w = send_and_wait(c, "", port, (pm & kAnsweredBlocks) != 0);
        if (w == Wait::unanswered) unsent(c, pm, port);
    }
    if (w == Wait::stop) return false;
    if (w == Wait::lost) bbPrintf("Slot:%d, card lost in its start handshake, sending ends\r\n", c.slot);
    r582_para_save(c.slot);
    return true;
}

}  // namespace

std::uint32_t r582_link_state(const R582CardObj* obj) {
    return std::atomic_ref(const_cast<std::uint32_t&>(obj->link_state)).load();
}
std::uint32_t r582_link_silent_ticks(const R582CardObj* obj) {
    return std::atomic_ref(const_cast<std::uint32_t&>(obj->link_silent_ticks)).load();
}
void r582_set_link(R582CardObj* obj, std::uint32_t state, std::uint32_t silent_ticks) {
    std::atomic_ref(obj->link_silent_ticks).store(silent_ticks);
    std::atomic_ref(obj->link_state).store(state);
}

void r582_mark_all_locked(R582CardObj* obj) {
    // A file exchange or shell command already asked for still runs, after
    // the blocks.
    obj->param_modified = R582_MOD_BLOCKS | (obj->param_modified & (R582_MOD_UPDATE | R582_MOD_SHELL));
    obj->port_modified = R582_ALL_PORTS;
}

void r582_mark_all(R582CardObj* obj) {
    R582SetLock lk(obj->slotNo);
    r582_mark_all_locked(obj);
}

void r582_request_shell(R582CardObj* obj, std::uint32_t cmd, std::uint32_t arg) {
    R582SetLock lk(obj->slotNo);
    obj->shell_cmd = cmd;
    obj->shell_arg = arg;
    obj->param_modified |= R582_MOD_SHELL;
}

// ---- containers --------------------------------------------------------------

void r582MakeSysSendData(std::uint8_t* buffer, int flag, std::uint32_t index) {
    switch (flag) {
    case 4: {
        std::span<std::uint8_t> b(buffer, kHeadBytes);
        set_head_word(b, kChassisOrder, 0, r582_param_id(R582_SET_CMD, kSetDir));
        set_head_word(b, kChassisOrder, 2, index);
        set_head_word(b, kChassisOrder, 3, kSysContainerLen);
        break;
    }
    case 8:
    case 16:
    case 32: break;
    default: bbPrintf("unknown flag\r\n"); break;
    }
}

void r582MakePortSendData(std::uint8_t* buffer, int flag, std::uint32_t port) {
    switch (flag) {
    case 4: {
        std::span<std::uint8_t> b(buffer, kHeadBytes);
        set_head_word(b, kChassisOrder, 0, r582_param_id(R582_SET_CMD, kSetDir));
        set_head_word(b, kChassisOrder, 2, port);
        set_head_word(b, kChassisOrder, 3, kPortContainerLen);
        break;
    }
    case 8:
    case 16:
    case 32: break;
    default: bbPrintf("unknown flag\r\n"); break;
    }
}

void r582ChangeSysParamHeader(std::uint8_t* sys_block, std::uint32_t mask) {
    if (!(mask & R582_MOD_SYS)) return;
    bbPrintf("begining to set card system param\r\n");
    card_sys_params_set(sys_block, 0);
}

void r582ChangeParamHeader(std::uint8_t* container, std::uint32_t mask, std::uint32_t port) {
    for (const SubBlock& s : kSubBlocks) {
        if (s.type == R582_TS_SND_CMD && (mask & R582_MOD_AUD)) {
            // The four audio blocks come before the TS send block.
            for (std::uint32_t t = 0; t < 4; ++t) {
                bbPrintf("begining to set audio %u param\r\n", unsigned(t));
                aud_params_set(container + kAudioAt + t * sizeof(r582_aud_param_t), port | t << 16);
            }
        }
        if (!(mask & s.bit)) continue;
        bbPrintf("%s", s.message);
        reheader(container + s.offset, s.type, port, s.len);
        if (s.type == R582_MULTI_SCREEN_CMD) {
            const std::uint8_t* m = container + s.offset;
            bbPrintf("multisreenParams: port:%d , paramLen= %d;paramId %x, checkSum %x\r\n", int(port),
                     int(word(m, 3)), unsigned(word(m, 0)), unsigned(word(m, 1)));
        }
    }
}

void ctl_params_set(std::uint8_t* b, std::uint32_t i) { reheader(b, R582_CTL_CMD, i, sizeof(r582_ctl_param_t)); }
void vid_params_set(std::uint8_t* b, std::uint32_t i) { reheader(b, R582_VID_CMD, i, sizeof(r582_vid_param_t)); }
void aud_params_set(std::uint8_t* b, std::uint32_t i) { reheader(b, R582_AUD_CMD, i, sizeof(r582_aud_param_t)); }
void ipsnd_params_set(std::uint8_t* b, std::uint32_t i) {
    reheader(b, R582_TS_SND_CMD, i, sizeof(r582_ts_snd_param_t));
}
void tsrcv_params_set(std::uint8_t* b, std::uint32_t i) {
    reheader(b, R582_TS_RCV_CMD, i, sizeof(r582_ts_rcv_param_t));
}
void logo_params_set(std::uint8_t* b, std::uint32_t i) { reheader(b, R582_LOGO_CMD, i, sizeof(r582_logo_param_t)); }
void multi_screen_params_set(std::uint8_t* b, std::uint32_t i) {
    reheader(b, R582_MULTI_SCREEN_CMD, i, sizeof(r582_multi_screen_param_t));
}
void statmux_params_set(std::uint8_t* b, std::uint32_t i) {
    reheader(b, R582_STATMUX_CMD, i, sizeof(r582_statmux_param_t));
}
void card_sys_params_set(std::uint8_t* b, std::uint32_t i) {
    reheader(b, R582_SYS_PARAM_CMD, i, sizeof(r582_sys_param_config_t));
}

std::uint32_t r582_build_sys_container(std::uint8_t* buf, const r582_sys_param_config_t& cs, std::uint32_t mask) {
    std::memset(buf, 0, kSysContainerLen);
    r582_encode(cs, std::span(buf + kHeadBytes, sizeof cs), kChassisOrder);
    r582MakeSysSendData(buf, 4, 0);
    r582ChangeSysParamHeader(buf + kHeadBytes, mask);
    // Sealed last: the sum covers the re-headed block.
    block_seal(std::span(buf, kSysContainerLen), kChassisOrder);
    return kSysContainerLen;
}

std::uint32_t r582_build_port_container(std::uint8_t* buf, const r582_port_param_t& pp, std::uint32_t mask,
                                        std::uint32_t port) {
    r582_encode(pp, std::span(buf, kPortContainerLen), kChassisOrder);
    r582MakePortSendData(buf, 4, port);
    r582ChangeParamHeader(buf, mask, port);
    block_seal(std::span(buf, kPortContainerLen), kChassisOrder);
    return kPortContainerLen;
}

// ---- receiving -------------------------------------------------------------------

std::int64_t r582_getRecParamCmd(std::span<const std::uint8_t> blk) {
    if (blk.size() < kHeadBytes) return -1;
    std::uint32_t id = word(blk.data(), 0), len = word(blk.data(), 3);
    if (id < 0x10000) return -1;
    if (len > kMbx) {
        bbPrintf("r582_getRecParamCmd:param->paramLen is too long,len:%d\n", int(len));
        return -1;
    }
    if (!block_check(blk, kChassisOrder)) {
        bbPrintf("r582_getRecParamCmd: check sum err\r\n");
        return -1;
    }
    return id;
}

std::int64_t r582_get_rcv_param_len(std::span<const std::uint8_t> blk) {
    if (blk.size() < kHeadBytes) return -1;
    std::uint32_t id = word(blk.data(), 0), len = word(blk.data(), 3);
    if (id < 0x10000) return -1;
    if (len > kMbx) {
        bbPrintf("r582_get_rcv_param_len:param->paramLen is too long,len:%d\n", int(len));
        return -1;
    }
    if (!block_check(blk, kChassisOrder)) {
        bbPrintf("r582_get_rcv_param_len: checksum error\r\n");
        return -1;
    }
    return len;
}

int r582_updateParam(R582CardObj* obj, const std::uint8_t* frame, std::uint32_t size) {
    std::span<const std::uint8_t> f(frame, size);
    std::int64_t total = r582_get_rcv_param_len(f);
    if (total < 0 || std::uint64_t(total) > size) return -1;
    std::uint32_t len = std::uint32_t(total), pos = 0;
    while (pos < len) {
        auto blk = f.subspan(pos, len - pos);
        std::int64_t id = r582_getRecParamCmd(blk);
        if (id < 0) break;
        std::int64_t bl = r582_get_rcv_param_len(blk);
        if (bl <= 0 || std::uint64_t(bl) > len - pos) break;
        if (std::uint32_t(id) >> 16 == R582_SET_CMD) {
            pos += kHeadBytes;  // into the container
            continue;
        }
        dispatch(obj, std::uint32_t(id), blk, std::uint32_t(bl));
        pos += std::uint32_t(bl);
    }
    return 0;
}

int r582_cmd_receive(R582CardObj* obj, std::uint8_t* recv) {
    Rx rx = receive(obj, recv).rx;
    return rx == Rx::nothing || rx == Rx::lost ? -1 : 0;
}

void r582_cmd_silent(const R582CardObj* obj, int ticks) {
    if (r582_cmd_ctx* c = running(obj); c && ticks > 0) count_silent(*c, std::uint32_t(ticks));
}

void r582_cmd_heard(const R582CardObj* obj) {
    if (r582_cmd_ctx* c = running(obj)) heard(*c);
}

void r582_cmd_owed(const R582CardObj* obj) {
    if (r582_cmd_ctx* c = running(obj)) c->owed = true;
}

namespace {

// A card frame whose sum failed. The card writes its frames without waiting
// for the chassis to read the last one, so a frame it wrote while the
// chassis read leaves a torn copy. It is held and looked at again until the
// card flag moves (the mailbox is then read as any new frame): while the
// card still writes, the copy follows the mailbox; a copy that has become
// whole waits for its flag, as taking it now would take it again when the
// flag moves. Only a copy whose sum still fails when its looks have run out
// is refused: a card that seems to have stopped writing for a look may only
// be slowed by its host, and announces later. One per slot, for whichever
// reader looks next; touched by the slot's task alone.
struct Torn {
    bool held;
    std::uint16_t flag;
    std::uint32_t sum, calc, id, len;
    int looks;  // looks it has been held for
};
Torn g_torn[MAX_BOARD_NUM];
// A card that rewrites the mailbox for ever without announcing is refused
// all the same.
constexpr int kTornLooks = 8;

// The sum, its check, the id and the length of the frame in `recv`.
Torn summed(const std::uint8_t* recv, std::uint16_t flag) {
    const std::uint32_t len = word(recv, 3);
    std::uint32_t calc = 0;
    if (len >= link::kFrameMin && len <= kMbx) block_sum(std::span(recv, len), kChassisOrder, &calc);
    return {true, flag, word(recv, 1), calc, word(recv, 0), len, 0};
}

bool whole(const Torn& t) { return t.len >= link::kFrameMin && t.len <= kMbx && t.calc == t.sum; }

// The head, then the words up to its paramLen: an answer costs a few
// cells, not the whole mailbox.
void read_frame(R582CardObj* obj, std::uint8_t* buf) {
    r582_fpga_data_read(obj->fpga_base, buf, kHeadBytes, 0);
    // A length out of bounds: the whole mailbox, for the reader's messages.
    const std::uint32_t len = std::min(word(buf, 3), kMbx);
    if (len > kHeadBytes)
        r582_fpga_data_read(obj->fpga_base, buf + kHeadBytes, (len + 3) / 4 * 4 - kHeadBytes, kHeadBytes / 2);
}

// Reads the mailbox again under a held torn copy, which then follows what it
// holds now.
void follow_mailbox(R582CardObj* obj, std::uint8_t* recv, Torn& torn) {
    read_frame(obj, recv);
    const Torn now = summed(recv, torn.flag);
    torn = {true, torn.flag, now.sum, now.calc, now.id, now.len, torn.looks};
}

void refuse_sum(const Torn& t) {
    bbPrintf("R582_checkSum error sum:%x, calc:%x\n", unsigned(t.sum), unsigned(t.calc));
    bbPrintf("R582_id:%x, len:%d\n", unsigned(t.id), int(t.len));
}

// A reply with the ports its blocks name, or a frame of the card's own; the
// frame's length is checked. The card's containers carry direction 0; one
// of direction 1 echoes the chassis's own: the card's file transfer took
// the frame for one of its records and refused it.
Got classify(const std::uint8_t* f) {
    std::uint32_t len = word(f, 3);
    if (word(f, 0) == r582_param_id(R582_SET_CMD, kSetDir)) return {Rx::refusal};
    if (word(f, 0) != r582_param_id(R582_SET_CMD, R582_DIR_STORED)) return {Rx::own};
    if (len >= 2 * kHeadBytes) {
        std::uint32_t inner = word(f, 4) >> 16;
        if (inner == R582_STATE_CMD || inner == R582_BYPASS_STAT_CMD) return {Rx::own};
    }
    Got g{Rx::reply};
    for (std::uint32_t pos = kHeadBytes; pos + kHeadBytes <= len;) {
        std::uint32_t bl = word(f + pos, 3), port = word(f + pos, 2) & 0xFFFF;  // audio: track in the high half
        if (bl < kHeadBytes || bl > len - pos) break;
        if (port < std::uint32_t(R582_PORT_NUM)) g.ports |= 1u << port;
        pos += bl;
    }
    return g;
}

Got receive(R582CardObj* obj, std::uint8_t* recv) {
    const r582_card_look l = r582_read_card_frame(obj, recv);
    Got g{Rx::nothing};
    g.looked = l.looked;
    g.flag = l.flag;
    g.torn = l.torn;
    if (l.got == R582Look::start) {
        g.rx = handshake(obj) ? Rx::handshake : Rx::lost;
        return g;
    }
    if (!l.looked) return g;
    delay(int(obj->slotNo), 50);
    if (l.got != R582Look::whole) return g;
    r582_updateParam(obj, recv, kMbx);
    Got kind = classify(recv);
    g.rx = kind.rx;
    g.ports = kind.ports;
    return g;
}

}  // namespace

r582_card_look r582_read_card_frame(R582CardObj* obj, std::uint8_t* buf, bool hold) {
    std::uint16_t flag = 0;
    r582_fpga_flag_read(obj->fpga_base, &flag);
    const bool restart = (flag & link::kStartCode1Mask) == link::kStartCode1;
    const int slot = int(obj->slotNo);
    r582_card_look l;
    Torn& torn = g_torn[obj->slotNo];
    if (torn.held) {
        torn.held = false;
        // A restart writes no frame over it: a copy still torn was bad.
        l.torn = flag != torn.flag && !restart;
        if (l.torn) {
            bbPrintf("Slot:%d, card frame overwritten while read, the newer one is read\r\n", slot);
        } else if (!restart && torn.looks < kTornLooks) {
            follow_mailbox(obj, buf, torn);
            ++torn.looks;
            torn.held = true;
            bbPrintf("Slot:%d, card frame still being written, looked at again\r\n", slot);
            l.got = R582Look::held;
            return l;
        } else if (whole(torn)) {
            bbPrintf("Slot:%d, card frame never announced, dropped\r\n", slot);
        } else {
            refuse_sum(torn);
            l.refused = true;
        }
    }
    if (restart) {
        // The mailbox still holds the last frame the card wrote before.
        read_frame(obj, buf);
        const Torn t = summed(buf, flag);
        l.got = R582Look::start;
        l.whole_before = whole(t);
        l.len = t.len;
        return l;
    }
    if (flag == obj->card_flag) return l;
    obj->card_flag = flag;
    l.looked = true;
    l.flag = flag;
    read_frame(obj, buf);
    l.len = word(buf, 3);
    const Torn t = summed(buf, flag);
    if (whole(t)) {
        l.got = R582Look::whole;
        return l;
    }
    l.got = R582Look::bad;
    if (!hold) return l;
    if (l.len < link::kFrameMin) {
        bbPrintf("paramLen:%d\n", int(l.len));
    } else if (l.len > kMbx) {
        bbPrintf("R582 paramLen:%d is to long, MAX len:%d\n", int(l.len), int(kMbx));
    } else {
        torn = t;
        l.got = R582Look::held;
    }
    return l;
}

std::uint8_t r582_card_frames_since(std::uint16_t seen, std::uint16_t flag) { return std::uint8_t(flag - seen); }

std::uint16_t r582_card_counter_now(const R582CardObj* obj) {
    std::uint16_t flag = 0;
    r582_fpga_flag_read(obj->fpga_base, &flag);
    return (flag & 0xFF00) != 0 || flag == 0 ? 1 : flag;
}

void sys_stat_update(R582CardObj* obj, const r582_sys_stat_t& st) {
    R582SetLock lk(obj->slotNo);
    r582_sys_stat_t& s = obj->card_block->params.SysStat;
    s.head.paramId = 0;
    s.softVersion = st.softVersion;
    s.fpgaVersion = st.fpgaVersion;
    s.firmwareVersion = st.firmwareVersion;
    std::memcpy(s.td7_vld_rat, st.td7_vld_rat, sizeof s.td7_vld_rat);
    std::memcpy(s.td7_sys_rat, st.td7_sys_rat, sizeof s.td7_sys_rat);
    s.temperature0 = st.temperature0;
    s.temperature1 = st.temperature1;
    std::memcpy(s.kernel_ver, st.kernel_ver, sizeof s.kernel_ver);
    s.d7_work_status = st.d7_work_status;
    s.d7_config_err = st.d7_config_err;
    s.pcr_rebuild_err_flg = st.pcr_rebuild_err_flg;
    s.bypass_psi_change = st.bypass_psi_change;
    std::memcpy(s.statMux_v_bitrate, st.statMux_v_bitrate, sizeof s.statMux_v_bitrate);
    if (st.fpga_ddr_err_flg != 0) s.fpga_ddr_err_flg = st.fpga_ddr_err_flg;
    for (int p = 0; p < 4; ++p) s.vid_enc_delay[p] = st.vid_enc_delay[p];
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        s.inputRes[p] = st.inputRes[p];
        s.inputFramerate[p] = st.inputFramerate[p];
        s.vid_o_bitrate[p] = st.vid_o_bitrate[p];
        s.aud0_o_bitrate[p] = st.aud0_o_bitrate[p];
        s.aud1_o_bitrate[p] = st.aud1_o_bitrate[p];
        s.aud2_o_bitrate[p] = st.aud2_o_bitrate[p];
        s.aud3_o_bitrate[p] = st.aud3_o_bitrate[p];
        s.vid_i_bitrate[p] = st.vid_i_bitrate[p];
        s.audio0_i_bitrate[p] = st.audio0_i_bitrate[p];
        s.audio1_i_bitrate[p] = st.audio1_i_bitrate[p];
        s.pcr_i_bitrate[p] = st.pcr_i_bitrate[p];
        s.video_i_cc[p] = st.video_i_cc[p];
        s.audio0_o_cc[p] = st.audio0_o_cc[p];
        s.audio0_i_cc[p] = st.audio0_i_cc[p];
        s.vidEncLock[p] = st.vidEncLock[p];
        s.skipped_bytes[p] = st.skipped_bytes[p];
        s.input_underflow_counter[p] = st.input_underflow_counter[p];
        r582_sys_stat_port_extend_t& e = s.port_extend_state[p];
        const r582_sys_stat_port_extend_t& n = st.port_extend_state[p];
        std::memcpy(e.logo_info, n.logo_info, sizeof e.logo_info);
        // New output continuity errors show as a change of the high half.
        if ((e.video_o_cc >> 16) == (n.video_o_cc >> 16)) obj->cc_change_cnt[p] = 0;
        else ++obj->cc_change_cnt[p];
        obj->cc_alarm[p] = obj->cc_change_cnt[p] >= 4;
        e.video_o_cc = n.video_o_cc;
        e.audio1_i_cc = n.audio1_i_cc;
        e.audio1_o_cc = n.audio1_o_cc;
        e.d7_i_o_status = (e.d7_i_o_status & ~0xFFu) | (n.d7_i_o_status & 0xFFu);
        e.byPassVidFormat = n.byPassVidFormat;
    }
}

// ---- the task ---------------------------------------------------------------------

bool r582_cmd_ctx_init(r582_cmd_ctx& c, int slot) {
    c = {};
    c.slot = slot;
    if (slot >= 0 && slot < MAX_BOARD_NUM) g_torn[slot] = {};
    c.obj = GetR582CardObj(slot);
    c.silent = R582_LOST_POLLS;
    c.send = new (std::nothrow) std::uint8_t[R582_CMD_BUF_BYTES]();
    if (!c.send) {
        bbPrintf("Slot:%d, r582_cmd_process, malloc sendParam err\r\n", slot);
        return false;
    }
    c.recv = new (std::nothrow) std::uint8_t[R582_CMD_BUF_BYTES]();
    if (!c.recv) {
        bbPrintf("Slot:%d, r582_cmd_process, malloc recvParam err\r\n", slot);
        r582_cmd_ctx_free(c);
        return false;
    }
    c.snap = new (std::nothrow) r582_sys_param_t();
    if (!c.snap || !c.obj) {
        r582_cmd_ctx_free(c);
        return false;
    }
    return true;
}

void r582_cmd_ctx_free(r582_cmd_ctx& c) {
    if (c.slot >= 0 && c.slot < MAX_BOARD_NUM) {
        r582_cmd_ctx* me = &c;
        g_running[c.slot].compare_exchange_strong(me, nullptr);
    }
    delete[] c.send;
    delete[] c.recv;
    delete c.snap;
    c.send = c.recv = nullptr;
    c.snap = nullptr;
}

namespace {

bool card_restarting(const R582CardObj* obj) {
    std::uint16_t flag = 0;
    r582_fpga_flag_read(obj->fpga_base, &flag);
    return (flag & link::kStartCode1Mask) == link::kStartCode1;
}

// The logo exchanges of the ports taken, in turn; then each served port's
// crawl is shown again. A card that starts again ends them: its handshake
// is answered in the next cycle, and the port it did not take and those not
// begun go back to wait (still hidden), after the full resend. False then.
bool logo_updates(r582_cmd_ctx& c, std::uint32_t ports) {
    R582CardObj* obj = c.obj;
    std::uint32_t done = 0;
    bool restart = false;
    for (int p = 0; p < R582_PORT_NUM && !restart; ++p) {
        if (!(ports >> p & 1)) continue;
        bool taken = false;
        r582_update_file(obj, 4, p, &taken);
        // The flag decides, not the result: a reply before the start code
        // makes an exchange done.
        restart = card_restarting(obj);
        if (taken || !restart) done |= 1u << p;
    }
    R582SetLock lk(obj->slotNo);
    const std::uint32_t back = ports & ~done;
    obj->update_ports_taken &= ~ports;
    if (back) {
        bbPrintf("Slot:%d, the card starts again: logo updates of ports 0x%x wait for it\r\n", c.slot, unsigned(back));
        obj->update_ports |= back;
        obj->param_modified |= R582_MOD_UPDATE;
    }
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        r582_logo_param_t& L = obj->card_block->params.port_param[p].LogoParams;
        // A port asked for again meanwhile keeps its crawl hidden until
        // that exchange.
        if (!(done >> p & 1) || (obj->update_ports >> p & 1) || L.logoType[0] != 2) continue;
        L.logoDisplayMode = 0;
        L.logoOnoff[0] = 1;
        obj->param_modified |= R582_MOD_PORT_MARK;
        obj->port_modified |= 1u << p;
        obj->resend_all += 1;
    }
    return !restart;
}

}  // namespace

bool r582_cmd_cycle(r582_cmd_ctx& c) {
    R582CardObj* obj = c.obj;
    int slot = c.slot;
    if (quitting(slot)) return false;
    g_running[slot] = &c;
    std::uint32_t search = 0, pm;
    std::int32_t resend;
    {
        R582SetLock lk(obj->slotNo);
        for (int p = 0; p < R582_PORT_NUM; ++p)
            if (obj->psi_search_req[p]) {
                obj->psi_search_req[p] = 0;
                search |= 1u << p;
            }
        obj->param_modified &= 0xFF0FFFu;
        pm = obj->param_modified;
        resend = obj->resend_all;
    }
    for (int p = 0; p < R582_PORT_NUM; ++p)
        if (search >> p & 1) bb_set_psi_search(slot, p);
    if (pm) bbPrintf(" setting, flag=%x\n", unsigned(pm));

    if (resend > 0 || (pm & R582_MOD_BLOCKS)) {
        if (!send_step(c)) return false;
    } else {
        Rx rx = receive(obj, c.recv).rx;
        if (rx == Rx::nothing) count_silent(c, R582_CMD_CYCLE_TICKS);
        else if (rx != Rx::lost) heard(c);  // a failed handshake counted its own
        if (rx == Rx::own || rx == Rx::handshake) c.owed = false;
        // A card that answers again after sends it left unanswered: the
        // containers it never answered go once more.
        if (rx != Rx::nothing && rx != Rx::lost && c.unanswered >= R582_RESENDS) answered_again(c);
    }

    // A logo update (its ports) and an application or firmware update (its
    // type) wait apart. The logos go first: the other update restarts the
    // card, which would take no logo then; it goes in a later cycle, once
    // the crawls restored after the logos have been sent.
    std::uint32_t update_ports = 0, file_type = 0;
    {
        R582SetLock lk(obj->slotNo);
        if (obj->param_modified & R582_MOD_UPDATE) {
            if (obj->param_modified & R582_MOD_BLOCKS) {
                // Parameters go first; the update waits for the next cycle.
                bbPrintf("@@@@@R582R582R582before updte param not set all \r\n");
                return true;
            }
            update_ports = obj->update_ports;
            obj->update_ports = 0;
            obj->update_ports_taken |= update_ports;
            if (!update_ports) {
                file_type = obj->update_file_type;
                obj->update_file_type = 0;
            }
            if (!update_ports || !obj->update_file_type) obj->param_modified &= ~R582_MOD_UPDATE;
            if (obj->param_modified == 0) obj->resend_all = 0;
        }
    }
    if (update_ports) {
        if (!logo_updates(c, update_ports)) return true;
    } else if (file_type >= 1 && file_type <= 3) {
        R582UpdataFirmware(obj, int(file_type), 0xFF);
        c.silent = std::max(c.silent, R582_LOST_POLLS);  // the card restarts
    }

    std::uint32_t shell = 0;
    bool run_shell = false;
    {
        R582SetLock lk(obj->slotNo);
        if (obj->param_modified & R582_MOD_SHELL) {
            bbPrintf("reboot dsp cmd setting, flag=%x, command=%x, data=%x\n", unsigned(obj->param_modified),
                     unsigned(obj->shell_cmd), unsigned(obj->shell_arg));
            obj->param_modified &= ~R582_MOD_SHELL;
            if (obj->param_modified == 0) obj->resend_all = 0;
            shell = obj->shell_cmd;
            run_shell = true;
        }
    }
    if (run_shell) R582RebootDsp(obj, shell);

    {
        R582SetLock lk(obj->slotNo);
        if (obj->param_modified == 0 && obj->resend_all <= 0) {
            obj->param_modified = 0;
            obj->port_modified = 0;
            obj->resend_all = 0;
        }
    }
    if (c.silent >= R582_LOST_POLLS) r582_set_link(obj, 3, c.silent * R582_CMD_CYCLE_TICKS);
    else if (r582_link_state(obj) != 0) r582_set_link(obj, 0, 0);
    return delay(slot, R582_CMD_CYCLE_TICKS);
}

bool r582_cmd_delay(int slot, int ticks) { return slot >= 0 && slot < MAX_BOARD_NUM && delay(slot, ticks); }

void r582_cmd_stop(int slot) {
    if (slot >= 0 && slot < MAX_BOARD_NUM) g_quit[slot] = true;
}

void r582_cmd_process(int slot, int) {
    if (slot < 0 || slot >= MAX_BOARD_NUM) return;
    r582_cmd_ctx c;
    if (r582_cmd_ctx_init(c, slot)) {
        while (r582_cmd_cycle(c)) {
        }
        r582_cmd_ctx_free(c);
    }
    g_quit[slot] = false;  // a later task of the slot runs again
}
