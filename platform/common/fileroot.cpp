/*
 * Maps fixed paths to host paths below one settable root and refuses those that would end outside
 * it. host_path and inside_file_root share stays_inside, which walks a path component by component
 * through the file system as it stands at the call. With an empty root that walk is skipped.
 * make_own_file_root only creates a temporary folder and arranges its removal; the caller still
 * has to pass the name to set_file_root.
 */
#include "platform/common/fileroot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>

#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace r582::plat {
namespace {
// Guards g_root. file_root hands out a copy, so the lock is not held during file system work.
std::mutex g_mu;
std::string g_root;
}  // namespace

// Trailing slashes go, since host_path appends a path that begins with one: "/data/" becomes
// "/data". A lone "/" is kept.
void set_file_root(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::lock_guard lk(g_mu);
    g_root = std::move(root);
}

std::string file_root() {
    std::lock_guard lk(g_mu);
    return g_root;
}

namespace {

std::deque<std::string> components(std::string_view p) {
    std::vector<std::string> v = path_components(p);
    return {v.begin(), v.end()};
}

// Compares whole components, so a name such as "a..b" passes.
bool has_dot_dot(std::string_view p) {
    for (const std::string& c : components(p))
        if (c == "..") return true;
    return false;
}

// Follows the path below the root as the system would, symlink by
// symlink, and tells whether it ends inside the root. Parts that do not
// exist yet are taken as written.
bool stays_inside(const std::string& root, std::string_view p) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Resolves links in the root itself. The walk below follows links too, so its end can only be
    // compared with a resolved root.
    fs::path base = fs::weakly_canonical(root, ec);
    if (ec) base = fs::path(root).lexically_normal();
    std::string cur = base.string();
    std::deque<std::string> rest = components(p);
    int links = 0;
    // cur is the part already resolved and rest what is still to walk. With root /r, path /a/b and
    // /r/a linking to ../x, rest becomes "..", "x", "b"; cur goes from /r to / and ends as /x/b,
    // which is outside.
    while (!rest.empty()) {
        std::string c = std::move(rest.front());
        rest.pop_front();
        // cur has its links resolved already, so cutting its last component gives the true parent.
        // The parent of "/" is "/" again.
        if (c == "..") {
            std::size_t k = cur.rfind('/');
            cur = k == 0 || k == std::string::npos ? "/" : cur.substr(0, k);
            continue;
        }
        std::string next = cur == "/" ? "/" + c : cur + "/" + c;
        struct stat st {};
        if (lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++links > 40) return false;  // a loop
            char buf[4096];
            ssize_t n = readlink(next.c_str(), buf, sizeof buf);
            // readlink cuts a long target without an error, so a full buffer may hold only part of
            // it. Refusing n <= 0 also keeps target.front() valid below.
            if (n <= 0 || std::size_t(n) >= sizeof buf) return false;
            std::string_view target(buf, std::size_t(n));
            std::deque<std::string> t = components(target);
            // The target's parts go ahead of what was left. cur still names the folder holding the
            // link, which is where a relative target starts.
            rest.insert(rest.begin(), t.begin(), t.end());
            // assign(1, '/') rather than = "/": g++ 12 at -O3 sees a false
            // overlap in the inlined copy of a literal into a string.
            if (target.front() == '/') cur.assign(1, '/');
            continue;
        }
        cur = std::move(next);
    }
    const std::string b = base.string();
    // The character after the root must be a slash, or /r/ab would count as inside /r/a.
    return cur == b || (cur.size() > b.size() && cur.compare(0, b.size(), b) == 0 &&
                        (b == "/" || cur[b.size()] == '/'));
}

}  // namespace

std::vector<std::string> path_components(std::string_view p) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // Runs once more at i == p.size(), where the last piece may be empty and is dropped.
    // "/a//./b/" gives "a" and "b".
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        if (!c.empty() && c != ".") out.emplace_back(c);
        i = j + 1;
    }
    return out;
}

std::string host_path(std::string_view p) {
    // Refused even without a root, unlike a relative path, which is then returned unchanged.
    if (has_dot_dot(p)) {
        LOG_ERR("path refused, it climbs out with '..': %.*s", int(p.size()), p.data());
        return {};
    }
    std::string root = file_root();
    if (root.empty()) return std::string(p);
    if (p.empty() || p.front() != '/') {
        LOG_ERR("path refused, a relative path leaves the file root: %.*s", int(p.size()), p.data());
        return {};
    }
    if (!stays_inside(root, p)) {
        LOG_ERR("path refused, a link leads it out of the file root: %.*s", int(p.size()), p.data());
        return {};
    }
    // Returns the path as written below the root, with its links unresolved.
    return root + std::string(p);
}

bool inside_file_root(std::string_view host) {
    const std::string root = file_root();
    if (root.empty()) return true;
    // The root itself does not count as inside. The slash test keeps a sibling such as /r2 from
    // matching root /r.
    if (host.size() <= root.size() || host.compare(0, root.size(), root) != 0 || host[root.size()] != '/')
        return false;
    const std::string_view rest = host.substr(root.size());
    return !has_dot_dot(rest) && stays_inside(root, rest);
}

int make_dirs(const std::string& dir) {
    if (dir.empty()) return -1;
    std::string cur;
    std::size_t i = 0;
    // Makes each prefix in turn: "/a/b" gives "", which is skipped, then "/a" and "/a/b". Folders
    // made before a failure stay.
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

namespace {

// Storage of its own: the removal may run after other statics are gone.
char g_own_root[4096];
std::atomic<bool> g_own_root_armed{false};
pid_t g_own_root_pid = 0;  // a forked child's end leaves its parent's root alone

void remove_own_root() {
    // The exchange lets the removal run once at most. A forked child inherits the handlers and the
    // flag, so the process id is compared as well.
    if (!g_own_root_armed.exchange(false) || getpid() != g_own_root_pid) return;
    // Threads still running may add a file while it goes: again while it is there.
    std::error_code ec;
    for (int i = 0; i < 5 && std::filesystem::exists(g_own_root, ec); ++i) std::filesystem::remove_all(g_own_root, ec);
}

}  // namespace

std::string make_own_file_root(const char* name) {
    // Registers the handlers on the first call only. If either fails, no folder is made, as
    // nothing would remove it.
    static const bool registered = std::atexit(remove_own_root) == 0 && std::at_quick_exit(remove_own_root) == 0;
    if (!registered || g_own_root_armed.load()) return {};
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / (std::string(name) + "-XXXXXX")).string();
    // The size test leaves room for the terminator in g_own_root. mkdtemp writes the final name
    // over the X's in templ.
    if (templ.size() >= sizeof g_own_root || !mkdtemp(templ.data())) return {};
    std::memcpy(g_own_root, templ.c_str(), templ.size() + 1);
    g_own_root_pid = getpid();
    // Armed last, once the name and process id that remove_own_root reads are in place.
    g_own_root_armed = true;
    return templ;
}

}  // namespace r582::plat
