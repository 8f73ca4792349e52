/*
 * Supplies test data in two halves: builders that fill command blocks with fixed values, and
 * functions that list the (module, id) pairs expected to be written. The sets have the same type
 * as card_registry::touched() returns, so the two can be compared directly. They hold no values,
 * so a wrong value written to the right id does not show in them. Module names must match those
 * card_registry registers, and many ids are formed as a base plus a port, group or slot index,
 * which relies on consecutive numbering in the module headers.
 */
#include "tests/app_r582/comm/blocks/expected_sets.h"

#include "app_r582/audio/audioalc.h"
#include "app_r582/bypass/bypass.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/fpga/pcr_rebuild/pcr_rebuild.h"
#include "app_r582/smc/esget/esget.h"
#include "tests/app_r582/comm/blocks/block_fixture.h"

namespace r582::test {

// The same spelling as in the card_registry constructor. Entries match by string, so both must
// change together.
std::string d7(int p) { return "D7ctrl" + std::to_string(p); }

// ---- blocks -------------------------------------------------------------------

r582_sys_param_config_t sys_block() {
    auto b = set_block<r582_sys_param_config_t>(R582_SYS_PARAM_CMD, 0);
    b.slotNo = 3;
    // One pass per group, matching the three sysconfig modules and the group loop in system_set.
    for (int g = 0; g < 3; ++g) {
        b.configA[g] = b.configB[g] = 8;
        b.Anum[g] = 15;
        b.Bnum[g] = 3;
        b.statmuxVideoBitrate[g] = 15000000;
        b.statmuxMaxBitrate[g] = 5000000;
        b.statmuxMinBitrate[g] = 1000000;
        b.statmuxSourcePattern[g] = 1;
    }
    b.card_reset_manner = 2;
    b.input_error_process = 1;
    b.output_error_process = 1;
    b.statmuxChannelNumber = 1;
    b.pcr_rebuild_ena = 1;
    b.chip_read_vdc_adc_ctl = 1;
    b.set_fpga_sys_rate = 200000000;
    b.set_o_sys_rate_ctl = 1;
    return b;
}

r582_vid_param_t vid_block(int port) {
    auto b = set_block<r582_vid_param_t>(R582_VID_CMD, std::uint32_t(port));
    b.vidCapSel = 1;
    b.vidUnlockCtrl = 2;
    b.vidEncoderType = 1;
    b.vidEncBitRate = 8000000;
    b.vidEncRes = 11;
    // Differs from vidEncGopStrMin, which is 1 below, so swapping the two would change the values
    // written.
    b.vidEncGopStrMax = 3;
    b.vidEncGopLen = 12;
    b.vidCodingMode = 2;
    b.vidEncRateCtrl = 1;
    b.vidSceneChangeDetection = 1;
    b.vidEncIDR = 5;
    b.vidMpeg2Profile = 3;
    b.vidMpeg2Level = 4;
    b.vidETEDelay = 4000;
    b.vidEncGopStrMin = 1;
    b.vidEncSetFr = 2;
    b.vidVBRTargetValue = 20;
    return b;
}

r582_aud_param_t aud_block(int port, int track) {
    // The port goes in the low 16 bits and the track above them: port 5, track 1 gives 0x10005.
    auto b = set_block<r582_aud_param_t>(R582_AUD_CMD,
                                         std::uint32_t(port) | std::uint32_t(track) << 16);
    b.audEncOnoff = 1;
    b.audOutputStandard = 3;
    b.audEncBR = 9;
    b.audEncVol = 20;
    b.audEncChan = 2;
    b.audEncSR = 1;
    b.audAlignedPES = 4;
    // This and audDelay are negative, unlike the other values set here.
    b.audTargetLoudness = -23;
    b.audAACMode = 1;
    b.audDelay = -120;
    return b;
}

r582_ts_snd_param_t snd_block(int port, std::uint32_t vid, std::uint32_t pcr) {
    auto b = set_block<r582_ts_snd_param_t>(R582_TS_SND_CMD, std::uint32_t(port));
    // The caller picks both PIDs, so one builder serves the case where video and PCR share a PID
    // and the case where they differ.
    b.tsVidPid = vid;
    b.tsPcrPid = pcr;
    b.tsPipPid = 0x300;
    b.tsAud0Pid = 0x110;
    b.tsAud1Pid = 0x111;
    b.tsAud2Pid = 0x112;
    // Gives 0x200 to 0x204. There are five entries here, against the six screens in
    // multi_screen_block.
    for (int k = 0; k < 5; ++k) b.multiScreenVideoPid[k] = 0x200 + std::uint32_t(k);
    return b;
}

r582_ts_rcv_param_t rcv_block(int port) {
    auto b = set_block<r582_ts_rcv_param_t>(R582_TS_RCV_CMD, std::uint32_t(port));
    b.rcvVidPid = 0x1000;
    b.rcvPcrPid = 0x1001;
    b.rcvAudPid[0] = 0x1002;
    b.rcvAudPid[1] = 0x1003;
    b.rcvAudPid[2] = 0x1004;
    b.rcvVidFormat = 27;
    b.rcvAudFormat[0] = 4;
    b.rcvAudFormat[1] = 15;
    b.bypass_port_number = 0x30;
    b.dst_v_pid = 0x40;
    b.dst_pcr_pid = 0x41;
    b.dst_a_pid[0] = 0x42;
    b.dst_a_pid[1] = 0x43;
    // Each step adds one to both 16-bit halves: word 0 is 0x00600050, word 1 is 0x00610051 and
    // word 6 is 0x00660056. Seven words thus carry fourteen distinct halves, the same number as
    // the PCR_REBUILD_OTREH_PID entries per port in transcoding_set.
    for (int i = 0; i < 7; ++i) b.es_pass_pid[i] = 0x00600050u + std::uint32_t(i) * 0x00010001u;
    // All six entries name the block's own port.
    for (int i = 0; i < 6; ++i) b.src_info[i] = std::uint32_t(port);
    return b;
}

r582_multi_screen_param_t multi_screen_block(int port, std::uint32_t mode) {
    auto b = set_block<r582_multi_screen_param_t>(R582_MULTI_SCREEN_CMD, std::uint32_t(port));
    // Only width (352 to 357) and bitrate (1000000 to 6000000) vary by screen. A mix-up between
    // screens shows in those two, not in the fields that repeat.
    for (int k = 0; k < 6; ++k) {
        b.width[k] = 352 + std::uint32_t(k);
        b.height[k] = 288;
        b.bitrate[k] = 1000000 * std::uint32_t(k + 1);
        b.cabac[k] = 1;
        b.profile[k] = 2;
        b.level[k] = 20;
        b.gopStr[k] = 3;
        b.res[k] = 17;
        b.codingMode[k] = 2;
    }
    b.multi_screen_mode = mode;
    b.video_pcr_en = 1;
    return b;
}

// ---- expected sets --------------------------------------------------------------

touched_set system_set() {
    // Covers the whole card, so it takes no port: single ids first, then those per group, then
    // those per port.
    touched_set want;
    add(want, "fpgaconfig", {FPGACONFIG_BRD_SLOT, FPGACONFIG_PCR_REBUILD_ENA, FPGACONFIG_SYS_BR,
                             FPGACONFIG_SEY_SYS_RATE_CTRL});
    add(want, "sysrun", {SYSRUN_OUTPUT_PROCESS, SYSRUN_INPUT_PROCESS, SYSRUN_FIRMWARE_RELOAD,
                         SYSRUN_BYPASS_FLG});
    add(want, "bypass", {BYPASS_PORT_FLG});
    add(want, "esparse", {ES_PARSE_PORT_BYPASS});
    add(want, "esget", {ES_GET_SMC_SYS_MODE});
    // In esget and sysrun the group is added to the id, so group 2 uses ES_GET_CONFIGA0 + 2. For
    // sysconfig the group is in the module name and the ids stay the same.
    for (int g = 0; g < 3; ++g) {
        add(want, "esget", {ES_GET_CONFIGA_USED0 + g, ES_GET_CONFIGB_USED0 + g, ES_GET_CONFIGA0 + g,
                            ES_GET_CONFIGB0 + g, ES_GET_SMC0_MIN_BITRATE + g,
                            ES_GET_SMC0_MAX_BITRATE + g, ES_GET_SMC0_SYS_BITRATE + g,
                            ES_GET_SMC0_SOURCEPATTERN + g});
        add(want, "sysrun", {SYSRUN_CONFIG_A_USED0 + g, SYSRUN_CONFIG_B_USED0 + g,
                             SYSRUN_CONFIG_A0 + g, SYSRUN_CONFIG_B0 + g});
        add(want, "sysconfig" + std::to_string(g),
            {SYSCONFIG_A_USED, SYSCONFIG_B_USED, SYSCONFIG_CONFIGA, SYSCONFIG_CONFIGB});
    }
    // One block reaches all 24 ports, with one id in each Logoctrl and one in each D7ctrl module.
    for (int p = 0; p < 24; ++p) {
        add(want, "Logoctrl" + std::to_string(p), {LOGOCTRL_SYSCONFIG});
        add(want, d7(p), {D7CTRL_READ_VDC_ADC_CTRL});
    }
    return want;
}

// A port is addressed in two ways here. D7ctrl has a module per port, so the name carries p and
// the ids are fixed, while esget, fpgaconfig and sysrun are shared and add p to the id. Port 5
// therefore gives D7ctrl5 with D7CTRL_BITRATE, but esget with ES_GET_VID_ONOFF0 + 5.
touched_set video_channel_set(int p) {
    touched_set s;
    add(s, d7(p), {D7CTRL_PRE_PROCESSOR, D7CTRL_ENC_ONOFF, D7CTRL_BITRATE, D7CTRL_GOP_SIZE,
                   D7CTRL_IDR_FRE, D7CTRL_MAX_M, D7CTRL_MIN_M, D7CTRL_ENCODER_TYPE,
                   D7CTRL_SCENE_CHANGE_DETECT, D7CTRL_CODING_MODE, D7CTRL_RATE_CONTROL,
                   D7CTRL_STD, D7CTRL_V_OUTPUT_FRAMERATE, D7CTRL_ASPECT_RATIO,
                   D7CTRL_V_UNLOCK_CONTROL, D7CTRL_AVC_PROFILE, D7CTRL_AVC_LEVEL, D7CTRL_CABAC,
                   D7CTRL_MPEG2_PROFILE, D7CTRL_MPEG2_LEVEL, D7CTRL_CLOSED_GOP,
                   D7CTRL_V_AFD_INPUT_MODE, D7CTRL_V_AFD_CODE, D7CTRL_V_ETE_DELAY,
                   D7CTRL_V_VBR_TARGET_VALUE, D7CTRL_PRINT, D7CTRL_FPGA_ASPECT});
    add(s, "esget", {ES_GET_VID_ONOFF0 + p});
    add(s, "fpgaconfig", {FPGACONFIG_V_0_ON_OFF + p, FPGACONFIG_V_0_FPGA_ASPECT_FR + p});
    add(s, "sysrun", {SYSRUN_V0_ONOFF + p, SYSRUN_V0_LOSS_CTL + p});
    return s;
}

// Meaningful only for ports divisible by 4, since card_registry creates no other Multiscreen
// modules. These ids carry no screen number; the V0 to V5 ones are in multi_screen_set.
touched_set multi_screen_video_set(int p) {
    touched_set s;
    add(s, "Multiscreen" + std::to_string(p),
        {MSCTRL_PRE_PROCESSOR, MSCTRL_VIDEO_ONOFF, MSCTRL_GOP_SIZE, MSCTRL_IDR_FREQUENCY,
         MSCTRL_ENCODER_TYPE, MSCTRL_SCENE_CHANGE_DETECT, MSCTRL_RATE_CONTROL_MODE,
         MSCTRL_ASPECT_RATIO, MSCTRL_MPEG2_PROFILE, MSCTRL_MPEG2_LEVEL, MSCTRL_CLOSED_GOP,
         MSCTRL_AFD_INPUT_MODE, MSCTRL_AFD_CODE, MSCTRL_ETE_DELAY, MSCTRL_UNLOCK_CONTROL,
         MSCTRL_V_VBR_TARGET_VALUE});
    return s;
}

touched_set audio_track1_set(int p) {
    touched_set s;
    add(s, d7(p), {D7CTRL_A_ENC1_ONOFF, D7CTRL_A_OUTPUT1_TYPE, D7CTRL_A_OUTPUT1_BR,
                   D7CTRL_A_OUTPUT1_VOLUME, D7CTRL_A_OUTPUT1_ALIGNED_PES,
                   D7CTRL_A_OUTPUT1_DELAY, D7CTRL_A_OUTPUT1_CHAN, D7CTRL_A_AAC1_MODE});
    add(s, "fpgaconfig", {FPGACONFIG_V_0_A1_ON_OFF + p});
    // Not offset by p, so the entry is the same for every port and appears once when sets of
    // several ports are merged.
    add(s, "audioalc", {ALC_PORT_NUMBER});
    return s;
}

touched_set ts_send_set(int p) {
    touched_set s;
    add(s, "fpgaconfig", {FPGACONFIG_O_V_0_PID + p, FPGACONFIG_O_PCR_0_PID + p,
                          FPGACONFIG_O_A0_0_PID + p, FPGACONFIG_O_A1_0_PID + p,
                          FPGACONFIG_O_PIP_0_PID + p});
    // Expected whether or not the two PIDs are equal, because the set tells that the id was
    // written and not with what value.
    add(s, d7(p), {D7CTRL_PCR_VIDEO_PID_SAME_ENA});
    return s;
}

touched_set transcoding_set(int p) {
    touched_set s;
    add(s, "esparse", {ES_PARSE_VID0_PID + p, ES_PARSE_DST0_V_PID + p, ES_PARSE_PCR0_PID + p,
                       ES_PARSE_DST0_PCR_PID + p, ES_PARSE_VID0_TYPE + p, ES_PARSE_AUD0_0_PID + p,
                       ES_PARSE_DST0_A0_PID + p, ES_PARSE_AUD1_0_PID + p,
                       ES_PARSE_DST0_A1_PID + p});
    add(s, "pcrRebuild", {PCR_REBUILD_VIDEO_PID + p, PCR_REBUILD_PCR_PID + p});
    // Fourteen ids per port, laid end to end: port 0 takes offsets 0 to 13 and port 2 takes 28 to
    // 41, so ports do not overlap.
    for (int i = 0; i < 14; ++i) add(s, "pcrRebuild", {PCR_REBUILD_OTREH_PID + 14 * p + i});
    // Keeps the stride of 14 but lists six ids, so port 1 covers offsets 14 to 19.
    for (int i = 0; i < 6; ++i) add(s, "pcrRebuild", {PCR_REBUILD_SRC_PORT_INFO0 + 14 * p + i});
    add(s, "sysrun", {SYSRUN_V0_RCV_PID + p, SYSRUN_V0_DST_PID + p, SYSRUN_PCR0_DST_PID + p});
    add(s, d7(p), {D7CTRL_V_PID, D7CTRL_PCR_PID, D7CTRL_IN_V_TYPE, D7CTRL_A_INPUT0_PID,
                   D7CTRL_A_INPUT0_TYPE, D7CTRL_A_INPUT1_PID, D7CTRL_A_INPUT1_TYPE});
    add(s, "esget", {ES_GET_VID_TYPE0 + p});
    return s;
}

touched_set pass_through_set(int p) {
    touched_set s;
    // The same setting is expected in three modules, each with its own base id and the same port
    // offset.
    add(s, "esparse", {ES_PARSE_BYPASS_PORT0_NUMBER + p});
    add(s, "bypass", {BYPASS_PORT0_NUMBER + p});
    add(s, "sysrun", {SYSRUN_BYPASS0_PORT_NUM + p});
    return s;
}

touched_set logo_set(int p) {
    touched_set s;
    const std::string m = "Logoctrl" + std::to_string(p);
    // These five settings are expected for six consecutive slots, with i added to the slot 0 id.
    for (int i = 0; i < 6; ++i)
        add(s, m, {LOGOCTRL_DST_X0 + i, LOGOCTRL_DST_Y0 + i, LOGOCTRL_SHOW_ENABLE0 + i,
                   LOGOCTRL_OPACITY0 + i, LOGOCTRL_LOGO_TYPE0 + i});
    // No slot index is added, so these four are expected for slot 0 alone.
    add(s, m, {LOGOCTRL_DST_W0, LOGOCTRL_PLAY_MODE0, LOGOCTRL_SPEED0, LOGOCTRL_LOOP_COUNT0});
    return s;
}

touched_set statmux_set(int p) {
    touched_set s;
    // These are per-port ids, easily confused with the per-group ones in system_set:
    // ES_GET_SMC_MIN_BITRATE0 + p here, ES_GET_SMC0_MIN_BITRATE + g there.
    add(s, "esget", {ES_GET_SMC_MIN_BITRATE0 + p, ES_GET_SMC_MAX_BITRATE0 + p,
                     ES_GET_SMC_BITRATE0 + p, ES_GET_SMC_WEIGHT0 + p, ES_GET_SMC_MODE0 + p});
    return s;
}

// Joins the mode and per-screen ids of one Multiscreen module with the sysconfig entry of its half
// chip. Port 8 expects SYSCONFIG_CONFIGA in sysconfig1, and port 12 expects SYSCONFIG_CONFIGB
// there because 12 % 8 is 4.
touched_set multi_screen_set(int p) {
    touched_set s;
    const std::string m = "Multiscreen" + std::to_string(p);
    add(s, m, {MSCTRL_MULTI_SCREEN_MODE, MSCTRL_VIDEO_PCR_PID_SAME});
    // Takes in every id between the two ends, both included. It depends on their order in the
    // module header: an id inserted between them becomes expected as well.
    for (int id = MSCTRL_V0_BITRATE; id <= MSCTRL_V5_GOPSTR; ++id) add(s, m, {id});
    // Each chip serves eight ports, four per half.
    add(s, "sysconfig" + std::to_string(p / 8), {p % 8 == 0 ? SYSCONFIG_CONFIGA : SYSCONFIG_CONFIGB});
    return s;
}

}  // namespace r582::test
