#include "platform/card/card_files.h"

#include <sys/stat.h>

#include <fstream>

#include "platform/common/fileroot.h"

namespace r582::plat {
namespace {

// Packs what lies in the log folder (but itself and the archive) into the
// archive, written beside and renamed, so a reader never sees half of it.
constexpr const char* kScript = R"sh(#!/bin/sh
# Stand-in of the card's log script: packs the logs of its folder.
set -e
cd "$(dirname "$0")"
uname -a > system.txt 2>/dev/null || true
tar -czf ../.dsp_log.tar.gz.new --exclude=./log.sh --exclude=./dsp_log.tar.gz .
mv -f ../.dsp_log.tar.gz.new dsp_log.tar.gz
)sh";

}  // namespace

int install_log_script(const std::string& root) {
    const std::string dir = root + "/opt/autorun/app/log";
    if (make_dirs(dir) != 0) return -1;
    const std::string path = root + kCardLogScript;
    {
        std::ofstream out(path, std::ios::trunc);
        out << kScript;
        if (!out) return -1;
    }
    return ::chmod(path.c_str(), 0755) == 0 ? 0 : -1;
}

int install_card_files(const std::string& root) {
    for (const char* d : {"/dev/shm", "/mnt/flash/update", "/mnt/flash/logo", "/media/ram/logo"})
        if (make_dirs(root + d) != 0) return -1;
    return install_log_script(root);
}

}  // namespace r582::plat
