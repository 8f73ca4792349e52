// Shell commands of the chassis and the log upload on the card, with the
// test as the chassis: the acknowledgement first, then the command's
// effect; the log archive in pieces with their counters, resends on a
// checksum refusal and the failures that end an upload.
#include <gtest/gtest.h>

#include "app_r582/d7/sysconfig.h"
#include "platform/card/card_files.h"
#include "tests/app_r582/comm/transfer_fixture.h"

using namespace r582;
using namespace r582::test;

namespace {

class Shell : public CardTransfer {
protected:
    // A shell block as the dispatcher hands it over (card order).
    static Bytes shell_block(std::uint32_t cmd, std::optional<std::uint32_t> arg, std::uint32_t stale = 2) {
        Bytes b(24, 0);
        std::span<std::uint8_t> s(b);
        set_head_word(s, kCardOrder, 0, r582_param_id(R582_SHELL_CMD, 0));
        set_head_word(s, kCardOrder, 3, arg ? 24 : 20);
        store_u32(&b[16], kCardOrder, cmd);
        // Without an argument the word behind the block is whatever the
        // mailbox held.
        store_u32(&b[20], kCardOrder, arg ? *arg : stale);
        block_seal(arg ? s : s.first(20), kCardOrder);
        return b;
    }
    std::vector<std::string> reloaded() {
        std::vector<std::string> out;
        for (const auto& w : reg_->writes())
            if (w.id == SYSCONFIG_CTRL && w.value == 0) out.push_back(w.module);
        return out;
    }
};

TEST_F(Shell, AcknowledgedFirstThenRun) {
    const std::string logo = "/media/ram/logo/", flash = "/mnt/flash/logo/";
    const struct {
        const char* what;
        std::uint32_t cmd;
        std::optional<std::uint32_t> arg;
        std::vector<std::string> reloaded;
        std::vector<std::string> files_left;  // of the four below
        int log_flag;
    } cases[] = {
        {"reload 9", 263, 9u, {"sysconfig0", "sysconfig1", "sysconfig2"}, {}, 0},
        {"reload -1", 263, 0xFFFFFFFFu, {"sysconfig0", "sysconfig1", "sysconfig2"}, {}, 0},
        {"reload 2", 263, 2u, {"sysconfig1"}, {}, 0},
        {"reload without its mask", 263, std::nullopt, {}, {}, 0},
        {"logo clear: port 0 index 4", 266, 0x10000010u | 4u, {}, {"r582_channel1_index3", "r582_channel2_index4"}, 0},
        {"logo clear: both folders", 266, 0x30000020u, {}, {}, 0},
        {"logo clear: no port", 266, 0x10000004u, {}, {"r582_channel1_index3", "r582_channel1_index4", "r582_channel2_index4"}, 0},
        {"logo clear without its argument", 266, std::nullopt, {}, {"r582_channel1_index3", "r582_channel1_index4", "r582_channel2_index4"}, 0},
        {"nop", 265, std::nullopt, {}, {}, 0},
        {"unknown", 300, 5u, {}, {}, 0},
        {"log upload", 267, std::nullopt, {}, {}, 1},
    };
    for (const auto& c : cases) {
        reg_->clear_records();
        r582GetDspFileFlag = 0;
        const bool logo_case = c.cmd == 266;
        if (logo_case) {
            fs::remove_all(at(logo));
            fs::remove_all(at(flash));
            for (const std::string& d : {logo, flash})
                for (const char* n : {"r582_channel1_index3", "r582_channel1_index4", "r582_channel2_index4"})
                    write_file(at(d + n + "_0_8x4_1.argb"), Bytes(128, 1));
        }
        run_card([this, b = shell_block(c.cmd, c.arg)] { r582RebootDspRev(h_, b); });
        auto a = peer_->receive(5000, 20);
        ASSERT_TRUE(a) << c.what;
        auto w = [&](int k) { return load_u32(a->data() + 4 * k, kChassisOrder); };
        EXPECT_EQ(w(0), r582_param_id(R582_SHELL_CMD, 0)) << c.what;
        EXPECT_EQ(w(3), 20u) << c.what;
        EXPECT_EQ(w(4), c.cmd) << c.what;
        EXPECT_TRUE(block_check(*a, kChassisOrder)) << c.what;
        join();
        EXPECT_EQ(reloaded(), c.reloaded) << c.what;
        EXPECT_EQ(r582GetDspFileFlag.load(), c.log_flag) << c.what;
        if (logo_case) {
            for (const std::string& d : {logo, flash}) {
                std::vector<std::string> left;
                for (const auto& e : fs::directory_iterator(at(d))) left.push_back(e.path().filename().string().substr(0, 20));
                std::sort(left.begin(), left.end());
                EXPECT_EQ(left, c.files_left) << c.what << " " << d;
            }
        }
    }
}

TEST_F(Shell, RebootComesHalfASecondAfterItsAcknowledgement) {
    run_card([this] { r582RebootDspRev(h_, shell_block(262, std::nullopt)); });
    ASSERT_TRUE(peer_->receive(5000, 20));
    std::int64_t t0 = plat::now_ms();
    EXPECT_EQ(reboots_, 0);
    join();
    EXPECT_EQ(reboots_, 1);
    EXPECT_GE(plat::now_ms() - t0, 450);
}

// ---- log upload ------------------------------------------------------------------

class LogUpload : public CardTransfer {
protected:
    void SetUp() override {
        CardTransfer::SetUp();
        archive_ = random_bytes(4001, 5);
        write_file(at("/opt/autorun/app/log/dsp_log.tar.gz"), archive_);
    }
    void start_upload() {
        result_ = 99;
        run_card([this] { result_ = R582LogTransToKVZ(h_, 1); });
    }
    struct Frame {
        std::uint32_t id, len, cmd, type, cnt, send_len;
        bool sealed;
        Bytes data;  // as the chassis keeps it: words reversed back
    };
    std::optional<Frame> next(std::int64_t timeout_ms = 60000) {
        auto f = peer_->receive(timeout_ms, 4096);
        if (!f) return std::nullopt;
        auto w = [&](int k) { return load_u32(f->data() + 4 * k, kChassisOrder); };
        Frame r{w(0), w(3), w(4), w(5), w(7), w(9), false, {}};
        r.sealed = r.len <= 4096 && block_check(std::span<const std::uint8_t>(*f).first(r.len), kChassisOrder);
        if (r.send_len <= 4000) {
            Bytes d(f->begin() + 40, f->begin() + 40 + (r.send_len + 3) / 4 * 4);
            r582_T32(d.data(), r.send_len);
            d.resize(r.send_len);
            r.data = d;
        }
        return r;
    }
    void answer(const Frame& f, std::uint32_t error, std::uint32_t cnt_delta = 0) {
        peer_->send(transfer_ack(kChassisOrder, f.id, f.cmd, f.cnt + cnt_delta, error));
    }
    // The upload started and answered; its first piece.
    std::optional<Frame> first_piece() {
        start_upload();
        auto start = next();
        if (!start) return std::nullopt;
        answer(*start, 0);
        return next();
    }
    Bytes archive_;
    std::atomic<int> result_{99};
};

// 4,001 bytes go as pieces of 4,000 and 1 with counters 2 and 3, the end
// with 4; the chassis, reversing each word, gets the file's bytes; answers
// to the card's frames are off while it runs.
TEST_F(LogUpload, PiecesInFileOrderWithRunningCounters) {
    start_upload();
    auto start = next();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->id, r582_param_id(R582_LOG_TRANS_CMD, 0));
    EXPECT_EQ(start->cmd, unsigned(R582_TRANS_START));
    EXPECT_EQ(start->type, 1u);
    EXPECT_EQ(start->cnt, 1u);
    EXPECT_EQ(start->len, 40u);
    EXPECT_TRUE(start->sealed);
    EXPECT_EQ(dsp_ack_enable_flag.load(), 0);
    answer(*start, 0);
    Bytes got;
    for (std::uint32_t cnt : {2u, 3u}) {
        auto d = next();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->cmd, unsigned(R582_TRANS_DATA));
        EXPECT_EQ(d->cnt, cnt);
        EXPECT_EQ(d->send_len, cnt == 2 ? 4000u : 1u);
        EXPECT_EQ(d->len, 40 + d->send_len);
        EXPECT_TRUE(d->sealed);
        got.insert(got.end(), d->data.begin(), d->data.end());
        answer(*d, 0);
    }
    auto end = next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->cmd, unsigned(R582_TRANS_END));
    EXPECT_EQ(end->cnt, 4u);
    EXPECT_EQ(end->send_len, 0u);
    join();
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(got, archive_);
    EXPECT_EQ(dsp_ack_enable_flag.load(), 1);
}

// A piece refused for its checksum goes again, at most twice; a third
// refusal is a failure on the card, and the end frame that follows tells
// the chassis by its counter that a piece is missing.
TEST_F(LogUpload, RefusedPiecesAreResentTwiceThenTheUploadFails) {
    for (int refusals : {2, 3}) {
        auto d = first_piece();
        ASSERT_TRUE(d);
        Bytes first = d->data;
        for (int i = 0; i < refusals; ++i) {
            answer(*d, 3);
            if (i == 2) break;
            d = next();
            ASSERT_TRUE(d) << refusals << " " << i;
            EXPECT_EQ(d->cmd, unsigned(R582_TRANS_DATA));
            EXPECT_EQ(d->cnt, 2u) << "the same piece again";
            EXPECT_EQ(d->data, first);
        }
        if (refusals == 2) {
            answer(*d, 0);
            d = next();
            ASSERT_TRUE(d);
            EXPECT_EQ(d->cnt, 3u);
            answer(*d, 0);
        }
        auto end = next();
        ASSERT_TRUE(end) << refusals;
        EXPECT_EQ(end->cmd, unsigned(R582_TRANS_END)) << refusals;
        EXPECT_EQ(end->cnt, refusals == 2 ? 4u : 3u) << refusals;
        join();
        EXPECT_EQ(result_, refusals == 2 ? 0 : -4) << refusals;
    }
}

// The chassis refusing the start or a piece ends the upload at once.
TEST_F(LogUpload, ChassisRefusalEndsIt) {
    start_upload();
    auto start = next();
    ASSERT_TRUE(start);
    answer(*start, 1);
    join();
    EXPECT_EQ(result_, -4);
    EXPECT_FALSE(peer_->receive(100)) << "nothing after a refused start";

    auto d = first_piece();
    ASSERT_TRUE(d);
    answer(*d, 1);
    auto end = next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->cmd, unsigned(R582_TRANS_END));
    join();
    EXPECT_EQ(result_, -4);
}

// Answers that never match the piece (another counter at every look) use
// up the wait: the piece is not delivered.
TEST_F(LogUpload, AWaitUsedUpByOtherAnswersIsNoDelivery) {
    auto d = first_piece();
    ASSERT_TRUE(d);
    answer(*d, 0, 100);  // cnt 102 in the mailbox
    // From now on every look at the chassis flag finds it changed.
    std::uint16_t flag = 0x7000;
    model_->set_read_hook(plat::kMbxChassisFlag, [&flag](plat::FpgaModel&, std::uint32_t) { return flag++; });
    auto end = next();
    plat::install_mailbox(*model_);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->cmd, unsigned(R582_TRANS_END)) << "no second piece";
    join();
    EXPECT_EQ(result_, -3);
}

TEST_F(LogUpload, NoAnswerOrNoArchive) {
    start_upload();
    ASSERT_TRUE(next());
    std::int64_t t0 = plat::now_ms();
    join();
    EXPECT_EQ(result_, -3);
    EXPECT_GE(plat::now_ms() - t0, 20000) << "2,000 polls 10 ms apart";

    fs::remove(at("/opt/autorun/app/log/dsp_log.tar.gz"));
    start_upload();
    join();
    EXPECT_EQ(result_, -2);
    EXPECT_FALSE(peer_->receive(100));
}

// The log script runs by its fixed path in its own folder, which the
// process's working folder does not follow.
TEST_F(LogUpload, LogScriptRunsInItsFolder) {
    ASSERT_EQ(plat::install_log_script(root_), 0);
    write_file(at("/opt/autorun/app/log/app.log"), text_bytes("a line of the log\n"));
    fs::path cwd = fs::current_path();
    create_log();
    EXPECT_EQ(fs::current_path(), cwd);
    auto r = plat::ProcessRunner().run({"tar", "-tzf", at("/opt/autorun/app/log/dsp_log.tar.gz")}, true);
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("./app.log"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("log.sh"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("dsp_log"), std::string::npos) << r.output;
}

}  // namespace
