// The stand-in's SNMP agent on the network: a master agent whose only
// handlers are the tables card modules registered, each request answered
// through the stand-in's table core (snmp_get, snmp_next, snmp_set). Every
// call into the agent library runs on the agent's own thread; tables
// registered meanwhile reach it through a queue and a wake-up pipe.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/net/chassis_net.h"
#include "platform/common/fileroot.h"

// Access control: the community lines of the configuration, without the
// access tables themselves on the agent.
extern "C" void init_vacm_config_tokens(void);
extern "C" void init_vacm_conf(void);
extern "C" void init_vacm_snmpd_easy_tokens(void);
// Opens a file log handler's file (exported by the library, not declared).
extern "C" void netsnmp_enable_filelog(netsnmp_log_handler* logh, int dont_zero_log);

namespace r582::chassis {
namespace {

constexpr char kApp[] = "r582chassis";

std::mutex g_mu;
std::thread g_thread;
std::atomic<bool> g_run{false};
int g_wake[2] = {-1, -1};
std::set<std::vector<std::uint32_t>> g_registered;  // agent thread only

std::vector<std::uint32_t> from_net(const oid* name, std::size_t len) {
    std::vector<std::uint32_t> out(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = std::uint32_t(name[i]);
    return out;
}

void put_value(netsnmp_variable_list* var, const SnmpResult& r) {
    if (r.type == R582_SNMP_INTEGER) {
        long v = r.integer;
        snmp_set_var_typed_value(var, ASN_INTEGER, &v, sizeof v);
    } else {
        snmp_set_var_typed_value(var, ASN_OCTET_STR, r.text.data(), r.text.size());
    }
}

bool under(const std::vector<std::uint32_t>& oid, const netsnmp_handler_registration* reg) {
    if (oid.size() < reg->rootoid_len) return false;
    for (std::size_t i = 0; i < reg->rootoid_len; ++i)
        if (oid[i] != reg->rootoid[i]) return false;
    return true;
}

int handle(netsnmp_mib_handler*, netsnmp_handler_registration* reg, netsnmp_agent_request_info* info,
           netsnmp_request_info* requests) {
    for (netsnmp_request_info* req = requests; req; req = req->next) {
        netsnmp_variable_list* var = req->requestvb;
        std::vector<std::uint32_t> name = from_net(var->name, var->name_length);
        switch (info->mode) {
        case MODE_GET: {
            SnmpResult r = snmp_get(name);
            if (r.error == SNMP_OK) put_value(var, r);
            else netsnmp_set_request_error(info, req, r.error == SNMP_NO_SUCH_OBJECT ? SNMP_NOSUCHOBJECT
                                                                                      : SNMP_NOSUCHINSTANCE);
            break;
        }
        case MODE_GETNEXT: {
            SnmpResult r = snmp_next(name);
            // Past this table the agent asks the next registration.
            if (r.error != SNMP_OK || !under(r.oid, reg)) break;
            std::vector<oid> out(r.oid.begin(), r.oid.end());
            snmp_set_var_objid(var, out.data(), out.size());
            put_value(var, r);
            break;
        }
        case MODE_SET_RESERVE1:
        case MODE_SET_ACTION: {
            bool integer = var->type == ASN_INTEGER;
            long v = integer && var->val.integer ? *var->val.integer : 0;
            const void* val = integer ? static_cast<const void*>(&v) : var->val.string;
            std::size_t len = integer ? sizeof v : var->val_len;
            int e = snmp_set(name, var->type, val, len,
                             info->mode == MODE_SET_RESERVE1 ? SnmpSetPhase::check : SnmpSetPhase::apply);
            if (e) netsnmp_set_request_error(info, req, e);
            break;
        }
        default: break;  // reserve2, commit, free and undo have nothing to do
        }
    }
    return SNMP_ERR_NOERROR;
}

// Registers the tables the stand-in knows and the agent not yet (agent thread).
void register_new_tables() {
    for (const SnmpTableInfo& t : snmp_tables()) {
        if (!g_registered.insert(t.oid).second) continue;
        std::vector<oid> root(t.oid.begin(), t.oid.end());
        netsnmp_handler_registration* reg =
            netsnmp_create_handler_registration("r582table", &handle, root.data(), root.size(), HANDLER_CAN_RWRITE);
        if (reg) netsnmp_register_handler(reg);
    }
}

void woken(int fd, void*) {
    char buf[64];
    [[maybe_unused]] auto n = read(fd, buf, sizeof buf);  // one wake-up may stand for several tables
    register_new_tables();
}

// Writes a file only its owner may read (made so before anything is in it).
bool write_private(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    return close(fd) == 0 && ok;
}

// A UDP port of 127.0.0.1 nobody holds now.
int free_udp_port() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

}  // namespace

int start_snmp_agent(const SnmpAgentConfig& cfg, std::string* err) {
    std::lock_guard lk(g_mu);
    if (g_thread.joinable()) {
        if (err) *err = "the agent runs already";
        return 0;
    }
    if (cfg.dir.empty() || plat::make_dirs(cfg.dir) != 0) {
        if (err) *err = "no folder for the agent's state: " + cfg.dir;
        return 0;
    }
    // The community is a secret of the run: only the run's user reads it.
    if (!write_private(cfg.dir + "/" + kApp + ".conf",
                       "# Made by the chassis stand-in for this run.\nrwcommunity " + cfg.community + " 127.0.0.1\n") ||
        !write_private(cfg.dir + "/snmp.conf", "mibs :\n")) {
        if (err) *err = "cannot write the agent's configuration in " + cfg.dir;
        return 0;
    }
    if (pipe(g_wake) != 0) {
        if (err) *err = "no pipe";
        return 0;
    }
    struct Start {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        int port = 0;
        std::string why;
    } start;
    g_run = true;
    g_thread = std::thread([&start, cfg] {
        int port = 0;
        std::string why;
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE, kApp);
        netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 0);
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR, cfg.dir.c_str());
        // The library's own state apart, so it never rewrites the configuration.
        std::string state = cfg.dir + "/state";
        plat::make_dirs(state);
        chmod(state.c_str(), 0700);
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, state.c_str());
        // Warnings and errors only: requests are not logged, so the log
        // stays small however long the run.
        if (netsnmp_log_handler* log = netsnmp_register_loghandler(NETSNMP_LOGHANDLER_FILE, LOG_WARNING)) {
            log->token = strdup((cfg.dir + "/agent.log").c_str());
            netsnmp_enable_filelog(log, 0);
        }
        netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_DONT_LOG_TCPWRAPPERS_CONNECTS, 1);
        // The UDP port below is the agent's only socket: no SMUX listener
        // (which would take TCP 199 on every interface), no AgentX master.
        char no_smux[] = "-smux";
        add_to_init_list(no_smux);
        netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_MASTER, 0);
        // The agent needs no MIB modules: it answers by number.
        std::string mibs = cfg.dir + "/mibs";
        plat::make_dirs(mibs);
        netsnmp_set_mib_directory(mibs.c_str());
        init_agent(kApp);
        init_vacm_config_tokens();
        init_vacm_conf();
        init_vacm_snmpd_easy_tokens();
        init_snmp(kApp);
        // A port asked for, or free ones tried until one binds.
        for (int tries = 0; tries < 8 && !port; ++tries) {
            int p = cfg.port ? cfg.port : free_udp_port();
            std::string spec = "udp:127.0.0.1:" + std::to_string(p);
            netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS, spec.c_str());
            if (p && init_master_agent() == 0) port = p;
            if (cfg.port) break;
        }
        if (!port) why = "cannot listen on 127.0.0.1 (see " + cfg.dir + "/agent.log)";
        else {
            register_readfd(g_wake[0], &woken, nullptr);
            register_new_tables();
        }
        {
            // Notified under the lock: the waiter's Start ends once it sees done.
            std::lock_guard l(start.mu);
            start.done = true;
            start.port = port;
            start.why = why;
            start.cv.notify_all();
        }
        while (port && g_run) agent_check_and_process(1);
        snmp_shutdown(kApp);
    });
    std::unique_lock l(start.mu);
    start.cv.wait(l, [&] { return start.done; });
    if (!start.port) {
        g_run = false;
        l.unlock();
        g_thread.join();
        if (err) *err = start.why;
        return 0;
    }
    // A table registered later wakes the agent to take it.
    set_snmp_table_observer([] {
        char c = 1;
        [[maybe_unused]] auto r = write(g_wake[1], &c, 1);
    });
    return start.port;
}

void stop_snmp_agent() {
    std::lock_guard lk(g_mu);
    if (!g_thread.joinable()) return;
    set_snmp_table_observer(nullptr);
    g_run = false;
    char c = 0;
    [[maybe_unused]] auto r = write(g_wake[1], &c, 1);
    g_thread.join();
}

}  // namespace r582::chassis
