// Control side of the chassis-firmware stand-in: loads a card module, drives
// its callbacks and shows what the module registered, printed and spawned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/chassis/chassis_fw.h"

namespace r582::plat {
class FpgaModel;
}

namespace r582::chassis {

// Forgets every registration, record and console byte (not the module).
void reset();

// ---- module loading ----
// Loads the module (a shared library) and finds its entry by symbol.
// Returns false with the loader's message in *err.
bool load_module(const std::string& path, const std::string& entry, std::string* err);
// Calls the entry for one slot, as the firmware does for every slot holding
// a card of the module's model; -1 when no module is loaded.
int start_slot(int slot);
// A card of the loaded module in `slot` on the FPGA model in `model_file`
// (attached as it stands, made when missing), started as the firmware does:
// the entry, then the late start that spawns the slot's tasks.
bool start_card_slot(int slot, const std::string& model_file, std::string* err);
// Address of a symbol of the loaded module (null when absent).
void* module_symbol(const std::string& name);

// ---- console ----
std::string console_text();
std::string console_take();  // returns and clears
void set_console_echo(bool on);
// Sees every console write once it is in, with the name of the task that
// printed it ("" for a thread that is no task). It must not print itself.
using ConsoleObserver = std::function<void(const std::string& task, std::string_view text)>;
void set_console_observer(ConsoleObserver fn);

// ---- firmware clock (OSTimeGet) ----
// Ticks run on from `ticks` (the clock can start just below its wrap).
void set_os_time(std::uint32_t ticks);
// Held, the clock stands still but for advance_os_time; released, it runs
// on from where it stands.
void hold_os_time(bool held);
void advance_os_time(std::uint32_t ticks);
// Sees the ticks of every taskDelay on the delaying thread before it sleeps
// (null removes it): waits in ticks, whatever the host's speed. It must not
// delay itself.
void set_delay_observer(std::function<void(int ticks)> fn);

// ---- card FPGAs on the local bus ----
// Bus address of a slot's card FPGA window.
std::uint32_t card_window_base(int slot);
// The model behind a slot's window (the caller keeps it alive; null
// detaches), or a shared model file the stand-in opens (create: make and
// reset it, else attach to the one a card process made).
void attach_card_fpga(int slot, plat::FpgaModel* model);
bool open_card_fpga(int slot, const std::string& model_file, bool create);
plat::FpgaModel* card_fpga(int slot);
// Accesses outside every attached window (they read 0xFFFF).
std::uint32_t stray_bus_accesses();
// Sees every window access (slot, offset, value, write) after it happened.
using BusObserver = std::function<void(int slot, std::uint32_t off, std::uint16_t value, bool write)>;
void set_bus_observer(BusObserver fn);

// ---- tasks ----
struct TaskRecord {
    std::string name;
    int priority;
    int options;
    int stack_size;
    long args[10];
};
std::vector<TaskRecord> task_records();
// Stack a task used at its deepest (bytes below its entry's frame), against
// what it asked for. Tasks run on stacks of at least 64 KiB (host code under
// the sanitizers needs them), so overuse shows here, not as a crash.
struct TaskStack {
    std::string name;
    int asked;
    std::size_t used;
    bool running;
};
std::vector<TaskStack> task_stacks();
// Prints every task whose use exceeds what it asked for; their number.
int report_task_stacks();
// How far each task got, for a watchdog: virtual ms since which it waits
// for a semaphore taken with no time-out (-1: it does not), of the last
// return of a firmware service to it, and its parameter-file saves.
struct TaskProgress {
    std::string name;
    bool running;
    std::int64_t blocked_since_ms;
    std::int64_t last_return_ms;
    std::uint64_t saves;
    std::int64_t last_save_ms;  // -1: none yet
    std::int64_t blocked_ms;    // all its waits for a semaphore so far, the one under way too
};
std::vector<TaskProgress> task_progress();
// Name of the thread that holds a semaphore ("" when free).
std::string semaphore_owner(SEM_ID s);
// Tasks seen using more stack than they asked for (each printed once, when
// it ends, is forgotten or the process ends), taken and forgotten. With
// R582_STACK_LIMITS set (the chassis's build under its emulator) a process
// that ends with any of them fails: on the controller that is memory
// overwritten.
std::vector<std::string> take_stack_overuse();
// Waits up to `ms` virtual ms for every spawned task to end.
void join_finished_tasks(int ms);

// ---- registration ----
struct PortReg {
    bool input;
    int slot;
    R582PortRecord rec;
    void* a;  // router / Interval
    void* b;  // filter / pidMapNum
    void* c;  // pidMap (outputs)
};
R582CardDesc* card(int slot);
// Runs inside cardInsert, once the descriptor is registered: what a firmware
// task could do with the card at that moment (tests).
void set_card_insert_probe(std::function<void(R582CardDesc*)> fn);
int card_type_code(int slot);  // value given to setCardType, or -1
R582MuxCardEntry* mux_entry(int slot);
std::vector<PortReg> port_regs(int slot);
void set_board_info(int slot, const std::uint8_t (&info)[132]);

// Descriptor callbacks, as the firmware drives them.
void call_status(int slot);
void call_ts_read(int slot);  // once per slot; later calls do nothing
void call_mib();
std::uintptr_t get_var(int slot, int port, int index, std::uint32_t id, char* text);
std::int32_t set_var(int slot, int port, int index, std::uint32_t id, std::uintptr_t value);
// Periodic status callback of every registered card, every `ticks` ticks.
void start_status_poll(int ticks);
void stop_status_poll();

// ---- recorded service calls ----
// Service calls, map loads and bypass calls are recorded only while on (off
// at start and after reset): a long run would otherwise keep every one.
void keep_records(bool on);
struct Call {
    std::string name;
    std::vector<long> args;
};
std::vector<Call> calls(const std::string& name = "");
void set_result(const std::string& service, int result);  // result of later calls
// Runs `fn` on the caller's thread each time `service` is called, before it
// is recorded (null removes it; reset removes all).
void set_call_observer(const std::string& service, std::function<void()> fn);
// Forgets the recorded calls, map loads and bypass calls, keeping every
// registration.
void clear_records();

// ---- backplane manager ----
// A request through the handler a card registered for slot << 28 | port << 16
// | id, with the request data as given (big-endian numbers); the handler's
// result, or -1 when no table row has that handler.
int bb_read(int slot, int port, std::uint16_t id, const std::vector<std::uint8_t>& request,
            std::vector<std::uint8_t>* answer);
int bb_write(int slot, int port, std::uint16_t id, const std::vector<std::uint8_t>& data);
struct VarRowInfo {
    std::uint32_t id;
    bool rd, wr;
};
struct VarTable {
    std::uint32_t first, last;
    std::string name;
    std::vector<VarRowInfo> rows;
};
std::vector<VarTable> var_tables();
// Maps loaded with set_map, in order (while records are kept).
struct MapLoad {
    int slot, map_no;
    std::vector<R582BbMapEntry> entries;
};
std::vector<MapLoad> map_loads();
// The bus PID the slot's card receives PID `pid` of source card src_slot,
// port src_port on, as the slot's last map load tags it; 0 when it names none.
std::uint16_t bus_pid(int slot, int src_slot, int src_port, std::uint16_t pid);
// Output port count of the card in a slot (default 24 for a registered card).
void set_card_ports(int slot, int ports);
// Answer of out_port_to_mbrd_out for one port (default 5 * slot + port / 8 + 1).
void set_map_number(int slot, int port, int answer);
struct BypassCall {
    int slot, port, mode;
    r582_bypass_para_t current, wanted;
};
std::vector<BypassCall> bypass_calls();

// ---- input transport streams ----
// PSI tables captured from a transport stream: per table the packets of one
// whole section each (PAT, every PMT the PAT names, the actual SDT).
struct CapturedTable {
    std::uint16_t pid;
    std::uint8_t table_id;
    std::vector<std::array<std::uint8_t, 188>> packets;
};
struct Capture {
    std::vector<CapturedTable> tables;
    // Programmes of the PAT with their PMT PID, PCR PID and elementary PIDs.
    struct Program {
        std::uint16_t number, pmt_pid, pcr_pid;
        std::vector<std::uint16_t> es_pids;
        std::vector<std::uint8_t> es_types;  // stream type of each elementary PID
    };
    std::vector<Program> programs;
};
Capture capture_psi(const std::vector<std::uint8_t>& ts);
// Delivers a stream's PSI to output port `port` of the card in `slot` as the
// backplane does: the PSI store between its lock and unlock (0x3101,
// 0x3102), then the port's PID map for the first programme (every PID to
// itself, source card src_slot, port src_port) between the map's lock and
// unlock (0x2101, 0x2102). 0, or the first handler result that is not 0.
// With a programme index (in PAT order) the port gets that programme alone,
// as an input card's selection sends it: a PAT naming only it, its PMT, the
// SDT and its PIDs in the map.
int feed_ts(int slot, int port, const std::vector<std::uint8_t>& ts, int src_slot, int src_port,
            int programme = -1);

// ---- time ----
// Makes the controller's UTC time read `seconds` (since 1970) now; it runs
// on with the scaled clock. reset() returns it to the clock's own.
void set_utc_time(std::int64_t seconds);

// ---- PSI search of card ports ----
// bb_set_psi_search(slot, port) queues the port for the firmware's search
// task and returns; the task searches the PSI of the card port through the
// mux entry's callbacks, one port at a time, as the chassis does: the PAT,
// the PMT of every programme the PAT names, then the SDT, each table read
// packet by packet until its section is whole (at most five packets). A port
// already waiting is not queued again; one whose search is under way is.
using TsPacket = std::array<std::uint8_t, 188>;
struct PsiSearchTable {
    std::uint16_t pid;
    std::uint8_t table_id;
    int search_result;
    int read_result;  // of the last read
    std::vector<TsPacket> packets;
    bool whole;       // the packets carry the whole section
};
struct PsiSearchRecord {
    int searches = 0;                   // bb_set_psi_search calls that reached the card
    std::vector<PsiSearchTable> tables;  // of the last one
};
PsiSearchRecord psi_search_record(int slot, int port);
// Waits up to `virtual_ms` until every search asked for before the call
// has been made; false on timeout.
bool wait_psi_searches(std::int64_t virtual_ms);
// Waits up to `virtual_ms` until the search of the port is under way (the
// search task has taken it and calls the card module); false on timeout.
bool wait_psi_search_running(int slot, int port, std::int64_t virtual_ms);
// One request through the callbacks: the search, then reads until the
// section is whole, a read fails or `max_reads` were made.
PsiSearchTable psi_request(int slot, int port, std::uint16_t pid, std::uint8_t table_id, int max_reads = 5);

// ---- alarms and EEPROM ----
struct AlarmRec {
    std::uint32_t handle;
    std::vector<std::pair<std::uint32_t, std::int32_t>> path;  // {node code, instance}
    bool active;
    std::string text;  // the path as the alarm list shows it, e.g. "Slot 3 / Port 6 / Input / ..."
};
// Every active alarm and the last 1024 or so cleared ones, in the order raised.
std::vector<AlarmRec> alarms();
// The alarm list's text of a node code ("node 0x%X" for a code it does not know).
std::string alarm_node_text(std::uint32_t code);
void set_eeprom(int slot, const std::uint8_t (&image)[148]);
void eeprom(int slot, std::uint8_t (&image)[148]);

// ---- SNMP agent ----
// Error and exception codes of an answer (SNMP's numbers).
inline constexpr int SNMP_OK = 0;
inline constexpr int SNMP_ERR_GEN = 5;
inline constexpr int SNMP_ERR_WRONG_TYPE = 7;
inline constexpr int SNMP_ERR_WRONG_LENGTH = 8;
inline constexpr int SNMP_ERR_NO_CREATION = 11;
inline constexpr int SNMP_ERR_NOT_WRITABLE = 17;
inline constexpr int SNMP_NO_SUCH_OBJECT = 0x80;
inline constexpr int SNMP_NO_SUCH_INSTANCE = 0x81;
inline constexpr int SNMP_END_OF_MIB = 0x82;
// Value types on the wire and the phases of a write method.
inline constexpr std::uint8_t SNMP_ASN_INTEGER = 0x02;
inline constexpr std::uint8_t SNMP_ASN_OCTETS = 0x04;
inline constexpr int SNMP_ACTION_RESERVE1 = 0, SNMP_ACTION_RESERVE2 = 1, SNMP_ACTION_ACTION = 2,
                     SNMP_ACTION_COMMIT = 3, SNMP_ACTION_FREE = 4, SNMP_ACTION_UNDO = 5;

struct SnmpResult {
    int error;  // SNMP_OK, or an exception code
    std::vector<std::uint32_t> oid;
    std::uint16_t type;  // R582_SNMP_INTEGER or R582_SNMP_OCTETS
    long integer;
    std::string text;
};
// A get of one instance; the next instance after an identifier (in the
// tables' order); a set (check: the write method's first phase only,
// apply: its action only, all: every phase) with the SNMP error status.
SnmpResult snmp_get(const std::vector<std::uint32_t>& oid);
SnmpResult snmp_next(const std::vector<std::uint32_t>& oid);
enum class SnmpSetPhase { check, apply, all };
int snmp_set(const std::vector<std::uint32_t>& oid, std::uint8_t type, const void* value, std::size_t len,
             SnmpSetPhase phase = SnmpSetPhase::all);
struct SnmpTableInfo {
    std::vector<std::uint32_t> oid;
    std::vector<R582SnmpColumn> columns;
    std::vector<std::vector<std::uint32_t>> rows;  // keys, in order
};
std::vector<SnmpTableInfo> snmp_tables();  // in registration order
// Forgets the rows of every table, keeping the tables.
void forget_snmp_rows();
// Called after every table registration (the network agent takes it then).
void set_snmp_table_observer(std::function<void()> fn);

// ---- web server ----
// One request of the chassis's pages: path and form fields (query and
// body). Status 404 when nothing answers.
struct WebResponse {
    int status;
    std::string type;
    std::string body;
};
WebResponse web_request(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields);
// What a call writes into a fresh request of its own (tests call a card
// module's page functions directly with it).
std::string web_written(const std::function<void(webs_t)>& fn);
// Charset conversions of the pages (GBK is the chassis's own). A byte that
// starts no GBK character becomes U+F700 plus the byte, and converts back
// to that byte; a text holding any other character GBK has none for (or no
// UTF-8) has no GBK form.
std::string gbk_to_utf8(const std::string& text);
std::optional<std::string> utf8_to_gbk(const std::string& text);

// ---- XML store ----
// Bytes of one element of a tag row of `type` (0: a node).
unsigned width_of(std::uint16_t type);
// Host path of a slot's file (slot 0-5).
std::string xml_file_path(int slot);
// The document a stored file may hold, inflated: about twice the largest a
// save writes (every count at its array's capacity: some 18 MB with some
// 620,000 '<'). A file past either is refused whole before the parser
// builds a tree of it, which a small gzip of empty elements would make
// gigabytes large.
inline constexpr std::size_t kParamFileMaxBytes = 36u << 20;
inline constexpr std::size_t kParamFileMaxMarks = 1250000;
// Writes a slot's file with `document` (the XML text), as the chassis keeps
// a card's stored parameters; the module reads it when the slot starts.
bool store_param_file(int slot, const std::string& document);
// Makes the next save stop after `bytes` compressed bytes, as a power cut
// would; the save reports failure. Negative: no cut.
void set_save_cut(long bytes);
// Compression level of later saves (1-9).
void set_save_level(int level);

}  // namespace r582::chassis
