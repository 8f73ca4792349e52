#include "app_r582/comm/update/update_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app_r582/comm/update/archive_check.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace fs = std::filesystem;

namespace r582::update {
namespace {

std::mutex g_cut_mu;
CutHook g_cut;
thread_local bool t_was_cut = false;  // the hook ended the running install

// Writes all of it to an open descriptor.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// Runs `fill` on a new file at path, then syncs and closes it.
template <class Fill>
bool make_file(const std::string& path, Fill&& fill) {
    if (path.empty()) return false;
    std::error_code ec;
    fs::remove(path, ec);  // a symlink in the way is replaced, not written through
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = fill(fd) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

std::string base_name(const std::string& p) { return fs::path(p).filename().string(); }
std::string dir_of(const std::string& p) { return fs::path(p).parent_path().string(); }

// Symlink target that leads from the folder of `from` to `to`.
std::string relative_target(const std::string& from, const std::string& to) {
    return fs::path(to).lexically_relative(fs::path(from).parent_path()).string();
}

bool is_link_to(const std::string& path, const std::string& target) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return false;
    return fs::read_symlink(path, ec).string() == target && !ec;
}

// Replaces whatever stands at path by a symlink to target, in one rename.
bool link_over(const std::string& path, const std::string& target, const std::string& step) {
    std::string tmp = dir_of(path) + "/." + base_name(path) + ".link.new";
    std::error_code ec;
    fs::remove(tmp, ec);
    fs::create_symlink(target, tmp, ec);
    if (ec) return false;
    if (install_cut(step)) return false;
    fs::rename(tmp, path, ec);
    if (ec) return false;
    sync_dir(dir_of(path));
    return true;
}

// Keeps the bytes a name resolves to now in `dst`: a hard link to the file
// it leads to, else a copy; nothing when the name leads nowhere.
bool keep_current(const std::string& name, const std::string& dst, const std::string& step) {
    std::error_code ec;
    fs::path file = fs::canonical(name, ec);
    if (ec) return true;
    if (install_cut(step)) return false;
    if (fs::is_regular_file(file, ec)) {
        fs::create_hard_link(file, dst, ec);
        if (!ec) return true;
    }
    return copy_file_synced(file.string(), dst);
}

// Set folders are numbered; the link names the current one.
struct Layout {
    std::string dir, archive, md5_path, md5_name;
    std::string sets, set_link, set_link_target_prefix;
    std::string set_path(unsigned n) const { return sets + "/" + std::to_string(n); }
    std::string set_target(unsigned n) const { return set_link_target_prefix + std::to_string(n); }
    std::string archive_path() const { return dir + "/" + archive; }
    std::string archive_target() const { return base_name(set_link) + "/" + archive; }
    std::string md5_target() const { return relative_target(md5_path, set_link + "/" + md5_name); }
};

Layout layout_of(const StoredPair& at) {
    Layout l;
    l.dir = at.dir;
    l.archive = at.archive;
    l.md5_path = at.md5_path;
    l.md5_name = base_name(at.md5_path);
    l.sets = at.dir + "/." + at.archive + ".sets";
    l.set_link = at.dir + "/." + at.archive + ".set";
    l.set_link_target_prefix = "." + at.archive + ".sets/";
    return l;
}

// The number of the set the link names, or 0.
unsigned current_set(const Layout& l) {
    std::error_code ec;
    fs::path t = fs::read_symlink(l.set_link, ec);
    if (ec) return 0;
    std::string s = t.string();
    if (s.rfind(l.set_link_target_prefix, 0) != 0) return 0;
    std::string n = s.substr(l.set_link_target_prefix.size());
    if (n.empty() || n.size() > 9 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return unsigned(std::stoul(n));
}

// Every set folder but the current one goes (leftovers of a cut install).
void drop_other_sets(const Layout& l, unsigned keep) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(l.sets, ec)) {
        if (e.path().filename().string() == std::to_string(keep)) continue;
        remove_tree(e.path().string());
    }
}

// Points the set link at set n, in one rename.
bool switch_to(const Layout& l, unsigned n, const std::string& step) {
    sync_dir(l.set_path(n));
    return link_over(l.set_link, l.set_target(n), step);
}

// The two fixed names become links through the set link; before each
// rename the set already holds the bytes that name shows now.
bool convert(const Layout& l, unsigned* cur) {
    const bool archive_ok = is_link_to(l.archive_path(), l.archive_target());
    const bool md5_ok = is_link_to(l.md5_path, l.md5_target());
    if (*cur && archive_ok && md5_ok) return true;
    // A set of what the names show now.
    unsigned n = *cur + 1;
    std::error_code ec;
    remove_tree(l.set_path(n));
    fs::create_directories(l.set_path(n), ec);
    if (ec) return false;
    if (!keep_current(l.archive_path(), l.set_path(n) + "/" + l.archive, "keep the old archive")) return false;
    if (!keep_current(l.md5_path, l.set_path(n) + "/" + l.md5_name, "keep the old md5 text")) return false;
    if (!switch_to(l, n, "link the old set")) return false;
    *cur = n;
    if (!archive_ok && !link_over(l.archive_path(), l.archive_target(), "link the archive name")) return false;
    if (!md5_ok && !link_over(l.md5_path, l.md5_target(), "link the md5 name")) return false;
    return true;
}

}  // namespace

bool copy_file_synced(const std::string& src, const std::string& dst) {
    if (src.empty()) return false;
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    bool ok = make_file(dst, [&](int out) {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            if (!write_all(out, buf.data(), std::size_t(n))) return false;
        }
    });
    ::close(in);
    return ok;
}

bool write_file_synced(const std::string& path, std::string_view bytes) {
    return make_file(path, [&](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
}

void sync_dir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool remove_tree(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    fs::remove_all(path, ec);  // does not follow symlinks
    return !ec && !fs::exists(fs::symlink_status(path, ec));
}

void set_install_cut(CutHook hook) {
    std::lock_guard lk(g_cut_mu);
    g_cut = std::move(hook);
}

bool install_cut(const std::string& step) {
    CutHook hook;
    {
        std::lock_guard lk(g_cut_mu);
        hook = g_cut;
    }
    if (!hook || !hook(step)) return false;
    t_was_cut = true;
    return true;
}

StoreResult store_pair(const StoredPair& at, const std::string& archive_src, std::string_view md5_text,
                       const std::uint8_t digest[16]) {
    if (at.dir.empty() || at.archive.empty() || at.md5_path.empty() || archive_src.empty()) return StoreResult::failed;
    t_was_cut = false;
    Layout l = layout_of(at);
    std::error_code ec;
    fs::create_directories(l.sets, ec);
    fs::create_directories(dir_of(l.md5_path), ec);
    unsigned cur = current_set(l);
    drop_other_sets(l, cur);
    // Links left half made by a cut.
    for (const std::string& name : {l.set_link, l.archive_path(), l.md5_path})
        fs::remove(dir_of(name) + "/." + base_name(name) + ".link.new", ec);
    if (!convert(l, &cur)) return t_was_cut ? StoreResult::cut : StoreResult::failed;
    drop_other_sets(l, cur);

    const unsigned n = cur + 1;
    const std::string set = l.set_path(n);
    fs::create_directories(set, ec);
    if (ec) return StoreResult::failed;
    if (install_cut("copy the new archive")) return StoreResult::cut;
    if (!copy_file_synced(archive_src, set + "/" + l.archive)) {
        LOG_ERR("update: copy of %s into the update folder failed\n", archive_src.c_str());
        remove_tree(set);
        return StoreResult::failed;
    }
    // The copy on flash is what the start scripts take: its own digest counts.
    std::uint8_t got[16];
    if (!file_md5(set + "/" + l.archive, got) || std::memcmp(got, digest, 16) != 0) {
        LOG_ERR("update: the flash copy of %s has another digest\n", l.archive.c_str());
        remove_tree(set);
        return StoreResult::refused;
    }
    if (install_cut("write the new md5 text")) return StoreResult::cut;
    if (!write_file_synced(set + "/" + l.md5_name, md5_text)) {
        remove_tree(set);
        return StoreResult::failed;
    }
    if (!switch_to(l, n, "switch to the new set")) return t_was_cut ? StoreResult::cut : StoreResult::failed;
    if (install_cut("drop the old set")) return StoreResult::cut;
    drop_other_sets(l, n);
    return StoreResult::stored;
}

}  // namespace r582::update
