// The bypass module's thread state on the FPGA model with its PSI capture
// units, publishing into the card's module shells; inputs fed with the
// committed transport streams.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/comm/r582_status.h"
#include "app_r582/bypass/bypass.h"
#include "app_r582/startup/main.h"
#include "platform/common/clock.h"
#include "platform/common/log.h"
#include "platform/fpga/fpga_model.h"
#include "platform/fpga/psi/psi_capture_model.h"
#include "tests/app_r582/comm/blocks/card_registry.h"
#include "tests/app_r582/fpga/pcr_rebuild/pcr_fixture.h"
#include "tests/vectors/ts_edit.h"
#include "tests/vectors/vectors.h"

namespace bypass_test {

namespace vec = r582::vectors;
using r582::plat::PsiCaptureMode;

// Lines printed or logged, from any thread.
using Lines = pcr_test::LogCapture;

// A programme as ffprobe reports it in a fixture's .expect file.
struct Programme {
    int number = 0, pmt = 0, pcr = 0;
    std::string name, provider;
    struct Es {
        int pid, type;
        std::string codec;
    };
    std::vector<Es> es;
    bool is_video(const Es& e) const { return e.codec == "mpeg2video" || e.codec == "h264"; }
};

// ffprobe names the stream type in codec_tag_string: "[27][0][0][0]" is
// 0x1B; with DVB signalling AC-3 travels as private data (0x06) behind its
// registration descriptor, shown as "AC-3".
inline int stream_type_of(const std::string& tag) {
    if (tag == "AC-3") return 0x06;
    return std::stoi(tag.substr(1, tag.find(']') - 1));
}

inline Programme programme(const std::string& fixture, int number) {
    auto f = vec::read_flat(fixture + ".expect");
    for (int i = 0; f.count("programs.program." + std::to_string(i) + ".program_id"); ++i) {
        std::string k = "programs.program." + std::to_string(i) + ".";
        if (std::stoi(f[k + "program_id"]) != number) continue;
        Programme p;
        p.number = number;
        p.pmt = std::stoi(f[k + "pmt_pid"]);
        p.pcr = std::stoi(f[k + "pcr_pid"]);
        p.name = f[k + "tags.service_name"];
        p.provider = f[k + "tags.service_provider"];
        for (int s = 0; f.count(k + "streams.stream." + std::to_string(s) + ".id"); ++s) {
            std::string sk = k + "streams.stream." + std::to_string(s) + ".";
            p.es.push_back({std::stoi(f[sk + "id"], nullptr, 16), stream_type_of(f[sk + "codec_tag_string"]),
                            f[sk + "codec_name"]});
        }
        return p;
    }
    ADD_FAILURE() << "no programme " << number << " in " << fixture;
    return {};
}

// Name words as the card holds them: four bytes each, the first in the
// most significant byte.
inline std::string unpack_name(const std::vector<std::int32_t>& words, int len) {
    std::string s;
    for (auto w : words)
        for (int b = 3; b >= 0; --b) s.push_back(char(std::uint32_t(w) >> (8 * b) & 0xFF));
    return s.substr(0, std::size_t(len));
}

// A phase waits at most a loop of its stream (0.3 s) for its table; this
// guard only catches a port that never gets there.
inline constexpr std::int64_t kVisitGuardMs = 300000;

struct BypassOnCard : ::testing::Test {
    std::unique_ptr<r582::plat::FpgaModel> model = r582::plat::FpgaModel::create();
    std::shared_ptr<r582::plat::PsiCaptureModel> psi;
    hard_info hard{0, nullptr, -1, {-1, -1, -1}};
    r582::test::card_registry reg;
    bypass_obj* m = nullptr;
    bypass_run* r = nullptr;
    Lines out;

    void SetUp() override {
        psi = r582::plat::PsiCaptureModel::install(*model);
        r582::plat::set_fpga_backend(&model->backend());
        hard.h_fpga = fpga_open_new("/dev/fpga", 4096);
        ASSERT_NE(hard.h_fpga, nullptr);
        // Fast enough for the phase limits, slow enough that packets pass
        // between visits rather than between single register accesses.
        r582::plat::set_time_scale(50);
        r582_block_state_reset();
        r582_status_reset();
        m = static_cast<bypass_obj*>(reg.module("bypass"));
        ASSERT_NE(m, nullptr);
        m->h_hard = &hard;
        r = bypass_run_create(m);
        ASSERT_NE(r, nullptr);
        r->link = reg.link();
    }
    void TearDown() override {
        glb_link_layer = nullptr;
        r582_status_reset();
        bypass_run_destroy(r);
        fpga_close(hard.h_fpga);
        r582::plat::set_fpga_backend(nullptr);
        r582::plat::set_time_scale(1);
        r582_block_state_reset();
    }

    // Ports passing through, with their bypass port numbers, taken up as
    // the thread takes up the level-2 change: start-stop, then allocation.
    void pass(const std::map<int, int>& ports) {
        std::uint32_t flg = 0;
        for (auto [p, n] : ports) {
            flg |= 1u << p;
            set2register_task(reg.link(), "bypass", n, BYPASS_PORT0_NUMBER + p);
        }
        set2register_task(reg.link(), "bypass", std::int32_t(flg), BYPASS_PORT_FLG);
        pthread_link_app(reg.link());
        bypass_start_stop_step(r);
        bypass_allocation_step(r);
        reg.clear();
    }
    // Backplane input `input` carries `ts` at the rate it was made with
    // (the fixtures last 0.3 s).
    void feed(int input, const std::vector<std::uint8_t>& ts) {
        psi->feed(input, ts, double(ts.size() / vec::kTsPacketSize) / 0.3);
    }

    std::int32_t bp(int id) { return reg.get("bypass", id); }
    std::vector<std::int32_t> words(int first_id, int p) {
        std::vector<std::int32_t> w;
        for (int k = 0; k < kBypassNameWords; ++k) w.push_back(bp(first_id + 24 * k + p));
        return w;
    }
    std::string service(int p) { return unpack_name(words(BYPASS_SERVER0_0_NAME, p), bp(BYPASS_SERVER0_LEN + p)); }
    std::string provider(int p) { return unpack_name(words(BYPASS_PROVER0_0_NAME, p), bp(BYPASS_PROVER0_LEN + p)); }

    // Visits port p until done() holds; false once the guard's virtual time
    // has passed without it. The streams play on that clock, so a slow host
    // makes each visit take longer, not the wait.
    bool visit_until(int p, const std::function<bool()>& done, std::int64_t guard_ms = kVisitGuardMs) {
        const std::int64_t end = r582::plat::now_ms() + guard_ms;
        do {
            bypass_visit_port(r, p);
            if (done()) return true;
        } while (r582::plat::now_ms() < end);
        return false;
    }
    // For the limits the module itself counts in visits: the visits it took
    // until done() held, or limit + 1.
    int visits_until(int p, const std::function<bool()>& done, int limit) {
        for (int n = 1; n <= limit; ++n) {
            bypass_visit_port(r, p);
            if (done()) return n;
        }
        return limit + 1;
    }
    // Visits until the port has completed its current round of phases and
    // the whole next one (a visit may run several phases).
    bool full_cycle(int p) {
        const int done = r->rounds[p] + 2;
        return visit_until(p, [&] { return r->rounds[p] >= done; });
    }
    // The values written to module/id since the last clear.
    std::vector<std::int32_t> written(const std::string& module, int id) {
        std::vector<std::int32_t> v;
        for (const auto& w : reg.writes())
            if (w.module == module && w.id == id) v.push_back(w.value);
        return v;
    }
};

}  // namespace bypass_test
