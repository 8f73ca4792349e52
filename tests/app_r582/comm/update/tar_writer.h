// Tar streams built byte for byte for the update tests and the bench: ustar
// headers, pax records and GNU long names, as writers lay them out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace r582::tar_writer {

constexpr std::size_t kBlock = 512;

inline std::string padded(std::string b) {
    b.append((kBlock - b.size() % kBlock) % kBlock, '\0');
    return b;
}

inline void octal(std::string& b, std::size_t off, std::size_t len, std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", int(len - 1), static_cast<unsigned long long>(v));
    b.replace(off, len - 1, buf, len - 1);
}

// One header block; name, link and prefix are cut to their fields. gnu: the
// GNU magic (long names in 'L'/'K' headers, no prefix field).
inline std::string header(std::string_view name, char type, std::string_view link = {}, std::uint64_t size = 0,
                          bool gnu = false, std::string_view prefix = {}) {
    std::string b(kBlock, '\0');
    b.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
    octal(b, 100, 8, type == '5' ? 0755 : 0644);
    octal(b, 108, 8, 0);
    octal(b, 116, 8, 0);
    octal(b, 124, 12, size);
    octal(b, 136, 12, 1700000000);
    b[156] = type;
    b.replace(157, std::min<std::size_t>(link.size(), 100), link.substr(0, 100));
    b.replace(257, 8, gnu ? std::string_view("ustar  \0", 8) : std::string_view("ustar\0" "00", 8));
    b.replace(265, 4, "root");
    b.replace(297, 4, "root");
    if (!gnu) b.replace(345, std::min<std::size_t>(prefix.size(), 155), prefix.substr(0, 155));
    b.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (char c : b) sum += static_cast<unsigned char>(c);
    char cs[8];
    std::snprintf(cs, sizeof cs, "%06o", sum);
    b.replace(148, 7, cs, 7);  // six digits, NUL, and the space stays
    return b;
}

// "<length> <key>=<value>\n", the length counting itself.
inline std::string record(std::string_view key, std::string_view value) {
    const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
    std::size_t n = body + 1;
    while (std::to_string(n).size() + body != n) ++n;
    std::string r = std::to_string(n) + " ";
    r.append(key).append("=").append(value).append("\n");
    return r;
}

// An extended header ('x') carrying these records.
inline std::string pax(std::string_view records) {
    return header("PaxHeader", 'x', {}, records.size()) + padded(std::string(records));
}

// A GNU long name ('L') or long link ('K').
inline std::string gnu_long(char type, std::string_view text) {
    std::string t(text);
    t += '\0';
    return header("././@LongLink", type, {}, t.size(), true) + padded(t);
}

enum class Form { ustar, pax, gnu };

// A member whose long name or link goes where its form puts it: the ustar
// prefix field (pax records where that does not fit), pax records, or GNU
// long-name headers. extra: more pax records for the member's extended
// header (pax form only).
inline std::string member(Form form, std::string_view name, char type, std::string_view link = {},
                          std::string_view data = {}, std::string_view extra = {}) {
    std::string out;
    std::string_view field = name, prefix;
    bool name_fits = name.size() <= 100;
    if (!name_fits && form != Form::gnu) {
        // Split at a '/' so that the rest fits in the name field.
        for (std::size_t k = name.size() > 101 ? name.size() - 101 : 0; k < name.size() && k <= 155; ++k)
            if (name[k] == '/' && name.size() - k - 1 <= 100 && k > 0) {
                prefix = name.substr(0, k);
                field = name.substr(k + 1);
                name_fits = true;
                break;
            }
    }
    const bool link_fits = link.size() <= 100;
    if (form == Form::ustar && (!name_fits || !link_fits)) form = Form::pax;
    if (form == Form::gnu) {
        if (!link_fits) out += gnu_long('K', link);
        if (!name_fits) out += gnu_long('L', name);
    } else if (form == Form::pax) {
        std::string recs(extra);
        if (!name_fits) recs += record("path", name);
        if (!link_fits) recs += record("linkpath", link);
        if (!recs.empty()) out += pax(recs);
    }
    out += header(field, type, link, data.size(), form == Form::gnu, prefix);
    if (!data.empty()) out += padded(std::string(data));
    return out;
}

inline std::string end() { return std::string(2 * kBlock, '\0'); }

}  // namespace r582::tar_writer
