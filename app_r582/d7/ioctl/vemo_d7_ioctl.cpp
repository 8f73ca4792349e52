/*
 * Runs one numbered command at a time against one chip. The entry point rejects unknown codes and
 * chip numbers, takes the mutex and hands over to a dispatcher, which picks a chip,
 * host-interface, channel, interrupt, logo or structure operation. These operations share per-chip
 * tables of device handles, host interfaces, configuration slots and interrupt masks. A chip has
 * to be opened before it can be booted or given a host interface, and system, channel, check, logo
 * and structure commands are refused until that interface exists. Closing runs the other way, host
 * interface before chip.
 */
#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "app_r582/d7/boot/d7_boot.h"
#include "app_r582/d7/ioctl/vemo_d7_state.h"
#include "platform/common/clock.h"
#include "platform/common/log.h"

namespace vemo_d7_detail {

// Built at the first call, so it does not depend on the order in which source files initialise
// their globals.
layer_state& state() {
    static layer_state s;
    return s;
}

// The mutex is not recursive: code running beneath vemo_d7_ioctl must not call vemo_d7_ioctl or
// vemo_d7_dx_handle, which would lock it a second time.
std::mutex& vemo_dx_mux() {
    static std::mutex m;
    return m;
}

// Text beyond 511 characters is cut off. A newline is added here, so a message that brings its own
// leaves an empty line after it.
void say(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    r582::plat::log_print("%s\n", line);
}

}  // namespace vemo_d7_detail

using namespace vemo_d7_detail;

namespace {

std::once_flag g_created;

// This range test and the next rely on the codes being contiguous: 1 to 5 here, 6 to 17 for system
// and channel commands.
bool chip_command(int cmd) { return cmd >= VEMO_D7_OPEN && cmd <= VEMO_D7_HOSTIF_CLOSE; }
bool channel_command(int cmd) { return cmd >= VEMO_D7_SYS_INIT && cmd <= VEMO_D7_OCH_DELETE; }

int close_chip(int chip);

// A host interface still open goes before anything else closes or replaces
// its chip handle: closing it afterwards would reach a released handle.
void drop_host(int chip) {
    layer_state& s = state();
    if (!s.host[chip]) return;
    // Results are ignored and the table entry is cleared in any case, so the chip can still be
    // closed or reopened when the interface no longer answers.
    DxHostIFConfigUnreserve(s.host[chip], s.ConfigIndex[chip]);
    DxHostIFHostIFClose(&s.host[chip]);
    s.host[chip] = nullptr;
}

int open_chip(int chip) {
    layer_state& s = state();
    // Opened again: the old handle (and its host interface) is not left behind.
    if (s.DX[chip]) close_chip(chip);
    if (DxOpen(chip, &s.DX[chip]) != DX_SUCCESS) {
        say("\n <<<<< Unable to open device for chip %d >>>>>\n", chip);
        // A null entry is what boot_chip and open_host test, so after a failed open they fail
        // without calling the chip.
        s.DX[chip] = nullptr;
        return -1;
    }
    return 0;
}

// Closing a chip that is not open succeeds, so the call can be repeated.
int close_chip(int chip) {
    layer_state& s = state();
    drop_host(chip);
    s.sys_copy[chip].reset();
    if (!s.DX[chip]) return 0;
    if (DxClose(&s.DX[chip]) != DX_SUCCESS) {
        say("Error occured while closing chip %d", chip);
        return -1;
    }
    s.DX[chip] = nullptr;
    return 0;
}

int boot_chip(int chip) {
    // The whole handle table is passed with a range of one chip. A chip that is not open counts as
    // a failed boot, and any non-zero code is reported as -1.
    int r = state().DX[chip] ? d7_initialize(state().DX, chip, 1) : -1;
    if (r) say("Error occured while initializing the chips! ");
    say("D7 Downloaded");
    return r ? -1 : 0;
}

int open_host(int chip) {
    layer_state& s = state();
    int result = 0;
    bool enabled = false;
    drop_host(chip);  // opened again: the old interface and its slot go first
    if (!s.DX[chip] || dx_open_hostif(s.DX, chip, 1, 0, s.host) != DX_SUCCESS) {
        say("Error occured while opening the host interface");
        result = -1;
    } else if (dx_enableInterrupt(s.host, chip, 1) != DX_SUCCESS) {
        say("Error occured while enable interrupt");
        result = -1;
    } else {
        enabled = true;
        say("Host Interface Opened");
    }
    // The mask starts over at 1 whatever bits were set before, and it does so even when the open
    // failed.
    s.vemo_d7_interrupt_enable[chip] = 1;
    // The record says whether interrupts are on, so a later mask change
    // tries again after a failed enable.
    s.vemo_d7_interrupt_enable_record[chip] = enabled ? 1 : 0;
    return result;
}

int close_host(int chip) {
    layer_state& s = state();
    // Interrupts go off while the interface is still there to carry the call. If that fails, the
    // interface is left open and -1 is returned; a failed close gives 1 instead, so the caller can
    // tell the two apart.
    if (dx_disableInterrupt(s.host, chip, 1) != DX_SUCCESS) {
        say("Error occured while disable interrupt");
        return -1;
    }
    int result = 0;
    if (dx_close_hostif(s.host, chip, 1) != DX_SUCCESS) {
        say("Error occured while closing the host interface");
        result = 1;
    }
    say("Host Interface disable");
    return result;
}

int system_command(int chip, int cmd) {
    static constexpr struct {
        int command;
        const char* failure;
    } kSys[] = {{CW_COMMAND_INITIALIZE, "Chip INIT command failed"},
                {CW_COMMAND_START, "CHIP start command failed"},
                {CW_COMMAND_STOP, "Chip STOP command failed"},
                {CW_COMMAND_DELETE, "Chip DELETE command failed"}};
    // Rows must stay in the order of the codes: VEMO_D7_SYS_STOP is 8, 8 - 6 = 2, the stop row.
    const auto& c = kSys[cmd - VEMO_D7_SYS_INIT];
    if (dx_execute_sys_command(state().host, chip, 1, 0, c.command) != DX_SUCCESS) {
        say("%s", c.failure);
        return -1;
    }
    return 0;
}

int codec_command(int chip, int cmd, int channel) {
    // Per code 10-17: input (decode) or output channel, command, first line, failure line.
    static constexpr struct {
        bool input;
        int command;
        const char* first;
        const char* failure;  // %d: the channel, where the line names it
    } kCodec[] = {
        {true, CW_COMMAND_INITIALIZE, "Initing Input Channel", "InputChannel INIT command failed"},
        {false, CW_COMMAND_INITIALIZE, "Initing Output Channels", "OutputChannel %d INIT command failed\n"},
        {true, CW_COMMAND_START, nullptr, "InputChannel START command failed"},
        {false, CW_COMMAND_START, nullptr, "outputchannels START command failed"},
        {true, CW_COMMAND_STOP, "STOP Input Channel", "InputChannel STOP command failed"},
        {false, CW_COMMAND_STOP, "STOP Output Channels", "OutputChannel %d STOP command failed\n"},
        {true, CW_COMMAND_DELETE, nullptr, "InputChannel DELETE command failed"},
        {false, CW_COMMAND_DELETE, nullptr, "outputchannels DELETE command failed"},
    };
    // Code 15 gives 15 - 10 = 5, the output channel's stop row, so a new row must keep the table
    // in code order.
    const auto& c = kCodec[cmd - VEMO_D7_ICH_INIT];
    if (c.first) say("%s", c.first);
    if (dx_execute_codec_command(state().host, chip, 1, channel, c.input ? 1 : 0, c.command) != DX_SUCCESS) {
        // The channel is passed for every row; printf ignores an argument that the format does not
        // use.
        say(c.failure, channel);
        return -1;
    }
    return 0;
}

// Host-interface interrupts stay on while any channel of the chip wants them.
int interrupt_mask(int chip, int cmd, std::uint32_t bits) {
    layer_state& s = state();
    std::uint32_t& mask = s.vemo_d7_interrupt_enable[chip];
    // With mask 1, OR 4 gives 5; AND ~1 then leaves 4, so interrupts stay on; AND ~4 gives 0 and
    // they go off.
    mask = cmd == VEMO_D7_INT_OR ? mask | bits : mask & bits;
    std::uint32_t wanted = mask != 0 ? 1 : 0;
    // The chip is touched only when the mask turns zero or stops being zero. Without a host
    // interface the new mask is still kept.
    if (wanted == s.vemo_d7_interrupt_enable_record[chip] || !s.host[chip]) return 0;
    r582::plat::sleep_ms(1000);
    if (wanted) {
        if (dx_enableInterrupt(s.host, chip, 1) != DX_SUCCESS) {
            say("Error occured while enable interrupt");
            // The record is left as it was, so the next mask command sees the difference and tries
            // again. The caller gets 0 all the same.
            return 0;
        }
    } else if (dx_disableInterrupt(s.host, chip, 1) != DX_SUCCESS) {
        say("Error occured while disable interrupt");
        return 0;
    }
    s.vemo_d7_interrupt_enable_record[chip] = wanted;
    return 0;
}

int chip_check(int chip) {
    DX_HANDLE dx = nullptr;
    // The chip handle is taken from the host interface rather than from the DX table, which also
    // shows that the interface still leads to its chip.
    if (dxErrCode r = DxHostIFGetDXHandle(state().host[chip], &dx)) {
        say("Unable to get DX handle from HOSTIF handle for chip %d\n", chip);
        return int(r);
    }
    return vemo_d7_parameter_check(dx, chip);
}

int run_command(int chip, int cmd, const vemo_d7_arg& arg) {
    layer_state& s = state();
    // The codes handled in this switch do their own checks for a missing handle or interface, or
    // create it, so they come before the common test below.
    switch (cmd) {
    case VEMO_D7_OPEN: return open_chip(chip);
    case VEMO_D7_CLOSE: return close_chip(chip);
    case VEMO_D7_BOOT: return boot_chip(chip);
    case VEMO_D7_HOSTIF_OPEN: return open_host(chip);
    case VEMO_D7_HOSTIF_CLOSE: return close_host(chip);
    case VEMO_D7_INT_OR:
    case VEMO_D7_INT_AND: return interrupt_mask(chip, cmd, std::uint32_t(arg.value));
    default: break;
    }
    // Everything else works on the open host interface: without it (a failed
    // open, boot or host-interface open) nothing reaches the chip.
    if (!s.host[chip]) {
        say("vemo_d7_ioctl: chip %d has no host interface, cmd = %d", chip, cmd);
        return channel_command(cmd) ? -1 : int(DX_ERR_BAD_PARAMETER);
    }
    // Codes 1 to 5 have returned above and known_command lets nothing below 1 through, so this
    // takes just 6 to 9.
    if (cmd <= VEMO_D7_SYS_DELETE) return system_command(chip, cmd);
    if (channel_command(cmd)) return codec_command(chip, cmd, arg.value);
    if (cmd == VEMO_D7_CHECK) return chip_check(chip);
    if (cmd == VEMO_D7_LOGO_DOWNLOAD) return download_logo(chip, arg);
    return structure_command(chip, cmd, arg);
}

// Has to be kept in step with run_command: a code accepted here but not dispatched there ends up
// in structure_command.
bool known_command(int cmd) {
    return chip_command(cmd) || channel_command(cmd) || cmd == VEMO_D7_CHECK || cmd == VEMO_D7_LOGO_DOWNLOAD ||
           cmd == VEMO_D7_INT_OR || cmd == VEMO_D7_INT_AND || is_structure_command(cmd);
}

}  // namespace

int vemo_d7_parameter_check(DX_HANDLE dx, int chip) {
    dx_info_struct info{};
    dxErrCode r = DxQueryInfo(dx, &info);
    // The window is set before the query's result is looked at, so a failed query does not prevent
    // it.
    setMemBAR(dx);
    if (r) {
        say("Error occured while querying device info for chip %d\n", chip);
        return int(r);
    }
    say("Config: %d %d %d %x %x %x %x %x\n", chip, int(info.busNumber), int(info.slotNumber),
        unsigned(info.currAddrSpace), unsigned(info.barAddr[0]), unsigned(info.barAddr[1]),
        unsigned(info.barAddr[2]), unsigned(info.barAddr[3]));
    return 0;
}

void vemo_d7_create() {
    std::call_once(g_created, [] { vemo_dx_mux(); });
}

DX_HANDLE vemo_d7_dx_handle(int chip) {
    if (chip < 0 || chip >= VEMO_D7_CHIPS) return nullptr;
    // The lock covers the lookup only. A later close or reopen of the chip ends the returned
    // handle, so the caller must not keep it across one.
    std::lock_guard lk(vemo_dx_mux());
    return state().DX[chip];
}

int vemo_d7_ioctl(int chip, int cmd, vemo_d7_arg arg) {
    // The code is tested before the chip number, so an unknown code returns 0 even for a chip that
    // does not exist.
    if (!known_command(cmd)) return 0;
    if (chip < 0 || chip >= VEMO_D7_CHIPS) {
        say("vemo_d7_ioctl: no chip %d, cmd = %d", chip, cmd);
        return -1;
    }
    std::lock_guard lk(vemo_dx_mux());
    int ret = run_command(chip, cmd, arg);
    if (ret != 0) {
        say("\nvemo_d7_ioctl: chip:%d this is something wrong,cmd = %d,ret=%d\n", chip, cmd, ret);
        // After a failed open, boot or host-interface open there is no ring to drain.
        if (DX_HOSTIF_HANDLE h = state().host[chip]) DxHostIFErrorCheck(h);
    }
    return ret;
}
