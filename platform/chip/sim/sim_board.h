// What the simulated firmware does beyond the channels: the logo buffer it
// reports in SYS, the loudness its audio post-processing measures for the
// volume it was given, the board's I2C bus and the update of the two FPGAs
// attached to the chip, and the pad drive-strength register.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/chip/sim/sim_chip.h"
#include "platform/chip/sim/sim_codec.h"

namespace r582::plat::sim {

// Register of the pad drive strength (chip register 0xBE7300C8).
inline constexpr std::uint32_t kRegDriveStrength = 0x7300C8;
inline constexpr std::uint32_t kDriveStrengthReset = 0x00000055;

// A bit file the simulated FPGA takes: "R582FPGA", 'I' (input FPGA) or 'O'
// (output FPGA) at byte 8, its version big-endian at byte 12, any payload.
inline constexpr char kFpgaBitMagic[] = "R582FPGA";
std::vector<std::uint8_t> fpga_bit_file(char which, std::uint32_t version, std::size_t size);
// The board's FPGA files at their card paths below root: the version file
// (one "0x..." line per FPGA, input first) and the two bit files; 0 or -1.
int install_fpga_files(const std::string& root, std::uint32_t in_version = 0x0200,
                       std::uint32_t out_version = 0x0200);

struct SimBoardSettings {
    std::uint32_t logo_base = 0x20000000;  // chip address of the logo buffer
    std::uint32_t logo_size = 0x06000000;  // bytes: every channel's region, HD budget included
    // Loudness an audio post-processor measures at 0 dB (the chip's unit).
    float base_loudness = -23.0f;
    std::uint32_t fpga_version[2] = {0x0100, 0x0100};  // input, output FPGA as programmed at power-on
    int force_result = -1;  // 0-3: every programming ends with it
};

class SimBoardModel {
public:
    SimBoardModel(SimChip& chip, SimCodecModel::Layout layout) : chip_(chip), layout_(std::move(layout)) {}

    SimBoardSettings settings() const { return set_; }
    void set_settings(const SimBoardSettings& s) { set_ = s; }
    // Loudness at 0 dB of one post-processing instance.
    void set_base_loudness(std::uint32_t app, float loudness) { base_[app] = loudness; }
    // The instance reports this word whatever it is given (none: measured).
    void force_loudness(std::uint32_t app, std::optional<std::uint32_t> word);
    std::uint32_t fpga_version(int which) const { return version_[which & 1]; }
    // The bytes of the last bit file programmed into an FPGA.
    std::vector<std::uint8_t> fpga_programmed(int which) const { return programmed_[which & 1]; }
    int programmings() const { return programmings_; }

    void booted();
    bool accept(std::uint32_t tag, std::uint32_t index, const std::vector<std::uint32_t>& cfg);
    void applied(std::uint32_t tag, std::uint32_t index, const std::vector<std::uint32_t>& cfg);

private:
    void set_status(std::uint32_t tag, std::uint32_t index, std::size_t off, std::uint32_t v);
    void measure(std::uint32_t app, std::uint32_t mantissa, std::uint32_t exponent);
    void chunk(int which, const std::vector<std::uint32_t>& cfg);
    std::uint32_t program(int which);

    SimChip& chip_;
    SimCodecModel::Layout layout_;
    SimBoardSettings set_;
    std::map<std::uint32_t, float> base_;
    std::map<std::uint32_t, std::uint32_t> forced_;
    std::uint32_t version_[2] = {};
    std::vector<std::uint8_t> programmed_[2];
    int programmings_ = 0;
    // The bit file being received.
    struct Upload {
        int which = -1;
        std::uint32_t total = 0;
        std::vector<std::uint8_t> bytes;
    } upload_;
};

}  // namespace r582::plat::sim
