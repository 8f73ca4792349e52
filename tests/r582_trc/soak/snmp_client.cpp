// The soak's SNMP manager, a process of its own: the SNMP library as the
// system ships it keeps process-wide state without locks (request ids,
// error details), and the soak's process already runs the stand-in's agent
// on that library. One thread here; one session per calling thread of the
// soak (and one with the wrong community beside it), all in flight at once
// through the library's asynchronous single-session calls.
//
//   r582_soak_snmp --fd N --agent udp:127.0.0.1:P --community C --stranger S --wait-ms W
//                  --state DIR
//
// Requests come on fd N (snmp_wire.h); each gets its answer, or "no
// answer" once W real ms passed without one. Ends at the end of fd N,
// dropping what is still in flight.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/r582_trc/soak/snmp_wire.h"

namespace {

using namespace r582::soak;

struct Config {
    int fd = -1;
    std::string agent, community, stranger, state;
    long wait_ms = 0;
};

struct Pending {
    wire::Answer answer;
    bool done = false;
};
std::map<std::uint32_t, std::unique_ptr<Pending>> g_pending;  // by seq

void* open_session(const Config& c, const std::string& community) {
    netsnmp_session s;
    snmp_sess_init(&s);
    s.version = SNMP_VERSION_2c;
    std::string peer = c.agent;
    s.peername = peer.data();
    std::string comm = community;
    s.community = reinterpret_cast<u_char*>(comm.data());
    s.community_len = comm.size();
    // One try, waited for as long as the soak's bound: the soak counts a
    // slow answer as a timeout itself, and a resent set would land again
    // after its answer.
    s.timeout = c.wait_ms * 1000;
    s.retries = 0;
    return snmp_sess_open(&s);  // copies what it keeps
}

int answered(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
    auto* p = static_cast<Pending*>(magic);
    wire::Answer& a = p->answer;
    p->done = true;
    if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !pdu) {
        a.outcome = op == NETSNMP_CALLBACK_OP_TIMED_OUT ? wire::kNoAnswer : wire::kNotSent;
        return 1;
    }
    a.outcome = wire::kAnswered;
    a.errstat = std::uint32_t(pdu->errstat);
    a.errindex = std::uint32_t(pdu->errindex);
    if (const netsnmp_variable_list* v = pdu->variables) {
        a.vtype = v->type;
        if (v->type == ASN_INTEGER && v->val.integer) a.integer = std::int32_t(*v->val.integer);
        if (v->type == ASN_OCTET_STR && v->val.string)
            a.text.assign(reinterpret_cast<const char*>(v->val.string), v->val_len);
    }
    return 1;
}

netsnmp_pdu* make_pdu(const wire::Request& r) {
    netsnmp_pdu* pdu = snmp_pdu_create(r.kind == wire::kSet ? SNMP_MSG_SET : SNMP_MSG_GET);
    std::vector<oid> name(r.oid.begin(), r.oid.end());
    if (r.kind != wire::kSet) {
        snmp_add_null_var(pdu, name.data(), name.size());
    } else if (r.type == ASN_INTEGER) {
        // An INTEGER is 32 bits on the wire.
        std::uint32_t u = 0;
        for (std::size_t i = 0; i < 4 && i < r.value.size(); ++i)
            u |= std::uint32_t(std::uint8_t(r.value[i])) << (8 * i);
        long v = std::int32_t(u);
        snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &v, sizeof v);
    } else {
        snmp_pdu_add_variable(pdu, name.data(), name.size(), r.type, r.value.data(),
                              r.value.size());
    }
    return pdu;
}

void send_answer(int fd, const wire::Answer& a) {
    const std::string m = wire::encode(a);
    [[maybe_unused]] auto n = send(fd, m.data(), m.size(), MSG_NOSIGNAL);
}

bool parse(int argc, char** argv, Config* c) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--fd")
            c->fd = std::atoi(v.c_str());
        else if (a == "--agent")
            c->agent = v;
        else if (a == "--community")
            c->community = v;
        else if (a == "--stranger")
            c->stranger = v;
        else if (a == "--wait-ms")
            c->wait_ms = std::atol(v.c_str());
        else if (a == "--state")
            c->state = v;
        else
            return false;
    }
    return argc % 2 == 1 && c->fd >= 0 && !c->agent.empty() && !c->community.empty() &&
           !c->stranger.empty() && !c->state.empty() && c->wait_ms > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    if (!parse(argc, argv, &cfg)) {
        std::fprintf(stderr,
                     "usage: r582_soak_snmp --fd N --agent ADDR --community C --stranger S "
                     "--wait-ms W --state DIR\n");
        return 2;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // No configuration or MIB files (the soak asks by number), and what the
    // library keeps below the run's folder.
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, cfg.state.c_str());
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    setenv("MIBS", "", 1);
    init_snmp("r582soakclient");

    std::map<std::uint32_t, void*> sessions;  // by caller * 2 + (wrong community)
    std::vector<char> buf(65536);
    for (bool open = true; open;) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(cfg.fd, &fds);
        int nfds = cfg.fd + 1, block = 1;
        timeval tv{0, 100000};
        for (auto& [k, s] : sessions) snmp_sess_select_info(s, &nfds, &fds, &tv, &block);
        // Never longer than this between looks at the sessions' timeouts.
        if (block || tv.tv_sec > 0 || tv.tv_usec > 100000) tv = {0, 100000};
        const int n = select(nfds, &fds, nullptr, nullptr, &tv);
        if (n < 0) continue;
        if (FD_ISSET(cfg.fd, &fds)) {
            const ssize_t got = recv(cfg.fd, buf.data(), buf.size(), 0);
            wire::Request r;
            if (got <= 0) {
                open = false;  // the soak is done
            } else if (!wire::decode(buf.data(), std::size_t(got), &r)) {
                std::fprintf(stderr, "r582_soak_snmp: a request of %zd bytes unreadable\n", got);
            } else {
                const bool stranger = r.kind == wire::kStrangerGet;
                const std::uint32_t key = std::uint32_t(r.caller) * 2 + stranger;
                void* s = sessions.count(key)
                              ? sessions[key]
                              : open_session(cfg, stranger ? cfg.stranger : cfg.community);
                if (s) sessions[key] = s;
                auto p = std::make_unique<Pending>();
                p->answer.seq = r.seq;
                netsnmp_pdu* pdu = make_pdu(r);
                if (!s || !snmp_sess_async_send(s, pdu, answered, p.get())) {
                    snmp_free_pdu(pdu);
                    send_answer(cfg.fd, p->answer);  // outcome: not sent
                } else {
                    g_pending[r.seq] = std::move(p);
                }
            }
        }
        for (auto& [k, s] : sessions) {
            if (n > 0) snmp_sess_read(s, &fds);
            snmp_sess_timeout(s);
        }
        for (auto it = g_pending.begin(); it != g_pending.end();) {
            if (!it->second->done) {
                ++it;
                continue;
            }
            send_answer(cfg.fd, it->second->answer);
            it = g_pending.erase(it);
        }
    }
    for (auto& [k, s] : sessions) snmp_sess_close(s);
    snmp_shutdown("r582soakclient");
    return 0;
}
