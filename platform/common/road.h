// Marks on the road a parameter takes through the card application: each
// stage a value passes calls road_mark, which does nothing unless a watcher
// is installed (the simulated runs trace an operator's change with it).
#pragma once

#include <cstdint>

namespace r582::plat {

// A stage and what it holds: a port (channel stages) or a chip and its
// channel (chip stages; port -1).
struct RoadMark {
    const char* hop;
    int port;
    int chip;
    int channel;
    std::int64_t value;
};
using RoadWatcher = void (*)(const RoadMark&);

void set_road_watcher(RoadWatcher w);  // nullptr: none
void road_mark_slow(const RoadMark& m);
bool road_watched();

inline void road_mark(const char* hop, int port, std::int64_t value) {
    if (road_watched()) road_mark_slow({hop, port, -1, -1, value});
}
inline void road_mark_chip(const char* hop, int chip, int channel, std::int64_t value) {
    if (road_watched()) road_mark_slow({hop, -1, chip, channel, value});
}

}  // namespace r582::plat
