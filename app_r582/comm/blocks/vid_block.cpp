// Video block: encoder settings of one output port.
#include "app_r582/comm/blocks/block_common.h"
#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/comm/blocks/blocks.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/smc/esget/esget.h"
#include "platform/common/log.h"
#include "platform/common/road.h"

R582_REPORT_LEVEL(1);

namespace r582::blocks {
namespace {

using S = r582_vid_param_t;
// Gives the address of the reader for one member, so the tables below can be constants built from
// member names.
template <auto M>
constexpr auto F = &word<S, M>;

// Multi-screen ports first; the VBR target follows separately after its
// message.
constexpr row<S> kMultiScreen[] = {
    {F<&S::vidPreprocessor>, ms_param(MSCTRL_PRE_PROCESSOR)},
    {F<&S::vidCapSel>, ms_param(MSCTRL_VIDEO_ONOFF)},
    {F<&S::vidEncGopLen>, ms_param(MSCTRL_GOP_SIZE)},
    {F<&S::vidEncIDR>, ms_param(MSCTRL_IDR_FREQUENCY)},
    {F<&S::vidEncoderType>, ms_param(MSCTRL_ENCODER_TYPE)},
    {F<&S::vidSceneChangeDetection>, ms_param(MSCTRL_SCENE_CHANGE_DETECT)},
    {F<&S::vidEncRateCtrl>, ms_param(MSCTRL_RATE_CONTROL_MODE)},
    {F<&S::vidAspectRatio>, ms_param(MSCTRL_ASPECT_RATIO)},
    {F<&S::vidMpeg2Profile>, ms_param(MSCTRL_MPEG2_PROFILE)},
    {F<&S::vidMpeg2Level>, ms_param(MSCTRL_MPEG2_LEVEL)},
    {F<&S::vidMpeg2CloseGop>, ms_param(MSCTRL_CLOSED_GOP)},
    {F<&S::vidAfdInputMode>, ms_param(MSCTRL_AFD_INPUT_MODE)},
    {F<&S::vidAfdCode>, ms_param(MSCTRL_AFD_CODE)},
    {F<&S::vidETEDelay>, ms_param(MSCTRL_ETE_DELAY)},
    {F<&S::vidUnlockCtrl>, ms_param(MSCTRL_UNLOCK_CONTROL)},
};

// Every port. IDR and STD are written twice, as the chassis has always seen.
constexpr row<S> kEveryPort[] = {
    {F<&S::vidPreprocessor>, d7_param(D7CTRL_PRE_PROCESSOR)},
    {F<&S::vidCapSel>, {mod::esget, ES_GET_VID_ONOFF0, true}},
    {F<&S::vidCapSel>, {mod::fpgaconfig, FPGACONFIG_V_0_ON_OFF, true}},
    {F<&S::vidCapSel>, d7_param(D7CTRL_ENC_ONOFF)},
    {F<&S::vidCapSel>, {mod::sysrun, SYSRUN_V0_ONOFF, true}},
    {F<&S::vidEncBitRate>, d7_param(D7CTRL_BITRATE)},
    {F<&S::vidEncGopLen>, d7_param(D7CTRL_GOP_SIZE)},
    {F<&S::vidEncIDR>, d7_param(D7CTRL_IDR_FRE)},
    {F<&S::vidEncGopStrMax>, d7_param(D7CTRL_MAX_M)},
    {F<&S::vidEncGopStrMin>, d7_param(D7CTRL_MIN_M)},
    {F<&S::vidEncoderType>, d7_param(D7CTRL_ENCODER_TYPE)},
    {F<&S::vidSceneChangeDetection>, d7_param(D7CTRL_SCENE_CHANGE_DETECT)},
    {F<&S::vidCodingMode>, d7_param(D7CTRL_CODING_MODE)},
    {F<&S::vidEncRateCtrl>, d7_param(D7CTRL_RATE_CONTROL)},
    {F<&S::vidEncRes>, d7_param(D7CTRL_STD)},
    {F<&S::vidEncSetFr>, d7_param(D7CTRL_V_OUTPUT_FRAMERATE)},
    {F<&S::vidAspectRatio>, d7_param(D7CTRL_ASPECT_RATIO)},
    {F<&S::vidUnlockCtrl>, d7_param(D7CTRL_V_UNLOCK_CONTROL)},
    {F<&S::vidUnlockCtrl>, {mod::sysrun, SYSRUN_V0_LOSS_CTL, true}},
    {F<&S::vidAvcProfile>, d7_param(D7CTRL_AVC_PROFILE)},
    {F<&S::vidAvcLevel>, d7_param(D7CTRL_AVC_LEVEL)},
    {F<&S::vidEncIDR>, d7_param(D7CTRL_IDR_FRE)},
    {F<&S::vidEncCabac>, d7_param(D7CTRL_CABAC)},
    {F<&S::vidMpeg2Profile>, d7_param(D7CTRL_MPEG2_PROFILE)},
    {F<&S::vidMpeg2Level>, d7_param(D7CTRL_MPEG2_LEVEL)},
    {F<&S::vidMpeg2CloseGop>, d7_param(D7CTRL_CLOSED_GOP)},
    {F<&S::vidEncRes>, d7_param(D7CTRL_STD)},
    {F<&S::vidAfdInputMode>, d7_param(D7CTRL_V_AFD_INPUT_MODE)},
    {F<&S::vidAfdCode>, d7_param(D7CTRL_V_AFD_CODE)},
    {F<&S::vidETEDelay>, d7_param(D7CTRL_V_ETE_DELAY)},
    {F<&S::vidVBRTargetValue>, d7_param(D7CTRL_V_VBR_TARGET_VALUE)},
    {F<&S::vidPrint>, d7_param(D7CTRL_PRINT)},
    {F<&S::vidFpgaSetAspectRatio>, d7_param(D7CTRL_FPGA_ASPECT)},
    {F<&S::vidEncSetFr>, {mod::fpgaconfig, FPGACONFIG_V_0_FPGA_ASPECT_FR, true}},
};

// Read back into the reply, after the channel module's clamping.
struct readback {
    // An id of the d7ctrl module, paired with the reply member that receives its value.
    int id;
    std::uint32_t S::*field;
};
// Only these members are filled from the registry by vidParamUpdate. A setting that the module may
// adjust needs a row here if the chassis is to see the adjusted value.
constexpr readback kReply[] = {
    {D7CTRL_BITRATE, &S::vidEncBitRate},
    {D7CTRL_GOP_SIZE, &S::vidEncGopLen},
    {D7CTRL_IDR_FRE, &S::vidEncIDR},
    {D7CTRL_MAX_M, &S::vidEncGopStrMax},
    {D7CTRL_MIN_M, &S::vidEncGopStrMin},
    {D7CTRL_ENCODER_TYPE, &S::vidEncoderType},
    {D7CTRL_SCENE_CHANGE_DETECT, &S::vidSceneChangeDetection},
    {D7CTRL_CODING_MODE, &S::vidCodingMode},
};

// Prints the values as they arrived in the block, before anything is written. The casts match the
// signed format, so a field of 0xFFFFFFFF shows as -1.
void log_values(const S& b, int p) {
    LOG_DBG("vidParamSet:%s\n", name_of(mod::d7ctrl, p).s);
    LOG_DBG("vidEncBitRate:%d\n", int(b.vidEncBitRate));
    LOG_DBG("vidEncGopLen:%d\n", int(b.vidEncGopLen));
    LOG_DBG("vidEncIDR:%d\n", int(b.vidEncIDR));
    LOG_DBG("vidEncGopStrMax:%d\n", int(b.vidEncGopStrMax));
    LOG_DBG("vidEncGopStrMin:%d\n", int(b.vidEncGopStrMin));
    LOG_DBG("vidEncoderType:%d\n", int(b.vidEncoderType));
    LOG_DBG("vidSceneChangeDetection:%d\n", int(b.vidSceneChangeDetection));
    LOG_DBG("vidCodingMode:%d\n", int(b.vidCodingMode));
    LOG_DBG("vidEncRateCtrl:%d\n", int(b.vidEncRateCtrl));
    LOG_DBG("vidEncRes:%d\n", int(b.vidEncRes));
    LOG_DBG("vidAspectRatio:%d\n", int(b.vidAspectRatio));
    LOG_DBG("avc: profile %d, level %d, IDRfre %d, Cabac %d\n", int(b.vidAvcProfile),
            int(b.vidAvcLevel), int(b.vidEncIDR), int(b.vidEncCabac));
    LOG_DBG("channel %d, afd_input_mode %d, afd_code %d\n", p, int(b.vidAfdInputMode),
            int(b.vidAfdCode));
    LOG_DBG("channel %d, ete_delay set value = %d\n", p, int(b.vidETEDelay));
    LOG_DBG("channel %d, VBR Target QP set value = %d\n", p, int(b.vidVBRTargetValue));
}

}  // namespace

// Refuses a port out of range before the first mark or write. A multi-screen port then gets both
// tables, its own first and the common one after it, while other ports get just the common one.
// The return value is the index as received, which is what the reply is built from.
int vidParamSet(pthread_link_handle link, const S& b) {
    int p = port_of(b.head.index);
    if (p >= kR582Ports) return -1;
    r582::plat::road_mark("card link", p, std::int64_t(b.vidEncBitRate));
    writer w(link, p);
    log_values(b, p);
    if (is_multi_screen_port(p)) {
        w.rows(b, kMultiScreen);
        LOG_ERR("channel %d, VBR Target QP set value = %d\n", p, int(b.vidVBRTargetValue));
        // Kept out of kMultiScreen so that it follows the message above. The same field also goes
        // to the channel module through kEveryPort, so a multi-screen port holds it in two places.
        w.set(ms_param(MSCTRL_V_VBR_TARGET_VALUE), std::int32_t(b.vidVBRTargetValue));
    }
    w.rows(b, kEveryPort);
    // The first mark carries the bitrate from the block, this one the bitrate read back from the
    // registry after the rows are written. Comparing the two shows whether the value changed on
    // the way. The test spares the extra registry read when nobody is watching.
    if (r582::plat::road_watched())
        r582::plat::road_mark("video block", p, w.get(mod::d7ctrl, p, D7CTRL_BITRATE));
    // Comes after both tables, so one apply covers the whole block.
    w.apply();
    return int(b.head.index);
}

// Uses the write order of vidParamSet, and a field is listed once per row. On a multi-screen port
// vidCapSel therefore appears five times: once from kMultiScreen and four times from kEveryPort.
// The separate multi-screen VBR write is not a row and is not listed.
void vid_fields(field_list& out, int p) {
    if (is_multi_screen_port(p)) list_rows(out, p, kMultiScreen);
    list_rows(out, p, kEveryPort);
}

// Builds the reply from what the registry holds now, not from the request, so it has to run after
// vidParamSet. There is no range check here: index must be one that vidParamSet accepted.
int vidParamUpdate(pthread_link_handle link, std::span<std::uint8_t> sendData,
                   std::uint32_t index) {
    // The lambda captures link and index by reference, so it must not be kept beyond this call.
    return put_reply<S>(sendData, R582_VID_CMD, index, [&](S& r) {
        writer w(link, port_of(index));
        // Reads go through the derived port, while the reply itself is given the index as passed
        // in.
        for (const readback& x : kReply)
            r.*x.field = std::uint32_t(w.get(mod::d7ctrl, w.port(), x.id));
    });
}

}  // namespace r582::blocks
