/*
 * Polls a slot's card, turns its stored report and hardware state into alarm conditions, and
 * raises or clears chassis alarms after a delay. read_R582_status drives it: the conditions are
 * collected into one record under the card's lock, then each alarm kind is looked up, given a
 * source path and debounced per port or per card. Debounce state belongs to the slot and is
 * guarded by its poll mutex, taken before the card's lock. The poll can also ask the card for a
 * reboot or for a firmware reload, whose counters are shared by all slots.
 */
#include "r582_trc/r582_status.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/chassis/chassis_fw.h"
#include "protocol/r582_wire.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_cmd.h"
#include "r582_trc/r582_fpga.h"
#include "r582_trc/r582_limits.h"

// Two words per delay pair: the even one is the raise delay, the odd one the clear delay. Pair 7
// is words 14 and 15. The first poll of a slot fills its row.
std::uint32_t R582AlarmDlyTime[MAX_BOARD_NUM][2 * R582_ALARM_PAIRS];

namespace {

// Which instances a kind has and which delay pair it reads.
struct KindDef {
    bool per_port;
    int pair;
};
// Indexed by alarm kind, so the order has to match the R582_ALM_ constants. Pairs are shared: five
// card-wide kinds read pair 7, and changing that pair's delays changes them together.
constexpr KindDef kKinds[R582_ALM_KINDS] = {
    {true, 0},  {true, 0},  {true, 1},  {true, 16}, {true, 0},  {true, 2},  {true, 3},
    {true, 3},  {true, 17}, {true, 18}, {true, 1},  {true, 1},  {false, 7}, {false, 7},
    {false, 7}, {true, 19}, {false, 8}, {false, 11}, {false, 7}, {false, 7},
};

// Debounce state of one alarm kind. `seen` marks an instance whose
// counters were started: both start at its first poll, so a condition
// present from the start waits its raise delay like any other.
struct AlarmState {
    // Time of the last poll at which the condition held. It is where the clear delay starts, while
    // ok_time_cnt, the last poll without the condition, is where the raise delay starts.
    std::uint32_t err_time_cnt[MAX_BOARD_NUM][R582_PORT_NUM];
    std::uint32_t ok_time_cnt[MAX_BOARD_NUM][R582_PORT_NUM];
    // 1 while the alarm is raised. It keeps an alarm from being added twice and allows the delete.
    std::uint32_t alarm_traped[MAX_BOARD_NUM][R582_PORT_NUM];
    // Stays in place after the alarm is cleared, so it is meaningful only while alarm_traped is
    // set.
    std::uint32_t handle[MAX_BOARD_NUM][R582_PORT_NUM];
    bool seen[MAX_BOARD_NUM][R582_PORT_NUM];
};
AlarmState g_alarm[R582_ALM_KINDS];
// False until a slot's first poll has filled its delays with the defaults.
bool g_slot_polled[MAX_BOARD_NUM];
// A slot's poll state is its own; the lock keeps a test's look and a second
// caller of the status callback from meeting a poll half-way.
std::mutex g_poll_mu[MAX_BOARD_NUM];

// One pair of counters for all slots.
std::atomic<std::uint32_t> R582_reload_firmware{0};
// Counts polls without a chip failure, whichever slot they come from. A poll with a failure does
// not set it back, so the polls need not be consecutive.
std::atomic<std::uint32_t> R582_reload_count{0};
constexpr std::uint32_t kReloadRearmPolls = 1000;

// Instance of a path level that needs none; it is stored as 0xFFFFFFFF.
constexpr std::int32_t kNone = -1;

// ---- source paths -------------------------------------------------------------

using Level = std::pair<std::uint32_t, std::int32_t>;

// Builds the source record: a word of 1, the number of levels in byte 7, then eight bytes per
// level from byte 8, node first and instance second. The slot is put in front as node 1. A lost
// video on slot 2, port 0 has the levels (1, 3), (0x301, 1) and (0x112, none), so byte 7 is 3. The
// longest paths here have eight levels and end at byte 72.
R582AlarmRecord alarm_path(int slot, std::initializer_list<Level> levels) {
    R582AlarmRecord r{};
    r582::store_u32(r.bytes, r582::kChassisOrder, 1);
    std::uint8_t depth = 0;
    auto put = [&](Level l) {
        std::uint8_t* at = r.bytes + 8 + 8 * depth++;
        r582::store_u32(at, r582::kChassisOrder, l.first);
        r582::store_u32(at + 4, r582::kChassisOrder, std::uint32_t(l.second));
    };
    put({0x1, slot + 1});
    for (const Level& l : levels) put(l);
    // Written last, when the slot level and the given levels have been counted.
    r.bytes[7] = depth;
    return r;
}

// Third level of the statistical-multiplex source mismatch: the group of
// the port's mode (node 0x146, instance group + 1).
constexpr std::uint32_t kStatmuxGroupNode = 0x146;

// Runs for each instance on each poll, also when the condition does not hold, so it has to cope
// with default values. The path built matters only when debounce raises the alarm.
R582AlarmRecord kind_path(int kind, int slot, int p, const R582AlarmCond& c, std::uint32_t statmux_group,
                          int chip, std::uint32_t chip_value) {
    const std::int32_t port = p + 1;
    // The whole status byte becomes the instance of the last level in the two chip input and
    // output paths, which lets the alarm show which bits were set.
    const std::int32_t io = std::int32_t(c.port[p].io_status & 0xFF);
    switch (kind) {
    case R582_ALM_VID_LOST: return alarm_path(slot, {{0x301, port}, {0x112, kNone}});
    case R582_ALM_PCR_LOST: return alarm_path(slot, {{0x301, port}, {0x12B, kNone}, {0x112, kNone}});
    case R582_ALM_INPUT_STD: return alarm_path(slot, {{0x301, port}, {0x104, kNone}, {0x309, kNone}});
    case R582_ALM_VID_PID_RESERVED:
        return alarm_path(slot, {{0x301, port}, {0x104, kNone}, {0x8, kNone}, {0x13C, kNone}});
    case R582_ALM_BYPASS_PSI:
        return alarm_path(slot, {{0x2, port}, {0x104, kNone}, {0x135, kNone}, {0x10B, kNone}});
    case R582_ALM_RES_NEEDS_FR: return alarm_path(slot, {{0x301, port}, {0x105, kNone}, {0x309, kNone}});
    case R582_ALM_NO_INPUT_FR: return alarm_path(slot, {{0x301, port}, {0x104, kNone}, {0x308, kNone}});
    case R582_ALM_FR_NOT_POSSIBLE: return alarm_path(slot, {{0x301, port}, {0x105, kNone}, {0x308, kNone}});
    case R582_ALM_AUD0_PID_RESERVED:
    case R582_ALM_AUD1_PID_RESERVED:
        return alarm_path(slot, {{0x2, port},
                                 {0x104, kNone},
                                 {0x304, kind == R582_ALM_AUD0_PID_RESERVED ? 1 : 2},
                                 {0x8, kNone},
                                 {0x13C, kNone}});
    case R582_ALM_CHIP_INPUT:
        return alarm_path(slot, {{0x2, port}, {0x104, kNone}, {0x10B, kNone}, {0x13B, kNone}, {0x13F, io}});
    case R582_ALM_CHIP_OUTPUT:
        return alarm_path(slot, {{0x2, port},
                                 {0x105, kNone},
                                 {0x10B, kNone},
                                 {0x10A, kNone},
                                 {0x145, kNone},
                                 {0x13B, kNone},
                                 {0x13F, io}});
    case R582_ALM_CARD_LOST: return alarm_path(slot, {{0x801, kNone}, {0x160, kNone}, {0x106, kNone}});
    case R582_ALM_PCR_REBUILD:
        // This kind has a single instance, so p is 0 here; the port comes from the condition
        // record instead.
        return alarm_path(slot, {{0x2, std::int32_t(c.pcr_rebuild_port) + 1},
                                 {0x12B, kNone},
                                 {0x11E, kNone},
                                 {0x11F, kNone}});
    case R582_ALM_OUTPUT_CC: return alarm_path(slot, {{0x105, kNone}, {0x11C, kNone}, {0x10F, kNone}});
    case R582_ALM_STATMUX_SOURCE:
        return alarm_path(slot, {{0x2, port},
                                 {kStatmuxGroupNode, std::int32_t(statmux_group) + 1},
                                 {0x104, kNone},
                                 {0x301, kNone},
                                 {0x9, kNone},
                                 {0x145, kNone},
                                 {0x120, kNone}});
    case R582_ALM_TEMPERATURE: return alarm_path(slot, {{0x109, kNone}});
    case R582_ALM_CHIP_FAILURE: {
        // Values 4 to 8, the same range that triggers a firmware reload, have a path of their own
        // without the chip number. Other values name the chip at the first level after the slot.
        const std::int32_t v = std::int32_t(chip_value);
        if (chip_value >= 4 && chip_value <= 8)
            return alarm_path(slot, {{0x102, 2},
                                     {0x12D, kNone},
                                     {0x141, kNone},
                                     {0x142, kNone},
                                     {0x12E, kNone},
                                     {0x142, kNone},
                                     {0x13B, v}});
        return alarm_path(slot, {{0x160, chip},
                                 {0x106, kNone},
                                 {0x142, kNone},
                                 {0x13C, kNone},
                                 {0x13F, kNone},
                                 {0x13B, v}});
    }
    case R582_ALM_FPGA: return alarm_path(slot, {{0x101, kNone}, {0x103, kNone}, {0x10C, kNone}});
    case R582_ALM_FPGA_DDR: return alarm_path(slot, {{0x101, kNone}, {0x103, kNone}, {0x10B, kNone}});
    default: return alarm_path(slot, {});
    }
}

// ---- conditions -------------------------------------------------------------------

bool pid_reserved(std::uint32_t pid) { return pid >= 2 && pid <= 31; }

bool one_of(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
    for (std::uint32_t x : set)
        if (v == x) return true;
    return false;
}

// Frame rates the encoder can be set to for an input frame-rate code.
bool frame_rate_allowed(std::uint32_t input, std::uint32_t set) {
    // An input code with no list below is allowed everything, so an unknown or missing rate does
    // not raise this alarm. A set rate of 0 is ruled out by the caller beforehand.
    switch (input) {
    case 3:
    case 6: return one_of(set, {3, 6, 16});
    case 4:
    case 7: return one_of(set, {1, 4, 7, 17});
    case 5: return set == 5;
    case 8: return one_of(set, {2, 5, 8});
    case 1:
    case 2: return set == input;
    default: return true;
    }
}

// The statistical-multiplex group of a mode (2 to 4 name groups 0 to 2),
// or -1: a stored mode may hold anything.
int statmux_group(std::uint32_t mode) { return mode >= 2 && mode - 2 < 3 ? int(mode - 2) : -1; }

// Port conditions of one port; the caller holds the slot's lock.
void port_conditions(R582CardObj* obj, int p, R582AlarmCond* cond, bool multi) {
    // Writes only the flags that apply and relies on the record starting out false. For multi, the
    // frame-rate choice, chip, multiplex and bypass flags are left alone.
    const R582CardParamT& b = *obj->card_block;
    const r582_sys_stat_t& ss = b.params.SysStat;
    const r582_port_param_t& pp = b.params.port_param[p];
    const r582_sys_param_config_t& cs = b.params.cardSysParam;
    R582PortCond& c = cond->port[p];
    const std::uint32_t vid_i = ss.vid_i_bitrate[p], pcr_i = ss.pcr_i_bitrate[p];
    // The low half is the frame-rate code used by the rules; the test for a missing rate looks at
    // the whole word.
    const std::uint32_t fr_word = ss.inputFramerate[p], fr_code = fr_word & 0xFFFF;
    // The rule rewrites the frame-rate word it is given: it gets a copy, so
    // the conditions below still see the card's own word.
    std::uint32_t fr_copy = fr_word;
    const std::uint32_t input_std = r582_calc_input_std(ss.inputRes[p] >> 16, ss.inputRes[p] & 0xFFFF, &fr_copy);
    const std::uint32_t set_fr = pp.VidParams.vidEncSetFr;
    c.io_status = ss.port_extend_state[p].d7_i_o_status & 0xFF;

    // Without a capture selection the video conditions are skipped, but the multiplex source and
    // the audio PIDs are still judged.
    if (pp.VidParams.vidCapSel != 0) {
        c.vid_lost = vid_i < 18;
        // Needs a video rate above 17, while vid_lost needs one below 18, so a lost video is not
        // reported as a lost PCR too. A video rate of 17 gives the first alarm, 18 with no PCR the
        // second.
        c.pcr_lost = multi ? vid_i > 17 && pcr_i < 18 : vid_i > 17 && pcr_i == 0;
        c.input_std = multi ? !one_of(input_std, {1, 5, 8, 14, 15, 16, 17}) : !one_of(input_std, {1, 5, 8});
        c.no_input_fr = multi ? fr_word == 0 && input_std == 0 : fr_word == 0;
        c.vid_pid_reserved = pid_reserved(pp.TsRcvParams.dst_v_pid);
        if (!multi) {
            c.fr_not_possible = set_fr != 0 && !frame_rate_allowed(fr_code, set_fr);
            c.res_needs_fr = one_of(input_std, {5, 6, 7}) && one_of(fr_code, {6, 7, 8}) &&
                             one_of(pp.VidParams.vidEncRes, {1, 3, 4}) && set_fr == 0;
            // Bits 0 to 2 belong to the input and bits 3 to 6 to the output. A status of 0x0A has
            // bit 1 and bit 3 set and gives both conditions.
            c.chip_input = (ss.port_extend_state[p].d7_i_o_status & 0x07) != 0;
            c.chip_output = (ss.port_extend_state[p].d7_i_o_status & 0x78) != 0;
        }
    }
    if (!multi) {
        const std::uint32_t mode = pp.StatmuxParams.statmuxMode;
        const int g = statmux_group(mode);
        // A mode without a group would index the pattern array out of range, so it skips the
        // comparison.
        if (g >= 0) {
            const std::uint32_t pattern = cs.statmuxSourcePattern[g];
            // A pattern other than 0 or 1 expects nothing and cannot mismatch. Pattern 1 expects
            // 27, so a received format of 2 is a mismatch.
            const std::uint32_t expected = pattern == 0 ? 2 : pattern == 1 ? 27 : 0;
            c.statmux_source = expected != 0 && pp.TsRcvParams.rcvVidFormat != expected;
            if (c.statmux_source) bbPrintf("\r\n auto(%d)port:%d,statmuxMode:%d \r\n", 343, p, int(mode));
        }
        // The card-wide flag must be in the record before the ports are looked at;
        // r582_transcoder_status_check sets it ahead of its loop.
        if (cond->bypass_psi)
            c.bypass_psi = (ss.bypass_psi_change >> p & 1) && pp.VidParams.vidCapSel != 0;
    }
    for (int t = 0; t < 2; ++t)
        c.aud_pid_reserved[t] = pp.AudParams[t].audEncOnoff != 0 && pid_reserved(pp.TsRcvParams.dst_a_pid[t]);
}

// A card object's slot, or -1 after the check's message.
int checked_slot(const R582CardObj* obj, const char* message) {
    // Compared as unsigned, so a slot number of all ones fails as well.
    if (obj->slotNo >= std::uint32_t(MAX_BOARD_NUM)) {
        bbPrintf(message, int(obj->slotNo));
        return -1;
    }
    return int(obj->slotNo);
}

// Card conditions from the stored report and the card object; the caller
// holds the slot's lock.
void card_conditions(R582CardObj* obj, std::uint32_t fpga_error, std::uint32_t link, R582AlarmCond* c) {
    const r582_sys_param_t& p = obj->card_block->params;
    const r582_sys_stat_t& ss = p.SysStat;
    // Gates the lost card, chip failure, PCR rebuild and output conditions. Temperature and the
    // two FPGA conditions do not depend on it.
    const bool enable = p.cardSysParam.chip_fail_alarm_enable != 0;
    // Exactly 70 is still accepted on both sensors.
    c->temperature = ss.temperature0 > 70 || ss.temperature1 > 70;
    c->card_lost = link != 0 && enable;
    c->chip_failure = ss.d7_work_status != 0 && enable;
    // Must follow card_lost, which hides it: a lost card is reported once and not also as an FPGA
    // error. With the chip alarms disabled card_lost stays false, and the FPGA error shows.
    c->fpga_error = fpga_error != 0 && !c->card_lost;
    c->fpga_ddr = ss.fpga_ddr_err_flg != 0;
    if (enable) {
        // The card has one alarm of this kind, so the lowest port with the flag and a video rate
        // above 17 is taken and the loop stops.
        for (int q = 0; q < R582_PORT_NUM; ++q)
            if ((ss.pcr_rebuild_err_flg >> q & 1) && ss.vid_i_bitrate[q] > 17) {
                c->pcr_rebuild = true;
                c->pcr_rebuild_port = std::uint32_t(q);
                break;
            }
        // Output errors count only while the system rate control is 1; then one port with its flag
        // at 1 is enough.
        if (p.cardSysParam.set_o_sys_rate_ctl == 1)
            for (int q = 0; q < R582_PORT_NUM; ++q) c->output_cc = c->output_cc || obj->cc_alarm[q] == 1;
    }
}

// ---- debouncing ---------------------------------------------------------------------

void debounce(int kind, int slot, int inst, bool holds, const R582AlarmRecord& path) {
    AlarmState& a = g_alarm[kind];
    const std::uint32_t* pair = &R582AlarmDlyTime[slot][2 * kKinds[kind].pair];
    // Starting both counters at the current time gives a real starting point; left at zero they
    // would make the first poll look like the end of a very long wait.
    if (!a.seen[slot][inst]) {
        a.err_time_cnt[slot][inst] = a.ok_time_cnt[slot][inst] = OSTimeGet();
        a.seen[slot][inst] = true;
    }
    if (holds) {
        a.err_time_cnt[slot][inst] = OSTimeGet();
        // ok_time_cnt is no longer refreshed while the condition holds, so it marks the last good
        // poll. With a raise delay of 5 and a last good poll at time 100, a poll at 105 does
        // nothing and one at 106 raises the alarm. One good poll in between restarts the wait.
        if (!a.alarm_traped[slot][inst] && get_inc_of_time(a.ok_time_cnt[slot][inst]) > pair[0]) {
            // A handle of 0 is the firmware's refusal: tried again next poll.
            std::uint32_t h = AlarmAdd(path.bytes);
            if (h) {
                a.handle[slot][inst] = h;
                a.alarm_traped[slot][inst] = 1;
            }
        }
    } else {
        a.ok_time_cnt[slot][inst] = OSTimeGet();
        // The mirror case: the clear delay runs from the last poll with the condition, so a fault
        // that returns within it keeps the same alarm and handle.
        if (a.alarm_traped[slot][inst] && get_inc_of_time(a.err_time_cnt[slot][inst]) > pair[1]) {
            AlarmDel(a.handle[slot][inst], 0);
            a.alarm_traped[slot][inst] = 0;
        }
    }
}

bool kind_holds(int kind, const R582AlarmCond& c, int p) {
    const R582PortCond& pc = c.port[p];
    switch (kind) {
    case R582_ALM_VID_LOST: return pc.vid_lost;
    case R582_ALM_PCR_LOST: return pc.pcr_lost;
    case R582_ALM_INPUT_STD: return pc.input_std;
    case R582_ALM_VID_PID_RESERVED: return pc.vid_pid_reserved;
    // Both the card's flag and the port's own are needed.
    case R582_ALM_BYPASS_PSI: return c.bypass_psi && pc.bypass_psi;
    case R582_ALM_RES_NEEDS_FR: return pc.res_needs_fr;
    case R582_ALM_NO_INPUT_FR: return pc.no_input_fr;
    case R582_ALM_FR_NOT_POSSIBLE: return pc.fr_not_possible;
    case R582_ALM_AUD0_PID_RESERVED: return pc.aud_pid_reserved[0];
    case R582_ALM_AUD1_PID_RESERVED: return pc.aud_pid_reserved[1];
    case R582_ALM_CHIP_INPUT: return pc.chip_input;
    case R582_ALM_CHIP_OUTPUT: return pc.chip_output;
    case R582_ALM_CARD_LOST: return c.card_lost;
    case R582_ALM_PCR_REBUILD: return c.pcr_rebuild;
    case R582_ALM_OUTPUT_CC: return c.output_cc;
    case R582_ALM_STATMUX_SOURCE: return pc.statmux_source;
    case R582_ALM_TEMPERATURE: return c.temperature;
    case R582_ALM_CHIP_FAILURE: return c.chip_failure;
    case R582_ALM_FPGA: return c.fpga_error;
    case R582_ALM_FPGA_DDR: return c.fpga_ddr;
    default: return false;
    }
}

// Steps 3 and 4 of a chip failure: the automatic reload of the chips'
// firmware, at most once until enough polls without a failure passed.
void firmware_reload(R582CardObj* obj, int slot, std::uint32_t value, bool failure) {
    // A nonzero counter means a reload was already asked for, by this slot or another, and blocks
    // a further one until it is set back below.
    if (value >= 4 && value <= 8 && R582_reload_firmware.load() == 0) {
        std::uint32_t manner, kind;
        {
            // The settings are copied under the lock, which is then released so that the card is
            // not held during the delay. The slot's poll mutex stays held by the caller.
            R582SetLock lk(obj->slotNo);
            manner = obj->card_block->params.cardSysParam.firmware_reload_manner;
            kind = obj->card_work_type;
        }
        if (manner == 0 && (kind == 1 || kind == 2)) {
            // 100 ms in clock ticks: at 60 ticks a second this is 6000 / 1000 = 6.
            taskDelay(sysClkRateGet() * 100 / 1000);
            bbPrintf("firmware auto reload command set\n");
            R582SetLock lk{std::uint32_t(slot)};
            // The command, its argument and the change marks are set under one lock, so that
            // another holder of it does not see a half-filled request.
            obj->param_modified |= 0xFF0F7Fu;
            obj->port_modified = R582_ALL_PORTS;
            obj->shell_cmd = R582_SHELL_RELOAD_FIRMWARE;
            obj->shell_arg = 7;  // all three chips
            obj->resend_all += 1;
            R582_reload_firmware += 1;
        }
    }
    // A poll with a failure does not count towards permitting the next reload.
    if (failure) return;
    // fetch_add returns the old value, hence the + 1. The 1001st counted poll passes the limit,
    // restarts the count and permits a new reload; the message appears only if one had been made.
    if (R582_reload_count.fetch_add(1) + 1 > kReloadRearmPolls) {
        R582_reload_count = 0;
        if (R582_reload_firmware.exchange(0) != 0) bbPrintf("R582_reload_firmware reset\r\n");
    }
}

// The caller holds the slot's poll mutex. It is split from R582_create_AlarmStatus because the
// poll already owns that mutex, which cannot be locked twice by one thread.
void create_alarm_status_locked(int slot) {
    for (std::uint32_t& w : R582AlarmDlyTime[slot]) w = R582_ALARM_DELAY;
}

}  // namespace

// Picks one chip and its value out of the status word. Without a failure it gives chip 0 and value
// 0, so the value, not the chip, tells whether something was found.
void r582_chip_of_work_status(std::uint32_t status, int* chip, std::uint32_t* value) {
    *chip = 0;
    *value = 0;
    // Tested from the high byte down, so the shift removes the bytes of chips not reported: 0x0503
    // gives chip 0 with value 5, and the 3 of chip 1 is left out. Testing the low byte first would
    // mix the higher bytes into the value.
    if (status & 0xFF0000u) {
        *chip = 2;
        *value = status >> 16;
    } else if (status & 0xFF00u) {
        *chip = 0;
        *value = status >> 8;
    } else if (status & 0xFFu) {
        *chip = 1;
        *value = status;
    }
}

// Puts the slot's delays back to the default; a slot out of range is ignored.
void R582_create_AlarmStatus(int slot) {
    if (slot < 0 || slot >= MAX_BOARD_NUM) return;
    std::lock_guard lk(g_poll_mu[slot]);
    create_alarm_status_locked(slot);
}

void r582_transcoder_status_check(R582CardObj* obj, R582AlarmCond* cond) {
    if (checked_slot(obj, "r582_transcoder_status_check:error,slot=%d\r\n") < 0) return;
    // read_R582_status already holds this lock when it calls, so R582SetLock must allow nesting
    // within one task.
    R582SetLock lk(obj->slotNo);
    cond->bypass_psi = obj->card_block->params.SysStat.bypass_psi_change != 0;
    for (int p = 0; p < R582_PORT_NUM; ++p)
        if (obj->port_work_type[p] != 0) port_conditions(obj, p, cond, false);
}

void r582_multi_screen_status_check(R582CardObj* obj, R582AlarmCond* cond) {
    if (checked_slot(obj, "multi_screen_status_check:error,slot=%d\r\n") < 0) return;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        // Ports 0, 4, 8 and so on are the ones judged; the others just wait. The lock is taken
        // anew for each judged port, so it is not held during the waits.
        if (p % 4 != 0) {
            taskDelay(5);
            continue;
        }
        R582SetLock lk(obj->slotNo);
        if (obj->port_work_type[p] != 0) port_conditions(obj, p, cond, true);
    }
}

void read_R582_status(int slot) {
    R582_ASSERT(unsigned(slot) < unsigned(MAX_BOARD_NUM), "slot < MAX_BOARD_NUM");
    R582CardObj* obj = GetR582CardObj(slot);
    // A slot without a card object leaves its alarm state and counters as they are.
    if (!obj) return;
    // Held to the end of the poll, so the test functions below see the state before or after a
    // poll but not during one.
    std::lock_guard poll(g_poll_mu[slot]);
    // Has to come before debounce: with delays still at zero an alarm would be raised almost at
    // once.
    if (!g_slot_polled[slot]) {
        create_alarm_status_locked(slot);
        g_slot_polled[slot] = true;
    }

    // The register and the link are read before the card's lock is taken, which keeps hardware
    // access out of the locked part.
    const std::uint32_t fpga_error = r582_fpga_read_reg(obj->fpga_base, R582_FPGA_ERROR_REG);
    const std::uint32_t link = r582_link_state(obj);
    // The record starts with its flags false. Conditions not judged in this poll therefore count
    // as absent, and a raised alarm for them clears after its delay.
    auto cond = std::make_unique<R582AlarmCond>();
    std::uint32_t work_status, groups[R582_PORT_NUM] = {};
    bool reboot = false, reboot_waits = false;
    std::uint32_t pending_cmd = 0;
    {
        R582SetLock lk(obj->slotNo);
        r582_sys_param_t& p = obj->card_block->params;
        card_conditions(obj, fpga_error, link, cond.get());
        // For other work types, or with the chip alarms disabled, the port conditions stay false.
        if (p.cardSysParam.chip_fail_alarm_enable && (obj->card_work_type == 1 || obj->card_work_type == 2))
            r582_transcoder_status_check(obj, cond.get());
        for (int q = 0; q < R582_PORT_NUM; ++q) {
            // The groups are copied under the lock for the paths built later. A port without a
            // group gets 0, which has no effect because its mismatch condition is false.
            int g = statmux_group(p.port_param[q].StatmuxParams.statmuxMode);
            groups[q] = g < 0 ? 0 : std::uint32_t(g);
        }
        work_status = p.SysStat.d7_work_status;
        // A chip configuration error reboots the card once per report. A
        // shell command still waiting to go is not overwritten: the error
        // stays stored and the reboot is asked for once the command went.
        if (p.SysStat.d7_config_err != 0) {
            // With a nonzero reset manner the error is dropped and no reboot follows.
            if (p.cardSysParam.card_reset_manner != 0) {
                p.SysStat.d7_config_err = 0;
            } else if ((obj->param_modified & R582_MOD_SHELL) && obj->shell_cmd != R582_SHELL_REBOOT) {
                reboot_waits = true;
                pending_cmd = obj->shell_cmd;
            } else {
                // Clearing the stored error here makes one report cause one reboot. In the waiting
                // case it is kept, which brings the next poll back to this decision.
                p.SysStat.d7_config_err = 0;
                obj->param_modified |= R582_MOD_SHELL;
                obj->shell_cmd = R582_SHELL_REBOOT;
                reboot = true;
            }
        }
    }
    // Printed after the card's lock is released, from flags noted inside it.
    if (reboot) bbPrintf("read_r582_status: auto reboot enable\n");
    if (reboot_waits) bbPrintf("read_r582_status: auto reboot waits for shell command %u\n", unsigned(pending_cmd));

    int chip = 0;
    std::uint32_t chip_value = 0;
    r582_chip_of_work_status(work_status, &chip, &chip_value);

    for (int kind = 0; kind < R582_ALM_KINDS; ++kind) {
        if (kind == R582_ALM_CHIP_FAILURE) {
            if (chip_value) bbPrintf("D7 WORK STATUS chip: %d, err: %d\r\n", chip, int(chip_value));
            // Called once per poll whether or not a failure exists, because the polls without one
            // have to be counted.
            firmware_reload(obj, slot, chip_value, cond->chip_failure);
        }
        // The stored flag is cleared only after an earlier poll raised the alarm, so a short
        // report is not lost during the raise delay. This poll still uses the flag it copied;
        // later ones see it absent unless it is set again, and the clear delay can run.
        if (kind == R582_ALM_FPGA_DDR && cond->fpga_ddr && g_alarm[kind].alarm_traped[slot][0]) {
            bbPrintf("slot:%d, clear ddr err alarm\r\n", slot);
            R582SetLock lk(obj->slotNo);
            obj->card_block->params.SysStat.fpga_ddr_err_flg = 0;
        }
        // Card-wide kinds use instance 0 alone.
        const int instances = kKinds[kind].per_port ? R582_PORT_NUM : 1;
        for (int i = 0; i < instances; ++i) {
            bool holds = kind_holds(kind, *cond, i);
            if (kind == R582_ALM_STATMUX_SOURCE && holds) bbPrintf("audio alarm , slot %d statmuxError\n", slot);
            debounce(kind, slot, i, holds, kind_path(kind, slot, i, *cond, groups[i], chip, chip_value));
        }
    }
}

// ---- tests ---------------------------------------------------------------------------

std::uint32_t r582_alarm_traped(int slot, int kind, int instance) {
    // Waits for a running poll of the slot to finish. Slot, kind and instance are used as indexes
    // directly and must be in range.
    std::lock_guard lk(g_poll_mu[slot]);
    return g_alarm[kind].alarm_traped[slot][instance];
}

std::uint32_t r582_alarm_handle(int slot, int kind, int instance) {
    std::lock_guard lk(g_poll_mu[slot]);
    return g_alarm[kind].handle[slot][instance];
}

// Takes effect at the next poll. Values set before a slot's first poll are lost, as that poll
// fills in the defaults.
void r582_alarm_set_delay(int slot, int pair, std::uint32_t raise, std::uint32_t clear) {
    std::lock_guard lk(g_poll_mu[slot]);
    R582AlarmDlyTime[slot][2 * pair] = raise;
    R582AlarmDlyTime[slot][2 * pair + 1] = clear;
}

// Puts a slot back to its state before the first poll, so the next one loads the default delays
// and starts new counters. AlarmDel is not called, so the chassis is not told about alarms that
// were raised.
void r582_alarm_forget(int slot) {
    std::lock_guard lk(g_poll_mu[slot]);
    for (AlarmState& a : g_alarm) {
        // The size is that of one slot's row, so other slots keep their state.
        std::memset(a.err_time_cnt[slot], 0, sizeof a.err_time_cnt[slot]);
        std::memset(a.ok_time_cnt[slot], 0, sizeof a.ok_time_cnt[slot]);
        std::memset(a.alarm_traped[slot], 0, sizeof a.alarm_traped[slot]);
        std::memset(a.handle[slot], 0, sizeof a.handle[slot]);
        std::memset(a.seen[slot], 0, sizeof a.seen[slot]);
    }
    g_slot_polled[slot] = false;
}

std::uint32_t r582_reload_firmware_count() { return R582_reload_firmware.load(); }
std::uint32_t r582_reload_clean_polls() { return R582_reload_count.load(); }
// Permits a new reload at once, for all slots, as the counters are shared.
void r582_reload_forget() {
    R582_reload_firmware = 0;
    R582_reload_count = 0;
}
