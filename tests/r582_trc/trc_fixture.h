// The module linked into the test executable, which is the firmware: every
// slot is started once per process through the module's entry, and each
// test takes a slot back to its defaults with a fresh card FPGA model
// behind its window (and a scripted card on it when it wants one).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/chassis/chassis_sim.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/fpga/fpga_model.h"
#include "platform/fpga/mailbox/card_peer.h"
#include "platform/fpga/mailbox/mailbox_model.h"
#include "protocol/r582_wire.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_cmd.h"
#include "r582_trc/r582_xml.h"
#include "tests/test_tmp.h"

namespace r582::test {

inline std::string tmp_root(const std::string& name) {
    std::string root = test_tmp() + "/" + name;
    std::filesystem::remove_all(root);
    plat::make_dirs(root);
    return root;
}

// Virtual time runs this much faster: the task's waits of seconds take
// milliseconds.
inline constexpr double kScale = 100;

class ModuleSlots : public ::testing::Environment {
public:
    void SetUp() override {
        plat::set_time_scale(kScale);
        plat::set_file_root(tmp_root("slots"));
        chassis::keep_records(true);
        for (int s = 0; s < MAX_BOARD_NUM; ++s) ASSERT_EQ(R582_trc_init(s), 0) << s;
    }
};

// A bound for waits on work rather than on time: under an emulator the
// window accesses are slow while virtual time runs on.
inline constexpr std::int64_t kLongWait = 3000000;

// Waits (virtual ms, polling) until pred holds; false on timeout.
inline bool eventually(const std::function<bool()>& pred, std::int64_t timeout_ms, int poll_ms = 5) {
    std::int64_t end = plat::now_ms() + timeout_ms;
    while (!pred()) {
        if (plat::now_ms() >= end) return false;
        plat::sleep_ms(poll_ms);
    }
    return true;
}

struct Access {
    std::uint32_t off;
    std::uint16_t value;
    bool write;
    bool operator==(const Access&) const = default;
};

// Records the window accesses of one slot.
class BusLog {
public:
    explicit BusLog(int slot) {
        chassis::set_bus_observer([this, slot](int s, std::uint32_t off, std::uint16_t v, bool w) {
            if (s != slot) return;
            std::lock_guard lk(mu_);
            log_.push_back({off, v, w});
        });
    }
    ~BusLog() { chassis::set_bus_observer(nullptr); }
    std::vector<Access> take() {
        std::lock_guard lk(mu_);
        return std::exchange(log_, {});
    }

private:
    std::mutex mu_;
    std::vector<Access> log_;
};

// A frame the chassis module announced on the slot's mailbox, put back
// together from its window accesses (a card may miss a frame; this never).
struct Sent {
    std::int64_t at_ms;     // virtual time of the announcement
    int polls_before;       // reads of the card flag since the frame before
    std::vector<std::uint8_t> bytes;  // paramLen bytes, chassis order
    std::uint32_t type() const { return head_word(bytes, kChassisOrder, 0) >> 16; }
    std::uint32_t index() const { return head_word(bytes, kChassisOrder, 2); }
};

class SentLog {
public:
    explicit SentLog(int slot) {
        chassis::set_bus_observer([this, slot](int s, std::uint32_t off, std::uint16_t v, bool write) {
            if (s != slot) return;
            if (std::shared_ptr<chassis::BusObserver> t = tap()) (*t)(s, off, v, write);
            std::lock_guard lk(mu_);
            if (!write && off == plat::kWinCardFlag) {
                ++polls_;
                // A start code (or a flag never written) opens a new link;
                // a new counter is a frame the chassis starts to read.
                if ((v & 0xFF00) != 0 || v == 0) frames_read_ = 0, reading_ = false;
                else if (v != flag_) reading_ = true, cells_read_ = 0;
                flag_ = v;
            }
            if (!write && off == plat::kWinRdData && reading_ && ++cells_read_ >= kHeadCells) {
                ++frames_read_;
                reading_ = false;
            }
            if (write && off == plat::kWinWrAddr) addr_ = v;
            if (write && off == plat::kWinWrData && addr_ < cells_.size()) {
                cells_[addr_] = v;
                dirty_ = true;
            }
            if (write && off == plat::kWinChassisFlag && dirty_) {  // a frame, not a handshake echo
                dirty_ = false;
                std::vector<std::uint8_t> b(4096);
                for (std::size_t k = 0; k < cells_.size(); ++k) put_cell(b, kChassisOrder, k, cells_[k]);
                std::uint32_t len = head_word(b, kChassisOrder, 3);
                b.resize(len < 16 || len > 4096 ? 4096 : len);
                sent_.push_back({plat::now_ms(), std::exchange(polls_, 0), std::move(b)});
            }
        });
    }
    ~SentLog() { chassis::set_bus_observer(nullptr); }
    // A test's own look at the slot's window accesses, beside the log's
    // (empty: none). It may play the card.
    void set_tap(chassis::BusObserver fn) {
        std::lock_guard lk(tap_mu_);
        tap_ = fn ? std::make_shared<chassis::BusObserver>(std::move(fn)) : nullptr;
    }
    std::vector<Sent> sent() {
        std::lock_guard lk(mu_);
        return sent_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        sent_.clear();
    }
    // Reads of the card flag since the last frame.
    int polls_since() {
        std::lock_guard lk(mu_);
        return polls_;
    }
    // Card frames the chassis has read (their head at least) since it last
    // saw a start code: after a handshake the first is the card's start notice.
    int frames_read_since_start() {
        std::lock_guard lk(mu_);
        return frames_read_;
    }

private:
    std::shared_ptr<chassis::BusObserver> tap() {
        std::lock_guard lk(tap_mu_);
        return tap_;
    }
    static constexpr int kHeadCells = int(kHeadBytes / 2);
    std::mutex tap_mu_;
    std::shared_ptr<chassis::BusObserver> tap_;
    std::mutex mu_;
    std::array<std::uint16_t, plat::kMbxCells> cells_{};
    std::uint16_t addr_ = 0;
    bool dirty_ = false;
    int polls_ = 0;
    std::uint16_t flag_ = 0;
    bool reading_ = false;
    int cells_read_ = 0, frames_read_ = 0;
    std::vector<Sent> sent_;
};

// Runs a body as the module runs its work: in a task of the stand-in with
// the stack the module asks for (the slot's command task: 8,192 bytes).
// The chassis's own build (R582_STACK_LIMITS) holds the task to it.
class ModuleTask {
public:
    static constexpr int kCmdStack = 8192;
    ModuleTask() = default;
    ModuleTask(const ModuleTask&) = delete;
    ModuleTask& operator=(const ModuleTask&) = delete;
    ~ModuleTask() { wait(); }

    void start(std::string name, std::function<void()> body, int stack = kCmdStack) {
        wait();
        state_ = new State{std::move(body), {}};
        name_ = std::move(name);
        FUNCPTR entry = [](long p, long, long, long, long, long, long, long, long, long) {
            auto* st = reinterpret_cast<State*>(p);
            st->id = std::this_thread::get_id();
            st->body();
            st->ended = true;
            return 0;
        };
        if (taskSpawn(name_.c_str(), 228, 0, stack, entry, reinterpret_cast<long>(state_), 0, 0, 0, 0, 0, 0, 0, 0,
                      0) == ERROR) {
            ADD_FAILURE() << "task " << name_ << " not spawned";
            delete std::exchange(state_, nullptr);
        }
    }
    bool running() const { return state_ && !state_->ended; }
    // The thread the body runs on, once it has begun (a default id before).
    std::thread::id id() const { return state_ ? state_->id.load() : std::thread::id{}; }
    // Waits for the body to end and the task's stack to be measured; false
    // when it does not end in time (its state is then left to it).
    bool wait(std::int64_t timeout_ms = kLongWait) {
        if (!state_) return true;
        const bool ended = eventually([this] { return state_->ended && finished(); }, timeout_ms, 1);
        if (!ended) {
            ADD_FAILURE() << "task " << name_ << " did not end";
            state_ = nullptr;
            return false;
        }
        delete std::exchange(state_, nullptr);
        return true;
    }

private:
    struct State {
        std::function<void()> body;
        std::atomic<bool> ended;
        std::atomic<std::thread::id> id{};
    };
    // The newest task of the name has ended (its stack measured on the
    // way out); the use is read only where it counts, as reading every
    // task's stack is slow under the sanitizers.
    bool finished() {
        auto p = chassis::task_progress();
        auto it = std::find_if(p.rbegin(), p.rend(), [this](const auto& t) { return t.name == name_; });
        if (it == p.rend() || it->running) return false;
        if (!std::getenv("R582_STACK_LIMITS")) return true;
        auto st = chassis::task_stacks();
        auto s = std::find_if(st.rbegin(), st.rend(), [this](const auto& t) { return t.name == name_; });
        if (s != st.rend()) {
            EXPECT_LE(s->used, std::size_t(s->asked)) << "task " << name_ << " overran its stack";
        }
        return true;
    }
    State* state_ = nullptr;
    std::string name_;
};

// The change marks of a slot: param_modified, port_modified, resend_all.
struct Marks {
    std::uint32_t param, ports;
    std::int32_t resend;
    bool operator==(const Marks&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Marks& m) {
    return o << std::hex << "{0x" << m.param << ", 0x" << m.ports << ", " << std::dec << m.resend << "}";
}

// A slot at its defaults, with the link lost and nothing pending.
class SlotUnderTest {
public:
    explicit SlotUnderTest(int slot)
        : slot_(slot), obj_(GetR582CardObj(slot)), fpga_(plat::FpgaModel::create()), log_(slot) {
        R582XmlLoadDefaultParam(slot, obj_->card_block);
        {
            R582SetLock lk{std::uint32_t(slot)};
            obj_->param_modified = 0;
            obj_->port_modified = 0;
            obj_->resend_all = 0;
            obj_->send_seq = 1;
            obj_->card_flag = 0;
            obj_->uart_sel = 0;
            obj_->shell_cmd = obj_->shell_arg = 0;
            obj_->update_ports = obj_->update_ports_taken = obj_->update_file_type = 0;
            obj_->card_work_type = 1;
            for (int p = 0; p < R582_PORT_NUM; ++p) {
                obj_->port_work_type[p] = 2;
                obj_->port_mode[p] = 1;
                obj_->psi_search_req[p] = 0;
                obj_->cc_change_cnt[p] = 0;
                obj_->cc_alarm[p] = 0;
            }
            r582_set_link(obj_, 3, 0);
        }
        chassis::attach_card_fpga(slot, fpga_.get());
        if (std::getenv("R582_ECHO")) chassis::set_console_echo(true);  // to follow a test by eye
    }
    ~SlotUnderTest() {
        stop_task();
        card_.reset();
        chassis::attach_card_fpga(slot_, nullptr);
    }

    int slot() const { return slot_; }
    R582CardObj* obj() { return obj_; }
    R582CardParamT& block() { return *obj_->card_block; }
    plat::FpgaModel& fpga() { return *fpga_; }
    // What the chassis sent on this slot's mailbox.
    std::vector<Sent> sent() { return log_.sent(); }
    void clear_sent() { log_.clear(); }
    int polls_since_sent() { return log_.polls_since(); }
    int card_frames_read() { return log_.frames_read_since_start(); }
    void tap(chassis::BusObserver fn) { log_.set_tap(std::move(fn)); }
    plat::CardPeer& card() {
        if (!card_) card_ = std::make_unique<plat::CardPeer>(*fpga_);
        return *card_;
    }

    // The slot's command task, spawned as the module spawns it.
    void start_task() {
        task_.start("tCmdProc" + std::to_string(slot_) + "-1", [s = slot_] { r582_cmd_process(s, 1); });
    }
    std::thread::id task_id() const {
        std::thread::id id;
        eventually([&] { return (id = task_.id()) != std::thread::id{}; }, kLongWait, 1);
        return id;
    }
    void stop_task() {
        if (!task_.running()) return;
        r582_cmd_stop(slot_);
        task_.wait();
    }

    // The masks, read under the slot's lock.
    std::uint32_t param_modified() {
        R582SetLock lk{std::uint32_t(slot_)};
        return obj_->param_modified;
    }
    std::uint32_t port_modified() {
        R582SetLock lk{std::uint32_t(slot_)};
        return obj_->port_modified;
    }
    std::int32_t resend_all() {
        R582SetLock lk{std::uint32_t(slot_)};
        return obj_->resend_all;
    }
    bool idle() {
        R582SetLock lk{std::uint32_t(slot_)};
        return obj_->param_modified == 0 && obj_->port_modified == 0 && obj_->resend_all <= 0;
    }

private:
    int slot_;
    R582CardObj* obj_;
    std::unique_ptr<plat::FpgaModel> fpga_;
    SentLog log_;
    std::unique_ptr<plat::CardPeer> card_;
    ModuleTask task_;
};

}  // namespace r582::test
