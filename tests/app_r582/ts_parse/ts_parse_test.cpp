/*
 * Exercises the transport stream parser at two levels. Hand-built sections go straight to the PAT,
 * PMT and SDT detail functions to pin return codes, limits and what a refused section leaves
 * behind; packet headers and descriptor loops are checked the same way. Stream files are then fed
 * packet by packet in PAT, PMT, SDT order, because each table needs what the earlier ones stored,
 * and the result is compared with ffprobe's listing. The section builder uses the parser's own CRC
 * function, so that function is first checked against a separate bit-by-bit model.
 */
#include "app_r582/ts_parse/ts_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "tests/app_r582/ts_parse/psi_util.h"
#include "tests/vectors/vectors.h"

namespace {

using namespace r582::psi_test;

// The section CRC worked as a 32-cell shift register with 33 tap flags.
std::uint32_t crc_by_cells(const Bytes& data) {
    // Taps 1 to 31 decide which cells take the feedback bit. Tap 0 is covered by the assignment to
    // cell[0], and tap 32 is the bit shifted out, so the loop reads neither.
    int tap[33] = {};
    for (int t : {0, 1, 2, 4, 5, 7, 8, 10, 11, 12, 16, 22, 23, 26, 32}) tap[t] = 1;
    int cell[32];
    // All cells start at one, so empty input gives 0xFFFFFFFF.
    for (int& c : cell) c = 1;
    for (std::uint8_t byte : data) {
        for (int b = 7; b >= 0; b--) {
            int fb = ((byte >> b) & 1) ^ cell[31];
            // Runs from the top cell down so that each cell takes its neighbour's value from
            // before this shift.
            for (int i = 31; i >= 1; i--) cell[i] = tap[i] ? cell[i - 1] ^ fb : cell[i - 1];
            cell[0] = fb;
        }
    }
    std::uint32_t r = 0;
    // Cell 31 becomes the top bit of the result, with no final inversion.
    for (int i = 31; i >= 0; i--) r = r << 1 | std::uint32_t(cell[i]);
    return r;
}

// The nine digits are the customary CRC check string, which ties the function to a fixed value;
// the random blocks then compare it with the model at several lengths, the empty one included. The
// generator has a fixed seed, so a failure repeats.
TEST(PsiCrc, MatchesTheShiftRegister) {
    std::string check = "123456789";
    EXPECT_EQ(avcLib_CalculateCRC(reinterpret_cast<const std::uint8_t*>(check.data()),
                                  reinterpret_cast<const std::uint8_t*>(check.data()) + 9),
              0x0376E6E7u);
    std::mt19937 rng(5);
    for (int n : {0, 1, 3, 17, 183, 1021}) {
        Bytes d(static_cast<std::size_t>(n));
        for (auto& b : d) b = std::uint8_t(rng());
        EXPECT_EQ(avcLib_CalculateCRC(d.data(), d.data() + d.size()), crc_by_cells(d)) << n;
    }
}

// --- synthetic sections: header checks, limits and the mended faults

TEST(Pat, ProgrammesNetworkPidAndCompletion) {
    // Programme number 0 carries the network PID and takes no slot, so four pairs give progCount 3
    // and programme 3 sits at index 2. Section 0 of last section 0 completes the table at once,
    // hence the return value 1.
    TsInfoBox t;
    auto s = section(0x00, pat_body(0x0777, 0, 0, {{0, 0x10}, {1, 0x100}, {2, 0x200}, {3, 0x300}}));
    EXPECT_EQ(tsParsePatDetail(t.get(), s.data(), int(s.size())), 1);
    EXPECT_EQ(t->tsid, 0x0777);
    EXPECT_EQ(t->netpid, 0x10);
    ASSERT_EQ(t->progCount, 3);
    EXPECT_EQ(t->progList[2].program_number, 3);
    EXPECT_EQ(t->progList[2].pmtpid, 0x300);
}

// The eight surplus programmes are dropped without an error: the section still counts as complete
// and returns 1.
TEST(Pat, KeepsTheFirst32Programmes) {
    TsInfoBox t;
    std::vector<std::pair<unsigned, unsigned>> progs;
    for (unsigned i = 1; i <= 40; i++) progs.push_back({i, 0x100 + i});
    auto s = section(0x00, pat_body(1, 0, 0, progs));
    EXPECT_EQ(tsParsePatDetail(t.get(), s.data(), int(s.size())), 1);
    EXPECT_EQ(t->progCount, 32);
    EXPECT_EQ(t->progList[31].program_number, 32);
}

// A return of -1 marks a section that is refused, 0 one that is well formed but not yet in force.
TEST(Pat, RefusedOrIgnoredSectionsChangeNothing) {
    struct Case {
        const char* what;
        Bytes sec;
        int want;
    };
    Bytes too_short = section(0x00, {0x00, 0x01, 0xC1, 0x00});  // section_length 8
    Case cases[] = {
        {"bad crc", section(0x00, pat_body(1, 0, 0, {{1, 0x100}}), false), -1},
        {"other table", section(0x02, pat_body(1, 0, 0, {{1, 0x100}})), -1},
        {"not current", section(0x00, pat_body(1, 0, 0, {{1, 0x100}}, false)), 0},
        {"below minimum length", too_short, -1},
        {"length beyond buffer", [] {
             auto s = section(0x00, pat_body(1, 0, 0, {{1, 0x100}}));
             s[2] += 4;  // claims 4 bytes more than the buffer holds
             return s;
         }(), -1},
    };
    for (auto& c : cases) {
        TsInfoBox t;
        EXPECT_EQ(tsParsePatDetail(t.get(), c.sec.data(), int(c.sec.size())), c.want) << c.what;
        // The comparison covers the whole struct, so a stray write to tsid or the section flags
        // fails as well as an added programme.
        TsInfo zero{};
        EXPECT_EQ(std::memcmp(t.get(), &zero, sizeof zero), 0) << c.what;
    }
    EXPECT_EQ(tsParsePatDetail(nullptr, cases[0].sec.data(), 10), -1);
}

// The first section fixes the transport stream id at 9, so the section with id 8 is ignored
// although its number is the missing one. Completion needs sections 0 and 1, which set bits 0 and
// 1 of section_number_flag: 1 | 2 = 3.
TEST(Pat, TwoSectionsCompleteTogetherAndRepeatsAddNothing) {
    TsInfoBox t;
    auto s0 = section(0x00, pat_body(9, 0, 1, {{1, 0x100}, {2, 0x200}}));
    auto s1 = section(0x00, pat_body(9, 1, 1, {{3, 0x300}}));
    auto other_ts = section(0x00, pat_body(8, 1, 1, {{4, 0x400}}));
    EXPECT_EQ(tsParsePatDetail(t.get(), s0.data(), int(s0.size())), 0);
    EXPECT_EQ(tsParsePatDetail(t.get(), s0.data(), int(s0.size())), 0);  // repeated
    EXPECT_EQ(t->progCount, 2);
    EXPECT_EQ(tsParsePatDetail(t.get(), other_ts.data(), int(other_ts.size())), 0);
    EXPECT_EQ(t->progCount, 2);
    EXPECT_EQ(tsParsePatDetail(t.get(), s1.data(), int(s1.size())), 1);
    EXPECT_EQ(t->progCount, 3);
    EXPECT_EQ(t->section_number_flag, 3);
}

// With last = 16, sections 0 to 15 and then 16 all arrive, and the table still must not report
// completion. The larger values also leave gaps.
TEST(Pat, ALongLastSectionNumberNeverCompletes) {
    for (unsigned last : {16u, 31u, 32u, 255u}) {
        TsInfoBox t;
        for (unsigned sn = 0; sn < 16; sn++) {
            auto s = section(0x00, pat_body(1, sn, last, {{sn + 1, 0x100 + sn}}));
            EXPECT_EQ(tsParsePatDetail(t.get(), s.data(), int(s.size())), 0) << last << " " << sn;
        }
        auto s = section(0x00, pat_body(1, last, last, {{99, 0x999}}));
        EXPECT_EQ(tsParsePatDetail(t.get(), s.data(), int(s.size())), 0) << last;
    }
}

// Fourteen streams are offered and the first twelve kept, so the last slot holds PID 0x100 + 11 =
// 0x10B. Only stream 1 has a descriptor; its copied length of 3 includes the tag and length bytes,
// and a stream without descriptors keeps a null pointer.
TEST(Pmt, FillsAtMost12StreamsWithTheirDescriptors) {
    std::vector<EsSpec> es;
    for (unsigned i = 0; i < 14; i++) es.push_back({0x1B, 0x100 + i, i == 1 ? Bytes{0x0A, 1, 'x'} : Bytes{}});
    auto s = section(0x02, pmt_body(5, 0x1FF, {0x09, 2, 0, 0}, es));
    ProgInfo p{};
    p.program_number = 5;
    EXPECT_EQ(tsParsePmtDetail(&p, s.data(), int(s.size())), 1);
    EXPECT_EQ(p.esCount, 12);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.pcrpid, 0x1FF);
    EXPECT_EQ(p.program_info_length, 4);
    EXPECT_EQ(p.esList[11].pid, 0x10B);
    EXPECT_EQ(p.esList[0].descriptor, nullptr);
    ASSERT_EQ(p.esList[1].descriptor_len, 3);
    EXPECT_EQ(p.esList[1].descriptor[2], 'x');
    // Parsing again replaces the copies (the leak checker sees the old one freed).
    EXPECT_EQ(tsParsePmtDetail(&p, s.data(), int(s.size())), 1);
    // This ProgInfo is not inside a TsInfoBox, so its descriptor copies are freed by hand.
    for (auto& e : p.esList) std::free(e.descriptor);
}

// A mask of only 12 bits would turn 0x1000 into 0 and 0x1ABC into 0xABC. The PID 0x0FFF shows the
// opposite: the reserved bits sent above it must not leak in.
TEST(Pmt, PidsUseAllThirteenBits) {
    auto s = section(0x02, pmt_body(5, 0x1ABC, {}, {{0x1B, 0x1000, {}}, {0x0F, 0x1FFE, {}}, {0x06, 0x0FFF, {}}}));
    ProgInfo p{};
    p.program_number = 5;
    ASSERT_EQ(tsParsePmtDetail(&p, s.data(), int(s.size())), 1);
    EXPECT_EQ(p.pcrpid, 0x1ABC);
    ASSERT_EQ(p.esCount, 3);
    EXPECT_EQ(p.esList[0].pid, 0x1000);
    EXPECT_EQ(p.esList[1].pid, 0x1FFE);
    EXPECT_EQ(p.esList[2].pid, 0x0FFF);
}

// One ProgInfo goes through all the cases, so the zero checks after the first three cover them
// together. Another programme or a section not yet current returns 0, a bad CRC -1.
TEST(Pmt, OtherProgrammeTruncatedOrMalformed) {
    ProgInfo p{};
    p.program_number = 5;
    auto other = section(0x02, pmt_body(6, 0x100, {}, {{2, 0x100, {}}}));
    EXPECT_EQ(tsParsePmtDetail(&p, other.data(), int(other.size())), 0);
    auto not_current = section(0x02, pmt_body(5, 0x100, {}, {{2, 0x100, {}}}, false));
    EXPECT_EQ(tsParsePmtDetail(&p, not_current.data(), int(not_current.size())), 0);
    auto bad_crc = section(0x02, pmt_body(5, 0x100, {}, {{2, 0x100, {}}}), false);
    EXPECT_EQ(tsParsePmtDetail(&p, bad_crc.data(), int(bad_crc.size())), -1);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.pcrpid, 0);
    EXPECT_EQ(p.esCount, 0);

    // An ES_info_length running past the loop: the entry is refused.
    auto s = section(0x02, pmt_body(5, 0x100, {}, {{2, 0x100, {}}, {3, 0x101, {0x0A, 1, 0}}}));
    // The entries start at offset 12 and the first takes 5 bytes, so the second begins at 17 and
    // the low byte of its ES_info_length is at 21.
    s[12 + 5 + 3 + 1] = 0x40;  // second entry claims 64 descriptor bytes
    // The CRC is worked out again over the patched bytes; otherwise the section would be refused
    // for its checksum and never reach the stream loop.
    auto crc = avcLib_CalculateCRC(s.data(), s.data() + s.size() - 4);
    for (int i = 0; i < 4; i++) s[s.size() - 4 + i] = std::uint8_t(crc >> (24 - 8 * i));
    testing::internal::CaptureStdout();
    // The broken loop returns 0, not -1, and leaves esCount and status at 0 even though the first
    // entry was already written. Readers must therefore go by the count.
    EXPECT_EQ(tsParsePmtDetail(&p, s.data(), int(s.size())), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "pmt parse break, out of ts packet range\n");
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.esCount, 0);
    EXPECT_EQ(p.esList[0].pid, 0x100);  // filled before the break

    // program_info_length beyond the section, and a section shorter than the fixed fields.
    auto pil = section(0x02, pmt_body(5, 0x100, {}, {}));
    // Low byte of program_info_length: it now claims 32 bytes where only the CRC follows.
    pil[11] = 0x20;
    crc = avcLib_CalculateCRC(pil.data(), pil.data() + pil.size() - 4);
    for (int i = 0; i < 4; i++) pil[pil.size() - 4 + i] = std::uint8_t(crc >> (24 - 8 * i));
    EXPECT_EQ(tsParsePmtDetail(&p, pil.data(), int(pil.size())), -1);
    // Seven body bytes plus the CRC give a section_length of 11, while the fixed fields and the
    // CRC need 13.
    auto tiny = section(0x02, {0, 5, 0xC1, 0, 0, 0xE1, 0});
    EXPECT_EQ(tsParsePmtDetail(&p, tiny.data(), int(tiny.size())), -1);
    EXPECT_EQ(tsParsePmtDetail(nullptr, tiny.data(), int(tiny.size())), -1);
}

TEST(Sdt, NamesBoundedAndOtherDescriptorsEndTheWalk) {
    TsInfoBox t;
    // The SDT is matched against the tsid and programme numbers a PAT would have stored, so they
    // are set by hand here.
    t->tsid = 0x55;
    t->progCount = 3;
    t->progList[0].program_number = 1;
    t->progList[1].program_number = 2;
    t->progList[2].program_number = 3;
    std::string forty(40, 'N');
    // A foreign descriptor of four data bytes stands before the service descriptor. The walk ends
    // there, so programme 2 stays unnamed.
    Bytes other_first{0x5F, 4, 0, 0, 0, 1};
    auto svc2 = service_descriptor("Prov2", "Two");
    other_first.insert(other_first.end(), svc2.begin(), svc2.end());
    auto s = section(0x42, sdt_body(0x55, {{1, service_descriptor("Provider One", forty)},
                                           {2, other_first},
                                           {7, service_descriptor("x", "unknown")},
                                           {3, service_descriptor("P3", "Three")}}));
    // Service 7 matches no programme and is passed over, yet service 3 after it still gets its
    // name.
    EXPECT_EQ(tsParseSdtDetail(t.get(), s.data(), int(s.size())), 1);
    const ProgInfo& p1 = t->progList[0];
    EXPECT_EQ(std::string(p1.prvd_name, p1.prvd_name_len), "Provider One");
    EXPECT_EQ(p1.svc_name_len, 32);
    EXPECT_EQ(std::string(p1.svc_name, 32), std::string(32, 'N'));
    // The terminator follows the 32 kept characters, so the name can also be read as a C string.
    EXPECT_EQ(p1.svc_name[32], 0);
    EXPECT_EQ(t->progList[1].svc_name_len, 0);
    EXPECT_EQ(std::string(t->progList[2].svc_name, t->progList[2].svc_name_len), "Three");
}

// Each refusal is told apart by return value and printed message together, as several checks share
// -1. A wrong table id is refused silently, since it has no message.
TEST(Sdt, ReturnCodesAndMessages) {
    TsInfoBox t;
    t->tsid = 0x55;
    struct Case {
        const char* what;
        Bytes sec;
        // Added to the buffer length passed in; -1 hides the last byte of a complete section.
        int len_delta;
        int want;
        const char* out;
    };
    Case cases[] = {
        {"other table", section(0x46, sdt_body(0x55, {})), 0, -1, ""},
        {"short buffer", section(0x42, sdt_body(0x55, {})), -1, -1, "tsParseSdtDetail 2\r\n"},
        {"bad crc", section(0x42, sdt_body(0x55, {}), false), 0, -2, "tsParseSdtDetail 3\r\n"},
        {"other ts", section(0x42, sdt_body(0x56, {})), 0, -1, "tsParseSdtDetail 4\r\n"},
        {"not current", section(0x42, sdt_body(0x55, {}, false)), 0, 0, "tsParseSdtDetail 5\r\n"},
        {"below minimum", section(0x42, {0, 0x55, 0xC1, 0, 0, 0, 1}), 0, -1, "tsParseSdtDetail 2\r\n"},
    };
    for (auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(tsParseSdtDetail(t.get(), c.sec.data(), int(c.sec.size()) + c.len_delta), c.want) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.what;
    }
}

TEST(Sdt, LoopsRunningPastTheSectionAreNotRead) {
    TsInfoBox t;
    t->tsid = 0x55;
    t->progCount = 2;
    t->progList[0].program_number = 1;
    t->progList[1].program_number = 2;
    // Service 2's descriptor loop length claims more than the section holds.
    auto body = sdt_body(0x55, {{1, service_descriptor("A", "One")}, {2, service_descriptor("B", "Two")}});
    // Offset of service 2 in the body: 8 fixed bytes, 5 of service 1's header and its 9-byte
    // descriptor make 22. Bytes 25 and 26 then hold the loop length, set to 0xFFF. The patch comes
    // before section() runs, so the CRC matches.
    std::size_t svc2 = 8 + 5 + service_descriptor("A", "One").size();
    body[svc2 + 3] = 0x80 | 0x0F;
    body[svc2 + 4] = 0xFF;
    // And a service descriptor whose name length runs past its descriptor.
    auto bad = service_descriptor("B", "Two");
    // In this 9-byte descriptor the name length is at index 5, just before the three letters of
    // "Two". It now claims 200.
    bad[bad.size() - 4] = 200;
    auto s = section(0x42, body);
    auto s2 = section(0x42, sdt_body(0x55, {{2, bad}}));
    // Both sections still return 1: an overlong inner length costs only the data it covers.
    // Programme 1 keeps its name, and the provider of programme 2, which lies before the bad
    // length, is still stored.
    EXPECT_EQ(tsParseSdtDetail(t.get(), s.data(), int(s.size())), 1);
    EXPECT_EQ(tsParseSdtDetail(t.get(), s2.data(), int(s2.size())), 1);
    EXPECT_EQ(std::string(t->progList[0].svc_name), "One");
    EXPECT_EQ(t->progList[1].svc_name_len, 0);
    EXPECT_EQ(std::string(t->progList[1].prvd_name), "B");
}

// The payload starts at 4 + 1 + 10 = 15. With the second argument 1, the byte there is taken as a
// pointer field of 3, so the section starts at 15 + 1 + 3 = 19; with 0 the payload stays at 15.
TEST(Packet, HeaderAdaptationFieldAndPointerField) {
    Bytes p = packet(0x1234 & 0x1FFF, {}, 0);
    p[1] |= 0x80 | 0x20;  // error and priority bits
    p[3] = 0xB7;          // scrambling 2, adaptation + payload, cc 7
    p[4] = 10;            // adaptation field length
    p[15] = 3;            // pointer field
    TsPkt t{};
    t.buf = p.data();
    tsParseBase(&t, 1);
    EXPECT_EQ(t.sync_byte, 0x47);
    EXPECT_EQ(t.transport_error_indicator, 1);
    EXPECT_EQ(t.payload_unit_start_indicator, 1);
    EXPECT_EQ(t.transport_priority, 1);
    EXPECT_EQ(t.PID, 0x1234);
    EXPECT_EQ(t.transport_scrambling_control, 2);
    EXPECT_EQ(t.adaptation_field_control, 3);
    EXPECT_EQ(t.continuity_counter, 7);
    EXPECT_EQ(t.adaptation_field_length, 10);
    EXPECT_EQ(t.adaptation_field, p.data() + 5);
    EXPECT_EQ(t.payload, p.data() + 19);
    EXPECT_EQ(t.payload_len, 188 - 19);
    tsParseBase(&t, 0);
    EXPECT_EQ(t.payload, p.data() + 15);

    // With no adaptation field the section starts at 5 + pointer, so 183 already lands on 188, the
    // end of the packet. The same TsPkt is used again, so the null also shows that the earlier
    // payload pointer is cleared.
    for (std::uint8_t ptr : {183, 200, 255}) {
        Bytes q = packet(0, {}, 0);
        q[4] = ptr;
        t.buf = q.data();
        tsParseBase(&t, 1);
        EXPECT_EQ(t.payload, nullptr) << int(ptr);
        EXPECT_EQ(t.payload_len, 0);
    }
    Bytes af_only = packet(0, {});
    af_only[3] = 0x20;
    // Adaptation field only: 5 + 183 = 188 fills the packet and leaves no payload.
    af_only[4] = 183;
    t.buf = af_only.data();
    tsParseBase(&t, 1);
    EXPECT_EQ(t.payload, nullptr);
}

// Known tags are packed from the low byte up, so 0x6A followed by 0x56 gives 0x566A and 0x0A is
// skipped. A subtitling descriptor replaces the value with its tag and language: 0x59, 'e', 'n',
// 'g' give 0x676E6559. The AC-3 answer depends on the stream type too: tag 0x6A counts on type
// 0x06 but not on 0x81 or 0x03.
TEST(Descriptors, Classification) {
    struct Case {
        Bytes loop;
        std::uint32_t tag;
        int type;
        int ac3;
    };
    Case cases[] = {
        {{0x0A, 4, 'e', 'n', 'g', 0, 0x6A, 1, 0, 0x56, 5, 'e', 'n', 'g', 9, 0}, 0x566A, 0x06, 1},
        {{0x6A, 1, 0, 0x59, 8, 'e', 'n', 'g', 0x10, 0, 1, 0, 1}, 0x676E6559, 0x06, 1},
        {{0x56, 5, 'e', 'n', 'g', 9, 0}, 0x56, 0x06, 0},  // teletext only
        {{0x7A, 0}, 0x7A, 0x06, 1},
        {{0x81, 0}, 0x81, 0x81, 1},
        {{0x05, 4, 'A', 'C', '-', '3'}, 0, 0x81, 0},
        {{0x81, 0}, 0x81, 0x87, 1},
        {{0x6A, 0}, 0x6A, 0x81, 0},
        {{0x6A, 0}, 0x6A, 0x03, 0},
        // four known tags end the walk before a fifth or a subtitling descriptor
        {{0x6A, 0, 0x81, 0, 0x87, 0, 0x7A, 0, 0x59, 3, 'a', 'b', 'c'}, 0x7A87816A, 0x06, 1},
        // a subtitling descriptor cut short reads only the bytes it has
        {{0x59, 1, 'e'}, 0x6559, 0x06, 0},
        {{0x59, 8, 'e'}, 0x6559, 0x06, 0},
        {{0x59}, 0x59, 0x06, 0},
    };
    for (auto& c : cases) {
        // Each loop lives in a block of its own size, so a read past it trips the checker.
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[c.loop.size()]);
        std::memcpy(copy.get(), c.loop.data(), c.loop.size());
        int n = int(c.loop.size());
        EXPECT_EQ(DescrptorTag(copy.get(), n), c.tag) << std::hex << c.tag;
        EXPECT_EQ(ac3DescrptorTag(copy.get(), c.type, n), c.ac3) << std::hex << c.tag;
    }
    // A null loop yields 0 even when the length given is not zero.
    EXPECT_EQ(DescrptorTag(nullptr, 4), 0u);
    EXPECT_EQ(ac3DescrptorTag(nullptr, 6, 4), 0);
}

// --- the fixtures: programmes, PIDs, types and names as ffprobe reports them

struct Parsed {
    TsInfoBox info;
    std::vector<Bytes> sections;  // every PSI section start met, for truncation tests
};

// Makes three passes over the file: the PAT supplies the PMT PIDs, and the SDT needs the tsid and
// programmes, wherever the tables lie in the stream. The result goes out through a reference
// because ASSERT_EQ works only in a function returning void.
void parse_file(const std::string& name, Parsed& out) {
    auto ts = r582::vectors::read_file(name);
    ASSERT_EQ(ts.size() % 188, 0u) << name;
    TsInfo* t = out.info.get();
    for (int pass = 0; pass < 3; pass++) {
        for (std::size_t off = 0; off < ts.size(); off += 188) {
            TsPkt pkt{};
            pkt.buf = ts.data() + off;
            if (pass == 0) tsParsePATFunction(t, &pkt);
            if (pass == 1) tsParsePMTFunction(t, &pkt);
            if (pass == 2) tsParseSDTFunction(t, &pkt);
            std::uint16_t pid = tsGetPid(pkt.buf);
            // The PAT travels on PID 0 and the SDT on 0x11; PMT PIDs come from the programme list,
            // which is complete by the last pass.
            bool psi_pid = pid == 0 || pid == 0x11;
            for (int i = 0; i < t->progCount; i++) psi_pid = psi_pid || pid == t->progList[i].pmtpid;
            if (pass == 2 && psi_pid) {
                // Skips the pointer field, so the copy begins at table_id. It runs to the end of
                // the packet and may hold stuffing after the section. Repeats are stored once.
                tsParseBase(&pkt, 1);
                Bytes sec(pkt.payload, pkt.payload + pkt.payload_len);
                if (pkt.payload_unit_start_indicator && pkt.payload != nullptr &&
                    std::find(out.sections.begin(), out.sections.end(), sec) == out.sections.end())
                    out.sections.push_back(sec);
            }
        }
    }
}

class Fixture : public testing::TestWithParam<const char*> {};

TEST_P(Fixture, MatchesFfprobe) {
    std::string name = GetParam();
    Parsed p;
    parse_file(name, p);
    auto want = r582::vectors::read_flat(name + ".expect");
    ASSERT_FALSE(want.empty());
    TsInfo* t = p.info.get();
    EXPECT_EQ(t->status, TS_PAT_DONE | TS_PMT_DONE | TS_SDT_DONE);
    // The listing holds no count that is used here, so consecutive indexes are probed until one is
    // absent.
    int n = 0;
    while (want.count("programs.program." + std::to_string(n) + ".program_id")) n++;
    ASSERT_EQ(t->progCount, n);
    for (int i = 0; i < n; i++) {
        std::string k = "programs.program." + std::to_string(i) + ".";
        const ProgInfo& prog = t->progList[i];
        EXPECT_EQ(prog.program_number, std::stoi(want[k + "program_id"]));
        EXPECT_EQ(prog.pmtpid, std::stoi(want[k + "pmt_pid"]));
        EXPECT_EQ(prog.pcrpid, std::stoi(want[k + "pcr_pid"]));
        EXPECT_EQ(prog.status, 1);
        std::string svc = want[k + "tags.service_name"], prv = want[k + "tags.service_provider"];
        // The parser keeps at most 32 bytes of a name, so the expected text is cut to match.
        EXPECT_EQ(std::string(prog.svc_name, prog.svc_name_len), svc.substr(0, 32));
        EXPECT_EQ(std::string(prog.prvd_name, prog.prvd_name_len), prv.substr(0, 32));
        // Fatal on a mismatch, because the loop below uses the count to index both sides.
        ASSERT_EQ(prog.esCount, std::stoi(want[k + "nb_streams"]));
        for (int e = 0; e < prog.esCount; e++) {
            std::string ks = k + "streams.stream." + std::to_string(e) + ".";
            const EsInfo& es = prog.esList[e];
            // The id is written in hexadecimal; stoi with base 16 accepts a 0x prefix.
            EXPECT_EQ(es.pid, std::stoi(want[ks + "id"], nullptr, 16));
            std::string tag = want[ks + "codec_tag_string"], codec = want[ks + "codec_name"];
            // A tag such as "[27][0][0][0]" gives the stream type: stoi reads 27 and stops at the
            // bracket. Tags in other forms are not compared.
            if (tag.size() > 2 && tag[0] == '[') {
                EXPECT_EQ(es.stream_type, std::stoi(tag.substr(1)));
            }
            // AC-3 is marked by stream type 0x81 or by its descriptor on private data.
            bool ac3 = ac3DescrptorTag(es.descriptor, es.stream_type, es.descriptor_len) ||
                       es.stream_type == 0x81;
            // Compared both ways, so a stream of another codec taken for AC-3 fails too.
            EXPECT_EQ(ac3, codec == "ac3") << ks;
        }
    }
}

TEST_P(Fixture, EveryTruncatedSectionIsRefused) {
    Parsed p;
    parse_file(GetParam(), p);
    // Guards against a run that collected too little and would pass without testing much.
    ASSERT_GE(p.sections.size(), 3u);
    for (const auto& full : p.sections) {
        // The 12-bit section_length plus the 3 bytes before its count: a length of 25 makes 28
        // bytes, cut at 0 to 27.
        int len = ((full[1] & 0x0F) << 8 | full[2]) + 3;
        // The section must fit in its first packet, or the copies below would read past the stored
        // bytes.
        ASSERT_LE(std::size_t(len), full.size());
        for (int cut = 0; cut < len; cut++) {
            // A buffer of exactly the cut length, so reads past it are caught.
            std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[std::size_t(cut)]);
            std::memcpy(buf.get(), full.data(), std::size_t(cut));
            TsInfoBox t;
            ProgInfo prog{};
            // Bytes 3 and 4 hold the programme number of a PMT. Setting it here keeps the section
            // from being passed over as another programme's, which would return 0 instead of -1.
            prog.program_number = std::uint16_t(full.size() > 4 ? full[3] << 8 | full[4] : 0);
            // The SDT parser prints on refusal; capturing keeps hundreds of cuts out of the test
            // log.
            testing::internal::CaptureStdout();
            int r = full[0] == 0    ? tsParsePatDetail(t.get(), buf.get(), cut)
                    : full[0] == 2  ? tsParsePmtDetail(&prog, buf.get(), cut)
                                    : tsParseSdtDetail(t.get(), buf.get(), cut);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(r, -1) << int(full[0]) << " cut " << cut;
            EXPECT_EQ(t->progCount, 0);
            EXPECT_EQ(prog.status, 0);
        }
    }
}

// Runs both fixture tests once for each listed stream file.
INSTANTIATE_TEST_SUITE_P(Ts, Fixture,
                         testing::ValuesIn(r582::vectors::kTransportStreams));

}  // namespace
