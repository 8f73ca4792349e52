// Reading the committed fixtures of the parser tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifndef R582_VECTORS
#error "R582_VECTORS must name the fixture folder"
#endif

namespace r582::vectors {

// The fixtures make.sh writes, by kind (H.264 and MPEG-2 without folder and extension).
inline constexpr const char* kTransportStreams[] = {"ts/single.ts", "ts/multi_atsc.ts", "ts/multi_dvb.ts"};
inline constexpr const char* kH264Streams[] = {"baseline", "main",    "high",    "high_cavlc",
                                               "high_hrd", "interlaced", "high10", "high422",
                                               "high444",  "rate15",  "rate10",  "hd1080"};
inline constexpr const char* kMpeg2Streams[] = {"rate1", "rate2", "rate3", "rate4", "rate5",
                                                "rate6", "rate7", "rate8", "interlaced25", "interlaced2997"};

inline std::string path(const std::string& name) { return std::string(R582_VECTORS) + "/" + name; }

inline std::vector<std::uint8_t> read_file(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> read_lines(const std::string& name) {
    std::ifstream in(path(name));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// ffprobe's "flat" output: key=value, string values in double quotes.
inline std::map<std::string, std::string> read_flat(const std::string& name) {
    std::map<std::string, std::string> out;
    for (const auto& line : read_lines(name)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        out[line.substr(0, eq)] = v;
    }
    return out;
}

// One syntax element of a trace_headers log: its name and value.
struct TraceField {
    std::string name;
    long long value;
    int pos;    // bit position in the unit, NAL header included
    int nbits;  // coded length
};
// A trace_headers log cut into units ("Sequence Parameter Set", "Slice Header"...),
// each with its fields in stream order.
struct TraceUnit {
    std::string title;
    std::vector<TraceField> fields;
    long long get(const std::string& n, long long dflt = -999999) const {
        for (const auto& f : fields)
            if (f.name == n) return f.value;
        return dflt;
    }
    const TraceField* field(const std::string& n) const {
        for (const auto& f : fields)
            if (f.name == n) return &f;
        return nullptr;
    }
};
inline std::vector<TraceUnit> read_trace(const std::string& name) {
    std::vector<TraceUnit> out;
    for (const auto& line : read_lines(name)) {
        std::istringstream s(line);
        std::string first;
        s >> first;
        bool pos = !first.empty() && first.find_first_not_of("0123456789") == std::string::npos;
        auto eq = line.rfind(" = ");
        if (pos && eq != std::string::npos) {
            std::string fname, bits;
            s >> fname >> bits;
            if (!out.empty())
                out.back().fields.push_back(
                    {fname, std::stoll(line.substr(eq + 3)), std::stoi(first), int(bits.size())});
        } else if (!line.empty()) {
            out.push_back({line, {}});
        }
    }
    return out;
}

}  // namespace r582::vectors
