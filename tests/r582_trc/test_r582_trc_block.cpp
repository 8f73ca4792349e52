// Defaults of the card parameter block and its XML file.
#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/chassis/chassis_sim.h"
#include "platform/common/fileroot.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_xml.h"
#include "tests/r582_trc/block_slot.h"

namespace {

using r582::chassis::console_text;

using r582::test::Slot;
using r582::test::write_gz;
using Block = r582::test::BlockTest;

// Adds little-endian 32-bit words, wrapping at 2^32. The words are put together from bytes, so the
// result does not depend on the host's byte order or on the alignment of p.
std::uint32_t words_sum(const void* p, std::size_t words) {
    std::uint32_t s = 0;
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < words; ++i) s += r582::load_u32(b + 4 * i, r582::WordOrder::little);
    return s;
}

// The stored checksum: the word sum with checkSum taken as 0.
template <class S> bool sealed(const S& s) {
    // Works on a copy because the sum was taken before it was stored in the head. The bytes are
    // encoded in a fixed order first, and paramLen, which must not exceed the structure's size,
    // says how many of them count.
    S copy = s;
    copy.head.checkSum = 0;
    std::uint8_t buf[sizeof(S)];
    r582::r582_encode(copy, buf, r582::WordOrder::little);
    return words_sum(buf, s.head.paramLen / 4) == s.head.checkSum;
}

// Identities derive from the global port, 24 * slot + port. For slot 2 port 3 that is 51: the
// programme is 51 + 1 = 52, and PIDs start from 32 * 51 = 1632, with the PMT at +48, the PCR at
// +49, the video at +50 and the PiP at +55.
TEST_F(Block, DefaultsFollowSlotAndPort) {
    Slot s2(2);
    const R582CardParamT& b = *s2.block;
    EXPECT_EQ(b.cardType, 0x81);
    EXPECT_EQ(b.version, 16);
    // This slotNo stays 0 for every slot in the defaults; the slot's real number is in
    // cardSysParam, checked further down.
    EXPECT_EQ(b.slotNo, 0);
    // slot 2, port 3: global port 51
    const auto& pr = b.psiInfo[3].program[0];
    EXPECT_EQ(pr.program_number, 52);
    EXPECT_EQ(pr.program_map_PID, 1680);
    EXPECT_EQ(pr.PCR_PID, 1681);
    EXPECT_EQ(pr.track[0].elementary_PID, 1682);
    EXPECT_EQ(pr.track[0].stream_type, 27);
    EXPECT_EQ(pr.track[9].elementary_PID, 1687);
    EXPECT_EQ(pr.track[1].enable, 1);
    EXPECT_EQ(pr.track[2].enable, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pr.server_name), pr.server_name_length), "ENC52");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pr.server_provider), pr.server_provider_length), "QNR");
    EXPECT_EQ(b.psiparamstore[3].stAud1Pid, 1684u);
    EXPECT_EQ(b.psiCurStore[3].server_name_length, 5u);
    const auto& pp = b.params.port_param[3];
    EXPECT_EQ(pp.IpsndParams.tsPipPid, 1687u);
    EXPECT_EQ(pp.StatmuxParams.statmuxPort, 52u);
    EXPECT_EQ(pp.TsRcvParams.src_info[5], 3u);
    EXPECT_EQ(pp.AudParams[2].head.index, 2u);
    EXPECT_EQ(pp.AudParams[0].audEncOnoff, 3u);
    EXPECT_EQ(pp.AudParams[0].audTargetLoudness, -10);
    EXPECT_EQ(pp.LogoParams.logoPosY[5], 250);
    EXPECT_EQ(b.params.cardSysParam.slotNo, 2u);
    EXPECT_EQ(b.params.cardSysParam.reserve1, 1u);
    // ES list entries take the video PID plus their own index, here 1682 + 19. Entry 4 still has
    // 0, while the next test finds entry 5 already filled.
    EXPECT_EQ(b.card_es_info[3].es_info_param[19].pass_dst_pid, 1632 + 50 + 19);
    EXPECT_EQ(b.card_es_info[3].es_info_param[4].pass_dst_pid, 0);
    EXPECT_EQ(b.oPara[3].Interval[11], 300);
    EXPECT_EQ(b.oPara[3].psiPkt[511].psiType, 0xFF);
    EXPECT_EQ(b.oPara[3].byPassPara.in_logic_port, 0xFFFF);
}

// Checks the first and the last port of the chassis and that the copies of an identity agree,
// since the programme, both stores, the TS send block and the statmux block each keep their own.
// Slot 5 port 23 is global port 143: programme 144, PMT PID 32 * 143 + 48 = 4624.
TEST_F(Block, IdentitiesOfPortsAcrossSlots) {
    // {slot, port, programme, PMT PID, PCR PID, video PID, PiP PID, name}
    struct Case { int slot, port; unsigned prog, pmt, pcr, vid, pip; const char* name; };
    const Case cases[] = {
        {0, 0, 1, 48, 49, 50, 55, "ENC1"},
        {1, 0, 25, 816, 817, 818, 823, "ENC25"},
        {5, 23, 144, 4624, 4625, 4626, 4631, "ENC144"},
    };
    for (const Case& c : cases) {
        Slot s(c.slot);
        const R582CardParamT& b = *s.block;
        const auto& pr = b.psiInfo[c.port].program[0];
        const auto& pp = b.params.port_param[c.port];
        EXPECT_EQ(pr.program_number, c.prog) << c.name;
        EXPECT_EQ(pr.program_map_PID, c.pmt) << c.name;
        EXPECT_EQ(pr.PCR_PID, c.pcr) << c.name;
        EXPECT_EQ(pr.track[0].elementary_PID, c.vid) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pr.server_name), pr.server_name_length), c.name);
        EXPECT_EQ(b.psiparamstore[c.port].program_map_PID_st, c.pmt) << c.name;
        EXPECT_EQ(b.psiCurStore[c.port].video_pid, c.vid) << c.name;
        EXPECT_EQ(pp.IpsndParams.tsPcrPid, c.pcr) << c.name;
        EXPECT_EQ(pp.IpsndParams.tsPipPid, c.pip) << c.name;
        EXPECT_EQ(pp.StatmuxParams.statmuxPort, c.prog) << c.name;
        EXPECT_EQ(b.card_es_info[c.port].es_info_param[5].pass_dst_pid, c.vid + 5) << c.name;
        EXPECT_EQ(b.params.cardSysParam.slotNo, unsigned(c.slot)) << c.name;
    }
    // a multi-screen port of slot 3: renditions numbered from 24 x 3 + 6 x 20 + 2
    Slot s3(3);
    // Rendition k has programme number M + 1 + k and PMT PID 32 * M + 56 + 5 * k, with M = 24 *
    // slot + 6 * port. Here M is 192, so k = 1 gives 194 and 6205, and k = 5 has its video PID at
    // 6144 + 58 + 25 = 6227.
    const auto& q1 = s3.block->psiInfo[20].program[1];
    const auto& q5 = s3.block->psiInfo[20].program[5];
    EXPECT_EQ(q1.program_number, 194);
    EXPECT_EQ(q1.program_map_PID, 6205);
    // The PCR PID is that of the port itself, 32 * 92 + 49 for global port 92, and not one derived
    // from the rendition.
    EXPECT_EQ(q1.PCR_PID, 2993);
    EXPECT_EQ(q5.program_number, 198);
    EXPECT_EQ(q5.track[0].elementary_PID, 6227);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(q5.server_name), q5.server_name_length), "ENC198");
}

// Renditions occupy programmes 1 to 5, after the port's own programme 0. Their video PIDs are
// stored twice, in the programme's first track and in the TS send block, where the index is one
// lower.
TEST_F(Block, MultiScreenPortsGetFiveProgrammes) {
    Slot s0(0);
    const R582CardParamT& b = *s0.block;
    for (unsigned k = 1; k <= 5; ++k) {
        const auto& q = b.psiInfo[4].program[k];
        EXPECT_EQ(q.program_number, 25 + k);
        EXPECT_EQ(q.program_map_PID, 824 + 5 * k);
        EXPECT_EQ(q.PCR_PID, 32 * 4 + 49);
        EXPECT_EQ(q.track[0].elementary_PID, 826 + 5 * k);
        EXPECT_EQ(b.params.port_param[4].IpsndParams.multiScreenVideoPid[k - 1], 826 + 5 * k);
    }
    // Port 5 is not a multi-screen port, so its further programmes and rendition PIDs stay 0.
    EXPECT_EQ(b.psiInfo[5].program[1].program_number, 0);
    EXPECT_EQ(b.params.port_param[5].IpsndParams.multiScreenVideoPid[0], 0u);
}

// Blocks carry a head with an id, a length, an index and a checksum over paramLen bytes. The
// checksum belongs to the moment it was taken, so filling fields afterwards leaves it out of step
// with the contents.
TEST_F(Block, BlockHeadersAndChecksums) {
    Slot s1(1);
    const r582_sys_param_t& img = s1.block->params;
    EXPECT_EQ(img.head.paramId, 0x0A010000u);
    // taken over the image while it was still empty
    EXPECT_EQ(img.head.checkSum, 0x0A010000u + 53828u);
    EXPECT_TRUE(sealed(img.SysStat));
    EXPECT_TRUE(sealed(img.cardSysParam));
    EXPECT_EQ(img.cardSysParam.head.paramLen, 216u);
    for (int p : {0, 7, 23}) {
        const auto& pp = img.port_param[p];
        EXPECT_EQ(pp.VidParams.head.paramId, 0x0A030000u);
        EXPECT_EQ(pp.VidParams.head.index, unsigned(p));
        EXPECT_TRUE(sealed(pp.CtlParams));
        EXPECT_TRUE(sealed(pp.VidParams));
        EXPECT_TRUE(sealed(pp.AudParams[3]));
        EXPECT_TRUE(sealed(pp.TsRcvParams));
        EXPECT_TRUE(sealed(pp.LogoParams));
        EXPECT_TRUE(sealed(pp.StatmuxParams));
        EXPECT_TRUE(sealed(pp.MultiScreenParams));
    }
    // the TS send block is summed before the rendition PIDs are written
    EXPECT_TRUE(sealed(img.port_param[1].IpsndParams));
    // Port 0 has renditions and port 1 has none, so only port 0's block changed after its sum was
    // taken.
    EXPECT_FALSE(sealed(img.port_param[0].IpsndParams));
}

// Output parameters must be byte for byte equal between slots, while programme numbers move on by
// 24 for each slot.
TEST_F(Block, TwoSlotsDifferOnlyInSlotFields) {
    Slot a(0), b(1);
    EXPECT_NE(std::memcmp(a.block.get(), b.block.get(), sizeof(R582CardParamT)), 0);
    // iPara and oPara do not depend on the slot
    EXPECT_EQ(std::memcmp(a.block->oPara, b.block->oPara, sizeof a.block->oPara), 0);
    EXPECT_EQ(b.block->psiInfo[0].program[0].program_number, 25);
}

// Slot 0's file loaded over the defaults gives `b` again.
::testing::AssertionResult loads_back(const R582CardParamT& b) {
    // Starts from the defaults and not from b, so a field that was not saved or not loaded shows
    // up as a difference. The block is large, so it goes on the heap.
    auto back = std::make_unique<R582CardParamT>();
    std::memcpy(back.get(), &R582DefaultParameter, sizeof *back);
    // fields that have no node keep the memory's contents
    std::memcpy(&back->psiCurStore, &b.psiCurStore, sizeof b.psiCurStore);
    if (xmlLoadCardPara(0, back.get()) != 0) return ::testing::AssertionFailure() << "load failed";
    // Compares every byte, padding included. That works because both blocks began as copies of the
    // same defaults.
    if (std::memcmp(back.get(), &b, sizeof b) != 0) return ::testing::AssertionFailure() << "block differs";
    return ::testing::AssertionSuccess();
}

// The changed fields sit at the far ends of what is stored: the last entry within a count, the
// last byte of an array and the last port.
TEST_F(Block, SaveThenLoadGivesTheSameBlock) {
    Slot s(0);
    R582CardParamT& b = *s.block;
    // Values of every kind, including counted sub-nodes and signed fields.
    b.oPara[2].pidMapNum = 3;
    b.oPara[2].pidMap[2].src_logic_port = 0xFFFFFFFF;
    b.oPara[2].pidMap[1].dst_pid = 0x1FFE;
    b.oPara[2].xml_psiPkt_length = 2;
    b.oPara[2].psiPkt[1].psiType = 1;
    b.oPara[2].psiPkt[1].psiData[187] = 0xAB;
    b.card_es_info[1].es_info_param[7].pass_delay = -300;
    b.params.port_param[9].VidParams.vidInputPcrAdjust = -12345;
    // Index 100 lies far behind the end of any default name, so this byte survives only if the
    // array is stored whole and not cut at the name's length.
    b.psiInfo[5].program[3].server_name[100] = 0xC4;  // GBK byte
    b.iPara[23].filter[1023] = 7;
    b.params.SysStat.temperature1 = -4;
    ASSERT_EQ(para_save(0), 0);
    EXPECT_TRUE(loads_back(b));
}

// Shows that the largest content of a port, 1024 map entries, 512 packets and ten full programmes,
// still passes the size limits of both save and load.
TEST_F(Block, PortFilledToCapacityRoundTrips) {
    // Every counted array of a port at its capacity, every byte array full.
    Slot s(0);
    R582CardParamT& b = *s.block;
    r582_out_para_t& o = b.oPara[0];
    o.pidMapNum = R582_PID_MAP_NUM;
    o.xml_psiPkt_length = R582_PSI_PKT_NUM;
    // Each entry gets a value of its own, so entries loaded into the wrong place are noticed. The
    // largest, 1023 * 77777, still fits 32 bits.
    for (int i = 0; i < R582_PID_MAP_NUM; ++i) o.pidMap[i].src_logic_port = std::uint32_t(i) * 77777u;
    // Fills run from 1 to 251 and are never zero. As 251 is no power of two, packets 256 apart
    // differ as well: packet 0 is filled with 1 and packet 256 with 6.
    for (int i = 0; i < R582_PSI_PKT_NUM; ++i) std::memset(o.psiPkt[i].psiData, i % 251 + 1, 188);
    for (auto& pr : b.psiInfo[0].program) {
        pr.program_info_length = 1024;
        std::memset(pr.program_info, 0x5A, 1024);
        pr.track_count = 10;
        for (auto& t : pr.track) {
            t.ES_info_length = 1024;
            std::memset(t.ES_info, 0xA5, 1024);
        }
    }
    ASSERT_EQ(para_save(0), 0);
    EXPECT_TRUE(loads_back(b));
}

// Looks at the file with outside tools, so the format is proved apart from the loader that belongs
// to it.
TEST_F(Block, FileIsGzipXmlWithTheRootNode) {
    Slot s(0);
    // Gives port 1 three entries while the other ports keep none, so the file shows both a filled
    // pidMap and the empty element looked for below.
    s.block->oPara[1].pidMapNum = 3;
    ASSERT_EQ(para_save(0), 0);
    std::string f = r582::chassis::xml_file_path(0);
    // File names count cards from 1, so slot 0 is stored as card1.
    EXPECT_NE(f.find("/tffs0/para/card1.xml.gz"), std::string::npos);
    // The status of a shell pipeline is that of its last command, so 0 here means xmllint accepted
    // the text.
    EXPECT_EQ(std::system(("zcat '" + f + "' | xmllint --noout - 2>/dev/null").c_str()), 0);
    std::string first = "zcat '" + f + "' | xmllint --xpath 'name(/*)' - 2>/dev/null";
    FILE* p = popen(first.c_str(), "r");
    char buf[64] = {};
    ASSERT_TRUE(p);
    std::fgets(buf, sizeof buf, p);
    pclose(p);
    // The root name has 17 characters; cutting there drops the line end that xmllint prints.
    EXPECT_EQ(std::string(buf).substr(0, 17), "xmlR582CardParamT");
    EXPECT_EQ(std::system(("zcat '" + f + "' | grep -q '<pidMap/>'").c_str()), 0);
    // count 1 still has its element child; all ten programmes are written
    EXPECT_EQ(std::system(("zcat '" + f + "' | xmllint --xpath "
                           "'count(/xmlR582CardParamT/params/idx0/cardSysParam/idx0)=1 and "
                           "count(/xmlR582CardParamT/psiInfo/idx0/program/*)=10 and "
                           "count(/xmlR582CardParamT/oPara/idx1/pidMap/*)=3 and "
                           "/xmlR582CardParamT/oPara/idx1/pidMap/idx2/src_pid=\"0xFFFF\"' - | grep -q true")
                              .c_str()),
              0);
}

// A loader that leaned on the exact bytes of its own compressor would fail on files packed again
// at other levels.
TEST_F(Block, RecompressedFilesLoad) {
    Slot s(0);
    s.block->params.port_param[0].VidParams.vidEncBitRate = 777;
    ASSERT_EQ(para_save(0), 0);
    std::string f = r582::chassis::xml_file_path(0);
    for (const char* level : {"-1", "-9"}) {
        // Goes through a second name because the shell empties the target of a redirection before
        // zcat could read it.
        ASSERT_EQ(std::system(("zcat '" + f + "' | gzip " + level + " > '" + f + ".x' && mv '" + f + ".x' '" + f +
                               "'").c_str()),
                  0);
        // Wipes the 777 from memory, so that the value checked below can only come from the file.
        R582XmlLoadDefaultParam(0, s.block.get());
        ASSERT_EQ(xmlLoadCardPara(0, s.block.get()), 0) << level;
        EXPECT_EQ(s.block->params.port_param[0].VidParams.vidEncBitRate, 777u) << level;
    }
}

// Loading lays the file over what the block already holds. A caller must therefore fill in the
// defaults first, as a short file sets just the fields it names.
TEST_F(Block, MissingNodesKeepDefaults) {
    Slot s(0);
    ASSERT_EQ(para_save(0), 0);
    write_gz(r582::chassis::xml_file_path(0),
             "<xmlR582CardParamT><version>16</version><params><idx0><port_param><idx1><VidParams><idx0>"
             "<vidEncBitRate>5000000</vidEncBitRate></idx0></VidParams></idx1></port_param></idx0></params>"
             "</xmlR582CardParamT>");
    ASSERT_EQ(xmlLoadCardPara(0, s.block.get()), 0);
    EXPECT_EQ(s.block->params.port_param[1].VidParams.vidEncBitRate, 5000000u);
    R582CardParamT& b = *s.block;
    // Puts the one loaded field back to its default, after which the whole block must equal the
    // defaults again.
    b.params.port_param[1].VidParams.vidEncBitRate = R582DefaultParameter.params.port_param[1].VidParams.vidEncBitRate;
    EXPECT_EQ(std::memcmp(&b, &R582DefaultParameter, sizeof b), 0);
}

// A count in the file may exceed its array, but the loader stores at most the capacity. Later code
// that loops up to the stored count then stays inside the array.
TEST_F(Block, CountsBeyondTheArrayAreClamped) {
    Slot s(0);
    // Entry 1023 is the last real one and must still be read with a count of 5000. The programme
    // info text stands for 1100 bytes of 0xAA, 76 more than the array takes.
    write_gz(r582::chassis::xml_file_path(0),
             "<xmlR582CardParamT><oPara><idx0><pidMapNum>5000</pidMapNum><pidMap><idx1023><dst_pid>0x22</dst_pid>"
             "</idx1023></pidMap></idx0></oPara><psiInfo><idx0><program><idx0><track_count>200</track_count>"
             "<server_name>41424344454647</server_name><program_info>" +
                 std::string(2 * 1100, 'A') +
                 "</program_info><server_name_length>250</server_name_length>"
                 "<track><idx0><ES_info_length>4000</ES_info_length></idx0></track></idx0></program></idx0>"
                 "</psiInfo><card_es_info><idx0><es_info_param><idx0><es_info_length>1000</es_info_length>"
                 "</idx0></es_info_param></idx0></card_es_info></xmlR582CardParamT>");
    ASSERT_EQ(xmlLoadCardPara(0, s.block.get()), 0);
    EXPECT_EQ(s.block->oPara[0].pidMapNum, 1024u);
    EXPECT_EQ(s.block->oPara[0].pidMap[1023].dst_pid, 0x22);
    EXPECT_EQ(s.block->psiInfo[0].program[0].track_count, 10);
    // The array is filled to its last byte and the surplus is dropped, so the data behind it keeps
    // its default, as the next check shows.
    EXPECT_EQ(s.block->psiInfo[0].program[0].program_info[1023], 0xAA);
    EXPECT_EQ(s.block->psiInfo[0].program[0].track[0].stream_type, 27);  // next field intact
    // lengths of byte arrays, also where the length row follows its array
    EXPECT_EQ(s.block->psiInfo[0].program[0].server_name_length, 188);
    EXPECT_EQ(s.block->psiInfo[0].program[0].track[0].ES_info_length, 1024);
    EXPECT_EQ(s.block->card_es_info[0].es_info_param[0].es_info_length, 188u);
    // The message names the node, the count found and the limit, so the cause can be traced from
    // the console.
    EXPECT_NE(console_text().find("pidMap count 5000 above 1024"), std::string::npos);
    EXPECT_NE(console_text().find("clamped"), std::string::npos);
    // and the clamped count saves back within the array
    EXPECT_EQ(para_save(0), 0);
}

// One unreadable value costs only that value: the load still returns 0 and the field keeps its
// default.
TEST_F(Block, ValuesThatDoNotReadKeepWhatWasThere) {
    // Text that is not a value of the row's type leaves the field as it was.
    struct Case { const char* node; const char* text; };
    // In turn: a digit that is not hex, two numbers in one node, no text, 2^32 as the first value
    // beyond 32 bits, and a sign without digits.
    const Case cases[] = {
        {"vidEncBitRate", "0x1G"},       {"vidEncBitRate", "12 13"},  {"vidEncBitRate", ""},
        {"vidEncBitRate", "4294967296"}, {"vidEncGopLen", "-"},
    };
    for (const Case& c : cases) {
        Slot s(0);
        write_gz(r582::chassis::xml_file_path(0),
                 std::string("<xmlR582CardParamT><params><idx0><port_param><idx0><VidParams><idx0><") + c.node + ">" +
                     c.text + "</" + c.node + "></idx0></VidParams></idx0></port_param></idx0></params>"
                     "<psiInfo><idx0><program><idx0><server_name>414</server_name><PCR_PID>70000</PCR_PID>"
                     "</idx0></program></idx0></psiInfo></xmlR582CardParamT>");
        ASSERT_EQ(xmlLoadCardPara(0, s.block.get()), 0);
        EXPECT_EQ(std::memcmp(s.block.get(), &R582DefaultParameter, sizeof(R582CardParamT)), 0) << c.text;
    }
}

// A file that cannot be used as a whole leaves the block untouched. The comparisons after each
// load show that no part of it is applied before the whole has been accepted.
TEST_F(Block, DamagedFilesAreReportedAndDefaultsStay) {
    Slot s(0);
    // Saves a value other than the default, so that anything taken over from the half file would
    // show in the comparison.
    s.block->params.port_param[0].VidParams.vidEncBitRate = 123;
    ASSERT_EQ(para_save(0), 0);
    std::string f = r582::chassis::xml_file_path(0);
    struct stat st{};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // Half of a gzip file still has a valid start, so the damage appears only while it is being
    // unpacked.
    ASSERT_EQ(truncate(f.c_str(), st.st_size / 2), 0);
    R582XmlLoadDefaultParam(0, s.block.get());
    // Takes away the text printed so far, so that the message found next belongs to this load.
    r582::chassis::console_take();
    EXPECT_NE(xmlLoadCardPara(0, s.block.get()), 0);
    EXPECT_NE(console_text().find("damaged"), std::string::npos);
    EXPECT_EQ(std::memcmp(s.block.get(), &R582DefaultParameter, sizeof(R582CardParamT)), 0);

    std::ofstream(f) << "not a file at all";
    EXPECT_NE(xmlLoadCardPara(0, s.block.get()), 0);
    write_gz(f, "<other/>");
    r582::chassis::console_take();
    EXPECT_NE(xmlLoadCardPara(0, s.block.get()), 0);
    EXPECT_NE(console_text().find("root"), std::string::npos);
    // a small file that inflates without end is not read whole
    ASSERT_EQ(std::system(("head -c 70000000 /dev/zero | gzip -1 > '" + f + "'").c_str()), 0);
    r582::chassis::console_take();
    EXPECT_NE(xmlLoadCardPara(0, s.block.get()), 0);
    EXPECT_NE(console_text().find("too large"), std::string::npos);
    EXPECT_EQ(std::memcmp(s.block.get(), &R582DefaultParameter, sizeof(R582CardParamT)), 0);
    // nor one whose entities expand without end
    std::string bomb = r582::test::billion_laughs_dtd() + "<xmlR582CardParamT><version>&e9;</version></xmlR582CardParamT>";
    write_gz(f, bomb);
    r582::chassis::console_take();
    EXPECT_NE(xmlLoadCardPara(0, s.block.get()), 0);
    EXPECT_NE(console_text().find("damaged"), std::string::npos);
    // After five kinds of bad file the block still equals the defaults.
    EXPECT_EQ(std::memcmp(s.block.get(), &R582DefaultParameter, sizeof(R582CardParamT)), 0);
}

// A save may replace the old file only once the new one is complete, so a break halfway leaves the
// last good file in place.
TEST_F(Block, CutDuringSaveKeepsThePreviousFile) {
    Slot s(0);
    s.block->params.port_param[0].VidParams.vidEncBitRate = 111;
    ASSERT_EQ(para_save(0), 0);
    s.block->params.port_param[0].VidParams.vidEncBitRate = 222;
    // The cut applies to one save: the later one succeeds without its being taken back.
    r582::chassis::set_save_cut(2000);
    EXPECT_NE(para_save(0), 0);
    // The block in memory still holds 222, so it is reset before loading; the 111 then has to come
    // from the file.
    R582XmlLoadDefaultParam(0, s.block.get());
    ASSERT_EQ(xmlLoadCardPara(0, s.block.get()), 0);
    EXPECT_EQ(s.block->params.port_param[0].VidParams.vidEncBitRate, 111u);
    // the next save completes and replaces it
    s.block->params.port_param[0].VidParams.vidEncBitRate = 333;
    ASSERT_EQ(para_save(0), 0);
    R582XmlLoadDefaultParam(0, s.block.get());
    ASSERT_EQ(xmlLoadCardPara(0, s.block.get()), 0);
    EXPECT_EQ(s.block->params.port_param[0].VidParams.vidEncBitRate, 333u);
}

// Handlers check the node's name against their row before they read or write, so a row paired with
// the wrong node returns -1 and does not fill its field from foreign data.
TEST_F(Block, HandlerRefusesANodeOfAnotherName) {
    // The row's handler is given a node named otherwise: -1, nothing read.
    const R582XmlTagRow& ports = xmlR582SystemParamT[4];
    ASSERT_STREQ(ports.name, "port_param");
    xmlNodePtr other = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("SysStat"));
    Slot s(0);
    EXPECT_EQ(ports.parse(other, ports.count, &s.block->params.port_param, &ports, nullptr), -1);
    EXPECT_EQ(ports.make(other, ports.count, &s.block->params.port_param, &ports, nullptr), -1);
    xmlNodePtr right = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("port_param"));
    // The count passed in rules over the row's own, so two elements are made, idx0 and idx1, out
    // of the 24 ports.
    EXPECT_EQ(ports.make(right, 2, &s.block->params.port_param, &ports, nullptr), 0);
    EXPECT_TRUE(xmlGetNodeByName(right, "idx1"));
    EXPECT_FALSE(xmlGetNodeByName(right, "idx2"));
    // Neither node belongs to a document, so nothing else will free them.
    xmlFreeNode(other);
    xmlFreeNode(right);
}

// Checks the offsets in the tables against the structure sizes. A row that reached past its
// element would make the loader write over the neighbouring data.
TEST_F(Block, TablesCoverTheRowsOfTheirStructures) {
    // Every scalar row lies inside its element; sdiClc16Line follows the
    // 20 values of sdiVerActive.
    struct T { const R582XmlTagRow* t; int rows; std::uint32_t size; };
    const T tables[] = {{xmlR582SysStatusT, 33, 3276}, {xmlR582VidParamT, 39, 204}, {xmlOutPara, 10, 114764},
                        {xmlProgramT, 11, 11776},      {xmlR582CardParamT, 10, R582_CARD_PARAM_SIZE}};
    for (const T& t : tables) {
        for (int i = 0; i < t.rows; ++i) {
            const R582XmlTagRow& r = t.t[i];
            // Gives the width in bytes by type: 1 for type 2, 2 up to type 4, 4 for types 5 and 6.
            // Higher types get 0 and are skipped, as they have no scalar width.
            unsigned w = r.type == 2 ? 1 : r.type <= 4 ? 2 : r.type <= 6 ? 4 : 0;
            if (w) {
                EXPECT_LE(r.offset + w * r.count, t.size) << r.name;
            }
        }
    }
    EXPECT_EQ(xmlR582SysStatusT[11].offset + 4 * xmlR582SysStatusT[11].count, xmlR582SysStatusT[12].offset);
}

// Both threads fill in defaults at the same time, and neither block may end up with the slot
// number, programme numbers or file path of the other.
TEST_F(Block, TwoSlotsLoadingAtOnceGetTheirOwnDefaults) {
    R582CardObj objs[2]{};
    auto blocks = std::make_unique<R582CardParamT[]>(2);
    for (int s = 0; s < 2; ++s) {
        objs[s].slotNo = std::uint32_t(s + 3);
        objs[s].card_type = R582_CARD_TYPE;
        objs[s].soft_version = R582_SOFT_VERSION;
        // The slot's object has to be registered before its defaults are loaded. The blocks serve
        // slots 3 and 4.
        r582_g_obj[s + 3] = &objs[s];
    }
    // Four rounds each raise the chance that the two loads overlap.
    std::thread t0([&] { for (int i = 0; i < 4; ++i) R582XmlLoadDefaultParam(3, &blocks[0]); });
    std::thread t1([&] { for (int i = 0; i < 4; ++i) R582XmlLoadDefaultParam(4, &blocks[1]); });
    t0.join();
    t1.join();
    EXPECT_EQ(blocks[0].params.cardSysParam.slotNo, 3u);
    EXPECT_EQ(blocks[1].params.cardSysParam.slotNo, 4u);
    // Global port 96 for slot 4 port 0, hence programme 97; slot 3 would have given 73.
    EXPECT_EQ(blocks[1].psiInfo[0].program[0].program_number, 24 * 4 + 1);
    EXPECT_STREQ(R582XmlParamFile[4].path, "/tffs0/para/card5.xml.gz");
    // The objects live on this function's stack, so the global pointers must be cleared before it
    // returns.
    r582_g_obj[3] = r582_g_obj[4] = nullptr;
}

// A reference is the packet's index plus one, which leaves 0 for none: packet 511 is 512, and 513
// is already out of range. Turning one back into a packet checks the range and gives null for
// everything else.
TEST_F(Block, PsiReferencesAreCheckedIndexes) {
    Slot s(0);
    EXPECT_EQ(r582_psi_ref_packet(s.block.get(), 0, 0), nullptr);
    EXPECT_EQ(r582_psi_ref_packet(s.block.get(), 0, r582_psi_ref(511)), &s.block->oPara[0].psiPkt[511]);
    EXPECT_EQ(r582_psi_ref_packet(s.block.get(), 0, 513), nullptr);
    EXPECT_EQ(r582_psi_ref_packet(s.block.get(), 0, 0x8123ABCD), nullptr);  // an old address
}

// At start-up the references are rebuilt from the packets that came with the stored block. Whether
// parsing is asked for depends on the card's kind, whereas a reload asks for it in every case.
TEST_F(Block, InitScansStoredPacketsAndHonoursTheCardKind) {
    Slot s(1);
    R582CardParamT& b = *s.block;
    b.oPara[2].psiPkt[3].psiType = R582_PSI_PAT;
    b.oPara[2].psiPkt[5].psiType = R582_PSI_PMT;
    b.oPara[2].psiPkt[9].psiType = R582_PSI_PMT;
    // SDT packets: a continuation (no section starts there), a start, and a
    // continuation of it
    for (int i : {7, 11, 12}) {
        b.oPara[2].psiPkt[i].psiType = R582_PSI_SDT;
        // Bit 0x40 of a transport packet's second byte marks the start of a payload unit. Only
        // packet 11 has it, so the reference must skip 7 and must not move on to 12.
        b.oPara[2].psiPkt[i].psiData[1] = i == 11 ? 0x40 : 0x00;
    }
    // A stale value, to show that initialising clears the version that came with the stored block.
    b.params.SysStat.softVersion = 9;
    s.obj.card_work_type = 0;
    for (auto& w : s.obj.port_work_type) w = 2;
    std::string eas = r582::plat::host_path("/yaffs/root/R582_EAS/");
    r582::plat::make_dirs(eas);
    // Logo files count cards and ports from 1, so card2 and port3 belong to slot 1 and index 2 in
    // logo_file.
    std::ofstream(eas + "r582_card2_port3_logo_a.tar.gz") << "x";
    std::ofstream(eas + "r582_card2_port4_logo.bmp") << "x";  // not an archive
    r582_init(1);
    EXPECT_STREQ(s.obj.logo_file[2], "r582_card2_port3_logo_a.tar.gz");
    EXPECT_STREQ(s.obj.logo_file[3], "");
    const r582_ts_parse_param_t& tp = b.ts_parse_params[2];
    EXPECT_EQ(r582_psi_ref_packet(&b, 2, tp.pat), &b.oPara[2].psiPkt[3]);
    EXPECT_EQ(r582_psi_ref_packet(&b, 2, tp.pmt[0]), &b.oPara[2].psiPkt[9]);  // the last one
    EXPECT_EQ(r582_psi_ref_packet(&b, 2, tp.sdt), &b.oPara[2].psiPkt[11]) << "where the SDT starts";
    // Packet 3 is stored as 4, its index plus one.
    EXPECT_EQ(tp.pat, 4u);
    EXPECT_EQ(b.params.SysStat.softVersion, 0u);
    EXPECT_EQ(s.obj.resend_all, 1);
    for (const auto& t : b.ts_parse_params) EXPECT_EQ(t.parse_start, 0u);
    // Kind 2 asks for parsing on all ports, where kind 0 above asked for it on none.
    s.obj.card_work_type = 2;
    r582_init(1);
    for (const auto& t : b.ts_parse_params) EXPECT_EQ(t.parse_start, 1u);
    // a reload asks for parsing whatever the card kind, and resends everything
    s.obj.card_work_type = 0;
    // Cleared first, since the run with kind 2 left them at 1 and the check would otherwise prove
    // nothing.
    for (auto& t : b.ts_parse_params) t.parse_start = 0;
    r582ReloadInit(1);
    for (const auto& t : b.ts_parse_params) EXPECT_EQ(t.parse_start, 1u);
    EXPECT_EQ(r582_psi_ref_packet(&b, 2, b.ts_parse_params[2].pmt[0]), &b.oPara[2].psiPkt[9]);
    EXPECT_EQ(s.obj.param_modified, 0xFF0E7Fu);
    // One bit for each of the 24 ports, so all of them are sent again.
    EXPECT_EQ(s.obj.port_modified, 0xFFFFFFu);
    EXPECT_EQ(s.obj.resend_all, 3);
    // a file exchange (0x80) and a shell command (0x100) asked for before a
    // reload still run after it
    s.obj.param_modified = 0x180;
    r582ReloadInit(1);
    EXPECT_EQ(s.obj.param_modified, 0xFF0E7Fu | 0x180u);
}

// Defaults of every group, for two slots and a multi-screen port, as the
// default contents list them (slot 4 port 8: g = 104, P = 3328; slot 4 port
// 20: M = 216; slot 0 port 4: M = 24).
TEST_F(Block, DefaultRowsOfEveryGroup) {
    using B = const R582CardParamT&;
    struct Row {
        const char* what;
        int slot;
        // Widening every field to 64 bits lets one table hold signed values such as -10 beside
        // large unsigned ones. The lambdas capture nothing, so they convert to plain function
        // pointers.
        std::int64_t (*get)(B);
        std::int64_t want;
    };
    // The identities can be worked out from g, P and M. The PMT PID is P + 48 = 3376 and the third
    // audio PID P + 54 = 3382. Rendition 2 of slot 4 port 20 is programme 216 + 1 + 2 = 219 with
    // PMT PID 32 * 216 + 56 + 10 = 6978.
    const Row rows[] = {
        {"cardType", 0, [](B b) -> std::int64_t { return b.cardType; }, 0x81},
        {"version", 4, [](B b) -> std::int64_t { return b.version; }, 16},
        {"SysStat vidEncStd", 4, [](B b) -> std::int64_t { return b.params.SysStat.vidEncStd[8]; }, 0x0010000F},
        {"SysStat inputRes", 0, [](B b) -> std::int64_t { return b.params.SysStat.inputRes[23]; }, 0x02D00240},
        {"SysStat inputFramerate", 4, [](B b) -> std::int64_t { return b.params.SysStat.inputFramerate[8]; }, 3},
        {"SysStat byPassVidFormat", 0,
         [](B b) -> std::int64_t { return b.params.SysStat.port_extend_state[4].byPassVidFormat; }, 2},
        {"SysStat paramLen", 4, [](B b) -> std::int64_t { return b.params.SysStat.head.paramLen; }, 3276},
        {"cardSys slotNo", 4, [](B b) -> std::int64_t { return b.params.cardSysParam.slotNo; }, 4},
        {"cardSys configB", 0, [](B b) -> std::int64_t { return b.params.cardSysParam.configB[2]; }, 7},
        {"cardSys word 120", 4, [](B b) -> std::int64_t { return b.params.cardSysParam.reserve1; }, 1},
        {"cardSys statmuxChannel", 4, [](B b) -> std::int64_t { return b.params.cardSysParam.statmuxChannel[2]; }, 3},
        {"cardSys statmuxMinBitrate", 0,
         [](B b) -> std::int64_t { return b.params.cardSysParam.statmuxMinBitrate[1]; }, 1000000},
        {"cardSys statmuxVideoBitrate", 4,
         [](B b) -> std::int64_t { return b.params.cardSysParam.statmuxVideoBitrate[0]; }, 15000000},
        {"cardSys statmuxSysBitrate", 4,
         [](B b) -> std::int64_t { return b.params.cardSysParam.statmuxSysBitrate[2]; }, 20000000},
        {"cardSys chip_read_vdc_adc_ctl", 0,
         [](B b) -> std::int64_t { return b.params.cardSysParam.chip_read_vdc_adc_ctl; }, 1},
        {"cardSys set_fpga_sys_rate", 4,
         [](B b) -> std::int64_t { return b.params.cardSysParam.set_fpga_sys_rate; }, 260000000},
        {"psiInfo program_number", 4, [](B b) -> std::int64_t { return b.psiInfo[8].program[0].program_number; }, 105},
        {"psiInfo PMT", 4, [](B b) -> std::int64_t { return b.psiInfo[8].program[0].program_map_PID; }, 3376},
        {"psiInfo audio 3 PID", 4,
         [](B b) -> std::int64_t { return b.psiInfo[8].program[0].track[4].elementary_PID; }, 3382},
        {"psiInfo track 9 PID", 4,
         [](B b) -> std::int64_t { return b.psiInfo[8].program[0].track[9].elementary_PID; }, 3383},
        {"psiInfo track 1 on", 4, [](B b) -> std::int64_t { return b.psiInfo[8].program[0].track[1].enable; }, 1},
        {"psiparamstore PCR", 4, [](B b) -> std::int64_t { return b.psiparamstore[8].PCR_PID_st; }, 3377},
        {"psiparamstore audio 2", 4, [](B b) -> std::int64_t { return b.psiparamstore[8].stAud2Pid; }, 0},
        {"TS send tsAud3Pid", 4,
         [](B b) -> std::int64_t { return b.params.port_param[8].IpsndParams.tsAud3Pid; }, 3382},
        {"TS send tsSndCtrl", 0, [](B b) -> std::int64_t { return b.params.port_param[3].IpsndParams.tsSndCtrl; }, 1},
        {"control paramLen", 0, [](B b) -> std::int64_t { return b.params.port_param[3].CtlParams.head.paramLen; }, 48},
        {"logo opacity", 4, [](B b) -> std::int64_t { return b.params.port_param[8].LogoParams.logoOpacity[5]; }, 100},
        {"logo posY", 4, [](B b) -> std::int64_t { return b.params.port_param[8].LogoParams.logoPosY[3]; }, 150},
        {"logo scroll speed", 0,
         [](B b) -> std::int64_t { return b.params.port_param[0].LogoParams.logoScrollSpeed; }, 5},
        {"logo duration", 4,
         [](B b) -> std::int64_t { return b.params.port_param[8].LogoParams.logoDisplayDuration[2]; }, 1440},
        {"statmux ABR max", 4,
         [](B b) -> std::int64_t { return b.params.port_param[8].StatmuxParams.statmuxABRMaxBitrate; }, 3000000},
        {"statmux weight", 0, [](B b) -> std::int64_t { return b.params.port_param[2].StatmuxParams.statmuxWeight; }, 10},
        {"TS receive audio PID", 4,
         [](B b) -> std::int64_t { return b.params.port_param[8].TsRcvParams.rcvAudPid[3]; }, 8186},
        {"TS receive audio format", 0,
         [](B b) -> std::int64_t { return b.params.port_param[1].TsRcvParams.rcvAudFormat[2]; }, 4},
        {"TS receive bypass port", 4,
         [](B b) -> std::int64_t { return b.params.port_param[8].TsRcvParams.bypass_port_number; }, 65535},
        {"TS receive dst audio PID", 0,
         [](B b) -> std::int64_t { return b.params.port_param[1].TsRcvParams.dst_a_pid[1]; }, 8188},
        {"video bit rate", 4, [](B b) -> std::int64_t { return b.params.port_param[8].VidParams.vidEncBitRate; }, 2000000},
        {"video GOP structure max", 0,
         [](B b) -> std::int64_t { return b.params.port_param[0].VidParams.vidEncGopStrMax; }, 4},
        {"video coding mode", 4, [](B b) -> std::int64_t { return b.params.port_param[8].VidParams.vidCodingMode; }, 4},
        {"video unlock", 0, [](B b) -> std::int64_t { return b.params.port_param[0].VidParams.vidUnlockCtrl; }, 4},
        {"video pass delay", 4, [](B b) -> std::int64_t { return b.params.port_param[8].VidParams.vidPassDelay; }, 200},
        {"video ETE delay", 0, [](B b) -> std::int64_t { return b.params.port_param[0].VidParams.vidETEDelay; }, 4500},
        {"video VBR target", 4,
         [](B b) -> std::int64_t { return b.params.port_param[8].VidParams.vidVBRTargetValue; }, 30},
        {"audio 0 work mode", 4, [](B b) -> std::int64_t { return b.params.port_param[8].AudParams[0].audEncOnoff; }, 3},
        {"audio 1 work mode", 4, [](B b) -> std::int64_t { return b.params.port_param[8].AudParams[1].audEncOnoff; }, 0},
        {"audio output standard", 0,
         [](B b) -> std::int64_t { return b.params.port_param[0].AudParams[3].audOutputStandard; }, 4},
        {"audio loudness", 4,
         [](B b) -> std::int64_t { return b.params.port_param[8].AudParams[2].audTargetLoudness; }, -10},
        {"audio index", 4, [](B b) -> std::int64_t { return b.params.port_param[8].AudParams[2].head.index; }, 2},
        {"multi-screen programme", 4, [](B b) -> std::int64_t { return b.psiInfo[20].program[2].program_number; }, 219},
        {"multi-screen PMT", 4, [](B b) -> std::int64_t { return b.psiInfo[20].program[2].program_map_PID; }, 6978},
        {"multi-screen PCR", 4, [](B b) -> std::int64_t { return b.psiInfo[20].program[2].PCR_PID; }, 3761},
        {"multi-screen video", 0,
         [](B b) -> std::int64_t { return b.params.port_param[4].IpsndParams.multiScreenVideoPid[2]; }, 841},
        {"multi-screen width 0", 0,
         [](B b) -> std::int64_t { return b.params.port_param[4].MultiScreenParams.width[0]; }, 720},
        {"multi-screen rate 1", 4,
         [](B b) -> std::int64_t { return b.params.port_param[20].MultiScreenParams.bitrate[1]; }, 2000000},
        {"multi-screen res 5", 0, [](B b) -> std::int64_t { return b.params.port_param[4].MultiScreenParams.res[5]; }, 11},
        {"multi-screen mode", 4,
         [](B b) -> std::int64_t { return b.params.port_param[20].MultiScreenParams.multi_screen_mode; }, 6},
        {"ES list destination", 4, [](B b) -> std::int64_t { return b.card_es_info[8].es_info_param[12].pass_dst_pid; },
         3328 + 50 + 12},
        {"ES list type", 0, [](B b) -> std::int64_t { return b.card_es_info[8].es_info_param[5].stream_type; }, 3},
        {"output interval", 4, [](B b) -> std::int64_t { return b.oPara[8].Interval[0]; }, 300},
        {"output bypass mode", 0, [](B b) -> std::int64_t { return b.oPara[8].byPassPara.out_port_mode; }, 1},
        {"output PID map bytes", 4, [](B b) -> std::int64_t { return b.oPara[8].pidMap[100].dst_pid; }, 0xFFFF},
    };
    Slot s0(0), s4(4);
    // Any slot number other than 0 is looked up in slot 4's block, so a row for a third slot would
    // also need a block of its own here.
    for (const Row& r : rows) EXPECT_EQ(r.get(r.slot == 0 ? *s0.block : *s4.block), r.want) << r.what;
}

TEST_F(Block, NumbersReadAsTheFileWritesThem) {
    // decimal whatever its leading zeros, hex behind 0x, a sign only in
    // signed rows
    struct Case {
        const char* node;
        const char* text;
        std::int64_t want;  // -1: the default stays
    };
    // A leading zero does not mean octal: 010 is 10 and not 8. The unsigned row takes neither
    // sign, and 0x without digits is no number. A real value of -1 cannot be tested here, as it
    // stands for the default.
    const Case cases[] = {
        {"vidEncGopLen", "010", 10},       {"vidEncGopLen", "0x1F", 31},    {"vidEncGopLen", "-5", -1},
        {"vidEncGopLen", "+5", -1},        {"vidEncGopLen", "0x", -1},      {"vidEncGopLen", "0009", 9},
        {"vidInputPcrAdjust", "-1500", -1500}, {"vidInputPcrAdjust", "0100", 100},
    };
    for (const Case& c : cases) {
        Slot s(0);
        write_gz(r582::chassis::xml_file_path(0),
                 std::string("<xmlR582CardParamT><params><idx0><port_param><idx0><VidParams><idx0><") + c.node + ">" +
                     c.text + "</" + c.node + "></idx0></VidParams></idx0></port_param></idx0></params>"
                     "</xmlR582CardParamT>");
        ASSERT_EQ(xmlLoadCardPara(0, s.block.get()), 0);
        const r582_vid_param_t& v = s.block->params.port_param[0].VidParams;
        std::int64_t got = std::string(c.node) == "vidEncGopLen" ? std::int64_t(v.vidEncGopLen) : v.vidInputPcrAdjust;
        // The defaults of the two fields used: 12 for the GOP length and 0 for the PCR adjustment.
        std::int64_t dflt = std::string(c.node) == "vidEncGopLen" ? 12 : 0;
        EXPECT_EQ(got, c.want == -1 ? dflt : c.want) << c.node << " " << c.text;
    }
}

// The next save would overwrite the file that failed to load, so a copy is set aside first for
// finding out what went wrong.
TEST_F(Block, DamagedFileIsKeptBesideBeforeTheDefaultsReplaceIt) {
    Slot s(0);
    std::string f = r582::chassis::xml_file_path(0);
    write_gz(f, "<other/>");
    std::ifstream in(f, std::ios::binary);
    // Read before the load and still compressed, because the copy has to match the file byte for
    // byte and not just in its XML.
    std::string old((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(xmlLoadCardPara(0, s.block.get()), 0);
    std::ifstream bad(f + ".bad1", std::ios::binary);
    ASSERT_TRUE(bad.good());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(bad)), {}), old);
    EXPECT_NE(console_text().find("card1.xml.gz kept as /tffs0/para/card1.xml.gz.bad1"), std::string::npos);
}

TEST_F(Block, FailedSavesArePrintedAndCounted) {
    Slot s(1);
    // The count is not part of the Slot made here and may already include failures of other tests,
    // so only the difference is checked.
    std::uint32_t before = r582_para_save_failures(1);
    ASSERT_EQ(r582_para_save(1), 0);
    r582::chassis::set_save_cut(100);
    EXPECT_NE(r582_para_save(1), 0);
    // Exactly one more, which also shows that the successful save before it was not counted.
    EXPECT_EQ(r582_para_save_failures(1), before + 1);
    EXPECT_NE(console_text().find("R582: slot:1, saving the parameter file failed"), std::string::npos);
}

// No table row uses these four counts for an array, so the loader stores them as they stand. They
// are limited in a later step, which is why the test goes through r582_create_para_xml and not
// through the loader alone.
TEST_F(Block, CountsNoTableNamesAreClampedAfterALoad) {
    Slot s(2);
    s.obj.port_work_type[0] = 2;
    // Card type 129 is 0x81 and agrees, like version 16 and slot 2, with the defaults of this
    // slot. The count of 4000000000 still fits 32 bits, so reading alone would not turn it away.
    write_gz(r582::chassis::xml_file_path(2),
             "<xmlR582CardParamT><cardType>129</cardType><version>16</version><psiInfo><idx3><program_count>255"
             "</program_count></idx3></psiInfo><card_es_info><idx4><es_count>250</es_count></idx4></card_es_info>"
             "<params><idx0><cardSysParam><idx0><slotNo>2</slotNo></idx0></cardSysParam><bypassStat><idx0>"
             "<bypass_stat><idx5><bypass_ts_count>4000000000</bypass_ts_count><bypass_server_name_length>900"
             "</bypass_server_name_length></idx5></bypass_stat></idx0></bypassStat></idx0></params>"
             "</xmlR582CardParamT>");
    r582_create_para_xml(2, s.block.get());
    const R582CardParamT& b = *s.block;
    EXPECT_EQ(b.psiInfo[3].program_count, 10);
    EXPECT_EQ(b.card_es_info[4].es_count, 15);
    EXPECT_EQ(b.params.bypassStat.bypass_stat[5].bypass_ts_count, 5u);
    EXPECT_EQ(b.params.bypassStat.bypass_stat[5].bypass_server_name_length, 32u);
    // Node idx3 of slot 2 is reported as card 3 port 4, both counted from 1.
    EXPECT_NE(console_text().find("r582 card 3 port 4 program_count 255 above 10, clamped"), std::string::npos);
    EXPECT_NE(console_text().find("bypass_ts_count 4000000000 above 5, clamped"), std::string::npos);
    EXPECT_EQ(console_text().find("Loading default xml para"), std::string::npos) << "the file was kept";
}

// A save reads the descriptor and the block while the defaults are loaded
// again: both take the slot's lock (the thread sanitizer sees the rest).
TEST_F(Block, DefaultsAndSavesOfASlotTakeTurns) {
    Slot s(3);
    // Created only if the slot has no lock yet, since replacing one that is in use would leave two
    // threads holding different locks.
    if (!semR582SetVar[3]) semR582SetVar[3] = semMCreate(1);
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        while (!stop) EXPECT_EQ(r582_para_save(3), 0);
    });
    for (int i = 0; i < 5; ++i) R582XmlLoadDefaultParam(3, s.block.get());
    stop = true;
    // The saver uses the slot's block, so it has to end before s goes out of scope.
    saver.join();
    EXPECT_STREQ(R582XmlParamFile[3].path, "/tffs0/para/card4.xml.gz");
}

// A failed argument check ends the process and prints its condition. The expected texts are
// patterns matched against that output, so rewording a condition in the code breaks the test.
TEST(BlockDeath, ArgumentChecksStopWithTheirCondition) {
    GTEST_FLAG_SET(death_test_style, "fast");  // no re-exec: also runs under an emulator
    auto block = std::make_unique<R582CardParamT>();
    // Slots run from 0 to 5, so 6 is the first one outside.
    EXPECT_DEATH(R58XX_hd_init(6, R582_CARD_TYPE, nullptr), "slot<MAX_BOARD_NUM, file ../../src/R582.c");
    EXPECT_DEATH(r582_ts_read(-1), "slotNo < MAX_BOARD_NUM");
    // The block passed is a real one, so the port, one past the last, is the only wrong argument.
    EXPECT_DEATH(R582_input_port_add(0, 24, block.get()), "port < R582_IN_PORT_NUM");
    // Slot and port are valid here, which leaves the null pointer as the cause of the stop.
    EXPECT_DEATH(R582_output_port_add(0, 0, nullptr), "ptr");
}

}  // namespace
