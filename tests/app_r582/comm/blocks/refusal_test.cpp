/*
 * Feeds each block handler an encoded block with one thing wrong and requires -1, no parameter
 * write, no apply and no change in the shared state. run() builds, spoils, seals and encodes a
 * block and calls the handler; kHandlers binds it to each block type so that one loop covers every
 * pairing. At the end the same blocks go through unspoilt, with the same fields filled in.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app_r582/comm/r582ParaSet.h"
#include "tests/app_r582/comm/blocks/block_fixture.h"

namespace r582::test {
namespace {

// How a block can be spoilt; each must make the dispatcher's handler refuse
// it whole.
enum class spoil { none, stored, reply, checksum, type, port, high_half };

// Builds a block of type S, fills whichever of the listed fields S has, and returns the handler's
// result. The requires tests let one template serve all block types, since an absent field is
// skipped at compile time.
template <class S>
int run(int (*h)(r582_block_view), pthread_link_handle link, std::uint16_t type,
        std::uint32_t index, spoil how) {
    auto b = set_block<S>(type, index);
    // Fields that would be written if the block were taken.
    if constexpr (requires { b.bypass_flag; }) b.bypass_flag = 0xFF;
    if constexpr (requires { b.statmuxMode; }) b.statmuxMode = 1;
    if constexpr (requires { b.audAlcMode; }) b.audAlcMode = 1;
    if constexpr (requires { b.multi_screen_mode; }) b.multi_screen_mode = 3;
    if constexpr (requires { b.tsVidPid; }) b.tsVidPid = 0x100;
    if constexpr (requires { b.dst_v_pid; }) b.dst_v_pid = 0x40;
    if constexpr (requires { b.configA; }) b.configA[0] = 7;
    switch (how) {
        case spoil::stored: b.head.paramId = r582_param_id(type, R582_DIR_STORED); break;
        case spoil::reply: b.head.paramId = r582_param_id(type, R582_DIR_REPLY); break;
        // The sum of a 16-bit type and 1 is an int, hence the cast back.
        case spoil::type: b.head.paramId = r582_param_id(std::uint16_t(type + 1), R582_DIR_SET); break;
        // Setting bits 3 and 4 gives at least 24, one past the last port: index 4 becomes 28, and
        // 8 becomes 24.
        case spoil::port: b.head.index = index | 24; break;
        // Outside audio blocks the high half of the index is 0; audio
        // takes it as the track, at most 3.
        case spoil::high_half: b.head.index = index | 0x80000000u; break;
        case spoil::none:
        case spoil::checksum: break;
    }
    // Sealing comes after the header is spoilt, so the checksum is right and only the spoilt field
    // can cause the refusal. The checksum case must work the other way round and change the sum
    // after sealing.
    seal(b);
    if (how == spoil::checksum) b.head.checkSum += 1;
    std::vector<std::uint8_t> bytes(sizeof(S));
    r582_encode(b, bytes, kCardOrder);
    // The handler takes only the bytes, so the link reaches it through this global. It is reset
    // afterwards so that it does not outlive the test's registry.
    glb_link_layer = link;
    int r = h(bytes);
    glb_link_layer = nullptr;
    return r;
}

// std::function gives the differently typed run() instances one common type. per_port is false
// where the index is not a port, and the port case is then skipped.
struct handler_case {
    const char* name;
    std::function<int(pthread_link_handle, spoil)> call;
    bool per_port;
};

// The number before s is the block's index: a port for the per-port blocks, 0 for the other two.
const handler_case kHandlers[] = {
    {"sys", [](auto l, spoil s) { return run<r582_sys_param_config_t>(::sysParamSet, l, R582_SYS_PARAM_CMD, 0, s); }, false},
    {"ctl", [](auto l, spoil s) { return run<r582_ctl_param_t>(::ctlParamSet, l, R582_CTL_CMD, 0, s); }, false},
    {"vid", [](auto l, spoil s) { return run<r582_vid_param_t>(::vidParamSet, l, R582_VID_CMD, 4, s); }, true},
    {"aud", [](auto l, spoil s) { return run<r582_aud_param_t>(::audParamSet, l, R582_AUD_CMD, 0, s); }, true},
    {"tssnd", [](auto l, spoil s) { return run<r582_ts_snd_param_t>(::tssndParamSet, l, R582_TS_SND_CMD, 0, s); }, true},
    {"tsrcv", [](auto l, spoil s) { return run<r582_ts_rcv_param_t>(::tsrcvParamSet, l, R582_TS_RCV_CMD, 0, s); }, true},
    {"logo", [](auto l, spoil s) { return run<r582_logo_param_t>(::logoParamSet, l, R582_LOGO_CMD, 0, s); }, true},
    {"statmux", [](auto l, spoil s) { return run<r582_statmux_param_t>(::statMuxParamSet, l, R582_STATMUX_CMD, 0, s); }, true},
    {"ms", [](auto l, spoil s) { return run<r582_multi_screen_param_t>(::multiScreenParamSet, l, R582_MULTI_SCREEN_CMD, 8, s); }, true},
};

TEST_F(BlockTest, SpoiltBlocksAreRefusedWhole) {
    for (const auto& h : kHandlers) {
        for (spoil how : {spoil::stored, spoil::reply, spoil::checksum, spoil::type, spoil::port,
                          spoil::high_half}) {
            if (how == spoil::port && !h.per_port) continue;
            reg.clear();
            EXPECT_EQ(h.call(reg.link(), how), -1) << h.name << " " << int(how);
            EXPECT_TRUE(reg.writes().empty()) << h.name << " " << int(how);
            EXPECT_TRUE(reg.apps().empty()) << h.name << " " << int(how);
        }
    }
    // These are the states that the fields filled in by run() would change. The multi-screen block
    // is sent for port 8, and with four ports to an entry that is entry 2.
    EXPECT_EQ(bypass_flag.load(), 0u);
    EXPECT_EQ(config7_port_mask.load(), 0u);
    EXPECT_EQ(r582_global_smc_onoff.load(), 0);
    EXPECT_EQ(alc_onoff[0].load(), 0);
    EXPECT_EQ(multi_screen_mode[2].load(), 0u);
    EXPECT_EQ(out_video_pid[0].load(), kR582NullPid);
    EXPECT_EQ(dst_video_pid[0].load(), kR582NullPid);

    // The same blocks unspoilt are taken, so the refusals above are the
    // checks' doing.
    for (const auto& h : kHandlers) EXPECT_GE(h.call(reg.link(), spoil::none), 0) << h.name;
}

}  // namespace
}  // namespace r582::test
