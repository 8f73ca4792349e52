// Start of a slot: card object, card descriptor, parameter block and its
// file, mux-card entry, ports, bus and the slot's tasks.
#include "r582_trc/r582_card.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "r582_trc/r582_auto.h"
#include "r582_trc/r582_back.h"
#include "r582_trc/r582_cmd.h"
#include "r582_trc/r582_pending.h"
#include "r582_trc/r582_psi_search.h"
#include "r582_trc/r582_status.h"
#include "r582_trc/r582_snmp.h"
#include "r582_trc/r582_trace.h"
#include "r582_trc/r582_var.h"
#include "r582_trc/r582_limits.h"
#include "r582_trc/r582_web.h"
#include "r582_trc/r582_ts_parse.h"
#include "r582_trc/r582_xml.h"

// Brings a slot up in two stages and can reload it later. R58XX_hd_init builds the card object,
// publishes it in r582_g_obj, loads the parameter block over its defaults and registers
// descriptor, mux-card entry and ports; r582_ts_read then spawns the tasks and routes the ports.
// Both stages share the one parameter block, which r582ReloadInit overwrites in place while the
// tasks keep running. R582SetLock guards such changes, and r582_after_unlock postpones work that
// must not run while the lock is held.
std::atomic<R582CardObj*> r582_g_obj[MAX_BOARD_NUM];
SEM_ID semR582GetVar[MAX_BOARD_NUM];
// Taken through R582SetLock, which may nest within one task: a mutex semaphore can be taken again
// by its owner and is free only after as many gives.
SEM_ID semR582SetVar[MAX_BOARD_NUM];
std::uint8_t* R582PidBbMap[MAX_BOARD_NUM][R582_PORT_NUM];

namespace {

// Read once, when R58XX_hd_init builds the slot's object; a later change does not reach an object
// that already exists.
std::atomic<std::uint32_t> g_card_work_type[MAX_BOARD_NUM] = {1, 1, 1, 1, 1, 1};
std::atomic<std::uint32_t> g_save_failures[MAX_BOARD_NUM];

// Per slot: how deep the set semaphore is held, and what waits for its
// release; both touched only by the holder.
struct SlotLockState {
    int depth = 0;
    // Run in the order queued, after the outermost lock of the slot is released.
    std::vector<std::function<void()>> later;
};
// Never destroyed: tasks still run while the process ends.
SlotLockState* const g_lock_state = new SlotLockState[MAX_BOARD_NUM];

// Can be called repeatedly: a semaphore that exists is kept, so a task holding or waiting on it is
// not left with a stale handle.
void create_slot_semaphores(int slot) {
    if (!semR582GetVar[slot]) semR582GetVar[slot] = semMCreate(1);
    if (!semR582SetVar[slot]) semR582SetVar[slot] = semMCreate(1);
}

// Counts the file names as a bound: a damaged or foreign file must not make
// a later reader index past its array.
template <class T> void clamp_count(T& v, unsigned max, int slot, int port, const char* name) {
    // The bound itself is a valid count: with max 10, a loaded 10 stays and an 11 becomes 10.
    if (v <= max) return;
    bbPrintf("r582 card %d port %d %s %u above %u, clamped\r\n", slot + 1, port + 1, name, unsigned(v), max);
    v = T(max);
}

void clamp_loaded_counts(int slot, R582CardParamT* b) {
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        // A type's stored packets: never more than the ring holds.
        auto& counts = b->oPara[p].pktNum;
        for (std::size_t t = 0; t < std::size(counts); ++t) {
            char name[16];
            std::snprintf(name, sizeof name, "pktNum[%u]", unsigned(t));
            clamp_count(counts[t], R582_PSI_PKT_NUM, slot, p, name);
        }
        clamp_count(b->psiInfo[p].program_count, 10, slot, p, "program_count");
        clamp_count(b->card_es_info[p].es_count, 15, slot, p, "es_count");
        r582_bypass_espass_t& e = b->params.bypassStat.bypass_stat[p];
        clamp_count(e.bypass_ts_count, 5, slot, p, "bypass_ts_count");
        clamp_count(e.bypass_server_name_length, 32, slot, p, "bypass_server_name_length");
        clamp_count(e.bypass_server_provider_length, 32, slot, p, "bypass_server_provider_length");
    }
}

// Destinations of the router mask: one bit per backplane map number, as
// many as a port has bypass counters.
constexpr std::uint32_t kRouterDestinations = (1u << sizeof(r582_in_para_t::bypassCnt) / 4) - 1;

// A router word with a bit past the destinations names none the backplane
// has: it loads as the word held before, or as its default 0.
void hold_loaded_routers(int slot, R582CardParamT* b, const std::uint32_t* before) {
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        std::uint32_t& r = b->iPara[p].router;
        // Zero passes as well, so a port without destinations is kept as loaded. If there were
        // four destinations the mask would be 0x0F: 0x05 would pass, while 0x12 would be replaced
        // because of bit 4.
        if ((r & ~kRouterDestinations) == 0) continue;
        // The earlier word is tested too, so a bad value already in the block is not carried on.
        const std::uint32_t now = (before[p] & ~kRouterDestinations) == 0 ? before[p] : 0;
        // Byte offset of this router word within the block, the key by which r582_xml_field_name
        // finds the name for the log.
        const auto at = std::size_t(reinterpret_cast<std::uint8_t*>(&r) - reinterpret_cast<std::uint8_t*>(b));
        bbPrintf("r582 card %d: %s 0x%08X names no destination, 0x%08X used\r\n", slot + 1,
                 r582_xml_field_name(at).c_str(), unsigned(r), unsigned(now));
        r = now;
    }
}

// The slot's file read over the block (defaults at a start, the running
// settings at a reload), every value from it held to what a set could give.
void load_para_file(int slot, R582CardParamT* block, bool reload) {
    {
        // The lock spans reading, clamping and checking, so on a reload a running task that takes
        // it cannot meet raw file values.
        R582SetLock lk{std::uint32_t(slot)};
        // The card image and routers as they were, for the holds.
        std::unique_ptr<r582_sys_param_t> before(new (std::nothrow) r582_sys_param_t(block->params));
        std::uint32_t routers[R582_PORT_NUM];
        // Must be copied before xmlLoadCardPara writes over the block; afterwards there is nothing
        // to fall back to.
        for (int p = 0; p < R582_PORT_NUM; ++p) routers[p] = block->iPara[p].router;
        const int read = xmlLoadCardPara(slot, block);
        clamp_loaded_counts(slot, block);
        // A result of 1 discards everything the file gave, so only the other branch has loaded
        // values to hold.
        if (r582_check_para(slot, block) == 1) {
            bbPrintf("Loading default xml para\n");
            R582XmlLoadDefaultParam(slot, block);
        } else {
            r582_hold_loaded_values(slot, block, before.get());
            hold_loaded_routers(slot, block, routers);
        }
        if (read != 0)
            bbPrintf("r582 card %d: the parameter file was not read, %s\r\n", slot + 1,
                     reload ? "the running settings kept" : "defaults used");
    }
    // Writes the corrected block back, so clamped counts and replaced values do not return with
    // the next load. The scope above has closed, and r582_para_save takes the lock again for
    // itself.
    r582_para_save(slot);
}

template <std::size_t N> void copy_text(char (&dst)[N], const std::uint8_t* src) {
    // Reads N bytes whatever the text length, so the source must hold that many. The last one is
    // then overwritten: a 32-byte field keeps at most 31 characters.
    std::memcpy(dst, src, N);
    dst[N - 1] = '\0';
}

// The firmware calls task entries with ten words.
int cmd_task(long slot, long seq, long, long, long, long, long, long, long, long) {
    r582_cmd_process(int(slot), int(seq));
    return 0;
}
int parse_task(long slot, long, long, long, long, long, long, long, long, long) {
    return r582_task_ts_parse(int(slot));
}
int print_task(long slot, long, long, long, long, long, long, long, long, long) {
    r582UartPrint(int(slot));
    return 0;
}

// Routing of every port after the router set-up: PID map, bypass mode and
// aspect-ratio limit, then the output templates and the PSI searches.
void route_ports(R582CardObj* obj, int slot) {
    R582CardParamT* b = obj->card_block;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        // The result is not looked at: a port without a map number or buffers does not stop the
        // routing of the ports after it.
        R582SetPidMap(slot, p, b);
        if (b->oPara[p].byPassPara.out_port_mode == 0) setInOutCardByPassMode(slot, p, -1, &b->oPara[p].byPassPara);
        // The slot's command task runs already and changes the block too.
        R582SetLock lk{std::uint32_t(slot)};
        r582_vid_param_t& v = b->params.port_param[p].VidParams;
        // The aspect ratio goes in by address, so the limit can correct it directly in the block;
        // hence the lock just above.
        r582_fpga_aspect_ratio_limit(obj, p, v.vidEncoderType, v.vidEncRes, &v.vidFpgaSetAspectRatio);
    }
    R582OutTempInit(slot);
    // The firmware's search calls back into the module from a task of its
    // own: asked for under the slot's lock (a reload inside a set), the
    // request can wait for a search that waits for this lock.
    R582SetLock lk{std::uint32_t(slot)};
    // With the lock held here the request is always queued. It runs when this function's lock
    // ends, or, if a caller holds the lock as well, when that caller lets go. The slot is captured
    // by value because this frame may be gone by then.
    r582_after_unlock(std::uint32_t(slot), [slot] {
        for (int p = 0; p < R582_PORT_NUM; ++p) bb_set_psi_search(slot, p);
    });
}

}  // namespace

R582SetLock::R582SetLock(std::uint32_t slot)
    : slot_(slot), sem_(slot < std::uint32_t(MAX_BOARD_NUM) ? semR582SetVar[slot] : nullptr) {
    // A slot out of range, or one without a semaphore yet, gives a lock that does nothing. A
    // negative slot cast to unsigned lands here too.
    if (!sem_) return;
    semTake(sem_, WAIT_FOREVER);
    // Counted only after the take, so the depth changes solely in the hands of the holder.
    ++g_lock_state[slot_].depth;
}

// Only the outermost release empties the queue: with two nested locks the inner one takes the
// depth from 2 to 1 and leaves it, the outer one reaches 0 and collects it. The swap happens
// before semGive, while the queue is still protected. The functions run after it, in the releasing
// task, and may therefore take the lock again or wait for another task that needs it.
R582SetLock::~R582SetLock() {
    if (!sem_) return;
    std::vector<std::function<void()>> later;
    if (--g_lock_state[slot_].depth == 0) later.swap(g_lock_state[slot_].later);
    semGive(sem_);
    for (auto& fn : later) fn();
}

// Queues fn while the slot's lock is held. For an invalid slot, before the semaphore exists or at
// depth 0 it runs at once in the caller, so callers need not know whether they are inside a set.
void r582_after_unlock(std::uint32_t slot, std::function<void()> fn) {
    if (slot < std::uint32_t(MAX_BOARD_NUM) && semR582SetVar[slot] && g_lock_state[slot].depth > 0)
        g_lock_state[slot].later.push_back(std::move(fn));
    else
        fn();
}

// Does no range check, so the slot must be valid. Null until R58XX_hd_init has published the
// object.
R582CardObj* GetR582CardObj(int slot) { return r582_g_obj[slot].load(); }

// For callers that may come with any slot number or during start-up. The object is published
// before its block is attached, so a non-null object alone does not mean there are parameters to
// use.
R582CardObj* r582_ready_card(int slot) {
    if (slot < 0 || slot >= MAX_BOARD_NUM) return nullptr;
    R582CardObj* obj = GetR582CardObj(slot);
    return obj && obj->card_block ? obj : nullptr;
}

int r582_para_save(int slot) {
    int r;
    {
        // Keeps the block from changing while it is written, so the file cannot mix two states.
        // The scope ends before the failure is logged.
        R582SetLock lk{std::uint32_t(slot)};
        r = para_save(slot);
    }
    if (r != 0) {
        // Uses the value the increment returns, so failures counted at the same moment by two
        // tasks are logged with different numbers.
        std::uint32_t n = ++g_save_failures[slot];
        bbPrintf("R582: slot:%d, saving the parameter file failed (%u failures)\r\n", slot, unsigned(n));
    }
    return r;
}

std::uint32_t r582_para_save_failures(int slot) { return g_save_failures[slot].load(); }

// Has to be called before the slot's R58XX_hd_init to have an effect; a slot out of range is
// ignored.
void r582_set_card_work_type(int slot, std::uint32_t kind) {
    if (slot >= 0 && slot < MAX_BOARD_NUM) g_card_work_type[slot] = kind;
}

// Returns the live block, not a copy, and null while the object or its block does not exist.
// Changing it needs the slot's R582SetLock.
R582CardParamT* get_r582_card_para(int slot) {
    R582CardObj* obj = GetR582CardObj(slot);
    return obj ? obj->card_block : nullptr;
}

extern "C" int R582_trc_init(int slot) { return R58XX_hd_init(slot, R582_CARD_TYPE, &R582_MibRegister); }

int R58XX_hd_init(int slot, std::uint32_t card_type, R582MibFn mib_hook) {
    R582_ASSERT(unsigned(slot) < unsigned(MAX_BOARD_NUM), "slot<MAX_BOARD_NUM");

    // The directory has to be there before r582_init looks in it for the logo files.
    if (DIR* d = fwDirOpen("/yaffs/root/R582_EAS")) {
        bbPrintf("Slot:%d/yaffs/root/R582_EAS file exist\r\n", slot);
        closedir(d);
    } else {
        bbPrintf("Slot:%d, will creat R582_EAS \r\n", slot);
        fwMakeDirs("/yaffs/root/R582_EAS");
    }

    // A second start of a slot is refused with 0xFF and leaves the running card as it is.
    if (GetR582CardObj(slot)) return 0xFF;
    // Before anything can reach the slot's variables.
    create_slot_semaphores(slot);
    auto* obj = new (std::nothrow) R582CardObj{};
    if (!obj) return 0xFF;
    obj->slotNo = std::uint32_t(slot);
    obj->card_type = card_type;
    obj->fpga_base = r582_slot_window(R582_FPGA_BASE, slot);
    obj->fpga_base2 = r582_slot_window(R582_FPGA_BASE2, slot);
    obj->send_seq = 1;
    obj->card_flag = 0;
    obj->card_work_type = g_card_work_type[slot];
    // Work type 2 selects the multi-screen set-up in r582_init, while 0 would keep a port from
    // being registered. These are starting values, set before r582_get_cfg_info is called with the
    // object.
    for (auto& w : obj->port_work_type) w = 2;
    for (auto& m : obj->port_mode) m = 1;
    obj->link_state = 3;
    // Has to come before the parameter file is loaded: r582_check_para, r582_init and
    // r582_mux_port_init all find the object through this table. From here until card_block is
    // set, r582_ready_card still answers null.
    r582_g_obj[slot] = obj;
    for (auto& buf : obj->port_buf) {
        buf = new (std::nothrow) std::uint8_t[1024]{};
        if (!buf) return 0xFF;
    }

    auto* desc = new (std::nothrow) R582CardDesc{};
    if (!desc) return 0xFF;
    std::snprintf(desc->name, sizeof desc->name, "R582 Card%d", slot);
    desc->slot = std::uint32_t(slot);
    desc->card_type = card_type;
    desc->const2a = 2;
    desc->const2b = 2;
    desc->mib_register = mib_hook;
    obj->card_type_code = R582_CARD_TYPE_CODE;
    // Must be set before r582_create_para_xml, whose check compares the version in the file with
    // it.
    obj->soft_version = R582_SOFT_VERSION;
    std::snprintf(obj->update_dir, sizeof obj->update_dir, "/tffs0/R582_TRC/");
    desc->GetVar = &R582_GetVar;
    desc->SetVar = &R582_SetVar;
    desc->status = &r582_status_check;
    desc->back_init = &R582_BackInit;
    desc->ts_read = &r582_ts_read;
    desc->xml_file = &R582XmlParamFile[slot];

    R582CardParamT* block = r582_create_xml_para_ptr(slot);
    if (!block) return 0xFF;
    desc->block = block;
    desc->block_size = R582_CARD_PARAM_SIZE;
    obj->card_block = block;

    cardInsert(desc);
    // Comes before r582_init, which scans the stored PSI packets, and before the mux-card entry,
    // so both start from the loaded settings and not from the defaults.
    r582_create_para_xml(slot, block);
    R582_create_AlarmStatus(slot);
    r582_init(slot);

    setCardType(slot, int(R582_CARD_TYPE_CODE));
    r582SnmpVarInit();
    r582SnmpTableIndexInsert(slot);
    R582BusCfg(slot);
    set_brd_ts_fmt(slot, 0);
    R582MuxCard_Init(slot, block);
    desc->back_init(slot);
    return 0;
}

// Returns a block already filled with defaults, or null when memory ran out. The caller takes
// ownership; R58XX_hd_init attaches it to the card object.
R582CardParamT* r582_create_xml_para_ptr(int slot) {
    auto* block = new (std::nothrow) R582CardParamT;
    if (!block) {
        bbPrintf("malloc R582 card %d para space error!\r\n", slot + 1);
        return nullptr;
    }
    R582XmlLoadDefaultParam(slot, block);
    return block;
}

// Returns 0 even if the file could not be read, since the block then still holds usable defaults.
int r582_create_para_xml(int slot, R582CardParamT* block) {
    load_para_file(slot, block, false);
    return 0;
}

// Compares the loaded block with the card it is meant for and corrects type, slot and version in
// place. 1 asks load_para_file for the defaults, 0 keeps the loaded values. The object must exist
// already.
int r582_check_para(int slot, R582CardParamT* b) {
    R582CardObj* obj = GetR582CardObj(slot);
    int result = 0;
    if (b->cardType != obj->card_type) {
        bbPrintf("r582 card %d card type is invalid\r\n", slot + 1);
        b->cardType = std::uint8_t(obj->card_type);
        result = 1;
    }
    if (b->params.cardSysParam.slotNo != obj->slotNo) {
        bbPrintf("r582 card %d slot is error\r\n", slot + 1);
        b->params.cardSysParam.slotNo = obj->slotNo;
        result = 1;
    }
    // Has to precede the version update below, which overwrites the only trace of the file's older
    // version. For example, a file of version 4 under software version 5 sets the limit.
    if (obj->soft_version >= 5 && b->version < 5) {
        bbPrintf("r582 card %d multi screen \r\n", slot + 1);
        obj->version_low_multi_limit = 1;
        bbPrintf("R582 card:%d, old_version < 5, version_low_multi_limit = 1\r\n", slot + 1);
    }
    if (b->version != obj->soft_version) {
        bbPrintf("r582 card %d soft version is invalid\r\n", slot + 1);
        b->version = std::uint8_t(obj->soft_version);
        // A file from another software version is kept: the version is brought up to date and an
        // earlier type or slot mismatch, already corrected, no longer calls for defaults.
        result = 0;
    }
    // The block carries the current software version by now, so this depends on the software and
    // not on the file. From version 4 on the result is 0 whatever was corrected above.
    if (b->version >= 4) {
        bbPrintf("r582 card %d slot is error\r\n", slot + 1);
        for (auto& pp : b->params.port_param)
            if (pp.VidParams.vidSceneChangeDetection == 3) pp.VidParams.vidSceneChangeDetection = 1;
        return 0;
    }
    return result;
}

// Points the port's parse parameters at the PSI packets stored in its ring. A PAT or PMT found
// later replaces an earlier one, so with PATs at 2 and 7 the reference is 7; for the SDT the first
// suitable packet stays. A table with no packet in the ring keeps its previous reference. Takes no
// lock itself, so once the tasks run the caller must hold it.
void r582_scan_psi_packets(R582CardObj* obj, int port) {
    R582CardParamT* b = obj->card_block;
    r582_ts_parse_param_t& tp = b->ts_parse_params[port];
    const r582_out_para_t& o = b->oPara[port];
    bool sdt = false;
    for (int i = 0; i < R582_PSI_PKT_NUM; ++i) {
        switch (o.psiPkt[i].psiType) {
            case R582_PSI_PMT:
                // Only the first PMT reference is filled here, however many PMT packets the ring
                // holds.
                tp.pmt[0] = r582_psi_ref(i);
                bbPrintf("pmt is find \r\n");
                break;
            case R582_PSI_PAT:
                tp.pat = r582_psi_ref(i);
                bbPrintf("pat is find \r\n");
                break;
            case R582_PSI_SDT:
                // The first packet that starts a section: the table is
                // assembled from there.
                if (sdt || !(o.psiPkt[i].psiData[1] & 0x40)) break;
                // 0x40 in the second header byte is the transport stream's payload unit start
                // flag. With SDT packets at 3 without the flag and at 4 and 9 with it, the
                // reference is 4.
                sdt = true;
                tp.sdt = r582_psi_ref(i);
                bbPrintf("sdt is find \r\n");
                break;
            default: break;
        }
    }
}

void r582_init(int slot) {
    R582CardObj* obj = GetR582CardObj(slot);
    if (!obj) return;
    // Without the backplane maps nothing below is done: no logo search, no packet scan and no
    // parse start for the slot.
    if (!r582_bb_maps_init(slot)) return;
    bbPrintf("r582_init\r\n");
    r582_get_cfg_info(obj, slot);

    R582CardParamT* b = obj->card_block;
    b->params.SysStat.softVersion = 0;
    b->params.SysStat.fpgaVersion = 0;
    b->params.SysStat.firmwareVersion = 0;
    obj->resend_all += 1;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        char prefix[64];
        // Names count from 1: slot 0, port 0 looks for "r582_card1_port1_logo". The "_logo" ending
        // keeps port 1 from also matching the files of port 11.
        std::snprintf(prefix, sizeof prefix, "r582_card%d_port%d_logo", slot + 1, p + 1);
        // The search writes only on a match, so the name must be cleared first to end up empty
        // when there is no file.
        std::memset(obj->logo_file[p], 0, sizeof obj->logo_file[p]);
        r582_search_logo_file("/yaffs/root/R582_EAS/", prefix, obj->logo_file[p], sizeof obj->logo_file[p]);
    }
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        // Ports form groups of four, and the first one (0, 4, 8 and so on) stands for its group.
        // Its PSI data is modified before the scan below, so the scan sees the packets as they are
        // left.
        if (obj->port_work_type[p] == 2 && p % 4 == 0) {
            r582_multi_screen_psi_data_modify(obj, p);
            r582_multi_screen_param_limit(obj, p, 0);
        }
        r582_scan_psi_packets(obj, p);
        if (obj->card_work_type == 1 || obj->card_work_type == 2) b->ts_parse_params[p].parse_start = 1;
    }
}

void r582_ts_read(int slot) {
    R582_ASSERT(unsigned(slot) < unsigned(MAX_BOARD_NUM), "slotNo < MAX_BOARD_NUM");
    R582CardObj* obj = GetR582CardObj(slot);
    if (!obj) return;
    // Sent before any task of the slot exists; route_ports, in contrast, runs beside them and has
    // to lock.
    R582InitRouterSetting(slot);
    char name[32];
    std::snprintf(name, sizeof name, "tCmdProc%d-%d", slot, 1);
    // In VxWorks a lower number is more urgent, so command processing at 228 goes ahead of parsing
    // and printing at 249.
    taskSpawn(name, 228, 0, 8192, &cmd_task, slot, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    std::snprintf(name, sizeof name, "tTsParse%d-%d", slot, 1);
    taskSpawn(name, 249, 0, 16384, &parse_task, slot, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    std::snprintf(name, sizeof name, "ChildCardPrint%d", slot);
    taskSpawn(name, 249, 0, 4096, &print_task, slot, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    route_ports(obj, slot);
}

// Repeats the configuration part of the start on a running card. Object, block, registrations and
// tasks stay, so pointers into the block remain valid; a slot that was never started is left
// alone.
void r582ReloadInit(int slot) {
    R582CardObj* obj = GetR582CardObj(slot);
    if (!obj) return;
    load_para_file(slot, obj->card_block, true);
    R582BusCfg(slot);
    set_brd_ts_fmt(slot, 0);
    r582_get_cfg_info(obj, slot);
    {
        R582SetLock lk{std::uint32_t(slot)};
        // Only the packet scan: the multi-screen set-up belongs to the start.
        for (int p = 0; p < R582_PORT_NUM; ++p) {
            r582_scan_psi_packets(obj, p);
            // Set for every port whatever the card work type, unlike at the start, so that the
            // reloaded packets are parsed again.
            obj->card_block->ts_parse_params[p].parse_start = 1;
        }
        r582_mark_all_locked(obj);
        obj->resend_all += 1;
    }
    // Same order as in r582_ts_read: router masks first, then the ports. No tasks are spawned,
    // because those from the start are still running.
    R582InitRouterSetting(slot);
    route_ports(obj, slot);
}

// Copies the name of a matching file, without its directory, and returns 0. It returns -1 and
// leaves the output untouched if the directory cannot be opened or nothing matches.
int r582_search_logo_file(const char* dir, const char* prefix, char* out, std::size_t out_size) {
    DIR* d = fwDirOpen(dir);
    if (!d) {
        bbPrintf("Couldn't open the directory\r\n");
        return -1;
    }
    int found = -1;
    std::size_t plen = std::strlen(prefix);
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix, plen) != 0 || !std::strstr(e->d_name, ".tar.gz")) continue;
        // The loop goes on after a match, so with several files the last one in directory order
        // wins. A name longer than the output is cut.
        std::snprintf(out, out_size, "%s", e->d_name);
        found = 0;
    }
    closedir(d);
    return found;
}

void r582_status_check(int slot) {
    R582CardObj* obj = GetR582CardObj(slot);
    if (!obj) return;
    r582_auto_manage(obj);
    read_R582_status(slot);
}

void R582BusCfg(int slot) {
    config_bus_dir(slot, 0, 1);
    // Each card port gets the bus port of its own number; the loop after it switches off the
    // remaining ones up to 511, so none keeps an earlier rate setting.
    for (int p = 0; p < R582_PORT_NUM; ++p) bb_set_inbus_port_rate(slot, 0, p, p);
    for (int p = R582_PORT_NUM; p < 512; ++p) bb_set_disable_inbus_port_rate(slot, 0, p);
    R582BusMapRecord rec{};
    rec.b0 = 1;
    rec.b1 = 1;
    rec.first_port = 0;
    // The last port is inclusive, hence the minus one.
    rec.last_port = R582_PORT_NUM - 1;
    config_map_bus(slot, &rec);
}

void R582MuxCard_Init(int slot, R582CardParamT*) {
    auto* e = new (std::nothrow) R582MuxCardEntry{};
    R582_ASSERT(e != nullptr, "pMuxCard");
    e->slot = std::uint16_t(slot);
    e->card_type = std::uint16_t(R582_CARD_TYPE);
    // Without board information both texts stay empty, as the entry was zeroed when created.
    if (const std::uint8_t* info = fwBoardInfo(slot)) {
        copy_text(e->board_text0, info + 68);
        copy_text(e->board_text1, info + 100);
    }
    std::snprintf(e->name, sizeof e->name, "R582");
    e->PsiSearch = &R582PsiSearch;
    e->ReadPsi = &R582ReadPsi;
    e->web_rd = &r582_web_rd;
    e->web_wr = &r582_web_wr;
    e->form = &formR582;
    e->tree_menu = &R582TreeMenu;
    // Must come before r582_mux_port_init, which fetches the entry from this list and gives up if
    // it is missing.
    MuxInsert(e);
    r582_mux_port_init(slot);
    // Changes nothing when R58XX_hd_init has already created the semaphores.
    create_slot_semaphores(slot);
}

// Registers the ports in use with the slot's mux-card entry and counts them there. It needs the
// entry in the list and the parameter block attached, and otherwise returns without registering
// anything.
void r582_mux_port_init(int slot) {
    R582MuxCardEntry* e = GetMuxCardFormList(slot);
    if (!e) {
        bbPrintf("r582 get mux card from list failed,return,SLOT=%d\r\n", slot);
        return;
    }
    R582CardParamT* para = get_r582_card_para(slot);
    if (!para) {
        bbPrintf("r582 get card param failed,return\r\n");
        return;
    }
    R582CardObj* obj = GetR582CardObj(slot);
    // Starts from zero because the loop below counts up.
    e->in_port_num = 0;
    e->out_port_num = 0;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        if (obj->port_work_type[p] == 0) continue;
        ++e->in_port_num;
        R582_input_port_add(slot, p, para);
        // In port mode 2 a group of four shares one output, registered on its first port. Eight
        // active ports all in that mode give eight inputs but only two outputs, 0 and 4.
        if (obj->port_mode[p] != 2 || p % 4 == 0) {
            ++e->out_port_num;
            R582_output_port_add(slot, p, para);
        }
    }
    bbPrintf("slot:%d r582_mux_port_init, in_port_num:%d, out_port_num:%d\r\n", slot, e->in_port_num,
             e->out_port_num);
    if (e->PsiSearch) bbPrintf("#######Slot:%d, PsiSearch exist\r\n", slot);
    else bbPrintf("#######Slot:%d, PsiSearch == NULL\r\n", slot);
}

namespace {

// Checks shared by both port kinds; the entry to register with, or null.
R582MuxCardEntry* port_entry(int slot, int port, R582CardParamT* block, const char* port_check, bool port_ok,
                             const char* kind) {
    R582_ASSERT(unsigned(slot) < unsigned(MAX_BOARD_NUM), "slot < MAX_BOARD_NUM");
    // The caller makes the comparison because inputs and outputs each have their own limit; its
    // unsigned cast turns a negative port into a huge one, which fails too.
    R582_ASSERT(port_ok, port_check);
    R582_ASSERT(block != nullptr, "ptr");
    R582MuxCardEntry* e = GetMuxCardFormList(slot);
    if (!e) {
        bbPrintf("r582 card%d pMuxCard get error!\r\n", slot);
        return nullptr;
    }
    bbPrintf("r582 %s port %d add\r\n", kind, port);
    return e;
}

R582PortRecord port_record(int port) {
    R582PortRecord r{};
    r.port = std::uint16_t(port);
    r.b1 = 0;
    r.b4 = 0;
    r.b5 = 0xFF;
    return r;
}

}  // namespace

void R582_input_port_add(int slot, int port, R582CardParamT* block) {
    R582MuxCardEntry* e = port_entry(slot, port, block, "port < R582_IN_PORT_NUM",
                                     unsigned(port) < unsigned(R582_IN_PORT_NUM), "in");
    if (!e) return;
    R582PortRecord rec = port_record(port);
    // Passes addresses inside the parameter block, so the block has to outlive any use made of
    // them; a reload therefore writes into the same block.
    InportInit(e, &rec, &block->iPara[port].router, block->iPara[port].filter);
}

void R582_output_port_add(int slot, int port, R582CardParamT* block) {
    R582MuxCardEntry* e = port_entry(slot, port, block, "port < R582_OUT_PORT_NUM",
                                     unsigned(port) < unsigned(R582_OUT_PORT_NUM), "out");
    if (!e) return;
    R582PortRecord rec = port_record(port);
    r582_out_para_t& o = block->oPara[port];
    // The entry count goes in by address together with the map, so both refer to the block's own
    // storage and not to a snapshot of it.
    OutportInit(e, &rec, o.Interval, &o.pidMapNum, o.pidMap);
}
