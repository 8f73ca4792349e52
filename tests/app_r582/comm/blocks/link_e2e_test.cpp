// Containers sent by the scripted chassis over the simulated mailbox reach
// the card's modules, and the reply carries what they kept.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/comm/r582_link.h"
#include "app_r582/comm/tskCmdProc.h"
#include "app_r582/core/main.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "platform/common/clock.h"
#include "platform/common/log.h"
#include "platform/fpga/fpga_backend.h"
#include "platform/fpga/mailbox/chassis_peer.h"
#include "protocol/r582_blocks.h"
#include "tests/app_r582/comm/blocks/card_registry.h"

namespace r582::test {
namespace {

using namespace r582::plat;
using Bytes = std::vector<std::uint8_t>;

void no_task_start(int) {}

template <class S>
void set(S& s, std::uint16_t type, std::uint32_t index) {
    r582_stamp(s, type, R582_DIR_SET, index);
}

// Blocks are sealed in the chassis's order, as its card module does.
template <class S>
Bytes chassis_bytes(S& s) {
    r582_seal(s, kChassisOrder);
    Bytes b(sizeof(S));
    r582_encode(s, b, kChassisOrder);
    return b;
}

class LinkToModules : public ::testing::Test {
protected:
    void SetUp() override {
        set_time_scale(20);
        set_log_sink([](const std::string&) {});
        r582_block_state_reset();
        model = FpgaModel::create();
        install_mailbox(*model);
        set_fpga_backend(&model->backend());
        h = fpga_open_new("/dev/fpga", 4096);
        ASSERT_NE(h, nullptr);
        win = std::make_unique<ChassisWindow>(*model);
        peer = std::make_unique<ChassisPeer>(*win);
        glb_link_layer = reg.link();
        r582_set_last_rcv_flag(0);
        r582_set_send_flag(1);
        m = cmdproc_create_on(h, no_task_start);
        ASSERT_NE(m, nullptr);
        cmdproc_pthread_start(m, 15);
        ASSERT_TRUE(peer->echo_handshake(10000));
        ASSERT_TRUE(peer->receive(10000));  // the configuration notice
    }
    void TearDown() override {
        r582::core::module_request_quit(&m->head);
        pthread_join(m->tid, nullptr);
        cmdproc_destroy(m);
        glb_link_layer = nullptr;
        fpga_close(h);
        set_fpga_backend(nullptr);
        set_log_sink({});
        set_time_scale(1);
        r582_block_state_reset();
    }
    // The card's answer to a frame (status reports passed over).
    std::optional<Bytes> exchange(const Bytes& frame) {
        peer->send(frame);
        std::int64_t end = now_ms() + 3000;
        while (now_ms() < end) {
            auto f = peer->receive(end - now_ms());
            if (!f || f->size() < 20) continue;
            std::uint32_t inner = load_u32(&(*f)[16], kChassisOrder);
            if (inner == 0x0A070002 || inner == 0x0A100002) continue;
            return f;
        }
        return std::nullopt;
    }

    card_registry reg;
    std::unique_ptr<FpgaModel> model;
    fpga_handle h = nullptr;
    std::unique_ptr<ChassisWindow> win;
    std::unique_ptr<ChassisPeer> peer;
    cmdproc_obj* m = nullptr;
};

TEST_F(LinkToModules, PortContainerOfAMultiScreenPort) {
    const std::uint32_t p = 4;
    auto pc = std::make_unique<r582_port_param_t>();
    *pc = {};
    set(pc->VidParams, R582_VID_CMD, p);
    pc->VidParams.vidCapSel = 1;
    pc->VidParams.vidEncBitRate = 50000000;  // above the channel's maximum
    pc->VidParams.vidEncGopLen = 24;
    pc->VidParams.vidEncIDR = 3;
    pc->VidParams.vidEncGopStrMax = 3;
    pc->VidParams.vidEncGopStrMin = 1;
    pc->VidParams.vidCodingMode = 9;  // clamped to 4
    pc->VidParams.vidVBRTargetValue = 30;
    set(pc->MultiScreenParams, R582_MULTI_SCREEN_CMD, p);
    pc->MultiScreenParams.multi_screen_mode = 3;
    for (auto& w : pc->MultiScreenParams.width) w = 640;
    set(pc->IpsndParams, R582_TS_SND_CMD, p);
    pc->IpsndParams.tsVidPid = 0x200;
    pc->IpsndParams.tsPcrPid = 0x200;
    // Stored copies travel with direction 0 and are passed over.
    r582_stamp(pc->CtlParams, R582_CTL_CMD, R582_DIR_STORED, p);
    for (std::uint32_t t = 0; t < 4; ++t)
        r582_stamp(pc->AudParams[t], R582_AUD_CMD, R582_DIR_STORED, p | t << 16);
    r582_stamp(pc->TsRcvParams, R582_TS_RCV_CMD, R582_DIR_STORED, p);
    r582_stamp(pc->LogoParams, R582_LOGO_CMD, R582_DIR_STORED, p);
    r582_stamp(pc->StatmuxParams, R582_STATMUX_CMD, R582_DIR_STORED, p);
    r582_seal(pc->VidParams, kChassisOrder);
    r582_seal(pc->MultiScreenParams, kChassisOrder);
    r582_seal(pc->IpsndParams, kChassisOrder);
    r582_stamp(*pc, R582_SET_CMD, R582_DIR_SET, p);

    auto a = exchange(chassis_bytes(*pc));
    ASSERT_TRUE(a);
    std::span<const std::uint8_t> f(*a);
    // Video reply and TS send reply, in block order.
    ASSERT_EQ(load_u32(&f[12], kChassisOrder), 16u + 204 + 136);
    r582_vid_param_t vr{};
    ASSERT_TRUE(r582_decode(f.subspan(16, 204), kChassisOrder, vr));
    EXPECT_EQ(vr.head.paramId, 0x0A030002u);
    EXPECT_EQ(vr.head.index, p);
    EXPECT_EQ(vr.vidEncBitRate, 30000000u);
    EXPECT_EQ(vr.vidEncGopLen, 24u);
    EXPECT_EQ(vr.vidEncIDR, 3u);
    EXPECT_EQ(vr.vidEncGopStrMax, 3u);
    EXPECT_EQ(vr.vidCodingMode, 4u);
    EXPECT_EQ(load_u32(&f[16 + 204], kChassisOrder), 0x0A050002u);

    EXPECT_EQ(reg.get("D7ctrl4", D7CTRL_BITRATE), 30000000);
    EXPECT_EQ(reg.get("Multiscreen4", MSCTRL_V_VBR_TARGET_VALUE), 30);
    EXPECT_EQ(reg.get("Multiscreen4", MSCTRL_MULTI_SCREEN_MODE), 4);
    EXPECT_EQ(reg.get("Multiscreen4", MSCTRL_V0_RES_W + 9 * 5), 640);
    EXPECT_EQ(reg.get("sysconfig0", SYSCONFIG_CONFIGB), 22);
    EXPECT_EQ(reg.get("fpgaconfig", FPGACONFIG_O_V_0_PID + 4), 0x200);
    EXPECT_EQ(reg.get("D7ctrl4", D7CTRL_PCR_VIDEO_PID_SAME_ENA), 1);
    EXPECT_EQ(out_video_pid[4].load(), 0x200u);
    // The stored TS receive block changed nothing.
    EXPECT_EQ(dst_video_pid[4].load(), kR582NullPid);
}

}  // namespace
}  // namespace r582::test
