// PIDs under which the chips emit a port's streams: the output routing maps
// them to the configured output PIDs, the channel and multi-screen modules
// give them to the chips, and both read their rates under them.
#pragma once

#include <cstdint>

// Base of output port p (0-23).
constexpr std::uint32_t chip_pid_base(int port) { return std::uint32_t(port + 1) * 256; }
constexpr std::uint32_t chip_video_pid(int port) { return chip_pid_base(port); }
constexpr std::uint32_t chip_pcr_pid(int port) { return chip_pid_base(port) + 1; }
// Audio track 0 or 1.
constexpr std::uint32_t chip_audio_pid(int port, int track) { return chip_pid_base(port) + 2 + std::uint32_t(track); }
constexpr std::uint32_t chip_pmt_pid(int port) { return chip_pid_base(port) + 5; }

// Video of rendition k (1-5) of multi-screen group g = port / 4, numbered
// over the whole card (g 0 to 5), so that the routing finds every group's
// renditions, group B of a chip included.
constexpr std::uint32_t ms_rendition_pid(int g, int k) {
    return 0x90A + 1024 * std::uint32_t(g) + 10 * std::uint32_t(k - 1);
}
