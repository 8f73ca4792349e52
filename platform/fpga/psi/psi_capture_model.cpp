/*
 * Models capture units that pick single matching packets out of looping input streams. No thread
 * runs here: each register hook first calls advance, which works out from the clock how many
 * packets have passed and hands them to deliver. load and rearm_write change what a unit listens
 * for, deliver fills its packet or pending slot, and read_data hands the packet out word by word.
 * Unit state sits in the extension area, while feeds_ and log_ live in the object, which the hooks
 * keep alive through their shared pointer.
 */
#include "platform/fpga/psi/psi_capture_model.h"

#include <algorithm>
#include <cstring>

#include "platform/common/clock.h"
#include "protocol/r582_link_settings.h"

namespace r582::plat {
namespace {

constexpr std::uint32_t kMagic = 0x50534943;
constexpr std::size_t kLogMax = 4096;
// A register's position in this list is its bit in PsiCaptureState::written, so kAllWritten is
// 0x3F for the six of them.
constexpr std::uint32_t kFilterRegs[] = {kPsiCapInPort, kPsiCapPid, kPsiCapTable,
                                         kPsiCapAux,    kPsiCapExt, kPsiCapExtEn};
constexpr std::uint8_t kAllWritten = (1u << std::size(kFilterRegs)) - 1;

// Empties a unit by its flags and read position alone; the filter, the hold and the counters stay.
void drop(PsiCapUnitState& u) {
    u.has_packet = 0;
    u.has_pending = 0;
    u.read_pos = 0;
}

}  // namespace

bool psi_filter_takes(const PsiFilter& f, int input, std::span<const std::uint8_t, kTsPacket> b) {
    // The input number sits above the low four bits of in_port, so 0x30 names input 3.
    if (f.aux != 0 || (f.in_port >> 4) != input) return false;
    if (b[0] != 0x47 || !(b[1] & 0x40)) return false;
    if ((std::uint16_t(b[1] & 0x1F) << 8 | b[2]) != (f.pid & 0x1FFF)) return false;
    int afc = b[3] >> 4 & 3;
    std::size_t at = 4;
    // The adaptation field's length byte does not count itself: with length 7 the payload starts
    // at byte 4 + 1 + 7 = 12.
    if (afc & 2) at += 1 + std::size_t(b[4]);
    if (!(afc & 1) || at >= kTsPacket) return false;
    at += 1 + std::size_t(b[at]);  // pointer field
    if (at >= kTsPacket || b[at] != (f.table & 0xFF)) return false;
    if (f.ext_en != 1) return true;
    // table_id_extension lies 3 and 4 bytes after the table_id. A unit judges single packets, so a
    // section whose extension falls into the next packet is not taken.
    if (at + 4 >= kTsPacket) return false;
    return (std::uint16_t(b[at + 3]) << 8 | b[at + 4]) == f.ext;
}

std::shared_ptr<PsiCaptureModel> PsiCaptureModel::install(FpgaModel& m) {
    std::shared_ptr<PsiCaptureModel> self(new PsiCaptureModel(m));
    {
        auto lk = m.lock();
        PsiCaptureState& s = self->st();
        // State that already carries the magic is kept, so installing again finds the units with
        // their filters and packets as they were.
        if (s.magic != kMagic) {
            std::memset(static_cast<void*>(&s), 0, sizeof s);
            // As the card's defaults leave every unit: idle.
            for (auto& u : s.unit) u.filter = {0xFFFF, 0x1FFF, 0xFF, 0xFF, 0xFFFF, 0};
            s.magic = kMagic;
        }
    }
    m.set_write_hook(kPsiCapSel, [self](FpgaModel& mm, std::uint32_t off, std::uint16_t v) {
        self->advance();
        mm.poke(off, v);
    });
    for (std::size_t k = 0; k < std::size(kFilterRegs); ++k)
        m.set_write_hook(kFilterRegs[k], [self, k](FpgaModel& mm, std::uint32_t off, std::uint16_t v) {
            self->advance();
            mm.poke(off, v);
            self->st().written |= std::uint8_t(1u << k);
        });
    m.set_write_hook(kPsiCapLoad, [self](FpgaModel& mm, std::uint32_t off, std::uint16_t v) {
        // Packets from before this write have to meet the old filter, so they are delivered before
        // load replaces it.
        self->advance();
        // The old value must be read before poke overwrites it; repeating 1 does not load again.
        bool rising = v == 1 && mm.peek(off) != 1;
        mm.poke(off, v);
        if (rising) self->load();
    });
    m.set_write_hook(kPsiCapRearm, [self](FpgaModel& mm, std::uint32_t off, std::uint16_t v) {
        self->advance();
        mm.poke(off, v);
        self->rearm_write(v);
    });
    for (int p = 0; p < kPsiCapUnits; ++p) {
        std::uint32_t o = 2 * std::uint32_t(p);
        m.set_read_hook(kPsiCapReady + o, [self, p](FpgaModel&, std::uint32_t) -> std::uint16_t {
            self->advance();
            return self->st().unit[p].has_packet ? 1 : 0;
        });
        m.set_read_hook(kPsiCapData + o, [self, p](FpgaModel&, std::uint32_t) -> std::uint16_t {
            self->advance();
            return self->read_data(p);
        });
    }
    return self;
}

PsiCaptureState& PsiCaptureModel::st() {
    return *reinterpret_cast<PsiCaptureState*>(m_.extension() + kPsiCaptureRegion.offset);
}

// Lock held. Packets that passed each input since the last access; when
// more than a loop passed, one loop is enough to show every table.
void PsiCaptureModel::advance() {
    std::int64_t now = now_ns();
    for (auto& [input, f] : feeds_) {
        if (f.packets.empty() || now <= f.t0) continue;
        // target counts the packets due since t0 and pos those already handled. After 2 s at 1000
        // packets per second target is 2000; with pos still 0 and a loop of 500 packets, pos skips
        // to 1500 and one full loop is delivered.
        auto target = std::uint64_t(double(now - f.t0) * f.pps / 1e9);
        if (target <= f.pos) continue;
        if (target - f.pos > f.packets.size()) f.pos = target - f.packets.size();
        for (; f.pos < target; ++f.pos) deliver(input, f.packets[f.pos % f.packets.size()]);
    }
}

void PsiCaptureModel::deliver(int input, const TsPacket& pkt) {
    // Only section starts are taken; the cheap checks come first.
    if (pkt[0] != 0x47 || !(pkt[1] & 0x40)) return;
    const std::uint16_t pid = std::uint16_t((pkt[1] & 0x1F) << 8 | pkt[2]);
    PsiCaptureState& s = st();
    for (auto& u : s.unit) {
        if (u.held || u.filter.aux != 0 || (u.filter.pid & 0x1FFF) != pid || (u.filter.in_port >> 4) != input) continue;
        if (!psi_filter_takes(u.filter, input, pkt)) continue;
        if (u.has_packet && s.mode == PsiCaptureMode::once) continue;
        ++u.captures;
        // A read-out under way must not change under its reader, so the newer packet waits in
        // pending, where a still newer one replaces it. With read_pos 0 nothing has been read yet,
        // or the last read-out is complete, and the packet can be replaced at once.
        if (u.has_packet && u.read_pos != 0) {
            u.pending = pkt;
            u.has_pending = 1;
        } else {
            u.packet = pkt;
            u.has_packet = 1;
            u.read_pos = 0;
        }
    }
}

void PsiCaptureModel::load() {
    PsiCaptureState& s = st();
    std::uint16_t sel = m_.peek(kPsiCapSel);
    if (sel >= kPsiCapUnits) {
        ++s.bad_selects;
        return;
    }
    // A stale load is only counted; it still takes effect with whatever the registers hold.
    if (s.written != kAllWritten) ++s.stale_loads;
    s.written = 0;
    PsiCapUnitState& u = s.unit[sel];
    ++u.loads;
    PsiFilter f{m_.peek(kPsiCapInPort), m_.peek(kPsiCapPid), m_.peek(kPsiCapTable),
                m_.peek(kPsiCapAux),    m_.peek(kPsiCapExt), m_.peek(kPsiCapExtEn)};
    if (f == u.filter) return;
    u.filter = f;
    ++u.filter_changes;
    drop(u);
}

void PsiCaptureModel::rearm_write(std::uint16_t v) {
    PsiCaptureState& s = st();
    std::uint16_t sel = m_.peek(kPsiCapSel);
    if (v == link::kFpgaPulseValue) {
        // A repeated pulse value neither restarts the pulse nor moves it to another unit.
        if (s.pulse_active) return;
        if (sel >= kPsiCapUnits) {
            ++s.bad_selects;
            return;
        }
        s.pulse_active = 1;
        s.pulse_unit = std::uint8_t(sel);
        s.unit[sel].held = 1;
        drop(s.unit[sel]);
        return;
    }
    if (!s.pulse_active) return;
    s.pulse_active = 0;
    if (sel != s.pulse_unit) ++s.split_pulses;
    // The unit remembered from the start of the pulse is released, even if the select register has
    // changed since; otherwise the first unit would stay held.
    PsiCapUnitState& u = s.unit[s.pulse_unit];
    u.held = 0;
    ++u.rearms;
}

std::uint16_t PsiCaptureModel::read_data(int p) {
    PsiCapUnitState& u = st().unit[p];
    if (!u.has_packet) {
        ++u.empty_reads;
        return 0;
    }
    std::size_t n = u.read_pos;
    // The first byte goes into the low half, so a packet starting 0x47 0x40 reads as 0x4047.
    auto w = std::uint16_t(u.packet[2 * n] | u.packet[2 * n + 1] << 8);
    if (++u.read_pos < kPsiCapReads) return w;
    u.read_pos = 0;
    ++u.readouts;
    auto& log = log_[p];
    // A full log loses its older 2048 packets in one go, so the shifting cost of erase does not
    // fall on each read-out.
    if (log.size() >= kLogMax) log.erase(log.begin(), log.begin() + kLogMax / 2);
    log.push_back(u.packet);
    // The packet that waited for the end of this read-out takes over now, and the next read starts
    // at its first word.
    if (u.has_pending) {
        u.packet = u.pending;
        u.has_pending = 0;
    }
    return w;
}

void PsiCaptureModel::set_mode(PsiCaptureMode mode) {
    auto lk = m_.lock();
    st().mode = mode;
}

void PsiCaptureModel::feed(int input, std::span<const std::uint8_t> ts, double packets_per_second) {
    auto lk = m_.lock();
    // Packets of the feed being replaced that passed before this call still reach the units.
    advance();
    Feed f;
    for (std::size_t i = 0; i + kTsPacket <= ts.size(); i += kTsPacket) {
        TsPacket p;
        std::copy_n(ts.begin() + long(i), kTsPacket, p.begin());
        f.packets.push_back(p);
    }
    // A rate of zero or less stops the input just as an empty stream does; a trailing part shorter
    // than a packet was ignored above.
    if (f.packets.empty() || packets_per_second <= 0) {
        feeds_.erase(input);
        return;
    }
    f.pps = packets_per_second;
    f.t0 = now_ns();
    feeds_[input] = std::move(f);
}

PsiCapUnitState PsiCaptureModel::unit(int u) {
    auto lk = m_.lock();
    return st().unit[u];
}

PsiCaptureState PsiCaptureModel::state() {
    auto lk = m_.lock();
    return st();
}

std::vector<TsPacket> PsiCaptureModel::readouts(int u) {
    auto lk = m_.lock();
    return log_[u];
}

}  // namespace r582::plat
