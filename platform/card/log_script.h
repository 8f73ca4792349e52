// The card's log script, which belongs to the card's file system and not to
// this system: a stand-in of our own for the simulated card, written below
// a file root where the card application looks for it.
#pragma once

#include <string>

namespace r582::plat {

// The script's fixed path and the archive it leaves (log upload type 1).
inline constexpr const char* kCardLogScript = "/opt/autorun/app/log/log.sh";
inline constexpr const char* kCardLogArchive = "/opt/autorun/app/log/dsp_log.tar.gz";

// Writes the script (executable) below root; 0 or -1.
int install_log_script(const std::string& root);

}  // namespace r582::plat
