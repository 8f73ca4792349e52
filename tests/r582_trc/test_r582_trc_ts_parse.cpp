// The PSI parse task: ffmpeg-made streams delivered over the backplane and
// parsed as ffprobe reports them, hand-made sections for the section mask
// and the checks, and the pass over all ports (output PIDs, sources, marks).
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "platform/common/clock.h"
#include "r582_trc/r582_psi_search.h"
#include "tests/r582_trc/bb_fixture.h"
#include "tests/vectors/ts_edit.h"
#include "tests/vectors/vectors.h"

namespace chassis = r582::chassis;
namespace vectors = r582::vectors;
using namespace r582::test;

namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new BackplaneSlots);

constexpr int kSrcSlot = 3, kSrcPort = 1;

// ---- hand-made PSI ----

void push16(std::vector<std::uint8_t>& s, unsigned v) {
    s.push_back(std::uint8_t(v >> 8));
    s.push_back(std::uint8_t(v));
}

// CRC-32/MPEG-2 of the test vectors, kept apart from the module's table.
using r582::vectors::mpeg_crc32;

TEST(TsParseCrc, TestCrcGivesTheCatalogueCheckValue) {
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(mpeg_crc32(check, sizeof check), 0x0376E6E7u);
}

// Sets the section length and appends the CRC (or a wrong one).
std::vector<std::uint8_t> seal(std::vector<std::uint8_t> s, bool good_crc = true) {
    unsigned len = unsigned(s.size()) - 3 + 4;
    s[1] = std::uint8_t(0xB0 | (len >> 8 & 0x0F));
    s[2] = std::uint8_t(len);
    std::uint32_t crc = mpeg_crc32(s.data(), s.size()) ^ (good_crc ? 0 : 1);
    for (int i = 0; i < 4; ++i) s.push_back(std::uint8_t(crc >> (24 - 8 * i)));
    return s;
}

std::vector<std::uint8_t> pat(unsigned tsid, std::vector<std::pair<unsigned, unsigned>> progs) {
    std::vector<std::uint8_t> s = {0x00, 0, 0};
    push16(s, tsid);
    s.insert(s.end(), {0xC1, 0, 0});
    for (auto [n, pid] : progs) {
        push16(s, n);
        push16(s, 0xE000 | pid);
    }
    return seal(s);
}

struct Es {
    unsigned type, pid;
    std::vector<std::uint8_t> info;
};

std::vector<std::uint8_t> pmt(unsigned prog, unsigned pcr, std::vector<Es> es, unsigned sec = 0, unsigned last = 0,
                              bool good_crc = true) {
    std::vector<std::uint8_t> s = {0x02, 0, 0};
    push16(s, prog);
    s.insert(s.end(), {0xC1, std::uint8_t(sec), std::uint8_t(last)});
    push16(s, 0xE000 | pcr);
    push16(s, 0xF000);
    for (const Es& e : es) {
        s.push_back(std::uint8_t(e.type));
        push16(s, 0xE000 | e.pid);
        push16(s, 0xF000 | unsigned(e.info.size()));
        s.insert(s.end(), e.info.begin(), e.info.end());
    }
    return seal(s, good_crc);
}

using Packet = std::array<std::uint8_t, 188>;

std::vector<Packet> packets(unsigned pid, const std::vector<std::uint8_t>& sec) {
    std::vector<Packet> out;
    std::size_t at = 0;
    for (int k = 0; at < sec.size() || k == 0; ++k) {
        Packet p;
        p.fill(0xFF);
        p[0] = 0x47;
        p[1] = std::uint8_t((k == 0 ? 0x40 : 0) | pid >> 8);
        p[2] = std::uint8_t(pid);
        p[3] = std::uint8_t(0x10 | (k & 15));
        std::size_t o = 4;
        if (k == 0) p[o++] = 0;
        std::size_t n = std::min(sec.size() - at, 188 - o);
        std::copy(sec.begin() + std::ptrdiff_t(at), sec.begin() + std::ptrdiff_t(at + n), p.begin() + std::ptrdiff_t(o));
        at += n;
        out.push_back(p);
    }
    return out;
}

// Stores packets as the backplane does: lock, one request per table, unlock.
struct Table {
    unsigned pid, table_id;
    std::vector<Packet> pkts;
};
void store_psi(int slot, int port, const std::vector<Table>& tables) {
    ASSERT_EQ(chassis::bb_write(slot, port, 0x3101, be32(1)), 0);
    for (const Table& t : tables) {
        std::vector<std::uint8_t> d(16 + 188 * t.pkts.size(), 0);
        put16(d, 0, t.pid);
        d[2] = std::uint8_t(t.table_id);
        put16(d, 12, std::uint32_t(t.pkts.size()));
        for (std::size_t k = 0; k < t.pkts.size(); ++k)
            std::copy(t.pkts[k].begin(), t.pkts[k].end(), d.begin() + std::ptrdiff_t(16 + 188 * k));
        ASSERT_EQ(chassis::bb_write(slot, port, 0x3102, d), 0);
    }
    ASSERT_EQ(chassis::bb_write(slot, port, 0x3101, be32(0)), 0);
}

std::string console_since(std::size_t mark) { return chassis::console_text().substr(mark); }

class TsParse : public ::testing::Test {
protected:
    static constexpr int kSlot = 2;
    R582CardParamT* b = nullptr;
    R582TsParseTask t{};
    void SetUp() override {
        b = &fresh_slot(kSlot);
        ASSERT_EQ(r582_ts_parse_open(&t, kSlot), 0);
    }
    void TearDown() override { r582_ts_parse_close(&t); }
    const r582_ts_rcv_param_t& rcv(int port) { return b->params.port_param[port].TsRcvParams; }
    // Bus PID of a PID the port's map carries.
    std::uint16_t bus_pid(int port, std::uint16_t pid) {
        for (std::uint32_t i = 0; i < R582PidBbMapNum[kSlot][port]; ++i) {
            r582_bb_entry_t e = r582_bb_entry(kSlot, port, int(i));
            if (e.dst_pid == pid) return e.tag;
        }
        return 0;
    }
};

// ---- streams made with ffmpeg ----

unsigned expected_type(const std::string& tag, bool dvb) {
    if (tag.size() > 2 && tag[0] == '[') return unsigned(std::stoul(tag.substr(1)));
    if (tag == "AC-3") return dvb ? 0x06 : 0x81;
    if (tag == "EAC3") return dvb ? 0x06 : 0x87;
    return 0;
}
bool recorded_audio(unsigned t) {
    return t == 0x03 || t == 0x04 || t == 0x0F || t == 0x11 || t == 0x81 || t == 0x87 || t == 0x06;
}

// The language an ES's descriptors name (ISO 639 descriptor), or "".
std::string language(const std::uint8_t* d, unsigned len) {
    for (unsigned at = 0; at + 2 <= len; at += 2u + d[at + 1])
        if (d[at] == 0x0A && d[at + 1] >= 4 && at + 5 <= len) return std::string(d + at + 2, d + at + 5);
    return "";
}

struct Stream {
    unsigned pid, type;
    std::string lang;
};
struct Programme {
    unsigned number, pmt, pcr;
    std::string name, provider;
    std::vector<Stream> streams;
};
std::vector<Programme> probe(const std::string& file, bool dvb) {
    auto f = vectors::read_flat(file + ".expect");
    std::vector<Programme> out;
    for (int p = 0; f.count("programs.program." + std::to_string(p) + ".program_id"); ++p) {
        std::string k = "programs.program." + std::to_string(p) + ".";
        Programme pr{unsigned(std::stoul(f[k + "program_id"])), unsigned(std::stoul(f[k + "pmt_pid"])),
                     unsigned(std::stoul(f[k + "pcr_pid"])), f[k + "tags.service_name"], f[k + "tags.service_provider"], {}};
        for (int s = 0; f.count(k + "streams.stream." + std::to_string(s) + ".id"); ++s) {
            std::string ks = k + "streams.stream." + std::to_string(s) + ".";
            pr.streams.push_back({unsigned(std::stoul(f[ks + "id"], nullptr, 16)),
                                  expected_type(f[ks + "codec_tag_string"], dvb), f[ks + "tags.language"]});
        }
        out.push_back(pr);
    }
    return out;
}

TEST_F(TsParse, StreamsParseAsFfprobeReportsThem) {
    struct File {
        const char* name;
        bool dvb;
        std::size_t pmt_packets;  // of the first programme's PMT
    } files[] = {{"ts/single.ts", true, 1}, {"ts/multi_atsc.ts", false, 1}, {"ts/multi_dvb.ts", true, 1},
                 {"ts/wide_pmt.ts", true, 2}};
    int port = 0;
    for (const File& file : files) {
        SCOPED_TRACE(file.name);
        auto ts = vectors::read_file(file.name);
        auto want = probe(file.name, file.dvb);
        ASSERT_FALSE(want.empty());
        auto cap = chassis::capture_psi(ts);
        for (const auto& tb : cap.tables) {
            if (tb.pid == want[0].pmt) {
                EXPECT_EQ(tb.packets.size(), file.pmt_packets);
            }
        }
        ASSERT_EQ(chassis::feed_ts(kSlot, port, ts, kSrcSlot, kSrcPort), 0);
        // Enables left from an earlier, longer list.
        for (auto& e : b->card_es_info[port].es_info_param) e.pass_enable = 1;
        r582_ts_parse_port(&t, port);

        const R582TsInfo& info = *t.info;
        ASSERT_EQ(info.program_count, want.size());
        EXPECT_TRUE(info.flags & R582_TS_SDT_PARSED);
        for (std::size_t p = 0; p < want.size(); ++p) {
            const R582TsProg& got = info.prog[p];
            const Programme& w = want[p];
            SCOPED_TRACE(w.number);
            EXPECT_EQ(got.program_number, w.number);
            EXPECT_EQ(got.pmt_pid, w.pmt);
            EXPECT_EQ(got.pcr_pid, w.pcr);
            EXPECT_EQ(std::string(got.service_name, got.service_name_len), w.name.substr(0, 32));
            EXPECT_EQ(std::string(got.provider_name, got.provider_name_len), w.provider.substr(0, 32));
            // Record 0 the video, then the audio streams in PMT order.
            std::vector<Stream> records(1, Stream{0, 0, ""});
            for (const Stream& s : w.streams) {
                if (s.type == 0x02 || s.type == 0x1B) records[0] = s;
                else if (recorded_audio(s.type) && records.size() < R582_TS_MAX_ES) records.push_back(s);
            }
            EXPECT_EQ(got.es_count, records.size() - (records[0].type ? 0 : 1));
            for (std::size_t j = 0; j < R582_TS_MAX_ES; ++j) {
                const R582TsEs& e = got.es[j];
                if (j >= records.size()) {
                    EXPECT_EQ(e.stream_type, 0) << j;
                    continue;
                }
                EXPECT_EQ(e.pid, records[j].pid) << j;
                EXPECT_EQ(e.stream_type, records[j].type) << j;
                EXPECT_EQ(language(e.es_info, e.es_info_length), records[j].lang) << j;
            }
        }

        // The port follows programme 0: PSI PIDs out, bus PIDs in.
        const Programme& w = want[0];
        const r582_ts_rcv_param_t& tr = rcv(port);
        std::vector<Stream> audio;
        for (const Stream& s : w.streams)
            if (recorded_audio(s.type)) audio.push_back(s);
        EXPECT_EQ(tr.dst_v_pid, w.streams[0].pid);
        EXPECT_EQ(tr.rcvVidPid, bus_pid(port, std::uint16_t(w.streams[0].pid)));
        EXPECT_EQ(tr.rcvVidFormat, w.streams[0].type);
        EXPECT_EQ(tr.dst_pcr_pid, w.pcr);
        EXPECT_EQ(tr.rcvPcrPid, bus_pid(port, std::uint16_t(w.pcr)));
        EXPECT_EQ(tr.dst_a_pid[0], audio[0].pid);
        EXPECT_EQ(tr.rcvAudPid[0], bus_pid(port, std::uint16_t(audio[0].pid)));
        EXPECT_NE(tr.rcvAudPid[0], 0u);
        const r582_psi_cur_store_t& cur = b->psiCurStore[port];
        EXPECT_EQ(cur.program_number, w.number);
        EXPECT_EQ(cur.program_map_PID, w.pmt);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(cur.server_name)), w.name.substr(0, 31));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(cur.server_provider)), w.provider.substr(0, 31));
        EXPECT_EQ(cur.video_pid, w.streams[0].pid);
        // The pass-through list: the recorded non-video streams with their descriptors.
        const r582_card_es_info_t& es = b->card_es_info[port];
        std::size_t n = std::min<std::size_t>(audio.size(), R582_TS_MAX_ES - 1);
        ASSERT_EQ(es.es_count, n);
        for (std::size_t k = 0; k < n; ++k) {
            const r582_es_info_param_t& e = es.es_info_param[5 + k];
            EXPECT_EQ(e.element_pid, audio[k].pid) << k;
            EXPECT_EQ(e.stream_type, audio[k].type) << k;
            EXPECT_EQ(language(e.es_info, e.es_info_length), audio[k].lang) << k;
            EXPECT_EQ(r582_fpga_es_pass_stream_trans_pid[kSlot][port][k], bus_pid(port, std::uint16_t(audio[k].pid)));
        }
        for (std::size_t k = n; k < 15; ++k) EXPECT_EQ(es.es_info_param[5 + k].pass_enable, 0) << "behind the list " << k;
        for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(es.es_info_param[5 + k].pass_enable, 1) << "in the list " << k;
        ++port;
    }
}

// E-AC-3 in DVB signalling is reported as 0x87, AC-3 stays 0x06, though the
// second programme's PMT (analysed later) has other streams in those records.
TEST_F(TsParse, EnhancedAc3IsReportedAsSuchForTheFollowedProgramme) {
    auto ts = vectors::read_file("ts/wide_pmt.ts");
    ASSERT_EQ(chassis::feed_ts(kSlot, 4, ts, kSrcSlot, kSrcPort), 0);
    r582_ts_parse_port(&t, 4);
    const r582_ts_rcv_param_t& tr = rcv(4);
    EXPECT_EQ(tr.rcvAudFormat[0], 0x87u);
    EXPECT_EQ(tr.rcvAudFormat[1], 0x06u);
    EXPECT_EQ(tr.rcvAudDescriptorTag[0], 0x05u);  // the first descriptor: registration
    EXPECT_EQ(r582AudioDescriptor[kSlot][4][1], 0x7A);
    EXPECT_EQ(r582AudioDescriptor[kSlot][4][2], 0x6A);
    EXPECT_EQ(r582AudioDescriptor[kSlot][4][3], 0);
}

// ---- hand-made sections ----

// Whatever audio codec a programme's PMT names first is the port's first
// audio, the stream type kept (DVB's E-AC-3 descriptor reads as 0x87); the
// fixtures carry some of these only as a third or later audio stream.
TEST_F(TsParse, TheFirstAudioOfEachCodecIsThePortsFirstAudio) {
    const struct {
        const char* what;
        unsigned type;
        std::vector<std::uint8_t> info;
        unsigned format;
    } rows[] = {
        {"MPEG-1 audio", 0x03, {}, 0x03},      {"MPEG-2 audio", 0x04, {}, 0x04},
        {"AAC (ADTS)", 0x0F, {}, 0x0F},        {"AAC (LATM)", 0x11, {}, 0x11},
        {"AC-3 (ATSC)", 0x81, {}, 0x81},       {"E-AC-3 (ATSC)", 0x87, {}, 0x87},
        {"AC-3 (DVB)", 0x06, {0x6A, 1, 0}, 0x06}, {"E-AC-3 (DVB)", 0x06, {0x7A, 1, 0}, 0x87},
    };
    int port = 8;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto sec = pmt(9, 0x60, {{0x1B, 0x60, {}}, {row.type, 0x61, row.info}, {0x03, 0x62, {}}});
        store_psi(kSlot, port, {{0, 0x00, packets(0, pat(1, {{9, 0x50}}))}, {0x50, 0x02, packets(0x50, sec)}});
        r582_ts_parse_port(&t, port);
        EXPECT_EQ(rcv(port).dst_a_pid[0], 0x61u);
        EXPECT_EQ(rcv(port).rcvAudFormat[0], row.format);
        EXPECT_EQ(rcv(port).dst_a_pid[1], 0x62u);
        EXPECT_EQ(rcv(port).rcvAudFormat[1], 0x03u);
        ++port;
    }
}

TEST_F(TsParse, TwoSectionPmtIsAssembledWithTheSectionMask) {
    auto sec0 = pmt(9, 0x60, {{0x1B, 0x60, {}}}, 0, 1);
    auto sec1 = pmt(9, 0x60, {{0x03, 0x61, {0x0A, 4, 'e', 'n', 'g', 0}}}, 1, 1);
    auto p0 = packets(0x50, sec0), p1 = packets(0x50, sec1);
    // Section 1 stored before section 0.
    store_psi(kSlot, 6, {{0, 0x00, packets(0, pat(1, {{9, 0x50}}))}, {0x50, 0x02, {p1[0], p0[0]}}});
    r582_ts_parse_port(&t, 6);
    const R582TsProg& pr = t.info->prog[0];
    EXPECT_EQ(pr.es[0].pid, 0x60);
    EXPECT_EQ(pr.es[1].pid, 0x61);
    EXPECT_EQ(pr.es_count, 2);
    EXPECT_EQ(rcv(6).dst_a_pid[0], 0x61u);

    // Without section 1 the search ends after section 0, which stays.
    std::size_t mark = chassis::console_text().size();
    store_psi(kSlot, 6, {{0, 0x00, packets(0, pat(1, {{9, 0x50}}))}, {0x50, 0x02, {p0[0]}}});
    r582_ts_parse_port(&t, 6);
    EXPECT_NE(console_since(mark).find("slot 2, port 6, Search section error"), std::string::npos);
    EXPECT_EQ(t.info->prog[0].es[0].pid, 0x60);
    EXPECT_EQ(t.info->prog[0].es[1].stream_type, 0);
    EXPECT_EQ(rcv(6).dst_v_pid, 0x60u);
}

// PMTs the checks refuse leave the programme without streams.
TEST_F(TsParse, BrokenPmtSectionsAreRefused) {
    Es audio{0x03, 0x71, {}};
    auto long_sec = pmt(9, 0x70, std::vector<Es>(60, audio));  // spans two packets
    auto cut = packets(0x50, long_sec);
    cut.pop_back();
    // A section claiming 1021 bytes continued over 30 packets.
    auto endless = packets(0x50, pmt(9, 0x70, {audio}));
    endless[0][6] = 0xB3;
    endless[0][7] = 0xFD;
    for (int k = 1; k < 30; ++k) {
        Packet c = endless[0];
        c[1] = 0x00;
        endless.push_back(c);
    }
    struct Case {
        const char* what;
        std::vector<Packet> pkts;
        const char* message;
    } cases[] = {
        {"bad CRC", packets(0x50, pmt(9, 0x70, {audio}, 0, 0, false)), "PMT CRC error"},
        {"shorter than its length", cut, "PMT section length"},
        {"more than 24 packets", endless, "section of more than 24 packets dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t mark = chassis::console_text().size();
        store_psi(kSlot, 7, {{0, 0x00, packets(0, pat(1, {{9, 0x50}}))}, {0x50, 0x02, c.pkts}});
        r582_ts_parse_port(&t, 7);
        EXPECT_NE(console_since(mark).find(c.message), std::string::npos);
        EXPECT_EQ(t.info->prog[0].es_count, 0);
        EXPECT_EQ(t.info->prog[0].es[1].stream_type, 0);
        EXPECT_EQ(b->card_es_info[7].es_count, 0);
    }
}

// An SDT gives the names only when it is the current table of the same
// stream and its CRC holds; each refusal has its own result.
TEST(TsParseSdt, NamesComeOnlyFromAGoodCurrentSectionOfTheStream) {
    auto sdt = [](unsigned table_id, unsigned tsid, unsigned current, bool good_crc) {
        std::vector<std::uint8_t> s = {std::uint8_t(table_id), 0, 0};
        push16(s, tsid);
        s.insert(s.end(), {std::uint8_t(0xC0 | current), 0, 0});
        push16(s, 1);  // original network
        s.push_back(0xFF);
        push16(s, 9);  // service 9
        s.push_back(0xFC);
        const std::vector<std::uint8_t> d = {0x48, 10, 0x01, 3, 'P', 'r', 'v', 4, 'N', 'a', 'm', 'e'};
        push16(s, 0x8000 | unsigned(d.size()));
        s.insert(s.end(), d.begin(), d.end());
        return seal(s, good_crc);
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> sec;
        int cut, result;
    } cases[] = {
        {"good", sdt(0x42, 7, 1, true), 0, 1},
        {"bad CRC", sdt(0x42, 7, 1, false), 0, -2},
        {"other table", sdt(0x46, 7, 1, true), 0, -1},
        {"other stream", sdt(0x42, 8, 1, true), 0, -1},
        {"next table", sdt(0x42, 7, 0, true), 0, 0},
        {"longer than extracted", sdt(0x42, 7, 1, true), 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto info = std::make_unique<R582TsInfo>();
        info->transport_stream_id = 7;
        info->program_count = 1;
        info->prog[0].program_number = 9;
        EXPECT_EQ(R582tsParseSdt(info.get(), c.sec.data(), int(c.sec.size()) - c.cut), c.result);
        const R582TsProg& p = info->prog[0];
        EXPECT_EQ(std::string(p.service_name, p.service_name_len), c.result == 1 ? "Name" : "");
        EXPECT_EQ(std::string(p.provider_name, p.provider_name_len), c.result == 1 ? "Prv" : "");
    }
}

// ---- SDTs over several packets ----

struct Service {
    unsigned id;
    std::string provider, name;
};

std::vector<std::uint8_t> sdt_of(unsigned tsid, const std::vector<Service>& services, unsigned sec = 0,
                                 unsigned last = 0) {
    std::vector<std::uint8_t> s = {0x42, 0, 0};
    push16(s, tsid);
    s.insert(s.end(), {0xC1, std::uint8_t(sec), std::uint8_t(last)});
    push16(s, 1);  // original network
    s.push_back(0xFF);
    for (const Service& v : services) {
        push16(s, v.id);
        s.push_back(0xFC);
        std::vector<std::uint8_t> d = {0x48, 0, 0x01, std::uint8_t(v.provider.size())};
        d.insert(d.end(), v.provider.begin(), v.provider.end());
        d.push_back(std::uint8_t(v.name.size()));
        d.insert(d.end(), v.name.begin(), v.name.end());
        d[1] = std::uint8_t(d.size() - 2);
        push16(s, 0x8000 | unsigned(d.size()));
        s.insert(s.end(), d.begin(), d.end());
    }
    return seal(s);
}

std::vector<Service> services(int n, std::size_t provider_len, std::size_t name_len) {
    std::vector<Service> v;
    for (int k = 0; k < n; ++k) {
        std::string tag = std::to_string(k + 1);
        v.push_back({unsigned(100 + k), std::string(provider_len - tag.size(), 'p') + tag,
                     std::string(name_len - tag.size(), 'n') + tag});
    }
    return v;
}

std::vector<std::pair<unsigned, unsigned>> pat_of(const std::vector<Service>& v) {
    std::vector<std::pair<unsigned, unsigned>> progs;
    for (std::size_t k = 0; k < v.size(); ++k) progs.push_back({v[k].id, unsigned(0x100 + k)});
    return progs;
}

// Every service of the parse result and programme 0 in the identity record
// carry their names, the SDT packets as the port stored them.
void expect_names(const R582TsParseTask& t, const R582CardParamT& b, int port, const std::vector<Service>& v) {
    const R582TsInfo& info = *t.info;
    EXPECT_TRUE(info.flags & R582_TS_SDT_PARSED);
    ASSERT_EQ(info.program_count, v.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
        const R582TsProg& p = info.prog[k];
        EXPECT_EQ(std::string(p.service_name, p.service_name_len), v[k].name.substr(0, 32)) << k;
        EXPECT_EQ(std::string(p.provider_name, p.provider_name_len), v[k].provider.substr(0, 32)) << k;
    }
    const r582_psi_cur_store_t& cur = b.psiCurStore[port];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cur.server_name)), v[0].name.substr(0, 31));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cur.server_provider)), v[0].provider.substr(0, 31));
}

// The same ring after a restart from the saved parameter file: the stored
// references are found again by the start-up scan.
void reparse_after_restart(R582TsParseTask& t, R582CardParamT* b, int slot, int port) {
    ASSERT_EQ(para_save(slot), 0);
    R582XmlLoadDefaultParam(slot, b);
    ASSERT_EQ(b->oPara[port].pktNum[R582_PSI_SDT], 0);
    ASSERT_EQ(xmlLoadCardPara(slot, b), 0);
    r582_scan_psi_packets(GetR582CardObj(slot), port);
    r582_ts_parse_port(&t, port);
}

TEST_F(TsParse, SdtOverSeveralPacketsGivesEveryName) {
    struct Case {
        const char* what;
        std::vector<Service> v;
        std::size_t packets;
    } cases[] = {
        {"five services with 32-character names", services(5, 12, 32), 2},
        {"the longest SDT of ten services", services(10, 40, 40), 5},
    };
    int port = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto sec = sdt_of(5, c.v);
        auto p = packets(0x11, sec);
        ASSERT_EQ(p.size(), c.packets);
        store_psi(kSlot, port, {{0, 0x00, packets(0, pat(5, pat_of(c.v)))}, {0x11, 0x42, p}});
        const r582_psi_pkt_t* ref = r582_psi_ref_packet(b, port, b->ts_parse_params[port].sdt);
        ASSERT_TRUE(ref);
        EXPECT_TRUE(ref->psiData[1] & 0x40) << "the reference names the packet the table starts in";
        std::size_t mark = chassis::console_text().size();
        r582_ts_parse_port(&t, port);
        EXPECT_EQ(console_since(mark).find("parse SDT err"), std::string::npos);
        expect_names(t, *b, port, c.v);
        reparse_after_restart(t, b, kSlot, port);
        expect_names(t, *b, port, c.v);
        ++port;
    }
}

// An SDT of two sections, each with its own services (section 0 over two
// packets): the names of both reach the parse result, whichever section
// the ring holds first.
TEST_F(TsParse, SdtOfTwoSectionsGivesTheNamesOfBoth) {
    auto v = services(7, 12, 32);
    std::vector<Service> first(v.begin(), v.begin() + 5), second(v.begin() + 5, v.end());
    auto p0 = packets(0x11, sdt_of(5, first, 0, 1));
    auto p1 = packets(0x11, sdt_of(5, second, 1, 1));
    ASSERT_EQ(p0.size(), 2u);
    ASSERT_EQ(p1.size(), 1u);
    struct Order {
        const char* what;
        std::vector<Packet> ring;
    } orders[] = {
        {"section 0 first", {p0[0], p0[1], p1[0]}},
        {"section 1 first", {p1[0], p0[0], p0[1]}},
    };
    int port = 15;
    for (const Order& o : orders) {
        SCOPED_TRACE(o.what);
        store_psi(kSlot, port, {{0, 0x00, packets(0, pat(5, pat_of(v)))}, {0x11, 0x42, o.ring}});
        std::size_t mark = chassis::console_text().size();
        r582_ts_parse_port(&t, port);
        EXPECT_EQ(console_since(mark).find("parse SDT err"), std::string::npos);
        expect_names(t, *b, port, v);
        reparse_after_restart(t, b, kSlot, port);
        expect_names(t, *b, port, v);
        ++port;
    }
}

// ---- tables whose sections never complete ----

// The parse of a port on a thread of its own. One still running at the
// deadline holds the slot's lock for good: the binary ends there, failed,
// rather than hanging the suite.
void parse_port_within_deadline(R582TsParseTask& t, int port, const std::string& what) {
    auto done = std::async(std::launch::async, [&t, port] { r582_ts_parse_port(&t, port); });
    const std::int64_t end = r582::plat::now_ms() + 20000;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (r582::plat::now_ms() > end) {
            ADD_FAILURE() << what << ": the parse of port " << port << " never ended";
            std::fflush(stdout);
            std::_Exit(1);
        }
        r582::plat::sleep_ms(5);
    }
}

// Section 0 claiming a section 1 that never comes (A), and section 0 again
// claiming to be the only one (B), stored in either order; the search
// meets first the one stored first (fresh cursor) or the other (cursor
// moved on by a search). Each search must bring a section number not seen
// yet, so the parse ends with what the first one met gave.
class TsParseIncomplete : public TsParse {
protected:
    struct Sections {
        unsigned pid;
        int type;
        std::vector<Packet> a, b;
        std::string a_first, b_first;  // what the port shows when A, B is met first
    };
    template <class Show>
    void parse_each_way(int port, const std::vector<Packet>& pat_pkts, const Sections& c, Show show) {
        const unsigned table = c.type == R582_PSI_SDT ? 0x42 : 0x02;
        for (bool a_stored_first : {true, false})
            for (bool moved : {false, true}) {
                std::string what = std::string(a_stored_first ? "A stored first" : "B stored first") +
                                   (moved ? ", cursor moved" : ", fresh cursor");
                SCOPED_TRACE(what);
                std::vector<Packet> ring = {c.a[0], c.b[0]};
                if (!a_stored_first) std::swap(ring[0], ring[1]);
                store_psi(kSlot, port, {{0, 0x00, pat_pkts}, {c.pid, table, ring}});
                r582_sec_state[kSlot] = {};
                const r582_out_para_t& o = b->oPara[port];
                if (moved) {
                    ASSERT_EQ(r582_prog_SearchSection(kSlot, o.psiPkt, o.pktNum[c.type], std::uint16_t(c.pid), c.type, 0), 1);
                }
                const bool a_met_first = a_stored_first != moved;
                std::size_t mark = chassis::console_text().size();
                parse_port_within_deadline(t, port, what);
                EXPECT_EQ(show(), a_met_first ? c.a_first : c.b_first);
                // A PMT that stays incomplete ends as the search's error.
                bool error = console_since(mark).find("Search section error") != std::string::npos;
                EXPECT_EQ(error, c.type == R582_PSI_PMT && a_met_first);
            }
    }
};

TEST_F(TsParseIncomplete, PmtSearchEndsWhicheverSectionComesFirst) {
    Sections c{0x50, R582_PSI_PMT, packets(0x50, pmt(9, 0x60, {{0x1B, 0x60, {}}, {0x03, 0x61, {}}}, 0, 1)),
               packets(0x50, pmt(9, 0x70, {{0x02, 0x70, {}}, {0x03, 0x71, {}}}, 0, 0)), "60 61 1b", "70 71 2"};
    parse_each_way(16, packets(0, pat(1, {{9, 0x50}})), c, [&] {
        const r582_ts_rcv_param_t& tr = rcv(16);
        char s[32];
        std::snprintf(s, sizeof s, "%x %x %x", tr.dst_v_pid, tr.dst_a_pid[0], tr.rcvVidFormat);
        return std::string(s);
    });
}

TEST_F(TsParseIncomplete, SdtSearchEndsWhicheverSectionComesFirst) {
    // The programme's PMT is not stored: its search leaves the cursor be.
    Sections c{0x11, R582_PSI_SDT, packets(0x11, sdt_of(5, {{100, "ProvA", "NameA"}}, 0, 1)),
               packets(0x11, sdt_of(5, {{100, "ProvB", "NameB"}}, 0, 0)), "NameA", "NameB"};
    parse_each_way(17, packets(0, pat(5, {{100, 0x100}})), c,
                   [&] { return std::string(reinterpret_cast<const char*>(b->psiCurStore[17].server_name)); });
}

// The module's own answer to a PSI search of ten services, fed back as the
// input of a port: five packets, every name.
TEST_F(TsParse, OwnTenServiceSearchAnswerParsesBack) {
    constexpr int kPort = 11;
    auto v = services(10, 40, 40);
    auto info = std::make_unique<r582_psi_info_t>();
    info->transport_stream_id = 5;
    info->program_count = 10;
    for (int k = 0; k < 10; ++k) {
        r582_psi_program_t& pr = info->program[k];
        pr.program_number = std::uint16_t(v[std::size_t(k)].id);
        pr.server_provider_length = std::uint8_t(v[std::size_t(k)].provider.size());
        std::memcpy(pr.server_provider, v[std::size_t(k)].provider.data(), pr.server_provider_length);
        pr.server_name_length = std::uint8_t(v[std::size_t(k)].name.size());
        std::memcpy(pr.server_name, v[std::size_t(k)].name.data(), pr.server_name_length);
    }
    std::uint8_t buf[R582_PSI_BUF_SIZE];
    ASSERT_EQ(r582_make_ts(buf, info.get(), kSlot, 0), 5);
    std::vector<Packet> p(5);
    for (int k = 0; k < 5; ++k) std::memcpy(p[std::size_t(k)].data(), buf + 188 * k, 188);
    store_psi(kSlot, kPort, {{0, 0x00, packets(0, pat(5, pat_of(v)))}, {0x11, 0x42, p}});
    r582_ts_parse_port(&t, kPort);
    expect_names(t, *b, kPort, v);
    reparse_after_restart(t, b, kSlot, kPort);
    expect_names(t, *b, kPort, v);
}

// Only recorded streams count: MPEG-4 video and other skipped streams add
// no PID-0 entries to the pass-through list; a radio programme keeps the
// not-found video PID.
TEST_F(TsParse, OnlyRecordedStreamsReachThePassThroughList) {
    std::vector<std::uint8_t> big;
    for (int k = 0; k < 40; ++k) big.insert(big.end(), {0x52, 1, std::uint8_t(k)});  // 120 bytes
    for (int k = 0; k < 30; ++k) big.insert(big.end(), {0x0A, 4, 'd', 'e', 'u', 0});  // 180 more
    auto sec = pmt(9, 0x80, {{0x10, 0x80, {}}, {0x05, 0x81, {}}, {0x03, 0x82, big}, {0x06, 0x83, {0x45, 0}}});
    store_psi(kSlot, 8, {{0, 0x00, packets(0, pat(1, {{9, 0x50}}))}, {0x50, 0x02, packets(0x50, sec)}});
    r582_ts_parse_port(&t, 8);
    const R582TsProg& pr = t.info->prog[0];
    EXPECT_EQ(pr.es_count, 1);
    const r582_card_es_info_t& es = b->card_es_info[8];
    ASSERT_EQ(es.es_count, 1);
    EXPECT_EQ(es.es_info_param[5].element_pid, 0x82);
    // ES information longer than the field keeps its whole descriptors.
    EXPECT_EQ(es.es_info_param[5].es_info_length, 120u + 11 * 6);
    EXPECT_EQ(std::memcmp(es.es_info_param[5].es_info, big.data(), 186), 0);
    EXPECT_EQ(es.es_info_param[1].es_info_length, 186u);
    const r582_ts_rcv_param_t& tr = rcv(8);
    EXPECT_EQ(tr.dst_v_pid, 0x1FFDu);
    EXPECT_EQ(tr.rcvVidPid, 0x1FFDu);
    EXPECT_EQ(tr.dst_a_pid[0], 0x82u);
    EXPECT_EQ(tr.dst_pcr_pid, 0x80u);
    // What the PSI does not name, the identity record takes from the store.
    const r582_psi_cur_store_t& cur = b->psiCurStore[8];
    EXPECT_EQ(cur.video_pid, b->psiparamstore[8].stVidPid);
    EXPECT_EQ(cur.audio0_pid, 0x82u);
    EXPECT_EQ(cur.audio1_pid, b->psiparamstore[8].stAud1Pid);

    // A stream-type-6 ES counts by its descriptor: a "BSSD" registration
    // makes it audio, another registration leaves it out.
    sec = pmt(9, 0x90, {{0x1B, 0x90, {}},
                        {0x06, 0x91, {0x05, 4, 'B', 'S', 'S', 'D'}},
                        {0x06, 0x92, {0x05, 4, 'A', 'B', 'C', 'D'}}});
    store_psi(kSlot, 12, {{0, 0x00, packets(0, pat(1, {{9, 0x50}}))}, {0x50, 0x02, packets(0x50, sec)}});
    r582_ts_parse_port(&t, 12);
    EXPECT_EQ(t.info->prog[0].es_count, 2);
    EXPECT_EQ(b->card_es_info[12].es_count, 1);
    EXPECT_EQ(rcv(12).dst_a_pid[0], 0x91u);
    EXPECT_EQ(rcv(12).rcvAudFormat[0], 0x06u);
    EXPECT_EQ(rcv(12).rcvAudDescriptorTag[0], 0x05u);
    EXPECT_EQ(rcv(12).dst_a_pid[1], 0x1FFFu);
}

// The payload of a stored packet: behind the adaptation field (its length
// byte + 1) and, where a section starts, behind the pointer field; a packet
// they fill leaves none.
TEST(TsParsePayload, AdaptationAndPointerFieldsAreSkipped) {
    struct Case {
        const char* what;
        unsigned afc;
        bool start;
        int adapt_len, pointer;  // adapt_len: the length byte
        int at, len;             // 0, 0: no payload
    } cases[] = {
        {"payload only", 1, false, 0, 0, 4, 184},
        {"section start", 1, true, 0, 2, 7, 181},
        {"adaptation field", 3, false, 10, 0, 15, 173},
        {"both", 3, true, 10, 3, 19, 169},
        {"adaptation field leaving one byte", 3, false, 182, 0, 187, 1},
        {"adaptation field filling the packet", 3, false, 183, 0, 0, 0},
        {"adaptation field filling a section start", 3, true, 183, 0, 0, 0},
        {"pointer field past the end", 3, true, 180, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Packet p;
        p.fill(0xAA);
        p[0] = 0x47;
        p[1] = std::uint8_t(c.start ? 0x40 : 0);
        p[3] = std::uint8_t(c.afc << 4);
        int o = 4;
        if (c.afc == 3) o += 1 + (p[4] = std::uint8_t(c.adapt_len));
        if (c.start && o < 188) p[std::size_t(o)] = std::uint8_t(c.pointer);
        const std::uint8_t* pay = nullptr;
        int len = -1;
        int r = r582_prog_FindValidData(p.data(), &pay, &len);
        EXPECT_EQ(r, c.at ? 1 : 0);
        if (c.at) {
            EXPECT_EQ(pay - p.data(), c.at);
            EXPECT_EQ(len, c.len);
        }
    }
}

TEST_F(TsParse, PortsWithoutPsiOrInBypassKeepTheNotFoundValues) {
    std::size_t mark = chassis::console_text().size();
    r582_ts_parse_port(&t, 9);
    EXPECT_NE(console_since(mark).find("R582@slot2-9:no pat!"), std::string::npos);
    auto bad = pat(1, {{9, 0x50}});
    bad.back() ^= 1;
    store_psi(kSlot, 10, {{0, 0x00, packets(0, bad)}});
    r582_ts_parse_port(&t, 10);
    EXPECT_NE(console_since(mark).find("R582@slot2-10:parse pat err!"), std::string::npos);
    for (int p : {9, 10}) {
        const r582_ts_rcv_param_t& tr = rcv(p);
        EXPECT_EQ(tr.rcvVidPid, 0x1FFDu);
        EXPECT_EQ(tr.rcvPcrPid, 0x1FFEu);
        EXPECT_EQ(tr.dst_a_pid[0], 0x1FFCu);
        EXPECT_EQ(tr.dst_a_pid[1], 0x1FFBu);
        EXPECT_EQ(b->card_es_info[p].es_count, 0);
    }
    ASSERT_EQ(load_pid_map(kSlot, 11, {{kSrcSlot, 1, kSrcPort, 7, 7, 0x44, 0x44, 0xFFFFFFFF}}), 0);
    b->params.cardSysParam.bypass_flag = 1u << 11;
    r582_ts_parse_port(&t, 11);
    EXPECT_EQ(rcv(11).bypass_port_number, r582_bb_entry(kSlot, 11, 0).tag);
}

// Entries marked to be skipped map nothing: the stream keeps its
// not-found receive PID.
TEST_F(TsParse, SkippedMapEntriesGiveNoBusPid) {
    auto sec = pmt(9, 0x60, {{0x1B, 0x60, {}}, {0x03, 0x61, {}}});
    for (unsigned type : {0x01u, 0x11u}) {
        SCOPED_TRACE(type);
        store_psi(kSlot, 15, {{0, 0x00, packets(0, pat(1, {{9, 0x50}}))}, {0x50, 0x02, packets(0x50, sec)}});
        ASSERT_EQ(load_pid_map(kSlot, 15, {{kSrcSlot, type, kSrcPort, 9, 9, 0x60, 0x60, 0xFFFFFFFF},
                                           {kSrcSlot, 1, kSrcPort, 9, 9, 0x61, 0x61, 0xFFFFFFFF}}),
                  0);
        r582_ts_parse_port(&t, 15);
        EXPECT_EQ(rcv(15).rcvVidPid, type == 1 ? r582_bb_entry(kSlot, 15, 0).tag : 0x1FFDu);
        EXPECT_EQ(rcv(15).rcvAudPid[0], r582_bb_entry(kSlot, 15, 1).tag);
        EXPECT_EQ(rcv(15).dst_v_pid, 0x60u);
    }
}

// ---- the pass ----

struct Outs {
    std::uint32_t v, pcr, a0, a1;
};

TEST_F(TsParse, OutputPidsStayDistinctAndShareWhatIsShared) {
    // Every port sends video and PCR under 100 and audio under 101, from
    // inputs of its own; port 2 takes port 1's input under other PIDs.
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        r582_ts_rcv_param_t& tr = b->params.port_param[p].TsRcvParams;
        tr.dst_v_pid = tr.dst_pcr_pid = 100;
        tr.dst_a_pid[0] = 101;
        tr.dst_a_pid[1] = 0x1FFB;
        tr.rcvVidPid = tr.rcvPcrPid = 0x200 + std::uint32_t(p);
        tr.rcvAudPid[0] = 0x300 + std::uint32_t(p);
        tr.rcvAudPid[1] = 0x1FFB;
    }
    r582_ts_rcv_param_t& two = b->params.port_param[2].TsRcvParams;
    two.rcvVidPid = two.rcvPcrPid = 0x201;
    two.dst_v_pid = 102;
    two.dst_pcr_pid = 103;
    // PIDs the fresh series would take first are a PMT's, pass-through
    // outputs and stored PSI.
    std::set<std::uint32_t> taken = {50, 51, 52, 53, 54, 56};
    b->oPara[4].psiPkt[0].pid = 50;
    b->oPara[4].psiPkt[1].pid = 51;
    b->oPara[9].psiPkt[7].pid = 52;
    b->psiInfo[6].program[0].program_map_PID = 54;
    b->card_es_info[7].es_info_param[9].pass_dst_pid = 56;
    b->card_es_info[8].es_info_param[5].pass_dst_pid = 53;

    r582_ts_parse_unique_pids(&t);
    std::set<std::uint32_t> video, audio;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        const r582_ts_rcv_param_t& tr = rcv(p);
        EXPECT_EQ(tr.dst_v_pid, tr.dst_pcr_pid) << p;
        if (p != 2) video.insert(tr.dst_v_pid);
        audio.insert(tr.dst_a_pid[0]);
        EXPECT_EQ(tr.dst_a_pid[1], 0x1FFBu);
        EXPECT_EQ(taken.count(tr.dst_v_pid), 0u) << p;
        EXPECT_EQ(taken.count(tr.dst_a_pid[0]), 0u) << p;
        EXPECT_EQ(tr.dst_v_pid % 2, 0u) << p;
        EXPECT_EQ(tr.dst_a_pid[0] % 2, 1u) << p;
    }
    EXPECT_EQ(video.size(), 23u);  // port 2 shares port 1's input
    EXPECT_EQ(audio.size(), 24u);
    EXPECT_EQ(rcv(0).dst_v_pid, 100u);
    EXPECT_EQ(rcv(1).dst_v_pid, 58u);
    EXPECT_EQ(rcv(1).dst_a_pid[0], 55u);
    EXPECT_EQ(rcv(2).dst_v_pid, 58u);
    EXPECT_EQ(rcv(2).dst_pcr_pid, 58u);
}

// A port whose stream also reaches another port names the port whose input
// carries the programme; the index half of a duplicate reference is no port.
TEST_F(TsParse, SourcePortsAreFoundAmongThePortsSharingAStream) {
    ASSERT_EQ(load_pid_map(kSlot, 3, {{kSrcSlot, 1, kSrcPort, 7, 7, 0x44, 0x44, 0xFFFFFFFF}}), 0);
    ASSERT_EQ(load_pid_map(kSlot, 5, {{kSrcSlot, 1, kSrcPort, 9, 9, 0x40, 0x40, 0xFFFFFFFF},
                                      {kSrcSlot, 1, kSrcPort, 7, 7, 0x44, 0x44, 0xFFFFFFFF}}),
              0);
    r582_bb_entry_t kept = r582_bb_entry(kSlot, 3, 0);
    ASSERT_EQ(kept.dup_ref, R582_BB_DUP | 5);
    ASSERT_EQ(kept.dup_index, 1);
    ASSERT_EQ(r582_bb_entry(kSlot, 5, 1).tag, kept.tag);
    b->params.port_param[3].TsRcvParams.rcvVidPid = kept.tag;
    b->params.port_param[5].TsRcvParams.rcvVidPid = r582_bb_entry(kSlot, 5, 0).tag;
    b->params.port_param[3].TsRcvParams.src_info[0] = 99;
    b->params.port_param[5].TsRcvParams.src_info[0] = 99;
    for (int p = 0; p < R582_PORT_NUM; ++p) b->psiCurStore[p].program_number = 1000;
    b->psiCurStore[0].program_number = 7;  // ports 0 and 1 share nothing
    b->psiCurStore[1].program_number = 7;
    r582_ts_parse_src_info(&t);
    EXPECT_EQ(rcv(3).src_info[0], 99u);
    EXPECT_EQ(rcv(5).src_info[0], 5u);  // no duplicate: its own port
    b->psiCurStore[5].program_number = 7;
    r582_ts_parse_src_info(&t);
    EXPECT_EQ(rcv(3).src_info[0], 5u);
}

TEST_F(TsParse, ARequestOnOnePortParsesAllAndMarksEverything) {
    auto ts = vectors::read_file("ts/multi_dvb.ts");
    ASSERT_EQ(chassis::feed_ts(kSlot, 12, ts, kSrcSlot, kSrcPort), 0);
    ASSERT_EQ(chassis::feed_ts(kSlot, 13, ts, kSrcSlot, kSrcPort), 0);
    for (int p = 0; p < R582_PORT_NUM; ++p) b->ts_parse_params[p].parse_start = 0;
    EXPECT_FALSE(r582_ts_parse_requests(kSlot));
    b->ts_parse_params[12].parse_start = 1;
    ASSERT_TRUE(r582_ts_parse_requests(kSlot));
    EXPECT_EQ(b->ts_parse_params[12].parse_start, 0u);
    r582_ts_parse_pass(&t);
    EXPECT_EQ(rcv(13).dst_v_pid, 0x100u);  // parsed though it asked for nothing
    EXPECT_EQ(rcv(12).dst_v_pid, 0x100u);
    R582CardObj* obj = GetR582CardObj(kSlot);
    EXPECT_EQ(obj->param_modified & 0xFF0E7F, 0xFF0E7Fu);
    EXPECT_EQ(obj->port_modified, 0xFFFFFFu);
    EXPECT_EQ(obj->resend_all, 1);
}

// The task itself: a stream fed over the backplane is parsed within a wait.
TEST_F(TsParse, TaskParsesWhatTheBackplaneDelivers) {
    r582::plat::set_time_scale(100);
    std::thread task([] { r582_task_ts_parse(kSlot); });
    auto ts = vectors::read_file("ts/single.ts");
    ASSERT_EQ(chassis::feed_ts(kSlot, 14, ts, kSrcSlot, kSrcPort), 0);
    auto want = probe("ts/single.ts", true);
    bool seen = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < end) {
        r582::plat::sleep_ms(100);
        R582SetLock lk{std::uint32_t(kSlot)};
        seen = rcv(14).dst_v_pid == want[0].streams[0].pid;
    }
    r582_ts_parse_stop(kSlot);
    task.join();
    r582::plat::set_time_scale(1);
    EXPECT_TRUE(seen);
}

}  // namespace
