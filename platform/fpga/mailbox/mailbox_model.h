// Mailbox of the card FPGA on the FPGA model: two RAMs of 2048 16-bit cells
// (card to chassis, chassis to card) that keep their contents between
// frames, the two flag registers, and both views onto them:
//  - the card's registers 0x040-0x04E, installed as hooks on the model;
//  - the chassis's slot window (0x20-0x34: cell latches, flags, the
//    write-unlock pair that must bracket every chassis write but the UART
//    transmit register; the card UART at 0x60-0x66; the ES pass-through
//    PID map and filter loaders), reached through ChassisWindow.
// The state sits in the model's extension area, so a card process and a
// chassis process that share one model see the same mailbox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fpga/fpga_model.h"
#include "protocol/r582_link_settings.h"

namespace r582::plat {

// Card-side registers.
inline constexpr std::uint32_t kMbxWrEnable = 0x040;
inline constexpr std::uint32_t kMbxWrAddr = 0x042;
inline constexpr std::uint32_t kMbxWrData = 0x044;
inline constexpr std::uint32_t kMbxRdAddr = 0x046;
inline constexpr std::uint32_t kMbxRdData = 0x048;
inline constexpr std::uint32_t kMbxChassisFlag = 0x04C;
inline constexpr std::uint32_t kMbxCardFlag = 0x04E;

// Chassis window registers.
inline constexpr std::uint32_t kWinWrEnable = 0x20;
inline constexpr std::uint32_t kWinWrData = 0x22;
inline constexpr std::uint32_t kWinWrAddr = 0x24;
inline constexpr std::uint32_t kWinRdData = 0x26;
inline constexpr std::uint32_t kWinRdAddr = 0x28;
inline constexpr std::uint32_t kWinChassisFlag = 0x2C;
inline constexpr std::uint32_t kWinCardFlag = 0x2E;
inline constexpr std::uint32_t kWinUnlockA = 0x32;
inline constexpr std::uint32_t kWinUnlockB = 0x34;
inline constexpr std::uint32_t kWinFpgaStatus = 0x0A;  // non-zero: the card FPGA reports an error
inline constexpr std::uint32_t kWinUartWrEnable = 0x60;
inline constexpr std::uint32_t kWinUartTx = 0x62;
inline constexpr std::uint32_t kWinUartRxReady = 0x64;
inline constexpr std::uint32_t kWinUartRx = 0x66;
inline constexpr std::uint32_t kWinUartRoute = 0xA8;
inline constexpr std::uint32_t kWinPassMapStrobe = 0xCA;     // then 0xCC index, 0xCE src, 0xD0 port, 0xD2 dst, 0xD4 port
inline constexpr std::uint32_t kWinPassFilterStrobe = 0xE0;  // then 0xE2 entry, 0xE4 value, 0xE6 pid
inline constexpr std::uint32_t kWinPassFilterChannel = 0xC0;
inline constexpr std::uint32_t kWinBytes = 0x200;

inline constexpr std::size_t kMbxCells = link::kMailboxCells;

struct MailboxCounters {
    // Card side.
    std::uint64_t card_data_without_enable;  // 0x044 written while 0x040 is 0
    std::uint64_t card_addr_out_of_range;    // cell address >= 2048 used
    std::uint64_t card_chassis_flag_writes;  // writes to the read-only 0x04C
    std::uint64_t card_flag_writes;
    std::uint64_t card_chassis_flag_reads;   // the card's looks for a new frame
    // Chassis side.
    std::uint64_t chassis_unbracketed;       // a write outside the unlock pair
    std::uint64_t chassis_data_without_enable;
    std::uint64_t chassis_addr_out_of_range;
    std::uint64_t chassis_card_flag_writes;  // writes to the read-only 0x2E
    std::uint64_t chassis_flag_writes;
    std::uint64_t chassis_card_flag_reads;   // the chassis's looks for a new frame
    std::uint64_t uart_overruns;             // characters lost to a full UART ring
    std::uint64_t pass_loads_out_of_range;   // loader strobes naming no table entry
};

// The card console UART: a ring per direction.
inline constexpr std::size_t kUartRing = 1024;
struct UartRing {
    std::uint16_t head, tail;  // tail == head: empty
    std::uint8_t data[kUartRing];
};

// ES pass-through tables the loaders fill: 7 PID map entries per channel
// (index channel x 7 + entry) and 8 filters per filter channel.
inline constexpr std::size_t kPassChannels = 24;
inline constexpr std::size_t kPassMapEntries = kPassChannels * 7;
inline constexpr std::size_t kPassFilters = 8;
struct PassMapEntry {
    std::uint16_t src_pid, port, dst_pid, port2;
    std::uint16_t loads;  // strobes that wrote this entry
};
struct PassFilterEntry {
    std::uint16_t value, pid;
    std::uint16_t loads;
};

// A fault on the line for tests: the next `times` frames of block type
// `type` with counter `cnt` (the word at byte 28) that a side announces
// reach the other with one bit of a checked word flipped (the word at
// byte 24, which no answer echoes). Counter kAnyCnt matches every frame of
// the type (a parameter container's word at byte 28 is a checksum).
enum class LineDir : std::uint8_t { to_chassis, to_card };
inline constexpr std::uint32_t kAnyCnt = 0xFFFFFFFF;
struct LineFault {
    std::uint16_t type;
    std::uint16_t times;
    std::uint32_t cnt;
    std::uint32_t hits;  // frames damaged so far
};
// Every frame a line fault damaged since the model was made, never reset
// by arming: a side's refusal can then be laid against the damage that
// explains it. The damage leaves a frame's checksum word as sent.
inline constexpr std::size_t kDamageKept = 64;
struct DamageLog {
    std::uint32_t total;
    std::uint32_t sum[kDamageKept];  // of damage n at n % kDamageKept
};

// Whether the last frame a side announced was taken by the other side:
// the reader looked at the flag, then read its cells from cell 0 up to the
// frame's length (or to its next look at the flag: a reader may take less).
// A frame written over one not yet taken that differs from it is a loss.
struct FrameWatch {
    std::uint8_t written;  // cells written since the last flag write
    std::uint8_t pending;  // announced and not taken
    std::uint8_t seen, started;
    std::uint8_t over;     // its overwrite is counted
    std::uint8_t held;     // the line was held while it was pending
    std::uint16_t need, upto;  // cells of the frame, cells read in turn
    std::uint16_t flag;
    std::uint32_t id, index, cnt;  // header words 0 and 2, and word 7 (a transfer's counter)
    std::uint64_t looks;  // the reader's looks at the flag when it was announced
};
// A chassis frame written over before the card took it: the frame, the one
// written in its place (once announced), and what may explain it.
struct Overwrite {
    std::uint32_t id, index, cnt;
    std::uint32_t by_id, by_index, by_cnt;
    std::uint16_t flag;  // the chassis flag that announced the frame
    std::uint8_t by_known;
    std::uint8_t held;   // the line was held while it waited
    std::uint8_t away;   // the card never looked at its flag from then to its next start
    std::uint8_t open;   // no look of the card since; settled at its next look or start
    std::uint16_t more;  // overwrites after it before the card looked again, which share its fate
    std::int64_t t_ns;   // the writer's clock at the first cell written over it
};
inline constexpr std::size_t kOverwritesKept = 32;
struct OverwriteLog {
    std::uint32_t chassis_total;  // records of chassis frames over untaken chassis frames
    std::uint32_t chassis_frames;  // those frames, each record's `more` with it
    std::uint32_t card_total;     // card frames over untaken card frames
    std::uint32_t open_from;      // records before it are settled
    Overwrite rec[kOverwritesKept];  // of chassis overwrite n at n % kOverwritesKept
};

// Lives in the model's extension area (POD, process-shareable).
struct MailboxState {
    std::uint32_t magic;
    std::uint8_t strict;  // refuse (not only count) bad accesses; default on
    std::uint16_t to_chassis[kMbxCells];
    std::uint16_t to_card[kMbxCells];
    std::uint16_t card_wr_enable, card_wr_addr, card_rd_addr;
    std::uint16_t chassis_flag;  // written by the chassis, read by the card
    std::uint16_t card_flag;     // written by the card, read by the chassis
    std::uint16_t win_wr_enable, win_wr_addr, win_rd_addr, unlock_a, unlock_b;
    std::uint16_t win_other[kWinBytes / 2];  // other window registers, stored as written
    MailboxCounters counters;
    std::uint16_t uart_wr_enable;  // 0x60; 1 at creation
    UartRing uart_to_card;         // written by the chassis at 0x62
    UartRing uart_to_chassis;      // the card console's output, read at 0x64/0x66
    PassMapEntry pass_map[kPassMapEntries];
    PassFilterEntry pass_filter[kPassChannels][kPassFilters];
    LineFault line_fault[2];  // by LineDir
    // A held line: each side's flag writes wait (the last one of each),
    // to reach the other side when the line is let go.
    std::uint8_t held;
    std::uint8_t held_card_set, held_chassis_set;
    std::uint16_t held_card_flag, held_chassis_flag;
    DamageLog damage[2];  // by LineDir
    FrameWatch watch[2];  // by LineDir of the frame
    OverwriteLog over;
};

// Offset of the mailbox in the extension area and the room it reserves.
inline constexpr std::size_t kMailboxExtOffset = ext::kMailbox.offset;
inline constexpr std::size_t kMailboxExtBytes = ext::kMailbox.bytes;
static_assert(sizeof(MailboxState) <= kMailboxExtBytes);

// The mailbox state of a model (initialised on first use).
MailboxState& mailbox_state(FpgaModel& m);

// Installs the card-side registers on this process's model object. Call once
// per process that runs card code on the model.
void install_mailbox(FpgaModel& m);

// Strict mode (default): bad accesses are counted and have no effect; off:
// counted and carried out.
void set_mailbox_strict(FpgaModel& m, bool on);
MailboxCounters mailbox_counters(FpgaModel& m);
void clear_mailbox_counters(FpgaModel& m);
// Arms the line fault of one direction (times 0 disarms it); the frames it
// damaged so far.
void set_line_fault(FpgaModel& m, LineDir d, std::uint16_t type, std::uint32_t cnt, std::uint16_t times);
std::uint32_t line_fault_hits(FpgaModel& m, LineDir d);
// The frames line faults damaged in one direction since the model was
// made; appends to `sums` the checksum words of those numbered `from` on
// that are still kept (the last kDamageKept).
std::uint32_t line_damage(FpgaModel& m, LineDir d, std::uint32_t from, std::vector<std::uint32_t>* sums);
// Frames written over untaken frames of the same side since the model was
// made: chassis frames (the chassis waits for the card, so each is a loss)
// and card frames (the card does not wait: counted, no loss by itself).
// `from` on, the chassis overwrites still kept (the last kOverwritesKept)
// are appended to `recs`; returns the number up to which they were taken:
// the chassis total, or with `settled` the first still open (its card has
// neither looked again nor started since: whether it was away is not known
// yet).
struct OverwriteCounts {
    std::uint32_t chassis, card;
};
OverwriteCounts overwrite_counts(FpgaModel& m);
std::uint32_t chassis_overwrites(FpgaModel& m, std::uint32_t from, std::vector<Overwrite>* recs,
                                 bool settled = false);
// Writes over the chassis frame its card has not taken yet, the line not
// held, as a chassis that did not wait would (a fault for the overwrite
// check to find): the first cell counted as changed, the frame left as it
// was for the card to read. False when no such frame is pending.
bool overwrite_pending_chassis_frame(FpgaModel& m);
// Whether the chassis has taken the card's last frame (or there is none):
// a scripted card that waits for it before its next frame tears nothing.
bool card_frame_taken(FpgaModel& m);
// "0x0a010001 index 5 (flag 0x0012) written over by 0x0a010001 index 6"
std::string overwrite_text(const Overwrite& o);

// Holds the line (neither side sees the other's flag change: a card that
// stops answering, or a late line) or lets it go, delivering the last
// flag each side wrote meanwhile.
void set_line_held(FpgaModel& m, bool held);
// Copies of the two RAMs, or one cell of the card's RAM toward the chassis (tests).
void mailbox_dump(FpgaModel& m, std::uint16_t* to_chassis, std::uint16_t* to_card);
std::uint16_t mailbox_to_chassis_cell(FpgaModel& m, std::size_t k);

// A frame the card announced, rebuilt from the model's trace of its writes:
// the cells it wrote for the frame, in the chassis's byte order as the
// window reads them, the card flag it announced the frame with and the
// virtual time of that announcement. A
// chassis that reads late finds only the last frame in the mailbox; the
// trace keeps every one (while its ring holds them).
struct CardFrame {
    std::uint16_t flag;
    std::vector<std::uint8_t> bytes;
    std::int64_t t_ns;
};
// The frames the card began and announced after trace position `from` (a
// FpgaModel::trace_total() taken earlier), oldest first.
std::vector<CardFrame> card_frames(FpgaModel& m, std::uint64_t from);

// Card console UART: text the card prints (the chassis reads it at 0x66),
// and what the chassis sent to the card console so far (taken).
void uart_card_print(FpgaModel& m, std::string_view text);
std::string uart_card_take_input(FpgaModel& m);
// What register 0x60 reads: 1 lets the chassis type into the card console.
void set_uart_write_enable(FpgaModel& m, std::uint16_t value);
// The FPGA status word the chassis reads at 0x0A (0: no error).
void set_fpga_status(FpgaModel& m, std::uint16_t value);
// The pass-through tables as loaded.
PassMapEntry pass_map_entry(FpgaModel& m, std::size_t index);
PassFilterEntry pass_filter_entry(FpgaModel& m, std::size_t channel, std::size_t entry);

// The chassis's slot window onto the same model: single 16-bit accesses at
// window offsets, with the write-unlock rule.
class ChassisWindow {
public:
    explicit ChassisWindow(FpgaModel& m) : m_(m) { mailbox_state(m); }
    std::uint16_t read16(std::uint32_t off);
    void write16(std::uint32_t off, std::uint16_t value);
    FpgaModel& model() { return m_; }

private:
    FpgaModel& m_;
};

}  // namespace r582::plat
