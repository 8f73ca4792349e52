// PSI search answers: what the firmware's search of a card port reads back
// (PAT, PMTs, SDT) is checked by ffprobe and by the module's own input PSI
// parser, fed the answers as another port's input; the SDT's layout and
// bounds; requests the buffer does not serve; reads of a longer answer.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/common/clock.h"
#include "r582_trc/r582_psi_search.h"
#include "tests/r582_trc/bb_fixture.h"
#include "tests/test_tmp.h"

namespace chassis = r582::chassis;
using namespace r582::test;

namespace {

// The environment is registered while statics are initialised, before main runs the tests.
// GoogleTest takes ownership of the object, so the pointer kept here must not be deleted.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new BackplaneSlots);

// The slot that is asked; kParseSlot must be a different one, as it takes in the answers that this
// one gives.
constexpr int kSlot = 1;
constexpr int kParseSlot = 3;  // the port whose input the answers become

using chassis::TsPacket;

// The PID is 13 bits: the low five of byte 1, then byte 2. The mask drops the flag bits above
// them, so a first packet starting 0x47 0x5F 0xF0 gives 0x1FF0 although its unit start bit is set.
std::uint16_t pid_of(const TsPacket& p) { return std::uint16_t((p[1] & 0x1F) << 8 | p[2]); }

// Fills a 188-byte name field. The text may be as long as the field, which leaves no zero byte at
// its end, so a reader has to go by the length and not look for a terminator. Clearing first
// removes the tail of a longer name written earlier.
void set_name(std::uint8_t* field, std::uint8_t* len, const std::string& text) {
    std::memset(field, 0, 188);
    std::memcpy(field, text.data(), text.size());
    *len = std::uint8_t(text.size());
}

// es_info holds raw descriptor bytes, tags and lengths included; they are copied into the port's
// description as they stand and are expected back unchanged.
struct Track {
    std::uint8_t type;
    std::uint16_t pid;
    std::vector<std::uint8_t> es_info;
};
// The tests fill this by position, and the provider comes before the name: {"B", "A"} is provider
// B, service A.
struct Prog {
    std::uint16_t number, pmt, pcr;
    std::string provider, name;
    std::vector<Track> tracks;
};

// Writes a port's output description: the programmes given, every track enabled.
void describe(r582_psi_info_t& info, std::uint16_t tsid, const std::vector<Prog>& progs) {
    info.transport_stream_id = tsid;
    // The count is a single byte and the loop below indexes info.program without a bound of its
    // own; the callers give ten programmes at most.
    info.program_count = std::uint8_t(progs.size());
    for (std::size_t i = 0; i < progs.size(); ++i) {
        r582_psi_program_t& pr = info.program[i];
        const Prog& p = progs[i];
        pr.program_number = p.number;
        pr.program_map_PID = p.pmt;
        pr.PCR_PID = p.pcr;
        pr.track_count = std::uint8_t(p.tracks.size());
        // The ten enable flags are cleared before the wanted ones are set, so that describing a
        // port again with fewer tracks leaves no old track switched on. The other fields of unused
        // tracks keep their old contents.
        for (std::size_t t = 0; t < 10; ++t) pr.track[t].enable = 0;
        for (std::size_t t = 0; t < p.tracks.size(); ++t) {
            r582_psi_track_t& tr = pr.track[t];
            tr.enable = 1;
            tr.stream_type = p.tracks[t].type;
            tr.elementary_PID = p.tracks[t].pid;
            tr.ES_info_length = std::uint16_t(p.tracks[t].es_info.size());
            // The descriptor bytes must fit ES_info, since std::copy does not check; the longest
            // list used here has 24 bytes.
            std::memset(tr.ES_info, 0, sizeof tr.ES_info);
            std::copy(p.tracks[t].es_info.begin(), p.tracks[t].es_info.end(), tr.ES_info);
        }
        set_name(pr.server_provider, &pr.server_provider_length, p.provider);
        set_name(pr.server_name, &pr.server_name_length, p.name);
    }
}

// Puts the packets of the tables one after another, round after round. Recorded counters 0 and 1
// of a two-packet table become 2 and 3 in the second round and wrap to 0 and 1 in the ninth (8 * 2
// = 16). A counter that stood still would look like a duplicate packet to a demultiplexer. Packets
// are taken by value, so the record itself keeps its counters.
std::vector<std::uint8_t> stream_of(const chassis::PsiSearchRecord& rec, int repeats) {
    std::vector<std::uint8_t> ts;
    for (int r = 0; r < repeats; ++r)
        for (const auto& t : rec.tables)
            for (TsPacket p : t.packets) {
                // Each repeat continues the counters, as a multiplexer's carousel does.
                p[3] = std::uint8_t((p[3] & 0xF0) | ((p[3] + r * t.packets.size()) & 0x0F));
                ts.insert(ts.end(), p.begin(), p.end());
            }
    return ts;
}

// ffprobe's flat report of a file, with what it printed as errors.
std::map<std::string, std::string> ffprobe(const std::string& file, std::string* errors) {
    std::map<std::string, std::string> out;
    // Error text goes to a file beside the input, so the pipe carries report lines and nothing
    // else. If popen fails, the map comes back empty and *errors is left alone; the caller then
    // fails on the missing values.
    std::string cmd = "ffprobe -v error -show_programs -of flat '" + file + "' 2>'" + file + ".err'";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        // The split is at the first '=', which keeps a value that has '=' in it whole. Text values
        // are printed in quotes and numbers without, so the quotes are taken off to let both be
        // compared as plain strings.
        auto eq = l.find('=');
        if (eq == std::string::npos) continue;
        std::string v = l.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        out[l.substr(0, eq)] = v;
    }
    // pclose waits for ffprobe to end, so the error file is complete when it is read below. It
    // also yields the exit status: a failure without any message still makes *errors non-empty.
    int st = pclose(f);
    std::ifstream e(file + ".err");
    std::stringstream ss;
    ss << e.rdbuf();
    *errors = ss.str();
    if (st != 0) *errors += "\nffprobe exit status " + std::to_string(st);
    return out;
}

std::string tmp_dir() {
    std::string d = r582::test::test_tmp() + "/answers";
    // A directory that already exists is no error here, so repeated calls within a run are fine.
    std::filesystem::create_directories(d);
    return d;
}

// Base of the search tests: each begins with a fresh slot and its ports in mode 1. The modes live
// in the slot's card object, outside the fixture, so TearDown sets them back after tests that
// switch a port to the multi-screen mode 2.
class PsiSearch : public ::testing::Test {
protected:
    R582CardObj* obj = nullptr;
    R582CardParamT* b = nullptr;
    void SetUp() override {
        b = &fresh_slot(kSlot);
        obj = GetR582CardObj(kSlot);
        for (int p = 0; p < R582_PORT_NUM; ++p) obj->port_mode[p] = 1;
    }
    void TearDown() override {
        for (int p = 0; p < R582_PORT_NUM; ++p) obj->port_mode[p] = 1;
    }
};

const std::string k32a = "Programme name of 32 characters!";
const std::string k32b = "Provider name of 32 characters..";

TEST_F(PsiSearch, AnswersAreReadByFfprobeAndByTheParser) {
    // sizeof counts the terminating zero, so 33 means 32 characters; a changed text of another
    // length stops the build instead of quietly testing another case.
    static_assert(sizeof("Programme name of 32 characters!") == 33);
    const std::vector<std::uint8_t> lpcm = {0x05, 0x04, 0x42, 0x53, 0x53, 0x44, 0x0F, 0x04, 0x48, 0x4C, 0x44, 0x20,
                                            0x0F, 0x04, 0x42, 0x58, 0x45, 0x48, 0x0F, 0x04, 0x39, 0x43, 0x30, 0x34};
    const std::vector<std::uint8_t> ac3 = {0x6A, 0x03, 0xC6, 0x42, 0x08};
    // One port's set-up: multi selects port mode 2 instead of 1, and mode is stored as the
    // multi-screen mode. The cases use different ports, so none finds the description of another.
    struct Case {
        const char* what;
        int port;
        bool multi;
        std::uint32_t mode;
        std::uint16_t tsid;
        std::vector<Prog> progs;
    };
    // Nine tracks with 24 descriptor bytes make the PMT too long for one packet: 12 bytes of
    // header, 5 for the first track, 9 * (5 + 24) = 261 for the others and 4 of CRC are 282, while
    // a first packet carries 183.
    std::vector<Track> ten_lpcm = {{0x1B, 0x300, {}}};
    for (int t = 1; t < 10; ++t) ten_lpcm.push_back({0x06, std::uint16_t(0x300 + t), lpcm});
    // The numbers are chosen to show mix-ups: 0x2345 and 0x1234 have two different bytes, so
    // swapped halves would be seen, and PIDs near 0x1FFF use the upper PID bits. Multi-screen mode
    // 2 goes with three renditions, hence three programmes.
    const Case cases[] = {
        {"one programme, short names", 3, false, 6, 0x0001,
         {{101, 0x100, 0x101, "B", "A", {{0x1B, 0x101, {}}, {0x03, 0x102, {}}, {0x06, 0x103, ac3}}}}},
        {"32-character names, another transport stream", 5, false, 6, 0x2345,
         {{0x1234, 0x1FF0, 0x1FF1, k32b, k32a, {{0x02, 0x1FF1, {}}, {0x0F, 0x1FF2, {}}}}}},
        {"a PMT of two packets", 6, false, 6, 7, {{9, 0x40, 0x300, "QNR", "LPCM", ten_lpcm}}},
        {"multi-screen, three renditions", 4, true, 2, 0x0102,
         {{26, 0x33D, 0x31, "QNR", k32a, {{0x1B, 0x33F, {}}, {0x03, 0x340, {}}}},
          {27, 0x342, 0x31, "QNR", "ENC27", {{0x1B, 0x344, {}}}},
          {28, 0x347, 0x31, k32b, "ENC28", {{0x1B, 0x349, {}}}}}},
    };
    // One parse task serves the whole loop. Its result is read through task.info after each parse,
    // before the next case parses again.
    R582TsParseTask task{};
    ASSERT_EQ(r582_ts_parse_open(&task, kParseSlot), 0);
    fresh_slot(kParseSlot);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Description, port mode and rendition mode have to be in place before the search is asked
        // for, because the search is made by another task and may start at once.
        describe(b->psiInfo[c.port], c.tsid, c.progs);
        obj->port_mode[c.port] = c.multi ? 2 : 1;
        b->params.port_param[c.port].MultiScreenParams.multi_screen_mode = c.mode;
        ASSERT_EQ(bb_set_psi_search(kSlot, c.port), 0);
        // The request only queues the search, so its record is looked at after the queue has run
        // empty, for which up to 60 seconds are allowed.
        ASSERT_TRUE(chassis::wait_psi_searches(60000));
        chassis::PsiSearchRecord rec = chassis::psi_search_record(kSlot, c.port);
        ASSERT_EQ(rec.tables.size(), c.progs.size() + 2);  // PAT, the PMTs, SDT
        // Three separate outcomes are checked per table: the search was accepted, the reads
        // succeeded, and the packets read add up to a whole section.
        for (const auto& t : rec.tables) {
            EXPECT_EQ(t.search_result, 0) << t.pid;
            EXPECT_EQ(t.read_result, 0) << t.pid;
            EXPECT_TRUE(t.whole) << t.pid;
            for (const TsPacket& p : t.packets) EXPECT_EQ(pid_of(p), t.pid);
        }

        // ffprobe
        std::string file = tmp_dir() + "/port" + std::to_string(c.port) + ".ts";
        // Forty rounds of, say, three single-packet tables are 120 packets or 22560 bytes. The
        // probe so meets each table many times, with counters that wrap more than once.
        std::vector<std::uint8_t> ts = stream_of(rec, 40);
        // The stream is a temporary, destroyed at the end of this statement; the file is therefore
        // flushed and closed before ffprobe opens it.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(ts.data()), std::streamsize(ts.size()));
        std::string errors;
        auto f = ffprobe(file, &errors);
        EXPECT_EQ(errors, "");
        for (std::size_t i = 0; i < c.progs.size(); ++i) {
            const Prog& p = c.progs[i];
            std::string k = "programs.program." + std::to_string(i) + ".";
            // operator[] yields an empty string for a key that ffprobe did not print, so a missing
            // value shows up as a mismatch like a wrong one does.
            EXPECT_EQ(f[k + "program_id"], std::to_string(p.number)) << i;
            EXPECT_EQ(f[k + "pmt_pid"], std::to_string(p.pmt)) << i;
            EXPECT_EQ(f[k + "pcr_pid"], std::to_string(p.pcr)) << i;
            EXPECT_EQ(f[k + "nb_streams"], std::to_string(p.tracks.size())) << i;
            EXPECT_EQ(f[k + "tags.service_name"], p.name) << i;
            EXPECT_EQ(f[k + "tags.service_provider"], p.provider) << i;
            for (std::size_t t = 0; t < p.tracks.size(); ++t) {
                std::string id = f[k + "streams.stream." + std::to_string(t) + ".id"];
                // The stream id is printed in hexadecimal with 0x in front, which stoul takes in
                // base 16. An empty text would make stoul throw, so it counts as 0, a PID that no
                // track here has.
                EXPECT_EQ(id.empty() ? 0 : std::stoul(id, nullptr, 16), p.tracks[t].pid) << i << " " << t;
            }
        }
        // No programme may follow the described ones. count is used because operator[] would add
        // the very key whose absence is checked.
        EXPECT_EQ(f.count("programs.program." + std::to_string(c.progs.size()) + ".program_id"), 0u);

        // The module's own parser, given the answers as a port's input.
        ASSERT_EQ(chassis::feed_ts(kParseSlot, c.port, ts, kSlot, c.port), 0);
        // The packets must have been fed to the port before this call. It parses what the port has
        // received, and the results are then found behind task.info.
        r582_ts_parse_port(&task, c.port);
        const R582TsInfo& info = *task.info;
        EXPECT_TRUE(info.flags & R582_TS_PAT_PARSED);
        EXPECT_TRUE(info.flags & R582_TS_SDT_PARSED);
        EXPECT_EQ(info.transport_stream_id, c.tsid);
        // An ASSERT, since the loop below indexes the parsed programmes by this count.
        ASSERT_EQ(info.program_count, c.progs.size());
        for (std::size_t i = 0; i < c.progs.size(); ++i) {
            const Prog& p = c.progs[i];
            const R582TsProg& got = info.prog[i];
            EXPECT_EQ(got.program_number, p.number) << i;
            EXPECT_EQ(got.pmt_pid, p.pmt) << i;
            EXPECT_EQ(got.pcr_pid, p.pcr) << i;
            // The strings are built from pointer and length, so the test does not depend on a
            // terminator in the parsed fields.
            EXPECT_EQ(std::string(got.service_name, got.service_name_len), p.name) << i;
            EXPECT_EQ(std::string(got.provider_name, got.provider_name_len), p.provider) << i;
            EXPECT_EQ(got.es[0].pid, p.tracks[0].pid) << i;
            EXPECT_EQ(got.es[0].stream_type, p.tracks[0].type) << i;
        }
        // Every track of programme 0 reached the port, descriptors whole.
        const Prog& p0 = c.progs[0];
        // Track 0 was compared above, so the wanted set starts with track 1. In the first case it
        // is {0x102, 0x103}, in the two-packet PMT it is 0x301 to 0x309. Sets make the comparison
        // independent of the order in which the port lists its streams.
        std::set<unsigned> want, got;
        for (std::size_t t = 1; t < p0.tracks.size(); ++t) want.insert(p0.tracks[t].pid);
        const r582_card_es_info_t& es = get_r582_card_para(kParseSlot)->card_es_info[c.port];
        for (int k = 0; k < es.es_count; ++k) {
            // The entries compared here begin at index 5 of the array, so the count is applied
            // from there and not from 0.
            const r582_es_info_param_t& e = es.es_info_param[5 + k];
            got.insert(e.element_pid);
            for (const Track& t : p0.tracks) {
                if (t.pid != e.element_pid) continue;
                EXPECT_EQ(std::vector<std::uint8_t>(e.es_info, e.es_info + e.es_info_length), t.es_info) << t.pid;
            }
        }
        EXPECT_EQ(got, want);
    }
    r582_ts_parse_close(&task);
}

// The CRC is stored with its highest byte first in the last four bytes; total must be at least 4.
// Each byte is widened to 32 unsigned bits before the shift, because 0x80 or more shifted by 24
// would not fit an int.
std::uint32_t crc_of(const std::uint8_t* s, int total) {
    return std::uint32_t(s[total - 4]) << 24 | std::uint32_t(s[total - 3]) << 16 | std::uint32_t(s[total - 2]) << 8 |
           s[total - 1];
}

TEST_F(PsiSearch, SdtSectionOfOneServiceByteForByte) {
    r582_psi_info_t& info = b->psiInfo[2];
    describe(info, 0x0ABC, {{77, 0x100, 0x101, "B", "A", {{0x1B, 0x101, {}}}}});
    // The builder leaves the section in R582_SDT_SECTION_PKT and returns its length. Here that is
    // 11 bytes of header, 5 of service entry, 7 of descriptor and 4 of CRC, 27 in all; the
    // section's own length field says 24, as it does not count the first three bytes.
    ASSERT_EQ(r582_make_sdt_section(&info, kSlot, 2), 27);
    const std::uint8_t* s = R582_SDT_SECTION_PKT[kSlot][2];
    const std::vector<std::uint8_t> want = {0x42, 0xB0, 24,  0x0A, 0xBC, 0xC1, 0,   0, 0x12, 0x34, 0xFF, 0,
                                            77,   0,    0x00, 7,   0x48, 5,    1,   1, 'B',  1,    'A'};
    EXPECT_EQ(std::vector<std::uint8_t>(s, s + want.size()), want);
    // The CRC covers the 23 bytes before it, which are exactly those compared with want.
    EXPECT_EQ(crc_of(s, 27), CalculateCRC(s, 23));

    std::uint8_t buf[R582_PSI_BUF_SIZE];
    // Zeroed first, so that the 0xFF bytes counted below can only have been written by
    // r582_make_ts.
    std::memset(buf, 0, sizeof buf);
    ASSERT_EQ(r582_make_ts(buf, &info, kSlot, 2), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 5), (std::vector<std::uint8_t>{0x47, 0x40, 0x11, 0x10, 0}));
    EXPECT_EQ(std::memcmp(buf + 5, s, 27), 0);
    // The packet holds 4 bytes of header, the pointer byte and the section, 4 + 1 + 27 = 32. The
    // 156 bytes left must be padding, each of them 0xFF.
    EXPECT_EQ(std::count(buf + 32, buf + 188, 0xFF), 188 - 32);

    // Remembers how much console text there was, so that only what the two refused calls print is
    // searched.
    std::size_t mark = chassis::console_text().size();
    EXPECT_EQ(r582_make_ts(nullptr, &info, kSlot, 2), 0);
    EXPECT_EQ(r582_make_ts(buf, nullptr, kSlot, 2), 0);
    std::string said = chassis::console_text().substr(mark);
    EXPECT_NE(said.find("make_ts *data is null\n"), std::string::npos);
    EXPECT_NE(said.find("make_ts *p_tsInfo is null\n"), std::string::npos);
}

// At the boundary: a section of 918 bytes keeps all ten services and its
// CRC ends inside the fifth packet; one byte more leaves the last service out.
TEST_F(PsiSearch, SdtSectionLimitAtItsBoundary) {
    // Ten services take 11 + 10 * (5 + 5) + 4 = 115 bytes besides their names. Nine with 40 + 40
    // and a last one with 40 + 43 add 803, which gives 918; a last name of 44 gives 919 and costs
    // the service its place.
    struct Case {
        int last_name_len, kept;
    } cases[] = {{43, 10}, {44, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_name_len);
        std::vector<Prog> progs;
        for (int i = 0; i < 10; ++i)
            progs.push_back({std::uint16_t(500 + i), std::uint16_t(0x100 + i), 0x1FFF, std::string(40, 'p'),
                             std::string(std::size_t(i == 9 ? c.last_name_len : 40), 'n'), {}});
        r582_psi_info_t& info = b->psiInfo[7];
        describe(info, 0x0042, progs);
        int total = r582_make_sdt_section(&info, kSlot, 7);
        int kept = 0;
        const std::uint8_t* s = R582_SDT_SECTION_PKT[kSlot][7];
        // Counts services by their own lengths: from the end of the 11-byte header, each step is 5
        // bytes plus the 12-bit descriptor length. A service with two names of 40 has length 85,
        // so the step is 90. The walk stops where the CRC begins.
        for (int at = 11; at < total - 4; at += 5 + ((s[at + 3] & 0x0F) << 8 | s[at + 4])) ++kept;
        EXPECT_EQ(kept, c.kept);
        if (c.kept == 10) {
            EXPECT_EQ(total, 918);
            std::uint8_t buf[R582_PSI_BUF_SIZE];
            ASSERT_EQ(r582_make_ts(buf, &info, kSlot, 7), 5);
            // the CRC's last byte is the 918th section byte: in packet 5
            EXPECT_EQ(buf[4 * 188 + 4 + (918 - 183 - 3 * 184) - 1], s[917]);
        }
    }
}

// Long names and many services: every descriptor's length fits its byte,
// the section fits the five packets of the buffer, and the parser reads it.
TEST_F(PsiSearch, SdtNamesAndServicesAreBoundedByWhatTheSectionCarries) {
    // The name lengths cover one byte, the 32 of usual names, the full 188 of the field and an
    // empty service name. With ten services of 188 + 188, cut names still leave room for no more
    // than three.
    struct Case {
        int services, provider_len, name_len;
        int kept;  // services in the section
    } cases[] = {{1, 1, 1, 1}, {1, 32, 32, 1}, {1, 188, 188, 1}, {1, 126, 0, 1}, {10, 32, 32, 10}, {10, 188, 188, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.services) + " x " + std::to_string(c.provider_len) + "/" +
                     std::to_string(c.name_len));
        std::vector<Prog> progs;
        for (int i = 0; i < c.services; ++i)
            progs.push_back({std::uint16_t(500 + i), std::uint16_t(0x100 + i), 0x1FFF,
                             std::string(std::size_t(c.provider_len), char('a' + i)),
                             std::string(std::size_t(c.name_len), char('A' + i)), {}});
        r582_psi_info_t& info = b->psiInfo[7];
        describe(info, 0x0042, progs);
        int total = r582_make_sdt_section(&info, kSlot, 7);
        // The section's total is checked before anything walks through it; the next check ties the
        // returned length to the section's own 12-bit length field.
        ASSERT_LE(total, R582_SDT_SECTION_MAX);
        const std::uint8_t* s = R582_SDT_SECTION_PKT[kSlot][7];
        ASSERT_EQ(3 + ((s[1] & 0x0F) << 8 | s[2]), total);
        EXPECT_EQ(crc_of(s, total), CalculateCRC(s, total - 4));
        int at = 11, kept = 0;
        while (at < total - 4) {
            // Longer names are expected to be cut to R582_SDT_NAME_MAX. The descriptor's length
            // byte holds both names plus 3, so they may have 252 characters together: 126 + 126 +
            // 3 = 255 is the most it can say.
            int pl = std::min(c.provider_len, R582_SDT_NAME_MAX), nl = std::min(c.name_len, R582_SDT_NAME_MAX);
            // Services are kept in their order from the first, so the ones left out are the last.
            // Each has letters of its own in its names, which would give away text taken from
            // another service.
            EXPECT_EQ(s[at] << 8 | s[at + 1], 500 + kept);
            EXPECT_EQ((s[at + 3] & 0x0F) << 8 | s[at + 4], pl + nl + 5);
            const std::uint8_t* d = s + at + 5;
            EXPECT_EQ(d[0], 0x48);
            EXPECT_EQ(d[1], pl + nl + 3);
            EXPECT_EQ(d[3], pl);
            EXPECT_EQ(std::string(d + 4, d + 4 + pl), progs[std::size_t(kept)].provider.substr(0, std::size_t(pl)));
            EXPECT_EQ(d[4 + pl], nl);
            EXPECT_EQ(std::string(d + 5 + pl, d + 5 + pl + nl), progs[std::size_t(kept)].name.substr(0, std::size_t(nl)));
            at += 5 + pl + nl + 5;
            ++kept;
        }
        // The walk has to end exactly at the CRC; a wrong length in one entry would carry it past
        // or short of this point.
        EXPECT_EQ(at, total - 4);
        EXPECT_EQ(kept, c.kept);

        // An SDT names its services by programme number, so the parser is handed the stream id and
        // the numbers beforehand, here by the test itself. Programme 0 is checked because it is
        // kept in each case; the parser holds at most 32 bytes of its name.
        R582TsInfo parsed{};
        parsed.transport_stream_id = 0x0042;
        parsed.program_count = std::uint16_t(c.services);
        for (int i = 0; i < c.services; ++i) parsed.prog[i].program_number = std::uint16_t(500 + i);
        EXPECT_EQ(R582tsParseSdt(&parsed, s, total), 1);
        EXPECT_EQ(parsed.prog[0].service_name_len, std::min(c.name_len, 32));

        // The packets: a counter from 0, the last one padded.
        std::uint8_t buf[R582_PSI_BUF_SIZE];
        int n = r582_make_ts(buf, &info, kSlot, 7);
        // One pointer byte and the section are spread over payloads of 184 bytes, rounded up: 755
        // bytes for ten services with names of 32 need (755 + 1 + 183) / 184 = 5 packets.
        EXPECT_EQ(n, (total + 1 + 183) / 184);
        std::vector<std::uint8_t> carried;
        for (int k = 0; k < n; ++k) {
            const std::uint8_t* p = buf + 188 * k;
            EXPECT_EQ(p[0], 0x47);
            // The start bit belongs to the first packet alone, and so does the pointer byte. That
            // is why five bytes are skipped there and four in the others before the payloads are
            // joined again.
            EXPECT_EQ(p[1], k == 0 ? 0x40 : 0x00);
            EXPECT_EQ(p[2], 0x11);
            EXPECT_EQ(p[3], 0x10 | k);
            carried.insert(carried.end(), p + (k == 0 ? 5 : 4), p + 188);
        }
        EXPECT_EQ(std::vector<std::uint8_t>(carried.begin(), carried.begin() + total), std::vector<std::uint8_t>(s, s + total));
        EXPECT_EQ(std::count(carried.begin() + total, carried.end(), 0xFF), std::ptrdiff_t(carried.size()) - total);
    }
}

TEST_F(PsiSearch, RequestsThePortDoesNotServeReadAsNothing) {
    constexpr int kPort = 8;
    r582_psi_info_t& info = b->psiInfo[kPort];
    std::vector<Prog> progs;
    for (int k = 0; k < 6; ++k) progs.push_back({std::uint16_t(40 + k), std::uint16_t(0x200 + k), 0x300, "P", "N", {{0x1B, 0x300, {}}}});
    describe(info, 1, progs);
    // The count goes back to 1 while the entries of six programmes stay filled in. The
    // multi-screen cases expect programmes up to number 5 all the same, so it is the port's mode
    // that decides what is served, not this count.
    info.program_count = 1;
    struct Case {
        const char* what;
        std::uint32_t port_mode, mode;
        std::uint16_t pid;
        std::uint8_t table;
        int result;
    } cases[] = {
        {"PAT", 1, 6, 0x0000, 0x00, 0},
        {"PMT of programme 1, single-programme port", 1, 6, 0x201, 0x02, 4},
        {"PMT of programme 0", 1, 6, 0x200, 0x02, 0},
        {"unknown PID", 1, 6, 0x1234, 0x02, 4},
        {"SDT", 1, 6, 0x0011, 0x42, 0},
        {"other SDT", 1, 6, 0x0011, 0x46, 4},
        {"programme 1, mode 0", 2, 0, 0x201, 0x02, 0},
        {"programme 2, mode 0", 2, 0, 0x202, 0x02, 4},
        {"programme 2, mode 2", 2, 2, 0x202, 0x02, 0},
        {"programme 3, mode 2", 2, 2, 0x203, 0x02, 4},
        {"programme 5, mode 5", 2, 5, 0x205, 0x02, 0},
    };
    // An unserved request is not refused when the search is made: the search returns 0 either way
    // and the refusal appears as read result 4. The table id is at byte 5, after header and
    // pointer byte.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        obj->port_mode[kPort] = c.port_mode;
        b->params.port_param[kPort].MultiScreenParams.multi_screen_mode = c.mode;
        chassis::PsiSearchTable t = chassis::psi_request(kSlot, kPort, c.pid, c.table, 1);
        EXPECT_EQ(t.search_result, 0);
        EXPECT_EQ(t.read_result, c.result);
        if (c.result != 0) continue;
        ASSERT_EQ(t.packets.size(), 1u);
        EXPECT_EQ(pid_of(t.packets[0]), c.pid);
        EXPECT_EQ(t.packets[0][5], c.table);
        if (c.pid != 0 && c.pid != 0x11) {
            // Bytes 8 and 9 are the number that follows the section's length field. In a PMT it is
            // the programme number: PID 0x205 must bring 45. PAT and SDT carry the transport
            // stream id there, so they are left out.
            EXPECT_EQ(t.packets[0][8] << 8 | t.packets[0][9], 40 + (c.pid - 0x200));  // the programme's PMT
        }
    }
    // A slot without card answers nothing.
    R582PsiSchInfo none{5, 0, 0, 0, 0};
    std::uint8_t out[188];
    EXPECT_EQ(R582PsiSearch(&none), -1);
    EXPECT_EQ(R582ReadPsi(&none, out), 4);
}

// Reads go through the packets of the answer and start it again after the
// last; a new search starts from its first packet.
TEST_F(PsiSearch, ReadsWalkTheAnswerAndNeverPassItsEnd) {
    constexpr int kPort = 9;
    std::vector<Prog> progs;
    for (int i = 0; i < 10; ++i) progs.push_back({std::uint16_t(60 + i), 0x100, 0x101, k32b, k32a, {}});
    describe(b->psiInfo[kPort], 1, progs);
    // The reference is made directly from the same description: 755 section bytes, which take five
    // packets.
    std::uint8_t want[R582_PSI_BUF_SIZE];
    ASSERT_EQ(r582_make_ts(want, &b->psiInfo[kPort], kSlot, kPort), 5);

    // Twelve reads are allowed, but collecting stops as soon as the section is complete, after the
    // fifth packet.
    chassis::PsiSearchTable t = chassis::psi_request(kSlot, kPort, 0x11, 0x42, 12);
    ASSERT_EQ(t.packets.size(), 5u);  // the section is whole after five
    EXPECT_EQ(r582_psi_answer_packets(kSlot, kPort), 5);
    R582PsiSchInfo info{kSlot, kPort, 0, 0x11, 0x42};
    // The five packets read above have brought the position back to the start. Twelve more reads
    // go round twice and stop after the second packet, so a further read without a new search
    // would bring the third (12 % 5 = 2). Getting the first one after the search below shows that
    // the search resets the position.
    for (int r = 0; r < 12; ++r) {
        std::uint8_t out[188];
        ASSERT_EQ(R582ReadPsi(&info, out), 0);
        EXPECT_EQ(std::memcmp(out, want + 188 * (r % 5), 188), 0) << r;
    }
    ASSERT_EQ(R582PsiSearch(&info), 0);
    std::uint8_t out[188];
    ASSERT_EQ(R582ReadPsi(&info, out), 0);
    EXPECT_EQ(std::memcmp(out, want, 188), 0);
}

// Asking for a search only queues it for the firmware's search task: the
// askers come back while another task holds the slot's lock (the search
// itself waits for it), and the asks of several tasks for one port make
// whole searches one after another, a port already waiting counted once.
TEST_F(PsiSearch, AskingQueuesTheSearchForTheSearchTask) {
    constexpr int kPort = 7, kAskers = 4, kAsks = 5;
    describe(b->psiInfo[kPort], 0x0101, {{101, 0x100, 0x101, "B", "A", {{0x1B, 0x101, {}}, {0x03, 0x102, {}}}}});
    // Searches left over from earlier must be finished before the count is taken, or they would be
    // added to those of this test.
    ASSERT_TRUE(chassis::wait_psi_searches(60000));
    const int before = chassis::psi_search_record(kSlot, kPort).searches;
    std::atomic<int> returned{0};
    std::vector<std::thread> askers;
    {
        // The lock is held to the end of this block. Asking must not need it, while the search
        // itself cannot get past it.
        R582SetLock lk{std::uint32_t(kSlot)};
        for (int t = 0; t < kAskers; ++t)
            askers.emplace_back([&] {
                for (int i = 0; i < kAsks; ++i) {
                    bb_set_psi_search(kSlot, kPort);
                    ++returned;
                }
            });
        // The wait is limited to two seconds, so askers that block on the lock make the test fail
        // instead of hanging it.
        const std::int64_t end = r582::plat::now_ms() + 2000;
        while (returned < kAskers * kAsks && r582::plat::now_ms() < end) r582::plat::sleep_ms(1);
        // EXPECT and not ASSERT: returning from here would destroy threads that are not yet
        // joined, which ends the program.
        EXPECT_EQ(returned.load(), kAskers * kAsks) << "askers waited for the slot's lock";
        EXPECT_EQ(chassis::psi_search_record(kSlot, kPort).searches, before);
    }
    // Joined after the lock is released, so that askers stuck on it could still finish.
    for (auto& t : askers) t.join();
    ASSERT_TRUE(chassis::wait_psi_searches(60000));
    chassis::PsiSearchRecord rec = chassis::psi_search_record(kSlot, kPort);
    // Twenty asks shrink to one or two searches: one if they all came before the search task took
    // up the port, two if some came while it was at work.
    EXPECT_GE(rec.searches - before, 1);
    EXPECT_LE(rec.searches - before, 2);  // the one under way when the lock was held, and one waiting
    ASSERT_EQ(rec.tables.size(), 3u);
    const std::uint16_t pids[] = {0x0000, 0x0100, 0x0011};
    for (std::size_t k = 0; k < 3; ++k) {
        const chassis::PsiSearchTable& t = rec.tables[k];
        EXPECT_EQ(t.pid, pids[k]);
        EXPECT_TRUE(t.whole) << t.pid;
        for (const TsPacket& p : t.packets) EXPECT_EQ(pid_of(p), t.pid);
    }
}

// A search asked for while that port's own search is under way is made
// again afterwards: the one under way may have read the port's PSI before
// the change that asked.
TEST_F(PsiSearch, AskingDuringThePortsOwnSearchSearchesAgain) {
    constexpr int kPort = 9;
    describe(b->psiInfo[kPort], 0x0102, {{102, 0x200, 0x201, "B", "A", {{0x1B, 0x201, {}}}}});
    ASSERT_TRUE(chassis::wait_psi_searches(60000));
    const int before = chassis::psi_search_record(kSlot, kPort).searches;
    {
        // The search waits for the slot's lock inside its first request.
        R582SetLock lk{std::uint32_t(kSlot)};
        bb_set_psi_search(kSlot, kPort);
        // The second ask must come while the first search is running. If the port were still
        // waiting in the queue, both asks would count as one and the total below would be 1.
        ASSERT_TRUE(chassis::wait_psi_search_running(kSlot, kPort, 60000));
        bb_set_psi_search(kSlot, kPort);
    }
    ASSERT_TRUE(chassis::wait_psi_searches(60000));
    // Exactly two: the search that was held up by the lock and the one made for the ask that came
    // during it.
    EXPECT_EQ(chassis::psi_search_record(kSlot, kPort).searches - before, 2);
}

}  // namespace
