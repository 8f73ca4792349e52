// The card's and the chassis's fixed paths (/mnt/flash, /dev/shm, /tffs0, ...)
// resolve below one root; empty root = the real paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace r582::plat {

void set_file_root(std::string root);
std::string file_root();

// "/mnt/flash/x" -> root + "/mnt/flash/x". Without a root, relative paths
// are left alone. A path that could leave the root is refused with an empty
// string (which no open or directory call accepts) and a log line: one with
// a ".." component, one that a symlink below the root leads out of it, and
// under a root a relative one (it would resolve against the working folder).
std::string host_path(std::string_view fixed_path);

// Whether a host path (as host_path gives them) lies below the file root,
// links followed; without a root every path does.
bool inside_file_root(std::string_view host);

// The components of a path as the system walks it: empty ones and "."
// dropped, ".." kept.
std::vector<std::string> path_components(std::string_view path);

// Creates the directories of a host path (mkdir -p); 0 or -1.
int make_dirs(const std::string& host_dir);

// A new folder named `name`-XXXXXX in the temporary folder ($TMPDIR, else
// /tmp), for a process that was given no file root: removed at every end
// that runs exit or quick_exit handlers (return from main, std::exit,
// std::quick_exit), so the process's own quick ends use std::quick_exit.
// One per process; empty when it cannot be made.
std::string make_own_file_root(const char* name);

}  // namespace r582::plat
