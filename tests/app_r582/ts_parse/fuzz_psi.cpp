// Fuzz target: transport stream packets through the PAT, PMT and SDT steps,
// and the same bytes as sections and descriptor loops.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "app_r582/ts_parse/ts_parse.h"

namespace {

void clear(TsInfo* t) {
    for (auto& p : t->progList)
        for (auto& e : p.esList) std::free(e.descriptor);
    *t = TsInfo{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto* info = new TsInfo{};
    clear(info);
    for (std::size_t off = 0; off + 188 <= size; off += 188) {
        TsPkt pkt{};
        pkt.buf = data + off;
        tsParsePATFunction(info, &pkt);
        tsParsePMTFunction(info, &pkt);
        tsParseSDTFunction(info, &pkt);
    }
    int len = size > 4096 ? 4096 : int(size);
    tsParsePatDetail(info, data, len);
    if (info->progCount > 0) tsParsePmtDetail(&info->progList[0], data, len);
    ProgInfo prog{};
    if (len >= 5) prog.program_number = std::uint16_t(data[3] << 8 | data[4]);
    tsParsePmtDetail(&prog, data, len);
    for (auto& e : prog.esList) std::free(e.descriptor);
    info->tsid = len >= 5 ? std::uint16_t(data[3] << 8 | data[4]) : 0;
    tsParseSdtDetail(info, data, len);
    if (len > 0) {
        DescrptorTag(data + 1, len - 1);
        ac3DescrptorTag(data + 1, data[0], len - 1);
    }
    clear(info);
    return 0;
}
