// The command layer of the transcoder chips: one entry, vemo_d7_ioctl
// (chip, command code, argument), through which the modules reach the
// three chips. A call is one chip-level operation (open, close, boot, host
// interface, system or channel command, interrupt mask) or one
// read-patch-write of a chip structure instance. All calls are serialised
// by one process-wide mutex, vemo_dx_mux, held across the completion wait;
// callers that need a sequence to stay whole take glbD7ProSetLock first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "app_r582/chip/dx_device.h"
#include "app_r582/chip/dx_hostif.h"

inline constexpr int VEMO_D7_CHIPS = 3;

// Command codes; every other code does nothing and returns 0.
enum vemo_d7_cmd : int {
    VEMO_D7_OPEN = 1,
    VEMO_D7_CLOSE = 2,
    VEMO_D7_BOOT = 3,
    VEMO_D7_HOSTIF_OPEN = 4,
    VEMO_D7_HOSTIF_CLOSE = 5,
    VEMO_D7_SYS_INIT = 6,
    VEMO_D7_SYS_START = 7,
    VEMO_D7_SYS_STOP = 8,
    VEMO_D7_SYS_DELETE = 9,
    VEMO_D7_ICH_INIT = 10,
    VEMO_D7_OCH_INIT = 11,
    VEMO_D7_ICH_START = 12,
    VEMO_D7_OCH_START = 13,
    VEMO_D7_ICH_STOP = 14,
    VEMO_D7_OCH_STOP = 15,
    VEMO_D7_ICH_DELETE = 16,
    VEMO_D7_OCH_DELETE = 17,
    VEMO_D7_SYS = 18,
    VEMO_D7_ICH = 19,
    VEMO_D7_OCH = 20,
    VEMO_D7_DIN = 21,
    VEMO_D7_PSI = 22,
    VEMO_D7_TMX = 23,
    VEMO_D7_TPG = 24,
    VEMO_D7_VPP = 25,
    VEMO_D7_VSC = 26,
    VEMO_D7_VEN = 27,
    VEMO_D7_MAL = 28,
    VEMO_D7_AEN = 29,
    VEMO_D7_ADC = 30,
    VEMO_D7_CHECK = 31,
    VEMO_D7_H264 = 32,
    VEMO_D7_APP = 33,
    VEMO_D7_LOG = 34,
    VEMO_D7_LOGO_DOWNLOAD = 35,
    VEMO_D7_LOG_STATE = 36,
    VEMO_D7_VDC = 48,
    VEMO_D7_INT_OR = 56,
    VEMO_D7_INT_AND = 57,
    VEMO_D7_SMX = 64,
    VEMO_D7_AAC = 66,
};

// One {index, value} pair of a structure command. Element 0 names the
// instance (index) and carries the command's own value; element k >= 1 is
// applied when its index is non-zero. Some commands write results back
// into the values.
struct vemo_d7_para {
    std::int32_t index;
    std::int32_t value;
};

// The argument of one command: an integer (channel number or interrupt
// bits) or the caller's para array with its length; the logo download also
// takes the asset file's path. Elements past the array's end read as {0, 0}
// and take no results.
struct vemo_d7_arg {
    std::int32_t value = 0;
    vemo_d7_para* para = nullptr;
    std::size_t count = 0;
    const char* path = nullptr;

    vemo_d7_arg() = default;
    vemo_d7_arg(std::int32_t v) : value(v) {}
    vemo_d7_arg(std::span<vemo_d7_para> p, const char* file = nullptr)
        : para(p.data()), count(p.size()), path(file) {}
    template <std::size_t N>
    vemo_d7_arg(vemo_d7_para (&p)[N], const char* file = nullptr) : para(p), count(N), path(file) {}
    template <std::size_t N>
    vemo_d7_arg(std::array<vemo_d7_para, N>& p, const char* file = nullptr)
        : para(p.data()), count(N), path(file) {}
};

// Readies the command layer; later calls do nothing. Called once at start.
void vemo_d7_create();
// 0 on success, else the failing step's code (a dxErrCode, -1 for the
// chip-level operations, 1 for a host interface that did not close, or the
// logo download's code).
int vemo_d7_ioctl(int chip, int cmd, vemo_d7_arg arg);

// The open chip of a chip index (null when it is not open), for
// diagnostics; the command layer keeps it.
DX_HANDLE vemo_d7_dx_handle(int chip);

// Host-interface routines over the chips first .. first + count - 1 of the
// given tables; the command layer passes its own tables and one chip.
// Configuration slots are the command layer's (one reserved per chip).
dxErrCode dx_open_hostif(DX_HANDLE* dx, int first, int count, int errCheck, DX_HOSTIF_HANDLE* host);
dxErrCode dx_close_hostif(DX_HOSTIF_HANDLE* host, int first, int count);
dxErrCode dx_set_struct(DX_HOSTIF_HANDLE* host, int first, int count, int sizeBytes, void* structure);
dxErrCode dx_execute_sys_command(DX_HOSTIF_HANDLE* host, int first, int count, int channel, int command);
dxErrCode dx_execute_codec_command(DX_HOSTIF_HANDLE* host, int first, int count, int channel, int decode,
                                   int command);
dxErrCode dx_enableInterrupt(DX_HOSTIF_HANDLE* host, int first, int count);
dxErrCode dx_disableInterrupt(DX_HOSTIF_HANDLE* host, int first, int count);
// Writes 0 minus the chip's third base address to its window register.
int setMemBAR(DX_HANDLE dx);
// The chip check of command 31 on an open chip: its device information
// printed and its memory window set.
int vemo_d7_parameter_check(DX_HANDLE dx, int chip);
