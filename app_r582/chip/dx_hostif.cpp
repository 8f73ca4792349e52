/*
 * Opens the interface that chip firmware publishes in memory and answers lookups in it. Opening
 * waits for the directory and then for the system structure's ready bit, copies the directory into
 * the handle's table of tags and addresses, and last creates semaphores and, if asked, the error
 * thread. Lookups by tag use that table alone, while channel lookups read the channel from the
 * chip each time and walk its list of component addresses. Closing stops the thread before it
 * releases what the thread may use.
 */
#include "app_r582/chip/dx_hostif.h"

#include <cstdio>
#include <memory>
#include <new>

#include "app_r582/chip/dx_memory.h"
#include "platform/common/clock.h"

namespace {

void err(const char* text) { std::fputs(text, stderr); }

// Whole seconds, so a limit of 6 ends after more than 6 and at most about 7: started at 10.9 the
// deadline is 16, and it is passed at 17.0.
std::int64_t mono_seconds() { return r582::plat::now_ns() / 1000000000; }

// Returns a pointer into the catalogue itself, or null for a tag the host does not know.
const cw_tag_info* catalogue_entry(std::uint32_t id) {
    for (const cw_tag_info& t : cw_catalogue)
        if (t.id == id) return &t;
    return nullptr;
}

dxErrCode read_word(DX_HANDLE dx, std::uint32_t addr, std::uint32_t* w) { return DxRead(dx, addr, 4, w); }

// These three kinds carry the component list at the same offsets within their status part, which
// lets one set of functions walk them all.
bool is_channel_tag(std::uint32_t id) {
    return id == cw_tag("CNL") || id == cw_tag("ICH") || id == cw_tag("OCH");
}

// Reads a channel instance whole in the host's layout (taken to be the chip's).
dxErrCode read_channel(DX_HOSTIF_HANDLE host, std::uint32_t type, std::uint32_t index,
                       std::unique_ptr<cw_output_channel_st>& buf, std::size_t* config_size) {
    int e = DxHostIFFindIDIndex(host, type);
    if (e < 0 || index >= std::uint32_t(host->entries[e].nStructs)) return DX_ERR_BAD_PARAMETER;
    // Status follows config, so this size is where the status offsets start; it differs by channel
    // type and is handed back for that reason.
    std::size_t cfg = type == cw_tag("CNL") ? cw_channel_st::config_size
                      : type == cw_tag("ICH") ? cw_input_channel_st::config_size
                                             : cw_output_channel_st::config_size;
    std::size_t total = type == cw_tag("CNL") ? sizeof(cw_channel_st)
                        : type == cw_tag("ICH") ? sizeof(cw_input_channel_st)
                                               : sizeof(cw_output_channel_st);
    // One buffer type serves all three kinds, so cw_output_channel_st must stay at least as large
    // as the other two: DxRead fills `total` bytes of it.
    buf = std::make_unique<cw_output_channel_st>();
    *config_size = cfg;
    return DxRead(host->dx, host->entries[e].addr[index], std::uint32_t(total), buf->words());
}

}  // namespace

// A null host gives -1 like an unknown tag, so callers need only the one test. If a tag is listed
// twice, the first entry wins.
int DxHostIFFindIDIndex(DX_HOSTIF_HANDLE host, std::uint32_t ID) {
    if (!host) return -1;
    for (int i = 0; i < host->nEntries; ++i)
        if (host->entries[i].ID == ID) return i;
    return -1;
}

// 0 covers a null host, an unknown tag and a tag listed without instances.
int DxHostIFStructureGetNum(DX_HOSTIF_HANDLE host, std::uint32_t ID) {
    int i = DxHostIFFindIDIndex(host, ID);
    return i < 0 ? 0 : host->entries[i].nStructs;
}

void DxHostIFSetStructureSizes(DX_HOSTIF_HANDLE host) {
    for (int i = 0; i < host->nEntries; ++i) {
        hostIF_struct_desc& e = host->entries[i];
        // The chip packs both sizes in one word: 0x00400120 means 0x120 bytes of config and 0x40
        // of status.
        e.boardConfigSize = e.boardSize & 0xFFFF;
        e.boardStatusSize = e.boardSize >> 16;
        // A tag missing from the catalogue is treated as one word of config and one of status.
        e.driverConfigSize = 4;
        e.driverStatusSize = 4;
        if (const cw_tag_info* t = catalogue_entry(e.ID)) {
            e.driverConfigSize = t->config_size;
            e.driverStatusSize = t->status_size;
            // An exact match with the legacy word replaces the split above by the catalogue's
            // sizes; a legacy word of 0 means the structure has none.
            if (t->legacy_word && t->legacy_word == e.boardSize) {
                e.boardConfigSize = t->legacy_config;
                e.boardStatusSize = t->legacy_status;
            }
        }
        // The smaller size is the part both sides know, for firmware and host that differ in
        // structure length.
        e.minConfigSize = std::min(e.boardConfigSize, e.driverConfigSize);
        e.minStatusSize = std::min(e.boardStatusSize, e.driverStatusSize);
        e.driverSize = e.driverConfigSize + e.driverStatusSize;
    }
}

dxErrCode DxHostIFHostIFOpen(DX_HANDLE dx, int errCheck, DX_HOSTIF_HANDLE* pHost) {
    if (!dx || !pHost) return DX_ERR_BAD_PARAMETER;
    // Comes before the first read here, and stays in force on dx after this function returns, also
    // when opening fails.
    DxSetEndianSwap(dx, 1);
    // Owned by a unique_ptr until the end, so each early return frees the memory; semaphores need
    // their own cleanup below.
    std::unique_ptr<dx_hostIF> host(new (std::nothrow) dx_hostIF{});
    auto dir = std::unique_ptr<cw_directory_st>(new (std::nothrow) cw_directory_st{});
    if (!host || !dir) return DX_ERR_MEMORY_ALLOCATION_FAILED;

    std::int64_t deadline = mono_seconds() + 6;
    for (;;) {
        if (dxErrCode r = read_word(dx, CW_DIRECTORY_POINTER, &host->dirAddr)) return r;
        // The time limit is looked at first, as the firmware's own host does.
        if (mono_seconds() > deadline) {
            err("ERROR: timeout waiting for directory address\n");
            return DX_ERR_TIMEOUT;
        }
        // A zero pointer means the directory is not published yet; the loop reads again without
        // pausing.
        if (host->dirAddr) break;
    }
    std::uint32_t tag = 0;
    if (dxErrCode r = read_word(dx, host->dirAddr, &tag)) return r;
    // A nonzero pointer alone proves little, so the first word there must be the directory tag
    // before any offset in it is used.
    if (tag != CW_TAG_DIR) return DX_ERR_INVALID_ID;

    auto read_dir = [&]() { return DxRead(dx, host->dirAddr, sizeof(cw_directory_st), dir->words()); };
    deadline = mono_seconds() + 4;
    // Lives outside the loop: if a later pass finds no system entry, the status read last is
    // tested again.
    cw_system_st sys{};
    for (bool first = true;; first = false) {
        if (dxErrCode r = read_dir()) return r;
        std::uint32_t sys_addr = 0;
        bool found = false;
        for (std::size_t i = 0; i < cw_dir::kEntries; ++i) {
            std::size_t e = cw_dir::entries + i * cw_dir::kEntrySize;
            if (dir->cfg(e + cw_dir::e_u32ID) == cw_tag("SYS") && dir->cfg(e + cw_dir::e_u32Count) > 0) {
                sys_addr = dir->cfg(e + cw_dir::e_array);
                found = true;
                break;
            }
        }
        // A missing system structure is fatal only on the first pass; later passes keep polling
        // until the deadline.
        if (!found && first) {
            err("ERROR: could not find system structure\n");
            return DX_ERR_UNKNOWN;
        }
        if (found) {
            if (dxErrCode r = DxRead(dx, sys_addr, sizeof(cw_system_st), sys.words())) {
                err("ERROR: could not read system structure\n");
                return r;
            }
        }
        // Tested before the ready bit, so a bit first seen after the deadline still counts as a
        // timeout.
        if (mono_seconds() > deadline) {
            err("ERROR: timeout waiting for hostIF setup complete bit\n");
            return DX_ERR_TIMEOUT;
        }
        if (sys.sts(cw_sys::s_u32Status) & cw_sys::kStatusReady) break;
    }

    host->nEntries = 0;
    host->dx = dx;
    // Read again because the copy from the last pass was taken before the ready bit was seen, and
    // entries may have been filled in between.
    if (dxErrCode r = read_dir()) return r;
    for (std::size_t i = 0; i < cw_dir::kEntries; ++i) {
        std::size_t e = cw_dir::entries + i * cw_dir::kEntrySize;
        std::uint32_t id = dir->cfg(e + cw_dir::e_u32ID);
        // Unused entries may lie between used ones, so the scan goes on instead of stopping here.
        if (!id) continue;
        std::uint32_t count = dir->cfg(e + cw_dir::e_u32Count);
        // The handle's tables hold 238 instances and 64 tags, one of them
        // the directory's own: refuse what does not fit.
        if (count > cw_dir::kMaxInstances) {
            std::fprintf(stderr, "ERROR: structure 0x%x lists %u instances\n", id, count);
            return DX_ERR_INVALID_ID;
        }
        if (host->nEntries >= DX_HOSTIF_MAX_ENTRIES - 1) {
            err("ERROR: structure directory is full\n");
            return DX_ERR_ARRAY_TOO_SMALL;
        }
        hostIF_struct_desc& d = host->entries[host->nEntries++];
        d.ID = id;
        d.nStructs = std::int32_t(count);
        for (std::uint32_t k = 0; k < count; ++k) d.addr[k] = dir->cfg(e + cw_dir::e_array + 4 * k);
        // Only the first instance is asked for its size, which then stands for all instances of
        // the tag.
        if (count > 0)
            if (dxErrCode r = read_word(dx, d.addr[0] + cw_hdr::u32Size, &d.boardSize)) return r;
    }
    // Must run before the directory's own entry is added: that entry's boardSize is a plain byte
    // count, not two packed halves, and its sizes are set by hand.
    DxHostIFSetStructureSizes(host.get());
    hostIF_struct_desc& d = host->entries[host->nEntries++];
    d.ID = dir->cfg(cw_dir::u32ID);
    d.nStructs = 1;
    d.addr[0] = host->dirAddr;
    d.boardSize = d.boardConfigSize = d.driverConfigSize = d.minConfigSize = d.driverSize =
        sizeof(cw_directory_st);
    d.boardStatusSize = d.driverStatusSize = d.minStatusSize = 0;

    host->errCheck = errCheck;
    host->alarmServeCount = host->systemAlarmCount = 0;
    for (int i = 0; i < DX_HOSTIF_MAX_INSTANCES; ++i) {
        host->semSetHdls[i] = nullptr;
        host->semSetIDs[i] = -1;
    }
    // One semaphore for each CFG instance, at the same index as the instance.
    int slots = DxHostIFStructureGetNum(host.get(), cw_tag("CFG"));
    for (int i = 0; i < slots && i < DX_HOSTIF_MAX_INSTANCES; ++i) DxUtilSemCreate(&host->semSetHdls[i]);
    // Freeing the host does not delete these semaphores, so each failure path from here on has to
    // call this.
    auto drop_slot_sems = [&] {
        for (int i = 0; i < slots && i < DX_HOSTIF_MAX_INSTANCES; ++i) DxUtilSemDelete(&host->semSetHdls[i]);
    };
    host->errorRun.store(0);
    // The error thread starts last: it serves the handle at once, so every
    // field it reads must be set before.
    if (errCheck) {
        if (dxErrCode r = DxUtilSemCreate(&host->errorSem)) {
            drop_slot_sems();
            return r;
        }
        if (dxErrCode r = DxIntSemTypeAttach(dx, host->errorSem, DX_INT_SEM_TYPE_ERROR, &host->errorSemID)) {
            err("ERROR: could not attach error interrupt sem\n");
            DxUtilSemDestroy(&host->errorSem);
            drop_slot_sems();
            return r;
        }
        // Raised before the thread starts, so that the thread cannot see the 0 stored above.
        host->errorRun.store(1);
        if (dxErrCode r = DxUtilThreadStart(&host->errorThread, DxHostIFErrorCheckISR, host.get())) {
            err("ERROR: could not start error thread\n");
            host->errorRun.store(0);
            // Undone in reverse order: the semaphore leaves the interrupt table before it is
            // destroyed.
            DxIntSemDetach(dx, host->errorSem, host->errorSemID);
            DxUtilSemDestroy(&host->errorSem);
            drop_slot_sems();
            return r;
        }
    }
    *pHost = host.release();
    return DX_SUCCESS;
}

dxErrCode DxHostIFHostIFClose(DX_HOSTIF_HANDLE* pHost) {
    if (!pHost || !*pHost) return DX_ERR_BAD_PARAMETER;
    DX_HOSTIF_HANDLE host = *pHost;
    // The flag saved by the open call tells whether the thread and its semaphore exist.
    if (host->errCheck) {
        // Cleared before the give, so a thread woken by it already finds the flag at 0.
        host->errorRun.store(0);
        DxUtilSemGive(host->errorSem);
        // The thread holds the raw host pointer, so it must have ended before anything below is
        // released.
        DxUtilThreadWait(&host->errorThread);
        DxIntSemDetach(host->dx, host->errorSem, host->errorSemID);
        DxUtilSemDestroy(&host->errorSem);
    }
    // Takes the count from the table, under the same bound as in the open call, so exactly the
    // slots created there are deleted.
    int slots = DxHostIFStructureGetNum(host, cw_tag("CFG"));
    for (int i = 0; i < slots && i < DX_HOSTIF_MAX_INSTANCES; ++i) {
        DxHostIFSemDetach(host, std::uint32_t(i));
        DxUtilSemDelete(&host->semSetHdls[i]);
    }
    delete host;
    *pHost = nullptr;
    return DX_SUCCESS;
}

// The device handle is only borrowed: closing the host interface leaves it open, and it must
// outlive the host.
dxErrCode DxHostIFGetDXHandle(DX_HOSTIF_HANDLE host, DX_HANDLE* pHdx) {
    if (!host || !pHdx) return DX_ERR_BAD_PARAMETER;
    *pHdx = host->dx;
    return DX_SUCCESS;
}

dxErrCode DXHostIFChannelFind(DX_HOSTIF_HANDLE host, std::uint32_t structureID, std::uint32_t structIndex,
                              int* pChannel) {
    if (!host || !pChannel || structureID == cw_tag("CFG") || structureID == cw_tag("CNL"))
        return DX_ERR_BAD_PARAMETER;
    int e = DxHostIFFindIDIndex(host, structureID);
    int c = DxHostIFFindIDIndex(host, cw_tag("CNL"));
    if (e < 0 || c < 0 || structIndex >= std::uint32_t(host->entries[e].nStructs)) return DX_ERR_BAD_PARAMETER;
    // Channels list their components by chip address, so the instance is searched for by address
    // rather than by tag and index.
    std::uint32_t want = host->entries[e].addr[structIndex];
    for (int ch = 0; ch < host->entries[c].nStructs; ++ch) {
        std::unique_ptr<cw_output_channel_st> buf;
        std::size_t cfg = 0;
        if (dxErrCode r = read_channel(host, cw_tag("CNL"), std::uint32_t(ch), buf, &cfg)) return r;
        // Offsets are in bytes and w in words, hence the division: with 0x40 bytes of config,
        // status offset 8 is w[18].
        std::uint32_t n = buf->w[(cfg + cw_cnl::s_u32NumComponents) / 4];
        // The count comes from the chip; one above the list's capacity would send the loop past
        // its end.
        if (n > cw_cnl::kMaxComponents) return DX_ERR_UNKNOWN;
        for (std::uint32_t k = 0; k < n; ++k)
            if (buf->w[(cfg + cw_cnl::s_u32Component) / 4 + k] == want) {
                *pChannel = ch;
                return DX_SUCCESS;
            }
    }
    *pChannel = -1;
    return DX_ERR_NOT_FOUND;
}

dxErrCode DxHostIFStructureIndexFindFromChannel(DX_HOSTIF_HANDLE host, std::uint32_t channelTypeID,
                                                std::uint32_t channelIndex, std::uint32_t structureID,
                                                int* pStructIndex) {
    if (!host || !pStructIndex || structureID == cw_tag("CFG") || is_channel_tag(structureID) ||
        !is_channel_tag(channelTypeID))
        return DX_ERR_BAD_PARAMETER;
    std::unique_ptr<cw_output_channel_st> buf;
    std::size_t cfg = 0;
    if (dxErrCode r = read_channel(host, channelTypeID, channelIndex, buf, &cfg)) return r;
    std::uint32_t n = buf->w[(cfg + cw_cnl::s_u32NumComponents) / 4];
    if (n > cw_cnl::kMaxComponents) return DX_ERR_UNKNOWN;
    *pStructIndex = -1;
    // The list holds bare addresses, so each component's header is read for its tag, and the index
    // only for the first match. A failed read ends the search with *pStructIndex at -1.
    for (std::uint32_t k = 0; k < n; ++k) {
        std::uint32_t addr = buf->w[(cfg + cw_cnl::s_u32Component) / 4 + k], id = 0, index = 0;
        if (dxErrCode r = read_word(host->dx, addr + cw_hdr::u32ID, &id)) return r;
        if (id != structureID) continue;
        if (dxErrCode r = read_word(host->dx, addr + cw_hdr::u32Index, &index)) return r;
        *pStructIndex = int(index);
        return DX_SUCCESS;
    }
    return DX_ERR_NOT_FOUND;
}

dxErrCode DxHostIFStructureIndexFind(DX_HOSTIF_HANDLE host, std::uint32_t channelIndex,
                                     std::uint32_t structureID, int* pStructIndex) {
    // Null pointers and the other channel tags are left for the function called below to refuse.
    if (structureID == cw_tag("CFG") || structureID == cw_tag("CNL")) return DX_ERR_BAD_PARAMETER;
    return DxHostIFStructureIndexFindFromChannel(host, cw_tag("CNL"), channelIndex, structureID, pStructIndex);
}

// Returns the number of entries filled; 0 stands for a bad argument, a failed read and an empty
// channel alike.
int DxHostIFStructureFindAllFromChannel(DX_HOSTIF_HANDLE host, std::uint32_t channelTypeID,
                                        std::uint32_t channelIndex, dxStructureInfo* info, int max) {
    if (!host || !info || max < 0 || !is_channel_tag(channelTypeID)) return 0;
    std::unique_ptr<cw_output_channel_st> buf;
    std::size_t cfg = 0;
    if (read_channel(host, channelTypeID, channelIndex, buf, &cfg) != DX_SUCCESS) return 0;
    std::uint32_t n = buf->w[(cfg + cw_cnl::s_u32NumComponents) / 4];
    if (n > cw_cnl::kMaxComponents) return 0;
    // A longer list is cut without notice: 12 components with max 8 return 8, so a result equal to
    // max may be incomplete. The cast is sound because a negative max was refused above.
    if (n > std::uint32_t(max)) n = std::uint32_t(max);
    for (std::uint32_t k = 0; k < n; ++k) {
        std::uint32_t addr = buf->w[(cfg + cw_cnl::s_u32Component) / 4 + k];
        // A failure here returns 0 although earlier elements of info are already written, so
        // callers must go by the count.
        if (read_word(host->dx, addr + cw_hdr::u32ID, &info[k].ID) != DX_SUCCESS ||
            read_word(host->dx, addr + cw_hdr::u32Index, &info[k].index) != DX_SUCCESS)
            return 0;
    }
    return int(n);
}

int DxHostIFStructureFindAll(DX_HOSTIF_HANDLE host, std::uint32_t channelIndex, dxStructureInfo* info, int max) {
    return DxHostIFStructureFindAllFromChannel(host, cw_tag("CNL"), channelIndex, info, max);
}
