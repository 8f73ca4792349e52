#include "tests/r582_trc/soak/snmp_face.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/chassis/net/chassis_net.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "tests/r582_trc/soak/snmp_wire.h"

extern char** environ;

namespace r582::soak {
namespace {

constexpr char kCommunity[] = "r582-soak";
constexpr char kStranger[] = "r582-stranger";
constexpr int kClientFd = 3;
constexpr std::uint64_t kTold = 20;  // failures named one by one, per kind

struct Face {
    SnmpFaceSetup setup;
    int fd = -1, port = 0;
    pid_t pid = -1;
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::uint32_t next_seq = 0;
    std::map<std::uint32_t, std::optional<wire::Answer>> waiting;
    std::map<std::uint32_t, std::string> strangers;  // out, by seq: the cell asked
    std::uint64_t requests = 0, timeouts = 0, unanswered = 0;
    std::uint64_t stranger_sent = 0, stranger_silent = 0, stranger_answered = 0;
    std::int64_t longest_ms = 0;
    int silent_in_a_row = 0;  // three: the agent is taken for gone, the rest fail at once
};
Face g_face;

std::atomic<std::uint16_t> g_callers{0};
std::uint16_t caller() {
    thread_local const std::uint16_t me = ++g_callers;
    return me;
}

std::string oid_text(const std::vector<std::uint32_t>& oid) {
    std::string s;
    for (std::uint32_t v : oid) s += "." + std::to_string(v);
    return s;
}

std::string seconds(std::int64_t ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", double(ms) / 1000);
    return b;
}

void reader() {
    pthread_setname_np(pthread_self(), "snmp answers");
    std::string buf(65536, '\0');
    for (;;) {
        const ssize_t n = recv(g_face.fd, buf.data(), buf.size(), 0);
        wire::Answer a;
        std::string failed;  // told after the lock: fail() takes the output's
        {
            std::lock_guard lk(g_face.mu);
            if (n <= 0) {
                g_face.closed = true;
                g_face.cv.notify_all();
                return;
            }
            if (!wire::decode(buf.data(), std::size_t(n), &a)) {
                failed = "SNMP client: an answer of " + std::to_string(n) + " bytes unreadable";
            } else if (auto s = g_face.strangers.find(a.seq); s != g_face.strangers.end()) {
                if (a.outcome == wire::kAnswered) {
                    if (++g_face.stranger_answered <= kTold)
                        failed = "SNMP: the agent answered a get of " + s->second +
                                 " with the wrong community";
                } else if (a.outcome == wire::kNoAnswer) {
                    ++g_face.stranger_silent;
                } else {
                    failed =
                        "SNMP client: the wrong-community get of " + s->second + " was not sent";
                }
                g_face.strangers.erase(s);
            } else if (auto w = g_face.waiting.find(a.seq); w != g_face.waiting.end()) {
                w->second = a;
            }
            g_face.cv.notify_all();
        }
        if (!failed.empty()) g_face.setup.fail(failed);
    }
}

// Sends one request and waits for its answer: the client gives up after
// the bound in real time; this side waits a little longer in case the
// client itself went away.
std::optional<wire::Answer> ask(wire::Request r, std::int64_t* took) {
    const std::int64_t t0 = plat::now_ms();
    std::unique_lock lk(g_face.mu);
    r.seq = ++g_face.next_seq;
    r.caller = caller();
    g_face.waiting[r.seq];
    ++g_face.requests;
    const std::string m = wire::encode(r);
    if (g_face.silent_in_a_row >= 3 || g_face.closed ||
        send(g_face.fd, m.data(), m.size(), MSG_NOSIGNAL) != ssize_t(m.size())) {
        g_face.waiting.erase(r.seq);
        ++g_face.unanswered;
        *took = -1;
        return std::nullopt;
    }
    const auto wait = std::chrono::nanoseconds(
        plat::real_span_ns((g_face.setup.bound_ms * 5 / 4 + 5000) * 1000000));
    g_face.cv.wait_for(lk, wait,
                       [&] { return g_face.closed || g_face.waiting[r.seq].has_value(); });
    std::optional<wire::Answer> a = g_face.waiting[r.seq];
    g_face.waiting.erase(r.seq);
    *took = plat::now_ms() - t0;
    g_face.longest_ms = std::max(g_face.longest_ms, *took);
    if (*took > g_face.setup.try_ms) ++g_face.timeouts;
    if (!a || a->outcome != wire::kAnswered) {
        ++g_face.unanswered;
        ++g_face.silent_in_a_row;
        return std::nullopt;
    }
    g_face.silent_in_a_row = 0;
    return a;
}

void no_answer(const char* what, const std::vector<std::uint32_t>& oid, std::int64_t took) {
    std::uint64_t n;
    {
        std::lock_guard lk(g_face.mu);
        n = g_face.unanswered;
    }
    if (n > kTold) return;
    const std::string head = std::string("SNMP: a ") + what + " of " + oid_text(oid);
    if (took < 0)
        g_face.setup.fail(head + " not sent: the client is gone or the agent answered none of" +
                          " the last three requests");
    else
        g_face.setup.fail(head + " got no answer from the agent in " + seconds(took) + " (bound " +
                          seconds(g_face.setup.bound_ms) + ")");
}

}  // namespace

bool start_snmp_face(const SnmpFaceSetup& s, std::string* err) {
    g_face.setup = s;
    g_face.port = chassis::start_snmp_agent({s.dir + "/snmp-agent", 0, kCommunity}, err);
    if (!g_face.port) return false;
    const std::string log = s.dir + "/snmp-client.log", state = s.dir + "/snmp-client",
                      agent = "udp:127.0.0.1:" + std::to_string(g_face.port),
                      fd = std::to_string(kClientFd),
                      wait = std::to_string(plat::real_span_ns(s.bound_ms * 1000000) / 1000000 + 1);
    plat::make_dirs(state);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        *err = "no socket pair for the SNMP client";
        return false;
    }
    const char* argv[] = {s.client.c_str(), "--fd",     fd.c_str(),    "--agent", agent.c_str(),
                          "--community",    kCommunity, "--stranger",  kStranger, "--wait-ms",
                          wait.c_str(),     "--state",  state.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, sv[1], kClientFd);
    const int rc =
        posix_spawn(&g_face.pid, s.client.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(sv[1]);
    if (rc != 0) {
        close(sv[0]);
        *err = "cannot start " + s.client;
        return false;
    }
    g_face.fd = sv[0];
    std::thread(reader).detach();
    return true;
}

chassis::SnmpResult snmp_face_get(const std::vector<std::uint32_t>& oid) {
    chassis::SnmpResult out{chassis::SNMP_ERR_GEN, oid, 0, 0, {}};
    wire::Request r;
    r.kind = wire::kGet;
    r.oid = oid;
    std::int64_t took = 0;
    const auto a = ask(r, &took);
    if (!a) {
        no_answer("get", oid, took);
        return out;
    }
    if (!get_result(*a, oid, &out))
        g_face.setup.fail("SNMP: the agent answered a get of " + oid_text(oid) +
                          " with a value of type " + std::to_string(a->vtype));
    return out;
}

int snmp_face_set(const std::vector<std::uint32_t>& oid, std::uint8_t type, const void* value,
                  std::size_t len) {
    wire::Request r;
    r.kind = wire::kSet;
    r.type = type;
    r.oid = oid;
    if (type == chassis::SNMP_ASN_INTEGER) {
        // The caller's long (or a 32-bit value), as the 32 bits the wire carries.
        std::int64_t v = 0;
        if (len == sizeof(long))
            v = *static_cast<const long*>(value);
        else if (len == 4)
            v = *static_cast<const std::int32_t*>(value);
        wire::Out o;
        o.u32(std::uint32_t(v));
        r.value = o.str();
    } else {
        r.value.assign(static_cast<const char*>(value), len);
    }
    std::int64_t took = 0;
    const auto a = ask(r, &took);
    if (!a) {
        no_answer("set", oid, took);
        return chassis::SNMP_ERR_GEN;
    }
    return int(a->errstat);
}

void snmp_face_stranger(const std::vector<std::uint32_t>& oid) {
    wire::Request r;
    r.kind = wire::kStrangerGet;
    r.oid = oid;
    std::lock_guard lk(g_face.mu);
    r.seq = ++g_face.next_seq;
    r.caller = caller();
    const std::string m = wire::encode(r);
    if (g_face.closed || send(g_face.fd, m.data(), m.size(), MSG_NOSIGNAL) != ssize_t(m.size()))
        return;
    g_face.strangers[r.seq] = oid_text(oid);
    ++g_face.stranger_sent;
}

void stop_snmp_face() {
    if (g_face.pid < 0) return;
    std::string out;
    std::vector<std::string> more;
    {
        std::unique_lock lk(g_face.mu);
        const auto wait = std::chrono::nanoseconds(
            plat::real_span_ns((g_face.setup.bound_ms * 5 / 4 + 5000) * 1000000));
        g_face.cv.wait_for(lk, wait, [] { return g_face.closed || g_face.strangers.empty(); });
        if (!g_face.strangers.empty())
            out = "SNMP client: " + std::to_string(g_face.strangers.size()) +
                  " wrong-community gets have no outcome after the bound (" +
                  g_face.strangers.begin()->second + " first)";
        if (g_face.unanswered > kTold)
            more.push_back("SNMP: " + std::to_string(g_face.unanswered - kTold) +
                           " more requests got no answer");
        if (g_face.stranger_answered > kTold)
            more.push_back("SNMP: the agent answered " +
                           std::to_string(g_face.stranger_answered - kTold) +
                           " more gets of the wrong community");
    }
    if (!out.empty()) g_face.setup.fail(out);
    for (const auto& m : more) g_face.setup.fail(m);
    shutdown(g_face.fd, SHUT_WR);
    int st = 0;
    pid_t got = 0;
    for (int i = 0; i < 300 && (got = waitpid(g_face.pid, &st, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (got != g_face.pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::string why = got != g_face.pid ? std::string("did not end")
                          : WIFSIGNALED(st) ? "ended by signal " + std::to_string(WTERMSIG(st))
                                            : "exited with " + std::to_string(WEXITSTATUS(st));
        g_face.setup.fail("SNMP client " + why + " (see " + g_face.setup.dir + "/snmp-client.log)");
        if (got != g_face.pid) kill(g_face.pid, SIGKILL);
    }
    g_face.pid = -1;
}

std::string snmp_face_summary() {
    std::lock_guard lk(g_face.mu);
    char b[512];
    std::snprintf(
        b, sizeof b,
        "SNMP through the agent (UDP 127.0.0.1:%d): %llu requests, %llu unanswered within %s, %llu "
        "past "
        "the client's %s timeout, longest %s; wrong community: %llu gets, %llu unanswered as they "
        "must be, "
        "%llu answered",
        g_face.port, static_cast<unsigned long long>(g_face.requests),
        static_cast<unsigned long long>(g_face.unanswered), seconds(g_face.setup.bound_ms).c_str(),
        static_cast<unsigned long long>(g_face.timeouts), seconds(g_face.setup.try_ms).c_str(),
        seconds(g_face.longest_ms).c_str(), static_cast<unsigned long long>(g_face.stranger_sent),
        static_cast<unsigned long long>(g_face.stranger_silent),
        static_cast<unsigned long long>(g_face.stranger_answered));
    return b;
}

}  // namespace r582::soak
