/*
 * Measures, port by port, the offset between the local clock and the incoming PCR and writes it
 * for the video and element PIDs of that port. Configuration fills the PID RAM and remembers each
 * port's entry as a key; each pass uses that key to read the latched values, filters the offset
 * and updates the offset RAM. The working state belongs to the module's thread, while the abnormal
 * flags live in the parameters and are changed under the module mutex. Configuration must run
 * before measuring, and a pass must close with pcr_rebuild_end_pass, which moves the time window
 * on.
 */
#include "app_r582/fpga/pcr_rebuild/pcr_rebuild.h"

#include <new>

#include "app_r582/core/br_info.h"
#include "app_r582/core/card_globals.h"
#include "app_r582/core/module_shell.h"
#include "platform/common/clock.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace {

using namespace r582::shell;
using P = pcr_rebuild_params;
// Parameter group sizes: one value per port, and one per port and element.
constexpr int N = kPcrPorts, E = kPcrPorts * kPcrElements;

constexpr param_group kGroups[] = {
    R582_GROUP(PCR_REBUILD_CTRL, P, ctl, 1, I1, 0, 1, 0),
    R582_GROUP(PCR_REBUILD_PRINT, P, print_level, 1, I2, 1, 4, 1),
    R582_GROUP(PCR_REBUILD_PCR_PID, P, pcr_pid, N, I2, 0, 8191, 8191),
    R582_GROUP(PCR_REBUILD_VIDEO_PID, P, video_pid, N, I2, 0, 8191, 8191),
    R582_GROUP(PCR_REBUILD_OTREH_PID, P, element_pid, E, I2, 0, 8191, 8191),
    R582_GROUP(PCR_REBUILD_SRC_PORT_INFO0, P, element_src_port_info, E, I2, 0, 65535, 0),
    R582_GROUP(PCR_REBUILD_ABNORMAL, P, pcr_adjust_abnormal, 1, I4, 0, 1, 0),
    // max 0xFFFFFFFF compares as -1: a registry write stores 0 or -1
    R582_GROUP(PCR_REBUILD_ABNORMAL_FLG, P, pcr_abnormal_flg, 1, I4, 0, -1, 0),
};
static_assert(groups_ok<PCR_REBUILD_PARAMS_NUMS>(kGroups, sizeof(P)));
constexpr auto kTable = make_table<PCR_REBUILD_PARAMS_NUMS>(kGroups);

constexpr auto kLog = logged_module(__FILE_NAME__, 2);

}  // namespace

const params_def* const pcr_rebuild_params_def = kTable.tab.data();

pcr_rebuild_obj* pcr_rebuild_create(const pcr_rebuild_attrs* a) {
    pcr_rebuild_obj* m = a ? new_module<pcr_rebuild_obj>(kTable) : nullptr;
    if (!m) {
        LOG_DBG("create failed\n");
        return nullptr;
    }
    m->h_hard = a->h_hard;
    m->get_bitrate = a->get_bitrate;
    m->get_main_channel_status = a->get_main_channel_status;
    m->pid_bitrate = a->pid_bitrate;
    return m;
}

// The semaphore goes with the object's head.
void pcr_rebuild_destroy(pcr_rebuild_obj* m) { delete m; }

void pcr_rebuild_set_params(void* h, int id, param_value v) {
    r582::core::set_params<pcr_rebuild_obj>(h, id, v, kLog);
}
void pcr_rebuild_get_params(void* h, int id, void* dst) {
    r582::core::get_params<pcr_rebuild_obj>(h, id, dst, kLog);
}
void pcr_rebuild_app(void* h) { r582::core::app<pcr_rebuild_obj>(h, kLog); }

namespace {

constexpr std::uint64_t kMask33 = (std::uint64_t(1) << 33) - 1;
constexpr int kMinRate = 20;  // below this the port's video counts as absent

// Both 8190 and 8191 mean that the port has no PCR; 8191 is also the default of the PCR PID
// parameter.
bool no_pcr_pid(int pid) { return pid == 8190 || pid == 8191; }

std::int64_t now_whole_s() { return r582::plat::now_ns() / 1000000000; }

// Writes the summary and the flags under one lock, so a reader holding the same mutex sees them
// change together.
void set_status(pcr_rebuild_obj* m, int abnormal, std::uint32_t flg) {
    std::lock_guard lk(m->head.mux);
    m->params.pcr_adjust_abnormal = abnormal;
    m->params.pcr_abnormal_flg = std::int32_t(flg);
}

// Sets (or clears) bit `bit` of the abnormal flags; setting also raises the summary.
void mark_port(pcr_rebuild_obj* m, std::uint32_t bit, bool abnormal) {
    // Reading and writing the flags under one lock keeps other bits from being lost. Clearing a
    // bit leaves the summary as it is; pcr_rebuild_end_pass recomputes it once all ports are done.
    std::lock_guard lk(m->head.mux);
    auto flg = std::uint32_t(m->params.pcr_abnormal_flg);
    m->params.pcr_abnormal_flg = std::int32_t(abnormal ? flg | bit : flg & ~bit);
    if (abnormal) m->params.pcr_adjust_abnormal = 1;
}

// Also serves a failed start: the work object is zero-initialised, so a RAM object that was not
// created is null and is skipped.
void release(pcr_rebuild_work* w) {
    vemo_pcr_rebuild_destory(w->pid_ram);
    vemo_pcr_rebuild_destory(w->value_ram);
    vemo_pcr_rebuild_destory(w->data_ram);
    delete w;
}

// The rate is the low 17 bits of the callback's value. A reading below 20 is taken a second time,
// so one low sample does not make the port skip its pass. Without a callback the rate is 0 and the
// port is not measured.
std::uint32_t video_rate(pcr_rebuild_obj* m, pcr_rebuild_work* w, int p) {
    if (!m->get_bitrate) return 0;
    auto pid = std::uint32_t(w->p.video_pid[p]);
    std::uint32_t rate = m->get_bitrate(w->point, pid) & 0x1FFFF;
    if (rate < kMinRate) rate = m->get_bitrate(w->point, pid) & 0x1FFFF;
    return rate;
}

// Flags a port whose offset keeps jumping within the window, and clears
// the flag at the end of a window in which it stayed calm.
void account(pcr_rebuild_obj* m, pcr_rebuild_work* w, int p) {
    std::int64_t c = w->correction[p];
    std::uint32_t bit = std::uint32_t(1) << p;
    // The filter's single steps of -1 and 1 count as calm, so only an accepted jump gets here. The
    // 11th jump inside one window raises the port's flag.
    if (c < -1 || c > 1) {
        if (w->window < kPcrWindowSeconds && ++w->abnormal_cnt[p] > 10) {
            LOG_ERR("port:%d, PCR abnormal, PCR protect off, time_offset_cnt:%d\r\n", p, w->abnormal_cnt[p]);
            mark_port(m, bit, true);
        }
    } else if (w->abnormal_cnt[p] <= 10 && w->window >= kPcrWindowSeconds) {
        mark_port(m, bit, false);
    }
    // The count restarts with each window, after the test above has used it to decide whether the
    // flag may be cleared.
    if (w->window >= kPcrWindowSeconds) w->abnormal_cnt[p] = 0;
}

// Writes one offset entry per re-stamped PID of the port: index 0 is the video PID, index j the
// element j - 1.
void write_offsets(pcr_rebuild_work* w, int p) {
    for (int j = 0; j < kPcrRestamped; ++j) {
        if (w->refused[p] >> j & 1) continue;  // no room in this configuration
        int pid = j == 0 ? w->p.video_pid[p] : w->p.element_pid[p][j - 1];
        // The offset may come from another port. A source with a higher number than p has not been
        // measured yet in this pass, so its value from an earlier pass is used.
        int src = j < 6 ? w->p.element_src_port_info[p][j] : p;
        // Only ports have offsets: another source falls back to the port itself.
        if (src < 0 || src >= kPcrPorts) src = p;
        // Bit 63 is the enable bit, the 33-bit offset starts at bit 29 just above the key, and the
        // PID fills the low 13 bits. Offset 1000 with PID 256 gives 0x8000007D00000100.
        std::uint64_t entry = std::uint64_t(1) << 63 | (std::uint64_t(w->offset[src]) & kMask33) << 29 |
                              std::uint64_t(pid & 0x1FFF);
        // A refusal means a new key met a full RAM. The bit set here stops further attempts and
        // log lines until the next configuration; keys already present are still updated.
        if (vemo_pcr_rebuild_data_ram_write_once(w->data_ram, entry, 0, FPGA_REG_PCR_DATA_RAM) < 0) {
            w->refused[p] |= 1u << j;
            LOG_ERR("port:%d, pid 0x%x: no room in the offset RAM, not re-stamped\n", p, unsigned(pid & 0x1FFF));
        }
    }
}

}  // namespace

// Creates the three RAM objects with 256 entries each and blanks them. On failure it returns -1
// and leaves whatever was created in the work object, for the caller to release.
int pcr_rebuild_thread_init(pcr_rebuild_obj* m, pcr_rebuild_work* w) {
    fpga_handle f = m->h_hard ? m->h_hard->h_fpga : nullptr;
    if (!f) {
        LOG_ERR("no FPGA handle\n");
        return -1;
    }
    constexpr std::uint32_t kTypes[3] = {PCR_RAM_TYPE_PID, PCR_RAM_TYPE_VALUE, PCR_RAM_TYPE_DATA};
    for (int k = 0; k < 3; ++k) w->ram_params[k] = {f, 256, kTypes[k]};
    w->pid_ram = vemo_pcr_rebuild_create(&w->ram_params[0], 0, 0, 0);
    w->value_ram = vemo_pcr_rebuild_create(&w->ram_params[1], 0, 0, 0);
    w->data_ram = vemo_pcr_rebuild_create(&w->ram_params[2], 0, 0, 0);
    if (!w->pid_ram || !w->value_ram || !w->data_ram) {
        LOG_ERR("vemo_pcr_rebuild_create failed\n");
        return -1;
    }
    vemo_pcr_rebuild_ram_reInit(w->pid_ram, 0, FPGA_REG_PCR_PID_RAM);
    // This resets just the memory side: entries of a value RAM are not written to the FPGA, so the
    // base passed here has no effect.
    vemo_pcr_rebuild_ram_reInit(w->value_ram, 0, FPGA_REG_PCR_PID_RAM);
    vemo_pcr_rebuild_ram_reInit(w->data_ram, 0, FPGA_REG_PCR_DATA_RAM);
    LOG_INF("tskPcrRebuild start\n");
    return 0;
}

// Takes a new parameter snapshot and empties the PID and offset RAMs, so entries of the old
// configuration disappear. Refusals are forgotten because the RAM has room again. The value RAM
// object is left alone and keeps its offset history.
void pcr_rebuild_configure_begin(pcr_rebuild_obj* m, pcr_rebuild_work* w) {
    w->p = r582::core::params_snapshot(m);
    vemo_pcr_rebuild_ram_reInit(w->pid_ram, 0, FPGA_REG_PCR_PID_RAM);
    vemo_pcr_rebuild_ram_reInit(w->data_ram, 0, FPGA_REG_PCR_DATA_RAM);
    for (auto& r : w->refused) r = 0;
}

// Registers the port's PCR PID and returns whether it has one. The abnormal count restarts for a
// port that does.
bool pcr_rebuild_configure_port(pcr_rebuild_obj*, pcr_rebuild_work* w, int p) {
    int pid = w->p.pcr_pid[p];
    if (no_pcr_pid(pid)) {
        // A port without PCR PID must not read the clock of another port
        // that still has its old one.
        w->key[p] = 0;
        return false;
    }
    // Bit 31 is the enable bit and the PID takes the low 13 bits: PID 256 gives 0x80000100. Ports
    // with the same PCR PID get equal keys, so they share one entry and read the same clock
    // values.
    w->key[p] = std::uint64_t(1) << 31 | 0 << 13 | std::uint64_t(pid & 0x1FFF);
    vemo_pcr_rebuild_pid_ram_write_once(w->pid_ram, w->key[p], 0, FPGA_REG_PCR_PID_RAM);
    w->abnormal_cnt[p] = 0;
    return true;
}

// Starts the new configuration with clear flags and an empty window. The measuring point may still
// be null here; the real-time step then fetches it again.
void pcr_rebuild_configure_end(pcr_rebuild_obj* m, pcr_rebuild_work* w, std::int64_t now_s) {
    w->point = m->pid_bitrate ? m->pid_bitrate->from_board.load() : nullptr;
    set_status(m, 0, 0);
    w->window = 0;
    w->last_s = now_s;
}

// One port's step, in an order that matters: the read fills the value object, the filter turns it
// into offset and correction, account judges the correction, and the offset is written last.
void pcr_rebuild_measure_port(pcr_rebuild_obj* m, pcr_rebuild_work* w, int p) {
    if (video_rate(m, w, p) < kMinRate) return;  // its entries stay as they are
    vemo_pcr_rebuild_ram_data_read_once(w->value_ram, w->pid_ram, w->key[p], 0, FPGA_REG_PCR_VALUE_RAM);
    std::int64_t c = 0;
    w->offset[p] = vemo_pcr_rebuild_calc_time_diff(w->value_ram, p, &c);
    w->correction[p] = c;
    account(m, w, p);
    write_offsets(w, p);
}

void pcr_rebuild_end_pass(pcr_rebuild_obj* m, pcr_rebuild_work* w, std::int64_t now_s) {
    {
        // The summary is derived afresh from the flags, so it drops once the last flagged port has
        // been cleared.
        std::lock_guard lk(m->head.mux);
        m->params.pcr_adjust_abnormal = m->params.pcr_abnormal_flg != 0 ? 1 : 0;
    }
    // The full window is reset here and not in account, so all ports of the pass see the same
    // window value and get to close it.
    if (w->window >= kPcrWindowSeconds) w->window = 0;
    // Whole seconds passed, as the clock's second count moved on.
    w->window += int(now_s - w->last_s);
    // Differences of whole second counts add up without loss: a pass from 10.9 to 11.1 counts one
    // second, the next one to 11.4 counts none.
    w->last_s = now_s;
}

// Thread body that owns the work object and its RAM objects. A failed allocation or initialisation
// ends the thread before the loop starts.
void* tskPcrRebuild(void* h) {
    auto* m = static_cast<pcr_rebuild_obj*>(h);
    auto* w = m ? new (std::nothrow) pcr_rebuild_work{} : nullptr;
    if (!w) {
        LOG_INF("pcrPidSet module malloc failed\n");
        return nullptr;
    }
    if (pcr_rebuild_thread_init(m, w) != 0) {
        release(w);
        return nullptr;
    }
    using r582::plat::sleep_ms;
    r582::core::module_steps steps;
    steps.on_start = [] { sleep_ms(10); };
    // Runs the configuration sequence with short pauses between the ports; the clock is read at
    // the end, so the pauses do not count towards the first window.
    steps.start_stop = [m, w] {
        LOG_WRN(":  malloc_free_rst\n");
        sleep_ms(50);
        pcr_rebuild_configure_begin(m, w);
        for (int p = 0; p < kPcrPorts; ++p) {
            sleep_ms(5);
            if (!pcr_rebuild_configure_port(m, w, p)) sleep_ms(1);
        }
        pcr_rebuild_configure_end(m, w, now_whole_s());
    };
    steps.real_time = [m, w] {
        // Without a measuring point there is no rate to judge the ports by, so this step looks for
        // it again and returns after 10 ms.
        if (!w->point) {
            w->point = m->pid_bitrate ? m->pid_bitrate->from_board.load() : nullptr;
            sleep_ms(10);
            return;
        }
        for (int p = 0; p < kPcrPorts; ++p) {
            sleep_ms(10);
            pcr_rebuild_measure_port(m, w, p);
        }
        sleep_ms(30);
        pcr_rebuild_end_pass(m, w, now_whole_s());
    };
    // The sleeps inside the real-time step set the pace, so the loop is given no period of its
    // own.
    steps.period_ms = 0;
    steps.wait_text = ":  tskPcrRebuild waitting for sem\n";
    r582::core::module_thread_loop(&m->head, steps, kLog);
    release(w);  // only a host stop ends the loops
    return nullptr;
}

pthread_t tskPcrRebuild_start(void* h, int priority) {
    LOG_DBG("start at %d priority\n", priority);
    return start_module<pcr_rebuild_obj>(h, "pcrRebuild", priority, kStack1M3, tskPcrRebuild);
}
