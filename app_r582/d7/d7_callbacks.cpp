#include "app_r582/d7/d7_callbacks.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "app_r582/core/card_globals.h"
#include "app_r582/core/module_shell.h"
#include "app_r582/core/pthread_link.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/core/vemo_api.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpga_mux.h"
#include "platform/chip/chip_device.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "platform/gpio/gpio_port.h"

R582_REPORT_LEVEL(2);

namespace {

constexpr int kChips = 3;
constexpr int kChipPorts = 8;
constexpr int kGroupPorts = 4;
constexpr std::uint32_t kQuery = 0xFFFF;

// Both mask sets are only touched under fpga_mux.
std::uint32_t d7_ch_flag_start_flag[kChips];
std::uint32_t d7_ch_flag_run_flag[kChips];
std::atomic<int> g_last_card_type{0};


std::string name_of(const char* fmt, int n) {
    char buf[kRegisterNameLen];
    std::snprintf(buf, sizeof buf, fmt, n);
    return buf;
}

void set_param(const char* fmt, int n, int id, std::int32_t value) {
    set2register_task(glb_link_layer, name_of(fmt, n).c_str(), value, id);
}

int set_and_apply(const char* fmt, int n, int id, std::int32_t value) {
    set_param(fmt, n, id, value);
    return pthread_link_app(glb_link_layer);
}

std::int32_t read_named(const char* name, int id, std::int32_t if_absent) {
    std::int32_t v = if_absent;
    get_from_register_task(glb_link_layer, name, &v, id);
    return v;
}

std::int32_t read_param(const char* fmt, int n, int id, std::int32_t if_absent) {
    return read_named(name_of(fmt, n).c_str(), id, if_absent);
}

// Every channel's supervision cycle reads its input format here, about
// 2,000 times a second in all: the esparse entry is kept instead of
// searched by name past the 58 entries registered before it each time. A registry
// made anew or changed at the same address shows in the entry's name and
// position. Under fpga_mux.
register_task_obj* esparse_entry() {
    static pthread_link_handle link = nullptr;
    static register_task_obj* entry = nullptr;
    pthread_link_handle now = glb_link_layer;
    const bool kept = entry && now == link && entry - now->register_table < now->nums &&
                      std::strncmp(entry->name, "esparse", kRegisterNameLen) == 0;
    if (!kept) {
        link = now;
        entry = pthread_link_find(now, "esparse");
    }
    return entry;
}

// Channel and logo modules of one four-port group follow the mask bits.
void start_group(std::uint32_t mask, std::uint32_t mode_bits, int mask_base, int first, int ms_port) {
    if (mode_bits) {
        // multi-screen group: its module runs instead of the channels
        if (mask & (1u << mask_base)) set_and_apply("Multiscreen%d", ms_port, MSCTRL_CTRL, 1);
        for (int p = first; p < first + kGroupPorts; ++p) set_and_apply("Logoctrl%d", p, LOGOCTRL_CTRL, 0);
        return;
    }
    for (int k = 0; k < kGroupPorts; ++k) {
        int port = first + k;
        std::int32_t on = (mask >> (mask_base + k)) & 1;
        set_and_apply("D7ctrl%d", port, D7CTRL_CTRL, on);
        set_and_apply("Logoctrl%d", port, LOGOCTRL_CTRL, on);
    }
}

bool chip_ok(std::uint32_t chip) { return chip < std::uint32_t(kChips); }

// Removes the entries of dir whose names start with prefix and end in
// ".argb" (the file names a logo upload leaves).
void remove_logo_files(const char* dir, const std::string& prefix) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string suffix = ".argb";
    for (fs::directory_iterator it(r582::plat::host_path(dir), ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n.size() >= prefix.size() + suffix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
}

void recreate_dir(const char* dir) {
    std::error_code ec;
    std::string d = r582::plat::host_path(dir);
    if (d.empty()) return;
    std::filesystem::remove_all(d, ec);
    std::filesystem::create_directory(d, ec);
}

constexpr const char* kLogoDirs[] = {"/media/ram/logo/", "/mnt/flash/logo/"};

}  // namespace

std::uint32_t vemo_d7_ch_start_flag(std::uint32_t flag, std::uint32_t mode, std::uint32_t chip) {
    std::lock_guard lk(fpga_mux);
    if (!chip_ok(chip)) return 0;
    std::uint32_t& mask = d7_ch_flag_start_flag[chip];
    if (flag == kQuery) return mask;
    const int first = r582::shell::chip_first_port(int(chip));
    if (flag == 0) {
        mask = 0;
        for (int p = first; p < first + kChipPorts; ++p) {
            set_and_apply("D7ctrl%d", p, D7CTRL_CTRL, 0);
            set_and_apply("Logoctrl%d", p, LOGOCTRL_CTRL, 0);
        }
        set_and_apply("Multiscreen%d", first, MSCTRL_CTRL, 0);
        set_and_apply("Multiscreen%d", first + kGroupPorts, MSCTRL_CTRL, 0);
        return 0;
    }
    mask |= flag;
    start_group(mask, mode & 0xFF, 0, first, first);
    start_group(mask, mode & 0xFF00, 4, first + kGroupPorts, first + kGroupPorts);
    return 0;
}

std::uint32_t vemo_d7_ch_run_flag(std::uint32_t value, std::uint32_t chip) {
    std::lock_guard lk(fpga_mux);
    if (!chip_ok(chip)) return 0;
    std::uint32_t& mask = d7_ch_flag_run_flag[chip];
    if (value == kQuery) return mask;
    if (value == 0) mask = 0;
    else if (value > kQuery) mask &= ~(value >> 16);
    else mask |= value;
    return 0;
}

std::uint32_t fpga_get_video_input_format_framerate(int port) {
    std::lock_guard lk(fpga_mux);
    std::int32_t v = 0;
    get_from_register_entry(esparse_entry(), &v, ES_PARSE_VID0_FORMAT_FR + port);
    return std::uint32_t(v);
}

int vemo_d7_chip_reset(int chip) {
    if (chip < 0 || chip >= kChips) return -1;
    // 0 (never opened) and -1 (open failed) both mean no GPIO device.
    int gpio = glb_hard_info.h_watchdog.load();
    if (gpio <= 0) return 0;
    auto& g = r582::plat::gpio_backend();
    const int pin = kChipResetPin[chip];
    // The driver leaves 61-63 as inputs and nothing makes them outputs,
    // so these writes only reach the latch of an output pin: kept as built.
    g.request(gpio, r582::plat::kGpioSetValue, r582::plat::gpio_arg(pin, 0));
    vemo_mssleep(100);
    g.request(gpio, r582::plat::kGpioSetValue, r582::plat::gpio_arg(pin, 1));
    vemo_mssleep(100);
    std::uint32_t index = std::uint32_t(chip);
    r582::plat::chip_device().ioctl(glb_hard_info.h_dud[chip], r582::plat::kDudIocChipReset, &index);
    vemo_mssleep(100);
    return 0;
}

int vemo_d7_reload_firmware(std::uint32_t mask) {
    std::uint32_t used = 0;
    for (int k = 0; k < kChips; ++k)
        if (read_param("sysconfig%d", k, SYSCONFIG_D7_CONFIG_FLAG, 0) != 0) used |= 1u << k;
    LOG_INF("vemo_d7_reload_firmware flag=%d\n", int(mask));
    std::printf("..............chip_used_flg:0x%x\r\n", used);
    const std::uint32_t sel = mask & used;
    for (int k = 0; k < kChips; ++k) {
        if (!(sel & (1u << k))) continue;
        std::printf("reload sysconfig %d\n", k);
        set_param("sysconfig%d", k, SYSCONFIG_CTRL, 0);
    }
    std::fflush(stdout);
    pthread_link_app(glb_link_layer);
    vemo_mssleep(50);
    for (int k = 0; k < kChips; ++k)
        if (sel & (1u << k)) set_param("sysconfig%d", k, SYSCONFIG_CTRL, 1);
    return pthread_link_app(glb_link_layer);
}

std::uint32_t vemo_d7_get_config_err(int port) {
    std::uint32_t err = std::uint32_t(read_param("D7ctrl%d", port, D7CTRL_SETTING_ERROR, 0));
    err |= std::uint32_t(read_named("sysrun", SYSRUN_ERR_SETTING, 0));
    if (port % kGroupPorts == 0)
        err |= std::uint32_t(read_param("Multiscreen%d", port, MSCTRL_SETTTING_ERR, 0));
    return err;
}

int get_main_channel_status(int port) {
    std::lock_guard lk(fpga_mux);
    // A port without its channel module reads as waiting, not as running.
    int st = read_param("D7ctrl%d", port, D7CTRL_INPUT_LOSS, 4);
    // A group in multi-screen mode runs its module instead of the channel
    // modules; on the group's first port that module's state is the channel's.
    if (st == 4 && port % kGroupPorts == 0) st = read_param("Multiscreen%d", port, MSCTRL_INPUT_LOSS, 4);
    return st;
}

int change_logo_status(int port) {
    std::lock_guard lk(fpga_mux);
    set_and_apply("Logoctrl%d", port, LOGOCTRL_D7_PARA_SET, 1);
    return 1;
}

int r582_logo_thread_restart(std::uint32_t port_mask) {
    int r = 0;
    for (int p = 0; p < 24; ++p) {
        if (!(port_mask & (1u << p))) continue;
        set_and_apply("Logoctrl%d", p, LOGOCTRL_CTRL, 0);
        vemo_mssleep(50);
        LOG_WRN("r582_logo_thread_restart port:%d\n", p);
        r = set_and_apply("Logoctrl%d", p, LOGOCTRL_CTRL, 1);
    }
    return r;
}

// Files are removed directly rather than through a shell, so no part of
// the command word ever reaches a command line.
int vemo_logo_clear(std::uint32_t cmd) {
    const std::uint32_t action = cmd >> 28;
    const std::uint32_t ports = (cmd >> 4) & 0xFFFFFF;
    const int index = int(cmd & 0xF);
    for (int p = 0; p < 24; ++p) {
        if (!(ports & (1u << p))) continue;
        char prefix[64];
        if (action == 1) {
            std::snprintf(prefix, sizeof prefix, "r582_channel%d_index%d", p + 1, index);
        } else if (action == 2) {
            std::snprintf(prefix, sizeof prefix, "r582_channel%d_", p + 1);
        } else if (action == 3) {
            for (const char* d : kLogoDirs) recreate_dir(d);
            continue;
        } else {
            continue;
        }
        for (const char* d : kLogoDirs) remove_logo_files(d, prefix);
    }
    return 0;
}

int vemo_d7_change_input_select(int card_type) {
    if (g_last_card_type.exchange(card_type) == card_type) return -1;
    LOG_INF("sel_trc set val = %d, card type=%d", (card_type == 3 || card_type == 4) ? 0 : 1, card_type);
    return 0;
}

int channel_is_sun(int channel) {
    if (channel < 0 || channel > 31) return 0;
    return (read_param("sysconfig%d", 0, SYSCONFIG_D7_CONFIG_FLAG, 0) >> channel) & 1;
}

void d7_callbacks_reset() {
    std::lock_guard lk(fpga_mux);
    for (int c = 0; c < kChips; ++c) d7_ch_flag_start_flag[c] = d7_ch_flag_run_flag[c] = 0;
    g_last_card_type = 0;
}
