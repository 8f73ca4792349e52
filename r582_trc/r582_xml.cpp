/*
 * Maps the card's parameter block to XML through constant tables: a row gives a tag with its type,
 * count and byte offset, and a node row also the functions that handle an array of nested structs.
 * xml_node_parse and xml_node_make are instantiated per struct kind and work through its table for
 * the children idx0, idx1 and so on. The tables run from the inner structs outwards, since a node
 * row needs its child's functions defined first. r582_xml_field_name uses the tables to turn an
 * offset into a tag path, and R582XmlLoadDefaultParam fills a slot's block and its descriptor.
 */
#include "r582_trc/r582_xml.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/chassis/chassis_fw.h"
#include "r582_trc/r582_card.h"

// One descriptor per slot, indexed from 0. R582XmlLoadDefaultParam fills it under the slot lock,
// so a reader needs that lock too.
R582XmlFileDesc R582XmlParamFile[MAX_BOARD_NUM];
// Shared by the slots: it holds the defaults of the slot loaded last, and each load copies them
// into the slot's own block.
R582CardParamT R582DefaultParameter;

namespace {

// Slots start on their own threads; the shared default block is filled and
// copied under this lock so one slot never copies another's defaults.
std::mutex g_default_mu;

// A struct kind as the node functions need it: its tag, its rows and its size. The size is the
// step from one array element to the next, so it must include padding and bytes without a row.
struct R582XmlNodeKind {
    const char* name;
    const R582XmlTagRow* table;
    int rows;
    std::uint32_t size;
};

// count is the number of elements the array has room for; count_field is the offset, within the
// same struct, of the field that tells how many are in use, or 0 where the row names none.
constexpr R582XmlTagRow row(const char* name, std::uint16_t type, std::uint16_t count, std::uint32_t format,
                            std::uint32_t offset, std::uint32_t count_field) {
    // Starts out zeroed, and the loop copies at most 63 characters, so the name is terminated even
    // when it is cut.
    R582XmlTagRow r{};
    for (int i = 0; name[i] && i < 63; ++i) r.name[i] = name[i];
    r.count = count;
    r.type = type;
    r.format = format;
    r.offset = offset;
    r.count_field = count_field;
    // Plain values share these two handlers; node() replaces them for nested structs.
    r.parse = &xmlParseNodeParam;
    r.make = &xmlMakeNodeParam;
    return r;
}

// Builds on row() with the node type, then puts in the handlers of the nested struct. count is the
// number of structs, not of bytes.
constexpr R582XmlTagRow node(const char* name, std::uint16_t count, std::uint32_t format, std::uint32_t offset,
                             std::uint32_t count_field, R582XmlParseFn parse, R582XmlMakeFn make) {
    R582XmlTagRow r = row(name, R582_XML_NODE, count, format, offset, count_field);
    r.parse = parse;
    r.make = make;
    return r;
}

// Elements handled: the count field's value when there is one, never more
// than the array holds.
std::uint32_t elements(const char* name, std::uint32_t count, const std::uint32_t* count_field) {
    // Without a count field the whole array is handled, used or not. With one, a stored 12 for an
    // array of 10 is logged and handled as 10, so a damaged count cannot lead past the array.
    if (!count_field) return count;
    if (*count_field > count) {
        bbPrintf("xml: %s count %u above %u, clamped\r\n", name, unsigned(*count_field), unsigned(count));
        return count;
    }
    return *count_field;
}

// The kind is a template argument, so each struct gets a function of its own with the plain
// signature a tag row can store. It is bound by reference, which requires the kinds to be objects
// with static storage, as the constants below are.
template <const R582XmlNodeKind& K>
int xml_node_parse(xmlNodePtr node, std::uint32_t count, void* mem, const R582XmlTagRow*,
                   const std::uint32_t* count_field) {
    std::uint32_t n = elements(K.name, count, count_field);
    R582_ASSERT(node != nullptr, "pParent != NULL");
    R582_ASSERT(mem != nullptr, "mem != NULL");
    // A node with another tag is turned down before any memory is touched.
    if (xmlStrcmp(xmlNodeNameGet(node), reinterpret_cast<const xmlChar*>(K.name)) != 0) return -1;
    auto* m = static_cast<std::uint8_t*>(mem);
    // Room for the prefix, the ten digits of the largest 32-bit number and the end.
    char idx[16];
    for (std::uint32_t i = 0; i < n; ++i) {
        std::snprintf(idx, sizeof idx, "idx%u", unsigned(i));
        xmlNodePtr child = xmlGetNodeByName(node, idx);
        // An element missing from the file is passed over and its memory keeps what it held, so
        // values loaded beforehand, such as the defaults, survive an incomplete file. The index is
        // widened before the multiplication to keep the byte offset from wrapping at 32 bits.
        if (child) xmlParseParam(child, K.table, K.rows, m + std::size_t(i) * K.size);
    }
    return 0;
}

// The mirror of xml_node_parse, with the same names and offsets, so what one writes the other
// finds. Elements beyond the count in use are not written.
template <const R582XmlNodeKind& K>
int xml_node_make(xmlNodePtr node, std::uint32_t count, void* mem, const R582XmlTagRow*,
                  const std::uint32_t* count_field) {
    std::uint32_t n = elements(K.name, count, count_field);
    R582_ASSERT(node != nullptr, "pParent != NULL");
    R582_ASSERT(mem != nullptr, "mem != NULL");
    if (xmlStrcmp(xmlNodeNameGet(node), reinterpret_cast<const xmlChar*>(K.name)) != 0) return -1;
    auto* m = static_cast<std::uint8_t*>(mem);
    char idx[16];
    for (std::uint32_t i = 0; i < n; ++i) {
        std::snprintf(idx, sizeof idx, "idx%u", unsigned(i));
        xmlNodePtr child = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>(idx));
        if (!child) continue;  // that element is left out
        // Linked to the parent before it is filled; from here on the tree owns the child, and it
        // is freed with the tree.
        xmlAddChild(node, child);
        xmlMakeParam(child, K.table, K.rows, m + std::size_t(i) * K.size);
    }
    return 0;
}

}  // namespace

// The 15 words of pmt cover bytes 4 to 63 and parse_start is at 68, so the word at 64 has no tag:
// it is neither written nor restored. Gaps of this kind occur in other tables as well.
constexpr R582XmlTagRow xmlTsParseParamsT[3] = {
    row("pat", R582_XML_U32, 1, 6, 0, 0),
    row("pmt", R582_XML_U32, 15, 6, 4, 0),
    row("parse_start", R582_XML_U32, 1, 4, 68, 0),
};
// The third value must equal the number of rows and the fourth the size of the struct in memory.
// The compiler does not compare either with the table or the struct.
constexpr R582XmlNodeKind kTsParseParamsT{"ts_parse_params", xmlTsParseParamsT, 3, 72};
// Named so that the table of the enclosing struct can refer to it in its node row. The same pair
// follows each kind below.
constexpr R582XmlParseFn xmlTsParseParamsParseNodeParam = &xml_node_parse<kTsParseParamsT>;
constexpr R582XmlMakeFn xmlTsParseParamsMakeNodeParam = &xml_node_make<kTsParseParamsT>;

// ES_info takes its length from offset 8. It ends at 10 + 1024 = 1034, and the 4-byte field at the
// start pads the struct to 1036, the step between tracks.
constexpr R582XmlTagRow xmlTrackT[5] = {
    row("enable", R582_XML_I32, 1, 3, 0, 0),
    row("stream_type", R582_XML_U8, 1, 6, 4, 0),
    row("elementary_PID", R582_XML_U16, 1, 6, 6, 0),
    row("ES_info_length", R582_XML_U16, 1, 4, 8, 0),
    row("ES_info", R582_XML_U8, 1024, 6, 10, 8),
};
constexpr R582XmlNodeKind kTrackT{"track", xmlTrackT, 5, 1036};
constexpr R582XmlParseFn xmlTrackParseNodeParam = &xml_node_parse<kTrackT>;
constexpr R582XmlMakeFn xmlTrackMakeNodeParam = &xml_node_make<kTrackT>;

// Three arrays have a length of their own: program_info at 6, server_name at 11396 and
// server_provider at 11585. The tracks are counted by the byte at 1032 and take 1036 + 10 * 1036 =
// 11396 bytes, exactly up to the name's length.
constexpr R582XmlTagRow xmlProgramT[11] = {
    row("program_number", R582_XML_U16, 1, 4, 0, 0),
    row("program_map_PID", R582_XML_U16, 1, 4, 2, 0),
    row("PCR_PID", R582_XML_U16, 1, 4, 4, 0),
    row("program_info_length", R582_XML_U16, 1, 4, 6, 0),
    row("program_info", R582_XML_U8, 1024, 4, 8, 6),
    row("track_count", R582_XML_U8, 1, 4, 1032, 0),
    node("track", 10, 2, 1036, 1032, xmlTrackParseNodeParam, xmlTrackMakeNodeParam),
    row("server_name_length", R582_XML_U8, 1, 4, 11396, 0),
    row("server_name", R582_XML_U8, 188, 4, 11397, 11396),
    row("server_provider_length", R582_XML_U8, 1, 4, 11585, 0),
    row("server_provider", R582_XML_U8, 188, 4, 11586, 11585),
};
constexpr R582XmlNodeKind kProgramT{"program", xmlProgramT, 11, 11776};
constexpr R582XmlParseFn xmlProgramParseNodeParam = &xml_node_parse<kProgramT>;
constexpr R582XmlMakeFn xmlProgramMakeNodeParam = &xml_node_make<kProgramT>;

// The program row names no count field, so the ten programs are handled whatever program_count
// holds; that value is stored like another number. The size is 4 + 10 * 11776 = 117764.
constexpr R582XmlTagRow xmlPsiT[3] = {
    row("transport_stream_id", R582_XML_U16, 1, 4, 0, 0),
    row("program_count", R582_XML_U8, 1, 4, 2, 0),
    node("program", 10, 2, 4, 0, xmlProgramParseNodeParam, xmlProgramMakeNodeParam),
};
constexpr R582XmlNodeKind kPsiT{"psiInfo", xmlPsiT, 3, 117764};
constexpr R582XmlParseFn xmlPsiInfoParseNodeParam = &xml_node_parse<kPsiT>;
constexpr R582XmlMakeFn xmlPsiInfoMakeNodeParam = &xml_node_make<kPsiT>;

// The length of es_info stands behind the array, at 200, and not in front as in the other tables.
// The three pass fields are those the ES pass-through page sets; pass_delay is signed 16 bits,
// which is why that page accepts no more than 32767.
constexpr R582XmlTagRow xmlEsInfoParamT[7] = {
    row("stream_type", R582_XML_U8, 1, 4, 0, 0),
    row("element_pid", R582_XML_U16, 1, 4, 2, 0),
    row("pass_enable", R582_XML_U8, 1, 4, 4, 0),
    row("pass_delay", R582_XML_I16, 1, 3, 6, 0),
    row("pass_dst_pid", R582_XML_U16, 1, 4, 8, 0),
    row("es_info", R582_XML_U8, 188, 6, 10, 200),
    row("es_info_length", R582_XML_U32, 1, 4, 200, 0),
};
constexpr R582XmlNodeKind kEsInfoParamT{"es_info_param", xmlEsInfoParamT, 7, 204};
constexpr R582XmlParseFn xmlEsInfoParseNodeParam = &xml_node_parse<kEsInfoParamT>;
constexpr R582XmlMakeFn xmlEsInfoMakeNodeParam = &xml_node_make<kEsInfoParamT>;

// Twenty entries from offset 4, 204 bytes each, give 4084. Entry 5, the first one the ES
// pass-through page shows, starts at 4 + 5 * 204 = 1024. es_count does not limit the entries
// stored.
constexpr R582XmlTagRow xmlEsInfoT[2] = {
    row("es_count", R582_XML_U8, 1, 4, 0, 0),
    node("es_info_param", 20, 2, 4, 0, xmlEsInfoParseNodeParam, xmlEsInfoMakeNodeParam),
};
constexpr R582XmlNodeKind kEsInfoT{"card_es_info", xmlEsInfoT, 2, 4084};
constexpr R582XmlParseFn xmlCardEsInfoParseNodeParam = &xml_node_parse<kEsInfoT>;
constexpr R582XmlMakeFn xmlCardEsInfoMakeNodeParam = &xml_node_make<kEsInfoT>;

// The two names are byte arrays with a length byte directly in front, so their offsets are odd;
// the PIDs return to a 4-byte boundary at 392. The last tag ends at 404 of 452 bytes, and the rest
// has no tag.
constexpr R582XmlTagRow xmlR582PsiStoreT[10] = {
    row("program_number_st", R582_XML_U32, 1, 4, 0, 0),
    row("program_map_PID_st", R582_XML_U32, 1, 4, 4, 0),
    row("PCR_PID_st", R582_XML_U32, 1, 4, 8, 0),
    row("server_name_length_st", R582_XML_U8, 1, 4, 12, 0),
    row("server_name_st", R582_XML_U8, 188, 4, 13, 12),
    row("server_provider_length_st", R582_XML_U8, 1, 4, 201, 0),
    row("server_provider_st", R582_XML_U8, 188, 4, 202, 201),
    row("stVidPid", R582_XML_U32, 1, 4, 392, 0),
    row("stAud0Pid", R582_XML_U32, 1, 4, 396, 0),
    row("stAud1Pid", R582_XML_U32, 1, 4, 400, 0),
};
constexpr R582XmlNodeKind kR582PsiStoreT{"psiparamstore", xmlR582PsiStoreT, 10, 452};
constexpr R582XmlParseFn xmlPsiStoreParseNodeParam = &xml_node_parse<kR582PsiStoreT>;
constexpr R582XmlMakeFn xmlPsiStoreMakeNodeParam = &xml_node_make<kR582PsiStoreT>;

// The first four rows, 16 bytes, are a head that the parameter structs below down to params repeat
// at the same offsets, apart from the entries of bypass_stat. They are stored like the other
// values.
constexpr R582XmlTagRow xmlR582CtlParamT[11] = {
    row("paramId", R582_XML_U32, 1, 6, 0, 0),
    row("checkSum", R582_XML_U32, 1, 6, 4, 0),
    row("index", R582_XML_U32, 1, 6, 8, 0),
    row("paramLen", R582_XML_U32, 1, 4, 12, 0),
    row("slotNo", R582_XML_U32, 1, 4, 16, 0),
    row("reboot", R582_XML_U32, 1, 4, 20, 0),
    row("factorySet", R582_XML_U32, 1, 4, 24, 0),
    row("netIpAddr", R582_XML_U32, 1, 4, 28, 0),
    row("netMask", R582_XML_U32, 1, 4, 32, 0),
    row("netMac", R582_XML_U32, 2, 4, 36, 0),
    row("netGetWay", R582_XML_U32, 1, 4, 44, 0),
};
constexpr R582XmlNodeKind kR582CtlParamT{"CtlParams", xmlR582CtlParamT, 11, 48};
constexpr R582XmlParseFn xmlCtlParamsParseNodeParam = &xml_node_parse<kR582CtlParamT>;
constexpr R582XmlMakeFn xmlCtlParamsMakeNodeParam = &xml_node_make<kR582CtlParamT>;

// The words at 40, 148 and 152 and those from 168 to the end at 204 have no row. A field put there
// is not saved until it gets one, and a parse leaves its memory as it was.
constexpr R582XmlTagRow xmlR582VidParamT[39] = {
    row("paramId", R582_XML_U32, 1, 6, 0, 0),
    row("checkSum", R582_XML_U32, 1, 6, 4, 0),
    row("index", R582_XML_U32, 1, 6, 8, 0),
    row("paramLen", R582_XML_U32, 1, 4, 12, 0),
    row("vidEncCtrl", R582_XML_U32, 1, 4, 16, 0),
    row("vidPrint", R582_XML_U32, 1, 4, 20, 0),
    row("vidCapSel", R582_XML_U32, 1, 4, 24, 0),
    row("vidUnlockCtrl", R582_XML_U32, 1, 4, 28, 0),
    row("vidTestPattern", R582_XML_U32, 1, 4, 32, 0),
    row("vidCapTBC", R582_XML_U32, 1, 4, 36, 0),
    row("vidEncoderType", R582_XML_U32, 1, 4, 44, 0),
    row("vidEncBitRate", R582_XML_U32, 1, 4, 48, 0),
    row("vidEncRes", R582_XML_U32, 1, 4, 52, 0),
    row("vidEncGopStrMax", R582_XML_U32, 1, 4, 56, 0),
    row("vidEncGopLen", R582_XML_U32, 1, 4, 60, 0),
    row("vidCodingMode", R582_XML_U32, 1, 4, 64, 0),
    row("vidEncRateCtrl", R582_XML_U32, 1, 4, 68, 0),
    row("vidSceneChangeDetection", R582_XML_U32, 1, 4, 72, 0),
    row("vidAspectRatio", R582_XML_U32, 1, 4, 76, 0),
    row("vidAvcProfile", R582_XML_U32, 1, 4, 80, 0),
    row("vidAvcLevel", R582_XML_U32, 1, 4, 84, 0),
    row("vidEncIDR", R582_XML_U32, 1, 4, 88, 0),
    row("vidEncCabac", R582_XML_U32, 1, 4, 92, 0),
    row("vidMpeg2Profile", R582_XML_U32, 1, 4, 96, 0),
    row("vidMpeg2Level", R582_XML_U32, 1, 4, 100, 0),
    row("vidMpeg2CloseGop", R582_XML_U32, 1, 4, 104, 0),
    row("vidEncChromaFormat", R582_XML_U32, 1, 4, 108, 0),
    row("vidEncEncMode", R582_XML_U32, 1, 4, 112, 0),
    row("vidEncCodecDelay", R582_XML_U32, 1, 4, 116, 0),
    row("vidPassDelay", R582_XML_U32, 1, 4, 120, 0),
    row("vidPreprocessor", R582_XML_U32, 1, 4, 124, 0),
    row("vidAfdInputMode", R582_XML_U32, 1, 4, 128, 0),
    row("vidAfdCode", R582_XML_U32, 1, 4, 132, 0),
    row("vidETEDelay", R582_XML_U32, 1, 4, 136, 0),
    row("vidInputPcrAdjust", R582_XML_I32, 1, 3, 140, 0),
    row("vidFpgaSetAspectRatio", R582_XML_U32, 1, 4, 144, 0),
    row("vidEncGopStrMin", R582_XML_U32, 1, 4, 156, 0),
    row("vidEncSetFr", R582_XML_U32, 1, 4, 160, 0),
    row("vidVBRTargetValue", R582_XML_U32, 1, 4, 164, 0),
};
constexpr R582XmlNodeKind kR582VidParamT{"VidParams", xmlR582VidParamT, 39, 204};
constexpr R582XmlParseFn xmlVidParamsParseNodeParam = &xml_node_parse<kR582VidParamT>;
constexpr R582XmlMakeFn xmlVidParamsMakeNodeParam = &xml_node_make<kR582VidParamT>;

// Four of these lie one after another in a port, so the size of 128 matters although the last tag
// ends at 88. The word at 60 has no tag.
constexpr R582XmlTagRow xmlR582AudParamT[21] = {
    row("paramId", R582_XML_U32, 1, 6, 0, 0),
    row("checkSum", R582_XML_U32, 1, 6, 4, 0),
    row("index", R582_XML_U32, 1, 6, 8, 0),
    row("paramLen", R582_XML_U32, 1, 4, 12, 0),
    row("audEncCtrl", R582_XML_U32, 1, 4, 16, 0),
    row("audEncOnoff", R582_XML_U32, 1, 4, 20, 0),
    row("audInputStandard", R582_XML_U32, 1, 4, 24, 0),
    row("audOutputStandard", R582_XML_U32, 1, 4, 28, 0),
    row("audLr", R582_XML_U32, 1, 4, 32, 0),
    row("audLsrs", R582_XML_U32, 1, 4, 36, 0),
    row("audClfe", R582_XML_U32, 1, 4, 40, 0),
    row("audEncBR", R582_XML_U32, 1, 4, 44, 0),
    row("audEncVol", R582_XML_U32, 1, 4, 48, 0),
    row("audEncChan", R582_XML_U32, 1, 4, 52, 0),
    row("audEncSR", R582_XML_U32, 1, 4, 56, 0),
    row("audAlignedPES", R582_XML_U32, 1, 4, 64, 0),
    row("audAlcMode", R582_XML_U32, 1, 4, 68, 0),
    row("audTargetLoudness", R582_XML_U32, 1, 4, 72, 0),
    row("audLoudnessMode", R582_XML_U32, 1, 4, 76, 0),
    row("audAACMode", R582_XML_U32, 1, 4, 80, 0),
    row("audDelay", R582_XML_U32, 1, 4, 84, 0),
};
constexpr R582XmlNodeKind kR582AudParamT{"AudParams", xmlR582AudParamT, 21, 128};
constexpr R582XmlParseFn xmlAudParamsParseNodeParam = &xml_node_parse<kR582AudParamT>;
constexpr R582XmlMakeFn xmlAudParamsMakeNodeParam = &xml_node_make<kR582AudParamT>;

// multiScreenVideoPid is an array of five words at 76 to 95, and the size is 136. The word at 68
// has no tag.
constexpr R582XmlTagRow xmlR582IpSendParamT[19] = {
    row("paramId", R582_XML_U32, 1, 6, 0, 0),
    row("checkSum", R582_XML_U32, 1, 6, 4, 0),
    row("index", R582_XML_U32, 1, 6, 8, 0),
    row("paramLen", R582_XML_U32, 1, 4, 12, 0),
    row("tsSndCtrl", R582_XML_U32, 1, 4, 16, 0),
    row("tsPcrPid", R582_XML_U32, 1, 4, 20, 0),
    row("tsVidPid", R582_XML_U32, 1, 4, 24, 0),
    row("tsPipPid", R582_XML_U32, 1, 4, 28, 0),
    row("vidDelay", R582_XML_U32, 1, 4, 32, 0),
    row("tsAud0Pid", R582_XML_U32, 1, 4, 36, 0),
    row("tsAud1Pid", R582_XML_U32, 1, 4, 40, 0),
    row("tsAud2Pid", R582_XML_U32, 1, 4, 44, 0),
    row("tsAud3Pid", R582_XML_U32, 1, 4, 48, 0),
    row("tsAud0Delay", R582_XML_U32, 1, 3, 52, 0),
    row("tsAud1Delay", R582_XML_U32, 1, 3, 56, 0),
    row("tsAud2Delay", R582_XML_U32, 1, 3, 60, 0),
    row("tsAud3Delay", R582_XML_U32, 1, 3, 64, 0),
    row("psi_set", R582_XML_U32, 1, 3, 72, 0),
    row("multiScreenVideoPid", R582_XML_U32, 5, 3, 76, 0),
};
constexpr R582XmlNodeKind kR582IpSendParamT{"IpsndParams", xmlR582IpSendParamT, 19, 136};
constexpr R582XmlParseFn xmlIpsndParamsParseNodeParam = &xml_node_parse<kR582IpSendParamT>;
constexpr R582XmlMakeFn xmlIpsndParamsMakeNodeParam = &xml_node_make<kR582IpSendParamT>;

// The rows do not follow the memory: rcvPcrPid at 20 comes before rcvVidPid at 16. That is
// allowed, since each row carries its own offset and name_in tests ranges instead of relying on
// order.
constexpr R582XmlTagRow xmlR582TsRcvParamT[18] = {
    row("paramId", R582_XML_U32, 1, 6, 0, 0),
    row("checkSum", R582_XML_U32, 1, 6, 4, 0),
    row("index", R582_XML_U32, 1, 6, 8, 0),
    row("paramLen", R582_XML_U32, 1, 4, 12, 0),
    row("rcvPcrPid", R582_XML_U32, 1, 6, 20, 0),
    row("rcvVidPid", R582_XML_U32, 1, 6, 16, 0),
    row("rcvVidFormat", R582_XML_U32, 1, 6, 40, 0),
    row("is_exist_pat", R582_XML_U32, 1, 6, 60, 0),
    row("rcvAudPid", R582_XML_U32, 4, 4, 24, 0),
    row("rcvAudFormat", R582_XML_U32, 4, 4, 44, 0),
    row("rcvAudDescriptorTag", R582_XML_U32, 4, 4, 64, 0),
    row("bypass_port_number", R582_XML_U32, 1, 4, 80, 0),
    row("rcvEsLength", R582_XML_U32, 4, 4, 84, 0),
    row("rcvEsInfo", R582_XML_U8, 160, 6, 100, 0),
    row("psi_changed", R582_XML_U32, 1, 4, 260, 0),
    row("dst_v_pid", R582_XML_U32, 1, 4, 264, 0),
    row("dst_pcr_pid", R582_XML_U32, 1, 4, 268, 0),
    row("dst_a_pid", R582_XML_U32, 4, 4, 272, 0),
};
constexpr R582XmlNodeKind kR582TsRcvParamT{"TsRcvParams", xmlR582TsRcvParamT, 18, 340};
constexpr R582XmlParseFn xmlTsRcvParseNodeParam = &xml_node_parse<kR582TsRcvParamT>;
constexpr R582XmlMakeFn xmlTsRcvMakeNodeParam = &xml_node_make<kR582TsRcvParamT>;

// Seven arrays of six words fill 16 to 183, one word for each of the six entries of the logo page,
// so the values of one logo are spread over the arrays and not stored together. The display times
// are arrays of three from 200 to 247.
constexpr R582XmlTagRow xmlR582LogoParamT[20] = {
    row("paramId", R582_XML_U32, 1, 6, 0, 0),
    row("checkSum", R582_XML_U32, 1, 6, 4, 0),
    row("index", R582_XML_U32, 1, 6, 8, 0),
    row("paramLen", R582_XML_U32, 1, 4, 12, 0),
    row("logoOnoff", R582_XML_U32, 6, 4, 16, 0),
    row("logoWidth", R582_XML_U32, 6, 4, 40, 0),
    row("logoHeight", R582_XML_U32, 6, 4, 64, 0),
    row("logoPosX", R582_XML_U32, 6, 4, 88, 0),
    row("logoPosY", R582_XML_U32, 6, 4, 112, 0),
    row("logoType", R582_XML_U32, 6, 4, 136, 0),
    row("logoOpacity", R582_XML_U32, 6, 4, 160, 0),
    row("logoDtW", R582_XML_U32, 1, 4, 184, 0),
    row("logoScrollMode", R582_XML_U32, 1, 4, 188, 0),
    row("logoScrollSpeed", R582_XML_U32, 1, 4, 192, 0),
    row("logoDisplayMode", R582_XML_U32, 1, 4, 196, 0),
    row("logoDisplayTimeH", R582_XML_U32, 3, 4, 200, 0),
    row("logoDisplayTimeM", R582_XML_U32, 3, 4, 212, 0),
    row("logoDisplayTimeS", R582_XML_U32, 3, 4, 224, 0),
    row("logoDisplayDuration", R582_XML_U32, 3, 4, 236, 0),
    row("logoLoopCount", R582_XML_U32, 1, 4, 248, 0),
};
constexpr R582XmlNodeKind kR582LogoParamT{"LogoParams", xmlR582LogoParamT, 20, 304};
constexpr R582XmlParseFn xmlLogoParseNodeParam = &xml_node_parse<kR582LogoParamT>;
constexpr R582XmlMakeFn xmlLogoMakeNodeParam = &xml_node_make<kR582LogoParamT>;

// Nine arrays of six words run from 16 to 231, with the same index across them belonging to one
// rendition. The two single words after them apply to the whole struct.
constexpr R582XmlTagRow xmlR582MsParamT[15] = {
    row("paramId", R582_XML_U32, 1, 6, 0, 0),
    row("checkSum", R582_XML_U32, 1, 6, 4, 0),
    row("index", R582_XML_U32, 1, 6, 8, 0),
    row("paramLen", R582_XML_U32, 1, 4, 12, 0),
    row("width", R582_XML_U32, 6, 4, 16, 0),
    row("height", R582_XML_U32, 6, 4, 40, 0),
    row("bitrate", R582_XML_U32, 6, 4, 64, 0),
    row("cabac", R582_XML_U32, 6, 4, 88, 0),
    row("profile", R582_XML_U32, 6, 4, 112, 0),
    row("level", R582_XML_U32, 6, 4, 136, 0),
    row("gopStr", R582_XML_U32, 6, 4, 160, 0),
    row("res", R582_XML_U32, 6, 4, 184, 0),
    row("codingMode", R582_XML_U32, 6, 4, 208, 0),
    row("multi_screen_mode", R582_XML_U32, 1, 4, 232, 0),
    row("video_pcr_en", R582_XML_U32, 1, 4, 236, 0),
};
constexpr R582XmlNodeKind kR582MsParamT{"MultiScreenParams", xmlR582MsParamT, 15, 304};
constexpr R582XmlParseFn xmlMsParseNodeParam = &xml_node_parse<kR582MsParamT>;
constexpr R582XmlMakeFn xmlMsMakeNodeParam = &xml_node_make<kR582MsParamT>;

// The tags end at 40 but the size is 68. This is the last part of a port, so a wrong size here
// would shift the ports that follow, not a neighbour within this one.
constexpr R582XmlTagRow xmlR582StatMuxParamT[10] = {
    row("paramId", R582_XML_U32, 1, 6, 0, 0),
    row("checkSum", R582_XML_U32, 1, 6, 4, 0),
    row("index", R582_XML_U32, 1, 6, 8, 0),
    row("paramLen", R582_XML_U32, 1, 4, 12, 0),
    row("statmuxPort", R582_XML_U32, 1, 4, 16, 0),
    row("statmuxABRMaxBitrate", R582_XML_U32, 1, 4, 20, 0),
    row("statmuxABRMinBitrate", R582_XML_U32, 1, 4, 24, 0),
    row("statmuxABRBitrate", R582_XML_U32, 1, 4, 28, 0),
    row("statmuxWeight", R582_XML_U32, 1, 4, 32, 0),
    row("statmuxMode", R582_XML_U32, 1, 4, 36, 0),
};
constexpr R582XmlNodeKind kR582StatMuxParamT{"StatmuxParams", xmlR582StatMuxParamT, 10, 68};
constexpr R582XmlParseFn xmlStatMuxParseNodeParam = &xml_node_parse<kR582StatMuxParamT>;
constexpr R582XmlMakeFn xmlStatMuxMakeNodeParam = &xml_node_make<kR582StatMuxParamT>;

// The parts lie without gaps: 16 + 48 = 64, + 204 = 268, + 4 * 128 = 780, + 136 = 916, + 340 =
// 1256, + 304 = 1560, + 304 = 1864, + 68 = 1932. When a part changes size, the offsets after it,
// the size of the port and the offsets in the enclosing tables must follow.
constexpr R582XmlTagRow xmlR582PortParamT[12] = {
    row("paramId", R582_XML_U32, 1, 6, 0, 0),
    row("checkSum", R582_XML_U32, 1, 6, 4, 0),
    row("index", R582_XML_U32, 1, 6, 8, 0),
    row("paramLen", R582_XML_U32, 1, 4, 12, 0),
    node("CtlParams", 1, 2, 16, 0, xmlCtlParamsParseNodeParam, xmlCtlParamsMakeNodeParam),
    node("VidParams", 1, 2, 64, 0, xmlVidParamsParseNodeParam, xmlVidParamsMakeNodeParam),
    node("AudParams", 4, 2, 268, 0, xmlAudParamsParseNodeParam, xmlAudParamsMakeNodeParam),
    node("IpsndParams", 1, 2, 780, 0, xmlIpsndParamsParseNodeParam, xmlIpsndParamsMakeNodeParam),
    node("TsRcvParams", 1, 2, 916, 0, xmlTsRcvParseNodeParam, xmlTsRcvMakeNodeParam),
    node("LogoParams", 1, 2, 1256, 0, xmlLogoParseNodeParam, xmlLogoMakeNodeParam),
    node("MultiScreenParams", 1, 2, 1560, 0, xmlMsParseNodeParam, xmlMsMakeNodeParam),
    node("StatmuxParams", 1, 2, 1864, 0, xmlStatMuxParseNodeParam, xmlStatMuxMakeNodeParam),
};
constexpr R582XmlNodeKind kR582PortParamT{"port_param", xmlR582PortParamT, 12, 1932};
constexpr R582XmlParseFn xmlPortParamParseNodeParam = &xml_node_parse<kR582PortParamT>;
constexpr R582XmlMakeFn xmlPortParamMakeNodeParam = &xml_node_make<kR582PortParamT>;

// The arrays of 24 have one word per port. sdiVerActive has 20, because 240 + 20 * 4 = 320 is
// where the next array begins; 24 would run into it. From 1516 to 1923 and from 1932 to the end at
// 3276 there are no tags.
constexpr R582XmlTagRow xmlR582SysStatusT[33] = {
    row("paramId", R582_XML_U32, 1, 6, 0, 0),
    row("checkSum", R582_XML_U32, 1, 6, 4, 0),
    row("index", R582_XML_U32, 1, 6, 8, 0),
    row("paramLen", R582_XML_U32, 1, 4, 12, 0),
    row("encFirmwareVersion", R582_XML_U32, 1, 4, 16, 0),
    row("softVersion", R582_XML_U32, 1, 4, 20, 0),
    row("fpgaVersion", R582_XML_U32, 1, 4, 24, 0),
    row("firmwareVersion", R582_XML_U32, 1, 4, 28, 0),
    row("inputRes", R582_XML_U32, 24, 4, 32, 0),
    row("inputFramerate", R582_XML_U32, 24, 4, 128, 0),
    row("statMux_v_bitrate", R582_XML_U32, 3, 4, 224, 0),
    row("sdiVerActive", R582_XML_U32, 20, 4, 240, 0),
    row("sdiClc16Line", R582_XML_U32, 24, 4, 320, 0),
    row("vid_o_bitrate", R582_XML_U32, 24, 4, 416, 0),
    row("aud0_o_bitrate", R582_XML_U32, 24, 4, 512, 0),
    row("vidEncLock", R582_XML_U32, 24, 4, 608, 0),
    row("vidEncStd", R582_XML_U32, 24, 6, 704, 0),
    row("cpuClock", R582_XML_U32, 1, 4, 804, 0),
    row("sys_out_rate", R582_XML_U32, 1, 4, 808, 0),
    row("temperature0", R582_XML_I32, 1, 4, 812, 0),
    row("temperature1", R582_XML_I32, 1, 4, 816, 0),
    row("aud1_o_bitrate", R582_XML_U32, 24, 4, 820, 0),
    row("aud2_o_bitrate", R582_XML_U32, 24, 4, 916, 0),
    row("aud3_o_bitrate", R582_XML_U32, 24, 4, 1012, 0),
    row("video_i_cc", R582_XML_U32, 24, 4, 1108, 0),
    row("audio0_o_cc", R582_XML_U32, 24, 4, 1204, 0),
    row("audio0_i_cc", R582_XML_U32, 24, 4, 1300, 0),
    row("kernel_ver", R582_XML_U32, 4, 4, 1396, 0),
    row("d7_work_status", R582_XML_U32, 1, 4, 1412, 0),
    row("d7_config_err", R582_XML_U32, 1, 4, 1416, 0),
    row("vid_i_bitrate", R582_XML_U32, 24, 4, 1420, 0),
    row("pcr_rebuild_err_flg", R582_XML_U32, 1, 4, 1924, 0),
    row("bypass_psi_change", R582_XML_U32, 1, 4, 1928, 0),
};
constexpr R582XmlNodeKind kR582SysStatusT{"SysStat", xmlR582SysStatusT, 33, 3276};
constexpr R582XmlParseFn xmlSysStatParseNodeParam = &xml_node_parse<kR582SysStatusT>;
constexpr R582XmlMakeFn xmlSysStatMakeNodeParam = &xml_node_make<kR582SysStatusT>;

// Card-wide values. The statmux arrays have three words, one for each group of the multiplex page.
// Bytes 92 to 107 and the word at 120 have no tag.
constexpr R582XmlTagRow xmlR582CardSysParamT[29] = {
    row("paramId", R582_XML_U32, 1, 6, 0, 0),
    row("checkSum", R582_XML_U32, 1, 6, 4, 0),
    row("index", R582_XML_U32, 1, 6, 8, 0),
    row("paramLen", R582_XML_U32, 1, 4, 12, 0),
    row("slotNo", R582_XML_U32, 1, 4, 16, 0),
    row("configA", R582_XML_U32, 3, 4, 20, 0),
    row("configB", R582_XML_U32, 3, 4, 32, 0),
    row("Anum", R582_XML_U32, 3, 4, 44, 0),
    row("Bnum", R582_XML_U32, 3, 4, 56, 0),
    row("bypass_flag", R582_XML_U32, 1, 4, 68, 0),
    row("statmuxVideoBitrate", R582_XML_U32, 3, 4, 72, 0),
    row("log_sav_ena", R582_XML_U32, 1, 4, 84, 0),
    row("bb_backup_on", R582_XML_U32, 1, 4, 88, 0),
    row("sys_out_rate", R582_XML_U32, 1, 4, 108, 0),
    row("card_reset_manner", R582_XML_U32, 1, 4, 112, 0),
    row("firmware_reload_manner", R582_XML_U32, 1, 4, 116, 0),
    row("input_error_process", R582_XML_U32, 1, 4, 124, 0),
    row("output_error_process", R582_XML_U32, 1, 4, 128, 0),
    row("statmuxChannelNumber", R582_XML_U32, 1, 4, 132, 0),
    row("statmuxChannel", R582_XML_U32, 3, 4, 136, 0),
    row("statmuxMaxBitrate", R582_XML_U32, 3, 4, 148, 0),
    row("statmuxMinBitrate", R582_XML_U32, 3, 4, 160, 0),
    row("statmuxSysBitrate", R582_XML_U32, 3, 4, 172, 0),
    row("statmuxSourcePattern", R582_XML_U32, 3, 4, 184, 0),
    row("pcr_rebuild_ena", R582_XML_U32, 1, 4, 196, 0),
    row("chip_fail_alarm_enable", R582_XML_U32, 1, 4, 200, 0),
    row("chip_read_vdc_adc_ctl", R582_XML_U32, 1, 4, 204, 0),
    row("set_fpga_sys_rate", R582_XML_U32, 1, 4, 208, 0),
    row("set_o_sys_rate_ctl", R582_XML_U32, 1, 4, 212, 0),
};
constexpr R582XmlNodeKind kR582CardSysParamT{"cardSysParam", xmlR582CardSysParamT, 29, 216};
constexpr R582XmlParseFn xmlCardSysParamParseNodeParam = &xml_node_parse<kR582CardSysParamT>;
constexpr R582XmlMakeFn xmlCardSysParamMakeNodeParam = &xml_node_make<kR582CardSysParamT>;

// The two names are rows of eight 32-bit words, not bytes, so the file shows them as numbers. The
// length fields are plain values here and do not shorten the arrays.
constexpr R582XmlTagRow xmlR582ByPassStatParamT[14] = {
    row("bypass_program_number", R582_XML_U32, 1, 6, 0, 0),
    row("bypass_program_map_PID", R582_XML_U32, 1, 6, 4, 0),
    row("bypass_PCR_PID", R582_XML_U32, 1, 6, 8, 0),
    row("bypass_server_name_length", R582_XML_U32, 1, 6, 12, 0),
    row("bypass_server_name", R582_XML_U32, 8, 6, 16, 0),
    row("bypass_server_provider_length", R582_XML_U32, 1, 6, 48, 0),
    row("bypass_server_provider", R582_XML_U32, 8, 6, 52, 0),
    row("bypass_video_pid", R582_XML_U32, 1, 6, 84, 0),
    row("bypass_audio0_pid", R582_XML_U32, 1, 6, 88, 0),
    row("bypass_audio1_pid", R582_XML_U32, 1, 6, 92, 0),
    row("bypass_ts_pid", R582_XML_U32, 5, 6, 96, 0),
    row("bypass_ts_stream_type", R582_XML_U32, 5, 6, 116, 0),
    row("bypass_ts_count", R582_XML_U32, 1, 6, 136, 0),
    row("bypass_es_info", R582_XML_U32, 5, 6, 140, 0),
};
constexpr R582XmlNodeKind kR582ByPassStatParamT{"bypass_stat", xmlR582ByPassStatParamT, 14, 160};
constexpr R582XmlParseFn xmlBypassStatParseNodeParam = &xml_node_parse<kR582ByPassStatParamT>;
constexpr R582XmlMakeFn xmlBypassStatMakeNodeParam = &xml_node_make<kR582ByPassStatParamT>;

// The 24 entries end at 16 + 24 * 160 = 3856, and 96 bytes without a tag follow up to 3952. The
// tag bypass_stat of the entries differs from bypassStat of this struct, and both are looked up by
// exact name.
constexpr R582XmlTagRow xmlR582ByPassParamT[5] = {
    row("paramId", R582_XML_U32, 1, 6, 0, 0),
    row("checkSum", R582_XML_U32, 1, 6, 4, 0),
    row("index", R582_XML_U32, 1, 6, 8, 0),
    row("paramLen", R582_XML_U32, 1, 4, 12, 0),
    node("bypass_stat", 24, 2, 16, 0, xmlBypassStatParseNodeParam, xmlBypassStatMakeNodeParam),
};
constexpr R582XmlNodeKind kR582ByPassParamT{"bypassStat", xmlR582ByPassParamT, 5, 3952};
constexpr R582XmlParseFn xmlBypassParseNodeParam = &xml_node_parse<kR582ByPassParamT>;
constexpr R582XmlMakeFn xmlBypassMakeNodeParam = &xml_node_make<kR582ByPassParamT>;

// The 24 ports take 24 * 1932 = 46368 bytes after the head, which puts SysStat at 46384. The other
// parts join on directly: 49660, 49876 and the end at 53828.
constexpr R582XmlTagRow xmlR582SystemParamT[8] = {
    row("paramId", R582_XML_U32, 1, 6, 0, 0),
    row("checkSum", R582_XML_U32, 1, 6, 4, 0),
    row("index", R582_XML_U32, 1, 6, 8, 0),
    row("paramLen", R582_XML_U32, 1, 4, 12, 0),
    node("port_param", 24, 2, 16, 0, xmlPortParamParseNodeParam, xmlPortParamMakeNodeParam),
    node("SysStat", 1, 2, 46384, 0, xmlSysStatParseNodeParam, xmlSysStatMakeNodeParam),
    node("cardSysParam", 1, 2, 49660, 0, xmlCardSysParamParseNodeParam, xmlCardSysParamMakeNodeParam),
    node("bypassStat", 1, 2, 49876, 0, xmlBypassParseNodeParam, xmlBypassMakeNodeParam),
};
constexpr R582XmlNodeKind kR582SystemParamT{"params", xmlR582SystemParamT, 8, 53828};
constexpr R582XmlParseFn xmlParamsParseNodeParam = &xml_node_parse<kR582SystemParamT>;
constexpr R582XmlMakeFn xmlParamsMakeNodeParam = &xml_node_make<kR582SystemParamT>;

// 1024 bytes, one word and 31 words make 1152. There is no count field, so the filter is stored in
// full.
constexpr R582XmlTagRow xmlInPara[3] = {
    row("filter", R582_XML_U8, 1024, 3, 0, 0),
    row("router", R582_XML_U32, 1, 3, 1024, 0),
    row("bypassCnt", R582_XML_U32, 31, 3, 1028, 0),
};
constexpr R582XmlNodeKind kInPara{"iPara", xmlInPara, 3, 1152};
constexpr R582XmlParseFn xmlInParaParseNodeParam = &xml_node_parse<kInPara>;
constexpr R582XmlMakeFn xmlInParaMakeNodeParam = &xml_node_make<kInPara>;

// One entry of the PID map of an output port, 16 bytes. The table of oPara stores as many as
// pidMapNum tells.
constexpr R582XmlTagRow xmlPidMap[8] = {
    row("src_pid", R582_XML_U16, 1, 6, 0, 0),
    row("src_port", R582_XML_U16, 1, 3, 2, 0),
    row("src_slotNo", R582_XML_U8, 1, 3, 4, 0),
    row("type", R582_XML_U8, 1, 3, 5, 0),
    row("dst_pid", R582_XML_U16, 1, 6, 6, 0),
    row("src_progNo", R582_XML_U16, 1, 3, 8, 0),
    row("dst_progNo", R582_XML_U16, 1, 3, 10, 0),
    row("src_logic_port", R582_XML_U32, 1, 3, 12, 0),
};
constexpr R582XmlNodeKind kPidMap{"pidMap", xmlPidMap, 8, 16};
constexpr R582XmlParseFn xmlPidMapParseParam = &xml_node_parse<kPidMap>;
constexpr R582XmlMakeFn xmlPidMapMakeParam = &xml_node_make<kPidMap>;

// Four bytes of description and one 188-byte transport stream packet, stored in full.
constexpr R582XmlTagRow xmlPsiPkt[4] = {
    row("pid", R582_XML_U16, 1, 6, 0, 0),
    row("psiType", R582_XML_U8, 1, 3, 2, 0),
    row("counter", R582_XML_U8, 1, 3, 3, 0),
    row("psiData", R582_XML_U8, 188, 3, 4, 0),
};
constexpr R582XmlNodeKind kPsiPkt{"psiPkt", xmlPsiPkt, 4, 192};
constexpr R582XmlParseFn xmlPsiPktParseParam = &xml_node_parse<kPsiPkt>;
constexpr R582XmlMakeFn xmlPsiPktMakeParam = &xml_node_make<kPsiPkt>;

constexpr R582XmlTagRow xmlByPassPara[4] = {
    row("out_port_mode", R582_XML_U16, 1, 3, 0, 0),
    row("in_card", R582_XML_U16, 1, 3, 2, 0),
    row("in_port", R582_XML_U16, 1, 3, 4, 0),
    row("in_logic_port", R582_XML_U16, 1, 3, 6, 0),
};
constexpr R582XmlNodeKind kByPassPara{"byPassPara", xmlByPassPara, 4, 8};
constexpr R582XmlParseFn xmlByPassParaParseParam = &xml_node_parse<kByPassPara>;
constexpr R582XmlMakeFn xmlByPassParaMakeParam = &xml_node_make<kByPassPara>;

// Both large arrays are limited by a count: pidMap by the word at 56, psiPkt by the one at 16444.
// With pidMapNum 3 just idx0 to idx2 of 1024 are written. The offsets follow from the full arrays:
// 60 + 1024 * 16 = 16444 and 16448 + 512 * 192 = 114752.
constexpr R582XmlTagRow xmlOutPara[10] = {
    row("outPktLen", R582_XML_U8, 1, 3, 0, 0),
    row("outRate", R582_XML_U32, 1, 3, 4, 0),
    row("Interval", R582_XML_U16, 12, 3, 8, 0),
    row("pktNum", R582_XML_U16, 12, 3, 32, 0),
    row("pidMapNum", R582_XML_U32, 1, 3, 56, 0),
    node("pidMap", 1024, 3, 60, 56, xmlPidMapParseParam, xmlPidMapMakeParam),
    row("xml_psiPkt_length", R582_XML_U32, 1, 3, 16444, 0),
    node("psiPkt", 512, 3, 16448, 16444, xmlPsiPktParseParam, xmlPsiPktMakeParam),
    node("byPassPara", 1, 3, 114752, 0, xmlByPassParaParseParam, xmlByPassParaMakeParam),
    row("mux_mode", R582_XML_U32, 1, 3, 114760, 0),
};
constexpr R582XmlNodeKind kOutPara{"oPara", xmlOutPara, 10, 114764};
constexpr R582XmlParseFn xmlOutParaParseNodeParam = &xml_node_parse<kOutPara>;
constexpr R582XmlMakeFn xmlOutParaMakeNodeParam = &xml_node_make<kOutPara>;

// The root table. Bytes 0 to 3 have no tag, and neither have the 10944 bytes between the end of
// psiparamstore, 2926088 + 24 * 452 = 2936936, and params at 2947880. The last array ends at
// 3029356 + 24 * 114764 = 5783692.
constexpr R582XmlTagRow xmlR582CardParamT[10] = {
    row("cardType", R582_XML_U8, 1, 4, 4, 0),
    row("slotNo", R582_XML_U8, 1, 4, 5, 0),
    row("version", R582_XML_U8, 1, 4, 6, 0),
    node("ts_parse_params", 24, 2, 8, 0, xmlTsParseParamsParseNodeParam, xmlTsParseParamsMakeNodeParam),
    node("psiInfo", 24, 2, 1736, 0, xmlPsiInfoParseNodeParam, xmlPsiInfoMakeNodeParam),
    node("card_es_info", 24, 2, 2828072, 0, xmlCardEsInfoParseNodeParam, xmlCardEsInfoMakeNodeParam),
    node("psiparamstore", 24, 2, 2926088, 0, xmlPsiStoreParseNodeParam, xmlPsiStoreMakeNodeParam),
    node("params", 1, 2, 2947880, 0, xmlParamsParseNodeParam, xmlParamsMakeNodeParam),
    node("iPara", 24, 2, 3001708, 0, xmlInParaParseNodeParam, xmlInParaMakeNodeParam),
    node("oPara", 24, 2, 3029356, 0, xmlOutParaParseNodeParam, xmlOutParaMakeNodeParam),
};
namespace {

// Lets kind_of find a struct by its tag, since a tag row holds the functions of its child but not
// the child's table. A new kind must be entered here with a tag of its own; otherwise the fields
// inside it get no name.
constexpr const R582XmlNodeKind* kKinds[] = {
    &kTsParseParamsT, &kTrackT,       &kProgramT,       &kPsiT,        &kEsInfoParamT,     &kEsInfoT,
    &kR582PsiStoreT,  &kR582CtlParamT, &kR582VidParamT, &kR582AudParamT, &kR582IpSendParamT, &kR582TsRcvParamT,
    &kR582LogoParamT, &kR582MsParamT, &kR582StatMuxParamT, &kR582PortParamT, &kR582SysStatusT, &kR582CardSysParamT,
    &kR582ByPassStatParamT, &kR582ByPassParamT, &kR582SystemParamT, &kInPara, &kPidMap, &kPsiPkt, &kByPassPara,
    &kOutPara,
};

// Null when no kind has the tag, which name_in treats as a row that does not match.
const R582XmlNodeKind* kind_of(const R582XmlTagRow& r) {
    for (const R582XmlNodeKind* k : kKinds)
        if (std::strcmp(k->name, r.name) == 0) return k;
    return nullptr;
}

// Goes down one table per call, taking the offset relative to the struct it is in. In a port,
// offset 112 lies 48 bytes into VidParams at 64, and row 48 there is vidEncBitRate.
bool name_in(const R582XmlTagRow* table, int rows, std::size_t offset, std::string* out) {
    for (int i = 0; i < rows; ++i) {
        const R582XmlTagRow& r = table[i];
        if (offset < r.offset) continue;
        std::size_t rel = offset - r.offset;
        if (r.type == R582_XML_NODE) {
            const R582XmlNodeKind* k = kind_of(r);
            // Past the end of this array, or a kind that is not listed: the search goes on with
            // the next row.
            if (!k || rel >= std::size_t(r.count) * k->size) continue;
            *out += std::string(r.name) + "/idx" + std::to_string(rel / k->size) + "/";
            // The quotient above names the element, the remainder is the offset inside it. The
            // result is final even when the remainder falls into a gap; the path begun in out is
            // then incomplete.
            return name_in(k->table, k->rows, rel % k->size, out);
        }
        const std::size_t w = r582_xml_width(r.type);
        // A type without a width is passed over, which also keeps the division below from a zero.
        // The other test is for an offset beyond the array.
        if (w == 0 || rel >= w * r.count) continue;
        *out += r.name;
        // Any byte of an element gives its name: root offsets 24 to 27 all give
        // ts_parse_params/idx0/pmt[3].
        if (r.count > 1) *out += "[" + std::to_string(rel / w) + "]";
        return true;
    }
    return false;
}

}  // namespace

// Offsets count from the start of the card block. 2949940 gives
// params/idx0/port_param/idx1/VidParams/idx0/vidEncBitRate; an offset without a tag gives an empty
// text, because the partial path is dropped.
std::string r582_xml_field_name(std::size_t offset) {
    std::string name;
    return name_in(xmlR582CardParamT, R582_XML_ROOT_ROWS, offset, &name) ? name : std::string();
}

void R582XmlLoadDefaultParam(int slot, R582CardParamT* block) {
    bbPrintf("R582XmlLoadDefaultParam0\n");
    const R582CardObj* obj = GetR582CardObj(slot);
    // Without a card in the slot, the block and the descriptor are left as they were and the
    // closing message is not printed.
    if (!obj) return;
    R582XmlFileDesc& d = R582XmlParamFile[slot];
    {
        // A save of the slot may be reading the descriptor and the block.
        R582SetLock slot_lock{std::uint32_t(slot)};
        // Taken second, inside the slot lock. Code that needs both must keep this order, or two
        // slots could wait for each other.
        std::lock_guard lk(g_default_mu);
        r582_default_para(obj, &R582DefaultParameter);
        std::memset(d.path, 0, sizeof d.path);
        // Slots count from 0 and file names from 1, so slot 0 uses card1.xml.gz.
        std::snprintf(d.path, sizeof d.path, "/tffs0/para/card%d.xml.gz", slot + 1);
        std::memset(d.root, 0, sizeof d.root);
        std::snprintf(d.root, sizeof d.root, "xmlR582CardParamT");
        // Stored as a pointer, not copied, so the caller's block must live as long as the
        // descriptor is in use.
        d.block = block;
        d.length = R582_CARD_PARAM_SIZE;
        d.defaults = &R582DefaultParameter;
        d.reserved = 0;
        // Table, row count and length describe the same layout and must change together.
        d.table = xmlR582CardParamT;
        d.rows = R582_XML_ROOT_ROWS;
        // Still under both locks: the shared block must not be refilled for another slot before
        // the copy is done, and a save of this slot must not read it half copied.
        std::memcpy(block, &R582DefaultParameter, sizeof *block);
    }
    bbPrintf("R582XmlLoadDefaultParam end paramLen=%d \n", int(R582_CARD_PARAM_SIZE));
}
