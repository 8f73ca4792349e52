// Fuzz target: transport stream packets through the PAT, PMT and SDT steps,
// and sections (given directly, or starting in the packets) with their CRC
// made good, so that the table bodies are parsed. Each section is also
// compared with an independent PSI library where the two must agree; a
// difference stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_r582/ts_parse/ts_parse.h"
#include "tests/app_r582/ts_parse/psi_compare.h"

namespace {

using namespace r582::psi_test;

void packets(const std::uint8_t* data, std::size_t size) {
    TsInfoBox info;
    for (std::size_t off = 0; off + 188 <= size; off += 188) {
        TsPkt pkt{};
        pkt.buf = data + off;
        tsParsePATFunction(info.get(), &pkt);
        tsParsePMTFunction(info.get(), &pkt);
        tsParseSDTFunction(info.get(), &pkt);
    }
}

// The bytes as a section of kind k, lengths as they come: only the table id
// and the CRC are made to fit.
void raw_section(Kind k, const std::uint8_t* data, std::size_t size) {
    Bytes s(data, data + (size > 4096 ? 4096 : size));
    if (s.empty()) return;
    s[0] = table_id_of(k);
    fix_crc(s);
    const int len = int(s.size());
    const std::uint16_t ext = len >= 5 ? std::uint16_t(s[3] << 8 | s[4]) : 0;
    if (k == Kind::pat) {
        TsInfoBox info;
        tsParsePatDetail(info.get(), s.data(), len);
    } else if (k == Kind::pmt) {
        ProgInfo prog{};
        prog.program_number = ext;
        tsParsePmtDetail(&prog, s.data(), len);
        if (prog.esCount > 0)
            ac3DescrptorTag(prog.esList[0].descriptor, prog.esList[0].stream_type, prog.esList[0].descriptor_len);
        for (auto& e : prog.esList) {
            DescrptorTag(e.descriptor, e.descriptor_len);
            std::free(e.descriptor);
        }
    } else {
        TsInfoBox info;
        info->tsid = ext;
        // Programmes named by the first service ids, so names are read.
        for (int i = 0; i < 4 && 11 + 5 * i + 1 < len; i++)
            info->progList[info->progCount++].program_number = std::uint16_t(s[11 + 5 * i] << 8 | s[12 + 5 * i]);
        tsParseSdtDetail(info.get(), s.data(), len);
    }
}

void sections(const std::uint8_t* data, std::size_t size) {
    for (Kind k : kKinds) {
        raw_section(k, data, size);
        std::string d = compare_section(k, normalise(k, data, size));
        if (!d.empty()) {
            std::fprintf(stderr, "differs from the library: %s\n", d.c_str());
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 188 && data[0] == 0x47) {
        packets(data, size);
        for (const auto& s : sections_of(data, size)) sections(s.data(), s.size());
    } else {
        sections(data, size);
    }
    return 0;
}
