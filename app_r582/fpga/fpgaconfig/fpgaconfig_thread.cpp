// The output routing thread: programs the output side of the FPGA from the
// module's parameters and keeps the output-side measuring points.
#include <cstdio>
#include <new>

#include "app_r582/core/card_globals.h"
#include "app_r582/core/module_shell.h"
#include "app_r582/core/vemo_api.h"
#include "app_r582/fpga/chip_pids.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/fpga/pid_bitrate.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace {

constexpr int kPorts = kFpgaconfigPorts;
constexpr int kGroupPorts = 4;
// Multi-screen outputs 1 to 5 of a group: a video PID each, beside output 0
// (the port's own video PID).
constexpr int kMsOutputPids = 5;
// A cycle sleeps 20 ms, so 300 cycles hold the default rate for at least 6 seconds.
constexpr std::int32_t kRateChangeCycles = 300;
constexpr std::int32_t kCountMax = 65535;

constexpr int kRegFixed80 = 0x080, kRegFixed82 = 0x082, kRegBoardSlot = 0x090, kRegRateHi = 0x092,
              kRegRateLo = 0x094, kRegFixed96 = 0x096;
constexpr int kRegOutPidEnd = 0x430, kRegOutPidStrobe = 0x432, kRegOutPidIndex = 0x434, kRegOutPidSrc = 0x436,
              kRegOutPidDst = 0x43A, kRegOutPidPort = 0x43C;
constexpr int kRegOutPcrStrobe = 0x450, kRegOutPcrIndex = 0x452, kRegOutPcrPid = 0x454;
constexpr int kRegSetRate[3] = {0x528, 0x52C, 0x530};
constexpr std::uint32_t kSetRate = 13500000;
constexpr int kRegPcrRebuildEn = 0x63E;

void set(fpgaconfig_run* r, int reg, std::uint32_t v) { fpga_set_val(r->h, reg, int(v)); }

// Pulses a strobe register, 1 and then 0. The index and data registers it acts on must be loaded
// beforehand.
void strobe(fpgaconfig_run* r, int reg) {
    set(r, reg, 1);
    set(r, reg, 0);
}

// Loads one output PID entry and pulses its strobe last, so that the pulse finds all four fields
// of the entry in place.
void out_pid_entry(fpgaconfig_run* r, int index, std::uint32_t src, int port, std::uint32_t dst) {
    set(r, kRegOutPidIndex, std::uint32_t(index));
    set(r, kRegOutPidSrc, src);
    set(r, kRegOutPidPort, std::uint32_t(port));
    set(r, kRegOutPidDst, dst);
    strobe(r, kRegOutPidStrobe);
}

// The configured value is divided by 8 with the remainder dropped: 80000000 gives 10000000. With
// the control at anything but 1, the configured value is ignored and the default rate applies.
std::int32_t configured_rate(const fpgaconfig_params& p) {
    return p.set_o_sys_rate_ctrl == 1 ? p.o_sys_bitrate / 8 : kDefaultOutRate;
}

// The rate is split over two 16-bit registers, low half first: 10000000 is 0x989680, so 0x9680
// goes to the low register and 0x98 to the high one.
void write_rate(fpgaconfig_run* r, std::int32_t rate) {
    set(r, kRegRateLo, std::uint32_t(rate) & 0xFFFF);
    set(r, kRegRateHi, std::uint32_t(rate) >> 16);
}

// Returns a reference to the pointer itself, so callers can assign through it. Indexes 0 to 3 are
// the D7 points and 4 is the board point; the table in fpgaconfig_run_create and kPublish use the
// same order and must change together with this one. The index is not range-checked.
pid_br_ctl*& point(fpgaconfig_run* r, int i) {
    pid_br_ctl** all[] = {&r->fd7_pid_br, &r->fd7a_pid_br, &r->fd7b_pid_br, &r->fd7c_pid_br, &r->tmb_pid_br};
    return *all[i];
}

constexpr std::atomic<pid_br_ctl*> br_info::*kPublish[5] = {&br_info::from_d7, &br_info::from_d7a,
                                                            &br_info::from_d7b, &br_info::from_d7c,
                                                            &br_info::to_board};

}  // namespace

// Builds the run in a fixed order: allocate the five measuring points, run the module's optional
// FPGA initialisation, then put each point through its create step and publish it. A null module
// or FPGA handle, or a failed allocation, gives null. The caller ends the run with
// fpgaconfig_run_destroy.
fpgaconfig_run* fpgaconfig_run_create(fpgaconfig_obj* m) {
    if (!m || !m->h_hard || !m->h_hard->h_fpga) {
        LOG_ERR("handle is null pointer\n");
        return nullptr;
    }
    auto* r = new (std::nothrow) fpgaconfig_run;
    if (!r) {
        LOG_ERR("create fd7_pid_br failed!");
        return nullptr;
    }
    r->m = m;
    r->h = m->h_hard->h_fpga;
    r->br = m->h_br_get;
    const struct {
        std::uint32_t base, type;
        const char* name;
    } points[] = {
        {FPGA_REG_PIDBR_FROM_D7, FPGA_PID_STANDARD, "fd7_pid_br"},
        {FPGA_REG_PIDBR_FROM_D7, FPGA_D7A_STANDARD, "fd7a_pid_br"},
        {FPGA_REG_PIDBR_FROM_D7, FPGA_D7B_STANDARD, "fd7b_pid_br"},
        {FPGA_REG_PIDBR_FROM_D7, FPGA_D7C_STANDARD, "fd7c_pid_br"},
        {FPGA_REG_PIDBR_TO_BOARD, FPGA_PID_STANDARD, "tmb_pid_br"},
    };
    for (int i = 0; i < 5; ++i) {
        point(r, i) = pid_br_ctl_new(r->h, points[i].base, points[i].type);
        if (!point(r, i)) {
            LOG_ERR("create %s failed!", points[i].name);
            fpgaconfig_run_destroy(r);
            return nullptr;
        }
    }
    if (m->fpga_init) m->fpga_init(m->h_hard);
    for (int i = 0; i < 5; ++i) {
        // The returned pointer replaces the old one before it is published, so br_info receives
        // exactly what the create step handed back.
        point(r, i) = pid_br_create_or_drop(point(r, i));
        if (r->br) (r->br->*kPublish[i]).store(point(r, i));
    }
    return r;
}

// Clears the enable flags and withdraws the published pointers before deleting the points, so a
// load from br_info made after that yields null instead of a point that is going away. A null run
// is accepted.
void fpgaconfig_run_destroy(fpgaconfig_run* r) {
    if (!r) return;
    if (r->br) {
        r->br->from_d7_enable = 0;
        r->br->to_board_enable = 0;
        for (auto f : kPublish) (r->br->*f).store(nullptr);
    }
    for (int i = 0; i < 5; ++i) pid_br_ctl_delete(point(r, i));
    delete r;
}

// Programs the complete output side from one parameter snapshot: rates, the PID map, the PCR PIDs
// and the PID sets of the measuring points. It starts by clearing the points, so PIDs of the
// previous configuration do not stay in them.
void fpgaconfig_program_pass(fpgaconfig_run* r) {
    // The snapshot is kept in the run because fpgaconfig_cycle later derives the delayed rate from
    // it, not from the live parameters.
    r->p = r582::core::params_snapshot(r->m);
    const fpgaconfig_params& p = r->p;
    for (int i = 0; i < 5; ++i) vemo_clear_pid(point(r, i));
    set(r, kRegFixed80, 3);
    set(r, kRegFixed82, 7);
    // Each of the three rates is a register pair, high half at reg and low half at reg + 2.
    // 13500000 is 0xCDFE60, so the pair gets 0xCD and 0xFE60.
    for (int reg : kRegSetRate) {
        set(r, reg, kSetRate >> 16);
        set(r, reg + 2, kSetRate & 0xFFFF);
    }
    set(r, kRegBoardSlot, std::uint32_t(p.brd_slot));
    LOG_INF("bordnumber=%d", int(p.brd_slot));

    // A new configured rate reaches the FPGA in two steps: the default now,
    // the new rate 300 cycles later.
    std::int32_t sys_o_rate = configured_rate(p);
    // Only a rate that differs from the last one stored here restarts the count and goes through
    // the default. A pass that repeats the same rate writes it directly and leaves the count
    // running.
    if (p.set_o_sys_rate_ctrl == 1 && sys_o_rate != r->sys_o_rate_old) {
        r->sys_o_rate_old = sys_o_rate;
        r->sys_o_rate_set_count = 0;
        write_rate(r, kDefaultOutRate);
        std::printf("########0000##########\r\n");
    } else {
        write_rate(r, sys_o_rate);
        std::printf("########11111##########\r\n");
    }
    std::fflush(stdout);
    set(r, kRegFixed96, 3);
    LOG_WRN("sys_o_rate=%d, set_o_sys_rate_ctrl:%d, count:%d", int(sys_o_rate), int(p.set_o_sys_rate_ctrl),
            int(r->sys_o_rate_set_count));
    set(r, kRegFixed80, 3);
    set(r, kRegPcrRebuildEn, std::uint32_t(p.pcr_rebuild_ena));

    for (int port = 0; port < kPorts; ++port) {
        const std::uint32_t chip = chip_pid_base(port);
        // 8191 (0x1FFF) is the null packet PID of an MPEG transport stream; a switched-off
        // component gets it as its output PID, while its map entry is still written.
        const std::uint32_t off = 8191;
        const std::uint32_t v = p.vid_on_off[port] ? std::uint32_t(p.o_v_pid[port]) : off;
        const std::uint32_t pcr = p.vid_on_off[port] ? std::uint32_t(p.o_pcr_pid[port]) : off;
        // Each port owns four consecutive entries for video, PCR and two audio PIDs; port 5 uses
        // 20 to 23. The PCR entry follows the video switch, while the audio entries have switches
        // of their own.
        out_pid_entry(r, 4 * port, chip, port, v);
        out_pid_entry(r, 4 * port + 1, chip + 1, port, pcr);
        LOG_DBG("ts_out: port %d, video_pid %x", port, unsigned(p.o_v_pid[port]));
        LOG_DBG("ts_out: port %d, pcr_pid %x", port, unsigned(p.o_pcr_pid[port]));
        out_pid_entry(r, 4 * port + 2, chip + 2, port, p.vid_a0_on_off[port] ? std::uint32_t(p.o_a0_pid[port]) : off);
        out_pid_entry(r, 4 * port + 3, chip + 3, port, p.vid_a1_on_off[port] ? std::uint32_t(p.o_a1_pid[port]) : off);
        // Only the first port of each group of four writes the multi-screen entries, and their
        // PIDs come from that port's parameters. They start at index 96 with five per group: port
        // 8 gives group 2 and entries 106 to 110. No on/off switch applies to them.
        if (port % kGroupPorts == 0) {
            int g = port / kGroupPorts;
            const std::int32_t* ms[kMsOutputPids] = {p.ms_out1_v_pid, p.ms_out2_v_pid, p.ms_out3_v_pid,
                                                   p.ms_out4_v_pid, p.ms_out5_v_pid};
            for (int k = 1; k <= kMsOutputPids; ++k)
                out_pid_entry(r, 96 + 5 * g + (k - 1), ms_rendition_pid(g, k), port,
                              std::uint32_t(ms[k - 1][port]));
        }
        set(r, kRegOutPcrIndex, std::uint32_t(port));
        set(r, kRegOutPcrPid, std::uint32_t(p.o_pcr_pid[port]));
        strobe(r, kRegOutPcrStrobe);
        // The four D7 points all receive the same four chip-side PIDs of this port; they differ in
        // the type they were created with.
        for (int i = 0; i < 4; ++i)
            for (std::uint32_t k = 0; k < 4; ++k) vemo_set_pid(point(r, i), chip + k);
        // Adding port * 8192 keeps equal PIDs on different ports apart, since a PID has 13 bits:
        // PID 256 on port 2 becomes 16640. The configured PIDs are used here, whatever the on/off
        // switches say.
        const std::uint32_t board = std::uint32_t(port) * 8192;
        for (std::int32_t pid : {p.o_v_pid[port], p.o_pcr_pid[port], p.o_a0_pid[port], p.o_a1_pid[port]})
            vemo_set_pid(r->tmb_pid_br, board + std::uint32_t(pid));
    }

    // The index and data registers still hold the last entry loaded, so these extra pulses repeat
    // that entry.
    strobe(r, kRegOutPidStrobe);
    vemo_mssleep(10);
    strobe(r, kRegOutPidStrobe);
    set(r, kRegOutPidEnd, 0);
    strobe(r, kRegOutPcrStrobe);
    vemo_mssleep(10);
    strobe(r, kRegOutPcrStrobe);
    // The flags go up after the PID sets of all points are filled.
    if (r->br) {
        r->br->from_d7_enable = 1;
        r->br->to_board_enable = 1;
    }
    vemo_mssleep(10);
}

// One paced step of the running state. It counts cycles since the last rate change and writes the
// configured rate when the count reaches 300.
void fpgaconfig_cycle(fpgaconfig_run* r) {
    // The test for equality makes this a single write per count; a count restarted by a program
    // pass leads to another one.
    if (++r->sys_o_rate_set_count == kRateChangeCycles) {
        std::int32_t rate = configured_rate(r->p);
        write_rate(r, rate);
        LOG_WRN("real_time_rst_sys_o_rate=%d, set_o_sys_rate_ctrl:%d", int(rate), int(r->p.set_o_sys_rate_ctrl));
    }
    // The count sticks at 65535: the next increment gives 65536 and is pulled back. It can
    // therefore neither overflow nor come round to 300 again.
    if (r->sys_o_rate_set_count > kCountMax - 1) r->sys_o_rate_set_count = kCountMax;
    vemo_mssleep(20);
}

// Lowers the enable flags but leaves the points published and allocated, so the next program pass
// can fill and enable them again.
void fpgaconfig_stop(fpgaconfig_run* r) {
    if (!r->br) return;
    r->br->from_d7_enable = 0;
    r->br->to_board_enable = 0;
}

// Thread body that owns the run from creation to destruction. It ends at once when the handle is
// null or the run cannot be built.
void* tskFpgaConfig(void* h) {
    if (!h) return nullptr;
    auto* m = static_cast<fpgaconfig_obj*>(h);
    fpgaconfig_run* r = fpgaconfig_run_create(m);
    if (!r) return nullptr;
    LOG_INF(":  tskFpgaConfig");
    r582::core::module_steps steps;
    steps.on_start = [] { LOG_WRN("***start***"); };
    steps.start_stop = [] { vemo_mssleep(10); };
    steps.allocation = [r] {
        LOG_INF(":  malloc_free_rst");
        fpgaconfig_program_pass(r);
    };
    steps.real_time = [r] { fpgaconfig_cycle(r); };
    steps.period_ms = 0;  // a cycle keeps its own pace
    steps.stopped = [r] { fpgaconfig_stop(r); };
    // The steps above capture the run's raw pointer, so the run may be destroyed only after this
    // loop has returned.
    r582::core::module_thread_loop(&m->head, steps);
    fpgaconfig_run_destroy(r);
    return nullptr;
}
