// The firmware interface: what the card module and the chassis firmware hand
// each other (the card descriptor, the mux-card entry, the port records, the
// XML store's file descriptor and tag rows, and the PID map, PSI packet and
// bypass records the firmware's services take). The stand-in of the firmware
// includes this header and no other of the module's. On the chassis (32-bit)
// the records have the firmware's byte layout; on a 64-bit host the pointers
// are real pointers, so only the field order and the non-pointer offsets hold
// there.
#pragma once

#include <cstddef>
#include <cstdint>

struct _xmlNode;
using xmlNodePtr = _xmlNode*;

// ---- records the firmware's services take --------------------------------

// Programme description of a port, as the firmware's PSI builders read it.
struct r582_psi_track_t {
    std::int32_t enable;
    std::uint8_t stream_type;
    std::uint16_t elementary_PID;
    std::uint16_t ES_info_length;
    std::uint8_t ES_info[1024];
};

struct r582_psi_program_t {
    std::uint16_t program_number;
    std::uint16_t program_map_PID;
    std::uint16_t PCR_PID;
    std::uint16_t program_info_length;
    std::uint8_t program_info[1024];
    std::uint8_t track_count;
    r582_psi_track_t track[10];
    std::uint8_t server_name_length;
    std::uint8_t server_name[188];
    std::uint8_t server_provider_length;
    std::uint8_t server_provider[188];
};

struct r582_psi_info_t {
    std::uint16_t transport_stream_id;
    std::uint8_t program_count;
    r582_psi_program_t program[10];
};

struct r582_pid_map_t {
    std::uint16_t src_pid;
    std::uint16_t src_port;
    std::uint8_t src_slotNo;
    std::uint8_t type;
    std::uint16_t dst_pid;
    std::uint16_t src_progNo;
    std::uint16_t dst_progNo;
    std::uint32_t src_logic_port;
};

enum r582_psi_type : std::uint8_t { R582_PSI_PAT = 0, R582_PSI_PMT = 1, R582_PSI_SDT = 2, R582_PSI_EMPTY = 0xFF };

struct r582_psi_pkt_t {
    std::uint16_t pid;
    std::uint8_t psiType;
    std::uint8_t counter;
    std::uint8_t psiData[188];
};

struct r582_bypass_para_t {
    std::uint16_t out_port_mode;
    std::uint16_t in_card;
    std::uint16_t in_port;
    std::uint16_t in_logic_port;
};

#define R582_REC_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f)

static_assert(sizeof(r582_psi_track_t) == 1036);
R582_REC_AT(r582_psi_track_t, stream_type, 4);
R582_REC_AT(r582_psi_track_t, elementary_PID, 6);
R582_REC_AT(r582_psi_track_t, ES_info_length, 8);
R582_REC_AT(r582_psi_track_t, ES_info, 10);

static_assert(sizeof(r582_psi_program_t) == 11776);
R582_REC_AT(r582_psi_program_t, program_map_PID, 2);
R582_REC_AT(r582_psi_program_t, PCR_PID, 4);
R582_REC_AT(r582_psi_program_t, program_info_length, 6);
R582_REC_AT(r582_psi_program_t, program_info, 8);
R582_REC_AT(r582_psi_program_t, track_count, 1032);
R582_REC_AT(r582_psi_program_t, track, 1036);
R582_REC_AT(r582_psi_program_t, server_name_length, 11396);
R582_REC_AT(r582_psi_program_t, server_name, 11397);
R582_REC_AT(r582_psi_program_t, server_provider_length, 11585);
R582_REC_AT(r582_psi_program_t, server_provider, 11586);

static_assert(sizeof(r582_psi_info_t) == 117764);
R582_REC_AT(r582_psi_info_t, program_count, 2);
R582_REC_AT(r582_psi_info_t, program, 4);

static_assert(sizeof(r582_pid_map_t) == 16);
R582_REC_AT(r582_pid_map_t, src_port, 2);
R582_REC_AT(r582_pid_map_t, src_slotNo, 4);
R582_REC_AT(r582_pid_map_t, type, 5);
R582_REC_AT(r582_pid_map_t, dst_pid, 6);
R582_REC_AT(r582_pid_map_t, src_progNo, 8);
R582_REC_AT(r582_pid_map_t, dst_progNo, 10);
R582_REC_AT(r582_pid_map_t, src_logic_port, 12);

static_assert(sizeof(r582_psi_pkt_t) == 192);
R582_REC_AT(r582_psi_pkt_t, psiType, 2);
R582_REC_AT(r582_psi_pkt_t, counter, 3);
R582_REC_AT(r582_psi_pkt_t, psiData, 4);

static_assert(sizeof(r582_bypass_para_t) == 8);
R582_REC_AT(r582_bypass_para_t, in_logic_port, 6);

#undef R582_REC_AT

// ---- XML store ------------------------------------------------------------

enum R582XmlType : std::uint16_t {
    R582_XML_U8 = 2,
    R582_XML_I16 = 3,
    R582_XML_U16 = 4,
    R582_XML_I32 = 5,
    R582_XML_U32 = 6,
    R582_XML_NODE = 16,
};

// Bytes of one element of a row of `type` (0: a node).
constexpr unsigned r582_xml_width(std::uint16_t type) {
    switch (type) {
        case R582_XML_U8: return 1;
        case R582_XML_I16:
        case R582_XML_U16: return 2;
        case R582_XML_I32:
        case R582_XML_U32: return 4;
        default: return 0;
    }
}

struct R582XmlTagRow;
// Handlers of a row. `count_field` carries the number of valid elements when
// the row names a count field (null otherwise); `row` is the row itself
// (the generic scalar handlers need its type and format).
using R582XmlParseFn = int (*)(xmlNodePtr node, std::uint32_t count, void* mem,
                               const R582XmlTagRow* row, const std::uint32_t* count_field);
using R582XmlMakeFn = int (*)(xmlNodePtr node, std::uint32_t count, void* mem,
                              const R582XmlTagRow* row, const std::uint32_t* count_field);

struct R582XmlTagRow {
    char name[64];
    std::uint16_t count;
    std::uint16_t type;
    std::uint32_t format;
    std::uint32_t offset;
    std::uint32_t count_field;  // 0, or offset of the field counting the valid elements
    R582XmlParseFn parse;
    R582XmlMakeFn make;
};
static_assert(offsetof(R582XmlTagRow, count) == 64);
static_assert(offsetof(R582XmlTagRow, type) == 66);
static_assert(offsetof(R582XmlTagRow, format) == 68);
static_assert(offsetof(R582XmlTagRow, offset) == 72);
static_assert(offsetof(R582XmlTagRow, count_field) == 76);
static_assert(offsetof(R582XmlTagRow, parse) == 80);
static_assert(sizeof(void*) != 4 || sizeof(R582XmlTagRow) == 88);

struct R582XmlFileDesc {
    char path[256];
    char root[64];
    void* block;
    std::uint32_t length;
    void* defaults;
    std::uint32_t reserved;
    const R582XmlTagRow* table;
    std::uint32_t rows;
};
static_assert(offsetof(R582XmlFileDesc, root) == 256);
static_assert(offsetof(R582XmlFileDesc, block) == 320);
static_assert(sizeof(void*) != 4 || sizeof(R582XmlFileDesc) == 344);

// ---- card descriptor --------------------------------------------------------

// Variable results may be pointers to texts, so they are pointer-wide here.
using R582GetVarFn = std::uintptr_t (*)(std::uint32_t slot, std::uint32_t port, std::uint32_t index,
                                        std::uint32_t varId, char* text);
using R582SetVarFn = std::int32_t (*)(std::uint32_t slot, std::uint32_t port, std::uint32_t index,
                                      std::uint32_t varId, std::uintptr_t value);
using R582SlotFn = void (*)(int slot);
using R582MibFn = void (*)();

struct R582CardDesc {
    char name[20];
    std::uint32_t slot;
    std::uint32_t card_type;
    std::uint32_t const2a;
    std::uint32_t const2b;
    std::uint32_t zero0;
    std::uint32_t reserved0;
    R582GetVarFn GetVar;
    R582SetVarFn SetVar;
    R582SlotFn status;
    R582SlotFn back_init;
    R582MibFn mib_register;
    std::uint32_t zero1;
    R582SlotFn ts_read;
    std::uint32_t zero2;
    std::uint32_t reserved1;
    void* block;
    std::uint32_t block_size;
    R582XmlFileDesc* xml_file;
    std::uint32_t reserved2;
};
static_assert(offsetof(R582CardDesc, slot) == 20);
static_assert(offsetof(R582CardDesc, reserved0) == 40);
static_assert(sizeof(void*) != 4 || sizeof(R582CardDesc) == 96);
static_assert(sizeof(void*) != 4 || offsetof(R582CardDesc, block) == 80);

// ---- mux-card entry ---------------------------------------------------------

// The firmware's PSI search request: the card port and the PID and table
// it asks for (the word at byte 8 carries nothing the module reads).
struct R582PsiSchInfo {
    std::uint32_t slot;
    std::uint32_t port;
    std::uint32_t reserved;
    std::uint32_t pid;       // low 13 bits
    std::uint32_t table_id;  // low 8 bits
};
static_assert(offsetof(R582PsiSchInfo, pid) == 12 && offsetof(R582PsiSchInfo, table_id) == 16);
using R582PsiSearchFn = int (*)(R582PsiSchInfo* info);
using R582ReadPsiFn = int (*)(R582PsiSchInfo* info, std::uint8_t* out);
struct fw_webs;  // the firmware's web request
// The mux-card form handler (one request of the card's pages) and the
// tree-menu writer (the card's node and its ports, language 1 Chinese).
using R582FormFn = void (*)(fw_webs* wp);
// The mux-card web callbacks: read one id into `out`; write one id with a
// value or, for the ids that carry data, a pointer to `length` bytes.
using R582WebRdFn = int (*)(int slot, int unused, int port, std::uint32_t id, void* out);
using R582WebWrFn = int (*)(int slot, int unused, int port, std::uint32_t id, std::uintptr_t value,
                            std::uint32_t length);
using R582TreeMenuFn = int (*)(fw_webs* wp, int slot, int language);

inline constexpr std::size_t R582_MUX_ENTRY_SIZE = 966852;
inline constexpr std::size_t R582_MUX_CALLBACKS_AT = 966796;

struct R582MuxCardEntry {
    std::uint32_t head;
    std::uint16_t slot;
    std::uint16_t card_type;
    std::uint16_t in_port_num;   // counted by the port registration
    std::uint16_t out_port_num;
    char board_text0[32];
    char board_text1[32];
    char name[32];
    std::uint8_t firmware_area[R582_MUX_CALLBACKS_AT - 108];
    R582PsiSearchFn PsiSearch;
    R582ReadPsiFn ReadPsi;
    R582WebRdFn web_rd;
    R582WebWrFn web_wr;
    R582FormFn form;
    R582TreeMenuFn tree_menu;
    std::uint8_t tail[32];
};
static_assert(offsetof(R582MuxCardEntry, slot) == 4);
static_assert(offsetof(R582MuxCardEntry, card_type) == 6);
static_assert(offsetof(R582MuxCardEntry, in_port_num) == 8);
static_assert(offsetof(R582MuxCardEntry, board_text0) == 12);
static_assert(offsetof(R582MuxCardEntry, board_text1) == 44);
static_assert(offsetof(R582MuxCardEntry, name) == 76);
static_assert(sizeof(void*) != 4 || offsetof(R582MuxCardEntry, PsiSearch) == R582_MUX_CALLBACKS_AT);
static_assert(sizeof(void*) != 4 || sizeof(R582MuxCardEntry) == R582_MUX_ENTRY_SIZE);

// Port record of InportInit / OutportInit.
struct R582PortRecord {
    std::uint8_t b0;
    std::uint8_t b1;
    std::uint16_t port;
    std::uint8_t b4;
    std::uint8_t b5;
    std::uint16_t pad;
};
static_assert(offsetof(R582PortRecord, port) == 2 && offsetof(R582PortRecord, b5) == 5);

// Bus map record of config_map_bus (40 bytes).
struct R582BusMapRecord {
    std::uint8_t b0;
    std::uint8_t b1;
    std::uint16_t pad;
    std::uint16_t first_port;
    std::uint16_t last_port;
    std::uint8_t rest[32];
};
static_assert(sizeof(R582BusMapRecord) == 40 && offsetof(R582BusMapRecord, last_port) == 6);

// ---- SNMP --------------------------------------------------------------------------

// A table's column rows and index descriptor, handed to the firmware's agent.
// Object identifiers are 32-bit words.
struct R582SnmpColumn;
// The agent's write method of a column: action (reserve, action, commit, ...),
// the value with its ASN.1 type and length, the instance's identifier.
using R582SnmpWriteFn = int (*)(int action, std::uint8_t* var_val, std::uint8_t var_val_type, std::size_t var_val_len,
                                std::uint8_t* statP, std::uint32_t* name, std::size_t name_len);
// The agent's read method of a column: `name`/`length` the identifier asked
// for (exact) or to go past (not exact, then the one found); the value's
// address and length, and the write method of a writable column.
using R582SnmpReadFn = std::uint8_t* (*)(R582SnmpColumn* vp, std::uint32_t* name, std::size_t* length, int exact,
                                         std::size_t* var_len, R582SnmpWriteFn* write_method);
using R582SnmpGetHook = std::uintptr_t (*)(const std::uint32_t* keys, std::uint32_t varId, std::uintptr_t unused);
using R582SnmpSetHook = std::int32_t (*)(const std::uint32_t* keys, std::uint32_t varId, std::uintptr_t value);

inline constexpr std::uint16_t R582_SNMP_INTEGER = 2;
inline constexpr std::uint16_t R582_SNMP_OCTETS = 4;
inline constexpr std::uint16_t R582_SNMP_RONLY = 0xAAAA;
inline constexpr std::uint16_t R582_SNMP_RWRITE = 0xAABA;
// Words the agent's identifier buffers hold.
inline constexpr std::size_t R582_SNMP_MAX_OID = 128;

struct R582SnmpColumn {
    std::uint16_t id_lo;  // variable id, low and high 16 bits
    std::uint16_t id_hi;
    std::uint16_t type;
    std::uint16_t access;
    R582SnmpReadFn read;  // the table's read wrapper
    std::uint32_t one;
    std::uint32_t column;  // last component of the column's identifier
};
static_assert(offsetof(R582SnmpColumn, access) == 6 && offsetof(R582SnmpColumn, read) == 8);
static_assert(sizeof(void*) != 4 || (offsetof(R582SnmpColumn, column) == 16 && sizeof(R582SnmpColumn) == 20));

struct fw_semaphore;
struct R582SnmpIndex {
    std::uint8_t oid_len;
    std::uint8_t key_count;
    std::uint16_t pad;
    std::uint32_t reserved;
    std::uint16_t column_count;
    std::uint16_t row_size;
    const R582SnmpColumn* columns;
    R582SnmpGetHook get;
    R582SnmpSetHook set;
    R582SnmpWriteFn write;  // the table's write wrapper
    fw_semaphore* sem;      // serialises the agent's calls on the table
    std::uint32_t zero;
};
static_assert(offsetof(R582SnmpIndex, column_count) == 8 && offsetof(R582SnmpIndex, row_size) == 10);
static_assert(sizeof(void*) != 4 || offsetof(R582SnmpIndex, columns) == 12);
static_assert(sizeof(void*) != 4 || (offsetof(R582SnmpIndex, sem) == 28 && sizeof(R582SnmpIndex) == 36));

// ---- backplane ----------------------------------------------------------------

// Head of a backplane variable request (host order). The request data lie
// `offset` bytes into the data buffer; a read writes its answer from the
// buffer's start (at most R582_BB_DATA_MAX bytes) and its length into
// `length`. Numbers inside the data are big-endian.
struct R582BbReq {
    std::uint16_t var_id;
    std::uint16_t slot;
    std::uint32_t port;
    std::uint16_t length;
    std::uint16_t offset;
};
static_assert(sizeof(R582BbReq) == 12 && offsetof(R582BbReq, length) == 8);
inline constexpr std::size_t R582_BB_DATA_MAX = 2048;

using R582BbVarFn = int (*)(R582BbReq* req, std::uint8_t* data);

// A row of a variable table given to bc_vars_register; a zero row ends it.
struct R582BbVarRow {
    std::uint32_t id;  // relative to the registered range's first id
    std::uint32_t one_a, one_b;
    R582BbVarFn rd;
    R582BbVarFn wr;
    std::uint32_t zero;
};
static_assert(sizeof(void*) != 4 || sizeof(R582BbVarRow) == 24);

// One entry of the backplane PID map handed to set_map.
struct R582BbMapEntry {
    std::uint16_t key_lo;
    std::uint16_t key_hi;
    std::uint16_t tag_word;   // (tag & 0x1FFF) << 3 | whole-stream << 2 | 2
    std::uint16_t whole_tag;  // the tag again for a whole-stream entry, else 0
};
static_assert(sizeof(R582BbMapEntry) == 8);
// Entries of the firmware's map buffer: every entry of every port of a slot.
inline constexpr int R582_BB_MAP_BUF_ENTRIES = 24 * 1024;

// ---- PSI parser of the firmware -------------------------------------------------

inline constexpr int R582_TS_MAX_PROG = 32;
inline constexpr int R582_TS_MAX_ES = 12;

// One elementary stream of a programme; es_info is a copy the caller owns.
struct R582TsEs {
    std::uint8_t stream_type;
    std::uint16_t pid;
    std::uint16_t es_info_length;
    std::uint8_t* es_info;
};

struct R582TsProg {
    std::uint16_t program_number;
    std::uint16_t pmt_pid;
    std::uint16_t pcr_pid;
    std::uint16_t es_count;
    R582TsEs es[R582_TS_MAX_ES];  // 0: the video stream, then the others in PMT order
    std::uint8_t provider_name_len;
    std::uint8_t service_name_len;
    char provider_name[32];
    char service_name[32];
};

inline constexpr std::uint32_t R582_TS_PAT_PARSED = 1u << 0;
inline constexpr std::uint32_t R582_TS_SDT_PARSED = 1u << 2;

// Parse result of tsParsePsi (the PAT) and the module's PMT and SDT steps.
struct R582TsInfo {
    std::uint32_t flags;
    std::uint16_t transport_stream_id;
    std::uint16_t program_count;
    R582TsProg prog[R582_TS_MAX_PROG];
};

// A stored packet and, after tsParseBase, the section it starts.
struct R582TsPkt {
    const std::uint8_t* packet;  // 188 bytes
    const std::uint8_t* section;
    std::uint8_t section_len;
};
