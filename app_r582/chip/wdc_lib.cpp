/*
 * Turns register, buffer, configuration, DMA and interrupt calls into requests on the /dev/dud
 * nodes. WDC_DriverOpen opens the nodes into the list in wdc_drv, and WDC_PciDeviceOpen then
 * builds a handle that stores a bus, slot and function but no descriptor. Calls that take such a
 * handle for device work look the node up again, so after the last WDC_DriverClose they fail
 * instead of using a closed descriptor. The list has no lock of its own in this code, so opening
 * and closing the driver must not overlap with other calls.
 */
#include "app_r582/chip/wdc_lib.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/chip/chip_device.h"
#include "platform/common/clock.h"
#include "platform/common/thread.h"
#include "protocol/r582_wire.h"

using namespace r582::dud;

// Outside WDC_DriverOpen the list is non-empty only while open_count is above 0.
wdc_driver wdc_drv = {"Zidizu Driver Name", 0, nullptr};
sem_t* wdc_lock = nullptr;

namespace {

r582::plat::ChipDevice& dev() { return r582::plat::chip_device(); }

void say(const char* text) { std::printf("Zidizu: %s\n", text); }

// devfn packs the slot into bits 3 to 7 and the function into bits 0 to 2: 0x1A is slot 3,
// function 2. All three numbers must match.
wdc_device* wdc_get_wdc_dev(DWORD bus, DWORD slot, DWORD function) {
    for (wdc_device* d = wdc_drv.wdc_dev; d; d = d->next)
        if (d->devs.bus == bus && ((d->devs.devfn >> 3) & 31) == slot && (d->devs.devfn & 7) == function)
            return d;
    return nullptr;
}

// Asked from any thread, also while another one enables or disables.
std::atomic_ref<std::uint32_t> int_enabled(wdc_device* d) { return std::atomic_ref(d->devs.intEnabled); }

// Null for a null handle, so that callers check once.
wdc_device* dev_of(WDC_DEVICE_HANDLE h) {
    return h ? wdc_get_wdc_dev(h->slot.dwBus, h->slot.dwSlot, h->slot.dwFunction) : nullptr;
}

// Also cleans up a half-built list when WDC_DriverOpen fails. Clearing the head makes later
// lookups return null rather than freed nodes.
void close_all() {
    for (wdc_device* d = wdc_drv.wdc_dev; d;) {
        wdc_device* next = d->next;
        dev().close(d->dud);
        delete d;
        d = next;
    }
    wdc_drv.wdc_dev = nullptr;
}

// Shared argument checks of the register and buffer functions.
enum class Access { bar_read, bar_write, buf_read, buf_write };

// Returns 0 with *found set, or WD_INVALID_HANDLE for every kind of refusal. The order matters:
// the handle and the space index are checked before pAddrDesc[space] is read. On a read, *out is
// zeroed only for a misaligned offset or an oversized length; the other refusals leave it as it
// was.
DWORD check_access(WDC_DEVICE_HANDLE h, DWORD space, DWORD offset, DWORD len, Access kind,
                   const char* name, std::uint32_t* out, wdc_device** found) {
    auto fail = [&](const char* text, bool print = true) {
        if (print) std::printf("Zidizu: %s %s\n", name, text);
        return DWORD(WD_INVALID_HANDLE);
    };
    bool bar = kind == Access::bar_read || kind == Access::bar_write;
    bool read = kind == Access::bar_read || kind == Access::buf_read;
    if (!h) return fail("pDev is null");
    if (space >= h->dwNumAddrSpaces) return fail("dwAddrSpace is too big");
    if (!h->pAddrDesc) return fail("pAddrDesc is null", kind != Access::buf_read);
    // Only register accesses are held to the size of the BAR; a buffer address is not compared
    // with it. A BAR of size 0 refuses every offset.
    if (bar && offset >= h->pAddrDesc[space].dwBytes) return fail("dwOffset is too big");
    // Offsets must be multiples of 4: 0x102 & 3 is 2 and is refused, 0x104 passes.
    if (offset & 3) {
        if (read && out) *out = 0;
        return fail("is not implemented");
    }
    // Limits a buffer transfer to 64 words before buffer_request copies them into its record.
    if (!bar && len > 256) {
        if (read && out) *out = 0;
        return fail("size too big");
    }
    *found = dev_of(h);
    if (!*found) return fail("wdc_get_wdc_dev failed", kind != Access::buf_write);
    return WD_STATUS_SUCCESS;
}

// Success means only that the device was found; the driver's own answer is not passed on, unlike
// in WDC_LockRAMAccess.
DWORD plain_request(WDC_DEVICE_HANDLE h, unsigned long request) {
    wdc_device* d = dev_of(h);
    if (!d) return WD_INVALID_HANDLE;
    dev().ioctl(d->dud, request, nullptr);
    return WD_STATUS_SUCCESS;
}

// Body of the interrupt thread: each successful wait leads to one handler call. It ends when
// bInterruptsActive is cleared or a wait fails. After a failed wait the device still counts as
// enabled until WDC_IntDisable joins the thread.
void* DudIntHandler(void* arg) {
    auto* data = static_cast<IntHanderData*>(arg);
    auto* pdev = static_cast<WDC_DEVICE*>(data->pData);
    pdev->sema_released.store(false);
    while (pdev->bInterruptsActive.load()) {
        if (dev().ioctl(data->fd, DUD_IOC_INT_WAIT, nullptr) != 0) break;
        if (data->funcIntHandler)
            data->funcIntHandler(data->pCallbackData ? data->pCallbackData : data->pData);
    }
    // The thread owns its argument once it has started. sema_released is set last, because
    // WDC_IntDisable polls it to learn that the loop is over.
    delete data;
    pdev->sema_released.store(true);
    return nullptr;
}

}  // namespace

const char* WD_DriverName() { return wdc_drv.drv_name; }

DWORD WDC_SetDebugOptions() { return 0; }

// Opens are counted. A repeated open returns WD_OPERATION_ALREADY_DONE, which is non-zero although
// the open counts, so it too needs its own WDC_DriverClose.
DWORD WDC_DriverOpen() {
    if (!wdc_lock) {
        wdc_lock = new (std::nothrow) sem_t;
        if (!wdc_lock) return WD_INSUFFICIENT_RESOURCES;
        // Starts at 1, that is, free. Closing the driver leaves it in place, so later opens find
        // it and skip this step.
        sem_init(wdc_lock, 0, 1);
    }
    if (wdc_drv.open_count > 0) {
        ++wdc_drv.open_count;
        return WD_OPERATION_ALREADY_DONE;
    }
    // Counted only once the nodes are open: a failed open must leave the
    // layer closed so that the next open tries again.
    wdc_device** tail = &wdc_drv.wdc_dev;
    // Nodes are probed from /dev/dud0 upwards until one fails to open, so a gap hides the nodes
    // behind it. If the very first one fails, the open still succeeds with an empty list, and a
    // scan then reports WD_DEVICE_NOT_FOUND.
    for (int n = 0;; ++n) {
        char path[32];
        std::snprintf(path, sizeof path, "/dev/dud%d", n);
        int fd = dev().open(path, O_RDWR);
        if (fd < 0) break;
        auto* d = new (std::nothrow) wdc_device{};
        if (!d) {
            // This descriptor is not on the list yet, so close_all would miss it.
            dev().close(fd);
            close_all();
            return WD_INSUFFICIENT_RESOURCES;
        }
        d->dud = fd;
        *tail = d;
        // Appending at the tail keeps the list in node order. The node is linked before its
        // information is requested, so that close_all also closes it if the request fails.
        tail = &d->next;
        if (dev().ioctl(fd, DUD_IOC_DEV_INFO, &d->devs) != 0) {
            close_all();
            return WD_INVALID_IOCTL;
        }
    }
    wdc_drv.open_count = 1;
    return WD_STATUS_SUCCESS;
}

// Only the close that brings the count to 0 closes the nodes. Surplus closes are accepted and
// change nothing.
DWORD WDC_DriverClose() {
    if (wdc_drv.open_count <= 0) return WD_STATUS_SUCCESS;
    if (--wdc_drv.open_count == 0) close_all();
    return WD_STATUS_SUCCESS;
}

// Needs an open driver, since it searches the list and not the bus. Matches beyond the 100 entries
// of the result arrays are dropped.
DWORD WDC_PciScanDevices(DWORD vendor, DWORD device, WDC_PCI_SCAN_RESULT* result) {
    if (!result) return WD_INVALID_HANDLE;
    result->dwNumDevices = 0;
    for (wdc_device* d = wdc_drv.wdc_dev; d && result->dwNumDevices < 100; d = d->next) {
        if (d->devs.vendor != vendor || d->devs.device != device) continue;
        DWORD k = result->dwNumDevices++;
        result->deviceId[k] = {vendor, device};
        result->deviceSlot[k] = {d->devs.bus, (d->devs.devfn >> 3) & 31, d->devs.devfn & 7};
    }
    return result->dwNumDevices ? WD_STATUS_SUCCESS : WD_DEVICE_NOT_FOUND;
}

// The caller fills in pciSlot and gets Card back as the bus, one item per BAR, then the interrupt.
// Three BARs give items 0 to 4 and dwItems 5; six BARs, the most possible, use 8 of the 20 places.
DWORD WDC_PciGetDeviceInfo(WD_PCI_CARD_INFO* info) {
    wdc_device* d = info ? wdc_get_wdc_dev(info->pciSlot.dwBus, info->pciSlot.dwSlot,
                                           info->pciSlot.dwFunction)
                         : nullptr;
    if (!d) {
        say("WDC_PciGetDeviceInfo wdc_get_wdc_dev failed");
        return WD_INVALID_HANDLE;
    }
    WD_CARD& c = info->Card;
    c = WD_CARD{};
    DWORD k = 0;
    c.Item[k].item = ITEM_BUS;
    c.Item[k].I.Bus = {WD_BUS_PCI, d->devs.bus, d->devs.devfn};
    ++k;
    // Stops at the first BAR without a base address, so BARs behind a gap are not listed. BAR i
    // therefore always lands in item i + 1.
    for (DWORD i = 0; i < 6 && d->devs.base_addr[i]; ++i, ++k) {
        WD_ITEMS& it = c.Item[k];
        if (d->devs.is_memory[i]) {
            it.item = ITEM_MEMORY;
            it.I.Mem.dwPhysicalAddr = d->devs.base_addr[i];
            it.I.Mem.dwBytes = d->devs.size[i];
            it.I.Mem.dwBar = i;
        } else {
            it.item = ITEM_IO;
            it.I.IO = {d->devs.base_addr[i], d->devs.size[i], i};
        }
    }
    // Only the kind is set; no interrupt number is filled in.
    c.Item[k].item = ITEM_INTERRUPT;
    ++k;
    c.dwItems = k;
    return WD_STATUS_SUCCESS;
}

// Builds a handle for the device at info->pciSlot. *out is written only on success, and the handle
// must be given back through WDC_PciDeviceClose. The id and slot come from the driver's record,
// not from the caller's.
DWORD WDC_PciDeviceOpen(WDC_DEVICE_HANDLE* out, const WD_PCI_CARD_INFO* info, void* ctx) {
    if (!out || !info) return WD_INVALID_HANDLE;
    auto* p = new (std::nothrow) WDC_DEVICE{};
    if (!p) {
        say("WDC_PciDeviceOpen malloc failed 1");
        return WD_INSUFFICIENT_RESOURCES;
    }
    wdc_device* d = wdc_get_wdc_dev(info->pciSlot.dwBus, info->pciSlot.dwSlot, info->pciSlot.dwFunction);
    if (!d) {
        delete p;
        say("WDC_PciDeviceOpen wdc_get_wdc_dev failed");
        return WD_INVALID_HANDLE;
    }
    p->id = {d->devs.vendor, d->devs.device};
    p->slot = {d->devs.bus, (d->devs.devfn >> 3) & 31, d->devs.devfn & 7};
    DWORD n = 0;
    while (n < 6 && d->devs.base_addr[n]) ++n;
    // Counted by the same rule as in WDC_PciGetDeviceInfo. With no BARs pAddrDesc stays null, and
    // check_access refuses every space index before it would read it.
    p->dwNumAddrSpaces = n;
    if (n) {
        p->pAddrDesc = new (std::nothrow) WDC_ADDR_DESC[n]{};
        if (!p->pAddrDesc) {
            delete p;
            say("WDC_PciDeviceOpen malloc failed 2");
            return WD_INSUFFICIENT_RESOURCES;
        }
    }
    for (DWORD i = 0; i < n; ++i) {
        WDC_ADDR_DESC& a = p->pAddrDesc[i];
        a.dwAddrSpace = i;
        a.fIsMemory = d->devs.is_memory[i];
        // Item 0 of the card is the bus, so BAR i is item i + 1.
        a.dwItemIndex = i + 1;
        a.dwBytes = d->devs.size[i];
        a.kptAddr = d->devs.kernel_addr[i];
        // I/O BARs and BARs of size 0 are not mapped. A failed mapping does not fail the open: the
        // pointer just stays null, as register calls go through requests to the driver.
        if (a.fIsMemory && a.dwBytes) {
            void* m = dev().mmap_at(a.dwBytes, PROT_READ | PROT_WRITE, MAP_SHARED, d->dud,
                                    d->devs.base_addr[i]);
            // Nothing of this system accesses the chip through the mapping.
            a.dwUserDirectMemAddr = m == MAP_FAILED ? nullptr : m;
        }
    }
    // Copied as the caller passed it, so info should already have been through
    // WDC_PciGetDeviceInfo.
    p->cardReg.Card = info->Card;
    p->pCtx = ctx;
    *out = p;
    return WD_STATUS_SUCCESS;
}

// Call WDC_IntDisable first: the interrupt thread uses flags inside this object until it ends. The
// node's descriptor stays open, as it belongs to the driver list.
DWORD WDC_PciDeviceClose(WDC_DEVICE_HANDLE h) {
    if (!h) return WD_INVALID_HANDLE;
    for (DWORD i = 0; i < h->dwNumAddrSpaces; ++i)
        if (h->pAddrDesc[i].dwUserDirectMemAddr)
            dev().munmap(h->pAddrDesc[i].dwUserDirectMemAddr, h->pAddrDesc[i].dwBytes);
    delete[] h->pAddrDesc;
    delete h;
    return WD_STATUS_SUCCESS;
}

void* WDC_GetDevContext(WDC_DEVICE_HANDLE h) { return h ? h->pCtx : nullptr; }

bool WDC_AddrSpaceIsActive(WDC_DEVICE_HANDLE h, DWORD space) {
    return h && space < h->dwNumAddrSpaces && h->pAddrDesc[space].dwBytes != 0;
}

DWORD WDC_SpaceSize(WDC_DEVICE_HANDLE h, DWORD space, DWORD* size) {
    if (!h || !size || space >= h->dwNumAddrSpaces || h->pAddrDesc[space].dwAddrSpace == 0)
        return WD_INVALID_HANDLE;
    *size = h->pAddrDesc[space].dwBytes;
    return WD_STATUS_SUCCESS;
}

DWORD WDC_ReadBAR32(WDC_DEVICE_HANDLE h, DWORD space, DWORD offset, std::uint32_t* val) {
    wdc_device* d;
    if (DWORD st = check_access(h, space, offset, 4, Access::bar_read, "WDC_ReadBAR32", val, &d)) return st;
    dx83xx_access a{};
    a.offset = offset;
    a.length = 4;
    a.dwAddrSpace = space;
    // The request is sent even when val is null, for a read whose value is not wanted. If it
    // fails, *val keeps its old content.
    if (dev().ioctl(d->dud, DUD_IOC_BAR32_READ, &a) != 0) return WD_INVALID_IOCTL;
    if (val) *val = a.wdata[0];
    return WD_STATUS_SUCCESS;
}

DWORD WDC_WriteBAR32(WDC_DEVICE_HANDLE h, DWORD space, DWORD offset, std::uint32_t val) {
    wdc_device* d;
    if (DWORD st = check_access(h, space, offset, 4, Access::bar_write, "WDC_WriteBAR32", nullptr, &d))
        return st;
    dx83xx_access a{};
    a.offset = offset;
    a.length = 4;
    a.dwAddrSpace = space;
    a.wdata[0] = val;
    return dev().ioctl(d->dud, DUD_IOC_BAR32_WRITE, &a) == 0 ? WD_STATUS_SUCCESS : WD_INVALID_IOCTL;
}

namespace {
// Buffer requests: up to 32 bytes in the short record, else the long one.
DWORD buffer_request(wdc_device* d, bool write, DWORD space, DWORD addr, DWORD len, std::uint32_t* words) {
    // Rounds up to whole words: 5 bytes become 2 words. The caller's array must hold the rounded
    // size, because a read then writes 8 bytes into it.
    DWORD nw = (len + 3) / 4;
    if (len <= 32) {
        dx83xx_access a{};
        a.offset = addr;
        a.length = len;
        a.dwAddrSpace = space;
        // A length of 0 copies nothing but still sends the request.
        if (write && len) std::memcpy(a.wdata, words, nw * 4);
        if (dev().ioctl(d->dud, write ? DUD_IOC_BUF_WRITE : DUD_IOC_BUF_READ, &a) != 0) return WD_INVALID_IOCTL;
        if (!write) std::memcpy(words, a.wdata, nw * 4);
        return WD_STATUS_SUCCESS;
    }
    // Reached for 33 to 256 bytes, at most 64 words. On a read, the caller's words change only
    // after the driver reported success.
    dx83xx_buf_access b{};
    b.offset = addr;
    b.length = len;
    b.dwAddrSpace = space;
    if (write) std::memcpy(b.wdata, words, nw * 4);
    if (dev().ioctl(d->dud, write ? DUD_IOC_BUF_WRITE_LONG : DUD_IOC_BUF_READ_LONG, &b) != 0)
        return WD_INVALID_IOCTL;
    if (!write) std::memcpy(words, b.wdata, nw * 4);
    return WD_STATUS_SUCCESS;
}
}  // namespace

DWORD WDC_ReadDeviceBuf(WDC_DEVICE_HANDLE h, DWORD space, DWORD addr, DWORD len, std::uint32_t* words) {
    wdc_device* d;
    if (DWORD st = check_access(h, space, addr, len, Access::buf_read, "WDC_ReadDeviceBuf", words, &d))
        return st;
    return buffer_request(d, false, space, addr, len, words);
}

DWORD WDC_WriteDeviceBuf(WDC_DEVICE_HANDLE h, DWORD space, DWORD addr, DWORD len,
                         const std::uint32_t* words) {
    wdc_device* d;
    if (DWORD st = check_access(h, space, addr, len, Access::buf_write, "WDC_WriteDeviceBuf", nullptr, &d))
        return st;
    // The cast is harmless: in the write direction buffer_request only copies from words.
    return buffer_request(d, true, space, addr, len, const_cast<std::uint32_t*>(words));
}

// Returns -1 if the device is not found, otherwise whatever the device layer returns. Unlike the
// buffer calls, it checks neither alignment nor length here.
long WDC_Read(WDC_DEVICE_HANDLE h, std::uint64_t offset, void* buf, std::size_t len) {
    wdc_device* d = dev_of(h);
    return d ? dev().read_at(d->dud, offset, buf, len) : -1;
}

long WDC_Write(WDC_DEVICE_HANDLE h, std::uint64_t offset, const void* buf, std::size_t len) {
    wdc_device* d = dev_of(h);
    return d ? dev().write_at(d->dud, offset, buf, len) : -1;
}

// Takes 1 to 32 bytes. Only a leading whole word is converted to host order; later bytes, and
// reads shorter than 4 bytes, come back as the driver delivered them. On failure data is
// unchanged.
DWORD WDC_PciReadCfg(WDC_DEVICE_HANDLE h, DWORD offset, void* data, DWORD bytes) {
    wdc_device* d = dev_of(h);
    if (!d || !data || bytes == 0 || bytes > 32) {
        say("WDC_PciReadCfg invalid handle");
        return WD_INVALID_HANDLE;
    }
    dx83xx_access a{};
    a.offset = offset;
    a.length = bytes;
    std::memcpy(a.data, data, bytes);
    if (dev().ioctl(d->dud, DUD_IOC_PCI_CFG_READ, &a) != 0) return WD_INVALID_IOCTL;
    // Configuration space is little-endian: the first word becomes its value.
    if (bytes >= 4)
        a.wdata[0] = r582::load_u32(a.data, r582::WordOrder::little);
    std::memcpy(data, a.data, bytes);
    return WD_STATUS_SUCCESS;
}

DWORD WDC_PciWriteCfg(WDC_DEVICE_HANDLE h, DWORD offset, void* data, DWORD bytes) {
    wdc_device* d = dev_of(h);
    if (!d || !data || bytes == 0 || bytes > 32) {
        say("WDC_PciWriteCfg invalid handle");
        return WD_INVALID_HANDLE;
    }
    dx83xx_access a{};
    a.offset = offset;
    a.length = bytes;
    std::memcpy(a.data, data, bytes);
    if (dev().ioctl(d->dud, DUD_IOC_PCI_CFG_WRITE, &a) != 0) return WD_INVALID_IOCTL;
    // The record is copied back after the request, so data is overwritten with what the driver
    // left there and must be writable.
    std::memcpy(data, a.data, bytes);
    return WD_STATUS_SUCCESS;
}

// Gets a buffer from the driver and maps it into the process. On success the caller owns *out
// until WDC_DMABufUnlock; on failure *out is untouched and each step undoes the earlier ones.
DWORD WDC_DMAContigBufLock(WDC_DEVICE_HANDLE h, DWORD options, DWORD size, WD_DMA** out) {
    wdc_device* d = dev_of(h);
    if (!d || !out) {
        say("WDC_DMAContigBufLock invalid handle");
        return WD_INVALID_HANDLE;
    }
    auto* dma = new (std::nothrow) WD_DMA{};
    auto* rec = new (std::nothrow) dx83xx_dma_buf{};
    if (!dma || !rec) {
        delete dma;
        delete rec;
        say("WDC_DMAContigBufLock malloc failed");
        return WD_INSUFFICIENT_RESOURCES;
    }
    rec->options = options;
    rec->size = size;
    if (dev().ioctl(d->dud, DUD_IOC_DMA_LOCK, rec) != 0) {
        delete dma;
        delete rec;
        return WD_INVALID_IOCTL;
    }
    // The size and physical address are taken from the record after the request, so the driver's
    // answer counts and not the size asked for. The physical address serves as the mapping offset.
    void* m = dev().mmap_at(rec->size, PROT_READ | PROT_WRITE, MAP_SHARED, d->dud, rec->pa);
    if (m == MAP_FAILED) {
        // Without a mapping the buffer is of no use: give it back.
        dev().ioctl(d->dud, DUD_IOC_DMA_UNLOCK, rec);
        delete dma;
        delete rec;
        return WD_INSUFFICIENT_RESOURCES;
    }
    dma->hDma = rec;
    dma->pKernelAddr = rec->va;
    dma->dwBytes = rec->size;
    dma->pUserAddr = m;
    // The record's 32-bit field can hold the mapping only where pointers fit.
    auto addr = reinterpret_cast<std::uintptr_t>(m);
    // An address such as 0x7F0000000000 does not fit and is stored as 0; pUserAddr keeps the full
    // pointer.
    rec->ua = addr <= 0xFFFFFFFFu ? std::uint32_t(addr) : 0;
    dma->Page[0].pPhysicalAddr = rec->pa;
    dma->Page[0].dwBytes = rec->size;
    // Keeping the descriptor lets the sync and unlock calls work without a device handle. The
    // buffer must therefore be unlocked before the last WDC_DriverClose closes that descriptor.
    dma->hCard = d->dud;
    *out = dma;
    return WD_STATUS_SUCCESS;
}

DWORD WDC_DMABufUnlock(WD_DMA* dma) {
    if (!dma || !dma->hDma) {
        say("WDC_DMABufUnlock invalid handle");
        return WD_INVALID_HANDLE;
    }
    // The mapping goes before the driver releases the memory. The pointer is cleared so that a
    // retry after a failed request does not unmap twice; in that case dma stays allocated.
    if (dma->pUserAddr) {
        dev().munmap(dma->pUserAddr, dma->dwBytes);
        dma->pUserAddr = nullptr;
    }
    if (dev().ioctl(dma->hCard, DUD_IOC_DMA_UNLOCK, dma->hDma) != 0) return WD_INVALID_IOCTL;
    delete dma->hDma;
    delete dma;
    return WD_STATUS_SUCCESS;
}

// Always covers the whole record; there is no way to pass a part of the buffer.
DWORD WDC_DMASyncCpu(WD_DMA* dma) {
    if (!dma || !dma->hDma) return WD_INVALID_HANDLE;
    return dev().ioctl(dma->hCard, DUD_IOC_DMA_SYNC_CPU, dma->hDma) == 0 ? WD_STATUS_SUCCESS
                                                                          : WD_INVALID_IOCTL;
}

DWORD WDC_DMASyncIo(WD_DMA* dma) {
    if (!dma || !dma->hDma) return WD_INVALID_HANDLE;
    return dev().ioctl(dma->hCard, DUD_IOC_DMA_SYNC_IO, dma->hDma) == 0 ? WD_STATUS_SUCCESS
                                                                         : WD_INVALID_IOCTL;
}

// Starts one thread per device that waits for interrupts and calls handler. The handler receives
// callback_data or, if that is null, h itself, since h takes the place of data below.
DWORD WDC_IntEnable(WDC_DEVICE_HANDLE h, INT_HANDLER handler, void* data, void* callback_data) {
    if (!h) {
        say("WDC_IntEnable handle");
        return WD_INVALID_HANDLE;
    }
    wdc_device* d = dev_of(h);
    if (!d) {
        say("WDC_IntEnable wdc_get_wdc_dev failed");
        return WD_INVALID_HANDLE;
    }
    // Already enabled: the call succeeds, but the handler passed now is not installed.
    if (int_enabled(d).load()) return WD_STATUS_SUCCESS;
    auto* arg = new (std::nothrow) IntHanderData{d->dud, handler, data, callback_data};
    if (!arg) {
        say("WDC_IntEnable calloc failed");
        return WD_INSUFFICIENT_RESOURCES;
    }
    // The thread reads its flags through the device object.
    arg->pData = h;
    // Both flags are set before the thread exists; otherwise it could find bInterruptsActive false
    // and quit at once.
    h->bInterruptsActive.store(true);
    h->sema_released.store(false);
    r582::plat::ThreadSpec spec;
    spec.name = "DudIntHandler";
    if (r582::plat::thread_create(&h->thread_handle, spec, DudIntHandler, arg) != 0) {
        say("WDC_IntEnable pthread_create failed");
        // Without a thread nobody else frees the argument.
        delete arg;
        h->bInterruptsActive.store(false);
        return WD_INSUFFICIENT_RESOURCES;
    }
    int_enabled(d).store(1);
    return WD_STATUS_SUCCESS;
}

// Must be called with the handle that enabled the interrupts, because the flags and the thread id
// live there while the enabled mark belongs to the device. It must not be called from the handler:
// it waits for the very thread the handler runs on.
DWORD WDC_IntDisable(WDC_DEVICE_HANDLE h) {
    wdc_device* d = dev_of(h);
    if (!d || !int_enabled(d).load()) return WD_STATUS_SUCCESS;
    h->bInterruptsActive.store(false);
    // Repeated because the thread may have checked its flag just before it was cleared and enter
    // its wait after the first request. The pause between tries is 100 us.
    while (!h->sema_released.load()) {
        dev().ioctl(d->dud, DUD_IOC_INT_DISABLE, nullptr);
        if (!h->sema_released.load()) r582::plat::sleep_ns(100000);
    }
    int_enabled(d).store(0);
    // The loop is over by now, so the join is short; it releases the thread's resources.
    pthread_join(h->thread_handle, nullptr);
    return WD_STATUS_SUCCESS;
}

bool WDC_IntIsEnabled(WDC_DEVICE_HANDLE h) {
    wdc_device* d = dev_of(h);
    // The mark is kept per device, so two handles for the same slot give the same answer.
    return d && int_enabled(d).load();
}

DWORD WDC_LockDMAAccess(WDC_DEVICE_HANDLE h) { return plain_request(h, DUD_IOC_DMA_ACCESS_LOCK); }
DWORD WDC_UnlockDMAAccess(WDC_DEVICE_HANDLE h) { return plain_request(h, DUD_IOC_DMA_ACCESS_UNLOCK); }
// The chip initialisation must know whether it holds the chip's RAM: a
// refusal is reported.
DWORD WDC_LockRAMAccess(WDC_DEVICE_HANDLE h) {
    wdc_device* d = dev_of(h);
    if (!d) return WD_INVALID_HANDLE;
    return dev().ioctl(d->dud, DUD_IOC_RAM_LOCK, nullptr) == 0 ? WD_STATUS_SUCCESS : WD_INVALID_IOCTL;
}
DWORD WDC_UnlockRAMAccess(WDC_DEVICE_HANDLE h) { return plain_request(h, DUD_IOC_RAM_UNLOCK); }

// A refusal by the driver comes back as plain 1, not as a WD_ code, so callers should test for
// non-zero.
static DWORD alarm_request(WDC_DEVICE_HANDLE h, unsigned long request, const char* text) {
    wdc_device* d = dev_of(h);
    if (!d) return WD_INVALID_HANDLE;
    if (dev().ioctl(d->dud, request, nullptr) != 0) {
        say(text);
        return 1;
    }
    return WD_STATUS_SUCCESS;
}

DWORD WDC_AlarmSet(WDC_DEVICE_HANDLE h) {
    return alarm_request(h, DUD_IOC_ALARM_SET, "WDC_AlarmSet error!");
}

DWORD WDC_AlarmClear(WDC_DEVICE_HANDLE h) {
    return alarm_request(h, DUD_IOC_ALARM_CLEAR, "WDC_AlarmClear error!");
}

DWORD WDC_AlarmCheckFlag(WDC_DEVICE_HANDLE h, std::uint8_t* flag) {
    wdc_device* d = dev_of(h);
    if (!d || !flag) {
        say("WDC_AlarmCheckFlag invalid handle");
        return WD_INVALID_HANDLE;
    }
    // The flag comes back in the first byte of the record; *flag is written only on success.
    dx83xx_access a{};
    if (dev().ioctl(d->dud, DUD_IOC_ALARM_CHECK, &a) != 0) {
        say("WDC_AlarmCheckFlag error!");
        return WD_INVALID_IOCTL;
    }
    *flag = a.data[0];
    return WD_STATUS_SUCCESS;
}

// ctl goes to the driver in place, for reading or filling depending on the request. Two texts are
// passed so that the log tells a null parameter from an unknown device.
static DWORD verbose_request(WDC_DEVICE_HANDLE h, WDC_VERBOSE_CTL* ctl, unsigned long request,
                             const char* null_text, const char* dev_text) {
    if (!ctl) {
        say(null_text);
        return WD_INVALID_HANDLE;
    }
    wdc_device* d = dev_of(h);
    if (!d) {
        say(dev_text);
        return WD_INVALID_HANDLE;
    }
    return dev().ioctl(d->dud, request, ctl) == 0 ? WD_STATUS_SUCCESS : WD_INVALID_IOCTL;
}

DWORD WDC_SET_VERBOSE_CTL(WDC_DEVICE_HANDLE h, WDC_VERBOSE_CTL* ctl) {
    return verbose_request(h, ctl, DUD_IOC_SET_VERBOSE, "WDC_SET_VERBOSE_CTL parameter is null",
                           "WDC_Set_Verboser wdc_get_wdc_dev failed");
}

DWORD WDC_GET_VERBOSE_CTL(WDC_DEVICE_HANDLE h, WDC_VERBOSE_CTL* ctl) {
    return verbose_request(h, ctl, DUD_IOC_GET_VERBOSE, "WDC_GET_VERBOSE_CTL parameter is null",
                           "WDC_Get_Verboser wdc_get_wdc_dev failed");
}

DWORD WDC_Test(WDC_DEVICE_HANDLE h, DWORD space, DWORD offset, std::uint32_t value) {
    wdc_device* d;
    // Goes through the checks of a register write, so the offset must be aligned and inside the
    // BAR.
    if (DWORD st = check_access(h, space, offset, 4, Access::bar_write, "WDC_Test()", nullptr, &d)) return st;
    dx83xx_access a{};
    a.offset = offset;
    a.dwAddrSpace = space;
    a.wdata[0] = value;
    return dev().ioctl(d->dud, DUD_IOC_TEST, &a) == 0 ? WD_STATUS_SUCCESS : WD_INVALID_IOCTL;
}

const char* Stat2Str() { return "not implemented"; }

void SleepWrapper(std::uint32_t us) { r582::plat::sleep_ns(std::int64_t(us) * 1000); }
