// A build without the network side: the agent and the web server refuse.
#include "platform/chassis/net/chassis_net.h"

namespace r582::chassis {

int start_snmp_agent(const SnmpAgentConfig&, std::string* err) {
    if (err) *err = "this build has no SNMP agent";
    return 0;
}
void stop_snmp_agent() {}
int start_web_server(int, std::string* err, int) {
    if (err) *err = "this build has no web server";
    return 0;
}
void stop_web_server() {}

}  // namespace r582::chassis
