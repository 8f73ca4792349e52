#include "platform/common/log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace r582::plat {

std::atomic<int> g_report_level_override{-1};

namespace {
std::mutex g_sink_mu;
LogSink g_sink;
std::mutex g_tee_mu;
std::shared_ptr<const LogSink> g_tee;

// Called without the sink's lock: the tee may take locks of its own that a
// logging thread could hold.
void tee(const std::string& text) {
    std::shared_ptr<const LogSink> t;
    {
        std::lock_guard lk(g_tee_mu);
        t = g_tee;
    }
    if (t) (*t)(text);
}
const char* const kNames[] = {"err", "wrn", "inf", "dbg"};
}  // namespace

void set_log_sink(LogSink sink) {
    std::lock_guard lk(g_sink_mu);
    g_sink = std::move(sink);
}

void set_log_tee(LogSink t) {
    auto p = t ? std::make_shared<const LogSink>(std::move(t)) : nullptr;
    std::lock_guard lk(g_tee_mu);
    g_tee = std::move(p);
}

namespace {

std::string line_text(LogKind kind, const char* file, int line, const char* fmt, va_list ap) {
    char head[256];
    std::snprintf(head, sizeof head, "\"%s\" line %d [%s]: ", file, line, kNames[int(kind)]);
    va_list cp;
    va_copy(cp, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, cp);
    va_end(cp);
    std::string text(head);
    if (n > 0) {
        std::string body(std::size_t(n) + 1, '\0');
        std::vsnprintf(body.data(), body.size(), fmt, ap);
        body.resize(std::size_t(n));
        text += body;
    }
    // Many messages carry their own line end; one is enough.
    if (text.back() != '\n') text += '\n';
    return text;
}

}  // namespace

void log_vwrite(LogKind kind, const char* file, int line, const char* fmt, va_list ap) {
    const std::string text = line_text(kind, file, line, fmt, ap);
    {
        std::lock_guard lk(g_sink_mu);
        if (g_sink) {
            g_sink(text);
        } else {
            std::fputs(text.c_str(), stderr);
        }
    }
    tee(text);
}

void log_last(LogKind kind, const char* file, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = line_text(kind, file, line, fmt, ap);
    va_end(ap);
    tee(text);
    std::fflush(nullptr);
    // Taken in the order a logging thread takes them, and never given back:
    // whatever another thread logs or prints from here on waits for the end.
    g_sink_mu.lock();
    flockfile(stdout);
    flockfile(stderr);
    if (g_sink) g_sink(text);
    else std::fputs(text.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
}

void log_print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[512];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    {
        std::lock_guard lk(g_sink_mu);
        if (g_sink) {
            g_sink(buf);
        } else {
            std::fputs(buf, stdout);
            std::fflush(stdout);
        }
    }
    tee(buf);
}

void log_write(LogKind kind, const char* file, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(kind, file, line, fmt, ap);
    va_end(ap);
}

}  // namespace r582::plat
