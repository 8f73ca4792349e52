// Keeping a received archive and its md5 text on the card's flash so that a
// power cut at any moment leaves either the old pair or the new one under
// the fixed names, never a mix and never neither.
//
// The two fixed names are symlinks into a set folder, through one link that
// names the current set:
//   update/app_driver.tar.bz2 -> .app_driver.tar.bz2.set/app_driver.tar.bz2
//   update/md5.txt            -> .app_driver.tar.bz2.set/md5.txt
//   update/.app_driver.tar.bz2.set -> .app_driver.tar.bz2.sets/7
// A new pair is written into a set folder of its own, checked there, and
// takes over with one rename of the set link. Readers of the fixed names
// (the start scripts) see plain files through the links. The first install
// turns plain files into this form one atomic rename at a time, each
// leaving the names resolving to the same bytes.
//
// Paths are host paths (already through the file root). Files are copied
// and removed by the program itself, not by cp and rm.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace r582::update {

// Copies src to dst (created or replaced), synced to the medium.
bool copy_file_synced(const std::string& src, const std::string& dst);
// Writes the bytes to path (created or replaced), synced.
bool write_file_synced(const std::string& path, std::string_view bytes);
// Syncs a folder, so renames in it are on the medium.
void sync_dir(const std::string& dir);
// Removes a file or a folder with everything in it; symlinks are removed,
// never followed. True when nothing is left at path.
bool remove_tree(const std::string& path);

// A power cut for tests: asked before every copy and rename of an install
// with the step's name; true ends the install on the spot, leaving the
// files as they are.
using CutHook = std::function<bool(const std::string& step)>;
void set_install_cut(CutHook hook);
// True when the hook cuts at this step.
bool install_cut(const std::string& step);

struct StoredPair {
    std::string dir;       // the update folder, e.g. <root>/mnt/flash/update
    std::string archive;   // the archive's fixed name in it
    std::string md5_path;  // the md5 text's fixed path (normally in dir)
};

enum class StoreResult {
    stored,
    refused,  // the flash copy does not have the digest
    failed,   // the file system failed a step
    cut,      // the cut hook ended it
};

// Puts the archive at archive_src and the md5 text under the pair's fixed
// names; the flash copy's digest is checked before it takes over.
StoreResult store_pair(const StoredPair& at, const std::string& archive_src, std::string_view md5_text,
                       const std::uint8_t digest[16]);

}  // namespace r582::update
