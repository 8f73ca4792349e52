// Host-interface routines of the command layer, each over a range of chips.
#include <cstdio>

#include "app_r582/chip/dx_memory.h"
#include "app_r582/chip/wdc_lib.h"
#include "app_r582/d7/ioctl/vemo_d7_state.h"
#include "platform/common/clock.h"

using vemo_d7_detail::say;
using vemo_d7_detail::state;

namespace {

// The limit applies to each chip's wait on its own, and the waits run one after another, so a
// range of three chips can hold the caller for up to 45 s.
constexpr std::uint32_t kStructTimeout = 15;  // s, structure and channel commands
constexpr std::uint32_t kSysTimeout = 5;      // s, system commands
// Sleeps of 1 s fall between tries but not after the last, so an interface that never opens costs
// about 4 s of sleep per chip.
constexpr int kOpenTries = 5;
constexpr std::uint32_t kMemBarWindow = 0xBE330408;

// The range lies inside the command layer's tables.
bool range_ok(int first, int count) { return first >= 0 && count >= 0 && first + count <= VEMO_D7_CHIPS; }

// Tests only the two ends, so it relies on the values between CW_COMMAND_RESET and
// CW_COMMAND_DELETE all being commands. Both execute routines call it before they look at the
// tables or the range.
bool command_ok(int command) {
    if (command >= int(CW_COMMAND_RESET) && command <= int(CW_COMMAND_DELETE)) return true;
    say("dx_execute_command(): Command out of range.");
    return false;
}

}  // namespace

// Both tables are indexed by absolute chip number, not by distance from first: first 2 with count
// 1 reads dx[2] and fills host[2]. The first failure ends the call, and chips opened before it
// stay open. A count of 0 succeeds without touching a chip.
dxErrCode dx_open_hostif(DX_HANDLE* dx, int first, int count, int errCheck, DX_HOSTIF_HANDLE* host) {
    if (!dx || !host || !range_ok(first, count)) return DX_ERR_BAD_PARAMETER;
    for (int chip = first; chip < first + count; ++chip) {
        dxErrCode r = DX_SUCCESS;
        for (int attempt = 1; attempt <= kOpenTries; ++attempt) {
            r = DxHostIFHostIFOpen(dx[chip], errCheck, &host[chip]);
            if (r == DX_SUCCESS) break;
            if (attempt == kOpenTries) {
                say("Error occured while opening host I/F for chip %d\n", chip);
                return r;
            }
            r582::plat::sleep_ms(1000);
        }
        // The slot can only be reserved through an open interface. Its index is kept in the shared
        // state because the later structure, channel, wait and interrupt calls for this chip have
        // to name it.
        if (dxErrCode rr = DxHostIFConfigReserve(host[chip], 0, &state().ConfigIndex[chip])) {
            say("Error occured while reserving config structure for chip %d \n", chip);
            return rr;
        }
    }
    return DX_SUCCESS;
}

dxErrCode dx_close_hostif(DX_HOSTIF_HANDLE* host, int first, int count) {
    if (!host || !range_ok(first, count)) return DX_ERR_BAD_PARAMETER;
    for (int chip = first; chip < first + count; ++chip) {
        // The slot is given back first because that call needs the interface handle, which the
        // close below ends. If it fails, the interface stays open.
        if (dxErrCode r = DxHostIFConfigUnreserve(host[chip], state().ConfigIndex[chip])) {
            say("Error occured while releasing config structure for chip %d\n", chip);
            return r;
        }
        if (dxErrCode r = DxHostIFHostIFClose(&host[chip])) {
            say("Error occured while closing host I/F for chip %d\n", chip);
            return r;
        }
    }
    return DX_SUCCESS;
}

// Sends one structure to the whole range in two passes: the first hands it to each chip, the
// second waits for each to finish. The chips can thus work on it at the same time instead of one
// after another.
dxErrCode dx_set_struct(DX_HOSTIF_HANDLE* host, int first, int count, int sizeBytes, void* structure) {
    if (!host || !range_ok(first, count)) return DX_ERR_BAD_PARAMETER;
    for (int chip = first; chip < first + count; ++chip)
        if (dxErrCode r = DxHostIFStructureSet(host[chip], state().ConfigIndex[chip], sizeBytes, structure)) {
            say("Error occured while setting structure on chip %d\n", chip);
            return r;
        }
    for (int chip = first; chip < first + count; ++chip)
        if (dxErrCode r = DxHostIFWaitForComplete(host[chip], state().ConfigIndex[chip], kStructTimeout)) {
            say("Error: structure configuration did not complete on chip %d, error = %d\n", chip, int(r));
            return r;
        }
    return DX_SUCCESS;
}

dxErrCode dx_execute_sys_command(DX_HOSTIF_HANDLE* host, int first, int count, int channel, int command) {
    if (!command_ok(command)) return DX_ERR_BAD_PARAMETER;
    if (!host || !range_ok(first, count)) return DX_ERR_BAD_PARAMETER;
    const char* name = "dx_execute_sys_command";
    // Value initialisation zeroes the structure, so the chip gets just the three header words and
    // the command set below.
    cw_channel_st cnl{};
    cnl.set_cfg(cw_hdr::u32ID, cw_tag("CNL"));
    cnl.set_cfg(cw_hdr::u32Index, std::uint32_t(channel));
    // The size given is that of the configuration part alone, without the status part.
    cnl.set_cfg(cw_hdr::u32Size, std::uint32_t(cw_channel_config_st::config_size));
    cnl.set_cfg(cw_cnl::c_u32Command, std::uint32_t(command));
    for (int chip = first; chip < first + count; ++chip)
        if (dxErrCode r = DxHostIFChannelSet(host[chip], state().ConfigIndex[chip], &cnl)) {
            say("%s: to channel %d gave error on chip %d.", name, channel, chip);
            return r;
        }
    // Waiting starts only after every chip in the range has the command, as in dx_set_struct, but
    // with the shorter system limit.
    for (int chip = first; chip < first + count; ++chip)
        if (dxErrCode r = DxHostIFWaitForComplete(host[chip], state().ConfigIndex[chip], kSysTimeout)) {
            std::fprintf(stderr, "%s: to channel %d failed to complete on chip %d.\n", name, channel, chip);
            return r;
        }
    return DX_SUCCESS;
}

// Works by read, patch and write: the channel's present structure is fetched from the chip, its
// command word alone is replaced, and the configuration part is sent back. The channel's other
// settings therefore survive the command. Any non-zero decode picks the input channel, zero the
// output channel.
dxErrCode dx_execute_codec_command(DX_HOSTIF_HANDLE* host, int first, int count, int channel, int decode,
                                   int command) {
    if (!command_ok(command)) return DX_ERR_BAD_PARAMETER;
    if (!host || !range_ok(first, count)) return DX_ERR_BAD_PARAMETER;
    for (int chip = first; chip < first + count; ++chip) {
        if (decode) {
            cw_input_channel_st ich{};
            if (dxErrCode r = DxHostIFStructureGet(host[chip], cw_tag("ICH"), std::uint32_t(channel),
                                                   int(ich.size), ich.words())) {
                say("Error occured while querying inCh.");
                return r;
            }
            ich.set_cfg(cw_ich::c_u32Command, std::uint32_t(command));
            // A range of one chip makes dx_set_struct send and wait here, so each chip completes
            // before the next one is read.
            if (dxErrCode r = dx_set_struct(host, chip, 1, int(ich.config_size), ich.words())) {
                say("Error occured while send command to inputchannel.");
                return r;
            }
        } else {
            cw_output_channel_st och{};
            if (dxErrCode r = DxHostIFStructureGet(host[chip], cw_tag("OCH"), std::uint32_t(channel),
                                                   int(och.size), och.words())) {
                say("Error occured while querying outCh.");
                return r;
            }
            och.set_cfg(cw_och::c_u32Command, std::uint32_t(command));
            if (dxErrCode r = dx_set_struct(host, chip, 1, int(och.config_size), och.words())) {
                say("Error occured while sending command to outchannel.");
                return r;
            }
        }
    }
    return DX_SUCCESS;
}

dxErrCode dx_enableInterrupt(DX_HOSTIF_HANDLE* host, int first, int count) {
    if (!host || !range_ok(first, count)) return DX_ERR_BAD_PARAMETER;
    for (int chip = first; chip < first + count; ++chip) {
        // A chip whose interrupt is already on counts as success, so the call can be repeated.
        if (DxHostIFIntIsEnabled(host[chip])) {
            say("Interrupt already enabled");
            continue;
        }
        if (dxErrCode r = DxHostIFIntEnable(host[chip], state().ConfigIndex[chip])) {
            say("Error to enable interrupt");
            return r;
        }
    }
    return DX_SUCCESS;
}

dxErrCode dx_disableInterrupt(DX_HOSTIF_HANDLE* host, int first, int count) {
    if (!host || !range_ok(first, count)) return DX_ERR_BAD_PARAMETER;
    for (int chip = first; chip < first + count; ++chip)
        if (dxErrCode r = DxHostIFIntDisable(host[chip], state().ConfigIndex[chip])) {
            say("Error to disable interrupt");
            return r;
        }
    return DX_SUCCESS;
}

// Takes the third base address from offset 0x18 of PCI configuration space, clears its four low
// flag bits and negates it modulo 2^32. For example, 0xF000000C becomes 0xF0000000 and the window
// is 0x10000000. A null chip is skipped, and the result is 0 on every path.
int setMemBAR(DX_HANDLE dx) {
    if (!dx) return 0;
    std::uint32_t bar2 = 0;
    WDC_PciReadCfg(dx->hDev, 0x18, &bar2, 4);
    std::uint32_t window = 0u - (bar2 & ~0xFu);
    DxWrite(dx, kMemBarWindow, 4, &window);
    return 0;
}
