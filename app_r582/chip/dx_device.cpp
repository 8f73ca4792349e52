/*
 * Opens a chip by number through the WDC driver library and gives callers a handle for
 * configuration reads, interrupts, DMA buffers and stored init values. An open probes the device
 * node, starts the library if no chip is open yet, scans PCI, and ties a device info block and a
 * device context to the WDC handle. The context holds the semaphores that the interrupt handler
 * gives, under one lock shared with attach and detach. DxClose undoes this in reverse, and the
 * last one shuts the library down.
 */
#include "app_r582/chip/dx_device.h"

#include <fcntl.h>

#include <cstring>
#include <new>

#include "app_r582/chip/dx_memory.h"
#include "platform/chip/chip_device.h"
#include "platform/common/clock.h"

// Number of chips open in this process; the WDC library is opened on the way from 0 to 1 and
// closed on the way back. No lock covers it here, so opens and closes have to run one at a time.
int libnum = 0;

namespace {

void err(const char* text) { std::fputs(text, stderr); }

// Accepts a null handle or one without a device and gives null for both, so callers need a single
// test.
dx_device_context* ctx_of(DX_HANDLE h) {
    return h && h->hDev ? static_cast<dx_device_context*>(WDC_GetDevContext(h->hDev)) : nullptr;
}

// Works on a partly filled block too, since deleting null does nothing. The WDC handle, its
// context and the semaphore are not touched; they must be released before.
void free_info(dx_device_info* d) {
    delete d->d7cfg.cpup;
    delete d->d7cfg.parmp;
    delete d->pDUDInitVals;
    delete d->pE6InitVals;
    delete d;
}

// `ok` is cleared on failure and not set on success, so several reads can share one flag and be
// checked once at the end.
std::uint32_t cfg_word(DX_HANDLE h, DWORD offset, bool* ok) {
    std::uint32_t v = 0;
    if (WDC_PciReadCfg(h->hDev, offset, &v, 4) != WD_STATUS_SUCCESS) *ok = false;
    return v;
}

}  // namespace

// The last argument ends up in bMemoryMapped. Neither form of open turns interrupts on; that takes
// a call to DxIntEnable.
dxErrCode DxOpen(int chip, DX_HANDLE* out) { return DxOpenGeneric(chip, out, 1); }

dxErrCode DxOpenInterruptsDisabled(int chip, DX_HANDLE* out) { return DxOpenGeneric(chip, out, 0); }

// `*out` is written on success alone. On an error, what was built so far is released again,
// including the library if this call opened it.
dxErrCode DxOpenGeneric(int n, DX_HANDLE* out, int interrupts) {
    if (!out) return DX_ERR_BAD_PARAMETER;
    auto& dev = r582::plat::chip_device();
    char path[32];
    std::snprintf(path, sizeof path, "/dev/dud%d", n);
    int fd = dev.open(path, O_RDWR);
    // Waits for the device node with up to 5000 retries 1 ms apart, so about five seconds or more.
    // The descriptor is just a probe and is closed at once; if the node does not appear, the PCI
    // scan below decides.
    for (int i = 0; fd < 0 && i < 5000; ++i) {
        r582::plat::sleep_ms(1);
        fd = dev.open(path, O_RDWR);
    }
    if (fd >= 0) dev.close(fd);

    // Opens are counted only once they succeed, so that a failed open (a
    // chip still in reset during a firmware reload) can be tried again.
    bool first = libnum == 0;
    if (first) {
        if (!WD_DriverName()) {
            err("ERROR: Failed to set the driver name for WDC library.\n");
            err("ERROR: Failed to initialize the library\n");
            return DX_ERR_DRIVER_NAME_SET_FAILED;
        }
        if (WDC_SetDebugOptions() != 0) {
            err("ERROR: Failed to initialize debug options for WDC lib\n");
            err("ERROR: Failed to initialize the library\n");
            return DX_ERR_DEBUG_SET_FAILED;
        }
        DWORD st = WDC_DriverOpen();
        if (st != WD_STATUS_SUCCESS && st != WD_OPERATION_ALREADY_DONE) {
            err("ERROR: Failed to initialize the WDC library\n");
            err("ERROR: Failed to initialize the library\n");
            return DX_ERR_LIB_INIT_FAILED;
        }
    }
    // Closes the library only when this call opened it, as other open chips still use it. It frees
    // the info block but not scan, card or context, which each exit deletes before coming here.
    auto fail = [&](dx_device_info* d, dxErrCode code) {
        if (d) free_info(d);
        if (first) WDC_DriverClose();
        return code;
    };
    auto* d = new (std::nothrow) dx_device_info{};
    if (!d) {
        err("ERROR: Failed allocating memory for device info\n");
        return fail(nullptr, DX_ERR_DEVICE_OPEN_FAILED);
    }
    d->pDUDInitVals = new (std::nothrow) dx_DUD_init_values_struct{};
    d->pE6InitVals = new (std::nothrow) dx_E6_init_values_struct{};
    if (!d->pDUDInitVals || !d->pE6InitVals) return fail(d, DX_ERR_DEVICE_OPEN_FAILED);
    d->accessMode = 32;
    d->enSwap = 0;
    d->chipNum = n;
    d->bMemoryMapped = interrupts;

    // Tried in this order until one pair finds a device. The chip number then indexes the devices
    // of that pair alone, not those of the other pairs.
    static constexpr DWORD ids[4][2] = {{0x1000, 0x6001}, {0x1000, 0x6000}, {0x1B03, 0x6100}, {0x1B03, 0x7000}};
    auto* scan = new (std::nothrow) WDC_PCI_SCAN_RESULT{};
    if (!scan) return fail(d, DX_ERR_DEVICE_OPEN_FAILED);
    bool found = false;
    for (auto& id : ids)
        if (DxScanPCI(id[0], id[1], scan) == DX_SUCCESS && scan->dwNumDevices > 0) {
            found = true;
            break;
        }
    if (!found) {
        delete scan;
        err("ERROR: PCI bus scan failed\n");
        return fail(d, DX_ERR_PCI_SCAN_FAILED);
    }
    auto open_failed = [&]() {
        std::fprintf(stderr, "ERROR: Failed to open chip %d\n", n);
        return fail(d, DX_ERR_DEVICE_OPEN_FAILED);
    };
    // The sign is tested before the conversion to unsigned. With two devices found, 0 and 1 are
    // valid.
    if (n < 0 || DWORD(n) >= scan->dwNumDevices) {
        delete scan;
        return open_failed();
    }
    auto* card = new (std::nothrow) WD_PCI_CARD_INFO{};
    if (!card) {
        delete scan;
        return open_failed();
    }
    card->pciSlot = scan->deviceSlot[n];
    delete scan;
    if (WDC_PciGetDeviceInfo(card) != WD_STATUS_SUCCESS) {
        delete card;
        err("ERROR: Failed retrieving resources information\n");
        return open_failed();
    }
    auto* ctx = new (std::nothrow) dx_device_context{};
    if (!ctx) {
        delete card;
        err("ERROR: Failed allocating memory for device context\n");
        err("ERROR: Failed opening a handle to the device\n");
        return open_failed();
    }
    WDC_DEVICE_HANDLE hdev = nullptr;
    // The context is handed over with the open, which is how ctx_of and DxIntHandler get it back
    // from the WDC handle. This file still owns it and deletes it after the device is closed.
    DWORD st = WDC_PciDeviceOpen(&hdev, card, ctx);
    delete card;
    // A failed open may still leave a handle behind, hence the separate test before closing it.
    if (st != WD_STATUS_SUCCESS || !DxValidate(hdev)) {
        if (st != WD_STATUS_SUCCESS) err("ERROR: Failed opening a WDC device handle\n");
        if (hdev) WDC_PciDeviceClose(hdev);
        delete ctx;
        err("ERROR: Failed opening a handle to the device\n");
        return open_failed();
    }
    d->hDev = hdev;
    // The lowest active space becomes dwAddrSpace, and the one right after it must be active too:
    // if space 0 is inactive and 1 is active, 2 is needed as well.
    DWORD space = 0;
    while (space < hdev->dwNumAddrSpaces && !WDC_AddrSpaceIsActive(hdev, space)) ++space;
    // Transfers need both the memory and the register space; a space of
    // size 0 would make their chunk loops run for ever.
    if (!WDC_AddrSpaceIsActive(hdev, space) || !WDC_AddrSpaceIsActive(hdev, space + 1)) {
        err("ERROR: no active address spaces found\n");
        std::fprintf(stderr, "ERROR: Failed to find a valid address space on card %d\n", n);
        WDC_PciDeviceClose(hdev);
        delete ctx;
        return fail(d, DX_ERR_DEVICE_MISSING_RESOURCES);
    }
    d->dwAddrSpace = space;
    // Given once right after creation, so the first taker does not block. A failed creation does
    // not fail the open, and DxClose therefore tests the semaphore before destroying it.
    if (DxUtilSemCreate(&d->sem_memBar) == DX_SUCCESS) DxUtilSemGive(d->sem_memBar);
    getVerboseCtl(d, &d->vctl);
    getRegisterBar_size(d, &d->RegisterBar_size);
    ++libnum;
    *out = d;
    return DX_SUCCESS;
}

// Takes the handle's address and sets the handle to null. Past the first check the memory is freed
// whatever the result, so a failed close cannot be retried.
dxErrCode DxClose(DX_HANDLE* ph) {
    if (!ph || !*ph || !ctx_of(*ph)) {
        err("ERROR: cannot close NULL device handle\n");
        return DX_ERR_BAD_PARAMETER;
    }
    DX_HANDLE h = *ph;
    dx_device_context* ctx = ctx_of(h);
    if (h->sem_memBar) DxUtilSemDestroy(&h->sem_memBar);
    dxErrCode result = DX_SUCCESS;
    // Interrupts go off before the device is closed and the context deleted, because the handler
    // works on that context. A failure is printed but does not stop the close.
    if (DxIntIsEnabled(h) && DxIntEnable(h, nullptr, 0) != DX_SUCCESS)
        err("Failed disabling interrupts\n");
    if (WDC_PciDeviceClose(h->hDev) != WD_STATUS_SUCCESS) {
        result = DX_ERR_DEVICE_CLOSE_FAILED;
    } else if (--libnum == 0) {
        DWORD st = WDC_DriverClose();
        if (st != WD_STATUS_SUCCESS && st != WD_OPERATION_ALREADY_DONE) {
            err("ERROR: Failed to uninit the WDC library\n");
            result = DX_ERR_LIB_UNINIT_FAILED;
        }
    }
    delete ctx;
    free_info(h);
    *ph = nullptr;
    return result;
}

// Fills `info` from three sources: the card's resource list, PCI configuration space and the WDC
// handle. After DX_ERR_READ_FAILED it holds the interrupt and bar addresses found so far and zeros
// elsewhere.
dxErrCode DxQueryInfo(DX_HANDLE h, dx_info_struct* info) {
    if (!h || !h->hDev || !info) return DX_ERR_BAD_PARAMETER;
    *info = dx_info_struct{};
    const WD_CARD& card = h->hDev->cardReg.Card;
    for (DWORD i = 0; i < card.dwItems && i < 20; ++i) {
        const WD_ITEMS& it = card.Item[i];
        if (it.item == ITEM_INTERRUPT) info->interruptNumber = it.I.Int.dwInterrupt;
        if (it.item == ITEM_MEMORY && it.I.Mem.dwBar < 6) info->barAddr[it.I.Mem.dwBar] = it.I.Mem.dwPhysicalAddr;
    }
    bool ok = true;
    std::uint32_t s = cfg_word(h, 0x2C, &ok);
    std::uint32_t cs = cfg_word(h, 0x04, &ok);
    std::uint32_t rc = cfg_word(h, 0x08, &ok);
    if (!ok) return DX_ERR_READ_FAILED;
    // Each 32-bit read carries two fields. A word 0x12341B03 at 0x2C splits into subsystem ID
    // 0x1234 and subsystem vendor 0x1B03.
    info->subsystemID = s >> 16;
    info->subsystemVendorID = s & 0xFFFF;
    info->command = cs & 0xFFFF;
    info->status = cs >> 16;
    // The revision is the lowest byte and the class code the upper three: 0x04800001 gives
    // revision 1 and class 0x048000.
    info->revisionID = rc & 0xFF;
    info->classCode = rc >> 8;
    DWORD v = h->hDev->id.dwVendorId, dv = h->hDev->id.dwDeviceId;
    info->board = DX_BOARD_TYPE_UNKNOWN;
    info->chipType = 0;
    if (v == 0x1000 && (dv == 0x6000 || dv == 0x6001)) {
        bool b0 = dv == 0x6001;
        info->chipType = b0 ? 2 : 1;
        // For these two device IDs the board follows from the whole subsystem word: zero or all
        // ones. With another value the board stays unknown while chipType is still set.
        if (s == 0) info->board = b0 ? DX_BOARD_TYPE_NOVA_B0 : DX_BOARD_TYPE_NOVA_A0;
        else if (s == 0xFFFFFFFF) info->board = b0 ? DX_BOARD_TYPE_MILLENNIUM_B0 : DX_BOARD_TYPE_MILLENNIUM_A0;
    } else if (v == 0x1B03 && dv == 0x6100) {
        info->board = DX_BOARD_TYPE_DUD_Ax;
        info->chipType = 3;
    } else if (v == 0x1B03 && dv == 0x7000) {
        info->board = DX_BOARD_TYPE_ZEVAROZU;
        info->chipType = 4;
    }
    info->chipNumber = std::uint32_t(h->chipNum);
    info->accessMode = std::uint32_t(h->accessMode);
    info->endianSwap = h->enSwap;
    info->currAddrSpace = h->dwAddrSpace;
    info->vendorID = v;
    info->deviceID = dv;
    info->busNumber = h->hDev->slot.dwBus;
    info->slotNumber = h->hDev->slot.dwSlot;
    info->functionNumber = h->hDev->slot.dwFunction;
    info->numAddrSpaces = h->hDev->dwNumAddrSpaces;
    return DX_SUCCESS;
}

int DxIntIsEnabled(DX_HANDLE h) { return h && h->hDev && WDC_IntIsEnabled(h->hDev) ? 1 : 0; }

// Gives each attached semaphore, whatever its type. The lock is held throughout, so once
// DxIntSemDetach has returned, that slot's semaphore is not given from here again.
void DxIntHandler(void* hDev) {
    auto* ctx = static_cast<dx_device_context*>(WDC_GetDevContext(static_cast<WDC_DEVICE_HANDLE>(hDev)));
    if (!ctx) return;
    std::lock_guard lk(ctx->lock);
    for (auto& s : ctx->slots)
        if (s.inUse) DxUtilSemGive(s.sem);
}

dxErrCode DxIntEnable(DX_HANDLE h, INT_HANDLER handler, int enable) {
    if (!ctx_of(h)) return DX_ERR_BAD_PARAMETER;
    // Asking for the state already in force returns DX_ERR_OPERATION_ALREADY_DONE, not success. A
    // different handler can therefore be installed only after interrupts were disabled.
    if (DxIntIsEnabled(h) == (enable ? 1 : 0)) return DX_ERR_OPERATION_ALREADY_DONE;
    if (!enable) {
        WDC_IntDisable(h->hDev);
        return DX_SUCCESS;
    }
    // A caller's handler receives the DX handle as its second argument, the default one null. With
    // a caller's handler, DxIntHandler is not installed, so attached semaphores are given only if
    // that handler sees to it.
    DWORD st = handler ? WDC_IntEnable(h->hDev, handler, h->hDev, h)
                       : WDC_IntEnable(h->hDev, DxIntHandler, h->hDev, nullptr);
    if (st != WD_STATUS_SUCCESS && st != WD_OPERATION_ALREADY_DONE) {
        err("ERROR: Failed enabling interrupts\n");
        return DX_ERR_INTERRUPT_SET_FAILED;
    }
    return DX_SUCCESS;
}

dxErrCode DxIntSemTypeAttach(DX_HANDLE h, DX_SEM_HANDLE sem, dxIntSemType type, int* id) {
    if (!sem) return DX_ERR_BAD_PARAMETER;
    dx_device_context* ctx = ctx_of(h);
    if (!ctx) return DX_SUCCESS;
    std::lock_guard lk(ctx->lock);
    // The lowest free slot is used and its index becomes the ID. The same semaphore attached twice
    // takes two slots and is given twice per interrupt.
    for (int i = 0; i < DX_MAX_INT_SEMS; ++i)
        if (!ctx->slots[i].inUse) {
            ctx->slots[i] = {sem, true, type};
            if (id) *id = i;
            return DX_SUCCESS;
        }
    err("ERROR: too many semaphores, not enough space in array\n");
    return DX_ERR_ARRAY_TOO_SMALL;
}

dxErrCode DxIntSemAttach(DX_HANDLE h, DX_SEM_HANDLE sem, int* id) {
    return DxIntSemTypeAttach(h, sem, DX_INT_SEM_TYPE_CONFIG_STRUCT, id);
}

dxErrCode DxIntSemDetach(DX_HANDLE h, DX_SEM_HANDLE sem, int id) {
    dx_device_context* ctx = ctx_of(h);
    if (!ctx) return DX_ERR_RECOVERABLE;
    std::lock_guard lk(ctx->lock);
    // ID and semaphore must both match, so an outdated ID whose slot now belongs to another
    // semaphore cannot remove that one.
    if (id < 0 || id >= DX_MAX_INT_SEMS || !ctx->slots[id].inUse || ctx->slots[id].sem != sem) {
        err("ERROR: semaphore ID does not match semaphore handle\n");
        return DX_ERR_BAD_PARAMETER;
    }
    ctx->slots[id] = dx_int_sem_slot{};
    return DX_SUCCESS;
}

// Copies the matching semaphores in slot order and returns how many. There is no size argument, so
// `out` must have room for DX_MAX_INT_SEMS entries.
int DxIntGetSem(DX_HANDLE h, dxIntSemType type, DX_SEM_HANDLE* out) {
    dx_device_context* ctx = ctx_of(h);
    if (!ctx || !out) return 0;
    std::lock_guard lk(ctx->lock);
    int k = 0;
    for (auto& s : ctx->slots)
        if (s.inUse && s.type == type) out[k++] = s.sem;
    return k;
}

dxErrCode DxDMABufAlloc(DX_HANDLE h, int direction, std::uint32_t size, dx_dma_buffer_struct* buf) {
    if (!h || !buf || (direction != 0 && direction != 1)) return DX_ERR_BAD_PARAMETER;
    WD_DMA* dma = nullptr;
    if (WDC_DMAContigBufLock(h->hDev, direction == 1 ? 32 : 64, size, &dma) != WD_STATUS_SUCCESS)
        return DX_ERR_RESOURCE_ALLOCATION_FAILED;
    buf->pDma = dma;
    buf->size = dma->dwBytes;
    // The buffer is contiguous, so the address of page 0 describes it whole. Address 0x123456000
    // splits into high 0x1 and low 0x23456000.
    buf->physAddrHigh = std::uint32_t(dma->Page[0].pPhysicalAddr >> 32);
    buf->physAddrLow = std::uint32_t(dma->Page[0].pPhysicalAddr);
    buf->userAddr = dma->pUserAddr;
    return DX_SUCCESS;
}

// After a successful unlock the struct is cleared, so no stale addresses remain in it. If the
// unlock fails it is left as it was.
dxErrCode DxDMABufFree(dx_dma_buffer_struct* buf) {
    if (!buf || WDC_DMABufUnlock(buf->pDma) != WD_STATUS_SUCCESS) return DX_ERR_RESOURCE_ALLOCATION_FAILED;
    *buf = dx_dma_buffer_struct{};
    return DX_SUCCESS;
}

// Call this before the device starts a transfer and the After form once it has finished, before
// the CPU reads the data. The P forms do the same.
dxErrCode DxDMABufSyncBeforeXfer(dx_dma_buffer_struct* buf) {
    return buf && WDC_DMASyncCpu(buf->pDma) == WD_STATUS_SUCCESS ? DX_SUCCESS : DX_ERR_SYNC_FAILED;
}
dxErrCode DxDMABufSyncBeforeXferP(dx_dma_buffer_struct* buf) { return DxDMABufSyncBeforeXfer(buf); }
dxErrCode DxDMABufSyncAfterXfer(dx_dma_buffer_struct* buf) {
    return buf && WDC_DMASyncIo(buf->pDma) == WD_STATUS_SUCCESS ? DX_SUCCESS : DX_ERR_SYNC_FAILED;
}
dxErrCode DxDMABufSyncAfterXferP(dx_dma_buffer_struct* buf) { return DxDMABufSyncAfterXfer(buf); }

dxErrCode DxAlarmSet(DX_HANDLE h) {
    return h && WDC_AlarmSet(h->hDev) == WD_STATUS_SUCCESS ? DX_SUCCESS : DX_ERR_UNKNOWN;
}
dxErrCode DxAlarmClear(DX_HANDLE h) {
    return h && WDC_AlarmClear(h->hDev) == WD_STATUS_SUCCESS ? DX_SUCCESS : DX_ERR_UNKNOWN;
}
dxErrCode DxAlarmCheckFlag(DX_HANDLE h, std::uint8_t* flag) {
    return h && WDC_AlarmCheckFlag(h->hDev, flag) == WD_STATUS_SUCCESS ? DX_SUCCESS : DX_ERR_UNKNOWN;
}

// The four init value functions copy between the caller and the blocks allocated at open; nothing
// is sent to the chip here.
dxErrCode DxDUDInitSetValues(DX_HANDLE h, const dx_DUD_init_values_struct* v) {
    if (!h || !v) return DX_ERR_BAD_PARAMETER;
    *h->pDUDInitVals = *v;
    return DX_SUCCESS;
}
dxErrCode DxDUDInitGetValues(DX_HANDLE h, dx_DUD_init_values_struct* v) {
    if (!h || !v) return DX_ERR_BAD_PARAMETER;
    *v = *h->pDUDInitVals;
    return DX_SUCCESS;
}
dxErrCode DxE6InitSetValues(DX_HANDLE h, const dx_E6_init_values_struct* v) {
    if (!h || !v) return DX_ERR_BAD_PARAMETER;
    *h->pE6InitVals = *v;
    return DX_SUCCESS;
}
dxErrCode DxE6InitGetValues(DX_HANDLE h, dx_E6_init_values_struct* v) {
    if (!h || !v) return DX_ERR_BAD_PARAMETER;
    *v = *h->pE6InitVals;
    return DX_SUCCESS;
}

dxErrCode DxGetChipIdx(DX_HANDLE h, std::uint32_t* idx) {
    std::uint32_t v = 0;
    int r = D7readC(h, 0xbe822038, &v);
    // Bits 17, 18 and 19 are taken in reverse order, 17 becoming the highest: 0x20000 gives 4,
    // 0x80000 gives 1, 0xC0000 gives 3. The index is written even when the read failed, so check
    // the result first.
    if (idx) *idx = ((v >> 17) & 1) << 2 | ((v >> 18) & 1) << 1 | ((v >> 19) & 1);
    return dxErrCode(r);
}

dxErrCode DxGetOpenBarPhy(DX_HANDLE h, int bar, std::uint32_t* addr) {
    if (!h || !addr) return DX_ERR_BAD_PARAMETER;
    std::uint32_t v = 0;
    // Base address registers start at 0x10, four bytes each, so bar 2 is at 0x18. The low four
    // bits of a memory bar are flags and are masked off: 0xF700000C becomes 0xF7000000.
    WDC_PciReadCfg(h->hDev, 0x10 + 4 * DWORD(bar), &v, 4);
    *addr = v & ~0xFu;
    return DX_SUCCESS;
}

dxErrCode DxSetPeerBarMap(DX_HANDLE h, std::uint32_t bar, std::uint32_t chip_addr) {
    if (!h || bar > h->dwAddrSpace) return DX_ERR_UNKNOWN;
    std::uint32_t dummy = 0;
    WDC_ReadDeviceBuf(h->hDev, bar, chip_addr, 0, &dummy);
    return DX_SUCCESS;
}

DWORD getVerboseCtl(DX_HANDLE h, VERBOSE_CTL* ctl) { return WDC_GET_VERBOSE_CTL(h ? h->hDev : nullptr, ctl); }
DWORD setVerboseCtl(DX_HANDLE h, VERBOSE_CTL* ctl) { return WDC_SET_VERBOSE_CTL(h ? h->hDev : nullptr, ctl); }
DWORD getRegisterBar_size(DX_HANDLE h, std::uint32_t* size) {
    return WDC_SpaceSize(h ? h->hDev : nullptr, 1, size);
}

bool IsValidDevice(WDC_DEVICE_HANDLE h) { return h && WDC_GetDevContext(h); }

// Clears the result first, which lets DxOpenGeneric reuse one struct for several ID pairs. Success
// can still mean no device, so callers also look at dwNumDevices.
dxErrCode DxScanPCI(DWORD vendor, DWORD device, WDC_PCI_SCAN_RESULT* result) {
    if (!result) return DX_ERR_BAD_PARAMETER;
    *result = WDC_PCI_SCAN_RESULT{};
    return WDC_PciScanDevices(vendor, device, result) == WD_STATUS_SUCCESS ? DX_SUCCESS
                                                                            : DX_ERR_PCI_SCAN_FAILED;
}

// One active space is enough here; the stricter need for two neighbouring ones is tested in
// DxOpenGeneric.
bool DxValidate(WDC_DEVICE_HANDLE h) {
    if (!h) return false;
    for (DWORD i = 0; i < h->dwNumAddrSpaces; ++i)
        if (WDC_AddrSpaceIsActive(h, i)) return true;
    return false;
}
