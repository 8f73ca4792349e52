// Parameter records over named message queues, on the system's real queues
// under names of this test process.
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app_r582/comm/cmdproc_mq.h"
#include "app_r582/core/param_mq.h"
#include "platform/common/log.h"

using namespace r582::plat;

namespace {

// Gives 8192 when the file can't be opened or holds no number. FullRecordRoundTripOrClearRefusal
// uses the value to predict whether a process without privileges can make a queue of 8204-byte
// messages.
long system_msgsize_max() {
    long v = 8192;
    if (std::FILE* f = std::fopen("/proc/sys/fs/mqueue/msgsize_max", "r")) {
        if (std::fscanf(f, "%ld", &v) != 1) v = 8192;
        std::fclose(f);
    }
    return v;
}

// Sends the fixed queue names to names of this process and this test, and gathers the log text
// that the tests search. The map and the log sink are process-wide and capture this fixture, so
// SetUp and TearDown must stay paired.
class Mq : public ::testing::Test {
protected:
    void SetUp() override {
        // In process 1234 the first test gets "/r582t-1234-1-", so "/pm" becomes
        // "/r582t-1234-1-pm". The pid is read here and not at each mapping, so a forked child
        // still arrives at its parent's queue names.
        prefix_ = "/r582t-" + std::to_string(getpid()) + "-" + std::to_string(++serial_) + "-";
        set_mq_name_map([this](std::string_view fixed) {
            // Drops the leading slash of the fixed name, since the prefix brings its own and a
            // queue name may hold no second one. An empty name would make substr throw.
            std::string n = prefix_ + std::string(fixed.substr(1));
            std::lock_guard lk(mu_);
            // Recorded at mapping time, before it is known whether a queue will be made; the set
            // absorbs repeated mappings of one name.
            used_.insert(n);
            return n;
        });
        set_log_sink([this](const std::string& l) {
            std::lock_guard lk(mu_);
            log_ += l;
        });
    }
    void TearDown() override {
        // Both callbacks hold a pointer to this fixture and must be cleared before it is
        // destroyed.
        set_mq_name_map({});
        set_log_sink({});
        // The names are already mapped, so they go straight to the system backend. The result is
        // ignored because a name may have been mapped without a queue being made, or its queue may
        // be gone already, as with "/probe".
        for (const std::string& n : used_) posix_mq_backend().unlink(n.c_str());
    }
    // Besides giving the real name, the call has a side effect: it puts the name into used_, so
    // TearDown unlinks it.
    std::string mapped(const char* fixed) { return mq_name(fixed); }
    // Whether this process may make queues of 8204-byte messages (the
    // resource privilege, or a raised fs.mqueue.msgsize_max).
    bool full_size_allowed() {
        MqAttr a{0, 1, 8204, 0};
        // O_EXCL makes the answer depend on creating a queue, not on opening one that exists. A
        // failure for any reason counts as "not allowed".
        int q = posix_mq_backend().open(mapped("/probe").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &a);
        if (q < 0) return false;
        posix_mq_backend().close(q);
        posix_mq_backend().unlink(mapped("/probe").c_str());
        return true;
    }
    std::string log() {
        std::lock_guard lk(mu_);
        return log_;
    }
    // A queue made by somebody else.
    void precreate(const char* fixed, long size) {
        // The depth of 4 shows up in the refusal text that
        // QueueMadeWithAnotherMessageSizeIsRefused looks for.
        MqAttr a{0, 4, size, 0};
        int q = posix_mq_backend().open(mapped(fixed).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666, &a);
        // A failed assertion leaves this helper but not the calling test, which then runs on
        // without the queue.
        ASSERT_GE(q, 0) << std::strerror(errno);
        posix_mq_backend().close(q);
    }
    // A queue somebody made under the name, with exactly this mode
    // (whatever the umask), holding one record that somebody sent.
    int squat(const char* fixed, long maxmsg, long size, unsigned mode) {
        MqAttr a{0, maxmsg, size, 0};
        int q = posix_mq_backend().open(mapped(fixed).c_str(), O_RDWR | O_CREAT | O_EXCL, mode, &a);
        // The umask trims the mode given to open: with 022, a wanted 0666 would end up as 0644.
        // Setting it again on the descriptor restores the exact bits.
        if (q < 0 || fchmod(q, mode) != 0) return 1;
        msg_params m = record(66);
        std::uint8_t bytes[kMsgParamsBytes];
        msg_params_encode(m, bytes);
        int r = posix_mq_backend().send(q, bytes, sizeof bytes, 0) == 0 ? 0 : 2;
        posix_mq_backend().close(q);
        return r;
    }
    // Builds a record that depends on k alone, so that sender and receiver can make the same one
    // in separate processes. For k = 2, src_id is 0x01020306 and param_id 0xA0B0C0D2. The last
    // data byte is set apart from the text, so a copy that stops at the string's end is noticed.
    static msg_params record(std::uint32_t k) {
        msg_params m{};
        m.src_id = 0x01020304 + k;
        m.param_id = 0xA0B0C0D0 + k;
        m.wr_flg = k;
        std::snprintf(m.data, sizeof m.data, "record %u", k);
        m.data[63] = char(0x80 + k);
        return m;
    }

    // Static because each test gets a new fixture object; a plain member would restart at 0 and
    // give successive tests the same prefix.
    static inline std::atomic<int> serial_{0};
    std::string prefix_;
    std::mutex mu_;
    std::set<std::string> used_;
    std::string log_;
};

TEST_F(Mq, RecordsCrossTwoProcessesAsBigEndianWordsInPriorityOrder) {
    // Opened before the fork, so the queue exists by the time the child sends.
    mq_recv_t* rx = mq_recv_create("/pm");
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(rx->attr.msgsize, full_size_allowed() ? 8204 : 8192);
    EXPECT_EQ(rx->attr.maxmsg, 10);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        mq_snd_t* tx = mq_snd_create("/pm");
        // The child can't report through test assertions, so it gathers failures here and hands
        // them over as its exit status.
        int bad = !tx;
        // Not in order, so arrival order and priority order differ. With the two long records
        // below, five messages are queued, which fits the depth of 10 while nobody is reading yet.
        const unsigned prios[] = {1, 5, 3};
        for (unsigned k = 0; tx && k < 3; ++k) {
            msg_params m = record(k);
            bad |= mq_snd_proc(tx, &m, prios[k]) != 0;
        }
        auto big = std::make_unique<r582_msg_params>();
        std::memset(big.get(), 0, sizeof *big);
        big->src_id = 7;
        big->param_id = 0x0A030001;
        big->wr_flg = 1;
        // The pattern runs through all 256 byte values before repeating, so shifted or cut data
        // shows.
        for (std::size_t i = 0; i < sizeof big->data; ++i) big->data[i] = char(i * 7 + 1);
        // Priority 0 puts both long records behind the three short ones; at equal priority the
        // queue keeps sending order, so the 100-byte one comes last.
        if (tx) bad |= r582_mq_snd_proc(tx, big.get(), std::size_t(tx->msgsize), 0) != 0;
        if (tx) bad |= r582_mq_snd_proc(tx, big.get(), 100, 0) != 0;
        mq_snd_delete(tx);
        // _exit leaves without running the fixture's TearDown or the exit handlers, which belong
        // to the parent.
        _exit(bad);
    }
    int status = 0;
    // Waiting for the child first means all five messages are queued before the first receive, so
    // the order seen depends on priority and not on timing.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();

    // Priority 5, 3, 1: records 1, 2, 0; each exactly 76 bytes.
    for (std::uint32_t k : {1u, 2u, 0u}) {
        std::uint8_t buf[kMsgParamsBytes];
        ASSERT_EQ(mq_recv_proc(rx, buf, sizeof buf), 76);
        const msg_params want = record(k);
        // The raw bytes are checked before decoding, since an encoder and decoder with the same
        // wrong byte order would agree with each other. For k = 1 the header is 01 02 03 05, A0 B0
        // C0 D1, 00 00 00 01.
        const std::uint8_t head[12] = {0x01, 0x02, 0x03, std::uint8_t(0x04 + k), 0xA0, 0xB0, 0xC0, std::uint8_t(0xD0 + k),
                                       0, 0, 0, std::uint8_t(k)};
        EXPECT_EQ(0, std::memcmp(buf, head, 12)) << "record " << k;
        EXPECT_EQ(0, std::memcmp(buf + 12, want.data, 64));
        msg_params got = msg_params_decode(buf, sizeof buf);
        EXPECT_EQ(got.src_id, want.src_id);
        EXPECT_EQ(got.param_id, want.param_id);
        EXPECT_EQ(got.wr_flg, want.wr_flg);
    }
    // The dispatcher's record as long as the queue takes, then its first 100 bytes.
    const int full = int(rx->attr.msgsize);
    auto buf = std::make_unique<std::uint8_t[]>(kR582MsgParamsBytes);
    ASSERT_EQ(r582_mq_recv_proc(rx, buf.get(), kR582MsgParamsBytes), full);
    auto got = std::make_unique<r582_msg_params>();
    r582_msg_params_decode(buf.get(), std::size_t(full), got.get());
    EXPECT_EQ(got->src_id, 7u);
    EXPECT_EQ(got->param_id, 0x0A030001u);
    EXPECT_EQ(got->data[0], char(1));
    // The header takes 12 bytes, so the last data index is full - 13: 8191 for an 8204-byte
    // message, 8179 for one of 8192.
    EXPECT_EQ(got->data[full - 13], char((full - 13) * 7 + 1));
    EXPECT_EQ(r582_mq_recv_proc(rx, buf.get(), kR582MsgParamsBytes), 100);
    mq_recv_delete(rx);
}

TEST_F(Mq, ReceiveNeverWritesPastTheCallersBuffer) {
    mq_recv_t* rx = mq_recv_create("/pm");
    mq_snd_t* tx = mq_snd_create("/pm");
    ASSERT_TRUE(rx && tx);
    auto big = std::make_unique<r582_msg_params>();
    std::memset(big.get(), 0x5A, sizeof *big);
    // 8192 bytes fit the queue whichever of the two message sizes it was made with.
    ASSERT_EQ(r582_mq_snd_proc(tx, big.get(), 8192, 0), 0);
    EXPECT_EQ(r582_mq_snd_proc(tx, big.get(), kR582MsgParamsBytes + 1, 0), -1);

    // A 76-byte buffer on the heap, so that a longer copy is caught.
    auto small = std::make_unique<std::uint8_t[]>(kMsgParamsBytes);
    // The filler differs from the 0x5A of the message, so a single copied byte would show.
    std::memset(small.get(), 0xEE, kMsgParamsBytes);
    EXPECT_EQ(mq_recv_proc(rx, small.get(), kMsgParamsBytes), -1);
    for (std::size_t i = 0; i < kMsgParamsBytes; ++i) ASSERT_EQ(small[i], 0xEE) << i;
    EXPECT_NE(log().find("does not fit the 76-byte buffer"), std::string::npos) << log();
    MqAttr a;
    ASSERT_EQ(mq_backend().getattr(rx->mqd, &a), 0);
    // A count of 0 after one receive also shows that the oversized send above queued nothing.
    EXPECT_EQ(a.curmsgs, 0);  // dropped, not left to block the queue

    msg_params m = record(9);
    ASSERT_EQ(mq_snd_proc(tx, &m, 0), 0);
    // The same receiver and buffer must still work after the refusal.
    EXPECT_EQ(mq_recv_proc(rx, small.get(), kMsgParamsBytes), 76);
    EXPECT_EQ(msg_params_decode(small.get(), 76).param_id, m.param_id);
    EXPECT_EQ(mq_recv_proc(nullptr, small.get(), 76), -1);
    EXPECT_EQ(mq_recv_proc(rx, nullptr, 76), -1);
    EXPECT_NE(log().find("NULL pointer"), std::string::npos);
    mq_snd_delete(tx);
    mq_recv_delete(rx);
}

TEST_F(Mq, EmptyNonBlockingQueueGivesNothing) {
    mq_recv_t* rx = mq_recv_opt_create("/pm", 1, 0);
    ASSERT_NE(rx, nullptr);
    // Without this flag the receive below would wait forever on the empty queue.
    EXPECT_EQ(rx->attr.flags & O_NONBLOCK, O_NONBLOCK);
    std::uint8_t buf[kMsgParamsBytes];
    std::memset(buf, 0x33, sizeof buf);
    EXPECT_EQ(mq_recv_proc(rx, buf, sizeof buf), -1);
    for (std::uint8_t b : buf) ASSERT_EQ(b, 0x33);
    mq_recv_delete(rx);
    // Extra flags reach the open: an exclusive create of a queue that exists fails.
    EXPECT_EQ(mq_recv_opt_create("/pm", 1, O_EXCL), nullptr);
}

// The system's queues, keeping the modes queues are created with.
struct CreateModes : MqBackend {
    std::vector<unsigned> modes;
    // opened counts opens that succeeded, closed counts calls to close; equal numbers mean no
    // descriptor was left open.
    int opened = 0, closed = 0;
    int open(const char* name, int oflag, unsigned mode, const MqAttr* create) override {
        // Noted before the open is tried, so a failed attempt to create counts too. Opens without
        // O_CREAT are skipped because their mode has no meaning.
        if (oflag & O_CREAT) modes.push_back(mode);
        int q = posix_mq_backend().open(name, oflag, mode, create);
        opened += q >= 0;
        return q;
    }
    int getattr(int q, MqAttr* out) override { return posix_mq_backend().getattr(q, out); }
    int owner(int q, unsigned* uid, unsigned* mode) override { return posix_mq_backend().owner(q, uid, mode); }
    int send(int q, const void* m, std::size_t n, unsigned prio) override {
        return posix_mq_backend().send(q, m, n, prio);
    }
    long receive(int q, void* b, std::size_t room, unsigned* prio) override {
        return posix_mq_backend().receive(q, b, room, prio);
    }
    int close(int q) override {
        ++closed;
        return posix_mq_backend().close(q);
    }
    int unlink(const char* name) override { return posix_mq_backend().unlink(name); }
};

// The system's queues, each reporting `maxmsg` messages.
struct DeeperThanMade : CreateModes {
    // Must be set before the backend is installed; at 0, queues would be reported as holding 0
    // messages.
    long maxmsg = 0;
    int getattr(int q, MqAttr* out) override {
        const int r = CreateModes::getattr(q, out);
        // Replaces the real depth, while message size, flags and message count stay as the system
        // gave them.
        out->maxmsg = maxmsg;
        return r;
    }
};

TEST_F(Mq, QueuesAreCreatedWithMode0644) {
    CreateModes rec;
    set_mq_backend(&rec);
    mq_snd_t* tx = mq_snd_create("/pmode-tx");
    mq_recv_t* rx = mq_recv_create("/pmode-rx");
    // Put back before the assertions, because one that fails returns at once and would leave the
    // backend pointing at a dead local. The queues can still be closed afterwards, since their
    // descriptors come from the system backend.
    set_mq_backend(nullptr);
    ASSERT_NE(tx, nullptr);
    ASSERT_NE(rx, nullptr);
    // With no modes recorded, the loop below would pass without checking anything.
    ASSERT_FALSE(rec.modes.empty());
    for (unsigned m : rec.modes) EXPECT_EQ(m, 0644u);
    mq_snd_delete(tx);
    mq_recv_delete(rx);
}

TEST_F(Mq, QueueMadeWithAnotherMessageSizeIsRefused) {
    const bool big_ok = full_size_allowed();
    for (long size : {76L, 4096L, 16384L}) {
        SCOPED_TRACE(size);
        if (size > 8192 && !big_ok) continue;  // nobody here can make it
        // A separate name per size, since the exclusive create in precreate fails on a name
        // already taken.
        const std::string fixed = "/pre-" + std::to_string(size);
        precreate(fixed.c_str(), size);
        EXPECT_EQ(mq_snd_create(fixed.c_str()), nullptr);
        EXPECT_EQ(mq_recv_create(fixed.c_str()), nullptr);
        EXPECT_NE(log().find("queue refused, it holds 4 messages of " + std::to_string(size) +
                             " bytes, not 10 of 8204 or 8192"),
                  std::string::npos)
            << log();
    }
}

// A queue found under the name is the card's only when this user owns it,
// nobody else may write to it and it has the card's depth and message size;
// otherwise a record somebody queued there would reach the card.
TEST_F(Mq, SquattedQueuesAreRefused) {
    // The size this process would itself get, so that a row about mode or depth isn't refused for
    // its message size.
    const long card_size = full_size_allowed() ? 8204 : 8192;
    struct Row {
        const char* name;
        bool other_user;
        long maxmsg, size;
        unsigned mode;
        const char* why;  // null: accepted
        long reported_maxmsg = 0;  // what the queue's attributes then say, 0: as made
    };
    // The foreign queue's mode 0622 is also too open, yet the owner is the reason expected in the
    // log. The last row shows that an 8192-byte queue is accepted even where 8204 is possible.
    const Row rows[] = {
        {"foreign owner", true, 10, 8192, 0622, "it belongs to user 65534"},
        {"mode 0666", false, 10, card_size, 0666, "its mode 0666 lets others write to it"},
        {"group write", false, 10, card_size, 0620, "its mode 0620 lets others write to it"},
        {"maxmsg 1", false, 1, card_size, 0644, "it holds 1 messages of"},
        // Deeper than the system lets this process make one: as it reads a
        // privileged squatter's queue.
        {"maxmsg 11", false, 10, card_size, 0644, "it holds 11 messages of", 11},
        {"message size 4096", false, 10, 4096, 0644, "it holds 10 messages of 4096 bytes"},
        {"own queue", false, 10, card_size, 0644, nullptr},
        {"own queue, 8192", false, 10, 8192, 0600, nullptr},
    };
    int k = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Switching to user 65534 takes root.
        if (r.other_user && geteuid() != 0) {
            std::printf("not root: the foreign owner row is left out\n");
            continue;
        }
        const std::string fixed = "/squat-" + std::to_string(k++);
        int made = -1;
        if (r.other_user) {
            // Called for its side effect: the child adds the name to its own copy of used_, which
            // is lost when it exits, so the parent must record it for TearDown.
            mapped(fixed.c_str());
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // The group goes first, because once the user is changed the process may no longer
                // change its group.
                if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(9);
                _exit(squat(fixed.c_str(), r.maxmsg, r.size, r.mode));
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            made = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        } else {
            made = squat(fixed.c_str(), r.maxmsg, r.size, r.mode);
        }
        ASSERT_EQ(made, 0) << std::strerror(errno);
        DeeperThanMade deeper;
        deeper.maxmsg = r.reported_maxmsg;
        // Installed just around the two creates below; squat has already made the real queue, with
        // depth 10, through the system backend.
        if (r.reported_maxmsg) set_mq_backend(&deeper);
        // Non-blocking, so that a missing record fails the test instead of hanging it.
        mq_recv_t* rx = mq_recv_opt_create(fixed.c_str(), 1, 0);
        mq_snd_t* tx = mq_snd_create(fixed.c_str());
        set_mq_backend(nullptr);
        if (r.why) {
            EXPECT_EQ(rx, nullptr);
            EXPECT_EQ(tx, nullptr);
            // The log grows over all rows, so the mapped name is part of the search and ties the
            // refusal to this row's queue.
            EXPECT_NE(log().find(mapped(fixed.c_str()) + ": queue refused, " + r.why), std::string::npos) << log();
        } else {
            ASSERT_NE(rx, nullptr);
            ASSERT_NE(tx, nullptr);
            std::uint8_t buf[kMsgParamsBytes];
            // Getting squat's record shows that the existing queue was opened, not a fresh one
            // made.
            EXPECT_EQ(mq_recv_proc(rx, buf, sizeof buf), 76);
            EXPECT_EQ(msg_params_decode(buf, sizeof buf).src_id, record(66).src_id);
        }
        mq_recv_delete(rx);
        mq_snd_delete(tx);
    }
}

// The 8204-byte record goes through whole where the process may make such
// queues; elsewhere its queue has 8192-byte messages and the record is
// refused with a message, while records that fit still pass.
TEST_F(Mq, FullRecordRoundTripOrClearRefusal) {
    // Returns a step number instead of asserting, because it also runs in forked children: 1 for
    // opening, 2 for the sizes, 3 for the whole record, 4 for the refusal, 5 for the record that
    // fits.
    auto exercise = [this](const char* fixed, bool allowed) -> int {
        mq_recv_t* rx = mq_recv_create(fixed);
        mq_snd_t* tx = mq_snd_create(fixed);
        if (!rx || !tx) return 1;
        if (tx->msgsize != (allowed ? 8204 : 8192) || rx->attr.msgsize != tx->msgsize) return 2;
        auto big = std::make_unique<r582_msg_params>();
        std::memset(big.get(), 0, sizeof *big);
        big->param_id = 0x0A0B0001;
        // Marks the very last byte of the record: 12 header bytes plus index 8191 is byte 8203 on
        // the wire.
        big->data[8191] = 'z';
        auto buf = std::make_unique<std::uint8_t[]>(kR582MsgParamsBytes);
        int sent = r582_mq_snd_proc(tx, big.get(), kR582MsgParamsBytes, 0);
        int r = 0;
        if (allowed) {
            if (sent != 0 || r582_mq_recv_proc(rx, buf.get(), kR582MsgParamsBytes) != 8204 || buf[8203] != 'z') r = 3;
        } else {
            if (sent != -1 || log().find("message of 8204 bytes refused: the queue's messages hold 8192") ==
                                  std::string::npos)
                r = 4;
            else if (r582_mq_snd_proc(tx, big.get(), 8192, 0) != 0 ||
                     r582_mq_recv_proc(rx, buf.get(), kR582MsgParamsBytes) != 8192)
                r = 5;
        }
        mq_snd_delete(tx);
        mq_recv_delete(rx);
        return r;
    };
    EXPECT_EQ(exercise("/full", full_size_allowed()), 0) << log();

    // In a queue namespace of its own with the limit raised: whole records.
    // Without privileges and with the system's limit: refusals.
    auto in_child = [&](bool raise_limit) {
        pid_t child = fork();
        if (child == 0) {
            if (raise_limit) {
                std::FILE* f = nullptr;
                // The new namespace has its own queue limits, so raising one leaves the rest of
                // the system alone. It must exist before the file is opened. Status 20 says the
                // namespace or the limit could not be had, which the caller accepts.
                if (unshare(CLONE_NEWIPC) != 0 || !(f = std::fopen("/proc/sys/fs/mqueue/msgsize_max", "w"))) _exit(20);
                std::fputs("8204", f);
                // The text is buffered until the close, so a write the kernel rejects shows up
                // here.
                if (std::fclose(f) != 0) _exit(20);
                _exit(exercise("/full-raised", true));
            }
            // Root may exceed the limit; after dropping it, the system's msgsize_max alone decides
            // which outcome to expect.
            if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
                _exit(9);
            _exit(exercise("/full-unprivileged", system_msgsize_max() >= 8204));
        }
        int status = 0;
        // -1 stands for a child that could not be started or did not exit normally, apart from the
        // step numbers.
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    };
    mapped("/full-unprivileged");  // so that TearDown removes what the child makes
    int raised = in_child(true);
    if (raised == 20) std::printf("no queue namespace of our own here: whole records checked only where allowed\n");
    else EXPECT_EQ(raised, 0);
    EXPECT_EQ(in_child(false), 0);
}

TEST_F(Mq, CmdprocOpensBothQueuesOrSaysWhichFailed) {
    ASSERT_EQ(cmdproc_mq_create(nullptr), 0);
    ASSERT_TRUE(glb_msq_send && glb_msq_recv);
    // Finding the names in used_ shows that cmdproc_mq_create goes through the name map and stays
    // off the real queue names.
    EXPECT_EQ(used_.count(prefix_ + "temp0.mq"), 1u);
    EXPECT_EQ(used_.count(prefix_ + "temp5.device.mq"), 1u);
    cmdproc_mq_delete(nullptr);
    EXPECT_EQ(glb_msq_send, nullptr);
    EXPECT_EQ(glb_msq_recv, nullptr);

    // Opened twice, closed once: every queue it opened is closed.
    CreateModes count;
    set_mq_backend(&count);
    ASSERT_EQ(cmdproc_mq_create(nullptr), 0);
    ASSERT_EQ(cmdproc_mq_create(nullptr), 0);
    cmdproc_mq_delete(nullptr);
    set_mq_backend(nullptr);
    // Two queues for each of two creates. One delete closes the last pair, so the second create
    // has to close the pair it replaces.
    EXPECT_EQ(count.opened, 4);
    EXPECT_EQ(count.closed, count.opened);

    // The earlier creates left this queue behind, and precreate's exclusive create would fail on
    // it.
    posix_mq_backend().unlink(mapped(kCmdprocRecvQueue).c_str());
    precreate(kCmdprocRecvQueue, 1024);
    // The refused receive queue gives 1, but the send queue opened before it stays open, so a
    // caller must still call cmdproc_mq_delete after a failure.
    EXPECT_EQ(cmdproc_mq_create(nullptr), 1);
    EXPECT_NE(glb_msq_send, nullptr);
    EXPECT_EQ(glb_msq_recv, nullptr);
    EXPECT_NE(log().find("mq_recv_create failed"), std::string::npos);
    cmdproc_mq_delete(nullptr);
    EXPECT_EQ(glb_msq_send, nullptr);
}

}  // namespace
