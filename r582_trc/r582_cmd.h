// Delivery of a slot's parameters to its card: the slot's command task
// turns the change masks into port and system containers, sends them
// through the card FPGA window, waits for an answer and resends a bounded
// number of times, saves the parameter file, runs pending file and shell
// work, and between sends takes what the card sends on its own (status and
// bypass reports, its start handshake and start notice).
#pragma once

#include <cstdint>
#include <span>

#include "protocol/r582_blocks.h"

struct R582CardObj;

// Change bits of param_modified.
inline constexpr std::uint32_t R582_MOD_SYS = 0x1;
inline constexpr std::uint32_t R582_MOD_CTL = 0x2;
inline constexpr std::uint32_t R582_MOD_VID = 0x4;
inline constexpr std::uint32_t R582_MOD_AUD = 0x8;
inline constexpr std::uint32_t R582_MOD_TS_SND = 0x10;
inline constexpr std::uint32_t R582_MOD_TS_RCV = 0x20;
inline constexpr std::uint32_t R582_MOD_PSI = 0x40;
inline constexpr std::uint32_t R582_MOD_UPDATE = 0x80;
inline constexpr std::uint32_t R582_MOD_SHELL = 0x100;
inline constexpr std::uint32_t R582_MOD_LOGO = 0x200;
inline constexpr std::uint32_t R582_MOD_STATMUX = 0x400;
inline constexpr std::uint32_t R582_MOD_MULTI_SCREEN = 0x800;
// The bits that select or trigger a send, and the two marks.
inline constexpr std::uint32_t R582_MOD_BLOCKS = 0xFF0E7F;
inline constexpr std::uint32_t R582_MOD_PORT_MARK = 0xE7F;
inline constexpr std::uint32_t R582_ALL_PORTS = 0xFFFFFF;

// Timing of the task, in ticks of the firmware clock.
inline constexpr int R582_CMD_CYCLE_TICKS = 20;
inline constexpr int R582_ANSWER_POLLS = 70;
inline constexpr std::uint32_t R582_LOST_POLLS = 300;
inline constexpr std::uint32_t R582_RESENDS = 4;  // sends of one container while unanswered
inline constexpr int R582_CMD_BUF_BYTES = 16384;

// The task's own state, so a test can drive its steps.
struct r582_cmd_ctx {
    int slot;
    R582CardObj* obj;
    std::uint8_t* send;  // R582_CMD_BUF_BYTES each
    std::uint8_t* recv;
    r582_sys_param_t* snap;  // the blocks of one send step, copied under the lock
    std::uint32_t silent;      // polls (20 ticks) without a valid card frame
    std::uint32_t silent_part;  // ticks of a poll begun (the 10-tick handshake polls, exchange waits)
    std::uint32_t unanswered;  // sends in a row without an answer
    // Containers whose sends went unanswered since an answer last cleared
    // `unanswered`: the block bits of param_modified and the ports.
    std::uint32_t unsent_mask;
    std::uint32_t unsent_ports;
    // The card may still write a reply to a frame it took whose reply the
    // task no longer waits for (a wait that ran out): until the card's own
    // frame shows it has written every reply, an answer needs its next frame.
    bool owed;
};

// Waits of the slot's running task without a valid card frame (the update,
// shell and log exchanges), and a valid frame of such an exchange: they
// count into the task's silent polls, and the link is lost when those reach
// R582_LOST_POLLS, wherever the task waits. Nothing without a running task.
void r582_cmd_silent(const R582CardObj* obj, int ticks);
void r582_cmd_heard(const R582CardObj* obj);
// An exchange left the card owing a reply the task no longer waits for.
void r582_cmd_owed(const R582CardObj* obj);

// The task body ("tCmdProc%d-%d"); returns only when its buffers cannot be
// allocated or the slot's task was asked to stop.
void r582_cmd_process(int slot, int seq);
// Asks the slot's task to end at its next wait (host tests).
void r582_cmd_stop(int slot);
// Waits `ticks` in the slot's task, ending early on a stop request; false
// when the task is asked to stop.
bool r582_cmd_delay(int slot, int ticks);
// Allocates and frees a context (false / nothing on failure).
bool r582_cmd_ctx_init(r582_cmd_ctx& ctx, int slot);
void r582_cmd_ctx_free(r582_cmd_ctx& ctx);
// One cycle of the task (steps a to l); false when asked to stop.
bool r582_cmd_cycle(r582_cmd_ctx& ctx);

// One look at the card's mailbox: every reader of card frames goes through
// it (the task's polls, the exchanges' answer and reply waits, the log
// reception). It looks at the card flag, reads a new frame's 16-byte head
// and then up to its paramLen, and checks length and sum. The card does
// not wait for the chassis to read its last frame, so a frame it wrote
// during the read leaves a torn copy: with `hold`, that copy is held to the
// card's flag and looked at again (one state per slot, whoever reads next),
// and refused only once its looks are spent; a copy that became whole is
// never taken before its flag moves. Without `hold` (a reader whose card
// waits for its answer) a damaged frame is handed back at once.
enum class R582Look : std::uint8_t {
    none,     // no new frame
    held,     // a torn copy is held to the card's flag
    whole,    // a new whole frame in the buffer, `len` bytes
    bad,      // a new frame refused for its length (with `hold`), or damaged (without)
    start,    // the card flag holds the first start code; nothing stored
};
struct r582_card_look {
    R582Look got = R582Look::none;
    bool looked = false;       // a new card frame was read, under `flag`
    std::uint16_t flag = 0;
    bool torn = false;         // a held copy was written over by this newer frame
    bool refused = false;      // a held copy was refused at this look
    std::uint32_t len = 0;     // paramLen as read
    // With `start`: the mailbox holds a whole frame (in the buffer, `len`
    // bytes), which may be one the card wrote just before it restarted.
    bool whole_before = false;
};
// `buf` holds a whole mailbox (4,096 bytes).
r582_card_look r582_read_card_frame(R582CardObj* obj, std::uint8_t* buf, bool hold = true);
// The card's counter moved by this many frames from `seen` to `flag`.
std::uint8_t r582_card_frames_since(std::uint16_t seen, std::uint16_t flag);
// The card flag now, as the counter of its last frame (a start code or a
// flag never written: 1, the counter a handshake leaves).
std::uint16_t r582_card_counter_now(const R582CardObj* obj);

// 0: a valid card frame was read and handled, or the start handshake was
// answered; -1: nothing new, or a bad frame. The handshake polls every 10
// ticks, two of them one silent poll (20 ticks) of the slot's running task;
// a handshake whose second code never comes ends after R582_LOST_POLLS of
// them with -1, and the task's send step with it.
int r582_cmd_receive(R582CardObj* obj, std::uint8_t* recv);
// Walks the blocks of a received frame (at most `size` bytes); 0 or -1.
int r582_updateParam(R582CardObj* obj, const std::uint8_t* frame, std::uint32_t size = 4096);
// paramId or paramLen of a valid block, or -1.
std::int64_t r582_getRecParamCmd(std::span<const std::uint8_t> blk);
std::int64_t r582_get_rcv_param_len(std::span<const std::uint8_t> blk);
// Stores a status report into the slot's block and counts output
// continuity changes.
void sys_stat_update(R582CardObj* obj, const r582_sys_stat_t& st);

// Container heads and re-heading (buffers in the chassis's order).
void r582MakeSysSendData(std::uint8_t* buffer, int flag, std::uint32_t index);
void r582MakePortSendData(std::uint8_t* buffer, int flag, std::uint32_t port);
void r582ChangeSysParamHeader(std::uint8_t* sys_block, std::uint32_t mask);
void r582ChangeParamHeader(std::uint8_t* container, std::uint32_t mask, std::uint32_t port);
// Single blocks re-headed for sending (direction 1) and sealed.
void ctl_params_set(std::uint8_t* block, std::uint32_t index);
void vid_params_set(std::uint8_t* block, std::uint32_t index);
void aud_params_set(std::uint8_t* block, std::uint32_t index);
void ipsnd_params_set(std::uint8_t* block, std::uint32_t index);
void tsrcv_params_set(std::uint8_t* block, std::uint32_t index);
void logo_params_set(std::uint8_t* block, std::uint32_t index);
void multi_screen_params_set(std::uint8_t* block, std::uint32_t index);
void statmux_params_set(std::uint8_t* block, std::uint32_t index);
void card_sys_params_set(std::uint8_t* block, std::uint32_t index);
// The two containers, built from copies of the blocks; their length.
std::uint32_t r582_build_sys_container(std::uint8_t* buf, const r582_sys_param_config_t& cs, std::uint32_t mask);
std::uint32_t r582_build_port_container(std::uint8_t* buf, const r582_port_param_t& pp, std::uint32_t mask,
                                        std::uint32_t port);

// Everything changed: every block of every port is sent again; a file
// exchange or shell command asked for stays asked. The caller holds the
// slot's set semaphore (or takes it through r582_mark_all).
void r582_mark_all_locked(R582CardObj* obj);
void r582_mark_all(R582CardObj* obj);
// A shell command for the delivery task, under the slot's set semaphore.
void r582_request_shell(R582CardObj* obj, std::uint32_t cmd, std::uint32_t arg);

// Link state of the card (0 answering, 3 lost; 1 and 2 during an update)
// and the ticks it has been silent; written by the command task, read by
// any task.
std::uint32_t r582_link_state(const R582CardObj* obj);
std::uint32_t r582_link_silent_ticks(const R582CardObj* obj);
void r582_set_link(R582CardObj* obj, std::uint32_t state, std::uint32_t silent_ticks);
