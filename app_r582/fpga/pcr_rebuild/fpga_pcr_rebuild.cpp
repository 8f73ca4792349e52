/*
 * Keeps a sorted copy of an FPGA table in memory and rewrites the FPGA from it after each change.
 * An entry's index in the PID table is also the address at which its clock and PCR values are read
 * back, which ties the PID and value objects together. The read-back leaves its values in the
 * value object, and the offset filter takes them from there, so a read has to come before each
 * calculation. An object must be re-initialised before first use, because creation fills only the
 * memory copy.
 */
#include "app_r582/fpga/pcr_rebuild/fpga_pcr_rebuild.h"

#include <new>

#include "platform/common/clock.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t(0);
constexpr std::uint64_t kMask33 = (std::uint64_t(1) << 33) - 1;
constexpr std::uint32_t kBlankHalf = 0x7FFFFFFF;  // enable bit clear
constexpr int kDeselect = 255;

// Register slot i of a RAM at `base`: a direct register every 2 bytes, or
// consecutive extended registers.
void put(const pcr_rebuild_module_obj* o, int ext, int base, int slot, std::uint32_t v) {
    if (ext) fpga_extend_reg_set_val(o->fpga, base + slot, int(v & 0xFFFF));
    else fpga_set_val(o->fpga, base + 2 * slot, int(v & 0xFFFF));
}
std::uint32_t get(const pcr_rebuild_module_obj* o, int ext, int base, int slot) {
    int v = ext ? fpga_extend_reg_get_val(o->fpga, base + slot) : fpga_get_val(o->fpga, base + 2 * slot);
    return std::uint32_t(v) & 0xFFFF;
}
// Three registers from `slot` on: bits 15..0, 31..16 and bit 32.
std::uint64_t get33(const pcr_rebuild_module_obj* o, int ext, int base, int slot) {
    std::uint64_t lo = get(o, ext, base, slot), hi = get(o, ext, base, slot + 1);
    std::uint64_t top = get(o, ext, base, slot + 2) & 1;
    return top << 32 | hi << 16 | lo;
}

// One FPGA entry: strobe 0, address, halves from low to high, strobe 1, 0.
void write_entry(const pcr_rebuild_module_obj* o, int ext, int base, std::uint32_t addr, std::uint64_t entry) {
    // A PID entry is 32 bits wide and takes two data registers; an offset entry is 64 bits wide
    // and takes four.
    int halves = o->ram_type == PCR_RAM_TYPE_PID ? 2 : o->ram_type == PCR_RAM_TYPE_DATA ? 4 : 0;
    if (!halves) return;  // the FPGA fills the value RAM itself
    // Slot 0 is the strobe, slot 1 the address, and the data starts at slot 2. For direct
    // registers at 0x620 that means 0x620, 0x622 and 0x624 to 0x62A.
    put(o, ext, base, 0, 0);
    put(o, ext, base, 1, addr);
    for (int h = 0; h < halves; ++h) put(o, ext, base, 2 + h, std::uint32_t(entry >> (16 * h)));
    put(o, ext, base, 0, 1);
    put(o, ext, base, 0, 0);
}

// Rewrites all used entries, because an insertion shifts every entry behind it to a new address.
void write_used(const pcr_rebuild_module_obj* o, int ext, int base) {
    for (std::uint32_t i = 0; i < o->ram_data_used_cnt; ++i) write_entry(o, ext, base, i, o->ram_data_mem[i]);
}

// Where `entry`'s key stands among the used entries (or would go).
std::uint32_t find_slot(const pcr_rebuild_module_obj* o, std::uint64_t entry) {
    // Linear search for the first key not below the wanted one. Without such a key the result is
    // the used count, which is the append position.
    std::uint32_t key = pcr_ram_key(entry), i = 0;
    while (i < o->ram_data_used_cnt && pcr_ram_key(o->ram_data_mem[i]) < key) ++i;
    return i;
}

// The range test comes first because find_slot may return the used count, one past the last valid
// entry.
bool key_at(const pcr_rebuild_module_obj* o, std::uint32_t i, std::uint64_t entry) {
    return i < o->ram_data_used_cnt && pcr_ram_key(o->ram_data_mem[i]) == pcr_ram_key(entry);
}

// Inserts a new key at i; false when the RAM is full.
bool insert_at(pcr_rebuild_module_obj* o, std::uint32_t i, std::uint64_t entry) {
    if (o->ram_data_used_cnt >= o->ram_data_total_cnt) {
        LOG_ERR("data insert error, memery is full!!\n");
        return false;
    }
    // The tail goes to the scratch array and back one place higher. Inserting key 30 into 10, 20,
    // 40 gives i = 2 and n = 1, and 40 moves to index 3.
    std::uint32_t n = o->ram_data_used_cnt - i;
    for (std::uint32_t k = 0; k < n; ++k) o->ram_data_tmp_mem[k] = o->ram_data_mem[i + k];
    o->ram_data_mem[i] = entry;
    for (std::uint32_t k = 0; k < n; ++k) o->ram_data_mem[i + 1 + k] = o->ram_data_tmp_mem[k];
    ++o->ram_data_used_cnt;
    return true;
}

}  // namespace

// Null parameters and a failed allocation both give null, with anything already allocated
// released. The extended register window is set up only when is_extern_reg is nonzero.
pcr_rebuild_module_obj* vemo_pcr_rebuild_create(const pcr_rebuild_module_params* p, int is_extern_reg,
                                                std::uint32_t ext_base_addr, std::uint32_t ext_base_data) {
    auto* o = p ? new (std::nothrow) pcr_rebuild_module_obj{} : nullptr;
    if (!o) {
        LOG_ERR("vemo_pcr_rebuild_create NULL == hdl!!\n");
        return nullptr;
    }
    o->ram_data_mem = new (std::nothrow) std::uint64_t[p->total_cnt];
    if (!o->ram_data_mem) {
        LOG_ERR("ram_data_mem malloc failed!\n");
        delete o;
        return nullptr;
    }
    o->ram_data_tmp_mem = new (std::nothrow) std::uint64_t[p->total_cnt];
    if (!o->ram_data_tmp_mem) {
        LOG_ERR("ram_data_tmp_mem malloc failed!");
        delete[] o->ram_data_mem;
        delete o;
        return nullptr;
    }
    // Blanked before first use; defined here all the same.
    for (std::uint32_t i = 0; i < p->total_cnt; ++i) o->ram_data_mem[i] = o->ram_data_tmp_mem[i] = kAllOnes;
    o->fpga = p->fpga;
    o->ram_type = p->ram_type;
    o->ram_data_total_cnt = p->total_cnt;
    o->ram_data_used_cnt = 0;
    if (is_extern_reg) fpga_extend_reg_reconfig(o->fpga, ext_base_addr, ext_base_data);
    return o;
}

// Empties the memory copy and blanks every FPGA entry. The offset history and its counters are
// left alone, so the filter continues from its last accepted offset. For a value RAM nothing is
// written to the FPGA, since write_entry skips that type.
int vemo_pcr_rebuild_ram_reInit(pcr_rebuild_module_obj* o, int ext, int base) {
    if (!o) {
        LOG_ERR("null pointer!\n!");
        return 0;
    }
    o->ram_data_used_cnt = 0;
    o->local_stc = 0;
    o->ts_pcr = 0;
    for (std::uint32_t i = 0; i < o->ram_data_total_cnt; ++i) o->ram_data_mem[i] = o->ram_data_tmp_mem[i] = kAllOnes;
    // Both 32-bit halves carry a clear enable bit, so the same constant blanks a PID entry, which
    // takes just the low half, and an offset entry.
    constexpr std::uint64_t blank = std::uint64_t(kBlankHalf) << 32 | kBlankHalf;
    for (std::uint32_t i = 0; i < o->ram_data_total_cnt; ++i) write_entry(o, ext, base, i, blank);
    return 0;
}

// Presence is decided by the low 29 bits alone; a stored entry with the same key stays as it is,
// and the FPGA is not touched.
int vemo_pcr_rebuild_pid_ram_write_once(pcr_rebuild_module_obj* o, std::uint64_t entry, int ext, int base) {
    if (!o) {
        LOG_ERR("null pointer!\n!");
        return -1;
    }
    std::uint32_t i = find_slot(o, entry);
    if (key_at(o, i, entry)) return 1;
    if (!insert_at(o, i, entry)) return -1;
    write_used(o, ext, base);
    return 0;
}

int vemo_pcr_rebuild_data_ram_write_once(pcr_rebuild_module_obj* o, std::uint64_t entry, int ext, int base) {
    if (!o) {
        LOG_ERR("null pointer!\n!");
        return -1;
    }
    std::uint32_t i = find_slot(o, entry);
    // A key already present is updated even when the RAM is full.
    if (key_at(o, i, entry)) o->ram_data_mem[i] = entry;
    else if (!insert_at(o, i, entry)) return -1;
    write_used(o, ext, base);
    return 0;
}

// Reads the latched clock and PCR that belong to one PID entry. The address is looked up on each
// call because insertions move entries. An entry that is not found sets all four values to zero,
// so the offset calculated next is 0.
int vemo_pcr_rebuild_ram_data_read_once(pcr_rebuild_module_obj* v, pcr_rebuild_module_obj* pid,
                                        std::uint64_t entry, int ext, int base) {
    if (!v || !pid) {
        LOG_ERR("null pointer!\n!");
        return 0;
    }
    int addr = -1;
    // The whole entry is compared, not just its key, so the caller must pass exactly the value it
    // wrote.
    for (std::uint32_t i = 0; i < pid->ram_data_total_cnt; ++i)
        if (pid->ram_data_mem[i] == entry) addr = int(i);
    if (addr < 0) {
        v->local_stc = v->ts_pcr = v->ts_pts = v->ts_dts = 0;
        return 0;
    }
    if (v->ram_type != PCR_RAM_TYPE_VALUE) return 0;
    // The 0, 1, 0 sequence on slot 0 comes before the read address is set, with a 1 ms wait while
    // the strobe is high. Slots 9 to 11 then hold the clock and 12 to 14 the PCR.
    put(v, ext, base, 0, 0);
    put(v, ext, base, 0, 1);
    r582::plat::sleep_ms(1);
    put(v, ext, base, 0, 0);
    put(v, ext, base, 8, std::uint32_t(addr));
    v->local_stc = get33(v, ext, base, 9);
    v->ts_pcr = get33(v, ext, base, 12);
    // With direct registers at 0x600, slots 15 to 17 would be 0x61E to 0x622 and reach into the
    // offset RAM's registers at 0x620.
    if (ext) v->ts_pts = get33(v, ext, base, 15);
    put(v, ext, base, 8, kDeselect);
    return 0;
}

// Smooths the measured offset of one port and returns the accepted value. Near readings change
// nothing, medium deviations move it by single steps, and large ones replace it after they
// persist. The optional correction reports the change made by this call, 0 when there is none.
std::int64_t vemo_pcr_rebuild_calc_time_diff(pcr_rebuild_module_obj* o, int i, std::int64_t* correction) {
    if (!o || o->ram_type != PCR_RAM_TYPE_VALUE) {
        LOG_ERR("only pcr value RAM obj support timediff calc\n");
        return 0;
    }
    if (i < 0 || i >= kPcrRamPorts) return 0;
    // The subtraction is done modulo 2^33, so a wrapped clock still gives a small offset: clock 5
    // and PCR 2^33 - 10 give 15.
    auto now = std::int64_t(((o->local_stc & kMask33) - (o->ts_pcr & kMask33)) & kMask33);
    std::int64_t old = o->old_diff[i], corr = 0, res = old;
    if (now >= old - 89 && now <= old + 89) {
        o->diff_jump_count[i] = o->diff_add_count[i] = o->diff_del_count[i] = 0;
    } else if (now < old - 450 || now > old + 450) {
        // The 31st reading in a row that is more than 450 away is accepted as the new offset. Any
        // reading inside that range restarts the count. The history of a new object is 0, so a
        // first real offset above 450 also takes 31 readings.
        if (++o->diff_jump_count[i] > 30) {
            LOG_ERR("index %d, time diff jump exceed 5 times, old %llu, new %llu\n", i,
                    static_cast<unsigned long long>(old), static_cast<unsigned long long>(now));
            corr = now - old;
            res = now;
            o->diff_jump_count[i] = 0;
        }
        o->diff_add_count[i] = o->diff_del_count[i] = 0;
    } else if (now < old) {
        // The fifth low reading in a row lowers the offset by one. With 1000 stored, five readings
        // of 900 return 1000 four times and then 999. A reading on the other side or within 89
        // restarts the count.
        if (++o->diff_del_count[i] > 4) {
            o->diff_del_count[i] = 0;
            corr = -1;
            res = old - 1;
        }
        o->diff_jump_count[i] = o->diff_add_count[i] = 0;
    } else {
        if (++o->diff_add_count[i] > 4) {
            o->diff_add_count[i] = 0;
            corr = 1;
            res = old + 1;
        }
        o->diff_jump_count[i] = o->diff_del_count[i] = 0;
    }
    o->old_diff[i] = res;
    if (correction) *correction = corr;
    return res;
}

// Frees the memory copy and the object; the FPGA keeps the entries last written. Null is accepted,
// which lets callers release a partly built set.
void vemo_pcr_rebuild_destory(pcr_rebuild_module_obj* o) {
    if (!o) return;
    delete[] o->ram_data_mem;
    delete[] o->ram_data_tmp_mem;
    delete o;
}
