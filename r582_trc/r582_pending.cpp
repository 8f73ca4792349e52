/*
 * Counts calls by name in a fixed table of 64 rows under one mutex and prints a console line on
 * the first call of a name.
 */
#include "r582_trc/r582_pending.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

struct PendingCount {
    const char* name;
    std::uint32_t calls;
};
std::mutex g_pending_mu;
PendingCount g_pending[64];

PendingCount* pending_row(const char* what, bool add) {
    for (auto& p : g_pending) {
        if (p.name && std::strcmp(p.name, what) == 0) return &p;
        if (!p.name && add) {
            // The pointer is kept, not the text, so the caller's string must outlive the table.
            p.name = what;
            return &p;
        }
    }
    return nullptr;
}

}  // namespace

void r582_pending(const char* what) {
    bool first = false;
    {
        std::lock_guard lk(g_pending_mu);
        PendingCount* p = pending_row(what, true);
        // A full table gives null: the call is then neither counted nor printed.
        if (p && p->calls++ == 0) first = true;
    }
    if (first) bbPrintf("R582: %s is not built yet\r\n", what);
}

std::uint32_t r582_pending_calls(const char* what) {
    std::lock_guard lk(g_pending_mu);
    PendingCount* p = pending_row(what, false);
    return p ? p->calls : 0;
}
