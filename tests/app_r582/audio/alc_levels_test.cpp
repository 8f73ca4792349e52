// The loudness control against simulated chips: readings of the chip's
// post-processing, the gain applied every W + 1 passes, the volume words
// written, the switch of a port on and off.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <optional>

#include "app_r582/audio/alc_gain.h"
#include "app_r582/audio/audioalc.h"
#include "app_r582/audio/calc_gain.h"
#include "app_r582/startup/main.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/core/br_info.h"
#include "tests/app_r582/d7/ioctl/ioctl_fixture.h"
#include "tests/app_r582/d7/shell_harness.h"

namespace {

using namespace ioctltest;

std::array<std::atomic<int>, 24> g_state{};
std::array<std::atomic<std::uint32_t>, 24> g_out{};
int channel_state(int port) { return g_state[std::size_t(port)].load(); }
std::uint32_t out_rate(pid_br_ctl*, std::uint32_t key) { return g_out[std::size_t(key / 256 - 1) % 24].load(); }

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

class Alc : public IoctlTest {
protected:
    void SetUp() override {
        IoctlTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(bring_up(1));  // ports 0-7
        ASSERT_NO_FATAL_FAILURE(bring_up(0));  // ports 8-15
        for (auto& s : g_state) s = 0;
        for (auto& o : g_out) o = 100;
        br.from_d7_enable = 1;
        br.from_d7 = reinterpret_cast<pid_br_ctl*>(&br);  // any point: the rate callback is ours
        // The channel and multi-screen modules whose configured volumes are read.
        link = pthread_link_create();
        for (int p : {0, 8}) {
            D7ctrl_attrs d{};
            d.index = p;
            d.chip_index = p < 8 ? 1 : 0;
            d.card_bitrate_type = 1;
            d7[p / 8] = D7ctrl_create(&d);
            add(numbered("D7ctrl", p), d7[p / 8], D7ctrl_set_params, D7ctrl_get_params, D7ctrl_app);
        }
        Multiscreen_attrs ma{};
        ma.index = 8;
        ma.chip_index = 0;
        ma.card_bitrate_type = 1;
        ms = Multiscreen_create(&ma);
        add("Multiscreen8", ms, Multiscreen_set_params, Multiscreen_get_params, Multiscreen_app);
        saved_link = glb_link_layer;
        glb_link_layer = link;
        alc_attrs a{};
        a.mux_set_flag = &glbD7ProSetLock;
        a.get_a_bitrate = out_rate;
        a.get_main_channel_status = channel_state;
        a.pid_bitrate = &br;
        m = alc_create(&a);
        ASSERT_NE(m, nullptr);
    }
    void TearDown() override {
        glb_link_layer = saved_link;
        pthread_link_delete(link);
        delete d7[0];
        delete d7[1];
        delete ms;
        if (!harness_owns) delete m;
        IoctlTest::TearDown();
    }
    static std::string numbered(const char* s, int n) { return s + std::to_string(n); }
    void add(const std::string& name, void* obj, task_set_params_fn set, task_get_params_fn get, task_app_fn app) {
        register_task_obj e{};
        std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
        e.handle = obj;
        e.set_params = set;
        e.get_params = get;
        e.app = app;
        ASSERT_EQ(pthread_link_register(link, &e), 0);
    }
    void set(int id, std::int32_t v) { alc_set_params(m, id, v); }
    // The loudness the chip reports for a port's first audio.
    void loudness(int port, std::optional<std::uint32_t> word) {
        fw(port < 8 ? 1 : 0).force_loudness(std::uint32_t(2 * (port & 7)), word);
    }
    std::uint32_t app(int port, std::size_t off) {
        return fw(port < 8 ? 1 : 0).field(cw_tag("APP"), std::uint32_t(2 * (port & 7)), std::uint32_t(off));
    }
    std::size_t app_writes(int port) { return log(port < 8 ? 1 : 0, "APP").size(); }
    void passes(int n) {
        for (int i = 0; i < n; ++i) alc_realtime_pass(m, &run);
    }

    br_info br;
    pthread_link_handle link = nullptr, saved_link = nullptr;
    D7ctrl_obj* d7[2] = {};
    Multiscreen_obj* ms = nullptr;
    alc_obj* m = nullptr;
    alc_run run;
    bool harness_owns = false;
};

// A port reads and writes the first audio of its chip channel: port 3 is
// channel 3 of chip 1, post-processing instance 6.
TEST_F(Alc, APortUsesTheFirstAudioOfItsChipChannel) {
    set(ALC_ONOFF + 3, 1);
    loudness(3, bits(-16.0f));
    passes(10);
    ASSERT_EQ(app_writes(3), 1u);
    EXPECT_EQ(app(3, cw_app::c_u32VolumeAdjustMantissa), 0x3FD93040u);
    EXPECT_EQ(app(3, cw_app::c_u32VolumeAdjustExponent), 128u);
    EXPECT_EQ(bits(run.port[3].volume), bits(calc_gain(-10.0f, -16.0f)));
}

// Every allocation pass starts the readings of a port in the mask afresh.
TEST_F(Alc, AnAllocationPassClearsTheReadingsOfAPortInTheMask) {
    set(ALC_ONOFF, 1);
    set(ALC_PORT_NUMBER, 0x1);
    alc_allocation_pass(m, &run);  // takes the switch
    loudness(0, bits(-16.0f));
    passes(3);
    ASSERT_NE(run.port[0].ring[0], 0.0f);
    alc_allocation_pass(m, &run);
    for (float v : run.port[0].ring) EXPECT_EQ(v, 0.0f);
}

// Volume 1.0, target -10, average -16: the gain 10^(6/20) goes to the chip
// as mantissa 0x3FD93040, exponent 128, after the tenth reading.
TEST_F(Alc, GainAppliedEveryTenthPassInTheLongWindow) {
    set(ALC_ONOFF, 1);
    loudness(0, bits(-16.0f));
    passes(9);
    EXPECT_EQ(app_writes(0), 0u) << "readings only";
    EXPECT_EQ(run.port[0].volume, 1.0f);
    passes(1);
    ASSERT_EQ(app_writes(0), 1u);
    EXPECT_EQ(app(0, cw_app::c_u32VolumeAdjustMantissa), 0x3FD93040u);
    EXPECT_EQ(app(0, cw_app::c_u32VolumeAdjustExponent), 128u);
    EXPECT_EQ(bits(run.port[0].volume), bits(calc_gain(-10.0f, -16.0f)));
    passes(9);
    EXPECT_EQ(app_writes(0), 1u);
    passes(1);
    EXPECT_EQ(app_writes(0), 2u) << "then every W + 1 passes again";
    EXPECT_EQ(app_writes(8), 0u) << "a port without the control is left alone";
}

TEST_F(Alc, ShortWindowAveragesNonZeroReadingsEveryThirdPass) {
    set(ALC_ONOFF, 1);
    set(ALC_LOUDNESS_MODE, 1);
    set(ALC_TARGET_LOUDNESS, -20);
    for (float l : {-16.0f, 0.0f}) {
        loudness(0, bits(l));
        passes(1);
    }
    loudness(0, bits(-22.0f));
    passes(1);
    ASSERT_EQ(app_writes(0), 1u) << "the third pass applies";
    float want = calc_gain(-20.0f, (-16.0f + -22.0f) / 2.0f);  // the 0 reading is left out
    EXPECT_EQ(bits(run.port[0].volume), bits(want));
    float v = want;
    alc_volume_word w = get_float_mantissa_exponent(&v);
    EXPECT_EQ(app(0, cw_app::c_u32VolumeAdjustMantissa), std::uint32_t(w.mantissa));
    EXPECT_EQ(app(0, cw_app::c_u32VolumeAdjustExponent), std::uint32_t(w.exponent));
    passes(2);
    EXPECT_EQ(app_writes(0), 1u);
    passes(1);
    EXPECT_EQ(app_writes(0), 2u);
}

TEST_F(Alc, VolumeHeldToItsRangeAndReadingsThatDoNotCount) {
    set(ALC_ONOFF, 1);
    set(ALC_LOUDNESS_MODE, 1);
    struct Case {
        float start, reading;
        std::uint32_t mantissa, exponent;
        float after;
    } cases[] = {
        {6.0f, -16.0f, 0x50000000, 130, 10.0f},     // 12.0 written as 10
        {0.1f, 10.0f, 0x66666666, 123, 0.104166f},  // 0.05 written at the bottom
    };
    for (const Case& c : cases) {
        run.port[0] = {};
        run.port[0].volume = c.start;
        loudness(0, bits(c.reading));
        passes(3);
        EXPECT_EQ(app(0, cw_app::c_u32VolumeAdjustMantissa), c.mantissa) << c.start;
        EXPECT_EQ(app(0, cw_app::c_u32VolumeAdjustExponent), c.exponent) << c.start;
        EXPECT_EQ(run.port[0].volume, c.after) << c.start;
    }
    // A word that is no number (a failed read) and a port without audio
    // out take no reading and keep the volume.
    std::size_t writes = app_writes(0);
    run.port[0] = {};
    run.port[0].volume = 2.0f;
    loudness(0, 0xFFFFFFFFu);
    passes(6);
    EXPECT_EQ(app_writes(0), writes);
    EXPECT_EQ(run.port[0].volume, 2.0f);
    for (float r : run.port[0].ring) EXPECT_EQ(r, 0.0f);
    loudness(0, bits(-30.0f));
    g_out[0] = 5;
    passes(6);
    EXPECT_EQ(app_writes(0), writes);
    EXPECT_EQ(run.port[0].volume, 2.0f);
    EXPECT_EQ(run.port[0].reading, 0.0f);
}

// The output rate is the low 17 bits of the measured word; a port carries
// audio from 6 on, for its readings and for taking a switch of its control.
TEST_F(Alc, AudioOutFromSixInTheLowSeventeenBits) {
    set(ALC_ONOFF, 1);
    set(ALC_PORT_NUMBER, 0x1);
    struct Case {
        std::uint32_t word, rate;
        bool read;
    } const cases[] = {{5, 5, false},        {6, 6, true},           {0x20005, 5, false},
                       {0x20006, 6, true},   {0x1FFFF, 0x1FFFF, true}};
    for (const Case& c : cases) {
        run.port[0] = {};
        run.old_portnum = 0;
        g_out[0] = c.word;
        alc_allocation_pass(m, &run);
        EXPECT_EQ(run.old_portnum, c.read ? 1u : 0u) << "switch taken, " << std::hex << c.word;
        loudness(0, bits(-16.0f));
        passes(1);
        EXPECT_EQ(run.port[0].reading, c.read ? -16.0f : 0.0f) << std::hex << c.word;
        EXPECT_EQ(run.port[0].out_rate, c.rate) << std::hex << c.word;
    }
}

// Switching a port's control writes its configured step back; a switch
// that finds no audio out waits for it instead of being lost.
TEST_F(Alc, SwitchingWritesTheConfiguredStepOnceThereIsAudio) {
    D7ctrl_set_params(d7[0], D7CTRL_A_OUTPUT0_VOLUME, 12);  // +6 dB
    set(ALC_PORT_NUMBER, 0x1);
    g_out[0] = 3;
    alc_allocation_pass(m, &run);
    EXPECT_EQ(app_writes(0), 0u);
    EXPECT_EQ(run.old_portnum, 0u) << "the switch is still to be taken";
    passes(1);
    EXPECT_EQ(app_writes(0), 0u);
    g_out[0] = 100;
    passes(1);
    ASSERT_EQ(app_writes(0), 1u);
    EXPECT_EQ(app(0, cw_app::c_u32VolumeAdjustMantissa), 0x7FB260B5u);
    EXPECT_EQ(app(0, cw_app::c_u32VolumeAdjustExponent), 127u);
    EXPECT_EQ(run.old_portnum, 1u);

    // Port 8's group runs its multi-screen module: its configured step counts.
    d7[1]->params.input_loss = 4;
    Multiscreen_set_params(ms, MSCTRL_A_OUTPUT0_VOLUME, 13);  // -6 dB
    D7ctrl_set_params(d7[1], D7CTRL_A_OUTPUT0_VOLUME, 2);
    set(ALC_PORT_NUMBER, 0x101);
    alc_allocation_pass(m, &run);
    ASSERT_EQ(app_writes(8), 1u);
    EXPECT_EQ(app(8, cw_app::c_u32VolumeAdjustMantissa), std::uint32_t(d7_volume_calc[13].mantissa));
    EXPECT_EQ(app(8, cw_app::c_u32VolumeAdjustExponent), std::uint32_t(d7_volume_calc[13].exponent));
    EXPECT_EQ(run.old_portnum, 0x101u);
    // A port whose channel does not run keeps its switch for later.
    g_state[0] = 4;
    set(ALC_PORT_NUMBER, 0x100);
    alc_allocation_pass(m, &run);
    EXPECT_EQ(run.old_portnum, 0x101u);
    g_state[0] = 0;
    alc_allocation_pass(m, &run);
    EXPECT_EQ(run.old_portnum, 0x100u);
    EXPECT_EQ(app_writes(0), 2u);
    // Two switches in one pass: the one without audio stays pending alone.
    g_out[0] = 3;
    set(ALC_PORT_NUMBER, 0x001);
    alc_allocation_pass(m, &run);
    EXPECT_EQ(app_writes(8), 2u);
    EXPECT_EQ(run.old_portnum, 0x000u);
    g_out[0] = 100;
    alc_allocation_pass(m, &run);
    EXPECT_EQ(app_writes(0), 3u);
    EXPECT_EQ(run.old_portnum, 0x001u);
}

// The thread against the chip's measurement: the loudness settles at the
// target.
TEST_F(Alc, ThreadLevelsTowardsTheTarget) {
    fw(1).set_base_loudness(0, -16.0f);
    loudness(0, std::nullopt);
    float v = 1.0f;
    ASSERT_EQ(set_audio_volume(&glbD7ProSetLock, 0, v, 1), 0);  // measured again at unity
    shell_test::Harness<alc_obj> h("audioalc", m, alc_set_params, alc_get_params, alc_app, tskALC_start);
    harness_owns = true;
    // The thread's 3 s cycles run faster; its chip commands still have
    // their 15 s wait, 75 ms of real time, and one that times out is tried
    // again on the next cycle.
    r582::plat::set_time_scale(200);
    pthread_t t = tskALC_start(m, 15);
    h.set(ALC_ONOFF, 1);
    h.set(ALC_LOUDNESS_MODE, 1);
    h.set(ALC_CTRL, 1);
    pthread_link_app(h.link());
    auto measured = [&] { return std::bit_cast<float>(fw(1).status(cw_tag("APP"), 0, cw_app::s_u32Loudness)); };
    EXPECT_TRUE(shell_test::Harness<alc_obj>::wait_for([&] { return std::fabs(measured() + 10.0f) < 0.05f; }))
        << measured();
    r582::core::module_request_quit(&m->head);
    pthread_join(t, nullptr);
}

}  // namespace
