/*
 * Keeps one process-wide watcher in an atomic pointer; a slow mark loads it once, so removal
 * meanwhile cannot null the call.
 */
#include "platform/common/road.h"

#include <atomic>

namespace r582::plat {
namespace {
std::atomic<RoadWatcher> g_watcher{nullptr};
}

void set_road_watcher(RoadWatcher w) { g_watcher.store(w, std::memory_order_release); }
bool road_watched() { return g_watcher.load(std::memory_order_relaxed) != nullptr; }
void road_mark_slow(const RoadMark& m) {
    if (RoadWatcher w = g_watcher.load(std::memory_order_acquire)) w(m);
}

}  // namespace r582::plat
