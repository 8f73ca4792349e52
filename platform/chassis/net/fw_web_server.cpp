// The stand-in's web server on the network: every request (query and form
// fields) goes to web_request on the server's single worker, so the card
// module's form handler never runs twice at once.
// The stand-in's names first: the server's system headers define some of
// them as macros.
#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/net/chassis_net.h"

#include <httplib.h>

#include <mutex>
#include <thread>

namespace r582::chassis {
namespace {

std::mutex g_mu;
std::unique_ptr<httplib::Server> g_server;
std::thread g_thread;

void serve(const httplib::Request& req, httplib::Response& res) {
    std::vector<std::pair<std::string, std::string>> fields(req.params.begin(), req.params.end());
    // A form body: its fields as well (the query's come first).
    if (req.method == "POST" &&
        req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
        httplib::Params body;
        httplib::detail::parse_query_text(req.body, body);
        fields.insert(fields.end(), body.begin(), body.end());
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
