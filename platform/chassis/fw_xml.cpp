// The firmware's XML parameter store: a slot's block is rendered by its tag
// tables into a document and kept as a gzip file. Saves go to a temporary
// file that is renamed over the old one, so a cut leaves the old file whole.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/fw_state.h"
#include "platform/common/fileroot.h"

namespace r582::chassis {

unsigned width_of(std::uint16_t type) { return r582_xml_width(type); }

namespace {

std::atomic<long> g_cut{-1};
std::atomic<int> g_level{6};
std::mutex g_save_mu[6];
std::once_flag g_init;

void init_lib() { std::call_once(g_init, [] { xmlInitParser(); }); }

R582XmlFileDesc* desc_of(int slot) {
    R582CardDesc* c = card(slot);
    return c ? c->xml_file : nullptr;
}

bool is_signed(std::uint16_t type) { return type == R582_XML_I16 || type == R582_XML_I32; }

std::uint32_t load_elem(const std::uint8_t* p, unsigned w) {
    std::uint8_t b1;
    std::uint16_t b2;
    std::uint32_t b4;
    switch (w) {
        case 1: std::memcpy(&b1, p, 1); return b1;
        case 2: std::memcpy(&b2, p, 2); return b2;
        default: std::memcpy(&b4, p, 4); return b4;
    }
}

void store_elem(std::uint8_t* p, unsigned w, std::uint32_t v) {
    std::uint8_t b1 = std::uint8_t(v);
    std::uint16_t b2 = std::uint16_t(v);
    switch (w) {
        case 1: std::memcpy(p, &b1, 1); break;
        case 2: std::memcpy(p, &b2, 2); break;
        default: std::memcpy(p, &v, 4); break;
    }
}

std::string render_one(std::uint32_t v, const R582XmlTagRow& row) {
    unsigned w = width_of(row.type);
    char buf[24];
    if (row.format == 6) {
        std::snprintf(buf, sizeof buf, "0x%" PRIX32, v);
    } else if (is_signed(row.type)) {
        std::int32_t s = w == 2 ? std::int16_t(v) : std::int32_t(v);
        std::snprintf(buf, sizeof buf, "%" PRId32, s);
    } else {
        std::snprintf(buf, sizeof buf, "%" PRIu32, v);
    }
    return buf;
}

// One number of `w` bytes: decimal, or hex behind 0x. A leading zero is
// still decimal (a file says 010 for ten), and only signed rows take a sign.
bool parse_one(const std::string& tok, unsigned w, bool is_signed_row, std::uint32_t* out) {
    if (tok.empty()) return false;
    const char* p = tok.c_str();
    bool neg = *p == '-';
    if (neg || *p == '+') {
        if (!is_signed_row) return false;
        ++p;
    }
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long mag = std::strtoull(p, &end, base);
    if (errno == ERANGE || end == p || *end != '\0' || mag > (1ULL << 32)) return false;
    long long v = neg ? -static_cast<long long>(mag) : static_cast<long long>(mag);
    // A signed row holds its type's range: 40000 is no 16-bit signed value.
    long long lo = is_signed_row ? -(1LL << (8 * w - 1)) : 0;
    long long hi = is_signed_row ? (1LL << (8 * w - 1)) - 1 : (1LL << (8 * w)) - 1;
    if (v < lo || v > hi) return false;
    *out = std::uint32_t(v);
    return true;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte string in hex digits; white space between them is ignored.
bool read_hex_bytes(const std::string& text, std::vector<std::uint32_t>* out) {
    std::string hex;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) hex += c;
    if (hex.size() % 2) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(std::uint32_t(hi << 4 | lo));
    }
    return true;
}

// Numbers of `w` bytes separated by white space.
bool read_numbers(const std::string& text, unsigned w, bool is_signed_row, std::vector<std::uint32_t>* out) {
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        std::uint32_t v;
        if (!parse_one(tok, w, is_signed_row, &v)) return false;
        out->push_back(v);
    }
    return true;
}

// A value is its text and CDATA children only: an entity reference the
// parser left in the tree is not expanded here, past the parser's guards.
std::string node_text(xmlNodePtr node) {
    std::string s;
    for (xmlNodePtr c = node->children; c; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            s += reinterpret_cast<const char*>(c->content);
    return s;
}

// The load in progress on this thread: values refused one by one are
// counted so that the file as it was can be kept aside.
struct LoadRun {
    const char* path;  // the controller's name of the file
    int refused = 0;
};
thread_local LoadRun* t_run = nullptr;

// Where a node sits below the document's root, for a console line.
std::string node_path(xmlNodePtr node) {
    std::vector<const char*> names;
    for (xmlNodePtr n = node; n && n->type == XML_ELEMENT_NODE && n->parent &&
                              n->parent->type == XML_ELEMENT_NODE && names.size() < 16;
         n = n->parent)
        names.push_back(reinterpret_cast<const char*>(n->name));
    std::string s;
    for (auto it = names.rbegin(); it != names.rend(); ++it) s += (s.empty() ? "" : "/") + std::string(*it);
    return s;
}

// A value as the console shows it: printable, and not too long for a line.
std::string shown(const std::string& text) {
    constexpr std::size_t kShown = 40;
    std::string s;
    for (std::size_t i = 0; i < text.size() && i < kShown; ++i)
        s += std::isprint(static_cast<unsigned char>(text[i])) ? text[i] : '?';
    if (text.size() > kShown) s += "... (" + std::to_string(text.size()) + " characters)";
    return s;
}

// One value refused, or cut: named with what the memory keeps instead.
void refused(xmlNodePtr node, const std::string& text, const std::string& what) {
    if (t_run) ++t_run->refused;
    bbPrintf("xml: %s: %s \"%s\" %s\r\n", t_run ? t_run->path : "-", node_path(node).c_str(), shown(text).c_str(),
             what.c_str());
}

// Number of valid elements of a row with a count field, from the row of the
// same table that sits at that offset. Larger than the array: clamped, in
// memory too on a load, so later users never index past the array.
bool count_of(const R582XmlTagRow* table, int rows, const R582XmlTagRow& row, std::uint8_t* mem,
              bool loading, std::uint32_t* out) {
    if (row.count_field == 0) return false;
    unsigned w = 4;
    for (int i = 0; i < rows; ++i)
        if (table[i].offset == row.count_field && table[i].type != R582_XML_NODE) w = width_of(table[i].type);
    std::uint32_t v = load_elem(mem + row.count_field, w);
    if (v > row.count) {
        bbPrintf("xml: %s count %u above %u, clamped\r\n", row.name, unsigned(v), unsigned(row.count));
        v = row.count;
        if (loading) store_elem(mem + row.count_field, w, v);
    }
    *out = v;
    return true;
}

bool read_gz(const std::string& path, std::string* data, std::string* why) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) {
        *why = "";
        return false;
    }
    std::vector<char> buf(1 << 16);
    std::size_t marks = 0;  // '<' of tags, comments and CDATA: at least one per node the parser builds
    int n;
    while ((n = gzread(f, buf.data(), unsigned(buf.size()))) > 0) {
        marks += std::size_t(std::count(buf.data(), buf.data() + n, '<'));
        if (data->size() + std::size_t(n) > kParamFileMaxBytes || marks > kParamFileMaxMarks) {
            *why = marks > kParamFileMaxMarks ? "too many elements" : "too large";
            gzclose_r(f);
            return false;
        }
        data->append(buf.data(), std::size_t(n));
    }
    int err = Z_OK;
    const char* msg = gzerror(f, &err);
    bool ok = n == 0 && err == Z_OK;
    if (!ok) {
        // zlib puts the file's name in front: the caller names it already.
        std::string m = msg && *msg ? msg : "read error";
        if (m.compare(0, path.size() + 2, path + ": ") == 0) m.erase(0, path.size() + 2);
        *why = m;
    }
    gzclose_r(f);
    return ok;
}

// Copies of a file kept aside, "<name>.bad<N>" with N counting up; the
// oldest go once there are more than this.
constexpr std::size_t kKeptCopies = 4;

// A file the load could not take whole is about to be written over: a copy
// of it as it was is kept aside, so the user's settings can still be
// recovered by hand, each damaged file under its own name.
void keep_aside(const std::string& path, const char* fixed_path) {
    namespace fs = std::filesystem;
    const fs::path file(path);
    const std::string prefix = file.filename().string() + ".bad";
    std::vector<std::pair<unsigned long long, fs::path>> kept;
    std::error_code ec;
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string num = name.substr(prefix.size());
        if (num.size() > 18 || num.find_first_not_of("0123456789") != std::string::npos) continue;
        kept.emplace_back(std::stoull(num), it->path());
    }
    std::sort(kept.begin(), kept.end());
    const unsigned long long next = kept.empty() ? 1 : kept.back().first + 1;
    const std::string suffix = ".bad" + std::to_string(next);
    fs::copy_file(path, path + suffix, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        bbPrintf("xml: %s could not be kept aside (%s)\r\n", fixed_path, ec.message().c_str());
        return;
    }
    bbPrintf("xml: %s kept as %s%s\r\n", fixed_path, fixed_path, suffix.c_str());
    for (std::size_t i = 0; i + kKeptCopies < kept.size() + 1; ++i) fs::remove(kept[i].second, ec);
}

// A file refused whole: nothing of it is read, the block keeps what it held.
void refuse_file(const std::string& path, const char* fixed_path, const std::string& why) {
    bbPrintf("xml: %s is damaged (%s), nothing read from it\r\n", fixed_path, why.c_str());
    keep_aside(path, fixed_path);
}

bool gzip_bytes(const std::uint8_t* in, std::size_t n, int level, std::vector<std::uint8_t>* out) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    out->resize(deflateBound(&z, uLong(n)) + 64);
    z.next_in = const_cast<std::uint8_t*>(in);
    z.avail_in = uInt(n);
    z.next_out = out->data();
    z.avail_out = uInt(out->size());
    int r = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    return r == Z_STREAM_END;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// The file's new contents through a temporary file renamed over it. A cut
// that is set (0 or more) is taken: the write stops after that many bytes,
// without the rename.
bool replace_file(const std::string& path, const std::vector<std::uint8_t>& data, std::atomic<long>* cut_at) {
    if (path.empty()) return false;  // refused: the temporary file would land in the working folder
    std::string dir = path.substr(0, path.rfind('/'));
    plat::make_dirs(dir);
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const long cut = cut_at ? cut_at->exchange(-1) : -1;
    if (cut >= 0 && std::size_t(cut) < data.size()) {
        // Power lost mid-write: part of the new file, no rename.
        write_all(fd, data.data(), std::size_t(cut));
        ::close(fd);
        return false;
    }
    bool ok = write_all(fd, data.data(), data.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace

void forget_xml() {
    g_cut = -1;
    g_level = 6;
}

std::string xml_file_path(int slot) {
    char p[64];
    std::snprintf(p, sizeof p, "/tffs0/para/card%d.xml.gz", slot + 1);
    return sandbox_path(p);
}

bool store_param_file(int slot, const std::string& document) {
    if (slot < 0 || slot >= 6) return false;
    std::lock_guard lk(g_save_mu[slot]);
    std::vector<std::uint8_t> gz;
    const auto* text = reinterpret_cast<const std::uint8_t*>(document.data());
    return gzip_bytes(text, document.size(), g_level, &gz) &&
           replace_file(xml_file_path(slot), gz, nullptr);
}

void set_save_cut(long bytes) { g_cut = bytes; }
void set_save_level(int level) { g_level = level < 1 ? 1 : level > 9 ? 9 : level; }

}  // namespace r582::chassis

using namespace r582;

extern "C" {

const xmlChar* xmlNodeNameGet(xmlNodePtr node) { return node ? node->name : nullptr; }

xmlNodePtr xmlGetNodeByName(xmlNodePtr parent, const char* name) {
    if (!parent || !name) return nullptr;
    for (xmlNodePtr c = parent->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST name) == 0) return c;
    return nullptr;
}

int xmlParseParam(xmlNodePtr node, const R582XmlTagRow* table, int rows, void* mem) {
    if (!node || !table || !mem) return -1;
    auto* m = static_cast<std::uint8_t*>(mem);
    for (int i = 0; i < rows; ++i) {
        const R582XmlTagRow& row = table[i];
        // Counts are checked even when the row's node is missing: the count
        // field itself may have come from the file.
        std::uint32_t n;
        bool has = row.type == R582_XML_NODE && chassis::count_of(table, rows, row, m, true, &n);
        xmlNodePtr child = xmlGetNodeByName(node, row.name);
        if (!child || !row.parse) continue;  // missing: memory keeps what it had
        row.parse(child, row.count, m + row.offset, &row, has ? &n : nullptr);
    }
    // Every count field again once all rows are read: a count row may follow
    // its array, and scalar arrays have no handler that checks it.
    for (int i = 0; i < rows; ++i) {
        std::uint32_t n;
        chassis::count_of(table, rows, table[i], m, true, &n);
    }
    return 0;
}

int xmlMakeParam(xmlNodePtr node, const R582XmlTagRow* table, int rows, void* mem) {
    if (!node || !table || !mem) return -1;
    auto* m = static_cast<std::uint8_t*>(mem);
    for (int i = 0; i < rows; ++i) {
        const R582XmlTagRow& row = table[i];
        xmlNodePtr child = xmlNewNode(nullptr, BAD_CAST row.name);
        if (!child) continue;
        xmlAddChild(node, child);
        if (!row.make) continue;
        std::uint32_t n;
        bool has = row.type == R582_XML_NODE && chassis::count_of(table, rows, row, m, false, &n);
        row.make(child, row.count, m + row.offset, &row, has ? &n : nullptr);
    }
    return 0;
}

// Scalars and scalar arrays. Arrays are written without their trailing zero
// elements; a present node defines the whole array (elements it lacks are 0).
int xmlParseNodeParam(xmlNodePtr node, std::uint32_t count, void* mem, const R582XmlTagRow* row,
                      const std::uint32_t*) {
    if (!node || !mem || !row) return -1;
    unsigned w = chassis::width_of(row->type);
    if (w == 0 || count == 0) return -1;
    auto* m = static_cast<std::uint8_t*>(mem);
    std::string text = chassis::node_text(node);
    std::vector<std::uint32_t> vals;
    bool ok = row->type == R582_XML_U8 && count > 1 ? chassis::read_hex_bytes(text, &vals)
                                                    : chassis::read_numbers(text, w, chassis::is_signed(row->type), &vals);
    if (!ok || (count == 1 && vals.size() != 1)) {
        chassis::refused(node, text,
                         count == 1 ? "refused, " + chassis::render_one(chassis::load_elem(m, w), *row) + " kept"
                                    : "refused, its " + std::to_string(count) + " values kept as they were");
        return -1;
    }
    if (vals.size() > count) {
        chassis::refused(node, text, "holds " + std::to_string(vals.size()) + " values, the first " +
                                         std::to_string(count) + " kept");
        vals.resize(count);
    }
    for (std::uint32_t k = 0; k < count; ++k) chassis::store_elem(m + k * w, w, k < vals.size() ? vals[k] : 0);
    return 0;
}

int xmlMakeNodeParam(xmlNodePtr node, std::uint32_t count, void* mem, const R582XmlTagRow* row,
                     const std::uint32_t*) {
    if (!node || !mem || !row) return -1;
    unsigned w = chassis::width_of(row->type);
    if (w == 0 || count == 0) return -1;
    const auto* m = static_cast<const std::uint8_t*>(mem);
    std::uint32_t used = count;
    if (count > 1)
        while (used > 0 && chassis::load_elem(m + (used - 1) * w, w) == 0) --used;
    std::string text;
    if (row->type == R582_XML_U8 && count > 1) {
        static const char digits[] = "0123456789ABCDEF";
        for (std::uint32_t k = 0; k < used; ++k) {
            text += digits[m[k] >> 4];
            text += digits[m[k] & 15];
        }
    } else {
        for (std::uint32_t k = 0; k < used; ++k) {
            if (k) text += ' ';
            text += chassis::render_one(chassis::load_elem(m + k * w, w), *row);
        }
    }
    if (!text.empty()) xmlNodeAddContent(node, BAD_CAST text.c_str());
    return 0;
}

int xmlLoadCardPara(int slot, void* block) {
    R582XmlFileDesc* d = chassis::desc_of(slot);
    if (!d || !block) return -1;
    chassis::init_lib();
    std::string path = chassis::sandbox_path(d->path);
    std::string data, why;
    if (!chassis::read_gz(path, &data, &why)) {
        if (!why.empty()) chassis::refuse_file(path, d->path, why);
        return -1;
    }
    // The parser keeps its limits on depth and entity expansion: a full
    // document stays far within them, a crafted one does not get past them.
    xmlDocPtr doc = xmlReadMemory(data.data(), int(data.size()), d->path, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        chassis::refuse_file(path, d->path, "not a document");
        return -1;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    int r = -1;
    if (doc->intSubset || doc->extSubset) {
        // No file of this store has one: its entities are no settings.
        chassis::refuse_file(path, d->path, "it declares a document type");
    } else if (!root || xmlStrcmp(root->name, BAD_CAST d->root) != 0) {
        chassis::refuse_file(path, d->path, std::string("no ") + d->root + " root");
    } else {
        chassis::LoadRun run{d->path};
        chassis::t_run = &run;
        r = xmlParseParam(root, d->table, int(d->rows), block);
        chassis::t_run = nullptr;
        if (run.refused) {
            bbPrintf("xml: %s: %d value%s refused, the rest read\r\n", d->path, run.refused,
                     run.refused == 1 ? "" : "s");
            chassis::keep_aside(path, d->path);
        }
    }
    xmlFreeDoc(doc);
    return r;
}

int para_save(int slot) {
    chassis::record_call("para_save", {slot});
    chassis::note_task_save();
    R582XmlFileDesc* d = chassis::desc_of(slot);
    if (!d || !d->block) return -1;
    chassis::init_lib();
    std::lock_guard lk(chassis::g_save_mu[slot]);
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST d->root);
    if (!doc || !root) {
        xmlFreeNode(root);
        xmlFreeDoc(doc);
        return -1;
    }
    xmlDocSetRootElement(doc, root);
    xmlMakeParam(root, d->table, int(d->rows), d->block);
    xmlChar* text = nullptr;
    int len = 0;
    xmlDocDumpMemoryEnc(doc, &text, &len, "UTF-8");
    xmlFreeDoc(doc);
    std::vector<std::uint8_t> gz;
    bool ok = text && chassis::gzip_bytes(text, std::size_t(len), chassis::g_level, &gz);
    xmlFree(text);
    if (!ok) return -1;
    return chassis::replace_file(chassis::sandbox_path(d->path), gz, &chassis::g_cut) ? 0 : -1;
}

}  // extern "C"
