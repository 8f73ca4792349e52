// Chip error ring and alarm ring of the host interface.
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "app_r582/chip/dx_hostif.h"
#include "platform/common/clock.h"

namespace {

// Drains the chip's error text ring and its alarm record ring to the console and tells the
// firmware how much was read. Both follow one pattern: read the structure, check its pointers,
// walk from read to write pointer, then send the byte count back on a fixed slot and wait for
// completion. Alarm records are looked up in alarm_info by header word, and the row's function
// prints the payload. Semaphore-driven threads trigger the checks; for alarms, a per-device
// service thread owns the semaphore, the host handle and the checker thread, and must stop the
// checker before releasing them. A mutex-guarded map keeps track of these services.
constexpr std::uint32_t kErrorSlot = 2;
// Kept apart from the error slot, so that an alarm acknowledgement and an error acknowledgement do
// not occupy the same slot. The alarm service also enables the interrupt on this one.
constexpr std::uint32_t kAlarmSlot = 4;
constexpr std::uint32_t kAlarmAssert = CHOSTIF_ALARM_S_ASSERT;

// One line: the row's text, then the first n payload words.
dxErrCode say(const char* fmt, std::uint32_t row, const std::uint32_t* a, int n) {
    // The row must be a valid table index, as it is not checked here. The format must begin with
    // %s for this text, followed by n integer conversions.
    const char* s = alarm_info[row].alarmStr;
    int v[6] = {};
    // Index 0 of the record is its header, so payload word i is a[1 + i]. With n = 2 this copies
    // a[1] and a[2]; the cap of 6 keeps v in bounds.
    for (int i = 0; i < n && i < 6; ++i) v[i] = int(a[1 + i]);
    switch (n) {
    case 0: std::printf(fmt, s); break;
    case 1: std::printf(fmt, s, v[0]); break;
    case 2: std::printf(fmt, s, v[0], v[1]); break;
    case 3: std::printf(fmt, s, v[0], v[1], v[2]); break;
    case 4: std::printf(fmt, s, v[0], v[1], v[2], v[3]); break;
    // Passes all six values for any other n. printf ignores surplus arguments, so the format may
    // use fewer than six, but it must not use more.
    default: std::printf(fmt, s, v[0], v[1], v[2], v[3], v[4], v[5]); break;
    }
    return DX_SUCCESS;
}

// Indexed by payload word 2 of a DPI alarm, so the order is part of the protocol: 0 is no error
// and 7 is the small pre-roll time. New texts go at the end.
const char* const errMsgDPI[] = {
    "NO errors",
    "Incoming SCTE104 message: Version does not support",
    "Incoming SCTE104 message: SCTE35 version does not support",
    "Incoming SCTE104 message: OP does not support",
    "Incoming SCTE104 message: Invalid splice type",
    "Incoming SCTE104 message: Invalid splice schedule command",
    "Incoming SCTE104 message: Time type(>0) does not support",
    "Incoming SCTE104 message: Small pre-roll time",
    "Incoming SCTE104 message: Large pre-roll time beyond setting",
    "Incoming SCTE104 message: DPI_PID_index does not match setting",
    "Incoming SCTE104 message: AS_index does not match setting",
};
// Indexed by payload word 1 of the audio parameter alarm, with 0 to 5 valid. typeStr below is
// indexed by word 3 of the same record, with 0 to 13 valid.
const char* const filterStr[] = {"ACP", "SPT", "DOLBYMETA", "ADC", "APP", "AEN"};
const char* const typeStr[] = {"none", "samplerate error", "CRC error", "start channel error",
                               "channel number error", "parameter on-the-fly change", "HW interrupt error",
                               "underflow", "overflow", "PTS error", "input error", "output error",
                               "no audio codec", "Unknown error"};

}  // namespace

// The handlers share one signature because alarm_info stores them as alarm_Message_Handle. They
// may read up to word 15: the caller passes a zero-filled 16-word copy, never a pointer into the
// ring.
dxErrCode DxHostIFAlarmCNSTimeOut(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmCNSVIO(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmBitrate(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmPTSMissing(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmTSError(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmCCError(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmVdecNoBuf(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmVdecInvalidRes(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmUnsupportLevel(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmStopPIPChannel(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmVidFmtMisMatch(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmVerResMismatch(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmOutNotFollowInput(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmFramerateMismatch(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmResMismatch(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmVenDropPic(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmVcapJumpInSdiClk(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmVcapErrFrame(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmVcapVBISync(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmVcapDriftSdiClk(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmVcapEteDelayReAdj(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmVcapFreeRunning(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmAudioLevel(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmAudAVSync(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmLogoDisable(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmDPI(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmPCRError(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmPCRMissing(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmPSICRC(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmPSIMissing(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmVidInputLoss(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmAudioSilence(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmAudioParaErr(std::uint32_t row, const std::uint32_t* a);
dxErrCode DxHostIFAlarmAudInputLoss(std::uint32_t row, const std::uint32_t* a);

// The simple handlers differ in format and word count alone. Here the count of 2 must match the
// two conversions after %s, which take payload words 1 and 2.
dxErrCode DxHostIFAlarmCNSTimeOut(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, masterID: 0x%x, address : 0x%x \n", row, a, 2);
}
dxErrCode DxHostIFAlarmCNSVIO(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, type: 0x%x, masterID: 0x%x, address : 0x%x \n", row, a, 3);
}
dxErrCode DxHostIFAlarmBitrate(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, bitrate : %d \n", row, a, 1);
}
dxErrCode DxHostIFAlarmPTSMissing(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, PID %d\n", row, a, 1);
}
dxErrCode DxHostIFAlarmTSError(std::uint32_t row, const std::uint32_t* a) {
    return say("%s found, PID %d\n", row, a, 1);
}
dxErrCode DxHostIFAlarmCCError(std::uint32_t row, const std::uint32_t* a) {
    return say("%s found, PID %d, count %d\n", row, a, 2);
}
dxErrCode DxHostIFAlarmVdecNoBuf(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, video decoder instance No.: %d\n", row, a, 1);
}
dxErrCode DxHostIFAlarmVdecInvalidRes(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, video decoder instance No.: %d, width : %d, height: %d \n", row, a, 3);
}
// A count of 0 prints the table text and the fixed words of the format, ignoring the payload.
dxErrCode DxHostIFAlarmUnsupportLevel(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, Unsupported level for Video Decoder\n", row, a, 0);
}
// Uses six payload words, the most say() can print: a[1] and a[2] are the instances, a[3] to a[6]
// the two width and height pairs.
dxErrCode DxHostIFAlarmStopPIPChannel(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, PIP channel instance No.: %d, input source channel instance No.: %d,            PIP channel width: %d, PIP channel height: %d, input channel width : %d,            input channel height : %d \n", row, a, 6);
}
dxErrCode DxHostIFAlarmVidFmtMisMatch(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, output channel instance No.: %d, input source channel instance No.: %d,            output format: %d, input format: %d \n", row, a, 4);
}
dxErrCode DxHostIFAlarmVerResMismatch(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, output channel instance No.: %d, input channel instance No.: %d,            output height: %d, input height: %d \n", row, a, 4);
}
// The input channel comes first here and the output channel second, the reverse of the format and
// frame rate mismatch records, so the formats cannot be swapped between them.
dxErrCode DxHostIFAlarmOutNotFollowInput(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, input channel instance No.: %d, output channel instance No.: %d,            input channel framerate: %d, input channel width: %d, input channel height : %d,            input channel format :%d \n", row, a, 6);
}
dxErrCode DxHostIFAlarmFramerateMismatch(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, output channel instance No.: %d, input source channel instance No.: %d,            output framerate: %d, input framerate: %d \n", row, a, 4);
}
dxErrCode DxHostIFAlarmResMismatch(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, input channel instance No.: %d, input channel width : %d, input channel height: %d,            resolution type: %d \n", row, a, 4);
}
dxErrCode DxHostIFAlarmVenDropPic(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, video encoder instance No.: %d \n", row, a, 1);
}
dxErrCode DxHostIFAlarmVcapJumpInSdiClk(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, video capture instance No.: %d, Jump in SDI clock: %d\n", row, a, 2);
}
dxErrCode DxHostIFAlarmVcapErrFrame(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, video capture instance No.: %d, frameType : %d\n", row, a, 2);
}
dxErrCode DxHostIFAlarmVcapVBISync(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, video capture instance No.: %d, notSync : %d\n", row, a, 2);
}
dxErrCode DxHostIFAlarmVcapDriftSdiClk(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, video capture instance No.: %d, drift : %d\n", row, a, 2);
}
dxErrCode DxHostIFAlarmVcapEteDelayReAdj(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, video capture instance No.: %d, re-adjust : %d\n", row, a, 2);
}
dxErrCode DxHostIFAlarmVcapFreeRunning(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, video capture instance No.: %d, freeRunning : %d\n", row, a, 2);
}
dxErrCode DxHostIFAlarmAudioLevel(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, audio instance No.: %d \n", row, a, 1);
}
dxErrCode DxHostIFAlarmAudAVSync(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, audio capture instance = %d\n", row, a, 1);
}
dxErrCode DxHostIFAlarmLogoDisable(std::uint32_t row, const std::uint32_t* a) {
    return say("%s, logo instance No.: %d \n", row, a, 1);
}

// Payload word 2 is the error number. It comes from the chip, so it is compared with the table
// size before use: 10 selects the last text, while 11 is printed as an unknown number.
dxErrCode DxHostIFAlarmDPI(std::uint32_t row, const std::uint32_t* a) {
    if (a[2] < std::size(errMsgDPI)) std::printf("%s %s\n", alarm_info[row].alarmStr, errMsgDPI[a[2]]);
    else std::printf("%s unknown error %d\n", alarm_info[row].alarmStr, int(a[2]));
    return DX_SUCCESS;
}

// Payload word 2 is a state: nonzero reports the error, zero reports recovery. Both formats take
// the same string and integer, which is what allows one argument list to serve either.
dxErrCode DxHostIFAlarmPCRError(std::uint32_t row, const std::uint32_t* a) {
    std::printf(a[2] ? "%s Error, input channel %d\n" : "%s OK now, input channel %d\n", alarm_info[row].alarmStr,
                int(a[1]));
    return DX_SUCCESS;
}

// Works like the PCR error handler, with word 1 as the input channel and word 2 as the missing or
// recovered state.
dxErrCode DxHostIFAlarmPCRMissing(std::uint32_t row, const std::uint32_t* a) {
    std::printf(a[2] ? "%s Missing, input channel %d\n" : "%s OK now, input channel %d\n",
                alarm_info[row].alarmStr, int(a[1]));
    return DX_SUCCESS;
}

// A zero state prints nothing. The record still counts as served, because counting happens in
// DxHostIFAlarmCheck whatever the handler does.
dxErrCode DxHostIFAlarmPSICRC(std::uint32_t row, const std::uint32_t* a) {
    if (a[2]) std::printf("%s wrong, PID %d\n", alarm_info[row].alarmStr, int(a[1]));
    return DX_SUCCESS;
}

dxErrCode DxHostIFAlarmPSIMissing(std::uint32_t row, const std::uint32_t* a) {
    std::printf(a[2] ? "%s, PID %d\n" : "%s recovers now, PID %d\n", alarm_info[row].alarmStr, int(a[1]));
    return DX_SUCCESS;
}

// Word 3 is shown for a loss only; on recovery just the channel from word 1 is printed.
dxErrCode DxHostIFAlarmVidInputLoss(std::uint32_t row, const std::uint32_t* a) {
    if (a[2]) std::printf("%s loss ich = %d type = 0x%x\n", alarm_info[row].alarmStr, int(a[1]), a[3]);
    else std::printf("%s recover ich = %d\n", alarm_info[row].alarmStr, int(a[1]));
    return DX_SUCCESS;
}

// Here word 3 matters on recovery, where it is printed as the number of inserted frames, and is
// left out when the input is lost or silent.
dxErrCode DxHostIFAlarmAudioSilence(std::uint32_t row, const std::uint32_t* a) {
    if (a[2]) std::printf("%s, Audio input data lost or silence!  audio instance No.: %d\n", alarm_info[row].alarmStr,
                          int(a[1]));
    else
        std::printf("%s, Audio input data recover! audio instance No.: %d , insertFrames : %d\n",
                    alarm_info[row].alarmStr, int(a[1]), int(a[3]));
    return DX_SUCCESS;
}

// The word order differs from the other audio handlers: the instance is in word 2, between the
// filter type in word 1 and the error type in word 3. Both types are range-checked before lookup.
// Error type 13 gives the table's "Unknown error", while 14 and above give "Unknown".
dxErrCode DxHostIFAlarmAudioParaErr(std::uint32_t row, const std::uint32_t* a) {
    const char* f = a[1] < std::size(filterStr) ? filterStr[a[1]] : "Unknown";
    const char* t = a[3] < std::size(typeStr) ? typeStr[a[3]] : "Unknown";
    std::printf("%s, filterType: %s, instanceNo: %d, errType: %s\n", alarm_info[row].alarmStr, f, int(a[2]), t);
    return DX_SUCCESS;
}

dxErrCode DxHostIFAlarmAudInputLoss(std::uint32_t row, const std::uint32_t* a) {
    if (a[2]) std::printf("%s loss, input audio instance = %d type = 0x%x\n", alarm_info[row].alarmStr, int(a[1]), a[3]);
    else std::printf("%s recover, input audio instance = %d\n", alarm_info[row].alarmStr, int(a[1]));
    return DX_SUCCESS;
}

// Searched from the top by full header word, so row order does not affect the result as long as
// the zero row comes last. A row with a null function is still a known alarm: its record is
// skipped by the right length and counted, but its text is not printed, since printing is left to
// the function.
const dx_alarm_handle alarm_info[45] = {
    {CHOSTIF_ALARM_S_CNS_TIMEOUT, DxHostIFAlarmCNSTimeOut, "Alarm! D7 Register Access Time Out"},
    {CHOSTIF_ALARM_S_CNSVIO, DxHostIFAlarmCNSVIO, "Alarm! D7 Register Security Violation while Access"},
    {CHOSTIF_ALARM_S_BITRATE, DxHostIFAlarmBitrate, "Alarm! H.264 Input and Output Combined ES bitrate is over 120Mbps"},
    {CHOSTIF_ALARM_S_TSOUT_RESET, nullptr, "Alarm! TS output hardware reset"},
    {CHOSTIF_ALARM_S_VCAP_LOSS, nullptr, "Alarm! Video capture input loss"},
    {CHOSTIF_ALARM_S_ASSERT, nullptr, "Alarm! System assertion happen with Fetal Error"},
    {CHOSTIF_ALARM_S_DPI, DxHostIFAlarmDPI, "Alarm! DPI"},
    {CHOSTIF_ALARM_S_PCR_ERROR, DxHostIFAlarmPCRError, "Alarm! Input PCR Error state: "},
    {CHOSTIF_ALARM_S_PCR_MISSING, DxHostIFAlarmPCRMissing, "Alarm! Input PCR Missing state: "},
    {CHOSTIF_ALARM_S_PSI_CRC, DxHostIFAlarmPSICRC, "Alarm! PSI CRC"},
    {CHOSTIF_ALARM_S_PSI_MISSING, DxHostIFAlarmPSIMissing, "Alarm! PSI Missing"},
    {CHOSTIF_ALARM_S_PTS_MISSING, DxHostIFAlarmPTSMissing, "Alarm! PTS Missing"},
    {CHOSTIF_ALARM_S_TS_ERROR, DxHostIFAlarmTSError, "Alarm! Transport Error indicator"},
    {CHOSTIF_ALARM_S_CC_ERROR, DxHostIFAlarmCCError, "Alarm! Transport Continuity Counter Error"},
    {CHOSTIF_ALARM_V_DEC_NO_BUF, DxHostIFAlarmVdecNoBuf, "Alarm! Insufficient Buffer for Video Decoder with current input video stream,expected HD buffer"},
    {CHOSTIF_ALARM_V_DEC_INVALID_RES, DxHostIFAlarmVdecInvalidRes, "Alarm! Unsupported resolution reported from Video Decoder"},
    {CHOSTIF_ALARM_V_UNSUPPORT_LEVEL, DxHostIFAlarmUnsupportLevel, "Alarm! Unsupported level for Video Decoder"},
    {CHOSTIF_ALARM_V_STOP_PIP, DxHostIFAlarmStopPIPChannel, "Alarm! The PIP channel is deleted because 96*96 resolution is not supported with 1080 width input video"},
    {CHOSTIF_ALARM_V_VIDFORMAT_MISMATCH, DxHostIFAlarmVidFmtMisMatch, "Alarm! Input video format is different with current output channel "},
    {CHOSTIF_ALARM_V_VER_RES_MISMATCH, DxHostIFAlarmVerResMismatch, "Alarm! Input video vertical resolution is different with current output channel"},
    {CHOSTIF_ALARM_V_CANNOT_FOLLOW_INPUT, DxHostIFAlarmOutNotFollowInput, "Alarm! output channel can not follow unsupported input channel based on current system configure mode"},
    {CHOSTIF_ALARM_V_FRAMERATE_MISMATCH, DxHostIFAlarmFramerateMismatch, "Alarm! Input channel frame rate can not convert to current output channe frame rate"},
    {CHOSTIF_ALARM_V_RES_MISMATCH, DxHostIFAlarmResMismatch, "Alarm! Input channel resolution is out of range for current configure mode"},
    {CHOSTIF_ALARM_V_INPUTLOSS, DxHostIFAlarmVidInputLoss, "Alarm! Input channel video"},
    {CHOSTIF_ALARM_V_VEN_DROP_PIC, DxHostIFAlarmVenDropPic, "Alarm! Video Encoder Drop the picture"},
    {CHOSTIF_ALARM_V_VEN_FMWARE_FETALERR, nullptr, "Alarm! Video Encoder firmware fetal error"},
    {CHOSTIF_ALARM_V_THROTTLING, nullptr, "Alarm! Throttling"},
    {CHOSTIF_ALARM_V_VEN_UNDERFLOW, nullptr, "Alarm! Video Encoder underflow"},
    {CHOSTIF_ALARM_V_VEN_EXP_CMD, nullptr, "Alarm! Expired Command for Video Encoder"},
    {CHOSTIF_ALARM_V_VCAP_JUMP_IN_SDI_CLK, DxHostIFAlarmVcapJumpInSdiClk, "Alarm! Video capture jump in SDI clock"},
    {CHOSTIF_ALARM_V_VCAP_ERR_FRAME, DxHostIFAlarmVcapErrFrame, "Alarm! Video capture error frame"},
    {CHOSTIF_ALARM_V_VCAP_VBI_SYNC, DxHostIFAlarmVcapVBISync, "Alarm! Video capture VBI sync"},
    {CHOSTIF_ALARM_V_VCAP_DRIFT_SDI_CLK, DxHostIFAlarmVcapDriftSdiClk, "Alarm! Video capture drifting SDI clock"},
    {CHOSTIF_ALARM_V_VCAP_ETE_DELAY_READJ, DxHostIFAlarmVcapEteDelayReAdj, "Alarm! Video capture ETE delay re-adjust"},
    {CHOSTIF_ALARM_V_VCAP_FREE_RUNNING, DxHostIFAlarmVcapFreeRunning, "Alarm! Video capture free running"},
    {CHOSTIF_ALARM_A_DEC_LOSS_RECOV, nullptr, "Alarm! Audio Decoder Data Loss or Recover"},
    {CHOSTIF_ALARM_A_ACP_LOSS, nullptr, "Alarm! Audio Capture Input Loss"},
    {CHOSTIF_ALARM_A_LVL_OVERFLOW, DxHostIFAlarmAudioLevel, "Alarm! Audio Level Overflow"},
    {CHOSTIF_ALARM_A_SILENCE_RECOVER, DxHostIFAlarmAudioSilence, "Alarm! Audio Encoder Silence"},
    {CHOSTIF_ALARM_A_RUNTIME_PARA_ERR, DxHostIFAlarmAudioParaErr, "Alarm! Audio runtime parameter error"},
    {CHOSTIF_ALARM_A_AV_SYNC, DxHostIFAlarmAudAVSync, "Alarm! Irregular AV Sync"},
    {CHOSTIF_ALARM_A_PCR_UNMATCH, nullptr, "Alarm! Audio PCR unmatch"},
    {CHOSTIF_ALARM_A_INPUTLOSS, DxHostIFAlarmAudInputLoss, "Alarm! Input channel audio"},
    {CHOSTIF_ALARM_L_LOGO_DISABLED, DxHostIFAlarmLogoDisable, "Alarm! Logo is disabled due to video resolution changed"},

    {0, nullptr, ""},
};

// Prints pending error text of each error instance and acknowledges it in two steps: the byte
// count in the error structure, then a flag in the system structure. The first failure ends the
// call, leaving later instances unread until the next one.
dxErrCode DxHostIFErrorCheck(DX_HOSTIF_HANDLE host) {
    if (!host) return DX_ERR_BAD_PARAMETER;
    // Kept on the heap because the structure contains the whole 1024-byte text ring.
    auto err = std::make_unique<cw_error_st>();
    for (int i = 0; i < DxHostIFErrorGetNum(host); ++i) {
        // A failed read is reported, not taken for an empty ring.
        if (dxErrCode r = DxHostIFErrorGet(host, std::uint32_t(i), err.get())) return r;
        // Both values are byte offsets from the start of the ring, not chip addresses. Equal
        // offsets mean nothing is waiting.
        std::uint32_t rd = err->cfg(cw_err::u32ReadPointer), wr = err->cfg(cw_err::u32WritePointer);
        if (wr == rd) continue;
        cw_system_st sys{};
        // The result is held back instead of returned at once, so that the error text still
        // reaches the console when the system structure cannot be read.
        dxErrCode sys_read = DxHostIFSystemGet(host, 0, &sys);
        // Offsets must be 0 to 1023 before the walk. The walk keeps pos below 1024, so a write
        // offset of 1024 would never be met and the loop would not end.
        if (rd > 1023 || wr > 1023) {
            const std::uint32_t* ring = err->words() + cw_err::error / 4;
            std::printf("\n <DxHostIFErrorCheck>, read or write pointer error, reading = 0x%p, writing = 0x%p, "
                        "start = 0x%p, finish = 0x%p \n",
                        static_cast<const void*>(reinterpret_cast<const char*>(ring) + rd),
                        static_cast<const void*>(reinterpret_cast<const char*>(ring) + wr),
                        static_cast<const void*>(ring),
                        static_cast<const void*>(reinterpret_cast<const char*>(ring) + 1023));
            return DX_ERR_READ_FAILED;
        }
        std::uint32_t count = 0;
        // Steps through the ring with wrap-around, and count ends as the distance from read to
        // write offset. With rd = 1020 and wr = 3, pos runs 1020 to 1023 and then 0 to 3, giving
        // count = 7.
        for (std::uint32_t pos = rd;; pos = (pos + 1) % 1024, ++count) {
            std::uint8_t c = err->byte(cw_err::error + pos);
            // Zero bytes are not printed but still count as read, since the firmware is told a
            // distance in bytes rather than a number of characters.
            if (c) std::putchar(c);
            if (pos == wr) break;
        }
        std::fflush(stdout);
        // Without the system structure the acknowledgement would carry garbage.
        if (sys_read) return sys_read;
        // When the firmware sets this status bit it is sent no acknowledgement. The text has been
        // printed, nothing is written back, and the loop goes on to the next instance.
        if (sys.sts(cw_sys::s_u32Status) & cw_sys::kStatusNoErrorAck) continue;
        // Slot 2 is fixed and not reserved here, so nothing is released on failure.
        err->set_cfg(cw_err::u32BytesRead, count);
        if (dxErrCode r = DxHostIFErrorSet(host, kErrorSlot, err.get())) {
            std::fputs("ERROR: could not set error struct\n", stderr);
            return r;
        }
        // The same slot carries the system structure next, so this command has to finish first.
        // The limit is 5 seconds.
        if (dxErrCode r = DxHostIFWaitForComplete(host, kErrorSlot, 5)) {
            std::fputs("ERROR: error command not complete\n", stderr);
            return r;
        }
        // Second half of the acknowledgement. It reuses the system structure read earlier in this
        // pass and changes one configuration word before sending it.
        sys.set_cfg(cw_sys::c_u32Status, cw_sys::kErrorsAcknowledged);
        if (dxErrCode r = DxHostIFSystemSet(host, kErrorSlot, &sys)) {
            std::fputs("ERROR: could not set system struct\n", stderr);
            return r;
        }
        if (dxErrCode r = DxHostIFWaitForComplete(host, kErrorSlot, 5)) {
            std::fputs("ERROR: system set not complete\n", stderr);
            return r;
        }
    }
    return DX_SUCCESS;
}

// Body of the error thread. Results of the ring check are not used, so a failed pass does not end
// the thread and the next signal tries again.
void DxHostIFErrorCheckISR(void* pData) {
    auto* host = static_cast<DX_HOSTIF_HANDLE>(pData);
    while (host->errorRun.load()) {
        // The timeout makes the loop return to errorRun even when no error is signalled. Testing
        // the flag again after the take keeps a wake-up meant as a stop from starting a ring pass.
        if (DxUtilSemTake(host->errorSem, 500) == DX_SUCCESS && host->errorRun.load()) DxHostIFErrorCheck(host);
    }
}

// Serves outstanding alarm records of each alarm instance and acknowledges them per instance. The
// caller must have stored the firmware's count in systemAlarmCount beforehand.
dxErrCode DxHostIFAlarmCheck(DX_HOSTIF_HANDLE host) {
    if (!host) return DX_ERR_BAD_PARAMETER;
    auto alm = std::make_unique<cw_alarm_st>();
    // The ring is handled as 32-bit words; a ring of 1024 bytes gives 256, the modulus used when a
    // record crosses the end.
    constexpr std::uint32_t ring_words = cw_alm::kRingSize / 4;
    // Whether alarms are pending is decided once, so that every instance is
    // served in the same call.
    bool pending = host->alarmServeCount != host->systemAlarmCount;
    // Records are counted per instance (each acknowledges its own); the
    // bound takes the records of every instance served before.
    const std::uint32_t base = host->alarmServeCount;
    // Records served by earlier instances in this call. Added to base, it lets the count check
    // below cover the instances together.
    std::uint32_t before = 0;
    // Set once a record has been recognised, and kept across instances. It decides whether an
    // unknown header stops the walk or is stepped over.
    bool seen = false;
    for (int i = 0; i < DxHostIFAlarmGetNum(host); ++i) {
        // Done even when nothing is pending, so a failed read is still returned to the caller.
        if (dxErrCode r = DxHostIFAlarmGet(host, std::uint32_t(i), alm.get())) return r;
        if (!pending) continue;
        // Clearing the low two bits rounds down to a word boundary, because records are read as
        // 32-bit words: 70 becomes 68.
        std::uint32_t rd = alm->cfg(cw_alm::u32ReadPointer) & ~3u, wr = alm->cfg(cw_alm::u32WritePointer) & ~3u;
        // A pointer may stand at the ring's end (1024): the firmware wraps it
        // only when it writes the next record.
        if (rd > cw_alm::kRingSize || wr > cw_alm::kRingSize) {
            const std::uint32_t* ring = alm->words() + cw_alm::alarm / 4;
            std::printf("\n <DxHostIFAlarmCheck>, read or write pointer error, reading = 0x%p, writing = 0x%p, "
                        "start = 0x%p, finish = 0x%p \n",
                        static_cast<const void*>(reinterpret_cast<const char*>(ring) + rd),
                        static_cast<const void*>(reinterpret_cast<const char*>(ring) + wr),
                        static_cast<const void*>(ring),
                        static_cast<const void*>(reinterpret_cast<const char*>(ring) + 1024));
            // Returns before this instance is acknowledged, since offsets beyond the ring give no
            // usable byte count.
            return DX_ERR_READ_FAILED;
        }
        // An empty ring holds nothing to serve: walking it would acknowledge
        // a slot never written and carry the read pointer past the write pointer.
        if (rd == wr) continue;
        // A read offset at the very end denotes the same place as 0. After this change the
        // emptiness test has to be repeated: rd = 1024 with wr = 0 passes the first test but is an
        // empty ring.
        if (rd == cw_alm::kRingSize) rd = 0;
        if (rd == wr) continue;
        // bytes is the amount to acknowledge, pos the offset of the record in hand, and prev the
        // length of the last record, starting at the normal length for want of an earlier one.
        std::uint32_t bytes = 0, pos = rd, prev = cw_alm::kRecordNormal;
        // Counts the record in hand, so it starts at 1 and rises only when the walk moves on. With
        // rd = 960, wr = 32 and three 32-byte records, pos goes 992, 0, 32 and the walk ends with
        // served = 3 and bytes = 96.
        std::uint32_t served = 1;
        // At most a ring's worth of records, whatever the pointers and counts say.
        for (std::uint32_t n = 0; n < cw_alm::kRingSize / cw_alm::kRecordNormal; ++n) {
            // Zero-filled for the longest record, sixteen words. A normal record fills the first
            // eight, so a handler never sees words left over from the previous one.
            std::uint32_t rec[16] = {};
            std::uint32_t head = alm->cfg(cw_alm::alarm + pos);
            int row = 0;
            while (alarm_info[row].alarmCode != head && alarm_info[row].alarmCode != 0) ++row;
            // The search stops on a match or on the closing zero row. A nonzero header that is not
            // in the table ends on that row and is marked -1 here, so the closing row is not taken
            // for its match.
            if (alarm_info[row].alarmCode != head) row = -1;
            std::uint32_t size;
            if (row >= 0) {
                std::uint32_t words = head == kAlarmAssert ? 16 : 8;
                // Copies word by word so that a record may wrap. A 64-byte assertion at offset 992
                // starts at word 248: words 248 to 255 come from the end of the ring and the
                // remaining eight from words 0 to 7.
                for (std::uint32_t k = 0; k < words; ++k)
                    rec[k] = alm->w[cw_alm::alarm / 4 + (pos / 4 + k) % ring_words];
                size = words * 4;
                if (alarm_info[row].alarmMessageHandle) alarm_info[row].alarmMessageHandle(std::uint32_t(row), rec);
                seen = true;
            } else if (!seen) {
                // Nothing has been recognised yet, so there is no ground for trusting the
                // position. The record is taken out of the count and the walk ends with bytes and
                // served both 0.
                --served;
                break;
            } else {
                // An unknown header after a known one gives no length, so the previous record's
                // length is assumed and the walk continues. The record is counted and acknowledged
                // but not printed.
                size = prev;
            }
            prev = size;
            bytes += size;
            pos += size;
            if (pos >= cw_alm::kRingSize) {
                // Has to come before the wrap: a write offset may be exactly 1024, and once pos is
                // reduced to 0 it would no longer match.
                if (pos == wr) break;
                pos -= cw_alm::kRingSize;
            }
            // Two independent stops: the write offset is reached, or the records served add up to
            // the firmware's count. With base = 10, before = 0 and a system count of 13, the walk
            // ends at the third record even if the offset lies further on.
            if (pos == wr || base + before + served == host->systemAlarmCount) break;
            ++served;
        }
        std::fflush(stdout);
        before += served;
        // Moved forward before the acknowledgement is sent, so records already printed do not make
        // the next call pending again if sending fails. Later instances are still served because
        // pending and base were fixed before the loop.
        host->alarmServeCount = host->systemAlarmCount;
        // The firmware is given both measures for this instance: bytes consumed and records
        // served. The structure also carries the configuration words just read, unchanged.
        alm->set_cfg(cw_alm::u32BytesRead, bytes);
        alm->set_cfg(cw_alm::u32AlarmServeCount, served);
        if (dxErrCode r = DxHostIFAlarmSet(host, kAlarmSlot, alm.get())) {
            std::fputs("ERROR: could not set alarm struct\n", stderr);
            return r;
        }
        // The next instance uses the same slot, so its command must not be sent until this one has
        // finished.
        if (dxErrCode r = DxHostIFWaitForComplete(host, kAlarmSlot, 5)) {
            std::fputs("ERROR: alarm command not complete\n", stderr);
            return r;
        }
    }
    // Covers the case where the count had moved but the rings were empty. Without it the counters
    // would stay apart and each later signal would look like new alarms.
    if (pending) host->alarmServeCount = host->systemAlarmCount;
    return DX_SUCCESS;
}

// Body of the checker thread. It turns a semaphore signal into a comparison of alarm counts and
// calls the ring check only when they differ. It uses the context's host and semaphore without
// owning them.
void DxHostIFAlarmCheckISR(void* palarm) {
    auto* a = static_cast<dx_alarm*>(palarm);
    for (;;) {
        dxErrCode r = DxUtilSemTake(a->alarm_sem, 2000);
        // Tested after each wake, whatever the take returned, and before the host is used, so a
        // stop request wins over a pending alarm.
        if (a->exit.load()) return;
        if (r == DX_SUCCESS) {
            cw_system_st sys{};
            if (dxErrCode s = DxHostIFSystemGet(a->host, 0, &sys)) {
                std::fprintf(stderr, "DxHostIFAlarmCheckISR, get system structure error = %x\n", unsigned(s));
                return;
            }
            std::uint32_t count = sys.sts(cw_sys::s_u32AlarmCount);
            // Compared for inequality rather than for a larger value, so a 32-bit counter that
            // wraps or starts again is still noticed.
            if (count != a->host->alarmServeCount) {
                // Must precede the call, which derives from this field both whether work is
                // pending and where to stop.
                a->host->systemAlarmCount = count;
                DxHostIFAlarmCheck(a->host);
            }
        } else if (r != DX_ERR_TIMEOUT) {
            // A timeout just starts another wait. Any other failure ends the thread, because a
            // semaphore that fails at once would turn the loop into a busy one.
            std::printf("DxHostIFAlarmCheckISR DxUtilSemTake xxxxxx\n");
            return;
        }
    }
}

namespace {

// The alarm service runs as a thread of this process (a fork of a
// multithreaded process could inherit locks held by other threads).
struct AlarmService {
    DX_HANDLE dx;
    // A stop may come before the service has set the driver flag; the
    // service looks at this as well as at the flag.
    std::atomic<bool> stop{false};
    // Set as the thread's last step. It lets DxHostIFAlarmStart tell a running service from one
    // that has ended but whose thread has not been waited for.
    std::atomic<bool> done{false};
};
struct AlarmEntry {
    DX_THREAD_HANDLE thread;
    std::shared_ptr<AlarmService> service;
};
// Guards g_alarm_services. The flags inside a service are atomic and are read by its thread
// without this lock.
std::mutex g_alarm_mu;
// Holds at most one registered service per device handle, which is what makes a repeated start
// harmless.
std::map<DX_HANDLE, AlarmEntry> g_alarm_services;

// Runs one service from setup to teardown: semaphore, host handle, interrupt, checker thread,
// driver flag, then a polling loop until it is told to end. Teardown goes through the two lambdas
// below.
void alarm_service_body(AlarmService& svc) {
    DX_HANDLE dx = svc.dx;
    // Value-initialised, so host is null until the open succeeds. The cleanup relies on this to
    // know whether there is a handle to close.
    auto ctx = std::make_unique<dx_alarm>();
    ctx->dx = dx;
    ctx->exit.store(0);
    int sem_id = -1;
    // The attach runs only if the semaphore was created. A failure here leaves by itself rather
    // than through finish, which would detach something that was never attached.
    if (DxUtilSemCreate(&ctx->alarm_sem) != DX_SUCCESS ||
        DxIntSemTypeAttach(dx, ctx->alarm_sem, DX_INT_SEM_TYPE_ALARM, &sem_id) != DX_SUCCESS) {
        std::printf("DXHostIFAlarmStart, ERROR: could not attach alarm interrupt sem\n");
        DxUtilSemDelete(&ctx->alarm_sem);
        return;
    }
    // Cleanup for exits after the attach. The semaphore is detached from the interrupt before it
    // is deleted, so the driver is no longer tied to it by then. The checker thread must not be
    // running at this point.
    auto finish = [&]() {
        DxIntSemDetach(dx, ctx->alarm_sem, sem_id);
        if (ctx->host)
            if (dxErrCode r = DxHostIFHostIFClose(&ctx->host))
                std::printf("DxHostIFAlarmStart, closing host interface error = %x\n", unsigned(r));
        DxUtilSemDelete(&ctx->alarm_sem);
    };
    if (dxErrCode r = DxHostIFHostIFOpen(dx, 0, &ctx->host)) {
        std::printf("DxHostIFAlarmStart, open hostif error = %x\n", unsigned(r));
        // Makes finish skip the close, whatever the failed open left in the handle.
        ctx->host = nullptr;
        return finish();
    }
    if (!DxHostIFIntIsEnabled(ctx->host))
        if (dxErrCode r = DxHostIFIntEnable(ctx->host, kAlarmSlot)) {
            std::printf("DxHostIFAlarmStart, enable interrupt error = %x\n", unsigned(r));
            return finish();
        }
    DX_THREAD_HANDLE checker = nullptr;
    // The checker gets a bare pointer to ctx, which this function owns. Each path out after a
    // successful start therefore waits for the checker before ctx is destroyed.
    if (DxUtilThreadStart(&checker, DxHostIFAlarmCheckISR, ctx.get()) != DX_SUCCESS) {
        std::printf("DXHostIFAlarmStart, ERROR: could not start alarm check thread\n");
        return finish();
    }
    // Order matters: exit is set before the semaphore is given. The other way round, the checker
    // could wake, find exit still 0 and go back to waiting for its full timeout.
    auto stop_checker = [&]() {
        ctx->exit.store(1);
        DxUtilSemGive(ctx->alarm_sem);
        DxUtilThreadWait(&checker);
    };
    // If a stop has already been requested, the driver flag was cleared before that, and setting
    // it here would undo the clearing. The checker is running by now, so alarms can be served as
    // soon as the flag is set.
    if (!svc.stop.load())
        if (dxErrCode r = DxAlarmSet(dx)) {
            std::printf("DXHostIFAlarmStart, ERROR: Failed set alarm flag, err = %x\n", unsigned(r));
            stop_checker();
            return finish();
        }
    // Ends on a stop request from this process, on the driver flag being cleared, or when the flag
    // cannot be read. The flag lets a stop work even if it did not come through this service
    // object.
    while (!svc.stop.load()) {
        std::uint8_t flag = 0;
        if (DxAlarmCheckFlag(dx, &flag) != DX_SUCCESS || !flag) break;
        // A stop is noticed within about 10 ms; alarms do not wait for this loop, as the checker
        // reacts to the semaphore.
        r582::plat::sleep_ms(10);
    }
    // The checker uses the host handle and the semaphore, so it must have ended before finish
    // closes and deletes them.
    stop_checker();
    finish();
}

// Thread entry. The argument is a heap-allocated shared_ptr that the thread takes over: it makes
// its own copy, then frees the carrier.
void alarm_service(void* arg) {
    std::shared_ptr<AlarmService> svc = *static_cast<std::shared_ptr<AlarmService>*>(arg);
    delete static_cast<std::shared_ptr<AlarmService>*>(arg);
    alarm_service_body(*svc);
    // Comes after the body has returned, so once done is seen the semaphore and host handle of
    // this service have been released and a new one can be started.
    svc->done.store(true);
}

}  // namespace

dxErrCode DxHostIFAlarmStart(DX_HANDLE dx) {
    if (!dx) return DX_ERR_BAD_PARAMETER;
    // Held to the end, so two simultaneous starts for one device cannot both find the map empty
    // and create two services.
    std::lock_guard lk(g_alarm_mu);
    auto it = g_alarm_services.find(dx);
    if (it != g_alarm_services.end()) {
        // A start while the service is running changes nothing and succeeds.
        if (!it->second.service->done.load()) return DX_SUCCESS;
        // A service that ended by itself (a failure) makes room for a new one.
        DxUtilThreadWait(&it->second.thread);
        // The finished thread has been waited for, so its entry can go and the code below
        // registers a fresh one.
        g_alarm_services.erase(it);
    }
    auto svc = std::make_shared<AlarmService>();
    svc->dx = dx;
    // Allocated separately because the thread may read it after this function has returned, when
    // the local svc is gone.
    auto* arg = new std::shared_ptr<AlarmService>(svc);
    DX_THREAD_HANDLE th = nullptr;
    if (DxUtilThreadStart(&th, alarm_service, arg) != DX_SUCCESS) {
        // The thread never ran, so ownership of the argument was not taken over and it has to be
        // freed here.
        delete arg;
        std::printf("DXHostIFAlarmStart, fork failed!!!\n");
        return DX_SUCCESS;
    }
    // The entry keeps the thread handle for a later wait and a second reference to the service for
    // its stop flag.
    g_alarm_services[dx] = {th, svc};
    return DX_SUCCESS;
}

// Ends the alarm service in two ways, through the driver flag and through the service's own stop
// flag, then waits for its thread. With no service registered here it just clears the driver flag.
dxErrCode DxHostIFAlarmStop(DX_HANDLE dx) {
    // Comes first, because a service that then sees its stop flag will not set the driver flag
    // again. If clearing fails, the service stays registered and the call can be repeated.
    if (dxErrCode r = DxAlarmClear(dx)) {
        std::fputs("ERROR: DXAlarmStop fail!\n", stderr);
        return r;
    }
    AlarmEntry e{};
    {
        // The lock covers the lookup and removal but not the wait below, so starting or stopping
        // another device is not held up by this thread's shutdown.
        std::lock_guard lk(g_alarm_mu);
        auto it = g_alarm_services.find(dx);
        if (it != g_alarm_services.end()) {
            // Copied out before the erase, which keeps the thread handle and the service object
            // available for the wait.
            e = it->second;
            e.service->stop.store(true);
            g_alarm_services.erase(it);
        }
    }
    // The handle stays null when no service was found. Otherwise this returns after the service
    // has stopped its checker and finished its cleanup, so its use of dx is over.
    if (e.thread) DxUtilThreadWait(&e.thread);
    return DX_SUCCESS;
}
