// The network side of the stand-in's SNMP agent and web server: both bound
// to 127.0.0.1 only. Built on the host; a build without them refuses to
// start them.
#pragma once

#include <string>

namespace r582::chassis {

struct SnmpAgentConfig {
    std::string dir;        // the agent's configuration and persistent state
    int port = 0;           // UDP port; 0: one the system has free
    std::string community;  // read and write, from 127.0.0.1 only
};
// Starts the agent on its own thread; the port it listens on, or 0 with
// the reason in *err.
int start_snmp_agent(const SnmpAgentConfig& cfg, std::string* err);
void stop_snmp_agent();

// Starts the web server; the TCP port, or 0 with *err. A request not whole
// within read_timeout_ms of its connection is closed.
int start_web_server(int port, std::string* err, int read_timeout_ms = 2000);
void stop_web_server();

}  // namespace r582::chassis
