// Support routines of the variable layer: derived state of a slot rebuilt
// from its block. Each takes the slot's set semaphore itself (it is
// recursive), so the start and the web task may call them as a set does.
#include "r582_trc/r582_var_support.h"

#include <array>
#include <cstring>

#include "r582_trc/r582_back.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_cmd.h"
#include "r582_trc/r582_fields.h"
#include "r582_trc/r582_limits.h"

namespace {

using r582::trc::bad_port;
using r582::trc::set;

void receive_pids(r582_ts_rcv_param_t& r, std::uint32_t video, std::uint32_t pcr, std::uint32_t audio0,
                  int audio_step) {
    r.rcvVidPid = video;
    r.rcvPcrPid = pcr;
    for (int k = 0; k < 4; ++k) {
        // The step is signed because two callers count up and the default map counts down: 8189
        // with step -1 gives 8189, 8188, 8187 and 8186.
        r.rcvAudPid[k] = std::uint32_t(std::int32_t(audio0) + audio_step * k);
        // The format is a stream type as in kStreamTypes, so r582_get_var_audio_type shows "MPEG-2
        // LayerII" until another type is stored.
        r.rcvAudFormat[k] = 4;
    }
    r.rcvVidFormat = 2;
}

void card_mark(R582CardObj* obj) {
    // Bits already pending stay set, while the port word can be overwritten because it names all
    // ports anyway.
    obj->param_modified |= R582_MOD_BLOCKS;
    obj->port_modified = R582_ALL_PORTS;
}

// Stream types 0 to 138 that have a name of their own.
constexpr struct {
    std::uint8_t type;
    const char* text;
} kStreamTypes[] = {{0, "No Input"},        {1, "MPEG-1"},         {2, "MPEG-2"}, {3, "MPEG-1 LayerII"},
                    {4, "MPEG-2 LayerII"},  {6, "Dolby Digital"},  {7, "Trc"},    {8, "Pass"},
                    {15, "AAC"},            {16, "Mpeg-4"},        {17, "AAC"},   {27, "AVC"},
                    {129, "Dolby Digital"}, {135, "Dolby Digital Plus"}};
constexpr const char* kUnknownType = "Unknow";

}  // namespace

// The array is filled with the unknown text before the named types go in, so no entry is null and
// readers need only check the index.
const std::array<const char*, R582_STREAM_TYPE_TEXTS> strR582VideoStandard = [] {
    std::array<const char*, R582_STREAM_TYPE_TEXTS> t{};
    for (auto& s : t) s = kUnknownType;
    for (const auto& k : kStreamTypes) t[k.type] = k.text;
    return t;
}();

void r582_delete_current_mux_port(int slot) {
    R582MuxCardEntry* e = GetMuxCardFormList(slot);
    for (int p = 0; p < R582_PORT_NUM; ++p) InportDestroy(e, p);
    for (int p = 0; p < R582_PORT_NUM; ++p) OutportDestroy(e, p);
}

// Video and PCR share PID 8190 and the audio PIDs lie just below it, at the top of the PID range,
// where 8191 is the null packet's.
void r582_set_default_pidmap(int slot, int port, R582CardParamT* block) {
    if (!block || bad_port(port)) return;
    R582SetLock lk{std::uint32_t(slot)};
    r582_default_output(block->oPara[port]);
    receive_pids(block->params.port_param[port].TsRcvParams, 8190, 8190, 8189, -1);
}

void r582_set_input_card_pidmap(int slot, R582CardParamT* block) {
    if (!block) return;
    R582SetLock lk{std::uint32_t(slot)};
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        std::uint32_t c = std::uint32_t(r582_get_input_card_port(p));
        r582_out_para_t& o = block->oPara[p];
        // The reset must come before the four map entries, or it would undo them.
        r582_default_output(o);
        o.pidMapNum = 4;
        const std::uint32_t pids[4] = {16 * c + 49, 16 * c + 49, 16 * c + 50, 16 * c + 51};  // video, PCR, audio 0, 1
        for (int k = 0; k < 4; ++k) {
            r582_pid_map_t& m = o.pidMap[k];
            m.src_pid = m.dst_pid = std::uint16_t(pids[k]);
            // An input card port splits into slot and port, two ports to a slot: c = 5 gives port
            // 1 of slot 2, programme 6 and PIDs 129, 129, 130 and 131.
            m.src_port = std::uint16_t(c & 1);
            m.src_slotNo = std::uint8_t(c >> 1);
            m.type = 1;
            m.src_progNo = m.dst_progNo = std::uint16_t(c + 1);
            m.src_logic_port = 0xFFFFFFFF;
        }
        // The base is a multiple of 128, so the OR below works as an addition: port 0 gets video
        // and PCR 129 and audio 131 to 134. The mask keeps the base below 8192.
        std::uint32_t b = ((std::uint32_t(p) + 1) & 63) * 128;
        receive_pids(block->params.port_param[p].TsRcvParams, b | 1, b | 1, b | 3, 1);
    }
}

void r582_set_digital_card_receive_pid(int slot, int port, R582CardParamT* block) {
    R582CardObj* obj = GetR582CardObj(slot);
    if (!obj || !block || bad_port(port)) return;
    R582SetLock lk{std::uint32_t(slot)};
    // When port 0 runs HD it takes the place of four SD ports, so the numbering closes up: port 4
    // becomes 1 and receives video on 65, PCR on 66 and audio from 67.
    std::uint32_t d = port == 0 ? 0 : obj->port_work_type[0] == 2 ? std::uint32_t(port) - 3 : std::uint32_t(port);
    receive_pids(block->params.port_param[port].TsRcvParams, 16 * d + 49, 16 * d + 50, 16 * d + 51, 1);
}

// Returns how many configuration words changed; 0 also stands for a slot without card object or
// block.
int r582_set_d7_systemconfig(int slot) {
    R582CardObj* obj = GetR582CardObj(slot);
    if (!obj || !obj->card_block) return 0;
    R582SetLock lk{std::uint32_t(slot)};
    r582_sys_param_config_t& cs = obj->card_block->params.cardSysParam;
    int changed = 0;
    // One half of a chip runs either one HD channel (8) or up to four SD channels (7).
    auto half = [&](int first, std::uint32_t* config, std::uint32_t* mask, int bit0) {
        std::uint32_t c = 7, m = 0;
        // The first port of the half decides alone. Otherwise each SD port adds its bit: with
        // ports 4 and 6 on SD, the second half of chip 0 gets config 7 and mask 0x50.
        if (obj->port_work_type[first] == 2) {
            c = 8;
            m = 1;
        } else {
            for (int k = 0; k < 4; ++k)
                if (obj->port_work_type[first + k] == 1) m |= 1u << (bit0 + k);
        }
        // The sum makes sure both words are written; a short-circuit "or" would skip the mask once
        // the config had changed.
        changed += set(config, c) + set(mask, m);
    };
    for (int g = 0; g < 3; ++g) {
        half(8 * g, &cs.configA[g], &cs.Anum[g], 0);
        half(8 * g + 4, &cs.configB[g], &cs.Bnum[g], 4);
    }
    // Taken before the bitrate loop on purpose of order: a changed minimum bitrate marks the card
    // for sending, but does not by itself reload the firmware.
    bool reconfigure = changed > 0;
    for (int g = 0; g < 3; ++g) {
        std::uint32_t m = r582_statmux_min_bitrate_limit(obj, cs.statmuxMinBitrate[g], 0, g);
        if (!set(&cs.statmuxMinBitrate[g], m)) continue;
        ++changed;
        card_mark(obj);
    }
    if (reconfigure) {
        obj->param_modified |= R582_MOD_BLOCKS | R582_MOD_SHELL;
        obj->port_modified = R582_ALL_PORTS;
        obj->shell_cmd = R582_SHELL_RELOAD_FIRMWARE;
        obj->shell_arg = 7;
        obj->resend_all += 1;
    }
    return changed;
}

// Rebuilds the slot's mux from nothing: the old ports are destroyed, new ones set up, idle ports
// reset to defaults, and then the maps of all ports loaded again.
void r582_set_pid_map(int slot) {
    R582CardObj* obj = GetR582CardObj(slot);
    if (!obj || !obj->card_block) return;
    R582CardParamT* b = obj->card_block;
    R582SetLock lk{std::uint32_t(slot)};
    r582_delete_current_mux_port(slot);
    r582_mux_port_init(slot);
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        // Ports at work keep their map and bypass state; just those with work type 0 are reset.
        if (obj->port_work_type[p] != 0) continue;
        r582_set_default_pidmap(slot, p, b);
        b->ts_parse_params[p].parse_start = 1;
        // The default output replaces the map, so a bypass bit left set would describe a port that
        // no longer carries an input whole.
        b->params.cardSysParam.bypass_flag &= ~(1u << p);
        obj->resend_all += 1;
    }
    // Idle ports are included, because the mux ports of the whole slot were destroyed above.
    for (int p = 0; p < R582_PORT_NUM; ++p) R582SetPidMap(slot, p, b);
    // The card object keeps no pending word of port maps to clear.
    R582OutTempInit(slot);
    for (auto& r : obj->psi_search_req) r = 1;
}

void r582_set_dynamic_display_params_default(int slot, int port) {
    R582CardObj* obj = GetR582CardObj(slot);
    if (!obj || !obj->card_block || bad_port(port)) return;
    R582SetLock lk{std::uint32_t(slot)};
    // In multi-screen mode the head port carries the shared PSI, so a port that is not a head
    // changes nothing here and just marks the card.
    if (obj->port_mode[port] == 2 && r582_multi_screen_head(std::uint32_t(port))) {
        r582_multi_screen_psi_data_modify(obj, port);
        r582_multi_screen_param_limit(obj, port, 0);
    } else if (obj->port_mode[port] != 2) {
        obj->card_block->psiInfo[port].program_count = 1;
    }
    card_mark(obj);
}

void r582_multi_screen_mode_change_port_type(int slot, int port, std::uint32_t mode) {
    R582CardObj* obj = GetR582CardObj(slot);
    if (!obj || bad_port(port)) return;
    R582SetLock lk{std::uint32_t(slot)};
    // Mode 2 needs both a work type of 2 and a screen mode other than 6; in all other cases the
    // port goes back to 1.
    obj->port_mode[port] = mode != 6 && obj->port_work_type[port] == 2 ? 2 : 1;
}

void R582SetRouter(int slot, int, R582CardParamT* block) {
    if (!block) return;
    set_dst_board(slot, 0, r582_router_mask(block));
}

void r582_get_kernel_version(char* text) {
    if (!text) return;
    // The text is replaced in the caller's buffer, which must hold 7 bytes although "37" needs 3.
    // Other texts are left as they are.
    if (std::strcmp(text, "37") == 0) std::strcpy(text, "2.0.0.");
    else if (std::strcmp(text, "37+") == 0) std::strcpy(text, "4.0.0.");
}

const char* r582_stream_type_text(std::uint32_t stream_type) {
    return stream_type < std::uint32_t(R582_STREAM_TYPE_TEXTS) ? strR582VideoStandard[stream_type] : kUnknownType;
}

const char* r582_get_var_video_type(int slot, int port, const char** out) {
    static constexpr const char* kNone = "-";
    if (out) *out = kNone;
    R582CardObj* obj = GetR582CardObj(slot);
    if (!obj || !obj->card_block || bad_port(port) || (obj->card_work_type != 1 && obj->card_work_type != 2))
        return kNone;
    // An input type other than 2 reads as H.264.
    return r582_port_input_video_type(obj, port) == 2 ? "MPEG-2" : "H.264";
}

const char* r582_get_var_audio_type(int slot, int port, int track, const char** out) {
    static constexpr const char* kNone = "-";
    if (out) *out = kNone;
    R582CardObj* obj = GetR582CardObj(slot);
    if (!obj || !obj->card_block || bad_port(port) || track < 0 || track > 3 ||
        (obj->card_work_type != 1 && obj->card_work_type != 2))
        return kNone;
    const r582_sys_param_t& p = obj->card_block->params;
    if (r582_port_in_bypass(obj, port)) {
        // The report's word holds the video and three audio types, a byte
        // each: a fourth track has no byte.
        if (track == 3) return kUnknownType;
        // The low byte is the video type and the audio types follow: in 0x00000F1B the video is
        // 27, and track 0 is 15, which reads "AAC".
        std::uint32_t w = p.SysStat.port_extend_state[port].byPassVidFormat;
        return r582_stream_type_text(w >> (8 + 8 * track) & 0xFF);
    }
    return r582_stream_type_text(p.port_param[port].TsRcvParams.rcvAudFormat[track]);
}

const char* r582_get_audio_work_mode(int, std::uint32_t mode) {
    static constexpr const char* kModes[] = {"Off", "Encoding", "Passthrough", "Transcoding"};
    return mode < 4 ? kModes[mode] : "Unknown";
}
