// The same transport streams and sections decoded by an independent PSI
// library (its headers come with psi_compare.h).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "app_r582/ts_parse/ts_parse.h"
#include "tests/app_r582/ts_parse/psi_compare.h"
#include "tests/app_r582/ts_parse/psi_util.h"
#include "tests/vectors/vectors.h"

namespace {

using r582::psi_test::Bytes;
using r582::psi_test::flatten;

// One elementary stream as the library reports it. The descriptors are flattened back to tag,
// length and body bytes, to compare directly with the parser's raw copy.
struct Es {
    int type, pid;
    Bytes desc;
};
// -1 means not reported; no real PID, 0 to 8191, can equal it.
struct Prog {
    int pmtpid = -1, pcrpid = -1;
    std::vector<Es> es;
    std::string provider, name;
};
// What the library found, filled in by the callbacks through their data pointer. The map sorts by
// programme number, so order is kept beside it for comparing with the parser's list index by
// index.
struct Model {
    int tsid = -1, netpid = -1;
    std::vector<int> order;  // programme numbers in PAT order
    std::map<int, Prog> progs;
};

void on_pat(void* data, dvbpsi_pat_t* pat) {
    auto* m = static_cast<Model*>(data);
    // Only the first PAT is recorded; later ones are just deleted, as the callback owns each table
    // it receives.
    if (m->tsid < 0) {
        m->tsid = pat->i_ts_id;
        for (auto* p = pat->p_first_program; p; p = p->p_next) {
            // Programme number 0 is no programme: its PID is that of the network information
            // table.
            if (p->i_number == 0) {
                m->netpid = p->i_pid;
            } else {
                m->order.push_back(p->i_number);
                m->progs[p->i_number].pmtpid = p->i_pid;
            }
        }
    }
    dvbpsi_pat_delete(pat);
}

void on_pmt(void* data, dvbpsi_pmt_t* pmt) {
    auto* m = static_cast<Model*>(data);
    // The last PMT wins, as in the parser under test.
    Prog& p = m->progs[pmt->i_program_number];
    p.pcrpid = pmt->i_pcr_pid;
    // Without this, the streams of repeated PMTs would pile up: two PMTs of two streams each would
    // give four.
    p.es.clear();
    for (auto* e = pmt->p_first_es; e; e = e->p_next)
        p.es.push_back({e->i_type, e->i_pid, flatten(e->p_first_descriptor)});
    dvbpsi_pmt_delete(pmt);
}

void on_sdt(void* data, dvbpsi_sdt_t* sdt) {
    auto* m = static_cast<Model*>(data);
    for (auto* s = sdt->p_first_service; s; s = s->p_next) {
        for (auto* d = s->p_first_descriptor; d; d = d->p_next) {
            // 0x48 is the service descriptor. Two bytes are the least that hold the service type
            // and the provider name length.
            if (d->i_tag != 0x48 || d->i_length < 2) continue;
            // Skips the service type, so q stands on a length byte. For 01 03 A B C 02 H D, prov
            // is ABC, then q moves on 4 bytes to the 02 and name is HD.
            const std::uint8_t* q = d->p_data + 1;
            std::string prov(reinterpret_cast<const char*>(q + 1), q[0]);
            q += 1 + q[0];
            std::string name(reinterpret_cast<const char*>(q + 1), q[0]);
            // Looked up with count, since operator[] would add a programme the PAT never listed.
            // The PAT must therefore be decoded before the SDT.
            if (m->progs.count(s->i_service_id)) {
                m->progs[s->i_service_id].provider = prov;
                m->progs[s->i_service_id].name = name;
            }
        }
    }
    dvbpsi_sdt_delete(sdt);
}

void on_subtable(dvbpsi_t* h, uint8_t table_id, uint16_t ext, void* data) {
    // 0x42 is the SDT of the actual stream; other tables on the same PID get no decoder.
    if (table_id == 0x42) dvbpsi_sdt_attach(h, table_id, ext, on_sdt, data);
}

// Three passes whose order matters: the PAT gives the programme numbers and PMT PIDs that the
// second pass searches for, and the programmes that the SDT pass may name. ts must hold whole
// 188-byte packets.
Model decode_with_library(std::vector<std::uint8_t>& ts) {
    Model m;
    dvbpsi_t* pat = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_pat_attach(pat, on_pat, &m);
    for (std::size_t off = 0; off < ts.size(); off += 188)
        if (tsGetPid(&ts[off]) == 0) dvbpsi_packet_push(pat, &ts[off]);
    dvbpsi_pat_detach(pat);
    dvbpsi_delete(pat);

    // A fresh decoder per PMT packet: the muxer may change a PMT without a
    // new version number, which a decoder would not report again.
    for (int number : m.order) {
        for (std::size_t off = 0; off < ts.size(); off += 188) {
            if (tsGetPid(&ts[off]) != m.progs[number].pmtpid) continue;
            dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
            dvbpsi_pmt_attach(h, std::uint16_t(number), on_pmt, &m);
            // A decoder sees just this one packet, so only a PMT that is complete within it is
            // reported.
            dvbpsi_packet_push(h, &ts[off]);
            dvbpsi_pmt_detach(h);
            dvbpsi_delete(h);
        }
    }

    dvbpsi_t* sdt = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_AttachDemux(sdt, on_subtable, &m);
    for (std::size_t off = 0; off < ts.size(); off += 188)
        if (tsGetPid(&ts[off]) == 0x11) dvbpsi_packet_push(sdt, &ts[off]);
    dvbpsi_DetachDemux(sdt);
    dvbpsi_delete(sdt);
    return m;
}

class Diff : public testing::TestWithParam<const char*> {};

TEST_P(Diff, AgreesWithTheLibrary) {
    auto ts = r582::vectors::read_file(GetParam());
    ASSERT_FALSE(ts.empty());
    Model want = decode_with_library(ts);
    // tsid is still -1 if no PAT was delivered, and the comparisons below would then have nothing
    // to go by.
    ASSERT_GT(want.tsid, 0);

    r582::psi_test::TsInfoBox box;
    TsInfo* t = box.get();
    // Each step sees the whole stream before the next begins, in the same table order as the
    // library's passes.
    for (auto step : {tsParsePATFunction, tsParsePMTFunction, tsParseSDTFunction}) {
        for (std::size_t off = 0; off < ts.size(); off += 188) {
            TsPkt pkt{};
            pkt.buf = &ts[off];
            step(t, &pkt);
        }
    }
    EXPECT_EQ(t->tsid, want.tsid);
    // Stays -1 when the PAT has no entry for programme 0; the parser's value is then not compared.
    if (want.netpid >= 0) {
        EXPECT_EQ(t->netpid, want.netpid);
    }
    // ASSERT rather than EXPECT, because the loop uses the same index in both lists.
    ASSERT_EQ(t->progCount, want.order.size());
    for (int i = 0; i < t->progCount; i++) {
        const ProgInfo& got = t->progList[i];
        ASSERT_EQ(got.program_number, want.order[std::size_t(i)]);
        const Prog& p = want.progs[got.program_number];
        EXPECT_EQ(got.pmtpid, p.pmtpid);
        EXPECT_EQ(got.pcrpid, p.pcrpid);
        // The parser keeps at most 32 bytes of a name, so the library's full name is cut before
        // comparing.
        EXPECT_EQ(std::string(got.svc_name, got.svc_name_len), p.name.substr(0, 32));
        EXPECT_EQ(std::string(got.prvd_name, got.prvd_name_len), p.provider.substr(0, 32));
        ASSERT_EQ(got.esCount, p.es.size());
        for (int e = 0; e < got.esCount; e++) {
            const EsInfo& es = got.esList[e];
            EXPECT_EQ(es.stream_type, p.es[std::size_t(e)].type);
            EXPECT_EQ(es.pid, p.es[std::size_t(e)].pid);
            Bytes desc(es.descriptor, es.descriptor + es.descriptor_len);
            EXPECT_EQ(desc, p.es[std::size_t(e)].desc);
        }
    }
}

// The sections of the stream, each as every table kind, and mutated copies
// of them with their CRC made good: the parser must agree with the library
// wherever both are meant to (the fuzz target's check, on fixed inputs).
TEST_P(Diff, MutatedSectionsAgreeWithTheLibrary) {
    using namespace r582::psi_test;
    auto ts = r582::vectors::read_file(GetParam());
    ASSERT_FALSE(ts.empty());
    auto secs = sections_of(ts.data(), ts.size());
    ASSERT_FALSE(secs.empty());
    // The fixed seed repeats the same mutations on every run.
    std::mt19937 rng(12345);
    std::map<Kind, int> compared;
    for (std::size_t i = 0; i < secs.size() && i < 40; i++) {
        for (int m = 0; m < 60; m++) {
            // A fresh copy each round, so changes do not add up; with 0 to 3 changes drawn, some
            // copies stay as they were.
            Bytes s = secs[i];
            // A few byte changes anywhere, lengths included.
            for (int f = int(rng() % 4); f > 0; f--) s[rng() % s.size()] = std::uint8_t(rng());
            for (Kind k : kKinds) {
                // Sets table id, length and CRC for kind k, so one mutated section serves as PAT,
                // PMT and SDT in turn.
                Bytes n = normalise(k, s.data(), s.size());
                bool in = false;
                EXPECT_EQ(compare_section(k, n, &in), "") << GetParam() << " section " << i << " mutation " << m;
                // compare_section also returns an empty string for sections it does not compare,
                // so the real comparisons are counted here.
                compared[k] += in;
            }
        }
    }
    // Enough of them lie where the two must agree.
    for (Kind k : kKinds) EXPECT_GE(compared[k], 100) << name_of(k);
}

INSTANTIATE_TEST_SUITE_P(Ts, Diff,
                         testing::ValuesIn(r582::vectors::kTransportStreams));

// Sections built to reach the cases that matter, through the same check.
TEST(DiffSections, BuiltSectionsAgreeWithTheLibrary) {
    using namespace r582::psi_test;
    const Bytes lang = {0x0A, 4, 'e', 'n', 'g', 0};
    struct Case {
        const char* name;
        Kind kind;
        Bytes section;
    } cases[] = {
        {"PAT with network pid and 33 programmes", Kind::pat, [] {
             std::vector<std::pair<unsigned, unsigned>> progs = {{0, 0x10}};
             for (unsigned i = 1; i <= 33; i++) progs.push_back({i, 0x1000 + i});
             return section(0x00, pat_body(7, 0, 0, progs));
         }()},
        {"PMT with stream pids at and above 0x1000", Kind::pmt,
         section(0x02, pmt_body(5, 0x1FFE, {0x09, 2, 0, 0},
                                {{0x1B, 0x1000, {}}, {0x0F, 0x1ABC, lang}, {0x06, 0x1FFF, {0x6A, 0}}}))},
        {"PMT with 13 streams", Kind::pmt, [] {
             std::vector<EsSpec> es;
             // PIDs 0x100 to 0x10C. At most TS_MAX_ES streams are compared, in the order of the
             // section.
             for (unsigned i = 0; i < 13; i++) es.push_back({0x1B, 0x100 + i, {}});
             return section(0x02, pmt_body(5, 0x100, {}, es));
         }()},
        {"SDT with long names and a later other descriptor", Kind::sdt,
         section(0x42, sdt_body(0x55, {{1, service_descriptor(std::string(40, 'p'), "one")},
                                       {2, [] {
                                            // A descriptor with another tag and no body: it ends
                                            // the search for names, but those already taken from
                                            // the service descriptor before it must remain.
                                            Bytes d = {0x4D, 0};
                                            Bytes s = service_descriptor("prov", "two");
                                            s.insert(s.end(), d.begin(), d.end());
                                            return s;
                                        }()}}))},
    };
    for (const auto& c : cases) {
        Bytes n = normalise(c.kind, c.section.data(), c.section.size());
        EXPECT_EQ(n, c.section) << c.name;  // already a normalised section
        bool in = false;
        EXPECT_EQ(compare_section(c.kind, n, &in), "") << c.name;
        // Without this, a section left out of the comparison would pass unnoticed.
        EXPECT_TRUE(in) << c.name;
    }
}

}  // namespace
