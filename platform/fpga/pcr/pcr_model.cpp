/*
 * Emulates the register side of the PCR RAMs over one PcrModelState kept in the model's extension
 * area. Register writes reach ram_write, which assembles 16-bit halves into a PID or data entry on
 * a rising strobe. A rising latch strobe runs latch, which snapshots the clock and each enabled
 * PID's PCR, and value_read serves the selected entry from that snapshot until the next latch. The
 * pcr_ functions take the model lock; a new clock base or stream offset therefore shows in the
 * value registers only after another latch.
 */
#include "platform/fpga/pcr/pcr_model.h"

#include <cstring>

#include "platform/common/clock.h"

namespace r582::plat {
namespace {

constexpr std::uint32_t kMagic = 0x50435252;

// Any entry point may be the first to touch the extension area, so the state is zeroed here
// whenever the magic does not match. Setting the magic marks it ready for later calls.
PcrModelState& st(FpgaModel& m) {
    auto& s = *reinterpret_cast<PcrModelState*>(m.extension() + kPcrRegion.offset);
    if (s.magic != kMagic) {
        std::memset(static_cast<void*>(&s), 0, sizeof s);
        s.select = 255;
        s.magic = kMagic;
    }
    return s;
}

// Nine ticks last 100000 ns, so whole blocks and the remainder are scaled apart: 250000 ns gives 2
// * 9 + 50000 * 9 / 100000 = 22 ticks.
std::uint64_t stc_of(const PcrModelState& s) {
    std::int64_t ns = now_ns();
    // 90 kHz without overflowing 64 bits
    std::uint64_t ticks = std::uint64_t(ns / 100000) * 9 + std::uint64_t(ns % 100000) * 9 / 100000;
    return (s.stc_base + ticks) % kPcrWrap;
}

PcrStream* stream(PcrModelState& s, std::uint16_t pid) {
    for (auto& x : s.streams)
        if (x.used && x.pid == pid) return &x;
    return nullptr;
}

// A C++ remainder keeps the sign of the dividend, so adding w and reducing again lifts negative
// values into range: -500 becomes 2^33 - 500.
std::uint64_t wrap33(std::int64_t v) {
    std::int64_t w = std::int64_t(kPcrWrap);
    return std::uint64_t(((v % w) + w) % w);
}

void latch(PcrModelState& s) {
    ++s.counters.latches;
    // One clock reading serves all entries, so the values latched for different PIDs belong to the
    // same instant.
    std::uint64_t stc = stc_of(s);
    for (int i = 0; i < kPcrRamEntries; ++i) {
        std::uint32_t e = s.pid_ram[i];
        // Bit 31 enables the entry and the low 13 bits are the PID: 0x80000100 watches PID 0x100.
        PcrStream* x = e >> 31 ? stream(s, std::uint16_t(e & 0x1FFF)) : nullptr;
        s.latched_stc[i] = x ? stc : 0;
        s.latched_pcr[i] = x ? wrap33(std::int64_t(stc) - x->offset) : 0;
    }
}

// Register r of a writable RAM at base b: strobe, address, halves.
void ram_write(PcrModelState& s, PcrRamWriter& w, bool data, std::uint32_t r, std::uint16_t v) {
    if (r == 0) {
        // Only a change from 0 to 1 stores. Address and halves must be written before it and
        // survive it, so the next store may rewrite just what differs.
        if (v == 1 && w.strobe == 0) {
            if (w.addr >= kPcrRamEntries) {
                ++s.counters.bad_addr;
            } else if (data) {
                s.data_ram[w.addr] = std::uint64_t(w.half[3]) << 48 | std::uint64_t(w.half[2]) << 32 |
                                     std::uint64_t(w.half[1]) << 16 | w.half[0];
                ++s.counters.data_stores;
            } else {
                s.pid_ram[w.addr] = std::uint32_t(w.half[1]) << 16 | w.half[0];
                ++s.counters.pid_stores;
            }
        }
        w.strobe = v;
    } else if (r == 2) {
        w.addr = v;
    } else if (r >= 4 && r <= (data ? 10u : 6u)) {
        w.half[(r - 4) / 2] = v;
    }
}

std::uint16_t value_read(PcrModelState& s, std::uint32_t off) {
    if (s.select >= kPcrRamEntries) return 0;
    std::uint64_t stc = s.latched_stc[s.select], pcr = s.latched_pcr[s.select];
    switch (off) {
        case 0x612: return std::uint16_t(stc);
        case 0x614: return std::uint16_t(stc >> 16);
        case 0x616: return std::uint16_t(stc >> 32 & 1);
        case 0x618: return std::uint16_t(pcr);
        case 0x61A: return std::uint16_t(pcr >> 16);
        case 0x61C: return std::uint16_t(pcr >> 32 & 1);
        default: return 0;
    }
}

}  // namespace

void install_pcr_rams(FpgaModel& m) {
    {
        auto lk = m.lock();
        st(m);
    }
    for (std::uint32_t r = 0; r <= 6; r += 2)
        m.set_write_hook(kPcrPidRam + r, [r](FpgaModel& mm, std::uint32_t off, std::uint16_t v) {
            mm.poke(off, v);
            PcrModelState& s = st(mm);
            ram_write(s, s.pid_w, false, r, v);
        });
    for (std::uint32_t r = 0; r <= 10; r += 2)
        m.set_write_hook(kPcrDataRam + r, [r](FpgaModel& mm, std::uint32_t off, std::uint16_t v) {
            mm.poke(off, v);
            PcrModelState& s = st(mm);
            ram_write(s, s.data_w, true, r, v);
        });
    m.set_write_hook(kPcrValueRam, [](FpgaModel& mm, std::uint32_t off, std::uint16_t v) {
        mm.poke(off, v);
        PcrModelState& s = st(mm);
        if (v == 1 && s.latch_strobe == 0) latch(s);
        s.latch_strobe = v;
    });
    m.set_write_hook(0x610, [](FpgaModel& mm, std::uint32_t off, std::uint16_t v) {
        mm.poke(off, v);
        PcrModelState& s = st(mm);
        if (v >= kPcrRamEntries && v != 255) ++s.counters.bad_addr;
        s.select = v;
    });
    for (std::uint32_t off = 0x612; off <= 0x61C; off += 2)
        m.set_read_hook(off, [](FpgaModel& mm, std::uint32_t o) { return value_read(st(mm), o); });
}

std::uint64_t pcr_stc_now(FpgaModel& m) {
    auto lk = m.lock();
    return stc_of(st(m));
}

void pcr_set_stc_base(FpgaModel& m, std::uint64_t base) {
    auto lk = m.lock();
    st(m).stc_base = base % kPcrWrap;
}

// A stream that already has the PID is reused before a free slot is taken, which keeps PIDs
// unique. With all slots in use the call changes nothing.
void pcr_set_stream(FpgaModel& m, std::uint16_t pid, std::int64_t offset) {
    auto lk = m.lock();
    PcrModelState& s = st(m);
    PcrStream* x = stream(s, pid);
    for (int i = 0; !x && i < kPcrStreams; ++i)
        if (!s.streams[i].used) x = &s.streams[i];
    if (!x) return;
    *x = {pid, 1, offset};
}

void pcr_jump(FpgaModel& m, std::uint16_t pid, std::int64_t delta) {
    auto lk = m.lock();
    // The offset is clock minus PCR, so a positive delta sets the PCR back: 900 puts it another 10
    // ms behind.
    if (PcrStream* x = stream(st(m), pid)) x->offset += delta;
}

void pcr_remove_stream(FpgaModel& m, std::uint16_t pid) {
    auto lk = m.lock();
    if (PcrStream* x = stream(st(m), pid)) x->used = 0;
}

std::uint32_t pcr_pid_ram(FpgaModel& m, int addr) {
    auto lk = m.lock();
    return addr >= 0 && addr < kPcrRamEntries ? st(m).pid_ram[addr] : 0;
}

std::uint64_t pcr_data_ram(FpgaModel& m, int addr) {
    auto lk = m.lock();
    return addr >= 0 && addr < kPcrRamEntries ? st(m).data_ram[addr] : 0;
}

PcrCounters pcr_counters(FpgaModel& m) {
    auto lk = m.lock();
    return st(m).counters;
}

}  // namespace r582::plat
