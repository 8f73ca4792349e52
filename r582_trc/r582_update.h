// The exchanges of the delivery task beside parameter delivery: a file sent
// to the card with its MD5 digest (application, transcoder firmware,
// encoder firmware or a logo archive), a shell command, and the card's log
// archive received. Frames are byte buffers in the chassis's order.
#pragma once

#include <cstdint>

struct R582CardObj;

// Results of R582UpdataFirmware.
inline constexpr int R582_UPDATE_OK = 0;
inline constexpr int R582_UPDATE_FILES = -1;      // the file or its digest file missing or unusable
inline constexpr int R582_UPDATE_NO_ACK = -3;
inline constexpr int R582_UPDATE_REFUSED = -4;
inline constexpr int R582_UPDATE_DIGEST = -5;
inline constexpr int R582_UPDATE_NO_MEMORY = -6;

// update_state words.
inline constexpr int R582_UPDATE_TOTAL = 0, R582_UPDATE_SENT = 1, R582_UPDATE_END_COUNT = 2, R582_UPDATE_RESULT = 3;

// Sends the file of `file_type` (1-3; 4: the logo archive of `port`) and
// its digest; 0 or one of the results above.
int R582UpdataFirmware(R582CardObj* obj, int file_type, int port);
// The same; `taken` (when given) tells whether the card took the start.
int r582_update_file(R582CardObj* obj, int file_type, int port, bool* taken);
// An r582UpdataCmd: the 40-byte header (index 0, paramLen 40 + sendLen)
// and the data bytes as they lie in memory (the card reverses the words).
// Returns the checksum.
std::uint32_t setUpdataCmd(std::uint8_t* frame, std::uint32_t paramId, std::uint32_t cmd, std::uint32_t fileType,
                           std::uint32_t fileSize, std::uint32_t cnt, std::uint32_t error, const std::uint8_t* data,
                           std::uint32_t sendLen);

// Sends a shell command and waits for its acknowledgement: 0, -3 (none) or
// -4 (no memory).
int R582RebootDsp(R582CardObj* obj, std::uint32_t command);
// An r582RebootCmd with `data_len` argument bytes behind it; the checksum.
std::uint32_t setRebootCmd(std::uint8_t* frame, std::uint32_t paramId, std::uint32_t cmd, const std::uint8_t* data,
                           std::uint32_t data_len);

// Runs the whole log exchange the card's first 0x0A0D frame opens. The
// archive is stored as card%d_log.tar.gz (file type 2:
// card%d_chip_log.tar.gz) under /tffs0/R582_TRC/; one that did not arrive
// whole is kept beside as ".bad" and log_result says so.
void r582LogRevFromDsp(R582CardObj* obj, const std::uint8_t* first_frame);
// The 28-byte answer to a card frame (paramId, cmd and cnt copied); the
// checksum.
std::uint32_t makeLogRecvCmdAck(std::uint8_t* ack, const std::uint8_t* card_frame, std::uint32_t error);
