// Chip device handle: opens a transcoder chip over the PCI access layer,
// reports its identity, runs its interrupts and DMA buffers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "app_r582/chip/dx_cpu.h"
#include "app_r582/chip/dx_util.h"
#include "app_r582/chip/wdc_lib.h"

// A plain aggregate without default values: a local declared without {} holds indeterminate words,
// so fill each field or start from {} before passing it to DxDUDInitSetValues. The same holds for
// the E6 struct and DxE6InitSetValues.
struct dx_DUD_init_values_struct {
    std::uint32_t memoryPLL, systemPLL, memoryConfig, memoryLeftDataCtrl, memoryRightDataCtrl,
        memoryLeftCmdCtrl2, memoryRightCmdCtrl2, memoryLeftLsDLL2, memoryLeftMsDLL2,
        memoryRightLsDLL2, memoryRightMsDLL2, memoryLeftLsDLL1, memoryLeftMsDLL1,
        memoryRightLsDLL1, memoryRightMsDLL1, memoryTimingCtrl, memoryAddConfig,
        memoryRefreshCtrl, memoryDramMR, memoryDramEMR, memoryDramEMR2, memoryDramEMR3,
        memoryPLLResetCount, memoryPLLResetValue, verbose, checkHostIF;
};
struct dx_E6_init_values_struct {
    std::uint32_t systemPLL, memoryPLL, memoryConfig, memoryTimingCtrl, memoryAddConfig,
        memoryRefreshCtrl, memoryDramMR, memoryDramEMR, memoryDramEMR2, memoryDramEMR3,
        memoryPadCtrl, memoryLeftReadGate, memoryRightReadGate, memoryCalibrationCtrl, verbose,
        checkHostIF;
};

// DX_HANDLE is a bare pointer to this struct, so copies of a handle share one state and none of
// them keeps it alive.
struct dx_device_info {
    WDC_DEVICE_HANDLE hDev;
    DWORD dwAddrSpace;
    int accessMode;
    int enSwap;
    int chipNum;
    FILE* debugOutput;
    int debugOutputEnable;
    int bMemoryMapped;
    dx_DUD_init_values_struct* pDUDInitVals;
    dx_E6_init_values_struct* pE6InitVals;
    int bSDRAMInitialized;
    VERBOSE_CTL vctl;
    time_t vctl_t;
    DX_SEM_HANDLE sem_memBar;
    std::uint32_t RegisterBar_size;
    _cfg_ d7cfg;
};
using DX_HANDLE = dx_device_info*;

// The values run from 0 without gaps, so DX_INT_SEM_TYPE_MAX is also the number of real types and
// must stay last.
enum dxIntSemType {
    DX_INT_SEM_TYPE_CONFIG_STRUCT = 0,
    DX_INT_SEM_TYPE_ALARM = 1,
    DX_INT_SEM_TYPE_ERROR = 2,
    DX_INT_SEM_TYPE_DMA = 3,
    DX_INT_SEM_TYPE_MAX = 4,
};

// The limit covers all semaphore types together, not each one: eight attached error semaphores
// would fill the table and leave no slot for DMA.
inline constexpr int DX_MAX_INT_SEMS = 8;

struct dx_int_sem_slot {
    DX_SEM_HANDLE sem;
    bool inUse;
    dxIntSemType type;
};
// The mutex makes this type impossible to copy or move, so a context has to be built where it will
// stay.
struct dx_device_context {
    std::mutex lock;  // the slot table, between the interrupt thread and attach/detach
    dx_int_sem_slot slots[DX_MAX_INT_SEMS];
};

// Unknown is 0, so a dx_info_struct started from {} names no board until one is stored.
enum DxBoardType {
    DX_BOARD_TYPE_UNKNOWN = 0,
    DX_BOARD_TYPE_NOVA_A0 = 1,
    DX_BOARD_TYPE_NOVA_B0 = 2,
    DX_BOARD_TYPE_MILLENNIUM_A0 = 3,
    DX_BOARD_TYPE_MILLENNIUM_B0 = 4,
    DX_BOARD_TYPE_DUD_Ax = 5,
    DX_BOARD_TYPE_ZEVAROZU = 6,
};

struct dx_info_struct {
    DxBoardType board;
    std::uint32_t chipNumber, accessMode;
    int endianSwap;
    std::uint32_t vendorID, deviceID, subsystemID, subsystemVendorID, revisionID, classCode,
        busNumber, slotNumber, functionNumber, interruptNumber, command, status, numAddrSpaces,
        currAddrSpace, barAddr[6], chipType;
};

// The bus address is split in two 32-bit halves: 0x123456000 is high 0x1 and low 0x23456000. The
// size is 32-bit too, so a buffer stays below 4 GiB.
struct dx_dma_buffer_struct {
    WD_DMA* pDma;
    std::uint32_t size;
    std::uint32_t physAddrHigh;
    std::uint32_t physAddrLow;
    void* userAddr;
};

extern int libnum;

dxErrCode DxOpen(int chip, DX_HANDLE* out);
dxErrCode DxOpenInterruptsDisabled(int chip, DX_HANDLE* out);
dxErrCode DxOpenGeneric(int chip, DX_HANDLE* out, int interrupts);
// Takes the address of the handle, unlike the calls that only use it. Close a host interface
// opened on the handle first, because DxHostIFHostIFClose still detaches its semaphores through
// it.
dxErrCode DxClose(DX_HANDLE* h);
dxErrCode DxQueryInfo(DX_HANDLE h, dx_info_struct* info);
int DxIntIsEnabled(DX_HANDLE h);
dxErrCode DxIntEnable(DX_HANDLE h, INT_HANDLER handler, int enable);
void DxIntHandler(void* hDev);
// Keep the id together with the semaphore: DxIntSemDetach wants both, as the error semaphore of
// the host interface shows.
dxErrCode DxIntSemTypeAttach(DX_HANDLE h, DX_SEM_HANDLE sem, dxIntSemType type, int* id);
dxErrCode DxIntSemAttach(DX_HANDLE h, DX_SEM_HANDLE sem, int* id);
// Call this before destroying the semaphore, so that the slot table is not left naming one that is
// gone.
dxErrCode DxIntSemDetach(DX_HANDLE h, DX_SEM_HANDLE sem, int id);
int DxIntGetSem(DX_HANDLE h, dxIntSemType type, DX_SEM_HANDLE* out);
dxErrCode DxDMABufAlloc(DX_HANDLE h, int direction, std::uint32_t size, dx_dma_buffer_struct* buf);
dxErrCode DxDMABufFree(dx_dma_buffer_struct* buf);
dxErrCode DxDMABufSyncBeforeXfer(dx_dma_buffer_struct* buf);
dxErrCode DxDMABufSyncBeforeXferP(dx_dma_buffer_struct* buf);
dxErrCode DxDMABufSyncAfterXfer(dx_dma_buffer_struct* buf);
dxErrCode DxDMABufSyncAfterXferP(dx_dma_buffer_struct* buf);
dxErrCode DxAlarmSet(DX_HANDLE h);
dxErrCode DxAlarmClear(DX_HANDLE h);
dxErrCode DxAlarmCheckFlag(DX_HANDLE h, std::uint8_t* flag);
dxErrCode DxDUDInitSetValues(DX_HANDLE h, const dx_DUD_init_values_struct* v);
dxErrCode DxDUDInitGetValues(DX_HANDLE h, dx_DUD_init_values_struct* v);
dxErrCode DxE6InitSetValues(DX_HANDLE h, const dx_E6_init_values_struct* v);
dxErrCode DxE6InitGetValues(DX_HANDLE h, dx_E6_init_values_struct* v);
dxErrCode DxGetChipIdx(DX_HANDLE h, std::uint32_t* idx);
dxErrCode DxGetOpenBarPhy(DX_HANDLE h, int bar, std::uint32_t* addr);
dxErrCode DxSetPeerBarMap(DX_HANDLE h, std::uint32_t bar, std::uint32_t chip_addr);
DWORD getVerboseCtl(DX_HANDLE h, VERBOSE_CTL* ctl);
DWORD setVerboseCtl(DX_HANDLE h, VERBOSE_CTL* ctl);
DWORD getRegisterBar_size(DX_HANDLE h, std::uint32_t* size);
bool IsValidDevice(WDC_DEVICE_HANDLE h);
dxErrCode DxScanPCI(DWORD vendor, DWORD device, WDC_PCI_SCAN_RESULT* result);
bool DxValidate(WDC_DEVICE_HANDLE h);
