// Fuzz target: the chassis module's PSI parse of one output port from what
// the backplane stored. The input is transport-stream packets; each run of
// packets on one PID is stored as one table (PID 0 the PAT, 0x11 the SDT,
// any other PID a PMT) between the store's lock and unlock, which empty the
// port's ring first, and the port is then parsed from a cleared section
// state and ring cursor. Inputs whose bytes add up to an even number have
// the CRC of every section made good first, across its packets, so section
// bodies and numbers are reached; the others keep the CRCs they came with.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "platform/chassis/chassis_sim.h"
#include "platform/common/fileroot.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_ts_parse.h"
#include "tests/vectors/ts_edit.h"

namespace {

namespace chassis = r582::chassis;
using r582::vectors::kTsPacketSize;
using r582::vectors::mpeg_crc32;
using r582::vectors::ts_pid;

// Not the last port: its unlock saves the parameter file.
constexpr int kSlot = 0, kPort = 0;

R582TsParseTask g_task;
std::string g_root;

std::vector<std::uint8_t> word(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// Offset of a packet's payload behind its adaptation field, 0 for none.
std::size_t payload_at(const std::uint8_t* p) {
    unsigned afc = p[3] >> 4 & 3;
    if (!(afc & 1)) return 0;
    std::size_t at = afc == 3 ? 5u + p[4] : 4u;
    return at < kTsPacketSize ? at : 0;
}

// The CRC of the section starting in each packet made good, its bytes
// taken on through the packets of its PID up to the next section start.
void reseal(std::vector<std::uint8_t>& ts) {
    const std::size_t n = ts.size() / kTsPacketSize;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* p = &ts[i * kTsPacketSize];
        std::size_t at = payload_at(p);
        if (!(p[1] & 0x40) || !at || (at += 1u + p[at]) >= kTsPacketSize) continue;
        std::vector<std::uint8_t*> sec;
        for (std::size_t k = at; k < kTsPacketSize; ++k) sec.push_back(p + k);
        for (std::size_t j = i + 1; j < n && sec.size() < 4096; ++j) {
            std::uint8_t* q = &ts[j * kTsPacketSize];
            if (ts_pid(q) != ts_pid(p)) continue;
            if (q[1] & 0x40) break;
            if (std::size_t qa = payload_at(q))
                for (std::size_t k = qa; k < kTsPacketSize; ++k) sec.push_back(q + k);
        }
        if (sec.size() < 3) continue;
        const std::size_t total = 3u + ((*sec[1] & 0x0F) << 8 | *sec[2]);
        if (total < 4 || total > sec.size()) continue;
        std::vector<std::uint8_t> body(total - 4);
        for (std::size_t k = 0; k < body.size(); ++k) body[k] = *sec[k];
        const std::uint32_t crc = mpeg_crc32(body.data(), body.size());
        for (int k = 0; k < 4; ++k) *sec[body.size() + std::size_t(k)] = std::uint8_t(crc >> (24 - 8 * k));
    }
}

void store(const std::vector<std::uint8_t>& ts) {
    const std::size_t n = ts.size() / kTsPacketSize;
    chassis::bb_write(kSlot, kPort, 0x3101, word(1));
    for (std::size_t i = 0, j; i < n; i = j) {
        const std::uint16_t pid = ts_pid(&ts[i * kTsPacketSize]);
        j = i + 1;
        while (j < n && ts_pid(&ts[j * kTsPacketSize]) == pid) ++j;
        std::vector<std::uint8_t> d(16);
        d[0] = std::uint8_t(pid >> 8);
        d[1] = std::uint8_t(pid);
        d[2] = pid == 0 ? 0x00 : pid == 0x11 ? 0x42 : 0x02;
        d[12] = std::uint8_t((j - i) >> 8);
        d[13] = std::uint8_t(j - i);
        d.insert(d.end(), ts.begin() + std::ptrdiff_t(i * kTsPacketSize), ts.begin() + std::ptrdiff_t(j * kTsPacketSize));
        chassis::bb_write(kSlot, kPort, 0x3102, d);
    }
    chassis::bb_write(kSlot, kPort, 0x3101, word(0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/fuzz_trc_psi.XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    g_root = dir;
    r582::plat::set_file_root(g_root);
    std::atexit([] { std::filesystem::remove_all(g_root); });
    if (R582_trc_init(kSlot) != 0 || r582_ts_parse_open(&g_task, kSlot) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The ring holds 512 packets.
    std::vector<std::uint8_t> ts(data, data + std::min(size - size % kTsPacketSize, R582_PSI_PKT_NUM * kTsPacketSize));
    if (std::accumulate(data, data + size, 0u) % 2 == 0) reseal(ts);
    store(ts);
    r582_sec_state[kSlot] = r582_section_state_t{};
    r582_ts_parse_port(&g_task, kPort);
    // What a run prints and records would pile up over millions of inputs.
    chassis::console_take();
    chassis::clear_records();
    return 0;
}
