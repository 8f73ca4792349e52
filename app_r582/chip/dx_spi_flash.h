// The chip's SPI controller and the 512-KiB SPI NOR boot flash behind it:
// configuration, single commands, the status register, word-by-word (IO)
// and block (DMA) reads and programs, and a whole-file transfer.
//
// Byte order, by value: the transmit word (+0x10) goes out most
// significant byte first (command, then address bits 23-16, 15-8, 7-0).
// The data word to program (+0x14) and the received word (+0x18) carry
// flash bytes with the lowest flash address in bits 0-7. The chip's read
// window at 0xBE320000 shows each flash word most significant byte first.
//
// Writes erase only what they write: the 64-KiB sectors they touch are
// read first and the bytes outside the written range programmed back.
// Every wait for the controller or the flash is bounded and ends in
// DX_ERR_TIMEOUT; rdsr_flash and wr_cmd_flash pass it up as their result
// (the status comes through an out argument), and every caller returns the
// first failure it meets.
#pragma once

#include <cstdint>

#include "app_r582/chip/dx_device.h"
#include "app_r582/chip/dx_util.h"

inline constexpr std::uint32_t D7_SPI_BASE = 0x328000;  // in the register BAR
inline constexpr std::uint32_t D7_FLASH_SIZE = 0x80000;
inline constexpr std::uint32_t D7_FLASH_SECTOR = 0x10000;
inline constexpr std::uint32_t D7_FLASH_PAGE = 256;

// Controller registers, offsets from the base.
namespace d7spi {
inline constexpr std::uint32_t kStatus = 0x04;   // write 1 before a transfer; bit 0: done
inline constexpr std::uint32_t kControl = 0x0C;  // writing starts a transfer
inline constexpr std::uint32_t kTransmit = 0x10;
inline constexpr std::uint32_t kData = 0x14;
inline constexpr std::uint32_t kReceive = 0x18;
inline constexpr std::uint32_t kDmaAddr = 0x20;  // 24-bit chip-memory address
inline constexpr std::uint32_t kCsConfig = 0x24;
inline constexpr std::uint32_t kClock = 0x28;    // + 8 cs
inline constexpr std::uint32_t kTiming = 0x2C;   // + 8 cs
}  // namespace d7spi

// Flash commands (the standard SPI NOR set) and status bits.
enum : std::uint32_t {
    SPI_FLASH_WREN = 0x06,
    SPI_FLASH_WRDI = 0x04,
    SPI_FLASH_RDSR = 0x05,
    SPI_FLASH_CE = 0xC7,
    SPI_FLASH_SE = 0xD8,
    SPI_FLASH_PP = 0x02,
    SPI_FLASH_READ = 0x03,
    SPI_FLASH_WIP = 0x01,
    SPI_FLASH_WEL = 0x02,
};

// Limits of the bounded waits (scaled clock).
inline constexpr int D7_SPI_DONE_TIMEOUT_MS = 100;
inline constexpr int D7_FLASH_ERASE_TIMEOUT_MS = 3000;  // one 64-KiB sector
inline constexpr int D7_FLASH_PROGRAM_TIMEOUT_MS = 100;  // one page

// mem and reg are the address-space indices of getBARs; the handle's
// dwAddrSpace is added to each. cs is the chip select (0 on this card);
// one above 3 is refused with 4 before any register is written.
dxErrCode conf_flash(DX_HANDLE h, std::uint32_t mem, std::uint32_t reg, std::uint32_t cs);
dxErrCode rdsr_flash(DX_HANDLE h, std::uint32_t reg, std::uint32_t cs, std::uint32_t base, std::uint32_t* status);
dxErrCode wr_cmd_flash(DX_HANDLE h, std::uint32_t reg, std::uint32_t cs, std::uint32_t base, std::uint32_t cmd);
dxErrCode wr_cmd_flash3(DX_HANDLE h, std::uint32_t reg, std::uint32_t cs, std::uint32_t base, std::uint32_t cmd,
                        std::uint32_t addr);
// Reads (length + 3) / 4 flash words and stores the first `length` bytes.
dxErrCode read_flashIO(DX_HANDLE h, std::uint32_t mem, std::uint32_t reg, std::uint32_t cs, std::uint32_t offset,
                       std::uint8_t* buf, std::uint32_t length);
// Programs `length` bytes at `offset`; the caller's bytes are only read.
dxErrCode write_flashIO(DX_HANDLE h, std::uint32_t mem, std::uint32_t reg, std::uint32_t cs, std::uint32_t offset,
                        const std::uint8_t* buf, std::uint32_t length);
// Flash bytes to and from chip memory (flash byte k at chip address + k).
dxErrCode read_flashDMA(DX_HANDLE h, std::uint32_t mem, std::uint32_t reg, std::uint32_t cs, std::uint32_t offset,
                        std::uint32_t chip_addr, std::uint32_t length);
dxErrCode write_flashDMA(DX_HANDLE h, std::uint32_t mem, std::uint32_t reg, std::uint32_t cs, std::uint32_t offset,
                         std::uint32_t chip_addr, std::uint32_t length);
// direction non-zero: `length` flash bytes at `offset` into a new file,
// opened only once the flash has been read (a refused or failed read leaves
// the file that was there; one that cannot be written is removed); 0: the
// whole file into the flash at `offset`. 0, 4 when the file cannot be opened, 27 without memory, 6 or 7
// when the file cannot be read or written, or the flash transfer's error.
dxErrCode D7flash(DX_HANDLE h, const char* path, std::uint32_t offset, std::uint32_t length, int direction);
