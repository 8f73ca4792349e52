// The firmware's PSI search of a card port: bb_set_psi_search queues the
// port for the search task, which asks the card module, through the
// callbacks of its mux entry, for the port's PAT, the PMTs the PAT names and
// the SDT, and keeps what it read.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/fw_state.h"

namespace r582::chassis {
namespace {

std::mutex g_psi_mu;
std::map<std::pair<int, int>, PsiSearchRecord> g_psi;

// The search task's queue. Requests come from the module's tasks, some
// holding locks of their own, so asking only queues: the module's callbacks
// run on the search task alone, which holds nothing while it calls them.
// Entries are numbered and served in order; every entry numbered up to
// `served` is done.
struct SearchQueue {
    struct Entry {
        int slot, port;
        std::uint64_t no;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Entry> waiting;  // the front one is searched while `busy`
    bool busy = false;
    std::uint64_t queued = 0, served = 0;
    bool task = false;
};
// Never destroyed: the task still runs while the process ends.
SearchQueue& queue() {
    static SearchQueue* q = new SearchQueue;
    return *q;
}

// Bytes of the section the first packet starts, behind its pointer field,
// that a reader must collect (0 when the packet starts none).
std::size_t section_bytes(const TsPacket& p) {
    if (p[0] != 0x47 || !(p[1] & 0x40) || (p[3] >> 4 & 3) != 1) return 0;
    std::size_t at = 5 + p[4];
    if (at + 3 > p.size()) return 0;
    return 1 + p[4] + 3 + (std::size_t(p[at + 1] & 0x0F) << 8 | p[at + 2]);
}

std::uint16_t pid_of(const TsPacket& p) { return std::uint16_t((p[1] & 0x1F) << 8 | p[2]); }

// The section the table's packets carry (pointer field dropped).
std::vector<std::uint8_t> section_of(const PsiSearchTable& t) {
    std::vector<std::uint8_t> s;
    for (std::size_t k = 0; k < t.packets.size(); ++k) s.insert(s.end(), t.packets[k].begin() + 4, t.packets[k].end());
    if (s.empty()) return s;
    std::size_t skip = 1 + s[0];
    s.erase(s.begin(), s.begin() + std::ptrdiff_t(std::min(skip, s.size())));
    return s;
}

}  // namespace

PsiSearchTable psi_request(int slot, int port, std::uint16_t pid, std::uint8_t table_id, int max_reads) {
    PsiSearchTable t{pid, table_id, -1, -1, {}, false};
    R582MuxCardEntry* e = mux_entry(slot);
    if (!e || !e->PsiSearch || !e->ReadPsi) return t;
    R582PsiSchInfo info{std::uint32_t(slot), std::uint32_t(port), 0, pid, table_id};
    t.search_result = e->PsiSearch(&info);
    std::size_t need = 0;
    for (int r = 0; r < max_reads; ++r) {
        TsPacket p;
        p.fill(0);
        t.read_result = e->ReadPsi(&info, p.data());
        if (t.read_result != 0) break;
        if (r == 0) need = section_bytes(p);
        else if (pid_of(p) != pid || (p[1] & 0x40)) break;  // not the rest of the section
        t.packets.push_back(p);
        if (need == 0 || t.packets.size() * 184 >= need) break;
    }
    t.whole = need != 0 && t.packets.size() * 184 >= need;
    return t;
}

PsiSearchRecord psi_search_record(int slot, int port) {
    std::lock_guard lk(g_psi_mu);
    auto it = g_psi.find({slot, port});
    return it == g_psi.end() ? PsiSearchRecord{} : it->second;
}

void forget_psi_search() {
    {
        SearchQueue& q = queue();
        std::lock_guard lk(q.mu);
        // A search under way finishes; the rest are dropped.
        q.waiting.erase(q.waiting.begin() + (q.busy ? 1 : 0), q.waiting.end());
        if (q.waiting.empty()) q.served = q.queued;
        q.cv.notify_all();
    }
    std::lock_guard lk(g_psi_mu);
    g_psi.clear();
}

bool wait_psi_searches(std::int64_t virtual_ms) {
    SearchQueue& q = queue();
    std::uint64_t asked;
    {
        std::lock_guard lk(q.mu);
        asked = q.queued;
    }
    auto done = [&q, asked] { return q.served >= asked; };
    task_wait(q.mu, q.cv, done, int(std::min<std::int64_t>((virtual_ms + 9) / 10, 1 << 30)));
    std::lock_guard lk(q.mu);
    return done();
}

bool wait_psi_search_running(int slot, int port, std::int64_t virtual_ms) {
    SearchQueue& q = queue();
    auto running = [&q, slot, port] {
        return q.busy && q.waiting.front().slot == slot && q.waiting.front().port == port;
    };
    task_wait(q.mu, q.cv, running, int(std::min<std::int64_t>((virtual_ms + 9) / 10, 1 << 30)));
    std::lock_guard lk(q.mu);
    return running();
}

namespace {

// One search of a port: the PAT, the PMT of each programme it names, the SDT.
void search_port(int slot, int port) {
    R582MuxCardEntry* e = mux_entry(slot);
    if (!e || !e->PsiSearch || !e->ReadPsi) return;
    std::vector<PsiSearchTable> tables;
    tables.push_back(psi_request(slot, port, 0x0000, 0x00));
    std::vector<std::uint8_t> pat = section_of(tables.back());
    if (tables.back().whole && pat.size() >= 12 && pat[0] == 0x00) {
        std::size_t end = 3 + (std::size_t(pat[1] & 0x0F) << 8 | pat[2]) - 4;
        for (std::size_t at = 8; at + 4 <= end && at + 4 <= pat.size(); at += 4) {
            unsigned number = unsigned(pat[at]) << 8 | pat[at + 1];
            auto pmt = std::uint16_t((pat[at + 2] & 0x1F) << 8 | pat[at + 3]);
            if (number != 0) tables.push_back(psi_request(slot, port, pmt, 0x02));
        }
    }
    tables.push_back(psi_request(slot, port, 0x0011, 0x42));
    std::lock_guard lk(g_psi_mu);
    PsiSearchRecord& rec = g_psi[{slot, port}];
    ++rec.searches;
    rec.tables = std::move(tables);
}

// The search task's step: the next request, or a rest of up to a second
// when there is none.
void search_step() {
    SearchQueue& q = queue();
    SearchQueue::Entry next{};
    {
        std::unique_lock lk(q.mu);
        if (q.waiting.empty()) {
            lk.unlock();
            task_wait(q.mu, q.cv, [&q] { return !q.waiting.empty(); }, 100);
            return;
        }
        next = q.waiting.front();
        q.busy = true;
        q.cv.notify_all();
    }
    search_port(next.slot, next.port);
    std::lock_guard lk(q.mu);
    q.waiting.pop_front();
    q.busy = false;
    q.served = q.waiting.empty() ? q.queued : q.waiting.front().no - 1;
    q.cv.notify_all();
}

int search_task(long, long, long, long, long, long, long, long, long, long) {
    for (;;) search_step();
}

}  // namespace

}  // namespace r582::chassis

using namespace r582;

extern "C" int bb_set_psi_search(int slot, int port) {
    int r = chassis::record_call("bb_set_psi_search", {slot, port});
    chassis::SearchQueue& q = chassis::queue();
    std::lock_guard lk(q.mu);
    // The chassis's one search task, started with the first request.
    if (!q.task)
        q.task = taskSpawn("tPsiSearch", 200, 0, 16384, &chassis::search_task, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) != ERROR;
    auto same = [&](const chassis::SearchQueue::Entry& w) { return w.slot == slot && w.port == port; };
    // A port waiting (not yet under way) gets the newest answers when its turn comes.
    if (std::find_if(q.waiting.begin() + (q.busy ? 1 : 0), q.waiting.end(), same) == q.waiting.end())
        q.waiting.push_back({slot, port, ++q.queued});
    q.cv.notify_all();
    return r;
}
