// The card's 13 SNMP tables: their column rows and index descriptors, the
// registration with the chassis's agent, the rows of a slot, and the read
// and write wrappers the agent calls. Every value goes through the variable
// layer's SNMP hooks (r582GetVarRemap, r582SetVarRemap); nothing is kept here.
#pragma once

#include <cstdint>
#include <span>

#include "platform/chassis/chassis_fw.h"

// Enterprise number of the chassis's subtree: a setting of the build.
inline constexpr std::uint32_t R582_SNMP_ENTERPRISE_NUMBER = R582_SNMP_ENTERPRISE;
inline constexpr int R582_SNMP_OID_LEN = 13;
inline constexpr int R582_SNMP_TABLES = 13;

// Identifier of table `table`: 1.3.6.1.4.1.E.2.2.1.5030.T.1.
void r582_snmp_table_oid(std::uint32_t table, std::uint32_t (&oid)[R582_SNMP_OID_LEN]);

// One table as the module describes it (tests and the MIB check read these).
struct R582SnmpTable {
    std::uint32_t number;  // T
    const char* name;
    R582SnmpIndex* index;
    std::span<R582SnmpColumn> columns;
};
std::span<const R582SnmpTable> r582_snmp_tables();

void R582_MibRegister();
void r582SnmpVarInit();
void r582SnmpTableIndexInsert(int slot);

// Row insertion, one per table: slot and port 0-based.
void r582CardTableIndexInsert(int slot);
void r582ProgramsnTableIndexInsert(int slot, int port);
void r582ResetTableIndexInsert(int slot);
void r582VideoTableIndexInsert(int slot, int port);
void r582AudioTableIndexInsert(int slot, int port);
void r582TsTableIndexInsert(int slot, int port);
void r582EspassTableIndexInsert(int slot, int port);
void r582VbiTableIndexInsert(int slot, int port);
void r582LogoTableIndexInsert(int slot, int port);
void r582MuxTableIndexInsert(int slot, int row);
void r582PortMuxTableIndexInsert(int slot, int port);
void r582EasTableIndexInsert(int slot, int port);
void r582MultiTableIndexInsert(int slot, int port, int row);

// The agent's wrappers of each table.
#define R582_SNMP_WRAPPERS(t)                                                                                        \
    std::uint8_t* var_r582_##t##_table(R582SnmpColumn* vp, std::uint32_t* name, std::size_t* length, int exact,     \
                                       std::size_t* var_len, R582SnmpWriteFn* write_method);                         \
    int write_r582_##t##_table(int action, std::uint8_t* var_val, std::uint8_t var_val_type, std::size_t var_val_len, \
                               std::uint8_t* statP, std::uint32_t* name, std::size_t name_len);
R582_SNMP_WRAPPERS(card)
R582_SNMP_WRAPPERS(programsn)
R582_SNMP_WRAPPERS(reset)
R582_SNMP_WRAPPERS(video)
R582_SNMP_WRAPPERS(audio)
R582_SNMP_WRAPPERS(ts)
R582_SNMP_WRAPPERS(espass)
R582_SNMP_WRAPPERS(vbi)
R582_SNMP_WRAPPERS(logo)
R582_SNMP_WRAPPERS(mux)
R582_SNMP_WRAPPERS(port_mux)
R582_SNMP_WRAPPERS(eas)
R582_SNMP_WRAPPERS(multiscreen)
#undef R582_SNMP_WRAPPERS

extern R582SnmpIndex r582_card_index, r582_programsn_index, r582_reset_index, r582_video_index, r582_audio_index,
    r582_ts_index, r582_espass_index, r582_vbi_index, r582_logo_index, r582_mux_index, r582_port_mux_index,
    r582_eas_index, r582_multiscreen_index;
