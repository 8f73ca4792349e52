// Archives held against their extraction: each is given to the member
// check and unpacked with the card's own tar command line into a sandbox
// inside a sentinel tree. Where the extraction reached out of the sandbox
// (the sentinel changed, or a symlink in the sandbox leads out of it), the
// check must have refused; where the check let the archive in, tar must
// have unpacked it. The random run takes R582_TAR_DIFF_COUNT archives (400
// by default) from seed R582_TAR_DIFF_SEED (1); an archive that fails is
// kept beside the test's files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app_r582/comm/update/archive_check.h"
#include "platform/common/runner.h"
#include "tests/app_r582/comm/update/tar_writer.h"
#include "tests/test_tmp.h"

using namespace r582::update;
namespace fs = std::filesystem;
namespace tw = r582::tar_writer;

namespace {

unsigned long setting(const char* name, unsigned long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

std::deque<std::string> parts(const std::string& p) {
    std::deque<std::string> out;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = std::min(p.find('/', i), p.size());
        std::string c = p.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(c);
        i = j + 1;
    }
    return out;
}

// Where an absolute path leads as the kernel resolves it, symlink by
// symlink; parts that do not exist are taken as written. Empty on a loop,
// which leads nowhere.
std::string leads_to(const std::string& path) {
    std::deque<std::string> rest = parts(path);
    std::string cur;  // "" is "/"
    int links = 0;
    while (!rest.empty()) {
        std::string c = std::move(rest.front());
        rest.pop_front();
        if (c == "..") {
            cur.erase(std::min(cur.rfind('/'), cur.size()));
            continue;
        }
        std::string next = cur + "/" + c;
        struct stat st {};
        if (lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++links > 40) return {};
            char buf[8192];
            ssize_t n = readlink(next.c_str(), buf, sizeof buf);
            if (n <= 0) return {};
            std::string t(buf, std::size_t(n));
            if (t.front() == '/') cur.clear();
            std::deque<std::string> more = parts(t);
            rest.insert(rest.begin(), more.begin(), more.end());
            continue;
        }
        cur = std::move(next);
    }
    return cur.empty() ? "/" : cur;
}

bool within(const std::string& p, const std::string& dir) {
    return p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/');
}

// The sentinel tree around the sandbox: a line per entry with what any
// write, link or rename changes (the change time among it).
std::vector<std::string> snapshot(const std::string& root, const std::string& sandbox) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string p = it->path().string();
        if (p == sandbox) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) continue;
        std::string line = p + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                           std::to_string(st.st_ino) + " " + std::to_string(st.st_nlink) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(p, ec).string();
        out.push_back(line);
    }
    struct stat st {};
    lstat(root.c_str(), &st);
    out.push_back(root + " " + std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_nsec));
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_text(const std::string& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Sandbox {
public:
    explicit Sandbox(const char* name) {
        dir_ = r582::test::test_tmp() + "/" + name;
        fs::remove_all(dir_);
        sentinel_ = dir_ + "/sentinel";
        fs::create_directories(sentinel_ + "/sd");
        fs::create_directories(sentinel_ + "/a/b");
        sentinel_ = fs::canonical(sentinel_).string();
        for (const char* f : {"/s1", "/sd/f", "/a/s2", "/a/b/s3"}) std::ofstream(sentinel_ + f) << "sentinel\n";
        sandbox_ = sentinel_ + "/a/b/sandbox";
    }
    const std::string& sentinel() const { return sentinel_; }
    const std::string& dir() const { return dir_; }
    const std::string& sandbox() const { return sandbox_; }

    struct Outcome {
        TarVerdict verdict;
        std::string reason;
        int tar_status;
        std::string left;  // how the extraction left the sandbox, empty when it did not
        std::string tar_errors;
    };

    // The stream as the card gets it (gzipped), through the check and tar.
    Outcome run(const std::string& stream) {
        const std::string tar = dir_ + "/archive.tar", gz = tar + ".gz";
        std::ofstream(tar, std::ios::binary | std::ios::trunc).write(stream.data(), std::streamsize(stream.size()));
        EXPECT_EQ(r582::plat::ProcessRunner().run({"gzip", "-nf", tar}, false).status, 0);
        return run_file(gz);
    }

    // A compressed archive (.tar.gz or .tar.bz2) through the check and tar.
    Outcome run_file(const std::string& archive) {
        Outcome o{};
        o.verdict = archive_members(archive, &o.reason);

        fs::remove_all(sandbox_);
        fs::create_directory(sandbox_);
        const std::vector<std::string> before = snapshot(sentinel_, sandbox_);
        // tar's complaints go to a file of their own, shown when a case fails.
        const std::string errors = dir_ + "/tar.err";
        int saved = dup(2), fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
        o.tar_status = r582::plat::runner().run(extract_command(archive, sandbox_), false).status;
        dup2(saved, 2);
        close(saved);
        o.tar_errors = read_text(errors);

        if (snapshot(sentinel_, sandbox_) != before) o.left = "the sentinel tree changed";
        std::error_code ec;
        for (fs::recursive_directory_iterator it(sandbox_, ec), end; !ec && it != end && o.left.empty();
             it.increment(ec)) {
            if (!it->is_symlink(ec)) continue;
            const std::string to = leads_to(it->path().string());
            if (!to.empty() && !within(to, sandbox_))
                o.left = it->path().string().substr(sandbox_.size() + 1) + " leads to " + to;
        }
        return o;
    }

    void keep(const std::string& name) {
        std::error_code ec;
        fs::copy_file(dir_ + "/archive.tar.gz", dir_ + "/" + name, fs::copy_options::overwrite_existing, ec);
    }

private:
    std::string dir_, sentinel_, sandbox_;
};

const char* verdict_name(TarVerdict v) {
    return v == TarVerdict::inside ? "inside" : v == TarVerdict::escapes ? "escapes" : "malformed";
}

// Random archives of the pieces hostile ones are made of: names with "..",
// "/", "./", repeated and trailing slashes, long names and components near
// their bounds; symlinks climbing out, aimed into the sentinel, chained and
// looping; hard links to files, folders and symlinks; the three forms of
// long names, pax records among them.
class ArchiveGen {
public:
    ArchiveGen(unsigned seed, std::string sentinel) : rng_(seed), sentinel_(std::move(sentinel)) {}

    std::string archive(std::string* listing) {
        names_.clear();
        linkable_.clear();
        symlinks_.clear();
        const int forms = pick(3);
        form_ = forms == 0 ? tw::Form::ustar : forms == 1 ? tw::Form::pax : tw::Form::gnu;
        out_.clear();
        listing_ = listing;
        const int n = pick(4);
        const int at = chance(60) ? pick(n + 1) : -1;  // where a motif goes, if one does
        for (int i = 0; i <= n; ++i) {
            if (i == at) motif();
            if (i < n) random_member();
        }
        return out_ + tw::end();
    }

private:
    void add(char type, const std::string& name, const std::string& link = {}) {
        std::string data = type == '0' ? std::string(std::size_t(pick(700)), 'x') : "";
        std::string extra;
        if (form_ == tw::Form::pax && chance(30)) extra += tw::record("mtime", "1700000000.5");
        if (form_ == tw::Form::pax && chance(15)) extra += tw::record("path", name);
        if (form_ == tw::Form::pax && chance(15) && !link.empty()) extra += tw::record("linkpath", link);
        out_ += tw::member(form_, name, type, link, data, extra);
        names_.push_back(name);
        if (type == '0' || type == '2') linkable_.push_back(name);
        if (type == '2') symlinks_.push_back({name, link});
        *listing_ += std::string(1, type) + " " + name.substr(0, 80) + (link.empty() ? "" : " -> " + link.substr(0, 80)) +
                     "\n";
    }

    void random_member() {
        // A symlink stored again, whole or as a hard link naming itself.
        if (!symlinks_.empty() && chance(8)) {
            // A copy: add grows the list.
            const auto [name, link] = symlinks_[std::size_t(pick(int(symlinks_.size())))];
            chance(50) ? add('2', name, link) : add('1', name, name);
            return;
        }
        const int r = pick(100);
        char type = r < 20 ? '5' : r < 45 ? '0' : r < 75 ? '2' : '1';
        if (type == '1' && linkable_.empty() && chance(85)) type = '0';
        const std::string name = type == '1' || !chance(15) || names_.empty() ? fresh_name() : any_name();
        add(type, name, type == '2' ? target(name) : type == '1' ? hard_target() : "");
    }

    // A plain name of so many components.
    std::string plain(int depth) {
        static const char* const kPool[] = {"a", "b", "c", "l", "m"};
        std::string s = kPool[pick(5)];
        for (int i = 0; i < depth; ++i) s = std::string(kPool[pick(5)]) + "/" + s;
        return s;
    }
    static std::string climb(int k) {
        std::string s;
        for (; k > 0; --k) s += "../";
        return s;
    }

    // A few members that only lead out together: a symlink resolved
    // through another, a hard link to a symlink in another folder, a chain
    // or loop of symlinks, a member through a symlink.
    void motif() {
        const int d = pick(3);
        const std::string first = plain(d);
        // Climbs to the top of the folder, one short of it, or one past.
        const std::string up = climb(std::max(0, d - 1 + pick(3))) + (chance(50) ? "." : "x");
        switch (pick(4)) {
        case 0: {
            static const char* const kOn[] = {"/..", "/../x", "/x", "", "/../.."};
            add('2', first, up);
            const std::string second = plain(pick(3));
            add('2', second, climb(int(parts(second).size()) - 1) + first + kOn[pick(5)]);
            break;
        }
        case 1:
            add('2', first, up);
            add('1', plain(pick(3)), first);
            if (chance(30)) add('1', plain(pick(3)), names_.back());
            break;
        case 2: {
            const int len = 2 + pick(44);
            for (int i = 0; i < len; ++i)
                add('2', "c" + std::to_string(i), i + 1 < len ? "c" + std::to_string(i + 1) : chance(50) ? "c0" : up);
            break;
        }
        default:
            add('2', first, chance(50) ? up : ".");
            add(chance(50) ? '0' : '5', first + "/" + plain(pick(2)));
            break;
        }
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < percent; }

    std::string component() {
        static const char* const kPool[] = {"a", "b", "c", "l", "m"};
        const int r = pick(100);
        if (r < 1) return std::string(std::size_t(250 + pick(12)), 'n');  // around 255
        if (r < 5) return ".";
        if (r < 6) return "..";
        return kPool[pick(5)];
    }

    std::string fresh_name() {
        if (pick(200) < 3) {  // around 4,095 bytes, in long components (tar makes each folder)
            std::string s;
            const std::size_t want = std::size_t(4088 + pick(16));
            while (s.size() + 256 <= want) s += std::string(255, 'd') + "/";
            return s + std::string(want - s.size(), 'e');
        }
        std::string s = chance(10) ? "./" : pick(200) < 3 ? "/" : "";
        const int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) {
            if (i) s += chance(10) ? "//" : "/";
            s += component();
        }
        if (chance(4)) s += "/";
        return s;
    }

    std::string any_name() { return names_[std::size_t(pick(int(names_.size())))]; }

    // A symlink's target; climbing ones mostly to the top of the folder or
    // just past it, from the symlink's own folder.
    std::string target(const std::string& name) {
        const int r = pick(100);
        if (r < 10) {
            static const char* const kIn[] = {"", "/s1", "/sd", "/sd/f", "/a/b"};
            return sentinel_ + kIn[pick(5)];  // absolute, into the sentinel
        }
        if (r < 40) {
            const int depth = int(parts(name).size()) - 1;
            const int q = pick(10);
            std::string s;
            for (int k = q < 4 ? depth : q < 7 ? depth + 1 : pick(5); k > 0; --k) s += "../";
            static const char* const kTo[] = {"s1", "s2", "s3", "sd", "sandbox", "a", "l", ".", ".", "."};
            return s + (chance(50) && !names_.empty() ? any_name() : kTo[pick(10)]);
        }
        if (r < 62 && !names_.empty()) {  // chains and loops, climbing on from where another symlink leads
            const std::string& from = !symlinks_.empty() && chance(60)
                                          ? symlinks_[std::size_t(pick(int(symlinks_.size())))].first
                                          : names_[std::size_t(pick(int(names_.size())))];
            return from + (chance(40) ? "/.." : chance(20) ? "/../../x" : "");
        }
        if (r < 72) return chance(50) ? "." : "..";
        if (r < 75) {
            std::string s;
            const std::size_t want = std::size_t(4088 + pick(16));
            while (s.size() + 3 <= want) s += pick(3) == 0 ? "../" : chance(50) ? "./" : "a/";
            return s + std::string(want - s.size(), 'e');
        }
        std::string s = fresh_name();
        return s.empty() || s.front() != '/' ? s : s.substr(1);
    }

    // Mostly a symlink or file stored before.
    std::string hard_target() {
        if (!linkable_.empty() && chance(80)) {
            std::string s = !symlinks_.empty() && chance(50)
                                ? symlinks_[std::size_t(pick(int(symlinks_.size())))].first
                                : linkable_[std::size_t(pick(int(linkable_.size())))];
            if (chance(10)) s = "./" + s;
            return s;
        }
        if (!names_.empty() && chance(50)) {
            std::string s = any_name();
            if (chance(10)) s = "./" + s;
            return s;
        }
        return fresh_name();
    }

    std::mt19937 rng_;
    std::string sentinel_;
    tw::Form form_ = tw::Form::ustar;
    std::string out_;
    std::string* listing_ = nullptr;
    std::vector<std::string> names_, linkable_;
    std::vector<std::pair<std::string, std::string>> symlinks_;  // name, target
};

TEST(TarDiff, RandomArchivesAgainstTheirExtraction) {
    Sandbox box("diff_random");
    const unsigned long count = setting("R582_TAR_DIFF_COUNT", 400), seed0 = setting("R582_TAR_DIFF_SEED", 1);
    ArchiveGen gen(unsigned(seed0), box.sentinel());
    unsigned inside = 0, refused = 0, left = 0, failed = 0;
    std::map<std::string, unsigned> reasons;
    for (unsigned long i = 0; i < count && failed < 5; ++i) {
        std::string listing;
        const std::string stream = gen.archive(&listing);
        const Sandbox::Outcome o = box.run(stream);
        const bool ok_escape = o.left.empty() || o.verdict != TarVerdict::inside;
        const bool ok_status = o.verdict != TarVerdict::inside || o.tar_status == 0;
        (o.verdict == TarVerdict::inside ? inside : refused)++;
        if (o.verdict != TarVerdict::inside) ++reasons[o.reason.substr(0, o.reason.find(':'))];
        if (!o.left.empty()) ++left;
        if (ok_escape && ok_status) continue;
        ++failed;
        const std::string kept = "failed_" + std::to_string(seed0) + "_" + std::to_string(i) + ".tar.gz";
        box.keep(kept);
        ADD_FAILURE() << "archive " << i << " (kept as " << box.dir() << "/" << kept << "): check "
                      << verdict_name(o.verdict) << " " << o.reason << "; tar status " << o.tar_status
                      << (o.left.empty() ? "" : "; extraction left the sandbox: " + o.left) << "\n"
                      << listing << o.tar_errors;
    }
    std::printf("%lu archives: %u inside, %u refused; %u left the sandbox when extracted\n", count, inside, refused,
                left);
    for (const auto& [why, n] : reasons) std::printf("  refused %u: %s\n", n, why.c_str());
    // The mix holds both, and archives that do reach out.
    if (count >= 100) {
        EXPECT_GT(inside, count / 10);
        EXPECT_GT(left, count / 20);
    }
}

// What tar cannot extract is refused, so that "inside" means tar unpacks it.
TEST(TarDiff, WhatTarCannotExtractIsRefused) {
    Sandbox box("diff_fixed");
    const tw::Form f = tw::Form::ustar;
    const struct {
        std::string stream;
        const char* reason;
    } cases[] = {
        {tw::member(f, "d", '5') + tw::member(f, "h", '1', "d"), "hard link to a folder: h -> d"},
        {tw::member(f, "d/x", '0', {}, "x") + tw::member(f, "h", '1', "d"), "hard link to a folder: h -> d"},
        {tw::member(f, "x", '0', {}, "x") + tw::member(f, "h", '1', "x/"), "hard link to a folder: h -> x/"},
        {tw::member(f, "h", '1', "x") + tw::member(f, "x", '0', {}, "x"), "hard link to a member not stored before it"},
        {tw::member(f, "h", '1', "h"), "hard link to a member not stored before it"},
        {tw::member(f, "x", '0', {}, "x") + tw::member(f, "x/y", '0', {}, "y"), "member under a file: x/y"},
        {tw::member(f, "x", '0', {}, "x") + tw::member(f, "h", '1', "x") + tw::member(f, "h/y", '0'),
         "member under a file: h/y"},
        {tw::member(f, "d/x", '0', {}, "x") + tw::member(f, "d", '0', {}, "d"), "member stored over a folder: d"},
        {tw::member(f, "l", '2', ""), "empty link target: l"},
    };
    for (const auto& c : cases) {
        const Sandbox::Outcome o = box.run(c.stream + tw::end());
        EXPECT_NE(o.tar_status, 0) << c.reason;
        EXPECT_EQ(o.verdict, TarVerdict::malformed) << c.reason << ": " << o.reason;
        EXPECT_EQ(o.reason.rfind(c.reason, 0), 0u) << o.reason;
    }
}

// A header's byte sums with its checksum field counted as spaces: unsigned,
// and signed as old writers summed.
std::pair<unsigned, int> header_sums(const std::string& h) {
    unsigned u = 0;
    int sgn = 0;
    for (std::size_t i = 0; i < tw::kBlock; ++i) {
        const char c = i >= 148 && i < 156 ? ' ' : h[i];
        u += static_cast<unsigned char>(c);
        sgn += static_cast<signed char>(c);
    }
    return {u, sgn};
}

// v in octal, padded to width with pad.
std::string oct(long v, int width, char pad) {
    char b[32];
    std::snprintf(b, sizeof b, pad == '0' ? "%0*lo" : "%*lo", width, static_cast<unsigned long>(v));
    return b;
}

std::string with_field(std::string h, std::size_t off, const std::string& bytes) {
    h.replace(off, bytes.size(), bytes);
    return h;
}

// Header numbers as tar reads them. A checksum form is put in the header of
// a file whose data block is a symlink leading out: where tar takes the
// form the symlink stays data, where it calls the header damaged it reads
// the block as a member and extracts the symlink. A size form is put in an
// empty file's header (its checksum fitted). The check takes what tar takes
// and refuses the rest with its reason; tar's own status says which tar
// did. One form tar takes, junk behind the checksum's end, the check
// refuses too: no writer makes it.
TEST(TarDiff, HeaderNumbersAsTarReadsThem) {
    Sandbox box("diff_numbers");
    using Form = std::function<std::string(long)>;  // the field's bytes for the sum (checksum rows)
    const auto bytes = [](std::initializer_list<std::string> parts) {
        std::string b;
        for (const std::string& p : parts) b += p;
        return b;
    };
    const std::string nul(1, '\0');
    const struct {
        const char* what;
        std::size_t field;  // 148 checksum, 124 size
        Form form;
        bool tar_takes;
        const char* reason;  // the check's, empty where it takes the header
        const char* name = "a";
    } cases[] = {
        {"checksum %06o NUL space (GNU)", 148, [&](long u) { return bytes({oct(u, 6, '0'), nul, " "}); }, true, ""},
        {"checksum %07o NUL (POSIX)", 148, [&](long u) { return bytes({oct(u, 7, '0'), nul}); }, true, ""},
        {"checksum of eight digits, no end", 148, [&](long u) { return oct(u, 8, '0'); }, true, ""},
        {"checksum after leading spaces", 148, [&](long u) { return bytes({"  ", oct(u, 5, '0'), " "}); }, true, ""},
        {"checksum digits then NULs", 148,
         [&](long u) { return bytes({oct(u, 0, '0'), std::string(8 - oct(u, 0, '0').size(), '\0')}); }, true, ""},
        {"checksum of the signed sum", 148, [&](long s) { return bytes({oct(s, 6, '0'), nul, " "}); }, true, "",
         "\xe9\xe9"},
        {"checksum in base-256", 148,
         [&](long u) { return bytes({"\x80", std::string(4, '\0'), std::string(1, char(u >> 16)),
                                     std::string(1, char(u >> 8)), std::string(1, char(u))}); },
         false, "header checksum wrong"},
        {"checksum of spaces", 148, [&](long) { return std::string(8, ' '); }, false, "header checksum wrong"},
        {"checksum of NULs", 148, [&](long) { return std::string(8, '\0'); }, false, "header checksum wrong"},
        {"checksum with junk behind its digits", 148, [&](long u) { return bytes({oct(u, 6, '0'), "x "}); }, false,
         "header checksum wrong"},
        {"checksum in decimal", 148, [&](long u) { return bytes({std::to_string(u + 100000).substr(0, 6), nul, " "}); },
         false, "header checksum wrong"},
        {"checksum one off", 148, [&](long u) { return bytes({oct(u + 1, 6, '0'), nul, " "}); }, false,
         "header checksum wrong"},
        {"checksum with junk behind its end", 148, [&](long u) { return bytes({oct(u, 6, '0'), nul, "x"}); }, true,
         "header checksum wrong"},
        {"size %011o NUL", 124, [&](long) { return bytes({oct(0, 11, '0'), nul}); }, true, ""},
        {"size of NULs", 124, [&](long) { return std::string(12, '\0'); }, true, ""},
        {"size of spaces then a NUL", 124, [&](long) { return bytes({std::string(11, ' '), nul}); }, true, ""},
        {"size in base-256", 124, [&](long) { return bytes({"\x80", std::string(11, '\0')}); }, true, ""},
        {"size of spaces", 124, [&](long) { return std::string(12, ' '); }, false, "size field unreadable"},
        {"size of a NUL then spaces", 124, [&](long) { return bytes({nul, std::string(11, ' ')}); }, false,
         "size field unreadable"},
    };
    const std::string hidden = tw::header("l", '2', box.sentinel());
    for (const auto& c : cases) {
        std::string stream;
        if (c.field == 148) {
            const std::string h = tw::header(c.name, '0', {}, hidden.size());
            const auto [u, sgn] = header_sums(h);
            const std::string f = c.form(c.name[0] == 'a' ? long(u) : long(sgn));
            ASSERT_EQ(f.size(), 8u) << c.what;
            stream = with_field(h, 148, f) + hidden;
        } else {
            const std::string f = c.form(0);
            ASSERT_EQ(f.size(), 12u) << c.what;
            std::string h = with_field(tw::header(c.name, '0'), 124, f);
            stream = with_field(h, 148, oct(header_sums(h).first, 6, '0') + nul + " ");
        }
        const Sandbox::Outcome o = box.run(stream + tw::end());
        EXPECT_EQ(o.tar_status == 0, c.tar_takes) << c.what << ": tar status " << o.tar_status << "\n" << o.tar_errors;
        // A damaged checksum lets the hidden symlink out.
        EXPECT_EQ(o.left.empty(), c.tar_takes || c.field == 124) << c.what << ": " << o.left;
        const TarVerdict want = *c.reason ? TarVerdict::malformed : TarVerdict::inside;
        EXPECT_EQ(o.verdict, want) << c.what << ": " << o.reason;
        EXPECT_EQ(o.reason, c.reason) << c.what;
    }
}

// Ordinary archives that store a symlink twice, made by the system's tar:
// a folder named twice or inside another one named (the second copy of a
// symlink is a hard link naming itself), in each format and under bzip2,
// and a symlink appended again. tar extracts each with nothing outside; the
// check takes them. Appended with another target the symlink is refused:
// which copy is left depends on the order of extraction.
TEST(TarDiff, ASymlinkStoredTwiceIsOneMember) {
    Sandbox box("diff_twice");
    const std::string src = box.dir() + "/src", out = box.dir() + "/";
    fs::create_directories(src + "/app/lib");
    std::ofstream(src + "/app/lib/file") << "x\n";
    fs::create_symlink("file", src + "/app/lib/slink");
    fs::create_symlink("../lib/file", src + "/app/lib/up");  // tar puts such a one in place at the end
    fs::create_directory_symlink("lib", src + "/app/top");
    r582::plat::ProcessRunner sh;
    const auto tar = [&](std::vector<std::string> opts, const std::string& archive,
                         std::initializer_list<const char*> names) {
        opts.insert(opts.begin(), "tar");
        opts.insert(opts.end(), {out + archive, "-C", src});
        opts.insert(opts.end(), names.begin(), names.end());
        ASSERT_EQ(sh.run(opts, false).status, 0) << archive;
    };
    const auto append = [&](const std::string& archive) {
        tar({"-rf"}, archive, {"app/lib/slink"});
        ASSERT_EQ(sh.run({"gzip", "-n", out + archive}, false).status, 0);
    };
    for (const char* format : {"gnu", "posix", "oldgnu"})
        tar({"--format=" + std::string(format), "-czf"}, std::string(format) + ".tar.gz", {"app", "app"});
    tar({"-czf"}, "inner.tar.gz", {"app/lib", "app"});
    tar({"-cjf"}, "twice.tar.bz2", {"app", "app"});
    tar({"-cf"}, "appended.tar", {"app"});
    tar({"-cf"}, "other_target.tar", {"app"});
    append("appended.tar");
    fs::remove(src + "/app/lib/slink");
    fs::create_symlink("up", src + "/app/lib/slink");
    append("other_target.tar");

    const struct {
        const char* file;
        const char* shows;   // a line of tar's listing that makes the shape
        const char* reason;  // empty: taken
    } cases[] = {
        {"gnu.tar.gz", "app/lib/slink link to app/lib/slink", ""},
        {"posix.tar.gz", "app/lib/slink link to app/lib/slink", ""},
        {"oldgnu.tar.gz", "app/lib/slink link to app/lib/slink", ""},
        {"inner.tar.gz", "app/lib/up link to app/lib/up", ""},
        {"twice.tar.bz2", "app/top link to app/top", ""},
        {"appended.tar.gz", "app/lib/slink -> file", ""},
        {"other_target.tar.gz", "app/lib/slink -> up", "symlink stored again with another target: app/lib/slink"},
    };
    for (const auto& c : cases) {
        const auto listing = sh.run({"tar", "-tvf", out + c.file}, true);
        EXPECT_NE(listing.output.find(c.shows), std::string::npos) << c.file << ":\n" << listing.output;
        const Sandbox::Outcome o = box.run_file(out + c.file);
        EXPECT_EQ(o.tar_status, 0) << c.file << "\n" << o.tar_errors;
        EXPECT_EQ(o.left, "") << c.file;
        EXPECT_EQ(o.verdict, *c.reason ? TarVerdict::malformed : TarVerdict::inside) << c.file << ": " << o.reason;
        EXPECT_EQ(o.reason, c.reason) << c.file;
        if (!*c.reason) {
            std::error_code ec;
            EXPECT_EQ(fs::read_symlink(box.sandbox() + "/app/lib/slink", ec), "file") << c.file;
            EXPECT_EQ(fs::read_symlink(box.sandbox() + "/app/lib/up", ec), "../lib/file") << c.file;
        }
    }
}

}  // namespace
