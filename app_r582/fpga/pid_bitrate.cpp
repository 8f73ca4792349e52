/*
 * Keeps a sorted key list in memory and the FPGA's key table in step, so that a key's index in the
 * list selects its counter. Creating a point, adding a key and clearing the list work under the
 * exclusive list lock and rewrite the table before letting go of it. A rate query holds the same
 * lock shared from the search to the end of the counter read, so an index cannot shift in between.
 * Until the list is created, setting a key fails and a query yields 0.
 */
#include "app_r582/fpga/pid_bitrate.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace {

// Allocations left before the one a test makes fail; -1 none.
std::atomic<int> g_fail_alloc{-1};

// Counts down one step per allocation: set to 1, the first call passes and leaves 0, the second
// fails and leaves -1, and later calls pass. A failed exchange reloads the counter, so concurrent
// callers each take their own step.
bool alloc_allowed() {
    int left = g_fail_alloc.load();
    while (left >= 0 && !g_fail_alloc.compare_exchange_weak(left, left - 1)) {
    }
    return left != 0;
}

std::uint32_t* alloc_words(std::size_t n) {
    return alloc_allowed() ? new (std::nothrow) std::uint32_t[n] : nullptr;
}

// Tests the low 13 bits alone, so PID 0x1FFF is caught under every port number: 3 * 8192 + 0x1FFF
// matches too.
bool null_pid(std::uint32_t key) { return (key & 0x1FFF) == 0x1FFF; }

// Count registers (select, high, low) of a point's bank; null for a point
// that reads none.
struct bank_regs {
    std::uint32_t select, high, low;
};
const bank_regs* bank_of(std::uint32_t type) {
    static constexpr bank_regs kBanks[] = {
        {0x06, 0x0A, 0x08},  // bank 0
        {0x0C, 0x10, 0x0E},  // bank A
        {0x12, 0x16, 0x14},  // bank B
        {0x18, 0x1C, 0x1A},  // bank C
    };
    switch (type) {
        case FPGA_PID_STANDARD: return &kBanks[0];
        case FPGA_D7A_STANDARD: return &kBanks[1];
        case FPGA_D7B_STANDARD: return &kBanks[2];
        case FPGA_D7C_STANDARD: return &kBanks[3];
        default: return nullptr;
    }
}

void write_table(pid_br_ctl* ctl, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) pid_br_set_fpga(ctl, i, ctl->obj->pid_mem[i]);
}

void free_obj(pid_br_obj* o) {
    delete[] o->pid_mem;
    delete[] o->pid_mem_temp;
    delete o;
}

}  // namespace

void pid_br_fail_alloc(int k) { g_fail_alloc.store(k); }

pid_br_ctl* pid_br_ctl_new(fpga_handle h, std::uint32_t base, std::uint32_t type) {
    auto* c = new (std::nothrow) pid_br_ctl;
    if (!c) return nullptr;
    c->pid_num = kPidBrEntries;
    c->fpga_offset = base;
    c->pid_set_type = type;
    c->fpga = h;
    return c;
}

// On failure the record itself is freed, so the caller must go on with the returned pointer and
// not the one passed in.
pid_br_ctl* pid_br_create_or_drop(pid_br_ctl* ctl) {
    if (!ctl || vemo_pid_bitrate_create(ctl)) return ctl;
    delete ctl;
    return nullptr;
}

// The record holds the mutexes, so no other thread may still use or wait on the point when this is
// called.
void pid_br_ctl_delete(pid_br_ctl* ctl) {
    if (!ctl) return;
    if (ctl->obj) vemo_pid_br_deleter(ctl);
    delete ctl;
}

pid_br_ctl* init_obj(pid_br_ctl* ctl) {
    pid_br_obj* o = ctl->obj;
    o->pid_mem = alloc_words(ctl->pid_num);
    o->pid_mem_temp = o->pid_mem ? alloc_words(ctl->pid_num) : nullptr;
    o->pid_cnt = 0;
    if (!o->pid_mem || !o->pid_mem_temp) {
        LOG_ERR("mem malloc failed!");
        delete[] o->pid_mem;
        // The caller answers a failure with free_obj, which would delete this array a second time
        // if the pointer stayed set.
        o->pid_mem = nullptr;
        return nullptr;
    }
    return ctl;
}

pid_br_ctl* vemo_pid_bitrate_create(pid_br_ctl* ctl) {
    if (!ctl) return nullptr;
    std::unique_lock lk(ctl->list_mux);
    pid_br_obj* o = alloc_allowed() ? new (std::nothrow) pid_br_obj{} : nullptr;
    if (!o) {
        LOG_ERR("create obj failed!");
        return nullptr;
    }
    ctl->obj = o;
    if (!init_obj(ctl)) {
        LOG_ERR("obj init failed!");
        free_obj(o);
        ctl->obj = nullptr;
        return nullptr;
    }
    std::fill_n(o->pid_mem, ctl->pid_num, kPidBrEmpty);
    write_table(ctl, 0, ctl->pid_num);
    return ctl;
}

void pid_br_set_fpga(pid_br_ctl* ctl, std::uint32_t index, std::uint32_t key) {
    // For the other types the list lives in memory alone, and write_table has no effect.
    if (ctl->pid_set_type != FPGA_PID_STANDARD) return;
    int b = int(ctl->fpga_offset);
    // Low 16 key bits first, then the 13 above: port 9, PID 0x100 gives key 0x12100, written as
    // 0x2100 and 0x1. Both halves must be in place before the index goes out with bit 15 set and
    // then clear.
    fpga_set_val(ctl->fpga, b + 0x02, int(key & 0xFFFF));
    fpga_set_val(ctl->fpga, b + 0x04, int((key >> 16) & 0x1FFF));
    fpga_set_val(ctl->fpga, b + 0x00, int(index | 0x8000));
    fpga_set_val(ctl->fpga, b + 0x00, int(index));
}

std::uint32_t pid_br_get_fpga(pid_br_ctl* ctl, std::uint32_t index) {
    const bank_regs* r = bank_of(ctl->pid_set_type);
    if (!r) return 0;
    int b = int(ctl->fpga_offset);
    // Queries share the list lock, so without this one another query could change the selected
    // index before both halves are read.
    std::lock_guard lk(ctl->bitrate_mux);
    fpga_set_val(ctl->fpga, b + int(r->select), int(index));
    auto high = std::uint32_t(fpga_get_val(ctl->fpga, b + int(r->high)));
    auto low = std::uint32_t(fpga_get_val(ctl->fpga, b + int(r->low)));
    return (high << 16) + low;
}

int vemo_set_pid(pid_br_ctl* ctl, std::uint32_t key) {
    if (!ctl) return -1;
    std::unique_lock lk(ctl->list_mux);
    pid_br_obj* o = ctl->obj;
    if (!o) {
        LOG_ERR("obj not create!");
        return -1;
    }
    // Checked before the search, so at least one empty position ends the walk and the shift by one
    // stays inside the array. A full list therefore answers -1 even for a key it holds.
    if (o->pid_cnt >= ctl->pid_num) {
        LOG_ERR("PID insert error, memery is full, now pid count is:%d, pid max number is:%d", int(o->pid_cnt),
                int(ctl->pid_num));
        return -1;
    }
    // Empty positions hold the largest key, so the walk ends at pid_cnt at the latest.
    std::uint32_t pos = 0;
    while (o->pid_mem[pos] < key) ++pos;
    if (o->pid_mem[pos] == key) {
        LOG_DBG("PID:0x%x is already exist", unsigned(key));
        return 1;
    }
    // Adding 7 to 5, 9, 12 gives pos 1 and n 2: 9 and 12 go through the scratch array to positions
    // 2 and 3. The detour is needed because source and target overlap.
    std::uint32_t n = o->pid_cnt - pos;
    std::copy_n(o->pid_mem + pos, n, o->pid_mem_temp);
    std::copy_n(o->pid_mem_temp, n, o->pid_mem + pos + 1);
    o->pid_mem[pos] = key;
    ++o->pid_cnt;
    // Every larger key moved up one entry: the whole used part is rewritten.
    write_table(ctl, 0, o->pid_cnt);
    return 0;
}

int vemo_clear_pid(pid_br_ctl* ctl) {
    if (!ctl) return -1;
    std::unique_lock lk(ctl->list_mux);
    pid_br_obj* o = ctl->obj;
    if (!o) {
        LOG_ERR("obj not create!");
        return -1;
    }
    std::fill_n(o->pid_mem, ctl->pid_num, kPidBrEmpty);
    write_table(ctl, 0, ctl->pid_num);
    o->pid_cnt = 0;
    return 0;
}

std::uint32_t vemo_get_pid_bitrate(pid_br_ctl* ctl, std::uint32_t key) {
    if (!ctl) {
        LOG_DBG("pid_br_ctl not create!");
        return 0;
    }
    std::shared_lock lk(ctl->list_mux);
    pid_br_obj* o = ctl->obj;
    if (!o) {
        LOG_ERR("obj not create!");
        return 0;
    }
    if (null_pid(key)) {
        LOG_DBG("pid == 0x1fff!");
        return 0;
    }
    std::uint32_t cnt = std::min(o->pid_cnt, ctl->pid_num);
    const std::uint32_t* begin = o->pid_mem;
    const std::uint32_t* end = begin + cnt;
    const std::uint32_t* hit = std::find(begin, end, key);
    if (hit == end) return 0;
    std::uint32_t word = pid_br_get_fpga(ctl, std::uint32_t(hit - o->pid_mem));
    LOG_DBG("obj pid_br_get_fpga=%d video_pid=%x\n", int(word), unsigned(key));
    return word;
}

int vemo_pid_br_deleter(pid_br_ctl* ctl) {
    if (!ctl) return -1;
    std::unique_lock lk(ctl->list_mux);
    if (!ctl->obj) {
        LOG_ERR("obj is already delete!");
        return -1;
    }
    free_obj(ctl->obj);
    ctl->obj = nullptr;
    return 0;
}

std::uint32_t r582_get_pid_bitrate(br_info* br, std::uint32_t pid, int input_ena) {
    if (!br) return 0;
    pid_br_ctl* point = nullptr;
    if (input_ena == 1) {
        if (br->to_d7_enable.load()) point = br->to_d7.load();
    } else if (br->from_d7_enable.load()) {
        point = br->from_d7.load();
    }
    if (null_pid(pid) || !point) return 0;
    // A count word of 0x20010 yields 0x10, as bit 17 belongs to the error count.
    return vemo_get_pid_bitrate(point, pid) & kPidBrRateMask;
}
