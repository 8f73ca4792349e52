// Held sets against the card's registry: the registry sampler takes a
// recent held set whose value stood, pauses its slot's sets, waits until
// the slot's delivery task has sent it and holds the card's registry entry
// of that field to it. Also the read-back's checks and summary lines.
//
// Included by r582_soak.cpp inside its namespace, after its faults.
#pragma once

// ---- the card's registry ----
std::uint64_t delivery_saves(int slot) {
    const std::string task = "tCmdProc" + std::to_string(slot) + "-1";
    for (const auto& t : chassis::task_progress())
        if (t.name == task) return t.saves;
    return 0;
}

// Waits until a send step of the slot's delivery task that began after
// this call has ended. Each request (a save) is sent by a later step; a
// step already under way when the first one was made ends first, so the
// second request's step began after the first request.
bool delivered(int slot) {
    for (int round = 0; round < 2; ++round) {
        const std::uint64_t saves = delivery_saves(slot);
        {
            Touching t(slot, soak::set_touches(0, 0, 1803));
            chassis::set_var(slot, 0, 0, 1803, 1);
        }
        if (!wait_until([&] { return delivery_saves(slot) > saves; }, kSendStepMs)) return false;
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

void registry_sample_thread() {
    pthread_setname_np(pthread_self(), "registry sample");
    while (g_load) {
        sleep_while_load(15000);
        if (!g_load) break;
        std::vector<Sample> s;
        {
            std::lock_guard lk(g_sample_mu);
            s.swap(g_samples);
        }
        // The family and then the face held least so far, newest first, of
        // a card not under a long fault.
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
        if (pick) hold_sample(*pick);
    }
    park();
}

// ---- after the load ----
void check_readback() {
    std::lock_guard lk(g_held.mu);
    for (int face = 0; face < 3; ++face) {
        int n = 0;
        for (int fam = 0; fam < kFamilies; ++fam) n += g_held.held[face][fam];
        if (n == 0) fail(std::string("no set of the ") + kFaces[face] + " face was held to a read-back");
    }
    for (int fam = 0; fam < kFamilies; ++fam) {
        int n = 0;
        for (int face = 0; face < 3; ++face) n += g_held.held[face][fam];
        if (n == 0) fail(std::string("no set of a ") + kFamilyNames[fam] + " variable was held to a read-back");
    }
    int differ = 0, named = 0;
    for (auto& face : g_held.differ)
        for (int d : face) {
            differ += d;
            named += d > 0;
        }
    if (differ > named) fail(std::to_string(differ - named) + " more sets not held (by face and family in the summary)");
    if (g_held.sample_differ > 5) fail(std::to_string(g_held.sample_differ - 5) + " more sets not in the card's registry");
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
    for (const soak::LeftOut& l : soak::kLeftOut) std::printf("\n    %s: %s", l.ids, l.why);
    std::printf("\n");
    std::printf("held sets against the card's registry once sent: %d (%d differ; by face", g_held.samples,
                g_held.sample_differ);
    for (int face = 0; face < 3; ++face) {
        int n = 0;
        for (int d : g_held.sampled[face]) n += d;
        std::printf(" %s %d", kFaces[face], n);
    }
    std::printf(")");
    for (const auto& [why, n] : g_held.sample_skipped) std::printf("; skipped %d: %s", n, why.c_str());
    std::printf("\n");
}
