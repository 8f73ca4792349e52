// The stand-in's web server on the network. One thread reads every
// connection's request until it is whole, each request within its own
// deadline, so a slow or silent client holds nothing but its socket; whole
// requests go to a few workers that answer them through web_request (which
// serialises the card module's form handler) and close. The form handler
// is reached only by a POST whose Host, and Origin when sent, name this
// server, each given once: a page of another site the operator's browser opens can neither
// set nor read a card.
#include "platform/chassis/net/chassis_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/chassis/chassis_sim.h"

namespace r582::chassis {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 4;
constexpr std::size_t kMaxConnections = 64;  // beyond: the oldest waiting one is dropped
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxBody = 256 * 1024;
constexpr int kWriteTimeoutMs = 2000;

struct Request {
    std::string method, path, query, body;
    std::map<std::string, std::string> headers;  // names in lower case
};

struct Conn {
    int fd;
    std::string in;
    Clock::time_point deadline;
    bool head = false;  // whole and parsed into req
    Request req{};
    std::size_t body = 0;  // its Content-Length, once the head is whole
};

struct Server {
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    int port = 0;
    int read_timeout_ms = 0;
    bool stop = false;  // under mu
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Conn> jobs;  // whole requests (under mu)
    std::thread io;
    std::vector<std::thread> workers;
};

std::mutex g_mu;
std::unique_ptr<Server> g_server;

void send_all(int fd, const std::string& data) {
    for (std::size_t at = 0; at < data.size();) {
        ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += std::size_t(n);
    }
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
    }
}

void answer(int fd, int status, const std::string& type, const std::string& body, const char* extra = "") {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n" + extra + "\r\n";
    send_all(fd, head + body);
}

void refuse(int fd, int status, const char* extra = "") {
    answer(fd, status, "text/plain", std::string(reason(status)) + "\n", extra);
}

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string url_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else out += s[i];
    }
    return out;
}

void parse_fields(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t amp = text.find('&', at);
        std::string pair = text.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            out.emplace_back(url_decode(pair.substr(0, eq)), eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1)));
        }
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
}

// The head of a request; false when it is no HTTP request, or when it
// names its host, origin or length twice (in any spelling of the name):
// the one it is checked on could be another than the one acted on.
bool parse_head(const std::string& in, std::size_t head_end, Request& r) {
    std::size_t eol = in.find("\r\n");
    std::string line = in.substr(0, eol);
    std::size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || b == a || line.compare(b + 1, 5, "HTTP/") != 0) return false;
    r.method = line.substr(0, a);
    std::string target = line.substr(a + 1, b - a - 1);
    std::size_t q = target.find('?');
    r.path = url_decode(target.substr(0, q));
    if (q != std::string::npos) r.query = target.substr(q + 1);
    for (std::size_t at = eol + 2; at < head_end;) {
        std::size_t e = in.find("\r\n", at);
        std::string h = in.substr(at, e - at);
        at = e + 2;
        std::size_t colon = h.find(':');
        if (colon == std::string::npos || colon == 0 || h.find_first_of(" \t") < colon) return false;
        std::string v = h.substr(colon + 1);
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of(" \t") + 1);
        std::string name = lower(h.substr(0, colon));
        bool once = name == "host" || name == "origin" || name == "content-length";
        if (!r.headers.emplace(name, v).second && once) return false;
    }
    return true;
}

std::string header(const Request& r, const char* name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "" : it->second;
}

// Whether a request names this server: the Host it was sent to, and the
// Origin of the page that sent it.
bool ours(const Request& r, int port) {
    std::string p = ":" + std::to_string(port);
    std::string host = lower(header(r, "host"));
    if (host != "127.0.0.1" + p && host != "localhost" + p) return false;
    auto it = r.headers.find("origin");
    if (it == r.headers.end()) return true;
    std::string origin = lower(it->second);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

void serve(Server& s, Conn& c) {
    Request& r = c.req;
    r.body = c.in.substr(c.in.find("\r\n\r\n") + 4, c.body);
    if (!ours(r, s.port)) return refuse(c.fd, 403);
    std::vector<std::pair<std::string, std::string>> fields;
    if (r.path.rfind("/goform/", 0) == 0) {
        // Sets change the card: only a form's POST, its fields in the body.
        if (r.method != "POST") return refuse(c.fd, 405, "Allow: POST\r\n");
        if (lower(header(r, "content-type")).rfind("application/x-www-form-urlencoded", 0) != 0)
            return refuse(c.fd, 415);
        parse_fields(r.body, fields);
    } else {
        if (r.method != "GET") return refuse(c.fd, 405, "Allow: GET\r\n");
        parse_fields(r.query, fields);
    }
    WebResponse w = web_request(r.path, fields);
    answer(c.fd, w.status, w.type, w.body);
}

void work(Server& s) {
    for (;;) {
        Conn c;
        {
            std::unique_lock lk(s.mu);
            s.cv.wait(lk, [&] { return s.stop || !s.jobs.empty(); });
            if (s.jobs.empty()) return;
            c = std::move(s.jobs.front());
            s.jobs.pop_front();
        }
        timeval tv{kWriteTimeoutMs / 1000, (kWriteTimeoutMs % 1000) * 1000};
        setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        serve(s, c);
        shutdown(c.fd, SHUT_WR);
        close(c.fd);
    }
}

// The state of a connection's request read so far: 0 not whole yet, 1
// whole (its head in c.req, its body's length in c.body), else the status
// it is refused with.
int whole(Conn& c) {
    std::size_t head_end = c.in.find("\r\n\r\n");
    if (head_end == std::string::npos) return c.in.size() > kMaxHead ? 431 : 0;
    if (!c.head) {
        if (head_end > kMaxHead) return 431;
        if (!parse_head(c.in, head_end, c.req) || c.req.headers.count("transfer-encoding")) return 400;
        auto length = c.req.headers.find("content-length");
        if (length != c.req.headers.end()) {
            // Digits only: "5, 5" is a repeat too.
            const std::string& n = length->second;
            if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return 400;
            if (n.size() > 7 || std::stoul(n) > kMaxBody) return 413;
            c.body = std::stoul(n);
        }
        c.head = true;
    }
    return c.in.size() >= head_end + 4 + c.body ? 1 : 0;
}

void drop(Conn& c, int status) {
    if (status) refuse(c.fd, status);
    close(c.fd);
}

// Accepts and reads connections until stopped; hands whole requests on.
void io_loop(Server& s) {
    std::vector<Conn> conns;
    for (;;) {
        Clock::time_point now = Clock::now();
        int timeout = -1;
        for (const Conn& c : conns) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
            timeout = timeout < 0 ? int(std::max<long long>(ms, 0)) : std::min(timeout, int(std::max<long long>(ms, 0)));
        }
        std::vector<pollfd> fds = {{s.listen_fd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
        for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        now = Clock::now();
        std::vector<Conn> keep;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            Conn& c = conns[i];
            if (fds[i + 2].revents) {
                char buf[4096];
                ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    close(c.fd);
                    continue;
                }
                c.in.append(buf, std::size_t(n));
                int st = whole(c);
                if (st == 1) {
                    int flags = fcntl(c.fd, F_GETFL);
                    fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
                    std::lock_guard lk(s.mu);
                    s.jobs.push_back(std::move(c));
                    s.cv.notify_one();
                    continue;
                }
                if (st) {
                    drop(c, st);
                    continue;
                }
            }
            // A request not whole by its deadline is given up, however
            // steadily its bytes trickle in.
            if (now >= c.deadline) {
                drop(c, 408);
                continue;
            }
            keep.push_back(std::move(c));
        }
        conns = std::move(keep);
        if (fds[0].revents) {
            for (;;) {
                int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                if (conns.size() >= kMaxConnections) {
                    auto oldest = std::min_element(conns.begin(), conns.end(),
                                                   [](const Conn& a, const Conn& b) { return a.deadline < b.deadline; });
                    drop(*oldest, 0);
                    conns.erase(oldest);
                }
                conns.push_back({fd, {}, now + std::chrono::milliseconds(s.read_timeout_ms)});
            }
        }
    }
    for (Conn& c : conns) close(c.fd);
}

}  // namespace

int start_web_server(int port, std::string* err, int read_timeout_ms) {
    std::lock_guard lk(g_mu);
    if (g_server) {
        if (err) *err = "the web server runs already";
        return 0;
    }
    auto s = std::make_unique<Server>();
    s->read_timeout_ms = read_timeout_ms > 0 ? read_timeout_ms : 2000;
    s->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    int one = 1;
    socklen_t n = sizeof a;
    if (s->listen_fd < 0 || setsockopt(s->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(s->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s->listen_fd, 64) != 0 ||
        getsockname(s->listen_fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 ||
        pipe2(s->wake, O_CLOEXEC) != 0) {
        if (err) *err = "cannot listen on 127.0.0.1:" + std::to_string(port);
        if (s->listen_fd >= 0) close(s->listen_fd);
        return 0;
    }
    s->port = ntohs(a.sin_port);
    Server* sp = s.get();
    s->io = std::thread([sp] { io_loop(*sp); });
    for (int i = 0; i < kWorkers; ++i) s->workers.emplace_back([sp] { work(*sp); });
    g_server = std::move(s);
    return g_server->port;
}

void stop_web_server() {
    std::lock_guard lk(g_mu);
    if (!g_server) return;
    Server& s = *g_server;
    char c = 0;
    [[maybe_unused]] auto w = write(s.wake[1], &c, 1);
    s.io.join();
    {
        std::lock_guard l(s.mu);
        s.stop = true;
        s.cv.notify_all();
    }
    for (std::thread& t : s.workers) t.join();
    for (Conn& j : s.jobs) close(j.fd);
    close(s.listen_fd);
    close(s.wake[0]);
    close(s.wake[1]);
    g_server.reset();
}

}  // namespace r582::chassis
