// The file update on the card, driven by a scripted chassis: archives made
// by the system's tar, the answers to every kind of frame, what is kept for
// the start scripts and when the card reboots; logo archives unpacked into
// the logo folders; hostile archives (Python's tarfile, vectors/) refused
// with nothing changed.
#include <gtest/gtest.h>

#include "app_r582/comm/update/archive_check.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/sysconfig.h"
#include "tests/app_r582/comm/transfer_fixture.h"

using namespace r582;
using namespace r582::test;

namespace {

std::string vector_path(const std::string& name) { return std::string(R582_UPDATE_VECTORS) + "/" + name; }

// An application archive of random files, made by tar with bzip2 (or gzip).
Bytes app_archive(const std::string& root, std::size_t bytes, unsigned seed, const char* ending = ".tar.bz2") {
    std::string src = root + "/src" + std::to_string(seed), out = root + "/app" + std::to_string(seed) + ending;
    fs::remove_all(src);
    write_file(src + "/bin/app_r582", random_bytes(bytes, seed));
    write_file(src + "/lib/libchip.so", random_bytes(bytes / 3, seed + 1));
    make_archive(src, out);
    return read_file(out);
}

std::string md5_line(const Bytes& archive, const std::string& name) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : md5_of(archive)) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s + "  " + name + "\n";
}

class Update : public CardTransfer {
protected:
    // The pair the start scripts installed from before.
    void old_pair() {
        write_file(at("/mnt/flash/update/app_driver.tar.bz2"), text_bytes("old application"));
        write_file(at("/mnt/flash/update/md5.txt"), text_bytes("old md5 text\n"));
    }
    bool old_pair_in_place() {
        return read_file(at("/mnt/flash/update/app_driver.tar.bz2")) == text_bytes("old application") &&
               read_file(at("/mnt/flash/update/md5.txt")) == text_bytes("old md5 text\n");
    }
};

// A real archive over the mailbox: every frame answered with its counter,
// the file written 80,000 bytes at a time, verified, stored for the start
// scripts with the md5 text exactly as sent, then the reboot.
TEST_F(Update, ArchiveIsVerifiedStoredAndTheCardReboots) {
    old_pair();
    Bytes archive = app_archive(root_, 150000, 7);
    ASSERT_GT(archive.size(), 84000u);
    std::string text = md5sum_line(root_ + "/app7.tar.bz2");
    text.replace(text.find("app7.tar.bz2"), 12, "app_driver.tar.bz2");
    ASSERT_EQ(text, md5_line(archive, "app_driver.tar.bz2"));

    open(1);
    auto start = ack();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->id, r582_param_id(R582_UPDATA_CMD, 0));
    EXPECT_EQ(start->len, 28u);
    EXPECT_EQ(start->cmd, unsigned(R582_TRANS_START));
    EXPECT_EQ(start->cnt, 1u);
    EXPECT_EQ(start->error, 0u);
    EXPECT_TRUE(start->sealed);
    // The persistent copies stay while the transfer runs.
    EXPECT_TRUE(old_pair_in_place());
    // The first 80,000 bytes reach the file when the 21st data frame comes.
    std::uint32_t cnt = 1;
    for (int i = 0; i < 21; ++i) {
        peer_->send(frame(R582_TRANS_DATA, 1, ++cnt, archive.data() + 4000 * i, 4000));
        auto a = ack();
        ASSERT_TRUE(a && a->cnt == cnt && a->error == 0 && a->sealed) << i;
        EXPECT_EQ(fs::file_size(at("/dev/shm/app_driver.tar.bz2")), i < 20 ? 0u : 80000u) << i;
    }
    Bytes rest(archive.begin() + 84000, archive.end());
    for (std::size_t at = 0; at < rest.size(); at += 4000) {
        std::uint32_t n = std::uint32_t(std::min<std::size_t>(4000, rest.size() - at));
        peer_->send(frame(R582_TRANS_DATA, 1, ++cnt, rest.data() + at, n));
        ASSERT_TRUE(ack());
    }
    peer_->send(end_frame(1, ++cnt, md5_of(archive), text));
    auto end = ack(120000);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->cmd, unsigned(R582_TRANS_END));
    EXPECT_EQ(end->cnt, cnt);
    EXPECT_EQ(end->error, 0u);
    join();
    EXPECT_EQ(reboots_, 1);
    EXPECT_EQ(read_file(at("/mnt/flash/update/app_driver.tar.bz2")), archive);
    EXPECT_EQ(read_file(at("/mnt/flash/update/md5.txt")), text_bytes(text));
    EXPECT_EQ(read_file(at("/dev/shm/app_driver.tar.bz2")), archive);
}

// Frames of every kind during a transfer: damaged or malformed ones are
// answered and dropped, shell commands run, and the archive still arrives.
TEST_F(Update, EveryFrameIsAnsweredAndOnlyGoodDataIsKept) {
    Bytes archive = app_archive(root_, 9000, 11, ".tar.gz");
    open(2, R582_TRANS_DATA, 77);  // any update block opens a transfer
    auto start = ack();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->cmd, unsigned(R582_TRANS_DATA));
    EXPECT_EQ(start->cnt, 77u);
    EXPECT_EQ(start->error, 0u);

    auto shell = [](std::uint32_t cmd, std::uint32_t len) {
        Bytes f(24, 0);
        std::span<std::uint8_t> s(f);
        set_head_word(s, kChassisOrder, 0, r582_param_id(R582_SHELL_CMD, 0));
        set_head_word(s, kChassisOrder, 3, len);
        store_u32(&f[16], kChassisOrder, cmd);
        block_seal(s, kChassisOrder);
        return f;
    };
    Bytes piece(archive.begin(), archive.begin() + 4000);
    Bytes bad_sum = frame(R582_TRANS_DATA, 2, 2, piece.data(), 4000);
    bad_sum[100] ^= 1;
    Bytes short_len = frame(R582_TRANS_DATA, 2, 2, piece.data(), 4000);
    store_u32(&short_len[12], kChassisOrder, 16);  // the command outside the checksum
    block_seal(std::span<std::uint8_t>(short_len).first(16), kChassisOrder);
    Bytes long_len = frame(R582_TRANS_DATA, 2, 2, piece.data(), 4000);
    store_u32(&long_len[12], kChassisOrder, 4100);
    Bytes too_much = frame(R582_TRANS_DATA, 2, 2, archive.data(), 4001);
    Bytes past_frame = frame(R582_TRANS_DATA, 2, 2, piece.data(), 100);
    store_u32(&past_frame[36], kChassisOrder, 200);  // more data than the frame holds
    block_seal(past_frame, kChassisOrder);
    const struct {
        const char* what;
        Bytes f;
        std::uint32_t cmd, error;
    } cases[] = {
        {"checksum wrong", bad_sum, R582_TRANS_DATA, 3},
        {"paramLen 16", short_len, R582_TRANS_DATA, 3},
        {"paramLen above 4096", long_len, R582_TRANS_DATA, 3},
        {"4001 data bytes", too_much, R582_TRANS_DATA, 1},
        {"sendLen past the frame", past_frame, R582_TRANS_DATA, 1},
        {"start inside", frame(R582_TRANS_START, 2, 2), R582_TRANS_START, 1},
        {"logo clear", shell(R582_SHELL_CLEAR_LOGO, 24), R582_SHELL_CLEAR_LOGO, 1},
        {"log upload", shell(R582_SHELL_GET_LOG, 20), R582_SHELL_GET_LOG, 1},
        {"unknown", frame(999, 2, 2), 999, 1},
        {"nop", shell(R582_SHELL_NOP, 20), R582_SHELL_NOP, 0},
        {"clear cc", shell(R582_SHELL_CLEAR_CC, 20), R582_SHELL_CLEAR_CC, 0},
        {"reload firmware", shell(R582_SHELL_RELOAD_FIRMWARE, 20), R582_SHELL_RELOAD_FIRMWARE, 0},
    };
    for (const auto& c : cases) {
        peer_->send(c.f);
        auto a = ack();
        ASSERT_TRUE(a) << c.what;
        EXPECT_EQ(a->cmd, c.cmd) << c.what;
        EXPECT_EQ(a->error, c.error) << c.what;
        EXPECT_TRUE(a->sealed) << c.what;
    }
    // Refused frames added nothing: the archive still comes out whole.
    std::uint32_t cnt = send_data(archive, 2);
    std::string text = md5_line(archive, "trc_firmware.tar.gz");
    peer_->send(end_frame(2, cnt, md5_of(archive), text));
    auto end = ack(120000);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error, 0u);
    join();
    EXPECT_EQ(reboots_, 1);
    EXPECT_EQ(read_file(at("/mnt/flash/update/trc_firmware.tar.gz")), archive);
    EXPECT_EQ(read_file(at("/mnt/flash/update/md5_trc.txt")), text_bytes(text));
    // 263 inside a transfer reloads all three chips: off, then on again.
    for (int k = 0; k < 3; ++k) {
        std::string m = "sysconfig" + std::to_string(k);
        int writes = 0;
        for (const auto& w : reg_->writes())
            if (w.module == m && w.id == SYSCONFIG_CTRL) {
                EXPECT_EQ(w.value, writes++ == 0 ? 0 : 1) << m;
            }
        EXPECT_EQ(writes, 2) << m;
    }
}

// Each way an end can fail is answered with error 2 (1 for an end frame
// that cannot be one), the card does not reboot and the software the start
// scripts take is byte for byte the old; nothing outside /dev/shm changed.
TEST_F(Update, FailedEndsKeepTheOldSoftware) {
    Bytes good = app_archive(root_, 20000, 21);
    Bytes cut(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
    Bytes dup = good;  // what a data frame delivered twice makes of it
    dup.insert(dup.begin() + 4000, good.begin(), good.begin() + 4000);
    const std::string line = md5_line(good, "app_driver.tar.bz2");
    Bytes hostile = read_file(vector_path("symlink_out.tar.bz2"));
    const struct {
        const char* what;
        Bytes sent;
        bool first_twice;  // the first data frame arrives twice
        std::array<std::uint8_t, 16> digest;
        std::string text;
    } cases[] = {
        {"digest differs", good, false, md5_of(cut), line},
        {"cut, with the whole archive's digest", cut, false, md5_of(good), line},
        {"cut, with its own digest", cut, false, md5_of(cut), md5_line(cut, "app_driver.tar.bz2")},
        {"text names another file", good, false, md5_of(good), md5_line(good, "other.tar.bz2")},
        {"text with another digest", good, false, md5_of(good), md5_line(cut, "app_driver.tar.bz2")},
        {"a data frame twice", good, true, md5_of(good), line},
        {"members leave the folder", hostile, false, md5_of(hostile), md5_line(hostile, "app_driver.tar.bz2")},
    };
    for (const auto& c : cases) {
        old_pair();
        auto before = tree(root_, "dev");
        reboots_ = 0;
        open(1);
        ASSERT_TRUE(ack()) << c.what;
        std::uint32_t cnt = 1;
        for (std::size_t at = 0; at < c.sent.size(); at += 4000) {
            std::uint32_t n = std::uint32_t(std::min<std::size_t>(4000, c.sent.size() - at));
            Bytes f = frame(R582_TRANS_DATA, 1, ++cnt, c.sent.data() + at, n);
            for (int k = 0; k < (at == 0 && c.first_twice ? 2 : 1); ++k) {
                peer_->send(f);
                ASSERT_TRUE(ack()) << c.what;
            }
        }
        peer_->send(end_frame(1, ++cnt, c.digest, c.text));
        auto a = ack(120000);
        ASSERT_TRUE(a) << c.what;
        EXPECT_EQ(a->error, 2u) << c.what;
        join();
        EXPECT_EQ(reboots_, 0) << c.what;
        EXPECT_TRUE(old_pair_in_place()) << c.what;
        EXPECT_EQ(tree(root_, "dev"), before) << c.what;
    }
    // An end frame whose data cannot hold the digest, or carries more than
    // 1,024 bytes, is refused (1); 1,024 bytes are checked (2 here: nothing
    // was sent).
    for (auto [bytes, error] : {std::pair{8u, 1u}, {1025u, 1u}, {1024u, 2u}}) {
        open(1);
        ASSERT_TRUE(ack()) << bytes;
        const Bytes data(bytes, 0);
        peer_->send(frame(R582_TRANS_END, 1, 2, data.data(), bytes));
        auto a = ack(120000);
        ASSERT_TRUE(a) << bytes;
        EXPECT_EQ(a->error, error) << bytes;
        join();
        EXPECT_EQ(reboots_, 0) << bytes;
    }
}

// A transfer started as a logo archive whose end says "application" is
// verified like one, with the logo folder's md5 file.
TEST_F(Update, LogoStartWithAnApplicationEndIsVerifiedLikeAnArchive) {
    Bytes archive = app_archive(root_, 5000, 31, ".tar.gz");
    auto a = transfer(4, archive, md5_of(archive), md5_line(archive, "r582_logo.tar.gz"), 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->error, 0u);
    EXPECT_EQ(read_file(at("/mnt/flash/update/r582_logo.tar.gz")), archive);
    EXPECT_EQ(read_file(at("/mnt/flash/logo/md5_logo.txt")), text_bytes(md5_line(archive, "r582_logo.tar.gz")));
}

TEST_F(Update, SilenceEndsTheTransferWithoutAnAnswer) {
    open(3);
    ASSERT_TRUE(ack());
    std::int64_t t0 = plat::now_ms();
    join();
    // 3 s before the first poll, then 10,000 empty polls of 1 ms.
    EXPECT_GE(plat::now_ms() - t0, 13000);
    EXPECT_FALSE(peer_->receive(50));
}

// ---- logo archives ---------------------------------------------------------------

Bytes argb(int n, std::uint8_t v) { return Bytes(std::size_t(n) * 4, v); }

class Logo : public CardTransfer {
protected:
    Bytes logo_archive(const std::map<std::string, Bytes>& files) {
        std::string src = root_ + "/logo_src";
        fs::remove_all(src);
        fs::create_directories(src);
        for (const auto& [n, b] : files) write_file(src + "/" + n, b);
        make_archive(src, root_ + "/logo.tar.gz");
        return read_file(root_ + "/logo.tar.gz");
    }
    // A logo transfer: no answer comes for its end frame.
    void send_logo(const Bytes& archive, const std::array<std::uint8_t, 16>& digest) {
        transfer(4, archive, digest, "");
        EXPECT_FALSE(peer_->receive(100)) << "the end frame of a logo archive is not answered";
    }
    std::vector<std::pair<std::string, int>> restarts() {
        std::vector<std::pair<std::string, int>> out;
        for (const auto& w : reg_->writes())
            if (w.id == LOGOCTRL_CTRL) out.push_back({w.module, w.value});
        return out;
    }
};

// Logos go to flash, the crawl to RAM, each replacing the port's older file
// of its slot; a crawl on show is switched off first; the ports served are
// restarted; the staging folder and the archive are gone.
TEST_F(Logo, FilesLandByTypeAndTheirPortsRestart) {
    write_file(at("/mnt/flash/logo/r582_channel3_index0_0_4x2_1.argb"), argb(8, 1));   // replaced
    write_file(at("/mnt/flash/logo/r582_channel3_index1_0_4x2_1.argb"), argb(8, 2));   // kept
    write_file(at("/mnt/flash/logo/r582_channel13_index0_0_4x2_1.argb"), argb(8, 3));  // another port
    write_file(at("/media/ram/logo/r582_channel6_index0_2_16x2_1.argb"), argb(32, 4));
    reg_->put("Logoctrl5", LOGOCTRL_LOGO_TYPE0, 2);
    const std::map<std::string, Bytes> files = {
        {"r582_channel3_index0_0_8x4_1.argb", argb(32, 0x10)},
        {"r582_channel3_index4_0_8x4_1.argb", argb(32, 0x11)},
        {"r582_channel6_index0_2_32x2_1.argb", argb(64, 0x12)},
        {"readme.txt", text_bytes("not a logo")},
    };
    Bytes archive = logo_archive(files);
    send_logo(archive, md5_of(archive));
    auto flash = tree(at("/mnt/flash/logo")), ram = tree(at("/media/ram/logo"));
    EXPECT_EQ(flash, (std::map<std::string, std::string>{
                         {"r582_channel3_index0_0_8x4_1.argb", std::string(128, '\x10')},
                         {"r582_channel3_index4_0_8x4_1.argb", std::string(128, '\x11')},
                         {"r582_channel3_index1_0_4x2_1.argb", std::string(32, '\x02')},
                         {"r582_channel13_index0_0_4x2_1.argb", std::string(32, '\x03')},
                     }));
    EXPECT_EQ(ram, (std::map<std::string, std::string>{{"r582_channel6_index0_2_32x2_1.argb", std::string(256, '\x12')}}));
    EXPECT_FALSE(fs::exists(at("/media/ram/logo_tmp")));
    EXPECT_FALSE(fs::exists(at("/dev/shm/r582_logo.tar.gz")));
    EXPECT_EQ(reg_->value("Logoctrl5", LOGOCTRL_SHOW_ENABLE0), 0);
    EXPECT_EQ(restarts(), (std::vector<std::pair<std::string, int>>{
                              {"Logoctrl2", 0}, {"Logoctrl2", 1}, {"Logoctrl5", 0}, {"Logoctrl5", 1}}));
}

// Hostile logo archives, a cut one and one with a wrong digest: nothing is
// unpacked, installed or restarted, and nothing below the file root changes
// but the received archive.
TEST_F(Logo, RefusedArchivesChangeNothing) {
    write_file(at("/mnt/flash/logo/r582_channel2_index0_0_8x4_1.argb"), argb(32, 9));
    Bytes good = logo_archive({{"r582_channel2_index0_0_8x4_1.argb", argb(32, 0x20)}});
    Bytes cut(good.begin(), good.begin() + std::ptrdiff_t(good.size() - 20));
    std::vector<std::pair<std::string, Bytes>> cases;
    for (const char* f : {"dotdot.tar.gz", "absolute.tar.gz", "symlink_out.tar.gz", "symlink_then_file.tar.gz",
                          "relative_climb.tar.gz", "chained_links.tar.gz", "hardlink_out.tar.gz", "long_dotdot.tar.gz"})
        cases.push_back({f, read_file(vector_path(f))});
    cases.push_back({"cut, with its own digest", cut});
    for (const auto& [what, archive] : cases) {
        auto before = tree(root_, "dev");
        send_logo(archive, md5_of(archive));
        EXPECT_EQ(tree(root_, "dev"), before) << what;
        EXPECT_TRUE(restarts().empty()) << what;
    }
    auto before = tree(root_, "dev");
    send_logo(good, md5_of(cut));
    EXPECT_EQ(tree(root_, "dev"), before) << "wrong digest";
    EXPECT_TRUE(restarts().empty());
    EXPECT_FALSE(fs::exists("/tmp/r582_escaped.argb"));
}

// A tar that leaves more in the staging folder than the member check saw: a
// symlink planted after the extraction. One leading out, even dangling, has
// nothing installed; one that stays inside lets the logo in.
class PlantingRunner : public plat::CommandRunner {
public:
    PlantingRunner(plat::CommandRunner& inner, std::string link, std::string target)
        : inner_(inner), link_(std::move(link)), target_(std::move(target)) {}
    plat::CommandResult run(const std::vector<std::string>& argv, bool capture_output) override {
        auto r = inner_.run(argv, capture_output);
        if (argv == update::extract_command(argv.size() > 2 ? argv[2] : "", argv.size() > 4 ? argv[4] : "")) {
            std::error_code ec;
            fs::create_directories(fs::path(link_).parent_path(), ec);
            fs::create_symlink(target_, link_, ec);
            EXPECT_FALSE(ec) << ec.message();
        }
        return r;
    }
    plat::CommandResult run_with(const std::vector<std::string>& argv, const plat::RunOptions& opt) override {
        return inner_.run_with(argv, opt);
    }

private:
    plat::CommandRunner& inner_;
    std::string link_, target_;
};

TEST_F(Logo, ALinkLeadingOutOfTheUnpackedFolderInstallsNothing) {
    const std::string name = "r582_channel2_index0_0_8x4_1.argb";
    Bytes good = logo_archive({{name, argb(32, 0x20)}});
    struct Row {
        const char* link;
        std::string target;
        bool installed;
    };
    const Row rows[] = {
        {"note", "/r582-nowhere/escaped.argb", false},        // dangling, absolute
        {"note", "../../../r582-nowhere/escaped", false},     // dangling, climbing
        {"note", "sub/../../escaped.argb", false},            // dangling, through a missing folder
        {"note", root_, false},                               // existing, outside
        {"note", "missing.argb", true},                       // dangling, inside
        {"note", name, true},                                 // existing, inside
        {"sub/note", "../missing.argb", true},                // from its own folder, inside
        {"sub/note", "../../escaped.argb", false},            // from its own folder, out
    };
    for (const Row& row : rows) {
        fs::remove(at("/mnt/flash/logo/" + name));
        reg_->clear_records();
        PlantingRunner planting(host_, at("/media/ram/logo_tmp/") + row.link, row.target);
        plat::set_runner(&planting);
        send_logo(good, md5_of(good));
        plat::set_runner(&host_);
        EXPECT_EQ(fs::exists(at("/mnt/flash/logo/" + name)), row.installed) << row.target;
        EXPECT_EQ(restarts().empty(), !row.installed) << row.target;
        EXPECT_FALSE(fs::exists(at("/media/ram/logo_tmp"))) << row.target;
    }
}

}  // namespace
