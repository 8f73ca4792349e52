// Checks of a received archive before the card keeps or unpacks it: its
// digest, the system's tar reading it whole, its members staying in their
// folder, and the md5 text the chassis sent naming it. Paths are host paths
// (already through the file root).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_r582/comm/update/tar_members.h"

namespace r582::update {

enum class Compression { gzip, bzip2 };
// By the file name: ".bz2" is bzip2, anything else gzip.
Compression compression_of(std::string_view file_name);

// MD5 of a file read in 1,024-byte pieces; false when it cannot be read.
bool file_md5(const std::string& host_file, std::uint8_t digest[16]);

// The system's tar lists the whole archive through its decompressor: a cut
// or damaged archive fails here even when its digest matches.
bool archive_lists(const std::string& host_file);

// The card's command line that unpacks the archive into a folder: tar
// through the archive's decompressor, taking neither owners nor modes
// from it.
std::vector<std::string> extract_command(const std::string& host_file, const std::string& host_folder);

// The members of the archive, read from the decompressor's output, all
// stay in the folder they are extracted in. A decompressor that fails
// counts as malformed.
TarVerdict archive_members(const std::string& host_file, std::string* reason);

// The md5 text names this file with this digest and nothing else: every
// line that is not empty is "<32 hex digits>" + "  " or " *" + the name
// (or "./" + the name), or "MD5 (name) = <32 hex digits>", and there is at
// least one.
bool md5_text_names(std::string_view text, std::string_view file_name, const std::uint8_t digest[16]);

}  // namespace r582::update
