// The firmware stand-in loads the module and starts every slot through the
// module's entry, found by its symbol.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/chassis/chassis_sim.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/fpga/fpga_model.h"
#include "platform/fpga/mailbox/card_peer.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_param.h"
#include "tests/test_tmp.h"

namespace chassis = r582::chassis;

namespace {

std::string tmp_root(const char* name) {
    std::string root = r582::test::test_tmp() + "/" + name;
    std::filesystem::remove_all(root);
    r582::plat::make_dirs(root);
    return root;
}

// One module load per process: the module keeps its slots for life, as on
// the chassis. Every slot starts here, so each test stands alone.
std::string g_start_console;
int g_start_results[6] = {-1, -1, -1, -1, -1, -1};
// The slot's semaphores as a firmware task saw them when the card appeared.
bool g_sems_at_insert[6] = {};

class Module : public ::testing::Environment {
public:
    void SetUp() override {
        r582::plat::set_time_scale(100);
        r582::plat::set_file_root(tmp_root("module"));
        std::uint8_t info[132] = {};
        std::memcpy(info + 68, "BOARD-A", 7);
        std::memcpy(info + 100, "BOARD-B", 7);
        for (int s = 0; s < 6; ++s) chassis::set_board_info(s, info);
        chassis::keep_records(true);
        std::string err;
        ASSERT_TRUE(chassis::load_module(R582_TRC_MODULE, "R582_trc_init", &err)) << err;
        auto* set_sems = static_cast<SEM_ID*>(chassis::module_symbol("semR582SetVar"));
        auto* get_sems = static_cast<SEM_ID*>(chassis::module_symbol("semR582GetVar"));
        ASSERT_TRUE(set_sems && get_sems);
        chassis::set_card_insert_probe([set_sems, get_sems](R582CardDesc* c) {
            g_sems_at_insert[c->slot] = set_sems[c->slot] && get_sems[c->slot];
            c->GetVar(c->slot, 0, 0, 1907, nullptr);  // a get may come at once
        });
        // Slot 0 first (it creates the EAS folder), the others at once.
        g_start_results[0] = chassis::start_slot(0);
        std::vector<std::thread> starts;
        for (int s = 1; s < 6; ++s) starts.emplace_back([s] { g_start_results[s] = chassis::start_slot(s); });
        for (auto& t : starts) t.join();
        chassis::set_card_insert_probe(nullptr);
        g_start_console = chassis::console_text();
    }
};

R582CardParamT* block_of(int slot) {
    R582CardDesc* c = chassis::card(slot);
    return c ? static_cast<R582CardParamT*>(c->block) : nullptr;
}

TEST(ModuleLoad, EverySlotRegistersItsCard) {
    for (int s = 0; s < 6; ++s) {
        ASSERT_EQ(g_start_results[s], 0) << s;
        EXPECT_TRUE(g_sems_at_insert[s]) << "slot " << s << ": semaphores after the card was registered";
    }
    const std::string& con = g_start_console;
    EXPECT_NE(con.find("Slot:0, will creat R582_EAS \r\n"), std::string::npos);
    EXPECT_NE(con.find("Slot:1/yaffs/root/R582_EAS file exist\r\n"), std::string::npos);
    EXPECT_NE(con.find("R582XmlLoadDefaultParam end paramLen=5783692 \n"), std::string::npos);

    for (int s = 0; s < 6; ++s) {
        R582CardDesc* c = chassis::card(s);
        ASSERT_TRUE(c) << s;
        EXPECT_EQ(std::string(c->name), "R582 Card" + std::to_string(s));
        EXPECT_EQ(c->card_type, 0x81u);
        EXPECT_EQ(c->const2a, 2u);
        EXPECT_EQ(c->block_size, 5783692u);
        EXPECT_TRUE(c->GetVar && c->SetVar && c->status && c->back_init && c->mib_register && c->ts_read);
        ASSERT_TRUE(c->xml_file);
        EXPECT_EQ(std::string(c->xml_file->path), "/tffs0/para/card" + std::to_string(s + 1) + ".xml.gz");
        EXPECT_EQ(c->xml_file->block, c->block);
        EXPECT_EQ(chassis::card_type_code(s), 5030);
        EXPECT_EQ(block_of(s)->params.cardSysParam.slotNo, unsigned(s));

        R582MuxCardEntry* m = chassis::mux_entry(s);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->slot, s);
        EXPECT_EQ(m->card_type, 0x81);
        EXPECT_STREQ(m->name, "R582");
        EXPECT_STREQ(m->board_text0, "BOARD-A");
        EXPECT_STREQ(m->board_text1, "BOARD-B");
        EXPECT_TRUE(m->PsiSearch && m->ReadPsi && m->web_rd && m->web_wr && m->form && m->tree_menu);
        EXPECT_EQ(m->in_port_num, 24);
        EXPECT_EQ(m->out_port_num, 24);

        auto ports = chassis::port_regs(s);
        ASSERT_EQ(ports.size(), 48u);
        R582CardParamT* b = block_of(s);
        for (const auto& p : ports) {
            EXPECT_EQ(p.rec.b5, 0xFF);
            if (p.input) {
                EXPECT_EQ(p.a, &b->iPara[p.rec.port].router);
                EXPECT_EQ(p.b, b->iPara[p.rec.port].filter);
            } else {
                EXPECT_EQ(p.a, b->oPara[p.rec.port].Interval);
                EXPECT_EQ(p.b, &b->oPara[p.rec.port].pidMapNum);
                EXPECT_EQ(p.c, b->oPara[p.rec.port].pidMap);
            }
        }
        EXPECT_TRUE(std::ifstream(chassis::xml_file_path(s)).good()) << "saved at start";
    }

    // the bus of a slot: 24 ports on, the rest off, then the map record
    auto rates = chassis::calls("bb_set_inbus_port_rate");
    EXPECT_EQ(rates.size(), 6u * 24);
    EXPECT_EQ(chassis::calls("bb_set_disable_inbus_port_rate").size(), 6u * 488);
    auto maps = chassis::calls("config_map_bus");
    ASSERT_EQ(maps.size(), 6u);
    EXPECT_EQ(maps[0].args, (std::vector<long>{0, 1, 1, 0, 23}));

    // a second start of a slot changes nothing
    EXPECT_EQ(chassis::start_slot(2), 0xFF);
    EXPECT_EQ(chassis::port_regs(2).size(), 48u);
}

TEST(ModuleLoad, TsReadSpawnsTheSlotTasks) {
    ASSERT_TRUE(chassis::card(3));
    chassis::call_ts_read(3);
    chassis::call_ts_read(3);  // the firmware calls it once
    std::vector<chassis::TaskRecord> tasks;
    for (const auto& t : chassis::task_records())
        if (t.args[0] == 3) tasks.push_back(t);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].name, "tCmdProc3-1");
    EXPECT_EQ(tasks[0].priority, 228);
    EXPECT_EQ(tasks[0].stack_size, 8192);
    EXPECT_EQ(tasks[0].args[0], 3);
    EXPECT_EQ(tasks[0].args[1], 1);
    EXPECT_EQ(tasks[1].name, "tTsParse3-1");
    EXPECT_EQ(tasks[1].priority, 249);
    EXPECT_EQ(tasks[1].stack_size, 16384);
    EXPECT_EQ(tasks[2].name, "ChildCardPrint3");
    EXPECT_EQ(tasks[2].priority, 249);
    EXPECT_EQ(tasks[2].stack_size, 4096);
    for (const auto& t : tasks) EXPECT_EQ(t.options, 0);
    // every port's PSI is searched (the command task searches again for the
    // multi-screen group heads the start prepared)
    std::set<long> searched;
    for (const auto& c : chassis::calls("bb_set_psi_search"))
        if (c.args[0] == 3) searched.insert(c.args[1]);
    EXPECT_EQ(searched.size(), 24u);
    // The slot's tasks end before the process does: they use the stand-in's
    // state, which the process's exit takes down.
    for (const char* stop : {"_Z13r582_cmd_stopi", "_Z18r582_ts_parse_stopi"})
        if (auto* fn = reinterpret_cast<void (*)(int)>(chassis::module_symbol(stop))) fn(3);
    chassis::join_finished_tasks(60000);
}

// Calls of one kind made in a loop on a thread of their own, each timed, so
// that a call that never returns shows by name.
class CallLoop {
public:
    CallLoop(std::string name, std::function<void(int)> call) : name_(std::move(name)), call_(std::move(call)) {}
    void start() {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
            for (int i = 0; run_; ++i) {
                set_since(r582::plat::now_ms());
                call_(i);
                set_since(-1);
                ++calls_;
                r582::plat::sleep_ms(5);
            }
        });
    }
    void stop() { run_ = false; }
    // Virtual ms the call under way has taken (0 between calls).
    std::int64_t in_call_ms() const {
        std::int64_t s = since();
        return s < 0 ? 0 : r582::plat::now_ms() - s;
    }
    bool ended() const { return !run_ && since() < 0; }
    int calls() const { return calls_; }
    const std::string& name() const { return name_; }
    void join() { thread_.join(); }

private:
    std::string name_;
    std::function<void(int)> call_;
    std::thread thread_;
    std::atomic<bool> run_{true};
    std::atomic<int> calls_{0};
    // Locked: the chassis's build has no 64-bit atomics.
    mutable std::mutex mu_;
    std::int64_t since_ = -1;
    void set_since(std::int64_t v) {
        std::lock_guard lk(mu_);
        since_ = v;
    }
    std::int64_t since() const {
        std::lock_guard lk(mu_);
        return since_;
    }
};

std::string thread_name() {
    char n[16] = "";
    pthread_getname_np(pthread_self(), n, sizeof n);
    return n;
}

// A reload (1538) of slot 1 in a loop, while slot 1's delivery task, with a
// card answering, searches the ports the test keeps asking for, a caller
// searches slot 2's ports and waits for each, and gets run on both slots:
// every call comes back, and nobody asks for a search while holding a
// slot's lock, from which the search task would call back into it. A call
// that stands past the deadline fails the test and ends the process: its
// threads stand for good.
TEST(ModuleLoad, ReloadAgainstPsiSearchesLeavesEveryCallComingBack) {
    constexpr int kReloadSlot = 1, kSearchSlot = 2;
    // Ten seconds of the host's time at the environment's scale.
    constexpr std::int64_t kRunMs = 1000000;
    // Far past a reload under the thread sanitizer on a loaded host.
    constexpr std::int64_t kStuckMs = 3000000;
    auto* objs = static_cast<std::atomic<R582CardObj*>*>(chassis::module_symbol("r582_g_obj"));
    auto* set_sems = static_cast<SEM_ID*>(chassis::module_symbol("semR582SetVar"));
    ASSERT_TRUE(objs && set_sems);

    std::atomic<int> asked_locked{0}, asked{0};
    chassis::set_call_observer("bb_set_psi_search", [&] {
        ++asked;
        const std::string me = thread_name();
        for (int s = 0; s < 6; ++s)
            if (chassis::semaphore_owner(set_sems[s]) == me) ++asked_locked;
    });

    // The slot's console task reads the window for good: the model stays.
    static r582::plat::FpgaModel* const fpga = r582::plat::FpgaModel::create().release();
    chassis::attach_card_fpga(kReloadSlot, fpga);
    auto card = std::make_unique<r582::plat::CardPeer>(*fpga);
    card->start();
    chassis::call_ts_read(kReloadSlot);  // the slot's tasks

    std::vector<std::unique_ptr<CallLoop>> loops;
    loops.push_back(std::make_unique<CallLoop>("reload", [](int) { chassis::set_var(kReloadSlot, 0, 0, 1538, 1); }));
    // What the auto-management pass does when a port's description changes.
    loops.push_back(std::make_unique<CallLoop>("search requests", [&](int i) {
        semTake(set_sems[kReloadSlot], WAIT_FOREVER);
        objs[kReloadSlot].load()->psi_search_req[i % 24] = 1;
        semGive(set_sems[kReloadSlot]);
    }));
    std::atomic<int> direct_served{0};
    loops.push_back(std::make_unique<CallLoop>("direct search", [&](int i) {
        bb_set_psi_search(kSearchSlot, i % 24);
        if (chassis::wait_psi_searches(kStuckMs)) ++direct_served;
    }));
    for (int slot : {kReloadSlot, kSearchSlot})
        loops.push_back(std::make_unique<CallLoop>("get slot " + std::to_string(slot), [slot](int i) {
            chassis::get_var(slot, i % 24, 0, 1907, nullptr);
        }));
    for (auto& l : loops) l->start();

    auto stuck = [&]() -> const CallLoop* {
        for (auto& l : loops)
            if (l->in_call_ms() > kStuckMs) return l.get();
        return nullptr;
    };
    const std::int64_t end = r582::plat::now_ms() + kRunMs;
    const CallLoop* standing = nullptr;
    while (!standing && r582::plat::now_ms() < end) {
        r582::plat::sleep_ms(1000);
        standing = stuck();
    }
    for (auto& l : loops) l->stop();
    while (!standing && !std::all_of(loops.begin(), loops.end(), [](auto& l) { return l->ended(); })) {
        r582::plat::sleep_ms(1000);
        standing = stuck();
    }
    if (standing) {
        ADD_FAILURE() << "a call of \"" << standing->name() << "\" has not returned for " << standing->in_call_ms()
                      << " virtual ms (semR582SetVar[1] held by \"" << chassis::semaphore_owner(set_sems[kReloadSlot])
                      << "\")";
        std::fflush(stdout);
        std::_Exit(1);
    }
    for (auto& l : loops) {
        l->join();
        EXPECT_GT(l->calls(), 0) << l->name();
    }
    EXPECT_TRUE(chassis::wait_psi_searches(kStuckMs));
    chassis::set_call_observer("bb_set_psi_search", nullptr);
    EXPECT_GT(asked.load(), 0);
    EXPECT_EQ(asked_locked.load(), 0) << "searches asked for under a slot's lock";
    // The reload asks for every port of its slot; the direct caller for one
    // port after another.
    const int direct = loops[2]->calls();
    EXPECT_EQ(direct_served.load(), direct);
    for (int p = 0; p < 24; ++p) {
        EXPECT_GT(chassis::psi_search_record(kReloadSlot, p).searches, 0) << p;
        if (p < direct) {
            EXPECT_GT(chassis::psi_search_record(kSearchSlot, p).searches, 0) << p;
        }
    }
    for (const char* stop : {"_Z13r582_cmd_stopi", "_Z18r582_ts_parse_stopi"})
        if (auto* fn = reinterpret_cast<void (*)(int)>(chassis::module_symbol(stop))) fn(kReloadSlot);
    chassis::join_finished_tasks(60000);
    card->stop();
    chassis::attach_card_fpga(kReloadSlot, nullptr);
}

TEST(ModuleLoad, CallbacksRunFromTheFirmware) {
    chassis::start_status_poll(1);
    r582::plat::sleep_ms(50);
    chassis::stop_status_poll();
    chassis::call_mib();
    EXPECT_EQ(chassis::set_var(1, 0, 0, 1, 0), -2);  // no variable ids yet
    R582CardDesc* c = chassis::card(1);
    EXPECT_EQ(c->SetVar(200, 0, 0, 1, 0), -1);  // no such slot
}

TEST(ModuleLoad, StoredFileIsKeptAndCorrectedOnRestart) {
    // A file of slot 4 copied to slot 5's name keeps its parameters; only
    // the type and slot fields are corrected on a reload.
    R582CardParamT* b4 = block_of(4);
    b4->params.port_param[0].VidParams.vidEncBitRate = 4444444;
    b4->params.port_param[6].VidParams.vidSceneChangeDetection = 3;
    b4->version = 3;
    b4->cardType = 0x77;
    ASSERT_EQ(para_save(4), 0);
    std::filesystem::copy_file(chassis::xml_file_path(4), chassis::xml_file_path(5),
                               std::filesystem::copy_options::overwrite_existing);

    auto reload = reinterpret_cast<void (*)(int)>(chassis::module_symbol("_Z14r582ReloadIniti"));
    ASSERT_TRUE(reload);
    chassis::console_take();
    reload(5);
    R582CardParamT* b5 = block_of(5);
    std::string con = chassis::console_text();
    EXPECT_NE(con.find("r582 card 6 card type is invalid\r\n"), std::string::npos);
    EXPECT_NE(con.find("r582 card 6 slot is error\r\n"), std::string::npos);
    EXPECT_NE(con.find("R582 card:6, old_version < 5, version_low_multi_limit = 1\r\n"), std::string::npos);
    EXPECT_EQ(con.find("Loading default xml para"), std::string::npos);
    EXPECT_EQ(b5->cardType, 0x81);
    EXPECT_EQ(b5->version, 16);
    EXPECT_EQ(b5->params.cardSysParam.slotNo, 5u);
    EXPECT_EQ(b5->params.port_param[0].VidParams.vidEncBitRate, 4444444u);
    EXPECT_EQ(b5->params.port_param[6].VidParams.vidSceneChangeDetection, 1u);
    for (int p = 0; p < 24; ++p) EXPECT_EQ(b5->ts_parse_params[p].parse_start, 1u);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Module);
    return RUN_ALL_TESTS();
}
