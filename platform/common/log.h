// Logging of the card application: one report level per source file; a
// message of kind err, wrn, inf or dbg is written when the level exceeds
// 0, 1, 2 or 3, behind "\"file\" line N [kind]: ". Off levels cost one compare.
//
// Each source file that logs declares its level once:
//   R582_REPORT_LEVEL(3);
#pragma once

#include <atomic>
#include <cstdarg>
#include <functional>
#include <string>

namespace r582::plat {

enum class LogKind { err = 0, wrn = 1, inf = 2, dbg = 3 };

// -1: every file uses its own level; otherwise this level for all files.
extern std::atomic<int> g_report_level_override;

void log_write(LogKind kind, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void log_vwrite(LogKind kind, const char* file, int line, const char* fmt, va_list ap);

// The process's last line, logged whatever the level: once it is out,
// nothing any thread logs or prints to the standard streams comes after
// it. For an end that leaves the other threads running (quick_exit).
void log_last(LogKind kind, const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

// Console print: the text as it stands, without prefix or level, to
// standard output (or the sink when one is set).
void log_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Where finished lines and console prints go (default: standard error and
// standard output). Tests capture with it.
using LogSink = std::function<void(const std::string& line)>;
void set_log_sink(LogSink sink);  // empty sink restores the defaults
// A copy of every finished line and console print, besides where they go
// (the card's console UART on the simulated platform); empty: none.
void set_log_tee(LogSink tee);

inline bool log_on(int file_level, LogKind kind) {
    int o = g_report_level_override.load(std::memory_order_relaxed);
    return (o >= 0 ? o : file_level) > int(kind);
}

}  // namespace r582::plat

#define R582_REPORT_LEVEL(n) [[maybe_unused]] static int r582_report_level = (n)

#define R582_LOG(kind, ...)                                                              \
    do {                                                                                 \
        if (::r582::plat::log_on(r582_report_level, ::r582::plat::LogKind::kind))       \
            ::r582::plat::log_write(::r582::plat::LogKind::kind, __FILE_NAME__, __LINE__, \
                                    __VA_ARGS__);                                         \
    } while (0)

#define LOG_ERR(...) R582_LOG(err, __VA_ARGS__)
#define LOG_WRN(...) R582_LOG(wrn, __VA_ARGS__)
#define LOG_INF(...) R582_LOG(inf, __VA_ARGS__)
#define LOG_DBG(...) R582_LOG(dbg, __VA_ARGS__)
