// Small operations on an open host interface: a file loaded into chip
// memory, the chip's boot-flash version, the diagnostic structure's status.
#pragma once

#include <cstdint>

#include "app_r582/chip/dx_hostif.h"

inline constexpr std::uint32_t DX_DOWNLOAD_CHUNK = 51200;

// Writes the file at startAddress: its whole size cut to whole words when
// endAddress is 0, else endAddress - startAddress bytes (a last partial
// word keeps the chip bytes behind endAddress). 0, a dxErrCode, or -1 when
// nothing was to be written.
int DxHostIFDownloadFile(DX_HOSTIF_HANDLE host, std::uint32_t startAddress, std::uint32_t endAddress,
                         const char* fileName);
dxErrCode DxHostIFSpiVerGet(DX_HOSTIF_HANDLE host, std::uint32_t* version);
dxErrCode DxHostIFDiagStatusCheck(DX_HOSTIF_HANDLE host);
