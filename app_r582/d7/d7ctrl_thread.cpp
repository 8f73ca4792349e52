// The channel module's thread: waits until its chip module has started it
// and input video is present, configures the port's transcoding channel on
// the chip, re-applies real-time changes, supervises the channel and stops
// it again.
#include <array>

#include "app_r582/audio/calc_gain.h"
#include "app_r582/core/vemo_api.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"
#include "app_r582/d7/limit/limitParamConfig.h"
#include "app_r582/d7/chip_sequence.h"
#include "app_r582/fpga/chip_pids.h"
#include "platform/common/log.h"
#include "platform/common/road.h"

// Runs one output port's channel as nested loops, with a reset flag in module_head to end each
// level. The thread entry hands every start to D7ctrl_run_once, which calls the prepare,
// configure, real-time, supervise and stop steps in that order. The steps work on snapshots of the
// shared parameters, which the channel class turns into command blocks for the chip. Command
// errors gather in settting_err and supervision findings in d7_i_o_status. Faults found while
// running call restart, which leads through a full stop and delete to a new configuration.
R582_REPORT_LEVEL(2);

namespace {

using r582::d7::own;
using P = D7ctrl_params;

// First argument of the start callback when D7ctrl_prepare asks for the mask of started channels.
constexpr std::uint32_t kQuery = 0xFFFF;
constexpr int kIntoChips = 1, kOutOfChips = 0;
constexpr std::uint32_t kVideoPresent = 16;  // rates above count as video
constexpr std::uint32_t kAudioInPresent = 2;
constexpr std::uint32_t kAudioOutPresent = 1;
constexpr int kGoodCycles = 10;
// Limits are compared with "greater than", so the reaction comes on loss cycle 7001. A supervision
// cycle sleeps at least 10 ms, which makes this 70 seconds or more.
constexpr int kLossCycles = 7000;
constexpr int kAudioInLossCycles = 2000;
constexpr int kFormatCycles = 12;
constexpr int kDecoderEvery = 100;  // a check on every 101st cycle
// The 71st check in a row without a new frame counts as a stuck decoder. With one check per 101
// cycles that is 7171 supervision cycles.
constexpr int kDecoderStill = 70;
constexpr int kAlarmHold = 800;
constexpr std::int32_t kAdcFramesOnly = 255;
constexpr std::int32_t kNoLossTimeout = -2;

// Parameter block of one command. Its length and the position of each element are fixed by the
// command, and elements left zero are unflagged.
template <std::size_t N>
using para = std::array<vemo_d7_para, N>;

// The leading 1 marks the value as one to apply; an element whose index stays 0 leaves the chip's
// setting as it is. Real-time updates rely on this to send a few values in an otherwise empty
// block.
void flag(vemo_d7_para& e, std::int32_t v) { e = {1, v}; }

// The channel's place in the chip-wide masks: channel 3 gives 8. D7ctrl_run_once also shifts it up
// by 16, so channel numbers have to stay below 16.
std::uint32_t bit(const D7ctrl_obj* m) { return 1u << m->channel; }
bool quitting(const D7ctrl_obj* m) { return m->head.quit.load(); }

// The port's audio as the chip gets it.
struct audio_slot {
    bool active = false;
    std::int32_t pass = 0;      // pass-through flag
    std::int32_t enc_type = 0;  // chassis encoder type
    std::int32_t channels = 2;  // channel count for the chip
    std::int32_t input_pid = 0, input_type = 0, chan = 0, bitrate = 0, volume = 0, aligned = 0,
                 delay = 0, aac_mode = 0;
};

// Snapshot of both audio slots, built once per step so that all commands of that step agree on
// which slots exist.
struct audio_plan {
    audio_slot a[2];
    std::int32_t count = 0;
};

// Folds the numbered parameter pairs into two slots so that the command code can loop over them.
// It sends nothing and changes no shared state.
audio_plan plan_audio(const P& p) {
    audio_plan r;
    const std::int32_t onoff[2] = {p.a_enc0_onoff, p.a_enc1_onoff};
    r.a[1].active = p.a_enc1_onoff != 0;
    // Slot 1 cannot run alone: switching on only the second encoder also activates slot 0, and
    // count becomes 2. The chip is given a count and then the slots in order, so a gap at slot 0
    // could not be expressed.
    r.a[0].active = p.a_enc0_onoff != 0 || r.a[1].active;
    r.count = r.a[1].active ? 2 : r.a[0].active ? 1 : 0;
    const std::int32_t in_pid[2] = {p.a_input0_pid, p.a_input1_pid};
    const std::int32_t in_type[2] = {p.a_input0_type, p.a_input1_type};
    const std::int32_t out_type[2] = {p.a_output0_type, p.a_output1_type};
    const std::int32_t chan[2] = {p.a_output0_chan, p.a_output1_chan};
    const std::int32_t br[2] = {p.a_output0_bitrate, p.a_output1_bitrate};
    const std::int32_t vol[2] = {p.a_output0_volume, p.a_output1_volume};
    const std::int32_t pes[2] = {p.a_output0_alignedPES, p.a_output1_alignedPES};
    const std::int32_t delay[2] = {p.a_output0_delay, p.a_output1_delay};
    const std::int32_t aac[2] = {p.a_output0_aac_mode, p.a_output1_aac_mode};
    for (int k = 0; k < 2; ++k) {
        audio_slot& s = r.a[k];
        s.pass = check_audio_pass_enable(onoff[k]);
        // In pass-through the output keeps the input's coding, so the type is derived from the
        // input type and the configured output type is ignored.
        s.enc_type = s.pass ? limit_pass_audio_type(in_type[k]) : out_type[k];
        // Only two channel counts reach the chip: modes 0 and 1 give 2, modes from 2 upwards give
        // 6.
        s.channels = chan[k] < 2 ? 2 : 6;
        s.input_pid = in_pid[k];
        s.input_type = in_type[k];
        s.chan = chan[k];
        s.bitrate = br[k];
        s.volume = vol[k];
        s.aligned = pes[k];
        s.delay = delay[k];
        s.aac_mode = aac[k];
    }
    return r;
}

// Builds and sends the chip commands of one channel. The numbers are copied at construction and
// the module object is only borrowed, so each step creates its own short-lived instance.
class channel {
public:
    explicit channel(D7ctrl_obj* m)
        : m_(m), ch_(m->channel), ich_(m->input_channel), port_(m->index) {}

    // One chip command; its result joins the channel's setting error.
    int cmd(int code, vemo_d7_arg arg = {}) { return r582::d7::chip_command(m_, code, arg); }
    // For the init, start, stop and delete commands, which take a bare channel number and are each
    // followed by a 10 ms pause before the next command.
    void pause_cmd(int code, int channel) {
        cmd(code, channel);
        vemo_mssleep(10);
    }
    std::int32_t ch() const { return ch_; }
    std::int32_t ich() const { return ich_; }
    // Two audio instances per channel, numbered across the chip: channel 3 owns 6 and 7.
    std::int32_t audio_instance(int k) const { return 2 * ch_ + k; }
    // First output PID of the port. Video uses base, the TPG command gets base + 1 and base + 5,
    // and audio uses base + 2 and base + 3. D7ctrl_supervise measures the same PIDs, so a change
    // here has to be made there too.
    std::int32_t base() const { return std::int32_t(chip_pid_base(port_)); }

    void mal(const audio_plan& a) {
        para<21> p{};
        // Announces four entries: two decoders, then two encoders. Each takes five elements after
        // this header, so entry 3 fills 16 to 20 and the block needs exactly 21.
        p[0] = {0, 4};
        // Entry i is taken only when its first element's index is i.
        auto entry = [&p](int i, std::int32_t inst, std::int32_t type, std::int32_t chans,
                          std::int32_t dec, std::int32_t pass) {
            const std::size_t e = std::size_t(1 + 5 * i);
            p[e] = {i, inst};
            p[e + 1] = {1, type};
            p[e + 2] = {1, chans};
            p[e + 3] = {1, dec};
            p[e + 4] = {1, pass};
        };
        for (int k = 0; k < 2; ++k)
            entry(k, audio_instance(k), limit_audio_decoder_type(a.a[k].input_type),
                  a.a[k].channels, 1, a.a[k].pass);
        for (int k = 0; k < 2; ++k)
            entry(2 + k, audio_instance(k), limit_audio_encoder_type(a.a[k].enc_type),
                  a.a[k].channels, 0, a.a[k].pass);
        cmd(VEMO_D7_MAL, p);
    }

    void ich(const P& prm, const audio_plan& a) {
        para<7> p{};
        p[0] = {ich_, a.count};
        for (int i = 0; i < 2; ++i) {
            flag(p[std::size_t(1 + 2 * i)], audio_instance(i));
            flag(p[std::size_t(2 + 2 * i)], 1);
        }
        // Modes 2 and 4 send the special timeout and leave element 6 unflagged; the other modes
        // send a zero timeout and pass the mode itself on.
        if (prm.unlock_control == 2 || prm.unlock_control == 4) {
            flag(p[5], kNoLossTimeout);
        } else {
            flag(p[5], 0);
            flag(p[6], prm.unlock_control);
        }
        cmd(VEMO_D7_ICH, p);
    }

    void din(std::int32_t instance, std::int32_t pid, std::int32_t encoding,
             std::int32_t audio_channels) {
        para<3> p{};
        p[0] = {instance, pid};
        flag(p[1], encoding);
        flag(p[2], audio_channels);
        cmd(VEMO_D7_DIN, p);
    }

    void adc_app(const P& prm, const audio_slot& s, int k) {
        para<2> d{};
        d[0] = {audio_instance(k), s.pass};
        flag(d[1], s.chan);
        cmd(VEMO_D7_ADC, d);
        // The volume is used directly as the table index, so it has to be a valid position in
        // d7_volume_calc.
        const d7_volume_word& v = d7_volume_calc[s.volume];
        para<8> p{};
        p[0] = {audio_instance(k), 0};
        flag(p[1], limit_audio_sample_rate(prm.a_samle_rate));
        // Sent as 0 for pass-through audio and 1 for decoded audio; real_time_audio uses the same
        // rule and must stay in step.
        flag(p[2], s.pass ? 0 : 1);
        flag(p[3], v.mantissa);
        flag(p[4], v.exponent);
        flag(p[5], 2);
        flag(p[6], 1);
        flag(p[7], s.chan);
        cmd(VEMO_D7_APP, p);
    }

    void aen(const audio_slot& s, int k) {
        para<8> p{};
        p[0] = {audio_instance(k), 0};
        std::int32_t aligned = 0, frames = 0;
        // Splits one setting into two chip values, the alignment switch and the frame count,
        // through the output arguments.
        limit_audio_aligned_pes(s.aligned, &aligned, &frames);
        flag(p[1], base() + 2 + k);
        flag(p[2], limit_audio_encoder_type(s.enc_type));
        flag(p[3], s.pass);
        flag(p[4], limit_audio_bitrate(s.enc_type, 0, s.bitrate));
        flag(p[5], aligned);
        flag(p[6], frames);
        flag(p[7], s.delay);
        cmd(VEMO_D7_AEN, p);
        // Encoder types 1 to 3 take an extra command with the AAC mode; for other types the mode
        // is not sent.
        if (s.enc_type >= 1 && s.enc_type <= 3) {
            para<2> a{};
            a[0] = {audio_instance(k), 0};
            flag(a[1], s.aac_mode);
            cmd(VEMO_D7_AAC, a);
        }
    }

    void vpp(const P& prm, std::int32_t input_fr) {
        std::int32_t w = 0, h = 0;
        // Fills width and height for the chosen standard and input format. The returned value also
        // goes to the chip and, when it is 1, forces element 8 on.
        const std::int32_t follow = limit_video_std_get(prm.std, input_fr, &w, &h);
        para<14> p{};
        p[0] = {ch_, 0};
        flag(p[1], w);
        flag(p[2], h);
        flag(p[3], r581_get_user_set_framerate(prm.std, input_fr, prm.user_set_framerate));
        // Aspect value 3 is not sent as a ratio: it goes out as 0 here and switches element 8 on
        // instead. Values 0 to 2 pass unchanged.
        flag(p[4], prm.aspect_ratio < 3 ? prm.aspect_ratio : 0);
        flag(p[5], prm.coding_mode == 1 ? 1 : 0);
        flag(p[6], follow);
        flag(p[8], follow == 1 ? 1 : prm.aspect_ratio == 3 ? 1 : 0);
        flag(p[9], prm.pre_processor ? 1 : 0);
        flag(p[10], prm.afd_input_mode);
        flag(p[11], 1);
        flag(p[12], prm.afd_code);
        flag(p[13], 0);
        cmd(VEMO_D7_VPP, p);
    }

    // min_m comes separately because the caller's snapshot was taken before the limited value was
    // stored, so prm still holds the unlimited one.
    void ven(const P& prm, std::int32_t min_m) {
        para<21> p{};
        p[0] = {ch_, 0};
        flag(p[1], base());
        flag(p[2], prm.encoder_type);
        flag(p[3], prm.coding_mode);
        flag(p[4], limit_video_bitrate(prm.bitrate, port_));
        flag(p[5], prm.dynamic_max_M);
        flag(p[6], min_m);
        flag(p[7], prm.gop_size);
        flag(p[8], prm.idr_frequency);
        r582::plat::road_mark("D7ctrl", port_, prm.bitrate);
        p[9] = {0, prm.closed_gop};  // carried unflagged: the chip's value stays
        flag(p[10], limit_profile_config(prm.encoder_type, prm.avc_profile, prm.mpeg2_profile));
        flag(p[11], limit_level_config(prm.encoder_type, prm.avc_level, prm.mpeg2_level));
        flag(p[12], prm.rate_control_mode);
        flag(p[13], prm.scene_change_detect);
        flag(p[14], m_->u32MCTF);
        flag(p[15], m_->u32SkinToneDetection);
        flag(p[16], m_->u32AdaptiveQuantization);
        flag(p[17], m_->u32PreDeblock);
        flag(p[18], 0);
        flag(p[19], 1);
        // The VBR target is flagged only in rate control mode 1; in other modes the chip's value
        // stays.
        if (prm.rate_control_mode == 1) flag(p[20], prm.vbr_target_value);
        cmd(VEMO_D7_VEN, p);
    }

    void och(const P& prm, const audio_plan& a) {
        para<9> p{};
        p[0] = {ch_, ich_};
        // The delay value is always carried, but in rate control mode 4 its flag is 0 and it does
        // not take effect.
        p[1] = {prm.rate_control_mode != 4 ? 1 : 0, prm.ete_delay};
        flag(p[2], a.count);
        for (int i = 0; i < 2; ++i) {
            flag(p[std::size_t(3 + 3 * i)], audio_instance(i));
            flag(p[std::size_t(4 + 3 * i)], 1);
            flag(p[std::size_t(5 + 3 * i)], audio_instance(i));
        }
        cmd(VEMO_D7_OCH, p);
    }

    // Uses the same command as ven but flags only the five values that may change while the
    // channel runs, so the rest of the encoder setup is untouched.
    void real_time_ven(const P& prm) {
        para<21> p{};
        p[0] = {ch_, 0};
        r582::plat::road_mark("D7ctrl", port_, prm.bitrate);
        flag(p[4], limit_video_bitrate(prm.bitrate, port_));
        flag(p[5], prm.dynamic_max_M);
        flag(p[6], prm.dynamic_min_M);
        flag(p[7], prm.gop_size);
        flag(p[8], prm.idr_frequency);
        // Element 1 goes out unflagged and is read after a successful command as the encoder
        // delay, which is then published in the parameters. On failure the previous delay stays.
        if (cmd(VEMO_D7_VEN, p) == 0) own(m_, [&](P& q) { q.enc_delay = p[1].value; });
    }

    // Repeats the volume part of adc_app. The sample rate in element 1 stays unflagged, so it is
    // not changed on a running channel.
    void real_time_audio(const audio_slot& s, int k) {
        const d7_volume_word& v = d7_volume_calc[s.volume];
        para<7> p{};
        p[0] = {audio_instance(k), 0};
        flag(p[2], s.pass ? 0 : 1);
        flag(p[3], v.mantissa);
        flag(p[4], v.exponent);
        flag(p[5], 2);
        flag(p[6], 1);
        cmd(VEMO_D7_APP, p);
    }

    void real_time_delay(const audio_slot& s, int k) {
        para<8> p{};
        p[0] = {audio_instance(k), 0};
        flag(p[7], s.delay);
        cmd(VEMO_D7_AEN, p);
    }

private:
    D7ctrl_obj* m_;
    std::int32_t ch_, ich_, port_;
};

std::uint32_t rate(D7ctrl_obj* m, std::int32_t pid, int direction) {
    // Without a rate callback every rate reads as 0, which keeps D7ctrl_prepare waiting for input.
    return m->get_v_bitrate ? m->get_v_bitrate(m->pid_br_get, std::uint32_t(pid), direction) : 0;
}

// Both flags are needed: real_time_rst ends the supervision loop and malloc_free_rst ends the loop
// around it. With real_time_rst alone the real-time values would be re-applied without stopping
// the channel.
void restart(D7ctrl_obj* m) {
    m->head.malloc_free_rst = 1;
    m->head.real_time_rst = 1;
}

void set_state(D7ctrl_obj* m, int s) { own(m, [&](P& q) { q.input_loss = s; }); }
void alarm(D7ctrl_obj* m, int bit) { own(m, [&](P& q) { q.d7_i_o_status |= bit; }); }

// Good and loss counting of one measurement: a run of more than 10 good
// cycles forgives the losses, more than `limit` losses in a row is an alarm.
bool counted_loss(bool good, int& good_cycles, int& loss, int limit) {
    // Short good runs do not clear the loss count. With a limit of 7000, 6000 losses, 5 good
    // cycles and 1001 more losses still raise the alarm, while 11 good cycles in a row would have
    // reset it. After an alarm the count starts again from 0.
    if (good) {
        if (++good_cycles > kGoodCycles) good_cycles = loss = 0;
        return false;
    }
    good_cycles = 0;
    if (++loss <= limit) return false;
    loss = 0;
    return true;
}

void check_decoders(D7ctrl_obj* m, channel& c, const P& p, D7ctrl_watch& w) {
    para<21> vdc{};
    vdc[0] = {c.ich(), 0};
    c.cmd(VEMO_D7_VDC, vdc);
    vdc = {};
    vdc[0] = {c.ich(), 0};
    // This second query calls the ioctl directly to see its own result, so the two counters are
    // published only when it succeeds.
    if (vemo_d7_ioctl(m->chip_index, VEMO_D7_VDC, vdc) == 0) {
        own(m, [&](P& q) { q.skipped_bytes = vdc[16].value; });
        own(m, [&](P& q) { q.input_underflow_counter = vdc[19].value; });
    }
    const std::uint32_t frames = std::uint32_t(vdc[7].value);
    // An unchanged frame count is held against the decoder only while video flows both in and out;
    // otherwise the count of still checks starts over, since a missing stream is handled by the
    // rate supervision.
    if (frames == w.vdec_frames && w.vi > kVideoPresent && w.vo > kVideoPresent) {
        if (++w.vdec_still > kDecoderStill) {
            w.vdec_still = 0;
            alarm(m, ERR_V_DECODER_ABNORMAL);
            LOG_ERR("R581_port:%d_video_decoder abnormal ,reset channel", m->index);
            restart(m);
        }
    } else {
        w.vdec_still = 0;
    }
    w.vdec_frames = frames;
    const std::int32_t onoff[2] = {p.a_enc0_onoff, p.a_enc1_onoff};
    for (int k = 0; k < 2; ++k) {
        para<1> adc{};
        // The same element carries the request out and the frame count back, so it is set up anew
        // for each instance.
        adc[0] = {c.audio_instance(k), kAdcFramesOnly};
        c.cmd(VEMO_D7_ADC, adc);
        const std::uint32_t n = std::uint32_t(adc[0].value);
        if (n != w.adec_frames[k]) {
            w.adec_frames[k] = n;
            // Reached only when the frame count stood still. The slot must also be switched on
            // with audio flowing in and out, otherwise its still count is cleared.
            w.adec_still[k] = 0;
        } else if (w.ai[k] > kAudioInPresent && w.last_ao[k] > kAudioInPresent && onoff[k] != 0) {
            if (++w.adec_still[k] > kDecoderStill) {
                w.adec_still[k] = 0;
                alarm(m, ERR_A_DECODER_ABNORMAL);
                LOG_ERR("R581_port:%d_audio%d_decoder abnormal ,reset channel", m->index, k);
                restart(m);
            }
        } else {
            w.adec_still[k] = 0;
        }
    }
}

}  // namespace

D7ctrl_ready D7ctrl_prepare(D7ctrl_obj* m) {
    const P p = r582::core::params_snapshot(m);
    const std::uint32_t r = rate(m, p.v_pid, kIntoChips);
    // A rate of exactly 16 still counts as no video. A stored setting error also blocks here until
    // D7ctrl_run_once clears it at the next start, so a rejected configuration is not retried
    // endlessly.
    if (p.enc_onoff == 0 || r <= kVideoPresent || p.settting_err != 0) return D7CTRL_WAIT_INPUT;
    // Without a start callback the channel is never reported as ready.
    if (!m->start || !(m->start(kQuery, 0, std::uint32_t(m->chip_index)) & bit(m)))
        return D7CTRL_WAIT_START;
    return D7CTRL_READY;
}

void D7ctrl_configure(D7ctrl_obj* m) {
    const bool pre = r582::core::params_snapshot(m).pre_processor != 0;
    m->u32MCTF = pre ? 3 : 0;
    m->u32SkinToneDetection = pre ? 1 : 0;
    m->u32AdaptiveQuantization = pre ? 1 : 0;
    m->u32PreDeblock = pre ? 3 : 0;
    channel c(m);
    // Held until the function returns, pauses included, so that modules sharing this mutex cannot
    // mix their command sequences on the chip.
    auto lock = r582::d7::config_lock(m->mux_set_flag);
    // Remembers the format this configuration is built on; D7ctrl_supervise compares later
    // readings with it to notice a change.
    if (m->get_format_fr) m->format = int(m->get_format_fr(m->index));
    const P p = r582::core::params_snapshot(m);
    const audio_plan a = plan_audio(p);
    // Only the low 16 bits serve as the input format here, while supervision compares the whole
    // value.
    const std::int32_t input_fr = m->format & 0xFFFF;

    c.mal(a);
    c.ich(p, a);
    // Each input channel has 17 decoder input instances: the first is video and the next two are
    // audio. Input channel 2 therefore uses 34, 35 and 36.
    c.din(17 * c.ich(), p.v_pid, limit_video_decoder_type(p.input_v_type), 0);
    for (int k = 0; k < 2; ++k) {
        if (!a.a[k].active) continue;
        // 8191 is the null packet PID of MPEG transport streams, so 8190 is sent in its place. The
        // stored parameter is not changed.
        const std::int32_t pid = a.a[k].input_pid == 8191 ? 8190 : a.a[k].input_pid;
        c.din(17 * c.ich() + 1 + k, pid, limit_audio_decoder_type(a.a[k].input_type), 2);
    }
    para<1> psi{};
    psi[0] = {c.ich(), p.pcr_pid};
    c.cmd(VEMO_D7_PSI, psi);
    for (int k = 0; k < 2; ++k)
        if (a.a[k].active) c.adc_app(p, a.a[k], k);
    c.vpp(p, input_fr);
    for (int k = 0; k < 2; ++k) {
        if (!a.a[k].active) continue;
        c.aen(a.a[k], k);
        vemo_mssleep(10);
    }
    vemo_mssleep(100);
    para<2> tpg{};
    tpg[0] = {c.ch(), c.base() + 1};
    flag(tpg[1], c.base() + 5);
    c.cmd(VEMO_D7_TPG, tpg);
    const std::int32_t min_m = limit_gop_structure(p.dynamic_min_M, p.dynamic_max_M);
    // Stores the limited value so that the later real-time update, which reads it from the
    // parameters, sends the same one.
    own(m, [&](P& q) { q.dynamic_min_M = min_m; });
    c.ven(p, min_m);
    c.och(p, a);
    para<3> h264{};
    h264[0] = {c.ch(), 0};
    flag(h264[1], p.cabac);
    flag(h264[2], 1);
    c.cmd(VEMO_D7_H264, h264);
    c.cmd(VEMO_D7_CHECK);
    // Both sides are initialised before either starts, and the output starts before the input, so
    // the output is already running when data arrives.
    c.pause_cmd(VEMO_D7_ICH_INIT, c.ich());
    c.pause_cmd(VEMO_D7_OCH_INIT, c.ch());
    c.pause_cmd(VEMO_D7_OCH_START, c.ch());
    c.pause_cmd(VEMO_D7_ICH_START, c.ich());
}

void D7ctrl_real_time(D7ctrl_obj* m) {
    channel c(m);
    const P p = r582::core::params_snapshot(m);
    const audio_plan a = plan_audio(p);
    c.real_time_ven(p);
    for (int k = 0; k < 2; ++k)
        if (a.a[k].active) c.real_time_audio(a.a[k], k);
    for (int k = 0; k < 2; ++k)
        if (a.a[k].active) c.real_time_delay(a.a[k], k);
    // Only cards of type 1 with the callback set have the aspect ratio adjusted in the FPGA as
    // well.
    if (m->card_bitrate_type == 1 && m->fpga_aspect_ratio_adjust)
        m->fpga_aspect_ratio_adjust(m->index, m->h_fpga, p.vidFpgaSetAspectRatio,
                                    p.user_set_framerate, p.std, p.encoder_type);
    LOG_INF("port:%d, goto real_time", m->index);
    // The running channel no longer needs chip interrupts.
    c.cmd(VEMO_D7_INT_AND, std::int32_t(~bit(m)));
}

void D7ctrl_supervise(D7ctrl_obj* m, D7ctrl_watch& w) {
    channel c(m);
    const std::uint32_t fmt =
        m->get_format_fr ? m->get_format_fr(m->index) : std::uint32_t(m->format);
    const P p = r582::core::params_snapshot(m);
    if (int(fmt) == m->format) {
        // A different format has to be read in 13 cycles in a row; one matching reading starts the
        // count again, which filters out brief glitches.
        w.format_changes = 0;
    } else if (++w.format_changes > kFormatCycles) {
        alarm(m, ERR_INPUT_FR_CHANGE);
        m->format = int(fmt);
        w.format_changes = 0;
        // The change always raises the alarm and is recorded, but the channel restarts only when a
        // standard is set and the frame rate is not fixed by the user.
        if (p.std != 0 && p.user_set_framerate == 0) restart(m);
    }
    // Sets the pace of supervision; the cycle limits above translate into time through this sleep.
    vemo_mssleep(10);
    set_state(m, D7CTRL_STATE_RUNNING);

    w.vi = rate(m, p.v_pid, kIntoChips);
    if (counted_loss(w.vi > kVideoPresent, w.vi_good, w.vi_loss, kLossCycles)) {
        alarm(m, ERR_V_NO_INPUT_RATE);
        restart(m);
    }
    w.vo = rate(m, c.base(), kOutOfChips);
    if (counted_loss(w.vo > kVideoPresent, w.vo_good, w.vo_loss, kLossCycles)) {
        alarm(m, ERR_V_NO_OUTPUT_RATE);
        restart(m);
    }
    const std::int32_t onoff[2] = {p.a_enc0_onoff, p.a_enc1_onoff};
    const std::int32_t in_pid[2] = {p.a_input0_pid, p.a_input1_pid};
    for (int k = 0; k < 2; ++k) {
        // Uses the raw switches, not the audio plan, so a slot 0 that is active only because of
        // slot 1 is not supervised.
        if (onoff[k] == 0) {
            w.ai_loss[k] = w.ao_good[k] = w.ao_loss[k] = 0;
            continue;
        }
        w.ai[k] = rate(m, in_pid[k], kIntoChips);
        vemo_mssleep(1);
        // Output is judged only while input is present, so missing input does not also count as an
        // output loss.
        if (w.ai[k] > kAudioInPresent) {
            w.last_ao[k] = rate(m, c.base() + 2 + k, kOutOfChips);
            if (counted_loss(w.last_ao[k] > kAudioOutPresent, w.ao_good[k], w.ao_loss[k],
                             kLossCycles)) {
                alarm(m, ERR_A_NO_OUTPUT_RATE);
                restart(m);
            }
            // A single cycle with input clears this count. Input loss raises an alarm from cycle
            // 2001 on but, unlike lost output, does not restart the channel.
            w.ai_loss[k] = 0;
        } else if (++w.ai_loss[k] > kAudioInLossCycles) {
            alarm(m, ERR_A_NO_INPUT_RATE);
        }
    }
    // The restart stops the channel, and D7ctrl_prepare then keeps it waiting because the error is
    // still stored.
    if (p.settting_err != 0) {
        vemo_mssleep(1);
        LOG_ERR(": d7 parameter setting error, pthread will free-run");
        restart(m);
    }
    if (p.read_adc_vdc_ctl != 0 && ++w.decoder_cycle > kDecoderEvery) {
        w.decoder_cycle = 0;
        check_decoders(m, c, p, w);
    }
    // Takes a fresh snapshot because alarms may have been raised earlier in this cycle. All bits
    // are cleared together on the 801st cycle, and a new alarm in the meantime does not extend the
    // hold.
    if (r582::core::params_snapshot(m).d7_i_o_status != 0) {
        if (++w.hold > kAlarmHold) {
            own(m, [&](P& q) { q.d7_i_o_status = 0; });
            w.hold = 0;
        }
    } else {
        w.hold = 0;
    }
}

void D7ctrl_stop(D7ctrl_obj* m) {
    channel c(m);
    // Sets the interrupt bit that D7ctrl_real_time cleared, before the stop commands are sent.
    c.cmd(VEMO_D7_INT_OR, std::int32_t(bit(m)));
    set_state(m, D7CTRL_STATE_APPLYING);
    auto lock = r582::d7::config_lock(m->mux_set_flag);
    // The input stops first so that no new data reaches the output; both sides are stopped before
    // either is deleted.
    c.pause_cmd(VEMO_D7_ICH_STOP, c.ich());
    c.pause_cmd(VEMO_D7_OCH_STOP, c.ch());
    c.pause_cmd(VEMO_D7_OCH_DELETE, c.ch());
    c.pause_cmd(VEMO_D7_ICH_DELETE, c.ich());
}

void D7ctrl_run_once(D7ctrl_obj* m) {
    module_head& h = m->head;
    // Cleared on entry, so a request made later ends this run. Only the outer loop tests it: a
    // running channel gets there once the two inner flags are set as well.
    h.start_stop_rst = 0;
    own(m, [&](P& q) { q.settting_err = 0; });
    while (!h.start_stop_rst.load() && !quitting(m)) {
        // Cleared before the parameters are read, so a change made during preparation or
        // configuration sets it again and leads to another pass.
        h.malloc_free_rst = 0;
        set_state(m, D7CTRL_STATE_CONFIGURING);
        const D7ctrl_ready ready = D7ctrl_prepare(m);
        if (ready != D7CTRL_READY) {
            // Missing input is polled once a second and a pending chip start every 10 ms. Alarm
            // bits are dropped while waiting.
            vemo_mssleep(ready == D7CTRL_WAIT_INPUT ? 1000 : 10);
            own(m, [&](P& q) { q.d7_i_o_status = 0; });
            continue;
        }
        if (m->run) m->run(bit(m), std::uint32_t(m->chip_index));
        D7ctrl_configure(m);
        while (!h.malloc_free_rst.load() && !quitting(m)) {
            // Cleared before the values are applied; a change arriving in between then causes
            // another round instead of being lost.
            h.real_time_rst = 0;
            set_state(m, D7CTRL_STATE_APPLYING);
            D7ctrl_real_time(m);
            // A new object per round, so after each real-time change all loss, decoder and hold
            // counters start from 0.
            D7ctrl_watch w;
            while (!h.real_time_rst.load() && !quitting(m)) D7ctrl_supervise(m, w);
            LOG_INF("port:%d, jump real_time", m->index);
            set_state(m, D7CTRL_STATE_LEAVING);
            if (m->change_logo_status) m->change_logo_status(m->index);
        }
        D7ctrl_stop(m);
    }
    set_state(m, D7CTRL_STATE_CONFIGURING);
    // The end is reported in the upper half of the mask and the start in the lower: channel 3
    // sends 0x8 before configuring and 0x80000 here.
    if (m->run) m->run(bit(m) << 16, std::uint32_t(m->chip_index));
}

void* tskD7ProCtrl(void* h) {
    auto* m = static_cast<D7ctrl_obj*>(h);
    if (!m) return nullptr;
    for (;;) {
        set_state(m, D7CTRL_STATE_IDLE);
        // A false result ends the thread. The module object is not freed here; that is left to
        // D7ctrl_destroy.
        if (!r582::core::module_wait_start(&m->head)) break;
        D7ctrl_run_once(m);
    }
    return nullptr;
}
