// The status poll of a slot: the card's last status report, the link
// state, the continuity counters, the card FPGA's error word and the port
// parameters become a table of error conditions, each debounced per slot
// and instance into alarms of the firmware's alarm list; a chip
// configuration error asks for a card reboot and a chip failure for a
// reload of the chips' firmware.
#pragma once

#include <cstdint>

#include "r582_trc/r582_param.h"

struct R582CardObj;

// The alarm kinds, in the order every poll handles them.
enum R582AlarmKind : int {
    R582_ALM_VID_LOST,
    R582_ALM_PCR_LOST,
    R582_ALM_INPUT_STD,
    R582_ALM_VID_PID_RESERVED,
    R582_ALM_BYPASS_PSI,
    R582_ALM_RES_NEEDS_FR,
    R582_ALM_NO_INPUT_FR,
    R582_ALM_FR_NOT_POSSIBLE,
    R582_ALM_AUD0_PID_RESERVED,
    R582_ALM_AUD1_PID_RESERVED,
    R582_ALM_CHIP_INPUT,
    R582_ALM_CHIP_OUTPUT,
    R582_ALM_CARD_LOST,
    R582_ALM_PCR_REBUILD,
    R582_ALM_OUTPUT_CC,
    R582_ALM_STATMUX_SOURCE,
    R582_ALM_TEMPERATURE,
    R582_ALM_CHIP_FAILURE,
    R582_ALM_FPGA,
    R582_ALM_FPGA_DDR,
    R582_ALM_KINDS
};

// Delay pairs {raise, clear} per slot, in ticks of the firmware clock;
// pair k is words 2k and 2k + 1 of the slot's row.
inline constexpr int R582_ALARM_PAIRS = 20;
inline constexpr std::uint32_t R582_ALARM_DELAY = 1000;
extern std::uint32_t R582AlarmDlyTime[MAX_BOARD_NUM][2 * R582_ALARM_PAIRS];

// The card FPGA's error word in the slot window.
inline constexpr std::uint32_t R582_FPGA_ERROR_REG = 0x0A;

// Conditions of one port.
struct R582PortCond {
    bool vid_lost, pcr_lost, input_std, fr_not_possible, res_needs_fr, no_input_fr, vid_pid_reserved;
    bool chip_input, chip_output, statmux_source, bypass_psi;
    bool aud_pid_reserved[2];
    std::uint32_t io_status;  // low byte of d7_i_o_status
};

// The condition table of one poll.
struct R582AlarmCond {
    R582PortCond port[R582_PORT_NUM];
    bool temperature, card_lost, chip_failure, fpga_error, fpga_ddr, pcr_rebuild, output_cc, bypass_psi;
    std::uint32_t pcr_rebuild_port;  // the lowest port with a rebuild error
};

// The alarm source path handed to AlarmAdd: u32 1 at byte 0, the depth at
// byte 7, then `depth` levels of {u32 node code, u32 instance} from byte 8
// (words little-endian, as the controller reads them).
inline constexpr int R582_ALARM_MAX_DEPTH = 8;
struct R582AlarmRecord {
    std::uint8_t bytes[8 + 8 * R582_ALARM_MAX_DEPTH];
};

// The poll; a slot of 6 or more stops with the assertion.
void read_R582_status(int slot);
// All delays of the slot back to 1000.
void R582_create_AlarmStatus(int slot);
// Port conditions of a transcoding card, and of a multi-screen card (which
// checks the first port of each group of four and waits 5 ticks for every
// other port).
void r582_transcoder_status_check(R582CardObj* obj, R582AlarmCond* cond);
void r582_multi_screen_status_check(R582CardObj* obj, R582AlarmCond* cond);

// The failing chip of a d7_work_status word (byte 2 chip 2, else byte 1
// chip 0, else byte 0 chip 1) and its status value (the word shifted down
// to that byte); chip 0 and value 0 when no byte is set.
void r582_chip_of_work_status(std::uint32_t status, int* chip, std::uint32_t* value);

// Inspection and set-up for tests.
std::uint32_t r582_alarm_traped(int slot, int kind, int instance);
std::uint32_t r582_alarm_handle(int slot, int kind, int instance);
void r582_alarm_set_delay(int slot, int pair, std::uint32_t raise, std::uint32_t clear);
// Forgets a slot's debounce state (raised alarms stay in the firmware's
// list) and makes the next poll its first.
void r582_alarm_forget(int slot);
// The two counters of the automatic firmware reload, shared by all slots.
std::uint32_t r582_reload_firmware_count();
std::uint32_t r582_reload_clean_polls();
void r582_reload_forget();
