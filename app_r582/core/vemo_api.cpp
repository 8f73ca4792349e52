/*
 * Waits that follow a scaled clock, text parsing and IPv4 checks. vemo_inexact_sleep and
 * vemo_do_select take virtual durations, which real_timeval turns into timeouts for select.
 * vemo_parse_net narrows ifconfig output with first_line_with and then field, while vemo_ip_check
 * lets scan_quad read the numbers before it judges the text itself. The buffer given to
 * vemo_initial_random becomes the state behind random(), so it must stay alive for later
 * vemo_random calls.
 */
#include "app_r582/core/vemo_api.h"

#include <fcntl.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/common/clock.h"
#include "platform/common/log.h"
#include "platform/common/runner.h"

R582_REPORT_LEVEL(3);

namespace {

// A wait of `virtual_ns` on the scaled clock, as a relative real timeout.
timeval real_timeval(std::int64_t virtual_ns) {
    // select refuses a negative timeout, so a negative span becomes 0. A real span of
    // 1,500,000,000 ns gives 1 s and 500,000 us; a rest below one microsecond is dropped.
    std::int64_t ns = std::max<std::int64_t>(r582::plat::real_span_ns(virtual_ns), 0);
    timeval tv{};
    tv.tv_sec = time_t(ns / 1000000000);
    tv.tv_usec = suseconds_t((ns % 1000000000) / 1000);
    return tv;
}

// A blank separator yields no empty fields, any other keeps them: "a::b" split on ':' gives "a",
// "" and "b", and an empty line gives one empty field.
std::vector<std::string> fields(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string cur;
    if (sep == ' ') {
        // awk's default splitting: runs of blanks, leading blanks ignored
        for (char c : line) {
            if (c == ' ' || c == '\t') {
                if (!cur.empty()) out.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        if (!cur.empty()) out.push_back(cur);
        return out;
    }
    for (char c : line) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// n counts from 1. A position of 0 or past the end gives an empty string, so calls can be nested
// without checking the outer result.
std::string field(const std::string& line, char sep, std::size_t n) {
    auto f = fields(line, sep);
    return n >= 1 && n <= f.size() ? f[n - 1] : std::string();
}

// The first line of `text` containing `key` (grep -m1), without its newline.
bool first_line_with(const std::string& text, const char* key, std::string& line) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(pos, end - pos);
        if (l.find(key) != std::string::npos) {
            line = l;
            return true;
        }
        pos = end + 1;
    }
    return false;
}

std::string cap100(std::string s) {
    if (s.size() > 99) s.resize(99);
    return s;
}

}  // namespace

void vemo_mssleep(int ms) {
    if (ms <= 0) return;
    r582::plat::sleep_ms(ms);
}

std::uint32_t vemo_check_sum(const std::uint32_t* data, int n) {
    std::uint32_t sum = 0;
    if (!data) return 0;
    for (int i = 0; i < n; ++i) sum += data[i];
    return sum;
}

// Uses select without descriptors as a timer. A signal can end it early, so the wait may be
// shorter than asked.
void vemo_inexact_sleep(unsigned ms) {
    timeval tv = real_timeval(std::int64_t(ms) * 1000000);
    select(0, nullptr, nullptr, nullptr, &tv);
}

// Reads up to the first character that is not a digit: "12ab" gives 12, and text without digits
// gives 0, just like a real zero. Hex needs 0x at the very start, so "0x1F" gives 31 but "-0x10"
// stops at the x and gives 0. Large values wrap, 4294967295 to -1.
int vemo_aton(const char* text) {
    if (!text) {
        LOG_ERR("ERROR CONVERT NULL\n");
        return 0;
    }
    const char* p = text;
    unsigned base = 10;
    bool neg = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else {
        if (*p == '0') ++p;
        if (*p == '-') {
            neg = true;
            ++p;
        }
    }
    std::uint32_t acc = 0;
    for (;; ++p) {
        unsigned d;
        if (*p >= '0' && *p <= '9') d = unsigned(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f') d = unsigned(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F') d = unsigned(*p - 'A' + 10);
        else break;
        acc = acc * base + d;
    }
    return std::int32_t(neg ? 0u - acc : acc);
}

int vemo_set_fl(int fd, int flags) {
    // F_SETFL replaces the status flags as a set, so the current ones are read first; the OR can
    // add flags but not clear one.
    int cur = fcntl(fd, F_GETFL, 0);
    if (cur < 0) {
        LOG_ERR("[tskIpRev] : fcntl F_GETFL error");
        return -1;
    }
    if (fcntl(fd, F_SETFL, cur | flags) < 0) {
        LOG_ERR("[tskIpRev] : fcntl F_SETFL error");
        return -1;
    }
    return 0;
}

void vemo_initial_random(char* state) {
    if (!state) return;
    unsigned seed = unsigned((r582::plat::now_ns() / 1000) % 1000000);
    initstate(seed, state, 16);
}

long vemo_random() { return random(); }

int vemo_parse_net() {
    // The interface listing is filtered here rather than by a pipeline.
    std::string out = r582::plat::runner().run({"ifconfig"}, true).output;
    std::string line, ip, mac, mask;
    if (first_line_with(out, "inet addr", line)) ip = field(field(line, ' ', 2), ':', 2);
    if (first_line_with(out, "HWaddr", line)) mac = field(line, ' ', 5);
    if (first_line_with(out, "Mask", line)) mask = field(field(line, ' ', 4), ':', 2);
    LOG_WRN("** Ip is        %s", cap100(ip).c_str());
    LOG_WRN("** Netmask is   %s", cap100(mask).c_str());
    LOG_WRN("** MAC is       %s", cap100(mac).c_str());
    return 0;
}

// Returns 0 when a descriptor is ready, 1 on timeout or failure. Bits are added without clearing
// the set, so the caller empties it first; on success it holds just the ready descriptors.
int vemo_do_select(const int* fds, fd_set* set, int n, int secs) {
    if (!set) return 1;
    int maxfd = -1;
    for (int i = 0; fds && i < n; ++i) {
        // FD_SET with a number outside this range would write beyond the set.
        if (fds[i] < 0 || fds[i] >= FD_SETSIZE) continue;
        FD_SET(fds[i], set);
        if (fds[i] > maxfd) maxfd = fds[i];
    }
    timeval tv = real_timeval(std::int64_t(secs) * 1000000000 + 1000);
    int rc = select(maxfd + 1, set, nullptr, nullptr, &tv);
    if (rc > 0) return 0;
    if (rc == 0) {
        LOG_WRN("receive no data");
        return 1;
    }
    LOG_ERR("Fail to select");
    return 1;
}

namespace {

// Four numbers separated by dots, read the way "%d.%d.%d.%d" reads them.
int scan_quad(const char* s, long a[4]) {
    int got = 0;
    while (got < 4) {
        while (std::isspace(static_cast<unsigned char>(*s))) ++s;
        bool neg = false;
        if (*s == '+' || *s == '-') neg = *s++ == '-';
        if (!std::isdigit(static_cast<unsigned char>(*s))) break;
        long v = 0;
        while (std::isdigit(static_cast<unsigned char>(*s))) {
            // The value stops growing at nine digits while the rest is still consumed, so a long
            // run cannot overflow and stays far above 255.
            if (v < 100000000) v = v * 10 + (*s - '0');
            ++s;
        }
        a[got++] = neg ? -v : v;
        if (got == 4 || *s != '.') break;
        ++s;
    }
    return got;
}

}  // namespace

// Returns 0 for an acceptable address, else -1. scan_quad tolerates signs, blanks and trailing
// text; the character loop below refuses them, so the later range checks see plain digits and
// exactly three dots.
int vemo_ip_check(const char* text, int kind) {
    if (!text) return -1;
    long a[4] = {0, 0, 0, 0};
    if (scan_quad(text, a) < 4) {
        LOG_ERR("dots nums error!");
        return -1;
    }
    if (text[0] == '0') {
        LOG_ERR("first 0 is not allowed");
        return -1;
    }
    int dots = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '.') {
            if (++dots > 3) {
                LOG_ERR(" %s  too much dots", text);
                return -1;
            }
            if (p[1] == '0' && p[2] != '.' && p[2] != '\0') {
                LOG_ERR(" %s  out of range", text);
                return -1;
            }
        } else if (!std::isdigit(static_cast<unsigned char>(*p))) {
            LOG_ERR(" %s  out of range", text);
            return -1;
        }
    }
    if (a[1] < 0 || a[1] > 255 || a[2] < 0 || a[2] > 255) {
        LOG_ERR("middle sects error %d %d\n", int(a[1]), int(a[2]));
        return -1;
    }
    auto addr = [&] {
        return std::uint32_t(a[0]) << 24 | std::uint32_t(a[1]) << 16 | std::uint32_t(a[2]) << 8 |
               std::uint32_t(a[3]);
    };
    switch (kind) {
    case 0:
        if (a[0] < 1 || a[0] > 223 || a[0] == 127) {
            LOG_ERR("first sects error %d", int(a[0]));
            return -1;
        }
        if (a[3] < 1 || a[3] > 254) {
            LOG_ERR("last sects error %d", int(a[3]));
            return -1;
        }
        return 0;
    case 1: {
        if (a[0] <= 0) return -1;
        std::uint32_t inv = ~addr();
        if ((inv & (inv + 1)) != 0) return -1;
        if (a[3] == 255) return -1;
        return 0;
    }
    case 2:
        // Unlike a host address, this kind admits multicast up to 239 and also 127.
        if (a[0] < 1 || a[0] > 239) {
            LOG_ERR("first sects error %d", int(a[0]));
            return -1;
        }
        if (a[3] < 0 || a[3] > 255) {
            LOG_ERR("last sects error %d", int(a[3]));
            return -1;
        }
        return 0;
    case 3: {
        std::uint32_t v = addr();
        if (a[0] < 224 || a[0] > 239 || a[3] > 255) {
            LOG_ERR("last sects error %d", int(v));
            return -1;
        }
        return 0;
    }
    default:
        LOG_ERR("not support in put type");
        return -1;
    }
}
