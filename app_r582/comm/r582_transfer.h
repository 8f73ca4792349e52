// File update, shell commands and log upload over the mailbox: the records
// the card builds and the parts of the transfers that tests reach on their
// own. The transfers themselves (r582ApplicationUpdataRev, r582RebootDspRev,
// R582LogTransToKVZ) are entered from the dispatcher and the link
// (r582ParaSet.h) and run on the command link's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "app_r582/comm/r582ParaSet.h"

// Sizes of the transfer records and their buffers.
inline constexpr std::uint32_t kUpdataHeadBytes = 40;    // r582UpdataCmd / r582LogTransCmd before the data
inline constexpr std::uint32_t kUpdataAckBytes = 28;     // r582UpdataCmdAck / r582LogTransCmdAck
inline constexpr std::uint32_t kRebootAckBytes = 20;     // r582RebootCmdAck
inline constexpr std::uint32_t kTransDataMax = 4000;     // data bytes of one data frame
inline constexpr std::uint32_t kTransEndMin = 16;        // end frame: the digest ...
inline constexpr std::uint32_t kTransEndMax = 1024;      // ... and the md5 text
inline constexpr std::uint32_t kTransFileBuf = 128000;   // archive write / read buffer
inline constexpr std::uint32_t kTransFlushAt = 80000;    // buffered bytes written before more are added

// Files of one file type: where the archive is received, where its md5
// text goes, and whether it is stored for the start scripts.
struct r582_update_files {
    const char* archive;  // received into
    const char* md5;      // md5 text file
    bool stored;          // kept in /mnt/flash/update (types 1-3); logos are unpacked
};
// The files of a fileType; 0 and values above 4 count as 1.
const r582_update_files& r582_update_files_of(std::uint32_t file_type);
inline constexpr const char* kR582UpdateDir = "/mnt/flash/update";
inline constexpr const char* kR582LogoStaging = "/media/ram/logo_tmp";

// The 28-byte acknowledgement of a frame (paramId, cmd and cnt copied; a
// cnt the frame's paramLen does not cover is 0). Returns its checksum.
std::uint32_t makeUpdataCmdAck(std::span<std::uint8_t> ack, std::span<const std::uint8_t> command,
                               std::uint32_t error);
// The 20-byte acknowledgement of a shell command. Returns its checksum.
std::uint32_t makeRebootCmdAck(std::span<std::uint8_t> ack, std::span<const std::uint8_t> command);
// A log-transfer frame: the 40-byte header and `length` data bytes as they
// lie in the file (the receiver reverses the words). Returns the checksum,
// or 0 with nothing written when the frame does not fit.
std::uint32_t setLogTransCmd(std::span<std::uint8_t> frame, std::uint32_t paramId, std::uint32_t cmd,
                             std::uint32_t fileType, std::uint32_t cnt, const std::uint8_t* data,
                             std::uint32_t length);

// Copies the unpacked logo files of the staging folder into place (logos
// to flash, the crawl image to RAM) and returns the mask of the ports
// that got one.
unsigned r582_logo_update();
// Checks a received logo archive (its digest, tar reading it, its members)
// and unpacks it into a fresh staging folder, installs it and restarts the
// logo modules of the ports it served. False when it was refused.
bool r582_logo_archive_install(const char* archive, const std::uint8_t digest[16]);

// Runs the card's log script in its own folder.
void create_log();

// 1 while a log upload is asked for (shell command 267).
extern std::atomic<int> r582GetDspFileFlag;
