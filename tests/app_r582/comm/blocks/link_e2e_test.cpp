// Containers sent by the scripted chassis over the simulated mailbox reach
// the card's modules, and the reply carries what they kept.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/comm/r582_link.h"
#include "app_r582/comm/tskCmdProc.h"
#include "app_r582/core/main.h"
#include "app_r582/audio/audioalc.h"
#include "app_r582/core/bypass/bypass.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/smc/esget/esget.h"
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

// Unchanged blocks travel as the chassis stores them, direction 0, and are
// passed over.
void stored_copies(r582_port_param_t& pc, std::uint32_t p) { stamp_port_blocks(pc, p, R582_DIR_STORED); }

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
        stop();
        cmdproc_destroy(m);
        glb_link_layer = nullptr;
        fpga_close(h);
        set_fpga_backend(nullptr);
        set_log_sink({});
        set_time_scale(1);
        r582_block_state_reset();
    }
    // Ends the link thread, so its records can be read.
    void stop() {
        if (stopped) return;
        r582::core::module_request_quit(&m->head);
        pthread_join(m->tid, nullptr);
        stopped = true;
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
    bool stopped = false;
};

// Reply block ids of a reply container, in order.
std::vector<std::uint32_t> reply_ids(std::span<const std::uint8_t> f) {
    std::vector<std::uint32_t> ids;
    std::uint32_t len = load_u32(&f[12], kChassisOrder);
    for (std::size_t pos = 16; pos + 16 <= len;) {
        ids.push_back(load_u32(&f[pos], kChassisOrder));
        pos += load_u32(&f[pos + 12], kChassisOrder);
    }
    return ids;
}

TEST_F(LinkToModules, PortContainerOfAMultiScreenPort) {
    const std::uint32_t p = 4;
    auto pc = std::make_unique<r582_port_param_t>();
    *pc = {};
    stored_copies(*pc, p);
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

TEST_F(LinkToModules, SystemThenPortContainersWithEveryBlockSet) {
    auto sc = std::make_unique<r582_sys_container_t>();
    *sc = {};
    auto& cs = sc->cardSysParam;
    set(cs, R582_SYS_PARAM_CMD, 0);
    cs.slotNo = 2;
    cs.bypass_flag = 1u << 2;
    for (int g = 0; g < 3; ++g) cs.configA[g] = cs.configB[g] = 7;
    cs.set_fpga_sys_rate = 100000000;
    r582_seal(cs, kChassisOrder);
    r582_stamp(*sc, R582_SET_CMD, R582_DIR_SET, 0);
    auto a = exchange(chassis_bytes(*sc));
    ASSERT_TRUE(a);
    EXPECT_EQ(load_u32(&(*a)[12], kChassisOrder), 16u);
    EXPECT_EQ(reg.get("fpgaconfig", FPGACONFIG_SYS_BR), 100000000);
    EXPECT_EQ(reg.get("bypass", BYPASS_PORT_FLG), 4);

    // An ordinary port with every block changed.
    const std::uint32_t p = 9;
    auto pc = std::make_unique<r582_port_param_t>();
    *pc = {};
    stamp_port_blocks(*pc, p, R582_DIR_SET);  // its multi-screen block is refused: not such a port
    pc->VidParams.vidEncBitRate = 100000;  // below the channel's minimum
    pc->AudParams[0].audAlcMode = 1;
    pc->AudParams[0].audTargetLoudness = -60;
    pc->IpsndParams.tsVidPid = 0x300;
    pc->TsRcvParams.rcvVidPid = 0x1100;
    pc->TsRcvParams.dst_v_pid = 0x60;
    pc->LogoParams.logoPosY[2] = -2000;
    pc->StatmuxParams.statmuxMode = 2;
    seal_port_container(*pc, p, kChassisOrder);
    a = exchange(chassis_bytes(*pc));
    ASSERT_TRUE(a);
    std::vector<std::uint32_t> want = {0x0A030002, 0x0A040002, 0x0A040002, 0x0A040002,
                                       0x0A040002, 0x0A050002, 0x0A060002, 0x0A0E0002};
    EXPECT_EQ(reply_ids(*a), want);
    r582_vid_param_t vr{};
    ASSERT_TRUE(r582_decode(std::span<const std::uint8_t>(*a).subspan(16, 204), kChassisOrder, vr));
    EXPECT_EQ(vr.vidEncBitRate, 300000u);

    // A pass-through port takes only its bypass port number.
    auto rc = std::make_unique<r582_port_param_t>();
    *rc = {};
    stored_copies(*rc, 2);
    set(rc->TsRcvParams, R582_TS_RCV_CMD, 2);
    rc->TsRcvParams.bypass_port_number = 0x50;
    rc->TsRcvParams.dst_v_pid = 0x70;
    r582_seal(rc->TsRcvParams, kChassisOrder);
    r582_stamp(*rc, R582_SET_CMD, R582_DIR_SET, 2);
    a = exchange(chassis_bytes(*rc));
    ASSERT_TRUE(a);
    EXPECT_EQ(reply_ids(*a), std::vector<std::uint32_t>{0x0A060002});
    stop();

    EXPECT_EQ(reg.get("D7ctrl9", D7CTRL_BITRATE), 300000);
    EXPECT_EQ(reg.get("audioalc", ALC_TARGET_LOUDNESS + 9), -45);
    EXPECT_EQ(reg.get("audioalc", ALC_PORT_NUMBER), 1 << 9);
    EXPECT_EQ(reg.get("fpgaconfig", FPGACONFIG_O_V_0_PID + 9), 0x300);
    EXPECT_EQ(reg.get("D7ctrl9", D7CTRL_V_PID), 0x60);
    EXPECT_EQ(reg.get("esparse", ES_PARSE_VID0_PID + 9), 0x1100);
    EXPECT_EQ(reg.get("Logoctrl9", LOGOCTRL_DST_Y0 + 2), -1080);
    EXPECT_EQ(reg.get("Logoctrl9", LOGOCTRL_SYSCONFIG), 7);
    EXPECT_EQ(reg.get("esget", ES_GET_SMC_MODE0 + 9), 2);
    EXPECT_EQ(r582_global_smc_onoff.load(), 1);
    EXPECT_EQ(reg.get("bypass", BYPASS_PORT0_NUMBER + 2), 0x50);
    EXPECT_EQ(bypass_port_number[2].load(), 0x50u);
    EXPECT_EQ(dst_video_pid[2].load(), kR582NullPid);
    EXPECT_EQ(dst_video_pid[9].load(), 0x60u);
    EXPECT_EQ(reg.touched().count({"Multiscreen8", MSCTRL_MULTI_SCREEN_MODE}), 0u);
    EXPECT_EQ(reg.touched().count({"D7ctrl2", D7CTRL_V_PID}), 0u);
}

}  // namespace
}  // namespace r582::test
