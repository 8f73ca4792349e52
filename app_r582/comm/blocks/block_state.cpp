/*
 * Defines the state the block handlers share with other threads and gives it its start values. PID
 * tables start at the null PID, bypass port numbers at 255 and everything else at zero. Each word
 * is atomic by itself, but nothing ties several words together, so a reader may see a table half
 * updated.
 */
#include "app_r582/comm/blocks/block_state.h"

#include <utility>

namespace {

// Atomics cannot be copied, so an array of them cannot be filled from a finished value. The index
// pack builds each element in place with v instead, at compile time.
template <class T, std::size_t... I>
constexpr std::array<std::atomic<T>, sizeof...(I)> filled(T v, std::index_sequence<I...>) {
    return {{((void)I, v)...}};
}
constexpr r582_port_table pid_table(std::uint32_t v) {
    return filled<std::uint32_t>(v, std::make_index_sequence<kR582Ports>{});
}

void fill(r582_port_table& t, std::uint32_t v) {
    for (auto& w : t) w.store(v);
}

}  // namespace

// constinit guarantees constant initialization, so these values are in place before any dynamic
// initializer or thread can read them.
constinit std::array<std::atomic<std::uint32_t>, kR582MsPorts> multi_screen_mode{};
constinit std::atomic<std::uint32_t> bypass_flag{0};
constinit std::atomic<std::int32_t> pcr_rebuild_onoff{0};
constinit std::atomic<std::uint32_t> config7_port_mask{0};

constinit r582_port_table sys_video_pid = pid_table(kR582NullPid);
constinit r582_port_table sys_pcr_pid = pid_table(kR582NullPid);
constinit r582_port_table sys_audio0_pid = pid_table(kR582NullPid);
constinit r582_port_table sys_audio1_pid = pid_table(kR582NullPid);
constinit r582_port_table dst_video_pid = pid_table(kR582NullPid);
constinit r582_port_table dst_pcr_pid = pid_table(kR582NullPid);
constinit r582_port_table dst_audio0_pid = pid_table(kR582NullPid);
constinit r582_port_table dst_audio1_pid = pid_table(kR582NullPid);
constinit r582_port_table out_video_pid = pid_table(kR582NullPid);
constinit r582_port_table out_pcr_pid = pid_table(kR582NullPid);
constinit r582_port_table out_audio0_pid = pid_table(kR582NullPid);
constinit r582_port_table out_audio1_pid = pid_table(kR582NullPid);
constinit r582_port_table bypass_port_number = pid_table(kR582NoBypassPort);

constinit r582_port_itable onoff{};
constinit r582_port_itable alc_onoff{};

// Must restore the same values as the initializers above; a new variable needs a line in both
// places.
void r582_block_state_reset() {
    for (auto& m : multi_screen_mode) m.store(0);
    bypass_flag.store(0);
    pcr_rebuild_onoff.store(0);
    config7_port_mask.store(0);
    for (r582_port_table* t : {&sys_video_pid, &sys_pcr_pid, &sys_audio0_pid, &sys_audio1_pid,
                               &dst_video_pid, &dst_pcr_pid, &dst_audio0_pid, &dst_audio1_pid,
                               &out_video_pid, &out_pcr_pid, &out_audio0_pid, &out_audio1_pid})
        fill(*t, kR582NullPid);
    fill(bypass_port_number, kR582NoBypassPort);
    for (auto& w : onoff) w.store(0);
    for (auto& w : alc_onoff) w.store(0);
}
