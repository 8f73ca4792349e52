// Typed structure access: each operation fixes tag and size.
#include "app_r582/chip/dx_hostif.h"

// The getters further down reject an index that is not below the number of structures in the tag's
// entry, so code that walks all instances asks for the count first. The tag passed here has to
// match the one in the getter, or the loop runs over the wrong table.
int DxHostIFPciDmaGetNum(DX_HOSTIF_HANDLE host) { return DxHostIFStructureGetNum(host, cw_tag("DMA")); }
int DxHostIFSystemGetNum(DX_HOSTIF_HANDLE host) { return DxHostIFStructureGetNum(host, cw_tag("SYS")); }
int DxHostIFAlarmGetNum(DX_HOSTIF_HANDLE host) { return DxHostIFStructureGetNum(host, cw_tag("ALM")); }
int DxHostIFErrorGetNum(DX_HOSTIF_HANDLE host) { return DxHostIFStructureGetNum(host, cw_tag("ERR")); }
int DxHostIFChannelGetNum(DX_HOSTIF_HANDLE host) { return DxHostIFStructureGetNum(host, cw_tag("CNL")); }
int DxHostIFInputChannelGetNum(DX_HOSTIF_HANDLE host) { return DxHostIFStructureGetNum(host, cw_tag("ICH")); }
int DxHostIFOutputChannelGetNum(DX_HOSTIF_HANDLE host) { return DxHostIFStructureGetNum(host, cw_tag("OCH")); }
int DxHostIFConfigGetNum(DX_HOSTIF_HANDLE host) { return DxHostIFStructureGetNum(host, cw_tag("CFG")); }
int DxHostIFHardware0GetNum(DX_HOSTIF_HANDLE host) { return DxHostIFStructureGetNum(host, cw_tag("HW0")); }
int DxHostIFEngineeringGetNum(DX_HOSTIF_HANDLE host) { return DxHostIFStructureGetNum(host, cw_tag("ENG")); }
int DxHostIFfudGetNum(DX_HOSTIF_HANDLE host) { return DxHostIFStructureGetNum(host, cw_tag("FUD")); }
int DxHostIFfpaGetNum(DX_HOSTIF_HANDLE host) { return DxHostIFStructureGetNum(host, cw_tag("FPA")); }
int DxHostIFprtGetNum(DX_HOSTIF_HANDLE host) { return DxHostIFStructureGetNum(host, cw_tag("PRT")); }

// The literal 1020 is both the size asked for and the most that may be written through s. Tying it
// to sizeof stops the build when a field is added, instead of letting the read cut the structure
// short or run past the caller's buffer. The same pairing guards the getters that follow.
static_assert(sizeof(cw_pci_dma_st) == 1020);
dxErrCode DxHostIFPciDmaGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_pci_dma_st* s) {
    return DxHostIFStructureGet(host, cw_tag("DMA"), index, 1020, s);
}
static_assert(sizeof(cw_multichip_st) == 96);
dxErrCode DxHostIFMultiChipGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_multichip_st* s) {
    return DxHostIFStructureGet(host, cw_tag("MCP"), index, 96, s);
}
// DxHostIFIntIsEnabled reads this structure at index 0 each time it is asked, so a change of tag
// or size here also reaches every configuration write and wait.
static_assert(sizeof(cw_system_st) == 72);
dxErrCode DxHostIFSystemGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_system_st* s) {
    return DxHostIFStructureGet(host, cw_tag("SYS"), index, 72, s);
}
static_assert(sizeof(cw_engineering_st) == 40);
dxErrCode DxHostIFEngineeringGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_engineering_st* s) {
    return DxHostIFStructureGet(host, cw_tag("ENG"), index, 40, s);
}
static_assert(sizeof(cw_alarm_st) == 1056);
dxErrCode DxHostIFAlarmGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_alarm_st* s) {
    return DxHostIFStructureGet(host, cw_tag("ALM"), index, 1056, s);
}
static_assert(sizeof(cw_error_st) == 1048);
dxErrCode DxHostIFErrorGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_error_st* s) {
    return DxHostIFStructureGet(host, cw_tag("ERR"), index, 1048, s);
}
// CFG entries are the slots that the setters write into. This getter reads such a slot back as a
// structure, while the setters use only the entry's address table.
static_assert(sizeof(cw_config_st) == 8448);
dxErrCode DxHostIFConfigGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_config_st* s) {
    return DxHostIFStructureGet(host, cw_tag("CFG"), index, 8448, s);
}
static_assert(sizeof(cw_channel_st) == 1064);
dxErrCode DxHostIFChannelGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_channel_st* s) {
    return DxHostIFStructureGet(host, cw_tag("CNL"), index, 1064, s);
}
static_assert(sizeof(cw_output_channel_st) == 2140);
dxErrCode DxHostIFOutChannelGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_output_channel_st* s) {
    return DxHostIFStructureGet(host, cw_tag("OCH"), index, 2140, s);
}
static_assert(sizeof(cw_input_channel_st) == 1420);
dxErrCode DxHostIFInChannelGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_input_channel_st* s) {
    return DxHostIFStructureGet(host, cw_tag("ICH"), index, 1420, s);
}
// DxHostIFDiagStatusCheck takes the status words it prints from this read.
static_assert(sizeof(cw_diag_st) == 104);
dxErrCode DxHostIFDiagGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_diag_st* s) {
    return DxHostIFStructureGet(host, cw_tag("DIG"), index, 104, s);
}
static_assert(sizeof(cw_fpga_update_st) == 4140);
dxErrCode DxHostIFfudGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_fpga_update_st* s) {
    return DxHostIFStructureGet(host, cw_tag("FUD"), index, 4140, s);
}
static_assert(sizeof(cw_fpga_st) == 84);
dxErrCode DxHostIFfpaGet(DX_HOSTIF_HANDLE host, std::uint32_t index, cw_fpga_st* s) {
    return DxHostIFStructureGet(host, cw_tag("FPA"), index, 84, s);
}
// The directory is read at index 0 only, so the caller passes no index. It still goes through the
// entry lookup, which means an entry for CW_TAG_DIR must already be in the handle's table.
dxErrCode DxHostIFDirectoryGet(DX_HOSTIF_HANDLE host, cw_directory_st* s) {
    return DxHostIFStructureGet(host, CW_TAG_DIR, 0, sizeof(cw_directory_st), s);
}

// In the setters the index names a configuration slot, not an instance of the structure. No tag is
// passed either: DxHostIFStructureSet takes the ID from the header inside s, so s should come from
// the matching getter or have its header filled in. Only config_size bytes are sent, and 16 is the
// smallest size that call accepts.
static_assert(cw_error_st::config_size == 16);
dxErrCode DxHostIFErrorSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_error_st* s) {
    return DxHostIFStructureSet(host, configIndex, 16, s);
}
// The header's size word in s is overwritten before sending, which is why s is not const. Success
// means that the request was posted; DxHostIFWaitForComplete on the same configIndex tells whether
// the chip took it.
static_assert(cw_channel_st::config_size == 20);
dxErrCode DxHostIFChannelSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_channel_st* s) {
    return DxHostIFStructureSet(host, configIndex, 20, s);
}
static_assert(cw_output_channel_st::config_size == 496);
dxErrCode DxHostIFOutChannelSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_output_channel_st* s) {
    return DxHostIFStructureSet(host, configIndex, 496, s);
}
static_assert(cw_input_channel_st::config_size == 372);
dxErrCode DxHostIFInChannelSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_input_channel_st* s) {
    return DxHostIFStructureSet(host, configIndex, 372, s);
}
// Of the 1020 bytes that the getter fills, the first 992 are sent. The other 28 are never written
// back, so edits there stay in the caller's copy.
static_assert(cw_pci_dma_st::config_size == 992);
dxErrCode DxHostIFPciDmaSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_pci_dma_st* s) {
    return DxHostIFStructureSet(host, configIndex, 992, s);
}
static_assert(cw_multichip_st::config_size == 92);
dxErrCode DxHostIFMultiChipSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_multichip_st* s) {
    return DxHostIFStructureSet(host, configIndex, 92, s);
}
// DxHostIFIntEnable relies on this pair: it reads all 72 bytes, changes one configuration word and
// sends the first 36 back, which keeps the other settings as they were.
static_assert(cw_system_st::config_size == 36);
dxErrCode DxHostIFSystemSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_system_st* s) {
    return DxHostIFStructureSet(host, configIndex, 36, s);
}
static_assert(cw_hardware_0_st::config_size == 40);
dxErrCode DxHostIFHardware0Set(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_hardware_0_st* s) {
    return DxHostIFStructureSet(host, configIndex, 40, s);
}
// A read fills 1056 bytes but a set sends 20, so changes from byte 20 onward do not reach the
// chip.
static_assert(cw_alarm_st::config_size == 20);
dxErrCode DxHostIFAlarmSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_alarm_st* s) {
    return DxHostIFStructureSet(host, configIndex, 20, s);
}
static_assert(cw_engineering_st::config_size == 32);
dxErrCode DxHostIFEngineeringSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_engineering_st* s) {
    return DxHostIFStructureSet(host, configIndex, 32, s);
}
static_assert(cw_diag_st::config_size == 76);
dxErrCode DxHostIFDiagSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_diag_st* s) {
    return DxHostIFStructureSet(host, configIndex, 76, s);
}
// This is the largest request here. At 4132 bytes it still fits under the 8191-byte limit that
// DxHostIFStructureSet puts on a slot.
static_assert(cw_fpga_update_st::config_size == 4132);
dxErrCode DxHostIFfudSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_fpga_update_st* s) {
    return DxHostIFStructureSet(host, configIndex, 4132, s);
}
// The first 64 of the structure's 84 bytes are sent, and the last 20 are left out of the request.
dxErrCode DxHostIFfpaSet(DX_HOSTIF_HANDLE host, std::uint32_t configIndex, cw_fpga_st* s) {
    return DxHostIFStructureSet(host, configIndex, 64, s);
}
