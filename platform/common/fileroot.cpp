#include "platform/common/fileroot.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

namespace r582::plat {
namespace {
std::mutex g_mu;
std::string g_root;
}  // namespace

void set_file_root(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::lock_guard lk(g_mu);
    g_root = std::move(root);
}

std::string file_root() {
    std::lock_guard lk(g_mu);
    return g_root;
}

std::string host_path(std::string_view p) {
    if (p.empty() || p.front() != '/') return std::string(p);
    return file_root() + std::string(p);
}

int make_dirs(const std::string& dir) {
    if (dir.empty()) return -1;
    std::string cur;
    std::size_t i = 0;
    while (i <= dir.size()) {
        std::size_t j = dir.find('/', i);
        if (j == std::string::npos) j = dir.size();
        cur = dir.substr(0, j);
        if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0) {
            // Something already there counts only when it is a directory.
            struct stat st {};
            if (errno != EEXIST || stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
        }
        i = j + 1;
    }
    return 0;
}

}  // namespace r582::plat
