// Lowest layer of the chip host library: the only code that talks to the
// transcoder chips' driver. Every call goes through the chip-device seam.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "platform/chip/dud_abi.h"

using DWORD = std::uint32_t;
using r582::dud::dx83xx_access;
using r582::dud::dx83xx_buf_access;
using r582::dud::dx83xx_dbgctl;
using r582::dud::dx83xx_dev;
using r582::dud::dx83xx_dma_buf;
using WDC_VERBOSE_CTL = r582::dud::dx83xx_dbgctl;
using r582::dud::VERBOSE_CTL;

// Success is 0, so callers can test a status directly. WD_OPERATION_ALREADY_DONE from
// WDC_DriverOpen still means a usable, counted open.
enum : DWORD {
    WD_STATUS_SUCCESS = 0,
    WD_INVALID_HANDLE = 0x20000001,
    WD_INSUFFICIENT_RESOURCES = 0x20000005,
    WD_DEVICE_NOT_FOUND = 0x2000000F,
    WD_OPERATION_ALREADY_DONE = 0x20000011,
    WD_INVALID_IOCTL = 0x2000001F,
};

// The kind of a card item; it decides which member of the union in WD_ITEMS is valid.
enum : DWORD { ITEM_NONE = 0, ITEM_INTERRUPT = 1, ITEM_MEMORY = 2, ITEM_IO = 3, ITEM_BUS = 5 };
inline constexpr DWORD WD_BUS_PCI = 5;

struct WD_PCI_ID {
    DWORD dwVendorId;
    DWORD dwDeviceId;
};
// Identifies a device: handles keep this triple and are matched to an open node by it on each
// lookup.
struct WD_PCI_SLOT {
    DWORD dwBus;
    DWORD dwSlot;
    DWORD dwFunction;
};

// Read the union only through the member that fits item: Mem for ITEM_MEMORY, IO for ITEM_IO, Bus
// for ITEM_BUS. For ITEM_INTERRUPT this layer sets just the kind.
struct WD_ITEMS {
    DWORD item;
    DWORD fNotSharable;
    DWORD dwReserved;
    DWORD dwOptions;
    union {
        struct {
            DWORD dwPhysicalAddr, dwBytes, dwTransAddr, dwUserDirectAddr, dwCpuPhysicalAddr, dwBar;
        } Mem;
        struct {
            DWORD dwAddr, dwBytes, dwBar;
        } IO;
        struct {
            DWORD dwInterrupt, dwOptions, hInterrupt;
        } Int;
        struct {
            DWORD dwBusType, dwBusNum, dwSlotFunc;
        } Bus;
    } I;
};
// Only the first dwItems entries are filled.
struct WD_CARD {
    DWORD dwItems;
    WD_ITEMS Item[20];
};
// pciSlot is the input and Card the output of WDC_PciGetDeviceInfo; WDC_PciDeviceOpen then takes
// the filled structure.
struct WD_PCI_CARD_INFO {
    WD_PCI_SLOT pciSlot;
    WD_CARD Card;
};
struct WD_CARD_REGISTER {
    WD_CARD Card;
};

// deviceId[k] and deviceSlot[k] describe the same device, for k below dwNumDevices. The scan stops
// at 100, the size of both arrays.
struct WDC_PCI_SCAN_RESULT {
    DWORD dwNumDevices;
    WD_PCI_ID deviceId[100];
    WD_PCI_SLOT deviceSlot[100];
};

// One entry per BAR, with dwAddrSpace equal to its index in the array and dwItemIndex one higher.
struct WDC_ADDR_DESC {
    DWORD dwAddrSpace;
    DWORD fIsMemory;
    DWORD dwItemIndex;
    DWORD dwBytes;
    DWORD kptAddr;
    void* dwUserDirectMemAddr;  // mapping of a memory BAR, null for I/O
};

// What a handle points to. It owns the descriptor array and the BAR mappings but not the device's
// file descriptor. The atomics make it non-copyable, and the interrupt thread keeps its address,
// so it has to stay in place while interrupts are enabled.
struct WDC_DEVICE {
    WD_PCI_ID id;
    WD_PCI_SLOT slot;
    DWORD dwNumAddrSpaces;
    WDC_ADDR_DESC* pAddrDesc;
    WD_CARD_REGISTER cardReg;
    pthread_t thread_handle;
    // Tells the thread to go on; set by WDC_IntEnable before the thread starts and cleared by
    // WDC_IntDisable.
    std::atomic<bool> bInterruptsActive;
    // A plain flag, not a semaphore: true once the thread has left its loop and freed its
    // argument.
    std::atomic<bool> sema_released;
    // Belongs to the caller: handed back by WDC_GetDevContext and not freed on close.
    void* pCtx;
};
using WDC_DEVICE_HANDLE = WDC_DEVICE*;

struct WD_DMA_PAGE {
    std::uint64_t pPhysicalAddr;
    DWORD dwBytes;
};
// A locked DMA buffer. hDma is the driver's record, owned by this object and freed with it; hCard
// is a borrowed descriptor of the device node. The buffer is contiguous, so Page[0] alone
// describes all of it.
struct WD_DMA {
    dx83xx_dma_buf* hDma;
    void* pUserAddr;
    DWORD pKernelAddr;
    DWORD dwBytes;
    DWORD dwOptions;
    DWORD dwPages;
    int hCard;
    WD_DMA_PAGE Page[1];
};

using INT_HANDLER = void (*)(void*);

// Start argument of the interrupt thread, which frees it. pData must hold the WDC_DEVICE, because
// the thread finds its flags through it.
struct IntHanderData {
    int fd;
    INT_HANDLER funcIntHandler;
    void* pData;
    void* pCallbackData;
};

// One opened node of the driver; it owns the descriptor dud. devs is filled in by the driver when
// the node is opened and also carries the enabled mark for interrupts.
struct wdc_device {
    int dud;
    dx83xx_dev devs;
    wdc_device* next;
};
struct wdc_driver {
    const char* drv_name;
    int open_count;
    wdc_device* wdc_dev;
};
extern wdc_driver wdc_drv;
// Held by the chip initialisation around the chip bring-up; created by the
// first WDC_DriverOpen and kept for the process.
extern sem_t* wdc_lock;

const char* WD_DriverName();
DWORD WDC_SetDebugOptions();
// Comes before scanning, reading the card information and opening a device, in that order. Take
// down in reverse: disable interrupts, unlock DMA buffers, close the device, then the driver.
DWORD WDC_DriverOpen();
DWORD WDC_DriverClose();
DWORD WDC_PciScanDevices(DWORD vendor, DWORD device, WDC_PCI_SCAN_RESULT* result);
DWORD WDC_PciGetDeviceInfo(WD_PCI_CARD_INFO* info);
DWORD WDC_PciDeviceOpen(WDC_DEVICE_HANDLE* out, const WD_PCI_CARD_INFO* info, void* ctx);
DWORD WDC_PciDeviceClose(WDC_DEVICE_HANDLE h);
void* WDC_GetDevContext(WDC_DEVICE_HANDLE h);
bool WDC_AddrSpaceIsActive(WDC_DEVICE_HANDLE h, DWORD space);
DWORD WDC_SpaceSize(WDC_DEVICE_HANDLE h, DWORD space, DWORD* size);
DWORD WDC_ReadBAR32(WDC_DEVICE_HANDLE h, DWORD space, DWORD offset, std::uint32_t* val);
DWORD WDC_WriteBAR32(WDC_DEVICE_HANDLE h, DWORD space, DWORD offset, std::uint32_t val);
// words must have room for len rounded up to a multiple of 4, and len may be at most 256.
DWORD WDC_ReadDeviceBuf(WDC_DEVICE_HANDLE h, DWORD space, DWORD addr, DWORD len, std::uint32_t* words);
DWORD WDC_WriteDeviceBuf(WDC_DEVICE_HANDLE h, DWORD space, DWORD addr, DWORD len,
                         const std::uint32_t* words);
long WDC_Read(WDC_DEVICE_HANDLE h, std::uint64_t offset, void* buf, std::size_t len);
long WDC_Write(WDC_DEVICE_HANDLE h, std::uint64_t offset, const void* buf, std::size_t len);
DWORD WDC_PciReadCfg(WDC_DEVICE_HANDLE h, DWORD offset, void* data, DWORD bytes);
DWORD WDC_PciWriteCfg(WDC_DEVICE_HANDLE h, DWORD offset, void* data, DWORD bytes);
DWORD WDC_DMAContigBufLock(WDC_DEVICE_HANDLE h, DWORD options, DWORD size, WD_DMA** out);
DWORD WDC_DMABufUnlock(WD_DMA* dma);
DWORD WDC_DMASyncCpu(WD_DMA* dma);
DWORD WDC_DMASyncIo(WD_DMA* dma);
// The handler runs on the interrupt thread, so data it shares with other threads needs its own
// protection.
DWORD WDC_IntEnable(WDC_DEVICE_HANDLE h, INT_HANDLER handler, void* data, void* callback_data);
DWORD WDC_IntDisable(WDC_DEVICE_HANDLE h);
bool WDC_IntIsEnabled(WDC_DEVICE_HANDLE h);
DWORD WDC_LockDMAAccess(WDC_DEVICE_HANDLE h);
DWORD WDC_UnlockDMAAccess(WDC_DEVICE_HANDLE h);
DWORD WDC_LockRAMAccess(WDC_DEVICE_HANDLE h);
DWORD WDC_UnlockRAMAccess(WDC_DEVICE_HANDLE h);
DWORD WDC_AlarmSet(WDC_DEVICE_HANDLE h);
DWORD WDC_AlarmClear(WDC_DEVICE_HANDLE h);
DWORD WDC_AlarmCheckFlag(WDC_DEVICE_HANDLE h, std::uint8_t* flag);
DWORD WDC_SET_VERBOSE_CTL(WDC_DEVICE_HANDLE h, WDC_VERBOSE_CTL* ctl);
DWORD WDC_GET_VERBOSE_CTL(WDC_DEVICE_HANDLE h, WDC_VERBOSE_CTL* ctl);
DWORD WDC_Test(WDC_DEVICE_HANDLE h, DWORD space, DWORD offset, std::uint32_t value);
const char* Stat2Str();
void SleepWrapper(std::uint32_t us);
