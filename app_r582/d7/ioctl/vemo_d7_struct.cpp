// Structure commands: read one instance (configuration and status part),
// patch the configuration fields the caller asked for, copy results into
// the caller's array, write the configuration part back and wait.
#include <algorithm>
#include <cstdio>
#include <span>
#include <vector>

#include "app_r582/d7/ioctl/vemo_d7_state.h"
#include "platform/common/road.h"

namespace vemo_d7_detail {
namespace {

// The caller's array; elements past its end read as {0, 0} and take no results.
class paras {
public:
    // A null array counts as zero elements whatever count the caller gave, so the range check in
    // each accessor also keeps the null pointer from being followed.
    explicit paras(const vemo_d7_arg& a) : p_(a.para), n_(a.para ? a.count : 0) {}
    std::int32_t idx(std::size_t k) const { return k < n_ ? p_[k].index : 0; }
    std::int32_t val(std::size_t k) const { return k < n_ ? p_[k].value : 0; }
    // The index doubles as the mark for "change this field", which lets a caller write a value of
    // 0. Elements past the end are never flagged.
    bool flagged(std::size_t k) const { return idx(k) != 0; }
    void put(std::size_t k, std::int32_t v) {
        if (k < n_) p_[k].value = v;
    }
    bool empty() const { return n_ == 0; }

private:
    vemo_d7_para* p_;
    std::size_t n_;
};

// Word image of one structure instance.
class image {
public:
    // Both sizes are in bytes and should be multiples of four, since the division drops a
    // remainder. The words start out as zero, with the configuration part first and the status
    // part right behind it.
    image(std::size_t cfg, std::size_t sts) : cfg_(cfg), w_((cfg + sts) / 4) {}
    std::uint32_t cfg(std::size_t off) const { return w_[off / 4]; }
    // Offsets are in bytes from the start of the configuration part and are not range checked; the
    // caller has to stay inside the image.
    void set(std::size_t off, std::int32_t v) { w_[off / 4] = std::uint32_t(v); }
    // Status offsets count from the end of the configuration part: with 64 configuration bytes,
    // offset 8 is word (64 + 8) / 4 = 18.
    std::int32_t sts(std::size_t off) const { return std::int32_t(w_[(cfg_ + off) / 4]); }
    std::uint32_t* words() { return w_.data(); }
    int bytes() const { return int(w_.size() * 4); }
    int cfg_bytes() const { return int(cfg_); }

private:
    std::size_t cfg_;
    std::vector<std::uint32_t> w_;
};

// Element k of the array patches the field at offset off.
struct field {
    std::size_t k, off;
};

// Fields without a flag keep the value the chip reported, which is why the image has to be filled
// by a read before any patch runs.
void apply_flagged(image& im, const paras& p, std::span<const field> fields) {
    for (const field& f : fields)
        if (p.flagged(f.k)) im.set(f.off, p.val(f.k));
}

// Counts from element 0 cannot reach past the chip's arrays.
std::size_t bounded(std::int32_t n, std::size_t cap) {
    // The sign test comes before the cast, because a negative count turned into size_t would be
    // huge and come out as the full cap.
    return n <= 0 ? 0 : std::min<std::size_t>(std::size_t(n), cap);
}

// Patches the image; false when nothing is to be written.
using patch_fn = bool (*)(image&, paras&);

// Both words are taken without a flag, so an array of one element sets the second word to 0.
bool patch_sys(image& im, paras& p) {
    im.set(cw_sys::c_u32SystemConfigA, p.val(0));
    im.set(cw_sys::c_u32SystemConfigB, p.val(1));
    return true;
}

bool patch_ich(image& im, paras& p) {
    // The capped count is what gets stored, so the number the chip sees matches the entries filled
    // below. Channel i takes elements 1 + 2i and 2 + 2i: channel 1 reads elements 3 and 4. Entries
    // from n upward keep what was read.
    std::size_t n = bounded(p.val(0), cw_ich::kMaxAudio);
    im.set(cw_ich::c_u32NumAudio, std::int32_t(n));
    for (std::size_t i = 0; i < n; ++i) {
        im.set(cw_ich::c_u32Audio + 4 * i, p.val(1 + 2 * i));
        im.set(cw_ich::c_u32AudioEnable + 4 * i, p.val(2 + 2 * i));
    }
    static constexpr field kFlagged[] = {{5, cw_ich::c_u32InputLossTimeout}, {6, cw_ich::c_u32TestPattern}};
    apply_flagged(im, p, kFlagged);
    return true;
}

bool patch_och(image& im, paras& p) {
    im.set(cw_och::c_u32SrcChannel, p.val(0));
    // The delay needs a flag, while the source channel above is replaced on each call.
    if (p.flagged(1)) im.set(cw_och::c_u32ETEdelay, p.val(1));
    std::size_t n = bounded(p.val(2), cw_och::kMaxAudio);
    im.set(cw_och::c_u32NumAudio, std::int32_t(n));
    // Triples start at element 3, after the source channel, the delay and the count: i = 1 takes
    // elements 6, 7 and 8.
    for (std::size_t i = 0; i < n; ++i) {
        im.set(cw_och::c_u32Audio + 4 * i, p.val(3 + 3 * i));
        im.set(cw_och::c_u32AudioEnable + 4 * i, p.val(4 + 3 * i));
        im.set(cw_och::c_u32AudioSrc + 4 * i, p.val(5 + 3 * i));
    }
    // Stored as unsigned words, -1 sets every bit in both halves. This happens on each OCH
    // command, whatever start time the read returned.
    im.set(cw_och::c_u32StartTimeLow, -1);
    im.set(cw_och::c_u32StartTimeHigh, -1);
    return true;
}

bool patch_din(image& im, paras& p) {
    // Element 0 has two jobs in the per-instance commands: its index picks the instance and its
    // value is the first field. Its index therefore cannot serve as a flag, and the value is
    // written unconditionally.
    im.set(cw_din::c_u32PID, p.val(0));
    im.set(cw_din::c_u32StreamEncoding, p.val(1));
    im.set(cw_din::c_u32AudioChannelNumber, p.val(2));
    return true;
}

bool patch_psi(image& im, paras& p) {
    im.set(cw_psi::c_u32PCRPID, p.val(0));
    return true;
}

bool patch_tmx(image& im, paras& p) {
    im.set(cw_tmx::c_u32BitRate, p.val(0));
    return true;
}

bool patch_tpg(image& im, paras& p) {
    im.set(cw_tpg::c_u32PCRPID, p.val(0));
    im.set(cw_tpg::c_u32PMTPID, p.val(1));
    // The interval is fixed here; no element of the array can change it.
    im.set(cw_tpg::c_u32PCRInterval, 30);
    return true;
}

// Shared by VPP and VSC. Element 0 is missing because its index selects the instance, and element
// 9 because patch_vpp handles it alone; a VSC caller who flags 9 sees no effect.
constexpr field kScaler[] = {
    {1, cw_vpp::c_u32Width},          {2, cw_vpp::c_u32Height},       {3, cw_vpp::c_u32FrameRate},
    {4, cw_vpp::c_u32AspectRatio},    {5, cw_vpp::c_u32VideoFormat},  {6, cw_vpp::c_u32FollowInput},
    {7, cw_vpp::c_u32HorizontalScaling}, {8, cw_vpp::c_u32ARMode},    {10, cw_vpp::c_u32AFDInputMode},
    {11, cw_vpp::c_u32AFDApplyMode},  {12, cw_vpp::c_u32AFDCode},     {13, cw_vpp::c_u32Bypass},
};

bool patch_vpp(image& im, paras& p) {
    apply_flagged(im, p, kScaler);
    if (p.flagged(9)) im.set(cw_vpp::c_u32Detelecine, p.val(9));
    return true;
}

bool patch_vsc(image& im, paras& p) {
    apply_flagged(im, p, kScaler);
    return true;
}

bool patch_ven(image& im, paras& p) {
    static constexpr field kFields[] = {
        {1, cw_ven::c_u32PID},
        {2, cw_ven::c_u32EncoderType},
        {3, cw_ven::c_u32CodingMode},
        {4, cw_ven::c_u32BitRate},
        {5, cw_ven::c_u32DynamicMaxM},
        {6, cw_ven::c_u32DynamicMinM},
        {7, cw_ven::c_u32GopSize},
        {8, cw_ven::c_u32IDRFrequency},
        {9, cw_ven::c_u32ClosedGop},
        {10, cw_ven::c_u32Profile},
        {11, cw_ven::c_u32Level},
        {12, cw_ven::c_u32RateControlMode},
        {13, cw_ven::c_u32SceneChangeDetect},
        {14, cw_ven::c_u32MCTF},
        {15, cw_ven::c_u32SkinToneDetection},
        {16, cw_ven::c_u32AdaptiveQuantization},
        {17, cw_ven::c_u32PreDeblock},
        {18, cw_ven::c_u32EncodeDelay},
        {19, cw_ven::c_u32FadeDetect},
        {20, cw_ven::c_u32VBRTargetQP},
    };
    apply_flagged(im, p, kFields);
    im.set(cw_ven::c_u32Prefiltering, 0);
    // Element 1 brings the PID in and carries the delay out, so this has to follow apply_flagged;
    // the other way round the delay would be written as the PID. The delay is the one read before
    // the new settings go out.
    p.put(1, im.sts(cw_ven::s_u32Delay));
    return true;
}

bool patch_264(image& im, paras& p) {
    static constexpr field kFields[] = {{1, cw_264::c_u32CABAC}, {2, cw_264::c_u32PPSMode}};
    apply_flagged(im, p, kFields);
    return true;
}

bool patch_mal(image& im, paras& p) {
    std::size_t n = bounded(p.val(0), cw_mal::kEntries);
    // The count includes entries the loop skips; those go back with the contents the chip
    // reported.
    im.set(cw_mal::c_appliedNum, std::int32_t(n));
    for (std::size_t i = 0; i < n; ++i) {
        // Each entry spans five elements after the count, so entry 0 starts at element 1 and entry
        // 1 at element 6. Only the first of the five has its index checked.
        std::size_t k = 1 + 5 * i;
        // An entry applies only where its first element names it.
        if (p.idx(k) != std::int32_t(i)) continue;
        // Byte offset of entry i inside the configuration part; the e_ offsets below are relative
        // to it.
        std::size_t e = cw_mal::c_allocInfo + cw_mal::kEntrySize * i;
        im.set(e + cw_mal::e_instanceID, p.val(k));
        im.set(e + cw_mal::e_audioType, p.val(k + 1));
        im.set(e + cw_mal::e_numCh, p.val(k + 2));
        im.set(e + cw_mal::e_isDec, p.val(k + 3));
        im.set(e + cw_mal::e_passthru, p.val(k + 4));
    }
    return true;
}

bool patch_aen(image& im, paras& p) {
    static constexpr field kFields[] = {
        {1, cw_aen::c_u32PID},       {2, cw_aen::c_u32EncoderType}, {3, cw_aen::c_u32PassThruMode},
        {4, cw_aen::c_u32BitRate},   {5, cw_aen::c_u32AlignedPES},  {6, cw_aen::c_u32FramesPerPES},
        {7, cw_aen::c_u32AudioDelay},
    };
    apply_flagged(im, p, kFields);
    return true;
}

// A value of 255 in element 0 turns the ADC command into a query, so it can never be sent as a
// pass-through setting.
constexpr std::int32_t kFramesOnly = 255;

bool patch_adc(image& im, paras& p) {
    if (p.val(0) == kFramesOnly) {
        // The frame count replaces the 255 in the caller's array, so a caller who polls has to put
        // 255 back before each call.
        p.put(0, im.sts(cw_adc::s_u32FramesDecoded));
        return false;
    }
    im.set(cw_adc::c_u32Passthrough, p.val(0));
    if (p.flagged(1)) im.set(cw_adc::c_u32ChannelConfig, p.val(1));
    return true;
}

bool patch_app(image& im, paras& p) {
    // Flagging element 10 or 11 makes the whole command a query: the measured values are returned
    // and settings flagged in elements 1 to 7 are not applied, even in the same call.
    bool loudness = p.flagged(10), lra = p.flagged(11);
    if (loudness) p.put(10, im.sts(cw_app::s_u32Loudness));
    if (lra) p.put(11, im.sts(cw_app::s_u32Lra));
    if (loudness || lra) return false;
    static constexpr field kFields[] = {
        {1, cw_app::c_u32SampleRate},           {2, cw_app::c_u32VolumeAdjust},
        {3, cw_app::c_u32VolumeAdjustMantissa}, {4, cw_app::c_u32VolumeAdjustExponent},
        {5, cw_app::c_u32R128LoudnessMode},     {6, cw_app::c_u32R128LraEnable},
        {7, cw_app::c_u32ChannelConfig},
    };
    apply_flagged(im, p, kFields);
    return true;
}

bool patch_aac(image& im, paras& p) {
    // Without the flag nothing is patched, yet the result is still true, so the configuration is
    // written back just as it was read.
    if (p.flagged(1)) {
        im.set(cw_aac::c_u32Container, p.val(1));
        im.set(cw_aac::c_u32EncoderVersion, 0);
    }
    return true;
}

bool patch_log(image& im, paras& p) {
    // The command value decides which elements count: 0 takes the load fields, 1 the show fields,
    // and 2 and 7 need nothing more. With any other value, or no flag, the command word goes back
    // as the read left it.
    if (p.flagged(1)) {
        std::int32_t command = p.val(1);
        if (command == 0) {
            static constexpr field kLoad[] = {{2, cw_log::c_u32AssetOffset},
                                              {3, cw_log::c_u32AssetW},
                                              {4, cw_log::c_u32AssetH},
                                              {5, cw_log::c_u32LogoType},
                                              {6, cw_log::c_u32NFrames}};
            im.set(cw_log::c_u32Command, 0);
            apply_flagged(im, p, kLoad);
        } else if (command == 1) {
            static constexpr field kShow[] = {
                {8, cw_log::c_u32Opacity},   {10, cw_log::c_u32Layer},    {11, cw_log::c_u32DstX},
                {12, cw_log::c_u32DstY},     {13, cw_log::c_u32SrcX},     {14, cw_log::c_u32SrcY},
                {15, cw_log::c_u32SrcW},     {16, cw_log::c_u32SrcH},     {17, cw_log::c_u32DstW},
                {18, cw_log::c_u32PlayMode}, {19, cw_log::c_u32Speed},    {20, cw_log::c_u32LoopCount},
            };
            im.set(cw_log::c_u32Command, 1);
            apply_flagged(im, p, kShow);
            // Set after the show fields, and not offered in kShow, so the caller cannot choose a
            // fade length through this command.
            im.set(cw_log::c_u32FadeFrames, 1);
        } else if (command == 2 || command == 7) {
            im.set(cw_log::c_u32Command, command);
        }
    }
    // Outside the flag test, so it is cleared on each LOG write, even one that carries no command.
    im.set(cw_log::c_u32MatchFrameRate, 0);
    return true;
}

// Uses the same structure and tag as patch_log but returns false, so asking for the state never
// sends a logo command again.
bool patch_log_state(image& im, paras& p) {
    p.put(0, im.sts(cw_log::s_u32State));
    return false;
}

bool patch_vdc(image& im, paras& p) {
    // Taken before the loop, because the first put overwrites element 0 and with it the caller's
    // request.
    bool rewrite = p.val(0) != 0;
    for (std::size_t k = 0; k < cw_vdc::kStatusWords; ++k) p.put(k, im.sts(cw_vdc::s_u32DecoderType + 4 * k));
    // When true, the configuration goes back to the chip unpatched; the status words are in the
    // caller's array either way.
    return rewrite;
}

// Prints the status and leaves the array alone, which is why structure_command lets this one
// command run without an array.
bool patch_smx(image& im, paras&) {
    say("Statmux Structure");
    say("  target bit rate %d, last pp %d, enc %d, out %d", im.sts(cw_smx::s_u32TargetBitRate),
        im.sts(cw_smx::s_u32LastPPIndex), im.sts(cw_smx::s_u32LastEncIndex), im.sts(cw_smx::s_u32LastOutIndex));
    for (std::size_t i = 0; i < cw_smx::kEntries; ++i) {
        std::size_t e = cw_smx::s_entry + cw_smx::kEntrySize * i;
        say("  [%2d] type %d size %d out %d", int(i), im.sts(e + cw_smx::se_u32PictureType),
            im.sts(e + cw_smx::se_u32CodedSize), im.sts(e + cw_smx::se_u32OutBitRate));
    }
    return false;
}

// One row per command. cfg and sts are sizes in bytes; with instance0 set the command goes to
// instance 0, otherwise the index of element 0 names the instance.
struct command_spec {
    int cmd;
    std::uint32_t tag;
    const char* name;  // in the failure lines
    std::size_t cfg, sts;
    bool instance0;
    patch_fn patch;
};

// The sizes come from S, so a row cannot disagree with its structure. The array reference of
// length 4 makes a tag that is not three characters plus the NUL fail to compile.
template <class S>
constexpr command_spec spec(int cmd, const char (&tag)[4], const char* name, bool instance0, patch_fn f) {
    return {cmd, cw_tag(tag), name, S::config_size, S::status_size, instance0, f};
}

// Several commands may share a structure, as LOG and LOG_STATE do, but each needs its own cmd,
// since find stops at the first match.
constexpr command_spec kCommands[] = {
    spec<cw_system_st>(VEMO_D7_SYS, "SYS", "SYS", true, patch_sys),
    spec<cw_input_channel_st>(VEMO_D7_ICH, "ICH", "ICH", false, patch_ich),
    spec<cw_output_channel_st>(VEMO_D7_OCH, "OCH", "OCH", false, patch_och),
    spec<cw_demux_stream_info_st>(VEMO_D7_DIN, "DIN", "DIN", false, patch_din),
    spec<cw_demux_psi_st>(VEMO_D7_PSI, "PSI", "PSI", false, patch_psi),
    spec<cw_transport_mux_st>(VEMO_D7_TMX, "TMX", "TMX", true, patch_tmx),
    spec<cw_transport_program_st>(VEMO_D7_TPG, "TPG", "TPG", false, patch_tpg),
    spec<cw_vpp_st>(VEMO_D7_VPP, "VPP", "VPP", false, patch_vpp),
    spec<cw_vsc_st>(VEMO_D7_VSC, "VSC", "VSC", false, patch_vsc),
    spec<cw_video_encoder_st>(VEMO_D7_VEN, "VEN", "VEN", false, patch_ven),
    spec<cw_audio_alloc_st>(VEMO_D7_MAL, "MAL", "MAL", true, patch_mal),
    spec<cw_audio_encoder_st>(VEMO_D7_AEN, "AEN", "AEN", false, patch_aen),
    spec<cw_audio_decode_st>(VEMO_D7_ADC, "ADC", "ADC", false, patch_adc),
    spec<cw_h264_video_encoder_st>(VEMO_D7_H264, "264", "H264", false, patch_264),
    spec<cw_audio_post_process_st>(VEMO_D7_APP, "APP", "APP", false, patch_app),
    spec<cw_logo_st>(VEMO_D7_LOG, "LOG", "LOG", false, patch_log),
    spec<cw_logo_st>(VEMO_D7_LOG_STATE, "LOG", "LOG", false, patch_log_state),
    spec<cw_video_decode_st>(VEMO_D7_VDC, "VDC", "VDC", false, patch_vdc),
    spec<cw_stat_mux_st>(VEMO_D7_SMX, "SMX", "SMX", false, patch_smx),
    spec<cw_audio_aac_encoder_st>(VEMO_D7_AAC, "AAC", "AAC", false, patch_aac),
};

const command_spec* find(int cmd) {
    for (const command_spec& c : kCommands)
        if (c.cmd == cmd) return &c;
    return nullptr;
}

// Adds detail to the log after a failed MAL write. It reads into a fresh image because the
// caller's still holds the patched request, and a failed read just ends the report; the write's
// error code is returned regardless.
void mal_failure(int chip, const command_spec& c) {
    say("Error occured while setting MAL.");
    image again(c.cfg, c.sts);
    if (DxHostIFStructureGet(state().host[chip], c.tag, 0, again.bytes(), again.words()) != DX_SUCCESS) return;
    say("MAL Failure: %d, %d, %d\n", std::int32_t(again.cfg(cw_hdr::u32Status)),
        again.sts(cw_mal::s_entry + cw_mal::se_cpuID),
        again.sts(cw_mal::s_entry + cw_mal::kEntrySize + cw_mal::se_cpuID));
}

}  // namespace

// A true result is the precondition for structure_command, which uses the row from find without
// testing for null.
bool is_structure_command(int cmd) { return find(cmd) != nullptr; }

// Runs one command from read to write. The result is 0 on success, DX_ERR_BAD_PARAMETER for a
// missing array, or else the error code of the read or write that failed.
int structure_command(int chip, int cmd, const vemo_d7_arg& arg) {
    const command_spec& c = *find(cmd);
    paras p(arg);
    if (p.empty() && cmd != VEMO_D7_SMX) {
        say("vemo_d7_ioctl: cmd %d needs a para array", cmd);
        return DX_ERR_BAD_PARAMETER;
    }
    layer_state& s = state();
    std::uint32_t instance = c.instance0 ? 0 : std::uint32_t(p.idx(0));
    image im(c.cfg, c.sts);
    // Reads configuration and status together; the patch functions need the first as a base and
    // the second for results. Any nonzero code ends the command before the caller's array is
    // touched.
    if (dxErrCode r = DxHostIFStructureGet(s.host[chip], c.tag, instance, im.bytes(), im.words())) {
        say("Error occured while querying %s.", c.name);
        return int(r);
    }
    // Brackets the patch with two marks: the first logs the rate the caller asked for, the second
    // the rate that stands in the image about to be written.
    const bool ven_rate = cmd == VEMO_D7_VEN && p.flagged(4);
    if (ven_rate) r582::plat::road_mark_chip("vemo_d7_ioctl", chip, int(instance), p.val(4));
    // False means the command was a query and its results are already delivered, so the call ends
    // as a success without a write.
    if (!c.patch(im, p)) return 0;
    if (ven_rate) r582::plat::road_mark_chip("host interface", chip, int(instance), im.cfg(cw_ven::c_u32BitRate));
    // Sends the configuration bytes alone, leaving the status tail behind. Neither tag nor
    // instance is passed here, so the words filled by the read have to be kept intact apart from
    // the patched fields.
    if (dxErrCode r = dx_set_struct(s.host, chip, 1, im.cfg_bytes(), im.words())) {
        if (cmd == VEMO_D7_MAL)
            mal_failure(chip, c);
        else if (cmd == VEMO_D7_AEN)
            say("channel:%d,Error occured while setting AEN.\n", int(instance));
        else
            say("Error occured while setting %s.", c.name);
        // Results the patch copied out, such as the VEN delay, stay in the caller's array even
        // though the write failed.
        return int(r);
    }
    return 0;
}

}  // namespace vemo_d7_detail
