// Containers sent by the scripted chassis over the simulated mailbox reach
// the card's modules, and the reply carries what they kept.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/comm/r582_link.h"
#include "app_r582/comm/tskCmdProc.h"
#include "app_r582/startup/main.h"
#include "app_r582/audio/audioalc.h"
#include "app_r582/bypass/bypass.h"
#include "app_r582/sysrun/sysrun.h"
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
#include "tests/app_r582/comm/blocks/block_fixture.h"
#include "tests/app_r582/comm/blocks/card_registry.h"
#include "tests/app_r582/comm/blocks/expected_sets.h"
#include "tests/app_r582/comm/card_answers.h"

namespace r582::test {
namespace {

using namespace r582::plat;
using Bytes = std::vector<std::uint8_t>;

void no_task_start(int) {}

template <class S>
void set(S& s, std::uint16_t type, std::uint32_t index) {
    // Only the head is stamped here. The block is not sealed yet, so its fields may still change
    // until the caller seals it.
    r582_stamp(s, type, R582_DIR_SET, index);
}

// Blocks are sealed in the chassis's order, as its card module does.
template <class S>
Bytes chassis_bytes(S& s) {
    // The seal is stored in the structure itself, hence the non-const reference, and must be in
    // place before the encoder copies the bytes out. Only the outermost structure is sealed here;
    // blocks inside a container have to be sealed by the caller beforehand.
    r582_seal(s, kChassisOrder);
    Bytes b(sizeof(S));
    r582_encode(s, b, kChassisOrder);
    return b;
}

// Unchanged blocks travel as the chassis stores them, direction 0, and are
// passed over.
void stored_copies(r582_port_param_t& pc, std::uint32_t p) { stamp_port_blocks(pc, p, R582_DIR_STORED); }

// Runs the real link thread against a simulated FPGA whose mailbox the scripted peer drives from
// the other side. The module writes of the card end up in reg, while its replies come back through
// the CardAnswers object. Card state carries over from one exchange to the next within a test, so
// the order of the containers matters.
class LinkToModules : public ::testing::Test {
protected:
    void SetUp() override {
        set_time_scale(20);
        set_log_sink([](const std::string&) {});
        // The block state is global and outlives a fixture, so it is cleared before the card
        // starts and again in TearDown.
        r582_block_state_reset();
        model = FpgaModel::create();
        install_mailbox(*model);
        // The backend has to be in place before the device is opened, or the handle would not lead
        // to this model.
        set_fpga_backend(&model->backend());
        h = fpga_open_new("/dev/fpga", 4096);
        ASSERT_NE(h, nullptr);
        win = std::make_unique<ChassisWindow>(*model);
        peer = std::make_unique<ChassisPeer>(*win);
        card = std::make_unique<CardAnswers>(*model, *peer);
        // The link layer is pointed at the registry before the link thread exists, so even the
        // first module writes are recorded.
        glb_link_layer = reg.link();
        // A write is made for the card's next frame: an answer, or an idle
        // report whose status watch writes too.
        reg.set_tagger([] { return std::uint32_t(r582_send_flag()); });
        // Both counters are global too. They get fixed values before the thread starts, because
        // tags and answer flags are derived from them.
        r582_set_last_rcv_flag(0);
        r582_set_send_flag(1);
        m = cmdproc_create_on(h, no_task_start);
        ASSERT_NE(m, nullptr);
        // Marked while the link thread is not yet running, so that nothing it sends can come
        // before the mark.
        card->mark();
        cmdproc_pthread_start(m, 15);
        // Scaled milliseconds that last 30 s: time a loaded host may take.
        ASSERT_TRUE(peer->echo_handshake(std::int64_t(30000 * time_scale())));
        ASSERT_TRUE(card->first_frame());  // the configuration notice
    }
    void TearDown() override {
        // The thread goes first, since it uses m, the link layer and the device handle that the
        // next steps take away. The handle is then closed while its backend is still installed.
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
        // A test may stop the link early and TearDown stops it again; a pthread may be joined only
        // once.
        if (stopped) return;
        r582::core::module_request_quit(&m->head);
        pthread_join(m->tid, nullptr);
        stopped = true;
    }
    // The card's answer to a frame (idle reports passed over); answer_tag
    // becomes the tag of the writes made for it: the card's counter before
    // it announced the answer.
    std::optional<Bytes> exchange(const Bytes& frame) {
        card->send(frame);
        auto a = card->answer();
        // No answer leaves answer_tag at its former value, so callers must check the result before
        // they use the tag.
        if (!a) return std::nullopt;
        // Only the low byte counts back, and it wraps without borrowing from the high byte: flag
        // 0x0205 gives tag 0x0204, and 0x0200 gives 0x02FF.
        answer_tag = std::uint32_t((a->flag & 0xFF00) | ((a->flag - 1) & 0xFF));
        return a->bytes;
    }

    card_registry reg;
    std::unique_ptr<FpgaModel> model;
    fpga_handle h = nullptr;
    std::unique_ptr<ChassisWindow> win;
    std::unique_ptr<ChassisPeer> peer;
    std::unique_ptr<CardAnswers> card;
    cmdproc_obj* m = nullptr;
    bool stopped = false;
    std::uint32_t answer_tag = 0;
};

// Reply block ids of a reply container, in order.
std::vector<std::uint32_t> reply_ids(std::span<const std::uint8_t> f) {
    std::vector<std::uint32_t> ids;
    // The length at offset 12 covers the whole container including its 16-byte head, so a reply
    // without blocks has length 16 and yields an empty list.
    std::uint32_t len = load_u32(&f[12], kChassisOrder);
    // Blocks follow each other without gaps, each with its id at offset 0 and its own length, head
    // included, at offset 12. With a 204-byte video reply first, pos goes from 16 to 220. The
    // bound makes sure a full block head fits before it is read.
    for (std::size_t pos = 16; pos + 16 <= len;) {
        ids.push_back(load_u32(&f[pos], kChassisOrder));
        pos += load_u32(&f[pos + 12], kChassisOrder);
    }
    return ids;
}

// Three changed blocks travel among stored ones to port 4. The test checks both ends: the values
// in the reply and those the modules hold.
TEST_F(LinkToModules, PortContainerOfAMultiScreenPort) {
    const std::uint32_t p = 4;
    auto pc = std::make_unique<r582_port_param_t>();
    *pc = {};
    // Every block starts as a stored copy, and the set() calls below turn just three of them into
    // changes. In the opposite order the copies would overwrite the direction again.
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
    // The same PID as the video's, which is what makes the PCR_VIDEO_PID_SAME_ENA flag come out as
    // 1 below.
    pc->IpsndParams.tsPcrPid = 0x200;
    // Sealing waits until the last field of each block is written, and precedes the container's
    // own seal in chassis_bytes.
    r582_seal(pc->VidParams, kChassisOrder);
    r582_seal(pc->MultiScreenParams, kChassisOrder);
    r582_seal(pc->IpsndParams, kChassisOrder);
    r582_stamp(*pc, R582_SET_CMD, R582_DIR_SET, p);

    auto a = exchange(chassis_bytes(*pc));
    ASSERT_TRUE(a);
    // The multi-screen block is set too but has no reply block, so the container is 16 + 204 + 136
    // = 356 bytes long.
    std::span<const std::uint8_t> f(*a);
    // Video reply and TS send reply, in block order.
    ASSERT_EQ(load_u32(&f[12], kChassisOrder), 16u + 204 + 136);
    r582_vid_param_t vr{};
    ASSERT_TRUE(r582_decode(f.subspan(16, 204), kChassisOrder, vr));
    EXPECT_EQ(vr.head.paramId, 0x0A030002u);
    EXPECT_EQ(vr.head.index, p);
    // The reply carries the kept value, not the requested one: 50000000 was asked for and 30000000
    // remains.
    EXPECT_EQ(vr.vidEncBitRate, 30000000u);
    EXPECT_EQ(vr.vidEncGopLen, 24u);
    EXPECT_EQ(vr.vidEncIDR, 3u);
    EXPECT_EQ(vr.vidEncGopStrMax, 3u);
    EXPECT_EQ(vr.vidCodingMode, 4u);
    EXPECT_EQ(load_u32(&f[16 + 204], kChassisOrder), 0x0A050002u);

    EXPECT_EQ(reg.get("D7ctrl4", D7CTRL_BITRATE), 30000000);
    EXPECT_EQ(reg.get("Multiscreen4", MSCTRL_V_VBR_TARGET_VALUE), 30);
    // The module's mode is one above the block's, so 3 arrives as 4.
    EXPECT_EQ(reg.get("Multiscreen4", MSCTRL_MULTI_SCREEN_MODE), 4);
    // Ids of one rendition lie nine apart from those of the next, so + 9 * 5 is the width of
    // rendition 5.
    EXPECT_EQ(reg.get("Multiscreen4", MSCTRL_V0_RES_W + 9 * 5), 640);
    EXPECT_EQ(reg.get("sysconfig0", SYSCONFIG_CONFIGB), 22);
    EXPECT_EQ(reg.get("fpgaconfig", FPGACONFIG_O_V_0_PID + 4), 0x200);
    EXPECT_EQ(reg.get("D7ctrl4", D7CTRL_PCR_VIDEO_PID_SAME_ENA), 1);
    EXPECT_EQ(out_video_pid[4].load(), 0x200u);
    // The stored TS receive block changed nothing.
    EXPECT_EQ(dst_video_pid[4].load(), kR582NullPid);
}

// The system container has to come first, because its bypass flag decides how the later receive
// block of port 2 is treated.
TEST_F(LinkToModules, SystemThenPortContainersWithEveryBlockSet) {
    auto sc = std::make_unique<r582_sys_container_t>();
    *sc = {};
    auto& cs = sc->cardSysParam;
    set(cs, R582_SYS_PARAM_CMD, 0);
    cs.slotNo = 2;
    // One bit per port: bit 2 marks port 2 as pass-through and reads back as 4.
    cs.bypass_flag = 1u << 2;
    // All groups and both halves get the same 7, so the value expected in Logoctrl9 does not
    // depend on which of them port 9 belongs to.
    for (int g = 0; g < 3; ++g) cs.configA[g] = cs.configB[g] = 7;
    cs.set_fpga_sys_rate = 100000000;
    r582_seal(cs, kChassisOrder);
    r582_stamp(*sc, R582_SET_CMD, R582_DIR_SET, 0);
    auto a = exchange(chassis_bytes(*sc));
    ASSERT_TRUE(a);
    // Length 16 is the bare container head: a system block is answered without a reply block.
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
    // Sealed after the field changes above, since stamp_port_blocks ran before them.
    seal_port_container(*pc, p, kChassisOrder);
    a = exchange(chassis_bytes(*pc));
    ASSERT_TRUE(a);
    // One video, four audio, one TS send, one TS receive and one statistical multiplex reply. The
    // logo block is applied but not answered, and neither is the refused multi-screen block.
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
    // Offered on purpose although the port passes through: the checks at the end expect that
    // neither dst_video_pid[2] nor the D7ctrl2 PID has taken it.
    rc->TsRcvParams.dst_v_pid = 0x70;
    r582_seal(rc->TsRcvParams, kChassisOrder);
    r582_stamp(*rc, R582_SET_CMD, R582_DIR_SET, 2);
    a = exchange(chassis_bytes(*rc));
    ASSERT_TRUE(a);
    EXPECT_EQ(reply_ids(*a), std::vector<std::uint32_t>{0x0A060002});
    stop();

    EXPECT_EQ(reg.get("D7ctrl9", D7CTRL_BITRATE), 300000);
    // The loudness asked for was -60, and the module keeps -45 at the id offset by the port
    // number.
    EXPECT_EQ(reg.get("audioalc", ALC_TARGET_LOUDNESS + 9), -45);
    // The loudness ports form a bit mask, so port 9 alone gives 1 << 9 = 512.
    EXPECT_EQ(reg.get("audioalc", ALC_PORT_NUMBER), 1 << 9);
    EXPECT_EQ(reg.get("fpgaconfig", FPGACONFIG_O_V_0_PID + 9), 0x300);
    // The two PIDs of the receive block part ways: dst_v_pid goes to the channel module, rcvVidPid
    // to the elementary stream parser.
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
    // Port 8 is the nearest multi-screen port below 9, so the refused block must not have landed
    // in its module.
    EXPECT_EQ(reg.touched().count({"Multiscreen8", MSCTRL_MULTI_SCREEN_MODE}), 0u);
    EXPECT_EQ(reg.touched().count({"D7ctrl2", D7CTRL_V_PID}), 0u);
}


Bytes system_container(const r582_sys_param_config_t& b) {
    auto sc = std::make_unique<r582_sys_container_t>();
    *sc = {};
    // The block is copied before it is sealed, which leaves the caller's own block unchanged.
    sc->cardSysParam = b;
    r582_seal(sc->cardSysParam, kChassisOrder);
    r582_stamp(*sc, R582_SET_CMD, R582_DIR_SET, 0);
    return chassis_bytes(*sc);
}

// Only `change` sets a block; the stored copies are sealed too, so nothing
// but their direction keeps them out.
Bytes port_container(std::uint32_t p, const std::function<void(r582_port_param_t&)>& change) {
    auto pc = std::make_unique<r582_port_param_t>();
    *pc = {};
    stored_copies(*pc, p);
    // The change comes after the stored copies, which would otherwise overwrite it, and before the
    // seals, which have to cover it.
    change(*pc);
    seal_port_container(*pc, p, kChassisOrder);
    return chassis_bytes(*pc);
}

// The k-th reply block of a reply container.
std::span<const std::uint8_t> reply_block(std::span<const std::uint8_t> f, std::size_t k) {
    // Steps over k blocks by their own lengths, starting behind the container head. The reply must
    // hold more than k blocks, as nothing here checks the end.
    std::size_t pos = 16;
    for (; k > 0; --k) pos += load_u32(&f[pos + 12], kChassisOrder);
    return f.subspan(pos, load_u32(&f[pos + 12], kChassisOrder));
}

// The video reply is what the channel module kept after clamping.
void video_reply_is_read_back(const card_registry& reg, std::span<const std::uint8_t> f, int p) {
    r582_vid_param_t r{};
    ASSERT_TRUE(r582_decode(reply_block(f, 0), kChassisOrder, r));
    EXPECT_EQ(r.head.index, std::uint32_t(p));
    const std::pair<int, std::uint32_t> back[] = {
        {D7CTRL_BITRATE, r.vidEncBitRate},        {D7CTRL_GOP_SIZE, r.vidEncGopLen},
        {D7CTRL_IDR_FRE, r.vidEncIDR},            {D7CTRL_MAX_M, r.vidEncGopStrMax},
        {D7CTRL_MIN_M, r.vidEncGopStrMin},        {D7CTRL_ENCODER_TYPE, r.vidEncoderType},
        {D7CTRL_SCENE_CHANGE_DETECT, r.vidSceneChangeDetection},
        {D7CTRL_CODING_MODE, r.vidCodingMode}};
    // The registry holds signed values and the reply unsigned ones, hence the cast; the id is
    // printed to tell which pair differs.
    for (auto [id, v] : back) EXPECT_EQ(std::uint32_t(reg.get(d7(p), id)), v) << id;
}

// A zero reply names its block and index only.
void reply_index_is(std::span<const std::uint8_t> f, std::uint32_t index) {
    // The index sits at offset 8 of the block head, so it can be read without decoding the body.
    EXPECT_EQ(load_u32(&reply_block(f, 0)[8], kChassisOrder), index);
}

constexpr std::uint32_t kVidReply = 0x0A030002, kAudReply = 0x0A040002,
                        kSndReply = 0x0A050002, kRcvReply = 0x0A060002,
                        kSmcReply = 0x0A0E0002;

// One container per row, one block changed in it: the modules get exactly
// the row's writes, and the reply carries the row's blocks.
TEST_F(LinkToModules, EachBlockSetsExactlyItsParameters) {
    using Reply = std::span<const std::uint8_t>;
    // An empty want means the container must cause no module write at all, an empty reply means a
    // bare head, and a null kept means there is nothing further to check.
    struct Row {
        const char* what;
        Bytes frame;
        touched_set want;
        std::vector<std::uint32_t> reply;
        std::function<void(Reply)> kept;
    };
    // The card is not restarted between rows, so this block must stay in the first row: the
    // pass-through row relies on its flag.
    auto sys = sys_block();
    sys.bypass_flag = 1u << 2;  // port 2 passes through from here on
    auto vid_ordinary = vid_block(5);
    vid_ordinary.vidEncBitRate = 50000000;  // above the channel's maximum
    vid_ordinary.vidEncGopStrMax = 12;
    auto vid_ms = vid_block(4);
    vid_ms.vidEncBitRate = 100000;  // below the channel's minimum
    auto aud = aud_block(3, 1);
    aud.audAlcMode = 1;  // track 1 carries no loudness control
    auto logo = set_block<r582_logo_param_t>(R582_LOGO_CMD, 11);
    for (int i = 0; i < 6; ++i) logo.logoOpacity[i] = 10;
    logo.logoPosX[5] = -5000;
    logo.logoOpacity[3] = 250;
    auto smc = set_block<r582_statmux_param_t>(R582_STATMUX_CMD, 3);
    smc.statmuxABRBitrate = 4000000;
    smc.statmuxWeight = 50;
    smc.statmuxMode = 1;
    // Differs from smc in the mode alone, so the later row shows the switch going off for the same
    // port.
    auto smc_off = smc;
    smc_off.statmuxMode = 0;
    auto ms = multi_screen_block(8, 2);
    ms.width[3] = 10;
    touched_set vid_ms_want = video_channel_set(4);
    vid_ms_want.merge(multi_screen_video_set(4));

    const Row rows[] = {
        {"card system", system_container(sys), system_set(), {},
         [&](Reply) {
             EXPECT_EQ(reg.get("fpgaconfig", FPGACONFIG_SYS_BR), 200000000);
             EXPECT_EQ(reg.get("bypass", BYPASS_PORT_FLG), 4);
             EXPECT_EQ(reg.get("sysconfig0", SYSCONFIG_CONFIGA), 38);
             EXPECT_EQ(reg.get("Logoctrl5", LOGOCTRL_SYSCONFIG), 35);
         }},
        {"control", port_container(6, [](r582_port_param_t& pc) {
             // A control block is answered with a bare head and writes to no module, even with
             // reboot requested.
             pc.CtlParams = set_block<r582_ctl_param_t>(R582_CTL_CMD, 6);
             pc.CtlParams.reboot = 1;
             pc.CtlParams.netIpAddr = 0x0A000001;
         }), {}, {}, nullptr},
        {"video, ordinary port", port_container(5, [&](r582_port_param_t& pc) {
             pc.VidParams = vid_ordinary;
         }), video_channel_set(5), {kVidReply},
         [&](Reply f) {
             EXPECT_EQ(reg.get(d7(5), D7CTRL_BITRATE), 30000000);
             // The block asked for 12, and the module keeps 8.
             EXPECT_EQ(reg.get(d7(5), D7CTRL_MAX_M), 8);
             video_reply_is_read_back(reg, f, 5);
         }},
        {"video, multi-screen port", port_container(4, [&](r582_port_param_t& pc) {
             pc.VidParams = vid_ms;
         }), vid_ms_want, {kVidReply},
         [&](Reply f) {
             EXPECT_EQ(reg.get(d7(4), D7CTRL_BITRATE), 300000);
             EXPECT_EQ(reg.get("Multiscreen4", MSCTRL_V_VBR_TARGET_VALUE), 20);
             video_reply_is_read_back(reg, f, 4);
         }},
        {"audio", port_container(3, [&](r582_port_param_t& pc) { pc.AudParams[1] = aud; }),
         audio_track1_set(3), {kAudReply},
         [&](Reply f) {
             EXPECT_EQ(reg.get(d7(3), D7CTRL_A_OUTPUT1_DELAY), -120);
             // An audio index holds the port in the low half and the track in the high half: port
             // 3, track 1 is 0x10003.
             reply_index_is(f, 3 | 1u << 16);
         }},
        {"TS send", port_container(5, [](r582_port_param_t& pc) {
             pc.IpsndParams = snd_block(5, 0x100, 0x100);
         }), ts_send_set(5), {kSndReply},
         [&](Reply f) {
             EXPECT_EQ(reg.get("fpgaconfig", FPGACONFIG_O_V_0_PID + 5), 0x100);
             EXPECT_EQ(reg.get(d7(5), D7CTRL_PCR_VIDEO_PID_SAME_ENA), 1);
             reply_index_is(f, 5);
         }},
        {"TS receive, transcoding port", port_container(1, [](r582_port_param_t& pc) {
             pc.TsRcvParams = rcv_block(1);
         }), transcoding_set(1), {kRcvReply},
         [&](Reply f) {
             EXPECT_EQ(reg.get(d7(1), D7CTRL_V_PID), 0x40);
             EXPECT_EQ(reg.get("esparse", ES_PARSE_VID0_PID + 1), 0x1000);
             reply_index_is(f, 1);
         }},
        {"TS receive, pass-through port", port_container(2, [](r582_port_param_t& pc) {
             pc.TsRcvParams = rcv_block(2);
         }), pass_through_set(2), {kRcvReply},
         [&](Reply f) {
             EXPECT_EQ(reg.get("bypass", BYPASS_PORT0_NUMBER + 2), 0x30);
             EXPECT_EQ(dst_video_pid[2].load(), kR582NullPid);
             reply_index_is(f, 2);
         }},
        {"logo", port_container(11, [&](r582_port_param_t& pc) { pc.LogoParams = logo; }),
         logo_set(11), {},
         [&](Reply) {
             EXPECT_EQ(reg.get("Logoctrl11", LOGOCTRL_DST_X0 + 5), -1920);
             EXPECT_EQ(reg.get("Logoctrl11", LOGOCTRL_OPACITY0 + 3), 100);
         }},
        {"statistical multiplex on", port_container(3, [&](r582_port_param_t& pc) {
             pc.StatmuxParams = smc;
         }), statmux_set(3), {kSmcReply},
         [&](Reply f) {
             EXPECT_EQ(reg.get("esget", ES_GET_SMC_WEIGHT0 + 3), 35);
             EXPECT_EQ(reg.get("esget", ES_GET_SMC_MODE0 + 3), 1);
             EXPECT_EQ(r582_global_smc_onoff.load(), 1);
             reply_index_is(f, 3);
         }},
        {"statistical multiplex off", port_container(3, [&](r582_port_param_t& pc) {
             pc.StatmuxParams = smc_off;
         }), statmux_set(3), {kSmcReply},
         [&](Reply f) {
             EXPECT_EQ(reg.get("esget", ES_GET_SMC_MODE0 + 3), 0);
             EXPECT_EQ(r582_global_smc_onoff.load(), 0);
             reply_index_is(f, 3);
         }},
        {"multi-screen, multi-screen port", port_container(8, [&](r582_port_param_t& pc) {
             pc.MultiScreenParams = ms;
         }), multi_screen_set(8), {},
         [&](Reply) {
             EXPECT_EQ(reg.get("Multiscreen8", MSCTRL_MULTI_SCREEN_MODE), 3);
             EXPECT_EQ(reg.get("Multiscreen8", MSCTRL_V0_RES_W + 9 * 3), 60);
             // Port 8 writes CONFIGA of sysconfig1, whereas port 4 in the first test writes
             // CONFIGB of sysconfig0.
             EXPECT_EQ(reg.get("sysconfig1", SYSCONFIG_CONFIGA), 17);
         }},
        {"multi-screen, ordinary port", port_container(5, [](r582_port_param_t& pc) {
             pc.MultiScreenParams = multi_screen_block(5, 1);
         }), {}, {}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Drops the previous row's records before the new frame goes out, so they cannot count
        // towards this row.
        reg.clear();
        auto a = exchange(row.frame);
        // Without an answer there is neither a tag nor a reply to compare, so the test ends here;
        // a mere mismatch below lets the remaining rows run.
        ASSERT_TRUE(a);
        // The card wrote everything before it answered.
        EXPECT_EQ(reg.touched_tagged(answer_tag), row.want);
        EXPECT_EQ(reply_ids(*a), row.reply);
        if (row.kept) row.kept(*a);
    }
}

}  // namespace
}  // namespace r582::test
