// The soak's SNMP face: the stand-in's agent on 127.0.0.1 and the soak's
// SNMP client process (snmp_client.cpp) asking it over UDP, each calling
// thread on a session of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/chassis/chassis_sim.h"
#include "tests/r582_trc/soak/snmp_wire.h"

namespace r582::soak {

struct SnmpFaceSetup {
    std::string dir;            // the agent's folder and the client's log
    std::string client;         // the client program
    std::int64_t bound_ms = 0;  // virtual: every answer comes within it
    std::int64_t try_ms = 0;    // virtual: a client's timeout, counted when passed
    std::function<void(const std::string&)> fail;
};
// Starts the agent (the module's tables registered) and the client.
bool start_snmp_face(const SnmpFaceSetup& s, std::string* err);

// A get and a set through the agent, answered as the in-process table core
// answers: a get's value or exception in error, a set's error status. No
// answer within the bound fails (and gives SNMP_ERR_GEN).
chassis::SnmpResult snmp_face_get(const std::vector<std::uint32_t>& oid);
int snmp_face_set(const std::vector<std::uint32_t>& oid, std::uint8_t type, const void* value,
                  std::size_t len);
// An agent's answer to a get as the in-process table core gives it: the
// value, or in `error` the error status or the exception (no such object,
// instance, end of the view). False for a value type no get answers with.
inline bool get_result(const wire::Answer& a, const std::vector<std::uint32_t>& oid, chassis::SnmpResult* out) {
    *out = {chassis::SNMP_ERR_GEN, oid, 0, 0, {}};
    if (a.errstat != 0) out->error = int(a.errstat);
    else if (a.vtype == chassis::SNMP_ASN_INTEGER) *out = {chassis::SNMP_OK, oid, R582_SNMP_INTEGER, long(a.integer), {}};
    else if (a.vtype == chassis::SNMP_ASN_OCTETS) *out = {chassis::SNMP_OK, oid, R582_SNMP_OCTETS, 0, a.text};
    else if (a.vtype >= chassis::SNMP_NO_SUCH_OBJECT && a.vtype <= chassis::SNMP_END_OF_MIB) out->error = a.vtype;
    else return false;
    return true;
}

// The same get with another community, not waited for: it must get no
// answer (one that comes fails).
void snmp_face_stranger(const std::vector<std::uint32_t>& oid);

// After the last request: waits for the outcome of every wrong-community
// get, then ends the client; fails on one still out or a client that
// did not end cleanly.
void stop_snmp_face();
// The summary's line.
std::string snmp_face_summary();

}  // namespace r582::soak
