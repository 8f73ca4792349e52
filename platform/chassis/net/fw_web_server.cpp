// The stand-in's web server on the network: every request goes to
// web_request on the server's single worker, so the card module's form
// handler never runs twice at once. The form handler is reached only by a
// POST whose Host, and Origin when sent, name this server: a page of
// another site the operator's browser opens can neither set nor read a card.
// The stand-in's names first: the server's system headers define some of
// them as macros.
#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/net/chassis_net.h"

#include <httplib.h>

#include <cctype>
#include <mutex>
#include <thread>

namespace r582::chassis {
namespace {

std::mutex g_mu;
std::unique_ptr<httplib::Server> g_server;
std::thread g_thread;

int g_port = 0;

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Whether a request names this server: the Host it was sent to, and the
// Origin of the page that sent it.
bool ours(const httplib::Request& req) {
    std::string p = ":" + std::to_string(g_port);
    std::string host = lower(req.get_header_value("Host"));
    if (host != "127.0.0.1" + p && host != "localhost" + p) return false;
    if (!req.has_header("Origin")) return true;
    std::string origin = lower(req.get_header_value("Origin"));
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

void refuse(httplib::Response& res, int status, const char* text) {
    res.status = status;
    res.set_content(text, "text/plain");
}

void serve(const httplib::Request& req, httplib::Response& res) {
    if (!ours(req)) return refuse(res, 403, "Forbidden\n");
    std::vector<std::pair<std::string, std::string>> fields;
    if (req.path.rfind("/goform/", 0) == 0) {
        // Sets change the card: only a form's POST, its fields in the body.
        if (req.method != "POST") {
            res.set_header("Allow", "POST");
            return refuse(res, 405, "Method Not Allowed\n");
        }
        if (lower(req.get_header_value("Content-Type")).rfind("application/x-www-form-urlencoded", 0) != 0)
            return refuse(res, 415, "Unsupported Media Type\n");
        httplib::Params body;
        httplib::detail::parse_query_text(req.body, body);
        fields.assign(body.begin(), body.end());
    } else {
        if (req.method != "GET") {
            res.set_header("Allow", "GET");
            return refuse(res, 405, "Method Not Allowed\n");
        }
        fields.assign(req.params.begin(), req.params.end());
    }
    WebResponse w = web_request(req.path, fields);
    res.status = w.status;
    res.set_content(w.body, w.type.c_str());
}

}  // namespace

int start_web_server(int port, std::string* err) {
    std::lock_guard lk(g_mu);
    if (g_server) {
        if (err) *err = "the web server runs already";
        return 0;
    }
    auto svr = std::make_unique<httplib::Server>();
    svr->new_task_queue = [] { return new httplib::ThreadPool(1); };
    svr->Get(".*", serve);
    svr->Post(".*", serve);
    int bound = port ? (svr->bind_to_port("127.0.0.1", port) ? port : -1) : svr->bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        if (err) *err = "cannot listen on 127.0.0.1:" + std::to_string(port);
        return 0;
    }
    g_port = bound;
    httplib::Server* s = svr.get();
    g_thread = std::thread([s] { s->listen_after_bind(); });
    g_server = std::move(svr);
    return bound;
}

void stop_web_server() {
    std::lock_guard lk(g_mu);
    if (!g_server) return;
    g_server->stop();
    if (g_thread.joinable()) g_thread.join();
    g_server.reset();
}

}  // namespace r582::chassis
