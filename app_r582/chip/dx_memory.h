// Reads and writes of a chip's registers and memory, by programmed IO or the
// chip's DMA engine, with the handle's byte-swap mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "app_r582/chip/dx_device.h"

// Transfer statistics (calls and bytes, refused calls included).
extern std::atomic<std::uint32_t> dbg_rd_cnt, dbg_rd_size, dbg_wr_cnt, dbg_wr_size;

dxErrCode DxRead(DX_HANDLE h, std::uint32_t addr, std::uint32_t len, std::uint32_t* buf);
dxErrCode DxWrite(DX_HANDLE h, std::uint32_t addr, std::uint32_t len, std::uint32_t* buf);
dxErrCode DxSetEndianSwap(DX_HANDLE h, int mode);
int DxGetEndianSwap(DX_HANDLE h);
dxErrCode DxDebugOutputFileSet(DX_HANDLE h, FILE* f);
dxErrCode DxDebugOutputEnable(DX_HANDLE h, int enable);
void DxSpy(std::uint32_t* rd_cnt, std::uint32_t* rd_size, std::uint32_t* wr_cnt, std::uint32_t* wr_size);

int D7readC(DX_HANDLE h, std::uint32_t addr, std::uint32_t* val);
int D7writeC(DX_HANDLE h, std::uint32_t addr, const std::uint32_t* val);
int D7readMBuf(DX_HANDLE h, std::uint32_t addr, std::uint32_t len, std::uint32_t* words);
int D7writeMBuf(DX_HANDLE h, std::uint32_t addr, std::uint32_t len, const std::uint32_t* words);
int D7readPBuf(DX_HANDLE h, std::uint32_t addr, std::uint32_t len, std::uint32_t* words);
int D7writePBuf(DX_HANDLE h, std::uint32_t addr, std::uint32_t len, const std::uint32_t* words);
int D7readP(DX_HANDLE h, std::uint32_t addr, std::uint32_t* val);
int D7writeP(DX_HANDLE h, std::uint32_t addr, const std::uint32_t* val);
int readPCIe(DX_HANDLE h, std::uint32_t space, std::uint32_t offset, std::uint32_t* val);
int writePCIe(DX_HANDLE h, std::uint32_t space, std::uint32_t offset, const std::uint32_t* val);
int readDeviceBuf(DX_HANDLE h, std::uint32_t space, std::uint32_t addr, std::uint32_t len, std::uint32_t* words);
int writeDeviceBuf(DX_HANDLE h, std::uint32_t space, std::uint32_t addr, std::uint32_t len,
                   const std::uint32_t* words);
int getBARs(DX_HANDLE h, std::uint32_t* reg_bar, std::uint32_t* mem_bar);
bool is_verbose(DX_HANDLE h, int kind, std::uint32_t addr);
int setDMA(DX_HANDLE h, int channel, std::uint32_t bar, int direction, dx_dma_buffer_struct* buf,
           std::uint32_t chip_addr);
int writeDMA(DX_HANDLE h, dx_dma_buffer_struct* buf, std::uint32_t bar, int direction,
             std::uint32_t chip_addr, std::uint32_t* data, int swap);
int dma_coherent(DX_HANDLE h, std::uint32_t bar, std::uint32_t size);

// The physical memory reserve read from the kernel command line by
// D7mem_phys (both 0 until it ran); the DMA transfers take their buffer size
// from it.
void get_phys(std::uint32_t* size, std::uint32_t* addr);
