// The chassis's file update, shell commands and log reception against a
// card the test plays on the slot's FPGA model: what goes out frame by
// frame, how answers end or repeat an exchange, and when a received log
// counts as whole.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "protocol/md5/md5.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_link_settings.h"
#include "protocol/r582_wire.h"
#include "r582_trc/r582_cmd.h"
#include "r582_trc/r582_update.h"
#include "r582_trc/r582_var.h"
#include "tests/protocol/transfer_frames.h"
#include "tests/r582_trc/trc_fixture.h"

using namespace r582;
using r582::plat::CardRx;
using r582::test::md5_of;
using r582::test::random_bytes;
using r582::test::SlotUnderTest;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string host(const std::string& fixed) { return plat::host_path(fixed); }

std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

void put(const std::string& fixed, const Bytes& b) {
    std::string p = host(fixed);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                               std::streamsize(b.size()));
}
void put(const std::string& fixed, const std::string& s) { put(fixed, Bytes(s.begin(), s.end())); }

std::optional<Bytes> get(const std::string& fixed) {
    std::ifstream in(host(fixed), std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A chassis frame as the card sees it.
struct Rx {
    std::uint32_t id, len, cmd, type, size, cnt, send_len;
    bool valid;
    Bytes data;  // restored by the card's word reversal
};

Rx decode(const CardRx& r) {
    auto w = [&](int k) { return 4 * std::size_t(k) + 4 <= r.frame.size() ? load_u32(&r.frame[4 * std::size_t(k)], kCardOrder) : 0u; };
    Rx x{w(0), w(3), w(4), w(5), w(6), w(7), w(9), r.valid, {}};
    if (x.len >= 40 && x.send_len <= x.len - 40) {
        Bytes d(r.frame.begin() + 40, r.frame.begin() + 40 + (x.send_len + 3) / 4 * 4);
        d.resize((x.send_len + 3) / 4 * 4);
        r582_T32(d.data(), x.send_len);
        d.resize(x.send_len);
        x.data = d;
    }
    return x;
}

// The card's 28-byte answer to an update frame (card order).
Bytes card_ack(const Rx& f, std::uint32_t error) { return r582::test::transfer_ack(kCardOrder, f.id, f.cmd, f.cnt, error); }

class Exchange : public ::testing::Test {
protected:
    explicit Exchange(int slot = 3) : s_(slot) {}
    void SetUp() override { chassis::console_take(); }
    void TearDown() override { task_.wait(); }
    // Runs an exchange in a task as the delivery task's own.
    void run(std::function<int()> body) {
        task_.wait();
        result_ = 99;
        done_ = false;
        task_.start("tCmdProc" + std::to_string(s_.slot()) + "-1", [this, body = std::move(body)] {
            result_ = body();
            done_ = true;
        });
    }
    int finish() {
        task_.wait();
        return result_;
    }
    std::optional<Rx> next(std::int64_t timeout_ms = r582::test::kLongWait) {
        auto r = s_.card().receive(timeout_ms);
        if (!r) return std::nullopt;
        return decode(*r);
    }
    void answer(const Rx& f, std::uint32_t error) { s_.card().send(card_ack(f, error)); }
    // Plays the card until the exchange is over, however long a loaded host
    // takes: the chassis's own polls end it.
    void play(const std::function<void(const Rx&)>& card) {
        const std::int64_t end = plat::now_ms() + r582::test::kLongWait;
        while (!done_ && plat::now_ms() < end) {
            if (auto f = next(1000)) card(*f);
        }
    }

    SlotUnderTest s_;
    r582::test::ModuleTask task_;
    std::atomic<int> result_{99};
    std::atomic<bool> done_{false};
};

// ---- file update -------------------------------------------------------------------

class FileUpdate : public Exchange {
protected:
    void files(std::size_t size, const std::string& text_extra = "") {
        file_ = random_bytes(size, unsigned(size));
        put("/tffs0/R582_TRC/trc_firmware.tar.gz", file_);
        text_ = "hash  trc_firmware.tar.gz\n" + text_extra;
        put("/tffs0/R582_TRC/md5_trc.txt", text_);
    }
    void start() {
        run([this] { return R582UpdataFirmware(s_.obj(), 2, 0xFF); });
    }
    Bytes file_;
    std::string text_;
};

// 300,000 bytes go as three pieces of 128,000, 128,000 and 44,000 bytes in
// frames of 4,000 (32, 32, 11) with a running counter, as they lie in the
// file (the card reverses the words); a frame refused for its checksum
// goes again; the end carries the digest and the md5 text.
TEST_F(FileUpdate, PiecesFramesResendsAndTheEnd) {
    files(300000);
    start();
    auto st = next();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->id, r582_param_id(R582_UPDATA_CMD, 0));
    EXPECT_EQ(st->cmd, unsigned(R582_TRANS_START));
    EXPECT_EQ(st->type, 2u);
    EXPECT_EQ(st->size, 300000u);
    EXPECT_EQ(st->cnt, 1u);
    EXPECT_EQ(st->len, 40u);
    EXPECT_TRUE(st->valid);
    answer(*st, 0);
    Bytes got;
    std::uint32_t frames = 0, resends = 0, cnt = 1;
    for (;;) {
        auto d = next();
        ASSERT_TRUE(d);
        if (d->cmd != R582_TRANS_DATA) {
            st = d;
            break;
        }
        EXPECT_TRUE(d->valid);
        EXPECT_EQ(r582_link_state(s_.obj()), 1u) << "an update of the card marks the link";
        if (d->cnt == cnt) {
            ++resends;
        } else {
            EXPECT_EQ(d->cnt, cnt + 1);
            cnt = d->cnt;
            ++frames;
            got.insert(got.end(), d->data.begin(), d->data.end());
            EXPECT_EQ(d->send_len, 4000u);
        }
        answer(*d, frames == 40 && resends < 3 ? 3 : 0);
    }
    EXPECT_EQ(frames, 75u);
    EXPECT_EQ(resends, 3u);
    EXPECT_EQ(got, file_);
    EXPECT_EQ(st->cmd, unsigned(R582_TRANS_END));
    EXPECT_EQ(st->cnt, cnt + 1);
    EXPECT_EQ(st->send_len, 16 + text_.size());
    auto d = md5_of(file_);
    EXPECT_EQ(Bytes(st->data.begin(), st->data.begin() + 16), Bytes(d.begin(), d.end()));
    EXPECT_EQ(std::string(st->data.begin() + 16, st->data.end()), text_);
    EXPECT_EQ(r582_link_state(s_.obj()), 2u);
    // The card installs: the end counter grows by 100 at each wait.
    auto end_count = [this] {
        R582SetLock lk{s_.obj()->slotNo};
        return s_.obj()->update_state[R582_UPDATE_END_COUNT];
    };
    ASSERT_TRUE(r582::test::eventually([&] { return end_count() >= 300; }, r582::test::kLongWait));
    EXPECT_EQ(end_count() % 100, 0u);
    answer(*st, 0);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(s_.obj()->update_state[R582_UPDATE_RESULT], 0u);
    EXPECT_EQ(r582_link_state(s_.obj()), 0u);
}

// How the card's answers end the exchange. Answers of error 1 and 3 to the
// end frame, and a frame refused an eleventh time, are no success.
TEST_F(FileUpdate, AnswersEndTheExchange) {
    struct Case {
        const char* what;
        std::function<void(const Rx&, int n)> card;  // n: frames seen so far
        int result;
    };
    auto by = [this](std::uint32_t cmd, std::uint32_t error, int times = 1 << 30) {
        auto left = std::make_shared<int>(times);
        return [this, cmd, error, left](const Rx& f, int) {
            answer(f, f.cmd == cmd && (*left)-- > 0 ? error : 0);
        };
    };
    const Case cases[] = {
        {"start refused", by(R582_TRANS_START, 1), -4},
        {"data refused", by(R582_TRANS_DATA, 1), -4},
        {"data refused for its checksum eleven times", by(R582_TRANS_DATA, 3), -4},
        {"digest refused", by(R582_TRANS_END, 2), -5},
        {"end refused", by(R582_TRANS_END, 1), -4},
        {"end refused for its checksum once", by(R582_TRANS_END, 3, 1), 0},
    };
    for (const Case& c : cases) {
        files(6000);
        start();
        // The card answers until the exchange is over.
        int n = 0;
        play([&](const Rx& f) { c.card(f, n++); });
        EXPECT_EQ(finish(), c.result) << c.what;
        EXPECT_EQ(std::int32_t(s_.obj()->update_state[R582_UPDATE_RESULT]), c.result) << c.what;
    }
}

// A data frame refused for its checksum goes again, ten times at most: ten
// refusals and then an answer deliver it, eleven end the exchange.
TEST_F(FileUpdate, ChecksumRefusalsResendAFrameTenTimes) {
    for (int refusals : {10, 11}) {
        SCOPED_TRACE(refusals);
        files(100);
        start();
        int sends = 0, left = refusals;
        play([&](const Rx& f) {
            if (f.cmd == R582_TRANS_DATA) ++sends;
            answer(f, f.cmd == R582_TRANS_DATA && left-- > 0 ? 3 : 0);
        });
        EXPECT_EQ(sends, 11) << "the frame and its ten resends";
        EXPECT_EQ(finish(), refusals == 10 ? 0 : -4);
    }
}

// Nothing answers: the start is given up after 2,000 polls 10 ticks apart.
TEST_F(FileUpdate, NoAnswer) {
    files(100);
    std::int64_t t0 = plat::now_ms();
    start();
    ASSERT_TRUE(next());
    EXPECT_EQ(finish(), -3);
    EXPECT_GE(plat::now_ms() - t0, 200000 - 1000);
}

// A card that starts again answers nothing more of an exchange: its start
// code ends the wait at once, so the task answers its handshake. An answer
// the card wrote before, and the chassis had not looked at yet, still counts
// (a card reboots two seconds after it took an update).
TEST_F(FileUpdate, ACardStartingAgainEndsTheExchange) {
    put("/yaffs/root/R582_EAS/r582_card4_port2_logo.tar.gz", random_bytes(3000, 4));
    put("/yaffs/root/R582_EAS/md5_logo_card4.txt", std::string("hash  r582_card4_port2_logo.tar.gz\n"));
    std::snprintf(s_.obj()->logo_file[1], sizeof s_.obj()->logo_file[1], "r582_card4_port2_logo.tar.gz");
    enum Shape { unanswered, end_answered, logo_replied };
    for (Shape shape : {unanswered, end_answered, logo_replied}) {
        const bool answered_first = shape != unanswered;
        SCOPED_TRACE(shape == unanswered      ? "the start unanswered"
                     : shape == end_answered ? "the end answered, then the start code"
                                             : "a logo installed and replied to, then the start code");
        files(100);
        if (shape == logo_replied) run([this] { return R582UpdataFirmware(s_.obj(), 4, 1); });
        else start();
        auto f = next();
        ASSERT_TRUE(f);
        if (answered_first) {
            for (; f && f->cmd != R582_TRANS_END; f = next()) answer(*f, 0);
            ASSERT_TRUE(f);
            s_.card().send(shape == logo_replied ? plat::CardPeer::reply_frame({}) : card_ack(*f, 0));
        }
        const std::int64_t t0 = plat::now_ms();
        s_.card().write_flag(link::kStartCode1);
        EXPECT_EQ(finish(), answered_first ? 0 : -3);
        EXPECT_LT(plat::now_ms() - t0, 20000) << "not the 2,000 polls of a silent card";
        // Left for the task's next poll, which answers the handshake.
        std::vector<std::uint8_t> buf(4096);
        EXPECT_EQ(r582_read_card_frame(s_.obj(), buf.data()).got, R582Look::start);
        s_.card().write_flag(0);
    }
}

// The end frame the card takes holds 1,024 bytes: a longer md5 text is
// refused before anything is sent, as are files that are not there.
TEST_F(FileUpdate, UnusableFilesSendNothing) {
    files(100, std::string(1008 - 26, 'x'));
    ASSERT_EQ(text_.size(), 1008u);
    start();
    auto st = next();  // 1,008 bytes still fit
    ASSERT_TRUE(st);
    answer(*st, 1);
    EXPECT_EQ(finish(), -4);
    files(100, std::string(1009 - 26, 'x'));
    start();
    EXPECT_EQ(finish(), -1);
    fs::remove(host("/tffs0/R582_TRC/trc_firmware.tar.gz"));
    files(100);
    fs::remove(host("/tffs0/R582_TRC/md5_trc.txt"));
    start();
    EXPECT_EQ(finish(), -1);
    EXPECT_FALSE(s_.card().receive(100));
    EXPECT_NE(chassis::console_text().find("md5 file open failed"), std::string::npos);
}

// The card installs a logo archive without answering its end frame (it
// refuses a damaged one for its checksum, and it goes again), then replies
// to the start as its transfer returns: that reply ends the exchange,
// silence after the end is no answer. The name is a file of the logo
// folder that fits the path.
TEST_F(FileUpdate, LogoArchiveEndsWithTheCardsReply) {
    Bytes logo = random_bytes(5000, 9);
    put("/yaffs/root/R582_EAS/r582_card4_port4_logo.tar.gz", logo);
    put("/yaffs/root/R582_EAS/md5_logo_card4.txt", std::string("hash  r582_card4_port4_logo.tar.gz\n"));
    std::snprintf(s_.obj()->logo_file[3], sizeof s_.obj()->logo_file[3], "r582_card4_port4_logo.tar.gz");
    for (bool replies : {true, false}) {
        SCOPED_TRACE(replies ? "the card replies" : "the card is silent after the end");
        run([this] { return R582UpdataFirmware(s_.obj(), 4, 3); });
        Bytes got;
        std::optional<Rx> f;
        while ((f = next()) && f->cmd != R582_TRANS_END) {
            EXPECT_EQ(f->type, 4u);
            if (f->cmd == R582_TRANS_DATA) {
                got.insert(got.end(), f->data.begin(), f->data.end());
                EXPECT_EQ(r582_link_state(s_.obj()), 0u) << "a logo update does not mark the link";
            }
            answer(*f, 0);
        }
        ASSERT_TRUE(f);
        EXPECT_EQ(got, logo);
        const std::int64_t end_at = plat::now_ms();
        if (!replies) {
            EXPECT_EQ(finish(), -3);
            EXPECT_GE(plat::now_ms() - end_at, 600 * 20 * 10 - 1000) << "600 polls of 20 ticks";
            continue;
        }
        answer(*f, 3);
        auto again = next();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->cmd, unsigned(R582_TRANS_END));
        EXPECT_EQ(again->cnt, f->cnt);
        plat::sleep_ms(2000);
        EXPECT_FALSE(done_) << "ended before the card's reply";
        const std::int64_t reply_at = plat::now_ms();
        s_.card().send(plat::CardPeer::reply_frame({}));
        EXPECT_EQ(finish(), 0);
        EXPECT_LT(plat::now_ms() - reply_at, 60000) << "the reply ends the exchange, no second wait for it";
        EXPECT_FALSE(s_.card().receive(100)) << "nothing more after the reply";
    }
    {
        // A card that answers for ever with frames of the transfer's own
        // type ends the wait all the same, unanswered.
        SCOPED_TRACE("answers without end after the end");
        run([this] { return R582UpdataFirmware(s_.obj(), 4, 3); });
        std::optional<Rx> f;
        while ((f = next()) && f->cmd != R582_TRANS_END) answer(*f, 0);
        ASSERT_TRUE(f);
        int sent = 0;
        for (; sent < 700 && !done_; ++sent) {
            // Each read before the next is written: the chassis looks again
            // once it has read one (the card's counter wraps meanwhile).
            const int looks = s_.polls_since_sent();
            s_.card().send(card_ack(*f, 0));  // the end's answer, which the card never gives
            r582::test::eventually([&] { return done_ || s_.polls_since_sent() >= looks + 2; }, r582::test::kLongWait);
        }
        EXPECT_EQ(finish(), -3);
        EXPECT_LE(sent, 602);
    }
    {
        // An end refused for its checksum goes again as often as a data frame.
        SCOPED_TRACE("the end refused every time");
        run([this] { return R582UpdataFirmware(s_.obj(), 4, 3); });
        int ends = 0;
        play([&](const Rx& f) {
            if (f.cmd == R582_TRANS_END) ++ends;
            answer(f, f.cmd == R582_TRANS_END ? 3 : 0);
        });
        EXPECT_EQ(ends, 11) << "the end and its ten resends";
        EXPECT_EQ(finish(), -4);
    }

    // A name with a path in it is refused even where the file it names is.
    const char* refused[] = {"../../tffs0/para/card1.xml.gz", "sub/r582_card4_port4_logo.tar.gz", ""};
    put("/yaffs/root/R582_EAS/sub/r582_card4_port4_logo.tar.gz", logo);
    for (const char* name : refused) {
        std::snprintf(s_.obj()->logo_file[3], sizeof s_.obj()->logo_file[3], "%s", name);
        run([this] { return R582UpdataFirmware(s_.obj(), 4, 3); });
        EXPECT_EQ(finish(), -1) << name;
        EXPECT_FALSE(s_.card().receive(100)) << name;
    }
    // The folder (21 bytes), a 78-byte name and the end fill the 100 bytes.
    std::string fits(78, 'a'), too_long(79, 'a');
    for (const std::string& n : {fits, too_long}) {
        put("/yaffs/root/R582_EAS/" + n, logo);
        std::snprintf(s_.obj()->logo_file[3], sizeof s_.obj()->logo_file[3], "%s", n.c_str());
        run([this] { return R582UpdataFirmware(s_.obj(), 4, 3); });
        if (n == fits) {
            auto st = next();
            ASSERT_TRUE(st);
            EXPECT_EQ(st->cmd, unsigned(R582_TRANS_START));
            answer(*st, 1);
            // The card's own transfer, given up once the chassis has read the refusal.
            ASSERT_TRUE(r582::test::eventually([&] { return plat::card_frame_taken(s_.fpga()); },
                                               r582::test::kLongWait));
            s_.card().send(plat::CardPeer::reply_frame({}));
        }
        EXPECT_EQ(finish(), n == fits ? -4 : -1) << n.size();
    }
}

// After an exchange that leaves it running, the card replies to the frame
// that opened it: the exchange takes that reply, so no later wait of the
// delivery task takes it for its answer. A report in its place ends the
// wait too, and is left for the task's poll.
TEST_F(FileUpdate, AnExchangeTakesTheCardsReplyToItsOpeningFrame) {
    const struct {
        const char* what;
        std::function<int()> exchange;
        std::uint32_t last_error;  // the card's answer to the exchange's last frame
        int result;
        bool report;  // a report comes instead of the reply
    } rows[] = {
        {"a firmware archive refused for its digest", [this] { return R582UpdataFirmware(s_.obj(), 2, 0xFF); },
         R582_ACK_MD5_ERROR, -5, false},
        {"a shell command", [this] { return R582RebootDsp(s_.obj(), R582_SHELL_CLEAR_CC); }, 0, 0, false},
        {"a shell command, a report in the reply's place",
         [this] { return R582RebootDsp(s_.obj(), R582_SHELL_CLEAR_CC); }, 0, 0, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        files(6000);
        run(r.exchange);
        for (;;) {
            auto f = next();
            ASSERT_TRUE(f);
            const bool last = f->cmd == R582_TRANS_END || f->id >> 16 == R582_SHELL_CMD;
            if (f->id >> 16 == R582_SHELL_CMD) {
                Bytes ack(20, 0);
                set_head_word(ack, kCardOrder, 0, f->id);
                set_head_word(ack, kCardOrder, 3, 20);
                store_u32(&ack[16], kCardOrder, f->cmd);
                block_seal(ack, kCardOrder);
                s_.card().send(ack);
            } else {
                answer(*f, last ? r.last_error : 0);
            }
            if (last) break;
        }
        // As the card: its work first (a refused archive: 2 s), then the reply.
        plat::sleep_ms(3000);
        s_.card().send(r.report ? plat::CardPeer::status_frame(nullptr) : plat::CardPeer::reply_frame({}));
        EXPECT_EQ(finish(), r.result);
        EXPECT_EQ(s_.obj()->card_flag == s_.fpga().read(plat::kMbxCardFlag), !r.report)
            << "the reply read, a report left";
    }
}

// The card's answer damaged on the line (its error word, the one the line
// fault flips) is no verdict: it is not acted on and its frame does not go
// again, as the card took it. The card's transfer, waiting for a frame that
// never comes, gives up and replies after its idle timeout: the exchange
// ends unanswered at that reply, which it takes.
TEST_F(FileUpdate, ADamagedAnswerIsNoVerdict) {
    const struct {
        const char* what;
        std::uint32_t cmd, cnt;  // the frame whose answer the line damages
    } rows[] = {
        {"the start's answer", R582_TRANS_START, 1},
        {"a data frame's answer", R582_TRANS_DATA, 2},
        {"the end's answer", R582_TRANS_END, 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        files(8000);  // two data frames
        chassis::console_take();
        start();
        std::map<std::uint32_t, int> seen;  // frames by counter
        bool damaged = false;
        play([&](const Rx& f) {
            ++seen[f.cnt];
            if (damaged) return;
            // The answer's counter lies before the word the line matches on.
            if (f.cnt == r.cnt) plat::set_line_fault(s_.fpga(), plat::LineDir::to_chassis, R582_UPDATA_CMD, plat::kAnyCnt, 1);
            answer(f, 0);
            if (f.cnt != r.cnt) return;
            damaged = true;
            ASSERT_TRUE(r582::test::eventually([&] { return plat::card_frame_taken(s_.fpga()); },
                                               r582::test::kLongWait));
            // The card's idle timeout ends past the chassis's looks at the
            // damaged copy.
            ASSERT_TRUE(r582::test::eventually(
                [] { return chassis::console_text().find("R582_checkSum error") != std::string::npos; },
                r582::test::kLongWait));
            s_.card().send(plat::CardPeer::reply_frame({}));
        });
        ASSERT_TRUE(damaged);
        EXPECT_EQ(finish(), -3);
        EXPECT_EQ(plat::line_fault_hits(s_.fpga(), plat::LineDir::to_chassis), 1u);
        for (const auto& [cnt, n] : seen) EXPECT_EQ(n, 1) << "frame " << cnt << " went again";
        EXPECT_EQ(count_of(chassis::console_text(), "R582_checkSum error"), 1u);
        EXPECT_EQ(s_.obj()->card_flag, s_.fpga().read(plat::kMbxCardFlag)) << "the reply is taken";
    }
}

// The shell command's acknowledgement and the card's reply, which the card
// writes at once after it: the reply alone, after the card took the
// command, stands for both.
TEST_F(Exchange, AShellCommandEndsOnTheCardsReply) {
    const auto ack_of = [](const Rx& f) {
        Bytes ack(20, 0);
        set_head_word(ack, kCardOrder, 0, f.id);
        set_head_word(ack, kCardOrder, 3, 20);
        store_u32(&ack[16], kCardOrder, f.cmd);
        block_seal(ack, kCardOrder);
        return ack;
    };
    for (bool damaged : {true, false}) {
        SCOPED_TRACE(damaged ? "its acknowledgement damaged, then its reply" : "both at once");
        chassis::console_take();
        const std::int64_t t0 = plat::now_ms();
        run([this] { return R582RebootDsp(s_.obj(), R582_SHELL_CLEAR_CC); });
        auto f = next();
        ASSERT_TRUE(f);
        s_.card().send(ack_of(*f), damaged ? plat::CardFault::corrupt : plat::CardFault::none);
        if (damaged) {
            ASSERT_TRUE(r582::test::eventually([&] { return plat::card_frame_taken(s_.fpga()); },
                                               r582::test::kLongWait));
        }
        s_.card().send(plat::CardPeer::reply_frame({}));
        EXPECT_EQ(finish(), 0);
        EXPECT_LT(plat::now_ms() - t0, 10000) << "well inside the reply's wait";
        EXPECT_FALSE(s_.card().receive(100)) << "the command went once";
        EXPECT_EQ(s_.obj()->card_flag, s_.fpga().read(plat::kMbxCardFlag)) << "the reply is taken";
    }
}

// A report torn in an exchange's reply wait (the card writes a newer one
// over it while the chassis reads): held to the card's flag as the task's
// poll holds it, never refused; the newer report is left for that poll and
// stored once. A copy still torn once its looks are spent is refused once,
// by whichever reader looks then.
TEST_F(FileUpdate, AReportTornInAReplyWaitIsReadAgain) {
    constexpr std::uint16_t kMidRead = 1000;  // of the report's 1,984 cells
    put("/yaffs/root/R582_EAS/r582_card4_port4_logo.tar.gz", random_bytes(3000, 5));
    put("/yaffs/root/R582_EAS/md5_logo_card4.txt", std::string("hash  r582_card4_port4_logo.tar.gz\n"));
    std::snprintf(s_.obj()->logo_file[3], sizeof s_.obj()->logo_file[3], "r582_card4_port4_logo.tar.gz");
    const auto newer = plat::CardPeer::status_frame([](r582_sys_stat_t& st) {
        st.temperature0 = 57;
        st.port_extend_state[0].video_o_cc = 0x00010000;
    });
    // PIDs all through the bypass report, so that the newer report's cells
    // differ from those they replace.
    const auto bypass = plat::CardPeer::bypass_frame([](r582_bypass_stat_t& bs) {
        for (std::uint32_t p = 0; p < 24; ++p) bs.bypass_stat[p].bypass_program_map_PID = 0x500 + p;
    });
    std::vector<std::uint8_t> buf(4096);
    for (bool shell : {true, false})
        for (bool at_once : {true, false}) {
            SCOPED_TRACE(std::string(shell ? "after a shell command's acknowledgement" : "after a logo's end") +
                         (at_once ? ", announced at once" : ", announced a second later"));
            {
                R582SetLock lk{3};
                s_.block().params.SysStat.temperature0 = 0;
                s_.block().params.SysStat.port_extend_state[0].video_o_cc = 0;
                s_.obj()->cc_change_cnt[0] = 0;
            }
            chassis::console_take();
            if (shell) run([this] { return R582RebootDsp(s_.obj(), R582_SHELL_CLEAR_CC); });
            else run([this] { return R582UpdataFirmware(s_.obj(), 4, 3); });
            std::optional<Rx> f;
            while ((f = next()) && !shell && f->cmd != R582_TRANS_END) answer(*f, 0);
            ASSERT_TRUE(f);
            if (shell) {
                Bytes ack(20, 0);
                set_head_word(ack, kCardOrder, 0, f->id);
                set_head_word(ack, kCardOrder, 3, 20);
                store_u32(&ack[16], kCardOrder, f->cmd);
                block_seal(ack, kCardOrder);
                s_.card().send(ack);
                ASSERT_TRUE(r582::test::eventually([&] { return plat::card_frame_taken(s_.fpga()); },
                                               r582::test::kLongWait));
            }
            // Written on the task's thread, as it reads; `mid` once written.
            std::atomic<bool> mid{false};
            bool fired = false;
            s_.tap([&](int slot, std::uint32_t off, std::uint16_t v, bool wr) {
                if (slot != 3 || !wr || off != plat::kWinRdAddr || v != kMidRead || fired) return;
                fired = true;
                s_.card().send(newer, at_once ? plat::CardFault::none : plat::CardFault::unannounced);
                mid = true;
            });
            s_.card().send(bypass);
            ASSERT_TRUE(r582::test::eventually([&] { return mid.load(); }, r582::test::kLongWait));
            s_.tap(nullptr);
            if (!at_once) {
                plat::sleep_ms(1000);
                s_.card().announce();
            }
            EXPECT_EQ(finish(), 0);
            for (int k = 0; k < 3; ++k) r582_cmd_receive(s_.obj(), buf.data());  // the task's polls
            EXPECT_EQ(count_of(chassis::console_text(), "R582_checkSum error"), 0u);
            EXPECT_EQ(s_.block().params.SysStat.temperature0, 57);
            R582SetLock lk{3};
            EXPECT_EQ(s_.obj()->cc_change_cnt[0], 1) << "stored once";
            EXPECT_NE(s_.block().params.bypassStat.bypass_stat[23].bypass_program_map_PID, 0x500u + 23)
                << "the torn copy is not stored";
        }

    // Torn in the task's poll, still torn when the exchange's wait looks
    // on: refused once, there, and by nobody after.
    chassis::console_take();
    bool mid = false;
    s_.tap([&](int slot, std::uint32_t off, std::uint16_t v, bool wr) {
        if (slot != 3 || !wr || off != plat::kWinRdAddr || v != kMidRead || mid) return;
        mid = true;
        s_.card().send(std::span(newer).first(2400), plat::CardFault::unannounced);
    });
    s_.card().send(bypass);
    for (int k = 0; k < 3; ++k) r582_cmd_receive(s_.obj(), buf.data());
    s_.tap(nullptr);
    ASSERT_TRUE(mid);
    EXPECT_EQ(count_of(chassis::console_text(), "R582_checkSum error"), 0u);
    run([this] { return R582RebootDsp(s_.obj(), R582_SHELL_CLEAR_CC); });
    auto f = next();
    ASSERT_TRUE(f);
    ASSERT_TRUE(r582::test::eventually([] { return chassis::console_text().find("R582_checkSum error") != std::string::npos; },
                                       r582::test::kLongWait));
    s_.card().send(plat::CardPeer::reply_frame({}));
    EXPECT_EQ(finish(), 0);
    for (int k = 0; k < 10; ++k) r582_cmd_receive(s_.obj(), buf.data());
    EXPECT_EQ(count_of(chassis::console_text(), "R582_checkSum error"), 1u);
}

// An operator asks for a port's logo update again and again while the
// task's exchanges of that port read its archive's name: each exchange
// reads a whole name (the update ends at the missing md5 file, past the
// name), none is refused.
TEST_F(FileUpdate, LogoNameSetAgainstTheExchangesThatReadIt) {
    put("/yaffs/root/R582_EAS/r582_card4_port3_logo_with_a_longer_name.tar.gz", random_bytes(100, 1));
    fs::remove(host("/yaffs/root/R582_EAS/md5_logo_card4.txt"));
    ASSERT_EQ(R582_SetVar(3, 2, 0, 2147, 1), 0);  // the name there from the first exchange on
    std::atomic<bool> setting{true};
    std::thread op([&] {
        while (setting) ASSERT_EQ(R582_SetVar(3, 2, 0, 2147, 1), 0);
    });
    run([this] {
        for (int k = 0; k < 200; ++k) R582UpdataFirmware(s_.obj(), 4, 2);
        return 0;
    });
    finish();
    setting = false;
    op.join();
    const std::string con = chassis::console_text();
    EXPECT_EQ(con.find("logo file name of port 2 refused"), std::string::npos);
    EXPECT_EQ(count_of(con, "md5 file open failed"), 200u);
}

// ---- shell commands -------------------------------------------------------------------

TEST_F(Exchange, ShellCommandsGoWithTheirArgumentAndWaitForTheirAcknowledgement) {
    R582CardObj* o = s_.obj();
    o->shell_arg = 5;
    o->logo_clear_arg = 0x10000014;
    const struct {
        std::uint32_t cmd, len;
        std::optional<std::uint32_t> arg;
    } cases[] = {
        {262, 20, std::nullopt}, {263, 24, 5u}, {264, 20, std::nullopt}, {266, 24, 0x10000014u}, {267, 20, std::nullopt},
    };
    std::uint32_t reboots = o->reboot_count, reloads = o->reload_count;
    for (const auto& c : cases) {
        std::int64_t t0 = plat::now_ms();
        run([&] { return R582RebootDsp(o, c.cmd); });
        auto f = s_.card().receive(r582::test::kLongWait);
        ASSERT_TRUE(f) << c.cmd;
        EXPECT_TRUE(f->valid) << c.cmd;
        Rx x = decode(*f);
        EXPECT_EQ(x.id, r582_param_id(R582_SHELL_CMD, 0)) << c.cmd;
        EXPECT_EQ(x.len, c.len) << c.cmd;
        EXPECT_EQ(x.cmd, c.cmd) << c.cmd;
        if (c.arg) {
            EXPECT_EQ(load_u32(&f->frame[20], kCardOrder), *c.arg) << c.cmd;
        }
        if (c.cmd == 266) {
            EXPECT_GE(plat::now_ms() - t0, 200) << "20 ticks first";
        }
        // A frame of another command is skipped; the acknowledgement ends it.
        Bytes other(20, 0), ack(20, 0);
        for (auto* b : {&other, &ack}) {
            set_head_word(*b, kCardOrder, 0, r582_param_id(R582_SHELL_CMD, 0));
            set_head_word(*b, kCardOrder, 3, 20);
        }
        store_u32(&other[16], kCardOrder, c.cmd + 100);
        store_u32(&ack[16], kCardOrder, c.cmd);
        block_seal(other, kCardOrder);
        block_seal(ack, kCardOrder);
        s_.card().send(other);
        plat::sleep_ms(100);
        EXPECT_FALSE(done_) << c.cmd;
        s_.card().send(ack);
        EXPECT_EQ(finish(), 0) << c.cmd;
    }
    EXPECT_EQ(o->reboot_count, reboots + 1);
    EXPECT_EQ(o->reload_count, reloads + 1);
    EXPECT_EQ(o->logo_clear_arg, 0u);
    // No acknowledgement: 200 polls 50 ticks apart. A command the table does
    // not know sends nothing and still waits.
    for (std::uint32_t cmd : {264u, 265u}) {
        std::int64_t t0 = plat::now_ms();
        run([&] { return R582RebootDsp(o, cmd); });
        EXPECT_EQ(finish(), -3) << cmd;
        EXPECT_GE(plat::now_ms() - t0, 100000 - 1000) << cmd;
        if (cmd == 264) {
            EXPECT_TRUE(s_.card().receive(100));
        } else {
            EXPECT_FALSE(s_.card().receive(100));
        }
    }
}

// ---- log reception -------------------------------------------------------------------

class LogReception : public Exchange {
protected:
    // A log frame as the card writes it (card order, data as in its file).
    static Bytes card_frame(std::uint32_t cmd, std::uint32_t cnt, const std::uint8_t* data = nullptr,
                            std::uint32_t n = 0, std::uint32_t type = 1) {
        return r582::test::transfer_frame(kCardOrder, r582_param_id(R582_LOG_TRANS_CMD, 0), cmd, type, cnt, data, n);
    }
    // The start frame as the chassis reads it out of the mailbox.
    static Bytes as_read(const Bytes& card) {
        Bytes c(4096, 0);
        for (std::size_t k = 0; k < card.size() / 2; ++k) put_cell(c, kChassisOrder, k, get_cell(card, kCardOrder, k));
        return c;
    }
    void open(std::uint32_t type = 1) {
        first_ = as_read(card_frame(R582_TRANS_START, 1, nullptr, 0, type));
        run([this] {
            r582LogRevFromDsp(s_.obj(), first_.data());
            return 0;
        });
        auto a = s_.card().receive(60000);
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->valid);
        auto w = [&](int k) { return load_u32(&a->frame[4 * std::size_t(k)], kCardOrder); };
        EXPECT_EQ(w(0), r582_param_id(R582_LOG_TRANS_CMD, 0));
        EXPECT_EQ(w(3), 28u);
        EXPECT_EQ(w(4), unsigned(R582_TRANS_START));
        EXPECT_EQ(w(5), 1u);
        EXPECT_EQ(w(6), 0u);
    }
    // Sends a frame and returns the error of its answer.
    std::uint32_t piece(const Bytes& f, plat::CardFault fault = plat::CardFault::none) {
        s_.card().send(f, fault);
        auto a = s_.card().receive(60000);
        EXPECT_TRUE(a);
        return a ? load_u32(&a->frame[24], kCardOrder) : 99;
    }
    void end(std::uint32_t cnt) {
        s_.card().send(card_frame(R582_TRANS_END, cnt));
        finish();
    }
    Bytes first_;
};

// A piece's sendLen claims more than its frame carries: only what the frame
// holds is taken.
TEST_F(LogReception, APieceGivesNoMoreThanItsFrameHolds) {
    Bytes log = random_bytes(100, 6);
    open();
    Bytes f = card_frame(R582_TRANS_DATA, 2, log.data(), 100);
    store_u32(&f[36], kCardOrder, 4000);  // sendLen
    block_seal(std::span<std::uint8_t>(f.data(), f.size()), kCardOrder);
    EXPECT_EQ(piece(f), 0u);
    end(3);
    EXPECT_EQ(get("/tffs0/R582_TRC/card4_log.tar.gz"), log);
}

TEST_F(LogReception, PiecesMakeTheFileByteForByte) {
    Bytes log = random_bytes(10000, 3);
    open();
    std::uint32_t cnt = 1;
    for (std::size_t at = 0; at < log.size(); at += 4000) {
        std::uint32_t n = std::uint32_t(std::min<std::size_t>(4000, log.size() - at));
        Bytes f = card_frame(R582_TRANS_DATA, ++cnt, log.data() + at, n);
        // One damaged on the way: refused for its checksum, then sent again.
        if (cnt == 3) {
            EXPECT_EQ(piece(f, plat::CardFault::corrupt), 3u);
        }
        EXPECT_EQ(piece(f), 0u) << cnt;
    }
    EXPECT_EQ(piece(card_frame(R582_TRANS_START, 9)), 1u) << "a start inside the exchange";
    end(cnt + 1);
    EXPECT_EQ(get("/tffs0/R582_TRC/card4_log.tar.gz"), log);
    EXPECT_FALSE(get("/tffs0/R582_TRC/card4_log.tar.gz.bad"));
    EXPECT_FALSE(get("/tffs0/R582_TRC/card4_log.tar.gz.part"));
    EXPECT_EQ(s_.obj()->log_result, 0);
}

// A piece missing (its counter skipped, or the end coming early) or no end
// at all: the file is kept as ".bad", the card object says so, and the last
// good log stays as it was.
TEST_F(LogReception, IncompleteLogsAreFlagged) {
    Bytes log = random_bytes(9000, 4);
    const Bytes good = random_bytes(5000, 5);
    put("/tffs0/R582_TRC/card4_log.tar.gz", good);
    for (const char* what : {"gap", "end early", "silence"}) {
        fs::remove(host("/tffs0/R582_TRC/card4_log.tar.gz.bad"));
        s_.obj()->log_result = 0;
        open();
        std::string w = what;
        EXPECT_EQ(piece(card_frame(R582_TRANS_DATA, 2, log.data(), 4000)), 0u);
        if (w == "gap") {
            EXPECT_EQ(piece(card_frame(R582_TRANS_DATA, 4, log.data() + 4000, 4000)), 0u);
        }
        if (w == "silence") {
            finish();
        } else {
            end(w == "gap" ? 5 : 4);
        }
        EXPECT_EQ(get("/tffs0/R582_TRC/card4_log.tar.gz"), good) << what;
        EXPECT_FALSE(get("/tffs0/R582_TRC/card4_log.tar.gz.part")) << what;
        auto bad = get("/tffs0/R582_TRC/card4_log.tar.gz.bad");
        ASSERT_TRUE(bad) << what;
        EXPECT_EQ(*bad, Bytes(log.begin(), log.begin() + 4000)) << what;
        EXPECT_EQ(s_.obj()->log_result, -1) << what;
    }
    // The chip log has a name of its own.
    open(2);
    end(2);
    EXPECT_TRUE(get("/tffs0/R582_TRC/card4_chip_log.tar.gz"));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new r582::test::ModuleSlots);
    return RUN_ALL_TESTS();
}
