/*
 * Compares two card parameter blocks byte by byte and names the fields that differ, using the
 * module's own XML tag tables to turn a byte offset into a path. The tables are copied once, on
 * first use, and later lookups read the copy, so a row bent afterwards does not change the names.
 * A list of skipped members, each held as a byte range of the block, filters bytes out before they
 * are counted or named. The other entry points fill a block with the module's defaults, list the
 * skips by reason, and bend one live row of the video table on purpose.
 */
#include "tests/r582_trc/soak/soak_store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iterator>

#include "platform/chassis/chassis_sim.h"
#include "r582_trc/r582_xml.h"

namespace r582::soak {
namespace {

// The store's nodes: the table each expands into and its element's size
// (the module keeps the node-to-table map to itself).
struct Kind {
    const char* node;
    const char* table;
    // Comes from the table's declared length, while the rows are read at the module's symbol, so
    // the two must agree for tables() to copy the right number.
    int rows;
    std::uint32_t size;
    const char* strct;
};
#define R582_KIND(node, table, T) {node, #table, int(std::size(table)), sizeof(T), #T}
// The entry with the empty node name must stay first, because block_field_name starts its walk at
// kKinds[0]. tables() keeps its copies in this same order.
const Kind kKinds[] = {
    R582_KIND("", xmlR582CardParamT, R582CardParamT),
    R582_KIND("ts_parse_params", xmlTsParseParamsT, r582_ts_parse_param_t),
    R582_KIND("psiInfo", xmlPsiT, r582_psi_info_t),
    R582_KIND("program", xmlProgramT, r582_psi_program_t),
    R582_KIND("track", xmlTrackT, r582_psi_track_t),
    R582_KIND("card_es_info", xmlEsInfoT, r582_card_es_info_t),
    R582_KIND("es_info_param", xmlEsInfoParamT, r582_es_info_param_t),
    R582_KIND("psiparamstore", xmlR582PsiStoreT, r582_psi_store_t),
    R582_KIND("params", xmlR582SystemParamT, r582_sys_param_t),
    R582_KIND("port_param", xmlR582PortParamT, r582_port_param_t),
    R582_KIND("CtlParams", xmlR582CtlParamT, r582_ctl_param_t),
    R582_KIND("VidParams", xmlR582VidParamT, r582_vid_param_t),
    R582_KIND("AudParams", xmlR582AudParamT, r582_aud_param_t),
    R582_KIND("IpsndParams", xmlR582IpSendParamT, r582_ts_snd_param_t),
    R582_KIND("TsRcvParams", xmlR582TsRcvParamT, r582_ts_rcv_param_t),
    R582_KIND("LogoParams", xmlR582LogoParamT, r582_logo_param_t),
    R582_KIND("MultiScreenParams", xmlR582MsParamT, r582_multi_screen_param_t),
    R582_KIND("StatmuxParams", xmlR582StatMuxParamT, r582_statmux_param_t),
    R582_KIND("SysStat", xmlR582SysStatusT, r582_sys_stat_t),
    R582_KIND("cardSysParam", xmlR582CardSysParamT, r582_sys_param_config_t),
    R582_KIND("bypassStat", xmlR582ByPassParamT, r582_bypass_stat_t),
    R582_KIND("bypass_stat", xmlR582ByPassStatParamT, r582_bypass_espass_t),
    R582_KIND("iPara", xmlInPara, r582_in_para_t),
    R582_KIND("oPara", xmlOutPara, r582_out_para_t),
    R582_KIND("pidMap", xmlPidMap, r582_pid_map_t),
    R582_KIND("psiPkt", xmlPsiPkt, r582_psi_pkt_t),
    R582_KIND("byPassPara", xmlByPassPara, r582_bypass_para_t),
};
#undef R582_KIND

// What the store has no node for and the module or the card fills in at
// run time; nothing else is passed over. `stride`/`count` repeat a member
// of each port.
struct Skip {
    const char* member;
    // The offset counts from the start of R582CardParamT, even for a member of a port. A stride of
    // 0 with a count of 1 marks a member that occurs once.
    std::size_t offset, size, stride, count;
    const char* why;
};
constexpr std::size_t kPort0 = offsetof(R582CardParamT, params) + offsetof(r582_sys_param_t, port_param);
constexpr std::size_t kStat = offsetof(R582CardParamT, params) + offsetof(r582_sys_param_t, SysStat);
// One shared pointer, since store_skipped joins neighbours by the pointer and not by the text; the
// status entries therefore come out as one line.
constexpr const char* kReported = "the card's last status report";
#define R582_SKIP(member, why) {#member, offsetof(R582CardParamT, member), sizeof(R582CardParamT::member), 0, 1, why}
#define R582_SKIP_PARSE(member, why)                                                                             \
    {"ts_parse_params[]." #member, offsetof(R582CardParamT, ts_parse_params) + offsetof(r582_ts_parse_param_t, member), \
     sizeof(r582_ts_parse_param_t::member), sizeof(r582_ts_parse_param_t), R582_PORT_NUM, why}
#define R582_SKIP_PORT(block, T, member, why)                                                                     \
    {"params.port_param[]." #block "." #member, kPort0 + offsetof(r582_port_param_t, block) + offsetof(T, member), \
     sizeof(T::member), sizeof(r582_port_param_t), R582_PORT_NUM, why}
#define R582_SKIP_STAT(member) \
    {"params.SysStat." #member, kStat + offsetof(r582_sys_stat_t, member), sizeof(r582_sys_stat_t::member), 0, 1, kReported}
const Skip kSkips[] = {
    R582_SKIP(psiCurStore, "the programme the input carries now, found again by the PSI search"),
    R582_SKIP_PARSE(sdt, "where the stored SDT packet lies, found again in the stored packets at each start"),
    R582_SKIP_PORT(TsRcvParams, r582_ts_rcv_param_t, es_pass_pid, "the input's pass-through PIDs, from its PSI parse"),
    R582_SKIP_PORT(TsRcvParams, r582_ts_rcv_param_t, src_info, "the input's source, from its PSI parse"),
    R582_SKIP_PORT(LogoParams, r582_logo_param_t, logoDownLoad, "a toggle each set flips, no setting"),
    R582_SKIP_STAT(fpga_ddr_err_flg),
    R582_SKIP_STAT(vid_enc_delay),
    R582_SKIP_STAT(audio0_i_bitrate),
    R582_SKIP_STAT(audio1_i_bitrate),
    R582_SKIP_STAT(pcr_i_bitrate),
    R582_SKIP_STAT(td7_vld_rat),
    R582_SKIP_STAT(td7_sys_rat),
    R582_SKIP_STAT(port_extend_state),
    R582_SKIP_STAT(skipped_bytes),
    R582_SKIP_STAT(input_underflow_counter),
};
#undef R582_SKIP
#undef R582_SKIP_PARSE
#undef R582_SKIP_PORT
#undef R582_SKIP_STAT

// Tells whether byte k of the block falls in a skipped member. With offset 100, size 4, stride 50
// and count 3, byte 153 gives rel 53 and i 1, which is 3 bytes into the member, so it is skipped;
// byte 154 is 4 bytes in and is not.
bool skipped(std::size_t k) {
    for (const Skip& s : kSkips) {
        if (k < s.offset) continue;
        const std::size_t rel = k - s.offset;
        const std::size_t i = s.stride ? rel / s.stride : 0;
        if (i < s.count && rel - i * s.stride < s.size) return true;
    }
    return false;
}

const Kind* kind_of(const char* node) {
    for (const Kind& k : kKinds)
        if (std::strcmp(k.node, node) == 0) return &k;
    return nullptr;
}

// The tables as the module was loaded with them, taken before an injection
// can bend a row: the names stay those of the block's own fields.
const std::vector<std::vector<R582XmlTagRow>>& tables() {
    static const std::vector<std::vector<R582XmlTagRow>> t = [] {
        std::vector<std::vector<R582XmlTagRow>> out;
        for (const Kind& k : kKinds) {
            const auto* rows = static_cast<const R582XmlTagRow*>(chassis::module_symbol(k.table));
            // A table whose symbol is not found still gets an empty entry, which keeps the
            // positions in step with kKinds; its fields are then named by byte number.
            out.push_back(rows ? std::vector<R582XmlTagRow>(rows, rows + k.rows) : std::vector<R582XmlTagRow>{});
        }
        return out;
    }();
    return t;
}

// The first row that covers off gives the name, and a node row recurses with the offset inside its
// element. For off 37 and a node row at 20 with 3 elements of 8 bytes, at is 2 and the recursion
// gets 1. k must be an element of kKinds itself, not a copy, since its position picks the table.
std::string name_in(const Kind& k, std::uint32_t off) {
    const std::vector<R582XmlTagRow>& rows = tables()[std::size_t(&k - kKinds)];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const R582XmlTagRow& r = rows[i];
        const Kind* child = r.type == R582_XML_NODE ? kind_of(r.name) : nullptr;
        const std::uint32_t each = child ? child->size : chassis::width_of(r.type);
        if (each == 0 || off < r.offset || off >= r.offset + each * r.count) continue;
        const std::uint32_t at = (off - r.offset) / each;
        std::string n = r.name;
        if (r.count > 1) n += "[" + std::to_string(at) + "]";
        if (child) n += "." + name_in(*child, off - r.offset - at * each);
        return n;
    }
    // Reached for padding or a field without a row; the number counts from the start of this
    // struct, not of the whole block.
    return std::string(k.strct) + " byte " + std::to_string(off);
}

}  // namespace

// The mangled name fixes the parameter types but not the return type, so Fn has to be kept in line
// by hand. On false the block is untouched.
bool module_defaults(const R582CardObj* obj, R582CardParamT* block) {
    using Fn = void (*)(const R582CardObj*, R582CardParamT*);
    // The module's r582_default_para, by its linker name.
    auto fn = reinterpret_cast<Fn>(chassis::module_symbol("_Z17r582_default_paraPK11R582CardObjP14R582CardParamT"));
    if (!fn || !obj) return false;
    fn(obj, block);
    return true;
}

std::string block_field_name(std::uint32_t offset) { return name_in(kKinds[0], offset); }

// The total counts differing bytes, while the list holds at most max names: a four-byte field that
// differs throughout adds 4 to the total and one name.
std::vector<std::string> store_differences(const R582CardParamT& live, const R582CardParamT& loaded, std::size_t max,
                                           std::size_t* total) {
    const auto* a = reinterpret_cast<const unsigned char*>(&live);
    const auto* b = reinterpret_cast<const unsigned char*>(&loaded);
    std::vector<std::string> names;
    std::string last;
    *total = 0;
    for (std::size_t k = 0; k < sizeof live; ++k) {
        if (a[k] == b[k] || skipped(k)) continue;
        ++*total;
        // Goes on instead of stopping, so that the total stays complete once the list is full.
        if (names.size() == max) continue;
        std::string n = block_field_name(std::uint32_t(k));
        // The scan runs upwards, so comparing with the previous name is enough to fold the bytes
        // of one field.
        if (n != last) names.push_back(n);
        last = std::move(n);
    }
    return names;
}

std::vector<std::string> store_skipped() {
    std::vector<std::string> out;
    for (const Skip& s : kSkips) {
        // The first entry finds out empty and never looks at the element before it, which would
        // lie outside the array.
        if (!out.empty() && s.why == (&s - 1)->why) out.back() += std::string(", ") + s.member;
        else out.push_back(std::string(s.why) + ": " + s.member);
    }
    return out;
}

// Gives one video parameter's row its neighbour's offset and says which, or returns "" when
// nothing was changed. The offset passed to differs is relative to the video parameter struct, not
// the block. The row stays bent afterwards.
std::string misplace_tag_row(const std::function<bool(std::uint32_t)>& differs) {
    // Forces the copy before the edit; a first use after it would copy the bent row and misname
    // fields.
    tables();
    auto* rows = static_cast<R582XmlTagRow*>(chassis::module_symbol("xmlR582VidParamT"));
    const int n = int(std::size(xmlR582VidParamT));
    for (int i = 0; rows && i + 1 < n; ++i) {
        const bool word = rows[i].type == R582_XML_U32 || rows[i].type == R582_XML_I32;
        // The next row's offset must differ, or taking it over would change nothing.
        if (!word || rows[i].count != 1 || rows[i + 1].offset == rows[i].offset || !differs(rows[i].offset)) continue;
        // The table sits in relocated read-only data.
        const long page = sysconf(_SC_PAGESIZE);
        // mprotect needs a page-aligned start: with 4096-byte pages, 0x5ff8 becomes 0x5000. Two
        // pages are opened because a row may cross into the next one.
        auto* start = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(&rows[i]) & ~std::uintptr_t(page - 1));
        if (mprotect(start, std::size_t(page) * 2, PROT_READ | PROT_WRITE) != 0) return "";
        rows[i].offset = rows[i + 1].offset;
        return std::string("the store's row ") + rows[i].name + " points at " + rows[i + 1].name;
    }
    return "";
}

}  // namespace r582::soak
