// Services of the chassis controller's firmware as a loaded card module sees
// them. The module calls these by name; on the chassis they come from the
// firmware, on the host from the stand-in in this folder.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>

#include "r582_trc/r582_records.h"

struct _xmlNs;
typedef unsigned char xmlChar;

extern "C" {

// ---- operating system ------------------------------------------------------
using STATUS = int;
inline constexpr STATUS OK = 0;
inline constexpr STATUS ERROR = -1;
inline constexpr int WAIT_FOREVER = -1;
inline constexpr int NO_WAIT = 0;

struct fw_semaphore;
using SEM_ID = fw_semaphore*;
using FUNCPTR = int (*)(long, long, long, long, long, long, long, long, long, long);

int taskSpawn(const char* name, int priority, int options, int stack_size, FUNCPTR entry, long a1,
              long a2, long a3, long a4, long a5, long a6, long a7, long a8, long a9, long a10);
STATUS taskDelay(int ticks);
int sysClkRateGet();
SEM_ID semMCreate(int options);
STATUS semTake(SEM_ID sem, int timeout_ticks);
STATUS semGive(SEM_ID sem);
STATUS semDelete(SEM_ID sem);

// Console of the chassis: bytes go out unchanged (some texts are GBK).
int bbPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A failed argument check: prints the condition, file and line and stops.
[[noreturn]] void fwAssertFail(const char* expr, const char* file, int line);

// ---- local bus -------------------------------------------------------------
// The card FPGA windows on the controller's local bus: one 16-bit load or
// store at a bus address (a slot's window base plus a register offset). On
// the controller these are single volatile accesses at that address.
std::uint16_t fwLocalBusRead16(std::uint32_t addr);
void fwLocalBusWrite16(std::uint32_t addr, std::uint16_t value);

// ---- files -------------------------------------------------------------------
// The controller's file systems (/tffs0, /yaffs), named by their own paths.
FILE* fwFileOpen(const char* path, const char* mode);
DIR* fwDirOpen(const char* path);
// Creates a directory and its parents; 0 or -1.
int fwMakeDirs(const char* path);
// Renames a file, replacing one of the new name; 0 or -1.
int fwFileRename(const char* from, const char* to);

// ---- registration ------------------------------------------------------------
int cardInsert(R582CardDesc* card);
int setCardType(int slot, int type_code);
R582CardDesc* GetCardPoint(int slot);
int MuxInsert(R582MuxCardEntry* entry);
R582MuxCardEntry* GetMuxCardFormList(int slot);
int InportInit(R582MuxCardEntry* entry, const R582PortRecord* rec, std::uint32_t* router,
               std::uint8_t* filter);
int InportDestroy(R582MuxCardEntry* entry, int port);
int OutportInit(R582MuxCardEntry* entry, const R582PortRecord* rec, std::uint16_t* interval,
                std::uint32_t* pid_map_num, void* pid_map);
int OutportDestroy(R582MuxCardEntry* entry, int port);
// The firmware's board information of a slot (texts at bytes 68 and 100).
const std::uint8_t* fwBoardInfo(int slot);

// ---- backplane -----------------------------------------------------------------
int config_bus_dir(int slot, int bus, int dir);
int config_map_bus(int slot, const R582BusMapRecord* rec);
int set_brd_ts_fmt(int slot, int fmt);
int bb_set_inbus_port_rate(int slot, int bus, int port, int rate_port);
int bb_set_disable_inbus_port_rate(int slot, int bus, int port);
int bb_set_psi_search(int slot, int port);
int setInOutCardByPassMode(int slot, int port, int mode, const void* bypass_para);
int set_dst_board(int slot, int bus, std::uint32_t mask);
// A card's variable table for the id range [first, last), under a name.
int bc_vars_register(const R582BbVarRow* table, std::uint32_t first, std::uint32_t last, const char* name);
// Output ports of the card registered in a slot (from its card record), 0 for none.
int fwCardPortNum(int slot);
// Backplane map number of a card's output port; negative when it has none.
int out_port_to_mbrd_out(int slot, int port);
// The backplane's own number of a card port (logic port 0xFFFFFFFF: none).
std::uint32_t GetEqualPort(int slot, int port, std::uint32_t logic_port);
// The firmware's map buffer (R582_BB_MAP_BUF_ENTRIES entries), held until given back.
R582BbMapEntry* take_bb_map_buf();
void give_bb_map_buf(R582BbMapEntry* buf);
// Loads `count` entries as map `map_no` of the slot.
int set_map(int slot, int map_no, const R582BbMapEntry* buf, int count);
// Bypass of an output port: `current` is the card's record, `wanted` the new values.
int setOutPortBypass(int slot, int port, int mode, r582_bypass_para_t* current, const r582_bypass_para_t* wanted);
// Programme backup of the chassis: on while bbProgBkupStatus is not 0.
extern int bbProgBkupStatus;
int bbProgBkupUpdateWorkStatus(int slot, int port);
int bbProgBkupOpCardMapTab(const void* record, r582_pid_map_t* map, std::uint32_t* map_num, int flag);
int bbProgBkupUpdateStatus(const void* record);
int bbProgBkupUpdateBkupRouterAndFlt(const void* record);
int bbProgBkupSetPidForGetRatePidTab(const void* record);
// Output PSI templates: the analysers and builders take a port's stored
// packet ring and the count of packets of their PSI type.
int back_tsAnalysePat(int slot, int port, const r582_psi_pkt_t* ring, int count);
int back_tsAnalysePmt(int slot, int port, const r582_psi_pkt_t* ring, int count);
int back_tsAnalyseSdt(int slot, int port, const r582_psi_pkt_t* ring, int count);
int back_tsAnalyseNit(int slot, int port, const r582_psi_pkt_t* ring, int count);
int back_tsAnalyseCat(int slot, int port, const r582_psi_pkt_t* ring, int count);
int back_GetBatPkt(int slot, int port, const r582_psi_pkt_t* ring, int count);
int back_GetSdtoPkt(int slot, int port, const r582_psi_pkt_t* ring, int count);
int back_GetNitoPkt(int slot, int port, const r582_psi_pkt_t* ring, int count);
int back_outportInit(int slot, int port);

// ---- PSI -------------------------------------------------------------------------
// Transport packets (188 bytes each, at most 5) of the PAT of a port's
// programme description, continuity counter from `cc`, and of the PMT of its
// programme `prog`. Return the packet count, 0 when nothing fits.
int make_pat(std::uint8_t* buf, const r582_psi_info_t* info, int cc);
int make_pmt(std::uint8_t* buf, const r582_psi_info_t* info, int prog);
// CRC-32/MPEG-2 over len bytes, and over [start, end).
std::uint32_t CalculateCRC(const std::uint8_t* data, int len);
std::uint32_t avcLib_CalculateCRC(const std::uint8_t* start, const std::uint8_t* end);
// PSI type of a table id (0 PAT, 1 PMT, 2 SDT, 3 other SDT, 4 NIT, 5 other
// NIT, 6 BAT, 7 CAT), 0xFF for others.
int GetPsiTypeByTableid(int table_id);
// Points the reference's section at the section its packet starts; 0, or -1
// when the packet starts none.
int tsParseBase(R582TsPkt* pkt, int with_pointer_field);
// Parses the PAT in the referenced packet into the programme list (number
// and PMT PID); returns the result's flags (R582_TS_PAT_PARSED when parsed).
std::uint32_t tsParsePsi(R582TsInfo* info, R582TsPkt* pkt);

// ---- alarms, time, EEPROM ------------------------------------------------------------
// Ticks of the firmware clock, and ticks passed since an earlier reading.
std::uint32_t OSTimeGet();
std::uint32_t get_inc_of_time(std::uint32_t since);
// The controller's UTC time of day, in seconds since 1970.
std::int64_t fwUtcTime();
// Returns a non-zero handle; the record is the module's alarm source path.
std::uint32_t AlarmAdd(const void* record);
int AlarmDel(std::uint32_t handle, int flags);
// Reads n bytes of the slot's card EEPROM from offset; 1 on success.
int eeprom_rd_nbytes(int slot, int offset, std::uint8_t* buf, int n);

// The chassis's own settings (byte 5: audio signalling choice; bytes 6 and 7:
// PIDs and programme numbers shown in hex when 1).
extern std::uint8_t sysPara[256];

// ---- SNMP agent -------------------------------------------------------------------------
// Registers a table: its identifier (oid_len words), its column rows.
int mib_register(const std::uint32_t* oid, int oid_len, R582SnmpColumn* columns, int column_count,
                 int row_size);
// Adds a row (its keys) to the table whose index descriptor is given; 0, or
// -1 when the descriptor names no columns or the keys are not 1 to 3.
int add_row_table(const std::uint32_t* keys, int key_count, R582SnmpIndex* index_desc);
// The work behind a table's read and write wrappers: the row of the
// identifier asked for through the descriptor's hooks, under its semaphore.
// A string column's set passes the text whole as a terminated copy; one
// longer than R582_SNMP_TEXT_MAX bytes (the MIB's bound) is refused with
// wrongLength. Reads give at most as many bytes.
std::uint8_t* var_table(R582SnmpColumn* vp, std::uint32_t* name, std::size_t* length, int exact, std::size_t* var_len,
                        R582SnmpWriteFn* write_method, R582SnmpIndex* index_desc);
int write_table(int action, std::uint8_t* var_val, std::uint8_t var_val_type, std::size_t var_val_len,
                std::uint8_t* statP, std::uint32_t* name, std::size_t name_len, R582SnmpIndex* index_desc);
inline constexpr std::size_t R582_SNMP_TEXT_MAX = 255;

// ---- web server -------------------------------------------------------------------------
// One request of the card's pages. The answer is the page head, what is
// written, the foot; websDone ends it with its HTTP status.
using webs_t = fw_webs*;
void websHeader(webs_t wp);
int websWrite(webs_t wp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Language 1: the text is the chassis's Chinese (GBK); others plain.
int websWriteByLang(webs_t wp, int language, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A text in the chassis's character set (GBK), such as a stored service name.
int websWriteByCharset(webs_t wp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void websFooter(webs_t wp);
void websDone(webs_t wp, int code);
// A form field (query or body), or `def` when absent; valid until websDone.
const char* websGetVar(webs_t wp, const char* name, const char* def);
// The same in the chassis's character set; `def` also when the field holds
// a character that set has none for.
const char* websGetVarByCharset(webs_t wp, const char* name, const char* def);
// Cuts `text` in place at every `sep`; stores at most max_parts pieces and
// returns how many there are (also when more than max_parts).
int SplitString(char* text, const char* sep, char** parts, int max_parts);
// A number in decimal or with 0x in hex, with an optional minus sign; 0 and
// the value, or -1 for anything else.
int getvalbystring(const char* text, long* value);

// ---- XML parameter store -------------------------------------------------------------
int xmlLoadCardPara(int slot, void* block);
int para_save(int slot);
xmlNodePtr xmlGetNodeByName(xmlNodePtr parent, const char* name);
const xmlChar* xmlNodeNameGet(xmlNodePtr node);
int xmlParseParam(xmlNodePtr node, const R582XmlTagRow* table, int rows, void* mem);
int xmlMakeParam(xmlNodePtr node, const R582XmlTagRow* table, int rows, void* mem);
int xmlParseNodeParam(xmlNodePtr node, std::uint32_t count, void* mem, const R582XmlTagRow* row,
                      const std::uint32_t* count_field);
int xmlMakeNodeParam(xmlNodePtr node, std::uint32_t count, void* mem, const R582XmlTagRow* row,
                     const std::uint32_t* count_field);
// Node services of the firmware's XML library.
xmlNodePtr xmlNewNode(_xmlNs* ns, const xmlChar* name);
xmlNodePtr xmlAddChild(xmlNodePtr parent, xmlNodePtr cur);
int xmlStrcmp(const xmlChar* a, const xmlChar* b);

}  // extern "C"
