// Blocks, containers and records of the chassis link, one definition for the
// card and the chassis module. Every field is a 32-bit word (texts: four
// characters per word, kept as the side's memory bytes), so the host layout
// equals the wire layout; the checks below hold it there. Frames are still
// built and read field by field through r582_put / r582_get, never by
// copying a host struct.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "protocol/r582_wire.h"

// Block types: the high half of paramId.
enum r582_block_type : std::uint16_t {
    // These values travel in paramId, so both ends must agree on them. A new type with a structure
    // of its own also needs a case in r582_block_size, or it is reported as a bare 16-byte header.
    R582_GET_CMD = 0x0A00,
    R582_SET_CMD = 0x0A01,
    R582_CTL_CMD = 0x0A02,
    R582_VID_CMD = 0x0A03,
    R582_AUD_CMD = 0x0A04,
    R582_TS_SND_CMD = 0x0A05,
    R582_TS_RCV_CMD = 0x0A06,
    R582_STATE_CMD = 0x0A07,
    R582_UPDATA_CMD = 0x0A08,
    R582_CONFIG_DSP = 0x0A09,
    R582_SYS_PARAM_CMD = 0x0A0A,
    R582_SHELL_CMD = 0x0A0B,
    R582_LOGO_CMD = 0x0A0C,
    R582_LOG_TRANS_CMD = 0x0A0D,
    R582_STATMUX_CMD = 0x0A0E,
    R582_MULTI_SCREEN_CMD = 0x0A0F,
    R582_BYPASS_STAT_CMD = 0x0A10,
};

// Direction: the low half of paramId.
enum r582_direction : std::uint16_t {
    R582_DIR_STORED = 0,  // stored copy or command
    R582_DIR_SET = 1,     // set by the chassis
    R582_DIR_REPLY = 2,   // reply of the card
};

constexpr std::uint32_t r582_param_id(std::uint16_t type, std::uint16_t dir) {
    // The cast keeps the shift in unsigned 32-bit arithmetic, and the shift binds tighter than the
    // or. R582_VID_CMD with R582_DIR_SET gives 0x0A030001.
    return std::uint32_t(type) << 16 | dir;
}

// Command codes of the file-update, log and shell records.
enum r582_trans_cmd : std::uint32_t {
    R582_TRANS_START = 257,
    R582_TRANS_END = 258,
    R582_TRANS_DATA = 261,
    R582_SHELL_REBOOT = 262,
    R582_SHELL_RELOAD_FIRMWARE = 263,
    R582_SHELL_CLEAR_CC = 264,
    R582_SHELL_NOP = 265,
    R582_SHELL_CLEAR_LOGO = 266,
    R582_SHELL_GET_LOG = 267,
};

enum r582_ack_error : std::uint32_t {
    R582_ACK_OK = 0,
    R582_ACK_REFUSED = 1,
    R582_ACK_MD5_ERROR = 2,
    R582_ACK_CHECKSUM_ERROR = 3,
};

// Leads the blocks, containers and command records; r582_stamp and r582_struct_sum need it as a
// member named head. checkSum must stay the second word, because r582_struct_sum relies on that
// position. As r582_stamp fills it, paramLen counts the whole structure, these 16 bytes included.
struct r582_param_head_t {
    std::uint32_t paramId;
    std::uint32_t checkSum;
    std::uint32_t index;
    std::uint32_t paramLen;
};

struct r582_ctl_param_t {
    r582_param_head_t head;
    std::uint32_t slotNo, reboot, factorySet, netIpAddr, netMask;
    std::uint32_t netMac[2];
    std::uint32_t netGetWay;
};

struct r582_vid_param_t {
    r582_param_head_t head;
    std::uint32_t vidEncCtrl, vidPrint, vidCapSel, vidUnlockCtrl, vidTestPattern, vidCapTBC;
    std::uint32_t vidCapReserve[1];
    std::uint32_t vidEncoderType, vidEncBitRate, vidEncRes, vidEncGopStrMax, vidEncGopLen,
        vidCodingMode, vidEncRateCtrl, vidSceneChangeDetection, vidAspectRatio, vidAvcProfile,
        vidAvcLevel, vidEncIDR, vidEncCabac, vidMpeg2Profile, vidMpeg2Level, vidMpeg2CloseGop,
        vidEncChromaFormat, vidEncEncMode, vidEncCodecDelay, vidPassDelay, vidPreprocessor,
        vidAfdInputMode, vidAfdCode, vidETEDelay;
    // Signed, so it travels through put_i32 and get_i32. Changing the type here also changes which
    // overload of Putter and Getter is picked.
    std::int32_t vidInputPcrAdjust;
    std::uint32_t vidFpgaSetAspectRatio, vidSuperBitDept, vidSuperChromaFormat, vidEncGopStrMin,
        vidEncSetFr, vidVBRTargetValue;
    // Room for growth without moving later blocks. A new word placed before this array must take
    // one element from it to keep the size at 204, and both the offset check and the field list
    // have to follow.
    std::uint32_t vidEncReserve[9];
};

struct r582_aud_param_t {
    r582_param_head_t head;
    // A port holds four of these blocks in a row, so one word added here would move the blocks
    // behind them in r582_port_param_t by 16 bytes.
    std::uint32_t audEncCtrl, audEncOnoff, audInputStandard, audOutputStandard, audLr, audLsrs,
        audClfe, audEncBR, audEncVol, audEncChan, audEncSR;
    std::uint32_t reserve0;
    std::uint32_t audAlignedPES, audAlcMode;
    std::int32_t audTargetLoudness;
    std::uint32_t audLoudnessMode, audAACMode;
    std::int32_t audDelay;
    std::uint32_t audEncReserve[10];
};

struct r582_ts_snd_param_t {
    r582_param_head_t head;
    std::uint32_t tsSndCtrl, tsPcrPid, tsVidPid, tsPipPid, vidDelay, tsAud0Pid, tsAud1Pid,
        tsAud2Pid, tsAud3Pid, tsAud0Delay, tsAud1Delay, tsAud2Delay, tsAud3Delay;
    std::uint32_t reserve0;
    std::uint32_t psi_set;
    std::uint32_t multiScreenVideoPid[5];
    std::uint32_t reserve[10];
};

struct r582_ts_rcv_param_t {
    r582_param_head_t head;
    std::uint32_t rcvVidPid, rcvPcrPid;
    std::uint32_t rcvAudPid[4];
    std::uint32_t rcvVidFormat;
    std::uint32_t rcvAudFormat[4];
    std::uint32_t is_exist_pat;
    std::uint32_t rcvAudDescriptorTag[4];
    std::uint32_t bypass_port_number;
    std::uint32_t rcvEsLength[4];
    std::uint32_t rcvEsInfo[40];
    std::uint32_t psi_changed, dst_v_pid, dst_pcr_pid;
    std::uint32_t dst_a_pid[4];
    std::uint32_t es_pass_pid[7];
    std::uint32_t src_info[6];
};

struct r582_logo_param_t {
    r582_param_head_t head;
    // Stored array by array, not logo by logo: the six logoOnoff words come first, then six
    // logoWidth words, and so on. Seven such arrays take 168 bytes, which puts logoDtW at 184.
    std::uint32_t logoOnoff[6], logoWidth[6], logoHeight[6];
    std::int32_t logoPosX[6], logoPosY[6];
    std::uint32_t logoType[6], logoOpacity[6];
    std::uint32_t logoDtW, logoScrollMode, logoScrollSpeed, logoDisplayMode;
    std::uint32_t logoDisplayTimeH[3], logoDisplayTimeM[3], logoDisplayTimeS[3],
        logoDisplayDuration[3];
    std::uint32_t logoLoopCount, logoDownLoad;
    std::uint32_t reserve[12];
};

struct r582_multi_screen_param_t {
    r582_param_head_t head;
    // Nine arrays of six words, again one whole array after another, 216 bytes in all.
    std::uint32_t width[6], height[6], bitrate[6], cabac[6], profile[6], level[6], gopStr[6],
        res[6], codingMode[6];
    std::uint32_t multi_screen_mode, video_pcr_en;
    std::uint32_t reserve[16];
};

struct r582_statmux_param_t {
    r582_param_head_t head;
    std::uint32_t statmuxPort, statmuxABRMaxBitrate, statmuxABRMinBitrate, statmuxABRBitrate,
        statmuxWeight, statmuxMode;
    std::uint32_t reserve[7];
};

struct r582_sys_param_config_t {
    r582_param_head_t head;
    std::uint32_t slotNo;
    std::uint32_t configA[3], configB[3], Anum[3], Bnum[3];
    std::uint32_t bypass_flag;
    std::uint32_t statmuxVideoBitrate[3];
    std::uint32_t log_sav_ena;
    std::uint32_t reserve0[5];
    std::uint32_t sys_out_rate, card_reset_manner, firmware_reload_manner;
    std::uint32_t reserve1;
    std::uint32_t input_error_process, output_error_process, statmuxChannelNumber;
    std::uint32_t statmuxChannel[3], statmuxMaxBitrate[3], statmuxMinBitrate[3],
        statmuxSysBitrate[3], statmuxSourcePattern[3];
    std::uint32_t pcr_rebuild_ena, chip_fail_alarm_enable, chip_read_vdc_adc_ctl,
        set_fpga_sys_rate, set_o_sys_rate_ctl;
};

// Port container: one per output port.
struct r582_port_param_t {
    // The container has a header of its own, and the blocks inside keep theirs. The inner headers
    // are ordinary content to the container's checksum, so seal the inner blocks first: changing
    // an inner checkSum afterwards changes the words the outer sum covers.
    r582_param_head_t head;
    r582_ctl_param_t CtlParams;
    r582_vid_param_t VidParams;
    r582_aud_param_t AudParams[4];
    r582_ts_snd_param_t IpsndParams;
    r582_ts_rcv_param_t TsRcvParams;
    r582_logo_param_t LogoParams;
    r582_multi_screen_param_t MultiScreenParams;
    r582_statmux_param_t StatmuxParams;
};

// System container: the card system block behind a container header.
struct r582_sys_container_t {
    r582_param_head_t head;
    r582_sys_param_config_t cardSysParam;
};

// Has no header, so it can be written with r582_put but not stamped or sealed. It only appears as
// an array element inside r582_sys_stat_t.
struct r582_sys_stat_port_extend_t {
    std::uint32_t logo_info[6];
    std::uint32_t video_o_cc, audio1_i_cc, audio1_o_cc, d7_i_o_status, byPassVidFormat;
};

struct r582_sys_stat_t {
    r582_param_head_t head;
    std::uint32_t encFirmwareVersion, softVersion, fpgaVersion, firmwareVersion;
    std::uint32_t inputRes[24], inputFramerate[24];
    std::uint32_t statMux_v_bitrate[3];
    std::uint32_t fpga_ddr_err_flg;
    // sdiVerActive has 20 elements while its neighbours have 24, so a loop over 24 ports must not
    // index it with the same bound.
    std::uint32_t sdiVerActive[20], sdiClc16Line[24], vid_o_bitrate[24], aud0_o_bitrate[24],
        vidEncLock[24], vidEncStd[24];
    std::uint32_t reserve0, cpuClock, sys_out_rate;
    std::int32_t temperature0, temperature1;
    std::uint32_t aud1_o_bitrate[24], aud2_o_bitrate[24], aud3_o_bitrate[24], video_i_cc[24],
        audio0_o_cc[24], audio0_i_cc[24];
    // A char array is copied as bytes instead of being converted word by word. Its length must
    // stay a multiple of 4, or the next word would need padding and the host layout would no
    // longer match the wire.
    char kernel_ver[16];  // card memory order, not reversed
    std::uint32_t d7_work_status, d7_config_err;
    std::uint32_t vid_i_bitrate[24], vid_enc_delay[24], audio0_i_bitrate[24],
        audio1_i_bitrate[24], pcr_i_bitrate[24];
    std::uint32_t td7_vld_rat[3], td7_sys_rat[3];
    std::uint32_t pcr_rebuild_err_flg, bypass_psi_change;
    r582_sys_stat_port_extend_t port_extend_state[24];
    std::uint32_t skipped_bytes[24], input_underflow_counter[24], reserve[24];
};

// One of 24 entries in r582_bypass_stat_t, without a header. The two texts take their full 32
// bytes on the wire whatever their length words say, so the offsets behind them are fixed.
struct r582_bypass_espass_t {
    std::uint32_t bypass_program_number, bypass_program_map_PID, bypass_PCR_PID;
    std::uint32_t bypass_server_name_length;
    char bypass_server_name[32];  // reversed per word by the card before sending
    std::uint32_t bypass_server_provider_length;
    char bypass_server_provider[32];
    std::uint32_t bypass_video_pid, bypass_audio0_pid, bypass_audio1_pid;
    std::uint32_t bypass_ts_pid[5], bypass_ts_stream_type[5];
    std::uint32_t bypass_ts_count;
    std::uint32_t bypass_es_info[5];
};

struct r582_bypass_stat_t {
    r582_param_head_t head;
    r582_bypass_espass_t bypass_stat[24];
    std::uint32_t reserve[24];
};

// Card image the chassis keeps per slot.
struct r582_sys_param_t {
    // At 53828 bytes this is a large object for a stack, and r582_struct_sum allocates a second
    // buffer of that size to sum it.
    r582_param_head_t head;
    r582_port_param_t port_param[24];
    r582_sys_stat_t SysStat;
    r582_sys_param_config_t cardSysParam;
    r582_bypass_stat_t bypassStat;
};

// File update and log upload frames: this header, then sendLen data bytes.
struct r582UpdataCmd {
    // sendLen counts bytes outside this structure. r582_stamp therefore sets paramLen to 40, and
    // r582_struct_sum covers the record but not the data behind it.
    r582_param_head_t head;
    std::uint32_t cmd, fileType, fileSize, cnt, error, sendLen;
};
// Not a prefix of r582UpdataCmd: only head and cmd share offsets. cnt is at 20 here and at 28 in
// the command, error at 24 instead of 32, so one must not be read as the other.
struct r582UpdataCmdAck {
    r582_param_head_t head;
    std::uint32_t cmd, cnt, error;
};
// Log upload frames share the update records' layout.
using r582LogTransCmd = r582UpdataCmd;
using r582LogTransCmdAck = r582UpdataCmdAck;
// Shell command: this record, then one argument word for 263 and 266.
struct r582RebootCmd {
    // The argument word is not part of the type, so sizeof stays 20 with or without it, and the
    // sender and receiver of 263 and 266 have to handle it separately.
    r582_param_head_t head;
    std::uint32_t cmd;
};
using r582RebootCmdAck = r582RebootCmd;

// ---- layout checks ------------------------------------------------------

#define R582_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f)

// A size check catches padding and added or lost words; the offset checks pin chosen fields so
// that a shift shows up near its cause. Two neighbours of equal size between pinned fields can
// still be swapped unnoticed, as the checks do not cover each member.
static_assert(sizeof(r582_param_head_t) == 16);
R582_AT(r582_param_head_t, checkSum, 4);
R582_AT(r582_param_head_t, index, 8);
R582_AT(r582_param_head_t, paramLen, 12);

static_assert(sizeof(r582_ctl_param_t) == 48);
R582_AT(r582_ctl_param_t, slotNo, 16);
R582_AT(r582_ctl_param_t, netMac, 36);
R582_AT(r582_ctl_param_t, netGetWay, 44);

static_assert(sizeof(r582_vid_param_t) == 204);
R582_AT(r582_vid_param_t, vidCapReserve, 40);
R582_AT(r582_vid_param_t, vidEncoderType, 44);
R582_AT(r582_vid_param_t, vidEncBitRate, 48);
R582_AT(r582_vid_param_t, vidMpeg2CloseGop, 104);
R582_AT(r582_vid_param_t, vidETEDelay, 136);
R582_AT(r582_vid_param_t, vidInputPcrAdjust, 140);
R582_AT(r582_vid_param_t, vidFpgaSetAspectRatio, 144);
R582_AT(r582_vid_param_t, vidEncGopStrMin, 156);
R582_AT(r582_vid_param_t, vidVBRTargetValue, 164);
// 168 plus nine reserved words of 4 bytes gives the 204 checked above.
R582_AT(r582_vid_param_t, vidEncReserve, 168);

static_assert(sizeof(r582_aud_param_t) == 128);
R582_AT(r582_aud_param_t, audEncSR, 56);
R582_AT(r582_aud_param_t, audAlignedPES, 64);
R582_AT(r582_aud_param_t, audTargetLoudness, 72);
R582_AT(r582_aud_param_t, audDelay, 84);
R582_AT(r582_aud_param_t, audEncReserve, 88);

static_assert(sizeof(r582_ts_snd_param_t) == 136);
R582_AT(r582_ts_snd_param_t, tsAud0Pid, 36);
R582_AT(r582_ts_snd_param_t, tsAud3Delay, 64);
R582_AT(r582_ts_snd_param_t, psi_set, 72);
R582_AT(r582_ts_snd_param_t, multiScreenVideoPid, 76);
R582_AT(r582_ts_snd_param_t, reserve, 96);

static_assert(sizeof(r582_ts_rcv_param_t) == 340);
R582_AT(r582_ts_rcv_param_t, rcvVidFormat, 40);
R582_AT(r582_ts_rcv_param_t, is_exist_pat, 60);
R582_AT(r582_ts_rcv_param_t, bypass_port_number, 80);
R582_AT(r582_ts_rcv_param_t, rcvEsInfo, 100);
R582_AT(r582_ts_rcv_param_t, psi_changed, 260);
R582_AT(r582_ts_rcv_param_t, dst_a_pid, 272);
R582_AT(r582_ts_rcv_param_t, es_pass_pid, 288);
R582_AT(r582_ts_rcv_param_t, src_info, 316);

static_assert(sizeof(r582_logo_param_t) == 304);
R582_AT(r582_logo_param_t, logoPosX, 88);
R582_AT(r582_logo_param_t, logoOpacity, 160);
R582_AT(r582_logo_param_t, logoDtW, 184);
R582_AT(r582_logo_param_t, logoDisplayTimeH, 200);
R582_AT(r582_logo_param_t, logoDisplayDuration, 236);
R582_AT(r582_logo_param_t, logoLoopCount, 248);
R582_AT(r582_logo_param_t, reserve, 256);

static_assert(sizeof(r582_multi_screen_param_t) == 304);
R582_AT(r582_multi_screen_param_t, codingMode, 208);
R582_AT(r582_multi_screen_param_t, multi_screen_mode, 232);
R582_AT(r582_multi_screen_param_t, reserve, 240);

static_assert(sizeof(r582_statmux_param_t) == 68);
R582_AT(r582_statmux_param_t, statmuxMode, 36);
R582_AT(r582_statmux_param_t, reserve, 40);

static_assert(sizeof(r582_sys_param_config_t) == 216);
R582_AT(r582_sys_param_config_t, configB, 32);
R582_AT(r582_sys_param_config_t, bypass_flag, 68);
R582_AT(r582_sys_param_config_t, reserve0, 88);
R582_AT(r582_sys_param_config_t, card_reset_manner, 112);
R582_AT(r582_sys_param_config_t, input_error_process, 124);
R582_AT(r582_sys_param_config_t, statmuxChannel, 136);
R582_AT(r582_sys_param_config_t, statmuxSourcePattern, 184);
R582_AT(r582_sys_param_config_t, pcr_rebuild_ena, 196);
R582_AT(r582_sys_param_config_t, set_o_sys_rate_ctl, 212);

// The header and the blocks add up: 16 + 48 + 204 + 4 * 128 + 136 + 340 + 304 + 304 + 68 = 1932. A
// size change in one of them has to be carried through here, through the offsets after it and into
// r582_sys_param_t.
static_assert(sizeof(r582_port_param_t) == 1932);
R582_AT(r582_port_param_t, CtlParams, 16);
R582_AT(r582_port_param_t, VidParams, 64);
R582_AT(r582_port_param_t, AudParams, 268);
R582_AT(r582_port_param_t, IpsndParams, 780);
R582_AT(r582_port_param_t, TsRcvParams, 916);
R582_AT(r582_port_param_t, LogoParams, 1256);
R582_AT(r582_port_param_t, MultiScreenParams, 1560);
R582_AT(r582_port_param_t, StatmuxParams, 1864);

static_assert(sizeof(r582_sys_container_t) == 232);

static_assert(sizeof(r582_sys_stat_port_extend_t) == 44);
R582_AT(r582_sys_stat_port_extend_t, video_o_cc, 24);
R582_AT(r582_sys_stat_port_extend_t, byPassVidFormat, 40);

static_assert(sizeof(r582_sys_stat_t) == 3276);
R582_AT(r582_sys_stat_t, firmwareVersion, 28);
R582_AT(r582_sys_stat_t, inputFramerate, 128);
R582_AT(r582_sys_stat_t, fpga_ddr_err_flg, 236);
R582_AT(r582_sys_stat_t, sdiClc16Line, 320);
R582_AT(r582_sys_stat_t, vidEncLock, 608);
R582_AT(r582_sys_stat_t, reserve0, 800);
R582_AT(r582_sys_stat_t, temperature0, 812);
R582_AT(r582_sys_stat_t, aud1_o_bitrate, 820);
R582_AT(r582_sys_stat_t, video_i_cc, 1108);
R582_AT(r582_sys_stat_t, kernel_ver, 1396);
R582_AT(r582_sys_stat_t, d7_work_status, 1412);
R582_AT(r582_sys_stat_t, vid_i_bitrate, 1420);
R582_AT(r582_sys_stat_t, pcr_i_bitrate, 1804);
R582_AT(r582_sys_stat_t, td7_sys_rat, 1912);
R582_AT(r582_sys_stat_t, bypass_psi_change, 1928);
// 24 entries of 44 bytes take 1056, so skipped_bytes follows at 2988.
R582_AT(r582_sys_stat_t, port_extend_state, 1932);
R582_AT(r582_sys_stat_t, skipped_bytes, 2988);
R582_AT(r582_sys_stat_t, input_underflow_counter, 3084);
R582_AT(r582_sys_stat_t, reserve, 3180);

static_assert(sizeof(r582_bypass_espass_t) == 160);
R582_AT(r582_bypass_espass_t, bypass_server_name, 16);
R582_AT(r582_bypass_espass_t, bypass_server_provider_length, 48);
R582_AT(r582_bypass_espass_t, bypass_server_provider, 52);
R582_AT(r582_bypass_espass_t, bypass_video_pid, 84);
R582_AT(r582_bypass_espass_t, bypass_ts_pid, 96);
R582_AT(r582_bypass_espass_t, bypass_ts_count, 136);
R582_AT(r582_bypass_espass_t, bypass_es_info, 140);

static_assert(sizeof(r582_bypass_stat_t) == 3952);
// 16 + 24 * 160 = 3856, and the 24 reserved words bring the size to 3952.
R582_AT(r582_bypass_stat_t, reserve, 3856);

static_assert(sizeof(r582_sys_param_t) == 53828);
R582_AT(r582_sys_param_t, port_param, 16);
// 16 + 24 * 1932 = 46384. Each word added to a port block moves this and the two offsets below by
// 96 bytes.
R582_AT(r582_sys_param_t, SysStat, 46384);
R582_AT(r582_sys_param_t, cardSysParam, 49660);
R582_AT(r582_sys_param_t, bypassStat, 49876);

static_assert(sizeof(r582UpdataCmd) == 40);
R582_AT(r582UpdataCmd, cnt, 28);
R582_AT(r582UpdataCmd, sendLen, 36);
static_assert(sizeof(r582UpdataCmdAck) == 28);
R582_AT(r582UpdataCmdAck, error, 24);
static_assert(sizeof(r582RebootCmd) == 20);

#undef R582_AT

// ---- field lists ---------------------------------------------------------
// One list per structure, in wire order; r582_put and r582_get walk it.

template <class S, class T>
concept r582_is = std::same_as<std::remove_const_t<S>, T>;

// Defines one r582_visit overload per structure, for const and non-const objects alike: S is
// deduced as const T when writing and as T when reading, so a single list serves both directions.
// The exact type match rules out implicit conversions. The visitor is called as an lvalue, so it
// keeps its state from field to field.
#define R582_FIELDS(T) \
    template <class S, class V> requires r582_is<S, T> constexpr void r582_visit(S& s, V&& v)

R582_FIELDS(r582_param_head_t) { v(s.paramId); v(s.checkSum); v(s.index); v(s.paramLen); }

// The call order below is the wire order; the struct declaration does not influence it. The layout
// checks do not look at these lists, so a field forgotten here still compiles and moves the
// following words four bytes forward in the frame. Change struct, checks and list together.
R582_FIELDS(r582_ctl_param_t) {
    v(s.head); v(s.slotNo); v(s.reboot); v(s.factorySet); v(s.netIpAddr); v(s.netMask);
    v(s.netMac); v(s.netGetWay);
}

R582_FIELDS(r582_vid_param_t) {
    v(s.head); v(s.vidEncCtrl); v(s.vidPrint); v(s.vidCapSel); v(s.vidUnlockCtrl);
    // Reserved words are listed like the others. They hold their place on the wire, and leaving
    // them out would shift what follows.
    v(s.vidTestPattern); v(s.vidCapTBC); v(s.vidCapReserve); v(s.vidEncoderType);
    v(s.vidEncBitRate); v(s.vidEncRes); v(s.vidEncGopStrMax); v(s.vidEncGopLen);
    v(s.vidCodingMode); v(s.vidEncRateCtrl); v(s.vidSceneChangeDetection); v(s.vidAspectRatio);
    v(s.vidAvcProfile); v(s.vidAvcLevel); v(s.vidEncIDR); v(s.vidEncCabac); v(s.vidMpeg2Profile);
    v(s.vidMpeg2Level); v(s.vidMpeg2CloseGop); v(s.vidEncChromaFormat); v(s.vidEncEncMode);
    v(s.vidEncCodecDelay); v(s.vidPassDelay); v(s.vidPreprocessor); v(s.vidAfdInputMode);
    v(s.vidAfdCode); v(s.vidETEDelay); v(s.vidInputPcrAdjust); v(s.vidFpgaSetAspectRatio);
    v(s.vidSuperBitDept); v(s.vidSuperChromaFormat); v(s.vidEncGopStrMin); v(s.vidEncSetFr);
    v(s.vidVBRTargetValue); v(s.vidEncReserve);
}

R582_FIELDS(r582_aud_param_t) {
    // v(s.head) hands over a structure, not a word; Putter and Getter then walk the header's own
    // list before going on with audEncCtrl.
    v(s.head); v(s.audEncCtrl); v(s.audEncOnoff); v(s.audInputStandard); v(s.audOutputStandard);
    v(s.audLr); v(s.audLsrs); v(s.audClfe); v(s.audEncBR); v(s.audEncVol); v(s.audEncChan);
    v(s.audEncSR); v(s.reserve0); v(s.audAlignedPES); v(s.audAlcMode); v(s.audTargetLoudness);
    v(s.audLoudnessMode); v(s.audAACMode); v(s.audDelay); v(s.audEncReserve);
}

R582_FIELDS(r582_ts_snd_param_t) {
    v(s.head); v(s.tsSndCtrl); v(s.tsPcrPid); v(s.tsVidPid); v(s.tsPipPid); v(s.vidDelay);
    v(s.tsAud0Pid); v(s.tsAud1Pid); v(s.tsAud2Pid); v(s.tsAud3Pid); v(s.tsAud0Delay);
    v(s.tsAud1Delay); v(s.tsAud2Delay); v(s.tsAud3Delay); v(s.reserve0); v(s.psi_set);
    v(s.multiScreenVideoPid); v(s.reserve);
}

R582_FIELDS(r582_ts_rcv_param_t) {
    v(s.head); v(s.rcvVidPid); v(s.rcvPcrPid); v(s.rcvAudPid); v(s.rcvVidFormat);
    v(s.rcvAudFormat); v(s.is_exist_pat); v(s.rcvAudDescriptorTag); v(s.bypass_port_number);
    // An array is passed as one item and unrolled by the visitor, so rcvEsInfo accounts for 40
    // words with a single call.
    v(s.rcvEsLength); v(s.rcvEsInfo); v(s.psi_changed); v(s.dst_v_pid); v(s.dst_pcr_pid);
    v(s.dst_a_pid); v(s.es_pass_pid); v(s.src_info);
}

R582_FIELDS(r582_logo_param_t) {
    v(s.head); v(s.logoOnoff); v(s.logoWidth); v(s.logoHeight); v(s.logoPosX); v(s.logoPosY);
    v(s.logoType); v(s.logoOpacity); v(s.logoDtW); v(s.logoScrollMode); v(s.logoScrollSpeed);
    v(s.logoDisplayMode); v(s.logoDisplayTimeH); v(s.logoDisplayTimeM); v(s.logoDisplayTimeS);
    v(s.logoDisplayDuration); v(s.logoLoopCount); v(s.logoDownLoad); v(s.reserve);
}

R582_FIELDS(r582_multi_screen_param_t) {
    v(s.head); v(s.width); v(s.height); v(s.bitrate); v(s.cabac); v(s.profile); v(s.level);
    v(s.gopStr); v(s.res); v(s.codingMode); v(s.multi_screen_mode); v(s.video_pcr_en);
    v(s.reserve);
}

R582_FIELDS(r582_statmux_param_t) {
    v(s.head); v(s.statmuxPort); v(s.statmuxABRMaxBitrate); v(s.statmuxABRMinBitrate);
    v(s.statmuxABRBitrate); v(s.statmuxWeight); v(s.statmuxMode); v(s.reserve);
}

R582_FIELDS(r582_sys_param_config_t) {
    v(s.head); v(s.slotNo); v(s.configA); v(s.configB); v(s.Anum); v(s.Bnum); v(s.bypass_flag);
    v(s.statmuxVideoBitrate); v(s.log_sav_ena); v(s.reserve0); v(s.sys_out_rate);
    v(s.card_reset_manner); v(s.firmware_reload_manner); v(s.reserve1);
    v(s.input_error_process); v(s.output_error_process); v(s.statmuxChannelNumber);
    v(s.statmuxChannel); v(s.statmuxMaxBitrate); v(s.statmuxMinBitrate);
    v(s.statmuxSysBitrate); v(s.statmuxSourcePattern); v(s.pcr_rebuild_ena);
    v(s.chip_fail_alarm_enable); v(s.chip_read_vdc_adc_ctl); v(s.set_fpga_sys_rate);
    v(s.set_o_sys_rate_ctl);
}

R582_FIELDS(r582_port_param_t) {
    // AudParams expands in two stages: the array form goes over four blocks, and the structure
    // form walks the list of each one, 32 words apiece.
    v(s.head); v(s.CtlParams); v(s.VidParams); v(s.AudParams); v(s.IpsndParams);
    v(s.TsRcvParams); v(s.LogoParams); v(s.MultiScreenParams); v(s.StatmuxParams);
}

R582_FIELDS(r582_sys_container_t) { v(s.head); v(s.cardSysParam); }

R582_FIELDS(r582_sys_stat_port_extend_t) {
    v(s.logo_info); v(s.video_o_cc); v(s.audio1_i_cc); v(s.audio1_o_cc); v(s.d7_i_o_status);
    v(s.byPassVidFormat);
}

R582_FIELDS(r582_sys_stat_t) {
    v(s.head); v(s.encFirmwareVersion); v(s.softVersion); v(s.fpgaVersion);
    v(s.firmwareVersion); v(s.inputRes); v(s.inputFramerate); v(s.statMux_v_bitrate);
    v(s.fpga_ddr_err_flg); v(s.sdiVerActive); v(s.sdiClc16Line); v(s.vid_o_bitrate);
    v(s.aud0_o_bitrate); v(s.vidEncLock); v(s.vidEncStd); v(s.reserve0); v(s.cpuClock);
    v(s.sys_out_rate); v(s.temperature0); v(s.temperature1); v(s.aud1_o_bitrate);
    v(s.aud2_o_bitrate); v(s.aud3_o_bitrate); v(s.video_i_cc); v(s.audio0_o_cc);
    // kernel_ver reaches the char overload and goes out as 16 bytes, while the fields around it go
    // through the integer overloads.
    v(s.audio0_i_cc); v(s.kernel_ver); v(s.d7_work_status); v(s.d7_config_err);
    v(s.vid_i_bitrate); v(s.vid_enc_delay); v(s.audio0_i_bitrate); v(s.audio1_i_bitrate);
    v(s.pcr_i_bitrate); v(s.td7_vld_rat); v(s.td7_sys_rat); v(s.pcr_rebuild_err_flg);
    // port_extend_state is written entry by entry, all 11 words of one port before the next port
    // starts.
    v(s.bypass_psi_change); v(s.port_extend_state); v(s.skipped_bytes);
    v(s.input_underflow_counter); v(s.reserve);
}

R582_FIELDS(r582_bypass_espass_t) {
    v(s.bypass_program_number); v(s.bypass_program_map_PID); v(s.bypass_PCR_PID);
    // The length word comes before its text. The visitor does not use it to shorten the text,
    // which is handled at its full 32 bytes.
    v(s.bypass_server_name_length); v(s.bypass_server_name);
    v(s.bypass_server_provider_length); v(s.bypass_server_provider); v(s.bypass_video_pid);
    v(s.bypass_audio0_pid); v(s.bypass_audio1_pid); v(s.bypass_ts_pid);
    v(s.bypass_ts_stream_type); v(s.bypass_ts_count); v(s.bypass_es_info);
}

R582_FIELDS(r582_bypass_stat_t) { v(s.head); v(s.bypass_stat); v(s.reserve); }

R582_FIELDS(r582_sys_param_t) {
    // One call here walks the whole card image: 24 ports, each with its nested blocks, then
    // status, system settings and bypass data.
    v(s.head); v(s.port_param); v(s.SysStat); v(s.cardSysParam); v(s.bypassStat);
}

R582_FIELDS(r582UpdataCmd) {
    // Stops at sendLen; the data bytes have to be written or read separately, after this record.
    v(s.head); v(s.cmd); v(s.fileType); v(s.fileSize); v(s.cnt); v(s.error); v(s.sendLen);
}
R582_FIELDS(r582UpdataCmdAck) { v(s.head); v(s.cmd); v(s.cnt); v(s.error); }
R582_FIELDS(r582RebootCmd) { v(s.head); v(s.cmd); }

#undef R582_FIELDS

template <class S>
concept r582_wire_struct = requires(S& s) { r582_visit(s, [](auto&) {}); };

namespace r582::detail {

// Overload resolution steers the walk: words go to the writer, arrays are split into elements, and
// structures call r582_visit again with this same object. The writer is held by reference, so
// nested levels continue at one shared position.
struct Putter {
    WireWriter& w;
    void operator()(const std::uint32_t& x) { w.put_u32(x); }
    void operator()(const std::int32_t& x) { w.put_i32(x); }
    // More specialised than the general array form below, so texts land here. Without it each
    // character would be widened to a word of its own and take four bytes.
    template <std::size_t N> void operator()(const char (&t)[N]) { w.put_bytes(t, N); }
    template <class T, std::size_t N> void operator()(const T (&a)[N]) {
        for (const T& e : a) (*this)(e);
    }
    template <r582_wire_struct S> void operator()(const S& s) { r582_visit(s, *this); }
};

// Mirror of Putter, with targets it can assign to. The integer overloads take non-const
// references, so a field of another width, such as a 16-bit one, does not compile here, although
// Putter would accept it by conversion.
struct Getter {
    WireReader& r;
    void operator()(std::uint32_t& x) { x = r.get_u32(); }
    void operator()(std::int32_t& x) { x = r.get_i32(); }
    template <std::size_t N> void operator()(char (&t)[N]) { r.get_bytes(t, N); }
    template <class T, std::size_t N> void operator()(T (&a)[N]) {
        for (T& e : a) (*this)(e);
    }
    template <r582_wire_struct S> void operator()(S& s) { r582_visit(s, *this); }
};

}  // namespace r582::detail

namespace r582 {

// Writes / reads one structure at the current position, field by field.
template <r582_wire_struct S> void r582_put(WireWriter& w, const S& s) {
    // Returns no result; the caller asks the writer. Several structures can follow each other
    // through one writer, for example a container header and then its blocks.
    detail::Putter p{w};
    p(s);
}
template <r582_wire_struct S> void r582_get(WireReader& r, S& s) {
    detail::Getter g{r};
    g(s);
}

// Whole-buffer forms: true when the structure fit.
template <r582_wire_struct S>
bool r582_encode(const S& s, std::span<std::uint8_t> out, WordOrder o) {
    WireWriter w(out, o);
    // There is no check between fields; the outcome is read once, after the last one.
    r582_put(w, s);
    return w.ok();
}
template <r582_wire_struct S>
bool r582_decode(std::span<const std::uint8_t> in, WordOrder o, S& s) {
    WireReader r(in, o);
    // Fields are assigned during the walk and not rolled back, so after a false result s must not
    // be used. A true result speaks only for the length: paramId, paramLen and checkSum are not
    // compared with anything here.
    r582_get(r, s);
    return r.ok();
}

// Fills a header: paramId = type << 16 | dir, index, paramLen = sizeof(S);
// checkSum stays for r582_seal.
template <r582_wire_struct S>
void r582_stamp(S& s, std::uint16_t type, std::uint16_t dir, std::uint32_t index) {
    // type is not checked against S, so the caller has to pass a matching pair. For
    // r582_vid_param_t with R582_VID_CMD, R582_DIR_SET and index 5 this gives paramId 0x0A030001
    // and paramLen 204. Stamp before sealing, as the checksum covers these words and takes its
    // length from paramLen.
    s.head.paramId = r582_param_id(type, dir);
    s.head.index = index;
    s.head.paramLen = std::uint32_t(sizeof(S));
}

// Checksum of a structure as the side with order `o` sends it: paramLen / 4
// words (at most the structure) with checkSum taken as 0. Only texts make
// the order matter.
template <r582_wire_struct S> std::uint32_t r582_struct_sum(const S& s, WordOrder o) {
    // Exactly the wire size of S, since the layout checks hold the two equal; that is why the
    // result of r582_encode is not examined.
    std::vector<std::uint8_t> buf(sizeof(S));
    r582_encode(s, buf, o);
    // The division drops a remainder: a paramLen of 206 still gives 51 words.
    std::uint32_t words = s.head.paramLen / 4;
    // paramLen may come from a received frame and hold a larger number, so it is capped to keep
    // the sum inside buf.
    if (words > sizeof(S) / 4) words = sizeof(S) / 4;
    std::uint32_t sum = check_sum_bytes(buf, o, words);
    // checkSum is the second word, so it is part of the sum only when at least two words were
    // covered; with 0 or 1 there is nothing to take out. Subtracting equals treating it as 0 as
    // long as check_sum_bytes adds words modulo 2^32: for paramId 0x0A020000, checkSum 0x55, index
    // 0 and paramLen 16, 0x0A020065 becomes 0x0A020010.
    return words > 1 ? sum - s.head.checkSum : sum;
}
template <r582_wire_struct S> void r582_seal(S& s, WordOrder o) {
    // Comes last, after the final change to the structure. The old checkSum does not enter the
    // result, so sealing twice gives the same value, and a receiver can compare r582_struct_sum
    // with the stored word without clearing it first.
    s.head.checkSum = r582_struct_sum(s, o);
}

}  // namespace r582
