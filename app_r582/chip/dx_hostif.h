// Host interface of one chip: the copy of the firmware's structure
// directory, structure transfer through command slots, completion waits,
// typed access and the chip's error and alarm rings.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "app_r582/chip/dx_device.h"
#include "app_r582/chip/dx_util.h"
#include "protocol/chip/cw_structs.h"

// Declares the handle, types and calls through which host code reads chip structures by instance
// and writes them back by command slot. A caller opens a DX_HOSTIF_HANDLE, reads a structure with
// a typed Get, changes it in memory, sends it with the matching Set on a slot, and waits for that
// slot before using it again. Two counters in the handle, alarmServeCount and systemAlarmCount,
// tell the alarm ring code whether records are outstanding. The alarm header words and the table
// type near the end let that code map a record's first word to a text and a printing function.
inline constexpr int DX_HOSTIF_MAX_ENTRIES = 64;
// Sizes the per-instance address list, the semaphore arrays and the slot tables alike, so an index
// into any of them must stay within 0 to 237.
inline constexpr int DX_HOSTIF_MAX_INSTANCES = 238;
// First dimension of the process-wide slot tables, so a chip number used there must be 0 to 3.
inline constexpr int DX_HOSTIF_MAX_CHIPS = 4;

// One row of the directory copy kept in dx_hostIF::entries. The addr array is fixed, so an
// instance index must be below DX_HOSTIF_MAX_INSTANCES as well as below the row's own count.
struct hostIF_struct_desc {
    std::uint32_t ID;
    std::uint32_t boardSize;
    std::uint32_t boardConfigSize;
    std::uint32_t boardStatusSize;
    std::uint32_t driverConfigSize;
    std::uint32_t driverStatusSize;
    std::uint32_t driverSize;
    std::uint32_t minConfigSize;
    std::uint32_t minStatusSize;
    std::int32_t nStructs;
    std::uint32_t addr[DX_HOSTIF_MAX_INSTANCES];
};

// State behind a DX_HOSTIF_HANDLE. The two atomic members can be read and written across threads;
// the alarm counters are plain integers, so they need one thread at a time. The alarm service
// meets this by opening a handle of its own and leaving the counters to its checker thread.
struct dx_hostIF {
    DX_HANDLE dx;
    // DxHostIFErrorCheckISR blocks on this semaphore, and a successful take leads to one pass over
    // the error rings.
    DX_SEM_HANDLE errorSem;
    std::int32_t errorSemID;
    DX_THREAD_HANDLE errorThread;
    // Loop condition of the error thread. It is read before each wait and again after a successful
    // one, so clearing it ends the thread without another ring pass being started.
    std::atomic<std::int32_t> errorRun;
    std::int32_t errCheck;
    std::uint32_t dirAddr;
    hostIF_struct_desc entries[DX_HOSTIF_MAX_ENTRIES];
    std::int32_t nEntries;
    DX_SEM_HANDLE semSetHdls[DX_HOSTIF_MAX_INSTANCES];
    std::int32_t semSetIDs[DX_HOSTIF_MAX_INSTANCES];
    // Value of the firmware's alarm count up to which records have been handled.
    // DxHostIFAlarmCheck treats any difference from systemAlarmCount as work to do and sets the
    // two equal once it has served a ring.
    std::uint32_t alarmServeCount;
    // Latest alarm count taken from the chip's system structure. It has to be stored before
    // DxHostIFAlarmCheck is called, because that function does not fetch the count itself.
    std::uint32_t systemAlarmCount;
    std::atomic<std::uint32_t> configHighPriorityFlag;
    std::uint32_t isCHL[64];
};
using DX_HOSTIF_HANDLE = dx_hostIF*;

// Names one structure instance by its ID together with its index, since an index alone is
// ambiguous across structure types.
struct dxStructureInfo {
    std::uint32_t ID;
    std::uint32_t index;
};

// FREE is 0, so a zero-filled table starts with every slot free. The other two values separate a
// slot that is merely in use from one that is also reserved.
enum dx_hostif_config_state {
    DX_HOSTIF_CONFIG_FREE = 0,
    DX_HOSTIF_CONFIG_IN_USE_NOT_RESERVED = 1,
    DX_HOSTIF_CONFIG_IN_USE_RESERVED = 2,
};
// Slot reservations of the process, per chip number and slot.
extern dx_hostif_config_state configStates[DX_HOSTIF_MAX_CHIPS][DX_HOSTIF_MAX_INSTANCES];
// Usage count kept beside configStates and indexed the same way, by chip number and then slot.
extern std::int32_t nUsing[DX_HOSTIF_MAX_CHIPS][DX_HOSTIF_MAX_INSTANCES];

using DX_STC_27M = std::int64_t;

// Directory and handle.
dxErrCode DxHostIFHostIFOpen(DX_HANDLE dx, int errCheck, DX_HOSTIF_HANDLE* pHost);
// Takes the address of the handle rather than the handle itself. The alarm service calls it only
// when its handle is non-null, which is why it sets the handle to null after a failed open.
dxErrCode DxHostIFHostIFClose(DX_HOSTIF_HANDLE* pHost);
dxErrCode DxHostIFGetDXHandle(DX_HOSTIF_HANDLE host, DX_HANDLE* pHdx);
void DxHostIFSetStructureSizes(DX_HOSTIF_HANDLE host);
int DxHostIFFindIDIndex(DX_HOSTIF_HANDLE host, std::uint32_t ID);
int DxHostIFStructureGetNum(DX_HOSTIF_HANDLE host, std::uint32_t ID);
dxErrCode DXHostIFChannelFind(DX_HOSTIF_HANDLE host, std::uint32_t structureID, std::uint32_t structIndex,
                              int* pChannel);
dxErrCode DxHostIFStructureIndexFindFromChannel(DX_HOSTIF_HANDLE host, std::uint32_t channelTypeID,
                                                std::uint32_t channelIndex, std::uint32_t structureID,
                                                int* pStructIndex);
dxErrCode DxHostIFStructureIndexFind(DX_HOSTIF_HANDLE host, std::uint32_t channelIndex,
                                     std::uint32_t structureID, int* pStructIndex);
int DxHostIFStructureFindAllFromChannel(DX_HOSTIF_HANDLE host, std::uint32_t channelTypeID,
                                        std::uint32_t channelIndex, dxStructureInfo* info, int max);
int DxHostIFStructureFindAll(DX_HOSTIF_HANDLE host, std::uint32_t channelIndex, dxStructureInfo* info, int max);

// Transfer and completion.
dxErrCode DxHostIFStructureGet(DX_HOSTIF_HANDLE host, std::uint32_t ID, std::uint32_t structIndex, int sizeBytes,
                               void* structure);
// The second argument is a command slot, unlike DxHostIFStructureGet, which takes a structure ID
// and an instance index. Passing an instance number here would compile and select the wrong slot.
dxErrCode DxHostIFStructureSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, int sizeBytes, void* structure);
dxErrCode DxHostIFStructureQuickSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, int sizeBytes,
                                    void* structure);
// Waits on the slot that was given to the preceding Set. The timeout is in seconds; the ring code
// passes 5. Two Sets on one slot need this call between them, as in the error acknowledgement,
// which sends two structures through slot 2.
dxErrCode DxHostIFWaitForComplete(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, std::uint32_t timeoutSecs);
dxErrCode DxHostIFConfigReserve(DX_HOSTIF_HANDLE host, int shareable, std::uint32_t* configNum);
dxErrCode DxHostIFConfigRelease(DX_HOSTIF_HANDLE host, std::uint32_t configNum);
dxErrCode DxHostIFConfigUnreserve(DX_HOSTIF_HANDLE host, std::uint32_t configNum);
dxErrCode DxHostIFHandleReserve(DX_HOSTIF_HANDLE host, int shareable, int reserve, std::uint32_t* configNum);
dxErrCode DxHostIFSemDetach(DX_HOSTIF_HANDLE host, std::uint32_t configIndex);
// Returns an int used as a truth value. The alarm service asks this first and calls
// DxHostIFIntEnable only when the answer is 0.
int DxHostIFIntIsEnabled(DX_HOSTIF_HANDLE host);
dxErrCode DxHostIFIntEnable(DX_HOSTIF_HANDLE host, std::uint32_t configIndex);
dxErrCode DxHostIFIntDisable(DX_HOSTIF_HANDLE host, std::uint32_t configIndex);
DX_STC_27M dx_clock_diff_27m(const timespec& t1, const timespec& t2);

// Typed access.
int DxHostIFPciDmaGetNum(DX_HOSTIF_HANDLE host);
// The GetNum calls give the loop bound for the matching Get: valid instance indexes run from 0 to
// the returned count minus 1. The ring code compares the result with a signed int, so a count of 0
// or less simply runs no iterations.
int DxHostIFSystemGetNum(DX_HOSTIF_HANDLE host);
int DxHostIFAlarmGetNum(DX_HOSTIF_HANDLE host);
int DxHostIFErrorGetNum(DX_HOSTIF_HANDLE host);
int DxHostIFChannelGetNum(DX_HOSTIF_HANDLE host);
int DxHostIFInputChannelGetNum(DX_HOSTIF_HANDLE host);
int DxHostIFOutputChannelGetNum(DX_HOSTIF_HANDLE host);
int DxHostIFConfigGetNum(DX_HOSTIF_HANDLE host);
int DxHostIFHardware0GetNum(DX_HOSTIF_HANDLE host);
int DxHostIFEngineeringGetNum(DX_HOSTIF_HANDLE host);
int DxHostIFfudGetNum(DX_HOSTIF_HANDLE host);
int DxHostIFfpaGetNum(DX_HOSTIF_HANDLE host);
int DxHostIFprtGetNum(DX_HOSTIF_HANDLE host);
// The Get calls fill a structure supplied by the caller, selected by instance index. Their result
// must be tested before the contents are used, since a failed read is not the same as an empty
// structure.
dxErrCode DxHostIFPciDmaGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_pci_dma_st* s);
dxErrCode DxHostIFMultiChipGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_multichip_st* s);
dxErrCode DxHostIFSystemGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_system_st* s);
dxErrCode DxHostIFEngineeringGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_engineering_st* s);
dxErrCode DxHostIFAlarmGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_alarm_st* s);
dxErrCode DxHostIFDirectoryGet(DX_HOSTIF_HANDLE host, cw_directory_st* s);
dxErrCode DxHostIFErrorGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_error_st* s);
dxErrCode DxHostIFConfigGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_config_st* s);
dxErrCode DxHostIFChannelGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_channel_st* s);
dxErrCode DxHostIFOutChannelGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_output_channel_st* s);
dxErrCode DxHostIFInChannelGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_input_channel_st* s);
dxErrCode DxHostIFDiagGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_diag_st* s);
dxErrCode DxHostIFfudGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_fpga_update_st* s);
dxErrCode DxHostIFfpaGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_fpga_st* s);
// The Set calls take a command slot where the Get calls take an instance index, although both are
// plain 32-bit integers in the same position. Error instance 1, for example, is read with index 1
// but written back through slot 2. Returning success does not mean the command has completed; that
// is what DxHostIFWaitForComplete is for.
dxErrCode DxHostIFErrorSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_error_st* s);
dxErrCode DxHostIFChannelSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_channel_st* s);
dxErrCode DxHostIFOutChannelSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_output_channel_st* s);
dxErrCode DxHostIFInChannelSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_input_channel_st* s);
dxErrCode DxHostIFPciDmaSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_pci_dma_st* s);
dxErrCode DxHostIFMultiChipSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_multichip_st* s);
dxErrCode DxHostIFSystemSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_system_st* s);
dxErrCode DxHostIFHardware0Set(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_hardware_0_st* s);
dxErrCode DxHostIFAlarmSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_alarm_st* s);
dxErrCode DxHostIFEngineeringSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_engineering_st* s);
dxErrCode DxHostIFDiagSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_diag_st* s);
dxErrCode DxHostIFfudSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_fpga_update_st* s);
dxErrCode DxHostIFfpaSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_fpga_st* s);

// Error and alarm rings.
dxErrCode DxHostIFErrorCheck(DX_HOSTIF_HANDLE host);
// Thread body, not an interrupt handler: it blocks on a semaphore and prints. pData must be a
// DX_HOSTIF_HANDLE that stays open until the thread has ended.
void DxHostIFErrorCheckISR(void* pData);
// Expects systemAlarmCount to be up to date in the handle. When it equals alarmServeCount the
// alarm structures are still read, so read errors show, but no record is served.
dxErrCode DxHostIFAlarmCheck(DX_HOSTIF_HANDLE host);
// Context shared by the alarm service and its checker thread. The service owns it and must keep it
// alive until it has waited for the checker; exit is atomic because one thread writes it while the
// other reads it.
struct dx_alarm {
    DX_HANDLE dx;
    DX_HOSTIF_HANDLE host;
    DX_SEM_HANDLE alarm_sem;
    std::atomic<std::int32_t> exit;
};
// Thread body that receives a dx_alarm pointer. To stop it, set exit first, then give alarm_sem so
// that it wakes and sees the change.
void DxHostIFAlarmCheckISR(void* palarm);
dxErrCode DxHostIFAlarmStart(DX_HANDLE dx);
// Clears the driver's alarm flag; an alarm service of this process then
// ends and is waited for.
dxErrCode DxHostIFAlarmStop(DX_HANDLE dx);

using alarm_Message_Handle = dxErrCode (*)(std::uint32_t alarmIndex, const std::uint32_t* alarmInfo);
// One row of the alarm table. The function gets the row's number, not the alarm code, so that it
// can look up alarmStr, and a record whose word 0 is the header and whose payload starts at word
// 1. A null function means the record is consumed without printing.
struct dx_alarm_handle {
    std::uint32_t alarmCode;
    alarm_Message_Handle alarmMessageHandle;
    const char* alarmStr;
};
// Holds 44 alarms and a closing row whose code is 0. Lookup stops at that row, so it must stay
// last, and a new alarm needs the size raised here and in the definition.
extern const dx_alarm_handle alarm_info[45];

// Alarm record header words (type, code, severity, size) of the alarm table.
enum : std::uint32_t {
    // Each word packs four bytes from the top: type, code, severity, size. 0x010F0220 reads as
    // type 1 (video), code 15, severity 2 (major), size 0x20 = 32 bytes. The table is matched on
    // the whole word, so the same code with another severity is a different alarm.
    CHOSTIF_ALARM_S_CNS_TIMEOUT = 0x00010220,
    CHOSTIF_ALARM_S_CNSVIO = 0x00020220,
    CHOSTIF_ALARM_S_BITRATE = 0x00030120,
    CHOSTIF_ALARM_S_TSOUT_RESET = 0x00040120,
    CHOSTIF_ALARM_S_VCAP_LOSS = 0x00050220,
    // The size byte here is 0x20 = 32, yet the ring walk reads and skips 64 bytes for this header.
    // The record length therefore comes from a comparison with this word, not from its low byte.
    CHOSTIF_ALARM_S_ASSERT = 0x00060020,
    CHOSTIF_ALARM_S_DPI = 0x00070120,
    CHOSTIF_ALARM_S_PCR_ERROR = 0x00080120,
    CHOSTIF_ALARM_S_PCR_MISSING = 0x00090120,
    CHOSTIF_ALARM_S_PSI_CRC = 0x000A0120,
    CHOSTIF_ALARM_S_PSI_MISSING = 0x000B0120,
    CHOSTIF_ALARM_S_PTS_MISSING = 0x000C0120,
    CHOSTIF_ALARM_S_TS_ERROR = 0x000D0120,
    CHOSTIF_ALARM_S_CC_ERROR = 0x000E0120,
    CHOSTIF_ALARM_V_DEC_NO_BUF = 0x01000120,
    CHOSTIF_ALARM_V_DEC_INVALID_RES = 0x01010120,
    CHOSTIF_ALARM_V_UNSUPPORT_LEVEL = 0x010E0220,
    CHOSTIF_ALARM_V_STOP_PIP = 0x01020120,
    CHOSTIF_ALARM_V_VIDFORMAT_MISMATCH = 0x01030220,
    CHOSTIF_ALARM_V_VER_RES_MISMATCH = 0x01040220,
    CHOSTIF_ALARM_V_CANNOT_FOLLOW_INPUT = 0x01050220,
    CHOSTIF_ALARM_V_FRAMERATE_MISMATCH = 0x01060120,
    CHOSTIF_ALARM_V_RES_MISMATCH = 0x01070120,
    CHOSTIF_ALARM_V_INPUTLOSS = 0x01080220,
    CHOSTIF_ALARM_V_VEN_DROP_PIC = 0x01090120,
    CHOSTIF_ALARM_V_VEN_FMWARE_FETALERR = 0x010A0120,
    CHOSTIF_ALARM_V_THROTTLING = 0x010B0220,
    CHOSTIF_ALARM_V_VEN_UNDERFLOW = 0x010C0120,
    CHOSTIF_ALARM_V_VEN_EXP_CMD = 0x010D0220,
    CHOSTIF_ALARM_V_VCAP_JUMP_IN_SDI_CLK = 0x010F0220,
    CHOSTIF_ALARM_V_VCAP_ERR_FRAME = 0x01100220,
    CHOSTIF_ALARM_V_VCAP_VBI_SYNC = 0x01110220,
    CHOSTIF_ALARM_V_VCAP_DRIFT_SDI_CLK = 0x01120220,
    CHOSTIF_ALARM_V_VCAP_ETE_DELAY_READJ = 0x01130220,
    CHOSTIF_ALARM_V_VCAP_FREE_RUNNING = 0x01140220,
    CHOSTIF_ALARM_A_DEC_LOSS_RECOV = 0x02000120,
    CHOSTIF_ALARM_A_ACP_LOSS = 0x02010120,
    CHOSTIF_ALARM_A_LVL_OVERFLOW = 0x02020120,
    CHOSTIF_ALARM_A_SILENCE_RECOVER = 0x02030120,
    CHOSTIF_ALARM_A_RUNTIME_PARA_ERR = 0x02040120,
    CHOSTIF_ALARM_A_AV_SYNC = 0x02050120,
    CHOSTIF_ALARM_A_PCR_UNMATCH = 0x02060120,
    CHOSTIF_ALARM_A_INPUTLOSS = 0x02070220,
    CHOSTIF_ALARM_L_LOGO_DISABLED = 0x03000120,
};
// The code byte alone, per type.
enum : std::uint32_t {
    // Codes restart for each type, so one means nothing without its type byte: 5 is VCAP_LOSS for
    // system but CANNOT_FOLLOW_INPUT for video. System codes start at 1, the others at 0. Each
    // RANGE value is one past the highest code of its group, such as 21 after video code 20.
    CHOSTIF_ALARM_CODE_S_CNS_TIMEOUT = 1,
    CHOSTIF_ALARM_CODE_S_CNSVIO = 2,
    CHOSTIF_ALARM_CODE_S_BITRATE = 3,
    CHOSTIF_ALARM_CODE_S_TSOUT_RESET = 4,
    CHOSTIF_ALARM_CODE_S_VCAP_LOSS = 5,
    CHOSTIF_ALARM_CODE_S_ASSERT = 6,
    CHOSTIF_ALARM_CODE_S_DPI = 7,
    CHOSTIF_ALARM_CODE_S_PCR_ERROR = 8,
    CHOSTIF_ALARM_CODE_S_PCR_MISSING = 9,
    CHOSTIF_ALARM_CODE_S_PSI_CRC = 10,
    CHOSTIF_ALARM_CODE_S_PSI_MISSING = 11,
    CHOSTIF_ALARM_CODE_S_PTS_MISSING = 12,
    CHOSTIF_ALARM_CODE_S_TS_ERROR = 13,
    CHOSTIF_ALARM_CODE_S_CC_ERROR = 14,
    CHOSTIF_ALARM_CODE_S_RANGE = 15,
    CHOSTIF_ALARM_CODE_V_DEC_NO_BUF = 0,
    CHOSTIF_ALARM_CODE_V_DEC_INVALID_RES = 1,
    CHOSTIF_ALARM_CODE_V_STOP_PIP = 2,
    CHOSTIF_ALARM_CODE_V_VIDFORMAT_MISMATCH = 3,
    CHOSTIF_ALARM_CODE_V_VER_RES_MISMATCH = 4,
    CHOSTIF_ALARM_CODE_V_CANNOT_FOLLOW_INPUT = 5,
    CHOSTIF_ALARM_CODE_V_FRAMERATE_MISMATCH = 6,
    CHOSTIF_ALARM_CODE_V_RES_MISMATCH = 7,
    CHOSTIF_ALARM_CODE_V_INPUTLOSS = 8,
    CHOSTIF_ALARM_CODE_V_VEN_DROP_PIC = 9,
    CHOSTIF_ALARM_CODE_V_VEN_FMWARE_FETALERR = 10,
    CHOSTIF_ALARM_CODE_V_THROTTLING = 11,
    CHOSTIF_ALARM_CODE_V_VEN_UNDERFLOW = 12,
    CHOSTIF_ALARM_CODE_V_VEN_EXP_CMD = 13,
    CHOSTIF_ALARM_CODE_V_UNSUPPORT_LEVEL = 14,
    CHOSTIF_ALARM_CODE_V_VCAP_JUMP_IN_SDI_CLK = 15,
    CHOSTIF_ALARM_CODE_V_VCAP_ERR_FRAME = 16,
    CHOSTIF_ALARM_CODE_V_VCAP_VBI_SYNC = 17,
    CHOSTIF_ALARM_CODE_V_VCAP_DRIFT_SDI_CLK = 18,
    CHOSTIF_ALARM_CODE_V_VCAP_ETE_DELAY_READJ = 19,
    CHOSTIF_ALARM_CODE_V_VCAP_FREE_RUNNING = 20,
    CHOSTIF_ALARM_CODE_V_RANGE = 21,
    CHOSTIF_ALARM_CODE_A_DEC_LOSS_RECOV = 0,
    CHOSTIF_ALARM_CODE_A_ACP_LOSS = 1,
    CHOSTIF_ALARM_CODE_A_LVL_OVERFLOW = 2,
    CHOSTIF_ALARM_CODE_A_SILENCE_RECOVER = 3,
    CHOSTIF_ALARM_CODE_A_RUNTIME_PARA_ERR = 4,
    CHOSTIF_ALARM_CODE_A_AV_SYNC = 5,
    CHOSTIF_ALARM_CODE_A_PCR_UNMATCH = 6,
    CHOSTIF_ALARM_CODE_A_INPUTLOSS = 7,
    CHOSTIF_ALARM_CODE_A_RANGE = 8,
    CHOSTIF_ALARM_CODE_L_LOGO_DISABLED = 0,
    CHOSTIF_ALARM_CODE_L_RANGE = 1,
};
enum : std::uint32_t {
    // Value of the header's top byte. The header words above use types 0 to 3; the system
    // assertion carries type 0, not CHOSTIF_ALARM_TYPE_ASSERT.
    CHOSTIF_ALARM_TYPE_SYSTEM = 0,
    CHOSTIF_ALARM_TYPE_VIDEO = 1,
    CHOSTIF_ALARM_TYPE_AUDIO = 2,
    CHOSTIF_ALARM_TYPE_LOGO = 3,
    CHOSTIF_ALARM_TYPE_ASSERT = 4,
    CHOSTIF_ALARM_TYPE_EXCEPTION = 5,
    CHOSTIF_ALARM_TYPE_WARNING = 6,
    CHOSTIF_ALARM_TYPE_RANGE = 7,
};
enum : std::uint32_t {
    // Value of the header's third byte, where a lower number is more serious. Of the header words
    // above, only the assertion has 0.
    CHOSTIF_ALARM_SEVERITY_FATAL = 0,
    CHOSTIF_ALARM_SEVERITY_CRITICAL = 1,
    CHOSTIF_ALARM_SEVERITY_MAJOR = 2,
};
// Record lengths in bytes: 32 is eight words, 64 is sixteen. They match the two lengths the ring
// walk chooses between.
inline constexpr std::uint32_t CHOSTIF_ALARM_SIZE_NORMAL = 32;
inline constexpr std::uint32_t CHOSTIF_ALARM_SIZE_SYSTEM_ASSERT = 64;

