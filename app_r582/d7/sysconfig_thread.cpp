// The chip module's thread: brings its chip up, starts and supervises the
// channel modules of the chip's ports, and closes the chip when told.
#include "app_r582/core/vemo_api.h"
#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"
#include "app_r582/d7/chip_sequence.h"
#include "app_r582/d7/sysconfig.h"
#include "platform/common/road.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(3);

namespace {

using r582::d7::own;
using P = sysconfig_params;

constexpr std::uint32_t kQuery = 0xFFFF;
constexpr std::int32_t kTmxRate = 70000000;
constexpr std::int32_t kFourChannels = 7;
constexpr std::int32_t kMultiScreenAbove = 14;

bool quitting(const sysconfig_obj* m) { return m->head.quit.load(); }

int ioctl(const sysconfig_obj* m, int cmd, vemo_d7_arg arg = {}) {
    return vemo_d7_ioctl(m->chip_index, cmd, arg);
}

// Group A goes first and group B second. Both callers hold the chip configuration lock.
void write_sys(const sysconfig_obj* m, const P& p) {
    vemo_d7_para para[2] = {{0, sysconfig_sys_code(p.configA)}, {0, sysconfig_sys_code(p.configB)}};
    ioctl(m, VEMO_D7_SYS, para);
}

// Called with the configuration lock held. It closes the chip itself, so a caller that gets an
// error must not run the leave sequence as well.
int fail(sysconfig_obj* m, int err, const char* text) {
    own(m, [&](P& q) { q.err_type = err; });
    LOG_ERR("%s", text);
    // Nothing reaches the chip again until it is brought up from its reset.
    ioctl(m, VEMO_D7_CLOSE);
    return err;
}

// Without a run callback the mask reads as 0, so waiting for the channels to stop ends at once.
std::uint32_t run_mask(sysconfig_obj* m) {
    return m->run ? m->run(kQuery, std::uint32_t(m->chip_index)) : 0;
}

}  // namespace

std::uint32_t sysconfig_channel_flag(const P& p) {
    // With configA 7 and a used mask of 0xB the result is 0xB; with configA 8 the same mask gives
    // 1. Group B is shifted first, so a used mask of 3 with configB 7 gives 0x30.
    std::uint32_t a = std::uint32_t(p.configAused) & (p.configA == kFourChannels ? 0xFu : 1u);
    std::uint32_t b =
        (std::uint32_t(p.configBused) << 4) & (p.configB == kFourChannels ? 0xF0u : 0x10u);
    return a | b;
}

// The limit itself does not count: 14 leaves the bit clear and 15 sets it. Both groups above it
// give 0x101.
std::uint32_t sysconfig_mode_word(const P& p) {
    return (p.configA > kMultiScreenAbove ? 1u : 0u) |
           (p.configB > kMultiScreenAbove ? 0x100u : 0u);
}

std::int32_t sysconfig_sys_code(std::int32_t config) { return config == 38 ? 8 : config; }

int sysconfig_bring_up(sysconfig_obj* m) {
    // Held until the function returns, through every step and the close after a failure.
    auto lock = r582::d7::config_lock(m->mux_set_flag);
    if (m->chip_reset) m->chip_reset(m->chip_index);
    // The reset and boot that follow do what a pending reload would ask for, so the request is
    // cleared.
    own(m, [&](P& q) { q.firmware_reload = 0; });
    r582::plat::road_mark_chip("bring-up", m->chip_index, -1, 0);
    if (ioctl(m, VEMO_D7_OPEN))
        return fail(m, SYSCONFIG_ERR_OPEN, "D7 OPEN FAILED, QUIT TSKSYSCONFIG\n");
    if (ioctl(m, VEMO_D7_BOOT))
        return fail(m, SYSCONFIG_ERR_BOOT, "D7 FIRMWARE LOAD FAILED, QUIT TSKSYSCONFIG\n");
    if (ioctl(m, VEMO_D7_HOSTIF_OPEN))
        return fail(m, SYSCONFIG_ERR_HOSTIF, "D7 ENABLE HOSTIF FAILED, QUIT TSKSYSCONFIG\n");
    r582::plat::road_mark_chip("host interface open", m->chip_index, -1, 0);
    ioctl(m, VEMO_D7_INT_OR, 0xFF);
    vemo_mssleep(50);
    write_sys(m, r582::core::params_snapshot(m));
    vemo_d7_para tmx[1] = {{0, kTmxRate}};
    // The results of the SYS, TMX and check commands are not used; open, boot, host interface,
    // initialise and start alone decide success.
    ioctl(m, VEMO_D7_TMX, tmx);
    ioctl(m, VEMO_D7_CHECK);
    // A chip that refuses to initialise or start carries no channel.
    if (ioctl(m, VEMO_D7_SYS_INIT) || ioctl(m, VEMO_D7_SYS_START))
        return fail(m, SYSCONFIG_ERR_START, "D7 START FAILED, QUIT TSKSYSCONFIG\n");
    return SYSCONFIG_ERR_NONE;
}

void sysconfig_write_sys(sysconfig_obj* m) {
    auto lock = r582::d7::config_lock(m->mux_set_flag);
    write_sys(m, r582::core::params_snapshot(m));
}

void sysconfig_start_channels(sysconfig_obj* m, std::uint32_t flag, std::uint32_t mode) {
    {
        auto lock = r582::d7::config_lock(m->mux_set_flag);
        // Clearing the mask before setting it leaves exactly the bits of the flag, including after
        // the 0xFF set at bring-up.
        ioctl(m, VEMO_D7_INT_AND, 0);
        ioctl(m, VEMO_D7_INT_OR, std::int32_t(flag));
        r582::plat::log_print("\n\nd7_config_flag = %x \n\n", unsigned(flag));
    }
    // Without the lock: the channel modules started here take it.
    if (m->start) m->start(flag, mode, std::uint32_t(m->chip_index));
    vemo_mssleep(10);
    own(m, [&](P& q) { q.d7_config_flag = std::int32_t(flag); });
}

bool sysconfig_stop_channels(sysconfig_obj* m, std::uint32_t mode) {
    // A flag of 0 asks for no channels. The lock is not held during the wait, since channel
    // modules take it themselves.
    if (m->start) m->start(0, mode, std::uint32_t(m->chip_index));
    while (run_mask(m) != 0) {
        // On a quit request channels may still hold their running bits when this returns.
        if (quitting(m)) return false;
        vemo_mssleep(10);
    }
    return true;
}

void sysconfig_leave(sysconfig_obj* m) {
    // The host interface is released while the chip is still open, then the chip is closed.
    auto lock = r582::d7::config_lock(m->mux_set_flag);
    vemo_mssleep(10);
    ioctl(m, VEMO_D7_HOSTIF_CLOSE);
    ioctl(m, VEMO_D7_CLOSE);
}

// Three nested loops, one for each level of change: the outer ends the run, the middle rewrites
// SYS and the mode, the inner recomputes only the channel flag. Each inner flag is cleared before
// the parameters are read, so a change arriving later causes another round and is not lost.
void sysconfig_run_once(sysconfig_obj* m) {
    module_head& h = m->head;
    h.start_stop_rst = 0;
    // There is nothing to leave after a failed bring-up, as fail has already closed the chip.
    if (sysconfig_bring_up(m) != SYSCONFIG_ERR_NONE) return;
    while (!h.start_stop_rst.load() && !quitting(m)) {
        h.malloc_free_rst = 0;
        sysconfig_write_sys(m);
        const std::uint32_t mode = sysconfig_mode_word(r582::core::params_snapshot(m));
        while (!h.malloc_free_rst.load() && !quitting(m)) {
            h.real_time_rst = 0;
            sysconfig_start_channels(m, sysconfig_channel_flag(r582::core::params_snapshot(m)),
                                     mode);
            // A change or a quit request is noticed within about 100 ms.
            while (!h.real_time_rst.load() && !quitting(m)) {
                run_mask(m);
                vemo_mssleep(100);
            }
            // False comes only with a quit request, which ends the outer loop too and leads to
            // sysconfig_leave.
            if (!sysconfig_stop_channels(m, mode)) break;
        }
        r582::plat::log_print(":  end\n");
    }
    sysconfig_leave(m);
}

void* tskSysConfig(void* h) {
    auto* m = static_cast<sysconfig_obj*>(h);
    if (!m) return nullptr;
    vemo_mssleep(10);
    // Done once per thread, before the first start; each later start goes through
    // sysconfig_run_once alone.
    vemo_d7_create();
    while (r582::core::module_wait_start(&m->head)) sysconfig_run_once(m);
    return nullptr;
}
