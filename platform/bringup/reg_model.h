// Register model of a transcoder chip as the bring-up sees it through its
// three hooks: sparse 32-bit registers, the few that answer on their own
// (DDR ready, write-levelling feedback, frequency meter, id word), fault
// knobs, a trace of every access and a virtual clock advanced by delays.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace r582::plat::bringup {

struct Access {
    enum Kind : std::uint8_t { Write, Read, Delay } kind;
    std::uint32_t addr;   // 0 for a delay
    std::uint32_t value;  // milliseconds for a delay
    bool operator==(const Access&) const = default;
};

// Feedback of one DDR byte lane by the delay written: high from rise1 to
// below fall1, low again, high from rise2 on.
struct LaneProfile {
    std::uint32_t rise1, fall1, rise2;
};

// Feedback word of lanes first..first+3 (0 or 4) from the four pair
// registers at 0xBE4000B0..BC, as the register at 0xBE4000E0/E4 shows it.
std::uint32_t levelling_feedback(const std::array<LaneProfile, 8>& lanes, bool never_rises,
                                 const std::array<std::uint32_t, 4>& pairs, int first);
std::array<LaneProfile, 8> default_lanes();

class RegModel {
public:
    RegModel();

    // ---- knobs ----
    bool ddr_never_ready = false;   // the ready bit never comes
    bool wl_never_rises = false;    // write-levelling feedback stays low
    std::optional<std::uint32_t> corrupt_addr;  // reads of it come back altered
    std::uint32_t corrupt_xor = 0x00000100;
    std::uint32_t id_word = 0x0D700582;  // 0xBE730014
    std::array<LaneProfile, 8> lanes{};
    std::map<std::uint32_t, std::uint32_t> meter_counts;     // select of 0xBE70038C -> count
    std::map<std::uint32_t, std::uint32_t> memmeter_counts;  // select of 0xBE710030 -> count
    std::uint32_t default_count = 1000;

    // ---- the hooks' operations ----
    int write(std::uint32_t addr, std::uint32_t value);
    int read(std::uint32_t addr, std::uint32_t* value);
    int delay(unsigned ms);

    // ---- inspection, not traced ----
    std::uint32_t peek(std::uint32_t addr) const;
    void poke(std::uint32_t addr, std::uint32_t value);
    bool written(std::uint32_t addr) const;
    std::vector<Access> trace() const;
    std::vector<Access> writes() const;
    void clear_trace();
    std::uint64_t virtual_ms() const;

    static std::uint32_t fill(std::uint32_t addr);

    // The model the free hook functions below act on.
    static void install(RegModel* m);

private:
    std::uint32_t value_of(std::uint32_t addr) const;

    mutable std::mutex mu_;
    std::unordered_map<std::uint32_t, std::uint32_t> regs_;
    std::vector<Access> trace_;
    std::uint64_t ms_ = 0;
    std::uint32_t meter_select_ = 0, memmeter_select_ = 0;
};

// Hook functions in the shape the bring-up installs (write, read, delay).
int reg_model_write(std::uint32_t addr, std::uint32_t value);
int reg_model_read(std::uint32_t addr, std::uint32_t* value);
int reg_model_delay(unsigned ms);

// The sample boot ini shipped with the simulated platform, and its
// installation at the card's fixed path below a file root.
inline constexpr const char* kBootIniCardPath = "/opt/autorun/dud/dx/boot_r12_xcode_1733.ini";
const char* sample_boot_ini();
int install_boot_ini(const std::string& root);

}  // namespace r582::plat::bringup
