// Host stand-in of the card's GPIO driver: 96 pins with direction, output
// latch and level, an edge log with virtual timestamps, and a MAX706
// watchdog on pin 58.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/gpio/gpio_port.h"

namespace r582::plat {

class GpioModel : public GpioBackend {
public:
    static constexpr int kPins = 96;
    static constexpr int kWatchdogPin = 58;
    static constexpr std::int64_t kMax706TimeoutNs = 1000000000;  // minimum timeout, 1.0 s
    // Edges kept in the log (the most recent), so a long run stays bounded;
    // the watchdog's counts cover every edge.
    static constexpr std::size_t kEdgeLog = 65536;

    struct Edge {
        std::int64_t t_ns;  // virtual time
        int pin;
        int level;
    };

    // Pins as the driver's load leaves them: 58 pulsed and left low; 57, 78
    // and 79 outputs at 1; every other pin an input at 0. The watchdog runs
    // from here, as a MAX706 does from power-up. `clock` gives the time
    // (tests step it by hand).
    using Clock = std::int64_t (*)();
    explicit GpioModel(Clock clock = nullptr);

    int open_device(const char* path) override;
    int request(int fd, unsigned long req, unsigned long arg) override;
    void close_device(int fd) override;

    bool is_output(int pin) const;
    int latch(int pin) const;
    int level(int pin) const;
    void set_input_level(int pin, int level);  // what drives an input from outside

    std::vector<Edge> edges() const;
    std::vector<Edge> edges_of(int pin) const;
    // Edges of the pin since the start or the last clear_edges, also those
    // the log no longer holds.
    std::uint64_t edge_count(int pin) const;
    void clear_edges();
    int ignored_writes() const;  // request 3 on an input: latched, the line not driven
    int bad_pins() const;        // requests naming a pin above 95 (refused)

    // MAX706: a gap of more than the timeout between the model's creation or
    // an edge on pin 58 and the next edge, or since the last one until now,
    // is a missed feed.
    int max706_misses() const;  // including a gap running now
    std::int64_t max706_longest_gap_ns() const;

    void set_fail_open(bool on);

private:
    struct Pin {
        bool output = false;
        int latch = 0;
        int level = 0;
    };
    void set_level_locked(int pin, int level);
    int misses_locked() const;

    mutable std::mutex mu_;
    std::array<Pin, kPins> pins_{};
    std::deque<Edge> edges_;
    std::array<std::uint64_t, kPins> edge_counts_{};
    std::vector<int> open_fds_;
    int next_fd_ = 0x6100;
    int ignored_ = 0;
    int bad_pins_ = 0;
    bool fail_open_ = false;
    Clock clock_;
    std::int64_t wd_last_;
    int wd_misses_ = 0;
    std::int64_t wd_longest_ = 0;
};

}  // namespace r582::plat
