/*
 * Runs the port capture and bit rate publishing of esget against a software model of the FPGA, so
 * register writes, captured bytes and published rates can be checked without hardware. The fixture
 * opens a handle on the model and creates a module; most tests then step read and arm passes by
 * hand on the test's own thread, while one runs the real thread. Pictures given to the capture
 * model come back through register reads, go into one statistical multiplex group per coding and
 * end up in the global g_smc_v_bitrate. The largest test replays the recorded captures straight
 * into the library and demands identical rates. Backend, time scale and rates are process-wide, so
 * tests here cannot run side by side in one process.
 */
#include "app_r582/smc/esget/esget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_r582/startup/main.h"
#include "platform/common/clock.h"
#include "platform/fpga/capture/out_capture_model.h"
#include "platform/fpga/fpga_model.h"
#include "tests/app_r582/d7/shell_harness.h"
#include "tests/vectors/vectors.h"

namespace {

using r582::plat::FpgaAccess;
using r582::plat::FpgaModel;
using r582::plat::OutCaptureModel;
using Bytes = std::vector<std::uint8_t>;
using Pictures = std::vector<Bytes>;

// Values for the per-port video type parameter; they are the stream_type numbers of MPEG-2
// Systems.
constexpr int H264 = 27, MPEG2 = 2;

// The file extension alone picks the picture splitter: a name ending in .264 passes 1, every other
// name passes 0.
Pictures fixture(const std::string& name) {
    return r582::plat::split_pictures(name.ends_with(".264") ? 1 : 0,
                                      r582::vectors::read_file("statmux/" + name));
}

// Owns the model, the handle, one module and one work area. Both SetUp and TearDown are also
// called by hand in the middle of a test, so they must stay repeatable on the same object.
class Esget : public ::testing::Test {
protected:
    void SetUp() override {
        model = FpgaModel::create();
        cap = OutCaptureModel::install(*model);
        // The backend has to be in place before the handle is opened, otherwise the open would not
        // reach the model.
        r582::plat::set_fpga_backend(&model->backend());
        h = fpga_open_new("/dev/fpga", 4096);
        ASSERT_NE(h, nullptr);
        hard.h_fpga = h;
        attrs.h_hard = &hard;
        m = esget_create(&attrs);
        ASSERT_NE(m, nullptr);
        r582::plat::set_time_scale(100);
    }
    void TearDown() override {
        // Order matters: unregister and release still need the module and the handle, and the
        // handle is closed while its backend is installed. Tests that never call start() come
        // through here too, with a work area that was never set up.
        esget_unregister(m, &w);
        esget_work_release(&w);
        delete m;
        fpga_close(h);
        r582::plat::set_fpga_backend(nullptr);
        r582::plat::set_time_scale(1);
    }
    void set(int id, std::int32_t v) { esget_set_params(m, id, v); }
    // Port p in the statistical multiplex with `mode`, coded as `type`.
    void port(int p, int mode, int type, const Pictures& pics = {}) {
        set(ES_GET_SMC_MODE0 + p, mode);
        set(ES_GET_VID_TYPE0 + p, type);
        // With no pictures given, whatever the capture model holds for the port is left alone.
        if (!pics.empty()) cap->set_pictures(p, pics);
    }
    // Does the thread's setup on the calling thread, leaving every later pass to the test.
    // Parameters must be set before this call, as the configuration step picks the captured ports
    // from them. A failed ASSERT leaves only this helper, not the test that called it.
    void start() {
        ASSERT_EQ(esget_thread_init(m, &w), 0);
        esget_configure(m, &w);
    }
    void read_pass() {
        for (int p = 0; p < kEsgetPorts; ++p) esget_read_port(m, &w, p);
    }
    void arm_pass() {
        for (int p = 0; p < kEsgetPorts; ++p) esget_arm_port(m, &w, p);
    }
    // Reading comes before arming, so what one cycle arms is collected by the next one.
    void cycle() {
        read_pass();
        arm_pass();
    }
    // Returns the writes in the order they happened, with both ends of the offset range included.
    // Callers clear the trace first to limit it to one step.
    std::vector<std::pair<int, int>> writes_to(int from, int to) {
        std::vector<std::pair<int, int>> out;
        for (const auto& e : model->trace())
            if (e.kind == FpgaAccess::write && e.off >= from && e.off <= to) out.emplace_back(e.off, e.value);
        return out;
    }

    // The installed backend pointer refers into this object, so TearDown must clear the pointer
    // before the model is freed or replaced.
    std::unique_ptr<FpgaModel> model;
    std::shared_ptr<OutCaptureModel> cap;
    fpga_handle h = nullptr;
    // The module reaches the handle through attrs and then hard, so both live in the fixture as
    // long as the module does.
    hard_info hard{};
    esget_attrs attrs{};
    esget_obj* m = nullptr;
    esget_work w;
};

TEST_F(Esget, ParameterTableAndThreadLevels) {
    shell_test::Harness<esget_obj> sh("esget", m, esget_set_params, esget_get_params, esget_app, tskEsGet_start);
    m = esget_create(&attrs);  // the harness owns the first
    // Index 23 is the last of the 24 ports, which shows that the defaults reach the end of each
    // per-port block.
    sh.expect_defaults({{ES_GET_PRINT, 1}, {ES_GET_SMC2_MIN_BITRATE, 1000000}, {ES_GET_SMC0_MAX_BITRATE, 5000000},
                        {ES_GET_SMC1_SYS_BITRATE, 20000000}, {ES_GET_VID_ONOFF0 + 23, 1},
                        {ES_GET_SMC_MAX_BITRATE0 + 23, 3000000}, {ES_GET_SMC_BITRATE0, 2000000},
                        {ES_GET_SMC_WEIGHT0 + 9, 10}, {ES_GET_CONFIGA2, 7}, {ES_GET_CONFIGB_USED2, 15}});
    // Each row holds a parameter, the value written and the value expected back: a weight of 40
    // comes back as 35, a minimum rate of 1 as 300000.
    sh.expect_writes({
        {ES_GET_SMC_WEIGHT0 + 3, 40, 35},
        {ES_GET_SMC_MODE0 + 23, 5, 4},
        {ES_GET_CONFIGB1, 9, 8},
        {ES_GET_SMC0_MIN_BITRATE, 1, 300000},
    });
    // ES_GET_PARAMS_NUMS is the first id past the table.
    sh.expect_out_of_range(ES_GET_PARAMS_NUMS);
    sh.expect_thread_levels(ES_GET_SMC_MODE0, 2);
}

TEST_F(Esget, ThreadCapturesPublishesAndStops) {
    r582::plat::set_time_scale(50);
    shell_test::Harness<esget_obj> sh("esget", m, esget_set_params, esget_get_params, esget_app, tskEsGet_start);
    // The harness owns this module; m gets a fresh one so that TearDown does not delete the same
    // object twice.
    esget_obj* mod = m;
    m = esget_create(&attrs);
    const char* names[3] = {"calm.264", "moving.264", "noise.264"};
    sh.set(ES_GET_SMC0_SOURCEPATTERN, 1);
    sh.set(ES_GET_SMC0_SYS_BITRATE, 9000000);
    for (int p = 0; p < 3; ++p) {
        sh.set(ES_GET_SMC_MODE0 + p, 2);
        sh.set(ES_GET_VID_TYPE0 + p, H264);
        cap->set_pictures(p, fixture(names[p]));
    }
    cap->set_limit(200);
    pthread_t t = tskEsGet_start(mod, 15);
    sh.set(ES_GET_CTRL, 1);
    pthread_link_app(sh.link());
    // Polled while the thread publishes. The sum rules out placeholder rates: three ports at
    // 1000000 are each within the limits but add up to 3000000 only, whereas a shared budget of
    // 9000000 passes the 8000000 mark.
    auto shared = [&] {
        long long sum = 0;
        for (int p = 0; p < 3; ++p) {
            int v = g_smc_v_bitrate[p];
            if (v < 1000000 || v > 5000000) return false;
            sum += v;
        }
        return sum > 8000000;
    };
    EXPECT_TRUE(sh.wait_for(shared)) << g_smc_v_bitrate[0] << " " << g_smc_v_bitrate[1] << " " << g_smc_v_bitrate[2];

    sh.set(ES_GET_CTRL, 0);
    pthread_link_app(sh.link());
    // Lets a pass that was already under way finish before the arm counter is sampled; the second
    // wait then has to leave the counter unchanged.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::uint32_t arms = cap->port(0).arms;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(cap->port(0).arms, arms) << "stopped";
    // The harness frees the module when it goes out of scope, so the thread has to be joined
    // before this function returns.
    r582::core::module_request_quit(&mod->head);
    pthread_join(t, nullptr);
}

TEST_F(Esget, ChannelStartMask) {
    // The mask has a bit per port: for index k, configA covers bits 8k to 8k+3 and configB the
    // next four. Last row: usedA[2] = 5 sets bits 16 and 18 (0x50000), and configB[2] = 8 with
    // used = 3 sets bit 20 alone (0x100000), together 0x150000.
    struct Case {
        int cfgA[3], usedA[3], cfgB[3], usedB[3];
        std::uint32_t mask;
    } cases[] = {
        {{7, 7, 7}, {15, 15, 15}, {7, 7, 7}, {15, 15, 15}, 0xFFFFFF},
        {{8, 7, 7}, {15, 15, 15}, {7, 7, 7}, {15, 15, 15}, 0xFFFFF1},  // one channel: its first port only
        {{7, 7, 7}, {15, 15, 15}, {7, 8, 7}, {15, 14, 15}, 0xFF0FFF},  // and only if that one is used
        {{7, 7, 7}, {0, 0, 5}, {7, 7, 8}, {0, 0, 3}, 0x150000},
    };
    for (const Case& c : cases) {
        esget_params p{};
        for (int k = 0; k < 3; ++k) {
            p.configA[k] = c.cfgA[k];
            p.configA_used[k] = c.usedA[k];
            p.configB[k] = c.cfgB[k];
            p.configB_used[k] = c.usedB[k];
        }
        EXPECT_EQ(ChannelFlagChange(&p), c.mask);
    }
}

TEST_F(Esget, ConfigurationChoosesTheCapturedPorts) {
    set(ES_GET_SMC_SYS_MODE, 0);  // one group, MPEG-2
    port(1, 1, H264);             // mode 1: group 0 whatever the coding
    port(2, 2, MPEG2);
    port(3, 2, H264);             // not the group's coding
    port(4, 3, MPEG2);            // group 1 is not in use
    // Matches the group in mode and coding, so the on/off switch set next is the one thing that
    // keeps it out.
    port(5, 2, MPEG2);
    set(ES_GET_VID_ONOFF0 + 5, 0);
    port(8, 2, MPEG2);
    // Would qualify like port 8, but as the second port of a single channel it has no bit in the
    // start mask.
    port(9, 2, MPEG2);
    set(ES_GET_CONFIGA1, 8);  // ports 8 to 11 are one channel
    model->clear_trace();
    start();
    std::vector<int> on;
    for (int p = 0; p < kEsgetPorts; ++p)
        if (w.onoff[p]) on.push_back(p);
    EXPECT_EQ(on, (std::vector<int>{1, 2, 8}));
    // All ports are registered, captured or not, and in ascending order. That makes the channel id
    // equal to the port number, which the rest of the code can index by.
    for (int p = 0; p < kEsgetPorts; ++p) {
        EXPECT_EQ(w.channel_id[0][p], p);
        EXPECT_EQ(w.smc_channel[0]->channel_register_flag[p], 1);
        EXPECT_EQ(w.smc_channel[1]->channel_register_flag[p], 0) << "only the groups in use";
    }
    // The 24 per-port writes come first, two offsets apart, followed by five type registers in
    // ascending order.
    auto cfg = writes_to(0xA00, 0xA38);
    ASSERT_EQ(cfg.size(), 24u + 5);
    for (int p = 0; p < kEsgetPorts; ++p) EXPECT_EQ(cfg[std::size_t(p)], std::make_pair(0xA00 + 2 * p, 400));
    std::vector<std::pair<int, int>> types(cfg.begin() + 24, cfg.end());
    EXPECT_EQ(types, (std::vector<std::pair<int, int>>{{0xA30, 5}, {0xA32, 2}, {0xA34, 1}, {0xA36, 8}, {0xA38, 7}}));

    model->clear_trace();
    arm_pass();
    // Arming is a pair of writes to 0x310 plus twice the port: bit 1 set, then cleared, with bit 0
    // chosen by the coding. Port 8 in MPEG-2 gives 2 then 0 at 0x320. Ports that are off get no
    // write.
    EXPECT_EQ(writes_to(0x310, 0x33E),
              (std::vector<std::pair<int, int>>{{0x312, 3}, {0x312, 1}, {0x314, 2}, {0x314, 0}, {0x320, 2}, {0x320, 0}}));
}

TEST_F(Esget, CapturesAreReadOutWithinBounds) {
    Pictures avc = fixture("moving.264");
    port(0, 1, H264, avc);
    start();
    arm_pass();
    model->clear_trace();
    // Reads are traced just for this pass, as the data register is checked by counting its reads.
    model->set_trace_reads(true);
    read_pass();
    Bytes first = cap->captures(0).at(0).bytes;
    std::vector<std::pair<int, int>> index;
    int data_reads = 0;
    // Each byte takes two accesses: its index is written to 0x340, then the data is read from
    // 0x3A0.
    for (const auto& e : model->trace()) {
        if (e.kind == FpgaAccess::write && e.off == 0x340) index.emplace_back(e.off, e.value);
        data_reads += e.kind == FpgaAccess::read && e.off == 0x3A0;
    }
    ASSERT_EQ(index.size(), first.size());
    for (std::size_t j = 0; j < index.size(); ++j) EXPECT_EQ(index[j].second, int(j));
    EXPECT_EQ(data_reads, int(first.size()));
    EXPECT_EQ(std::memcmp(w.pic_data[0], "\0\0\1", 3), 0);
    EXPECT_EQ(std::memcmp(w.pic_data[0] + 3, first.data(), first.size() - 3), 0)
        << "the header kept is 00 00 01 and the captured bytes";
    model->set_trace_reads(false);

    // Bounds of the reported length: 16 is dropped without touching the index register, 17 is the
    // shortest one read, 1021 is read whole and 2000 is cut to 1021.
    struct Case {
        std::uint16_t reported;
        std::size_t index_writes;
    } lengths[] = {{16, 0}, {17, 17}, {1021, 1021}, {2000, 1021}};
    for (const Case& c : lengths) {
        cap->set_len_override(0, c.reported);
        arm_pass();
        model->clear_trace();
        read_pass();
        EXPECT_EQ(writes_to(0x340, 0x340).size(), c.index_writes) << c.reported;
        // A dropped capture must release the port as well, or it would wait for a picture that has
        // already gone.
        EXPECT_EQ(w.armed[0], 0) << c.reported << ": re-armed in the next arm pass";
    }
    cap->set_len_override(0, 0);

    // a capture that never completes is armed again on the 301st arm pass
    cap->set_hold(0, true);
    arm_pass();
    // Sampled after the arming pass, so the 300 cycles below count only passes that find the port
    // still waiting.
    std::uint32_t arms = cap->port(0).arms;
    for (int k = 0; k < 300; ++k) cycle();
    EXPECT_EQ(cap->port(0).arms, arms);
    cycle();
    EXPECT_EQ(cap->port(0).arms, arms + 1);
}

// MPEG-2 arms the MPEG-2 capture; every other stream type the H.264 one.
TEST_F(Esget, ArmModeFollowsTheStreamType) {
    port(0, 1, MPEG2);
    port(1, 1, H264);
    port(2, 1, 0x10);
    start();
    model->clear_trace();
    arm_pass();
    EXPECT_EQ(writes_to(0x310, 0x314),
              (std::vector<std::pair<int, int>>{{0x310, 2}, {0x310, 0}, {0x312, 3}, {0x312, 1}, {0x314, 3}, {0x314, 1}}));
}

// The library fed directly with what esget feeds it: per port the header
// captured two reads earlier with the current length and packet count.
struct DirectRun {
    // Groups that are not opened stay null and are skipped on closing.
    sm_struct* sm[kEsgetGroups] = {};
    // A two-stage delay line per port: cur_hdr holds the previous capture and old_hdr the one
    // before it.
    std::uint8_t old_hdr[kEsgetPorts][kEsgetHeaderBytes] = {};
    std::uint8_t cur_hdr[kEsgetPorts][kEsgetHeaderBytes] = {};
    picture_t pic[kEsgetPorts] = {};

    // Channels are registered in port order so that ids equal port numbers, as in the module.
    // Afterwards the used count and the rates are set to zero, giving the replay a defined start.
    DirectRun(const esget_params& p, int groups) {
        for (int g = 0; g < groups; ++g) {
            sm[g] = sm_open(nullptr);
            for (int q = 0; q < kEsgetPorts; ++q) register_channel(sm[g], p.smc_weight[q]);
            sm_param sp{p.statmux_max_bitrate[g], p.statmux_min_bitrate[g], p.statmux_sys_bitrate[g], 60,
                        p.souce_pattern[g]};
            sm_set_param(sm[g], &sp);
            sm[g]->channel_num_used = 0;
            for (int q = 0; q < kEsgetPorts; ++q) sm[g]->channel_bit_rate[q] = 0;
        }
    }
    ~DirectRun() {
        for (auto* s : sm)
            if (s) sm_close(s);
    }
    // Repeats the limits of the read pass: under 17 bytes nothing happens, above 1021 the rest is
    // cut off. The library gets the header from two captures ago with the present length and
    // packet count, so the first two calls hand over zeros.
    void feed(int g, int port, const r582::plat::OutCapture& c) {
        int len = std::min<int>(int(c.bytes.size()), 1021);
        if (len < 17) return;  // dropped before it reaches the library
        std::uint8_t hdr[kEsgetHeaderBytes] = {0, 0, 1};
        std::memcpy(hdr + 3, c.bytes.data(), std::size_t(len));
        pic[port].p_bitstream = old_hdr[port];
        pic[port].i_byte = len;
        pic[port].i_packet_count = c.packets;
        put_frame(sm[g], &pic[port], port);
        // The older stage is overwritten first; the other way round the delay would shrink to one
        // capture. Only len bytes move, so the tail of a longer earlier header stays behind.
        std::memcpy(old_hdr[port], cur_hdr[port], std::size_t(len));
        std::memcpy(cur_hdr[port], hdr, std::size_t(len));
    }
};

// Waits until the group's allocation thread has seen every stored picture.
void settle(sm_struct* sm) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            // Both counters are compared under the group's lock, so a wake-up cannot slip in
            // between the two reads.
            std::lock_guard lk(sm->mutex);
            if (sm->alloc_wake == sm->wake_count) return;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "allocation thread stuck";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(Esget, PublishedRatesEqualADirectRunOfTheLibrary) {
    // What the parser refuses without touching a channel's state: a slice
    // naming a picture parameter set never sent; MPEG-2 user data only.
    Bytes junk264 = {0, 0, 1, 0x41, 0xCB, 0x80}, junk_m2v = {0, 0, 1, 0xB2};
    // Padded to 40 bytes to pass the 17-byte minimum: the junk has to reach the parser and be
    // refused there.
    junk264.resize(40, 0x55);
    junk_m2v.resize(40, 0x55);
    struct Group {
        std::vector<int> ports;
        int min, max, total;
    };
    struct Case {
        const char* what;
        Group g[2];
    } cases[] = {
        {"budget within the limits", {{{0, 1, 2}, 1000000, 8000000, 12000000}, {{8, 9}, 2000000, 6000000, 9000000}}},
        {"budget below the minimums", {{{0, 1, 2}, 1000000, 8000000, 2000000}, {{8, 9}, 2000000, 6000000, 3000000}}},
    };
    // Ports without a stream stay null; only those named in a case's groups are looked up.
    const char* streams[kEsgetPorts] = {};
    streams[0] = "calm.264";
    streams[1] = "moving.264";
    streams[2] = "noise.264";
    streams[8] = "moving.m2v";
    streams[9] = "noise.m2v";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set(ES_GET_SMC_SYS_MODE, 1);
        set(ES_GET_SMC0_SOURCEPATTERN, 1);
        set(ES_GET_SMC_WEIGHT0 + 1, 20);
        for (int g = 0; g < 2; ++g) {
            set(ES_GET_SMC0_MIN_BITRATE + g, c.g[g].min);
            set(ES_GET_SMC0_MAX_BITRATE + g, c.g[g].max);
            set(ES_GET_SMC0_SYS_BITRATE + g, c.g[g].total);
            for (int p : c.g[g].ports) {
                std::string s = streams[p];
                port(p, 2 + g, s.ends_with(".264") ? H264 : MPEG2, fixture(s));
            }
        }
        // Two ports outside the groups, one with a known coding and one with type 36, to check
        // what is published for each.
        port(5, 0, H264);
        port(21, 0, 36);
        cap->set_limit(200);  // enough for the headers, and quick to read out
        start();
        auto in_limits = [&](int g, int v) { return v >= c.g[g].min && v <= c.g[g].max; };
        // Run until every channel has filled its window, and a while longer.
        auto all_used = [&] {
            for (int g = 0; g < 2; ++g)
                for (int p : c.g[g].ports)
                    if (!w.smc_channel[g]->channel_used_flag[p]) return false;
            return true;
        };
        // Counts down only in cycles where all channels are in use, so 40 further cycles follow
        // the last one to join. The bound of 2000 ends the loop if a channel never does.
        int more = 40;
        for (int k = 0; k < 2000 && more > 0; ++k) {
            cycle();
            if (all_used()) --more;
            for (int g = 0; g < 2; ++g)
                for (int p : c.g[g].ports) {
                    int v = g_smc_v_bitrate[p];
                    // Before a group has allocated, a port may show 0, -1 or 1000000; anything
                    // else must respect the limits.
                    ASSERT_TRUE(v == 0 || v == -1 || v == 1000000 || in_limits(g, v)) << p << ": " << v;
                }
        }
        ASSERT_TRUE(all_used());
        for (int g = 0; g < 2; ++g)
            for (int p : c.g[g].ports) cap->set_pictures(p, {g ? junk_m2v : junk264});
        // Let R be the last real capture. The three cycles read R, junk 1 and junk 2, and because
        // of the two-capture delay the third one delivers R's header to the library. The read pass
        // below then delivers junk 1, which changes nothing but publishes the settled rates.
        for (int k = 0; k < 3; ++k) cycle();  // the last real capture, then two refused ones
        for (int g = 0; g < 2; ++g) settle(w.smc_channel[g]);
        read_pass();  // refused headers: publish what the groups settled on

        // The replay takes its settings from the module, so limits applied to the parameters
        // affect both sides equally.
        esget_params prm = r582::core::params_snapshot(m);
        DirectRun direct(prm, 2);
        for (int g = 0; g < 2; ++g) {
            // Ports are replayed one after another instead of interleaved, so only the settled
            // result can be compared, not the steps towards it.
            for (int p : c.g[g].ports)
                for (const auto& capture : cap->captures(p)) direct.feed(g, p, capture);
            settle(direct.sm[g]);
            int rates[kEsgetPorts] = {};
            for (std::size_t k = 0; k < c.g[g].ports.size(); ++k) get_channel_bitrate_total(direct.sm[g], rates);
            long long sum = 0;
            for (int p : c.g[g].ports) {
                EXPECT_EQ(g_smc_v_bitrate[p], rates[p]) << "port " << p;
                EXPECT_TRUE(in_limits(g, rates[p])) << "port " << p << ": " << rates[p];
                sum += rates[p];
            }
            auto n = static_cast<long long>(c.g[g].ports.size());
            // When the minimums fit, the budget is used up to within 0.01 percent, 1200 of
            // 12000000. When they don't, as with 3 x 1000000 against 2000000, every port gets its
            // minimum and the sum exceeds the budget.
            if (n * c.g[g].min <= c.g[g].total) {
                EXPECT_NEAR(double(sum), double(c.g[g].total), c.g[g].total * 0.0001) << "group " << g;
            } else {
                for (int p : c.g[g].ports) EXPECT_EQ(rates[p], c.g[g].min);
            }
        }
        EXPECT_EQ(g_smc_v_bitrate[5], 0) << "an uncaptured H.264 port publishes its empty sum";
        EXPECT_EQ(g_smc_v_bitrate[21], 1000000) << "no port of its coding delivered";
        // Left out for the small budget, where both ports sit at the minimum. Port 1 is not
        // compared because its weight was raised to 20.
        if (c.g[0].total >= 3 * c.g[0].min) {
            EXPECT_LT(g_smc_v_bitrate[0], g_smc_v_bitrate[2]) << "the calm picture costs least";
        }
        // Starts the next case with a fresh model and module. The last SetUp is matched by the
        // TearDown that gtest runs itself.
        TearDown();
        SetUp();
    }
}

// Never started: destroying leaves nothing for the leak check.
TEST(EsgetShell, DestroyFreesAnUnstartedModule) {
    // The attributes carry no hardware pointer, so creating and destroying must work without one.
    esget_attrs a{};
    auto* m = esget_create(&a);
    ASSERT_NE(m, nullptr);
    esget_destroy(m);
}

}  // namespace
