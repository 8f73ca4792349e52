/*
 * Simulates the capture of outgoing pictures behind the registers of an FpgaModel. split_pictures
 * cuts a stream into pictures, which set_pictures loads for a port. The reader then writes the
 * mode register to clear and again to arm; arm() picks the next picture with something to keep and
 * stores the bytes from out_capture_bytes. Status, index and data registers let the reader fetch
 * them. Port state lives in the model's extension memory, while picture lists and the capture log
 * belong to this object, all used under the model's lock.
 */
#include "platform/fpga/capture/out_capture_model.h"

#include <algorithm>
#include <cstring>

namespace r582::plat {
namespace {

constexpr std::uint32_t kMagic = 0x4F434150;

// Start-code positions (index of the first 00 of each 00 00 01).
std::vector<std::size_t> start_codes(std::span<const std::uint8_t> b) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i + 3 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) out.push_back(i);
    return out;
}

// Payload of unit k (after its start code, trailing zero bytes dropped).
std::span<const std::uint8_t> unit(std::span<const std::uint8_t> b, const std::vector<std::size_t>& sc,
                                   std::size_t k) {
    // A unit runs up to the next start code. Dropping trailing zeros also removes the extra
    // leading zero of a following four-byte start code.
    std::size_t from = sc[k] + 3;
    std::size_t to = k + 1 < sc.size() ? sc[k + 1] : b.size();
    while (to > from && b[to - 1] == 0) --to;
    return b.subspan(from, to - from);
}

bool is_slice(int type) { return type == 1 || type == 2 || type == 5; }

}  // namespace

// Codec 0 keeps everything behind the first start code, inner start codes included. Otherwise only
// units whose type is listed are kept: units 7, 8, 5 with types {7, 8} give unit 7, then 00 00 01,
// then unit 8. The result is empty when nothing is kept, and is cut at limit.
std::vector<std::uint8_t> out_capture_bytes(int codec, std::span<const std::uint8_t> pic,
                                            std::span<const std::uint16_t> nal_types, std::size_t limit) {
    std::vector<std::uint8_t> out;
    auto sc = start_codes(pic);
    if (sc.empty()) return out;
    if (codec == 0) {
        out.assign(pic.begin() + long(sc[0] + 3), pic.end());
    } else {
        for (std::size_t k = 0; k < sc.size(); ++k) {
            auto u = unit(pic, sc, k);
            if (u.empty()) continue;
            int type = u[0] & 0x1F;
            // Zero marks an unused slot in the list, so units of type 0 are never kept.
            bool kept = std::any_of(nal_types.begin(), nal_types.end(),
                                    [&](std::uint16_t t) { return t != 0 && t == type; });
            if (!kept) continue;
            if (!out.empty()) out.insert(out.end(), {0, 0, 1});
            out.insert(out.end(), u.begin(), u.end());
            if (out.size() >= limit) break;
        }
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::vector<std::vector<std::uint8_t>> split_pictures(int codec, std::span<const std::uint8_t> es) {
    std::vector<std::vector<std::uint8_t>> out;
    auto sc = start_codes(es);
    std::size_t begin = 0;
    bool have_picture = false;  // the current picture already holds a picture header / slice
    for (std::size_t k = 0; k < sc.size(); ++k) {
        std::size_t at = sc[k] + 3;
        if (at >= es.size()) break;
        std::uint8_t code = es[at];
        bool starts = false, picture = false;
        if (codec == 0) {
            starts = code == 0xB3 || code == 0xB8 || code == 0x00;
            picture = code == 0x00;
        } else {
            int type = code & 0x1F;
            // In H.264 the slice header opens with the first macroblock number, and zero is coded
            // as a single 1 bit. A set top bit therefore means a new picture; later slices of the
            // same picture have it clear.
            bool first_mb0 = at + 1 < es.size() && (es[at + 1] & 0x80);
            starts = type == 9 || type == 7 || type == 8 || type == 6 || (type >= 14 && type <= 18) ||
                     (is_slice(type) && first_mb0);
            picture = is_slice(type);
        }
        // A leading zero of a four-byte start code belongs to the next picture.
        std::size_t cut = sc[k] > 0 && es[sc[k] - 1] == 0 ? sc[k] - 1 : sc[k];
        // Headers ahead of a picture stay with it, because a cut needs a picture already seen.
        // Types 7, 8, 5, 1, with both slices at macroblock 0, split into {7, 8, 5} and {1}.
        if (starts && have_picture) {
            out.emplace_back(es.begin() + long(begin), es.begin() + long(cut));
            begin = cut;
            have_picture = false;
        }
        if (picture) have_picture = true;
    }
    // Headers at the end with no picture after them are dropped.
    if (have_picture) out.emplace_back(es.begin() + long(begin), es.end());
    return out;
}

std::shared_ptr<OutCaptureModel> OutCaptureModel::install(FpgaModel& m) {
    std::shared_ptr<OutCaptureModel> self(new OutCaptureModel(m));
    {
        auto lk = m.lock();
        OutCaptureState& s = self->st();
        // A later install on the same model finds the mark and keeps limit, holds and counters;
        // its picture lists still start empty.
        if (s.magic != kMagic) {
            std::memset(static_cast<void*>(&s), 0, sizeof s);
            s.limit = kOutCapBytes;
            s.magic = kMagic;
        }
    }
    for (int p = 0; p < kOutCapPorts; ++p) {
        // Each port's registers lie two bytes apart, so port 3 uses offset 6 from each base.
        std::uint32_t o = 2 * std::uint32_t(p);
        // The hooks hold a shared pointer, so this object lives on while they are installed, even
        // if the caller drops its own.
        m.set_write_hook(kOutCapMode + o, [self, p](FpgaModel& mm, std::uint32_t off, std::uint16_t v) {
            mm.poke(off, v);
            OutCapPortState& ps = self->st().port[p];
            // Bit 1 clears and bit 0 gives the codec. Arming takes a clear first: 3 then 1 arms
            // codec 1, while another 1 without a new clear does nothing.
            if (v & 2) {
                ps.cleared = 1;
                ps.ready = 0;
                ps.codec = v & 1;
            } else if (v <= 1 && ps.cleared) {
                ps.cleared = 0;
                self->arm(p, v);
            }
        });
        m.set_write_hook(kOutCapIndex + o, [self, p](FpgaModel& mm, std::uint32_t off, std::uint16_t v) {
            mm.poke(off, v);
            self->st().port[p].index = v;
        });
        m.set_read_hook(kOutCapStatus + o, [self, p](FpgaModel&, std::uint32_t) -> std::uint16_t {
            const OutCapPortState& ps = self->st().port[p];
            if (!ps.ready) return 0;
            // The override changes only the reported length, with 0 meaning none. The data
            // register still stops at the real length and counts reads beyond it. A length of 100
            // reads as 100 * 2 + 1 = 201.
            unsigned len = ps.len_override ? ps.len_override : ps.len;
            return std::uint16_t(len << 1 | 1);
        });
        m.set_read_hook(kOutCapData + o, [self, p](FpgaModel&, std::uint32_t) -> std::uint16_t {
            OutCapPortState& ps = self->st().port[p];
            if (ps.index >= ps.len) {
                ++ps.reads_past_end;
                return 0;
            }
            return ps.bytes[ps.index];
        });
        m.set_read_hook(kOutFramePkts + o, [self, p](FpgaModel&, std::uint32_t) -> std::uint16_t {
            return self->st().port[p].packets;
        });
    }
    return self;
}

OutCaptureState& OutCaptureModel::st() {
    return *reinterpret_cast<OutCaptureState*>(m_.extension() + kOutCaptureRegion.offset);
}

// Called with the model's lock held (from the mode hook).
void OutCaptureModel::arm(int p, int codec) {
    OutCapPortState& ps = st().port[p];
    ps.codec = std::uint8_t(codec);
    // Counted even when a hold or an empty list leaves the port not ready, so arms can exceed
    // captures.
    ++ps.arms;
    auto& list = pictures_[p];
    if (ps.hold || list.empty()) return;
    std::uint16_t types[5];
    // The types are read at the moment of arming; changing the registers later affects only the
    // next arm.
    for (int k = 0; k < 5; ++k) types[k] = m_.peek(kOutNalTypes + 2 * std::uint32_t(k));
    // Clamped whatever set_limit was given, as the memcpy below has no other bound.
    std::size_t limit = std::min<std::size_t>(st().limit, kOutCapBytes);
    // Pictures without a kept unit pass by uncaptured.
    for (std::size_t tries = 0; tries < list.size(); ++tries) {
        // The list repeats: with 3 pictures and next_picture at 4, indexes 1, 2 and 0 are tried.
        // After one full round without a kept unit the port stays not ready.
        const auto& pic = list[ps.next_picture % list.size()];
        ++ps.next_picture;
        auto bytes = out_capture_bytes(codec, pic, types, limit);
        if (bytes.empty()) continue;
        std::memcpy(ps.bytes, bytes.data(), bytes.size());
        ps.len = std::uint16_t(bytes.size());
        // Packets are counted from the whole picture, not from the captured part.
        ps.packets = out_picture_packets(pic.size());
        ps.ready = 1;
        ++ps.captures;
        log_[p].push_back({std::move(bytes), ps.packets});
        return;
    }
}

void OutCaptureModel::set_pictures(int port, std::vector<std::vector<std::uint8_t>> pictures) {
    if (port < 0 || port >= kOutCapPorts) return;
    auto lk = m_.lock();
    pictures_[port] = std::move(pictures);
    // Starts the new list at its first picture; a capture already ready stays readable.
    st().port[port].next_picture = 0;
}

void OutCaptureModel::set_limit(std::uint16_t bytes) {
    auto lk = m_.lock();
    st().limit = bytes;
}

void OutCaptureModel::set_hold(int port, bool on) {
    if (port < 0 || port >= kOutCapPorts) return;
    auto lk = m_.lock();
    st().port[port].hold = on;
}

void OutCaptureModel::set_len_override(int port, std::uint16_t len) {
    if (port < 0 || port >= kOutCapPorts) return;
    auto lk = m_.lock();
    st().port[port].len_override = len;
}

OutCapPortState OutCaptureModel::port(int p) {
    // The copy is made under the lock, so its fields belong to one moment. p must be a valid port
    // index.
    auto lk = m_.lock();
    return st().port[p];
}

std::vector<OutCapture> OutCaptureModel::captures(int port) {
    auto lk = m_.lock();
    return log_[port];
}

}  // namespace r582::plat
