/*
 * Parameters set on the module are programmed into a software model of the FPGA, and its write
 * trace, maps, filters and rate tables are compared with expected contents. The fixture drives the
 * thread's steps by hand: a stop step, then a programming pass, then capture passes, in that
 * order. Captured stream headers travel the other way, from the model through the parsers back
 * into the module's size and format parameters. The last test lets the real thread do the same
 * work. The module and the run state share the card record and the rate points in br, so both must
 * be gone before the card is.
 */
#include "app_r582/fpga/esparse/esparse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "app_r582/startup/main.h"
#include "app_r582/fpga/pid_bitrate.h"
#include "platform/common/clock.h"
#include "tests/app_r582/d7/shell_harness.h"
#include "tests/app_r582/fpga/stream_fixture.h"
#include "tests/vectors/vectors.h"

namespace {

using namespace r582::plat;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(EsparseShell, DefaultsClampsAndLevels) {
    // No card is attached, because defaults, clamping and range checks concern the parameter store
    // alone.
    static esparse_attrs a{};
    shell_test::Harness<esparse_obj> h("esparse", esparse_create(&a), esparse_set_params, esparse_get_params,
                                       esparse_app, tskEsParse_start);
    // Sizes are packed as width << 16 | height, so 0x02D00240 is 720 x 576. Offset 23 addresses
    // the last of 24 ports, and 8191 is the null PID.
    h.expect_defaults({{ES_PARSE_PRINT, 4}, {ES_PARSE_VID0_TYPE + 23, 2}, {ES_PARSE_VID0_W_H, 0x02D00240},
                       {ES_PARSE_VID0_W_H + 23, 0x02D00240}, {ES_PARSE_VID0_FORMAT_FR + 7, 3},
                       {ES_PARSE_DST0_A1_PID + 23, 8191}, {ES_PARSE_PORT_BYPASS, 0},
                       {ES_PARSE_BYPASS_PORT0_NUMBER + 23, 65535}});
    // Each entry gives the id, the value written and the value read back. -7 is raised to the
    // minimum 0 and PID 3 to 16, while 0x10003 is lowered to 255. For the size, any positive
    // number exceeds -1 and is replaced by it.
    h.expect_writes({
        {ES_PARSE_VID0_W_H + 1, 0x05000400, -1},  // max 0xFFFFFFFF compares as -1
        {ES_PARSE_VID0_W_H + 2, -7, 0},
        {ES_PARSE_PCR0_PID + 4, 3, 16},
        {ES_PARSE_VID0_FORMAT_FR, 0x10003, 255},
        {ES_PARSE_PORT_BYPASS, 0x1000000, 16777215},
    });
    // The number of parameters is itself the first invalid id.
    h.expect_out_of_range(ES_PARSE_PARAMS_NUMS);
}

// Never started: destroying leaves nothing for the leak check.
TEST(EsparseShell, DestroyFreesAnUnstartedModule) {
    esparse_attrs a{};
    auto* m = esparse_create(&a);
    ASSERT_NE(m, nullptr);
    esparse_destroy(m);
}

// Keeps a module and its run state on the model, without a thread, so that each test decides when
// a step runs.
struct Esparse : stream_test::CardOnModel {
    esparse_obj* m = nullptr;
    esparse_run* r = nullptr;

    // The base class fills in the card first, since the attributes point at its hard and br
    // members.
    void SetUp() override {
        CardOnModel::SetUp();
        esparse_attrs a{&hard, &br};
        m = esparse_create(&a);
        ASSERT_NE(m, nullptr);
        r = esparse_run_create(m);
        ASSERT_NE(r, nullptr);
        // Drops the accesses made while building the run state, so a test sees only its own.
        model->clear_trace();
    }
    // The run state goes before the module, and both before the card they write to. The thread
    // test leaves both pointers null, so null has to be acceptable here.
    void TearDown() override {
        esparse_run_destroy(r);
        delete m;
        CardOnModel::TearDown();
    }
    void set(int id, std::int32_t v) { esparse_set_params(m, id, v); }
    std::int32_t get(int id) {
        // An unlikely start value shows up in a failed comparison if the read stores nothing.
        std::int32_t v = 0x7EADBEEF;
        esparse_get_params(m, id, &v);
        return v;
    }
    // One full programming: what the thread does after a parameter change.
    void program() {
        esparse_start_stop_step(r);
        esparse_program_pass(r);
    }
    // Reads all 512 keys of one rate table back from the model, in table order.
    std::vector<std::uint32_t> table_keys(std::uint32_t table) {
        std::vector<std::uint32_t> k;
        for (std::uint32_t i = 0; i < 512; ++i) k.push_back(rate_key(*model, table, i));
        return k;
    }
    // Copies the point's current PID list, so later changes to the point do not affect the copy.
    std::vector<std::uint32_t> list(pid_br_ctl* c) { return {c->obj->pid_mem, c->obj->pid_mem + c->obj->pid_cnt}; }
};

TEST_F(Esparse, ThreadStateBuildsFiveBlankPoints) {
    // One point counts the PIDs coming from the board; the other four watch the way to the chip.
    pid_br_ctl* pts[] = {br.from_board, br.to_d7, br.to_d7a, br.to_d7b, br.to_d7c};
    // The last four share one table address and differ in their set type, which is why each must
    // still be an object of its own.
    const std::uint32_t base[] = {0x480, 0x48C, 0x48C, 0x48C, 0x48C};
    const std::uint32_t type[] = {0, 0, 2, 3, 4};
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(pts[i], nullptr) << i;
        EXPECT_EQ(pts[i]->fpga_offset, base[i]);
        EXPECT_EQ(pts[i]->pid_set_type, type[i]);
        EXPECT_EQ(pts[i]->pid_num, 512u);
        EXPECT_EQ(pts[i]->fpga, h);
        for (int j = 0; j < i; ++j) EXPECT_NE(pts[i], pts[j]);
    }
    EXPECT_EQ(br.from_board_enable, 0u);
    EXPECT_EQ(br.to_d7_enable, 0u);
    for (std::uint32_t t : {kFromBoard, kToChip}) {
        auto k = table_keys(t);
        // Building the run state has to blank both tables completely, before any PID is
        // programmed.
        EXPECT_EQ(std::count(k.begin(), k.end(), kBlankRateKey), 512) << t;
    }

    // A point whose list cannot be made is not published; the others are.
    br_info other;
    esparse_attrs a{&hard, &other};
    esparse_obj* m2 = esparse_create(&a);
    pid_br_fail_alloc(3);  // the to-chip point's list object
    esparse_run* r2 = esparse_run_create(m2);
    // Ends the forced failure right after the creation, so that later allocations work again.
    pid_br_fail_alloc(-1);
    ASSERT_NE(r2, nullptr);
    EXPECT_NE(other.from_board.load(), nullptr);
    EXPECT_EQ(other.to_d7.load(), nullptr);
    EXPECT_NE(other.to_d7a.load(), nullptr);
    esparse_set_params(m2, ES_PARSE_DST0_V_PID, 0x100);
    esparse_start_stop_step(r2);
    esparse_program_pass(r2);  // the pass goes on without that point
    // The list is in ascending order, so 0x100 comes before the null PID 8191 of the unset ports.
    EXPECT_EQ(list(other.to_d7a.load()).front(), 0x100u);
    esparse_run_destroy(r2);
    delete m2;

    // Without an FPGA handle there is nothing to program: the module can be created, but its run
    // state is refused.
    hard_info none{0, nullptr, -1, {-1, -1, -1}};
    esparse_attrs n{&none, &other};
    esparse_obj* m3 = esparse_create(&n);
    EXPECT_EQ(esparse_run_create(m3), nullptr);
    delete m3;
}

// Port settings of the programming test.
struct PortSet {
    int port;
    // Four source PIDs (video, PCR and two audio) followed by the four destination PIDs in the
    // same order.
    std::int32_t v, pcr, a0, a1, dv, dpcr, da0, da1;
    bool bypass;
    // Counts only while bypass is set; otherwise the pass must write 0.
    std::int32_t bypass_number;
};
// The ports fall into all three groups of eight, each with a filter of its own. Ports 5 and 6 use
// the same source PIDs, and only the bypass number tells them apart.
const PortSet kPorts[] = {
    {0, 0x100, 0x101, 0x102, 0x103, 0x200, 0x201, 0x202, 0x203, false, 65535},
    {5, 0x44, 0x45, 0x46, 0x47, 0x600, 0x601, 0x602, 0x603, true, 16},
    {6, 0x44, 0x44, 0x46, 0x47, 0x700, 0x700, 0x702, 0x703, false, 32},  // number ignored: not pass-through
    {9, 0x310, 0x311, 0x312, 0x313, 0xA00, 0xA01, 0xA02, 0xA03, false, 65535},
    {12, 0x50, 0x51, 0x52, 0x53, 0xC00, 0xC01, 0xC02, 0xC03, true, 0x13},  // low bits in the number
    {16, 0x1000, 0x1001, 0x1002, 0x1003, 0x1100, 0x1101, 0x1102, 0x1103, false, 65535},
    {23, 0x20, 0x21, 0x22, 0x23, 0x1800, 0x1801, 0x1802, 0x1803, true, 0x230},
};

TEST_F(Esparse, ProgrammingPassWritesMapsFiltersTablesAndPortRegisters) {
    std::int32_t bypass_mask = 0;
    for (const auto& s : kPorts) {
        int p = s.port;
        set(ES_PARSE_VID0_PID + p, s.v);
        set(ES_PARSE_PCR0_PID + p, s.pcr);
        set(ES_PARSE_AUD0_0_PID + p, s.a0);
        set(ES_PARSE_AUD1_0_PID + p, s.a1);
        set(ES_PARSE_DST0_V_PID + p, s.dv);
        set(ES_PARSE_DST0_PCR_PID + p, s.dpcr);
        set(ES_PARSE_DST0_A0_PID + p, s.da0);
        set(ES_PARSE_DST0_A1_PID + p, s.da1);
        set(ES_PARSE_BYPASS_PORT0_NUMBER + p, s.bypass_number);
        // One bit for each port; ports 5, 12 and 23 end up set.
        if (s.bypass) bypass_mask |= 1 << p;
    }
    set(ES_PARSE_PORT_BYPASS, bypass_mask);
    // Holds the expected state of all 24 ports. The ones not listed keep the null PID everywhere
    // and number 0, because the pass writes them too.
    std::map<int, PortSet> by_port;
    for (int p = 0; p < 24; ++p) by_port[p] = {p, 8191, 8191, 8191, 8191, 8191, 8191, 8191, 8191, false, 0};
    for (const auto& s : kPorts) by_port[s.port] = s;

    // The stop step has to blank all 256 map entries first, so that routes from an earlier setting
    // cannot survive the new programming.
    esparse_start_stop_step(r);
    for (std::uint32_t e = 0; e < 256; ++e) {
        InPidEntry x = in_pid_entry(*model, e);
        ASSERT_EQ(x.src, 8191) << e;
        ASSERT_EQ(x.bypass_port, 0) << e;
        ASSERT_EQ(x.dst, 8191) << e;
    }
    model->clear_trace();
    esparse_program_pass(r);
    EXPECT_EQ(br.from_board_enable, 1u);
    EXPECT_EQ(br.to_d7_enable, 1u);

    // The register writes the bring-up makes outside the rate tables, in order.
    auto w = writes();
    // The trace has a fixed capacity; if it had overflowed, positions in w would no longer match
    // the order of the writes.
    ASSERT_LT(model->trace_total(), kFpgaTraceEntries);
    ASSERT_GE(w.size(), 3u * 3 * 8192 + 2048);
    // Each filter is closed for all 8192 PIDs with three writes per PID: data 0, the PID with bit
    // 15 set, the PID without it. The second write for the last PID is 0x8000 | 8191, or 0x9FFF.
    for (int n = 0; n < 3; ++n) {
        std::size_t at = std::size_t(n) * 3 * 8192;
        std::uint32_t addr = 0x460 + 6 * std::uint32_t(n);
        EXPECT_EQ(w[at], std::make_pair(addr + 2, 0u)) << n;
        EXPECT_EQ(w[at + 3 * 8191 + 1], std::make_pair(addr, 0x9FFFu)) << n;
    }
    // The closing writes take 3 * 3 * 8192 = 73728 places, and the rate tables begin behind them.
    std::size_t at = 3 * 3 * 8192;
    // The upper quarter of each table is blanked with four writes per entry. The third of them
    // carries the entry number with bit 15 set. For 128 entries that is 512 writes per table, so
    // the second table starts 512 places later.
    for (std::uint32_t e = 384; e < 512; ++e) {
        ASSERT_EQ(w[at + 4 * (e - 384) + 2], std::make_pair(0x480u, e | 0x8000)) << e;
        ASSERT_EQ(w[at + 512 + 4 * (e - 384) + 2], std::make_pair(0x48Cu, e | 0x8000)) << e;
    }
    Writes rest;
    // Later rate-table writes are filtered out by address here, because the tables are judged by
    // their final contents further down.
    for (std::size_t i = at + 1024; i < w.size(); ++i)
        if (w[i].first < 0x480 || w[i].first > 0x4D2) rest.push_back(w[i]);
    Writes want;
    // Builds the exact write sequence port by port. The order matters: an entry's index and values
    // must be in their registers before the strobe takes them over.
    for (int p = 0; p < 24; ++p) {
        const PortSet& s = by_port[p];
        std::uint32_t number = s.bypass ? std::uint32_t(s.bypass_number) : 0;
        const std::int32_t src[4] = {s.v, s.pcr, s.a0, s.a1}, dst[4] = {s.dv, s.dpcr, s.da0, s.da1};
        for (int k = 0; k < 4; ++k) {
            // Map entry 4 * p + k belongs to port p and PID kind k, so port 5 fills entries 20 to
            // 23. The strobe goes to 1 and back to 0 so that the next entry sees a new edge.
            Writes e = {{0x404, 4 * p + k}, {0x406, src[k]}, {0x408, number}, {0x40A, dst[k]}, {0x40C, 0},
                        {0x402, 1}, {0x402, 0}};
            want.insert(want.end(), e.begin(), e.end());
        }
        // The PCR map has one entry per port and its own strobe register.
        Writes pcr = {{0x422, p}, {0x424, s.dpcr}, {0x420, 1}, {0x420, 0}, {0x082, 7}};
        want.insert(want.end(), pcr.begin(), pcr.end());
        // Ports share a filter in groups of eight: port 12 belongs to group 1 and writes to 0x466.
        std::uint32_t f = 0x460 + 6 * std::uint32_t(p >> 3);
        for (std::int32_t d : dst) {
            // Data 1 opens the PID, where the closing loop wrote 0 with the same three steps.
            Writes e = {{f + 2, 1}, {f, std::uint32_t(d) | 0x8000}, {f, std::uint32_t(d)}};
            want.insert(want.end(), e.begin(), e.end());
        }
        want.push_back({0x5C0 + 2 * p, number});
        want.push_back({0x540 + 2 * p, s.v});
    }
    Writes tail = {{0x402, 1}, {0x402, 0}, {0x402, 1}, {0x402, 0}, {0x420, 1},
                   {0x420, 0}, {0x420, 1}, {0x420, 0}, {0x402, 0}};
    want.insert(want.end(), tail.begin(), tail.end());
    ASSERT_EQ(rest.size(), want.size());
    // Stops at the first difference, since one missing write would make all later positions
    // disagree as well.
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(rest[i], want[i]) << "write " << i;

    // What the FPGA holds afterwards.
    for (const auto& [p, s] : by_port) {
        std::uint16_t number = s.bypass ? std::uint16_t(s.bypass_number) : 0;
        // The three checks use different entries of a port and different columns, so swapped kinds
        // or columns would be noticed.
        EXPECT_EQ(in_pid_entry(*model, std::uint32_t(4 * p + 0)).src, s.v) << p;
        EXPECT_EQ(in_pid_entry(*model, std::uint32_t(4 * p + 3)).dst, s.da1) << p;
        EXPECT_EQ(in_pid_entry(*model, std::uint32_t(4 * p + 1)).bypass_port, number) << p;
        EXPECT_EQ(in_pcr_entry(*model, std::uint32_t(p)), s.dpcr) << p;
        EXPECT_EQ(model->peek(0x5C0 + 2 * std::uint32_t(p)), number) << p;
    }
    // The 24 ports use 4 * 24 = 96 entries; the rest must still be as the stop step left them.
    for (std::uint32_t e = 96; e < 256; ++e) EXPECT_EQ(in_pid_entry(*model, e).src, 8191) << e;
    for (std::uint32_t n = 0; n < 3; ++n) {
        // A set, because unlisted ports all contribute the same null PID, which is expected to be
        // open too.
        std::set<std::uint16_t> want_open;
        for (const auto& [p, s] : by_port)
            if (p >> 3 == int(n))
                for (std::int32_t d : {s.dv, s.dpcr, s.da0, s.da1}) want_open.insert(std::uint16_t(d));
        auto got = open_pids(*model, n);
        EXPECT_EQ(std::set<std::uint16_t>(got.begin(), got.end()), want_open) << "filter " << n;
    }

    // Rate tables: the from-board keys carry the bypass port number.
    std::set<std::uint32_t> fb, td;
    for (const auto& [p, s] : by_port) {
        std::uint32_t number = s.bypass ? std::uint32_t(s.bypass_number) : 0;
        // The PID takes the low 13 bits and the port number sits above it, so number 16 with PID
        // 0x44 gives 0x20044.
        for (std::int32_t x : {s.v, s.pcr, s.a0, s.a1}) fb.insert(number * 8192 + std::uint32_t(x));
        for (std::int32_t x : {s.dv, s.dpcr, s.da0, s.da1}) td.insert(std::uint32_t(x));
    }
    EXPECT_TRUE(fb.count(16 * 8192 + 0x44));
    EXPECT_TRUE(fb.count(0x13 * 8192 + 0x50));
    EXPECT_TRUE(fb.count(0x44));  // port 6: the same PID without the port bits
    std::vector<std::uint32_t> fbv(fb.begin(), fb.end()), tdv(td.begin(), td.end());
    EXPECT_EQ(list(br.from_board), fbv);
    EXPECT_EQ(list(br.to_d7), tdv);
    // The four to-chip points watch the same PIDs and must carry equal lists.
    for (pid_br_ctl* c : {br.to_d7a.load(), br.to_d7b.load(), br.to_d7c.load()}) EXPECT_EQ(list(c), tdv);
    auto fk = table_keys(kFromBoard), tk = table_keys(kToChip);
    for (std::size_t i = 0; i < 512; ++i) {
        // A list position is also the table position. Keys hold 29 bits, and places behind the end
        // of the list stay blank.
        EXPECT_EQ(fk[i], i < fbv.size() ? fbv[i] & 0x1FFFFFFF : kBlankRateKey) << i;
        EXPECT_EQ(tk[i], i < tdv.size() ? tdv[i] : kBlankRateKey) << i;
    }

    // Rates read through the points follow the positions.
    set_rate_word(*model, kFromBoard, 0, 16 * 8192 + 0x45, 321);
    // Written to bank 2 only, which to_d7b reads. The bit above the count has to come through
    // unchanged.
    set_rate_word(*model, kToChip, 2, 0xA02, 0x20000 | 55);
    EXPECT_EQ(vemo_get_pid_bitrate(br.from_board, 16 * 8192 + 0x45), 321u);
    EXPECT_EQ(vemo_get_pid_bitrate(br.to_d7b, 0xA02), 0x20000u | 55);
    EXPECT_EQ(r582_get_pid_bitrate(&br, 0xA02, 1), 0u) << "bank 0 counts nothing for this key";

    // Ending the pass only has to withdraw both enable flags.
    esparse_end_pass(r);
    EXPECT_EQ(br.from_board_enable, 0u);
    EXPECT_EQ(br.to_d7_enable, 0u);
}

// Frame-rate codes of the rates ffprobe reports.
int rate_code(const std::string& r) {
    static const std::map<std::string, int> codes = {
        {"24000/1001", 1}, {"24/1", 2}, {"25/1", 3}, {"30000/1001", 4}, {"30/1", 5}, {"50/1", 6},
        {"60000/1001", 7}, {"60/1", 8}, {"15/1", 13}, {"10/1", 14}};
    // A rate that is not listed throws, so an unsuitable fixture fails instead of being compared
    // with a made-up code.
    return codes.at(r);
}

struct Stream {
    const char* file;
    CaptureCodec codec;
};

TEST_F(Esparse, RealStreamsPublishWhatFfprobeReportsOnTheFourthCapture) {
    // Eight streams on ports 0, 3, 6 and so on up to 21.
    const Stream streams[] = {
        {"h264/main.264", CaptureCodec::h264},      {"h264/interlaced.264", CaptureCodec::h264},
        {"h264/hd1080.264", CaptureCodec::h264},    {"h264/rate15.264", CaptureCodec::h264},
        {"h264/baseline.264", CaptureCodec::h264},  {"m2v/rate6.m2v", CaptureCodec::mpeg2},
        {"m2v/rate1.m2v", CaptureCodec::mpeg2},     {"m2v/interlaced2997.m2v", CaptureCodec::mpeg2},
    };
    std::vector<std::vector<std::uint8_t>> data;
    for (std::size_t i = 0; i < std::size(streams); ++i) {
        int port = 3 * int(i);  // spread over the three lanes
        const auto& s = streams[i];
        data.push_back(r582::vectors::read_file(s.file));
        ASSERT_FALSE(data.back().empty()) << s.file;
        std::uint16_t pid = std::uint16_t(0x100 + i);
        ASSERT_GT(set_capture_source(*model, port, s.codec, pid, data.back()), 0) << s.file;
        set(ES_PARSE_VID0_PID + port, pid);
        set(ES_PARSE_VID0_TYPE + port, s.codec == CaptureCodec::mpeg2 ? 2 : 27);
    }
    // Port 1 searches MPEG-2 in an H.264 stream, port 2 the wrong PID.
    set_capture_source(*model, 1, CaptureCodec::h264, 0x301, data[0]);
    set(ES_PARSE_VID0_PID + 1, 0x301);
    // Port 2 keeps its default search PID 8191, so the stream on 0x302 is not found. Port 1 has
    // the right PID but keeps the default type 2, which means MPEG-2.
    set_capture_source(*model, 2, CaptureCodec::h264, 0x302, data[0]);
    set(ES_PARSE_VID0_TYPE + 2, 27);
    program();
    model->clear_trace();
    esparse_capture_pass(r);  // nothing armed yet: every port is armed at the end
    // Arming: search PID, then the codec's mode pair.
    auto w = writes();
    // Three writes for each of the 24 ports, also for those without a source.
    ASSERT_EQ(w.size(), 24u * 3);
    // Port p uses mode register 0x230 + 2 * p. H.264 writes 1 and then 3, MPEG-2 writes 0 and then
    // 2: bit 0 selects the codec, and bit 1 is raised in the second write.
    EXPECT_EQ(w[0], std::make_pair(0x200u, 0x100u));
    EXPECT_EQ(w[1], std::make_pair(0x230u, 1u));
    EXPECT_EQ(w[2], std::make_pair(0x230u, 3u));
    EXPECT_EQ(w[3 * 15 + 1], std::make_pair(0x230u + 30, 0u));  // port 15: the first MPEG-2 stream
    EXPECT_EQ(w[3 * 15 + 2], std::make_pair(0x230u + 30, 2u));
    // The defaults are checked before each pass, so the last check sees the state after three
    // captures, and the pass behind it takes the fourth.
    for (int pass = 1; pass <= 4; ++pass) {
        // Captures 1 to 3 leave the defaults; the fourth publishes.
        for (std::size_t i = 0; i < std::size(streams); ++i) {
            int port = 3 * int(i);
            ASSERT_EQ(get(ES_PARSE_VID0_W_H + port), 0x02D00240) << streams[i].file << " pass " << pass;
            ASSERT_EQ(get(ES_PARSE_VID0_FORMAT_FR + port), 3) << streams[i].file << " pass " << pass;
        }
        esparse_capture_pass(r);
    }
    for (std::size_t i = 0; i < std::size(streams); ++i) {
        int port = 3 * int(i);
        auto e = r582::vectors::read_flat(std::string(streams[i].file) + ".expect");
        std::int32_t wh = std::stoi(e["streams.stream.0.width"]) << 16 | std::stoi(e["streams.stream.0.height"]);
        // Bit 16 is the progressive flag and the low part is the rate code; an interlaced stream
        // at 25 pictures a second gives plain 3.
        std::int32_t fr = (e["streams.stream.0.field_order"] == "progressive") << 16 |
                          rate_code(e["streams.stream.0.r_frame_rate"]);
        EXPECT_EQ(get(ES_PARSE_VID0_W_H + port), wh) << streams[i].file;
        EXPECT_EQ(get(ES_PARSE_VID0_FORMAT_FR + port), fr) << streams[i].file;
        EXPECT_EQ(capture_port(*model, port).captures, 4u) << streams[i].file;
    }
    // A port whose stream is not on the searched PID, or whose type does not
    // match the stream, never becomes ready and is not re-armed.
    for (int port : {1, 2}) {
        // One arming and no capture: a port that never becomes ready is left waiting.
        EXPECT_EQ(capture_port(*model, port).arms, 1u) << port;
        EXPECT_EQ(capture_port(*model, port).captures, 0u) << port;
        EXPECT_EQ(get(ES_PARSE_VID0_W_H + port), 0x02D00240) << port;
    }
}

TEST_F(Esparse, ChangeRuleFiltersAlternatingAndPublishesTheFourthOfAnyFour) {
    auto a = r582::vectors::read_file("m2v/rate6.m2v");         // 32x32, code 6
    auto b = r582::vectors::read_file("m2v/interlaced25.m2v");  // 48x32, code 3, interlaced
    std::vector<std::vector<std::uint8_t>> rates;
    for (const char* f : {"m2v/rate1.m2v", "m2v/rate2.m2v", "m2v/rate4.m2v", "m2v/rate5.m2v"})
        rates.push_back(r582::vectors::read_file(f));
    const int port = 7;
    set(ES_PARSE_VID0_PID + port, 0x777);
    // After the first pass, which only arms, each further pass takes one capture on a port with a
    // matching source.
    auto pass_n = [&](int n) {
        for (int i = 0; i < n; ++i) esparse_capture_pass(r);
    };
    set_capture_source(*model, port, CaptureCodec::mpeg2, 0x777, a);
    program();
    // One pass to arm and four captures to publish.
    pass_n(5);
    ASSERT_EQ(get(ES_PARSE_VID0_W_H + port), 32 << 16 | 32);
    ASSERT_EQ(get(ES_PARSE_VID0_FORMAT_FR + port), 1 << 16 | 6);

    // b, a, b, a...: the counter returns to 0 at every a.
    set_capture_sources(*model, port, CaptureCodec::mpeg2, 0x777, {b, a});
    // Twelve captures contain six that differ, yet never two in a row, so the published values
    // stay.
    pass_n(12);
    EXPECT_EQ(get(ES_PARSE_VID0_W_H + port), 32 << 16 | 32);
    EXPECT_EQ(get(ES_PARSE_VID0_FORMAT_FR + port), 1 << 16 | 6);

    // Four captures that differ from the published value and from each
    // other: the fourth is published; the next change needs four again.
    set_capture_sources(*model, port, CaptureCodec::mpeg2, 0x777, {rates[0], rates[1], rates[2], rates[3]});
    pass_n(3);
    EXPECT_EQ(get(ES_PARSE_VID0_FORMAT_FR + port), 1 << 16 | 6);
    pass_n(1);
    EXPECT_EQ(get(ES_PARSE_VID0_FORMAT_FR + port), 1 << 16 | 5);
    EXPECT_EQ(get(ES_PARSE_VID0_W_H + port), 32 << 16 | 32) << "unchanged size: its own counter stayed 0";
    // Differs in size, rate and scan type together, so both parameters have to change at the same
    // capture.
    set_capture_source(*model, port, CaptureCodec::mpeg2, 0x777, b);
    pass_n(3);
    EXPECT_EQ(get(ES_PARSE_VID0_W_H + port), 32 << 16 | 32);
    pass_n(1);
    EXPECT_EQ(get(ES_PARSE_VID0_W_H + port), 48 << 16 | 32);
    EXPECT_EQ(get(ES_PARSE_VID0_FORMAT_FR + port), 3);
}

TEST_F(Esparse, ShortCapturesAreDroppedAndReArmed) {
    auto a = r582::vectors::read_file("m2v/rate6.m2v");
    // The two lengths lie on either side of the limit: up to 20 is dropped, 21 is decoded.
    for (std::uint32_t len : {20u, 21u}) {
        const int port = len == 20 ? 2 : 3;
        set(ES_PARSE_VID0_PID + port, 0x50);
        set_capture_source(*model, port, CaptureCodec::mpeg2, 0x50, a, len);
    }
    program();
    for (int i = 0; i < 6; ++i) esparse_capture_pass(r);
    // Length 20: taken six times... and re-armed after every one, never decoded.
    EXPECT_EQ(capture_port(*model, 2).arms, 6u);
    EXPECT_EQ(capture_port(*model, 2).captures, 5u);
    EXPECT_EQ(get(ES_PARSE_VID0_W_H + 2), 0x02D00240);
    // Length 21 holds the sequence header: decoded.
    EXPECT_EQ(get(ES_PARSE_VID0_W_H + 3), 32 << 16 | 32);
    // Only the rate code is compared; the progressive bit is masked off.
    EXPECT_EQ(get(ES_PARSE_VID0_FORMAT_FR + 3) & 0xFFFF, 6);
}

// An MPEG-2 sequence header of w x h at code fr, then `gap` filler bytes,
// then optionally a sequence extension with the progressive flag.
std::vector<std::uint8_t> seq_header(int w, int h, int fr, int gap, int ext_progressive) {
    // Width and height are packed as 12 bits each: 720 x 576 becomes 2D 02 40. The aspect code is
    // fixed at 2.
    std::vector<std::uint8_t> b = {0, 0, 1, 0xB3, std::uint8_t(w >> 4), std::uint8_t((w & 15) << 4 | h >> 8),
                                   std::uint8_t(h & 0xFF), std::uint8_t(0x20 | fr), 0xFF, 0xFF, 0xE0, 0x18};
    // The filler contains no zero bytes, so no start code can appear in it by chance.
    b.insert(b.end(), std::size_t(gap), 0xAA);
    // A negative argument leaves the extension out. Otherwise the flag goes to bit 3 of the sixth
    // extension byte: 0 gives 0x82 and 1 gives 0x8A.
    if (ext_progressive >= 0)
        for (int x : {0, 0, 1, 0xB5, 0x14, 0x82 | ext_progressive << 3, 0x00, 0x01})
            b.push_back(std::uint8_t(x));
    b.insert(b.end(), 40, 0x55);
    return b;
}

TEST_F(Esparse, MpegTwoWithoutExtensionIsProgressiveWhateverTheCaptureRamHolds) {
    // The first capture leaves an interlaced extension at byte 40 of the
    // capture RAM; the later ones (length 30, an MPEG-1 style header) end
    // before it. Only what was captured counts.
    auto old = seq_header(720, 576, 3, 28, 0);
    auto mpeg1 = seq_header(352, 288, 3, 60, -1);
    const int port = 4;
    set(ES_PARSE_VID0_PID + port, 0x60);
    set_capture_source(*model, port, CaptureCodec::mpeg2, 0x60, old);
    program();
    for (int i = 0; i < 5; ++i) esparse_capture_pass(r);
    ASSERT_EQ(get(ES_PARSE_VID0_W_H + port), 720 << 16 | 576);
    ASSERT_EQ(get(ES_PARSE_VID0_FORMAT_FR + port), 3);  // interlaced from its extension
    set_capture_source(*model, port, CaptureCodec::mpeg2, 0x60, mpeg1, 30);
    // The port is still armed from the pass before, so four passes are four captures, just enough
    // to publish.
    for (int i = 0; i < 4; ++i) esparse_capture_pass(r);
    EXPECT_EQ(get(ES_PARSE_VID0_W_H + port), 352 << 16 | 288);
    // With no extension inside the 30 captured bytes the stream counts as progressive, so bit 16
    // is set.
    EXPECT_EQ(get(ES_PARSE_VID0_FORMAT_FR + port), 1 << 16 | 3);
}

// Exp-Golomb bits of a sequence parameter set, written by hand.
struct SpsBits {
    // One element per bit, in the order of transmission.
    std::vector<bool> bits;
    // Takes the value first and the width second, the reverse of a BitWriter call. The highest bit
    // goes out first.
    void u(std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
    }
    // Writes v + 1 behind as many zeros as it has bits after the first: 3 becomes 00100. v + 1
    // must fit in 31 bits, because the shift has to stay below 32.
    void ue(std::uint32_t v) {
        int len = 0;
        while ((v + 1) >> (len + 1)) ++len;
        u(0, len);
        u(v + 1, len + 1);
    }
    // Positive numbers take the odd codes and the others the even ones: 1 becomes 1, -1 becomes 2,
    // and 1000 becomes 1999.
    void se(std::int32_t v) { ue(v > 0 ? std::uint32_t(2 * v - 1) : std::uint32_t(-2 * v)); }
    // The last byte is filled up with zeros. No escape bytes are inserted, so the values chosen
    // must not form a run that needs one.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> b((bits.size() + 7) / 8, 0);
        for (std::size_t i = 0; i < bits.size(); ++i)
            if (bits[i]) b[i / 8] |= std::uint8_t(0x80 >> (i % 8));
        return b;
    }
};

// An H.264 capture cut before its frame_mbs_only_flag parses as that cut
// alone, whatever a longer earlier capture left in the capture RAM.
TEST_F(Esparse, HTwoSixtyFourCapturesEndAtTheirLength) {
    // Baseline, 64 x 48 progressive; picture order type 1 with a long
    // cycle puts the size fields past the short-capture limit.
    SpsBits s;
    s.u(66, 8), s.u(0, 8), s.u(30, 8);
    s.ue(0), s.ue(0), s.ue(1);
    s.u(0, 1), s.se(0), s.se(0), s.ue(8);
    // 1000 is coded as 1999 and takes 21 bits, so eight of them add 168 bits, or 21 bytes.
    for (int i = 0; i < 8; ++i) s.se(1000);
    // Width and height are coded minus one: 3 gives 4 * 16 = 64 and 2 gives 3 * 16 = 48.
    s.ue(1), s.u(0, 1), s.ue(3), s.ue(2);
    const std::size_t flag_bit = s.bits.size();  // frame_mbs_only_flag
    // Frame-only, direct inference on, no cropping, no VUI, then the stop bit.
    s.u(1, 1), s.u(1, 1), s.u(0, 1), s.u(0, 1), s.u(1, 1);
    std::vector<std::uint8_t> es = {0, 0, 0, 1, 0x67};
    for (std::uint8_t b : s.bytes()) es.push_back(b);
    // A picture parameter set follows, so the stream does not end with the sequence set.
    es.insert(es.end(), {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80});
    // The 1 stands for the NAL header byte. The flag is bit 219, so 27 whole bytes lie before it
    // and the cut length is 28, against 29 for the full set.
    const std::uint32_t full = std::uint32_t(1 + s.bytes().size()), cut = std::uint32_t(1 + flag_bit / 8);
    ASSERT_GT(cut, 21u) << "the cut capture must not count as short";

    // The first port captures the full set before the cut one; the second only ever sees the cut
    // one. Any difference between their results would come from leftover bytes.
    const int stale = 10, fresh = 11;
    for (int port : {stale, fresh}) {
        set(ES_PARSE_VID0_PID + port, 0x500 + port);
        set(ES_PARSE_VID0_TYPE + port, 27);
    }
    set_capture_source(*model, stale, CaptureCodec::h264, 0x500 + stale, es, full);
    program();
    for (int i = 0; i < 5; ++i) esparse_capture_pass(r);
    ASSERT_EQ(get(ES_PARSE_VID0_W_H + stale), 64 << 16 | 48);
    ASSERT_EQ(get(ES_PARSE_VID0_FORMAT_FR + stale) >> 16, 1) << "progressive";
    set_capture_source(*model, stale, CaptureCodec::h264, 0x500 + stale, es, cut);
    set_capture_source(*model, fresh, CaptureCodec::h264, 0x500 + fresh, es, cut);
    for (int i = 0; i < 5; ++i) esparse_capture_pass(r);
    // If the cut set gave the full set's size, the equality below would prove nothing.
    EXPECT_NE(get(ES_PARSE_VID0_W_H + fresh), 64 << 16 | 48) << "the cut changes what is parsed";
    EXPECT_EQ(get(ES_PARSE_VID0_W_H + stale), get(ES_PARSE_VID0_W_H + fresh));
    EXPECT_EQ(get(ES_PARSE_VID0_FORMAT_FR + stale), get(ES_PARSE_VID0_FORMAT_FR + fresh));
}

// A level-2 change that lands as the programming pass starts is not lost:
// the pass runs again before any capture.
TEST_F(Esparse, AChangeAsTheProgrammingPassStartsIsTakenUpBeforeAnyCapture) {
    esparse_start_stop_step(r);
    // The harness makes the change at the moment the pass starts and counts the turns until it is
    // taken up. The first function makes the change, the second is the pass under test.
    const int turns = shell_test::turns_before_change_taken(
        m->head,
        [&] {
            set(ES_PARSE_DST0_V_PID, 100);
            // Setting the parameter only stores it; this call hands the change over to the running
            // side.
            esparse_app(m);
        },
        [&] { esparse_program_pass(r); });
    EXPECT_EQ(turns, 0);
}

TEST_F(Esparse, ThreadRunsItsLevelsOnTheModel) {
    esparse_run_destroy(r);  // the thread builds its own
    // The pointers are cleared so that TearDown does not free what the harness and the thread now
    // manage.
    r = nullptr;
    auto* obj = m;
    m = nullptr;  // the harness owns it now
    shell_test::Harness<esparse_obj> hh("esparse", obj, esparse_set_params, esparse_get_params, esparse_app,
                                        tskEsParse_start);
    // Shortens the thread's sleeps without removing them, so its levels still run in their normal
    // order.
    set_time_scale(20);
    hh.expect_thread_levels(ES_PARSE_DST0_V_PID, 100);
    // The thread works on its own time, so the model is polled until entry 0 shows the new
    // destination.
    EXPECT_TRUE(hh.wait_for([&] { return in_pid_entry(*model, 0).dst == 100; })) << "the change was programmed";
    // Both flags at 0 match what esparse_end_pass leaves behind.
    EXPECT_TRUE(hh.wait_for([&] { return br.from_board_enable == 0 && br.to_d7_enable == 0; }));
}

}  // namespace
