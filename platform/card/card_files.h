// What the card's file system holds that this system does not make: its
// folders, and the card's log script (a stand-in of our own). Written below
// a file root for the simulated card.
#pragma once

#include <string>

namespace r582::plat {

// The script's fixed path and the archive it leaves (log upload type 1).
inline constexpr const char* kCardLogScript = "/opt/autorun/app/log/log.sh";
inline constexpr const char* kCardLogArchive = "/opt/autorun/app/log/dsp_log.tar.gz";

// Writes the script (executable) below root; 0 or -1.
int install_log_script(const std::string& root);

// The folders a card's file system has (/dev/shm, the flash and RAM logo
// and update folders, the log folder) and the log script, below root; 0 or -1.
int install_card_files(const std::string& root);

}  // namespace r582::plat
