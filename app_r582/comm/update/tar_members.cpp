#include "app_r582/comm/update/tar_members.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>

#include "platform/common/fileroot.h"

namespace r582::update {
namespace {

constexpr std::size_t kBlock = 512;
// Long names and pax records of a sane archive are small; a huge one is
// no archive we take.
constexpr std::uint64_t kMaxExtended = 1 << 20;
constexpr int kMaxLinkDepth = 40;

std::string field(const std::uint8_t* b, std::size_t off, std::size_t len) {
    const char* p = reinterpret_cast<const char*>(b + off);
    std::size_t n = 0;
    while (n < len && p[n]) ++n;
    return std::string(p, n);
}

// Octal with leading spaces and a space or NUL end, or the base-256 form
// (high bit of the first byte) for large values.
bool number(const std::uint8_t* b, std::size_t off, std::size_t len, std::uint64_t* out) {
    const std::uint8_t* p = b + off;
    if (p[0] & 0x80) {
        if (p[0] & 0x40) return false;  // negative
        std::uint64_t v = p[0] & 0x3F;
        for (std::size_t i = 1; i < len; ++i) {
            if (v >> 56) return false;
            v = v << 8 | p[i];
        }
        *out = v;
        return true;
    }
    std::size_t i = 0;
    while (i < len && p[i] == ' ') ++i;
    std::uint64_t v = 0;
    bool digits = false;
    for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v >> 60) return false;
        v = v * 8 + std::uint64_t(p[i] - '0');
        digits = true;
    }
    for (; i < len; ++i)
        if (p[i] != ' ' && p[i] != 0) return false;
    *out = digits ? v : 0;
    return true;
}

bool checksum_ok(const std::uint8_t* b) {
    std::uint64_t stored = 0;
    if (!number(b, 148, 8, &stored)) return false;
    std::uint64_t u = 0;
    std::int64_t s = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        std::uint8_t c = (i >= 148 && i < 156) ? ' ' : b[i];
        u += c;
        s += static_cast<signed char>(c);
    }
    // Old writers summed signed bytes; tar takes either.
    return stored == u || std::int64_t(stored) == s;
}

bool all_zero(const std::uint8_t* b) {
    return std::all_of(b, b + kBlock, [](std::uint8_t c) { return c == 0; });
}

std::vector<std::string> components(std::string_view p) { return plat::path_components(p); }

std::string joined(const std::vector<std::string>& c, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += '/';
        s += c[i];
    }
    return s;
}

}  // namespace

bool TarMemberCheck::refuse(TarVerdict v, std::string why) {
    if (verdict_ == TarVerdict::inside) {
        verdict_ = v;
        reason_ = std::move(why);
    }
    return false;
}

void TarMemberCheck::feed(const std::uint8_t* data, std::size_t n) {
    while (n > 0 && verdict_ == TarVerdict::inside) {
        std::size_t take = std::min(n, kBlock - have_);
        std::memcpy(block_ + have_, data, take);
        have_ += take;
        data += take;
        n -= take;
        if (have_ < kBlock) return;
        have_ = 0;
        on_block(block_);
    }
}

void TarMemberCheck::on_block(const std::uint8_t* b) {
    switch (mode_) {
    case Mode::ended:
        // Behind the end only zero blocks: anything else is a second
        // archive that another reader might still take.
        if (!all_zero(b)) refuse(TarVerdict::malformed, "data behind the end of the archive");
        return;
    case Mode::skip:
        if (left_ > kBlock) {
            left_ -= kBlock;
        } else {
            left_ = 0;
            mode_ = Mode::header;
        }
        return;
    case Mode::collect: {
        std::size_t n = std::size_t(std::min<std::uint64_t>(left_, kBlock));
        collected_.append(reinterpret_cast<const char*>(b), n);
        left_ -= n;
        if (left_ == 0) {
            mode_ = Mode::header;
            on_collected();
        }
        return;
    }
    case Mode::header: on_header(b); return;
    }
}

void TarMemberCheck::on_header(const std::uint8_t* b) {
    if (all_zero(b)) {
        mode_ = Mode::ended;
        ended_ = true;
        return;
    }
    if (!checksum_ok(b)) {
        refuse(TarVerdict::malformed, "header checksum wrong");
        return;
    }
    std::uint64_t size = 0;
    if (!number(b, 124, 12, &size)) {
        refuse(TarVerdict::malformed, "size field unreadable");
        return;
    }
    char type = char(b[156]);
    const bool posix = std::memcmp(b + 257, "ustar\0", 6) == 0;

    // Extended headers are collected byte for byte, member data skipped
    // in whole blocks.
    auto data_then = [&](Mode m, std::uint64_t bytes) {
        if (bytes == 0) {
            if (m == Mode::collect) on_collected();
            return;
        }
        left_ = m == Mode::skip ? (bytes + kBlock - 1) / kBlock * kBlock : bytes;
        mode_ = m;
    };

    switch (type) {
    case 'L':
    case 'K':
    case 'x':
    case 'g':
        if (size > kMaxExtended) {
            refuse(TarVerdict::malformed, "extended header too long");
            return;
        }
        collect_type_ = type;
        collected_.clear();
        data_then(Mode::collect, size);
        return;
    default: break;
    }

    Member m;
    m.type = type;
    std::string name = has_pax_path_ ? pax_path_ : has_long_name_ ? long_name_ : field(b, 0, 100);
    if (!has_pax_path_ && !has_long_name_ && posix) {
        std::string prefix = field(b, 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
    }
    m.link = has_pax_link_ ? pax_link_ : has_long_link_ ? long_link_ : field(b, 157, 100);
    if (has_pax_size_) size = pax_size_;
    has_pax_path_ = has_pax_link_ = has_long_name_ = has_long_link_ = has_pax_size_ = false;

    if (name.empty()) {
        refuse(TarVerdict::malformed, "member without a name");
        return;
    }
    if (name.front() == '/') {
        refuse(TarVerdict::escapes, "absolute name: " + name);
        return;
    }
    std::vector<std::string> comps = components(name);
    for (const std::string& c : comps)
        if (c == "..") {
            refuse(TarVerdict::escapes, "name climbs out: " + name);
            return;
        }
    m.path = joined(comps, comps.size());

    switch (type) {
    case '0':
    case '\0':
    case '7':
        on_member(m);
        data_then(Mode::skip, size);
        return;
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
        // Readers differ on whether such members carry data: none do here.
        if (size != 0) {
            refuse(TarVerdict::malformed, "data behind a member that has none: " + name);
            return;
        }
        if (m.path.empty() && type != '5') {
            refuse(TarVerdict::malformed, "the folder itself as a non-folder");
            return;
        }
        on_member(m);
        return;
    case 'V':  // volume label: no member
        data_then(Mode::skip, size);
        return;
    default:
        refuse(TarVerdict::malformed, std::string("member type not taken: '") + type + "' " + name);
        return;
    }
}

void TarMemberCheck::on_collected() {
    const std::string& text = collected_;
    switch (collect_type_) {
    case 'L':
        long_name_.assign(text, 0, text.find('\0'));
        has_long_name_ = true;
        break;
    case 'K':
        long_link_.assign(text, 0, text.find('\0'));
        has_long_link_ = true;
        break;
    case 'x': parse_pax(text, false); break;
    case 'g': parse_pax(text, true); break;
    default: break;
    }
    collected_.clear();
}

// Records "<length> <key>=<value>\n".
bool TarMemberCheck::parse_pax(const std::string& text, bool global) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '\0') break;  // padding
        std::size_t sp = text.find(' ', pos);
        if (sp == std::string::npos) return refuse(TarVerdict::malformed, "pax record without length");
        std::uint64_t len = 0;
        for (std::size_t i = pos; i < sp; ++i) {
            if (text[i] < '0' || text[i] > '9' || len > kMaxExtended)
                return refuse(TarVerdict::malformed, "pax record length unreadable");
            len = len * 10 + std::uint64_t(text[i] - '0');
        }
        if (len <= sp - pos || pos + len > text.size() || text[pos + len - 1] != '\n')
            return refuse(TarVerdict::malformed, "pax record cut short");
        std::string rec = text.substr(sp + 1, pos + len - 1 - (sp + 1));
        pos += len;
        std::size_t eq = rec.find('=');
        if (eq == std::string::npos) return refuse(TarVerdict::malformed, "pax record without a value");
        std::string key = rec.substr(0, eq), value = rec.substr(eq + 1);
        if (key.rfind("GNU.sparse.", 0) == 0) return refuse(TarVerdict::malformed, "sparse member");
        bool naming = key == "path" || key == "linkpath" || key == "size";
        if (!naming) continue;
        // A name for every later member is no member name at all.
        if (global) return refuse(TarVerdict::malformed, "global pax " + key);
        if (key == "path") {
            pax_path_ = value;
            has_pax_path_ = true;
        } else if (key == "linkpath") {
            pax_link_ = value;
            has_pax_link_ = true;
        } else {
            std::uint64_t v = 0;
            if (value.empty()) return refuse(TarVerdict::malformed, "pax size unreadable");
            for (char c : value) {
                if (c < '0' || c > '9' || v > (~std::uint64_t(0)) / 16)
                    return refuse(TarVerdict::malformed, "pax size unreadable");
                v = v * 10 + std::uint64_t(c - '0');
            }
            pax_size_ = v;
            has_pax_size_ = true;
        }
    }
    return true;
}

void TarMemberCheck::on_member(const Member& m) {
    ++members_;
    paths_.push_back(m.path);
    if (m.type == '2') {
        // One path, one meaning: a symlink stored twice, or once as
        // something else, leaves the outcome to the order of extraction.
        if (symlinks_.count(m.path) || non_links_.count(m.path)) {
            refuse(TarVerdict::escapes, "symlink stored twice or over another member: " + m.path);
            return;
        }
        symlinks_[m.path] = m.link;
    } else {
        if (symlinks_.count(m.path)) {
            refuse(TarVerdict::escapes, "member stored over a symlink: " + m.path);
            return;
        }
        non_links_.insert(m.path);
    }
    if (m.type == '1' || m.type == '2') links_.push_back(m);
}

bool TarMemberCheck::resolves_inside(std::vector<std::string> dir, const std::string& target, int depth) {
    if (target.empty()) return refuse(TarVerdict::malformed, "empty link target");
    if (target.front() == '/') return false;
    std::deque<std::string> rest;
    for (std::string& c : components(target)) rest.push_back(std::move(c));
    while (!rest.empty()) {
        std::string c = std::move(rest.front());
        rest.pop_front();
        if (c == "..") {
            if (dir.empty()) return false;
            dir.pop_back();
            continue;
        }
        dir.push_back(c);
        auto it = symlinks_.find(joined(dir, dir.size()));
        if (it == symlinks_.end()) continue;
        if (++depth > kMaxLinkDepth || it->second.empty() || it->second.front() == '/') return false;
        dir.pop_back();
        std::vector<std::string> t = components(it->second);
        rest.insert(rest.begin(), t.begin(), t.end());
    }
    return true;
}

bool TarMemberCheck::check_links() {
    // Nothing is written through a symlink of the archive.
    for (const std::string& p : paths_) {
        std::vector<std::string> c = components(p);
        for (std::size_t n = 1; n < c.size(); ++n)
            if (symlinks_.count(joined(c, n)))
                return refuse(TarVerdict::escapes, "member through a symlink: " + p);
    }
    for (const Member& m : links_) {
        std::vector<std::string> dir = components(m.path);
        if (m.type == '1') {
            // A hard link names a member from the top of the archive.
            if (m.link.empty() || m.link.front() == '/')
                return refuse(TarVerdict::escapes, "hard link out: " + m.path + " -> " + m.link);
            std::vector<std::string> t = components(m.link);
            for (std::size_t n = 0; n < t.size(); ++n)
                if (t[n] == ".." || (n + 1 < t.size() && symlinks_.count(joined(t, n + 1))))
                    return refuse(TarVerdict::escapes, "hard link out: " + m.path + " -> " + m.link);
            continue;
        }
        dir.pop_back();
        if (!resolves_inside(dir, m.link, 0)) {
            if (verdict_ != TarVerdict::inside) return false;
            return refuse(TarVerdict::escapes, "symlink leads out: " + m.path + " -> " + m.link);
        }
    }
    return true;
}

TarVerdict TarMemberCheck::finish() {
    if (verdict_ != TarVerdict::inside) return verdict_;
    if (have_ != 0 || mode_ == Mode::skip || mode_ == Mode::collect)
        refuse(TarVerdict::malformed, "archive cut short");
    else if (!ended_)
        refuse(TarVerdict::malformed, "archive without its end");
    else
        check_links();
    return verdict_;
}

}  // namespace r582::update
