// Boot ini parser: one module section, chosen through the selection block,
// into the module's record. Stateless: every call scans the whole text.
#include <cstring>

#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/mcl_fields.h"

namespace r582::mcl {
namespace {

// A table with too few names ends in empty ones, so this also proves that each array is filled.
template <std::size_t N>
constexpr bool all_named(const std::array<std::string_view, N>& a) {
    for (auto n : a)
        if (n.empty() || n.size() >= 64) return false;
    return true;
}
static_assert(all_named(cgu_cfg_field_str) && all_named(mem_cfg_field_str) &&
              all_named(mem_phy_cfg_field_str) && all_named(inc_cfg_field_str) &&
              all_named(iomux_roc_cfg_field_str) && all_named(iomux_pmm_cfg_field_str));

// Level-1 headers beyond this number are dropped without an error, and sections behind them cannot
// be chosen.
constexpr int kMaxHeaders = 32;
constexpr int kMaxSelections = 32;

// Points into the caller's text and owns nothing; name is not terminated, so len must go with it.
struct Header {
    const char* name;
    int len;
    int level;
    const char* body;
};

struct Selection {
    const char* value;
    int len;
};

bool is_white_space_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Leaves CR out, so a selection value on a CRLF line keeps its CR. That does no harm to the
// lookup, which compares beginnings only.
bool is_word_end(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Space, tab and LF; CR is left for the key scan.
const char* skip_white_spaces(const char* p, const char* end) {
    while (p < end && is_word_end(*p)) ++p;
    return p;
}

const char* get_ptr_for_char(const char* p, const char* end, char c) {
    while (p < end && *p != c) ++p;
    return p < end ? p : nullptr;
}

// Tests whether text begins with s, not whether s occurs somewhere in it.
bool ml_st_substr(const char* text, int len, std::string_view s) {
    return len >= int(s.size()) && std::memcmp(text, s.data(), s.size()) == 0;
}

struct Module {
    std::string_view key;
    int width;  // 4: 32-bit fields, 1: bytes
    Names names;
};

// The header table and selection table of one parse.
struct Scan {
    Header headers[kMaxHeaders];
    int n_headers = 0;
    Selection sels[kMaxSelections];
    int n_sels = 0;
};

// Finds the level-1 headers and the selection block. `limit` is one behind
// the last character any scan may look at.
int get_header_ptrs(const char* text, const char* last, Scan& s) {
    const char* limit = last + 1;
    const char* p = text;
    // Ends only at the selection block or on an error. Sections must therefore stand ahead of that
    // block, and a text without one fails even if its sections are fine.
    for (;;) {
        p = get_ptr_for_char(p, limit, '[');
        if (!p) return MCL_ERR_PARSE;
        // The number of opening brackets is the level: 1 is a section, 4 the selection block.
        // Levels 2 and 3 are passed over, and more than 4 is an error.
        int level = 0;
        while (p < limit && *p == '[') ++level, ++p;
        const char* name = p;
        const char* close = get_ptr_for_char(p, limit, ']');
        if (!close) return MCL_ERR_PARSE;
        int len = int(close - name);
        p = close;
        while (p < limit && *p == ']') ++p;
        const char* body = skip_white_spaces(p, limit);
        if (level >= 4) {
            if (level != 4) return MCL_ERR_PARSE;
            // Selection block: values behind '=', each ended by space, tab
            // or LF no later than one character behind the last non-blank.
            const char* q = body;
            while (s.n_sels < kMaxSelections) {
                const char* eq = get_ptr_for_char(q, limit, '=');
                if (!eq) break;
                const char* v = eq + 1;
                const char* e = v;
                while (e <= limit && *e != '\0' && !is_word_end(*e)) ++e;
                // Stops the collection without an error. A value that runs into the terminating
                // zero is not taken, so the last one needs a space, tab or LF directly behind it.
                if (e > limit || *e == '\0' || e == v) break;
                s.sels[s.n_sels++] = {v, int(e - v)};
                q = e;
            }
            return MCL_OK;
        }
        if (level == 1 && s.n_headers < kMaxHeaders) s.headers[s.n_headers++] = {name, len, level, body};
        p = body;
    }
}

// The caller ignores a false result, so unknown keys are skipped. A key given twice leaves its
// later value.
bool set_generic_cfg_value(const Module& m, void* record, const char* key, int klen,
                           std::uint32_t value) {
    for (std::size_t i = 0; i < m.names.size(); ++i) {
        std::string_view n = m.names[i];
        if (int(n.size()) == klen && std::memcmp(n.data(), key, klen) == 0) {
            if (m.width == 4)
                static_cast<std::uint32_t*>(record)[i] = value;
            else
                static_cast<std::uint8_t*>(record)[i] = std::uint8_t(value);
            return true;
        }
    }
    return false;
}

// Any '[' ends the body, whatever its level. A malformed pair ends the loop, but the pairs stored
// before it stay in the record and the result is still MCL_OK if there was at least one.
int parse_body(const Module& m, void* record, const char* body, const char* limit) {
    const char* end = get_ptr_for_char(body, limit, '[');
    if (!end) end = limit;
    int pairs = 0;
    const char* p = body;
    while (p < end) {
        const char* eq = get_ptr_for_char(p, end, '=');
        if (!eq) break;
        const char* k = p;
        while (k < eq && (*k == '\r' || *k == '\n')) ++k;
        // Drops blanks ahead of '=', so "ddr_type = 1" matches ddr_type.
        const char* ke = eq;
        while (ke > k && is_white_space_char(ke[-1])) --ke;
        if (ke == k) break;
        const char* v = eq + 1;
        while (v < end && is_white_space_char(*v)) ++v;
        const char* ve = v;
        while (ve < end && !is_white_space_char(*ve)) ++ve;
        if (ve == v) break;
        std::uint32_t value = 0;
        if (ml_atoi_len(v, int(ve - v), &value) != MCL_OK) break;
        set_generic_cfg_value(m, record, k, int(ke - k), value);
        // Counts unknown names too, so a section without a single known key still succeeds.
        ++pairs;
        p = skip_white_spaces(ve, end);
    }
    return pairs > 0 ? MCL_OK : MCL_ERR_PARSE;
}

int boot_generic_parse(const Module& m, void* record, const char* text) {
    if (!record || !text) return MCL_ERR_BAD_PARAM;
    std::size_t n = std::strlen(text);
    const char* last = text + n;
    while (last > text && is_white_space_char(last[-1])) --last;
    if (last == text) return MCL_ERR_PARSE;
    --last;  // the last non-blank character

    Scan s;
    if (int r = get_header_ptrs(text, last, s); r != MCL_OK) return r;

    const Selection* sel = nullptr;
    // The first selection value that begins with the module key is used; later ones for the same
    // module are ignored.
    for (int i = 0; i < s.n_sels && !sel; ++i)
        if (ml_st_substr(s.sels[i].value, s.sels[i].len, m.key)) sel = &s.sels[i];
    if (!sel) return MCL_ERR_PARSE;

    // An empty name would be the beginning of every selection.
    const Header* h = nullptr;
    // The header name has to be the beginning of the selection value, and the first such header in
    // the text wins. With [INC_1] ahead of [INC_10], the value INC_10 takes the section INC_1.
    for (int i = 0; i < s.n_headers && !h; ++i)
        if (s.headers[i].len > 0 && s.headers[i].len <= sel->len &&
            std::memcmp(s.headers[i].name, sel->value, s.headers[i].len) == 0)
            h = &s.headers[i];
    if (!h) return MCL_ERR_PARSE;
    return parse_body(m, record, h->body, last + 1);
}

constexpr Module kMemctrl{"MEMCTRL", 4, mem_cfg_field_str};
constexpr Module kMemphy{"MEMPHY", 4, mem_phy_cfg_field_str};
constexpr Module kInc{"INC", 4, inc_cfg_field_str};
constexpr Module kCgu{"CGU", 4, cgu_cfg_field_str};
// Cut to 81 names, so the dummy bytes of the record stay as the caller left them.
constexpr Module kRoc{"IOMUX_ROC", 1, Names(iomux_roc_cfg_field_str).first(MCL_IOMUX_ROC_PARSED)};
constexpr Module kPmm{"IOMUX_PMM", 1, iomux_pmm_cfg_field_str};

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace
}  // namespace r582::mcl

using namespace r582::mcl;

// Arithmetic wraps at 32 bits, so "-1" gives 0xFFFFFFFF. Decimal stops at the first other
// character: "12ab" gives 12, and a word without digits gives 0 with MCL_OK.
int ml_atoi_len(const char* w, int len, std::uint32_t* value) {
    std::uint32_t v = 0;
    // Hex only with a digit behind the prefix; "0x" alone reads as decimal 0.
    if (len > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X') && hexval(w[2]) >= 0) {
        for (int i = 2; i < len; ++i) {
            int d = hexval(w[i]);
            // A bad hex digit rejects the whole word and leaves value unwritten; parse_body then
            // stops at that pair.
            if (d < 0) return MCL_ERR_PARSE;
            v = v << 4 | std::uint32_t(d);
        }
        *value = v;
        return MCL_OK;
    }
    int i = 0;
    bool neg = len > 0 && w[0] == '-';
    if (neg) ++i;
    for (; i < len && w[i] >= '0' && w[i] <= '9'; ++i) v = v * 10 + std::uint32_t(w[i] - '0');
    *value = neg ? 0u - v : v;
    return MCL_OK;
}

// The third parameter is unnamed and ignored here and in the five functions below. The record must
// have room for the module's full name list.
int parse_ini_lite_memctrl(std::uint32_t* r, const char* t, const char*) { return boot_generic_parse(kMemctrl, r, t); }
int parse_ini_lite_memctrl_phy(std::uint32_t* r, const char* t, const char*) { return boot_generic_parse(kMemphy, r, t); }
int parse_ini_lite_inc(std::uint32_t* r, const char* t, const char*) { return boot_generic_parse(kInc, r, t); }
int parse_ini_lite_cgu(std::uint32_t* r, const char* t, const char*) { return boot_generic_parse(kCgu, r, t); }
int parse_ini_lite_iomux(std::uint8_t* r, const char* t, const char*) { return boot_generic_parse(kRoc, r, t); }
int parse_ini_lite_iomux_pmm(std::uint8_t* r, const char* t, const char*) { return boot_generic_parse(kPmm, r, t); }
