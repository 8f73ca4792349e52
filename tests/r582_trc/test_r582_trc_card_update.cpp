// File update, logo update and log upload between the chassis module (in
// this process, the firmware stand-in) and the card application (a second
// process) over their shared card FPGA model: archives made by the
// system's tar, installed below the card's root and compared with cmp, the
// card's simulated reboot; logos in place without stalling the chassis;
// the card's log archive arriving whole, or flagged when a piece is
// refused three times on the way.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <vector>

#include "platform/common/runner.h"
#include "platform/fpga/mailbox/mailbox_model.h"
#include "protocol/r582_blocks.h"
#include "tests/r582_trc/two_processes.h"

using namespace r582;
using namespace r582::test;

namespace {

namespace fs = std::filesystem;

void write_random(const std::string& path, std::size_t n, unsigned seed) {
    fs::create_directories(fs::path(path).parent_path());
    std::mt19937 g(seed);
    std::string b(n, '\0');
    for (auto& c : b) c = char(g());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
}

int run(const std::vector<std::string>& argv, const std::string& dir = "") {
    plat::RunOptions o;
    o.dir = dir;
    return plat::ProcessRunner().run_with(argv, o).status;
}

std::string chassis_path(const std::string& fixed) { return tmp("chassis-root") + fixed; }
std::string card_path(const std::string& fixed) { return CardProcess::root() + fixed; }

// An archive the system's tar makes, with md5sum's line for it beside.
void make_update(const std::string& name, const std::string& md5_name, unsigned seed) {
    std::string src = tmp("src-" + name);
    write_random(src + "/bin/app", 120000, seed);
    write_random(src + "/lib/lib.so", 60000, seed + 1);
    const std::string dir = chassis_path("/tffs0/R582_TRC");
    fs::create_directories(dir);
    bool bz = name.size() > 4 && name.compare(name.size() - 4, 4, ".bz2") == 0;
    ASSERT_EQ(run({"tar", bz ? "-cjf" : "-czf", dir + "/" + name, "-C", src, "."}), 0);
    plat::RunOptions o;
    o.dir = dir;
    o.capture = true;
    auto r = plat::ProcessRunner().run_with({"md5sum", name}, o);
    ASSERT_EQ(r.status, 0);
    std::ofstream(dir + "/" + md5_name) << r.output;
}

class CardUpdate : public TwoProcesses {
protected:
    explicit CardUpdate(int slot = kSlot) : TwoProcesses(slot) {}
    void start_card(const std::string& log) {
        std::size_t before = handshakes();
        card_.start(model_, tmp(log));
        ASSERT_TRUE(eventually([&] { return handshakes() > before && link_state() == 0; }, 600000)) << card_.log();
        // The handshake's end and the card's start notice mark everything
        // again, dropping what was asked before them: requests wait until
        // the full resend is over and the slot has stayed idle a while.
        std::int64_t idle_since = -1;
        ASSERT_TRUE(eventually([&] {
            bool idle = false;
            locked([&](R582CardObj& o) { idle = o.param_modified == 0 && o.resend_all <= 0; });
            if (!idle) idle_since = -1;
            else if (idle_since < 0) idle_since = plat::now_ms();
            return idle && plat::now_ms() - idle_since > 10000;
        }, 600000));
    }
    void request_update(std::uint32_t type, std::uint32_t ports) {
        locked([&](R582CardObj& o) {
            o.update_state[3] = 0xFFFF;
            if (type == 4) o.update_ports = ports;
            else o.update_file_type = type;
            o.param_modified |= 0x80;
        });
    }
    std::uint32_t update_result() {
        std::uint32_t r = 0;
        locked([&](R582CardObj& o) { r = o.update_state[3]; });
        return r;
    }
    int log_result() {
        int r = 0;
        locked([&](R582CardObj& o) { r = o.log_result; });
        return r;
    }
    CardProcess card_;
};

// Types 1 (bzip2) and 2 (gzip) one after the other: each verified, stored
// for the start scripts byte for byte, then the card reboots (its process
// ends with the host's reboot status).
TEST_F(CardUpdate, ArchivesAreInstalledAndTheCardReboots) {
    make_update("app_driver.tar.bz2", "md5.txt", 1);
    make_update("trc_firmware.tar.gz", "md5_trc.txt", 2);
    const struct {
        std::uint32_t type;
        const char *archive, *md5;
    } updates[] = {{1, "app_driver.tar.bz2", "md5.txt"}, {2, "trc_firmware.tar.gz", "md5_trc.txt"}};
    int n = 0;
    for (const auto& u : updates) {
        start_card("card-" + std::to_string(++n) + ".log");
        request_update(u.type, 0xFF);
        ASSERT_TRUE(eventually([&] { return update_result() != 0xFFFF; }, 1200000))
            << card_.log() << chassis::console_text();
        EXPECT_EQ(update_result(), 0u) << card_.log();
        EXPECT_EQ(card_.wait_exit(60000), plat::HostRunner::kRebootExitStatus) << card_.log();
        for (const char* f : {u.archive, u.md5})
            EXPECT_EQ(run({"cmp", chassis_path(std::string("/tffs0/R582_TRC/") + f),
                           card_path(std::string("/mnt/flash/update/") + f)}),
                      0)
                << f;
        EXPECT_NE(card_.log().find("dm8168updtcmd.cmd=102"), std::string::npos) << card_.log();
    }
    EXPECT_EQ(run({"cmp", chassis_path("/tffs0/R582_TRC/app_driver.tar.bz2"),
                   card_path("/mnt/flash/update/app_driver.tar.bz2")}),
              0)
        << "the first type's pair stays";
}

// A logo archive: the files in place by type, the modules of the ports it
// served restarted, and the chassis on with its work at once (a change of
// a parameter right after reaches the card).
struct LogoUpdate : CardUpdate {
    LogoUpdate() : CardUpdate(3) {}
};
TEST_F(LogoUpdate, LogoArchiveIsInstalledWithoutStallingTheChassis) {
    const std::string src = tmp("logo-src"), name = "r582_card4_port4_logo.tar.gz";
    write_random(src + "/r582_channel4_index0_0_8x4_1.argb", 128, 3);
    write_random(src + "/r582_channel6_index0_2_64x2_1.argb", 512, 4);
    const std::string dir = chassis_path("/yaffs/root/R582_EAS");
    fs::create_directories(dir);
    ASSERT_EQ(run({"tar", "-czf", dir + "/" + name, "-C", src, "."}), 0);
    plat::RunOptions o;
    o.dir = dir;
    o.capture = true;
    std::ofstream(dir + "/md5_logo_card4.txt") << plat::ProcessRunner().run_with({"md5sum", name}, o).output;
    start_card("card-logo.log");
    locked([&](R582CardObj& ob) { std::snprintf(ob.logo_file[3], sizeof ob.logo_file[3], "%s", name.c_str()); });
    std::int64_t t0 = plat::now_ms();
    request_update(4, 1u << 3);
    ASSERT_TRUE(eventually([&] { return update_result() != 0xFFFF; }, 600000)) << card_.log();
    EXPECT_EQ(update_result(), 0u);
    EXPECT_LT(plat::now_ms() - t0, 120000) << "the chassis waited for an answer the card never sends";
    ASSERT_TRUE(eventually([&] {
        return card_.log().find("r582_logo_thread_restart port:5") != std::string::npos;
    }, 600000)) << card_.log();
    EXPECT_NE(card_.log().find("r582_logo_thread_restart port:3"), std::string::npos);
    EXPECT_EQ(run({"cmp", src + "/r582_channel4_index0_0_8x4_1.argb",
                   card_path("/mnt/flash/logo/r582_channel4_index0_0_8x4_1.argb")}),
              0);
    EXPECT_EQ(run({"cmp", src + "/r582_channel6_index0_2_64x2_1.argb",
                   card_path("/media/ram/logo/r582_channel6_index0_2_64x2_1.argb")}),
              0);
    EXPECT_FALSE(fs::exists(card_path("/media/ram/logo_tmp")));
    ASSERT_EQ(chassis::set_var(slot_, 7, 0, 1816, 5500000), 0);
    EXPECT_TRUE(eventually([&] {
        return card_.log().find("card: D7ctrl7 video bit rate now 5500000") != std::string::npos;
    }, 600000)) << card_.log();
}

// The logo's end frame reaches the card damaged, or late (the line held
// across it, for less than the card's idle wait): the chassis waits for the
// card's reply after the end, so the logo is installed, a video bit rate
// set meanwhile reaches the card's video block, and no chassis frame is
// written over one the card has not read.
struct LogoEnd : CardUpdate {
    LogoEnd() : CardUpdate(5) {}
};
TEST_F(LogoEnd, ALogoEndDamagedOrLateIsAwaited) {
    const std::string dir = chassis_path("/yaffs/root/R582_EAS"), name = "r582_card6_port4_logo.tar.gz";
    fs::create_directories(dir);
    start_card("card-logo-end.log");
    plat::FpgaModel& m = *chassis::card_fpga(slot_);
    locked([&](R582CardObj& ob) { std::snprintf(ob.logo_file[3], sizeof ob.logo_file[3], "%s", name.c_str()); });
    int rate = 5100000;
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "the line held across the end" : "the end damaged");
        const std::string src = tmp(held ? "logo-held" : "logo-damaged");
        const std::string image = "r582_channel4_index0_0_8x4_1.argb";
        write_random(src + "/" + image, 128, held ? 11 : 12);
        ASSERT_EQ(run({"tar", "-czf", dir + "/" + name, "-C", src, "."}), 0);
        plat::RunOptions o;
        o.dir = dir;
        o.capture = true;
        std::ofstream(dir + "/md5_logo_card6.txt") << plat::ProcessRunner().run_with({"md5sum", name}, o).output;
        // Frames: the start (counter 1), the data, the end.
        const std::uint32_t end_cnt = std::uint32_t((fs::file_size(dir + "/" + name) + 3999) / 4000) + 2;
        const std::uint32_t over = plat::overwrite_counts(m).chassis;
        std::atomic<bool> holding{false};
        if (held) {
            // Held as the end frame is written, before its flag.
            chassis::set_bus_observer([&, cell = std::array<std::uint16_t, 9>{}, at = std::uint16_t(0)](
                                          int slot, std::uint32_t off, std::uint16_t v, bool write) mutable {
                if (slot != slot_ || !write || holding) return;
                if (off == plat::kWinWrAddr) at = v;
                if (off != plat::kWinWrData || at >= cell.size()) return;
                cell[at] = v;
                if (at == 8 && cell[1] == R582_UPDATA_CMD && v == R582_TRANS_END) {
                    plat::set_line_held(m, true);
                    holding = true;
                }
            });
        } else {
            plat::set_line_fault(m, plat::LineDir::to_card, R582_UPDATA_CMD, end_cnt, 1);
        }
        rate += 100000;
        request_update(4, 1u << 3);
        if (held) {
            ASSERT_TRUE(eventually([&] { return holding.load(); }, kLong)) << card_.log();
            chassis::set_bus_observer(nullptr);
        }
        ASSERT_EQ(chassis::set_var(slot_, 7, 0, 1816, std::uint32_t(rate)), 0);
        if (held) {
            plat::sleep_ms(5000);
            plat::set_line_held(m, false);
        }
        ASSERT_TRUE(eventually([&] { return update_result() != 0xFFFF; }, kLong)) << card_.log();
        EXPECT_EQ(update_result(), 0u);
        if (!held) {
            EXPECT_EQ(plat::line_fault_hits(m, plat::LineDir::to_card), 1u);
        }
        const std::string told = "card: D7ctrl7 video bit rate now " + std::to_string(rate);
        EXPECT_TRUE(eventually([&] { return card_.log().find(told) != std::string::npos; }, kLong)) << card_.log();
        EXPECT_EQ(run({"cmp", src + "/" + image, card_path("/mnt/flash/logo/" + image)}), 0);
        EXPECT_EQ(plat::overwrite_counts(m).chassis, over);
        std::vector<plat::Overwrite> recs;
        if (plat::overwrite_counts(m).chassis != over) plat::chassis_overwrites(m, 0, &recs);
        for (const auto& r : recs) ADD_FAILURE() << "chassis frame " << plat::overwrite_text(r);
    }
}

// The card's log archive reaches the chassis as it is; pieces refused for
// a damaged checksum go again; a piece refused three times fails the
// upload on the card, keeps the last good log and flags what arrived.
struct LogUpload : CardUpdate {
    LogUpload() : CardUpdate(4) {}
};
TEST_F(LogUpload, LogUploadWholeResentOrFlagged) {
    write_random(card_path("/opt/autorun/app/log/app.log"), 30000, 5);
    start_card("card-log.log");
    const std::string got = chassis_path("/tffs0/R582_TRC/card5_log.tar.gz");
    const std::string sent = card_path("/opt/autorun/app/log/dsp_log.tar.gz");
    const std::string good = chassis_path("/tffs0/last_good_log.tar.gz");
    plat::FpgaModel& m = *chassis::card_fpga(slot_);
    const struct {
        std::uint16_t refusals;
        int result;
    } cases[] = {{0, 0}, {2, 0}, {3, -1}};
    for (const auto& c : cases) {
        locked([](R582CardObj& o) { o.log_result = 99; });
        plat::set_line_fault(m, plat::LineDir::to_chassis, R582_LOG_TRANS_CMD, 3, c.refusals);
        ASSERT_EQ(chassis::set_var(slot_, 0, 0, 1911, 4), 0);
        ASSERT_TRUE(eventually([&] { return log_result() != 99; }, 600000)) << card_.log();
        EXPECT_EQ(log_result(), c.result) << c.refusals;
        EXPECT_EQ(plat::line_fault_hits(m, plat::LineDir::to_chassis), c.refusals);
        if (c.result == 0) {
            EXPECT_GT(fs::file_size(sent), 30000u);
            EXPECT_EQ(run({"cmp", sent, got}), 0) << c.refusals;
            fs::copy_file(got, good, fs::copy_options::overwrite_existing);
        } else {
            // the failed upload leaves the last good log as it was
            EXPECT_EQ(run({"cmp", good, got}), 0);
            EXPECT_TRUE(fs::exists(got + ".bad"));
            EXPECT_TRUE(eventually([&] { return card_.log().find("refused three times") != std::string::npos; },
                                   60000))
                << card_.log();
        }
    }
}

}  // namespace
