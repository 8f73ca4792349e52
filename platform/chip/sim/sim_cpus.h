// The processors of a simulated transcoder chip, as the host starts them.
//
// Every processor is held by bit 0 of its reset register, which is set at
// power-on and by a chip reset. It starts when 0 is written to its release
// register after a reset pulse has cleared that bit; a start needs a new
// pulse. A boot-vector processor (MIPS and PMM types) starts at the address
// in its boot-vector register, which must be aligned (4 KiB, PMM 1 MiB). A
// SPARC processor fetches the jump stub at chip address 0 some time after
// its release and starts at the address the four stub words encode (all
// four are checked). A processor whose start is wrong, or whose start
// address holds no code, stays halted; so does one of the boot images'
// processors that starts anywhere but at its own image's load address, or
// on a payload whose CRC is not the image's (sim_images.h).
//
// Code at the start address whose word at byte 8 (big-endian) holds that
// address is a start stub: the processor runs it and, after a short delay,
// writes 0 into the stub's first word, as the host's start stub does.
//
// Other chip models (the firmware) listen for state changes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/chip/sim/sim_chip.h"
#include "platform/chip/sim/sim_timer.h"

namespace r582::plat::sim {

enum class CpuKind { mips, pmm, sparc };

struct SimCpuDesc {
    int num;
    const char* name;
    CpuKind kind;
    std::uint32_t reset, release, vector;  // register-window offsets; vector 0 for SPARC
    std::uint32_t align;                    // of a boot-vector start address
};

inline constexpr std::array<SimCpuDesc, 9> kSimCpus = {{
    {1, "APPMIPS", CpuKind::mips, 0x730F38, 0x488368, 0x9000C0, 0x1000},
    {2, "AUD0", CpuKind::mips, 0x730F20, 0x488328, 0x6200C0, 0x1000},
    {3, "AUD1", CpuKind::mips, 0x730F10, 0x4882D8, 0x4400C0, 0x1000},
    {4, "SMIPS", CpuKind::mips, 0x730F30, 0x48832C, 0x6300C0, 0x1000},
    {5, "PMM", CpuKind::pmm, 0x820014, 0x488364, 0x8000C0, 0x100000},
    {7, "SP1", CpuKind::sparc, 0x730F60, 0x488250, 0, 0},
    {8, "VP1", CpuKind::sparc, 0x730F70, 0x488254, 0, 0},
    {9, "SP0", CpuKind::sparc, 0x730F48, 0x488220, 0, 0},
    {10, "VP0", CpuKind::sparc, 0x730F58, 0x488224, 0, 0},
}};

enum class CpuState {
    held,      // reset bit set
    released,  // reset bit cleared, waiting for its release write
    fetching,  // SPARC: released, its jump stub not read yet
    halted,    // started wrongly, or at no code
    stub,      // running a start stub
    running,   // running loaded code
};

struct SimCpuStatus {
    CpuState state = CpuState::held;
    std::uint32_t start = 0;  // start address as the processor took it (masked)
    int starts = 0;           // releases that started it
};

struct SimCpusSettings {
    std::int64_t stub_run_ns = 1000000;      // a start stub's run before it writes its 0
    bool stub_never_finishes = false;        // the start stub never writes it (a halted processor)
    std::int64_t sparc_fetch_ns = 300000000;  // release to the SPARC's read of its jump stub
    bool own_images_only = true;             // the check of the boot images above
};

class SimCpus {
public:
    explicit SimCpus(SimChip& chip, const SimCpusSettings& s = {});
    ~SimCpus();
    SimCpus(const SimCpus&) = delete;
    SimCpus& operator=(const SimCpus&) = delete;

    SimCpusSettings settings() const;
    void set_settings(const SimCpusSettings& s);

    // By processor number (1-5, 7-10); a number not in the table reads held.
    SimCpuStatus status(int num) const;
    // Called after any processor's state changed, outside the model's lock.
    int add_listener(std::function<void()> fn);
    void remove_listener(int id);

    // The words of a jump stub to `start`, and the start a stub encodes
    // (false when any word is wrong).
    static std::array<std::uint32_t, 4> jump_stub(std::uint32_t start);
    static bool decode_stub(const std::array<std::uint32_t, 4>& w, std::uint32_t* start);

private:
    struct Cpu {
        SimCpuStatus st;
        bool armed = false;  // a reset pulse cleared the bit since the last start
        std::uint64_t gen = 0;
    };
    void on_write(std::uint32_t offset, std::uint32_t value);
    void on_reset();
    void power_on();
    bool start_locked(std::size_t i);
    void fetch(std::size_t i, std::uint64_t gen, std::int64_t due_ns);
    void stub_done(std::size_t i, std::uint64_t gen, std::uint32_t addr);
    bool code_at(std::uint32_t addr) const;
    bool runs_at(int num, std::uint32_t addr) const;
    void notify();

    SimChip& chip_;
    mutable std::mutex mu_;
    SimCpusSettings set_;
    std::array<Cpu, kSimCpus.size()> cpus_{};
    // Held while listeners run, so that a removed listener is not called
    // any more once remove_listener returns.
    std::mutex notify_mu_;
    std::vector<std::pair<int, std::function<void()>>> listeners_;
    int next_listener_ = 1;
    int write_hook_ = 0, reset_hook_ = 0, read_hook_ = 0;
    SimTimer timer_;  // last: its thread ends before the rest goes
};

}  // namespace r582::plat::sim
