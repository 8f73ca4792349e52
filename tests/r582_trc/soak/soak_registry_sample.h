// The card's registry during the load. Every slot whose card is linked
// and under no long fault has its whole registry held against the block
// now and then and after each reload, by the rules of the check after the
// load (registry_differences). And the registry sampler takes a recent
// held set whose value stood, pauses its slot's sets, waits until the
// slot's delivery task has sent it and holds the card's registry entry of
// that field to it. Also the read-back's checks and summary lines.
//
// Included by r582_soak.cpp inside its namespace, after the check of the
// registry after the load.
#pragma once

// ---- the card's registry ----
// One pause and read-out of a slot's card at a time.
std::array<std::mutex, kSlots> g_registry_mu;

std::uint64_t delivery_saves(int slot) {
    const std::string task = "tCmdProc" + std::to_string(slot) + "-1";
    for (const auto& t : chassis::task_progress())
        if (t.name == task) return t.saves;
    return 0;
}

// Waits until a send step of the slot's delivery task that began after
// this call has ended. Each request (a save) is sent by a later step; a
// step already under way when the first one was made ends first, so the
// second request's step began after the first request. False too once
// the load has ended: the soak waits for its threads then.
bool delivered(int slot, const std::function<bool()>& give_up = nullptr) {
    for (int round = 0; round < 2; ++round) {
        const std::uint64_t saves = delivery_saves(slot);
        {
            Touching t(slot, soak::set_touches(0, 0, 1803));
            chassis::set_var(slot, 0, 0, 1803, 1);
        }
        const auto over = [&] { return !g_load || (give_up && give_up()); };
        if (!wait_until([&] { return delivery_saves(slot) > saves || over(); }, kSendStepMs) || over()) return false;
    }
    return true;
}

// The value the card's registry holds for one field of a port block, and
// that entry's range ("" when the read-out has no such entry).
std::string registry_value(int slot, const Sample& s, std::string* range) {
    const std::uint32_t offset = s.c.v->offset + (s.c.v->where == Where::logo ? 4 * std::uint32_t(s.c.index) : 0);
    for (const RegistryLine& x : read_registry(slot).lines)
        if (x.type == s.c.v->block && x.port == s.c.port && x.offset == offset &&
            (x.type != R582_AUD_CMD || x.track == unsigned(s.c.v->track))) {
            *range = x.range;
            return x.value;
        }
    return "";
}

void sample_skipped(const std::string& why) {
    std::lock_guard lk(g_held.mu);
    ++g_held.sample_skipped[why];
}

// Holds the newest held set to the card's registry: the slot's sets
// paused, the value still in the block, sent by the delivery task, read
// out of the card.
void hold_sample(const Sample& s) {
    const int slot = s.c.slot;
    {
        std::lock_guard lk(g_slot[std::size_t(slot)].mu);
        if (g_slot[std::size_t(slot)].busy || g_slot[std::size_t(slot)].silent_since >= 0)
            return sample_skipped("its card under a long fault");
    }
    const SlotFaults faults = slot_faults(slot);
    if (link_state(slot) != 0 || faults.starts != s.starts) return sample_skipped("its card not linked since the set");
    SlotSets& ss = g_slot_sets[std::size_t(slot)];
    ss.paused = true;
    struct Resume {
        SlotSets& s;
        ~Resume() { s.paused = false; }
    } resume{ss};
    if (!wait_until([&] { return ss.active == 0; }, kHoldMs)) return sample_skipped("a set of the slot did not end");
    const std::uint64_t e0 = ss.epoch;
    const Cell& c = s.c;
    const auto block_value = [&] { return read_var(c); };
    if (block_value() != s.value) return sample_skipped("set again before the pause");
    if (!delivered(slot)) return sample_skipped("not sent within a send step");
    std::string range;
    const std::string got = registry_value(slot, s, &range);
    if (!(slot_faults(slot) == faults) || link_state(slot) != 0)
        return sample_skipped("a fault of its card or line while it waited");
    if (ss.epoch != e0 || block_value() != s.value) return sample_skipped("set again while it waited");
    if (got.empty()) return sample_skipped("the card's read-out has no such entry");
    // A card entry keeps to its range, min tested first.
    std::int32_t want = std::int32_t(s.value);
    int lo = 0, hi = 0;
    if (std::sscanf(range.c_str(), "%d..%d", &lo, &hi) == 2) want = want < lo ? lo : want > hi ? hi : want;
    int n;
    {
        std::lock_guard lk(g_held.mu);
        ++g_held.samples;
        ++g_held.sampled[s.face][c.v->fam];
        n = got != std::to_string(want) ? ++g_held.sample_differ : 0;
    }
    if (n > 0 && n <= 5)
        fail(std::string("set not in the card's registry: ") + kFaces[s.face] + " " + c.name() + " set to " +
             std::to_string(std::int32_t(s.value)) + " and sent: card registry " + got + ", want " +
             std::to_string(want) + (range.empty() ? "" : " (entry's range " + range + ")"));
}

// The newest held set of the family and then the face held least so far,
// of a card not under a long fault.
void sample_once() {
    std::vector<Sample> s;
    {
        std::lock_guard lk(g_sample_mu);
        s.swap(g_samples);
    }
    const Sample* pick = nullptr;
    for (auto it = s.rbegin(); it != s.rend(); ++it) {
        {
            SlotFault& sf = g_slot[std::size_t(it->c.slot)];
            std::lock_guard lk(sf.mu);
            if (sf.busy || sf.silent_since >= 0) continue;
        }
        std::lock_guard lk(g_held.mu);
        const auto rank = [](const Sample& x) {
            int fam = 0;
            for (auto& face : g_held.sampled) fam += face[x.c.v->fam];
            return std::pair(fam, g_held.sampled[x.face][x.c.v->fam]);
        };
        if (!pick || rank(*it) < rank(*pick)) pick = &*it;
    }
    if (!pick) return;
    std::lock_guard lk(g_registry_mu[std::size_t(pick->c.slot)]);
    hold_sample(*pick);
}

// ---- the whole registry, during the load ----
struct SlotCompares {
    int made = 0, excused = 0, differ = 0;  // comparisons; those a fault excused; those that failed
    int mended = 0;                          // a PSI parse pass came between the last sets and the read-out
    std::int64_t last = -1;                  // virtual ms of the last try
    std::int64_t readout_ms = 0, readout_max_ms = 0, pause_max_ms = 0;
};
std::mutex g_compare_mu;
std::array<SlotCompares, kSlots> g_compares;
std::map<std::string, int> g_compare_skipped;  // why -> count
// A slot not compared for this long is due.
constexpr std::int64_t kCompareEveryMs = 60000;

// Tried again sooner than after a comparison made; soon after one that
// paused nothing (`begun` false): a busy run has short quiet windows.
void compare_skipped(int slot, const std::string& why, bool begun = true) {
    std::lock_guard lk(g_compare_mu);
    ++g_compare_skipped[why];
    g_compares[std::size_t(slot)].last = plat::now_ms() - kCompareEveryMs + (begun ? kCompareEveryMs / 2 : 5000);
}

// A file exchange of the slot queued or running: the logo's hide, its
// restore and the card's install write logo fields outside any set, and a
// firmware update restarts the card.
bool exchange_pending(int slot) {
    {
        std::lock_guard lk(g_files.mu);
        if (g_files.busy_slot == slot) return true;
    }
    bool pending = true;
    locked(slot, [&](R582CardObj& o) { pending = (o.param_modified & 0x180) != 0 || o.update_ports != 0; }, 100);
    return pending;
}

bool block_marked(int slot) {
    bool marked = true;
    locked(slot, [&](R582CardObj& o) {
        marked = (o.param_modified & 0xFF0E7F) != 0 || o.port_modified != 0 || o.resend_all > 0;
    }, 100);
    return marked;
}

// No PSI parse pass to come or under way on the slot: none asked for, no
// search queued or a port's packets waiting, and the last pass begun a
// while ago. A pass marks everything for the card, which would mend a lost
// mark before the read-out could see it.
constexpr std::int64_t kParseQuietMs = 10000;
bool parse_quiet(int slot) {
    if (!chassis::wait_psi_searches(1000)) return false;
    bool pending = true;
    locked(slot, [&](R582CardObj& o) {
        pending = false;
        for (int p = 0; p < kPorts; ++p)
            pending = pending || o.psi_search_req[p] != 0 || o.card_block->ts_parse_params[p].parse_start != 0;
    }, 100);
    return !pending && plat::now_ms() - g_parse_at[std::size_t(slot)] > kParseQuietMs;
}

// Holds the slot's whole registry against its block: the slot's sets and
// status pass paused (the pass rewrites and marks fields of its own), the
// delivery task's send steps waited for, the read-out compared with the
// block unchanged since. A difference fails the soak unless a fault or a
// file exchange since the slot's last full resend excuses it. The module
// marks everything for the card at every PSI parse pass, which follows
// the operators' sets often: most marks they lose are mended before any
// read-out. So the last sets before it are the comparison's own, made as
// the operators' (ports_set), once no pass is to come: their ports must
// reach the card, no excuse taken.
void compare_registry(int slot, Op& o) {
    {
        std::lock_guard lk(g_slot[std::size_t(slot)].mu);
        if (g_slot[std::size_t(slot)].busy || g_slot[std::size_t(slot)].silent_since >= 0)
            return compare_skipped(slot, "its card under a long fault", false);
    }
    if (link_state(slot) != 0) return compare_skipped(slot, "its card not linked", false);
    if (exchange_pending(slot)) return compare_skipped(slot, "a file exchange of the slot queued or running", false);
    const SlotFaults faults = slot_faults(slot);
    // A fault that begins meanwhile ends the pause at once: a card kept
    // away must raise its card-lost alarm, which the paused status pass
    // would hold back.
    const auto faulted = [&] {
        {
            std::lock_guard lk(g_slot[std::size_t(slot)].mu);
            if (g_slot[std::size_t(slot)].busy || g_slot[std::size_t(slot)].silent_since >= 0) return true;
        }
        return link_state(slot) != 0 || !(slot_faults(slot) == faults);
    };
    const std::int64_t t0 = plat::now_ms();
    SlotSets& ss = g_slot_sets[std::size_t(slot)];
    ss.pauser = this_owner();
    ss.paused = true;
    struct Resume {
        SlotSets& s;
        ~Resume() {
            s.paused = false;
            s.pauser = 0;
        }
    } resume{ss};
    if (!wait_until([&] { return ss.active == 0; }, kHoldMs)) return compare_skipped(slot, "a set of the slot did not end");
    StatusPause status(slot);
    if (!status.ok()) return compare_skipped(slot, "its status pass did not end in time");
    constexpr const char* kFaulted = "a fault of its card or line while it waited";
    if (!delivered(slot, faulted)) return compare_skipped(slot, faulted() ? kFaulted : "not sent within a send step");
    if (!wait_until([&] { return parse_quiet(slot) || !g_load || faulted(); }, 30000) || !g_load || faulted())
        return compare_skipped(slot, faulted() ? kFaulted : "a PSI parse pass of the slot still to come");
    const int passes = g_parse_passes[std::size_t(slot)];
    InFlight unwatched;
    const PortRun run = ports_set(o, unwatched, o.pick(2), slot);
    if (!delivered(slot, faulted)) return compare_skipped(slot, faulted() ? kFaulted : "not sent within a send step");
    if (exchange_pending(slot)) return compare_skipped(slot, "a file exchange of the slot queued or running");
    if (block_marked(slot)) return compare_skipped(slot, "the block marked again once sent");
    const std::uint64_t saves = delivery_saves(slot);
    auto before = std::make_unique<R582CardParamT>();
    locked(slot, [&](R582CardObj& o) { std::memcpy(before.get(), o.card_block, sizeof *before); });
    const std::int64_t r0 = plat::now_ms();
    const RegistryReadout r = read_registry(slot);
    const std::int64_t r1 = plat::now_ms();
    if (!r.written) return compare_skipped(slot, "the card wrote no read-out in time");
    if (!(slot_faults(slot) == faults) || link_state(slot) != 0)
        return compare_skipped(slot, "a fault of its card or line while it waited");
    if (delivery_saves(slot) != saves) return compare_skipped(slot, "the block sent again during the read-out");
    for (const std::string& f : readout_faults(r)) fail("slot " + std::to_string(slot) + " during the load: " + f);
    // The entries of the field the last sets changed, on their ports.
    std::vector<RegistryLine> mine;
    for (const RegistryLine& x : r.lines)
        if (x.type == run.v->block && x.offset == run.v->offset &&
            std::find(run.ports.begin(), run.ports.end(), x.port) != run.ports.end())
            mine.push_back(x);
    bool changed = true;
    std::vector<std::string> bad, lost;
    RegistryCounts n, m;
    locked(slot, [&](R582CardObj& o) {
        changed = std::memcmp(before.get(), o.card_block, sizeof *before) != 0;
        if (changed) return;
        bad = registry_differences(o, r.lines, n);
        lost = registry_differences(o, mine, m);
    });
    if (changed) return compare_skipped(slot, "the block changed during the read-out");
    const bool mended = g_parse_passes[std::size_t(slot)] != passes;  // the last sets' marks too
    const bool excused = excused_since_resend(slot);
    int failed;
    {
        std::lock_guard lk(g_compare_mu);
        SlotCompares& c = g_compares[std::size_t(slot)];
        ++c.made;
        c.last = plat::now_ms();
        c.readout_ms += r1 - r0;
        c.readout_max_ms = std::max(c.readout_max_ms, r1 - r0);
        c.pause_max_ms = std::max(c.pause_max_ms, plat::now_ms() - t0);
        if (mended) ++c.mended;
        if (!lost.empty() || (!bad.empty() && !excused)) ++c.differ;
        else if (!bad.empty()) ++c.excused;
        failed = c.differ;
    }
    std::string ports;
    for (int p : run.ports) ports += (ports.empty() ? "" : ", ") + std::to_string(p);
    say("registry: slot %d compared during the load: %zu entries, %zu differ%s; id %u set on ports %s just before: "
        "%zu of %zu entries differ", slot, r.lines.size(), bad.size(),
        bad.empty() || !lost.empty() ? "" : excused ? " (excused: a fault or file exchange since its last full resend)" : "",
        unsigned(run.v->id), ports.c_str(), lost.size(), mine.size());
    if (failed > 3) return;  // the first three of each slot named
    char at[64];
    std::snprintf(at, sizeof at, "%.1f s", double(g_resends.full[std::size_t(slot)].load()) / 1000);
    const std::string head = "slot " + std::to_string(slot) + " registry differs during the load (";
    if (!lost.empty()) {
        const std::string why = head + "id " + std::to_string(run.v->id) + " set on ports " + ports +
                                " back to back and sent, no fault meanwhile): ";
        for (std::size_t i = 0; i < lost.size() && i < 5; ++i) fail(why + lost[i]);
    }
    if (excused) return;
    std::vector<std::string> rest;
    for (const std::string& b : bad)
        if (std::find(lost.begin(), lost.end(), b) == lost.end()) rest.push_back(b);
    const std::string why = head + "no fault since its last full resend at " + at + "): ";
    for (std::size_t i = 0; i < rest.size() && i < 5; ++i) fail(why + rest[i]);
    if (rest.size() > 5) fail(why + std::to_string(rest.size() - 5) + " more entries differ");
}

// Whether the slot is due: a reload asked for it and its time came, or it
// was last tried kCompareEveryMs ago.
bool compare_due(int slot) {
    const std::int64_t now = plat::now_ms(), due = g_compare_due[std::size_t(slot)];
    if (due >= 0 && now >= due) {
        g_compare_due[std::size_t(slot)] = -1;
        return true;
    }
    std::lock_guard lk(g_compare_mu);
    return now - g_compares[std::size_t(slot)].last >= kCompareEveryMs;
}

// One thread per slot compares it: a comparison pauses the slot for its
// send steps, so slots one after another would each come rarely.
void compare_thread(int slot) {
    char name[16];
    std::snprintf(name, sizeof name, "registry%d", slot);
    pthread_setname_np(pthread_self(), name);
    Op o{std::mt19937(g_opt.seed * 613 + unsigned(slot)), 0};
    {
        std::lock_guard lk(g_compare_mu);
        g_compares[std::size_t(slot)].last = plat::now_ms() - kCompareEveryMs / 2;
    }
    while (g_load) {
        sleep_while_load(1000);
        if (!g_load || !compare_due(slot)) continue;
        std::lock_guard lk(g_registry_mu[std::size_t(slot)]);
        compare_registry(slot, o);
    }
    park();
}

void sample_thread() {
    pthread_setname_np(pthread_self(), "registry sample");
    while (g_load) {
        sleep_while_load(15000);
        if (g_load) sample_once();
    }
    park();
}

// ---- after the load ----
void check_readback() {
    // Failures are named once the locks are given back: the output lock
    // is taken before them elsewhere.
    std::vector<std::string> failed;
    {
        std::lock_guard lk(g_held.mu);
        for (int face = 0; face < 3; ++face) {
            int n = 0;
            for (int fam = 0; fam < kFamilies; ++fam) n += g_held.held[face][fam];
            if (n == 0) failed.push_back(std::string("no set of the ") + kFaces[face] + " face was held to a read-back");
        }
        for (int fam = 0; fam < kFamilies; ++fam) {
            int n = 0;
            for (int face = 0; face < 3; ++face) n += g_held.held[face][fam];
            if (n == 0)
                failed.push_back(std::string("no set of a ") + kFamilyNames[fam] + " variable was held to a read-back");
        }
        int differ = 0, named = 0;
        for (auto& face : g_held.differ)
            for (int d : face) {
                differ += d;
                named += d > 0;
            }
        if (differ > named)
            failed.push_back(std::to_string(differ - named) + " more sets not held (by face and family in the summary)");
        if (g_held.sample_differ > 5)
            failed.push_back(std::to_string(g_held.sample_differ - 5) + " more sets not in the card's registry");
    }
    {
        std::lock_guard ck(g_compare_mu);
        int made = 0;
        for (int s = 0; s < kSlots; ++s) {
            made += g_compares[std::size_t(s)].made;
            if (g_compares[std::size_t(s)].differ > 3)
                failed.push_back("slot " + std::to_string(s) + ": " +
                                 std::to_string(g_compares[std::size_t(s)].differ - 3) +
                                 " more comparisons of its registry during the load differ");
        }
        if (made == 0) {
            std::string why;
            for (const auto& [reason, n] : g_compare_skipped)
                why += (why.empty() ? "" : ", ") + reason + " " + std::to_string(n);
            failed.push_back("no card's registry was compared with its block during the load (skipped: " +
                             (why.empty() ? std::string("none tried") : why) + ")");
        }
    }
    for (const std::string& f : failed) fail(f);
}

// Called with the output lock held.
void summary_readback() {
    std::lock_guard lk(g_held.mu);
    std::printf("sets held to a read-back through another face, by face and family (held/differ):\n");
    for (int face = 0; face < 3; ++face) {
        std::printf("  %-20s", kFaces[face]);
        for (int fam = 0; fam < kFamilies; ++fam)
            std::printf(" %s %d/%d", kFamilyNames[fam], g_held.held[face][fam], g_held.differ[face][fam]);
        std::printf("\n");
    }
    std::printf("  overlapped by other sets of the slot and decided (none touched the cell, its rule's inputs or the "
                "whole slot): %d\n",
                g_held.overlap_decided);
    std::printf("  not held: %d overlapped and undecided, %d whose rule's inputs changed meanwhile, %d with the status "
                "pass not paused in time, %d read-backs unanswered\n",
                g_held.overlapped, g_held.inputs_moved, g_held.unpaused, g_held.unread);
    std::printf("  ids the soak sets and does not hold:");
    for (const soak::LeftOut& l : soak::kLeftOut) std::printf("\n    %s: %s", soak::ids_text(l.ids).c_str(), l.why);
    std::printf("\n");
    std::printf("held sets against the card's registry once sent: %d (%d differ; by face", g_held.samples,
                g_held.sample_differ);
    for (int face = 0; face < 3; ++face) {
        int n = 0;
        for (int d : g_held.sampled[face]) n += d;
        std::printf(" %s %d", kFaces[face], n);
    }
    std::printf("; by family");
    for (int fam = 0; fam < kFamilies; ++fam) {
        int n = 0;
        for (const auto& face : g_held.sampled) n += face[fam];
        std::printf(" %s %d", kFamilyNames[fam], n);
    }
    std::printf(")");
    for (const auto& [why, n] : g_held.sample_skipped) std::printf("; skipped %d: %s", n, why.c_str());
    std::printf("\n");
    std::lock_guard ck(g_compare_mu);
    std::printf("whole registry against the block during the load, by slot (made, differences a fault or file exchange "
                "since the last full resend excused, failed):");
    std::int64_t read = 0, read_max = 0, pause_max = 0;
    int made = 0, mended = 0;
    for (int s = 0; s < kSlots; ++s) {
        const SlotCompares& c = g_compares[std::size_t(s)];
        std::printf(" %d: %d/%d/%d", s, c.made, c.excused, c.differ);
        mended += c.mended;
        made += c.made;
        read += c.readout_ms;
        read_max = std::max(read_max, c.readout_max_ms);
        pause_max = std::max(pause_max, c.pause_max_ms);
    }
    std::printf("\n  a read-out takes %.1f s on average, %.1f s at most; a slot's sets paused %.1f s at most (the "
                "send steps waited for and the read-out)",
                made ? double(read) / made / 1000 : 0.0, double(read_max) / 1000, double(pause_max) / 1000);
    for (const auto& [why, n] : g_compare_skipped) std::printf("; skipped %d: %s", n, why.c_str());
    std::printf("\n  each ends with two to four ports of the slot set back to back, sent and held: %d of them with a "
                "PSI parse pass (which marks everything again) before the read-out\n", mended);
}
