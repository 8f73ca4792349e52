/*
 * Brings the stored settings of a card's ports into line with the limit rules, then derives the
 * programme description from the result. r582_auto_manage takes the ports one by one under the
 * slot's lock, runs r582_param_changed_check and then follow_tracks, which relies on the modes the
 * rules have settled. Corrections are written straight into the card block; the counts and the
 * flags in the card object tell which port needs sending or a new PSI search. Fields are compared
 * before they are written, so a pass that finds nothing to correct requests nothing.
 */
#include "r582_trc/r582_auto.h"

#include <algorithm>
#include <cstring>

#include "r582_trc/r582_cmd.h"
#include "r582_trc/r582_espass.h"
#include "r582_trc/r582_fields.h"
#include "r582_trc/r582_limits.h"

namespace {

constexpr int kEsInfoMax = 188;  // what an input ES entry holds
// Entries 5 to 19 of es_info_param are the pass-through candidates, 15 in all. They share the five
// tracks 5 to 9 of programme 0, so kPassFirst serves both as the first entry and as the first
// track.
constexpr int kPassFirst = 5, kPassLast = 19, kPassTracks = 5;
constexpr std::uint32_t kBypassNameMax = 32;  // name field of the card's bypass report

using r582::trc::bad_port;
using r582::trc::set;

bool multi_screen(const R582CardObj* obj, int port) { return obj->port_mode[port] == 2; }

// Holds a reference to the caller's count, so corrections add to what is already there. A rule
// that changed several fields in one call still counts once.
struct Counter {
    int& n;
    // One correction: counted, its message printed when it has one.
    void operator()(int changed, const char* msg = nullptr) {
        if (!changed) return;
        ++n;
        if (msg) bbPrintf("%s\r\n", msg);
    }
};

// ---- output identity ----------------------------------------------------------

struct Identity {
    // The PIDs and the number are narrowed to 16 bits to match the programme fields. The two name
    // pointers point into the card block and are not copies, so an Identity is for use at once,
    // under the same lock.
    std::uint16_t number, pmt, pcr, vid, aud0, aud1;
    const std::uint8_t* name;  // 188 bytes, not always ended
    const std::uint8_t* provider;
};

// The current input identity when the port follows its input's PSI, else
// the stored one.
Identity identity_source(const R582CardParamT* b, int port) {
    if (b->params.port_param[port].IpsndParams.psi_set != 0) {
        const r582_psi_cur_store_t& c = b->psiCurStore[port];
        return {std::uint16_t(c.program_number), std::uint16_t(c.program_map_PID), std::uint16_t(c.PCR_PID),
                std::uint16_t(c.video_pid),      std::uint16_t(c.audio0_pid),      std::uint16_t(c.audio1_pid),
                c.server_name,                   c.server_provider};
    }
    const r582_psi_store_t& s = b->psiparamstore[port];
    return {std::uint16_t(s.program_number_st), std::uint16_t(s.program_map_PID_st), std::uint16_t(s.PCR_PID_st),
            std::uint16_t(s.stVidPid),          std::uint16_t(s.stAud0Pid),          std::uint16_t(s.stAud1Pid),
            s.server_name_st,                   s.server_provider_st};
}

// A 188-byte name with its length byte takes the text of src; 1 when it changed.
int follow_name(std::uint8_t (&dst)[188], std::uint8_t* dst_len, const std::uint8_t* src) {
    // A name that fills its field without a terminator gives 188, which still fits the length
    // byte.
    std::size_t n = strnlen(reinterpret_cast<const char*>(src), sizeof dst);
    // The terminator is compared too, so leftover text behind an equal prefix counts as a change.
    // The size test comes first because dst[188] would lie outside the array.
    if (*dst_len == n && std::memcmp(dst, src, n) == 0 && (n == sizeof dst || dst[n] == 0)) return 0;
    std::memset(dst, 0, sizeof dst);
    std::memcpy(dst, src, n);
    *dst_len = std::uint8_t(n);
    return 1;
}

// Programme 0 and the TS send block carry the output identity; the fields changed.
int follow_identity(R582CardObj* obj, int port) {
    R582CardParamT* b = obj->card_block;
    r582_port_param_t& pp = b->params.port_param[port];
    r582_ts_snd_param_t& ts = pp.IpsndParams;
    r582_psi_program_t* prog = b->psiInfo[port].program;
    // Read once, before any field is written; psi_set and the current store must have their final
    // values for this pass by now.
    const Identity src = identity_source(b, port);
    int n = set(&prog[0].program_map_PID, src.pmt) + set(&prog[0].program_number, src.number);
    // The PCR PID is held in the send block and in up to six programmes. The results are joined
    // with |, so one new PID is a single change however many places take it.
    int pcr = set(&ts.tsPcrPid, src.pcr);
    // With the PCR on the video PID each rendition keeps the PCR of its own video.
    if (pp.MultiScreenParams.video_pcr_en == 0)
        for (int k = 0; k < 6; ++k) pcr |= set(&prog[k].PCR_PID, src.pcr);
    n += pcr;
    // Track 0 is the video and tracks 1 and 2 are the first two audios. Each PID is kept twice, in
    // programme 0 and in the send block, and both copies must agree.
    n += set(&prog[0].track[0].elementary_PID, src.vid) | set(&ts.tsVidPid, src.vid);
    n += set(&prog[0].track[1].elementary_PID, src.aud0) | set(&ts.tsAud0Pid, src.aud0);
    n += set(&prog[0].track[2].elementary_PID, src.aud1) | set(&ts.tsAud1Pid, src.aud1);
    n += follow_name(prog[0].server_name, &prog[0].server_name_length, src.name);
    n += follow_name(prog[0].server_provider, &prog[0].server_provider_length, src.provider);
    return n;
}

// ---- programme description ------------------------------------------------------

// Steps of the pass after the rules: the tracks of programme 0, the ES
// pass-through tracks and the rendition programmes follow the port's
// settings. Returns the PSI corrections; *save is set when the file must be
// written.
int follow_tracks(R582CardObj* obj, int port, bool* save) {
    const int slot = int(obj->slotNo);
    R582CardParamT* b = obj->card_block;
    r582_port_param_t& pp = b->params.port_param[port];
    r582_psi_info_t& info = b->psiInfo[port];
    r582_psi_program_t& p0 = info.program[0];
    r582_card_es_info_t& es = b->card_es_info[port];
    const bool bypass = r582_port_in_bypass(obj, port);
    int psi = 0;

    std::uint8_t vtype = pp.VidParams.vidEncoderType == 0 ? r582_vid_std_map[0] : r582_vid_std_map[1];
    psi += set(&p0.track[0].stream_type, vtype);

    // Audio k sits in track k + 1 and in input ES entry k + 1, since index 0 is the video in both.
    for (int k = 0; k < 4; ++k) {
        const r582_aud_param_t& a = pp.AudParams[k];
        r582_psi_track_t& tr = p0.track[k + 1];
        // Pass-through audio leaves unchanged, so its track must announce the input's own stream
        // type and descriptors instead of those of the configured output standard.
        if (a.audEncOnoff == 2 && !bypass) {
            const r582_es_info_param_t& in = es.es_info_param[k + 1];
            // The stored length is held to the size of the entry, so a larger value cannot make
            // the copy read past es_info.
            std::size_t len = std::min<std::uint32_t>(in.es_info_length, kEsInfoMax);
            psi += r582_psi_track_set(&tr, std::uint8_t(pp.TsRcvParams.rcvAudFormat[k]), in.es_info, len);
            continue;
        }
        std::uint32_t standard = a.audOutputStandard;
        // In bypass the real format comes from the card's report, which covers the first two
        // audios. The result goes into the local copy, so the configured output standard stays as
        // the user set it.
        if (k < 2 && bypass && a.audEncOnoff == 2) r582_get_bypass_audio_streamtype(k, &standard, port, obj);
        std::uint8_t type = 0;
        std::uint8_t d[24];
        int len = r582_aud_std_signal(standard, a.audEncChan, &type, d);
        // A negative length means the standard is outside the table; the track then keeps its
        // former description. Length 0 is valid and clears the descriptors.
        if (len >= 0) psi += r582_psi_track_set(&tr, type, d, std::size_t(len));
    }
    if (psi) *save = true;

    int psi_count = 0, para_count = 0;
    auto both = [&](int c) {
        psi_count += c;
        para_count += c;
    };
    // An entry without an input PID has nothing to pass. It is switched off before the count
    // below, so it cannot take one of the five tracks from a usable entry.
    for (int i = kPassFirst; i <= kPassLast; ++i) {
        r582_es_info_param_t& e = es.es_info_param[i];
        if (e.element_pid == 0 && e.pass_enable == 1) {
            e.pass_enable = 0;
            both(1);
            bbPrintf("R582, slot:%d, port;%d, espass_index:%d, enable\r\n", slot, port, i);
        }
    }
    int enabled = 0;
    for (int i = kPassFirst; i <= kPassLast; ++i) enabled += es.es_info_param[i].pass_enable == 1;
    if (enabled > kPassTracks) {
        // The highest entries go first: with 5 to 12 enabled, 12, 11 and 10 are switched off and 5
        // to 9 stay. The tracks are filled from the lowest entry up, so this cut leaves their
        // content as it was, and it counts as a parameter change but not as a PSI change.
        for (int i = kPassLast; i >= kPassFirst && enabled > kPassTracks; --i)
            if (es.es_info_param[i].pass_enable == 1) {
                es.es_info_param[i].pass_enable = 0;
                --enabled;
            }
        ++para_count;
    }
    // The tracks are packed from the front: with three entries enabled, tracks 5 to 7 are on and
    // tracks 8 and 9 are off.
    for (int n = 0; n < kPassTracks; ++n) both(set(&p0.track[kPassFirst + n].enable, n < enabled ? 1 : 0));
    for (int i = kPassFirst, n = 0; i <= kPassLast && n < enabled; ++i) {
        const r582_es_info_param_t& e = es.es_info_param[i];
        if (e.pass_enable != 1) continue;
        // n moves on only for an enabled entry, so entries 6, 9 and 14 land in tracks 5, 6 and 7.
        r582_psi_track_t& tr = p0.track[kPassFirst + n++];
        std::size_t len = std::min<std::uint32_t>(e.es_info_length, kEsInfoMax);
        if (r582_psi_track_set(&tr, e.stream_type, e.es_info, len)) {
            bbPrintf("track %d, stream_type changed, new type =%x\n", i, unsigned(e.stream_type));
            both(1);
        }
        // The track carries the output PID chosen for the entry, not the PID it has in the input.
        both(set(&tr.elementary_PID, e.pass_dst_pid));
    }

    if (multi_screen(obj, port) && r582_multi_screen_head(std::uint32_t(port))) {
        // Rendition k is described by programme k, and at most six programmes are handled. The
        // loop starts at 1 because programme 0 got its video type above, and the others take their
        // type from it.
        int n = std::min(r582_multi_screen_renditions(pp.MultiScreenParams.multi_screen_mode), 6);
        for (int k = 1; k < n; ++k) {
            r582_psi_track_t& v = info.program[k].track[0];
            if (v.stream_type == p0.track[0].stream_type) continue;
            v.enable = 1;
            v.stream_type = p0.track[0].stream_type;
            both(1);
        }
    }
    if (psi_count) bbPrintf("port %d, psi changed = %d\n", port, psi_count);
    if (para_count) {
        bbPrintf("port %d, para changed = %d\n", port, para_count);
        *save = true;
    }
    return psi + psi_count;
}

}  // namespace

// ---- signalling ---------------------------------------------------------------------

bool r582_ac3_private_signalling() { return sysPara[5] == 1; }

// Returns the number of descriptor bytes written, 0 when the standard needs a stream type alone,
// or -1 with both outputs untouched. The range test must stay ahead of the table lookup.
int r582_aud_std_signal(std::uint32_t standard, std::uint32_t chan, std::uint8_t* stream_type, std::uint8_t* bytes) {
    if (standard > 7) return -1;
    *stream_type = r582_aud_std_map[standard];
    switch (standard) {
    case 5: {
        const bool priv = r582_ac3_private_signalling();
        const std::uint8_t* d = chan == 0 ? r582_ac3_mono_es_info
                                : chan == 1 ? r582_ac3_stereo_es_info
                                : chan == 3 ? r582_ac3_mutli_channel_es_info
                                            : nullptr;
        // Private signalling marks the stream type here and the descriptor tag below with the same
        // 0x81; the two must change together.
        if (priv) *stream_type = 0x81;
        int len = 5;
        if (d) {
            std::memcpy(bytes, d, 5);
        } else {
            // A channel mode of no table: the descriptor without a component type.
            static constexpr std::uint8_t kBare[3] = {0x6A, 0x01, 0x00};
            // Tag, a length of 1 and one empty flags byte make a complete descriptor, hence the
            // returned length of 3.
            std::memcpy(bytes, kBare, 3);
            len = 3;
        }
        if (priv) bytes[0] = 0x81;
        return len;
    }
    case 6:
        std::memcpy(bytes, ddp_es_info, sizeof ddp_es_info);
        return int(sizeof ddp_es_info);
    case 7:
        std::memcpy(bytes, lpcm_es_info, sizeof lpcm_es_info);
        return int(sizeof lpcm_es_info);
    default:
        return 0;
    }
}

// Reports whether the track really changed. The callers turn a true result into a save and a new
// PSI search, so rewriting equal data must return false or every pass would trigger both.
bool r582_psi_track_set(r582_psi_track_t* tr, std::uint8_t stream_type, const std::uint8_t* bytes,
                        std::size_t length) {
    length = std::min(length, sizeof tr->ES_info);
    if (tr->stream_type == stream_type && tr->ES_info_length == length &&
        std::memcmp(tr->ES_info, bytes, length) == 0)
        return false;
    tr->stream_type = stream_type;
    tr->ES_info_length = std::uint16_t(length);
    // The whole field is cleared first, so a shorter descriptor leaves no tail of a longer one.
    std::memset(tr->ES_info, 0, sizeof tr->ES_info);
    std::memcpy(tr->ES_info, bytes, length);
    return true;
}

// ---- bypass -------------------------------------------------------------------------

void r582_get_bypass_audio_streamtype(int track, std::uint32_t* standard, int port, const R582CardObj* obj) {
    // On any failed test *standard keeps the caller's value, so the configured standard stands.
    if (!obj || !standard || bad_port(port) || (track != 0 && track != 1) || !r582_port_in_bypass(obj, port)) return;
    std::uint32_t f = obj->card_block->params.SysStat.port_extend_state[port].byPassVidFormat;
    // The format word holds one stream type per byte: video in bits 0-7, audio 0 in bits 8-15,
    // audio 1 in bits 16-23. With 0x00811B, track 0 reads 0x81 and gets standard 5, while track 1
    // reads 0x00 and falls to standard 4.
    switch ((f >> (8 + 8 * track)) & 0xFF) {
    case 0x0F:
    case 0x11:
        *standard = 1;
        break;
    case 0x81:
    case 0x06:
        *standard = 5;
        break;
    default:
        *standard = 4;
    }
}

int R582_vemo_bypass_psi_followinput(const r582_bypass_espass_t* rec, r582_psi_cur_store_t* cur,
                                     const r582_psi_store_t* st) {
    if (!rec || !cur || !st) return 0;
    // Leaves out the low PIDs used for tables and 8191, the null packet PID. A stored value
    // outside the range leaves the current field as it is.
    auto pid = [](std::uint32_t v) { return v >= 32 && v <= 8190; };
    int n = 0;
    if (rec->bypass_program_number >= 1 && rec->bypass_program_number <= 65535)
        n += set(&cur->program_number, rec->bypass_program_number);
    if (pid(st->program_map_PID_st)) n += set(&cur->program_map_PID, st->program_map_PID_st);
    if (pid(st->PCR_PID_st)) n += set(&cur->PCR_PID, st->PCR_PID_st);
    // The card's lengths are held to its 32-byte name fields.
    auto name = [&](std::uint32_t len, const char* from, std::uint32_t* cur_len, std::uint8_t (&to)[188]) {
        // Cut before it is compared or stored, so the length kept in the current store matches the
        // text that can really be copied.
        len = std::min(len, kBypassNameMax);
        if (*cur_len != len) {
            *cur_len = len;
            std::memset(to, 0, sizeof to);
            ++n;
        }
        // An empty name is checked by its first four bytes. A change of length has already cleared
        // the whole field above, so this catches text left behind while the length was 0 all
        // along.
        if (len == 0) {
            static constexpr std::uint8_t kNone[4] = {};
            if (std::memcmp(to, kNone, 4) != 0) {
                std::memset(to, 0, 4);
                ++n;
            }
        } else if (std::memcmp(to, from, len) != 0) {
            std::memcpy(to, from, len);
            ++n;
        }
    };
    name(rec->bypass_server_name_length, rec->bypass_server_name, &cur->server_name_length, cur->server_name);
    name(rec->bypass_server_provider_length, rec->bypass_server_provider, &cur->server_provider_length,
         cur->server_provider);
    if (pid(st->stVidPid)) n += set(&cur->video_pid, st->stVidPid);
    if (pid(st->stAud0Pid)) n += set(&cur->audio0_pid, st->stAud0Pid);
    if (pid(st->stAud1Pid)) n += set(&cur->audio1_pid, st->stAud1Pid);
    return n;
}

// ---- rules ----------------------------------------------------------------------------

int r582_param_changed_check(R582CardObj* obj, int port, int* count) {
    // The return value is 0 in every case; the outcome is what gets added to *count.
    if (!obj || !obj->card_block || !count || bad_port(port)) return 0;
    const int slot = int(obj->slotNo);
    R582CardParamT* b = obj->card_block;
    r582_sys_param_t& sp = b->params;
    r582_port_param_t& pp = sp.port_param[port];
    r582_vid_param_t& v = pp.VidParams;
    r582_logo_param_t& l = pp.LogoParams;
    r582_multi_screen_param_t& ms = pp.MultiScreenParams;
    const r582_sys_stat_t* ss = &sp.SysStat;
    const bool multi = multi_screen(obj, port);
    const bool bypass = r582_port_in_bypass(obj, port);
    Counter fix{*count};

    // Resolution 0 follows the input, so the effective one is worked out from the reported input
    // size. The frame rate goes in through a local copy, which keeps the helper from altering the
    // card's status.
    std::uint32_t eff_res = v.vidEncRes;
    if (eff_res == 0) {
        std::uint32_t fr = ss->inputFramerate[port];
        eff_res = r582_calc_input_std(ss->inputRes[port] >> 16, ss->inputRes[port] & 0xFFFF, &fr);
    }
    // The resolution, profile and level rules come before the bit-rate rule, which reads the
    // resolution they leave behind. The level rules also get a pointer to the resolution, not just
    // its value.
    fix(r582_video_coding_mode_limit(obj, port, v.vidEncRes, &v.vidCodingMode),
        "video coding mode changed , para sava");
    fix(r582_video_output_res_limit(obj, ss, port, &v.vidEncRes), "video output res changed , para sava");
    fix(r582_h264_profile_limit(&v.vidAvcProfile, ss, port), "h264 video profile changed , para sava");
    fix(r582_h264_video_level_limit(obj, ss, port, &v.vidEncRes, &v.vidAvcLevel),
        "h264 video level changed , para sava");
    fix(r582_mpeg2_video_level_limit(ss, port, &v.vidEncRes, &v.vidMpeg2Level),
        "mpeg2 video level changed , para sava");
    fix(r582_out_frame_limit(v.vidEncSetFr, &v.vidEncGopStrMax), "video GopStrMax changed , para sava");
    fix(r582_out_frame_limit(v.vidEncSetFr, &v.vidEncGopStrMin), "video GopStrMin changed , para sava");
    fix(std::uint32_t(r582_set_framerate_limit(obj, port)) != 0, "r582_set_framerate_limit changed , para sava");
    // These three depend on their order. The last one derives the track switches from the work
    // modes and the bit-rate codes from the channel modes. For an AC-3 track with code 3, a
    // multichannel mode would raise it to 10, but once the mode is limited to stereo it becomes 5;
    // run the other way round, the code would stay at 10.
    fix(r582_audio_work_mode_limit(obj, port), "r582_audio_work_mode_limit changed , para sava");
    fix(r582_aac_ac3_channel_limit(obj, port), "r582_aac_ac3_channel_limit changed , para sava");
    if (r582_set_audio_para_limit(obj, port)) {
        fix(1);
        bbPrintf("r582_set_audio_para_limit changed , changeFlag  = %d\r\n", *count);
    }
    // This limiter returns the permitted rate instead of storing it, so set() both writes it and
    // detects the change.
    fix(set(&v.vidEncBitRate, r582_video_bitrate_limit(obj, v.vidEncBitRate, port, v.vidEncoderType, v.vidEncRes)),
        "r582_video_bitrate_limit changed , para sava");
    // A chosen aspect ratio stands only with a fixed output resolution and vidFpgaSetAspectRatio
    // at 3; otherwise it goes back to 3.
    if (!(v.vidEncRes != 0 && v.vidFpgaSetAspectRatio == 3))
        fix(set(&v.vidAspectRatio, 3), "d7 ratio auto changed , para sava");
    if (multi) {
        fix(set(&v.vidEncSetFr, 0), "d7 SetFr auto changed , para sava");
        // With psi_set at 0 the port no longer follows its input's PSI, and follow_identity below
        // takes the stored identity in this same pass.
        if (set(&pp.IpsndParams.psi_set, 0)) {
            fix(1);
            obj->psi_search_req[port] = 1;
        }
        if (r582_multi_screen_pidsame_limit(obj, port)) {
            fix(1, "d7 Set video_pid == pcr_pid changed , para sava");
            obj->psi_search_req[port] = 1;
        }
    } else if (set(&ms.video_pcr_en, 0)) {
        // With the flag cleared, follow_identity below puts the common PCR PID into all six
        // programmes again, so the PSI has to be searched anew.
        fix(1, "video_pcr_en changed, para sava");
        obj->psi_search_req[port] = 1;
    }
    // Rate control modes above 1 and multi-screen ports run without logos: all six are switched
    // off and the display mode is fixed at 2.
    if (v.vidEncRateCtrl > 1 || multi) {
        for (int k = 0; k < 6; ++k)
            if (l.logoOnoff[k] != 0) {
                l.logoOnoff[k] = 0;
                fix(1);
                bbPrintf("port:%d logoOnoff[%d] auto changed , para sava\r\n", port, k);
            }
        if (set(&l.logoDisplayMode, 2)) {
            fix(1);
            bbPrintf("port:%d EAS_logoDisplayMode auto changed , para sava\r\n", port);
        }
    }
    for (int k = 0; k < 6; ++k) {
        if (r582_logo_position_limit(obj, port, k)) {
            fix(1);
            bbPrintf("port:%d logo_position[%d] auto changed , para sava\r\n", port, k);
        }
        if (r582_eas_onoff_limit(obj, port, k)) {
            fix(1);
            bbPrintf("port:%d logo_OnOff[%d] auto changed , para sava\r\n", port, k);
        }
    }
    if (r582_eas_loop_speed_limit(obj, port)) {
        fix(1);
        bbPrintf("port:%d, EAS loop speed auto changed, para sava\r\n", port);
    }
    // Encoder type 1 does not keep rate control 4 or scene change detection 2; they fall back to 0
    // and 1.
    if (v.vidEncoderType == 1) {
        if (v.vidEncRateCtrl == 4) fix(set(&v.vidEncRateCtrl, 0));
        if (v.vidSceneChangeDetection == 2) fix(set(&v.vidSceneChangeDetection, 1));
    }
    if (eff_res >= 1 && eff_res <= 7 && v.vidAspectRatio == 0)
        fix(set(&v.vidAspectRatio, 3), "not support 4x3, ratio auto changed , para sava");
    if (!multi) fix(set(&ms.multi_screen_mode, 6));
    // The low byte of the bypass format is the video stream type; the bytes above it belong to the
    // audios.
    if (bypass) fix(set(&pp.TsRcvParams.rcvVidFormat, ss->port_extend_state[port].byPassVidFormat & 0xFF));
    fix(r582_eas_time_limit(obj, port), "r582_eas_limit changed ,para sava ");
    // The width is capped by the port's work type: 1000 stays on a type 2 port and becomes 720 on
    // another.
    fix(set(&l.logoDtW, std::min<std::uint32_t>(l.logoDtW, obj->port_work_type[port] == 2 ? 1920 : 720)));
    // The card's bypass report must reach the current store before follow_identity reads it, or
    // the output identity would lag one pass behind.
    if (bypass) {
        const r582_bypass_espass_t& rec = sp.bypassStat.bypass_stat[port];
        if (R582_vemo_bypass_psi_followinput(&rec, &b->psiCurStore[port], &b->psiparamstore[port])) {
            fix(1);
            bbPrintf("R582 slot:%d, port:%d, src psi change\r\n", slot, port);
            obj->psi_search_req[port] = 1;
        }
        // A pass-through change has its own route to the card and is not added to *count. The
        // tracks fed by these entries are brought up to date by follow_tracks after this check.
        if (R582_vemo_bypass_espass(&rec, &b->card_es_info[port], slot, port)) {
            bbPrintf("R582 slot:%d, port:%d, espass change\r\n", slot, port);
            R582_EsPass_SetParam(slot);
            obj->psi_search_req[port] = 1;
        }
    }
    // Placed after the rules that can change psi_set, video_pcr_en or the current store, since it
    // reads all three.
    if (follow_identity(obj, port)) {
        fix(1);
        obj->psi_search_req[port] = 1;
    }
    fix(r582_statmux_vbr_limit(obj, port), "statmux open do not allow set vbr, para sava");
    if (pp.AudParams[0].audEncOnoff == 2 && pp.AudParams[0].audAlcMode != 0)
        fix(set(&pp.AudParams[0].audAlcMode, 0), "audio ALC do not allow set R582_PASS, para sava");
    // This rate belongs to the card, not to one port, so a correction is counted for whichever
    // port is being checked when it is found.
    fix(r582_statmux_limit_sysrate(obj, &sp.cardSysParam.set_fpga_sys_rate, 0),
        "set_fpga_sys_rate, auto change, para sava");
    return 0;
}

void r582_auto_manage(R582CardObj* obj) {
    if (!obj || !obj->card_block) return;
    const int slot = int(obj->slotNo);
    // Collects the need to save over all ports; follow_tracks sets it and never clears it.
    bool save = false;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        // The whole port under the slot's lock: a web or SNMP set never sees
        // half a correction, and the programme description never changes
        // under a frame being built or a PSI answer being read.
        R582SetLock lk{std::uint32_t(slot)};
        // Starts at 0 for each port, so that one port's corrections do not mark the next one as
        // changed.
        int count = 0;
        r582_param_changed_check(obj, p, &count);
        if (count) {
            bbPrintf("port=%d,r582_param_changed_check , changeCnt=%d\r\n", p, count);
            obj->param_modified |= R582_MOD_PORT_MARK;
            obj->port_modified |= 1u << p;
            ++obj->resend_all;
        }
        // Runs even when no rule changed anything, because the input's ES data can alter the
        // tracks on its own.
        if (follow_tracks(obj, p, &save)) obj->psi_search_req[p] = 1;
    }
    // One save for the pass: the delivery task saves what it sends.
    if (save) r582_para_save(slot);
}
