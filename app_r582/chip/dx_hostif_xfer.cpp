/*
 * Moves structures between the caller and the chip: reads come straight from chip memory, while
 * configuration writes are requests placed in a slot. A caller normally reserves a slot, posts a
 * structure into it, waits for completion on the same slot and then releases it. The attention
 * word in the slot carries the request and the chip's answer, and a shared doorbell tells the chip
 * to look. When interrupts are on, the set attaches a semaphore that the wait sleeps on and then
 * detaches; otherwise the wait polls. Slot ownership is kept per chip in global tables, semaphores
 * and timing marks in the host handle.
 */
#include <cstdio>
#include <cstring>
#include <vector>

#include "app_r582/chip/dx_hostif.h"
#include "app_r582/chip/dx_memory.h"
#include "platform/common/clock.h"

// Both tables are indexed by chip number and slot, so handles opened on the same chip within the
// process see the same reservations. nUsing counts the holders of a slot, and the state goes back
// to free when that count reaches zero.
dx_hostif_config_state configStates[DX_HOSTIF_MAX_CHIPS][DX_HOSTIF_MAX_INSTANCES];
std::int32_t nUsing[DX_HOSTIF_MAX_CHIPS][DX_HOSTIF_MAX_INSTANCES];

namespace {

// A set or wait has to last longer than this before timing_line reports it.
constexpr DX_STC_27M kSlowTicks = 270000;  // 10 ms

timespec stamp() {
    std::int64_t ns = r582::plat::now_ns();
    timespec t{};
    t.tv_sec = time_t(ns / 1000000000);
    t.tv_nsec = long(ns % 1000000000);
    return t;
}

// Fractions of a second are dropped, which makes the deadline in DxHostIFWaitForComplete coarse.
std::int64_t mono_seconds() { return r582::plat::now_ns() / 1000000000; }

// Each interval is printed as raw ticks and whole milliseconds, 27000 ticks to one: 540000 ticks
// appear as 540000/20ms. The three parts add up to the span from start to end, apart from
// rounding, so the slow phase can be picked out.
void timing_line(const char* name, const timespec& start, const timespec& t1, const timespec& t2,
                 const timespec& end) {
    DX_STC_27M d = dx_clock_diff_27m(end, start), i1 = dx_clock_diff_27m(t1, start),
               i2 = dx_clock_diff_27m(t2, t1), i3 = dx_clock_diff_27m(end, t2);
    std::printf("[%s] dur=%lld/%dms, int1=%lld/%dms, int2=%lld/%dms, int3=%lld/%dms\n", name, (long long)d,
                int(d / 27000), (long long)i1, int(i1 / 27000), (long long)i2, int(i2 / 27000), (long long)i3,
                int(i3 / 27000));
}

// Common body of the normal and quick set. The quick form rings a different doorbell value, leaves
// the priority flag alone and marks the slot so that the later wait is timed. Both return once the
// request is posted, before the chip has answered.
dxErrCode structure_set(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, int sizeBytes, void* structure,
                        bool quick) {
    const char* name = quick ? "DxHostIFStructureQuickSet" : "DxHostIFStructureSet";
    const char* attn_name = quick ? "DxHostIFAttentionQuickSet" : "DxHostIFAttentionSet";
    timespec start = stamp();
    int c = DxHostIFFindIDIndex(host, cw_tag("CFG"));
    if (c < 0 || !structure) return DX_ERR_BAD_PARAMETER;
    if (std::uint32_t(host->entries[c].nStructs) <= configIndex) {
        std::fputs("ERROR: not enough config structures\n", stderr);
        return DX_ERR_BAD_PARAMETER;
    }
    auto* words = static_cast<std::uint32_t*>(structure);
    // The structure's own header says what is being configured. Its ID must have an entry in the
    // handle, because that entry supplies the size limit below.
    std::uint32_t id = words[cw_hdr::u32ID / 4];
    int e = DxHostIFFindIDIndex(host, id);
    if (e < 0) {
        std::fprintf(stderr, "ERROR: can't find attached struct 0x%x\n", id);
        return DX_ERR_BAD_PARAMETER;
    }
    std::uint32_t size = std::uint32_t(sizeBytes);
    // The entry's minConfigSize caps what is sent: a caller asking for 992 bytes against a limit
    // of 900 sends 900. The range checks that follow apply to this reduced size.
    if (size > host->entries[e].minConfigSize) size = host->entries[e].minConfigSize;
    if (size > 8191) {
        std::fprintf(stderr, "ERROR: config struct cannot hold %d bytes\n", int(size));
        return DX_ERR_BAD_PARAMETER;
    }
    if (size < 16) {
        std::fputs("ERROR: cannot write less than 16 bytes\n", stderr);
        return DX_ERR_BAD_PARAMETER;
    }
    // Written into the caller's structure before the transfer, so the header that reaches the chip
    // states the size really sent.
    words[cw_hdr::u32Size / 4] = size;
    std::uint32_t slot = host->entries[c].addr[configIndex];
    timespec t1 = stamp();
    // Slots 0 to 2 clear the flag, and slots 3 and up set it.
    if (!quick) host->configHighPriorityFlag.store(configIndex > 2 ? 1 : 0);

    // The semaphore is attached before anything is written to the slot. Attached after the
    // doorbell, it could miss the completion interrupt, and the wait would notice the answer only
    // when its take timed out.
    if (DxHostIFIntIsEnabled(host)) {
        // An ID of zero or more means attached. One still present here was left by an earlier set
        // on this slot that was not waited for or did not finish, so it is detached to let the new
        // request start with its own.
        if (host->semSetIDs[configIndex] >= 0) {
            std::fprintf(stderr, "[%p] [%s] Warning: Struct(ID: 0x%x) already has semaphore attached!\n",
                         static_cast<void*>(host), name, id);
            if (dxErrCode r = DxHostIFSemDetach(host, configIndex)) {
                std::fprintf(stderr, "[%p] [%s] Error - %d: DxIntSemDetach failed for struct(ID: 0x%x)!\n",
                             static_cast<void*>(host), name, int(r), id);
                return r;
            }
        }
        if (dxErrCode r = DxUtilSemInit(host->semSetHdls[configIndex])) {
            std::fprintf(stderr, "[%p] [%s] Error - %d: DxUtilSemInit failed for struct(ID: 0x%x)!\n",
                         static_cast<void*>(host), name, int(r), id);
            return r;
        }
        if (dxErrCode r = DxIntSemTypeAttach(host->dx, host->semSetHdls[configIndex],
                                             DX_INT_SEM_TYPE_CONFIG_STRUCT, &host->semSetIDs[configIndex])) {
            std::fprintf(stderr, "[%p] [%s] Error - %d: DxIntSemAttach failed for struct(ID: 0x%x)!\n",
                         static_cast<void*>(host), name, int(r), id);
            return r;
        }
    }
    // The structure goes in before the attention word, so the chip cannot find a request whose
    // contents are still incomplete.
    if (dxErrCode r = DxWrite(host->dx, slot + cw_cfg::u32Command, size, words)) {
        std::fprintf(stderr, "[%p] [%s] Error - %d: DxWrite failed for struct(ID: 0x%x)!\n",
                     static_cast<void*>(host), name, int(r), id);
        return r;
    }
    timespec t2 = stamp();
    // The attention word belongs to this slot, while the doorbell address is common to all slots.
    // The word must be in place first, since it is what marks the slot once the chip is alerted.
    std::uint32_t one = cw_cfg::kAttnRequest;
    dxErrCode r = DxWrite(host->dx, slot + cw_cfg::u32Attention, 4, &one);
    if (r) {
        std::fprintf(stderr, "[%p] [%s] Error - %d: DxWrite failed!\n", static_cast<void*>(host), attn_name, int(r));
    } else {
        std::uint32_t bell = quick ? CW_DOORBELL_QUICK_SET : CW_DOORBELL_SET;
        r = DxWrite(host->dx, CW_DOORBELL, 4, &bell);
        if (r)
            std::fprintf(stderr, "[%p] [%s] Error - %d: DxHostIFInterrupt failed!\n", static_cast<void*>(host),
                         attn_name, int(r));
    }
    if (r) {
        std::fprintf(stderr, "[%p] [%s] Error - %d: DxHostIFAttentionSet failed for struct(ID: 0x%x)!\n",
                     static_cast<void*>(host), name, int(r), id);
        return r;
    }
    timespec end = stamp();
    // The wait reads this mark to decide whether to time itself. Slots from 64 on carry no mark,
    // and slot 0 is left out of the timing report below.
    if (configIndex < 64) host->isCHL[configIndex] = quick ? 1 : 0;
    if (configIndex > 0 && dx_clock_diff_27m(end, start) > kSlowTicks) timing_line(name, start, t1, t2, end);
    return DX_SUCCESS;
}

}  // namespace

// Gives t1 minus t2, so the later time comes first. For 5 s 100000000 ns minus 4 s 900000000 ns a
// second is borrowed: 0 s and 200000000 ns, which times 27 / 1000 is 5400000 ticks, or 200 ms.
// Multiplying first keeps the precision but needs more than 32 bits.
DX_STC_27M dx_clock_diff_27m(const timespec& t1, const timespec& t2) {
    if (t1.tv_nsec >= t2.tv_nsec)
        return DX_STC_27M(t1.tv_sec - t2.tv_sec) * 27000000 + DX_STC_27M(t1.tv_nsec - t2.tv_nsec) * 27 / 1000;
    return DX_STC_27M(t1.tv_sec - 1 - t2.tv_sec) * 27000000 +
           DX_STC_27M(t1.tv_nsec + 1000000000 - t2.tv_nsec) * 27 / 1000;
}

dxErrCode DxHostIFStructureGet(DX_HOSTIF_HANDLE host, std::uint32_t ID, std::uint32_t structIndex, int sizeBytes,
                               void* structure) {
    int e = DxHostIFFindIDIndex(host, ID);
    // A negative size is refused here because the conversion to unsigned below would turn it into
    // a huge one.
    if (e < 0 || !structure || structIndex >= std::uint32_t(host->entries[e].nStructs) || sizeBytes < 0)
        return DX_ERR_BAD_PARAMETER;
    const hostIF_struct_desc& d = host->entries[e];
    // The write sizes say how much of the caller's buffer each part fills, and the read sizes how
    // much of that comes from the chip. Any difference is filled with zeros.
    std::uint32_t cfg_write = d.driverConfigSize, sts_write = d.driverStatusSize;
    std::uint32_t cfg_read = d.minConfigSize, sts_read = d.minStatusSize;
    std::uint32_t size = std::uint32_t(sizeBytes);
    // A short buffer gives up status first. With 40 configuration and 60 status bytes in the
    // driver layout, a size of 70 keeps all 40 and 30 of status, while a size of 24 keeps 24 of
    // configuration and no status.
    if (size < d.driverSize) {
        if (size >= d.driverConfigSize) {
            sts_write = size - d.driverConfigSize;
            if (sts_read > sts_write) sts_read = sts_write;
        } else {
            cfg_write = size;
            if (cfg_read > cfg_write) cfg_read = cfg_write;
            sts_write = sts_read = 0;
        }
    }
    std::uint32_t addr = d.addr[structIndex];
    auto* bytes = static_cast<std::uint8_t*>(structure);
    // One transfer only when the buffer takes the whole structure: a shorter
    // one would be written past its end.
    if (size >= d.driverSize && cfg_read == cfg_write && sts_read == sts_write &&
        d.boardConfigSize == d.driverConfigSize)
        return DxRead(host->dx, addr, d.driverConfigSize + d.driverStatusSize, static_cast<std::uint32_t*>(structure));
    // Parts of other sizes: whole words are read into a bounce buffer so the
    // caller's buffer is never written past the sizes asked for.
    auto read_part = [&](std::uint32_t from, std::uint32_t len, std::uint8_t* to, std::uint32_t room) -> dxErrCode {
        if (len > 0) {
            // Rounded up to whole words: 10 bytes need three words, of which only 10 bytes are
            // copied on.
            std::vector<std::uint32_t> tmp((len + 3) / 4);
            if (dxErrCode r = DxRead(host->dx, from, len, tmp.data())) return r;
            std::memcpy(to, tmp.data(), len);
        }
        // Clears what the chip does not supply, so the caller finds zeros and not old buffer
        // contents. With len 0 nothing is read and the whole part is cleared.
        if (room > len) std::memset(to + len, 0, room - len);
        return DX_SUCCESS;
    };
    if (dxErrCode r = read_part(addr, cfg_read, bytes, cfg_write)) return r;
    // Source and target offsets differ on purpose. Status starts after boardConfigSize bytes on
    // the chip but after cfg_write bytes in the caller's buffer, and using one offset for both
    // would shift every status field when the two layouts disagree.
    return read_part(addr + d.boardConfigSize, sts_read, bytes + cfg_write, sts_write);
}

dxErrCode DxHostIFStructureSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, int sizeBytes, void* structure) {
    return structure_set(host, configIndex, sizeBytes, structure, false);
}

dxErrCode DxHostIFStructureQuickSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, int sizeBytes,
                                    void* structure) {
    return structure_set(host, configIndex, sizeBytes, structure, true);
}

// Waits for the chip's answer to the request last posted in this slot. The attention word decides
// the outcome; the semaphore only shortens the wait.
dxErrCode DxHostIFWaitForComplete(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, std::uint32_t timeoutSecs) {
    const char* name = "DxHostIFWaitForComplete";
    void* hp = static_cast<void*>(host);
    timespec start = stamp();
    int c = DxHostIFFindIDIndex(host, cw_tag("CFG"));
    if (c < 0) return DX_ERR_BAD_PARAMETER;
    if (std::uint32_t(host->entries[c].nStructs) <= configIndex) {
        std::fprintf(stderr, "ERROR: only %d configure structures\n", host->entries[c].nStructs);
        return DX_ERR_BAD_PARAMETER;
    }
    std::uint32_t attn_addr = host->entries[c].addr[configIndex] + cw_cfg::u32Attention;
    std::int64_t deadline = mono_seconds() + std::int64_t(timeoutSecs);
    // Chosen once, before the loop, since the interrupt check itself reads a structure from the
    // chip. A slot without an attached semaphore is polled even when interrupts are on.
    bool sem_mode = host->semSetIDs[configIndex] >= 0 && DxHostIFIntIsEnabled(host) == 1;
    timespec t1 = stamp();
    for (;;) {
        if (sem_mode) {
            if (!host->semSetHdls[configIndex]) {
                std::fprintf(stderr, "[%p] [%s] Fatal error: no semophore atttached!\n", hp, name);
                return DX_ERR_BAD_PARAMETER;
            }
            dxErrCode r = DxUtilSemTake(host->semSetHdls[configIndex], 1000);
            // A take that times out is no failure: the loop goes on to read the attention word, so
            // a missed interrupt costs time but not the result.
            if (r != DX_SUCCESS && r != DX_ERR_TIMEOUT) {
                std::fprintf(stderr, "[%p] [%s] Fatal error - %d: unknown error while waiting for slave interrupt\n",
                             hp, name, int(r));
                DxHostIFSemDetach(host, configIndex);
                return r;
            }
        } else {
            DxUtilSleep(1000);
        }
        std::uint32_t attn = 0;
        if (dxErrCode r = DxRead(host->dx, attn_addr, 4, &attn)) {
            std::fprintf(stderr, "[%p] [%s] Fatal error - %d: DxRead failed\n", hp, name, int(r));
            DxHostIFSemDetach(host, configIndex);
            return r;
        }
        // The done bit is tested before the deadline, so an answer that arrives in the last round
        // still counts. A rejected request returns ahead of the write that zeroes the word.
        if (attn & cw_cfg::kAttnDone) {
            timespec t2 = stamp();
            DxHostIFSemDetach(host, configIndex);
            if (attn & cw_cfg::kAttnRejected) return DX_ERR_BAD_PARAMETER;
            std::uint32_t zero = 0;
            dxErrCode r = DxWrite(host->dx, attn_addr, 4, &zero);
            if (r) std::fprintf(stderr, "[%p] [%s] Fatal error - %d: DxWrite failed\n", hp, name, int(r));
            timespec end = stamp();
            if (configIndex < 64) {
                // Only a wait that follows a quick set is reported. The mark is then cleared so
                // that it does not carry over to the next request in this slot.
                if (host->isCHL[configIndex] == 1 && dx_clock_diff_27m(end, start) > kSlowTicks)
                    timing_line(name, start, t1, t2, end);
                host->isCHL[configIndex] = 0;
            }
            return r;
        }
        // Whole seconds and a strict comparison make the wait somewhat longer than asked: with a
        // timeout of 5, starting at 10.9 s sets the deadline to 15, and the loop gives up at the
        // first check from 16 s on.
        if (mono_seconds() > deadline) {
            std::fprintf(stderr, "[%p] [%s] Error: Slave timeout\n", hp, name);
            DxHostIFSemDetach(host, configIndex);
            return DX_ERR_TIMEOUT;
        }
    }
}

// Takes or gives back a slot in the tables of the handle's chip. configNum is an output when
// reserving and an input when releasing.
dxErrCode DxHostIFHandleReserve(DX_HOSTIF_HANDLE host, int shareable, int reserve, std::uint32_t* configNum) {
    if (!host || !configNum) return DX_ERR_BAD_PARAMETER;
    dx_info_struct info{};
    if (dxErrCode r = DxQueryInfo(host->dx, &info)) return r;
    int c = DxHostIFFindIDIndex(host, cw_tag("CFG"));
    if (c < 0) return DX_ERR_BAD_PARAMETER;
    // The tables have room for four chips of 238 slots.
    if (info.chipNumber >= DX_HOSTIF_MAX_CHIPS) return DX_ERR_BAD_PARAMETER;
    auto& states = configStates[info.chipNumber];
    auto& users = nUsing[info.chipNumber];
    if (!reserve) {
        std::uint32_t n = *configNum;
        // Releasing a slot that nobody holds is an error, which keeps the count from going below
        // zero. A slot shared by two holders stays in use after the first release and becomes free
        // with the second.
        if (n >= DX_HOSTIF_MAX_INSTANCES || users[n] < 1) return DX_ERR_RESOURCE_ALLOCATION_FAILED;
        if (--users[n] == 0) states[n] = DX_HOSTIF_CONFIG_FREE;
        return DX_SUCCESS;
    }
    int slots = host->entries[c].nStructs;
    if (slots <= 0) return DX_ERR_RESOURCE_ALLOCATION_FAILED;
    int pick = -1;
    for (int i = 0; i < slots && pick < 0; ++i)
        if (states[i] == DX_HOSTIF_CONFIG_FREE) pick = i;
    // Sharing is the fallback when no slot is free, and it joins the lowest-numbered shareable
    // one. If slot 0 is exclusive and slot 1 shared, a shareable request gets slot 1 with a count
    // of 2, while an exclusive request fails.
    if (pick < 0 && shareable)
        for (int i = 0; i < slots && pick < 0; ++i)
            if (states[i] == DX_HOSTIF_CONFIG_IN_USE_NOT_RESERVED) pick = i;
    if (pick < 0) return DX_ERR_RESOURCE_ALLOCATION_FAILED;
    states[pick] = shareable ? DX_HOSTIF_CONFIG_IN_USE_NOT_RESERVED : DX_HOSTIF_CONFIG_IN_USE_RESERVED;
    ++users[pick];
    *configNum = std::uint32_t(pick);
    return DX_SUCCESS;
}

dxErrCode DxHostIFConfigReserve(DX_HOSTIF_HANDLE host, int shareable, std::uint32_t* configNum) {
    return DxHostIFHandleReserve(host, shareable, 1, configNum);
}

// The by-value configNum can be passed by address because the release path only reads it.
dxErrCode DxHostIFConfigRelease(DX_HOSTIF_HANDLE host, std::uint32_t configNum) {
    return DxHostIFHandleReserve(host, 0, 0, &configNum);
}

dxErrCode DxHostIFConfigUnreserve(DX_HOSTIF_HANDLE host, std::uint32_t configNum) {
    return DxHostIFHandleReserve(host, 0, 0, &configNum);
}

// Does nothing and succeeds when no semaphore is attached, so the wait can call it on its exits in
// polling mode too. The ID is reset only after the detach has worked, which leaves a failed one
// available for another try.
dxErrCode DxHostIFSemDetach(DX_HOSTIF_HANDLE host, std::uint32_t configIndex) {
    if (!host || configIndex >= DX_HOSTIF_MAX_INSTANCES) return DX_ERR_BAD_PARAMETER;
    if (host->semSetIDs[configIndex] < 0) return DX_SUCCESS;
    if (dxErrCode r = DxIntSemDetach(host->dx, host->semSetHdls[configIndex], host->semSetIDs[configIndex])) {
        std::fprintf(stderr, "[%p] [%s] Error - %d: SemDetach failed!\n", static_cast<void*>(host),
                     "DxHostIFSemDetach", int(r));
        return r;
    }
    host->semSetIDs[configIndex] = -1;
    return DX_SUCCESS;
}

// Both sides must agree: the chip's system structure has to enable interrupts and the driver has
// to have them on. A failed read counts as off, which sends callers to polling.
int DxHostIFIntIsEnabled(DX_HOSTIF_HANDLE host) {
    cw_system_st sys{};
    if (dxErrCode r = DxHostIFSystemGet(host, 0, &sys)) {
        std::fprintf(stderr, "[%p] [%s] Fatal error - %d: DxHostIFSystemGet failed\n", static_cast<void*>(host),
                     "DxHostIFIntIsEnabled", int(r));
        return 0;
    }
    return sys.cfg(cw_sys::c_u32InterruptEnable) != 0 && DxIntIsEnabled(host->dx) ? 1 : 0;
}

// Turns on the driver side first, so it is ready before the chip is told to raise interrupts. If
// the chip's setting is already on, no request is posted. Otherwise configIndex names the slot
// used for the change.
dxErrCode DxHostIFIntEnable(DX_HOSTIF_HANDLE host, std::uint32_t configIndex) {
    const char* name = "DxHostIFIntEnable";
    void* hp = static_cast<void*>(host);
    if (!host) return DX_ERR_BAD_PARAMETER;
    if (!DxIntIsEnabled(host->dx))
        if (dxErrCode r = DxIntEnable(host->dx, nullptr, 1)) {
            std::fprintf(stderr, "[%p] [%s] Fatal error - %d: DxIntEnable failed\n", hp, name, int(r));
            return r;
        }
    cw_system_st sys{};
    if (dxErrCode r = DxHostIFSystemGet(host, 0, &sys)) {
        std::fprintf(stderr, "[%p] [%s] Fatal error - %d: DxHostIFSystemGet failed\n", hp, name, int(r));
        return r;
    }
    if (sys.cfg(cw_sys::c_u32InterruptEnable) != 0) return DX_SUCCESS;
    sys.set_cfg(cw_sys::c_u32InterruptEnable, 1);
    // The chip's setting is still off at this point, so the set attaches no semaphore and the wait
    // below normally polls for up to about five seconds.
    if (dxErrCode r = DxHostIFSystemSet(host, configIndex, &sys)) {
        std::fprintf(stderr, "[%p] [%s] Fatal error - %d: DxIntEnable failed\n", hp, name, int(r));
        return r;
    }
    if (dxErrCode r = DxHostIFWaitForComplete(host, configIndex, 5)) {
        std::fprintf(stderr, "[%p] [%s] Fatal error - %d: DxHostIFWaitForComplete failed\n", hp, name, int(r));
        return r;
    }
    return DX_SUCCESS;
}

// Switches off the driver side only and leaves the chip's setting as it is, so no slot is needed.
// DxHostIFIntIsEnabled then returns 0, and a later DxHostIFIntEnable can finish without a
// configuration request if the chip's setting is still on.
dxErrCode DxHostIFIntDisable(DX_HOSTIF_HANDLE host, std::uint32_t) {
    if (!host) return DX_ERR_BAD_PARAMETER;
    if (DxIntIsEnabled(host->dx))
        if (dxErrCode r = DxIntEnable(host->dx, nullptr, 0)) {
            std::fprintf(stderr, "[%p] [%s] Fatal error - %d: DxIntEnable failed!\n", static_cast<void*>(host),
                         "DxHostIFIntDisable", int(r));
            return r;
        }
    return DX_SUCCESS;
}
