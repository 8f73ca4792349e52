/*
 * Turns card state into web output and web requests into page calls. A request enters through
 * formR582, which parses and range-checks its fields before r582_web_page gets them. The menu,
 * total bit rate and statistical-multiplex listing read the card under the slot's R582SetLock; the
 * menu and the listing first collect what they need and write to the client after releasing it.
 * r582_StatMuxWeightGet and R582EspassOpen take no lock themselves. The remaining routines prepare
 * text: escaping for HTML and for names, and describing elementary streams from their descriptors.
 */
#include "r582_trc/r582_web.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "r582_trc/r582_card.h"
#include "r582_trc/r582_var.h"
#include "r582_trc/r582_web_pages.h"

namespace {

// The Chinese texts of the tree menu, in the chassis's GBK.
constexpr char kCardCn[] = "\xb0\xe5\xbf\xa8";                                   // card
constexpr char kNameCn[] = "\xb8\xdf\xc3\xdc\xb6\xc8\xd7\xaa\xc2\xeb\xbf\xa8";   // high-density transcoding card
constexpr char kHdCn[] = "\xb8\xdf\xc7\xe5";                                     // high definition
constexpr char kSdCn[] = "\xb1\xea\xc7\xe5";                                     // standard definition

// The status counts are 16-bit, so users mask with 0xFFFF and widen to 64 bits before multiplying:
// a count of 1000 is 6016000 bit/s.
constexpr std::uint32_t kStatusRate = 6016;  // bit/s per count of the status report's rates

// A used port belongs to group g when its statistical-multiplex mode is
// g + 2 (modes 0 and 1 are no group); the port's statmuxPort is not asked.
bool member(const R582CardObj* obj, int port, int group) {
    return obj->port_work_type[port] != 0 &&
           obj->card_block->params.port_param[port].StatmuxParams.statmuxMode == std::uint32_t(group) + 2;
}

}  // namespace

// Stops at max_in characters or at the terminator, whichever comes first, and returns the length
// written without the closing zero. A null text gives an empty string.
std::size_t r582_html_escape(const char* text, std::size_t max_in, char* out, std::size_t out_size) {
    if (out_size == 0) return 0;
    std::size_t o = 0;
    for (std::size_t i = 0; text && i < max_in && text[i]; ++i) {
        const char* rep = nullptr;
        switch (text[i]) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '"': rep = "&quot;"; break;
        case '\'': rep = "&#39;"; break;
        default: break;
        }
        std::size_t n = rep ? std::strlen(rep) : 1;
        // Keeps one byte for the closing zero and never cuts an entity in half. With out_size 6,
        // the text "a&" yields just "a", because 1 + 5 leaves no room for the zero.
        if (o + n >= out_size) break;
        if (rep) std::memcpy(out + o, rep, n);
        else out[o] = text[i];
        o += n;
    }
    out[o] = 0;
    return o;
}

// Doubles the star after a "<", so "a<*b" becomes "a<**b" and a name no longer holds a bare "<*"
// pair. r582_web_name_unescape reverses it, and the two must change together.
std::string r582_web_name_escape(const char* text) {
    std::string out;
    for (const char* p = text; p && *p; ++p) {
        out += *p;
        if (p[0] == '<' && p[1] == '*') out += "**", ++p;
    }
    return out;
}

std::string r582_web_name_unescape(const char* text) {
    std::string out;
    for (const char* p = text; p && *p; ++p) {
        out += *p;
        // Two characters are skipped here and the loop skips the third, so "<**" shrinks to "<*".
        // Stars beyond the second are copied as they are, which lets "<***" return to "<**".
        if (p[0] == '<' && p[1] == '*' && p[2] == '*') out += '*', p += 2;
    }
    return out;
}

bool r582_web_has_separator(const char* text) {
    return text && (std::strstr(text, R582_WEB_GROUP) || std::strstr(text, R582_WEB_VALUE) ||
                    std::strstr(text, R582_WEB_ROW));
}

// The value is cast to int in the decimal form, so one with the top bit set prints as negative.
// 256 prints as 0x100 in mode 1 and as 256 otherwise.
void websPidWrite(webs_t wp, const char* prefix, std::uint32_t value, int mode) {
    if (mode == 1) websWrite(wp, "%s0x%x", prefix, unsigned(value));
    else websWrite(wp, "%s%d", prefix, int(value));
}

int R582TreeMenu(webs_t wp, int slot, int language) {
    // The menu is asked for slots 0 to 6; the card arrays have six.
    if (slot < 0 || slot >= MAX_BOARD_NUM || (language != 0 && language != 1)) return -1;
    R582CardObj* obj = GetR582CardObj(slot);
    if (!obj) return -1;
    std::array<std::uint32_t, R582_PORT_NUM> kinds;
    {
        // The lock covers only the copy of the work types, so a slow client does not hold up the
        // card while the menu is written.
        R582SetLock lk{std::uint32_t(slot)};
        std::copy(std::begin(obj->port_work_type), std::end(obj->port_work_type), kinds.begin());
    }
    const bool cn = language == 1;
    const char* code = cn ? "cn" : "en";
    websWriteByLang(wp, language,
                    "{name:\"%s%d--%s\",noR:true,open:true,href:\"R582/card_%s.asp?slotNo=%d\",target:\"mainFrame\", "
                    "nodes: [ \n",
                    cn ? kCardCn : "Card", slot + 1, cn ? kNameCn : "High Density TRC Card", code, slot);
    bool first = true;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        // Only work types 1 (SD) and 2 (HD) get a node. The comma is therefore tied to the first
        // node written and not to port 0, which may be unused.
        if (kinds[p] != 1 && kinds[p] != 2) continue;
        const char* kind = kinds[p] == 2 ? (cn ? kHdCn : "HD") : (cn ? kSdCn : "SD");
        websWriteByLang(wp, language,
                        "%s{name:\"%s %d\",noR:true,open:true,href:\"R582/port_%s.asp?slotNo=%d&portNo=%d\","
                        "target:\"mainFrame\"}\n",
                        first ? "" : ",", kind, p + 1, code, slot, p);
        first = false;
    }
    websWriteByLang(wp, language, "]}");
    return 0;
}

std::uint64_t R582GetAllPortBitrate(int slot) {
    R582CardObj* obj = r582_ready_card(slot);
    if (!obj) return 0;
    R582SetLock lk{std::uint32_t(slot)};
    const r582_sys_param_t& params = obj->card_block->params;
    const r582_sys_stat_t& ss = params.SysStat;
    std::uint64_t sum = 0;
    bool missing = false;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        if (obj->port_work_type[p] == 0) continue;
        std::uint32_t vo = ss.vid_o_bitrate[p] & 0xFFFF, vi = ss.vid_i_bitrate[p] & 0xFFFF;
        // A zero input or output rate only triggers one log line after the loop; the sum still
        // includes whatever the port delivers.
        if (vo == 0 || vi == 0) missing = true;
        sum += std::uint64_t(vo) * kStatusRate;
        const r582_aud_param_t* a = params.port_param[p].AudParams;
        // An audio track counts only while its encoder is switched on, so a leftover status value
        // of a disabled track does not inflate the sum.
        if (a[0].audEncOnoff != 0) sum += std::uint64_t(ss.aud0_o_bitrate[p] & 0xFFFF) * kStatusRate;
        if (a[1].audEncOnoff != 0) sum += std::uint64_t(ss.aud1_o_bitrate[p] & 0xFFFF) * kStatusRate;
    }
    if (missing) bbPrintf("video_input_rate or video_outut_rate==0\n");
    return sum;
}

// Splits the group's rate, less the members' audio, in proportion to the weights. With 10000000
// bit/s and audio counts totalling 100, 601600 goes to audio and 9398400 remains; weights 1 and 3
// give the first port 2349600. A port outside the group gets 0.
std::uint32_t r582_StatMuxWeightGet(R582CardObj* obj, int port, int group) {
    if (!obj || !obj->card_block || port < 0 || port >= R582_PORT_NUM || group < 0 || group > 2) return 0;
    // This check also guarantees that the loop below counts at least one member, so the division
    // by members cannot be by zero.
    if (!member(obj, port, group)) return 0;
    const r582_sys_param_t& params = obj->card_block->params;
    const r582_sys_param_config_t& cs = params.cardSysParam;
    std::uint64_t audio = 0, weights = 0, members = 0;
    for (int p = 0; p < R582_PORT_NUM; ++p) {
        if (!member(obj, p, group)) continue;
        ++members;
        weights += params.port_param[p].StatmuxParams.statmuxWeight;
        audio += std::uint64_t((params.SysStat.aud0_o_bitrate[p] & 0xFFFF) + (params.SysStat.aud1_o_bitrate[p] & 0xFFFF)) *
                 kStatusRate;
    }
    std::uint64_t total = cs.statmuxSysBitrate[group];
    std::uint64_t avail = total > audio ? total - audio : 0;  // audio above the group's rate leaves nothing
    // All weights 0: the members share alike.
    std::uint64_t share = weights ? avail * params.port_param[port].StatmuxParams.statmuxWeight / weights
                                  : avail / members;
    // The maximum is applied last, so it wins if the configured minimum is larger. The minimum
    // holds even when audio uses up the whole group rate.
    share = std::max<std::uint64_t>(share, cs.statmuxMinBitrate[group]);
    share = std::min<std::uint64_t>(share, cs.statmuxMaxBitrate[group]);
    return std::uint32_t(share);
}

void r582_webStatMuxGet(webs_t wp, int slot, int group) {
    R582CardObj* obj = r582_ready_card(slot);
    if (!obj || group < 0 || group > 2) return;
    std::vector<std::pair<int, std::uint32_t>> rows;  // member port, share
    {
        R582SetLock lk{std::uint32_t(slot)};
        for (int p = 0; p < R582_PORT_NUM; ++p)
            if (member(obj, p, group)) rows.emplace_back(p, r582_StatMuxWeightGet(obj, p, group));
    }
    bool first = true;
    for (auto [p, share] : rows) {
        r582_web_row(wp, slot, p, first ? "" : R582_WEB_VALUE, share);
        first = false;
    }
}

// Counts the pass-through streams that are enabled. The entries in use start at index 5, and the
// cap at 20 limits the scan to 15 of them however large es_count is.
int R582EspassOpen(R582CardObj* obj, int port) {
    if (!obj || !obj->card_block || port < 0 || port >= R582_PORT_NUM) return 0;
    const r582_card_es_info_t& es = obj->card_block->card_es_info[port];
    int n = 0;
    for (int e = 5; e < std::min(es.es_count + 5, 20); ++e) n += es.es_info_param[e].pass_enable != 0;
    return n;
}

// Walks tag, length and data triples until one carries a language code. The bytes 0A 04 65 6E 67
// 00 give "eng". out needs room for four characters; it is left empty when the result is -1.
int r582GetISO639Language(const std::uint8_t* es_info, std::uint32_t length, char* out) {
    out[0] = 0;
    if (!es_info) return -1;
    length = std::min<std::uint32_t>(length, 188);
    for (std::uint32_t i = 0; i + 2 <= length;) {
        std::uint8_t tag = es_info[i], len = es_info[i + 1];
        // A descriptor claiming more bytes than remain ends the walk, so no read passes the end of
        // the data.
        if (i + 2 + len > length) break;
        // Language descriptor, and the subtitle and teletext ones, which begin with a code.
        if ((tag == 0x0A || tag == 0x56 || tag == 0x59) && len >= 3) {
            for (int k = 0; k < 3; ++k) {
                char c = char(es_info[i + 2 + k]);
                // Anything but a letter becomes a question mark, so stream data cannot put markup
                // or control characters into the text.
                out[k] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? c : '?';
            }
            out[3] = 0;
            return 0;
        }
        i += 2u + len;
    }
    return -1;
}

// A known stream type settles the name at once. Type 0x06 says too little by itself, so its
// descriptors are searched and the first recognised tag decides. The language is looked up
// separately and may come from a different descriptor.
void r582GetEsInfoFromTsParse(std::uint8_t stream_type, const std::uint8_t* es_info, std::uint32_t length, char* out,
                              std::size_t size) {
    if (size == 0) return;
    // A null es_info gets length 0, which keeps the loop below from reading it.
    length = es_info ? std::min<std::uint32_t>(length, 188) : 0;
    const char* name = nullptr;
    switch (stream_type) {
    case 0x03:
    case 0x04: name = "MP2 Audio"; break;
    case 0x0F:
    case 0x11: name = "AAC Audio"; break;
    case 0x81: name = "AC3 Audio"; break;
    case 0x87: name = "DDP Audio"; break;
    case 0x06: break;
    default: name = "Not Recognize Stream Type"; break;
    }
    for (std::uint32_t i = 0; !name && i + 2 <= length;) {
        std::uint8_t tag = es_info[i], len = es_info[i + 1];
        if (i + 2 + len > length) break;
        if (tag == 0x6A) name = "AC3 Audio";
        else if (tag == 0x7A) name = "DDP Audio";
        else if (tag == 0x59) name = "Subtitle";
        else if (tag == 0x56) name = "teletext ";
        else if (tag >= 0x80) name = "Custom Descriptor";
        i += 2u + len;
    }
    if (!name) name = "Not Recognize, Not Support";
    char lang[4];
    if (r582GetISO639Language(es_info, length, lang) == 0) std::snprintf(out, size, "%s %s", name, lang);
    else std::snprintf(out, size, "%s", name);
}

void formR582(webs_t wp) {
    auto field = [wp](const char* name, const char* def, long* v) {
        const char* s = websGetVar(wp, name, def);
        return s && getvalbystring(s, v) == 0;
    };
    long slot = -1, port = -1, language = 0, type = 0, cmd = 0;
    bool ok = field("slotNo", "0", &slot);
    // The range check must precede r582_ready_card and the cast to int, because slot is a long
    // taken straight from the request.
    if (!ok || slot < 0 || slot >= MAX_BOARD_NUM || !r582_ready_card(int(slot))) {
        bbPrintf("get R582 card%d para pointer failed!\r\n", ok ? int(slot) : -1);
        return;
    }
    if (!field("portNo", "0", &port) || port < 0 || port >= R582_PORT_NUM) {
        bbPrintf("R582 card%d web port out of range!\r\n", int(slot));
        return;
    }
    if (!field("language", "0", &language)) language = 0;
    if (!field("type", "0", &type) || !field("cmd", "0", &cmd)) return;
    // The defaults for type and cmd are 0, which this rejects, so a request lacking either field
    // does nothing. cmd 2 reaches r582_web_page as true and cmd 1 as false.
    if (type < 1 || type > 16 || (cmd != 1 && cmd != 2)) return;
    r582_web_page(wp, int(slot), int(port), language == 1 ? 1 : 0, int(type), cmd == 2);
}
