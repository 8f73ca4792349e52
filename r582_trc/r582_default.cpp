// Default contents of a slot's card parameter block.
#include <cstdio>
#include <cstring>

#include "r582_trc/r582_card.h"

namespace {

using r582::kChassisOrder;

// Stamps a record's header with its command type, the stored direction and an index. The index is
// the port for per-port records, the track number 0 to 3 for audio ones and 0 for card-wide ones.
template <class S> void head(S& s, std::uint16_t type, std::uint32_t index) {
    r582::r582_stamp(s, type, R582_DIR_STORED, index);
}
template <class S> void seal(S& s) { r582::r582_seal(s, kChassisOrder); }

// Copies at most N bytes and adds no terminator, so a reader has to go by the returned length. N
// is deduced from the array, and text longer than the field is cut: "QNR" gives 3 as long as the
// field has three bytes or more. N must stay at or below 255 for the length to fit its byte.
template <std::size_t N> std::uint8_t put_text(std::uint8_t (&dst)[N], const char* text) {
    std::size_t n = std::strlen(text);
    if (n > N) n = N;
    std::memcpy(dst, text, n);
    return std::uint8_t(n);
}

void set_service(r582_psi_program_t& pr, unsigned number) {
    // Sixteen bytes hold the longest name: ENC, ten digits of a 32-bit number and the terminator
    // make 14.
    char name[16];
    std::snprintf(name, sizeof name, "ENC%u", number);
    pr.server_provider_length = put_text(pr.server_provider, "QNR");
    pr.server_name_length = put_text(pr.server_name, name);
}

}  // namespace

// References count from 1, with 0 meaning no packet: reference 1 yields psiPkt[0] and
// R582_PSI_PKT_NUM the last one. A null block or a port or reference out of range gives null. The
// pointer leads into the block itself, so it lives no longer than the block and shows later
// changes to it.
const r582_psi_pkt_t* r582_psi_ref_packet(const R582CardParamT* block, int port, std::uint32_t ref) {
    if (!block || port < 0 || port >= R582_PORT_NUM || ref == 0 || ref > std::uint32_t(R582_PSI_PKT_NUM))
        return nullptr;
    return &block->oPara[port].psiPkt[ref - 1];
}

// Rebuilds the whole block from the card's slot, type and version alone; whatever it held before
// is lost. Both pointers must be valid, as neither is checked.
void r582_default_para(const R582CardObj* obj, R582CardParamT* b) {
    const unsigned slot = obj->slotNo;
    // Clearing comes first because many fields are left to it, such as es_info_param entries 0 to
    // 4 and the body of CtlParams. Anything non-zero has to be written after this.
    std::memset(b, 0, sizeof *b);
    b->cardType = std::uint8_t(obj->card_type);
    b->version = std::uint8_t(obj->soft_version);

    r582_sys_param_t& img = b->params;
    img.head.paramId = r582_param_id(R582_SET_CMD, R582_DIR_STORED);
    img.head.paramLen = sizeof img;
    img.head.index = 0;
    seal(img);  // over the still empty image, as the stored block always had it

    r582_sys_stat_t& st = img.SysStat;
    head(st, R582_STATE_CMD, 0);
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        st.vidEncStd[p] = 0x0010000F;
        // Packs 720 into the high half and 576 into the low half, giving 0x02D00240.
        st.inputRes[p] = 720u << 16 | 576u;
        st.vidEncLock[p] = 0;
        st.inputFramerate[p] = 3;
        st.port_extend_state[p].byPassVidFormat = 2;
        st.skipped_bytes[p] = 0;
        st.input_underflow_counter[p] = 0;
    }
    st.pcr_rebuild_err_flg = 0;
    st.bypass_psi_change = 0;
    seal(st);

    r582_sys_param_config_t& cs = img.cardSysParam;
    head(cs, R582_SYS_PARAM_CMD, 0);
    cs.slotNo = slot;
    for (int i = 0; i < 3; ++i) cs.configA[i] = cs.configB[i] = 7;
    cs.input_error_process = 0;
    cs.output_error_process = 0;
    cs.reserve1 = 1;
    cs.statmuxChannelNumber = 1;
    for (unsigned i = 0; i < 3; ++i) {
        cs.statmuxMaxBitrate[i] = 5000000;
        cs.statmuxChannel[i] = i + 1;
        cs.statmuxMinBitrate[i] = 1000000;
        cs.statmuxVideoBitrate[i] = 15000000;
        cs.statmuxSourcePattern[i] = 0;
        cs.statmuxSysBitrate[i] = 20000000;
    }
    cs.pcr_rebuild_ena = 0;
    cs.bypass_flag = 0;
    cs.chip_fail_alarm_enable = 1;
    cs.chip_read_vdc_adc_ctl = 1;
    cs.set_o_sys_rate_ctl = 0;
    cs.log_sav_ena = 0;
    cs.set_fpga_sys_rate = 260000000;
    seal(cs);

    for (unsigned p = 0; p < unsigned(R582_PORT_NUM); ++p) {
        // g numbers the port across the chassis at 24 per slot, and P gives each port a span of 32
        // PIDs. Slot 1, port 2 has g = 26 and P = 832, hence programme 27, PMT PID 880, PCR PID
        // 881 and video PID 882. The offsets added to P run from 48 to 69, a range narrower than
        // 32, so the PIDs two ports derive from P do not overlap.
        const unsigned g = 24 * slot + p;
        const unsigned P = 32 * g;
        r582_port_param_t& pp = img.port_param[p];

        r582_psi_info_t& pi = b->psiInfo[p];
        pi.transport_stream_id = 1;
        pi.program_count = 1;
        r582_psi_program_t& pr = pi.program[0];
        pr.program_number = std::uint16_t(g + 1);
        pr.program_map_PID = std::uint16_t(P + 48);
        pr.PCR_PID = std::uint16_t(P + 49);
        pr.track_count = 10;
        static constexpr std::uint8_t kTypes[5] = {27, 3, 3, 3, 3};
        for (unsigned t = 0; t < 10; ++t) {
            r582_psi_track_t& tr = pr.track[t];
            // Only the video track and the first audio track start enabled; the other eight are
            // filled in but off.
            tr.enable = t < 2 ? 1 : 0;
            // Stream type 27 is H.264 video and 3 is MPEG-1 audio. The table covers the first five
            // tracks and the rest fall back to 3.
            tr.stream_type = t < 5 ? kTypes[t] : 3;
            // Tracks 0 to 4 get P + 50 to P + 54, the video and four audio PIDs. Tracks 5 to 9 all
            // share P + 55, which tsPipPid also takes.
            tr.elementary_PID = std::uint16_t(t < 5 ? P + 50 + t : P + 55);
        }
        set_service(pr, g + 1);

        // The same programme number, PIDs and names go into both stores and, for the PIDs, into
        // the TS send record further down. A change to the numbering must be made in all of these
        // places, since none is derived from another.
        r582_psi_store_t& ps = b->psiparamstore[p];
        ps.program_number_st = g + 1;
        ps.program_map_PID_st = P + 48;
        ps.PCR_PID_st = P + 49;
        ps.stVidPid = P + 50;
        ps.stAud0Pid = P + 51;
        ps.stAud1Pid = P + 52;
        ps.server_provider_length_st = put_text(ps.server_provider_st, "QNR");
        char name[16];
        std::snprintf(name, sizeof name, "ENC%u", g + 1);
        ps.server_name_length_st = put_text(ps.server_name_st, name);

        r582_psi_cur_store_t& cur = b->psiCurStore[p];
        cur.program_number = g + 1;
        cur.program_map_PID = P + 48;
        cur.PCR_PID = P + 49;
        cur.video_pid = P + 50;
        cur.audio0_pid = P + 51;
        cur.audio1_pid = P + 52;
        cur.server_provider_length = put_text(cur.server_provider, "QNR");
        cur.server_name_length = put_text(cur.server_name, name);

        r582_ts_snd_param_t& snd = pp.IpsndParams;
        head(snd, R582_TS_SND_CMD, p);
        snd.tsSndCtrl = 1;
        snd.tsPcrPid = P + 49;
        snd.tsVidPid = P + 50;
        snd.tsAud0Pid = P + 51;
        snd.tsAud1Pid = P + 52;
        snd.tsAud2Pid = P + 53;
        snd.tsAud3Pid = P + 54;
        snd.tsPipPid = P + 55;
        snd.tsAud0Delay = snd.tsAud1Delay = snd.tsAud2Delay = snd.tsAud3Delay = 0;
        snd.psi_set = 0;
        seal(snd);

        // Only the header is filled; the body keeps the zeros of the initial clear.
        head(pp.CtlParams, R582_CTL_CMD, p);
        seal(pp.CtlParams);

        r582_logo_param_t& lg = pp.LogoParams;
        head(lg, R582_LOGO_CMD, p);
        for (int k = 0; k < 6; ++k) {
            lg.logoOpacity[k] = 100;
            // Rows sit 50 apart, from 0 for the first logo to 250 for the sixth.
            lg.logoPosY[k] = 50 * k;
            lg.logoType[k] = 0;
        }
        lg.logoDtW = 500;
        lg.logoScrollMode = 0;
        lg.logoScrollSpeed = 5;
        lg.logoDisplayMode = 0;
        lg.logoLoopCount = 0;
        lg.logoDownLoad = 0;
        for (int i = 0; i < 3; ++i) {
            lg.logoDisplayTimeH[i] = lg.logoDisplayTimeM[i] = lg.logoDisplayTimeS[i] = 0;
            lg.logoDisplayDuration[i] = 1440;
        }
        seal(lg);

        r582_statmux_param_t& sm = pp.StatmuxParams;
        head(sm, R582_STATMUX_CMD, p);
        // Counts from 1 across the chassis, the same number as the port's first programme.
        sm.statmuxPort = g + 1;
        sm.statmuxABRMaxBitrate = 3000000;
        sm.statmuxABRMinBitrate = 1000000;
        sm.statmuxABRBitrate = 2000000;
        sm.statmuxWeight = 10;
        sm.statmuxMode = 0;
        seal(sm);

        r582_ts_rcv_param_t& rcv = pp.TsRcvParams;
        head(rcv, R582_TS_RCV_CMD, p);
        // 8190 is 0x1FFE, the highest PID below the null PID 0x1FFF. Video and PCR share it, while
        // the audio PIDs count down from 8189 to 8186 and so stay distinct.
        rcv.rcvVidPid = rcv.rcvPcrPid = 8190;
        rcv.dst_v_pid = rcv.dst_pcr_pid = 8190;
        for (unsigned k = 0; k < 4; ++k) {
            rcv.rcvAudPid[k] = 8189 - k;
            rcv.dst_a_pid[k] = 8189 - k;
            rcv.rcvAudFormat[k] = 4;
        }
        rcv.rcvVidFormat = 2;
        for (auto& s : rcv.src_info) s = p;
        rcv.bypass_port_number = 65535;
        seal(rcv);

        r582_vid_param_t& v = pp.VidParams;
        head(v, R582_VID_CMD, p);
        v.vidPrint = 1;
        v.vidCapSel = 1;
        v.vidUnlockCtrl = 4;
        v.vidTestPattern = 1;
        v.vidCapTBC = 1;
        v.vidEncoderType = 0;
        v.vidEncBitRate = 2000000;
        v.vidEncRes = 0;
        v.vidEncGopStrMax = 4;
        v.vidEncGopStrMin = 1;
        v.vidEncGopLen = 12;
        v.vidCodingMode = 4;
        v.vidEncRateCtrl = 0;
        v.vidSceneChangeDetection = 1;
        v.vidAspectRatio = 3;
        v.vidFpgaSetAspectRatio = 3;
        v.vidAvcProfile = 4;
        v.vidAvcLevel = 0;
        v.vidEncIDR = 1;
        v.vidEncCabac = 1;
        v.vidMpeg2Profile = 3;
        v.vidMpeg2Level = 0;
        v.vidMpeg2CloseGop = 1;
        v.vidEncChromaFormat = v.vidEncEncMode = v.vidEncCodecDelay = 0;
        v.vidPassDelay = 200;
        v.vidPreprocessor = 1;
        // r582_set_fpga_pass_other_config adds this to the port's pass_delay, in milliseconds.
        // With the default pass_delay of 0 the sum is 4500, inside its limit of 6710; a larger
        // default here shortens the range left for pass_delay.
        v.vidETEDelay = 4500;
        v.vidEncSetFr = 0;
        v.vidVBRTargetValue = 30;
        seal(v);

        for (unsigned t = 0; t < 4; ++t) {
            r582_aud_param_t& a = pp.AudParams[t];
            head(a, R582_AUD_CMD, t);
            a.audEncCtrl = 1;
            // Just the first of the four audio encoders is on, in line with the one audio track
            // enabled in the programme.
            a.audEncOnoff = t == 0 ? 3 : 0;
            a.audInputStandard = 0;
            a.audOutputStandard = 4;
            a.audLr = a.audLsrs = a.audClfe = 1;
            a.audEncBR = 7;
            a.audEncVol = 0;
            a.audEncChan = 1;
            a.audEncSR = 0;
            a.audAlignedPES = 0;
            a.audAlcMode = 0;
            a.audTargetLoudness = -10;
            a.audLoudnessMode = a.audAACMode = 0;
            a.audDelay = 0;
            seal(a);
        }

        if (p % 4 == 0) {
            // Multi-screen capable port: five more programmes, one per rendition.
            const unsigned M = 24 * slot + 6 * p;
            // M steps by 6 per port, leaving room for one main and five extra programmes. In slot
            // 0, port 4 has M = 24, so k = 1 gives programme 26, PMT PID 829 and video PID 831.
            // program_count stays at 1, so these entries are filled without being counted.
            for (unsigned k = 1; k <= 5; ++k) {
                r582_psi_program_t& q = pi.program[k];
                q.program_number = std::uint16_t(M + k + 1);
                q.program_map_PID = std::uint16_t(32 * M + 5 * k + 56);
                // The renditions run on the port's own PCR PID; for port 4 of slot 0 that is 177.
                q.PCR_PID = std::uint16_t(P + 49);
                q.track[0].enable = 1;
                q.track[0].stream_type = 27;
                q.track[0].elementary_PID = std::uint16_t(32 * M + 5 * k + 58);
                snd.multiScreenVideoPid[k - 1] = 32 * M + 5 * k + 58;
                set_service(q, M + k + 1);
            }
        }

        r582_multi_screen_param_t& ms = pp.MultiScreenParams;
        head(ms, R582_MULTI_SCREEN_CMD, p);
        // Filled for every port, multi-screen capable or not. Entry 0 is the main 720x576 picture
        // at 4000000, entries 1 to 5 are 352x480 at 2000000.
        for (int k = 0; k < 6; ++k) {
            bool first = k == 0;
            ms.width[k] = first ? 720 : 352;
            ms.height[k] = first ? 576 : 480;
            ms.bitrate[k] = first ? 4000000 : 2000000;
            ms.cabac[k] = first ? 1 : 0;
            ms.profile[k] = first ? 4 : 3;
            ms.level[k] = 0;
            ms.gopStr[k] = 4;
            ms.res[k] = first ? 4 : 11;
            ms.codingMode[k] = first ? 4 : 1;
        }
        ms.multi_screen_mode = 6;
        ms.video_pcr_en = 0;
        seal(ms);
    }

    for (unsigned p = 0; p < unsigned(R582_PORT_NUM); ++p) {
        const unsigned P = 32 * (24 * slot + p);
        r582_card_es_info_t& es = b->card_es_info[p];
        es.es_count = 0;
        // Entries 5 to 19 are the pass-through list that the ES pass code reads as 5 + k. Each
        // gets its destination PID in advance, P + 55 to P + 69, so a stream that is enabled later
        // already has one.
        for (unsigned k = 5; k < 20; ++k) {
            r582_es_info_param_t& e = es.es_info_param[k];
            e.stream_type = 3;
            e.element_pid = 0;
            e.pass_enable = 0;
            e.pass_delay = 0;
            e.pass_dst_pid = std::uint16_t(P + 50 + k);
        }
    }

    // Must come after the clear at the top, which would wipe the 0xFF fill of the output blocks.
    for (int p = 0; p < R582_PORT_NUM; ++p) r582_default_output(b->oPara[p]);
    // iPara stays zero.
}

void r582_default_output(r582_out_para_t& o) {
    for (auto& i : o.Interval) i = 300;
    for (auto& n : o.pktNum) n = 0;
    o.pidMapNum = 0;
    o.xml_psiPkt_length = 0;
    // Bytes of 0xFF rather than zero mark unused entries: PID 0 is a valid PID, while 0xFFFF lies
    // beyond the 13-bit range.
    std::memset(o.pidMap, 0xFF, sizeof o.pidMap);
    // r582_psi_ref_packet returns one of these blank packets, not null, for a valid reference
    // whose packet has not been filled yet.
    std::memset(o.psiPkt, 0xFF, sizeof o.psiPkt);
    o.byPassPara.out_port_mode = 1;
    // 0xFFFF cannot be taken for a real port, as port indexes end at R582_PORT_NUM - 1.
    o.byPassPara.in_card = o.byPassPara.in_port = o.byPassPara.in_logic_port = 0xFFFF;
}
