// PSI capture units of the card FPGA on the FPGA model: one unit per output
// port takes single section-start packets of a backplane input for the
// pass-through ports.
//
// Registers:
//  - 0xAE0 selects the unit the next load or re-arm addresses;
//  - 0xAE4 input port (bits 4 and up name the backplane input), 0xAE6 PID,
//    0xAE8 table_id, 0xAEA aux (non-zero: the unit captures nothing), 0xAEC
//    table_id_extension, 0xAEE extension enable (1: 0xAEC must match);
//  - 0xAE2 load: going to 1 latches the six filter registers into the
//    selected unit. All six must have been written since the previous load
//    (otherwise the load counts as stale). A load that changes the unit's
//    filter drops what it holds and arms it for the new filter; a load of
//    the same filter keeps the held packet;
//  - 0x010 re-arm: writing the pulse value starts a pulse that holds the
//    selected unit (it drops its packet and captures nothing); the write
//    that ends the pulse (any other value) re-arms it, so the unit captures
//    with whatever filter it latched by then;
//  - 0xAF0 + 2p ready: 1 while unit p holds a packet;
//  - 0xB20 + 2p data: 94 reads give the held packet, two bytes per read,
//    low byte first; after the 94th read the next read starts it again.
//
// Modes: `once` keeps the first packet captured after an arm until the
// next arm; `refresh` keeps replacing it with each newer matching packet
// (never in the middle of a read-out: the newer one waits for its end).
//
// Inputs are fed with transport streams that loop at a packet rate on the
// scaled clock; every access to a capture register first delivers the
// packets that passed since the previous one. Unit state sits in the
// model's extension area; the feeds and the read-out log belong to the
// installing process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "platform/fpga/fpga_model.h"

namespace r582::plat {

inline constexpr std::uint32_t kPsiCapSel = 0xAE0;
inline constexpr std::uint32_t kPsiCapLoad = 0xAE2;
inline constexpr std::uint32_t kPsiCapInPort = 0xAE4;
inline constexpr std::uint32_t kPsiCapPid = 0xAE6;
inline constexpr std::uint32_t kPsiCapTable = 0xAE8;
inline constexpr std::uint32_t kPsiCapAux = 0xAEA;
inline constexpr std::uint32_t kPsiCapExt = 0xAEC;
inline constexpr std::uint32_t kPsiCapExtEn = 0xAEE;
inline constexpr std::uint32_t kPsiCapReady = 0xAF0;  // + 2p
inline constexpr std::uint32_t kPsiCapData = 0xB20;   // + 2p
inline constexpr std::uint32_t kPsiCapRearm = 0x010;
inline constexpr int kPsiCapUnits = 24;
inline constexpr int kPsiCapReads = 94;
inline constexpr std::size_t kTsPacket = 188;

enum class PsiCaptureMode : std::uint8_t { once = 0, refresh = 1 };

struct PsiFilter {
    std::uint16_t in_port, pid, table, aux, ext, ext_en;
    bool operator==(const PsiFilter&) const = default;
};

using TsPacket = std::array<std::uint8_t, kTsPacket>;

struct PsiCapUnitState {
    PsiFilter filter;        // latched at the last load
    std::uint8_t held;       // a re-arm pulse holds the unit
    std::uint8_t has_packet;
    std::uint8_t has_pending;
    std::uint8_t read_pos;   // reads done of the held packet
    TsPacket packet;
    TsPacket pending;
    std::uint32_t loads, filter_changes, rearms, captures, readouts, empty_reads;
};

struct PsiCaptureState {
    std::uint32_t magic;
    PsiCaptureMode mode;
    std::uint8_t pulse_active;
    std::uint8_t pulse_unit;     // unit selected when the pulse began
    std::uint8_t written;        // filter registers written since the last load (bit per register)
    std::uint32_t stale_loads;   // loads with a filter register left unwritten
    std::uint32_t bad_selects;   // loads or pulses with no unit selected
    std::uint32_t split_pulses;  // pulses that ended with another unit selected
    PsiCapUnitState unit[kPsiCapUnits];
};
inline constexpr ext::Region kPsiCaptureRegion = ext::kPsiCapture;
static_assert(sizeof(PsiCaptureState) <= kPsiCaptureRegion.bytes);

// Whether a unit with filter `f` takes packet `pkt` arriving on backplane
// input `input`: a section start of the PID whose table_id (and, when
// enabled, table_id_extension) match, on the input the filter names.
bool psi_filter_takes(const PsiFilter& f, int input, std::span<const std::uint8_t, kTsPacket> pkt);

class PsiCaptureModel {
public:
    // Installs the capture registers on this process's model object.
    static std::shared_ptr<PsiCaptureModel> install(FpgaModel& m);

    void set_mode(PsiCaptureMode mode);
    // Backplane input `input` carries `ts` (whole packets, looped) at
    // `packets_per_second` of scaled time, starting now. An empty stream
    // stops the input.
    void feed(int input, std::span<const std::uint8_t> ts, double packets_per_second);

    PsiCapUnitState unit(int u);
    PsiCaptureState state();
    // Packets read out whole from unit u since install, oldest first (the
    // last 4096).
    std::vector<TsPacket> readouts(int u);

private:
    struct Feed {
        std::vector<TsPacket> packets;
        double pps = 0;
        std::int64_t t0 = 0;
        std::uint64_t pos = 0;
    };
    explicit PsiCaptureModel(FpgaModel& m) : m_(m) {}
    PsiCaptureState& st();
    void advance();
    void deliver(int input, const TsPacket& pkt);
    void load();
    void rearm_write(std::uint16_t v);
    std::uint16_t read_data(int u);

    FpgaModel& m_;
    std::map<int, Feed> feeds_;
    std::vector<TsPacket> log_[kPsiCapUnits];
};

}  // namespace r582::plat
