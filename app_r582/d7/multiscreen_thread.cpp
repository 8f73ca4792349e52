// The multi-screen thread: one input programme of a four-channel group
// encoded into up to six renditions, each scaled by a pre-processor or a
// picture scaler of the chip and encoded on an output channel of its own.
#include <cstdio>
#include <mutex>

#include "app_r582/audio/calc_gain.h"
#include "app_r582/core/module_pattern.h"
#include "app_r582/core/vemo_api.h"
#include "app_r582/d7/chip_sequence.h"
#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"
#include "app_r582/d7/limit/limitParamConfig.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/fpga/chip_pids.h"
#include "platform/common/log.h"

// Runs a group's life cycle in three nested loops: wait for a start, wait for input video and the
// chip and then configure it, and supervise until a flag asks for something else. Each chip
// structure is built as a para array from a by-value copy of the parameters and sent as one
// command. The mode the thread stores in r582_multi_screen_mode decides which scalers and outputs
// are configured, and the stop reads the same value, so it must be stored before configuring.
// Leaving the supervision through malloc_free_rst stops and configures again, while real_time_rst
// alone only sends the volumes again.
R582_REPORT_LEVEL(2);

namespace {

using r582::d7::own;

constexpr int kGroupPorts = 4;
// Each supervision pass sleeps 10 ms, so 7000 passes are at least 70 seconds. The counter must
// exceed the limit, so the 7001st lost pass in a row asks for the restart.
constexpr int kLossPasses = 7000;
constexpr int kInputLossPassesTestPattern = 250;  // UNLOCK_CONTROL 2
// The three thresholds are compared with <=, so a rate equal to the limit still counts as missing:
// video at 16 is lost, at 17 present.
constexpr std::uint32_t kMinVideoRate = 16;
constexpr std::uint32_t kMinAudioInRate = 2;
constexpr std::uint32_t kMinAudioOutRate = 1;
constexpr int kPreVpp = 8;  // shared input pre-processor of group A; group B's is the next
// Slot 20 is the highest in use, by the last MAL entry and by the VEN rate target, so a structure
// that needs a further slot needs a larger array.
constexpr int kParas = 21;

using P = Multiscreen_params;

P params_of(Multiscreen_obj* m) { return r582::core::params_snapshot(m); }

void set_state(Multiscreen_obj* m, int st) {
    own(m, [&](P& p) { p.input_loss = st; });
}

bool stopping(const Multiscreen_obj* m) { return m->head.start_stop_rst.load() || m->head.quit.load(); }

std::unique_lock<std::mutex> config_lock(Multiscreen_obj* m) { return r582::d7::config_lock(m->mux_set_flag); }

int command(Multiscreen_obj* m, int code, vemo_d7_arg arg) { return r582::d7::chip_command(m, code, arg); }

// A zeroed para array whose element 0 names the instance.
struct paras {
    vemo_d7_para p[kParas] = {};
    paras(int instance, std::int32_t value = 0) { p[0] = {instance, value}; }
    void flag(int k, std::int32_t v) { p[k] = {1, v}; }
    void val(int k, std::int32_t v) { p[k].value = v; }
};

int send(Multiscreen_obj* m, int code, paras& a) { return command(m, code, vemo_d7_arg(a.p)); }

// Input PIDs are asked for with direction 1 and chip output PIDs with 0. Without a rate callback
// the result is 0, which keeps the thread waiting for video.
std::uint32_t rate(Multiscreen_obj* m, std::uint32_t key, int direction) {
    return m->get_v_bitrate ? m->get_v_bitrate(m->pid_br_get, key, direction) : 0;
}

int group_of(const Multiscreen_obj* m) { return m->channel >= kGroupPorts ? 1 : 0; }

// The audio tracks: track 1 runs when its encoder is on, track 0 also when
// track 1 does.
struct track {
    bool active;
    bool pass;
    int type;     // chassis encoder type of the output
    int in_pid;
    int in_type;
    int out_chan;
    int bitrate;
    int volume;
    int aligned_pes;
    int delay;
    int aac_mode;
    // The track's own switch. Track 0 can be active with this at 0, when only track 1 is on, and
    // the rate watch then leaves it out.
    int onoff;
};

void tracks_of(const P& p, track t[2]) {
    t[1].active = p.a_enc1_onoff != 0;
    t[0].active = p.a_enc0_onoff != 0 || t[1].active;
    const int onoff[2] = {p.a_enc0_onoff, p.a_enc1_onoff};
    const int in_pid[2] = {p.a_input0_pid, p.a_input1_pid};
    const int in_type[2] = {p.a_input0_type, p.a_input1_type};
    const int out_type[2] = {p.a_output0_type, p.a_output1_type};
    const int chan[2] = {p.a_output0_chan, p.a_output1_chan};
    const int br[2] = {p.a_output0_bitrate, p.a_output1_bitrate};
    const int vol[2] = {p.a_output0_volume, p.a_output1_volume};
    const int pes[2] = {p.a_output0_alignedPES, p.a_output1_alignedPES};
    const int delay[2] = {p.a_output0_delay, p.a_output1_delay};
    const int aac[2] = {p.a_output0_aac_mode, p.a_output1_aac_mode};
    for (int k = 0; k < 2; ++k) {
        t[k].onoff = onoff[k];
        t[k].pass = check_audio_pass_enable(onoff[k]) != 0;
        t[k].in_type = in_type[k];
        t[k].type = t[k].pass ? limit_pass_audio_type(in_type[k]) : out_type[k];
        t[k].in_pid = in_pid[k];
        t[k].out_chan = chan[k];
        t[k].bitrate = br[k];
        t[k].volume = vol[k];
        t[k].aligned_pes = pes[k];
        t[k].delay = delay[k];
        t[k].aac_mode = aac[k];
    }
}

int chip_channels(int chan) { return chan < 2 ? 2 : 6; }
int audio_count(const track t[2]) { return t[1].active ? 2 : t[0].active ? 1 : 0; }

// Steps of the configuration, one chip structure each.
void mal_config(Multiscreen_obj* m, const track t[2]) {
    paras a(0, 4);
    const int ch = m->channel;
    // Entries 0 and 1 are the decoders of the two tracks, 2 and 3 their encoders, five slots each
    // from slot 1. For channel 4, entry 3 starts at slot 16 and names instance 2 * 4 + 1 = 9; it
    // ends in slot 20, the last of the array. Inactive tracks are described too.
    for (int i = 0; i < 4; ++i) {
        const track& tr = t[i % 2];
        bool dec = i < 2;
        int k = 1 + 5 * i;
        a.p[k] = {i, 2 * ch + i % 2};  // an entry applies where its first element names it
        a.flag(k + 1, dec ? limit_audio_decoder_type(tr.in_type) : limit_audio_encoder_type(tr.type));
        a.flag(k + 2, chip_channels(tr.out_chan));
        a.flag(k + 3, dec ? 1 : 0);
        a.flag(k + 4, tr.pass ? 1 : 0);
    }
    send(m, VEMO_D7_MAL, a);
}

void ich_struct_config(Multiscreen_obj* m, const P& p, const track t[2]) {
    int n = audio_count(t);
    paras a(m->input_channel, n);
    for (int i = 0; i < n; ++i) {
        a.flag(1 + 2 * i, 2 * m->channel + i);
        a.flag(2 + 2 * i, 1);
    }
    if (p.unlock_control == 4) {
        a.flag(5, -2);
        a.flag(6, 4);
    } else if (p.unlock_control == 2) {
        // Slot 5 stays all zero here, first element included, unlike the branch below, which marks
        // it and sends 0.
        a.flag(6, 2);
    } else {
        a.flag(5, 0);
        a.flag(6, p.unlock_control);
    }
    send(m, VEMO_D7_ICH, a);
}

void och_config(Multiscreen_obj* m, const P& p, int och, int n_audio) {
    paras a(och, m->input_channel);
    a.flag(1, p.ete_delay);
    a.val(2, n_audio);
    for (int i = 0; i < n_audio; ++i) {
        a.val(3 + 3 * i, 2 * m->channel + i);
        a.val(4 + 3 * i, 1);
        a.val(5 + 3 * i, 2 * m->channel + i);
    }
    send(m, VEMO_D7_OCH, a);
}

void demux_config(Multiscreen_obj* m, const P& p, const track t[2]) {
    // Each input channel has a block of 17 DIN instances: video takes the first, the audio tracks
    // the next two. Input channel 2 gives 34 for video, 35 and 36 for audio.
    const int din = 17 * m->input_channel;
    paras v(din, p.v_pid);
    v.val(1, limit_video_decoder_type(p.input_v_type));
    v.val(2, 0);
    send(m, VEMO_D7_DIN, v);
    for (int k = 0; k < 2; ++k) {
        if (!t[k].active) continue;
        // 8191 is the null packet PID of a transport stream, so 8190 is sent in its place.
        paras a(din + 1 + k, t[k].in_pid == 8191 ? 8190 : t[k].in_pid);
        a.val(1, limit_audio_decoder_type(t[k].in_type));
        a.val(2, 2);
        if (k == 0) LOG_INF("  D7_DIN_CONFIG port=%d, a_input0_pid:0x%x", m->index, t[k].in_pid);
        send(m, VEMO_D7_DIN, a);
    }
    paras psi(m->input_channel, p.pcr_pid);
    send(m, VEMO_D7_PSI, psi);
}

// Volume words of a track: the fixed table's step.
void app_volume(paras& a, const track& tr) {
    const d7_volume_word& w = d7_volume_calc[tr.volume];
    a.flag(2, tr.pass ? 0 : 1);
    a.flag(3, w.mantissa);
    a.flag(4, w.exponent);
    a.flag(5, 2);
    a.flag(6, 1);
}

void audio_decode_config(Multiscreen_obj* m, const P& p, const track t[2]) {
    for (int k = 0; k < 2; ++k) {
        if (!t[k].active) continue;
        const int inst = 2 * m->channel + k;
        paras adc(inst, t[k].pass ? 1 : 0);
        adc.flag(1, t[k].out_chan);
        send(m, VEMO_D7_ADC, adc);
        paras app(inst);
        app.flag(1, limit_audio_sample_rate(p.a_samle_rate));
        app_volume(app, t[k]);
        app.flag(7, t[k].out_chan);
        send(m, VEMO_D7_APP, app);
    }
}

void audio_encode_config(Multiscreen_obj* m, const track t[2]) {
    for (int k = 0; k < 2; ++k) {
        if (!t[k].active) continue;
        const int inst = 2 * m->channel + k;
        const std::uint32_t pid = chip_audio_pid(m->index, k);
        std::int32_t aligned = 0, per_pes = 0;
        limit_audio_aligned_pes(t[k].aligned_pes, &aligned, &per_pes);
        paras a(inst);
        a.flag(1, std::int32_t(pid));
        a.flag(2, limit_audio_encoder_type(t[k].type));
        a.flag(3, t[k].pass ? 1 : 0);
        a.flag(4, limit_audio_bitrate(t[k].type, 0, t[k].bitrate));
        a.flag(5, aligned);
        a.flag(6, per_pes);
        a.flag(7, t[k].delay);
        LOG_INF(":  D7_AEN_CONFIG channel=%d,u32AlignedPES=%d, &u32FramesPerPES=%d", inst, aligned, per_pes);
        LOG_INF(":  R582_D7_AEN_CONFIG port=%d,pid=0x%x", m->index, pid);
        send(m, VEMO_D7_AEN, a);
        if (t[k].type >= 1 && t[k].type <= 3) {
            paras aac(inst);
            aac.flag(1, t[k].aac_mode);
            LOG_INF(k == 0 ? "R582_set_AAC_mode0:%d\r\n" : "R582_set_AAC_mode1:%d\r\n", t[k].aac_mode);
            send(m, VEMO_D7_AAC, aac);
        }
    }
}

void scaler_paras(paras& a, const ms_vpp_variable_params& v, const P& p, int aspect) {
    a.flag(1, v.width);
    a.flag(2, v.height);
    a.flag(3, v.frame_rate);
    a.flag(4, aspect);
    a.flag(5, v.video_foramat);
    a.flag(6, v.follow_input);
    a.flag(7, v.horizontal_scaling);
    a.flag(8, v.follow_input);
    a.flag(10, p.afd_input_mode);
    a.flag(11, 1);
    a.flag(12, p.afd_code);
    a.flag(13, v.bypass);
}

void pre_vpp_struct_config(Multiscreen_obj* m, const P& p) {
    // The renditions' own pre-processors go up to channel + 2, which is 6 for the group at channel
    // 4, so they do not meet instances 8 and 9.
    paras a(kPreVpp + group_of(m));
    // Mode 1 passes the input through; the others scale it once for all.
    bool mode1 = p.multi_screen_mode == 1;
    a.flag(13, mode1 ? 1 : 0);
    a.flag(6, mode1 ? 0 : 1);
    a.flag(7, mode1 ? 0 : 12);
    send(m, VEMO_D7_VPP, a);
}

// A rendition's scaler values; an aspect ratio above 2 follows the input.
int rendition_scaler(Multiscreen_obj* m, const P& p, int k) {
    const ms_rendition_params& r = p.v[k];
    ms_vpp_variable_params& v = m->vpp[k];
    multiscreen_vpp_parse_w_h(r.res, r.res_w, r.res_h, &v.width, &v.height);
    v.frame_rate = multiscreen_rendition_framerate(p.multi_screen_mode, r.res, r.res_h, m->format & 0xFFFF);
    v.follow_input = p.aspect_ratio > 2 ? 1 : 0;
    v.video_foramat = r.coding_mode == 1 ? 1 : 0;
    v.horizontal_scaling = p.horizontal_scaling;
    v.bypass = 0;
    return p.aspect_ratio > 2 ? 0 : p.aspect_ratio;
}

void post_vpp_struct_config(Multiscreen_obj* m, const P& p, int k, int instance) {
    int aspect = rendition_scaler(m, p, k);
    paras a(instance);
    scaler_paras(a, m->vpp[k], p, aspect);
    send(m, VEMO_D7_VPP, a);
}

void vsc_struct_config(Multiscreen_obj* m, const P& p, int k, int instance) {
    int aspect = rendition_scaler(m, p, k);
    const ms_vpp_variable_params& v = m->vpp[k];
    LOG_ERR("channel:%d, w:%d, h:%d, frm:%d, follow:%d, format:%d", instance, v.width, v.height, v.frame_rate,
            v.follow_input, v.video_foramat);
    paras a(instance);
    scaler_paras(a, v, p, aspect);
    send(m, VEMO_D7_VSC, a);
}

void ven_struct_config(Multiscreen_obj* m, const P& p, int k, int och) {
    const ms_rendition_params& r = p.v[k];
    ms_ven_variable_params& v = m->ven[k];
    v.video_pid = int(multiscreen_video_pid(m->index, k));
    // With a video PID of 256 the PCR goes on 256 or 257 and the PMT on 261, so the numbers 1 and
    // 5 above a rendition's video PID have to stay free for it.
    v.pcr_pid = p.video_pcr_pid_same ? v.video_pid : v.video_pid + 1;
    v.pmt_pid = v.video_pid + 5;
    v.bitrate = r.bitrate;
    v.cabac = r.cabac;
    v.gopStr = r.gop_str;
    v.codingMode = r.coding_mode;
    int level = r.level;
    if (p.multi_screen_mode == 1 && k == 1 && level == 0) level = 13;
    v.profile = limit_profile_config(p.encoder_type, r.profile, p.mpeg2_profile);
    v.level = limit_level_config(p.encoder_type, level, p.mpeg2_level);

    paras tpg(och, v.pcr_pid);
    tpg.val(1, v.pmt_pid);
    send(m, VEMO_D7_TPG, tpg);

    // The second encoder outputs (8 and up) take no rate control.
    int rc = p.rate_control_mode;
    // Has to come before the VEN structure is filled: rc also decides on slot 20, so these outputs
    // get no VBR target either.
    if (och >= 8) {
        rc = 0;
        LOG_INF("channel %d,set rate_control_mode 0", och);
    }
    paras ven(och);
    ven.flag(1, v.video_pid);
    ven.flag(2, p.encoder_type);
    ven.flag(3, v.codingMode);
    ven.flag(4, v.bitrate);
    ven.flag(5, v.gopStr);
    ven.flag(6, v.gopStr);
    ven.flag(7, p.gop_size);
    ven.flag(8, p.idr_frequency);
    ven.flag(10, v.profile);
    ven.flag(11, v.level);
    ven.flag(12, rc);
    ven.flag(13, p.scene_change_detect);
    ven.flag(14, m->u32MCTF);
    ven.flag(15, m->u32SkinToneDetection);
    ven.flag(16, m->u32AdaptiveQuantization);
    ven.flag(17, m->u32PreDeblock);
    ven.flag(18, 0);
    ven.flag(19, 1);
    if (rc == 1) ven.flag(20, p.vbr_target_value);
    send(m, VEMO_D7_VEN, ven);

    paras h264(och);
    h264.flag(1, v.cabac);
    h264.flag(2, 1);
    send(m, VEMO_D7_H264, h264);
}

// Read instead of the mode parameter by both the configuration and the stop, so the stop addresses
// the outputs that were started even if the parameter has changed since.
int configured_mode(const Multiscreen_obj* m) { return r582_multi_screen_mode[m->chip_index][group_of(m)].load(); }

// The pause after each command is taken with the configuration lock held. In mode 6 the
// configuration sends 14 such commands, one ICH and six OCH for init and again for start, so the
// lock is held for at least 140 ms.
void channel_command(Multiscreen_obj* m, int code, int channel) {
    command(m, code, channel);
    vemo_mssleep(10);
}

void set_options(Multiscreen_obj* m, const P& p) {
    bool on = p.pre_processor != 0;
    m->u32MCTF = on ? 3 : 0;
    m->u32SkinToneDetection = on ? 1 : 0;
    m->u32AdaptiveQuantization = on ? 1 : 0;
    m->u32PreDeblock = on ? 3 : 0;
}

// Sent on each entry into the supervision, so a volume change takes effect without stopping the
// encoders. It leaves the sample rate and channel slots, 1 and 7, zeroed.
void app_realtime(Multiscreen_obj* m, const P& p) {
    track t[2];
    tracks_of(p, t);
    for (int k = 0; k < 2; ++k) {
        if (!t[k].active) continue;
        paras a(2 * m->channel + k);
        app_volume(a, t[k]);
        if (k == 0)
            LOG_INF("chip:%d  D7_APP_CONFIG channel=%d,volume=%d\n", m->chip_index, 2 * m->channel, t[k].volume);
        send(m, VEMO_D7_APP, a);
    }
}

}  // namespace

// Out-of-range modes are clamped: 0 gives 2 renditions and 9 gives 6, so k stays within vpp and
// ven.
int multiscreen_rendition_count(int mode) { return mode <= 2 ? 2 : mode > 6 ? 6 : mode; }

ms_rendition multiscreen_rendition(int mode, int k, int ch) {
    // Pre-processor renditions have the same number for scaler and output; picture scaler
    // renditions use the output 8 above the scaler. For ch 4 in mode 6 the outputs are 4, 5, 13,
    // 12, 6 and 14, all different. Picture scaler ch serves rendition 1 in modes 1 and 2 and
    // rendition 3 from mode 4 on, so the two never meet.
    switch (k) {
    case 0: return {false, ch, ch};
    case 1: return mode <= 2 ? ms_rendition{true, ch, ch + 8} : ms_rendition{false, ch + 1, ch + 1};
    case 2: return {true, ch + 1, ch + 9};
    case 3: return {true, ch, ch + 8};
    case 4: return {false, ch + 2, ch + 2};
    default: return {true, ch + 2, ch + 10};
    }
}

void multiscreen_vpp_parse_w_h(int code, int res_w, int res_h, int* width, int* height) {
    struct size {
        int w, h;
    };
    static constexpr size kSizes[] = {{0, 0},     {1920, 1080}, {960, 1080}, {1280, 720}, {720, 576}, {720, 480},
                                      {640, 480}, {544, 576},   {528, 576},  {480, 576},  {480, 320}, {352, 576},
                                      {352, 288}, {320, 240},   {192, 192},  {174, 144},  {128, 96},  {96, 96}};
    // Codes 1 to 17 pick from the table, so 3 gives 1280x720; 18 or -1 falls back to 720x576. Code
    // 0 is taken first, so the table's zero entry is never returned.
    size s = code == 0 ? size{res_w, res_h} : code > 0 && code < int(std::size(kSizes)) ? kSizes[code] : size{720, 576};
    if (width) *width = s.w;
    if (height) *height = s.h;
}

int multiscreen_rendition_framerate(int mode, int res_code, int height, int input_fr) {
    bool lines720 = res_code == 3 || (res_code == 0 && height == 720);
    int fr = limt_video_framerate(lines720 ? 1 : 0, input_fr);
    if (mode != 1 && fr >= 6 && fr <= 8) fr -= 3;
    return fr;
}

std::uint32_t multiscreen_video_pid(int port, int k) {
    return k == 0 ? chip_video_pid(port) : ms_rendition_pid(port / kGroupPorts, k);
}

int Multiscreen_param_set(Multiscreen_obj* m) {
    auto lock = config_lock(m);
    P p = params_of(m);
    // The mode the stop will read: a change since the thread wrote it is
    // taken up by the reconfiguration it causes, not half here.
    p.multi_screen_mode = configured_mode(m);
    // Kept in the object because the supervision compares the current format with it; 3 is used
    // when there is no format callback.
    m->format = int(m->get_format_fr ? m->get_format_fr(m->index) : 3);
    track t[2];
    tracks_of(p, t);
    const int mode = p.multi_screen_mode, n = multiscreen_rendition_count(mode), ch = m->channel;
    mal_config(m, t);
    ich_struct_config(m, p, t);
    for (int k = 0; k < n; ++k) och_config(m, p, multiscreen_rendition(mode, k, ch).och, k == 0 ? audio_count(t) : 0);
    demux_config(m, p, t);
    audio_decode_config(m, p, t);
    pre_vpp_struct_config(m, p);
    for (int k = 0; k < n; ++k) {
        ms_rendition r = multiscreen_rendition(mode, k, ch);
        if (r.vsc) vsc_struct_config(m, p, k, r.scaler);
        else post_vpp_struct_config(m, p, k, r.scaler);
    }
    audio_encode_config(m, t);
    for (int k = 0; k < n; ++k) ven_struct_config(m, p, k, multiscreen_rendition(mode, k, ch).och);
    // All structures are sent before the check, and the channels are initialised only after it.
    // The outputs are started before the input, so they have their start command when the input
    // begins to deliver.
    command(m, VEMO_D7_CHECK, {});
    channel_command(m, VEMO_D7_ICH_INIT, m->input_channel);
    for (int k = 0; k < n; ++k) channel_command(m, VEMO_D7_OCH_INIT, multiscreen_rendition(mode, k, ch).och);
    for (int k = 0; k < n; ++k) channel_command(m, VEMO_D7_OCH_START, multiscreen_rendition(mode, k, ch).och);
    channel_command(m, VEMO_D7_ICH_START, m->input_channel);
    return 0;
}

void multiscreen_stop(Multiscreen_obj* m) {
    auto lock = config_lock(m);
    const int mode = configured_mode(m), n = multiscreen_rendition_count(mode), ch = m->channel;
    // The reverse of the start: the input is stopped first, then the outputs, and the channels are
    // deleted only after the stop commands for all of them.
    channel_command(m, VEMO_D7_ICH_STOP, m->input_channel);
    for (int k = 0; k < n; ++k) channel_command(m, VEMO_D7_OCH_STOP, multiscreen_rendition(mode, k, ch).och);
    for (int k = 0; k < n; ++k) channel_command(m, VEMO_D7_OCH_DELETE, multiscreen_rendition(mode, k, ch).och);
    channel_command(m, VEMO_D7_ICH_DELETE, m->input_channel);
}

bool multiscreen_watch_pass(Multiscreen_obj* m, ms_watch* w) {
    P p = params_of(m);
    bool restart = false;
    // Counts consecutive lost passes: one good pass clears the counter, and it is also cleared
    // when it triggers, so the next restart needs a full run again.
    auto count = [&](int& c, bool lost, int limit) {
        if (!lost) {
            c = 0;
            return;
        }
        if (++c > limit) {
            c = 0;
            restart = true;
        }
    };
    const int in_limit = p.unlock_control == 2 ? kInputLossPassesTestPattern : kLossPasses;
    count(w->video_in, rate(m, std::uint32_t(p.v_pid), 1) <= kMinVideoRate, in_limit);
    count(w->video_out, rate(m, chip_video_pid(m->index), 0) <= kMinVideoRate, kLossPasses);
    track t[2];
    tracks_of(p, t);
    for (int k = 0; k < 2; ++k) {
        // A track whose input has no rate is skipped, so missing input audio alone never causes a
        // restart; its counter is neither raised nor cleared meanwhile.
        if (t[k].onoff == 0 || rate(m, std::uint32_t(t[k].in_pid), 1) <= kMinAudioInRate) continue;
        count(w->audio_out[k], rate(m, chip_audio_pid(m->index, k), 0) <= kMinAudioOutRate, kLossPasses);
    }
    return restart;
}

void* tskMultiscreenCtrl(void* h) {
    auto* m = static_cast<Multiscreen_obj*>(h);
    module_head& hd = m->head;
    const std::uint32_t bit = 1u << m->channel;
    for (;;) {
        set_state(m, MS_STATE_IDLE);
        if (!r582::core::module_wait_start(&hd)) break;
        // Cleared once the start has arrived, since a flag left set would end the middle loop
        // before its first round.
        hd.start_stop_rst = 0;
        while (!stopping(m)) {
            // Cleared before the parameters are read: a request raised later stays set and ends
            // the supervision, so a change during the configuration is not lost.
            hd.malloc_free_rst = 0;
            own(m, [](P& p) { p.settting_err = 0; });
            set_state(m, MS_STATE_STARTING);
            P p = params_of(m);
            r582_multi_screen_mode[m->chip_index][group_of(m)] = p.multi_screen_mode;
            if (p.video_onoff == 0 || rate(m, std::uint32_t(p.v_pid), 1) <= kMinVideoRate) {
                vemo_mssleep(1000);
                continue;
            }
            if (!m->start || !(m->start(0xFFFF, 0, std::uint32_t(m->chip_index)) & bit)) {
                vemo_mssleep(10);
                LOG_ERR(": get handle->sem, waitting sysconfig start");
                continue;
            }
            if (m->run) m->run(bit, std::uint32_t(m->chip_index));
            set_options(m, p);
            Multiscreen_param_set(m);
            // Neither supervision loop tests start_stop_rst, so short of a quit, a stop request
            // reaches multiscreen_stop only once malloc_free_rst and real_time_rst are raised as
            // well.
            while (!hd.malloc_free_rst.load() && !hd.quit.load()) {
                hd.real_time_rst = 0;
                set_state(m, MS_STATE_CONFIGURED);
                app_realtime(m, params_of(m));
                ms_watch w;
                while (!hd.real_time_rst.load() && !hd.quit.load()) {
                    if (m->get_format_fr && int(m->get_format_fr(m->index)) != m->format) {
                        m->format = int(m->get_format_fr(m->index));
                        // Both flags are needed: real_time_rst ends the inner loop and
                        // malloc_free_rst the one around it. With real_time_rst alone only the
                        // volumes would be sent again.
                        hd.malloc_free_rst = 1;
                        hd.real_time_rst = 1;
                    }
                    vemo_mssleep(10);
                    // The mask has every bit set but this channel's: for channel 4 it is ~0x10, so
                    // the AND leaves the other channels' bits alone. The OR after the loop sets
                    // the bit again.
                    command(m, VEMO_D7_INT_AND, std::int32_t(~bit));
                    set_state(m, MS_STATE_RUNNING);
                    if (multiscreen_watch_pass(m, &w)) {
                        hd.malloc_free_rst = 1;
                        hd.real_time_rst = 1;
                    }
                }
                command(m, VEMO_D7_INT_OR, std::int32_t(bit));
                set_state(m, MS_STATE_LEAVING);
            }
            set_state(m, MS_STATE_CONFIGURED);
            // Every configured round ends here, on a quit too, so the chip channels are deleted
            // before they are initialised again.
            multiscreen_stop(m);
        }
        set_state(m, MS_STATE_STARTING);
        if (m->run) m->run(0x10000u << m->channel, std::uint32_t(m->chip_index));
        if (hd.quit.load()) break;
    }
    return nullptr;
}
