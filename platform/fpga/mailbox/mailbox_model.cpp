/*
 * Models the mailbox between card and chassis in the FPGA model's extension memory. The card
 * reaches it through register hooks and the chassis through ChassisWindow, and both work on one
 * MailboxState with a cell array and a flag for each direction. A flag write after cells announces
 * a frame; from then on a FrameWatch follows the reader's looks and cell reads to tell whether the
 * frame was taken or written over first. Faults and a held line act at the flag write. Test
 * helpers call mailbox_state() for the first-use set-up and then take the lock, while hooks and
 * window go straight to raw_state() and need install_mailbox() to have run.
 */
#include "platform/fpga/mailbox/mailbox_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/common/clock.h"
#include "protocol/r582_link_settings.h"

namespace r582::plat {
namespace {

constexpr std::uint32_t kMagic = 0x4D424F58;  // "MBOX"

// Does no set-up and takes no lock; both are up to the caller.
MailboxState& raw_state(FpgaModel& m) {
    return *reinterpret_cast<MailboxState*>(m.extension() + kMailboxExtOffset);
}

// One slot stays free, because head equal to tail means empty. The ring thus holds kUartRing - 1
// characters, and a full one refuses the new character and keeps the old.
bool ring_put(UartRing& r, std::uint8_t c) {
    std::uint16_t next = std::uint16_t((r.head + 1) % kUartRing);
    if (next == r.tail) return false;
    r.data[r.head] = c;
    r.head = next;
    return true;
}

// On an empty ring the target is left as it was.
bool ring_get(UartRing& r, std::uint8_t* c) {
    if (r.tail == r.head) return false;
    *c = r.data[r.tail];
    r.tail = std::uint16_t((r.tail + 1) % kUartRing);
    return true;
}

// Offsets count bytes and registers are 16 bits wide, so 0xCC is entry 102.
std::uint16_t other(const MailboxState& s, std::uint32_t off) { return s.win_other[off / 2]; }

// A loader strobe (1 written to its strobe register) takes the latched
// fields into the table entry they name.
void pass_map_load(MailboxState& s) {
    // The fields must have been written before the strobe. An index out of range is counted and
    // leaves the table alone.
    std::uint16_t index = other(s, 0xCC);
    if (index >= kPassMapEntries) {
        ++s.counters.pass_loads_out_of_range;
        return;
    }
    PassMapEntry& e = s.pass_map[index];
    // The right side is worked out before the assignment, so the load count carries on from the
    // old entry.
    e = {other(s, 0xCE), other(s, 0xD0), other(s, 0xD2), other(s, 0xD4), std::uint16_t(e.loads + 1)};
}

void pass_filter_load(MailboxState& s) {
    // Channel and entry are both checked, since together they pick the slot.
    std::uint16_t channel = other(s, kWinPassFilterChannel), entry = other(s, 0xE2);
    if (channel >= kPassChannels || entry >= kPassFilters) {
        ++s.counters.pass_loads_out_of_range;
        return;
    }
    PassFilterEntry& f = s.pass_filter[channel][entry];
    f = {other(s, 0xE4), other(s, 0xE6), std::uint16_t(f.loads + 1)};
}

// A frame announced on a line with an armed fault is damaged as it goes.
void line_fault_at_announce(MailboxState& s, LineDir d) {
    LineFault& f = s.line_fault[int(d)];
    // A fault that is used up or was never armed has times at 0.
    if (f.times == 0) return;
    std::uint16_t* cells = d == LineDir::to_chassis ? s.to_chassis : s.to_card;
    auto word = [&](int k) { return std::uint32_t(cells[2 * k]) | std::uint32_t(cells[2 * k + 1]) << 16; };
    // The type is compared with the high half of word 0 and the count with word 7, unless any
    // count will do. A frame that does not match leaves the fault armed for a later one.
    if (word(0) >> 16 != f.type || (f.cnt != kAnyCnt && word(7) != f.cnt)) return;
    // Cell 12 is the low half of word 6. Words 0, 2, 3 and 7, which the watch reads, stay intact.
    cells[12] ^= 1;
    --f.times;
    ++f.hits;
    DamageLog& log = s.damage[int(d)];
    // Logs word 1, which the flip did not touch. `total` keeps rising and its remainder picks the
    // slot, so the newest kDamageKept entries survive.
    log.sum[log.total++ % kDamageKept] = word(1);
}

// ---- frames taken, and frames written over untaken ones ----

std::uint16_t* cells_of(MailboxState& s, LineDir d) { return d == LineDir::to_chassis ? s.to_chassis : s.to_card; }

// The low half comes first: cells 0x0000 and 0x0A01 make 0x0A010000. Word 3 sits in cells 6 and 7.
std::uint32_t cell_word(const std::uint16_t* cells, int k) {
    return std::uint32_t(cells[2 * k]) | std::uint32_t(cells[2 * k + 1]) << 16;
}

// The reader's looks at the writer's flag so far.
std::uint64_t looks(const MailboxState& s, LineDir d) {
    // The reader of a direction is the opposite side, so frames to the card go by the card's reads
    // of the chassis flag.
    return d == LineDir::to_card ? s.counters.card_chassis_flag_reads : s.counters.chassis_card_flag_reads;
}

// A cell the writer is about to change: the first change of an untaken
// frame counts it as written over.
void watch_cell_write(MailboxState& s, LineDir d, std::uint16_t addr, std::uint16_t v) {
    FrameWatch& w = s.watch[int(d)];
    // Set even if the value is unchanged, because any cell write makes the next flag write a
    // frame.
    w.written = 1;
    // Has to run before the cell is stored, as it compares the new value with the old. Writing the
    // same value again does no harm to an untaken frame and is not counted.
    if (!w.pending || w.over || cells_of(s, d)[addr] == v) return;
    w.over = 1;
    if (d == LineDir::to_chassis) {
        ++s.over.card_total;
        return;
    }
    // True if the card has not looked at the flag since this frame was announced.
    const bool unlooked = looks(s, d) == w.looks;
    ++s.over.chassis_frames;
    // The card has not looked since the last one either: one episode (a
    // card away for long would fill the record).
    if (unlooked && s.over.chassis_total > s.over.open_from) {
        // Records from open_from on are those made since the card's last look, so the newest one
        // can absorb this overwrite.
        Overwrite& last = s.over.rec[(s.over.chassis_total - 1) % kOverwritesKept];
        if (last.open && last.held == w.held) {
            // Stops at 0xFFFF so that a long absence does not wrap back to 0.
            if (last.more < 0xFFFF) ++last.more;
            return;
        }
    }
    // The count runs on and its remainder picks the slot, so a full ring loses its oldest record.
    s.over.rec[s.over.chassis_total++ % kOverwritesKept] = {
        w.id, w.index, w.cnt, 0, 0, 0, w.flag, 0, w.held, 0, std::uint8_t(unlooked), 0, now_ns()};
}

// A flag write after cells: a frame. The one it was written over learns
// what took its place.
void watch_announce(MailboxState& s, LineDir d, std::uint16_t flag) {
    FrameWatch& w = s.watch[int(d)];
    const std::uint16_t* c = cells_of(s, d);
    if (d == LineDir::to_card && w.over && s.over.chassis_total > 0) {
        Overwrite& o = s.over.rec[(s.over.chassis_total - 1) % kOverwritesKept];
        // Only the first frame to take the place is named; later ones merged into the same record
        // do not replace it.
        if (!o.by_known) {
            o.by_id = cell_word(c, 0), o.by_index = cell_word(c, 2), o.by_cnt = cell_word(c, 7);
            o.by_known = 1;
        }
    }
    // The length word sets how many cells the reader must get through: 51 bytes need 26. A length
    // out of range asks for the whole mailbox, which is also what CardPeer reads in that case.
    const std::uint32_t len = cell_word(c, 3);
    const std::uint16_t need =
        len < link::kFrameMin || len > link::kMailboxBytes ? std::uint16_t(kMbxCells) : std::uint16_t((len + 1) / 2);
    // Starts a fresh watch with `written` at 0, so another flag write without new cells is not
    // taken for a frame. The look count saved here is the base for `unlooked`.
    w = {0, 1, 0, 0, 0, s.held, need, 0, flag, cell_word(c, 0), cell_word(c, 2), cell_word(c, 7), looks(s, d)};
}

// The reader looks at the writer's flag: a frame it began to read is
// taken (it read what it wanted); one whose flag it can see is seen.
void watch_look(MailboxState& s, LineDir d) {
    FrameWatch& w = s.watch[int(d)];
    // While the line is held the reader still gets the old flag, so its look does not make this
    // frame seen.
    const bool flag_held = s.held && (d == LineDir::to_card ? s.held_chassis_set : s.held_card_set);
    // A look after reading has begun means the reader has moved on, even if it stopped short of
    // the full length.
    if (w.pending && w.started) w.pending = 0;
    else if (w.pending && !flag_held) w.seen = 1;
    if (d != LineDir::to_card) return;
    // The card looked: it was there after every overwrite so far.
    for (std::uint32_t n = s.over.open_from; n < s.over.chassis_total; ++n) s.over.rec[n % kOverwritesKept].open = 0;
    // Everything up to here is settled, so the next overwrite opens a record of its own.
    s.over.open_from = s.over.chassis_total;
}

void watch_cell_read(MailboxState& s, LineDir d, std::uint16_t addr) {
    FrameWatch& w = s.watch[int(d)];
    // Cells read before the flag was seen are not a reading of this frame.
    if (!w.pending || !w.seen) return;
    // Address 0 starts the count, or starts it over, and after that only the next address in turn
    // advances it. A frame needing 26 cells is taken once 0 to 25 were read in order.
    if (addr == 0) w.started = 1, w.upto = 1;
    else if (w.started && addr == w.upto) ++w.upto;
    if (w.started && w.upto >= w.need) w.pending = 0;
}

// The card writes a start code: a new card, which takes nothing written
// before. An overwrite it never looked at since was of a card away.
void watch_card_start(MailboxState& s) {
    // Drops the watch in both directions, so cells written after this are not counted against
    // frames from before the start.
    for (LineDir d : {LineDir::to_chassis, LineDir::to_card}) s.watch[int(d)] = {};
    const std::uint32_t total = s.over.chassis_total;
    const std::uint32_t kept = total > kOverwritesKept ? total - std::uint32_t(kOverwritesKept) : 0;
    // Begins no earlier than the oldest record still kept, because older numbers share slots with
    // newer records.
    for (std::uint32_t n = std::max(s.over.open_from, kept); n < total; ++n) {
        Overwrite& o = s.over.rec[n % kOverwritesKept];
        // Marked before `open` is cleared, since `open` is what shows that the card had not
        // looked.
        if (o.open) o.away = 1;
        o.open = 0;
    }
    s.over.open_from = total;
}

}  // namespace

MailboxState& mailbox_state(FpgaModel& m) {
    // This lock ends with the return, so callers take it again before they touch the state.
    auto lk = m.lock();
    MailboxState& s = raw_state(m);
    // The magic word marks memory already set up. Without it everything is zeroed once, and later
    // calls keep what is there.
    if (s.magic != kMagic) {
        std::memset(&s, 0, sizeof s);
        s.magic = kMagic;
        s.strict = 1;
        s.uart_wr_enable = 1;
    }
    return s;
}

void install_mailbox(FpgaModel& m) {
    // Must come first: the hooks below use raw_state(), which does not set anything up.
    mailbox_state(m);
    m.set_write_hook(kMbxWrEnable, [](FpgaModel& mm, std::uint32_t, std::uint16_t v) {
        raw_state(mm).card_wr_enable = v;
    });
    m.set_write_hook(kMbxWrAddr, [](FpgaModel& mm, std::uint32_t, std::uint16_t v) {
        raw_state(mm).card_wr_addr = v;
    });
    m.set_write_hook(kMbxWrData, [](FpgaModel& mm, std::uint32_t, std::uint16_t v) {
        MailboxState& s = raw_state(mm);
        bool bad = false;
        if (!s.card_wr_enable) {
            ++s.counters.card_data_without_enable;
            bad = true;
        }
        // Dropped even when not strict, as there is no cell to write. The missing enable above is
        // counted separately, so one write can raise both counters.
        if (s.card_wr_addr >= kMbxCells) {
            ++s.counters.card_addr_out_of_range;
            return;
        }
        if (bad && s.strict) return;
        // Before the store, because the watch needs the old value of the cell.
        watch_cell_write(s, LineDir::to_chassis, s.card_wr_addr, v);
        s.to_chassis[s.card_wr_addr] = v;
    });
    m.set_write_hook(kMbxRdAddr, [](FpgaModel& mm, std::uint32_t, std::uint16_t v) {
        raw_state(mm).card_rd_addr = v;
    });
    m.set_read_hook(kMbxRdData, [](FpgaModel& mm, std::uint32_t) -> std::uint16_t {
        MailboxState& s = raw_state(mm);
        // An address past the end reads as 0 and does not advance the watch.
        if (s.card_rd_addr >= kMbxCells) {
            ++s.counters.card_addr_out_of_range;
            return 0;
        }
        watch_cell_read(s, LineDir::to_card, s.card_rd_addr);
        return s.to_card[s.card_rd_addr];
    });
    m.set_read_hook(kMbxChassisFlag, [](FpgaModel& mm, std::uint32_t) {
        MailboxState& s = raw_state(mm);
        // Counted before watch_look() runs; ChassisPeer::await_card_looks() waits on this number.
        ++s.counters.card_chassis_flag_reads;
        watch_look(s, LineDir::to_card);
        return s.chassis_flag;
    });
    // The card cannot change the chassis's flag; the attempt is only counted.
    m.set_write_hook(kMbxChassisFlag, [](FpgaModel& mm, std::uint32_t, std::uint16_t) {
        ++raw_state(mm).counters.card_chassis_flag_writes;
    });
    m.set_read_hook(kMbxCardFlag,
                    [](FpgaModel& mm, std::uint32_t) { return raw_state(mm).card_flag; });
    m.set_write_hook(kMbxCardFlag, [](FpgaModel& mm, std::uint32_t, std::uint16_t v) {
        MailboxState& s = raw_state(mm);
        ++s.counters.card_flag_writes;
        // Damage is done before the flag becomes visible, so the reader cannot pick up the intact
        // frame.
        line_fault_at_announce(s, LineDir::to_chassis);
        // The card's counter keeps its high byte 0; the start codes do not.
        if (v & 0xFF00) watch_card_start(s);
        else if (s.watch[int(LineDir::to_chassis)].written) watch_announce(s, LineDir::to_chassis, v);
        // Only the flag is held back; the cells have already changed. Several writes during a hold
        // leave just the last value for the release.
        if (s.held) {
            s.held_card_flag = v;
            s.held_card_set = 1;
            return;
        }
        s.card_flag = v;
    });
}

void set_line_fault(FpgaModel& m, LineDir d, std::uint16_t type, std::uint32_t cnt, std::uint16_t times) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    // Replaces any earlier fault on this line and starts its hits from 0. The damage log is kept.
    s.line_fault[int(d)] = {type, times, cnt, 0};
}

void set_line_held(FpgaModel& m, bool held) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    // Frames already waiting are marked too, so an overwrite during the hold is recorded as having
    // happened on a held line.
    if (held)
        for (FrameWatch& w : s.watch)
            if (w.pending) w.held = 1;
    if (!held) {
        // Put through only if something was written during the hold; otherwise the old flag would
        // be replaced by a stale value.
        if (s.held_card_set) s.card_flag = s.held_card_flag;
        if (s.held_chassis_set) s.chassis_flag = s.held_chassis_flag;
        s.held_card_set = s.held_chassis_set = 0;
    }
    s.held = held;
}

std::uint32_t line_fault_hits(FpgaModel& m, LineDir d) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    return s.line_fault[int(d)].hits;
}

std::uint32_t line_damage(FpgaModel& m, LineDir d, std::uint32_t from, std::vector<std::uint32_t>* sums) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    const DamageLog& log = s.damage[int(d)];
    // Numbers below this have left the ring and are skipped without notice. Passing the returned
    // total as the next `from` gives just the new entries.
    const std::uint32_t kept = log.total > kDamageKept ? log.total - std::uint32_t(kDamageKept) : 0;
    for (std::uint32_t n = std::max(from, kept); n < log.total; ++n) sums->push_back(log.sum[n % kDamageKept]);
    return log.total;
}

void set_mailbox_strict(FpgaModel& m, bool on) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    s.strict = on;
}

MailboxCounters mailbox_counters(FpgaModel& m) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    return s.counters;
}

void clear_mailbox_counters(FpgaModel& m) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    // This also resets the look counts that frame watches and await_card_looks() compare with, so
    // clear them while no one is waiting.
    s.counters = {};
}

OverwriteCounts overwrite_counts(FpgaModel& m) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    return {s.over.chassis_frames, s.over.card_total};
}

bool card_frame_taken(FpgaModel& m) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    // Also true before the card's first frame and right after a start code, when nothing is
    // pending.
    return !s.watch[int(LineDir::to_chassis)].pending;
}

bool overwrite_pending_chassis_frame(FpgaModel& m) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    FrameWatch& w = s.watch[int(LineDir::to_card)];
    // Refuses when the line is held, or when the frame was taken or is already counted as written
    // over.
    if (s.held || !w.pending || w.over || w.need == 0) return false;
    const std::uint8_t written = w.written;
    // Flipping a bit guarantees a value unlike the one in the cell, so the watch counts an
    // overwrite. The cell itself is not changed.
    watch_cell_write(s, LineDir::to_card, 0, std::uint16_t(s.to_card[0] ^ 1));
    // Put back because no cell was really written; otherwise a bare flag write would pass for a
    // new frame.
    w.written = written;
    return w.over != 0;
}

std::uint32_t chassis_overwrites(FpgaModel& m, std::uint32_t from, std::vector<Overwrite>* recs, bool settled) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    const std::uint32_t total = s.over.chassis_total;
    const std::uint32_t kept = total > kOverwritesKept ? total - std::uint32_t(kOverwritesKept) : 0;
    std::uint32_t n = std::max(from, kept);
    for (; n < total; ++n) {
        const Overwrite& o = s.over.rec[n % kOverwritesKept];
        // Stops at the first open record, even with settled ones behind it, so the caller can
        // resume from the returned number and miss none.
        if (settled && o.open) break;
        recs->push_back(o);
    }
    return n;
}

std::string overwrite_text(const Overwrite& o) {
    char b[200];
    int n = std::snprintf(b, sizeof b, "0x%08x index %u cnt %u (flag 0x%04x) written over by ", unsigned(o.id),
                          unsigned(o.index), unsigned(o.cnt), unsigned(o.flag));
    if (o.by_known)
        n += std::snprintf(b + n, sizeof b - std::size_t(n), "0x%08x index %u cnt %u", unsigned(o.by_id),
                           unsigned(o.by_index), unsigned(o.by_cnt));
    else
        n += std::snprintf(b + n, sizeof b - std::size_t(n), "a frame never announced");
    // snprintf returns the length it wanted, which can exceed the buffer, so this test keeps b + n
    // inside it.
    if (o.more && n < int(sizeof b))
        std::snprintf(b + n, sizeof b - std::size_t(n), ", and %u more before the card looked again", unsigned(o.more));
    return b;
}

std::vector<CardFrame> card_frames(FpgaModel& m, std::uint64_t from) {
    std::vector<CardFrame> out;
    std::vector<std::uint16_t> cells;
    std::size_t used = 0;
    bool enabled = false, started = false;
    std::uint16_t addr = 0;
    // Rebuilds frames from the register trace: a write enable opens one and a flag write closes
    // it. The signed difference keeps the order right across a wrap, so with `from` at 0xFFFFFFFE
    // a sequence number of 1 is 3 later and is kept.
    for (const FpgaTraceEntry& e : m.trace()) {
        // Sequence numbers wrap at 32 bits; a test's span is far shorter.
        if (e.kind != FpgaAccess::write || std::int32_t(e.seq - std::uint32_t(from)) < 0) continue;
        switch (e.off) {
        case kMbxWrEnable:
            enabled = e.value != 0;
            // Enabling again before the flag carries on the same frame. A new frame starts from
            // zeroed cells, so nothing of the previous one shows through.
            if (enabled && !started) {
                started = true;
                cells.assign(kMbxCells, 0);
                used = 0;
            }
            break;
        case kMbxWrAddr: addr = e.value; break;
        case kMbxWrData:
            if (started && enabled && addr < kMbxCells) {
                cells[addr] = e.value;
                // The highest address written sets the size, so the byte count is even and an odd
                // frame shows one padding byte.
                used = std::max<std::size_t>(used, addr + 1u);
            }
            break;
        case kMbxCardFlag:
            // A flag with no cells before it, such as a start code, gives no frame.
            if (started) {
                CardFrame f{e.value, std::vector<std::uint8_t>(2 * used), e.t_ns};
                for (std::size_t k = 0; k < used; ++k) {
                    f.bytes[2 * k] = std::uint8_t(cells[k]);
                    f.bytes[2 * k + 1] = std::uint8_t(cells[k] >> 8);
                }
                out.push_back(std::move(f));
                started = false;
            }
            break;
        default: break;
        }
    }
    return out;
}

void mailbox_dump(FpgaModel& m, std::uint16_t* to_chassis, std::uint16_t* to_card) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    // Either pointer may be null to skip that side; otherwise it must have room for kMbxCells
    // cells.
    if (to_chassis) std::memcpy(to_chassis, s.to_chassis, sizeof s.to_chassis);
    if (to_card) std::memcpy(to_card, s.to_card, sizeof s.to_card);
}

std::uint16_t mailbox_to_chassis_cell(FpgaModel& m, std::size_t k) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    return k < kMbxCells ? s.to_chassis[k] : 0;
}

void uart_card_print(FpgaModel& m, std::string_view text) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    // When the ring is full the rest of the text is lost, one overrun counted for each character.
    for (char c : text)
        if (!ring_put(s.uart_to_chassis, std::uint8_t(c))) ++s.counters.uart_overruns;
}

std::string uart_card_take_input(FpgaModel& m) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    std::string out;
    std::uint8_t c;
    while (ring_get(s.uart_to_card, &c)) out += char(c);
    return out;
}

void set_uart_write_enable(FpgaModel& m, std::uint16_t value) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    s.uart_wr_enable = value;
}

void set_fpga_status(FpgaModel& m, std::uint16_t value) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    // Set directly, since write16() ignores this register; the chassis reads it through the
    // default case.
    s.win_other[kWinFpgaStatus / 2] = value;
}

PassMapEntry pass_map_entry(FpgaModel& m, std::size_t index) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    // An index past the table gives an empty entry, which looks the same as one that was never
    // loaded.
    return index < kPassMapEntries ? s.pass_map[index] : PassMapEntry{};
}

PassFilterEntry pass_filter_entry(FpgaModel& m, std::size_t channel, std::size_t entry) {
    MailboxState& s = mailbox_state(m);
    auto lk = m.lock();
    return channel < kPassChannels && entry < kPassFilters ? s.pass_filter[channel][entry] : PassFilterEntry{};
}

// Reads need no unlock, but two of them leave marks: the card flag counts as a look, and read data
// advances the frame watch.
std::uint16_t ChassisWindow::read16(std::uint32_t off) {
    auto lk = m_.lock();
    MailboxState& s = raw_state(m_);
    switch (off) {
    case kWinRdData:
        if (s.win_rd_addr >= kMbxCells) {
            ++s.counters.chassis_addr_out_of_range;
            return 0;
        }
        watch_cell_read(s, LineDir::to_chassis, s.win_rd_addr);
        return s.to_chassis[s.win_rd_addr];
    case kWinCardFlag:
        ++s.counters.chassis_card_flag_reads;
        watch_look(s, LineDir::to_chassis);
        return s.card_flag;
    case kWinChassisFlag: return s.chassis_flag;
    case kWinUartWrEnable: return s.uart_wr_enable;
    case kWinUartRxReady: return s.uart_to_chassis.tail != s.uart_to_chassis.head;
    // An empty ring reads as 0, the same as a zero character, so kWinUartRxReady has to be asked
    // first.
    case kWinUartRx: {
        std::uint8_t c = 0;
        ring_get(s.uart_to_chassis, &c);
        return c;
    }
    // An odd offset or one past the window reads as 0xFFFF.
    default: return off < kWinBytes && off % 2 == 0 ? s.win_other[off / 2] : 0xFFFF;
    }
}

void ChassisWindow::write16(std::uint32_t off, std::uint16_t v) {
    auto lk = m_.lock();
    MailboxState& s = raw_state(m_);
    // The unlock registers come before the bracket test, or the window could never be opened.
    if (off == kWinUnlockA) {
        s.unlock_a = v;
        return;
    }
    if (off == kWinUnlockB) {
        s.unlock_b = v;
        return;
    }
    // The UART transmit register takes characters without the bracket.
    if (off == kWinUartTx) {
        if (!ring_put(s.uart_to_card, std::uint8_t(v))) ++s.counters.uart_overruns;
        return;
    }
    bool unlocked = s.unlock_a == link::kUnlockA && s.unlock_b == link::kUnlockB;
    if (!unlocked) {
        // Without strict mode the write is counted and still carried out.
        ++s.counters.chassis_unbracketed;
        if (s.strict) return;
    }
    switch (off) {
    case kWinWrEnable: s.win_wr_enable = v; break;
    case kWinWrAddr: s.win_wr_addr = v; break;
    case kWinRdAddr: s.win_rd_addr = v; break;
    case kWinWrData:
        // Checked before the enable, so a bad address is counted once and nothing is stored in
        // either mode.
        if (s.win_wr_addr >= kMbxCells) {
            ++s.counters.chassis_addr_out_of_range;
            break;
        }
        if (!s.win_wr_enable) {
            ++s.counters.chassis_data_without_enable;
            if (s.strict) break;
        }
        watch_cell_write(s, LineDir::to_card, s.win_wr_addr, v);
        s.to_card[s.win_wr_addr] = v;
        break;
    case kWinChassisFlag:
        ++s.counters.chassis_flag_writes;
        line_fault_at_announce(s, LineDir::to_card);
        // A flag alone is a handshake's echo, no frame.
        if (s.watch[int(LineDir::to_card)].written) watch_announce(s, LineDir::to_card, v);
        // The frame was announced to the watch above, yet the card goes on reading the old flag
        // until the line is released.
        if (s.held) {
            s.held_chassis_flag = v;
            s.held_chassis_set = 1;
            break;
        }
        s.chassis_flag = v;
        break;
    case kWinCardFlag: ++s.counters.chassis_card_flag_writes; break;
    case kWinFpgaStatus: break;  // the card FPGA's own status: read-only
    default:
        if (off < kWinBytes && off % 2 == 0) {
            // Compared with the old value before it is stored. A strobe acts only when it changes
            // to 1, so it must be written to something else before it can load again.
            bool rising = v == 1 && s.win_other[off / 2] != 1;
            s.win_other[off / 2] = v;
            if (rising && off == kWinPassMapStrobe) pass_map_load(s);
            if (rising && off == kWinPassFilterStrobe) pass_filter_load(s);
        }
        break;
    }
}

}  // namespace r582::plat
