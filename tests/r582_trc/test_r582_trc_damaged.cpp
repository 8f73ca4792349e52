// A slot's stored parameter file is outside input at a start and a reload:
// a sound file with one edit each, loaded as the slot's start loads it.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/chassis/chassis_sim.h"
#include "r582_trc/r582_back.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_xml.h"
#include "tests/r582_trc/block_slot.h"

namespace {

namespace fs = std::filesystem;
using r582::chassis::console_take;
using r582::test::Slot;
using Damaged = r582::test::BlockTest;

constexpr const char* kFile = "/tffs0/para/card1.xml.gz";
const char* const kGopLen3 = "params/idx0/port_param/idx3/VidParams/idx0/vidEncGopLen";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string gunzip(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    std::string out;
    char buf[1 << 16];
    int n;
    while (f && (n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
    if (f) gzclose(f);
    return out;
}

std::string gzip(const std::string& plain) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(plain.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = uInt(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A document of `head`, `body` bytes of `unit` repeated, and `tail`,
// compressed as tightly as gzip can; never held inflated.
std::string gzip_repeated(const std::string& head, const std::string& unit, std::size_t body,
                          const std::string& tail) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out, chunk;
    while (chunk.size() < (1u << 16)) chunk += unit;
    char buf[1 << 16];
    auto feed = [&](const std::string& in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = uInt(in.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(head, Z_NO_FLUSH);
    for (std::size_t n = 0; n < body; n += chunk.size()) feed(chunk.substr(0, body - n), Z_NO_FLUSH);
    feed(tail, Z_FINISH);
    deflateEnd(&z);
    return out;
}

// The document with the text of the node at `path` (below the root)
// replaced, written out again by the XML library.
std::string with_value(const std::string& xml, const std::string& path, const std::string& text) {
    xmlDocPtr doc = xmlReadMemory(xml.data(), int(xml.size()), "sound", nullptr, XML_PARSE_NOBLANKS);
    xmlNodePtr n = xmlDocGetRootElement(doc);
    std::istringstream parts(path);
    std::string name;
    while (n && std::getline(parts, name, '/')) {
        xmlNodePtr c = n->children;
        while (c && !(c->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(c->name))) c = c->next;
        n = c;
    }
    EXPECT_TRUE(n) << path;
    std::string out = xml;
    if (n) {
        xmlNodeSetContent(n, nullptr);
        xmlNodeAddContent(n, reinterpret_cast<const xmlChar*>(text.c_str()));
        xmlChar* dump = nullptr;
        int len = 0;
        xmlDocDumpMemory(doc, &dump, &len);
        out.assign(reinterpret_cast<const char*>(dump), std::size_t(len));
        xmlFree(dump);
    }
    xmlFreeDoc(doc);
    return out;
}

// A type declaration in front of the root, and `text` as the value of port
// 0's GOP length.
std::string with_dtd(const std::string& xml, const std::string& dtd, const std::string& text) {
    std::string out = xml;
    out.insert(out.find("<xmlR582CardParamT>"), dtd);
    const std::string tag = "<vidEncGopLen>";
    std::size_t at = out.find(tag) + tag.size();
    out.replace(at, out.find('<', at) - at, text);
    return out;
}

// Slot 0's sound file: its defaults and a few settings of its own.
struct Sound {
    std::string gz, xml;
};
Sound sound_file() {
    Slot s(0);
    r582_port_param_t& pp = s.block->params.port_param[3];
    pp.VidParams.vidEncGopLen = 25;
    pp.AudParams[0].audEncBR = 9;
    s.block->iPara[2].router = 0x5;
    s.block->card_es_info[3].es_info_param[7].pass_delay = -300;
    EXPECT_EQ(para_save(0), 0);
    std::string f = r582::chassis::xml_file_path(0);
    return {read_file(f), gunzip(f)};
}

// The copies kept aside of slot 0's file, oldest first.
std::vector<std::string> kept_aside() {
    std::string f = r582::chassis::xml_file_path(0);
    std::vector<std::pair<unsigned long, std::string>> found;
    for (const auto& e : fs::directory_iterator(fs::path(f).parent_path())) {
        std::string name = e.path().string();
        if (name.rfind(f + ".bad", 0) == 0 && name.size() > f.size() + 4)
            found.emplace_back(std::stoul(name.substr(f.size() + 4)), name);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [n, name] : found) out.push_back(name);
    return out;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

TEST_F(Damaged, SoundFileLoadsWholeWithoutALine) {
    Sound sound = sound_file();
    Slot s(0);
    console_take();
    r582_create_para_xml(0, s.block.get());
    std::string con = console_take();
    EXPECT_EQ(s.block->params.port_param[3].VidParams.vidEncGopLen, 25u);
    EXPECT_EQ(s.block->card_es_info[3].es_info_param[7].pass_delay, -300);
    EXPECT_EQ(s.block->iPara[2].router, 0x5u);
    for (const char* word : {"refused", "outside", "kept as", "not read", "clamped", "destination"})
        EXPECT_EQ(con.find(word), std::string::npos) << word << " in:\n" << con;
    EXPECT_TRUE(kept_aside().empty());
}

// A value is its node's text and CDATA, whatever else the node holds.
TEST_F(Damaged, ValuesAreTextAndCdata) {
    const Sound sound = sound_file();
    std::string x = with_value(sound.xml, kGopLen3, "#");
    x.replace(x.find(">#<"), 3, "><![CDATA[3]]><!-- a note -->1<");
    write_file(r582::chassis::xml_file_path(0), gzip(x));
    Slot s(0);
    console_take();
    r582_create_para_xml(0, s.block.get());
    EXPECT_EQ(s.block->params.port_param[3].VidParams.vidEncGopLen, 31u);
    EXPECT_EQ(console_take().find("refused"), std::string::npos);
}

// Refused whole, in under a second (but for inflating a document of the
// size bound): nothing of it read, the file kept aside as it was, and the
// console says why and that the defaults are used.
TEST_F(Damaged, FilesRefusedWhole) {
    const Sound sound = sound_file();
    const std::string laughs = r582::test::billion_laughs_dtd();
    std::string refs;
    for (int i = 0; i < 2000; ++i) refs += "&big;";
    struct Case {
        const char* what;
        std::function<std::string(const Sound&)> file;
        const char* why;
        bool quick = true;
    };
    const Case cases[] = {
        {"truncated", [](const Sound& s) { return s.gz.substr(0, s.gz.size() / 2); }, "is damaged (unexpected end of file)"},
        {"0 bytes", [](const Sound&) { return std::string(); }, "is damaged (not a document)"},
        {"no gzip at all", [](const Sound&) { return std::string("not a file at all"); }, "is damaged (not a document)"},
        {"wrong root",
         [](const Sound& s) {
             std::string x = s.xml;
             for (std::size_t at; (at = x.find("xmlR582CardParamT>")) != std::string::npos;)
                 x.replace(at, 17, "xmlR581CardParamT");
             return gzip(x);
         },
         "is damaged (no xmlR582CardParamT root)"},
        {"deep nesting",
         [](const Sound& s) {
             std::string x = s.xml;
             std::string open, close;
             for (int i = 0; i < 5000; ++i) open += "<n>", close += "</n>";
             x.insert(x.find("<cardType>"), open + close);
             return gzip(x);
         },
         "is damaged (not a document)"},
        {"bad encoding",
         [](const Sound& s) {
             std::string x = with_value(s.xml, kGopLen3, "#");
             x.replace(x.find(">#<"), 3, ">\xFF\xFE<");
             return gzip(x);
         },
         "is damaged (not a document)"},
        {"billion laughs", [&](const Sound& s) { return gzip(with_dtd(s.xml, laughs, "&e9;")); }, "is damaged ("},
        {"external entity",
         [](const Sound& s) {
             return gzip(with_dtd(s.xml, "<!DOCTYPE xmlR582CardParamT [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>",
                                  "&x;"));
         },
         "is damaged ("},
        {"a large entity referenced 2000 times",
         [&](const Sound& s) {
             return gzip(with_dtd(s.xml, "<!DOCTYPE xmlR582CardParamT [<!ENTITY big \"" + std::string(50000, '7') +
                                              "\">]>",
                                  refs));
         },
         "is damaged (it declares a document type)"},
        // some 60 KB that inflate to 60 MiB of empty elements: their tree
        // alone would take gigabytes
        {"a small gzip of 60 MiB of empty elements",
         [](const Sound&) { return gzip_repeated("<xmlR582CardParamT>", "<a/>", 60u << 20, "</xmlR582CardParamT>"); },
         "is damaged (too many elements)"},
        {"a byte past the size bound, of few elements",
         [](const Sound&) {
             const std::string head = "<xmlR582CardParamT>", tail = "</xmlR582CardParamT>";
             return gzip_repeated(head, " ", r582::chassis::kParamFileMaxBytes + 1 - head.size() - tail.size(), tail);
         },
         "is damaged (too large)", false},
        {"an internal entity",
         [](const Sound& s) {
             return gzip(with_dtd(s.xml, "<!DOCTYPE xmlR582CardParamT [<!ENTITY n \"123\">]>", "&n;"));
         },
         "is damaged (it declares a document type)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Slot s(0);
        const std::string file = c.file(sound);
        write_file(r582::chassis::xml_file_path(0), file);
        for (const std::string& k : kept_aside()) fs::remove(k);
        console_take();
        const double t0 = thread_cpu_seconds();
        const int read = xmlLoadCardPara(0, s.block.get());
        if (c.quick) {
            EXPECT_LT(thread_cpu_seconds() - t0, 1.0);
        }
        EXPECT_NE(read, 0);
        write_file(r582::chassis::xml_file_path(0), file);
        R582XmlLoadDefaultParam(0, s.block.get());
        r582_create_para_xml(0, s.block.get());
        const std::string con = console_take();
        EXPECT_EQ(std::memcmp(s.block.get(), &R582DefaultParameter, sizeof(R582CardParamT)), 0);
        EXPECT_NE(con.find(kFile + std::string(" ") + c.why), std::string::npos) << con;
        EXPECT_NE(con.find("r582 card 1: the parameter file was not read, defaults used"), std::string::npos) << con;
        const auto kept = kept_aside();
        EXPECT_EQ(kept.size(), 2u) << "one copy per load";
        if (kept.size() == 2) {
            EXPECT_EQ(read_file(kept[1]), file);
        }
        EXPECT_NE(con.find(std::string("kept as ") + kFile + ".bad2"), std::string::npos) << con;
    }
}

// A value that is no number of its row is refused alone: the rest of the
// file loads, the field keeps what it held, a line names both, and the file
// as it was is kept aside.
TEST_F(Damaged, ValuesRefusedOneByOne) {
    const Sound sound = sound_file();
    const char* const delay = "card_es_info/idx3/es_info_param/idx7/pass_delay";
    const char* const pcr = "params/idx0/port_param/idx3/VidParams/idx0/vidInputPcrAdjust";
    struct Case {
        const char* path;
        const char* text;
        const char* kept;
    };
    const Case cases[] = {
        {kGopLen3, "abc", "refused, 12 kept"},
        {kGopLen3, "-1", "refused, 12 kept"},
        {kGopLen3, "", "refused, 12 kept"},
        {kGopLen3, "7 8", "refused, 12 kept"},
        {kGopLen3, "1e3", "refused, 12 kept"},
        {kGopLen3, "99999999999", "refused, 12 kept"},
        {delay, "40000", "refused, 0 kept"},
        {delay, "-32769", "refused, 0 kept"},
        {pcr, "4000000000", "refused, 0 kept"},
        {"oPara/idx1/pktNum", "1 2 3 4 5 6 7 8 9 10 11 12 13", "holds 13 values, the first 12 kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " \"" + c.text + "\"");
        Slot s(0);
        const std::string file = gzip(with_value(sound.xml, c.path, c.text));
        write_file(r582::chassis::xml_file_path(0), file);
        for (const std::string& k : kept_aside()) fs::remove(k);
        console_take();
        r582_create_para_xml(0, s.block.get());
        const std::string con = console_take();
        const r582_port_param_t& pp = s.block->params.port_param[3];
        EXPECT_EQ(pp.AudParams[0].audEncBR, 9u) << "the rest is read";
        EXPECT_EQ(pp.VidParams.vidEncGopLen, c.path == kGopLen3 ? 12u : 25u);
        EXPECT_EQ(s.block->card_es_info[3].es_info_param[7].pass_delay, c.path == delay ? 0 : -300);
        EXPECT_EQ(pp.VidParams.vidInputPcrAdjust, 0);
        EXPECT_NE(con.find(std::string(kFile) + ": " + c.path + " \"" + c.text + "\" " + c.kept), std::string::npos)
            << con;
        EXPECT_NE(con.find(std::string(kFile) + ": 1 value refused"), std::string::npos) << con;
        const auto kept = kept_aside();
        EXPECT_EQ(kept.size(), 1u);
        if (kept.size() == 1) {
            EXPECT_EQ(read_file(kept[0]), file);
        }
        EXPECT_NE(con.find(std::string("kept as ") + kFile + ".bad1"), std::string::npos) << con;
    }
}

// A number of the row's type outside the range its variable's set rule
// gives it loads as that rule would leave it: the field as it was before the
// load (the defaults at a start) when that is in the range, else the rule's
// default. The router word holds only destinations.
TEST_F(Damaged, ValuesOutsideTheirRangesLoadAsASetWouldLeaveThem) {
    const Sound sound = sound_file();
    using B = const R582CardParamT&;
    struct Case {
        const char* path;
        const char* text;
        std::int64_t (*got)(B);
        std::int64_t want;  // default of the block (1-to-300 ranges etc. per variable)
        const char* line;
    };
    const Case cases[] = {
        {kGopLen3, "4000000000", [](B b) -> std::int64_t { return b.params.port_param[3].VidParams.vidEncGopLen; }, 12,
         "vidEncGopLen 4000000000 outside 1 to 300, 12 used"},
        {"params/idx0/port_param/idx5/VidParams/idx0/vidEncRes", "4000000000",
         [](B b) -> std::int64_t { return b.params.port_param[5].VidParams.vidEncRes; }, 0, "outside 0 to 17, 0 used"},
        {"params/idx0/port_param/idx5/VidParams/idx0/vidCapSel", "2",
         [](B b) -> std::int64_t { return b.params.port_param[5].VidParams.vidCapSel; }, 1, "outside 0 to 1, 1 used"},
        {"params/idx0/port_param/idx5/VidParams/idx0/vidCodingMode", "0",
         [](B b) -> std::int64_t { return b.params.port_param[5].VidParams.vidCodingMode; }, 4, "outside 1 to 4, 4 used"},
        {"params/idx0/port_param/idx6/AudParams/idx0/audEncOnoff", "4000000000",
         [](B b) -> std::int64_t { return b.params.port_param[6].AudParams[0].audEncOnoff; }, 3,
         "AudParams/idx0/audEncOnoff 4000000000 outside 0 to 3, 3 used"},
        {"params/idx0/port_param/idx6/AudParams/idx1/audOutputStandard", "7",
         [](B b) -> std::int64_t { return b.params.port_param[6].AudParams[1].audOutputStandard; }, 4,
         "AudParams/idx1/audOutputStandard 7 outside 1 to 6, 4 used"},
        {"params/idx0/port_param/idx6/AudParams/idx0/audEncBR", "4000000000",
         [](B b) -> std::int64_t { return b.params.port_param[6].AudParams[0].audEncBR; }, 7, "outside 0 to 13, 7 used"},
        {"params/idx0/port_param/idx6/AudParams/idx0/audEncSR", "3",
         [](B b) -> std::int64_t { return b.params.port_param[6].AudParams[0].audEncSR; }, 0, "outside 0 to 2, 0 used"},
        {"params/idx0/port_param/idx6/AudParams/idx0/audEncChan", "4",
         [](B b) -> std::int64_t { return b.params.port_param[6].AudParams[0].audEncChan; }, 1, "outside 0 to 3, 1 used"},
        {"params/idx0/port_param/idx7/VidParams/idx0/vidInputPcrAdjust", "-2000",
         [](B b) -> std::int64_t { return b.params.port_param[7].VidParams.vidInputPcrAdjust; }, 0,
         "vidInputPcrAdjust -2000 outside -1500 to 3000, 0 used"},
        {"params/idx0/cardSysParam/idx0/statmuxSysBitrate", "20000000 70000000 20000000",
         [](B b) -> std::int64_t { return b.params.cardSysParam.statmuxSysBitrate[1]; }, 20000000,
         "statmuxSysBitrate[1] 70000000 outside 600000 to 60000000, 20000000 used"},
        {"params/idx0/cardSysParam/idx0/statmuxChannelNumber", "3",
         [](B b) -> std::int64_t { return b.params.cardSysParam.statmuxChannelNumber; }, 1, "outside 0 to 2, 1 used"},
        {"params/idx0/port_param/idx4/MultiScreenParams/idx0/gopStr", "4 4 9 4 4 4",
         [](B b) -> std::int64_t { return b.params.port_param[4].MultiScreenParams.gopStr[2]; }, 4,
         "gopStr[2] 9 outside 1 to 6, 4 used"},
        {"iPara/idx2/router", "4294967295", [](B b) -> std::int64_t { return b.iPara[2].router; }, 0,
         "iPara/idx2/router 0xFFFFFFFF names no destination, 0x00000000 used"},
        {"iPara/idx2/router", "2147483649", [](B b) -> std::int64_t { return b.iPara[2].router; }, 0,
         "iPara/idx2/router 0x80000001 names no destination"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " \"" + c.text + "\"");
        Slot s(0);
        write_file(r582::chassis::xml_file_path(0), gzip(with_value(sound.xml, c.path, c.text)));
        console_take();
        r582_create_para_xml(0, s.block.get());
        const std::string con = console_take();
        EXPECT_EQ(c.got(*s.block), c.want);
        EXPECT_NE(con.find(std::string("r582 card 1: ") + c.path), std::string::npos) << con;
        EXPECT_NE(con.find(c.line), std::string::npos) << con;
        EXPECT_EQ(s.block->params.port_param[3].AudParams[0].audEncBR, 9u) << "the rest is read";
        // the file written back holds the value the block holds
        Slot back(0);
        ASSERT_EQ(xmlLoadCardPara(0, back.block.get()), 0);
        EXPECT_EQ(c.got(*back.block), c.want);
    }
}

// A stored value whose variable's set would not keep it (by the value and
// the block alone) loads as a set of it would leave it on a port whose rule
// needs no card status: the field as it was before the load (the running
// value at a reload, here put in the block the load reads over; the
// defaults at a start) or the rule's own answer. It is in the block before
// any container is built from it, and in the file written back.
TEST_F(Damaged, ValuesTheirSetsWouldNotKeepLoadAsASetWouldLeaveThem) {
    const Sound sound = sound_file();
    using B = R582CardParamT&;
    const std::string v3 = "params/idx0/port_param/idx3/VidParams/idx0/";
    const std::string v4 = "params/idx0/port_param/idx4/VidParams/idx0/";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> edits;
        void (*running)(B);  // the block the load reads over, or null: the defaults
        std::int64_t (*got)(B);
        std::int64_t want;  // what the field edited last loads as
    };
    auto bitrate = [](B b) -> std::int64_t { return b.params.port_param[3].VidParams.vidEncBitRate; };
    auto gop_min = [](B b) -> std::int64_t { return b.params.port_param[3].VidParams.vidEncGopStrMin; };
    auto profile = [](B b) -> std::int64_t { return b.params.port_param[3].VidParams.vidAvcProfile; };
    auto frame_rate = [](B b) -> std::int64_t { return b.params.port_param[3].VidParams.vidEncSetFr; };
    const Case cases[] = {
        // H.264 on a high-definition port: 500000 to 15000000, after the floor of 300000
        {"a bit rate above the port's", {{v3 + "vidEncBitRate", "2147483647"}}, nullptr, bitrate, 15000000},
        {"a bit rate below the floor", {{v3 + "vidEncBitRate", "100000"}}, nullptr, bitrate, 500000},
        // a set's value is a signed number there, as a form's -5 is
        {"a bit rate with the sign bit", {{v3 + "vidEncBitRate", "4000000000"}}, nullptr, bitrate, 500000},
        {"an MPEG-2 port's bit rate, by the file's encoder",
         {{v4 + "vidEncoderType", "1"}, {v4 + "vidEncBitRate", "700000"}}, nullptr,
         [](B b) -> std::int64_t { return b.params.port_param[4].VidParams.vidEncBitRate; }, 1000000},
        // 1 to the largest M (4 by default)
        {"a smallest M of 4000000000, the running one used", {{v3 + "vidEncGopStrMin", "4000000000"}},
         [](B b) { b.params.port_param[3].VidParams.vidEncGopStrMin = 2; }, gop_min, 2},
        {"a smallest M of 2147483647 at a start", {{v3 + "vidEncGopStrMin", "2147483647"}}, nullptr, gop_min, 1},
        {"a smallest M above the file's largest, the running one above it too",
         {{v3 + "vidEncGopStrMax", "3"}, {v3 + "vidEncGopStrMin", "5"}},
         [](B b) { b.params.port_param[3].VidParams.vidEncGopStrMin = 4; }, gop_min, 1},
        // the largest M of 9 loads as 4 first, and the smallest is held to that
        {"a smallest M above the largest M as it was held",
         {{v3 + "vidEncGopStrMax", "9"}, {v3 + "vidEncGopStrMin", "5"}}, nullptr, gop_min, 1},
        // 0 and 3 kept, any other becomes 4
        {"a profile of 4000000000", {{v3 + "vidAvcProfile", "4000000000"}}, nullptr, profile, 4},
        {"a profile of 1", {{v3 + "vidAvcProfile", "1"}},
         [](B b) { b.params.port_param[3].VidParams.vidAvcProfile = 0; }, profile, 4},
        // with the resolution following the input a set frame rate is refused
        {"a frame rate of 4000000000", {{v3 + "vidEncSetFr", "4000000000"}}, nullptr, frame_rate, 0},
        {"a frame rate of 2147483647, the running one used",
         {{v3 + "vidEncRes", "5"}, {v3 + "vidEncSetFr", "2147483647"}},
         [](B b) { b.params.port_param[3].VidParams.vidEncSetFr = 5; }, frame_rate, 5},
        // 1280 x 720 carries no 16 or 17
        {"a frame rate the file's resolution cannot carry", {{v3 + "vidEncRes", "5"}, {v3 + "vidEncSetFr", "16"}},
         [](B b) { b.params.port_param[3].VidParams.vidEncSetFr = 5; }, frame_rate, 5},
        // nor one the running resolution carried but the file's does not
        {"the running frame rate the file's resolution cannot carry",
         {{v3 + "vidEncRes", "9"}, {v3 + "vidEncSetFr", "7"}},
         [](B b) { b.params.port_param[3].VidParams.vidEncSetFr = 5; }, frame_rate, 0},
        // no set refuses it at 640 x 480, but the card has no code above 18
        {"a frame rate that names none", {{v3 + "vidEncRes", "14"}, {v3 + "vidEncSetFr", "4000000000"}},
         [](B b) { b.params.port_param[3].VidParams.vidEncSetFr = 12; }, frame_rate, 12},
        // 1 to 1920 on a high-definition port
        {"a logo width", {{"params/idx0/port_param/idx3/LogoParams/idx0/logoDtW", "4000000000"}}, nullptr,
         [](B b) -> std::int64_t { return b.params.port_param[3].LogoParams.logoDtW; }, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Slot s(0);
        for (auto& t : s.obj.port_work_type) t = 2;  // as a start sets every port
        std::string xml = sound.xml;
        for (const auto& [path, text] : c.edits) xml = with_value(xml, path, text);
        write_file(r582::chassis::xml_file_path(0), gzip(xml));
        if (c.running) c.running(*s.block);
        console_take();
        r582_create_para_xml(0, s.block.get());
        const std::string con = console_take();
        EXPECT_EQ(c.got(*s.block), c.want);
        const auto& [path, text] = c.edits.back();
        EXPECT_NE(con.find("r582 card 1: " + path + " " + text + " not kept by its set, " + std::to_string(c.want) +
                           " used\r\n"),
                  std::string::npos)
            << con;
        EXPECT_EQ(s.block->params.port_param[3].VidParams.vidEncGopLen, 25u) << "the rest is read";
        Slot back(0);
        ASSERT_EQ(xmlLoadCardPara(0, back.block.get()), 0);
        EXPECT_EQ(c.got(*back.block), c.want) << "the file written back";
    }
}

// What a load leaves to the sets and the status pass: a toggle (a set of
// any value flips it), PIDs the input's PSI put there, a value a rule would
// change by the card's status (empty at a start: an interlaced input) and
// a forced value.
TEST_F(Damaged, ALoadRunsNoRuleOfASet) {
    const Sound sound = sound_file();
    const std::string v3 = "params/idx0/port_param/idx3/VidParams/idx0/";
    const std::string track = "psiInfo/idx3/program/idx0/track/";
    std::string xml = with_value(sound.xml, v3 + "vidAvcProfile", "0");
    xml = with_value(xml, v3 + "vidMpeg2Profile", "1");
    xml = with_value(xml, track + "idx0/elementary_PID", "0x100");
    xml = with_value(xml, track + "idx1/elementary_PID", "0x100");
    for (std::uint32_t download : {0u, 1u}) {
        SCOPED_TRACE(download);
        Slot s(0);
        for (auto& t : s.obj.port_work_type) t = 2;
        write_file(r582::chassis::xml_file_path(0), gzip(xml));
        s.block->params.port_param[3].LogoParams.logoDownLoad = download;  // no node: the block's stays
        console_take();
        r582_create_para_xml(0, s.block.get());
        const std::string con = console_take();
        const R582CardParamT& b = *s.block;
        EXPECT_EQ(b.params.port_param[3].LogoParams.logoDownLoad, download);
        EXPECT_EQ(b.params.port_param[3].VidParams.vidAvcProfile, 0u);
        EXPECT_EQ(b.params.port_param[3].VidParams.vidMpeg2Profile, 1u);
        EXPECT_EQ(b.psiInfo[3].program[0].track[0].elementary_PID, 0x100);
        EXPECT_EQ(b.psiInfo[3].program[0].track[1].elementary_PID, 0x100);
        EXPECT_EQ(con.find("not kept"), std::string::npos) << con;
    }
}

// The largest file a save writes: every count at its array's capacity and
// every value of its row's longest text.
TEST_F(Damaged, TheLargestFileLoadsWhole) {
    Slot s(0);
    R582CardParamT& b = *s.block;
    std::memset(&b, 0xFF, sizeof b);  // counts above capacity are written as the capacity
    b.cardType = std::uint8_t(R582_CARD_TYPE);
    b.slotNo = 0;
    b.version = std::uint8_t(R582_SOFT_VERSION);
    b.params.cardSysParam.slotNo = 0;
    b.params.SysStat.temperature0 = b.params.SysStat.temperature1 = INT32_MIN;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        b.params.port_param[p].VidParams.vidInputPcrAdjust = INT32_MIN;
        for (auto& e : b.card_es_info[p].es_info_param) e.pass_delay = INT16_MIN;
        for (auto& prog : b.psiInfo[p].program)
            for (auto& t : prog.track) t.enable = INT32_MIN;
    }
    ASSERT_EQ(para_save(0), 0);
    const std::string f = r582::chassis::xml_file_path(0);
    const std::string xml = gunzip(f);
    const auto elements = std::size_t(std::count(xml.begin(), xml.end(), '<'));
    RecordProperty("document_bytes", std::to_string(xml.size()));
    RecordProperty("elements", std::to_string(elements));
    std::printf("largest document: %zu bytes, %zu '<', %zu bytes gzip\n", xml.size(), elements, read_file(f).size());
    // it loads whole, and the bounds stay a small multiple of it
    EXPECT_LE(xml.size(), r582::chassis::kParamFileMaxBytes);
    EXPECT_LE(r582::chassis::kParamFileMaxBytes, 3 * xml.size());
    EXPECT_LE(elements, r582::chassis::kParamFileMaxMarks);
    EXPECT_LE(r582::chassis::kParamFileMaxMarks, 3 * elements);

    Slot back(0);
    console_take();
    EXPECT_EQ(xmlLoadCardPara(0, back.block.get()), 0);
    const std::string con = console_take();
    EXPECT_EQ(con.find("damaged"), std::string::npos) << con;
    EXPECT_EQ(con.find("refused"), std::string::npos) << con;
    EXPECT_EQ(back.block->psiInfo[23].program[9].track[9].enable, INT32_MIN) << "read to its last node";
    EXPECT_EQ(back.block->oPara[23].pidMapNum, 1024u);
    EXPECT_TRUE(kept_aside().empty());
}

TEST_F(Damaged, DamagedStartsInARowKeepTheirFilesAndDropTheOldest) {
    const Sound sound = sound_file();
    const std::string f = r582::chassis::xml_file_path(0);
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(i % 2 ? gzip("<other n=\"" + std::to_string(i) + "\"/>") : sound.gz.substr(0, 1000 + i));
        write_file(f, files.back());
        Slot s(0);
        console_take();
        r582_create_para_xml(0, s.block.get());
        EXPECT_NE(console_take().find(std::string(kFile) + " kept as " + kFile + ".bad" + std::to_string(i + 1)),
                  std::string::npos)
            << i;
        if (i == 1) {
            // two damaged starts in a row leave both
            const auto kept = kept_aside();
            ASSERT_EQ(kept.size(), 2u);
            EXPECT_EQ(read_file(kept[0]), files[0]);
            EXPECT_EQ(read_file(kept[1]), files[1]);
        }
    }
    // a few are kept, the oldest dropped first
    const auto kept = kept_aside();
    ASSERT_EQ(kept.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(kept[k], f + ".bad" + std::to_string(k + 3));
        EXPECT_EQ(read_file(kept[k]), files[k + 2]);
    }
}

// A reload keeps the running settings when the file is refused, and holds a
// value outside its range to the running one.
TEST_F(Damaged, ReloadOfADamagedFileKeepsTheRunningSettingsAndSaysSo) {
    const Sound sound = sound_file();
    Slot s(0);
    ASSERT_TRUE(r582_bb_maps_init(0));
    r582_port_param_t& pp = s.block->params.port_param[3];
    pp.VidParams.vidEncGopLen = 40;
    pp.AudParams[0].audEncBR = 11;
    write_file(r582::chassis::xml_file_path(0), sound.gz.substr(0, sound.gz.size() / 3));
    console_take();
    r582ReloadInit(0);
    std::string con = console_take();
    EXPECT_EQ(pp.VidParams.vidEncGopLen, 40u);
    EXPECT_NE(con.find("r582 card 1: the parameter file was not read, the running settings kept"), std::string::npos)
        << con;
    EXPECT_EQ(con.find("defaults used"), std::string::npos) << con;
    EXPECT_EQ(kept_aside().size(), 1u);

    std::string xml = with_value(sound.xml, "params/idx0/port_param/idx3/AudParams/idx0/audEncBR", "14");
    write_file(r582::chassis::xml_file_path(0), gzip(xml));
    r582ReloadInit(0);
    con = console_take();
    EXPECT_EQ(pp.AudParams[0].audEncBR, 11u) << "the running value, in its range";
    EXPECT_EQ(pp.VidParams.vidEncGopLen, 25u) << "the file's";
    EXPECT_NE(con.find("audEncBR 14 outside 0 to 13, 11 used"), std::string::npos) << con;
}

// A stored count of PSI packets beyond the ring is clamped on load, and the
// store path's PMT index stays in its array whatever the count holds.
TEST_F(Damaged, StoredPacketCountsStayWithinTheRing) {
    const Sound sound = sound_file();
    Slot s(0);
    write_file(r582::chassis::xml_file_path(0), gzip(with_value(sound.xml, "oPara/idx0/pktNum", "0 65535")));
    console_take();
    r582_create_para_xml(0, s.block.get());
    EXPECT_EQ(s.block->oPara[0].pktNum[1], R582_PSI_PKT_NUM);
    EXPECT_NE(console_take().find("r582 card 1 port 1 pktNum[1] 65535 above 512, clamped"), std::string::npos);

    // one PMT packet stored as the backplane's 0x3102 stores it
    std::uint8_t head[16] = {0x00, 0x40, 0x02};
    head[13] = 1;
    std::uint8_t packet[188] = {0x47, 0x40, 0x40, 0x10};
    for (std::uint16_t count : {std::uint16_t(65535), std::uint16_t(R582_PSI_PKT_NUM), std::uint16_t(14)}) {
        SCOPED_TRACE(count);
        R582XmlLoadDefaultParam(0, s.block.get());
        r582_ts_parse_param_t& tp = s.block->ts_parse_params[0];
        tp.pat = 0xA5A5;
        s.block->oPara[0].pktNum[1] = count;
        EXPECT_EQ(r582_store_psi_packets(0, 0, s.block.get(), head, packet, 1), 0);
        EXPECT_EQ(tp.pat, 0xA5A5u) << "nothing written in front of pmt[]";
        EXPECT_EQ(s.block->oPara[0].pktNum[1], std::max<std::uint16_t>(count, 15)) << "no wrap";
        if (count == 14) {
            EXPECT_EQ(r582_psi_ref_packet(s.block.get(), 0, tp.pmt[14]), &s.block->oPara[0].psiPkt[0]);
        } else {
            for (std::uint32_t p : tp.pmt) EXPECT_EQ(p, 0u);
        }
    }
}

}  // namespace
