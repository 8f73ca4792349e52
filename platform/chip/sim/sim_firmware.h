// Simulated firmware of one transcoder chip: publishes the structure
// directory and instances in chip memory after boot, serves command slots
// when the doorbell rings (on its own thread, after a delay), and keeps the
// error and alarm rings. Structures are laid out as the host interface's
// one catalogue (protocol/chip/cw_structs.h) says, words big-endian.
//
// Given the chip's processors, it boots by itself once every processor the
// boot sequence starts (APPMIPS, AUD0, AUD1, SMIPS, SP1, SP0) runs loaded
// code, each at a start address of its own; until then chip word 12 holds
// whatever the host left there (the jump stub's last word).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include "platform/chip/sim/sim_board.h"
#include "platform/chip/sim/sim_chip.h"
#include "platform/chip/sim/sim_codec.h"
#include "platform/chip/sim/sim_cpus.h"

namespace r582::plat::sim {

struct SimFirmwareSettings {
    std::int64_t ready_delay_ns = 2000000;   // boot to host-interface ready
    std::int64_t complete_delay_ns = 50000;  // doorbell to completion
    int config_slots = 8;
    int alarm_instances = 1;
    // Fault switches.
    bool never_complete = false;
    bool no_error_ack = false;       // SYS status bit 0
    bool legacy_sizes = false;       // total size words of older firmware
    bool missing_sys = false;
    bool bad_dir_tag = false;
    bool no_directory_pointer = false;
    bool count_above_238 = false;
    bool full_directory = false;
    bool never_boot = false;  // the chip's processors never bring the firmware up
    // Version record the boot code leaves at 0xBE0E9000 (0: none).
    std::uint32_t boot_version = 0x00010005;
};

class SimFirmware {
public:
    static constexpr std::uint32_t kDirAddr = 0x01000000;

    // Without processors the firmware boots only through boot().
    explicit SimFirmware(SimChip& chip, const SimFirmwareSettings& s = {}, SimCpus* cpus = nullptr);
    ~SimFirmware();
    SimFirmware(const SimFirmware&) = delete;
    SimFirmware& operator=(const SimFirmware&) = delete;

    SimFirmwareSettings settings() const;
    void set_settings(const SimFirmwareSettings& s);

    // Writes directory and instances, then the directory pointer; the
    // ready bit follows after the ready delay.
    void boot();
    bool booted() const;
    // The next `n` commands are rejected.
    void reject_next(int n = 1);

    std::uint32_t instance(std::uint32_t tag, std::uint32_t index) const;  // 0: none
    std::uint32_t config_size(std::uint32_t tag) const;
    // A 32-bit field of an instance: offset from the instance's start.
    std::uint32_t field(std::uint32_t tag, std::uint32_t index, std::uint32_t offset) const;
    void set_field(std::uint32_t tag, std::uint32_t index, std::uint32_t offset, std::uint32_t v);

    void push_error(const std::string& text);
    // One alarm record of 8 or 16 words.
    void push_alarm(const std::vector<std::uint32_t>& words, std::uint32_t instance = 0);

    // Channel behaviour (sim_codec.h): the command log of this chip (chip
    // number as the card counts), refusals, completions that never come,
    // frozen decoder counters, encoder and counter settings.
    void set_command_log(SimCommandLog* log, int chip);
    void reject_matching(const SimRule& r);
    void stall_matching(const SimRule& r);
    void freeze_counter(std::uint32_t tag, std::uint32_t index, bool frozen);
    // Virtual time up to which the decoder counters were last brought (-1:
    // never); the firmware's thread does so every tick while one runs, so a
    // loaded host makes it lag behind the clock.
    std::int64_t counters_refreshed_ns() const;
    void set_codec_settings(const SimCodecSettings& s);
    // Logo buffer, loudness, I2C and FPGA update, drive strength
    // (sim_board.h); the settings take effect at the next boot.
    SimBoardSettings board_settings() const;
    void set_board_settings(const SimBoardSettings& s);
    void set_base_loudness(std::uint32_t app, float loudness);
    void force_loudness(std::uint32_t app, std::optional<std::uint32_t> word);
    std::uint32_t fpga_version(int which) const;
    std::vector<std::uint8_t> fpga_programmed(int which) const;
    int fpga_programmings() const;
    std::uint32_t channel_state(std::uint32_t tag, std::uint32_t index) const;
    // Bit rate output channel `channel` sends now (SimCodecModel::output_bps).
    std::uint32_t output_bps(std::uint32_t channel) const;
    // A 32-bit field of an instance's status part.
    std::uint32_t status(std::uint32_t tag, std::uint32_t index, std::uint32_t offset) const;
    void set_status(std::uint32_t tag, std::uint32_t index, std::uint32_t offset, std::uint32_t v);

    int doorbells() const;
    // Every value written to the doorbell, in order (the most recent 65536).
    std::vector<std::uint32_t> doorbell_values() const;
    int configs_applied() const;
    int rejected() const;
    int errors_acknowledged() const;

private:
    struct Layout {
        std::uint32_t config, status;
        std::vector<std::uint32_t> addr;
    };
    void on_write(std::uint32_t offset, std::uint32_t value);
    void on_reset();
    void on_cpus();
    void run();
    // The ready bit and the commands whose time has come.
    void due_locked(std::int64_t now);
    void boot_locked();
    void serve_slots_locked();
    void push_error_locked(const std::string& text);
    void interrupt_locked();
    const Layout* layout(std::uint32_t tag) const;
    std::uint32_t status_field(std::uint32_t tag, std::uint32_t index, std::uint32_t off) const;

    SimChip& chip_;
    SimCpus* cpus_;
    int hooks_[3] = {};
    int listener_ = 0;
    mutable std::mutex mu_;
    SimCodecModel::Layout model_layout();
    SimCodecModel codec_;  // used under mu_
    SimBoardModel board_;  // used under mu_
    std::condition_variable cv_;
    SimFirmwareSettings set_;
    std::map<std::uint32_t, Layout> layout_;
    bool booted_ = false;
    std::int64_t ready_at_ = -1;
    std::vector<std::int64_t> serve_at_;
    int reject_ = 0;
    int doorbells_ = 0, applied_ = 0, rejected_ = 0, acks_ = 0;
    std::vector<std::uint32_t> doorbell_values_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace r582::plat::sim
