/*
 * Calls the module callbacks directly and checks what they leave behind in a registry of real
 * module objects that have no threads, so an effect shows as a parameter value, a pending-change
 * flag or a semaphore count. The callbacks reach the registry through the global glb_link_layer,
 * which the first fixture installs and removes again. The chip reset tests put a simulated chip
 * device and GPIO backend in place and count resets and line writes. The callbacks keep masks and
 * the last input selection between calls, so tests that depend on these begin with
 * d7_callbacks_reset.
 */
#include "app_r582/d7/d7_callbacks.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app_r582/startup/main.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpga_mux.h"
#include "platform/chip/sim/sim_dud.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/gpio/gpio_model.h"
#include "tests/test_tmp.h"

namespace {

// Every module the callbacks reach, created (no threads) and registered
// in a registry installed as the process's.
class CallbackFixture : public ::testing::Test {
protected:
    // The reset comes first because the masks would otherwise carry over from the test before. The
    // order of registration fixes each entry's place in the registry: ports 0 to 3 take places 0
    // to 8, with Multiscreen0 at place 2 and Logoctrl3 at place 8.
    void SetUp() override {
        d7_callbacks_reset();
        link_ = pthread_link_create();
        glb_link_layer = link_;
        for (int p = 0; p < 24; ++p) {
            // Eight ports share a chip and the table maps each block of eight to its chip number:
            // port 3 is in block 0 and on chip 1, port 9 in block 1 and on chip 0.
            int chip = glb_chip_table[p >> 3];
            D7ctrl_attrs d{};
            d.index = p;
            d.chip_index = chip;
            d.card_bitrate_type = 1;
            d7_[p] = D7ctrl_create(&d);
            add("D7ctrl%d", p, d7_[p], D7ctrl_set_params, D7ctrl_get_params, D7ctrl_app);
            logoctrl_attrs l{};
            l.index = p;
            l.chip_index = chip;
            l.card_bitrate_type = 1;
            logo_[p] = logoctrl_create(&l);
            add("Logoctrl%d", p, logo_[p], logoctrl_set_params, logoctrl_get_params, logoctrl_app);
            // Each group of four ports has one multi-screen module, named after the group's first
            // port but stored by group number, so Multiscreen20 is ms_[5].
            if (p % 4 == 0) {
                Multiscreen_attrs m{};
                m.index = p;
                m.chip_index = chip;
                m.card_bitrate_type = 1;
                ms_[p / 4] = Multiscreen_create(&m);
                add("Multiscreen%d", p, ms_[p / 4], Multiscreen_set_params, Multiscreen_get_params,
                    Multiscreen_app);
            }
        }
        // The number in a sysconfig name is the block of eight ports and not the chip: sysconfig0
        // belongs to chip 1, which serves ports 0 to 7.
        for (int k = 0; k < 3; ++k) {
            sysconfig_attrs s{};
            s.chip_index = glb_chip_table[k];
            sys_[k] = sysconfig_create(&s);
            add("sysconfig%d", k, sys_[k], sysconfig_set_params, sysconfig_get_params, sysconfig_app);
        }
        sysrun_attrs sr{};
        sysrun_ = sysrun_create(&sr);
        add("sysrun", 0, sysrun_, sysrun_set_params, sysrun_get_params, sysrun_app);
        esparse_attrs ea{};
        esparse_ = esparse_create(&ea);
        add("esparse", 0, esparse_, esparse_set_params, esparse_get_params, esparse_app);
    }
    // The global pointer is cleared before the registry goes, so no callback can look into a
    // deleted one. The modules are deleted here, after the registry that points at them.
    void TearDown() override {
        glb_link_layer = nullptr;
        pthread_link_delete(link_);
        for (auto* m : d7_) delete m;
        for (auto* m : logo_) delete m;
        for (auto* m : ms_) delete m;
        for (auto* m : sys_) delete m;
        delete sysrun_;
        delete esparse_;
        d7_callbacks_reset();
    }

    // Registers a module under the name made from fmt and n; a format without a placeholder, such
    // as "sysrun", ignores n. A null link means the fixture's own registry. The assertion returns
    // from add alone, so a failed registration is reported but the caller goes on.
    void add(const char* fmt, int n, void* h, task_set_params_fn s, task_get_params_fn g, task_app_fn a,
             pthread_link_handle link = nullptr) {
        register_task_obj e{};
        std::snprintf(e.name, sizeof e.name, fmt, n);
        e.handle = h;
        e.set_params = s;
        e.get_params = g;
        e.app = a;
        ASSERT_EQ(pthread_link_register(link ? link : link_, &e), 0);
    }
    std::int32_t get(const char* fmt, int n, int id) {
        char name[32];
        std::snprintf(name, sizeof name, fmt, n);
        std::int32_t v = -99;
        get_from_register_task(link_, name, &v, id);
        return v;
    }
    void set_ctl(const char* fmt, int n, std::int32_t v) {
        char name[32];
        std::snprintf(name, sizeof name, fmt, n);
        set2register_task(link_, name, v, 0);
        pthread_link_app(link_);
    }
    // No thread waits on these semaphores, so the value is the number of starts posted since the
    // module was created.
    static int sem_count(module_head& h) {
        int v = -1;
        sem_getvalue(&h.sem, &v);
        return v;
    }

    pthread_link_handle link_{};
    D7ctrl_obj* d7_[24]{};
    logoctrl_obj* logo_[24]{};
    Multiscreen_obj* ms_[6]{};
    sysconfig_obj* sys_[3]{};
    sysrun_obj* sysrun_{};
    esparse_obj* esparse_{};
};

TEST_F(CallbackFixture, StartFlagRunsTheFlaggedChannelsOfTheChip) {
    // chip 1 serves ports 0-7
    vemo_d7_ch_start_flag(0x0F, 0, 1);
    for (int p = 0; p < 8; ++p) {
        EXPECT_EQ(get("D7ctrl%d", p, D7CTRL_CTRL), p < 4 ? 1 : 0) << p;
        EXPECT_EQ(get("Logoctrl%d", p, LOGOCTRL_CTRL), p < 4 ? 1 : 0) << p;
    }
    EXPECT_EQ(sem_count(d7_[0]->head), 1);  // started once
    EXPECT_EQ(get("D7ctrl%d", 8, D7CTRL_CTRL), 0);
    // 0xFFFF is a query: it returns the collected mask and adds nothing to it, as the 0x2F read
    // further down shows.
    EXPECT_EQ(vemo_d7_ch_start_flag(0xFFFF, 0, 1), 0x0Fu);
    // the mask accumulates: bit 5 now joins
    vemo_d7_ch_start_flag(0x20, 0, 1);
    EXPECT_EQ(vemo_d7_ch_start_flag(0xFFFF, 0, 1), 0x2Fu);
    EXPECT_EQ(get("D7ctrl%d", 5, D7CTRL_CTRL), 1);
    EXPECT_EQ(get("D7ctrl%d", 2, D7CTRL_CTRL), 1);
}

// The second argument holds one flag for each group of four, 0x001 for the first and 0x100 for the
// second. D7ctrl8 and Logoctrl9 are set to 1 beforehand, so that a module left alone can be told
// from one that was stopped.
TEST_F(CallbackFixture, StartFlagInMultiScreenModeStartsTheGroupModulesOnly) {
    set_ctl("D7ctrl%d", 8, 1);
    set_ctl("Logoctrl%d", 9, 1);
    // chip 0 serves ports 8-15; both groups in multi-screen mode
    vemo_d7_ch_start_flag(0x11, 0x101, 0);
    EXPECT_EQ(get("Multiscreen%d", 8, MSCTRL_CTRL), 1);
    EXPECT_EQ(get("Multiscreen%d", 12, MSCTRL_CTRL), 1);
    for (int p = 8; p < 16; ++p) EXPECT_EQ(get("Logoctrl%d", p, LOGOCTRL_CTRL), 0) << p;
    EXPECT_EQ(get("D7ctrl%d", 8, D7CTRL_CTRL), 1);  // channel modules untouched
    EXPECT_EQ(get("Multiscreen%d", 0, MSCTRL_CTRL), 0);

    // group B alone in multi-screen mode: group A follows the mask bits
    d7_callbacks_reset();
    // Mask 0x13 has bits 0, 1 and 4. The first two start ports 8 and 9 as plain channels; bit 4
    // belongs to the second group, which is in multi-screen mode.
    vemo_d7_ch_start_flag(0x13, 0x100, 0);
    EXPECT_EQ(get("D7ctrl%d", 8, D7CTRL_CTRL), 1);
    EXPECT_EQ(get("D7ctrl%d", 9, D7CTRL_CTRL), 1);
    EXPECT_EQ(get("D7ctrl%d", 10, D7CTRL_CTRL), 0);
    EXPECT_EQ(get("Logoctrl%d", 9, LOGOCTRL_CTRL), 1);
}

TEST_F(CallbackFixture, StartFlagZeroStopsEveryModuleOfTheChip) {
    vemo_d7_ch_start_flag(0xFF, 0, 2);
    set_ctl("Multiscreen%d", 20, 1);
    set_ctl("D7ctrl%d", 0, 1);
    vemo_d7_ch_start_flag(0, 0, 2);
    for (int p = 16; p < 24; ++p) {
        EXPECT_EQ(get("D7ctrl%d", p, D7CTRL_CTRL), 0);
        EXPECT_EQ(get("Logoctrl%d", p, LOGOCTRL_CTRL), 0);
    }
    EXPECT_EQ(get("Multiscreen%d", 20, MSCTRL_CTRL), 0);
    EXPECT_EQ(get("D7ctrl%d", 0, D7CTRL_CTRL), 1);  // another chip's port
    EXPECT_EQ(vemo_d7_ch_start_flag(0xFFFF, 0, 2), 0u);
}

// Each step writes one value and then queries the mask. A value in the lower half adds its bits, 0
// clears the mask, 0xFFFF reads it, and a value above that clears the bits named in its upper
// half: 0x10000 has a 1 there, which turns 0x81 into 0x80.
TEST(RunFlag, SetsClearsAndQueriesPerChip) {
    d7_callbacks_reset();
    struct {
        std::uint32_t value, chip, mask_after;
    } steps[] = {
        {0x04, 1, 0x04},    {0x40000, 1, 0x00},  // upper half clears bit 2
        {0x81, 1, 0x81},    {0x10000, 1, 0x80}, {0x05, 0, 0x05},  // chips keep their own masks
        {0x0, 1, 0x00},     {0x1FFFF, 0, 0x04},  // above 0xFFFF: only the upper half counts
    };
    for (auto s : steps) {
        EXPECT_EQ(vemo_d7_ch_run_flag(s.value, s.chip), 0u);
        EXPECT_EQ(vemo_d7_ch_run_flag(0xFFFF, s.chip), s.mask_after) << std::hex << s.value;
    }
    EXPECT_EQ(vemo_d7_ch_run_flag(1, 7), 0u);  // no such chip
    d7_callbacks_reset();
}

TEST(RunFlag, WaitsForTheFpgaSequenceLock) {
    d7_callbacks_reset();
    // The test stands in for a running FPGA sequence. The call in the other thread must still be
    // waiting after 50 ms, and the lock has to be released before get, or the two threads would
    // wait for each other.
    std::unique_lock lk(fpga_mux);
    auto done = std::async(std::launch::async, [] { return vemo_d7_ch_run_flag(0x02, 0); });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    lk.unlock();
    EXPECT_EQ(done.get(), 0u);
    EXPECT_EQ(vemo_d7_ch_run_flag(0xFFFF, 0), 0x02u);
    d7_callbacks_reset();
}

// The format word is read from the esparse entry of the registry in use,
// whatever became of the registry since the last read.
TEST_F(CallbackFixture, TheInputFormatFollowsTheRegistryAsItChanges) {
    esparse_->params.video_format_fr[5] = 0x10003;
    EXPECT_EQ(fpga_get_video_input_format_framerate(5), 0x10003u);
    // A position remembered from the read above would now be wrong, because sysrun stood just
    // before esparse in the registry.
    ASSERT_EQ(pthread_link_unregister(link_, "sysrun"), 0);  // esparse moves up one place
    EXPECT_EQ(fpga_get_video_input_format_framerate(5), 0x10003u);

    esparse_attrs ea{};
    esparse_obj* other = esparse_create(&ea);
    other->params.video_format_fr[5] = 0x20001;
    pthread_link_handle second = pthread_link_create();
    add("esparse", 0, other, nullptr, esparse_get_params, nullptr, second);
    glb_link_layer = second;
    EXPECT_EQ(fpga_get_video_input_format_framerate(5), 0x20001u);
    glb_link_layer = link_;
    EXPECT_EQ(fpga_get_video_input_format_framerate(5), 0x10003u);
    ASSERT_EQ(pthread_link_unregister(link_, "esparse"), 0);
    EXPECT_EQ(fpga_get_video_input_format_framerate(5), 0u) << "no esparse: nothing read";
    pthread_link_delete(second);
    delete other;
}

TEST_F(CallbackFixture, ReadsStatusThroughTheRegistry) {
    esparse_->params.video_format_fr[5] = 0x10003;  // written by the module thread
    EXPECT_EQ(fpga_get_video_input_format_framerate(5), 0x10003u);

    d7_[6]->params.input_loss = 2;
    EXPECT_EQ(get_main_channel_status(6), 2);
    EXPECT_EQ(get_main_channel_status(7), 0);
    EXPECT_EQ(get_main_channel_status(40), 4);  // no such module: not running
    // An idle channel module on a multi-screen group's first port: the
    // multi-screen module's state counts.
    d7_[8]->params.input_loss = 4;
    d7_[9]->params.input_loss = 4;
    // State 4 means not running, as for port 40 above. Port 8 is a group's first port, so the
    // lookup goes on to Multiscreen8, which is ms_[2]; port 9 is not, and keeps its own 4.
    ms_[2]->params.input_loss = 0;
    EXPECT_EQ(get_main_channel_status(8), 0);
    EXPECT_EQ(get_main_channel_status(9), 4);
    ms_[2]->params.input_loss = 3;
    EXPECT_EQ(get_main_channel_status(8), 3);
    d7_[8]->params.input_loss = 2;
    EXPECT_EQ(get_main_channel_status(8), 2);

    d7_[4]->params.settting_err = 0x1;
    ms_[1]->params.settting_err = 0x100;
    d7_[5]->params.settting_err = 0x10;
    sysrun_->params.settting_err = 0x4000;
    // The errors of the channel, its group's multi-screen module and sysrun are combined bit by
    // bit: 0x1, 0x100 and 0x4000 give 0x4101. Port 5 has 0x10 and 0x4000, and the bit of
    // Multiscreen4 does not reach it.
    EXPECT_EQ(vemo_d7_get_config_err(4), 0x4101u);
    EXPECT_EQ(vemo_d7_get_config_err(5), 0x4010u);  // not a multi-screen port

    sys_[0]->params.d7_config_flag = 0x22;
    EXPECT_EQ(channel_is_sun(1), 1);
    EXPECT_EQ(channel_is_sun(2), 0);
    EXPECT_EQ(channel_is_sun(5), 1);
}

TEST_F(CallbackFixture, LogoRefreshAndRestart) {
    EXPECT_EQ(change_logo_status(3), 1);
    EXPECT_EQ(get("Logoctrl%d", 3, LOGOCTRL_D7_PARA_SET), 1);
    // applied at once: an allocation-level reset for the logo thread
    EXPECT_EQ(logo_[3]->head.change_flg, 0);
    EXPECT_EQ(pthread_link_change_flg(link_, 8), 0);  // Logoctrl3

    r582::plat::set_time_scale(50);
    EXPECT_EQ(r582_logo_thread_restart(0b101), 0);
    r582::plat::set_time_scale(1);
    EXPECT_EQ(get("Logoctrl%d", 0, LOGOCTRL_CTRL), 1);
    EXPECT_EQ(get("Logoctrl%d", 2, LOGOCTRL_CTRL), 1);
    EXPECT_EQ(get("Logoctrl%d", 1, LOGOCTRL_CTRL), 0);
    EXPECT_EQ(sem_count(logo_[0]->head), 1);
    EXPECT_EQ(sem_count(logo_[1]->head), 0);
}

TEST_F(CallbackFixture, FirmwareReloadRestartsOnlyChipsInUse) {
    // The modules are started before the log sink is installed, so these writes stay out of the
    // count of changes below.
    for (int k = 0; k < 3; ++k) set_ctl("sysconfig%d", k, 1);
    sys_[1]->params.d7_config_flag = 0x0F;
    std::vector<std::string> lines;
    r582::plat::set_log_sink([&](const std::string& l) { lines.push_back(l); });
    r582::plat::set_time_scale(50);
    // The value 7 names three chips, but sysconfig1 alone has a configuration flag. It goes from 1
    // to 0 and back to 1, which gives two log lines for parameter 0 and a second semaphore post on
    // top of the one from the start above.
    EXPECT_EQ(vemo_d7_reload_firmware(7), 0);
    r582::plat::set_time_scale(1);
    r582::plat::set_log_sink({});
    // sysconfig1 went through ctl 0 and is started again; the others were not touched
    int changes = 0;
    for (auto& l : lines) changes += l.find("params changed id 0 value now") != std::string::npos;
    EXPECT_EQ(changes, 2);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(get("sysconfig%d", k, SYSCONFIG_CTRL), 1);
    EXPECT_EQ(sem_count(sys_[1]->head), 2);
    EXPECT_EQ(sem_count(sys_[0]->head), 1);
    EXPECT_EQ(sem_count(sys_[2]->head), 1);
}

// Records the GPIO requests with their virtual time.
class GpioRecorder : public r582::plat::GpioBackend {
public:
    struct Req {
        int fd;
        unsigned long req, arg;
        std::int64_t t_ms;
    };
    int open_device(const char*) override { return 7; }
    int request(int fd, unsigned long req, unsigned long arg) override {
        std::lock_guard lk(mu);
        log.push_back({fd, req, arg, r582::plat::now_ms()});
        return 0;
    }
    void close_device(int) override {}
    std::mutex mu;
    std::vector<Req> log;
};

class ChipResetTest : public ::testing::Test {
protected:
    void SetUp() override {
        r582::plat::set_chip_device(&dud_);
        for (int k = 0; k < 3; ++k) {
            char path[16];
            std::snprintf(path, sizeof path, "/dev/dud%d", k);
            glb_hard_info.h_dud[k] = dud_.open(path, O_RDWR);
        }
        r582::plat::set_time_scale(20);
    }
    void TearDown() override {
        r582::plat::set_time_scale(1);
        r582::plat::set_gpio_backend(nullptr);
        r582::plat::set_chip_device(nullptr);
        for (int& fd : glb_hard_info.h_dud) {
            dud_.close(fd);
            fd = -1;
        }
        glb_hard_info.h_watchdog = -1;
    }
    r582::plat::sim::SimDud dud_;
};

TEST_F(ChipResetTest, PulsesTheChipsLineThenResetsItsDevice) {
    GpioRecorder rec;
    r582::plat::set_gpio_backend(&rec);
    glb_hard_info.h_watchdog = 7;
    const int pins[3] = {62, 63, 61};
    for (int chip = 0; chip < 3; ++chip) {
        rec.log.clear();
        int before = dud_.reset_count(chip);
        EXPECT_EQ(vemo_d7_chip_reset(chip), 0);
        ASSERT_EQ(rec.log.size(), 2u);
        EXPECT_EQ(rec.log[0].req, 3u);
        // The argument carries the pin in its upper half and the level in its lower: chip 0 has
        // pin 62, so 0x3E0000 drives the line low and 0x3E0001 high again. Chip 1 has pin 63 and
        // chip 2 pin 61.
        EXPECT_EQ(rec.log[0].arg, (unsigned long)(pins[chip] << 16 | 0));
        EXPECT_EQ(rec.log[1].arg, (unsigned long)(pins[chip] << 16 | 1));
        EXPECT_EQ(rec.log[1].fd, 7);
        EXPECT_GE(rec.log[1].t_ms - rec.log[0].t_ms, 100);
        EXPECT_EQ(dud_.reset_count(chip), before + 1);
    }
    EXPECT_EQ(vemo_d7_chip_reset(3), -1);
}

TEST_F(ChipResetTest, WithoutTheGpioDeviceNothingHappens) {
    GpioRecorder rec;
    r582::plat::set_gpio_backend(&rec);
    // Both -1 and 0 count as no GPIO device. The callback then returns 0 and skips the reset of
    // the chip device as well as the line.
    for (int unset : {-1, 0}) {
        glb_hard_info.h_watchdog = unset;
        EXPECT_EQ(vemo_d7_chip_reset(1), 0);
    }
    EXPECT_TRUE(rec.log.empty());
    EXPECT_EQ(dud_.reset_count(1), 0);
}

TEST_F(ChipResetTest, ResetLinesStayInputsOnTheDriversPins) {
    // The driver leaves 61-63 inputs; the writes are ignored, not turned
    // into outputs.
    r582::plat::GpioModel model;
    r582::plat::set_gpio_backend(&model);
    glb_hard_info.h_watchdog = model.open_device("/dev/linegate");
    int ignored = model.ignored_writes();
    for (int chip = 0; chip < 3; ++chip) vemo_d7_chip_reset(chip);
    EXPECT_EQ(model.ignored_writes(), ignored + 6);
    for (int pin : {61, 62, 63}) EXPECT_FALSE(model.is_output(pin)) << pin;
    model.close_device(glb_hard_info.h_watchdog);
}

TEST(LogoClear, RemovesTheNamedFilesWithoutAShell) {
    namespace fs = std::filesystem;
    fs::path root = fs::path(r582::test::test_tmp()) / "logo_clear";
    fs::remove_all(root);
    r582::plat::set_file_root(root.string());
    auto make = [&](const char* dir, const std::string& name) {
        fs::path d = r582::plat::host_path(dir);
        fs::create_directories(d);
        std::ofstream(d / name) << "x";
    };
    auto exists = [&](const char* dir, const std::string& name) {
        return fs::exists(fs::path(r582::plat::host_path(dir)) / name);
    };
    const char* dirs[] = {"/media/ram/logo/", "/mnt/flash/logo/"};
    // The first two names match the first request below. The others miss it by the index, by the
    // channel, by a channel number that merely begins with 1, or by the extension.
    const std::vector<std::string> names = {
        "r582_channel1_index5_0_100_50.argb", "r582_channel2_index5_0_64_64.argb",
        "r582_channel1_index4_0_100_50.argb", "r582_channel3_index5_0_64_64.argb",
        "r582_channel12_index5_0_64_64.argb", "r582_channel1_index5.txt"};
    for (const char* d : dirs)
        for (auto& n : names) make(d, n);

    // action 1, ports 0 and 1, logo index 5
    vemo_logo_clear(0x10000035);
    // The top hex digit is the action and the lowest the logo index, with the port bits starting
    // at bit 4 between them. In 0x10000035 the 3 stands for ports 0 and 1, which the file names
    // count as channels 1 and 2.
    for (const char* d : dirs) {
        EXPECT_FALSE(exists(d, names[0]));
        EXPECT_FALSE(exists(d, names[1]));
        EXPECT_TRUE(exists(d, names[2]));
        EXPECT_TRUE(exists(d, names[3]));
        EXPECT_TRUE(exists(d, names[4]));
        EXPECT_TRUE(exists(d, names[5]));
    }
    // action 2, port 0: every .argb of channel 1, not of channel 12
    vemo_logo_clear(0x20000010);
    EXPECT_FALSE(exists(dirs[1], names[2]));
    EXPECT_TRUE(exists(dirs[1], names[4]));
    // unknown action: nothing
    vemo_logo_clear(0x40000FF0);
    EXPECT_TRUE(exists(dirs[0], names[3]));
    // action 3: both directories emptied and recreated
    vemo_logo_clear(0x30000100);
    for (const char* d : dirs) {
        EXPECT_TRUE(fs::is_directory(r582::plat::host_path(d)));
        EXPECT_TRUE(fs::is_empty(r582::plat::host_path(d)));
    }
    r582::plat::set_file_root("");
    fs::remove_all(root);
}

// The call returns 0 when the selection differs from the last one and -1 when it is the same;
// after a reset, 3 counts as new.
TEST(InputSelect, ReportsOnlyAChange) {
    d7_callbacks_reset();
    EXPECT_EQ(vemo_d7_change_input_select(3), 0);
    EXPECT_EQ(vemo_d7_change_input_select(3), -1);
    EXPECT_EQ(vemo_d7_change_input_select(5), 0);
    d7_callbacks_reset();
}

}  // namespace
