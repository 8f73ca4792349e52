// Multi-screen limit rules: each rendition's size, bit rate and coding
// tools fitted to its place in the layout of the port's mode, the
// renditions' programme count and PCR PIDs, and the uniqueness checks of
// their programme numbers and PIDs.
#include <cstdio>
#include <cstring>

#include "r582_trc/r582_card.h"
#include "r582_trc/r582_cmd.h"
#include "r582_trc/r582_fields.h"
#include "r582_trc/r582_limits.h"

namespace {

using r582::trc::bad_port;
using r582::trc::set;

// The last column of kResLimit. A larger code is looked up as 17, so class 1 turns code 25 into
// 11.
constexpr int kMaxCode = 17;

// [class][code]: the code a rendition of that class may use.
constexpr std::uint8_t kResLimit[7][kMaxCode + 1] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 10, 10, 10, 10, 10},
    {0, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 11, 11, 11, 11, 11},
    {0, 4, 4, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12, 12, 12, 12, 12},
    {0, 4, 4, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13, 13, 13, 13},
    {0, 6, 6, 6, 6, 6, 6, 10, 10, 10, 10, 12, 12, 13, 13, 13, 13, 13},
    {0, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 12, 13, 14, 14, 14, 14},
    {0, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 15, 16, 17},
};

// Custom sizes per class (classes 0 to 5; class 6 always has a code).
struct Bounds {
    // The maximum comes first, so {720, 240} in the tables below means 240 to 720.
    std::uint32_t max, min;
};
constexpr Bounds kWidth[6] = {{1920, 432}, {1280, 320}, {1024, 352}, {720, 240}, {640, 224}, {352, 128}};
constexpr Bounds kHeight[6] = {{1080, 240}, {1080, 240}, {576, 192}, {576, 160}, {480, 160}, {576, 160}};

// Class of each rendition by mode; -1 past the mode's renditions.
constexpr int kLayout[6][6] = {
    {0, 6, -1, -1, -1, -1}, {1, 1, -1, -1, -1, -1}, {1, 2, 2, -1, -1, -1},
    {2, 3, 3, 2, -1, -1},   {2, 5, 5, 2, 5, -1},    {2, 5, 5, 2, 5, 5},
};

// Renditions that see which field was set last (width or height).
bool takes_which(std::uint32_t mode, int r) {
    // The modes and renditions named here have class 1 or 3, the classes whose custom-size rules
    // read `which`. The others are handed 0, which switches those rules off.
    return (mode == 1 && r <= 1) || (mode == 2 && r == 0) || (mode == 3 && (r == 1 || r == 2));
}

std::uint32_t clamp(std::uint32_t v, Bounds b) { return v > b.max ? b.max : v < b.min ? b.min : v; }

int resolution_rule(r582_multi_screen_param_t& ms, int r, int k, std::uint32_t f, int which) {
    int n = 0;
    std::uint32_t code = ms.res[r];
    // Class 6 must leave here with a nonzero code, because kWidth and kHeight have no seventh
    // entry. The test of res[0] sees a settled code, since rendition 0 is handled before the
    // others.
    if (k == 6) {
        if (code == 0) code = 14;
        else if (code == 17 && (ms.res[0] == 1 || ms.res[0] == 2)) code = 14;
    }
    if (code != 0) {
        code = kResLimit[k][code > kMaxCode ? kMaxCode : code];
    } else {
        // Both sides are brought into range first, so the pair rules below only deal with
        // combinations that are each valid alone but not together.
        std::uint32_t w = clamp(ms.width[r], kWidth[k]), h = clamp(ms.height[r], kHeight[k]);
        if (k == 0) {
            // Wide pictures need a minimum height: 1500x300 becomes 1500x352 and 1900x400 becomes
            // 1900x496. Tall ones need a minimum width: 600x1080 becomes 640x1080.
            if (w > 1280 && w <= 1792 && h < 352) h = 352;
            if (w > 1792 && h < 496) h = 496;
            if (h > 720 && w < 640) w = 640;
        } else if (k == 1) {
            // `which` picks the side that gives way: 1 adjusts the width and 2 the height. So
            // 1280x1080 becomes 960x1080 or 1280x720, and 400x300 becomes 432x300 or 400x368.
            if (which == 1 && h > 720 && w > 960) w = 960;
            if (which == 2 && w > 960 && h > 720) h = 720;
            if (which == 2 && w >= 320 && w <= 431 && h < 368) h = 368;
            if (which == 1 && h >= 240 && h <= 367 && w < 432) w = 432;
        } else if (k == 3) {
            if (which == 1 && w == 240 && h == 576) w = 256;
            if (which == 2 && h == 576 && w == 240) h = 560;
        }
        n += set(&ms.width[r], w) + set(&ms.height[r], h);
    }
    // 29.97 and 59.94 inputs: the small renditions take their 480-line sizes.
    if ((f == 4 || f == 7) && (k == 3 || k == 5)) {
        // This works on the code the class table has already returned: in class 5, code 1 first
        // becomes 11 and then 12. The custom height is tested in the block itself, so it has to be
        // stored before this point.
        if (code == 4) code = 5;
        else if (code >= 7 && code <= 9) code = 10;
        else if (code == 11) code = 12;
        else if (code == 0 && ms.height[r] == 576) n += set(&ms.height[r], 480);
    }
    return n + set(&ms.res[r], code);
}

// Runs after resolution_rule and reads the size that rule stored. Values are worked out in locals
// and written once at the end, so a value raised and then cut back to where it was does not count
// as a change.
int other_rule(r582_multi_screen_param_t& ms, int r, int k, std::uint32_t encoder) {
    std::uint32_t w = ms.width[r], h = ms.height[r];
    if (ms.res[r] != 0) r582_multi_screen_parse_w_h(ms.res[r], &w, &h);
    std::uint32_t coding = ms.codingMode[r], gop = ms.gopStr[r], cabac = ms.cabac[r], profile = ms.profile[r];
    std::uint32_t rate = ms.bitrate[r], level = ms.level[r];
    if (k != 0) coding = 1;
    // Only class 0 at one of these three sizes can keep its own coding mode; the rest get 1.
    bool full = (w == 1920 && h == 1080) || (w == 720 && (h == 576 || h == 480));
    if (!full) {
        coding = 1;
        if (w <= 352) {
            if (gop > 1) gop = 1;
            cabac = 0;
            profile = 0;
        }
    }
    // Also catches the profile just forced to 0 for widths up to 352. It comes before the encoder
    // step, so with encoder type 1 a rendition that had profile 0 ends with profile 3 but keeps
    // gop 1 and cabac 0.
    if (profile == 0) {
        gop = 1;
        cabac = 0;
        coding = 1;
    }
    bool big = w > 720 || h > 576;
    if (encoder == 1) {
        std::int32_t floor = big ? 1000000 : 600000;
        if (std::int32_t(rate) < floor) rate = std::uint32_t(floor);
        profile = 3;
        level = 0;
    } else if (big) {
        if (std::int32_t(rate) < 500000) rate = 500000;
        level = 0;
    }
    // Class 6 has a ceiling instead of this floor, and the ceiling wins over the encoder's floor:
    // at 192x192 with encoder type 1, a rate of 100000 is raised to 600000 and then cut to 400000.
    if (k != 6) {
        // floors compare signed, as the variable layer's bounds do: -5 is below them
        std::int32_t floor = (w > 480 || h > 320) ? 300000 : 200000;
        if (std::int32_t(rate) < floor) rate = std::uint32_t(floor);
    } else if (rate > 400000) {
        rate = 400000;
    }
    // The caps go by position in the group, and the first rendition has none. The lowest cap,
    // 3000000, is above the highest floor, 1000000, so capping last cannot break a floor.
    std::uint32_t cap = r == 1 ? 8000000 : r == 2 ? 4000000 : r >= 3 ? 3000000 : 0xFFFFFFFF;
    if (rate > cap) rate = cap;
    return set(&ms.codingMode[r], coding) + set(&ms.gopStr[r], gop) + set(&ms.cabac[r], cabac) +
           set(&ms.profile[r], profile) + set(&ms.bitrate[r], rate) + set(&ms.level[r], level);
}

// Programmes of the port's renditions (at least the first).
int rendition_programmes(const R582CardObj* obj, int port) {
    // Modes without a layout give 0 renditions; the port still has its first programme, so the
    // checks below look at that one.
    int n = r582_multi_screen_renditions(obj->card_block->params.port_param[port].MultiScreenParams.multi_screen_mode);
    return n > 0 ? n : 1;
}

void put_text(std::uint8_t* dst, std::uint8_t* len, const char* text) {
    // Clears all 188 bytes so that no tail of a longer earlier text remains. The text must fit in
    // them, and the stored length leaves out the terminator.
    std::memset(dst, 0, 188);
    std::size_t n = std::strlen(text);
    std::memcpy(dst, text, n);
    *len = std::uint8_t(n);
}

}  // namespace

int r582_multi_screen_renditions(std::uint32_t mode) {
    // Modes 0 and 1 both have two renditions; mode 5 has six. These counts must match the entries
    // of kLayout that are not -1, since the result bounds the loop that indexes it.
    if (mode == 0) return 2;
    return mode <= 5 ? int(mode) + 1 : 0;
}

void r582_multi_screen_parse_w_h(std::uint32_t code, std::uint32_t* width, std::uint32_t* height) {
    struct Size {
        std::uint32_t w, h;
    };
    static constexpr Size kSizes[15] = {{720, 576}, {1920, 1080}, {960, 1080}, {1280, 720}, {720, 576},
                                        {720, 480}, {640, 480},   {544, 576},  {528, 576},  {480, 576},
                                        {480, 320}, {352, 576},   {352, 288},  {320, 240},  {192, 192}};
    // Codes from 15 up read as 720x576, so a class 6 rendition with code 15, 16 or 17 is judged by
    // that size in other_rule.
    Size s = code < 15 ? kSizes[code] : kSizes[0];
    *width = s.w;
    *height = s.h;
}

int r582_multi_screen_param_limit(R582CardObj* obj, int port, int which) {
    if (bad_port(port)) return 0;
    r582_port_param_t& pp = obj->card_block->params.port_param[port];
    r582_multi_screen_param_t& ms = pp.MultiScreenParams;
    std::uint32_t encoder = pp.VidParams.vidEncoderType;
    bbPrintf("port %d, limit multi screen param, encode type = %d\n", port, int(encoder));
    std::uint32_t mode = ms.multi_screen_mode;
    int n = r582_multi_screen_renditions(mode);  // mode 6 (no multi-screen) has no layout
    std::uint32_t f = obj->card_block->params.SysStat.inputFramerate[port] & 0xFFFF;
    int changed = 0;
    for (int r = 0; r < n; ++r) {
        int k = kLayout[mode][r];
        // The size has to be settled first, because other_rule derives its rate floors and coding
        // tools from it.
        changed += resolution_rule(ms, r, k, f, takes_which(mode, r) ? which : 0);
        changed += other_rule(ms, r, k, encoder);
    }
    return changed;
}

void r582_multi_screen_psi_data_modify(R582CardObj* obj, int port) {
    if (bad_port(port)) return;
    r582_psi_info_t& info = obj->card_block->psiInfo[port];
    if (obj->port_mode[port] == 2) {
        info.program_count = std::uint8_t(rendition_programmes(obj, port));
        bbPrintf("r582_multi_screen_psi_data_modify port :%d; program_count;%d\n", port, int(info.program_count));
    } else {
        info.program_count = 1;
    }
    obj->param_modified |= R582_MOD_BLOCKS;
    obj->psi_search_req[port] = 1;
}

int r582_multi_screen_ts_param_limit(R582CardObj* obj, int port, std::uint32_t number) {
    if (bad_port(port)) return 0;
    const r582_psi_info_t& info = obj->card_block->psiInfo[port];
    // No rendition is left out, so a number a rendition already holds itself is also reported as
    // taken.
    for (int i = 0; i < rendition_programmes(obj, port); ++i)
        if (info.program[i].program_number == number) return 1;
    return 0;
}

int r582_multi_screen_pid_limit(R582CardObj* obj, int port, std::uint32_t pid) {
    if (bad_port(port)) return 0;
    const r582_psi_info_t& info = obj->card_block->psiInfo[port];
    for (int i = 0; i < rendition_programmes(obj, port); ++i)
        if (info.program[i].track[0].elementary_PID == pid || info.program[i].program_map_PID == pid) return 1;
    return 0;
}

int r582_multi_screen_pidsame_limit(R582CardObj* obj, int port) {
    if (bad_port(port)) return 0;
    R582CardParamT* b = obj->card_block;
    r582_port_param_t& pp = b->params.port_param[port];
    r582_psi_program_t* prog = b->psiInfo[port].program;
    int n = rendition_programmes(obj, port), changed = 0;
    // Taken before the loops below overwrite the PCR PIDs; the first programme's value decides for
    // the whole port.
    std::uint16_t pcr = prog[0].PCR_PID;
    bool on_video = false;
    for (int r = 0; r < n; ++r) on_video |= prog[r].track[0].elementary_PID == pcr;
    if (on_video) {
        changed += set(&pp.MultiScreenParams.video_pcr_en, 1);
        // Each programme gets its own video PID as PCR. With video PIDs 1586 and 1589 and a PCR of
        // 1589, the first programme moves to 1586 and the second has 1589.
        for (int r = 0; r < n; ++r) changed += set(&prog[r].PCR_PID, prog[r].track[0].elementary_PID);
        // Read after the loop, so the stored copies get the new PID. psi_set selects which store
        // follows; with values other than 0 and 1 neither store nor tsPcrPid is touched.
        std::uint32_t p0 = prog[0].PCR_PID;
        if (pp.IpsndParams.psi_set == 1) {
            changed += set(&b->psiCurStore[port].PCR_PID, p0) + set(&pp.IpsndParams.tsPcrPid, p0);
        } else if (pp.IpsndParams.psi_set == 0) {
            changed += set(&b->psiparamstore[port].PCR_PID_st, p0) + set(&pp.IpsndParams.tsPcrPid, p0);
        }
    } else {
        changed += set(&pp.MultiScreenParams.video_pcr_en, 0);
        for (int r = 1; r < n; ++r) changed += set(&prog[r].PCR_PID, pcr);
    }
    return changed;
}

void r582_multi_screen_modify_program(R582CardObj* obj, int port, int index) {
    if (bad_port(port) || index < 0 || index >= 10) return;
    // For slot 0, port 0, b is 48: index 0 gets programme 49, PMT PID 1584 and video PID 1586, and
    // index 1 gets 50, 1587 and 1589. The step of 3 keeps PMT and video PIDs of one port apart.
    std::uint32_t slot = obj->slotNo, b = 8 * slot + 2 * std::uint32_t(port) + 48;
    r582_psi_program_t& p = obj->card_block->psiInfo[port].program[index];
    p.program_number = std::uint16_t(b + std::uint32_t(index) + 1);
    p.program_map_PID = std::uint16_t(32 * b + 3 * std::uint32_t(index) + 48);
    // Leaves out the index, so all renditions of a port share one PCR PID (49 for slot 0, port 0),
    // separate from their video PIDs.
    p.PCR_PID = std::uint16_t(32 * (std::uint32_t(port) + 8 * slot) + 49);
    p.track_count = 1;
    for (int t = 0; t < 10; ++t) p.track[t].enable = 0;
    p.track[0].enable = 1;
    p.track[0].stream_type = 27;
    p.track[0].elementary_PID = std::uint16_t(32 * b + 3 * std::uint32_t(index) + 50);
    char name[16];
    std::snprintf(name, sizeof name, "ENC%d", int(p.program_number));
    put_text(p.server_provider, &p.server_provider_length, "QNR");
    put_text(p.server_name, &p.server_name_length, name);
}
