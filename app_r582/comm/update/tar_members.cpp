#include "app_r582/comm/update/tar_members.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace r582::update {
namespace {

constexpr std::size_t kBlock = 512;
// Long names and pax records of a sane archive are small; a huge one is
// no archive we take.
constexpr std::uint64_t kMaxExtended = 1 << 20;
// As the kernel resolves a path: at most 40 symlinks on the way.
constexpr unsigned kMaxLinkDepth = 40;

std::string field(const std::uint8_t* b, std::size_t off, std::size_t len) {
    const char* p = reinterpret_cast<const char*>(b + off);
    std::size_t n = 0;
    while (n < len && p[n]) ++n;
    return std::string(p, n);
}

// Octal as tar reads it: leading spaces, digits, then NULs and spaces to
// the end of the field (or nothing when the digits fill it). Without digits
// a field reads 0, except one of spaces to its end (after at most one NUL),
// which tar calls blank and refuses.
bool octal(const std::uint8_t* p, std::size_t len, std::uint64_t* out) {
    std::size_t i = 0;
    while (i < len && p[i] == ' ') ++i;
    const std::size_t first = i;
    std::uint64_t v = 0;
    for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v >> 60) return false;
        v = v * 8 + std::uint64_t(p[i] - '0');
    }
    const bool digits = i > first;
    for (; i < len; ++i)
        if (p[i] != ' ' && p[i] != 0) return false;
    if (!digits && std::all_of(p + (p[0] == 0 ? 1 : 0), p + len, [](std::uint8_t c) { return c == ' '; }))
        return false;
    *out = v;
    return true;
}

// A number field: octal, or the base-256 form (high bit of the first byte)
// for large values.
bool number(const std::uint8_t* b, std::size_t off, std::size_t len, std::uint64_t* out) {
    const std::uint8_t* p = b + off;
    if (!(p[0] & 0x80)) return octal(p, len, out);
    if (p[0] & 0x40) return false;  // negative
    std::uint64_t v = p[0] & 0x3F;
    for (std::size_t i = 1; i < len; ++i) {
        if (v >> 56) return false;
        v = v << 8 | p[i];
    }
    *out = v;
    return true;
}

// tar reads the checksum as octal only: a header that carries it in any
// other form is damaged to tar, which then reads the blocks behind it as
// headers, the member's data among them.
bool checksum_ok(const std::uint8_t* b) {
    std::uint64_t stored = 0;
    if (!octal(b + 148, 8, &stored)) return false;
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

// The components of a path, leaving out empty ones and ".".
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = std::min(p.find('/', i), p.size());
        std::string_view c = p.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(c);
        i = j + 1;
    }
    return out;
}

// A name as a reason shows it: a long one cut.
std::string shown(std::string_view s) {
    constexpr std::size_t kShown = 120;
    return s.size() <= kShown ? std::string(s) : std::string(s.substr(0, kShown)) + "...";
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

bool TarMemberCheck::refuse(TarVerdict v, std::string why) {
    if (verdict_ == TarVerdict::inside) {
        verdict_ = v;
        reason_ = std::move(why);
    }
    return false;
}

void TarMemberCheck::feed(const std::uint8_t* data, std::size_t n) {
    // An archive at its bounds takes some 20 MiB: a card without them
    // refuses the archive rather than ending.
    try {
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
    } catch (const std::bad_alloc&) {
        refuse(TarVerdict::malformed, "not enough memory to check the archive");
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
    case 'x':
        // tar applies the last one alone, other readers merge them.
        if (has_pax_) {
            refuse(TarVerdict::malformed, "two extended headers before one member");
            return;
        }
        has_pax_ = true;
        [[fallthrough]];
    case 'L':
    case 'K':
    case 'g':
        // Of two long names tar keeps the last, other readers the first.
        if ((type == 'L' && has_long_name_) || (type == 'K' && has_long_link_)) {
            refuse(TarVerdict::malformed, type == 'L' ? "two long names before one member"
                                                      : "two long link names before one member");
            return;
        }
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

    // tar prefers the pax name, other readers the header they met first.
    if ((has_long_name_ && has_pax_path_) || (has_long_link_ && has_pax_link_)) {
        refuse(TarVerdict::malformed, "a long name and a pax name for one member");
        return;
    }
    std::string name = has_pax_path_ ? pax_path_ : has_long_name_ ? long_name_ : field(b, 0, 100);
    if (!has_pax_path_ && !has_long_name_ && posix) {
        std::string prefix = field(b, 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
    }
    std::string link = has_pax_link_ ? pax_link_ : has_long_link_ ? long_link_ : field(b, 157, 100);
    if (has_pax_size_) size = pax_size_;
    has_pax_path_ = has_pax_link_ = has_long_name_ = has_long_link_ = has_pax_size_ = has_pax_ = false;

    if (name.empty()) {
        refuse(TarVerdict::malformed, "member without a name");
        return;
    }
    if (name.front() == '/') {
        refuse(TarVerdict::escapes, "absolute name: " + shown(name));
        return;
    }
    for (std::string_view c : components(name))
        if (c == "..") {
            refuse(TarVerdict::escapes, "name climbs out: " + shown(name));
            return;
        }

    switch (type) {
    case '0':
    case '\0':
    case '7':
        if (on_member(type, name, link)) data_then(Mode::skip, size);
        return;
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
        // Readers differ on whether such members carry data: none do here.
        if (size != 0) {
            refuse(TarVerdict::malformed, "data behind a member that has none: " + shown(name));
            return;
        }
        on_member(type, name, link);
        return;
    case 'V':  // volume label: no member
        data_then(Mode::skip, size);
        return;
    default:
        refuse(TarVerdict::malformed, std::string("member type not taken: '") + type + "' " + shown(name));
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

// Records "<length> <key>=<value>\n", with exactly one space: tar takes any
// run of blanks there (and before the length), other readers one space
// only, so anything else lets the two read different headers.
bool TarMemberCheck::parse_pax(const std::string& text, bool global) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '\0') break;  // padding
        std::size_t i = pos;
        std::uint64_t len = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (len > kMaxExtended) return refuse(TarVerdict::malformed, "pax record length unreadable");
            len = len * 10 + std::uint64_t(text[i] - '0');
        }
        if (i == pos)
            return refuse(TarVerdict::malformed,
                          blank(text[pos]) ? "pax record with blanks before its length" : "pax record length unreadable");
        if (i == text.size()) return refuse(TarVerdict::malformed, "pax record cut short");
        if (text[i] != ' ' || (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')))
            return refuse(TarVerdict::malformed, "pax record whose length is not followed by exactly one space");
        if (len <= i + 1 - pos || pos + len > text.size() || text[pos + len - 1] != '\n')
            return refuse(TarVerdict::malformed, "pax record cut short");
        std::string_view rec(text.data() + i + 1, pos + len - 1 - (i + 1));
        pos += len;
        std::size_t eq = rec.find('=');
        if (eq == std::string_view::npos) return refuse(TarVerdict::malformed, "pax record without a value");
        std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
        // tar reads the key up to a NUL and then finds no "=".
        if (key.find('\0') != std::string_view::npos) return refuse(TarVerdict::malformed, "pax record key with a NUL");
        if (key.substr(0, 11) == "GNU.sparse.") return refuse(TarVerdict::malformed, "sparse member");
        bool naming = key == "path" || key == "linkpath" || key == "size";
        if (!naming) continue;
        // A name for every later member is no member name at all.
        if (global) return refuse(TarVerdict::malformed, "global pax " + std::string(key));
        // tar cuts a name at a NUL, other readers keep what follows.
        if (key != "size" && value.find('\0') != std::string_view::npos)
            return refuse(TarVerdict::malformed, "NUL in a pax " + std::string(key));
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

bool TarMemberCheck::bounded(std::string_view what, std::string_view text) {
    if (text.size() > kMaxName)
        return refuse(TarVerdict::malformed, std::string(what) + " longer than 4,095 bytes: " + shown(text));
    for (std::size_t i = 0; i <= text.size();) {
        std::size_t j = std::min(text.find('/', i), text.size());
        if (j - i > kMaxComponent)
            return refuse(TarVerdict::malformed,
                          std::string(what) + " with a component longer than 255 bytes: " + shown(text));
        i = j + 1;
    }
    return true;
}

// Files the member in the tree, one component at a time; false (and
// refused) when it goes through a symlink or a file, or lands where the
// outcome would depend on the order of extraction.
bool TarMemberCheck::on_member(char type, const std::string& name, const std::string& link) {
    const bool is_link = type == '1' || type == '2';
    if (!bounded("name", name) || (is_link && !bounded("link target", link))) return false;
    name_bytes_ += name.size() + (is_link ? link.size() : 0);
    if (name_bytes_ > kMaxNameBytes) return refuse(TarVerdict::malformed, "names and link targets over 16 MiB in all");
    ++members_;
    const std::vector<std::string_view> comps = components(name);
    if (comps.empty()) {
        if (type == '5') return true;
        return refuse(TarVerdict::malformed, "the folder itself as a non-folder");
    }
    // tar takes a file "a/" for a folder and reads its data as headers;
    // it makes a folder of "a/." and then fails to put anything else there.
    std::string_view trimmed = name;
    while (trimmed.back() == '/') trimmed.remove_suffix(1);
    const bool regular = type == '0' || type == '\0' || type == '7';
    if (type != '5' && ((regular && trimmed.size() < name.size()) || trimmed.substr(trimmed.rfind('/') + 1) == "."))
        return refuse(TarVerdict::malformed, "a file named as a folder: " + shown(name));
    std::uint32_t at = NameTree::kRoot;
    for (std::size_t k = 0; k + 1 < comps.size(); ++k) {
        const std::uint32_t c = tree_.find_or_add(at, comps[k]);
        if (c == NameTree::kNone) return tree_full();
        if (tree_.kind(c) == symlink)
            return refuse(TarVerdict::escapes, "member through a symlink: " + shown(name));
        else if (tree_.kind(c) == file)
            return refuse(TarVerdict::malformed, "member under a file: " + shown(name));
        at = c;
    }
    Kind kind = type == '5' ? folder : type == '2' ? symlink : file;
    std::uint32_t original = NameTree::kNone;
    if (type == '1' && !hard_link_kind(name, link, &kind, &original)) return false;
    if (type == '2' && link.empty()) return refuse(TarVerdict::malformed, "empty link target: " + shown(name));

    const std::size_t before = tree_.size();
    const std::uint32_t node = tree_.find_or_add(at, comps.back());
    if (node == NameTree::kNone) return tree_full();
    // A hard link to a symlink takes the original's target.
    const std::string_view target = original == NameTree::kNone ? std::string_view(link) : target_of(original);
    if (tree_.size() == before) {
        // One path, one meaning: a symlink stored over something else
        // leaves the outcome to the order of extraction. The same symlink
        // again (tar stores a second copy as a hard link to the first, and
        // appends one again whole) is one member.
        const Kind was = Kind(tree_.kind(node));
        if (kind == symlink && was == symlink) {
            if (target == target_of(tree_.value(node))) return true;
            return refuse(TarVerdict::malformed, "symlink stored again with another target: " + shown(name));
        }
        if (kind == symlink)
            return refuse(TarVerdict::escapes, "symlink stored twice or over another member: " + shown(name));
        if (was == symlink) return refuse(TarVerdict::escapes, "member stored over a symlink: " + shown(name));
        if (kind == file && (was == folder || was == implied))
            return refuse(TarVerdict::malformed, "member stored over a folder: " + shown(name));
        if (kind == folder && was == file)
            return refuse(TarVerdict::malformed, "folder stored over a file: " + shown(name));
    }
    if (kind != symlink) {
        tree_.set(node, kind, 0);
        return true;
    }
    Link l{};
    l.node = node;
    if (original == NameTree::kNone) {
        l.target = std::uint32_t(targets_.size());
        l.target_len = std::uint16_t(link.size());
        room_within(targets_, link.size(), kMaxNameBytes);
        targets_.insert(targets_.end(), link.begin(), link.end());
    } else {
        // The hard link is the same symlink under another name: its target
        // counts again, as it is walked again from the link's own folder.
        l.target = links_[original].target;
        l.target_len = links_[original].target_len;
        name_bytes_ += l.target_len;
        if (name_bytes_ > kMaxNameBytes)
            return refuse(TarVerdict::malformed, "names and link targets over 16 MiB in all");
    }
    tree_.set(node, symlink, std::uint32_t(links_.size()));
    room_within(links_, 1, NameTree::kMaxNodes);
    links_.push_back(l);
    return true;
}

bool TarMemberCheck::tree_full() {
    return refuse(TarVerdict::malformed, tree_.nodes() >= NameTree::kMaxNodes
                                             ? "more than 65,536 names and folders"
                                             : "names and folders over 2 MiB of components in all");
}

std::string_view TarMemberCheck::target_of(std::uint32_t link) const {
    return {targets_.data() + links_[link].target, links_[link].target_len};
}

std::size_t TarMemberCheck::held_bytes() const {
    return tree_.bytes() + links_.capacity() * sizeof(Link) + targets_.capacity();
}

// A hard link names a member stored before it, from the top of the archive.
// Linked to a file it is a file; linked to a symlink it is that symlink
// again (tar links the symlink itself), with the original's target.
bool TarMemberCheck::hard_link_kind(const std::string& name, const std::string& link, Kind* kind,
                                    std::uint32_t* original) {
    const std::string what = shown(name) + " -> " + shown(link);
    if (link.empty() || link.front() == '/') return refuse(TarVerdict::escapes, "hard link out: " + what);
    const std::vector<std::string_view> t = components(link);
    for (std::string_view c : t)
        if (c == "..") return refuse(TarVerdict::escapes, "hard link out: " + what);
    const std::string_view last = std::string_view(link).substr(link.rfind('/') + 1);
    if (t.empty() || last.empty() || last == ".") return refuse(TarVerdict::malformed, "hard link to a folder: " + what);
    std::uint32_t at = NameTree::kRoot;
    for (std::size_t k = 0; k < t.size(); ++k) {
        at = tree_.find(at, t[k]);
        if (at == NameTree::kNone || (k + 1 < t.size() && tree_.kind(at) == file))
            return refuse(TarVerdict::malformed, "hard link to a member not stored before it: " + what);
        if (k + 1 < t.size() && tree_.kind(at) == symlink) return refuse(TarVerdict::escapes, "hard link out: " + what);
    }
    switch (tree_.kind(at)) {
    case symlink:
        *kind = symlink;
        *original = tree_.value(at);
        return true;
    case file: *kind = file; return true;
    default: return refuse(TarVerdict::malformed, "hard link to a folder: " + what);
    }
}

// Where a symlink leads, from its own folder through the archive's other
// symlinks, each resolved once. Paths the archive does not hold are taken
// as written (they cannot hold a symlink).
TarMemberCheck::Lead TarMemberCheck::resolve(std::uint32_t i, int nesting) {
    if (links_[i].state == 2) return Lead::inside;
    if (links_[i].state == 1 || nesting > int(kMaxLinkDepth)) return Lead::loop;
    links_[i].state = 1;
    const std::string_view target = target_of(i);
    if (target.front() == '/') return Lead::out;
    std::uint32_t at = tree_.parent(links_[i].node), below = 0;
    unsigned depth = 1;
    for (std::string_view c : components(target)) {
        if (c == "..") {
            if (below > 0)
                --below;
            else if (at == NameTree::kRoot)
                return Lead::out;
            else
                at = tree_.parent(at);
            continue;
        }
        if (below > 0) {
            ++below;
            continue;
        }
        const std::uint32_t n = tree_.find(at, c);
        if (n == NameTree::kNone) {
            below = 1;
        } else if (tree_.kind(n) != symlink) {
            at = n;
        } else {
            const std::uint32_t j = tree_.value(n);
            Lead r = resolve(j, nesting + 1);
            if (r != Lead::inside) return r;
            depth += links_[j].depth;
            if (depth > kMaxLinkDepth) return Lead::loop;
            at = links_[j].at;
            below = links_[j].below;
        }
    }
    Link& l = links_[i];
    l.state = 2;
    l.depth = std::uint8_t(depth);
    l.at = at;
    l.below = below;
    return Lead::inside;
}

bool TarMemberCheck::check_links() {
    for (std::uint32_t i = 0; i < links_.size(); ++i) {
        const Lead r = resolve(i, 0);
        if (r == Lead::inside) continue;
        const std::string what = shown(tree_.path(links_[i].node)) + " -> " + shown(target_of(i));
        if (r == Lead::out) return refuse(TarVerdict::escapes, "symlink leads out: " + what);
        return refuse(TarVerdict::malformed, "symlink loop or chain of more than 40 symlinks: " + what);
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
        try {
            check_links();
        } catch (const std::bad_alloc&) {
            refuse(TarVerdict::malformed, "not enough memory to check the archive");
        }
    return verdict_;
}

}  // namespace r582::update
