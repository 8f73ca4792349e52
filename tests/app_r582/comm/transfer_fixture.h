// The card's transfers driven by a scripted chassis on the FPGA model's
// mailbox: the transfer runs on a thread of its own (the command link's),
// the test plays the chassis. Files land below a file root of the test's;
// a reboot is counted, never done; the card's modules are stand-ins that
// record what they were told.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "protocol/md5/md5.h"
#include "app_r582/comm/r582_link.h"
#include "app_r582/comm/r582_transfer.h"
#include "app_r582/startup/main.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/common/runner.h"
#include "platform/fpga/fpga_backend.h"
#include "platform/fpga/mailbox/chassis_peer.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_wire.h"
#include "tests/app_r582/core/value_registry.h"
#include "tests/protocol/transfer_frames.h"
#include "tests/test_tmp.h"

namespace r582::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Bytes read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::string& p, const Bytes& b) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                               std::streamsize(b.size()));
}

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The system's tar packs a folder (bzip2 for a ".bz2" name, else gzip).
inline void make_archive(const std::string& from_dir, const std::string& out) {
    bool bz = out.size() > 4 && out.compare(out.size() - 4, 4, ".bz2") == 0;
    auto r = plat::ProcessRunner().run({"tar", bz ? "-cjf" : "-czf", out, "-C", from_dir, "."}, false);
    ASSERT_EQ(r.status, 0) << out;
}

// md5sum's own line for a file, run in the file's folder.
inline std::string md5sum_line(const std::string& file) {
    plat::RunOptions o;
    o.dir = fs::path(file).parent_path().string();
    o.capture = true;
    auto r = plat::ProcessRunner().run_with({"md5sum", fs::path(file).filename().string()}, o);
    EXPECT_EQ(r.status, 0);
    return r.output;
}

// Every entry below a folder: its kind and its bytes or link target.
inline std::map<std::string, std::string> tree(const std::string& top, const std::string& skip = "") {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        std::string rel = fs::path(it->path()).lexically_relative(top).string();
        if (!skip.empty() && rel.rfind(skip, 0) == 0) continue;
        if (it->is_symlink()) out[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "dir";
        else {
            Bytes b = read_file(it->path().string());
            out[rel] = std::string(b.begin(), b.end());
        }
    }
    return out;
}

struct Ack {
    std::uint32_t id, len, cmd, cnt, error;
    bool sealed;
};

class CardTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        // The card gives up after 10,000 empty polls of 1 ms: at this scale
        // that is still a second of real time, so a test thread that a
        // loaded host holds back between two frames does not end the
        // transfer.
        plat::set_time_scale(10);
        model_ = plat::FpgaModel::create();
        plat::install_mailbox(*model_);
        plat::set_fpga_backend(&model_->backend());
        h_ = fpga_open_new("/dev/fpga", 4096);
        ASSERT_NE(h_, nullptr);
        win_ = std::make_unique<plat::ChassisWindow>(*model_);
        peer_ = std::make_unique<plat::ChassisPeer>(*win_);
        r582_set_last_rcv_flag(0);
        r582_set_send_flag(1);
        root_ = test_tmp() + "/" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        for (const char* d : {"/dev/shm", "/mnt/flash/update", "/mnt/flash/logo", "/media/ram/logo"})
            fs::create_directories(root_ + d);
        plat::set_file_root(root_);
        host_.set_reboot_hook([this] { ++reboots_; });
        plat::set_runner(&host_);
        reg_ = std::make_unique<value_registry>();
        glb_link_layer = reg_->link();
    }
    void TearDown() override {
        join();
        glb_link_layer = nullptr;
        reg_.reset();
        plat::set_runner(nullptr);
        plat::set_file_root("");
        fpga_close(h_);
        plat::set_fpga_backend(nullptr);
        dsp_ack_enable_flag = 1;
        r582GetDspFileFlag = 0;
        plat::set_time_scale(1);
    }

    std::string at(const std::string& fixed) const { return root_ + fixed; }

    // Runs `body` as the command link would, on a thread of its own.
    void run_card(std::function<void()> body) {
        join();
        card_done_ = false;
        card_ = std::thread([this, body = std::move(body)] {
            body();
            card_done_ = true;
        });
    }
    void join() {
        if (card_.joinable()) card_.join();
    }
    bool card_done() const { return card_done_.load(); }

    // The transfer a file-update block of `type` opens.
    void open(std::uint32_t type, std::uint32_t cmd = R582_TRANS_START, std::uint32_t cnt = 1,
              std::uint32_t len = 40) {
        Bytes blk(40, 0);
        std::span<std::uint8_t> b(blk);
        set_head_word(b, kCardOrder, 0, r582_param_id(R582_UPDATA_CMD, 0));
        set_head_word(b, kCardOrder, 3, len);
        store_u32(&blk[16], kCardOrder, cmd);
        store_u32(&blk[20], kCardOrder, type);
        store_u32(&blk[28], kCardOrder, cnt);
        block_seal(b, kCardOrder);
        run_card([this, blk] { r582ApplicationUpdataRev(h_, blk); });
    }

    // An r582UpdataCmd as the chassis module builds it (its own order; file
    // data as they lie in its memory).
    static Bytes frame(std::uint32_t cmd, std::uint32_t type, std::uint32_t cnt, const std::uint8_t* data = nullptr,
                       std::uint32_t n = 0) {
        return transfer_frame(kChassisOrder, r582_param_id(R582_UPDATA_CMD, 0), cmd, type, cnt, data, n);
    }
    static Bytes end_frame(std::uint32_t type, std::uint32_t cnt, const std::array<std::uint8_t, 16>& digest,
                           const std::string& text) {
        Bytes d(digest.begin(), digest.end());
        d.insert(d.end(), text.begin(), text.end());
        return frame(R582_TRANS_END, type, cnt, d.data(), std::uint32_t(d.size()));
    }

    std::optional<Ack> ack(std::int64_t timeout_ms = 20000) {
        auto f = peer_->receive(timeout_ms, 28);
        if (!f) return std::nullopt;
        std::span<const std::uint8_t> s(*f);
        auto w = [&](int k) { return load_u32(f->data() + 4 * k, kChassisOrder); };
        return Ack{w(0), w(3), w(4), w(5), w(6), block_check(s, kChassisOrder)};
    }

    // Sends an archive in data frames from cnt 2 on, each answered 0.
    // Returns the counter of the end frame.
    std::uint32_t send_data(const Bytes& archive, std::uint32_t type) {
        std::uint32_t cnt = 1;
        for (std::size_t at = 0; at < archive.size(); at += 4000) {
            std::uint32_t n = std::uint32_t(std::min<std::size_t>(4000, archive.size() - at));
            peer_->send(frame(R582_TRANS_DATA, type, ++cnt, archive.data() + at, n));
            auto a = ack();
            EXPECT_TRUE(a && a->cmd == R582_TRANS_DATA && a->cnt == cnt && a->error == 0) << "cnt " << cnt;
            if (!a) break;
        }
        return cnt + 1;
    }

    // A whole transfer: open, data, end; the end frame's answer, if any.
    std::optional<Ack> transfer(std::uint32_t type, const Bytes& archive, const std::array<std::uint8_t, 16>& digest,
                                const std::string& text, std::uint32_t end_type = 0) {
        open(type);
        auto start = ack();
        EXPECT_TRUE(start && start->error == 0 && start->cmd == R582_TRANS_START);
        std::uint32_t cnt = send_data(archive, type);
        peer_->send(end_frame(end_type ? end_type : type, cnt, digest, text));
        std::optional<Ack> a;
        if (end_type ? end_type != 4 : type != 4) a = ack(120000);
        join();
        return a;
    }

    std::unique_ptr<plat::FpgaModel> model_;
    fpga_handle h_ = nullptr;
    std::unique_ptr<plat::ChassisWindow> win_;
    std::unique_ptr<plat::ChassisPeer> peer_;
    std::string root_;
    plat::HostRunner host_;
    std::atomic<int> reboots_{0};
    std::unique_ptr<value_registry> reg_;
    std::thread card_;
    std::atomic<bool> card_done_{false};
};

}  // namespace r582::test
