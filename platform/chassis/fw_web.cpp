// The web services of the stand-in: the request a card module's form handler
// and tree menu write into, the chassis's own pages around them, and the
// dispatch of one request. The network side (fw_web_server.cpp) and the
// tests both go through web_request.
#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/fw_web_pages.h"

struct fw_webs {
    std::map<std::string, std::string> fields;
    std::list<std::string> held;  // converted fields, alive until the request ends
    std::string out;
    bool done = false;
    int status = 0;
};

namespace r582::chassis {
namespace {

// A byte that starts no GBK character (a name in another character set, or
// cut short) goes to the page as one character of U+F780-U+F7FF, a private
// range GBK has no character for, and comes back as that byte: a name the
// operator left alone is set again byte for byte.
constexpr unsigned kRawBase = 0xF700;

// Converts `text`; at a sequence iconv cannot take, `stuck` is asked to
// carry it on (it appends to out and returns how many bytes it took, 0 to
// give up: then there is no result). Where the C library has no GBK (the
// cross builds' emulated runs) texts go through as they are.
std::optional<std::string> convert(const std::string& text, const char* to, const char* from,
                                   std::size_t (*stuck)(const char* at, std::size_t left, std::string& out)) {
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) return text;
    std::string out;
    std::string in = text;
    char* ip = in.data();
    std::size_t il = in.size();
    char buf[256];
    bool ok = true;
    while (il > 0 && ok) {
        char* op = buf;
        std::size_t ol = sizeof buf;
        std::size_t r = iconv(cd, &ip, &il, &op, &ol);
        out.append(buf, std::size_t(op - buf));
        if (r == std::size_t(-1) && errno != E2BIG) {
            std::size_t took = stuck(ip, il, out);
            ok = took > 0;
            ip += took;
            il -= took;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    if (!ok) return std::nullopt;
    return out;
}

std::size_t raw_out(const char* at, std::size_t, std::string& out) {
    unsigned c = kRawBase + static_cast<unsigned char>(*at);
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
    return 1;
}

std::size_t raw_back(const char* at, std::size_t left, std::string& out) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(at[i]); };
    if (left < 3 || b(0) != 0xEF || (b(1) != 0x9E && b(1) != 0x9F) || (b(2) & 0xC0) != 0x80) return 0;
    out += char(0x80 | ((b(1) & 1) << 6) | (b(2) & 0x3F));
    return 3;
}

std::string vformat(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string s(std::size_t(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(std::size_t(n));
    return s;
}

const char* kHtml = "text/html; charset=utf-8";

// The card whose pages a request is for: the mux-card entry of its slot.
R582MuxCardEntry* entry_of(const fw_webs& wp) {
    auto it = wp.fields.find("slotNo");
    if (it == wp.fields.end()) return nullptr;
    char* end = nullptr;
    long slot = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end || slot < 0 || slot >= 6) return nullptr;
    return GetMuxCardFormList(int(slot));
}

// The tree of every card that has a menu, as the menu page's script.
std::string tree_script(int language) {
    std::string items;
    for (int s = 0; s < 6; ++s) {
        R582MuxCardEntry* e = GetMuxCardFormList(s);
        if (!e || !e->tree_menu) continue;
        fw_webs wp;
        if (e->tree_menu(&wp, s, language) != 0) continue;
        if (!items.empty()) items += ",\n";
        items += wp.out;
    }
    return "var r582Tree = [" + items + "];\n";
}

}  // namespace

std::string web_written(const std::function<void(webs_t)>& fn) {
    fw_webs wp;
    fn(&wp);
    return wp.out;
}

// raw_out takes every byte, so this direction always has a result.
std::string gbk_to_utf8(const std::string& text) { return *convert(text, "UTF-8", "GBK", raw_out); }
std::optional<std::string> utf8_to_gbk(const std::string& text) { return convert(text, "GBK", "UTF-8", raw_back); }

WebResponse web_request(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    fw_webs wp;
    for (auto& [k, v] : fields) wp.fields[k] = v;
    if (path == "/goform/formR582") {
        R582MuxCardEntry* e = entry_of(wp);
        if (!e || !e->form) return {404, "text/plain", "no card in that slot\n"};
        // The card module's form handler runs one request at a time.
        static std::mutex form_mu;
        {
            std::lock_guard lk(form_mu);
            e->form(&wp);
        }
        if (!wp.done) return {404, "text/plain", "the card module gave no answer\n"};
        return {wp.status, kHtml, wp.out};
    }
    auto lang = wp.fields.find("lang");
    int language = lang != wp.fields.end() && lang->second == "cn" ? 1 : 0;
    if (path == "/" || path == "/index.html") return {200, kHtml, web_index_page()};
    if (path == "/menu.html") return {200, kHtml, web_menu_page(tree_script(language), language)};
    if (path == "/r582.js") return {200, "application/javascript; charset=utf-8", web_card_script()};
    for (const char* kind : {"card", "port"})
        for (const char* code : {"en", "cn"})
            if (path == std::string("/R582/") + kind + "_" + code + ".asp")
                return {200, kHtml, web_card_page(std::string(kind) == "card", std::string(code) == "cn")};
    return {404, "text/plain", "not found\n"};
}

}  // namespace r582::chassis

using r582::chassis::gbk_to_utf8;
using r582::chassis::utf8_to_gbk;

extern "C" {

void websHeader(webs_t wp) {
    if (wp) wp->out += "<html><body>";
}

void websFooter(webs_t wp) {
    if (wp) wp->out += "</body></html>";
}

void websDone(webs_t wp, int code) {
    if (!wp) return;
    wp->done = true;
    wp->status = code;
}

int websWrite(webs_t wp, const char* fmt, ...) {
    if (!wp || !fmt) return -1;
    va_list ap;
    va_start(ap, fmt);
    std::string s = r582::chassis::vformat(fmt, ap);
    va_end(ap);
    wp->out += s;
    return int(s.size());
}

int websWriteByLang(webs_t wp, int language, const char* fmt, ...) {
    if (!wp || !fmt) return -1;
    va_list ap;
    va_start(ap, fmt);
    std::string s = r582::chassis::vformat(fmt, ap);
    va_end(ap);
    wp->out += language == 1 ? gbk_to_utf8(s) : s;
    return int(s.size());
}

int websWriteByCharset(webs_t wp, const char* fmt, ...) {
    if (!wp || !fmt) return -1;
    va_list ap;
    va_start(ap, fmt);
    std::string s = r582::chassis::vformat(fmt, ap);
    va_end(ap);
    wp->out += gbk_to_utf8(s);
    return int(s.size());
}

const char* websGetVar(webs_t wp, const char* name, const char* def) {
    if (!wp || !name) return def;
    auto it = wp->fields.find(name);
    return it == wp->fields.end() ? def : it->second.c_str();
}

const char* websGetVarByCharset(webs_t wp, const char* name, const char* def) {
    if (!wp || !name) return def;
    auto it = wp->fields.find(name);
    if (it == wp->fields.end()) return def;
    // A character GBK has none for is not guessed at: the field is refused.
    std::optional<std::string> gbk = utf8_to_gbk(it->second);
    if (!gbk) return def;
    wp->held.push_back(std::move(*gbk));
    return wp->held.back().c_str();
}

int SplitString(char* text, const char* sep, char** parts, int max_parts) {
    if (!text || !sep || !*sep) return 0;
    std::size_t n = std::strlen(sep);
    int count = 0;
    char* at = text;
    for (;;) {
        if (parts && count < max_parts) parts[count] = at;
        ++count;
        char* next = std::strstr(at, sep);
        if (!next) break;
        *next = 0;
        at = next + n;
    }
    return count;
}

int getvalbystring(const char* text, long* value) {
    if (!text || !value) return -1;
    const char* p = text;
    bool neg = *p == '-';
    if (neg) ++p;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (!*p) return -1;
    for (const char* q = p; *q; ++q)
        if (base == 10 ? !(*q >= '0' && *q <= '9') : !std::isxdigit(static_cast<unsigned char>(*q))) return -1;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(p, &end, base);
    if (errno == ERANGE || *end) return -1;
    *value = neg ? -v : v;
    return 0;
}

}  // extern "C"
