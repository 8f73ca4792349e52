// The frames each side of the card link refused, as its own log tells: the
// chassis module's console lines and a card process's log lines. What the
// run's summary counts, and what the soak and the whole-card tests hold
// to the faults they made.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace r582::chassis {

struct LinkLine {
    enum Kind { other, refused, reread } kind = other;
    // The refused frame's checksum word as it arrived, where the line gives
    // it: a line fault leaves it as sent.
    bool has_sum = false;
    std::uint32_t sum = 0;
};

namespace link_log_detail {

inline LinkLine refused_with(std::string_view l, std::size_t at, int base) {
    const std::string digits(l.substr(at, 16));
    char* end = nullptr;
    const long long v = std::strtoll(digits.c_str(), &end, base);
    LinkLine r{LinkLine::refused};
    r.has_sum = end != digits.c_str();
    r.sum = std::uint32_t(v);
    return r;
}

// "check err:CALC!=SUM,cnt=N": a file exchange's frame refused for its sum.
inline LinkLine exchange_refusal(std::string_view l) {
    const std::size_t at = l.find("check err:");
    if (at == std::string_view::npos) return {};
    const std::size_t ne = l.find("!=", at);
    return ne == std::string_view::npos ? LinkLine{LinkLine::refused} : refused_with(l, ne + 2, 16);
}

}  // namespace link_log_detail

// A line of the module's console: a card frame refused (checksum, or a
// length out of bounds), a torn card frame read again, or neither.
inline LinkLine chassis_link_line(std::string_view l) {
    using namespace link_log_detail;
    if (l.find("overwritten while read") != std::string_view::npos) return {LinkLine::reread};
    const std::string_view sum = "R582_checkSum error sum:";
    if (std::size_t at = l.find(sum); at != std::string_view::npos) return refused_with(l, at + sum.size(), 16);
    if (l.starts_with("paramLen:") || l.find("R582 paramLen:") != std::string_view::npos) return {LinkLine::refused};
    return exchange_refusal(l);
}

// The line the stand-in writes into the module's console as it stops the
// card processes: a card stopped at once may leave a frame half written,
// which the chassis can then refuse, as after a kill.
inline constexpr std::string_view kCardsStopLine = "r582_chassis: stopping the card processes";
inline bool cards_stop_line(std::string_view l) { return l == kCardsStopLine; }

// A line of a card process's log: a chassis frame refused, or neither.
inline LinkLine card_link_line(std::string_view l) {
    using namespace link_log_detail;
    const std::string_view sum = "checkSum error sum:";
    if (std::size_t at = l.find(sum); at != std::string_view::npos) return refused_with(l, at + sum.size(), 10);
    if (l.find("[err]: paramLen:") != std::string_view::npos) return {LinkLine::refused};
    return exchange_refusal(l);
}

// The module's line as a restarted card's handshake begins ("card N
// detected its sub-card start"): a card killed before it wrote nothing since.
inline bool handshake_line(std::string_view l) {
    return l.starts_with("\xBF\xA8") &&
           l.find("\xBC\xEC\xB2\xE2\xB5\xBD\xD7\xD3\xBF\xA8\xC6\xF4\xB6\xAF") != std::string_view::npos;
}

struct LoggedRefusal {
    std::string where;  // "card-2.log line 948"
    std::string line;
    LinkLine l;
};
// The refusals in the logs of every card process a slot's folder holds
// (card-1.log, card-2.log, ... as the stand-in names them).
inline std::vector<LoggedRefusal> card_log_refusals(const std::string& slot_dir) {
    std::vector<LoggedRefusal> out;
    for (int k = 1;; ++k) {
        const std::string name = "card-" + std::to_string(k) + ".log";
        std::ifstream log(slot_dir + "/" + name);
        if (!log) break;
        int n = 0;
        for (std::string line; std::getline(log, line);) {
            const LinkLine l = card_link_line(line);
            ++n;
            if (l.kind == LinkLine::refused) out.push_back({name + " line " + std::to_string(n), line, l});
        }
    }
    return out;
}

}  // namespace r582::chassis
